// What the two data-table widget modules share: turning table input into
// rows (data frames into records, missing values blanked), column
// descriptors derived from the first row, the width style, the row-click
// handler, the three browser commands, the data-dictionary steps of
// `updateData`, and the pieces of their templates.
//
// Row conversion is a hot path (a data frame of 10^5 rows goes through it on
// every update): a frame is read column by column from its numpy arrays,
// and the cell tests run in C for the value types records mostly hold
// (text, integers, booleans, floats, None), calling pandas only for values
// of other types. Dates, times, durations and decimals become text.
#pragma once

#include <nanobind/nanobind.h>
#include <datetime.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "callbacks.hpp"
#include "errors.hpp"
#include "function.hpp"
#include "pyutil.hpp"
#include "types.hpp"

namespace kit::tables {
namespace nb = nanobind;

// ---------------------------------------------------------------- module names

// The names below live in the module's namespace (kit::this_module) and are
// read at call time (kit::global), so that replacing one (a test, or an
// application without pandas) takes effect at once.

// `import <module> as <alias>` guarded by `except ImportError`, recording
// the outcome in `flag`.
inline void import_optional(const char *module_name, const char *alias, const char *flag) {
    PyObject *mod = PyImport_ImportModule(module_name);
    if (!mod) {
        if (!PyErr_ExceptionMatches(PyExc_ImportError)) throw nb::python_error();
        PyErr_Clear();
        set_global(flag, Py_False);
        return;
    }
    nb::object keep = nb::steal(mod);
    set_global(alias, keep);
    set_global(flag, Py_True);
}

// The module's start: the core names it uses (`vuetify`, the data
// dictionary base from `dict_module`, `send_message`, `myprint`), its import
// line through `myprint`, and the guarded import of pandas.
inline void load_module(nb::handle m, const char *dict_module, const char *import_line) {
    bind_this_module(m);
    nb::object core = nb::module_::import_("vl_core");
    set_global("vuetify", core.attr("vuetify"));
    set_global("AutoUpdateDict", nb::module_::import_(dict_module).attr("AutoUpdateDict"));
    set_global("send_message", core.attr("send_message"));
    import_myprint(m, import_line);
    import_optional("pandas", "pd", "PANDAS_AVAILABLE");
}

inline nb::object empty_text() {
    static PyObject *empty = interned("");
    return nb::borrow(empty);
}

// ---------------------------------------------------------------- optional libraries

// What the module globals say of pandas and numpy, read once per conversion.
struct Libraries {
    bool pandas = false;
    bool numpy = false;
    nb::object frame_type;  // pd.DataFrame
    nb::object isna;        // pd.isna
    nb::object nat;         // pd.NaT
};

inline Libraries libraries(bool module_uses_numpy) {
    Libraries lib;
    lib.pandas = truthy(global("PANDAS_AVAILABLE"));
    if (module_uses_numpy) lib.numpy = truthy(global("NP_AVAILABLE"));
    if (lib.pandas) {
        nb::object pd = global("pd");
        lib.frame_type = pd.attr("DataFrame");
        lib.isna = pd.attr("isna");
    }
    // the missing time is known by identity even where pandas is not to be
    // used (it is then kept as it is)
    PyObject *pandas = PyImport_GetModule(nb::str("pandas").ptr());
    if (pandas) {
        nb::object keep = nb::steal(pandas);
        PyObject *nat = nullptr;
        if (check(PyObject_GetOptionalAttrString(pandas, "NaT", &nat))) lib.nat = nb::steal(nat);
    } else if (PyErr_Occurred()) {
        throw nb::python_error();
    }
    return lib;
}

inline bool is_frame(const Libraries &lib, nb::handle value) {
    return lib.pandas && check(PyObject_IsInstance(value.ptr(), lib.frame_type.ptr()));
}

// How cells without a plain value are treated. The newer table blanks
// missing values (they become empty strings); the older one keeps them,
// except the missing time, which has no form on the wire and becomes None.
enum class Missing { blank, keep };

// ---------------------------------------------------------------- blanking

// pandas' missing-value test for a value of a type the fast path does not
// know. A cell holding several values (pandas answers with an array or a
// frame) is never blank: asking for the truth of such an answer would fail.
inline int pandas_says_missing(const Libraries &lib, PyObject *value) {
    PyObject *answer = PyObject_CallOneArg(lib.isna.ptr(), value);
    if (!answer) return -1;
    nb::object keep = nb::steal(answer);
    if (PyBool_Check(answer)) return answer == Py_True;
    if (PyObject_Size(answer) >= 0) return 0;
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return -1;
    PyErr_Clear();
    return PyObject_IsTrue(answer);
}

// A float is blank when it is NaN (pandas or numpy there) or infinite
// (numpy there).
inline bool float_is_blank(const Libraries &lib, double d) {
    if (std::isnan(d)) return lib.pandas || lib.numpy;
    if (std::isinf(d)) return lib.numpy;
    return false;
}

// Whether a cell becomes an empty string: pandas' missing-value test (when
// pandas is there), else infinity and NaN among floats (when numpy is
// there), else None. 1 blank, 0 kept, -1 error.
inline int is_blank(const Libraries &lib, PyObject *value) {
    if (value == Py_None) return 1;
    PyTypeObject *tp = Py_TYPE(value);
    if (tp == &PyUnicode_Type || tp == &PyLong_Type || tp == &PyBool_Type) return 0;
    if (PyFloat_Check(value)) return float_is_blank(lib, PyFloat_AS_DOUBLE(value));
    if (!lib.pandas) return 0;
    if (tp == &PyList_Type || tp == &PyTuple_Type || tp == &PyDict_Type || PyAnySet_Check(value)) return 0;
    Py_INCREF(value);
    int r = pandas_says_missing(lib, value);
    Py_DECREF(value);
    return r;
}

// ---------------------------------------------------------------- dates, durations, decimals

// JSON has no form for these; the browser would get `true`. They go out as
// the text a user reads: ISO 8601 for dates and times, the value's own text
// for durations and decimals.
inline void need_datetime_api() {
    if (PyDateTimeAPI) return;
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw nb::python_error();
}

inline bool is_decimal(PyObject *v) {
    static PyObject *decimal_type = [] {
        nb::object decimal = nb::module_::import_("decimal");
        return nb::object(decimal.attr("Decimal")).release().ptr();
    }();
    return Py_TYPE(v) == reinterpret_cast<PyTypeObject *>(decimal_type) ||
           PyObject_TypeCheck(v, reinterpret_cast<PyTypeObject *>(decimal_type));
}

// The text shown for a date, time, duration or decimal (a new reference),
// or nullptr when the value is none of them.
inline PyObject *shown_text(PyObject *v) {
    static PyObject *isoformat = interned("isoformat");
    need_datetime_api();
    if (PyDate_Check(v) || PyTime_Check(v)) return check(PyObject_CallMethodNoArgs(v, isoformat));
    if (PyDelta_Check(v) || is_decimal(v)) return check(PyObject_Str(v));
    return nullptr;
}

inline PyObject *new_empty_text() { return Py_NewRef(empty_text().ptr()); }

// What a cell becomes: nullptr when it stays as it is, else a new
// reference. Text, integers and booleans cost one type test.
inline PyObject *cell_replacement(const Libraries &lib, PyObject *v, Missing mode) {
    PyTypeObject *tp = Py_TYPE(v);
    if (tp == &PyUnicode_Type || tp == &PyLong_Type || tp == &PyBool_Type) return nullptr;
    bool blank = mode == Missing::blank;
    if (v == Py_None) return blank ? new_empty_text() : nullptr;
    if (PyFloat_Check(v)) return blank && float_is_blank(lib, PyFloat_AS_DOUBLE(v)) ? new_empty_text() : nullptr;
    if (lib.nat.is_valid() && v == lib.nat.ptr()) {
        if (!blank) return Py_NewRef(Py_None);
        return lib.pandas ? new_empty_text() : nullptr;
    }
    if (blank && is_decimal(v) && check(is_blank(lib, v))) return new_empty_text();
    if (PyObject *text = shown_text(v)) return text;
    if (blank && check(is_blank(lib, v))) return new_empty_text();
    return nullptr;
}

// Converts the values of one row dictionary in place (a subclass through
// its own item write).
inline void convert_row_in_place(const Libraries &lib, PyObject *row, Missing mode) {
    if (PyDict_CheckExact(row)) {
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (PyDict_Next(row, &pos, &k, &v)) {
            PyObject *fresh = cell_replacement(lib, v, mode);
            if (!fresh) continue;
            Py_INCREF(k);
            int r = PyDict_SetItem(row, k, fresh);
            Py_DECREF(k);
            Py_DECREF(fresh);
            check(r);
        }
        return;
    }
    nb::object items = steal_checked(PyMapping_Items(row));
    for (nb::handle pair : items) {
        PyObject *fresh = cell_replacement(lib, PyTuple_GET_ITEM(pair.ptr(), 1), mode);
        if (!fresh) continue;
        nb::object keep = nb::steal(fresh);
        check(PyObject_SetItem(row, PyTuple_GET_ITEM(pair.ptr(), 0), fresh));
    }
}

// A new plain dictionary with the row's keys in its order, values converted.
inline nb::object converted_copy(const Libraries &lib, PyObject *row, Missing mode) {
    if (PyDict_CheckExact(row)) {
        nb::object fresh = steal_checked(PyDict_Copy(row));
        convert_row_in_place(lib, fresh.ptr(), mode);
        return fresh;
    }
    nb::object fresh = steal_checked(PyDict_New());
    nb::object items = steal_checked(PyMapping_Items(row));
    for (nb::handle pair : items) {
        PyObject *v = PyTuple_GET_ITEM(pair.ptr(), 1);
        nb::object stored = nb::borrow(v);
        if (PyObject *replaced = cell_replacement(lib, v, mode)) stored = nb::steal(replaced);
        check(PyDict_SetItem(fresh.ptr(), PyTuple_GET_ITEM(pair.ptr(), 0), stored.ptr()));
    }
    return fresh;
}

// Every dictionary of the list converted in place; other items left alone.
inline void convert_rows_in_place(const Libraries &lib, nb::handle rows, Missing mode) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(rows.ptr()); ++i) {
        nb::object row = nb::borrow(PyList_GET_ITEM(rows.ptr(), i));
        if (PyDict_Check(row.ptr())) convert_row_in_place(lib, row.ptr(), mode);
    }
}

