"""The widget object: construction and registration, attribute access,
properties and change pushing, through the in-process server layer."""
import gc
import importlib
import weakref

import pytest

vmod = importlib.import_module("velmora.vl_core.vuetify")
vuetify = vmod.vuetify
AutoUpdateDict = vmod.AutoUpdateDict

TPL = "<div>{{ data.label }}</div>"


class Binding:
    """The binding protocol: `_state`, `_attr_name`, `value`, `bind_to`."""

    def __init__(self, value, log, name="b"):
        self._state = object()
        self._attr_name = name
        self.value = value
        self.log = log
        self.name = name

    def bind_to(self, widget, key):
        self.log.append((self.name, key, widget.id))


class InertBinding:
    def __init__(self, value):
        self._state = self._attr_name = None
        self.value = value


def options_of(w):
    return w.resource["content"]["options"]


def unmark(w):
    w._data.__dict__["_needs_update"] = False


# ---------------------------------------------------------------- construction

def test_bare_widget_registers_template_and_options(client, registrations):
    w = vuetify(TPL)
    [(kind, args, kwargs)] = registrations
    assert kind == "vuetify" and args == () and list(kwargs) == ["content", "handlers"]
    assert kwargs["handlers"] is None
    content = kwargs["content"]
    assert list(content) == ["template", "options"] and content["template"] is TPL
    assert list(content["options"]) == ["data", "visible"]
    assert content["options"]["data"] is w._data and w._data == {}
    assert content["options"]["visible"] is True
    assert type(w._data) is AutoUpdateDict
    assert list(w.__dict__) == ["_data", "_with_context", "resource", "props", "id"]
    assert w._with_context is True and w.resource is client.cm.components[w.id]
    assert w.props.id == w.id and isinstance(w.props, vmod.props)
    assert client.cm.pushes == [], "construction itself sends nothing"


def test_options_are_the_call_keyword_dictionary_copied_into_data(client, registrations):
    handlers = {"click": print}
    w = vuetify(TPL, label="L", data={"label": "old", "n": 1}, handlers=handlers, size=3,
                with_context=True, class_="c1", visible=False)
    opts = registrations[0][2]["content"]["options"]
    assert opts is options_of(w)
    assert list(opts) == ["label", "data", "handlers", "size", "with_context", "visible", "class"]
    assert opts["class"] == "c1" and opts["visible"] is False and opts["handlers"] is handlers
    assert list(w._data.items()) == [("label", "L"), ("n", 1), ("size", 3)]
    assert registrations[0][2]["handlers"] is handlers


@pytest.mark.parametrize("kwargs, css, options_left", [
    ({"css_class": "a", "className": "b"}, "a", {"className": "b"}),
    ({"css_class": "", "className": "b"}, "b", {}),
    ({"className": "b"}, "b", {}),
    ({"css_class": None}, None, {}),
    ({}, None, {}),
])
def test_css_class_becomes_a_private_data_item(client, kwargs, css, options_left):
    w = vuetify(TPL, **kwargs)
    assert w._data.get("_css_class") == css
    assert "css_class" not in options_of(w)
    assert {k: v for k, v in options_of(w).items() if k in ("className",)} == options_left
    if "className" in options_left:
        assert w._data["className"] == "b"


@pytest.mark.parametrize("data", [None, [1, 2], "text"])
def test_data_that_is_no_dictionary_starts_empty(client, data):
    w = vuetify(TPL, data=data, label="x")
    assert w._data == {"label": "x"} and options_of(w)["data"] is w._data


def test_callers_data_is_changed_in_place_but_not_kept(client):
    log = []
    given = {"v": Binding(5, log)}
    w = vuetify(TPL, data=given, css_class="c")
    assert given == {"v": 5, "_css_class": "c"}
    assert w._data is not given
    given["v"] = 6
    assert w._data["v"] == 5


def test_each_widgets_data_has_attributes_of_its_own(client):
    first, second = vuetify(TPL), vuetify(TPL, data={"a": 1})
    for w in (first, second):
        assert w._data.__dict__ == {"_needs_update": True, "_update_callback": None}
        assert list(w._data.__dict__) == ["_needs_update", "_update_callback"]
    assert first._data.__dict__ is not second._data.__dict__
    first._data._needs_update = False
    first._data._mine = 1
    assert second._data.__dict__ == {"_needs_update": True, "_update_callback": None}
    assert vuetify(TPL)._data.__dict__ == {"_needs_update": True, "_update_callback": None}


