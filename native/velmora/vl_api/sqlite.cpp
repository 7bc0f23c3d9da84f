// velmora.vl_api.sqlite: a small convenience layer over one SQLite database
// file, on the interpreter's sqlite3 module and pandas.
//
// quickToolSql is meant to be subclassed, so every call from one method to
// another goes through the instance (an override changes its callers too).
// One helper may be used from the event loop and from worker threads at
// once; its methods share one cursor, so each database call (a statement and
// the reads of its outcome) holds the helper's own reentrant lock and rows
// never reach the wrong caller. The lock is never held across a call that can
// reach application code (the instance's own methods and attributes, the
// module's replaceable names): an override that hands the base method to
// another thread and waits for it would otherwise wait for itself.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>  // kit::method casts the class qualname

#include <atomic>

#include "errors.hpp"
#include "function.hpp"
#include "pyutil.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// ---------------------------------------------------------------------------
// The helper's lock. A PyMutex parks the waiting thread with the GIL
// released, so a thread that holds the helper and waits for the GIL cannot
// deadlock with one that holds the GIL and waits for the helper. A database
// call can itself run Python code (a function the application registered on
// the connection, an adapter of a parameter) that uses the helper again on
// the same thread, hence the owner and depth that make it reentrant. Zeroed memory is the unlocked
// state, which is what the allocator gives a new instance.
struct HelperLock {
    PyMutex mutex;
    unsigned long owner;
    Py_ssize_t depth;
};

struct HelperObject {
    PyObject_HEAD
    HelperLock lock;
};

PyTypeObject *helper_type = nullptr;

class Serialised {
public:
    explicit Serialised(nb::handle self) {
        // Called unbound on an unrelated object: nothing of ours to lock.
        if (!helper_type || !PyObject_TypeCheck(self.ptr(), helper_type)) return;
        lock_ = &reinterpret_cast<HelperObject *>(self.ptr())->lock;
        unsigned long me = PyThread_get_thread_ident();
        std::atomic_ref<unsigned long> owner(lock_->owner);
        if (owner.load(std::memory_order_relaxed) == me) {
            ++lock_->depth;
            return;
        }
        PyMutex_Lock(&lock_->mutex);
        owner.store(me, std::memory_order_relaxed);
        lock_->depth = 1;
    }
    ~Serialised() {
        if (!lock_ || --lock_->depth > 0) return;
        std::atomic_ref<unsigned long>(lock_->owner).store(0, std::memory_order_relaxed);
        PyMutex_Unlock(&lock_->mutex);
    }
    Serialised(const Serialised &) = delete;
    Serialised &operator=(const Serialised &) = delete;

private:
    HelperLock *lock_ = nullptr;
};

int helper_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    return PyObject_VisitManagedDict(self, visit, arg);
}

int helper_clear(PyObject *self) {
    PyObject_ClearManagedDict(self);
    return 0;
}

