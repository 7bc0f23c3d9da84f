"""Kit coroutines must be driven by asyncio and by hand exactly like Python coroutines."""
import asyncio
import collections.abc
import gc
import inspect
import sys
import threading
import warnings
import weakref

import pytest

import _kit_coro as kc


class Channel:
    """An awaitable that yields `values`, records what it is sent, thrown and
    whether it was closed, and returns `result`. On a throw it re-raises,
    returns ("recovered", exc) or yields "after-throw", as `on_throw` says."""

    def __init__(self, *values, result="result", on_throw="raise"):
        self.values = values
        self.result = result
        self.on_throw = on_throw
        self.sent, self.thrown, self.closed = [], [], False

    def __await__(self):
        for value in self.values:
            try:
                got = yield value
            except GeneratorExit:
                self.closed = True
                raise
            except BaseException as exc:
                self.thrown.append(exc)
                if self.on_throw == "return":
                    return ("recovered", exc)
                if self.on_throw != "yield":
                    raise
                got = yield "after-throw"
            self.sent.append(got)
        return self.result


class PlainIterator:
    """An awaitable whose iterator has neither throw() nor close()."""

    def __init__(self, *values):
        self.values = list(values)

    def __await__(self):
        return self

    def __next__(self):
        if self.values:
            return self.values.pop(0)
        raise StopIteration("plain done")


async def raiser(exc):
    await asyncio.sleep(0)
    raise exc


def finish(coro, value=None):
    """Send `value`; the coroutine must end there. Returns its result."""
    with pytest.raises(StopIteration) as info:
        coro.send(value)
    return info.value.value


# ---- driven by asyncio ----


def test_asyncio_run_returns_the_result():
    assert asyncio.run(kc.add_later(2, 3)) == 5
    assert asyncio.run(kc.add_later("a", y="b")) == "ab"


def test_tasks_and_python_await_accept_it():
    async def main():
        task = asyncio.create_task(kc.add_later(1, 2))
        assert "add_later" in repr(task)
        assert await task == 3
        assert await kc.add_later(4) == 4
        return await asyncio.gather(kc.add_later(1, 1), kc.add_later(2, 2))

    assert asyncio.run(main()) == [2, 4]


def test_awaits_sleep_futures_and_other_coroutines():
    async def main():
        loop = asyncio.get_running_loop()
        later = loop.create_future()
        loop.call_later(0.01, later.set_result, "later")
        done = loop.create_future()
        done.set_result("done")
        return await kc.await_all(asyncio.sleep(0.01, "slept"), later, done,
                                  kc.add_later(3, 4), kc.await_it(kc.add_later(5)),
                                  Channel(result="channel"))

    assert asyncio.run(main()) == ["slept", "later", "done", 7, 5, "channel"]


def test_python_coroutine_raising_propagates_the_same_exception():
    error = LookupError("inner")

    with pytest.raises(LookupError) as info:
        asyncio.run(kc.await_it(raiser(error)))
    assert info.value is error


def test_ordinary_exception_is_caught_in_cpp():
    error = ValueError("inner")
    assert asyncio.run(kc.await_catching(raiser(error))) == ("caught", error)
    assert asyncio.run(kc.await_catching(asyncio.sleep(0, "fine"))) == ("ok", "fine")


@pytest.mark.parametrize("exc_type", [KeyboardInterrupt, SystemExit, asyncio.CancelledError])
def test_base_exceptions_pass_through_an_ordinary_catch(exc_type):
    coro = kc.await_catching(raiser(exc_type()))
    coro.send(None)  # the inner coroutine's sleep(0)
    with pytest.raises(exc_type):
        coro.send(None)


@pytest.mark.parametrize("kind, exc_type, message", [
    ("value", ValueError, "bad value"),
    ("runtime", RuntimeError, "runtime failure"),
    ("python", KeyError, "missing key"),
    ("stop", RuntimeError, "coroutine raised StopIteration"),
])
def test_cpp_exceptions_become_the_coroutine_exception(kind, exc_type, message):
    with pytest.raises(exc_type, match=message) as info:
        asyncio.run(kc.raise_after(kind))
    if kind == "stop":
        assert type(info.value.__cause__) is StopIteration


