"""Real-browser tests: Debian's chromium driven by Playwright against the host,
run as ``python -m velmora run`` on a free loopback port."""
import contextlib
import os
import pathlib
import queue
import subprocess
import sys
import textwrap
import threading

import pytest

CHROMIUM = "/usr/bin/chromium"
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
STATIC_INDEX = os.path.join(ROOT, "velmora", "host", "static", "index.html")
CHROMIUM_FLAGS = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                  "--disable-background-networking", "--disable-component-update", "--disable-sync"]


def _skip_reason():
    if not os.path.exists(CHROMIUM):
        return f"{CHROMIUM} is not installed (./dev test installs it when run as root)"
    if not os.path.isfile(STATIC_INDEX):
        return "the front end is not built (./dev build needs node and npm)"
    try:
        import playwright.sync_api  # noqa: F401
    except ImportError:
        return "the playwright package is not installed"
    return None


_REASON = _skip_reason()


def pytest_collection_modifyitems(config, items):
    if _REASON is None:
        return
    mark = pytest.mark.skip(reason=_REASON)
    here = os.path.dirname(os.path.abspath(__file__))
    for item in items:
        if str(item.fspath).startswith(here):
            item.add_marker(mark)


# A counter button made with vl.vuetify; its handler is an ordinary function,
# so the dispatcher runs it on a worker thread, as apps' handlers usually run.
APP = r'''
import velmora as vl

vuetify = getattr(vl, "vuetify", None)
if vuetify is None:  # a build without the main API module
    from velmora.vl_core.vuetify import vuetify

clicks = []

def on_click(event):
    clicks.append(event.value)
    counter.label = f"clicked {len(clicks)}"

counter = vuetify('<el-button class="counter" type="primary" \\@click="onserver(\'click\', 1)">{{ data.label }}</el-button>',
                  data={"label": "press"}, handlers={"click": on_click})
card = vuetify('<el-card class="box"><div data-content="true"></div></el-card>', data={})
with card:
    vuetify('<span class="inside">in the card</span>')
'''

ABOUT = r'''
import velmora as vl
vuetify = getattr(vl, "vuetify", None)
if vuetify is None:
    from velmora.vl_core.vuetify import vuetify
vuetify('<h2 class="about">About page</h2>')

loaded = []

def onPageLoad():
    loaded.append(1)
    about_state.label = f"loaded {len(loaded)}"

about_state = vuetify('<p class="about-state">{{ data.label }}</p>', data={"label": "not loaded"})
'''

# Every component kind the front end draws, made through the component
# manager itself, so the page does not depend on the widget modules.
KINDS = r'''
from velmora.vl_core import main as core
from velmora.vl_core.vuetify import vuetify, loadvue

m = core.getcm()

md = m.add_component("markdown", content={
    "markdown": 'Some **bold** text with <span id="here"></span> a slot.', "options": {"className": "md-box"}})
m.container_stack.append({"id": md["id"], "owner": "markdown", "index": "here", "sec_id": "here"})
vuetify('<b class="in-slot">slotted</b>')
m.container_stack.pop()

for flag in (True, False):
    block = m.add_component("when", {"when_condition": False, "options": {}}, None, lambda flag=flag: flag)
    m.container_stack.append(block["id"])
    vuetify(f'<i class="when-{str(flag).lower()}">when {flag}</i>')
    m.container_stack.pop()

row = m.add_component("space", content={"options": {
    "direction": "vertical", "size": "large", "wrap": False, "customSize": "", "align": "flex-start",
    "justify": "start", "classname": "my-space"}})
m.container_stack.append(row["id"])
vuetify('<span class="spaced">one</span>')
vuetify('<span class="spaced">two</span>')
m.container_stack.pop()

m.add_component("html", {"html": "<style>.styled { color: rgb(255, 0, 0); }</style>", "visible": False,
                         "is_root_style": True}, None)
vuetify('<span class="styled">red by a hidden style</span>')
vuetify('<span class="css-data">bold by _css</span>', data={"_css": ".css-data { font-weight: 700; }"})
vuetify('<span class="classed">classed</span>', css_class="extra-class")
m.add_component("mystery", content={})

label = vuetify('<p class="sfc-state">{{ data.label }}</p>', data={"label": "no ping"})

def ping(event):
    label.label = f"pinged {event.value}"

loadvue(template="""<template><div class="sfc">n={{ info.n }}
  <button class="sfc-btn" @click="go">go</button></div></template>
<script>
module.exports = {
  data() { return { info: this.fetchData() }; },
  methods: { go() { this.relaybus.forwardData(this, "ping", this.info.n); } },
};
</script>
<style>.sfc { color: rgb(0, 0, 255); }</style>""", data={"n": 3}, handlers={"ping": ping})
'''

# Templates that cannot compile or render, between two that can.
FAULTS = r'''
from velmora.vl_core.vuetify import vuetify

vuetify('<p class="before">before</p>')
vuetify('<p>{{ data. }}</p>')
broken = vuetify('<p class="broken">{{ data.nothing.deeper }}</p>', data={})
vuetify('<p class="after">after</p>')

def mend():
    broken.nothing = {"deeper": "mended"}

vuetify('<button class="mend" \\@click="onserver(\'mend\')">mend</button>', handlers={"mend": mend})
'''

