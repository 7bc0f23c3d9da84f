// Small operations on Python objects that every module needs, each done the
// way the interpreter does it (its protocols, its errors, its texts):
// interned names, truth, comparison, membership and items, calls, tuple
// unpacking, module globals read at call time, and the lines a module's
// set-up repeats.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "errors.hpp"

namespace kit {
namespace nb = nanobind;

// ---------------------------------------------------------------- names

// An interned string as a new reference that is never released: for names
// kept in statics for the life of the process.
inline PyObject *interned(const char *text) {
    PyObject *s = PyUnicode_InternFromString(text);
    if (!s) throw nb::python_error();
    return s;
}

// An interned string as an owning object.
inline nb::object intern(const char *text) { return nb::steal(interned(text)); }

// The one T of the process, made at first use and never destroyed: tables
// of interned names and globals outlive the interpreter's finalisation.
template <typename T>
inline T &leaked() {
    static T &t = *new T();
    return t;
}

// ---------------------------------------------------------------- values

// bool(o)
inline bool truthy(nb::handle o) { return check(PyObject_IsTrue(o.ptr())) != 0; }

// mapping[key]. A dict subclass's subscript runs dict.__getitem__ through
// its method (the class's slot is a generic one), several times the
// table's own lookup: while the class keeps dict's __getitem__, a key that
// is there is read from the table; a missing one (__missing__, KeyError),
// another __getitem__ or another mapping take the ordinary way.
inline nb::object item_of(nb::handle mapping, nb::handle key) {
    PyObject *m = mapping.ptr();
    if (PyDict_Check(m)) {
        static PyObject *getitem_name = interned("__getitem__");
        static PyObject *dict_getitem = _PyType_Lookup(&PyDict_Type, getitem_name);  // dict's own, never freed
        if (PyDict_CheckExact(m) || _PyType_Lookup(Py_TYPE(m), getitem_name) == dict_getitem) {
            PyObject *value = nullptr;
            if (check(PyDict_GetItemRef(m, key.ptr(), &value))) return nb::steal(value);
        }
    }
    return nb::steal(check(PyObject_GetItem(m, key.ptr())));
}

// dict[key] of a dict's own table (no __missing__, no subclass's
// __getitem__), or nothing when the key is not there.
inline nb::object dict_item(nb::handle dict, nb::handle key) {
    PyObject *value = nullptr;
    if (check(PyDict_GetItemRef(dict.ptr(), key.ptr(), &value)) == 0) return {};
    return nb::steal(value);
}

// a == b
inline bool equals(nb::handle a, nb::handle b) {
    return check(PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ)) != 0;
}
inline bool equals(nb::handle a, const char *text) { return equals(a, nb::str(text)); }

// a > b
inline bool greater(nb::handle a, nb::handle b) {
    return check(PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_GT)) != 0;
}

