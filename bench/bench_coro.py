"""Kit coroutines (C++ bodies) against the same coroutines written in Python.

step: one value delegated through the coroutine to its driver and one value
sent back (the cost of a suspension). create: a coroutine made, started and
finished without suspending. gather: asyncio running many coroutines that
each await sleep(0). memory: resident set size and live frames after many
coroutines ended in every way (finished, closed, dropped, never started).
Prints seconds (best of a few runs) and kit/Python ratios.
"""
import asyncio
import gc
import os
import sys
import time
import warnings

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import _kit_coro as kc  # noqa: E402


class Ticks:
    def __init__(self, n):
        self.n = n

    def __await__(self):
        for i in range(self.n):
            yield i
        return self.n


async def py_await_it(awaitable):
    return await awaitable


async def py_call_during(fn):
    return fn()


async def py_add_later(x, y=0):
    await asyncio.sleep(0)
    return x + y


def best(fn, runs=5):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def drive(make, steps):
    def run():
        coro = make(Ticks(steps))
        try:
            while True:
                coro.send(None)
        except StopIteration:
            pass
    return run


def create(make, count):
    fn = int

    def run():
        for _ in range(count):
            try:
                make(fn).send(None)
            except StopIteration:
                pass
    return run


def gather(make, count):
    def run():
        async def main():
            await asyncio.gather(*(make(i, 1) for i in range(count)))
        asyncio.run(main())
    return run


def rss_kib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024


def churn(count):
    for _ in range(count):
        c = kc.tracked(Ticks(2))
        c.send(None)
        c.send(None)
        try:
            c.send(None)
        except StopIteration:
            pass
        c = kc.tracked(Ticks(2))
        c.send(None)
        c.close()
        c = kc.tracked(Ticks(2))
        c.send(None)
        del c
        kc.tracked(Ticks(1))


def report(name, kit, py):
    print(f"{name:<28} kit {kit:8.4f}s  python {py:8.4f}s  kit/python {kit / py:5.2f}")


def main():
    report("step x 200000", best(drive(kc.await_it, 200_000)),
           best(drive(py_await_it, 200_000)))
    report("create+finish x 200000", best(create(kc.call_during, 200_000)),
           best(create(py_call_during, 200_000)))
    report("gather sleep(0) x 20000", best(gather(kc.add_later, 20_000), 3),
           best(gather(py_add_later, 20_000), 3))

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        churn(20_000)
        gc.collect()
        before = rss_kib()
        churn(200_000)
        gc.collect()
        after = rss_kib()
    print(f"memory: 800000 coroutines, RSS growth {after - before} KiB, "
          f"live frames {kc.live_frames()}")


if __name__ == "__main__":
    main()
