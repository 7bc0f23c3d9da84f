"""The component event dispatcher: arity, Event building, where handlers run,
error reporting, and the single-threaded variant beside it."""
import asyncio
import functools
import inspect
import threading
import types

import pytest

import _dispatch_probe as probe
from dispatch_support import frames_of, host_and_tab, loop_thread_id, notifications, refreshes, run
from tests.conftest import until


def add_component(client, table, page=None, options=None):
    record = client.cm.add_component("vuetify", content={"template": "<div/>", "options": options or {}},
                                     handlers=table)
    if page is not None:
        record["page"] = page
    return record["id"]


def dispatch(module, client, cid, key="click", value="v", front=None, binary=None):
    return run(module.handle_component_event(client.session, cid, key, value,
                                             {} if front is None else front, binary))


class Log(list):
    """Calls of the handlers below: (arguments, thread id)."""

    def add(self, *args):
        self.append((args, threading.get_ident()))


# ---- arity: every kind of callable, plain and coroutine ----

def plain_handlers(log):
    class Widget:
        def with_value(self, state, value):
            log.add(state, value)

        def with_rest(self, *rest):
            log.add(*rest)

    def two(state, value):
        log.add(state, value)

    def takes(a, e):
        log.add(a, e)

    return {
        "none": lambda: log.add(),
        "one": lambda e: log.add(e),
        "two": two,
        "two with a default": lambda s, v=1: log.add(s, v),
        "star args only": lambda *args: log.add(*args),
        "kwargs only": lambda **kw: log.add(*kw.values()),
        "one plus keyword-only": lambda e, *, k=1: log.add(e),
        "bound method self+2": Widget().with_value,
        "bound method self+*rest": Widget().with_rest,
        "partial": functools.partial(takes, "bound"),
        "kit closure 0": probe.recorder(log, 0),
        "kit closure 1": probe.recorder(log, 1),
        "kit closure 2": probe.recorder(log, 2),
    }


def coroutine_handlers(log):
    async def none():
        await asyncio.sleep(0)
        log.add()

    async def one(e):
        await asyncio.sleep(0)
        log.add(e)

    async def two(s, v):
        await asyncio.sleep(0)
        log.add(s, v)

    async def takes(a, e):
        log.add(a, e)

    return {
        "none": none,
        "one": one,
        "two": two,
        "partial": functools.partial(takes, "bound"),
        "kit closure 0": probe.async_recorder(log, 0),
        "kit closure 1": probe.async_recorder(log, 1),
        "kit closure 2": probe.async_recorder(log, 2),
    }


EXPECTED_SHAPE = {
    "none": "nothing", "star args only": "nothing", "kwargs only": "nothing", "kit closure 0": "nothing",
    "one": "event", "one plus keyword-only": "event", "bound method self+*rest": "event", "kit closure 1": "event",
    "two": "state+value", "two with a default": "state+value", "bound method self+2": "state+value",
    "kit closure 2": "state+value",
    "partial": "bound+event",
}


def check_shape(shape, args, client):
    if shape == "nothing":
        assert args == ()
    elif shape == "event":
        (event,) = args
        assert (event.value, event.data, event.bytes_len) == ("v", {"f": 1}, 0)
    elif shape == "state+value":
        assert args[0] is client.session and args[1] == "v"
    else:
        assert args[0] == "bound" and args[1].value == "v"


@pytest.mark.parametrize("kind", sorted(plain_handlers(Log())))
def test_plain_handlers_run_on_a_worker_by_arity(kind, handlers, client, workers):
    log = Log()
    cid = add_component(client, {"click": plain_handlers(log)[kind]})
    assert dispatch(handlers, client, cid, front={"f": 1}) is None
    assert [f.exception() for f in workers.futures if f.done()] in ([], [None])
    workers.wait()
    (args, ident), = log
    check_shape(EXPECTED_SHAPE[kind], args, client)
    assert ident != loop_thread_id()
    assert client.session["cid"] == cid
    assert len(refreshes(client)) == 1 and notifications(client) == []


@pytest.mark.parametrize("kind", sorted(coroutine_handlers(Log())))
def test_coroutine_handlers_are_awaited_on_the_loop(kind, handlers, client, workers):
    log = Log()
    cid = add_component(client, {"click": coroutine_handlers(log)[kind]})
    dispatch(handlers, client, cid, front={"f": 1})
    (args, ident), = log  # finished when the dispatch returned
    check_shape(EXPECTED_SHAPE[kind], args, client)
    assert ident == loop_thread_id()
    assert workers.futures == [] and frames_of(client) == []


@pytest.mark.parametrize("kind", sorted(plain_handlers(Log())))
def test_single_threaded_dispatcher_runs_every_plain_handler_inline(kind, syncdispatch, client, workers):
    log = Log()
    cid = add_component(client, {"click": plain_handlers(log)[kind]})
    dispatch(syncdispatch, client, cid, front={"f": 1})
    (args, ident), = log
    check_shape(EXPECTED_SHAPE[kind], args, client)
    assert ident == loop_thread_id()
    assert workers.futures == [] and frames_of(client) == []


@pytest.mark.parametrize("kind", ["one", "kit closure 2"])
def test_single_threaded_dispatcher_awaits_coroutine_handlers(kind, syncdispatch, client):
    log = Log()
    cid = add_component(client, {"click": coroutine_handlers(log)[kind]})
    dispatch(syncdispatch, client, cid, front={"f": 1})
    (args, _), = log
    check_shape(EXPECTED_SHAPE[kind], args, client)


