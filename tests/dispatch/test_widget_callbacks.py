"""Application callbacks of widgets, plain and coroutine, through the real
dispatcher: a coroutine a callback hands back runs on the loop, for the
clicking client, and its error is one "App Error" like any handler's."""
import asyncio
import gc
import threading

import pytest

import velmora as vm
import velmora.vl_modules.menu as menu
from velmora.vl_core.stepflow import StepFlow
from dispatch_support import loop_thread_id, notifications, refreshes, run


class Failure(LookupError):
    pass


def _chained(cb):
    w = vm.button("A", onclick=lambda: None)
    StepFlow(w).then(cb)
    return w.id


def _sidebar_row(cb):
    return menu.list_item("Row", onclick=cb).id


# widget -> (make(callback) -> component id, event key, event value)
WIDGETS = {
    "button": (lambda cb: vm.button("A", onclick=cb).id, "click", 1),
    "button_toggle": (lambda cb: vm.button_toggle(["a", "b"], onchange=cb).id, "change", 1),
    "slider": (lambda cb: vm.slider(onchange=cb).id, "onchange", 3),
    "radio": (lambda cb: vm.radio(["a", "b"], onchange=cb).id, "onchange", "b"),
    "switch": (lambda cb: vm.switch(onchange=cb).id, "onchange", True),
    "rate": (lambda cb: vm.rate(onchange=cb).id, "onchange", 4),
    "upload": (lambda cb: vm.upload(onsuccess=cb).id, "on_uploaded", {"name": "f"}),
    "huechooser": (lambda cb: vm.huechooser(onchange=cb).id, "onchange", "#abc"),
    "checkbox": (lambda cb: vm.checkbox("a", onchange=cb).id, "onchange", True),
    "checkboxes": (lambda cb: vm.checkboxes(["a", "b"], onchange=cb).id, "onchange", ["a"]),
    "pickfield": (lambda cb: vm.pickfield(["a", "b"], onchange=cb).id, "onchange", "a"),
    "digitfield": (lambda cb: vm.digitfield(onchange=cb).id, "onchange", 2),
    "rowpicker": (lambda cb: vm.rowpicker([{"text": "a"}, {"text": "b"}], onchange=cb).id, "mychange", {"id": 1}),
    "tag click": (lambda cb: vm.tag("t", onclick=cb).id, "onclick", 1),
    "tag close": (lambda cb: vm.tag("t", closable=True, onclose=cb).id, "onclose", 1),
    "table row": (lambda cb: vm.table([{"a": 1}], onrowclick=cb).id, "onrowclick", {"a": 1}),
    "paged table row": (lambda cb: vm.ledgeralt([{"a": 1}], onrowclick=cb).id, "onrowclick", {"a": 1}),
    "paged table page": (lambda cb: vm.ledgeralt([{"a": 1}], onpagechange=cb).id, "onpagechange", {"page": 2}),
    "sidebar row": (_sidebar_row, "onclick", 1),
    "chain step": (_chained, "click", 1),
    # registered as the handler itself: the dispatcher's own rules
    "yesnotip": (lambda cb: vm.yesnotip(title="sure?", onconfirm=cb).id, "onconfirm", 1),
}


class Seen:
    """Callbacks that record where they ran: (thread, client, page)."""

    def __init__(self, vl):
        self.vl = vl
        self.calls = []

    def note(self):
        self.calls.append((threading.get_ident(), self.vl.get_context_var(self.vl.ctx_clientid)))

    def plain(self, fail):
        def callback(e):
            self.note()
            if fail:
                raise Failure("missing")
        return callback

    def coroutine(self, fail):
        async def callback(e):
            await asyncio.sleep(0)
            self.note()
            if fail:
                raise Failure("missing")
        return callback


def dispatch(module, client, cid, key, value):
    return run(module.handle_component_event(client.session, cid, key, value, {}, None))


