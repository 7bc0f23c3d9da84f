"""The built front end (``velmora/host/static``), served from memory.

The build writes next to each compressible file its gzip (``.gz``) and brotli
(``.br``) forms; a request gets the smallest form its ``Accept-Encoding``
takes (``Vary: Accept-Encoding``). Files whose name carries a content hash
(``main-4KQ2ZT7A.js``, as the bundler names them) never change under that
name: browsers may keep them for a year without asking again. Any other file
(``index.html``) is revalidated on every use through its ETag.

Only files found in the folder are served; a name that is not one of them is
looked up again at most once a second (a rebuild adds files), so a flood of
unknown names costs nothing.

``preload`` reads the page and the files it names (its script, styles and
preloaded modules) in the form browsers take, as the server starts: the
first tab is then served from memory like every other, and what the files
hold is the server's from the start, not the first visitor's.
"""
import hashlib
import mimetypes
import os
import re
import time

from starlette.responses import PlainTextResponse, Response

__all__ = ["Assets", "IMMUTABLE", "REVALIDATE"]

IMMUTABLE = "public, max-age=31536000, immutable"
REVALIDATE = "no-cache"
# name-HASH.ext, the bundler's content-hashed file names
_HASHED_RE = re.compile(r"-[A-Z0-9]{8}\.[A-Za-z0-9]+$")
# the files a page names for the browser to fetch: static/<path> in src or href
_NAMED_RE = re.compile(rb"""(?:src|href)=["']static/([^"'?#]+)["']""")
# compressed forms, in the order they are preferred
_ENCODINGS = (("br", ".br"), ("gzip", ".gz"))
_RESCAN_SECONDS = 1.0

_TYPES = {".js": "text/javascript; charset=utf-8", ".mjs": "text/javascript; charset=utf-8",
          ".css": "text/css; charset=utf-8", ".html": "text/html; charset=utf-8",
          ".json": "application/json", ".svg": "image/svg+xml", ".woff": "font/woff",
          ".woff2": "font/woff2", ".ttf": "font/ttf", ".eot": "application/vnd.ms-fontobject",
          ".txt": "text/plain; charset=utf-8", ".md": "text/plain; charset=utf-8"}


def accepted_encodings(header):
    """The content codings an ``Accept-Encoding`` value allows (q > 0), lower case."""
    allowed, refused, star = set(), set(), False
    for item in (header or "").split(","):
        name, _, params = item.strip().partition(";")
        name = name.strip().lower()
        if not name:
            continue
        q = 1.0
        for param in params.split(";"):
            key, _, value = param.strip().partition("=")
            if key.strip().lower() == "q":
                try:
                    q = float(value)
                except ValueError:
                    q = 0.0
        if name == "*":
            star = q > 0
        elif q > 0:
            allowed.add(name)
        else:
            refused.add(name)
    if star:
        allowed |= {name for name, _ in _ENCODINGS} - refused
    return allowed


class _Variant:
    """One stored form of a file: its bytes, read again when the file changes."""

    __slots__ = ("path", "encoding", "stamp", "body", "etag")

    def __init__(self, path, encoding):
        self.path = path
        self.encoding = encoding
        self.stamp = None
        self.body = b""
        self.etag = ""

    def current(self):
        """The bytes as they are on disk now; None when the file went away."""
        try:
            st = os.stat(self.path)
        except OSError:
            return None
        stamp = (st.st_mtime_ns, st.st_size)
        if stamp != self.stamp:
            with open(self.path, "rb") as f:
                body = f.read()
            self.body = body
            self.etag = '"%s%s"' % (hashlib.blake2b(body, digest_size=12).hexdigest(),
                                    "-" + self.encoding if self.encoding else "")
            self.stamp = stamp
        return self.body


class _Asset:
    __slots__ = ("media_type", "cache_control", "variants")

    def __init__(self, path):
        ext = os.path.splitext(path)[1].lower()
        self.media_type = _TYPES.get(ext) or mimetypes.guess_type(path)[0] or "application/octet-stream"
        self.cache_control = IMMUTABLE if _HASHED_RE.search(os.path.basename(path)) else REVALIDATE
        self.variants = [_Variant(path + suffix, encoding) for encoding, suffix in _ENCODINGS
                         if os.path.isfile(path + suffix)]
        self.variants.append(_Variant(path, ""))


class Assets:
    """The files below ``directory`` by their path relative to it ("/" separated)."""

    def __init__(self, directory):
        self.directory = directory
        self._assets = {}
        self._scanned = None

    def _scan(self):
        assets = {}
        compressed = tuple(suffix for _, suffix in _ENCODINGS)
        for folder, dirs, files in os.walk(self.directory):
            dirs[:] = [d for d in dirs if not d.startswith(".")]
            for name in files:
                if name.startswith(".") or name.endswith(compressed):
                    continue
                path = os.path.join(folder, name)
                rel = os.path.relpath(path, self.directory).replace(os.sep, "/")
                old = self._assets.get(rel)
                assets[rel] = old if old is not None else _Asset(path)
        self._assets = assets
        self._scanned = time.monotonic()

    def find(self, rel):
        asset = self._assets.get(rel)
        if asset is None and (self._scanned is None or time.monotonic() - self._scanned >= _RESCAN_SECONDS):
            self._scan()
            asset = self._assets.get(rel)
        return asset

    def preload(self, page="index.html"):
        """Reads ``page`` and the files it names, each in its most preferred form."""
        asset = self.find(page)
        if asset is None:
            return
        try:
            with open(asset.variants[-1].path, "rb") as f:
                text = f.read()
        except OSError:
            return
        named = {m.decode("utf-8", "replace") for m in _NAMED_RE.findall(text)}
        for rel in [page, *sorted(named)]:
            found = self.find(rel)
            if found is not None:
                found.variants[0].current()

    def response(self, request, rel):
        """The response to a GET or HEAD of the file ``rel``: 200, 304 or 404."""
        asset = self.find(rel)
        if asset is None:
            return PlainTextResponse("Not Found", status_code=404)
        accepted = accepted_encodings(request.headers.get("accept-encoding"))
        for variant in asset.variants:
            if variant.encoding and variant.encoding not in accepted:
                continue
            body = variant.current()
            if body is not None:
                break
        else:
            return PlainTextResponse("Not Found", status_code=404)
        headers = {"cache-control": asset.cache_control, "etag": variant.etag}
        if len(asset.variants) > 1:
            headers["vary"] = "Accept-Encoding"
        if variant.encoding:
            headers["content-encoding"] = variant.encoding
        tags = _etags(request.headers.get("if-none-match"))
        if variant.etag in tags or "*" in tags:
            return Response(status_code=304, headers=headers)
        if request.method == "HEAD":
            headers["content-length"] = str(len(body))
            return Response(status_code=200, headers=headers, media_type=asset.media_type)
        return Response(body, headers=headers, media_type=asset.media_type)


def _etags(header):
    """The entity tags of an ``If-None-Match`` value (weak ones compared as strong)."""
    if not header:
        return ()
    return tuple(tag.strip().removeprefix("W/") for tag in header.split(","))
