// Following a State on behalf of one component. A State often outlives the
// pages built on it (a process-wide State, a page that is rebuilt on every
// reload) and may change in any tab's handler, so a watcher made here
//  - holds its component weakly where it can: the State keeps nothing alive;
//  - runs as the client that registered the component, so what it pushes
//    goes to that tab whichever tab changed the State;
//  - takes itself off the State once the component is no longer registered
//    (its page cleared or rebuilt, its tab closed): when it fires, and when
//    this module registers another watcher on the same value.
//
//   nb::object w = kit::watch::component_watcher(module, "pickfield", "on_options_change",
//                                                widget, record, {extra}, action);
//   kit::watch::follow(state, attr_name, w);
#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <utility>
#include <vector>

#include "errors.hpp"
#include "function.hpp"
#include "pyutil.hpp"

namespace kit::watch {
namespace nb = nanobind;

// ---------------------------------------------------------------- holding

// A weak reference when the object allows one, else the object itself.
inline nb::object hold(nb::handle obj, nb::handle on_death = nb::handle()) {
    PyObject *ref = PyWeakref_NewRef(obj.ptr(), on_death.is_valid() ? on_death.ptr() : nullptr);
    if (ref) return nb::steal(ref);
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
    PyErr_Clear();
    return nb::borrow(obj);
}

// The object `hold` kept, or an invalid handle once it is gone.
inline nb::object held(nb::handle ref) {
    if (!PyWeakref_CheckRef(ref.ptr())) return nb::borrow(ref);
    PyObject *obj = nullptr;
    check(PyWeakref_GetRef(ref.ptr(), &obj));
    return nb::steal(obj);
}

// ---------------------------------------------------------------- the component's client

inline nb::object server_core() { return steal_checked(PyImport_ImportModule("velmora.vl_core.main")); }

// Makes code run as one client for the life of the object (no switch when
// that client is current already): the server core sends to, and getcm()
// answers for, the current client.
class ClientScope {
public:
    ClientScope(nb::handle var, nb::handle client) : var_(var) {
        PyObject *current = nullptr;
        check(PyContextVar_Get(var.ptr(), nullptr, &current));
        nb::object now = nb::steal(current ? current : Py_NewRef(Py_None));
        if (now.is(client) || equals(now, client)) return;
        token_ = steal_checked(PyContextVar_Set(var.ptr(), client.ptr()));
    }
    ~ClientScope() {
        if (!token_.is_valid()) return;
        PyObject *pending = PyErr_GetRaisedException();
        if (PyContextVar_Reset(var_.ptr(), token_.ptr()) < 0) PyErr_WriteUnraisable(var_.ptr());
        PyErr_SetRaisedException(pending);
    }
    ClientScope(const ClientScope &) = delete;
    ClientScope &operator=(const ClientScope &) = delete;

private:
    nb::handle var_;
    nb::object token_;
};

// Where a component is registered: a weak handle on the current client's
// manager and that client (a 1-tuple), when that manager holds a record
// under `id`; None for both otherwise (a component made outside any manager
// is never taken for gone).
struct Home {
    nb::object manager, client;
};

inline Home home_of(nb::handle id) {
    nb::object core = server_core();
    nb::object getcm = optional_attr(core, "getcm");
    if (!getcm.is_valid()) return {nb::none(), nb::none()};
    nb::object manager = steal_checked(PyObject_CallNoArgs(getcm.ptr()));
    nb::object components = optional_attr(manager, "components");
    if (!components.is_valid() || components.attr("get")(id).is_none()) return {nb::none(), nb::none()};
    nb::object client = nb::none();
    nb::object var = optional_attr(core, "ctx_clientid");
    if (var.is_valid() && PyContextVar_CheckExact(var.ptr())) {
        PyObject *current = nullptr;
        check(PyContextVar_Get(var.ptr(), nullptr, &current));
        client = nb::make_tuple(nb::steal(current ? current : Py_NewRef(Py_None)));
    }
    return {hold(manager), client};
}

// Whether the manager `manager_ref` names still holds a record under `id`:
// `record` itself when it is given (a rebuilt page may reuse nothing, but a
// record handed out again must be the same one).
inline bool still_home(nb::handle manager_ref, nb::handle id, nb::handle record = nb::handle()) {
    if (manager_ref.is_none()) return true;
    nb::object manager = held(manager_ref);
    if (!manager.is_valid()) return false;
    nb::object components = optional_attr(manager, "components");
    if (!components.is_valid()) return false;
    nb::object current = components.attr("get")(id);
    if (current.is_none()) return false;
    return !record.is_valid() || current.is(record);
}

// Runs `fn` as `client` (a 1-tuple from home_of; None: as whoever is current).
template <class Fn>
inline auto as_client(nb::handle client, Fn &&fn) {
    if (client.is_none() || !PyTuple_Check(client.ptr())) return fn();
    nb::object var = optional_attr(server_core(), "ctx_clientid");
    if (!var.is_valid() || !PyContextVar_CheckExact(var.ptr())) return fn();
    ClientScope scope(var, nb::handle(PyTuple_GET_ITEM(client.ptr(), 0)));
    return fn();
}

// ---------------------------------------------------------------- component watchers

// Captures of a component watcher; the module's own captures follow, from kOwn.
enum Capture : std::size_t { kTag, kTarget, kRecord, kId, kManager, kClient, kReactive, kOwn };

// What the watcher does while its component lives: the target (alive) and
// the call (c[0] the new value, c.capture(kOwn + i) the module's captures).
using Action = nb::object (*)(nb::handle target, Call &c);

// Marks the watchers of this module (each module has its own function type
// and its own tag).
inline nb::handle watcher_tag() {
    static PyObject *tag = steal_checked(PyObject_CallNoArgs(reinterpret_cast<PyObject *>(&PyBaseObject_Type)))
                               .release()
                               .ptr();  // never released
    return tag;
}

inline bool is_watcher(nb::handle fn) { return is_kit_function(fn) && capture_of(fn, kTag).is(watcher_tag()); }

// The component of a watcher, or an invalid handle once it is gone (the
// target or its record freed, or the record no longer registered).
inline nb::object live_target(nb::handle watcher) {
    nb::object target = held(capture_of(watcher, kTarget));
    if (!target.is_valid()) return target;
    nb::handle record_ref = capture_of(watcher, kRecord);
    nb::object record = target;
    if (!record_ref.is_none()) {
        record = held(record_ref);
        if (!record.is_valid()) return record;
    }
    if (!still_home(capture_of(watcher, kManager), capture_of(watcher, kId), record)) return nb::object();
    return target;
}

// The list of callbacks `watcher` was added to, when the State keeps one.
inline nb::object callbacks_of(nb::handle reactive) {
    if (reactive.is_none()) return nb::object();
    nb::object rv = held(reactive);
    if (!rv.is_valid()) return rv;
    nb::object callbacks = optional_attr(rv, "_callbacks");
    if (!callbacks.is_valid() || !PyList_Check(callbacks.ptr())) return nb::object();
    return callbacks;
}

// Replaces the value's callback list by one without the watchers `drop`
// chooses; a walk over the old list in progress goes on undisturbed.
template <class Drop>
inline void prune(nb::handle reactive, Drop &&drop) {
    nb::object callbacks = callbacks_of(reactive);
    if (!callbacks.is_valid()) return;
    nb::list kept;
    bool dropped = false;
    for (nb::handle cb : nb::borrow<nb::list>(callbacks)) {
        if (drop(cb)) dropped = true;
        else kept.append(cb);
    }
    if (dropped) check(PyObject_SetAttrString(held(reactive).ptr(), "_callbacks", kept.ptr()));
}

inline void detach(nb::handle watcher) {
    prune(capture_of(watcher, kReactive), [&](nb::handle cb) { return cb.is(watcher); });
}

// `<outer>.<locals>.<name>(new_value)` of `module`: runs `action` as the
// component's client while `record` (the component's record; None for a
// target that is its own record or has none) is registered, and takes
// itself off the State once it is not.
inline nb::object component_watcher(const std::string &module, const std::string &outer, const char *name,
                                    nb::handle target, nb::handle record, std::vector<nb::object> own,
                                    Action action) {
    nb::object id = nb::none();
    nb::handle keyed = record.is_none() ? target : record;
    if (PyDict_Check(keyed.ptr())) {
        static PyObject *id_key = interned("id");
        PyObject *found = nullptr;
        check(PyDict_GetItemRef(keyed.ptr(), id_key, &found));
        if (found) id = nb::steal(found);
    }
    Home home = id.is_none() ? Home{nb::none(), nb::none()} : home_of(id);
    std::vector<nb::object> captures{nb::borrow(watcher_tag()), hold(target),
                                     record.is_none() ? nb::none() : hold(record), id, home.manager,
                                     home.client, nb::none()};
    for (auto &o : own) captures.push_back(std::move(o));
    return closure(module, outer, name, {arg("new_value")}, std::move(captures), [action](Call &c) -> nb::object {
        nb::object target = live_target(c.self());
        if (!target.is_valid()) {
            detach(c.self());
            return nb::none();
        }
        return as_client(c.capture(kClient), [&] { return action(target, c); });
    });
}

// The value whose callbacks `state.watch(attr_name)` adds to, when the State
// says (its own `watch` reports a name it does not hold).
inline nb::object reactive_value(nb::handle state, nb::handle attr_name) {
    nb::object get_reactive = optional_attr(state, "get_reactive");
    if (!get_reactive.is_valid()) return get_reactive;
    PyObject *rv = PyObject_CallOneArg(get_reactive.ptr(), attr_name.ptr());
    if (rv) return nb::steal(rv);
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
    PyErr_Clear();
    return nb::object();
}

// state.watch(attr_name)(watcher), after taking this module's watchers of
// components that are gone off the same value, so a State does not gain a
// watcher with every rebuild of a page.
inline void follow(nb::handle state, nb::handle attr_name, nb::handle watcher) {
    nb::object decorator = state.attr("watch")(attr_name);
    if (nb::object rv = reactive_value(state, attr_name); rv.is_valid()) {
        nb::object reactive = hold(rv);
        set_capture(watcher, kReactive, reactive);
        prune(reactive, [](nb::handle cb) { return is_watcher(cb) && !live_target(cb).is_valid(); });
    }
    decorator(watcher);
}

}  // namespace kit::watch
