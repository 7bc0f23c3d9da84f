"""A refresh sends only what the browser lacks; after any sequence of events
the browser's view must be what resending the whole page would give.

The browser is modelled as the front end keeps records: one per id, each
frame's record replacing the one held (a record sent as its widget data
alone is the held record with that data: the recording socket merges it). Random events run through the real
dispatcher (synchronous handlers on a worker, the page refreshed after each);
after every event the view is compared with the view that a resend of every
active component on top of it would give."""
import json
import random

import pytest

import velmora as vl
from tests.conftest import LOOP
from velmora.vl_core import main as core
from velmora.vl_modules import handlers


def as_sent(value):
    return json.loads(json.dumps(value, default=lambda o: True))


class BrowserView(dict):
    def take(self, frames):
        for frame in frames:
            if frame.get("type") == "server_mutation":
                for cid, record in frame["components"].items():
                    self[cid] = record

    def after_full_resend(self, client):
        full = dict(self)
        active = core.get_active_components(client.session)
        full.update({cid: as_sent(core.wire_record(r)) for cid, r in active.items()})
        return full


class Page:
    """Widgets of several kinds and the changes events make to them."""

    def __init__(self, rng):
        self.rng = rng
        self.labels = [vl.text(f"label {i}") for i in range(3)]
        self.boxes = [vl.vuetify("<div>{{ data.n }}</div>", data={"n": i}) for i in range(3)]
        self.flag = {"on": True}
        self.when = core.getcm().add_component("when", {"when_condition": True, "options": {}},
                                              conditioner=lambda: self.flag["on"])
        self.made = []
        self.button = vl.button("step", onclick=self.step)
        self.ids = [r for r in core.getcm().components]

    def step(self, event):
        for _ in range(self.rng.randint(1, 3)):
            getattr(self, self.rng.choice(self.ACTIONS))()

    def set_label(self):
        self.rng.choice(self.labels).value = f"v{self.rng.random():.6f}"

    def write_data_unpushed(self):  # only marks the data
        self.rng.choice(self.boxes).data["n"] = self.rng.randint(0, 10**6)

    def write_then_read(self):
        box = self.rng.choice(self.boxes)
        box.data["n"] = self.rng.randint(0, 10**6)
        box.data  # the read pushes the mark

    def new_widget(self):
        self.made.append(vl.text(f"new {len(self.made)}"))

    def mark_unsent(self):
        record = core.getcm().components[self.rng.choice(self.ids)]
        record["content"].setdefault("options", {})["touched"] = self.rng.random()
        record["sent"] = False

    def turn_condition(self):
        self.flag["on"] = not self.flag["on"]

    def refresh_midway(self):
        vl.refresh()

    def read_active(self):  # as the host and the dispatcher read records
        dict(core.get_active_components(core.session.get_session_state()).items())

    def nothing(self):
        pass

    ACTIONS = ["set_label", "write_data_unpushed", "write_then_read", "new_widget", "mark_unsent",
               "turn_condition", "refresh_midway", "read_active", "nothing"]


@pytest.mark.parametrize("seed", range(6))
def test_the_view_equals_a_full_resend_after_random_events(client, seed, worker_jobs):
    rng = random.Random(seed)
    page = Page(rng)
    view = BrowserView()
    button_id = page.button.id
    futures = worker_jobs
    vl.refresh()  # the page as first sent
    view.take(client.take())
    sent_per_event = []
    for _ in range(40):
        LOOP.run_until_complete(handlers.handle_component_event(
            client.session, button_id, "click", None, {}, None))
        assert len(futures) == 1
        LOOP.run_until_complete(futures.pop())
        frames = client.take()
        sent_per_event.append(sum(len(f["components"]) for f in frames
                                  if f.get("type") == "server_mutation"))
        view.take(frames)
        full = view.after_full_resend(client)
        # only what differs, so that a failure shows the records concerned
        assert {k: v for k, v in view.items() if full[k] != v} == \
            {k: v for k, v in full.items() if view.get(k) != v}
    # far fewer records than the page holds go out per event
    assert sum(sent_per_event) / len(sent_per_event) < len(core.get_active_components(client.session)) / 2
    # and many of them as their widget data alone (the view holds them whole: tests.conftest.HeldRecords)
    assert any(list(r) == ["data"] for t in client.socket.texts for f in [json.loads(t)]
               if f.get("type") == "server_mutation" for r in f["components"].values())
