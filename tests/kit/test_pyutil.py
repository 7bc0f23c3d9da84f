"""The kit's small Python-object helpers against the statements they stand for."""
import collections.abc
import sys
import types

import pytest

import _kit_pyutil as pu


def python_unpack(value, n):
    if n == 2:
        a, b = value
        return (a, b)
    a, b, c = value
    return (a, b, c)


def outcome(fn, *args):
    try:
        return ("ok", fn(*args))
    except Exception as e:  # noqa: BLE001 - the type and text are what is compared
        return (type(e), str(e))


@pytest.mark.parametrize(
    "value, n",
    [((1, 2), 2), ([1, 2, 3], 3), ((1,), 2), ([1, 2, 3, 4], 3), (7, 2), (None, 3),
     ("ab", 2), ({"x": 1, "y": 2}, 2), (iter([1]), 2), (iter(range(5)), 3), (range(3), 3)],
)
def test_unpack_matches_the_statement(value, n):
    if hasattr(value, "__next__"):
        items = list(value)
        assert outcome(pu.unpack, iter(items), n) == outcome(python_unpack, iter(items), n)
    else:
        assert outcome(pu.unpack, value, n) == outcome(python_unpack, value, n)


def test_unpack_passes_on_the_iterators_own_error():
    def broken():
        yield 1
        raise KeyError("inside")

    with pytest.raises(KeyError, match="inside"):
        pu.unpack(broken(), 2)


def test_globals_are_read_at_call_time_and_missing_ones_are_name_errors():
    ns = {"x": 1}
    assert pu.lookup_global(ns, "x") == 1
    ns["x"] = 2
    assert pu.lookup_global(ns, "x") == 2
    with pytest.raises(NameError, match="name 'len' is not defined"):
        pu.lookup_global(ns, "len")
    assert pu.lookup_global(ns, "len", builtins=True) is len
    with pytest.raises(NameError, match="name 'nowhere' is not defined"):
        pu.lookup_global(ns, "nowhere", builtins=True)


@pytest.mark.parametrize("read", [lambda: pu.own_global("marker"), lambda: pu.declared_marker()],
                         ids=["by name", "declared once"])
def test_a_module_reads_its_own_rebound_globals(read):
    pu.marker = "first"
    assert read() == "first"
    pu.marker = "second"
    assert read() == "second"
    del pu.marker
    with pytest.raises(NameError, match="name 'marker' is not defined"):
        read()


def test_own_globals_fall_back_on_builtins_only_when_asked():
    with pytest.raises(NameError, match="name 'len' is not defined"):
        pu.own_global("len")
    assert pu.own_global("len", builtins=True) is len
    pu.len = "shadow"
    try:
        assert pu.own_global("len", builtins=True) == "shadow"
    finally:
        del pu.len


@pytest.mark.parametrize("listed, bound", [
    (None, {"public", "other"}),          # no __all__: every name without a leading "_"
    (["_hidden", "public"], {"_hidden", "public"}),
])
def test_import_star_binds_what_the_statement_binds(monkeypatch, listed, bound):
    source = types.ModuleType("_star_source")
    source.public, source.other, source._hidden = 1, 2, 3
    if listed is not None:
        source.__all__ = listed
    monkeypatch.setitem(sys.modules, "_star_source", source)
    theirs = {}
    exec("from _star_source import *", theirs)
    theirs.pop("__builtins__")
    before = set(vars(pu))
    pu.import_star("_star_source")
    added = set(vars(pu)) - before
    try:
        assert added == set(theirs) == bound
        assert all(getattr(pu, name) == theirs[name] for name in added)
    finally:
        for name in added:
            delattr(pu, name)


def test_import_star_refuses_an_item_of_all_that_is_not_text(monkeypatch):
    source = types.ModuleType("_star_source")
    source.__all__ = ["a", 1]
    source.a = 1
    monkeypatch.setitem(sys.modules, "_star_source", source)
    with pytest.raises(TypeError) as theirs:
        exec("from _star_source import *", {})
    with pytest.raises(TypeError) as ours:
        pu.import_star("_star_source")
    assert str(ours.value) == str(theirs.value)
    if hasattr(pu, "a"):
        del pu.a


