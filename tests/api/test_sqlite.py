"""The SQLite helper against real database files in temporary folders."""
import faulthandler
import gc
import importlib.machinery
import inspect
import os
import sqlite3
import threading
import weakref

import pandas as pd
import pytest

from tests.conftest import until
from velmora.vl_api import sqlite as sq


@pytest.fixture
def dbfile(tmp_path):
    path = tmp_path / "data.db"
    sqlite3.connect(path).close()
    return str(path)


@pytest.fixture
def helper(dbfile):
    h = sq.sqlite(dbfile)
    yield h
    try:
        h.close()
    except sqlite3.ProgrammingError:
        pass


@pytest.fixture
def filled(helper):
    helper.execute("create table t (id integer, price real, name text)")
    helper.execute("insert into t values (?, ?, ?)", [(1, 1.5, "a"), (2, 2.5, "b"), (3, 3.5, "c")])
    return helper


# --- the module and the class -------------------------------------------------

def test_module_is_a_shared_library_with_its_names_in_order():
    assert sq.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))
    assert sq.sqlite3 is sqlite3 and sq.pd is pd and sq.os.path.exists
    names = [n for n in vars(sq) if not n.startswith("__")]
    assert names == ["sqlite3", "pd", "os", "write", "dict_factory", "quickToolSql", "sqlite"]


def test_class_is_a_plain_documented_base_class():
    cls = sq.quickToolSql
    assert cls.__mro__ == (cls, object)
    assert (cls.__module__, cls.__qualname__) == ("velmora.vl_api.sqlite", "quickToolSql")
    assert cls.__doc__ == ("\n    quickToolSql for sqlite3\n    简单数据库工具类\n"
                           "    编写这个类主要是为了封装sqlite，继承此类复用方法\n    ")
    assert cls.close.__doc__ == "\n        关闭数据库\n        "
    assert cls.execute.__doc__ == (
        "\n        执行数据库的增、删、改\n        sql：sql语句\n"
        "        param：数据，可以是list或tuple，亦可是None\n        retutn：成功返回True\n        ")
    assert cls.fetchData.__doc__ == "\n        查询语句\n        sql：sql语句\n        param：参数,可为None\n        "
    for name in ("open", "commit", "read_csv", "loadTable", "dropTable", "query", "pd_query",
                 "fetchTableNames", "__init__"):
        assert getattr(cls, name).__doc__ is None
    for fn in (sq.sqlite, sq.write, sq.dict_factory):
        assert fn.__doc__ is None


@pytest.mark.parametrize("obj,signature", [
    (sq.sqlite, "(dbfile=None)"),
    (sq.write, "(msg)"),
    (sq.dict_factory, "(cursor, row)"),
    (sq.quickToolSql, "(dbfile=None)"),
    (sq.quickToolSql.open, "(self, filename)"),
    (sq.quickToolSql.read_csv, "(self, csvfile, table_name=None)"),
    (sq.quickToolSql.loadTable, "(self, table_name)"),
    (sq.quickToolSql.dropTable, "(self, tablename)"),
    (sq.quickToolSql.execute, "(self, sql, param=None)"),
    (sq.quickToolSql.query, "(self, sql, param=None)"),
    (sq.quickToolSql.pd_query, "(self, sql, param=None)"),
    (sq.quickToolSql.fetchData, "(self, sql, param=None)"),
    (sq.quickToolSql.fetchTableNames, "(self)"),
])
def test_signatures(obj, signature):
    assert str(inspect.signature(obj)) == signature


@pytest.mark.parametrize("call,message", [
    (lambda h: h.execute(), "quickToolSql.execute() missing 1 required positional argument: 'sql'"),
    (lambda h: h.open("a", "b"), "quickToolSql.open() takes 2 positional arguments but 3 were given"),
    (lambda h: h.query("x", params=1), "quickToolSql.query() got an unexpected keyword argument 'params'. Did you mean 'param'?"),
    (lambda h: sq.sqlite(1, 2), "sqlite() takes from 0 to 1 positional arguments but 2 were given"),
    (lambda h: sq.quickToolSql(db="x"), "quickToolSql.__init__() got an unexpected keyword argument 'db'"),
])
def test_argument_errors_name_the_function(call, message):
    with pytest.raises(TypeError) as info:
        call(sq.sqlite())
    assert str(info.value) == message


def test_keywords_reach_every_parameter(filled):
    assert filled.fetchData(sql="select id from t where id = ?", param=(2,)) == [(2,)]
    assert filled.query(sql="select id from t where id = ?", param=(3,)).id.tolist() == [3]


