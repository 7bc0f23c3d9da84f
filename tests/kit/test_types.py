"""Classes made by the kit must behave like classes written in Python."""
import copy
import gc
import inspect
import json
import weakref

import pytest

import _kit_types as kt

W = kt.Widget


@pytest.fixture
def restore_class_attrs():
    """Put back class attributes a test replaces (only those it changed)."""
    saved = []

    def remember(cls, *names):
        for name in names:
            saved.append((cls, name, cls.__dict__.get(name)))

    yield remember
    for cls, name, value in reversed(saved):
        if cls.__dict__.get(name) is value:
            continue
        if value is None:
            delattr(cls, name)
        else:
            setattr(cls, name, value)


def collected(make_cycle):
    """Build a cycle, drop it, and tell whether the collector freed it."""
    ref = weakref.ref(make_cycle())
    gc.collect()
    return ref() is None


# ----------------------------------------------------------------- Widget

def test_widget_class_looks_like_a_python_class():
    assert (W.__module__, W.__qualname__, W.__name__) == ("_kit_types", "Widget", "Widget")
    assert W.__doc__ == "A widget whose public attributes live in its data."
    assert repr(W()).startswith("<_kit_types.Widget object at ")
    assert W.describe.__qualname__ == "Widget.describe"
    assert W.data.fget.__qualname__ == W.data.fset.__qualname__ == "Widget.data"
    assert W.data.__doc__ == "The widget's data dictionary (not a copy)."
    assert str(inspect.signature(W)) == "(data=None, *, tag='')"
    assert str(inspect.signature(W.__setattr__)) == "(self, name, value)"
    assert W.__setattr__.__qualname__ == "Widget.__setattr__"
    assert W.__getattr__.__doc__ == "Names that ordinary lookup misses are read from the data."
    # ordinary lookup is object's; only the fallback is the class's own
    assert "__getattribute__" not in W.__dict__


@pytest.mark.parametrize("name,value,where", [
    ("label", "x", "data"),
    ("count", 3, "data"),
    ("_private", "x", "dict"),
    ("handler", len, "dict"),       # callables stay on the object
    ("cls", int, "dict"),
    ("tag", "t2", "property"),
    ("_link", "l", "member"),
])
def test_widget_assignment_rules(name, value, where):
    w = W({"a": 1}, tag="t")
    setattr(w, name, value)
    assert getattr(w, name) == value
    assert (name in w.data) == (where == "data")
    assert (name in w.__dict__) == (where == "dict")
    assert w.writes == (1 if where == "data" else 0)


def test_widget_name_held_by_instance_stays_an_attribute():
    w = W()
    w.__dict__["label"] = "own"
    w.label = "new"
    assert w.__dict__["label"] == "new" and "label" not in w.data


def kit_class_object(client):
    return W()


def kit_function(client):
    import _kit_func as kf
    return kf.three


def label(client):
    import velmora as vl
    return vl.text("x")


@pytest.mark.parametrize("make", [kit_class_object, kit_function, label])
def test_a_replaced_attribute_dictionary_is_what_lookup_reads(make, client):
    # the object's own attributes first stay inline; then the dictionary is
    # replaced as a whole, as `obj.__dict__ = {...}` does in Python
    obj = make(client)
    old = dict(vars(obj))
    obj._before = "inline"
    replacement = dict(old, _after="dict")
    try:
        obj.__dict__ = replacement
        assert vars(obj) is replacement
        assert obj._after == "dict"
        with pytest.raises(AttributeError):
            obj._before
    finally:
        obj.__dict__ = old


def test_widget_reading_falls_back_to_data():
    w = W({"label": "x", "_hidden": 1})
    assert w.label == "x"
    assert w.describe() == ":2"            # methods come before data items
    w.data["describe"] = "shadowed?"
    assert callable(w.describe)
    with pytest.raises(AttributeError) as info:
        w._hidden                           # private names never read the data
    assert info.value.name == "_hidden" and info.value.obj is w
    with pytest.raises(AttributeError, match="^'Widget' object has no attribute 'nope'$"):
        w.nope
    assert getattr(w, "nope", 5) == 5 and not hasattr(w, "nope")


