"""A record sent again whose only change is in its widget data travels as
the data items that changed ({"set": ..., "unset": ...}), or as {"data": ...}
when its data cannot be told apart key by key; anything else the browser may
not hold goes whole. What the tab holds (tests.conftest.HeldRecords, the
front end's merge) is the record as a whole send would have given it,
whichever form it travelled in."""
import json

import pytest

import velmora as vl
from tests.conftest import LOOP, RecordingSocket, drain_channel
from velmora import velstage as vs
from velmora.vl_core import main as core


def is_data_alone(record):
    return "id" not in record and (list(record) == ["data"] or "set" in record)


def travelled(socket):
    """(id, "data" or "whole") for every record of the socket's frames, in order
    ("data": its widget data alone, whole or the items that changed)."""
    out = []
    for text in socket.texts:
        frame = json.loads(text)
        if frame.get("type") == "server_mutation":
            out += [(cid, "data" if is_data_alone(r) else "whole") for cid, r in frame["components"].items()]
    return out


def records_sent(socket, cid):
    """The records of `cid` as they travelled, in order."""
    return [r for text in socket.texts for frame in [json.loads(text)]
            if frame.get("type") == "server_mutation" for i, r in frame["components"].items() if i == cid]


def push(widget):
    """One push, sent before the next (queued pushes of one record are sent once)."""
    core.update_cm(widget.id)
    drain_channel()


def sent_again(client, widget, change):
    """How the widget's record travels when pushed after ``change``, once it was sent whole."""
    push(widget)
    del client.socket.texts[:]
    change(widget)
    push(widget)
    return [form for cid, form in travelled(client.socket) if cid == widget.id]


def record_of(widget):
    return core.getcm().components[widget.id]


def options_of(widget):
    return record_of(widget)["content"]["options"]


def set_value(w):
    w.value = "changed"


def write_data_item(w):
    w.data["extra"] = [1, {"deep": True}]  # any value: the data goes whole


def replace_template(w):
    record_of(w)["content"]["template"] = "<b>{{ data.value }}</b>"


def set_option(w):
    options_of(w)["visible"] = False


def same_option_other_type(w):
    options_of(w)["visible"] = 1  # equal to True, written differently


def list_option(w):
    options_of(w)["marks"] = [1, 2]


def move_to_slot(w):
    record_of(w)["parent"] = {"id": "vl1", "sec_id": "s1"}


def handler_table(w):
    options_of(w)["handlers"] = {"click": print}  # goes out as true, whatever function it is


def other_handler(w):
    handler_table(w)
    push(w)
    options_of(w)["handlers"] = {"click": len}


def array_option(w):
    import numpy
    options_of(w)["marks"] = numpy.arange(3)  # written by its value, which may change in place


def replace_data(w):
    options_of(w)["data"] = ["not", "a", "dict"]


def as_sent(value):
    """The value as the channel's encoder writes it."""
    return json.loads(core.encode_frame("cmd", value))["data"]


@pytest.mark.parametrize("change,form,then", [
    (lambda w: None, "data", "data"),
    (set_value, "data", "data"),
    (write_data_item, "data", "data"),
    (replace_template, "whole", "data"),
    (set_option, "whole", "data"),
    (same_option_other_type, "whole", "data"),
    (move_to_slot, "whole", "data"),
    (handler_table, "whole", "data"),
    (other_handler, "data", "data"),
    (list_option, "whole", "whole"),   # not compared item by item: always whole
    (array_option, "whole", "whole"),
    (replace_data, "whole", "whole"),  # no widget data dict
])
def test_a_record_travels_as_its_data_only_while_nothing_else_of_it_changed(client, change, form, then):
    label = vl.text("hello", tag="p")
    assert sent_again(client, label, change)[-1] == form
    assert sent_again(client, label, lambda w: None) == [then]
    assert client.socket.held.records[label.id] == as_sent(core.wire_record(record_of(label)))


def test_what_the_tab_holds_after_data_only_sends_is_the_whole_record(client):
    label = vl.text("0", tag="p")
    push(label)
    for n in range(1, 4):
        label.value = str(n)
        drain_channel()
    assert [form for cid, form in travelled(client.socket) if cid == label.id][-1] == "data"
    assert client.mutations()[-1] == json.loads(json.dumps(core.wire_record(record_of(label))))
    assert client.mutations()[-1]["content"]["options"]["data"]["value"] == "3"


def test_each_socket_gets_a_record_whole_first(make_client):
    tab, other = make_client(), make_client()
    tab.enter()
    try:
        label = vl.text("x", tag="p")
        push(label)
        push(label)
        # the tab reconnects: a new socket holds nothing yet
        core.socket_pools[tab.id] = fresh = RecordingSocket()
        push(label)
        push(label)
    finally:
        tab.leave()
    assert [f for _, f in travelled(tab.socket)] == ["whole", "data"]
    assert [f for _, f in travelled(fresh)] == ["whole", "data"]
    assert travelled(other.socket) == []


