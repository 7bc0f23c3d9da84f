// The widget object and its data dictionary, shared by the modules that
// define a widget class (the current one and the older, eager one).
//
// Two flavours of the same machinery:
//   Tracking  writes only mark the data dictionary (`_needs_update` in its
//             attribute dictionary); the widget pushes once at its next
//             check. Names beginning with `_` stay attributes of the
//             dictionary. The callback argument of the dictionary is ignored.
//   Eager     the dictionary keeps the callback it is given and calls it
//             after every write (the widget pushes at once); there is no mark
//             and `_` names are items like any other.
// A module picks one flavour, creates its classes with make_data_type and
// make_widget_type, and registers the methods it offers with the impl
// functions below and its own doc strings. Everything a module looks up at
// call time (getcm, update_cm, props, convertPath2Url, base64) is read from
// its own namespace (Context::globals), so that replacing a module attribute
// takes effect as it would for a Python module.
//
// Hot paths (item write, attribute read and write of the widget) stay in C:
// interned names, the type attribute cache, and direct calls of the C
// implementation when a method was not overridden. Only they count
// references by hand (C slots that return a status or a new reference);
// everything else holds nb::object.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "componentpush.hpp"
#include "widget_entries.hpp"
#include "dicts.hpp"
#include "errors.hpp"
#include "function.hpp"
#include "pyutil.hpp"
#include "registration.hpp"
#include "types.hpp"

namespace kit::widget {
namespace nb = nanobind;

// ---------------------------------------------------------------- names

// Interned names and texts, made once and leaked on purpose (they outlive
// the interpreter's finalisation).
struct Names {
    PyObject *_data = interned("_data");
    PyObject *_needs_update = interned("_needs_update");
    PyObject *_update_callback = interned("_update_callback");
    PyObject *_prop_callbacks = interned("_prop_callbacks");
    PyObject *_with_context = interned("_with_context");
    PyObject *_setattr_hook = interned("_setattr_hook");
    PyObject *_check_data_update = interned("_check_data_update");
    PyObject *_on_data_changed = interned("_on_data_changed");
    PyObject *_css_class = interned("_css_class");
    PyObject *_state = interned("_state");
    PyObject *_attr_name = interned("_attr_name");
    PyObject *__getattribute__ = interned("__getattribute__");
    PyObject *__class__ = interned("__class__");
    PyObject *__name__ = interned("__name__");
    PyObject *__dict__ = interned("__dict__");
    PyObject *__enter__ = interned("__enter__");
    PyObject *__exit__ = interned("__exit__");
    PyObject *__init__ = interned("__init__");
    PyObject *__setattr__ = interned("__setattr__");
    PyObject *__delattr__ = interned("__delattr__");
    PyObject *__get__ = interned("__get__");
    PyObject *options = interned("options");
    PyObject *resource = interned("resource");
    PyObject *props = interned("props");
    PyObject *id = interned("id");
    PyObject *content = interned("content");
    PyObject *data = interned("data");
    PyObject *visible = interned("visible");
    PyObject *value = interned("value");
    PyObject *template_ = interned("template");
    PyObject *handlers = interned("handlers");
    PyObject *with_context = interned("with_context");
    PyObject *bind = interned("bind");
    PyObject *bind_to = interned("bind_to");
    PyObject *class_ = interned("class_");
    PyObject *class_kw = interned("class");
    PyObject *css_class = interned("css_class");
    PyObject *className = interned("className");
    PyObject *container_stack = interned("container_stack");
    PyObject *append = interned("append");
    PyObject *pop = interned("pop");
    PyObject *add_component = interned("add_component");
    PyObject *getcm = interned("getcm");
    PyObject *update_cm = interned("update_cm");
    PyObject *convertPath2Url = interned("convertPath2Url");
    PyObject *base64 = interned("base64");
    PyObject *b64encode = interned("b64encode");
    PyObject *encode = interned("encode");
    PyObject *decode = interned("decode");
    PyObject *components = interned("components");
    PyObject *vuefile = interned("vuefile");
    PyObject *get = interned("get");
    PyObject *items = interned("items");
    // texts of records and codec names
    PyObject *kind_vuetify = interned("vuetify");
    PyObject *kind_vue_file = interned("vue_file");
    PyObject *utf8 = interned("utf-8");
    PyObject *ascii = interned("ascii");
    PyObject *data_url_prefix = interned("data:text/plain;base64,");
    PyObject *empty = interned("");
    PyObject *object_getattribute = object_slot(__getattribute__);  // object.__getattribute__, the slot wrapper
    PyObject *dict_update = check(PyObject_GetAttrString(reinterpret_cast<PyObject *>(&PyDict_Type), "update"));

  private:
    // What `object` itself holds under `name`; a strong reference.
    static PyObject *object_slot(PyObject *name) {
        PyObject *slot = _PyType_Lookup(&PyBaseObject_Type, name);
        if (!slot) throw nb::python_error();
        return nb::borrow(slot).release().ptr();
    }
};

inline Names &names() { return leaked<Names>(); }

// ---------------------------------------------------------------- flavours

// What a module keeps for its classes; strong references, never released
// (modules are never unloaded).
struct Context {
    PyObject *globals = nullptr;  // the module's namespace
    PyObject *module_name = nullptr;
    PyTypeObject *data_type = nullptr;
    PyTypeObject *widget_type = nullptr;
    MethodHook check_hook;  // the widget's _check_data_update
    // The widget class's __init__ and __new__ as the module made them (a
    // strong reference; null until the module set them).
    PyObject *widget_init = nullptr;
    newfunc widget_new = nullptr;
    // The widget class's __setattr__ as the module made it (strong; null
    // until set): the function over the class's C slot.
    PyObject *widget_setattr_fn = nullptr;
};

// Every copy of the module that was set up has a context of its own: a
// second copy executed beside the imported one (module_from_spec +
// exec_module), or one imported again under the name. Objects find theirs
// through their class, so no copy changes what another one's objects read;
// the module functions read the copy the import system holds.
struct Contexts {
    std::vector<Context *> all;        // in the order the copies were set up
    Context *current = nullptr;        // the copy `import` gives
    Context *setting_up = nullptr;     // the copy whose init runs
};

struct Tracking {
    static constexpr bool marks = true;
    static constexpr bool private_names_are_attributes = true;
    static constexpr bool keeps_callback = false;
};

struct Eager {
    static constexpr bool marks = false;
    static constexpr bool private_names_are_attributes = false;
    static constexpr bool keeps_callback = true;
};

// The contexts of the modules of flavour F in this library.
template <class F>
inline Contexts &contexts() {
    static Contexts &c = *new Contexts();
    return c;
}

// Call first in the module's init: the context its classes are made in.
template <class F>
inline Context &begin_module(nb::handle module) {
    Contexts &cs = contexts<F>();
    auto *c = new Context();
    c->globals = Py_NewRef(PyModule_GetDict(module.ptr()));
    c->module_name = Py_NewRef(nb::object(module.attr("__name__")).ptr());
    cs.all.push_back(c);
    cs.setting_up = c;
    if (!cs.current || replaces_module(module, cs.current->module_name, cs.current->globals)) cs.current = c;
    return *c;
}

// The context of the copy whose init runs.
template <class F>
inline Context &module_being_set_up() {
    return *contexts<F>().setting_up;
}

inline bool is_instance_of(PyTypeObject *tp, PyTypeObject *cls) { return cls && PyType_IsSubtype(tp, cls); }

// The context whose data or widget class `obj` is an instance of, or null.
template <class F>
inline Context *context_holding(PyObject *obj) {
    PyTypeObject *tp = Py_TYPE(obj);
    const Contexts &cs = contexts<F>();
    for (Context *c : cs.all)
        if (tp == c->widget_type || tp == c->data_type) return c;
    for (Context *c : cs.all)
        if (is_instance_of(tp, c->widget_type) || is_instance_of(tp, c->data_type)) return c;
    return nullptr;
}

// The context an object reads: its class's, else the module's.
template <class F>
inline Context &context_of(nb::handle obj) {
    Context *c = context_holding<F>(obj.ptr());
    return c ? *c : *contexts<F>().current;
}

// Whether `obj` is a data dictionary of any copy of the module.
template <class F>
inline bool is_data_dict(PyObject *obj) {
    Context *c = context_holding<F>(obj);
    return c && is_instance_of(Py_TYPE(obj), c->data_type);
}

// Whether `obj` is a data dictionary of a copy of the module, not of a subclass.
template <class F>
inline bool is_exact_data_dict(PyObject *obj) {
    Context *c = context_holding<F>(obj);
    return c && Py_TYPE(obj) == c->data_type;
}

// A name of the module's namespace (then a builtin), read at call time: the
// module `import` gives, or the one whose class `owner` belongs to.
template <class F>
inline nb::object global(PyObject *name) {
    return lookup_global(contexts<F>().current->globals, name, Builtins::search);
}
template <class F>
inline nb::object global(nb::handle owner, PyObject *name) {
    return lookup_global(context_of<F>(owner).globals, name, Builtins::search);
}

// ---------------------------------------------------------------- lookups

// The instance __dict__, created when missing; borrowed (the object holds it).
inline PyObject *attrs_of(PyObject *self) {
    PyObject *existing = instance_dict(self);
    if (existing) return existing;
    PyObject *d = PyObject_GenericGetDict(self, nullptr);
    if (!d) return nullptr;
    Py_DECREF(d);
    return d;
}

// ---------------------------------------------------------------- held attributes

// A widget made to wait (below, "widget: attributes held back") holds none
// of its own attributes until it is first looked at; its class's attribute
// rule stores them at the first look. A lookup that reads the object past
// that rule (object.__getattribute__(w, "_data"), super().__getattribute__)
// finds them through what the widget class holds under each of their
// names: a descriptor that gives a waiting widget what it waits for, then
// reads the attribute. It holds nothing and is no data descriptor, so a
// widget's own attribute of the name always wins, and the class itself, or
// a widget without one, reads as if the class had nothing there.
struct HeldAttribute {
    PyObject_HEAD
    PyObject *name;  // strong
};

inline constexpr const char *held_attribute_type_name = "held_attribute";

// Whether `descr` is one of those (the type is made once, by the widget
// class's module; every module that reads widgets recognises it).
inline bool is_held_attribute(PyObject *descr) {
    static PyTypeObject *known = nullptr;
    PyTypeObject *tp = Py_TYPE(descr);
    if (tp == known) return true;
    if (known || tp->tp_basicsize != static_cast<Py_ssize_t>(sizeof(HeldAttribute)) || tp->tp_descr_set ||
        !tp->tp_descr_get || !(tp->tp_flags & Py_TPFLAGS_HEAPTYPE) ||
        !(tp->tp_flags & Py_TPFLAGS_DISALLOW_INSTANTIATION))  // no class made in Python has it
        return false;
    const char *dot = std::strrchr(tp->tp_name, '.');
    if (std::strcmp(dot ? dot + 1 : tp->tp_name, held_attribute_type_name) != 0) return false;
    known = tp;
    return true;
}

// Whether lookup on instances of `tp` reads `name` in the object itself: the
// class holds nothing of that name, or only a held attribute. With a cache,
// a repeated question about an unmodified class costs a compare.
inline bool class_leaves_to_object(PyTypeObject *tp, PyObject *name, AbsentName *cache) {
    if (cache && cache->type == tp && cache->version != 0 && tp->tp_version_tag == cache->version) return true;
    PyObject *found = _PyType_Lookup(tp, name);
    if (found && !is_held_attribute(found)) return false;
    if (cache && tp->tp_version_tag != 0) *cache = {tp, tp->tp_version_tag};
    return true;
}

// The object's own attribute `name`, as its attribute dictionary holds it:
// 1 found (*result a new reference), 0 absent, -1 error. An object keeps its
// attributes inline until something asks for its __dict__; this reads them
// there without making the dictionary (a widget then costs one object less).
// Only a data descriptor of the class hides the object's own value from
// ordinary lookup; then the dictionary is read.
inline int own_attribute(PyObject *self, PyObject *name, PyObject **result) {
    *result = nullptr;
    PyObject *descr = _PyType_Lookup(Py_TYPE(self), name);  // borrowed
    descrgetfunc get = descr ? Py_TYPE(descr)->tp_descr_get : nullptr;
    // With no class attribute, or a function there, ordinary lookup tells
    // the object's own value apart (a function comes back bound to it); a
    // plain value there may equal the object's own, and any other
    // descriptor may hide it or bind in its own way.
    bool told_apart = !descr || PyFunction_Check(descr) || (get && get == detail::function_type()->tp_descr_get) ||
                      is_held_attribute(descr);
    if (!told_apart) {
        PyObject *attrs = instance_dict(self);
        return attrs ? PyDict_GetItemRef(attrs, name, result) : 0;
    }
    PyObject *found = _PyObject_GenericGetAttrWithDict(self, name, nullptr, 1);
    if (!found) return PyErr_Occurred() ? -1 : 0;
    bool from_class = descr && (found == descr || (PyMethod_Check(found) && PyMethod_GET_FUNCTION(found) == descr &&
                                                   PyMethod_GET_SELF(found) == self));
    if (from_class) {
        Py_DECREF(found);
        return 0;
    }
    *result = found;
    return 1;
}

// own_attribute read in the object's attribute dictionary, which is made
// now when the object still keeps its attributes inline: the same answer
// for one dictionary lookup instead of an attribute lookup. For the write
// path, which reads several in a row (a widget written through a property
// such as `value` has its dictionary already).
inline int own_attribute_in_dict(PyObject *self, PyObject *name, PyObject **result) {
    PyObject *attrs = instance_dict(self);
    if (!attrs) return own_attribute(self, name, result);
    *result = nullptr;
    return PyDict_GetItemRef(attrs, name, result);
}

// True when ordinary lookup on instances of `tp` is object's: a type
// attribute first, then the instance __dict__ (the C slot `own`, or a Python
// subclass whose __getattribute__ is still the generic one).
inline bool lookup_is_generic(PyTypeObject *tp, getattrofunc own) {
    if (tp->tp_getattro == own) return true;
    PyObject *found = _PyType_Lookup(tp, names().__getattribute__);
    if (!found) return false;
    if (found == names().object_getattribute) return true;
    return Py_IS_TYPE(found, &PyWrapperDescr_Type) &&
           reinterpret_cast<PyWrapperDescrObject *>(found)->d_wrapped ==
               reinterpret_cast<void *>(PyObject_GenericGetAttr);
}

// `self.<name>` by ordinary lookup, with a shortcut through the instance
// __dict__ when no class attribute of that name exists. New reference, or
// null with the error set.
inline PyObject *ordinary_get(PyObject *self, PyObject *name, bool generic_lookup, AbsentName *cache = nullptr,
                              PyObject *attrs = nullptr) {
    if (generic_lookup && class_leaves_to_object(Py_TYPE(self), name, cache)) {
        PyObject *value = nullptr;
        int found = attrs ? PyDict_GetItemRef(attrs, name, &value) : own_attribute(self, name, &value);
        if (found) return found > 0 ? value : nullptr;
    }
    return PyObject_GetAttr(self, name);
}

// As ordinary_get, but a missing attribute is reported as 0 (hasattr).
inline int ordinary_get_optional(PyObject *self, PyObject *name, bool generic_lookup, PyObject **result,
                                 AbsentName *cache = nullptr, PyObject *attrs = nullptr) {
    if (generic_lookup && class_leaves_to_object(Py_TYPE(self), name, cache)) {
        int found = attrs ? PyDict_GetItemRef(attrs, name, result) : own_attribute(self, name, result);
        if (found) return found;
    }
    return PyObject_GetOptionalAttr(self, name, result);
}

// The answers of class_holds_callable for a few (class, name) pairs, each
// for as long as the class and its bases stay unmodified (version tag), and
// kept only when every value the walk met has a built-in type: whether such
// a value (a property, a function) is callable cannot change.
class CallableInClass {
public:
    // 1 or 0 when known, -1 when not
    int known(PyTypeObject *tp, PyObject *name) const {
        const Entry &e = entries_[slot(tp, name)];
        if (e.name != name || e.type != tp || e.version == 0 || tp->tp_version_tag != e.version) return -1;
        return e.answer ? 1 : 0;
    }
    void learn(PyTypeObject *tp, PyObject *name, bool answer) {
        // the walk's lookup gave the class a version tag when it could
        unsigned int version = tp->tp_version_tag;
        if (!version) return;
        Entry &e = entries_[slot(tp, name)];
        Py_INCREF(name);  // held, so that no other name takes its address while it is kept
        Py_XSETREF(e.name, name);
        e.type = tp;  // compared with the version tag, which no other class ever gets
        e.version = version;
        e.answer = answer;
    }

private:
    struct Entry {
        PyTypeObject *type = nullptr;
        PyObject *name = nullptr;
        unsigned int version = 0;
        bool answer = false;
    };
    static std::size_t slot(PyTypeObject *tp, PyObject *name) {
        return ((reinterpret_cast<std::uintptr_t>(tp) >> 4) ^ (reinterpret_cast<std::uintptr_t>(name) >> 4)) % 8;
    }
    Entry entries_[8];
};

inline CallableInClass &callable_in_class() {
    static CallableInClass &known = *new CallableInClass();  // leaked, like the names
    return known;
}

inline bool fixed_callability(PyObject *value) { return !(Py_TYPE(value)->tp_flags & Py_TPFLAGS_HEAPTYPE); }

// Whether the class of an object or one of its bases holds `name` in its own
// namespace bound to a callable (the first such class in MRO order wins; a
// non-callable value there does not end the walk).
inline bool class_holds_callable(PyTypeObject *tp, PyObject *name) {
    PyObject *first = _PyType_Lookup(tp, name);
    if (!first) return false;
    if (PyCallable_Check(first)) return true;
    int known = PyUnicode_CheckExact(name) ? callable_in_class().known(tp, name) : -1;
    if (known >= 0) return known != 0;
    bool fixed = fixed_callability(first);
    auto answer = [&](bool holds) {
        if (fixed && PyUnicode_CheckExact(name)) callable_in_class().learn(tp, name, holds);
        return holds;
    };
    PyObject *mro = tp->tp_mro;
    if (!mro) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        PyObject *cls = PyTuple_GET_ITEM(mro, i);
        if (!PyType_Check(cls)) {
            fixed = false;
            continue;
        }
        nb::object ns = steal_checked(PyType_GetDict(reinterpret_cast<PyTypeObject *>(cls)));
        PyObject *found = nullptr;
        check(PyDict_GetItemRef(ns.ptr(), name, &found));
        nb::object value = nb::steal(found);
        if (!value.is_valid()) continue;
        fixed = fixed && fixed_callability(value.ptr());
        if (PyCallable_Check(value.ptr())) return answer(true);
    }
    return answer(false);
}

