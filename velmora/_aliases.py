"""Top-level names for the package's own subpackages and modules.

Modules of the package import each other both as ``velmora.vl_core.main`` and
as ``vl_core.main``; both names must reach one module object, or state such as
the outgoing queue and the page registry would exist twice. A finder placed
first on ``sys.meta_path`` answers every top-level name below with the module
of its ``velmora.`` name.
"""
import importlib
import importlib.abc
import importlib.machinery
import sys

ALIASED = frozenset({"vl_core", "vl_ui", "vl_modules", "vl_api", "velstage", "pyramid"})


class _AliasLoader(importlib.abc.Loader):
    def __init__(self, module):
        self._module = module

    def create_module(self, spec):
        return self._module

    def exec_module(self, module):
        # The import system stamps the alias spec on the module; keep its own.
        module.__spec__ = self._original_spec

    def _keep(self, spec):
        self._original_spec = spec
        return self


class AliasFinder(importlib.abc.MetaPathFinder):
    def find_spec(self, fullname, path=None, target=None):
        if fullname.partition(".")[0] not in ALIASED:
            return None
        real_name = "velmora." + fullname
        module = sys.modules.get(real_name)
        if module is None:
            try:
                module = importlib.import_module(real_name)
            except ModuleNotFoundError as e:
                if e.name == real_name:
                    return None
                raise
        loader = _AliasLoader(module)._keep(getattr(module, "__spec__", None))
        spec = importlib.machinery.ModuleSpec(fullname, loader)
        return spec


_finder = AliasFinder()


def install():
    if _finder not in sys.meta_path:
        sys.meta_path.insert(0, _finder)
