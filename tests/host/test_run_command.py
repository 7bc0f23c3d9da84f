"""Serving an app of one's own: the ``velmora`` command from any folder, and ``./dev run APP.py``."""
import contextlib
import json
import os
import pathlib
import queue
import signal
import subprocess
import sys
import sysconfig
import textwrap
import threading
import time
import tomllib

import pytest

import velmora

PACKAGE_ROOT = pathlib.Path(velmora.__file__).resolve().parent.parent
CHECKOUT = pathlib.Path(__file__).resolve().parent.parent.parent

APP = '''
import os
from velmora.vl_core.vuetify import vuetify
vuetify("<p>{{ data.text }}</p>", data={"text": "main of " + os.path.basename(os.getcwd())})
'''

PAGE = '''
from velmora.vl_core.vuetify import vuetify
vuetify("<p>{{ data.text }}</p>", data={"text": "hello page"})
'''


@pytest.fixture
def own_app(tmp_path):
    """An app in a folder of the user's, outside the checkout."""
    folder = tmp_path / "myproject"
    (folder / "pages").mkdir(parents=True)
    (folder / "app.py").write_text(textwrap.dedent(APP))
    (folder / "pages" / "hello.py").write_text(textwrap.dedent(PAGE))
    return folder


def _entry_point():
    scripts = tomllib.loads((CHECKOUT / "pyproject.toml").read_text())["project"]["scripts"]
    module, _, func = scripts["velmora"].partition(":")
    return module, func


@pytest.fixture
def installed(tmp_path):
    """A virtual environment where the package is installed in place: the
    package and its dependencies reached through a path file, and the
    ``velmora`` command written from pyproject's entry point as installers write it."""
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(venv)], check=True)
    python = venv / "bin" / "python"
    site = subprocess.run([str(python), "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])"],
                          check=True, capture_output=True, text=True).stdout.strip()
    pathlib.Path(site, "velmora_inplace.pth").write_text(
        f"{PACKAGE_ROOT}\n{sysconfig.get_paths()['purelib']}\n")
    module, func = _entry_point()
    command = venv / "bin" / "velmora"
    command.write_text(f"#!{python}\nimport sys\nfrom {module} import {func}\n"
                       f"if __name__ == '__main__':\n    sys.exit({func}())\n")
    command.chmod(0o755)
    return command


def _clean_env():
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "userscript_dir", "VIRTUAL_ENV")}
    env["PATH"] = os.pathsep.join(p for p in env.get("PATH", "").split(os.pathsep)
                                  if not p.startswith(str(CHECKOUT)))
    return env


class _Served:
    def __init__(self, command, cwd, env, stderr=subprocess.PIPE):
        self.proc = subprocess.Popen(command, cwd=str(cwd), env=env, stdout=subprocess.PIPE,
                                     stderr=stderr, text=True)
        self.lines = queue.Queue()
        threading.Thread(target=lambda: [self.lines.put(x) for x in self.proc.stdout], daemon=True).start()

    def url(self, timeout=120):
        try:
            line = self.lines.get(timeout=timeout)
        except queue.Empty:
            line = ""
        if "http://" not in line:
            self.stop()
            pytest.fail(f"not served: {line!r}\n{self.proc.stderr.read()}")
        return line, line[line.index("http://"):].strip()

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(10)


def _page_texts(url, page):
    """The texts the host sends for ``page`` to a tab that opens it."""
    from websockets.sync.client import connect
    texts = []
    with connect(url.replace("http://", "ws://") + "ws", open_timeout=10) as ws:
        ws.send(json.dumps({"type": "open", "page": page}))
        while True:
            frame = json.loads(ws.recv(timeout=10))
            for comp in frame.get("components", {}).values():
                texts.append(comp["content"]["options"]["data"].get("text"))
            if frame.get("func") == "page_ready":
                return texts


def test_the_velmora_command_serves_an_app_from_its_own_folder(installed, own_app):
    served = _Served([str(installed), "run", "app.py", "--port", "0", "--no-menu"], own_app, _clean_env())
    try:
        line, url = served.url()
        assert line.startswith("velmora: serving app.py at http://127.0.0.1:")
        assert _page_texts(url, "main") == ["main of myproject"]
        assert _page_texts(url, "hello") == ["hello page"]
    finally:
        served.stop()


