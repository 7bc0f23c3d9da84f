// What the input-widget modules (button, pickfield, checkbox, slider, ...)
// share: names read at call time from the module's namespace, "px" lengths,
// creating the widget object with keyword checks as a Python call makes
// them, handler closures that store the browser's value and call the
// application's callback, attached methods, and follow-up chains. For the
// value widgets (slider, radio, digitfield, switch, rate, upload,
// huechooser, rowpicker) also their data: the caller's `data` dictionary
// extended in place, every known option written under its own name in a
// fixed order with a default made anew for each call (so two widgets never
// share a list), and the widget object made with one handler. Operations on
// Python objects in general (truth, str(), keyword options, kebab-case
// names, the module's namespace and imports) are pyutil.hpp's.
//
// How a widget module uses it:
//
//   NB_MODULE(slider, m) {
//       namespace in = kit::input;
//       kit::bind_this_module(m);                             // first: records m's namespace
//       kit::import_names("vl_core", {"vuetify"});            // from vl_core import vuetify
//       kit::import_names("vl_core.utils", {"handle_event_data"});
//       kit::def(m, "slider", {kit::var_args("args"), kit::var_kwargs("kwargs")}, slider_impl, doc);
//   }
//
//   nb::object slider_impl(kit::Call &c) {
//       nb::dict kw = c.varkwargs(1);
//       nb::object onchange = kit::take_option(kw, "onchange", Py_None);
//       nb::object event_data = kit::take_option(kw, "eventData", Py_None);
//       nb::object data = in::data_option(kw);                // the caller's `data`, else a new dict
//       in::read_options(data, kw, {{"disabled", in::no()}, {"value", nb::list()}});
//       in::put(data, "width", in::px_length(kit::option(kw, "width", ...), in::Px::integers));
//       // the closure exists before the widget: capture slot 0 is filled in afterwards
//       nb::object on = in::value_handler({"slider", "myonchange", "value", in::Arg::event_data,
//                                          in::Store::data_property}, onchange, event_data);
//       // (a fourth argument, a `bind` object, receives each stored value as bind.value)
//       nb::object w = in::widget_with_handler(kTemplate, {{"data", data}}, "onchange", on);
//       in::attach(w, "change", in::chain_method("slider", "change", "onchange", event_data));
//       return w;
//   }
//
// Every name a module looks up when a widget is made or an event arrives
// (vuetify, handle_event_data, StepFlow, loadvue, ...) is read from the
// module's namespace (in::global), so tests can replace a module attribute as
// they would for a Python module. Closures keep Python objects in their
// captures (kit::closure), never in the C++ lambda, so a widget and its
// handlers are freed together by the collector.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "callbacks.hpp"
#include "capsules.hpp"
#include "widget_entries.hpp"
#include "errors.hpp"
#include "function.hpp"
#include "pyutil.hpp"

