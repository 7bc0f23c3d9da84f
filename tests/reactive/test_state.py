"""Reactive values and the State container: storage, change callbacks, update."""
import gc
import inspect
import sys
import subprocess
import weakref

import pytest

from velmora.vl_core import reactive
from velmora.vl_core.reactive import ReactiveValue, State, StatePropBinding


class Recorder:
    def __init__(self):
        self.calls = []

    def __call__(self, *args):
        self.calls.append(args)


# ---------------------------------------------------------------- the module

def test_module_holds_exactly_the_three_classes_in_order():
    public = [n for n in vars(reactive) if not n.startswith("__")]
    assert public == ["ReactiveValue", "StatePropBinding", "State"]
    for cls in (ReactiveValue, StatePropBinding, State):
        assert cls.__module__ == "velmora.vl_core.reactive"
        assert cls.__bases__ == (object,)
        assert cls.__qualname__ == cls.__name__


def test_members_in_source_order():
    def members(cls):
        return [n for n in vars(cls) if n not in ("__module__", "__doc__", "__dict__", "__weakref__")]
    assert members(ReactiveValue) == ["__init__", "value", "add_callback", "remove_callback",
                                      "clear_callbacks", "__repr__"]
    assert members(StatePropBinding) == ["__init__", "__getitem__", "value", "bind_to", "__setitem__",
                                         "__repr__"]
    assert members(State) == ["__init__", "__getattr__", "__setattr__", "update", "get_reactive",
                              "get_value", "watch", "__repr__"]
    assert isinstance(vars(ReactiveValue)["value"], property)
    assert vars(ReactiveValue)["value"].fset is not None


def test_doc_strings():
    assert ReactiveValue.__doc__ == "响应式值包装器"
    assert ReactiveValue.add_callback.__doc__ == "添加回调函数"
    assert ReactiveValue.remove_callback.__doc__ == "移除回调函数"
    assert ReactiveValue.clear_callbacks.__doc__ == "清除所有回调函数"
    assert State.__doc__.startswith("响应式状态容器，用于管理组件的响应式数据")
    assert State.__init__.__doc__.startswith("初始化状态容器") and "**initial_data" in State.__init__.__doc__
    assert State.__getattr__.__doc__.startswith("获取属性绑定对象")
    assert "StatePropBinding" in State.__getattr__.__doc__
    assert State.__setattr__.__doc__.startswith("设置属性值，自动触发回调")
    assert "mystate.update(a=1, b=2, c=3)" in State.update.__doc__


def test_signatures_are_pythonic():
    assert str(inspect.signature(ReactiveValue)) == "(value=None, callback=None)"
    assert str(inspect.signature(State.__init__)) == "(self, **initial_data)"
    assert str(inspect.signature(State.update)) == "(self, **kwargs)"
    with pytest.raises(TypeError, match="takes 1 positional argument but 2 were given"):
        State(1)
    with pytest.raises(TypeError):
        State().update(1)


