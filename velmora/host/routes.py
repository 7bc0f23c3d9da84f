"""The host's HTTP routes: the front end and its files, media files, uploads.

``index`` and ``static`` serve the built front end (``assets``), ``media``
the files the app registered in ``file_key_map`` by their key, ``upload``
stores the files of one multipart POST (``uploads``) and answers with their
records. What a page of another site may not ask is refused before these
(``security``).
"""
import asyncio
import logging
import os
import re
from typing import Any

from starlette.requests import Request
from starlette.responses import FileResponse, HTMLResponse, JSONResponse, PlainTextResponse, Response
from starlette.types import Message, Receive

from ..vl_core import main as _main
from . import assets, uploads, wire

__all__ = ["STATIC_DIR", "preload", "index", "static", "media", "upload"]

log = logging.getLogger("velmora.host")

STATIC_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "static")
_MEDIA_KEY_RE = re.compile(r"[A-Za-z0-9-]{1,128}")

_NOT_BUILT = """<!doctype html><meta charset="utf-8"><title>velmora</title>
<p>The front end is not built: run <code>./dev build</code> (it needs node and npm).</p>"""


_assets = assets.Assets(STATIC_DIR)


def preload() -> None:
    """The page and the files it names read before the first tab asks for them."""
    _assets.preload()


async def index(request: Request) -> Response:
    if _assets.find("index.html") is None:
        return HTMLResponse(_NOT_BUILT, status_code=503)
    return _assets.response(request, "index.html")


async def static(request: Request) -> Response:
    return _assets.response(request, request.path_params["path"])


async def media(request: Request) -> Response:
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

    def __init__(self, receive: Receive, limit: int) -> None:
        self._receive = receive
        self._left = limit

    async def __call__(self) -> Message:
        message = await self._receive()
        if message["type"] == "http.request":
            self._left -= len(message.get("body", b""))
            if self._left < 0:
                raise uploads.UploadTooLarge("request body too large")
        return message


# multipart framing around one file: boundary lines and part headers
_MULTIPART_SLACK = 64 << 10


async def upload(request: Request) -> Response:
    limit = _main.config.max_upload_bytes
    length = request.headers.get("content-length")
    if length is not None and length.isdigit() and int(length) > limit + _MULTIPART_SLACK:
        return _too_large(limit)
    counted = Request(request.scope, _CountingReceive(request.receive, limit + _MULTIPART_SLACK))
    saved: list[dict[str, Any]] = []
    try:
        async with counted.form(max_files=16, max_fields=16) as form:
            for _, value in form.multi_items():
                if not isinstance(value, str):
                    saved.append(await asyncio.to_thread(uploads.store.save, value.file, value.filename,
                                                         value.content_type, limit))
    except BaseException as e:
        # an upload refused (or interrupted) half-way keeps none of its files
        for record in saved:
            uploads.store.discard(record["key"])
        if not isinstance(e, Exception):
            raise
        return _refusal(e, limit)
    if not saved:
        return JSONResponse({"error": "no file in the request"}, status_code=400)
    return JSONResponse(saved[0] if len(saved) == 1 else saved)


def _too_large(limit: int) -> Response:
    # the tab shows the error; the console tells the app's author where the limit is
    log.warning("refused an upload larger than %d bytes (vl.config.max_upload_bytes; an app that takes "
                "larger files raises it in its script: vl.config.max_upload_bytes = 200 << 20)", limit)
    return JSONResponse({"error": f"the file is larger than {wire.size_text(limit)}, the most this app takes"},
                        status_code=413)


def _refusal(error: Exception, limit: int) -> Response:
    if isinstance(error, uploads.UploadTooLarge):
        return _too_large(limit)
    if isinstance(error, uploads.UploadSpaceFull):
        log.warning("refused an upload: %s", error)
        return JSONResponse({"error": "no room for more uploads"}, status_code=507)
    log.warning("rejected upload: %s", error)
    return JSONResponse({"error": "malformed upload"}, status_code=400)
