// Classes with Python semantics written through the C API: heap types bound
// to their module that Python code can subclass, give attributes, and patch
// at run time; dict subclasses; and classes built per call the way a class
// statement builds them. Worked examples: native/tests/_kit_types.cpp.
//
// Making a type
//   static PyType_Slot slots[] = {{Py_tp_new, ...}, {Py_tp_dealloc, ...},
//       {Py_tp_traverse, ...}, {Py_tp_clear, ...}, {0, nullptr}};
//   static PyType_Spec layout = {"velmora.pkg.mod.Name", sizeof(Name), 0, kit::class_flags, slots};
//   nb::object cls = kit::new_heap_type(m, layout);          // base: object
//   nb::object sub = kit::new_heap_type(m, dict_layout, &PyDict_Type);
// The layout's name is "<module>.<class>": it gives __module__; tp_name and
// __name__ become the bare class name, as for a class statement, so CPython's
// own messages ("'Name' object has no attribute 'x'") read the same. A C++
// pointer to the type must be a strong reference (a static that is never
// released is fine: modules are never unloaded).
//
// Methods and properties are kit functions added after creation
// (kit::add_method, kit::add_property). A dunder that has a C slot
// (__setitem__, __setattr__, __init__, ...) is either
//   - left as CPython's slot wrapper of your C function: Python subclasses
//     inherit the C slot itself (fastest), the wrapper stays callable after
//     the class attribute is replaced; but its __doc__ and signature are
//     CPython's generic ones; or
//   - replaced by a kit function with Slots::keep: the type keeps its C slot,
//     Python-level callers (T.__setitem__(d, k, v), super().__setitem__) get
//     the kit function with its own doc and signature. The kit function must
//     do exactly what the slot does (share one C++ implementation). Python
//     subclasses then reach it through CPython's generic slot (a type lookup
//     and a call per operation).
// Assigning or deleting the class attribute later (T.__setattr__ = f) always
// goes through type.__setattr__, which recomputes the slots of T and of every
// subclass, C++ ones included: the replacement is honoured everywhere.
//
// Reference counting, collection and deallocation: the rules
//  1. Every object field is a strong reference (or null). Write it with
//     Py_XSETREF/Py_SETREF, never by plain assignment over an old value, and
//     let no field dangle: tp_clear may have nulled it, and methods can still
//     run afterwards (finalisers of other objects in the same cycle); every
//     method must accept a null field.
//  2. tp_traverse visits Py_TYPE(self) (instances of heap types own a
//     reference to their type), every object field, and the managed __dict__
//     (kit::visit_instance does the type and the dict). For a dict base, call
//     PyDict_Type.tp_traverse as well. Visit each reference exactly once: the
//     collector subtracts one per visit, and a doubly visited object looks
//     unreferenced.
//  3. tp_clear drops every object field that can take part in a cycle
//     (Py_CLEAR) and the managed __dict__ (kit::clear_instance); for a dict
//     base call PyDict_Type.tp_clear too.
//  4. tp_dealloc, in this order: untrack (PyObject_GC_UnTrack) before
//     anything that can run Python code; the trashcan (deep chains of
//     containers would otherwise overflow the C stack); clear weak
//     references first, so that no weakref hands out the dying object while
//     its fields are released; release the fields and C++ members; free the
//     memory through the built-in base's tp_dealloc (dict, which ends in
//     tp_free) or tp->tp_free; and only then Py_DECREF the type, which is
//     read before freeing. kit::dealloc_instance does all of it.
//     A C++ subclass of a kit type releases its own fields and then calls
//     the base type's tp_dealloc, which frees and decrefs the type
//     (kit::dealloc_derived).
//  5. Python subclasses need nothing more: CPython's subtype_traverse,
//     subtype_clear and subtype_dealloc handle the subclass's own __slots__
//     and call these functions; because the base is a heap type they leave
//     visiting and decrefing the type to it (rules 2 and 4).
//  6. C++ members (std::string, vectors, ...) live behind a pointer that
//     tp_new allocates and tp_dealloc deletes, or are constructed in place in
//     tp_new; tp_alloc only zero-fills. Every instance goes through tp_new
//     (copy.copy and cls.__new__(cls) call it and skip __init__), so make the
//     object valid there, and let __init__ run any number of times.
//  7. Never return from the middle of a trashcan block; if a finaliser
//     (tp_finalize) is added, call PyObject_CallFinalizerFromDealloc first
//     and leave through the end of the block when it resurrects the object.
#pragma once

