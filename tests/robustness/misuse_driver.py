"""Misuse sweep of one extension module, run in its own interpreter.

    python misuse_driver.py MODULE PROGRESS_FILE RESULT_FILE

Every public callable of MODULE (functions, classes, methods of the objects
that factories and classes return, properties of those objects, coroutines
driven on a loop) is called with hostile arguments, wrong counts and stray
keywords. A call may return or raise an ordinary Exception; a SystemError, a
BaseException that is not an Exception, a crash or a hang is a fault. Each
call is written to PROGRESS_FILE before it runs, so the parent can name the
call that killed the process; the faults that did not kill it go to
RESULT_FILE as JSON.
"""
import asyncio
import faulthandler
import gc
import inspect
import json
import math
import os
import random
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, ROOT)
sys.path.insert(0, os.path.dirname(HERE))  # tests/: conftest's client and the test-only modules

# sanitizer builds run several times slower (C++ unwinding through a deep
# structure's levels most of all): the same hang shows there at a longer wait
SANITIZED = "asan" in os.environ.get("LD_PRELOAD", "")
CALL_TIMEOUT = float(os.environ.get("VELMORA_MISUSE_CALL_TIMEOUT", "120" if SANITIZED else "20"))
CORO_WAIT = 0.02
KEYS_PER_VALUE = 4
DRAIN_EVERY = 200
random.seed(20261219)


# ------------------------------------------------------------------ hostile values

class Boom(Exception):
    pass


def _boom(*_a, **_k):
    raise Boom("hostile")


class RaisesEverything:
    """Every protocol a C++ conversion might use raises."""
    __str__ = __repr__ = __format__ = _boom
    __eq__ = __ne__ = __lt__ = __gt__ = __le__ = __ge__ = _boom
    __hash__ = _boom
    __bool__ = _boom
    __len__ = __iter__ = __getitem__ = __contains__ = _boom
    __int__ = __index__ = __float__ = _boom
    __call__ = _boom

    def __getattr__(self, name):
        raise Boom(name)


class Interrupt(BaseException):
    """Stands for KeyboardInterrupt or SystemExit: nothing may swallow it."""


INTERRUPTS = [0]
MAIN_THREAD = threading.get_ident()


def _interrupt(*_a, **_k):
    # counted on the sweep's own thread only: a handler run on a worker ends
    # in its executor future, which nobody waits for by design
    if threading.get_ident() == MAIN_THREAD:
        INTERRUPTS[0] += 1
    raise Interrupt("interrupt")


class Interrupting:
    __str__ = __repr__ = __format__ = __fspath__ = _interrupt
    __eq__ = __hash__ = __bool__ = __len__ = __iter__ = __getitem__ = _interrupt
    __int__ = __index__ = __float__ = __call__ = _interrupt

    def __getattr__(self, name):
        _interrupt()


class InterruptingPath:
    """Hashes and compares as any object; only examining it as a path interrupts."""
    __fspath__ = _interrupt


class InterruptingNumber:
    # not in the general table: CPython's own open() tries any object as a file
    # descriptor first and clears what __index__ raised
    __float__ = __index__ = __int__ = _interrupt


class BadStr:
    __str__ = __repr__ = __format__ = _boom


class BadEqHash:
    __eq__ = __hash__ = _boom


class BadBool:
    __bool__ = _boom


class BadLen:
    __len__ = _boom

    def __iter__(self):
        return iter(())


class BadIter:
    __iter__ = _boom

    def __len__(self):
        return 3


class HugeLen:
    def __len__(self):
        return sys.maxsize

    def __iter__(self):
        return iter((1,))

    def __getitem__(self, i):
        return 1


class LyingLen(list):
    """A list that claims a size it does not have."""

    def __len__(self):
        return 1000


class BadGetattr:
    def __getattribute__(self, name):
        raise Boom(name)


class BadIndex:
    __index__ = __int__ = __float__ = _boom


class BadStrSub(str):
    __str__ = __hash__ = __eq__ = _boom