namespace kit::input {
namespace nb = nanobind;

// ---------------------------------------------------------------- module namespace

// The module's dotted name ("velmora.vl_ui.button").
inline const std::string &module_name() { return this_module().name; }

// A name of the module's namespace, then a builtin; NameError as Python gives it.
inline nb::object global(const char *name) { return kit::global(name, Builtins::search); }
inline nb::object global(PyObject *name) { return lookup_global(this_module().globals, name, Builtins::search); }

// ---------------------------------------------------------------- value types

inline bool is_text(nb::handle v) { return PyUnicode_Check(v.ptr()); }
// int, bool included (bool is an int subclass, as isinstance(x, int) says)
inline bool is_int(nb::handle v) { return PyLong_Check(v.ptr()); }
inline bool is_float(nb::handle v) { return PyFloat_Check(v.ptr()); }
inline bool is_scalar(nb::handle v) { return is_text(v) || is_int(v) || is_float(v); }

inline bool has_attr(nb::handle obj, const char *name) {
    return check(PyObject_HasAttrStringWithError(obj.ptr(), name)) != 0;
}

// ---------------------------------------------------------------- lengths

// Which values a widget turns into a CSS length by appending "px".
enum class Px {
    integers,                 // ints only (bools count, as isinstance says)
    numbers,                  // ints and floats
    numbers_and_digit_texts,  // ints, floats and non-empty texts of digits
};

inline bool is_digit_text(nb::handle v) {
    if (!is_text(v)) return false;
    Py_ssize_t n = PyUnicode_GET_LENGTH(v.ptr());
    if (n == 0) return false;
    // str.isdigit(): the same test the application would write
    nb::object r = nb::borrow(v).attr("isdigit")();
    return truthy(r);
}

// value -> "<value>px" when the rule says so, else the value unchanged.
inline nb::object px_length(nb::handle value, Px rule) {
    bool number = is_int(value) || (rule != Px::integers && is_float(value));
    bool digits = rule == Px::numbers_and_digit_texts && is_digit_text(value);
    if (!number && !digits) return nb::borrow(value);
    nb::object text = text_of(value);
    return steal_checked(PyUnicode_FromFormat("%Upx", text.ptr()));
}

// ---------------------------------------------------------------- the widget object

inline PyObject *name_object(const char *name) { return literal_text(name, true); }
inline nb::handle template_object(const char *text) { return literal_text(text, false); }

using Keywords = std::initializer_list<std::pair<const char *, nb::handle>>;

// The keyword dictionary of `callee(..., a=x, b=y, **rest)`: the named ones
// first, then `rest` in its order; a name in both raises the interpreter's
// TypeError ("got multiple values for keyword argument").
template <class Named = Keywords>
inline nb::dict call_keywords(nb::handle callee, const Named &named, nb::handle rest) {
    nb::dict kw;
    for (auto &[name, value] : named) check(PyDict_SetItem(kw.ptr(), name_object(name), value.ptr()));
    if (!rest.is_valid() || rest.is_none()) return kw;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(rest.ptr(), &pos, &key, &value)) {
        if (check(PyDict_Contains(kw.ptr(), key))) {
            raise(PyExc_TypeError, "%U got multiple values for keyword argument '%U'", function_str(callee).ptr(), key);
        }
        check(PyDict_SetItem(kw.ptr(), key, value));
    }
    return kw;
}

// callee(first, **named, **rest) as a vectorcall: the keyword names in the
// order call_keywords gives them, with its TypeError for a name in both.
template <class Named = Keywords>
inline nb::object call_with_keywords(nb::handle callee, nb::handle first, const Named &named, nb::handle rest) {
    Py_ssize_t extra = rest.is_valid() && !rest.is_none() ? PyDict_GET_SIZE(rest.ptr()) : 0;
    std::size_t count = named.size() + static_cast<std::size_t>(extra);
    CallArgs args(count + 1);
    args[0] = first.ptr();
    nb::object names = steal_checked(PyTuple_New(static_cast<Py_ssize_t>(count)));
    Py_ssize_t i = 0;
    for (auto &[name, value] : named) {
        PyTuple_SET_ITEM(names.ptr(), i, Py_NewRef(name_object(name)));
        args[++i] = value.ptr();
    }
    if (extra) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(rest.ptr(), &pos, &key, &value)) {
            for (auto &[name, ignored] : named) {
                (void)ignored;
                if (key == name_object(name) || (PyUnicode_Check(key) && PyUnicode_EqualToUTF8(key, name)))
                    raise(PyExc_TypeError, "%U got multiple values for keyword argument '%U'",
                          function_str(callee).ptr(), key);
            }
            if (!PyUnicode_Check(key)) return steal_checked(PyObject_Call(callee.ptr(), nb::make_tuple(first).ptr(),
                                                                          call_keywords(callee, named, rest).ptr()));
            PyTuple_SET_ITEM(names.ptr(), i, Py_NewRef(key));
            args[++i] = value;
        }
    }
    return steal_checked(PyObject_Vectorcall(callee.ptr(), args.data(), 1, names.ptr()));
}

inline bool has_only_text_keys(nb::handle mapping) {
    if (!mapping.is_valid() || mapping.is_none()) return true;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(mapping.ptr(), &pos, &key, &value))
        if (!PyUnicode_Check(key)) return false;
    return true;
}

