// ObservableDict: a dict that tells its owner of every change
// (`prop_changed` for an item, `update` for a batch). Attribute access
// reaches the items, except for names starting with "_".
#pragma once

#include "module.hpp"

namespace velstage::observable {

inline nb::object owner_of(nb::handle self) {
    return nb::steal(kit::check(PyObject_GenericGetAttr(self.ptr(), names()._owner.ptr())));
}

inline nb::object dict_type() { return nb::borrow(reinterpret_cast<PyObject *>(&PyDict_Type)); }

// __init__(self, owner, dict_value=None): the owner, then the items given
// as keywords to the owner's dict update, as `self.update(**dict_value)`.
inline nb::object init(kit::Call &c) {
    kit::check(PyObject_GenericSetAttr(c[0].ptr(), names()._owner.ptr(), c[1].ptr()));
    if (equals(c[2], Py_None)) return nb::none();
    nb::dict kwargs;
    // **dict_value: a mapping with text keys, as a call needs
    // (a lookup that fails other than by AttributeError propagates, as in a call)
    if (!PyDict_Check(c[2].ptr()) && !kit::optional_attr(c[2], "keys").is_valid())
        kit::raise(PyExc_TypeError, "argument after ** must be a mapping, not %s", Py_TYPE(c[2].ptr())->tp_name);
    kit::check(PyDict_Merge(kwargs.ptr(), c[2].ptr(), 1));
    for (auto [k, v] : kwargs)
        if (!PyUnicode_Check(k.ptr())) kit::raise(PyExc_TypeError, "keywords must be strings");
    call_with(c[1].attr("update"), nb::tuple(), kwargs);
    return nb::none();
}

inline nb::object set_item_told(kit::Call &c) {
    kit::check(PyDict_SetItem(c[0].ptr(), c[1].ptr(), c[2].ptr()));
    owner_of(c[0]).attr("prop_changed")(c[1], c[2]);
    return nb::none();
}

// A missing key reads as None.
inline nb::object get_item(kit::Call &c) {
    PyObject *value = nullptr;
    if (kit::check(PyDict_GetItemRef(c[0].ptr(), c[1].ptr(), &value))) return nb::steal(value);
    return nb::none();
}

inline nb::object set_attr(kit::Call &c) {
    if (PyUnicode_Check(c[1].ptr()) && truthy(c[1].attr("startswith")("_")))
        kit::check(PyObject_GenericSetAttr(c[0].ptr(), c[1].ptr(), c[2].ptr()));
    else
        set_item(c[0], c[1], c[2]);
    return nb::none();
}

inline nb::object update(kit::Call &c) {
    nb::list args;
    args.append(c[0]);
    for (nb::handle a : c.varargs(1)) args.append(a);
    call_with(dict_type().attr("update"), nb::tuple(args), c[2]);
    call_with(owner_of(c[0]).attr("update"), nb::tuple(), c[2]);
    return nb::none();
}

inline void define_observable_dict(nb::module_ &m) {
    nb::object cls = make_class("ObservableDict", "ObservableDict", nb::make_tuple(dict_type()));
    kit::method(cls, "__init__", {kit::arg("self"), kit::arg("owner"), kit::arg("dict_value", nb::none())}, init);
    kit::method(cls, "__setitem__", {kit::arg("self"), kit::arg("key"), kit::arg("value")}, set_item_told);
    kit::method(cls, "__getitem__", {kit::arg("self"), kit::arg("key")}, get_item);
    kit::method(cls, "__getattr__", {kit::arg("self"), kit::arg("name")},
                [](kit::Call &c) -> nb::object { return item(c[0], c[1]); });
    kit::method(cls, "__setattr__", {kit::arg("self"), kit::arg("name"), kit::arg("value")}, set_attr);
    kit::method(cls, "update", {kit::arg("self"), kit::var_args("args"), kit::var_kwargs("kwargs")}, update);
    m.attr("ObservableDict") = cls;
}

}  // namespace velstage::observable