# --- without a connection -----------------------------------------------------

def test_helper_without_path_has_no_connection():
    for h in (sq.sqlite(), sq.quickToolSql()):
        assert vars(h) == {"conn": None}
        assert h.query("select 1") is None
        assert h.pd_query("select 1") is None
        assert h.loadTable("t") is None
        ok, err = h.execute("select 1")
        assert ok is False and isinstance(err, AttributeError) and "'c'" in str(err)


@pytest.mark.parametrize("call", [
    lambda h: h.commit(),
    lambda h: h.close(),
    lambda h: h.dropTable("t"),
    lambda h: h.fetchData("select 1"),
    lambda h: h.fetchTableNames(),
])
def test_without_connection_other_operations_fail(call):
    with pytest.raises((AttributeError, TypeError)):
        call(sq.sqlite())


def test_read_csv_without_connection_reads_then_fails(tmp_path):
    (tmp_path / "x.csv").write_text("a\n1\n")
    with pytest.raises(FileNotFoundError):
        sq.sqlite().read_csv(str(tmp_path / "missing.csv"))
    with pytest.raises(Exception):
        sq.sqlite().read_csv(str(tmp_path / "x.csv"))


# --- open -----------------------------------------------------------------------

def test_open_missing_file_prints_and_changes_only_filename(tmp_path, capsys, monkeypatch, dbfile):
    monkeypatch.chdir(tmp_path)
    h = sq.sqlite(dbfile)
    conn, cursor = h.conn, h.c
    assert h.open("data2.db") is False
    assert capsys.readouterr().out == "not find file of data2.db\n"
    assert not (tmp_path / "data2.db").exists()
    assert h.filename == "data2.db"
    assert h.conn is conn and h.c is cursor and h.cursor is cursor
    h.close()


def test_constructor_with_missing_file_still_returns_helper(tmp_path, capsys):
    path = str(tmp_path / "nope.db")
    h = sq.quickToolSql(path)
    assert capsys.readouterr().out == f"not find file of {path}\n"
    assert h.conn is None and h.filename == path and not hasattr(h, "c")


def test_missing_path_object_is_reported_like_text(tmp_path, capsys):
    path = tmp_path / "nope.db"
    assert sq.sqlite().open(path) is False
    assert capsys.readouterr().out == f"not find file of {path}\n"


def test_open_reports_through_write_looked_up_at_call_time(monkeypatch, tmp_path):
    lines = []
    monkeypatch.setattr(sq, "write", lines.append)
    sq.sqlite(str(tmp_path / "x.db"))
    assert lines == [f"not find file of {tmp_path / 'x.db'}"]


def test_write_prints_with_print(capsys):
    assert sq.write("hello") is None
    assert sq.write(42) is None
    assert capsys.readouterr().out == "hello\n42\n"


def test_open_existing_file(helper, dbfile):
    assert helper.filename == dbfile
    assert isinstance(helper.conn, sqlite3.Connection)
    assert helper.c is helper.cursor and isinstance(helper.c, sqlite3.Cursor)
    assert helper.c.connection is helper.conn
    assert not hasattr(helper, "lastrowid")


def test_reopen_replaces_connection(helper, dbfile):
    old = helper.conn
    assert helper.open(dbfile) is True
    assert helper.conn is not old and helper.c.connection is helper.conn
    old.close()


def test_error_while_connecting_propagates(tmp_path):
    with pytest.raises(sqlite3.OperationalError):
        sq.sqlite(str(tmp_path))  # a folder exists, but is no database
    h = sq.sqlite()
    with pytest.raises(sqlite3.OperationalError):
        h.open(str(tmp_path))
    assert h.filename == str(tmp_path) and h.conn is None


def test_connection_is_usable_from_other_threads(filled):
    result = []
    t = threading.Thread(target=lambda: result.append(filled.fetchData("select count(*) from t")))
    t.start()
    t.join()
    assert result == [[(3,)]]


# --- execute --------------------------------------------------------------------

class Row(list):
    pass


@pytest.mark.parametrize("sql,param,rows", [
    ("insert into p values (?, ?)", [(1, "a"), (2, "b")], [(1, "a"), (2, "b")]),
    ("insert into p values (?, ?)", (7, "x"), [(7, "x")]),
    ("insert into p values (:n, :s)", {"n": 5, "s": "y"}, [(5, "y")]),
    ("insert into p values (?, ?)", Row([3, "z"]), [(3, "z")]),  # a list subclass is one parameter set
    ("insert into p values (1, 'q')", None, [(1, "q")]),
])
def test_execute_parameter_forms(helper, sql, param, rows):
    helper.execute("create table p (n integer, s text)")
    assert helper.execute(sql, param) is True
    assert helper.fetchData("select * from p order by n") == rows