// ---------------------------------------------------------------- data frames

// frame.reset_index().to_dict("records") — new dictionaries, the index as
// an ordinary key named after it ("index" when it has no name) — with the
// cells converted as `mode` says. Built column by column from the frame's
// own arrays: numbers, booleans and times straight from numpy's buffers,
// other columns cell by cell as pandas boxes them for its records.

// A strided one-dimensional view of a numpy array.
class ColumnBuffer {
public:
    ColumnBuffer(nb::handle array, Py_ssize_t rows) {
        check(PyObject_GetBuffer(array.ptr(), &view_, PyBUF_RECORDS_RO));
        if (view_.ndim != 1 || view_.shape[0] != rows) {
            PyBuffer_Release(&view_);
            raise(PyExc_ValueError, "a column of the frame does not hold one value per row");
        }
        held_ = true;
    }
    ~ColumnBuffer() {
        if (held_) PyBuffer_Release(&view_);
    }
    ColumnBuffer(const ColumnBuffer &) = delete;
    ColumnBuffer &operator=(const ColumnBuffer &) = delete;

    template <class T>
    T at(Py_ssize_t i) const {
        T out;
        std::memcpy(&out, static_cast<const char *>(view_.buf) + i * view_.strides[0], sizeof(T));
        return out;
    }

private:
    Py_buffer view_{};
    bool held_ = false;
};

