// config.cp, the current page key: one value for the whole process, read by
// the dispatcher at every event. A worker job marks its thread's context so
// that there it reads the job's own page instead (see Config in main.py).
// A data descriptor in C: the process's value is read with one context
// variable lookup and one attribute read, no Python frame.
#include <nanobind/nanobind.h>

namespace nb = nanobind;

namespace {

struct PageKeyObject {
    PyObject_HEAD
    PyObject *var;          // the context variable that says which value this context reads
    PyObject *process;      // its value where the process's value is read
    PyObject *jobs;         // its value in a job that reads its own page
    PyObject *job_page;     // called there: the job's page key
    PyObject *storage;      // the attribute of the instance that holds the process's value
};

PageKeyObject *as_page_key(PyObject *self) { return reinterpret_cast<PageKeyObject *>(self); }

PyObject *page_key_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    static const char *keywords[] = {"var", "process", "jobs", "job_page", "storage", nullptr};
    PyObject *var, *process, *jobs, *job_page, *storage;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOOU:PageKey", const_cast<char **>(keywords), &var, &process,
                                     &jobs, &job_page, &storage))
        return nullptr;
    if (!PyContextVar_CheckExact(var)) {
        PyErr_Format(PyExc_TypeError, "PageKey() var must be a context variable, not %.200s", Py_TYPE(var)->tp_name);
        return nullptr;
    }
    if (!PyCallable_Check(job_page)) {
        PyErr_Format(PyExc_TypeError, "PageKey() job_page must be callable, not %.200s",
                     Py_TYPE(job_page)->tp_name);
        return nullptr;
    }
    PyObject *self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    PageKeyObject *p = as_page_key(self);
    p->var = Py_NewRef(var);
    p->process = Py_NewRef(process);
    p->jobs = Py_NewRef(jobs);
    p->job_page = Py_NewRef(job_page);
    p->storage = Py_NewRef(storage);
    PyUnicode_InternInPlace(&p->storage);
    return self;
}

int page_key_traverse(PyObject *self, visitproc visit, void *arg) {
    PageKeyObject *p = as_page_key(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(p->var);
    Py_VISIT(p->process);
    Py_VISIT(p->jobs);
    Py_VISIT(p->job_page);
    Py_VISIT(p->storage);
    return 0;
}

int page_key_clear(PyObject *self) {
    PageKeyObject *p = as_page_key(self);
    Py_CLEAR(p->var);
    Py_CLEAR(p->process);
    Py_CLEAR(p->jobs);
    Py_CLEAR(p->job_page);
    Py_CLEAR(p->storage);
    return 0;
}

void page_key_dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    page_key_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

// What the context variable holds in the running context (a new reference),
// or null with an error (also for a descriptor cleared by the collector).
PyObject *context_says(PageKeyObject *p) {
    if (!p->var) {
        PyErr_SetString(PyExc_RuntimeError, "the current page's descriptor was cleared");
        return nullptr;
    }
    PyObject *value = nullptr;
    if (PyContextVar_Get(p->var, p->process, &value) < 0) return nullptr;
    return value;
}

PyObject *page_key_get(PyObject *self, PyObject *obj, PyObject *) {
    if (!obj || obj == Py_None) return Py_NewRef(self);
    PageKeyObject *p = as_page_key(self);
    PyObject *says = context_says(p);
    if (!says) return nullptr;
    if (says == p->process) {
        Py_DECREF(says);
        return PyObject_GetAttr(obj, p->storage);
    }
    if (says == p->jobs) {
        Py_DECREF(says);
        return PyObject_CallNoArgs(p->job_page);
    }
    return says;  // what the job set itself
}

int page_key_set(PyObject *self, PyObject *obj, PyObject *value) {
    PageKeyObject *p = as_page_key(self);
    if (!value) {
        PyErr_SetString(PyExc_AttributeError, "the current page cannot be deleted");
        return -1;
    }
    PyObject *says = context_says(p);
    if (!says) return -1;
    bool process_only = says == p->process;
    Py_DECREF(says);
    if (PyObject_SetAttr(obj, p->storage, value) < 0) return -1;
    if (process_only) return 0;
    // a job's own page change is what it reads next
    PyObject *token = PyContextVar_Set(p->var, value);
    if (!token) return -1;
    Py_DECREF(token);
    return 0;
}

PyType_Slot page_key_slots[] = {
    {Py_tp_new, reinterpret_cast<void *>(page_key_new)},
    {Py_tp_dealloc, reinterpret_cast<void *>(page_key_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void *>(page_key_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(page_key_clear)},
    {Py_tp_descr_get, reinterpret_cast<void *>(page_key_get)},
    {Py_tp_descr_set, reinterpret_cast<void *>(page_key_set)},
    {Py_tp_doc, const_cast<char *>(
                    "PageKey(var, process, jobs, job_page, storage)\n--\n\n"
                    "The current page key as an attribute: where the context variable `var` holds\n"
                    "`process` (its default), the instance's attribute `storage`; where it holds\n"
                    "`jobs`, job_page(); otherwise what it holds. A write goes to `storage`, and to\n"
                    "`var` too where that does not hold `process`.")},
    {0, nullptr},
};

PyType_Spec page_key_layout = {"velmora.vl_core._pagekey.PageKey", sizeof(PageKeyObject), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, page_key_slots};

}  // namespace

NB_MODULE(_pagekey, m) {
    PyObject *type = PyType_FromModuleAndSpec(m.ptr(), &page_key_layout, nullptr);
    if (!type) throw nb::python_error();
    if (PyModule_AddObjectRef(m.ptr(), "PageKey", type) < 0) {
        Py_DECREF(type);
        throw nb::python_error();
    }
    Py_DECREF(type);
}
