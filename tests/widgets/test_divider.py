"""divider: the line style worked out from the options, every option handed on."""
import importlib

import pytest

from widgets._layout_kit import data_of, record_of, template_of

divider = importlib.import_module("velmora.vl_ui.divider").divider


@pytest.mark.parametrize("kwargs, style", [
    ({}, "height:1px; --el-border-style: solid"),
    ({"border_style": "dashed"}, "height:1px; --el-border-style: dashed"),
    ({"style": "height:2px", "border_style": "dotted"}, "height:2px; --el-border-style: dotted"),
    ({"border_style": 3}, "height:1px; --el-border-style: 3"),
    ({"span_across": True, "style": "x", "border_style": "dashed"}, "margin:10px -20px !important; width:auto"),
])
def test_style(client, kwargs, style):
    w = divider(**kwargs)
    record = record_of(client, w)
    assert record["content"]["template"] == '<el-divider :style="data.style" :direction="data.direction"></el-divider>'
    data = data_of(client, w)
    assert data["style"] == style and data["direction"] == "horizontal"
    assert record["content"]["options"]["style"] == style
    assert record["handlers"] in ({}, None)


def test_options_are_handed_on(client):
    w = divider(direction="vertical", span_across=False, content_position="left")
    data = data_of(client, w)
    assert data["direction"] == "vertical" and data["span_across"] is False
    assert data["content_position"] == "left"


def test_data_option_is_the_base(client):
    mine = {"k": 1}
    w = divider(data=mine)
    assert mine["style"] == "height:1px; --el-border-style: solid" and mine["direction"] == "horizontal"
    data = data_of(client, w)
    assert data["k"] == 1 and "data" not in data


def test_errors_register_nothing(client):
    with pytest.raises(TypeError):
        divider(style=5)
    with pytest.raises(TypeError):
        divider("x")
    assert client.cm.components == {}
