"""``velmora run APP.py [--host H] [--port N]`` (or ``python -m velmora run ...``): serve an app."""
import argparse
import atexit
import errno
import ipaddress
import logging
import os
import signal
import socket
import sys
import threading

from .. import _quietstart

__all__ = ["main", "serve"]


def _listen(host, port):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind((host, port))
    sock.listen(128)
    sock.set_inheritable(True)
    return sock


def _what_to_do(error):
    """What a newcomer can do about a port that cannot be had."""
    if error.errno == errno.EADDRINUSE:
        return (" (another server, perhaps this app started earlier, listens there: stop it, "
                "or give another port with --port N; --port 0 takes a free one)")
    if error.errno == errno.EACCES:
        return " (ports below 1024 need the administrator: give one above with --port N)"
    return ""


def _is_loopback(address):
    try:
        return ipaddress.ip_address(address.split("%", 1)[0]).is_loopback
    except ValueError:
        return False


def _flush_each_line(stream):
    """Lines printed to ``stream`` go out as they are printed. Through a pipe
    or into a file the interpreter buffers them in blocks, while stderr goes
    out line by line: a handler's console line would come long after the
    traceback printed below it (or only when the host stops)."""
    reconfigure = getattr(stream, "reconfigure", None)
    if reconfigure is None:
        return
    try:
        reconfigure(line_buffering=True)
    except (ValueError, OSError):  # closed, or a stream that cannot change its buffering
        pass


def serve(app_path, host="127.0.0.1", port=8501, *, verbose=False, menu=True, compress=False,
          worker_threads=None):
    """Serve ``app_path`` until interrupted; prints the address once listening.

    ``compress`` turns on per-message compression of the WebSocket frames:
    fewer bytes to a distant browser, but each open tab then holds its own
    compressor and decompressor (about 50 KB of server memory per tab).
    ``worker_threads`` sets ``config.worker_threads``, the threads that
    synchronous event handlers run on (None keeps the configured number).
    """
    from ..vl_core import main as core
    from .server import create_app

    app_path = os.path.abspath(app_path)
    if not os.path.isfile(app_path):
        raise SystemExit(f"velmora: no such app script: {app_path}")
    # The navigation menu reads the pages folder below userscript_dir.
    os.environ.setdefault("userscript_dir", os.path.dirname(app_path))
    if worker_threads is not None:
        core.config.worker_threads = worker_threads
    _flush_each_line(sys.stdout)
    if verbose:
        from ..vl_core import print as vprint
        vprint.verbose = True
    logging.basicConfig(level=logging.INFO if verbose else logging.WARNING,
                        format="%(levelname)s %(name)s: %(message)s")
    try:
        sock = _listen(host, port)
    except OSError as e:
        raise SystemExit(f"velmora: cannot listen on {host}:{port}: {e}{_what_to_do(e)}") from None
    address, bound = sock.getsockname()[:2]
    if not _is_loopback(address):
        # nothing here asks who is connecting: whoever reaches the port drives the app
        print(f"velmora: WARNING: listening on {host}: other machines that can reach this port "
              "can use the app and its files; use --host 127.0.0.1 to serve this machine only",
              file=sys.stderr, flush=True)
    try:
        # on loopback, only requests addressed to this machine's names are served
        app = create_app(app_path, menu=menu, loopback_only=_is_loopback(address))
    except (OSError, SyntaxError) as e:
        sock.close()
        raise SystemExit(f"velmora: cannot load {app_path}: {e}") from None
    shown = f"[{host}]" if ":" in host else host
    config = uvicorn_config(app, verbose=verbose, compress=compress)
    server = _announcing_server(config, os.path.basename(app_path), f"http://{shown}:{bound}/")
    _run_until_stopped(server, sock)


class _Stopping:
    """What Ctrl+C and a terminate signal do outside uvicorn's own handling.

    uvicorn shuts down on either and then lets it through to this handler:
    the first ends the program as Python ends it (KeyboardInterrupt, or
    SystemExit for a terminate signal, whose default action would end the
    process before the interpreter's exit functions run, leaving the files
    the process keeps until its exit: uploads, downloads made from data).
    The program then waits for the handlers still running, and says so; one
    more signal (or Ctrl+C pressed twice while uvicorn shut down) ends the
    process at once, the exit functions run first.
    """

    def __init__(self, server):
        self.server = server
        self.signals = 0

    def __call__(self, signum, frame):
        self.signals += 1
        if self.signals == 1 and not self.server.force_exit:
            _say_waiting()
            if signum == signal.SIGINT:
                raise KeyboardInterrupt
            raise SystemExit(128 + signum)
        _exit_now(signum, None)


def _handlers_running():
    from ..vl_core import main as core
    return sum(pool._jobs.workers - pool._jobs.idle + pool._jobs.pending for pool in list(core._live_pools))


# What a signal does when no one in the process chose: its default, Python's
# KeyboardInterrupt, or ignored as inherited (a shell script's `velmora run
# app.py &`, a job started in the background). uvicorn stops on either signal
# whatever it finds, then hands the signal back to what it found: an ignored
# one would end the server with exit code 0, as if nothing had stopped it.
# The package's own for the run command's start is one of them.
_NOT_OWN_HANDLERS = (signal.SIG_DFL, signal.SIG_IGN, signal.default_int_handler, _quietstart.interrupted)


