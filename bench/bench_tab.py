"""What one tab costs the server: building its widgets and keeping it open.

construct: microseconds per widget for buttons (with a click callback),
sliders (with a change callback) and text labels made in one tab's context,
in a fresh process each (best of a few runs), against building the same
number of plain dictionaries by hand (the baseline); and the objects the
cyclic collector tracks for each widget kept (widget, data, record, handle,
handler functions, bound methods), which is what its collections walk.
widget memory: bytes each such widget keeps (traced allocations after 2,000).
idle tab: the bytes the framework keeps per open tab (client registration,
session, component manager, the page's widgets, the tab's own module of the
app script) for the two-widget app of the browser comparisons, over 200 tabs,
without the web server's own per-connection objects.
"""
import gc
import json
import os
import subprocess
import sys
import time
import tracemalloc
import types

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")

APP = '''
import velmora as vl

n = {"c": 0}


def on_click(event):
    n["c"] += 1
    counter.value = f"count {n['c']}"


vl.button("Click", onclick=on_click, css_class="rt-button")
counter = vl.text("count 0", tag="p", css_class="rt-counter")
'''


class Socket:
    def deliver_text(self, text):
        pass

    def deliver_bytes(self, data):
        pass


def setup():
    sys.path.insert(0, ROOT)
    import velmora as vl
    from velmora.vl_core import main as core
    return vl, core


def worker_construct(kind, n):
    vl, core = setup()
    core.new_client("bench", Socket())
    core.ctx_clientid.set("bench")

    def cb(*_):
        pass

    make = {
        "button": lambda i: vl.button(f"b{i}", onclick=cb),
        "slider": lambda i: vl.slider(f"s{i}", value=50, min=0, max=100, onchange=cb),
        "label": lambda i: vl.text(f"label {i}"),
        "dicts": lambda i: core.getcm().components.__setitem__(
            i, {"id": i, "content": {"template": "t", "options": {"data": {"label": i}}}, "handlers": {}}),
    }[kind]
    for i in range(20):
        make(i)
    gc.collect()
    t = time.perf_counter()
    for i in range(n):
        make(i)
    us = (time.perf_counter() - t) / n * 1e6
    core.getcm().components.clear()
    gc.collect()
    tracemalloc.start()
    before = tracemalloc.get_traced_memory()[0]
    for i in range(2000):
        make(i)
    gc.collect()
    per_widget = (tracemalloc.get_traced_memory()[0] - before) / 2000
    tracemalloc.stop()
    # objects the collector tracks for each widget kept: what every later
    # collection of the page's generation walks
    core.getcm().components.clear()
    gc.collect()
    tracked = len(gc.get_objects())
    for i in range(2000):
        make(i)
    gc.collect()
    tracked = (len(gc.get_objects()) - tracked) / 2000
    print(json.dumps({"us": us, "bytes": per_widget, "tracked": tracked}))


def worker_tab(tabs):
    vl, core = setup()
    code = compile(APP, "app.py", "exec")

    def open_tab(i):
        cid = f"tab{i}"
        core.new_client(cid, Socket())
        token = core.ctx_clientid.set(cid)
        try:
            module = types.ModuleType("app")
            exec(code, module.__dict__)  # noqa: S102 (the benchmark's own app)
            [button] = [r for r in core.getcm().components.values() if r["handlers"]]
            button["handlers"]["click"](types.SimpleNamespace(value=None, data={}))
        finally:
            core.ctx_clientid.reset(token)
        return module

    kept = [open_tab(i) for i in range(10)]
    gc.collect()
    tracemalloc.start()
    before = tracemalloc.get_traced_memory()[0]
    kept += [open_tab(i) for i in range(10, 10 + tabs)]
    gc.collect()
    per_tab = (tracemalloc.get_traced_memory()[0] - before) / tabs
    tracemalloc.stop()
    print(json.dumps({"bytes": per_tab}))


def run(*args):
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--worker", *map(str, args)],
                         capture_output=True, text=True, check=True, timeout=600)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    rounds = int(sys.argv[sys.argv.index("--rounds") + 1]) if "--rounds" in sys.argv else 3
    base = min(run("construct", "dicts", 2000)["us"] for _ in range(rounds))
    print(f"{'construct':<10} {'us/widget':>10} {'bytes/widget':>13} {'gc objects/widget':>18} {'ratio to dicts':>15}")
    for kind in ("button", "slider", "label"):
        results = [run("construct", kind, 2000) for _ in range(rounds)]
        us = min(r["us"] for r in results)
        print(f"{kind:<10} {us:10.2f} {results[0]['bytes']:13.0f} {results[0]['tracked']:18.1f} {us / base:15.1f}")
    print(f"{'dicts':<10} {base:10.2f}")
    tab = run("tab", 200)["bytes"]
    print(f"idle tab (framework's part, 200 tabs): {tab / 1024:.1f} KB per tab")


if __name__ == "__main__":
    if len(sys.argv) > 2 and sys.argv[1] == "--worker":
        if sys.argv[2] == "construct":
            worker_construct(sys.argv[3], int(sys.argv[4]))
        else:
            worker_tab(int(sys.argv[3]))
    else:
        main()
