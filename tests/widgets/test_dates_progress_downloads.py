"""The date picker, the progress bar and the download button of the package:
the values they keep, what they refuse, and the files a download offers."""
import datetime
import os

import pytest

import velmora as vl
from velmora.vl_core.pathkeys import file_key_map
from widgets._content_kit import event, widget_data, widget_record


def media_file(url):
    assert url.startswith("/media/"), url
    path, _expiry, _temp = file_key_map.get(url[len("/media/"):])
    return path


# --- date_input --------------------------------------------------------------

@pytest.mark.parametrize("type, value, kept", [
    ("date", None, None),
    ("date", "", None),
    ("date", "2024-05-17", "2024-05-17"),
    ("date", datetime.date(2024, 5, 17), "2024-05-17"),
    ("date", datetime.datetime(2024, 5, 17, 9, 30, 5, 123), "2024-05-17"),
    ("datetime", datetime.datetime(2024, 5, 17, 9, 30, 5, 123), "2024-05-17T09:30:05"),
    ("month", datetime.date(2024, 5, 17), "2024-05"),
    ("year", datetime.date(2024, 5, 17), "2024"),
    ("daterange", (datetime.date(2024, 5, 1), "2024-05-09"), ["2024-05-01", "2024-05-09"]),
])
def test_date_input_keeps_its_value_as_the_pickers_text(client, type, value, kept):
    w = vl.date_input("Born", value=value, type=type)
    data = widget_data(client, w)
    assert data["value"] == kept and w.value == kept
    assert data["type"] == type and data["label"] == "Born"
    assert "el-date-picker" in widget_record(client, w)["content"]["template"]


def test_date_input_takes_the_browsers_choice_and_calls_back(client):
    got = []
    w = vl.date_input(onchange=got.append, eventData={"field": "born"})
    handler = widget_record(client, w)["handlers"]["change"]
    handler(event("1990-05-17"))
    assert w.value == "1990-05-17"
    handler(event(None))  # cleared in the browser
    assert w.value is None
    assert [(e.value, e.data) for e in got] == [("1990-05-17", {"field": "born"}), (None, {"field": "born"})]


@pytest.mark.parametrize("kwargs, error, text", [
    ({"type": "time"}, ValueError, "type must be one of"),
    ({"value": 20240517}, TypeError, "not int"),
    ({"value": [datetime.time(9, 30)], "type": "dates"}, TypeError, "not time"),
])
def test_date_input_refuses_what_it_cannot_show(client, kwargs, error, text):
    with pytest.raises(error, match=text):
        vl.date_input(**kwargs)


# --- progress ----------------------------------------------------------------

def test_progress_moves_by_assignment(client):
    bar = vl.progress(10, label="Loading", text="")
    assert widget_data(client, bar)["value"] == 10
    bar.value = 55
    bar.status = "success"
    assert widget_data(client, bar)["value"] == 55 and widget_data(client, bar)["status"] == "success"
    assert "el-progress" in widget_record(client, bar)["content"]["template"]


def test_progress_refuses_an_unknown_shape(client):
    with pytest.raises(ValueError, match="type must be one of line, circle, dashboard; got 'bar'"):
        vl.progress(type="bar")


# --- download ----------------------------------------------------------------

@pytest.mark.parametrize("content, saved", [
    (b"\x00\x01raw", b"\x00\x01raw"),
    ("name,age\nÅsa,3\n", "name,age\nÅsa,3\n".encode()),
    (bytearray(b"abc"), b"abc"),
])
def test_download_of_data_serves_a_file_of_that_content(client, content, saved):
    w = vl.download("Save", data=content, filename="rows.csv")
    data = widget_data(client, w)
    assert data["filename"] == "rows.csv" and data["label"] == "Save"
    with open(media_file(data["href"]), "rb") as f:
        assert f.read() == saved
    # the same content offered again (another tab, a page run again) is the same file
    assert widget_data(client, vl.download(data=content))["href"] == data["href"]


def test_download_of_data_makes_the_file_again_once_its_key_is_gone(client):
    href = widget_data(client, vl.download(data=b"short-lived"))["href"]
    file_key_map.delete(href[len("/media/"):])
    again = widget_data(client, vl.download(data=b"short-lived"))["href"]
    assert again != href
    with open(media_file(again), "rb") as f:
        assert f.read() == b"short-lived"


def test_download_of_a_file_names_it_after_the_file(client, tmp_path):
    path = tmp_path / "report.txt"
    path.write_text("hello")
    data = widget_data(client, vl.download("Report", path))
    assert media_file(data["href"]) == str(path) and data["filename"] == "report.txt"
    data = widget_data(client, vl.download(src="https://example.org/files/a.pdf?x=1"))
    assert data["href"] == "https://example.org/files/a.pdf?x=1" and data["filename"] == "a.pdf"
    assert widget_data(client, vl.download(data="x"))["filename"] == "download"


@pytest.mark.parametrize("kwargs, error, text", [
    ({}, TypeError, "takes src= .* or data= "),
    ({"src": "a.txt", "data": "x"}, TypeError, "one of the two"),
    ({"src": "no/such/file.txt"}, FileNotFoundError, "no file 'no/such/file.txt'"),
    ({"data": 12}, TypeError, "data must be bytes or a text, not int"),
])
def test_download_refuses_what_it_cannot_offer(client, kwargs, error, text):
    with pytest.raises(error, match=text):
        vl.download(**kwargs)
