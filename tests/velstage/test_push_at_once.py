"""A component's push while the sender waits on the empty queue is written to
its client's socket at once. Whatever way it takes there, what travels, what
the socket's memory learns (so what the next frames carry), the order of
frames and the report of a failed send are those of the same push queued and
sent by the sender; a link an app or a test put between the push and the
channel still gets every push."""
import asyncio
import json
import threading

import pytest

import velmora as vl
from tests.conftest import LOOP, RecordingSocket, decode_frame, drain_channel, idle_sender
from velmora import velstage as vs
from velmora.vl_core import main as core
from velmora.vl_core import utils as core_utils

ESC = "\x1b"
TPL = "<div>{{ data.a }}</div>"


def run(coro):
    return LOOP.run_until_complete(coro)


def push_queued(widget):
    core.update_cm(widget.id)
    drain_channel()


def push_at_once(widget):
    """The push while the sender waits; True when it was written within the
    push (nothing queued for the sender: a record new to the tab waits)."""
    async def pushed():
        async with idle_sender():
            core.update_cm(widget.id)
            at_once = vs.message_queue.empty() and vs.message_queue._unfinished_tasks == 0
            await asyncio.wait_for(vs.message_queue.join(), 5)
            return at_once

    return run(pushed())


def record_of(widget):
    return core._holder_of(widget.id)[1]


def data_of(widget):
    return record_of(widget)["content"]["options"]["data"]


def put(key, value):
    return lambda w: data_of(w).__setitem__(key, value)


def pop(key):
    return lambda w: data_of(w).pop(key)


def reorder(w):
    items = list(data_of(w).items())[::-1]
    data_of(w).clear()
    data_of(w).update(items)


def nest(w):
    data_of(w)["nest"] = {"deep": [1]}


def in_place(w):
    data_of(w)["nest"]["deep"].append(0)


def template(w):
    record_of(w)["content"]["template"] = "<b>{{ data.a }}</b>"


class OwnItems(dict):
    def items(self):
        return [(k, v) for k, v in dict.items(self) if k != "hidden"]


def own_items(w):
    options = record_of(w)["content"]["options"]
    options["data"] = OwnItems(options["data"], hidden="not sent")


ROWS = [{"row": i} for i in range(40)]  # large enough to travel once per frame


def circular(w):
    loop_list = []
    loop_list.append(loop_list)
    data_of(w)["bad"] = loop_list


def too_deep(w):
    value = "x"
    for _ in range(5000):
        value = [value]
    data_of(w)["bad"] = value


CHANGES = {
    "nothing": [lambda w: None],
    "one item": [put("a", 2), put("a", 3)],
    "equal value of another type": [put("a", True), put("a", 1.0)],
    "texts to escape": [put("b", 'quote " back \\ tab \t'), put("b", "非 ascii \U0001f600")],
    "key added, gone, reordered": [put("c", "new"), pop("b"), reorder, put("a", 4)],
    "a value changed in place": [nest, in_place, put("a", 2)],
    "a large value twice": [put("rows", ROWS), put("copy", ROWS), put("a", 5)],
    "key not a text": [put(7, "seven"), pop(7), put("a", 6)],
    "data of its own items": [own_items, put("a", 7)],
    "template changed": [template, put("a", 8)],
    "a value that cannot be encoded": [circular, pop("bad"), put("a", 9)],
    "nested too deep": [too_deep, pop("bad"), put("a", 10)],
}


def travelled(make_client, changes, push):
    """The texts a client's socket gets for a box pushed whole, then after each
    change (its id written as ID), what its tab holds then, the console."""
    c = make_client()
    c.enter()
    try:
        box = vl.vuetify(TPL, data={"a": 1, "b": "x"})
        push_queued(box)
        for change in changes:
            change(box)
            push(box)
        texts = [t.replace(json.dumps(box.id), '"ID"') for t in c.socket.texts]
        return texts, c.socket.held.records[box.id] == decode_frame(
            core.encode_frame("cmd", core.wire_record(record_of(box))))["data"]
    finally:
        c.leave()


@pytest.mark.parametrize("changes", CHANGES.values(), ids=CHANGES.keys())
def test_a_push_written_at_once_travels_as_the_queued_one(make_client, verbose, capsys, changes):
    queued = travelled(make_client, changes, push_queued)
    queued_console = capsys.readouterr().out
    at_once = travelled(make_client, changes, push_at_once)
    assert at_once == queued
    assert capsys.readouterr().out == queued_console
    assert queued[1], "the tab holds the record as a whole send gives it"


def test_a_push_is_written_within_it_once_the_tab_holds_the_record_whatever_changed(client):
    push_queued(vl.vuetify(TPL, data={"a": 0}))  # the tab holds a record: the socket has its memory
    box = vl.vuetify(TPL, data={"a": 1})
    steps = [lambda w: None, put("a", 2), put("c", "new"), reorder, template, put(7, "seven"), own_items]
    at_once = []
    for change in steps:
        change(box)
        at_once.append(push_at_once(box))
    assert at_once == [False] + [True] * (len(steps) - 1), "a record new to the tab waits for the page's frame"
    assert client.socket.held.records[box.id] == decode_frame(
        core.encode_frame("cmd", core.wire_record(record_of(box))))["data"]


def test_a_large_value_twice_travels_once(make_client):
    texts, _ = travelled(make_client, CHANGES["a large value twice"], push_at_once)
    frame = json.loads(texts[2])
    assert frame["components"]["ID"]["set"] == {"rows": ROWS, "copy": None}
    assert frame["refs"] == [[["components", "ID", "set", "copy"], ["components", "ID", "set", "rows"]]]