// The widget class as this module's namespace holds it now.
inline nb::object widget_class() { return global(name_object("vuetify")); }

// vuetify(template, **named, **rest), the class read from the module
// namespace; the widget class's own entry makes it at once from the keyword
// dictionary the call would bind, while the class is its module's own.
// With `handle_later` the caller touches the widget no more after this (its
// methods go through defer_methods): its handle waits until it is looked at.
template <class Named = Keywords>
inline nb::object make_widget(nb::handle template_text, const Named &named, nb::handle rest = nb::handle(),
                              bool handle_later = false) {
    nb::object cls = widget_class();
    const widget_entries::Entries *entries = widget_entries::entries();
    if (entries && has_only_text_keys(rest)) {
        nb::dict options = call_keywords(cls, named, rest);
        PyObject *made = nullptr;
        if (check(entries->make_widget(cls.ptr(), template_text.ptr(), options.ptr(), handle_later ? 1 : 0, &made)))
            return nb::steal(made);
    }
    return call_with_keywords(cls, template_text, named, rest);
}

// The widget's own data dictionary (`w._data`), for direct item writes that
// only mark the data.
inline nb::object widget_data(nb::handle widget) { return widget.attr("_data"); }

inline void store(nb::handle widget, const char *key, nb::handle value) { set_item(widget_data(widget), key, value); }

// mapping.get(key, default) through the mapping protocol, never through an
// attribute (a data dictionary answers attribute reads with its items).
inline nb::object item_or(nb::handle mapping, const char *key, nb::handle def) {
    PyObject *value = nullptr;
    check(PyMapping_GetOptionalItemString(mapping.ptr(), key, &value));
    if (value) return nb::steal(value);
    return nb::borrow(def);
}

// `w.prop.<name> = value`: the read pushes what is pending, the write marks.
inline void prop_write(nb::handle widget, const char *name, nb::handle value) {
    nb::object prop = widget.attr("prop");
    check(PyObject_SetAttrString(prop.ptr(), name, value.ptr()));
}

// ---------------------------------------------------------------- closures and methods

// A closure named "<outer>.<locals>.<name>" of this module.
inline nb::object closure(const char *outer, const char *name, std::vector<Param> params,
                          std::vector<nb::object> captures, Impl impl, const char *doc = nullptr) {
    return kit::closure(module_name(), outer, name, std::move(params), std::move(captures), std::move(impl), doc);
}

// closure(...) for a site that makes one closure per widget: the first call
// makes a prototype (without captures), every call copies it with its own
// captures and implementation, so the texts and parameter names are made
// once per site. A site is its outer and own name and its parameters (names
// and kinds; parameters with defaults always get a closure of their own, as
// their defaults are made for each call).
inline nb::object site_closure(const char *outer, const char *name, std::vector<Param> params,
                               std::vector<nb::object> captures, Impl impl, const char *doc = nullptr) {
    using Shape = std::vector<std::pair<std::string, Kind>>;
    struct Site {
        const char *outer, *name;
        Shape shape;
        PyObject *prototype;  // strong, never released
    };
    static auto &sites = *new std::vector<Site>();
    for (const Param &p : params)
        if (p.default_value.is_valid()) return closure(outer, name, std::move(params), std::move(captures), std::move(impl), doc);
    auto same_shape = [&params](const Shape &shape) {
        if (shape.size() != params.size()) return false;
        for (std::size_t i = 0; i < shape.size(); ++i)
            if (shape[i].second != params[i].kind || shape[i].first != params[i].name) return false;
        return true;
    };
    for (const Site &site : sites)
        if (site.outer == outer && site.name == name && same_shape(site.shape))
            return copy_function(site.prototype, std::move(captures), std::move(impl));
    Shape shape;
    for (const Param &p : params) shape.emplace_back(p.name, p.kind);
    nb::object prototype = closure(outer, name, std::move(params), {}, Impl(), doc);
    sites.push_back({outer, name, std::move(shape), prototype.release().ptr()});
    return copy_function(sites.back().prototype, std::move(captures), std::move(impl));
}

