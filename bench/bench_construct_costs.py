"""Where the time of making widgets goes, beside the instructions.

For N labels, buttons (with a click callback) or sliders made in a fresh
process inside one client (as a page run makes them): microseconds per widget,
the memory each keeps (tracemalloc, a second batch), the first-touch page
faults per widget (the kernel's minor faults: new memory costs a fault per
page the first time it is written, several microseconds on some virtual
machines) and the collector's share (gc.callbacks timing each collection).
Baseline: the same number of plain records, a dict display of ten items with
a content dict and a data dict of the widget's size, stored in a plain table.

    python bench/bench_construct_costs.py [--rounds R]
"""
import json
import os
import subprocess
import sys

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
CASES = [("label", 2000), ("button", 2000), ("button", 20000), ("slider", 2000)]


def worker(kind, n):
    import gc
    import resource
    import time
    import tracemalloc
    sys.path.insert(0, ROOT)

    def cb(*_):
        pass

    if kind == "plain":
        table = {}

        def make(i):
            data = {"value": f"label {i}", "style": "", "css_class": ""}
            table[f"vl{i}"] = {"id": f"vl{i}", "type": "vuetify", "page": "main",
                               "content": {"template": "<span/>", "options": {"data": data, "visible": True}},
                               "handlers": {}, "initial_data": None, "sent": False, "parent": None,
                               "conditioner": None, "options": {}}
    else:
        import velmora as vl
        from velmora.vl_core import main as core
        core.new_client("costs", None)
        core.ctx_clientid.set("costs")
        core.context_page.set("main")
        make = {"label": lambda i: vl.text(f"label {i}"),
                "button": lambda i: vl.button(f"b{i}", onclick=cb),
                "slider": lambda i: vl.slider(f"s{i}", value=50, min=0, max=100, onchange=cb)}[kind]
    for i in range(20):
        make(i)
    spent, started = [0.0], [0.0]

    def timing(phase, info):
        if phase == "start":
            started[0] = time.perf_counter()
        else:
            spent[0] += time.perf_counter() - started[0]

    gc.collect()
    gc.callbacks.append(timing)
    faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    t = time.perf_counter()
    for i in range(n):
        make(i)
    dt = time.perf_counter() - t
    faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt - faults
    gc.callbacks.remove(timing)
    gc.collect()
    tracemalloc.start()
    before = tracemalloc.get_traced_memory()[0]
    for i in range(n, n + 2000):
        make(i)
    gc.collect()
    kept = (tracemalloc.get_traced_memory()[0] - before) / 2000
    print(json.dumps({"us": dt / n * 1e6, "faults": faults / n, "gc_us": spent[0] / n * 1e6, "bytes": kept}))


def run(kind, n):
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--worker", kind, str(n)],
                         capture_output=True, text=True, check=True).stdout
    return json.loads(out.splitlines()[-1])


def main():
    rounds = int(sys.argv[sys.argv.index("--rounds") + 1]) if "--rounds" in sys.argv else 3
    print(f"{'case':14} {'us/widget':>10} {'faults/w':>9} {'gc us/w':>8} {'bytes/w':>8}   "
          f"baseline us / faults / bytes   (median of {rounds})")
    for kind, n in CASES:
        ours = [run(kind, n) for _ in range(rounds)]
        base = [run("plain", n) for _ in range(rounds)]

        def med(rows, key):
            return sorted(r[key] for r in rows)[len(rows) // 2]

        print(f"{kind + ' x' + str(n):14} {med(ours, 'us'):10.2f} {med(ours, 'faults'):9.3f} "
              f"{med(ours, 'gc_us'):8.2f} {med(ours, 'bytes'):8.0f}   "
              f"{med(base, 'us'):.2f} / {med(base, 'faults'):.3f} / {med(base, 'bytes'):.0f}")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--worker":
        worker(sys.argv[2], int(sys.argv[3]))
    else:
        main()
