"""vl.thread: work in the loop's pool under the caller's client, errors reported."""
import asyncio
import contextlib
import concurrent.futures
import inspect
import threading
import time

import pytest

import velmora as vl
from tests.conftest import LOOP
from velmora import velstage as vs
from velmora.vl_core import main as core
from velmora.vl_modules import handlers

ESC = "\x1b"


def run_on_loop(client, fn, *args, **kwargs):
    """Call fn on the loop inside the client's context; await what it returns."""
    async def main():
        client.enter()
        try:
            future = fn(*args, **kwargs)
            return future, await future
        finally:
            client.leave()
    return LOOP.run_until_complete(main())


def kinds(client):
    return [(f["type"], f.get("func")) for f in client.frames()]


def change_something(client):
    """A change for the refresh that ends the job to send."""
    client.session.add_mutation({"changed": True})


def test_returns_the_future_and_refreshes_after(client):
    seen = {}

    @vs.thread
    def work(a, b=0, *, c):
        seen["client"] = core.get_context_var(core.ctx_clientid)
        vs.notify("in worker", "x")
        change_something(client)
        return a + b + c

    future, result = run_on_loop(client, work, 1, b=2, c=3)
    assert isinstance(future, asyncio.Future)
    assert result == 6
    assert seen["client"] == client.id
    assert kinds(client) == [("server_command", "notify"), ("server_mutation", None)]


def test_error_is_reported_once_then_refresh(client, verbose, capsys):
    @vs.thread
    def fails():
        change_something(client)
        raise ValueError("x went wrong")

    _, result = run_on_loop(client, fails)
    assert result is None
    frames = client.frames()
    assert frames[0] == {"type": "server_command", "func": "notify",
                         "data": {"title": "App Error", "msg": "x went wrong", "type": "error",
                                  "duration": 4500, "position": "top-right",
                                  "dangerouslyUseHTMLString": False}}
    assert frames[1]["type"] == "server_mutation" and len(frames) == 2
    captured = capsys.readouterr()
    assert captured.out == f"{ESC}[92m线程执行出错: x went wrong{ESC}[0m\n"
    assert "Traceback" in captured.err and "ValueError: x went wrong" in captured.err


def test_traceback_without_the_verbose_line(client, capsys):
    @vs.thread
    def fails():
        raise KeyError("k")

    run_on_loop(client, fails)
    captured = capsys.readouterr()
    assert captured.out == ""
    assert "KeyError: 'k'" in captured.err


def test_non_ordinary_exceptions_are_not_reported_but_refresh_runs(client, capsys):
    @vs.thread
    def leaves():
        change_something(client)
        raise SystemExit(3)

    async def main():
        client.enter()
        try:
            with pytest.raises(SystemExit):
                await leaves()
        finally:
            client.leave()

    LOOP.run_until_complete(main())
    assert kinds(client) == [("server_mutation", None)]
    assert "Traceback" not in capsys.readouterr().err


def test_failing_end_hook_reaches_the_future_with_the_first_error_as_context(client):
    def raising_end():
        raise RuntimeError("end failed")

    def start(client_id=0, task_id=0, loop=None):
        pass

    def fn():
        raise SystemExit(1)

    with pytest.raises(RuntimeError, match="end failed") as info:
        vs.execute_func_with_error_handling(fn, (), {}, client.id, 0, None, start, raising_end)
    assert isinstance(info.value.__context__, SystemExit)


def test_runner_calls_hooks_in_order():
    calls = []

    def start(client_id=0, task_id=0, loop=None):
        calls.append(("start", client_id, task_id, loop))

    def end():
        calls.append(("end",))

    def fn(*args, **kwargs):
        calls.append(("fn", args, kwargs))
        return "r"

    assert vs.execute_func_with_error_handling(fn, (1,), {"k": 2}, "c", 5, "L", start, end) == "r"
    assert calls == [("start", "c", 5, "L"), ("fn", (1,), {"k": 2}), ("end",)]


