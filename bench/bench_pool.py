"""Synchronous handlers under load: the pool they run on, sized for waiting.

Synchronous handlers run on the event loop's default thread pool, and they
mostly wait (files, databases, web requests). Two scenes, each run with the
pool asyncio would make by itself (min(32, cores + 4) threads) and with the
one the server makes (``config.worker_threads``):

- held up: W tabs sit in a handler that waits HOLD seconds; then another
  tab clicks a handler that returns at once. Printed: how long that click
  waited for its handler to start.
- load: T tabs click at once, R rounds, each handler waiting IO seconds.
  Printed: events per second and the median latency from click to the
  handler's end.

The server's pool (``WorkerPool``) is also set beside a standard
``ThreadPoolExecutor`` of the same size.

In process, through the real dispatcher (velmora.vl_modules.handlers), so
every event pays the worker hop and the page refresh.

    python bench/bench_pool.py [--quick]
"""
import asyncio
import os
import statistics
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))

import velmora  # noqa: E402,F401  (aliases)
from velmora.vl_core import main as core  # noqa: E402
from velmora.vl_modules import handlers  # noqa: E402
import velstage as vl  # noqa: E402
from tests.worker_spy import spying_thread  # noqa: E402

QUICK = "--quick" in sys.argv
WAITING, HOLD = (40, 1.0) if QUICK else (60, 2.0)
TABS, ROUNDS, IO = (100, 3, 0.02) if QUICK else (200, 5, 0.02)


class Socket:
    async def send_text(self, text):
        pass

    async def send_bytes(self, data):
        pass


def tab(name, handler):
    state = core.new_client(name, Socket())
    token = core.ctx_clientid.set(name)
    try:
        record = core.getcm().add_component("vuetify", content={"template": "<div/>", "options": {}},
                                            handlers={"click": handler})
    finally:
        core.ctx_clientid.reset(token)
    return state, record["id"]


async def click(state, cid):
    token = core.ctx_clientid.set(state.clientid)  # as the host does for each tab's request
    try:
        await handlers.handle_component_event(state, cid, "click", None, {}, None)
    finally:
        core.ctx_clientid.reset(token)


def collect_futures():
    """Spy on vl.thread to wait for the worker jobs a dispatch starts."""
    futures = []
    real = vl.thread
    vl.thread = spying_thread(real, futures)
    return futures, lambda: setattr(vl, "thread", real)


async def held_up(prefix):
    release = threading.Event()
    for i in range(WAITING):
        state, cid = tab(f"{prefix}-wait-{i}", lambda: release.wait(HOLD))
        await click(state, cid)
    ran = []
    state, cid = tab(f"{prefix}-quick", lambda: ran.append(time.perf_counter()))
    start = time.perf_counter()
    await click(state, cid)
    while not ran:
        await asyncio.sleep(0.001)
    release.set()
    return ran[0] - start


async def load(prefix):
    futures, restore = collect_futures()
    try:
        tabs = [tab(f"{prefix}-tab-{i}", lambda: time.sleep(IO)) for i in range(TABS)]
        latencies = []
        start = time.perf_counter()
        for _ in range(ROUNDS):
            # every tab clicks; each click is a task, as the host runs them
            tasks = []
            for state, cid in tabs:
                t = time.perf_counter()
                await click(state, cid)
                fut = futures.pop()
                tasks.append((t, fut))
            for t, fut in tasks:
                await fut
                latencies.append(time.perf_counter() - t)
        elapsed = time.perf_counter() - start
        return TABS * ROUNDS / elapsed, statistics.median(latencies)
    finally:
        restore()


def run(pool_size, label, standard=True):
    loop = asyncio.new_event_loop()
    if pool_size is not None:
        make = ThreadPoolExecutor if standard else core.WorkerPool
        loop.set_default_executor(make(pool_size, thread_name_prefix="asyncio"))
    try:
        wait = loop.run_until_complete(held_up(label))
        rate, p50 = loop.run_until_complete(load(label))
    finally:
        loop.run_until_complete(loop.shutdown_default_executor())
        loop.close()
    return wait, rate, p50


def main():
    asyncio_default = min(32, (os.cpu_count() or 1) + 4)
    rows = [(f"asyncio's own pool ({asyncio_default} threads)", asyncio_default),
            (f"server pool (config.worker_threads = {core.config.worker_threads})", None),
            (f"ThreadPoolExecutor({core.config.worker_threads})", core.config.worker_threads)]
    results = {}
    for label, size in rows + rows[::-1]:  # interleaved, twice each
        results.setdefault(label, []).append(run(size, label.split()[0][:8], standard=size is not None))
    print(f"{WAITING} tabs in a {HOLD:.0f} s handler, then one quick click; "
          f"{TABS} tabs x {ROUNDS} rounds of {IO * 1000:.0f} ms handlers")
    print(f"{'pool':48} {'quick click waited':>18} {'events/s':>9} {'p50 ms':>7}")
    for label, _ in rows:
        rs = results[label]
        wait = statistics.median(r[0] for r in rs)
        rate = statistics.median(r[1] for r in rs)
        p50 = statistics.median(r[2] for r in rs)
        print(f"{label:48} {wait * 1000:15.1f} ms {rate:9.0f} {p50 * 1000:7.1f}")
    small, big, standard = (results[label] for label, _ in rows)
    print(f"ratio server/asyncio pool: quick-click wait "
          f"{statistics.median(r[0] for r in big) / statistics.median(r[0] for r in small):.3f}, "
          f"events/s {statistics.median(r[1] for r in big) / statistics.median(r[1] for r in small):.1f}x")
    print(f"ratio server pool/ThreadPoolExecutor of the same size: "
          f"events/s {statistics.median(r[1] for r in big) / statistics.median(r[1] for r in standard):.2f}x, "
          f"p50 {statistics.median(r[2] for r in big) / statistics.median(r[2] for r in standard):.2f}")


if __name__ == "__main__":
    main()