def test_execute_result_is_the_running_total_flag(helper):
    assert helper.execute("create table t (a integer)") is False
    assert helper.execute("update t set a = 1 where a = 2") is False
    assert helper.execute("insert into t values (1)") is True
    # the flag is the connection's running total, not this statement's count
    assert helper.execute("update t set a = 9 where a = 99") is True
    assert helper.execute("select * from t") is True


def test_execute_failure_pair(helper, capsys):
    helper.execute("create table t (a integer primary key)")
    helper.execute("insert into t values (4)")
    assert helper.lastrowid == 4
    ok, err = helper.execute("selec nothing")
    assert ok is False and isinstance(err, sqlite3.OperationalError) and "syntax error" in str(err)
    ok, err = helper.execute("insert into t values (4)")
    assert ok is False and isinstance(err, sqlite3.IntegrityError)
    assert helper.lastrowid == 4
    assert capsys.readouterr().out == ""


def test_execute_failure_before_any_success_leaves_lastrowid_absent(helper):
    assert helper.execute("nonsense")[0] is False
    assert not hasattr(helper, "lastrowid")


def test_execute_sets_lastrowid(helper):
    helper.execute("create table t (id integer primary key, v text)")
    helper.execute("insert into t (v) values ('a')")
    helper.execute("insert into t (v) values ('b')")
    assert helper.lastrowid == 2


def test_execute_does_not_swallow_keyboard_interrupt(helper):
    class Interrupting:
        def __len__(self):
            return 1

        def __getitem__(self, i):
            raise KeyboardInterrupt

    helper.execute("create table t (a)")
    with pytest.raises(KeyboardInterrupt):
        helper.execute("insert into t values (?)", Interrupting())


def test_nothing_is_committed_until_commit(filled, dbfile):
    other = sqlite3.connect(dbfile)
    assert other.execute("select count(*) from t").fetchall() == [(0,)]
    assert filled.commit() is None
    assert other.execute("select count(*) from t").fetchall() == [(3,)]
    other.close()


# --- queries --------------------------------------------------------------------

def test_query_makes_int64_columns_python_ints(filled, dbfile):
    frame = filled.query("select * from t order by id")
    direct = pd.read_sql_query("select * from t order by id", filled.conn)
    assert frame["id"].dtype == object
    assert [type(v) for v in frame["id"]] == [int, int, int]
    assert frame["id"].tolist() == [1, 2, 3]
    assert frame["price"].dtype == direct["price"].dtype == "float64"
    assert frame["name"].dtype == direct["name"].dtype
    assert frame.index.tolist() == [0, 1, 2]


def test_query_with_params_and_without_int_columns(filled):
    frame = filled.query("select name, price from t where id > ?", (1,))
    assert frame.to_dict("list") == {"name": ["b", "c"], "price": [2.5, 3.5]}
    assert filled.pd_query("select name from t where id = :i", {"i": 3})["name"].tolist() == ["c"]


def test_query_converts_duplicate_labels_each(filled):
    frame = filled.query("select id, id, price from t")
    assert list(frame.dtypes) == [object, object, "float64"]
    assert frame.iloc[:, 1].tolist() == [1, 2, 3]


def test_query_errors_propagate(filled):
    with pytest.raises(Exception, match="no such table"):
        filled.query("select * from missing")


def test_fetch_data_returns_tuples(filled):
    assert filled.fetchData("select id, name from t order by id") == [(1, "a"), (2, "b"), (3, "c")]
    assert filled.fetchData("select name from t where id = ?", (2,)) == [("b",)]
    with pytest.raises(sqlite3.OperationalError):
        filled.fetchData("select nope from t")


def test_rows_stay_tuples_and_dict_factory_maps_columns():
    conn = sqlite3.connect(":memory:")
    cursor = conn.execute("select 1 as a, 2 as b, 3 as a")
    assert sq.dict_factory(cursor, (1, 2, 3)) == {"a": 3, "b": 2}
    conn.row_factory = sq.dict_factory
    assert conn.execute("select 1 as a, 2 as b").fetchall() == [{"a": 1, "b": 2}]
    conn.close()


def test_fetch_table_names(helper):
    assert helper.fetchTableNames() == []
    helper.execute("create table b (x)")
    helper.execute("create table a (x)")
    assert helper.fetchTableNames() == ["a", "b"]