class BadDictSub(dict):
    def items(self):
        raise Boom("items")

    def keys(self):
        raise Boom("keys")

    def __iter__(self):
        raise Boom("iter")

    def __getitem__(self, k):
        raise Boom("getitem")


class Mutator:
    """Empties (or grows) the container that holds it when it is looked at."""

    def __init__(self, box):
        self.box = box

    def _strike(self):
        box = self.box
        if isinstance(box, list):
            box.clear()
        elif isinstance(box, dict):
            box.clear()
            for i in range(64):
                box[f"k{i}"] = i
        return "m"

    def __str__(self):
        return self._strike()

    __repr__ = __format__ = lambda self, *a: self._strike()

    def __eq__(self, other):
        self._strike()
        return False

    def __hash__(self):
        self._strike()
        return 1

    def __bool__(self):
        self._strike()
        return True


def mutating_list():
    box = ["a", "b"]
    box.insert(1, Mutator(box))
    box.extend(Mutator(box) for _ in range(3))
    return box


def mutating_dict():
    box = {"a": 1}
    box["b"] = Mutator(box)
    box["style"] = Mutator(box)
    box["c"] = 3
    return box


def recursive_list():
    lst = [1]
    lst.append(lst)
    return lst


def recursive_dict():
    d = {"a": 1}
    d["self"] = d
    d["list"] = [d]
    return d


_DEEP = []


def deep_list(depth=30000):
    """Nested past any C stack that recurses without a guard (built once: nothing mutates it)."""
    if not _DEEP:
        v = []
        for _ in range(depth):
            v = [v]
        _DEEP.append(v)
    return _DEEP[0]


def raising_generator():
    yield "a"
    raise Boom("generator")


async def _hostile_coro(*a, **k):
    raise Boom("coroutine")


HOSTILE = [
    ("None", lambda: None),
    ("True", lambda: True),
    ("0", lambda: 0),
    ("-1", lambda: -1),
    ("2**64", lambda: 2 ** 64),
    ("-2**63-1", lambda: -2 ** 63 - 1),
    ("2**4000", lambda: 2 ** 4000),
    ("nan", lambda: math.nan),
    ("inf", lambda: math.inf),
    ("-inf", lambda: -math.inf),
    ("1e308", lambda: 1e308),
    ("complex", lambda: 1j),
    ("bytes", lambda: b"\xff\xfe\x00"),
    ("bytearray", lambda: bytearray(b"ab")),
    ("empty-str", lambda: ""),
    ("nul-str", lambda: "a\x00b"),
    ("long-str", lambda: "x" * 200_000),
    ("surrogate", lambda: "a\ud800b"),
    ("surrogate-key", lambda: {"\udcff": "\ud800"}),
    ("list", lambda: [1, "a", None]),
    ("empty-list", lambda: []),
    ("dict", lambda: {"a": None, 1: 2}),
    ("empty-dict", lambda: {}),
    ("tuple", lambda: (None, None, None)),
    ("set", lambda: {1, 2}),
    ("object", object),
    ("raises-everything", RaisesEverything),
    ("interrupting", Interrupting),
    ("interrupting-in-dict", lambda: {"style": Interrupting(), "a": 1}),
    ("interrupting-path", InterruptingPath),
    ("bad-str", BadStr),
    ("bad-eq-hash", BadEqHash),
    ("bad-bool", BadBool),
    ("bad-len", BadLen),
    ("bad-iter", BadIter),
    ("huge-len", HugeLen),
    ("lying-len", lambda: LyingLen([1])),
    ("bad-getattr", BadGetattr),
    ("bad-index", BadIndex),
    ("bad-str-sub", lambda: BadStrSub("x")),
    ("bad-dict-sub", lambda: BadDictSub(a=1)),
    ("list-of-hostile", lambda: [RaisesEverything(), BadStr(), BadEqHash()]),
    ("dict-of-hostile", lambda: {"a": RaisesEverything(), "style": BadStr(), "b": BadEqHash()}),
    ("hostile-key-dict", lambda: {BadStr(): 1, 2: BadStr()}),
    ("mutating-list", mutating_list),
    ("mutating-dict", mutating_dict),
    ("recursive-list", recursive_list),
    ("recursive-dict", recursive_dict),
    ("deep-list", deep_list),
    ("generator", raising_generator),
    ("raising-callable", lambda: _boom),
    ("coroutine-function", lambda: _hostile_coro),
    ("type", lambda: int),
    ("module", lambda: sys),
]

