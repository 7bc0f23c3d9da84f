"""upload: the template in both forms, the width rule, and the answer of each
upload handed on as the browser reported it."""
import pytest

from widgets._input_kit import Calls, elements, fire, template, widget_module

upload = widget_module("upload").upload


def test_defaults_and_distinct_file_lists(client):
    a, b = upload(), upload()
    assert list(a._data.items()) == [("width", ""), ("drag", False), ("multiple", False), ("value", [])]
    a._data["value"].append({"name": "x"})
    assert b._data["value"] == []


@pytest.mark.parametrize("given, stored", [(300, "300px"), (False, "Falsepx"), ("50%", "50%"), (2.5, 2.5)])
def test_width(client, given, stored):
    assert upload(width=given)._data["width"] == stored


def test_button_template(client):
    els = elements(template(client, upload()))
    root = els[0]
    assert root["tag"] == "el-upload"
    assert root["attrs"] == {"v-model:file-list": "data.value", "action": "/upload", ":drag": "data.drag",
                             ":multiple": "data.multiple",
                             ":on-success": "(uploadFile) => onserver('on_uploaded', uploadFile)"}
    first, button, second, icon, filled, text, em = els[1:]
    assert first["tag"] == "template" and first["attrs"] == {"v-if": "!data.drag"}
    assert button["parent"] == first["index"] and button["attrs"] == {"type": "primary"}
    assert button["text"] == "Click to upload"
    assert second["attrs"] == {"v-else": None} and second["parent"] == 0
    assert icon["tag"] == "el-icon" and icon["attrs"] == {"class": "el-icon--upload"}
    assert filled["tag"] == "upload-filled" and filled["parent"] == icon["index"]
    assert text["attrs"] == {"class": "el-upload__text"} and text["text"].strip() == "Drop file here or"
    assert em["tag"] == "em" and em["text"] == "click to upload" and em["parent"] == text["index"]


def test_each_answer_is_handed_on_and_nothing_is_stored(client):
    got = Calls()
    w = upload(drag=True, multiple=True, onsuccess=got)
    answers = [{"key": "a" * 32, "name": "one.png", "size": 3, "type": "image/png"},
               {"key": "b" * 32, "name": "two.txt", "size": 1, "type": "text/plain"}]
    events = [fire(client, w, "on_uploaded", a) for a in answers]
    assert got == [(e,) for e in events] and [e.value for e in events] == answers
    assert w._data["value"] == [], "the file list lives in the browser"


@pytest.mark.parametrize("forged", [
    {"key": "../../etc/passwd", "name": "/etc/passwd"}, "../../etc/passwd", None, [1, 2], {"error": "x"},
])
def test_a_forged_answer_changes_nothing_on_the_server(client, forged):
    got = Calls()
    w = upload(onsuccess=got)
    before = {k: list(v) if isinstance(v, list) else v for k, v in w._data.items()}
    event = fire(client, w, "on_uploaded", forged)
    assert got == [(event,)] and event.value == forged
    assert dict(w._data) == before
    from velmora.host.uploads import uploaded_path
    assert uploaded_path(forged if isinstance(forged, (dict, str)) else None) is None
