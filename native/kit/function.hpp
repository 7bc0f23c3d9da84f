// Functions written in C++ that behave like Python functions: exact
// __name__/__qualname__/__module__/__doc__, a real inspect signature,
// binding as a method through __get__, a __dict__, CPython's own argument
// errors, and captured Python objects that the garbage collector sees.
//
//   kit::def(m, "myprint", {kit::var_args("args"), kit::kw_only("color", nb::str("green"))},
//            [](kit::Call &c) -> nb::object { ... c[0] ... });
//
// Python objects a function needs to keep go in its captures (c.capture(i)),
// never inside the C++ lambda: captures are traversed by the collector, so a
// closure that holds its owner widget is freed with it.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "errors.hpp"

namespace kit {

// `obj.__dict__ = value` as the interpreter's own classes do it. An object
// whose class keeps its attributes inline until its dictionary is asked for
// has the dictionary replaced by the interpreter's own function, which also
// retires the inline values; PyObject_GenericSetDict (3.13.0) only swaps the
// pointer, and lookups went on reading the old inline values.
inline int set_instance_dict(PyObject *obj, PyObject *value, void *context) {
    if (value && PyDict_Check(value) && (Py_TYPE(obj)->tp_flags & Py_TPFLAGS_MANAGED_DICT))
        return _PyObject_SetManagedDict(obj, value);
    return PyObject_GenericSetDict(obj, value, context);
}

namespace nb = nanobind;

enum class Kind : std::uint8_t {
    PositionalOnly,
    PositionalOrKeyword,
    VarPositional,
    KeywordOnly,
    VarKeyword,
};

struct Param {
    std::string name;
    Kind kind = Kind::PositionalOrKeyword;
    nb::object default_value;  // empty handle: the parameter is required
};

inline Param arg(const char *name) { return {name, Kind::PositionalOrKeyword, {}}; }
inline Param arg(const char *name, nb::object def) {
    return {name, Kind::PositionalOrKeyword, std::move(def)};
}
inline Param pos_only(const char *name) { return {name, Kind::PositionalOnly, {}}; }
inline Param pos_only(const char *name, nb::object def) {
    return {name, Kind::PositionalOnly, std::move(def)};
}
inline Param kw_only(const char *name) { return {name, Kind::KeywordOnly, {}}; }
inline Param kw_only(const char *name, nb::object def) {
    return {name, Kind::KeywordOnly, std::move(def)};
}
inline Param var_args(const char *name = "args") { return {name, Kind::VarPositional, {}}; }
inline Param var_kwargs(const char *name = "kwargs") { return {name, Kind::VarKeyword, {}}; }

// The bound arguments of one call: one value per parameter, in declaration
// order (a tuple for *args, a dict for **kwargs). All handles are borrowed
// for the duration of the call.
struct Call {
    PyObject *function;
    PyObject *const *values;
    std::size_t count;

    nb::handle operator[](std::size_t i) const { return values[i]; }
    nb::handle capture(std::size_t i) const;
    nb::tuple varargs(std::size_t i) const { return nb::borrow<nb::tuple>(values[i]); }
    nb::dict varkwargs(std::size_t i) const { return nb::borrow<nb::dict>(values[i]); }
    // The function object itself, for its __dict__ or name.
    nb::handle self() const { return function; }
};

using Impl = std::function<nb::object(Call &)>;

struct FunctionShape {
    std::string name;
    std::string qualname;  // defaults to name
    nb::object module;     // text or None; defaults to None
    nb::object doc;        // text or None; defaults to None
    std::vector<Param> params;
    std::vector<nb::object> captures;
    // The implementation only reads its **kwargs dict during the call and
    // keeps no reference to it: a call without extra keywords then gets one
    // shared empty dict instead of a new one.
    bool reads_kwargs_only = false;
};

namespace detail {

// The parameters of a function and what binding needs of them. Copies of
// one prototype share it when it holds no default values (nothing in it is
// then a reference the collector must see per function).
struct Signature {
    std::vector<Param> params;
    std::vector<nb::object> names;  // interned parameter names
    std::size_t n_positional = 0;  // positional-only + positional-or-keyword
    std::size_t n_posonly = 0;
    std::size_t n_kwonly = 0;
    std::ptrdiff_t varargs_index = -1;
    std::ptrdiff_t varkwargs_index = -1;
    std::size_t n_required_positional = 0;
    std::size_t n_positional_defaults = 0;
    bool shares_empty_kwargs = false;  // FunctionShape::reads_kwargs_only
    // The inspect.Signature that __signature__ shows, made once for every
    // function sharing this when it holds no default values (then nothing in
    // it is an object of the app's: names and kinds only). A page that makes
    // a closure per widget per tab would otherwise hold one per tab.
    nb::object shown;

