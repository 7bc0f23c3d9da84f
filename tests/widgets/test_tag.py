"""The tag widget: element properties from options, templates, click and close handlers."""
import pytest

from velmora.vl_core.reactive import State
from widgets._content_kit import Recorder, calls, content_module, event, widget_data, widget_record  # noqa: F401
from widgets._content_kit import widget_template
from widgets._layout_kit import elements

tag = content_module("tag").tag


def test_label_only(client):
    w = tag("new")
    data = widget_data(client, w)
    assert data == {"options": {"type": "", "closable": False, "disable-transitions": False, "hit": False,
                                "color": "", "size": "", "effect": "light", "round": False, "checked": False},
                    "label": "new", "css_name": "", "style": ""}
    assert list(data["options"]) == ["type", "closable", "disable-transitions", "hit", "color", "size", "effect",
                                     "round", "checked"]
    assert widget_record(client, w)["handlers"] == {}
    [el] = elements(widget_template(client, w), "el-tag")
    assert el["order"] == ["v-bind", ":class", ":style", "\\@click", "\\@close"]
    assert el["attrs"]["\\@click"] == "onserver('onclick', $event)"
    assert el["attrs"]["\\@close"] == "onserver('onclose', $event)"
    assert el["attrs"][":class"] == "['mytag', data.css_name]" and el["text"].strip() == "{{ data.label }}"


@pytest.mark.parametrize("checked", [True, 1])
def test_checked_selects_the_checkable_tag(client, checked):
    w = tag("c", checked=checked)
    assert widget_data(client, w)["options"]["checked"] is True
    assert elements(widget_template(client, w), "el-check-tag") and not elements(widget_template(client, w), "el-tag")


def test_flags_by_truth_and_values_unchanged(client):
    opts = widget_data(client, tag("x", closable="yes", hit=0, round=[1], type="success", color="#f00",
                                   size="small", effect="dark", disable_transitions=True))["options"]
    assert opts == {"type": "success", "closable": True, "disable-transitions": True, "hit": False, "color": "#f00",
                    "size": "small", "effect": "dark", "round": True, "checked": False}


def test_class_names_and_dropped_options(client):
    assert widget_data(client, tag("x", className="a"))["css_name"] == "a"
    w = tag("x", className="a", css_name="b", style="color: red", visible=False, css_class="c", extra=1)
    data = widget_data(client, w)
    assert data["css_name"] == "b" and data["style"] == "color: red"
    assert list(client.cm.components[w.id]["content"]["options"]) == ["data", "handlers", "visible"]
    assert "_css_class" not in data and "extra" not in data


def test_handlers_call_the_callbacks_with_the_event(client):
    clicks, closes = Recorder(), Recorder()
    w = tag("x", onclick=clicks, onclose=closes)
    handlers = widget_record(client, w)["handlers"]
    assert list(handlers) == ["onclick", "onclose"]
    assert handlers["onclick"].__qualname__ == "tag.<locals>.myonclick"
    e = event("click-info")
    assert handlers["onclick"](e) is None and clicks == [(e,)]
    handlers["onclose"](e)
    assert closes == [(e,)]


def test_only_onclick_registers_only_onclick(client):
    w = tag("x", onclick=Recorder())
    assert list(widget_record(client, w)["handlers"]) == ["onclick"]


def test_callback_errors_propagate(client):
    def boom(e):
        raise RuntimeError("bad")
    w = tag("x", onclose=boom)
    with pytest.raises(RuntimeError, match="bad"):
        widget_record(client, w)["handlers"]["onclose"](event())


def test_bound_label_follows_the_state(client):
    s = State(text="one")
    w = tag(s.text)
    assert widget_data(client, w)["label"] == "one"
    s.text = "two"
    assert widget_data(client, w)["label"] == "two"


def test_argument_errors(client, calls):
    with pytest.raises(TypeError):
        tag()
    with pytest.raises(TypeError):
        tag("a", "b")
    assert calls == []
    assert tag.__doc__.startswith("\n    创建标签组件\n    \n    参数:\n    - label: 标签文本\n")
    assert tag.__doc__.endswith("\n    返回:\n    - 渲染后的标签组件\n    ")
