// Dictionaries made as copies of a prepared table, their own values then
// put in place.
//
// A page's widgets make the same small dictionaries by the thousand (a
// component's record, its content and options, a label's data), each with
// the same keys in the same order. Copying a table of those keys is one
// block copied; storing the values afterwards key by key costs a lookup, a
// version bump and the watchers' check per item, several times the copy.
// A copy nobody else has seen yet can take its values in its entries
// directly: they are where the table had them, and no cache, watcher or
// iterator can know the copy.
//
// That needs the table's layout, which the C API does not give: it is read
// here for the interpreter this is built for, and checked once against a
// table built through the API before it is trusted (and again, key for key,
// on every copy written). Where the check fails, every value is stored the
// ordinary way (PyDict_SetItem), with the same result.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "errors.hpp"

namespace kit {
namespace nb = nanobind;

namespace dict_layout {

#if PY_VERSION_HEX >= 0x030D0000 && PY_VERSION_HEX < 0x030E0000 && !defined(Py_GIL_DISABLED)
inline constexpr bool known = true;
#else
inline constexpr bool known = false;
#endif

// The head of the interpreter's table of keys (3.13, default build),
// followed by its index table and then its entries in insertion order.
struct KeysHead {
    Py_ssize_t refcnt;
    std::uint8_t log2_size;
    std::uint8_t log2_index_bytes;
    std::uint8_t kind;  // 1: every key is an exact str (entries hold key and value only)
    std::uint32_t version;
    Py_ssize_t usable;
    Py_ssize_t nentries;
    char indices[8];
};

struct TextEntry {
    PyObject *key;
    PyObject *value;
};

inline constexpr std::uint8_t kTextKeys = 1;

// The entries of `dict` when it keeps its keys and values in one table of
// text keys with `count` entries in use and no deleted one; else null.
inline TextEntry *entries(PyObject *dict, Py_ssize_t count) {
    if constexpr (!known) return nullptr;
    auto *d = reinterpret_cast<PyDictObject *>(dict);
    if (d->ma_values || !d->ma_keys || d->ma_used != count) return nullptr;
    auto *head = reinterpret_cast<KeysHead *>(d->ma_keys);
    if (head->kind != kTextKeys || head->nentries != count || head->log2_size < 3 || head->log2_size > 40 ||
        head->log2_index_bytes < head->log2_size || head->log2_index_bytes > head->log2_size + 3)
        return nullptr;
    return reinterpret_cast<TextEntry *>(head->indices + (std::size_t{1} << head->log2_index_bytes));
}

// Whether the layout above is the interpreter's: a table built through the
// API is read back through it, key for key and value for value.
inline bool trusted() {
    static const bool answer = [] {
        PyObject *keys[3] = {PyUnicode_InternFromString("layout_a"), PyUnicode_InternFromString("layout_b"),
                             PyUnicode_InternFromString("layout_c")};
        PyObject *values[3] = {Py_None, Py_True, Py_False};
        PyObject *table = PyDict_New();
        bool ok = table && keys[0] && keys[1] && keys[2];
        for (int i = 0; ok && i < 3; ++i) ok = PyDict_SetItem(table, keys[i], values[i]) == 0;
        PyObject *copy = ok ? PyDict_Copy(table) : nullptr;
        for (PyObject *d : {table, copy}) {
            TextEntry *e = ok && d ? entries(d, 3) : nullptr;
            ok = e != nullptr;
            for (int i = 0; ok && i < 3; ++i) ok = e[i].key == keys[i] && e[i].value == values[i];
        }
        if (!ok) PyErr_Clear();
        Py_XDECREF(copy);
        Py_XDECREF(table);
        for (PyObject *k : keys) Py_XDECREF(k);
        return ok;
    }();
    return answer;
}

}  // namespace dict_layout

// Whether a value stored in a dict asks the collector to follow the dict
// (as the dict's own stores decide it).
inline bool needs_tracking(PyObject *value) {
    if (!PyObject_IS_GC(value)) return false;
    return !PyTuple_CheckExact(value) || PyObject_GC_IsTracked(value);
}

// A table of keys, each with the value a copy starts with. make() and fill()
// give a dict holding the keys in the table's order with the values given
// (null: the table's own). Keys are interned texts, kept for the process.
class DictTable {
  public:
    DictTable(std::initializer_list<std::pair<PyObject *, PyObject *>> items) {
        if (items.size() == 0) raise(PyExc_ValueError, "a dict table needs keys");
        table_ = check(PyDict_New());
        for (auto [key, value] : items) {
            check(PyDict_SetItem(table_, key, value));
            keys_.push_back(key);
            starts_.push_back(value);
        }
        direct_ = dict_layout::trusted() && dict_layout::entries(table_, size()) != nullptr;
    }

    Py_ssize_t size() const { return static_cast<Py_ssize_t>(keys_.size()); }
    PyObject *key(Py_ssize_t i) const { return keys_[static_cast<std::size_t>(i)]; }

    // A new dict (a new reference) holding `values` (size() of them).
    PyObject *make(PyObject *const *values) const {
        PyObject *d = check(PyDict_Copy(table_));
        if (put(d, values) < 0) {
            Py_DECREF(d);
            throw nb::python_error();
        }
        return d;
    }

    // The same into `target`, an empty dict of any dict class just made
    // (no code has seen it yet).
    void fill(PyObject *target, PyObject *const *values) const {
        check(PyDict_Update(target, table_));
        check(put(target, values));
    }

    // The table itself, for a caller that copies it another way (its copy
    // then takes its values through place()).
    PyObject *table() const { return table_; }

    // Puts `values` in `copy`, a copy of table() that no code has seen yet.
    void place(PyObject *copy, PyObject *const *values) const { check(put(copy, values)); }

  private:
    // 0, or -1 with the error set
    int put(PyObject *d, PyObject *const *values) const {
        Py_ssize_t n = size();
        dict_layout::TextEntry *e = direct_ ? dict_layout::entries(d, n) : nullptr;
        // a copy of the table holds its keys in its order (its entries
        // counted above): the ends tell a dict made otherwise
        if (e && (e[0].key != keys_.front() || e[n - 1].key != keys_.back())) e = nullptr;
        if (!e) {
            for (Py_ssize_t i = 0; i < n; ++i) {
                PyObject *v = values[i];
                if (v && v != starts_[static_cast<std::size_t>(i)] && PyDict_SetItem(d, key(i), v) < 0) return -1;
            }
            return 0;
        }
        bool track = false;
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject *v = values[i];
            if (!v || v == e[i].value) continue;
            PyObject *old = e[i].value;  // the table's own value: held by the table too
            e[i].value = Py_NewRef(v);
            Py_DECREF(old);
            track = track || needs_tracking(v);
        }
        if (track && !PyObject_GC_IsTracked(d)) PyObject_GC_Track(d);
        return 0;
    }

    PyObject *table_ = nullptr;  // strong, kept for the process
    std::vector<PyObject *> keys_, starts_;  // borrowed from the table
    bool direct_ = false;
};

}  // namespace kit
