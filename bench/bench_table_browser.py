"""A long table in a real browser: a data frame of N rows x 10 columns shown
with ``vl.table``, loaded in a fresh browser context. Measured per load: the
time from navigation until a body row is visible (as Playwright sees it, and
as the page itself sees it at its next frame), the longest stretch the page's
main thread did not draw a frame in the first seconds (what a user feels as
a frozen page), the rows in the document, what the socket brought until
then (bytes and frames: the rows should come once), how long a click on a row's
checkbox takes to show it ticked, and how long a scroll to the end takes to
show the last row. Debian's chromium through Playwright; the host runs as
``python -m velmora run`` on loopback (bench_pageload.serve).

    python bench/bench_table_browser.py [--rows N] [--loads L] [--root CHECKOUT ...]

With several ``--root`` checkouts their loads are interleaved, and each
median is also given as a ratio to the first checkout's.
"""
import argparse
import os
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from bench_pageload import CHROMIUM, serve  # noqa: E402

ROW = ".el-table__body tr.el-table__row"
LIMIT_MS = 120_000
APP = '''
import numpy as np
import pandas as pd
import velmora as vl

rows = {rows}
rng = np.random.default_rng(7)
df = pd.DataFrame({{
    "f1": rng.random(rows), "f2": rng.normal(size=rows) * 1000, "f3": rng.random(rows) * 1e-3,
    "i1": np.arange(rows), "i2": rng.integers(-1000, 1000, rows), "i3": rng.integers(0, 2**40, rows),
    "s1": [f"item {{i}}" for i in range(rows)], "s2": rng.choice(["alpha", "beta", "gamma"], rows),
    "s3": [None if i % 7 == 0 else f"note {{i % 97}}" for i in range(rows)], "b": rng.random(rows) > 0.5,
}})
vl.table(df, show_selection=True)
'''

# The page's own view: when a body row first shows, and the longest gap
# between two drawn frames.
PROBE = """(() => {
  const t = window.__vlTable = { gap: 0 };
  let last = 0;
  const frame = (now) => {
    if (last) t.gap = Math.max(t.gap, now - last);
    last = now;
    if (!t.row) {
      const tr = document.querySelector('%s');
      if (tr && tr.getBoundingClientRect().height > 0) t.row = performance.now();
    }
    requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
})();""" % ROW

SCROLL_TO_END = """(tr) => {
  let e = tr.parentElement;
  while (e && !(e.scrollHeight > e.clientHeight && /auto|scroll/.test(getComputedStyle(e).overflowY))) {
    e = e.parentElement;
  }
  (e || document.scrollingElement).scrollBy(0, 1e9);
}"""


def load(browser, url, rows, settle_ms):
    ctx = browser.new_context()
    page = ctx.new_page()
    page.add_init_script(PROBE)
    received = {"bytes": 0, "frames": 0}

    def count(payload):
        received["bytes"] += len(payload if isinstance(payload, bytes) else payload.encode())
        received["frames"] += 1
    page.on("websocket", lambda ws: ws.on("framereceived", count))
    t = time.perf_counter()
    page.goto(url, wait_until="commit")
    page.wait_for_selector(ROW, state="visible", timeout=300_000)
    out = {"first_row": (time.perf_counter() - t) * 1e3}
    page.wait_for_timeout(settle_ms)
    probe = page.evaluate("window.__vlTable")
    out.update(page_row=probe.get("row"), frozen=probe["gap"], in_dom=page.locator(ROW).count(),
               socket_kb=received["bytes"] / 1024, socket_frames=received["frames"])
    box = page.locator(ROW).nth(2).locator(".el-checkbox")
    out["tick"] = timed(lambda: box.click(timeout=LIMIT_MS) or page.wait_for_function(
        "(b) => b.classList.contains('is-checked')", arg=box.element_handle(), timeout=LIMIT_MS))
    out["to_end"] = timed(lambda: page.locator(ROW).first.evaluate(SCROLL_TO_END) or page.wait_for_function(
        f"[...document.querySelectorAll('{ROW} td:nth-child(2)')].some((td) => td.textContent.trim() === '{rows - 1}')",
        timeout=LIMIT_MS))
    ctx.close()
    return out


def timed(step):
    """ms that ``step`` took, or None when it did not finish within LIMIT_MS
    (a page frozen for that long)."""
    from playwright.sync_api import TimeoutError as Late
    t = time.perf_counter()
    try:
        step()
    except Late:
        return None
    return (time.perf_counter() - t) * 1e3


def interleaved(roots, loads):
    """Each checkout once per round, the order turned round every other round."""
    for i in range(loads):
        yield from (reversed(roots) if i % 2 else roots)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=10_000)
    ap.add_argument("--loads", type=int, default=5)
    ap.add_argument("--settle", type=int, default=3000, help="ms after the first row before the checks")
    ap.add_argument("--root", action="append")
    args = ap.parse_args()
    roots = [os.path.abspath(r) for r in (args.root or [os.path.dirname(HERE)])]
    from playwright.sync_api import sync_playwright
    runs = {r: [] for r in roots}
    with tempfile.TemporaryDirectory() as tmp:
        app_path = os.path.join(tmp, "app.py")
        with open(app_path, "w") as f:
            f.write(APP.format(rows=args.rows))
        servers = {root: serve(root, app_path) for root in roots}
        try:
            with sync_playwright() as p:
                browser = p.chromium.launch(executable_path=CHROMIUM, headless=True)
                for r in interleaved(roots, args.loads):
                    runs[r].append(load(browser, servers[r][1], args.rows, args.settle))
                browser.close()
        finally:
            for proc, _ in servers.values():
                proc.terminate()
                proc.wait(10)
    base = roots[0]
    def med(r, k):
        done = [x[k] for x in runs[r] if x[k] is not None]
        return statistics.median(done) if done else float("nan")
    print(f"{args.rows} rows x 10 columns, medians of {args.loads} fresh loads")
    for r in roots:
        line = (f"{r}: first row {med(r, 'first_row'):.0f} ms (page's own view {med(r, 'page_row'):.0f} ms), "
                f"longest frozen {med(r, 'frozen'):.0f} ms, {med(r, 'in_dom'):.0f} rows in the document, "
                f"a ticked box shows in {med(r, 'tick'):.0f} ms, scroll to the end {med(r, 'to_end'):.0f} ms "
                f"(nan: not within {LIMIT_MS // 1000} s); the socket brought {med(r, 'socket_kb'):.0f} KB "
                f"in {med(r, 'socket_frames'):.0f} frames by then")
        if r != base:
            line += f"; ratio to {os.path.basename(base)}: first row {med(r, 'first_row') / med(base, 'first_row'):.2f}"
        print(line)


if __name__ == "__main__":
    main()
