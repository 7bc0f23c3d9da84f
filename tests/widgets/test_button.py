"""button, button_group and button_toggle: data, template, click and change
handlers, attached methods and follow-up chains."""
import inspect
import sys

import pytest

from velmora.vl_core import component
from velmora.vl_core.utils import Event
from widgets._input_kit import (Calls, elements, fire, made_shape, options, record, registrations,  # noqa: F401
                                template, widget_module)

mod = widget_module("button")
button, button_group, button_toggle = mod.button, mod.button_group, mod.button_toggle

CSS = ".mybutton.is-link:hover {\n    text-decoration: underline;\n}"


# ---------------------------------------------------------------- module

def test_module_names_and_signatures():
    assert str(inspect.signature(button)) == "(label, block=False, **kwargs)"
    assert str(inspect.signature(button_group)) == "(**kwargs)"
    assert str(inspect.signature(button_toggle)) == "(items=None, value=0, onchange=None, **kwargs)"
    assert button.__module__ == "velmora.vl_ui.button"
    for name in ("inspect", "vuetify", "handle_event_data", "myprint", "update_cm", "getcm", "StepFlow"):
        assert hasattr(mod, name), name
    import velmora
    assert velmora.vl_ui.button is button and velmora.vl_ui.button_toggle is button_toggle


def test_import_line_is_printed_only_when_verbose(capfd):
    import importlib.util
    printer = sys.modules["velmora.vl_core.print"]
    found = importlib.util.find_spec("velmora.vl_ui.button")
    for verbose, shown in ((False, False), (True, True)):
        old, printer.verbose = printer.verbose, verbose
        try:
            fresh = importlib.util.module_from_spec(found)
            found.loader.exec_module(fresh)
        finally:
            printer.verbose = old
        out = capfd.readouterr().out
        assert ("this is module button" in out) is shown


# ---------------------------------------------------------------- button data

def test_label_alone(client, registrations):
    w = button("Go")
    [(kind, content, handlers)] = registrations
    assert kind == "vuetify" and handlers is None
    assert list(w._data.items()) == [
        ("label", "Go"), ("rightIcon", ""), ("icon", ""), ("iconSize", 14), ("iconColor", "currentColor"),
        ("styleObject", {"cursor": "pointer", "user-select": "none", "width": "auto"}), ("_css", CSS)]
    assert w._with_context is False
    with pytest.raises(TypeError, match="^'vuetify' object does not support the 'with' statement$"):
        with w:
            pass


@pytest.mark.parametrize("block, style, width", [
    (True, "", "100%"),
    (False, "width: 50%", "50%"),
    (True, "width:30px", "30px"),
])
def test_block_and_style_width(client, block, style, width):
    w = button("b", block=block, style=style)
    assert w._data["styleObject"]["width"] == width
    assert ("block" in w._data) is block and w._data.get("block", True) is True


@pytest.mark.parametrize("block", [False, True])
def test_each_button_has_data_and_styles_of_its_own(client, block):
    first, second = button("a", block=block), button("b", block=block, style="color: red")
    assert list(first._data)[:7] == ["label", "rightIcon", "icon", "iconSize", "iconColor"] + (
        ["block", "styleObject"] if block else ["styleObject", "_css"])
    first._data["styleObject"]["cursor"] = "move"
    first._data["icon"] = "x"
    third = button("c", block=block)
    assert second._data["styleObject"]["cursor"] == third._data["styleObject"]["cursor"] == "pointer"
    assert "color" not in third._data["styleObject"] and third._data["icon"] == ""
    assert third._data["styleObject"] is not first._data["styleObject"]


def test_style_parsing_rules(client):
    w = button("b", style=" color : red ;; nocolon ; background: url(a:b) ; cursor: move")
    assert w._data["styleObject"] == {"cursor": "move", "user-select": "none", "width": "auto",
                                      "color": "red", "background": "url(a:b)"}