def test_import_names_binds_module_globals_as_the_statement_does():
    import json

    pu.import_names("json", "dumps", "decoder")
    try:
        assert pu.own_global("dumps") is json.dumps
        assert pu.own_global("decoder") is sys.modules["json.decoder"]
    finally:
        del pu.dumps, pu.decoder
    with pytest.raises(ImportError) as ours:
        pu.import_names("json", "no_such_name")
    with pytest.raises(ImportError) as theirs:
        from json import no_such_name  # noqa: F401
    assert str(ours.value) == str(theirs.value)


@pytest.mark.parametrize("name", ["present", "absent"])
def test_keyword_options_read_like_dict_get_and_pop(name):
    value, default = object(), object()
    kwargs = {"present": value, "other": 1}
    expected = kwargs.get(name, default)
    assert pu.option(kwargs, name, default) is expected
    assert pu.interned_option(kwargs, name, default) is expected
    assert pu.has_option(kwargs, name) == (name in kwargs)
    assert pu.take_option(kwargs, name, default) is expected
    assert name not in kwargs and kwargs["other"] == 1


@pytest.mark.parametrize("kwargs, expected", [
    ({"alpha": 1, "beta": 2}, (1, True, 1)),
    ({"gamma": 3}, (None, False, None)),
])
def test_keyword_options_named_by_literals_read_like_dict_get_and_pop(kwargs, expected):
    for _ in range(2):  # the second call finds the names made by the first
        assert pu.literal_options(dict(kwargs)) == expected


def test_a_c_text_reused_at_one_address_is_read_as_its_own_text():
    kwargs = {"first": 1, "second": 2}
    assert [pu.reused_buffer_option(kwargs, name, None) for name in ("first", "second", "third", "first")] == [
        1, 2, None, 1]


def test_kebab_options_keep_order_values_and_non_text_keys():
    value = []
    out = pu.kebab_options(loading_icon=value, a_b_c=1, plain=2)
    assert list(out.items()) == [("loading-icon", value), ("a-b-c", 1), ("plain", 2)]
    assert out["loading-icon"] is value
    assert pu.kebab(3) == 3 and pu.kebab("x__y") == "x--y"


class Formats:
    def __format__(self, how):
        return f"formatted[{how}]"


@pytest.mark.parametrize("value, text", [("é", "é"), (1.5, "1.5"), (Formats(), "formatted[]"), (None, "None")])
def test_formatted_utf8_is_an_f_string(value, text):
    assert pu.formatted_utf8(value) == text == f"{value}"


def test_import_from_follows_the_statement(monkeypatch):
    from os import path

    assert pu.import_from("os", "path") is path
    assert pu.import_from("json", "decoder") is sys.modules["json.decoder"]  # a submodule, loaded
    # a module registered in sys.modules under the full name counts too
    package = types.ModuleType("kitpkg")
    package.__path__ = []
    inner = types.ModuleType("kitpkg.inner")
    monkeypatch.setitem(sys.modules, "kitpkg", package)
    monkeypatch.setitem(sys.modules, "kitpkg.inner", inner)
    assert pu.import_from("kitpkg", "inner") is inner


def test_import_from_a_missing_name_is_cpythons_import_error():
    with pytest.raises(ImportError) as ours:
        pu.import_from("json", "no_such_name")
    with pytest.raises(ImportError) as theirs:
        from json import no_such_name  # noqa: F401
    assert str(ours.value) == str(theirs.value)
    assert (ours.value.name, ours.value.path) == (theirs.value.name, theirs.value.path)


@pytest.mark.parametrize(
    "module, expected",
    [("velmora.vl_core.reactive", "velmora.vl_core.main"), ("alone", "main")],
)
def test_sibling_name(module, expected):
    assert pu.sibling_name(module, "main") == expected
    assert pu.sibling_name(types.ModuleType(module), "main") == expected


