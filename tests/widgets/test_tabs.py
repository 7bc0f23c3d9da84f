"""tabs: one pane per title, slot contexts indexed by position."""
import importlib
import re

import pytest

from widgets._layout_kit import data_of, elements, record_of, slot_entry, template_of

tabs = importlib.import_module("velmora.vl_ui.tabs").tabs
vuetify = importlib.import_module("velmora.vl_core.vuetify").vuetify


def test_defaults_and_template(client):
    ctxs = tabs(["A", "B"])
    assert type(ctxs) is list and len(ctxs) == 2
    data = data_of(client, ctxs[0].id)
    assert list(data)[:8] == ["type", "tab_position", "closable", "addable", "editable", "stretch",
                              "active_name", "tab_list"]
    assert [data[k] for k in list(data)[:7]] == ["", "top", False, False, False, False, "0"]
    assert data["tab_list"] == [{"id": ctxs[0].sec_id, "name": "0", "label": "A"},
                                {"id": ctxs[1].sec_id, "name": "1", "label": "B"}]
    assert [list(t) for t in data["tab_list"]] == [["id", "name", "label"]] * 2
    root, pane, mount = elements(template_of(client, ctxs[0].id))
    assert root["attrs"] == {":type": "data.type", ":tab-position": "data.tab_position",
                             ":closable": "data.closable", ":addable": "data.addable",
                             ":editable": "data.editable", ":stretch": "data.stretch",
                             ":model-value": "data.active_name"}
    assert pane["attrs"] == {"v-for": "tab in data.tab_list", ":key": "tab.id", ":name": "tab.name",
                             ":label": "tab.label", ":closable": "data.closable"}
    assert mount["attrs"] == {":id": "tab.id", "class": "tab-pane-container",
                              "style": "padding: 16px; min-height: 100px;"}
    assert record_of(client, ctxs[0].id)["handlers"] in ({}, None)


def test_contexts_are_indexed_by_position(client):
    ctxs = tabs(["x", "x", 3])
    for i, c in enumerate(ctxs):
        assert c.index == i and type(c.index) is int
        assert re.fullmatch(r"[0-9a-f]{8}-tab-%d" % i, c.sec_id)
        assert c.owner == "columns" and c.id == ctxs[0].id
    labels = [t["label"] for t in data_of(client, ctxs[0].id)["tab_list"]]
    assert labels == ["x", "x", 3]
    assert tabs(["x"])[0].sec_id[:8] != ctxs[0].sec_id[:8]
    with ctxs[2]:
        w = vuetify("<b/>")
    assert record_of(client, w)["parent"] == slot_entry(ctxs[2])


def test_options_are_stored_unchanged(client):
    ctxs = tabs(["a", "b"], type="card", tab_position="left", closable=True, addable=1, editable=True,
                stretch=True, active_name=1, css_class="ignored", visible=False)
    data = data_of(client, ctxs[0].id)
    assert [data[k] for k in ("type", "tab_position", "closable", "addable", "editable", "stretch",
                              "active_name")] == ["card", "left", True, 1, True, True, 1]
    assert "css_class" not in data and data.get("visible", True) is True


@pytest.mark.parametrize("titles, message", [
    (("a", "b"), "tab_titles必须是字符串数组"),
    ("ab", "tab_titles必须是字符串数组"),
    ([], "tab_titles不能为空数组"),
])
def test_refused_titles_register_nothing(client, titles, message):
    with pytest.raises(ValueError, match="^" + message + "$"):
        tabs(titles)
    assert client.cm.components == {}


def test_signature_errors(client):
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'tab_titles'"):
        tabs()
    with pytest.raises(TypeError, match="takes 1 positional argument but 2 were given"):
        tabs(["a"], ["b"])
    assert len(tabs(tab_titles=["a"])) == 1
