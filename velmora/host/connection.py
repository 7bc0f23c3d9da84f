"""The WebSocket connection of a tab as the web server keeps it, lean for the tab's life.

uvicorn's own WebSocket protocol keeps, for as long as the connection is
open, the handshake's request and response with their headers (a browser
sends a dozen), an ``asyncio.Queue`` for the frames received (four deques
and an Event with a fifth: some 3 KB while it holds nothing) and an
``asyncio.Event`` for the writes it may make, all in an attribute dict of
the connection's own (it sets more attributes than an instance keeps in
the compact form its class's shared keys allow). An idle tab holds all of it;
with many tabs it is most of what a tab costs the server. ``TabConnection``
is that protocol with the handshake's headers let go once they are used,
the queue and the event replaced by small equivalents that hold only what
waits, and enough of its attributes in slots for the rest to stay compact.

It is what ``velmora run`` hands uvicorn (``protocol_class``). Where the
installed uvicorn does not have the protocol this builds on, or its
protocol no longer has the parts replaced here, uvicorn's own is used as
it is: nothing but memory depends on this module.
"""
import asyncio
from typing import Any

__all__ = ["Inbox", "Gate", "protocol_class"]


def _enlisted(waiting: list[Any] | None) -> tuple[list[Any], asyncio.Future[Any]]:
    """A new future of the running loop at the end of ``waiting`` (made on the first wait)."""
    future = asyncio.get_running_loop().create_future()
    if waiting is None:
        waiting = []
    waiting.append(future)
    return waiting, future


class Inbox:
    """The frames a connection received and its app has not read yet.

    What uvicorn's protocol needs of an ``asyncio.Queue`` (``put_nowait``,
    ``get``, ``empty``, ``qsize``), with the same order and the same hand-over
    of a wake-up from a reader cancelled after it was woken; unbounded, as
    the protocol's queue is (the protocol stops reading the connection while
    a frame waits).
    """

    __slots__ = ("_items", "_readers")

    def __init__(self) -> None:
        self._items: list[Any] = []
        self._readers: list[asyncio.Future[None]] | None = None

    def empty(self) -> bool:
        return not self._items

    def qsize(self) -> int:
        return len(self._items)

    def put_nowait(self, item: Any) -> None:
        self._items.append(item)
        self._wake_one()

    def get_nowait(self) -> Any:
        if not self._items:
            raise asyncio.QueueEmpty
        return self._items.pop(0)

    async def get(self) -> Any:
        while not self._items:
            self._readers, reader = _enlisted(self._readers)
            try:
                await reader
            except BaseException:
                reader.cancel()
                try:
                    self._readers.remove(reader)
                except ValueError:
                    pass
                # woken, then cancelled before it ran: the next reader takes the item
                if self._items and not reader.cancelled():
                    self._wake_one()
                raise
        return self._items.pop(0)

    def _wake_one(self) -> None:
        readers = self._readers
        while readers:
            reader = readers.pop(0)
            if not reader.done():
                reader.set_result(None)
                return


class Gate:
    """Open or shut, and a wait for it to be open: what the protocol needs of an ``asyncio.Event``."""

    __slots__ = ("_open", "_waiters")

    def __init__(self, is_open: bool = False) -> None:
        self._open = is_open
        self._waiters: list[asyncio.Future[bool]] | None = None

    def is_set(self) -> bool:
        return self._open

    def set(self) -> None:
        if self._open:
            return
        self._open = True
        for waiter in self._waiters or ():
            if not waiter.done():
                waiter.set_result(True)

    def clear(self) -> None:
        self._open = False

    async def wait(self) -> bool:
        if self._open:
            return True
        self._waiters, waiter = _enlisted(self._waiters)
        try:
            await waiter
            return True
        finally:
            self._waiters.remove(waiter)


# Attributes of uvicorn's protocol kept in slots of the lean one.
SLOTTED = ("queue", "writable", "request", "response", "scope", "conn", "frames", "curr_msg_data_type",
           "ping_timer", "pong_timer")


def _lean_protocol() -> type[asyncio.Protocol] | None:
    try:
        from uvicorn.protocols.websockets.websockets_sansio_impl import WebSocketsSansIOProtocol
    except ImportError:
        return None
    if not all(callable(getattr(WebSocketsSansIOProtocol, name, None))
               for name in ("handle_connect", "start_keepalive", "send", "receive")):
        return None
    if any(hasattr(WebSocketsSansIOProtocol, name) for name in SLOTTED):
        return None  # a name of the class itself: a slot would hide it

    class TabConnection(WebSocketsSansIOProtocol):  # type: ignore[misc, valid-type]
        """uvicorn's WebSocket protocol, holding only what an open connection still needs."""

        # An instance keeps up to 30 attributes in the compact form the
        # class's shared keys allow; uvicorn's protocol sets 37, and the 31st
        # turned every connection's attributes into a dict of its own (1.6 KB).
        # These live in slots instead, the rest stay in that compact form.
        __slots__ = SLOTTED

        def __init__(self, *args: Any, **kwargs: Any) -> None:
            super().__init__(*args, **kwargs)
            queue = getattr(self, "queue", None)
            if type(queue) is asyncio.Queue and queue.empty():
                self.queue = Inbox()
            writable = getattr(self, "writable", None)
            if type(writable) is asyncio.Event:
                self.writable = Gate(writable.is_set())

        def handle_connect(self, event: Any) -> None:
            super().handle_connect(event)
            # the request's headers are in the app's scope now (as bytes);
            # websockets' parser keeps the request itself to the end
            headers = getattr(event, "headers", None)
            clear = getattr(headers, "clear", None)
            if callable(clear):
                clear()
            if getattr(self, "request", None) is event:
                self.request = None

        def start_keepalive(self) -> None:
            # called once the app's accept has gone out as the handshake's
            # response: nothing reads that response again
            if getattr(self, "handshake_complete", False) and getattr(self, "response", None) is not None:
                self.response = None
            super().start_keepalive()

    return TabConnection


_protocol: type[asyncio.Protocol] | None | bool = False


def protocol_class() -> type[asyncio.Protocol] | str:
    """What uvicorn's ``ws`` setting is given: the lean protocol, else uvicorn's own choice."""
    global _protocol
    if _protocol is False:
        _protocol = _lean_protocol()
    return _protocol if isinstance(_protocol, type) else "auto"