// float(o) as a C double (__float__, else __index__), with the interpreter's errors.
inline double as_double(nb::handle o) {
    double d = PyFloat_AsDouble(o.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return d;
}

// getattr(o, name) and setattr(o, name, value) for a name kept interned.
inline nb::object attr(nb::handle o, PyObject *name) { return steal_checked(PyObject_GetAttr(o.ptr(), name)); }
inline void set_attr(nb::handle o, PyObject *name, nb::handle value) {
    check(PyObject_SetAttr(o.ptr(), name, value.ptr()));
}

// Whether the module type (or object) may hold an attribute `name`: their
// attributes are all "__" names and the type cannot change, so no other
// text is looked up there; what is no text may be anything.
inline bool module_type_may_hold(PyObject *name) {
    if (!PyUnicode_Check(name)) return true;
    bool dunder = PyUnicode_GET_LENGTH(name) >= 2 && PyUnicode_READ_CHAR(name, 0) == '_' &&
                  PyUnicode_READ_CHAR(name, 1) == '_';
    return dunder && _PyType_Lookup(&PyModule_Type, name) != nullptr;
}

// module.name. A module of the plain module type is read in its namespace
// (no attribute of the module type by that name comes first: the lookup
// finds what the namespace holds); any other object, or a name the
// namespace lacks (a module's __getattr__, the interpreter's error), takes
// the ordinary lookup.
inline nb::object module_attr(nb::handle module, PyObject *name) {
    PyObject *m = module.ptr();
    if (PyModule_CheckExact(m) && !module_type_may_hold(name)) {
        PyObject *value = nullptr;
        if (check(PyDict_GetItemRef(PyModule_GetDict(m), name, &value))) return nb::steal(value);
    }
    return attr(module, name);
}
inline nb::object module_attr(nb::handle module, nb::handle name) { return module_attr(module, name.ptr()); }

// key in container
inline bool contains(nb::handle container, nb::handle key) {
    return check(PySequence_Contains(container.ptr(), key.ptr())) != 0;
}
inline bool contains(nb::handle container, const char *key) { return contains(container, nb::str(key)); }

// container[key]
inline nb::object item(nb::handle container, nb::handle key) {
    return steal_checked(PyObject_GetItem(container.ptr(), key.ptr()));
}
inline nb::object item(nb::handle container, const char *key) { return item(container, nb::str(key)); }

// container[key] = value, through the mapping protocol (a caller's mapping
// of any kind gets the interpreter's own error when it refuses the item).
inline void set_item(nb::handle container, nb::handle key, nb::handle value) {
    check(PyObject_SetItem(container.ptr(), key.ptr(), value.ptr()));
}
inline void set_item(nb::handle container, const char *key, nb::handle value) {
    set_item(container, nb::str(key), value);
}

// len(o)
inline Py_ssize_t length(nb::handle o) {
    Py_ssize_t n = PyObject_Size(o.ptr());
    if (n < 0) throw nb::python_error();
    return n;
}

// str(o)
inline nb::object text_of(nb::handle o) { return steal_checked(PyObject_Str(o.ptr())); }

// The first item of a non-empty list or tuple when it is no dictionary (rows
// given as texts or lists), else null: widgets that take records warn of it.
inline PyObject *first_item_unless_dict(nb::handle items) {
    PyObject *o = items.ptr();
    if (!(PyList_Check(o) || PyTuple_Check(o)) || Py_SIZE(o) == 0) return nullptr;
    PyObject *first = PyList_Check(o) ? PyList_GET_ITEM(o, 0) : PyTuple_GET_ITEM(o, 0);
    return PyDict_Check(first) ? nullptr : first;
}

// f"{o}": format() with an empty format string.
inline nb::object formatted(nb::handle o) { return steal_checked(PyObject_Format(o.ptr(), nullptr)); }

// a + b, with the interpreter's own errors ("can only concatenate str ...")
inline nb::object concat(nb::handle a, nb::handle b) { return steal_checked(PyNumber_Add(a.ptr(), b.ptr())); }

// The UTF-8 bytes of a str (an error for anything else, or for lone surrogates).
inline std::string utf8_of(nb::handle text) {
    Py_ssize_t n = 0;
    const char *s = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
    if (!s) throw nb::python_error();
    return std::string(s, static_cast<std::size_t>(n));
}

// A str of UTF-8 text.
inline nb::str py_text(std::string_view text) { return nb::str(text.data(), text.size()); }

// format(o, "") as UTF-8 text.
inline std::string formatted_utf8(nb::handle o) { return utf8_of(formatted(o)); }

// getattr(o, name) when present, else an invalid handle (other errors raise).
inline nb::object optional_attr(nb::handle o, PyObject *name) {
    PyObject *value = nullptr;
    check(PyObject_GetOptionalAttr(o.ptr(), name, &value));
    return nb::steal(value);
}
inline nb::object optional_attr(nb::handle o, const char *name) {
    PyObject *value = nullptr;
    check(PyObject_GetOptionalAttrString(o.ptr(), name, &value));
    return nb::steal(value);
}

// ---------------------------------------------------------------- kinds of values

// Exact built-in value types (str, int, bool, float, None, list, tuple,
// dict): none of them has an attribute that a widget asks about (`value`,
// `_state`, `bind`), so the lookup can be skipped.
inline bool is_plain_builtin(nb::handle v) {
    PyTypeObject *tp = Py_TYPE(v.ptr());
    return tp == &PyUnicode_Type || tp == &PyLong_Type || tp == &PyBool_Type || tp == &PyFloat_Type ||
           v.is_none() || tp == &PyDict_Type || tp == &PyList_Type || tp == &PyTuple_Type;
}

// A reactive binding: a value that has both `_state` and `_attr_name`,
// whatever its type.
inline bool is_binding(nb::handle value) {
    static PyObject *state = interned("_state");
    static PyObject *attr_name = interned("_attr_name");
    if (is_plain_builtin(value)) return false;
    return check(PyObject_HasAttrWithError(value.ptr(), state)) != 0 &&
           check(PyObject_HasAttrWithError(value.ptr(), attr_name)) != 0;
}

// How the interpreter names a callable in its call errors: "mod.qualname()",
// "qualname()" for a builtin (or one without a module), and str(fn) when it
// has no text __qualname__.
inline nb::object function_str(nb::handle fn) {
    nb::object qualname = optional_attr(fn, "__qualname__");
    if (!qualname.is_valid() || !PyUnicode_Check(qualname.ptr())) return text_of(fn);
    nb::object module = optional_attr(fn, "__module__");
    if (module.is_valid() && !module.is_none() && !equals(module, "builtins"))
        return steal_checked(PyUnicode_FromFormat("%S.%S()", module.ptr(), qualname.ptr()));
    return steal_checked(PyUnicode_FromFormat("%S()", qualname.ptr()));
}

// What fn(**obj) takes as its keywords: a dict as it is, any other mapping
// as a new dict of its items, anything else refused with the interpreter's
// own message.
inline nb::object keywords_for_call(nb::handle fn, nb::handle obj) {
    // a fresh dict, as f(**d) gives: a callee written in C may change or keep the one it is handed
    if (PyDict_CheckExact(obj.ptr())) return steal_checked(PyDict_Copy(obj.ptr()));
    if (!optional_attr(obj, "keys").is_valid())
        raise(PyExc_TypeError, "%U argument after ** must be a mapping, not %.200s", function_str(fn).ptr(),
              Py_TYPE(obj.ptr())->tp_name);
    nb::object named = steal_checked(PyDict_New());
    if (PyDict_Update(named.ptr(), obj.ptr()) < 0) throw nb::python_error();
    return named;
}

// ---------------------------------------------------------------- keyword options

// A string literal as a template argument (kit::name<"label">()).
template <std::size_t N>
struct Literal {
    char text[N];
    constexpr Literal(const char (&s)[N]) {
        for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
    }
};

// The interned text of a literal, made once where the call site names it:
// a widget's hot path finds its names without a table lookup.
template <Literal L>
inline PyObject *name() {
    static PyObject *const made = interned(L.text);  // strong, never released
    return made;
}

// The text object of a string literal (an option name, a template), made
// once per literal: widgets are built often and these never change. Names
// are interned, so dictionary lookups compare them by identity.
// The table is keyed by the literal's address (open addressing: a lookup is
// a few instructions, and it runs for every option of every widget made).
inline PyObject *literal_text(const char *text, bool intern) {
    struct Slot {
        const char *key;
        PyObject *text;  // strong, never released
    };
    static auto &slots = *new std::vector<Slot>(256);
    static std::size_t used = 0;
    auto probe = [](const std::vector<Slot> &table, const char *key) {
        std::size_t mask = table.size() - 1;
        std::size_t i = (reinterpret_cast<std::uintptr_t>(key) * 0x9E3779B97F4A7C15ull >> 32) & mask;
        while (table[i].key && table[i].key != key) i = (i + 1) & mask;
        return i;
    };
    std::size_t i = probe(slots, text);
    if (slots[i].key) return slots[i].text;
    PyObject *made = check(intern ? PyUnicode_InternFromString(text) : PyUnicode_FromString(text));
    slots[i] = {text, made};
    if (++used * 2 > slots.size()) {
        std::vector<Slot> wider(slots.size() * 2);
        for (const Slot &slot : slots)
            if (slot.key) wider[probe(wider, slot.key)] = slot;
        slots.swap(wider);
    }
    return made;
}


// kwargs.get(name, default): the option stays among the keywords.
inline nb::object option(nb::dict kwargs, PyObject *name, nb::handle fallback) {
    PyObject *value = nullptr;
    check(PyDict_GetItemRef(kwargs.ptr(), name, &value));
    return value ? nb::steal(value) : nb::borrow(fallback);
}

// The options below take their name as C text in two forms: a `const char *`
// is a string literal (or an entry of a static table of them), whose text
// object is made once and found by address; a std::string is text made at
// run time, whose object is made for the call. A pointer whose text is not
// the one first seen at its address is read as run-time text.
inline PyObject *option_name(const char *name) {
    PyObject *made = literal_text(name, true);
    Py_ssize_t size = 0;
    const char *text = PyUnicode_AsUTF8AndSize(made, &size);
    if (!text) throw nb::python_error();
    if (std::strncmp(text, name, static_cast<std::size_t>(size)) == 0 && name[size] == '\0') return Py_NewRef(made);
    return check(PyUnicode_FromString(name));
}
inline nb::object option_name(const std::string &name) { return steal_checked(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()))); }

