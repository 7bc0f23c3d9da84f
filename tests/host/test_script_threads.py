"""A thread that a page's script starts (a dashboard sampling every second)
carries no tab, as threads carry no context: a chart's option (and the other
widgets whose attributes live in their record's content) is read and set in
the tab the widget belongs to, and once that tab has gone the error says so. A
widget it makes, a message it sends, reach no tab: the console says so."""
import logging
import sys

import pytest

from tests.host.conftest import app_importing, until

SHARED = '''
go = {}
done = {}
'''

APP = '''
import threading
import velmora as vl
import {shared} as shared

chart = vl.plot.line(x=[1, 2], y=[3, 4])


def sample(mine, done):
    while True:
        mine.wait()
        mine.clear()
        try:
            option = chart.option
            option["series"][0]["data"] = [5, 6]
            chart.option = option
            vl.text("made in a thread")
            vl.message("sent from a thread")
            done.append("drawn")
        except KeyError as e:
            done.append(str(e))
            return


me = vl.session.getclientid()
shared.go[me], shared.done[me] = threading.Event(), []
threading.Thread(target=sample, args=(shared.go[me], shared.done[me]), daemon=True).start()
'''


@pytest.fixture
def app(tmp_path, shared_name):
    return app_importing(tmp_path, shared_name, APP, SHARED)


def series_sent(frames):
    return [c["content"]["option"]["series"][0]["data"] for f in frames
            if isinstance(f, dict) and f.get("type") == "server_mutation" for c in f["components"].values()
            if c["type"] == "echarts"]


def test_a_scripts_thread_draws_in_its_tab_and_hears_when_the_tab_has_gone(open_tab, shared_name, caplog):
    first, second = open_tab(), open_tab()
    first.open()
    second.open()
    shared = sys.modules[shared_name]
    mine = next(iter(shared.go))
    with caplog.at_level(logging.WARNING, logger="velmora.host"):
        shared.go[mine].set()
        until(lambda: shared.done[mine] == ["drawn"])
        drawn = [tab for tab in (first, second) if [5, 6] in series_sent(tab.sync())]
        until(lambda: len([r for r in caplog.records if "no tab is current" in r.getMessage()]) == 2)
    assert len(drawn) == 1  # the thread's own tab only
    # what the thread made or sent for no tab: said on the console, not shown
    said = sorted(r.getMessage() for r in caplog.records if "no tab is current" in r.getMessage())
    assert said[0].startswith("a widget was made where no tab is current (a thread that the app started "
                              "carries none), so it shows nowhere")
    assert "sent a message, which reaches no tab" in said[1]
    assert not any("made in a thread" in t or "sent from a thread" in t for tab in (first, second) for t in tab.texts)
    (stays,) = [tab for tab in (first, second) if tab is not drawn[0]]
    drawn[0].close()
    until(lambda: mine not in _clients_now())
    shared.go[mine].set()
    until(lambda: len(shared.done[mine]) == 2)
    assert "no tab shows this widget any more" in shared.done[mine][1]
    assert [5, 6] not in series_sent(stays.sync())


def _clients_now():
    from velmora.vl_core import main as core
    return set(core.cm_pools)