COMMON_KWARGS = [
    "style", "handlers", "id", "value", "label", "data", "items", "options", "onchange", "onclick",
    "width", "height", "visible", "color", "type", "size", "disabled", "title", "icon", "name",
    "cols", "rows", "gap", "mode", "content", "border", "placeholder", "multiple", "default",
]

# Calls that once crashed, kept as they were found: (module, name, args builder).
REGRESSIONS = [
    # a list, a str and a non-mapping reached the C call as its tuple and dict
    ("velmora.velstage", "execute_func_with_error_handling",
     lambda c, f: (f, ["a", "b"], {}, c.id, "x", LOOP, f, f)),
    ("velmora.velstage", "execute_func_with_error_handling",
     lambda c, f: (f, "ab", [("k", 1)], c.id, "x", LOOP, f, f)),
    ("velmora.velstage", "execute_func_with_error_handling",
     lambda c, f: (f, 5, None, c.id, "x", LOOP, f, f)),
    # the error of a failing `keys` lookup was printed and dropped instead of raised
    ("velmora.velstage", "ObservableDict", lambda c, f: ("owner", BadGetattr())),
    # an interrupt met while examining a path, or reading the sweep interval, was cleared
    ("velmora.vl_core.pathkeys", "file_key_map.add", lambda c, f: (InterruptingPath(),)),
    ("velmora.vl_core.pathkeys", "FileKeyMap(cleanup_interval=<interrupting>).add",
     lambda c, f: ("some/file.txt",)),
    # a length past int range wrapped to -1: an error that was never set
    ("velmora.vl_ui.ledgeralt", "table", lambda c, f: (HugeLen(),)),
    ("velmora.vl_ui.ledgeralt", "table", lambda c, f: (None,)),
]

def regression_target(mod, name):
    if name == "FileKeyMap(cleanup_interval=<interrupting>).add":
        return mod.FileKeyMap(cleanup_interval=InterruptingNumber()).add
    target = mod
    for part in name.split("."):
        target = getattr(target, part)
    return target


SKIP = {
    # runs the demo, which only prints: swept through its pieces instead
    ("velmora.pyramid", "main"),
}


# ------------------------------------------------------------------ sane values

def sane_for(name, client):
    n = name.lower()
    if n in ("session_state",):
        return client.session
    if n in ("clientid", "client_id", "owner_cid"):
        return client.id
    if n == "loop":
        return LOOP
    if n in ("dbfile",):
        return ":memory:"
    if n in ("rows", "cols", "count", "panels", "index", "size", "duration", "cleanup_interval", "rows"):
        return 2
    if n in ("data", "front_data", "initial_data", "dict_value", "style", "kwargs"):
        return {}
    if n in ("items", "tab_titles", "links", "item_ids", "args", "panel_sizes", "panel_mins", "panel_maxs",
             "table_data"):
        return ["a", "b"]
    if n in ("func", "callback", "onchange", "onselect", "conditioner", "default_start", "default_end"):
        return lambda *a, **k: None
    if n in ("handlers",):
        return None
    if n in ("binary_data",):
        return b""
    if n in ("value", "checked", "block", "visible", "reload", "force_verbose", "use_namespace", "scoped"):
        return True
    return "x"


# ------------------------------------------------------------------ the sweep