def test_widget_properties_and_members():
    w = W({"a": 1}, tag="t")
    assert w.data is w.data
    new = {"b": 2}
    w.data = new
    assert w.data is new and w.b == 2
    w.tag = "u"
    assert w.tag == "u" and w.describe() == "u:1"
    with pytest.raises(AttributeError, match="has no setter"):
        w.writes = 3
    w._link = w
    del w._link
    with pytest.raises(AttributeError):
        w._link


@pytest.mark.parametrize("action,exc", [
    (lambda: W.describe(3), TypeError),
    (lambda: W.__setattr__(3, "x", 1), TypeError),
    (lambda: W.__getattr__(W(), 3), TypeError),
    (lambda: setattr(W(), 3, 1), TypeError),
    (lambda: W.data.fget(None), TypeError),
    (lambda: W.__new__(int), TypeError),
    (lambda: W(1, 2, 3), TypeError),
    (lambda: W(tag=3), TypeError),
    (lambda: W([1]), TypeError),            # dict() of a bad value
    (lambda: setattr(W(), "data", 3), TypeError),
    (lambda: setattr(W(), "tag", None), TypeError),
    (lambda: setattr(W(), "__dict__", 3), TypeError),
    (lambda: copy.copy(W()), TypeError),    # C++ state cannot be copied through reduce
])
def test_widget_misuse_raises(action, exc):
    with pytest.raises(exc):
        action()


def test_widget_without_init_and_with_repeated_init():
    w = W.__new__(W)
    assert w.describe() == ":0" and w.data == {}
    w.x = 1
    W.__init__(w, {"y": 2}, tag="again")
    assert w.data == {"y": 2} and w.tag == "again"


class Button(W):
    def __init__(self, label):
        super().__init__({"label": label}, tag="button")
        self._clicks = 0
        self.extra = 1                      # public: goes to the data

    def describe(self):
        return "Button/" + super().describe()

    def click(self):
        self._clicks += 1
        return self._clicks


class Slotted(W):
    __slots__ = ("slot",)


def test_python_subclass():
    b = Button("ok")
    assert isinstance(b, W) and type(b).__mro__[1] is W
    assert b.data == {"label": "ok", "extra": 1} and b.__dict__ == {"_clicks": 0}
    assert b.describe() == "Button/button:2"
    assert b.click() == 1 and b.label == "ok"
    b.later = 5
    assert b.data["later"] == 5 and b.writes == 2
    s = Slotted()
    s.slot = [1]
    s.other = 2
    assert s.slot == [1] and s.data == {"other": 2}


def test_python_subclass_overriding_setattr_calls_super():
    seen = []

    class Logged(W):
        def __setattr__(self, name, value):
            seen.append(name)
            super().__setattr__(name, value)

        def __delattr__(self, name):
            seen.append("-" + name)
            super().__delattr__(name)

    x = Logged()
    x.a = 1
    x._b = 2
    object.__setattr__(x, "_c", 3)          # plain storage stays reachable
    del x._b
    assert seen == ["a", "_b", "-_b"] and x.data == {"a": 1} and x.__dict__ == {"_c": 3}


def test_replacing_setattr_on_the_class_is_honoured(restore_class_attrs):
    restore_class_attrs(W, "__setattr__")
    original = W.__setattr__
    log = []

    def make_wrapper(previous, tag):        # each replacement wraps the one before
        def wrapper(self, name, value):
            log.append((tag, name))
            previous(self, name, value)
        return wrapper

    w, b = W(), Button("x")
    W.__setattr__ = make_wrapper(W.__setattr__, 1)
    W.__setattr__ = make_wrapper(W.__setattr__, 2)
    w.a = 1
    b.c = 3
    w._p = 2
    assert log == [(2, "a"), (1, "a"), (2, "c"), (1, "c"), (2, "_p"), (1, "_p")]
    assert w.data == {"a": 1} and b.data["c"] == 3 and w._p == 2
    del w._p                                # deletion is __delattr__'s, unaffected
    assert "_p" not in w.__dict__

    W.__setattr__ = original                # restore: the C++ rules again, no wrapper
    log.clear()
    w.d = 4
    assert log == [] and w.data["d"] == 4

    del W.__setattr__                       # as in Python: object's plain assignment
    w.e = 5
    assert w.__dict__["e"] == 5 and "e" not in w.data
    W.__setattr__ = original
    w.f = 6
    assert w.data["f"] == 6


