// Page component snapshots: a page's components dropped from the current
// client's manager (`clear_page_cm`), or put back as the process-wide
// templates hold them (`restore_page_cm`).
#pragma once

#include "module.hpp"
#include "pages.hpp"

namespace velstage::snapshots {

// The main page's name is its own key, while other names go through `prefixed`, so the result can
// be compared directly with the page field of a component record.
inline nb::object page_key(nb::handle pagename) {
    if (equals(pagename, names().main)) return nb::borrow(pagename);
    return kit::pages::prefixed(pagename);
}

// A deletion that fails ends the loop, which leaves the ids after it in place.
inline void remove_ids(nb::handle components, const nb::list &ids) {
    for (nb::handle cid : ids) kit::check(PyObject_DelItem(components.ptr(), cid.ptr()));
}

inline nb::object clear_page_cm(kit::Call &c) {
    nb::object key = page_key(c[0]);
    nb::object components = uses().getcm()().attr("components");
    nb::list doomed;
    // Walks a list made from the items, and deletes only after the loop, so the mapping never
    // changes size under the iteration.
    for (nb::handle pair : nb::list(components.attr("items")())) {
        nb::object record = item(pair, nb::int_(1));
        if (equals(item(record, names().page), key)) doomed.append(item(record, names().id));
    }
    remove_ids(components, doomed);
    return nb::none();
}

// Walks only what the client already holds for this page: a component with a template is replaced
// by a fresh copy, one without is dropped. Templates the client lacks are not added.
inline nb::object restore_page_cm(kit::Call &c) {
    const Names &n = names();
    nb::object key = page_key(c[0]);
    nb::object templates = uses().cm().attr("components");
    nb::list pool(templates.attr("keys")());
    nb::object deepcopy = uses().copy().attr("deepcopy");
    nb::object components = uses().getcm()().attr("components");
    nb::list doomed;
    for (nb::handle pair : nb::list(components.attr("items")())) {
        nb::object cid = item(pair, nb::int_(0));
        nb::object record = item(pair, nb::int_(1));
        if (!equals(item(record, n.page), key)) continue;
        if (contains(pool, cid)) {
            // a copy the browser has not seen: the next refresh sends it
            nb::object restored = deepcopy(item(templates, cid));
            // The flag is set on the deep copy, so the shared template keeps its own value.
            if (PyDict_Check(restored.ptr())) set_item(restored, n.sent, Py_False);
            set_item(components, cid, restored);
        } else {
            // Collects the record's own id, not the mapping key, so the two must agree for the
            // deletion below to find the entry.
            doomed.append(item(record, n.id));
        }
    }
    remove_ids(components, doomed);
    return nb::none();
}

inline void define_snapshots(nb::module_ &m) {
    kit::def(m, "clear_page_cm", {kit::arg("pagename")}, clear_page_cm);
    kit::def(m, "restore_page_cm", {kit::arg("pagename")}, restore_page_cm);
}

}  // namespace velstage::snapshots
