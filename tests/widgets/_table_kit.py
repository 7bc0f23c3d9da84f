"""What the table tests share: the module, the registration, the template as
elements, and events delivered the way the dispatcher does."""
import importlib
from html.parser import HTMLParser

from velmora.vl_core.utils import Event


def table_module(name):
    # the package binds the widget names over the modules' own names
    return importlib.import_module(f"velmora.vl_ui.{name}")


class _Elements(HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=False)
        self.elements, self.open, self.comments = [], [], []

    def _add(self, tag, attrs):
        self.elements.append({"tag": tag, "attrs": list(attrs),
                              "parent": self.open[-1] if self.open else None})

    def handle_starttag(self, tag, attrs):
        self._add(tag, attrs)
        self.open.append(len(self.elements) - 1)

    def handle_startendtag(self, tag, attrs):
        self._add(tag, attrs)

    def handle_endtag(self, tag):
        while self.open:
            if self.elements[self.open.pop()]["tag"] == tag:
                break

    def handle_comment(self, data):
        self.comments.append(data.strip())


def parse(template):
    p = _Elements()
    p.feed(template)
    p.close()
    return p


def record(client, w):
    return client.cm.components[w.id]


def fire(client, w, key, value=None):
    """Run the handler registered under `key` with a dispatcher-made Event."""
    event = Event(value=value, data={}, bytes_io=b"", bytes_len=0)
    return record(client, w)["handlers"][key](event), event


class Calls(list):
    """A callback that records what it was called with."""

    def __call__(self, *args):
        self.append(args)

    def __bool__(self):
        return True