inline nb::object option(nb::dict kwargs, const char *name, nb::handle fallback) {
    return option(kwargs, nb::steal(option_name(name)).ptr(), fallback);
}
inline nb::object option(nb::dict kwargs, const std::string &name, nb::handle fallback) {
    return option(kwargs, option_name(name).ptr(), fallback);
}

// kwargs.pop(name, default)
inline nb::object take_option(nb::dict kwargs, PyObject *name, nb::handle fallback) {
    PyObject *value = nullptr;
    check(PyDict_Pop(kwargs.ptr(), name, &value));
    return value ? nb::steal(value) : nb::borrow(fallback);
}
inline nb::object take_option(nb::dict kwargs, const char *name, nb::handle fallback) {
    return take_option(kwargs, nb::steal(option_name(name)).ptr(), fallback);
}
inline nb::object take_option(nb::dict kwargs, const std::string &name, nb::handle fallback) {
    return take_option(kwargs, option_name(name).ptr(), fallback);
}

// name in kwargs
inline bool has_option(nb::dict kwargs, PyObject *name) { return check(PyDict_Contains(kwargs.ptr(), name)) != 0; }
inline bool has_option(nb::dict kwargs, const char *name) {
    return has_option(kwargs, nb::steal(option_name(name)).ptr());
}
inline bool has_option(nb::dict kwargs, const std::string &name) {
    return has_option(kwargs, option_name(name).ptr());
}

