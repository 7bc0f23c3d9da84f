"""What a push (update_cm) sends and what the browser gets of a record
(wire_record): the core's own path, and the names of the core a test or a
module replaces, which the push then calls."""
import collections
import ctypes
import importlib

import pytest

from velmora.vl_core import _records
from velmora.vl_core import main as core
from velmora.vl_core import utils as core_utils

vmod = importlib.import_module("velmora.vl_core.vuetify")
TPL = "<div>{{ data.label }}</div>"
WIRE_KEYS = ["id", "type", "page", "parent", "content", "initial_data"]


def pushed(c):
    return [f["components"] for f in c.take() if isinstance(f, dict) and f.get("type") == "server_mutation"]


def reference_wire(record):
    return {"id": record["id"], "type": record["type"], "page": record["page"], "parent": record.get("parent"),
            "content": record["content"], "initial_data": record.get("initial_data")}


# ---------------------------------------------------------------- wire_record

class OwnGet(dict):
    def get(self, key, default=None):
        return f"own {key}"


class ItemsOnly(collections.abc.Mapping):
    def __init__(self, **items):
        self.items_ = items

    def __getitem__(self, key):
        return self.items_[key]

    def __iter__(self):
        return iter(self.items_)

    def __len__(self):
        return len(self.items_)


FULL = dict(id="vl9", type="vuetify", page="main", content={"a": 1}, handlers={"click": print},
            initial_data={"x": 1}, sent=True, parent="vl1", conditioner=None, options={})


@pytest.mark.parametrize("make", [core.ComponentRecord, dict, OwnGet, ItemsOnly],
                         ids=["record", "dict", "own-get", "mapping"])
def test_wire_record_is_the_record_without_the_servers_items(make):
    record = make(**FULL)
    wire = core.wire_record(record)
    assert list(wire) == WIRE_KEYS and wire == reference_wire(record)
    assert wire["content"] is record["content"]


def test_wire_record_of_a_record_with_only_what_is_required():
    wire = core.wire_record(core.ComponentRecord(id="a", type="t", page="main", content={}))
    assert wire == {"id": "a", "type": "t", "page": "main", "parent": None, "content": {}, "initial_data": None}


@pytest.mark.parametrize("missing", ["id", "type", "page", "content"])
@pytest.mark.parametrize("make", [core.ComponentRecord, ItemsOnly], ids=["record", "mapping"])
def test_wire_record_without_a_required_item_is_a_key_error(make, missing):
    items = {k: v for k, v in FULL.items() if k != missing}
    with pytest.raises(KeyError) as caught:
        core.wire_record(make(**items))
    assert caught.value.args == (missing,)


def test_a_record_class_that_reads_items_its_own_way_is_read_its_way(monkeypatch):
    monkeypatch.setattr(core.ComponentRecord, "__getitem__", lambda self, key: f"read {key}", raising=False)
    wire = core.wire_record(core.ComponentRecord(**FULL))
    assert wire["id"] == "read id" and wire["content"] == "read content" and wire["parent"] == "vl1"


@pytest.mark.parametrize("bad", [None, 3, "text", [("id", 1)]])
def test_wire_record_of_what_is_no_mapping_is_a_type_error(bad):
    with pytest.raises(TypeError):
        core.wire_record(bad)


def test_the_native_functions_read_as_the_cores_own():
    for fn in (core.update_cm, core.wire_record):
        assert fn.__module__ == "velmora.vl_core.main" and fn.__doc__
    assert str(__import__("inspect").signature(core.update_cm)) == "(cid)"
    with pytest.raises(TypeError):
        core.update_cm()
    with pytest.raises(TypeError):
        _records.install(7)
    with pytest.raises(TypeError):
        _records.install_utils(None)


# ---------------------------------------------------------------- the push

def test_a_push_sends_the_wire_record_and_marks_the_record_sent(client):
    w = vmod.vuetify(TPL, label="a")
    record = client.cm.components[w.id]
    record["sent"] = False
    client.take()
    core.update_cm(w.id)
    assert record["sent"] is True and client.cm.pushes[-1] == w.id
    assert pushed(client) == [{w.id: core.wire_record(record)}]


class OwnStore(core.ComponentRecord):
    __slots__ = ()

    def __setitem__(self, key, value):
        super().__setitem__(key, "own " + str(value) if key == "sent" else value)


