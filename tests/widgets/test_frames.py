"""The iframe view and the modal message box."""
import base64

import pytest

from widgets._content_kit import calls, content_module, event, widget_data, widget_record  # noqa: F401
from widgets._content_kit import widget_template
from widgets._layout_kit import elements

pageframe = content_module("pageframe").pageframe
modalnote = content_module("modalnote").modalnote

BORDER = "; border: 1px solid #ccc; max-height:1200px"
NO_BORDER = "; border: none; max-height:1200px"


def test_pageframe_defaults(client):
    w = pageframe()
    data = widget_data(client, w)
    assert list(data) == ["srcdoc", "src", "js", "style"]
    assert data["srcdoc"] is None and data["src"] == ""
    assert data["style"] == "width: 100%; height: auto" + BORDER
    js = data["js"]
    assert js.startswith("\n        var iframe = this;\n        var only = false;\n") and js.endswith("});\n    ")
    assert "scrollHeight + 5 + 'px'" in js and "childList: true," in js
    [frame] = elements(widget_template(client, w), "iframe")
    assert frame["order"] == ["id", ":srcdoc", ":src", ":onload", ":style"] and frame["attrs"]["id"] == "myIframe"
    assert list(widget_record(client, w)["content"]["options"]) == ["data", "visible"]


@pytest.mark.parametrize("height", [300, "300"])
def test_pageframe_fixed_height(client, height):
    data = widget_data(client, pageframe("<p>x</p>", height))
    assert data["js"] == "" and data["style"] == "width: 100%; height: 300px" + BORDER
    assert data["srcdoc"] == "<p>x</p>"


@pytest.mark.parametrize("border", [False, 0, ""])
def test_pageframe_url_without_border(client, border):
    data = widget_data(client, pageframe(src="https://example.test/", border=border, class_="x", visible=False))
    assert data["src"] == "https://example.test/" and data["style"].endswith(NO_BORDER)


def test_pageframe_none_height_and_arguments(client, calls):
    assert widget_data(client, pageframe(None, None))["style"] == "width: 100%; height: Nonepx" + BORDER
    with pytest.raises(TypeError):
        pageframe("a", 1, 2)
    assert len(calls) == 1


def test_pageframe_src_assignment_sends(client):
    w = pageframe(src="a")
    client.cm.pushes.clear()
    w.src = "b"
    assert widget_data(client, w)["src"] == "b" and client.cm.pushes == [w.id]


# ---------------------------------------------------------------- modalnote

def component_text(rec):
    url = rec["content"]["vuefile"]
    prefix = "data:text/plain;base64,"
    assert url.startswith(prefix)
    return base64.b64decode(url[len(prefix):]).decode("utf-8")


def test_modalnote_defaults(client, calls):
    h = modalnote()
    [(args, kwargs, rec)] = calls
    assert args[0] == "vue_file"
    assert rec["content"]["data"] == {"title": "title", "message": "this is a message", "type": ""}
    assert rec["handlers"] == {"onclose": None}
    assert h.data == rec["content"]["data"]
    text = component_text(rec)
    assert text.startswith("\n    <template>\n    </template>\n    <script>\n\n    module.exports = {")
    assert text.endswith("    </script>\n    ")
    for piece in ("ElModalnote.alert(", "ElModalnote.confirm(", "ElModalnote.prompt(", "// 取消时发送false值",
                  "this.relaybus.forwardData(this, 'onclose', value)", "data.type == 'confirm'"):
        assert piece in text


def test_modalnote_callback_is_the_handler_itself(client):
    def onclose(e):
        pass
    h = modalnote("T", "M", "confirm", onclose)
    rec = client.cm.components[h.id]
    assert rec["handlers"] == {"onclose": onclose}
    assert rec["content"]["data"] == {"title": "T", "message": "M", "type": "confirm"}


def test_modalnote_data_replacement_and_errors(client, calls):
    h = modalnote()
    client.cm.pushes.clear()
    h.data = {"title": "x", "message": "y", "type": "prompt"}
    assert client.cm.components[h.id]["content"]["data"]["type"] == "prompt" and client.cm.pushes == [h.id]
    with pytest.raises(TypeError):
        modalnote(1, 2, 3, 4, 5)
    with pytest.raises(TypeError):
        modalnote(kind="alert")
    assert len(calls) == 1


def test_doc_and_signatures():
    assert pageframe.__doc__ == ('\n    创建HTML视图组件（类似iFrame）\n    \n    参数:\n    - srcdoc: HTML内容字符串，默认值为None\n'
                                 '    - height: 高度，默认值为"auto"\n    - src: 外部URL，默认值为空\n'
                                 '    - border: 是否显示边框，默认值为True\n    ')
    import inspect
    assert str(inspect.signature(pageframe)) == "(srcdoc=None, height='auto', **kwargs)"
    assert str(inspect.signature(modalnote)) == "(title='title', message='this is a message', msg_type='', onclose=None)"
