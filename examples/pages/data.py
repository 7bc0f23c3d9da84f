'''
title: Data
order_name: 4
'''
import os
import sqlite3
import tempfile

import pandas as pd

import velmora as vl
from velmora.vl_api.sqlite import sqlite

vl.text("Data", tag="h2")

# A table from a pandas DataFrame; a click on a row hands the row to Python.
planets = pd.DataFrame({
    "planet": ["Mercury", "Venus", "Earth", "Mars", "Jupiter", "Saturn"],
    "moons": [0, 0, 1, 2, 95, 146],
    "day_hours": [4222.6, 2802.0, 24.0, 24.7, 9.9, 10.7],
})
vl.text("A table from a DataFrame: click a row.", tag="h4")
picked = vl.text("No row clicked yet.", tag="p", css_class="data-picked")


def on_row(event):
    row = event.value
    n = row["moons"]
    picked.value = f"{row['planet']} has {n} moon" + ("" if n == 1 else "s") + "."


vl.table(planets, stripe=True, highlight_current_row=True, onrowclick=on_row)
# the same rows as a file the browser saves
vl.download("Download as CSV", data=planets.to_csv(index=False), filename="planets.csv")

# The paginated table shows the rows it is given: the page callback hands it
# the rows of the page the user picked. A page script runs once per tab, so
# PAGE is this tab's own.
vl.text("A paginated table", tag="h4")
ROWS = [{"n": i, "square": i * i, "even": "yes" if i % 2 == 0 else "no"} for i in range(1, 48)]
PAGE = {"size": 5, "current": 1}


def rows_of_page():
    start = (PAGE["current"] - 1) * PAGE["size"]
    return ROWS[start:start + PAGE["size"]]


def on_page(change):
    if change.get("type") == "size":
        PAGE["size"], PAGE["current"] = change["value"], 1
    else:
        PAGE["current"] = change["value"]
    pages.updateData(rows_of_page(), len(ROWS), PAGE["current"])


pages = vl.ledgeralt(rows_of_page(), total=len(ROWS), page_size=PAGE["size"], page_sizes=[5, 10, 20],
                     layout="prev, pager, next, ->, total, sizes", hide_on_single_page=False,
                     onpagechange=on_page)

# The SQLite helper opens an existing database file: make one in a temporary folder.
vl.text("SQLite", tag="h4")
with tempfile.TemporaryDirectory() as folder:
    path = os.path.join(folder, "example.db")
    sqlite3.connect(path).close()
    db = sqlite(path)
    db.execute("CREATE TABLE fruit (name TEXT, price REAL)")
    db.execute("INSERT INTO fruit VALUES (?, ?)", [("apple", 1.2), ("pear", 0.9), ("plum", 2.5)])
    db.commit()
    vl.text(f"Tables in the database: {', '.join(db.fetchTableNames())}", tag="p")
    vl.text("Fruit dearer than 1.0, read back as a DataFrame:", tag="p")
    vl.table(db.query("SELECT name, price FROM fruit WHERE price > ? ORDER BY price", (1.0,)))
    db.close()
