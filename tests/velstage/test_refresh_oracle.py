"""A refresh sends only what the browser lacks; after any sequence of events
the browser's view must be what resending the whole page would give.

The browser is modelled as the front end keeps records: one per id, each
frame's record replacing the one held (a record sent as its widget data
alone, or as the data items that changed, is the held record with that data:
the recording socket merges it). Random events run through the real
dispatcher (synchronous handlers on a worker, the page refreshed after each);
after every event the view is compared with the view that a resend of every
active component on top of it would give."""
import json
import random
import threading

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
    """Widgets of several kinds and the changes events make to them.

    Besides the widgets' own writes, handlers change records and widget data
    in every way an app (or the framework) can reach them: ``sent`` set by
    hand, a record taken out of its table and put back, a record or its
    content replaced, the widget data replaced or marked by hand, a write
    from a thread of the app's own. ``others`` are pages (this tab's or
    another tab's) whose widgets a handler here may write too."""

    def __init__(self, rng, others=()):
        self.rng = rng
        self.key = core.context_page.get()
        self.others = others
        self.kept = []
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
        self.add_or_drop_data_key()

    def set_label(self):
        self.rng.choice(self.labels).value = f"v{self.rng.random():.6f}"

    def write_data_unpushed(self):  # only marks the data
        self.rng.choice(self.boxes).data["n"] = self.rng.randint(0, 10**6)

    def write_then_read(self):
        box = self.rng.choice(self.boxes)
        box.data["n"] = self.rng.randint(0, 10**6)
        box.data  # the read pushes the mark

    def add_or_drop_data_key(self):  # every event: the key one adds goes in the next
        box = self.boxes[0]
        self.toggles = getattr(self, "toggles", 0) + 1
        if "gone" in box.data:
            box.data.pop("gone")
            box.data["n"] = self.toggles
        else:
            box.data["gone"] = self.toggles
        box.data

    def data_key_to_none(self):
        box = self.rng.choice(self.boxes)
        box.data["n"] = None
        box.data

    def nested_value_in_place(self):
        box = self.rng.choice(self.boxes)
        nest = box.data.get("nest")
        if not isinstance(nest, dict):
            box.data["nest"] = nest = {"deep": {"x": 0}}
        nest["deep"]["x"] = self.rng.randint(0, 10**6)  # the same dict, changed inside
        box.data["n"] = self.rng.randint(0, 10**6)
        box.data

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

    def table(self):
        # the manager that holds this page's records (a worker runs as the tab it works for)
        return next(m for m in core.cm_pools.values() if self.button.id in m.components).components

    def write_from_thread(self):  # a thread of the app's own writes a widget
        box, n = self.rng.choice(self.boxes), self.rng.randint(0, 10**6)
        thread = threading.Thread(target=box.data.__setitem__, args=("n", n))
        thread.start()
        thread.join()

    def mark_by_hand(self):  # an item written past the data's own write, then marked
        data = self.rng.choice(self.boxes).data
        dict.__setitem__(data, "n", self.rng.randint(0, 10**6))
        data._needs_update = True

    def put_back(self):  # out of the table, changed meanwhile, back in
        table = self.table()
        cid = self.rng.choice(self.ids)
        record = table.pop(cid)
        record["content"].setdefault("options", {})["touched"] = self.rng.random()
        record["sent"] = self.rng.choice([False, None, 0])
        table[cid] = record

    def replace_record(self):  # a new record under the same id
        table = self.table()
        cid = self.rng.choice(self.ids)
        record = core.ComponentRecord(table[cid])
        record["content"] = dict(record["content"], touched=self.rng.random())
        del record["sent"]
        table[cid] = record

    def fresh_data(self, record):
        options = record["content"]["options"]
        data = type(options["data"])(None, dict(options["data"]))  # marked as made
        data["n"] = self.rng.randint(0, 10**6)
        return data

    def replace_data(self):  # the widget data itself replaced: the new one is marked
        record = self.table()[self.rng.choice(self.boxes).id]
        record["content"]["options"]["data"] = self.fresh_data(record)

    def replace_content(self):  # the record's content replaced, with new options and data
        record = self.table()[self.rng.choice(self.boxes).id]
        self.kept.append(record["content"])  # as a widget may hold on to what it had
        content = dict(record["content"])
        content["options"] = dict(content["options"], data=self.fresh_data(record))
        record["content"] = content

    def replace_options(self):  # the record's options replaced, with new data
        content = self.table()[self.rng.choice(self.boxes).id]["content"]
        self.kept.append(content["options"])
        content["options"] = dict(content["options"], data=self.fresh_data({"content": content}))

    def write_elsewhere(self):  # a widget of another page or tab written from here
        if self.others:
            other = self.rng.choice(self.others)
            self.rng.choice([other.set_label, other.write_data_unpushed, other.mark_by_hand])()

    ACTIONS = ["set_label", "write_data_unpushed", "write_then_read", "data_key_to_none",
               "nested_value_in_place", "new_widget", "mark_unsent",
               "turn_condition", "refresh_midway", "read_active", "nothing", "write_from_thread",
               "mark_by_hand", "put_back", "replace_record", "replace_data", "replace_content",
               "replace_options", "write_elsewhere"]


def click(client, page, futures):
    """One click on the page's button, its worker job run to its end; the frames it sent."""
    client.enter()
    try:
        LOOP.run_until_complete(handlers.handle_component_event(
            client.session, page.button.id, "click", None, {}, None))
        assert len(futures) == 1
        LOOP.run_until_complete(futures.pop())
        return client.take()
    finally:
        client.leave()


