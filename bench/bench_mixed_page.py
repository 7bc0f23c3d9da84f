"""A page of some two hundred mixed widgets in a real browser, as a user meets it:
40 rows of an input, a slider, a select, a checkbox and a label, a table of 50
rows and a line chart, under a button and the label its click counts in.

Measured, in Debian's chromium through Playwright, the host running as
``python -m velmora run`` on loopback (bench_pageload.serve):
- page load in a fresh browser context: from navigation until the first widget
  (the button) is visible, and until the whole page is drawn (the last row's
  input, a table row and the chart's canvas visible), as Playwright sees it and
  as the page itself sees it at the frames it draws (Playwright learns of a
  widget only when the page's main thread is free again);
- a click's round trip: the button's ``click()`` from page JavaScript until the
  label shows the new count (a MutationObserver, ``performance.now()``), and
  Playwright's own click until it sees the text (what a test script feels).

    python bench/bench_mixed_page.py [--loads N] [--clicks N] [--root CHECKOUT ...] [--nicegui]

With several ``--root`` checkouts their loads and clicks are interleaved, and
each median is also given as a ratio to the first checkout's. ``--nicegui``
adds the same page written with NiceGUI's public API, served from the peer's
own virtual environment (PEER_VENV, else <tmp>/peer/venv; the option is
refused when it is missing), interleaved in the same way.
"""
import argparse
import json
import os
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from bench_pageload import CHROMIUM, serve  # noqa: E402

ROWS = 40
APP = f'''
import velmora as vl

clicks = {{"n": 0}}


def on_click(event):
    clicks["n"] += 1
    counter.value = f"count {{clicks['n']}}"


def changed(event):
    pass


vl.button("Click", onclick=on_click, css_class="mx-button")
counter = vl.text("count 0", tag="p", css_class="mx-counter")
for i in range({ROWS}):
    with vl.row():
        vl.input(f"Field {{i}}", value=f"text {{i}}", onchange=changed,
                 css_class="mx-last-input" if i == {ROWS} - 1 else "")
        vl.slider(f"Level {{i}}", value=i, onchange=changed, width=200)
        vl.pickfield(["red", "green", "blue"], value="red", onchange=changed)
        vl.checkbox(f"Option {{i}}", checked=i % 2 == 0)
        vl.text(f"row {{i}}", tag="span")
vl.table([{{"name": f"item {{i}}", "price": i * 1.5, "stock": i % 7}} for i in range(50)])
vl.plot.line(x=list(range(50)), y=[(i * 7) % 23 for i in range(50)], title="Sales")
'''
# The same page with NiceGUI (its table draws with other classes).
NICEGUI_APP = f'''
import sys
from nicegui import ui


@ui.page("/")
def index():
    clicks = {{"n": 0}}

    def on_click():
        clicks["n"] += 1
        counter.text = f"count {{clicks['n']}}"

    def changed(event):
        pass

    ui.button("Click", on_click=on_click).classes("mx-button")
    counter = ui.label("count 0").classes("mx-counter")
    for i in range({ROWS}):
        with ui.row():
            ui.input(f"Field {{i}}", value=f"text {{i}}", on_change=changed).classes(
                "mx-last-input" if i == {ROWS} - 1 else "")
            ui.slider(min=0, max=100, value=i, on_change=changed).props("label").style("width: 200px")
            ui.select(["red", "green", "blue"], value="red", on_change=changed)
            ui.checkbox(f"Option {{i}}", value=i % 2 == 0)
            ui.label(f"row {{i}}")
    ui.table(columns=[{{"name": k, "label": k, "field": k}} for k in ("name", "price", "stock")],
             rows=[{{"name": f"item {{i}}", "price": i * 1.5, "stock": i % 7}} for i in range(50)])
    ui.echart({{"title": {{"text": "Sales"}}, "xAxis": {{"type": "category", "data": list(range(50))}},
               "yAxis": {{"type": "value"}},
               "series": [{{"type": "line", "data": [(i * 7) % 23 for i in range(50)]}}]}})


ui.run(host="127.0.0.1", port=int(sys.argv[1]), show=False, reload=False, show_welcome_message=False)
'''
# what each measure waits for
FIRST = ".mx-button"
WHOLE = (".mx-last-input input", ".el-table__body tr", "canvas")
NICEGUI_WHOLE = (".mx-last-input input", ".q-table tbody tr", "canvas")
BUTTON, LABEL = ".mx-button", ".mx-counter"

