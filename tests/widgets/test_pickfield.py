"""pickfield: option-list shapes, kit options and the options record, width,
value label, change and select-all handlers, live option lists and the
select box's own answer to `options` assignments."""
import inspect

import pytest

from widgets._input_kit import Calls, elements, fire, options, registrations, template, widget_module  # noqa: F401
from velmora.vl_core.vuetify import vuetify

pickfield = widget_module("pickfield").pickfield
reactive = pytest.importorskip("velmora.vl_core.reactive")

CSS = "* > .pickfield-container:last-child {\n    margin-bottom: 0 !important;\n}"
SELECT_DEFAULTS = {"clearable": False, "collapse-tags": False, "collapse-tags-tooltip": True, "disabled": False,
                   "filterable": False, "max-collapse-tags": 1, "multiple": False, "size": "",
                   "all-selectable": False}
RECORD_DEFAULTS = {"texts": "", "void-icon": "", "label-position": "top", "label-width": "auto",
                   "required": False, "horizontal": True, "direction": "row", "gap": "16px", "all-text": "All"}


def test_signature_and_module():
    assert str(inspect.signature(pickfield)) == "(*args, **kwargs)"
    assert pickfield.__module__ == "velmora.vl_ui.pickfield"
    import velmora
    assert velmora.vl_ui.pickfield is pickfield


def test_defaults(client, registrations):
    w = pickfield()
    [(kind, content, handlers)] = registrations
    assert kind == "vuetify" and set(handlers) == {"onchange", "handle_all_select"}
    assert content["options"].keys() == {"data", "handlers", "bind", "visible"}
    assert list(w._data.items()) == [
        ("options", RECORD_DEFAULTS), ("el_select_options", SELECT_DEFAULTS), ("label", ""),
        ("select_options", []), ("value", ""), ("is_all_selected", False), ("width", "240px"),
        ("container_style", "margin-right:16px; display: block; margin-bottom: 16px;"), ("_css", CSS),
        ("value_label", {"value": "", "label": ""})]
    assert list(w._data["el_select_options"]) == list(SELECT_DEFAULTS)


def test_options_are_split_between_kit_and_record(client):
    w = pickfield(["a"], multiple=True, collapse_tags=True, placeholder="Pick", all_text="Every",
                  label="Fruit", label_width=80, foo_bar=1, value=["a"], index=3, width="50%")
    el, rec = w._data["el_select_options"], w._data["options"]
    assert list(el) == ["multiple", "collapse-tags", "placeholder", "clearable", "collapse-tags-tooltip",
                        "disabled", "filterable", "max-collapse-tags", "size", "all-selectable"]
    assert el["multiple"] is True and el["collapse-tags"] is True and el["placeholder"] == "Pick"
    assert rec["all-text"] == "Every" and rec["label-width"] == 80 and rec["foo-bar"] == 1
    assert rec["label"] == "Fruit" and rec["value"] == ["a"] and rec["index"] == 3 and rec["width"] == "50%"
    assert w._data["label"] == "Fruit" and w._data["width"] == "50%"


@pytest.mark.parametrize("given, expected", [
    (["a", "b"], [{"value": "a", "label": "a"}, {"value": "b", "label": "b"}]),
    ([1, 2.5, True], [{"value": 1, "label": "1"}, {"value": 2.5, "label": "2.5"}, {"value": True, "label": "True"}]),
    ([("Apple", "a"), ("Pear", "p")], [{"value": "a", "label": "Apple"}, {"value": "p", "label": "Pear"}]),
    ([{"value": 1, "label": "One", "id": 9}], [{"value": 1, "label": "One", "id": 9}]),
    (("a", "b"), []),
    ("ab", []),
    (None, []),
    (["a", ("L", "v")], [{"value": "a", "label": "a"}, {"value": ("L", "v"), "label": "('L', 'v')"}]),
])
def test_option_list_shapes(client, given, expected):
    assert pickfield(given)._data["select_options"] == expected