// site_closure for one fixed site, held in a static: the prototype is made
// with the site, so a call only copies it (no parameter list is built and
// no site looked up per call).
class ClosureSite {
  public:
    ClosureSite(const char *outer, const char *name, std::vector<Param> params, const char *doc = nullptr)
        : prototype_(closure(outer, name, std::move(params), {}, Impl(), doc).release().ptr()) {}
    nb::object make(std::vector<nb::object> captures, Impl impl) const {
        return copy_function(prototype_, std::move(captures), std::move(impl));
    }

  private:
    PyObject *prototype_;  // strong, never released
};

// Handler closures and methods made before their widget keep it in capture
// slot 0, filled in once the widget exists.
constexpr std::size_t widget_slot = 0;

inline void set_widget(nb::handle fn, nb::handle widget) { set_capture(fn, widget_slot, nb::borrow(widget)); }

// The widget class's attribute store (its C slot), which the widget module
// publishes: an object whose class keeps it stores a callable value as a
// plain attribute unless the object holds a `_setattr_hook`. Null when the
// module does not publish one.
inline setattrofunc widget_attribute_store() {
    static setattrofunc store = reinterpret_cast<setattrofunc>(const_cast<void *>(published_table(
        "velmora.vl_core.vuetify", "_widget_attribute_store", "velmora.widget_attribute_store")));
    return store;
}

// Whether storing a callable on `widget` is a plain attribute store: its
// class stores generically, or by the widget's rule while no
// `_setattr_hook` (of the object or its class) can answer first.
inline bool stores_callables_plainly(nb::handle widget) {
    setattrofunc set = Py_TYPE(widget.ptr())->tp_setattro;
    if (set == PyObject_GenericSetAttr) return true;
    if (!set || set != widget_attribute_store()) return false;
    static PyObject *hook_name = interned("_setattr_hook");
    PyObject *hook = _PyObject_GenericGetAttrWithDict(widget.ptr(), hook_name, nullptr, 1);
    if (hook) {
        Py_DECREF(hook);
        return false;
    }
    check(PyErr_Occurred() ? -1 : 0);
    return true;
}

using Methods = std::initializer_list<std::pair<const char *, nb::handle>>;

// fn.__get__(w, type(w)) stored as w.<name> for each method of a widget just
// made (and not made to wait for its attributes: kit/widget_entries.hpp's
// handle_later), in the order given; the widget's attribute rule, which
// keeps a callable on the object, is consulted once for all of them, and
// when it would store them plainly they are stored so at once.
inline void attach_all(nb::handle widget, Methods methods) {
    bool plain = stores_callables_plainly(widget);
    PyObject *type = reinterpret_cast<PyObject *>(Py_TYPE(widget.ptr()));
    for (auto &[name, fn] : methods) {
        descrgetfunc get = Py_TYPE(fn.ptr())->tp_descr_get;
        nb::object bound = get ? steal_checked(get(fn.ptr(), widget.ptr(), type))
                               : nb::object(fn.attr("__get__")(widget, nb::handle(type)));
        check(plain ? PyObject_GenericSetAttr(widget.ptr(), name_object(name), bound.ptr())
                    : PyObject_SetAttr(widget.ptr(), name_object(name), bound.ptr()));
    }
}

inline void attach(nb::handle widget, const char *name, nb::handle fn) { attach_all(widget, {{name, fn}}); }

// Hands `methods` to the widget class's module, to be attached when the
// widget is first looked at (kit/widget_entries.hpp); false when it does not take
// them, and the caller attaches them itself.
inline bool defer_methods(nb::handle widget, const widget_entries::Methods &methods) {
    const widget_entries::Entries *entries = widget_entries::entries();
    return entries && check(entries->defer_methods(widget.ptr(), &methods)) == 1;
}

// Calls the application's callback with one argument when it is truthy; a
// coroutine it hands back runs on the loop (callbacks.hpp).
inline void call_callback(nb::handle callback, nb::handle argument) {
    if (!truthy(callback)) return;
    kit::callbacks::call(callback, argument);
}

