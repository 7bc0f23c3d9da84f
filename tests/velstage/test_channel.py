"""The outgoing channel: queue items, frames on the wire, failures, threads."""
import asyncio
import contextlib
import inspect
import json
import math
import threading

import pytest

from tests.conftest import LOOP, drain_channel, idle_sender
from velmora import velstage as vs
from velmora.vl_core import main as core
from velmora.vl_core import utils as core_utils

ESC = "\x1b"


def run(coro):
    return LOOP.run_until_complete(coro)


def reference(obj):
    return json.dumps(obj, default=lambda o: True)


class Opaque:
    pass


# --- frames ---------------------------------------------------------------

@pytest.mark.parametrize("func,data,text", [
    ("server_mutation", {"mutations": [], "components": {}, "extra": 1},
     '{"type": "server_mutation", "mutations": [], "components": {}}'),
    ("notify", {"title": "x", "when": {1, 2}},
     '{"type": "server_command", "func": "notify", "data": {"title": "x", "when": true}}'),
    ("t", "你好", '{"type": "server_command", "func": "t", "data": "\\u4f60\\u597d"}'),
    ("t", {7: (1, 2), None: b"x", 2.5: Opaque(), False: [None]},
     '{"type": "server_command", "func": "t", "data": '
     '{"7": [1, 2], "null": true, "2.5": true, "false": [null]}}'),
])
def test_text_frames_exactly(client, func, data, text):
    assert vs.send_message(func, data) is None
    drain_channel()
    assert client.socket.texts == [text]


def test_frames_match_json_dumps_with_true_fallback(client):
    payloads = [
        {"nested": {"a": [1, 2.0, -0.0, 1e300, "x\n\"y\""], "b": None}},
        ["\u00e9\u20ac\U0001F600", 10**30, 1 / 3],
        {"obj": object(), "set": frozenset(), "fn": len},
        "plain text",
    ]
    for data in payloads:
        vs.send_message("cmd", data)
    drain_channel()
    assert client.socket.texts == [
        reference({"type": "server_command", "func": "cmd", "data": d}) for d in payloads]


def test_non_finite_floats_go_out_as_null(client):
    # json.dumps would write the bare NaN/Infinity tokens, which a browser's
    # JSON parser rejects: the whole frame would be lost there.
    data = {"nan": math.nan, "inf": [math.inf, -math.inf], "NaN": "NaN -Infinity \"Infinity\"",
            math.nan: 1, "x": 1.5}
    vs.send_message("cmd", data)
    vs.send_message("server_mutation", {"mutations": [math.nan], "components": {"c": -math.inf}})
    drain_channel()
    assert [json.loads(t) for t in client.socket.texts] == [
        {"type": "server_command", "func": "cmd",
         "data": {"nan": None, "inf": [None, None], "NaN": "NaN -Infinity \"Infinity\"",
                  "NaN": 1, "x": 1.5}},
        {"type": "server_mutation", "mutations": [None], "components": {"c": None}},
    ]
    for text in client.socket.texts:
        json.loads(text, parse_constant=lambda token: pytest.fail(f"bare {token} in frame"))


def test_binary_frames_pass_bytes_unchanged(client):
    payload = bytearray(b"\x00\x01abc")
    vs.send_binary_message(payload)
    vs.send_message("binary", b"abc")
    assert vs.message_queue.qsize() == 2
    items = list(vs.message_queue._queue)
    assert items[0] == (client.socket, "binary", payload)
    assert items[1] == (client.socket, "binary", b"abc")
    drain_channel()
    assert client.socket.frames == [b"\x00\x01abc", b"abc"]
    assert client.socket.texts == []


def test_payload_is_encoded_when_sent_not_when_queued(client):
    data = {"n": 1}
    vs.send_message("cmd", data)
    data["n"] = 2
    drain_channel()
    assert client.socket.frames[0]["data"] == {"n": 2}


def test_socket_is_fixed_when_queued(client):
    old = client.socket
    vs.send_message("cmd", 1)
    new = type(old)()
    core.socket_pools[client.id] = new
    vs.send_message("cmd", 2)
    drain_channel()
    assert [f["data"] for f in old.frames] == [1]
    assert [f["data"] for f in new.frames] == [2]


