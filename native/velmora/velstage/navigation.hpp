// Pages: the registry of page modules (`modules`), opening a page in the
// browser (`openpage`, optionally dropping its components first) and
// reloading the current one.
#pragma once

#include "module.hpp"
#include "pages.hpp"

namespace velstage::navigation {

// ------------------------------------------------------------ the registry

inline void define_modules_registry(nb::module_ &m) {
    nb::object cls = make_class("mymodules", "mymodules", nb::make_tuple());
    // The dict is created per instance, under the same _data attribute that get and add read back.
    kit::method(cls, "__init__", {kit::arg("self")}, [](kit::Call &c) -> nb::object {
        kit::check(PyObject_SetAttr(c[0].ptr(), names()._data.ptr(), nb::dict().ptr()));
        return nb::none();
    });
    kit::method(cls, "get", {kit::arg("self"), kit::arg("pagename")}, [](kit::Call &c) -> nb::object {
        nb::object data = c[0].attr(names()._data);
        // Membership is tested before the lookup, so a page that was never added gives None
        // instead of raising.
        if (contains(data, c[1])) return item(data, c[1]);
        return nb::none();
    });
    kit::method(cls, "add", {kit::arg("self"), kit::arg("pagename"), kit::arg("value")}, [](kit::Call &c) -> nb::object {
        // The name "_data" is special: it swaps the whole registry dict for the value. Any other
        // name becomes a key in the dict, and adding it again replaces the earlier value.
        if (equals(c[1], names()._data)) kit::check(PyObject_SetAttr(c[0].ptr(), names()._data.ptr(), c[2].ptr()));
        else set_item(c[0].attr(names()._data), c[1], c[2]);
        return nb::none();
    });
    m.attr("mymodules") = cls;
    m.attr("modules") = cls();
}

// ------------------------------------------------------------ opening pages

// "reports/daily" -> "second_reports___daily"; "main" stays "main".
inline nb::object reload_key(nb::handle pagename) {
    nb::object key = kit::pages::folder_form(pagename);
    // The test uses the name as given, before the folder form. For "reports/daily" the key is
    // "reports___daily", which then gets its prefix.
    if (equals(pagename, names().main)) return key;
    return kit::pages::prefixed(key);
}

// The current manager's components of the page keyed `key` are dropped.
inline void drop_page_components(nb::handle key) {
    nb::object components = uses().getcm()().attr("components");
    nb::list doomed;
    // Ids are only collected here and deleted in a second loop, so the components are not changed
    // while they are being walked.
    for (nb::handle pair : nb::list(components.attr("items")()))
        if (equals(item(item(pair, nb::int_(1)), names().page), key)) doomed.append(item(pair, nb::int_(0)));
    for (nb::handle cid : doomed) kit::check(PyObject_DelItem(components.ptr(), cid.ptr()));
    uses().gc().attr("collect")();
}

inline nb::object openpage(kit::Call &c) {
    const Names &n = names();
    nb::object pagename = nb::borrow(c[0]);
    // A file name is accepted as well: "daily.py" loses its last three characters and goes on as
    // "daily".
    if (truthy(pagename.attr("endswith")(".py")))
        pagename = item(pagename, nb::slice(nb::none(), nb::int_(-3), nb::none()));
    nb::handle reload = c[2];
    // Compared with True, not tested for truth: a reload of "yes" drops nothing here, yet still
    // travels in the payload. The drop comes before the send, so the old components are gone by
    // the time the browser is told.
    if (equals(reload, Py_True)) drop_page_components(reload_key(pagename));
    bool own_key = equals(pagename, n.main) || equals(pagename, n.header_bar);
    // Only the config's current page takes the prefix; the payload below carries the name without
    // it.
    uses().config().attr("cp") = own_key ? pagename : kit::pages::prefixed(pagename);
    nb::dict payload;
    payload["pagename"] = pagename;
    payload["pagetitle"] = c[1];
    payload["reload"] = reload;
    send("openpage", payload);
    return nb::none();
}

inline nb::object reload_page(kit::Call &) {
    nb::object page = kit::pages::page_name_of(uses().get_context_var()(uses().context_page()));
    // Called through the module's name, so a rebound openpage is the one that runs. With reload
    // true, the module's own openpage drops the page's components before it sends; the title is
    // left at its default.
    uses().openpage()(page, "reload"_a = true);
    return nb::none();
}

inline void define_navigation(nb::module_ &m) {
    kit::def(m, "openpage",
             {kit::arg("pagename"), kit::arg("pagetitle", nb::str("")), kit::arg("reload", nb::bool_(false))},
             openpage);
    kit::def(m, "reload_page", {}, reload_page);
}

}  // namespace velstage::navigation
