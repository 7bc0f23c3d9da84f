"""Page navigation, refresh and the page-module registry."""
import asyncio
import math

import pytest

from tests.conftest import LOOP
from velmora import velstage as vs
from velmora.vl_core import main as core
from velmora.vl_core import AutoUpdateDict


def add(client, page, n=1):
    manager = client.cm
    ids = []
    for _ in range(n):
        record = manager.add_component("html", {"html": page})
        record["page"] = page
        ids.append(record["id"])
    return ids


@pytest.mark.parametrize("name,sent,cp", [
    ("reports/daily.py", "reports/daily", "second_reports/daily"),
    ("main.py", "main", "main"),
    ("header_bar", "header_bar", "header_bar"),
    ("x.py.py", "x.py", "second_x.py"),
    ("about", "about", "second_about"),
])
def test_openpage_sends_and_sets_the_current_page(client, commands, name, sent, cp):
    assert vs.openpage(name) is None
    assert commands(client) == [("openpage", {"pagename": sent, "pagetitle": "", "reload": False})]
    assert core.config.cp == cp


@pytest.mark.parametrize("name,reload_key", [
    ("reports/daily.py", "second_reports___daily"),
    ("main.py", "main"),
    ("header_bar", "second_header_bar"),
])
def test_reload_removes_only_this_clients_records_of_the_page(client, make_client, commands,
                                                              name, reload_key):
    doomed = add(client, reload_key, 2)
    kept = add(client, "second_other") + add(client, "header_bar" if reload_key != "header_bar" else "x")
    other = make_client()
    other.enter()
    theirs = add(other, reload_key)
    other.leave()
    vs.openpage(name, "T", reload=True)
    assert not set(doomed) & set(client.cm.components)
    assert set(kept) <= set(client.cm.components)
    assert set(theirs) <= set(other.cm.components)
    assert commands(client)[-1][1]["reload"] is True


@pytest.mark.parametrize("reload,deletes", [(1, True), ("yes", False), (0, False)])
def test_reload_is_compared_by_equality(client, commands, reload, deletes):
    ids = add(client, "second_p")
    vs.openpage("p", reload=reload)
    assert (ids[0] not in client.cm.components) is deletes
    assert commands(client)[-1][1]["reload"] == reload


def test_openpage_needs_a_text_name(client):
    with pytest.raises(AttributeError):
        vs.openpage(3)
    assert client.frames() == []


@pytest.mark.parametrize("page,opened", [
    ("second_reports___daily", "reports/daily"),
    ("main", "main"),
    ("reports___daily", "reports/daily"),  # as page notifications set it
    ("second_second_x", "second_x"),
])
def test_reload_page_opens_the_current_page_again(client, commands, page, opened):
    token = core.context_page.set(page)
    try:
        vs.reload_page()
    finally:
        core.context_page.reset(token)
    assert commands(client) == [("openpage", {"pagename": opened, "pagetitle": "", "reload": True})]


def test_refresh_page_sends_the_sessions_mutations(client):
    add(client, "main", 2)
    client.session.add_mutation({"m": 1})
    vs.refresh_page("any name")
    vs.refresh()
    frames = client.frames()
    # the first sends both records in their wire form; the second has nothing
    # new and sends no frame at all
    assert [f["type"] for f in frames] == ["server_mutation"]
    assert frames[0]["mutations"] == [{"m": 1}]
    assert list(frames[0]) == ["type", "mutations", "components"]
    assert [list(r) for r in frames[0]["components"].values()] == [list(core.wire_record(r)) for r in
                                                                     client.cm.components.values()]


def mark_data(record):
    data = AutoUpdateDict(None, {"value": 1})
    record["content"]["options"] = {"data": data}
    data["value"] = 2  # a write that marks the data without pushing
    return data


@pytest.mark.parametrize("change,resent", [
    (lambda r: None, False),
    (lambda r: r.__setitem__("sent", False), True),
    (lambda r: r.pop("sent"), True),
    (mark_data, True),
])
def test_refresh_sends_what_the_browser_lacks(client, change, resent):
    quiet, touched = add(client, "main", 2)
    other_page, = add(client, "elsewhere")
    vs.refresh()
    assert set(client.frames()[-1]["components"]) == {quiet, touched}
    change(client.cm.components[touched])
    client.cm.components[other_page]["sent"] = False
    client.take()
    vs.refresh()
    assert [list(f["components"]) for f in client.frames()] == ([[touched]] if resent else [])
    assert client.cm.components[touched]["sent"] is True


@pytest.mark.parametrize("rounds", [
    [[5, 1, 3], [4, 0]],
    [[0, 1, 2, 3, 4, 5], [2]],
    [[3], [3, 2, 1], [5, 0, 4, 1]],
])
def test_records_written_in_any_order_are_sent_in_the_pages_order(client, rounds):
    ids = add(client, "main", 6)
    vs.refresh()
    client.take()
    for written in rounds:
        for i in written:
            client.cm.components[ids[i]]["sent"] = False
        vs.refresh()
        # only this round's records (the last round's left the set as they were sent)
        assert [list(f["components"]) for f in client.frames()] == [[ids[i] for i in sorted(written)]]
        client.take()