// A numpy datetime64 value as Timestamp.isoformat() writes it:
// YYYY-MM-DDTHH:MM:SS, then .ffffff when there are microseconds and
// .fffffffff when there are nanoseconds.
struct TimeUnit {
    std::int64_t per_second = 0;  // 0: a unit this path does not take
    std::int64_t ns_per_tick = 0;
};

inline TimeUnit time_unit(nb::handle dtype) {
    std::string text = nb::cast<std::string>(nb::str(dtype.attr("str")));
    std::size_t open = text.find('[');
    if (open == std::string::npos || text.size() < open + 2 || text[0] == '>') return {};
    std::string unit = text.substr(open + 1, text.size() - open - 2);
    if (unit == "s") return {1, 1000000000};
    if (unit == "ms") return {1000, 1000000};
    if (unit == "us") return {1000000, 1000};
    if (unit == "ns") return {1000000000, 1};
    return {};
}

constexpr std::int64_t kFirstSecond = -62135596800;  // 0001-01-01T00:00:00
constexpr std::int64_t kLastSecond = 253402300799;   // 9999-12-31T23:59:59
constexpr std::int64_t kNotATime = INT64_MIN;

inline std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

inline void put_digits(char *&p, std::int64_t v, int width) {
    for (int i = width - 1; i >= 0; --i) {
        p[i] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
    p += width;
}

inline PyObject *iso_text(std::int64_t ticks, const TimeUnit &unit) {
    std::int64_t secs = floor_div(ticks, unit.per_second);
    std::int64_t ns = (ticks - secs * unit.per_second) * unit.ns_per_tick;
    std::int64_t days = floor_div(secs, 86400), sod = secs - days * 86400;
    // civil date from days since 1970-01-01 (proleptic Gregorian)
    std::int64_t z = days + 719468, era = floor_div(z, 146097), doe = z - era * 146097;
    std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100), mp = (5 * doy + 2) / 153;
    std::int64_t day = doy - (153 * mp + 2) / 5 + 1, month = mp < 10 ? mp + 3 : mp - 9;
    std::int64_t year = yoe + era * 400 + (month <= 2);
    char text[32], *p = text;
    put_digits(p, year, 4);
    *p++ = '-';
    put_digits(p, month, 2);
    *p++ = '-';
    put_digits(p, day, 2);
    *p++ = 'T';
    put_digits(p, sod / 3600, 2);
    *p++ = ':';
    put_digits(p, sod / 60 % 60, 2);
    *p++ = ':';
    put_digits(p, sod % 60, 2);
    if (ns) {
        *p++ = '.';
        if (ns % 1000 == 0) put_digits(p, ns / 1000, 6);
        else put_digits(p, ns, 9);
    }
    Py_ssize_t length = p - text;
    PyObject *out = PyUnicode_New(length, 127);
    if (out) std::memcpy(PyUnicode_1BYTE_DATA(out), text, static_cast<std::size_t>(length));
    return out;
}

// Whether every time of the column has a four-digit year (what the fast
// path writes); NaT counts.
inline bool times_in_range(const ColumnBuffer &buf, Py_ssize_t n, const TimeUnit &unit) {
    for (Py_ssize_t i = 0; i < n; ++i) {
        std::int64_t t = buf.at<std::int64_t>(i);
        if (t == kNotATime) continue;
        std::int64_t secs = floor_div(t, unit.per_second);
        if (secs < kFirstSecond || secs > kLastSecond) return false;
    }
    return true;
}

// What a missing time becomes.
inline PyObject *missing_time(Missing mode) {
    return mode == Missing::blank ? new_empty_text() : Py_NewRef(Py_None);
}

struct FrameTools {
    nb::object extension_dtype;  // pd.api.extensions.ExtensionDtype
    nb::object string_dtype;     // pd.StringDtype
    nb::object box_native;       // pandas' own boxing of a record's cell; None: cells as they are
};

inline FrameTools frame_tools() {
    FrameTools t;
    nb::object pd = global("pd");
    t.extension_dtype = pd.attr("api").attr("extensions").attr("ExtensionDtype");
    t.string_dtype = pd.attr("StringDtype");
    PyObject *cast = PyImport_ImportModule("pandas.core.dtypes.cast");
    if (cast) {
        nb::object keep = nb::steal(cast);
        t.box_native = keep.attr("maybe_box_native");
    } else {
        if (!PyErr_ExceptionMatches(PyExc_ImportError)) throw nb::python_error();
        PyErr_Clear();
        t.box_native = nb::none();
    }
    return t;
}