def marked_handlers(log):
    """Handlers inspect calls coroutine functions, each noting its thread."""
    def marked(e):
        log.add()
        return asyncio.sleep(0)

    async def plain_coroutine(e):
        log.add()

    class Holder:
        @inspect.markcoroutinefunction
        def marked(self, *rest):
            log.add()
            return asyncio.sleep(0)

        async def method(self, *rest):
            log.add()

    # kit closures (what widgets hand the dispatcher) that inspect calls
    # coroutine functions only by an attribute of their own
    kit_marked = inspect.markcoroutinefunction(probe.recorder(log, 1))
    kit_with_code = probe.recorder(log, 1)
    kit_with_code.__code__ = plain_coroutine.__code__
    kit_with_partialmethod = probe.recorder(log, 1)
    kit_with_partialmethod.__partialmethod__ = functools.partialmethod(plain_coroutine)
    return {
        "marked function": inspect.markcoroutinefunction(marked),
        "method of a marked function": Holder().marked,
        "coroutine method": Holder().method,
        "coroutine function": plain_coroutine,
        "marked kit closure": kit_marked,
        "kit closure with a coroutine's code": kit_with_code,
        "kit closure with a coroutine partialmethod": kit_with_partialmethod,
    }


@pytest.mark.parametrize("kind", sorted(marked_handlers(Log())))
def test_what_inspect_calls_a_coroutine_function_is_awaited_on_the_loop(kind, handlers, client, workers):
    log = Log()
    cid = add_component(client, {"click": marked_handlers(log)[kind]})
    dispatch(handlers, client, cid)
    assert [ident for _, ident in log] == [loop_thread_id()] and workers.futures == []


def test_a_replaced_coroutine_test_decides(handlers, client, workers, monkeypatch):
    asked, ran_on = [], []

    def plain(e):
        ran_on.append(threading.get_ident())
        return asyncio.sleep(0)

    def says_coroutine(f):
        asked.append(f)
        return f is plain
    monkeypatch.setattr(handlers, "inspect", types.SimpleNamespace(
        **{**vars(inspect), "iscoroutinefunction": says_coroutine}))
    cid = add_component(client, {"click": plain})
    dispatch(handlers, client, cid)
    assert asked == [plain] and ran_on == [loop_thread_id()] and workers.futures == []


# ---- every name the dispatcher reads follows its rebinding ----

def recording(original, uses):
    def stand_in(*args, **kwargs):
        uses.append(1)
        return original(*args, **kwargs)
    return stand_in


def module_copy_with_recording_getter(vl, uses):
    copy = types.ModuleType(vl.__name__)
    copy.__dict__.update(vl.__dict__)
    copy.get_active_components = recording(vl.get_active_components, uses)
    return copy


def inspect_with_recording_reader(vl, uses):
    return types.SimpleNamespace(**{**vars(inspect), "getfullargspec": recording(inspect.getfullargspec, uses)})


def config_seeing_its_writes(vl, uses):
    class Recording(type(vl.config)):
        def __setattr__(self, name, value):
            super().__setattr__(name, value)
            if name == "cp":
                uses.append(value)
    config = Recording.__new__(Recording)
    config.__dict__.update(vl.config.__dict__)
    config.cp = "elsewhere"  # so that the event's page is written
    uses.clear()
    return config


def page_variable_seeing_its_sets(vl, uses):
    from dispatch_support import CountingVar
    import contextvars
    var = CountingVar(contextvars.ContextVar("page", default="elsewhere"))
    var.sets = uses
    return var


REBOUND = {  # where the name lives, what replaces it (told of each use)
    "vl": ("handlers", module_copy_with_recording_getter),
    "inspect": ("handlers", inspect_with_recording_reader),
    "BytesIO": ("handlers", lambda vl, uses: recording(vl.__dict__.get("BytesIO") or __import__("io").BytesIO, uses)),
    "get_active_components": ("vl", lambda vl, uses: recording(vl.get_active_components, uses)),
    "Event": ("vl", lambda vl, uses: recording(vl.Event, uses)),
    "config": ("vl", config_seeing_its_writes),
    "context_page": ("vl", page_variable_seeing_its_sets),
    "thread": ("vl", lambda vl, uses: recording(vl.thread, uses)),
    "getfullargspec": ("inspect", lambda vl, uses: recording(inspect.getfullargspec, uses)),
    "getsource": ("inspect", lambda vl, uses: recording(inspect.getsource, uses)),
    "iscoroutinefunction": ("inspect", lambda vl, uses: recording(inspect.iscoroutinefunction, uses)),
}


@pytest.mark.parametrize("name", sorted(REBOUND))
def test_every_name_the_dispatcher_reads_follows_its_rebinding(name, handlers, vl, client, workers, monkeypatch):
    where, make = REBOUND[name]
    owner = {"handlers": handlers, "vl": vl, "inspect": inspect}[where]
    ran = []

    def tick(e):
        ran.append(e.value)
    cid = add_component(client, {"click": tick})

    def click(value):
        dispatch(handlers, client, cid, value=value)
        workers.wait()

    for value in range(3):  # whatever the dispatcher keeps of its reads is kept by now
        click(value)
    uses = []
    with monkeypatch.context() as m:
        m.setattr(owner, name, make(vl, uses))
        click("rebound")
        assert uses, f"the rebound {where}.{name} was not used"
    used = len(uses)
    click("restored")
    assert len(uses) == used and ran == [0, 1, 2, "rebound", "restored"]


def test_three_required_parameters_get_two_and_fail_on_the_worker(handlers, client, workers):
    cid = add_component(client, {"click": lambda a, b, c: None})
    dispatch(handlers, client, cid)
    workers.wait()
    (note,) = notifications(client)
    assert note["title"] == "App Error" and "missing 1 required positional argument: 'c'" in note["msg"]
    assert len(refreshes(client)) == 1  # the worker refreshes after an error too


