// What the layout widgets share: random id prefixes, the 24-unit column
// width rule, and the slot-container steps (register one widget object,
// hand out one slot context per mount element). The names a module takes
// from the core (kit::import_names, read again at every call through
// kit::global) and option reading are pyutil.hpp's.
//
// Values from options are turned into text the way format(value, "") does
// and combined with Python's own operators where an operation may fail on
// odd values, so the caller sees the interpreter's own error.
#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <vector>

#include "errors.hpp"
#include "function.hpp"
#include "pyutil.hpp"
#include "types.hpp"

namespace kit::layout {
namespace nb = nanobind;

// ---------------------------------------------------------------- text

// str.strip()'s ASCII white space at both ends.
inline std::string strip(const std::string &s) {
    const char *ws = " \t\n\r\f\v";
    auto first = s.find_first_not_of(ws);
    if (first == std::string::npos) return "";
    return s.substr(first, s.find_last_not_of(ws) - first + 1);
}

// ---------------------------------------------------------------- the container stack

// The current manager's stack of open containers (getcm().container_stack,
// getcm read from the module's namespace at every call): a container
// pushes its id (or slot entry) on entering and pops it on leaving, and a
// widget made meanwhile is mounted in the top one.
inline nb::object container_stack() { return global("getcm")().attr("container_stack"); }

// ---------------------------------------------------------------- ids

// The first eight characters of a fresh uuid4 in its canonical text form,
// drawn through the module's `uuid`.
inline std::string random_prefix() {
    nb::object id = global("uuid").attr("uuid4")();
    return utf8_of(text_of(id)).substr(0, 8);
}

// ---------------------------------------------------------------- widths

// The 24-unit width rule: one Python int per column, in column order. A
// whole number n shares 24 equally (the first 24 % n get one more); a
// sequence of weights gets int(w / total * 24) for every weight but the
// last, which takes what is left, so the widths add up to 24.
inline std::vector<nb::object> equal_widths(nb::handle cols) {
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(cols.ptr(), &overflow);
    if (n == -1 && PyErr_Occurred()) throw nb::python_error();
    if (n == 0 && !overflow) raise(PyExc_ZeroDivisionError, "integer division or modulo by zero");
    if (overflow) raise(PyExc_OverflowError, "cannot fit 'int' into an index-sized integer");
    std::vector<nb::object> widths;
    if (n < 0) return widths;
    long long base = 24 / n, extra = 24 % n;
    widths.reserve(static_cast<std::size_t>(n));
    for (long long i = 0; i < n; ++i) widths.push_back(nb::int_(base + (i < extra ? 1 : 0)));
    return widths;
}

inline std::vector<nb::object> weighted_widths(nb::handle cols) {
    Py_ssize_t count = PyObject_Size(cols.ptr());
    if (count < 0) throw nb::python_error();
    nb::object total = nb::module_::import_("builtins").attr("sum")(cols);
    nb::object weights = steal_checked(PySequence_List(cols.ptr()));
    std::vector<nb::object> widths;
    if (count == 0) return widths;
    nb::object allocated = nb::int_(0), units = nb::int_(24);
    for (Py_ssize_t i = 0; i + 1 < count && i < PyList_GET_SIZE(weights.ptr()); ++i) {
        nb::object share = steal_checked(PyNumber_TrueDivide(PyList_GET_ITEM(weights.ptr(), i), total.ptr()));
        nb::object scaled = steal_checked(PyNumber_Multiply(share.ptr(), units.ptr()));
        nb::object width = steal_checked(PyNumber_Long(scaled.ptr()));
        allocated = steal_checked(PyNumber_Add(allocated.ptr(), width.ptr()));
        widths.push_back(width);
    }
    widths.push_back(steal_checked(PyNumber_Subtract(units.ptr(), allocated.ptr())));
    return widths;
}

// A `cols` the width rule cannot use (neither a whole number nor a sized
// sequence of numbers): the TypeError names the widget and the argument,
// and keeps the interpreter's own text after that and as its cause.
[[noreturn]] inline void raise_bad_cols(const char *widget, nb::handle cols, nb::python_error &e) {
    e.restore();
    nb::object cause = fetch_error();
    nb::object text = text_of(cause);
    nb::object exc = steal_checked(PyObject_CallFunction(
        PyExc_TypeError, "N", PyUnicode_FromFormat("%s(): cols must be a whole number or a sequence of numbers, "
                                                   "not %s: %U", widget, Py_TYPE(cols.ptr())->tp_name, text.ptr())));
    PyException_SetCause(exc.ptr(), cause.release().ptr());
    raise_object(exc);
}

// `widget` names the calling factory in the error for a `cols` of the wrong type.
inline std::vector<nb::object> col_widths(nb::handle cols, const char *widget) {
    if (PyLong_Check(cols.ptr())) return equal_widths(cols);
    try {
        return weighted_widths(cols);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_TypeError)) throw;
        raise_bad_cols(widget, cols, e);
    }
}

// ---------------------------------------------------------------- widgets

// vuetify(template, data=data)
inline nb::object make_widget(const std::string &tpl, nb::handle data) {
    return global("vuetify")(py_text(tpl), nb::arg("data") = data);
}

