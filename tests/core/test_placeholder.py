"""Widget shortcuts on slot contexts: one push, one package call, one pop."""
import importlib
import inspect

import pytest

import velmora

vuetify = importlib.import_module("velmora.vl_core.vuetify").vuetify
container = importlib.import_module("velmora.vl_core.container")
inner_context, PlaceHolder = container.inner_context, container.PlaceHolder

NAMES = ["button", "image", "icon", "chip", "listitem", "markdown", "md", "metric", "plotly_chart",
         "spacer", "pickfield", "text", "text_input", "template", "write", "upload"]


@pytest.fixture
def factories(client, monkeypatch):
    """Package functions of every shortcut name, recording how they were called."""
    calls = []

    def make(name):
        def factory(*args, **kwargs):
            calls.append((name, args, kwargs, list(client.cm.container_stack)))
            return (name, "made")
        return factory

    for name in NAMES:
        monkeypatch.setattr(velmora, name, make(name), raising=False)
    return calls


@pytest.fixture
def slot(client):
    client.cm.container_stack.append("outer")
    yield inner_context("vl1", 3, sec_id="s", owner="tabs")
    assert client.cm.container_stack == ["outer"], "the stack is as before the call"


ENTRY = {"id": "vl1", "owner": "tabs", "index": 3, "sec_id": "s"}


def noop():
    pass


@pytest.mark.parametrize("call, name, args, kwargs", [
    (lambda s: s.button("OK", True, type="primary"), "button", ("OK", True), {"type": "primary"}),
    (lambda s: s.image(), "image", ("",), {}),
    (lambda s: s.image("p.png", width=3), "image", ("p.png",), {"width": 3}),
    (lambda s: s.icon("home"), "icon", ("home",), {"size": 16}),
    (lambda s: s.icon("star", 24, "red"), "icon", ("star",), {"size": 24, "color": "red"}),
    (lambda s: s.icon("star", icon_set="bi"), "icon", ("bi-star",), {"size": 16}),
    (lambda s: s.icon("bi-star", icon_set="bi"), "icon", ("bi-star",), {"size": 16}),
    (lambda s: s.chip("A"), "chip", ("A", "", None), {}),
    (lambda s: s.listitem("T", onclick=noop), "listitem", ("T", noop), {}),
    (lambda s: s.markdown("x"), "markdown", ("x",), {"handlers": None}),
    (lambda s: s.md("y", {"k": noop}), "md", ("y",), {"handlers": {"k": noop}}),
    (lambda s: s.metric(), "metric", ("", "", "", ""), {}),
    (lambda s: s.metric("a", 1, delta_color="g"), "metric", ("a", 1, "", "g"), {}),
    (lambda s: s.plotly_chart(), "plotly_chart", ("",), {}),
    (lambda s: s.spacer(), "spacer", (), {}),
    (lambda s: s.pickfield(["a"]), "pickfield", (["a"],), {}),
    (lambda s: s.pickfield(["a"], "a", label="L"), "pickfield", (["a"],), {"label": "L", "value": "a"}),
    (lambda s: s.pickfield(["a"], index=0), "pickfield", (["a"],), {"index": 0}),
    (lambda s: s.text("t", size=2), "text", ("t",), {"size": 2}),
    (lambda s: s.text_input(), "text_input", ("",), {}),
    (lambda s: s.template("<div></div>", data={"x": 1}), "template", ("<div></div>",), {"data": {"x": 1}}),
    (lambda s: s.write("a", 1), "write", ("a", 1), {}),
    (lambda s: s.upload(), "upload", (), {}),
    (lambda s: s.upload("Files", noop, drag=True), "upload", (), {"drag": True, "onsuccess": noop}),
    (lambda s: s.upload(onsucess=noop, onsuccess=print), "upload", (), {"onsuccess": print}),
])
def test_shortcut_calls_its_package_function_inside_the_slot(factories, slot, call, name, args, kwargs):
    assert call(slot) == (name, "made")
    assert factories == [(name, args, kwargs, ["outer", ENTRY])]


@pytest.mark.parametrize("call", [
    lambda s: s.spacer(1),
    lambda s: s.icon(),
    lambda s: s.chip("A", "v", None, "extra"),
    lambda s: s.listitem(title="T", other=1),
    lambda s: s.markdown("x", handlers=None, html="again"),
])
def test_bad_arguments_fail_before_anything_is_pushed(factories, slot, call):
    with pytest.raises(TypeError):
        call(slot)
    assert factories == []


def test_package_function_errors_propagate_after_the_pop(client, slot, monkeypatch):
    def broken(*a, **k):
        raise ValueError("bad option")

    monkeypatch.setattr(velmora, "write", broken, raising=False)
    with pytest.raises(ValueError, match="bad option"):
        slot.write("x")


def test_name_the_package_lacks_raises_import_error(client, slot, monkeypatch):
    monkeypatch.delattr(velmora, "chip", raising=False)
    with pytest.raises(ImportError, match="cannot import name 'chip' from 'velmora'"):
        slot.chip("A")


def test_the_package_function_is_looked_up_at_every_call(client, slot, monkeypatch):
    monkeypatch.setattr(velmora, "spacer", lambda: 1, raising=False)
    assert slot.spacer() == 1
    monkeypatch.setattr(velmora, "spacer", lambda: 2)
    assert slot.spacer() == 2


def test_bare_placeholder_is_no_context_manager(factories):
    with pytest.raises(AttributeError, match="__exit__"):
        PlaceHolder().button("x")
    assert factories == []


def test_an_exit_that_suppresses_makes_the_shortcut_return_none(client, monkeypatch):
    seen = []

    class Forgiving(inner_context):
        def __exit__(self, exc_type, exc, tb):
            seen.append(exc_type)
            super().__exit__(exc_type, exc, tb)
            return True

    def broken():
        raise KeyError("x")

    monkeypatch.setattr(velmora, "spacer", broken, raising=False)
    assert Forgiving("vl1", 0).spacer() is None
    assert seen == [KeyError] and client.cm.container_stack == []


def test_template_shortcut_places_a_real_widget_in_the_slot(client, monkeypatch):
    monkeypatch.setattr(velmora, "template", vuetify, raising=False)
    owner = vuetify("<div><span id='s1'></span></div>")
    w = inner_context(owner.id, 0, sec_id="s1").template("<div></div>", data={"x": 1})
    record = client.cm.components[w.id]
    assert record["content"]["template"] == "<div></div>" and w._data == {"x": 1}
    assert record["parent"] == {"id": owner.id, "owner": "columns", "index": 0, "sec_id": "s1"}
    assert client.cm.container_stack == []


def test_shortcut_signatures_and_order():
    methods = [k for k, v in PlaceHolder.__dict__.items() if callable(v)]
    assert methods == ["__init__"] + NAMES
    assert str(inspect.signature(PlaceHolder.icon)) == "(self, name, size=16, color='', icon_set='mdi')"
    assert str(inspect.signature(PlaceHolder.upload)) == "(self, label='Upload ...', onsucess=None, **kwargs)"
    assert PlaceHolder.__doc__ == "基础容器类，提供组件内容的挂载点"
    assert PlaceHolder.button.__qualname__ == "PlaceHolder.button"
    assert not hasattr(PlaceHolder, "__enter__")