    bool holds_defaults() const {
        for (const Param &p : params)
            if (p.default_value.is_valid()) return true;
        return false;
    }
};

struct FunctionData {
    FunctionData() = default;
    // A copy's data over the signature it uses (no empty one made first).
    explicit FunctionData(std::shared_ptr<Signature> shared) : sig(std::move(shared)) {}
    std::shared_ptr<Signature> sig = std::make_shared<Signature>();
    std::vector<nb::object> captures;
    Impl impl;
};

struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject *name;
    PyObject *qualname;
    PyObject *module;
    PyObject *doc;
    PyObject *signature;  // cached inspect.Signature, or null
    FunctionData *data;
};

inline PyObject *function_vectorcall(PyObject *self, PyObject *const *args, std::size_t nargsf,
                                     PyObject *kwnames);

inline int function_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->signature);
    if (f->data) {
        for (auto &p : f->data->sig->params) Py_VISIT(p.default_value.ptr());
        for (auto &c : f->data->captures) Py_VISIT(c.ptr());
    }
    return PyObject_VisitManagedDict(self, visit, arg);
}

inline int function_clear(PyObject *self) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    Py_CLEAR(f->signature);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->module);
    if (f->data) {
        // Move out first: a released object's finaliser may call back in.
        std::vector<nb::object> captures;
        captures.swap(f->data->captures);
        for (auto &p : f->data->sig->params) p.default_value.reset();
        f->data->impl = nullptr;
    }
    PyObject_ClearManagedDict(self);
    return 0;
}

inline void function_dealloc(PyObject *self) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    PyTypeObject *tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    PyObject_ClearWeakRefs(self);
    function_clear(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    delete f->data;
    f->data = nullptr;
    tp->tp_free(self);
    Py_DECREF(tp);
}

inline PyObject *function_descr_get(PyObject *self, PyObject *obj, PyObject *) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

inline PyObject *function_repr(PyObject *self) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    return PyUnicode_FromFormat("<function %U at %p>", f->qualname, self);
}

inline PyObject *get_name(PyObject *self, void *) {
    return Py_NewRef(reinterpret_cast<FunctionObject *>(self)->name);
}
inline PyObject *get_qualname(PyObject *self, void *) {
    return Py_NewRef(reinterpret_cast<FunctionObject *>(self)->qualname);
}

inline int set_text_attr(PyObject *&slot, PyObject *value, const char *what) {
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    Py_SETREF(slot, Py_NewRef(value));
    return 0;
}
inline int set_name(PyObject *self, PyObject *value, void *) {
    return set_text_attr(reinterpret_cast<FunctionObject *>(self)->name, value, "__name__");
}
inline int set_qualname(PyObject *self, PyObject *value, void *) {
    return set_text_attr(reinterpret_cast<FunctionObject *>(self)->qualname, value,
                         "__qualname__");
}

inline PyObject *get_or_none(PyObject *slot) { return Py_NewRef(slot ? slot : Py_None); }
inline PyObject *get_module(PyObject *self, void *) {
    return get_or_none(reinterpret_cast<FunctionObject *>(self)->module);
}
inline int set_module(PyObject *self, PyObject *value, void *) {
    Py_XSETREF(reinterpret_cast<FunctionObject *>(self)->module, Py_XNewRef(value));
    return 0;
}
inline PyObject *get_doc(PyObject *self, void *) {
    return get_or_none(reinterpret_cast<FunctionObject *>(self)->doc);
}
inline int set_doc(PyObject *self, PyObject *value, void *) {
    Py_XSETREF(reinterpret_cast<FunctionObject *>(self)->doc, Py_XNewRef(value));
    return 0;
}

