"""The floor of a worker hop on this machine, and what a click pays above it.

A synchronous handler runs on a worker thread: the event loop hands the call
to a pool thread and waits for the answer. How little that can cost is a
matter of the machine and the interpreter, not of the framework, so the
floor is measured with nothing but the standard library:

- ping-pong: two threads, two ``queue.SimpleQueue``s, no event loop: one
  value there and back (the least a thread hop costs);
- thread + pipe: a dedicated thread on a SimpleQueue that wakes the loop
  through a pipe watched with ``add_reader`` (no asyncio hand-over);
- pool + wake-up: the loop submits to a ``ThreadPoolExecutor`` and the
  worker wakes the loop with ``call_soon_threadsafe`` setting a loop future
  (the least an asyncio loop can do for a pool job);
- the same through the server's ``WorkerPool.run_soon`` (no executor
  future, no work item);
- run_in_executor: asyncio's own way (a concurrent future chained to a loop
  future), on a standard pool and on a ``WorkerPool``;
- dispatcher, inline: a click through ``handle_component_event`` whose
  handler runs on the loop (syncdispatch), page refresh included;
- dispatcher, worker: the same click on the threaded dispatcher (handler on
  the pool, refresh on the worker, the result handed back), with the
  standard ``ThreadPoolExecutor`` and with the server's ``WorkerPool`` as
  the loop's default executor.

Each figure is the median of interleaved batches, in microseconds per round
trip; the last lines give the hop of a worker click (over the inline click)
with each pool, and the one pool's click over the other's, then the spread
of single worker clicks on the WorkerPool: a batch's mean is mostly made by
its slowest few clicks (a wait for the job in vain, a hand-over not waited
for), so the share of clicks over 100 us and what they cost show whether the
quick hand-over is the one taken. Then how often the WorkerPool moved its
worker to another CPU: two virtual CPUs may share one core of the host, and
then a worker spinning beside the loop halves the speed of both.

    python bench/bench_hop.py [--quick]
"""
import asyncio
import os
import queue
import statistics
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))

import velmora  # noqa: E402,F401  (aliases)
from velmora.vl_core import main as core  # noqa: E402
from velmora.vl_modules import handlers, syncdispatch  # noqa: E402
import velstage as vl  # noqa: E402
from tests.worker_spy import spying_thread  # noqa: E402

QUICK = "--quick" in sys.argv
N, ROUNDS = (500, 3) if QUICK else (2000, 7)


def ping_pong(n):
    there, back = queue.SimpleQueue(), queue.SimpleQueue()

    def echo():
        while (v := there.get()) is not None:
            back.put(v)
    t = threading.Thread(target=echo)
    t.start()
    start = time.perf_counter()
    for i in range(n):
        there.put(i)
        back.get()
    elapsed = time.perf_counter() - start
    there.put(None)
    t.join()
    return elapsed / n


async def pool_wakeup(n, pool):
    loop = asyncio.get_running_loop()

    def job(future):
        loop.call_soon_threadsafe(future.set_result, None)
    start = time.perf_counter()
    for _ in range(n):
        future = loop.create_future()
        pool.submit(job, future)
        await future
    return (time.perf_counter() - start) / n


async def run_soon_wakeup(n, pool):
    """The server's pool: its future-less entry, the same wake-up."""
    loop = asyncio.get_running_loop()

    def job():
        loop.call_soon_threadsafe(future.set_result, None)
    start = time.perf_counter()
    for _ in range(n):
        future = loop.create_future()
        pool.run_soon(job)
        await future
    return (time.perf_counter() - start) / n


async def thread_pipe_wakeup(n):
    """A dedicated thread blocked on a SimpleQueue that wakes the loop by
    writing a pipe the loop watches (no asyncio hand-over at all)."""
    loop = asyncio.get_running_loop()
    jobs = queue.SimpleQueue()
    r, w = os.pipe()
    os.set_blocking(r, False)
    box = []

    def worker():
        while jobs.get() is not None:
            os.write(w, b"x")

    def readable():
        os.read(r, 64)
        box.pop().set_result(None)
    loop.add_reader(r, readable)
    t = threading.Thread(target=worker)
    t.start()
    start = time.perf_counter()
    for _ in range(n):
        box.append(loop.create_future())
        jobs.put(1)
        await box[0]
    elapsed = time.perf_counter() - start
    jobs.put(None)
    t.join()
    loop.remove_reader(r)
    os.close(r)
    os.close(w)
    return elapsed / n


async def executor_round_trip(n, pool):
    loop = asyncio.get_running_loop()
    start = time.perf_counter()
    for _ in range(n):
        await loop.run_in_executor(pool, int)
    return (time.perf_counter() - start) / n


class Socket:
    async def send_text(self, text):
        pass

    async def send_bytes(self, data):
        pass


def click_page():
    """A label and a button whose handler sets the label's text."""
    state = core.new_client("hop", Socket())
    core.ctx_clientid.set("hop")
    core.context_page.set("main")
    label = vl.text("0", tag="p")
    count = [0]

    def on_click(e):
        count[0] += 1
        label.value = str(count[0])
    vl.button("Click", onclick=on_click)
    bid = next(cid for cid, r in core.cm_pools["hop"].components.items() if r.get("handlers"))
    return state, bid


