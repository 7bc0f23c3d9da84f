"""Event dispatch: the native dispatchers against the same steps in plain Python.

Each round awaits events on components inside one coroutine, so the loop's
own overhead is shared by both sides. Printed: microseconds per event and the
ratio native / Python (below 1 is faster).

The threaded dispatcher decides for every synchronous handler whether it runs
inline (database work) or on a worker; that decision reads the handler's name,
parameters and source text. It is measured twice per handler kind:
- "first": one event each on many fresh handlers, as a page that builds its
  widgets (and their closures, bound methods, partials) does; the row with
  "code of its own" gives each handler a new code object, which is what a
  handler costs the very first time its code is seen;
- "repeat": many events on one handler.
Worker-bound kinds run with `vl.thread` replaced by a direct call, so the
figures are the dispatcher's own cost, not the thread pool's.
"""
import asyncio
import functools
import inspect
import io
import os
import sys
import time
import traceback
import types

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))

import velmora  # noqa: E402,F401  (aliases)
from velmora.vl_core import main as core  # noqa: E402
import velstage as vl  # noqa: E402
from velmora.vl_modules import handlers, syncdispatch  # noqa: E402

N = 20000
FRESH = 2000

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))
try:
    import _dispatch_probe as probe  # test-only module: kit closures as handlers
except ImportError:
    probe = None


async def python_dispatch(session_state, target_id, type, value, front_data, binary_data):
    """The baseline: the single-threaded dispatcher's steps, written in Python."""
    components = vl.get_active_components(session_state)
    if target_id not in components or not components[target_id]["handlers"]:
        return None
    page = components[target_id]["page"]
    if page not in ("second_system_custom_footer", "second_system_custom_header"):
        vl.set_context_var(vl.context_page, page)
        vl.config.cp = page
    if type not in components[target_id]["handlers"]:
        return None
    try:
        handler = components[target_id]["handlers"][type]
        if handler is None:
            return None
        session_state["cid"] = target_id
        argcount = len(inspect.getfullargspec(handler).args)
        if argcount == 0:
            args = ()
        elif argcount == 1:
            event = vl.Event()
            event.value = value
            event.data = front_data
            event.bytes_io = io.BytesIO(binary_data) if binary_data else io.BytesIO()
            event.bytes_len = len(binary_data) if binary_data else 0
            options = components[target_id]["content"].get("options", {})
            extra = options.get("eventData")
            if extra is not None:
                if isinstance(event.data, dict) and isinstance(extra, dict):
                    event.data = {**event.data, **extra}
                else:
                    event.data = {"frontend_data": event.data, "component_data": extra}
            args = (event,)
        else:
            args = (session_state, value)
        if inspect.iscoroutinefunction(handler):
            await handler(*args)
        else:
            handler(*args)
    except Exception as e:
        print(f"\n\nAn error occurred in event handler: {e}\n\n")
        traceback.print_exc()
        vl.notify(title="App Error", msg=str(e), type="error")
    return None


def save_db(event):
    pass


class Store:
    def save_db(self, state, value):
        pass


class DbCallable:
    def __call__(self, state, value):
        pass


def fresh_coroutine():
    async def save_db_later(event):
        pass
    return save_db_later


def fresh_function():
    def save_db(event):
        pass
    return save_db


# kind -> factory of a fresh handler of that kind
def fresh_code():
    return types.FunctionType(save_db.__code__.replace(), globals())


KINDS = {
    "plain function, code of its own": fresh_code,
    "plain function (db name)": fresh_function,
    "lambda (db parameter)": lambda: (lambda db: None),
    "bound method (db name)": lambda: Store().save_db,
    "partial (db in its text)": lambda: functools.partial(save_db),
    "callable object (db in its text)": DbCallable,
    "coroutine function": fresh_coroutine,
}
if probe is not None:
    KINDS["kit closure (worker)"] = lambda: probe.recorder([], 1)


def measure_repeat(dispatch, state, cid, front):
    async def many():
        start = time.perf_counter()
        for _ in range(N):
            await dispatch(state, cid, "click", 1, front, b"")
        return time.perf_counter() - start

    return min(asyncio.run(many()) for _ in range(3)) / N * 1e6


def measure_first(dispatch, state, record, factory):
    """One event per fresh handler, put into the same component's table."""
    table = record["handlers"]

    def once():
        fresh = [factory() for _ in range(FRESH)]

        async def each():
            start = time.perf_counter()
            for handler in fresh:
                table["click"] = handler
                await dispatch(state, record["id"], "click", 1, {}, b"")
            return time.perf_counter() - start

        return asyncio.run(each())

    return min(once() for _ in range(3)) / FRESH * 1e6


def main():
    clientid = "bench-client"
    state = core.new_client(clientid)
    core.ctx_clientid.set(clientid)
    manager = core.cm_pools[clientid]
    cases = {
        "no-argument handler": (lambda: None, {}),
        "Event handler, merged data": (lambda e: None, {"eventData": {"k": 1}}),
    }
    print(f"{'case':38} {'native us':>10} {'python us':>10} {'ratio':>6}")
    for name, (handler, options) in cases.items():
        record = manager.add_component("vuetify", content={"template": "", "options": options},
                                       handlers={"click": handler})
        native = measure_repeat(syncdispatch.handle_component_event, state, record["id"], {"a": 1})
        python = measure_repeat(python_dispatch, state, record["id"], {"a": 1})
        print(f"{'syncdispatch, ' + name:38} {native:10.2f} {python:10.2f} {native / python:6.2f}")

    print()
    print("handlers (threaded): the inline-or-worker decision, per handler kind")
    print(f"{'kind':34} {'first us':>9} {'repeat us':>10} {'python us':>10} {'repeat/py':>9}")
    real_thread = vl.thread
    vl.thread = lambda call: call
    try:
        for name, factory in KINDS.items():
            record = manager.add_component("vuetify", content={"template": "", "options": {}},
                                           handlers={"click": None})
            first = measure_first(handlers.handle_component_event, state, record, factory)
            record["handlers"]["click"] = factory()
            repeat = measure_repeat(handlers.handle_component_event, state, record["id"], {})
            base = measure_repeat(python_dispatch, state, record["id"], {})
            print(f"{name:34} {first:9.2f} {repeat:10.2f} {base:10.2f} {repeat / base:9.2f}")
    finally:
        vl.thread = real_thread
    print("(python: the same steps without the database test)")


if __name__ == "__main__":
    main()