def test_not_awaitable_objects_raise_inside_the_body():
    class BadAwait:
        def __await__(self):
            return 1

    assert asyncio.run(kc.await_catching(3))[1].args == (
        "object int can't be used in 'await' expression",)
    assert asyncio.run(kc.await_catching(BadAwait()))[1].args == (
        "__await__() returned non-iterator of type 'int'",)


def test_kit_coroutine_awaited_twice_is_refused():
    inner = kc.await_it(Channel(1))
    first = kc.await_it(inner)
    assert first.send(None) == 1
    _, exc = finish(kc.await_catching(inner))
    assert isinstance(exc, RuntimeError) and str(exc) == "coroutine is being awaited already"
    first.close()


def test_python_coroutine_awaited_twice_is_refused():
    async def pending():
        await Channel(1)

    inner = pending()
    first = kc.await_it(inner)
    assert first.send(None) == 1
    _, exc = finish(kc.await_catching(inner))
    assert str(exc) == "coroutine is being awaited already"
    first.close()


def test_cancelled_task_runs_cleanup_and_ends_cancelled():
    log = []

    async def main():
        task = asyncio.create_task(kc.await_with_cleanup(asyncio.sleep(10), log))
        await asyncio.sleep(0)
        assert task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return task

    task = asyncio.run(main())
    assert task.cancelled()
    assert log == [("cleanup", "CancelledError"), "guard released"]


def test_cancellation_is_not_swallowed_by_an_ordinary_catch():
    async def main():
        task = asyncio.create_task(kc.await_catching(asyncio.sleep(10)))
        await asyncio.sleep(0)
        task.cancel()
        await asyncio.wait([task])
        return task

    assert asyncio.run(main()).cancelled()


# ---- driven by hand ----


def test_nothing_of_the_body_runs_before_the_first_send():
    calls = []
    coro = kc.call_during(lambda: calls.append("ran") or "r")
    assert calls == []
    assert finish(coro) == "r"
    assert calls == ["ran"]


def test_non_none_first_send_is_refused_and_leaves_it_startable():
    coro = kc.await_it(Channel(1))
    with pytest.raises(TypeError, match="can't send non-None value to a just-started coroutine"):
        coro.send(1)
    assert coro.send(None) == 1
    assert finish(coro) == "result"


def test_yield_from_delegation_and_state_attributes():
    channel = Channel("a", "b")
    coro = kc.await_it(channel)
    assert (coro.cr_running, coro.cr_suspended, coro.cr_await) == (False, False, None)
    assert coro.send(None) == "a"
    assert coro.cr_suspended and not coro.cr_running
    assert inspect.getgeneratorstate(coro.cr_await) == "GEN_SUSPENDED"
    assert coro.send(1) == "b"
    assert finish(coro, 2) == "result"
    assert channel.sent == [1, 2]
    assert (coro.cr_suspended, coro.cr_await, coro.cr_frame, coro.cr_code) == (
        False, None, None, None)


def test_iterator_protocol_and_await_return_the_coroutine_itself():
    coro = kc.await_it(Channel("a", "b"))
    assert coro.__await__() is coro
    assert next(coro) == "a"
    with pytest.raises(RuntimeError, match="coroutine is being awaited already"):
        coro.__await__()
    assert next(coro) == "b"
    with pytest.raises(StopIteration) as info:
        next(coro)
    assert info.value.value == "result"


@pytest.mark.parametrize("value", [None, (1, 2), ValueError("as value")])
def test_return_values_arrive_intact(value):
    assert finish(kc.await_it(Channel(result=value))) == value
    assert finish(kc.await_it(PlainIterator())) == "plain done"


@pytest.mark.parametrize("kind, expected", [("int", 42), ("attr", 7), ("handle", 7)])
def test_co_return_converts_cpp_values(kind, expected):
    assert finish(kc.returns(kind, 7)) == expected


