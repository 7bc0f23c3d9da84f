"""space: the flex container of kind "space" and the margin and class spacers."""
import importlib

import pytest

from widgets._layout_kit import record_of, template_of

space_mod = importlib.import_module("velmora.vl_ui.space")
space = space_mod.space
vuetify = importlib.import_module("velmora.vl_core.vuetify").vuetify

DEFAULTS = {"direction": "horizontal", "size": "default", "wrap": False, "customSize": "",
            "align": "flex-start", "justify": "start", "classname": ""}


def test_container_registers_kind_space(client):
    s = space()
    assert type(s).__name__ == "__space"
    record = record_of(client, s.id)
    assert s.resource is record and s.id == record["id"]
    assert record["type"] == "space"
    assert record["content"] == {"options": DEFAULTS}
    assert client.cm.container_stack == []


def test_container_as_context(client):
    s = space()
    client.cm.container_stack.append("outer")
    with s as cid:
        assert cid == s.id and client.cm.container_stack == ["outer", s.id]
        w = vuetify("<b/>")
        inner = space(direction="vertical")
    assert client.cm.container_stack == ["outer"]
    assert record_of(client, w)["parent"] == s.id
    assert record_of(client, inner.id)["parent"] == s.id
    with pytest.raises(ValueError):
        with s:
            raise ValueError
    assert client.cm.container_stack == ["outer"]
    assert s.start() == s.id and s.end() is None
    assert space_mod.__dict__["__space"].start.__doc__ == "开始容器，将组件添加到容器栈"
    assert space_mod.__dict__["__space"].end.__doc__ == "结束容器，从容器栈中移除组件"


def test_end_on_an_empty_stack_is_the_stack_error(client):
    with pytest.raises(IndexError):
        space().end()


@pytest.mark.parametrize("kwargs, changed", [
    ({"direction": "vertical", "wrap": None, "gap": 3}, {"direction": "vertical", "wrap": None, "gap": 3}),
    ({"cls": "a", "class_name": "b"}, {"classname": "a", "cls": "a", "class_name": "b"}),
    ({"cls": "", "class_name": "b"}, {"classname": "b", "cls": "", "class_name": "b"}),
    ({"classname": "mine"}, {"classname": ""}),
])
def test_container_options(client, kwargs, changed):
    options = record_of(client, space(**kwargs).id)["content"]["options"]
    assert options == {**DEFAULTS, **changed}


@pytest.mark.parametrize("args, kwargs, template", [
    ((20,), {}, '<div style="display:inline-flex; margin: 0 20px;"></div>'),
    ((20,), {"direction": "vertical"}, '<div style="display:block; margin: 20px 0;"></div>'),
    ((0,), {"wrap": True}, '<div style="display:inline-flex; margin: 0 0px;"></div>'),
    (("mb-4",), {}, '<div class="mb-4"></div>'),
    (("mt-2 x",), {"direction": "vertical"}, '<div class="mt-2 x"></div>'),
    (("gap",), {}, '<div style="display:inline-flex" class="gap"></div>'),
    (("gap",), {"wrap": True}, '<div class="gap"></div>'),
    ((), {"size": "large"}, '<div style="display:inline-flex" class="large"></div>'),
    ((2.5,), {"wrap": 1}, '<div class="2.5"></div>'),
])
def test_spacers(client, args, kwargs, template):
    w = space(*args, **kwargs)
    assert isinstance(w, vuetify)
    record = record_of(client, w)
    assert record["type"] == "vuetify" and template_of(client, w) == template
    assert set(record["content"]["options"]) <= {"data", "visible"}


def test_spacer_errors(client):
    with pytest.raises(TypeError):
        space(2.5)
    with pytest.raises(TypeError):
        space(1, 2)
    assert client.cm.components == {}
