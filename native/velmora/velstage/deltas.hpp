// A record sent again with only its widget data.
//
// Most changes a page sees after it is built are writes to a widget's data
// (a label's value, a slider's position), and the record that carries them
// holds a template and options the browser has had since the first send.
// So for each socket the channel remembers, per component id, the items of
// the record it last sent whole except its widget data (content.options.data),
// and that data's items as last sent: a record to send whose other items are
// still those is sent as the items of its data that changed,
// {"set": {key: value, ...}} with "unset": [key, ...] for the keys it no
// longer has, and the front end merges those into the data it holds as a
// whole record's data would be merged (a key not sent is one the whole data
// would have carried unchanged). A data item that is not a plain scalar (a
// list, a dict: it may change in place) is always among those sent. Data the
// memory cannot tell apart key by key (a key that is no text, a dict subclass
// with its own items()) goes as {"data": <its widget data>}, merged the same
// way. Everything else (a new record, a changed template, options or parent,
// an item the memory cannot compare safely) goes whole, as before.
//
// The memory is taken when the frame is encoded, right before it is handed
// to the socket, so it follows the order the browser receives frames in.
// It is forgotten where the browser lets records go or may not have them:
// a component a frame removes, a page a frame removes or reloads, a send that
// failed; a socket that goes away takes its memory along (one that cannot be
// weakly referenced always gets whole records).
#pragma once

#include <algorithm>
#include <unordered_map>
#include <utility>
#include <vector>

#include "frames.hpp"
#include "module.hpp"

namespace velstage::deltas {

// A page rebuilt again and again leaves records the server no longer holds:
// once a socket's memory reaches twice what it held after the last look (at
// least this many), the records its client's manager does not hold any more
// are dropped from it.
constexpr Py_ssize_t kFirstLook = 64;

// Per socket: component id -> (the record's items as last sent whole but its
// data, its data's items as last sent (a list of keys and values) or None
// when they cannot be told apart).
struct Memory {
    nb::object seen;     // dict
    nb::object weakref;  // to the socket; its callback drops the memory
    Py_ssize_t look_at = kFirstLook;  // the size at which records the server let go are dropped
};

inline std::unordered_map<PyObject *, Memory> &memories() {
    static auto &m = *new std::unordered_map<PyObject *, Memory>();
    return m;
}


struct Keys {
    PyObject *id = kit::interned("id"), *type = kit::interned("type"), *page = kit::interned("page"),
             *parent = kit::interned("parent"), *content = kit::interned("content"),
             *initial_data = kit::interned("initial_data"), *options = kit::interned("options"),
             *data = kit::interned("data"), *remove = kit::interned("remove"),
             *remove_page = kit::interned("remove_page"), *openpage = kit::interned("openpage"),
             *reload = kit::interned("reload"), *server_mutation = kit::interned("server_mutation"),
             *set = kit::interned("set"), *unset = kit::interned("unset");
};

inline const Keys &keys() { return kit::leaked<Keys>(); }

inline void forget_socket(PyObject *socket) { memories().erase(socket); }

inline nb::object &forget_callback() {
    static nb::object &callback = *new nb::object(
        closure("", "_forget_socket", {kit::arg("ref")}, {}, [](kit::Call &c) -> nb::object {
            auto &all = memories();
            for (auto it = all.begin(); it != all.end(); ++it) {
                if (it->second.weakref.is(c[0])) {
                    all.erase(it);
                    break;
                }
            }
            return nb::none();
        }));
    return callback;
}

// The socket's memory, made on first use; nullptr for a socket that cannot
// be weakly referenced.
inline Memory *memory_of(PyObject *socket) {
    auto &all = memories();
    if (auto it = all.find(socket); it != all.end()) return &it->second;
    PyObject *ref = PyWeakref_NewRef(socket, forget_callback().ptr());
    if (!ref) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
        PyErr_Clear();
        return nullptr;
    }
    Memory m{nb::steal(kit::check(PyDict_New())), nb::steal(ref)};
    return &all.emplace(socket, std::move(m)).first->second;
}

