"""The handler function a button or a value widget makes for each widget:
however many widgets one call site makes, every one gets a function of its
own (its own callback, attributes and weak lifetime) with the same name and
signature."""
import gc
import inspect
import weakref

import pytest

from widgets._input_kit import Calls, fire, record, widget_module

button = widget_module("button").button
slider = widget_module("slider").slider

MAKERS = [
    pytest.param(lambda cb: button("b", onclick=cb), "click", "button.<locals>.wrapped_click", id="button"),
    pytest.param(lambda cb: slider(onchange=cb), "onchange", "slider.<locals>.myonchange", id="slider"),
]


@pytest.mark.parametrize("make, key, qualname", MAKERS)
def test_each_widget_gets_a_handler_of_its_own(client, make, key, qualname):
    calls = [Calls() for _ in range(3)]
    widgets = [make(c) for c in calls]
    handlers = [record(client, w)["handlers"][key] for w in widgets]
    assert len({id(h) for h in handlers}) == 3
    assert {(h.__qualname__, str(inspect.signature(h))) for h in handlers} == {(qualname, "(event)")}
    handlers[0].note = "first"
    assert not hasattr(handlers[1], "note") and handlers[0].note == "first"
    fire(client, widgets[1], key, value=5)
    assert [len(c) for c in calls] == [0, 1, 0]


@pytest.mark.parametrize("make, key, qualname", MAKERS)
def test_a_handler_leaves_memory_with_its_widget(client, make, key, qualname):
    keep = make(Calls())
    gone = make(Calls())
    refs = [weakref.ref(record(client, w)["handlers"][key]) for w in (keep, gone)]
    client.cm.components.pop(gone.id)
    client.frames()
    del gone
    gc.collect()
    assert refs[0]() is not None and refs[1]() is None
    fire(client, keep, key, value=1)


# A value widget (its data and one handler) is made past the class call while
# the widget class is its module's own: what it makes is what the class call
# makes, and its handler reaches the same widget.
@pytest.mark.parametrize("name, make", [
    ("slider", lambda f, cb: f("s", value=50, min=0, max=100, onchange=cb)),
    ("switch", lambda f, cb: f(label="on", value=True, onchange=cb)),
    ("radio", lambda f, cb: f(["a", "b"], value="a", onchange=cb)),
    ("rate", lambda f, cb: f(value=2, onchange=cb)),
    ("digitfield", lambda f, cb: f(value=3, onchange=cb)),
    ("huechooser", lambda f, cb: f(value="#fff", onchange=cb)),
    ("upload", lambda f, cb: f(onchange=cb)),
])
def test_a_value_widget_is_what_the_class_call_makes(client, monkeypatch, name, make):
    from velmora.vl_core.vuetify import vuetify
    from widgets._input_kit import made_shape
    factory = getattr(widget_module(name), name)
    made = make(factory, Calls())
    own_init = vuetify.__init__
    # a class whose __init__ is not its own as made takes the ordinary call
    monkeypatch.setattr(vuetify, "__init__", lambda self, *a, **k: own_init(self, *a, **k))
    twin = make(factory, Calls())
    monkeypatch.undo()
    assert made_shape(client, made) == made_shape(client, twin)
    [(key, handler)] = record(client, made)["handlers"].items()
    assert gc.get_referents(handler).count(made) == gc.get_referents(record(client, twin)["handlers"][key]).count(twin)
