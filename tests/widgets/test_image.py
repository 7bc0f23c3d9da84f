"""The image widget: style, data items, and each kind of source, in-memory
pictures as temporary files served under media keys."""
import io
import os

import pytest

from velmora.vl_core.pathkeys import file_key_map
from widgets._content_kit import calls, content_module, widget_data, widget_template  # noqa: F401
from widgets._layout_kit import elements

image_mod = content_module("image")
image = image_mod.image
JPEG_BYTES = b"\xff\xd8\xff\xe0fake-jpeg"


def media_path(url):
    assert url.startswith("/media/")
    path, _expiry, temp = file_key_map.get(url[len("/media/"):])
    return path, temp


class Saver:
    """An image object that saves itself (as a Pillow image does)."""

    def __init__(self, fail=False):
        self.fail = fail
        self.calls = []

    def save(self, file, format=None):
        self.calls.append(format)
        file.write(b"PNGDATA")
        if self.fail:
            raise OSError("disk full")


def test_defaults_and_template(client):
    w = image()
    data = widget_data(client, w)
    assert data == {"error": "FAILED", "fit": "contain", "preview_src_list": [], "show_progress": False,
                    "style": "", "src": ""}
    assert list(data) == ["error", "fit", "preview_src_list", "show_progress", "style", "src"]
    assert list(client.cm.components[w.id]["content"]["options"]) == ["data", "visible"]
    tpl = widget_template(client, w)
    assert ':style = "data.style"' in tpl
    [el] = elements(tpl, "el-image")
    assert el["order"] == [":style", ":error", ":src", ":preview-src-list", ":show-progress", ":fit"]
    [slot] = elements(tpl, "template")
    assert "#error" in slot["attrs"]
    [box] = elements(tpl, "div")
    assert box["text"] == "{{data.error}}" and box["attrs"]["style"].startswith("display: flex;")


@pytest.mark.parametrize("options, style", [
    ({"width": "300px"}, "width: 300px;"),
    ({"width": 300}, "width: 300;"),
    ({"width": "300px", "height": "200px", "style": "border: 1px solid"}, "height: 200px;width: 300px;border: 1px solid"),
    ({"height": 5, "style": "x"}, "height: 5;x"),
])
def test_style(client, options, style):
    assert widget_data(client, image("a.png", **options))["style"] == style


def test_string_source_goes_through_convertPath2Url(client, tmp_path, monkeypatch):
    assert widget_data(client, image("https://x/y.png"))["src"] == "https://x/y.png"
    monkeypatch.chdir(tmp_path)
    (tmp_path / "p.png").write_bytes(b"x")
    url = widget_data(client, image("p.png"))["src"]
    assert media_path(url) == ("p.png", False)


def test_byte_stream_becomes_a_temporary_png(client):
    stream = io.BytesIO(JPEG_BYTES)
    stream.seek(4)
    url = widget_data(client, image(stream))["src"]
    path, temp = media_path(url)
    assert temp is True and path.endswith(".png")
    with open(path, "rb") as f:
        assert f.read() == JPEG_BYTES, "the whole buffer, whatever the position"
    file_key_map.delete(url[len("/media/"):])
    assert not os.path.exists(path)


def test_saving_object_saves_itself_as_png(client):
    saver = Saver()
    url = widget_data(client, image(saver))["src"]
    path, temp = media_path(url)
    assert saver.calls == ["PNG"] and temp is True
    with open(path, "rb") as f:
        assert f.read() == b"PNGDATA"
    file_key_map.delete(url[len("/media/"):])


def test_failed_save_propagates_and_leaves_no_file(client, calls, monkeypatch):
    made = []
    real = image_mod.tempfile.NamedTemporaryFile

    def spy(**kw):
        f = real(**kw)
        made.append(f.name)
        return f

    monkeypatch.setattr(image_mod.tempfile, "NamedTemporaryFile", spy)
    with pytest.raises(OSError, match="disk full"):
        image(Saver(fail=True))
    assert calls == [] and made and not os.path.exists(made[0])


def test_unknown_source_sets_no_src_and_data_is_filled_in_place(client):
    mine = {"keep": 1, "src": "old"}
    w = image(b"raw", data=mine, fit="cover", error="no", show_progress=True, preview_src_list=["a"],
              css_class="dropped")
    assert mine == {"keep": 1, "src": "old", "error": "no", "fit": "cover", "preview_src_list": ["a"],
                    "show_progress": True, "style": ""}
    assert widget_data(client, w) == mine and "_css_class" not in widget_data(client, w)
    assert "src" not in widget_data(client, image(12))


def test_two_calls_get_distinct_preview_lists(client):
    a, b = image(), image()
    assert widget_data(client, a)["preview_src_list"] is not widget_data(client, b)["preview_src_list"]


def test_argument_errors(client, calls):
    with pytest.raises(TypeError):
        image("a", "b")
    assert calls == []