inline nb::object build_signature(FunctionObject *f) {
    nb::module_ inspect = nb::module_::import_("inspect");
    nb::object parameter = inspect.attr("Parameter");
    const char *kind_names[] = {"POSITIONAL_ONLY", "POSITIONAL_OR_KEYWORD", "VAR_POSITIONAL",
                                "KEYWORD_ONLY", "VAR_KEYWORD"};
    nb::list params;
    for (auto &p : f->data->sig->params) {
        nb::object kind = parameter.attr(kind_names[static_cast<int>(p.kind)]);
        if (p.default_value.is_valid())
            params.append(parameter(p.name.c_str(), kind, nb::arg("default") = p.default_value));
        else
            params.append(parameter(p.name.c_str(), kind));
    }
    return inspect.attr("Signature")(params);
}

inline PyObject *get_signature(PyObject *self, void *) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    if (!f->signature) {
        if (!f->data) Py_RETURN_NONE;
        Signature &shared = *f->data->sig;
        if (shared.shown.is_valid()) return Py_NewRef(shared.shown.ptr());
        PyObject *sig = guarded([&] { return build_signature(f).release().ptr(); });
        if (!sig) return nullptr;
        if (!shared.holds_defaults()) {
            shared.shown = nb::borrow(sig);
            return sig;
        }
        f->signature = sig;
    }
    return Py_NewRef(f->signature);
}
inline int set_signature(PyObject *self, PyObject *value, void *) {
    Py_XSETREF(reinterpret_cast<FunctionObject *>(self)->signature, Py_XNewRef(value));
    return 0;
}

inline PyObject *get_defaults(PyObject *self, void *) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    if (!f->data || f->data->sig->n_positional_defaults == 0) Py_RETURN_NONE;
    PyObject *t = PyTuple_New(static_cast<Py_ssize_t>(f->data->sig->n_positional_defaults));
    if (!t) return nullptr;
    Py_ssize_t j = 0;
    for (std::size_t i = 0; i < f->data->sig->n_positional; ++i) {
        auto &p = f->data->sig->params[i];
        if (p.default_value.is_valid()) PyTuple_SET_ITEM(t, j++, Py_NewRef(p.default_value.ptr()));
    }
    return t;
}

inline PyObject *get_kwdefaults(PyObject *self, void *) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    if (!f->data) Py_RETURN_NONE;
    PyObject *d = nullptr;
    for (auto &p : f->data->sig->params) {
        if (p.kind != Kind::KeywordOnly || !p.default_value.is_valid()) continue;
        if (!d && !(d = PyDict_New())) return nullptr;
        if (PyDict_SetItemString(d, p.name.c_str(), p.default_value.ptr()) < 0) {
            Py_DECREF(d);
            return nullptr;
        }
    }
    if (!d) Py_RETURN_NONE;
    return d;
}

