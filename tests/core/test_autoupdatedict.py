"""The change-tracking dictionary behind every widget's data."""
import gc
import importlib
import weakref

import pytest

vmod = importlib.import_module("velmora.vl_core.vuetify")
AutoUpdateDict = vmod.AutoUpdateDict


def fresh(items=None, **kw):
    d = AutoUpdateDict(None, items or {}, **kw)
    d.__dict__["_needs_update"] = False
    return d


@pytest.fixture
def hooked():
    """An unmarked dictionary whose hook records the items it saw."""
    d = fresh()
    seen = []
    d._update_callback = lambda: seen.append(dict(d))
    return d, seen


# ---------------------------------------------------------------- construction

@pytest.mark.parametrize("args, kwargs, items", [
    (({"a": 1},), {}, {}),                 # the mapping is taken as the ignored callback
    ((None, {"a": 1}), {}, {"a": 1}),
    ((), {"a": 1}, {"a": 1}),
    ((print, [("a", 1)]), {"b": 2}, {"a": 1, "b": 2}),
    ((), {"update_callback": print, "a": 1}, {"a": 1}),
])
def test_first_argument_is_an_ignored_callback(args, kwargs, items):
    d = AutoUpdateDict(*args, **kwargs)
    assert d == items and type(d) is AutoUpdateDict and isinstance(d, dict)
    assert d.__dict__ == {"_needs_update": True, "_update_callback": None}


@pytest.mark.parametrize("args, kwargs, error, text", [
    ((None,), {"update_callback": 1}, TypeError, "multiple values for argument 'update_callback'"),
    ((None, {}, {}), {}, TypeError, "at most 1 argument"),
    ((None, [(1,)]), {}, ValueError, "length 1"),
    ((None, 5), {}, TypeError, "not iterable"),
])
def test_construction_errors_are_the_dict_ones(args, kwargs, error, text):
    with pytest.raises(error, match=text):
        AutoUpdateDict(*args, **kwargs)


def test_class_shape():
    assert AutoUpdateDict.__bases__ == (dict,)
    assert AutoUpdateDict.__module__ == "velmora.vl_core.vuetify"
    assert AutoUpdateDict.__doc__.startswith("自动更新字典 - 不持有 vuetify 对象引用")
    for name in ("__init__", "__setitem__", "update", "__getattr__", "__setattr__"):
        assert name in AutoUpdateDict.__dict__
    assert AutoUpdateDict.__getattr__.__qualname__ == "AutoUpdateDict.__getattr__"


# ---------------------------------------------------------------- writes

def test_item_write_stores_marks_and_then_calls_the_hook_once(hooked):
    d, seen = hooked
    d["a"] = 1
    assert seen == [{"a": 1}] and d.__dict__["_needs_update"] is True


def test_update_marks_and_calls_the_hook_once_per_call(hooked):
    d, seen = hooked
    d.update({"a": 1}, b=2)
    assert seen == [{"a": 1, "b": 2}]
    d.__dict__["_needs_update"] = False
    d.update()
    assert len(seen) == 2 and d.__dict__["_needs_update"] is True


def test_update_errors_are_the_dict_ones(hooked):
    d, seen = hooked
    with pytest.raises(TypeError, match="at most 1 argument"):
        d.update({}, {})
    assert seen == [] and d.__dict__["_needs_update"] is False


@pytest.mark.parametrize("op", [
    lambda d: d.__delitem__("a"),
    lambda d: d.pop("a"),
    lambda d: d.popitem(),
    lambda d: d.setdefault("z", 1),
    lambda d: d.clear(),
    lambda d: d.copy(),
])
def test_other_dict_operations_neither_mark_nor_call(hooked, op):
    d, seen = hooked
    dict.__setitem__(d, "a", 1)
    op(d)
    assert seen == [] and d.__dict__["_needs_update"] is False


def test_copy_is_a_plain_dict():
    d = AutoUpdateDict(None, {"a": 1})
    assert type(d.copy()) is dict and d.copy() == {"a": 1}


def test_missing_item_deletion_raises_key_error():
    with pytest.raises(KeyError):
        del fresh()["nope"]


class Falsy:
    calls = 0

    def __bool__(self):
        return False

    def __call__(self):
        Falsy.calls += 1


@pytest.mark.parametrize("hook", [None, [], Falsy(), 0])
def test_a_false_hook_is_never_called(hook):
    d = fresh()
    d._update_callback = hook
    d["a"] = 1
    d.update(b=2)
    assert Falsy.calls == 0 and d == {"a": 1, "b": 2}


def test_hook_error_reaches_the_writer_after_the_item_is_stored():
    d = fresh()

    def boom():
        raise RuntimeError("hook failed")

    d._update_callback = boom
    with pytest.raises(RuntimeError, match="hook failed"):
        d["a"] = 1
    assert d == {"a": 1} and d.__dict__["_needs_update"] is True
    with pytest.raises(RuntimeError):
        d.update(b=2)
    assert d["b"] == 2