def test_style_that_is_not_text_raises(client, registrations):
    with pytest.raises(AttributeError, match="split"):
        button("b", style=5)
    assert registrations == []


def test_other_options_reach_the_data_twice_and_the_component_options(client):
    w = button("b", type="primary", loading_icon="Spin", rightIcon="Arrow", right_icon="x",
               css_class="big", className="ignored", visible=False)
    data = w._data
    assert data["type"] == "primary"
    assert data["loading-icon"] == "Spin" and data["loading_icon"] == "Spin"
    # only the camelCase spelling drives the icon
    assert data["rightIcon"] == "Arrow" and data["right-icon"] == "x"
    # the button copies neither class option; the widget object keeps className beside css_class
    assert "css_class" not in data and "css-class" not in data and data["className"] == "ignored"
    assert data["_css_class"] == "big"
    opts = options(client, w)
    assert opts["visible"] is False and opts["type"] == "primary" and opts["className"] == "ignored"
    assert list(data).index("_css") < list(data).index("loading_icon")  # the widget's copies come last


@pytest.mark.parametrize("name", ["data", "handlers", "with_context"])
def test_keywords_the_factory_passes_itself_raise(client, registrations, name):
    with pytest.raises(TypeError, match=f"got multiple values for keyword argument '{name}'"):
        button("b", **{name: {}})
    assert registrations == []


@pytest.mark.parametrize("args", [(), ("a", False, "extra")])
def test_wrong_positional_arguments(client, args):
    with pytest.raises(TypeError):
        button(*args)


def test_template(client):
    w = button("b")
    tpl = template(client, w)
    root = elements(tpl)[0]
    assert root["tag"] == "el-button"
    for attr in ("type", "size", "plain", "text", "bg", "link", "round", "circle", "dashed", "color", "dark",
                 "disabled", "loading"):
        assert root["attrs"][f":{attr}"] == f"data.{attr}"
    assert root["attrs"][":class"] == "['mybutton', data._unique_class, data._css_class, {'is-active': data.active}]"
    assert root["attrs"][":style"] == "data.styleObject"
    assert root["attrs"]["\\@click"] == "onserver('click', $event)"
    tags = [(e["tag"], e["attrs"].get("v-if"), e["attrs"].get(":class"), e["attrs"].get(":is"))
            for e in elements(tpl)[1:]]
    assert tags == [
        ("template", "data.icon", None, None), ("i", "data.icon.startsWith('bi-')", "data.icon", None),
        ("el-icon", None, None, None), ("component", None, None, "data.icon"),
        ("span", "data.label", None, None),
        ("template", "data.rightIcon", None, None),
        ("i", "data.rightIcon.startsWith('bi-')", "data.rightIcon", None),
        ("el-icon", None, None, None), ("component", None, None, "data.rightIcon")]
    span = elements(tpl, "span")[0]
    assert span["attrs"]["style"] == "pointer-events: none;" and span["text"] == "{{ data.label }}"
    left_i, right_i = elements(tpl, "i")
    assert "'margin-right': (data.label || data.rightIcon) ? '5px' : '0px'" in left_i["attrs"][":style"]
    assert "'font-size': data.iconSize + 'px'" in left_i["attrs"][":style"]
    assert right_i["attrs"]["class"] == "el-icon--right"
    assert "'margin-left': data.label ? '5px' : '0px'" in right_i["attrs"][":style"]
    assert elements(tpl, "el-icon")[1]["attrs"]["class"] == "el-icon--right"


def test_label_binding_follows_the_state(client):
    reactive = pytest.importorskip("velmora.vl_core.reactive")
    state = reactive.State(caption="one")
    w = button(state.caption)
    assert w._data["label"] == "one"
    state.caption = "two"
    assert w._data["label"] == "two"


