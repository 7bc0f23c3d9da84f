"""The plain text widget: its call, the widget it makes and its misuse."""
import importlib
import inspect

import pytest

import velmora as vl
from velmora.vl_core.vuetify import vuetify
from widgets._content_kit import widget_data, widget_record, widget_template

# the package binds the function over its module's name
text_module = importlib.import_module("velmora.vl_ui.text")

SPAN = '<span :style="data.style" :class="data.css_class">{{ data.value }}</span>'


def test_text_looks_like_the_function_it_is():
    fn = text_module.text
    assert vl.text is fn
    assert (fn.__name__, fn.__qualname__, fn.__module__) == ("text", "text", "velmora.vl_ui.text")
    assert str(inspect.signature(fn)) == "(value, tag=None, style='', css_class='', **kwargs)"
    assert fn.__doc__.startswith("Show ``value`` as text in an element ``tag``")


@pytest.mark.parametrize("args, kwargs, template, data", [
    (("hi",), {}, SPAN, {"value": "hi", "style": "", "css_class": ""}),
    (("hi", ""), {}, SPAN, {"value": "hi", "style": "", "css_class": ""}),
    ((3, "b"), {"style": "color:red", "css_class": "c"}, SPAN.replace("span", "b"),
     {"value": 3, "style": "color:red", "css_class": "c"}),
    (("x",), {"tag": "h-1", "style": None, "css_class": None}, SPAN.replace("span", "h-1"),
     {"value": "x", "style": "", "css_class": ""}),
    (("x",), {"css_class": "c"}, SPAN, {"value": "x", "style": "", "css_class": "c"}),
    ((None,), {"style": "s"}, SPAN, {"value": None, "style": "s", "css_class": ""}),
])
def test_text_makes_a_widget_of_its_template_and_data(client, args, kwargs, template, data):
    w = vl.text(*args, **kwargs)
    assert type(w) is vuetify
    assert widget_template(client, w) == template
    assert widget_data(client, w) == data and list(widget_data(client, w)) == list(data)
    with pytest.raises(TypeError, match="does not support the 'with' statement"):
        with w:
            pass


def _record_shape(record):
    content = record["content"]
    options = {k: (dict(v), list(v)) if k == "data" else v for k, v in content["options"].items()}
    return ({k: v for k, v in record.items() if k not in ("id", "content")},
            list(record), content["template"], options, list(content["options"]))


def _widget_shape(w):
    own = vars(w)
    return (list(own), own["_with_context"], dict(own["_data"]), list(own["_data"]), list(vars(own["_data"])),
            own["resource"]["id"] == own["id"], vars(own["_data"])["_needs_update"])


# text() makes its widget without the class call; what it makes is what the
# class call makes of the same template and data: the record item for item
# and in order, the widget's attributes, its data dictionary, and the
# bindings among the items, each followed afterwards.
@pytest.mark.parametrize("items", [
    {"value": "hi"},
    {"value": 3, "style": "color:red", "css_class": "c"},
    {"value": "v", "css_class": "c"},
    {"value": "state"},
    {"value": "state", "style": "state", "css_class": "state"},
    {"value": "v", "css_class": "state"},
], ids=["plain", "styled", "css", "bound value", "all bound", "bound css"])
def test_text_makes_what_the_class_call_makes(client, items):
    s = vl.State(value="one", style="color:blue", css_class="k")
    given = {k: getattr(s, k) if v == "state" else v for k, v in items.items()}
    w = vl.text(given.pop("value"), **given)
    data = {"value": None, "style": "", "css_class": ""}
    data.update({k: getattr(s, k) if v == "state" else v for k, v in items.items()})
    twin = vuetify(SPAN, data=data, with_context=False)
    assert _record_shape(widget_record(client, w)) == _record_shape(widget_record(client, twin))
    assert _widget_shape(w) == _widget_shape(twin)
    assert w.props.id == w.id and w.props.resource is widget_record(client, w)
    later = {"value": "two", "style": "color:green", "css_class": "m"}
    s.value, s.style, s.css_class = later.values()
    assert dict(w._data) == dict(twin._data) and list(vars(w._data)) == list(vars(twin._data))
    assert [k for k in later if w._data[k] == later[k]] == [k for k, v in items.items() if v == "state"]