IN_PAGE_CLICK = """async ([button, label, want]) => {
  const b = document.querySelector(button), l = document.querySelector(label);
  const t0 = performance.now();
  await new Promise((resolve, reject) => {
    const done = () => { if (l.textContent.trim() === want) { obs.disconnect(); resolve(); } };
    const obs = new MutationObserver(done);
    obs.observe(l, {childList: true, characterData: true, subtree: true});
    setTimeout(() => { obs.disconnect(); reject(new Error('no ' + want + ' in 10 s')); }, 10000);
    b.click();
  });
  return performance.now() - t0;
}"""
SHOWS = "([s, w]) => document.querySelector(s)?.textContent.trim() === w"

# At each frame the page draws: since when the first widget and all of the
# whole page's marks are visible (ms from the start of navigation).
FRAME_PROBE = """([first, whole]) => {
  const t = window.__vlMixed = {};
  const shown = (s) => { const e = document.querySelector(s); return e && e.getBoundingClientRect().height > 0; };
  const frame = () => {
    if (!t.first && shown(first)) t.first = performance.now();
    if (!t.whole && whole.every(shown)) t.whole = performance.now();
    if (!t.first || !t.whole) requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
}"""


def load(browser, url, first=FIRST, whole=WHOLE):
    """A fresh context's load: ms until the first widget and until the whole
    page, as Playwright sees them and as the page drew them."""
    ctx = browser.new_context()
    page = ctx.new_page()
    page.add_init_script(f"({FRAME_PROBE})({json.dumps([first, list(whole)])})")
    t = time.perf_counter()
    page.goto(url, wait_until="commit")
    page.wait_for_selector(first, state="visible", timeout=60000)
    first_ms = (time.perf_counter() - t) * 1e3
    for selector in whole:
        page.wait_for_selector(selector, state="visible", timeout=60000)
    whole_ms = (time.perf_counter() - t) * 1e3
    page.wait_for_function("() => window.__vlMixed.first && window.__vlMixed.whole")
    drawn = page.evaluate("window.__vlMixed")
    ctx.close()
    return first_ms, whole_ms, drawn["first"], drawn["whole"]


class Clicker:
    """One open page whose button is clicked; each click waits for the new count."""

    def __init__(self, browser, url, button=BUTTON, label=LABEL, whole=WHOLE):
        self.page = browser.new_context().new_page()
        self.page.goto(url)
        for selector in whole:
            self.page.wait_for_selector(selector, state="visible", timeout=60000)
        self.page.wait_for_function(SHOWS, arg=[label, "count 0"], timeout=60000)
        self.button, self.label, self.n = button, label, 0

    def in_page(self):
        self.n += 1
        return self.page.evaluate(IN_PAGE_CLICK, [self.button, self.label, f"count {self.n}"])

    def playwright(self):
        self.n += 1
        t = time.perf_counter()
        self.page.click(self.button)
        self.page.wait_for_function(SHOWS, arg=[self.label, f"count {self.n}"], polling="raf", timeout=10000)
        return (time.perf_counter() - t) * 1e3

    def close(self):
        self.page.context.close()


def measure(browser, urls, loads, clicks, block=10, marks=None):
    """Interleaved loads and clicks of each named url: {name: {measure: [ms, ...]}}.
    ``marks`` names the whole page's marks of a url whose page has other ones."""
    marks = marks or {}
    out = {name: {k: [] for k in ("first", "whole", "first_drawn", "whole_drawn", "in_page", "playwright")}
           for name in urls}
    names = list(urls)
    whole = {name: marks.get(name, WHOLE) for name in names}
    for name in names:  # the host's first load is not a user's
        load(browser, urls[name], whole=whole[name])
    for i in range(loads):
        for name in (names if i % 2 == 0 else names[::-1]):
            drawn = load(browser, urls[name], whole=whole[name])
            for key, ms in zip(("first", "whole", "first_drawn", "whole_drawn"), drawn):
                out[name][key].append(ms)
    clickers = {name: Clicker(browser, url, whole=whole[name]) for name, url in urls.items()}
    try:
        for c in clickers.values():
            for _ in range(5):
                c.in_page()
        for b in range(0, clicks, block):
            for name in (names if (b // block) % 2 == 0 else names[::-1]):
                for _ in range(min(block, clicks - b)):
                    out[name]["in_page"].append(clickers[name].in_page())
                for _ in range(min(block, clicks - b)):
                    out[name]["playwright"].append(clickers[name].playwright())
    finally:
        for c in clickers.values():
            c.close()
    return out


def p95(xs):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, round(0.95 * (len(xs) - 1)))]


