"""table: rows from lists and data frames, blanking of missing values, the
derived columns, the width style, row clicks, the browser commands, and
row updates through the table's own data dictionary and updateData."""
import gc
import inspect
import math
import weakref

import numpy as np
import pandas as pd
import pytest

from widgets._table_kit import Calls, fire, parse, record, table_module

mod = table_module("table")
table = mod.table

DATA_KEYS = ["options", "border", "_border", "row_class_name", "stripe", "tableData", "_css",
             "show_overflow_tooltip", "show_selection", "height", "width", "highlight_current_row",
             "fixed_columns", "empty_text", "testme", "table_layout", "render_key", "style", "columns"]


def col(key, label):
    return {"prop": key, "label": label, "sortable": False}


# ---------------------------------------------------------------- the factory

def test_defaults_registration_and_installed_dictionary(client):
    w = table()
    rec = record(client, w)
    data = w.data
    assert list(data) == DATA_KEYS
    assert type(data).__qualname__ == "table.<locals>.TableAutoUpdateDict"
    assert isinstance(data, mod.AutoUpdateDict) and rec["content"]["options"]["data"] is data
    assert (data["tableData"], data["columns"], data["style"], data["empty_text"], data["render_key"]) == \
        ([], [], "width: 100%", "No Data", 0)
    assert data["border"] is False and data["_border"] is False and data["table_layout"] == "auto"
    # every key but options, _border and columns is mirrored, as the same object
    mirrored = [k for k in DATA_KEYS if k not in ("options", "_border", "columns")]
    assert list(data["options"]) == mirrored
    assert all(data["options"][k] is data[k] for k in mirrored)
    assert list(rec["handlers"]) == ["onrowclick"]
    assert rec["handlers"]["onrowclick"].__qualname__ == "table.<locals>.myonrowclick"
    assert list(rec["content"]["options"]) == ["data", "handlers", "visible"]
    # the first read pushes the registered component, the setter pushes the new dictionary
    assert client.cm.pushes[:2] == [w.id, w.id]


def test_methods_attached_to_the_widget(client):
    w = table([{"a": 1}])
    names = ["setCurrent", "clearSelection", "toggleAllSelection", "updateData", "testme"]
    assert [n for n in vars(w) if n in names] == names
    assert [getattr(w, n).__qualname__ for n in names] == [f"table.<locals>.{n}" for n in names]
    assert str(inspect.signature(table)) == "(table_data=None, **kwargs)"
    assert str(inspect.signature(w.updateData)) == "(new_data)"
    assert w.data["testme"] == ""  # the data item keeps its own value


def test_template_structure(client):
    w = table()
    text = record(client, w)["content"]["template"]
    assert text.startswith("\n    <div")
    p = parse(text)
    div, tbl, sel, cols, tpl, cell = p.elements
    assert (div["tag"], div["attrs"]) == ("div", [("style", "margin-bottom: 15px;")])
    assert tbl["tag"] == "el-table" and tbl["parent"] == 0
    assert [k for k, _ in tbl["attrs"]] == [
        ":key", ":data", ":style", "ref", ":border", ":highlight-current-row", ":table-layout",
        ":row-class-name", ":stripe", ":height", ":show-overflow-tooltip", ":show-selection",
        ":empty-text", "\\@row-click"]
    attrs = dict(tbl["attrs"])
    assert attrs[":border"] == "(!data.tableData || data.tableData.length === 0) ? true : data._border"
    assert attrs[":row-class-name"] == \
        "(row, rowIndex) =>{{{{ return invoke_js('row_class_name', row, rowIndex) }}}}"
    assert attrs["\\@row-click"] == "(row, column, event) => onserver('onrowclick', row)"
    assert sel["attrs"] == [("v-if", "data.show_selection"), ("type", "selection"), ("width", "55")]
    assert dict(cols["attrs"])["v-for"] == "col in data.columns" and cols["parent"] == 1
    assert dict(cols["attrs"])[":show-overflow-tooltip"] == "col.showOverflowTooltip || data.show_overflow_tooltip"
    assert tpl["attrs"] == [("#default", "scope"), ("v-if", "col.customTemplate")]
    assert cell["tag"] == "mycell" and cell["attrs"] == [(":item", "scope.row"), (":code", "col.customTemplate")]
    assert "</mycell>" in text


@pytest.mark.parametrize("args, kwargs, expected", [
    ((), {"tableData": [{"t": 1}], "data": [{"d": 1}]}, [{"t": 1}]),
    ((), {"data": [{"d": 1}]}, [{"d": 1}]),
    (([],), {"tableData": [{"t": 1}]}, []),
    ((None,), {}, []),
])
def test_input_selection(client, args, kwargs, expected):
    assert table(*args, **kwargs).data["tableData"] == expected


