"""Event dispatch: the native dispatchers against the same steps in plain Python.

Each round awaits N events on one component inside one coroutine, so the
loop's own overhead is shared by both sides. Printed: microseconds per event
and the ratio native / Python (below 1 is faster).
"""
import asyncio
import inspect
import io
import os
import sys
import time
import traceback

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))

import velmora  # noqa: E402,F401  (aliases)
from velmora.vl_core import main as core  # noqa: E402
import velstage as vl  # noqa: E402
from velmora.vl_modules import handlers, syncdispatch  # noqa: E402

N = 20000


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


def measure(dispatch, state, cid, front):
    async def many():
        start = time.perf_counter()
        for _ in range(N):
            await dispatch(state, cid, "click", 1, front, b"")
        return time.perf_counter() - start

    return min(asyncio.run(many()) for _ in range(3)) / N * 1e6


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
        native = measure(syncdispatch.handle_component_event, state, record["id"], {"a": 1})
        python = measure(python_dispatch, state, record["id"], {"a": 1})
        print(f"{'syncdispatch, ' + name:38} {native:10.2f} {python:10.2f} {native / python:6.2f}")
    # the threaded dispatcher keeps database work inline; its test reads the source
    record = manager.add_component("vuetify", content={"template": "", "options": {}},
                                   handlers={"click": save_db})
    native = measure(handlers.handle_component_event, state, record["id"], {})
    base = measure(python_dispatch, state, record["id"], {})
    print(f"{'handlers, inline database handler':38} {native:10.2f} {base:10.2f} {native / base:6.2f}"
          "  (baseline without the database test)")


if __name__ == "__main__":
    main()