inline PyTypeObject *function_type() {
    static PyTypeObject *type = [] {
        static PyGetSetDef getset[] = {
            {"__name__", get_name, set_name, nullptr, nullptr},
            {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
            {"__module__", get_module, set_module, nullptr, nullptr},
            {"__doc__", get_doc, set_doc, nullptr, nullptr},
            {"__signature__", get_signature, set_signature, nullptr, nullptr},
            {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
            {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
            {"__dict__", PyObject_GenericGetDict, set_instance_dict, nullptr, nullptr},
            {nullptr, nullptr, nullptr, nullptr, nullptr},
        };
        static PyMemberDef members[] = {
            {"__vectorcalloffset__", Py_T_PYSSIZET,
             static_cast<Py_ssize_t>(offsetof(FunctionObject, vectorcall)), Py_READONLY, nullptr},
            {nullptr, 0, 0, 0, nullptr},
        };
        static PyType_Slot slots[] = {
            {Py_tp_dealloc, reinterpret_cast<void *>(function_dealloc)},
            {Py_tp_traverse, reinterpret_cast<void *>(function_traverse)},
            {Py_tp_clear, reinterpret_cast<void *>(function_clear)},
            {Py_tp_call, reinterpret_cast<void *>(PyVectorcall_Call)},
            {Py_tp_descr_get, reinterpret_cast<void *>(function_descr_get)},
            {Py_tp_repr, reinterpret_cast<void *>(function_repr)},
            {Py_tp_getset, getset},
            {Py_tp_members, members},
            {0, nullptr},
        };
        static PyType_Spec shape = {
            "velmora.function",
            sizeof(FunctionObject),
            0,
            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_MANAGED_DICT |
                Py_TPFLAGS_MANAGED_WEAKREF | Py_TPFLAGS_IMMUTABLETYPE |
                Py_TPFLAGS_DISALLOW_INSTANTIATION,
            slots,
        };
        PyObject *t = PyType_FromSpec(&shape);
        if (!t) throw nb::python_error();
        return reinterpret_cast<PyTypeObject *>(t);
    }();
    return type;
}

inline std::string quoted_list(const std::vector<std::string> &names) {
    // CPython's form: 'a' / 'a' and 'b' / 'a', 'b', and 'c'
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            if (names.size() == 2) out += " and ";
            else if (i + 1 == names.size()) out += ", and ";
            else out += ", ";
        }
        out += "'" + names[i] + "'";
    }
    return out;
}

inline std::string utf8(PyObject *text) {
    Py_ssize_t n = 0;
    const char *s = PyUnicode_AsUTF8AndSize(text, &n);
    if (!s) {
        PyErr_Clear();
        return "?";
    }
    return std::string(s, static_cast<std::size_t>(n));
}

inline void type_error(FunctionObject *f, const std::string &message) {
    PyErr_Format(PyExc_TypeError, "%U()%s", f->qualname, message.c_str());
}

inline void missing_error(FunctionObject *f, const std::vector<std::string> &names,
                          const char *kind) {
    std::string msg = " missing " + std::to_string(names.size()) + " required " + kind +
                      " argument" + (names.size() == 1 ? "" : "s") + ": " + quoted_list(names);
    type_error(f, msg);
}

inline void too_many_positional(FunctionObject *f, std::size_t given, std::size_t kwonly_given) {
    auto &d = *f->data->sig;
    std::string sig;
    if (d.n_positional_defaults)
        sig = "from " + std::to_string(d.n_required_positional) + " to " +
              std::to_string(d.n_positional);
    else
        sig = std::to_string(d.n_positional);
    bool plural = d.n_positional != 1 || d.n_positional_defaults;
    std::string kwonly_sig;
    if (kwonly_given)
        kwonly_sig = std::string(" positional argument") + (given != 1 ? "s" : "") + " (and " +
                     std::to_string(kwonly_given) + " keyword-only argument" +
                     (kwonly_given != 1 ? "s" : "") + ")";
    std::string msg = " takes " + sig + " positional argument" + (plural ? "s" : "") + " but " +
                      std::to_string(given) + kwonly_sig +
                      (given == 1 && !kwonly_given ? " was" : " were") + " given";
    type_error(f, msg);
}

inline void unexpected_keyword(FunctionObject *f, PyObject *keyword) {
    auto &d = *f->data->sig;
    // CPython suggests the closest name that could have been passed by keyword.
    PyObject *suggestion = nullptr;
    PyObject *candidates = PyList_New(0);
    if (candidates) {
        for (std::size_t i = d.n_posonly; i < d.params.size(); ++i) {
            Kind k = d.params[i].kind;
            if (k == Kind::PositionalOrKeyword || k == Kind::KeywordOnly)
                PyList_Append(candidates, d.names[i].ptr());
        }
        PyObject *mod = PyImport_ImportModule("_suggestions");
        if (mod) {
            suggestion = PyObject_CallMethod(mod, "_generate_suggestions", "OO", candidates, keyword);
            Py_DECREF(mod);
        }
        PyErr_Clear();
        Py_DECREF(candidates);
    }
    if (suggestion && PyUnicode_Check(suggestion))
        PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'. Did you mean '%U'?",
                     f->qualname, keyword, suggestion);
    else
        PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", f->qualname,
                     keyword);
    Py_XDECREF(suggestion);
}