async def dispatcher_clicks(n, module, state, bid, pool=None):
    """Clicks until the handler's work is done and its frames are sent, on
    the given default executor."""
    loop = asyncio.get_running_loop()
    if pool is not None:
        loop._default_executor = pool
    futures = []
    real = vl.thread
    vl.thread = spying_thread(real, futures)
    try:
        start = time.perf_counter()
        for _ in range(n):
            await module.handle_component_event(state, bid, "click", None, {}, None)
            while futures:
                await futures.pop()
            await vl.message_queue.join()
        return (time.perf_counter() - start) / n
    finally:
        vl.thread = real


async def click_times(n, module, state, bid, pool, spare):
    """Each click's own time (as dispatcher_clicks, one by one); ``spare``
    gets the pool's answer to whether CPUs are spare every 50 clicks."""
    loop = asyncio.get_running_loop()
    loop._default_executor = pool
    futures, times = [], []
    real = vl.thread
    vl.thread = spying_thread(real, futures)
    try:
        for _ in range(n):
            start = time.perf_counter()
            await module.handle_component_event(state, bid, "click", None, {}, None)
            while futures:
                await futures.pop()
            await vl.message_queue.join()
            times.append((time.perf_counter() - start) * 1e6)
            if len(times) % 50 == 0:
                spare.append(pool._jobs.spare_cpus)
        return times
    finally:
        vl.thread = real


def spread_line(times):
    xs = sorted(times)
    at = lambda q: xs[min(len(xs) - 1, int(q * len(xs)))]  # noqa: E731
    slow = [x for x in xs if x > 100]
    return (f"p50 {at(0.5):.1f}  p90 {at(0.9):.1f}  p99 {at(0.99):.1f}  mean {statistics.mean(xs):.1f} us; "
            f"{len(slow) / len(xs):.1%} over 100 us, {sum(slow) / sum(xs):.0%} of the time")


async def measure():
    pool = ThreadPoolExecutor(4)
    standard = ThreadPoolExecutor(4, thread_name_prefix="asyncio")
    server = core.WorkerPool(4, thread_name_prefix="asyncio")
    sender = asyncio.ensure_future(vl.background_send_task())
    state, bid = click_page()
    cases = {
        "ping-pong (two threads, no loop)": lambda: asyncio.to_thread(ping_pong, N),
        "thread + pipe wake-up": lambda: thread_pipe_wakeup(N),
        "pool + call_soon_threadsafe": lambda: pool_wakeup(N, pool),
        "WorkerPool.run_soon + call_soon_threadsafe": lambda: run_soon_wakeup(N, server),
        "run_in_executor": lambda: executor_round_trip(N, pool),
        "run_in_executor, WorkerPool": lambda: executor_round_trip(N, server),
        "dispatcher, handler inline": lambda: dispatcher_clicks(N, syncdispatch, state, bid),
        "dispatcher, worker, ThreadPoolExecutor": lambda: dispatcher_clicks(N, handlers, state, bid, standard),
        "dispatcher, worker, WorkerPool": lambda: dispatcher_clicks(N, handlers, state, bid, server),
    }
    for make in cases.values():  # warm-up (the first refresh sends the page)
        await make()
    times = {name: [] for name in cases}
    for r in range(ROUNDS):
        for name in (list(cases) if r % 2 == 0 else list(cases)[::-1]):
            times[name].append(await cases[name]() * 1e6)
    spare = []
    spread = await click_times(N * ROUNDS, handlers, state, bid, server, spare)
    moves = server._jobs.moves
    sender.cancel()
    for p in (pool, standard, server):
        p.shutdown()
    return {name: statistics.median(xs) for name, xs in times.items()}, spread, spare, moves


def reference_ms():
    """A pure-Python loop's time: the speed of this CPU at the moment (a
    virtual machine's CPUs may run at half speed while its host is busy)."""
    best = float("inf")
    for _ in range(5):
        start = time.perf_counter()
        total = 0
        for i in range(200_000):
            total += i * i
        best = min(best, time.perf_counter() - start)
    return best * 1e3


def main():
    before = reference_ms()
    result, spread, spare, moves = asyncio.run(measure())
    after = reference_ms()
    for name, us in result.items():
        print(f"{name:44} {us:8.1f} us")
    inline = result["dispatcher, handler inline"]
    for pool in ("ThreadPoolExecutor", "WorkerPool"):
        worker = result[f"dispatcher, worker, {pool}"]
        print(f"worker click on {pool} / inline click: {worker / inline:.2f} "
              f"({worker - inline:.1f} us for the hop)")
    print(f"WorkerPool click / ThreadPoolExecutor click: "
          f"{result['dispatcher, worker, WorkerPool'] / result['dispatcher, worker, ThreadPoolExecutor']:.2f}")
    print(f"single worker clicks on WorkerPool: {spread_line(spread)}")
    print(f"CPUs spare for a spinning worker (WorkerPool's answer): {sum(spare) / max(1, len(spare)):.0%} of the time, "
          f"on {len(os.sched_getaffinity(0))} CPUs allowed of {os.cpu_count()}")
    print(f"workers moved to another CPU after a job: {moves} times in the whole run "
          f"(where its quick jobs ran slower than elsewhere, or to find out)")
    print(f"reference pure-Python loop: {before:.2f} ms before, {after:.2f} ms after (the CPU's speed)")


if __name__ == "__main__":
    main()
