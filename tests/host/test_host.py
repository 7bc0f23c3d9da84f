import base64
import json
import logging
import os
import re

import pytest

from tests.conftest import until
from velmora.host import scripts, uploads, wire
from velmora.vl_core import main as core
from velmora.vl_core.pathkeys import file_key_map


def _button(tab, frames):
    found = tab.labelled(frames, "press")
    assert len(found) == 1, frames
    return found[0]


# -- connection, pages and events ---------------------------------------------

def test_connecting_makes_a_client_and_opening_sends_the_page(tab, host):
    frames = tab.open("main")
    assert len(host.clients) == 1
    (cid,) = host.clients
    assert cid in core.cm_pools and cid in core.sessions and cid in core.socket_pools
    button = _button(tab, frames)
    assert button["type"] == "vuetify" and button["page"] == "main" and button["parent"] is None
    assert "handlers" not in button
    ready = [f for f in frames if f.get("func") == "page_ready"]
    assert ready == [{"type": "server_command", "func": "page_ready",
                      "data": {"pagename": "main", "page": "main", "first": True, "title": None}}]
    # a second open of the same page reuses what the script built
    again = tab.open("main")
    assert _button(tab, again)["id"] == button["id"]
    assert [f["data"]["first"] for f in again if f.get("func") == "page_ready"] == [False]


@pytest.mark.parametrize("query, page, key, title", [
    ("main", "main", "main", None), ("reports%2Fdaily", "reports/daily", "second_reports___daily", "daily")])
def test_a_socket_naming_its_page_gets_it_without_asking(open_tab, query, page, key, title):
    t = open_tab("/ws?page=" + query)
    frames = t.wait_for(lambda f: f.get("func") == "page_ready")
    assert [f["data"] for f in frames if f.get("func") == "page_ready"] == [
        {"pagename": page, "page": key, "first": True, "title": title}]
    assert any(c["page"] == key for c in t.components(frames).values())


@pytest.mark.parametrize("query", ["x" * 600, "no_such_page"])
def test_a_socket_naming_a_bad_page_still_works(open_tab, query):
    t = open_tab("/ws?page=" + query)
    frames = t.open("main")
    assert [f["data"]["pagename"] for f in frames if f.get("func") == "page_ready"] == ["main"]


def test_click_reaches_handler_and_its_change_comes_back(tab, host):
    button = _button(tab, tab.open())
    tab.click(button["id"], value=7)
    seen = tab.wait_for(lambda f: bool(tab.labelled([f], "clicked 1")))
    assert tab.labelled(seen, "clicked 1")[0]["id"] == button["id"]
    (client,) = host.clients.values()
    assert client.modules["main"].clicks == [7]
    assert client.state["cid"] == button["id"]


def test_a_clicks_change_travels_as_the_buttons_data_alone(tab):
    button = _button(tab, tab.open())
    for n in (1, 2):
        tab.click(button["id"])
        seen = tab.wait_for(lambda f: bool(tab.labelled([f], f"clicked {n}")))
    # the tab holds the whole record, with its template, as first sent
    (held,) = tab.labelled(seen, "clicked 2")
    assert held["content"]["template"] == button["content"]["template"]
    # and it travelled as the one item of the button's data that changed
    raw = [json.loads(t) for t in tab.texts if '"server_mutation"' in t]
    assert raw[-1]["components"] == {button["id"]: {"set": {"label": "clicked 2"}}}


def test_page_script_runs_per_client_under_its_page_key(tab, host):
    frames = tab.open("reports/daily")
    comps = tab.components(frames)
    keys = {c["page"] for c in comps.values()}
    assert keys == {"second_reports___daily"}  # the main script ran, but only this page is sent
    (client,) = host.clients.values()
    assert {"main", "reports/daily"} <= client.built.keys()
    assert [f["data"] for f in frames if f.get("func") == "page_ready"] == [
        {"pagename": "reports/daily", "page": "second_reports___daily", "first": True, "title": "daily"}]
    assert core.config.cp == "second_reports___daily"


