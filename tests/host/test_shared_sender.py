"""The process has one outgoing queue while hosts come and go with their
loops: each host's sender must get every frame queued for its tabs, whatever
loop waited on the queue before."""
import asyncio
import contextlib
import json
import logging
import threading
import time

import pytest

from velmora.host.outbox import ClientSocket, SharedSender

velstage = pytest.importorskip("velmora.velstage")


class RecordingWebSocket:
    def __init__(self):
        self.texts = []

    async def send(self, message):
        self.texts.append(message.get("text"))


def numbers(ws):
    return [json.loads(t)["data"]["n"] for t in ws.texts]


async def until(predicate, seconds=30.0):
    # by the clock, not by a count of pauses: a busy machine stretches each pause
    # and may hold the sender up for seconds
    give_up = time.monotonic() + seconds
    while not predicate():
        if time.monotonic() > give_up:
            raise AssertionError("timed out")
        await asyncio.sleep(0.005)


async def deliver(sock, ws, n):
    """Queue frame number ``n`` for ``sock`` and wait until its peer ``ws`` got it."""
    velstage.message_queue.put_nowait((sock, "notify", {"n": n}))
    await until(lambda: n in numbers(ws))


@contextlib.asynccontextmanager
async def sending():
    """A host's sender running on this loop for the block."""
    sender = SharedSender(velstage)
    assert sender.start()
    try:
        yield sender
    finally:
        await sender.stop()


@contextlib.asynccontextmanager
async def tab_of(ws):
    sock = ClientSocket(ws)
    try:
        yield sock
    finally:
        sock.discard()


@pytest.fixture(autouse=True)
def own_queue(monkeypatch):
    monkeypatch.setattr(velstage, "message_queue", asyncio.Queue())


def test_a_later_loop_sends_what_waits_and_what_comes():
    async def wait_once():
        # an earlier loop waited on the empty queue: it is bound to that loop
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(velstage.message_queue.get(), 0.01)

    asyncio.run(wait_once())
    ws = RecordingWebSocket()

    async def serve():
        async with tab_of(ws) as sock:
            velstage.message_queue.put_nowait((sock, "notify", {"n": 1}))
            async with sending():
                await deliver(sock, ws, 2)
                # the sender waits on the empty queue now, and is woken by the next item
                await asyncio.sleep(0.01)
                await deliver(sock, ws, 3)

    asyncio.run(serve())
    assert numbers(ws) == [1, 2, 3]
    # and once more on yet another loop, after the last one stopped
    ws.texts.clear()
    asyncio.run(serve())
    assert numbers(ws) == [1, 2, 3]


def test_one_of_two_hosts_on_a_loop_stopping_leaves_the_other_sending():
    ws = RecordingWebSocket()

    async def scenario():
        async with tab_of(ws) as sock, sending():
            async with sending():
                pass
            await asyncio.sleep(0.01)
            await deliver(sock, ws, 1)

    asyncio.run(scenario())
    assert numbers(ws) == [1]


def test_a_host_on_another_running_loop_does_not_take_the_queue(caplog):
    ws = RecordingWebSocket()
    started, finish = threading.Event(), threading.Event()

    async def first_host():
        async with tab_of(ws) as sock, sending():
            started.set()
            while not finish.is_set():
                await asyncio.sleep(0.005)
            await deliver(sock, ws, 1)

    thread = threading.Thread(target=asyncio.run, args=(first_host(),))
    thread.start()
    try:
        assert started.wait(5)

        async def second_host():
            return SharedSender(velstage).start()

        with caplog.at_level(logging.ERROR, logger="velmora.host"):
            assert asyncio.run(second_host()) is False
    finally:
        finish.set()
        thread.join(10)
    assert numbers(ws) == [1]
    assert "another running event loop" in caplog.text
