"""pandas and numpy, which the main API and the table widgets bind at import,
run only when something first uses them.

Running them costs a server some 55 MB of resident memory and about half a
second at start, and a page of buttons and texts never needs them. A library
that is not installed still fails the import at once (the import system's
finders are asked for it here); one that is installed goes into ``sys.modules``
as its own module object, holding only its name, import record, loader and file. The first read of
anything else (an attribute, a submodule import, which asks for ``__path__``)
runs the library's code in that very object under the import system's lock
for its name, and from then on it is the library's ordinary module: every
holder (``velstage.pd``, the app's own ``import pandas as pd``) has the same
object.
"""
import importlib.util
import sys
import threading
import types
from importlib import _bootstrap

__all__ = ["defer", "imported_by", "run_soon", "LIBRARIES"]

LIBRARIES = ("numpy", "pandas")
# what a library cannot run without: when one is missing, the library is
# imported at once, so that its import fails where it would have
_NEEDS = {"pandas": ("numpy", "dateutil")}

# what a deferred module holds back until it runs: without __path__ an import
# of a submodule reads it from the module, which runs the library first
_HELD_BACK = ("__path__",)
_held: dict[str, dict] = {}
_running: set[str] = set()


class _Deferred(types.ModuleType):
    def __getattr__(self, name):
        _run(self)
        return types.ModuleType.__getattribute__(self, name)

    def __dir__(self):
        _run(self)
        return types.ModuleType.__dir__(self)


def _run(module):
    name = types.ModuleType.__getattribute__(module, "__name__")
    with _bootstrap._ModuleLockManager(name):
        # another thread ran it while this one waited; or this thread is
        # running it now and its own code reads a name not yet bound
        if type(module) is not _Deferred or name in _running:
            return
        found = types.ModuleType.__getattribute__(module, "__spec__")
        _running.add(name)
        # as during an ordinary import: another thread's `import` of it waits
        found._initializing = True
        try:
            module.__dict__.update(_held.get(name, {}))
            found.loader.exec_module(module)
        finally:
            found._initializing = False
            _running.discard(name)
        _held.pop(name, None)
        module.__class__ = types.ModuleType


def defer(name):
    """Put ``name`` in ``sys.modules`` as a module that runs at its first use.

    Nothing happens for a module imported already, or one that is missing or
    lacks a library it needs: its ordinary import then fails where it would
    have."""
    if name in sys.modules or not all(map(_installed, _NEEDS.get(name, ()))):
        return
    found = _find(name)
    if found is None or found.loader is None or not hasattr(found.loader, "exec_module"):
        return
    module = importlib.util.module_from_spec(found)
    if type(module) is not types.ModuleType:
        return
    _held[name] = {key: module.__dict__.pop(key) for key in _HELD_BACK if key in module.__dict__}
    module.__class__ = _Deferred
    sys.modules[name] = module


def _find(name):
    try:
        return importlib.util.find_spec(name)
    except (ImportError, ValueError):
        return None


def _installed(name):
    return sys.modules[name] is not None if name in sys.modules else _find(name) is not None


def imported_by(codes):
    """The deferred libraries that these compiled scripts import by name
    (``import pandas``, ``from numpy import ...``, in any of their functions)."""
    wanted, seen = set(), set()
    stack = list(codes)
    while stack:
        code = stack.pop()
        if not isinstance(code, types.CodeType) or id(code) in seen:
            continue
        seen.add(id(code))
        wanted.update(name.partition(".")[0] for name in code.co_names
                      if name.partition(".")[0] in _held)
        stack.extend(const for const in code.co_consts if isinstance(const, types.CodeType))
    return sorted(wanted)


def run_soon(names):
    """Run the deferred libraries ``names`` on a thread of their own now, so
    that an app that imports them finds them ready (its first use waits for
    the run under way) without holding up the server's start."""
    modules = [sys.modules.get(name) for name in names]
    modules = [m for m in modules if type(m) is _Deferred]
    if not modules:
        return None
    thread = threading.Thread(target=_run_all, args=(modules,), name="velmora-libraries", daemon=True)
    thread.start()
    return thread


def _run_all(modules):
    for module in modules:
        try:
            _run(module)
        except Exception:  # noqa: BLE001  (the app's own first use raises it again, where it is seen)
            return
