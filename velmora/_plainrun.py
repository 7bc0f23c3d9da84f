"""``python app.py``: the script makes its widgets and ends, nothing serves
them and nothing is said. When the script run that way imported the
package itself and made widgets, and no server was started, one line at
exit names the command that serves it: on a terminal only, so pipes and
logs of scripts that use the package on purpose stay as they were."""
import atexit
import os
import sys


_PACKAGE = os.path.dirname(os.path.abspath(__file__)) + os.sep


def _importer():
    """The frame that imports the package (past the package's own and the
    import system's)."""
    frame = sys._getframe(1)
    while frame is not None and (frame.f_code.co_filename.startswith(("<frozen importlib", _PACKAGE))):
        frame = frame.f_back
    return frame


def _script_run_by_path():
    main = sys.modules.get("__main__")
    if main is None or getattr(main, "__spec__", None) is not None:
        return None  # python -m ..., the interactive interpreter
    return getattr(main, "__file__", None)


def _hint(script):
    if "velmora.host.server" in sys.modules:
        return  # it served, or meant to
    core = sys.modules.get("velmora.vl_core.main")  # no widget was made without it
    try:
        made = core is not None and bool(core.cm.components)
    except Exception:
        return
    if not made:
        return
    name = os.path.relpath(script) if not os.path.isabs(script) else os.path.basename(script)
    print(f"velmora: {name} ran without a server, so its widgets went nowhere: serve it with "
          f"`velmora run {name}` (or `python -m velmora run {name}`; `./dev run {name}` in a "
          "checkout) and open the address it prints", file=sys.stderr)


def install():
    script = _script_run_by_path()
    if script is None:
        return
    importer = _importer()
    if importer is None or importer.f_globals is not sys.modules["__main__"].__dict__:
        return
    try:
        tty = sys.stderr is not None and sys.stderr.isatty()
    except (ValueError, OSError):
        tty = False
    if tty:
        atexit.register(_hint, script)
