"""checkbox and checkboxes: data, option normalisation, templates, handlers,
State bindings and the options that reach the widget object."""
import inspect

import pytest

from widgets._input_kit import Calls, elements, fire, options, record, registrations, template, widget_module  # noqa: F401

mod = widget_module("checkbox")
checkbox, checkboxes = mod.checkbox, mod.checkboxes
reactive = pytest.importorskip("velmora.vl_core.reactive")


def test_signatures_and_module():
    assert str(inspect.signature(checkbox)) == "(label='', checked=False, **kwargs)"
    assert str(inspect.signature(checkboxes)) == "(*args, **kwargs)"
    assert mod.vuetify is not None and mod.handle_event_data is not None
    import velmora
    assert velmora.vl_ui.checkbox is checkbox and velmora.vl_ui.checkboxes is checkboxes


# ---------------------------------------------------------------- checkbox

def test_checkbox_defaults(client, registrations):
    w = checkbox()
    [(kind, content, handlers)] = registrations
    assert list(handlers) == ["onchange"]
    assert list(w._data.items()) == [("label", ""), ("checked", False), ("disabled", False), ("border", False),
                                     ("indeterminate", False)]
    assert content["options"].keys() == {"data", "handlers", "visible"}
    [el] = elements(content["template"])
    assert el["tag"] == "el-checkbox" and el["attrs"] == {
        ":label": "data.label", "v-model": "data.checked", ":disabled": "data.disabled", ":border": "data.border",
        ":indeterminate": "data.indeterminate", "\\@change": "(value) => onserver('onchange', value)"}


def test_checkbox_positional_and_options_passed_on(client):
    data = {"own": 1}
    cb = Calls()
    w = checkbox("Agree", True, data=data, border=True, onchange=cb, eventData={"k": 1}, css_class="c",
                 with_context=False, unknown_opt=5)
    assert data == {"own": 1, "label": "Agree", "checked": True, "disabled": False, "border": True,
                    "indeterminate": False, "_css_class": "c"}  # the widget object adds its class item
    opts = options(client, w)
    assert opts["eventData"] == {"k": 1} and opts["onchange"] is cb and opts["with_context"] is False
    assert w._data["unknown_opt"] == 5 and w._data["_css_class"] == "c" and w._data["border"] is True
    assert w._data["own"] == 1
    with pytest.raises(TypeError):
        with w:
            pass
    with pytest.raises(TypeError):
        checkbox("a", True, "third")


def test_checkbox_handlers_option_raises(client, registrations):
    with pytest.raises(TypeError, match="got multiple values for keyword argument 'handlers'"):
        checkbox("a", handlers={})
    assert registrations == []


def test_checkbox_change_stores_the_raw_value_and_calls_back(client):
    seen = Calls()
    w = checkbox("a", onchange=seen, eventData={"k": 1})
    pushes = len(client.cm.pushes)
    fire(client, w, "onchange", True, data={"f": 2})
    assert w._data["checked"] is True and len(client.cm.pushes) == pushes
    [(r,)] = seen
    assert r.value is True and r.data == {"f": 2, "k": 1}


def test_checkbox_without_callback_still_stores(client):
    w = checkbox("a")
    fire(client, w, "onchange", "weird")
    assert w._data["checked"] == "weird"


def test_checkbox_callback_error_keeps_the_value(client):
    w = checkbox("a", onchange=lambda r: 1 / 0)
    with pytest.raises(ZeroDivisionError):
        fire(client, w, "onchange", True)
    assert w._data["checked"] is True


def test_checkbox_coroutine_callback_outside_a_loop_is_refused_and_closed(client, recwarn):
    ran = []

    async def cb(r):
        ran.append(r)

    w = checkbox("a", onchange=cb)
    with pytest.raises(RuntimeError, match="no event loop"):
        fire(client, w, "onchange", True)
    import gc
    gc.collect()
    assert ran == [] and w._data["checked"] is True
    assert not [m for m in recwarn if "never awaited" in str(m.message)]


def test_checkbox_checked_bound_to_state_both_ways(client):
    state = reactive.State(agree=True)
    w = checkbox("a", state.agree)
    assert w._data["checked"] is True
    state.agree = False
    assert w._data["checked"] is False
    fire(client, w, "onchange", True)
    assert state.agree.value is True


# ---------------------------------------------------------------- checkboxes: options

def entry(value, label, disabled=False):
    return {"value": value, "label": label, "disabled": disabled}


