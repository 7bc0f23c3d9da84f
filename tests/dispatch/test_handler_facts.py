"""What the threaded dispatcher remembers of a handler (its arity and the
database flags read through inspect) must never change a decision: repeated
events decide as the first one did, a change of the state the facts came from
is seen, and remembering a handler never keeps it alive."""
import asyncio
import functools
import gc
import time
import inspect
import re
import threading
import weakref

import pytest

import _dispatch_probe as probe
from dispatch_support import loop_thread_id, notifications, run


def add_component(client, handler):
    record = client.cm.add_component("vuetify", content={"template": "<div/>", "options": {}},
                                     handlers={"click": handler})
    return record["id"]


def dispatch(module, client, cid):
    return run(module.handle_component_event(client.session, cid, "click", "v", {"f": 1}, None))


def reference_decision(handler):
    """The rule read straight from inspect, with nothing remembered."""
    argcount = len(inspect.getfullargspec(handler).args)
    shape = "nothing" if argcount == 0 else "event" if argcount == 1 else "state+value"
    if inspect.iscoroutinefunction(handler):
        return shape, "loop"
    name = getattr(handler, "__name__", None)
    if name is None:
        name = re.sub("0x[0-9a-fA-F]+", "", str(handler))
    by_name = any(w in name.lower() for w in ("db", "database", "sql", "sqlite"))
    by_param = any("db" in p.lower() for p in inspect.getfullargspec(handler).args)
    try:
        source = inspect.getsource(handler).lower()
        by_source = any(w in source for w in ("db[", "db.", "sqlite", "execute", "commit", "rollback"))
    except Exception:
        by_source = False
    return shape, "loop" if by_name or by_param or by_source else "worker"


def shape_of(args, client):
    if args == ():
        return "nothing"
    if len(args) == 1 and getattr(args[0], "value", None) == "v":
        return "event"
    if args[0] == "bound":  # a partial's own argument comes first
        return shape_of(args[1:], client)
    assert args[0] is client.session and args[1] == "v"
    return "state+value"


def observed_decision(handlers, client, workers, cid, log):
    log.clear()
    dispatch(handlers, client, cid)
    started = len(workers.futures)
    workers.wait()
    assert notifications(client) == []
    (args, thread), = log
    shape = shape_of(tuple(args), client)
    if started:
        assert thread != loop_thread_id()
        return shape, "worker"
    assert thread == loop_thread_id()
    return shape, "loop"


class Log(list):
    def add(self, *args):
        self.append((args, threading.get_ident()))


def handler_kinds(log):
    def save_db(e):
        log.add(e)

    def on_click(e):
        log.add(e)

    def runs_sql(e):
        if False:
            e.cursor.execute("select 1")
        log.add(e)

    async def async_one(e):
        await asyncio.sleep(0)
        log.add(e)

    async def async_two(s, v):
        log.add(s, v)

    def takes(a, e):
        log.add(a, e)

    def takes_db(a, e):
        log.add(a, e)

    class Widget:
        def load_db(self, s, v):
            log.add(s, v)

        def on_change(self, s, v):
            log.add(s, v)

    class Callable:
        def __init__(self, text):
            self.text = text

        def __call__(self, s, v):
            log.add(s, v)

        def __repr__(self):
            return self.text

    return {
        "plain, db name": save_db,
        "plain": on_click,
        "plain, execute in source": runs_sql,
        "lambda, db parameter": lambda mydb: log.add(mydb),
        "lambda": lambda e: log.add(e),
        "bound method, db name": Widget().load_db,
        "bound method": Widget().on_change,
        "coroutine, one": async_one,
        "coroutine, two": async_two,
        "partial, db in its text": functools.partial(takes_db, "bound"),
        "partial": functools.partial(takes, "bound"),
        "kit closure 1": probe.recorder(log, 1),
        "kit closure 2": probe.recorder(log, 2),
        "callable object, db in its text": Callable("<Callable for the db>"),
        "callable object": Callable("<Callable>"),
    }


KINDS = sorted(handler_kinds(Log()))


@pytest.mark.parametrize("kind", KINDS)
def test_repeated_events_decide_as_inspect_does(kind, handlers, client, workers):
    log = Log()
    handler = handler_kinds(log)[kind]
    cid = add_component(client, handler)
    expected = reference_decision(handler)
    assert [observed_decision(handlers, client, workers, cid, log) for _ in range(3)] == [expected] * 3


