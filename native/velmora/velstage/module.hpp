// What every part of the main API module uses: the names it reads, console
// lines, sends through the module's own send_message, and classes and
// closures made at run time under the module's name.
//
// The parts' dependencies are declared here in one table: `Uses`, a
// kit::Global per name of the module's namespace (the server core's names
// as the import bound them, and the module's own), each looked up at its
// use, so that what the host or a test rebinds on the module is what the
// next call gets. `Names` holds the keys and attribute names they read from
// records and payloads, interned once.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <string>
#include <vector>

#include "errors.hpp"
#include "function.hpp"
#include "pyutil.hpp"
#include "types.hpp"
#include "uses.hpp"

namespace velstage {
namespace nb = nanobind;
using namespace nb::literals;

using kit::call_with;
using kit::concat;
using kit::contains;
using kit::equals;
using kit::formatted;
using kit::item;
using kit::set_item;
using kit::text_of;
using kit::truthy;
using kit::unpack;

KIT_USES(Uses, kit::Global,
         asyncio, batch_data, cm, cm_pools, config, context_kwargs, context_page, copy, css, ctx_clientid,
         execute_func_with_error_handling, gc, get_active_components, get_context_var, get_namespace,
         get_storage, getcm, html, inspect, LocalStorage, message_queue, myprint, notify, openpage, props, re,
         refresh_page, send_message, session, set_context_var, socket_pools, storage, tasks, vuetify,
         wire_record, worker_pool, wraps, write);

inline const Uses &uses() { return kit::leaked<Uses>(); }

// Field names are the texts themselves.
struct Names {
    nb::object batch_data = kit::intern("batch_data");
    nb::object binary = kit::intern("binary");
    nb::object components = kit::intern("components");
    nb::object _conditioner = kit::intern("_conditioner");
    nb::object content = kit::intern("content");
    nb::object _data = kit::intern("_data");
    nb::object data = kit::intern("data");
    nb::object get_session_state = kit::intern("get_session_state");
    nb::object header_bar = kit::intern("header_bar");
    nb::object hide = kit::intern("hide");
    nb::object id = kit::intern("id");
    nb::object initial_data = kit::intern("initial_data");
    nb::object localStorage_clear = kit::intern("localStorage_clear");
    nb::object localStorage_set = kit::intern("localStorage_set");
    nb::object localStorage_sync = kit::intern("localStorage_sync");
    nb::object main = kit::intern("main");
    nb::object mutations = kit::intern("mutations");
    nb::object _needs_update = kit::intern("_needs_update");
    nb::object options = kit::intern("options");
    nb::object _options = kit::intern("_options");
    nb::object _owner = kit::intern("_owner");
    nb::object page = kit::intern("page");
    nb::object put_nowait = kit::intern("put_nowait");
    nb::object resource = kit::intern("resource");
    nb::object sent = kit::intern("sent");
    nb::object server_mutation = kit::intern("server_mutation");
    nb::object session_state = kit::intern("session_state");
    nb::object show = kit::intern("show");
    nb::object socket = kit::intern("socket");
    nb::object src = kit::intern("src");
    nb::object _state = kit::intern("_state");
    nb::object style = kit::intern("style");
    nb::object taskid = kit::intern("taskid");
    nb::object type = kit::intern("type");
    nb::object when = kit::intern("when");
};

inline const Names &names() { return kit::leaked<Names>(); }

// A console line that shows only in verbose mode.
inline void console(nb::handle first, nb::handle second = nb::handle()) {
    nb::object myprint = uses().myprint();
    if (second.is_valid()) myprint(first, second);
    else myprint(first);
}

// send_message as the module holds it now.
inline void send(nb::handle func, nb::handle data) { uses().send_message()(func, data); }
inline void send(const char *func, nb::handle data) { send(nb::str(func), data); }

inline const std::string &module_name() { return kit::this_module().name; }

// A class made at run time as `class name(bases): pass` would make it.
inline nb::object make_class(const char *name, const std::string &qualname, nb::handle bases) {
    return kit::new_class(name, bases, nb::none(), qualname, nb::str(module_name().c_str()));
}

// A function made at run time, named as a nested function of `outer`.
inline nb::object closure(const char *outer, const char *name, std::vector<kit::Param> params,
                          std::vector<nb::object> captures, kit::Impl impl, const char *doc = nullptr) {
    return kit::closure(module_name(), outer, name, std::move(params), std::move(captures), std::move(impl), doc);
}

// What the server core (velmora.vl_core.main) defines as `name`, or as
// `name` in the namespace of its class `of_class`; nullptr when it has
// none. Read once and kept for the process, without a guarded static: the
// lookup may run Python code, and a second thread waiting on the guard
// would hold the GIL the first one needs.
inline PyObject *core_original(PyObject *&kept, bool &looked, const char *name, const char *of_class = nullptr) {
    if (looked) return kept;
    nb::object core = nb::module_::import_("velmora.vl_core.main");
    nb::object found;
    if (!of_class) {
        found = kit::optional_attr(core, name);
    } else {
        nb::object cls = core.attr(of_class);
        if (PyType_Check(cls.ptr())) {
            PyObject *in_class =
                PyDict_GetItemWithError(reinterpret_cast<PyTypeObject *>(cls.ptr())->tp_dict, kit::interned(name));
            if (!in_class && PyErr_Occurred()) throw nb::python_error();
            found = nb::borrow(in_class);
        }
    }
    if (!looked) {
        kept = found.release().ptr();
        looked = true;
    }
    return kept;
}

// Whether `method` is the function `fn` bound to `self` (what obj.name
// gives while neither the object nor a subclass has a name of its own).
inline bool bound_to(nb::handle method, PyObject *fn, nb::handle self) {
    return fn && PyMethod_Check(method.ptr()) && PyMethod_GET_FUNCTION(method.ptr()) == fn &&
           PyMethod_GET_SELF(method.ptr()) == self.ptr();
}

// A name of a Python function's own namespace, borrowed (what the function
// reads as a global); nullptr when it has none.
inline PyObject *global_of(PyObject *fn, PyObject *name) {
    if (!PyFunction_Check(fn)) return nullptr;
    PyObject *found = PyDict_GetItemWithError(PyFunction_GET_GLOBALS(fn), name);
    if (!found && PyErr_Occurred()) throw nb::python_error();
    return found;  // the namespace holds it
}

// Whether self.<name> is the function `fn` bound to self, found as the
// ordinary attribute lookup finds it (the class's attribute, nothing of
// the same name in the instance's own dict), without making the bound
// method: for a caller that does what fn does in its place.
inline bool has_own_method(nb::handle self, PyObject *name, PyObject *fn) {
    PyTypeObject *tp = Py_TYPE(self.ptr());
    if (!fn || !PyFunction_Check(fn) || tp->tp_getattro != PyObject_GenericGetAttr || _PyType_Lookup(tp, name) != fn)
        return false;
    PyObject *attrs = kit::instance_dict(self.ptr());
    return !attrs || !kit::check(PyDict_Contains(attrs, name));
}

// The instance dict that self.<name> reads and writes (borrowed), or
// nullptr when the class has something of that name or its own attribute
// access: then only getattr/setattr tell.
inline PyObject *plain_attributes(nb::handle self, PyObject *name) {
    PyTypeObject *tp = Py_TYPE(self.ptr());
    if (tp->tp_getattro != PyObject_GenericGetAttr || tp->tp_setattro != PyObject_GenericSetAttr ||
        _PyType_Lookup(tp, name))
        return nullptr;
    PyObject *attrs = kit::instance_dict(self.ptr());
    return attrs && PyDict_CheckExact(attrs) ? attrs : nullptr;
}

}  // namespace velstage