def test_no_running_loop_raises_and_runs_nothing(client):
    ran = []
    wrapped = vs.thread(lambda: ran.append(1))
    with pytest.raises(RuntimeError):
        wrapped()
    assert ran == [] and client.frames() == []


def test_wrapper_carries_the_function_metadata_and_signature():
    def handler(session_state, value, *rest, flag=True, **extra):
        """Doc."""
    handler.marker = 7
    wrapped = vs.thread(handler)
    assert wrapped.__name__ == "handler" and wrapped.__doc__ == "Doc."
    assert wrapped.__qualname__ == handler.__qualname__ and wrapped.__wrapped__ is handler
    assert wrapped.marker == 7
    assert inspect.signature(wrapped) == inspect.signature(handler)
    assert inspect.getfullargspec(wrapped).args == ["session_state", "value"]


def test_signature_must_be_determinable_at_decoration():
    with pytest.raises((TypeError, ValueError)):
        vs.thread(object())


def test_mywrapper2_merges_call_keywords_into_the_context_dictionary():
    context = {"a": 1, "b": 1}
    token = core.context_kwargs.set(context)
    try:
        f = vs.mywrapper2(lambda *args, **kw: (args, kw))
        assert f(0, a=2) == ((0,), {"a": 2, "b": 1})
        assert context == {"a": 2, "b": 1}
        assert f() == ((), {"a": 2, "b": 1})
        assert f.__wrapped__ is not None
    finally:
        core.context_kwargs.reset(token)


def test_my_error_handle_is_a_plain_no_op():
    assert vs.my_error_handle(ValueError()) is None
    assert not inspect.iscoroutinefunction(vs.my_error_handle)


class _Unnamed:
    """A callable instance: no __qualname__ of its own, str and repr differ."""

    def __call__(self, *args):
        pass

    def __str__(self):
        return "unnamed-callable"

    def __repr__(self):
        return "<unnamed>"


@pytest.mark.parametrize("args, kwargs", [(5, {}), ((), 5)])
def test_bad_unpacking_is_named_as_the_interpreter_names_it(client, args, kwargs):
    fn = _Unnamed()
    try:
        fn(*args, **kwargs)
    except TypeError as e:
        expected = str(e)
    vs.execute_func_with_error_handling(fn, args, kwargs, client.id, 0, None, lambda *a: None, lambda: None)
    seen = [f["data"]["msg"] for f in client.frames() if f.get("func") == "notify"]
    assert seen == [expected] and expected.startswith("unnamed-callable argument after")

def test_doc_string_says_what_the_wrapper_returns():
    assert "future" in vs.thread.__doc__ and "App Error" in vs.thread.__doc__


def test_called_on_a_worker_thread_the_job_goes_to_the_loops_pool(client):
    seen = {}

    @vs.thread
    def inner(x):
        seen["client"] = core.get_context_var(core.ctx_clientid)
        seen["thread"] = threading.get_ident()
        change_something(client)
        return x * 2

    @vs.thread
    def outer():
        seen["outer"] = threading.get_ident()
        future = inner(21)
        seen["future"] = future
        result = future.result(timeout=30)
        change_something(client)
        return result

    _, result = run_on_loop(client, outer)
    assert result == 42
    assert isinstance(seen["future"], concurrent.futures.Future)
    assert seen["client"] == client.id
    assert seen["thread"] not in (seen["outer"], threading.get_ident())
    # each job refreshes the page of its client once
    assert kinds(client) == [("server_mutation", None), ("server_mutation", None)]


def test_an_error_on_the_nested_job_is_reported_to_the_callers_client(client):
    @vs.thread
    def inner():
        raise ValueError("nested went wrong")

    @vs.thread
    def outer():
        return inner().result(timeout=30)

    _, result = run_on_loop(client, outer)
    assert result is None
    notes = [f["data"] for f in client.frames() if f.get("func") == "notify"]
    assert [(n["title"], n["msg"]) for n in notes] == [("App Error", "nested went wrong")]