def test_blanking_changes_the_callers_rows_in_place(client):
    row = {"none": None, "nan": float("nan"), "inf": math.inf, "ninf": -math.inf, "nat": pd.NaT,
           "na": pd.NA, "np_nan": np.float64("nan"), "f32": np.float32("nan"), "s": "", "zero": 0,
           "false": False, "text": "x", "cells": [None, 1], "arr": np.array([1.0, np.nan])}
    rows = [row, "not a row"]
    w = table(rows)
    assert w.data["tableData"] is rows and w.data["options"]["tableData"] is rows
    assert rows[1] == "not a row"
    for k in ("none", "nan", "inf", "ninf", "nat", "na", "np_nan", "f32"):
        assert row[k] == "", k
    assert row["s"] == "" and row["zero"] == 0 and row["false"] is False and row["text"] == "x"
    # a cell holding several values is never blank
    assert row["cells"] == [None, 1] and isinstance(row["arr"], np.ndarray)


def test_non_list_rows_are_stored_unchanged(client):
    rows = ({"a": None},)
    w = table(rows)
    assert w.data["tableData"] is rows and rows[0]["a"] is None
    assert w.data["columns"] == [col("a", "A")]  # a tuple still gives columns


@pytest.mark.parametrize("rows", [42, 2.5, object()])
def test_rows_that_are_no_rows_at_all_are_kept_with_a_warning(client, rows):
    with pytest.warns(UserWarning, match=r"^table\(\): table_data should be a list of row dictionaries or a "
                                         rf"data frame, not {type(rows).__name__}; the table shows no rows$"):
        w = table(rows)
    assert w.data["tableData"] is rows and w.data["columns"] == []


@pytest.mark.parametrize("rows", [[], ({"a": 1},), iter([{"a": 1}]), None])
def test_rows_of_any_iterable_kind_give_no_warning(client, rows):
    import warnings
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        table(rows)


# Input a first-time user hands over for rows: both tables keep it as given
# and say, at the caller's line, why nothing or no column shows.
BOTH_TABLES = pytest.mark.parametrize("module", ["table", "ledgeralt"])
WANTED = r"^table\(\): table_data should be a list of row dictionaries or a data frame, not "


@BOTH_TABLES
@pytest.mark.parametrize("rows, said", [
    ({"a": [1, 2]}, r"dict \(pandas\.DataFrame\(\) makes a data frame of a dictionary of columns\); "
                    r"the table shows no rows$"),
    ("abc", r"str; the table shows no rows$"),
    (b"abc", r"bytes; the table shows no rows$"),
])
def test_a_dictionary_or_a_text_for_rows_is_kept_with_a_warning(client, module, rows, said):
    with pytest.warns(UserWarning, match=WANTED + said) as warned:
        w = table_module(module).table(rows)
    assert warned[0].filename == __file__
    assert w.data["tableData"] is rows and w.data["columns"] == []


@BOTH_TABLES
@pytest.mark.parametrize("rows, first", [([[1, 2], [3, 4]], "list"), (((1, 2),), "tuple"), (["ab"], "str")])
def test_rows_that_are_no_dictionaries_warn_that_no_column_shows(client, module, rows, first):
    with pytest.warns(UserWarning, match=r"^table\(\): each row should be a dictionary of column values, "
                                         rf"not {first}; the table shows no columns$") as warned:
        w = table_module(module).table(rows)
    assert warned[0].filename == __file__
    assert w.data["tableData"] is rows and w.data["columns"] == []


@BOTH_TABLES
@pytest.mark.parametrize("rows, name", [(pd.Series([1, 2]), "Series"), (np.array([[1, 2], [3, 4]]), "numpy.ndarray")])
def test_rows_without_a_truth_value_raise_an_error_naming_the_table(client, module, rows, name):
    with pytest.raises(ValueError, match=WANTED + name + ": The truth value") as raised:
        table_module(module).table(rows)
    assert isinstance(raised.value.__cause__, ValueError)


@pytest.mark.parametrize("pandas, numpy, blanked", [
    (False, False, {"none"}),
    (False, True, {"none", "nan", "inf"}),
    (True, False, {"none", "nan", "nat"}),
])
def test_blanking_follows_the_optional_libraries(client, monkeypatch, pandas, numpy, blanked):
    monkeypatch.setattr(mod, "PANDAS_AVAILABLE", pandas)
    monkeypatch.setattr(mod, "NP_AVAILABLE", numpy)
    row = {"none": None, "nan": math.nan, "inf": math.inf, "nat": pd.NaT}
    table([row])
    assert {k for k, v in row.items() if isinstance(v, str)} == blanked