// The components dict of the manager of the client whose socket this is
// (a new reference), or invalid when no client has it.
inline nb::object components_of_client_with(PyObject *socket) {
    nb::object pools = uses().socket_pools(), managers = uses().cm_pools();
    if (!PyDict_Check(pools.ptr()) || !PyDict_Check(managers.ptr())) return {};
    Py_ssize_t pos = 0;
    PyObject *client, *s;
    while (PyDict_Next(pools.ptr(), &pos, &client, &s)) {
        if (s != socket) continue;
        PyObject *manager = PyDict_GetItemWithError(managers.ptr(), client);
        if (!manager) {
            if (PyErr_Occurred()) throw nb::python_error();
            return {};
        }
        nb::object components = kit::optional_attr(manager, "components");
        if (components.is_valid() && PyDict_Check(components.ptr())) return components;
        return {};
    }
    return {};
}

// Records neither the socket's client nor the start-up manager hold any
// more are forgotten (the whole memory, for a socket no client has).
inline void drop_records_let_go(PyObject *socket, Memory &m) {
    PyObject *seen = m.seen.ptr();
    nb::object mine = components_of_client_with(socket);
    nb::object shared = kit::optional_attr(uses().cm(), "components");
    if (!mine.is_valid()) {
        PyDict_Clear(seen);
    } else {
        nb::object ids = nb::steal(kit::check(PyDict_Keys(seen)));
        for (nb::handle cid : ids) {
            if (kit::check(PyDict_Contains(mine.ptr(), cid.ptr()))) continue;
            if (shared.is_valid() && PyDict_Check(shared.ptr()) && kit::check(PyDict_Contains(shared.ptr(), cid.ptr())))
                continue;
            kit::check(PyDict_DelItem(seen, cid.ptr()));
        }
    }
    m.look_at = std::max(kFirstLook, 2 * PyDict_GET_SIZE(seen));
}

// ------------------------------------------------------------ what is compared

// A value the memory holds as it is: it cannot change behind its back.
inline bool is_plain_scalar(PyObject *v) {
    return v == Py_None || PyBool_Check(v) || PyLong_CheckExact(v) || PyFloat_CheckExact(v) ||
           PyUnicode_CheckExact(v);
}

// The same value as JSON writes it: the same object, or equal scalars of the
// same type (1, 1.0 and True are equal in Python and differ in JSON).
inline bool same_scalar(PyObject *a, PyObject *b) {
    if (a == b) return true;
    if (Py_TYPE(a) != Py_TYPE(b)) return false;
    return kit::check(PyObject_RichCompareBool(a, b, Py_EQ)) == 1;
}

// A single value for the memory: a scalar as it is, and one that goes out
// as `true` whatever it holds (a handler function) as Ellipsis; invalid for
// anything else.
inline PyObject *remembered_value(PyObject *v) {
    if (is_plain_scalar(v)) return v;
    if (kit::frames::written_as_true(v)) return Py_Ellipsis;
    return nullptr;
}

// A value for the memory: a single value as above, a dict of them (a slot's
// parent, a widget's handler table) as a tuple of its keys and values;
// invalid for anything else.
inline nb::object remembered(PyObject *v) {
    if (PyObject *single = remembered_value(v)) return nb::borrow(single);
    if (!PyDict_CheckExact(v)) return {};
    nb::object items = nb::steal(kit::check(PyTuple_New(2 * PyDict_GET_SIZE(v))));
    Py_ssize_t pos = 0, i = 0;
    PyObject *k, *x;
    while (PyDict_Next(v, &pos, &k, &x)) {
        PyObject *single = PyUnicode_CheckExact(k) ? remembered_value(x) : nullptr;
        if (!single) return {};
        PyTuple_SET_ITEM(items.ptr(), i++, Py_NewRef(k));
        PyTuple_SET_ITEM(items.ptr(), i++, Py_NewRef(single));
    }
    return items;
}

// A record's parts that a data-only send concerns: its own items in order
// (the six of a whole record) and the dictionaries down to its widget data.
struct RecordParts {
    static constexpr std::size_t kItems = 6;
    PyObject *keys[kItems] = {}, *values[kItems] = {};
    PyObject *content = nullptr, *options = nullptr, *data = nullptr;
};