def test_bound_method_counts_its_self(syncdispatch, client):
    """self plus one parameter counts two: the call is (session_state, value)."""
    seen = []

    class Widget:
        def on_click(self, arg):
            seen.append(arg)

    cid = add_component(client, {"click": Widget().on_click})
    dispatch(syncdispatch, client, cid)
    assert seen == []
    (note,) = notifications(client)
    assert "takes 2 positional arguments but 3 were given" in note["msg"]


# ---- the Event ----

@pytest.mark.parametrize("binary, expected", [(b"\x00abc\xff", b"\x00abc\xff"), (None, b""), (b"", b"")])
def test_event_carries_the_byte_payload(binary, expected, syncdispatch, client):
    seen = []
    cid = add_component(client, {"upload": lambda e: seen.append(e)})
    dispatch(syncdispatch, client, cid, key="upload", binary=binary)
    (event,) = seen
    assert event.bytes_len == len(expected)
    assert event.bytes_io.tell() == 0 and event.bytes_io.read() == expected


def test_event_is_the_cores_event_with_its_four_attributes(syncdispatch, vl, client):
    seen = []
    cid = add_component(client, {"click": lambda e: seen.append(e)})
    dispatch(syncdispatch, client, cid, front={"f": 1})
    (event,) = seen
    assert type(event) is vl.Event
    assert list(vars(event)) == ["value", "data", "bytes_io", "bytes_len"]
    assert (event.value, event.data, event.get("bytes_len"), event.get("other", 7)) == ("v", {"f": 1}, 0, 7)


@pytest.mark.parametrize("replace", ["__init__", "Event"])
def test_a_replaced_event_class_or_init_is_used(replace, syncdispatch, vl, client, monkeypatch):
    made = []

    def init(self, **attrs):
        made.append(self)
        self.made_by = "app"
    if replace == "__init__":
        monkeypatch.setattr(vl.Event, "__init__", init)
    else:
        monkeypatch.setattr(vl, "Event", type("AppEvent", (), {"__init__": init}))
    seen = []
    cid = add_component(client, {"click": lambda e: seen.append(e)})
    dispatch(syncdispatch, client, cid)
    assert seen == made and seen[0].made_by == "app" and seen[0].value == "v"


class WritesSeen:
    """An event class that sees every write, with `data` kept by a property."""

    def __setattr__(self, name, value):
        self.__dict__.setdefault("writes", []).append(name)
        super().__setattr__(name, value)

    @property
    def data(self):
        return self.__dict__["kept"]

    @data.setter
    def data(self, value):
        self.__dict__["kept"] = value


@pytest.mark.parametrize("where", ["class", "subclass of the core's"])
def test_an_event_class_of_the_apps_own_gets_each_write_its_way(where, syncdispatch, vl, client, monkeypatch):
    cls = WritesSeen if where == "class" else type("AppEvent", (WritesSeen, vl.Event), {})
    monkeypatch.setattr(vl, "Event", cls)
    seen = []
    cid = add_component(client, {"click": lambda e: seen.append(e)}, options={"eventData": {"c": 2}})
    dispatch(syncdispatch, client, cid, front={"f": 1})
    (event,) = seen
    assert event.writes[-5:] == ["value", "data", "bytes_io", "bytes_len", "data"]
    assert event.data == {"f": 1, "c": 2} and event.value == "v" and event.bytes_len == 0


EVENT_CLASS_BUILT_IN = """
import asyncio, types
import velmora
from velmora.vl_core import main as core, utils
from velmora.vl_modules import handlers
utils.Event = handlers.vl.Event = types.SimpleNamespace   # before the first event
state = core.new_client("c", None)
core.ctx_clientid.set("c")
seen = []
async def handler(e):
    seen.append(e)
record = core.cm_pools["c"].add_component("vuetify", content={"template": "<div/>"}, handlers={"click": handler})
asyncio.run(handlers.handle_component_event(state, record["id"], "click", 5, {}, b"ab"))
(event,) = seen
print(type(event).__name__, event.value, event.bytes_len)
"""


def test_a_built_in_class_as_the_cores_event_class_is_called():
    # a fresh interpreter: the dispatcher learns the core's class at its first event
    import os
    import subprocess
    import sys
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    done = subprocess.run([sys.executable, "-c", EVENT_CLASS_BUILT_IN], capture_output=True, text=True,
                          timeout=120, cwd=root, env={**os.environ, "PYTHONPATH": root})
    assert (done.returncode, done.stdout.split()) == (0, ["SimpleNamespace", "5", "2"]), done.stderr[-2000:]


class FrontDict(dict):
    pass


@pytest.mark.parametrize("front, event_data, expected", [
    ({"a": 1, "k": 2}, {"k": 3, "b": 4}, {"a": 1, "k": 3, "b": 4}),
    (FrontDict(a=1), {"b": 2}, {"a": 1, "b": 2}),
    ("text", {"k": 1}, {"frontend_data": "text", "component_data": {"k": 1}}),
    ([1, 2], {"k": 1}, {"frontend_data": [1, 2], "component_data": {"k": 1}}),
    (None, {"k": 1}, {"frontend_data": None, "component_data": {"k": 1}}),
    ({"a": 1}, "scalar", {"frontend_data": {"a": 1}, "component_data": "scalar"}),
])
def test_event_data_merges_the_components_event_data(front, event_data, expected, syncdispatch, client):
    seen = []
    cid = add_component(client, {"click": lambda e: seen.append(e)}, options={"eventData": event_data})
    front_copy = front.copy() if hasattr(front, "copy") else front
    run(syncdispatch.handle_component_event(client.session, cid, "click", 1, front, None))
    (event,) = seen
    assert event.data == expected and type(event.data) is dict
    assert list(event.data) == list(expected)  # a shared key keeps its front-data position
    assert front == front_copy  # neither source is changed
    if isinstance(event_data, dict):
        assert event.data is not event_data


