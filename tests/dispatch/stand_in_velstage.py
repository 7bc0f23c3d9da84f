"""A stand-in for the main API module, used while the real one is not built.

Only what the dispatcher and the page notifications use, with the call
shapes and behaviour of the real module: ``thread`` runs the call on the
loop's default executor for the calling client, reports an error as one
"App Error" notification and refreshes the page afterwards; ``notify`` and
``refresh_page`` send through the platform layer's ``send_message``, so the
frames reach the client's recording socket either way.
"""
import asyncio
import functools
import inspect
import traceback

from velmora.vl_core import main as _core
from velmora.vl_core import utils as _utils

get_active_components = _core.get_active_components
get_state_copy = _core.get_state_copy
set_context_var = _core.set_context_var
get_context_var = _core.get_context_var
ctx_clientid = _core.ctx_clientid
context_page = _core.context_page
config = _core.config
session = _core.session
Event = _utils.Event
util = _utils.util


class mymodules:
    def __init__(self):
        self._data = {}

    def get(self, pagename):
        return self._data.get(pagename)

    def add(self, pagename, value):
        if pagename == "_data":
            self._data = value
        else:
            self._data[pagename] = value


modules = mymodules()


def notify(title, msg, type="", duration=4500, position="top-right", dangerouslyUseHTMLString=False):
    _utils.send_message("notify", {"title": title, "msg": msg, "type": type, "duration": duration,
                                   "position": position,
                                   "dangerouslyUseHTMLString": dangerouslyUseHTMLString})


def refresh_page(pagename="", **kwargs):
    taskid = kwargs.get("taskid")
    state = session.get_session_state()
    if "session_state" in kwargs:
        state = kwargs["session_state"]
    active = get_active_components(state, taskid)
    components = {}
    for cid, record in active.items():  # what the browser lacks, as the real one sends
        if record.get("sent") is not True:
            record["sent"] = True
            components[cid] = _core.wire_record(record)
    _utils.send_message("server_mutation", {"mutations": state.mutations(),
                                            "components": components})


def refresh(pagename="", **kwargs):
    return refresh_page(pagename, **kwargs)


def execute_func_with_error_handling(func, args, kwargs, client_id, task_id, loop,
                                     default_start, default_end):
    try:
        default_start(client_id, task_id, loop)
        return func(*args, **kwargs)
    except Exception as e:
        traceback.print_exc()
        notify(title="App Error", msg=str(e), type="error")
        return None
    finally:
        default_end()


def thread(func):
    def default_start(client_id=0, task_id=0, loop=None):
        set_context_var(ctx_clientid, client_id)

    def default_end():
        refresh_page()

    @functools.wraps(func)
    def wrapper(*args, **kwargs):
        client_id = get_context_var(ctx_clientid)
        loop = asyncio.get_running_loop()
        task_id = id(asyncio.current_task())
        return loop.run_in_executor(None, lambda: execute_func_with_error_handling(
            func, args, kwargs, client_id, task_id, loop, default_start, default_end))

    wrapper.__signature__ = inspect.signature(func)
    return wrapper
