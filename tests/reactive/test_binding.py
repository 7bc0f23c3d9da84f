"""Bindings between State values and widget properties, in both directions.

Every test that needs a widget runs against the real widget object and a
stand-in with the same surface (the ``widget`` fixture)."""
import gc
import inspect
import weakref

import pytest

from velmora.vl_core import main as core
from velmora.vl_core.reactive import State, StatePropBinding

from reactive_standin import StandInData


def pushed(client):
    """Data of every component sent to the client since last asked. Pushes
    that wait in the outgoing queue together go out as one send of the
    component (each would carry it as it is when sent)."""
    frames = client.take()
    return [dict(c["content"]["options"]["data"]) for f in frames
            if isinstance(f, dict) and f.get("type") == "server_mutation"
            for c in f["components"].values()]


def callbacks_of(state, name):
    return state._reactive_data[name]._callbacks


# ---------------------------------------------------------------- the binding object

def test_binding_attributes_and_repr():
    s = State(n=3)
    b = StatePropBinding(s, "n")
    assert b._state is s and b._attr_name == "n"
    assert repr(b) == "StatePropBinding(State({'n': 3}), 'n')"
    assert repr(s.n[0]) == "StatePropBinding(State({'n': 3}), 'n[0]')"
    assert b != StatePropBinding(s, "n")  # identity only
    assert str(inspect.signature(StatePropBinding.bind_to)) == "(self, component, prop_name)"
    assert StatePropBinding.__doc__.startswith("State 属性绑定包装器，用于实现 mystate.prop.attr 语法")
    assert "原理：获取当前值，修改指定元素，然后替换整个对象以触发响应式更新" in StatePropBinding.__setitem__.__doc__


@pytest.mark.parametrize("key,path", [
    (0, "opts[0]"), ("a", "opts[a]"), ("1", "opts[1]"), (True, "opts[True]"), (2.5, "opts[2.5]"),
    (None, "opts[None]"),
])
def test_indexing_extends_the_path(key, path):
    b = State(opts=[1])["opts"] if False else State(opts=[1]).opts[key]
    assert isinstance(b, StatePropBinding) and b._attr_name == path


