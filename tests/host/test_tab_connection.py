"""The WebSocket connection the run command has uvicorn keep for each tab:
the same frames and the same ends as uvicorn's own, without the handshake's
headers or a queue's and an event's spare blocks held for the tab's life."""
import asyncio
import gc
import json
import socket
import threading

import pytest
import uvicorn
import websockets
from websockets.http11 import Request, Response

from velmora.host import cli, connection, create_app


# -- the small queue and event, side by side with asyncio's -----------------------
async def _order_of_puts(queue):
    queue.put_nowait(1)
    queue.put_nowait(2)
    reader = asyncio.ensure_future(queue.get())
    await asyncio.sleep(0)
    queue.put_nowait(3)
    return [await reader, await queue.get(), await queue.get(), queue.empty()]


async def _readers_in_turn(queue):
    first, second = asyncio.ensure_future(queue.get()), asyncio.ensure_future(queue.get())
    await asyncio.sleep(0)
    queue.put_nowait("a")
    queue.put_nowait("b")
    return [await first, await second]


async def _woken_reader_cancelled(queue):
    # woken by a put, cancelled before it ran: the item is the next reader's
    first, second = asyncio.ensure_future(queue.get()), asyncio.ensure_future(queue.get())
    await asyncio.sleep(0)
    queue.put_nowait("item")
    first.cancel()
    got = await asyncio.wait_for(second, 5)
    return [first.cancelled(), got, queue.qsize()]


async def _waiting_reader_cancelled(queue):
    reader = asyncio.ensure_future(queue.get())
    await asyncio.sleep(0)
    reader.cancel()
    await asyncio.sleep(0)
    queue.put_nowait("later")
    return [reader.cancelled(), queue.qsize(), await queue.get()]


async def _empty_read_now(queue):
    with pytest.raises(asyncio.QueueEmpty):
        queue.get_nowait()
    queue.put_nowait("x")
    return [queue.get_nowait(), queue.empty()]


@pytest.mark.parametrize("scenario", [_order_of_puts, _readers_in_turn, _woken_reader_cancelled,
                                      _waiting_reader_cancelled, _empty_read_now])
def test_the_inbox_hands_frames_over_as_an_asyncio_queue_does(scenario):
    assert asyncio.run(scenario(connection.Inbox())) == asyncio.run(scenario(asyncio.Queue()))


async def _gate_story(gate):
    seen = [gate.is_set()]
    waiters = [asyncio.ensure_future(gate.wait()) for _ in range(2)]
    cancelled = asyncio.ensure_future(gate.wait())
    await asyncio.sleep(0)
    cancelled.cancel()
    await asyncio.sleep(0)
    seen.append([w.done() for w in waiters])
    gate.set()
    seen.append(await asyncio.gather(*waiters))
    seen.append(await gate.wait())        # open: at once
    gate.clear()
    late = asyncio.ensure_future(gate.wait())
    await asyncio.sleep(0)
    seen += [gate.is_set(), late.done()]
    gate.set()
    seen.append(await late)
    return seen


def test_the_gate_opens_and_shuts_as_an_asyncio_event_does():
    gate = connection.Gate()
    assert asyncio.run(_gate_story(gate)) == asyncio.run(_gate_story(asyncio.Event()))
    assert not gate._waiters  # a cancelled or woken waiter is not kept


# -- a tab served for real ---------------------------------------------------------
class Served:
    """The app served by uvicorn with the run command's settings, on a free loopback port, in a thread."""

    def __init__(self, app_dir, compress=False):
        self.compress = compress
        self.app = create_app(str(app_dir / "app.py"), menu=False, loopback_only=True)
        self.server = uvicorn.Server(cli.uvicorn_config(self.app, compress=compress))
        sock = socket.socket()
        sock.bind(("127.0.0.1", 0))
        self.port = sock.getsockname()[1]
        self.thread = threading.Thread(target=self.server.run, kwargs={"sockets": [sock]}, daemon=True)
        self.thread.start()
        for _ in range(600):
            if self.server.started:
                break
            self.thread.join(0.05)
        assert self.server.started, "the server did not start"

    def connections(self):
        return list(self.server.server_state.connections)

    def stop(self):
        self.server.should_exit = True
        self.thread.join(30)


@pytest.fixture(params=[False, True], ids=["plain", "compressed"])
def served(app_dir, request):
    s = Served(app_dir, compress=request.param)
    yield s
    s.stop()


