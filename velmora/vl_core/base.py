"""Shared objects of the server layer."""
from types import SimpleNamespace

from . import main as _main
from .utils import Event

__all__ = ["base", "vl", "Event"]

# The process-wide store scripts may share values in.
vl = SimpleNamespace(store=_main.store)
base = SimpleNamespace(config=_main.config, vl=vl)
