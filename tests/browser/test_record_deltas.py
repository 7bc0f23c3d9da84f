"""In Chromium: records sent again as their widget data alone are merged
into what the tab holds, and the tab shows what a whole record would have
given, through template changes, new records, a reload, a page rebuilt by
the server and a second tab."""
import json

import pytest

APP = r'''
import velmora as vl
from velmora.vl_core import main as core

box = vl.vuetify('<div class="box">{{ data.n }}</div>', data={"n": 0})


def bump(event):
    box.n = box.n + 1


def retemplate(event):
    core.getcm().components[box.id]["content"]["template"] = '<div class="box">n={{ data.n }}</div>'
    box.n = box.n + 1


def add(event):
    vl.vuetify('<div class="made">made {{ data.k }}</div>', data={"k": 1})


def rebuild(event):
    vl.reload_page()


keyed = vl.vuetify('<pre class="keyed">{{ JSON.stringify(data) }}</pre>',
                   data={"a": 1, "b": "x", "nest": {"deep": [1]}})


def drop(event):
    keyed.data.pop("b")
    keyed.data["a"] = keyed.data["a"] + 1


def restore(event):
    keyed.data["b"] = "x"


def nullify(event):
    keyed.data["a"] = None


def deepen(event):
    keyed.data["nest"]["deep"].append(len(keyed.data["nest"]["deep"]))  # the same list, changed in place
    keyed.data["a"] = 0


for name, handler in [("bump", bump), ("retemplate", retemplate), ("add", add), ("rebuild", rebuild),
                      ("drop", drop), ("restore", restore), ("nullify", nullify), ("deepen", deepen)]:
    vl.vuetify(f'<button class="{name}" \\@click="onserver(\'go\', 1)">{name}</button>', handlers={"go": handler})
'''

HELD_BOX = """() => { const r = Object.values(velmora.store.records).find(
  r => r.content && typeof r.content.template === 'string' && r.content.template.includes('class="box"'));
  return r ? JSON.stringify({id: r.id, template: r.content.template, data: r.content.options.data}) : null; }"""


@pytest.fixture(scope="module")
def server(app_host, tmp_path_factory):
    with app_host(tmp_path_factory.mktemp("deltas_app"), APP) as running:
        yield running


class Tab:
    """A tab of the app with every record it received, by id and form."""

    def __init__(self, context, url):
        self.page = context.new_page()
        self.page.errors = []
        self.received = []  # (id, record) of every server_mutation frame, in order
        self.page.on("pageerror", lambda e: self.page.errors.append(str(e)))
        self.page.on("console", lambda m: self.page.errors.append(m.text) if m.type in ("error", "warning") else None)
        self.page.on("websocket", lambda ws: ws.on("framereceived", self._frame))
        self.page.goto(url)
        self.page.wait_for_selector("button.bump")

    def _frame(self, payload):
        if not isinstance(payload, str):
            return
        frame = json.loads(payload)
        if frame.get("type") == "server_mutation":
            self.received += list(frame["components"].items())

    def click(self, name):
        self.page.locator(f"button.{name}").click()

    def shows(self, text):
        # a rebuilt page may be empty for a moment between its clear and its records
        self.page.wait_for_function("t => document.querySelector('div.box')?.innerText === t", arg=text)

    def held_box(self):
        return json.loads(self.page.evaluate(HELD_BOX))

    def forms_of(self, cid):
        """"data" for a record that travelled as its data alone (whole, or the items that changed)."""
        return ["data" if "id" not in r and ({"data"} == set(r) or "set" in r) else "whole"
                for i, r in self.received if i == cid]


def test_data_sent_alone_shows_as_a_whole_record_would(context, server):
    tab = Tab(context, server.url)
    tab.shows("0")
    first = tab.held_box()
    for n in (1, 2):
        tab.click("bump")
        tab.shows(str(n))
    # the value changes travelled as data alone and the tab holds the record they give
    assert tab.forms_of(first["id"])[-2:] == ["data", "data"]
    assert tab.held_box() == {**first, "data": {**first["data"], "n": 2}}

    tab.click("retemplate")  # a template change goes whole
    tab.shows("n=3")
    assert tab.forms_of(first["id"])[-1] == "whole"
    tab.click("bump")
    tab.shows("n=4")
    assert tab.forms_of(first["id"])[-1] == "data"

    tab.click("add")  # a record the tab does not have yet goes whole
    tab.page.wait_for_selector("div.made")
    made = [i for i, r in tab.received if "made" in json.dumps(r)]
    assert made and tab.forms_of(made[0])[:1] == ["whole"]
    assert tab.page.errors == []