@pytest.mark.parametrize("name", ["reports___daily", "second_reports___daily", "reports/daily.py"])
def test_page_name_forms_reach_the_same_page(tab, name):
    frames = tab.open(name)
    assert [f["data"]["pagename"] for f in frames if f.get("func") == "page_ready"] == ["reports/daily"]


def test_failing_page_script_reports_app_error_and_socket_stays_usable(tab):
    frames = tab.open("broken")
    errors = [f["data"] for f in frames if f.get("func") == "notify"]
    assert errors and errors[0]["title"] == "App Error"
    assert errors[0]["msg"] == "RuntimeError: page script failed on purpose"
    assert any(c["page"] == "second_broken" for c in tab.components(frames).values())
    assert _button(tab, tab.open("main"))


def test_reload_runs_the_script_again_without_duplicates(tab, host):
    first = _button(tab, tab.open())
    frames = tab.open("main", reload=True)
    second = _button(tab, frames)
    assert second["id"] != first["id"]
    (client,) = host.clients.values()
    pages = [r["page"] for r in client.manager.components.values()]
    assert pages.count("main") == 1


def test_page_notice_reaches_front_notify_with_page_name(tab, host):
    calls = []

    async def recorder(session_state, clientid, data):
        calls.append((session_state, clientid, data, core.ctx_clientid.get()))
        return 0

    host.front_notify = recorder
    tab.open("reports/daily")
    tab.send({"type": "notify", "pagename": "reports___daily", "msg": "pageLoaded"})
    tab.sync()
    (client,) = host.clients.values()
    assert calls == [(client.state, client.id,
                      {"pagename": "reports___daily", "msg": "pageLoaded", "options": None}, client.id)]


def test_page_registry_gives_each_client_its_own_module(open_tab, host):
    a, b = open_tab(), open_tab()
    a.open("reports/daily")
    b.open("reports/daily")
    entry = scripts.PageModule("pages.reports.daily", "x", host._modules_of)
    ca, cb = host.clients.values()
    for client in (ca, cb):
        token = core.ctx_clientid.set(client.id)
        try:
            assert "onPageLoad" in dir(entry)
            entry.onPageLoad()
            assert entry.loads == [1]
            assert entry.report is client.modules["pages.reports.daily"].report
        finally:
            core.ctx_clientid.reset(token)
    assert "onPageLoad" not in dir(entry)  # no current client
    with pytest.raises(AttributeError):
        entry.onPageLoad
    velstage = host.velstage
    if velstage is not None:
        assert isinstance(velstage.modules.get("pages.reports.daily"), scripts.PageModule)
        assert isinstance(velstage.modules.get("main"), scripts.PageModule)


def test_hidden_folders_are_not_pages(host):
    assert set(host.scripts) == {"main", "reports/daily", "broken"}


# -- malformed frames ---------------------------------------------------------

BAD_FRAMES = {
    "not json": "{not json",
    "not an object": "[1, 2]",
    "no type": json.dumps({"id": "x"}),
    "unknown type": json.dumps({"type": "exec", "code": "1"}),
    "type not text": json.dumps({"type": 3}),
    "event without id": json.dumps({"type": "event", "key": "click"}),
    "event id not text": json.dumps({"type": "event", "id": 5, "key": "click"}),
    "event key not text": json.dumps({"type": "event", "id": "BUTTON", "key": ["click"]}),
    "unknown component": json.dumps({"type": "event", "id": "vl999999999", "key": "click"}),
    "bad base64": json.dumps({"type": "event", "id": "BUTTON", "key": "click", "binary": "@@@"}),
    "reload not bool": json.dumps({"type": "open", "page": "main", "reload": "yes"}),
    "settled not bool": json.dumps({"type": "ping", "data": 1, "settled": 1}),
    "unknown notice": json.dumps({"type": "notify", "pagename": "main", "msg": "rm"}),
    "notice of unknown page": json.dumps({"type": "notify", "pagename": "nope", "msg": "pageLoaded"}),
    "too deep": "[" * 100000 + "]" * 100000,
}


