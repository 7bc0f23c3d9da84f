"""A coroutine that a page's script starts for its tab (a ticker that
redraws a chart every half second) ends with the tab, and with the page's
previous run when the script runs again for the tab; one that a module the
script imports starts is the whole server's and runs on."""
import asyncio
import contextvars
import gc
import re
import sys
import threading

import pytest

from tests.host.conftest import app_importing, until
from velmora.host import tabtasks

APP = '''
import asyncio
import {shared} as shared
import velmora as vl

me = object()


async def tick():
    shared.running.add(me)
    shared.started.append(me)
    try:
        while True:
            await asyncio.sleep(0.01)
    finally:
        shared.running.discard(me)


asyncio.create_task(tick())
vl.text("ticking")
'''

SHARED = '''
import asyncio

running = set()
started = []
server_wide = []


async def for_everyone():
    server_wide.append("started")
    try:
        while True:
            await asyncio.sleep(0.01)
    finally:
        server_wide.append("ended")


asyncio.get_running_loop().create_task(for_everyone())
'''


@pytest.fixture
def app(tmp_path, shared_name):
    return app_importing(tmp_path, shared_name, APP, SHARED)


def test_a_tabs_own_ticker_ends_with_the_tab_and_with_the_pages_next_run(open_tab, shared_name):
    first, second = open_tab(), open_tab()
    first.open()
    second.open()
    shared = sys.modules[shared_name]
    until(lambda: len(shared.running) == 2)
    second.close()
    until(lambda: len(shared.running) == 1)
    # the page's script runs again for the first tab: its new ticker runs,
    # the one of the run before ends
    first.open(reload=True)
    until(lambda: len(shared.started) == 3 and "ticking" in "".join(first.texts))
    until(lambda: len(shared.running) == 1)
    assert shared.running == {shared.started[-1]}
    assert shared.server_wide == ["started"]


# -- the tasks noted as they are made ------------------------------------------

TICKERS = '''
import asyncio

async def forever():
    await asyncio.Event().wait()

async def spawner():
    asyncio.create_task(forever())
    await asyncio.Event().wait()

async def elsewhere():
    await asyncio.Event().wait()
'''

STARTS = {
    "a task": "asyncio.create_task(forever())",
    "a callback's task": "asyncio.get_running_loop().call_soon(lambda: asyncio.create_task(forever()))",
    "a task's own task": "asyncio.create_task(spawner())",
}


def run_page_script(tmp_path, source, clientid, key):
    path = str(tmp_path / f"{clientid}_{key}.py")
    token = tabtasks.begin_page_run(clientid, key, path)
    try:
        exec(compile(source, path, "exec"), {"__name__": f"page_{clientid}_{key}"})  # noqa: S102
    finally:
        tabtasks.end_page_run(token)


async def settle(condition):
    for _ in range(2000):
        if condition():
            return
        await asyncio.sleep(0.005)
    raise AssertionError("the condition never held")


def scripts_tasks(tmp_path):
    def file_of(task):
        code = getattr(task.get_coro(), "cr_code", None)
        return code.co_filename if code is not None else ""
    return {t for t in asyncio.all_tasks() if file_of(t).startswith(str(tmp_path))}


