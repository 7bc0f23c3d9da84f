"""The ECharts widget: registration of its own kind, the chart handle over the
current record, chart commands and the click handler."""
import inspect

import pytest

from widgets._content_kit import calls, content_module, event  # noqa: F401

ech = content_module("echarts")
echarts = ech.echarts


@pytest.fixture
def sent(monkeypatch):
    out = []
    monkeypatch.setattr(ech, "send_message", lambda func, data: out.append((func, data)))
    return out


def content(client, h):
    return client.cm.components[h.id]["content"]


def test_defaults_and_registration(client, calls):
    h = echarts()
    [(args, kwargs, rec)] = calls
    assert args == ("echarts",) and list(kwargs) == ["content", "handlers"] and kwargs["handlers"] is None
    assert kwargs["content"] == {"option": {}, "width": "100%", "height": "400px", "border": True}
    assert list(kwargs["content"]) == ["option", "width", "height", "border"]
    assert h.id == rec["id"] and isinstance(h, ech.props)
    assert echarts().option is not h.option, "a new option dictionary per call"


def test_values_pass_unchanged_and_extra_keywords_reach_add_component(client, calls):
    opt = {"series": []}
    h = echarts(opt, 600, 300, False, {"click": print}, initial_data="x")
    args, kwargs, rec = calls[0]
    assert kwargs["content"]["option"] is opt and kwargs["content"]["width"] == 600
    assert kwargs["handlers"] == {"click": print} and kwargs["initial_data"] == "x"
    assert h.option is opt


def test_content_keyword_and_too_many_positionals_are_type_errors(client, calls):
    with pytest.raises(TypeError, match="multiple values for keyword argument 'content'"):
        echarts(content={})
    with pytest.raises(TypeError):
        echarts({}, 1, 2, True, None, "extra")
    assert calls == []


def test_handle_class_is_made_per_call(client):
    a, b = echarts(), echarts()
    assert type(a) is not type(b)
    assert type(a).__qualname__ == "echarts.<locals>.myprops"
    cls = type(a)
    assert cls.option.__doc__ == "获取图表配置" and cls.option.fset.__doc__ == "设置图表配置"
    assert cls.border.__doc__ == "获取边框状态" and cls.resize.__doc__ == "调整图表大小"
    assert list(inspect.signature(cls.on_click).parameters) == ["self", "handler"]
    assert echarts.__doc__.startswith("\n    创建 ECharts 图表组件\n    \n    参数:\n")
    assert echarts.__doc__.endswith("\n    返回:\n    - 图表组件对象\n    ")


def test_properties_read_and_write_the_current_record(client):
    h = echarts({"title": {"text": "t"}})
    client.cm.pushes.clear()
    h.border = False
    assert h.border is False and content(client, h)["border"] is False
    h.width = "50%"
    assert content(client, h)["width"] == "50%"
    assert client.cm.pushes == [h.id, h.id]


def test_update_option_replaces_whole_and_sends(client):
    h = echarts({"title": {"text": "t"}, "xAxis": {}})
    client.cm.pushes.clear()
    assert h.update_option({"series": [1]}) is None
    assert content(client, h)["option"] == {"series": [1]} and client.cm.pushes == [h.id]


def test_in_place_change_sends_nothing_until_next_push(client):
    h = echarts()
    client.cm.pushes.clear()
    h.option["series"] = [3]
    assert content(client, h)["option"] == {"series": [3]} and client.cm.pushes == []
    h.update_cm()
    assert client.cm.pushes == [h.id]


def test_resize_and_clear_send_commands(client, sent):
    h = echarts({"a": 1})
    assert h.resize() is None and h.clear() is None
    assert sent == [("call_method", {"cid": h.id, "method": "resize"}),
                    ("call_method", {"cid": h.id, "method": "clear"})]
    assert content(client, h)["option"] == {"a": 1}


def test_commands_reach_the_socket(client):
    h = echarts()
    client.take()
    h.resize()
    frames = client.take()
    assert frames == [{"type": "server_command", "func": "call_method", "data": {"cid": h.id, "method": "resize"}}]


def test_on_click_registers_the_callable_itself(client):
    h = echarts()
    rec = client.cm.components[h.id]
    rec["handlers"] = None

    def first(e):
        pass

    def second():
        pass

    h.on_click(first)
    assert rec["handlers"] == {"click": first}
    h.on_click(second)
    assert rec["handlers"] == {"click": second}
    other = echarts(handlers={"x": print})
    other.on_click(first)
    assert client.cm.components[other.id]["handlers"] == {"x": print, "click": first}


def test_old_handle_after_the_record_is_gone(client, sent):
    h = echarts()
    client.cm.remove(h.id)
    with pytest.raises(KeyError):
        h.option
    with pytest.raises(KeyError):
        h.width = 1
    with pytest.raises(KeyError):
        h.on_click(print)
    h.clear()
    assert sent == [("call_method", {"cid": h.id, "method": "clear"})]


def test_handle_acts_on_the_current_client(client, make_client):
    h = echarts()
    other = make_client().enter()
    try:
        with pytest.raises(KeyError):
            h.option
    finally:
        other.leave()
    assert h.option == {}