class Registered(collections.abc.Coroutine):
    def send(self, value):
        raise StopIteration

    def throw(self, *args):
        raise StopIteration

    def __await__(self):
        return iter(())


def test_coroutine_objects_of_every_kind():
    async def native():
        pass

    ours = pu.kit_coroutine()
    theirs = native()
    try:
        assert pu.is_coroutine_object(ours) and pu.is_coroutine_object(theirs)
        assert not pu.is_coroutine_object(None) and not pu.is_coroutine_object(native)
        assert not pu.is_coroutine_object(type(theirs))
        assert pu.is_coroutine_object(Registered())
    finally:
        ours.close()
        theirs.close()


# ---- the arity callbacks are called by ----

class _Host:
    def two(self, a):
        pass

    partly = __import__("functools").partialmethod(two, 1)
    more = __import__("functools").partialmethod(lambda self, a, b: None, 1)


def _signed(a, b, c):
    pass


_signed.__signature__ = __import__("inspect").signature(lambda x: None)


def _positional_only(a, /, b, *rest, c, **kw):
    pass


@pytest.mark.parametrize("fn", [
    lambda: None, lambda a, b=1: None, _positional_only, _Host().two, _Host.two, _signed,
    _Host.partly, _Host.more, __import__("functools").partial(_positional_only, 1), print, type,
    _Host,
], ids=lambda f: getattr(f, "__qualname__", type(f).__name__))
def test_positional_count_is_getfullargspecs(fn):
    import inspect
    try:
        expected = len(inspect.getfullargspec(fn).args)
    except TypeError as e:
        with pytest.raises(TypeError, match=str(e)):
            pu.positional_count(fn, inspect)
    else:
        assert pu.positional_count(fn, inspect) == expected


def test_positional_count_asks_the_inspect_it_is_given():
    import inspect
    asked = []

    class Reading:
        @staticmethod
        def getfullargspec(fn):
            asked.append(fn)
            return inspect.FullArgSpec(["x", "y", "z"], None, None, None, [], None, {})

    def one(a):
        pass

    assert pu.positional_count(one, Reading) == 3 and asked == [one]


def test_positional_count_follows_the_getfullargspec_a_module_holds_now():
    import inspect
    import types
    reader = types.ModuleType("reader")
    reader.getfullargspec = inspect.getfullargspec

    def one(a):
        pass

    assert pu.positional_count(one, reader) == 1
    reader.getfullargspec = lambda fn: inspect.FullArgSpec(["x", "y"], None, None, None, [], None, {})
    assert pu.positional_count(one, reader) == 2
    del reader.getfullargspec
    with pytest.raises(AttributeError, match="getfullargspec"):
        pu.positional_count(one, reader)
    reader.getfullargspec = inspect.getfullargspec
    assert pu.positional_count(one, reader) == 1


class _NoQualname:
    """An instance: no __qualname__ of its own; str and repr differ."""

    def __call__(self, *args, **kwargs):
        pass

    def __str__(self):
        return "called-thing"

    def __repr__(self):
        return "<called thing>"


class _OddModule:
    def __call__(self):
        pass


_odd = _OddModule()
_odd.__qualname__ = "odd"
_odd.__module__ = 42


def _cpython_function_str(fn):
    try:
        fn(*5)
    except TypeError as e:
        return str(e).split(" argument after * must be")[0]


@pytest.mark.parametrize("fn", [len, print, _positional_only, _Host().two, _Host, _NoQualname(), _odd,
                                __import__("functools").partial(print)],
                         ids=lambda f: type(f).__name__)
def test_function_str_names_a_callable_as_the_interpreter_does(fn):
    assert pu.function_str(fn) == _cpython_function_str(fn)


class _Bound:
    _state = object()
    _attr_name = "x"


