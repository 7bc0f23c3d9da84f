import faulthandler
import itertools
import json
import sys
import textwrap
import uuid

import pytest
from starlette.testclient import TestClient

from tests.conftest import HeldRecords, decode_frame
from velmora.host import create_app

# A button whose coroutine handler counts clicks per client; a page in a
# folder; a page whose script fails.
APP = r'''
from velmora.vl_core.vuetify import vuetify

clicks = []

async def on_click(event):
    clicks.append(event.value)
    button.label = f"clicked {len(clicks)}"

button = vuetify('<el-button class="hit" \\@click="onserver(\'click\', 7)">{{ data.label }}</el-button>',
                 data={"label": "press"}, handlers={"click": on_click})
'''

DAILY = r'''
from velmora.vl_core.vuetify import vuetify

loads = []

def onPageLoad():
    loads.append(1)
    # a widget only the refresh after the hook sends
    vuetify("<p>{{ data.text }}</p>", data={"text": f"loaded {len(loads)}"})

report = vuetify("<p>{{ data.text }}</p>", data={"text": "daily"})
'''

BROKEN = r'''
from velmora.vl_core.vuetify import vuetify
vuetify("<p>before</p>")
raise RuntimeError("page script failed on purpose")
'''


HANG_SECONDS = 120


@pytest.fixture(scope="session")
def hang_report(request, tmp_path_factory):
    """Where the threads' tracebacks go when a test hangs. The run then ends
    at once, and what faulthandler writes to stderr would be lost with
    pytest's captured output, so it goes to a file, named on the terminal."""
    path = tmp_path_factory.getbasetemp() / "host-hang-tracebacks.txt"
    capture = request.config.pluginmanager.getplugin("capturemanager")
    with open(path, "w") as report:
        with capture.global_and_fixture_disabled():
            sys.stderr.write(f"\n[tests/host: a test still running after {HANG_SECONDS} s (or its own hang_seconds) ends the run; "
                             f"the tracebacks of every thread then go to {path}]\n")
            sys.stderr.flush()
        yield report


@pytest.fixture(autouse=True)
def no_hang(hang_report, request):
    # A websocket read in the test client has no timeout of its own. A test
    # that waits longer on purpose (a build) says so: @pytest.mark.hang_seconds(N).
    marked = request.node.get_closest_marker("hang_seconds")
    seconds = marked.args[0] if marked else HANG_SECONDS
    hang_report.write(f"{request.node.nodeid} still running after {seconds} s:\n")
    hang_report.flush()
    faulthandler.dump_traceback_later(seconds, exit=True, file=hang_report)
    yield
    faulthandler.cancel_dump_traceback_later()
    hang_report.seek(0)
    hang_report.truncate()


@pytest.fixture
def shared_name():
    """The name of a module an app's script imports, its own for each test (not left in sys.modules)."""
    name = "shared_" + uuid.uuid4().hex
    yield name
    sys.modules.pop(name, None)


def app_importing(folder, shared_name, app, shared):
    """The app of script ``app`` (``{shared}`` in it named ``shared_name``) beside the module ``shared``."""
    (folder / "app.py").write_text(textwrap.dedent(app.format(shared=shared_name)))
    (folder / f"{shared_name}.py").write_text(textwrap.dedent(shared))
    return create_app(str(folder / "app.py"), menu=False)


def until(condition, seconds=30):
    """Until ``condition()`` holds (work on other threads and tasks runs late on a busy machine)."""
    import time
    give_up = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > give_up:
            raise AssertionError("the condition never held")
        time.sleep(0.01)


@pytest.fixture
def app_dir(tmp_path):
    (tmp_path / "app.py").write_text(textwrap.dedent(APP))
    pages = tmp_path / "pages"
    (pages / "reports").mkdir(parents=True)
    (pages / "reports" / "daily.py").write_text(textwrap.dedent(DAILY))
    (pages / "broken.py").write_text(textwrap.dedent(BROKEN))
    (pages / ".hidden").mkdir()
    (pages / ".hidden" / "secret.py").write_text("raise SystemExit('never run')\n")
    return tmp_path


@pytest.fixture
def app(app_dir):
    return create_app(str(app_dir / "app.py"), menu=False)


@pytest.fixture
def tc(app):
    with TestClient(app) as client:
        yield client


_tokens = itertools.count(1)


class Tab:
    """One browser tab over the test client's websocket."""

    def __init__(self, ws):
        self.ws = ws
        self.frames = []
        self.texts = []  # as they travelled
        self.held = HeldRecords()

    def send(self, obj):
        self.ws.send_text(obj if isinstance(obj, str) else json.dumps(obj))

    def sync(self, settled=False):
        """Every frame the host sent in answer to what this tab sent so far
        (``settled``: also by the handlers it handed to worker threads)."""
        token = next(_tokens)
        self.send({"type": "ping", "data": token, **({"settled": True} if settled else {})})
        got = []
        while True:
            message = self.ws.receive()
            if message.get("text") is None:
                got.append(message.get("bytes"))
                continue
            self.texts.append(message["text"])
            frame = self.held.whole(decode_frame(message["text"]))
            if frame.get("func") == "pong" and frame.get("data") == token:
                break
            got.append(frame)
        self.frames.extend(got)
        return got

    def wait_for(self, predicate, seconds=30):
        """Frames up to the first one ``predicate`` accepts (handlers may run
        in workers, which a busy machine may start late)."""
        import time
        seen = []
        give_up = time.monotonic() + seconds
        while True:
            for frame in self.sync():
                seen.append(frame)
                if predicate(frame):
                    return seen
            if time.monotonic() > give_up:
                raise AssertionError(f"no matching frame among {seen!r}")
            time.sleep(0.02)

    def open(self, page="main", reload=False):
        self.send({"type": "open", "page": page, "reload": reload})
        return self.wait_for(lambda f: f.get("func") == "page_ready")

    def click(self, cid, key="click", value=7):
        self.send({"type": "event", "id": cid, "key": key, "value": value, "data": {}})

    @staticmethod
    def components(frames):
        out = {}
        for f in frames:
            if isinstance(f, dict) and f.get("type") == "server_mutation":
                out.update(f["components"])
        return out

    @staticmethod
    def labelled(frames, text):
        return [c for c in Tab.components(frames).values()
                if isinstance(c["content"].get("options"), dict)
                and c["content"]["options"].get("data", {}).get("label") == text]


@pytest.fixture
def tab(tc):
    with tc.websocket_connect("/ws") as ws:
        yield Tab(ws)


@pytest.fixture
def host(app):
    return app.state.host


@pytest.fixture
def open_tab(tc):
    """Tabs made on demand; each is closed (disconnected) at the end or by ``close()``."""
    import contextlib
    with contextlib.ExitStack() as stack:
        def factory(path="/ws"):
            t = Tab(stack.enter_context(tc.websocket_connect(path)))
            t.close = t.ws.close
            return t
        yield factory