def test_refresh_sends_when_blocks_with_their_condition_as_it_is_now(client):
    cond = {"on": True}
    record = client.cm.add_component("when", {}, conditioner=lambda: cond["on"])
    vs.refresh()
    assert client.frames()[-1]["components"][record["id"]]["content"] == {"when_condition": True}
    cond["on"] = False
    core.get_active_components(client.session)[record["id"]]  # a read updates the record
    vs.refresh()
    assert client.frames()[-1]["components"][record["id"]]["content"] == {"when_condition": False}


@pytest.mark.parametrize("refresh", ["refresh_page", "refresh_page_as"])
def test_a_refresh_reads_the_view_of_a_replaced_getter(client, monkeypatch, refresh):
    real, calls = core.get_active_components, []

    def active(state, *rest):
        calls.append(rest)
        return real(state, *rest)

    record = client.cm.add_component("text", {"text": "x"})
    monkeypatch.setattr(vs, "get_active_components", active)
    if refresh == "refresh_page":
        vs.refresh_page()
    else:
        LOOP.run_until_complete(vs.refresh_page_as(client.session))
    assert calls == ([(None,)] if refresh == "refresh_page" else [()])
    assert list(client.frames()[-1]["components"]) == [record["id"]]


def test_refresh_page_with_given_state_and_taskid(client, monkeypatch):
    calls = []

    class State:
        def mutations(self):
            calls.append("mutations")
            return ["given"]

    real_session = core.session

    class Session:
        def get_session_state(self):
            calls.append("session")
            return real_session.get_session_state()

    def active(state, taskid):
        calls.append(("active", type(state).__name__, taskid))
        return {}

    monkeypatch.setattr(vs, "session", Session())
    monkeypatch.setattr(vs, "get_active_components", active)
    vs.refresh_page(session_state=State(), taskid=42, other="ignored")
    assert calls == ["session", ("active", "State", 42), "mutations"]
    assert client.frames()[0]["mutations"] == ["given"]
    assert vs.refresh.__doc__.startswith("刷新 UI，将当前的状态变更立即推送到前端\n\n")


@pytest.mark.parametrize("replace, where", [(None, None), ("get_session_state", "class"), ("mutations", "class"),
                                            ("get_session_state", "object"), ("mutations", "object")])
def test_refresh_hands_the_mutations_over_through_the_cores_methods(client, monkeypatch, replace, where):
    calls = []
    if replace == "get_session_state":
        real = core.Session.get_session_state
        if where == "class":
            monkeypatch.setattr(core.Session, "get_session_state", lambda self: calls.append(replace) or real(self))
        else:
            monkeypatch.setattr(vs.session, "get_session_state", lambda: calls.append(replace) or real(vs.session))
    elif replace == "mutations":
        real = core.SessionState.mutations
        if where == "class":
            monkeypatch.setattr(core.SessionState, "mutations", lambda self: calls.append(replace) or real(self))
        else:
            state = client.session
            monkeypatch.setattr(state, "mutations", lambda: calls.append(replace) or real(state), raising=False)
    client.session.add_mutation({"m": 1})
    vs.refresh_page()
    # after the hand-over (the first frame is written only as the channel drains): the next refresh's
    client.session.add_mutation({"m": 2})
    vs.refresh()
    assert [f["mutations"] for f in client.frames()] == [[{"m": 1}], [{"m": 2}]]
    assert client.session._mutations == [] and calls == [replace] * 2 * (replace is not None)


def test_a_refresh_for_a_client_without_a_session_yet_makes_it(client):
    del core.sessions[client.id]
    vs.refresh_page()
    assert isinstance(core.sessions[client.id], core.SessionState)


def test_refresh_page_as_writes_straight_to_the_sessions_socket(client):
    add(client, "main")
    client.session.add_mutation({"when": {1}, "x": math.nan})
    LOOP.run_until_complete(vs.refresh_page_as(client.session, "ignored"))
    assert vs.message_queue.empty()
    frame = client.socket.frames[0]
    assert list(frame) == ["type", "mutations", "components"]
    assert frame["mutations"] == [{"when": True, "x": None}]
    with pytest.raises(KeyError):
        LOOP.run_until_complete(vs.refresh_page_as({}))
    assert asyncio.iscoroutinefunction(vs.refresh_page_as)


def test_page_module_registry():
    registry = vs.mymodules()
    assert registry.get("main") is None
    first, second = object(), object()
    registry.add("pages.a", first)
    registry.add("pages.a", second)
    assert registry.get("pages.a") is second
    registry.add("_data", {"x": 1})
    assert registry._data == {"x": 1} and registry.get("x") == 1
    assert vs.modules.get("never added") is None