def test_instances_sharing_a_method_each_get_their_own_call(handlers, client, workers):
    seen = []

    class Store:
        def save_db(self, state, value):
            seen.append(self)

    stores = [Store(), Store()]
    for store in stores * 2:
        dispatch(handlers, client, add_component(client, store.save_db))
    assert workers.futures == [] and seen == stores * 2


# ---- a change of what the facts came from is seen ----

def plain_target(e, *rest):
    pass


def two_with_db(state, mydb):
    pass


def runs_commit(e):
    if False:
        e.connection.commit()


def changed_code(handler):
    handler.__code__ = two_with_db.__code__


def changed_code_to_source(handler):
    handler.__code__ = runs_commit.__code__


def changed_name(handler):
    handler.__name__ = "sqlite_save"


def changed_signature(handler):
    handler.__signature__ = inspect.signature(two_with_db)


@pytest.mark.parametrize("change, after", [
    (changed_code, ("state+value", "loop")),
    (changed_code_to_source, ("event", "loop")),
    (changed_name, ("event", "loop")),
    (changed_signature, ("state+value", "loop")),
])
def test_a_changed_function_is_seen(change, after, handlers, client, workers):
    # a fresh function each time: nothing remembered from another test
    fn = type(plain_target)(plain_target.__code__, {}, "on_tick")
    cid = add_component(client, fn)
    dispatch(handlers, client, cid)
    assert len(workers.futures) == 1
    workers.wait()
    change(fn)
    assert reference_decision(fn) == after
    dispatch(handlers, client, cid)
    started = len(workers.futures)
    workers.wait()
    assert notifications(client) == []
    assert ("worker" if started else "loop") == after[1]


class Committing:
    def on_tick(self, state, value):
        if False:
            state.connection.commit()


def test_a_bound_method_sees_its_function_change(handlers, client, workers):
    class Widget:
        def on_tick(self, state, value):
            pass

    cid = add_component(client, Widget().on_tick)
    dispatch(handlers, client, cid)
    assert len(workers.futures) == 1
    workers.wait()
    Widget.on_tick.__code__ = Committing.on_tick.__code__
    dispatch(handlers, client, cid)
    assert workers.futures == []


def test_a_kit_closure_sees_a_new_signature(handlers, client, workers):
    log = Log()
    handler = probe.recorder(log, 1)
    cid = add_component(client, handler)
    dispatch(handlers, client, cid)
    workers.wait()
    handler.__signature__ = inspect.signature(lambda mydb: None)
    dispatch(handlers, client, cid)
    assert workers.futures == []  # a parameter named like a database now: inline
    assert [len(args) for args, _ in log] == [1, 1] and notifications(client) == []


def plain_tick(e):
    pass


# inspect's own getsource cannot read a kit closure and is not asked for it;
# a replaced one is asked for every kind of handler
@pytest.mark.parametrize("make", [lambda: plain_tick, lambda: probe.recorder([], 1)],
                         ids=["function", "kit closure"])
def test_replaced_inspect_functions_are_used(make, handlers, client, workers, monkeypatch):
    on_tick = make()
    cid = add_component(client, on_tick)
    dispatch(handlers, client, cid)
    assert len(workers.futures) == 1
    workers.wait()
    monkeypatch.setattr(handlers.inspect, "getsource", lambda obj: "db.commit()")
    dispatch(handlers, client, cid)
    assert workers.futures == []


# ---- remembering never keeps a handler alive ----

def assert_collected(*refs):
    # a pool thread drops its finished work item just after the future is
    # set, so give it a moment before calling anything leaked (by the clock:
    # a busy machine may keep that thread from a CPU for a while)
    give_up = time.monotonic() + 30
    while time.monotonic() < give_up:
        gc.collect()
        if all(ref() is None for ref in refs):
            return
        time.sleep(0.005)
    assert [ref() for ref in refs] == [None] * len(refs)


def make_kinds():
    class Widget:
        def on_tick(self, state, value):
            pass

    def on_tick(e):
        pass

    return [on_tick, lambda e: None, Widget().on_tick, probe.recorder([], 1)]


@pytest.mark.parametrize("index", range(4), ids=["function", "lambda", "bound method", "kit closure"])
def test_a_dispatched_handler_dies_with_its_last_reference(index, handlers, client, workers):
    handler = make_kinds()[index]
    owner = getattr(handler, "__self__", handler)
    alive = weakref.ref(owner)
    cid = add_component(client, handler)
    dispatch(handlers, client, cid)
    workers.wait()
    client.cm.components[cid]["handlers"].clear()
    del handler, owner
    run(asyncio.sleep(0))  # the loop lets go of the finished dispatch
    assert_collected(alive)