def test_bindings_take_their_value_and_are_attached_after_registration(client):
    log = []
    w = vuetify(TPL, className=Binding("css", log, "css"), label=Binding("L", log, "opt"),
                visible=Binding(False, log, "vis"), data={"label": Binding("D", log, "dat")})
    assert log == [("css", "_css_class", w.id), ("opt", "label", w.id), ("vis", "visible", w.id),
                   ("dat", "label", w.id)]
    assert options_of(w)["label"] == "L" and options_of(w)["visible"] is False
    assert w._data == {"_css_class": "css", "label": "L"}, "the option overwrites the data item in place"
    assert "visible" not in w._data


def test_binding_as_data_gives_empty_data_and_no_attachment(client):
    log = []
    w = vuetify(TPL, data=Binding({"a": 1}, log))
    assert w._data == {} and log == []


def test_binding_without_bind_to_keeps_its_initial_value_only(client):
    w = vuetify(TPL, label=InertBinding("v"))
    assert w._data["label"] == "v"


def test_binding_without_value_fails_before_registration(client, registrations):
    class NoValue:
        _state = _attr_name = 1

    with pytest.raises(AttributeError):
        vuetify(TPL, label=NoValue())
    assert registrations == []


@pytest.mark.parametrize("bind", [None, 5, object()])
def test_bind_option_without_a_bind_method_is_left_alone(client, bind):
    w = vuetify(TPL, bind=bind)
    assert options_of(w)["bind"] is bind and "bind" not in w._data


def test_bind_option_is_called_once_with_the_registered_widget(client):
    seen = []

    class Binder:
        def bind(self, widget):
            seen.append(widget.id)

    w = vuetify(TPL, bind=Binder())
    assert seen == [w.id]


def test_with_context_is_kept_unconverted(client):
    w = vuetify(TPL, with_context=0)
    assert w._with_context == 0 and options_of(w)["with_context"] == 0


@pytest.mark.parametrize("args", [(), (TPL, "extra")])
def test_wrong_positional_arguments(client, registrations, args):
    with pytest.raises(TypeError, match=r"vuetify.__init__\(\)"):
        vuetify(*args)
    assert registrations == []


def test_template_may_be_given_by_keyword(client):
    w = vuetify(component_str=TPL)
    assert w.resource["content"]["template"] == TPL


def test_server_core_errors_propagate(client, monkeypatch):
    def no_client():
        raise LookupError("no client")

    monkeypatch.setattr(vmod, "getcm", no_client)
    with pytest.raises(LookupError):
        vuetify(TPL)


def test_record_without_id_gives_key_error(client, monkeypatch):
    monkeypatch.setattr(client.cm, "add_component", lambda *a, **k: {"content": k["content"]})
    with pytest.raises(KeyError):
        vuetify(TPL)


# ---------------------------------------------------------------- attribute reads

def test_data_items_read_as_attributes_without_a_push(client):
    w = vuetify(TPL, label="hi")
    assert w._data.__dict__["_needs_update"] is True
    assert w.label == "hi"
    assert client.cm.pushes == []


@pytest.mark.parametrize("name", ["_css_class", "_nothing", "props_x_missing"])
def test_reserved_or_unknown_names_raise_attribute_error(client, name):
    w = vuetify(TPL, css_class="c")
    with pytest.raises(AttributeError, match=rf"^'vuetify' object has no attribute '{name}'$"):
        getattr(w, name)


def test_missing_attribute_names_the_subclass(client):
    class Card(vuetify):
        pass

    with pytest.raises(AttributeError, match="^'Card' object has no attribute 'nope'$"):
        Card(TPL).nope


def test_object_without_data_names_data_in_the_error():
    w = vuetify.__new__(vuetify)
    with pytest.raises(AttributeError, match="'_data'"):
        w.label


def test_methods_win_over_data_items(client):
    w = vuetify(TPL, start="item")
    assert callable(w.start) and w._data["start"] == "item"


# ---------------------------------------------------------------- assignments and pushing