// A cell of an object column as the records hold it (numpy scalars become
// Python numbers, pandas' NA None), then converted. The cell is held while it
// is converted: its own methods (a text, a date's isoformat) may replace it in
// the array it came from.
inline PyObject *object_cell(const Libraries &lib, const FrameTools &tools, PyObject *v, Missing mode) {
    PyTypeObject *tp = Py_TYPE(v);
    if (tp == &PyUnicode_Type || tp == &PyLong_Type || tp == &PyBool_Type) return Py_NewRef(v);
    nb::object held = nb::borrow(v);
    if (!(tp == &PyFloat_Type || v == Py_None) && !tools.box_native.is_none())
        held = steal_checked(PyObject_CallOneArg(tools.box_native.ptr(), v));
    if (PyObject *fresh = cell_replacement(lib, held.ptr(), mode)) return fresh;
    return held.release().ptr();
}

// The cells of one column, made row by row. The kind of its array is looked
// at once; numbers, booleans and times are read straight from numpy's buffer,
// any other column as the cells pandas boxes for its records.
class FrameColumn {
public:
    FrameColumn(const Libraries &lib, const FrameTools &tools, nb::handle series, Py_ssize_t n, Missing mode)
        : lib_(lib), tools_(tools), blank_(mode == Missing::blank), mode_(mode) {
        static PyObject *to_numpy = interned("to_numpy");
        nb::object dtype = series.attr("dtype");
        if (check(PyObject_IsInstance(dtype.ptr(), tools.extension_dtype.ptr()))) {
            // text columns come as their array of objects (missing cells as
            // pandas marks them), any other kind of pandas' own cell by cell
            if (check(PyObject_IsInstance(dtype.ptr(), tools.string_dtype.ptr())))
                read(Kind::object, steal_checked(PyObject_CallMethodNoArgs(series.ptr(), to_numpy)), n);
            else
                boxed_cells(series, n);
            return;
        }
        Kind k = Kind::boxed;
        if (nb::cast<std::string>(nb::str(dtype.attr("byteorder"))) != ">")
            k = buffer_kind(nb::cast<std::string>(nb::str(dtype.attr("kind"))), nb::cast<int>(dtype.attr("itemsize")));
        if (k == Kind::time) {
            unit_ = time_unit(dtype);
            if (unit_.per_second) {
                nb::object array = steal_checked(PyObject_CallMethodNoArgs(series.ptr(), to_numpy));
                read(k, array.attr("view")("i8"), n);
                if (times_in_range(*buffer_, n, unit_)) return;
                buffer_.reset();
            }
            k = Kind::boxed;
        }
        if (k == Kind::boxed)
            boxed_cells(series, n);
        else
            read(k, steal_checked(PyObject_CallMethodNoArgs(series.ptr(), to_numpy)), n);
    }

    // The cell of row i, a new reference (nullptr with an error set).
    PyObject *cell(Py_ssize_t i) const {
        if (kind_ == Kind::boxed) return object_cell(lib_, tools_, PyList_GET_ITEM(boxed_.ptr(), i), mode_);
        const ColumnBuffer &b = *buffer_;
        switch (kind_) {
        case Kind::boxed: break;
        case Kind::object: return object_cell(lib_, tools_, b.at<PyObject *>(i), mode_);
        case Kind::f8: return number(b.at<double>(i));
        case Kind::f4: return number(static_cast<double>(b.at<float>(i)));
        case Kind::i8: return PyLong_FromLongLong(b.at<std::int64_t>(i));
        case Kind::i4: return PyLong_FromLong(b.at<std::int32_t>(i));
        case Kind::i2: return PyLong_FromLong(b.at<std::int16_t>(i));
        case Kind::i1: return PyLong_FromLong(b.at<std::int8_t>(i));
        case Kind::u8: return PyLong_FromUnsignedLongLong(b.at<std::uint64_t>(i));
        case Kind::u4: return PyLong_FromUnsignedLong(b.at<std::uint32_t>(i));
        case Kind::u2: return PyLong_FromLong(b.at<std::uint16_t>(i));
        case Kind::u1: return PyLong_FromLong(b.at<std::uint8_t>(i));
        case Kind::boolean: return Py_NewRef(b.at<std::uint8_t>(i) ? Py_True : Py_False);
        case Kind::time: {
            std::int64_t t = b.at<std::int64_t>(i);
            return t == kNotATime ? missing_time(mode_) : iso_text(t, unit_);
        }
        }
        return nullptr;
    }

private:
    enum class Kind { boxed, object, f8, f4, i8, i4, i2, i1, u8, u4, u2, u1, boolean, time };

    static Kind buffer_kind(const std::string &kind, int size) {
        if (kind == "O") return Kind::object;
        if (kind == "f") return size == 8 ? Kind::f8 : size == 4 ? Kind::f4 : Kind::boxed;
        if (kind == "b") return size == 1 ? Kind::boolean : Kind::boxed;
        if (kind == "M") return Kind::time;
        if (kind == "i" || kind == "u") {
            bool s = kind == "i";
            switch (size) {
            case 8: return s ? Kind::i8 : Kind::u8;
            case 4: return s ? Kind::i4 : Kind::u4;
            case 2: return s ? Kind::i2 : Kind::u2;
            case 1: return s ? Kind::i1 : Kind::u1;
            }
        }
        return Kind::boxed;
    }

    void read(Kind k, nb::object array, Py_ssize_t n) {
        buffer_ = std::make_unique<ColumnBuffer>(array, n);
        array_ = std::move(array);
        kind_ = k;
    }

    void boxed_cells(nb::handle series, Py_ssize_t n) {
        boxed_ = steal_checked(PySequence_List(series.ptr()));
        if (PyList_GET_SIZE(boxed_.ptr()) != n)
            raise(PyExc_ValueError, "a column of the frame does not hold one value per row");
        kind_ = Kind::boxed;
    }