def test_many_handlers_dying_leave_the_dispatcher_sound(handlers, syncdispatch, client, workers):
    for round in range(3):
        cids = [add_component(client, h) for _ in range(50) for h in make_kinds()]
        for cid in cids:
            dispatch(syncdispatch, client, cid)
        for cid in cids:
            client.cm.components[cid]["handlers"].clear()
        gc.collect()
    # a new function, perhaps at a dead one's address, is examined afresh
    def save_db(state, value):
        pass

    dispatch(handlers, client, add_component(client, save_db))
    assert workers.futures == [] and notifications(client) == []


PARTIAL_CALLS = []


def bound_target(a, e, *rest, **keywords):
    PARTIAL_CALLS.append(len((a, e) + rest))


def set_keyword(p):
    p.keywords["e"] = 1  # e becomes keyword-only: no parameter is left


def set_state(p):
    p.__setstate__((bound_target, ("x", "y"), {}, None))  # both bound: no parameter


@pytest.mark.parametrize("change", [set_keyword, set_state])
def test_a_changed_partial_is_seen(change, handlers, client, workers):
    handler = functools.partial(bound_target, "x")
    cid = add_component(client, handler)
    PARTIAL_CALLS.clear()
    dispatch(handlers, client, cid)
    workers.wait()
    change(handler)
    assert len(inspect.getfullargspec(handler).args) == 0
    dispatch(handlers, client, cid)
    workers.wait()
    # an Event after the bound "x", then nothing after what the partial binds
    assert PARTIAL_CALLS == [2, 2] and notifications(client) == []


def test_handlers_in_cycles_are_collected(handlers, client, workers):
    """What the cache holds must not lead back to the handler."""
    class Holder:
        pass

    kept = Holder()
    via_keywords = functools.partial(bound_target, holder=kept)
    kept.partial = via_keywords
    kit = probe.recorder([], 1)
    kit_holder = Holder()
    kit_holder.fn = kit
    kit.__signature__ = inspect.Signature(
        [inspect.Parameter("e", inspect.Parameter.POSITIONAL_OR_KEYWORD, default=kit_holder)])
    alive = [weakref.ref(kept), weakref.ref(kit_holder)]
    for handler in (via_keywords, kit):
        cid = add_component(client, handler)
        dispatch(handlers, client, cid)
        workers.wait()
        client.cm.components[cid]["handlers"].clear()
    del kept, via_keywords, kit, kit_holder, handler
    run(asyncio.sleep(0))  # the loop lets go of the finished dispatches
    assert_collected(*alive)


def make_closure():
    def on_tick(e):
        pass
    return on_tick


def test_closures_sharing_code_keep_their_own_names(handlers, client, workers):
    plain, renamed = make_closure(), make_closure()
    renamed.__name__ = "save_db"
    where = []
    for handler in (plain, renamed, plain, renamed):
        dispatch(handlers, client, add_component(client, handler))
        where.append("worker" if workers.futures else "loop")
        workers.wait()
    assert where == ["worker", "loop", "worker", "loop"]


def test_a_dispatched_code_object_dies_with_its_function(handlers, client, workers):
    handler = make_closure()
    handler.__code__ = handler.__code__.replace(co_name="on_other_tick")  # a code of its own
    alive = weakref.ref(handler.__code__)
    cid = add_component(client, handler)
    dispatch(handlers, client, cid)
    workers.wait()
    client.cm.components[cid]["handlers"].clear()
    del handler
    run(asyncio.sleep(0))
    assert_collected(alive)


def test_an_edited_source_file_is_seen_at_the_next_event(handlers, client, workers, tmp_path):
    path = tmp_path / "edited_page.py"
    plain = "import threading\nseen = []\ndef on_click():\n    seen.append(threading.get_ident())\n"
    path.write_text(plain)
    namespace = {}
    exec(compile(plain, str(path), "exec"), namespace)
    cid = add_component(client, namespace["on_click"])
    seen = namespace["seen"]

    def where():
        seen.clear()
        dispatch(handlers, client, cid)
        workers.wait()
        return "loop" if seen == [loop_thread_id()] else "worker"

    assert where() == "worker"
    # the file now says the handler commits (a longer text: size and time differ)
    path.write_text(plain.replace("get_ident())", "get_ident())  # then db.commit()"))
    assert where() == "loop"
    assert where() == "loop"
    path.write_text(plain)
    assert where() == "worker"
