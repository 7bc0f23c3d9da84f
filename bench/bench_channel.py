"""The outgoing channel: queuing from the loop and from worker threads, and
the sender's frame encoding, against plain-Python equivalents and json.dumps.

    .venv/bin/python bench/bench_channel.py [--quick]
"""
import asyncio
import contextlib
import json
import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

import velmora  # noqa: E402,F401
from velmora import velstage as vs  # noqa: E402
from velmora.vl_core import main as core  # noqa: E402

QUICK = "--quick" in sys.argv
N = 20_000 if QUICK else 200_000
FRAMES = 2_000 if QUICK else 20_000


class NullSocket:
    # no __weakref__: the channel cannot remember what such a socket holds,
    # so every record goes to it whole (what json.dumps is compared with)
    __slots__ = ("count", "bytes")

    def __init__(self):
        self.count = 0
        self.bytes = 0

    async def send_text(self, text):
        self.count += 1
        self.bytes += len(text)

    async def send_bytes(self, data):
        self.count += 1


def best(fn, repeat=3):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def typical_mutation(n_components=20):
    components = {}
    for i in range(n_components):
        cid = f"vl{i}"
        components[cid] = {
            "id": cid, "type": "vuetify", "page": "second_reports___daily", "parent": None,
            "content": {
                "template": '<v-btn :color="data.color" \\@click="onserver(\'click\')">'
                            "{{ data.label }}</v-btn>",
                "options": {"data": {"label": f"按钮 {i}", "color": "primary", "size": 14,
                                     "items": [1, 2.5, "x"], "_css": ".a{color:red}"},
                            "visible": True, "handlers": {"click": print}},
            },
            "initial_data": None,
        }
    return {"mutations": [{"id": "vl1", "key": "value", "value": 3}], "components": components}


def bench_queueing(loop, socket, client):
    queue = vs.message_queue
    data = {"title": "x", "msg": "y"}
    send = vs.send_message

    def native():
        for _ in range(N):
            send("notify", data)
        while not queue.empty():
            queue.get_nowait()
            queue.task_done()

    pools = core.socket_pools
    ctx = core.ctx_clientid

    def python_equivalent():
        q = queue
        for _ in range(N):
            s = pools.get(ctx.get())
            if s is not None:
                q.put_nowait((s, "notify", data))
        while not q.empty():
            q.get_nowait()
            q.task_done()

    t_native = best(native)
    t_python = best(python_equivalent)
    print(f"send_message on the loop thread: {N / t_native:12,.0f} items/s"
          f"   plain-Python put: {N / t_python:12,.0f} items/s   ratio {t_python / t_native:.2f}x")
    return N / t_native


def run_sender(loop, until):
    async def main():
        task = asyncio.ensure_future(vs.background_send_task())
        try:
            await until()
            await vs.message_queue.join()
        finally:
            task.cancel()
            with contextlib.suppress(asyncio.CancelledError):
                await task
    loop.run_until_complete(main())


def bench_threads(loop, socket, client, loop_rate):
    threads = 8
    per_thread = N // threads
    data = {"title": "x"}

    def worker():
        core.ctx_clientid.set(client)
        for _ in range(per_thread):
            vs.send_message("notify", data)

    async def workers():
        await asyncio.gather(*(loop.run_in_executor(None, worker) for _ in range(threads)))

    socket.count = 0
    t0 = time.perf_counter()
    run_sender(loop, workers)
    elapsed = time.perf_counter() - t0
    assert socket.count == threads * per_thread, socket.count

    async def loop_only():
        core.ctx_clientid.set(client)
        for _ in range(threads * per_thread):
            vs.send_message("notify", data)

    socket.count = 0
    t1 = time.perf_counter()
    run_sender(loop, loop_only)
    elapsed_loop = time.perf_counter() - t1
    total = threads * per_thread
    print(f"{threads} worker threads, queued and sent: {total / elapsed:12,.0f} items/s"
          f"   same from the loop: {total / elapsed_loop:12,.0f} items/s"
          f"   ratio {elapsed_loop / elapsed:.2f}x")


def bench_encoding(loop, socket, client):
    payload = typical_mutation()
    frame = {"type": "server_mutation", "mutations": payload["mutations"],
             "components": payload["components"]}
    text = json.dumps(frame, default=lambda o: True)
    size = len(text)

    def dumps_floor():
        fallback = lambda o: True  # noqa: E731
        for _ in range(FRAMES):
            json.dumps(frame, default=fallback)

    async def queue_frames():
        for _ in range(FRAMES):
            vs.send_message("server_mutation", payload)

    def native_sender():
        socket.count = socket.bytes = 0
        run_sender(loop, queue_frames)
        assert socket.count == FRAMES and socket.bytes == FRAMES * size

    async def python_sender_loop(queue, sock_bytes):
        fallback = lambda o: True  # noqa: E731
        while True:
            sock, func, data = await queue.get()
            try:
                if func == "server_mutation":
                    obj = {"type": "server_mutation", "mutations": data["mutations"],
                           "components": data["components"]}
                else:
                    obj = {"type": "server_command", "func": func, "data": data}
                await sock.send_text(json.dumps(obj, default=fallback))
            except Exception:
                pass
            queue.task_done()

    def python_sender():
        socket.count = socket.bytes = 0

        async def main():
            task = asyncio.ensure_future(python_sender_loop(vs.message_queue, socket))
            await queue_frames()
            await vs.message_queue.join()
            task.cancel()
            with contextlib.suppress(asyncio.CancelledError):
                await task
        loop.run_until_complete(main())

    class HoldingSocket(NullSocket):
        """A tab's socket: the channel remembers which records it holds."""
        __slots__ = ("__weakref__",)

    holding = HoldingSocket()

    def native_sender_to_holding_tab():
        core.socket_pools[client] = holding
        try:
            holding.count = holding.bytes = 0
            run_sender(loop, queue_frames)
            assert holding.count == FRAMES
        finally:
            core.socket_pools[client] = socket

    t_floor = best(dumps_floor)
    t_native = best(native_sender)
    t_python = best(python_sender)
    t_holding = best(native_sender_to_holding_tab)
    print(f"server_mutation frame of {size:,} bytes:")
    print(f"  json.dumps alone (floor): {FRAMES / t_floor:10,.0f} frames/s "
          f"{FRAMES * size / t_floor / 1e6:8.1f} MB/s")
    print(f"  native sender, queued and sent: {FRAMES / t_native:10,.0f} frames/s "
          f"{FRAMES * size / t_native / 1e6:8.1f} MB/s   vs floor {t_floor / t_native:.2f}x")
    print(f"  plain-Python sender, same path: {FRAMES / t_python:10,.0f} frames/s "
          f"{FRAMES * size / t_python / 1e6:8.1f} MB/s   native vs it {t_python / t_native:.2f}x")
    print(f"  native sender to a tab holding the records (sent again as the data items that changed): "
          f"{FRAMES / t_holding:10,.0f} frames/s, {holding.bytes / max(holding.count, 1):,.0f} bytes/frame"
          f"   vs whole {t_native / t_holding:.2f}x")


def main():
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    socket = NullSocket()
    client = "bench-client"
    core.new_client(client, socket)
    token = core.ctx_clientid.set(client)
    try:
        rate = bench_queueing(loop, socket, client)
        bench_threads(loop, socket, client, rate)
        bench_encoding(loop, socket, client)
    finally:
        core.ctx_clientid.reset(token)
        core.drop_client(client)
        loop.close()


if __name__ == "__main__":
    main()
