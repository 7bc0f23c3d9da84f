// What the content, media and chart widget modules (markdown, echarts, video,
// icon, image, ...) share on top of the input-widget kit (module namespace,
// options, widget creation): doc strings written as indented blocks, text the
// way an f-string writes it, handle classes made anew per call over one
// component record, and lookups of that record in the current manager.
//
//   NB_MODULE(video, m) {
//       kit::bind_this_module(m);
//       kit::import_names("vl_core", {"getcm", "props"});
//       // members shared by every handle class, made while the module loads
//       members["src"] = kit::content::record_property("video", "src", {"options", "src"});
//   }
//
//   // per call: a new class over the shared members
//   nb::object cls = kit::handle_class("video", kit::content::handle_name, module_name,
//                                      kit::input::global("props"), members);
//   return cls(record);
#pragma once

#include <nanobind/nanobind.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "errors.hpp"
#include "function.hpp"
#include "inputwidget.hpp"
#include "pyutil.hpp"
#include "types.hpp"

namespace kit::content {
namespace nb = nanobind;
namespace in = kit::input;

// ---------------------------------------------------------------- text

// A doc string laid out as in an indented function body: a line break, each
// line indented (an empty line holds the indentation alone), then a line
// break and the indentation again.
inline std::string indented_doc(const std::vector<const char *> &lines, int indent) {
    std::string pad(static_cast<std::size_t>(indent), ' ');
    std::string out = "\n";
    bool first = true;
    for (const char *line : lines) {
        if (!first) out += "\n";
        first = false;
        out += pad;
        out += line;
    }
    out += "\n";
    out += pad;
    return out;
}
inline std::string indented_doc(std::initializer_list<const char *> lines, int indent) {
    return indented_doc(std::vector<const char *>(lines), indent);
}

// The concatenation of the pieces, each written as an f-string writes it
// (texts as they are, everything else through format()).
inline nb::object join_formatted(std::initializer_list<nb::handle> pieces) {
    nb::object out = nb::str("");
    for (nb::handle piece : pieces) {
        nb::object text = PyUnicode_CheckExact(piece.ptr()) ? nb::borrow(piece) : kit::formatted(piece);
        out = steal_checked(PyUnicode_Concat(out.ptr(), text.ptr()));
    }
    return out;
}

inline nb::object concat(nb::handle a, nb::handle b) { return steal_checked(PyUnicode_Concat(a.ptr(), b.ptr())); }

// ---------------------------------------------------------------- calls

// fn(*args, **kwargs); `kwargs` may also be left out or None.
inline nb::object call(nb::handle fn, nb::handle args, nb::handle kwargs = nb::handle()) {
    return kit::call_with(fn, args, kwargs.is_valid() && !kwargs.is_none() ? kwargs : nb::handle());
}

// `fn(*args, **named, **rest)` with the interpreter's error for a keyword given twice.
inline nb::object call_with(nb::handle fn, nb::handle args, in::Keywords named, nb::handle rest = nb::handle()) {
    nb::dict kw = in::call_keywords(fn, named, rest);
    return call(fn, args, kw);
}

// ---------------------------------------------------------------- records

// The name of the handle classes these widgets make per call (kit::handle_class).
inline constexpr const char *handle_name = "myprops";

// getcm().components[handle.id], looked up afresh (KeyError when the current
// manager holds no such record). Work that runs with no tab current (a
// thread that a page's script started: a thread does not carry the tab)
// finds it in its tab's manager, and when none holds it any more (its tab
// has closed, or its page's script ran again: the thread runs on) the
// KeyError says so.
inline nb::object current_record(nb::handle handle) {
    nb::object manager = in::global("getcm")();
    nb::object components = manager.attr("components");
    nb::object id = handle.attr("id");
    PyObject *record = PyObject_GetItem(components.ptr(), id.ptr());
    if (record) return nb::steal(record);
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw nb::python_error();
    // the KeyError kept aside while the other managers are asked
    nb::object missing = nb::steal(PyErr_GetRaisedException());
    nb::object core = steal_checked(PyImport_ImportModule("velmora.vl_core.main"));
    if (!manager.is(core.attr("cm"))) {
        PyErr_SetRaisedException(missing.release().ptr());
        throw nb::python_error();
    }
    // whichever client's manager holds it, as the core finds a record for a push
    nb::object held = steal_checked(PyObject_CallOneArg(core.attr("_holder_of").ptr(), id.ptr()));
    nb::object found = steal_checked(PySequence_GetItem(held.ptr(), 1));
    if (!found.is_none()) return found;
    nb::object said = steal_checked(PyUnicode_FromFormat(
        "%S: no tab shows this widget any more (its tab has closed, or its page's script ran again)", id.ptr()));
    PyErr_SetObject(PyExc_KeyError, said.ptr());
    throw nb::python_error();
}

// The dictionary that holds a record property: the record's "content", then
// each key of `path` but the last.
inline nb::object property_holder(nb::handle handle, const std::vector<std::string> &path) {
    nb::object holder = current_record(handle);
    holder = steal_checked(PyObject_GetItem(holder.ptr(), nb::str("content").ptr()));
    for (std::size_t i = 0; i + 1 < path.size(); ++i)
        holder = steal_checked(PyObject_GetItem(holder.ptr(), nb::str(path[i].c_str()).ptr()));
    return holder;
}

// A property of a per-call handle class whose value lives in the content of
// the handle's record under `path` (one key or a chain of keys); assigning it
// stores the value there and then sends the component (`self.update_cm()`).
inline nb::object record_property(const char *outer, const char *name, std::vector<std::string> path,
                                  const char *getter_doc = nullptr, const char *setter_doc = nullptr) {
    const std::string qualname = local_qualname(outer, handle_name);
    nb::str module(in::module_name().c_str());
    nb::str leaf(path.back().c_str());
    nb::object fget = class_function(
        qualname, module, name, {arg("self")},
        [path](Call &c) -> nb::object {
            nb::object holder = property_holder(c[0], path);
            return steal_checked(PyObject_GetItem(holder.ptr(), c.capture(0).ptr()));
        },
        getter_doc, {leaf});
    nb::object fset = class_function(
        qualname, module, name, {arg("self"), arg("value")},
        [path](Call &c) -> nb::object {
            nb::object holder = property_holder(c[0], path);
            check(PyObject_SetItem(holder.ptr(), c.capture(0).ptr(), c[1].ptr()));
            c[0].attr("update_cm")();
            return nb::none();
        },
        setter_doc, {leaf});
    return make_property(fget, fset);
}

// A method of a per-call handle class ("<outer>.<locals>.myprops.<name>").
inline nb::object handle_method(const char *outer, const char *name, std::vector<Param> params, Impl impl,
                                const char *doc = nullptr) {
    return class_function(local_qualname(outer, handle_name), nb::str(in::module_name().c_str()), name,
                          std::move(params), std::move(impl), doc);
}

}  // namespace kit::content
