"""What one open, idle tab costs a running server, web server included.

The two-widget app of the browser comparisons is served by the real host on
uvicorn (the settings of ``velmora run``) in a process of its own. Tabs are
WebSocket clients in this process that open the page, click the button once
and wait for the new label, sending the headers a desktop browser sends with
its handshake. After a few warm-up tabs the server's memory is read, more
tabs are opened and it is read again (both after a collection, with the
server idle): the difference per tab is printed, as resident memory (VmRSS)
by default, as memory traced by tracemalloc with ``--traced``; so is the
server's memory before its first tab (what the framework's imports and the
web server cost a process that serves this app). With
``--sites N`` (traced) the first round also lists whose code holds it and
the N lines that allocated most (the innermost outside the standard library).

    .venv/bin/python bench/bench_served_tab.py [--tabs 200] [--rounds 3] [--traced] [--sites 25]
"""
import asyncio
import json
import os
import socket
import subprocess
import sys
import tempfile

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_tab import APP  # noqa: E402  (the two-widget app of the browser comparisons)

# what a desktop browser sends with a WebSocket handshake besides the
# WebSocket's own headers (what of them a server keeps per tab shows in its figure)
BROWSER_HEADERS = {
    "User-Agent": "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
                  "Chrome/131.0.0.0 Safari/537.36",
    "Accept-Encoding": "gzip, deflate, br, zstd",
    "Accept-Language": "en-US,en;q=0.9",
    "Cache-Control": "no-cache",
    "Pragma": "no-cache",
}

WARM_UP = 10


# -- the server process ------------------------------------------------------------
def serve(app_path, sock_fd, depth):
    import gc
    import threading
    import tracemalloc

    sys.path.insert(0, ROOT)
    if depth:
        tracemalloc.start(depth)
    import uvicorn

    from velmora.host.cli import uvicorn_config
    from velmora.host.server import create_app

    sock = socket.socket(fileno=sock_fd)
    app = create_app(app_path, menu=False, loopback_only=True)
    server = uvicorn.Server(uvicorn_config(app))
    threading.Thread(target=server.run, kwargs={"sockets": [sock]}, daemon=True).start()
    snapshots = {}
    print("ready", flush=True)
    for line in sys.stdin:
        command, *args = line.split()
        if command == "snap":
            gc.collect()
            if depth:
                snapshots[args[0]] = tracemalloc.take_snapshot().filter_traces(
                    [tracemalloc.Filter(False, tracemalloc.__file__)])
            print(json.dumps({"traced": tracemalloc.get_traced_memory()[0], "rss": rss_bytes()}), flush=True)
        elif command == "diff":
            print(json.dumps(site_report(snapshots[args[0]], snapshots[args[1]], int(args[2]), int(args[3]))),
                  flush=True)
        elif command == "quit":
            server.should_exit = True
            break


def rss_bytes():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


def ours(filename):
    return filename.startswith(os.path.join(ROOT, "velmora"))


def owner(frames):
    """Whose code made an allocation, and where: the innermost frame outside the standard library."""
    for f in frames:
        if "site-packages" in f.filename:
            rest = f.filename.split("site-packages" + os.sep, 1)[1]
            return rest.split(os.sep, 1)[0], f"{rest}:{f.lineno}"
        if ours(f.filename):
            where = f"{os.path.relpath(f.filename, ROOT)}:{f.lineno}"
            return where.rsplit(":", 1)[0], where
        if not f.filename.startswith((sys.prefix, sys.base_prefix, "<")):
            return "the app", f"{os.path.basename(f.filename)}:{f.lineno}"
    return "stdlib", f"{os.path.basename(frames[0].filename)}:{frames[0].lineno}" if frames else "?"


def site_report(before, after, tabs, count):
    groups, sites = {}, {}
    for stat in after.compare_to(before, "traceback"):
        group, site = owner(list(stat.traceback)[::-1])
        groups[group] = groups.get(group, 0) + stat.size_diff / tabs
        sites[site] = sites.get(site, 0) + stat.size_diff / tabs
    top = lambda table, n: sorted(((v, k) for k, v in table.items() if abs(v) >= 16), reverse=True)[:n]
    return {"groups": top(groups, 20), "sites": top(sites, count), "traces": traces(before, after, tabs)}


