// Reactive application state: named values with change callbacks (State,
// ReactiveValue), value paths into lists and dictionaries, watchers, and
// bindings that keep a widget property and a state value in step in both
// directions (StatePropBinding).
//
// The three classes are ordinary Python classes (built with type() and kit
// functions) so applications can subclass them and inspect their fields.
//
// Bindings hold their widget only weakly and remember which client's
// component manager the widget was registered with: a process-wide State
// shared by several clients pushes each widget through its own client, and
// widgets of a cleared page or a closed client drop out instead of being kept
// alive or pushed to whoever happens to be current.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <algorithm>
#include <utility>
#include <string>
#include <vector>

#include "callbacks.hpp"
#include "function.hpp"
#include "pyutil.hpp"
#include "types.hpp"
#include "watch.hpp"

namespace nb = nanobind;

namespace {

using kit::attr;
using kit::formatted;
using kit::interned;
using kit::optional_attr;
using kit::set_attr;
using kit::truthy;

// ------------------------------------------------------------ small helpers

// Interned attribute names, made once and leaked on purpose.
struct Names {
    PyObject *_value = interned("_value");
    PyObject *_callbacks = interned("_callbacks");
    PyObject *value = interned("value");
    PyObject *_reactive_data = interned("_reactive_data");
    PyObject *_component_bindings = interned("_component_bindings");
    PyObject *_state = interned("_state");
    PyObject *_attr_name = interned("_attr_name");
    PyObject *_data = interned("_data");
    PyObject *_prop_callbacks = interned("_prop_callbacks");
    PyObject *_update_callback = interned("_update_callback");
    PyObject *_updating_from_state = interned("_updating_from_state");
    PyObject *prop = interned("prop");
    PyObject *id = interned("id");
    PyObject *get_value = interned("get_value");
    PyObject *get_reactive = interned("get_reactive");
    PyObject *add_callback = interned("add_callback");
    PyObject *copy = interned("copy");
    PyObject *strip = interned("strip");
    PyObject *isdigit = interned("isdigit");
    PyObject *update_cm = interned("update_cm");
    PyObject *getcm = interned("getcm");
    PyObject *ctx_clientid = interned("ctx_clientid");
    PyObject *components = interned("components");
    PyObject *get = interned("get");
    PyObject *append = interned("append");
    PyObject *remove = interned("remove");
    PyObject *print = interned("print");
    PyObject *print_exc = interned("print_exc");
    PyObject *name = interned("name");
    PyObject *obj = interned("obj");
};

Names &N() { return kit::leaked<Names>(); }

// Names of this module and of the server core module beside it.
const std::string &module_name() { return kit::this_module().name; }
std::string &main_module_name() {
    static std::string &s = *new std::string("velmora.vl_core.main");
    return s;
}

nb::object call1(nb::handle fn, nb::handle arg) { return kit::steal_checked(PyObject_CallOneArg(fn.ptr(), arg.ptr())); }

nb::object call0(nb::handle fn) { return kit::steal_checked(PyObject_CallNoArgs(fn.ptr())); }

nb::object method1(nb::handle o, PyObject *name, nb::handle arg) {
    return kit::steal_checked(PyObject_CallMethodOneArg(o.ptr(), name, arg.ptr()));
}

nb::object item_at(nb::handle seq, Py_ssize_t i) {
    if (PyList_Check(seq.ptr())) return kit::steal_checked(PyList_GetItemRef(seq.ptr(), i));
    return kit::steal_checked(PySequence_GetItem(seq.ptr(), i));
}

// dict lookup: the value, or an invalid handle when the key is missing.
nb::object dict_get(nb::handle d, nb::handle key) {
    PyObject *r = nullptr;
    kit::check(PyDict_GetItemRef(d.ptr(), key.ptr(), &r));
    return nb::steal(r);
}

nb::object class_name_of(nb::handle o) { return kit::steal_checked(PyType_GetName(Py_TYPE(o.ptr()))); }

// AttributeError as CPython raises it, with `name` and `obj` set so that
// the interpreter can suggest close names.
[[noreturn]] void no_attribute(nb::handle obj, nb::handle name) {
    nb::object message = kit::steal_checked(PyUnicode_FromFormat(
        "'%U' object has no attribute '%U'", class_name_of(obj).ptr(),
        formatted(name).ptr()));
    nb::object exc = kit::steal_checked(PyObject_CallOneArg(PyExc_AttributeError, message.ptr()));
    set_attr(exc, N().name, name);
    set_attr(exc, N().obj, obj);
    kit::raise_object(exc);
}

nb::object instance_dict(nb::handle self) {
    nb::object d = kit::ensure_instance_dict(self.ptr());
    if (!PyDict_Check(d.ptr())) kit::raise(PyExc_TypeError, "instance __dict__ is not a dict");
    return d;
}

// The state's table of values, read from the instance dictionary (attribute
// lookup on a State yields bindings, not values).
nb::object table_of(nb::handle state) {
    nb::object table = dict_get(instance_dict(state), N()._reactive_data);
    if (!table.is_valid() || !PyDict_Check(table.ptr())) no_attribute(state, N()._reactive_data);
    return table;
}

nb::object substring(nb::handle s, Py_ssize_t start, Py_ssize_t end) {
    if (end < start) end = start;
    return kit::steal_checked(PyUnicode_Substring(s.ptr(), start, end));
}

Py_ssize_t find_char(nb::handle s, Py_UCS4 ch, Py_ssize_t start = 0) {
    Py_ssize_t r = PyUnicode_FindChar(s.ptr(), ch, start, PyUnicode_GET_LENGTH(s.ptr()), 1);
    if (r == -2) throw nb::python_error();
    return r;
}

nb::handle require_text(nb::handle name) {
    if (!PyUnicode_Check(name.ptr()))
        kit::raise(PyExc_TypeError, "a value path must be a string, not '%s'", Py_TYPE(name.ptr())->tp_name);
    return name;
}

// ------------------------------------------------------------ value paths

struct SplitPath {
    nb::object base;
    nb::object rest;  // from the first "[" on; invalid for a plain name
};

SplitPath split_path(nb::handle name) {
    require_text(name);
    Py_ssize_t i = find_char(name, '[');
    if (i < 0) return {nb::borrow(name), nb::object()};
    return {substring(name, 0, i), substring(name, i, PyUnicode_GET_LENGTH(name.ptr()))};
}

nb::object parse_key(nb::handle text) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    if (n >= 1) {
        Py_UCS4 first = PyUnicode_READ_CHAR(text.ptr(), 0);
        Py_UCS4 last = PyUnicode_READ_CHAR(text.ptr(), n - 1);
        if ((first == '\'' && last == '\'') || (first == '"' && last == '"')) return substring(text, 1, n - 1);
    }
    if (truthy(kit::steal_checked(PyObject_CallMethodNoArgs(text.ptr(), N().isdigit))))
        return kit::steal_checked(PyNumber_Long(text.ptr()));
    return nb::borrow(text);
}

