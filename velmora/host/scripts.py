"""The app's scripts: the main script and the page scripts of its pages folder.

Each script is compiled once when the host starts and run once per client,
the first time that client opens the page, in a module object of that
client's own: every tab gets its own widgets, state and page hooks. The page
module registry (``velstage.modules``) is process-wide, so it holds one
``PageModule`` per script that forwards to the module of the current client.
"""
import builtins
import os
import types
from dataclasses import dataclass

from ..vl_core import main as _main

__all__ = ["Script", "PageModule", "discover", "run_script", "page_key", "module_name"]

SKIPPED_FOLDERS = ("vl_system",)


def page_key(pagename):
    """The key components of a page carry: "main" or "second_" + path with "___"."""
    if pagename == "main":
        return "main"
    return "second_" + pagename.replace("/", "___")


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

    @property
    def key(self):
        return page_key(self.pagename)

    @property
    def modname(self):
        return module_name(self.pagename)

    @property
    def notify_name(self):
        """The page name as page notifications carry it ("___" for "/")."""
        return self.pagename.replace("/", "___")


def _compile(pagename, path):
    try:
        with open(path, "rb") as f:
            source = f.read()
        return Script(pagename, path, compile(source, path, "exec", dont_inherit=True))
    except (OSError, SyntaxError, ValueError) as e:
        return Script(pagename, path, None, e)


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
        if pagename != "main":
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
        raise script.error
    exec(script.code, module.__dict__)  # noqa: S102  (the app's own script: trusted)
    return module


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