def test_the_platform_send_pair_delegates_to_the_channel(client):
    core_utils.send_message("cmd", {"a": 1})
    core_utils.send_binary_message(b"zz")
    assert vs.message_queue.qsize() == 2
    drain_channel()
    assert client.socket.frames == [{"type": "server_command", "func": "cmd", "data": {"a": 1}},
                                    b"zz"]


def test_own_send_pair_not_the_platform_one():
    assert vs.send_message is not core_utils.send_message
    assert vs.send_binary_message is not core_utils.send_binary_message
    assert vs.send_message.__module__ == "velmora.velstage"
    assert list(inspect.signature(vs.send_message).parameters) == ["func", "data"]
    assert vs.send_binary_message.__doc__ == (
        "发送二进制消息（用于音频流等场景）\n    :param data: 二进制数据（bytes 类型）")
    assert inspect.iscoroutinefunction(vs.background_send_task)


# --- no client, failures --------------------------------------------------

@pytest.mark.parametrize("send,warning", [
    (lambda: vs.send_message("cmd", 1), "[velstage] WebSocket连接无效，无法发送"),
    (lambda: vs.send_binary_message(b"x"), "[velstage] WebSocket连接无效，无法发送二进制消息"),
])
def test_no_socket_drops_with_a_verbose_only_warning(make_client, capsys, send, warning):
    import velmora.vl_core.print as printer
    assert send() is None
    assert capsys.readouterr().out == ""
    without_socket = make_client()
    core.socket_pools.pop(without_socket.id)
    without_socket.enter()
    printer.verbose = True
    try:
        assert send() is None
    finally:
        printer.verbose = False
        without_socket.leave()
    assert capsys.readouterr().out == f"{ESC}[92m{warning}{ESC}[0m\n"
    assert vs.message_queue.empty()
    assert vs.get_socket() is None


def test_failed_send_is_reported_and_the_next_item_still_goes(make_client, verbose, capsys):
    dead, alive = make_client(), make_client()
    dead.socket.closed = True
    for c, n in ((dead, 1), (alive, 2), (dead, 3), (alive, 4)):
        c.enter()
        vs.send_message("cmd", n)
        c.leave()
    drain_channel()
    assert [f["data"] for f in alive.socket.frames] == [2, 4]
    assert vs.message_queue._unfinished_tasks == 0
    line = f"{ESC}[92mWebSocket发送失败（连接可能已关闭）: socket closed{ESC}[0m\n"
    assert capsys.readouterr().out == line * 2


@pytest.mark.parametrize("item,error", [
    ("socket-slot", "'mutations'"),
    ((1, 2), "not enough values to unpack (expected 3, got 2)"),
    ((1, 2, 3, 4), "too many values to unpack (expected 3)"),
    (7, "cannot unpack non-iterable int object"),
])
def test_bad_items_are_dropped_with_the_error_text(client, verbose, capsys, item, error):
    if item == "socket-slot":
        item = (client.socket, "server_mutation", {"components": {}})
    vs.message_queue.put_nowait(item)
    vs.send_message("after", 1)
    drain_channel()
    assert client.socket.frames == [{"type": "server_command", "func": "after", "data": 1}]
    assert f"WebSocket发送失败（连接可能已关闭）: {error}" in capsys.readouterr().out


def test_unencodable_payloads_are_dropped_and_leave_the_encoder_usable(client, verbose, capsys):
    loop_ = []
    loop_.append(loop_)
    shared = {"k": 1}
    vs.send_message("cmd", [shared, loop_])
    vs.send_message("cmd", {(1, 2): "tuple key", "s": shared})
    vs.send_message("cmd", shared)
    drain_channel()
    # the object that was being encoded when a failure struck is no
    # "circular reference" afterwards
    assert client.socket.frames == [{"type": "server_command", "func": "cmd", "data": {"k": 1}}]
    out = capsys.readouterr().out
    assert "Circular reference detected" in out
    assert "keys must be str, int, float, bool or None, not tuple" in out


# --- the sender task ------------------------------------------------------

class StuckSocket:
    """A socket whose send never finishes."""

    def __init__(self):
        self.started = None

    async def send_text(self, text):
        self.started.set()
        await asyncio.Event().wait()