def test_a_reload_and_a_rebuilt_page_start_from_whole_records(context, server):
    tab = Tab(context, server.url)
    tab.click("bump")
    tab.shows("1")
    tab.received.clear()
    tab.page.reload()  # a new socket: the tab holds nothing yet
    tab.page.wait_for_selector("button.bump")
    tab.shows("0")  # a new client: its page built anew
    box = tab.held_box()["id"]
    # the first send of a record the tab does not hold is whole (a later
    # send of the page may carry it again as its data)
    assert tab.forms_of(box)[:1] == ["whole"]
    tab.click("bump")
    tab.shows("1")
    assert tab.forms_of(box)[-1] == "data"

    tab.click("rebuild")  # the server rebuilds the page: new records, sent whole
    tab.page.wait_for_function(f"() => !Object.keys(velmora.store.records).includes({json.dumps(box)})")
    tab.shows("0")
    rebuilt = tab.held_box()["id"]
    assert rebuilt != box and tab.forms_of(rebuilt)[:1] == ["whole"]
    tab.click("bump")
    tab.shows("1")
    assert tab.forms_of(rebuilt)[-1] == "data"
    assert tab.page.errors == []


# From now on, after every change to the page's elements, how many boxes it shows.
WATCH_BOXES = """() => { window.boxesShown = [];
  new MutationObserver(() => window.boxesShown.push(document.querySelectorAll('div.box').length))
    .observe(document.body, {childList: true, subtree: true}); }"""


def test_a_rebuilt_page_shows_its_old_view_until_the_new_one_replaces_it(context, server):
    tab = Tab(context, server.url)
    tab.click("bump")
    tab.shows("1")
    old = tab.held_box()["id"]
    tab.page.evaluate(WATCH_BOXES)
    tab.click("rebuild")
    tab.page.wait_for_function(f"() => !Object.keys(velmora.store.records).includes({json.dumps(old)})")
    tab.shows("0")
    # never an empty page between the clear and the new records, nor both at once
    shown = tab.page.evaluate("window.boxesShown")
    assert shown and set(shown) == {1}, shown
    assert tab.page.errors == []


def test_two_tabs_each_get_their_records_whole_first(context, server):
    one, two = Tab(context, server.url), Tab(context, server.url)
    one.click("bump")
    one.shows("1")
    two.shows("0")
    for _ in range(2):
        two.click("bump")
    two.shows("2")
    one.shows("1")
    for tab in (one, two):
        box = tab.held_box()["id"]
        assert tab.forms_of(box)[0] == "whole" and tab.forms_of(box)[-1] == "data"
        assert tab.page.errors == []


KEYED = """() => { const r = Object.values(velmora.store.records).find(
  r => r.content && typeof r.content.template === 'string' && r.content.template.includes('class="keyed"'));
  return r ? JSON.stringify(r.content.options.data) : null; }"""


def test_data_items_that_changed_keys_gone_none_and_nested_values_show_as_whole_data_would(context, server):
    tab = Tab(context, server.url)
    tab.page.wait_for_selector("pre.keyed")
    keyed = [i for i, r in tab.received if "keyed" in json.dumps(r)][0]
    steps = [("drop", {"a": 2, "nest": {"deep": [1]}}),
             ("restore", {"a": 2, "nest": {"deep": [1]}, "b": "x"}),
             ("nullify", {"a": None, "nest": {"deep": [1]}, "b": "x"}),
             ("deepen", {"a": 0, "nest": {"deep": [1, 1]}, "b": "x"})]
    for name, data in steps:
        tab.click(name)
        text = json.dumps(data, separators=(",", ":"))
        tab.page.wait_for_function("t => document.querySelector('pre.keyed')?.innerText === t", arg=text)
        assert json.loads(tab.page.evaluate(KEYED)) == data
    changes = [r for i, r in tab.received if i == keyed][1:]
    # the list inside goes each time: it may have changed in place
    assert {"set": {"a": 2, "nest": {"deep": [1]}}, "unset": ["b"]} in changes
    assert {"set": {"a": None, "nest": {"deep": [1]}}} in changes
    assert tab.page.errors == []