@pytest.mark.parametrize("name", ["it's", 'say "hi"', "a\"b'c", "select", 42])
def test_load_and_drop_table_take_names_exactly(helper, name):
    quoted = '"' + str(name).replace('"', '""') + '"'
    helper.execute(f"create table {quoted} (v integer)")
    helper.execute(f"insert into {quoted} values (10), (20)")
    helper.execute("create table other (v)")
    frame = helper.loadTable(name)
    assert list(frame.columns) == ["rowid", "v"]
    assert frame.to_dict("list") == {"rowid": [1, 2], "v": [10, 20]}
    assert frame["rowid"].dtype == object
    helper.dropTable(name)
    assert helper.fetchTableNames() == ["other"]


def test_drop_missing_table_does_nothing(filled):
    assert filled.dropTable("nothing here") is None
    assert filled.fetchTableNames() == ["t"]


# --- CSV import -----------------------------------------------------------------

def test_read_csv_names_table_after_file_and_appends(helper, tmp_path):
    folder = tmp_path / "data"
    folder.mkdir()
    csv = folder / "orders.old.csv"
    csv.write_text("item,qty\npen,2\ncup,5\n")
    assert helper.read_csv(str(csv)) is None
    helper.read_csv(csv)
    assert helper.fetchTableNames() == ["orders.old"]
    assert helper.fetchData('select * from "orders.old"') == [("pen", 2), ("cup", 5)] * 2


def test_read_csv_into_named_table(helper, tmp_path):
    csv = tmp_path / "x.csv"
    csv.write_text("a,b\n1,2.5\n")
    helper.read_csv(str(csv), table_name="given")
    helper.read_csv(str(csv), "given")
    assert helper.fetchTableNames() == ["given"]
    assert helper.query("select * from given").to_dict("list") == {"a": [1, 1], "b": [2.5, 2.5]}


# --- closing --------------------------------------------------------------------

def test_after_close_statements_fail(filled):
    conn = filled.conn
    assert filled.close() is None
    assert filled.conn is conn and filled.c is filled.cursor
    with pytest.raises(sqlite3.ProgrammingError):
        filled.query("select 1")
    with pytest.raises(sqlite3.ProgrammingError):
        filled.fetchData("select 1")
    ok, err = filled.execute("select 1")
    assert ok is False and isinstance(err, sqlite3.ProgrammingError)


def test_open_after_close_works_again(filled, dbfile):
    filled.commit()
    filled.close()
    assert filled.open(dbfile) is True
    assert filled.fetchData("select count(*) from t") == [(3,)]


# --- subclassing ------------------------------------------------------------------

def test_methods_call_each_other_through_the_instance(dbfile, tmp_path):
    calls = []

    class Tracking(sq.quickToolSql):
        def open(self, filename):
            calls.append(("open", filename))
            return super().open(filename)

        def query(self, sql, param=None):
            calls.append(("query", sql))
            return super().query(sql, param)

        def pd_query(self, sql, param=None):
            calls.append(("pd_query", sql))
            return super().pd_query(sql, param)

    h = Tracking(dbfile)
    h.execute("create table t (v)")
    assert h.fetchTableNames() == ["t"]
    h.loadTable("t")
    assert calls == [
        ("open", dbfile),
        ("query", "select name from sqlite_master where type='table' order by name"),
        ("pd_query", 'SELECT ROWID, * FROM "t"'),
        ("query", 'SELECT ROWID, * FROM "t"'),
    ]
    h.close()


def test_subclass_keeps_attributes_and_is_collected(dbfile):
    class App(sq.quickToolSql):
        pass

    h = App(dbfile)
    h.extra = h  # a cycle through the instance dict
    assert set(vars(h)) == {"conn", "filename", "c", "cursor", "extra"}
    h.close()
    ref = weakref.ref(h)
    del h
    gc.collect()
    assert ref() is None


def test_unbound_method_on_foreign_object_raises():
    with pytest.raises(AttributeError):
        sq.quickToolSql.fetchData(object(), "select 1")
    assert sq.quickToolSql.query(type("X", (), {"conn": None})(), "select 1") is None


# --- threads --------------------------------------------------------------------

def test_threads_on_one_helper_get_their_own_rows(helper):
    helper.execute("create table n (v integer)")
    helper.execute("insert into n values (?)", [(i,) for i in range(200)])
    errors = []

    def worker(k):
        for _ in range(150):
            rows = helper.fetchData("select v, ? from n where v % 8 = ?", (k, k))
            if any(tag != k or v % 8 != k for v, tag in rows) or len(rows) != 25:
                errors.append((k, rows[:3]))
                return

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []


def test_concurrent_execute_and_query(helper):
    helper.execute("create table log (who integer, n integer)")
    results = []

    def writer(who):
        for n in range(100):
            ok = helper.execute("insert into log values (?, ?)", (who, n))
            assert ok is True and helper.lastrowid is not None

    def reader():
        for _ in range(30):
            frame = helper.query("select who, count(*) as c from log group by who")
            results.append(frame["c"].sum())

    threads = [threading.Thread(target=writer, args=(w,)) for w in range(4)]
    threads.append(threading.Thread(target=reader))
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert helper.fetchData("select count(*) from log") == [(400,)]
    assert results == sorted(results)


@pytest.fixture
def no_hang(capfd):
    """Ends the run with every thread's traceback on the terminal if the test
    is still running after two minutes (a thread that waits holding the
    interpreter stops every other thread: the test could not fail, only hang)."""
    with capfd.disabled():
        terminal = os.dup(2)
    faulthandler.dump_traceback_later(120, exit=True, file=terminal)
    yield
    faulthandler.cancel_dump_traceback_later()
    os.close(terminal)


def test_waiting_for_the_helper_lets_other_threads_run(dbfile, no_hang):
    """A thread blocked on a busy helper must not hold the interpreter."""
    inside, release = threading.Event(), threading.Event()
    order, arrived = [], [False]

    class Watched(sq.quickToolSql):
        # execute reads the connection last before it waits for the helper. From
        # the mark on, the waiter runs no Python code that could hand the
        # interpreter over, so the main thread sees the mark only once the
        # waiter let the interpreter go: it is waiting for the helper.
        @property
        def conn(self):
            value = self.__dict__["conn"]
            if threading.current_thread().name == "waiter":
                arrived[0] = True
            return value

        @conn.setter
        def conn(self, value):
            self.__dict__["conn"] = value

    def slow():
        inside.set()
        assert release.wait(30), "the releasing thread never ran"
        order.append("slow")
        return 1

    helper = Watched(dbfile)
    helper.conn.create_function("slow", 0, slow)
    holder = threading.Thread(target=lambda: helper.fetchData("select slow()"))
    waiter = threading.Thread(name="waiter",
                              target=lambda: order.append(("execute", helper.execute("select 1"))))
    holder.start()
    assert inside.wait(30)
    waiter.start()
    assert until(lambda: arrived[0]), "the waiting thread never came to the helper"
    assert order == []
    release.set()
    holder.join(30)
    waiter.join(30)
    assert not holder.is_alive() and not waiter.is_alive()
    assert order == ["slow", ("execute", False)]
    helper.close()


def test_database_call_may_use_the_helper_again_on_its_own_thread(helper):
    helper.conn.create_function("nested", 0, lambda: int(helper.query("select 41 as x")["x"][0]) + 1)
    assert helper.fetchData("select nested()") == [(42,)]


@pytest.fixture
def filled_7(dbfile):
    """A database file whose table t holds one row, 7."""
    with sqlite3.connect(dbfile) as conn:
        conn.execute("create table t (v)")
        conn.execute("insert into t values (7)")
    return dbfile


def finishes(call, timeout=10):
    """Runs call on a daemon thread; a deadlock fails the test instead of hanging it."""
    result = []
    t = threading.Thread(target=lambda: result.append(call()), daemon=True)
    t.start()
    t.join(timeout)
    assert not t.is_alive(), "the call deadlocked"
    return result[0]


def on_worker(method):
    """An override that runs the base method on a worker thread and waits for it
    (a daemon thread, so a deadlocked worker cannot hold up the interpreter's exit)."""
    def override(self, *args):
        base = getattr(super(type(self), self), method)
        result = []
        worker = threading.Thread(target=lambda: result.append(base(*args)), daemon=True)
        worker.start()
        worker.join()
        return result[0]
    return override


@pytest.mark.parametrize("method, call, check", [
    ("query", lambda h: h.fetchTableNames(), lambda r: r == ["t"]),
    ("query", lambda h: h.pd_query("select v from t"), lambda r: list(r["v"]) == [7]),
    ("query", lambda h: h.loadTable("t"), lambda r: list(r["v"]) == [7]),
    ("pd_query", lambda h: h.loadTable("t"), lambda r: list(r["rowid"]) == [1]),
    ("open", lambda h: h.fetchData("select v from t"), lambda r: r == [(7,)]),
])
def test_overrides_that_run_the_base_on_a_worker_do_not_deadlock(filled_7, method, call, check):
    cls = type("OnWorker", (sq.quickToolSql,), {method: on_worker(method)})
    assert check(finishes(lambda: call(cls(filled_7))))
