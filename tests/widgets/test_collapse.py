"""collapse: panels with title and body slots behind a range-checked item manager."""
import gc
import importlib
import re
import weakref

import pytest

from widgets._layout_kit import data_of, elements, record_of, slot_entry, template_of

collapse_mod = importlib.import_module("velmora.vl_ui.collapse")
collapse = collapse_mod.collapse
inner_context = importlib.import_module("velmora.vl_core.container").inner_context
vuetify = importlib.import_module("velmora.vl_core.vuetify").vuetify


def test_defaults(client):
    c = collapse()
    data = data_of(client, c)
    assert list(data)[:6] == ["accordion", "value", "expand_icon_position", "item_ids", "titles_list",
                              "item_count"]
    assert (data["accordion"], data["value"], data["expand_icon_position"]) == (False, "", "right")
    assert data["titles_list"] == ["默认标题"] and data["item_count"] == 1
    assert "_css" not in data
    assert len(c.items) == 1
    assert re.fullmatch(r"[0-9a-f]{8}-collapse-0", data["item_ids"][0])
    # the manager travels in the widget data; the widget was pushed for it
    assert data["items"] is c.items and c.id in client.cm.pushes
    assert type(c.items).__name__ == "CollapseItemsManager"


def test_template(client):
    c = collapse()
    els = elements(template_of(client, c))
    assert [e["tag"] for e in els] == ["el-collapse", "el-collapse-item", "template", "div", "div"]
    assert els[0]["attrs"] == {"v-model": "data.value", ":accordion": "data.accordion",
                               ":expand_icon_position": "data.expand_icon_position"}
    assert els[1]["attrs"] == {"v-for": "(title, index) in data.titles_list", ":key": "data.item_ids[index]",
                               ":title": "title", ":name": "index.toString()"}
    assert els[2]["attrs"] == {"v-slot:title": None}
    assert els[3]["attrs"] == {":id": "`title_${data.item_ids[index]}`"} and els[3]["text"] == "{{ title }}"
    assert els[4]["attrs"] == {":id": "data.item_ids[index]", "class": "collapse-item-content"}


def test_items_and_slots(client):
    c = collapse(items=["a", "b", "c"])
    ids = data_of(client, c)["item_ids"]
    assert [i[8:] for i in ids] == ["-collapse-0", "-collapse-1", "-collapse-2"]
    assert len({i[:8] for i in ids}) == 3
    assert c.items.item_ids is ids and c.items.parent_res is c
    third = c.items[2]
    assert third.title == "title_2"
    assert isinstance(third.header, inner_context)
    assert (third.header.id, third.header.index, third.header.sec_id, third.header.owner) == (
        c.id, 0, "title_" + ids[2], "columns")
    assert (third.content.id, third.content.index, third.content.sec_id) == (c.id, 0, ids[2])
    with c.items[0].header:
        h = vuetify("<b/>")
    with c.items[0].content:
        b = vuetify("<i/>")
    assert record_of(client, h)["parent"] == slot_entry(c.items[0].header)
    assert record_of(client, b)["parent"] == slot_entry(c.items[0].content)
    assert client.cm.container_stack == []


@pytest.mark.parametrize("titles, index, message", [
    ([], 0, "Item index 0 out of range"),
    (["a", "b"], -1, "Item index -1 out of range"),
    (["a", "b"], 2, "Item index 2 out of range"),
])
def test_index_range(client, titles, index, message):
    c = collapse(items=titles)
    with pytest.raises(IndexError, match="^" + message + "$"):
        c.items[index]


@pytest.mark.parametrize("index", ["0", 0.5, None])
def test_non_integer_index(client, index):
    c = collapse(items=["a"])
    with pytest.raises(TypeError):
        c.items[index]


def test_add_is_reserved(client):
    c = collapse(items=["a", "b"])
    assert c.items.add("new") is c.items[1] and c.items.add() is c.items[1]
    assert len(c.items) == 2
    empty = collapse(items=[])
    assert empty.items.add() is None and len(empty.items) == 0
    assert data_of(client, empty)["item_count"] == 0


@pytest.mark.parametrize("border, css", [(False, True), (0, True), (True, False), ("yes", False)])
def test_border(client, border, css):
    data = data_of(client, collapse(border=border))
    if css:
        assert data["_css"] == (".no_border, .el-collapse, .el-collapse-item__header "
                                "{ border-bottom: none !important; border-top: none !important; }")
    else:
        assert "_css" not in data


def test_data_option_is_filled_in_place(client):
    mine = {"_css": "keep", "x": 1}
    c = collapse(data=mine, items=("p", "q"), accordion=True, value=["0"], expand_icon_position="left",
                 style="ignored")
    assert mine["accordion"] is True and mine["value"] == ["0"] and mine["titles_list"] == ["p", "q"]
    assert mine["_css"] == "keep"
    data = data_of(client, c)
    assert data["x"] == 1 and "style" not in data and data["expand_icon_position"] == "left"


def test_sidebar_kind_of_call(client):
    c = collapse(items=["", ""], accordion=True)
    assert len(c.items) == 2 and data_of(client, c)["titles_list"] == ["", ""]


@pytest.mark.parametrize("kwargs", [{"items": 5}, {"items": iter(["a"])}])
def test_bad_items_register_nothing(client, kwargs):
    with pytest.raises(TypeError):
        collapse(**kwargs)
    assert client.cm.components == {}


def test_positional_argument_refused(client):
    with pytest.raises(TypeError):
        collapse(["a"])


def test_widget_and_manager_are_collected(client):
    c = collapse(items=["a"])
    ref = weakref.ref(c.items)
    client.cm.components.clear()
    client.take()  # pushes waiting to be sent hold the data too
    del c
    gc.collect()
    assert ref() is None
