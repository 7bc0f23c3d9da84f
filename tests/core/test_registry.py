"""Registration of components: getcm(), ComponentManager.add_component and
the props handle, as widgets and tests see them."""
import inspect
import itertools
import sys
import weakref

import pytest

from velmora.vl_core import component, main as core
from velmora.vl_core.container import inner_context
from velmora.vl_core.vuetify import vuetify

RECORD_KEYS = ["id", "type", "page", "content", "handlers", "initial_data", "sent", "parent",
               "conditioner", "options"]


def number_of(cid):
    assert cid.startswith("vl")
    return int(cid[2:])


# ------------------------------------------------------------ the record

@pytest.mark.parametrize("content, handlers", [(None, None), ({"template": "<b/>"}, {"click": print})])
def test_a_record_holds_its_items_in_order(client, content, handlers):
    cond = object()
    record = client.cm.add_component("vuetify", content=content, handlers=handlers, conditioner=cond,
                                     initial_data=[1], size=3)
    assert isinstance(record, core.ComponentRecord)
    assert list(record) == RECORD_KEYS
    assert record["type"] == "vuetify" and record["page"] == "main" and record["sent"] is False
    assert record["parent"] is None and record["conditioner"] is cond
    assert record["initial_data"] == [1] and record["options"] == {"size": 3}
    # what the caller gave is held, not copied; None gives a fresh dict
    assert (record["content"] is content) if content is not None else record["content"] == {}
    assert (record["handlers"] is handlers) if handlers is not None else record["handlers"] == {}
    assert client.cm.components[record["id"]] is record
    weakref.ref(record)  # watchers refer to records weakly


@pytest.mark.parametrize("current, page", [
    # page keys, as the dispatcher and the host make them current, are kept
    ("main", "main"), ("header_bar", "header_bar"), ("second_about", "second_about"),
    ("second_system_custom_header", "second_system_custom_header"),
    # the bare names page notifications make current become the page's key
    ("about", "second_about"), ("reports___daily", "second_reports___daily"), ("", "main"),
])
def test_a_record_carries_the_key_of_the_current_page(client, current, page):
    token = core.context_page.set(current)
    try:
        record = client.cm.add_component("vuetify")
    finally:
        core.context_page.reset(token)
    assert record["page"] == page
    assert record["id"] in core.get_active_components(client.session, page, clientid=client.id)


@pytest.mark.parametrize("name, value, key", [
    ("page_key_of", lambda page: "own_" + page, "own_reports___daily"),
    ("PAGE_KEY_PREFIX", "other_", "other_reports___daily"),
])
def test_a_bare_page_names_key_follows_the_core_as_it_is_now(client, monkeypatch, name, value, key):
    # the widgets of a page notice's hooks are made one after another on one bare name
    token = core.context_page.set("reports___daily")
    try:
        before = [client.cm.add_component("vuetify")["page"] for _ in range(2)]
        monkeypatch.setattr(core, name, value)
        after = [client.cm.add_component("vuetify")["page"] for _ in range(2)]
        core.context_page.set("reports___weekly")
        other = client.cm.add_component("vuetify")["page"]
    finally:
        core.context_page.reset(token)
    assert before == ["second_reports___daily"] * 2 and after == [key] * 2
    assert other == key.replace("daily", "weekly")


def test_fresh_defaults_are_not_shared(client):
    a = client.cm.add_component("vuetify")
    b = client.cm.add_component("vuetify")
    assert a["content"] is not b["content"] and a["handlers"] is not b["handlers"]
    assert a["options"] is not b["options"]


