// Opaque keys for local files, so the browser can load a file as
// "/media/<key>" without ever naming a path. One map per process.
//
// Entries expire: the server refuses an expired key (`resolve`), and files
// the map created itself (temp=True) are swept once they expire, at most once
// per `cleanup_interval` seconds during registrations and at interpreter exit,
// so temporary pictures do not pile up on disk.
#include <nanobind/nanobind.h>

#include <nanobind/stl/string.h>

#include "function.hpp"
#include "pyutil.hpp"
#include "types.hpp"

namespace nb = nanobind;

namespace {

struct Std {
    nb::object os_path_exists, os_path_getmtime, os_remove, time_time, md5, uuid4;
};

// Leaked on purpose: a static destructor would run after the interpreter is gone.
Std &stdlib() {
    static Std &s = *[] {
        nb::module_ os_path = nb::module_::import_("os.path");
        return new Std{os_path.attr("exists"),
                   os_path.attr("getmtime"),
                   nb::module_::import_("os").attr("remove"),
                   nb::module_::import_("time").attr("time"),
                   nb::module_::import_("hashlib").attr("md5"),
                   nb::module_::import_("uuid").attr("uuid4")};
    }();
    return s;
}

nb::dict attr_dict(nb::handle self, const char *name) {
    nb::object d = self.attr(name);
    if (!PyDict_Check(d.ptr())) kit::raise(PyExc_TypeError, "FileKeyMap.%s must be a dict", name);
    return nb::borrow<nb::dict>(d);
}

double now() { return nb::cast<double>(stdlib().time_time()); }

nb::object key_for(nb::handle media_file) {
    Std &s = stdlib();
    bool exists = false;
    {
        // A path that cannot be examined counts as missing; an interrupt
        // (KeyboardInterrupt, SystemExit) met on the way still propagates.
        PyObject *r = PyObject_CallOneArg(s.os_path_exists.ptr(), media_file.ptr());
        int truth = r ? PyObject_IsTrue(r) : -1;
        Py_XDECREF(r);
        if (truth < 0) {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
            PyErr_Clear();
        }
        exists = truth == 1;
    }
    if (!exists) return nb::str(s.uuid4());
    nb::object mtime = s.os_path_getmtime(media_file);
    nb::object text = nb::str(media_file) + nb::str("_") + nb::repr(nb::float_(mtime));
    nb::object digest = s.md5(text.attr("encode")("utf-8"));
    return digest.attr("hexdigest")();
}

nb::object init(kit::Call &c) {
    nb::handle self = c[0];
    self.attr("_map") = nb::dict();
    self.attr("_pathkeys") = nb::dict();
    self.attr("cleanup_interval") = c[1];
    self.attr("_next_sweep") = nb::float_(0.0);
    return nb::none();
}

void sweep_if_due(nb::handle self);

nb::object add(kit::Call &c) {
    nb::handle self = c[0], media_file = c[1];
    // Sweep before registering, so a new entry never expires in its own call.
    sweep_if_due(self);
    nb::object key = key_for(media_file);
    nb::dict map = attr_dict(self, "_map");
    if (!map.contains(key)) {
        nb::object expires = nb::float_(now()) + c[2];
        map[key] = nb::make_tuple(media_file, expires, c[3]);
        attr_dict(self, "_pathkeys")[media_file] = key;
    }
    return key;
}

nb::object get(kit::Call &c) {
    nb::dict map = attr_dict(c[0], "_map");
    PyObject *entry = nullptr;
    kit::check(PyDict_GetItemRef(map.ptr(), c[1].ptr(), &entry));
    return entry ? nb::steal(entry) : nb::none();
}

bool is_temporary(nb::handle flag) {
    // Only True itself (or 1) marks a file of ours; a true text does not.
    return kit::equals(flag, Py_True);
}

void forget(nb::handle self, nb::handle key, nb::handle path) {
    nb::dict map = attr_dict(self, "_map");
    if (PyDict_DelItem(map.ptr(), key.ptr()) < 0) PyErr_Clear();
    nb::dict pathkeys = attr_dict(self, "_pathkeys");
    PyObject *current = nullptr;
    if (PyDict_GetItemRef(pathkeys.ptr(), path.ptr(), &current) < 0) {
        PyErr_Clear();
        return;
    }
    // A path registered under several keys keeps naming its newest key.
    if (current) {
        int same = PyObject_RichCompareBool(current, key.ptr(), Py_EQ);
        Py_DECREF(current);
        if (same == 1 && PyDict_DelItem(pathkeys.ptr(), path.ptr()) < 0) PyErr_Clear();
        if (same < 0) PyErr_Clear();
    }
}

void delete_key(nb::handle self, nb::handle key) {
    nb::dict map = attr_dict(self, "_map");
    PyObject *raw = nullptr;
    kit::check(PyDict_GetItemRef(map.ptr(), key.ptr(), &raw));
    if (!raw) return;
    nb::object entry = nb::steal(raw);
    nb::object path = entry[0];
    if (is_temporary(entry[2])) stdlib().os_remove(path);
    forget(self, key, path);
}

nb::object delete_(kit::Call &c) {
    delete_key(c[0], c[1]);
    return nb::none();
}

nb::list expired_keys(nb::handle self, double t) {
    nb::list out;
    nb::dict map = attr_dict(self, "_map");
    // Snapshot first: nothing may change the map while it is walked.
    nb::list items = nb::borrow<nb::list>(kit::steal_checked(PyDict_Items(map.ptr())));
    for (nb::handle item : items) {
        nb::object expires = item[1][1];
        if (nb::cast<double>(expires) < t) out.append(item[0]);
    }
    return out;
}

nb::object cleanup_expired(kit::Call &c) {
    nb::handle self = c[0];
    for (nb::handle key : expired_keys(self, now())) delete_key(self, key);
    return nb::none();
}

// The automatic sweep must never make a registration fail: a file that is
// already gone just loses its entry, any other failure keeps it for later.
void sweep_quietly(nb::handle self, double t) {
    for (nb::handle key : expired_keys(self, t)) {
        try {
            delete_key(self, key);
        } catch (nb::python_error &e) {
            if (!kit::is_ordinary(e)) throw;
            if (e.matches(PyExc_FileNotFoundError)) {
                nb::object entry = attr_dict(self, "_map").attr("get")(key);
                if (!entry.is_none()) forget(self, key, entry[0]);
            }
        }
    }
}

void sweep_if_due(nb::handle self) {
    double t = now();
    nb::object next = nb::getattr(self, "_next_sweep", nb::float_(0.0));
    if (t < nb::cast<double>(next)) return;
    // an interval that cannot be read as a number keeps the default; an
    // interrupt met while reading it propagates
    double interval = 600.0;
    try {
        nb::object given = self.attr("cleanup_interval");
        double d = PyFloat_AsDouble(given.ptr());
        if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
        interval = d;
    } catch (nb::python_error &e) {
        if (!kit::is_ordinary(e)) throw;
    }
    self.attr("_next_sweep") = nb::float_(t + interval);
    sweep_quietly(self, t);
}

nb::object resolve(kit::Call &c) {
    nb::object entry = get(c);
    if (entry.is_none()) return entry;
    if (nb::cast<double>(entry[1]) < now()) return nb::none();
    return entry[0];
}

nb::object sweep_all_temporary(kit::Call &c) {
    nb::handle self = c.capture(0);
    nb::dict map = attr_dict(self, "_map");
    nb::list items = nb::borrow<nb::list>(kit::steal_checked(PyDict_Items(map.ptr())));
    for (nb::handle item : items) {
        if (!is_temporary(item[1][2])) continue;
        try {
            delete_key(self, item[0]);
        } catch (nb::python_error &e) {
            if (!kit::is_ordinary(e)) throw;
        }
    }
    return nb::none();
}

}  // namespace