def test_cancelled_sender_counts_its_item_and_a_new_one_resumes(client):
    stuck = StuckSocket()

    async def scenario():
        stuck.started = asyncio.Event()
        vs.message_queue.put_nowait((stuck, "cmd", 0))
        vs.send_message("cmd", 1)
        vs.send_message("cmd", 2)
        task = asyncio.ensure_future(vs.background_send_task())
        await stuck.started.wait()
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        # the stuck item left the queue and is lost; it does not block join()
        assert vs.message_queue._unfinished_tasks == 2
        assert client.socket.frames == []
        task = asyncio.ensure_future(vs.background_send_task())
        await asyncio.wait_for(vs.message_queue.join(), 5)
        task.cancel()
        with contextlib.suppress(asyncio.CancelledError):
            await task

    run(scenario())
    assert [f["data"] for f in client.socket.frames] == [1, 2]


def test_sender_waits_on_an_empty_queue(client):
    async def scenario():
        task = asyncio.ensure_future(vs.background_send_task())
        await asyncio.sleep(0.01)
        assert not task.done()
        vs.send_message("late", 1)
        await asyncio.wait_for(vs.message_queue.join(), 5)
        task.cancel()
        with contextlib.suppress(asyncio.CancelledError):
            await task

    run(scenario())
    assert client.socket.frames == [{"type": "server_command", "func": "late", "data": 1}]


class ChattySocket:
    """A socket whose first send queues two more items (a text and a binary
    one) and lets the loop run before it finishes."""

    def __init__(self, target):
        self.target = target
        self.sent = 0

    async def send_text(self, text):
        self.target.deliver_text(text)
        self.sent += 1
        if self.sent == 1:
            vs.send_message("cmd", "during")
            vs.send_binary_message(b"\x01during")
        await asyncio.sleep(0)

    async def send_bytes(self, data):
        self.target.deliver_bytes(data)


def test_a_burst_keeps_its_order_with_items_queued_while_it_is_sent(client):
    chatty = ChattySocket(client.socket)
    core.socket_pools[client.id] = chatty
    try:
        for n in range(3):
            vs.send_message("cmd", n)
            vs.send_binary_message(bytes([n]))

        async def scenario():
            task = asyncio.ensure_future(vs.background_send_task())
            await asyncio.wait_for(vs.message_queue.join(), 5)
            vs.send_message("cmd", "after")  # the sender waits for it on an empty queue
            await asyncio.wait_for(vs.message_queue.join(), 5)
            task.cancel()
            with contextlib.suppress(asyncio.CancelledError):
                await task

        run(scenario())
    finally:
        core.socket_pools[client.id] = client.socket
    data = [f if isinstance(f, bytes) else f["data"] for f in client.socket.frames]
    assert data == [0, b"\x00", 1, b"\x01", 2, b"\x02", "during", b"\x01during", "after"]


def test_a_bounded_queue_lets_a_waiting_producer_go_as_items_are_taken(client, monkeypatch):
    async def scenario():
        queue = asyncio.Queue(2)
        monkeypatch.setattr(vs, "message_queue", queue)

        async def producer():
            for n in range(8):
                await queue.put((client.socket, "cmd", n))

        task = asyncio.ensure_future(vs.background_send_task())
        await asyncio.wait_for(producer(), 5)
        await asyncio.wait_for(queue.join(), 5)
        task.cancel()
        with contextlib.suppress(asyncio.CancelledError):
            await task

    run(scenario())
    assert [f["data"] for f in client.socket.frames] == list(range(8))


class EmptiedBetweenLooks(asyncio.Queue):
    """A queue that says it holds items once while it holds none."""

    lied = False

    def empty(self):
        if not self.lied and super().empty():
            self.lied = True
            return False
        return super().empty()


def queue_lying_in_its_own_attribute():
    """A plain asyncio.Queue whose object holds an `empty` of its own."""
    queue = asyncio.Queue()
    liar = EmptiedBetweenLooks()
    liar._queue = queue._queue  # the same items
    queue.empty = liar.empty
    return queue, liar


@pytest.mark.parametrize("own", [False, True], ids=["subclass", "the object's own attribute"])
def test_a_queue_emptied_between_two_looks_is_waited_on(client, monkeypatch, own):
    async def scenario():
        if own:
            queue, liar = queue_lying_in_its_own_attribute()
        else:
            queue = liar = EmptiedBetweenLooks()
        monkeypatch.setattr(vs, "message_queue", queue)
        task = asyncio.ensure_future(vs.background_send_task())
        await asyncio.sleep(0.01)
        assert liar.lied and not task.done()
        vs.send_message("late", 1)
        await asyncio.wait_for(queue.join(), 5)
        task.cancel()
        with contextlib.suppress(asyncio.CancelledError):
            await task

    run(scenario())
    assert client.socket.frames == [{"type": "server_command", "func": "late", "data": 1}]