def test_each_record_holds_what_its_own_call_gave(client):
    # records made one after another, each differing from the one before in
    # some of the items that usually repeat
    cond, data, slot = object(), [1], {"id": "vl1", "sec_id": "s"}
    calls = [
        {}, {}, {"conditioner": cond, "initial_data": data}, {"kind": "html"}, {"page": "second_x"},
        {"parent": "vl1"}, {"parent": "vl1"}, {"parent": slot}, {"parent": slot}, {},
    ]
    records = []
    for call in calls:
        token = core.context_page.set(call.get("page", "main"))
        client.cm.container_stack[:] = [call["parent"]] if "parent" in call else []
        records.append(client.cm.add_component(call.get("kind", "vuetify"), conditioner=call.get("conditioner"),
                                               **({"initial_data": data} if "initial_data" in call else {})))
        core.context_page.reset(token)
    client.cm.container_stack[:] = []
    for call, record in zip(calls, records):
        assert list(record) == RECORD_KEYS
        assert [record["type"], record["page"], record["parent"], record["initial_data"], record["sent"]] == [
            call.get("kind", "vuetify"), call.get("page", "main"), call.get("parent"), call.get("initial_data"), False]
        assert record["conditioner"] is call.get("conditioner")
        assert record["options"] == {} and record["content"] == {} and record["handlers"] == {}
    assert records[7]["parent"] is not records[8]["parent"]  # each slot parent a copy of its own
    assert len({r["id"] for r in records}) == len(records)


class _Kept:
    pass


# Nothing of a record is kept for the next one: what it holds (a slot
# parent's copy among it) goes with it.
@pytest.mark.parametrize("item", ["conditioner", "initial_data", "parent"])
def test_nothing_of_a_record_outlives_it(client, item):
    held = _Kept()
    gone = weakref.ref(held)
    if item == "parent":
        client.cm.container_stack[:] = [{"id": "vl1", "sec_id": held}]
        record = client.cm.add_component("vuetify")
        client.cm.container_stack[:] = []
        assert record["parent"]["sec_id"] is held
    else:
        record = client.cm.add_component("vuetify", **{item: held})
        assert record[item] is held
    client.cm.remove(record["id"])
    del record, held
    assert gone() is None


def test_ids_are_unique_and_increasing_across_clients(make_client):
    first, second = make_client(), make_client()
    ids = [c.cm.add_component("vuetify")["id"] for c in (first, second, first)]
    numbers = [number_of(i) for i in ids]
    assert numbers == sorted(set(numbers))


@pytest.mark.parametrize("source, expected", [
    (itertools.count(2 ** 70).__next__, f"vl{2 ** 70}"),
    (lambda: "x", "vlx"),
    (lambda: 7.5, "vl7.5"),
])
def test_the_id_is_the_number_source_formatted(client, monkeypatch, source, expected):
    monkeypatch.setattr(core, "_next_component_number", source)
    assert client.cm.add_component("vuetify")["id"] == expected


def test_the_record_carries_the_current_page(make_client):
    c = make_client().enter("second_reports___daily")
    record = c.cm.add_component("vuetify")
    assert record["page"] == "second_reports___daily"


def test_a_cleared_page_leaves_registration_working(client):
    old = client.cm.add_component("vuetify")
    client.cm.clear_page("main")
    assert old["id"] not in client.cm.components
    new = client.cm.add_component("vuetify")
    assert client.cm.components == {new["id"]: new}
    assert number_of(new["id"]) > number_of(old["id"])


# ------------------------------------------------------------ parents

def test_nested_containers_give_each_widget_the_innermost_parent(client):
    outer = vuetify("<div/>")
    with outer:
        inner = vuetify("<div/>")
        with inner:
            leaf = vuetify("<b/>")
        after = vuetify("<b/>")
    top = vuetify("<b/>")
    parents = {w.id: client.cm.components[w.id]["parent"] for w in (outer, inner, leaf, after, top)}
    assert parents == {outer.id: None, inner.id: outer.id, leaf.id: inner.id, after.id: outer.id, top.id: None}


def test_a_slot_parent_is_a_copy_of_the_stack_entry(client):
    owner = vuetify("<div/>")
    with inner_context(owner.id, 1, sec_id="s1"):
        entry = client.cm.container_stack[-1]
        record = client.cm.add_component("vuetify")
    assert record["parent"] == {"id": owner.id, "owner": "columns", "index": 1, "sec_id": "s1"}
    assert record["parent"] is not entry
    assert type(record["parent"]) is dict