// The dictionaries under a record's content; false when it has no widget
// data dict where the front end merges one.
inline bool data_parts(RecordParts &p) {
    const Keys &k = keys();
    if (!p.content || !PyDict_CheckExact(p.content)) return false;
    // the same record's content and options, push after push (leaked, like the keys);
    // borrowed: the record holds them
    static kit::KeptItems<2> &in_content = *new kit::KeptItems<2>(), &in_options = *new kit::KeptItems<2>();
    p.options = in_content.item(p.content, k.options).ptr();
    if (!p.options || !PyDict_CheckExact(p.options)) return false;
    p.data = in_options.item(p.options, k.data).ptr();
    return p.data && PyDict_Check(p.data);
}

// The parts of a whole record (all borrowed); false when it has no widget
// data dict where the front end merges one, or is not a record as the core
// makes them (such a record always goes whole).
inline bool parts_of(PyObject *cid, PyObject *wire, RecordParts &p) {
    const Keys &k = keys();
    if (!PyDict_CheckExact(wire) || PyDict_GET_SIZE(wire) != RecordParts::kItems) return false;
    // the front end keeps a record under its own id
    PyObject *id = PyDict_GetItemWithError(wire, k.id);
    if (!id && PyErr_Occurred()) throw nb::python_error();
    if (!id || !PyUnicode_CheckExact(id) || !same_scalar(id, cid)) return false;
    Py_ssize_t pos = 0;
    for (std::size_t i = 0; i < RecordParts::kItems; ++i) PyDict_Next(wire, &pos, &p.keys[i], &p.values[i]);
    p.content = PyDict_GetItemWithError(wire, k.content);
    if (!p.content && PyErr_Occurred()) throw nb::python_error();
    return data_parts(p);
}

// The parts of the record the server core would send as
// {"id": id, "type": ..., "page": ..., "parent": ..., "content": ...,
// "initial_data": ...} (`items`, borrowed, in that order), as parts_of
// reads that dict.
inline bool parts_of_items(PyObject *cid, PyObject *const items[RecordParts::kItems], RecordParts &p) {
    const Keys &k = keys();
    PyObject *id = items[0];
    if (!PyUnicode_CheckExact(id) || !same_scalar(id, cid)) return false;
    PyObject *const order[RecordParts::kItems] = {k.id, k.type, k.page, k.parent, k.content, k.initial_data};
    for (std::size_t i = 0; i < RecordParts::kItems; ++i) {
        p.keys[i] = order[i];
        p.values[i] = items[i];
    }
    p.content = items[4];
    return data_parts(p);
}

// visit(key, value) for every item of the record a data-only send leaves
// as it is, in order: the record's own, its content's, then (after
// visit(options key, nullptr)) its options'. False as soon as visit is.
template <class Visit>
inline bool each_kept_item(const RecordParts &p, Visit &&visit) {
    const Keys &k = keys();
    for (std::size_t i = 0; i < RecordParts::kItems; ++i)
        if (p.keys[i] != k.content && !visit(p.keys[i], p.values[i])) return false;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(p.content, &pos, &key, &value))
        if (key != k.options && !visit(key, value)) return false;
    if (!visit(k.options, nullptr)) return false;
    pos = 0;
    while (PyDict_Next(p.options, &pos, &key, &value))
        if (key != k.data && !visit(key, value)) return false;
    return true;
}

// What the memory holds of a record: its kept items as a list of keys and
// remembered values; invalid when one of them cannot be remembered.
inline nb::object shape_of(const RecordParts &p) {
    nb::object shape = nb::steal(kit::check(PyList_New(0)));
    bool whole = each_kept_item(p, [&](PyObject *key, PyObject *value) {
        nb::object v = value ? remembered(value) : nb::none();
        if (!v.is_valid()) return false;
        kit::check(PyList_Append(shape.ptr(), key));
        kit::check(PyList_Append(shape.ptr(), v.ptr()));
        return true;
    });
    return whole ? shape : nb::object();
}

