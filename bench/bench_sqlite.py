"""The SQLite helper against the same work done with pandas and sqlite3 directly.

query: an integer-heavy table of 10^5 and 10^6 rows read into a frame, int64
columns turned into object columns of ints (the floor does this with the
usual select_dtypes/apply). read_csv: a CSV of 10^5 rows appended to a table.
Prints seconds (best of a few runs) and helper/floor ratios.
"""
import os
import sqlite3
import sys
import tempfile
import time

import pandas as pd

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from velmora.vl_api import sqlite as sq  # noqa: E402


def best(fn, runs, setup=None):
    times = []
    for _ in range(runs):
        if setup:
            setup()
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def make_table(conn, name, rows):
    conn.execute(f"create table {name} (id integer, qty integer, kind integer, code integer, price real)")
    conn.execute(
        f"with recursive s(x) as (select 1 union all select x + 1 from s where x < {rows}) "
        f"insert into {name} select x, x * 3, x % 7, x % 1000, x * 0.5 from s")
    conn.commit()


def floor_query(conn, sql):
    frame = pd.read_sql_query(sql, conn)
    cols = frame.select_dtypes(include=["int64"]).columns
    frame[cols] = frame[cols].apply(lambda col: col.astype(object))
    return frame


def report(label, helper_s, floor_s, extra=""):
    print(f"{label:<28} helper {helper_s:8.4f}s  floor {floor_s:8.4f}s  ratio {helper_s / floor_s:5.2f}{extra}")


def main():
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "bench.db")
        conn = sqlite3.connect(path)
        make_table(conn, "t5", 10**5)
        make_table(conn, "t6", 10**6)
        helper = sq.sqlite(path)

        for name, rows, runs in (("t5", 10**5, 7), ("t6", 10**6, 3)):
            sql = f"select * from {name}"
            got, want = helper.query(sql), floor_query(conn, sql)
            assert got.equals(want) and list(got.dtypes) == list(want.dtypes)
            h = best(lambda: helper.query(sql), runs)
            f = best(lambda: floor_query(conn, sql), runs)
            bare = best(lambda: pd.read_sql_query(sql, conn), runs)
            report(f"query {rows:>8} rows", h, f, f"  (bare read_sql_query {bare:.4f}s, ratio {h / bare:.2f})")

        csv = os.path.join(folder, "orders.csv")
        pd.read_sql_query("select * from t5", conn).to_csv(csv, index=False)

        def drop():
            conn.execute('drop table if exists "orders"')
            conn.execute('drop table if exists "floor_orders"')
            conn.commit()

        h = best(lambda: helper.read_csv(csv), 5, setup=drop)
        f = best(lambda: pd.read_csv(csv).to_sql("floor_orders", conn, if_exists="append", index=False),
                 5, setup=drop)
        report(f"read_csv {10**5:>8} rows", h, f)
        helper.close()
        conn.close()


if __name__ == "__main__":
    main()