// `key in mapping` followed by `mapping[key]`; the dict's own operations when
// the mapping does not redefine them. 1 found, 0 absent, -1 error.
inline int contains_then_get(PyObject *mapping, PyObject *key, PyObject **result) {
    *result = nullptr;
    PyTypeObject *tp = Py_TYPE(mapping);
    if (PyDict_Check(mapping) && tp->tp_as_sequence &&
        tp->tp_as_sequence->sq_contains == PyDict_Type.tp_as_sequence->sq_contains &&
        tp->tp_as_mapping->mp_subscript == PyDict_Type.tp_as_mapping->mp_subscript)
        return PyDict_GetItemRef(mapping, key, result);
    int has = PySequence_Contains(mapping, key);
    if (has <= 0) return has;
    *result = PyObject_GetItem(mapping, key);
    return *result ? 1 : -1;
}

inline bool is_reserved_widget_name(PyObject *name) {
    if (is_private_name(name)) return true;
    auto &n = names();
    if (name == n.props || name == n.resource || name == n.id) return true;
    switch (PyUnicode_GET_LENGTH(name)) {
        case 2: return PyUnicode_EqualToUTF8(name, "id");
        case 5: return PyUnicode_EqualToUTF8(name, "props");
        case 8: return PyUnicode_EqualToUTF8(name, "resource");
        default: return false;
    }
}

// ---------------------------------------------------------------- data dictionary

template <class F> PyObject *data_getattro(PyObject *self, PyObject *name);

template <class F>
inline bool data_lookup_is_generic(PyObject *self) {
    return lookup_is_generic(Py_TYPE(self), data_getattro<F>);
}

// Marks the dictionary (Tracking) and runs its update callback, read by
// ordinary attribute lookup; a false callback is not called.
template <class F>
inline int data_after_write(PyObject *self) {
    auto &n = names();
    PyObject *attrs = attrs_of(self);
    if (!attrs) return -1;
    if constexpr (F::marks) {
        // Most writes land on an already marked dictionary: a read is cheaper than a store.
        PyObject *mark = PyDict_GetItemWithError(attrs, n._needs_update);
        if (mark != Py_True) {
            if (!mark && PyErr_Occurred()) return -1;
            if (PyDict_SetItem(attrs, n._needs_update, Py_True) < 0) return -1;
        }
    }
    static AbsentName absent;
    PyObject *callback = nullptr;
    if (data_lookup_is_generic<F>(self) && type_lacks(Py_TYPE(self), n._update_callback, &absent)) {
        PyObject *plain = PyDict_GetItemWithError(attrs, n._update_callback);  // borrowed
        if (plain == Py_None) return 0;
        if (plain) callback = Py_NewRef(plain);
        else if (PyErr_Occurred()) return -1;
    }
    if (!callback) callback = PyObject_GetAttr(self, n._update_callback);
    if (!callback) return -1;
    int call = callback == Py_None ? 0 : PyObject_IsTrue(callback);
    if (call > 0) {
        PyObject *r = PyObject_CallNoArgs(callback);
        Py_XDECREF(r);
        if (!r) call = -1;
    }
    Py_DECREF(callback);
    return call < 0 ? -1 : 0;
}

template <class F>
inline int data_ass_subscript(PyObject *self, PyObject *key, PyObject *value) {
    if (!value) return PyDict_DelItem(self, key);
    if (PyDict_SetItem(self, key, value) < 0) return -1;
    return data_after_write<F>(self);
}

// The arguments of AutoUpdateDict(update_callback, *args, **kwargs) taken
// apart: the callback (by position or keyword; empty when not given) and
// what is left for dict's own initialisation.
struct DataArguments {
    nb::object callback, args, kwds;
};

inline DataArguments split_callback_argument(PyObject *args, PyObject *kwds) {
    DataArguments split;
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    if (kwds && PyDict_GET_SIZE(kwds)) {
        static PyObject *keyword = interned("update_callback");
        PyObject *given = nullptr;
        check(PyDict_GetItemRef(kwds, keyword, &given));
        if (given) {
            split.callback = nb::steal(given);
            if (nargs >= 1)
                raise(PyExc_TypeError, "AutoUpdateDict.__init__() got multiple values for argument 'update_callback'");
            split.kwds = steal_checked(PyDict_Copy(kwds));
            check(PyDict_DelItem(split.kwds.ptr(), keyword));
        } else {
            split.kwds = nb::borrow(kwds);
        }
    }
    if (nargs >= 1) {
        split.callback = nb::borrow(PyTuple_GET_ITEM(args, 0));
        split.args = steal_checked(PyTuple_GetSlice(args, 1, nargs));
    } else {
        split.args = nb::borrow(args);
    }
    return split;
}

// AutoUpdateDict(update_callback, *args, **kwargs): the callback comes first
// (by position or keyword), the rest initialises the items as dict() does.
template <class F>
inline int data_init(PyObject *self, PyObject *args, PyObject *kwds) {
    return guarded_status([&]() -> int {
        auto &n = names();
        DataArguments given = split_callback_argument(args, kwds);
        if (!given.callback.is_valid()) {
            if constexpr (F::keeps_callback)
                raise(PyExc_TypeError,
                      "AutoUpdateDict.__init__() missing 1 required positional argument: 'update_callback'");
            given.callback = nb::none();
        }
        check(PyDict_Type.tp_init(self, given.args.ptr(), given.kwds.is_valid() ? given.kwds.ptr() : nullptr));
        PyObject *attrs = check(attrs_of(self));
        if constexpr (F::marks) check(PyDict_SetItem(attrs, n._needs_update, Py_True));
        check(PyDict_SetItem(attrs, n._update_callback, F::keeps_callback ? given.callback.ptr() : Py_None));
        return 0;
    });
}

// Reading `d.name` when ordinary lookup failed: the item, the entry of the
// `options` item, the attribute dictionary, in this order.
template <class F>
inline nb::object data_getattr_fallback(PyObject *self, PyObject *name) {
    auto &n = names();
    PyObject *found = nullptr;
    if (check(contains_then_get(self, name, &found))) return nb::steal(found);
    PyObject *options = nullptr;
    if (check(contains_then_get(self, n.options, &options))) {
        nb::object opts = nb::steal(options);
        if (check(PySequence_Contains(opts.ptr(), name))) return steal_checked(PyObject_GetItem(opts.ptr(), name));
    }
    PyObject *attrs = instance_dict(self);
    if (attrs) {
        check(PyDict_GetItemRef(attrs, name, &found));
        if (found) return nb::steal(found);
    }
    nb::object text = formatted(name);
    PyErr_Format(PyExc_AttributeError, "'AutoUpdateDict' object has no attribute '%U'", text.ptr());
    throw nb::python_error();
}

