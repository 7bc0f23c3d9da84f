"""Helpers of the server: events, media URLs and the platform send pair."""
import io
import os
import sys
from collections.abc import MutableMapping

from . import _records
from . import main as _main

__all__ = ["Event", "handle_event_data", "convertPath2Url", "send_message",
           "send_binary_message", "util", "Util", "LocalStorage", "get_storage",
           "fill_storage"]


class Event:
    """Attribute bag handed to one-parameter handlers."""

    def __init__(self, **attrs):
        self.value = None
        self.data = {}
        self.bytes_io = None
        self.bytes_len = 0
        self.__dict__.update(attrs)

    def get(self, key, default=None):
        return self.__dict__.get(key, default)

    def __repr__(self):
        return f"Event({self.__dict__!r})"


# The object widget callbacks receive: a new Event(**event.__dict__) whose
# ``data`` is the event's data with ``event_data`` merged (either only when a
# dict). Native, as every click of a button makes one; it reads ``Event``
# here at every call.
handle_event_data = _records.handle_event_data


_URL_PREFIXES = ("http://", "https://", "//", "data:", "blob:")


def convertPath2Url(path):
    """A URL under which the browser loads ``path``: a local file, an address,
    or a picture made in Python (a Pillow image, or a PNG in an io.BytesIO),
    which is written to a temporary file kept until the server ends: assign
    ``img.src = vl.convertPath2Url(picture)`` to show an edited picture."""
    if path is None:
        return ""
    if hasattr(path, "save") or isinstance(path, io.BytesIO):
        return "/media/" + _picture_file(path)
    text = os.fspath(path) if not isinstance(path, str) else path
    if not text or text.startswith(_URL_PREFIXES):
        return text
    # A local file is served by key, an absolute one too; any other text
    # starting with "/" is an address on this server.
    local = _local_file(text)
    if local is not None:
        from .pathkeys import file_key_map
        return "/media/" + file_key_map.add(local)
    return text


def _picture_file(picture):
    """The key of a new temporary PNG file holding ``picture``."""
    import tempfile
    from .pathkeys import file_key_map
    with tempfile.NamedTemporaryFile(suffix=".png", delete=False) as file:
        try:
            if isinstance(picture, io.BytesIO):
                file.write(picture.getvalue())
            else:
                picture.save(file, format="PNG")
        except BaseException:
            file.close()
            os.remove(file.name)
            raise
    return file_key_map.add(file.name, temp=True)


def _local_file(text):
    """The local file ``text`` names, or None. A relative path is looked for
    in the app's folder (the one the host serves it from, whatever the
    working folder), then in the working folder."""
    if not os.path.isabs(text):
        app_dir = _main.config.app_dir
        if app_dir:
            beside = os.path.normpath(os.path.join(app_dir, text))
            if os.path.isfile(beside):
                return beside
    return text if os.path.isfile(text) else None


def _channel():
    mod = sys.modules.get("velmora.velstage")
    if mod is not None and hasattr(mod, "send_message"):
        return mod
    return None


def _deliver_direct(socket, func, data):
    # Without the main API's channel (tests of the lower layers) frames go
    # straight to the socket.
    if func == "binary":
        payload = data
        sync, coro_name = "deliver_bytes", "send_bytes"
    else:
        payload = _main.encode_frame(func, data)
        sync, coro_name = "deliver_text", "send_text"
    if hasattr(socket, sync):
        getattr(socket, sync)(payload)
        return
    loop = _main.running_loop()
    if loop is not None:
        loop.create_task(getattr(socket, coro_name)(payload))


def send_message(func, data):
    channel = _channel()
    if channel is not None:
        return channel.send_message(func, data)
    socket = _main.socket_pools.get(_main.ctx_clientid.get())
    if socket is not None:
        _deliver_direct(socket, func, data)
    return None


def send_binary_message(data):
    channel = _channel()
    if channel is not None:
        return channel.send_binary_message(data)
    socket = _main.socket_pools.get(_main.ctx_clientid.get())
    if socket is not None:
        _deliver_direct(socket, "binary", data)
    return None


class Util:
    """Python functions a page may call from the browser by name.

    Only functions the app registered can run; the browser only names them.
    """

    def __init__(self):
        self._callables = {}

    def register(self, name, fn=None):
        if fn is None:
            return lambda f: self.register(name, f)
        self._callables[name] = fn
        return fn

    def event_handle(self, options):
        if not isinstance(options, dict):
            return None
        name = options.get("name")
        # the name comes from the browser: a list or an object names nothing
        fn = self._callables.get(name) if isinstance(name, str) else None
        if fn is None:
            return None
        args = options.get("args", [])
        if not isinstance(args, list):
            args = [args]
        return fn(*args)


util = Util()


class LocalStorage(MutableMapping):
    """The current tab's local storage (the browser's ``window.localStorage``)
    as a mapping of texts to texts.

    The tab reports what its storage holds when it connects, before its page
    script runs, so a script reads what earlier visits stored; every write
    made here is made in the tab's storage as well (``setItem``,
    ``removeItem``, ``clear``), so it outlives an F5 and the tab. Every
    object of the class is a view of the storage of the tab current in the
    calling task or thread; outside a tab there is one scratch storage that
    no browser sees. As with ``os.environ``, keys and values must be texts:
    store ``json.dumps(value)`` for anything else.
    """

    def _mine(self):
        return _main.tab_storage.setdefault(_main.ctx_clientid.get(), {})

    def __getitem__(self, key):
        return self._mine()[key]

    def __setitem__(self, key, value):
        _check_text("key", key)
        _check_text("value", value)
        self._mine()[key] = value
        _write_through({"set": {key: value}})

    def __delitem__(self, key):
        del self._mine()[key]
        _write_through({"remove": [key]})

    def __contains__(self, key):
        return key in self._mine()

    def __iter__(self):
        return iter(list(self._mine()))

    def __len__(self):
        return len(self._mine())

    def get(self, key, default=None):
        return self._mine().get(key, default)

    def items(self):
        return self._mine().items()

    def keys(self):
        return self._mine().keys()

    def values(self):
        return self._mine().values()

    def clear(self):
        self._mine().clear()
        _write_through({"clear": True})

    def replace(self, mapping):
        """Makes the storage hold exactly ``mapping``'s pairs."""
        items = dict(mapping)
        for key, value in items.items():
            _check_text("key", key)
            _check_text("value", value)
        mine = self._mine()
        mine.clear()
        mine.update(items)
        _write_through({"clear": True, "set": items})

    def merge_reported(self, mapping):
        """Pairs the tab reported of its own storage (``vl.testit``): taken as
        what the tab holds, so nothing is written back; pairs that are not
        texts, which no browser reports, are left out."""
        self._mine().update((k, v) for k, v in mapping.items() if isinstance(k, str) and isinstance(v, str))

    def __repr__(self):
        return f"LocalStorage({self._mine()!r})"


def _check_text(what, obj):
    if not isinstance(obj, str):
        raise TypeError(f"local storage {what}s are texts (str), not {type(obj).__name__}")


def _write_through(change):
    # Outside a tab there is no browser storage to keep in step.
    if _main.ctx_clientid.get() is not None:
        send_message("local_storage", change)


def fill_storage(clientid, items):
    """The storage of tab ``clientid`` as the tab reported it (checked by the host)."""
    _main.tab_storage[clientid] = dict(items)


_storage = LocalStorage()


def get_storage():
    return _storage


# The core's native push sends through send_message: it reads the name here
# at every call, so a replaced one is what it uses.
_records.install_utils(globals())
