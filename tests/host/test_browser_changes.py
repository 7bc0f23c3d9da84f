"""Widget data the browser changed itself (a field typed into, a slider
moved, a dialog closed by its cross) and then reported: a value the app
sets afterwards reaches the tab even when it is the value the tab was last
sent, since the tab holds another one now."""
import textwrap

import pytest

APP = '''
import velmora as vl

field = vl.input("Name", onchange=lambda e: setattr(field, "value", ""))  # a field that clears itself
level = vl.slider(value=3, min=0, max=10, onchange=lambda e: setattr(level, "value", 3))  # a locked one
box = vl.dialog("Box", open=True)
vl.button("show", onclick=lambda e: box.show())
'''


@pytest.fixture
def app_dir(tmp_path):
    (tmp_path / "app.py").write_text(textwrap.dedent(APP))
    return tmp_path


def record_where(tab, frames, test):
    (cid,) = [cid for cid, r in tab.components(frames).items() if test(r["content"])]
    return cid


def data_held(tab, cid):
    return tab.held.records[cid]["content"]["options"]["data"]


def browser_sets(tab, cid, key, value):
    """What the front end does when a field bound to ``key`` changes (v-model)."""
    data_held(tab, cid)[key] = value


@pytest.mark.parametrize("kind, key, typed, event, then", [
    ("vl-input", "value", "abc", ("change", "abc"), ""),
    ("el-slider", "value", 7, ("onchange", 7), 3),
])
def test_a_value_the_app_sets_back_reaches_the_tab_that_changed_it(tab, kind, key, typed, event, then):
    frames = tab.open()
    cid = record_where(tab, frames, lambda c: kind in c.get("template", ""))
    assert data_held(tab, cid)[key] == then
    browser_sets(tab, cid, key, typed)
    tab.send({"type": "event", "id": cid, "key": event[0], "value": event[1], "data": {}})
    tab.wait_for(lambda f: f.get("type") == "server_mutation" and cid in f["components"])
    tab.sync()
    assert data_held(tab, cid)[key] == then


def test_a_dialog_closed_by_its_cross_opens_again(tab):
    frames = tab.open()
    box = record_where(tab, frames, lambda c: "el-dialog" in c.get("template", ""))
    show = record_where(tab, frames, lambda c: c.get("options", {}).get("data", {}).get("label") == "show")
    browser_sets(tab, box, "open", False)
    tab.send({"type": "event", "id": box, "key": "closed", "value": None, "data": {}})
    tab.sync(settled=True)  # the close handler's refresh (on a worker) is not taken for the show's
    tab.click(show, "click", 1)
    tab.wait_for(lambda f: f.get("type") == "server_mutation" and box in f["components"])
    assert data_held(tab, box)["open"] is True