template <class F>
inline PyObject *data_getattro(PyObject *self, PyObject *name) {
    PyObject *r = generic_getattr(self, name);
    if (r || PyErr_Occurred()) return r;
    return guarded([&] { return data_getattr_fallback<F>(self, name).release().ptr(); });
}

// Store straight into the attribute dictionary, except for names the class
// defines as data descriptors (__class__, __dict__), which keep their meaning.
inline int store_attribute(PyObject *self, PyObject *attrs, PyObject *name, PyObject *value) {
    PyObject *descr = _PyType_Lookup(Py_TYPE(self), name);
    if (descr && Py_TYPE(descr)->tp_descr_set) return PyObject_GenericSetAttr(self, name, value);
    return PyDict_SetItem(attrs, name, value);
}

// `d.name = value`: attributes for `_` names (Tracking) and names already in
// the attribute dictionary; otherwise the item, mirrored into the `options`
// item's entry of that name (or of its hyphenated form) when there is one.
template <class F>
inline int data_setattro(PyObject *self, PyObject *name, PyObject *value) {
    if (!value || !PyUnicode_Check(name)) return PyObject_GenericSetAttr(self, name, value);
    return guarded_status([&]() -> int {
        auto &n = names();
        PyObject *attrs = check(attrs_of(self));
        if constexpr (F::private_names_are_attributes) {
            if (is_private_name(name)) return check(store_attribute(self, attrs, name, value));
        }
        if (check(PyDict_Contains(attrs, name))) return check(store_attribute(self, attrs, name, value));
        PyObject *options = nullptr;
        if (check(contains_then_get(self, n.options, &options))) {
            nb::object opts = nb::steal(options);
            if (check(PySequence_Contains(opts.ptr(), name))) {
                check(PyObject_SetItem(opts.ptr(), name, value));
            } else {
                static PyObject *underscore = interned("_");
                static PyObject *hyphen = interned("-");
                nb::object twin = steal_checked(PyUnicode_Replace(name, underscore, hyphen, -1));
                if (check(PySequence_Contains(opts.ptr(), twin.ptr())))
                    check(PyObject_SetItem(opts.ptr(), twin.ptr(), value));
                else
                    check(PyObject_SetItem(opts.ptr(), name, value));
            }
        }
        return check(PyObject_SetItem(self, name, value));
    });
}

template <class F>
inline int data_traverse(PyObject *self, visitproc visit, void *arg) {
    int r = visit_instance(self, visit, arg);
    if (r) return r;
    return PyDict_Type.tp_traverse(self, visit, arg);
}

template <class F>
inline int data_clear(PyObject *self) {
    clear_instance(self);
    return PyDict_Type.tp_clear(self);
}

template <class F>
inline void data_dealloc(PyObject *self) {
    dealloc_instance(self, data_dealloc<F>, nullptr, PyDict_Type.tp_dealloc);
}

// d.update(*args, **kwargs): dict's update, then one mark and callback.
template <class F>
inline nb::object data_update_impl(Call &c) {
    PyObject *self = c[0].ptr();
    if (!is_data_dict<F>(self))
        raise(PyExc_TypeError, "descriptor 'update' for 'AutoUpdateDict' objects doesn't apply to a '%s' object",
              Py_TYPE(self)->tp_name);
    nb::tuple rest = c.varargs(1);
    std::vector<PyObject *> args{self};
    for (nb::handle item : rest) args.push_back(item.ptr());
    nb::dict kwargs = c.varkwargs(2);
    steal_checked(PyObject_VectorcallDict(names().dict_update, args.data(), args.size(),
                                          PyDict_GET_SIZE(kwargs.ptr()) ? kwargs.ptr() : nullptr));
    check(data_after_write<F>(self));
    return nb::none();
}

template <class F>
inline nb::object data_getattr_impl(Call &c) {
    PyObject *name = c[1].ptr();
    if (!PyUnicode_Check(name)) {
        nb::object text = formatted(name);
        PyErr_Format(PyExc_AttributeError, "'AutoUpdateDict' object has no attribute '%U'", text.ptr());
        throw nb::python_error();
    }
    return data_getattr_fallback<F>(c[0].ptr(), name);
}

template <class F>
inline nb::object data_setattr_impl(Call &c) {
    require_attribute_name(c[1].ptr());
    check(data_setattro<F>(c[0].ptr(), c[1].ptr(), c[2].ptr()));
    return nb::none();
}

// The data dictionary class: a dict with an attribute dictionary. Methods, in
// order: __init__ and __setitem__ (C slots), update, __getattr__, __setattr__.
template <class F>
inline nb::object make_data_type(nb::handle module, const char *doc, const char *getattr_doc = nullptr,
                                 const char *setattr_doc = nullptr, const char *update_doc = nullptr) {
    static PyType_Slot slots[] = {
        {Py_tp_init, reinterpret_cast<void *>(data_init<F>)},
        {Py_mp_ass_subscript, reinterpret_cast<void *>(data_ass_subscript<F>)},
        {Py_tp_getattro, reinterpret_cast<void *>(data_getattro<F>)},
        {Py_tp_setattro, reinterpret_cast<void *>(data_setattro<F>)},
        {Py_tp_traverse, reinterpret_cast<void *>(data_traverse<F>)},
        {Py_tp_clear, reinterpret_cast<void *>(data_clear<F>)},
        {Py_tp_dealloc, reinterpret_cast<void *>(data_dealloc<F>)},
        {0, nullptr},
    };
    // per call: each copy of the module names its own class (the type keeps a copy of the name)
    std::string type_name = nb::cast<std::string>(module.attr("__name__")) + ".AutoUpdateDict";
    PyType_Spec layout = {type_name.c_str(), static_cast<int>(sizeof(PyDictObject)), 0, class_flags, slots};
    nb::object type = new_heap_type(module, layout, reinterpret_cast<PyObject *>(&PyDict_Type));
    type.attr("__doc__") = nb::str(doc);
    module_being_set_up<F>().data_type = reinterpret_cast<PyTypeObject *>(nb::object(type).release().ptr());
    add_method(type, "update", {arg("self"), var_args("args"), var_kwargs("kwargs")}, data_update_impl<F>,
               update_doc);
    std::string qualname = "AutoUpdateDict";
    nb::object getattr_fn = class_function(qualname, module, "__getattr__", {arg("self"), arg("name")},
                                           data_getattr_impl<F>, getattr_doc);
    nb::object setattr_fn = class_function(qualname, module, "__setattr__",
                                           {arg("self"), arg("name"), arg("value")}, data_setattr_impl<F>,
                                           setattr_doc);
    install_attribute_methods(type, setattr_fn, getattr_fn);
    return type;
}

// The attribute dictionary of a data dictionary, as `d.__dict__` gives it.
template <class F>
inline nb::object attribute_dict_of(nb::handle data) {
    if (is_data_dict<F>(data.ptr())) return nb::borrow(check(attrs_of(data.ptr())));
    return data.attr(names().__dict__);
}

inline void set_mark(nb::handle attrs, bool marked) {
    check(PyObject_SetItem(attrs.ptr(), names()._needs_update, marked ? Py_True : Py_False));
}

inline bool is_marked(nb::handle attrs) {
    PyObject *flag = nullptr;
    if (PyDict_Check(attrs.ptr())) {
        check(PyDict_GetItemRef(attrs.ptr(), names()._needs_update, &flag));
        if (!flag) return false;
    } else {
        flag = check(PyObject_CallMethodObjArgs(attrs.ptr(), names().get, names()._needs_update, Py_False, nullptr));
    }
    return truthy(nb::steal(flag));
}

// ---------------------------------------------------------------- widget: attributes held back

// The widget's own attributes, in the order the constructor stores them.
enum OwnAttribute : int { kData, kWithContext, kResource, kProps, kId, kOwnAttributes };

inline PyObject *own_attribute_name(int which) {
    auto &n = names();
    PyObject *const all[kOwnAttributes] = {n._data, n._with_context, n.resource, n.props, n.id};
    return all[which];
}

// What a widget still lacks until it is first looked at: the methods its
// module attaches (kit/widget_entries.hpp) and its own attributes, which the
// constructor then left here instead of storing them; the server core's
// handle `props` among them is made over `resource` when they are stored.
struct Pending {
    const widget_entries::Methods *methods = nullptr;
    union {
        // while its attributes wait: borrowed, the core's own, kept for the process
        PyObject *handle_class = nullptr;
        // while only its methods wait: the sum of the addresses of the
        // attributes the rule stored, one each (0: it held something else)
        std::uintptr_t stored_sum;
    };
    // strong, in OwnAttribute order; all null once stored (props null while
    // the handle waits to be made)
    PyObject *held[kOwnAttributes] = {};
    bool holds_attributes() const { return held[kData] != nullptr; }
    bool empty() const { return !methods && !holds_attributes(); }
    void release() {
        for (PyObject *&p : held) Py_CLEAR(p);
        handle_class = nullptr;
    }
};

// The widgets that wait, keyed by the object's address (open addressing).
// It holds no reference to a widget: a widget leaves it when it is first
// looked at, cleared or freed.
class DeferredTable {
  public:
    bool empty() const { return used_ == 0; }

    Pending *find(PyObject *widget) {
        if (used_ == 0) return nullptr;
        for (std::size_t i = slot_of(widget);; i = (i + 1) & mask_) {
            if (keys_[i] == widget) return &values_[i];
            if (!keys_[i]) return nullptr;
        }
    }

    void put(PyObject *widget, Pending pending) {
        if ((used_ + 1) * 2 > keys_.size()) grow();
        std::size_t i = slot_of(widget);
        while (keys_[i] && keys_[i] != widget) i = (i + 1) & mask_;
        if (!keys_[i]) ++used_;
        keys_[i] = widget;
        values_[i] = pending;
    }

    // Removes the widget's entry and hands it over (empty when it had none).
    Pending take(PyObject *widget) {
        if (used_ == 0) return {};
        std::size_t i = slot_of(widget);
        while (keys_[i] != widget) {
            if (!keys_[i]) return {};
            i = (i + 1) & mask_;
        }
        Pending pending = values_[i];
        remove_at(i);
        return pending;
    }

  private:
    std::size_t slot_of(PyObject *widget) const {
        auto bits = reinterpret_cast<std::uintptr_t>(widget) >> 4;
        return static_cast<std::size_t>((bits * 0x9E3779B97F4A7C15ull) >> shift_) & mask_;
    }

    // Linear probing's deletion: later entries of the run move back into
    // the hole when their home slot allows, so lookups need no tombstones.
    void remove_at(std::size_t hole) {
        --used_;
        std::size_t i = hole;
        for (;;) {
            i = (i + 1) & mask_;
            if (!keys_[i]) break;
            std::size_t home = slot_of(keys_[i]);
            bool movable = hole <= i ? (home <= hole || home > i) : (home <= hole && home > i);
            if (!movable) continue;
            keys_[hole] = keys_[i];
            values_[hole] = values_[i];
            hole = i;
        }
        keys_[hole] = nullptr;
        values_[hole] = {};
    }

    void grow() {
        std::vector<PyObject *> old_keys = std::move(keys_);
        std::vector<Pending> old_values = std::move(values_);
        std::size_t size = old_keys.empty() ? 64 : old_keys.size() * 2;
        keys_.assign(size, nullptr);
        values_.assign(size, {});
        mask_ = size - 1;
        shift_ = 64;
        for (std::size_t s = size; s > 1; s >>= 1) --shift_;
        used_ = 0;
        for (std::size_t i = 0; i < old_keys.size(); ++i)
            if (old_keys[i]) put(old_keys[i], old_values[i]);
    }

    std::vector<PyObject *> keys_;
    std::vector<Pending> values_;
    std::size_t used_ = 0, mask_ = 0;
    int shift_ = 64;
};

inline DeferredTable &deferred_widgets() {
    static DeferredTable &table = *new DeferredTable();
    return table;
}

// Whether the object holds any attribute of its own (something stored one
// past the class's rule, object.__setattr__ say, while it waited).
inline bool holds_own_attributes(PyObject *self) {
    if (!(Py_TYPE(self)->tp_flags & Py_TPFLAGS_MANAGED_DICT)) return false;
    int seen = 0;
    PyObject_VisitManagedDict(
        self, [](PyObject *, void *count) { return ++*static_cast<int *>(count); }, &seen);
    return seen != 0;
}

