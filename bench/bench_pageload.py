"""Page load in a real browser: from navigation until the first widget is
visible, in a fresh browser context (cold cache) and in one context (warm
cache), plus what a load transfers (requests, bytes on the wire) and how long
the socket waits for its first frame after it opens. Debian's chromium through
Playwright; the host runs as ``python -m velmora run`` on loopback.

    python bench/bench_pageload.py [--loads N] [--root CHECKOUT ...] [--app mixed]

With several ``--root`` checkouts their loads are interleaved, and each
median is also given as a ratio to the first checkout's. ``--app mixed``
adds a select, a table and a date picker (components the front end loads
on first use) and waits until the table's rows are drawn as well.
"""
import argparse
import os
import queue
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
CHROMIUM = "/usr/bin/chromium"
APP = '''
import velmora as vl

vl.button("Click", css_class="pl-button")
vl.text("count 0", tag="p", css_class="pl-counter")
'''
MIXED = APP + '''
vl.pickfield(["a", "b"], value="a")
vl.table([{"a": 1, "b": "x"}, {"a": 2, "b": "y"}])
'''
BUTTON = ".pl-button"
# what is waited for: the button, and with --app mixed a table cell
READY = {"button": BUTTON, "mixed": BUTTON + ", .el-table .cell"}

# Records when the page's socket opened and when its first frame arrived.
SOCKET_PROBE = """(() => {
  const Native = window.WebSocket;
  window.__vlSocket = {};
  window.WebSocket = function (...args) {
    const ws = new Native(...args);
    const t = window.__vlSocket;
    ws.addEventListener('open', () => { t.open = t.open || performance.now(); });
    ws.addEventListener('message', () => { t.first = t.first || performance.now(); });
    return ws;
  };
  window.WebSocket.prototype = Native.prototype;
  Object.assign(window.WebSocket, { OPEN: 1, CLOSED: 3, CONNECTING: 0, CLOSING: 2 });
})();"""


def serve(root, app_path):
    env = dict(os.environ, PYTHONPATH=root)
    python = os.path.join(root, ".venv", "bin", "python")
    if not os.path.exists(python):
        python = sys.executable
    proc = subprocess.Popen([python, "-m", "velmora", "run", app_path, "--port", "0", "--no-menu"],
                            cwd=root, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    lines = queue.Queue()
    threading.Thread(target=lambda: [lines.put(line) for line in proc.stdout], daemon=True).start()
    line = lines.get(timeout=60)
    if "http://" not in line:
        proc.kill()
        sys.exit(f"the host in {root} did not start: {line!r}")
    return proc, line[line.index("http://"):].strip()


def load(context, url, probe, ready=BUTTON):
    page = context.new_page()
    sizes = []
    if probe:
        page.add_init_script(SOCKET_PROBE)
        page.on("requestfinished", lambda r: sizes.append(r))
    t = time.perf_counter()
    page.goto(url, wait_until="commit")
    for selector in ready.split(", "):
        page.wait_for_selector(selector, state="visible", timeout=30000)
    ms = (time.perf_counter() - t) * 1e3
    out = {"ms": ms}
    if probe:
        page.wait_for_timeout(300)
        wire = 0
        for r in sizes:
            s = r.sizes()
            wire += s["responseBodySize"] + s["responseHeadersSize"]
        sock = page.evaluate("window.__vlSocket")
        out.update(requests=len(sizes), bytes=wire,
                   first_frame=(sock.get("first", 0) - sock.get("open", 0)) if sock.get("open") else None)
    page.close()
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--loads", type=int, default=20)
    ap.add_argument("--root", action="append")
    ap.add_argument("--app", choices=sorted(READY), default="button")
    args = ap.parse_args()
    ready = READY[args.app]
    roots = [os.path.abspath(r) for r in (args.root or [os.path.dirname(HERE)])]
    from playwright.sync_api import sync_playwright
    with tempfile.TemporaryDirectory() as tmp:
        app_path = os.path.join(tmp, "app.py")
        with open(app_path, "w") as f:
            f.write(MIXED if args.app == "mixed" else APP)
        servers = [serve(root, app_path) for root in roots]
        cold = {r: [] for r in roots}
        warm = {r: [] for r in roots}
        probes = {r: [] for r in roots}
        try:
            with sync_playwright() as p:
                browser = p.chromium.launch(executable_path=CHROMIUM, headless=True)
                warm_ctx = {r: browser.new_context() for r in roots}
                for (proc, url), r in zip(servers, roots):  # prime both the host and the warm cache
                    load(warm_ctx[r], url, False, ready)
                for i in range(args.loads):
                    order = list(zip(servers, roots))
                    if i % 2:
                        order.reverse()
                    for (proc, url), r in order:
                        ctx = browser.new_context()
                        res = load(ctx, url, i < 5, ready)
                        ctx.close()
                        cold[r].append(res["ms"])
                        if "requests" in res:
                            probes[r].append(res)
                        warm[r].append(load(warm_ctx[r], url, False, ready)["ms"])
                browser.close()
        finally:
            for proc, _ in servers:
                proc.terminate()
                proc.wait(10)
    base = roots[0]
    for r in roots:
        c, w = statistics.median(cold[r]), statistics.median(warm[r])
        pr = probes[r]
        first = [x["first_frame"] for x in pr if x["first_frame"] is not None]
        line = (f"{r}: page load fresh {c:.1f} ms, warm {w:.1f} ms; {pr[0]['requests']} requests, "
                f"{statistics.median(x['bytes'] for x in pr) / 1024:.0f} KiB on the wire (fresh); "
                f"first frame {statistics.median(first):.1f} ms after the socket opened")
        if r != base:
            line += (f"; ratio to {os.path.basename(base)}: fresh {c / statistics.median(cold[base]):.2f}, "
                     f"warm {w / statistics.median(warm[base]):.2f}")
        print(line)


if __name__ == "__main__":
    main()
