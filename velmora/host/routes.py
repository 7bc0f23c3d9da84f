"""The host's HTTP routes: the front end and its files, media files, uploads."""
import asyncio
import logging
import os
import re

from starlette.requests import Request
from starlette.responses import FileResponse, HTMLResponse, JSONResponse, PlainTextResponse

from ..vl_core import main as _main
from . import assets, uploads
from .security import same_origin

__all__ = ["STATIC_DIR", "index", "static", "media", "upload"]

log = logging.getLogger("velmora.host")

STATIC_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "static")
_MEDIA_KEY_RE = re.compile(r"[A-Za-z0-9-]{1,128}")

_NOT_BUILT = """<!doctype html><meta charset="utf-8"><title>velmora</title>
<p>The front end is not built: run <code>./dev build</code> (it needs node and npm).</p>"""


_assets = assets.Assets(STATIC_DIR)


async def index(request):
    if _assets.find("index.html") is None:
        return HTMLResponse(_NOT_BUILT, status_code=503)
    return _assets.response(request, "index.html")


async def static(request):
    return _assets.response(request, request.path_params["path"])


async def media(request):
    key = request.path_params["key"]
    if not _MEDIA_KEY_RE.fullmatch(key):
        return PlainTextResponse("Not Found", status_code=404)
    from ..vl_core.pathkeys import file_key_map
    path = file_key_map.resolve(key)
    if not isinstance(path, str) or not os.path.isfile(path):
        return PlainTextResponse("Not Found", status_code=404)
    return FileResponse(path)


class _CountingReceive:
    """An ASGI receive that stops the request once its body passes ``limit`` bytes."""

    def __init__(self, receive, limit):
        self._receive = receive
        self._left = limit

    async def __call__(self):
        message = await self._receive()
        if message["type"] == "http.request":
            self._left -= len(message.get("body", b""))
            if self._left < 0:
                raise uploads.UploadTooLarge("request body too large")
        return message


# multipart framing around one file: boundary lines and part headers
_MULTIPART_SLACK = 64 << 10


async def upload(request):
    if not same_origin(request.headers):
        log.warning("refused an upload from the page origin %r", request.headers.get("origin"))
        return JSONResponse({"error": "cross-site upload refused"}, status_code=403)
    limit = _main.config.max_upload_bytes
    too_large = JSONResponse({"error": f"upload larger than {limit} bytes"}, status_code=413)
    length = request.headers.get("content-length")
    if length is not None and length.isdigit() and int(length) > limit + _MULTIPART_SLACK:
        return too_large
    counted = Request(request.scope, _CountingReceive(request.receive, limit + _MULTIPART_SLACK))
    saved = []
    try:
        async with counted.form(max_files=16, max_fields=16) as form:
            files = [v for _, v in form.multi_items() if not isinstance(v, str)]
            if not files:
                return JSONResponse({"error": "no file in the request"}, status_code=400)
            for f in files:
                record = await asyncio.to_thread(uploads.store.save, f.file, f.filename,
                                                 f.content_type, limit)
                saved.append(record)
    except uploads.UploadTooLarge:
        for record in saved:
            uploads.store.discard(record["key"])
        return too_large
    except uploads.UploadSpaceFull as e:
        for record in saved:
            uploads.store.discard(record["key"])
        log.warning("refused an upload: %s", e)
        return JSONResponse({"error": "no room for more uploads"}, status_code=507)
    except Exception as e:
        for record in saved:
            uploads.store.discard(record["key"])
        log.warning("rejected upload: %s", e)
        return JSONResponse({"error": "malformed upload"}, status_code=400)
    return JSONResponse(saved[0] if len(saved) == 1 else saved)
