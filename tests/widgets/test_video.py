"""The video widget: its own component kind and the handle's `src`."""
import pytest

from widgets._content_kit import calls, content_module  # noqa: F401

video = content_module("video").video


def test_default_registration(client, calls):
    h = video()
    [(args, kwargs, rec)] = calls
    assert args == ("video",) and kwargs == {"content": {"src": "", "options": {"src": ""}}}
    assert h.id == rec["id"] and h.src == ""


def test_options_in_call_order_then_src(client, calls):
    video("a.mp4", autoplay=True, width=300)
    content = calls[0][1]["content"]
    assert content == {"src": "a.mp4", "options": {"autoplay": True, "width": 300, "src": "a.mp4"}}
    assert list(content["options"]) == ["autoplay", "width", "src"]


def test_assigning_src_changes_the_options_and_sends(client):
    h = video("a.mp4")
    client.cm.pushes.clear()
    h.src = "b.mp4"
    content = client.cm.components[h.id]["content"]
    assert content["src"] == "a.mp4" and content["options"]["src"] == "b.mp4"
    assert h.src == "b.mp4" and client.cm.pushes == [h.id]
    assert type(h).__qualname__ == "video.<locals>.myprops"


def test_errors(client, calls):
    with pytest.raises(TypeError):
        video("a", "b")
    assert calls == []
    h = video("a")
    client.cm.remove(h.id)
    with pytest.raises(KeyError):
        h.src
    with pytest.raises(KeyError):
        h.src = "b"


def test_doc_string():
    assert video.__doc__ == ("\n    创建视频组件\n    \n    参数:\n    - src: 视频源URL，默认值为空\n"
                             "    - **kwargs: 其他视频属性和选项\n    ")
