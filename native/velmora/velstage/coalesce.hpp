// One send per change.
//
// Building a widget pushes it more than once before the sender runs (a
// table: once when it registers, once more when its table dictionary is
// installed) and the page send that follows carries it again; each copy
// would be encoded, sent and merged by the browser. Items are encoded when
// sent, so a later frame carries its components as they are then: an
// earlier frame that only holds components the later one holds too shows
// the browser nothing the later one does not, and is dropped. Only frames
// without mutations are dropped, and only while no other item for the same
// socket came between (a command may name a component it expects there).
//
// Every function here runs with the channel's lock held.
#pragma once

#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "module.hpp"

namespace velstage::coalesce {

// Per socket, the component frames waiting in the queue since the last
// other item for it (entries, strong references), and the entries a later
// frame made redundant: those are not sent.
struct Runs {
    std::unordered_map<PyObject *, std::vector<PyObject *>> pending;
    std::unordered_set<PyObject *> redundant;
    // per socket, the entry queued last for it (only compared, never read:
    // while it is the last of its run, the run holds it)
    std::unordered_map<PyObject *, PyObject *> last;
};

inline Runs &runs() {
    static Runs &r = *new Runs();
    return r;
}

// A queue entry: (socket, func, data).
inline bool is_entry(PyObject *entry) { return PyTuple_Check(entry) && PyTuple_GET_SIZE(entry) == 3; }

// The components of a frame that may be dropped for a later one (a dict of
// them, borrowed), or nullptr.
inline PyObject *droppable_components(PyObject *data) {
    if (!PyDict_Check(data)) return nullptr;
    PyObject *mutations = PyDict_GetItemWithError(data, names().mutations.ptr());
    PyObject *components = mutations ? PyDict_GetItemWithError(data, names().components.ptr()) : nullptr;
    if (PyErr_Occurred()) throw nb::python_error();
    if (!mutations || !components || !PyDict_Check(components)) return nullptr;
    if (!(PyList_Check(mutations) || PyTuple_Check(mutations)) || PySequence_Fast_GET_SIZE(mutations) != 0)
        return nullptr;
    return components;
}

inline bool covered_by(PyObject *earlier_entry, PyObject *later_components) {
    PyObject *components = droppable_components(PyTuple_GET_ITEM(earlier_entry, 2));
    if (!components || PyDict_GET_SIZE(components) == 0) return false;
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(components, &pos, &k, &v))
        if (!kit::check(PyDict_Contains(later_components, k))) return false;
    return true;
}

// A socket's run is scanned for every frame queued for it: kept short, an
// entry past the limit is simply sent.
constexpr std::size_t max_pending_run = 32;

// Nothing is in the queue: whatever was recorded as waiting there left it
// by another way than the sender (which checks what it takes at once), so
// it is held no longer.
inline void forget_everything_pending() {
    Runs gone;
    std::swap(gone, runs());
    for (auto &[socket, entries] : gone.pending)
        for (PyObject *e : entries) Py_DECREF(e);
    for (PyObject *e : gone.redundant) Py_DECREF(e);
}

// The same record to send: the very dict, or one holding the same objects
// under the same keys (a push makes a new one from the same record).
inline bool same_record(PyObject *a, PyObject *b) {
    if (a == b) return true;
    if (!PyDict_CheckExact(a) || !PyDict_CheckExact(b) || PyDict_GET_SIZE(a) != PyDict_GET_SIZE(b)) return false;
    Py_ssize_t pa = 0, pb = 0;
    PyObject *ka, *va, *kb, *vb;
    while (PyDict_Next(a, &pa, &ka, &va) && PyDict_Next(b, &pb, &kb, &vb))
        if (ka != kb || va != vb) return false;
    return true;
}