def test_option_list_sources(client):
    assert pickfield(options=["o"], select_options=["s"])._data["select_options"][0]["value"] == "s"
    assert pickfield(options=["o"])._data["select_options"][0]["value"] == "o"
    w = pickfield(["p"], options=["o"])
    assert w._data["select_options"][0]["value"] == "p" and w._data["options"]["options"] == ["o"]
    # positional arguments after the first are ignored
    assert pickfield(["a"], ["b"])._data["select_options"] == [{"value": "a", "label": "a"}]


def test_a_list_of_dictionaries_is_kept_as_given(client):
    given = [{"value": 1, "label": "One"}]
    assert pickfield(given)._data["select_options"] is given


def test_pair_list_with_a_short_later_item_fails(client, registrations):
    with pytest.raises(IndexError):
        pickfield([("A", "a"), ("B",)])
    assert registrations == []


@pytest.mark.parametrize("kwargs, width, style", [
    ({"width": 300}, "300px", "margin-right:16px; display: block; margin-bottom: 16px;"),
    ({"width": 12.5}, "12.5px", None),
    ({"width": "300"}, "300px", None),
    ({"width": "50%"}, "50%", None),
    ({"width": ""}, "", None),
    ({"block": True, "width": 300}, "100%", "display: block; margin-bottom: 16px;"),
])
def test_width(client, kwargs, width, style):
    w = pickfield(**kwargs)
    assert w._data["width"] == width
    if style:
        assert w._data["container_style"] == style
    assert "block" not in w._data["options"]


@pytest.mark.parametrize("kwargs, value", [
    ({}, ""), ({"index": 2}, 2), ({"value": None, "index": 2}, None), ({"value": 0}, 0)])
def test_initial_value(client, kwargs, value):
    assert pickfield(**kwargs)._data["value"] == value


PAIRS = [("Apple", "a"), ("Pear", "p")]


@pytest.mark.parametrize("kwargs, label", [
    ({"value": "p"}, {"value": "p", "label": "Pear"}),
    ({"value": "zz"}, {"value": "zz", "label": "zz"}),
    ({"value": 0}, {"value": "", "label": ""}),
    ({"value": ["a", "x"], "multiple": True}, {"value": ["a", "x"], "label": ["Apple", "x"]}),
    ({"multiple": True}, {"value": "", "label": []}),
])
def test_initial_value_label(client, kwargs, label):
    w = pickfield(PAIRS, **kwargs)
    assert w.value_label == label
    assert w._data["value"] == kwargs.get("value", "")


def test_template(client):
    w = pickfield(["a"])
    tpl = template(client, w)
    root, caption, select, header, box, option = elements(tpl)
    assert root["tag"] == "div" and root["attrs"] == {"class": "pickfield-container", ":style": "data.container_style"}
    assert caption["attrs"] == {"v-if": "data.label", "style": "margin-bottom: 8px; font-weight: normal; "
                                "font-size: smaller; color: #606266;"}
    assert caption["text"] == "{{ data.label }}"
    assert select["tag"] == "el-select"
    assert select["order"] == ["v-model", "placeholder", ":style", "v-bind", "\\@change"]
    assert select["attrs"]["v-model"] == "data.value" and select["attrs"]["placeholder"] == "Select"
    assert select["attrs"]["v-bind"] == "data.el_select_options"
    assert select["attrs"][":style"] == "{width: data.width}"
    assert "onserver('onchange', value)" in select["attrs"]["\\@change"]
    assert header["tag"] == "template" and "#header" in header["attrs"]
    assert header["attrs"]["v-if"] == "data.el_select_options['all-selectable'] && data.el_select_options['multiple']"
    assert box["tag"] == "el-checkbox" and box["attrs"]["v-model"] == "data.is_all_selected"
    assert box["attrs"]["\\@change"] == "(checked) => onserver('handle_all_select', {checked: checked})"
    assert box["text"] == "{{ data.options['all-text'] || 'All' }}"
    assert option["tag"] == "el-option" and option["attrs"] == {
        "v-for": "(option, index) in data.select_options", ":key": "index",
        ":label": "typeof option === 'object' ? option.label : option",
        ":value": "typeof option === 'object' ? option.value : option",
        ":selectable": "typeof option === 'object' ? option.selectable !== false : true"}


