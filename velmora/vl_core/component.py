"""Handles over component records."""
from . import _registry, main as _main

__all__ = ["props"]


class props:
    """Handle over one ``ComponentRecord``: ``id`` and ``update_cm()``."""

    # __init__(self, record) stores ``resource`` and ``id`` as
    # object.__setattr__ does, past any __setattr__ a handle class defines
    # (every widget makes a handle, so it is native).
    __init__ = _registry.handle_init_over(globals(), "props")

    def update_cm(self):
        return _main.update_cm(self.id)


# Every widget makes a handle: calls of props itself skip type.__call__'s
# argument tuple (a subclass, or props with another __init__, is called as usual).
_registry.call_class_directly(props)