@pytest.fixture
def no_hang():
    import faulthandler
    faulthandler.dump_traceback_later(60, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()


@pytest.mark.parametrize("make", [lambda s: s.items, lambda s: s.items[0], lambda s: StatePropBinding(s, "items")])
@pytest.mark.parametrize("use", [list, tuple, sorted, set, lambda b: 3 in b, lambda b: [x for x in b],
                                 lambda b: ", ".join(b)])
def test_a_binding_is_not_iterable_its_value_is(no_hang, make, use):
    # indexing makes a binding for any index, so iterating by index never ended
    s = State(items=[[1, 2], 3])
    with pytest.raises(TypeError, match="iterable"):
        use(make(s))
    with pytest.raises(TypeError, match=r"'StatePropBinding' object is not iterable: iterate over its value \(\.value\)"):
        iter(make(s))
    assert list(s.items.value) == [[1, 2], 3]


@pytest.mark.parametrize("op, other, shown", [
    ("+=", 1, "state.count = state.count.value + 1"),
    ("-=", 2.5, "state.count = state.count.value - 2.5"),
    ("*=", "ab", "state.count = state.count.value * 'ab'"),
    ("/=", 4, "state.count = state.count.value / 4"),
    ("//=", 4, "state.count = state.count.value // 4"),
    ("%=", 4, "state.count = state.count.value % 4"),
    ("**=", 2, "state.count = state.count.value ** 2"),
    ("@=", 2, "state.count = state.count.value @ 2"),
    ("<<=", 1, "state.count = state.count.value << 1"),
    (">>=", 1, "state.count = state.count.value >> 1"),
    ("&=", 1, "state.count = state.count.value & 1"),
    ("|=", 1, "state.count = state.count.value | 1"),
    ("^=", 1, "state.count = state.count.value ^ 1"),
    ("+=", list(range(40)), "state.count = state.count.value + ..."),
])
def test_an_operator_in_place_on_a_binding_says_to_assign_the_state(op, other, shown):
    s = State(count=3)
    scope = {"s": s, "other": other}
    with pytest.raises(TypeError) as raised:
        exec(f"s.count {op} other", scope)
    assert str(raised.value) == (
        f"unsupported operand type(s) for {op}: 'StatePropBinding' and '{type(other).__name__}': "
        f"a State binding is not its value; assign the new value to the state's attribute: {shown}")
    assert s.count.value == 3  # nothing assigned


INPLACE_REFLECTED = [("+=", "__radd__"), ("-=", "__rsub__"), ("*=", "__rmul__"), ("/=", "__rtruediv__"),
                     ("//=", "__rfloordiv__"), ("%=", "__rmod__"), ("**=", "__rpow__"), ("@=", "__rmatmul__"),
                     ("<<=", "__rlshift__"), (">>=", "__rrshift__"), ("&=", "__rand__"), ("|=", "__ror__"),
                     ("^=", "__rxor__")]


def operand_with(method, answer):
    def reflected(self, other):
        return answer(other) if callable(answer) else answer
    return type("Operand", (), {method: reflected})()


@pytest.mark.parametrize("op, method", INPLACE_REFLECTED)
def test_an_operator_in_place_on_a_binding_tries_the_other_operands_reflected_method(op, method):
    s = State(count=3)
    scope = {"s": s, "other": operand_with(method, lambda binding: ("reflected", binding._attr_name))}
    exec(f"b = s.count\nb {op} other", scope)
    assert scope["b"] == ("reflected", "count")
    assert s.count.value == 3


@pytest.mark.parametrize("op, method", INPLACE_REFLECTED)
def test_an_operator_in_place_says_to_assign_the_state_when_the_reflected_method_declines(op, method):
    scope = {"s": State(count=3), "other": operand_with(method, NotImplemented)}
    with pytest.raises(TypeError, match=r"a State binding is not its value; .*: state\.count = state\.count\.value "):
        exec(f"s.count {op} other", scope)


def test_an_error_of_the_reflected_method_is_its_own():
    def refuse(binding):
        raise TypeError("the operand's own refusal")
    scope = {"s": State(count=3), "other": operand_with("__radd__", refuse)}
    with pytest.raises(TypeError, match=r"^the operand's own refusal$"):
        exec("s.count += other", scope)


def test_an_operator_in_place_on_an_element_binding_names_its_path():
    s = State(items=[1, 2])
    with pytest.raises(TypeError, match=r"state\.items\[0\] = state\.items\[0\]\.value \+ 1\Z"):
        b = s.items[0]
        b += 1
    s.items[0] = s.items[0].value + 1  # what the message says works
    assert s.items.value == [2, 2]


def test_the_binary_operators_of_a_binding_keep_the_interpreters_rules():
    class Anything:
        def __radd__(self, other):
            return "reflected"

    s = State(count=3)
    assert s.count + Anything() == "reflected"
    with pytest.raises(TypeError, match=r"^unsupported operand type\(s\) for \+: 'StatePropBinding' and 'int'$"):
        s.count + 1


def test_indexing_reads_through_the_grammar():
    s = State(opts=["zero", "one"], table={"1": "text", 1: "int"})
    assert s.opts[1].value == "one"
    assert s.table["1"].value == "int"  # an unquoted digit key reads as an integer
    assert s.table["'1'"].value == "text"


def test_value_setter_on_a_plain_name():
    s = State(n=1)
    s.n.value = 2
    assert s.get_value("n") == 2
    StatePropBinding(s, "fresh").value = 9
    assert s.get_value("fresh") == 9


def test_value_setter_on_a_path_changes_the_element_only():
    s = State(opts=[{"a": 1}, "b"])
    old = s.get_value("opts")
    calls = []
    s.watch("opts")(calls.append)
    s.opts[0]["a"].value = 2
    assert s.get_value("opts") == [{"a": 2}, "b"]
    assert old == [{"a": 1}, "b"]  # the previous value is left as it was
    assert list(s._reactive_data) == ["opts"]
    assert calls == [[{"a": 2}, "b"]]


@pytest.mark.parametrize("path", ["opts[5]", "opts[x]", "nope[0]", "opts[0"])
def test_value_setter_on_a_bad_path_changes_nothing(path):
    s = State(opts=[1])
    with pytest.raises((IndexError, TypeError, AttributeError, ValueError)):
        StatePropBinding(s, path).value = 2
    assert s.get_value("opts") == [1] and list(s._reactive_data) == ["opts"]


def test_element_assignment_replaces_the_whole_value():
    s = State(opts=["a", "b"], cfg={"x": 1})
    old = s.get_value("opts")
    calls = []
    s.watch(["opts", "cfg"])(lambda name, value: calls.append((name, value)))
    s.opts[0] = "A"
    s.cfg["y"] = 2
    assert calls == [("opts", ["A", "b"]), ("cfg", {"x": 1, "y": 2})]
    assert old == ["a", "b"]
    s.opts[0] = "A"  # equal copy: nothing fires
    assert len(calls) == 2


def test_element_assignment_below_a_path():
    s = State(cfg={"a": {"b": [1, 2]}, "c": 0})
    old_inner = s.get_value("cfg['a']")
    s.cfg["a"]["b"][1] = 20
    assert s.get_value("cfg") == {"a": {"b": [1, 20]}, "c": 0}
    assert old_inner == {"b": [1, 2]}
    assert "cfg[a]" not in s._reactive_data and "cfg[a][b]" not in s._reactive_data


@pytest.mark.parametrize("value,message", [
    ("text", "Cannot set item on <class 'str'>"),
    ((1, 2), "Cannot set item on <class 'tuple'>"),
    (None, "Cannot set item on <class 'NoneType'>"),
])
def test_element_assignment_on_other_types(value, message):
    s = State(v=value)
    with pytest.raises(TypeError, match=message.replace("(", r"\(").replace(")", r"\)")):
        s.v[0] = 1
    assert s.get_value("v") == value


def test_element_assignment_errors_keep_the_old_value():
    s = State(opts=[1])
    with pytest.raises(IndexError):
        s.opts[3] = 0
    with pytest.raises(TypeError):
        s.opts["a"] = 0
    assert s.get_value("opts") == [1]


# ---------------------------------------------------------------- state to widget

def test_binding_at_construction_pushes_the_current_value(client, widget):
    s = State(count=5)
    w = widget("<div/>", value=s.count)
    assert w._data["value"] == 5
    # the flush of the prop read and the update_cm of the push
    assert pushed(client) == [{"value": 5}]
    assert w._data._updating_from_state is False
    assert s._component_bindings == {id(w): {"value": callbacks_of(s, "count")[0]}}


def test_state_change_pushes_every_bound_widget(client, widget):
    s = State(count=5)
    a = widget("<div/>", value=s.count)
    b = widget("<span/>", data={"label": s.count})
    pushed(client)
    s.count = 6
    frames = client.take()
    ids = [cid for f in frames for cid in f["components"]]
    assert ids == [a.id, b.id]
    assert [c["content"]["options"]["data"] for f in frames for c in f["components"].values()] == [
        {"value": 6}, {"label": 6}]
    s.count = 6
    assert pushed(client) == []


def test_update_pushes_even_unchanged_values(client, widget):
    s = State(count=5)
    widget("<div/>", value=s.count)  # not kept: its registration keeps it
    pushed(client)
    s.update(count=5)
    assert pushed(client) == [{"value": 5}]


def test_push_mirrors_into_an_options_item(client, widget):
    s = State(size=1)
    w = widget("<div/>", data={"options": {"size": 0}}, size=s.size)
    s.size = 3
    assert w._data["size"] == 3 and w._data["options"]["size"] == 3


def test_push_of_a_missing_element_fails_and_resets_the_guard(client, widget):
    s = State(opts=[1, 2])
    w = widget("<div/>", value=s.opts[1])
    with pytest.raises(IndexError):
        s.opts = [1]
    assert w._data._updating_from_state is False
    assert s.get_value("opts") == [1]


def test_object_without_prop_or_id_gets_data_writes_only(client):
    class Bare:
        pass
    bare = Bare()
    bare._data = StandInData()
    s = State(n=1)
    s.n.bind_to(component=bare, prop_name="value")
    s.n = 2
    assert bare._data == {"value": 2} and pushed(client) == []
    bare._data["value"] = "3"
    assert s.get_value("n") == 3


def test_bind_to_errors(client, widget):
    s = State(n=1)
    with pytest.raises(AttributeError, match="no attribute 'nope'"):
        StatePropBinding(s, "nope").bind_to(widget("<div/>"), "value")
    with pytest.raises(AttributeError):
        s.n.bind_to(object(), "value")
    assert callbacks_of(s, "n") == []


# ---------------------------------------------------------------- widget to state

@pytest.mark.parametrize("state_value,text,result", [
    (5, "7", 7),
    (5, " 8 ", 8),
    (5, "2.5", 2.5),
    (1.5, "3", 3),
    (True, "1", True),  # 1 == True: nothing assigned
    (True, "0", 0),
])
def test_browser_text_becomes_a_number(client, widget, state_value, text, result):
    s = State(n=state_value)
    w = widget("<input/>", value=s.n)
    w._data["value"] = text
    assert s.get_value("n") == result and type(s.get_value("n")) is type(result)


def test_browser_change_reaches_the_state_and_comes_back(client, widget):
    s = State(count=5)
    w = widget("<input/>", value=s.count)
    pushed(client)
    w._data["value"] = "7"
    assert s.get_value("count") == 7
    assert w._data["value"] == 7
    assert pushed(client) == [{"value": 7}]
    w._data["value"] = 7  # equal: nothing is assigned, nothing pushed
    assert pushed(client) == []


@pytest.mark.parametrize("text", ["abc", "", "1e5", "1.2.3"])
def test_browser_text_that_is_no_number_is_refused(client, widget, text):
    s = State(count=5)
    w = widget("<input/>", value=s.count)
    pushed(client)
    with pytest.raises(ValueError, match="is not a number: state value 'count' keeps 5") as info:
        w._data["value"] = text
    assert isinstance(info.value.__cause__, ValueError)
    assert s.get_value("count") == 5 and pushed(client) == []


def test_text_state_takes_any_text(client, widget):
    s = State(title="a")
    w = widget("<input/>", value=s.title)
    w._data["value"] = "abc"
    assert s.get_value("title") == "abc"


def test_a_binding_kept_in_the_data_is_read_through(client, widget):
    s = State(a=1, b=2)
    w = widget("<input/>", value=s.a)
    w._data["value"] = s.b
    assert s.get_value("a") == 2


def test_missing_keys_are_ignored_on_the_way_back(client, widget):
    s = State(table={"k": 1})
    w = widget("<input/>", value=s.table["k"])
    s.get_value("table").clear()  # changed in place: nobody is told
    w._data["value"] = 5  # the element is gone: KeyError, ignored
    assert s.get_value("table") == {}


def test_other_errors_reach_the_writer(client, widget):
    class Odd:
        def __ne__(self, other):
            raise RuntimeError("no comparison")
    s = State(x=Odd())
    w = widget("<input/>")
    w._data["other"] = 0
    s.x.bind_to(w, "value")
    with pytest.raises(RuntimeError, match="no comparison"):
        w._data["value"] = 1


# ---------------------------------------------------------------- value paths

def test_path_binding_in_both_directions(client, widget):
    s = State(opts=["a", "b"])
    w = widget("<input/>", value=s.opts[1])
    assert w._data["value"] == "b"
    pushed(client)
    s.opts = ["x", "y"]
    assert pushed(client) == [{"value": "y"}]
    before = s.get_value("opts")
    w._data["value"] = "Z"
    assert s.get_value("opts") == ["x", "Z"]
    assert before == ["x", "y"]  # a new list: the old one is not changed in place
    assert list(s._reactive_data) == ["opts"]  # no value named after the path
    assert pushed(client) == [{"value": "Z"}]


def test_deep_path_binding_changes_only_its_element(client, widget):
    s = State(cfg={"rows": [{"n": 1}, {"n": 2}], "title": "t"})
    w = widget("<input/>", value=s.cfg["rows"][1]["n"])
    assert w._data["value"] == 2
    w._data["value"] = "5"  # a number element: the text is converted
    assert s.get_value("cfg") == {"rows": [{"n": 1}, {"n": 5}], "title": "t"}


def test_element_assignment_pushes_bound_widgets(client, widget):
    s = State(opts=["a", "b"])
    whole = widget("<div/>", items=s.opts)
    item = widget("<div/>", value=s.opts[0])
    pushed(client)
    s.opts[0] = "A"
    assert pushed(client) == [{"items": ["A", "b"]}, {"value": "A"}]
    assert whole._data["items"] == ["A", "b"] and item._data["value"] == "A"


# ---------------------------------------------------------------- several bindings

def test_second_property_keeps_the_first(client, widget):
    # the first property has the path as its name
    s = State(value=1)
    w = widget("<div/>", value=s.value, label=s.value)
    assert len(callbacks_of(s, "value")) == 2
    pushed(client)
    s.value = 2
    assert w._data["value"] == 2 and w._data["label"] == 2
    w._data["label"] = 3
    assert s.get_value("value") == 3 and w._data["value"] == 3
    w._data["value"] = 4
    assert s.get_value("value") == 4 and w._data["label"] == 4


def test_same_property_bound_twice_follows_once(client, widget):
    s = State(n=1)
    w = widget("<div/>", value=s.n, data={"value": s.n})
    assert len(callbacks_of(s, "n")) == 1
    s.n.bind_to(w, "value")
    assert len(callbacks_of(s, "n")) == 1
    pushed(client)
    s.n = 2
    assert pushed(client) == [{"value": 2}]


def test_rebinding_moves_both_directions(client, widget):
    s = State(a=1, b=10)
    w = widget("<input/>", value=s.a)
    s.b.bind_to(w, "value")
    assert w._data["value"] == 10
    assert callbacks_of(s, "a") == []
    s.a = 2  # no longer bound
    assert w._data["value"] == 10
    w._data["value"] = "11"
    assert s.get_value("b") == 11 and s.get_value("a") == 2


def test_rebinding_to_another_state(client, widget):
    first, second = State(a=1), State(a=100)
    w = widget("<input/>", value=first.a)
    second.a.bind_to(w, "value")
    assert callbacks_of(first, "a") == [] and first._component_bindings == {}
    first.a = 2
    assert w._data["value"] == 100
    w._data["value"] = 5
    assert second.get_value("a") == 5 and first.get_value("a") == 2


def test_two_properties_on_two_values(client, widget):
    s = State(a=1, b=2)
    w = widget("<div/>", left=s.a, right=s.b)
    w._data["right"] = 20
    assert s.get_value("b") == 20 and s.get_value("a") == 1
    assert list(w._data._prop_callbacks) == ["left", "right"]


def test_one_callable_under_two_properties_runs_once(client, widget):
    s = State(n=1)
    w = widget("<div/>", value=s.n)
    runs = []
    w._data._prop_callbacks["value"] = w._data._prop_callbacks["extra"] = lambda: runs.append(1)
    w._data["anything"] = 0
    assert runs == [1]


# ---------------------------------------------------------------- lifetime and clients

def test_binding_does_not_keep_its_widget_alive(client, widget):
    s = State(n=1)
    w = widget("<div/>", value=s.n, label=s.n)
    ref = weakref.ref(w)
    del w
    gc.collect()
    assert ref() is not None  # its component record keeps it
    client.cm.clear_page("main")
    pushed(client)
    gc.collect()
    assert ref() is None
    assert callbacks_of(s, "n") == [] and s._component_bindings == {}
    s.n = 2  # nothing left to push
    assert pushed(client) == []


def test_widgets_of_a_cleared_page_drop_out(client, widget):
    s = State(n=1)
    kept = widget("<div/>", value=s.n)
    client.cm.clear_page("main")
    pushed(client)
    s.n = 2
    assert pushed(client) == []
    assert callbacks_of(s, "n") == [] and kept._data["value"] == 1


def made_in_each(widget, template, value, *clients):
    """A widget bound to ``value`` made by each client, while it is the current one."""
    made = []
    for c in clients:
        c.enter()
        try:
            made.append(widget(template, value=value))
        finally:
            c.leave()
    return made


def test_shared_state_pushes_each_widget_to_its_own_client(make_client, widget):
    s = State(n=1)
    a, b = make_client(), make_client()
    wa, wb = made_in_each(widget, "<div/>", s.n, a, b)
    pushed(a), pushed(b)
    a.enter()
    try:
        s.n = 2  # from client a's handler
        assert core.ctx_clientid.get() == a.id
    finally:
        a.leave()
    assert [f["components"].keys() for f in a.take()] == [{wa.id: 0}.keys()]
    assert [f["components"].keys() for f in b.take()] == [{wb.id: 0}.keys()]

    core.drop_client(b.id)  # b closes its tab
    a.enter()
    try:
        s.n = 3
    finally:
        a.leave()
    assert len(a.take()) == 1 and b.take() == []
    assert len(callbacks_of(s, "n")) == 1
    assert wb._data["value"] == 2


def test_browser_change_in_one_client_reaches_the_other(make_client, widget):
    s = State(n=1)
    a, b = make_client(), make_client()
    wa, wb = made_in_each(widget, "<input/>", s.n, a, b)
    pushed(a), pushed(b)
    b.enter()
    try:
        wb._data["value"] = "4"
    finally:
        b.leave()
    assert s.get_value("n") == 4 and wa._data["value"] == 4
    assert pushed(a) == [{"value": 4}] and pushed(b) == [{"value": 4}]