# ---------------------------------------------------------------- change

def test_change_stores_value_label_and_calls_back(client):
    seen = Calls()
    w = pickfield(PAIRS, onchange=seen, eventData={"k": 1})
    pushes = len(client.cm.pushes)
    fire(client, w, "onchange", "p", data={"f": 2})
    assert w._data["value"] == "p" and w._data["value_label"] == {"value": "p", "label": "Pear"}
    [(r,)] = seen
    assert r.value == "p" and r.data == {"f": 2, "k": 1}
    assert len(client.cm.pushes) == pushes  # direct writes only mark
    assert "eventData" not in options(client, w)


@pytest.mark.parametrize("payload, stored", [
    ({"value": 3, "label": "Three"}, 3),
    ({"label": "no value"}, {"label": "no value"}),
])
def test_change_payload_dictionaries(client, payload, stored):
    w = pickfield()
    fire(client, w, "onchange", payload)
    assert w._data["value"] == stored


def test_change_multiple(client):
    w = pickfield(PAIRS, multiple=True)
    fire(client, w, "onchange", ["p", "q"])
    assert w.value_label == {"value": ["p", "q"], "label": ["Pear", "q"]}


def test_change_writes_bind_then_the_callback_may_fail(client):
    state = reactive.State(choice="")
    w = pickfield(["a", "b"], bind=state.choice, onchange=lambda r: 1 / 0)
    with pytest.raises(ZeroDivisionError):
        fire(client, w, "onchange", "b")
    assert state.choice.value == "b" and w._data["value"] == "b" and w.value_label["label"] == "b"


def test_bind_without_value_is_skipped(client):
    class Plain:
        pass

    seen = Calls()
    w = pickfield(["a"], bind=Plain(), onchange=seen)
    fire(client, w, "onchange", "a")
    assert len(seen) == 1


def test_value_label_over_items_that_are_not_dictionaries(client):
    state = reactive.State(choice="")
    seen = Calls()
    w = pickfield(["a"], onchange=seen, bind=state.choice)
    # the pair rule needs exactly two elements: a list of one-element tuples is kept as it is
    w.options = [("one",)]
    assert w._data["select_options"] == [("one",)]
    with pytest.raises(AttributeError):
        fire(client, w, "onchange", "x")
    assert w._data["value"] == "x" and seen == [] and state.choice.value == ""
    with pytest.raises(AttributeError):
        pickfield([("one",)])  # the factory's own value label search fails the same way


def test_coroutine_callback_outside_a_loop_is_refused_and_closed(client, recwarn):
    ran = []

    async def cb(r):
        ran.append(r)

    w = pickfield(["a"], onchange=cb)
    with pytest.raises(RuntimeError, match="no event loop"):
        fire(client, w, "onchange", "a")
    import gc
    gc.collect()
    assert ran == [] and w._data["value"] == "a"
    assert not [m for m in recwarn if "never awaited" in str(m.message)]


# ---------------------------------------------------------------- select-all

def test_select_all_and_none(client):
    seen = Calls()
    state = reactive.State(choice="untouched")
    opts = ["a", "b"]
    w = pickfield(opts, multiple=True, all_selectable=True, onchange=seen, bind=state.choice)
    w._data["select_options"].append({"value": "c", "label": "C", "disabled": True})
    pushes = len(client.cm.pushes)
    fire(client, w, "handle_all_select", {"checked": True})
    assert w._data["value"] == ["a", "b"] and w._data["is_all_selected"] is True
    assert w.value_label == {"value": ["a", "b"], "label": ["a", "b"]}
    assert len(client.cm.pushes) == pushes + 1  # the value assignment pushes at once
    fire(client, w, "handle_all_select", {"checked": False})
    assert w._data["value"] == [] and w._data["is_all_selected"] is False and w.value_label["label"] == []
    assert seen == [] and state.choice.value == "untouched"


