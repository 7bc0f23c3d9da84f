"""Plug-in iframe components and their messages."""
import pytest

from velmora import velstage as vs
from velmora.vl_core.component import props

ESC = "\x1b"


def test_component_registers_with_its_id_in_the_url(client):
    handle = vs.component("https://x.test/p.html")
    record = client.cm.components[handle.id]
    assert record["type"] == "plugin"
    assert record["content"] == {"src": f"https://x.test/p.html?componentId={handle.id}",
                                 "width": None, "height": None, "style": None}
    assert record["handlers"] == {} and record["initial_data"] is None
    assert isinstance(handle, props) and type(handle).__qualname__ == "component.<locals>.myprops"
    assert type(vs.component("a")) is not type(handle)


def test_component_options_and_initial_data(client):
    handlers = {"ready": lambda e: None}
    h = vs.component("/p?x=1", 300, "50%", "border:0", handlers, {})
    record = client.cm.components[h.id]
    assert record["content"]["src"] == f"/p?x=1?componentId={h.id}"
    assert (record["content"]["width"], record["content"]["height"]) == (300, "50%")
    assert record["handlers"] is handlers and record["initial_data"] == {}
    assert client.cm.components[vs.component("p", data=0).id]["initial_data"] == 0


def test_post_message(client, commands):
    h = vs.component("p")
    h.postMessage("refresh")
    h.postMessage("set", value=3)
    h.postMessage(msg_type="x", componentId="other", extra=[1])
    assert commands(client) == [
        ("postMessage", {"componentType": "plugin", "componentId": h.id, "msg": "refresh"}),
        ("postMessage", {"componentType": "plugin", "componentId": h.id, "msg": "set", "value": 3}),
        ("postMessage", {"componentType": "plugin", "componentId": "other", "msg": "x",
                         "extra": [1]}),
    ]
    with pytest.raises(TypeError):
        h.postMessage()


def test_component_prints_the_url_in_verbose_mode(client, capsys, verbose):
    vs.component("https://x.test/p.html")
    assert capsys.readouterr().out == (
        f"{ESC}[92m检查iframe html_fullpath路径:{ESC}[0m {ESC}[92mhttps://x.test/p.html{ESC}[0m\n")


def test_component_arguments():
    with pytest.raises(TypeError):
        vs.component()
    with pytest.raises(TypeError):
        vs.component(1, 2, 3, 4, 5, 6, 7)