# --- a push while the sender waits -----------------------------------------

class PacedSocket:
    """A socket that records each frame as its send starts; a send of a text
    in ``pause_on`` lets the loop run ``rounds`` times before it ends, and
    one in ``push_on`` queues a command of its own first."""

    def __init__(self, target, pause_on=(), push_on=(), rounds=3):
        self.target, self.pause_on, self.push_on, self.rounds = target, pause_on, push_on, rounds
        self.ended = []

    async def send_text(self, text):
        self.target.deliver_text(text)
        data = json.loads(text)["data"]
        if data in self.push_on:
            vs.send_message("cmd", f"pushed by {data}")
        if data in self.pause_on:
            for _ in range(self.rounds):
                await asyncio.sleep(0)
        self.ended.append(data)

    async def send_bytes(self, data):
        self.target.deliver_bytes(data)
        self.ended.append(bytes(data))


@pytest.mark.parametrize("send,expected", [
    (lambda: vs.send_message("cmd", 1), {"type": "server_command", "func": "cmd", "data": 1}),
    (lambda: vs.send_binary_message(b"\x00pcm"), b"\x00pcm"),
])
def test_a_push_while_the_sender_waits_reaches_the_socket_before_the_loop_runs_again(client, send, expected):
    async def scenario():
        async with idle_sender():
            send()
            # written within the push: nothing queued, nothing for join() to wait for
            assert client.socket.frames == [expected]
            assert vs.message_queue.empty() and vs.message_queue._unfinished_tasks == 0
            send()
            assert client.socket.frames == [expected, expected]

    run(scenario())


def test_a_send_that_suspends_ends_before_anything_pushed_after_it_is_sent(client):
    paced = PacedSocket(client.socket, pause_on={"slow"}, push_on={"slow"})
    core.socket_pools[client.id] = paced
    try:
        async def scenario():
            async with idle_sender():
                vs.send_message("cmd", "slow")
                vs.send_message("cmd", "next")
                vs.send_binary_message(b"\x01")
                assert paced.ended == []  # the first is still on its way
                await asyncio.wait_for(vs.message_queue.join(), 5)
                vs.send_message("cmd", "idle again")
                assert paced.ended[-1] == "idle again"

        run(scenario())
    finally:
        core.socket_pools[client.id] = client.socket
    # what the slow send pushed itself comes right after it
    assert paced.ended == ["slow", "pushed by slow", "next", b"\x01", "idle again"]
    assert [f if isinstance(f, bytes) else f["data"] for f in client.socket.frames] == paced.ended


def test_a_push_during_a_send_written_at_once_follows_it(client):
    paced = PacedSocket(client.socket, push_on={"first"})
    core.socket_pools[client.id] = paced
    try:
        async def scenario():
            async with idle_sender():
                vs.send_message("cmd", "first")
                # the send ended at once; what it pushed waits for the sender
                assert paced.ended == ["first"]
                await asyncio.wait_for(vs.message_queue.join(), 5)

        run(scenario())
    finally:
        core.socket_pools[client.id] = client.socket
    assert paced.ended == ["first", "pushed by first"]


def test_a_failed_send_written_at_once_is_reported_and_the_next_push_goes(make_client, verbose, capsys):
    dead, alive = make_client(), make_client()
    dead.socket.closed = True

    async def scenario():
        async with idle_sender():
            for c, n in ((dead, 1), (alive, 2), (dead, 3), (alive, 4)):
                c.enter()
                try:
                    vs.send_message("cmd", n)  # the failure does not reach the pusher
                finally:
                    c.leave()

    run(scenario())
    assert [f["data"] for f in alive.socket.frames] == [2, 4]
    line = f"{ESC}[92mWebSocket发送失败（连接可能已关闭）: socket closed{ESC}[0m\n"
    assert capsys.readouterr().out == line * 2


class InterruptingSocket:
    """A socket whose send hands the client back to its real socket, pushes
    there and is interrupted."""

    def __init__(self, client):
        self.client = client

    async def send_text(self, text):
        core.socket_pools[self.client.id] = self.client.socket
        vs.send_message("cmd", "pushed first")
        raise KeyboardInterrupt