@pytest.mark.parametrize("options_list, payload, error", [
    (["a"], {}, KeyError),
    ([{"label": "no value"}], {"checked": True}, KeyError),
])
def test_select_all_errors_store_nothing(client, options_list, payload, error):
    w = pickfield(options_list, multiple=True)
    with pytest.raises(error):
        fire(client, w, "handle_all_select", payload)
    assert w._data["value"] == "" and w._data["is_all_selected"] is False


def test_select_all_over_items_that_are_not_dictionaries(client):
    w = pickfield(["a"], multiple=True)
    w.select_options = [("x",)]
    with pytest.raises(AttributeError):
        fire(client, w, "handle_all_select", {"checked": True})


# ---------------------------------------------------------------- live option lists

def test_state_bound_option_list_follows_the_state(client):
    state = reactive.State(fruits=["a", "b"])
    w = pickfield(state.fruits, value="a")
    assert [o["value"] for o in w._data["select_options"]] == ["a", "b"]
    pushes = len(client.cm.pushes)
    state.fruits = ["x"]
    assert w._data["select_options"] == [{"value": "x", "label": "x"}]
    assert len(client.cm.pushes) == pushes + 1
    assert w.value_label == {"value": "a", "label": "a"} and w._data["value"] == "a"


def test_option_list_bound_to_an_element_follows_that_element(client):
    state = reactive.State(groups=[["a"], ["b"]])
    w = pickfield(state.groups[1])
    assert w._data["select_options"] == [{"value": "b", "label": "b"}]
    state.groups = [["x"], ["y", "z"]]
    assert [o["value"] for o in w._data["select_options"]] == ["y", "z"]


def test_binding_whose_state_has_no_watch_is_read_once(client):
    class Binding:
        _state = object()
        _attr_name = "opts"
        value = ["q"]

    assert pickfield(Binding())._data["select_options"] == [{"value": "q", "label": "q"}]


def test_replacement_resynchronises_bound_data_keys(client):
    state = reactive.State(picked="a")
    w = pickfield(["a", "b"], value=state.picked)
    assert w._data["value"] == "a" and w.value_label["value"] == "a"
    w._data["value"] = "b"
    assert state.picked.value == "b"


# ---------------------------------------------------------------- attribute answer

@pytest.mark.parametrize("name", ["options", "select_options"])
def test_assigning_options_replaces_the_list_of_this_box_only(client, name):
    box, other_box, plain = pickfield(["a"], value="a"), pickfield(["q"]), vuetify("<div></div>")
    pushes = len(client.cm.pushes)
    setattr(box, name, [("Pear", "p")])
    assert box._data["select_options"] == [{"value": "p", "label": "Pear"}]
    assert box._data["options"] == RECORD_DEFAULTS | {"value": "a"}  # the record is untouched
    assert len(client.cm.pushes) == pushes + 1
    assert other_box._data["select_options"] == [{"value": "q", "label": "q"}]
    plain.options = ["z"]
    assert plain._data["options"] == ["z"]
    other_box.options = ["r"]
    assert other_box._data["select_options"] == [{"value": "r", "label": "r"}]
    assert box._data["select_options"] == [{"value": "p", "label": "Pear"}]
    assert type(box).__setattr__ is type(plain).__setattr__  # nothing is patched on the class


def test_other_assignments_follow_the_ordinary_rule(client):
    w = pickfield(["a"])
    pushes = len(client.cm.pushes)
    w.label = "Caption"
    assert w._data["label"] == "Caption" and len(client.cm.pushes) == pushes + 1
    w.helper = lambda: 1
    assert "helper" not in w._data and w.helper() == 1
    w._private = 2
    assert "_private" not in w._data


def test_widget_is_collected_with_its_handlers(client):
    import gc
    import weakref
    w = pickfield(["a"])
    ref = weakref.ref(w)
    del client.cm.components[w.id]
    del w
    gc.collect()
    assert ref() is None