// Reads the next [key] segment off `rest`. False when no segment follows.
bool next_key(nb::handle whole, nb::object &rest, nb::object &key) {
    Py_ssize_t len = PyUnicode_GET_LENGTH(rest.ptr());
    if (len == 0 || PyUnicode_READ_CHAR(rest.ptr(), 0) != '[') return false;
    Py_ssize_t close = find_char(rest, ']');
    if (close < 0) kit::raise(PyExc_ValueError, "Invalid path format: %U", whole.ptr());
    nb::object text = kit::steal_checked(PyObject_CallMethodNoArgs(substring(rest, 1, close).ptr(), N().strip));
    rest = substring(rest, close + 1, len);
    key = parse_key(text);
    return true;
}

nb::object step_into(nb::handle current, nb::handle key) {
    bool list = PyList_Check(current.ptr()) && PyLong_Check(key.ptr());
    if (list || PyDict_Check(current.ptr())) return kit::steal_checked(PyObject_GetItem(current.ptr(), key.ptr()));
    kit::raise(PyExc_TypeError, "Cannot access %S with key %S", (PyObject *)Py_TYPE(current.ptr()), key.ptr());
}

nb::object reactive_of(nb::handle state, nb::handle base) {
    nb::object rv = dict_get(table_of(state), base);
    if (!rv.is_valid()) no_attribute(state, base);
    return rv;
}

nb::object get_reactive_impl(nb::handle state, nb::handle name) { return reactive_of(state, split_path(name).base); }

nb::object get_value_impl(nb::handle state, nb::handle name) {
    SplitPath p = split_path(name);
    nb::object current = attr(reactive_of(state, p.base), N().value);
    if (!p.rest.is_valid()) return current;
    nb::object rest = p.rest, key;
    while (next_key(name, rest, key)) current = step_into(current, key);
    return current;
}

nb::object copy_container(nb::handle v) {
    if (!PyList_Check(v.ptr()) && !PyDict_Check(v.ptr()))
        kit::raise(PyExc_TypeError, "Cannot set item on %S", (PyObject *)Py_TYPE(v.ptr()));
    return kit::steal_checked(PyObject_CallMethodNoArgs(v.ptr(), N().copy));
}

// Writes `value` at `path` (followed by `extra_key` when given). A plain name
// is an attribute assignment on the State. A path with segments changes the
// element it names: the containers along the path are copied, never changed
// in place, and the base value is assigned again as a whole, so the old
// value stays intact and its ReactiveValue sees the difference and notifies.
void assign_path(nb::handle state, nb::handle path, nb::handle extra_key, nb::handle value) {
    SplitPath p = split_path(path);
    if (!p.rest.is_valid() && !extra_key.is_valid()) {
        set_attr(state, p.base.ptr(), value);
        return;
    }
    std::vector<nb::object> keys;
    if (p.rest.is_valid()) {
        nb::object rest = p.rest, key;
        while (next_key(path, rest, key)) keys.push_back(key);
    }
    if (extra_key.is_valid()) keys.push_back(nb::borrow(extra_key));
    std::vector<nb::object> chain{method1(state, N().get_value, p.base)};
    for (std::size_t i = 0; i + 1 < keys.size(); ++i) chain.push_back(step_into(chain.back(), keys[i]));
    nb::object child = nb::borrow(value);
    for (std::size_t i = keys.size(); i-- > 0;) {
        nb::object copy = copy_container(chain[i]);
        kit::check(PyObject_SetItem(copy.ptr(), keys[i].ptr(), child.ptr()));
        child = copy;
    }
    set_attr(state, p.base.ptr(), child);
}

// ------------------------------------------------------------ ReactiveValue

// Calls each callback with `value`, by position through the list object as
// it is now, re-reading its length at each step: callbacks added during the
// walk run in it, and nothing is copied first. A coroutine a callback hands
// back (an `async def` watcher) runs on the event loop as a widget
// callback's does, instead of being dropped unawaited.
void run_callbacks(nb::handle callbacks, nb::handle value) {
    for (Py_ssize_t i = 0; i < kit::length(callbacks); ++i) kit::callbacks::call(item_at(callbacks, i), value);
}

nb::object rv_init(kit::Call &c) {
    set_attr(c[0], N()._value, c[1]);
    nb::list callbacks;
    if (truthy(c[2])) callbacks.append(c[2]);
    set_attr(c[0], N()._callbacks, callbacks);
    return nb::none();
}

nb::object rv_get_value(kit::Call &c) { return attr(c[0], N()._value); }

nb::object rv_set_value(kit::Call &c) {
    nb::handle self = c[0], new_value = c[1];
    nb::object old = attr(self, N()._value);
    nb::object differs = kit::steal_checked(PyObject_RichCompare(old.ptr(), new_value.ptr(), Py_NE));
    if (!truthy(differs)) return nb::none();
    set_attr(self, N()._value, new_value);
    run_callbacks(attr(self, N()._callbacks), new_value);
    return nb::none();
}

bool holds_callback(nb::handle callbacks, nb::handle cb) {
    return kit::contains(callbacks, cb);
}