def test_replacing_getattr_on_the_class_is_honoured(restore_class_attrs):
    restore_class_attrs(W, "__getattr__")
    original = W.__getattr__
    w = W({"a": 1})
    W.__getattr__ = lambda self, name: ("fallback", name)
    assert w.a == ("fallback", "a") and w.describe() == ":1"
    W.__getattr__ = original
    assert w.a == 1
    with pytest.raises(AttributeError):
        w.zz


def test_adding_methods_to_the_class_at_run_time(restore_class_attrs):
    restore_class_attrs(W, "shout")
    W.shout = lambda self: self.tag.upper()
    assert W(tag="hi").shout() == "HI" and Button("x").shout() == "BUTTON"


@pytest.mark.parametrize("make_cycle", [
    pytest.param(lambda: (lambda w: (setattr(w, "me", w), w)[1])(W()), id="through-data"),
    pytest.param(lambda: (lambda w: (setattr(w, "_link", w), w)[1])(W()), id="through-member"),
    pytest.param(lambda: (lambda w: (setattr(w, "_me", w), w)[1])(W()), id="through-dict"),
    pytest.param(lambda: (lambda w: (setattr(w, "_me", w), w)[1])(Button("b")), id="subclass-dict"),
    pytest.param(lambda: (lambda w: (setattr(w, "slot", w), w)[1])(Slotted()), id="subclass-slot"),
    pytest.param(lambda: (lambda w: (setattr(w, "handler", kt.make_handle(object, w).describe), w)[1])(W()),
                 id="through-bound-method"),
])
def test_widget_cycles_are_collected(make_cycle):
    assert collected(make_cycle)


def test_each_reference_is_visited_once():
    # the collector subtracts one per visit: a doubly visited __dict__ would
    # look unreferenced and could be freed while still in use
    for obj in (W(), Button("x"), kt.HookDict(), kt.StrictDict()):
        obj._x = 1
        refs = gc.get_referents(obj)
        assert sum(r is obj.__dict__ for r in refs) == 1
        assert sum(r is type(obj) for r in refs) == 1


def test_referenced_widget_survives_collection():
    w = W()
    w.me = w
    holder = [w]
    ref = weakref.ref(w)
    del w
    gc.collect()
    assert ref() is holder[0] and holder[0].me is holder[0]


@pytest.mark.parametrize("build", [
    pytest.param(lambda prev: (lambda n: (setattr(n, "_link", prev), n)[1])(W()), id="widget-member"),
    pytest.param(lambda prev: (lambda n: (setattr(n, "_next", prev), n)[1])(Button("b")), id="subclass"),
    pytest.param(lambda prev: kt.HookDict(None, x=prev), id="hookdict"),
    pytest.param(lambda prev: (lambda n: (setattr(n, "_owner", prev), n)[1])(kt.StrictDict()), id="strictdict"),
])
def test_deep_chains_deallocate(build):
    head = None
    for _ in range(200_000):
        head = build(head)
    ref = weakref.ref(head)
    del head
    assert ref() is None


# ----------------------------------------------------------------- HookDict

class Recording(kt.HookDict):
    def _on_write(self, op, key):
        self.__dict__.setdefault("_log", []).append((op, key))
        super()._on_write(op, key)


@pytest.fixture(params=[kt.HookDict, kt.StrictDict, Recording], ids=lambda c: c.__name__)
def hookdict_cls(request):
    return request.param


def test_hookdict_behaves_like_a_dict_everywhere(hookdict_cls):
    d = hookdict_cls(None, {"b": [1], "a": {"n": 2}}, c=3)
    plain = {"b": [1], "a": {"n": 2}, "c": 3}
    assert isinstance(d, dict) and isinstance(d, kt.HookDict)
    assert d == plain and plain == d and d != {"b": [1]}
    assert list(d) == ["b", "a", "c"] and list(d.items()) == list(plain.items())
    assert dict(d) == plain and type(dict(d)) is dict and {**d} == plain
    assert json.dumps(d) == json.dumps(plain)
    assert len(d) == 3 and "a" in d and d.get("zz", 0) == 0 and d["c"] == 3
    d._tag = "t"
    for dup in (copy.copy(d), copy.deepcopy(d)):
        assert type(dup) is hookdict_cls and dup == d and list(dup) == list(d)
        assert dup._tag == "t" and dup._needs_update is True
    assert copy.copy(d)["b"] is d["b"] and copy.deepcopy(d)["b"] is not d["b"]
    assert d.copy() == plain and type(d.copy()) is dict


