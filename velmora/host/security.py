"""The host's checks of who is asking, as ASGI middleware.

``SameOriginOnly`` (always on) refuses what a page of another site asks
through the user's browser: a WebSocket handshake, or an HTTP request that is
not a plain read (an upload), whose Origin header names another site.
``LoopbackOnly`` (for a server listening on loopback) refuses requests whose
Host header does not name this machine. Both let everything else through to
the app untouched, without a frame of their own staying alive for the life
of a tab's WebSocket: ``__call__`` hands back the inner app's awaitable.
"""
import ipaddress
import logging
from collections.abc import Awaitable, Mapping
from urllib.parse import urlsplit

from starlette.datastructures import Headers
from starlette.responses import JSONResponse, PlainTextResponse
from starlette.types import ASGIApp, Receive, Scope, Send

__all__ = ["same_origin", "loopback_host", "SameOriginOnly", "LoopbackOnly"]

log = logging.getLogger("velmora.host")

# HTTP methods that only read: a page of another site may make the browser
# send them (an <img>, a link), but cannot read what comes back.
_READS = frozenset(("GET", "HEAD", "OPTIONS"))


def same_origin(headers: Mapping[str, str]) -> bool:
    """False for a browser request made by a page of another site.

    Browsers name the page's origin in the Origin header of every WebSocket
    handshake and cross-site POST; without the check any site the user visits
    could drive the app through the user's browser (it listens on loopback).
    Requests without the header do not come from a page and pass.
    """
    origin = headers.get("origin")
    if origin is None:
        return True
    host = headers.get("x-forwarded-host") or headers.get("host")
    try:
        netloc = urlsplit(origin).netloc
    except ValueError:
        return False
    return bool(host) and bool(netloc) and netloc.lower() == host.split(",")[0].strip().lower()


def loopback_host(headers: Mapping[str, str]) -> bool:
    """True when the Host header names this machine: localhost (or a name
    below it) or a loopback address, with or without a port."""
    host = (headers.get("host") or "").strip().lower()
    if host.startswith("["):
        name, bracket, port = host[1:].partition("]")
        if not bracket or (port and not port.startswith(":")):
            return False
    else:
        name = host.rsplit(":", 1)[0] if host.count(":") == 1 else host
    if name == "localhost" or name.endswith(".localhost"):
        return True
    try:
        return ipaddress.ip_address(name).is_loopback
    except ValueError:
        return False


async def _close_socket(send: Send) -> None:
    # a close before the handshake is accepted: the server answers it with 403
    await send({"type": "websocket.close", "code": 1008})


class SameOriginOnly:
    """Refuses WebSockets and non-read requests that a page of another site opens."""

    def __init__(self, app: ASGIApp) -> None:
        self.app = app

    def __call__(self, scope: Scope, receive: Receive, send: Send) -> Awaitable[None]:
        kind = scope["type"]
        if kind == "websocket" or (kind == "http" and scope["method"] not in _READS):
            headers = Headers(scope=scope)
            if not same_origin(headers):
                what = "a WebSocket" if kind == "websocket" else "an upload"
                log.warning("refused %s from the page origin %r", what, headers.get("origin"))
                if kind == "websocket":
                    return _close_socket(send)
                return JSONResponse({"error": "cross-site upload refused"}, status_code=403)(scope, receive, send)
        return self.app(scope, receive, send)


class LoopbackOnly:
    """Refuses requests addressed to any name but this machine's.

    A page of another site whose name a browser was made to resolve to
    127.0.0.1 is same-origin with itself, so the Origin check lets it in;
    its Host header still carries its own name. Requests a proxy forwards
    (with X-Forwarded-Host) pass on to the Origin check.
    """

    def __init__(self, app: ASGIApp) -> None:
        self.app = app

    def __call__(self, scope: Scope, receive: Receive, send: Send) -> Awaitable[None]:
        kind = scope["type"]
        if kind in ("http", "websocket"):
            headers = Headers(scope=scope)
            # a proxy in front names the public host in X-Forwarded-Host (a
            # page cannot add that header to a handshake or a plain POST)
            if not loopback_host(headers) and "x-forwarded-host" not in headers:
                log.warning("refused a request for the host %r", headers.get("host"))
                if kind == "websocket":
                    return _close_socket(send)
                return PlainTextResponse("unknown host", status_code=403)(scope, receive, send)
        return self.app(scope, receive, send)