    PyObject *number(double d) const {
        if (blank_ && float_is_blank(lib_, d)) return new_empty_text();
        return PyFloat_FromDouble(d);
    }

    const Libraries &lib_;
    const FrameTools &tools_;
    bool blank_;
    Missing mode_;
    Kind kind_ = Kind::boxed;
    TimeUnit unit_;
    nb::object array_, boxed_;
    std::unique_ptr<ColumnBuffer> buffer_;
};

// The records pandas would make, converted afterwards (frames whose column
// labels repeat: their records keep one cell per label, as pandas says).
inline nb::object pandas_records(const Libraries &lib, nb::handle flat, Missing mode) {
    static PyObject *records = interned("records");
    nb::object rows = flat.attr("to_dict")(nb::handle(records));
    if (PyList_Check(rows.ptr())) convert_rows_in_place(lib, rows, mode);
    return rows;
}

// Row by row: each new dictionary gets all its cells while it is in the
// cache, and every row starts as a copy of one with the keys in place.
inline nb::object frame_records(const Libraries &lib, nb::handle frame, Missing mode) {
    nb::object flat = frame.attr("reset_index")();
    nb::object labels = flat.attr("columns");
    if (!truthy(labels.attr("is_unique"))) return pandas_records(lib, flat, mode);
    FrameTools tools = frame_tools();
    nb::object keys = steal_checked(PySequence_List(labels.attr("tolist")().ptr()));
    Py_ssize_t n = check(PyObject_Length(flat.ptr())), width = PyList_GET_SIZE(keys.ptr());
    nb::object iloc = flat.attr("iloc");
    nb::object all_rows = steal_checked(PySlice_New(nullptr, nullptr, nullptr));
    std::deque<FrameColumn> columns;
    std::vector<const FrameColumn *> by_position;
    for (Py_ssize_t j = 0; j < width; ++j) {
        nb::object at = nb::make_tuple(all_rows, j);
        nb::object series = steal_checked(PyObject_GetItem(iloc.ptr(), at.ptr()));
        by_position.push_back(&columns.emplace_back(lib, tools, series, n, mode));
    }
    nb::object blank_row = steal_checked(PyDict_New());
    for (Py_ssize_t j = 0; j < width; ++j) check(PyDict_SetItem(blank_row.ptr(), PyList_GET_ITEM(keys.ptr(), j), Py_None));
    // every slot holds None until its row is made: the cells' own code may
    // run meanwhile and must never see an unfilled list
    nb::object rows = steal_checked(PyList_New(n));
    for (Py_ssize_t i = 0; i < n; ++i) PyList_SET_ITEM(rows.ptr(), i, Py_NewRef(Py_None));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *row = check(PyDict_Copy(blank_row.ptr()));
        check(PyList_SetItem(rows.ptr(), i, row));
        for (Py_ssize_t j = 0; j < width; ++j) {
            PyObject *v = by_position[static_cast<std::size_t>(j)]->cell(i);
            if (!v) throw nb::python_error();
            int r = PyDict_SetItem(row, PyList_GET_ITEM(keys.ptr(), j), v);
            Py_DECREF(v);
            check(r);
        }
    }
    return rows;
}

// ---------------------------------------------------------------- conversions

// The factory's rows: a frame becomes its converted records; a list (the
// records included) has its dictionaries converted in place and stays the
// very list given. Anything else is kept as it is.
inline nb::object factory_rows(const Libraries &lib, nb::handle value, Missing mode) {
    if (is_frame(lib, value)) return frame_records(lib, value, mode);
    if (PyList_Check(value.ptr())) convert_rows_in_place(lib, value, mode);
    return nb::borrow(value);
}

// The rows of an update: a frame's records blanked; a list copied, each
// dictionary into a new blanked one (the caller's rows stay as they were);
// anything else kept as it is.
inline nb::object update_rows(const Libraries &lib, nb::handle value) {
    if (is_frame(lib, value)) return frame_records(lib, value, Missing::blank);
    if (!PyList_Check(value.ptr())) return nb::borrow(value);
    nb::object source = nb::borrow(value);
    Py_ssize_t n = PyList_GET_SIZE(source.ptr());
    nb::object fresh = steal_checked(PyList_New(0));
    for (Py_ssize_t i = 0; i < n && i < PyList_GET_SIZE(source.ptr()); ++i) {
        nb::object item = nb::borrow(PyList_GET_ITEM(source.ptr(), i));
        nb::object stored = PyDict_Check(item.ptr()) ? converted_copy(lib, item.ptr(), Missing::blank) : item;
        check(PyList_Append(fresh.ptr(), stored.ptr()));
    }
    return fresh;
}

inline bool is_nonempty_list(nb::handle value) {
    return PyList_Check(value.ptr()) && PyList_GET_SIZE(value.ptr()) > 0;
}

// ---------------------------------------------------------------- columns

// A header text from a row key: the key capitalised (first character upper
// case, the rest lower case); a key that is not text is capitalised as its
// text, so that frames with integer column labels still get headers.
inline nb::object column_label(nb::handle column_key) {
    static PyObject *capitalize = interned("capitalize");
    nb::object text = PyUnicode_Check(column_key.ptr()) ? nb::borrow(column_key)
                                                        : steal_checked(PyObject_Str(column_key.ptr()));
    return steal_checked(PyObject_CallMethodNoArgs(text.ptr(), capitalize));
}