# Without options of the caller's a button is made over its data at once,
# past the class call; what it makes is what the class call makes: the record
# item for item and in order, the options, the handlers, the data and its
# attributes, the widget's own attributes and methods, and the bindings among
# its items, each followed afterwards.
@pytest.mark.parametrize("make", [
    lambda s, cb: button("Go", onclick=cb),
    lambda s, cb: button("Go"),
    lambda s, cb: button("Go", True, onclick=cb, style="color: red; bad; margin: 0 1px"),
    lambda s, cb: button("Go", onclick=cb, eventData={"row": 1}),
    lambda s, cb: button(s.caption, icon=s.icon, iconSize=20, rightIcon="bi-x", iconColor="red", onclick=cb),
    lambda s, cb: button(s.caption, block=1),
], ids=["plain", "no click", "block styled", "event data", "bound label and icon", "bound, block"])
def test_a_button_without_options_is_what_the_class_call_makes(client, monkeypatch, make):
    from velmora.vl_core.vuetify import vuetify
    state = __import__("velmora").State(caption="one", icon="bi-a")
    seen = Calls()
    made = make(state, seen)
    own_init = vuetify.__init__
    # a class whose __init__ is not its own as made takes the ordinary call
    monkeypatch.setattr(vuetify, "__init__", lambda self, *a, **k: own_init(self, *a, **k))
    twin = make(state, seen)
    monkeypatch.undo()
    assert made_shape(client, made) == made_shape(client, twin)
    state.caption, state.icon = "two", "bi-b"
    assert list(made._data.items()) == list(twin._data.items())
    assert made._data["label"] in ("Go", "two")
    clicked = [fire(client, w, "click") for w in (made, twin) if record(client, w)["handlers"]]
    assert len(seen) == len(clicked)


# ---------------------------------------------------------------- click

def test_click_calls_the_callback_with_the_event_data_result(client):
    seen = Calls()
    w = button("b", onclick=lambda v: seen(v), eventData={"row": 3})
    fire(client, w, "click", value="payload", data={"x": 1})
    [(v,)] = seen
    assert v.value == "payload" and v.data == {"x": 1, "row": 3}
    assert "eventData" not in options(client, w) and "eventData" not in w._data


class Holder:
    def __init__(self):
        self.calls = []

    def no_arg(self):
        self.calls.append("no_arg")

    def one_arg(self, v):
        self.calls.append(("one_arg", v.value))


def picky(*args):
    if not args:
        raise TypeError("wants an argument")
    picky.calls.append(args[0].value)


@pytest.mark.parametrize("make, expected", [
    (lambda log: (lambda: log.append("none")), ["none"]),
    (lambda log: (lambda v: log.append(v.value)), [7]),
    (lambda log: (lambda a, b=1: log.append((a.value, b))), [(7, 1)]),  # count 2: tried without, then with
])
def test_callback_by_parameter_count(client, make, expected):
    log = []
    w = button("b", onclick=make(log))
    fire(client, w, "click", value=7)
    assert log == expected


def test_bound_methods_and_uninspectable_callbacks(client):
    # a bound method's self counts: one_arg (count 2) is tried without, then with the value;
    # no_arg (only self) is called without arguments instead of failing on every click
    h = Holder()
    fire(client, button("b", onclick=h.no_arg), "click", value=1)
    fire(client, button("b", onclick=h.one_arg), "click", value=2)
    assert h.calls == ["no_arg", ("one_arg", 2)]
    picky.calls = []
    # *args only: count 0, so the TypeError of the call without arguments is final
    with pytest.raises(TypeError, match="wants an argument"):
        fire(client, button("b", onclick=picky), "click", value=3)
    assert picky.calls == []


