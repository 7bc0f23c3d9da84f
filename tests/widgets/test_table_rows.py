"""Rows of both tables from data frames and lists: every kind of column a
frame can hold gives the records pandas makes, with missing values blanked
(the newer table) and dates, times, durations and decimals as text."""
import datetime as dt
import decimal
import math

import numpy as np
import pandas as pd
import pytest

from widgets._table_kit import table_module

table = table_module("table").table
ledger = table_module("ledgeralt").table

NAN_SEEN = "<nan>"


def shown(v, blank):
    """What a cell should become, written plainly."""
    if blank:
        if v is None or (isinstance(v, float) and (math.isnan(v) or math.isinf(v))):
            return ""
        if not isinstance(v, (list, tuple, dict, set, np.ndarray)) and pd.isna(v) is True:
            return ""
    elif v is pd.NaT:
        return None
    if isinstance(v, (dt.date, dt.time)):
        return v.isoformat()
    if isinstance(v, (dt.timedelta, decimal.Decimal)):
        return str(v)
    return v


def expected_records(df, blank):
    return [{k: shown(v, blank) for k, v in row.items()} for row in df.reset_index().to_dict("records")]


def comparable(rows):
    """Records with NaN made comparable (each NaN is its own object)."""
    return [{k: NAN_SEEN if isinstance(v, float) and math.isnan(v) else (type(v).__name__, v)
             for k, v in row.items()} for row in rows]


def frames():
    rng = np.random.default_rng(3)
    n = 40
    floats = rng.normal(size=n) * 1e6
    floats[::5] = np.nan
    floats[3] = np.inf
    floats[4] = -np.inf
    times = pd.to_datetime(rng.integers(-2 * 10**18, 4 * 10**18, n), unit="ns")
    times = times.where(np.arange(n) % 6 != 0, pd.NaT)
    yield "numbers", pd.DataFrame({
        "f64": floats, "f32": floats.astype(np.float32), "i8": rng.integers(-128, 127, n).astype(np.int8),
        "i16": rng.integers(-3000, 3000, n).astype(np.int16), "i32": rng.integers(-2**31, 2**31 - 1, n).astype(np.int32),
        "i64": rng.integers(-2**63, 2**63 - 1, n), "u8": rng.integers(0, 255, n).astype(np.uint8),
        "u64": rng.integers(0, 2**64 - 1, n, dtype=np.uint64), "b": rng.random(n) > 0.5,
    })
    yield "text and objects", pd.DataFrame({
        "s": [None if i % 3 == 0 else f"t{i}" for i in range(n)],
        "o": pd.Series([np.float64(1.5), np.int64(7), None, np.nan, "x", decimal.Decimal("1.10"),
                        dt.datetime(2020, 1, 2, 3, 4, 5, 6), dt.date(1999, 12, 31), dt.time(1, 2, 3),
                        dt.timedelta(days=-1, seconds=5), pd.NaT, pd.NA, [1, None], True] * 3, dtype=object)[:n],
        "cat": pd.Categorical(["a", "b", None, "a"] * 10),
        "nullable": pd.array([1, None, 3, 4] * 10, dtype="Int64"),
        "strict": pd.array(["x", None, "z", "w"] * 10, dtype="string"),
    })
    yield "times", pd.DataFrame({
        "ns": times,
        "us": pd.Series(times).astype("datetime64[us]"),
        "ms": pd.Series(times).astype("datetime64[ms]"),
        "s": pd.Series(times).astype("datetime64[s]"),
        "tz": pd.Series(times).dt.tz_localize("UTC").dt.tz_convert("Asia/Tokyo"),
        "far": pd.Series([np.datetime64("0001-01-01T00:00:00", "s"), np.datetime64("9999-12-31T23:59:59", "s")] * 20,
                         dtype="datetime64[s]"),
        "dur": pd.to_timedelta(rng.integers(-10**15, 10**15, n), unit="ns"),
        "day": [dt.date(2024, 2, 29)] * n,
    }).assign(dur=lambda f: f["dur"].where(np.arange(n) % 4 != 0, pd.NaT))
    yield "named index", pd.DataFrame({"v": [1.0, np.nan]}, index=pd.Index(["a", "b"], name="key"))
    yield "multi index", pd.DataFrame({"v": [1, 2]}, index=pd.MultiIndex.from_tuples([(1, "x"), (2, "y")],
                                                                                    names=["n", None]))
    yield "time index", pd.DataFrame({"v": [1, 2]}, index=pd.to_datetime(["2024-01-01 00:00", "2024-01-02 03:00"]))
    yield "labels not text", pd.DataFrame({0: [1, 2], 2.5: ["a", None], ("t", 1): [True, False]})
    yield "repeated labels", pd.DataFrame([[1, None, 3]], columns=["a", "b", "a"])
    yield "no rows", pd.DataFrame({"a": pd.Series([], dtype=float)})
    yield "strided", pd.DataFrame(np.arange(12, dtype=float).reshape(4, 3), columns=list("xyz"))
    yield "big endian", pd.DataFrame({"be": np.array([1.5, np.nan], dtype=">f8")})


FRAMES = dict(frames())


