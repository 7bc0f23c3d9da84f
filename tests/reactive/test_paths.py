"""Value paths (get_value, get_reactive) and watchers."""
import inspect

import pytest

from velmora.vl_core.reactive import State


@pytest.fixture
def s():
    return State(opts=[{"a": 1, " a ": "blank", "": "empty"}, "second"],
                 table={1: "int one", "1": "text one", "a": {"b": [10, 20]}, "'": "quote"},
                 t=(1, 2), text="abc", nothing=None)


@pytest.mark.parametrize("path,expected", [
    ("opts[0]['a']", 1),
    ("opts[0][a]", 1),
    ('opts[0]["a"]', 1),
    ("opts[ 0 ][ a ]", 1),
    ("opts[0][' a ']", "blank"),
    ("opts[0]['']", "empty"),
    ("opts[1]", "second"),
    ("opts[1]]", "second"),
    ("opts[1]x[0]", "second"),
    ("table[1]", "int one"),
    ("table['1']", "text one"),
    ("table[a][b][1]", 20),
    ("table[']", None),  # a quoted empty key: missing
])
def test_get_value_walks_the_path(s, path, expected):
    if expected is None:
        with pytest.raises(KeyError):
            s.get_value(path)
    else:
        assert s.get_value(path) == expected


def test_plain_name_and_path_share_one_reactive_value(s):
    assert s.get_value("opts") is s._reactive_data["opts"].value
    assert s.get_reactive("opts[0]") is s._reactive_data["opts"]
    assert s.get_reactive("opts[") is s.get_reactive("opts[0") is s._reactive_data["opts"]


def test_get_value_returns_the_stored_object(s):
    assert s.get_value("opts[0]") is s._reactive_data["opts"].value[0]


@pytest.mark.parametrize("path,exc,message", [
    ("missing", AttributeError, "'State' object has no attribute 'missing'"),
    ("missing[0]", AttributeError, "'State' object has no attribute 'missing'"),
    ("opts [0]", AttributeError, "'State' object has no attribute 'opts '"),
    ("opts[0", ValueError, "Invalid path format: opts[0"),
    ("opts[0][", ValueError, "Invalid path format: opts[0]["),
    ("opts['1']", TypeError, "Cannot access <class 'list'> with key 1"),
    ("opts[-1]", TypeError, "Cannot access <class 'list'> with key -1"),
    ("opts[]", TypeError, "Cannot access <class 'list'> with key "),
    ("t[0]", TypeError, "Cannot access <class 'tuple'> with key 0"),
    ("text[0]", TypeError, "Cannot access <class 'str'> with key 0"),
    ("nothing[x]", TypeError, "Cannot access <class 'NoneType'> with key x"),
    ("opts[5]", IndexError, "list index out of range"),
    ("table[zz]", KeyError, "zz"),
])
def test_path_errors(s, path, exc, message):
    with pytest.raises(exc) as info:
        s.get_value(path)
    text = info.value.args[0] if exc is KeyError else str(info.value)
    assert text == message


def test_get_reactive_errors_name_the_base(s):
    with pytest.raises(AttributeError, match="'State' object has no attribute 'nope'"):
        s.get_reactive("nope[0]")


def test_unicode_digits(s):
    s.arabic = {3: "three"}
    assert s.get_value("arabic[٣]") == "three"


def test_method_signatures():
    assert str(inspect.signature(State.get_value)) == "(self, name)"
    assert str(inspect.signature(State.get_reactive)) == "(self, name)"
    assert str(inspect.signature(State.watch)) == "(self, prop_name)"
    assert State.get_reactive.__doc__.startswith("获取响应式对象，支持嵌套路径解析")
    assert State.get_value.__doc__.startswith("直接获取属性的实际值，支持嵌套路径解析")
    for form in ('"opts"', '"opts[0]"', "\"opts['a']\"", "'opts[\"a\"]'"):
        assert form in State.get_value.__doc__
    assert State.watch.__doc__.startswith("装饰器：监听属性变化")
    s = State(a=1)
    assert s.get_value(name="a") == 1


# ---------------------------------------------------------------- watch

def test_watch_one_name_registers_the_function_itself():
    s = State(a=1)
    calls = []

    def on_a(v):
        calls.append(v)
    decorator = s.watch("a")
    assert decorator.__name__ == "decorator" and str(inspect.signature(decorator)) == "(func)"
    assert decorator(on_a) is on_a
    assert s.watch("a")(on_a) is on_a  # same function twice: one registration
    assert s._reactive_data["a"]._callbacks == [on_a]
    assert calls == []
    s.a = 2
    assert calls == [2]


def test_watch_a_list_passes_the_name_as_written():
    s = State(a=1, opts=[1, 2])
    calls = []

    @s.watch(["a", "opts[0]"])
    def changed(name, value):
        calls.append((name, value))
        return "ignored"
    s.a = 5
    s.opts = [9, 2]
    assert calls == [("a", 5), ("opts[0]", [9, 2])]
    assert changed("x", 1) == "ignored"  # the decorated name is still the plain function


def test_watch_a_list_twice_runs_twice():
    s = State(a=1)
    calls = []

    def f(name, value):
        calls.append(name)
    s.watch(("a",))(f)
    s.watch(("a",))(f)
    s.a = 2
    assert calls == ["a", "a"]


def test_watch_star_covers_the_names_present_at_decoration():
    s = State(a=1, b=2)
    calls = []

    @s.watch("*")
    def any_change(name, value):
        calls.append((name, value))
    s.c = 0
    s.b = 3
    s.c = 1
    s.update(a=1)
    assert calls == [("b", 3), ("a", 1)]


def test_watch_star_on_empty_state_registers_nothing():
    s = State()
    f = s.watch("*")(lambda name, value: None)
    s.x = 1
    assert s._reactive_data["x"]._callbacks == [] and callable(f)


def test_watch_a_path_gets_the_whole_value():
    s = State(opts=[1, 2])
    calls = []
    s.watch("opts[0]")(calls.append)
    s.opts = [3, 2]
    assert calls == [[3, 2]]


def test_watch_errors_come_at_decoration():
    s = State(a=1)
    with pytest.raises(AttributeError, match="no attribute 'nope'"):
        s.watch("nope")(print)
    g = lambda n, v: None  # noqa: E731
    with pytest.raises(AttributeError, match=r"no attribute '\*'"):
        s.watch(["a", "*"])(g)
    assert len(s._reactive_data["a"]._callbacks) == 1  # the items before stay registered