def test_callback_whose_body_raises_type_error_is_retried_with_the_value(client):
    calls = []

    def two(a, b):
        calls.append((a, b))

    class Odd:
        """A callable whose signature cannot be read: count -1."""
        __signature__ = property(lambda self: (_ for _ in ()).throw(ValueError("no")))

        def __call__(self, *args):
            calls.append(args)
            if not args:
                raise TypeError("needs one")

    w = button("b", onclick=Odd())
    fire(client, w, "click", value="v")
    assert calls[0] == () and calls[1][0].value == "v"
    w2 = button("b", onclick=two)
    with pytest.raises(TypeError):
        fire(client, w2, "click", value="v")  # tried without, then with one: both fail


def test_coroutine_callback_outside_a_loop_is_refused_and_closed(client, recwarn):
    ran = []

    async def cb(v):
        ran.append(v)

    w = button("b", onclick=cb)
    with pytest.raises(RuntimeError, match="no event loop"):
        fire(client, w, "click", value=1)
    import gc
    gc.collect()
    assert ran == [] and not [m for m in recwarn if "never awaited" in str(m.message)]


def test_callback_errors_reach_the_caller(client):
    def boom(v):
        raise RuntimeError("boom")

    with pytest.raises(RuntimeError, match="boom"):
        fire(client, button("b", onclick=boom), "click")


def test_false_onclick_registers_nothing(client, registrations):
    button("b", onclick=0)
    assert registrations[0][2] is None


# ---------------------------------------------------------------- methods

def test_methods_are_bound_and_chain(client):
    w = button("b")
    for name in ("loading", "caption", "disabled", "enabled", "click"):
        m = getattr(w, name)
        assert m.__self__ is w and name in vars(w)
        assert m.__qualname__ == f"button.<locals>.{name}"
    assert str(inspect.signature(w.loading)) == "(value=True, loading_text=None)"
    assert str(inspect.signature(w.click)) == "(handler=None, **kwargs)"
    assert w.caption("new") is w and w._data["label"] == "new"
    assert w.disabled() is w and w._data["disabled"] is True
    assert w.enabled() is w and w._data["disabled"] is False
    assert w.disabled(0)._data["disabled"] == 0


METHODS = ["loading", "caption", "disabled", "enabled", "click"]
OWN = ["_data", "_with_context", "resource", "props", "id"]


def _missing_or(read, *args):
    try:
        return read(*args)
    except AttributeError:
        return None


def _then_vars(step):
    def look(w):
        step(w)
        return vars(w)
    return look


# Every way of looking at a new widget finds its handle over the record in
# its place and a button's methods after its own attributes, in their order,
# bound to it.
@pytest.mark.parametrize("look", [
    vars,
    lambda w: w.__dict__,
    lambda w: object.__getattribute__(w, "__dict__"),
    lambda w: type(w).__dict__["__dict__"].__get__(w),
    _then_vars(lambda w: w.id),
    _then_vars(lambda w: hasattr(w, "nothing")),
    _then_vars(lambda w: getattr(w, "label", None)),
    _then_vars(lambda w: setattr(w, "label", "x")),
    _then_vars(lambda w: setattr(w, "later", print)),
    _then_vars(lambda w: _missing_or(type(w).__getattr__, w, "label")),
    _then_vars(lambda w: w.__setattr__("later", print)),
    lambda w: __import__("copy").copy(w).__dict__,
], ids=["vars", "__dict__", "object.__getattribute__", "descriptor", "id", "hasattr", "data item", "data store",
        "attribute store", "class __getattr__", "class __setattr__", "copy"])
@pytest.mark.parametrize("make, methods", [
    (lambda: button("b"), METHODS),
    (lambda: __import__("velmora").text("t"), []),
    (lambda: mod.vuetify("<b/>"), []),
], ids=["button", "text", "widget class"])
def test_whoever_looks_first_finds_the_methods_and_the_handle(client, look, make, methods):
    w = make()
    seen = look(w)
    mine = OWN + methods
    assert list(seen)[:len(mine)] == mine
    assert list(seen)[len(mine):] in ([], ["later"])
    assert all(seen[name].__self__ is w and seen[name].__func__ is getattr(button("c"), name).__func__
               for name in methods)
    handle = seen["props"]
    assert type(handle) is component.props and handle.resource is w.resource and handle.id == w.id
    assert vars(handle) == {"resource": w.resource, "id": w.id}


