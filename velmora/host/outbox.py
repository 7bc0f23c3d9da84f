"""What the host sends a tab, and how it gets there.

The outbound path of a click, from the frame that asked for it to the bytes
on the tab's socket (``wire`` describes the frames coming in):

dispatch
    ``Host.take_frame`` checks the "event" frame and starts a task for it
    under the tab's client (``ctx_clientid``) and the page the component
    belongs to (``context_page``, ``config.cp``; the tab's current page for
    a component of a shared pseudo-page). The task awaits the dispatcher,
    ``handle_component_event`` of ``velmora.vl_modules.handlers``, which
    finds the component's handler and calls it by its arity.
worker
    A coroutine handler runs in that task on the loop; a synchronous one runs
    on a thread of the loop's pool (``config.worker_threads``) through
    ``vl.thread``, with the task's client and page, and when it returns the
    page is refreshed: what the browser lacks of it is sent (records not
    sent yet or marked unsent, widget data not pushed yet).
channel
    Whatever a handler changes reaches ``send_message`` (a widget's update
    sends its component again; ``vl.notify`` and the like send a command),
    which turns it into one queue item ``(socket, func, data)`` for the
    current client's socket in ``velstage.message_queue``. On the loop's
    thread the item goes into the queue at once; a worker thread hands its
    items to the loop, which appends everything handed over in one callback,
    in order, and then settles the handler's future: the task awaiting the
    handler finds its messages queued. One sender task for the whole process
    (``velstage.background_send_task``, started by the host on its loop:
    ``SharedSender``) takes the items in order, skips a component frame that
    a later queued frame for the same socket made redundant, encodes the
    rest as JSON text (binary payloads as they are) and hands each to its
    socket.
outbox
    The socket is the tab's ``ClientSocket``: the hand-over only appends the
    frame to this tab's outbox, so one tab that stops reading holds up no
    other. A writer task of the tab drains the outbox in order.
socket
    The writer awaits the WebSocket's own send for each frame (the ASGI
    server writes it to the connection). A send that fails closes the outbox:
    what waits is dropped and nothing more is taken for this tab.
"""
import asyncio
import collections
import logging
from collections.abc import Awaitable
from types import ModuleType
from typing import Any, Protocol

__all__ = ["ClientSocket", "SharedSender"]

log = logging.getLogger("velmora.host")


class WebSocketLike(Protocol):
    """The one call of a WebSocket an outbox needs: an ASGI send."""

    def send(self, message: dict[str, Any]) -> Awaitable[None]: ...


class ClientSocket:
    """What the outgoing channel writes to: one tab's WebSocket.

    The channel has one sender for every tab, so a send only puts the frame
    in this tab's own outbox, which a writer task of the tab drains in order:
    a tab that stops reading holds up nobody else. Its outbox is bounded: a
    tab that falls ``max_pending_bytes`` behind is dropped (closed with 1013,
    "try again later") instead of growing the server's memory.
    """

    max_pending_bytes = 64 << 20
    yield_above_bytes = 1 << 20

    # weakly referable: the channel remembers per socket which records the
    # tab holds (and so may send a record again as its data alone)
    __slots__ = ("_ws", "_outbox", "pending_bytes", "_writer", "closed", "__weakref__")

    def __init__(self, websocket: WebSocketLike) -> None:
        self._ws = websocket
        # Both exist only while frames wait: an idle tab holds neither (an
        # empty deque alone is a block of 64 slots).
        self._outbox: collections.deque[tuple[dict[str, Any], int]] | None = None
        self._writer: asyncio.Task[None] | None = None
        self.pending_bytes = 0
        self.closed = False

    def _put(self, message: dict[str, Any], size: int) -> None:
        if self.closed:
            raise RuntimeError("WebSocket is closed")
        if self.pending_bytes + size > self.max_pending_bytes:
            self._drop_slow_reader()
            raise RuntimeError(f"client too slow: more than {self.max_pending_bytes} bytes waiting; "
                               "connection dropped")
        if self._outbox is None:
            self._outbox = collections.deque()
        self._outbox.append((message, size))
        self.pending_bytes += size
        if self._writer is None or self._writer.done():
            self._writer = asyncio.get_running_loop().create_task(self._drain())

    async def _drain(self) -> None:
        outbox = self._outbox
        while outbox and not self.closed:
            message, size = outbox[0]
            try:
                await self._ws.send(message)
            except asyncio.CancelledError:
                raise
            except Exception:
                self.discard()
                return
            if self.closed:  # discarded meanwhile: nothing waits any more
                return
            outbox.popleft()
            self.pending_bytes -= size
        # all sent (no await since the last look): the tab goes back to idle
        if self._outbox is outbox and not outbox:
            self._outbox = None
        if self._writer is asyncio.current_task():
            self._writer = None

    def _drop_slow_reader(self) -> None:
        log.warning("a client stopped reading: %d bytes were waiting for it; dropping it",
                    self.pending_bytes)
        self.discard()
        task = asyncio.get_running_loop().create_task(self._close(1013))
        task.add_done_callback(_ignore_result)

    async def _close(self, code: int) -> None:
        try:
            await self._ws.send({"type": "websocket.close", "code": code})
        except Exception:
            pass

    def discard(self) -> None:
        """Closed for sending: what waits is dropped and the writer stopped."""
        self.closed = True
        self._outbox = None
        self.pending_bytes = 0
        writer, self._writer = self._writer, None
        if writer is not None and not writer.done() and writer is not asyncio.current_task():
            writer.cancel()

    async def _let_writer_run(self) -> None:
        # The shared sender hands over frames without waiting; with a backlog
        # it yields once per frame, so a tab that reads keeps pace with a
        # burst and only one that does not read reaches the limit.
        if self.pending_bytes > self.yield_above_bytes:
            await asyncio.sleep(0)

    async def send_text(self, text: str) -> None:
        self._put({"type": "websocket.send", "text": text}, len(text))
        await self._let_writer_run()

    async def send_bytes(self, data: bytes | bytearray | memoryview) -> None:
        data = bytes(data)
        self._put({"type": "websocket.send", "bytes": data}, len(data))
        await self._let_writer_run()