def test_a_failed_send_at_once_is_reported_and_the_record_goes_whole_next(client, verbose, capsys):
    box = vl.vuetify(TPL, data={"a": 1})
    push_queued(box)
    client.socket.closed = True
    put("a", 2)(box)
    push_at_once(box)  # the failure does not reach the pusher
    assert capsys.readouterr().out == f"{ESC}[92mWebSocket发送失败（连接可能已关闭）: socket closed{ESC}[0m\n"
    client.socket.closed = False
    push_at_once(box)
    last = json.loads(client.socket.texts[-1])["components"][box.id]
    assert last["id"] == box.id and last["content"]["options"]["data"] == {"a": 2}


SPIED = [(core_utils, "send_message"), (vs, "send_message"), (core, "wire_record")]


@pytest.mark.parametrize("module,name", SPIED, ids=[f"{m.__name__}.{n}" for m, n in SPIED])
def test_a_link_put_in_between_gets_the_pushes_while_the_sender_waits(client, monkeypatch, module, name):
    box = vl.vuetify(TPL, data={"a": 1})
    push_queued(box)
    put("a", 2)(box)
    assert push_at_once(box)
    expected = client.socket.texts[-1]
    calls = []
    real = getattr(module, name)

    def spy(*args):
        calls.append(args)
        return real(*args)

    monkeypatch.setattr(module, name, spy)
    put("a", 3)(box)
    assert push_at_once(box)
    put("a", 2)(box)
    assert push_at_once(box)
    assert len(calls) == 2
    assert client.socket.texts[-1] == expected


def test_a_push_to_another_tab_while_the_sender_waits_goes_to_its_socket(make_client):
    a, b = make_client(), make_client()
    a.enter()
    box = vl.vuetify(TPL, data={"a": 1})
    push_queued(box)
    a.leave()
    b.enter()
    try:
        put("a", 2)(box)
        push_at_once(box)
        assert core.ctx_clientid.get() == b.id
    finally:
        b.leave()
    assert b.socket.texts == []
    assert json.loads(a.socket.texts[-1])["components"] == {box.id: {"set": {"a": 2}}}


class PushingSocket(RecordingSocket):
    """Pushes `other` within its first send of `box`, then lets the loop run."""

    def __init__(self, other, rounds):
        super().__init__()
        self.other, self.rounds, self.ended = other, rounds, []

    async def send_text(self, text):
        self.deliver_text(text)
        if self.other is not None:
            other, self.other = self.other, None
            put("a", "pushed meanwhile")(other)
            core.update_cm(other.id)
        for _ in range(self.rounds):
            await asyncio.sleep(0)
        self.ended.append(text)


@pytest.mark.parametrize("rounds", [0, 3], ids=["send ends at once", "send suspends"])
def test_what_a_send_at_once_pushes_follows_it(client, rounds):
    socket = core.socket_pools[client.id] = PushingSocket(None, rounds)
    box, other = vl.vuetify(TPL, data={"a": 1}), vl.vuetify(TPL, data={"a": 1})
    push_queued(box)
    push_queued(other)
    socket.other = other
    del socket.ended[:]

    async def scenario():
        async with idle_sender():
            put("a", 2)(box)
            core.update_cm(box.id)
            put("a", 3)(box)
            core.update_cm(box.id)  # queued behind the send still on its way, if it is
            await asyncio.wait_for(vs.message_queue.join(), 5)

    try:
        run(scenario())
    finally:
        core.socket_pools[client.id] = client.socket
    sent = [(cid, r) for t in socket.ended for cid, r in json.loads(t)["components"].items()]
    assert sent == [(box.id, {"set": {"a": 2}}), (other.id, {"set": {"a": "pushed meanwhile"}}),
                    (box.id, {"set": {"a": 3}})]


def test_a_push_from_a_thread_while_the_sender_waits_keeps_its_place(client):
    box = vl.vuetify(TPL, data={"a": 1})
    push_queued(box)

    def worker():
        client.enter()
        try:
            put("a", "from a thread")(box)
            core.update_cm(box.id)
        finally:
            client.leave()

    async def scenario():
        async with idle_sender():
            vs.send_message("cmd", "first")
            thread = threading.Thread(target=worker)
            thread.start()
            await asyncio.get_running_loop().run_in_executor(None, thread.join)
            while not vs.message_queue.empty() or vs.message_queue._unfinished_tasks:
                await asyncio.sleep(0)
            put("a", "last")(box)
            core.update_cm(box.id)

    run(scenario())
    frames = [json.loads(t) for t in client.socket.texts[1:]]
    assert [f.get("data") or f["components"][box.id] for f in frames] == [
        "first", {"set": {"a": "from a thread"}}, {"set": {"a": "last"}}]


class Sockets(dict):
    """A socket table of the app's own kind."""


@pytest.mark.parametrize("push", [push_queued, push_at_once], ids=["queued", "sender waiting"])
def test_a_push_finds_its_socket_as_send_message_does(make_client, monkeypatch, verbose, capsys, push):
    c = make_client()
    c.enter()
    try:
        box = vl.vuetify(TPL, data={"a": 1})
        push_queued(box)
        monkeypatch.setattr(vs, "socket_pools", Sockets(vs.socket_pools))
        put("a", 2)(box)
        push(box)
        assert json.loads(c.socket.texts[-1])["components"] == {box.id: {"set": {"a": 2}}}
        del vs.socket_pools[c.id]
        put("a", 3)(box)
        push(box)
    finally:
        c.leave()
    assert len(c.socket.texts) == 2 and vs.message_queue.empty()
    assert capsys.readouterr().out == f"{ESC}[92m[velstage] WebSocket连接无效，无法发送{ESC}[0m\n"
