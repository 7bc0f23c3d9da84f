"""Cost of a tab's outbox: frames through ``ClientSocket`` (queued in the
tab's own outbox, written by its writer task) against awaiting the
WebSocket's send directly, the baseline without the outbox."""
import asyncio
import time

from velmora.host.server import ClientSocket


class NullWebSocket:
    async def send(self, message):
        await asyncio.sleep(0)


async def direct(ws, n, text):
    for _ in range(n):
        await ws.send({"type": "websocket.send", "text": text})


async def through_outbox(ws, n, text):
    sock = ClientSocket(ws)
    for _ in range(n):
        await sock.send_text(text)
    while sock.pending_bytes:
        await asyncio.sleep(0)
    sock.discard()


def timed(fn, n, text):
    start = time.perf_counter()
    asyncio.run(fn(NullWebSocket(), n, text))
    return time.perf_counter() - start


def main():
    n = 200_000
    for size in (64, 4096):
        text = "x" * size
        base = min(timed(direct, n, text) for _ in range(3))
        box = min(timed(through_outbox, n, text) for _ in range(3))
        print(f"{size:5d}-char frames: direct {base / n * 1e6:.2f} us, outbox {box / n * 1e6:.2f} us, "
              f"ratio {box / base:.2f}")


if __name__ == "__main__":
    main()