@pytest.mark.parametrize("between", [
    ("server_mutation", {"mutations": [{"type": "remove", "id": "ID"}], "components": {}}),
    ("server_mutation", {"mutations": [{"type": "remove_page", "page": "main"}], "components": {}}),
    ("openpage", {"pagename": "main", "pagetitle": "", "reload": True}),
])
def test_a_record_the_browser_let_go_goes_whole_again(client, between):
    label = vl.text("x", tag="p")
    func, data = between
    data = json.loads(json.dumps(data).replace("ID", label.id))
    push(label)
    vs.send_message(func, data)
    push(label)
    assert [f for cid, f in travelled(client.socket) if cid == label.id] == ["whole", "whole"]


def test_an_openpage_without_reload_keeps_the_memory(client):
    label = vl.text("x", tag="p")
    push(label)
    vs.send_message("openpage", {"pagename": "main", "pagetitle": "", "reload": False})
    push(label)
    assert [f for cid, f in travelled(client.socket) if cid == label.id] == ["whole", "data"]


class FlakySocket(RecordingSocket):
    """Fails its second send."""

    def __init__(self):
        super().__init__()
        self.sends = 0

    async def send_text(self, text):
        self.sends += 1
        if self.sends == 2:
            raise RuntimeError("lost")
        self.deliver_text(text)


def test_after_a_failed_send_records_go_whole(client):
    flaky = core.socket_pools[client.id] = FlakySocket()
    label = vl.text("x", tag="p")
    for _ in range(4):
        push(label)
    assert [f for _, f in travelled(flaky)] == ["whole", "whole", "data"]


def test_a_frame_that_cannot_be_encoded_leaves_no_memory_of_what_it_carried(client):
    label = vl.text("x", tag="p")
    push(label)
    replace_template(label)
    circular = []
    circular.append(circular)
    vs.send_message("server_mutation", {"mutations": [], "components": {
        label.id: core.wire_record(record_of(label)), "bad": {"data": circular}}})
    push(label)  # the browser never got the new template: it goes whole
    assert [f for cid, f in travelled(client.socket) if cid == label.id] == ["whole", "whole"]
    assert client.socket.held.records[label.id]["content"]["template"] == "<b>{{ data.value }}</b>"


def test_frames_of_other_shapes_go_as_given(client):
    label = vl.text("x", tag="p")
    push(label)
    made_by_app = {label.id: {"id": label.id, "data": {"value": "mine"}}}
    vs.send_message("server_mutation", {"mutations": [], "components": made_by_app})
    drain_channel()
    assert json.loads(client.socket.texts[-1])["components"] == made_by_app


def test_refresh_page_as_sends_data_only_too(client):
    label = vl.text("x", tag="p")
    push(label)
    record_of(label)["sent"] = False
    LOOP.run_until_complete(vs.refresh_page_as(client.session))
    assert travelled(client.socket)[-1] == (label.id, "data")


class RoomySocket:
    """A socket large enough that the allocator hands its memory to the next
    one made (a socket made where a dead one was is a new tab)."""

    __slots__ = ("texts", "__weakref__") + tuple(f"room{i}" for i in range(61))

    def __init__(self):
        self.texts = []

    async def send_text(self, text):
        self.texts.append(text)


def test_the_memory_goes_with_its_socket(client):
    import gc
    label = vl.text("x", tag="p")
    gone = core.socket_pools[client.id] = RoomySocket()
    push(label)
    address = id(gone)
    core.socket_pools[client.id] = client.socket
    del gone
    gc.collect()
    made = [RoomySocket() for _ in range(50)]
    reused = next((s for s in made if id(s) == address), None)
    if reused is None:  # a sanitizer's allocator keeps freed memory back on purpose
        pytest.skip("the allocator gave no new socket the old one's place")
    core.socket_pools[client.id] = reused
    push(label)
    assert travelled(reused) == [(label.id, "whole")]


def test_a_socket_without_weak_references_always_gets_whole_records(client):
    class Slotted:
        __slots__ = ("texts",)

        def __init__(self):
            self.texts = []

        async def send_text(self, text):
            self.texts.append(text)

    slotted = core.socket_pools[client.id] = Slotted()
    label = vl.text("x", tag="p")
    push(label)
    push(label)
    assert [f for _, f in travelled(slotted)] == ["whole", "whole"]


def test_the_coroutine_click_sends_its_label_as_data(client):
    label = vl.text("0", tag="p")
    vl.refresh()
    drain_channel()
    del client.socket.texts[:]

    async def click():
        label.value = "1"

    LOOP.run_until_complete(click())
    drain_channel()
    (text,) = client.socket.texts
    assert json.loads(text) == {"type": "server_mutation", "mutations": [],
                                "components": {label.id: {"set": {"value": "1"}}}}
    assert client.socket.held.records[label.id] == as_sent(core.wire_record(record_of(label)))