@pytest.mark.parametrize("options", [{}, {"eventData": None}, None])
def test_event_data_without_component_data_is_the_front_data_itself(options, syncdispatch, client):
    seen = []
    content = {"template": ""} if options is None else {"template": "", "options": options}
    record = client.cm.add_component("vuetify", content=content, handlers={"click": lambda e: seen.append(e)})
    front = {"a": 1}
    run(syncdispatch.handle_component_event(client.session, record["id"], "click", 1, front, b""))
    assert seen[0].data is front


# ---- quiet returns and the page context ----

def test_quiet_returns_touch_nothing(handlers, vl, client, workers, capsys):
    called = []
    vl.config.cp = "elsewhere"
    empty = add_component(client, {})
    assert dispatch(handlers, client, "no-such-id") is None
    assert dispatch(handlers, client, empty) is None
    assert vl.config.cp == "elsewhere"

    # header_bar is active on every page and is no pseudo-page: it becomes current
    cid = add_component(client, {"other": called.append, "none": None}, page="header_bar")

    async def missing_key_then_none_entry():
        await handlers.handle_component_event(client.session, cid, "click", 1, {}, None)
        after_missing = (vl.context_page.get(), vl.config.cp)
        vl.config.cp = "elsewhere"
        await handlers.handle_component_event(client.session, cid, "none", 1, {}, None)
        return after_missing, (vl.context_page.get(), vl.config.cp)

    assert run(missing_key_then_none_entry()) == (("header_bar", "header_bar"), ("header_bar", "header_bar"))
    assert client.session["cid"] is None and called == []
    assert capsys.readouterr() == ("", "") and frames_of(client) == [] and workers.futures == []


@pytest.mark.parametrize("lookup", ["view", "plain dict"])
def test_a_component_of_another_page_is_not_a_target(lookup, handlers, vl, client, workers, monkeypatch):
    called = []
    elsewhere = add_component(client, {"click": lambda: called.append("elsewhere")}, page="second_reports")
    here = add_component(client, {"click": lambda: called.append("here")})
    if lookup == "plain dict":  # a core whose lookup is a mapping of its own
        real = vl.get_active_components
        monkeypatch.setattr(vl, "get_active_components", lambda state, *a, **k: dict(real(state, *a, **k)))
    vl.set_context_var(vl.context_page, "main")
    dispatch(handlers, client, elsewhere)
    dispatch(handlers, client, here)
    workers.wait()
    assert called == ["here"]


def replace_in_core(monkeypatch, vl, change):
    from velmora.vl_core import main as core
    if change == "lookup finds nothing":
        monkeypatch.setattr(vl, "get_active_components", lambda state, *a, **k: {})
    elif change == "page key":
        real = core.page_key_of
        monkeypatch.setattr(core, "page_key_of", lambda page: real("reports"))
    elif change == "no shared pages":
        monkeypatch.setattr(core, "SHARED_PAGES", ())
    elif change == "shared pages as a list":
        monkeypatch.setattr(core, "SHARED_PAGES", [core.HEADER_PAGE])
    elif change == "view class":  # one that hides the header's components
        class View(core.ActiveComponents):
            __slots__ = ()

            def _record(self, cid):
                record = super()._record(cid)
                return None if record is None or record["page"] == core.HEADER_PAGE else record

        monkeypatch.setattr(core, "ActiveComponents", View)
    elif change == "table of a dict subclass":
        monkeypatch.setattr(core.cm_pools[core.ctx_clientid.get()], "components",
                            type("Table", (dict,), {})(core.cm_pools[core.ctx_clientid.get()].components))


@pytest.mark.parametrize("change, reached", [
    ("nothing", ["main", "header"]),
    ("lookup finds nothing", []),
    ("page key", ["reports", "header"]),
    ("no shared pages", ["main"]),
    ("shared pages as a list", TypeError),  # the core's view cannot be made: the host sees why
    ("view class", ["main"]),
    ("table of a dict subclass", ["main", "header"]),
])
def test_what_the_core_shows_now_decides_the_target(change, reached, handlers, vl, client, workers,
                                                    monkeypatch):
    called = []
    pages = {"main": None, "reports": "second_reports", "header": "second_system_custom_header"}

    def handler(name):
        return lambda: called.append(name)

    targets = {name: add_component(client, {"click": handler(name)}, page=page) for name, page in pages.items()}
    vl.set_context_var(vl.context_page, "main")
    replace_in_core(monkeypatch, vl, change)
    if reached is TypeError:
        with pytest.raises(TypeError):
            dispatch(handlers, client, targets["main"])
        return
    for cid in targets.values():
        dispatch(handlers, client, cid)
    workers.wait()
    assert called == reached


def test_a_when_block_is_brought_up_to_date_when_an_event_targets_it(handlers, vl, client, workers):
    shown, seen = [False], []
    record = client.cm.add_component("when", content={"template": "<div/>"},
                                     handlers={"click": lambda: seen.append(record["content"]["when_condition"])},
                                     conditioner=lambda: shown[0])
    shown[0] = True
    dispatch(handlers, client, record["id"])
    workers.wait()
    # up to date before the handler runs, not only by the refresh after it
    assert seen == [True] and record["content"]["when_condition"] is True


