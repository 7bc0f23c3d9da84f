"""A tab's local storage on the server: filled from the tab's report before
its page script runs, written back to the tab, and kept to that tab."""
import json
import logging
import textwrap
import time

import pytest
from starlette.testclient import TestClient

from velmora.host import create_app, wire
from velmora.vl_core import main as core

APP = r'''
import velmora as vl

prefs = vl.localStorage()
seen = vl.text(f"theme={prefs.get('theme', 'none')}", tag="p")

def save(event):
    store = vl.localStorage()
    store["theme"] = event.value
    store["kept"] = "1"
    del store["kept"]
    seen.value = f"theme={prefs['theme']}"

def wipe():
    vl.localStorage().clear()

vl.button("save", onclick=save)
vl.vuetify('<b>wipe</b>', handlers={"wipe": wipe})
'''


@pytest.fixture
def tc(tmp_path):
    (tmp_path / "app.py").write_text(textwrap.dedent(APP))
    with TestClient(create_app(str(tmp_path / "app.py"), menu=False)) as client:
        yield client


def storage_of(host, tab_index=0):
    client = list(host.clients.values())[tab_index]
    return core.tab_storage.get(client.id, {})


def texts(frames):
    return [c["content"]["options"]["data"]["value"] for f in frames if f.get("type") == "server_mutation"
            for c in f["components"].values() if str(c["content"].get("template", "")).startswith("<p")]


def commands(frames, func):
    return [f["data"] for f in frames if isinstance(f, dict) and f.get("func") == func]


def component(frames, predicate):
    for f in frames:
        if isinstance(f, dict) and f.get("type") == "server_mutation":
            for cid, c in f["components"].items():
                if predicate(c):
                    return cid
    raise AssertionError("no such component")


def button_id(frames):
    return component(frames, lambda c: c["content"].get("options", {}).get("data", {}).get("label") == "save")


def test_the_page_script_reads_what_the_tab_reported_first(open_tab, tc):
    tab = open_tab("/ws?page=main&storage=1")
    tab.send({"type": "storage", "items": {"theme": "dark", "lang": "fr"}})
    frames = tab.wait_for(lambda f: f.get("func") == "page_ready")
    assert texts(frames) == ["theme=dark"]
    assert storage_of(tc.app.state.host) == {"theme": "dark", "lang": "fr"}


def test_without_a_report_the_page_opens_at_once_with_an_empty_storage(open_tab, tc):
    tab = open_tab("/ws?page=main")
    frames = tab.wait_for(lambda f: f.get("func") == "page_ready")
    assert texts(frames) == ["theme=none"]
    assert storage_of(tc.app.state.host) == {}


def test_writes_go_to_the_writing_tab_only_and_in_order(open_tab, tc):
    host = tc.app.state.host
    a = open_tab("/ws?page=main&storage=1")
    a.send({"type": "storage", "items": {"lang": "fr"}})
    frames = a.wait_for(lambda f: f.get("func") == "page_ready")
    b = open_tab("/ws?page=main&storage=1")
    b.send({"type": "storage", "items": {"lang": "de"}})
    b.wait_for(lambda f: f.get("func") == "page_ready")
    a.click(button_id(frames), value="dark")
    got = a.wait_for(lambda f: "theme=dark" in texts([f]))
    assert commands(got, "local_storage") == [{"set": {"theme": "dark"}}, {"set": {"kept": "1"}},
                                              {"remove": ["kept"]}]
    assert storage_of(host, 0) == {"lang": "fr", "theme": "dark"}
    assert storage_of(host, 1) == {"lang": "de"} and commands(b.sync(), "local_storage") == []
    wipe = component(frames, lambda c: "wipe" in str(c["content"].get("template", "")))
    a.click(wipe, key="wipe")
    assert a.wait_for(lambda f: f.get("func") == "local_storage")[-1]["data"] == {"clear": True}
    assert storage_of(host, 0) == {} and storage_of(host, 1) == {"lang": "de"}


def test_a_later_report_replaces_what_the_tab_holds(open_tab, tc):
    tab = open_tab("/ws?page=main&storage=1")
    tab.send({"type": "storage", "items": {"theme": "dark"}})
    tab.wait_for(lambda f: f.get("func") == "page_ready")
    tab.send({"type": "storage", "items": {"other": "tab"}})
    tab.sync()
    assert storage_of(tc.app.state.host) == {"other": "tab"}


BAD_REPORTS = {
    "items not an object": {"type": "storage", "items": ["theme", "dark"]},
    "no items": {"type": "storage"},
    "value not a text": {"type": "storage", "items": {"theme": {"nested": 1}}},
    "number value": {"type": "storage", "items": {"count": 3}},
    "too many items": {"type": "storage",
                       "items": {f"k{i}": "v" for i in range(wire.MAX_STORAGE_ITEMS + 1)}},
}


@pytest.mark.parametrize("reason", list(BAD_REPORTS))
def test_a_malformed_first_report_is_refused_and_the_page_still_opens(open_tab, tc, caplog, reason):
    with caplog.at_level(logging.WARNING, logger="velmora.host"):
        tab = open_tab("/ws?page=main&storage=1")
        tab.send(json.dumps(BAD_REPORTS[reason]))
        frames = tab.wait_for(lambda f: f.get("func") == "page_ready")
    assert texts(frames) == ["theme=none"]
    assert storage_of(tc.app.state.host) == {}
    assert any("rejected frame" in r.getMessage() for r in caplog.records)


def test_a_first_frame_other_than_a_report_is_carried_out_after_the_page_opens(open_tab, tc):
    tab = open_tab("/ws?page=main&storage=1")
    tab.send({"type": "ping", "data": "first"})
    frames = tab.wait_for(lambda f: f.get("func") == "pong" and f.get("data") == "first")
    assert [f.get("func") for f in frames if f.get("type") == "server_command"][-2:] == ["page_ready", "pong"]
    assert texts(frames) == ["theme=none"]


def test_a_tab_that_leaves_takes_its_storage_with_it(open_tab, tc):
    host = tc.app.state.host
    tab = open_tab("/ws?page=main&storage=1")
    tab.send({"type": "storage", "items": {"theme": "dark"}})
    tab.wait_for(lambda f: f.get("func") == "page_ready")
    (client,) = host.clients.values()
    assert core.tab_storage[client.id] == {"theme": "dark"}
    tab.close()
    deadline = time.monotonic() + 10
    while client.id in host.clients and time.monotonic() < deadline:
        time.sleep(0.01)
    assert client.id not in host.clients and client.id not in core.tab_storage
