"""What the first tabs cost the server, step by step, and where it goes.

The two-widget app of the browser comparisons is served by ``python -m
velmora run``; headless chromium opens tabs (a browser context each, as the
memory comparison does), clicks once in each and waits for the new label.
After 0 tabs and after each step the server's resident memory is read once
it is idle (1 s after the last tab, the smallest of 5 readings 0.2 s apart),
together with its memory maps. Printed: KB per tab for each step (the first
step is the one-off cost that a comparison over few tabs spreads over them)
and, for the first tab and for the rest, which mappings grew (the heap, the
allocator's arenas, the pages of each shared library that got touched).

    .venv/bin/python bench/bench_first_tabs.py [--steps 1,2,5,10,20,50] [--rounds 2]
"""
import collections
import os
import re
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_pageload import CHROMIUM, serve  # noqa: E402
from bench_tab import APP  # noqa: E402  (the two-widget app of the browser comparisons)

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
BUTTON, LABEL = ".rt-button", ".rt-counter"


def resident_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def idle_kb(pid):
    time.sleep(1.0)
    readings = []
    for _ in range(5):
        readings.append(resident_kb(pid))
        time.sleep(0.2)
    return min(readings)


def mappings(pid):
    """Resident KB by what is mapped: a file's name, [heap], [stack] or [anon]."""
    out = collections.Counter()
    name = None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            if re.match(r"^[0-9a-f]+-[0-9a-f]+ ", line):
                parts = line.split()
                name = os.path.basename(parts[5]) if len(parts) > 5 else "[anon]"
            elif line.startswith("Rss:"):
                out[name] += int(line.split()[1])
    return out


def grown(before, after):
    return sorted(((after[k] - before[k], k) for k in set(before) | set(after) if after[k] - before[k] >= 8),
                  reverse=True)


def one_round(steps):
    from playwright.sync_api import sync_playwright
    with tempfile.TemporaryDirectory() as folder:
        app_path = os.path.join(folder, "app.py")
        with open(app_path, "w") as f:
            f.write(APP)
        proc, url = serve(ROOT, app_path)
        try:
            with sync_playwright() as p:
                browser = p.chromium.launch(executable_path=CHROMIUM, headless=True,
                                            args=["--renderer-process-limit=8"])
                rss = {0: idle_kb(proc.pid)}
                maps = {0: mappings(proc.pid)}
                opened = []
                for target in steps:
                    while len(opened) < target:
                        context = browser.new_context()
                        page = context.new_page()
                        page.goto(url)
                        page.wait_for_selector(BUTTON, state="visible", timeout=60000)
                        page.click(BUTTON)
                        page.wait_for_function("s => document.querySelector(s)?.textContent.trim() === 'count 1'",
                                               arg=LABEL, timeout=60000)
                        opened.append(context)
                    rss[target] = idle_kb(proc.pid)
                    maps[target] = mappings(proc.pid)
                browser.close()
        finally:
            proc.kill()
            proc.wait(10)
    return rss, maps


def option(name, default):
    return sys.argv[sys.argv.index(name) + 1] if name in sys.argv else default


def main():
    steps = [int(x) for x in option("--steps", "1,2,5,10,20,50").split(",")]
    rounds = int(option("--rounds", "2"))
    runs = [one_round(steps) for _ in range(rounds)]
    for i, (rss, _) in enumerate(runs):
        fell = [t for t in steps if rss[t] < rss[0]]
        if fell:
            # the kernel took back file pages of the idle server (memory pressure elsewhere)
            print(f"round {i + 1} is void: resident memory at {fell} tabs fell below its 0-tab reading")
    marks = [0] + steps
    print(f"server resident memory, KB per tab over each step (median of {rounds} rounds):")
    for a, b in zip(marks, marks[1:]):
        print(f"  {a:4d} -> {b:4d} tabs  {statistics.median((r[b] - r[a]) / (b - a) for r, _ in runs):8.1f}")
    last = steps[-1]
    print(f"  per tab over all {last} tabs: {statistics.median((r[last] - r[0]) / last for r, _ in runs):.1f} KB;"
          f" after the first: {statistics.median((r[last] - r[steps[0]]) / (last - steps[0]) for r, _ in runs):.1f} KB")
    rss, maps = runs[0]
    print("the first tab grew (KB, first round):", ", ".join(f"{k} {d}" for d, k in grown(maps[0], maps[steps[0]])))
    print(f"tabs {steps[0]} -> {last} grew (KB, first round):",
          ", ".join(f"{k} {d}" for d, k in grown(maps[steps[0]], maps[last])))


if __name__ == "__main__":
    main()
