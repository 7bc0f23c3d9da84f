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

import velmora as vl
from velmora.vl_core import main as core

rng = random.Random(int(os.environ.get("ORACLE_SEED", "7")))
SNAPSHOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "snapshot.json")

labels = [vl.text(f"label {i}") for i in range(3)]
boxes = [vl.vuetify('<div class="box">{{ data.n }}</div>', data={"n": i}) for i in range(3)]
flag = {"on": True}
when = core.getcm().add_component("when", {"when_condition": True, "options": {}},
                                  conditioner=lambda: flag["on"])
made = []
steps = vl.vuetify('<span class="steps">{{ data.n }}</span>', data={"n": 0})


def set_label():
    rng.choice(labels).value = f"v{rng.random():.6f}"

def write_unpushed():
    rng.choice(boxes).data["n"] = rng.randint(0, 10**6)

def write_then_read():
    box = rng.choice(boxes)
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

ACTIONS = [set_label, write_unpushed, write_then_read, new_widget, mark_unsent, turn, refresh_midway]

def step(event):
    for _ in range(rng.randint(1, 3)):
        rng.choice(ACTIONS)()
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


def data_only_records(received):
    """How many records of the frames a tab received travelled as their widget data alone."""
    frames = [json.loads(p) for p in received if isinstance(p, str)]
    return sum(1 for f in frames if f.get("type") == "server_mutation"
               for r in f["components"].values() if list(r) == ["data"])


def test_the_browser_holds_what_a_full_resend_gives(context, server):
    page = context.new_page()
    page.errors, received = [], []
    page.on("pageerror", lambda e: page.errors.append(str(e)))
    page.on("console", lambda m: page.errors.append(m.text) if m.type in ("error", "warning") else None)
    page.on("websocket", lambda ws: ws.on("framereceived", received.append))
    page.goto(server.url)
    page.wait_for_selector("button.step")
    for n in range(1, 31):
        page.locator("button.step").click()
        page.wait_for_function(f"document.querySelector('span.steps')?.innerText === '{n}'")
        deadline = time.monotonic() + 30  # a busy machine may hold the handler up that long
        # The counter's own frame reaches the browser before the handler has
        # written its snapshot, and the closing refresh follows both: wait for
        # the snapshot of this step and for the browser to catch up with it.
        while True:
            path = server.dir / "snapshot.json"
            snapshot = json.loads(path.read_text()) if path.exists() else {"step": 0}
            diff = differences(page, snapshot) if snapshot["step"] == n else None
            if diff == {} or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        assert snapshot["step"] == n, f"event {n} wrote no snapshot"
        assert diff == {}, f"after event {n}: {json.dumps(diff)}"
    assert page.errors == []
    # the events' changes went as data alone as well as whole
    assert data_only_records(received) > 0