void helper_dealloc(PyObject *self) {
    PyTypeObject *tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    PyObject_ClearWeakRefs(self);
    PyObject_ClearManagedDict(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

// A plain, subclassable class deriving from object whose instances keep
// their attributes in an ordinary __dict__; only the lock lives in C++.
nb::object make_helper_type() {
    static PyGetSetDef getset[] = {
        {"__dict__", PyObject_GenericGetDict, kit::set_instance_dict, nullptr, nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    static PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void *>(helper_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void *>(helper_traverse)},
        {Py_tp_clear, reinterpret_cast<void *>(helper_clear)},
        {Py_tp_getset, getset},
        {0, nullptr},
    };
    static PyType_Spec layout = {
        "velmora.vl_api.sqlite.quickToolSql",
        static_cast<int>(sizeof(HelperObject)),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC |
            Py_TPFLAGS_MANAGED_DICT | Py_TPFLAGS_MANAGED_WEAKREF,
        slots,
    };
    nb::object type = kit::steal_checked(PyType_FromSpec(&layout));
    helper_type = reinterpret_cast<PyTypeObject *>(type.ptr());
    Py_INCREF(helper_type);  // kept for the type checks for the life of the process
    return type;
}

// ---------------------------------------------------------------------------
// Small pieces shared by the methods.

nb::object builtin(const char *name) {
    nb::handle builtins = PyEval_GetBuiltins();
    PyObject *value = nullptr;
    if (kit::check(PyDict_GetItemStringRef(builtins.ptr(), name, &value)) == 0)
        kit::raise(PyExc_NameError, "name '%s' is not defined", name);
    return nb::steal(value);
}

// str(name) as an SQL identifier: in double quotes, inner quotes doubled.
nb::object quoted_identifier(nb::handle name) {
    nb::str text = nb::str(name);
    nb::object doubled = text.attr("replace")("\"", "\"\"");
    return nb::str("\"") + doubled + nb::str("\"");
}

nb::object missing_file_line(nb::handle filename) {
    nb::str prefix("not find file of ");
    // A missing path given as a path object still gets its line and False.
    if (PyUnicode_Check(filename.ptr())) return prefix + nb::borrow<nb::str>(filename);
    return prefix + nb::str(filename);
}

// numpy's dtype class and int64 dtype, looked up once and kept for the life
// of the process (never released at exit, after the interpreter is gone).
struct NumpyTypes {
    PyObject *dtype_class;
    PyObject *int64;
};

const NumpyTypes &numpy_types() {
    static NumpyTypes types = [] {
        nb::object dtype = nb::module_::import_("numpy").attr("dtype");
        nb::object int64 = dtype("int64");
        return NumpyTypes{dtype.release().ptr(), int64.release().ptr()};
    }();
    return types;
}

bool is_numpy_int64(nb::handle dtype) {
    const NumpyTypes &np = numpy_types();
    // pandas' own extension dtypes (Int64, string, ...) are not numpy's int64
    if (!PyObject_TypeCheck(dtype.ptr(), reinterpret_cast<PyTypeObject *>(np.dtype_class)))
        return false;
    return kit::equals(dtype, np.int64);
}

nb::object all_rows() { return nb::steal(kit::check(PySlice_New(nullptr, nullptr, nullptr))); }

// Every int64 column becomes an object column of the interpreter's ints.
// Columns are taken by position, so duplicate labels are each converted once.
void int64_columns_to_objects(nb::handle frame) {
    nb::handle object_type = reinterpret_cast<PyObject *>(&PyBaseObject_Type);
    nb::list dtypes = nb::borrow<nb::list>(frame.attr("dtypes").attr("tolist")());
    nb::object iloc;
    for (std::size_t i = 0; i < dtypes.size(); ++i) {
        if (!is_numpy_int64(dtypes[i])) continue;
        if (!iloc.is_valid()) iloc = frame.attr("iloc");
        nb::object column = iloc[nb::make_tuple(all_rows(), i)];
        frame.attr("isetitem")(i, column.attr("astype")(object_type));
    }
}

// ---------------------------------------------------------------------------
// Doc strings: a leading line break, one line each, indented.

constexpr const char *class_doc =
    "\n    quickToolSql for sqlite3\n    简单数据库工具类\n"
    "    编写这个类主要是为了封装sqlite，继承此类复用方法\n    ";
constexpr const char *close_doc = "\n        关闭数据库\n        ";
constexpr const char *execute_doc =
    "\n        执行数据库的增、删、改\n        sql：sql语句\n"
    "        param：数据，可以是list或tuple，亦可是None\n        retutn：成功返回True\n        ";
constexpr const char *fetch_data_doc =
    "\n        查询语句\n        sql：sql语句\n        param：参数,可为None\n        ";

// ---------------------------------------------------------------------------
// Methods. Each impl gets (self, ...) in parameter order; capture 0 is the
// module, whose attributes (write, pd, os, sqlite3) are looked up per call.

nb::object helper_init(kit::Call &c) {
    nb::handle self = c[0], dbfile = c[1];
    self.attr("conn") = nb::none();
    if (!dbfile.is_none()) self.attr("open")(dbfile);
    return nb::none();
}

nb::object helper_open(kit::Call &c) {
    nb::handle self = c[0], filename = c[1], module = c.capture(0);
    self.attr("filename") = filename;
    nb::object exists = module.attr("os").attr("path").attr("exists")(filename);
    if (!kit::truthy(exists)) {
        module.attr("write")(missing_file_line(filename));
        return nb::bool_(false);
    }
    // A new connection is no other call's yet: nothing to serialise.
    nb::object conn = module.attr("sqlite3").attr("connect")(filename, "check_same_thread"_a = false);
    self.attr("conn") = conn;
    nb::object cursor = conn.attr("cursor")();
    self.attr("c") = cursor;
    self.attr("cursor") = cursor;
    return nb::bool_(true);
}

// Calls `method` of the helper's attribute `owner` (its connection or its
// cursor) under the helper's lock; the attribute is read before the lock is
// taken, since reading it may run application code.
nb::object call_locked(nb::handle self, const char *owner, const char *method) {
    nb::object target = self.attr(owner);
    nb::object bound = target.attr(method);
    Serialised guard(self);
    return bound();
}

nb::object helper_commit(kit::Call &c) {
    call_locked(c[0], "conn", "commit");
    return nb::none();
}

nb::object helper_close(kit::Call &c) {
    call_locked(c[0], "c", "close");
    call_locked(c[0], "conn", "close");
    return nb::none();
}

nb::object helper_read_csv(kit::Call &c) {
    nb::handle self = c[0], csvfile = c[1], module = c.capture(0);
    nb::object table = nb::borrow(c[2]);
    if (table.is_none()) {
        nb::object path = module.attr("os").attr("path");
        table = path.attr("splitext")(path.attr("basename")(csvfile))[0];
    }
    nb::object frame = module.attr("pd").attr("read_csv")(csvfile);
    nb::object to_sql = frame.attr("to_sql");
    nb::object conn = self.attr("conn");
    Serialised guard(self);
    to_sql(table, conn, "if_exists"_a = "append", "index"_a = false);
    return nb::none();
}

nb::object helper_load_table(kit::Call &c) {
    nb::object sql = nb::str("SELECT ROWID, * FROM ") + quoted_identifier(c[1]);
    return c[0].attr("pd_query")(sql);
}

nb::object helper_drop_table(kit::Call &c) {
    nb::handle self = c[0];
    nb::object sql = nb::str("DROP TABLE IF EXISTS ") + quoted_identifier(c[1]);
    nb::object run = self.attr("c").attr("execute");
    Serialised guard(self);
    run(sql);
    return nb::none();
}

// Reports failure as (False, error) rather than raising, and success as
// whether the connection has changed any row since it was opened: callers
// rely on both.
nb::object helper_execute(kit::Call &c) {
    nb::handle self = c[0], sql = c[1], param = c[2];
    nb::object total;
    try {
        nb::object cursor = self.attr("c");
        bool many = Py_IS_TYPE(param.ptr(), &PyList_Type);
        nb::object run = cursor.attr(many ? "executemany" : "execute");
        nb::object conn = self.attr("conn"), rowid;
        {
            // The statement and the reads of its outcome in one hold: another
            // thread's statement on the shared cursor would change lastrowid.
            Serialised guard(self);
            if (param.is_none()) run(sql);
            else run(sql, param);
            total = conn.attr("total_changes");
            rowid = cursor.attr("lastrowid");
        }
        self.attr("lastrowid") = rowid;
    } catch (nb::python_error &e) {
        if (!kit::is_ordinary(e)) throw;
        return nb::make_tuple(false, e.value());
    }
    nb::object zero = nb::int_(0);
    return nb::bool_(kit::greater(total, zero));
}

nb::object helper_query(kit::Call &c) {
    nb::handle self = c[0], sql = c[1], param = c[2], module = c.capture(0);
    nb::object conn = self.attr("conn");
    if (conn.is_none()) return nb::none();
    nb::object read = module.attr("pd").attr("read_sql_query");
    nb::object frame;
    {
        Serialised guard(self);
        frame = param.is_none() ? read(sql, conn) : read(sql, conn, "params"_a = param);
    }
    int64_columns_to_objects(frame);
    return frame;
}

nb::object helper_pd_query(kit::Call &c) {
    return c[0].attr("query")(c[1], c[2]);
}

nb::object helper_fetch_data(kit::Call &c) {
    nb::handle self = c[0], sql = c[1], param = c[2];
    nb::object cursor = self.attr("c");
    nb::object run = cursor.attr("execute"), fetch = cursor.attr("fetchall");
    // Statement and fetch in one hold, so the rows are this call's own.
    Serialised guard(self);
    if (param.is_none()) run(sql);
    else run(sql, param);
    return fetch();
}

nb::object helper_fetch_table_names(kit::Call &c) {
    nb::handle self = c[0];
    nb::object frame = self.attr("query")("select name from sqlite_master where type='table' order by name");
    nb::object first = frame.attr("iloc")[nb::make_tuple(all_rows(), 0)];
    return nb::list(first.attr("tolist")());
}

// ---------------------------------------------------------------------------
// Module functions.

nb::object write_line(kit::Call &c) {
    builtin("print")(c[0]);
    return nb::none();
}

nb::object dict_factory(kit::Call &c) {
    nb::handle cursor = c[0], row = c[1];
    nb::dict result;
    Py_ssize_t position = 0;
    for (nb::handle column : nb::iter(cursor.attr("description"))) {
        nb::object name = column[0];
        nb::object index = nb::int_(position++);
        result[name] = nb::steal(kit::check(PyObject_GetItem(row.ptr(), index.ptr())));
    }
    return result;
}

nb::object sqlite_factory(kit::Call &c) {
    return c.capture(0).attr("quickToolSql")(c[0]);
}

void define_helper_class(nb::module_ &m) {
    nb::object cls = make_helper_type();
    // Re-setting the name makes the C-level name the bare one, as a class
    // statement gives: error messages then say 'quickToolSql' object.
    cls.attr("__name__") = nb::str("quickToolSql");
    kit::check(PyObject_SetAttrString(cls.ptr(), "__doc__", nb::str(class_doc).ptr()));
    std::vector<nb::object> module{nb::borrow(m)};
    nb::object none = nb::none();
    auto self = kit::arg("self");
    kit::method(cls, "__init__", {self, kit::arg("dbfile", none)}, helper_init, nullptr, module);
    kit::method(cls, "open", {self, kit::arg("filename")}, helper_open, nullptr, module);
    kit::method(cls, "commit", {self}, helper_commit, nullptr, module);
    kit::method(cls, "close", {self}, helper_close, close_doc, module);
    kit::method(cls, "read_csv", {self, kit::arg("csvfile"), kit::arg("table_name", none)},
                helper_read_csv, nullptr, module);
    kit::method(cls, "loadTable", {self, kit::arg("table_name")}, helper_load_table, nullptr, module);
    kit::method(cls, "dropTable", {self, kit::arg("tablename")}, helper_drop_table, nullptr, module);
    kit::method(cls, "execute", {self, kit::arg("sql"), kit::arg("param", none)}, helper_execute,
                execute_doc, module);
    kit::method(cls, "query", {self, kit::arg("sql"), kit::arg("param", none)}, helper_query,
                nullptr, module);
    kit::method(cls, "pd_query", {self, kit::arg("sql"), kit::arg("param", none)}, helper_pd_query,
                nullptr, module);
    kit::method(cls, "fetchData", {self, kit::arg("sql"), kit::arg("param", none)},
                helper_fetch_data, fetch_data_doc, module);
    kit::method(cls, "fetchTableNames", {self}, helper_fetch_table_names, nullptr, module);
    m.attr("quickToolSql") = cls;
}

}  // namespace

NB_MODULE(sqlite, m) {
    m.attr("sqlite3") = nb::module_::import_("sqlite3");
    m.attr("pd") = nb::module_::import_("pandas");
    m.attr("os") = nb::module_::import_("os");
    std::vector<nb::object> module{nb::borrow(m)};
    kit::def(m, "write", {kit::arg("msg")}, write_line);
    kit::def(m, "dict_factory", {kit::arg("cursor"), kit::arg("row")}, dict_factory);
    define_helper_class(m);
    kit::def(m, "sqlite", {kit::arg("dbfile", nb::none())}, sqlite_factory, nullptr, module);
}
