"""card, container and section: mount targets with kit options and slot contexts."""
import importlib
import re

import pytest

from widgets._layout_kit import data_of, elements, record_of, slot_entry, template_of

card_mod = importlib.import_module("velmora.vl_ui.card")
card, container, section = card_mod.card, card_mod.container, card_mod.section
inner_context = importlib.import_module("velmora.vl_core.container").inner_context
vuetify = importlib.import_module("velmora.vl_core.vuetify").vuetify

HIDE = [".el-card__header:has(.card-section:empty)", ".el-card__footer:has(.card-section:empty)"]


def rules(css):
    """(selector, [declarations]) per rule."""
    out = []
    for sel, body in re.findall(r"([^{}]+)\{([^}]*)\}", css):
        out.append((" ".join(sel.split()), [d.strip() + ";" for d in body.split(";") if d.strip()]))
    return out


# ---------------------------------------------------------------- card

def test_card_defaults(client):
    c = card()
    data = data_of(client, c)
    assert list(data)[:13] == ["options", "card_id", "header_id", "footer_id", "body_style", "header_style",
                               "footer_style", "card_header_padding", "card_body_padding", "_css",
                               "header_class", "footer_class", "_mounted"]
    assert data["options"] == {}
    assert re.fullmatch(r"card-[0-9a-f]{8}", data["card_id"])
    assert re.fullmatch(r"[0-9a-f]{8}-header", data["header_id"])
    assert re.fullmatch(r"[0-9a-f]{8}-footer", data["footer_id"])
    assert len({data["card_id"][5:], data["header_id"][:8], data["footer_id"][:8]}) == 3
    cid = "#" + data["card_id"]
    assert rules(data["_css"]) == [
        (HIDE[0], ["display: none !important;"]), (HIDE[1], ["display: none !important;"]),
        (cid + " .el-card__header", ["padding: 10px 10px !important;"]),
        (cid + " .el-card__body", ["padding: 10px 10px !important;"])]
    assert "setTimeout" in data["_mounted"] and "100" in data["_mounted"]
    assert data["header_class"] == data["footer_class"] == data["body_style"] == ""


def test_card_template(client):
    c = card()
    els = elements(template_of(client, c))
    root = els[0]
    assert root["tag"] == "el-card" and root["attrs"] == {
        ":id": "data.card_id", ":class": "data._css_class", "v-bind": "data.options",
        "@hook:mounted": "invoke_js('_mounted')"}
    tpl = template_of(client, c)
    assert tpl.index("#header") < tpl.index('data-content="true"') < tpl.index("#footer")
    mounts = {e["attrs"].get(":id") or "body": e["attrs"] for e in els if e["tag"] == "div"}
    assert mounts == {
        "data.header_id": {":id": "data.header_id", "class": "card-section", ":style": "data.header_style"},
        "body": {"data-content": "true", ":style": "data.body_style"},
        "data.footer_id": {":id": "data.footer_id", "class": "card-section", ":style": "data.footer_style"}}


def test_card_header_and_footer_slots(client):
    c = card()
    data = data_of(client, c)
    for ctx, sid in ((c.header, data["header_id"]), (c.footer, data["footer_id"])):
        assert isinstance(ctx, inner_context)
        assert (ctx.id, ctx.index, ctx.sec_id, ctx.owner) == (c.id, 0, sid, "columns")
    # the contexts travel in the widget data, and the card was pushed for them
    assert data["header"] is c.header and data["footer"] is c.footer
    assert c.id in client.cm.pushes
    with c.header:
        h = vuetify("<b/>")
    with c:
        body = vuetify("<i/>")
    assert record_of(client, h)["parent"] == slot_entry(c.header)
    assert record_of(client, body)["parent"] == c.id
    assert client.cm.container_stack == []


def test_card_options_reach_the_kit_hyphenated(client):
    c = card(shadow="hover", body_style="color: red", bg_color="primary", css_class="mine", foo_bar=1)
    data = data_of(client, c)
    assert data["options"] == {"shadow": "hover", "body-style": "color: red", "bg-color": "primary",
                               "css-class": "mine", "foo-bar": 1, "body-class": "bg-primary"}
    # every option also reaches the widget object
    assert data["shadow"] == "hover" and data["foo_bar"] == 1 and data["_css_class"] == "mine"
    assert (" .el-card__body.bg-primary", ["all: unset;", "flex: 1;", "overflow: auto;"]) in [
        (s[len(data["card_id"]) + 1:], d) for s, d in rules(data["_css"])]