// ---------------------------------------------------------------- value handlers

enum class Arg {
    event_data,  // the callback gets handle_event_data(event, eventData)
    raw_event,   // the callback gets the dispatcher's Event itself
};

enum class Store {
    nothing,        // the handler stores no value
    data_item,      // w._data[key] = value: marks, pushes nothing
    data_property,  // w.data[key] = value: the read pushes what is pending first
};

enum class From {
    event,   // the value stored is event.value
    result,  // the value stored is handle_event_data(...).value
};

struct ValueHandler {
    const char *outer;  // the factory's name, for __qualname__
    const char *name;   // the closure's own name ("myonchange", "handle_change")
    const char *key;    // the data key the value is stored under (ignored with Store::nothing)
    Arg arg = Arg::event_data;
    Store store = Store::data_item;
    From from = From::event;
};

namespace detail {

inline void store_value(nb::handle widget, Store how, const char *key, nb::handle value) {
    if (how == Store::nothing) return;
    set_item(how == Store::data_property ? nb::object(widget.attr("data")) : widget_data(widget), key, value);
}

}  // namespace detail

// handler(event): stores the value (before the callback, so it stays stored
// when the callback raises), hands it to `bind.value` when a `bind` object
// with a `value` attribute is given, builds the callback's argument and calls
// the callback once when it is truthy. Captures: widget (slot 0, set with
// set_widget), callback, eventData, bind.
inline nb::object value_handler(const ValueHandler &shape, nb::handle callback, nb::handle event_data,
                                nb::handle bind = Py_None) {
    ValueHandler s = shape;
    return site_closure(
        s.outer, s.name, {arg("event")},
        {nb::none(), nb::borrow(callback), nb::borrow(event_data), nb::borrow(bind)},
        [s](Call &c) -> nb::object {
            nb::handle widget = c.capture(widget_slot), cb = c.capture(1), ev_data = c.capture(2);
            nb::handle bind_state = c.capture(3);
            nb::handle event = c[0];
            nb::object value, result;
            if (s.from == From::event) {
                value = event.attr("value");
                detail::store_value(widget, s.store, s.key, value);
            }
            if (s.arg == Arg::event_data || s.from == From::result)
                result = global("handle_event_data")(event, ev_data);
            if (s.from == From::result) {
                value = result.attr("value");
                detail::store_value(widget, s.store, s.key, value);
            }
            if (!bind_state.is_none() && has_attr(bind_state, "value"))
                check(PyObject_SetAttrString(bind_state.ptr(), "value", value.ptr()));
            call_callback(cb, s.arg == Arg::event_data ? nb::handle(result) : event);
            return nb::none();
        });
}

// ---------------------------------------------------------------- follow-up chains

// The `click`/`change` method of a widget: method(self, handler=None, **kwargs)
// makes StepFlow(self, <event_key>, <eventData>); the step function is the
// keyword `fn`, else `handler`; `inputs` and `outputs` come from the
// keywords; a truthy function becomes the first step and the chain is built
// at once. Returns the chain. Captures: eventData.
inline nb::object make_chain_method(const char *outer, const char *method_name, const char *event_key,
                                    nb::handle event_data) {
    std::string key = event_key;
    return closure(outer, method_name, {arg("self"), arg("handler", nb::none()), var_kwargs("kwargs")},
                   {nb::borrow(event_data)}, [key](Call &c) -> nb::object {
                       nb::dict kw = c.varkwargs(2);
                       nb::object chain = global("StepFlow")(c[0], nb::str(key.c_str()), c.capture(0));
                       nb::object fn = option(kw, "fn", c[1]);
                       nb::object inputs = option(kw, "inputs", Py_None);
                       nb::object outputs = option(kw, "outputs", Py_None);
                       if (truthy(fn)) {
                           nb::dict step;
                           step["func"] = fn;
                           step["inputs"] = inputs;
                           step["outputs"] = outputs;
                           chain.attr("queue").attr("append")(step);
                           chain.attr("build")();
                       }
                       return chain;
                   });
}