def _run_until_stopped(server, sock):
    """Serve until Ctrl+C or a terminate signal (see _Stopping); Ctrl+C ends
    without a KeyboardInterrupt traceback."""
    global _said_waiting
    _said_waiting = False  # each server says it once (serve() may run again in one process)
    if threading.current_thread() is threading.main_thread():
        stopping = _Stopping(server)
        for signum in (signal.SIGTERM, signal.SIGINT):
            if signal.getsignal(signum) in _NOT_OWN_HANDLERS:
                signal.signal(signum, stopping)
    try:
        server.run(sockets=[sock])
    except KeyboardInterrupt:
        raise SystemExit(128 + signal.SIGINT) from None


# A page's files come in one burst at its load; after it the tab speaks over
# its WebSocket only, so a connection that stays idle a second is closed
# rather than kept (uvicorn keeps one five seconds: a burst of new tabs then
# holds six idle connections each, some 6 KB of server memory per tab).
KEEP_ALIVE_SECONDS = 1


def uvicorn_config(app, *, verbose=False, compress=False):
    """The uvicorn settings the run command serves ``app`` with."""
    import uvicorn

    from ..vl_core import main as core
    from .connection import protocol_class
    return uvicorn.Config(app, log_level="info" if verbose else "warning", lifespan="on", ws=protocol_class(),
                          ws_max_size=4 * core.config.max_frame_bytes, ws_ping_interval=20.0,
                          ws_per_message_deflate=compress, timeout_keep_alive=KEEP_ALIVE_SECONDS)


def _banner(app_name, url, tty):
    if not tty:
        return f"velmora: serving {app_name} at {url}"
    return (f"\n  velmora: serving {app_name} at \033[1;4m{url}\033[0m\n"
            "  (open it in a browser; Ctrl+C stops)\n")


def _announcing_server(config, app_name, url):
    """A uvicorn server that prints the address once the app has started and listens."""
    import uvicorn

    class AnnouncingServer(uvicorn.Server):
        stops = 0

        async def startup(self, sockets=None):
            await super().startup(sockets=sockets)
            if self.started and not self.should_exit:
                print(_banner(app_name, url, sys.stdout.isatty()), flush=True)

        def handle_exit(self, sig, frame):
            super().handle_exit(sig, frame)
            self.stops += 1
            _stop_during_a_script(sig, self.stops)

    return AnnouncingServer(config)


def _stop_during_a_script(signum, stops):
    """A tab's script running on the loop's thread (its first visit: a slow
    import, a long first computation) would hold up uvicorn's shutdown in
    silence, deaf to more Ctrl+C: the server ends at once instead, as it
    does with nothing running, its exit functions run first; while handlers
    run, it waits for them as ever (one more signal ends it)."""
    from . import scripts
    if not scripts.running_in(threading.main_thread().ident):
        return
    if stops == 1 and _say_waiting():
        return
    _exit_now(signum, None)


_said_waiting = False


def _say_waiting():
    """Says (once) that the server waits for the handlers still running, if any; their number."""
    global _said_waiting
    busy = _handlers_running()
    if busy and not _said_waiting:
        _said_waiting = True
        running = "the handler still running ends" if busy == 1 else f"the {busy} handlers still running end"
        print(f"velmora: stopping once {running} (Ctrl+C again stops now)", file=sys.stderr, flush=True)
    return busy


_exit_now = _quietstart.interrupted


def _prog():
    name = os.path.basename(sys.argv[0] or "")
    return "python -m velmora" if name in ("", "__main__.py", "-c") else name


def _thread_count(text):
    try:
        n = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if n < 1:
        raise argparse.ArgumentTypeError(f"at least one thread is needed, not {n}")
    return n


def main(argv=None):
    from ..vl_core.main import config

    parser = argparse.ArgumentParser(prog=_prog(), description="Serve a velmora app.")
    sub = parser.add_subparsers(dest="command", required=True)
    run = sub.add_parser("run", help="serve an app script (and the pages folder beside it)")
    run.add_argument("app", help="the app's main script")
    run.add_argument("--host", default="127.0.0.1", help="address to listen on (default 127.0.0.1)")
    run.add_argument("--port", type=int, default=8501, help="port to listen on (default 8501; 0 picks one)")
    run.add_argument("--verbose", action="store_true", help="show the framework's console lines")
    run.add_argument("--no-menu", dest="menu", action="store_false",
                     help="do not build the navigation sidebar from the pages folder")
    run.add_argument("--compress", action="store_true",
                     help="compress WebSocket frames (for browsers on slow links; ~50 KB more memory per tab)")
    run.add_argument("--worker-threads", type=_thread_count, metavar="N",
                     help="threads that synchronous event handlers run on, at most "
                          f"(default {config.worker_threads}; a handler that waits on a file, a "
                          "database or the network holds one while it waits)")
    args = parser.parse_args(argv)
    if args.command == "run":
        serve(args.app, args.host, args.port, verbose=args.verbose, menu=args.menu, compress=args.compress,
              worker_threads=args.worker_threads)
    return 0


if __name__ == "__main__":
    sys.exit(main())