// The values the object holds of its own, told apart by their number and
// addresses (an attribute dictionary made for it counts as one value).
struct OwnValues {
    int count = 0;
    std::uintptr_t sum = 0;
};

inline OwnValues own_values(PyObject *self) {
    OwnValues seen;
    if (!(Py_TYPE(self)->tp_flags & Py_TPFLAGS_MANAGED_DICT)) return seen;
    PyObject_VisitManagedDict(
        self,
        [](PyObject *value, void *into) {
            auto *s = static_cast<OwnValues *>(into);
            ++s->count;
            s->sum += reinterpret_cast<std::uintptr_t>(value);
            return 0;
        },
        &seen);
    return seen;
}

// Pending::stored_sum of a widget whose methods alone are made to wait: it
// holds the attributes its rule stored, one each, and nothing else.
inline std::uintptr_t stored_by_rule(PyObject *self) {
    OwnValues seen = own_values(self);
    return seen.count == kOwnAttributes ? seen.sum : 0;
}

// Whether something was stored past the class's rule while the widget
// waited: while its own attributes wait, anything it holds; once the rule
// has stored them (only its methods wait), anything but those same values.
inline bool stored_past_rule(PyObject *self, const Pending &pending) {
    if (pending.holds_attributes()) return holds_own_attributes(self);
    return pending.stored_sum == 0 || stored_by_rule(self) != pending.stored_sum;
}

// Whether `self` already holds an attribute `name` of its own: such a value,
// stored while the widget waited, stays (what waits is stored as a default).
// 1, 0, or -1 with the error set; 0 when nothing was stored past the rule.
inline int keeps_own(PyObject *self, PyObject *name, bool stored_past_rule) {
    if (!stored_past_rule) return 0;
    PyObject *found = nullptr;
    int has = own_attribute(self, name, &found);
    Py_XDECREF(found);
    return has;
}

// The widget's own attributes stored in their order, the handle made over
// `resource` first. 0, or -1 with the error set.
inline int store_held_attributes(PyObject *self, const Pending &pending, bool stored_past_rule) {
    bool kept[kOwnAttributes] = {};
    for (int i = 0; i < kOwnAttributes; ++i) {
        int has = keeps_own(self, own_attribute_name(i), stored_past_rule);
        if (has < 0) return -1;
        kept[i] = has != 0;
    }
    PyObject *handle = nullptr;
    if (!pending.held[kProps] && !kept[kProps]) {
        const registration::Entries *direct = registration::entries();
        PyObject *record = pending.held[kResource];
        int made = direct ? direct->make_handle_held(pending.handle_class, record, pending.held[kId], &handle)
                          : ((handle = PyObject_CallOneArg(pending.handle_class, record)) ? 1 : -1);
        if (made < 0) return -1;
    }
    int status = 0;
    for (int i = 0; i < kOwnAttributes && status == 0; ++i) {
        if (kept[i]) continue;
        PyObject *value = i == kProps && handle ? handle : pending.held[i];
        status = PyObject_GenericSetAttr(self, own_attribute_name(i), value);
    }
    Py_XDECREF(handle);
    return status;
}

// The methods bound to `self`, stored in their order after its attributes.
// 0, or -1 with the error set (then none is stored).
inline int attach_methods(PyObject *self, const widget_entries::Methods &methods, bool stored_past_rule) {
    PyObject *type = reinterpret_cast<PyObject *>(Py_TYPE(self));
    std::vector<PyObject *> bound(static_cast<std::size_t>(methods.count), nullptr);
    auto release = [&] {
        for (PyObject *b : bound) Py_XDECREF(b);
    };
    for (Py_ssize_t i = 0; i < methods.count; ++i) {
        int kept = keeps_own(self, methods.names[i], stored_past_rule);
        if (kept < 0) {
            release();
            return -1;
        }
        if (kept) continue;
        PyObject *fn = methods.functions[i];
        descrgetfunc get = Py_TYPE(fn)->tp_descr_get;
        PyObject *made = get ? get(fn, self, type) : Py_NewRef(fn);
        if (!made) {
            release();
            return -1;
        }
        bound[static_cast<std::size_t>(i)] = made;
    }
    int status = 0;
    for (Py_ssize_t i = 0; i < methods.count && status == 0; ++i)
        if (PyObject *method = bound[static_cast<std::size_t>(i)])
            status = PyObject_GenericSetAttr(self, methods.names[i], method);
    release();
    return status;
}

// Gives `self` what it waits for, as it would have had it when made: the
// handle in its place, then the methods. 0, or -1 with the error set (what
// was not stored then still waits).
inline int attach_deferred(PyObject *self) {
    DeferredTable &table = deferred_widgets();
    Pending pending = table.take(self);
    if (pending.empty()) return 0;
    bool past_rule = stored_past_rule(self, pending);
    if (pending.holds_attributes()) {
        if (store_held_attributes(self, pending, past_rule) < 0) {
            table.put(self, pending);
            return -1;
        }
        pending.release();
    }
    if (pending.methods && attach_methods(self, *pending.methods, past_rule) < 0) {
        table.put(self, pending);
        return -1;
    }
    return 0;
}

// attach_deferred, at the cost of a load while no widget waits.
inline int attach_deferred_if_any(PyObject *self) {
    return deferred_widgets().empty() ? 0 : attach_deferred(self);
}

inline void forget_deferred(PyObject *self) {
    if (deferred_widgets().empty()) return;
    deferred_widgets().take(self).release();
}

// The held attribute's read: what a waiting widget waits for is stored,
// then the object's own attribute read past this descriptor.
inline PyObject *held_attribute_get(PyObject *descr, PyObject *obj, PyObject *type) {
    PyObject *name = reinterpret_cast<HeldAttribute *>(descr)->name;
    if (!obj || obj == Py_None) {
        const char *owner = type && PyType_Check(type) ? reinterpret_cast<PyTypeObject *>(type)->tp_name : "?";
        PyErr_Format(PyExc_AttributeError, "type object '%.100s' has no attribute '%U'", owner, name);
        return nullptr;
    }
    static PyObject *within = nullptr;  // the object read past the descriptor now
    if (obj == within) return nullptr;  // not there (no error: the lookup below reports the miss)
    if (attach_deferred_if_any(obj) < 0) return nullptr;
    PyObject *outer = within;
    within = obj;
    PyObject *found = _PyObject_GenericGetAttrWithDict(obj, name, nullptr, 1);
    within = outer;
    if (!found && !PyErr_Occurred()) set_attribute_error(obj, name);
    return found;
}

inline PyObject *held_attribute_repr(PyObject *descr) {
    return PyUnicode_FromFormat("<attribute '%U' of widgets, stored when first looked at>",
                                reinterpret_cast<HeldAttribute *>(descr)->name);
}

inline void held_attribute_dealloc(PyObject *descr) {
    PyTypeObject *tp = Py_TYPE(descr);
    Py_CLEAR(reinterpret_cast<HeldAttribute *>(descr)->name);
    tp->tp_free(descr);
    Py_DECREF(tp);
}

// The held attributes' type, made once (with the first module that asks).
inline PyTypeObject *held_attribute_type(nb::handle module) {
    static PyTypeObject *made = [&] {
        static PyType_Slot slots[] = {
            {Py_tp_descr_get, reinterpret_cast<void *>(held_attribute_get)},
            {Py_tp_repr, reinterpret_cast<void *>(held_attribute_repr)},
            {Py_tp_dealloc, reinterpret_cast<void *>(held_attribute_dealloc)},
            {0, nullptr},
        };
        std::string type_name = nb::cast<std::string>(module.attr("__name__")) + "." + held_attribute_type_name;
        PyType_Spec layout = {type_name.c_str(), static_cast<int>(sizeof(HeldAttribute)), 0,
                              Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                              slots};
        return reinterpret_cast<PyTypeObject *>(check(PyType_FromModuleAndSpec(module.ptr(), &layout, nullptr)));
    }();
    return made;
}

// Puts a held attribute under each name of a widget's own attributes in the
// widget class `type`'s namespace.
inline void hold_own_names_in_class(nb::handle module, nb::handle type) {
    PyTypeObject *held_type = held_attribute_type(module);
    nb::object ns = steal_checked(PyType_GetDict(reinterpret_cast<PyTypeObject *>(type.ptr())));
    for (int i = 0; i < kOwnAttributes; ++i) {
        nb::object descr = steal_checked(PyType_GenericAlloc(held_type, 0));
        reinterpret_cast<HeldAttribute *>(descr.ptr())->name = Py_NewRef(own_attribute_name(i));
        check(PyDict_SetItem(ns.ptr(), own_attribute_name(i), descr.ptr()));
    }
    PyType_Modified(reinterpret_cast<PyTypeObject *>(type.ptr()));
}

// What a waiting widget holds in the table, for the collector.
inline int visit_deferred(PyObject *self, visitproc visit, void *arg) {
    if (deferred_widgets().empty()) return 0;
    Pending *pending = deferred_widgets().find(self);
    if (!pending) return 0;
    for (PyObject *held : pending->held) Py_VISIT(held);
    return 0;
}

// `__dict__` of a widget: what it waits for is stored first.
inline PyObject *widget_get_dict(PyObject *self, void *context) {
    if (attach_deferred_if_any(self) < 0) return nullptr;
    return PyObject_GenericGetDict(self, context);
}

inline int widget_set_dict(PyObject *self, PyObject *value, void *context) {
    if (attach_deferred_if_any(self) < 0) return -1;
    return set_instance_dict(self, value, context);
}