def test_hookdict_construction(hookdict_cls):
    cb = lambda: None                       # noqa: E731 - accepted and not used
    d = hookdict_cls(cb, [("a", 1)], b=2)
    assert d == {"a": 1, "b": 2}
    assert d.__dict__ == {"_needs_update": True, "_update_callback": None}
    assert d._writes == 0                   # initialisation is not a write
    assert hookdict_cls(update_callback=cb) == {}


@pytest.mark.parametrize("args,kwargs", [
    ((None, 1, 2), {}),
    ((None, 5), {}),
    ((None, [(1,)]), {}),
    ((None, [1]), {}),
])
def test_hookdict_construction_errors_match_dict(args, kwargs):
    with pytest.raises(Exception) as ours:
        kt.HookDict(*args, **kwargs)
    with pytest.raises(Exception) as builtin:
        dict(*args[1:], **kwargs)
    assert type(ours.value) is type(builtin.value) and str(ours.value) == str(builtin.value)


WRITES = [
    ("setitem", lambda d: d.__setitem__("k", 1), [("set", "k")]),
    ("delitem", lambda d: d.__delitem__("a"), [("del", "a")]),
    ("update-empty", lambda d: d.update(), [("update", None)]),
    ("update-kwargs", lambda d: d.update([("x", 1)], y=2), [("update", None)]),
    ("setdefault-new", lambda d: d.setdefault("k", 5), [("setdefault", "k")]),
    ("setdefault-held", lambda d: d.setdefault("a"), []),
    ("pop-held", lambda d: d.pop("a"), [("pop", "a")]),
    ("pop-default", lambda d: d.pop("zz", 0), []),
    ("attribute", lambda d: setattr(d, "k", 1), [("set", "k")]),
    ("private-attribute", lambda d: setattr(d, "_k", 1), []),
]


@pytest.mark.parametrize("name,action,expected", WRITES, ids=[w[0] for w in WRITES])
def test_writes_run_the_hook(name, action, expected):
    d = Recording(None, a=1)
    calls = []
    d._update_callback = lambda: calls.append(1)
    action(d)
    assert d.__dict__.get("_log", []) == expected
    assert d._writes == len(expected) == len(calls)   # the base hook ran through super()
    plain = kt.HookDict(None, a=1)
    action(plain)
    assert plain._writes == len(expected)             # and without a subclass


def test_dict_results_match_builtin():
    for action in (lambda d: d.setdefault("a"), lambda d: d.setdefault("n"), lambda d: d.setdefault("n", 3),
                   lambda d: d.pop("a"), lambda d: d.pop("n", "dflt"), lambda d: d.update({"z": 1}),
                   lambda d: d.__delitem__("a")):
        ours, ref = kt.HookDict(None, a=1), {"a": 1}
        assert action(ours) == action(ref) and ours == ref
    for action in (lambda d: d.pop("n"), lambda d: d.pop((1, 2)), lambda d: d.__delitem__("n"),
                   lambda d: d.__setitem__([], 1), lambda d: d.pop(1, 2, 3), lambda d: d.update(1, 2),
                   lambda d: d.update(3), lambda d: d.setdefault()):
        with pytest.raises(Exception) as ours:
            action(kt.HookDict())
        with pytest.raises(Exception) as ref:
            action({})
        assert type(ours.value) is type(ref.value)
        if isinstance(ref.value, KeyError):
            assert ours.value.args == ref.value.args


def test_hook_failure_propagates_after_the_write():
    d = kt.HookDict()
    d._update_callback = lambda: 1 / 0
    with pytest.raises(ZeroDivisionError):
        d["a"] = 1
    assert d == {"a": 1}


