"""What the dispatcher and page-notification tests run against.

The dispatcher modules reach the main API module as ``velstage``. When the
real one imports, the tests use it; until then a stand-in with the same call
shapes (``stand_in_velstage``) is put in ``sys.modules`` under both names for
each test, and taken out again afterwards so no other test sees it.
Setting VELMORA_DISPATCH_STANDIN=1 runs the tests against the stand-in even
when the real module imports.
"""
import importlib
import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))

import stand_in_velstage  # noqa: E402
from dispatch_support import CountingVar, Workers  # noqa: E402

_NAMES = ("velstage", "velmora.velstage")


def _real_velstage():
    try:
        module = importlib.import_module("velmora.velstage")
    except Exception:  # not built yet, or broken midway
        for name in _NAMES:
            if sys.modules.get(name) is not None and not hasattr(sys.modules[name], "thread"):
                sys.modules.pop(name, None)
        return None
    needed = ("thread", "notify", "refresh_page", "modules", "get_active_components")
    return module if all(hasattr(module, n) for n in needed) else None


REAL = None if os.environ.get("VELMORA_DISPATCH_STANDIN") == "1" else _real_velstage()


@pytest.fixture
def vl(monkeypatch):
    """The main API module the dispatcher modules see, for this test."""
    module = REAL
    if module is None:
        module = stand_in_velstage
        for name in _NAMES:
            monkeypatch.setitem(sys.modules, name, module)
    # process-wide state the code under test writes
    monkeypatch.setattr(module.config, "cp", module.config.cp)
    saved = dict(module.modules._data)
    yield module
    module.modules._data.clear()
    module.modules._data.update(saved)


def _load(name, vl):
    module = importlib.import_module(name)
    if module.vl is not vl:
        pytest.fail(f"{name} was imported with another velstage than this test's")
    return module


@pytest.fixture
def handlers(vl):
    return _load("velmora.vl_modules.handlers", vl)


@pytest.fixture
def syncdispatch(vl):
    return _load("velmora.vl_modules.syncdispatch", vl)


@pytest.fixture
def pages(vl):
    return _load("velmora.vl_modules.pages", vl)


@pytest.fixture
def workers(vl, monkeypatch):
    return Workers(vl, monkeypatch)


@pytest.fixture
def page_writes(vl, monkeypatch):
    """Every write of the current page, in order: the context variable's sets and config.cp's."""
    from velmora.vl_core import main as core
    var = CountingVar(core.context_page)
    for module in {core, vl}:
        monkeypatch.setattr(module, "context_page", var)
    cp_writes = []

    def counting_setattr(config, name, value):
        if name == "cp":
            cp_writes.append(value)
        object.__setattr__(config, name, value)

    monkeypatch.setattr(type(vl.config), "__setattr__", counting_setattr)
    return var, cp_writes