def test_further_options_reach_the_widget_in_order(client):
    w = vl.text("a", b=1, a=2)
    assert list(widget_record(client, w)["content"]["options"]) == ["data", "with_context", "b", "a", "visible"]
    assert widget_data(client, w) == {"value": "a", "style": "", "css_class": "", "b": 1, "a": 2}


@pytest.mark.parametrize("call, error, message", [
    (lambda: vl.text("a", data={}), TypeError,
     "velmora.vl_core.vuetify.vuetify() got multiple values for keyword argument 'data'"),
    (lambda: vl.text("a", with_context=True), TypeError,
     "velmora.vl_core.vuetify.vuetify() got multiple values for keyword argument 'with_context'"),
    (lambda: vl.text(), TypeError, "text() missing 1 required positional argument: 'value'"),
    (lambda: vl.text("a", "b", "c", "d", "e"), TypeError,
     "text() takes from 1 to 4 positional arguments but 5 were given"),
    (lambda: vl.text("a", tag="<b>"), ValueError, "text(): not an element name: '<b>'"),
])
def test_misuse_raises(client, call, error, message):
    with pytest.raises(error) as caught:
        call()
    assert str(caught.value) == message


def test_module_names_are_read_at_each_call(client, monkeypatch):
    made = []

    def widget_class(template, **kwargs):
        made.append((template, kwargs))
        return "made"

    monkeypatch.setattr(text_module, "_widget_class", widget_class)
    monkeypatch.setattr(text_module, "_SPAN", "<i>span</i>")
    assert vl.text("v", extra=1) == "made"
    assert made == [("<i>span</i>", {"data": {"value": "v", "style": "", "css_class": ""},
                                     "with_context": False, "extra": 1})]
    monkeypatch.setattr(text_module, "_template_for", lambda tag: f"<{tag}/>")
    vl.text("v", tag=7)
    assert made[-1][0] == "<7/>"


def test_the_widget_class_is_imported_on_first_use(client, monkeypatch):
    monkeypatch.setattr(text_module, "_widget_class", None)
    w = vl.text("v")
    assert type(w) is vuetify and text_module._widget_class is vuetify
    monkeypatch.delattr(text_module, "_widget_class")
    with pytest.raises(NameError, match="'_widget_class'"):
        vl.text("v")


# Factories make their widgets through the widget class's own __init__ at
# once; a replaced one is what runs.
@pytest.mark.parametrize("factory", [
    lambda: vl.text("v"),
    lambda: vl.button("b"),
    lambda: vl.slider("s", value=1),
], ids=["text", "button", "slider"])
def test_a_replaced_init_of_the_widget_class_runs(client, monkeypatch, factory):
    seen, own = [], vuetify.__init__

    def init(self, component_str, **kwargs):
        seen.append(component_str)
        own(self, component_str, **kwargs)
    monkeypatch.setattr(vuetify, "__init__", init)
    w = factory()
    assert type(w) is vuetify and seen == [client.cm.components[w.id]["content"]["template"]]
    assert client.cm.components[w.id]["content"]["options"]["data"] is w._data
    monkeypatch.undo()
    factory()
    assert len(seen) == 1


def test_a_template_given_twice_is_the_calls_type_error(client):
    with pytest.raises(TypeError, match="multiple values for argument 'component_str'"):
        vl.text("v", component_str="<b/>")


@pytest.mark.parametrize("make", [lambda: vl.text("v", self=1), lambda: vl.button("b", self=1)],
                         ids=["text", "button"])
def test_self_as_a_keyword_is_the_calls_type_error(client, make):
    with pytest.raises(TypeError, match="multiple values for argument 'self'"):
        make()


@pytest.mark.parametrize("namespace", [None, [], "globals"])
def test_the_factory_refuses_what_is_no_namespace(namespace):
    with pytest.raises(TypeError, match="expected a module namespace"):
        text_module._text.text_over(namespace)