// The remembered value `was` stands for `value` now.
inline bool still(PyObject *was, PyObject *value) {
    if (!value) return was == Py_None;
    if (PyObject *single = remembered_value(value)) return !PyTuple_CheckExact(was) && same_scalar(was, single);
    if (!PyDict_CheckExact(value) || !PyTuple_CheckExact(was) || PyTuple_GET_SIZE(was) != 2 * PyDict_GET_SIZE(value))
        return false;
    Py_ssize_t pos = 0, i = 0;
    PyObject *k, *x;
    while (PyDict_Next(value, &pos, &k, &x)) {
        PyObject *single = PyUnicode_CheckExact(k) ? remembered_value(x) : nullptr;
        if (!single || !same_scalar(PyTuple_GET_ITEM(was, i), k) || !same_scalar(PyTuple_GET_ITEM(was, i + 1), single))
            return false;
        i += 2;
    }
    return true;
}

// The record's kept items are still those of the shape remembered.
inline bool same_shape(PyObject *was, const RecordParts &p) {
    Py_ssize_t i = 0, n = PyList_GET_SIZE(was);
    bool same = each_kept_item(p, [&](PyObject *key, PyObject *value) {
        if (i + 2 > n || !same_scalar(PyList_GET_ITEM(was, i), key) || !still(PyList_GET_ITEM(was, i + 1), value))
            return false;
        i += 2;
        return true;
    });
    return same && i == n;
}

// ------------------------------------------------------------ widget data, key by key

// A data item the memory does not hold (it may change in place): always sent.
inline PyObject *changing() { return Py_NotImplemented; }

inline PyObject *held_as(PyObject *v) { return is_plain_scalar(v) ? v : changing(); }

// The browser changed items of the record's data itself (fields bound to
// them, which an event of the record then reports): what was last sent of
// them is not what the tab holds any more, so the next send of the record
// carries them whatever they hold. Else a value the app sets back to the one
// last sent (a field it clears, a slider it keeps in place) would not be
// sent, and the tab would keep its own. `keys` is a sequence of texts.
inline void forget_items_of(PyObject *socket, PyObject *cid, PyObject *keys) {
    auto &all = memories();
    auto it = all.find(socket);
    if (it == all.end()) return;
    PyObject *was = PyDict_GetItemWithError(it->second.seen.ptr(), cid);
    if (!was) {
        if (PyErr_Occurred()) throw nb::python_error();
        return;
    }
    if (!PyTuple_CheckExact(was) || PyTuple_GET_SIZE(was) != 2) return;
    PyObject *values = PyTuple_GET_ITEM(was, 1);
    if (!PyList_CheckExact(values)) return;  // its whole data goes next time anyway
    nb::object hold_values = nb::borrow(values), wanted = nb::steal(kit::check(PySequence_Fast(keys, "keys")));
    for (Py_ssize_t j = 0; j < PySequence_Fast_GET_SIZE(wanted.ptr()); ++j) {
        PyObject *key = PySequence_Fast_GET_ITEM(wanted.ptr(), j);
        if (!PyUnicode_Check(key)) continue;
        for (Py_ssize_t i = 0; i + 1 < PyList_GET_SIZE(values); i += 2) {
            PyObject *held = PyList_GET_ITEM(values, i);
            if (PyUnicode_CheckExact(held) && kit::equals(held, key)) {
                PyList_SetItem(values, i + 1, Py_NewRef(changing()));
                break;
            }
        }
    }
}

// Data whose items are what the dict holds (the encoder writes them so).
inline bool items_walkable(PyObject *data) {
    return PyDict_CheckExact(data) || kit::frames::items_are_dicts_own(Py_TYPE(data));
}

// The data's items as the memory holds them: a list [key, value or
// changing(), ...] in the data's order; None when they cannot be told apart
// key by key.
inline nb::object values_of(PyObject *data) {
    if (!items_walkable(data)) return nb::none();
    nb::object values = nb::steal(kit::check(PyList_New(2 * PyDict_GET_SIZE(data))));
    Py_ssize_t pos = 0, i = 0;
    PyObject *k, *v;
    while (PyDict_Next(data, &pos, &k, &v)) {
        if (!PyUnicode_CheckExact(k)) return nb::none();
        PyList_SET_ITEM(values.ptr(), i++, Py_NewRef(k));
        PyList_SET_ITEM(values.ptr(), i++, Py_NewRef(held_as(v)));
    }
    return values;
}

