// The local-storage bridge: `localStorage()` (the server core's
// LocalStorage), `storage` (the reporting client's own, bound at import)
// and `testit`, a component whose handlers mirror the browser's reports.
#pragma once

#include "module.hpp"

namespace velstage::storage {

// The items a report carries go to the mirror and to the client's storage,
// which takes them as what the tab holds already (nothing is written back).
inline void store_reported(nb::handle mirror, nb::handle data, bool sync) {
    nb::list pairs(data.attr("items")());
    if (sync) mirror.attr("clear")();
    nb::dict reported;
    for (nb::handle pair : pairs) set_item(mirror, item(pair, nb::int_(0)), item(pair, nb::int_(1)));
    for (nb::handle pair : pairs) set_item(reported, item(pair, nb::int_(0)), item(pair, nb::int_(1)));
    uses().storage().attr("merge_reported")(reported);
    nb::list keys;
    for (nb::handle pair : pairs) keys.append(item(pair, nb::int_(0)));
    console(nb::str(sync ? "LocalStorage 同步到后端:" : "LocalStorage 设置:"), keys);
}

// The browser's reports change this component's mirror and the reporting
// client's own storage (`storage`, kept per client). They never reach
// `store`, which every client shares, and their values are never printed.
// Captures: the mirror, the handler's own event name.
inline nb::object handle_local_storage(kit::Call &c) {
    const Names &n = names();
    nb::handle mirror = c.capture(0), own_key = c.capture(1);
    nb::handle event = c[0];
    nb::object type = event.attr("get")("type");
    if (type.is_none()) type = nb::borrow(own_key);
    bool sync = equals(type, n.localStorage_sync);
    if (sync || equals(type, n.localStorage_set)) {
        store_reported(mirror, event.attr("get")("data", nb::dict()), sync);
    } else if (equals(type, n.localStorage_clear)) {
        mirror.attr("clear")();
        console(nb::str("LocalStorage 已清除"));
    }
    return nb::none();
}

inline nb::object mirror_get(nb::handle self, nb::handle key, nb::handle fallback) {
    return nb::borrow(self).attr(names()._data).attr("get")(key, fallback);
}

// The read-only view of the mirror that testit returns.
inline nb::object mirror_view(nb::handle mirror) {
    nb::object cls = make_class("LocalStorageProps", "testit.<locals>.LocalStorageProps", nb::make_tuple());
    kit::method(cls, "__init__", {kit::arg("self"), kit::arg("data")}, [](kit::Call &k) -> nb::object {
        kit::check(PyObject_SetAttr(k[0].ptr(), names()._data.ptr(), k[1].ptr()));
        return nb::none();
    });
    kit::method(cls, "get", {kit::arg("self"), kit::arg("key"), kit::arg("default", nb::none())},
                [](kit::Call &k) { return mirror_get(k[0], k[1], k[2]); });
    kit::method(cls, "__getattr__", {kit::arg("self"), kit::arg("name")},
                [](kit::Call &k) { return mirror_get(k[0], k[1], Py_None); });
    kit::method(cls, "__getitem__", {kit::arg("self"), kit::arg("key")},
                [](kit::Call &k) { return mirror_get(k[0], k[1], Py_None); });
    for (const char *view : {"items", "keys", "values"})
        kit::method(cls, view, {kit::arg("self")}, [](kit::Call &k) {
            return k[0].attr(names()._data).attr(k.capture(0))();
        }, nullptr, {nb::str(view)});
    return cls(mirror);
}

inline nb::object testit(kit::Call &) {
    nb::dict mirror;
    nb::dict table;
    for (nb::handle key : {names().localStorage_sync, names().localStorage_set, names().localStorage_clear})
        table[key] = closure("testit", "handle_localStorage_events", {kit::arg("event")},
                             {mirror, nb::borrow(key)}, handle_local_storage);
    uses().getcm()().attr("add_component")("testit", nb::dict(), "handlers"_a = table);
    return mirror_view(mirror);
}

inline void define_local_storage(nb::module_ &m) {
    kit::def(m, "localStorage", {}, [](kit::Call &) { return uses().LocalStorage()(); },
             "\n    创建一个 LocalStorage 实例\n\n    返回:\n        LocalStorage 实例\n    ");
}

// The client storage of the server core, bound once at import.
inline void bind_storage(nb::module_ &m) { m.attr("storage") = uses().get_storage()(); }

inline void define_testit(nb::module_ &m) { kit::def(m, "testit", {kit::var_kwargs("kwargs")}, testit); }

}  // namespace velstage::storage