// An option name as the front end's components take it: every "_" written
// "-" (loading_icon -> loading-icon); a key that is not text stays as it is.
inline nb::object kebab(nb::handle name) {
    if (!PyUnicode_Check(name.ptr())) return nb::borrow(name);
    static PyObject *underscore = interned("_");
    static PyObject *hyphen = interned("-");
    return steal_checked(PyUnicode_Replace(name.ptr(), underscore, hyphen, -1));
}

// A copy of the keywords with every name in kebab case, values unchanged,
// in the caller's order.
inline nb::dict kebab_options(nb::dict kwargs) {
    nb::dict out;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs.ptr(), &pos, &key, &value)) check(PyDict_SetItem(out.ptr(), kebab(key).ptr(), value));
    return out;
}

// ---------------------------------------------------------------- calls

// The argument array of one vectorcall: on the stack for a few, else on the heap.
class CallArgs {
  public:
    explicit CallArgs(std::size_t count) {
        if (count > small_size) {
            large_.resize(count);
            data_ = large_.data();
        }
    }
    PyObject **data() { return data_; }
    PyObject *&operator[](std::size_t i) { return data_[i]; }

  private:
    static constexpr std::size_t small_size = 16;
    PyObject *small_[small_size];
    std::vector<PyObject *> large_;
    PyObject **data_ = small_;
};

// fn(*args, **kwargs) with `args` a tuple and `kwargs` a dict, or invalid
// (an empty dict is the same as none to every callable).
inline nb::object call_with(nb::handle fn, nb::handle args, nb::handle kwargs = nb::handle()) {
    PyObject *kw = kwargs.is_valid() && !(PyDict_Check(kwargs.ptr()) && PyDict_GET_SIZE(kwargs.ptr()) == 0)
                       ? kwargs.ptr()
                       : nullptr;
    return steal_checked(PyObject_Call(fn.ptr(), args.ptr(), kw));
}

// ---------------------------------------------------------------- arity

namespace detail {

// What getfullargspec reports for a plain Python function (or a bound
// method of one, its self included) that carries neither __signature__ nor
// __partialmethod__ of its own: its code object's count. -2 when the
// callable needs the full inspection.
inline Py_ssize_t code_positional_count(PyObject *fn) {
    if (PyMethod_Check(fn)) fn = PyMethod_GET_FUNCTION(fn);
    if (!PyFunction_Check(fn)) return -2;
    PyObject *attrs = PyObject_GenericGetDict(fn, nullptr);
    if (!attrs) {
        PyErr_Clear();
        return -2;
    }
    static PyObject *signature = interned("__signature__");
    static PyObject *partialmethod = interned("__partialmethod__");
    int own = PyDict_Contains(attrs, signature);
    if (own == 0) own = PyDict_Contains(attrs, partialmethod);
    Py_DECREF(attrs);
    if (own != 0) {
        if (own < 0) PyErr_Clear();
        return -2;
    }
    return reinterpret_cast<PyCodeObject *>(PyFunction_GET_CODE(fn))->co_argcount;
}

inline PyObject *standard_getfullargspec() {
    static PyObject *fn = nb::object(nb::module_::import_("inspect").attr("getfullargspec")).release().ptr();
    return fn;
}

}  // namespace detail

// `a, b, c = obj` for `n` names, with the interpreter's messages.
inline std::vector<nb::object> unpack(nb::handle obj, std::size_t n) {
    std::vector<nb::object> out;
    out.reserve(n);
    if (PyTuple_CheckExact(obj.ptr()) || PyList_CheckExact(obj.ptr())) {
        Py_ssize_t size = PySequence_Fast_GET_SIZE(obj.ptr());
        if (static_cast<std::size_t>(size) == n) {
            for (std::size_t i = 0; i < n; ++i)
                out.push_back(nb::borrow(PySequence_Fast_GET_ITEM(obj.ptr(), static_cast<Py_ssize_t>(i))));
            return out;
        }
    }
    PyObject *it = PyObject_GetIter(obj.ptr());
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            raise(PyExc_TypeError, "cannot unpack non-iterable %s object", Py_TYPE(obj.ptr())->tp_name);
        }
        throw nb::python_error();
    }
    nb::object iter = nb::steal(it);
    for (std::size_t i = 0; i < n; ++i) {
        PyObject *v = PyIter_Next(iter.ptr());
        if (!v) {
            if (PyErr_Occurred()) throw nb::python_error();
            raise(PyExc_ValueError, "not enough values to unpack (expected %zu, got %zu)", n, i);
        }
        out.push_back(nb::steal(v));
    }
    PyObject *extra = PyIter_Next(iter.ptr());
    if (extra) {
        Py_DECREF(extra);
        raise(PyExc_ValueError, "too many values to unpack (expected %zu)", n);
    }
    if (PyErr_Occurred()) throw nb::python_error();
    return out;
}