@pytest.mark.parametrize("reason", list(BAD_FRAMES))
def test_malformed_frame_is_rejected_without_effect(tab, host, caplog, reason):
    button = _button(tab, tab.open())
    (client,) = host.clients.values()
    cp_before = core.config.cp
    frame = BAD_FRAMES[reason].replace("BUTTON", button["id"])
    with caplog.at_level(logging.WARNING, logger="velmora.host"):
        tab.send(frame)
        assert tab.sync() == []
    assert any("rejected frame" in r.getMessage() for r in caplog.records)
    assert client.modules["main"].clicks == []
    assert client.state["cid"] is None and core.config.cp == cp_before
    tab.click(button["id"])
    assert tab.wait_for(lambda f: bool(tab.labelled([f], "clicked 1")))


def test_oversized_and_binary_frames_are_rejected(tab, host, caplog, monkeypatch):
    button = _button(tab, tab.open())
    monkeypatch.setattr(core.config, "max_frame_bytes", 200)
    big = json.dumps({"type": "event", "id": button["id"], "key": "click", "value": "x" * 300})
    with caplog.at_level(logging.WARNING, logger="velmora.host"):
        tab.send(big)
        tab.ws.send_bytes(b"\x00\x01")
        answers = tab.sync()
    reasons = [r.getMessage() for r in caplog.records if "rejected frame" in r.getMessage()]
    assert len(reasons) == 2 and "exceeds the limit" in reasons[0] and "binary" in reasons[1]
    # the user who pasted a huge text is told it did not go (a binary frame is no user's doing)
    assert answers == [{"type": "server_command", "func": "message", "data": {
        "message": f"Not sent to the server: what you entered is too long ({len(big)} bytes; "
                   "at most 200 bytes at a time)",
        "type": "error", "duration": 8000}}]
    (client,) = host.clients.values()
    assert client.modules["main"].clicks == []
    tab.click(button["id"])
    assert tab.wait_for(lambda f: bool(tab.labelled([f], "clicked 1")))


def test_event_binary_payload_and_data_reach_the_dispatcher(tab, host):
    seen = []

    async def recorder(session_state, target_id, type, value, front_data, binary_data):
        seen.append((target_id, type, value, front_data, binary_data))

    host.handle_component_event = recorder
    button = _button(tab, tab.open())
    tab.send({"type": "event", "id": button["id"], "key": "chunk", "value": None,
              "binary": base64.b64encode(b"\x00\xffpcm").decode()})
    tab.send({"type": "event", "id": button["id"], "key": "row", "value": {"a": [1]}, "data": {"k": 1}})
    tab.send({"type": "event", "id": button["id"], "key": "bare"})
    tab.sync()
    assert seen == [(button["id"], "chunk", None, {}, b"\x00\xffpcm"),
                    (button["id"], "row", {"a": [1]}, {"k": 1}, b""),
                    (button["id"], "bare", None, {}, b"")]


# -- clients apart ------------------------------------------------------------

def test_two_clients_do_not_see_each_others_changes(open_tab, host):
    a, b = open_tab(), open_tab()
    button_a, button_b = _button(a, a.open()), _button(b, b.open())
    assert button_a["id"] != button_b["id"]
    ca, cb = host.clients.values()
    assert ca.manager is not cb.manager and ca.modules["main"] is not cb.modules["main"]
    a.click(button_a["id"])
    a.wait_for(lambda f: bool(a.labelled([f], "clicked 1")))
    later = b.sync()
    assert not b.labelled(b.frames + later, "clicked 1")
    assert cb.modules["main"].clicks == [] and ca.modules["main"].clicks == [7]
    # a tab cannot address another tab's component
    b.click(button_a["id"])
    assert b.sync() == [] and ca.modules["main"].clicks == [7]


def test_disconnect_forgets_the_client(open_tab, host):
    a, b = open_tab(), open_tab()
    a.open("reports/daily")
    b.open()
    ca, cb = list(host.clients.values())
    a.close()
    assert until(lambda: ca.id not in host.clients)
    for table in (core.cm_pools, core.sessions, core.socket_pools):
        assert ca.id not in table and cb.id in table
    assert ca.id not in core.tasks.values()
    assert ca.modules == {} and ca.socket.closed
    # the other tab goes on
    button = _button(b, b.frames)
    b.click(button["id"])
    assert b.wait_for(lambda f: bool(b.labelled([f], "clicked 1")))