def test_data_assignment_writes_the_item_and_pushes_once(client):
    w = vuetify(TPL, label="a")
    w.value = 3
    assert w._data["value"] == 3 and client.cm.pushes == [w.id]
    assert w._data.__dict__["_needs_update"] is False
    [sent] = client.mutations()
    assert sent["id"] == w.id and sent["content"]["options"]["data"] == {"label": "a", "value": 3}


def test_non_callable_assignment_to_data_property_name_becomes_an_item(client):
    w = vuetify(TPL)
    before = w.data
    client.cm.pushes.clear()
    w.data = {"x": 1}
    assert w.data is before and before["data"] == {"x": 1} and client.cm.pushes == [w.id]


def test_visible_assignment_is_pushed_and_read_back(client):
    w = vuetify(TPL)
    w.visible = False
    assert w._data["visible"] is False and client.cm.pushes == [w.id]
    assert w.visible is False


def test_visible_reads_the_option_when_the_data_has_none(client):
    assert vuetify(TPL).visible is True
    assert vuetify(TPL, visible=False).visible is False
    w = vuetify(TPL)
    del w.resource["content"]["options"]["visible"]
    with pytest.raises(KeyError, match="visible"):
        w.visible


def test_callables_become_attributes_without_a_push(client):
    w = vuetify(TPL)
    unmark(w)

    def f():
        return 1

    w.loading = f
    assert w.loading is f and "loading" not in w._data
    w.loading = False
    assert w.loading is False and "loading" not in w._data
    assert client.cm.pushes == []


def test_assigning_a_method_name_hides_it_for_that_object_only(client):
    w, other = vuetify(TPL), vuetify(TPL)
    w.start = 5
    assert w.start == 5 and callable(other.start) and "start" not in w._data


def test_callables_reach_the_property_setters(client):
    w = vuetify(TPL)

    def f():
        pass

    w.value = f
    assert w._data["value"] is f and client.cm.pushes == [w.id]
    client.cm.pushes.clear()
    w.visible = f
    assert w._data["visible"] is f and client.cm.pushes == []
    data_before = w._data
    with pytest.raises(TypeError):
        w.data = f
    assert w._data is data_before and options_of(w)["data"] is data_before


def test_value_is_none_when_absent(client):
    assert vuetify(TPL).value is None


def test_direct_writes_go_out_with_the_next_check(client):
    w = vuetify(TPL)
    d = w.data
    client.cm.pushes.clear()
    client.take()
    d["a"] = 1
    d["b"] = 2
    assert client.cm.pushes == []
    w.value
    assert client.cm.pushes == [w.id]
    [sent] = client.mutations()
    assert sent["content"]["options"]["data"] == {"a": 1, "b": 2}


def test_push_check_without_registration_clears_the_mark_and_sends_nothing(client):
    w = vuetify.__new__(vuetify)
    w._data = AutoUpdateDict(None, {"id": 1, "resource": 2})
    w._check_data_update()
    assert w._data.__dict__["_needs_update"] is False and client.cm.pushes == []


def test_assigned_id_is_what_later_pushes_send(client, monkeypatch):
    pushed = []
    monkeypatch.setattr(vmod, "update_cm", pushed.append)
    w = vuetify(TPL)
    record_id = w.id
    w.id = "other"
    w.label = "x"
    assert pushed == ["other"] and w.resource["id"] == record_id


def test_on_data_changed_only_marks(client):
    w = vuetify(TPL)
    unmark(w)
    assert w._on_data_changed() is None
    assert w._data.__dict__["_needs_update"] is True and client.cm.pushes == []


def test_failed_push_keeps_the_change_for_the_next_check(client, monkeypatch):
    w = vuetify(TPL)
    unmark(w)

    def down(cid):
        raise ConnectionError("socket gone")

    monkeypatch.setattr(vmod, "update_cm", down)
    with pytest.raises(ConnectionError):
        w.label = "x"
    assert w._data.__dict__["_needs_update"] is True
    monkeypatch.undo()
    w.value
    assert client.cm.pushes == [w.id]
    assert client.mutations()[-1]["content"]["options"]["data"]["label"] == "x"


def test_hook_error_on_assignment_leaves_the_item_stored_and_marked(client):
    w = vuetify(TPL)
    unmark(w)

    def boom():
        raise ValueError("hook")

    w._data._update_callback = boom
    with pytest.raises(ValueError):
        w.label = "x"
    assert w._data["label"] == "x" and w._data.__dict__["_needs_update"] is True
    assert client.cm.pushes == []


