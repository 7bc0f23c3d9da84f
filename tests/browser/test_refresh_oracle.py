"""In Chromium: after random events, each refreshed with only what the browser
lacks, the front end holds for every active component what a resend of the
whole page would have given it."""
import json
import pathlib
import time

import pytest


APP = r'''
import json
import os
import random
import threading

import velmora as vl
from velmora.vl_core import main as core

# every tab runs this script: the tabs' own widgets are kept by client, so
# that a handler of one tab can write another's (a shared object behind both)
TABS = core.store.setdefault("oracle_tabs", {})
me = core.ctx_clientid.get()
rng = random.Random(int(os.environ.get("ORACLE_SEED", "7")) * 100 + len(TABS))
SNAPSHOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), f"snapshot-{me}.json")

labels = [vl.text(f"label {i}") for i in range(3)]
boxes = [vl.vuetify('<div class="box">{{ data.n }}</div>', data={"n": i}) for i in range(3)]
flag = {"on": True}
when = core.getcm().add_component("when", {"when_condition": True, "options": {}},
                                  conditioner=lambda: flag["on"])
made = []
kept = []
steps = vl.vuetify('<span class="steps">{{ data.n }}</span>', data={"n": 0})
vl.vuetify('<span class="who">{{ data.who }}</span>', data={"who": me})
TABS[me] = (labels, boxes)


def set_label():
    rng.choice(labels).value = f"v{rng.random():.6f}"

def write_unpushed():
    rng.choice(boxes).data["n"] = rng.randint(0, 10**6)

def write_then_read():
    box = rng.choice(boxes)
    box.data["n"] = rng.randint(0, 10**6)
    box.data

def add_or_drop_key():  # every event: the key one adds goes in the next
    box = boxes[0]
    if "gone" in box.data:
        box.data.pop("gone")
        box.data["n"] = steps.n
    else:
        box.data["gone"] = steps.n
    box.data

def key_to_none():
    box = rng.choice(boxes)
    box.data["n"] = None
    box.data

def nested_in_place():
    box = rng.choice(boxes)
    nest = box.data.get("nest")
    if not isinstance(nest, dict):
        box.data["nest"] = nest = {"deep": {"x": 0}}
    nest["deep"]["x"] = rng.randint(0, 10**6)  # the same dict, changed inside
    box.data["n"] = rng.randint(0, 10**6)
    box.data

def new_widget():
    made.append(vl.text(f"new {len(made)}"))

def mark_unsent():
    record = rng.choice(list(core.getcm().components.values()))
    record["content"].setdefault("options", {})["touched"] = rng.random()
    record["sent"] = False

def turn():
    flag["on"] = not flag["on"]

def refresh_midway():
    vl.refresh()

def write_from_thread():
    thread = threading.Thread(target=rng.choice(boxes).data.__setitem__, args=("n", rng.randint(0, 10**6)))
    thread.start()
    thread.join()

def mark_by_hand():
    data = rng.choice(boxes).data
    dict.__setitem__(data, "n", rng.randint(0, 10**6))
    data._needs_update = True

def put_back():
    table = core.getcm().components
    cid = rng.choice([b.id for b in boxes] + [l.id for l in labels])
    record = table.pop(cid)
    record["content"].setdefault("options", {})["touched"] = rng.random()
    record["sent"] = False
    table[cid] = record

def replace_data():
    options = core.getcm().components[rng.choice(boxes).id]["content"]["options"]
    kept.append(options["data"])
    fresh = type(options["data"])(None, dict(options["data"]))
    fresh["n"] = rng.randint(0, 10**6)
    options["data"] = fresh

def write_other_tab():
    others = [tab for cid, tab in TABS.items() if cid != me and cid in core.cm_pools]
    if others:
        their_labels, their_boxes = rng.choice(others)
        if rng.random() < 0.5:
            rng.choice(their_labels).value = f"w{rng.random():.6f}"
        else:
            rng.choice(their_boxes).data["n"] = rng.randint(0, 10**6)

ACTIONS = [set_label, write_unpushed, write_then_read, key_to_none, nested_in_place,
           new_widget, mark_unsent, turn, refresh_midway, write_from_thread, mark_by_hand, put_back,
           replace_data, write_other_tab]

def step(event):
    for _ in range(rng.randint(1, 3)):
        rng.choice(ACTIONS)()
    add_or_drop_key()
    steps.n = steps.n + 1
    active = core.get_active_components(core.session.get_session_state())
    whole = {cid: core.wire_record(r) for cid, r in active.items()}
    with open(SNAPSHOT + ".tmp", "w") as f:
        json.dump({"step": steps.n, "records": whole}, f, default=lambda o: True)
    os.replace(SNAPSHOT + ".tmp", SNAPSHOT)

vl.vuetify('<button class="step" \\@click="onserver(\'click\', 1)">step</button>', handlers={"click": step})
'''

