"""Helpers of the server: events, media URLs and the platform send pair."""
import os
import sys

from . import _records
from . import main as _main

__all__ = ["Event", "handle_event_data", "convertPath2Url", "send_message",
           "send_binary_message", "util", "Util", "LocalStorage", "get_storage"]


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


def handle_event_data(event, event_data):
    """The object widget callbacks receive: the event with ``eventData`` merged."""
    result = Event(**getattr(event, "__dict__", {}))
    data = {}
    if isinstance(getattr(event, "data", None), dict):
        data.update(event.data)
    if isinstance(event_data, dict):
        data.update(event_data)
    result.data = data
    return result


_URL_PREFIXES = ("http://", "https://", "//", "data:", "blob:")


def convertPath2Url(path):
    """A URL under which the browser loads ``path`` (a local file or an address)."""
    if path is None:
        return ""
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


class LocalStorage:
    """A dictionary on the server for each client (tab), dropped when the
    tab disconnects. It is neither filled from nor written to the browser's
    own local storage: ``vl.testit()`` reports that one (its view and
    ``vl.store``)."""

    def __init__(self):
        self._by_client = {}

    def _mine(self):
        return self._by_client.setdefault(_main.ctx_clientid.get(), {})

    def __getitem__(self, key):
        return self._mine()[key]

    def __setitem__(self, key, value):
        self._mine()[key] = value

    def __delitem__(self, key):
        del self._mine()[key]

    def __contains__(self, key):
        return key in self._mine()

    def get(self, key, default=None):
        return self._mine().get(key, default)

    def items(self):
        return self._mine().items()

    def keys(self):
        return self._mine().keys()

    def clear(self):
        self._mine().clear()

    def replace(self, mapping):
        mine = self._mine()
        mine.clear()
        mine.update(mapping)


_storage = LocalStorage()


def get_storage():
    return _storage


# The core's native push sends through send_message: it reads the name here
# at every call, so a replaced one is what it uses.
_records.install_utils(globals())