nb::object rv_add_callback(kit::Call &c) {
    nb::object callbacks = attr(c[0], N()._callbacks);
    if (!holds_callback(callbacks, c[1])) method1(callbacks, N().append, c[1]);
    return nb::none();
}

nb::object rv_remove_callback(kit::Call &c) {
    nb::object callbacks = attr(c[0], N()._callbacks);
    if (holds_callback(callbacks, c[1])) method1(callbacks, N().remove, c[1]);
    return nb::none();
}

nb::object rv_clear_callbacks(kit::Call &c) {
    set_attr(c[0], N()._callbacks, nb::list());
    return nb::none();
}

nb::object rv_repr(kit::Call &c) {
    nb::object text = formatted(attr(c[0], N()._value));
    return kit::steal_checked(PyUnicode_FromFormat("Reactive(%U)", text.ptr()));
}

// ------------------------------------------------------------ State

bool is_field_name(nb::handle name) {
    for (PyObject *field : {N()._reactive_data, N()._component_bindings})
        if (kit::equals(name, field)) return true;
    return false;
}

nb::object state_init(kit::Call &c) {
    nb::handle self = c[0], reactive_value = c.capture(0);
    nb::object d = instance_dict(self);
    nb::dict table;
    kit::check(PyDict_SetItem(d.ptr(), N()._reactive_data, table.ptr()));
    kit::check(PyDict_SetItem(d.ptr(), N()._component_bindings, nb::dict().ptr()));
    for (auto [name, value] : c.varkwargs(1)) table[name] = call1(reactive_value, value);
    return nb::none();
}

nb::object state_getattr(kit::Call &c) {
    nb::handle self = c[0], name = c[1], binding_class = c.capture(0);
    nb::object d = instance_dict(self);
    if (is_field_name(name)) {
        nb::object field = dict_get(d, name);
        if (field.is_valid()) return field;
        no_attribute(self, name);
    }
    nb::object table = dict_get(d, N()._reactive_data);
    if (table.is_valid() && PyDict_Check(table.ptr()) && kit::check(PyDict_Contains(table.ptr(), name.ptr())))
        return kit::steal_checked(PyObject_CallFunctionObjArgs(binding_class.ptr(), self.ptr(), name.ptr(), nullptr));
    no_attribute(self, name);
}

nb::object state_setattr(kit::Call &c) {
    nb::handle self = c[0], name = c[1], value = c[2], reactive_value = c.capture(0);
    if (is_field_name(name)) {
        kit::check(PyDict_SetItem(instance_dict(self).ptr(), name.ptr(), value.ptr()));
        return nb::none();
    }
    nb::object table = table_of(self);
    nb::object rv = dict_get(table, name);
    if (rv.is_valid()) set_attr(rv, N().value, value);
    else kit::check(PyDict_SetItem(table.ptr(), name.ptr(), call1(reactive_value, value).ptr()));
    return nb::none();
}

void report_callback_error(nb::handle key, nb::python_error &e) {
    nb::object exc = nb::borrow(e.value());
    nb::object line = kit::steal_checked(PyUnicode_FromFormat(
        "[State.update] Callback error for '%S': %S", key.ptr(), exc.ptr()));
    nb::object print = dict_get(PyEval_GetBuiltins(), N().print);
    if (!print.is_valid()) kit::raise(PyExc_RuntimeError, "builtins.print is missing");
    call1(print, line);
    kit::HandledException handled(exc);
    nb::object traceback = kit::steal_checked(PyImport_ImportModule("traceback"));
    call0(attr(traceback, N().print_exc));
}

nb::object state_update(kit::Call &c) {
    nb::handle self = c[0];
    nb::object items = kit::steal_checked(PyDict_Items(c[1].ptr()));
    // Every value is in place before the first callback runs.
    for (nb::handle item : items) {
        nb::object rv = dict_get(table_of(self), item[0]);
        if (rv.is_valid()) set_attr(rv, N()._value, item[1]);
    }
    for (nb::handle item : items) {
        nb::object key = item[0], value = item[1];
        nb::object rv = dict_get(table_of(self), key);
        if (!rv.is_valid()) continue;
        nb::object callbacks = attr(rv, N()._callbacks);
        for (Py_ssize_t i = 0; i < kit::length(callbacks); ++i) {
            nb::object cb = item_at(callbacks, i);
            try {
                kit::callbacks::call(cb, value);
            } catch (nb::python_error &e) {
                if (!kit::is_ordinary(e)) throw;
                report_callback_error(key, e);
            }
        }
    }
    return nb::none();
}

nb::object state_get_reactive(kit::Call &c) { return get_reactive_impl(c[0], c[1]); }

nb::object state_get_value(kit::Call &c) { return get_value_impl(c[0], c[1]); }

nb::object watch_wrapper(kit::Call &c) {
    nb::handle func = c.capture(0), name = c.capture(1);
    kit::callbacks::call_with(func, nb::make_tuple(name, c[0]));
    return nb::none();
}

nb::object make_wrapper(nb::handle func, nb::handle name) {
    return kit::closure(module_name(), "State.watch.<locals>.decorator.<locals>.make_callback", "wrapper",
                        {kit::arg("value")}, {nb::borrow(func), nb::borrow(name)}, watch_wrapper);
}

nb::object watch_decorator(kit::Call &c) {
    nb::handle state = c.capture(0), prop_name = c.capture(1), func = c[0];
    if (kit::equals(prop_name, "*")) {
        nb::object items = kit::steal_checked(PyDict_Items(table_of(state).ptr()));
        for (nb::handle item : items) method1(item[1], N().add_callback, make_wrapper(func, item[0]));
    } else if (PyList_Check(prop_name.ptr()) || PyTuple_Check(prop_name.ptr())) {
        nb::object names = kit::steal_checked(PySequence_Tuple(prop_name.ptr()));
        for (nb::handle name : names)
            method1(method1(state, N().get_reactive, name), N().add_callback, make_wrapper(func, name));
    } else {
        method1(method1(state, N().get_reactive, prop_name), N().add_callback, func);
    }
    return nb::borrow(func);
}