inline PyGetSetDef widget_dict_getset[] = {
    {"__dict__", widget_get_dict, widget_set_dict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---------------------------------------------------------------- widget: attributes

template <class F> PyObject *widget_getattro(PyObject *self, PyObject *name);

template <class F>
inline bool widget_lookup_is_generic(PyObject *self) {
    return lookup_is_generic(Py_TYPE(self), widget_getattro<F>);
}

// The absence caches of the names the widget reads on its hot paths.
template <class F>
inline AbsentName *absent_cache(PyObject *name) {
    static AbsentName data, resource, id;
    auto &n = names();
    if (name == n._data) return &data;
    if (name == n.resource) return &resource;
    if (name == n.id) return &id;
    return nullptr;
}

// How the write path reads the widget's own attributes: in its attribute
// dictionary (made when missing) or without making it.
enum class OwnReads : bool { Inline, InDict };

// The dictionary to read own attributes in, or null to read them inline.
inline PyObject *attrs_for(PyObject *self, OwnReads reads) {
    return reads == OwnReads::InDict ? instance_dict(self) : nullptr;
}

template <class F>
inline nb::object widget_attr(nb::handle self, PyObject *name, OwnReads reads = OwnReads::Inline) {
    return steal_checked(ordinary_get(self.ptr(), name, widget_lookup_is_generic<F>(self.ptr()),
                                      absent_cache<F>(name), attrs_for(self.ptr(), reads)));
}

// hasattr-style: an empty object when the attribute is missing.
template <class F>
inline nb::object widget_attr_optional(nb::handle self, PyObject *name, OwnReads reads = OwnReads::Inline) {
    PyObject *value = nullptr;
    check(ordinary_get_optional(self.ptr(), name, widget_lookup_is_generic<F>(self.ptr()), &value,
                                absent_cache<F>(name), attrs_for(self.ptr(), reads)));
    return nb::steal(value);
}

// Reading `w.name` when ordinary lookup failed: reserved names fail, then
// the object's own attribute, a callable of its class bound to it, and the
// data item of that name (no push). `after_generic`: ordinary lookup has just
// missed, so the instance __dict__ can hold the name only when a class
// attribute of that name exists (a data descriptor that failed).
template <class F>
inline nb::object widget_getattr_fallback(PyObject *self, PyObject *name, bool after_generic = false) {
    if (!PyUnicode_Check(name)) require_attribute_name(name);
    if (is_reserved_widget_name(name)) raise_attribute_error(self, name);
    PyTypeObject *tp = Py_TYPE(self);
    bool class_has_name = _PyType_Lookup(tp, name) != nullptr;
    PyObject *found = nullptr;
    if (class_has_name || !after_generic) {
        if (check(own_attribute(self, name, &found))) return nb::steal(found);
    }
    if (class_has_name && class_holds_callable(tp, name)) {
        nb::object attr = steal_checked(PyObject_GetAttr(reinterpret_cast<PyObject *>(tp), name));
        return steal_checked(PyObject_CallMethodObjArgs(attr.ptr(), names().__get__, self,
                                                        reinterpret_cast<PyObject *>(tp), nullptr));
    }
    nb::object data = widget_attr<F>(self, names()._data);
    if (check(contains_then_get(data.ptr(), name, &found))) return nb::steal(found);
    raise_attribute_error(self, name);
}

template <class F>
inline PyObject *widget_getattro(PyObject *self, PyObject *name) {
    if (attach_deferred_if_any(self) < 0) return nullptr;
    PyObject *r = generic_getattr(self, name);
    if (r || PyErr_Occurred()) return r;
    return guarded([&] { return widget_getattr_fallback<F>(self, name, true).release().ptr(); });
}

template <class F> void check_data_update(nb::handle self, OwnReads reads);

// Runs the object's push check: the C implementation unless the object
// itself, a subclass or the application replaced `_check_data_update`. An
// attribute of the object wins over the class's method, as lookup does.
template <class F>
inline void run_push_check(nb::handle self, OwnReads reads = OwnReads::Inline) {
    PyObject *own = nullptr;
    int found = reads == OwnReads::InDict ? own_attribute_in_dict(self.ptr(), names()._check_data_update, &own)
                                          : own_attribute(self.ptr(), names()._check_data_update, &own);
    if (check(found)) {
        nb::object fn = nb::steal(own);
        steal_checked(PyObject_CallNoArgs(fn.ptr()));
        return;
    }
    if (nb::object override_fn = context_of<F>(self).check_hook.override_for(self.ptr())) {
        override_fn();
        return;
    }
    check_data_update<F>(self, reads);
}

// Consults the object's own `_setattr_hook(self, name, value)`: a widget
// module installs one on the objects it makes to answer some assignments
// itself. It returns NotImplemented to let the ordinary rule apply.
// 1 handled, 0 not, -1 error.
inline int run_setattr_hook(PyObject *self, PyObject *name, PyObject *value) {
    PyObject *hook = nullptr;
    int found = own_attribute_in_dict(self, names()._setattr_hook, &hook);
    if (found <= 0) return found;
    nb::object keep = nb::steal(hook);
    if (hook == Py_None) return 0;
    int same = PyUnicode_Compare(name, names()._setattr_hook);
    if (same == -1 && PyErr_Occurred()) return -1;
    if (same == 0) return 0;
    PyObject *args[] = {self, name, value};
    PyObject *r = PyObject_Vectorcall(hook, args, 3, nullptr);
    if (!r) return -1;
    int handled = r == Py_NotImplemented ? 0 : 1;
    Py_DECREF(r);
    return handled;
}

// `w.name = value`. After the object's own hook: reserved names, callable
// values, names the object holds and names its class holds as callables are
// ordinary attributes (data, prop, value and visible reach their setters);
// anything else becomes a data item, followed by a push check. The object's
// own attributes are read in its attribute dictionary all the way.
template <class F>
inline int widget_setattro(PyObject *self, PyObject *name, PyObject *value) {
    if (attach_deferred_if_any(self) < 0) return -1;
    if (!value || !PyUnicode_Check(name)) return PyObject_GenericSetAttr(self, name, value);
    int hooked = run_setattr_hook(self, name, value);
    if (hooked) return hooked < 0 ? -1 : 0;
    if (is_reserved_widget_name(name) || PyCallable_Check(value)) return PyObject_GenericSetAttr(self, name, value);
    PyObject *own = nullptr;
    int has = own_attribute_in_dict(self, name, &own);
    if (has < 0) return -1;
    Py_XDECREF(own);
    if (has) return PyObject_GenericSetAttr(self, name, value);
    return guarded_status([&]() -> int {
        if (class_holds_callable(Py_TYPE(self), name)) return check(PyObject_GenericSetAttr(self, name, value));
        nb::object data = widget_attr<F>(self, names()._data, OwnReads::InDict);
        check(PyObject_SetItem(data.ptr(), name, value));
        run_push_check<F>(self, OwnReads::InDict);
        return 0;
    });
}

template <class F>
inline nb::object widget_getattr_impl(Call &c) {
    check(attach_deferred_if_any(c[0].ptr()));
    return widget_getattr_fallback<F>(c[0].ptr(), c[1].ptr());
}

template <class F>
inline nb::object widget_setattr_impl(Call &c) {
    require_attribute_name(c[1].ptr());
    check(widget_setattro<F>(c[0].ptr(), c[1].ptr(), c[2].ptr()));
    return nb::none();
}

inline int widget_traverse(PyObject *self, visitproc visit, void *arg) {
    int r = visit_instance(self, visit, arg);
    return r ? r : visit_deferred(self, visit, arg);
}
inline int widget_clear(PyObject *self) {
    forget_deferred(self);
    clear_instance(self);
    return 0;
}
inline void widget_dealloc(PyObject *self) { dealloc_instance(self, widget_dealloc, forget_deferred); }

// The widget class (no base of its own, a __dict__, weak references). With
// `maps_attributes`, attribute reads fall back to the data and assignments
// follow the rule of widget_setattro; without, attributes are ordinary.
template <class F>
inline nb::object make_widget_type(nb::handle module, const char *name, bool maps_attributes) {
    static PyType_Slot mapping_slots[] = {
        {Py_tp_getattro, reinterpret_cast<void *>(widget_getattro<F>)},
        {Py_tp_setattro, reinterpret_cast<void *>(widget_setattro<F>)},
        {Py_tp_traverse, reinterpret_cast<void *>(widget_traverse)},
        {Py_tp_clear, reinterpret_cast<void *>(widget_clear)},
        {Py_tp_dealloc, reinterpret_cast<void *>(widget_dealloc)},
        {0, nullptr},
    };
    static PyType_Slot plain_slots[] = {
        {Py_tp_traverse, reinterpret_cast<void *>(widget_traverse)},
        {Py_tp_clear, reinterpret_cast<void *>(widget_clear)},
        {Py_tp_dealloc, reinterpret_cast<void *>(widget_dealloc)},
        {0, nullptr},
    };
    std::string type_name = nb::cast<std::string>(module.attr("__name__")) + "." + name;  // per call, as above
    PyType_Spec layout = {type_name.c_str(), static_cast<int>(sizeof(PyObject)), 0, class_flags,
                        maps_attributes ? mapping_slots : plain_slots};
    nb::object type = new_heap_type(module, layout);
    nb::object dict_descr = steal_checked(
        PyDescr_NewGetSet(reinterpret_cast<PyTypeObject *>(type.ptr()), &widget_dict_getset[0]));
    set_type_attr(type, "__dict__", dict_descr, Slots::keep);
    if constexpr (F::marks) {
        if (maps_attributes) hold_own_names_in_class(module, type);  // the widgets that may wait
    }
    module_being_set_up<F>().widget_type = reinterpret_cast<PyTypeObject *>(nb::object(type).release().ptr());
    return type;
}

// Whether every store and deletion on instances of the widget class goes
// through widget_setattro: the C slot, or the class's own __setattr__
// function over it called through the slot that calls class attributes
// (the class attribute set back after a replacement) with the slot's
// __delattr__ in place.
template <class F>
inline bool writes_through_rule(PyTypeObject *tp, const Context &own) {
    if (tp->tp_setattro == widget_setattro<F>) return true;
    if (!own.widget_setattr_fn || _PyType_Lookup(tp, names().__setattr__) != own.widget_setattr_fn) return false;
    PyObject *del = _PyType_Lookup(tp, names().__delattr__);
    return del && Py_IS_TYPE(del, &PyWrapperDescr_Type) &&
           reinterpret_cast<PyWrapperDescrObject *>(del)->d_wrapped == reinterpret_cast<void *>(widget_setattro<F>);
}

// Whether the class (or a base) has an attribute of one of the names of a
// widget's own attributes other than its held attributes (a descriptor
// there would see them stored).
inline bool class_holds_own_attribute_names(PyTypeObject *tp) {
    for (int i = 0; i < kOwnAttributes; ++i)
        if (!class_leaves_to_object(tp, own_attribute_name(i), nullptr)) return true;
    return false;
}

// Whether instances of `tp` may wait for attributes until first looked at:
// it is one of this library's own widget classes (no subclass) with its
// attribute rule and __dict__ in place and no `_setattr_hook`. The answer
// holds while the class keeps its version tag.
template <class F>
inline bool class_can_hold_back(PyTypeObject *tp) {
    if constexpr (!F::marks) return false;
    static ClassAnswer kept;
    bool answer = false;
    if (kept.known(tp, &answer)) return answer;
    const Context *own = nullptr;
    for (const Context *c : contexts<F>().all)
        if (tp == c->widget_type) own = c;
    if (!own) return false;
    PyObject *descr = _PyType_Lookup(tp, names().__dict__);
    bool can = tp->tp_getattro == widget_getattro<F> && writes_through_rule<F>(tp, *own) && descr &&
               Py_IS_TYPE(descr, &PyGetSetDescr_Type) &&
               reinterpret_cast<PyGetSetDescrObject *>(descr)->d_getset == &widget_dict_getset[0] &&
               !_PyType_Lookup(tp, names()._setattr_hook) && !class_holds_own_attribute_names(tp);
    return kept.keep(tp, can);
}

// class_can_hold_back, for a widget that stores callables plainly (holds no
// `_setattr_hook` of its own).
template <class F>
inline bool can_hold_back(PyObject *widget) {
    if (!class_can_hold_back<F>(Py_TYPE(widget))) return false;
    PyObject *hook = nullptr;
    int found = check(own_attribute(widget, names()._setattr_hook, &hook));
    Py_XDECREF(hook);
    return found == 0;
}

// The entry of kit/widget_entries.hpp: holds `methods` back for a widget
// that can_hold_back; one that already waits for methods gets them first.
template <class F>
inline int defer_methods(PyObject *widget, const widget_entries::Methods *methods) {
    return guarded_status([&]() -> int {
        if (!can_hold_back<F>(widget)) return 0;
        Pending *waiting = deferred_widgets().find(widget);
        if (waiting && !waiting->methods) {
            waiting->methods = methods;
            return 1;
        }
        if (waiting) {
            check(attach_deferred(widget));
            return 0;
        }
        Pending pending;
        pending.methods = methods;
        pending.stored_sum = stored_by_rule(widget);
        deferred_widgets().put(widget, pending);
        return 1;
    });
}

// The attribute methods of a mapping widget class, as kit functions over the
// C slots (the class keeps its C slots; Python code sees these).
template <class F>
inline void add_widget_attribute_methods(nb::handle type, const char *getattr_doc, const char *setattr_doc) {
    std::string qualname = nb::cast<std::string>(type.attr("__qualname__"));
    nb::object module = type.attr("__module__");
    nb::object getattr_fn = class_function(qualname, module, "__getattr__", {arg("self"), arg("name")},
                                           widget_getattr_impl<F>, getattr_doc);
    nb::object setattr_fn = class_function(qualname, module, "__setattr__",
                                           {arg("self"), arg("name"), arg("value")}, widget_setattr_impl<F>,
                                           setattr_doc);
    install_attribute_methods(type, setattr_fn, getattr_fn);
    module_being_set_up<F>().widget_setattr_fn = setattr_fn.release().ptr();
}

// ---------------------------------------------------------------- widget: construction

enum class Order {
    // css class; `data` read; option bindings; data bindings
    CssThenData,
    // option bindings first, then `data` read from the resolved options
    OptionsFirst,
};

struct ConstructionRules {
    bool css_class = true;  // css_class / className become the data item _css_class
    Order order = Order::CssThenData;
    // The handle `props` made when the widget is first looked at (for widgets
    // a page rarely looks at again: labels, buttons).
    bool handle_when_looked_at = false;
    // The object comes straight from the class's own __new__ (the entries
    // below): it holds no attribute yet, so no `_setattr_hook` either.
    bool new_object = false;
};

// The (key, binding) pairs a constructor found, in the order met; the
// widget is bound to each once it is registered.
using Bindings = std::vector<std::pair<nb::object, nb::object>>;

inline nb::list snapshot_items(nb::handle mapping) {
    if (PyDict_CheckExact(mapping.ptr())) return nb::steal<nb::list>(check(PyDict_Items(mapping.ptr())));
    nb::object items = mapping.attr(names().items)();
    return nb::steal<nb::list>(check(PySequence_List(items.ptr())));
}

// True when a plain dict holds only values of built-in types, which cannot be
// bindings (looking at them runs no code, so no snapshot is needed).
inline bool holds_only_plain_values(nb::handle container) {
    if (!PyDict_CheckExact(container.ptr())) return false;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(container.ptr(), &pos, &key, &value))
        if (!is_plain_builtin(value)) return false;
    return true;
}

// Replaces every binding among the items of `container` (a dict) by its
// current value, in item order, and records (key, binding).
inline void resolve_bindings(nb::handle container, Bindings &bindings) {
    if (holds_only_plain_values(container)) return;
    for (nb::handle pair : snapshot_items(container)) {
        nb::handle key = PyTuple_GET_ITEM(pair.ptr(), 0);
        nb::handle value = PyTuple_GET_ITEM(pair.ptr(), 1);
        if (!is_binding(value)) continue;
        bindings.emplace_back(nb::borrow(key), nb::borrow(value));
        nb::object current = value.attr(names().value);
        check(PyObject_SetItem(container.ptr(), key.ptr(), current.ptr()));
    }
}

inline nb::object dict_get(nb::handle d, PyObject *key, nb::handle fallback) {
    PyObject *v = nullptr;
    check(PyDict_GetItemRef(d.ptr(), key, &v));
    return v ? nb::steal(v) : nb::borrow(fallback);
}

inline nb::object dict_pop(nb::handle d, PyObject *key, nb::handle fallback) {
    PyObject *v = nullptr;
    check(PyDict_Pop(d.ptr(), key, &v));
    return v ? nb::steal(v) : nb::borrow(fallback);
}

inline bool excluded_from_data(PyObject *key) {
    auto &n = names();
    if (key == n.data || key == n.bind || key == n.handlers || key == n.with_context || key == n.visible ||
        key == n.class_)
        return true;
    if (!PyUnicode_Check(key)) return false;
    return PyUnicode_EqualToUTF8(key, "data") || PyUnicode_EqualToUTF8(key, "bind") ||
           PyUnicode_EqualToUTF8(key, "handlers") || PyUnicode_EqualToUTF8(key, "with_context") ||
           PyUnicode_EqualToUTF8(key, "visible") || PyUnicode_EqualToUTF8(key, "class_");
}

// The options the manager gets: `data` points at the data dictionary,
// `class_` becomes `class`, `visible` is always present.
inline void finish_options(nb::dict opts, nb::handle data) {
    auto &n = names();
    check(PyDict_SetItem(opts.ptr(), n.data, data.ptr()));
    if (check(PyDict_Contains(opts.ptr(), n.class_))) {
        nb::object cls = dict_pop(opts, n.class_, nb::none());
        check(PyDict_SetItem(opts.ptr(), n.class_kw, cls.ptr()));
    }
    nb::object visible = dict_get(opts, n.visible, Py_True);
    check(PyDict_SetItem(opts.ptr(), n.visible, visible.ptr()));
}

// getcm().add_component(kind, content=content, handlers=handlers), called
// as the method call it is (no bound method, keyword names made once).
template <class F>
inline nb::object add_component(const Context &ctx, nb::handle kind, nb::handle content, nb::handle handlers) {
    auto &n = names();
    static PyObject *keywords = check(PyTuple_Pack(2, n.content, n.handlers));
    static CachedGlobal getcm_name(n.getcm);
    nb::object getcm = getcm_name.read(ctx.globals);
    if (const registration::Entries *direct = registration::entries()) {
        PyObject *record = nullptr;
        if (check(direct->add_component(getcm.ptr(), kind.ptr(), content.ptr(), handlers.ptr(), &record)))
            return nb::steal(record);
    }
    nb::object manager = getcm();
    PyObject *args[] = {manager.ptr(), kind.ptr(), content.ptr(), handlers.ptr()};
    return steal_checked(PyObject_VectorcallMethod(n.add_component, args, 2, keywords));
}

// props(record): the server core's handle over a record.
inline nb::object record_handle(nb::handle props, nb::handle record) {
    if (const registration::Entries *direct = registration::entries()) {
        PyObject *handle = nullptr;
        if (check(direct->make_handle(props.ptr(), record.ptr(), &handle))) return nb::steal(handle);
    }
    return props(record);
}

// Whether the object holds a `_setattr_hook` of its own that is not None.
inline bool holds_setattr_hook(nb::handle self) {
    PyObject *hook = nullptr;
    check(own_attribute(self.ptr(), names()._setattr_hook, &hook));
    nb::object held = nb::steal(hook);
    return held.is_valid() && !held.is_none();
}

// How the constructor stores the widget's own attributes (_data,
// _with_context, resource, props, id): as `self.<name> = value` does. They
// are all reserved names, which the widget's own __setattr__ stores as
// plain attributes once the object's hook declined; so while the class
// keeps that __setattr__ and the object has no hook, they are stored plainly
// at once (the hook is looked for once, not once per attribute).
//
// A widget whose maker touches it no more (`may_wait`) and that can wait
// (can_hold_back's class, no such widget waiting already) keeps them here
// instead; settle() leaves them in the table of waiting widgets, to be
// stored in their order when it is first looked at, before any code is
// given the widget. A page rarely looks at its labels and buttons again.
template <class F>
class OwnAttributeStore {
  public:
    explicit OwnAttributeStore(nb::handle self, const ConstructionRules &rules = {}) {
        setattrofunc set = Py_TYPE(self.ptr())->tp_setattro;
        plain_ = set == PyObject_GenericSetAttr ||
                 (set == widget_setattro<F> && (rules.new_object || !holds_setattr_hook(self)));
        waits_ = rules.handle_when_looked_at && plain_ && class_can_hold_back<F>(Py_TYPE(self.ptr())) &&
                 !deferred_widgets().find(self.ptr());
    }
    // Whether the stores go straight into the object.
    bool plain() const { return plain_; }
    // Whether the attributes wait in the table until the widget is looked at.
    bool waits() const { return waits_; }
    void operator()(nb::handle self, PyObject *name, nb::handle value) {
        if (waits_) {
            held_[index_of(name)] = nb::borrow(value);
            return;
        }
        check(plain_ ? PyObject_GenericSetAttr(self.ptr(), name, value.ptr())
                     : PyObject_SetAttr(self.ptr(), name, value.ptr()));
    }
    // `self.<name>` right after storing `value` there: the value itself when
    // it was stored plainly (or waits), is read the ordinary way and no class
    // attribute (a descriptor) stands between; else read back.
    nb::object stored(nb::handle self, PyObject *name, nb::handle value) const {
        if (waits_ || (plain_ && widget_lookup_is_generic<F>(self.ptr()) &&
                       class_leaves_to_object(Py_TYPE(self.ptr()), name, nullptr)))
            return nb::borrow(value);
        return widget_attr<F>(self, name);
    }
    // For a widget that waits: its handle `props` is made of `handle_class`
    // (the core's own) over `resource` when the attributes are stored.
    void handle_later(PyObject *handle_class) { handle_class_ = handle_class; }
    // Leaves what waits in the table (all stored at once otherwise).
    void settle(nb::handle self) {
        if (!waits_) return;
        Pending pending;
        pending.handle_class = handle_class_;
        for (int i = 0; i < kOwnAttributes; ++i) pending.held[i] = held_[i].release().ptr();
        deferred_widgets().put(self.ptr(), pending);
        waits_ = false;
    }

  private:
    static int index_of(PyObject *name) {
        int i = 0;
        while (i < kOwnAttributes - 1 && own_attribute_name(i) != name) ++i;
        return i;
    }

    bool plain_ = false;
    bool waits_ = false;
    nb::object held_[kOwnAttributes];
    PyObject *handle_class_ = nullptr;  // borrowed, kept for the process
};

// Whether reading an item of `mapping` runs no code but dict's: a dict
// whose class defines neither __getitem__ nor __missing__ of its own.
inline bool reads_items_as_dict(PyObject *mapping) {
    if (PyDict_CheckExact(mapping)) return true;
    if (!PyDict_Check(mapping)) return false;
    static PyObject *getitem = interned("__getitem__"), *missing = interned("__missing__");
    static PyObject *dict_getitem = _PyType_Lookup(&PyDict_Type, getitem);
    static ClassAnswer kept;
    PyTypeObject *tp = Py_TYPE(mapping);
    bool answer = false;
    if (kept.known(tp, &answer)) return answer;
    return kept.keep(tp, _PyType_Lookup(tp, getitem) == dict_getitem && !_PyType_Lookup(tp, missing));
}

// The server core's handle made when the widget is first looked at, rather
// than now: for a widget whose attributes wait, the core's own handle class
// (made then without any code of the application's running) and a record
// read as a dict. `id` is kept as usual. Whether it was held back.
template <class F>
inline bool hold_back_handle(nb::handle self, OwnAttributeStore<F> &store, nb::handle props, nb::handle record) {
    auto &n = names();
    const registration::Entries *direct = registration::entries();
    if (!direct || !store.waits() || !reads_items_as_dict(record.ptr()) || !check(direct->makes_handles(props.ptr())))
        return false;
    PyObject *found = nullptr;
    if (!check(PyDict_GetItemRef(record.ptr(), n.id, &found))) return false;  // the ordinary way raises
    nb::object id = nb::steal(found);
    if (!PyUnicode_CheckExact(id.ptr())) return false;
    store.handle_later(props.ptr());
    store(self, n.id, id);
    return true;
}

// Registers a component of kind "vuetify" and keeps what the widget holds of
// it: `resource`, `props` (the server core's handle) and `id`.
template <class F>
inline void register_widget(nb::handle self, OwnAttributeStore<F> &store, nb::handle component_str, nb::dict opts,
                            nb::handle handlers, const ConstructionRules &rules) {
    auto &n = names();
    static DictTable &content_table = *new DictTable{{n.template_, Py_None}, {n.options, Py_None}};
    PyObject *const items[] = {component_str.ptr(), opts.ptr()};
    nb::object content = nb::steal(content_table.make(items));
    const Context &ctx = context_of<F>(self);
    nb::object record = add_component<F>(ctx, n.kind_vuetify, content, handlers);
    store(self, n.resource, record);
    nb::object held = store.stored(self, n.resource, record);
    static CachedGlobal props_name(n.props);
    nb::object props = props_name.read(ctx.globals);
    if (rules.handle_when_looked_at && hold_back_handle<F>(self, store, props, held)) return;
    nb::object handle = record_handle(props, held);
    store(self, n.props, handle);
    nb::object id = item_of(store.stored(self, n.resource, record), n.id);
    store(self, n.id, id);
}

inline void attach_bindings(nb::handle self, const Bindings &bindings) {
    for (const auto &[key, binding] : bindings) {
        if (check(PyObject_HasAttrWithError(binding.ptr(), names().bind_to))) binding.attr(names().bind_to)(self, key);
    }
}

inline void call_bind_option(nb::handle self, nb::dict opts) {
    nb::object bind_state = dict_get(opts, names().bind, Py_None);
    if (!bind_state.is_none() && check(PyObject_HasAttrWithError(bind_state.ptr(), names().bind)))
        bind_state.attr(names().bind)(self);
}

// The widget's new data dictionary holding the items of `data`, as
// AutoUpdateDict(self._on_data_changed, data) makes it. The tracking
// dictionary ignores the callback, so it is not even looked up.
template <class F>
inline nb::object new_data_dict(nb::handle self, nb::handle data);

// The same for the tracking dictionary of class `type`, from a plain dict.
template <class F>
inline nb::object new_tracking_data(PyTypeObject *type, nb::handle data) {
    auto &n = names();
    static PyObject *no_args = check(PyTuple_New(0));
    // The attribute dictionary every new one starts with, copied whole
    // (a copy of a small table is one block).
    static PyObject *first_attrs = [&n] {
        PyObject *d = check(PyDict_New());
        if constexpr (F::marks) check(PyDict_SetItem(d, n._needs_update, Py_True));
        check(PyDict_SetItem(d, n._update_callback, Py_None));
        return d;
    }();
    nb::object fresh = steal_checked(type->tp_new(type, no_args, nullptr));
    check(PyDict_Update(fresh.ptr(), data.ptr()));
    if (!instance_dict(fresh.ptr())) {
        nb::object attrs = steal_checked(PyDict_Copy(first_attrs));
        check(PyObject_GenericSetDict(fresh.ptr(), attrs.ptr(), nullptr));
        return fresh;
    }
    PyObject *attrs = check(attrs_of(fresh.ptr()));
    if constexpr (F::marks) check(PyDict_SetItem(attrs, n._needs_update, Py_True));
    check(PyDict_SetItem(attrs, n._update_callback, Py_None));
    return fresh;
}

template <class F>
inline nb::object new_data_dict(nb::handle self, nb::handle data) {
    PyTypeObject *type = context_of<F>(self).data_type;
    if constexpr (F::keeps_callback) {
        nb::object callback = widget_attr<F>(self, names()._on_data_changed);
        return nb::borrow(reinterpret_cast<PyObject *>(type))(callback, data);
    } else {
        if (!PyDict_Check(data.ptr())) return nb::borrow(reinterpret_cast<PyObject *>(type))(nb::none(), data);
        return new_tracking_data<F>(type, data);
    }
}

// The css class the options give (css_class, else className), taken out of
// them; empty text when neither is given.
inline nb::object take_css_class(nb::dict opts) {
    auto &n = names();
    nb::handle empty = n.empty;
    nb::object css = dict_pop(opts, n.css_class, empty);
    if (!truthy(css)) css = dict_pop(opts, n.className, empty);
    return css;
}

// Stores a given css class as the data item _css_class; a binding gives its
// current value and is recorded like the other bindings.
inline void store_css_class(nb::handle data, nb::handle css, Bindings &bindings) {
    if (!truthy(css)) return;
    auto &n = names();
    nb::object value = nb::borrow(css);
    if (is_binding(css)) {
        bindings.emplace_back(nb::borrow(n._css_class), nb::borrow(css));
        value = css.attr(n.value);
    }
    check(PyObject_SetItem(data.ptr(), n._css_class, value.ptr()));
}

// Order::CssThenData: the css class is taken out of the options, `data` read
// (a value that is no dict is replaced, in the options too, by a new dict),
// the css class stored in it, then the bindings among the options and among
// the data resolved. Returns the data the widget's dictionary starts from.
inline nb::object data_after_css_class(nb::dict opts, bool css_class, Bindings &bindings) {
    auto &n = names();
    nb::object css = css_class ? take_css_class(opts) : nb::object();
    nb::object data = dict_get(opts, n.data, nb::handle());
    if (!data.is_valid()) {
        data = nb::dict();
    } else if (!PyDict_Check(data.ptr())) {
        data = nb::dict();
        check(PyDict_SetItem(opts.ptr(), n.data, data.ptr()));
    }
    if (css_class) store_css_class(data, css, bindings);
    resolve_bindings(opts, bindings);
    resolve_bindings(data, bindings);
    return data;
}

// Order::OptionsFirst: the bindings among the options are resolved first, so
// a binding given as `data` yields its value; then a dict's own bindings.
inline nb::object data_after_option_bindings(nb::dict opts, Bindings &bindings) {
    resolve_bindings(opts, bindings);
    nb::object data = dict_get(opts, names().data, nb::handle());
    if (!data.is_valid()) data = nb::dict();
    if (PyDict_Check(data.ptr())) resolve_bindings(data, bindings);
    return data;
}

// Writes every option the data takes into the widget's data dictionary
// `own`, in option order. When `own` is the dictionary just made (nothing
// replaced it), its writes run no Python code, so the options need no
// snapshot.
template <class F>
inline void copy_options_into_data(nb::handle own, nb::handle fresh, nb::dict opts) {
    if (own.ptr() == fresh.ptr() && is_exact_data_dict<F>(own.ptr())) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(opts.ptr(), &pos, &key, &value)) {
            if (excluded_from_data(key)) continue;
            nb::object held_key = nb::borrow(key), held_value = nb::borrow(value);
            check(data_ass_subscript<F>(own.ptr(), held_key.ptr(), held_value.ptr()));
        }
        return;
    }
    for (nb::handle pair : snapshot_items(opts)) {
        PyObject *key = PyTuple_GET_ITEM(pair.ptr(), 0);
        if (excluded_from_data(key)) continue;
        check(PyObject_SetItem(own.ptr(), key, PyTuple_GET_ITEM(pair.ptr(), 1)));
    }
}

