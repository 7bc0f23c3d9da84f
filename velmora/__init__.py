"""velmora: a server-side UI framework for Python with a native core.

``import velmora as vl`` gives the main API (``vl.button``, ``vl.columns``,
``vl.State`` ...).
"""
import importlib.util as _util

from ._aliases import install as _install_aliases
from . import _deferred, _plainrun, _runmain

_install_aliases()
_runmain.install()
_plainrun.install()
for _library in _deferred.LIBRARIES:
    _deferred.defer(_library)


def _exists(name):
    try:
        return _util.find_spec(name) is not None
    except ModuleNotFoundError:
        return False


if _exists("velmora.velstage"):
    from .velstage import *  # noqa: F401,F403
    from . import velstage as _velstage

    for _name in dir(_velstage):
        if not _name.startswith("__"):
            globals().setdefault(_name, getattr(_velstage, _name))
    # widgets that only the package names (the slot shortcuts reach them here)
    from . import vl_ui as _vl_ui

    for _name in _vl_ui.EXTRA_NAMES:
        globals().setdefault(_name, getattr(_vl_ui, _name))
    del _name