def test_a_dict_subclass_stack_entry_is_copied_as_a_plain_dict(client):
    class Entry(dict):
        pass

    client.cm.container_stack.append(Entry(id="vl9"))
    record = client.cm.add_component("vuetify")
    assert type(record["parent"]) is dict and record["parent"] == {"id": "vl9"}


def test_a_container_stack_that_is_not_a_list_is_read_as_a_sequence(client, monkeypatch):
    monkeypatch.setattr(client.cm, "container_stack", ("vl1", "vl2"))
    assert client.cm.add_component("vuetify")["parent"] == "vl2"


# ------------------------------------------------------------ managers

def test_getcm_without_a_client_is_the_start_up_manager():
    token = core.ctx_clientid.set(None)
    try:
        assert core.getcm() is core.cm
    finally:
        core.ctx_clientid.reset(token)


def test_getcm_gives_each_client_its_own_manager(make_client):
    first, second = make_client(), make_client()
    managers = []
    for c in (first, second):
        c.enter()
        managers.append(core.getcm())
        c.leave()
    assert managers == [first.cm, second.cm] and managers[0] is not managers[1]
    assert managers[1].clientid == second.id


# Each widget registers with the manager the pools hold for the current
# client as it is made: one another client's, one put in the client's place,
# and the client's own again once the entry is set back.
def test_each_widget_registers_with_the_manager_the_pools_hold_then(client, make_client, monkeypatch):
    other = make_client()
    own = client.cm
    stand_in = core.ComponentManager(client.id)

    def registered_with(manager):
        widget = vuetify("<b/>")
        return widget.id in manager.components

    assert registered_with(own)
    other.enter()
    assert registered_with(other.cm)
    other.leave()
    monkeypatch.setitem(core.cm_pools, client.id, stand_in)
    assert registered_with(stand_in) and not registered_with(own)
    monkeypatch.undo()
    assert registered_with(own)


def test_an_unknown_client_gets_a_manager_that_is_kept():
    token = core.ctx_clientid.set("registry-unknown")
    try:
        manager = core.getcm()
        assert core.cm_pools["registry-unknown"] is manager is core.getcm()
        assert manager.clientid == "registry-unknown"
    finally:
        core.ctx_clientid.reset(token)
        core.drop_client("registry-unknown")


def test_a_gone_client_gets_a_manager_nothing_keeps(make_client):
    c = make_client()
    core.drop_client(c.id)
    c.enter()
    manager = core.getcm()
    assert c.id not in core.cm_pools and manager is not core.getcm()


def test_rebound_server_names_are_read_at_each_call(client, monkeypatch):
    class Record(core.ComponentRecord):
        def __init__(self, **items):
            super().__init__(**items)
            self.made_by_subclass = True

    class Pools(dict):
        def get(self, key, default=None):
            return dict.get(self, key, default)

    class Page:
        def get(self):
            return "second_elsewhere"

    monkeypatch.setattr(core, "ComponentRecord", Record)
    monkeypatch.setattr(core, "context_page", Page())
    monkeypatch.setattr(core, "cm_pools", Pools(core.cm_pools))
    record = core.getcm().add_component("vuetify", initial_data=3)
    assert type(record) is Record and record.made_by_subclass and list(record) == RECORD_KEYS
    assert record["page"] == "second_elsewhere" and record["initial_data"] == 3


