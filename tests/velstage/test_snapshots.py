"""Clearing a page's components and restoring them from the template manager."""
import pytest

from velmora import velstage as vs
from velmora.vl_core import main as core


@pytest.fixture
def templates():
    added = []

    def add(cid, page, **content):
        core.cm.components[cid] = core.ComponentRecord(id=cid, page=page, type="html",
                                                       content=content, handlers={})
        added.append(cid)
        return core.cm.components[cid]

    yield add
    for cid in added:
        core.cm.components.pop(cid, None)


def put(client, cid, page, **content):
    client.cm.components[cid] = core.ComponentRecord(id=cid, page=page, type="html",
                                                     content=content, handlers={})


@pytest.mark.parametrize("name,removed_page", [
    ("main", "main"), ("home", "second_home"), ("header_bar", "second_header_bar"),
])
def test_clear_page_cm(client, name, removed_page):
    put(client, "a", removed_page)
    put(client, "b", removed_page)
    put(client, "c", "header_bar" if removed_page != "header_bar" else "main")
    put(client, "d", "second_elsewhere")
    assert vs.clear_page_cm(pagename=name) is None
    assert set(client.cm.components) == {"c", "d"}


def test_restore_page_cm(client, templates):
    templates("A", "second_home", html="template A", nested={"k": [1]})
    templates("B", "second_other", html="template B")
    templates("D", "second_home", html="template D")
    put(client, "A", "second_home", html="changed A")
    put(client, "B", "second_home", html="changed B")
    put(client, "C", "second_home", html="client only")
    put(client, "E", "main", html="untouched")
    vs.restore_page_cm("home")
    comps = client.cm.components
    assert set(comps) == {"A", "B", "E"}
    assert comps["A"]["content"] == {"html": "template A", "nested": {"k": [1]}}
    assert comps["B"]["page"] == "second_other"  # copied whatever page it names
    assert comps["E"]["content"] == {"html": "untouched"}
    comps["A"]["content"]["nested"]["k"].append(2)
    assert core.cm.components["A"]["content"]["nested"] == {"k": [1]}


def test_nothing_on_the_page_changes_nothing(client):
    put(client, "x", "main")
    vs.clear_page_cm("empty")
    vs.restore_page_cm("empty")
    assert set(client.cm.components) == {"x"}


def test_failures_reach_the_caller(client):
    with pytest.raises(TypeError):
        vs.clear_page_cm(3)
    client.cm.components["bad"] = {"id": "bad"}
    with pytest.raises(KeyError):
        vs.clear_page_cm("main")
    client.cm.components["bad"] = {"id": "other", "page": "main"}
    with pytest.raises(KeyError):
        vs.clear_page_cm("main")
