"""Data dictionaries that react to each item written into them.

``AutoUpdateDict`` here is the widget data dictionary of ``vuetify`` with one
addition: after every item write (``d[key] = value``, and attribute writes of
data names, which end in one) the dictionary calls ``self._on_item_set(key,
value)``. Subclasses override ``_on_item_set``; the base does nothing. The
starting items and ``update()`` do not call it.
"""
from .vuetify import AutoUpdateDict as _TrackingDict

__all__ = ["AutoUpdateDict"]


class AutoUpdateDict(_TrackingDict):
    def __setitem__(self, key, value):
        super().__setitem__(key, value)
        self._on_item_set(key, value)

    def _on_item_set(self, key, value):
        """Called after each item write, once the item is stored and marked."""
        return None
