"""yesnotip: data defaults, the trigger slot, the application's functions as
handlers, and the template."""
import inspect
import re

import pytest

from widgets._input_kit import Calls, elements, options, record, registrations, template, widget_module  # noqa: F401

yesnotip = widget_module("yesnotip").yesnotip
SLOT = re.compile(r"^[0-9a-f]{8}-ref_slot$")


def test_signature_and_module():
    assert str(inspect.signature(yesnotip)) == "(**kwargs)"
    import velmora
    assert velmora.vl_ui.yesnotip is yesnotip


def test_defaults(client, registrations):
    w = yesnotip()
    [(kind, content, handlers)] = registrations
    assert kind == "vuetify" and content["options"].keys() == {"data", "handlers", "visible"}
    items = list(w._data.items())
    assert items[:7] == [("title", "yesnotip"), ("confirm_button_text", "确认"), ("cancel_button_text", "取消"),
                         ("confirm_button_type", "primary"), ("cancel_button_type", "default"),
                         ("placement", "top-start"), ("button_text", "top-start")]
    assert items[7][0] == "ref_slot_id" and SLOT.match(items[7][1])
    assert set(handlers) == {"onconfirm", "cancel"}
    for fn in handlers.values():
        assert inspect.signature(fn).parameters == {} and fn() is None
    assert w._with_context is True  # the widget object's default; widgets go in through ref_slot


def test_ref_slot_is_a_slot_context_in_the_data(client):
    w = yesnotip()
    slot = w.ref_slot
    assert type(slot).__name__ == "inner_context"
    assert (slot.id, slot.index, slot.sec_id, slot.owner) == (w.id, 0, w._data["ref_slot_id"], "columns")
    assert w._data["ref_slot"] is slot  # the attribute rule stored it as a data item and pushed
    assert client.cm.pushes[-1] == w.id
    sent = [c for c in client.mutations() if c["id"] == w.id][-1]
    assert sent["content"]["options"]["data"]["ref_slot"] is True  # a value JSON cannot carry


def test_widgets_inside_the_slot_are_placed_in_the_trigger_area(client):
    w = yesnotip()
    with w.ref_slot as owner:
        assert owner == w.id
        from velmora.vl_core.vuetify import vuetify
        inner = vuetify("<span></span>")
    assert record(client, inner)["parent"] == {"id": w.id, "owner": "columns", "index": 0,
                                               "sec_id": w._data["ref_slot_id"]}
    assert client.cm.container_stack == []


def test_two_calls_give_two_slot_ids(client):
    assert yesnotip()._data["ref_slot_id"] != yesnotip()._data["ref_slot_id"]


@pytest.mark.parametrize("kwargs, text", [
    ({"placement": "bottom"}, "bottom"),
    ({"placement": "bottom", "button_text": ""}, ""),
    ({"button_text": "Delete"}, "Delete"),
])
def test_button_text(client, kwargs, text):
    assert yesnotip(**kwargs)._data["button_text"] == text


def test_callers_data_and_ignored_options(client):
    data = {"extra": 1, "title": "preset"}
    w = yesnotip(data=data, visible=False, css_class="x", width=3, title="T")
    assert data["extra"] == 1 and data["title"] == "T" and w._data["extra"] == 1
    assert "_css_class" not in w._data and "width" not in w._data
    assert options(client, w)["visible"] is True
    assert yesnotip(data={"title": "preset"})._data["title"] == "yesnotip"


def test_the_applications_functions_are_the_handlers(client):
    confirm = Calls()
    w = yesnotip(onconfirm=confirm)
    handlers = record(client, w)["handlers"]
    assert handlers["onconfirm"] is confirm and handlers["cancel"]() is None
    assert record(client, yesnotip(onconfirm=None))["handlers"]["onconfirm"] is None


def test_errors_before_registration(client, registrations):
    with pytest.raises(TypeError):
        yesnotip("positional")
    with pytest.raises(TypeError):
        yesnotip(data=("not", "assignable"))
    assert registrations == []


def test_template(client):
    tpl = template(client, yesnotip())
    root, tip, ref, area, btn, slot, content = elements(tpl)
    assert root["tag"] == "div" and root["attrs"] == {"style": "display: contents"}
    assert tip["tag"] == "el-yesnotip" and tip["attrs"] == {
        ":title": "data.title", ":confirm-button-text": "data.confirm_button_text",
        ":cancel-button-text": "data.cancel_button_text", ":confirm-button-type": "data.confirm_button_type",
        ":cancel-button-type": "data.cancel_button_type", ":placement": "data.placement",
        "\\@confirm": "onserver('onconfirm')", "\\@cancel": "onserver('cancel')"}
    assert ref["tag"] == "template" and "#reference" in ref["attrs"]
    assert area["tag"] == "div" and area["parent"] == ref["index"]
    assert btn["tag"] == "el-button" and btn["attrs"] == {"v-show": "data.button_text"}
    assert btn["text"] == "{{ data.button_text }}"
    assert slot["attrs"] == {":id": "data.ref_slot_id"} and slot["parent"] == area["index"]
    assert content["attrs"] == {"data-content": "true"} and content["parent"] == tip["index"]