def test_finished_coroutine_cannot_be_reused():
    coro = kc.await_it(Channel())
    finish(coro)
    for drive in (lambda: coro.send(None), lambda: coro.throw(ValueError), lambda: next(coro)):
        with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
            drive()
    assert coro.close() is None


@pytest.mark.parametrize("on_throw, outcome", [
    ("yield", "after-throw"),
    ("return", "recovered"),
    ("raise", "caught"),
])
def test_throw_is_forwarded_to_the_awaited_iterator(on_throw, outcome):
    channel = Channel("a", on_throw=on_throw)
    coro = kc.await_catching(channel)
    assert coro.send(None) == "a"
    error = ValueError("thrown")
    if outcome == "after-throw":
        assert coro.throw(error) == "after-throw"
        assert finish(coro, "x") == ("ok", "result")
        assert channel.sent == ["x"]
    else:
        with pytest.raises(StopIteration) as info:
            coro.throw(error)
        if outcome == "recovered":
            assert info.value.value == ("ok", ("recovered", error))
        else:
            assert info.value.value == ("caught", error)
    assert channel.thrown == [error]


def test_throw_reaches_the_body_when_the_iterator_has_no_throw():
    coro = kc.await_catching(PlainIterator(1))
    assert coro.send(None) == 1
    error = ValueError("thrown")
    with pytest.raises(StopIteration) as info:
        coro.throw(error)
    assert info.value.value == ("caught", error)


def _traceback():
    try:
        raise OSError
    except OSError as exc:
        return exc.__traceback__


@pytest.mark.parametrize("args, check", [
    ((ValueError,), lambda e: type(e) is ValueError and e.args == ()),
    ((ValueError("v"),), lambda e: e.args == ("v",)),
    ((ValueError, "v"), lambda e: e.args == ("v",)),
    ((ValueError, ("a", "b")), lambda e: e.args == ("a", "b")),
    ((ValueError, None, "TB"), lambda e: e.__traceback__ is not None),
])
def test_throw_argument_forms(args, check):
    channel = Channel(1)
    coro = kc.await_catching(channel)
    coro.send(None)
    if args[-1] == "TB":
        args = args[:-1] + (_traceback(),)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(StopIteration) as info:
            coro.throw(*args)
    assert check(info.value.value[1])
    assert info.value.value[1] is channel.thrown[0]
    deprecated = [w for w in caught if issubclass(w.category, DeprecationWarning)]
    assert len(deprecated) == (1 if len(args) > 1 else 0)
    if deprecated:
        assert "the (type, exc, tb) signature of throw() is deprecated" in str(
            deprecated[0].message)


@pytest.mark.parametrize("args, message", [
    ((), "throw expected at least 1 argument, got 0"),
    ((1,), "exceptions must be classes or instances deriving from BaseException, not int"),
    ((ValueError(), 1), "instance exception may not have a separate value"),
    ((ValueError, 1, 2), "throw\\(\\) third argument must be a traceback object"),
    ((ValueError, 1, None, 4), "throw expected at most 3 arguments, got 4"),
])
def test_throw_argument_errors_leave_the_coroutine_alone(args, message):
    coro = kc.await_it(Channel(1))
    coro.send(None)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        with pytest.raises(TypeError, match=message):
            coro.throw(*args)
    assert finish(coro) == "result"


def test_throw_into_an_unstarted_coroutine_ends_it_without_running_the_body():
    calls = []
    coro = kc.call_during(lambda: calls.append("ran"))
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        with pytest.raises(KeyError):
            coro.throw(KeyError("k"))
        with pytest.raises(RuntimeError, match="cannot reuse"):
            coro.send(None)
        del coro
        gc.collect()
    assert calls == []


def test_close_closes_the_inner_awaitable_then_the_body():
    channel, log = Channel(1), []
    coro = kc.await_with_cleanup(channel, log)
    coro.send(None)
    assert coro.close() is None
    assert channel.closed
    assert log == [("cleanup", "GeneratorExit"), "guard released"]
    assert coro.close() is None
    with pytest.raises(RuntimeError, match="cannot reuse"):
        coro.send(None)