// True (with the error set) when a positional-only name came as a keyword.
inline bool positional_only_as_keyword(FunctionObject *f, PyObject *kwnames) {
    auto &d = *f->data->sig;
    std::vector<std::string> hits;
    for (std::size_t i = 0; i < d.n_posonly; ++i) {
        for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(kwnames); ++k) {
            PyObject *kw = PyTuple_GET_ITEM(kwnames, k);
            if (PyUnicode_Check(kw) && PyUnicode_Compare(kw, d.names[i].ptr()) == 0) {
                hits.push_back(d.params[i].name);
                break;
            }
        }
    }
    if (hits.empty()) return false;
    std::string joined;
    for (std::size_t i = 0; i < hits.size(); ++i) joined += (i ? ", " : "") + hits[i];
    type_error(f, " got some positional-only arguments passed as keyword arguments: '" + joined + "'");
    return true;
}

inline std::ptrdiff_t keyword_index(const Signature &d, PyObject *kw) {
    // Interned names usually match by identity; fall back to comparison.
    for (std::size_t i = d.n_posonly; i < d.params.size(); ++i) {
        Kind k = d.params[i].kind;
        if ((k == Kind::PositionalOrKeyword || k == Kind::KeywordOnly) && d.names[i].ptr() == kw)
            return static_cast<std::ptrdiff_t>(i);
    }
    // The parameter names are interned: an interned text equal to one of
    // them is that very object, so a keyword for **kwargs (the usual miss)
    // needs no comparisons.
    if (PyUnicode_CheckExact(kw) && PyUnicode_CHECK_INTERNED(kw)) return -1;
    for (std::size_t i = d.n_posonly; i < d.params.size(); ++i) {
        Kind k = d.params[i].kind;
        if ((k == Kind::PositionalOrKeyword || k == Kind::KeywordOnly) &&
            PyUnicode_Compare(d.names[i].ptr(), kw) == 0)
            return static_cast<std::ptrdiff_t>(i);
    }
    return -1;
}

// The empty **kwargs dict of calls of functions that only read it (kept
// empty: a store into it, which they promise not to make, is dropped at the
// next call).
inline PyObject *shared_empty_kwargs() {
    static PyObject *empty = nullptr;
    if (!empty && !(empty = PyDict_New())) return nullptr;
    if (PyDict_GET_SIZE(empty) != 0) PyDict_Clear(empty);
    return empty;
}

