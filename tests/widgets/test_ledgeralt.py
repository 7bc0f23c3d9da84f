"""ledgeralt: the older, paginated table: rows kept as given, the pagination
settings and their sources, page-change events, the item hook of its data
dictionary, and updateData with a total and a current page."""
import math

import pandas as pd
import pytest

from velmora.vl_core.template import AutoUpdateDict as TemplateDict
from widgets._table_kit import Calls, fire, parse, record, table_module

mod = table_module("ledgeralt")
table = mod.table

PAGINATION_DEFAULTS = {"total": 25, "page_size": 10, "current_page": 1, "page_sizes": [10, 20, 30, 50, 100],
                       "layout": "prev, pager, next, jumper, ->, total, sizes", "background": False,
                       "hide_on_single_page": True}


def col(key):
    return {"prop": key, "label": key.capitalize(), "sortable": False}


def rows_of(n):
    return [{"n": i} for i in range(n)]


# ---------------------------------------------------------------- the factory

def test_pagination_defaults_and_data_layout(client):
    rows = rows_of(25)
    w = table(rows)
    data = w.data
    assert data["pagination"] == PAGINATION_DEFAULTS and list(data["pagination"]) == list(PAGINATION_DEFAULTS)
    assert data["tableData"] is rows and data["options"]["pagination"] is data["pagination"]
    assert list(data) == ["options", "border", "row_class_name", "stripe", "tableData", "_css",
                          "show_overflow_tooltip", "show_selection", "height", "width", "highlight_current_row",
                          "fixed_columns", "testme", "table_layout", "pagination", "render_key", "style", "columns"]
    assert type(data).__qualname__ == "table.<locals>.TableAutoUpdateDict"
    assert isinstance(data, TemplateDict) and "_on_item_set" in type(data).__dict__
    assert list(record(client, w)["handlers"]) == ["onrowclick", "onpagechange"]
    assert mod.testme is table and not hasattr(mod, "NP_AVAILABLE") and mod.PANDAS_AVAILABLE is True


def test_call_without_arguments(client):
    data = table().data
    assert (data["tableData"], data["pagination"]["total"], data["style"], data["columns"]) == \
        ([], 0, "width: 100%", [])
    assert "empty_text" not in data and "_border" not in data


@pytest.mark.parametrize("kwargs, key, expected", [
    ({"pagination": {"page_size": 20}, "page_size": 50}, "page_size", 20),
    ({"page_size": 50}, "page_size", 50),
    ({"total": 100}, "total", 100),
    ({"pagination": {"total": None}, "total": 7}, "total", None),
    ({"layout": "pager"}, "layout", "pager"),
])
def test_pagination_sources(client, kwargs, key, expected):
    data = table(rows_of(10), **kwargs).data
    assert data["pagination"][key] == expected
    assert not any(k in data for k in ("total", "page_size", "current_page", "layout"))


def test_rows_are_never_blanked(client):
    rows = [{"a": None, "b": math.nan}]
    w = table(rows)
    assert w.data["tableData"] is rows and rows[0]["a"] is None and math.isnan(rows[0]["b"])
    frame = pd.DataFrame({"v": [math.nan]})
    stored = table(frame).data["tableData"]
    assert stored[0]["index"] == 0 and math.isnan(stored[0]["v"])


def test_template_differences(client):
    w = table()
    text = record(client, w)["content"]["template"]
    p = parse(text)
    div, tbl = p.elements[:2]
    assert text.startswith("\n    <div>") and div["attrs"] == []
    attrs = dict(tbl["attrs"])
    assert attrs[":border"] == "data.border" and ":empty-text" not in attrs
    assert p.comments == ["分页组件"]
    box, pager = p.elements[-2:]
    assert box["attrs"] == [("style", "margin-top: 16px; display: flex; justify-content: flex-end;")]
    assert pager["tag"] == "el-pagination" and pager["parent"] == p.elements.index(box)
    assert pager["attrs"] == [
        ("v-model:current-page", "data.pagination.current_page"),
        ("v-model:page-size", "data.pagination.page_size"),
        (":page-sizes", "data.pagination.page_sizes"),
        (":layout", "data.pagination.layout"),
        (":total", "data.pagination.total"),
        (":background", "data.pagination.background"),
        (":hide-on-single-page", "data.pagination.hide_on_single_page"),
        ("\\@size-change", "(size) => onserver('onpagechange', { type: 'size', value: size })"),
        ("\\@current-change", "(current) => onserver('onpagechange', { type: 'current', value: current })"),
    ]


@pytest.mark.parametrize("kwargs, error", [
    ({"table_data": (r for r in rows_of(2)), "total": 2}, TypeError),
    ({"pagination": None}, AttributeError),
])
def test_factory_failures(client, kwargs, error):
    with pytest.raises(error):
        table(**kwargs)


# ---------------------------------------------------------------- events

@pytest.mark.parametrize("payload", [{"type": "size", "value": 20}, {"type": "current", "value": 3}])
def test_page_change_hands_the_payload_to_the_callback(client, payload):
    calls = Calls()
    w = table(rows_of(30), onpagechange=calls)
    result, _ = fire(client, w, "onpagechange", payload)
    assert result is None and calls == [(payload,)]