@pytest.mark.parametrize("page", ["second_system_custom_header", "second_system_custom_footer"])
def test_shared_pseudo_pages_leave_the_current_page(page, syncdispatch, vl, client):
    seen = []
    cid = add_component(client, {"click": lambda e: seen.append((vl.context_page.get(), vl.config.cp))},
                        page=page)
    vl.config.cp = "second_before"

    async def go():
        vl.set_context_var(vl.context_page, "main")
        await syncdispatch.handle_component_event(client.session, cid, "click", 1, {}, None)

    run(go())
    assert seen == [("main", "second_before")]


def test_page_of_the_component_becomes_current_for_the_handler(syncdispatch, vl, client):
    seen = []
    cid = add_component(client, {"click": lambda: seen.append((vl.context_page.get(), vl.config.cp))},
                        page="second_reports___daily")

    async def go():
        vl.set_context_var(vl.context_page, "second_reports___daily")
        await syncdispatch.handle_component_event(client.session, cid, "click", 1, {}, None)

    vl.config.cp = "main"
    run(go())
    assert seen == [("second_reports___daily", "second_reports___daily")]


# ---- the event's page is made current once, whoever dispatches ----

def dispatch_through_host(module, client, record, tab_page, tmp_path):
    from velmora.host import wire
    host, tab = host_and_tab(client, tab_page, tmp_path)
    host.handle_component_event = module.handle_component_event
    return host.dispatch_event(tab, wire.ComponentEvent(id=record["id"], key="click", value=1), record)


def dispatch_in_process(module, client, record, tab_page, tmp_path):
    return module.handle_component_event(client.session, record["id"], "click", 1, {}, None)


@pytest.mark.parametrize("module_name", ["handlers", "syncdispatch"])
@pytest.mark.parametrize("path, page, before, sets, cp_sets", [
    # the host makes the record's page current, the dispatcher finds it so
    (dispatch_through_host, "second_reports", ("main", "main"), ["second_reports"], ["second_reports"]),
    # in process the event's target is on the context's page already; config.cp follows it
    (dispatch_in_process, "second_reports", ("second_reports", "main"), [], ["second_reports"]),
    (dispatch_in_process, "second_reports", ("second_reports", "second_reports"), [], []),
    # header_bar shows on every page and is no pseudo-page: its page becomes current, once
    (dispatch_in_process, "header_bar", ("main", "main"), ["header_bar"], ["header_bar"]),
    (dispatch_through_host, "header_bar", ("main", "main"), ["header_bar"], ["header_bar"]),
    # a pseudo-page's component: the host keeps the tab's page, the dispatcher touches nothing
    (dispatch_through_host, "second_system_custom_header", ("main", "main"), ["second_tab"], ["second_tab"]),
    (dispatch_through_host, "second_system_custom_footer", ("main", "main"), ["second_tab"], ["second_tab"]),
    (dispatch_in_process, "second_system_custom_header", ("main", "main"), [], []),
    (dispatch_in_process, "second_system_custom_footer", ("main", "second_before"), [], []),
], ids=["host", "in process", "in process, already current", "in process, header_bar", "host, header_bar",
        "host, header", "host, footer", "in process, header", "in process, footer"])
def test_an_event_makes_its_page_current_once(module_name, path, page, before, sets, cp_sets, request, vl,
                                              client, page_writes, tmp_path):
    module = request.getfixturevalue(module_name)
    var, cp_writes = page_writes
    seen = []

    async def handler(e):
        seen.append((vl.context_page.get(), vl.config.cp))

    record = client.cm.components[add_component(client, {"click": handler}, page=page)]

    async def go():
        var.var.set(before[0])
        vl.config.cp = before[1]
        var.sets.clear(), cp_writes.clear()
        await path(module, client, record, "second_tab", tmp_path)

    run(go())
    assert seen == [(sets[-1] if sets else before[0], cp_sets[-1] if cp_sets else before[1])]
    assert (var.sets, cp_writes) == (sets, cp_sets)


# ---- inline or worker: the database test ----

def load_DB(e):
    pass


def renamed(e):
    pass


renamed.__name__ = "run_SQL"


def uses_a_cursor(e):
    cursor = getattr(e, "cursor", None)
    if cursor is not None:
        cursor.EXECUTE("select 1")  # the source test ignores letter case


def handler_with_param(mydb):
    pass


def ordinary(e):
    threading.current_thread()


@pytest.mark.parametrize("handler, where", [
    (load_DB, "inline"),
    (renamed, "inline"),
    (handler_with_param, "inline"),
    (uses_a_cursor, "inline"),
    (ordinary, "worker"),
    (probe.recorder([], 1), "worker"),  # no source text to read
    (functools.partial(ordinary), "worker"),  # no __name__: its text, without the address
], ids=lambda v: v if isinstance(v, str) else getattr(v, "__name__", "partial"))
def test_database_looking_handlers_stay_on_the_loop(handler, where, handlers, client, workers):
    cid = add_component(client, {"click": handler})
    dispatch(handlers, client, cid)
    started = len(workers.futures)
    workers.wait()
    assert notifications(client) == []
    if where == "inline":
        assert started == 0 and refreshes(client) == []
    else:
        assert started == 1 and len(refreshes(client)) == 1


def test_a_handler_renamed_between_clicks_is_judged_by_its_new_name(handlers, client, workers):
    def handler(e):
        pass
    cid = add_component(client, {"click": handler})
    started = []
    for name in ("plain", "plain", "save_in_db", "save_in_db", "plain_again"):
        handler.__name__ = name
        before = len(workers.futures)
        dispatch(handlers, client, cid)
        started.append(len(workers.futures) - before)
        workers.wait()
    assert started == [1, 1, 0, 0, 1]