nb::object state_watch(kit::Call &c) {
    return kit::closure(module_name(), "State.watch", "decorator", {kit::arg("func")},
                        {nb::borrow(c[0]), nb::borrow(c[1])}, watch_decorator);
}

nb::object state_repr(kit::Call &c) {
    nb::dict values;
    nb::object items = kit::steal_checked(PyDict_Items(table_of(c[0]).ptr()));
    for (nb::handle item : items) values[item[0]] = attr(item[1], N().value);
    return kit::steal_checked(PyUnicode_FromFormat("State(%S)", values.ptr()));
}

// ------------------------------------------------------------ bindings
//
// Lifetime: the widget-to-state callback holds its widget and lives in the
// widget's data dictionary, which the widget's component record holds; so a
// widget lives as long as its component is registered, whether or not the
// application keeps the object. The state-to-widget callback, held by the
// (often process-wide) State, refers to the widget weakly and goes away with
// it.

// Whether `fn` is a callback this module made with the tag `marker` (its
// first capture): how the callback an earlier binding registered is found.
bool made_with(nb::handle fn, nb::handle marker) {
    return kit::is_kit_function(fn) && kit::capture_of(fn, 0).is(marker);
}

// Captures of state_to_component and of new_update_callback.
enum S2C : std::size_t { S_TAG, S_BINDING, S_COMPONENT, S_PROP, S_REACTIVE, S_OWNER, S_CLIENT, S_KEY, S_COUNT };
enum W2S : std::size_t { W_TAG, W_BINDING, W_COMPONENT, W_PROP, W_PARTNER, W_COUNT };

using kit::watch::hold;
using kit::watch::held;

// Takes a state_to_component callback off its ReactiveValue and out of the
// State's bookkeeping. The callback list is replaced, not edited: a walk
// over it may be in progress and must not skip the callback that follows.
void detach(nb::handle s2c) {
    if (!kit::is_kit_function(s2c)) return;
    nb::handle rv = kit::capture_of(s2c, S_REACTIVE);
    if (rv.is_none()) return;
    nb::object callbacks = optional_attr(rv, N()._callbacks);
    if (callbacks.is_valid() && PyList_Check(callbacks.ptr())) {
        nb::list kept;
        bool found = false;
        for (nb::handle cb : nb::borrow<nb::list>(callbacks)) {
            if (cb.is(s2c)) found = true;
            else kept.append(cb);
        }
        if (found) set_attr(rv, N()._callbacks, kept);
    }
    nb::object state = optional_attr(kit::capture_of(s2c, S_BINDING), N()._state);
    if (!state.is_valid()) return;
    nb::object records = optional_attr(state, N()._component_bindings);
    if (!records.is_valid() || !PyDict_Check(records.ptr())) return;
    nb::handle key = kit::capture_of(s2c, S_KEY), prop = kit::capture_of(s2c, S_PROP);
    nb::object inner = dict_get(records, key);
    if (!inner.is_valid() || !PyDict_Check(inner.ptr())) return;
    nb::object recorded = dict_get(inner, prop);
    if (recorded.is_valid() && recorded.is(s2c)) kit::check(PyDict_DelItem(inner.ptr(), prop.ptr()));
    if (PyDict_GET_SIZE(inner.ptr()) == 0) kit::check(PyDict_DelItem(records.ptr(), key.ptr()));
}

nb::object on_widget_gone(kit::Call &c) {
    nb::object s2c = held(c.capture(0));
    if (s2c.is_valid()) detach(s2c);
    return nb::none();
}

nb::object server_core() { return kit::steal_checked(PyImport_ImportModule(main_module_name().c_str())); }

// Whether the widget is still registered with the manager it was bound under.
bool still_registered(nb::handle owner_ref, nb::handle component) {
    nb::object cid = optional_attr(component, N().id);
    return !cid.is_valid() || kit::watch::still_home(owner_ref, cid);
}

void write_into_widget(nb::handle component, nb::handle binding, nb::handle prop_name, nb::handle v) {
    nb::object data = attr(component, N()._data);
    bool was_updating = false;
    if (nb::object flag = optional_attr(data, N()._updating_from_state); flag.is_valid()) was_updating = truthy(flag);
    set_attr(data, N()._updating_from_state, Py_True);
    auto reset_guard = [&] {
        PyObject *pending = PyErr_GetRaisedException();
        if (PyObject_SetAttr(data.ptr(), N()._updating_from_state, was_updating ? Py_True : Py_False) < 0)
            PyErr_Clear();
        PyErr_SetRaisedException(pending);
    };
    try {
        nb::object path = attr(binding, N()._attr_name);
        nb::object value = nb::borrow(v);
        if (PyUnicode_Check(path.ptr()) && find_char(path, '[') >= 0)
            value = method1(attr(binding, N()._state), N().get_value, path);
        if (PyDict_Check(data.ptr())) kit::check(PyObject_SetItem(data.ptr(), prop_name.ptr(), value.ptr()));
        try {
            if (nb::object props = optional_attr(component, N().prop); props.is_valid())
                kit::check(PyObject_SetAttr(props.ptr(), prop_name.ptr(), value.ptr()));
        } catch (nb::python_error &e) {
            if (!kit::is_ordinary(e)) throw;
        }
        if (nb::object cid = optional_attr(component, N().id); cid.is_valid())
            call1(attr(server_core(), N().update_cm), cid);
    } catch (...) {
        reset_guard();
        throw;
    }
    reset_guard();
}

nb::object state_to_component(kit::Call &c) {
    nb::object component = held(c.capture(S_COMPONENT));
    if (!component.is_valid()) return nb::none();
    nb::handle owner_ref = c.capture(S_OWNER), client = c.capture(S_CLIENT);
    if (!owner_ref.is_none() && !still_registered(owner_ref, component)) {
        // The page was cleared or the client went away: this widget is gone.
        detach(c.self());
        return nb::none();
    }
    kit::watch::as_client(client, [&] { write_into_widget(component, c.capture(S_BINDING), c.capture(S_PROP), c[0]); });
    return nb::none();
}