def test_the_velmora_command_names_itself_in_its_usage(installed, own_app):
    done = subprocess.run([str(installed), "serve"], cwd=str(own_app), env=_clean_env(),
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 2 and done.stderr.startswith("usage: velmora ")


@pytest.mark.skipif(not (CHECKOUT / "dev").is_file() or PACKAGE_ROOT != CHECKOUT,
                    reason="only in a checkout built in place")
@pytest.mark.hang_seconds(330)  # ./dev run builds first: up to 280 s before it serves
def test_dev_run_serves_an_app_path_given_from_another_folder(own_app):
    served = _Served([str(CHECKOUT / "dev"), "run", "myproject/app.py", "--port", "0", "--no-menu"],
                     own_app.parent, _clean_env())
    try:
        line, url = served.url(timeout=280)
        assert line.startswith("velmora: serving app.py at http://127.0.0.1:")
        # run where ./dev was called, as the app's own folder would be for `velmora run`
        assert _page_texts(url, "main") == ["main of " + own_app.parent.name]
    finally:
        served.stop()
    # the build said one line, not its progress
    assert served.proc.stderr.read().count("\n") <= 2


FAILING = """
from velmora.vl_core.vuetify import vuetify

async def save(event):
    raise ValueError("the disk is full")

vuetify('<button @click="onserver(\\'click\\')">save</button>', handlers={"click": save})
"""


def _click_the_only_component(url):
    from websockets.sync.client import connect
    with connect(url.replace("http://", "ws://") + "ws", open_timeout=10) as ws:
        ws.send(json.dumps({"type": "open", "page": "main"}))
        ids = []
        while True:
            frame = json.loads(ws.recv(timeout=30))
            ids.extend(frame.get("components", {}))
            if frame.get("func") == "page_ready":
                break
        (cid,) = ids
        ws.send(json.dumps({"type": "event", "id": cid, "key": "click", "value": 1, "data": {}}))
        ws.send(json.dumps({"type": "ping", "data": "done", "settled": True}))
        while json.loads(ws.recv(timeout=30)).get("func") != "pong":
            pass


def test_a_failing_handlers_console_line_comes_before_its_traceback_through_a_pipe(own_app):
    """`velmora run app.py 2>&1 | tee log`: the line printed on stdout and the
    traceback printed on stderr reach the one pipe in the order printed."""
    (own_app / "app.py").write_text(textwrap.dedent(FAILING))
    # as a user's shell has it: the interpreter buffers what it prints
    env = {k: v for k, v in _clean_env().items() if k != "PYTHONUNBUFFERED"}
    served = _Served([sys.executable, "-m", "velmora", "run", "app.py", "--port", "0", "--no-menu"],
                     own_app, dict(env, PYTHONPATH=str(PACKAGE_ROOT)), stderr=subprocess.STDOUT)
    try:
        _, url = served.url()
        _click_the_only_component(url)
        output = []
        while not any("ValueError: the disk is full" in line for line in output):
            output.append(served.lines.get(timeout=30))
    finally:
        served.stop()
    text = "".join(output)
    assert "An error occurred in event handler: the disk is full" in text, text
    assert text.index("An error occurred in event handler") < text.index("Traceback (most recent call last)")


KEEPS_FILES = """
import velmora as vl
vl.download("Save", data="a,b\\n1,2\\n", filename="rows.csv")
"""


def _upload(url, name, content):
    import urllib.request
    body = (f'--b\r\nContent-Disposition: form-data; name="file"; filename="{name}"\r\n'
            f"Content-Type: text/csv\r\n\r\n{content}\r\n--b--\r\n").encode()
    request = urllib.request.Request(url + "upload", data=body,
                                     headers={"Content-Type": "multipart/form-data; boundary=b"})
    with urllib.request.urlopen(request, timeout=30) as answer:
        return json.loads(answer.read())


def _started_ignoring(*signums):
    """The interpreter's command line for a process that starts with ``signums``
    ignored and the others of Ctrl+C and kill at their defaults, however the
    suite itself was started (a background job of a script ignores Ctrl+C, and
    what it starts inherits that)."""
    return [sys.executable, "-c",
            "import os, signal, sys\n"
            "for s in (signal.SIGINT, signal.SIGTERM):\n"
            f"    signal.signal(s, signal.SIG_IGN if s in {[int(s) for s in signums]} else signal.SIG_DFL)\n"
            "os.execv(sys.executable, [sys.executable, *sys.argv[1:]])"]


@pytest.mark.parametrize("stop, ignored", [(signal.SIGTERM, ()), (signal.SIGINT, ()),
                                           # `velmora run app.py &` in a script, a job started in the background
                                           (signal.SIGINT, (signal.SIGINT,)),
                                           (signal.SIGTERM, (signal.SIGTERM, signal.SIGINT))])
def test_a_stopped_server_removes_the_files_it_kept_and_says_no_traceback(own_app, tmp_path, stop, ignored):
    """`kill PID` (a service manager's stop) and Ctrl+C: uploads and the files of
    downloads made from data go with the server, the exit code names the signal,
    and the console shows no traceback; the same when the server was started
    with the signal ignored, as uvicorn stops on it all the same."""
    (own_app / "app.py").write_text(textwrap.dedent(KEEPS_FILES))
    temp = tmp_path / "temp"
    temp.mkdir()
    env = dict(_clean_env(), PYTHONPATH=str(PACKAGE_ROOT), TMPDIR=str(temp))
    served = _Served([*_started_ignoring(*ignored), "-m", "velmora", "run", "app.py", "--port", "0", "--no-menu"],
                     own_app, env)
    try:
        _, url = served.url()
        _page_texts(url, "main")
        assert _upload(url, "data.csv", "x,y")["size"] == 3
        kept = [p for p in temp.rglob("*") if p.is_file()]
        assert len(kept) == 2, kept  # the upload and the download's file
        served.proc.send_signal(stop)
        served.proc.wait(30)
    finally:
        served.stop()
    assert served.proc.returncode == 128 + stop
    assert [p.name for p in temp.rglob("*")] == []
    assert "Traceback" not in served.proc.stderr.read()


AWAITING = """
import asyncio
from velmora.vl_core.vuetify import vuetify

async def wait(event):
    shown.text = "waiting"
    await asyncio.sleep(120)

shown = vuetify('<button @click="onserver(\\'click\\')">{{ data.text }}</button>', data={"text": "idle"},
                handlers={"click": wait})
"""


@contextlib.contextmanager
def _clicked_until(url, text):
    """A tab's socket, once the only component's click has shown ``text``."""
    from websockets.sync.client import connect
    with connect(url.replace("http://", "ws://") + "ws", open_timeout=10) as ws:
        _click_until(ws, text)
        yield ws


def _click_until(ws, text):
    ws.send(json.dumps({"type": "open", "page": "main"}))
    cid = None
    while cid is None:
        frame = json.loads(ws.recv(timeout=30))
        cid = next(iter(frame.get("components", {})), None)
    ws.send(json.dumps({"type": "event", "id": cid, "key": "click", "value": 1, "data": {}}))
    while text not in ws.recv(timeout=30):
        pass


SLEEPING = AWAITING.replace("async def wait", "def wait").replace("await asyncio.sleep(120)",
                                                                  "__import__('time').sleep(120)")


def test_ctrl_c_while_a_handler_runs_says_it_waits_and_a_second_stops_at_once(own_app, tmp_path):
    (own_app / "app.py").write_text(textwrap.dedent(SLEEPING))
    temp = tmp_path / "temp"
    temp.mkdir()
    served = _Served([sys.executable, "-m", "velmora", "run", "app.py", "--port", "0", "--no-menu"], own_app,
                     dict(_clean_env(), PYTHONPATH=str(PACKAGE_ROOT), TMPDIR=str(temp)))
    try:
        _, url = served.url()
        _upload(url, "data.csv", "x,y")
        with _clicked_until(url, "waiting"):
            served.proc.send_signal(signal.SIGINT)
            said = served.proc.stderr.readline()
            assert said == "velmora: stopping once the handler still running ends (Ctrl+C again stops now)\n"
            served.proc.send_signal(signal.SIGINT)
            served.proc.wait(30)  # the handler sleeps two minutes
    finally:
        served.stop()
    assert served.proc.returncode == 128 + signal.SIGINT
    assert served.proc.stderr.read() == "" and [p.name for p in temp.rglob("*")] == []


def test_ctrl_c_while_a_coroutine_handler_awaits_stops_at_once_and_quietly(own_app):
    """The loop cancels the handler's coroutine as the server stops: nothing of
    that is the app's error (a CancelledError traceback, an exception never retrieved)."""
    (own_app / "app.py").write_text(textwrap.dedent(AWAITING))
    served = _Served([sys.executable, "-m", "velmora", "run", "app.py", "--port", "0", "--no-menu"], own_app,
                     dict(_clean_env(), PYTHONPATH=str(PACKAGE_ROOT)))
    try:
        _, url = served.url()
        with _clicked_until(url, "waiting"):
            served.proc.send_signal(signal.SIGINT)
            served.proc.wait(60)
    finally:
        served.stop()
    assert served.proc.returncode == 128 + signal.SIGINT
    assert served.proc.stderr.read() == ""


def _wait_for_file(path, proc, timeout=60):
    """Until ``path`` exists (the process's code reached the line that makes it)."""
    deadline = time.monotonic() + timeout
    while not path.exists():
        assert proc.poll() is None, proc.stderr.read()
        assert time.monotonic() < deadline, f"{path.name} never made"
        time.sleep(0.05)


@contextlib.contextmanager
def _stopped_by_ctrl_c(served):
    """Ctrl+C once the block has run: the server has ended by itself within 30 s, with Ctrl+C's exit code."""
    try:
        yield
        served.proc.send_signal(signal.SIGINT)
        served.proc.wait(30)
    finally:
        served.stop()
    assert served.proc.returncode == 128 + signal.SIGINT


def _open_until_closed(url):
    with contextlib.suppress(Exception):  # the server ends while the tab waits
        _page_texts(url, "main")


SLOW_FIRST_RUN = """
import os, pathlib, time
import velmora as vl
vl.download("Save", data="a,b\\n1,2\\n", filename="rows.csv")
pathlib.Path(os.environ["VELMORA_TEST_MARK"]).touch()
time.sleep(120)  # a slow import, a long first computation
"""


def test_ctrl_c_while_a_tabs_script_still_runs_stops_at_once_and_quietly(own_app, tmp_path):
    """The first visit runs the script on the loop's thread, which then serves
    nothing, so uvicorn's shutdown would wait for the script in silence."""
    (own_app / "app.py").write_text(textwrap.dedent(SLOW_FIRST_RUN))
    temp, mark = tmp_path / "temp", tmp_path / "running"
    temp.mkdir()
    served = _Served([sys.executable, "-m", "velmora", "run", "app.py", "--port", "0", "--no-menu"], own_app,
                     dict(_clean_env(), PYTHONPATH=str(PACKAGE_ROOT), TMPDIR=str(temp),
                          VELMORA_TEST_MARK=str(mark)))
    with _stopped_by_ctrl_c(served):  # within 30 s: the script sleeps two minutes
        _, url = served.url()
        _upload(url, "data.csv", "x,y")
        threading.Thread(target=_open_until_closed, args=(url,), daemon=True).start()
        _wait_for_file(mark, served.proc)
    assert served.proc.stderr.read() == "" and [p.name for p in temp.rglob("*")] == []


# Holds up the import of one of the package's extension modules, as a loaded
# machine does, until the test has pressed Ctrl+C.
SLOW_IMPORT = """
import os, pathlib, sys, time

class Slow:
    @staticmethod
    def find_spec(name, path=None, target=None):
        if name == "velmora.velstage":
            pathlib.Path(os.environ["VELMORA_TEST_MARK"]).touch()
            time.sleep(120)

sys.meta_path.insert(0, Slow)
"""


@pytest.mark.parametrize("command", ["python -m velmora", "velmora"])
def test_ctrl_c_while_the_run_command_starts_ends_it_quietly(own_app, tmp_path, request, command):
    """Before it serves, the package's modules load: Ctrl+C there printed a
    KeyboardInterrupt traceback (or the ImportError an extension module's
    initialisation made of it)."""
    hooks = tmp_path / "hooks"
    hooks.mkdir()
    (hooks / "sitecustomize.py").write_text(textwrap.dedent(SLOW_IMPORT))
    mark = tmp_path / "importing"
    starts = [sys.executable, "-m", "velmora"] if command != "velmora" else [str(request.getfixturevalue("installed"))]
    env = dict(_clean_env(), PYTHONPATH=os.pathsep.join([str(hooks), str(PACKAGE_ROOT)]), VELMORA_TEST_MARK=str(mark))
    served = _Served([*starts, "run", "app.py", "--port", "0", "--no-menu"], own_app, env)
    with _stopped_by_ctrl_c(served):
        _wait_for_file(mark, served.proc)
    assert served.proc.stderr.read() == ""