# ---------------------------------------------------------------- replacing the data dictionary

def test_data_setter_with_a_mapping_installs_a_copy_and_pushes(client):
    w = vuetify(TPL)
    source = {"a": 1}
    vuetify.data.fset(w, source)
    assert type(w._data) is AutoUpdateDict and w._data == source and w._data is not source
    assert options_of(w)["data"] is w._data and client.cm.pushes == [w.id]
    assert w._data.__dict__["_needs_update"] is True, "the next check sends once more"
    w.value
    assert client.cm.pushes == [w.id, w.id]


def test_data_setter_keeps_a_given_tracking_dictionary(client):
    from velmora.vl_core.template import AutoUpdateDict as HookedDict
    w = vuetify(TPL)
    mine = HookedDict(None, {"rows": []})
    vuetify.prop.fset(w, mine)
    assert w.prop is mine and options_of(w)["data"] is mine


def test_data_setter_refusing_the_value_changes_nothing(client):
    w = vuetify(TPL)
    before = w._data
    for bad in (None, 5):
        with pytest.raises(TypeError):
            vuetify.data.fset(w, bad)
    assert w._data is before and options_of(w)["data"] is before and client.cm.pushes == []


def test_data_replacement_keeps_the_reactive_hook(client):
    w = vuetify(TPL)
    heard = []
    w._data._prop_callbacks = {"label": lambda: heard.append(1)}
    w._data._update_callback = lambda: [cb() for cb in w._data._prop_callbacks.values()]
    vuetify.data.fset(w, {"label": "new"})
    w._data["label"] = "again"
    assert heard == [1]


def test_failed_push_of_a_replacement_marks_it(client, monkeypatch):
    w = vuetify(TPL)
    mine = AutoUpdateDict(None, {})
    mine.__dict__["_needs_update"] = False

    def down(cid):
        raise ConnectionError

    monkeypatch.setattr(vmod, "update_cm", down)
    with pytest.raises(ConnectionError):
        vuetify.data.fset(w, mine)
    assert w._data is mine and mine.__dict__["_needs_update"] is True


# ---------------------------------------------------------------- the attribute rule as a hook point

def test_class_setattr_can_be_replaced_by_application_code(client, monkeypatch):
    seen = []
    original = vuetify.__setattr__

    def spy(self, name, value):
        seen.append(name)
        original(self, name, value)

    monkeypatch.setattr(vuetify, "__setattr__", spy)
    w = vuetify(TPL)
    w.label = "x"
    assert seen[:5] == ["_data", "_with_context", "resource", "props", "id"] and seen[-1] == "label"
    assert w._data["label"] == "x" and client.cm.pushes == [w.id]
    monkeypatch.undo()
    seen.clear()
    vuetify(TPL).label = "y"
    assert seen == []


def test_per_object_setattr_hook_answers_for_that_object_only(client):
    answered = []

    def options_hook(self, name, value):
        if name in ("options", "select_options"):
            answered.append((self.id, name, value))
            self._data["select_options"] = list(value)
            return None
        return NotImplemented

    box, other = vuetify(TPL), vuetify(TPL)
    box._setattr_hook = options_hook
    box.options = ("a", "b")
    box.label = "ordinary"
    other.options = ["c"]
    assert answered == [(box.id, "options", ("a", "b"))]
    assert box._data["select_options"] == ["a", "b"] and "options" not in box._data
    assert box._data["label"] == "ordinary" and other._data["options"] == ["c"]
    box._setattr_hook = None
    box.options = ["d"]
    assert box._data["options"] == ["d"]


def test_setattr_hook_errors_reach_the_assigner(client):
    w = vuetify(TPL)

    def hook(self, name, value):
        raise RuntimeError("refused")

    w._setattr_hook = hook
    with pytest.raises(RuntimeError, match="refused"):
        w.label = 1
    assert "label" not in w._data


def test_a_hook_held_before_construction_answers_the_constructors_own_stores(client):
    seen = []

    def hook(self, name, value):
        seen.append(name)
        return NotImplemented

    class Hooked(vuetify):
        def __init__(self, *args, **kwargs):
            object.__setattr__(self, "_setattr_hook", hook)
            super().__init__(*args, **kwargs)

    w = Hooked(TPL, label="x")
    assert seen == ["_data", "_with_context", "resource", "props", "id"]
    assert w._data["label"] == "x" and w.id == w.resource["id"]


