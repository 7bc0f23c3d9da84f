"""Ctrl+C while the run command starts (the package's modules loading, the
app's scripts compiled, the server getting ready) ends it as Ctrl+C ends the
running server: exit code 130, the exit functions run, no KeyboardInterrupt
traceback (nor the ImportError that an extension module's initialisation
makes of it). Only in the run command's own process: an app or a test that
imports the package keeps Python's own Ctrl+C."""
import atexit
import os
import signal
import sys
import threading


def _is_run_command():
    argv = list(getattr(sys, "orig_argv", ()))
    if "-m" in argv:  # python [options] -m velmora run ...
        at = argv.index("-m")
        return argv[at + 1:at + 2] == ["velmora"]
    return bool(sys.argv) and os.path.basename(sys.argv[0]) == "velmora"  # the installed command


def interrupted(signum, frame):
    atexit._run_exitfuncs()
    # os._exit writes out nothing: what the app printed to a pipe or a file would be lost
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except Exception:
            pass
    os._exit(128 + signum)


def install():
    if threading.current_thread() is not threading.main_thread() or not _is_run_command():
        return
    # ignored (a job started in the background) stays ignored
    if signal.getsignal(signal.SIGINT) is signal.default_int_handler:
        signal.signal(signal.SIGINT, interrupted)