@pytest.mark.parametrize("start", list(STARTS.values()), ids=list(STARTS))
def test_the_tasks_a_page_run_starts_end_with_that_tab_and_page_only(tmp_path, start):
    async def scenario():
        for clientid, key in [("ended", "main"), ("ended", "other"), ("kept", "main")]:
            run_page_script(tmp_path, TICKERS + start, clientid, key)
        expected = 6 if "spawner" in start else 3  # a spawner and its task
        await settle(lambda: len(scripts_tasks(tmp_path)) == expected)
        tabtasks.end_tasks_started_by("ended", "main")
        await settle(lambda: len(scripts_tasks(tmp_path)) == expected * 2 // 3)
        tabtasks.end_tasks_started_by("ended")
        await settle(lambda: len(scripts_tasks(tmp_path)) == expected // 3)
        left = scripts_tasks(tmp_path)
        assert {t.get_coro().cr_code.co_filename for t in left} == {str(tmp_path / "kept_main.py")}
        tabtasks.end_tasks_started_by("kept")
        await settle(lambda: not scripts_tasks(tmp_path))

    asyncio.run(scenario())


def test_a_coroutine_of_another_file_runs_on(tmp_path):
    async def scenario():
        shared = {}
        exec(compile(TICKERS, str(tmp_path.parent / "shared.py"), "exec"), shared)  # noqa: S102
        token = tabtasks.begin_page_run("tab", "main", str(tmp_path / "page.py"))
        try:
            task = asyncio.create_task(shared["elsewhere"]())
        finally:
            tabtasks.end_page_run(token)
        await asyncio.sleep(0)
        tabtasks.end_tasks_started_by("tab")
        await asyncio.sleep(0)
        assert not task.done()
        task.cancel()

    asyncio.run(scenario())


def test_the_loops_own_task_factory_makes_the_tasks_and_is_back_once_no_run_can_start_any(tmp_path):
    async def scenario():
        loop = asyncio.get_running_loop()
        made = []

        def apps_factory(loop, coro, **options):
            made.append(coro.cr_code.co_name)
            return asyncio.Task(coro, loop=loop, **options)

        loop.set_task_factory(apps_factory)
        run_page_script(tmp_path, "x = 1", "tab", "main")  # starts nothing
        assert loop.get_task_factory() is apps_factory
        run_page_script(tmp_path, TICKERS + STARTS["a task's own task"], "tab", "main")
        await settle(lambda: len(scripts_tasks(tmp_path)) == 2)
        assert made == ["spawner", "forever"]
        tabtasks.end_tasks_started_by("tab")
        await settle(lambda: not scripts_tasks(tmp_path))
        gc.collect()  # a cancelled task's traceback holds it (and its context) in a cycle
        await settle(lambda: loop.get_task_factory() is apps_factory)

    asyncio.run(scenario())


def test_a_run_whose_last_context_goes_on_another_thread_gives_the_loop_its_factory_back(tmp_path):
    async def scenario():
        loop = asyncio.get_running_loop()
        token = tabtasks.begin_page_run("tab", "main", str(tmp_path / "page.py"))
        try:
            held = [contextvars.copy_context()]  # what a worker's job holds of the run
        finally:
            tabtasks.end_page_run(token)
        assert loop.get_task_factory() is not None
        worker = threading.Thread(target=held.clear)
        del token
        worker.start()
        worker.join()
        await settle(lambda: loop.get_task_factory() is None)

    asyncio.run(scenario())



def name_kind(task):
    return re.sub(r"^Task-\d+$", "Task-<n>", task.get_name())


@pytest.mark.parametrize("apps_factory, runner", [(False, asyncio.run), (True, asyncio.run), (False, "uvloop")],
                         ids=["loop's own tasks", "app's factory", "the server's loop"])
def test_the_tasks_made_while_a_run_may_start_some_are_named_as_without_it(tmp_path, apps_factory, runner):
    async def idle():
        pass

    async def make_tasks():
        loop = asyncio.get_running_loop()
        made = [asyncio.create_task(idle()), loop.create_task(idle()), asyncio.ensure_future(idle()),
                asyncio.create_task(idle(), name="mine"), asyncio.create_task(idle(), name=7)]
        async with asyncio.TaskGroup() as group:
            made.append(group.create_task(idle()))
        renamed = [asyncio.create_task(idle()), asyncio.create_task(idle(), name="first")]
        renamed[0].set_name(None)
        renamed[1].set_name("then")
        await asyncio.gather(*made, *renamed)
        return [name_kind(t) for t in made + renamed]

    async def scenario():
        loop = asyncio.get_running_loop()
        if apps_factory:
            loop.set_task_factory(lambda loop, coro, **options: asyncio.Task(coro, loop=loop, **options))
        without = await make_tasks()
        token = tabtasks.begin_page_run("tab", "main", str(tmp_path / "page.py"))
        try:
            assert isinstance(loop.get_task_factory(), tabtasks._Watch)
            during = await make_tasks()
        finally:
            tabtasks.end_page_run(token)
        assert during == without
        if not apps_factory:
            assert during == ["Task-<n>"] * 3 + ["mine", "7", "Task-<n>", "None", "then"]

    if runner == "uvloop":
        runner = pytest.importorskip("uvloop").run
    runner(scenario())