class Sweep:
    def __init__(self, modname, progress, client):
        self.modname = modname
        self.progress = progress
        self.client = client
        self.faults = []
        self.calls = 0
        self.instances = []
        self.kept = set()
        self.armed_at = -1e9
        self.current = None

    def note(self, what):
        self.progress.write("CALL " + what + "\n")
        self.progress.flush()

    def run(self, label, fn, args=(), kwargs=None):
        kwargs = kwargs or {}
        desc = f"{label} args=({', '.join(map(describe, args))}) kwargs={{{', '.join(k + '=' + describe(v) for k, v in kwargs.items())}}}"
        self.note(desc)
        self.current = desc
        self.calls += 1
        if self.calls % DRAIN_EVERY == 0:
            self.drain()
        self.arm_watchdog()
        INTERRUPTS[0] = 0
        try:
            result = fn(*args, **kwargs)
            result = self.drive(result)
        except Interrupt as e:
            return None, e
        except SystemError as e:
            self.fault(desc, f"SystemError: {safe_text(e)}")
            return None, e
        except Exception as e:  # an ordinary refusal is what we want
            self.check_clean(desc)
            self.check_interrupts(desc, f"{type(e).__name__}: {safe_text(e)}")
            return None, e
        except BaseException as e:
            self.fault(desc, f"{type(e).__name__} (not an Exception): {safe_text(e)}")
            return None, e
        self.check_clean(desc)
        self.check_interrupts(desc, "a result")
        return result, None

    def check_interrupts(self, desc, outcome):
        if INTERRUPTS[0]:
            self.fault(desc, f"an interrupt (BaseException) raised inside the call was swallowed: it ended in {outcome}")

    def drain(self):
        """Send what the calls queued for the client, as the server would as it goes."""
        self.note(f"DRAIN (frames queued by the calls above: {self.queued()})")
        self.arm_watchdog(force=True)
        channel = sys.modules.get("velmora.velstage")
        queue = getattr(channel, "message_queue", None)
        if queue is None:
            return
        # Unlike the tests' drain this does not wait on queue.join(): a frame whose
        # hostile payload raised an interrupt ends the sender (as it should) before
        # task_done, and join() would then wait for ever. The sender is restarted.
        for _ in range(50):
            LOOP.run_until_complete(asyncio.sleep(0))
            if queue.empty():
                return
            LOOP.run_until_complete(self.send_until_empty(channel, queue))

    @staticmethod
    async def send_until_empty(channel, queue):
        task = asyncio.ensure_future(channel.background_send_task())
        try:
            while not queue.empty() and not task.done():
                await asyncio.sleep(0)
            await asyncio.sleep(0)
        finally:
            task.cancel()
            try:
                await task
            except BaseException:
                pass

    @staticmethod
    def queued():
        queue = getattr(sys.modules.get("velmora.velstage"), "message_queue", None)
        try:
            return queue.qsize()
        except Exception:
            return "?"

    def arm_watchdog(self, force=False):
        # re-armed at most once a second (re-arming costs a thread hand-off): a call
        # that hangs is reported within CALL_TIMEOUT, give or take that second
        now = time.monotonic()
        if force or now - self.armed_at > 1.0:
            faulthandler.dump_traceback_later(CALL_TIMEOUT, exit=True, file=self.progress)
            self.armed_at = now

    def unraisable(self, info):
        # an error the C side swallowed and printed (PyObject_HasAttr and its kin)
        # instead of raising it: the caller never learns the call went wrong
        where = self.current or "(between calls)"
        self.fault(where, f"exception swallowed: {info.err_msg or 'Exception ignored'}: "
                          f"{type(info.exc_value).__name__}: {safe_text(info.exc_value)}")

    def check_clean(self, desc):
        # an error indicator left behind after a return shows up on the next C call
        try:
            sys.exc_info()
            [].append(None)
        except SystemError as e:
            self.fault(desc, f"SystemError afterwards: {e}")

    def drive(self, result):
        if inspect.isawaitable(result) or (hasattr(result, "send") and hasattr(result, "throw")
                                          and not inspect.isgenerator(result)):
            async def wait():
                return await result
            try:
                return LOOP.run_until_complete(asyncio.wait_for(wait(), CORO_WAIT))
            except TimeoutError:
                return None  # still waiting on the browser or a timer: it was cancelled cleanly
        if inspect.isgenerator(result):
            for _ in zip(range(100), result):
                pass
        return result

    def fault(self, desc, what):
        self.faults.append({"call": desc, "fault": what})

    # ---------------------------------------------------------------- callables

    def sweep_callable(self, label, fn, make_instances=False):
        try:
            sig = inspect.signature(fn)
            params = list(sig.parameters.values())
        except (TypeError, ValueError):
            params = None
        if params is None:
            self.run(label, fn)
            for hname, make in HOSTILE:
                self.run(label, fn, (make(),))
            return
        positional = [p for p in params if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD)]
        kwonly = [p for p in params if p.kind == p.KEYWORD_ONLY]
        has_var = any(p.kind == p.VAR_POSITIONAL for p in params)
        has_kw = any(p.kind == p.VAR_KEYWORD for p in params)

        def sane_args():
            args = []
            for p in positional:
                args.append(sane_for(p.name, self.client) if p.default is p.empty else p.default)
            return args

        # the sane call first: its results are swept too
        result, err = self.run(label, fn, tuple(sane_args()))
        if err is None and make_instances:
            self.keep(result, label)
        required = [p for p in positional if p.default is p.empty]
        if required:
            r2, e2 = self.run(label, fn, tuple(sane_for(p.name, self.client) for p in required))
            if e2 is None and make_instances:
                self.keep(r2, label)
        # wrong counts and stray keywords
        self.run(label, fn)
        self.run(label, fn, tuple(sane_args()) + ("extra",) * 3)
        self.run(label, fn, tuple(sane_args()), {"__bogus__": 1})
        if positional:
            self.run(label, fn, tuple(sane_args()), {positional[0].name: "dup"})
        for index, (hname, make) in enumerate(HOSTILE):
            for i, p in enumerate(positional):
                args = sane_args()
                args[i] = make()
                self.run(label, fn, tuple(args))
                if p.kind == p.POSITIONAL_OR_KEYWORD:
                    args = sane_args()[:i]
                    self.run(label, fn, tuple(args), {p.name: make()})
            for p in kwonly:
                self.run(label, fn, tuple(sane_args()), {p.name: make()})
            if has_var:
                self.run(label, fn, tuple(sane_args()) + (make(), make()))
            if has_kw:
                # each hostile value under a few keywords, rotating through them all
                for j in range(KEYS_PER_VALUE):
                    key = COMMON_KWARGS[(index * KEYS_PER_VALUE + j) % len(COMMON_KWARGS)]
                    self.run(label, fn, tuple(sane_args()), {key: make()})
        if has_kw:
            # several hostile keywords at once, drawn with a fixed seed
            for _ in range(40):
                picks = random.sample(COMMON_KWARGS, 4)
                kw = {k: random.choice(HOSTILE)[1]() for k in picks}
                self.run(label, fn, tuple(sane_args()), kw)

    def keep(self, obj, origin):
        """Objects a call returned, swept later: one per (factory, type), and the items of lists."""
        if isinstance(obj, (list, tuple)):
            for item in obj[:4]:
                self.keep(item, origin + "[]")
            return
        if obj is None or len(self.instances) >= MAX_INSTANCES or not is_ours(type(obj)):
            return
        key = (origin, type(obj))
        if key not in self.kept:
            self.kept.add(key)
            self.instances.append((origin, obj))

    # ---------------------------------------------------------------- objects

    def sweep_object(self, label, obj):
        cls = type(obj)
        members = own_members(cls)
        props = [n for n, a in members
                 if isinstance(a, property) or type(a).__name__ in ("getset_descriptor", "member_descriptor")]
        methods = [n for n, a in members if n not in props]
        own = getattr(obj, "__dict__", None)
        own = dict(own) if isinstance(own, dict) else {}
        methods += sorted(n for n, v in own.items() if callable(v) and not n.startswith("__"))
        state = sorted(n for n, v in own.items() if not callable(v) and not n.startswith("__"))
        for name, bound in callables_of(obj, methods):
            self.sweep_callable(f"{label}.{name}", bound)
        for name in props:
            self.run(f"{label}.{name} (get)", getattr, (obj, name))
            for hname, make in HOSTILE:
                self.run(f"{label}.{name} = {hname}", setattr, (obj, name, make()))
                self.run(f"{label}.{name} (get after set)", getattr, (obj, name))
            self.run(f"del {label}.{name}", delattr, (obj, name))
        self.sane_calls(label, obj, methods, props, "after hostile properties")
        # the object's own state replaced by what the C++ side does not expect
        for name in state:
            original = own[name]
            for hname, make in HOSTILE:
                if hname not in STATE_HOSTILE:
                    continue
                self.run(f"{label}.{name} = {hname}", setattr, (obj, name, make()))
                self.sane_calls(label, obj, methods, props, f"with {name} = {hname}")
            try:
                setattr(obj, name, original)
            except Exception:
                pass

    def sane_calls(self, label, obj, methods, props, why):
        for name in props:
            self.run(f"{label}.{name} (get, {why})", getattr, (obj, name))
        for name, bound in callables_of(obj, methods):
            try:
                params = [p for p in inspect.signature(bound).parameters.values()
                          if p.default is p.empty and p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD)]
            except (TypeError, ValueError):
                params = []
            self.run(f"{label}.{name} ({why})", bound, tuple(sane_for(p.name, self.client) for p in params))