HELD = """() => JSON.stringify(Object.values(velmora.store.records).map(r => ({
  id: r.id, type: r.type, page: r.page, parent: r.parent, content: r.content,
  initial_data: r.initial_data === undefined ? null : r.initial_data})))"""


@pytest.fixture(scope="module")
def server(app_host, tmp_path_factory):
    app_dir = tmp_path_factory.mktemp("oracle_app")
    with app_host(app_dir, APP) as running:
        running.dir = pathlib.Path(app_dir)
        yield running


def differences(page, snapshot):
    held = {r["id"]: r for r in json.loads(page.evaluate(HELD))}
    return {cid: (held.get(cid), record) for cid, record in snapshot["records"].items()
            if held.get(cid) != record}


def data_only_records(received, form):
    """How many records of the frames a tab received travelled with this key
    of the data-alone forms ("data": the whole data, "set"/"unset": items
    that changed, keys gone)."""
    frames = [json.loads(p) for p in received if isinstance(p, str)]
    return sum(1 for f in frames if f.get("type") == "server_mutation"
               for r in f["components"].values() if form in r and "id" not in r)


class Tab:
    """A tab of the app: its page, the frames it received, its steps so far."""

    def __init__(self, context, server):
        self.server = server
        self.page = context.new_page()
        self.page.errors, self.received = [], []
        self.page.on("pageerror", lambda e: self.page.errors.append(str(e)))
        self.page.on("console", lambda m: self.page.errors.append(m.text) if m.type in ("error", "warning") else None)
        self.page.on("websocket", lambda ws: ws.on("framereceived", self.received.append))
        self.page.goto(server.url)
        self.page.wait_for_selector("button.step")
        self.page.wait_for_function("document.querySelector('span.who')?.innerText.length > 0")
        self.snapshot = server.dir / f"snapshot-{self.page.locator('span.who').inner_text()}.json"
        self.steps = 0

    def step(self):
        self.steps += 1
        n = self.steps
        self.page.locator("button.step").click()
        self.page.wait_for_function(f"document.querySelector('span.steps')?.innerText === '{n}'")
        deadline = time.monotonic() + 30  # a busy machine may hold the handler up that long
        # The counter's own frame reaches the browser before the handler has
        # written its snapshot, and the closing refresh follows both: wait for
        # the snapshot of this step and for the browser to catch up with it.
        while True:
            snapshot = json.loads(self.snapshot.read_text()) if self.snapshot.exists() else {"step": 0}
            diff = differences(self.page, snapshot) if snapshot["step"] == n else None
            if diff == {} or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        assert snapshot["step"] == n, f"event {n} wrote no snapshot"
        assert diff == {}, f"after event {n}: {json.dumps(diff)}"


def test_the_browser_holds_what_a_full_resend_gives(context, server):
    tab = Tab(context, server)
    for _ in range(30):
        tab.step()
    assert tab.page.errors == []
    # the events' changes went as the data items that changed (keys gone among them) as well as whole
    assert data_only_records(tab.received, "set") > 0
    assert data_only_records(tab.received, "unset") > 0


def test_two_tabs_that_write_each_other_hold_what_a_full_resend_gives(context, server):
    """Each tab's handlers also write the other tab's widgets: each tab holds
    after its own events what a resend of its page would give it."""
    tabs = [Tab(context, server), Tab(context, server)]
    order = [0, 1, 1, 0, 0, 0, 1, 0, 1, 1, 1, 0, 1, 0, 0, 1, 1, 0, 1, 0]
    for i in order:
        tabs[i].step()
    for tab in tabs:
        assert tab.page.errors == []