def test_subclass_overrides_of_the_push_check_are_honoured(client):
    checks = []

    class Quiet(vuetify):
        def _check_data_update(self):
            checks.append(self.id)

    w = Quiet(TPL)
    w.label = "x"
    w.value
    assert checks == [w.id, w.id] and client.cm.pushes == []


class NotCallableYet:
    """A value whose class may gain __call__ (each test makes its own class)."""


def base_gains_a_function(widget_class):
    widget_class.__bases__[0].value = lambda self: "method"


def base_function_becomes_a_property(widget_class):
    widget_class.__bases__[0].value = property(lambda self: "property")


def base_value_gains_call(widget_class):
    type(widget_class.__bases__[0].__dict__["value"]).__call__ = lambda self: None


def own_property_becomes_a_function(widget_class):
    widget_class.value = lambda self: "method"


@pytest.mark.parametrize("in_base, change, item_after", [
    (None, base_gains_a_function, False),
    (lambda self: "method", base_function_becomes_a_property, True),
    (NotCallableYet, base_value_gains_call, False),
    (None, own_property_becomes_a_function, False),
], ids=["a base gains a function", "a base's function becomes a property", "a base's value gains __call__",
        "the property becomes a function"])
def test_the_write_rule_follows_the_classes_as_they_change(client, in_base, change, item_after):
    # a callable under the name in the class or a base makes it an ordinary
    # attribute (here the property's setter, or the object's own once the
    # property is gone); anything else leaves it a data item
    class Base(vuetify):
        pass

    set_through_property = []

    class Widget(Base):
        value = property(lambda self: "property", lambda self, v: set_through_property.append(v))

    if in_base is NotCallableYet:
        in_base = type("Value", (NotCallableYet,), {})()
    if in_base is not None:
        Base.value = in_base
    w = Widget(TPL)
    for n in range(3):  # the answer is learnt, then read again
        w.value = n
    assert ("value" in w._data) is not callable(in_base)
    assert set_through_property == ([] if "value" in w._data else [0, 1, 2])
    w._data.pop("value", None)
    set_through_property.clear()
    change(Widget)
    w.value = 7
    assert ("value" in w._data) is item_after
    assert set_through_property == ([] if item_after or change is own_property_becomes_a_function else [7])
    assert (w.__dict__.get("value") == 7) is (change is own_property_becomes_a_function)


def test_a_class_attribute_added_later_takes_over_an_own_attribute_read(client):
    # the write path reads the widget's own `_data` while its class has none
    class Widget(vuetify):
        pass

    w = Widget(TPL)
    for n in range(3):
        w.label = n
    other = AutoUpdateDict(lambda: None)
    Widget._data = property(lambda self: other)
    w.label = "x"
    assert other == {"label": "x"} and w.__dict__["_data"]["label"] == 2


def test_attribute_methods_are_visible_to_python(client):
    w = vuetify(TPL, label="x")
    assert vuetify.__getattr__(w, "label") == "x"
    vuetify.__setattr__(w, "label", "y")
    assert w._data["label"] == "y"
    assert vuetify.__getattr__.__doc__.startswith("支持 组件.属性名 直接访问")
    assert vuetify.__setattr__.__doc__.startswith("支持 组件.属性名 = 值")
    assert vuetify.__doc__ is None and vuetify.__bases__ == (object,)


# ---------------------------------------------------------------- memory

def test_widget_with_a_closure_over_itself_is_collected(client):
    w = vuetify(TPL)
    w.click = lambda: w.label
    ref = weakref.ref(w)
    client.cm.components.clear()
    del w
    gc.collect()
    assert ref() is None


# ---------------------------------------------------------------- with the real reactive state

def test_state_binding_follows_in_both_directions_and_survives_data_replacement(client):
    reactive = pytest.importorskip("velmora.vl_core.reactive")
    state = reactive.State(label="a")
    w = vuetify(TPL, label=state.label)
    assert w._data["label"] == "a"
    state.label = "b"
    assert w._data["label"] == "b"
    vuetify.data.fset(w, {"label": "z"})
    w._data["label"] = "from browser"
    assert state.label.value == "from browser"
    state.label = "c"
    assert w._data["label"] == "c"
