"""A tab cannot pile up work on the server without bound."""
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


@pytest.fixture
def app(tmp_path, monkeypatch):
    monkeypatch.setattr(server.Host, "max_client_tasks", 8)
    (tmp_path / "app.py").write_text(textwrap.dedent(HANGING))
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
