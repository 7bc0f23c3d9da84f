"""legacywrap: the older widget object, which pushes at every write into its
data, keeps `_` names as data items and maps none of its own attributes."""
import importlib
import inspect

import pytest

lw = importlib.import_module("velmora.vl_core.legacywrap")
vuetify, AutoUpdateDict, loadvue = lw.vuetify, lw.AutoUpdateDict, lw.loadvue

TPL = "<div>{{ data.label }}</div>"


class Binding:
    def __init__(self, value, log, name):
        self._state = object()
        self._attr_name = name
        self.value = value
        self.log, self.name = log, name

    def bind_to(self, widget, key):
        self.log.append((self.name, key, widget.id))


def options_of(w):
    return w.resource["content"]["options"]


# ---------------------------------------------------------------- AutoUpdateDict

def test_dictionary_calls_its_callback_after_every_write():
    log = []
    d = AutoUpdateDict(lambda: log.append(dict(d)), {"a": 1}, b=2)
    assert d == {"a": 1, "b": 2} and log == []
    d["a"] = 1  # unchanged values count too
    d.update()
    d._private = 3  # a new `_` name is an item
    assert log == [{"a": 1, "b": 2}, {"a": 1, "b": 2}, {"a": 1, "b": 2, "_private": 3}]
    del d["b"]
    d.pop("a")
    d.setdefault("z", 0)
    d.clear()
    assert len(log) == 3


def test_dictionary_callback_rules():
    quiet = AutoUpdateDict(None, x=1)
    quiet["y"] = 2
    assert quiet == {"x": 1, "y": 2}
    log = []
    d = AutoUpdateDict(None)
    d._update_callback = lambda: log.append("new")
    assert d == {} and d.__dict__["_update_callback"] is not None
    d["k"] = 1
    assert log == ["new"]
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'update_callback'"):
        AutoUpdateDict()


def test_dictionary_attributes_and_options_twin():
    log = []
    d = AutoUpdateDict(lambda: log.append(1), options={"page-size": 10})
    d.page_size = 20
    assert d["options"] == {"page-size": 20} and d["page_size"] == 20 and log == [1]
    assert d.page_size == 20
    d.fresh = 1
    assert d["options"]["fresh"] == 1 and d["fresh"] == 1 and log == [1, 1]
    with pytest.raises(AttributeError, match="'AutoUpdateDict' object has no attribute 'missing'"):
        d.missing


# ---------------------------------------------------------------- the widget

def test_bare_widget_and_every_write_pushing_once(client):
    w = vuetify(TPL)
    assert list(options_of(w)) == ["data", "visible"] and options_of(w)["data"] is w.data
    assert w.data == {} and w.value is None and client.cm.pushes == []
    w.data["label"] = "a"
    w.data["_x"] = 1
    w.prop.label = "b"
    w.value = 3
    w.visible = False
    assert client.cm.pushes == [w.id] * 5
    assert w.data == {"label": "b", "_x": 1, "value": 3, "visible": False} and w.visible is False
    assert options_of(w)["data"] is w.data


def test_options_are_mirrored_without_pushing(client):
    handlers = {"k": None}
    w = vuetify(TPL, label="L", handlers=handlers, with_context=True, class_="c", visible=False, size=3)
    assert w.data == {"label": "L", "size": 3} and client.cm.pushes == []
    assert list(options_of(w)) == ["label", "handlers", "with_context", "visible", "size", "data", "class"]
    assert options_of(w)["handlers"] is handlers and options_of(w)["visible"] is False
    assert w.resource["handlers"] is handlers


def test_other_attributes_are_plain(client):
    w = vuetify(TPL, label="L")
    w.label = "attr"
    assert w.label == "attr" and w.data["label"] == "L" and client.cm.pushes == []
    with pytest.raises(AttributeError):
        w.size


def test_bindings_resolve_then_bind_options_first(client):
    log = []
    caller_data = {"d": Binding("D", log, "dat")}
    w = vuetify(TPL, label=Binding("L", log, "opt"), data=caller_data)
    assert w.data == {"d": "D", "label": "L"} and options_of(w)["label"] == "L"
    assert caller_data == {"d": "D"}  # the caller's entries are replaced by their values
    assert log == [("opt", "label", w.id), ("dat", "d", w.id)]
    caller_data["later"] = 1
    assert "later" not in w.data


def test_replacing_the_data(client):
    w, other = vuetify(TPL), vuetify(TPL)
    own = w.data
    w.data = own
    assert w.data is own and client.cm.pushes == [w.id]
    w.prop = {"a": 1}
    assert isinstance(w.data, AutoUpdateDict) and w.data == {"a": 1} and len(client.cm.pushes) == 2
    w.data = other.data  # shared, with the other widget's callback
    w.data["b"] = 2
    assert client.cm.pushes[-1] == other.id
    assert client.cm.pushes == [w.id, w.id, w.id, other.id]
    with pytest.raises(TypeError):
        w.data = None
    assert w.data is other.data and len(client.cm.pushes) == 4


def test_container_context(client):
    w = vuetify(TPL)
    with w as target:
        with w:
            assert client.cm.container_stack == [w.id, w.id]
    assert target is None and client.cm.container_stack == []
    assert w.start() is w and client.cm.container_stack == [w.id]
    assert w.end() is w and client.cm.container_stack == []
    flat = vuetify(TPL, with_context=False)
    with pytest.raises(TypeError, match="'vuetify' object does not support the 'with' statement"):
        flat.start()
    assert flat.end() is flat and client.cm.container_stack == []


def test_options_option_is_shared_with_the_data(client):
    opts = {"page-size": 1}
    w = vuetify(TPL, options=opts)
    assert options_of(w)["options"] is opts and w.data["options"] is opts
    w.prop.page_size = 5
    assert opts == {"page-size": 5} and w.data["page_size"] == 5 and client.cm.pushes == [w.id]


def test_visible_reads_the_option_until_the_data_has_one(client):
    w = vuetify(TPL)
    assert w.visible is True
    w.data["visible"] = False
    assert w.visible is False


def test_constructor_errors_and_signatures(client):
    with pytest.raises(TypeError):
        vuetify()
    with pytest.raises(TypeError):
        vuetify(TPL, TPL)
    assert str(inspect.signature(vuetify.__init__)) == "(self, component_str, **kwargs)"
    assert str(inspect.signature(loadvue)) == "(template=None, path=None, data=None, handlers=None)"


def test_loadvue_handle_names_this_module(client):
    h = loadvue("<template><div/></template>", data={"a": 1}, handlers={})
    rec = client.cm.components[h.id]
    assert rec["type"] == "vue_file" and rec["content"]["vuefile"].startswith("data:text/plain;base64,")
    assert type(h).__module__ == "velmora.vl_core.legacywrap" and h.data == {"a": 1}
    h.data = {"b": 2}
    assert rec["content"]["data"] == {"b": 2} and client.cm.pushes == [h.id]

