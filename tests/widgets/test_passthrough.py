"""Pass-through widgets: alert, badge and descriptions."""
import pytest

from velmora.vl_core import print as vl_print
from velmora.vl_core.reactive import State
from widgets._content_kit import calls, content_module, widget_data, widget_record, widget_template  # noqa: F401
from widgets._layout_kit import elements

alert = content_module("alert").alert
badge_mod = content_module("badge")
badge = badge_mod.badge
descriptions = content_module("descriptions").descriptions


def test_templates_byte_for_byte(client):
    assert widget_template(client, alert("t")) == '\n        <el-alert v-bind="data.options">\n        </el-alert>\n    '
    assert widget_template(client, badge()) == ('\n    <el-badge v-bind="data.options">\n       <div></div>\n'
                                               '    </el-badge>\n    ')
    tpl = widget_template(client, descriptions())
    assert len(tpl) == 376 and tpl.startswith("\n        <el-descriptions :title=\"data.title\"")
    [item] = elements(tpl, "el-descriptions-item")
    assert item["attrs"] == {"v-for": "(item, index) in data.items", ":key": "index", ":label": "item[0]"}
    assert item["text"].strip() == "{{ item[1] }}"


def test_alert_properties_title_last(client):
    w = alert("Careful", type="warning", show_icon=True)
    assert widget_data(client, w) == {"options": {"type": "warning", "show-icon": True, "title": "Careful"}}
    assert list(widget_data(client, w)["options"]) == ["type", "show-icon", "title"]
    assert widget_record(client, w)["handlers"] == {}
    assert list(widget_record(client, w)["content"]["options"]) == ["data", "visible"]


@pytest.mark.parametrize("kwargs, props", [
    ({"is_dot": True}, {"is-dot": True}),
    ({}, {}),
    ({"value": 3, "max": 9, "a-b": 1, "css_class": "c"}, {"value": 3, "max": 9, "a-b": 1, "css-class": "c"}),
])
def test_badge_properties(client, kwargs, props):
    w = badge(**kwargs)
    assert widget_data(client, w) == {"options": props} and "_css_class" not in widget_data(client, w)


def test_options_can_be_replaced_through_the_widget(client):
    w = alert("t")
    client.cm.pushes.clear()
    w.options = {"title": "new"}
    assert widget_data(client, w)["options"] == {"title": "new"} and client.cm.pushes == [w.id]


def test_argument_errors(client, calls):
    for bad in (lambda: alert(), lambda: alert("a", "b"), lambda: badge(1), lambda: descriptions(1)):
        with pytest.raises(TypeError):
            bad()
    with pytest.raises(TypeError):
        descriptions(data=None)
    assert calls == []


def test_badge_doc_and_import_line():
    assert badge.__doc__.startswith("\n    创建徽章组件\n    \n    参数:\n    - value: 显示的值\n")
    assert badge.__doc__.endswith("\n    返回:\n    - 渲染后的徽章组件\n    ")
    assert badge_mod.myprint is vl_print.myprint


def test_descriptions_defaults(client):
    w = descriptions()
    data = widget_data(client, w)
    assert (data["border"], data["direction"], data["title"]) == (False, "horizontal", "")
    assert [label for label, _ in data["items"]] == ["用户名", "手机号", "居住地", "备注", "详细地址"]
    other = widget_data(client, descriptions())["items"]
    assert other is not data["items"] and other[0] is data["items"][0], "rows shared, list new"


def test_descriptions_given_items_and_data(client):
    mine = {"extra": 1}
    w = descriptions(data=mine, items=[("a", 1), ["b", 2]], border=True, unknown="x")
    assert mine == {"extra": 1, "border": True, "direction": "horizontal", "title": "", "items": [("a", 1), ["b", 2]]}
    data = widget_data(client, w)
    assert data == mine and data is not mine
    mine["title"] = "later"
    assert data["title"] == "", "the widget works on a copy"


def test_descriptions_bound_items_follow_the_state(client):
    s = State(rows=[("x", 1)], heading="H")
    w = descriptions(items=s.rows, title=s.heading)
    assert widget_data(client, w)["items"] == [("x", 1)] and widget_data(client, w)["title"] == "H"
    s.heading = "G"
    assert widget_data(client, w)["title"] == "G"
