"""The host's checks of who is asking: the page's origin and the name the request is addressed to."""
import ipaddress
import logging
from urllib.parse import urlsplit

from starlette.responses import PlainTextResponse

__all__ = ["same_origin", "loopback_host", "LoopbackOnly"]

log = logging.getLogger("velmora.host")


def same_origin(headers):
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


def loopback_host(headers):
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


class LoopbackOnly:
    """Refuses requests addressed to any name but this machine's.

    A page of another site whose name a browser was made to resolve to
    127.0.0.1 is same-origin with itself, so the Origin check lets it in;
    its Host header still carries its own name. Requests a proxy forwards
    (with X-Forwarded-Host) pass on to the Origin check.
    """

    def __init__(self, app):
        self.app = app

    @staticmethod
    def _refused(scope):
        # (a function of its own: the decoded headers must not stay alive in
        # this frame for the whole life of a tab's WebSocket)
        headers = {k.decode("latin-1"): v.decode("latin-1") for k, v in scope.get("headers", ())}
        # a proxy in front names the public host in X-Forwarded-Host (a
        # page cannot add that header to a handshake or a plain POST)
        if not loopback_host(headers) and "x-forwarded-host" not in headers:
            log.warning("refused a request for the host %r", headers.get("host"))
            return True
        return False

    async def __call__(self, scope, receive, send):
        if scope["type"] in ("http", "websocket") and self._refused(scope):
            if scope["type"] == "websocket":
                await send({"type": "websocket.close", "code": 1008})
            else:
                await PlainTextResponse("unknown host", status_code=403)(scope, receive, send)
            return
        await self.app(scope, receive, send)
