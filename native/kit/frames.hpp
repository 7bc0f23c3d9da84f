// The text of the frames sent to the browser: one encoder for the main API's
// outgoing channel and for the server's own sends.
//
// The text is what json.dumps(frame, default=lambda o: True) gives — ASCII
// escapes, ", " and ": ", keys in insertion order, int/float/bool/None keys
// as text, any value JSON has no form for as true, the interpreter's own
// int and float forms, its errors for circular references, bad keys and
// depth — written straight into one buffer, with three differences:
// - NaN and the infinities go out as null: a browser's JSON.parse rejects
//   the bare tokens json.dumps writes, and the whole frame would be lost;
//   pandas' missing values (NA, NaT) and numpy's masked items too;
// - numpy's values, pandas' Series and Index, Decimals, dates and times go
//   out as the numbers, lists and ISO texts they stand for, not as true;
// - a large list or dictionary met a second time in one frame (a table's
//   rows sit in its data and again in the data's options mirror) is written
//   once: the later place holds null, and the frame's item "refs" lists
//   [path of that place, path of the first one], each path the keys and
//   indexes from the frame down. The front end puts the very same object
//   at both places before it reads the frame. A list the encoder makes
//   from a library's value is always written whole.
#pragma once

#include <nanobind/nanobind.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "errors.hpp"
#include "pyutil.hpp"

namespace kit::frames {
namespace nb = nanobind;

// Containers with fewer items than this are written again where they
// repeat: a reference would cost as much as the copy.
constexpr Py_ssize_t kSharedAtLeast = 32;

// float.__repr__ from the shortest digits that read back as the same
// double: positional between 1e-4 and 1e16, else d.ddde±XX.
inline void append_float_repr(std::string &out, double v) {
    char digits[32];
    auto res = std::to_chars(digits, digits + sizeof digits, v, std::chars_format::scientific);
    std::string_view sci(digits, static_cast<std::size_t>(res.ptr - digits));
    std::size_t at = 0;
    if (sci[0] == '-') {
        out.push_back('-');
        at = 1;
    }
    std::size_t e = sci.find('e');
    char mantissa[24];
    std::size_t n = 0;
    for (std::size_t i = at; i < e; ++i)
        if (sci[i] != '.') mantissa[n++] = sci[i];
    int exp10 = 0;
    std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp10);
    int point = exp10 + 1;  // digits before the decimal point
    if (point > -4 && point <= 16) {
        if (point <= 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-point), '0');
            out.append(mantissa, n);
        } else if (static_cast<std::size_t>(point) >= n) {
            out.append(mantissa, n);
            out.append(static_cast<std::size_t>(point) - n, '0');
            out += ".0";
        } else {
            out.append(mantissa, static_cast<std::size_t>(point));
            out.push_back('.');
            out.append(mantissa + point, n - static_cast<std::size_t>(point));
        }
        return;
    }
    out.push_back(mantissa[0]);
    if (n > 1) {
        out.push_back('.');
        out.append(mantissa + 1, n - 1);
    }
    out.push_back('e');
    out.push_back(exp10 < 0 ? '-' : '+');
    int magnitude = exp10 < 0 ? -exp10 : exp10;
    if (magnitude < 10) out.push_back('0');
    char exp_text[8];
    auto written = std::to_chars(exp_text, exp_text + sizeof exp_text, magnitude);
    out.append(exp_text, static_cast<std::size_t>(written.ptr - exp_text));
}

// A dict subclass whose items() is dict's own (a widget's data dictionary):
// its items are what the dict holds, read as they are. The answer for a
// type holds while its version tag stays (a change to it or its bases
// gives a new one).
inline bool items_are_dicts_own(PyTypeObject *type) {
    static PyObject *name = interned("items");
    static PyObject *dicts_own = check(PyObject_GetAttr(reinterpret_cast<PyObject *>(&PyDict_Type), name));
    static ClassAnswer kept;  // read and written with the GIL held
    bool answer = false;
    if (kept.known(type, &answer)) return answer;
    PyObject *found = nullptr;
    PyObject *mro = type->tp_mro;
    for (Py_ssize_t i = 0, n = mro ? PyTuple_GET_SIZE(mro) : 0; i < n && !found; ++i) {
        // a static type keeps its dict apart from tp_dict: asked for it
        nb::object own = nb::steal(PyType_GetDict(reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro, i))));
        found = own.is_valid() ? PyDict_GetItemWithError(own.ptr(), name) : nullptr;
        if (!found && PyErr_Occurred()) throw nb::python_error();
    }
    return kept.keep(type, found == dicts_own);
}