# Commands sent through the server core's send_message (the same frames the
# main API module sends for notify, message, experimental_js ...).
COMMANDS = r'''
from velmora.vl_core.utils import send_message
from velmora.vl_core.vuetify import vuetify

target = vuetify('<div ref="box" class="target">target</div>')
hideme = vuetify('<div class="hideme">hide me</div>')

def fire():
    send_message("notify", {"title": "Note", "msg": "notified", "type": "success", "duration": 0,
                            "position": "top-right", "dangerouslyUseHTMLString": False})
    send_message("message", {"msg": "toasted", "type": "info", "plain": False,
                             "dangerously_use_html_string": False, "custom_class": "my-toast",
                             "duration": 0, "show_close": False, "offset": 16, "placement": "top",
                             "grouping": False, "repeat_num": 1})
    send_message("experimental_js", {"jscode": "document.body.dataset.js = 'ran'"})
    send_message("call_method", {"cid": target.id, "method": "eval_js",
                                 "script": "document.body.dataset.refs = Object.keys(inner_refs).join() + n",
                                 "args": {"n": 5}})
    send_message("batch_process", {"show": [], "hide": [hideme.id]})

def go():
    send_message("openpage", {"pagename": "about", "pagetitle": "About!", "reload": False})

vuetify('<button class="fire" \\@click="onserver(\'fire\')">fire</button>', handlers={"fire": fire})
vuetify('<button class="go" \\@click="onserver(\'go\')">go</button>', handlers={"go": go})
'''


@contextlib.contextmanager
def serve_app(app_path, log_path, cwd, menu=False, port=0, **env_extra):
    """Runs ``python -m velmora run APP`` on a free loopback port (or on
    ``port``); gives an object with the ``url``, the ``log`` path (the host's
    console output) and the ``proc``; stops the host afterwards. With
    ``menu`` the host builds the navigation sidebar from the app's pages folder."""
    env = dict(os.environ, PYTHONPATH=ROOT + os.pathsep + os.environ.get("PYTHONPATH", ""), **env_extra)
    command = [sys.executable, "-m", "velmora", "run", str(app_path), "--port", str(port)]
    with open(log_path, "w") as log:
        proc = subprocess.Popen(command + ([] if menu else ["--no-menu"]),
                                cwd=str(cwd), env=env, stdout=subprocess.PIPE, stderr=log, text=True)
    lines = queue.Queue()
    # keeps draining stdout so that a talkative host never blocks on a full pipe
    threading.Thread(target=lambda: [lines.put(line) for line in proc.stdout], daemon=True).start()
    try:
        line = lines.get(timeout=60)
    except queue.Empty:
        line = ""
    if "http://" not in line:
        proc.kill()
        proc.wait(10)
        pytest.fail(f"the host did not start: {line!r}\n{pathlib.Path(log_path).read_text()}")
    url = line[line.index("http://"):].strip()
    try:
        yield type("Server", (), {"url": url, "log": log_path, "proc": proc})
    finally:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(10)


@contextlib.contextmanager
def host_for_app(app_dir, app_text, pages=None, menu=False):
    """``serve_app`` for the app text (and the page scripts of ``pages``,
    page path -> text) written into ``app_dir``."""
    app_dir = pathlib.Path(app_dir)
    (app_dir / "app.py").write_text(textwrap.dedent(app_text))
    for name, text in (pages or {}).items():
        path = app_dir / "pages" / (name + ".py")
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(text))
    with serve_app(app_dir / "app.py", app_dir / "server.log", app_dir, menu=menu,
                   userscript_dir=str(app_dir)) as server:
        yield server


@pytest.fixture(scope="session")
def app_server():
    """``serve_app`` for modules that serve an app file of their own."""
    if _REASON is not None:
        pytest.skip(_REASON)
    return serve_app


@pytest.fixture(scope="session")
def app_host():
    """``host_for_app`` for modules that serve an app of their own:
    ``with app_host(tmp_path_factory.mktemp("x"), APP) as server: ...``."""
    if _REASON is not None:
        pytest.skip(_REASON)
    return host_for_app


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    """The address of a host serving the test app; its console output on failure."""
    if _REASON is not None:
        pytest.skip(_REASON)
    pages = {"about": ABOUT, "kinds": KINDS, "commands": COMMANDS, "faults": FAULTS}
    with host_for_app(tmp_path_factory.mktemp("browser_app"), APP, pages) as running:
        yield running


# Module scope, not session: the sync API keeps its event loop marked as
# running in this thread while it is open, which other tests' loops refuse.
@pytest.fixture(scope="module")
def browser():
    if _REASON is not None:
        pytest.skip(_REASON)
    from playwright.sync_api import sync_playwright
    with sync_playwright() as p:
        b = p.chromium.launch(executable_path=CHROMIUM, headless=True, args=CHROMIUM_FLAGS)
        try:
            yield b
        finally:
            b.close()


# How long an action or a wait may take: long enough for a machine that
# runs several builds and suites beside the browser (10 s was outlasted by a
# click at a load of 45 on 15 cores), short enough to end a hang.
TIMEOUT_MS = 30_000


@pytest.fixture
def context(browser):
    from playwright.sync_api import expect
    expect.set_options(timeout=TIMEOUT_MS)
    ctx = browser.new_context()
    ctx.set_default_timeout(TIMEOUT_MS)
    try:
        yield ctx
    finally:
        ctx.close()


@pytest.fixture
def open_page(context, server):
    """A new tab on the app, with its console errors collected (and
    ``init_script`` run in it before the page's own scripts)."""
    def factory(path="/", init_script=None):
        page = context.new_page()
        page.errors = []
        page.on("pageerror", lambda e: page.errors.append(str(e)))
        page.on("console", lambda m: page.errors.append(m.text) if m.type == "error" else None)
        if init_script is not None:
            page.add_init_script(init_script)
        page.goto(server.url.rstrip("/") + path)
        return page
    return factory