def _ignore_result(task: asyncio.Task[Any]) -> None:
    if not task.cancelled():
        task.exception()


def _handed_over(queue: asyncio.Queue[Any]) -> asyncio.Queue[Any]:
    """A new queue holding what ``queue`` holds, in order; ``queue`` is left empty and done."""
    fresh: asyncio.Queue[Any] = asyncio.Queue(queue.maxsize)
    while True:
        try:
            item = queue.get_nowait()
        except asyncio.QueueEmpty:
            return fresh
        queue.task_done()
        fresh.put_nowait(item)


class SharedSender:
    """The channel's one sender task, run on the loop of the host that starts it.

    The process has one outgoing queue, while the hosts that serve it (an app
    run, each test's app) come and go with their loops. An asyncio queue binds
    to the first loop that waits on it, so the first host to send on a loop
    takes the channel's queue over as a new one, with whatever waits in it,
    and the last to stop hands it back the same way for whichever loop sends
    next. While a host's loop runs, a host started on another loop sends
    nothing and says so.
    """

    _active: set["SharedSender"] = set()  # the senders running now, all on one loop

    def __init__(self, channel: ModuleType) -> None:
        self._channel = channel
        self._task: asyncio.Task[Any] | None = None
        self._loop: asyncio.AbstractEventLoop | None = None

    @staticmethod
    def available(channel: ModuleType | None) -> bool:
        return (getattr(channel, "background_send_task", None) is not None
                and getattr(channel, "message_queue", None) is not None)

    def start(self) -> bool:
        """Start sending on the running loop; False when a host on another loop sends."""
        loop = asyncio.get_running_loop()
        others = {s._loop for s in SharedSender._active if s._loop.is_running()}
        if others - {loop}:
            log.error("the outgoing queue belongs to another running event loop; messages will not be sent")
            return False
        if not others:
            SharedSender._active.clear()  # hosts whose loop ended without stopping them
            self._take_queue()
        self._loop = loop
        self._task = loop.create_task(self._channel.background_send_task())
        SharedSender._active.add(self)
        return True

    async def stop(self) -> None:
        task, self._task = self._task, None
        if task is None:
            return
        task.cancel()
        try:
            await task
        except asyncio.CancelledError:
            if asyncio.current_task().cancelling():
                raise
        except Exception:
            log.exception("the message sender failed")
        finally:
            SharedSender._active.discard(self)
        if not SharedSender._active:
            self._take_queue()

    def _take_queue(self) -> None:
        self._channel.message_queue = _handed_over(self._channel.message_queue)