def button_of_a_bound_label():
    # made by the widget class's own call: its attributes are stored, its methods alone wait
    reactive = pytest.importorskip("velmora.vl_core.reactive")
    return button(reactive.State(caption="b").caption)


WAITING = [(lambda: button("b"), METHODS), (lambda: __import__("velmora").text("t"), []),
           (button_of_a_bound_label, METHODS)]
WAITING_IDS = ["button", "text", "button, methods alone waiting"]


# A lookup past the widget class's attribute rule (object.__getattribute__)
# finds a waiting widget's own attributes, stored first with the rest; the
# class itself reads as holding none of them.
@pytest.mark.parametrize("name", OWN)
@pytest.mark.parametrize("make, methods", WAITING, ids=WAITING_IDS)
def test_a_lookup_past_the_rule_finds_what_a_waiting_widget_holds(client, make, methods, name):
    w = make()
    found = object.__getattribute__(w, name)
    seen = vars(w)
    assert list(seen) == OWN + methods and found is seen[name]
    assert seen["props"].id == w.resource["id"] == w.id
    assert not hasattr(type(w), name)
    with pytest.raises(AttributeError, match=f"type object 'vuetify' has no attribute '{name}'"):
        getattr(type(w), name)


# A value stored past the rule while a widget waits (object.__setattr__)
# stays: what waited is stored around it, not over it.
@pytest.mark.parametrize("name", OWN + ["click"])
@pytest.mark.parametrize("make, methods", WAITING, ids=WAITING_IDS)
def test_a_value_stored_past_the_rule_while_waiting_stays(client, make, methods, name):
    w = make()
    object.__setattr__(w, name, "mine")
    assert object.__getattribute__(w, name) == "mine"
    seen = vars(w)
    assert seen[name] == "mine"
    assert [n for n in seen if n != name] == [n for n in OWN + methods if n != name]
    if name not in ("props", "resource"):
        assert seen["props"].id == seen["resource"]["id"]


# A button with eventData gets its methods when made; they still come after
# its own attributes, whatever looks first.
@pytest.mark.parametrize("look", [vars, lambda w: (w.id, vars(w))[1], lambda w: (w.click, vars(w))[1]],
                         ids=["vars", "id", "method"])
def test_a_button_with_event_data_has_its_methods_after_its_attributes(client, look):
    w = button("b", onclick=print, eventData={"k": 1})
    seen = look(w)
    assert list(seen) == OWN + METHODS
    assert seen["props"].id == w.id and seen["click"].__self__ is w


def test_methods_reached_without_the_instance_dict(client):
    w = button("b")
    assert [n for n in dir(w) if n in METHODS] == sorted(METHODS)
    w = button("b")
    assert inspect.getattr_static(w, "click").__self__ is w
    w = button("b")
    del w.caption
    assert list(vars(w)) == OWN + ["loading", "disabled", "enabled", "click"]
    w = button("b")
    w.__dict__ = {"own": 1}
    assert vars(w) == {"own": 1}


def test_a_button_nobody_keeps_goes_with_its_last_reference(client):
    import gc
    import weakref
    clicked = Calls()
    gc.disable()
    try:
        gone = weakref.ref(button("b", onclick=clicked))
        kept = weakref.ref(button("k", onclick=clicked, eventData={"k": 1}))
        assert gone() is None  # nothing waits for the collector
    finally:
        gc.enable()
    gc.collect()
    assert kept() is None
    for r in list(client.cm.components.values())[-2:]:  # the records live on and click
        r["handlers"]["click"](Event(value=1, data={}, bytes_io=b"", bytes_len=0))
    assert len(clicked) == 2
    fresh = button("n")  # a new button where the old one lay gets methods of its own
    assert fresh.click.__self__ is fresh and list(vars(fresh)) == OWN + METHODS