def test_hookdict_attributes():
    d = kt.HookDict(None, label="x")
    assert d.label == "x"
    d.items_ = 1
    d["items"] = "item"
    assert callable(d.items)                # methods come before items
    d._private = 2
    assert "_private" not in d and d._private == 2
    d.__dict__["held"] = 0
    d.held = 3                              # a held attribute stays one
    assert d.__dict__["held"] == 3 and "held" not in d
    del d.held
    assert "held" not in d.__dict__
    with pytest.raises(AttributeError, match="^'HookDict' object has no attribute 'nope'$"):
        d.nope
    with pytest.raises(AttributeError, match="'HookDict' object has no attribute"):
        Recording().nope                    # the base name, also for subclasses


def test_python_subclass_overriding_setitem():
    class Upper(kt.HookDict):
        def __setitem__(self, key, value):
            super().__setitem__(key, value.upper())

    d = Upper(None, a="x")
    d["b"] = "y"
    d.c = "z"                               # attribute writes go through the subclass
    d.update(e="w")                         # update stores through dict's own update
    assert d == {"a": "x", "b": "Y", "c": "Z", "e": "w"} and d._writes == 3
    assert kt.HookDict.__setitem__.__qualname__ == "HookDict.__setitem__"


def test_hook_is_looked_up_on_the_class(restore_class_attrs):
    restore_class_attrs(kt.HookDict, "_on_write")
    base = kt.HookDict()
    base["a"] = 1
    seen = []
    original = kt.HookDict._on_write
    kt.HookDict._on_write = lambda self, op, key: seen.append((type(self).__name__, op, key))
    base["b"] = 2
    kt.StrictDict()["c"] = 3
    assert seen == [("HookDict", "set", "b"), ("StrictDict", "set", "c")] and base._writes == 1
    kt.HookDict._on_write = original
    base["c"] = 3
    assert base._writes == 2 and len(seen) == 2
    del kt.HookDict._on_write
    with pytest.raises(AttributeError, match="_on_write"):
        base["d"] = 4


def test_cpp_subclass_of_hookdict():
    s = kt.StrictDict(None, a=1)
    assert type(s).__mro__[1:] == (kt.HookDict, dict, object)
    s["b"] = 2
    with pytest.raises(TypeError, match="StrictDict keys must be str, not 'int'"):
        s[1] = 2
    assert s == {"a": 1, "b": 2} and s._writes == 1
    del s["a"]
    assert s._writes == 2

    class Sub(kt.StrictDict):
        def _on_write(self, op, key):
            self._last = (op, key)

    t = Sub()
    t.name = "v"
    assert t == {"name": "v"} and t._last == ("set", "name") and t._writes == 0
    with pytest.raises(TypeError):
        t[2] = 1


@pytest.mark.parametrize("misuse", [
    lambda: kt.HookDict.update(3),
    lambda: kt.HookDict.__setitem__([], 1, 2),
    lambda: kt.HookDict.__setitem__(kt.HookDict(), [], 2),
    lambda: kt.HookDict._on_write({}, "set", 1),
    lambda: kt.HookDict.__getattr__(kt.HookDict(), 1),
    lambda: setattr(kt.HookDict(), 1, 2),
    lambda: kt.StrictDict.__init__({}),
])
def test_hookdict_misuse_raises_type_error(misuse):
    with pytest.raises(TypeError):
        misuse()


@pytest.mark.parametrize("make_cycle", [
    pytest.param(lambda: (lambda d: (d.__setitem__("me", d), d)[1])(kt.HookDict()), id="item"),
    pytest.param(lambda: (lambda d: (setattr(d, "_me", d), d)[1])(kt.HookDict()), id="dict"),
    pytest.param(lambda: (lambda d: (setattr(d, "_update_callback", lambda: d), d)[1])(kt.HookDict()),
                 id="callback"),
    pytest.param(lambda: (lambda d: (setattr(d, "_owner", d), d)[1])(kt.StrictDict()), id="cpp-field"),
    pytest.param(lambda: (lambda d: (d.__setitem__("me", d), d)[1])(Recording()), id="subclass"),
])
def test_hookdict_cycles_are_collected(make_cycle):
    assert collected(make_cycle)


# ----------------------------------------------------------------- classes per call