// Binds one call's arguments to the parameters, with CPython's checks in
// CPython's order. Returns false with a TypeError set on failure.
inline bool bind_arguments(FunctionObject *f, PyObject *const *args, std::size_t nargs,
                           PyObject *kwnames, PyObject **values, nb::object &varargs,
                           nb::object &varkwargs) {
    auto &d = *f->data->sig;
    std::size_t n_copy = nargs < d.n_positional ? nargs : d.n_positional;
    for (std::size_t i = 0; i < n_copy; ++i) values[i] = args[i];

    if (d.varkwargs_index >= 0) {
        PyObject *shared = d.shares_empty_kwargs ? shared_empty_kwargs() : nullptr;
        if (!shared) {
            varkwargs = nb::steal(PyDict_New());
            if (!varkwargs.is_valid()) return false;
        }
        values[d.varkwargs_index] = shared ? shared : varkwargs.ptr();
    }
    if (d.varargs_index >= 0) {
        std::size_t extra = nargs > d.n_positional ? nargs - d.n_positional : 0;
        varargs = nb::steal(PyTuple_New(static_cast<Py_ssize_t>(extra)));
        if (!varargs.is_valid()) return false;
        for (std::size_t i = 0; i < extra; ++i)
            PyTuple_SET_ITEM(varargs.ptr(), static_cast<Py_ssize_t>(i),
                             Py_NewRef(args[d.n_positional + i]));
        values[d.varargs_index] = varargs.ptr();
    }

    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject *kw = PyTuple_GET_ITEM(kwnames, k);
        PyObject *value = args[nargs + static_cast<std::size_t>(k)];
        if (!PyUnicode_Check(kw)) {
            type_error(f, " keywords must be strings");
            return false;
        }
        std::ptrdiff_t idx = keyword_index(d, kw);
        if (idx < 0) {
            if (d.varkwargs_index >= 0) {
                if (!varkwargs.is_valid()) {  // the first extra keyword of a function sharing the empty dict
                    varkwargs = nb::steal(PyDict_New());
                    if (!varkwargs.is_valid()) return false;
                    values[d.varkwargs_index] = varkwargs.ptr();
                }
                if (PyDict_SetItem(varkwargs.ptr(), kw, value) < 0) return false;
                continue;
            }
            if (d.n_posonly && positional_only_as_keyword(f, kwnames)) return false;
            unexpected_keyword(f, kw);
            return false;
        }
        if (values[idx]) {
            PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'", f->qualname, kw);
            return false;
        }
        values[idx] = value;
    }

    if (nargs > d.n_positional && d.varargs_index < 0) {
        std::size_t kwonly_given = 0;
        for (std::size_t i = 0; i < d.params.size(); ++i)
            if (d.params[i].kind == Kind::KeywordOnly && values[i]) ++kwonly_given;
        too_many_positional(f, nargs, kwonly_given);
        return false;
    }

    std::vector<std::string> missing;
    for (std::size_t i = 0; i < d.n_positional; ++i) {
        if (values[i]) continue;
        if (d.params[i].default_value.is_valid()) values[i] = d.params[i].default_value.ptr();
        else missing.push_back(d.params[i].name);
    }
    if (!missing.empty()) {
        missing_error(f, missing, "positional");
        return false;
    }
    if (!d.n_kwonly) return true;
    for (std::size_t i = 0; i < d.params.size(); ++i) {
        if (d.params[i].kind != Kind::KeywordOnly || values[i]) continue;
        if (d.params[i].default_value.is_valid()) values[i] = d.params[i].default_value.ptr();
        else missing.push_back(d.params[i].name);
    }
    if (!missing.empty()) {
        missing_error(f, missing, "keyword-only");
        return false;
    }
    return true;
}

inline PyObject *function_vectorcall(PyObject *self, PyObject *const *args, std::size_t nargsf,
                                     PyObject *kwnames) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    if (!f->data || !f->data->impl) {
        PyErr_SetString(PyExc_RuntimeError, "function was cleared");
        return nullptr;
    }
    std::size_t nargs = PyVectorcall_NARGS(nargsf);
    std::size_t n = f->data->sig->params.size();
    PyObject *small[8] = {};
    std::vector<PyObject *> large;
    PyObject **values = small;
    if (n > 8) {
        large.assign(n, nullptr);
        values = large.data();
    }
    nb::object varargs, varkwargs;
    if (!bind_arguments(f, args, nargs, kwnames, values, varargs, varkwargs)) return nullptr;
    // Keep the function alive through its own call (it may drop the last
    // outside reference to itself, as a handler that replaces itself does).
    nb::object keep = nb::borrow(self);
    Call call{self, values, n};
    Impl &impl = f->data->impl;
    return guarded([&]() -> PyObject * {
        nb::object result = impl(call);
        if (!result.is_valid()) return Py_NewRef(Py_None);
        return result.release().ptr();
    });
}