@pytest.mark.filterwarnings("ignore::UserWarning")
@pytest.mark.parametrize("name", list(FRAMES))
@pytest.mark.parametrize("make, blank", [("table", True), ("ledgeralt", False)])
def test_frame_rows_are_pandas_records_converted(client, name, make, blank):
    df = FRAMES[name]
    before = df.copy()
    w = (table if make == "table" else ledger)(df)
    rows = w.data["tableData"]
    assert comparable(rows) == comparable(expected_records(df, blank))
    assert list(map(list, rows)) == list(map(list, df.reset_index().to_dict("records")))
    pd.testing.assert_frame_equal(df, before)


@pytest.mark.filterwarnings("ignore::UserWarning")
@pytest.mark.parametrize("name", ["numbers", "text and objects", "times"])
@pytest.mark.parametrize("make, blank", [("table", True), ("ledgeralt", False)])
def test_every_update_path_converts_frames_alike(client, name, make, blank):
    df = FRAMES[name]
    want = comparable(expected_records(df, blank))
    w = (table if make == "table" else ledger)()
    w.updateData(df)
    assert comparable(w.data["tableData"]) == want
    w.data["tableData"] = df
    assert comparable(w.data["tableData"]) == want


def test_times_are_written_as_pandas_writes_them(client):
    rng = np.random.default_rng(11)
    ticks = np.concatenate([rng.integers(-9 * 10**18, 9 * 10**18, 2000), [0, -1, 1, 999, 1000, -1000, 10**9]])
    for unit in ("ns", "us", "ms", "s"):
        values = ticks if unit == "ns" else ticks // {"us": 10**3, "ms": 10**6, "s": 10**9}[unit]
        column = pd.Series(values.astype(f"datetime64[{unit}]"))
        rows = table(pd.DataFrame({"t": column})).data["tableData"]
        assert [r["t"] for r in rows] == [pd.Timestamp(v).isoformat() for v in column], unit


def test_out_of_range_years_still_become_text(client):
    far = pd.DataFrame({"t": np.array(["-0100-01-01", "12000-06-01T12:00"], dtype="datetime64[s]")})
    rows = table(far).data["tableData"]
    assert all(isinstance(r["t"], str) for r in rows)


SPECIAL = {"when": dt.datetime(2024, 5, 6, 7, 8, 9, 500), "day": dt.date(2024, 5, 6), "at": dt.time(7, 8),
           "stamp": pd.Timestamp("2024-05-06 07:08:09.000000001", tz="UTC"), "span": pd.Timedelta("1.5s"),
           "delta": dt.timedelta(hours=25), "amount": decimal.Decimal("12.50"), "nat": pd.NaT,
           "n": 1, "f": 2.5, "s": "x", "none": None, "nan": math.nan}
SHOWN = {"when": "2024-05-06T07:08:09.000500", "day": "2024-05-06", "at": "07:08:00",
         "stamp": "2024-05-06T07:08:09.000000001+00:00", "span": "0 days 00:00:01.500000",
         "delta": "1 day, 1:00:00", "amount": "12.50", "n": 1, "f": 2.5, "s": "x"}


def test_list_cells_become_text_in_both_tables(client):
    row = dict(SPECIAL)
    w = table([row])
    assert w.data["tableData"][0] is row and row == {**SHOWN, "nat": "", "none": "", "nan": ""}
    row = dict(SPECIAL)
    rows = [row]
    w = ledger(rows)
    assert w.data["tableData"] is rows and row["nat"] is None and row["none"] is None
    assert math.isnan(row["nan"]) and {k: v for k, v in row.items() if k in SHOWN} == SHOWN


def test_list_cells_become_text_on_updates(client):
    src = dict(SPECIAL)
    w = table()
    w.updateData([src])
    assert w.data["tableData"][0] == {**SHOWN, "nat": "", "none": "", "nan": ""}
    assert src == SPECIAL or src["nan"] is SPECIAL["nan"]  # the caller's row is not changed
    lg = ledger()
    lg.updateData([dict(SPECIAL)])
    assert {k: v for k, v in lg.data["tableData"][0].items() if k in SHOWN} == SHOWN
    lg.data["tableData"] = [{"d": dt.date(2000, 1, 1)}]
    assert lg.data["tableData"] == [{"d": "2000-01-01"}]


def test_rows_reach_the_browser_as_text_not_true(client):
    w = ledger(pd.DataFrame({"t": pd.to_datetime(["2024-01-01", None]), "d": [decimal.Decimal("1.5")] * 2}))
    (comp,) = [c for c in client.mutations() if c["id"] == w.id][-1:]
    assert comp["content"]["options"]["data"]["tableData"] == [
        {"index": 0, "t": "2024-01-01T00:00:00", "d": "1.5"}, {"index": 1, "t": None, "d": "1.5"}]


def test_an_empty_frame_written_into_the_paginated_table_shows_no_rows(client):
    w = ledger(pd.DataFrame({"a": [1, 2]}))
    w.data["tableData"] = pd.DataFrame()
    assert w.data["tableData"] == []
    sent = [c for c in client.mutations() if c["id"] == w.id][-1]
    assert sent["content"]["options"]["data"]["tableData"] == []