// The whole constructor: `opts` is the call's own keyword dictionary, edited
// in place and handed to the manager.
template <class F>
inline void construct(nb::handle self, nb::handle component_str, nb::dict opts, const ConstructionRules &rules) {
    auto &n = names();
    Bindings bindings;
    nb::object data = rules.order == Order::CssThenData ? data_after_css_class(opts, rules.css_class, bindings)
                                                        : data_after_option_bindings(opts, bindings);
    nb::object fresh = new_data_dict<F>(self, data);
    OwnAttributeStore<F> store(self, rules);
    store(self, n._data, fresh);
    nb::object own = store.stored(self, n._data, fresh);
    copy_options_into_data<F>(own, fresh, opts);
    finish_options(opts, own);
    nb::object handlers = dict_get(opts, n.handlers, Py_None);
    nb::object with_context = dict_get(opts, n.with_context, Py_True);
    store(self, n._with_context, with_context);
    register_widget<F>(self, store, component_str, opts, handlers, rules);
    store.settle(self);
    attach_bindings(self, bindings);
    call_bind_option(self, opts);
}

// ---------------------------------------------------------------- widget: made over its data

// Replaces every binding among the items of a data dictionary just made (no
// code of the application can reach it yet) by its current value, in item
// order, and records (key, binding), as resolve_bindings does for a dict.
inline void resolve_fresh_bindings(nb::handle data, Bindings &bindings) {
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(data.ptr(), &pos, &key, &value)) {
        if (is_plain_builtin(value)) continue;
        nb::object held_key = nb::borrow(key), held = nb::borrow(value);
        if (!is_binding(held)) continue;
        bindings.emplace_back(held_key, held);
        nb::object current = held.attr(names().value);
        check(PyDict_SetItem(data.ptr(), key, current.ptr()));  // a replacement: the walk goes on
    }
}