// What the memory holds of a record: (shape, data values).
inline nb::object entry_of(nb::handle shape, nb::handle values) {
    return nb::steal(kit::check(PyTuple_Pack(2, shape.ptr(), values.ptr())));
}

// The item was sent with this value last and has it still.
inline bool unchanged(PyObject *was, PyObject *v) {
    return was != changing() && is_plain_scalar(v) && same_scalar(was, v);
}

// {"set": set} with "unset": gone when there is any.
inline nb::object data_changes(nb::handle set, nb::handle gone) {
    nb::object delta = nb::steal(kit::check(PyDict_New()));
    kit::check(PyDict_SetItem(delta.ptr(), keys().set, set.ptr()));
    if (gone.is_valid()) kit::check(PyDict_SetItem(delta.ptr(), keys().unset, gone.ptr()));
    return delta;
}

// The changes when the data has other keys than last time (or in another
// order): compared by key, and the memory made anew in the data's order.
inline nb::object changes_by_key(PyObject *values, PyObject *data) {
    nb::object was_by_key = nb::steal(kit::check(PyDict_New()));
    for (Py_ssize_t i = 0; i + 1 < PyList_GET_SIZE(values); i += 2)
        kit::check(PyDict_SetItem(was_by_key.ptr(), PyList_GET_ITEM(values, i), PyList_GET_ITEM(values, i + 1)));
    nb::object set = nb::steal(kit::check(PyDict_New()));
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(data, &pos, &k, &v)) {
        if (!PyUnicode_CheckExact(k)) return {};
        PyObject *was = PyDict_GetItemWithError(was_by_key.ptr(), k);
        if (!was && PyErr_Occurred()) throw nb::python_error();
        if (!was || !unchanged(was, v)) kit::check(PyDict_SetItem(set.ptr(), k, v));
    }
    nb::object gone;
    pos = 0;
    while (PyDict_Next(was_by_key.ptr(), &pos, &k, &v)) {
        if (kit::check(PyDict_Contains(data, k))) continue;
        if (!gone.is_valid()) gone = nb::steal(kit::check(PyList_New(0)));
        kit::check(PyList_Append(gone.ptr(), k));
    }
    nb::object now = values_of(data);
    kit::check(PyList_SetSlice(values, 0, PyList_GET_SIZE(values), now.ptr()));
    return data_changes(set, gone);
}

// The data has the keys of `values` (what was last sent), in their order.
inline bool same_keys_in_order(PyObject *values, PyObject *data) {
    if (PyList_GET_SIZE(values) != 2 * PyDict_GET_SIZE(data)) return false;
    Py_ssize_t pos = 0, i = 0;
    PyObject *k, *v;
    while (PyDict_Next(data, &pos, &k, &v)) {
        PyObject *held = PyList_GET_ITEM(values, i);
        if (held != k && !(PyUnicode_CheckExact(k) && same_scalar(held, k))) return false;
        i += 2;
    }
    return true;
}

// changed(key, value) for each item of the data (with the keys of
// `values`, in order) that is to be sent, as the memory learns it.
template <class Changed>
inline void learn_changes_in_order(PyObject *values, PyObject *data, Changed &&changed) {
    Py_ssize_t pos = 0, i = 1;
    PyObject *k, *v;
    while (PyDict_Next(data, &pos, &k, &v)) {
        PyObject *was = PyList_GET_ITEM(values, i);
        if (!unchanged(was, v)) {
            changed(k, v);
            PyObject *now = held_as(v);
            if (now != was) PyList_SetItem(values, i, Py_NewRef(now));
        }
        i += 2;
    }
}

// The record's data as the items that changed since `values` (what was last
// sent, learnt from it): {"set": {...}} and "unset": [...] when keys went.
// Invalid when the data cannot be told apart key by key (`values` is then
// replaced whole by the caller). Data keeps its keys and their order from
// send to send, so they are compared in order first.
inline nb::object changes_since(PyObject *values, PyObject *data) {
    if (!items_walkable(data)) return {};
    // checked in order before anything is learnt: a key elsewhere compares by key
    if (!same_keys_in_order(values, data)) return changes_by_key(values, data);
    nb::object set = nb::steal(kit::check(PyDict_New()));
    learn_changes_in_order(values, data, [&](PyObject *k, PyObject *v) { kit::check(PyDict_SetItem(set.ptr(), k, v)); });
    return data_changes(set, nb::object());
}

