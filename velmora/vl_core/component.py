"""Handles over component records."""
from . import main as _main

__all__ = ["props"]


class props:
    """Handle over one ``ComponentRecord``: ``id`` and ``update_cm()``."""

    def __init__(self, record):
        self.__dict__["resource"] = record
        self.__dict__["id"] = record["id"]

    def update_cm(self):
        return _main.update_cm(self.id)