def test_a_thread_of_the_app_hands_its_job_to_the_senders_loop(client):
    client.frames()  # the sender has run on the loop: it is the server's loop
    out = {}

    @vs.thread
    def job():
        return core.get_context_var(core.ctx_clientid)

    def app_thread():
        core.ctx_clientid.set(client.id)
        out["result"] = job().result(timeout=30)

    async def main():
        t = threading.Thread(target=app_thread)
        t.start()
        while t.is_alive():
            await asyncio.sleep(0.01)

    LOOP.run_until_complete(main())
    assert out["result"] == client.id


def count_wakes(loop, monkeypatch):
    """What other threads hand to the loop, by what it runs: thread-safe calls,
    and the flushes the channel puts among the loop's ready callbacks."""
    wakes = []
    real_threadsafe, real_soon = loop.call_soon_threadsafe, loop._call_soon

    def threadsafe(*args, **kwargs):
        wakes.append(args[0])
        return real_threadsafe(*args, **kwargs)

    def soon(callback, args, context):
        if threading.current_thread() is not threading.main_thread():
            wakes.append(callback)
        return real_soon(callback, args, context)

    monkeypatch.setattr(loop, "call_soon_threadsafe", threadsafe)
    monkeypatch.setattr(loop, "_call_soon", soon)
    return wakes


def test_a_worker_jobs_outcome_wakes_the_loop_with_its_messages(client, monkeypatch):
    client.frames()  # the sender's loop is the test loop
    wakes = count_wakes(LOOP, monkeypatch)
    label = client.cm.add_component("html", {"html": "x"})

    @vs.thread
    def work(i):
        label["sent"] = False  # something for the closing refresh to send
        vs.notify("step", str(i))
        return i

    jobs = 40

    async def main():
        return [await work(i) for i in range(jobs)]

    client.enter()
    try:
        assert LOOP.run_until_complete(main()) == list(range(jobs))
    finally:
        client.leave()
    # the outcome rides with the hand-over of the job's messages: only flushes
    # wake the loop, at most one per message (the loop may take one before the next)
    assert {getattr(w, "__name__", w) for w in wakes} == {"_flush_waiting"}
    assert len(wakes) <= 2 * jobs
    assert len([f for f in client.frames() if f.get("func") == "notify"]) == jobs


def test_the_pool_is_made_to_the_configured_size(monkeypatch):
    assert core.config.worker_threads >= 100  # handlers mostly wait: sized for many tabs
    loop = asyncio.new_event_loop()
    try:
        monkeypatch.setattr(core.config, "worker_threads", 7)
        pool = core.worker_pool(loop)
        assert pool is core.worker_pool(loop) and pool._max_workers == 7
        assert loop._default_executor is pool
    finally:
        loop.close()


def test_under_uvloop_a_job_started_on_a_worker_reaches_the_loops_pool(client, monkeypatch):
    # the host runs on uvloop when it is installed; its loop shows no default executor
    uvloop = pytest.importorskip("uvloop")
    monkeypatch.setattr(core.config, "worker_threads", 5)
    loop = uvloop.new_event_loop()
    seen = {}

    @vs.thread
    def inner(x):
        seen["inner"] = threading.current_thread()
        return x * 2

    @vs.thread
    def outer():
        seen["outer"] = threading.current_thread()
        return inner(21).result(timeout=30)

    async def main():
        client.enter()
        try:
            return await outer()
        finally:
            client.leave()

    try:
        assert loop.run_until_complete(main()) == 42
        pool = core.worker_pool(loop)
        assert pool is core.worker_pool(loop) and pool._max_workers == 5
        # both jobs ran on that pool, not on one the loop made for itself
        assert seen["outer"] in pool._threads and seen["inner"] in pool._threads
        assert seen["outer"] is not seen["inner"]
    finally:
        loop.run_until_complete(loop.shutdown_default_executor())
        loop.close()


# ---- the refresh that ends a job sends only what there is to send ----