// The options the constructor leaves when it is given only `data`,
// `handlers` (when not null) and `with_context`: those, then `visible`
// (True), in this order.
inline nb::dict options_over_data(nb::handle data, nb::handle handlers, nb::handle with_context) {
    auto &n = names();
    if (!handlers.is_valid()) {
        static DictTable &table = *new DictTable{{n.data, Py_None}, {n.with_context, Py_False}, {n.visible, Py_True}};
        PyObject *const items[] = {data.ptr(), with_context.ptr(), nullptr};
        return nb::steal<nb::dict>(table.make(items));
    }
    static DictTable &table = *new DictTable{
        {n.data, Py_None}, {n.handlers, Py_None}, {n.with_context, Py_False}, {n.visible, Py_True}};
    PyObject *const items[] = {data.ptr(), handlers.ptr(), with_context.ptr(), nullptr};
    return nb::steal<nb::dict>(table.make(items));
}

// construct(), for the options {"data": <dict>, "handlers": handlers,
// "with_context": with_context} (no `handlers` when it is not valid) whose
// data dictionary the caller already made of the dict's items
// (new_tracking_data): what the constructor does with them, without the
// work of options that are not there (css class, option bindings, items
// copied from the options, `bind`).
template <class F>
inline void construct_over_data(nb::handle self, nb::handle component_str, nb::handle fresh, nb::handle handlers,
                                nb::handle with_context, bool plain_items, const ConstructionRules &rules) {
    auto &n = names();
    Bindings bindings;
    if (!plain_items) resolve_fresh_bindings(fresh, bindings);
    OwnAttributeStore<F> store(self, rules);
    store(self, n._data, fresh);
    nb::object own = store.stored(self, n._data, fresh);
    nb::dict opts = options_over_data(own, handlers, with_context);
    store(self, n._with_context, with_context);
    register_widget<F>(self, store, component_str, opts, handlers.is_valid() ? handlers : nb::none(), rules);
    store.settle(self);
    attach_bindings(self, bindings);
}

// The context of `cls` when it is a widget class this library made and it
// keeps the __new__, __init__ and direct call it was made with; else null.
template <class F>
inline const Context *own_class_as_made(PyObject *cls) {
    const Context *own = nullptr;
    for (const Context *c : contexts<F>().all)
        if (reinterpret_cast<PyObject *>(c->widget_type) == cls) own = c;
    if (!own || !own->widget_init || Py_TYPE(cls) != &PyType_Type) return nullptr;
    PyTypeObject *type = own->widget_type;
    if (type->tp_new != own->widget_new || type->tp_vectorcall != detail::call_class) return nullptr;
    static ClassAnswer kept;  // its __init__ is the module's (asked twice by every label)
    bool own_init = false;
    if (!kept.known(type, &own_init))
        own_init = kept.keep(type, _PyType_Lookup(type, names().__init__) == own->widget_init);
    return own_init ? own : nullptr;
}

inline nb::object new_widget_object(PyTypeObject *type) {
    static PyObject *no_args = check(PyTuple_New(0));
    return steal_checked(type->tp_new(type, no_args, nullptr));
}

// The entry of kit/widget_entries.hpp: cls(template_text, **options) for a
// widget class this library made while it keeps the __new__ and __init__ it
// was made with, as the direct class call (kit/types.hpp) makes it, without
// binding the arguments to __init__.
template <class F>
inline int make_widget_directly(PyObject *cls, PyObject *template_text, PyObject *options, int handle_later,
                                PyObject **out) {
    *out = nullptr;
    const Context *own = own_class_as_made<F>(cls);
    if (!own || !PyDict_CheckExact(options)) return 0;
    static PyObject *component_str = interned("component_str");
    static PyObject *self_name = interned("self");
    return guarded_status([&]() -> int {
        // given twice, it is the binding's TypeError
        if (check(PyDict_Contains(options, component_str)) || check(PyDict_Contains(options, self_name))) return 0;
        nb::object self = new_widget_object(own->widget_type);
        ConstructionRules rules;
        rules.handle_when_looked_at = handle_later != 0;
        rules.new_object = true;
        construct<F>(self, template_text, nb::borrow<nb::dict>(options), rules);
        *out = self.release().ptr();
        return 1;
    });
}

// The entry: the data dictionary cls(..., data=items) would make, for a
// class make_widget_directly takes.
template <class F>
inline int new_data_directly(PyObject *cls, PyObject *items, PyObject **out) {
    *out = nullptr;
    const Context *own = own_class_as_made<F>(cls);
    if constexpr (F::keeps_callback) return 0;
    if (!own || !own->data_type || !PyDict_CheckExact(items)) return 0;
    return guarded_status([&]() -> int {
        *out = new_tracking_data<F>(own->data_type, items).release().ptr();
        return 1;
    });
}

// The entry: cls(template_text, data=items, [handlers=handlers,]
// with_context=with_context) for a class make_widget_directly takes, `data`
// the dictionary new_data_directly made of `items` (handed over: it becomes
// the widget's data dictionary).
template <class F>
inline int make_widget_over_data_directly(PyObject *cls, PyObject *template_text, PyObject *data, PyObject *handlers,
                                          PyObject *with_context, int flags, PyObject **out) {
    *out = nullptr;
    const Context *own = own_class_as_made<F>(cls);
    if (!own || Py_TYPE(data) != own->data_type) return 0;
    return guarded_status([&]() -> int {
        nb::object self = new_widget_object(own->widget_type);
        ConstructionRules rules;
        rules.handle_when_looked_at = (flags & widget_entries::kHandleLater) != 0;
        rules.new_object = true;
        bool plain_items = (flags & widget_entries::kPlainItems) != 0;
        construct_over_data<F>(self, template_text, data, nb::handle(handlers), with_context, plain_items, rules);
        *out = self.release().ptr();
        return 1;
    });
}

// ---------------------------------------------------------------- widget: pushes

// What a push reads of its record, push after push (leaked, like the names).
struct RecordReads {
    KeptItems<2> record, content, options;
};

inline RecordReads &record_reads() {
    static RecordReads &kept = *new RecordReads();
    return kept;
}

// update_cm(id) through the module's global of that name: the records
// module's entry while the global is that module's own function.
template <class F>
inline void update_component(nb::handle self, nb::handle id) {
    static CachedGlobal update_name(names().update_cm);
    nb::object update = update_name.read(context_of<F>(self).globals);
    const component_push::Entries *direct = component_push::entries();
    if (direct && update.ptr() == direct->update_cm) {
        check(direct->push(id.ptr()));
        return;
    }
    update(id);
}

// The options dictionary inside a record's content.
inline nb::object record_options(nb::handle record) {
    RecordReads &kept = record_reads();
    nb::object content = item_of(record, names().content, kept.record);
    return item_of(content, names().options, kept.content);
}

// options["data"] = data; a dict that holds that very object there already
// is left as it is (storing it again changes nothing, not even its version).
inline void point_options_at(nb::handle options, nb::handle data) {
    if (PyDict_CheckExact(options.ptr()) && record_reads().options.item(options, names().data).is(data)) return;
    check(PyObject_SetItem(options.ptr(), names().data, data.ptr()));
}

// Points the record's options at `data` again and sends the component, when
// the object is registered (has `resource` and `id`). Returns whether it sent.
template <class F>
inline bool push_to_client(nb::handle self, nb::handle data, OwnReads reads = OwnReads::Inline) {
    nb::object record = widget_attr_optional<F>(self, names().resource, reads);
    if (!record.is_valid()) return false;
    nb::object id = widget_attr_optional<F>(self, names().id, reads);
    if (!id.is_valid()) return false;
    point_options_at(record_options(record), data);
    update_component<F>(self, id);
    return true;
}

