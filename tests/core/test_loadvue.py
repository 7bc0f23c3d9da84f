"""Vue single-file components registered through loadvue."""
import base64
import importlib
import inspect

import pytest

vmod = importlib.import_module("velmora.vl_core.vuetify")
loadvue = vmod.loadvue
PREFIX = "data:text/plain;base64,"


def test_template_is_registered_as_a_data_url(client, registrations):
    data, handlers = {"a": 1}, {"save": print}
    h = loadvue(template="<template><b>中文</b></template>", data=data, handlers=handlers)
    [(kind, args, kwargs)] = registrations
    assert kind == "vue_file" and args == () and list(kwargs) == ["content", "handlers"]
    content = kwargs["content"]
    assert list(content) == ["vuefile", "data"] and content["data"] is data
    assert content["vuefile"] == PREFIX + base64.b64encode("<template><b>中文</b></template>".encode()).decode()
    assert kwargs["handlers"] is handlers
    assert h.id == client.cm.components[h.id]["id"] and h.data is data


@pytest.mark.parametrize("template, url", [("", PREFIX), ("ab", PREFIX + "YWI=")])
def test_template_encoding(client, template, url):
    h = loadvue(template)
    assert client.cm.components[h.id]["content"]["vuefile"] == url


def test_path_wins_over_template(client, registrations, monkeypatch):
    seen = []
    monkeypatch.setattr(vmod, "convertPath2Url", lambda p: seen.append(p) or "/media/k")
    loadvue(template=object(), path="comp.vue")
    loadvue(path="")
    assert seen == ["comp.vue", ""]
    assert [c[2]["content"]["vuefile"] for c in registrations] == ["/media/k", "/media/k"]


def test_defaults(client, registrations):
    loadvue("<t/>")
    kwargs = registrations[0][2]
    assert kwargs["content"]["data"] is None and kwargs["handlers"] is None
    assert str(inspect.signature(loadvue)) == "(template=None, path=None, data=None, handlers=None)"
    assert loadvue.__doc__.startswith("加载Vue组件")


@pytest.mark.parametrize("template, error", [(None, AttributeError), (b"bytes", AttributeError),
                                             ("\udcff", UnicodeEncodeError)])
def test_bad_template_fails_before_registration(client, registrations, template, error):
    with pytest.raises(error):
        loadvue(template)
    assert registrations == []


def test_every_call_makes_its_own_handle_class(client):
    a, b = loadvue("<a/>"), loadvue("<b/>")
    ta, tb = type(a), type(b)
    assert ta is not tb and ta.__name__ == tb.__name__ == "myprops"
    assert ta.__qualname__ == "loadvue.<locals>.myprops" and ta.__module__ == "velmora.vl_core.vuetify"
    assert ta.__bases__ == (vmod.props,) and isinstance(a, vmod.props)
    assert not isinstance(a, tb) and not isinstance(b, ta)
    assert a.id != b.id


def test_data_property_reads_and_replaces_through_the_manager(client):
    h = loadvue("<t/>", data={"n": 1})
    record = client.cm.components[h.id]
    got = h.data
    got["n"] = 2
    assert client.cm.pushes == [], "mutating what a read returned sends nothing"
    client.cm.pushes.clear()
    h.data = {"n": 3}
    assert record["content"]["data"] == {"n": 3} and client.cm.pushes == [h.id]
    h.data = {"n": 3}
    assert client.cm.pushes == [h.id, h.id]
    [*_, last] = client.mutations()
    assert last["content"]["data"] == {"n": 3}


def test_data_of_a_component_the_manager_lost(client):
    h = loadvue("<t/>")
    del client.cm.components[h.id]
    with pytest.raises(KeyError):
        h.data
    with pytest.raises(KeyError):
        h.data = 1
    assert client.cm.pushes == []


def test_wrong_arguments(client):
    with pytest.raises(TypeError, match="unexpected keyword argument 'source'"):
        loadvue(source="x")
    with pytest.raises(TypeError, match="takes from 0 to 4 positional arguments but 5 were given"):
        loadvue(1, 2, 3, 4, 5)