@pytest.mark.parametrize("index_name, key, label", [(None, "index", "Index"), ("id", "id", "Id")])
def test_frames_become_records_with_their_index(client, index_name, key, label):
    frame = pd.DataFrame({"v": [1.5, np.nan], "s": ["a", None]}, index=pd.Index([7, 8], name=index_name))
    before = frame.copy()
    w = table(frame)
    assert w.data["tableData"] == [{key: 7, "v": 1.5, "s": "a"}, {key: 8, "v": "", "s": ""}]
    assert w.data["columns"] == [col(key, label), col("v", "V"), col("s", "S")]
    pd.testing.assert_frame_equal(frame, before)


@pytest.mark.parametrize("key, label", [
    ("name", "Name"), ("userName", "Username"), ("ID", "Id"), ("two Words", "Two words"), (3, "3"),
])
def test_derived_labels(client, key, label):
    assert table([{key: 1}]).data["columns"] == [col(key, label)]


def test_columns_come_from_the_first_row_only_or_are_given(client):
    assert table([{"b": 1, "a": 2}, {"c": 3}]).data["columns"] == [col("b", "B"), col("a", "A")]
    given = [{"prop": "x", "label": "X", "width": 80}]
    assert table([{"a": 1}], columns=given).data["columns"] is given
    assert table(["no dict"]).data["columns"] == []


@pytest.mark.parametrize("width, style, expected", [
    (300, "", "width: 300px"),
    ("300", "", "width: 300px"),
    ("50%", "", "width: 50%"),
    ("10rem", "", "width: 10rem"),
    (200, "color: red", "color: red; width: 200px"),
    ("20em", "color: red", "color: red; width: 20em"),
    (200, "max-width: 10px", "max-width: 10px"),
    ("", "color: red", "color: red"),
    ("", "", "width: 100%"),
])
def test_width_style(client, width, style, expected):
    assert table(width=width, style=style).data["style"] == expected


def test_empty_text_keywords(client):
    assert table(**{"empty-text": "A", "empty_text": "B"}).data["empty_text"] == "A"
    assert table(empty_text="B").data["empty_text"] == "B"


def test_factory_argument_errors(client):
    with pytest.raises(TypeError, match=r"table\(\) takes from 0 to 1 positional arguments but 2 were given"):
        table([], [])


# ---------------------------------------------------------------- events and commands

def test_row_click_reaches_the_callback_with_the_event(client):
    calls = Calls()
    w = table([{"a": 1}], onrowclick=calls)
    result, event = fire(client, w, "onrowclick", {"a": 1})
    assert result is None and calls == [(event,)] and event.value == {"a": 1}
    quiet = table([{"a": 1}])
    assert fire(client, quiet, "onrowclick", {"a": 1})[0] is None


def test_row_click_errors_propagate(client):
    def boom(event):
        raise ValueError("bad row")

    w = table(onrowclick=boom)
    with pytest.raises(ValueError, match="bad row"):
        fire(client, w, "onrowclick", {})


def test_commands_send_call_method_frames(client):
    w = table([{"a": 1}])
    client.take()
    assert w.setCurrent(2) is None
    w.clearSelection()
    w.toggleAllSelection()
    frames = [f for f in client.take() if f.get("type") == "server_command"]
    assert [f["func"] for f in frames] == ["call_method"] * 3
    assert [list(f["data"]) for f in frames] == [["cid", "method", "args", "script"]] * 3
    assert frames[0]["data"] == {
        "cid": w.id, "method": "eval_js", "args": {"rowIndex": 2},
        "script": "inner_refs.myTableRef.setCurrentRow(inner_refs.myTableRef.data[rowIndex]);"}
    assert [(f["data"]["args"], f["data"]["script"]) for f in frames[1:]] == [
        ({}, "inner_refs.myTableRef.clearSelection();"), ({}, "inner_refs.myTableRef.toggleAllSelection();")]


def test_commands_use_the_modules_send_message_and_check_arguments(client, monkeypatch):
    sent = []
    monkeypatch.setattr(mod, "send_message", lambda func, data: sent.append((func, data)))
    w = table()
    w.setCurrent(rowIndex=0)
    assert sent == [("call_method", {"cid": w.id, "method": "eval_js", "args": {"rowIndex": 0},
                                     "script": sent[0][1]["script"]})]
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'rowIndex'"):
        w.setCurrent()
    with pytest.raises(TypeError, match="takes 0 positional arguments but 1 was given"):
        w.clearSelection(1)


# ---------------------------------------------------------------- writes into the table dictionary

def test_writing_rows_converts_a_copy_and_derives_columns(client):
    w = table([{"old": 1}], columns=[{"prop": "old", "label": "Old", "width": 90}])
    first = {"a": None, "b": math.nan}
    rows = [first, {"a": 1, "b": 2, "c": 3}, "kept"]
    w.data["tableData"] = rows
    stored = w.data["tableData"]
    assert stored == [{"a": "", "b": ""}, {"a": 1, "b": 2, "c": 3}, "kept"]
    assert stored is not rows and stored[0] is not first and first["a"] is None and math.isnan(first["b"])
    assert w.data["columns"] == [col("a", "A"), col("b", "B")]
    assert w.data["render_key"] == 1
    assert w.data["options"]["tableData"] == [{"old": 1}]  # the mirror is left alone