BROWSER_HEADERS = {"User-Agent": "Mozilla/5.0 (X11; Linux x86_64) Chrome/131.0.0.0 Safari/537.36",
                   "Accept-Language": "en-US,en;q=0.9", "Cache-Control": "no-cache", "Pragma": "no-cache"}


async def _open(port, origin=None, query="page=main"):
    return await websockets.connect(f"ws://127.0.0.1:{port}/ws?{query}",
                                    origin=origin or f"http://127.0.0.1:{port}", compression="deflate",
                                    additional_headers=BROWSER_HEADERS, open_timeout=30)


async def _frames_until(ws, test):
    while True:
        frame = json.loads(await asyncio.wait_for(ws.recv(), 30))
        if test(frame):
            return frame


async def _click_and_see(ws):
    mutation = await _frames_until(ws, lambda f: f.get("type") == "server_mutation")
    (cid,) = [cid for cid, r in mutation["components"].items() if "hit" in json.dumps(r)]
    await _frames_until(ws, lambda f: f.get("func") == "page_ready")
    await ws.send(json.dumps({"type": "event", "id": cid, "key": "click", "value": 7, "data": {}}))
    await _frames_until(ws, lambda f: "clicked 1" in json.dumps(f))


def _handshakes_held(clients):
    """Handshakes with headers alive in this process, but the clients' own."""
    theirs = {id(x) for ws in clients for x in (ws.request, ws.response)}
    gc.collect()
    return [o for o in gc.get_objects()
            if isinstance(o, (Request, Response)) and len(o.headers) and id(o) not in theirs]


def test_an_open_tab_keeps_no_handshake_and_answers_as_before(served):
    async def scenario():
        tabs = [await _open(served.port) for _ in range(3)]
        for ws in tabs:
            await _click_and_see(ws)
        assert all(bool(ws.protocol.extensions) is served.compress for ws in tabs)
        conns = served.connections()
        assert len(conns) == 3 and all(type(c) is connection.protocol_class() for c in conns)
        assert all(c.request is None and c.response is None for c in conns)
        assert all(type(c.queue) is connection.Inbox and type(c.writable) is connection.Gate for c in conns)
        assert all(c.ping_timer is not None for c in conns)  # the keepalive still runs
        assert _handshakes_held(tabs) == []
        host = served.app.state.host
        assert len(host.clients) == 3
        for ws in tabs:
            await ws.close()
        for _ in range(600):
            if not host.clients and not served.connections():
                break
            await asyncio.sleep(0.05)
        assert host.clients == {} and served.connections() == []

    asyncio.run(scenario())


def test_a_handshake_from_another_site_is_still_refused(served):
    async def scenario():
        with pytest.raises(websockets.InvalidStatus) as refused:
            await _open(served.port, origin="http://elsewhere.example")
        assert refused.value.response.status_code == 403
        assert served.app.state.host.clients == {}

    asyncio.run(scenario())


def _suspended_frames(loop):
    """The frames of every coroutine the server's tasks are suspended in."""
    for task in list(asyncio.all_tasks(loop)):
        coro = task.get_coro()
        while coro is not None:
            frame = getattr(coro, "cr_frame", None) or getattr(coro, "gi_frame", None)
            if frame is not None:
                yield frame
            coro = getattr(coro, "cr_await", None) or getattr(coro, "gi_yieldfrom", None)


@pytest.mark.parametrize("query", ["page=main", "storage=1&page=main"], ids=["later frame", "first frame"])
def test_an_idle_tab_keeps_no_frame_it_sent(served, query):
    # a frame's text (a long one typed into a field) is not held until the tab's next frame
    marker = "kept-" * 2000

    def holds_it(value):
        return (type(value) is str and marker in value) or (type(value) is dict and holds_it(value.get("text")))

    async def scenario():
        ws = await _open(served.port, query=query)
        await ws.send(json.dumps({"type": "ping", "data": marker}))
        await _frames_until(ws, lambda f: f.get("func") == "pong")
        (conn,) = served.connections()
        frames = list(_suspended_frames(conn.loop))
        assert any(f.f_code.co_name == "serve_socket" for f in frames)
        assert [f.f_code.co_name for f in frames if any(map(holds_it, f.f_locals.values()))] == []
        await ws.close()

    asyncio.run(scenario())
