"""``python -m`` for the package's extension modules that act as a program.

runpy runs a module from the code object its loader hands out, and an
extension module has none: ``python -m velmora.pyramid`` alone stops with
"No code object available". For the modules listed here a finder gives an
extension loader whose code loads the library again under the name
``__main__``; the module's own initialisation then sees ``__name__ ==
"__main__"`` and runs itself, as a Python script would.
"""
import importlib.machinery
import sys

RUNNABLE = frozenset({"velmora.pyramid"})


def _load_as_main():
    # runpy executes this code in the namespace it prepared for __main__,
    # whose __spec__ is the extension module's own ModuleSpec.
    import importlib.machinery
    import importlib.util

    origin = __spec__.origin  # noqa: F821
    loader = importlib.machinery.ExtensionFileLoader("__main__", origin)
    found = importlib.util.spec_from_file_location("__main__", origin, loader=loader)
    loader.exec_module(importlib.util.module_from_spec(found))


class _MainLoader(importlib.machinery.ExtensionFileLoader):
    def get_code(self, fullname):
        return _load_as_main.__code__


class RunnableFinder:
    @staticmethod
    def find_spec(fullname, path=None, target=None):
        if fullname not in RUNNABLE:
            return None
        found = importlib.machinery.PathFinder.find_spec(fullname, path)
        if found is not None and type(found.loader) is importlib.machinery.ExtensionFileLoader:
            found.loader = _MainLoader(found.loader.name, found.loader.path)
        return found


def install():
    """Put the finder just before the path finder (after any alias finder)."""
    if RunnableFinder in sys.meta_path:
        return
    try:
        at = sys.meta_path.index(importlib.machinery.PathFinder)
    except ValueError:
        at = len(sys.meta_path)
    sys.meta_path.insert(at, RunnableFinder)