def report(out, base=None):
    base = base or next(iter(out))
    for name, m in out.items():
        med = lambda k: statistics.median(m[k])  # noqa: E731
        line = (f"{name}: first widget {med('first'):.1f} ms, whole page {med('whole'):.1f} ms (fresh context; "
                f"drawn at {med('first_drawn'):.1f} and {med('whole_drawn'):.1f} ms); click in-page "
                f"{statistics.median(m['in_page']):.2f} ms (p95 {p95(m['in_page']):.2f}), playwright "
                f"{statistics.median(m['playwright']):.2f} ms")
        if name != base:
            ratios = ", ".join(f"{k} {statistics.median(m[k]) / statistics.median(out[base][k]):.2f}" for k in m)
            line += f"; ratio to {base}: {ratios}"
        print(line)


def nicegui_python():
    venv = os.environ.get("PEER_VENV") or os.path.join(tempfile.gettempdir(), "peer", "venv")
    python = os.path.join(venv, "bin", "python")
    if not os.path.exists(python):
        sys.exit(f"--nicegui: NiceGUI's virtual environment is missing ({venv}; or set PEER_VENV)")
    return python


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def serve_nicegui(python, app_path, timeout=60):
    """NiceGUI's page on a free loopback port, in a process group of its own."""
    port = free_port()
    proc = subprocess.Popen([python, app_path, str(port)], cwd=os.path.dirname(app_path),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    url = f"http://127.0.0.1:{port}/"
    end = time.time() + timeout
    while time.time() < end:
        if proc.poll() is not None:
            sys.exit(f"NiceGUI's server exited (rc={proc.returncode})")
        try:
            with urllib.request.urlopen(url, timeout=2):
                return proc, url
        except OSError:
            time.sleep(0.2)
    os.killpg(proc.pid, signal.SIGKILL)
    sys.exit(f"NiceGUI's server did not answer in {timeout} s")


def stop(proc):
    """Ends a server this script started (NiceGUI's in its own group)."""
    try:
        if os.getpgid(proc.pid) == proc.pid:
            os.killpg(proc.pid, signal.SIGTERM)
        else:
            proc.terminate()
        proc.wait(10)
    except ProcessLookupError:
        pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--loads", type=int, default=15)
    ap.add_argument("--clicks", type=int, default=100)
    ap.add_argument("--root", action="append")
    ap.add_argument("--nicegui", action="store_true", help="also the same page in NiceGUI (the peer's venv)")
    args = ap.parse_args()
    roots = [os.path.abspath(r) for r in (args.root or [os.path.dirname(HERE)])]
    peer_python = nicegui_python() if args.nicegui else None
    from playwright.sync_api import sync_playwright
    load_before = os.getloadavg()[0]
    with tempfile.TemporaryDirectory() as tmp:
        app_path = os.path.join(tmp, "app.py")
        with open(app_path, "w") as f:
            f.write(APP)
        servers = [serve(root, app_path) for root in roots]
        try:
            urls = {os.path.basename(r) or r: url for r, (_, url) in zip(roots, servers)}
            if len(urls) < len(roots):
                urls = {r: url for r, (_, url) in zip(roots, servers)}
            if peer_python:
                peer_app = os.path.join(tmp, "nicegui_app.py")
                with open(peer_app, "w") as f:
                    f.write(NICEGUI_APP)
                servers.append(serve_nicegui(peer_python, peer_app))
                urls["nicegui"] = servers[-1][1]
            with sync_playwright() as p:
                browser = p.chromium.launch(executable_path=CHROMIUM, headless=True)
                out = measure(browser, urls, args.loads, args.clicks, marks={"nicegui": NICEGUI_WHOLE})
                browser.close()
        finally:
            for proc, _ in servers:
                stop(proc)
    # (wall-clock figures follow the machine's load: it goes with them)
    print(f"{ROWS * 5 + 4} widgets; {args.loads} loads, {args.clicks} clicks each; "
          f"load average {load_before:.1f} -> {os.getloadavg()[0]:.1f}")
    report(out)


if __name__ == "__main__":
    main()
