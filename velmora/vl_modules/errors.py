"""Last-resort reporting of errors raised by page hooks and app code, and
which frames of a traceback are the app's own."""
import functools
import os
import sysconfig
import traceback

__all__ = ["my_error_handle", "describe", "notify_app_error", "app_traceback", "is_app_file", "library_dirs"]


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


@functools.cache  # fixed for the process; asked at every error report
def library_dirs():
    """The folders whose files are not the app's: the package, the standard library, installed packages."""
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))   # the velmora package
    dirs = {here}
    paths = sysconfig.get_paths()
    for name in ("stdlib", "platstdlib", "purelib", "platlib"):
        path = paths.get(name)
        if path:
            dirs.add(os.path.realpath(path))
    return tuple(sorted(dirs))


def is_app_file(filename, libraries):
    if not filename or filename.startswith("<"):
        return False
    real = os.path.realpath(filename)
    return not any(os.path.commonpath([lib, real]) == lib for lib in libraries)


def app_traceback(error):
    """``error``'s traceback from its first frame in the app's own code on: the
    framework's frames that ran the script or the callback say nothing to the
    app's author. None when no frame is the app's (a syntax error names its
    place itself; an error of the package itself keeps every frame)."""
    libraries = library_dirs()
    tb = error.__traceback__
    while tb is not None and not is_app_file(tb.tb_frame.f_code.co_filename, libraries):
        tb = tb.tb_next
    return tb