def test_shutdown_forgets_every_client(app):
    from starlette.testclient import TestClient
    with TestClient(app) as tc:
        with tc.websocket_connect("/ws"):
            assert until(lambda: len(app.state.host.clients) == 1)
    assert app.state.host.clients == {}


# -- media and uploads --------------------------------------------------------

def test_media_serves_only_registered_unexpired_keys(tc, tmp_path):
    pic = tmp_path / "pic.bin"
    pic.write_bytes(b"\x89PNG data")
    key = file_key_map.add(str(pic))
    r = tc.get(f"/media/{key}")
    assert r.status_code == 200 and r.content == b"\x89PNG data"
    old = tmp_path / "old.bin"
    old.write_bytes(b"old")
    expired = file_key_map.add(str(old), expiration_time=-5)
    gone = file_key_map.add(str(tmp_path / "missing.bin"))
    for bad in (expired, gone, "nokey", "..%2F..%2Fetc%2Fpasswd", "a" * 200):
        assert tc.get(f"/media/{bad}").status_code == 404, bad
    assert tc.get("/media/").status_code == 404


def test_upload_stores_under_a_server_made_name(tc):
    body = b"name,qty\nx,1\n"
    r = tc.post("/upload", files={"file": ("../../etc/evil name.CSV", body, "text/csv")})
    assert r.status_code == 200
    answer = r.json()
    assert set(answer) == {"key", "name", "size", "type"}
    assert answer["name"] == "../../etc/evil name.CSV" and answer["size"] == len(body)
    path = uploads.uploaded_path(answer)
    assert os.path.dirname(path) == uploads.store.folder
    assert os.path.basename(path) == answer["key"] + ".csv"
    with open(path, "rb") as f:
        assert f.read() == body
    assert uploads.uploaded_path("../" + answer["key"]) is None
    assert uploads.uploaded_path({"key": None}) is None


def test_upload_refuses_files_over_the_limit(tc, monkeypatch, caplog):
    monkeypatch.setattr(core.config, "max_upload_bytes", 1000)
    before = set(os.listdir(uploads.store.folder))
    r = tc.post("/upload", files={"file": ("big.bin", b"x" * 1001, "application/octet-stream")})
    assert r.status_code == 413
    # the tab shows the answer's words; the console says where the limit is set
    assert r.json() == {"error": "the file is larger than 1000 bytes, the most this app takes"}
    assert "vl.config.max_upload_bytes = 200 << 20" in caplog.text
    r = tc.post("/upload", files={"file": ("big.bin", b"x" * 200_000, "application/octet-stream")})
    assert r.status_code == 413
    assert set(os.listdir(uploads.store.folder)) == before
    r = tc.post("/upload", files={"file": ("ok.bin", b"x" * 1000, "application/octet-stream")})
    assert r.status_code == 200 and r.json()["size"] == 1000


def test_upload_without_a_file_is_refused(tc):
    assert tc.post("/upload", data={"a": "1"}).status_code == 400
    assert tc.post("/upload", content=b"garbage", headers={"content-type": "multipart/form-data"}).status_code == 400
    assert tc.get("/upload").status_code == 405


def test_front_end_is_served(tc):
    r = tc.get("/")
    if r.status_code == 503:
        pytest.skip("front end not built")
    assert r.status_code == 200
    assert r.headers["cache-control"] == "no-cache"
    scripts = re.findall(r'<script type="module" src="(static/[^"]+)"', r.text)
    assert scripts
    for src in scripts:
        got = tc.get("/" + src, headers={"accept-encoding": "gzip"})
        assert got.status_code == 200 and got.headers["content-encoding"] == "gzip"
        assert got.headers["cache-control"] == "public, max-age=31536000, immutable"


# -- the wire format itself ---------------------------------------------------

@pytest.mark.parametrize("given, want", [
    ("main", "main"), ("", "main"), ("reports/daily", "reports/daily"), ("reports___daily", "reports/daily"),
    ("second_reports___daily", "reports/daily"), ("about.py", "about"), ("/about/", "about"),
])
def test_page_name_forms(given, want):
    assert wire.normalise_page_name(given) == want