def test_hook_is_looked_up_at_every_write():
    d = fresh()
    log = []
    d._update_callback = lambda: log.append(1)
    d["a"] = 1
    d._update_callback = lambda: log.append(2)
    d["a"] = 1
    assert log == [1, 2]


# ---------------------------------------------------------------- attribute reads

def test_attribute_read_order_methods_then_items_then_options_then_attributes():
    d = AutoUpdateDict(None, {"items": 1, "size": "item", "options": {"size": "opt", "gap": 3}})
    assert callable(d.items) and d["items"] == 1
    assert d.size == "item"
    assert d.gap == 3
    del d["size"]
    assert d.size == "opt"
    d.__dict__["extra"] = "attr"
    assert d.extra == "attr"


def test_options_entries_are_found_by_their_own_name_only():
    d = AutoUpdateDict(None, {"options": {"empty-text": "x"}})
    with pytest.raises(AttributeError):
        d.empty_text


def test_missing_attribute_message_names_the_class_even_for_subclasses():
    class Sub(AutoUpdateDict):
        pass

    for d in (AutoUpdateDict(None), Sub(None)):
        with pytest.raises(AttributeError, match=r"^'AutoUpdateDict' object has no attribute 'nope'$"):
            d.nope
    assert not hasattr(AutoUpdateDict(None), "_prop_callbacks")
    assert getattr(AutoUpdateDict(None), "_updating_from_state", False) is False


def test_private_item_is_readable_while_no_attribute_shadows_it():
    d = AutoUpdateDict(None, {"_css_class": "c"})
    assert d._css_class == "c"


# ---------------------------------------------------------------- attribute writes

@pytest.mark.parametrize("items, after_options", [
    ({"options": {"empty-text": "old"}}, {"empty-text": "new"}),
    ({"options": {"empty_text": "old", "empty-text": "x"}}, {"empty_text": "new", "empty-text": "x"}),
    ({"options": {}}, {"empty_text": "new"}),
    ({}, None),
])
def test_attribute_write_keeps_the_options_entry_in_step(items, after_options, hooked):
    d, seen = hooked
    d.update(items)
    seen.clear()
    d.empty_text = "new"
    assert d["empty_text"] == "new"
    assert d.get("options") == after_options
    assert len(seen) == 1, "one hook call per attribute assignment"


def test_private_and_existing_attributes_stay_attributes(hooked):
    d, seen = hooked
    d._flag = 1
    assert "_flag" not in d and d._flag == 1
    d.__dict__["plain"] = 0
    d.plain = 2
    assert "plain" not in d and d.plain == 2
    assert seen == [] and d.__dict__["_needs_update"] is False


def test_class_data_descriptors_keep_their_meaning():
    class Sub(AutoUpdateDict):
        pass

    d = AutoUpdateDict(None)
    d.__class__ = Sub
    assert type(d) is Sub and "__class__" not in d.__dict__


def test_attribute_deletion_removes_an_attribute_never_an_item():
    d = AutoUpdateDict(None, {"a": 1})
    d._x = 1
    del d._x
    assert not hasattr(d, "_x")
    with pytest.raises(AttributeError):
        del d.a
    assert d == {"a": 1}


@pytest.mark.parametrize("options, read_error", [([1, 2], False), (["label"], True), (None, True)])
def test_options_that_are_no_dictionary_raise_type_error(options, read_error):
    d = AutoUpdateDict(None, {"options": options})
    with pytest.raises(TypeError):
        d.label = "x"
    assert "label" not in d
    if read_error:
        with pytest.raises(TypeError):
            d.label


def test_subclass_setitem_sees_attribute_writes_but_not_update():
    seen = []

    class Sub(AutoUpdateDict):
        def __setitem__(self, key, value):
            seen.append(key)
            super().__setitem__(key, value)

    d = Sub(None, {"a": 1})
    d.b = 2
    d["c"] = 3
    d.update(e=5)
    assert seen == ["b", "c"] and d == {"a": 1, "b": 2, "c": 3, "e": 5}
    assert d.__dict__["_needs_update"] is True


# ---------------------------------------------------------------- memory

def test_hook_cycles_are_collected():
    d = AutoUpdateDict(None, {"a": [1]})
    d._update_callback = lambda: d
    ref = weakref.ref(d)
    del d
    gc.collect()
    assert ref() is None


# ---------------------------------------------------------------- the item-hook variant of the platform layer

def test_platform_dictionary_calls_its_item_hook_after_each_item_write():
    from velmora.vl_core.template import AutoUpdateDict as HookedDict
    log = []

    class Table(HookedDict):
        def _on_item_set(self, key, value):
            log.append((key, value, self.__dict__["_needs_update"], dict(self)))

    d = Table(None, {"start": 0})
    d.__dict__["_needs_update"] = False
    d._update_callback = lambda: log.append("hook")
    d["rows"] = [1]
    d.cols = 2
    d.update(more=1)
    assert log == ["hook", ("rows", [1], True, {"start": 0, "rows": [1]}),
                   "hook", ("cols", 2, True, {"start": 0, "rows": [1], "cols": 2}),
                   "hook"]
    assert isinstance(d, AutoUpdateDict) and d.get("cols") == 2
