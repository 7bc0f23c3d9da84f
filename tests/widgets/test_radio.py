"""radio: option lists, the starting value, the template and the change handler."""
import pytest

from widgets._input_kit import Calls, elements, fire, registrations, template, widget_module  # noqa: F401

mod = widget_module("radio")
radio = mod.radio


def test_texts_become_entries_and_the_second_argument_is_chosen(client, registrations):
    w = radio(["a", "b"], "b")
    assert list(w._data.items()) == [
        ("options", [{"value": "a", "label": "a"}, {"value": "b", "label": "b"}]),
        ("value", "b"), ("border", False), ("disabled", False), ("size", "")]
    assert all(list(e) == ["value", "label"] for e in w._data["options"])
    [(kind, content, handlers)] = registrations
    assert list(content["options"]) == ["data", "handlers", "visible"] and list(handlers) == ["onchange"]


class TextList(list):
    pass


KIT_OPTIONS = [{"value": 1, "label": "one", "disabled": True}]


@pytest.mark.parametrize("args, options", [
    ((["a", 2],), [{"value": "a", "label": "a"}, {"value": 2, "label": 2}]),
    ((TextList(["x"]),), [{"value": "x", "label": "x"}]),
    ((KIT_OPTIONS,), KIT_OPTIONS),
    (([3, 4],), [3, 4]),
    (([],), []),
    ((("a", "b"),), []),
    (({"a": 1},), []),
    (("abc",), []),
    ((None,), []),
    ((), []),
])
def test_option_lists(client, args, options):
    assert radio(*args)._data["options"] == options


def test_a_list_kept_as_given_is_the_callers_own(client):
    given = [{"value": 1, "label": "one"}]
    assert radio(given)._data["options"] is given


@pytest.mark.parametrize("args, kwargs, value", [
    ((["a", "b"], "b"), {"value": "a"}, "a"),
    ((["a", "b"], "b"), {"value": None}, None),
    ((["a"],), {}, ""),
    ((), {}, ""),
])
def test_value_keyword_wins_over_the_second_argument(client, args, kwargs, value):
    assert radio(*args, **kwargs)._data["value"] == value


def test_unknown_options_are_ignored(client, registrations):
    w = radio(options=["a"], visible=False, css_class="c", border=True, eventData={"k": 1})
    assert w._data["options"] == [] and w._data["border"] is True
    assert set(w._data) == {"options", "value", "border", "disabled", "size"}
    assert list(registrations[0][1]["options"]) == ["data", "handlers", "visible"]


def test_template(client):
    [el] = elements(template(client, radio(["a"])))
    assert el["tag"] == "el-radio-group"
    assert el["attrs"] == {"v-model": "data.value", ":options": "data.options", ":border": "data.border",
                           ":disabled": "data.disabled", ":size": "data.size",
                           "\\@change": "(value) => onserver('onchange', value)"}


def test_change_stores_the_raw_value_then_calls_back_with_handle_event_data(client):
    got = Calls()
    w = radio(["a", "b"], onchange=got, eventData={"group": 7})
    w._check_data_update()
    pushes = list(client.cm.pushes)
    sent = {"odd": ["payload"]}
    event = fire(client, w, "onchange", sent, data={"front": 1})
    assert w._data["value"] is sent and client.cm.pushes == pushes, "stored, marked, not pushed"
    [(r,)] = got
    assert r is not event and r.value is sent and r.data == {"front": 1, "group": 7}


def test_value_is_stored_before_handle_event_data_or_the_callback_fail(client, monkeypatch):
    def broken(event, event_data):
        raise RuntimeError("no event data")

    monkeypatch.setattr(mod, "handle_event_data", broken)
    w = radio(["a", "b"], onchange=Calls())
    with pytest.raises(RuntimeError):
        fire(client, w, "onchange", "b")
    assert w._data["value"] == "b"


def test_state_binding_follows_the_choice(client):
    from velmora.vl_core import State
    st = State(choice="a")
    w = radio(["a", "b"], value=st.choice)
    fire(client, w, "onchange", "b")
    assert st.choice.value == "b"
    st.choice = "a"
    assert w._data["value"] == "a"


def test_an_option_list_bound_to_state_gives_no_options(client):
    from velmora.vl_core import State
    st = State(choices=["a", "b"])
    assert radio(st.choices)._data["options"] == []