@pytest.mark.parametrize("given, expected", [
    (["a", "b"], [entry("a", "a"), entry("b", "b")]),
    ([("One", 1), ("Two", 2)], [entry(1, "One"), entry(2, "Two")]),
    ([3, True, 1.5], [entry(3, "3"), entry(True, "True"), entry(1.5, "1.5")]),
    ([{"value": 4}, {"label": "L"}, {"value": 1, "label": 7, "disabled": True}],
     [entry(4, "4"), entry("", "L"), entry(1, 7, True)]),
    ([{}], [entry("", "")]),
    ([(1, 2, 3), [1, 2]], [entry("(1, 2, 3)", "(1, 2, 3)"), entry("[1, 2]", "[1, 2]")]),
    ("ab", [entry("a", "a"), entry("b", "b")]),
    (None, []),
    ([], []),
    (0, []),
    ((x for x in ["g"]), [entry("g", "g")]),
])
def test_options_normalisation(client, given, expected):
    w = checkboxes(given)
    assert w._data["options_list"] == expected and w._data["max"] == len(expected)


def test_group_defaults(client, registrations):
    w = checkboxes(["a", "b"])
    [(kind, content, handlers)] = registrations
    assert list(handlers) == ["onchange"]
    assert content["options"].keys() == {"data", "handlers", "bind", "visible"}
    assert list(w._data) == ["options_list", "model_value", "disabled", "min", "max"]
    assert (w._data["model_value"], w._data["disabled"], w._data["min"], w._data["max"]) == ([], False, 0, 2)


def test_group_options_and_ignored_ones(client):
    a = checkboxes(["a"], options_list=["x", "y"], max=9, min=1, model_value=["zz"], disabled=True,
                   eventData={"k": 1}, css_class="c", visible=False)
    assert [e["value"] for e in a._data["options_list"]] == ["a"]
    assert (a._data["max"], a._data["min"], a._data["model_value"], a._data["disabled"]) == (9, 1, ["zz"], True)
    assert "_css_class" not in a._data and "eventData" not in options(client, a)
    assert options(client, a)["visible"] is True
    assert [e["value"] for e in checkboxes(options_list=["x"])._data["options_list"]] == ["x"]
    assert checkboxes(["a"], model_value=None)._data["model_value"] == []
    assert checkboxes(["a"], ["ignored"])._data["max"] == 1


def test_group_model_values_are_fresh_lists(client):
    a, b = checkboxes(["a"]), checkboxes(["a"])
    assert a._data["model_value"] is not b._data["model_value"]


def test_group_uniterable_list_registers_nothing(client, registrations):
    with pytest.raises(TypeError, match="not iterable"):
        checkboxes(5)
    assert registrations == []


def test_group_template(client):
    w = checkboxes(["a"])
    group, box = elements(template(client, w))
    assert group["tag"] == "el-checkbox-group" and group["attrs"] == {
        "v-model": "data.model_value", ":disabled": "data.disabled", ":min": "data.min", ":max": "data.max",
        "\\@change": "(value) => onserver('onchange', value)"}
    assert box["tag"] == "el-checkbox" and box["parent"] == group["index"] and box["attrs"] == {
        "v-for": "(option, index) in data.options_list", ":key": "index", ":label": "option.label",
        ":value": "option.value", ":disabled": "option.disabled || data.disabled"}


# ---------------------------------------------------------------- checkboxes: events

def test_group_change_stores_writes_bind_and_calls_back(client):
    seen = Calls()
    state = reactive.State(picked=[])
    w = checkboxes(["a", "b"], onchange=seen, eventData={"k": 1}, bind=state.picked)
    fire(client, w, "onchange", ["b"], data={"f": 2})
    assert w._data["model_value"] == ["b"] and state.picked.value == ["b"]
    [(r,)] = seen
    assert r.value == ["b"] and r.data == {"f": 2, "k": 1}


def test_group_bind_without_value_is_skipped(client):
    class Plain:
        pass

    seen = Calls()
    w = checkboxes(["a"], bind=Plain(), onchange=seen)
    fire(client, w, "onchange", ["a"])
    assert len(seen) == 1


def test_group_bind_error_leaves_the_value_stored(client):
    class Refusing:
        @property
        def value(self):
            return None

    seen = Calls()
    w = checkboxes(["a"], bind=Refusing(), onchange=seen)
    with pytest.raises(AttributeError):
        fire(client, w, "onchange", ["a"])
    assert w._data["model_value"] == ["a"] and seen == []


def test_group_model_value_bound_to_state(client):
    state = reactive.State(sel=["a"])
    w = checkboxes(["a", "b"], model_value=state.sel)
    assert w._data["model_value"] == ["a"]
    state.sel = ["b"]
    assert w._data["model_value"] == ["b"]
    fire(client, w, "onchange", ["a", "b"])
    assert state.sel.value == ["a", "b"]


def test_widgets_are_collected_with_their_handlers(client):
    import gc
    import weakref
    refs = [weakref.ref(checkbox("a", onchange=lambda r: None)), weakref.ref(checkboxes(["a"], onchange=print))]
    client.cm.components.clear()
    gc.collect()
    assert [r() for r in refs] == [None, None]
