"""Last-resort reporting of errors raised by page hooks and app code."""
import traceback

__all__ = ["my_error_handle", "describe", "notify_app_error"]


async def my_error_handle(e):
    """Print the error with its traceback on the server console."""
    traceback.print_exception(type(e), e, e.__traceback__)
    return None


def describe(error):
    """The exception's type and message, as a traceback's last line gives them.

    ``KeyError: 'missing'`` rather than ``'missing'``: the message alone often
    says nothing (a missing key, an empty assertion). The type is qualified by
    its module unless it is a builtin or the app's own main script's.
    """
    kind = type(error)
    name = kind.__qualname__
    module = kind.__module__
    if module not in ("builtins", "__main__"):
        name = f"{module if isinstance(module, str) else '<unknown>'}.{name}"
    try:
        text = str(error)
    except Exception:
        text = "<exception str() failed>"
    return f"{name}: {text}" if text else name


def notify_app_error(error, notify=None):
    """One "App Error" notification naming the error, to the current client.

    Through ``notify`` (the main API's) when given, else as the command frame
    that ``notify`` sends.
    """
    text = describe(error)
    if notify is not None:
        notify(title="App Error", msg=text, type="error")
        return
    from ..vl_core import utils
    utils.send_message("notify", {"title": "App Error", "msg": text, "type": "error", "duration": 4500,
                                  "position": "top-right", "dangerouslyUseHTMLString": False})