// One descriptor per key of the row, in its key order: prop, label,
// sortable False. A first row that is not a dictionary gives no columns.
inline nb::list derived_columns(nb::handle row) {
    static PyObject *prop = interned("prop"), *label = interned("label"), *sortable = interned("sortable");
    nb::list columns;
    if (!PyDict_Check(row.ptr())) return columns;
    nb::object keys = steal_checked(PySequence_List(row.ptr()));
    for (nb::handle k : keys) {
        nb::dict column;
        check(PyDict_SetItem(column.ptr(), prop, k.ptr()));
        check(PyDict_SetItem(column.ptr(), label, column_label(k).ptr()));
        check(PyDict_SetItem(column.ptr(), sortable, Py_False));
        columns.append(column);
    }
    return columns;
}

// The first row of non-empty rows that can be indexed, else nothing.
inline nb::object first_row(nb::handle rows) {
    if (!truthy(rows)) return {};
    if (PyList_Check(rows.ptr()) || PyTuple_Check(rows.ptr()) || PySequence_Check(rows.ptr()))
        if (!PyDict_Check(rows.ptr())) return steal_checked(PySequence_GetItem(rows.ptr(), 0));
    return {};
}

constexpr const char *kRowsWanted = "table(): table_data should be a list of row dictionaries or a data frame";

// Rows with no truth value (a Series, an array): the ValueError names the
// factory and what it wants, and keeps the library's own text after that and
// as its cause.
[[noreturn]] inline void raise_rows_without_truth(nb::handle rows, nb::python_error &e) {
    e.restore();
    nb::object cause = fetch_error();
    nb::object text = text_of(cause);
    nb::object exc = steal_checked(PyObject_CallFunction(
        PyExc_ValueError, "N",
        PyUnicode_FromFormat("%s, not %s: %U", kRowsWanted, Py_TYPE(rows.ptr())->tp_name, text.ptr())));
    PyException_SetCause(exc.ptr(), cause.release().ptr());
    raise_object(exc);
}

// The factory's columns: the given list when non-empty, else derived from
// the first row, else none.
inline nb::object factory_columns(nb::handle given, nb::handle rows) {
    if (truthy(given)) return nb::borrow(given);
    nb::object first;
    try {
        first = first_row(rows);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ValueError)) throw;
        raise_rows_without_truth(rows, e);
    }
    if (!first.is_valid()) return nb::list();
    return derived_columns(first);
}

// Rows the table cannot show (a number, a dictionary of columns, a text,
// rows that are lists) are kept as given, and the table stays empty; a
// warning tells the console why, at the caller's line.
inline void warn_unless_rows(nb::handle rows) {
    PyObject *o = rows.ptr();
    PyTypeObject *type = Py_TYPE(o);
    int warned = 0;
    if (rows.is_none()) return;
    if (PyDict_Check(o))
        warned = PyErr_WarnFormat(PyExc_UserWarning, 1,
                                  "%s, not %s (pandas.DataFrame() makes a data frame of a dictionary of "
                                  "columns); the table shows no rows", kRowsWanted, type->tp_name);
    else if (PyUnicode_Check(o) || PyBytes_Check(o) || (type->tp_iter == nullptr && !PySequence_Check(o)))
        warned = PyErr_WarnFormat(PyExc_UserWarning, 1, "%s, not %s; the table shows no rows", kRowsWanted,
                                  type->tp_name);
    else if (PyObject *first = first_item_unless_dict(rows))
        warned = PyErr_WarnFormat(PyExc_UserWarning, 1,
                                  "table(): each row should be a dictionary of column values, not %s; "
                                  "the table shows no columns", Py_TYPE(first)->tp_name);
    check(warned);
}

// ---------------------------------------------------------------- width style

inline bool has_unit(nb::handle width) {
    if (!PyUnicode_Check(width.ptr())) return false;
    for (const char *unit : {"%", "px", "em", "rem"})
        if (contains(width, unit)) return true;
    return false;
}

inline nb::object css_length(nb::handle width) {
    if (has_unit(width)) return nb::borrow(width);
    return steal_checked(PyUnicode_FromFormat("%Spx", width.ptr()));
}

inline nb::object width_style(nb::handle width, nb::handle style) {
    bool has_width = truthy(width), has_style = truthy(style);
    if (has_width && has_style) {
        if (contains(style, "width")) return nb::borrow(style);
        return steal_checked(PyUnicode_FromFormat("%S; width: %S", style.ptr(), css_length(width).ptr()));
    }
    if (has_width) return steal_checked(PyUnicode_FromFormat("width: %S", css_length(width).ptr()));
    if (!has_style) return nb::str("width: 100%");
    return nb::borrow(style);
}

// ---------------------------------------------------------------- factory helpers

// data[name] = value, and the same object under `name` in data["options"].
inline void set_mirrored(nb::dict data, nb::dict options, const char *name, nb::handle value) {
    check(PyDict_SetItemString(data.ptr(), name, value.ptr()));
    check(PyDict_SetItemString(options.ptr(), name, value.ptr()));
}

// The rows as input selection gives them: the positional rows unless None,
// else the keyword `tableData`, else the keyword `data`, else a new list.
inline nb::object input_rows(nb::handle table_data, nb::dict kw) {
    if (!table_data.is_none()) return nb::borrow(table_data);
    if (has_option(kw, "tableData")) return option(kw, "tableData", Py_None);
    if (has_option(kw, "data")) return option(kw, "data", Py_None);
    return nb::list();
}

// A closure named "table.<locals>.<name>" of the calling module.
inline nb::object closure(const char *name, std::vector<Param> params, std::vector<nb::object> captures,
                          Impl impl, const char *doc = nullptr) {
    return kit::closure(this_module().name, "table", name, std::move(params), std::move(captures), std::move(impl),
                        doc);
}