def _rebinding_cases():
    import contextvars
    import importlib
    widget_module = importlib.import_module("velmora.vl_core.vuetify")
    text_module = importlib.import_module("velmora.vl_ui.text")
    other, pools = core.ComponentManager("elsewhere"), {}

    class Record(core.ComponentRecord):
        __slots__ = ()

    class Handle(component.props):
        pass

    page = contextvars.ContextVar("page", default="second_other")
    nobody = contextvars.ContextVar("client", default=None)
    return [
        (core, "_next_component_number", lambda: 10 ** 12, lambda c, w, r: r["id"] == "vl1000000000000"),
        (core, "ComponentRecord", Record, lambda c, w, r: type(r) is Record),
        (core, "context_page", page, lambda c, w, r: r["page"] == "second_other"),
        (core, "cm_pools", pools, lambda c, w, r: r["id"] in getattr(pools.get(c.id), "components", ())),
        (core, "ctx_clientid", nobody, lambda c, w, r: r["id"] in core.cm.components),
        (widget_module, "getcm", lambda: other, lambda c, w, r: r["id"] in other.components),
        (widget_module, "props", Handle, lambda c, w, r: type(w.props) is Handle),
        (text_module, "_widget_class", lambda tpl, **kw: "made", lambda c, w, r: w == "made"),
        (text_module, "_SPAN", "<i>{{ data.value }}</i>", lambda c, w, r: r["content"]["template"].startswith("<i>")),
    ]


def _made_and_record(client):
    import velmora as vl
    w = vl.text("t")
    if isinstance(w, str):
        return w, None
    for manager in [client.cm, core.cm, *core.cm_pools.values()]:
        if w.id in manager.components:
            return w, manager.components[w.id]
    return w, {"id": w.id, "page": None, "content": {"template": ""}}


# Every widget reads these names of the server core, the widget class's and
# the text module; one made after a name was rebound uses what it holds
# then, and one made after it was set back, the original again (whatever
# the widgets before had read).
@pytest.mark.parametrize("case", range(len(_rebinding_cases())),
                         ids=[f"{m.__name__.rsplit('.', 1)[-1]}.{n}" for m, n, *_ in _rebinding_cases()])
def test_names_every_widget_reads_follow_their_rebinding(client, monkeypatch, case):
    module, name, replacement, used = _rebinding_cases()[case]
    before = _made_and_record(client)
    assert not used(client, *before)
    monkeypatch.setattr(module, name, replacement)
    assert used(client, *_made_and_record(client))
    assert used(client, *_made_and_record(client))
    monkeypatch.undo()
    assert not used(client, *_made_and_record(client))
    monkeypatch.delattr(module, name)
    with pytest.raises(NameError, match=f"'{name}'"):
        _made_and_record(client)
    monkeypatch.undo()
    assert not used(client, *_made_and_record(client))


# Labels and buttons make their handle later from what the handle and record
# classes were when the last widget asked; one made after either class
# changed (and after it was set back) uses what the class is then.
@pytest.mark.parametrize("make", ["text", "button"])
def test_widgets_made_after_a_class_changed_use_it(client, monkeypatch, make):
    import velmora as vl
    make = getattr(vl, make)
    make("before")
    seen, init = [], component.props.__init__

    def traced_init(self, record):
        seen.append("init")
        init(self, record)

    def traced_getitem(self, key):
        seen.append(key)
        return dict.__getitem__(self, key)

    monkeypatch.setattr(component.props, "__init__", traced_init)
    w = make("a")
    assert w.props.id == w.id and seen == ["init"]
    monkeypatch.undo()
    monkeypatch.setattr(core.ComponentRecord, "__getitem__", traced_getitem, raising=False)
    seen.clear()
    w = make("b")
    assert "id" in seen and w.props.id == w.id
    monkeypatch.undo()
    seen.clear()
    w = make("c")
    assert w.props.id == w.id and seen == []


class _ReadsSeen(core.ComponentRecord):
    seen = []

    def __getitem__(self, key):
        self.seen.append(key)
        return "vl-own" if key == "id" else super().__getitem__(key)


class _MissingId(core.ComponentRecord):
    def __missing__(self, key):
        return "vl-missing"