# A widget nobody looked at yet holds its own attributes (its record among
# them) where it waits for them; the collector sees them there: a cycle
# back to the widget through its record is collected with the record.
@pytest.mark.parametrize("make", [lambda: button("b"), lambda: __import__("velmora").text("t")],
                         ids=["button", "text"])
def test_a_waiting_widget_in_a_cycle_through_its_record_is_collected(client, make):
    import gc
    import weakref
    w = make()
    record = list(client.cm.components.values())[-1]  # not through the widget: it still waits
    record["handlers"]["back"] = w
    client.cm.components.pop(record["id"])
    gone = weakref.ref(w)
    assert gc.get_referrers(record) and record in gc.get_referents(w)
    del w, record
    gc.collect()
    assert gone() is None


# A class attribute under one of the names of a widget's own attributes
# (a descriptor, say) sees them stored as the widget is made, not later.
@pytest.mark.parametrize("name", OWN)
@pytest.mark.parametrize("make", [lambda: button("b"), lambda: __import__("velmora").text("t")],
                         ids=["button", "text"])
def test_a_class_attribute_of_an_own_name_sees_the_store_at_once(client, monkeypatch, make, name):
    from velmora.vl_core.vuetify import vuetify
    stored = []

    def put(self, value):
        stored.append(name)
        self.__dict__["seen_" + name] = value
    monkeypatch.setattr(vuetify, name, property(lambda self: self.__dict__["seen_" + name], put), raising=False)
    make()
    assert stored == [name]


def _class_answering_stores(seen):
    from velmora.vl_core.vuetify import vuetify

    class Spied(vuetify):
        def __setattr__(self, name, value):
            seen.append(name)
            vuetify.__setattr__(self, name, "held" if name == "caption" else value)
    return Spied


def _class_with_a_hook(seen):
    from velmora.vl_core.vuetify import vuetify

    def hook(self, name, value):
        seen.append(name)
        if name == "caption":
            object.__setattr__(self, name, "held")
            return None
        return NotImplemented

    class Hooked(vuetify):
        def __init__(self, *args, **kwargs):
            object.__setattr__(self, "_setattr_hook", hook)
            super().__init__(*args, **kwargs)
    return Hooked


def _plain_subclass(seen):
    from velmora.vl_core.vuetify import vuetify

    class Plain(vuetify):
        pass
    return Plain


@pytest.mark.parametrize("make_class, answered", [
    (_class_answering_stores, True),
    (_class_with_a_hook, True),
    (_plain_subclass, False),
])
def test_methods_are_stored_through_the_widgets_own_rule(client, monkeypatch, make_class, answered):
    seen = []
    monkeypatch.setattr(mod, "vuetify", make_class(seen))
    w = button("b")
    names = ("loading", "caption", "disabled", "enabled", "click")
    if answered:
        assert [n for n in seen if n in names] == list(names)
        assert w.caption == "held" and w.loading.__self__ is w
    else:
        assert w.caption("c") is w and w._data["label"] == "c"
        assert all(getattr(w, n).__self__ is w for n in names)


def test_methods_mark_and_push_at_the_next_check(client):
    w = button("b")
    w.data  # the first check sends the new widget
    pushes = len(client.cm.pushes)
    w.caption("x")
    assert len(client.cm.pushes) == pushes and w._data._needs_update
    w.value
    assert len(client.cm.pushes) == pushes + 1


def test_loading_state(client):
    w = button("Save")
    assert w.loading() is w and w._data["loading"] is True and w._data["label"] == "Save"
    assert w._original_label == "Save" and "_original_label" not in w._data
    w.loading("Saving...")
    assert w._data["label"] == "Saving..." and w._original_label == "Save"
    w.loading(True, loading_text="Still")
    assert w._data["label"] == "Still"
    w.caption("during")
    w.loading(False)
    assert w._data["loading"] is False and w._data["label"] == "Save"
    assert not hasattr(w, "_original_label")