// A browser text for a numeric state value becomes a number; a text that is
// no number is refused rather than stored in place of the number.
nb::object as_number_like(nb::handle value, nb::handle state_value, nb::handle path) {
    bool numeric = PyLong_Check(state_value.ptr()) || PyFloat_Check(state_value.ptr());
    if (!numeric || !PyUnicode_Check(value.ptr())) return nb::borrow(value);
    bool has_dot = find_char(value, '.') >= 0;
    PyObject *converted = has_dot ? PyNumber_Float(value.ptr()) : PyNumber_Long(value.ptr());
    if (converted) return nb::steal(converted);
    if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_TypeError))
        throw nb::python_error();
    nb::object cause = kit::fetch_error();
    nb::object message = kit::steal_checked(PyUnicode_FromFormat(
        "%R is not a number: state value '%S' keeps %R", value.ptr(), path.ptr(), state_value.ptr()));
    nb::object exc = kit::steal_checked(PyObject_CallOneArg(PyExc_ValueError, message.ptr()));
    PyException_SetCause(exc.ptr(), Py_NewRef(cause.ptr()));
    PyException_SetContext(exc.ptr(), cause.release().ptr());
    kit::raise_object(exc);
}


nb::object widget_value(nb::handle component, nb::handle data, nb::handle prop_name) {
    if (PyDict_Check(data.ptr())) {
        nb::object v = dict_get(data, prop_name);
        return v.is_valid() ? v : nb::none();
    }
    return kit::steal_checked(PyObject_GetAttr(attr(component, N().prop).ptr(), prop_name.ptr()));
}

nb::object new_update_callback(kit::Call &c) {
    nb::object component = held(c.capture(W_COMPONENT));
    if (!component.is_valid()) return nb::none();
    nb::object data = optional_attr(component, N()._data);
    if (!data.is_valid()) return nb::none();
    if (nb::object flag = optional_attr(data, N()._updating_from_state); flag.is_valid() && truthy(flag))
        return nb::none();
    nb::handle binding = c.capture(W_BINDING);
    try {
        nb::object value = widget_value(component, data, c.capture(W_PROP));
        if (kit::is_binding(value)) value = attr(value, N().value);
        nb::object state = attr(binding, N()._state), path = attr(binding, N()._attr_name);
        nb::object state_value = method1(state, N().get_value, path);
        value = as_number_like(value, state_value, path);
        if (truthy(kit::steal_checked(PyObject_RichCompare(value.ptr(), state_value.ptr(), Py_NE))))
            assign_path(state, path, nb::handle(), value);
    } catch (nb::python_error &e) {
        if (e.matches(PyExc_KeyError) || e.matches(PyExc_AttributeError)) return nb::none();
        throw;
    }
    return nb::none();
}

nb::object trigger_all_callbacks(kit::Call &c) {
    nb::handle callbacks = c.capture(0);
    nb::object values = kit::steal_checked(PyMapping_Values(callbacks.ptr()));
    std::vector<PyObject *> ran;
    for (nb::handle cb : values) {
        if (std::find(ran.begin(), ran.end(), cb.ptr()) != ran.end()) continue;
        ran.push_back(cb.ptr());
        call0(cb);
    }
    return nb::none();
}

// Where the widget lives (the kit's Home: the manager holding its record,
// weakly, and the client current at binding), or None for both when it is
// not registered there (no checks then).
std::pair<nb::object, nb::object> owner_of(nb::handle component) {
    nb::object cid = optional_attr(component, N().id);
    if (!cid.is_valid()) return {nb::none(), nb::none()};
    kit::watch::Home home = kit::watch::home_of(cid);
    return {home.manager, home.client};
}

// The state_to_component callbacks that an earlier binding of this property
// of this widget registered: the partner of its widget-to-state callback and
// the one this State recorded for the widget.
std::vector<nb::object> earlier_links(nb::handle prev_w2s, nb::handle state, nb::handle key, nb::handle prop_name,
                                      nb::handle component, nb::handle s2c_tag, nb::handle w2s_tag) {
    std::vector<nb::object> out;
    if (prev_w2s.is_valid() && made_with(prev_w2s, w2s_tag)) out.push_back(nb::borrow(kit::capture_of(prev_w2s, W_PARTNER)));
    nb::object records = optional_attr(state, N()._component_bindings);
    if (!records.is_valid() || !PyDict_Check(records.ptr())) return out;
    nb::object inner = dict_get(records, key);
    if (!inner.is_valid() || !PyDict_Check(inner.ptr())) return out;
    nb::object recorded = dict_get(inner, prop_name);
    if (!recorded.is_valid() || !made_with(recorded, s2c_tag)) return out;
    nb::object target = held(kit::capture_of(recorded, S_COMPONENT));
    bool same_widget = target.is_valid() && target.is(component);
    bool known = !out.empty() && out.front().is(recorded);
    if (same_widget && !known) out.push_back(recorded);
    return out;
}