@pytest.mark.parametrize("record_class, expected_id", [(_ReadsSeen, "vl-own"), (_MissingId, "vl-missing")])
def test_a_widget_reads_its_id_through_the_records_own_subscript(client, monkeypatch, record_class, expected_id):
    original = core.ComponentManager.add_component

    def without_id(self, kind, **kwargs):
        record = original(self, kind, **kwargs)
        made = record_class(record)
        if record_class is _MissingId:
            del made["id"]
        return made

    _ReadsSeen.seen.clear()
    monkeypatch.setattr(core.ComponentManager, "add_component", without_id)
    w = vuetify("<b/>")
    assert w.id == expected_id and w.props.id == expected_id
    assert _ReadsSeen.seen == (["id", "id"] if record_class is _ReadsSeen else [])


def test_replaced_registration_functions_are_what_widgets_call(client, monkeypatch):
    seen = []
    original = core.ComponentManager.add_component

    def spy(self, kind, **kwargs):
        seen.append(kind)
        return original(self, kind, **kwargs)

    monkeypatch.setattr(core.ComponentManager, "add_component", spy)
    w = vuetify("<b/>")
    assert seen == ["vuetify"] and w.id in client.cm.components

    other = core.ComponentManager("elsewhere")
    monkeypatch.setattr(sys.modules["velmora.vl_core.vuetify"], "getcm", lambda: other)
    assert vuetify("<b/>").id in other.components


def _own_add_component(client, monkeypatch, seen):
    original = client.cm.add_component
    monkeypatch.setattr(client.cm, "add_component",
                        lambda kind, **kwargs: seen.append("instance") or original(kind, **kwargs), raising=False)


def _subclassed_manager(client, monkeypatch, seen):
    class Manager(core.ComponentManager):
        def add_component(self, kind, **kwargs):
            seen.append("subclass")
            return super().add_component(kind, **kwargs)

    manager = Manager(client.id)
    monkeypatch.setitem(core.cm_pools, client.id, manager)


def _replaced_handle_init(client, monkeypatch, seen):
    original = component.props.__init__

    def init(self, record):
        seen.append("init")
        original(self, record)

    monkeypatch.setattr(component.props, "__init__", init)


def _handle_subclass(client, monkeypatch, seen):
    class Handle(component.props):
        def __init__(self, record):
            seen.append("handle class")
            super().__init__(record)

    monkeypatch.setattr(sys.modules["velmora.vl_core.vuetify"], "props", Handle)


def _cleared_getcm(client, monkeypatch, seen):
    from velmora.vl_core import _registry
    made = _registry.getcm_over(vars(core))
    monkeypatch.setattr(sys.modules["velmora.vl_core.vuetify"], "getcm", lambda: seen.append("getcm") or made())


@pytest.mark.parametrize("arrange, expected", [
    (_own_add_component, ["instance"]),
    (_subclassed_manager, ["subclass"]),
    (_replaced_handle_init, ["init"]),
    (_handle_subclass, ["handle class"]),
    (_cleared_getcm, ["getcm"]),
])
def test_a_widget_registers_through_what_is_in_place(client, monkeypatch, arrange, expected):
    # widgets run the core's own registration steps directly; anything put in
    # their place (an object's own attribute, a subclass, a rebound name) runs
    seen = []
    arrange(client, monkeypatch, seen)
    w = vuetify("<b/>")
    assert seen == expected
    assert core.getcm().components[w.id] is w.resource
    assert w.props.resource is w.resource and w.props.id == w.id == w.resource["id"]


def test_the_registration_functions_look_like_the_functions_they_are():
    assert inspect.signature(core.ComponentManager.add_component) == inspect.signature(
        lambda self, kind, content=None, handlers=None, conditioner=None, **options: None)
    assert inspect.signature(core.getcm) == inspect.signature(lambda: None)
    assert core.ComponentManager.add_component.__qualname__ == "ComponentManager.add_component"
    assert core.getcm.__module__ == core.__name__ and core.getcm.__name__ == "getcm"
    assert inspect.signature(component.props) == inspect.signature(lambda record: None)
    assert component.props.__init__.__qualname__ == "props.__init__"