@pytest.mark.parametrize("fail", [False, True], ids=["returns", "raises"])
@pytest.mark.parametrize("kind", ["plain", "coroutine"])
@pytest.mark.parametrize("widget", sorted(WIDGETS))
def test_callbacks_run_once_for_the_client_and_errors_are_one_app_error(widget, kind, fail, handlers, vl,
                                                                       client, workers, capsys, recwarn):
    make, key, value = WIDGETS[widget]
    seen = Seen(vl)
    cid = make(getattr(seen, kind)(fail))
    client.take()
    dispatch(handlers, client, cid, key, value)
    workers.wait()
    gc.collect()
    threads = [thread for thread, _ in seen.calls]
    assert [who for _, who in seen.calls] == [client.id]
    if kind == "coroutine":
        assert threads == [loop_thread_id()]
    assert [n["msg"] for n in notifications(client)] == (["missing"] if fail else [])
    assert ("Failure" in capsys.readouterr().err) == fail
    assert not [w for w in recwarn if "never awaited" in str(w.message)]


@pytest.mark.parametrize("fail", [False, True], ids=["returns", "raises"])
@pytest.mark.parametrize("widget", sorted(WIDGETS))
def test_single_threaded_dispatcher_runs_coroutine_callbacks_on_the_loop(widget, fail, syncdispatch, vl, client,
                                                                         capsys, recwarn):
    make, key, value = WIDGETS[widget]
    seen = Seen(vl)
    cid = make(seen.coroutine(fail))
    client.take()

    async def go():
        await syncdispatch.handle_component_event(client.session, cid, key, value, {}, None)
        for _ in range(5):  # a task the handler started ends within a few rounds
            await asyncio.sleep(0)

    run(go())
    gc.collect()
    assert seen.calls == [(loop_thread_id(), client.id)]
    assert [n["msg"] for n in notifications(client)] == (["missing"] if fail else [])
    assert ("Failure" in capsys.readouterr().err) == fail
    assert not [w for w in recwarn if "never awaited" in str(w.message)]


def test_a_coroutine_callback_finishes_before_the_worker_goes_on(handlers, vl, client, workers):
    order = []

    async def slow(e):
        await asyncio.sleep(0.01)
        order.append("callback")

    w = vm.button("A", onclick=slow)
    StepFlow(w).then(lambda: order.append("next step"))
    dispatch(handlers, client, w.id, "click", 1)
    workers.wait()
    assert order == ["callback", "next step"]


@pytest.mark.parametrize("module_name", ["handlers", "syncdispatch"])
def test_a_coroutine_step_hands_its_result_to_the_next_step(module_name, request, vl, client, workers):
    module = request.getfixturevalue(module_name)
    got = []

    async def first():
        await asyncio.sleep(0)
        return 41

    w = vm.button("A", onclick=lambda: None)
    StepFlow(w).then(first).then(lambda previous: got.append(previous + 1))
    dispatch(module, client, w.id, "click", 1)
    workers.wait()
    assert got == [42]


def test_a_coroutine_callback_outside_any_loop_is_refused_and_closed(client, recwarn):
    ran = []

    async def later(e):
        ran.append(e)

    w = vm.slider(onchange=later)
    handler = client.cm.components[w.id]["handlers"]["onchange"]
    with pytest.raises(RuntimeError, match="no event loop"):
        handler(vm.Event(value=3))
    gc.collect()
    assert ran == [] and w._data["value"] == 3
    assert not [w for w in recwarn if "never awaited" in str(w.message)]


def test_the_page_refresh_follows_a_coroutine_callback(handlers, vl, client, workers):
    async def clicked(value):
        await asyncio.sleep(0.01)
        vl.notify(title="t", msg="done")

    w = vm.button("A", onclick=clicked)
    client.take()
    dispatch(handlers, client, w.id, "click", 1)
    workers.wait()
    kinds = [f.get("func", f["type"]) for f in client.take()]
    assert kinds == ["notify", "server_mutation"]