// A class of pandas' or numpy's own with a tolist(): a Series, an Index, an
// array (a chart's x=df["day"], y=df.index), a masked array (its masked
// items become None). numpy's built-in types are known by their tp_name;
// these are classes written in Python, named in their __module__. An error
// reading them that is not an ordinary one goes on.
inline bool reads_as_library_sequence(PyTypeObject *type) {
    static PyObject *module_key = interned("__module__"), *tolist = interned("tolist");
    PyObject *module = nullptr;
    if (PyDict_GetItemRef(type->tp_dict, module_key, &module) < 0) throw nb::python_error();
    nb::object held = nb::steal(module);
    if (!module || !PyUnicode_Check(module)) return false;
    // "pandas" for the public classes (Series, Index), "pandas.core..." for
    // the others, "numpy.ma.core" for the masked array
    Py_ssize_t size = 0;
    const char *name = PyUnicode_AsUTF8AndSize(module, &size);
    if (!name) throw nb::python_error();
    std::string_view text(name, static_cast<std::size_t>(size));
    if (text != "pandas" && !text.starts_with("pandas.") && !text.starts_with("numpy.")) return false;
    int found = PyObject_HasAttrWithError(reinterpret_cast<PyObject *>(type), tolist);
    if (found < 0) throw nb::python_error();
    return found == 1;
}

// The answer kept for the class asked last (a column's values are of one).
inline bool is_library_sequence(PyTypeObject *type) {
    if (!(type->tp_flags & Py_TPFLAGS_HEAPTYPE)) return false;
    static ClassAnswer kept;
    bool answer = false;
    if (kept.known(type, &answer)) return answer;
    return kept.keep(type, reads_as_library_sequence(type));
}

// pandas' missing values: pd.NA (the empty cell of an Int64, boolean or
// string column) and pd.NaT. They go out as null, as NaN does. pandas is
// looked for only when a value has the type name of one of them: the
// package's deferred pandas module would be loaded by the look itself
// (numpy's threads and all) at the first frame of an app that never uses it.
inline bool is_pandas_missing(PyObject *obj) {
    static PyObject *na = nullptr, *nat = nullptr;
    if (!na) {
        const char *name = Py_TYPE(obj)->tp_name;
        if (std::strcmp(name, "NAType") != 0 && std::strcmp(name, "NaTType") != 0) return false;
        static PyObject *pandas_name = interned("pandas");
        PyObject *pandas = PyImport_GetModule(pandas_name);
        if (!pandas) {
            if (PyErr_Occurred()) throw nb::python_error();
            return false;
        }
        nb::object held = nb::steal(pandas);
        PyObject *found_na = nullptr, *found_nat = nullptr;
        // a pandas still being imported has neither yet
        if (PyObject_GetOptionalAttrString(pandas, "NA", &found_na) < 0 ||
            PyObject_GetOptionalAttrString(pandas, "NaT", &found_nat) < 0) {
            Py_XDECREF(found_na);
            throw nb::python_error();
        }
        if (!found_na || !found_nat) {
            Py_XDECREF(found_na);
            Py_XDECREF(found_nat);
            return false;
        }
        na = found_na;  // kept for the life of the process, as pandas keeps them
        nat = found_nat;
    }
    return obj == na || obj == nat;
}