def test_partial_text_with_db_in_its_address_still_goes_to_a_worker(handlers, client, workers):
    class Handler:
        """No __name__; its default text carries an address."""

        def __call__(self, e):
            pass

        def __repr__(self):
            return "<Handler object at 0x7fdb00c0ffee>"

    cid = add_component(client, {"click": Handler()})
    dispatch(handlers, client, cid)
    assert len(workers.futures) == 1
    workers.wait()


def test_inline_handler_blocks_the_loop_and_gets_no_refresh(handlers, client, workers):
    seen = []

    def save_to_db(e):
        seen.append(threading.get_ident())

    cid = add_component(client, {"click": save_to_db})
    dispatch(handlers, client, cid)
    assert seen == [loop_thread_id()]
    assert workers.futures == [] and frames_of(client) == []


def test_dispatch_does_not_wait_for_the_worker(handlers, vl, client, workers):
    release = threading.Event()
    seen = []

    def slow(e):
        release.wait(5)
        seen.append(vl.get_context_var(vl.ctx_clientid))

    cid = add_component(client, {"click": slow})
    dispatch(handlers, client, cid)
    assert seen == []  # the dispatch returned while the worker waits
    release.set()
    workers.wait()
    assert seen == [client.id]  # the worker runs as the calling client


def wait_until(done, seconds=30):
    async def poll():
        for _ in range(int(seconds * 100)):
            if done():
                return True
            await asyncio.sleep(0.01)
        return done()
    return run(poll())


def test_a_thread_decorated_handler_runs_on_the_pool_for_its_client(handlers, vl, client, capsys):
    seen = []

    @vl.thread
    def on_click(e):
        seen.append((e.value, vl.get_context_var(vl.ctx_clientid), threading.get_ident()))

    cid = add_component(client, {"click": on_click})
    dispatch(handlers, client, cid, value=5)
    assert wait_until(lambda: seen)
    assert seen[0][:2] == (5, client.id) and seen[0][2] != loop_thread_id()
    assert until(lambda: refreshes(client))  # a job ended: its refresh came, however busy the machine
    assert notifications(client) == []
    assert "no running event loop" not in capsys.readouterr().out


def test_the_worker_wrapper_is_made_once_while_vl_thread_stays(handlers, vl, client, monkeypatch):
    made, futures = [], []

    def spy_of(real):
        def spy(func):
            made.append(real)
            wrapper = real(func)

            def start(*args):
                futures.append(wrapper(*args))
                return futures[-1]
            return start
        return spy

    real = vl.thread
    monkeypatch.setattr(vl, "thread", spy_of(real))
    calls = []
    cid = add_component(client, {"click": lambda e: calls.append(e.value)})
    for i in range(5):
        dispatch(handlers, client, cid, value=i)
    monkeypatch.setattr(vl, "thread", spy_of(real))  # a new vl.thread is used at once
    dispatch(handlers, client, cid, value=5)
    run(asyncio.gather(*futures))
    assert len(made) == 2 and len(futures) == 6
    assert sorted(calls) == list(range(6))


def test_tabs_waiting_in_handlers_do_not_hold_up_another_tabs_click(handlers, make_client, monkeypatch):
    from tests.conftest import LOOP
    # a loop whose pool the dispatcher makes, as a server's loop at its first event
    monkeypatch.setattr(LOOP, "_default_executor", None)
    release = threading.Event()
    waiting = []
    try:
        for _ in range(40):  # more than the cores of any test machine, plus four
            tab = make_client().enter()
            cid = add_component(tab, {"click": lambda: (waiting.append(1), release.wait(60))})
            dispatch(handlers, tab, cid)
            tab.leave()
        quick = make_client().enter()
        done = []
        cid = add_component(quick, {"click": lambda: done.append(1)})
        dispatch(handlers, quick, cid)
        quick.leave()
        assert wait_until(lambda: done, seconds=20)
        assert wait_until(lambda: len(waiting) == 40)
    finally:
        release.set()
        pool = LOOP._default_executor
        if pool is not None:
            pool.shutdown(wait=True)


def test_single_threaded_dispatcher_holds_the_loop(syncdispatch, client):
    order = []

    def blocking():
        order.append("handler start")
        threading.Event().wait(0.05)
        order.append("handler end")

    async def other():
        order.append("other task")

    cid = add_component(client, {"click": blocking})

    async def go():
        task = asyncio.ensure_future(other())
        await syncdispatch.handle_component_event(client.session, cid, "click", 1, {}, None)
        await task

    run(go())
    assert order == ["handler start", "handler end", "other task"]


# ---- errors: reported once ----

def failing(e):
    raise ValueError("bad")


def failing_db(e):
    raise ValueError("bad")


async def failing_coroutine(e):
    await asyncio.sleep(0)
    raise ValueError("bad")


@pytest.mark.parametrize("handler", [failing_db, failing_coroutine])
def test_inline_or_awaited_error_is_reported_once(handler, handlers, client, workers, capsys):
    cid = add_component(client, {"click": handler})
    assert dispatch(handlers, client, cid) is None
    out, err = capsys.readouterr()
    assert out == "\n\nAn error occurred in event handler: bad\n\n\n"
    assert "Traceback" in err and "ValueError: bad" in err and handler.__name__ in err
    assert notifications(client) == [{"title": "App Error", "msg": "bad", "type": "error", "duration": 4500,
                                      "position": "top-right", "dangerouslyUseHTMLString": False}]
    assert refreshes(client) == [] and workers.futures == []