// ---------------------------------------------------------------- module globals

// Whether a global missing from the module's namespace is looked for among
// the builtins, as a Python function's global lookup does.
enum class Builtins : bool { skip, search };

// A name of a module namespace (its __dict__), read at the moment of use so
// that rebinding the module attribute takes effect; NameError as Python
// gives it when missing.
inline nb::object lookup_global(nb::handle globals, nb::handle name, Builtins builtins = Builtins::skip) {
    PyObject *value = nullptr;
    check(PyDict_GetItemRef(globals.ptr(), name.ptr(), &value));
    if (!value && builtins == Builtins::search) {
        PyObject *table = PyEval_GetBuiltins();
        if (table) check(PyDict_GetItemRef(table, name.ptr(), &value));
    }
    if (!value) raise(PyExc_NameError, "name '%U' is not defined", name.ptr());
    return nb::steal(value);
}
inline nb::object lookup_global(nb::handle globals, const char *name, Builtins builtins = Builtins::skip) {
    return lookup_global(globals, nb::str(name), builtins);
}

// The version tag of a dict: it takes a new value, unique in the process, at
// every change made to the dict (an item stored, replaced or deleted).
inline std::uint64_t dict_version(PyObject *dict) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    return reinterpret_cast<PyDictObject *>(dict)->ma_version_tag;
#pragma GCC diagnostic pop
}

// lookup_global for one name read on a hot path, without the lookup while
// the namespace is the one last read and unchanged since (same version tag):
// it then still holds the value found. A name found among the builtins is
// looked up every time.
class CachedGlobal {
  public:
    explicit CachedGlobal(PyObject *name) : name_(name) {}

    nb::object read(nb::handle globals, Builtins builtins = Builtins::search) {
        PyObject *ns = globals.ptr();
        if (ns == globals_ && PyDict_Check(ns) && tag_ != 0 && dict_version(ns) == tag_) return nb::borrow(value_);
        globals_ = nullptr;
        PyObject *found = nullptr;
        check(PyDict_GetItemRef(ns, name_, &found));
        if (!found) return lookup_global(globals, name_, builtins);
        globals_ = ns;
        tag_ = dict_version(ns);
        value_ = found;
        return nb::steal(found);
    }

  private:
    PyObject *name_;
    PyObject *globals_ = nullptr;  // the namespace last read (not held: the tag tells it apart)
    std::uint64_t tag_ = 0;
    PyObject *value_ = nullptr;    // borrowed: held by that namespace while its tag stays
};

// module_attr for one name read on a hot path: the value found in the
// module's namespace, kept while that namespace is the one last read and
// unchanged since (same version tag). What module_attr does not read in the
// namespace (another kind of object, a "__" name of the module type, a name
// the namespace lacks) is looked up every time.
class CachedModuleAttr {
  public:
    explicit CachedModuleAttr(PyObject *name) : name_(name), in_namespace_(!module_type_may_hold(name)) {}

    nb::object read(nb::handle module) {
        nb::object found = kept(module);
        return found.is_valid() ? found : attr(module, name_);
    }

    // As optional_attr: an empty object when the module has no such attribute.
    nb::object read_optional(nb::handle module) {
        nb::object found = kept(module);
        return found.is_valid() ? found : optional_attr(module, name_);
    }

  private:
    nb::object kept(nb::handle module) {
        PyObject *m = module.ptr();
        if (!in_namespace_ || !PyModule_CheckExact(m)) return {};
        PyObject *ns = PyModule_GetDict(m);
        std::uint64_t tag = dict_version(ns);
        if (ns == ns_ && tag == tag_) return nb::borrow(value_);
        ns_ = nullptr;
        PyObject *value = nullptr;
        if (!check(PyDict_GetItemRef(ns, name_, &value))) return {};
        ns_ = ns;
        tag_ = tag;
        value_ = value;
        return nb::steal(value);
    }

    PyObject *name_;
    bool in_namespace_;
    PyObject *ns_ = nullptr;       // the namespace last read (not held: the tag tells it apart)
    std::uint64_t tag_ = 0;
    PyObject *value_ = nullptr;    // borrowed: held by that namespace while its tag stays
};

