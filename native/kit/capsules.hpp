// Tables of C entry points that one module publishes for the others in a
// capsule (modules never link each other: they meet at run time).
#pragma once

#include <Python.h>

namespace kit {

// The table that `module` publishes as its attribute `attribute` in a
// capsule named `capsule_name`, importing the module; null when the module
// or its capsule is missing (the caller then takes the ordinary way).
inline const void *published_table(const char *module, const char *attribute, const char *capsule_name) {
    PyObject *loaded = PyImport_ImportModule(module);
    PyObject *capsule = loaded ? PyObject_GetAttrString(loaded, attribute) : nullptr;
    void *table = capsule ? PyCapsule_GetPointer(capsule, capsule_name) : nullptr;
    Py_XDECREF(capsule);
    Py_XDECREF(loaded);
    if (!table) PyErr_Clear();
    return table;
}

}  // namespace kit