// A record whose items but its data the browser holds: its changed data
// items, else its whole data ({"data": ...}); the memory learns what went.
inline nb::object data_record(PyObject *seen, PyObject *cid, PyObject *was, PyObject *data) {
    PyObject *values = PyTuple_GET_ITEM(was, 1);
    if (PyList_CheckExact(values)) {
        nb::object delta = changes_since(values, data);
        if (delta.is_valid()) return delta;
    }
    kit::check(PyDict_SetItem(seen, cid, entry_of(PyTuple_GET_ITEM(was, 0), values_of(data)).ptr()));
    nb::object delta = nb::steal(kit::check(PyDict_New()));
    kit::check(PyDict_SetItem(delta.ptr(), keys().data, data));
    return delta;
}

// ------------------------------------------------------------ frames

// What the socket's memory `seen` says of one record a frame carries, asked
// once: the browser holds its items but its data as they are now (it goes
// as its data), and its data has the keys last sent in their order (its
// changed items are written straight from the record, without the dicts a
// frame of several records is made of). Learns nothing until it is sent.
class HeldRecord {
public:
    // `parts`: the record's, when it has them (read again when it is sent:
    // its own items and content must live as long as this; the dictionaries
    // under them are held here). `alone`: the record is all the frame
    // carries (a push), whose entry is read through what was kept of the
    // memory last time.
    HeldRecord(nb::handle seen, nb::handle cid, const RecordParts *parts, bool alone = false)
        : seen_(nb::borrow(seen)), cid_(nb::borrow(cid)), parts_(parts) {
        if (parts) {
            options_ = nb::borrow(parts->options);
            data_ = nb::borrow(parts->data);
        }
        if (!PyUnicode_CheckExact(cid.ptr())) return;
        static kit::KeptItems<4> &in_seen = *new kit::KeptItems<4>();  // leaked, like the keys
        nb::object was = alone ? in_seen.item(seen, cid) : kit::dict_item(seen, cid);
        if (!was.is_valid()) return;
        was_ = std::move(was);
        PyObject *entry = was_.ptr();
        same_shape_ = parts && PyTuple_CheckExact(entry) && PyTuple_GET_SIZE(entry) == 2 &&
                      PyList_CheckExact(PyTuple_GET_ITEM(entry, 0)) && same_shape(PyTuple_GET_ITEM(entry, 0), *parts);
        if (!same_shape_) return;
        PyObject *values = PyTuple_GET_ITEM(entry, 1);
        data_only_ = PyList_CheckExact(values) && items_walkable(parts->data) && same_keys_in_order(values, parts->data);
    }

    // The browser holds the record (it has been sent to this socket and not let go).
    bool held() const { return was_.is_valid(); }
    bool goes_as_data() const { return same_shape_; }
    bool data_only() const { return data_only_; }

    // What the frame carries of the record: its data's changes when it goes
    // as its data, else `wire` as given; the memory learns what goes.
    nb::object sent(PyObject *wire) {
        if (same_shape_) return data_record(seen_.ptr(), cid_.ptr(), was_.ptr(), data_.ptr());
        nb::object shape = parts_ ? shape_of(*parts_) : nb::object();
        if (shape.is_valid()) {
            kit::check(PyDict_SetItem(seen_.ptr(), cid_.ptr(), entry_of(shape, values_of(data_.ptr())).ptr()));
        } else if (PyDict_DelItem(seen_.ptr(), cid_.ptr()) < 0) {
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw nb::python_error();
            PyErr_Clear();
        }
        return nb::borrow(wire);
    }

    // The changed data items (data_only()) as a frame's text after
    // `mutations`; the memory learns what goes, as sent() has it learn.
    nb::object data_text(nb::handle socket, nb::handle mutations);

