"""The handle classes that widget calls make anew over one component record:
each user's class names, its constructor and what an instance reaches."""
import importlib
import inspect

import pytest

# the module, the call, the class name, the function whose locals name it
USERS = [
    ("velmora.vl_core.vuetify", lambda m: m.loadvue("<a/>"), "myprops", "loadvue"),
    ("velmora.vl_ui.video", lambda m: m.video("a.mp4"), "myprops", "video"),
    ("velmora.vl_ui.echarts", lambda m: m.echarts({}), "myprops", "echarts"),
    ("velmora.vl_ui.sonicast", lambda m: m.sonicast("a.mp3"), "SonicastProps", "sonicast"),
]


@pytest.mark.parametrize("module, make, name, outer", USERS, ids=[u[3] for u in USERS])
def test_handle_class_names_constructor_and_record(client, module, make, name, outer):
    mod = importlib.import_module(module)
    h = make(mod)
    cls = type(h)
    qualname = f"{outer}.<locals>.{name}"
    assert (cls.__name__, cls.__qualname__, cls.__module__) == (name, qualname, module)
    assert cls.__bases__ == (mod.props,) and isinstance(h, mod.props)
    init = vars(cls)["__init__"]
    assert (init.__name__, init.__qualname__, init.__module__) == ("__init__", f"{qualname}.__init__", module)
    assert str(inspect.signature(init)) == "(self, res)"
    assert list(vars(cls))[:2] == ["__module__", "__init__"]
    # the constructor hands the record to props: the handle keeps its id
    record = client.cm.components[h.id]
    assert h.id == record["id"]
    again = cls(record)
    assert again.id == h.id and type(again) is cls


@pytest.mark.parametrize("module, make, name, outer", USERS, ids=[u[3] for u in USERS])
def test_handle_class_can_be_subclassed_and_calls_up(client, module, make, name, outer):
    mod = importlib.import_module(module)
    cls = type(make(mod))
    seen = []

    class Mine(cls):
        def __init__(self, res):
            seen.append(res["id"])
            super().__init__(res)

    record = client.cm.components[make(mod).id]
    mine = Mine(record)
    assert seen == [record["id"]] and mine.id == record["id"]
