"""Browser commands, show/hide and the pending visibility lists."""
import pytest

from velmora import velstage as vs
from velmora.vl_core import main as core
from velmora.vl_core.component import props


def test_notify_payload_and_arguments(client, commands):
    vs.notify("Saved", "Done")
    vs.notify("t", "m", "success", 10, "bottom-left", True)
    assert commands(client) == [
        ("notify", {"title": "Saved", "msg": "Done", "type": "", "duration": 4500,
                    "position": "top-right", "dangerouslyUseHTMLString": False}),
        ("notify", {"title": "t", "msg": "m", "type": "success", "duration": 10,
                    "position": "bottom-left", "dangerouslyUseHTMLString": True}),
    ]
    with pytest.raises(TypeError):
        vs.notify("only a title")
    with pytest.raises(TypeError):
        vs.notify(1, 2, 3, 4, 5, 6, 7)


def test_js_commands_share_one_command(client, commands):
    vs.experimental_js("x")
    vs.exec_js("x")
    vs.eval_js(jscode={"not": "text"})
    assert commands(client) == [("experimental_js", {"jscode": "x"})] * 2 + [
        ("experimental_js", {"jscode": {"not": "text"}})]
    assert vs.exec_js is not vs.experimental_js


@pytest.mark.parametrize("args,kwargs,payload", [
    (("reload",), {"delay": 3}, {"delay": 3, "apiname": "reload"}),
    (("a",), {"apiname": "b"}, {"apiname": "a"}),
    ((), {"command": "a"}, {"apiname": "a"}),
    (("a",), {"x": 1, "apiname": "b", "y": 2}, {"x": 1, "apiname": "a", "y": 2}),
])
def test_system_api(client, commands, args, kwargs, payload):
    vs.system_api(*args, **kwargs)
    ((func, data),) = commands(client)
    assert func == "system_api" and data == payload and list(data) == list(payload)


def test_debug_shows_only_the_current_clients_manager(client, make_client, commands):
    other = make_client()
    other.enter()
    core.getcm().add_component("html", {"html": "their secret"})
    other.leave()
    client.cm.add_component("html", {"html": "mine"})
    vs.debug(1, 2)
    with pytest.raises(TypeError):
        vs.debug(key=1)
    ((func, data),) = commands(client)
    assert func == "debug"
    assert list(data) == ["cm_pools", "cm_pools_len", "cm comp", "cm com_len", "cm", "cm len",
                          "clientid"]
    assert data["cm_pools"] == {client.id: True} and data["cm_pools_len"] == 1
    assert [r["content"]["html"] for r in data["cm comp"].values()] == ["mine"]
    assert data["cm com_len"] == 1 and data["clientid"] == client.id
    assert data["cm len"] == len(core.cm.components)
    assert "their secret" not in str(client.socket.texts) and other.id not in str(client.socket.texts)


def widget(client, style=None, options=True):
    content = {"template": "<div></div>"}
    if options:
        content["options"] = {} if style is None else {"style": style}
    return props(client.cm.add_component("vuetify", content))


@pytest.mark.parametrize("style,op,stored", [
    (None, "hide", "display:none"),
    ("", "show", "display:block"),
    ("color:red;", "hide", "color:red;display:none"),
    (";;color:red;;width:5px;", "show", "color:red;width:5px;display:block"),
    ("{color:red;width:5px}", "hide", "color:red;width:5px;display:none"),
    ("display:none;color:red", "show", "display:block;color:red"),
    ("color: red; width: 10px", "hide", "color: red; width: 10px;display:none"),
    ("a:1;a:2", "show", "a:2;display:block"),
    # pieces a stored style may hold that carry nothing, and values with ":"
    ("{}", "hide", "display:none"),
    ("   ", "show", "display:block"),
    ("a:1;;;b:2", "hide", "a:1;b:2;display:none"),
    ("{a:1;}", "show", "a:1;display:block"),
    ("background:url(http://x/y.png)", "hide", "background:url(http://x/y.png);display:none"),
])
def test_style_rewrite(client, style, op, stored):
    w = widget(client, style)
    getattr(vs, op)(w)
    assert client.cm.components[w.id]["content"]["options"]["style"] == stored
    assert vs.batch_data[op] == [w.id]


def test_show_hide_batch(client, commands):
    vs.batch_data = {"show": [], "hide": []}
    w = widget(client, "color:red")
    vs.show(w)
    vs.show(w)
    vs.hide(w)
    pending = vs.batch_data
    vs.batch_process()
    assert commands(client) == [("batch_process", {"show": [w.id, w.id], "hide": [w.id]})]
    assert client.cm.components[w.id]["content"]["options"]["style"] == "color:red;display:none"
    assert vs.batch_data == {"show": [], "hide": []} and vs.batch_data is not pending
    vs.batch_process()
    assert commands(client)[-1] == ("batch_process", {"show": [], "hide": []})


class Thing:
    def __init__(self, id):
        self.id = id


@pytest.mark.parametrize("make,error", [
    (lambda c: object(), AttributeError),
    (lambda c: Thing("nope"), KeyError),
    (lambda c: widget(c, options=False), KeyError),
    (lambda c: widget(c, style=5), AttributeError),
    (lambda c: widget(c, style="color red"), ValueError),
])
def test_show_hide_failures_change_nothing(client, make, error):
    vs.batch_data = {"show": [], "hide": []}
    target = make(client)
    before = {k: repr(v["content"]) for k, v in client.cm.components.items()}
    with pytest.raises(error):
        vs.show(target)
    assert vs.batch_data == {"show": [], "hide": []}
    assert {k: repr(v["content"]) for k, v in client.cm.components.items()} == before
    assert client.frames() == []


def test_batch_process_keeps_the_ids_when_sending_fails(client, monkeypatch):
    vs.batch_data = {"show": ["a"], "hide": []}

    def failing(func, data):
        vs.batch_data["hide"].append("arrived meanwhile")
        raise RuntimeError("no")

    monkeypatch.setattr(vs, "send_message", failing)
    with pytest.raises(RuntimeError):
        vs.batch_process()
    assert vs.batch_data == {"show": ["a"], "hide": ["arrived meanwhile"]}


def test_batch_process_without_a_socket_drops_the_ids(make_client):
    lonely = make_client()
    core.socket_pools.pop(lonely.id)
    lonely.enter()
    try:
        vs.batch_data = {"show": ["a"], "hide": []}
        vs.batch_process()
        assert vs.batch_data == {"show": [], "hide": []}
    finally:
        lonely.leave()