@pytest.mark.parametrize("value, expected", [
    (_Bound(), True), ("_state", False), ({"_state": 1, "_attr_name": 2}, False), (None, False),
    (type("Half", (), {"_state": 1})(), False),
])
def test_is_binding(value, expected):
    assert pu.is_binding(value) is expected


class ModuleKind(types.ModuleType):
    @property
    def shadowed(self):
        return "the class's property"


def module_with_getattr():
    module = types.ModuleType("lazy")
    module.__getattr__ = lambda name: f"made {name}"
    return module


@pytest.mark.parametrize("make, name", [
    (lambda: types.ModuleType("plain"), "value"),
    (lambda: types.ModuleType("plain"), "missing"),
    (lambda: types.ModuleType("plain"), "__dict__"),  # the type's descriptor, not an item of that name
    (lambda: types.ModuleType("plain"), "__class__"),
    (module_with_getattr, "missing"),
    (lambda: ModuleKind("kind"), "shadowed"),
    (lambda: types.SimpleNamespace(value=2), "value"),
    (lambda: types.SimpleNamespace(), "missing"),
], ids=["plain", "plain missing", "type descriptor", "class", "module getattr", "subclass property",
        "no module", "no module missing"])
def test_module_attr_is_getattr(make, name):
    def given():
        obj = make()
        vars(obj).update({"value": 1, "shadowed": "the item", "__class__": "an item"})
        return obj

    assert outcome(pu.module_attr, given(), name) == outcome(getattr, given(), name)


class _Shifty:
    """A key equal to every text of its hash: its answer changes without the dict changing."""

    def __init__(self, text):
        self.text = text

    def __hash__(self):
        return hash(self.text)

    def __eq__(self, other):
        return isinstance(other, str) and other == self.text


class _Holder:
    pass


def _instance_dict_sharing_inline_values():
    holder = _Holder()
    holder.a = 1
    holder.b = 2
    return holder, vars(holder)


@pytest.mark.parametrize("case", ["item replaced", "item deleted", "item added", "cleared", "same value again",
                                  "attribute written into inline values", "another dict at its address",
                                  "equal text of another object", "keys beyond what one place keeps",
                                  "key that is no text", "dict subclass"])
def test_an_item_kept_between_reads_is_what_the_dict_holds_now(case):
    # every read through the kept items answers as d.get(key) would, whatever happened in between
    def read(d, key):
        found, value = pu.kept_item(d, key)
        assert (found, value) == ((True, d[key]) if key in d else (False, None)), (case, key)
        return value

    d = {"a": 1, "b": 2}
    read(d, "a"), read(d, "b"), read(d, "z")
    if case == "item replaced":
        d["a"] = 10
    elif case == "item deleted":
        del d["b"]
    elif case == "item added":
        d["z"] = 3
    elif case == "cleared":
        d.clear()
    elif case == "same value again":
        d["a"] = d["a"]
    elif case == "attribute written into inline values":
        holder, d = _instance_dict_sharing_inline_values()
        read(d, "a"), read(d, "b")
        for value in range(5):  # the specialised store writes the object's inline values
            holder.a = value
            read(d, "a")
    elif case == "another dict at its address":
        for round_ in range(50):
            del d
            d = {"a": round_, "b": -round_}
            read(d, "a"), read(d, "b")
    elif case == "equal text of another object":
        key = "".join(["a"])
        d["a"] = 5
        assert pu.kept_item(d, key) == (True, 5)
    elif case == "keys beyond what one place keeps":
        d.update({f"k{i}": i for i in range(10)})
        for _ in range(2):
            for i in range(10):
                read(d, f"k{i}")
    elif case == "key that is no text":
        d[1] = "one"
        read(d, 1), read(d, 2)
        d[1] = "uno"
        read(d, 1)
        d[_Shifty("a")] = "shifty"
    elif case == "dict subclass":
        class Record(dict):
            __slots__ = ()
        d = Record(a=1)
        read(d, "a")
        d["a"] = 2
    for key in ("a", "b", "z"):
        read(d, key)
