// Page keys. The main script's page is "main"; a page of the pages folder
// is keyed by "second_" and its page name, and where a key marks the page a
// component belongs to, the "/" between folder and file is written "___"
// ("reports/daily" -> "second_reports___daily"). Two shared pseudo-pages
// carry components that show on every page.
//
// Texts are combined and tested with Python's own operations (`+`,
// str.replace, str.startswith), so a name that is not text fails with the
// interpreter's error.
#pragma once

#include <nanobind/nanobind.h>

#include "errors.hpp"
#include "pyutil.hpp"

namespace kit::pages {
namespace nb = nanobind;

// Interned once, never released.
struct Texts {
    PyObject *prefix = interned("second_");
    PyObject *folder_mark = interned("___");
    PyObject *header_page = interned("second_system_custom_header");
    PyObject *footer_page = interned("second_system_custom_footer");
};

inline const Texts &texts() {
    static const Texts &t = *new Texts();
    return t;
}

inline nb::handle prefix() { return texts().prefix; }
inline nb::handle folder_mark() { return texts().folder_mark; }
inline nb::handle header_page() { return texts().header_page; }
inline nb::handle footer_page() { return texts().footer_page; }

// "second_" + name, the name as it is.
inline nb::object prefixed(nb::handle name) { return steal_checked(PyNumber_Add(prefix().ptr(), name.ptr())); }

// name.replace("/", "___")
inline nb::object folder_form(nb::handle name) { return nb::borrow(name).attr("replace")("/", folder_mark()); }

// key.startswith("second_")
inline bool has_prefix(nb::handle key) { return truthy(nb::borrow(key).attr("startswith")(prefix())); }

// The page name behind a key: without its leading "second_", every "___"
// turned back into "/".
inline nb::object page_name_of(nb::handle key) {
    nb::object name = nb::borrow(key);
    if (has_prefix(name))
        name = steal_checked(PySequence_GetSlice(name.ptr(), PyUnicode_GET_LENGTH(prefix().ptr()), PY_SSIZE_T_MAX));
    return name.attr("replace")(folder_mark(), "/");
}

// One of the two shared pseudo-pages: an event on one of their components
// leaves the current page as it was.
inline bool is_shared_pseudo_page(nb::handle page) {
    // a text of another length is neither (most pages: "main")
    PyObject *p = page.ptr();
    if (PyUnicode_CheckExact(p) && PyUnicode_GET_LENGTH(p) != PyUnicode_GET_LENGTH(footer_page().ptr()) &&
        PyUnicode_GET_LENGTH(p) != PyUnicode_GET_LENGTH(header_page().ptr()))
        return false;
    return equals(page, footer_page()) || equals(page, header_page());
}

// The two shared pseudo-pages, header first, for code that is not C++.
inline nb::tuple pseudo_pages() { return nb::make_tuple(header_page(), footer_page()); }

}  // namespace kit::pages