nb::object bind_to(kit::Call &c) {
    nb::handle self = c[0], component = c[1], prop_name = c[2];
    nb::handle s2c_tag = c.capture(0), w2s_tag = c.capture(1);
    nb::object state = attr(self, N()._state), path = attr(self, N()._attr_name);
    nb::object rv = method1(state, N().get_reactive, path);
    nb::object data = attr(component, N()._data);
    nb::object key = kit::steal_checked(PyLong_FromVoidPtr(component.ptr()));

    nb::object prop_callbacks = optional_attr(data, N()._prop_callbacks);
    if (!prop_callbacks.is_valid()) {
        prop_callbacks = nb::dict();
        set_attr(data, N()._prop_callbacks, prop_callbacks);
    }
    if (!PyDict_Check(prop_callbacks.ptr())) kit::raise(PyExc_TypeError, "_prop_callbacks of the widget data must be a dict");
    nb::object prev_w2s = dict_get(prop_callbacks, prop_name);

    // A property follows one value at a time: its earlier binding goes.
    for (auto &old : earlier_links(prev_w2s, state, key, prop_name, component, s2c_tag, w2s_tag)) detach(old);

    auto [owner, client] = owner_of(component);
    std::vector<nb::object> s2c_captures{nb::borrow(s2c_tag), nb::borrow(self), nb::none(), nb::borrow(prop_name),
                                         rv, owner, client, key};
    nb::object s2c = kit::closure(module_name(), "StatePropBinding.bind_to", "state_to_component", {kit::arg("v")},
                                  std::move(s2c_captures), state_to_component);
    nb::object on_death = kit::closure(module_name(), "StatePropBinding.bind_to", "forget_widget", {kit::arg("ref")},
                                       {hold(s2c)}, on_widget_gone);
    nb::object component_ref = hold(component, on_death);
    kit::set_capture(s2c, S_COMPONENT, component_ref);
    method1(rv, N().add_callback, s2c);

    nb::object w2s = kit::closure(module_name(), "StatePropBinding.bind_to", "new_update_callback", {},
                                  {nb::borrow(w2s_tag), nb::borrow(self), nb::borrow(component), nb::borrow(prop_name), s2c},
                                  new_update_callback);
    kit::check(PyDict_SetItem(prop_callbacks.ptr(), prop_name.ptr(), w2s.ptr()));
    if (!prev_w2s.is_valid()) {
        nb::object trigger = kit::closure(module_name(), "StatePropBinding.bind_to", "trigger_all_callbacks", {},
                                          {prop_callbacks}, trigger_all_callbacks);
        set_attr(data, N()._update_callback, trigger);
    }

    nb::object records = attr(state, N()._component_bindings);
    nb::object inner = kit::steal_checked(PyObject_CallMethod(records.ptr(), "setdefault", "OO", key.ptr(), nb::dict().ptr()));
    kit::check(PyObject_SetItem(inner.ptr(), prop_name.ptr(), s2c.ptr()));

    call1(s2c, attr(rv, N().value));
    return nb::none();
}

nb::object binding_init(kit::Call &c) {
    set_attr(c[0], N()._state, c[1]);
    set_attr(c[0], N()._attr_name, c[2]);
    return nb::none();
}

nb::object key_text(nb::handle key) {
    if (PyLong_CheckExact(key.ptr()) || PyFloat_CheckExact(key.ptr())) return kit::steal_checked(PyObject_Repr(key.ptr()));
    return formatted(key);
}

nb::object binding_getitem(kit::Call &c) {
    nb::handle self = c[0], binding_class = c.capture(0);
    nb::object path = formatted(attr(self, N()._attr_name));
    nb::object sub = kit::steal_checked(PyUnicode_FromFormat("%U[%U]", path.ptr(), key_text(c[1]).ptr()));
    return kit::steal_checked(
        PyObject_CallFunctionObjArgs(binding_class.ptr(), attr(self, N()._state).ptr(), sub.ptr(), nullptr));
}

nb::object binding_get_value(kit::Call &c) {
    return method1(attr(c[0], N()._state), N().get_value, attr(c[0], N()._attr_name));
}

nb::object binding_set_value(kit::Call &c) {
    assign_path(attr(c[0], N()._state), attr(c[0], N()._attr_name), nb::handle(), c[1]);
    return nb::none();
}

nb::object binding_setitem(kit::Call &c) {
    assign_path(attr(c[0], N()._state), attr(c[0], N()._attr_name), c[1], c[2]);
    return nb::none();
}

nb::object binding_repr(kit::Call &c) {
    nb::object path = formatted(attr(c[0], N()._attr_name));
    return kit::steal_checked(
        PyUnicode_FromFormat("StatePropBinding(%S, '%U')", attr(c[0], N()._state).ptr(), path.ptr()));
}

// Iterating a binding would go through __getitem__, which makes a binding for
// any index and never fails: `for x in s.items` and `x in s.items` would run
// for ever, making bindings. The binding is not iterable; its value is. (A
// slot of the type, so that the class keeps exactly the members it has; a
// subclass made in Python, whose slots follow its members, does not get it.)
PyObject *binding_iter(PyObject *self) {
    PyErr_Format(PyExc_TypeError, "'%.200s' object is not iterable: iterate over its value (.value)",
                 Py_TYPE(self)->tp_name);
    return nullptr;
}

// `s.count += 1` fails, as the binding has no arithmetic; the interpreter's own
// message does not say that the binding stands for the state's item rather
// than being its value. Only the in-place operators say more, and only once
// the interpreter's rules have been kept: with no in-place method of its own a
// type's `a += b` is `a + b`, which tries the other operand's reflected method
// (`b.__radd__`), so an operand that knows what to do with a binding still
// does it. The binary operators keep the interpreter's message as well.
PyObject *refuse_inplace(PyObject *self, PyObject *other, const char *op) {
    return kit::guarded([&]() -> PyObject * {
        nb::object path = nb::steal(PyObject_GetAttr(self, N()._attr_name));
        if (path.is_valid()) {
            path = formatted(path);
        } else {
            PyErr_Clear();
            path = nb::str("item");
        }
        nb::object operand = nb::steal(PyObject_Repr(other));
        if (!operand.is_valid() || PyUnicode_GetLength(operand.ptr()) > 40) {
            PyErr_Clear();
            operand = nb::str("...");
        }
        PyErr_Format(PyExc_TypeError,
                     "unsupported operand type(s) for %s=: '%.200s' and '%.200s': a State binding is not its "
                     "value; assign the new value to the state's attribute: state.%U = state.%U.value %s %U",
                     op, Py_TYPE(self)->tp_name, Py_TYPE(other)->tp_name, path.ptr(), path.ptr(), op,
                     operand.ptr());
        return nullptr;
    });
}

template <typename Slot>
Slot number_slot(PyObject *o, Slot PyNumberMethods::*slot) {
    PyNumberMethods *nb = Py_TYPE(o)->tp_as_number;
    return nb ? nb->*slot : nullptr;
}

