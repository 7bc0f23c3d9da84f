"""Stand-ins the host uses while the event and page modules cannot be imported.

``velmora.vl_modules.handlers`` and ``velmora.vl_modules.pages`` are the real
entry points; when either is missing (a partial build) the host still routes a
click to its handler, with the same arity rule but run inline on the loop, and
ignores page notifications. The host logs when it falls back.
"""
import inspect
import io
import traceback

from ..vl_core import utils as _utils
from ..vl_core import main as _main
from ..vl_modules.errors import notify_app_error

__all__ = ["handle_component_event", "front_notify"]

# where the last dispatch ran its handler, as the real dispatcher tells it
_last_run = None


def _how_handler_ran():
    return _last_run


def _event(value, front_data, binary_data):
    return _utils.Event(value=value, data=front_data, bytes_io=io.BytesIO(binary_data or b""),
                        bytes_len=len(binary_data or b""))


async def handle_component_event(session_state, target_id, type, value, front_data, binary_data):
    global _last_run
    _last_run = None
    record = _main.get_active_components(session_state).get(target_id)
    if not record or not record.get("handlers"):
        return None
    handler = record["handlers"].get(type)
    if handler is None:
        return None
    session_state["cid"] = target_id
    ran = "awaited" if inspect.iscoroutinefunction(handler) else "inline"
    try:
        argcount = len(inspect.getfullargspec(handler).args)
        if argcount == 0:
            result = handler()
        elif argcount == 1:
            result = handler(_event(value, front_data, binary_data))
        else:
            result = handler(session_state, value)
        if inspect.isawaitable(result):
            await result
    except Exception as e:
        print("\n\nAn error occurred in event handler: " + str(e) + "\n\n")
        traceback.print_exc()
        notify_app_error(e)
    finally:
        # told again as the dispatch ends: another tab's dispatch may have run
        # while this one awaited its handler
        _last_run = ran
    return None


async def front_notify(session_state, clientid, data):
    return -1
