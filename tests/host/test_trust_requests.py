"""A tab cannot pile up work on the server without bound, and a settled ping
tells it when the work it asked for is done."""
import logging
import textwrap

import pytest

from tests.conftest import until
from velmora.host import create_app, server

HANGING = r'''
import asyncio
from velmora.vl_core.vuetify import vuetify

started = []

async def on_click(event):
    started.append(event.value)
    await asyncio.Event().wait()

async def onPageLoad():
    started.append("load")
    await asyncio.Event().wait()

button = vuetify('<el-button>{{ data.label }}</el-button>', data={"label": "hang"},
                 handlers={"click": on_click})
'''


# An ordinary handler (so on a worker thread) that holds on until the test lets it go.
GATED = r'''
import threading
from velmora.vl_core.vuetify import vuetify

gate = threading.Event()

def on_click(event):
    gate.wait(60)
    button.label = "clicked"

button = vuetify('<el-button>{{ data.label }}</el-button>', data={"label": "press"},
                 handlers={"click": on_click})
'''


@pytest.fixture
def script():
    return HANGING


@pytest.fixture
def app(tmp_path, monkeypatch, script):
    monkeypatch.setattr(server.Host, "max_client_tasks", 8)
    (tmp_path / "app.py").write_text(textwrap.dedent(script))
    return create_app(str(tmp_path / "app.py"), menu=False)


def _hang_button(tab):
    frames = tab.open()
    (cid,) = [c["id"] for c in tab.components(frames).values()
              if c["content"].get("options", {}).get("data", {}).get("label") == "hang"]
    return cid


@pytest.mark.parametrize("frame", [
    lambda cid: {"type": "event", "id": cid, "key": "click", "value": 1},
    lambda cid: {"type": "notify", "pagename": "main", "msg": "pageLoaded"},
], ids=["events", "page notifications"])
def test_requests_in_progress_per_tab_are_bounded(open_tab, host, caplog, frame):
    tab = open_tab()
    cid = _hang_button(tab)
    (client,) = host.clients.values()
    with caplog.at_level(logging.WARNING, logger="velmora.host"):
        for _ in range(40):
            tab.send(frame(cid))
        tab.sync()  # a ping is still answered
    assert len(client.tasks) <= 8
    assert any("too many requests" in r.getMessage() for r in caplog.records)
    # another tab is not held back by the first one's backlog
    other = open_tab()
    other.send(frame(_hang_button(other)))
    other.sync()
    (client2,) = [c for c in host.clients.values() if c is not client]
    assert until(lambda: len(client2.tasks) == 1)


@pytest.fixture
def gated(tab, host):
    """The tab with its page open, the button's id and the handler's gate (let go at the end)."""
    frames = tab.open()
    (button,) = tab.labelled(frames, "press")
    (client,) = host.clients.values()
    gate = client.modules["main"].gate
    try:
        yield button["id"], gate
    finally:
        gate.set()


def pongs(frames, data):
    return [f for f in frames if f.get("func") == "pong" and f.get("data") == data]


@pytest.mark.parametrize("script", [GATED])
def test_a_settled_ping_is_answered_after_the_handler_and_its_refresh(tab, gated):
    cid, gate = gated
    tab.click(cid)
    tab.send({"type": "ping", "data": "settled", "settled": True})
    # a plain ping is answered while the handler still waits; the settled one is not
    waiting = tab.sync()
    assert pongs(waiting, "settled") == [] and not tab.labelled(waiting, "clicked")
    gate.set()
    frames = tab.wait_for(lambda f: bool(pongs([f], "settled")))
    changed = [i for i, f in enumerate(frames) if tab.labelled([f], "clicked")]
    assert changed and changed[-1] < frames.index(pongs(frames, "settled")[0])


@pytest.mark.parametrize("script", [GATED])
def test_settled_pings_that_wait_count_as_requests_in_progress(tab, gated, host, caplog):
    cid, gate = gated
    (client,) = host.clients.values()
    tab.click(cid)
    with caplog.at_level(logging.WARNING, logger="velmora.host"):
        for n in range(40):
            tab.send({"type": "ping", "data": n, "settled": True})
        tab.sync()  # a plain ping is still answered
    assert len(client.tasks) <= 8
    assert any("too many requests" in r.getMessage() for r in caplog.records)
    gate.set()
    assert until(lambda: not client.tasks)
    answered = tab.sync()
    # the ones taken in are answered, in order; the refused ones never
    numbers = [f["data"] for f in answered if f.get("func") == "pong" and isinstance(f.get("data"), int)]
    assert numbers == list(range(len(numbers))) and 0 < len(numbers) <= 8