@pytest.mark.parametrize("value", [0, None, "", 1])
def test_loading_turns_on_for_anything_but_false(client, value):
    w = button("L")
    w.loading(value)
    assert w._data["loading"] is True
    assert w._data["label"] == (value if isinstance(value, str) else "L")


def test_loading_false_without_loading_only_clears(client):
    w = button("L")
    w.loading(False)
    assert w._data["loading"] is False and w._data["label"] == "L"


def test_assignments_replace_methods_or_store_data(client):
    w = button("b")
    w.caption = "text"
    assert w.caption == "text" and "caption" not in w._data
    pushes = len(client.cm.pushes)
    w.label = "pushed"
    assert w._data["label"] == "pushed" and len(client.cm.pushes) == pushes + 1


# ---------------------------------------------------------------- chains

def test_click_chain_runs_after_the_callback(client):
    order = []
    w = button("b", onclick=lambda v: order.append(("onclick", v.value)), eventData={"k": 1})
    chain = w.click(lambda v: order.append(("step", v.value, v.data)))
    assert type(chain).__name__ == "StepFlow" and chain.event_type == "click" and chain.event_data == {"k": 1}
    w.click(fn=lambda: order.append("second"), handler=lambda: order.append("not used"))
    fire(client, w, "click", value=5)
    assert order == [("onclick", 5), ("step", 5, {"k": 1}), "second"]


def test_click_without_function_is_unbuilt_until_then(client):
    w = button("b")
    chain = w.click()
    assert chain.queue == [] and record(client, w)["handlers"] == {}
    got = []
    chain.then(lambda: got.append(1))
    fire(client, w, "click")
    assert got == [1]


def test_click_with_inputs_and_ignored_keywords(client):
    got = []
    w = button("b")
    w.click(lambda a, b: got.append((a, b)), inputs=[1, 2], outputs=["x"], anything="ignored")
    fire(client, w, "click")
    assert got == [(1, 2)]


def test_click_on_an_unknown_component_prints_and_returns_the_chain(client, capsys):
    w = button("b")
    del client.cm.components[w.id]
    chain = w.click(lambda: None)
    assert chain.queue and f"[StepFlow.build] ERROR: component {w.id} not found in cm" in capsys.readouterr().out


# ---------------------------------------------------------------- button_group

def test_group_defaults_and_container(client, registrations):
    g = button_group(css_class="x", style="y", width=3)
    [(kind, content, handlers)] = registrations
    assert handlers is None
    assert dict(g._data) == {"visible": True, "direction": "horizontal"}
    assert content["options"].keys() == {"data", "with_context", "visible"}
    el = elements(content["template"])
    assert [(e["tag"], e["attrs"]) for e in el] == [
        ("el-button-group", {":direction": "data.direction", "v-show": "data.visible"})]
    with g as target:
        assert target is None and client.cm.container_stack[-1] == g.id
        inner = button("in")
    assert client.cm.container_stack == [] and record(client, inner)["parent"] == g.id


@pytest.mark.parametrize("kwargs, direction", [
    ({"data": {"direction": "vertical"}}, "vertical"),
    ({"data": {"direction": "vertical"}, "direction": "horizontal"}, "horizontal"),
    ({"direction": "vertical"}, "vertical"),
])
def test_group_direction(client, kwargs, direction):
    assert button_group(**kwargs)._data["direction"] == direction


def test_group_uses_the_callers_data_and_refuses_positional(client):
    data = {"keep": 1}
    g = button_group(data=data, visible=False)
    assert data == {"keep": 1, "visible": False, "direction": "horizontal"} and g._data["keep"] == 1
    with pytest.raises(TypeError):
        button_group("x")


# ---------------------------------------------------------------- button_toggle

