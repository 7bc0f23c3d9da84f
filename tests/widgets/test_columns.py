"""columns: the slot-container pattern, the 24-unit width rule and the row template."""
import importlib
import re

import pytest

from widgets._layout_kit import data_of, elements, record_of, slot_entry, template_of

columns = importlib.import_module("velmora.vl_ui.columns").columns
vuetify = importlib.import_module("velmora.vl_core.vuetify").vuetify

SLOT_ID = re.compile(r"^[0-9a-f]{8}-column-(\d+)$")


def spans(client, ctxs):
    tpl = template_of(client, ctxs[0].id)
    return [int(e["attrs"][":span"]) for e in elements(tpl, "el-col")]


def test_defaults(client):
    cols = columns()
    assert type(cols) is list and len(cols) == 2
    owner = cols[0].id
    record = record_of(client, owner)
    assert record["type"] == "vuetify"
    root, row, *rest = elements(record["content"]["template"])
    assert root["tag"] == "div" and root["order"] == ["class", "data-show-divider", "data-border", "style"]
    assert root["attrs"] == {"class": "column-container", "data-show-divider": "false", "data-border": "true",
                             "style": "border: 1px solid #dcdfe6; border-radius: 4px; padding: 16px;"}
    assert row["tag"] == "el-row" and row["attrs"] == {"type": "flex", "justify": "start", ":gutter": "20"}
    cols_el = [e for e in rest if e["tag"] == "el-col"]
    mounts = [e for e in rest if e["tag"] == "div"]
    assert [c["attrs"] for c in cols_el] == [
        {":span": "12", ":xs": "24", "class": "mycol is-guttered", "style": "min-width:0; position: relative;"}] * 2
    assert [m["attrs"]["id"] for m in mounts] == [c.sec_id for c in cols]
    assert all(m["attrs"]["class"] == "col-container" and m["attrs"]["data-align"] == "top"
               and m["attrs"]["style"] == "height:100%; position: relative;" and m["text"] == "" for m in mounts)
    data = data_of(client, owner)
    assert {k: data[k] for k in ("align", "justify", "show_divider", "border")} == {
        "align": "top", "justify": "start", "show_divider": False, "border": True}
    assert ".column-container .col-container[data-align=\"bottom\"]" in data["_css"]
    assert "justify-content: flex-end;" in data["_css"]
    # nothing but data reaches the widget object
    assert set(record["content"]["options"]) == {"data", "visible"}


@pytest.mark.parametrize("cols, expected", [
    (5, [5, 5, 5, 5, 4]),
    (7, [4, 4, 4, 3, 3, 3, 3]),
    (30, [1] * 24 + [0] * 6),
    (True, [24]),
    ([4, 6], [9, 15]),
    ([1, 1, 1, 1, 1], [4, 4, 4, 4, 8]),
    ([3, 3, 4], [7, 7, 10]),
    ([1, 2, 3], [4, 8, 12]),
    ([5], [24]),
    ((0.5, 1.5), [6, 18]),
])
def test_width_rule(client, cols, expected):
    ctxs = columns(cols)
    assert len(ctxs) == len(expected)
    assert spans(client, ctxs) == expected


def test_one_column_is_still_a_list(client):
    ctxs = columns(1)
    assert type(ctxs) is list and len(ctxs) == 1


@pytest.mark.parametrize("cols", [[], -2])
def test_no_columns_registers_an_empty_row(client, cols):
    before = len(client.cm.components)
    assert columns(cols) == []
    assert len(client.cm.components) == before + 1
    tpl = list(client.cm.components.values())[-1]["content"]["template"]
    assert [e["tag"] for e in elements(tpl)] == ["div", "el-row"]


@pytest.mark.parametrize("cols, error", [
    (0, ZeroDivisionError), ([0, 0], ZeroDivisionError), (2.5, TypeError), (None, TypeError),
    (["a", "b"], TypeError),
])
def test_bad_cols_register_nothing(client, cols, error):
    with pytest.raises(error):
        columns(cols)
    assert client.cm.components == {}


@pytest.mark.parametrize("cols, original", [
    ("two", "unsupported operand type(s) for +: 'int' and 'str'"),
    (2.5, "object of type 'float' has no len()"),
    ([1, None], "unsupported operand type(s) for +: 'int' and 'NoneType'"),
])
def test_cols_of_the_wrong_type_name_the_widget_and_the_argument(client, cols, original):
    with pytest.raises(TypeError) as info:
        columns(cols)
    assert str(info.value) == ("columns(): cols must be a whole number or a sequence of numbers, "
                               f"not {type(cols).__name__}: {original}")
    assert type(info.value.__cause__) is TypeError and str(info.value.__cause__) == original
    assert client.cm.components == {}


