"""The widget kit in its eager flavour, the one an older widget module
builds on: every data write pushes at once and `_` names are data items."""
import pytest

import _kit_widget as kw

TPL = "<div/>"


def test_eager_dictionary_keeps_and_calls_its_callback():
    log = []
    d = kw.AutoUpdateDict(lambda: log.append(dict(d)), {"a": 1})
    assert d.__dict__ == {"_update_callback": d._update_callback} and log == []
    d["b"] = 2
    d._private = 3
    d.update(c=4)
    assert d == {"a": 1, "b": 2, "_private": 3, "c": 4}
    assert log == [{"a": 1, "b": 2}, {"a": 1, "b": 2, "_private": 3}, d.copy()]
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'update_callback'"):
        kw.AutoUpdateDict()


def test_every_write_pushes_once(client):
    w = kw.vuetify(TPL, label="x")
    assert client.cm.pushes == [] and w._data == {"label": "x"}
    w.data["label"] = "y"
    w.data["n"] = 1
    w.value = 2
    assert client.cm.pushes == [w.id] * 3
    assert w.data is w._data and w.value == 2 and len(client.cm.pushes) == 3


def test_attributes_are_plain_on_the_eager_widget(client):
    w = kw.vuetify(TPL, label="x")
    w.label = "attr"
    assert w.label == "attr" and w._data["label"] == "x" and client.cm.pushes == []
    with pytest.raises(AttributeError):
        w.missing


def test_binding_given_as_data_yields_its_value(client):
    class Binding:
        _state = _attr_name = "s"
        value = {"from": "state"}

        def bind_to(self, widget, key):
            self.bound = (widget.id, key)

    b = Binding()
    w = kw.vuetify(TPL, data=b, css_class="ignored")
    assert w._data == {"from": "state", "css_class": "ignored"} and b.bound == (w.id, "data")


def test_replacing_the_data_keeps_the_eager_callback(client):
    w = kw.vuetify(TPL)
    w.data = {"a": 1}
    assert client.cm.pushes == [w.id]
    w.data["b"] = 2
    assert client.cm.pushes == [w.id, w.id]


def test_container_and_loader_are_shared(client):
    w = kw.vuetify(TPL)
    with w:
        assert client.cm.container_stack == [w.id]
    h = kw.loadvue("<t/>", data=1)
    assert type(h).__module__ == "_kit_widget" and h.data == 1
