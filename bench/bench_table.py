"""Table row conversion: building a table from a data frame of 10^5 rows, and
replacing its rows with updateData, against pandas' own
reset_index().to_dict('records') (the floor: every path starts with it).

    .venv/bin/python bench/bench_table.py [--quick]
"""
import gc
import importlib
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

import velmora  # noqa: E402,F401
from velmora.vl_core import main as core  # noqa: E402

table_mod = importlib.import_module("velmora.vl_ui.table")
ledger_mod = importlib.import_module("velmora.vl_ui.ledgeralt")

QUICK = "--quick" in sys.argv
ROWS = 10_000 if QUICK else 100_000


def frame(rows):
    # ten columns: floats with NaN and infinity, integers, a time, text with
    # missing values, booleans
    rng = np.random.default_rng(7)
    values = rng.random(rows)
    values[::10] = np.nan
    return pd.DataFrame({
        "id": np.arange(rows),
        "price": values,
        "ratio": np.where(rng.random(rows) > 0.99, np.inf, rng.random(rows)),
        "delta": rng.normal(size=rows) * 1000,
        "qty": rng.integers(-1000, 1000, rows),
        "when": pd.Timestamp("2024-01-01") + pd.to_timedelta(rng.integers(0, 10**9, rows), unit="s"),
        "name": [f"item {i}" for i in range(rows)],
        "kind": rng.choice(["alpha", "beta", "gamma"], rows),
        "note": [None if i % 7 == 0 else "n" for i in range(rows)],
        "ok": rng.random(rows) > 0.5,
    })


def best(fn, repeat=5, keep=()):
    times = []
    for _ in range(repeat):
        gc.collect()
        gc.disable()  # a collection in the middle of one run says nothing of the conversion
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
        gc.enable()
        # no client is current: the components land in the start-up manager
        for cid in [c for c in core.cm.components if c not in keep]:
            del core.cm.components[cid]
    return min(times)


def main():
    df = frame(ROWS)
    floor = best(lambda: df.reset_index().to_dict("records"))
    widget = table_mod.table()
    records = df.reset_index().to_dict("records")

    def python_blanking():
        # the same test written in Python, for scale
        for row in records:
            for k, v in row.items():
                if pd.isna(v) or (isinstance(v, float) and (np.isinf(v) or np.isnan(v))) or v is None:
                    row[k] = ""

    cases = [
        ("table(frame)", lambda: table_mod.table(df)),
        ("table.updateData(frame)", lambda: widget.updateData(df)),
        ("ledgeralt.table(frame)", lambda: ledger_mod.table(df)),
        ("table(records): blanking", lambda: table_mod.table(records)),
        ("same blanking in Python", python_blanking),
    ]
    print(f"table rows: {ROWS} rows x {len(df.columns)} columns; floor to_dict('records') {floor * 1e3:.1f} ms")
    for name, fn in cases:
        t = best(fn, keep=(widget.id,))
        print(f"  {name:28s} {t * 1e3:8.1f} ms   ratio to floor {t / floor:5.2f}")


if __name__ == "__main__":
    main()