@pytest.mark.parametrize("changes", [False, True])
def test_a_worker_handler_sends_a_frame_only_when_it_changed_something(client, worker_jobs, changes):
    label = vl.text("before")

    def on_click(event):
        if changes:
            label.value = "after"

    button = vl.button("go", onclick=on_click)
    vl.refresh()  # the page as first sent
    client.take()
    LOOP.run_until_complete(handlers.handle_component_event(client.session, button.id, "click", None, {}, None))
    (job,) = worker_jobs
    LOOP.run_until_complete(job)
    frames = client.take()
    if changes:
        assert [list(f["components"]) for f in frames] == [[label.id]]
    else:
        assert frames == []


def test_a_job_that_changes_nothing_sends_nothing_and_one_that_does_sends_it(client):
    @vs.thread
    def reads():
        return core.getcm().components

    @vs.thread
    def adds():
        client.session.add_mutation({"m": 1})

    run_on_loop(client, reads)
    assert client.take() == []
    run_on_loop(client, adds)
    assert client.take() == [{"type": "server_mutation", "mutations": [{"m": 1}], "components": {}}]


# ---- the hop: held wake-ups, closed loops, loops that cannot watch a descriptor ----

def queued_funcs():
    return [item[1] for item in vs.message_queue._queue]


def test_a_job_that_sends_and_then_waits_does_not_hold_its_frames_back(client):
    client.frames()  # the sender's loop is the test loop
    gate = threading.Event()

    @vs.thread
    def work():
        vs.notify("before the wait", "x")
        assert gate.wait(60)

    async def main():
        future = work()
        try:
            # the frame comes while the job still waits (by the clock: a busy
            # machine may start the job late and stretch each pause)
            give_up = time.monotonic() + 30
            while time.monotonic() < give_up:
                if "notify" in queued_funcs():
                    return not future.done()
                await asyncio.sleep(0.005)
            return False
        finally:
            gate.set()
            await future

    client.enter()
    try:
        assert LOOP.run_until_complete(main()) is True
    finally:
        client.leave()
    assert kinds(client) == [("server_command", "notify")]


HOP_SCRIPT = """
import asyncio, contextlib, sys, threading
import velmora
from velmora import velstage as vs
from velmora.vl_core import main as core

class Sock:
    def __init__(self):
        self.texts = []
    async def send_text(self, t):
        self.texts.append(t)
    async def send_bytes(self, b):
        pass

class OwnLoop(asyncio.SelectorEventLoop):
    # schedules thread-safe calls its own way
    def call_soon_threadsafe(self, callback, *args, context=None):
        return super().call_soon_threadsafe(callback, *args, context=context)

reported = []
sys.unraisablehook = lambda u: reported.append(u.exc_value)
sock = Sock()
core.new_client("c", sock)
core.ctx_clientid.set("c")
loop = {loop_class}()
gate, ended = threading.Event(), threading.Event()

@vs.thread
def work(i):
    vs.notify("step", str(i))
    return i

def late():
    assert gate.wait(10)
    vs.notify("late", "x")
    ended.set()
late._in_client_turn = {handler}  # a click's handler job, which the loop waits for a moment
late = vs.thread(late)

async def main():
    sender = asyncio.ensure_future(vs.background_send_task())
    await asyncio.sleep(0)
    results = [await work(i) for i in range(20)]
    await asyncio.wait_for(vs.message_queue.join(), 10)
    late()  # still running when the loop closes
    sender.cancel()
    with contextlib.suppress(asyncio.CancelledError):
        await sender
    return results

assert loop.run_until_complete(main()) == list(range(20))
assert [t.count("step") for t in sock.texts] == [1] * 20, sock.texts
pool = loop._default_executor
loop.close()
gate.set()
assert ended.wait(10)
pool.shutdown(wait=True)
assert reported == [], reported
assert [func for _, func, _ in vs.message_queue._queue] == ["notify"]  # waits for the next sender
print("ok")
"""


