"""Kit functions must be indistinguishable from Python functions to callers."""
import gc
import re
import inspect
import types
import weakref

import pytest

import _kit_func as kf


def sample(a, b=1, /, c=2, *, k, m=3):
    return (a, b, c, k, m)


def star(x, *args, y=None, **kwargs):
    return (x, args, y, kwargs)


def three(x, y, z):
    return (x, y, z)


def one(x):
    return (x,)


def none():
    return ()


def only_kwargs(a, /, **kw):
    return (a, kw)


REFERENCE = {"sample": sample, "star": star, "three": three, "one": one, "none": none,
             "only_kwargs": only_kwargs}

CALLS = [
    ("sample", (), {}),
    ("sample", (1,), {}),
    ("sample", (1,), {"k": 5}),
    ("sample", (1, 2, 3, 4), {}),
    ("sample", (1, 2, 3, 4), {"k": 1}),
    ("sample", (1, 2, 3, 4, 5), {"k": 1, "m": 2}),
    ("sample", (1,), {"kk": 2, "k": 1}),
    ("sample", (1,), {"zzzzzz": 2, "k": 1}),
    ("sample", (1,), {"a": 2, "k": 1}),
    ("sample", (1, 2, 3), {"c": 1, "k": 1}),
    ("sample", (1, 2), {"c": 7, "k": 0, "m": 9}),
    ("star", (), {}),
    ("star", (1, 2, 3), {"y": 4, "z": 5}),
    ("star", (1,), {"x": 2}),
    ("three", (), {}),
    ("three", (1,), {}),
    ("three", (1, 2), {}),
    ("three", (1, 2, 3, 4), {}),
    ("one", (1, 2), {}),
    ("one", (), {"x": 1}),
    ("none", (1,), {}),
    ("none", (), {"q": 1}),
    ("only_kwargs", (), {"a": 1}),
    ("only_kwargs", (1,), {"a": 2, "b": 3}),
]


def outcome(fn, args, kwargs):
    try:
        return ("ok", fn(*args, **kwargs))
    except TypeError as e:
        return ("TypeError", str(e))


@pytest.mark.parametrize("name,args,kwargs", CALLS)
def test_binding_matches_cpython(name, args, kwargs):
    got = outcome(getattr(kf, name), args, kwargs)
    want = outcome(REFERENCE[name], args, kwargs)
    if want[0] == "ok":
        want = ("ok", tuple(want[1]) if name not in ("star", "only_kwargs") else want[1])
        got = ("ok", got[1] if name not in ("star", "only_kwargs") else tuple(got[1]))
    assert got == want


@pytest.mark.parametrize("name", sorted(REFERENCE))
def test_signature_matches(name):
    fn = getattr(kf, name)
    assert inspect.signature(fn) == inspect.signature(REFERENCE[name])
    assert inspect.getfullargspec(fn) == inspect.getfullargspec(REFERENCE[name])


def test_identity_attributes():
    assert kf.sample.__name__ == "sample"
    assert kf.sample.__qualname__ == "sample"
    assert kf.sample.__module__ == "_kit_func"
    assert kf.sample.__doc__ == "Returns its bound arguments."
    assert kf.star.__doc__ is None
    assert kf.sample.__defaults__ == (1, 2)
    assert kf.sample.__kwdefaults__ == {"m": 3}
    kf.one.__qualname__ = "renamed"
    try:
        with pytest.raises(TypeError, match=r"renamed\(\) missing"):
            kf.one()
    finally:
        kf.one.__qualname__ = "one"
    with pytest.raises(TypeError):
        kf.one.__name__ = 3


def test_dict_and_weakref():
    kf.three.custom = 42
    assert kf.three.__dict__["custom"] == 42
    assert weakref.ref(kf.three)() is kf.three


def test_binds_as_method():
    class Holder:
        pass

    Holder.method = kf.star
    h = Holder()
    x, args, y, kwargs = h.method(1, y=2)
    assert x is h and args == (1,) and y == 2
    bound = h.method
    assert isinstance(bound, types.MethodType)
    assert list(inspect.signature(bound).parameters) == ["args", "y", "kwargs"]
    assert Holder.__dict__["method"] is kf.star
    assert types.MethodType(kf.one, h)() == (h,)


def test_closure_name_and_captures():
    marker = object()
    inner = kf.make_closure(marker)
    assert inner.__qualname__ == "make_closure.<locals>.inner"
    assert inner() == (marker, None)
    assert inner(5) == (marker, 5)