#include <nanobind/nanobind.h>

#include <cstring>
#include <string>
#include <vector>

#include "errors.hpp"
#include "function.hpp"
#include "pyutil.hpp"

namespace kit {
namespace nb = nanobind;

// A class that behaves like one written in Python: subclassable, collected,
// with a __dict__ and weak references.
constexpr unsigned int class_flags =
    static_cast<unsigned int>(Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC |
                              Py_TPFLAGS_MANAGED_DICT | Py_TPFLAGS_MANAGED_WEAKREF);

// What happens to a type's C slots when a class attribute is set.
enum class Slots {
    update,  // as type.__setattr__ does: the slot follows the new attribute
    keep,    // the C slot stays; the attribute is what Python-level callers see
};

namespace detail {

inline PyGetSetDef managed_dict_getset[] = {
    {"__dict__", PyObject_GenericGetDict, set_instance_dict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

inline PyTypeObject *as_type(nb::handle type) {
    if (!type.is_valid() || !PyType_Check(type.ptr()))
        raise(PyExc_TypeError, "expected a class, got '%s'",
              type.is_valid() ? Py_TYPE(type.ptr())->tp_name : "NULL");
    return reinterpret_cast<PyTypeObject *>(type.ptr());
}

inline nb::object module_name_of(nb::handle module) {
    if (PyUnicode_Check(module.ptr())) return nb::borrow(module);
    if (PyModule_Check(module.ptr())) return steal_checked(PyModule_GetNameObject(module.ptr()));
    raise(PyExc_TypeError, "module must be a module or its name, not '%s'",
          Py_TYPE(module.ptr())->tp_name);
}

inline std::string text_of(nb::handle obj) {
    Py_ssize_t n = 0;
    const char *s = PyUnicode_AsUTF8AndSize(obj.ptr(), &n);
    if (!s) throw nb::python_error();
    return std::string(s, static_cast<std::size_t>(n));
}

}  // namespace detail

// ---------------------------------------------------------------- types

// Create a heap type from `layout`, bound to `module` (PyType_GetModule works
// on it), with `bases` (a type, a tuple of types, or none for object).
// `qualname` overrides the class's __qualname__ (for nested names).
inline nb::object new_heap_type(nb::handle module, PyType_Spec &layout,
                                nb::handle bases = nb::handle(), const char *qualname = nullptr) {
    const char *dot = std::strrchr(layout.name, '.');
    if (!dot) raise(PyExc_ValueError, "heap type name '%s' lacks its module", layout.name);
    PyObject *b = bases.is_valid() && !bases.is_none() ? bases.ptr() : nullptr;
    nb::object type = steal_checked(PyType_FromModuleAndSpec(module.ptr(), &layout, b));
    auto *tp = reinterpret_cast<PyTypeObject *>(type.ptr());
    check(PyObject_SetAttrString(type.ptr(), "__name__", nb::str(dot + 1).ptr()));
    if (qualname) check(PyObject_SetAttrString(type.ptr(), "__qualname__", nb::str(qualname).ptr()));
    // Python classes get a __dict__ descriptor from type(); a type made from
    // a C layout has the storage but no way to reach it as an attribute.
    static PyObject *dict_name = interned("__dict__");
    if ((tp->tp_flags & Py_TPFLAGS_MANAGED_DICT) && !_PyType_Lookup(tp, dict_name)) {
        nb::object descr = steal_checked(PyDescr_NewGetSet(tp, &detail::managed_dict_getset[0]));
        nb::object dict = steal_checked(PyType_GetDict(tp));
        check(PyDict_SetItem(dict.ptr(), dict_name, descr.ptr()));
        PyType_Modified(tp);
    }
    return type;
}

// Set a class attribute. Slots::keep writes the type's namespace directly
// and leaves its C slots alone: use it right after creating the type, for a
// value that behaves as the slot does.
inline void set_type_attr(nb::handle type, const char *name, nb::handle value,
                          Slots slots = Slots::update) {
    PyTypeObject *tp = detail::as_type(type);
    if (slots == Slots::update) {
        check(PyObject_SetAttrString(type.ptr(), name, value.ptr()));
        return;
    }
    nb::object dict = steal_checked(PyType_GetDict(tp));
    nb::object key = intern(name);
    check(PyDict_SetItem(dict.ptr(), key.ptr(), value.ptr()));
    PyType_Modified(tp);
}

// Remove a slot wrapper that CPython put in the type's own namespace, so the
// base class's method is what Python code sees (the C slot stays).
inline void drop_slot_wrapper(nb::handle type, const char *name) {
    PyTypeObject *tp = detail::as_type(type);
    nb::object dict = steal_checked(PyType_GetDict(tp));
    PyObject *value = PyDict_GetItemString(dict.ptr(), name);
    if (value && Py_IS_TYPE(value, &PyWrapperDescr_Type)) {
        check(PyDict_DelItemString(dict.ptr(), name));
        PyType_Modified(tp);
    }
}

// A kit function named as a method of the class whose __qualname__ is
// `class_qualname` in `module` (a module or its name); for namespaces of
// classes not made yet (kit::new_class).
inline nb::object class_function(const std::string &class_qualname, nb::handle module,
                                 const char *name, std::vector<Param> params, Impl impl,
                                 const char *doc = nullptr, std::vector<nb::object> captures = {}) {
    FunctionShape shape;
    shape.name = name;
    shape.qualname = class_qualname + "." + name;
    shape.module = detail::module_name_of(module);
    shape.doc = doc_object(doc);
    shape.params = std::move(params);
    shape.captures = std::move(captures);
    return make_function(std::move(shape), std::move(impl));
}

// Add a kit function as a method (its first parameter is self). Like
// kit::method, with the choice of what happens to a C slot of that name.
inline nb::object add_method(nb::handle type, const char *name, std::vector<Param> params,
                             Impl impl, const char *doc = nullptr,
                             std::vector<nb::object> captures = {},
                             Slots slots = Slots::update) {
    detail::as_type(type);
    nb::object fn = class_function(detail::text_of(type.attr("__qualname__")),
                                   type.attr("__module__"), name, std::move(params),
                                   std::move(impl), doc, std::move(captures));
    set_type_attr(type, name, fn, slots);
    return fn;
}

// property(fget, fset, fdel, doc) with whatever callables are given.
inline nb::object make_property(nb::handle fget, nb::handle fset = nb::handle(),
                                nb::handle fdel = nb::handle(), nb::handle doc = nb::handle()) {
    auto or_none = [](nb::handle h) { return h.is_valid() ? h.ptr() : Py_None; };
    return steal_checked(PyObject_CallFunctionObjArgs(
        reinterpret_cast<PyObject *>(&PyProperty_Type), or_none(fget), or_none(fset),
        or_none(fdel), or_none(doc), nullptr));
}

// A property over kit functions, as `@property def name(self)` with an
// optional `@name.setter def name(self, value)` would make it: both are named
// "<class>.<name>", the doc is the getter's. Both functions get `captures`.
inline nb::object property_of(const std::string &class_qualname, nb::handle module,
                              const char *name, Impl getter, Impl setter = nullptr,
                              const char *doc = nullptr, std::vector<nb::object> captures = {}) {
    nb::object fget = class_function(class_qualname, module, name, {arg("self")},
                                     std::move(getter), doc, captures);
    nb::object fset;
    if (setter)
        fset = class_function(class_qualname, module, name, {arg("self"), arg("value")},
                              std::move(setter), nullptr, std::move(captures));
    return make_property(fget, fset);
}

inline nb::object add_property(nb::handle type, const char *name, Impl getter,
                               Impl setter = nullptr, const char *doc = nullptr,
                               std::vector<nb::object> captures = {}) {
    detail::as_type(type);
    nb::object prop = property_of(detail::text_of(type.attr("__qualname__")),
                                  type.attr("__module__"), name, std::move(getter),
                                  std::move(setter), doc, std::move(captures));
    set_type_attr(type, name, prop);
    return prop;
}

// Present the type's C tp_setattro/tp_getattro to Python code as kit
// functions __setattr__(self, name, value) and __getattr__(self, name)
// (Slots::keep). The getattr function implements only the fallback for
// names ordinary lookup misses, as a Python __getattr__ does; the
// __getattribute__ slot wrapper is dropped so that object's stands.
// Either handle may be empty.
inline void install_attribute_methods(nb::handle type, nb::handle setattr_fn,
                                      nb::handle getattr_fn) {
    if (setattr_fn.is_valid()) set_type_attr(type, "__setattr__", setattr_fn, Slots::keep);
    if (getattr_fn.is_valid()) {
        set_type_attr(type, "__getattr__", getattr_fn, Slots::keep);
        drop_slot_wrapper(type, "__getattribute__");
    }
}

// ---------------------------------------------------------------- instances

// `c[i]` as an instance of `type`, or the TypeError a method descriptor gives.
template <typename T>
inline T *self_as(const Call &c, PyTypeObject *type, std::size_t i = 0) {
    PyObject *obj = c[i].ptr();
    if (!PyObject_TypeCheck(obj, type)) {
        auto *f = reinterpret_cast<detail::FunctionObject *>(c.function);
        PyErr_Format(PyExc_TypeError, "descriptor '%U' for '%s' objects doesn't apply to a '%s' object",
                     f->name, type->tp_name, Py_TYPE(obj)->tp_name);
        throw nb::python_error();
    }
    return reinterpret_cast<T *>(obj);
}

// The instance __dict__ (borrowed), or null when the object has none. On 3.13 an
// object that still keeps its attributes inline is given its dict now: a caller
// reading one attribute of many objects is better served by a generic lookup.
inline PyObject *instance_dict(PyObject *self) {
    PyObject **slot = _PyObject_GetDictPtr(self);
    return slot ? *slot : nullptr;
}

// The instance __dict__, created when missing (new reference).
inline nb::object ensure_instance_dict(PyObject *self) {
    return steal_checked(PyObject_GenericGetDict(self, nullptr));
}

// Ordinary attribute lookup (type descriptors, then the instance __dict__)
// that reports a miss without raising: a new reference; or nullptr with no
// error set when the name is not found; or nullptr with an error set.
inline PyObject *generic_getattr(PyObject *self, PyObject *name) {
    return _PyObject_GenericGetAttrWithDict(self, name, nullptr, 1);
}

// Set CPython's AttributeError for a missing attribute, with `name` and
// `obj` filled in so tracebacks can suggest a close name. `type_name`
// defaults to the object's class name.
inline void set_attribute_error(PyObject *self, PyObject *name, const char *type_name = nullptr) {
    PyObject *msg = PyUnicode_FromFormat("'%.100s' object has no attribute '%U'",
                                         type_name ? type_name : Py_TYPE(self)->tp_name, name);
    if (!msg) return;
    PyObject *exc = PyObject_CallOneArg(PyExc_AttributeError, msg);
    Py_DECREF(msg);
    if (!exc) return;
    if (PyObject_SetAttrString(exc, "name", name) < 0 || PyObject_SetAttrString(exc, "obj", self) < 0) {
        Py_DECREF(exc);
        return;
    }
    PyErr_SetRaisedException(exc);
}
[[noreturn]] inline void raise_attribute_error(PyObject *self, PyObject *name,
                                               const char *type_name = nullptr) {
    set_attribute_error(self, name, type_name);
    throw nb::python_error();
}

inline bool is_private_name(PyObject *name) {
    return PyUnicode_Check(name) && PyUnicode_GET_LENGTH(name) > 0 &&
           PyUnicode_READ_CHAR(name, 0) == '_';
}

inline void require_attribute_name(PyObject *name) {
    if (!PyUnicode_Check(name))
        raise(PyExc_TypeError, "attribute name must be string, not '%.200s'", Py_TYPE(name)->tp_name);
}

// A method that C++ code calls on its own instances and that Python
// subclasses may override. The base path costs a compare: instances of the
// base type look the name up only after the base class itself was modified.
//   static kit::MethodHook on_write;       // on_write.init(type, "_on_write", fn)
//   if (nb::object f = on_write.override_for(self)) f(op, key); else base_impl(self, op, key);
class MethodHook {
public:
    // Keeps strong references for the life of the process (hooks are statics).
    void init(PyTypeObject *base, const char *name, nb::handle impl) {
        base_ = base;
        name_ = interned(name);
        impl_ = Py_NewRef(impl.ptr());
        version_ = 0;
    }

    // The bound override to call instead of the C++ code, or an empty object
    // when the instance's class still has the original. Raises
    // AttributeError when the method was deleted from the class.
    nb::object override_for(PyObject *self) {
        PyTypeObject *tp = Py_TYPE(self);
        if (tp == base_ && version_ != 0 && tp->tp_version_tag == version_) return {};
        PyObject *found = _PyType_Lookup(tp, name_);  // borrowed
        if (found == impl_) {
            if (tp == base_) version_ = tp->tp_version_tag;
            return {};
        }
        if (!found) raise_attribute_error(self, name_);
        nb::object descr = nb::borrow(found);
        descrgetfunc get = Py_TYPE(found)->tp_descr_get;
        if (!get) return descr;
        return steal_checked(get(found, self, reinterpret_cast<PyObject *>(tp)));
    }

private:
    PyTypeObject *base_ = nullptr;
    PyObject *name_ = nullptr;
    PyObject *impl_ = nullptr;
    unsigned int version_ = 0;
};

// Remembers that a class has no attribute of some name, for as long as the
// class and its bases stay unmodified (their version tag is unchanged).
struct AbsentName {
    PyTypeObject *type = nullptr;
    unsigned int version = 0;
};

// Whether `tp` (with its bases) lacks `name`; with a cache, a repeated
// question about an unmodified class costs a compare.
inline bool type_lacks(PyTypeObject *tp, PyObject *name, AbsentName *cache) {
    if (cache && cache->type == tp && cache->version != 0 && tp->tp_version_tag == cache->version)
        return true;
    if (_PyType_Lookup(tp, name)) return false;
    // the lookup gave the class a version tag when it could (0: none; the
    // interpreter no longer sets Py_TPFLAGS_VALID_VERSION_TAG)
    if (cache && tp->tp_version_tag != 0) *cache = {tp, tp->tp_version_tag};
    return true;
}

// ---------------------------------------------------------------- GC and dealloc

// The references every instance of a kit heap type holds besides its own
// fields: its type, and its managed __dict__ when it has one.
inline int visit_instance(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    if (Py_TYPE(self)->tp_flags & Py_TPFLAGS_MANAGED_DICT)
        return PyObject_VisitManagedDict(self, visit, arg);
    return 0;
}

inline void clear_instance(PyObject *self) {
    if (Py_TYPE(self)->tp_flags & Py_TPFLAGS_MANAGED_DICT) PyObject_ClearManagedDict(self);
}

inline void clear_weakrefs(PyObject *self) {
    if (Py_TYPE(self)->tp_weaklistoffset) PyObject_ClearWeakRefs(self);
}

// The whole tp_dealloc of a type whose base is object or a built-in type:
//   static void widget_dealloc(PyObject *self) {
//       kit::dealloc_instance(self, widget_dealloc, widget_release);
//   }
// `release` drops the object fields and C++ members (it may be the type's
// tp_clear plus member destruction); `builtin_dealloc` is the built-in
// base's tp_dealloc (PyDict_Type.tp_dealloc for a dict subclass), which
// frees the memory itself.
inline void dealloc_instance(PyObject *self, destructor own_dealloc, void (*release)(PyObject *),
                             destructor builtin_dealloc = nullptr) {
    PyTypeObject *tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    Py_TRASHCAN_BEGIN(self, own_dealloc)
    clear_weakrefs(self);
    if (release) release(self);
    clear_instance(self);
    if (builtin_dealloc) builtin_dealloc(self);
    else tp->tp_free(self);
    Py_DECREF(tp);
    Py_TRASHCAN_END
}

// tp_dealloc of a C++ subclass of a kit type: release the subclass's own
// fields, then the base type's tp_dealloc frees and decrefs the type.
inline void dealloc_derived(PyObject *self, destructor own_dealloc, void (*release)(PyObject *),
                            destructor base_dealloc) {
    PyObject_GC_UnTrack(self);
    Py_TRASHCAN_BEGIN(self, own_dealloc)
    clear_weakrefs(self);
    if (release) release(self);
    base_dealloc(self);
    Py_TRASHCAN_END
}

// ---------------------------------------------------------------- classes per call

namespace detail {

// Bases as a class statement resolves them: objects that are not classes
// replace themselves through __mro_entries__ (PEP 560).
inline nb::tuple resolve_bases(nb::tuple bases, bool &changed) {
    changed = false;
    nb::list out;
    static PyObject *mro_entries = interned("__mro_entries__");
    for (nb::handle base : bases) {
        if (PyType_Check(base.ptr())) {
            out.append(base);
            continue;
        }
        PyObject *meth = nullptr;
        check(PyObject_GetOptionalAttr(base.ptr(), mro_entries, &meth));
        if (!meth) {
            out.append(base);
            continue;
        }
        nb::object entries = steal_checked(PyObject_CallOneArg(meth, bases.ptr()));
        Py_DECREF(meth);
        if (!PyTuple_Check(entries.ptr())) raise(PyExc_TypeError, "__mro_entries__ must return a tuple");
        for (nb::handle e : entries) out.append(e);
        changed = true;
    }
    return nb::tuple(out);
}

inline nb::object calculate_metaclass(nb::tuple bases) {
    PyTypeObject *winner =
        bases.size() ? Py_TYPE(bases[0].ptr()) : &PyType_Type;
    for (nb::handle base : bases) {
        PyTypeObject *meta = Py_TYPE(base.ptr());
        if (PyType_IsSubtype(winner, meta)) continue;
        if (PyType_IsSubtype(meta, winner)) {
            winner = meta;
            continue;
        }
        raise(PyExc_TypeError,
              "metaclass conflict: the metaclass of a derived class must be a (non-strict) "
              "subclass of the metaclasses of all its bases");
    }
    return nb::borrow(reinterpret_cast<PyObject *>(winner));
}

}  // namespace detail

// Build a class as `class <name>(*bases): <namespace>` would inside the
// function whose locals give `qualname` (e.g. "loadvue.<locals>.VueComponent"),
// in `module` (a module or its name): the metaclass is chosen from the bases,
// its __prepare__ gives the namespace, which receives __module__,
// __qualname__ and then the items of `ns` in order, and the metaclass is
// called with it. `bases` is a class, a tuple, or None; `ns` a mapping or
// None; `qualname` defaults to `name`.
inline nb::object new_class(const std::string &name, nb::handle bases, nb::handle ns,
                            const std::string &qualname, nb::handle module) {
    bool has_ns = ns.is_valid() && !ns.is_none();
    if (has_ns && !PyMapping_Check(ns.ptr()))
        raise(PyExc_TypeError, "class namespace must be a mapping, not '%s'", Py_TYPE(ns.ptr())->tp_name);
    nb::tuple original;
    if (!bases.is_valid() || bases.is_none()) original = nb::tuple();
    else if (PyTuple_Check(bases.ptr())) original = nb::borrow<nb::tuple>(bases);
    else original = nb::make_tuple(bases);
    bool changed = false;
    nb::tuple resolved = detail::resolve_bases(original, changed);
    nb::object meta = detail::calculate_metaclass(resolved);
    nb::str py_name(name.c_str(), name.size());

    nb::object namespace_;
    PyObject *prepare = nullptr;
    check(PyObject_GetOptionalAttrString(meta.ptr(), "__prepare__", &prepare));
    if (prepare) {
        namespace_ = steal_checked(
            PyObject_CallFunctionObjArgs(prepare, py_name.ptr(), resolved.ptr(), nullptr));
        Py_DECREF(prepare);
        if (!PyMapping_Check(namespace_.ptr()))
            raise(PyExc_TypeError, "%.200s.__prepare__() must return a mapping, not %.200s",
                  PyType_Check(meta.ptr()) ? reinterpret_cast<PyTypeObject *>(meta.ptr())->tp_name
                                           : "<metaclass>",
                  Py_TYPE(namespace_.ptr())->tp_name);
    } else {
        namespace_ = nb::dict();
    }
    check(PyObject_SetItem(namespace_.ptr(), nb::str("__module__").ptr(),
                           detail::module_name_of(module).ptr()));
    const std::string &qn = qualname.empty() ? name : qualname;
    check(PyObject_SetItem(namespace_.ptr(), nb::str("__qualname__").ptr(),
                           nb::str(qn.c_str(), qn.size()).ptr()));
    if (changed) check(PyObject_SetItem(namespace_.ptr(), nb::str("__orig_bases__").ptr(), original.ptr()));
    if (has_ns) {
        if (PyDict_Check(ns.ptr())) {
            PyObject *key, *value;
            Py_ssize_t pos = 0;
            while (PyDict_Next(ns.ptr(), &pos, &key, &value))
                check(PyObject_SetItem(namespace_.ptr(), key, value));
        } else {
            nb::object items = steal_checked(PyMapping_Items(ns.ptr()));
            for (nb::handle item : items) {
                nb::object key = steal_checked(PySequence_GetItem(item.ptr(), 0));
                nb::object value = steal_checked(PySequence_GetItem(item.ptr(), 1));
                check(PyObject_SetItem(namespace_.ptr(), key.ptr(), value.ptr()));
            }
        }
    }
    return meta(py_name, resolved, namespace_);
}

// The __qualname__ of a class defined in the function `outer`: "<outer>.<locals>.<name>".
inline std::string local_qualname(const char *outer, const char *name) {
    return std::string(outer) + ".<locals>." + name;
}

// The handle class a widget call makes anew over one component record, as
//   class <name>(base):
//       def __init__(self, res): super().__init__(res)
//       <the members of `members`, in their order>
// would make it inside the function `outer` of `module`. The members are not
// copied: every class made from one dictionary shares its functions and
// properties, made once.
inline nb::object handle_class(const char *outer, const char *name, nb::handle module, nb::handle base,
                               nb::handle members) {
    const std::string qualname = local_qualname(outer, name);
    nb::object init = class_function(
        qualname, module, "__init__", {arg("self"), arg("res")},
        [](Call &c) -> nb::object {
            static PyObject *init_name = interned("__init__");
            nb::object sup = steal_checked(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject *>(&PySuper_Type),
                                                                        c.capture(0).ptr(), c[0].ptr(), nullptr));
            nb::object up = steal_checked(PyObject_GetAttr(sup.ptr(), init_name));
            steal_checked(PyObject_CallOneArg(up.ptr(), c[1].ptr()));
            return nb::none();
        },
        nullptr, {nb::none()});
    nb::dict ns;
    ns["__init__"] = init;
    check(PyDict_Update(ns.ptr(), members.ptr()));
    nb::object cls = new_class(name, nb::make_tuple(base), ns, qualname, module);
    set_capture(init, 0, cls);
    return cls;
}


// ---------------------------------------------------------------- class calls

// type.__call__(cls, *args, **kwargs) for vectorcall arguments.
inline PyObject *call_type_generically(PyObject *callable, PyObject *const *args, std::size_t nargs,
                                       PyObject *kwnames) {
    PyObject *tuple = PyTuple_New(static_cast<Py_ssize_t>(nargs));
    if (!tuple) return nullptr;
    for (std::size_t i = 0; i < nargs; ++i) PyTuple_SET_ITEM(tuple, static_cast<Py_ssize_t>(i), Py_NewRef(args[i]));
    PyObject *kwargs = nullptr;
    if (kwnames && PyTuple_GET_SIZE(kwnames)) {
        kwargs = PyDict_New();
        for (Py_ssize_t k = 0; kwargs && k < PyTuple_GET_SIZE(kwnames); ++k)
            if (PyDict_SetItem(kwargs, PyTuple_GET_ITEM(kwnames, k), args[nargs + static_cast<std::size_t>(k)]) < 0)
                Py_CLEAR(kwargs);
        if (!kwargs) {
            Py_DECREF(tuple);
            return nullptr;
        }
    }
    PyObject *made = PyType_Type.tp_call(callable, tuple, kwargs);
    Py_DECREF(tuple);
    Py_XDECREF(kwargs);
    return made;
}

namespace detail {

// A class whose calls make the object and run its __init__ directly, with
// the __new__ and __init__ it had when registered (strong references).
struct DirectClass {
    PyTypeObject *type;
    PyObject *init;
    newfunc tp_new;
};

inline std::vector<DirectClass> &direct_classes() { return leaked<std::vector<DirectClass>>(); }

inline PyObject *init_name() {
    static PyObject *name = interned("__init__");
    return name;
}

// The object made by tp_new, then __init__(self, *args, **kwargs) called
// with the caller's arguments as they came.
inline PyObject *make_and_init(const DirectClass &cls, PyObject *const *args, std::size_t nargs, PyObject *kwnames) {
    static PyObject *no_args = PyTuple_New(0);
    if (!no_args) return nullptr;
    PyObject *self = cls.tp_new(cls.type, no_args, nullptr);
    if (!self) return nullptr;
    std::size_t total = nargs + (kwnames ? static_cast<std::size_t>(PyTuple_GET_SIZE(kwnames)) : 0);
    CallArgs with_self(total + 1);
    with_self[0] = self;
    for (std::size_t i = 0; i < total; ++i) with_self[i + 1] = args[i];
    PyObject *result = PyObject_Vectorcall(cls.init, with_self.data(), nargs + 1, kwnames);
    if (!result) {
        Py_DECREF(self);
        return nullptr;
    }
    if (result != Py_None) {
        PyErr_Format(PyExc_TypeError, "__init__() should return None, not '%.200s'", Py_TYPE(result)->tp_name);
        Py_DECREF(result);
        Py_DECREF(self);
        return nullptr;
    }
    Py_DECREF(result);
    return self;
}

// The class's calls: direct while it keeps the __new__ and __init__ it was
// registered with, type.__call__ otherwise (and for any other class).
inline PyObject *call_class(PyObject *callable, PyObject *const *args, std::size_t nargsf, PyObject *kwnames) {
    auto *type = reinterpret_cast<PyTypeObject *>(callable);
    std::size_t nargs = PyVectorcall_NARGS(nargsf);
    for (const DirectClass &cls : direct_classes()) {
        if (cls.type != type) continue;
        if (type->tp_new == cls.tp_new && _PyType_Lookup(type, init_name()) == cls.init)
            return make_and_init(cls, args, nargs, kwnames);
        break;
    }
    return call_type_generically(callable, args, nargs, kwnames);
}

}  // namespace detail

// Calls of `cls` (a class whose metaclass is type) skip type.__call__'s
// argument tuple and keyword dictionary while it keeps its present __new__
// and __init__: for classes of which every page makes many objects. Its
// subclasses are called as usual.
inline void call_class_directly(nb::handle cls) {
    PyTypeObject *type = detail::as_type(cls);
    if (Py_TYPE(cls.ptr()) != &PyType_Type) raise(PyExc_TypeError, "call_class_directly: a class with a metaclass");
    PyObject *init = _PyType_Lookup(type, detail::init_name());
    if (!init || !type->tp_new) raise(PyExc_TypeError, "call_class_directly: the class makes no instances");
    for (const detail::DirectClass &known : detail::direct_classes())
        if (known.type == type) return;
    detail::direct_classes().push_back({reinterpret_cast<PyTypeObject *>(Py_NewRef(cls.ptr())), Py_NewRef(init),
                                        type->tp_new});
    type->tp_vectorcall = detail::call_class;
}

}  // namespace kit