// dict_item for the few items one place reads of the same dict at every
// push or event (a record, a client's table, a table of clients): the
// values found are kept while that dict is the one last read and unchanged
// since (same version tag), and read again without a lookup. Only a dict
// with a table of its own is kept: an object's attribute dictionary that
// shares the object's inline values keeps its tag when an attribute is
// written there. Keys are kept when they are exact texts (a key text equal
// to a kept one finds its value); any other key is looked up every time.
template <std::size_t N = 6>
class KeptItems {
  public:
    KeptItems() = default;
    KeptItems(const KeptItems &) = delete;
    KeptItems &operator=(const KeptItems &) = delete;

    nb::object item(nb::handle dict, nb::handle key) {
        PyObject *d = dict.ptr(), *k = key.ptr();
        if (reinterpret_cast<PyDictObject *>(d)->ma_values || !PyUnicode_CheckExact(k)) return dict_item(dict, key);
        std::uint64_t tag = dict_version(d);
        if (d != dict_ || tag != tag_) forget(d, tag);
        // the same key object first (a place reads by its own names), then an equal text
        for (std::size_t i = 0; i < used_; ++i)
            if (keys_[i] == k) return kept(i);
        for (std::size_t i = 0; i < used_; ++i)
            if (same_text(keys_[i], k)) return kept(i);
        nb::object found = dict_item(dict, key);
        // kept only when nothing changed the dict meanwhile (a lookup can run a key's __eq__)
        if (used_ < N && d == dict_ && dict_version(d) == tag_) {
            keys_[used_] = Py_NewRef(k);
            values_[used_] = found.ptr();  // borrowed: the dict holds it while its tag stays
            ++used_;
        }
        return found;
    }

  private:
    nb::object kept(std::size_t i) const { return values_[i] ? nb::borrow(values_[i]) : nb::object(); }

    static bool same_text(PyObject *kept, PyObject *key) {
        if (PyUnicode_GET_LENGTH(kept) != PyUnicode_GET_LENGTH(key)) return false;
        Py_hash_t a = reinterpret_cast<PyASCIIObject *>(kept)->hash, b = reinterpret_cast<PyASCIIObject *>(key)->hash;
        if (a != -1 && b != -1 && a != b) return false;
        return PyUnicode_Compare(kept, key) == 0;
    }

    void forget(PyObject *d, std::uint64_t tag) {
        std::size_t used = std::exchange(used_, 0);
        dict_ = d;  // not held: the tag tells another dict at its address apart
        tag_ = tag;
        for (std::size_t i = 0; i < used; ++i) Py_DECREF(keys_[i]);  // exact texts: no code runs
    }

    PyObject *dict_ = nullptr;
    std::uint64_t tag_ = 0;
    std::size_t used_ = 0;
    PyObject *keys_[N] = {};    // strong
    PyObject *values_[N] = {};  // borrowed; nullptr: the dict lacks the key
};

// Whether a dict subclass reads items as dict does (its __getitem__ is
// dict's own). The last class found so is known by its version tag, which
// no other class and no later state of that class has.
inline bool reads_items_as_dict(PyTypeObject *tp) {
    static PyObject *getitem_name = interned("__getitem__");
    static PyObject *dict_getitem = _PyType_Lookup(&PyDict_Type, getitem_name);  // dict's own, never freed
    static unsigned int known_tag = 0;
    if (tp->tp_version_tag && tp->tp_version_tag == known_tag) return true;
    if (_PyType_Lookup(tp, getitem_name) != dict_getitem) return false;
    known_tag = tp->tp_version_tag;  // 0 (never matched) when the class has none
    return true;
}

// item_of at a place that reads the same dict again and again.
template <std::size_t N>
inline nb::object item_of(nb::handle mapping, nb::handle key, KeptItems<N> &kept) {
    PyObject *m = mapping.ptr();
    if (PyDict_Check(m)) {
        if (PyDict_CheckExact(m) || reads_items_as_dict(Py_TYPE(m))) {
            nb::object value = kept.item(mapping, key);
            if (value.is_valid()) return value;
        }
    }
    return nb::steal(check(PyObject_GetItem(m, key.ptr())));
}

// The number of named positional parameters by which a callback is called:
// len(inspect.getfullargspec(fn).args), asking the `inspect` given (the
// caller module's own attribute, which may be replaced); its errors
// propagate. While that getfullargspec is the standard one, a plain function
// is counted from its code object: the same number at a fraction of the cost.
// When inspect was asked, `args_read` (if given) receives the args it gave.
inline Py_ssize_t positional_count(nb::handle fn, nb::handle inspect, nb::object *args_read = nullptr) {
    static CachedModuleAttr getfullargspec(name<"getfullargspec">());  // a handler is made per widget
    nb::object args_reader = getfullargspec.read(inspect);
    if (args_reader.ptr() == detail::standard_getfullargspec()) {
        Py_ssize_t quick = detail::code_positional_count(fn.ptr());
        if (quick >= 0) return quick;
    }
    nb::object args = args_reader(fn).attr("args");
    Py_ssize_t count = length(args);
    if (args_read) *args_read = std::move(args);
    return count;
}