// The binary operation as the interpreter runs it: the left operand's method,
// then the right one's (first when the right's type is a subtype of the left's);
// NotImplemented when both decline. A new reference, or null with an error set.
template <typename Slot, typename... Third>
PyObject *binary_by_either_operand(PyObject *v, PyObject *w, Slot PyNumberMethods::*slot, Third... third) {
    Slot slotv = number_slot(v, slot);
    Slot slotw = Py_IS_TYPE(w, Py_TYPE(v)) ? nullptr : number_slot(w, slot);
    if (slotw == slotv) slotw = nullptr;
    if (slotv) {
        if (slotw && PyType_IsSubtype(Py_TYPE(w), Py_TYPE(v))) {
            PyObject *x = slotw(v, w, third...);
            if (x != Py_NotImplemented) return x;
            Py_DECREF(x);
            slotw = nullptr;
        }
        PyObject *x = slotv(v, w, third...);
        if (x != Py_NotImplemented) return x;
        Py_DECREF(x);
    }
    if (slotw) {
        PyObject *x = slotw(v, w, third...);
        if (x != Py_NotImplemented) return x;
        Py_DECREF(x);
    }
    Py_RETURN_NOTIMPLEMENTED;
}

template <const char *Op, binaryfunc PyNumberMethods::*Binary>
PyObject *binding_inplace(PyObject *self, PyObject *other) {
    PyObject *result = binary_by_either_operand(self, other, Binary);
    if (result != Py_NotImplemented) return result;
    Py_DECREF(result);
    return refuse_inplace(self, other, Op);
}

PyObject *binding_inplace_power(PyObject *self, PyObject *other, PyObject *modulo) {
    PyObject *result = binary_by_either_operand(self, other, &PyNumberMethods::nb_power, modulo);
    if (result != Py_NotImplemented) return result;
    Py_DECREF(result);
    return refuse_inplace(self, other, "**");
}

constexpr char ADD[] = "+", SUB[] = "-", MUL[] = "*", TRUEDIV[] = "/", FLOORDIV[] = "//", MOD[] = "%",
               MATMUL[] = "@", LSHIFT[] = "<<", RSHIFT[] = ">>", AND[] = "&", OR[] = "|", XOR[] = "^";

struct InplaceSlot {
    binaryfunc PyNumberMethods::*slot;
    binaryfunc refusal;
};

using NM = PyNumberMethods;
constexpr InplaceSlot INPLACE_SLOTS[] = {
    {&NM::nb_inplace_add, binding_inplace<ADD, &NM::nb_add>},
    {&NM::nb_inplace_subtract, binding_inplace<SUB, &NM::nb_subtract>},
    {&NM::nb_inplace_multiply, binding_inplace<MUL, &NM::nb_multiply>},
    {&NM::nb_inplace_true_divide, binding_inplace<TRUEDIV, &NM::nb_true_divide>},
    {&NM::nb_inplace_floor_divide, binding_inplace<FLOORDIV, &NM::nb_floor_divide>},
    {&NM::nb_inplace_remainder, binding_inplace<MOD, &NM::nb_remainder>},
    {&NM::nb_inplace_matrix_multiply, binding_inplace<MATMUL, &NM::nb_matrix_multiply>},
    {&NM::nb_inplace_lshift, binding_inplace<LSHIFT, &NM::nb_lshift>},
    {&NM::nb_inplace_rshift, binding_inplace<RSHIFT, &NM::nb_rshift>},
    {&NM::nb_inplace_and, binding_inplace<AND, &NM::nb_and>},
    {&NM::nb_inplace_or, binding_inplace<OR, &NM::nb_or>},
    {&NM::nb_inplace_xor, binding_inplace<XOR, &NM::nb_xor>},
};

// The in-place slots of the class itself (no members: its member list stays
// as it is; a subclass made in Python, whose slots follow its members, does
// not get them).
void refuse_inplace_operators(PyTypeObject *type) {
    PyNumberMethods *nb = type->tp_as_number;
    for (const InplaceSlot &s : INPLACE_SLOTS) nb->*(s.slot) = s.refusal;
    nb->nb_inplace_power = binding_inplace_power;
}

// ------------------------------------------------------------ class building

// class <name>: """<doc>""", in the module
nb::object new_class(nb::handle m, const char *name, const char *doc) {
    nb::dict ns;
    if (doc) ns["__doc__"] = nb::str(doc);
    return kit::new_class(name, nb::none(), ns, name, m);
}

// A property over a getter, with its setter attached through `setter`, as
// the decorator form builds it.
void add_property(nb::handle cls, const char *name, std::vector<kit::Param> setter_params, kit::Impl getter,
                  kit::Impl setter, const char *getter_doc, const char *setter_doc) {
    std::string qualname = nb::cast<std::string>(cls.attr("__qualname__")) + "." + name;
    auto shape_of = [&](std::vector<kit::Param> params, const char *doc) {
        kit::FunctionShape s;
        s.name = name;
        s.qualname = qualname;
        s.module = cls.attr("__module__");
        s.doc = kit::doc_object(doc);
        s.params = std::move(params);
        return s;
    };
    nb::object fget = kit::make_function(shape_of({kit::arg("self")}, getter_doc), std::move(getter));
    nb::object fset = kit::make_function(shape_of(std::move(setter_params), setter_doc), std::move(setter));
    nb::handle property = reinterpret_cast<PyObject *>(&PyProperty_Type);
    nb::object prop = property(fget);
    cls.attr(name) = prop.attr("setter")(fset);
}

const char *STATE_DOC =
    "响应式状态容器，用于管理组件的响应式数据\n"
    "\n"
    "用法示例:\n"
    "    mystate = vl.State(title=\"标题\", count=0)\n"
    "\n"
    "    # 直接把状态属性作为组件参数传入（推荐）\n"
    "    vl.button(mystate.title)\n"
    "\n"
    "    # 给属性赋值，所有绑定的组件都会更新\n"
    "    mystate.title = \"新标题\"\n"
    "\n"
    "    # 读取当前值\n"
    "    print(mystate.title.value)\n";