    // The text of a frame carrying `mutations` and the record alone
    // (`components`, {cid: wire}); the memory learns what goes.
    nb::object frame_text(nb::handle socket, nb::handle mutations, nb::handle components, PyObject *wire);

private:
    nb::object seen_, cid_, was_, options_, data_;
    const RecordParts *parts_;
    bool same_shape_ = false, data_only_ = false;
};

// The components of a frame for this socket: each record whose other items
// the browser holds already as its changed data alone, the rest as given.
// The memory learns what goes.
inline nb::object components_for(PyObject *seen, PyObject *components) {
    if (!PyDict_CheckExact(components)) return nb::borrow(components);
    nb::object out;  // made at the first record sent as its data
    Py_ssize_t pos = 0;
    PyObject *cid, *wire;
    Py_ssize_t index = 0;
    while (PyDict_Next(components, &pos, &cid, &wire)) {
        nb::object hold_cid = nb::borrow(cid), hold_wire = nb::borrow(wire);
        RecordParts parts;
        bool has_parts = PyUnicode_CheckExact(cid) && parts_of(cid, wire, parts);
        HeldRecord held(seen, cid, has_parts ? &parts : nullptr);
        if (held.goes_as_data() && !out.is_valid()) {
            // the records before this one go as they are
            out = nb::steal(kit::check(PyDict_New()));
            Py_ssize_t p = 0;
            PyObject *c, *w;
            for (Py_ssize_t i = 0; i < index && PyDict_Next(components, &p, &c, &w); ++i)
                kit::check(PyDict_SetItem(out.ptr(), c, w));
        }
        nb::object sent = held.sent(wire);
        if (out.is_valid()) kit::check(PyDict_SetItem(out.ptr(), cid, sent.ptr()));
        ++index;
    }
    return out.is_valid() ? out : nb::borrow(components);
}

// What a frame's mutations take away from the browser: a removed component,
// the components of a removed page.
inline void forget_removed(PyObject *seen, PyObject *mutations) {
    if (!PyList_Check(mutations) || PyList_GET_SIZE(mutations) == 0) return;
    const Keys &k = keys();
    nb::object list = nb::borrow(mutations);
    for (nb::handle m : list) {
        if (!PyDict_Check(m.ptr())) continue;
        PyObject *kind = PyDict_GetItemWithError(m.ptr(), k.type);
        if (!kind && PyErr_Occurred()) throw nb::python_error();
        if (!kind || !PyUnicode_Check(kind)) continue;
        if (kit::equals(kind, k.remove)) {
            PyObject *id = PyDict_GetItemWithError(m.ptr(), k.id);
            if (!id) {
                if (PyErr_Occurred()) throw nb::python_error();
                continue;
            }
            // the front end takes the id as text
            nb::object text = kit::steal_checked(PyObject_Str(id));
            if (PyDict_DelItem(seen, text.ptr()) < 0) {
                if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw nb::python_error();
                PyErr_Clear();
            }
        } else if (kit::equals(kind, k.remove_page)) {
            PyDict_Clear(seen);  // its records are not told apart here: all go whole next time
        }
    }
}

// After a frame's text was written from the socket's memory `seen`: what
// its mutations take away is forgotten, and records the server let go are
// dropped once the memory has grown enough.
inline void after_frame(nb::handle socket, nb::handle seen, nb::handle mutations) {
    forget_removed(seen.ptr(), mutations.ptr());
    // looked up again: the encoder may have run Python code that dropped it
    Memory *m = memory_of(socket.ptr());
    if (m && m->seen.is(seen) && PyDict_GET_SIZE(seen.ptr()) > m->look_at) drop_records_let_go(socket.ptr(), *m);
}

inline nb::object HeldRecord::data_text(nb::handle socket, nb::handle mutations) {
    std::vector<std::pair<nb::object, nb::object>> set;
    learn_changes_in_order(PyTuple_GET_ITEM(was_.ptr(), 1), data_.ptr(), [&](PyObject *k, PyObject *v) {
        set.emplace_back(nb::borrow(k), nb::borrow(v));
    });
    nb::object text = kit::frames::data_set_frame_text(mutations, cid_, set);
    after_frame(socket, seen_, mutations);
    return text;
}