inline void validate(const std::vector<Param> &params) {
    int stage = 0;  // 0 positional, 1 after *args, 2 after **kwargs
    bool seen_default = false;
    for (auto &p : params) {
        switch (p.kind) {
            case Kind::PositionalOnly:
            case Kind::PositionalOrKeyword:
                if (stage) throw std::logic_error("positional parameter after * or **");
                if (p.default_value.is_valid()) seen_default = true;
                else if (seen_default)
                    throw std::logic_error("parameter without a default follows one with a default");
                break;
            case Kind::VarPositional:
            case Kind::KeywordOnly:
                if (stage == 2) throw std::logic_error("parameter after **kwargs");
                stage = 1;
                break;
            case Kind::VarKeyword:
                if (stage == 2) throw std::logic_error("two ** parameters");
                stage = 2;
                break;
        }
    }
}

}  // namespace detail

inline nb::handle Call::capture(std::size_t i) const {
    auto *f = reinterpret_cast<detail::FunctionObject *>(function);
    if (!f->data || i >= f->data->captures.size() || !f->data->captures[i].is_valid())
        return Py_None;
    return f->data->captures[i];
}

inline bool is_kit_function(nb::handle h) {
    return Py_TYPE(h.ptr()) == detail::function_type();
}

// Capture `i` of a kit function, read from outside its calls (to recognise
// a callback made earlier and find what it holds): borrowed, None when the
// function has no such capture (an index past its captures, or a function
// the collector cleared). TypeError for anything that is not a kit function
// of this module (each module has its own function type).
inline nb::handle capture_of(nb::handle fn, std::size_t i) {
    if (!is_kit_function(fn))
        raise(PyExc_TypeError, "expected a kit function, got '%s'", Py_TYPE(fn.ptr())->tp_name);
    return Call{fn.ptr(), nullptr, 0}.capture(i);
}

// Replace a capture of a kit function made by this module.
inline void set_capture(nb::handle fn, std::size_t i, nb::object value) {
    if (!is_kit_function(fn)) throw std::invalid_argument("not a kit function");
    auto *f = reinterpret_cast<detail::FunctionObject *>(fn.ptr());
    if (!f->data) return;
    if (i >= f->data->captures.size()) f->data->captures.resize(i + 1);
    nb::object old = std::move(f->data->captures[i]);
    f->data->captures[i] = std::move(value);
}

inline nb::object make_function(FunctionShape shape, Impl impl) {
    detail::validate(shape.params);
    PyTypeObject *tp = detail::function_type();
    auto *f = reinterpret_cast<detail::FunctionObject *>(tp->tp_alloc(tp, 0));
    if (!f) throw nb::python_error();
    nb::object result = nb::steal(reinterpret_cast<PyObject *>(f));
    f->vectorcall = detail::function_vectorcall;
    f->name = PyUnicode_FromString(shape.name.c_str());
    f->qualname = PyUnicode_FromString((shape.qualname.empty() ? shape.name : shape.qualname).c_str());
    if (!f->name || !f->qualname) throw nb::python_error();
    f->module = Py_NewRef(shape.module.is_valid() ? shape.module.ptr() : Py_None);
    f->doc = Py_NewRef(shape.doc.is_valid() ? shape.doc.ptr() : Py_None);
    auto *d = new detail::FunctionData();
    f->data = d;
    d->impl = std::move(impl);
    d->captures = std::move(shape.captures);
    detail::Signature &sig = *d->sig;
    sig.params = std::move(shape.params);
    sig.shares_empty_kwargs = shape.reads_kwargs_only;
    for (std::size_t i = 0; i < sig.params.size(); ++i) {
        auto &p = sig.params[i];
        PyObject *name = PyUnicode_InternFromString(p.name.c_str());
        if (!name) throw nb::python_error();
        sig.names.push_back(nb::steal(name));
        switch (p.kind) {
            case Kind::PositionalOnly:
                ++sig.n_posonly;
                [[fallthrough]];
            case Kind::PositionalOrKeyword:
                ++sig.n_positional;
                if (p.default_value.is_valid()) ++sig.n_positional_defaults;
                else ++sig.n_required_positional;
                break;
            case Kind::VarPositional: sig.varargs_index = static_cast<std::ptrdiff_t>(i); break;
            case Kind::VarKeyword: sig.varkwargs_index = static_cast<std::ptrdiff_t>(i); break;
            case Kind::KeywordOnly: ++sig.n_kwonly; break;
        }
    }
    return result;
}

