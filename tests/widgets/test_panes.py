"""panes: framed panes with label badges, on the columns' width rule."""
import importlib

import pytest

from widgets._layout_kit import data_of, elements, record_of, slot_entry, template_of

panes_mod = importlib.import_module("velmora.vl_ui.panes")
panes = panes_mod.panes
inner_context = importlib.import_module("velmora.vl_core.container").inner_context
vuetify = importlib.import_module("velmora.vl_core.vuetify").vuetify

FRAMED_LABELLED = ("padding:32px 16px 16px 16px; border:1px solid #dcdfe6; border-radius:4px; "
                   "height:100%; position: relative;")
FRAMED = "padding:16px 16px 16px 16px; border:1px solid #dcdfe6; border-radius:4px; height:100%; position: relative;"
BARE = "padding:0;  height:100%; position: relative;"


def panes_of(client, ctxs):
    """Per pane: (span, badge text or None, mount style, mount id)."""
    out = []
    els = elements(template_of(client, ctxs[0].id))
    for e in els:
        if e["tag"] != "el-col":
            continue
        kids = [k for k in els if k["parent"] == e["index"]]
        badge = [k for k in kids if k["attrs"].get("class") == "pane-label"]
        mount = kids[-1]
        out.append((int(e["attrs"][":span"]), badge[0]["text"] if badge else None, mount["attrs"]["style"],
                    mount["attrs"]["id"]))
    return out


def test_defaults(client):
    ctxs = panes()
    els = elements(template_of(client, ctxs[0].id))
    assert els[0]["attrs"] == {":class": "['panes-container', data.css_class]", "style": "margin-bottom: 16px;"}
    assert els[1]["attrs"] == {"type": "flex", "justify": "start", ":gutter": "20"}
    assert els[2]["attrs"] == {":span": "12", ":xs": "24", "class": "is-guttered",
                               "style": "min-width:0; position: relative;"}
    assert [p[:3] for p in panes_of(client, ctxs)] == [(12, None, FRAMED)] * 2
    assert [p[3] for p in panes_of(client, ctxs)] == [c.sec_id for c in ctxs]
    assert [c.sec_id[8:] for c in ctxs] == ["-column-0", "-column-1"]
    assert all(isinstance(c, inner_context) and c.index == c.sec_id and c.owner == "columns" for c in ctxs)
    data = data_of(client, ctxs[0].id)
    assert data["align"] == "top" and data["css_class"] == ""
    assert "@media only screen and (max-width: 767px)" in data["_css"]


@pytest.mark.parametrize("kwargs, expected", [
    ({"cols": 3, "labels": ["A"]}, [("A", FRAMED_LABELLED), (None, FRAMED), (None, FRAMED)]),
    ({"labels": ("A", "B", "C")}, [("A", FRAMED_LABELLED), ("B", FRAMED_LABELLED)]),
    ({"labels": [0, ""]}, [(None, FRAMED), (None, FRAMED)]),
    ({"labels": [7]}, [("7", FRAMED_LABELLED), (None, FRAMED)]),
    ({"border": False, "labels": ["A", "B"]}, [("A", BARE), ("B", BARE)]),
])
def test_labels_and_frames(client, kwargs, expected):
    ctxs = panes(**kwargs)
    assert [p[1:3] for p in panes_of(client, ctxs)] == expected


def test_badge_markup(client):
    ctxs = panes(1, labels=["<b>x</b>"])
    badge = [e for e in elements(template_of(client, ctxs[0].id)) if e["attrs"].get("class") == "pane-label"][0]
    assert badge["attrs"]["style"].startswith("position: absolute; top: 0; left: 10px;")
    assert [e["tag"] for e in elements(template_of(client, ctxs[0].id))][3:5] == ["div", "b"]


def test_options(client):
    ctxs = panes([1, 2], css_class="x", align="bottom", justify="end", gutter=0, background_color="red",
                 style="color: blue;", other=1)
    els = elements(template_of(client, ctxs[0].id))
    assert els[0]["attrs"]["style"] == "margin-bottom: 16px; background-color: red; color: blue;"
    assert els[1]["attrs"] == {"type": "flex", "justify": "end", ":gutter": "0"}
    assert [p[0] for p in panes_of(client, ctxs)] == [8, 16]
    data = data_of(client, ctxs[0].id)
    assert data["css_class"] == "x" and data["align"] == "bottom" and "other" not in data
    assert {e["attrs"]["data-align"] for e in els if e["attrs"].get("class") == "col-container"} == {"bottom"}


def test_label_attribute_reads_empty_and_ignores_writes(client):
    ctxs = panes(2, labels=["A", "B"])
    ctxs[0].label = "changed"
    assert [c.label for c in ctxs] == ["", ""]
    # other slot contexts are not touched
    assert not hasattr(inner_context("x", 0), "label")


@pytest.mark.parametrize("kwargs, error", [
    ({"cols": 0}, ZeroDivisionError), ({"cols": [0, 0]}, ZeroDivisionError),
    ({"cols": 1.5}, TypeError), ({"labels": None}, TypeError),
])
def test_errors_register_nothing(client, kwargs, error):
    with pytest.raises(error):
        panes(**kwargs)
    assert client.cm.components == {}


def test_cols_of_the_wrong_type_name_panes(client):
    with pytest.raises(TypeError, match=r"^panes\(\): cols must be a whole number or a sequence of numbers, "
                                        r"not str: unsupported operand"):
        panes("ab")


def test_pane_routes_widgets(client):
    ctxs = panes(2)
    with ctxs[1]:
        w = vuetify("<i/>")
    assert record_of(client, w)["parent"] == slot_entry(ctxs[1])
    assert client.cm.container_stack == []