class OwnItems(dict):
    """Widget data whose items() is its own: the encoder writes what it gives."""

    def items(self):
        return [(k, v) for k, v in dict.items(self) if k != "hidden"]


def put(key, value):
    return lambda data: data.__setitem__(key, value)


def pop(key):
    return lambda data: data.pop(key)


def nested_append(data):
    data["nest"]["deep"].append(len(data["nest"]["deep"]))  # the same list, changed in place


def reorder(data):
    items = list(data.items())[::-1]
    data.clear()
    data.update(items)


def key_not_text(data):
    data[7] = "seven"


def own_items(data):
    record = record_of(BOX[0])
    record["content"]["options"]["data"] = OwnItems(data, hidden="not sent")


BOX = []


@pytest.mark.parametrize("changes,sent", [
    ([put("a", 2)], [{"set": {"a": 2}}]),
    ([put("a", 1)], [{"set": {}}]),  # the same value: nothing of the data, the record still goes
    ([put("a", None)], [{"set": {"a": None}}]),
    ([put("a", True)], [{"set": {"a": True}}]),  # equal to 1, written differently
    ([put("a", 1.0)], [{"set": {"a": 1.0}}]),
    ([put("c", "new")], [{"set": {"c": "new"}}]),
    ([pop("b")], [{"set": {}, "unset": ["b"]}]),
    ([pop("b"), put("b", "x")], [{"set": {}, "unset": ["b"]}, {"set": {"b": "x"}}]),
    ([reorder, put("a", 4), pop("b")], [{"set": {}}, {"set": {"a": 4}}, {"set": {}, "unset": ["b"]}]),
    # a value that is no scalar may change in place: it goes each time
    ([put("nest", {"deep": [1]}), nested_append, put("a", 2)],
     [{"set": {"nest": {"deep": [1]}}}, {"set": {"nest": {"deep": [1, 1]}}},
      {"set": {"a": 2, "nest": {"deep": [1, 1]}}}]),
    ([key_not_text, pop(7), put("a", 5)],
     [{"data": {"a": 1, "b": "x", "7": "seven"}}, {"data": {"a": 1, "b": "x"}}, {"set": {"a": 5}}]),
    ([own_items, put("a", 3)], [{"data": {"a": 1, "b": "x"}}, {"data": {"a": 3, "b": "x"}}]),
])
def test_data_items_travel_as_they_changed_and_the_tab_holds_the_whole_record(client, changes, sent):
    box = vl.vuetify("<div>{{ data.a }}</div>", data={"a": 1, "b": "x"})
    BOX[:] = [box]
    push(box)
    for change in changes:
        change(record_of(box)["content"]["options"]["data"])
        push(box)
        assert client.socket.held.records[box.id] == as_sent(core.wire_record(record_of(box)))
    assert records_sent(client.socket, box.id)[1:] == sent


def test_a_key_gone_and_back_and_a_record_sent_whole_between(client):
    box = vl.vuetify("<div>{{ data.a }}</div>", data={"a": 1, "b": 2})
    push(box)
    data = record_of(box)["content"]["options"]["data"]
    del data["b"]
    replace_template(box)  # whole: the memory of its data starts from what it carries
    push(box)
    data["b"] = 2
    push(box)
    data["a"] = 1
    push(box)
    assert records_sent(client.socket, box.id)[2:] == [{"set": {"b": 2}}, {"set": {}}]
    assert client.socket.held.records[box.id] == as_sent(core.wire_record(record_of(box)))


@pytest.mark.parametrize("keys, sent", [
    (["value"], {"set": {"value": "", "n": 2}}),        # the item the tab changed goes though equal
    (["value", "css_class"], {"set": {"value": "", "css_class": "", "n": 2}}),
    (["nothing", 3], {"set": {"n": 2}}),               # keys it does not hold, or no text: nothing more
    ([], {"set": {"n": 2}}),
])
def test_items_the_tab_changed_go_again_though_the_server_holds_what_it_sent(client, keys, sent):
    field = vl.text("", tag="p")
    field.n = 1
    push(field)
    client.socket.held.records[field.id]["content"]["options"]["data"]["value"] = "typed"  # the tab's own
    vs._tab_changed_data(client.socket, field.id, keys)
    vs._tab_changed_data(client.socket, "vl-none", keys)  # a record the memory has not: no effect
    del client.socket.texts[:]
    field.value = ""
    field.n = 2
    push(field)
    assert records_sent(client.socket, field.id)[-1] == sent
    held = client.socket.held.records[field.id]["content"]["options"]["data"]
    assert held["value"] == ("" if "value" in keys else "typed")
    del client.socket.texts[:]
    push(field)  # learnt again: what went is what the tab holds
    assert records_sent(client.socket, field.id)[-1] == {"set": {}}


def test_a_socket_without_memory_ignores_what_its_tab_changed():
    vs._tab_changed_data(object(), "vl1", ["value"])  # nothing to forget, nothing raised