def test_worker_error_is_reported_by_the_worker(handlers, client, workers, capsys):
    cid = add_component(client, {"click": failing})
    dispatch(handlers, client, cid)
    workers.wait()
    out, err = capsys.readouterr()
    assert "An error occurred in event handler" not in out
    assert "ValueError: bad" in err
    assert [n["msg"] for n in notifications(client)] == ["bad"]
    assert len(refreshes(client)) == 1


def test_single_threaded_error_is_reported_once(syncdispatch, client, capsys):
    cid = add_component(client, {"click": failing})
    dispatch(syncdispatch, client, cid)
    out, err = capsys.readouterr()
    assert out == "\n\nAn error occurred in event handler: bad\n\n\n"
    assert "ValueError: bad" in err
    assert [n["msg"] for n in notifications(client)] == ["bad"]


@pytest.mark.parametrize("entry, text", [
    ("not callable", "unsupported callable"),
    (42, "unsupported callable"),
    (next, "unsupported callable"),  # a built-in without a signature
])
@pytest.mark.parametrize("module_name", ["handlers", "syncdispatch"])
def test_unreadable_handler_is_one_app_error(entry, text, module_name, request, client, capsys):
    module = request.getfixturevalue(module_name)
    cid = add_component(client, {"click": entry})
    dispatch(module, client, cid)
    assert [n["msg"] for n in notifications(client)] == [text]
    assert "TypeError" in capsys.readouterr().err


def test_a_failing_report_is_reported_by_the_dispatcher(handlers, vl, client, monkeypatch, capsys):
    sent = []

    def notify(title, msg, type=""):
        sent.append(msg)
        if len(sent) == 1:
            raise RuntimeError("notify down")

    monkeypatch.setattr(vl, "notify", notify)
    cid = add_component(client, {"click": failing_db})
    dispatch(handlers, client, cid)
    assert sent == ["bad", "notify down"]
    assert capsys.readouterr().out.count("An error occurred in event handler: ") == 2


def test_an_error_in_the_dispatchers_own_report_reaches_the_host(syncdispatch, vl, client, monkeypatch):
    def notify(title, msg, type=""):
        raise RuntimeError("notify down")

    monkeypatch.setattr(vl, "notify", notify)
    cid = add_component(client, {"click": failing})
    with pytest.raises(RuntimeError, match="notify down") as info:
        dispatch(syncdispatch, client, cid)
    assert isinstance(info.value.__context__, ValueError)


@pytest.mark.parametrize("module_name", ["handlers", "syncdispatch"])
def test_base_exceptions_are_never_swallowed(module_name, request, client, capsys):
    module = request.getfixturevalue(module_name)

    def interrupt_db(e):
        raise KeyboardInterrupt

    cid = add_component(client, {"click": interrupt_db})
    with pytest.raises(KeyboardInterrupt):
        dispatch(module, client, cid)
    assert notifications(client) == [] and capsys.readouterr().out == ""


def test_cancelling_an_awaited_handler_cancels_the_dispatch(handlers, client):
    started = []

    async def waits_forever(e):
        started.append(1)
        await asyncio.sleep(3600)

    cid = add_component(client, {"click": waits_forever})

    async def go():
        task = asyncio.ensure_future(handlers.handle_component_event(client.session, cid, "click", 1, {}, None))
        while not started:
            await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    run(go())
    assert notifications(client) == []


def test_errors_before_the_handler_lookup_reach_the_host(syncdispatch, client):
    record = client.cm.add_component("vuetify", content={}, handlers={"click": print})
    del record["page"]
    with pytest.raises(KeyError, match="page"):
        dispatch(syncdispatch, client, record["id"])


# ---- where the handler ran, as the dispatcher tells the host ----

def handler_kinds():
    import velmora

    def plain(e):
        pass

    async def coroutine(e):
        pass

    def marked(e):
        pass
    inspect.markcoroutinefunction(marked)

    class Widget:
        def method(self, e):
            pass

        async def coroutine_method(self, e):
            pass

        def __call__(self, e):
            pass

    with_attribute = functools.wraps(coroutine)(lambda e: None)  # a plain lambda carrying a coroutine's attributes
    return {
        "plain": plain, "coroutine": coroutine, "marked": marked, "method": Widget().method,
        "coroutine method": Widget().coroutine_method, "callable object": Widget(),
        "partial of a coroutine": functools.partial(coroutine, 1), "partial": functools.partial(plain, 1),
        "partialmethod": functools.partialmethod(coroutine), "lambda wrapping a coroutine": with_attribute,
        "built-in": print, "kit function": velmora.refresh_page_as, "thread wrapper": velmora.thread(plain),
        "coroutine of asyncio": asyncio.sleep, "database work": load_DB,
        "kit closure": probe.recorder(Log(), 1), "kit coroutine closure": probe.async_recorder(Log(), 1),
    }


def where_it_should_run(handler, module_name):
    try:
        inspect.getfullargspec(handler)
    except TypeError:
        return None  # reported before it is called
    if inspect.iscoroutinefunction(handler):
        return "awaited"
    return "inline" if module_name == "syncdispatch" or handler is load_DB else "worker"


@pytest.mark.parametrize("module_name", ["handlers", "syncdispatch"])
@pytest.mark.parametrize("kind", sorted(handler_kinds()))
def test_the_dispatcher_tells_where_the_handler_ran(kind, module_name, request, client, workers):
    module = request.getfixturevalue(module_name)
    handler = handler_kinds()[kind]
    cid = add_component(client, {"click": handler, "none": None})
    dispatch(module, client, cid)
    assert module._how_handler_ran() == where_it_should_run(handler, module_name)
    for key in ("none", "missing"):  # nothing called: nothing ran, whatever ran before
        dispatch(module, client, cid, key=key)
        assert module._how_handler_ran() is None
    dispatch(module, client, "no such component")
    assert module._how_handler_ran() is None
    workers.wait()