// An object the encoder writes as `true` whatever it holds: not one of
// JSON's own kinds (None, bool, int, float, str, list, tuple, dict and their
// subclasses) and not one written by its value (numpy's and pandas' values,
// pandas' missing values, Decimal, dates and times).
inline bool written_as_true(PyObject *obj) {
    if (obj == Py_None || PyBool_Check(obj) || PyLong_Check(obj) || PyFloat_Check(obj) || PyUnicode_Check(obj) ||
        PyList_Check(obj) || PyTuple_Check(obj) || PyDict_Check(obj))
        return false;
    PyTypeObject *type = Py_TYPE(obj);
    if (std::strncmp(type->tp_name, "numpy.", 6) == 0 || std::strcmp(type->tp_name, "decimal.Decimal") == 0 ||
        is_library_sequence(type) || is_pandas_missing(obj))
        return false;
    PyObject *mro = type->tp_mro;
    for (Py_ssize_t i = 0, n = mro ? PyTuple_GET_SIZE(mro) : 0; i < n; ++i) {
        const char *name = reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro, i))->tp_name;
        if (std::strcmp(name, "datetime.date") == 0 || std::strcmp(name, "datetime.time") == 0) return false;
    }
    return true;
}

class JsonWriter {
public:
    JsonWriter() { out_.reserve(1 << 12); }

    // Ready for the next frame, keeping the buffers (a huge one is let go).
    void reset() {
        if (out_.capacity() > kKeptCapacity) std::string().swap(out_);
        out_.clear();
        open_.clear();
        deep_open_.clear();
        path_.clear();
        written_.clear();
        refs_.clear();
        unshared_ = 0;
        std::vector<nb::object> gone;  // let go last: freeing them may run code
        gone.swap(held_);
    }

    void value(PyObject *obj) {
        if (obj == Py_None) put("null");
        else if (obj == Py_True) put("true");
        else if (obj == Py_False) put("false");
        else if (PyUnicode_Check(obj)) string(obj);
        else if (PyLong_Check(obj)) integer(obj);
        else if (PyFloat_Check(obj)) number(PyFloat_AS_DOUBLE(obj), "null");
        else if (PyList_Check(obj) || PyTuple_Check(obj)) array(obj);
        else if (PyDict_Check(obj)) object(obj);
        else other(obj);
    }

    // A frame: the dictionary, and its "refs" item when something repeated.
    void frame(PyObject *dict) {
        value(dict);
        with_refs();
    }

    // The frame's "refs" item when something repeated.
    void with_refs() {
        if (refs_.empty() || out_.empty() || out_.back() != '}') return;
        out_.pop_back();
        put(", \"refs\": [");
        out_ += refs_;
        put("]}");
    }

    // The frame {"type": "server_mutation", "mutations": ..., "components": ...}
    // written as frame() writes that dict, without making it.
    void mutation_frame(PyObject *mutations, PyObject *components) {
        {
            Level level(*this, nullptr);  // the frame's own level: its items nest as deep as in the dict
            put("{\"type\": \"server_mutation\", ");
            top_item("\"mutations\"", mutations);
            put(", ");
            top_item("\"components\"", components);
            out_.push_back('}');
        }
        with_refs();
    }

    // The frame {"type": "server_mutation", "mutations": mutations,
    // "components": {cid: {"set": {key: value, ...}}}} of one record's
    // changed data items (`set`: (key, value) pairs), written as
    // mutation_frame() writes those dicts, without making them: the same
    // text, nesting depth and references.
    template <class Pairs>
    void data_set_frame(PyObject *mutations, PyObject *cid, const Pairs &set) {
        {
            Level frame_level(*this, nullptr);
            put("{\"type\": \"server_mutation\", ");
            top_item("\"mutations\"", mutations);
            put(", ");
            std::size_t components_at = out_.size();
            put("\"components\": ");
            path_.push_back({components_at, sizeof "\"components\"" - 1, 0});
            {
                Level components(*this, nullptr);
                out_.push_back('{');
                std::size_t cid_at = out_.size();
                key(cid);
                path_.push_back({cid_at, out_.size() - cid_at, 0});
                put(": ");
                {
                    Level record(*this, nullptr);
                    std::size_t set_at = out_.size() + 1;
                    put("{\"set\": ");
                    path_.push_back({set_at, sizeof "\"set\"" - 1, 0});
                    if (set.empty()) {
                        put("{}");
                    } else {
                        Level items(*this, nullptr);
                        out_.push_back('{');
                        bool first = true;
                        for (const auto &[k, v] : set) {
                            member(first, k.ptr(), v.ptr());
                            first = false;
                        }
                        out_.push_back('}');
                    }
                    path_.pop_back();
                    out_.push_back('}');
                }
                path_.pop_back();
                out_.push_back('}');
            }
            path_.pop_back();
            out_.push_back('}');
        }
        with_refs();
    }