MAX_INSTANCES = 60
STATE_HOSTILE = {"None", "2**64", "nan", "surrogate", "empty-list", "dict", "raises-everything", "bad-dict-sub",
                 "lying-len", "recursive-dict", "mutating-dict"}

DUNDERS = {"__call__", "__getitem__", "__setitem__", "__delitem__", "__contains__", "__iter__", "__len__",
           "__enter__", "__exit__", "__eq__", "__hash__", "__repr__", "__str__", "__bool__", "__getattr__",
           "__setattr__", "__init__", "__await__", "__aenter__", "__aexit__", "__or__", "__ior__",
           "update", "__reduce__", "__copy__", "__deepcopy__", "__get__"}


def is_ours(cls):
    return any(str(getattr(c, "__module__", "")).startswith("velmora.") for c in cls.__mro__)


def callables_of(obj, names):
    """(name, attribute) for each of ``names`` that ``obj`` gives as a callable; a failing read is passed over."""
    for name in names:
        try:
            bound = getattr(obj, name)
        except Exception:
            continue
        if callable(bound):
            yield name, bound


def own_members(cls):
    """Attributes that a velmora class (not object or a builtin base) defines."""
    seen = {}
    for c in reversed(cls.__mro__):
        if not str(getattr(c, "__module__", "")).startswith("velmora."):
            continue
        for name, attr in vars(c).items():
            if name.startswith("__") and name not in DUNDERS:
                continue
            seen[name] = attr
    return sorted(seen.items())