def test_close_returns_what_the_body_returns_on_generator_exit():
    coro = kc.return_on_exit(Channel(1))
    coro.send(None)
    assert coro.close() == "closed"


def test_close_reports_a_body_that_awaits_again():
    first, second = Channel(1), Channel(2)
    coro = kc.ignore_exit(first, second)
    assert coro.send(None) == 1
    with pytest.raises(RuntimeError, match="coroutine ignored GeneratorExit"):
        coro.close()
    assert first.closed and coro.cr_suspended
    assert finish(coro) == "done"


def test_close_of_an_unstarted_coroutine_skips_the_body_and_the_warning():
    calls = []
    coro = kc.call_during(lambda: calls.append("ran"))
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        assert coro.close() is None
        del coro
        gc.collect()
    assert calls == []


def test_dropping_a_suspended_coroutine_closes_it():
    channel, log = Channel(1), []
    coro = kc.await_with_cleanup(channel, log)
    coro.send(None)
    del coro
    assert channel.closed
    assert log == [("cleanup", "GeneratorExit"), "guard released"]


@pytest.mark.parametrize("reenter", [
    lambda c: c.send(None),
    lambda c: c.throw(ValueError),
    lambda c: c.close(),
    lambda c: next(c),
])
def test_reentry_while_running_is_refused(reenter):
    coro = kc.call_during(lambda: reenter(coro))
    with pytest.raises(ValueError, match="coroutine already executing"):
        coro.send(None)
    assert coro.cr_running is False


def test_awaiting_itself_is_refused():
    class Itself:
        def __await__(self):
            return coro.__await__()

    coro = kc.await_catching(Itself())
    _, exc = finish(coro)
    assert isinstance(exc, ValueError) and str(exc) == "coroutine already executing"


def test_deep_chains_fail_cleanly_instead_of_overflowing_the_stack():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # the levels never reached
        coro = Channel(1)
        for _ in range(50_000):
            coro = kc.await_it(coro)
        with pytest.raises(RecursionError, match="while running a coroutine"):
            coro.send(None)
        coro = Channel(1)
        for _ in range(200_000):
            coro = kc.await_it(coro)
        del coro  # freed level by level, not by one deep recursion


def test_deep_chain_in_a_thread_with_a_small_stack():
    outcome = []

    def run():
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            coro = Channel(1)
            for _ in range(200_000):
                coro = kc.await_it(coro)
            try:
                coro.send(None)
            except RecursionError as exc:
                outcome.append(exc)
            del coro
        outcome.append(asyncio.run(kc.add_later(1, 2)))

    previous = threading.stack_size(2 << 20)
    try:
        thread = threading.Thread(target=run)
        thread.start()
        thread.join()
    finally:
        threading.stack_size(previous)
    assert isinstance(outcome[0], RecursionError) and outcome[1] == 3


def test_unstarted_coroutine_warns_when_destroyed():
    with pytest.warns(RuntimeWarning, match="coroutine 'add_later' was never awaited"):
        kc.add_later(1)
        gc.collect()
    with pytest.warns(RuntimeWarning, match="coroutine 'Outer.named' was never awaited"):
        kc.make_named(Channel())
        gc.collect()


# ---- coroutine functions and names ----


@pytest.mark.parametrize("make, args, name, qualname", [
    (lambda: kc.await_it, (Channel(),), "await_it", "await_it"),
    (lambda: kc.make_async_closure("x"), (), "inner", "make_async_closure.<locals>.inner"),
    (lambda: kc.Box.get, (kc.Box(), "k"), "get", "Box.get"),
    (lambda: kc.Box().get, ("k",), "get", "Box.get"),
])
def test_coroutine_functions_and_their_coroutines(make, args, name, qualname):
    fn = make()
    assert inspect.iscoroutinefunction(fn)
    assert asyncio.iscoroutinefunction(fn)
    coro = fn(*args)
    assert (coro.__name__, coro.__qualname__) == (name, qualname)
    assert isinstance(coro, collections.abc.Coroutine)
    assert asyncio.iscoroutine(coro) and inspect.isawaitable(coro)
    assert kc.is_kit_coroutine(coro)
    assert repr(coro).startswith(f"<coroutine object {qualname} at 0x")
    asyncio.run(coro)