    nb::object text() const {
        PyObject *result = PyUnicode_New(static_cast<Py_ssize_t>(out_.size()), 127);
        if (!result) throw nb::python_error();
        std::memcpy(PyUnicode_DATA(result), out_.data(), out_.size());
        return nb::steal(result);
    }

private:
    static constexpr std::size_t kKeptCapacity = 1 << 20;
    std::string out_;
    // containers being written (circular check), outermost first: looked
    // through directly while few, through a set once the nesting is deep (a
    // list alone would make a structure nested to the recursion limit cost
    // depth² comparisons)
    static constexpr std::size_t kLinearDepth = 16;
    std::vector<PyObject *> open_;
    std::unordered_set<PyObject *> deep_open_;

    template <std::size_t N>
    void put(const char (&text)[N]) {
        out_.append(text, N - 1);
    }

    bool is_open(PyObject *container) const {
        if (open_.size() <= kLinearDepth) {
            for (PyObject *o : open_)
                if (o == container) return true;
            return false;
        }
        return deep_open_.contains(container);
    }

    void open(PyObject *container) {
        open_.push_back(container);
        if (open_.size() == kLinearDepth + 1) deep_open_.insert(open_.begin(), open_.end());
        else if (open_.size() > kLinearDepth) deep_open_.insert(container);
    }

    void close() {
        if (open_.size() > kLinearDepth) {
            if (open_.size() == kLinearDepth + 1) deep_open_.clear();
            else deep_open_.erase(open_.back());
        }
        open_.pop_back();
    }
    // the way down to what is being written: a key's text in out_, or an index
    struct Step {
        std::size_t key_at, key_len;  // key_len 0: an index
        Py_ssize_t index;
    };
    std::vector<Step> path_;
    std::unordered_map<PyObject *, std::string> written_;  // large containers: where they first went
    std::vector<nb::object> held_;                          // ...each held while the frame is written
    int unshared_ = 0;  // inside a value converted from a library's object
    std::string refs_;

    struct Level {
        JsonWriter &w;
        PyObject *container;
        Level(JsonWriter &writer, PyObject *open) : w(writer), container(open) {
            if (Py_EnterRecursiveCall(" while encoding a JSON object")) throw nb::python_error();
            w.open(container);
        }
        ~Level() {
            w.close();
            Py_LeaveRecursiveCall();
        }
    };

    std::string path_text() const {
        std::string text = "[";
        for (std::size_t i = 0; i < path_.size(); ++i) {
            if (i) text += ", ";
            const Step &s = path_[i];
            if (s.key_len) text.append(out_, s.key_at, s.key_len);
            else text += std::to_string(s.index);
        }
        text += "]";
        return text;
    }

    // Before writing a container's items: false when it was written already
    // in this frame (null and a reference written instead).
    bool first_time(PyObject *container, Py_ssize_t size) {
        if (is_open(container)) kit::raise(PyExc_ValueError, "Circular reference detected");
        if (size < kSharedAtLeast || unshared_) return true;
        auto [at, fresh] = written_.try_emplace(container);
        if (fresh) {
            at->second = path_text();
            // held to the frame's end: Python code the encoder runs (a
            // conversion, a subclass's items()) may free what it made, and
            // another container at that address is not this one
            held_.push_back(nb::borrow(container));
            return true;
        }
        if (!refs_.empty()) refs_ += ", ";
        refs_ += "[";
        refs_ += path_text();
        refs_ += ", ";
        refs_ += at->second;
        refs_ += "]";
        put("null");
        return false;
    }

    static bool is_container(PyObject *v) {
        return PyList_Check(v) || PyTuple_Check(v) || PyDict_Check(v);
    }

