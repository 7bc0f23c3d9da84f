"""rowpicker: data and template, the row handler (lookup, event rewrite,
pushes, untrusted positions) and the action callback registered as is."""
import importlib
import warnings

import pytest

from widgets._input_kit import Calls, elements, fire, options, record, registrations, template, widget_module  # noqa: F401

mod = widget_module("rowpicker")
rowpicker = mod.rowpicker

ROWS = [{"text": "alpha", "icon": "mdi-a"}, {"text": "beta"}, {"text": "gamma", "icon": "mdi-c"}]


def test_defaults_and_registration(client, registrations):
    rows = list(ROWS)
    w = rowpicker(rows)
    assert list(w._data.items()) == [("items", rows), ("label", ""), ("selected", 0), ("border", True),
                                     ("width", 200), ("moreActions", False), ("eventData", None)]
    assert w._data["items"] is rows
    [(kind, content, handlers)] = registrations
    assert list(content["options"]) == ["data", "eventData", "handlers", "visible"]
    assert content["options"]["eventData"] is None
    assert list(handlers) == ["mychange", "myaction"] and handlers["myaction"] is None
    assert handlers["mychange"].__qualname__ == "rowpicker.<locals>.wrap_change"


@pytest.mark.parametrize("rows, first", [(["alpha", "beta"], "str"), ((("alpha", "mdi-a"),), "tuple")])
def test_rows_given_as_plain_values_are_kept_with_a_warning(client, registrations, rows, first):
    with pytest.warns(UserWarning, match=r"^rowpicker\(\): each row should be a dictionary with a 'text' "
                                         rf"\(and an 'icon'\), not {first}; the list shows blank rows$") as warned:
        w = rowpicker(rows)
    assert warned[0].filename == __file__
    assert w._data["items"] is rows


@pytest.mark.parametrize("rows", [[], ROWS])
def test_row_records_give_no_warning(client, registrations, rows):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        rowpicker(rows)


def test_options_and_action_callback_registered_as_the_handler(client, registrations):
    def act(event):
        pass

    ev = {"list": "L"}
    w = rowpicker(ROWS, "Fruits", border=False, width="50%", more=True, eventData=ev, onaction=act,
                  visible=False, css_class="c")
    assert [w._data[k] for k in ("label", "border", "width", "moreActions", "eventData")] == [
        "Fruits", False, "50%", True, ev]
    assert registrations[0][1]["options"]["eventData"] is ev and "_css_class" not in w._data
    assert record(client, w)["handlers"]["myaction"] is act
    assert options(client, w)["visible"] is True


@pytest.mark.parametrize("args", [(), (ROWS, "a", "b")])
def test_signature(client, args):
    with pytest.raises(TypeError):
        rowpicker(*args)


def test_template(client):
    els = elements(template(client, rowpicker(ROWS)))
    by_tag = {e["tag"]: e for e in els}
    assert [e["tag"] for e in els] == ["v-sheet", "v-list", "v-list-subheader", "v-list-item", "template", "v-icon",
                                       "template", "v-btn", "v-list-item-title"]
    assert by_tag["v-sheet"]["attrs"] == {":width": "data.width", ":border": "data.border"}
    assert by_tag["v-list"]["attrs"] == {
        "@click:select": "(e) => {data.selected = e.id; onserver('mychange', e)}", "density": "compact"}
    assert by_tag["v-list-subheader"]["attrs"] == {"v-if": "data.label"}
    assert by_tag["v-list-subheader"]["text"] == "{{data.label}}"
    assert by_tag["v-list-item"]["attrs"] == {
        "v-for": "(item, i) in data.items", ":key": "i", ":value": "i", "color": "primary",
        ":active": "data.selected == i", "@mouseenter.native": "item.isHovered = true",
        "@mouseleave.native": "item.isHovered = false"}
    prepend, append = els[4], els[6]
    assert prepend["attrs"] == {"v-slot:prepend": None} and els[5]["attrs"] == {":icon": "item.icon"}
    assert append["attrs"] == {"v-slot:append": None, "v-if": "data.moreActions && item.isHovered"}
    assert by_tag["v-btn"]["attrs"] == {
        "color": "grey-lighten-1", "icon": "mdi-dots-horizontal", "variant": "text", "density": "compact",
        "@click.native.stop": "(e) => {data.selected = e.id; onserver('myaction', e)}"}
    assert by_tag["v-list-item-title"]["attrs"] == {"v-text": "item.text"}
    assert "\\@" not in template(client, rowpicker(ROWS))


def test_third_row_click(client, capsys, monkeypatch):
    got = Calls()
    w = rowpicker(ROWS, onchange=got, eventData={"list": "L"})
    w._check_data_update()
    vmod = importlib.import_module("velmora.vl_core.vuetify")
    sent, real = [], vmod.update_cm
    # what each push carries, seen as it goes out
    monkeypatch.setattr(vmod, "update_cm", lambda cid: sent.append(
        (w._data.get("value"), w._data.get("index"), w._data["selected"])) or real(cid))
    event = fire(client, w, "mychange", {"id": 2}, data={"front": 1})
    assert capsys.readouterr().out == "{'id': 2}\n"
    assert event.value == "gamma" and event.index == 2
    assert (w._data["value"], w._data["index"]) == ("gamma", 2)
    assert sent == [("gamma", None, 2), ("gamma", 2, 2)], "value pushed first, then index"
    [(r,)] = got
    assert r.value == "gamma" and r.index == 2 and r.data == {"front": 1, "list": "L"}


def test_highlight_goes_out_with_the_selection(client):
    w = rowpicker(ROWS)
    fire(client, w, "mychange", {"id": 1})
    [*_, last] = client.mutations()
    assert last["content"]["options"]["data"]["selected"] == 1


@pytest.mark.parametrize("reported, error", [
    ({"id": -1}, IndexError),
    ({"id": 3}, IndexError),
    ({"id": 10**30}, IndexError),
    ({"id": True}, TypeError),
    ({"id": "1"}, TypeError),
    ({"id": 1.0}, TypeError),
    ({"id": None}, TypeError),
    ({}, KeyError),
    ("1", TypeError),
    (None, TypeError),
])
def test_untrusted_positions_select_nothing(client, capsys, reported, error):
    got = Calls()
    w = rowpicker(ROWS, onchange=got)
    w._check_data_update()
    pushes = list(client.cm.pushes)
    with pytest.raises(error):
        fire(client, w, "mychange", reported)
    assert capsys.readouterr().out.strip() == str(reported), "printed before the lookup"
    assert "value" not in w._data and "index" not in w._data and w._data["selected"] == 0
    assert client.cm.pushes == pushes and got == []


def test_row_without_text_raises_before_anything_is_stored(client):
    w = rowpicker([{"icon": "mdi-x"}])
    with pytest.raises(KeyError):
        fire(client, w, "mychange", {"id": 0})
    assert "value" not in w._data


def test_callback_error_after_value_and_index_are_pushed(client):
    def boom(r):
        raise ValueError("app")

    w = rowpicker(ROWS, onchange=boom)
    w._check_data_update()
    pushes = list(client.cm.pushes)
    with pytest.raises(ValueError):
        fire(client, w, "mychange", {"id": 0})
    assert (w._data["value"], w._data["index"]) == ("alpha", 0)
    assert client.cm.pushes == pushes + [w.id, w.id]


def test_rows_are_looked_up_in_the_list_given(client):
    rows = [{"text": "one"}]
    w = rowpicker(rows)
    rows.append({"text": "two"})
    fire(client, w, "mychange", {"id": 1})
    assert w._data["value"] == "two"
