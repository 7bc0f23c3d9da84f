"""Toast messages: one "message" command per call, close-all script."""
import inspect

import pytest

import velmora as vl
from velmora.vl_api import message as toast
from velmora.vl_core import main as core

DEFAULTS = {"msg": "hi", "type": "info", "plain": False, "dangerously_use_html_string": False,
            "custom_class": "", "duration": 3000, "show_close": False, "offset": 16,
            "placement": "top", "grouping": False, "repeat_num": 1}

CLOSE_ALL = ("\n        // 确保ElMessage可用\n        if (window.ElMessage) {\n"
             "            ElMessage.closeAll();\n        } else {\n"
             "            console.error('ElMessage is not available');\n        }\n        ")


def sent(client):
    return [(f["func"], f["data"]) for f in client.frames()]


def test_default_payload_in_order(client):
    assert vl.message("hi") is None
    ((func, data),) = sent(client)
    assert func == "message" and data == DEFAULTS and list(data) == list(DEFAULTS)
    assert vl.message is toast.message


@pytest.mark.parametrize("call,changes", [
    (lambda: toast.message.success("hi", duration=0), {"type": "success", "duration": 0}),
    (lambda: toast.message("a", msg="b"), {"msg": "b"}),
    (lambda: toast.message("hi", "error", True), {"type": "error", "plain": True}),
    (lambda: toast.message("hi", on_close=lambda: 1 / 0), {}),
    (lambda: toast.message_warning("hi", z=1, a=[2]), {"type": "warning", "z": 1, "a": [2]}),
    (lambda: toast.message_primary(message="hi"), {"type": "primary"}),
    (lambda: toast.message_info("hi", fn=len), {"fn": True}),
])
def test_variants(client, call, changes):
    call()
    ((func, data),) = sent(client)
    expected = dict(DEFAULTS, **changes)
    assert func == "message" and data == expected and list(data) == list(expected)


@pytest.mark.parametrize("call", [
    lambda: toast.message.error("a", "b"),
    lambda: toast.message.warning("a", type="info"),
    lambda: toast.message(),
    lambda: toast.message(*range(13)),
    lambda: toast.message.closeAll(1),
    lambda: toast._message(),
])
def test_argument_errors_send_nothing(client, call):
    with pytest.raises(TypeError):
        call()
    assert sent(client) == []


def test_close_all(client):
    toast.close_all_messages()
    toast.message.closeAll()
    assert sent(client) == [("experimental_js", {"jscode": CLOSE_ALL})] * 2
    assert len(CLOSE_ALL) == 184


def test_replacing_show_reroutes_the_instance_only(client):
    calls = []
    m = toast.message
    original = m.show
    m.show = lambda *a, **k: calls.append((a, k))
    try:
        m("a")
        m.info("a")
        toast.message_info("a")
        assert toast.Message().show is toast._message
    finally:
        m.show = original
    assert calls == [(("a",), {}), (("a",), {"type": "info"}), (("a",), {"type": "info"})]
    assert sent(client) == []


def test_no_socket_is_silent(make_client):
    c = make_client()
    core.socket_pools.pop(c.id)
    c.enter()
    try:
        assert toast.message("x") is None and toast.message.closeAll() is None
    finally:
        c.leave()


def test_interface():
    assert list(inspect.signature(toast._message).parameters) == [
        "message", "type", "plain", "dangerously_use_html_string", "custom_class", "duration",
        "show_close", "on_close", "offset", "placement", "grouping", "repeat_num", "kwargs"]
    assert len(toast._message.__doc__) == 463
    assert toast._message.__doc__.startswith("\n    显示消息提示\n    \n    参数:\n")
    assert toast.Message.__doc__ is None and toast.Message.__bases__ == (object,)
    assert "show" in vars(toast.message) and "show" not in vars(toast.Message)
    for name, text in [("closeAll", "关闭所有消息"), ("primary", "显示主要消息"),
                       ("success", "显示成功消息"), ("warning", "显示警告消息"),
                       ("info", "显示信息消息"), ("error", "显示错误消息")]:
        assert getattr(toast.Message, name).__doc__ == f"\n        {text}\n        "
    assert [n for n in vars(toast.Message) if not n.startswith("__") or n in (
        "__init__", "__call__")] == ["__init__", "__call__", "closeAll", "primary", "success",
                                     "warning", "info", "error"]