    // Anything else goes out as true, as json.dumps with a default of True
    // writes it; but the numbers and moments apps take from numpy, decimal
    // and datetime (pandas' Timestamp is one) would then show as "true", so
    // they go out as what they stand for.
    void other(PyObject *obj) {
        nb::object plain = plain_form(obj);
        if (!plain.is_valid()) {
            put("true");
        } else if (is_container(plain.ptr())) {
            // made just now (it has no place on the path, and its lists
            // are new): written whole, never as a reference
            ++unshared_;
            struct Inside {
                int &depth;
                ~Inside() { --depth; }
            } again{unshared_};
            value(plain.ptr());
        } else {
            value(plain.ptr());
        }
    }

    static bool derives_from(PyTypeObject *type, const char *name) {
        PyObject *mro = type->tp_mro;
        for (Py_ssize_t i = 0, n = mro ? PyTuple_GET_SIZE(mro) : 0; i < n; ++i)
            if (std::strcmp(reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro, i))->tp_name, name) == 0)
                return true;
        return false;
    }

    // pandas' missing values as None, numpy's values as their tolist() (a
    // scalar's Python number, an array's nested lists, a masked array's with
    // None where masked), pandas' Series, Index and arrays as theirs, a
    // Decimal as its float, a date or a time as its
    // isoformat() text; nothing for other objects, or when the conversion
    // fails with an ordinary error.
    static nb::object plain_form(PyObject *obj) {
        PyTypeObject *type = Py_TYPE(obj);
        PyObject *result = nullptr;
        if (is_pandas_missing(obj)) return nb::none();
        if (std::strncmp(type->tp_name, "numpy.", 6) == 0 || is_library_sequence(type))
            result = PyObject_CallMethod(obj, "tolist", nullptr);
        else if (std::strcmp(type->tp_name, "decimal.Decimal") == 0)
            result = PyNumber_Float(obj);
        else if (derives_from(type, "datetime.date") || derives_from(type, "datetime.time"))
            result = PyObject_CallMethod(obj, "isoformat", nullptr);
        else
            return {};
        if (!result) {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
            PyErr_Clear();
            return {};
        }
        return nb::steal(result);
    }

    void string(PyObject *text) {
        Py_ssize_t n = PyUnicode_GET_LENGTH(text);
        out_.push_back('"');
        if (PyUnicode_IS_ASCII(text)) {
            // runs of characters that need no escape go in as blocks
            const char *s = static_cast<const char *>(PyUnicode_DATA(text));
            Py_ssize_t start = 0;
            for (Py_ssize_t i = 0; i < n; ++i) {
                unsigned char c = static_cast<unsigned char>(s[i]);
                if (c >= ' ' && c != '\\' && c != '"' && c != 0x7f) continue;
                out_.append(s + start, static_cast<std::size_t>(i - start));
                escape(c);
                start = i + 1;
            }
            out_.append(s + start, static_cast<std::size_t>(n - start));
        } else {
            int kind = PyUnicode_KIND(text);
            const void *data = PyUnicode_DATA(text);
            for (Py_ssize_t i = 0; i < n; ++i) {
                Py_UCS4 c = PyUnicode_READ(kind, data, i);
                if (c >= ' ' && c <= '~' && c != '\\' && c != '"') out_.push_back(static_cast<char>(c));
                else escape(c);
            }
        }
        out_.push_back('"');
    }

    void escape(Py_UCS4 c) {
        static const char hex[] = "0123456789abcdef";
        out_.push_back('\\');
        switch (c) {
            case '\\': out_.push_back('\\'); return;
            case '"': out_.push_back('"'); return;
            case '\b': out_.push_back('b'); return;
            case '\f': out_.push_back('f'); return;
            case '\n': out_.push_back('n'); return;
            case '\r': out_.push_back('r'); return;
            case '\t': out_.push_back('t'); return;
            default: break;
        }
        if (c >= 0x10000) {
            Py_UCS4 v = c - 0x10000;
            Py_UCS4 high = 0xd800 | ((v >> 10) & 0x3ff);
            out_ += 'u';
            for (int shift = 12; shift >= 0; shift -= 4) out_.push_back(hex[(high >> shift) & 0xf]);
            put("\\");
            c = 0xdc00 | (v & 0x3ff);
        }
        out_.push_back('u');
        for (int shift = 12; shift >= 0; shift -= 4) out_.push_back(hex[(c >> shift) & 0xf]);
    }

    void ascii_text(PyObject *text) {  // the ASCII result of a repr
        Py_ssize_t n = 0;
        const char *s = PyUnicode_AsUTF8AndSize(text, &n);
        if (!s) throw nb::python_error();
        out_.append(s, static_cast<std::size_t>(n));
    }

    void integer(PyObject *obj) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
        if (v == -1 && PyErr_Occurred()) throw nb::python_error();
        if (!overflow) {
            char digits[24];
            auto res = std::to_chars(digits, digits + sizeof digits, v);
            out_.append(digits, static_cast<std::size_t>(res.ptr - digits));
            return;
        }
        // int.__repr__, also for subclasses, with its limits on digits
        nb::object text = nb::steal(kit::check(PyLong_Type.tp_repr(obj)));
        ascii_text(text.ptr());
    }

    // float.__repr__ for finite values; `non_finite` otherwise ("null" for a
    // value, the NaN/Infinity names for a key, as json writes keys)
    void number(double v, const char *non_finite) {
        if (!std::isfinite(v)) {
            out_ += non_finite ? non_finite : (std::isnan(v) ? "NaN" : v > 0 ? "Infinity" : "-Infinity");
            return;
        }
        append_float_repr(out_, v);
    }

    // An item that is a container gets its step on the path.
    void item_value(PyObject *v, std::size_t key_at, std::size_t key_len, Py_ssize_t index) {
        if (!is_container(v)) {
            value(v);
            return;
        }
        path_.push_back({key_at, key_len, index});
        value(v);
        path_.pop_back();
    }

    // One container of n items: its empty brackets; or null and a reference
    // when this frame wrote it already; or its items between its brackets,
    // open (circular check, recursion depth) while they are written. Forced
    // into the recursive writer with its items' lambda: as a call of its own
    // it costs some 2.5 % more instructions on a large table.
    template <class Items>
    [[gnu::always_inline]] void container(PyObject *c, Py_ssize_t n, const char (&brackets)[3], Items &&write_items) {
        if (n == 0) {
            put(brackets);
            return;
        }
        if (!first_time(c, n)) return;
        Level level(*this, c);
        out_.push_back(brackets[0]);
        write_items();
        out_.push_back(brackets[1]);
    }

    void array(PyObject *seq) {
        container(seq, PySequence_Fast_GET_SIZE(seq), "[]", [&] [[gnu::always_inline]] {
            for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq); ++i) {
                if (i) put(", ");
                nb::object item = nb::borrow(PySequence_Fast_GET_ITEM(seq, i));
                item_value(item.ptr(), 0, 0, i);
            }
        });
    }

    void key(PyObject *k) {
        if (PyUnicode_Check(k)) {
            string(k);
            return;
        }
        out_.push_back('"');
        if (PyFloat_Check(k)) number(PyFloat_AS_DOUBLE(k), nullptr);
        else if (k == Py_True) put("true");
        else if (k == Py_False) put("false");
        else if (k == Py_None) put("null");
        else if (PyLong_Check(k)) integer(k);
        else
            kit::raise(PyExc_TypeError, "keys must be str, int, float, bool or None, not %.100s",
                       Py_TYPE(k)->tp_name);
        out_.push_back('"');
    }

    // An item of the frame under a key written as it is.
    template <std::size_t N>
    void top_item(const char (&quoted_key)[N], PyObject *v) {
        std::size_t key_at = out_.size();
        put(quoted_key);
        put(": ");
        item_value(v, key_at, N - 1, 0);
    }

    void member(bool first, PyObject *k, PyObject *v) {
        if (!first) put(", ");
        std::size_t key_at = out_.size();
        key(k);
        std::size_t key_len = out_.size() - key_at;
        put(": ");
        item_value(v, key_at, key_len, 0);
    }

    void object(PyObject *dict) {
        if (PyDict_GET_SIZE(dict) == 0 || PyDict_CheckExact(dict) || items_are_dicts_own(Py_TYPE(dict))) {
            container(dict, PyDict_GET_SIZE(dict), "{}", [&] [[gnu::always_inline]] {
                Py_ssize_t pos = 0;
                PyObject *k = nullptr, *v = nullptr;
                bool first = true;
                while (PyDict_Next(dict, &pos, &k, &v)) {
                    nb::object hold_key = nb::borrow(k), hold_value = nb::borrow(v);
                    member(first, k, v);
                    first = false;
                }
            });
            return;
        }
        // a dict subclass is written from its items(), as json does
        nb::object items = nb::steal(kit::check(PyMapping_Items(dict)));
        container(dict, PyList_GET_SIZE(items.ptr()), "{}", [&] [[gnu::always_inline]] {
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
                PyObject *pair = PyList_GET_ITEM(items.ptr(), i);
                if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2)
                    kit::raise(PyExc_ValueError, "items must return 2-tuples");
                member(i == 0, PyTuple_GET_ITEM(pair, 0), PyTuple_GET_ITEM(pair, 1));
            }
        });
    }
};