const char *WATCH_DOC =
    "装饰器：监听属性变化\n"
    "\n"
    "用法示例:\n"
    "    mystate = vl.State(count=0)\n"
    "\n"
    "    @mystate.watch(\"count\")\n"
    "    def on_count(value):\n"
    "        print(value)\n"
    "\n"
    "    @mystate.watch([\"count\", \"title\"])\n"
    "    def on_change(name, value):\n"
    "        print(name, value)\n"
    "\n"
    "    @mystate.watch(\"*\")\n"
    "    def on_any(name, value):\n"
    "        print(name, value)\n";

nb::object build_reactive_value(nb::handle m) {
    nb::object cls = new_class(m, "ReactiveValue", "响应式值包装器");
    kit::method(cls, "__init__", {kit::arg("self"), kit::arg("value", nb::none()), kit::arg("callback", nb::none())},
                rv_init);
    add_property(cls, "value", {kit::arg("self"), kit::arg("new_value")}, rv_get_value, rv_set_value, "获取当前值",
                 "设置新值，值变化时依次调用回调函数");
    kit::method(cls, "add_callback", {kit::arg("self"), kit::arg("callback")}, rv_add_callback, "添加回调函数");
    kit::method(cls, "remove_callback", {kit::arg("self"), kit::arg("callback")}, rv_remove_callback, "移除回调函数");
    kit::method(cls, "clear_callbacks", {kit::arg("self")}, rv_clear_callbacks, "清除所有回调函数");
    kit::method(cls, "__repr__", {kit::arg("self")}, rv_repr);
    return cls;
}

nb::object build_binding(nb::handle m) {
    nb::object cls = new_class(m, "StatePropBinding",
                               "State 属性绑定包装器，用于实现 mystate.prop.attr 语法\n"
                               "支持下标访问，如 mystate.opts[0]");
    kit::method(cls, "__init__", {kit::arg("self"), kit::arg("state"), kit::arg("attr_name")}, binding_init,
                "初始化绑定包装器\n\nArgs:\n    state: State 实例\n    attr_name: 属性名（值路径）");
    kit::method(cls, "__getitem__", {kit::arg("self"), kit::arg("key")}, binding_getitem,
                "支持下标/键访问\n\nReturns:\n    StatePropBinding: 保持响应式行为的新绑定对象", {cls});
    add_property(cls, "value", {kit::arg("self"), kit::arg("new_value")}, binding_get_value, binding_set_value,
                 "获取当前值，支持嵌套路径解析", "设置属性值\n\nArgs:\n    new_value: 新值");
    nb::object s2c_tag = nb::steal(PyBaseObject_Type.tp_alloc(&PyBaseObject_Type, 0));
    nb::object w2s_tag = nb::steal(PyBaseObject_Type.tp_alloc(&PyBaseObject_Type, 0));
    if (!s2c_tag.is_valid() || !w2s_tag.is_valid()) throw nb::python_error();
    kit::method(cls, "bind_to", {kit::arg("self"), kit::arg("component"), kit::arg("prop_name")}, bind_to,
                "绑定到组件的属性，支持嵌套路径\n\nArgs:\n    component: 组件对象\n    prop_name: 组件属性名",
                {s2c_tag, w2s_tag});
    kit::method(cls, "__setitem__", {kit::arg("self"), kit::arg("key"), kit::arg("value")}, binding_setitem,
                "支持下标式修改值\n\n原理：获取当前值，修改指定元素，然后替换整个对象以触发响应式更新");
    kit::method(cls, "__repr__", {kit::arg("self")}, binding_repr);
    reinterpret_cast<PyTypeObject *>(cls.ptr())->tp_iter = binding_iter;
    refuse_inplace_operators(reinterpret_cast<PyTypeObject *>(cls.ptr()));
    PyType_Modified(reinterpret_cast<PyTypeObject *>(cls.ptr()));
    return cls;
}

nb::object build_state(nb::handle m, nb::handle reactive_value, nb::handle binding) {
    nb::object cls = new_class(m, "State", STATE_DOC);
    kit::method(cls, "__init__", {kit::arg("self"), kit::var_kwargs("initial_data")}, state_init,
                "初始化状态容器\n\nArgs:\n    **initial_data: 初始状态数据（键值对）", {nb::borrow(reactive_value)});
    kit::method(cls, "__getattr__", {kit::arg("self"), kit::arg("name")}, state_getattr,
                "获取属性绑定对象\n\nReturns:\n    StatePropBinding: 绑定到该属性的包装器", {nb::borrow(binding)});
    kit::method(cls, "__setattr__", {kit::arg("self"), kit::arg("name"), kit::arg("value")}, state_setattr,
                "设置属性值，自动触发回调", {nb::borrow(reactive_value)});
    kit::method(cls, "update", {kit::arg("self"), kit::var_kwargs("kwargs")}, state_update,
                "批量更新多个属性值，相当于多次赋值，但所有值就位后才调用回调\n\n用法示例:\n"
                "    mystate.update(a=1, b=2, c=3)");
    kit::method(cls, "get_reactive", {kit::arg("self"), kit::arg("name")}, state_get_reactive,
                "获取响应式对象，支持嵌套路径解析\n\nArgs:\n    name: 属性名或值路径，如 \"opts[0]\"\n\n"
                "Returns:\n    ReactiveValue: 路径基础名对应的响应式对象");
    kit::method(cls, "get_value", {kit::arg("self"), kit::arg("name")}, state_get_value,
                "直接获取属性的实际值，支持嵌套路径解析\n\n支持的格式:\n    \"opts\"\n    \"opts[0]\"\n"
                "    \"opts['a']\"\n    'opts[\"a\"]'");
    kit::method(cls, "watch", {kit::arg("self"), kit::arg("prop_name")}, state_watch, WATCH_DOC);
    kit::method(cls, "__repr__", {kit::arg("self")}, state_repr);
    return cls;
}

}  // namespace

NB_MODULE(reactive, m) {
    kit::bind_this_module(m);
    main_module_name() = kit::sibling_name(m, "main");
    nb::object reactive_value = build_reactive_value(m);
    m.attr("ReactiveValue") = reactive_value;
    nb::object binding = build_binding(m);
    m.attr("StatePropBinding") = binding;
    m.attr("State") = build_state(m, reactive_value, binding);
}