def safe_text(exc):
    """str() of an exception whose arguments may be the hostile objects themselves."""
    try:
        return str(exc)[:500]
    except BaseException:
        return f"<{type(exc).__name__} with an unprintable message>"


def describe(v):
    try:
        if isinstance(v, str):
            return repr(v[:20]) + ("..." if len(v) > 20 else "")
        if isinstance(v, (int, float)) and not isinstance(v, bool) and abs(v) > 10 ** 20:
            return f"<int of {v.bit_length()} bits>"
        if isinstance(v, (bool, int, float, type(None))):
            return repr(v)
    except Exception:
        pass
    return f"<{type(v).__name__}>"


# ------------------------------------------------------------------ no current client

def sweep_without_client(sweep, callables):
    """Called where no client is current (import time, a thread of the app's
    own): a refusal is fine, a crash is not."""
    import contextvars

    def calls():
        for name, fn in callables:
            try:
                params = [p for p in inspect.signature(fn).parameters.values()
                          if p.default is p.empty and p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD)]
            except (TypeError, ValueError):
                params = []
            sweep.run(f"{name} (no current client)", fn, tuple(sane_for(p.name, sweep.client) for p in params))
            sweep.run(f"{name} (no current client, no arguments)", fn)

    contextvars.Context().run(calls)


