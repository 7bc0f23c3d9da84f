"""What a browser tab sends to the host over its WebSocket, and how it is checked.

Every frame from the browser is one WebSocket *text* message holding one JSON
object, at most ``config.max_frame_bytes`` bytes of UTF-8. Its item "type"
says what it is:

``{"type": "open", "page": PAGE, "reload": BOOL}``
    Show a page in this tab. PAGE is a page name: "main", or the path of a
    page script below the pages folder without ".py" ("reports/daily"; the
    forms "reports___daily" and "second_reports___daily" are read the same).
    The host builds the page for this client the first time (again when
    "reload" is true, and when the script's file changed since this tab ran
    it), then sends its components as one "server_mutation" frame followed
    by the command "page_ready" ``{"pagename", "page", "first", "title"}``
    ("title": what the page's header names it, else its file's name, null
    for a main script without a title); the tab
    answers that with a "notify" frame ("pageLoaded" when "first" is true,
    else "activate"). "reload" is optional (false). When the page's script
    failed in its last run for this tab, the command "page_error" comes
    before "page_ready" (see below). A name that selects no page script of
    the pages folder (nor "main") gets only the command "page_not_found"
    ``{"pagename": PAGE}``, with PAGE as the tab sent it.

``{"type": "event", "id": CID, "key": KEY, "value": VALUE, "data": DATA, "binary": B64}``
    An ``onserver(KEY, VALUE)`` call of component CID (or a
    ``relaybus.forwardData`` call of a "vue_file" component). CID and KEY are
    texts; VALUE and DATA any JSON value. "value" is optional (null), "data"
    optional ({}), "binary" optional: Base64 text of a byte payload. The host
    awaits the dispatcher with (session, CID, KEY, VALUE, DATA, bytes).

``{"type": "notify", "pagename": NAME, "msg": MSG, "options": OPTIONS}``
    A page notification: MSG is "pageLoaded", "activate" or "call_python";
    NAME the page name with "___" between folder and file ("main" for the
    main page); OPTIONS any JSON value, read for "call_python" (optional,
    null). The host awaits ``front_notify(session, clientid, frame)``.

``{"type": "storage", "items": {KEY: VALUE, ...}}``
    What the tab's ``window.localStorage`` holds, keys and values texts, at
    most ``MAX_STORAGE_ITEMS`` pairs: it replaces what ``vl.localStorage()``
    reads for this tab (and no other). A tab whose storage is not empty
    says so in its socket's address (``/ws?page=PAGE&storage=1``) and sends
    this frame first: the host then takes it in before it opens the page,
    so the page script reads what the tab stored on earlier visits. A tab
    sends it again when another tab of the app changed the storage.

``{"type": "ping", "data": ANY, "settled": BOOL}``
    Answered with the command "pong" carrying the same data, queued behind
    everything sent to this tab before: a tab (or a test) can tell that the
    frames it sent earlier have been taken in. With "settled" true
    (optional, false) the answer waits until every request the tab sent
    before the ping has been carried out (its handlers, hooks and the
    refreshes after them, on worker threads too), so what those requests
    sent has arrived by the time the pong does; such a ping counts as a
    request in progress while it waits.

A tab may also name its page in the socket's own address, ``/ws?page=PAGE``:
the host then opens that page as soon as the socket is accepted, exactly as
the frame ``{"type": "open", "page": PAGE}`` would, so the page's first frame
does not wait for a round trip (``open_request_of_query``).

A frame that is not text, not JSON, not an object, too large, of an unknown
type, with an item of the wrong type, a page notification naming a page the
app does not have, an event naming a component this client does not have,
or arriving while the tab already has ``Host.max_client_tasks`` requests in
progress (pings that need not wait excepted), is rejected: the host logs the reason on the
"velmora.host" logger and drops the frame. Nothing of that client's
session, nor anyone else's, changes, and the socket stays open for the next
frame. (Frames larger than four times the limit are refused by the WebSocket
layer itself, which closes that connection.)

What the host sends is the system's own format: ``{"type": "server_command",
"func", "data"}``, ``{"type": "server_mutation", "mutations", "components"}``
(components keyed by id, each ``{"id", "type", "page", "parent", "content",
"initial_data"}`` and possibly more items) and binary frames. The host adds
two commands of its own:

``page_error`` ``{"page", "pagename", "type", "message", "frames"}``
    The page's script raised (or could not be compiled): "page" is its page
    key, "type" the exception's class name, "message" its text (for a syntax
    error the error alone, its place is the last frame), "frames" the
    traceback's frames in the app's own files, outermost first, each
    ``{"file", "line", "name", "code"}`` ("file" relative to the app's
    folder when inside it, "code" the source line). The tab shows it in
    place of that page until it opens the page again.

``page_not_found`` ``{"pagename"}``
    Answer to "open" for a page the app does not have.

``local_storage`` ``{"clear": true, "remove": [KEY, ...], "set": {KEY: VALUE}}``
    What the app wrote through ``vl.localStorage()``, to be made in the
    tab's ``window.localStorage`` in this order (each item optional).
"""
import base64
import binascii
import json
from dataclasses import dataclass, field
from typing import Any

from ..vl_core import main as _main

__all__ = ["FrameError", "FrameTooLarge", "size_text", "OpenPage", "ComponentEvent", "PageNotice", "Ping", "StorageReport", "Request",
           "parse_frame", "open_request_of_query", "normalise_page_name", "PAGE_MESSAGES", "MAX_NAME_CHARS",
           "MAX_STORAGE_ITEMS"]

