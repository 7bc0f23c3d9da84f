// velmora.vl_api.backup: myparse narrows a text step by step to the part
// between marker strings; calls chain, each working on the previous result.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>  // kit::method casts the class qualname

#include "errors.hpp"
#include "function.hpp"
#include "pyutil.hpp"

namespace nb = nanobind;

namespace {

Py_ssize_t find_from(nb::handle text, nb::handle marker, nb::handle from = nb::handle()) {
    nb::object found = from.is_valid() ? text.attr("find")(marker, from) : text.attr("find")(marker);
    Py_ssize_t index = PyLong_AsSsize_t(found.ptr());
    if (index == -1 && PyErr_Occurred()) throw nb::python_error();
    return index;
}

nb::object slice_of(nb::handle text, Py_ssize_t begin, nb::handle end) {
    nb::object first = nb::int_(begin);
    nb::object range = nb::steal(kit::check(PySlice_New(first.ptr(), end.ptr(), nullptr)));
    return nb::steal(kit::check(PyObject_GetItem(text.ptr(), range.ptr())));
}

nb::object parse_init(kit::Call &c) {
    nb::handle self = c[0], text = c[1];
    self.attr("source") = text;
    self.attr("extracted_text") = text;
    return nb::none();
}

// An end marker that does not occur behind the start leaves the extraction
// running to the end of the text, as an empty end marker does.
nb::object parse_x(kit::Call &c) {
    nb::handle self = c[0], start = c[1], end = c[2];
    nb::object text = self.attr("extracted_text");
    Py_ssize_t s = kit::truthy(start) ? find_from(text, start) : 0;
    nb::object e;
    if (kit::truthy(end)) {
        nb::object from = nb::int_(s);
        Py_ssize_t found = find_from(text, end, from);
        if (found >= 0) e = nb::int_(found);
    } else {
        e = nb::int_(kit::length(text));
    }
    nb::object result;
    if (s == -1) result = nb::str("");
    else result = slice_of(text, s + kit::length(start), e.is_valid() ? e : nb::none());
    self.attr("extracted_text") = result;
    return nb::borrow(self);
}

nb::object parse_text(kit::Call &c) { return c[0].attr("extracted_text"); }

void define_myparse(nb::module_ &m) {
    nb::dict namespace_;
    namespace_["__module__"] = m.attr("__name__");
    namespace_["__qualname__"] = nb::str("myparse");
    nb::handle type = reinterpret_cast<PyObject *>(&PyType_Type);
    nb::object cls = type(nb::str("myparse"), nb::tuple(), namespace_);
    auto self = kit::arg("self");
    kit::method(cls, "__init__", {self, kit::arg("text")}, parse_init);
    kit::method(cls, "x", {self, kit::arg("start"), kit::arg("end", nb::str(""))}, parse_x);
    kit::method(cls, "text", {self}, parse_text);
    m.attr("myparse") = cls;
}

}  // namespace

NB_MODULE(backup, m) { define_myparse(m); }
