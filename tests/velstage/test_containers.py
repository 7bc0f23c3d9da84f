"""Sidebar, conditional blocks, groups, headings and anchor points."""
import pytest

from velmora import velstage as vs


def stack(client):
    return client.cm.container_stack


def test_sidebar_registers_and_mounts(client):
    sb = vs.sidebar(position="left", shared=True, system_files=True, style="width: 90%")
    record = sb.resource
    assert record["type"] == "sidebar"
    assert record["content"] == {"options": {"position": "left", "shared": True,
                                             "system_files": True, "style": "width: 90%"}}
    assert record["handlers"] == {} and sb.system_files is True
    with sb as sid:
        assert sid == record["id"] and stack(client) == [sid]
        inner = vs.html("x")
    assert client.cm.components[inner.id]["parent"] == record["id"]
    assert stack(client) == []


def test_sidebar_defaults_and_enter_exit(client):
    sb = vs.sidebar()
    assert sb.resource["content"] == {"options": {}} and sb.system_files is False
    assert sb.enter() == sb.resource["id"]
    inner = vs.html("x")
    assert sb.exit() is None and stack(client) == []
    assert client.cm.components[inner.id]["parent"] == sb.resource["id"]
    assert sb.testme() is None
    with pytest.raises(TypeError):
        vs.sidebar("left")
    with pytest.raises(IndexError):
        sb.exit()
    assert vs.sidebar.enter.__doc__.strip() == "进入容器上下文，替代 with 语句"
    assert vs.sidebar.exit.__doc__.strip() == "退出容器上下文，替代 with 语句"


def test_when_registers_on_entry_and_always_leaves(client):
    cond = object()
    block = vs.when(cond, a=1)
    assert client.cm.components == {}
    with block as record:
        assert record["type"] == "when" and record["conditioner"] is cond
        assert record["content"] == {"when_condition": False, "options": {"a": 1}}
        assert stack(client) == [record["id"]]
        inner = vs.html("x")
    assert stack(client) == []
    assert client.cm.components[inner.id]["parent"] == record["id"]
    with pytest.raises(ValueError, match="inside"):
        with vs.when(conditioner=cond):
            raise ValueError("inside")
    assert stack(client) == []
    with pytest.raises((RuntimeError, AttributeError)):
        with block:
            pass


def test_when_leaving_an_empty_stack_raises(client):
    with pytest.raises(IndexError):
        with vs.when(None):
            stack(client).clear()
    with pytest.raises(TypeError):
        vs.when()


def test_group(client):
    g = vs.group()
    content = client.cm.components[g.id]["content"]
    assert content["template"] == '\n    <div v-show="data.visible">\n    </div>\n    '
    assert content["options"]["data"] == {"visible": True}
    hidden = vs.group(visible=False, gap=4)
    assert dict(client.cm.components[hidden.id]["content"]["options"]["data"]) == {
        "visible": False, "gap": 4}
    with g:
        inner = vs.html("x")
    assert client.cm.components[inner.id]["parent"] == g.id
    with pytest.raises(TypeError):
        vs.group(1)


def test_title_writes_a_heading(client, monkeypatch):
    written = []
    monkeypatch.setattr(vs, "write", lambda text: written.append(text) or "handle")
    assert vs.title("Report") is None
    assert written == ["# Report"]
    with pytest.raises(TypeError):
        vs.title(3)


def test_anchor_point(client):
    w = vs.anchor_point(3)
    assert client.cm.components[w.id]["content"]["template"] == '<span id="3"></span>'
    assert vs.anchor_point.__doc__.strip() == "创建一个锚点定位点"