// The push check of the tracking flavour: when the data is marked, clear the
// mark and send. A failed send marks the data again, so the change goes out
// with the next check instead of being lost.
template <class F>
inline void check_data_update(nb::handle self, OwnReads reads) {
    nb::object data = widget_attr_optional<F>(self, names()._data, reads);
    if (!data.is_valid()) return;
    nb::object attrs = attribute_dict_of<F>(data);
    if (!is_marked(attrs)) return;
    set_mark(attrs, false);
    try {
        push_to_client<F>(self, data, reads);
    } catch (nb::python_error &) {
        if (PyObject_SetItem(attrs.ptr(), names()._needs_update, Py_True) < 0) PyErr_Clear();
        throw;
    }
}

template <class F>
inline nb::object check_data_update_impl(Call &c) {
    check_data_update<F>(c[0], OwnReads::Inline);
    return nb::none();
}

// `_on_data_changed()`. Tracking: mark the data, send nothing. Eager: it is
// the data dictionary's callback and sends the component at once (when the
// widget is registered).
template <class F>
inline nb::object on_data_changed_impl(Call &c) {
    nb::object data = widget_attr<F>(c[0], names()._data);
    if constexpr (F::marks) set_mark(attribute_dict_of<F>(data), true);
    else push_to_client<F>(c[0], data);
    return nb::none();
}

// ---------------------------------------------------------------- widget: properties

template <class F>
inline nb::object data_property_get(Call &c) {
    if constexpr (F::marks) run_push_check<F>(c[0]);
    return widget_attr<F>(c[0], names()._data);
}

// Carries the reactive hook of the dictionary being replaced over to a new
// one that has none of its own, so bindings keep hearing the widget's writes.
inline void carry_reactive_hook(nb::handle old_data, nb::handle new_data) {
    if (!old_data.is_valid() || old_data.ptr() == new_data.ptr()) return;
    PyObject *old_attrs = instance_dict(old_data.ptr());
    if (!old_attrs) return;
    PyObject *new_attrs = instance_dict(new_data.ptr());
    if (!new_attrs) return;
    auto &n = names();
    PyObject *callbacks = nullptr;
    check(PyDict_GetItemRef(old_attrs, n._prop_callbacks, &callbacks));
    nb::object old_callbacks = nb::steal(callbacks);
    if (old_callbacks.is_valid() && !check(PyDict_Contains(new_attrs, n._prop_callbacks)))
        check(PyDict_SetItem(new_attrs, n._prop_callbacks, old_callbacks.ptr()));
    nb::object old_hook = dict_get(nb::handle(old_attrs), n._update_callback, Py_None);
    nb::object new_hook = dict_get(nb::handle(new_attrs), n._update_callback, Py_None);
    if (truthy(old_hook) && !truthy(new_hook)) check(PyDict_SetItem(new_attrs, n._update_callback, old_hook.ptr()));
}

// `w.data = value`: keep an AutoUpdateDict as it is, copy anything else into
// a new one; point the record at it and send once.
template <class F>
inline nb::object data_property_set(Call &c) {
    nb::handle self = c[0], value = c[1];
    auto &n = names();
    nb::object fresh;
    PyObject *own_data_type = reinterpret_cast<PyObject *>(context_of<F>(self).data_type);
    if (check(PyObject_IsInstance(value.ptr(), own_data_type))) {
        fresh = nb::borrow(value);
    } else {
        nb::object data_type = nb::borrow(own_data_type);
        if constexpr (F::keeps_callback) fresh = data_type(widget_attr<F>(self, n._on_data_changed), value);
        else fresh = data_type(nb::none(), value);
    }
    if constexpr (F::marks) {
        nb::object old = widget_attr_optional<F>(self, n._data);
        carry_reactive_hook(old, fresh);
    }
    check(PyObject_SetAttr(self.ptr(), n._data, fresh.ptr()));
    nb::object record = widget_attr<F>(self, n.resource);
    nb::object current = widget_attr<F>(self, n._data);
    check(PyObject_SetItem(record_options(record).ptr(), n.data, current.ptr()));
    try {
        update_component<F>(self, widget_attr<F>(self, n.id));
    } catch (nb::python_error &) {
        if constexpr (F::marks) {
            PyObject *attrs = instance_dict(current.ptr());
            if (attrs && PyDict_SetItem(attrs, n._needs_update, Py_True) < 0) PyErr_Clear();
        }
        throw;
    }
    return nb::none();
}

template <class F>
inline nb::object value_property_get(Call &c) {
    if constexpr (F::marks) run_push_check<F>(c[0]);
    nb::object data = widget_attr<F>(c[0], names()._data);
    if (is_exact_data_dict<F>(data.ptr())) return dict_get(data, names().value, Py_None);
    return data.attr(names().get)(nb::handle(names().value), nb::none());
}

template <class F>
inline nb::object value_property_set(Call &c) {
    nb::object data = widget_attr<F>(c[0], names()._data);
    check(PyObject_SetItem(data.ptr(), names().value, c[1].ptr()));
    if constexpr (F::marks) run_push_check<F>(c[0]);
    return nb::none();
}

// `w.visible`: the data item; a widget whose data has none (the usual case:
// the constructor keeps `visible` among the options) reads its option.
template <class F>
inline nb::object visible_property_get(Call &c) {
    auto &n = names();
    if constexpr (F::marks) run_push_check<F>(c[0]);
    nb::object data = widget_attr<F>(c[0], n._data);
    PyObject *item = nullptr;
    if (check(PyMapping_GetOptionalItem(data.ptr(), n.visible, &item))) return nb::steal(item);
    nb::object record = widget_attr_optional<F>(c[0], n.resource);
    if (record.is_valid()) {
        PyObject *options = nullptr, *content = nullptr;
        if (check(PyMapping_GetOptionalItem(record.ptr(), n.content, &content))) {
            nb::object content_obj = nb::steal(content);
            if (check(PyMapping_GetOptionalItem(content_obj.ptr(), n.options, &options))) {
                nb::object opts = nb::steal(options);
                if (check(PyMapping_GetOptionalItem(opts.ptr(), n.visible, &item))) return nb::steal(item);
            }
        }
    }
    PyErr_SetObject(PyExc_KeyError, n.visible);
    throw nb::python_error();
}

template <class F>
inline nb::object visible_property_set(Call &c) {
    nb::object data = widget_attr<F>(c[0], names()._data);
    check(PyObject_SetItem(data.ptr(), names().visible, c[1].ptr()));
    return nb::none();
}

// ---------------------------------------------------------------- widget: container

template <class F>
inline nb::object container_stack(nb::handle self) {
    nb::object manager = global<F>(self, names().getcm)();
    return manager.attr(names().container_stack);
}

template <class F>
inline nb::object widget_enter_impl(Call &c) {
    auto &n = names();
    nb::handle self = c[0];
    if (!truthy(widget_attr<F>(self, n._with_context))) {
        nb::object cls_name = self.attr(n.__class__).attr(n.__name__);
        nb::object text = text_of(cls_name);
        PyErr_Format(PyExc_TypeError, "'%U' object does not support the 'with' statement", text.ptr());
        throw nb::python_error();
    }
    nb::object id = steal_checked(PyObject_GetItem(widget_attr<F>(self, n.resource).ptr(), n.id));
    container_stack<F>(self).attr(n.append)(id);
    return nb::none();
}

template <class F>
inline nb::object widget_exit_impl(Call &c) {
    if (truthy(widget_attr<F>(c[0], names()._with_context))) container_stack<F>(c[0]).attr(names().pop)();
    return nb::none();
}

inline nb::object widget_start_impl(Call &c) {
    nb::handle self = c[0];
    self.attr(names().__enter__)();
    return nb::borrow(self);
}

inline nb::object widget_end_impl(Call &c) {
    nb::handle self = c[0];
    self.attr(names().__exit__)(nb::none(), nb::none(), nb::none());
    return nb::borrow(self);
}

// __enter__, __exit__, start and end of a widget class, in that order.
template <class F>
inline void add_context_methods(nb::handle cls) {
    add_method(cls, "__enter__", {arg("self")}, widget_enter_impl<F>);
    add_method(cls, "__exit__", {arg("self"), arg("exc_type"), arg("exc_val"), arg("exc_tb")}, widget_exit_impl<F>);
    add_method(cls, "start", {arg("self")}, widget_start_impl, "Start the container context (equivalent to __enter__)");
    add_method(cls, "end", {arg("self")}, widget_end_impl, "End the container context (equivalent to __exit__)");
}

// The properties visible, data, prop (data under another name) and value.
template <class F>
inline void add_data_properties(nb::handle cls) {
    add_property(cls, "visible", visible_property_get<F>, visible_property_set<F>);
    add_property(cls, "data", data_property_get<F>, data_property_set<F>);
    add_property(cls, "prop", data_property_get<F>, data_property_set<F>);
    add_property(cls, "value", value_property_get<F>, value_property_set<F>);
}

// ---------------------------------------------------------------- module set-up

// The names a widget module reads at call time from the server core
// (base64, getcm, update_cm, props, convertPath2Url), imported from the
// module's own package into its namespace.
inline void import_server_core(nb::handle m) {
    m.attr("base64") = nb::module_::import_("base64");
    nb::object main = import_sibling(m, "main");
    m.attr("getcm") = main.attr("getcm");
    m.attr("update_cm") = main.attr("update_cm");
    m.attr("props") = import_sibling(m, "component").attr("props");
    m.attr("convertPath2Url") = import_sibling(m, "utils").attr("convertPath2Url");
}

// The doc string of the data dictionary's __getattr__ in both flavours.
inline constexpr const char *data_getattr_doc =
    "支持 字典.键名 访问\n"
    "\n"
    "查找顺序：数据项，options 项中的同名条目，对象属性";

// The doc string of `loadvue`, the same in every module that offers it.
inline constexpr const char *loadvue_doc =
    "加载Vue组件\n"
    "\n"
    "参数:\n"
    "    template: Vue模板字符串\n"
    "    path: Vue文件路径\n"
    "    data: 传递给Vue组件的数据\n"
    "    handlers: 事件处理函数\n"
    "\n"
    "返回:\n"
    "    Vue组件的props对象";

// ---------------------------------------------------------------- loadvue

// "data:text/plain;base64," and the Base64 text of the template's UTF-8 bytes.
template <class F>
inline nb::object vue_source_url(nb::handle template_text, nb::handle path) {
    auto &n = names();
    if (!path.is_none()) return global<F>(n.convertPath2Url)(path);
    nb::object raw = template_text.attr(n.encode)(nb::handle(n.utf8));
    nb::object encoded = global<F>(n.base64).attr(n.b64encode)(raw);
    nb::object text = encoded.attr(n.decode)(nb::handle(n.ascii));
    return steal_checked(PyUnicode_Concat(n.data_url_prefix, text.ptr()));
}

// getcm().components[self.id]["content"]
template <class F>
inline nb::object vue_content(nb::handle self) {
    auto &n = names();
    nb::object manager = global<F>(n.getcm)();
    nb::object components = manager.attr(n.components);
    nb::object record = steal_checked(PyObject_GetItem(components.ptr(), nb::object(self.attr(n.id)).ptr()));
    return steal_checked(PyObject_GetItem(record.ptr(), n.content));
}

// The handle class made anew by every call: `myprops`, a subclass of the
// server core's `props`, with the property `data` over the record.
template <class F>
inline nb::object make_vue_handle_class(nb::handle props_base) {
    const std::string qualname = "loadvue.<locals>.myprops";
    nb::handle module = contexts<F>().current->module_name;
    nb::object getter = class_function(qualname, module, "data", {arg("self")}, [](Call &c) -> nb::object {
        return steal_checked(PyObject_GetItem(vue_content<F>(c[0]).ptr(), names().data));
    });
    nb::object setter = class_function(qualname, module, "data", {arg("self"), arg("val")}, [](Call &c) -> nb::object {
        check(PyObject_SetItem(vue_content<F>(c[0]).ptr(), names().data, c[1].ptr()));
        c[0].attr(names().update_cm)();
        return nb::none();
    });
    nb::dict members;
    members["data"] = make_property(getter, setter);
    return handle_class("loadvue", "myprops", module, props_base, members);
}

// loadvue(template=None, path=None, data=None, handlers=None)
template <class F>
inline nb::object loadvue_impl(Call &c) {
    auto &n = names();
    nb::object url = vue_source_url<F>(c[0], c[1]);
    nb::dict content;
    content[nb::handle(n.vuefile)] = url;
    content[nb::handle(n.data)] = c[2];
    nb::object record = add_component<F>(*contexts<F>().current, n.kind_vue_file, content, c[3]);
    nb::object cls = make_vue_handle_class<F>(global<F>(n.props));
    return cls(record);
}

}  // namespace kit::widget