// The same, or -1 when inspect cannot read fn (an ordinary error).
inline Py_ssize_t positional_count_or_unknown(nb::handle fn, nb::handle inspect) {
    try {
        return positional_count(fn, inspect);
    } catch (nb::python_error &e) {
        if (!is_ordinary(e)) throw;
        return -1;
    }
}

// The namespace of the extension module built in this shared library. Each
// module is a library of its own and kit headers have hidden visibility,
// so there is one per module.
struct ModuleNamespace {
    PyObject *globals = nullptr;    // the module's __dict__: strong, never released
    PyObject *executing = nullptr;  // the __dict__ of the copy last set up (strong)
    std::string name;               // its dotted name
};

inline ModuleNamespace &this_module() {
    static ModuleNamespace &m = *new ModuleNamespace();
    return m;
}

// Whether `module` is the one the import system holds under its name.
inline bool is_registered_module(nb::handle module) {
    nb::object name = module.attr("__name__");
    PyObject *found = nullptr;
    check(PyDict_GetItemRef(PyImport_GetModuleDict(), name.ptr(), &found));
    Py_XDECREF(found);
    return found == module.ptr();
}

// Whether the import system holds, under `name`, the module whose
// namespace is `globals`.
inline bool holds_namespace(nb::handle name, PyObject *globals) {
    PyObject *found = nullptr;
    check(PyDict_GetItemRef(PyImport_GetModuleDict(), name.ptr(), &found));
    nb::object held = nb::steal(found);
    return found && PyModule_Check(found) && PyModule_GetDict(found) == globals;
}

// Whether `module`, being set up, takes the place of the copy set up before
// it (`earlier_name`, `earlier_globals`): it is registered under its name and
// the earlier one no longer is under its own (the entry deleted and imported
// again). A copy executed beside the imported one, or one imported a second
// time under another name, leaves the earlier one in place.
inline bool replaces_module(nb::handle module, nb::handle earlier_name, PyObject *earlier_globals) {
    return is_registered_module(module) && !holds_namespace(earlier_name, earlier_globals);
}

// Call first in the module's init. A second copy of the module executed
// beside the imported one (importlib.util.module_from_spec + exec_module) or
// imported under another name leaves the namespace as it is: the functions
// everyone already holds keep reading the module that `import` gives. A copy
// that replaced it under its name (the entry deleted and imported again)
// takes its place.
inline void bind_this_module(nb::handle module) {
    ModuleNamespace &ns = this_module();
    Py_XSETREF(ns.executing, Py_NewRef(PyModule_GetDict(module.ptr())));
    if (ns.globals && !replaces_module(module, nb::str(ns.name.c_str(), ns.name.size()), ns.globals)) return;
    Py_XSETREF(ns.globals, Py_NewRef(ns.executing));
    ns.name = nb::cast<std::string>(nb::str(module.attr("__name__")));
}

// A global of this module, read at call time.
inline nb::object global(const char *name, Builtins builtins = Builtins::skip) {
    return lookup_global(this_module().globals, name, builtins);
}

// A global of the module being set up (the steps of its init).
inline void set_global(const char *name, nb::handle value) {
    check(PyDict_SetItemString(this_module().executing, name, value.ptr()));
}

// Names a module reads at each use, interned and never released: whatever
// the host or a test rebinds is what the next use gets. A module declares
// its list of them with KIT_USES (uses.hpp).
class DeclaredName {
public:
    explicit DeclaredName(const char *text) : name_(interned(text)) {}
    nb::handle name() const { return name_; }

protected:
    PyObject *name_;
};

// A global of this module: what a module takes from the server core. Kept
// while the module's namespace is unchanged (CachedGlobal).
struct Global : DeclaredName {
    explicit Global(const char *text) : DeclaredName(text), kept_(name_) {}
    nb::object operator()() const { return kept_.read(this_module().globals, Builtins::skip); }

private:
    mutable CachedGlobal kept_;
};

// An attribute of an object: what a module reads through another module it
// holds (the main API as `vl`).
struct Attr : DeclaredName {
    using DeclaredName::DeclaredName;
    nb::object of(nb::handle o) const { return steal_checked(PyObject_GetAttr(o.ptr(), name_)); }
};

// ---------------------------------------------------------------- modules