// Without eventData the method holds nothing of its widget's: every widget
// of a call site shares one function (widgets are built often).
inline nb::object chain_method(const char *outer, const char *method_name, const char *event_key,
                               nb::handle event_data) {
    if (!event_data.is_none()) return make_chain_method(outer, method_name, event_key, event_data);
    struct Site {
        const char *outer, *method_name, *event_key;  // copies, never released
        PyObject *method;                             // strong, never released
    };
    static auto &shared = *new std::vector<Site>();
    for (const Site &site : shared)
        if (!std::strcmp(site.outer, outer) && !std::strcmp(site.method_name, method_name) &&
            !std::strcmp(site.event_key, event_key))
            return nb::borrow(site.method);
    nb::object made = make_chain_method(outer, method_name, event_key, event_data);
    shared.push_back({strdup(outer), strdup(method_name), strdup(event_key), Py_NewRef(made.ptr())});
    return made;
}

// ---------------------------------------------------------------- value widgets' data

// kw.get(name, default), kw.pop(name, default) and `name in kw` for an
// option name given as a literal, its text made once.
inline nb::object option_of(nb::dict kw, const char *name, nb::handle fallback) {
    return option(kw, name_object(name), fallback);
}

inline nb::object take_option_of(nb::dict kw, PyObject *name, nb::handle fallback) {
    PyObject *value = nullptr;
    check(PyDict_Pop(kw.ptr(), name, &value));
    return value ? nb::steal(value) : nb::borrow(fallback);
}

inline nb::object take_option_of(nb::dict kw, const char *name, nb::handle fallback) {
    return take_option_of(kw, name_object(name), fallback);
}

inline bool has_option_of(nb::dict kw, const char *name) {
    return check(PyDict_Contains(kw.ptr(), name_object(name))) != 0;
}

// The caller's `data` option (written into in place), else a new dictionary.
// None counts as not given.
// A new one is made at the size a value widget's data reaches (a slider's
// eighteen items), so filling it never grows it: the widget copies it into
// its own data dictionary and lets it go.
inline nb::object data_option(nb::dict kw) {
    constexpr Py_ssize_t value_widget_items = 20;
    nb::object data = option_of(kw, "data", Py_None);
    if (data.is_none()) return steal_checked(_PyDict_NewPresized(value_widget_items));
    return data;
}


// data[key] = value with the key's text made once.
inline void put(nb::handle data, const char *key, nb::handle value) { set_item(data, name_object(key), value); }
inline void put(nb::handle data, PyObject *key, nb::handle value) { set_item(data, key, value); }

struct Option {
    PyObject *key;
    nb::object fallback;  // the default, made for this call
    Option(const char *name, nb::object fallback) : key(name_object(name)), fallback(std::move(fallback)) {}
    Option(PyObject *name, nb::object fallback) : key(name), fallback(std::move(fallback)) {}
};

// data[key] = kwargs.get(key, default) for each option, in the order given.
inline void read_options(nb::handle data, nb::dict kw, std::initializer_list<Option> options) {
    for (const Option &o : options) set_item(data, o.key, kit::option(kw, o.key, o.fallback));
}

// vuetify(template, **options, handlers={key: handler}), the class read from
// the module namespace. With `keeps_widget` the handler, a closure made
// before the widget, gets it in its widget slot.
inline nb::object widget_with_handler(const char *template_text, Keywords options, const char *key,
                                      nb::handle handler, bool keeps_widget = true) {
    nb::dict handlers;
    set_item(handlers, name_object(key), handler);
    std::vector<std::pair<const char *, nb::handle>> named(options);
    named.emplace_back("handlers", handlers);
    nb::object widget = make_widget(template_object(template_text), named);
    if (keeps_widget) set_widget(handler, widget);
    return widget;
}

inline nb::object empty_text() { return nb::str(""); }
inline nb::object no() { return nb::bool_(false); }
inline nb::object yes() { return nb::bool_(true); }

}  // namespace kit::input