class Props:
    def __init__(self):
        self.id = "p1"


@pytest.mark.parametrize("base", [Props, W], ids=["python-base", "cpp-base"])
def test_class_made_per_call(base):
    marker = [1]
    h = kt.make_handle(base, marker)
    cls = type(h)
    assert isinstance(h, base) and cls.__mro__[1] is base
    assert (cls.__name__, cls.__qualname__, cls.__module__) == (
        "Handle", "make_handle.<locals>.Handle", "_kit_types")
    assert cls.__doc__ == "A handle made by one call of make_handle."
    assert repr(h).startswith("<_kit_types.make_handle.<locals>.Handle object at ")
    prop = cls.__dict__["data"]
    assert isinstance(prop, property) and prop.__doc__ == "The data handed to make_handle."
    assert prop.fget.__qualname__ == prop.fset.__qualname__ == "make_handle.<locals>.Handle.data"
    assert cls.describe.__qualname__ == "make_handle.<locals>.Handle.describe"
    assert h.data is marker and h.describe() == "Handle: [1]"
    cls.data.fset(h, "new")                 # the setter through the property itself
    assert h.data == "new" and h.describe() == "Handle: 'new'"
    other = kt.make_handle(base, None)
    assert type(other) is not cls and other.data is None and h.data == "new"


def test_per_call_class_is_collected():
    marker = Props()
    h = kt.make_handle(Props, marker)
    cls_ref, data_ref = weakref.ref(type(h)), weakref.ref(marker)
    del h, marker
    gc.collect()
    assert cls_ref() is None and data_ref() is None


class Meta(type):
    prepared = []

    @classmethod
    def __prepare__(mcls, name, bases):
        Meta.prepared.append((name, bases))
        return {"from_prepare": True}

    def __new__(mcls, name, bases, ns):
        cls = super().__new__(mcls, name, bases, ns)
        cls.keys = [k for k in ns if k not in ("__firstlineno__", "__static_attributes__")]
        return cls


class WithMeta(metaclass=Meta):
    pass


def outer():
    class Inner(WithMeta):
        x = 1

        def method(self):
            return self.x
    return Inner


def test_new_class_follows_the_class_statement():
    Meta.prepared.clear()
    ref = outer()
    ns = {"x": 1, "method": kt.make_handle(object).describe}
    built = kt.build_class("Inner", WithMeta, ns, "outer.<locals>.Inner", __name__)
    assert type(built) is Meta
    assert Meta.prepared == [("Inner", (WithMeta,)), ("Inner", (WithMeta,))]
    assert built.keys == ["from_prepare", "__module__", "__qualname__", "x", "method"]
    assert ref.keys == ["from_prepare", "__module__", "__qualname__", "x", "method"]
    assert (built.__qualname__, built.__module__) == (ref.__qualname__, ref.__module__)
    assert kt.build_class("Plain", None, None).__qualname__ == "Plain"
    assert kt.build_class("Plain", (), {}, module=kt).__module__ == "_kit_types"


def test_new_class_binds_kit_functions_as_methods():
    cls = kt.build_class("Holder", (W,), {"shown": W.describe}, "f.<locals>.Holder")
    obj = cls(tag="h")
    assert obj.shown() == "h:0" and isinstance(obj, W)


def test_new_class_resolves_mro_entries():
    class Alias:
        def __mro_entries__(self, bases):
            return (Props,)

    alias = Alias()
    cls = kt.build_class("Aliased", (alias,), {})
    assert cls.__mro__[1] is Props and cls.__orig_bases__ == (alias,)


class OtherMeta(type):
    pass


class WithOther(metaclass=OtherMeta):
    pass


@pytest.mark.parametrize("args,exc,text", [
    (("X", (WithMeta, WithOther), {}), TypeError, "metaclass conflict"),
    (("X", (), 5), TypeError, "mapping"),
    (("X", (), {}, "", 5), TypeError, "module"),
    ((3, (), {}), TypeError, "str"),
    (("X", (1,), {}), TypeError, None),
    (("X", (), {"__qualname__": 3}), TypeError, "__qualname__"),
])
def test_new_class_misuse(args, exc, text):
    with pytest.raises(exc, match=text):
        kt.build_class(*args)