def step_on(client, page):
    """The page's handler run with its page current, then the page refreshed
    (what a worker's end hook does for the page it runs on); the frames sent."""
    client.enter(page.key)
    try:
        page.step(None)
        vl.refresh()
        return client.take()
    finally:
        client.leave()


def assert_as_full_resend(view, client, page_key="main"):
    token = core.context_page.set(page_key)
    client.enter(page_key)
    try:
        full = view.after_full_resend(client)
    finally:
        client.leave()
        core.context_page.reset(token)
    # only what differs, so that a failure shows the records concerned
    assert {k: v for k, v in view.items() if full[k] != v} == \
        {k: v for k, v in full.items() if view.get(k) != v}


@pytest.mark.parametrize("draw", range(6))
def test_the_view_equals_a_full_resend_after_random_events(client, draw, worker_jobs):
    rng = random.Random(draw)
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
    # and many of them as the items of their widget data that changed (the view holds them
    # whole: tests.conftest.HeldRecords), keys gone among them
    travelled = [r for t in client.socket.texts for f in [json.loads(t)]
                 if f.get("type") == "server_mutation" for r in f["components"].values()]
    assert any("set" in r and "id" not in r for r in travelled)
    assert any("unset" in r for r in travelled)


def make_page(client, rng, key="main", others=()):
    token = core.context_page.set(key)
    client.enter(key)
    try:
        return Page(rng, others)
    finally:
        client.leave()
        core.context_page.reset(token)


@pytest.mark.parametrize("draw", range(4))
def test_two_pages_of_a_tab_each_get_what_they_lack(make_client, draw):
    """Events alternate between two pages of one tab whose handlers write the
    other page's widgets too: what was written while a page was not shown
    reaches the tab when it is."""
    rng = random.Random(draw)
    client = make_client()
    first = make_page(client, rng)
    second = make_page(client, rng, "second_other", [first])
    first.others = [second]
    view = BrowserView()
    view.take(client.take())  # what making the widgets pushed
    for _ in range(40):
        page = rng.choice([first, second])
        view.take(step_on(client, page))
        assert_as_full_resend(view, client, page.key)


@pytest.mark.parametrize("draw", range(4))
def test_two_tabs_each_get_what_they_lack(make_client, draw, worker_jobs):
    """Two tabs, each with its own records; a handler of one writes the
    other's widgets as well (a shared object behind both): each tab's next
    refresh brings it what it lacks."""
    rng = random.Random(draw)
    tabs = [make_client(), make_client()]
    pages = [make_page(tab, rng) for tab in tabs]
    pages[0].others, pages[1].others = [pages[1]], [pages[0]]
    views = [BrowserView(), BrowserView()]
    for tab, view in zip(tabs, views):
        view.take(tab.take())
    for _ in range(40):
        i = rng.randrange(2)
        views[i].take(click(tabs[i], pages[i], worker_jobs))
        assert_as_full_resend(views[i], tabs[i])


@pytest.mark.parametrize("rebuild", ["clear_page", "clear_table", "new_table"])
def test_a_page_rebuilt_is_sent_anew(make_client, worker_jobs, rebuild):
    """A page whose records all go (cleared by page, the whole table cleared,
    or the manager given a new table) and are made again: the next refresh
    sends the new records, and random events go on as before."""
    rng = random.Random(11)
    client = make_client()
    page = make_page(client, rng)
    view = BrowserView()
    view.take(client.take())
    for _ in range(5):
        view.take(click(client, page, worker_jobs))
    manager = core.cm_pools[client.id]
    if rebuild == "clear_page":
        manager.clear_page("main")
    elif rebuild == "clear_table":
        manager.components.clear()
    else:
        manager.components = {}
    view.clear()  # the tab lets the old records go with the page
    page = make_page(client, rng)
    view.take(client.take())
    for _ in range(20):
        view.take(click(client, page, worker_jobs))
        assert_as_full_resend(view, client)
    assert set(view) >= set(core.get_active_components(client.session))


class Table(dict):
    """A components table of a class of the app's own."""


@pytest.mark.parametrize("upset", ["key_not_text", "filled_at_once", "table_of_a_subclass"])
def test_a_table_not_followed_write_by_write_is_looked_at_whole(client, upset):
    """Tables whose writes the refresh cannot follow one by one (a key that
    is not text, a table filled from another dict in one step, a table of
    another class) still get sent what the browser lacks."""
    labels = [vl.text(f"label {i}") for i in range(3)]
    box = vl.vuetify("<div>{{ data.n }}</div>", data={"n": 0})
    manager = core.cm_pools[client.id]
    view = BrowserView()
    vl.refresh()
    view.take(client.take())
    if upset == "key_not_text":
        manager.components[7] = core.ComponentRecord(manager.components[labels[0].id], sent=False)
    else:
        records = dict(manager.components)
        manager.components = Table() if upset == "table_of_a_subclass" else {}
        vl.refresh()  # the empty table, looked at once
        manager.components.update(records)
    manager.components[labels[1].id]["sent"] = False
    box.data["n"] = 5
    vl.refresh()
    frames = client.take()
    sent = {cid for f in frames if f.get("type") == "server_mutation" for cid in f["components"]}
    assert {labels[1].id, box.id} <= sent
    if upset == "key_not_text":
        assert "7" in sent  # (the browser holds it by its text)
    else:
        view.take(frames)
        assert_as_full_resend(view, client)
