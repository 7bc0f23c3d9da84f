"""What the input widget tests share: the registration a widget made, its
template as elements, and events delivered the way the dispatcher does."""
import importlib

import pytest

from velmora.vl_core.utils import Event
from widgets._layout_kit import elements  # noqa: F401  (re-exported for the input tests)


def widget_module(name):
    # the package binds the widget names over its module attributes
    return importlib.import_module(f"velmora.vl_ui.{name}")


@pytest.fixture
def registrations(client, monkeypatch):
    """Every add_component call of the current client: (kind, content, handlers)."""
    calls = []
    real = client.cm.add_component

    def spy(kind, content=None, handlers=None, **options):
        calls.append((kind, content, handlers))
        return real(kind, content=content, handlers=handlers, **options)

    monkeypatch.setattr(client.cm, "add_component", spy)
    return calls


def record(client, w):
    return client.cm.components[w.id]


def options(client, w):
    return record(client, w)["content"]["options"]


def template(client, w):
    return record(client, w)["content"]["template"]


def fire(client, w, key, value=None, data=None):
    """Run the handler registered under `key` with a dispatcher-made Event."""
    event = Event(value=value, data=dict(data or {}), bytes_io=b"", bytes_len=0)
    record(client, w)["handlers"][key](event)
    return event


class Calls(list):
    """A callback that records what it was called with."""

    def __call__(self, *args):
        self.append(args)

    def __bool__(self):  # a callback is truthy even before its first call
        return True


def _comparable(v):
    if isinstance(v, dict):
        return [(k, _comparable(x)) for k, x in v.items()]
    return v.__qualname__ if callable(v) else v


def made_shape(client, w):
    """What a widget's making left: its record, options, handlers, data and attributes, comparable."""
    rec = record(client, w)
    opts = rec["content"]["options"]
    handlers = opts.get("handlers")
    return ({k: v for k, v in rec.items() if k not in ("id", "content", "handlers")}, list(rec),
            rec["content"]["template"], list(opts), {k: v for k, v in opts.items() if k not in ("data", "handlers")},
            None if handlers is None else (list(handlers), rec["handlers"] is handlers),
            list(w._data.items()), _comparable(vars(w._data)),
            list(vars(w)), w._with_context, w.resource is rec, w.props.id == w.id == rec["id"])