// A function with the name, qualified name, module, doc string and
// parameters of `prototype` (a kit function; the texts and any default
// values are shared with it), its own captures and implementation. A site
// that makes a closure per widget copies one made once instead of making its
// texts and parameter names anew every time.
inline nb::object copy_function(nb::handle prototype, std::vector<nb::object> captures, Impl impl) {
    if (!is_kit_function(prototype)) raise(PyExc_TypeError, "copy_function: not a kit function");
    auto *source = reinterpret_cast<detail::FunctionObject *>(prototype.ptr());
    if (!source->data) raise(PyExc_RuntimeError, "copy_function: the prototype was cleared");
    PyTypeObject *tp = detail::function_type();
    auto *f = reinterpret_cast<detail::FunctionObject *>(tp->tp_alloc(tp, 0));
    if (!f) throw nb::python_error();
    nb::object result = nb::steal(reinterpret_cast<PyObject *>(f));
    f->vectorcall = detail::function_vectorcall;
    f->name = nb::borrow(source->name).release().ptr();
    f->qualname = nb::borrow(source->qualname).release().ptr();
    f->module = nb::borrow(source->module).release().ptr();
    f->doc = nb::borrow(source->doc).release().ptr();
    const detail::FunctionData &shape = *source->data;
    // shared, unless it holds defaults: each function reports its own to the collector
    auto *d = new detail::FunctionData(shape.sig->holds_defaults() ? std::make_shared<detail::Signature>(*shape.sig)
                                                                   : shape.sig);
    f->data = d;
    d->captures = std::move(captures);
    d->impl = std::move(impl);
    return result;
}

inline nb::object doc_object(const char *doc) {
    if (!doc) return nb::none();
    return nb::str(doc);
}

// A module-level function: __module__ is the module's name, __qualname__ its own name.
inline nb::object def(nb::handle module, const char *name, std::vector<Param> params, Impl impl,
                      const char *doc = nullptr, std::vector<nb::object> captures = {}) {
    FunctionShape shape;
    shape.name = name;
    shape.module = module.attr("__name__");
    shape.doc = doc_object(doc);
    shape.params = std::move(params);
    shape.captures = std::move(captures);
    nb::object fn = make_function(std::move(shape), std::move(impl));
    module.attr(name) = fn;
    return fn;
}

// A method stored on a class: __qualname__ is "<class qualname>.<name>".
inline nb::object method(nb::handle cls, const char *name, std::vector<Param> params, Impl impl,
                         const char *doc = nullptr, std::vector<nb::object> captures = {}) {
    FunctionShape shape;
    shape.name = name;
    shape.qualname = nb::cast<std::string>(cls.attr("__qualname__")) + "." + name;
    shape.module = cls.attr("__module__");
    shape.doc = doc_object(doc);
    shape.params = std::move(params);
    shape.captures = std::move(captures);
    nb::object fn = make_function(std::move(shape), std::move(impl));
    check(PyObject_SetAttrString(cls.ptr(), name, fn.ptr()));
    return fn;
}

// A closure made at run time, named as a nested function of `outer`
// ("outer.<locals>.name"), holding `captures` for the collector to see.
inline nb::object closure(const std::string &module, const std::string &outer, const char *name,
                          std::vector<Param> params, std::vector<nb::object> captures, Impl impl,
                          const char *doc = nullptr) {
    FunctionShape shape;
    shape.name = name;
    shape.qualname = outer.empty() ? std::string(name) : outer + ".<locals>." + name;
    shape.module = nb::str(module.c_str());
    shape.doc = doc_object(doc);
    shape.params = std::move(params);
    shape.captures = std::move(captures);
    return make_function(std::move(shape), std::move(impl));
}

// Mark a function so that inspect.iscoroutinefunction() reports True.
inline void mark_coroutine_function(nb::handle fn) {
    nb::module_::import_("inspect").attr("markcoroutinefunction")(fn);
}

}  // namespace kit
