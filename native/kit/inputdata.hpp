// What the value widgets (slider, radio, digitfield, switch, rate, upload,
// huechooser, rowpicker) add to inputwidget.hpp: their data is the caller's
// `data` dictionary extended in place, every known option written under its
// own name in a fixed order with a default made anew for each call (so two
// widgets never share a list); the widget object is made with one handler.
// Option names and templates are string literals, made into text objects once.
//
//   namespace id = kit::inputdata;
//   nb::object data = id::data_option(kw);
//   id::read_options(data, kw, {{"disabled", id::no()}, {"size", id::empty_text()},
//                               {"value", nb::list()}});
//   return id::widget_with_handler(kTemplate, {{"data", data}}, "onchange", handler);
#pragma once

#include <nanobind/nanobind.h>

#include <initializer_list>
#include <unordered_map>

#include "errors.hpp"
#include "inputwidget.hpp"

namespace kit::inputdata {
namespace nb = nanobind;

// The caller's `data` option (written into in place), else a new dictionary.
// None counts as not given.
inline nb::object data_option(nb::dict kw) {
    nb::object data = input::get(kw, "data", Py_None);
    if (data.is_none()) return nb::dict();
    return data;
}

// The text object of a string literal (an option name, a template), made
// once per literal: widgets are built often and these never change. Names
// are interned, so dictionary lookups compare them by identity.
inline PyObject *literal_text(const char *text, bool intern) {
    static auto &cache = *new std::unordered_map<const char *, PyObject *>();
    auto found = cache.find(text);
    if (found != cache.end()) return found->second;
    PyObject *made = check(intern ? PyUnicode_InternFromString(text) : PyUnicode_FromString(text));
    cache.emplace(text, made);
    return made;
}

inline PyObject *name_object(const char *name) { return literal_text(name, true); }
inline nb::handle template_object(const char *text) { return literal_text(text, false); }

// data[key] = value, through the mapping protocol (a caller's mapping of any
// kind gets the interpreter's own error when it refuses the item).
inline void put(nb::handle data, const char *key, nb::handle value) {
    check(PyObject_SetItem(data.ptr(), name_object(key), value.ptr()));
}

// kwargs.get(key, default)
inline nb::object option(nb::dict kw, const char *key, nb::handle fallback) {
    PyObject *value = nullptr;
    check(PyDict_GetItemRef(kw.ptr(), name_object(key), &value));
    if (value) return nb::steal(value);
    return nb::borrow(fallback);
}

struct Option {
    const char *key;
    nb::object fallback;  // the default, made for this call
};

// data[key] = kwargs.get(key, default) for each option, in the order given.
inline void read_options(nb::handle data, nb::dict kw, std::initializer_list<Option> options) {
    for (const Option &o : options) put(data, o.key, option(kw, o.key, o.fallback));
}

// vuetify(template, **options, handlers={key: handler}), the class read from
// the module namespace. With `keeps_widget` the handler, a closure made
// before the widget, gets it in its widget slot.
inline nb::object widget_with_handler(const char *template_text, input::Keywords options, const char *key,
                                      nb::handle handler, bool keeps_widget = true) {
    nb::dict handlers, rest;
    handlers[key] = handler;
    rest["handlers"] = handlers;
    nb::object widget = input::make_widget(template_object(template_text), options, rest);
    if (keeps_widget) input::set_widget(handler, widget);
    return widget;
}

inline nb::object empty_text() { return nb::str(""); }
inline nb::object no() { return nb::bool_(false); }
inline nb::object yes() { return nb::bool_(true); }

}  // namespace kit::inputdata
