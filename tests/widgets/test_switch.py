"""switch: the colour style text, the width rule, defaults and template."""
import pytest

from widgets._input_kit import elements, options, template, widget_module

switch = widget_module("switch").switch


def test_defaults(client):
    w = switch()
    assert list(w._data.items()) == [
        ("style", "--el-switch-on-color: ; --el-switch-off-color: "), ("width", ""), ("active_text", ""),
        ("disabled", False), ("inactive_text", ""), ("inline_prompt", False), ("size", ""), ("value", False)]


@pytest.mark.parametrize("kwargs, style", [
    ({"active_color": "#13ce66", "inactive_color": "#ff4949"},
     "--el-switch-on-color: #13ce66; --el-switch-off-color: #ff4949"),
    ({"active_color": "#13ce66"}, "--el-switch-on-color: #13ce66; --el-switch-off-color: "),
    ({"active_color": 12, "inactive_color": None}, "--el-switch-on-color: 12; --el-switch-off-color: None"),
])
def test_style_carries_the_colours(client, kwargs, style):
    w = switch(**kwargs)
    assert w._data["style"] == style and options(client, w)["style"] == style
    assert "active_color" not in w._data


@pytest.mark.parametrize("given, stored", [
    (60, "60px"), ("60px", "60px"), ("60", "60"), (1.5, 1.5), (True, "Truepx"), (0, "0px"), ("", ""),
])
def test_width(client, given, stored):
    assert switch(width=given)._data["width"] == stored


def test_template(client):
    [el] = elements(template(client, switch()))
    assert el["tag"] == "el-switch"
    assert el["attrs"] == {
        "v-model": "data.value", ":active-text": "data.active_text", ":disabled": "data.disabled",
        ":inactive-text": "data.inactive_text", ":inline-prompt": "data.inline_prompt", ":size": "data.size",
        ":style": "data.style", ":width": "data.width", "\\@change": "(value) => onserver('onchange', value)"}
