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
import types

ALIASED = frozenset({"vl_core", "vl_ui", "vl_modules", "vl_api", "velstage", "pyramid"})

_KEEP = "__alias_keep__"


class _AliasedPackage(types.ModuleType):
    """A package whose own names survive the aliasing of its submodules.

    The import system binds a submodule on its package whenever the submodule
    is first imported under a new name, and an alias is a new name: importing
    ``vl_core.vuetify`` would replace the class ``vuetify`` that the package
    binds itself. The alias loader marks that one binding to be skipped.
    """

    def __setattr__(self, name, value):
        keep = self.__dict__.get(_KEEP)
        if keep is not None and keep.get(name) is value:
            del keep[name]
            return
        super().__setattr__(name, value)


class _AliasLoader(importlib.abc.Loader):
    def __init__(self, module, alias):
        self._module = module
        self._alias = alias

    def create_module(self, found):
        return self._module

    def exec_module(self, module):
        # The import system stamps the alias's ModuleSpec on the module; keep its own.
        module.__spec__ = self._original
        self._keep_parent_binding(module)

    def _keep_parent_binding(self, module):
        parent_name, _, child = self._alias.rpartition(".")
        parent = sys.modules.get(parent_name) if parent_name else None
        if parent is None or parent.__dict__.get(child, module) is module:
            return
        if type(parent) is types.ModuleType:
            parent.__class__ = _AliasedPackage
        if isinstance(parent, _AliasedPackage):
            parent.__dict__.setdefault(_KEEP, {})[child] = module

    def _keep(self, original):
        self._original = original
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
        loader = _AliasLoader(module, fullname)._keep(getattr(module, "__spec__", None))
        found = importlib.machinery.ModuleSpec(fullname, loader)
        if sys.modules.get(fullname) is module:
            # A nested import registered the alias while the module loaded
            # (a submodule importing its package by the alias name). The
            # import system then takes the module's own __spec__ for this
            # name and would execute the module a second time, as a new
            # object; give it the alias's ModuleSpec instead (exec_module restores).
            module.__spec__ = found
        return found


_finder = AliasFinder()


def install():
    if _finder not in sys.meta_path:
        sys.meta_path.insert(0, _finder)
