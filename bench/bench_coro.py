"""Kit coroutines (C++ bodies) against the same coroutines written in Python.

step: one value delegated through the coroutine to its driver and one value
sent back (the cost of a suspension). create: a coroutine made, started and
finished without suspending. gather: asyncio running many coroutines that
each await sleep(0). memory: resident set size and live frames after many
coroutines ended in every way (finished, closed, dropped, never started).
Prints seconds (best of a few runs) and kit/Python ratios.

click (also alone: ``--click``): the steps of a click whose handler is a
coroutine, in process, each timed alone in µs of CPU time (best of a few
runs, so a loaded machine disturbs it less): a record's wire form, a push
(queued, and written at once while the sender waits), a widget write that pushes, the active components' view, the dispatch of
coroutine handlers without and with a push, one loop round, and what the
sender adds to take one item from an empty queue and send it; then a
refresh and a coroutine click with a refresh on a page of 2 widgets and on
one of 202 (both flat in the page's size: the ratio 202 / 2 near 1).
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


def cpu_best_per_call(fn, count, runs, after):
    """µs of CPU time per call of ``fn()`` doing ``count`` calls, best of ``runs`` (``after()`` between)."""
    times = []
    for _ in range(runs):
        start = time.thread_time()
        fn()
        times.append((time.thread_time() - start) / count * 1e6)
        after()
    return min(times)


def click_steps(count=20_000, runs=7):
    import velmora as vl
    from velmora.vl_core import main as core
    from velmora.vl_modules import handlers
    channel = sys.modules["velmora.velstage"]

    class Socket:
        async def send_text(self, text):
            pass

        async def send_bytes(self, data):
            pass

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    state = core.new_client("bench-click", Socket())
    core.ctx_clientid.set("bench-click")
    core.context_page.set("main")
    label = vl.text("0", tag="p")
    vl.button("Click", onclick=lambda e: None)
    components = core.cm_pools["bench-click"].components
    button = next(cid for cid, r in components.items() if r.get("handlers"))
    record, queue = components[label.id], channel.message_queue

    def drain():
        while not queue.empty():
            queue.get_nowait()
            queue.task_done()

    def cpu_best(fn):
        return cpu_best_per_call(fn, count, runs, drain)

    def on_loop(body):
        return lambda: loop.run_until_complete(body())

    def repeat(fn):
        def run():
            for _ in range(count):
                fn()
        return run

    def write():
        label.value = "v"

    steps = {
        "wire_record": repeat(lambda: core.wire_record(record)),
        "update_cm": repeat(lambda: core.update_cm(label.id)),
        "widget write (pushes)": repeat(write),
        "get_active_components": repeat(lambda: core.get_active_components(state)),
    }
    clicks = [0]

    async def no_event():
        pass

    async def with_event(e):
        pass

    async def pushing(e):
        clicks[0] += 1
        label.value = str(clicks[0])

    def dispatching(handler):
        async def body():
            components[button]["handlers"]["click"] = handler
            for _ in range(count):
                await handlers.handle_component_event(state, button, "click", None, {"isTrusted": True}, None)
        return on_loop(body)

    steps["dispatch of async h()"] = dispatching(no_event)
    steps["dispatch of async h(e)"] = dispatching(with_event)
    steps["dispatch of async h(e), one push"] = dispatching(pushing)

    async def rounds():
        for _ in range(count):
            await asyncio.sleep(0)

    async def pushes(sender):
        task = asyncio.ensure_future(channel.background_send_task()) if sender else None
        await asyncio.sleep(0)
        for _ in range(count):
            core.update_cm(label.id)
            await asyncio.sleep(0)
            if task:
                await queue.join()
        if task:
            task.cancel()
            try:
                await task
            except asyncio.CancelledError:
                pass

    async def pushes_at_once():
        # once the tab holds the label, each push is written to the socket
        # within update_cm: the sender stays idle
        task = asyncio.ensure_future(channel.background_send_task())
        core.update_cm(label.id)
        await queue.join()
        for _ in range(count):
            core.update_cm(label.id)
        task.cancel()
        try:
            await task
        except asyncio.CancelledError:
            pass

    steps["update_cm, sender waiting"] = on_loop(pushes_at_once)
    steps["loop round (sleep 0)"] = on_loop(rounds)
    figures = {name: cpu_best(fn) for name, fn in steps.items()}
    figures["send of a push, sender waiting"] = (cpu_best(on_loop(lambda: pushes(True)))
                                               - cpu_best(on_loop(lambda: pushes(False))))
    for name, us in figures.items():
        print(f"click step: {name:<34} {us:7.2f} us")
    page_size_steps(loop, drain, runs)


def page_size_steps(loop, drain, runs, count=5_000):
    """What a refresh and a coroutine click with a refresh cost on a page of
    2 widgets and on one of 202: the refresh looks at the records written to
    since the last one, so both should be flat in the page's size."""
    import velmora as vl
    from velmora.vl_core import main as core
    from velmora.vl_modules import handlers
    channel = sys.modules["velmora.velstage"]
    figures = {}
    for others in (0, 200):
        clientid = f"bench-page-{others}"
        state = core.new_client(clientid)
        core.ctx_clientid.set(clientid)
        for i in range(others):
            vl.text(f"other {i}")
        box = vl.vuetify("<div>{{ data.n }}</div>", data={"n": 0})
        clicks = [0]

        async def click(e):
            clicks[0] += 1
            box.data["n"] = clicks[0]  # marks the data: the refresh sends it
            channel.refresh_page()

        vl.button("Click", onclick=lambda e: None)
        components = core.cm_pools[clientid].components
        button = next(cid for cid, r in components.items() if r.get("handlers"))
        components[button]["handlers"]["click"] = click
        channel.refresh_page()  # the page as first sent
        drain()

        def refreshes():
            for _ in range(count):
                clicks[0] += 1
                box.data["n"] = clicks[0]
                channel.refresh_page()

        async def dispatches():
            for _ in range(count):
                await handlers.handle_component_event(state, button, "click", None, {"isTrusted": True}, None)

        widgets = others + 2
        figures[f"refresh after a data write, {widgets} widgets"] = cpu_best_per_call(refreshes, count, runs, drain)
        figures[f"click, async h(e) + refresh, {widgets} widgets"] = cpu_best_per_call(
            lambda: loop.run_until_complete(dispatches()), count, runs, drain)
    for name, us in figures.items():
        print(f"page size: {name:<42} {us:7.2f} us")
    for what in ("refresh after a data write", "click, async h(e) + refresh"):
        ratio = figures[f"{what}, 202 widgets"] / figures[f"{what}, 2 widgets"]
        print(f"page size: {what + ', 202 / 2 widgets':<42} {ratio:7.2f}")

    class Tab(Socket):
        """A socket the channel remembers (a tab holding the page's records)."""

        def __init__(self):
            self.texts = []

        async def send_text(self, text):
            self.texts.append(text)

    tab = core.socket_pools["bench-click"] = Tab()
    components[button]["handlers"]["click"] = pushing

    async def two_clicks():
        for _ in range(2):  # the first sends the label whole to the new socket
            await handlers.handle_component_event(state, button, "click", None, {"isTrusted": True}, None)
            await queue.join()
    task = loop.create_task(channel.background_send_task())
    loop.run_until_complete(two_clicks())
    task.cancel()
    print(f"click frame to a tab holding the label: {len(tab.texts[-1])} bytes  {tab.texts[-1]}")


def main():
    if "--click" in sys.argv:
        return click_steps()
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
    click_steps()


if __name__ == "__main__":
    main()
