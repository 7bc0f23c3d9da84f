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

__all__ = ["UploadStore", "store", "uploaded_path", "UploadTooLarge"]

_EXT_RE = re.compile(r"\.([A-Za-z0-9]{1,16})$")


class UploadTooLarge(Exception):
    pass


class UploadStore:
    def __init__(self, folder=None):
        self._folder = folder
        self._paths = {}
        self._lock = threading.Lock()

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
        size = 0
        try:
            with open(path, "xb") as out:
                while chunk := fileobj.read(1 << 16):
                    size += len(chunk)
                    if size > limit:
                        raise UploadTooLarge(f"file larger than {limit} bytes")
                    out.write(chunk)
        except BaseException:
            try:
                os.remove(path)
            except OSError:
                pass
            raise
        with self._lock:
            self._paths[key] = path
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
