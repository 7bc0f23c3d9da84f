"""A tab that stops reading must cost only itself: the other tabs' frames go
out, and what waits for the stalled tab is bounded."""
import asyncio

import pytest

from velmora.host import server
from velmora.host.outbox import SharedSender


class StalledWebSocket:
    """A peer that never reads: every send waits forever."""

    def __init__(self):
        self.sent = []
        self.closed_with = None

    async def send(self, message):
        if message["type"] == "websocket.close":
            self.closed_with = message.get("code")
            return
        self.sent.append(message)
        await asyncio.Event().wait()


class ReadingWebSocket:
    def __init__(self):
        self.sent = []
        self.got = asyncio.Event()

    async def send(self, message):
        self.sent.append(message)
        self.got.set()


def test_sending_to_a_stalled_tab_does_not_wait_for_it():
    async def scenario():
        sock = server.ClientSocket(StalledWebSocket())
        for _ in range(10):
            await asyncio.wait_for(sock.send_text("frame"), 10.0)  # it does not wait at all
        sock.discard()

    asyncio.run(scenario())


@pytest.mark.parametrize("send", ["send_text", "send_bytes"])
def test_a_stalled_tab_is_dropped_once_its_backlog_passes_the_limit(send, monkeypatch):
    monkeypatch.setattr(server.ClientSocket, "max_pending_bytes", 10_000)

    async def scenario():
        ws = StalledWebSocket()
        sock = server.ClientSocket(ws)
        payload = "x" * 1000 if send == "send_text" else b"x" * 1000
        with pytest.raises(RuntimeError, match="too slow"):
            for _ in range(100):
                await getattr(sock, send)(payload)
        assert sock.closed and sock.pending_bytes == 0
        await asyncio.sleep(0.01)
        assert ws.closed_with == 1013
        with pytest.raises(RuntimeError):
            await getattr(sock, send)(payload)

    asyncio.run(scenario())


def test_frames_to_a_tab_keep_their_order():
    async def scenario():
        ws = ReadingWebSocket()
        sock = server.ClientSocket(ws)
        for i in range(50):
            await sock.send_text(str(i))
        await sock.send_bytes(b"end")
        while len(ws.sent) < 51:
            await asyncio.sleep(0.001)
        assert [m.get("text") for m in ws.sent[:50]] == [str(i) for i in range(50)]
        assert ws.sent[50]["bytes"] == b"end"
        sock.discard()

    asyncio.run(scenario())


def test_a_tab_that_went_idle_gets_its_next_frames_in_order():
    async def scenario():
        ws = ReadingWebSocket()
        sock = server.ClientSocket(ws)
        for burst in range(3):
            for i in range(3):
                await sock.send_text(f"{burst}.{i}")
            while sock.pending_bytes:
                await asyncio.sleep(0.001)
            await asyncio.sleep(0.001)  # the writer is done: the tab is idle
        assert [m["text"] for m in ws.sent] == [f"{b}.{i}" for b in range(3) for i in range(3)]
        sock.discard()
        with pytest.raises(RuntimeError, match="closed"):
            await sock.send_text("late")
        assert len(ws.sent) == 9

    asyncio.run(scenario())


def test_the_shared_sender_keeps_serving_other_tabs_past_a_stalled_one():
    velstage = pytest.importorskip("velmora.velstage")

    async def scenario():
        sender = SharedSender(velstage)
        assert sender.start()
        queue = velstage.message_queue
        stalled, reading = server.ClientSocket(StalledWebSocket()), ReadingWebSocket()
        healthy = server.ClientSocket(reading)
        try:
            queue.put_nowait((stalled, "notify", {"n": 1}))
            queue.put_nowait((healthy, "notify", {"n": 2}))
            await asyncio.wait_for(reading.got.wait(), 30.0)
        finally:
            await sender.stop()
            stalled.discard()
            healthy.discard()

    asyncio.run(scenario())


def test_a_tab_that_reads_keeps_up_with_a_burst_past_the_limit(monkeypatch):
    monkeypatch.setattr(server.ClientSocket, "max_pending_bytes", 20_000)
    monkeypatch.setattr(server.ClientSocket, "yield_above_bytes", 2_000)

    async def scenario():
        ws = ReadingWebSocket()
        sock = server.ClientSocket(ws)
        for _ in range(200):  # 200 kB in one go, ten times the limit
            await sock.send_bytes(b"x" * 1000)
        while sock.pending_bytes:
            await asyncio.sleep(0)
        assert not sock.closed and len(ws.sent) == 200
        sock.discard()

    asyncio.run(scenario())