@pytest.mark.parametrize("kwargs, body_class, selectors", [
    ({"body_class": "a", "bg_color": "red"}, "a bg-red", [" .el-card__body.a.bg-red"]),
    ({"body_class": "box dark"}, "box dark", [" .el-card__body.box.dark"]),
    ({"header_class": "x y", "footer_class": "z"}, None, [" .el-card__header.x.y", " .el-card__footer.z"]),
])
def test_card_class_rules(client, kwargs, body_class, selectors):
    c = card(**kwargs)
    data = data_of(client, c)
    assert data["options"].get("body-class") == body_class
    found = [s[len(data["card_id"]) + 1:] for s, _ in rules(data["_css"]) if s.startswith("#")]
    assert found[2:] == selectors
    if "header_class" in kwargs:
        assert dict(rules(data["_css"]))["#" + data["card_id"] + " .el-card__header.x.y"] == ["all: unset;"]
        assert data["header_class"] == "x y"


def test_card_paddings(client):
    data = data_of(client, card(card_header_padding="", card_body_padding=0))
    assert [s for s, _ in rules(data["_css"])] == HIDE
    data = data_of(client, card(card_header_padding="1px", style_body="a:b", header_style="c:d"))
    assert ("#" + data["card_id"] + " .el-card__header", ["padding: 1px !important;"]) in rules(data["_css"])
    assert data["body_style"] == "a:b" and data["header_style"] == "c:d"


@pytest.mark.parametrize("kwargs, error", [
    ({"data": {}}, TypeError),
    ({"body_class": ["a"]}, AttributeError),
    ({"header_class": 5}, AttributeError),
])
def test_card_errors_register_nothing(client, kwargs, error):
    with pytest.raises(error):
        card(**kwargs)
    assert client.cm.components == {}


def test_card_takes_no_positional_argument(client):
    with pytest.raises(TypeError, match="takes 0 positional arguments"):
        card("x")


# ---------------------------------------------------------------- container and section

def sheet(client, w):
    return data_of(client, w)["options"]


def test_container_defaults(client):
    w = container()
    assert template_of(client, w) == '<v-sheet v-bind="data.options"><div data-content="true"></div></v-sheet>'
    assert sheet(client, w) == {"style": " padding: 20px; border: 1px solid rgba(0,0,0,0.12);"}
    assert set(data_of(client, w)) == {"options"}
    with w:
        child = vuetify("<b/>")
    assert record_of(client, child)["parent"] == w.id


@pytest.mark.parametrize("kwargs, style", [
    ({"display": "flex", "justify": "center"},
     "display: flex; flex-direction: row; justify-content: center; padding: 20px; border: 1px solid rgba(0,0,0,0.12);"),
    ({"display": "flex", "direction": "column", "align": "end", "border": False},
     "display: flex; flex-direction: column; align-items: end; padding: 20px;"),
    ({"display": "block", "justify": "center", "align": "end"},
     "display: block; padding: 20px; border: 1px solid rgba(0,0,0,0.12);"),
    ({"border": False, "style": "margin: 0"}, " padding: 20px; margin: 0"),
])
def test_container_style(client, kwargs, style):
    assert sheet(client, container(**kwargs))["style"] == style


def test_container_sheet_options(client):
    w = container(color="primary", elevation=2, rounded="lg", display="block", css_class="c", max_width=3,
                  justify="x", direction="row")
    assert list(sheet(client, w).items()) == [
        ("color", "primary"), ("elevation", 2), ("rounded", "lg"),
        ("style", "display: block; padding: 20px; border: 1px solid rgba(0,0,0,0.12);"),
        ("display", "block"), ("css_class", "c"), ("max_width", 3)]
    # only data reaches the widget object
    assert "css_class" not in data_of(client, w) and "_css_class" not in data_of(client, w)
    assert list(sheet(client, container(elevation=0, rounded=""))) == ["style"]


@pytest.mark.parametrize("args, kwargs, title", [
    (("Hello",), {}, "Hello"), ((), {"title": "Hi"}, "Hi"), (("",), {}, None), ((), {}, None),
])
def test_section_title(client, args, kwargs, title):
    w = section(*args, **kwargs)
    assert sheet(client, w).get("title") == title


def test_section_errors(client):
    with pytest.raises(TypeError, match="multiple values for argument 'title'"):
        section("a", title="b")
    with pytest.raises(TypeError, match="positional"):
        section("a", "b")
    with pytest.raises(TypeError, match="positional"):
        container(1)
    assert client.cm.components == {}


def test_card_with_slot_contexts_in_its_data_still_sends(client):
    import velmora as vl
    c = card()
    vl.refresh()
    sent = [m for m in client.mutations() if m["id"] == c.id][-1]
    assert sent["content"]["options"]["data"]["header"] is True