// vuetify(template)
inline nb::object make_bare_widget(const std::string &tpl) { return global("vuetify")(py_text(tpl)); }

// vuetify(template, data=data, **options); a `data` among the options is
// the interpreter's "multiple values" error, before anything is registered.
inline nb::object make_widget_with_options(const std::string &tpl, nb::handle data, nb::dict options) {
    if (has_option(options, "data"))
        raise(PyExc_TypeError, "vuetify() got multiple values for keyword argument 'data'");
    nb::object fn = global("vuetify");
    nb::tuple args = nb::make_tuple(py_text(tpl));
    nb::dict kw;
    kw["data"] = data;
    check(PyDict_Update(kw.ptr(), options.ptr()));
    return steal_checked(PyObject_Call(fn.ptr(), args.ptr(), kw.ptr()));
}

// inner_context(owner_cid, index, sec_id), through `class_name` of the module.
inline nb::object slot_context(nb::handle owner_id, nb::handle index, nb::handle sec_id,
                               const char *class_name = "inner_context") {
    return global(class_name)(owner_id, index, sec_id);
}

// The last step of the slot-container pattern for widgets whose contexts
// carry the slot id as both index and sec_id.
inline nb::list slot_contexts(nb::handle widget, const std::vector<std::string> &slot_ids,
                              const char *class_name = "inner_context") {
    nb::object owner = widget.attr("id");
    nb::list out;
    for (const std::string &id : slot_ids) {
        nb::str sid = py_text(id);
        out.append(slot_context(owner, sid, sid, class_name));
    }
    return out;
}

// ---------------------------------------------------------------- item managers

// `index < 0 or index >= count` with the interpreter's comparisons, then the
// message the layout widgets' item managers give.
inline void check_item_index(nb::handle index, Py_ssize_t count) {
    nb::object zero = nb::int_(0), size = nb::int_(count);
    bool below = check(PyObject_RichCompareBool(index.ptr(), zero.ptr(), Py_LT)) != 0;
    if (below || check(PyObject_RichCompareBool(index.ptr(), size.ptr(), Py_GE)) != 0) {
        raise_text(PyExc_IndexError, "Item index " + formatted_utf8(index) + " out of range");
    }
}

// The item manager that collapse and carousel keep as the widget's `items`:
// `parent_res` (the widget object), `item_ids` (the very list in the widget
// data) and `items`, one item per id made by `make_item(owner id, item id,
// position)`. Indexing is range-checked with no counting from the end;
// `add` is reserved: it makes nothing and returns the last item or None.
struct ItemManagerShape {
    const char *name;
    nb::object (*make_item)(nb::handle owner_id, nb::handle item_id, std::size_t position);
    bool with_len;
    const char *add_title_default;  // nullptr: add() takes no parameter
};

inline nb::object manager_items(nb::handle self) { return self.attr("items"); }

inline nb::object item_manager_class(nb::module_ &m, const ItemManagerShape &shape) {
    using kit::arg;
    std::string qualname = shape.name;
    nb::object module_name = m.attr("__name__");
    auto make_item = shape.make_item;
    nb::dict ns;
    ns["__init__"] = class_function(
        qualname, module_name, "__init__", {arg("self"), arg("parent_res"), arg("item_ids")},
        [make_item](Call &c) -> nb::object {
            nb::handle self = c[0], parent = c[1], ids = c[2];
            self.attr("parent_res") = parent;
            self.attr("item_ids") = ids;
            nb::list items;
            self.attr("items") = items;
            nb::object owner = parent.attr("id");
            std::size_t i = 0;
            for (nb::handle id : ids) items.append(make_item(owner, id, i++));
            return nb::none();
        });
    ns["__getitem__"] = class_function(qualname, module_name, "__getitem__", {arg("self"), arg("index")},
                                       [](Call &c) -> nb::object {
                                           nb::object items = manager_items(c[0]);
                                           Py_ssize_t n = PyObject_Size(items.ptr());
                                           if (n < 0) throw nb::python_error();
                                           check_item_index(c[1], n);
                                           return steal_checked(PyObject_GetItem(items.ptr(), c[1].ptr()));
                                       });
    std::vector<Param> add_params = {arg("self")};
    if (shape.add_title_default) add_params.push_back(arg("title", nb::str(shape.add_title_default)));
    ns["add"] = class_function(qualname, module_name, "add", std::move(add_params), [](Call &c) -> nb::object {
        nb::object items = manager_items(c[0]);
        Py_ssize_t n = PyObject_Size(items.ptr());
        if (n < 0) throw nb::python_error();
        if (n == 0) return nb::none();
        return steal_checked(PySequence_GetItem(items.ptr(), n - 1));
    });
    if (shape.with_len)
        ns["__len__"] = class_function(qualname, module_name, "__len__", {arg("self")}, [](Call &c) -> nb::object {
            Py_ssize_t n = PyObject_Size(manager_items(c[0]).ptr());
            if (n < 0) throw nb::python_error();
            return nb::int_(static_cast<long long>(n));
        });
    return new_class(shape.name, nb::none(), ns, qualname, module_name);
}

}  // namespace kit::layout