inline nb::object HeldRecord::frame_text(nb::handle socket, nb::handle mutations, nb::handle components,
                                         PyObject *wire) {
    nb::object sent = this->sent(wire), carried = nb::borrow(components);
    if (same_shape_) {
        carried = nb::steal(kit::check(PyDict_New()));
        kit::check(PyDict_SetItem(carried.ptr(), cid_.ptr(), sent.ptr()));
    }
    nb::object text = kit::frames::mutation_frame_text(mutations, carried);
    after_frame(socket, seen_, mutations);
    return text;
}

// The text of a server_mutation frame for `socket`.
inline nb::object mutation_text(nb::handle socket, nb::handle mutations, nb::handle components) {
    Memory *m = memory_of(socket.ptr());
    if (!m) return kit::frames::mutation_frame_text(mutations, components);
    nb::object seen = m->seen;  // the socket's memory may go while Python code runs
    if (PyDict_CheckExact(components.ptr()) && PyDict_GET_SIZE(components.ptr()) == 1) {
        Py_ssize_t pos = 0;
        PyObject *cid, *wire;
        PyDict_Next(components.ptr(), &pos, &cid, &wire);
        nb::object hold_cid = nb::borrow(cid), hold_wire = nb::borrow(wire);
        RecordParts parts;
        bool has_parts = PyUnicode_CheckExact(cid) && parts_of(cid, wire, parts);
        HeldRecord held(seen, cid, has_parts ? &parts : nullptr, true);
        return held.data_only() ? held.data_text(socket, mutations) : held.frame_text(socket, mutations, components, wire);
    }
    nb::object sent = components_for(seen.ptr(), components.ptr());
    nb::object text = kit::frames::mutation_frame_text(mutations, sent);
    after_frame(socket, seen, mutations);
    return text;
}

// A command that has the browser drop records: a page opened anew.
inline void note_command(nb::handle socket, nb::handle func, nb::handle data) {
    if (!equals(func, keys().openpage) || !PyDict_Check(data.ptr())) return;
    PyObject *reload = PyDict_GetItemWithError(data.ptr(), keys().reload);
    if (!reload && PyErr_Occurred()) throw nb::python_error();
    if (reload && reload != Py_False && reload != Py_None) forget_socket(socket.ptr());
}

// Whether the browser behind `socket` holds already every record a
// server_mutation frame carries (by the socket's memory). Such a frame only
// changes what is on show; one that carries a record new to the browser may
// be one of several that a page being built pushes, which the page's own
// frame carries again, so it waits in the queue where that frame makes it
// redundant.
inline bool holds_all_records(nb::handle socket, nb::handle func, nb::handle data) {
    if (!equals(func, keys().server_mutation)) return true;
    if (!PyDict_Check(data.ptr())) return false;
    PyObject *components = PyDict_GetItemWithError(data.ptr(), names().components.ptr());
    if (!components) {
        if (PyErr_Occurred()) throw nb::python_error();
        return true;
    }
    if (!PyDict_CheckExact(components)) return false;
    if (PyDict_GET_SIZE(components) == 0) return true;
    Memory *m = memory_of(socket.ptr());
    if (!m) return false;
    PyObject *seen = m->seen.ptr();
    Py_ssize_t pos = 0;
    PyObject *cid, *wire;
    while (PyDict_Next(components, &pos, &cid, &wire)) {
        int held = PyDict_Contains(seen, cid);
        if (held < 0) throw nb::python_error();
        if (!held) return false;
    }
    return true;
}

// The text of an outgoing item that is not binary, for its socket.
inline nb::object frame_text_for(nb::handle socket, nb::handle func, nb::handle data) {
    const Keys &k = keys();
    if (equals(func, k.server_mutation)) {
        nb::object mutations = kit::steal_checked(PyObject_GetItem(data.ptr(), names().mutations.ptr()));
        nb::object components = kit::steal_checked(PyObject_GetItem(data.ptr(), names().components.ptr()));
        return mutation_text(socket, mutations, components);
    }
    nb::object text = kit::frames::encode_frame(func, data);
    note_command(socket, func, data);
    return text;
}

}  // namespace velstage::deltas