// A component frame that the frame queued last for its socket, still
// waiting, carries whole: the same records, as the same objects. That frame
// is encoded when it is sent, so it shows the browser exactly what this one
// would, at the very same place among the socket's frames: this one is not
// queued (a widget written many times while the sender is busy goes out once).
inline bool repeats_last_waiting(PyObject *entry) {
    if (!is_entry(entry) || !equals(PyTuple_GET_ITEM(entry, 1), names().server_mutation)) return false;
    PyObject *mine = droppable_components(PyTuple_GET_ITEM(entry, 2));
    if (!mine || PyDict_GET_SIZE(mine) == 0) return false;
    Runs &r = runs();
    PyObject *socket = PyTuple_GET_ITEM(entry, 0);
    auto run = r.pending.find(socket);
    auto last = r.last.find(socket);
    if (run == r.pending.end() || run->second.empty() || last == r.last.end() || last->second != run->second.back())
        return false;
    PyObject *theirs = droppable_components(PyTuple_GET_ITEM(run->second.back(), 2));
    if (!theirs || PyDict_GET_SIZE(theirs) != PyDict_GET_SIZE(mine)) return false;
    Py_ssize_t pos = 0;
    PyObject *cid, *record;
    while (PyDict_Next(mine, &pos, &cid, &record)) {
        PyObject *held = PyDict_GetItemWithError(theirs, cid);
        if (!held) {
            if (PyErr_Occurred()) throw nb::python_error();
            return false;
        }
        if (!same_record(held, record)) return false;
    }
    return true;
}

inline bool anything_pending() { return !runs().pending.empty() || !runs().redundant.empty(); }

inline void forget_pending(PyObject *socket) {
    Runs &r = runs();
    r.last.erase(socket);
    auto run = r.pending.find(socket);
    if (run == r.pending.end()) return;
    std::vector<PyObject *> entries = std::move(run->second);
    r.pending.erase(run);
    for (PyObject *e : entries) Py_DECREF(e);
}

// After an entry went into the queue.
inline void note_queued(nb::handle entry) {
    if (!is_entry(entry.ptr())) return;
    PyObject *socket = PyTuple_GET_ITEM(entry.ptr(), 0);
    runs().last[socket] = entry.ptr();
    PyObject *components = equals(PyTuple_GET_ITEM(entry.ptr(), 1), names().server_mutation)
                               ? droppable_components(PyTuple_GET_ITEM(entry.ptr(), 2))
                               : nullptr;
    if (!components) {
        forget_pending(socket);
        return;
    }
    // an empty frame cannot be covered, and hides nothing a later one shows
    if (PyDict_GET_SIZE(components) == 0) return;
    Runs &r = runs();
    std::vector<PyObject *> &run = r.pending[socket];
    for (auto e = run.begin(); e != run.end();) {
        if (!covered_by(*e, components)) {
            ++e;
            continue;
        }
        r.redundant.insert(*e);  // takes over the run's reference
        e = run.erase(e);
    }
    if (run.size() >= max_pending_run) {
        Py_DECREF(run.front());
        run.erase(run.begin());
    }
    run.push_back(Py_NewRef(entry.ptr()));
}

// After note_queued failed on an entry whose data cannot be looked into: it
// is simply sent, and ends the run of its socket.
inline void forget_run_of(nb::handle entry) {
    if (is_entry(entry.ptr())) forget_pending(PyTuple_GET_ITEM(entry.ptr(), 0));
}

// The sender took an entry from the queue: it is being sent now, unless a
// later frame made it redundant.
inline bool taken_is_redundant(nb::handle entry) {
    Runs &r = runs();
    if (auto dropped = r.redundant.find(entry.ptr()); dropped != r.redundant.end()) {
        r.redundant.erase(dropped);
        Py_DECREF(entry.ptr());
        return true;
    }
    if (!is_entry(entry.ptr())) return false;
    auto run = r.pending.find(PyTuple_GET_ITEM(entry.ptr(), 0));
    if (run == r.pending.end()) return false;
    std::vector<PyObject *> &entries = run->second;
    for (auto e = entries.begin(); e != entries.end(); ++e) {
        if (*e != entry.ptr()) continue;
        entries.erase(e);
        Py_DECREF(entry.ptr());
        break;
    }
    if (entries.empty()) r.pending.erase(run);
    return false;
}

}  // namespace velstage::coalesce