PAGE_MESSAGES = ("pageLoaded", "activate", "call_python")
MAX_NAME_CHARS = 512
# Apps keep a handful of keys; the frame's size limit bounds the texts.
MAX_STORAGE_ITEMS = 1000


class FrameError(ValueError):
    """A browser frame that the host refuses; the text is the logged reason."""


def size_text(n):
    """A size in bytes as a user reads it: 1.5 MB, 12 KB, 200 bytes."""
    if n >= 1 << 20:
        return f"{n / (1 << 20):.1f}".removesuffix(".0") + " MB"
    if n >= 1 << 10:
        return f"{n / (1 << 10):.0f} KB"
    return f"{n} bytes"


class FrameTooLarge(FrameError):
    """A frame longer than the host takes (a huge text pasted into a field)."""

    def __init__(self, size, limit):
        super().__init__(f"frame of {size} bytes exceeds the limit of {limit}")
        self.size, self.limit = size, limit


@dataclass(frozen=True)
class OpenPage:
    pagename: str
    reload: bool = False


@dataclass(frozen=True)
class ComponentEvent:
    id: str
    key: str
    value: Any = None
    data: Any = field(default_factory=dict)
    binary: bytes = b""


@dataclass(frozen=True)
class PageNotice:
    pagename: str
    msg: str
    options: Any = None


@dataclass(frozen=True)
class Ping:
    data: Any = None
    settled: bool = False


@dataclass(frozen=True)
class StorageReport:
    items: dict[str, str]


# Whatever a checked frame asks for.
Request = OpenPage | ComponentEvent | PageNotice | Ping | StorageReport


def normalise_page_name(name):
    """The page name ("main" or "a/b") behind any of the forms a tab may use."""
    if name in ("", "main"):
        return "main"
    if name.endswith(".py"):
        name = name[:-3]
    return _main.page_name_of(name).strip("/")


def _text(obj, key, *, required=True, default=None):
    if key not in obj:
        if required:
            raise FrameError(f"missing item {key!r}")
        return default
    value = obj[key]
    if not isinstance(value, str):
        raise FrameError(f"item {key!r} must be a text, not {type(value).__name__}")
    if len(value) > MAX_NAME_CHARS:
        raise FrameError(f"item {key!r} is too long")
    return value


def _decode(text, limit):
    if not isinstance(text, str):
        raise FrameError("binary frames are not accepted")
    size = len(text.encode("utf-8", "surrogatepass"))
    if size > limit:
        raise FrameTooLarge(size, limit)
    try:
        obj = json.loads(text)
    except RecursionError:
        raise FrameError("frame nests too deeply") from None
    except ValueError as e:
        raise FrameError(f"not JSON: {e}") from None
    if not isinstance(obj, dict):
        raise FrameError(f"frame must be a JSON object, not {type(obj).__name__}")
    return obj


def _parse_event(obj):
    binary = b""
    if obj.get("binary") is not None:
        b64 = obj["binary"]
        if not isinstance(b64, str):
            raise FrameError("item 'binary' must be Base64 text")
        try:
            binary = base64.b64decode(b64, validate=True)
        except (binascii.Error, ValueError):
            raise FrameError("item 'binary' is not valid Base64") from None
    data = obj.get("data", {})
    return ComponentEvent(id=_text(obj, "id"), key=_text(obj, "key"), value=obj.get("value"),
                          data={} if data is None else data, binary=binary)


def _parse_open(obj):
    reload = obj.get("reload", False)
    if not isinstance(reload, bool):
        raise FrameError("item 'reload' must be true or false")
    return OpenPage(pagename=normalise_page_name(_text(obj, "page")), reload=reload)


def _parse_notice(obj):
    msg = _text(obj, "msg")
    if msg not in PAGE_MESSAGES:
        raise FrameError(f"unknown page notification {msg!r}")
    return PageNotice(pagename=_text(obj, "pagename"), msg=msg, options=obj.get("options"))


def _parse_ping(obj):
    settled = obj.get("settled", False)
    if not isinstance(settled, bool):
        raise FrameError("item 'settled' must be true or false")
    return Ping(data=obj.get("data"), settled=settled)


def _parse_storage(obj):
    items = obj.get("items")
    if not isinstance(items, dict):
        raise FrameError("item 'items' must be an object")
    if len(items) > MAX_STORAGE_ITEMS:
        raise FrameError(f"{len(items)} storage items exceed the limit of {MAX_STORAGE_ITEMS}")
    for key, value in items.items():
        if not isinstance(value, str):
            raise FrameError(f"storage item {key[:MAX_NAME_CHARS]!r} must be a text, not {type(value).__name__}")
    return StorageReport(items=items)


_PARSERS = {
    "event": _parse_event,
    "open": _parse_open,
    "notify": _parse_notice,
    "ping": _parse_ping,
    "storage": _parse_storage,
}


def open_request_of_query(page):
    """The ``OpenPage`` a socket address's ``page`` parameter asks for; ``FrameError`` when malformed."""
    return _parse_open({"page": page})


def parse_frame(text, limit):
    """The request a browser frame carries; ``FrameError`` when it is malformed.

    Only the shape is checked here; whether the page or component exists is
    the host's check, against the client's own state.
    """
    obj = _decode(text, limit)
    kind = obj.get("type")
    parser = _PARSERS.get(kind) if isinstance(kind, str) else None
    if parser is None:
        raise FrameError(f"unknown frame type {kind!r}")
    return parser(obj)