def test_dividers_stand_before_every_column_but_the_first(client):
    ctxs = columns(3, show_divider=True)
    tags = [(e["tag"], e["attrs"].get("class")) for e in elements(template_of(client, ctxs[0].id))][2:]
    assert [t for t in tags if t[0] != "div" or t[1] == "column-divider"] == [
        ("el-col", "mycol is-guttered"), ("div", "column-divider"), ("el-col", "mycol is-guttered"),
        ("div", "column-divider"), ("el-col", "mycol is-guttered")]
    root = elements(template_of(client, ctxs[0].id))[0]
    assert root["attrs"]["data-show-divider"] == "true"
    divider = [e for e in elements(template_of(client, ctxs[0].id), "div") if e["attrs"]["class"] == "column-divider"][0]
    assert divider["attrs"]["style"] == "width: 1px; background-color: #dcdfe6;"


@pytest.mark.parametrize("kwargs, style", [
    ({"border": False}, ""),
    ({"border": False, "background_color": "red"}, "background-color: red;"),
    ({"border": 0, "style": "margin: 0;"}, "margin: 0;"),
    ({"background_color": "#fff", "style": "color: red;"},
     "border: 1px solid #dcdfe6; border-radius: 4px; padding: 16px; background-color: #fff; color: red;"),
])
def test_container_style(client, kwargs, style):
    ctxs = columns(2, **kwargs)
    root = elements(template_of(client, ctxs[0].id))[0]
    assert root["attrs"]["style"] == style
    assert root["attrs"]["data-border"] == ("true" if kwargs.get("border", True) else "false")
    assert data_of(client, ctxs[0].id)["border"] is kwargs.get("border", True)


def test_options_are_written_as_text_and_stored_unchanged(client):
    ctxs = columns(2, align="middle", justify="space-between", gutter=8, show_divider=1, whatever=3)
    els = elements(template_of(client, ctxs[0].id))
    assert els[1]["attrs"] == {"type": "flex", "justify": "space-between", ":gutter": "8"}
    assert {e["attrs"]["data-align"] for e in els if e["attrs"].get("class") == "col-container"} == {"middle"}
    data = data_of(client, ctxs[0].id)
    assert data["show_divider"] == 1 and "whatever" not in data


def test_slot_ids_and_contexts(client):
    a, b = columns(3), columns(3)
    for ctxs in (a, b):
        assert [int(SLOT_ID.match(c.sec_id).group(1)) for c in ctxs] == [0, 1, 2]
        assert len({c.sec_id[:8] for c in ctxs}) == 1
        assert all(c.index == c.sec_id and c.owner == "columns" and c.id == ctxs[0].id for c in ctxs)
    assert a[0].sec_id[:8] != b[0].sec_id[:8]


def test_widgets_made_in_a_slot_mount_there(client):
    outer = columns(2)
    inner = None
    with outer[1] as cid:
        assert cid == outer[1].id
        assert client.cm.container_stack == [slot_entry(outer[1])]
        assert list(client.cm.container_stack[0]) == ["id", "owner", "index", "sec_id"]
        first = vuetify("<span/>")
        inner = columns(2)
        with inner[0]:
            nested = vuetify("<b/>")
        after = vuetify("<i/>")
    assert client.cm.container_stack == []
    assert record_of(client, first)["parent"] == slot_entry(outer[1])
    assert record_of(client, inner[0].id)["parent"] == slot_entry(outer[1])
    assert record_of(client, nested)["parent"] == slot_entry(inner[0])
    assert record_of(client, after)["parent"] == slot_entry(outer[1])


def test_an_error_in_a_slot_leaves_the_stack_clean(client):
    ctxs = columns()
    with pytest.raises(KeyError):
        with ctxs[0]:
            raise KeyError("x")
    assert client.cm.container_stack == []
    # a context can be entered again later
    ctxs[0].start()
    assert client.cm.container_stack == [slot_entry(ctxs[0])]
    ctxs[0].end()


def test_signature():
    import inspect
    assert str(inspect.signature(columns)) == "(cols=2, **kwargs)"
    assert columns.__module__ == "velmora.vl_ui.columns"


def test_shortcuts_and_the_package_name(client):
    import velmora as vl
    assert vl.columns is columns
    cols = vl.columns(2)
    w = cols[1].template("<b>{{ data.x }}</b>", x=1)
    assert record_of(client, w)["parent"] == slot_entry(cols[1])
    assert client.cm.container_stack == []