def lose_sent(record):
    record["sent"] = False


def replace_data(record):
    record["content"]["options"]["data"] = {"value": "the app's"}


def replace_options(record):
    record["content"]["options"] = dict(record["content"]["options"], data={})


def replace_content(record):
    record["content"] = {"template": record["content"]["template"], "options": {"data": None}}


@pytest.mark.parametrize("change", [lose_sent, replace_data, replace_options, replace_content, None])
def test_a_widgets_push_after_its_record_changed_puts_back_what_it_lost(client, change):
    # pushes read the record's items push after push: what changed in between is read anew
    import velmora as vl
    label = vl.text("0", tag="p")
    manager = client.cm
    if change is None:  # a record class that stores items its own way gets every store
        manager.components[label.id] = OwnStore(manager.components[label.id])
    for n in range(3):
        label.value = str(n)
    record = manager.components[label.id]
    if change:
        change(record)
    client.take()
    label.value = "last"
    record = manager.components[label.id]
    assert record["sent"] is True if change else record["sent"] == "own True"
    data = record["content"]["options"]["data"]
    assert data["value"] == "last" and data is label._data
    assert pushed(client)[-1][label.id]["content"]["options"]["data"]["value"] == "last"


def test_a_push_of_an_unhashable_id_is_a_type_error(client):
    with pytest.raises(TypeError):
        core.update_cm(["vl1"])


def test_a_push_brings_a_when_block_up_to_date(client):
    flag = {"on": True}
    record = client.cm.add_component("when", content={"when_condition": None}, conditioner=lambda: flag["on"])
    seen = []
    for on in (True, False):
        flag["on"] = on
        core.update_cm(record["id"])
        seen.append(record["content"]["when_condition"])
    assert seen == [True, False]
    assert pushed(client) == [{record["id"]: core.wire_record(record)}], "the later push covers the earlier"


def test_recent_pushes_keep_the_class_limit_read_at_each_push(client, monkeypatch):
    monkeypatch.setattr(core.RecentPushes, "LIMIT", 3)
    ids = [vmod.vuetify(TPL).id for _ in range(5)]
    for cid in ids:
        core.update_cm(cid)
    assert client.cm.pushes == ids[-3:]


def test_recent_pushes_hold_the_latest_ids_as_the_limit_moves(client, monkeypatch):
    ids = [vmod.vuetify(TPL).id for _ in range(9)]
    held = []
    for limit, pushes in ((3, ids[:5]), (2, ids[5:6]), (4, ids[6:])):
        monkeypatch.setattr(core.RecentPushes, "LIMIT", limit)
        for cid in pushes:
            core.update_cm(cid)
        held.append(list(client.cm.pushes))
    assert held == [ids[2:5], ids[4:6], ids[5:9]]


class Manager(core.ComponentManager):
    """A client's manager of a class of the app's, which may give the names
    the push reads its own way."""


def manager_of_own_class(client):
    old = client.cm
    mine = Manager(old.clientid)
    mine.components, mine.container_stack = old.components, old.container_stack
    core.cm_pools[client.id] = mine
    return mine


def test_a_manager_class_that_gives_the_names_the_push_reads_is_read_through_them(client, monkeypatch):
    w = vmod.vuetify(TPL, label="a")
    manager = manager_of_own_class(client)
    core.update_cm(w.id)  # the names read in the manager's own attributes first
    assert manager.pushes == [w.id]
    client.take()
    other = core.RecentPushes()
    reads = []

    def through(name, value):
        return property(lambda self: reads.append(name) or value(self))

    monkeypatch.setattr(Manager, "pushes", through("pushes", lambda self: other), raising=False)
    monkeypatch.setattr(Manager, "clientid", through("clientid", lambda self: client.id), raising=False)
    monkeypatch.setattr(Manager, "components", through("components", lambda self: {w.id: self.__dict__["components"][w.id]}),
                        raising=False)
    core.update_cm(w.id)
    assert other == [w.id] and manager.__dict__["pushes"] == [w.id]
    assert {"pushes", "clientid", "components"} <= set(reads)
    assert pushed(client) == [{w.id: core.wire_record(client.cm.__dict__["components"][w.id])}]


