"""The app's scripts: the main script and the page scripts of its pages folder.

Each script is compiled when the host starts and again whenever a tab opens
it after its file changed (size or modification time), so the pages folder is
served as it is on disk; a page file added later is found when a tab asks
for it. A script runs once per client, the first time that client opens the
page (again after its file changed), in a module object of that client's
own: every tab gets its own widgets, state and page hooks. The page module
registry (``velstage.modules``) is process-wide, so it holds one
``PageModule`` per script that forwards to the module of the current client.
"""
import builtins
import difflib
import functools
import linecache
import logging
import os
import re
import threading
import traceback
import types
from collections import Counter
from dataclasses import dataclass

from ..vl_core import main as _main
from ..vl_modules.errors import is_app_file, library_dirs

__all__ = ["Script", "PageModule", "discover", "run_script", "page_key", "module_name",
           "page_path", "load", "is_current", "app_frames", "failure", "running_in"]

SKIPPED_FOLDERS = ("vl_system",)

log = logging.getLogger("velmora.host")


page_key = _main.page_key


def module_name(pagename):
    """The name a page's module is registered under: "main" or "pages." + dotted path."""
    if pagename == "main":
        return "main"
    return "pages." + pagename.replace("/", ".")


@dataclass
class Script:
    pagename: str          # "main" or "reports/daily"
    path: str
    code: types.CodeType | None
    error: BaseException | None = None
    stamp: tuple | None = None     # (size, mtime) of the file that was compiled
    # False when the compiled text has no ''' at all, so no header to read
    # (the header reader stays unloaded for such an app)
    may_have_header: bool = True

    @property
    def key(self):
        return page_key(self.pagename)

    @property
    def modname(self):
        return module_name(self.pagename)

    @functools.cached_property
    def title(self):
        """What the browser tab is titled while it shows the page: the title
        the page's header gives it (its ``title:`` line), else, for a page of
        the pages folder, its file's name, as the sidebar lists it; None for a
        main script without one."""
        record = _header(self.path) if self.may_have_header else None
        title = record.get("title") if isinstance(record, dict) else None
        if isinstance(title, str) and title:
            return title
        return None if self.pagename == "main" else self.pagename.rsplit("/", 1)[-1]

    @property
    def notify_name(self):
        """The page name as page notifications carry it ("___" for "/")."""
        return _main.folder_form(self.pagename)


def _header(path):
    # The sidebar reads the header with this; a build without it has no titles.
    try:
        from ..vl_modules.menu import extract_yaml_header
    except ImportError:
        return None
    return extract_yaml_header(path)


def _stamp(path):
    try:
        st = os.stat(path)
    except OSError:
        return None
    return (st.st_size, st.st_mtime_ns)


def _compile(pagename, path):
    stamp = _stamp(path)
    try:
        with open(path, "rb") as f:
            source = f.read()
        _say_where_the_header_goes(path, source)
        return Script(pagename, path, compile(source, path, "exec", dont_inherit=True), stamp=stamp,
                      may_have_header=b"'''" in source)
    except (OSError, SyntaxError, ValueError) as e:
        return Script(pagename, path, None, e, stamp=stamp)


_HEADER_KEYS = re.compile(rb"(?i)(title|order_name|hidden):")
_SINGLE, _DOUBLE = b"'" * 3, b'"' * 3


def _say_where_the_header_goes(path, source):
    """A title: line in a block of double quotes at the top (a doc string, as
    one writes it) is not read: the sidebar and the tab's title read the
    first block of single quotes only. The console says so."""
    top = source.lstrip()
    if _SINGLE in source or not top.startswith(_DOUBLE):
        return
    if _HEADER_KEYS.search(top[3:].split(_DOUBLE, 1)[0]):
        log.warning("%s: its title: (or order_name:, hidden:) line is in a block of %s, which is not "
                    "read: write the block with %s instead", os.path.basename(path), _DOUBLE.decode(),
                    _SINGLE.decode())


def load(pagename, path):
    """The script at ``path`` compiled now (with its error, if it has one)."""
    linecache.checkcache(path)
    return _compile(pagename, path)


def is_current(script):
    """True while the script's file has the size and time it was compiled at."""
    return script.stamp is not None and _stamp(script.path) == script.stamp


def _is_page_part(part):
    return bool(part) and part not in (".", "..") and "\\" not in part and "\0" not in part


def page_path(pages_dir, pagename):
    """The file of page ``pagename`` ("about", "reports/daily") or None.

    The name comes from a browser: it only ever selects a page script that
    the pages folder holds by the rules of ``_page_files`` (two levels, no
    hidden or system folders), and never a file that a link leads out of
    the folder to.
    """
    if not isinstance(pagename, str) or pagename == "main":
        return None
    parts = pagename.split("/")
    if len(parts) > 2 or not all(_is_page_part(p) for p in parts):
        return None
    if len(parts) == 1 and parts[0] == "__init__":
        return None
    if len(parts) == 2 and (parts[0].startswith(".") or parts[0] in SKIPPED_FOLDERS):
        return None
    path = os.path.join(pages_dir, *parts[:-1], parts[-1] + ".py")
    if not os.path.isfile(path):
        return None
    root = os.path.realpath(pages_dir)
    if os.path.commonpath([root, os.path.realpath(path)]) != root:
        return None
    return path


