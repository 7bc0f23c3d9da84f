"""overlay, anchor and breadcrumb: widgets that only draw; nothing reaches the server."""
import importlib

import pytest

from widgets._layout_kit import data_of, elements, record_of, template_of

overlay = importlib.import_module("velmora.vl_ui.overlay").overlay
anchor = importlib.import_module("velmora.vl_ui.anchor").anchor
breadcrumb = importlib.import_module("velmora.vl_ui.breadcrumb").breadcrumb
vuetify = importlib.import_module("velmora.vl_core.vuetify").vuetify


# ---------------------------------------------------------------- overlay

def test_overlay(client):
    target = vuetify("<button/>")
    w = overlay(target)
    els = elements(template_of(client, w))
    assert [e["tag"] for e in els] == ["div", "v-overlay", "v-card"]
    assert els[0]["attrs"] == {"class": "d-flex justify-center"}
    assert els[1]["attrs"] == {"location-strategy": "connected", "activator": f"#{target.id} *:first-child"}
    assert els[2]["attrs"] == {"class": "pa-2"} and els[2]["text"] == "hello"
    assert {k for k in data_of(client, w) if not k.startswith("_")} == set()
    w2 = overlay(activator=target, msg="<b>hi</b>")
    assert "<v-card class=\"pa-2\"><b>hi</b></v-card>" in template_of(client, w2)


def test_overlay_errors(client):
    with pytest.raises(AttributeError):
        overlay(object())
    with pytest.raises(TypeError):
        overlay()
    with pytest.raises(TypeError):
        overlay(vuetify("<b/>"), "m", "x")
    with pytest.raises(TypeError):
        overlay(activator=1, style="x")
    assert len(client.cm.components) == 1


# ---------------------------------------------------------------- anchor

def test_anchor(client):
    links = [{"href": "#a", "title": "A"}]
    w = anchor(links, css_class="ignored")
    tpl = template_of(client, w)
    assert tpl.startswith('\n<el-anchor :offset="70">')
    link = elements(tpl, "el-anchor-link")[0]
    assert link["attrs"]["v-for"] == "link in data.links" and link["attrs"][":href"] == "link.href"
    assert link["attrs"]["mark"] == "true" and link["text"] == "{{ link.title }}"
    assert link["attrs"]["\\@click.prevent"] == (
        "link.href = link.href.replace('#', ''); const anchorEl = $el.ownerDocument.getElementById(link.href); "
        "anchorEl.scrollIntoView({ behavior: 'smooth' });")
    assert "onserver" not in tpl
    data = data_of(client, w)
    assert data["links"] == links and "css_class" not in data and "_css_class" not in data
    assert ".el-anchor__link.is-active { color: #409eff; font-weight: bold; }" in data["_css"]


def test_anchor_data_and_errors(client):
    mine = {}
    anchor([], data=mine)
    assert mine["links"] == [] and "_css" in mine
    with pytest.raises(TypeError):
        anchor()
    with pytest.raises(TypeError):
        anchor([], [])


# ---------------------------------------------------------------- breadcrumb

def test_breadcrumb_defaults(client):
    w = breadcrumb()
    root, item = elements(template_of(client, w))
    assert root["attrs"] == {":separator": "data.separator_icon ? '' : data.separator",
                             ":separator-icon": "data.separator_icon"}
    assert item["attrs"] == {"v-for": "(item, index) in data.items", ":key": "index", ":to": "item.to",
                             ":replace": "item.replace"}
    assert item["text"] == "{{item.name}}"
    data = data_of(client, w)
    assert (data["items"], data["separator"], data["separator_icon"]) == ([], "/", "")


def test_breadcrumb_options(client):
    items = [{"name": "Home", "to": "/", "replace": True}, {"name": "Here"}]
    mine = {"k": 1}
    w = breadcrumb(items=items, separator=">", separator_icon="ArrowRight", data=mine, css_class="x")
    assert list(mine) == ["k", "items", "separator", "separator_icon"]
    data = data_of(client, w)
    assert data["items"] == items and data["separator"] == ">" and data["separator_icon"] == "ArrowRight"
    assert "css_class" not in data
    with pytest.raises(TypeError):
        breadcrumb([])
