"""Handles over component records."""
from . import main as _main

__all__ = ["props"]

_set_attribute = object.__setattr__


class props:
    """Handle over one ``ComponentRecord``: ``id`` and ``update_cm()``."""

    def __init__(self, record):
        # Stored past any __setattr__ a handle class defines, and without
        # asking for __dict__ (an object keeps these inline until then).
        _set_attribute(self, "resource", record)
        _set_attribute(self, "id", record["id"])

    def update_cm(self):
        return _main.update_cm(self.id)
