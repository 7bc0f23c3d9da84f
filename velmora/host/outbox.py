"""One tab's outbox: what the shared sender writes to, drained to the tab's WebSocket in order."""
import asyncio
import collections
import logging

__all__ = ["ClientSocket"]

log = logging.getLogger("velmora.host")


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

    def __init__(self, websocket):
        self._ws = websocket
        self._outbox = collections.deque()
        self.pending_bytes = 0
        self._writer = None
        self.closed = False

    def _put(self, message, size):
        if self.closed:
            raise RuntimeError("WebSocket is closed")
        if self.pending_bytes + size > self.max_pending_bytes:
            self._drop_slow_reader()
            raise RuntimeError(f"client too slow: more than {self.max_pending_bytes} bytes waiting; "
                               "connection dropped")
        self._outbox.append((message, size))
        self.pending_bytes += size
        if self._writer is None or self._writer.done():
            self._writer = asyncio.get_running_loop().create_task(self._drain())

    async def _drain(self):
        while self._outbox and not self.closed:
            message, size = self._outbox[0]
            try:
                await self._ws.send(message)
            except asyncio.CancelledError:
                raise
            except Exception:
                self.discard()
                return
            if self._outbox:
                self._outbox.popleft()
            self.pending_bytes -= size

    def _drop_slow_reader(self):
        log.warning("a client stopped reading: %d bytes were waiting for it; dropping it",
                    self.pending_bytes)
        self.discard()
        task = asyncio.get_running_loop().create_task(self._close(1013))
        task.add_done_callback(_ignore_result)

    async def _close(self, code):
        try:
            await self._ws.send({"type": "websocket.close", "code": code})
        except Exception:
            pass

    def discard(self):
        """Closed for sending: what waits is dropped and the writer stopped."""
        self.closed = True
        self._outbox.clear()
        self.pending_bytes = 0
        writer, self._writer = self._writer, None
        if writer is not None and not writer.done() and writer is not asyncio.current_task():
            writer.cancel()

    async def _let_writer_run(self):
        # The shared sender hands over frames without waiting; with a backlog
        # it yields once per frame, so a tab that reads keeps pace with a
        # burst and only one that does not read reaches the limit.
        if self.pending_bytes > self.yield_above_bytes:
            await asyncio.sleep(0)

    async def send_text(self, text):
        self._put({"type": "websocket.send", "text": text}, len(text))
        await self._let_writer_run()

    async def send_bytes(self, data):
        data = bytes(data)
        self._put({"type": "websocket.send", "bytes": data}, len(data))
        await self._let_writer_run()


def _ignore_result(task):
    if not task.cancelled():
        task.exception()




def _adopt_queue(queue):
    # An asyncio queue binds to the first loop that waits on it. The process
    # has one queue for its life, while an app instance (a test's, say) may
    # run on a loop that ends: an idle queue whose loop stopped is handed over.
    current = asyncio.get_running_loop()
    bound = getattr(queue, "_loop", None)
    if bound is None or bound is current:
        return True
    if bound.is_running():
        log.error("the outgoing queue belongs to another running event loop; messages will not be sent")
        return False
    queue._loop = None
    return True


def _release_queue(queue):
    if getattr(queue, "_loop", None) is asyncio.get_running_loop() and not getattr(queue, "_getters", None):
        queue._loop = None