@pytest.mark.parametrize("value", [None, [], ({"a": 1},)])
def test_writes_without_a_row_list_leave_columns_and_render_key(client, value):
    w = table([{"a": 1}])
    w.data["tableData"] = value
    assert w.data["tableData"] == value and w.data["columns"] == [col("a", "A")]
    assert w.data["render_key"] == 0


def test_attribute_write_of_rows_matches_item_write(client):
    w = table()
    w.data.tableData = [{"x": None}]
    assert w.data["tableData"] == [{"x": ""}] and w.data["columns"] == [col("x", "X")]
    assert w.data["render_key"] == 1
    w.data.stripe = True
    assert w.data["stripe"] is True and w.data["options"]["stripe"] is True
    w.data["border"] = True
    assert w.data["border"] is True and w.data["render_key"] == 1


def test_writing_a_frame_stores_its_blanked_records(client):
    w = table()
    w.data["tableData"] = pd.DataFrame({"v": [np.nan]})
    assert w.data["tableData"] == [{"index": 0, "v": ""}] and w.data["render_key"] == 1


def test_writes_are_marked_and_pushed_by_the_next_read(client):
    w = table()
    w.data  # noqa: B018  (pushes what the creation marked)
    pushes = len(client.cm.pushes)
    w.data["tableData"] = [{"a": 1}]
    assert len(client.cm.pushes) == pushes
    w.data  # noqa: B018
    assert len(client.cm.pushes) == pushes + 1
    assert record(client, w)["content"]["options"]["data"]["tableData"] == [{"a": 1}]


# ---------------------------------------------------------------- updateData

@pytest.mark.parametrize("empty", [[], None, pd.DataFrame(), (), 0])
def test_update_without_rows_clears_the_table(client, empty):
    w = table([{"a": 1}])
    w.data["pagination"] = {"total": 9}
    w.updateData(empty)
    assert (w.data["columns"], w.data["tableData"], w.data["render_key"]) == ([], [], 1)
    assert w.data["pagination"]["total"] == 0


@pytest.mark.parametrize("method", ["updateData", "testme"])
def test_update_with_rows_raises_render_key_by_two(client, method):
    w = table([{"old": 1}])
    rows = [{"a": None}]
    assert getattr(w, method)(rows) is None
    assert w.data["tableData"] == [{"a": ""}] and rows == [{"a": None}]
    assert w.data["columns"] == [col("a", "A")] and w.data["render_key"] == 2


def test_update_with_a_tuple_stores_it_and_empties_columns(client):
    w = table([{"a": 1}])
    rows = ({"a": 1}, {"a": 2})
    w.updateData(rows)
    assert w.data["tableData"] is rows and w.data["columns"] == [] and w.data["render_key"] == 1


def test_update_with_a_frame_and_the_push_that_follows(client):
    w = table()
    w.data  # noqa: B018
    before = len(client.cm.pushes)
    w.updateData(pd.DataFrame({"v": [1, 2]}, index=pd.Index(["r1", "r2"], name="k")))
    # each write but the last is pushed by the data read that follows it
    during = len(client.cm.pushes) - before
    assert during > 0
    assert w.data["tableData"] == [{"k": "r1", "v": 1}, {"k": "r2", "v": 2}]
    assert len(client.cm.pushes) - before == during + 1
    assert record(client, w)["content"]["options"]["data"]["render_key"] == 2


def test_conversion_errors_propagate(client):
    clash = pd.DataFrame({"index": [1], "level_0": [2]})  # reset_index finds no free name
    with pytest.raises(ValueError):
        table(clash)
    w = table([{"a": 1}])
    with pytest.raises(ValueError):
        w.updateData(clash)
    assert w.data["tableData"] == [{"a": 1}] and w.data["render_key"] == 0
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'new_data'"):
        w.updateData()


# ---------------------------------------------------------------- lifecycle

def test_module_globals():
    assert mod.PANDAS_AVAILABLE is True and mod.NP_AVAILABLE is True
    assert mod.pd is pd and mod.np is np
    assert mod.vuetify is __import__("velmora.vl_core", fromlist=["vuetify"]).vuetify


def test_tables_are_freed_with_their_closures(client):
    w = table([{"a": 1}], onrowclick=lambda e: None)
    ref = weakref.ref(w)
    cls_ref = weakref.ref(type(w.data))
    client.cm.components.pop(w.id)
    client.take()  # frames waiting to be sent hold the data too
    del w
    gc.collect()
    assert ref() is None and cls_ref() is None