def test_an_interrupt_in_a_send_written_at_once_reaches_the_pusher(client):
    core.socket_pools[client.id] = InterruptingSocket(client)
    try:
        async def scenario():
            async with idle_sender():
                with pytest.raises(KeyboardInterrupt):
                    vs.send_message("cmd", 1)
                await asyncio.wait_for(vs.message_queue.join(), 5)

        run(scenario())
    finally:
        core.socket_pools[client.id] = client.socket
    # what the interrupted send had pushed is not lost
    assert [f["data"] for f in client.socket.frames] == ["pushed first"]


def test_a_push_is_queued_behind_an_item_another_waiting_sender_was_woken_for(client):
    async def scenario():
        senders = [asyncio.ensure_future(vs.background_send_task()) for _ in range(2)]
        await asyncio.sleep(0)  # both wait on the empty queue
        vs.message_queue.put_nowait((client.socket, "cmd", "queued"))  # wakes one of them
        vs.send_message("cmd", "pushed")  # the other still waits, but the queue is not empty
        assert client.socket.frames == []
        await asyncio.wait_for(vs.message_queue.join(), 5)
        for task in senders:
            task.cancel()
        await asyncio.wait(senders)

    run(scenario())
    assert [f["data"] for f in client.socket.frames] == ["queued", "pushed"]


@pytest.mark.parametrize("case", ["sender cancelled", "another queue", "loop not running"])
def test_a_push_is_queued_unless_the_sender_waits_on_that_queue_on_the_running_loop(client, monkeypatch, case):
    async def start():
        task = asyncio.ensure_future(vs.background_send_task())
        await asyncio.sleep(0)
        return task

    async def push():
        vs.send_message("cmd", 1)

    task = run(start())
    try:
        if case == "sender cancelled":
            task.cancel()
            run(asyncio.wait([task]))
            run(push())
        elif case == "another queue":
            monkeypatch.setattr(vs, "message_queue", asyncio.Queue())
            run(push())
        else:
            vs.send_message("cmd", 1)
        assert client.socket.frames == [] and vs.message_queue.qsize() == 1
    finally:
        task.cancel()
        run(asyncio.wait([task]))
        monkeypatch.undo()
    drain_channel()
    assert [f["data"] for f in client.socket.frames] == ([] if case == "another queue" else [1])


# --- client lookups -------------------------------------------------------

def test_get_socket_and_true_clientid(client):
    assert vs.get_socket() is client.socket
    assert vs.get_true_clientid() is None  # no loop running here

    async def registered():
        core.tasks[id(asyncio.current_task())] = client.id
        try:
            return vs.get_true_clientid()
        finally:
            core.tasks.pop(id(asyncio.current_task()))

    async def unregistered():
        return vs.get_true_clientid()

    assert run(registered()) == client.id
    with pytest.raises(KeyError):
        run(unregistered())


# --- threads --------------------------------------------------------------

def test_worker_threads_keep_their_order_and_lose_nothing(client):
    threads, per_thread = 12, 150

    def worker(n):
        core.ctx_clientid.set(client.id)  # this thread's context
        for i in range(per_thread):
            vs.send_message("w", [n, i])
            if i % 50 == 0:
                vs.send_binary_message(bytes([n, i]))

    async def scenario():
        sender = asyncio.ensure_future(vs.background_send_task())
        loop = asyncio.get_running_loop()
        await asyncio.gather(*(loop.run_in_executor(None, worker, n) for n in range(threads)))
        await asyncio.wait_for(vs.message_queue.join(), 10)
        sender.cancel()
        with contextlib.suppress(asyncio.CancelledError):
            await sender

    run(scenario())
    texts = [f["data"] for f in client.socket.frames if isinstance(f, dict)]
    assert len(texts) == threads * per_thread
    for n in range(threads):
        assert [i for m, i in texts if m == n] == list(range(per_thread))
    blobs = [f for f in client.socket.frames if isinstance(f, bytes)]
    assert sorted(blobs) == sorted(bytes([n, i]) for n in range(threads) for i in (0, 50, 100))


