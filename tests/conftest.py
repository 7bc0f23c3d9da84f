import asyncio
import contextlib
import copy
import itertools
import json
import os
import sys
import time

import pytest

# test-only extension modules are built beside the tests
sys.path.insert(0, os.path.dirname(__file__))

import velmora  # noqa: E402  (installs the top-level aliases)
from velmora.vl_core import main as core  # noqa: E402

_ids = itertools.count(1)
# One loop for every test that drains the outgoing channel: the main API's
# queue binds to the first loop that waits on it.
LOOP = asyncio.new_event_loop()
# its default executor is the server's pool, as the host makes it at start (a
# test that calls run_in_executor first would otherwise give it asyncio's own)
core.worker_pool(LOOP)


def until(cond, seconds=30.0):
    """Wait for ``cond()`` to hold, polling; its last value when time is up
    (long enough for clean-up that a busy machine holds up, short enough
    to end a hang)."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(0.01)
    return cond()


def decode_frame(text):
    """A frame as the front end holds it: a large object the server wrote
    once ("refs": [place, first place] paths) put back at every place."""
    frame = json.loads(text)
    if not isinstance(frame, dict):
        return frame
    for here, there in frame.pop("refs", ()):
        shared = frame
        for step in there:
            shared = shared[step]
        holder = frame
        for step in here[:-1]:
            holder = holder[step]
        holder[here[-1]] = shared
    return frame


class HeldRecords:
    """The records a tab's front end holds, by id, as it merges frames: a
    record sent whole is held as sent; one sent again as its widget data
    alone ({"data": ...}) is the held record with that data, and one sent as
    the data items that changed ({"set": {...}, "unset": [...]}) the held
    record with those items set and those keys gone. ``whole(frame)``
    gives the frame with every record as the tab then holds it, so tests
    read records whichever form they travelled in. Widget data for a record
    the tab does not hold stays as it came (and compares unequal to any
    record)."""

    def __init__(self):
        self.records = {}

    def whole(self, frame):
        if not isinstance(frame, dict):
            return frame
        if frame.get("type") == "server_command" and frame.get("func") == "openpage":
            data = frame.get("data")
            if isinstance(data, dict) and data.get("reload") in (True, 1):
                self.records.clear()  # the page's records are dropped (and sent whole again)
        if frame.get("type") != "server_mutation" or not isinstance(frame.get("components"), dict):
            return frame
        for cid, record in frame["components"].items():
            if isinstance(record, dict) and list(record) == ["data"]:
                held = self.records.get(str(cid))
                if held is None:
                    continue
                record = copy.deepcopy(held)
                record["content"]["options"]["data"] = frame["components"][cid]["data"]
                frame["components"][cid] = record
            elif isinstance(record, dict) and "set" in record and set(record) <= {"set", "unset"}:
                held = self.records.get(str(cid))
                if held is None:
                    continue
                changes = record
                record = copy.deepcopy(held)
                data = record["content"]["options"]["data"]
                for key in changes.get("unset", ()):
                    del data[key]  # a key the tab does not hold is a fault: KeyError
                data.update(copy.deepcopy(changes["set"]))
                frame["components"][cid] = record
            if isinstance(record, dict):
                self.records[str(record.get("id", cid))] = copy.deepcopy(record)
        for m in frame.get("mutations") or ():
            if isinstance(m, dict) and m.get("type") == "remove":
                self.records.pop(str(m.get("id")), None)
            elif isinstance(m, dict) and m.get("type") == "remove_page":
                for cid in [c for c, r in self.records.items() if r.get("page") == m.get("page")]:
                    del self.records[cid]
        return frame


class RecordingSocket:
    """A client socket that keeps every frame it is sent, decoded, with
    every record whole as the front end would hold it (``texts`` keeps what
    travelled)."""

    def __init__(self):
        self.texts = []
        self.frames = []
        self.closed = False
        self.held = HeldRecords()

    def deliver_text(self, text):
        if self.closed:
            raise RuntimeError("socket closed")
        self.texts.append(text)
        self.frames.append(self.held.whole(decode_frame(text)))

    def deliver_bytes(self, data):
        if self.closed:
            raise RuntimeError("socket closed")
        self.frames.append(bytes(data))

    async def send_text(self, text):
        self.deliver_text(text)

    async def send_bytes(self, data):
        self.deliver_bytes(data)


class Client:
    """A browser tab in process: its id, socket, session and component manager."""

    def __init__(self):
        self.id = f"client-{next(_ids)}"
        self.socket = RecordingSocket()
        self.session = core.new_client(self.id, self.socket)
        self._tokens = []

    def enter(self, page="main"):
        self._tokens.append((core.ctx_clientid.set(self.id), core.context_page.set(page)))
        return self

    def leave(self):
        cid_token, page_token = self._tokens.pop()
        core.context_page.reset(page_token)
        core.ctx_clientid.reset(cid_token)

    @property
    def cm(self):
        return core.cm_pools[self.id]

    def frames(self):
        """Every frame that reached the socket so far (sending what is queued)."""
        drain_channel()
        return self.socket.frames

    def take(self):
        out = list(self.frames())
        self.socket.frames.clear()
        return out

    def mutations(self):
        """The components carried by server_mutation frames, in order."""
        return [c for f in self.frames() if isinstance(f, dict) and f.get("type") == "server_mutation"
                for c in f["components"].values()]


def drain_channel():
    channel = sys.modules.get("velmora.velstage")
    queue = getattr(channel, "message_queue", None)
    if queue is None:
        return
    if queue.empty() and not LOOP.is_closed() and not LOOP.is_running():
        # items that worker threads handed to the loop are appended by it
        LOOP.run_until_complete(asyncio.sleep(0))
    if queue.empty():
        return

    async def run_sender():
        task = asyncio.ensure_future(channel.background_send_task())
        joined = asyncio.ensure_future(queue.join())
        try:
            # a sender that died (an interrupt in it) must fail the test, not hang it
            await asyncio.wait({task, joined}, timeout=60, return_when=asyncio.FIRST_COMPLETED)
            if not joined.done():
                joined.cancel()
                if task.done():
                    task.result()
                raise TimeoutError("the outgoing channel did not drain")
        finally:
            task.cancel()
            try:
                await task
            except asyncio.CancelledError:
                pass

    LOOP.run_until_complete(run_sender())


@contextlib.asynccontextmanager
async def idle_sender():
    """The channel's sender running on the loop, waiting on the empty queue."""
    channel = sys.modules["velmora.velstage"]
    task = asyncio.ensure_future(channel.background_send_task())
    await asyncio.sleep(0)  # it waits on the empty queue now
    try:
        yield task
    finally:
        task.cancel()
        with contextlib.suppress(asyncio.CancelledError):
            await task


@pytest.fixture
def verbose():
    """The print module's verbose switch on for the test."""
    import velmora.vl_core.print as printer
    printer.verbose = True
    yield
    printer.verbose = False


@pytest.fixture
def client():
    """A current client: widgets made in the test belong to it."""
    c = Client().enter()
    try:
        yield c
    finally:
        c.leave()
        core.drop_client(c.id)


@pytest.fixture
def make_client():
    """Clients made on demand (not current until entered)."""
    made = []

    def factory():
        c = Client()
        made.append(c)
        return c

    yield factory
    for c in made:
        while c._tokens:
            c.leave()
        core.drop_client(c.id)