@pytest.mark.parametrize("module_name", ["handlers", "syncdispatch"])
@pytest.mark.parametrize("kind", sorted(handler_kinds()))
def test_the_host_refreshes_after_the_handlers_that_ran_on_the_loop(kind, module_name, request, client, workers,
                                                                    tmp_path):
    module = request.getfixturevalue(module_name)
    handler = handler_kinds()[kind]
    record = client.cm.components[add_component(client, {"click": handler})]
    refreshed = []
    from velmora.host import wire
    host, tab = host_and_tab(client, "main", tmp_path)
    host.handle_component_event = module.handle_component_event
    host.refresh = refreshed.append
    run(host.dispatch_event(tab, wire.ComponentEvent(id=record["id"], key="click", value=1), record))
    # awaited or kept inline: nothing else would send what it made; a worker's job refreshes itself
    on_the_loop = where_it_should_run(handler, module_name) in ("awaited", "inline")
    assert refreshed == ([tab] if on_the_loop else [])
    workers.wait()


def test_a_dispatch_nested_in_an_awaited_handler_leaves_the_outer_answer(handlers, client, workers):
    inner = add_component(client, {"click": lambda e: None})

    async def dispatches_another(e):
        await handlers.handle_component_event(client.session, inner, "click", 1, {}, None)
        assert handlers._how_handler_ran() == "worker"

    outer = add_component(client, {"click": dispatches_another})
    dispatch(handlers, client, outer)
    assert handlers._how_handler_ran() == "awaited"
    workers.wait()


# ---- a coroutine returned by a plain callable is awaited ----

async def job(log, vl, fail=False):
    await asyncio.sleep(0)
    log.append((threading.get_ident(), vl.get_context_var(vl.ctx_clientid), vl.context_page.get()))
    if fail:
        raise LookupError("late failure")


@pytest.mark.parametrize("module_name", ["handlers", "syncdispatch"])
def test_coroutine_returned_inline_is_awaited(module_name, request, vl, client, workers):
    module = request.getfixturevalue(module_name)
    log = []

    def open_db(e):
        return job(log, vl)

    cid = add_component(client, {"click": open_db})
    dispatch(module, client, cid)
    assert log == [(loop_thread_id(), client.id, "main")]


def test_coroutine_returned_on_a_worker_runs_on_the_loop_before_the_refresh(handlers, vl, client, workers):
    log = []
    cid = add_component(client, {"click": lambda e: job(log, vl)})
    dispatch(handlers, client, cid)
    (result,) = workers.wait()
    assert result is None
    assert log == [(loop_thread_id(), client.id, "main")]  # the dispatch's client and page
    assert len(refreshes(client)) == 1 and notifications(client) == []


def test_failing_returned_coroutine_is_reported_once(handlers, vl, client, workers, capsys):
    log = []
    cid = add_component(client, {"click": lambda e: job(log, vl, fail=True)})
    dispatch(handlers, client, cid)
    workers.wait()
    assert [n["msg"] for n in notifications(client)] == ["late failure"]
    assert len(refreshes(client)) == 1
    assert "LookupError" in capsys.readouterr().err


def test_returned_future_is_not_awaited_again(handlers, client, workers):
    """A handler that started its own work hands back a future: not awaited."""
    loop_futures = []

    def db_starts(e):
        future = asyncio.get_running_loop().create_future()
        loop_futures.append(future)
        return future

    cid = add_component(client, {"click": db_starts})
    dispatch(handlers, client, cid)  # would hang if the future were awaited
    assert not loop_futures[0].done()


# ---- the functions themselves ----

@pytest.mark.parametrize("module_name", ["handlers", "syncdispatch"])
def test_entry_points_look_like_python_coroutine_functions(module_name, request):
    module = request.getfixturevalue(module_name)
    fn = module.handle_component_event
    assert inspect.iscoroutinefunction(fn) and asyncio.iscoroutinefunction(fn)
    assert str(inspect.signature(fn)) == "(session_state, target_id, type, value, front_data, binary_data)"
    assert fn.__doc__.startswith("处理组件事件\n\nArgs:\n    session_state: 会话状态\n")
    assert fn.__module__ == module.__name__
    assert str(inspect.signature(module.media_handler)) == "(request)"
    assert str(inspect.signature(module.media_handler2)) == "(scope, receive, send, **kwargs)"
    assert module.media_handler.__doc__.endswith("Returns:\n    媒体文件响应")
    assert module.__doc__.startswith("事件处理模块\n\n")
    for name in ("myprint", "inspect", "BytesIO", "traceback", "vl"):
        assert hasattr(module, name)
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'binary_data'"):
        fn(1, 2, 3, 4, 5)
    with pytest.raises(TypeError, match="unexpected keyword argument 'extra'"):
        fn(1, 2, 3, 4, 5, 6, extra=1)
    with pytest.raises(TypeError):
        module.media_handler(1, 2)


@pytest.mark.parametrize("module_name", ["handlers", "syncdispatch"])
def test_media_handlers_do_nothing(module_name, request):
    module = request.getfixturevalue(module_name)
    received = []

    async def receive():
        received.append(1)

    async def send(message):
        received.append(message)

    assert run(module.media_handler(object())) is None
    assert run(module.media_handler2({}, receive, send, extra=1, more=2)) is None
    assert received == []


def test_handler_result_is_dropped(syncdispatch, client):
    cid = add_component(client, {"click": lambda: "a result"})
    assert dispatch(syncdispatch, client, cid) is None