@pytest.mark.parametrize("loop_class", ["asyncio.SelectorEventLoop", "OwnLoop"])
@pytest.mark.parametrize("handler", [False, True])
def test_jobs_on_the_senders_own_loop_and_after_it_closed(loop_class, handler):
    import subprocess
    import sys
    script = HOP_SCRIPT.replace("{loop_class}", loop_class).replace("{handler}", str(handler))
    proc = subprocess.run([sys.executable, "-c", script],
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0 and proc.stdout.strip() == "ok", proc.stderr


def test_a_loop_closed_while_its_job_runs(client, monkeypatch):
    reported = []
    monkeypatch.setattr("sys.unraisablehook", lambda u: reported.append(u.exc_value))
    loop = asyncio.new_event_loop()
    gate, ended = threading.Event(), threading.Event()

    @vs.thread
    def work():
        assert gate.wait(10)
        vs.notify("after the loop closed", "x")
        ended.set()
        return 1

    async def start():
        return work()

    client.enter()
    try:
        future = loop.run_until_complete(start())
    finally:
        client.leave()
    pool = loop._default_executor
    loop.close()  # shuts the pool down without waiting
    gate.set()
    assert ended.wait(10)
    pool.shutdown(wait=True)
    assert not future.done() and reported == []
    assert kinds(client) == [("server_command", "notify")]


def test_each_tab_gets_its_own_frames_in_click_order(worker_jobs):
    from tests.conftest import Client
    tabs = []
    for _ in range(2):
        tab = Client().enter()
        label = vl.text("0")
        seen = []

        def on_click(event, label=label, seen=seen):
            seen.append(core.get_context_var(core.ctx_clientid))
            label.value = str(len(seen))
        button = vl.button("go", onclick=on_click)
        vl.refresh()
        tab.take()
        tabs.append((tab, label, button, seen))
        tab.leave()

    async def click_each_tab():
        for tab, _, button, _ in tabs:
            tab.enter()  # as the host does for the socket the event came on
            try:
                await handlers.handle_component_event(tab.session, button.id, "click", None, {}, None)
            finally:
                tab.leave()
            await worker_jobs.pop()

    shown = {tab.id: [] for tab, *_ in tabs}
    for _ in range(10):
        LOOP.run_until_complete(click_each_tab())
        for tab, label, _, _ in tabs:
            shown[tab.id] += [c["content"]["options"]["data"]["value"] for c in tab.mutations()
                              if c["id"] == label.id]
            tab.take()
    for tab, label, _, seen in tabs:
        assert seen == [tab.id] * 10
        assert shown[tab.id] == [str(i) for i in range(1, 11)]


# ---- a tab's handlers start in the order their events came ----

def tab_with_buttons(*handlers_of_buttons):
    """A tab with a button for each handler; the tab and its buttons."""
    from tests.conftest import Client
    tab = Client().enter()
    try:
        buttons = [vl.button(f"b{i}", onclick=handler) for i, handler in enumerate(handlers_of_buttons)]
        vl.refresh()
        tab.take()
    finally:
        tab.leave()
    return tab, buttons


async def click(tab, button):
    tab.enter()  # as the host does for the socket the event came on
    try:
        await handlers.handle_component_event(tab.session, button.id, "click", None, {}, None)
    finally:
        tab.leave()


def clicks_in_turn(worker_jobs, *clicks):
    """The (tab, button) clicks dispatched one after another, as their
    events come; then every handler job they started awaited."""
    async def main():
        for tab, button in clicks:
            await click(tab, button)  # returns once the handler is handed over
        await asyncio.wait_for(asyncio.gather(*worker_jobs), 30)
    LOOP.run_until_complete(main())


# (the last: a handler kept waiting past its turn, as a quick one is when a
# busy machine gives it no CPU or no GIL for a while, is not overtaken)
@pytest.mark.parametrize("turn, pause", [(30, 0.02), (float("inf"), 0.02), (0.1, 0.3)])
def test_a_click_sees_what_the_tabs_slower_handler_before_it_stored(worker_jobs, monkeypatch, turn, pause):
    monkeypatch.setattr(core.config, "client_turn_seconds", turn)
    stored, read = [], []

    def store(event):
        time.sleep(pause)  # the field's handler, slower than the click's hop
        stored.append(len(stored) + 1)

    tab, (field, button) = tab_with_buttons(store, lambda event: read.append(stored[-1] if stored else None))
    for _ in range(4):
        clicks_in_turn(worker_jobs, (tab, field), (tab, button))
    assert read == [1, 2, 3, 4]


@pytest.mark.parametrize("turn", [0.05, 0, -1, float("nan")])
def test_a_long_handler_holds_its_tabs_next_click_only_a_while(worker_jobs, monkeypatch, turn):
    monkeypatch.setattr(core.config, "client_turn_seconds", turn)
    cancelled, ends = threading.Event(), []
    tab, (long, cancel) = tab_with_buttons(lambda event: ends.append(cancelled.wait(30)),
                                           lambda event: cancelled.set())
    clicks_in_turn(worker_jobs, (tab, long), (tab, cancel))
    assert ends == [True]


def test_a_computing_handler_holds_its_tabs_next_click_only_its_turn_of_cpu(worker_jobs, monkeypatch):
    # waiting, it would hold the click for ten turns: longer than it computes
    monkeypatch.setattr(core.config, "client_turn_seconds", 0.5)
    cancelled, ends = threading.Event(), []

    def computes(event):
        # four seconds of its own CPU, not of the wall: on a busy machine the
        # thread gets a share of one, and its turn is counted in CPU time
        give_up = time.thread_time() + 4
        while not cancelled.is_set() and time.thread_time() < give_up:
            sum(range(1000))
        ends.append(cancelled.is_set())

    tab, (long, cancel) = tab_with_buttons(computes, lambda event: cancelled.set())
    clicks_in_turn(worker_jobs, (tab, long), (tab, cancel))
    assert ends == [True]


def test_the_handlers_of_two_tabs_do_not_wait_for_each_other(worker_jobs, monkeypatch):
    monkeypatch.setattr(core.config, "client_turn_seconds", 60)  # a tab's own next click waits for the end
    opened, ends = threading.Event(), []
    tab, (waits,) = tab_with_buttons(lambda event: ends.append(opened.wait(30)))
    other, (opens,) = tab_with_buttons(lambda event: opened.set())
    clicks_in_turn(worker_jobs, (tab, waits), (other, opens))
    assert ends == [True]


def test_a_handler_waiting_for_a_later_handler_of_its_own_tab_finishes(worker_jobs):
    done = []

    async def click_later_and_wait():
        await click(tab, later)
        await worker_jobs[-1]  # the later handler's job, handed over behind this one

    def waits_for_the_next(event):
        asyncio.run_coroutine_threadsafe(click_later_and_wait(), LOOP).result(30)
        done.append("first")

    tab, (first, later) = tab_with_buttons(waits_for_the_next, lambda event: done.append("later"))
    clicks_in_turn(worker_jobs, (tab, first))
    assert done == ["later", "first"]


def test_jobs_an_app_hands_over_itself_are_not_held_in_turn(client, monkeypatch):
    monkeypatch.setattr(core.config, "client_turn_seconds", 60)
    opened = threading.Event()

    @vs.thread
    def waits():
        return opened.wait(30)

    @vs.thread
    def opens():
        opened.set()

    async def main():
        return await asyncio.wait_for(asyncio.gather(waits(), opens()), 30)
    assert LOOP.run_until_complete(main()) == [True, None]


@pytest.mark.parametrize("setting", ["50 ms", None, [0.05]])
def test_a_turn_that_is_no_number_is_refused_and_leaves_nothing_waiting(worker_jobs, monkeypatch, setting, capsys):
    ran = []
    tab, (button,) = tab_with_buttons(lambda event: ran.append(1))
    monkeypatch.setattr(core.config, "client_turn_seconds", setting)
    LOOP.run_until_complete(click(tab, button))
    assert "client_turn_seconds must be a number of seconds" in str(tab.frames())
    monkeypatch.setattr(core.config, "client_turn_seconds", 60)
    clicks_in_turn(worker_jobs, (tab, button), (tab, button))
    assert ran == [1, 1]


# ---- the loop waits a moment for a quick handler ----

def busy(seconds):
    """Holds the GIL that long, as a computing handler does."""
    end = time.perf_counter() + seconds
    while time.perf_counter() < end:
        pass


# around the loop's short wait for a handler: well within it, at its end, well after it
PAUSES = [0, 4e-5, 8e-5, 1.2e-4, 2e-4, 1e-3]


def test_every_click_gets_its_frame_and_outcome_once_whichever_side_hands_them_over(worker_jobs):
    from tests.conftest import Client
    tab = Client().enter()
    try:
        label, clicks = vl.text("0"), []

        def on_click(event):
            i = len(clicks) + 1
            pause = PAUSES[i % len(PAUSES)]
            if i % 2:  # the change while the loop may still wait, or only after
                label.value = str(i)
            (busy if i % 4 < 2 else time.sleep)(pause)  # holding the GIL or letting go of it
            if not i % 2:
                label.value = str(i)
            clicks.append(i)
        button = vl.button("go", onclick=on_click)
        vl.refresh()
        tab.take()
    finally:
        tab.leave()
    outcomes = []

    async def main():
        sender = asyncio.ensure_future(vs.background_send_task())
        try:
            for _ in range(120):
                await click(tab, button)
                outcomes.append(await asyncio.wait_for(worker_jobs.pop(), 30))
                await asyncio.wait_for(vs.message_queue.join(), 30)  # each click's frame on its own
        finally:
            sender.cancel()
            with contextlib.suppress(asyncio.CancelledError):
                await sender
    LOOP.run_until_complete(main())
    shown = [c["content"]["options"]["data"]["value"] for c in tab.mutations() if c["id"] == label.id]
    assert clicks == list(range(1, 121))
    assert shown == [str(i) for i in clicks]
    assert outcomes == [None] * 120  # a handler's future tells its end, not its result


def test_a_click_whose_future_was_cancelled_while_it_ran_leaves_the_next_working(worker_jobs, capsys):
    gate, ran = threading.Event(), []
    tab, (slow, quick) = tab_with_buttons(lambda event: ran.append(gate.wait(30)),
                                          lambda event: ran.append("quick"))

    async def main():
        await click(tab, slow)
        worker_jobs.pop().cancel()  # while the job still runs, out of the loop's wait
        gate.set()
        await click(tab, quick)
        await asyncio.wait_for(worker_jobs.pop(), 30)
    LOOP.run_until_complete(main())
    assert ran == [True, "quick"]
    assert "Error" not in capsys.readouterr().err


@pytest.mark.parametrize("replaced", ["worker_pool", "run_soon", "neither"])
def test_a_handlers_job_goes_through_a_replaced_pool_picker_or_run_soon(worker_jobs, monkeypatch, replaced):
    from tests.conftest import Client
    pool, calls = core.worker_pool(LOOP), []
    if replaced == "worker_pool":
        monkeypatch.setattr(vs, "worker_pool", lambda loop: calls.append("picked") or pool)
    elif replaced == "run_soon":
        real = pool.run_soon
        monkeypatch.setattr(pool, "run_soon", lambda fn, cancel=None, wait=False:
                            calls.append(("run_soon", wait)) or real(fn, cancel, wait))
    tab = Client().enter()
    try:
        ran = []
        button = vl.button("go", onclick=lambda e: ran.append(threading.current_thread()))
    finally:
        tab.leave()

    async def main():
        # with the sender running the loop waits a moment for a handler's end
        sender = asyncio.ensure_future(vs.background_send_task())
        try:
            for _ in range(3):
                await click(tab, button)
                await asyncio.wait_for(worker_jobs.pop(), 30)
        finally:
            sender.cancel()
            with contextlib.suppress(asyncio.CancelledError):
                await sender
    LOOP.run_until_complete(main())
    assert len(ran) == 3 and all(t in pool._threads for t in ran)
    assert calls == {"worker_pool": ["picked"] * 3, "run_soon": [("run_soon", True)] * 3, "neither": []}[replaced]


def test_each_job_runs_for_its_callers_client_and_a_replaced_setter_is_called(monkeypatch):
    from tests.conftest import Client
    one = core.WorkerPool(1)  # every job on the same thread, which keeps its context between jobs
    monkeypatch.setattr(vs, "worker_pool", lambda loop: one)
    tabs, seen = [Client(), Client()], []

    @vs.thread
    def work():
        seen.append((core.ctx_clientid.get(), threading.get_ident()))

    async def call(tab):
        tab.enter()
        try:
            await work()
        finally:
            tab.leave()
    try:
        for tab in (tabs[0], tabs[0], tabs[1], tabs[0]):
            LOOP.run_until_complete(call(tab))
        calls = []
        real = vs.set_context_var
        monkeypatch.setattr(vs, "set_context_var", lambda var, value: calls.append(value) or real(var, value))
        LOOP.run_until_complete(call(tabs[0]))
    finally:
        one.shutdown()
    assert [c for c, _ in seen] == [t.id for t in (tabs[0], tabs[0], tabs[1], tabs[0], tabs[0])]
    assert len({t for _, t in seen}) == 1
    assert calls == [tabs[0].id]


def test_work_of_no_job_on_a_pool_thread_does_not_run_as_the_last_jobs_tab(monkeypatch):
    from tests.conftest import Client
    one = core.WorkerPool(1)  # the job and the app's own work after it share the thread
    monkeypatch.setattr(vs, "worker_pool", lambda loop: one)
    tab, marker = Client(), __import__("contextvars").ContextVar("marker", default="unset")

    @vs.thread
    def job():
        marker.set("set by a job")
        return core.ctx_clientid.get(), core.context_page.get(), marker.get()

    async def call():
        tab.enter()
        core.context_page.set("second_reports")
        try:
            return await job(), await job()
        finally:
            tab.leave()
    try:
        first, second = LOOP.run_until_complete(call())
        after = one.submit(lambda: (core.ctx_clientid.get(), core.context_page.get(), marker.get())).result(30)
    finally:
        one.shutdown()
    assert first == second == (tab.id, "second_reports", "set by a job")
    assert after == (None, "main", "unset")


class FutureOfItsOwn(asyncio.Future):
    pass


class LoopMakingItsOwnFutures(asyncio.SelectorEventLoop):
    def create_future(self):
        return FutureOfItsOwn(loop=self)


@pytest.mark.parametrize("make", ["class", "instance"])
def test_the_future_of_a_call_on_the_loop_is_the_loops_own_make(client, make):
    loop = LoopMakingItsOwnFutures() if make == "class" else asyncio.new_event_loop()
    if make == "instance":
        loop.create_future = lambda: FutureOfItsOwn(loop=loop)

    @vs.thread
    def work():
        return 5

    async def main():
        client.enter()
        try:
            future = work()
            return type(future), await asyncio.wait_for(future, 30)
        finally:
            client.leave()
    try:
        assert loop.run_until_complete(main()) == (FutureOfItsOwn, 5)
    finally:
        pool = loop._default_executor
        loop.close()
        if pool is not None:
            pool.shutdown(wait=True)


@pytest.mark.parametrize("refresh", ["sends", "fails"])
def test_the_outcome_of_a_job_the_loop_waited_for_reaches_its_future(worker_jobs, monkeypatch, refresh):
    from tests.conftest import Client
    if refresh == "fails":
        def failing_refresh(*args, **kwargs):
            raise LookupError("no page to refresh")
        monkeypatch.setattr(vs, "refresh_page", failing_refresh)
    tab = Client().enter()
    try:
        ran = []
        button = vl.button("go", onclick=lambda e: ran.append(1))
    finally:
        tab.leave()

    async def main():
        # with the sender running the loop waits a moment for a handler's end
        sender = asyncio.ensure_future(vs.background_send_task())
        outcomes = []
        try:
            for _ in range(3):
                await click(tab, button)
                try:
                    outcomes.append(await asyncio.wait_for(worker_jobs.pop(), 30))
                except LookupError as e:
                    outcomes.append(str(e))
        finally:
            sender.cancel()
            with contextlib.suppress(asyncio.CancelledError):
                await sender
        return outcomes
    outcomes = LOOP.run_until_complete(main())
    assert ran == [1, 1, 1]
    assert outcomes == ([None] * 3 if refresh == "sends" else ["no page to refresh"] * 3)