def test_coroutine_takes_the_function_names_at_call_time():
    fn = kc.make_async_closure(1)
    fn.__name__, fn.__qualname__ = "renamed", "Owner.renamed"
    coro = fn()
    assert (coro.__name__, coro.__qualname__) == ("renamed", "Owner.renamed")
    coro.__qualname__ = "other"
    assert coro.__qualname__ == "other"
    with pytest.raises(TypeError, match="__name__ must be set to a string object"):
        coro.__name__ = 1
    coro.close()


def test_closure_capture_and_method_binding():
    box = kc.Box()
    assert asyncio.run(kc.make_async_closure("captured")(2)) == ("captured", 2)
    assert asyncio.run(box.get("k")) == (box, "k")


def test_signature_and_argument_errors_come_at_call_time():
    assert str(inspect.signature(kc.add_later)) == "(x, y=0)"
    assert str(inspect.signature(kc.await_all)) == "(*awaitables)"
    assert kc.await_it.__doc__ == "Awaits its argument."
    with pytest.raises(TypeError, match=r"add_later\(\) missing 1 required positional argument: 'x'"):
        kc.add_later()
    with pytest.raises(TypeError, match="unexpected keyword argument 'z'"):
        kc.add_later(1, z=2)


def test_impl_returning_a_coroutine_object():
    async def python_side():
        await asyncio.sleep(0)
        return "from python"

    assert inspect.iscoroutinefunction(kc.via_object)
    assert asyncio.run(kc.via_object(python_side)) == "from python"


def test_coroutine_type_cannot_be_instantiated():
    coro = kc.await_it(Channel())
    with pytest.raises(TypeError):
        type(coro)()
    coro.close()


# ---- memory ----


def _finished(obj):
    coro = kc.tracked(Channel(obj, result=obj))
    coro.send(None)
    finish(coro)


def _closed(obj):
    coro = kc.tracked(Channel(obj))
    coro.send(None)
    coro.close()


def _dropped_suspended(obj):
    coro = kc.tracked(Channel(obj))
    coro.send(None)


def _never_started(obj):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        kc.tracked(obj)
        gc.collect()


def _thrown_at_start(obj):
    with pytest.raises(ValueError):
        kc.tracked(obj).throw(ValueError(obj))


def _inner_raised(obj):
    with pytest.raises(LookupError):
        asyncio.run(kc.tracked(raiser(LookupError(obj))))


def _cancelled(obj):
    async def main():
        task = asyncio.create_task(kc.tracked(asyncio.sleep(10, obj)))
        await asyncio.sleep(0)
        task.cancel()
        await asyncio.wait([task])
    asyncio.run(main())


@pytest.mark.parametrize("scenario", [_finished, _closed, _dropped_suspended, _never_started,
                                      _thrown_at_start, _inner_raised, _cancelled])
def test_frames_and_arguments_are_released(scenario):
    obj = object()
    scenario(obj)  # warm up caches the first run may fill
    gc.collect()
    frames, refs = kc.live_frames(), sys.getrefcount(obj)
    for _ in range(20):
        scenario(obj)
    gc.collect()
    assert kc.live_frames() == frames == 0
    assert sys.getrefcount(obj) == refs


def test_frame_is_released_when_the_body_ends():
    coro = kc.tracked(Channel())
    assert kc.live_frames() == 1
    finish(coro)
    assert kc.live_frames() == 0


def test_cycle_through_the_arguments_is_collected():
    class Holder:
        def __await__(self):
            yield "waiting"

    holder = Holder()
    coro = kc.tracked(holder)
    holder.coro = coro  # coro -> its arguments -> holder -> coro
    assert coro.send(None) == "waiting"
    coro_ref, holder_ref = weakref.ref(coro), weakref.ref(holder)
    del coro, holder
    gc.collect()
    assert coro_ref() is None and holder_ref() is None
    assert kc.live_frames() == 0
