// Test-only module: worked examples of the kit's classes.
//   Widget      a C++ heap type with C++ fields, an instance __dict__ and fast
//               attribute slots whose class attributes Python code may patch
//   HookDict    a dict subclass whose writes run a hook that subclasses may
//               override; StrictDict, its C++ subclass
//   make_handle a class built per call with properties over kit functions
#include <nanobind/nanobind.h>

#include <new>
#include <string>

#include "types.hpp"

namespace nb = nanobind;

namespace {

// Builds Widget, HookDict and StrictDict as heap types, plus two functions that create classes at
// run time. Attribute reads on Widget and HookDict try ordinary lookup first and then fall back to
// a dictionary, while writes choose between attribute and dictionary by name and, for Widget, by
// value. The C slots and the Python-visible methods call the same functions, so both routes agree.
// HookDict writes end in one hook dispatcher. Type pointers, interned names and the hook are
// process-wide globals filled by the define functions, and HookDict must be defined before
// StrictDict, which derives from it.
const char *const module_name = "_kit_types";

// Copies the text out, because the UTF-8 buffer belongs to the str object. The explicit length
// keeps embedded null characters. Text that has no UTF-8 form, such as a lone surrogate, throws
// with the Python error already set.
std::string utf8(nb::handle text) {
    Py_ssize_t n = 0;
    const char *s = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
    if (!s) throw nb::python_error();
    return std::string(s, static_cast<std::size_t>(n));
}

// The module attribute takes its own reference and the one released here is never dropped, so the
// returned pointer stays valid even if Python code deletes the attribute.
PyTypeObject *keep_type(nb::handle module, const char *name, nb::object type) {
    module.attr(name) = type;
    return reinterpret_cast<PyTypeObject *>(type.release().ptr());  // kept for the process
}

// ============================================================== Widget
//
// Assigning a non-callable value to a public name stores it in the widget's
// data; private names, callables, names the instance already holds and the
// class's properties and members stay ordinary attributes. Reading a name
// that ordinary lookup misses reads the data.

struct WidgetState {
    std::string tag;
    long long writes = 0;
};

struct Widget {
    // The object header has to come first: it is what makes the cast between PyObject * and Widget
    // * valid.
    PyObject_HEAD
    PyObject *data;      // dict of the widget's items
    // Null until something is assigned, since tp_alloc hands out zeroed memory.
    PyObject *link;      // any object: the `_link` member
    // Held by pointer because tp_alloc runs no C++ constructors and the std::string inside needs
    // one.
    WidgetState *state;  // C++ members; allocated in tp_new
};

// The methods' lambdas capture nothing and read the type from here, so define_widget sets it
// before it adds them.
PyTypeObject *widget_type = nullptr;

Widget *as_widget(PyObject *self) { return reinterpret_cast<Widget *>(self); }

// Ignores the constructor arguments, which are left to __init__. An object made through __new__
// alone therefore already has an empty data dict, an empty tag and a zero write count.
PyObject *widget_new(PyTypeObject *type, PyObject *, PyObject *) {
    PyObject *self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    Widget *w = as_widget(self);
    w->state = new (std::nothrow) WidgetState();
    w->data = PyDict_New();
    if (!w->state || !w->data) {
        Py_DECREF(self);  // dealloc copes with the missing parts
        // A failed PyDict_New has set MemoryError itself, but a failed nothrow new sets nothing,
        // so the error is raised here only when none is pending.
        return PyErr_Occurred() ? nullptr : PyErr_NoMemory();
    }
    return self;
}

// Reports each Python reference the struct owns. The C++ state holds none, so the collector need
// not hear of it. A new PyObject field has to be added here and in widget_clear.
int widget_traverse(PyObject *self, visitproc visit, void *arg) {
    Widget *w = as_widget(self);
    Py_VISIT(w->data);
    Py_VISIT(w->link);
    return kit::visit_instance(self, visit, arg);
}

// Py_CLEAR nulls the field before it drops the reference, so code run by that drop sees null and
// not a dying object. The C++ state is kept: other objects in the same garbage cycle may still
// call methods on this widget.
int widget_clear(PyObject *self) {
    Widget *w = as_widget(self);
    Py_CLEAR(w->data);
    Py_CLEAR(w->link);
    kit::clear_instance(self);
    return 0;
}

// Final teardown, unlike widget_clear: the C++ state goes too. It also works on a half-built
// object from widget_new, since clearing or deleting null does nothing.
void widget_release(PyObject *self) {
    widget_clear(self);
    Widget *w = as_widget(self);
    delete w->state;
    w->state = nullptr;
}

void widget_dealloc(PyObject *self) { kit::dealloc_instance(self, widget_dealloc, widget_release); }

// The data dictionary, recreated when the collector cleared it.
PyObject *widget_data(Widget *w) {
    if (!w->data) w->data = PyDict_New();
    // Borrowed from the widget. Null, with the error set, when a new dict could not be made.
    return w->data;
}

// 1 when `name = value` is an ordinary attribute assignment, 0 when it goes
// to the data, -1 on error.
int goes_to_object(PyObject *self, PyObject *name, PyObject *value) {
    // For a widget w, w.size = 3 passes every test below and goes to the data, while w._size = 3
    // and w.run = print stop here as attributes.
    if (kit::is_private_name(name) || PyCallable_Check(value)) return 1;
    if (PyObject *dict = kit::instance_dict(self)) {
        int held = PyDict_Contains(dict, name);
        // Contains gives 1 for held and -1 for an error, which are the values this function
        // returns for those cases.
        if (held) return held;
    }
    // Searches the class and its bases without running descriptor code and returns a borrowed
    // pointer. Only descriptors that can intercept assignment count. A built-in property is one
    // even without a setter, so assigning to a read-only property raises instead of storing an
    // item.
    PyObject *descr = _PyType_Lookup(Py_TYPE(self), name);
    return descr && Py_TYPE(descr)->tp_descr_set ? 1 : 0;
}

// tp_setattro, and the body of Widget.__setattr__.
int widget_setattro(PyObject *self, PyObject *name, PyObject *value) {
    if (!PyUnicode_Check(name)) {
        PyErr_Format(PyExc_TypeError, "attribute name must be string, not '%.200s'",
                     Py_TYPE(name)->tp_name);
        return -1;
    }
    // A null value means deletion. It is handled as an ordinary attribute only, so del w.size does
    // not remove a data item.
    if (!value) return PyObject_GenericSetAttr(self, name, nullptr);
    int ordinary = goes_to_object(self, name, value);
    if (ordinary) return ordinary < 0 ? -1 : PyObject_GenericSetAttr(self, name, value);
    Widget *w = as_widget(self);
    PyObject *data = widget_data(w);
    if (!data || PyDict_SetItem(data, name, value) < 0) return -1;
    // Counted only after the store succeeded. Assigning w.a twice adds 2, while changes made
    // directly through w.data add nothing.
    if (w->state) ++w->state->writes;
    return 0;
}

// The fallback for names ordinary lookup misses, and the body of
// Widget.__getattr__: new reference, or null with AttributeError set.
PyObject *widget_missing_attribute(PyObject *self, PyObject *name) {
    Widget *w = as_widget(self);
    // Private names are refused here just as they are kept out on assignment, so an item "_x" put
    // in through w.data cannot be read as w._x.
    if (!kit::is_private_name(name) && w->data) {
        PyObject *value = nullptr;
        // The result is a new reference when the name is found. On an error, value is left null
        // with the exception set, so one return serves both cases.
        if (PyDict_GetItemRef(w->data, name, &value) != 0) return value;  // found, or error
    }
    kit::set_attribute_error(self, name);
    return nullptr;
}

PyObject *widget_getattro(PyObject *self, PyObject *name) {
    PyObject *found = kit::generic_getattr(self, name);
    // Null with an error pending is a real failure and is passed on. Null with no error means the
    // name was simply missed, and only then is the data consulted.
    if (found || PyErr_Occurred()) return found;
    return widget_missing_attribute(self, name);
}

// With Py_T_OBJECT_EX, reading `_link` while the field is null raises AttributeError instead of
// giving None. The flag 0 leaves it writable, and the empty entry ends the table.
PyMemberDef widget_members[] = {
    {"_link", Py_T_OBJECT_EX, static_cast<Py_ssize_t>(offsetof(Widget, link)), 0,
     "Any object the widget holds."},
    {nullptr, 0, 0, 0, nullptr},
};

// There is no tp_init entry: __init__ is added as a method in define_widget.
PyType_Slot widget_slots[] = {
    {Py_tp_new, reinterpret_cast<void *>(widget_new)},
    {Py_tp_dealloc, reinterpret_cast<void *>(widget_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void *>(widget_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(widget_clear)},
    {Py_tp_getattro, reinterpret_cast<void *>(widget_getattro)},
    {Py_tp_setattro, reinterpret_cast<void *>(widget_setattro)},
    {Py_tp_members, widget_members},
    {Py_tp_doc, const_cast<char *>("A widget whose public attributes live in its data.")},
    {0, nullptr},
};

// The part of the name before the dot becomes the class's __module__, so it has to match the name
// the module is built under.
PyType_Spec widget_layout = {"_kit_types.Widget", sizeof(Widget), 0, kit::class_flags, widget_slots};

void define_widget(nb::module_ &m) {
    nb::object cls = kit::new_heap_type(m, widget_layout);
    widget_type = keep_type(m, "Widget", cls);

    kit::add_method(cls, "__init__", {kit::arg("self"), kit::arg("data", nb::none()), kit::kw_only("tag", nb::str(""))},
                    [](kit::Call &c) -> nb::object {
                        Widget *w = kit::self_as<Widget>(c, widget_type);
                        // Tested before the data is built, so a tag of the wrong type leaves the
                        // widget unchanged.
                        if (!PyUnicode_Check(c[2].ptr()))
                            kit::raise(PyExc_TypeError, "tag must be str, not '%s'", Py_TYPE(c[2].ptr())->tp_name);
                        // Calling dict() makes a copy and accepts mappings or key-value pairs, so
                        // later changes to the caller's object do not show in the widget. The
                        // `data` setter below keeps the caller's own dict instead.
                        nb::object data = c[1].is_none()
                                              ? nb::object(nb::dict())
                                              : kit::steal_checked(PyObject_CallOneArg(
                                                    reinterpret_cast<PyObject *>(&PyDict_Type), c[1].ptr()));
                        // The field gets its new value before the old dict is released, because
                        // that release can run Python code that looks at this widget. release()
                        // hands over the reference, so no extra count is taken.
                        Py_XSETREF(w->data, data.release().ptr());
                        w->state->tag = utf8(c[2]);
                        return nb::none();
                    });

    kit::add_method(cls, "describe", {kit::arg("self")}, [](kit::Call &c) -> nb::object {
        Widget *w = kit::self_as<Widget>(c, widget_type);
        // A dict cleared by the collector counts as empty and is not recreated. Tag "t" with two
        // items gives "t:2".
        Py_ssize_t n = w->data ? PyDict_GET_SIZE(w->data) : 0;
        return nb::str((w->state->tag + ":" + std::to_string(n)).c_str());
    }, "Tag and number of data items.");

    kit::add_property(cls, "data",
        [](kit::Call &c) -> nb::object {
            Widget *w = kit::self_as<Widget>(c, widget_type);
            // The pointer is borrowed from the widget, so the caller gets its own reference. A
            // failed recreation is thrown by check.
            return nb::borrow(kit::check(widget_data(w)));
        },
        [](kit::Call &c) -> nb::object {
            Widget *w = kit::self_as<Widget>(c, widget_type);
            if (!PyDict_Check(c[1].ptr()))
                kit::raise(PyExc_TypeError, "data must be a dict, not '%s'", Py_TYPE(c[1].ptr())->tp_name);
            Py_XSETREF(w->data, Py_NewRef(c[1].ptr()));
            return nb::none();
        },
        "The widget's data dictionary (not a copy).");

    kit::add_property(cls, "tag",
        [](kit::Call &c) -> nb::object {
            return nb::str(kit::self_as<Widget>(c, widget_type)->state->tag.c_str());
        },
        [](kit::Call &c) -> nb::object {
            Widget *w = kit::self_as<Widget>(c, widget_type);
            if (!PyUnicode_Check(c[1].ptr()))
                kit::raise(PyExc_TypeError, "tag must be str, not '%s'", Py_TYPE(c[1].ptr())->tp_name);
            w->state->tag = utf8(c[1]);
            return nb::none();
        });

    // The null in the setter's place makes the property read-only.
    kit::add_property(cls, "writes", [](kit::Call &c) -> nb::object {
        return nb::int_(kit::self_as<Widget>(c, widget_type)->state->writes);
    }, nullptr, "Number of assignments that reached the data.");

    std::string qual = "Widget";
    nb::object setattr_fn = kit::class_function(
        qual, m, "__setattr__", {kit::arg("self"), kit::arg("name"), kit::arg("value")},
        [](kit::Call &c) -> nb::object {
            // The result is unused: the call is there for its check of self, which has to pass
            // before widget_setattro casts the pointer.
            kit::self_as<Widget>(c, widget_type);
            kit::check(widget_setattro(c[0].ptr(), c[1].ptr(), c[2].ptr()));
            return nb::none();
        },
        "Public non-callable values go to the data; everything else is an attribute.");
    nb::object getattr_fn = kit::class_function(
        qual, m, "__getattr__", {kit::arg("self"), kit::arg("name")},
        [](kit::Call &c) -> nb::object {
            kit::self_as<Widget>(c, widget_type);
            // A direct call of __getattr__ can pass any object as the name, so it is checked
            // before the lookup.
            kit::require_attribute_name(c[1].ptr());
            return kit::steal_checked(widget_missing_attribute(c[0].ptr(), c[1].ptr()));
        },
        "Names that ordinary lookup misses are read from the data.");
    kit::install_attribute_methods(cls, setattr_fn, getattr_fn);
}

// ============================================================== HookDict
//
// Every write (item assignment and deletion, update, setdefault, pop) marks
// the dictionary (`_needs_update` in its __dict__), counts, and runs the
// `_update_callback` attribute when set: the base behaviour of the hook
// method `_on_write(op, key)`, which Python subclasses may override.

struct HookDict {
    // The dict is embedded as the first field, so the same pointer works for the PyDict functions
    // and for dict's own slots.
    PyDictObject dict;
    Py_ssize_t writes;
};

PyTypeObject *hookdict_type = nullptr;
kit::MethodHook on_write_hook;
// Interned once in define_hookdict and held for the whole process. They serve as hook arguments
// and as keys of the instance __dict__.
PyObject *op_set, *op_del, *op_update, *op_setdefault, *op_pop;
PyObject *name_needs_update, *name_update_callback;

// Marks and counts before it calls back, so the callback already sees `_needs_update` as True and
// may reset it. Errors leave as C++ exceptions, so a C slot must not call this unguarded.
void base_on_write(PyObject *self) {
    nb::object attrs = kit::ensure_instance_dict(self);
    kit::check(PyDict_SetItem(attrs.ptr(), name_needs_update, Py_True));
    ++reinterpret_cast<HookDict *>(self)->writes;
    PyObject *found = nullptr;
    // Only the instance's own __dict__ is searched, so a class attribute of this name is not used.
    // The lookup gives a new reference, which keeps the callback alive even if it replaces itself
    // while running.
    kit::check(PyDict_GetItemRef(attrs.ptr(), name_update_callback, &found));
    nb::object callback = nb::steal(found);
    if (callback.is_valid() && !callback.is_none()) callback();
}

// An override runs in place of the base behaviour, not in addition to it. One that does not call
// super()._on_write leaves the mark, the count and the callback untouched.
void fire_write_hook(PyObject *self, PyObject *op, PyObject *key) {
    nb::object override_fn = on_write_hook.override_for(self);
    if (override_fn.is_valid()) override_fn(nb::handle(op), nb::handle(key));
    else base_on_write(self);
}

int hookdict_ass_subscript(PyObject *self, PyObject *key, PyObject *value) {
    // A null value means deletion. The PyDict calls write to the dict directly and do not come
    // back through this slot, so there is no recursion.
    int rc = value ? PyDict_SetItem(self, key, value) : PyDict_DelItem(self, key);
    if (rc < 0) return -1;
    // C++ exceptions must not cross the interpreter's C frames, so the guard turns them into an
    // error status. The write has already happened by then and is not undone when the hook fails.
    return kit::guarded_status([&] {
        fire_write_hook(self, value ? op_set : op_del, key);
        return 0;
    });
}

// Public names are items; private names and names already in __dict__ are attributes.
int hookdict_setattro(PyObject *self, PyObject *name, PyObject *value) {
    if (!PyUnicode_Check(name)) {
        PyErr_Format(PyExc_TypeError, "attribute name must be string, not '%.200s'",
                     Py_TYPE(name)->tp_name);
        return -1;
    }
    // Deletion and private names take the ordinary route, so they neither touch the items nor run
    // the hook.
    if (!value || kit::is_private_name(name)) return PyObject_GenericSetAttr(self, name, value);
    if (PyObject *attrs = kit::instance_dict(self)) {
        int held = PyDict_Contains(attrs, name);
        if (held) return held < 0 ? -1 : PyObject_GenericSetAttr(self, name, value);
    }
    return PyObject_SetItem(self, name, value);  // through the subclass's __setitem__
}

PyObject *hookdict_missing_attribute(PyObject *self, PyObject *name) {
    PyObject *value = nullptr;
    // Reads the dict directly, so a subclass's __getitem__ or __missing__ is not consulted.
    // Private names are looked up too: an item "_x" is readable as d._x.
    if (PyDict_GetItemRef(self, name, &value) != 0) return value;
    kit::set_attribute_error(self, name, "HookDict");
    return nullptr;
}

PyObject *hookdict_getattro(PyObject *self, PyObject *name) {
    PyObject *found = kit::generic_getattr(self, name);
    if (found || PyErr_Occurred()) return found;
    return hookdict_missing_attribute(self, name);
}

// dict's own traverse reports the keys and values, then the kit adds what belongs to the instance.
// A nonzero result stops the walk at once, as the collector's protocol demands.
int hookdict_traverse(PyObject *self, visitproc visit, void *arg) {
    if (int err = PyDict_Type.tp_traverse(self, visit, arg)) return err;
    return kit::visit_instance(self, visit, arg);
}

int hookdict_clear(PyObject *self) {
    PyDict_Type.tp_clear(self);
    kit::clear_instance(self);
    return 0;
}

void hookdict_dealloc(PyObject *self) {
    // HookDict adds only an integer to dict, so there is nothing of its own to release. dict's
    // dealloc frees the entries.
    kit::dealloc_instance(self, hookdict_dealloc, nullptr, PyDict_Type.tp_dealloc);
}

PyMemberDef hookdict_members[] = {
    {"_writes", Py_T_PYSSIZET, static_cast<Py_ssize_t>(offsetof(HookDict, writes)), Py_READONLY,
     "Writes seen by the base hook."},
    {nullptr, 0, 0, 0, nullptr},
};

// Slots left out, such as the ones behind len(d) and d[key], are inherited from dict.
PyType_Slot hookdict_slots[] = {
    {Py_mp_ass_subscript, reinterpret_cast<void *>(hookdict_ass_subscript)},
    {Py_tp_getattro, reinterpret_cast<void *>(hookdict_getattro)},
    {Py_tp_setattro, reinterpret_cast<void *>(hookdict_setattro)},
    {Py_tp_traverse, reinterpret_cast<void *>(hookdict_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(hookdict_clear)},
    {Py_tp_dealloc, reinterpret_cast<void *>(hookdict_dealloc)},
    {Py_tp_members, hookdict_members},
    {Py_tp_doc, const_cast<char *>("A dict whose writes mark it and run a hook.")},
    {0, nullptr},
};

PyType_Spec hookdict_layout = {"_kit_types.HookDict", sizeof(HookDict), 0, kit::class_flags, hookdict_slots};

// dict.<name>(self, *args, **kwargs), for exact built-in behaviour and errors.
nb::object call_dict_method(PyObject *method, PyObject *self, nb::tuple args, nb::dict kwargs) {
    Py_ssize_t n = PyTuple_GET_SIZE(args.ptr());
    // One place more than args, for self in front: update(x) becomes the tuple (self, x).
    // PyTuple_SET_ITEM takes over a reference, hence the Py_NewRef on each borrowed pointer.
    nb::object full = kit::steal_checked(PyTuple_New(n + 1));
    PyTuple_SET_ITEM(full.ptr(), 0, Py_NewRef(self));
    for (Py_ssize_t i = 0; i < n; ++i) PyTuple_SET_ITEM(full.ptr(), i + 1, Py_NewRef(PyTuple_GET_ITEM(args.ptr(), i)));
    return kit::steal_checked(PyObject_Call(method, full.ptr(), PyDict_GET_SIZE(kwargs.ptr()) ? kwargs.ptr() : nullptr));
}

void define_hookdict(nb::module_ &m) {
    // Filled before the class exists, so no instance can write while one of these is still null.
    op_set = PyUnicode_InternFromString("set");
    op_del = PyUnicode_InternFromString("del");
    op_update = PyUnicode_InternFromString("update");
    op_setdefault = PyUnicode_InternFromString("setdefault");
    op_pop = PyUnicode_InternFromString("pop");
    name_needs_update = PyUnicode_InternFromString("_needs_update");
    name_update_callback = PyUnicode_InternFromString("_update_callback");

    nb::object cls = kit::new_heap_type(m, hookdict_layout, reinterpret_cast<PyObject *>(&PyDict_Type));
    hookdict_type = keep_type(m, "HookDict", cls);

    kit::add_method(cls, "__init__",
                    {kit::arg("self"), kit::arg("update_callback", nb::none()), kit::var_args("args"),
                     kit::var_kwargs("kwargs")},
                    [](kit::Call &c) -> nb::object {
                        kit::self_as<HookDict>(c, hookdict_type);
                        nb::dict kwargs = c.varkwargs(3);
                        // For HookDict(None, {"a": 1}) the None is the callback and c[2] is the
                        // tuple ({"a": 1},). dict's init fills the entries without the write hook,
                        // so `_writes` is still 0 and the mark has to be set by hand below.
                        kit::check(PyDict_Type.tp_init(c[0].ptr(), c[2].ptr(),
                                                       PyDict_GET_SIZE(kwargs.ptr()) ? kwargs.ptr() : nullptr));
                        nb::object attrs = kit::ensure_instance_dict(c[0].ptr());
                        kit::check(PyDict_SetItem(attrs.ptr(), name_needs_update, Py_True));
                        kit::check(PyDict_SetItem(attrs.ptr(), name_update_callback, Py_None));
                        return nb::none();
                    },
                    "The callback argument is accepted and not used; the rest initialise the dict.");

    // The C slot stays for the base type and C++ subclasses; this is what
    // super().__setitem__ and HookDict.__setitem__ reach.
    kit::add_method(cls, "__setitem__", {kit::arg("self"), kit::arg("key"), kit::arg("value")},
                    [](kit::Call &c) -> nb::object {
                        kit::self_as<HookDict>(c, hookdict_type);
                        kit::check(hookdict_ass_subscript(c[0].ptr(), c[1].ptr(), c[2].ptr()));
                        return nb::none();
                    },
                    "Store the item, then run the write hook.", {}, kit::Slots::keep);

    // Taken from dict itself, so calling it with self in front cannot land in the override defined
    // here. The reference is kept for the process.
    static PyObject *dict_update = kit::check(PyObject_GetAttrString(reinterpret_cast<PyObject *>(&PyDict_Type), "update"));
    kit::add_method(cls, "update", {kit::arg("self"), kit::var_args("args"), kit::var_kwargs("kwargs")},
                    [](kit::Call &c) -> nb::object {
                        kit::self_as<HookDict>(c, hookdict_type);
                        call_dict_method(dict_update, c[0].ptr(), c.varargs(1), c.varkwargs(2));
                        // Runs once however many keys came in, even for none, and passes None as
                        // the key. update(a=1, b=2) on the base class raises `_writes` by 1.
                        fire_write_hook(c[0].ptr(), op_update, Py_None);
                        return nb::none();
                    },
                    "dict.update, then the write hook once.");

    kit::add_method(cls, "setdefault",
                    {kit::pos_only("self"), kit::pos_only("key"), kit::pos_only("default", nb::none())},
                    [](kit::Call &c) -> nb::object {
                        kit::self_as<HookDict>(c, hookdict_type);
                        PyObject *result = nullptr;
                        int present = kit::check(PyDict_SetDefaultRef(c[0].ptr(), c[1].ptr(), c[2].ptr(), &result));
                        // Owns the result before the hook runs, so it is released if the hook
                        // throws.
                        nb::object value = nb::steal(result);
                        if (!present) fire_write_hook(c[0].ptr(), op_setdefault, c[1].ptr());
                        return value;
                    },
                    "dict.setdefault; the write hook runs when the key was inserted.");

    kit::add_method(cls, "pop", {kit::pos_only("self"), kit::pos_only("key"), kit::var_args("default")},
                    [](kit::Call &c) -> nb::object {
                        kit::self_as<HookDict>(c, hookdict_type);
                        nb::tuple fallback = c.varargs(2);
                        // The message counts the key but not self: pop("k", 1, 2) reports 3.
                        if (fallback.size() > 1)
                            kit::raise(PyExc_TypeError, "pop expected at most 2 arguments, got %zu", fallback.size() + 1);
                        PyObject *result = nullptr;
                        if (kit::check(PyDict_Pop(c[0].ptr(), c[1].ptr(), &result))) {
                            nb::object value = nb::steal(result);
                            fire_write_hook(c[0].ptr(), op_pop, c[1].ptr());
                            return value;
                        }
                        if (fallback.size()) return fallback[0];
                        // A bare tuple would be spread over the exception's arguments. Wrapped,
                        // the key (1, 2) stays a single argument of KeyError.
                        PyErr_SetObject(PyExc_KeyError, nb::make_tuple(c[1]).ptr());  // KeyError(key), tuples too
                        throw nb::python_error();
                    },
                    "dict.pop; the write hook runs when an item was removed.");

    nb::object hook = kit::add_method(cls, "_on_write", {kit::arg("self"), kit::arg("op"), kit::arg("key")},
                                      [](kit::Call &c) -> nb::object {
                                          kit::self_as<HookDict>(c, hookdict_type);
                                          // Goes to the base behaviour and not to fire_write_hook,
                                          // which would find the override again when an override
                                          // calls super()._on_write, and recurse without end.
                                          base_on_write(c[0].ptr());
                                          return nb::none();
                                      },
                                      "Called after every write: marks, counts, runs _update_callback.");
    // Needs the finished base method, so it comes after add_method.
    on_write_hook.init(hookdict_type, "_on_write", hook);

    nb::object setattr_fn = kit::class_function(
        "HookDict", m, "__setattr__", {kit::arg("self"), kit::arg("name"), kit::arg("value")},
        [](kit::Call &c) -> nb::object {
            kit::self_as<HookDict>(c, hookdict_type);
            kit::check(hookdict_setattro(c[0].ptr(), c[1].ptr(), c[2].ptr()));
            return nb::none();
        },
        "Private names and held attributes stay attributes; other names are items.");
    nb::object getattr_fn = kit::class_function(
        "HookDict", m, "__getattr__", {kit::arg("self"), kit::arg("name")},
        [](kit::Call &c) -> nb::object {
            kit::self_as<HookDict>(c, hookdict_type);
            kit::require_attribute_name(c[1].ptr());
            return kit::steal_checked(hookdict_missing_attribute(c[0].ptr(), c[1].ptr()));
        },
        "Names that ordinary lookup misses are read from the items.");
    kit::install_attribute_methods(cls, setattr_fn, getattr_fn);
}

// -------------------------------------------------------------- StrictDict
// A C++ subclass of HookDict: keys must be text; it holds an `_owner`.

struct StrictDict {
    // HookDict comes first, so the HookDict functions and the PyDict calls work on a StrictDict
    // pointer unchanged.
    HookDict base;
    PyObject *owner;
};

int strictdict_ass_subscript(PyObject *self, PyObject *key, PyObject *value) {
    // Only stores are checked. d[1] = x raises TypeError, while del d[1] goes on to the dict and
    // raises KeyError.
    if (value && !PyUnicode_Check(key)) {
        PyErr_Format(PyExc_TypeError, "StrictDict keys must be str, not '%.200s'", Py_TYPE(key)->tp_name);
        return -1;
    }
    return hookdict_ass_subscript(self, key, value);
}

int strictdict_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(reinterpret_cast<StrictDict *>(self)->owner);
    return hookdict_traverse(self, visit, arg);
}

int strictdict_clear(PyObject *self) {
    Py_CLEAR(reinterpret_cast<StrictDict *>(self)->owner);
    return hookdict_clear(self);
}

// Drops only what StrictDict adds. The rest is left to hookdict_dealloc, which is passed along
// below.
void strictdict_release(PyObject *self) { Py_CLEAR(reinterpret_cast<StrictDict *>(self)->owner); }

void strictdict_dealloc(PyObject *self) {
    kit::dealloc_derived(self, strictdict_dealloc, strictdict_release, hookdict_dealloc);
}

PyMemberDef strictdict_members[] = {
    {"_owner", Py_T_OBJECT_EX, static_cast<Py_ssize_t>(offsetof(StrictDict, owner)), 0, "The owner."},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot strictdict_slots[] = {
    {Py_mp_ass_subscript, reinterpret_cast<void *>(strictdict_ass_subscript)},
    {Py_tp_traverse, reinterpret_cast<void *>(strictdict_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(strictdict_clear)},
    {Py_tp_dealloc, reinterpret_cast<void *>(strictdict_dealloc)},
    {Py_tp_members, strictdict_members},
    {0, nullptr},
};

PyType_Spec strictdict_layout = {"_kit_types.StrictDict", sizeof(StrictDict), 0, kit::class_flags,
                               strictdict_slots};

void define_strictdict(nb::module_ &m) {
    nb::object cls = kit::new_heap_type(m, strictdict_layout, reinterpret_cast<PyObject *>(hookdict_type));
    keep_type(m, "StrictDict", cls);
}

// ============================================================== per-call classes

void define_class_builders(nb::module_ &m) {
    // make_handle(base, data=None): an instance of a class made by this call,
    // "make_handle.<locals>.Handle", whose `data` property reads and replaces
    // the data held in a cell that the property's functions share.
    kit::def(m, "make_handle", {kit::arg("base"), kit::arg("data", nb::none())}, [](kit::Call &c) -> nb::object {
        const std::string qual = "make_handle.<locals>.Handle";
        nb::str mod(module_name);
        // Each call makes a new cell, so two handles never share data. The property's getter and
        // setter and `describe` all hold this one cell, which is why a value set through `data`
        // shows up in `describe`.
        nb::object cell = kit::steal_checked(PyCell_New(c[1].ptr()));
        nb::dict ns;
        ns["__doc__"] = nb::str("A handle made by one call of make_handle.");
        ns["data"] = kit::property_of(
            qual, mod, "data",
            [](kit::Call &g) -> nb::object { return kit::steal_checked(PyCell_Get(g.capture(0).ptr())); },
            [](kit::Call &s) -> nb::object {
                kit::check(PyCell_Set(s.capture(0).ptr(), s[1].ptr()));
                return nb::none();
            },
            "The data handed to make_handle.", {cell});
        ns["describe"] = kit::class_function(
            qual, mod, "describe", {kit::arg("self")},
            [](kit::Call &d) -> nb::object {
                nb::object data = kit::steal_checked(PyCell_Get(d.capture(0).ptr()));
                // Uses the name of the instance's actual class, so a Python subclass shows its
                // own. With data [1], the handle gives "Handle: [1]".
                return nb::str("{}: {}").format(d[0].type().attr("__name__"), nb::repr(data));
            },
            nullptr, {cell});
        nb::object cls = kit::new_class("Handle", c[0], ns, qual, mod);
        // Called without arguments, so the base has to be constructible that way. The instance
        // keeps its class alive after this function returns.
        return cls();
    });

    kit::def(m, "build_class",
             {kit::arg("name"), kit::arg("bases"), kit::arg("namespace"), kit::arg("qualname", nb::str("")),
              kit::arg("module", nb::str(module_name))},
             [](kit::Call &c) -> nb::object {
                 // c[0] is the name and c[3] the qualname. Both are tested before either is
                 // converted.
                 if (!PyUnicode_Check(c[0].ptr()) || !PyUnicode_Check(c[3].ptr()))
                     kit::raise(PyExc_TypeError, "name and qualname must be str");
                 return kit::new_class(utf8(c[0]), c[1], c[2], utf8(c[3]), c[4]);
             });
}

}  // namespace

NB_MODULE(_kit_types, m) {
    define_widget(m);
    define_hookdict(m);
    define_strictdict(m);
    define_class_builders(m);
}