def test_plain_threads_while_the_loop_is_idle(client):
    # the loop is stopped between drains: items handed over from other
    # threads wait for it and come out in each thread's order
    drain_channel()

    def worker(n):
        core.ctx_clientid.set(client.id)
        for i in range(100):
            vs.send_message("p", [n, i])

    ts = [threading.Thread(target=worker, args=(n,)) for n in range(8)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    data = [f["data"] for f in client.frames()]
    assert len(data) == 800
    for n in range(8):
        assert [i for m, i in data if m == n] == list(range(100))


def test_items_handed_to_a_closed_loop_wait_in_the_queue():
    import subprocess
    import sys
    import textwrap
    code = textwrap.dedent("""
        import asyncio, contextlib, threading
        import velmora
        from velmora import velstage as vs
        from velmora.vl_core import main as core

        class Sock:
            async def send_text(self, t): pass
            async def send_bytes(self, b): pass

        core.new_client("c", Sock())
        loop = asyncio.new_event_loop()

        async def briefly():
            task = asyncio.ensure_future(vs.background_send_task())
            await asyncio.sleep(0.01)
            task.cancel()
            with contextlib.suppress(asyncio.CancelledError):
                await task

        loop.run_until_complete(briefly())
        done = []

        def worker():
            core.ctx_clientid.set("c")
            vs.send_message("one", 1)  # the loop is idle: handed over, waits
            done.append(1)

        t = threading.Thread(target=worker); t.start(); t.join()
        assert vs.message_queue.qsize() == 0
        loop.close()  # the hand-over never runs now

        def worker2():
            core.ctx_clientid.set("c")
            vs.send_message("two", 2)

        t = threading.Thread(target=worker2); t.start(); t.join()
        items = [func for _, func, _ in vs.message_queue._queue]
        assert items == ["one", "two"], items
    """)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr


def _random_payload(rng, depth=0):
    import enum

    class Colour(enum.IntEnum):
        RED = 7

    class Text(str):
        def __str__(self):
            return "not this"

    class Number(float):
        def __repr__(self):
            return "not this"

    class Mapping(dict):
        pass

    class Items(list):
        pass

    def text():
        alphabet = ["a", "Z", " ", '"', "\\", "/", "\n", "\t", "\x00", "\x1f", "\x7f", "é", "€",
                    "\u2028", "\ud800", "😀", "𝄞", "NaN", "Infinity"]
        return "".join(rng.choice(alphabet) for _ in range(rng.randint(0, 6)))

    def scalar():
        return rng.choice([
            None, True, False, 0, -1, 2**31, -2**63, 10**40, Colour.RED,
            0.0, -0.0, 1.5, 1e16, 1e-7, 123456789.125, 5e-324, rng.random() * 10**rng.randint(-20, 20),
            Number(2.5), text(), Text("sub"), b"bytes", {1, 2}, object(), len,
        ])

    if depth > 3 or rng.random() < 0.3:
        return scalar()
    kind = rng.choice(["dict", "list", "tuple", "mapping", "items"])
    n = rng.randint(0, 4)
    if kind in ("dict", "mapping"):
        d = Mapping() if kind == "mapping" else {}
        for _ in range(n):
            k = rng.choice([text(), rng.randint(-5, 5), rng.random(), True, False, None,
                            Colour.RED, Text("k"), Number(0.5)])
            d[k] = _random_payload(rng, depth + 1)
        return d
    items = [_random_payload(rng, depth + 1) for _ in range(n)]
    return {"list": items, "tuple": tuple(items), "items": Items(items)}[kind]


def test_frames_are_what_json_dumps_writes_for_random_payloads(client):
    import random
    rng = random.Random(20261218)
    payloads = [_random_payload(rng) for _ in range(400)]
    for data in payloads:
        vs.send_message("cmd", data)
    drain_channel()
    assert len(client.socket.texts) == len(payloads)
    for data, text in zip(payloads, client.socket.texts):
        assert text == reference({"type": "server_command", "func": "cmd", "data": data})


def test_deep_nesting_is_a_reported_error_not_a_crash(client, verbose, capsys):
    deep = []
    for _ in range(100_000):
        deep = [deep]
    vs.send_message("deep", deep)
    vs.send_message("after", 1)
    drain_channel()
    assert client.socket.frames == [{"type": "server_command", "func": "after", "data": 1}]
    assert "maximum recursion depth exceeded while encoding a JSON object" in capsys.readouterr().out