# ------------------------------------------------------------ misuse

@pytest.mark.parametrize("call, error, text", [
    (lambda m: m.add_component(), TypeError, "missing 1 required positional argument: 'kind'"),
    (lambda m: m.add_component("a", "b", "c", "d", "e"), TypeError, "takes from 2 to 5 positional arguments"),
    (lambda m: core.ComponentManager.add_component(object(), "vuetify"), AttributeError, "container_stack"),
    (lambda m: core.getcm(1), TypeError, "takes 0 positional arguments but 1 was given"),
])
def test_misused_registration_raises(client, call, error, text):
    with pytest.raises(error, match=text):
        call(client.cm)


@pytest.mark.parametrize("name", ["cm_pools", "ctx_clientid", "ComponentManager", "_gone"])
def test_a_missing_server_name_is_a_name_error(monkeypatch, name):
    monkeypatch.delattr(core, name)
    token = core.ctx_clientid.set("registry-missing") if name != "ctx_clientid" else None
    try:
        with pytest.raises(NameError, match=f"name '{name}' is not defined"):
            core.getcm()
    finally:
        if token is not None:
            core.ctx_clientid.reset(token)


def test_a_components_table_that_takes_no_items_raises(client, monkeypatch):
    monkeypatch.setattr(client.cm, "components", ())
    with pytest.raises(TypeError, match="does not support item assignment"):
        client.cm.add_component("vuetify")


@pytest.mark.parametrize("namespace", [5, None, {"ns": 1}.keys()])
@pytest.mark.parametrize("factory", ["getcm_over", "add_component_over"])
def test_the_factories_refuse_what_is_no_namespace(factory, namespace):
    from velmora.vl_core import _registry
    with pytest.raises(TypeError, match="expected a module namespace"):
        getattr(_registry, factory)(namespace)


def test_a_namespace_without_its_globals_is_a_name_error_at_the_call():
    from velmora.vl_core import _registry
    getcm = _registry.getcm_over({})
    assert getcm.__module__ is None
    with pytest.raises(NameError, match="name 'ctx_clientid' is not defined"):
        getcm()


# ------------------------------------------------------------ the handle

def test_the_handle_stores_past_the_class_setattr(client):
    class Handle(component.props):
        def __setattr__(self, name, value):
            raise AssertionError("no store through __setattr__")

    record = client.cm.add_component("vuetify")
    handle = Handle(record)
    assert handle.resource is record and handle.id == record["id"]
    assert vars(handle) == {"resource": record, "id": record["id"]}


@pytest.mark.parametrize("args, error, text", [
    ((), TypeError, "props.__init__\\(\\) missing 1 required positional argument: 'record'"),
    (({},), KeyError, "'id'"),
    ((5,), TypeError, "not subscriptable"),
])
def test_a_misused_handle_raises(args, error, text):
    with pytest.raises(error, match=text):
        component.props(*args)


def test_a_replaced_handle_init_is_what_runs(client, monkeypatch):
    original = component.props.__init__
    seen = []

    def init(self, record):
        seen.append(record["id"])
        original(self, record)

    record = client.cm.add_component("vuetify")
    monkeypatch.setattr(component.props, "__init__", init)
    assert component.props(record).id == record["id"] and seen == [record["id"]]
    monkeypatch.undo()
    assert component.props(record).resource is record and seen == [record["id"]]


def test_handle_subclasses_run_their_own_init(client):
    class Named(component.props):
        def __init__(self, record, name):
            super().__init__(record)
            self.name = name

    record = client.cm.add_component("vuetify")
    handle = Named(record, "n")
    assert type(handle) is Named and handle.name == "n" and handle.id == record["id"]
    with pytest.raises(TypeError, match="unexpected keyword argument 'extra'"):
        component.props(record, extra=1)
