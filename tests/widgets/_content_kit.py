"""What the content widget tests share: the module of a widget, every
add_component call as it was made, and the records and pushes it led to."""
import importlib

import pytest

from velmora.vl_core.utils import Event


def content_module(name):
    # the package binds widget names over its module attributes
    return importlib.import_module(f"velmora.vl_ui.{name}")


@pytest.fixture
def calls(client, monkeypatch):
    """Every add_component call of the current client: (args, kwargs, record)."""
    made = []
    real = client.cm.add_component

    def spy(*args, **kwargs):
        rec = real(*args, **kwargs)
        made.append((args, kwargs, rec))
        return rec

    monkeypatch.setattr(client.cm, "add_component", spy)
    return made


def event(value=None, **data):
    return Event(value=value, data=dict(data), bytes_io=b"", bytes_len=0)


def widget_record(client, w):
    return client.cm.components[w.id]


def widget_data(client, w):
    return widget_record(client, w)["content"]["options"]["data"]


def widget_template(client, w):
    return widget_record(client, w)["content"]["template"]


class Recorder(list):
    """A callback that records its arguments (true even before its first call)."""

    def __call__(self, *args):
        self.append(args)

    def __bool__(self):
        return True