def _page_files(pages_dir):
    """(page name, path) of every page script, two levels deep."""
    try:
        names = sorted(os.listdir(pages_dir))
    except OSError:
        return []
    found = []
    for name in names:
        path = os.path.join(pages_dir, name)
        if name.endswith(".py") and name != "__init__.py" and os.path.isfile(path):
            found.append((name[:-3], path))
    for name in names:
        folder = os.path.join(pages_dir, name)
        if name.startswith(".") or name in SKIPPED_FOLDERS or not os.path.isdir(folder):
            continue
        try:
            inner = sorted(os.listdir(folder))
        except OSError:
            continue
        for file in inner:
            path = os.path.join(folder, file)
            if file.endswith(".py") and os.path.isfile(path):
                found.append((name + "/" + file[:-3], path))
    return found


def pages_like(pages_dir, pagename):
    """The app's page names that ``pagename`` may have meant ("Settings",
    "pages/settings.py" for "settings"), closest first: for the console's
    line about a page that is not found. A long name is not compared."""
    if not isinstance(pagename, str) or len(pagename) > 200:
        return []
    names = ["main"] + [name for name, _ in _page_files(pages_dir)]
    by_lower = {name.lower(): name for name in names}
    wanted = pagename.lower().removesuffix(".py")
    close = difflib.get_close_matches(wanted, list(by_lower), n=3, cutoff=0.6)
    return [by_lower[name] for name in close]


def discover(app_path, pages_dir):
    """Compile the main script and the page scripts; page name -> ``Script``.

    A main script that cannot be read or compiled is an error; a page script
    that cannot is kept with its error, reported when a client opens it.
    """
    main_script = _compile("main", app_path)
    if main_script.error is not None:
        raise main_script.error
    scripts = {"main": main_script}
    for pagename, path in _page_files(pages_dir):
        if page_path(pages_dir, pagename) == path:
            scripts[pagename] = _compile(pagename, path)
    return scripts


def run_script(script, modules):
    """Run ``script`` in a new module stored in ``modules`` (the client's own).

    The caller makes the client and the page current; the script's own
    exceptions reach the caller.
    """
    module = types.ModuleType(script.modname)
    module.__file__ = script.path
    module.__builtins__ = builtins
    modules[script.modname] = module
    if script.error is not None:
        # the same error object each time: without its old traceback
        raise script.error.with_traceback(None)
    thread = threading.get_ident()
    _running[thread] += 1
    try:
        exec(script.code, module.__dict__)  # noqa: S102  (the app's own script: trusted)
    finally:
        _running[thread] -= 1
        if not _running[thread]:
            del _running[thread]
    return module


# The scripts running now, by thread: a tab's first visit runs its script on
# the loop's thread, which serves nothing else until it ends (a slow import,
# a long first computation), so the run command's Ctrl+C says what it waits for.
_running = Counter()


def running_in(thread):
    """True while a script runs on the thread of identity ``thread``."""
    return thread in _running


def _shown_path(filename, app_dir):
    if app_dir:
        rel = os.path.relpath(os.path.realpath(filename), os.path.realpath(app_dir))
        if not rel.startswith(".."):
            return rel
    return filename


def app_frames(error, app_dir=None):
    """The frames of ``error``'s traceback in the app's own code, outermost first.

    Each is {"file", "line", "name", "code"}: the file shown relative to
    ``app_dir`` when inside it; frames of the framework, the standard library
    and installed packages are left out. A syntax error adds the place it
    names, which no frame holds.
    """
    libraries = library_dirs()
    frames = []
    for summary in traceback.extract_tb(error.__traceback__):
        if is_app_file(summary.filename, libraries):
            frames.append({"file": _shown_path(summary.filename, app_dir), "line": summary.lineno,
                           "name": summary.name, "code": (summary.line or "").strip()})
    if isinstance(error, SyntaxError) and error.filename and is_app_file(error.filename, libraries):
        frames.append({"file": _shown_path(error.filename, app_dir), "line": error.lineno,
                       "name": "", "code": (error.text or "").strip()})
    return frames


def _message(error):
    if isinstance(error, SyntaxError):
        return str(error.msg)
    try:
        return str(error)
    except Exception:
        return f"<{type(error).__name__} whose text cannot be shown>"


def _type_name(error):
    kind = type(error)
    module = getattr(kind, "__module__", "builtins")
    return kind.__qualname__ if module in ("builtins", "__main__") else f"{module}.{kind.__qualname__}"


def failure(script, error, app_dir=None):
    """What a tab shows in place of a page whose script failed: the "page_error" payload."""
    return {"page": script.key, "pagename": script.pagename, "type": _type_name(error),
            "message": _message(error), "frames": app_frames(error, app_dir)}


class PageModule(types.ModuleType):
    """The registry's entry for one script: the current client's module of it.

    ``clients_modules(clientid)`` gives a client's mapping of module name to
    module, or None; with no current client, or one that has not opened the
    page yet, the entry lists nothing and has no attributes of the script.
    """

    def __init__(self, name, path, clients_modules):
        super().__init__(name)
        self.__file__ = path
        object.__setattr__(self, "_clients_modules", clients_modules)

    def _current(self):
        modules = self._clients_modules(_main.ctx_clientid.get())
        if modules is None:
            return None
        return modules.get(self.__name__)

    def __getattr__(self, attr):
        module = self._current()
        if module is None or attr.startswith("__"):
            raise AttributeError(f"page module {self.__name__!r} has no attribute {attr!r} for this client")
        return getattr(module, attr)

    def __dir__(self):
        module = self._current()
        return sorted(set(dir(module))) if module is not None else []