// The writer of this thread, its buffers kept from frame to frame; a frame
// asked for while another is being written (Python code the encoder runs
// may encode one) gets a writer of its own.
class WriterOfThread {
public:
    WriterOfThread() : writer_(take()) {}
    ~WriterOfThread() {
        if (writer_ != &mine()) {
            delete writer_;
            return;
        }
        writer_->reset();
        busy() = false;
    }
    WriterOfThread(const WriterOfThread &) = delete;
    WriterOfThread &operator=(const WriterOfThread &) = delete;
    JsonWriter &operator*() { return *writer_; }
    JsonWriter *operator->() { return writer_; }

private:
    static JsonWriter &mine() {
        thread_local JsonWriter writer;
        return writer;
    }
    static bool &busy() {
        thread_local bool in_use = false;
        return in_use;
    }
    static JsonWriter *take() {
        if (busy()) return new JsonWriter();
        busy() = true;
        return &mine();
    }
    JsonWriter *writer_;
};

inline nb::object encode_json(nb::handle obj) {
    WriterOfThread writer;
    writer->value(obj.ptr());
    return writer->text();
}

inline nb::object frame_text(nb::handle frame) {
    WriterOfThread writer;
    writer->frame(frame.ptr());
    return writer->text();
}

// The text of the frame {"type": "server_mutation", "mutations": mutations,
// "components": components}.
inline nb::object mutation_frame_text(nb::handle mutations, nb::handle components) {
    WriterOfThread writer;
    writer->mutation_frame(mutations.ptr(), components.ptr());
    return writer->text();
}