// The row-click handler: the application callback (when set) gets the event.
inline nb::object row_click_handler(nb::handle callback) {
    return closure("myonrowclick", {arg("event")}, {nb::borrow(callback)}, [](Call &c) -> nb::object {
        nb::handle callback = c.capture(0);
        if (truthy(callback)) callbacks::call(callback, c[0]);
        return nb::none();
    });
}

// The options both tables read in the same order, each with its mirror:
// border (and, for the newer table, its copy `_border`), row_class_name, stripe.
inline void set_leading_options(nb::dict data, nb::dict options, nb::dict kw, bool border_copy) {
    nb::object border = option(kw, "border", Py_False);
    set_mirrored(data, options, "border", border);
    if (border_copy) check(PyDict_SetItemString(data.ptr(), "_border", border.ptr()));
    set_mirrored(data, options, "row_class_name", option(kw, "row_class_name", empty_text()));
    set_mirrored(data, options, "stripe", option(kw, "stripe", Py_False));
}

// _css, show_overflow_tooltip, show_selection, height, width,
// highlight_current_row and fixed_columns, each with its mirror.
inline void set_display_options(nb::dict data, nb::dict options, nb::dict kw) {
    nb::object empty = empty_text();
    set_mirrored(data, options, "_css", option(kw, "_css", empty));
    set_mirrored(data, options, "show_overflow_tooltip", option(kw, "show_overflow_tooltip", Py_False));
    set_mirrored(data, options, "show_selection", option(kw, "show_selection", Py_False));
    set_mirrored(data, options, "height", option(kw, "height", empty));
    set_mirrored(data, options, "width", option(kw, "width", empty));
    set_mirrored(data, options, "highlight_current_row", option(kw, "highlight_current_row", Py_False));
    set_mirrored(data, options, "fixed_columns", option(kw, "fixed_columns", nb::list()));
}

inline void set_layout_options(nb::dict data, nb::dict options, nb::dict kw) {
    set_mirrored(data, options, "testme", option(kw, "testme", empty_text()));
    set_mirrored(data, options, "table_layout", option(kw, "table_layout", nb::str("auto")));
}

inline void set_render_key_and_style(nb::dict data, nb::dict options, nb::dict kw) {
    set_mirrored(data, options, "render_key", nb::int_(0));
    nb::object width = data["width"];
    set_mirrored(data, options, "style", width_style(width, option(kw, "style", empty_text())));
}

// Whether a key is "tableData" (by equality, as a dictionary compares keys).
inline bool is_rows_key(nb::handle k) {
    static PyObject *rows_key = interned("tableData");
    if (k.ptr() == rows_key) return true;
    if (PyUnicode_CheckExact(k.ptr())) return PyUnicode_Compare(k.ptr(), rows_key) == 0;
    return check(PyObject_RichCompareBool(k.ptr(), rows_key, Py_EQ)) != 0;
}

// ---------------------------------------------------------------- commands

// send_message("call_method", {"cid", "method": "eval_js", "args", "script"})
// through the module's `send_message`, read at each call.
inline void send_table_script(nb::handle widget, nb::handle args, const char *script) {
    nb::dict payload;
    payload["cid"] = widget.attr("id");
    payload["method"] = "eval_js";
    payload["args"] = args;
    payload["script"] = script;
    global("send_message")("call_method", payload);
}

struct Commands {
    nb::object set_current, clear_selection, toggle_all_selection;
};

inline Commands table_commands(nb::handle widget) {
    std::vector<nb::object> held{nb::borrow(widget)};
    Commands out;
    out.set_current = closure("setCurrent", {arg("rowIndex")}, held, [](Call &c) -> nb::object {
        nb::dict args;
        args["rowIndex"] = c[0];
        send_table_script(c.capture(0), args,
                          "inner_refs.myTableRef.setCurrentRow(inner_refs.myTableRef.data[rowIndex]);");
        return nb::none();
    });
    out.clear_selection = closure("clearSelection", {}, held, [](Call &c) -> nb::object {
        send_table_script(c.capture(0), nb::dict(), "inner_refs.myTableRef.clearSelection();");
        return nb::none();
    });
    out.toggle_all_selection = closure("toggleAllSelection", {}, held, [](Call &c) -> nb::object {
        send_table_script(c.capture(0), nb::dict(), "inner_refs.myTableRef.toggleAllSelection();");
        return nb::none();
    });
    return out;
}

// Attaches one method to the widget: a callable assigned to a widget stays
// an attribute of the object itself.
inline void attach(nb::handle widget, const char *name, nb::handle fn) {
    check(PyObject_SetAttrString(widget.ptr(), name, fn.ptr()));
}

// ---------------------------------------------------------------- the widget's data

// `widget.data`: the property read, which pushes pending changes first.
inline nb::object widget_data(nb::handle widget) {
    static PyObject *data = interned("data");
    return steal_checked(PyObject_GetAttr(widget.ptr(), data));
}

// `widget.data[name] = value`
inline void write_data(nb::handle widget, const char *name, nb::handle value) {
    set_item(widget_data(widget), name, value);
}

// `mapping.get("render_key", 0) + 1`
inline nb::object next_render_key(nb::handle mapping) {
    static PyObject *render_key = interned("render_key"), *get = interned("get");
    nb::object zero = nb::int_(0), one = nb::int_(1);
    nb::object current = steal_checked(PyObject_CallMethodObjArgs(mapping.ptr(), get, render_key, zero.ptr(), nullptr));
    return steal_checked(PyNumber_Add(current.ptr(), one.ptr()));
}

