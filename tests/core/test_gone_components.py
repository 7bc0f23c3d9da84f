"""Pushes to components whose record is gone (a cleared or rebuilt page, a
closed tab), pushes made from another tab's context, and State watchers of
components that are gone."""
import gc
import importlib
import tracemalloc

import pytest

import velmora as vl
from velmora.vl_core import main as core

vmod = importlib.import_module("velmora.vl_core.vuetify")
vprint = importlib.import_module("velmora.vl_core.print")
TPL = "<div>{{ data.label }}</div>"


def frames_of(c):
    return [f for f in c.take() if isinstance(f, dict) and f.get("type") == "server_mutation"]


def sent_ids(c):
    return [cid for f in frames_of(c) for cid in f["components"]]


def callbacks_of(state, name):
    return state.get_reactive(name)._callbacks


# ---------------------------------------------------------------- the widget's own pushes

@pytest.mark.parametrize("read", [
    lambda w: w.value, lambda w: w.data, lambda w: w.prop, lambda w: w.visible,
], ids=["value", "data", "prop", "visible"])
def test_reads_after_the_page_was_cleared_return_the_item(client, read):
    w = vmod.vuetify(TPL, value=3, data={"visible": True})
    core.getcm().clear_page("main")
    client.take()
    results = [read(w) for _ in range(3)]
    assert results[0] is results[1] is results[2]
    assert w._data.__dict__["_needs_update"] is False
    assert w.value == 3 and client.take() == []


def test_writes_to_a_gone_component_are_dropped_quietly(client, capsys):
    w = vmod.vuetify(TPL)
    client.cm.clear_page("main")
    w.label = "x"
    w.value = 4
    vmod.vuetify.data.fset(w, {"a": 1})
    assert w._data == {"a": 1} and client.take() == [] and client.cm.pushes == []
    assert capsys.readouterr().out == ""


def test_a_dropped_push_says_so_in_verbose_mode(client, capsys, monkeypatch):
    monkeypatch.setattr(vprint, "verbose", True)
    w = vmod.vuetify(TPL)
    client.cm.clear_page("main")
    w.label = "x"
    assert w.id in capsys.readouterr().out


def test_worker_finishing_after_its_tab_closed(make_client):
    c = make_client().enter()
    w = vmod.vuetify(TPL)
    core.drop_client(c.id)  # the tab closes while the handler still runs
    w.value = 5
    w.label = "done"
    assert w.value == 5 and w._data["label"] == "done"
    assert core.cm_pools.get(c.id) is None, "the gone tab is not registered again"


def test_a_push_from_another_tab_goes_to_the_widgets_own_tab(make_client):
    a, b = make_client(), make_client()
    a.enter()
    w = vmod.vuetify(TPL)
    a.leave()
    a.take()
    b.enter()
    try:
        w.label = "from b"
        assert core.ctx_clientid.get() == b.id
    finally:
        b.leave()
    assert sent_ids(a) == [w.id] and sent_ids(b) == []
    assert a.cm.pushes[-1] == w.id


# ---------------------------------------------------------------- the push check named on the object

def test_a_push_check_set_on_the_object_wins_in_every_getter(client):
    w = vmod.vuetify(TPL, value=1, data={"visible": True})
    seen = []
    w._check_data_update = lambda: seen.append("own")
    w.value, w.data, w.prop, w.visible
    w.value = 2
    assert seen == ["own"] * 5
    del w.__dict__["_check_data_update"]
    client.cm.pushes.clear()
    w.value
    assert seen == ["own"] * 5 and client.cm.pushes == [w.id]


# ---------------------------------------------------------------- State watchers

def test_select_box_of_a_rebuilt_page_gets_the_list(client):
    s = vl.State(fruits=["a"])
    old = vl.pickfield(s.fruits)
    client.cm.clear_page("main")
    new = vl.pickfield(s.fruits)
    s.fruits = ["x", "y"]
    assert [o["value"] for o in new._data["select_options"]] == ["x", "y"]
    assert [o["value"] for o in old._data["select_options"]] == ["a"]
    assert len(callbacks_of(s, "fruits")) == 1


def test_select_box_list_assigned_from_another_tab(make_client):
    s = vl.State(fruits=["a"])
    a, b = make_client(), make_client()
    a.enter()
    w = vl.pickfield(s.fruits)
    a.leave()
    a.take()
    b.enter()
    try:
        s.fruits = ["from b"]
    finally:
        b.leave()
    assert w._data["select_options"] == [{"value": "from b", "label": "from b"}]
    assert set(sent_ids(a)) == {w.id} and sent_ids(b) == []


@pytest.mark.parametrize("make", [
    lambda s: vl.pickfield(s.items),
    lambda s: vl.markdown(s.text),
    lambda s: vl.write(s.text, "and", s.items),
], ids=["pickfield", "markdown", "write"])
def test_watchers_of_a_closed_tab_go_when_the_state_changes(make_client, make):
    s = vl.State(items=["a"], text="t")
    c = make_client().enter()
    make(s)
    c.leave()
    core.drop_client(c.id)
    gc.collect()
    s.items = ["b"]
    s.text = "u"
    assert callbacks_of(s, "items") == [] and callbacks_of(s, "text") == []


def test_rebuilding_a_page_keeps_watchers_and_memory_flat(client):
    s = vl.State(items=["a", "b"], text="start")  # one State for the whole process
    made = {}

    def rebuild(i):
        client.cm.clear_page("main")
        made["box"] = vl.pickfield(s.items)
        made["md"] = vl.markdown(s.text)
        made["write"] = vl.write("n =", s.text)
        s.text = f"text {i}"
        s.items = ["a", "b", str(i % 3)]
        client.take()
        client.socket.texts.clear()  # the recording socket's own copies
        client.socket.held.records.clear()

    # Memory after rebuilds 200, 600 and 1000: a leak grows in both batches of
    # 400; a table or cache that fills or resizes once (some 70 KB when this
    # test runs first in its process) grows in one of them only.
    counts, readings = set(), []
    tracemalloc.start()
    try:
        for i in range(1000):
            rebuild(i)
            if i in (199, 599, 999):
                gc.collect()
                readings.append(tracemalloc.get_traced_memory()[0])
            counts.add((len(callbacks_of(s, "items")), len(callbacks_of(s, "text"))))
    finally:
        tracemalloc.stop()
    assert counts == {(1, 2)}, "one select box; the markdown and the write"
    growth = [later - earlier for earlier, later in zip(readings, readings[1:])]
    assert min(growth) < 32 * 1024, f"memory grew by {growth} bytes over two batches of 400 rebuilds"
    assert made["box"]._data["select_options"][-1]["value"] == "0"
    assert made["md"].resource["content"]["markdown"] == "text 999"
    assert made["write"].resource["content"]["markdown"] == " n = text 999"
