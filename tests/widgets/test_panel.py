"""panel: the class heuristic, the style text and the content element."""
import importlib

import pytest

from widgets._layout_kit import data_of, elements, record_of, template_of

panel = importlib.import_module("velmora.vl_ui.panel").panel
vuetify = importlib.import_module("velmora.vl_core.vuetify").vuetify

BASE = "border-radius: 5px;background-color: white;margin-bottom: 15px;"


def root_class(client, w):
    return elements(template_of(client, w))[0]["attrs"]["class"]


def test_defaults(client):
    w = panel()
    root, heading, content = elements(template_of(client, w))
    assert root["attrs"] == {"class": "inline-flex pa-2 border", ":style": "data.style", "style": "min-height:30px;",
                             ":align": "data.align"}
    assert heading["tag"] == "h2" and heading["attrs"]["v-if"] == "data.label"
    assert heading["attrs"]["style"] == "margin-left:4px;margin-top:0;margin-bottom:4px;"
    assert heading["text"].strip() == "{{ data.label }}"
    assert content["attrs"] == {"data-content": "true", "class": "panel-content", "style": "width: 100%; height: 100%;"}
    data = data_of(client, w)
    assert (data["align"], data["style"], data["label"]) == ("", BASE, "")
    with w:
        child = vuetify("<b/>")
    assert record_of(client, child)["parent"] == w.id
    assert set(record_of(client, w)["content"]["options"]) <= {"data", "visible"}


@pytest.mark.parametrize("kwargs, cls", [
    ({"css_class": "ma-4"}, "inline-flex ma-4 border"),
    ({"className": "my-card"}, "inline-flex my-card border"),
    ({"className": "top-bar"}, "inline-flex top-bar border"),
    ({"css_class": "x", "className": "ma-1"}, "inline-flex x pa-2 border"),
    ({"css_class": "rounded-0"}, "inline-flex rounded-0 pa-2 border"),
    ({"border": False}, "inline-flex pa-2"),
    ({"css_class": "no-border"}, "inline-flex no-border pa-2"),
    ({"css_class": "pa-0 border-0"}, "inline-flex pa-0 border-0"),
])
def test_class_heuristic(client, kwargs, cls):
    assert root_class(client, panel(**kwargs)) == cls


@pytest.mark.parametrize("kwargs, style", [
    ({"elevation": 3}, "border-radius: 5px;background-color: white;box-shadow: 0px 3px 8px 2px rgba(0, 0, 0, 0.2);"
                       "margin-bottom: 15px;"),
    ({"elevation": 1}, "border-radius: 5px;background-color: white;box-shadow: 0px 1px 8px 0px rgba(0, 0, 0, 0.2);"
                       "margin-bottom: 15px;"),
    ({"elevation": -2}, BASE),
    ({"css_class": "rounded-0"}, "background-color: white;margin-bottom: 15px;"),
    ({"radius": 0}, "background-color: white;margin-bottom: 15px;"),
    ({"radius": 2.5}, "border-radius: 2.5px;background-color: white;margin-bottom: 15px;"),
    ({"radius": "1rem", "color": ""}, "border-radius: 1rem;margin-bottom: 15px;"),
    ({"radius": "8", "color": None}, "border-radius: 8;margin-bottom: 15px;"),
    ({"width": 300, "height": "50%"}, BASE + "width: 300px;height: 50%;"),
    ({"width": 0, "height": ""}, BASE),
])
def test_style(client, kwargs, style):
    assert data_of(client, panel(**kwargs))["style"] == style


def test_data_and_label(client):
    mine = {"k": 1}
    w = panel(data=mine, label="Title", align="center", padding=3, visible=False)
    assert mine["label"] == "Title" and mine["align"] == "center" and mine["style"] == BASE
    data = data_of(client, w)
    assert data["k"] == 1 and "padding" not in data and "visible" not in data
    assert record_of(client, w)["content"]["options"].get("visible", True) is True


@pytest.mark.parametrize("kwargs", [{"elevation": "2"}, {"css_class": 5}, {"data": (1,)}])
def test_errors_register_nothing(client, kwargs):
    with pytest.raises(TypeError):
        panel(**kwargs)
    assert client.cm.components == {}