@pytest.mark.parametrize("with_callback", [True, False])
def test_page_change_keeps_what_the_browser_reports(client, with_callback):
    # the component is sent again after every handler: with the old numbers
    # the pager would jump back to page 1 and 10 rows a page
    seen = []
    w = table(rows_of(95), onpagechange=(lambda p: seen.append(dict(w.data["pagination"]))) if with_callback else None)
    fire(client, w, "onpagechange", {"type": "current", "value": 3})
    fire(client, w, "onpagechange", {"type": "size", "value": 20})
    pagination = w.data["pagination"]
    assert (pagination["current_page"], pagination["page_size"]) == (3, 20)
    assert pagination is w.data["options"]["pagination"]
    if with_callback:  # the callback already sees the new numbers
        assert [(p["current_page"], p["page_size"]) for p in seen] == [(3, 10), (3, 20)]
    client.take()
    w.visible = True  # any later send of the component
    sent = [c for c in client.mutations() if c["id"] == w.id][-1]["content"]["options"]["data"]["pagination"]
    assert (sent["current_page"], sent["page_size"]) == (3, 20)


@pytest.mark.parametrize("payload", [
    {"type": "current", "value": 0}, {"type": "current", "value": -2}, {"type": "current", "value": "3"},
    {"type": "current", "value": True}, {"type": "current", "value": 2.0}, {"type": "size", "value": 10**12},
    {"type": "size", "value": None}, {"type": "page", "value": 3}, {"value": 3}, {"type": ["current"], "value": 3},
    [3], "current",
])
def test_page_change_ignores_numbers_that_are_not_pages(client, payload):
    calls = Calls()
    w = table(rows_of(30), onpagechange=calls)
    fire(client, w, "onpagechange", payload)
    assert w.data["pagination"]["page_size"] == 10 and w.data["pagination"]["current_page"] == 1
    assert len(calls) == 1


class CarriesData:
    def __init__(self, carried):
        self._data = carried


@pytest.mark.parametrize("event, expected", [
    (CarriesData({"value": {"v": 1}, "data": {"d": 1}}), {"v": 1}),
    (CarriesData({"value": 0, "data": {"d": 1}}), {"d": 1}),
    (CarriesData({"other": 1}), {}),
    ({"type": "size", "value": 5}, {"type": "size", "value": 5}),
    ({}, {}),
])
def test_page_change_payload_sources(client, event, expected):
    calls = Calls()
    w = table(onpagechange=calls)
    record(client, w)["handlers"]["onpagechange"](event)
    assert calls == [(expected,)]
    if isinstance(event, dict) and event:
        assert calls[0][0] is event


def test_handlers_without_callbacks_do_nothing(client):
    w = table(rows_of(3))
    assert fire(client, w, "onpagechange", {"type": "current", "value": 2})[0] is None
    assert fire(client, w, "onrowclick", {"n": 1})[0] is None


def test_callback_errors_propagate(client):
    def boom(payload):
        raise RuntimeError("page")

    w = table(onpagechange=boom)
    with pytest.raises(RuntimeError, match="page"):
        fire(client, w, "onpagechange", {"type": "size", "value": 1})


def test_commands_match_the_newer_table(client):
    w = table()
    client.take()
    w.setCurrent(1)
    [frame] = [f for f in client.take() if f.get("type") == "server_command"]
    assert frame["func"] == "call_method" and frame["data"]["args"] == {"rowIndex": 1}


# ---------------------------------------------------------------- the item hook

def test_writing_rows_derives_columns_and_raises_render_key(client):
    w = table()
    rows = [{"a": None, "b": 1}]
    w.data["tableData"] = rows
    assert w.data["tableData"] is rows and rows[0]["a"] is None
    assert w.data["columns"] == [col("a"), col("b")] and w.data["render_key"] == 1
    w.data["tableData"] = pd.DataFrame({"x": [1]})
    assert w.data["tableData"] == [{"index": 0, "x": 1}] and w.data["render_key"] == 3
    w.data["tableData"] = None
    assert w.data["tableData"] is None and w.data["render_key"] == 3
    # an empty frame shows no rows, as in the newer table (kept as a frame,
    # it reached the browser as a value no table can show)
    w.data["tableData"] = pd.DataFrame()
    assert w.data["tableData"] == [] and w.data["render_key"] == 3


# ---------------------------------------------------------------- updateData

def test_update_sets_total_and_current_page(client):
    w = table(rows_of(3))
    w.updateData(rows_of(10), total=95, current_page=3)
    assert (w.data["pagination"]["total"], w.data["pagination"]["current_page"]) == (95, 3)
    assert w.data["render_key"] == 2 and w.data["columns"] == [col("n")]
    w.updateData(rows_of(4))
    assert (w.data["pagination"]["total"], w.data["pagination"]["current_page"]) == (4, 3)
    # the mirror in options is the same pagination dictionary
    assert w.data["options"]["pagination"]["total"] == 4


def test_update_without_rows(client):
    w = table(rows_of(3), current_page=2)
    w.updateData([], total=5, current_page=4)
    assert (w.data["columns"], w.data["tableData"], w.data["render_key"]) == ([], [], 1)
    assert w.data["pagination"]["total"] == 0 and w.data["pagination"]["current_page"] == 2


def test_update_with_a_tuple_and_with_a_frame(client):
    w = table()
    rows = ({"a": 1}, {"a": 2})
    w.updateData(rows)
    assert w.data["tableData"] is rows and w.data["columns"] == [] and w.data["render_key"] == 1
    assert w.data["pagination"]["total"] == 2
    w.testme(pd.DataFrame({"v": [1, 2, 3]}))
    # updateData writes the frame's records: one raise by the hook, one by updateData
    assert len(w.data["tableData"]) == 3 and w.data["render_key"] == 3
    assert w.data["pagination"]["total"] == 3


def test_update_argument_errors(client):
    w = table()
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'new_data'"):
        w.updateData()
    with pytest.raises(TypeError, match="takes from 1 to 3 positional arguments but 4 were given"):
        w.updateData([], 1, 2, 3)