// The text of the frame {"type": "server_mutation", "mutations": mutations,
// "components": {cid: {"set": {key: value, ...}}}}, `set` the (key, value)
// pairs.
template <class Pairs>
inline nb::object data_set_frame_text(nb::handle mutations, nb::handle cid, const Pairs &set) {
    WriterOfThread writer;
    writer->data_set_frame(mutations.ptr(), cid.ptr(), set);
    return writer->text();
}

// The text of one outgoing item whose func is not "binary": a
// server_mutation frame from the data's "mutations" and "components", any
// other func as a server_command frame carrying the data.
inline nb::object encode_frame(nb::handle func, nb::handle data) {
    static PyObject *type = interned("type"), *command = interned("server_command"), *func_key = interned("func"),
                    *data_key = interned("data"), *mutation = interned("server_mutation"),
                    *mutations_key = interned("mutations"), *components_key = interned("components");
    if (equals(func, mutation)) {
        nb::object mutations = steal_checked(PyObject_GetItem(data.ptr(), mutations_key));
        nb::object components = steal_checked(PyObject_GetItem(data.ptr(), components_key));
        return mutation_frame_text(mutations, components);
    }
    nb::dict frame;
    check(PyDict_SetItem(frame.ptr(), type, command));
    check(PyDict_SetItem(frame.ptr(), func_key, func.ptr()));
    check(PyDict_SetItem(frame.ptr(), data_key, data.ptr()));
    return frame_text(frame);
}

}  // namespace kit::frames