// `widget.data["render_key"] = widget.data.get("render_key", 0) + 1`
inline void raise_render_key(nb::handle widget) {
    nb::object next = next_render_key(widget_data(widget));
    write_data(widget, "render_key", next);
}

// Whether `updateData` treats its argument as having no rows: a frame's
// `empty`, else the negated truth of the value.
inline bool update_is_empty(const Libraries &lib, nb::handle value) {
    if (is_frame(lib, value)) return truthy(value.attr("empty"));
    return !truthy(value);
}

// The path of `updateData` without rows: no columns, no rows, a new render
// key, and a zero total in the pagination settings when there are some.
inline void clear_rows(nb::handle widget) {
    static PyObject *pagination = interned("pagination"), *total = interned("total");
    write_data(widget, "columns", nb::list());
    write_data(widget, "tableData", nb::list());
    raise_render_key(widget);
    if (check(PySequence_Contains(widget_data(widget).ptr(), pagination))) {
        nb::object settings = steal_checked(PyObject_GetItem(widget_data(widget).ptr(), pagination));
        nb::object zero = nb::int_(0);
        check(PyObject_SetItem(settings.ptr(), total, zero.ptr()));
    }
}

// After rows were written: the columns of their first row (none when they
// are not a non-empty list) and a new render key.
inline void replace_columns(nb::handle widget, nb::handle rows) {
    nb::object columns = is_nonempty_list(rows) ? nb::object(derived_columns(PyList_GET_ITEM(rows.ptr(), 0)))
                                                : nb::object(nb::list());
    write_data(widget, "columns", columns);
    raise_render_key(widget);
}

// Builds the table's own dictionary from a plain copy of the widget's data
// and installs it through the `data` property's setter (a plain assignment
// of `data` would store a data item instead).
inline void install_table_dictionary(nb::handle widget, nb::handle table_dict_class) {
    static PyObject *data = interned("data"), *on_changed = interned("_on_data_changed");
    nb::object current = widget_data(widget);
    nb::object copy = steal_checked(PyDict_New());
    check(PyDict_Merge(copy.ptr(), current.ptr(), 1));
    nb::object callback = steal_checked(PyObject_GetAttr(widget.ptr(), on_changed));
    nb::object table_dict = table_dict_class(callback, copy);
    check(PyObject_GenericSetAttr(widget.ptr(), data, table_dict.ptr()));
}

// The widget object of a table: the template, the table's data and its
// handler table, through the module's `vuetify`.
inline nb::object make_table_widget(const std::string &template_text, nb::dict data, nb::dict handlers) {
    return global("vuetify")(py_text(template_text), nb::arg("data") = data, nb::arg("handlers") = handlers);
}

// The last steps of both factories: the commands, the table's own data
// dictionary, and the five methods attached in their order (`testme` calls
// `updateData` with its argument).
inline void finish_table(nb::handle widget, nb::handle table_dict_class, nb::handle update) {
    Commands commands = table_commands(widget);
    install_table_dictionary(widget, table_dict_class);
    nb::object testme = closure("testme", {arg("new_data")}, {nb::borrow(update)}, [](Call &c) -> nb::object {
        c.capture(0)(c[0]);
        return nb::none();
    });
    attach(widget, "setCurrent", commands.set_current);
    attach(widget, "clearSelection", commands.clear_selection);
    attach(widget, "toggleAllSelection", commands.toggle_all_selection);
    attach(widget, "updateData", update);
    attach(widget, "testme", testme);
}

// ---------------------------------------------------------------- templates

// The opening tag of the table, in three pieces around the attributes in
// which the two tables differ (the border, the text shown without rows).
constexpr const char *kTableOpening =
    "        <el-table\n"
    "            :key=\"data.render_key\"\n"
    "            :data=\"data.tableData\"\n"
    "            :style=\"data.style\"\n"
    "            ref=\"myTableRef\"\n";

constexpr const char *kTableSettings =
    "            :highlight-current-row=\"data.highlight_current_row\"\n"
    "            :table-layout=\"data.table_layout\"\n"
    "            :row-class-name=\"(row, rowIndex) =>{{{{ return invoke_js('row_class_name', row, rowIndex) }}}}\"\n"
    "            :stripe=\"data.stripe\"\n"
    "            :height=\"data.height\"\n"
    "            :show-overflow-tooltip=\"data.show_overflow_tooltip\"\n"
    "            :show-selection=\"data.show_selection\"\n";

constexpr const char *kTableRowClick =
    "            \\@row-click=\"(row, column, event) => onserver('onrowclick', row)\"\n"
    "        >\n";

// The columns of the table: the optional selection column, then one column
// per descriptor, whose cells go through `mycell` when it has a template.
constexpr const char *kColumnsMarkup =
    "            <el-table-column v-if=\"data.show_selection\" type=\"selection\" width=\"55\" />\n"
    "            <el-table-column\n"
    "                v-for=\"col in data.columns\"\n"
    "                :key=\"col.prop\"\n"
    "                :prop=\"col.prop\"\n"
    "                :label=\"col.label\"\n"
    "                :width=\"col.width || ''\"\n"
    "                :fixed=\"col.fixed || false\"\n"
    "                :show-overflow-tooltip=\"col.showOverflowTooltip || data.show_overflow_tooltip\"\n"
    "                :sortable=\"col.sortable || false\"\n"
    "            >\n"
    "                <template #default=\"scope\" v-if=\"col.customTemplate\">\n"
    "                    <mycell :item=\"scope.row\" :code=\"col.customTemplate\"></mycell>\n"
    "                </template>\n"
    "            </el-table-column>\n"
    "        </el-table>\n";

}  // namespace kit::tables