def test_parse_frame_defaults():
    assert wire.parse_frame('{"type": "event", "id": "a", "key": "k"}', 100) == \
        wire.ComponentEvent(id="a", key="k", value=None, data={}, binary=b"")
    assert wire.parse_frame('{"type": "open", "page": "x"}', 100) == wire.OpenPage("x", False)
    with pytest.raises(wire.FrameError, match="exceeds"):
        wire.parse_frame('{"type": "ping", "data": "' + "é" * 60 + '"}', 100)


def test_disconnect_releases_the_clients_widgets_and_state(open_tab, host):
    import gc
    import weakref
    a = open_tab()
    button = _button(a, a.open())
    (client,) = host.clients.values()
    refs = [weakref.ref(client.manager), weakref.ref(client.modules["main"]),
            weakref.ref(client.modules["main"].button)]
    a.click(button["id"])
    a.wait_for(lambda f: bool(a.labelled([f], "clicked 1")))
    a.close()
    assert until(lambda: not host.clients)
    del client
    gc.collect()
    assert [r() for r in refs] == [None, None, None]


def test_page_loaded_runs_the_page_hook_of_this_client(open_tab, host):
    from velmora.host import fallback
    if host.front_notify is fallback.front_notify:
        pytest.skip("velmora.vl_modules.pages is not built")
    a, b = open_tab(), open_tab()
    a.open("reports/daily")
    b.open("reports/daily")
    a.send({"type": "notify", "pagename": "reports___daily", "msg": "pageLoaded"})
    frames = a.wait_for(lambda f: f.get("type") == "server_mutation")
    ca, cb = host.clients.values()
    assert ca.modules["pages.reports.daily"].loads == [1]
    assert cb.modules["pages.reports.daily"].loads == []
    sent = a.components(frames).values()
    assert [c["page"] for c in sent if c["content"]["options"]["data"].get("text") == "loaded 1"] == [
        "second_reports___daily"]
    a.send({"type": "notify", "pagename": "reports___daily", "msg": "activate"})
    a.sync()
    assert ca.modules["pages.reports.daily"].loads == [1]


def test_pages_of_other_sites_cannot_drive_the_app(tc, host):
    from starlette.websockets import WebSocketDisconnect
    with pytest.raises(WebSocketDisconnect) as info:
        with tc.websocket_connect("/ws", headers={"origin": "http://evil.example"}):
            pass
    assert info.value.code == 1008 and host.clients == {}
    with tc.websocket_connect("/ws", headers={"origin": "http://testserver"}) as ws:
        assert until(lambda: len(host.clients) == 1)
        ws.close()
    r = tc.post("/upload", files={"file": ("a.txt", b"x")}, headers={"origin": "http://evil.example"})
    assert r.status_code == 403
    r = tc.post("/upload", files={"file": ("a.txt", b"x")}, headers={"origin": "http://testserver"})
    assert r.status_code == 200


@pytest.mark.parametrize("headers, ok", [
    ({}, True),
    ({"origin": "http://127.0.0.1:8501", "host": "127.0.0.1:8501"}, True),
    ({"origin": "http://127.0.0.1:8501", "host": "localhost:8501"}, False),
    ({"origin": "null", "host": "127.0.0.1:8501"}, False),
    ({"origin": "http://app.example", "host": "127.0.0.1:8501", "x-forwarded-host": "app.example"}, True),
])
def test_same_origin(headers, ok):
    from velmora.host.server import same_origin
    assert same_origin(headers) is ok


def test_work_left_over_for_a_gone_client_does_not_register_it_again(open_tab, host):
    a = open_tab()
    a.open()
    (gone,) = host.clients
    a.close()
    assert until(lambda: not host.clients)
    token = core.ctx_clientid.set(gone)
    try:
        manager = core.getcm()
        manager.add_component("vuetify", content={"template": "<p>late</p>", "options": {"data": {}}})
        state = core.session.get_session_state()
        assert state is not None and state.clientid == gone
    finally:
        core.ctx_clientid.reset(token)
    assert gone not in core.cm_pools and gone not in core.sessions
