"""Files posted to "/upload": stored under names the server makes.

The folder is made once per process and removed at exit. The browser's file
name is kept only as data (shown back to the app); it never picks a path. The
answer to an upload is ``{"key", "name", "size", "type"}``; the app turns a
key back into the stored file with ``uploaded_path(key)``, which knows only
the keys this process made, so a key a browser sends back cannot point
anywhere else.
"""
import atexit
import os
import re
import shutil
import tempfile
import threading
import uuid

__all__ = ["UploadStore", "store", "uploaded_path", "UploadTooLarge", "UploadSpaceFull"]

_EXT_RE = re.compile(r"\.([A-Za-z0-9]{1,16})$")


class UploadTooLarge(Exception):
    pass


class UploadSpaceFull(Exception):
    """The uploads kept so far take all the room the store may use."""


class UploadStore:
    # Uploads are kept until the process ends: what they take in all is
    # bounded, or any tab could fill the disk one upload at a time.
    max_total_bytes = 2 << 30

    def __init__(self, folder=None):
        self._folder = folder
        self._paths = {}
        self._sizes = {}
        self.total_bytes = 0
        self._lock = threading.Lock()

    def _reserve(self, n):
        with self._lock:
            if self.total_bytes + n > self.max_total_bytes:
                raise UploadSpaceFull(f"the uploads kept take more than {self.max_total_bytes} bytes")
            self.total_bytes += n

    def _release(self, n):
        with self._lock:
            self.total_bytes -= n

    @property
    def folder(self):
        with self._lock:
            if self._folder is None:
                self._folder = tempfile.mkdtemp(prefix="velmora-uploads-")
                atexit.register(shutil.rmtree, self._folder, True)
            return self._folder

    def save(self, fileobj, client_name, content_type, limit):
        """Copy ``fileobj`` into the folder; its record, or ``UploadTooLarge``."""
        key = uuid.uuid4().hex
        ext = _EXT_RE.search(client_name or "")
        path = os.path.join(self.folder, key + ("." + ext.group(1).lower() if ext else ""))
        size = reserved = 0
        try:
            with open(path, "xb") as out:
                while chunk := fileobj.read(1 << 16):
                    size += len(chunk)
                    if size > limit:
                        raise UploadTooLarge(f"file larger than {limit} bytes")
                    self._reserve(len(chunk))
                    reserved += len(chunk)
                    out.write(chunk)
        except BaseException:
            self._release(reserved)
            try:
                os.remove(path)
            except OSError:
                pass
            raise
        with self._lock:
            self._paths[key] = path
            self._sizes[key] = size
        return {"key": key, "name": (client_name or "")[:255], "size": size,
                "type": content_type or "application/octet-stream"}

    def path(self, key):
        if not isinstance(key, str):
            return None
        with self._lock:
            return self._paths.get(key)

    def discard(self, key):
        with self._lock:
            path = self._paths.pop(key, None)
            self.total_bytes -= self._sizes.pop(key, 0)
        if path is not None:
            try:
                os.remove(path)
            except OSError:
                pass


store = UploadStore()


def uploaded_path(key):
    """The stored file of an upload answer's key (or of the answer itself), or None."""
    if isinstance(key, dict):
        key = key.get("key")
    return store.path(key)