def test_coroutine_chunk_callbacks_of_an_audio_relay_run_in_order_on_the_loop(handlers, vl, client, workers,
                                                                             monkeypatch):
    import requests

    class Body:
        def raise_for_status(self):
            pass

        def iter_content(self, chunk_size):
            yield from (b"ab", b"cd", b"ef")

        def close(self):
            pass

    monkeypatch.setattr(requests, "get", lambda *args, **kwargs: Body())
    got = []

    async def chunk(data):
        await asyncio.sleep(0)
        got.append((data, threading.get_ident()))

    player = vm.sonicast()
    w = vm.button("A", onclick=lambda: player.stream_from_url("http://audio", skip_wav_header=False,
                                                              push_to_frontend=False, chunk_callback=chunk))
    dispatch(handlers, client, w.id, "click", 1)
    workers.wait()
    assert got == [(b"ab", loop_thread_id()), (b"cd", loop_thread_id()), (b"ef", loop_thread_id())]
    assert notifications(client) == []


# how a watcher is subscribed -> (argument of watch, arguments it is called with)
WATCHED = {
    "one name": ("n", (2,)),
    "a path": ("n[0]", ([2],)),
    "a list": (["n"], ("n", 2)),
    "every name": ("*", ("n", 2)),
}


def _changed_value(watched):
    return [2] if watched == "a path" else 2


@pytest.mark.parametrize("fail", [False, True], ids=["returns", "raises"])
@pytest.mark.parametrize("handler", ["plain", "coroutine"])
@pytest.mark.parametrize("watched", sorted(WATCHED))
def test_coroutine_watchers_of_an_assignment_run_on_the_loop_and_errors_are_one_app_error(
        watched, handler, fail, handlers, vl, client, workers, capsys, recwarn):
    argument, expected = WATCHED[watched]
    state = vm.State(n=[1] if watched == "a path" else 1)
    seen = Seen(vl)
    got = []

    @state.watch(argument)
    async def watcher(*args):
        await asyncio.sleep(0)
        seen.note()
        got.append(args)
        if fail:
            raise Failure("missing")

    def change():
        state.n = _changed_value(watched)

    async def change_on_the_loop():
        change()

    w = vm.button("A", onclick=change if handler == "plain" else change_on_the_loop)
    client.take()
    dispatch(handlers, client, w.id, "click", 1)
    workers.wait()
    for _ in range(5):  # a task started on the loop ends within a few rounds
        run(asyncio.sleep(0))
    gc.collect()
    assert got == [expected]
    assert seen.calls == [(loop_thread_id(), client.id)]
    assert [n["msg"] for n in notifications(client)] == (["missing"] if fail else [])
    assert ("Failure" in capsys.readouterr().err) == fail
    assert not [w for w in recwarn if "never awaited" in str(w.message)]


def test_coroutine_watchers_of_an_update_run_and_a_failing_one_is_printed_as_update_prints_errors(
        handlers, vl, client, workers, capsys, recwarn):
    state = vm.State(a=1, b=1)
    got = []

    @state.watch("a")
    async def first(value):
        await asyncio.sleep(0)
        raise Failure("missing")

    @state.watch(["a", "b"])
    async def second(name, value):
        await asyncio.sleep(0)
        got.append((name, value, threading.get_ident()))

    w = vm.button("A", onclick=lambda: state.update(a=2, b=3))
    dispatch(handlers, client, w.id, "click", 1)
    workers.wait()
    gc.collect()
    assert got == [("a", 2, loop_thread_id()), ("b", 3, loop_thread_id())]
    out = capsys.readouterr()
    assert "[State.update] Callback error for 'a': missing" in out.out and "Failure" in out.err
    assert not [w for w in recwarn if "never awaited" in str(w.message)]


def test_a_coroutine_watcher_outside_any_loop_is_refused_and_closed(recwarn):
    state = vm.State(n=1)
    ran = []

    @state.watch("n")
    async def watcher(value):
        ran.append(value)

    with pytest.raises(RuntimeError, match="no event loop"):
        state.n = 2
    gc.collect()
    assert ran == [] and state.n.value == 2
    assert not [w for w in recwarn if "never awaited" in str(w.message)]
