"""Icon widgets: the three forms of icon, the icon in a square, colour names."""
import pytest

from velmora.vl_core.reactive import State
from widgets._content_kit import calls, content_module, widget_data, widget_template  # noqa: F401
from widgets._layout_kit import elements

icon_mod = content_module("icon")
icon, icon_with_bg = icon_mod.icon, icon_mod.icon_with_bg


def options_of(client, w):
    return client.cm.components[w.id]["content"]["options"]


# ---------------------------------------------------------------- helpers

@pytest.mark.parametrize("given, resolved", [
    ("Primary", "#409EFF"), ("DANGER", "#F56C6C"), ("#409eff", "#409eff"), ("red", "red"), (None, None), (3, 3),
])
def test_resolve_color(given, resolved):
    assert icon_mod._resolve_color(given) == resolved


def test_helpers_on_bindings_and_names():
    s = State(c="primary")
    assert icon_mod._resolve_color(s.c)._attr_name == "c"
    assert icon_mod._is_bootstrap_icon(s.c) is None
    assert icon_mod._is_bootstrap_icon("bi-x") is True
    assert icon_mod._is_bootstrap_icon("x") is False and icon_mod._is_bootstrap_icon(3) is False
    assert list(icon_mod.SEMANTIC_COLORS) == ["primary", "success", "info", "warning", "danger"]
    assert icon_mod._resolve_color.__doc__ == "解析颜色值，支持语义化颜色名称"


# ---------------------------------------------------------------- Element Plus form

def test_element_form_defaults(client):
    w = icon("edit")
    assert widget_data(client, w) == {"name": "Edit", "size": 20, "color": "#409eff", "class_name": "",
                                      "style": "vertical-align: middle;"}
    assert list(options_of(client, w)) == ["data", "visible"]
    [el] = elements(widget_template(client, w), "el-icon")
    assert el["attrs"] == {":size": "data.size", ":color": "data.color", ":class": "data.class_name",
                           ":style": "data.style"}
    [comp] = elements(widget_template(client, w), "component")
    assert comp["attrs"] == {":is": "data.name"}


@pytest.mark.parametrize("name, component", [
    ("circle-check", "CircleCheck"), ("arrow-down-bold", "ArrowDownBold"), ("CirclePlus", "Circleplus"),
    ("video_play", "Video_Play"), ("", ""), (None, ""),
])
def test_element_component_names(client, name, component):
    assert widget_data(client, icon(name))["name"] == component


def test_element_form_loading_colour_and_dropped_options(client):
    w = icon("circle-check", color="Success", loading=True, css_class="x", visible=False, style="color: red;")
    data = widget_data(client, w)
    assert data["color"] == "#67C23A" and data["class_name"] == "is-loading"
    assert data["style"] == "color: red;vertical-align: middle;"
    assert list(options_of(client, w)) == ["data", "visible"] and options_of(client, w)["visible"] is True
    assert widget_data(client, icon("edit", loading=True, class_name="big"))["class_name"] == "big is-loading"


def test_element_form_name_that_is_not_text_fails(client, calls):
    with pytest.raises(AttributeError):
        icon(5)
    assert calls == []


# ---------------------------------------------------------------- Bootstrap form

def test_bootstrap_form_template(client):
    w = icon("bi-house", size=24, color="danger", align="top", style="margin: 2px")
    assert widget_template(client, w) == ('<i class="bi bi-house " style="font-size: 24px; color: #F56C6C; '
                                          'vertical-align: top; margin: 2px"></i>')
    opts = options_of(client, w)
    assert "align" not in opts and "loading" not in opts
    assert opts["size"] == 24 and opts["color"] == "danger"


def test_bootstrap_form_spin_and_options_pass_on(client):
    w = icon("bi-arrow-repeat", loading=True, css_class="outer")
    [el] = elements(widget_template(client, w), "i")
    assert el["attrs"]["class"] == "bi bi-arrow-repeat spin"
    assert w._data["_css_class"] == "outer"


# ---------------------------------------------------------------- bound form

def test_bound_form_follows_the_state(client):
    s = State(name="bi-star", busy=False)
    w = icon(s.name, loading=s.busy)
    data = widget_data(client, w)
    assert data["name"] == "bi-star" and data["class_name"] == "" and data["loading"] is False
    assert data["semantic_colors"] is icon_mod.SEMANTIC_COLORS and data["align"] == "middle"
    assert data["_loading_state"] is False and data["color"] == "#409eff"
    s.name = "edit"
    s.busy = True
    assert widget_data(client, w)["name"] == "edit" and widget_data(client, w)["loading"] is True
    tpl = widget_template(client, w)
    [el] = elements(tpl, "el-icon")
    assert el["attrs"]["v-if"] == "data.name && !data.name.startsWith('bi-')"
    [i] = elements(tpl, "i")
    assert i["attrs"]["v-else-if"] == "data.name && data.name.startsWith('bi-')"
    assert tpl.startswith("\n")


def test_bound_form_loading_class_and_class_name_option(client):
    s = State(name="edit")
    assert widget_data(client, icon(s.name, loading=True))["class_name"] == "is-loading"
    s2 = State(name="bi-x")
    assert widget_data(client, icon(s2.name, loading=True))["class_name"] == "spin"
    w = icon(s.name, loading=True, class_name="mine")
    assert widget_data(client, w)["class_name"] == "mine", "the option wins over the loading class"


def test_bound_form_colour_is_left_to_the_browser_and_data_is_a_type_error(client):
    s = State(name="edit")
    assert widget_data(client, icon(s.name, color="danger"))["color"] == "danger"
    with pytest.raises(TypeError, match="multiple values for keyword argument 'data'"):
        icon(s.name, data={})


# ---------------------------------------------------------------- icon_with_bg

@pytest.mark.parametrize("name", ["house", "bi-house"])
def test_icon_with_bg(client, name):
    w = icon_with_bg(name)
    tpl = widget_template(client, w)
    [div] = elements(tpl, "div")
    style = " ".join(div["attrs"]["style"].split())
    assert style == ("width: 48px; height: 48px; background: rgba(59, 130, 246, 0.1); border-radius: 8px; "
                     "display: flex; align-items: center; justify-content: center; color: blue; font-size: 20px; "
                     "flex-shrink: 0;")
    [i] = elements(tpl, "i")
    assert i["attrs"] == {"class": "bi bi-house"}
    assert tpl.startswith("\n    <div") and tpl.endswith("\n        <i class=\"bi bi-house\"></i>\n    </div>\n    ")


def test_icon_with_bg_options_pass_on(client):
    w = icon_with_bg(7, color="warning", bg_size=30, label="x")
    tpl = widget_template(client, w)
    assert "color: #E6A23C;" in tpl and "width: 30px;" in tpl and 'class="bi bi-7"' in tpl
    assert options_of(client, w)["label"] == "x" and options_of(client, w)["color"] == "warning"
    with pytest.raises(TypeError):
        icon_with_bg("a", "b")
