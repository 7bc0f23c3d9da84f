"""Reactive state against the same operations written in plain Python.

assign: `state.n = i` with one watcher (the change rule and one callback
call), against a minimal Python State with the same rule.
path: `get_value("opts[0]['a']")`, against the same walk in Python.
browser write: a write into a bound widget's data (the widget-to-state
callback, one State assignment and the push back to the widget), against a
plain dict store; pushes go to a client whose socket drops them. "no pushes"
is the same round trip on an object without id or prop (binding work only).
memory: live objects after many widgets bound to one State were made and
their page cleared (should return to the start).
Prints seconds (best of a few runs) and ratios.
"""
import gc
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import velmora  # noqa: E402,F401
from velmora.vl_core import main as core  # noqa: E402
from velmora.vl_core.reactive import State  # noqa: E402


class PyReactive:
    def __init__(self, value):
        self._value = value
        self._callbacks = []

    @property
    def value(self):
        return self._value

    @value.setter
    def value(self, new):
        if self._value != new:
            self._value = new
            for cb in self._callbacks:
                cb(new)


class PyState:
    def __init__(self, **kw):
        self.__dict__["_reactive_data"] = {k: PyReactive(v) for k, v in kw.items()}

    def __setattr__(self, name, value):
        rv = self._reactive_data.get(name)
        if rv is None:
            self._reactive_data[name] = PyReactive(value)
        else:
            rv.value = value

    def get_value(self, path):
        base, _, rest = path.partition("[")
        value = self._reactive_data[base].value
        rest = "[" + rest if rest else ""
        while rest.startswith("["):
            end = rest.index("]")
            key, rest = rest[1:end].strip(), rest[end + 1:]
            if len(key) >= 1 and key[0] == key[-1] and key[0] in "'\"":
                key = key[1:-1]
            elif key.isdigit():
                key = int(key)
            value = value[key]
        return value


def best(fn, n, runs=5):
    times = []
    for _ in range(runs):
        t = time.perf_counter()
        fn(n)
        times.append(time.perf_counter() - t)
    return min(times)


def bench_assign(n):
    s, p = State(n=0), PyState(n=0)
    sink = []
    s.get_reactive("n").add_callback(sink.append)
    p._reactive_data["n"]._callbacks.append(sink.append)

    def run_kit(k):
        for i in range(k):
            s.n = i
        sink.clear()

    def run_py(k):
        for i in range(k):
            p.n = i
        sink.clear()
    return best(run_kit, n), best(run_py, n)


def bench_path(n):
    data = [{"a": 1}]
    s, p = State(opts=data), PyState(opts=data)

    def run_kit(k):
        for _ in range(k):
            s.get_value("opts[0]['a']")

    def run_py(k):
        for _ in range(k):
            p.get_value("opts[0]['a']")
    return best(run_kit, n), best(run_py, n)


class DropSocket:
    def deliver_text(self, text):
        pass

    def deliver_bytes(self, data):
        pass

    async def send_text(self, text):
        pass

    async def send_bytes(self, data):
        pass


def with_client(fn):
    core.new_client("bench", DropSocket())
    token = core.ctx_clientid.set("bench")
    try:
        return fn()
    finally:
        core.ctx_clientid.reset(token)
        core.drop_client("bench")


def drain():
    channel = sys.modules.get("velmora.velstage")
    queue = getattr(channel, "message_queue", None)
    while queue is not None and not queue.empty():
        queue.get_nowait()
        queue.task_done()


def bench_browser_write(n):
    from velmora.vl_core.vuetify import vuetify

    def run():
        s = State(n=0)
        w = vuetify("<input/>", value=s.n)
        plain = {}

        def run_kit(k):
            for i in range(k):
                w._data["value"] = i + 1
            drain()

        def run_py(k):
            for i in range(k):
                plain["value"] = i + 1
        return best(run_kit, n), best(run_py, n)
    return with_client(run)


def bench_binding_only(n):
    """The same write on an object without id or prop: no push, binding work only."""
    from velmora.vl_core.vuetify import AutoUpdateDict

    class Bare:
        pass
    bare, plain = Bare(), {}
    bare._data = AutoUpdateDict(None, {})
    s = State(n=0)
    s.n.bind_to(bare, "value")

    def run_kit(k):
        for i in range(k):
            bare._data["value"] = i + 1

    def run_py(k):
        for i in range(k):
            plain["value"] = i + 1
    return best(run_kit, n), best(run_py, n)


def bench_memory(widgets):
    from velmora.vl_core.vuetify import vuetify
    s = State(n=0)

    def run():
        for _ in range(widgets):
            vuetify("<div/>", value=s.n)
        drain()
        core.getcm().clear_page("main")
    gc.collect()
    before = len(gc.get_objects())
    with_client(run)
    gc.collect()
    return before, len(gc.get_objects()), len(s._reactive_data["n"]._callbacks)


def main():
    n = 200_000
    kit, py = bench_assign(n)
    print(f"assign        kit {kit:.4f}s  python {py:.4f}s  kit/python {kit / py:.2f}")
    kit, py = bench_path(n)
    print(f"path          kit {kit:.4f}s  python {py:.4f}s  kit/python {kit / py:.2f}")
    try:
        kit, py = bench_browser_write(20_000)
        print(f"browser write kit {kit:.4f}s  dict store {py:.4f}s  ratio {kit / py:.1f}")
        kit, py = bench_binding_only(20_000)
        print(f"  no pushes   kit {kit:.4f}s  dict store {py:.4f}s  ratio {kit / py:.1f}")
        before, after, left = bench_memory(2_000)
        print(f"memory        objects before {before}, after 2000 bound widgets cleared {after}, "
              f"callbacks left {left}")
    except ImportError:
        print("browser write / memory: the widget object is not built")


if __name__ == "__main__":
    main()