// The dotted name of the module `name` beside `module` (a module or its
// dotted name): "velmora.vl_core.main" for ("velmora.vl_core.reactive",
// "main"); the bare name when `module` is not in a package.
inline std::string sibling_name(nb::handle module, const char *name) {
    nb::object own = PyUnicode_Check(module.ptr()) ? nb::borrow(module) : nb::object(module.attr("__name__"));
    std::string dotted = nb::cast<std::string>(own);
    auto dot = dotted.rfind('.');
    return dot == std::string::npos ? std::string(name) : dotted.substr(0, dot + 1) + name;
}

inline nb::object import_sibling(nb::handle module, const char *name) {
    return nb::module_::import_(sibling_name(module, name).c_str());
}

// `from <module> import <name>`, with the statement's rules: the name may be
// a submodule (the import loads it), one registered in sys.modules under its
// full name counts too, and a missing name is the ImportError CPython gives,
// with its `name` and `path` set.
inline nb::object import_from(const char *module, const char *name) {
    nb::object fromlist = nb::make_tuple(nb::str(name));
    nb::object mod = steal_checked(PyImport_ImportModuleLevel(module, nullptr, nullptr, fromlist.ptr(), 0));
    PyObject *value = nullptr;
    check(PyObject_GetOptionalAttrString(mod.ptr(), name, &value));
    if (value) return nb::steal(value);
    nb::object mod_name = optional_attr(mod, "__name__");
    if (mod_name.is_valid() && PyUnicode_Check(mod_name.ptr())) {
        nb::object full = steal_checked(PyUnicode_FromFormat("%U.%s", mod_name.ptr(), name));
        check(PyDict_GetItemRef(PyImport_GetModuleDict(), full.ptr(), &value));
        if (value) return nb::steal(value);
    }
    nb::object path = optional_attr(mod, "__file__");
    if (!path.is_valid()) path = nb::none();
    nb::object msg = PyUnicode_Check(path.ptr())
                         ? nb::str("cannot import name '{}' from '{}' ({})").format(name, module, path)
                         : nb::str("cannot import name '{}' from '{}' (unknown location)").format(name, module);
    PyErr_SetImportError(msg.ptr(), nb::str(module).ptr(), path.ptr());
    throw nb::python_error();
}

// `from <source> import a, b` into the namespace of the module being set up,
// each name with import_from's rules.
inline void import_names(const char *source, std::initializer_list<const char *> names) {
    for (const char *name : names) set_global(name, import_from(source, name));
}

// `import <name>` into the namespace of the module being set up.
inline void import_module(const char *name) { set_global(name, nb::module_::import_(name)); }

// `from <name> import *` into this module's namespace: the names of its
// `__all__`, else every name of its namespace not starting with "_".
inline void import_star(const char *name) {
    nb::object mod = nb::module_::import_(name);
    nb::object names = optional_attr(mod, "__all__");
    if (!names.is_valid()) {
        nb::list public_names;
        for (nb::handle key : mod.attr("__dict__").attr("keys")())
            if (!truthy(key.attr("startswith")("_"))) public_names.append(key);
        names = public_names;
    }
    for (nb::handle key : names) {
        if (!PyUnicode_Check(key.ptr()))
            raise(PyExc_TypeError, "Item in %s.__all__ must be str, not %s", name, Py_TYPE(key.ptr())->tp_name);
        check(PyDict_SetItem(this_module().globals, key.ptr(), mod.attr(key).ptr()));
    }
}

// builtins.print as it is now.
inline nb::object builtin_print() { return nb::module_::import_("builtins").attr("print"); }

// A module's console line at load: `myprint` of the server core bound as a
// module attribute, then `banner` printed through it (shown in verbose mode).
inline nb::object import_myprint(nb::handle module, const char *banner) {
    nb::object myprint = nb::module_::import_("vl_core.print").attr("myprint");
    check(PyObject_SetAttrString(module.ptr(), "myprint", myprint.ptr()));
    myprint(banner);
    return myprint;
}

// A yes/no answer about one class, kept while the class and its bases stay
// unmodified (its version tag is unchanged; a modification gives a new one,
// unique in the process).
class ClassAnswer {
  public:
    // Whether the answer for `tp` is known; then `*answer` holds it.
    bool known(PyTypeObject *tp, bool *answer) const {
        if (tp != type_ || version_ == 0 || tp->tp_version_tag != version_) return false;
        *answer = answer_;
        return true;
    }
    // Keeps `answer` for `tp` (when the class can have a version tag) and returns it.
    bool keep(PyTypeObject *tp, bool answer) {
        if (PyUnstable_Type_AssignVersionTag(tp)) {
            type_ = tp;
            version_ = tp->tp_version_tag;
            answer_ = answer;
        }
        return answer;
    }

  private:
    PyTypeObject *type_ = nullptr;  // not held: the version tells it apart
    unsigned int version_ = 0;
    bool answer_ = false;
};

}  // namespace kit