def test_a_manager_whose_pushes_are_their_own_list_appends_its_way(client, monkeypatch):
    class Counted(core.RecentPushes):
        def append(self, cid):
            super().append(("seen", cid))

    w = vmod.vuetify(TPL)
    monkeypatch.setattr(client.cm, "pushes", Counted())
    core.update_cm(w.id)
    assert client.cm.pushes == [("seen", w.id)]


def spy_on(monkeypatch, module, name, calls):
    real = getattr(module, name)

    def spy(*args):
        calls.append(name)
        return real(*args)

    monkeypatch.setattr(module, name, spy)


@pytest.mark.parametrize("module,name", [
    (core, "getcm"), (core, "_holder_of"), (core, "refresh_condition"), (core, "wire_record"),
    (core_utils, "send_message"),
], ids=["getcm", "holder_of", "refresh_condition", "wire_record", "send_message"])
def test_a_replaced_name_of_the_core_is_what_the_push_calls(client, monkeypatch, module, name):
    w = vmod.vuetify(TPL, label="x")
    client.take()
    core.update_cm(w.id)
    expected = pushed(client)
    calls = []
    spy_on(monkeypatch, module, name, calls)
    core.update_cm(w.id)
    assert calls and set(calls) == {name}
    assert pushed(client) == expected


def test_a_replaced_send_message_gets_the_frame(client, monkeypatch):
    w = vmod.vuetify(TPL)
    record = client.cm.components[w.id]
    seen = []
    monkeypatch.setattr(core_utils, "send_message", lambda func, data: seen.append((func, data)))
    core.update_cm(w.id)
    assert seen == [("server_mutation", {"mutations": [], "components": {w.id: core.wire_record(record)}})]
    assert client.take() == []


def test_without_the_main_api_channel_the_frame_goes_to_the_socket_directly(client, monkeypatch):
    import sys
    w = vmod.vuetify(TPL)
    client.take()
    monkeypatch.delitem(sys.modules, "velmora.velstage")
    core.update_cm(w.id)
    assert [list(f["components"]) for f in client.socket.frames] == [[w.id]]


def test_a_failed_send_from_another_tab_gives_the_current_client_back(make_client, monkeypatch):
    a, b = make_client(), make_client()
    a.enter()
    w = vmod.vuetify(TPL)
    a.leave()
    b.enter()

    def failing(func, data):
        assert core.ctx_clientid.get() == a.id, "sent as the widget's own tab"
        raise RuntimeError("no way out")

    monkeypatch.setattr(core_utils, "send_message", failing)
    try:
        with pytest.raises(RuntimeError, match="no way out"):
            core.update_cm(w.id)
        assert core.ctx_clientid.get() == b.id
    finally:
        b.leave()


def attribute_dict_made(obj):
    """Whether the interpreter has made obj's attribute dictionary: an object
    of a class made in Python keeps its attributes inline until something
    asks for the dictionary, whose pointer sits just before its header."""
    return ctypes.c_void_p.from_address(id(obj) - 3 * ctypes.sizeof(ctypes.c_void_p)).value is not None


def test_a_push_leaves_the_managers_attributes_inline(make_client):
    probe = type("Probe", (), {})()
    probe.a = 1
    before = attribute_dict_made(probe)
    vars(probe)
    if before or not attribute_dict_made(probe):
        pytest.skip("this interpreter keeps instance attributes another way")
    a, b = make_client(), make_client()
    a.enter()
    mine = vmod.vuetify(TPL)
    a.leave()
    b.enter()
    try:
        theirs = vmod.vuetify(TPL)
        assert not attribute_dict_made(a.cm) and not attribute_dict_made(b.cm)
        for cid in (theirs.id, mine.id, theirs.id):
            core.update_cm(cid)
        assert a.cm.pushes == [mine.id] and b.cm.pushes == [theirs.id, theirs.id]
        assert not attribute_dict_made(a.cm) and not attribute_dict_made(b.cm), "a dictionary per tab"
    finally:
        b.leave()


def test_a_component_held_by_the_start_up_manager_goes_to_the_current_client(client):
    record = core.cm.add_component("vuetify", content={"template": TPL})
    try:
        client.take()
        core.update_cm(record["id"])
        assert pushed(client) == [{record["id"]: core.wire_record(record)}]
        assert client.cm.pushes[-1] == record["id"]
    finally:
        core.cm.remove(record["id"])