def test_importing_loads_no_other_module():
    code = ("import sys, velmora.vl_core.main as m\n"
            "name = 'velmora.vl_core.reactive'\n"
            "sys.modules.pop(name, None); import velmora.vl_core as p; p.__dict__.pop('reactive', None)\n"
            "before = set(sys.modules)\n"
            "import importlib; importlib.import_module(name)\n"
            "print(sorted(set(sys.modules) - before - {name}))\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "[]"


# ---------------------------------------------------------------- ReactiveValue

def test_reactive_value_construction_and_repr():
    rv = ReactiveValue()
    assert rv.value is None and rv._callbacks == [] and repr(rv) == "Reactive(None)"
    assert repr(ReactiveValue("text")) == "Reactive(text)"
    rec = Recorder()
    assert ReactiveValue(1, rec)._callbacks == [rec]
    assert ReactiveValue(1, 0)._callbacks == []


@pytest.mark.parametrize("old,new,fires", [
    (3, 4, True),
    (3, 3.0, False),
    ("a", "a", False),
    (None, 0, True),
    (True, 1, False),
])
def test_change_rule(old, new, fires):
    rec = Recorder()
    rv = ReactiveValue(old, rec)
    rv.value = new
    assert rec.calls == ([(new,)] if fires else [])
    assert rv.value is (new if fires else old)


def test_same_list_changed_in_place_is_no_change():
    items = [1]
    rec = Recorder()
    rv = ReactiveValue(items, rec)
    items.append(2)
    rv.value = items
    assert rec.calls == []


def test_callbacks_run_in_order_and_an_error_stops_the_walk():
    calls = []
    rv = ReactiveValue(0)
    rv.add_callback(lambda v: calls.append(("a", v)))

    def boom(v):
        raise RuntimeError("bad")
    rv.add_callback(boom)
    rv.add_callback(lambda v: calls.append(("c", v)))
    with pytest.raises(RuntimeError, match="bad"):
        rv.value = 5
    assert calls == [("a", 5)] and rv.value == 5


def test_comparison_error_stores_nothing():
    class NoTruth:
        def __ne__(self, other):
            raise ValueError("ambiguous")
    rec = Recorder()
    thing = NoTruth()
    rv = ReactiveValue(thing, rec)
    with pytest.raises(ValueError, match="ambiguous"):
        rv.value = 1
    assert rv.value is thing and rec.calls == []


def test_add_remove_clear_callbacks():
    rec, other = Recorder(), Recorder()
    rv = ReactiveValue(0)
    assert rv.add_callback(rec) is None
    rv.add_callback(rec)
    assert rv._callbacks == [rec]
    rv.remove_callback(other)  # never added: no error
    rv.remove_callback(rec)
    assert rv._callbacks == []
    rv.add_callback(rec)
    rv.clear_callbacks()
    rv.value = 1
    assert rec.calls == [] and rv.value == 1


def test_walk_sees_callbacks_added_during_it_and_skips_after_self_removal():
    rv = ReactiveValue(0)
    seen = []

    def late(v):
        seen.append("late")

    def adder(v):
        seen.append("adder")
        rv.add_callback(late)

    def remover(v):
        seen.append("remover")
        rv.remove_callback(remover)

    def after(v):
        seen.append("after")

    for cb in (adder, remover, after):
        rv.add_callback(cb)
    rv.value = 1
    # remover took itself out, so "after" moved into its slot and was skipped
    assert seen == ["adder", "remover", "late"]


def test_clear_inside_a_callback_does_not_stop_the_walk_in_progress():
    rv = ReactiveValue(0)
    seen = []
    rv.add_callback(lambda v: (seen.append(1), rv.clear_callbacks()))
    rv.add_callback(lambda v: seen.append(2))
    rv.value = 1
    assert seen == [1, 2]
    rv.value = 2
    assert seen == [1, 2]


# ---------------------------------------------------------------- State

def test_empty_state():
    s = State()
    assert repr(s) == "State({})"
    with pytest.raises(AttributeError, match=r"^'State' object has no attribute 'x'$"):
        s.x
    assert not hasattr(s, "x")


def test_state_fields_and_values():
    s = State(n=3, title="t")
    assert set(vars(s)) == {"_reactive_data", "_component_bindings"}
    assert list(s._reactive_data) == ["n", "title"]
    assert all(type(v) is ReactiveValue for v in s._reactive_data.values())
    assert s._component_bindings == {}
    assert repr(s) == "State({'n': 3, 'title': 't'})"


def test_reading_gives_a_fresh_binding():
    s = State(n=3)
    a, b = s.n, s.n
    assert isinstance(a, StatePropBinding) and a is not b
    assert a._state is s and a._attr_name == "n" and a.value == 3


def test_assignment_updates_creates_and_fires():
    s = State(n=1)
    rec = Recorder()
    s.get_reactive("n").add_callback(rec)
    s.n = 2
    s.n = 2
    assert rec.calls == [(2,)]
    s._x = 5  # underscore names are ordinary values
    s.fresh = "new"
    assert list(s._reactive_data) == ["n", "_x", "fresh"]
    assert s.get_value("_x") == 5 and s.get_value("fresh") == "new"


def test_field_names_go_to_the_instance_dictionary():
    s = State(n=1)
    table = {}
    s._component_bindings = table
    assert vars(s)["_component_bindings"] is table
    assert "_component_bindings" not in s._reactive_data


def test_class_members_win_over_values_of_the_same_name():
    s = State(update=1)
    s.watch = 2
    assert inspect.ismethod(s.update) and inspect.ismethod(s.watch)
    s.update(update=7)
    assert s.get_value("update") == 7 and s.get_value("watch") == 2


def test_deleting_a_value_is_refused():
    s = State(n=1)
    with pytest.raises(AttributeError):
        del s.n
    assert s.get_value("n") == 1


def test_subclass_name_in_errors():
    class MyState(State):
        pass
    with pytest.raises(AttributeError, match="'MyState' object has no attribute 'q'"):
        MyState().q


def test_uninitialised_subclass_fails_cleanly():
    class Lazy(State):
        def __init__(self):
            pass
    s = Lazy()
    with pytest.raises(AttributeError):
        s.anything
    with pytest.raises(AttributeError):
        s.anything = 1


# ---------------------------------------------------------------- update

def test_update_sets_all_values_before_any_callback():
    s = State(a=0, b=0)
    seen = []
    s.get_reactive("a").add_callback(lambda v: seen.append((v, s.get_value("b"))))
    s.update(a=1, b=2)
    assert seen == [(1, 2)]


def test_update_runs_callbacks_for_unchanged_values_and_skips_unknown_names():
    s = State(a=1)
    rec = Recorder()
    s.get_reactive("a").add_callback(rec)
    assert s.update(a=1, nope=3) is None
    assert rec.calls == [(1,)]
    with pytest.raises(AttributeError):
        s.nope


def test_update_reports_callback_errors_and_goes_on(capsys):
    s = State(a=0, b=0)
    seen = []

    def bad(v):
        raise KeyError("missing")
    s.get_reactive("a").add_callback(bad)
    s.get_reactive("a").add_callback(lambda v: seen.append(("a", v)))
    s.get_reactive("b").add_callback(lambda v: seen.append(("b", v)))
    s.update(a=1, b=2)
    out, err = capsys.readouterr()
    assert out == "[State.update] Callback error for 'a': 'missing'\n"
    assert "Traceback" in err and "KeyError: 'missing'" in err and "in bad" in err
    assert seen == [("a", 1), ("b", 2)]


def test_update_lets_keyboard_interrupt_through():
    s = State(a=0, b=0)
    seen = []

    def stop(v):
        raise KeyboardInterrupt
    s.get_reactive("a").add_callback(stop)
    s.get_reactive("b").add_callback(seen.append)
    with pytest.raises(KeyboardInterrupt):
        s.update(a=1, b=2)
    assert seen == [] and s.get_value("b") == 2


def test_update_can_change_values_whose_comparison_fails():
    class NoTruth:
        def __ne__(self, other):
            raise ValueError("ambiguous")
    s = State(x=NoTruth())
    s.update(x=5)
    assert s.get_value("x") == 5


def test_state_and_values_are_collected():
    s = State(n=1)
    s.get_reactive("n").add_callback(lambda v: s)  # a cycle through a callback
    ref = weakref.ref(s)
    del s
    gc.collect()
    assert ref() is None