# ------------------------------------------------------------------ browser events

MAX_EVENT_TARGETS = 16


def sweep_browser_events(sweep, funcs):
    """What a browser sends is not trusted: every handler that the module's
    factories register gets hostile values, front data and payloads, through
    the dispatcher and called directly. The widgets are made afresh for a
    client of their own (each event refreshes the page, so the thousands the
    sweep left behind would only slow it down)."""
    import importlib
    import conftest
    dispatch = importlib.import_module("velmora.vl_modules.handlers").handle_component_event
    client = conftest.Client().enter()
    sweep.client = client
    for name, fn in funcs:
        try:
            every = list(inspect.signature(fn).parameters.values())
        except (TypeError, ValueError):
            every = []
        params = [p for p in every
                  if p.default is p.empty and p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD)]
        args = tuple(sane_for(p.name, client) for p in params)
        sweep.run(f"{name} (for events)", fn, args)
        # callbacks that fail, and handlers the app passes itself
        callbacks = {p.name: _boom for p in every if p.name.startswith("on") and p.kind != p.VAR_KEYWORD}
        if any(p.kind == p.VAR_KEYWORD for p in every):
            callbacks.update(onchange=_boom, onclick=_boom,
                             handlers={"click": _boom, "change": lambda *a: None, "input": _hostile_coro})
        if callbacks:
            sweep.run(f"{name} (for events, with callbacks)", fn, args, callbacks)
    targets, seen = [], set()
    for cid, record in list(client.cm.components.items()):
        # the sweep itself put hostile handlers and content in some records: only plain ones are targets
        handlers = dict.get(record, "handlers") if isinstance(record, dict) else None
        if type(handlers) is not dict or not handlers:
            continue
        content = dict.get(record, "content")
        template = content.get("template") if type(content) is dict else None
        names = tuple(sorted(k for k in handlers if type(k) is str))
        key = (template[:200] if type(template) is str else None, names)
        if key in seen:
            continue
        seen.add(key)
        targets.append((cid, handlers))
        if len(targets) >= MAX_EVENT_TARGETS:
            break
    for cid, handlers in targets:
        for event, handler in list(handlers.items()):
            label = f"event {describe(event)} of {describe(cid)}"
            sweep.run(f"{label} (direct, no arguments)", handler)
            for hname, make in HOSTILE:
                sweep.run(f"{label} via handle_component_event value={hname}", dispatch,
                          (client.session, cid, event, make(), {}, b""))
                sweep.run(f"{label} via handle_component_event front_data={hname}", dispatch,
                          (client.session, cid, event, None, make(), b""))
                sweep.run(f"{label} via handle_component_event binary_data={hname}", dispatch,
                          (client.session, cid, event, "x", {"value": make()}, make()))
                if callable(handler):
                    sweep.run(f"{label} (direct)", handler, (make(),))
    sweep_reentrant_events(sweep, funcs, client, dispatch)
    client.leave()
    conftest.core.drop_client(client.id)