TOGGLE_OPEN = ('<v-btn-toggle v-model="data.text" color="lightgray" rounded="0" density="compact" group '
               ':multiple="false" \\@update:modelValue="console.log($event);onserver(\'change\', $event)">')


def test_toggle_defaults(client, registrations):
    t = button_toggle()
    [(kind, content, handlers)] = registrations
    assert handlers is None and t._with_context is False
    assert content["template"] == (TOGGLE_OPEN + '<v-btn class="text-grey-darken-1" value="default">Default</v-btn>'
                                   '<v-btn class="text-grey-darken-1" value="primary">Primary</v-btn>'
                                   '</v-btn-toggle>')
    assert t._data["text"] == 0 and t._data["items"] == [("Default", "default"), ("Primary", "primary")]
    assert content["options"].keys() == {"data", "handlers", "with_context", "visible"}


def test_toggle_items_options_and_markup(client):
    t = button_toggle(["a", ("<b>Two</b>", 2), ["L", None]], value="a", color=3, rounded=True,
                      density="comfortable", multiple=True, css_class="x")
    tpl = template(client, t)
    assert tpl.startswith('<v-btn-toggle v-model="data.text" color="3" rounded="True" density="comfortable" '
                          'group :multiple="true" ')
    assert ('<v-btn class="text-grey-darken-1" value="a">a</v-btn>'
            '<v-btn class="text-grey-darken-1" value="2"><b>Two</b></v-btn>'
            '<v-btn class="text-grey-darken-1" value="None">L</v-btn></v-btn-toggle>') in tpl
    assert t._data["items"] == [("a", "a"), ("<b>Two</b>", 2), ["L", None]] and t._data["text"] == "a"
    assert "_css_class" not in t._data


@pytest.mark.parametrize("item, error, text", [
    (("a", "b", "c"), ValueError, "too many values to unpack"),
    (("a",), ValueError, "not enough values to unpack"),
    (5, TypeError, "cannot unpack non-iterable int object"),
])
def test_toggle_bad_items_create_nothing(client, registrations, item, error, text):
    with pytest.raises(error, match=text):
        button_toggle([item])
    assert registrations == []


def test_toggle_change_hands_the_event_itself(client):
    seen = Calls()
    t = button_toggle(["a", "b"], onchange=seen, multiple=True)
    event = fire(client, t, "change", value=["a", "b"])
    assert seen == [(event,)] and t._data["text"] == 0
    with pytest.raises(TypeError):
        button_toggle(None, 0, None, "fourth")


def test_toggle_with_coroutine_callback_outside_a_loop(client, recwarn):
    async def cb(e):
        raise AssertionError("must not run")

    t = button_toggle(onchange=cb)
    with pytest.raises(RuntimeError, match="no event loop"):
        fire(client, t, "change", value="default")
    import gc
    gc.collect()
    assert not [m for m in recwarn if "never awaited" in str(m.message)]


def test_buttons_with_handlers_and_chains_are_collected(client):
    import gc
    import weakref
    w = button("b", onclick=lambda v: None, eventData={"k": 1})
    w.click(lambda: None).then(lambda: None)
    t = button_toggle(onchange=lambda e: None)
    refs = [weakref.ref(w), weakref.ref(t)]
    client.cm.components.clear()
    client.frames()  # what is still queued for the socket goes out
    del w, t
    gc.collect()
    assert [r() for r in refs] == [None, None]


def test_the_click_arity_follows_a_replaced_getfullargspec(client, monkeypatch):
    real = inspect.getfullargspec

    def reads_nothing(fn):  # every callable read as taking nothing
        return real(lambda: None)

    got = []

    def clicked(value="not given"):
        got.append(value)

    monkeypatch.setattr(inspect, "getfullargspec", reads_nothing)
    fire(client, button("b", onclick=clicked), "click", value=5)
    monkeypatch.undo()
    fire(client, button("b", onclick=clicked), "click", value=5)
    assert got[0] == "not given" and got[1].value == 5
