"""carousel: slides as slot contexts, every other option a kit option."""
import importlib
import re

import pytest

from widgets._layout_kit import data_of, elements, record_of, slot_entry, template_of

carousel = importlib.import_module("velmora.vl_ui.carousel").carousel
inner_context = importlib.import_module("velmora.vl_core.container").inner_context
vuetify = importlib.import_module("velmora.vl_core.vuetify").vuetify


def test_defaults(client):
    c = carousel()
    data = data_of(client, c)
    assert list(data)[:5] == ["_css", "options", "width", "items_count", "item_ids"]
    assert data["options"] == {"autoplay": True, "direction": "horizontal"}
    assert data["width"] == "200px" and data["items_count"] == 3
    assert [i[8:] for i in data["item_ids"]] == ["-item-0", "-item-1", "-item-2"]
    assert len({i[:8] for i in data["item_ids"]}) == 3
    assert ".el-carousel__item:nth-child(2n + 1)" in data["_css"]
    assert data["items"] is c.items and c.items.parent_res is c and c.items.item_ids is data["item_ids"]
    slides = [c.items[i] for i in range(3)]
    assert all(isinstance(s, inner_context) and s.index == 0 and s.id == c.id for s in slides)
    assert [s.sec_id for s in slides] == data["item_ids"]
    assert not hasattr(type(c.items), "__len__")


def test_template(client):
    els = elements(template_of(client, carousel()))
    assert els[0]["attrs"] == {"min-height": "100px", ":style": "{width: data.width, textAlign: 'center'}",
                               "v-bind": "data.options"}
    assert els[1]["attrs"] == {"v-for": "(id, index) in data.item_ids", ":key": "id"}
    assert els[2]["attrs"] == {":id": "id", "class": "carousel-item-content"}


def test_kit_options(client):
    mine = {"_css": "replaced", "k": 1}
    c = carousel(data=mine, width=300, items=2, autoplay=False, direction="vertical", indicator_position="none",
                 pause_on_hover=True)
    data = data_of(client, c)
    assert data["options"] == {"autoplay": False, "direction": "vertical", "indicator-position": "none",
                               "pause-on-hover": True}
    assert data["width"] == 300 and data["k"] == 1
    assert mine["_css"] != "replaced" and mine["items_count"] == 2


@pytest.mark.parametrize("items", [0, -1])
def test_no_slides(client, items):
    c = carousel(items=items)
    assert c.items.add() is None
    with pytest.raises(IndexError, match="^Item index 0 out of range$"):
        c.items[0]


def test_index_and_add(client):
    c = carousel()
    with pytest.raises(IndexError, match="^Item index -1 out of range$"):
        c.items[-1]
    assert c.items.add() is c.items[2]
    with pytest.raises(TypeError):
        c.items.add("x")
    with c.items[1]:
        w = vuetify("<b/>")
    assert record_of(client, w)["parent"] == slot_entry(c.items[1])


@pytest.mark.parametrize("kwargs", [{"items": 2.0}, {"items": "3"}])
def test_bad_count_registers_nothing(client, kwargs):
    with pytest.raises(TypeError):
        carousel(**kwargs)
    assert client.cm.components == {}