NB_MODULE(pathkeys, m) {
    nb::dict ns;
    ns["__doc__"] = nb::str("Maps opaque keys to local file paths for \"/media/\" URLs.");
    nb::object cls = kit::new_class("FileKeyMap", nb::none(), ns, "FileKeyMap", m);
    kit::method(cls, "__init__", {kit::arg("self"), kit::arg("cleanup_interval", nb::int_(600))}, init);
    kit::method(cls, "add",
                {kit::arg("self"), kit::arg("media_file"), kit::arg("expiration_time", nb::int_(1200)),
                 kit::arg("temp", nb::bool_(false))},
                add, "Register a file and return its key.");
    kit::method(cls, "get", {kit::arg("self"), kit::arg("key")}, get,
                "The entry (path, expiry time, temporary flag) of a key, or None.");
    kit::method(cls, "delete", {kit::arg("self"), kit::arg("key")}, delete_,
                "Remove a key (and its file when the map created it).");
    kit::method(cls, "_cleanup_expired_keys", {kit::arg("self")}, cleanup_expired);
    kit::method(cls, "resolve", {kit::arg("self"), kit::arg("key")}, resolve,
                "The path of a key that has not expired, or None: what the server may serve.");
    m.attr("FileKeyMap") = cls;
    nb::object shared = cls();
    m.attr("file_key_map") = shared;
    // Temporary files the map created die with the process.
    nb::object at_exit = kit::closure(nb::cast<std::string>(m.attr("__name__")), "", "_remove_temporary_files",
                                      {}, {shared}, sweep_all_temporary);
    nb::module_::import_("atexit").attr("register")(at_exit);
}
