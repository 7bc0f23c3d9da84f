"""splitter: panels with sizes and limits written into the template."""
import importlib
import re

import pytest

from widgets._layout_kit import elements, record_of, slot_entry, template_of

splitter = importlib.import_module("velmora.vl_ui.splitter").splitter
vuetify = importlib.import_module("velmora.vl_core.vuetify").vuetify


def panel_tags(tpl):
    return re.findall(r"<el-splitter-panel[^>]*>", tpl)


def test_defaults(client):
    ctxs = splitter()
    assert len(ctxs) == 2
    record = record_of(client, ctxs[0].id)
    tpl = record["content"]["template"]
    assert tpl.startswith('<div style="height: 200px; margin:10px; box-shadow: 0 0 10px #e4e7ed;">'
                          "<el-splitter :layout=\"'horizontal'\">")
    assert panel_tags(tpl) == ["<el-splitter-panel  >"] * 2
    for i, c in enumerate(ctxs):
        assert re.fullmatch(r"[0-9a-f]{8}-panel-%d" % i, c.sec_id)
        assert c.index == c.sec_id and c.owner == "columns" and c.id == record["id"]
        assert f"<div id='{c.sec_id}' index='{i}' style='margin:10px'></div></el-splitter-panel>" in tpl
    # the template alone: no widget data beyond what the widget object adds
    assert {k for k in record["content"]["options"]["data"] if not k.startswith("_")} == set()


@pytest.mark.parametrize("kwargs, tags", [
    ({"panels": 3, "panel_sizes": ["30%"]}, ["<el-splitter-panel size='30%'  >", "<el-splitter-panel  >",
                                              "<el-splitter-panel  >"]),
    ({"panel_sizes": []}, ["<el-splitter-panel  >"] * 2),
    ({"panel_mins": [100, 150], "panel_maxs": [300]},
     ["<el-splitter-panel :min='100' :max='300'  >", "<el-splitter-panel :min='150'  >"]),
    ({"panel_sizes": ["1", "2"], "panel_mins": ["10px"], "resizable": False, "collapsible": True},
     ["<el-splitter-panel size='1' :min='10px' :resizable=false :collapsible=true>",
      "<el-splitter-panel size='2' :resizable=false :collapsible=true>"]),
    ({"panel_sizes": [100.0]}, ["<el-splitter-panel size='100.0'  >", "<el-splitter-panel  >"]),
])
def test_panel_pieces(client, kwargs, tags):
    ctxs = splitter(**kwargs)
    assert panel_tags(template_of(client, ctxs[0].id)) == tags


def test_layout_and_height_are_written_as_text(client):
    ctxs = splitter(2, "vertical", None, None, None, 300)
    tpl = template_of(client, ctxs[0].id)
    assert tpl.startswith('<div style="height: 300; margin:10px;')
    assert ":layout=\"'vertical'\"" in tpl


@pytest.mark.parametrize("panels", [0, -3])
def test_no_panels(client, panels):
    assert splitter(panels) == []
    assert len(client.cm.components) == 1


@pytest.mark.parametrize("args, kwargs, error", [
    ((2.5,), {}, TypeError),
    (("2",), {}, TypeError),
    ((2,), {"panel_sizes": 5}, TypeError),
    ((1, 2, 3, 4, 5, 6, 7), {}, TypeError),
    ((2,), {"panels": 3}, TypeError),
])
def test_errors_register_nothing(client, args, kwargs, error):
    with pytest.raises(error):
        splitter(*args, **kwargs)
    assert client.cm.components == {}


def test_panels_route_widgets_and_ids_differ(client):
    left, right = splitter()
    with right:
        w = vuetify("<b/>")
    assert record_of(client, w)["parent"] == slot_entry(right)
    assert splitter()[0].sec_id[:8] != left.sec_id[:8]