@pytest.mark.parametrize("name, args, kwargs", [
    ("sample", (1,), {"k": 5}),           # defaults of every kind
    ("star", (1, 2, 3), {"y": 4, "z": 5}),
    ("three", (1, 2, 3), {}),             # no defaults: the copy shares the prototype's parameters
    ("only_kwargs", (1,), {"a": 2}),
])
def test_a_copy_binds_as_its_prototype(name, args, kwargs):
    prototype = getattr(kf, name)
    marker = object()
    copies = [kf.copy_of(prototype, marker) for _ in range(3)]
    del copies[0]  # one copy going leaves the others their parameters
    copy = copies[-1]
    assert copy(*args, **kwargs) == (marker, *prototype(*args, **kwargs))
    assert inspect.signature(copy) == inspect.signature(prototype)
    assert copy.__defaults__ == prototype.__defaults__ and copy.__kwdefaults__ == prototype.__kwdefaults__
    assert copy.__qualname__ == prototype.__qualname__
    with pytest.raises(TypeError) as theirs:
        prototype()
    with pytest.raises(TypeError, match=re.escape(str(theirs.value))):
        copy()


@pytest.mark.parametrize("name", ["sample", "star", "three", "only_kwargs"])
def test_a_signature_set_on_one_copy_is_that_copys_alone(name):
    prototype = getattr(kf, name)
    copies = [kf.copy_of(prototype, None) for _ in range(3)]
    plain = inspect.signature(prototype)
    # copies without default values show one signature between them (a closure per widget per tab)
    shared = prototype.__defaults__ is None and prototype.__kwdefaults__ is None
    assert (copies[1].__signature__ is copies[2].__signature__) is shared
    own = inspect.Signature([inspect.Parameter("other", inspect.Parameter.KEYWORD_ONLY)])
    copies[0].__signature__ = own
    assert inspect.signature(copies[0]) is own
    assert [inspect.signature(c) for c in copies[1:]] == [plain, plain]
    del copies[0].__signature__
    assert inspect.signature(copies[0]) == plain


def test_copies_in_cycles_are_collected():
    class Owner:
        pass

    refs = []
    for name in ("sample", "three"):
        owner = Owner()
        owner.handler = kf.copy_of(getattr(kf, name), owner)  # owner -> copy -> owner
        refs.append(weakref.ref(owner))
        del owner
    gc.collect()
    assert [r() for r in refs] == [None, None]
    assert kf.three(1, 2, 3) == (1, 2, 3) and kf.sample(1, k=2) == (1, 1, 2, 2, 3)


def test_capture_of_reads_a_capture_from_outside():
    marker = object()
    inner = kf.make_closure(marker)
    assert kf.capture_of(inner, 0) is marker
    assert kf.capture_of(inner, 1) is None  # past its captures


@pytest.mark.parametrize("fn", [lambda: None, print, "text", None], ids=["lambda", "builtin", "str", "None"])
def test_capture_of_refuses_what_is_not_a_kit_function(fn):
    with pytest.raises(TypeError, match="expected a kit function"):
        kf.capture_of(fn, 0)


def test_closure_cycle_is_collected():
    class Owner:
        pass

    owner = Owner()
    owner.handler = kf.make_closure(owner)  # owner -> closure -> owner
    ref = weakref.ref(owner)
    del owner
    gc.collect()
    assert ref() is None


@pytest.mark.parametrize("kind,exc,text", [
    ("value", ValueError, "bad value"),
    ("runtime", RuntimeError, "runtime failure"),
    ("index", IndexError, "out of range"),
    ("python", KeyError, "missing key"),
    ("chinese", IndexError, "索引 7 超出范围: 列表"),
    ("chinese-plain", ValueError, "tab_titles必须是字符串数组"),
])
def test_cpp_exceptions_become_python_exceptions(kind, exc, text):
    with pytest.raises(exc, match=text):
        kf.raises(kind)


def test_handled_exception_prints_its_traceback(capsys):
    def failing():
        raise ValueError("deep failure")

    err = kf.call_and_report(failing)
    assert isinstance(err, ValueError)
    printed = capsys.readouterr().err
    assert "Traceback (most recent call last)" in printed
    assert "in failing" in printed and "ValueError: deep failure" in printed


def test_base_exceptions_are_not_swallowed():
    def interrupt():
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        kf.call_and_report(interrupt)