def sweep_reentrant_events(sweep, funcs, client, dispatch):
    """Callbacks that pull the page out from under the dispatcher: the app
    may drop every component (and collect them) while its own event runs."""
    def wreck(*_a, **_k):
        client.cm.components.clear()
        gc.collect()

    for name, fn in funcs:
        try:
            every = list(inspect.signature(fn).parameters.values())
        except (TypeError, ValueError):
            continue
        params = [p for p in every
                  if p.default is p.empty and p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD)]
        callbacks = {p.name: wreck for p in every if p.name.startswith("on") and p.kind != p.VAR_KEYWORD}
        if any(p.kind == p.VAR_KEYWORD for p in every):
            callbacks.update(onchange=wreck, onclick=wreck, handlers={"click": wreck, "change": wreck})
        if not callbacks:
            continue
        before = set(client.cm.components)
        sweep.run(f"{name} (callbacks that drop the page)", fn,
                  tuple(sane_for(p.name, client) for p in params), callbacks)
        made = [(cid, r) for cid, r in list(client.cm.components.items()) if cid not in before]
        for cid, record in made:
            handlers = dict.get(record, "handlers") if isinstance(record, dict) else None
            if type(handlers) is not dict:
                continue
            for event in [k for k in handlers if type(k) is str]:
                for value in ("x", 1, None, {"value": "x"}, [1]):
                    sweep.run(f"event {event!r} of {cid} (drops the page)", dispatch,
                              (client.session, cid, event, value, {"value": value}, b""))
                    handler = handlers.get(event)
                    if callable(handler):
                        sweep.run(f"event {event!r} of {cid} (direct, drops the page)", handler, (value,))


# ------------------------------------------------------------------ main

def main():
    modname = sys.argv[1]
    progress_path, result_path = map(os.path.abspath, sys.argv[2:4])
    os.chdir(tempfile.mkdtemp(prefix="velmora-misuse-"))
    global LOOP
    import conftest  # the recording client the tests use
    LOOP = conftest.LOOP
    asyncio.set_event_loop(LOOP)
    import importlib
    progress = open(progress_path, "w", encoding="utf-8", errors="backslashreplace")
    faulthandler.enable(file=progress)
    client = conftest.Client().enter()
    mod = importlib.import_module(modname)
    sweep = Sweep(modname, progress, client)
    sys.unraisablehook = sweep.unraisable

    for owner, name, build in REGRESSIONS:
        if owner == modname:
            fn = regression_target(mod, name)
            result, err = sweep.run(f"{modname}.{name} (regression)", fn, build(client, lambda *a, **k: None))
            if err is None and owner.endswith("ledgeralt") and result is not None:
                sweep.run(f"{modname}.{name}().updateData (regression)", result.updateData, (HugeLen(),))

    funcs, classes, objects = [], [], []
    for name, val in sorted(vars(mod).items()):
        if name.startswith("_") or (modname, name) in SKIP or inspect.ismodule(val):
            continue
        if isinstance(val, type):
            if val.__module__ == modname:
                classes.append((name, val))
        elif callable(val) and getattr(val, "__module__", None) == modname:
            funcs.append((name, val))
        elif is_ours(type(val)) and getattr(type(val), "__module__", "") == modname:
            objects.append((name, val))

    for name, fn in funcs:
        sweep.sweep_callable(f"{modname}.{name}", fn, make_instances=True)
        if len(sweep.faults) > 200:
            break
    for name, cls in classes:
        sweep.sweep_callable(f"{modname}.{name}", cls, make_instances=True)
    for name, obj in objects:
        sweep.sweep_object(f"{modname}.{name}", obj)
    swept = 0
    while swept < len(sweep.instances):
        origin, obj = sweep.instances[swept]
        swept += 1
        sweep.sweep_object(f"<{type(obj).__qualname__} from {origin}>", obj)

    sweep_without_client(sweep, funcs + classes)
    if modname.startswith("velmora.vl_ui."):
        sweep_browser_events(sweep, funcs)
        sweep.client = client

    sweep.drain()
    sweep.note("COLLECT")
    gc.collect()
    client.leave()
    try:
        conftest.core.drop_client(client.id)
    except Exception:
        pass
    gc.collect()
    with open(result_path, "w", encoding="utf-8") as f:
        json.dump({"calls": sweep.calls, "faults": sweep.faults}, f, ensure_ascii=True)
    faulthandler.cancel_dump_traceback_later()
    sweep.note("EXIT")


if __name__ == "__main__":
    main()
