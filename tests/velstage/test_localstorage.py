"""The local-storage bridge: the browser's reports, the mirror and its view."""
import pytest

from velmora import velstage as vs
from velmora.vl_core import main as core
from velmora.vl_core.utils import Event, get_storage

KEYS = ("localStorage_sync", "localStorage_set", "localStorage_clear")


def report(client, view_record, key, data=None):
    event = Event(value=None, data=data if data is not None else {})
    view_record["handlers"][key](event)


@pytest.fixture
def bridge(client):
    view = vs.testit(ignored=1)
    record = list(client.cm.components.values())[-1]
    return view, record


def test_registration(client, bridge):
    view, record = bridge
    assert record["type"] == "testit" and record["content"] == {}
    assert list(record["handlers"]) == list(KEYS)
    assert all(h.__name__ == "handle_localStorage_events" for h in record["handlers"].values())
    assert list(view.keys()) == []
    assert view.get("theme") is None and view.get("theme", "light") == "light"
    assert view["theme"] is None and view.theme is None
    assert type(view).__qualname__ == "testit.<locals>.LocalStorageProps"
    with pytest.raises(TypeError):
        vs.testit(1)


def test_sync_set_clear(client, bridge):
    view, record = bridge
    keys = view.keys()
    report(client, record, "localStorage_sync", {"a": "1", "b": "2"})
    assert view["a"] == "1" and list(keys) == ["a", "b"]
    report(client, record, "localStorage_set", {"b": "3", "c": "4"})
    assert list(view.items()) == [("a", "1"), ("b", "3"), ("c", "4")]
    report(client, record, "localStorage_sync", {"c": "5"})
    assert dict(view.items()) == {"c": "5"} and list(view.values()) == ["5"]
    storage = get_storage()
    assert (storage.get("a"), storage.get("b"), storage.get("c")) == ("1", "3", "5")
    report(client, record, "localStorage_clear")
    assert list(view.keys()) == [] and storage.get("c") == "5"


def test_reports_stay_with_the_reporting_client(client, make_client, bridge):
    # a browser's local storage never reaches the store every client shares,
    # nor another client's storage
    view, record = bridge
    before = dict(core.store)
    report(client, record, "localStorage_sync", {"admin": "yes", "theme": "dark"})
    assert core.store == before
    other = make_client()
    other.enter()
    try:
        assert get_storage().get("admin") is None
    finally:
        other.leave()
    assert get_storage().get("admin") == "yes"


def test_values_are_never_printed(client, bridge, verbose, capsys):
    view, record = bridge
    report(client, record, "localStorage_sync", {"token": "s3cr3t-value"})
    report(client, record, "localStorage_set", {"token": "n3w-s3cr3t"})
    report(client, record, "localStorage_clear")
    out = capsys.readouterr().out
    assert "s3cr3t" not in out
    assert "LocalStorage 同步到后端:" in out and "LocalStorage 设置:" in out
    assert "LocalStorage 已清除" in out and "token" in out


def test_event_type_from_the_event_wins_and_unknown_types_do_nothing(client, bridge):
    view, record = bridge
    handler = record["handlers"]["localStorage_set"]
    handler(Event(type="localStorage_sync", data={"x": 1}))
    assert dict(view.items()) == {"x": 1}
    handler(Event(type="other", data={"y": 2}))
    assert dict(view.items()) == {"x": 1}


@pytest.mark.parametrize("data", [None, [("a", 1)], "text"])
def test_a_report_that_is_not_a_mapping_changes_nothing(client, bridge, data):
    view, record = bridge
    report(client, record, "localStorage_sync", {"keep": 1})
    with pytest.raises(AttributeError):
        record["handlers"]["localStorage_sync"](Event(data=data))
    assert dict(view.items()) == {"keep": 1}


def test_view_is_read_only(client, bridge):
    view, record = bridge
    with pytest.raises(TypeError):
        view["x"] = 1
    view.x = 5
    report(client, record, "localStorage_set", {"x": "mirror"})
    assert view.x == 5 and view["x"] == "mirror" and view.get("x") == "mirror"
    with pytest.raises(AttributeError):
        record["handlers"]["localStorage_set"](object())


def test_two_bridges_keep_their_own_mirrors(client):
    first = vs.testit()
    r1 = list(client.cm.components.values())[-1]
    second = vs.testit()
    report(client, r1, "localStorage_sync", {"a": 1})
    assert first["a"] == 1 and second["a"] is None


# vl.localStorage(): the current tab's window.localStorage on the server

def storage_writes(client):
    return [f["data"] for f in client.take() if isinstance(f, dict) and f.get("func") == "local_storage"]


def test_every_local_storage_object_is_a_view_of_the_tabs_one_storage(client, make_client):
    first, second = vs.localStorage(), vs.localStorage()
    first["theme"] = "dark"
    assert second["theme"] == "dark" and get_storage().get("theme") == "dark"
    assert "theme" in second and len(second) == 1 and list(second) == ["theme"]
    other = make_client().enter()
    try:
        assert vs.localStorage().get("theme") is None and len(vs.localStorage()) == 0
    finally:
        other.leave()
    with pytest.raises(KeyError):
        first["missing"]


def test_writes_are_made_in_the_tab_in_their_order(client):
    ls = vs.localStorage()
    ls["a"] = "1"
    ls.update(b="2")
    assert ls.pop("a") == "1" and ls.setdefault("c", "3") == "3"
    ls.replace({"x": "9"})
    ls.clear()
    assert storage_writes(client) == [
        {"set": {"a": "1"}}, {"set": {"b": "2"}}, {"remove": ["a"]}, {"set": {"c": "3"}},
        {"clear": True, "set": {"x": "9"}}, {"clear": True}]
    assert dict(ls.items()) == {}
    with pytest.raises(KeyError):
        del ls["gone"]
    assert storage_writes(client) == []


@pytest.mark.parametrize("key, value", [("n", 3), (3, "n"), ("n", None), ("n", {"a": 1}), (b"n", "v")])
def test_keys_and_values_are_texts_as_in_the_browser(client, key, value):
    ls = vs.localStorage()
    ls["kept"] = "yes"
    client.take()
    with pytest.raises(TypeError, match="local storage (key|value)s are texts"):
        ls[key] = value
    with pytest.raises(TypeError, match="local storage (key|value)s are texts"):
        ls.replace({"ok": "fine", key: value})
    assert dict(ls.items()) == {"kept": "yes"} and storage_writes(client) == []


def test_outside_a_tab_the_storage_is_a_scratch_one_that_sends_nothing(monkeypatch):
    from velmora.vl_core import utils
    sent = []
    monkeypatch.setattr(utils, "send_message", lambda *a: sent.append(a))
    ls = vs.localStorage()
    ls["scratch"] = "1"
    try:
        assert ls["scratch"] == "1" and sent == []
    finally:
        ls.clear()


def test_the_bridges_reports_reach_the_storage_without_being_written_back(client, bridge):
    view, record = bridge
    client.take()
    report(client, record, "localStorage_sync", {"theme": "dark", "count": 3})
    report(client, record, "localStorage_set", {"lang": "fr"})
    assert dict(vs.localStorage().items()) == {"theme": "dark", "lang": "fr"}
    assert view["count"] == 3 and storage_writes(client) == []