def traces(before, after, tabs):
    """The whole tracebacks of what lines named by VELMORA_BENCH_TRACE (comma-separated) keep."""
    wanted = [w for w in os.environ.get("VELMORA_BENCH_TRACE", "").split(",") if w]
    out = []
    for stat in after.compare_to(before, "traceback"):
        frames = [f"{os.path.basename(f.filename)}:{f.lineno}" for f in list(stat.traceback)[::-1]]
        if stat.size_diff / tabs >= 16 and any(w in frames for w in wanted):
            out.append((stat.size_diff / tabs, stat.count_diff / tabs, frames[:14]))
    return out


# -- the tabs ----------------------------------------------------------------------
async def open_tab(port):
    import websockets
    ws = await websockets.connect(f"ws://127.0.0.1:{port}/ws?page=main", origin=f"http://127.0.0.1:{port}",
                                  additional_headers=BROWSER_HEADERS, compression="deflate",
                                  max_size=None)
    button = None
    while True:
        frame = json.loads(await ws.recv())
        if frame.get("type") == "server_mutation":
            for cid, record in frame["components"].items():
                if "rt-button" in json.dumps(record):
                    button = cid
        if frame.get("func") == "page_ready":
            break
    await ws.send(json.dumps({"type": "event", "id": button, "key": "click", "value": None,
                              "data": {"isTrusted": True}}))
    while "count" not in (text := await ws.recv()) or "count 0" in text:
        pass
    return ws


def free_socket():
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    sock.listen(1024)
    sock.set_inheritable(True)
    return sock


def one_round(tabs, sites, depth):
    with tempfile.TemporaryDirectory() as folder:
        app_path = os.path.join(folder, "app.py")
        with open(app_path, "w") as f:
            f.write(APP)
        sock = free_socket()
        port = sock.getsockname()[1]
        proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--serve", app_path,
                                 str(sock.fileno()), str(depth)],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                pass_fds=[sock.fileno()], cwd=folder)
        sock.close()

        def ask(command):
            proc.stdin.write(command + "\n")
            proc.stdin.flush()
            return json.loads(proc.stdout.readline())

        try:
            assert proc.stdout.readline().strip() == "ready"

            async def scenario():
                start = ask("snap start")
                for _ in range(100):
                    try:
                        opened = [await open_tab(port)]
                        break
                    except OSError:
                        await asyncio.sleep(0.05)
                opened += [await open_tab(port) for _ in range(WARM_UP - 1)]
                await asyncio.sleep(1.0)
                before = ask("snap before")
                opened += [await open_tab(port) for _ in range(tabs)]
                await asyncio.sleep(1.0)
                after = ask("snap after")
                report = ask(f"diff before after {tabs} {sites}") if sites else None
                for ws in opened:
                    await ws.close()
                key = "traced" if depth else "rss"
                return (after[key] - before[key]) / tabs, report, start[key]

            return asyncio.run(scenario())
        finally:
            try:
                proc.stdin.write("quit\n")
                proc.stdin.flush()
            except OSError:
                pass
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()


def option(name, default):
    return int(sys.argv[sys.argv.index(name) + 1]) if name in sys.argv else default


def main():
    tabs, rounds, sites = option("--tabs", 200), option("--rounds", 3), option("--sites", 0)
    what = "traced" if "--traced" in sys.argv or sites else "resident"
    results, starts = [], []
    for r in range(rounds):
        depth = (25 if sites and r == 0 else 1) if what == "traced" else 0
        per_tab, report, start = one_round(tabs, sites if r == 0 else 0, depth)
        results.append(per_tab)
        starts.append(start)
        if report:
            print("bytes per tab, by whose code made them:")
            for size, group in report["groups"]:
                print(f"{size:9.0f}  {group}")
            print("bytes per tab, by the innermost line outside the standard library:")
            for size, site in report["sites"]:
                print(f"{size:9.0f}  {site}")
            for size, count, frames in report["traces"]:
                print(f"{size:9.0f} B {count:5.1f} blocks  " + " < ".join(frames))
    results.sort()
    starts.sort()
    print(f"server before its first tab ({what}, median of {rounds}): {starts[len(starts) // 2] / 2**20:.1f} MB")
    print(f"served idle tab ({tabs} tabs, {what}, median of {rounds}): "
          f"{results[len(results) // 2] / 1024:.1f} KB per tab")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--serve":
        serve(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    else:
        main()
