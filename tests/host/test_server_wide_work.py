"""A task that a module starts as the scripts import it is the whole
server's, not the first tab's (whose script ran the import): a State it
changes reaches every tab, widgets that tabs hand it follow in their own
tab, a widget it makes is an error that says how to reach the tabs, and a
message it sends goes to no tab (said on the console) rather than to the
first tab alone. Work that a tab's script starts with a helper module's
coroutine stays that tab's."""
import logging
import sys
import time

import pytest

from tests.host.conftest import app_importing
from velmora.host import tabtasks

SHARED = '''
import asyncio
import velmora as vl

board = vl.State(count=0)
subscribers = []
seen = []
helpers_saw = []
go = asyncio.Event()


async def for_everyone():
    await go.wait()
    board.count = 1
    for shown in subscribers:
        shown.value = "told"
    seen.append(vl.session.getclientid())
    vl.message("to whom?")
    try:
        vl.text("made by the server's task")
    except RuntimeError as e:
        seen.append(str(e))
    seen.append("done")


async def for_one_tab():
    helpers_saw.append(vl.session.getclientid())


asyncio.create_task(for_everyone())
'''

APP = '''
import asyncio
import velmora as vl
import {shared} as shared

vl.text(shared.board.count)
shared.subscribers.append(vl.text("untold"))
asyncio.create_task(shared.for_one_tab())
'''


@pytest.fixture
def app(tmp_path, shared_name):
    return app_importing(tmp_path, shared_name, APP, SHARED)


def values(frames):
    return [c["content"]["options"]["data"].get("value") for f in frames
            if isinstance(f, dict) and f.get("type") == "server_mutation" for c in f["components"].values()]


def until(tab, condition, seconds=30):
    """Until ``condition`` holds of every frame the tab has had (handlers and tasks run late on a busy machine)."""
    give_up = time.monotonic() + seconds
    while not condition(tab.frames):
        assert time.monotonic() < give_up, f"the condition never held: {values(tab.frames)}"
        tab.sync()
        time.sleep(0.02)


def test_a_task_an_imported_module_starts_belongs_to_no_tab(open_tab, shared_name, tc, caplog):
    first, second = open_tab(), open_tab()
    first.open()
    second.open()
    shared = sys.modules[shared_name]
    # a helper module's coroutine that each tab's script started runs as that tab's
    until(first, lambda frames: len(shared.helpers_saw) == 2)
    assert len(set(shared.helpers_saw)) == 2 and tabtasks.NO_TAB not in shared.helpers_saw
    with caplog.at_level(logging.WARNING, logger="velmora.host"):
        tc.portal.call(shared.go.set)
        for tab in (first, second):
            until(tab, lambda frames: 1 in values(frames) and "told" in values(frames))
        until(first, lambda frames: shared.seen[-1:] == ["done"])
        first.sync()
    assert shared.seen == [tabtasks.NO_TAB, tabtasks.NO_TAB_WIDGET, "done"]
    for tab in (first, second):
        assert not [f for f in tab.frames if isinstance(f, dict) and f.get("func") == "message"]
        assert "made by the server's task" not in "".join(tab.texts)
    assert [r.getMessage() for r in caplog.records if "belongs to no tab" in r.getMessage()] == [
        "work that belongs to no tab (a task that a module the scripts import started for the whole server) "
        "sent a message, which reaches no tab: let it change a State that the tabs' widgets bind to instead"]


def _started_here(tmp_path, top_level):
    """What tabtasks decides for a helper's coroutine started from a module's top level: one run as a
    plain script (as the entry script of `python app.py` lies under every task's frames), or one
    being imported."""
    helper = {}
    exec(compile("async def work():\n    pass\n", str(tmp_path / "helper.py"), "exec"), helper)
    run = type("Run", (), {"path": str(tmp_path / "app.py")})()
    coro = helper["work"]()
    seen = []

    def factory():  # the loop's create_task, then the task factory
        seen.append(tabtasks._started_by_an_import(run, coro))

    def create_task():
        factory()

    try:
        if top_level == "script":
            exec(compile("create_task()\n", str(tmp_path / "entry.py"), "exec"),
                 {"__name__": "__main__", "create_task": create_task})
        else:
            (tmp_path / "imported_helper_mod.py").write_text(
                "import builtins\nbuiltins._velmora_test_create_task()\n")
            import builtins
            builtins._velmora_test_create_task = create_task
            sys.path.insert(0, str(tmp_path))
            try:
                __import__("imported_helper_mod")
            finally:
                sys.path.remove(str(tmp_path))
                sys.modules.pop("imported_helper_mod", None)
                del builtins._velmora_test_create_task
    finally:
        coro.close()
    return seen


@pytest.mark.parametrize("top_level, server_wide", [("script", False), ("import", True)])
def test_only_a_module_being_imported_makes_work_server_wide(tmp_path, top_level, server_wide):
    assert _started_here(tmp_path, top_level) == [server_wide]
