// Which records of a components table may need sending again.
//
// A refresh sends of the active components what the browser may lack (see
// refresh.hpp). Finding that by looking at every record made a click on a page
// of two hundred widgets cost many times what it costs on a page of two, for
// the one label it changed. So the channel keeps, per components table, the
// records that may have gone stale since a refresh last looked at them, in the
// table's order. The table, each record, and the dictionaries between a record
// and its widget data's mark are watched (CPython's dict watchers): every
// write that can make a record stale puts it in the set, whoever writes it
// (the widgets, an app's handler, another thread, a test):
//   the table   a record added or replaced (the new one), one removed, all
//               removed;
//   a record    "sent" set to anything but True or deleted, its type or page
//               replaced, its content replaced;
//   content     its options replaced; options: its widget data replaced;
//   the data's attribute dict: the mark of an unpushed write set.
// A record whose dictionaries could not be watched, and every "when" block
// (its condition is computed as it is sent), stays in the set.
//
// A table whose changes could not be followed (a key that is not text,
// memory exhausted in a watcher) is looked at whole again at its next
// refresh. Tables and records are held by pointer only (a strong reference
// would keep cycles through a page's handlers alive): the events a dict
// sends as it changes and as it goes keep the pointers current.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "module.hpp"

namespace velstage::changes {

// The dictionaries watched on a record's behalf, from the record to the
// attribute dict that holds its widget data's mark.
enum Role : unsigned char { kRecord, kContent, kOptions, kAttrs, kRoles };

struct Tracker;

struct Slot {
    Tracker *tracker = nullptr;
    nb::object cid;             // the table's key (text)
    PyObject *record = nullptr;  // the table's value for it, borrowed
    PyObject *chain[kRoles] = {};  // watched on its behalf, borrowed
    std::uint64_t order = 0;    // the record's place in the table
    std::uint64_t epoch = 0;    // counts the writes that made it a candidate
    std::size_t at = 0;         // its place among the tracker's candidates, while it is one
    bool candidate = false;
    bool rewire = true;   // the chain is to be looked up again
    bool blind = false;   // a dict of its chain could not be watched
};

struct TextHash {
    std::size_t operator()(PyObject *key) const { return static_cast<std::size_t>(PyObject_Hash(key)); }
};
struct TextEqual {
    bool operator()(PyObject *a, PyObject *b) const { return a == b || PyUnicode_Compare(a, b) == 0; }
};

struct Tracker {
    PyObject *table = nullptr;  // borrowed; its end ends the tracker
    std::unordered_map<PyObject *, std::unique_ptr<Slot>, TextHash, TextEqual> slots;  // by the slot's cid
    // In no order (a refresh sorts what it takes): a vector of pointers, not a
    // tree of nodes, which a tab would hold, and whose code in the C++ library
    // the process would page in, for a set of a few records.
    std::vector<Slot *> candidates;
    std::uint64_t next = 0;
    bool lost = true;  // looked at whole at the next refresh
};

struct Owner {
    Slot *slot;
    Role role;
};

struct Watch {
    Tracker *tracker = nullptr;  // the dict is this tracker's table
    std::vector<Owner> owners;   // the dict is in these slots' chains
};

struct Registry {
    int watcher = -2;  // -2: not asked for yet; -1: none to be had
    std::unordered_map<PyObject *, Watch> watched;
    std::unordered_map<PyObject *, std::unique_ptr<Tracker>> trackers;  // by table
};

inline Registry &registry() { return kit::leaked<Registry>(); }

struct Keys {
    PyObject *sent = kit::interned("sent"), *type = kit::interned("type"), *page = kit::interned("page"),
             *content = kit::interned("content"), *options = kit::interned("options"),
             *data = kit::interned("data"), *mark = kit::interned("_needs_update");
};

inline const Keys &keys() { return kit::leaked<Keys>(); }

// `key` is the text `name` (a key the event names may be an equal copy).
inline bool is_key(PyObject *key, PyObject *name) {
    return key == name || (key && PyUnicode_Check(key) && PyUnicode_GET_LENGTH(key) == PyUnicode_GET_LENGTH(name) &&
                           PyUnicode_Compare(key, name) == 0);
}

// ------------------------------------------------------------ the set

inline void note(Slot *s, bool rewire) {
    if (rewire) s->rewire = true;
    ++s->epoch;
    if (s->candidate) return;
    std::vector<Slot *> &set = s->tracker->candidates;
    set.push_back(s);
    s->at = set.size() - 1;
    s->candidate = true;
}

// Room kept for candidates once none is left: what a page of a few hundred
// records noted at once is given back.
constexpr std::size_t kCandidatesKept = 64;

inline void unnote(Slot *s) {
    if (!s->candidate) return;
    std::vector<Slot *> &set = s->tracker->candidates;
    Slot *last = set.back();
    set[s->at] = last;
    last->at = s->at;
    set.pop_back();
    s->candidate = false;
    if (set.empty() && set.capacity() > kCandidatesKept) std::vector<Slot *>().swap(set);
}

// ------------------------------------------------------------ watching

inline bool watch(PyObject *dict, Slot *s, Role role) {
    Registry &r = registry();
    auto [it, made] = r.watched.try_emplace(dict);
    if (made && PyDict_Watch(r.watcher, dict) < 0) {
        PyErr_Clear();
        r.watched.erase(it);
        return false;
    }
    it->second.owners.push_back({s, role});
    return true;
}

inline void stop_watching_if_unused(std::unordered_map<PyObject *, Watch>::iterator it) {
    Registry &r = registry();
    if (!it->second.owners.empty() || it->second.tracker) return;
    if (PyDict_Unwatch(r.watcher, it->first) < 0) PyErr_Clear();
    r.watched.erase(it);
}

inline void unwatch(PyObject *dict, Slot *s, Role role) {
    Registry &r = registry();
    auto it = r.watched.find(dict);
    if (it == r.watched.end()) return;
    auto &owners = it->second.owners;
    for (auto o = owners.begin(); o != owners.end(); ++o) {
        if (o->slot == s && o->role == role) {
            owners.erase(o);
            break;
        }
    }
    stop_watching_if_unused(it);
}

inline void unwatch_chain(Slot *s) {
    for (int role = 0; role < kRoles; ++role) {
        if (s->chain[role]) unwatch(s->chain[role], s, static_cast<Role>(role));
        s->chain[role] = nullptr;
    }
}

// ------------------------------------------------------------ slots

inline Slot *slot_of(Tracker *t, PyObject *cid) {
    if (!PyUnicode_CheckExact(cid)) return nullptr;
    auto it = t->slots.find(cid);
    return it == t->slots.end() ? nullptr : it->second.get();
}

inline void add_slot(Tracker *t, PyObject *cid, PyObject *record) {
    auto s = std::make_unique<Slot>();
    s->tracker = t;
    s->cid = nb::borrow(cid);
    s->record = record;
    s->order = t->next++;
    Slot *raw = s.get();
    t->slots.emplace(cid, std::move(s));
    note(raw, true);
}

inline void drop_slot(Tracker *t, Slot *s) {
    unnote(s);
    unwatch_chain(s);
    t->slots.erase(s->cid.ptr());
}

inline void drop_slots(Tracker *t) {
    for (auto &[cid, s] : t->slots) unwatch_chain(s.get());
    std::vector<Slot *>().swap(t->candidates);
    t->slots.clear();
}

// ------------------------------------------------------------ events

inline void table_event(Tracker *t, PyDict_WatchEvent event, PyObject *key, PyObject *value) {
    switch (event) {
        case PyDict_EVENT_ADDED:
            if (!PyUnicode_CheckExact(key) || slot_of(t, key)) t->lost = true;
            else add_slot(t, key, value);
            break;
        case PyDict_EVENT_MODIFIED:
            if (Slot *s = slot_of(t, key)) {
                s->record = value;
                note(s, true);
            } else {
                t->lost = true;
            }
            break;
        case PyDict_EVENT_DELETED:
            if (Slot *s = slot_of(t, key)) drop_slot(t, s);
            else t->lost = true;
            break;
        case PyDict_EVENT_CLEARED:
            drop_slots(t);
            break;
        default:  // filled from another dict at once
            t->lost = true;
            break;
    }
}

// Whether a write to a dict of a record's chain may make the record stale,
// and whether the chain is to be looked up again.
struct Effect {
    bool stale = false, rewire = false;
};

inline Effect effect_of(Role role, PyDict_WatchEvent event, PyObject *key, PyObject *value) {
    const Keys &k = keys();
    bool whole = event == PyDict_EVENT_CLEARED || event == PyDict_EVENT_CLONED;
    switch (role) {
        case kRecord:
            if (whole) return {true, true};
            if (is_key(key, k.sent)) return {event == PyDict_EVENT_DELETED || value != Py_True, false};
            if (is_key(key, k.content)) return {true, true};
            if (is_key(key, k.type) || is_key(key, k.page)) return {true, false};
            return {};
        case kContent:
            if (whole || is_key(key, k.options)) return {true, true};
            return {};
        case kOptions:
            if (whole || is_key(key, k.data)) return {true, true};
            return {};
        default:  // the data's attributes: the mark set (or copied in)
            if (event == PyDict_EVENT_CLONED) return {true, false};
            if (event != PyDict_EVENT_DELETED && event != PyDict_EVENT_CLEARED && is_key(key, k.mark) &&
                value == Py_True)
                return {true, false};
            return {};
    }
}

inline void tracker_ended(PyObject *table) {
    Registry &r = registry();
    auto it = r.trackers.find(table);
    if (it == r.trackers.end()) return;
    drop_slots(it->second.get());
    r.trackers.erase(it);
}

inline void dict_event(PyDict_WatchEvent event, PyObject *dict, PyObject *key, PyObject *value) {
    Registry &r = registry();
    auto it = r.watched.find(dict);
    if (it == r.watched.end()) return;
    if (event == PyDict_EVENT_DEALLOCATED) {
        std::vector<Owner> owners = std::move(it->second.owners);
        bool table = it->second.tracker != nullptr;
        r.watched.erase(it);
        for (const Owner &o : owners) {
            o.slot->chain[o.role] = nullptr;
            if (o.role == kRecord && o.slot->record == dict) {
                // a record gone while its table held it: the table's events were missed
                o.slot->record = nullptr;
                o.slot->tracker->lost = true;
            }
            note(o.slot, true);
        }
        if (table) tracker_ended(dict);
        return;
    }
    // noting leaves the watches as they are; the table's own event, last, may drop slots
    for (const Owner &o : it->second.owners) {
        Effect e = effect_of(o.role, event, key, value);
        if (e.stale) note(o.slot, e.rewire);
    }
    if (Tracker *tracker = it->second.tracker) table_event(tracker, event, key, value);
}

// Called by CPython before a watched dict changes. It must not fail: what it
// could not follow makes the trackers look at their tables whole again.
inline int on_dict_event(PyDict_WatchEvent event, PyObject *dict, PyObject *key, PyObject *value) {
    try {
        dict_event(event, dict, key, value);
    } catch (...) {
        for (auto &[table, t] : registry().trackers) t->lost = true;
    }
    return 0;
}

// ------------------------------------------------------------ a table's tracker

// The tracker of a components table (dict), made on first use; nullptr when
// the interpreter has no dict watcher to spare.
inline Tracker *tracker_for(PyObject *table) {
    Registry &r = registry();
    if (r.watcher == -2) {
        r.watcher = PyDict_AddWatcher(on_dict_event);
        if (r.watcher < 0) PyErr_Clear();
    }
    if (r.watcher < 0) return nullptr;
    if (auto it = r.trackers.find(table); it != r.trackers.end()) return it->second.get();
    auto [it, made] = r.watched.try_emplace(table);
    if (made && PyDict_Watch(r.watcher, table) < 0) {
        PyErr_Clear();
        r.watched.erase(it);
        return nullptr;
    }
    auto t = std::make_unique<Tracker>();
    t->table = table;
    it->second.tracker = t.get();
    return r.trackers.emplace(table, std::move(t)).first->second.get();
}

// Every record of the table a candidate again: false when the table cannot
// be followed (a key that is not text).
inline bool rebuild(Tracker *t) {
    drop_slots(t);
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(t->table, &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key) || slot_of(t, key)) {
            drop_slots(t);
            return false;
        }
        add_slot(t, key, value);
    }
    t->lost = false;
    return true;
}

// ------------------------------------------------------------ the chain

// The dicts from a record to its widget data's attributes, each while the
// one before is a dict (new references; the attribute dict is made when the
// data can have one but has none yet, so its first mark is seen).
struct Chain {
    nb::object dicts[kRoles];
};

using kit::dict_item;

inline Chain chain_of(PyObject *record) {
    const Keys &k = keys();
    Chain c;
    if (!PyDict_Check(record)) return c;
    c.dicts[kRecord] = nb::borrow(record);
    nb::object content = dict_item(record, k.content);
    if (!content.is_valid() || !PyDict_Check(content.ptr())) return c;
    c.dicts[kContent] = content;
    nb::object options = dict_item(content.ptr(), k.options);
    if (!options.is_valid() || !PyDict_Check(options.ptr())) return c;
    c.dicts[kOptions] = options;
    nb::object data = dict_item(options.ptr(), k.data);
    if (!data.is_valid()) return c;
    PyObject **slot = _PyObject_GetDictPtr(data.ptr());
    if (!slot) {
        PyErr_Clear();
        return c;
    }
    nb::object attrs = *slot ? nb::borrow(*slot) : nb::steal(PyObject_GenericGetDict(data.ptr(), nullptr));
    if (!attrs.is_valid()) {
        PyErr_Clear();
        return c;
    }
    if (PyDict_Check(attrs.ptr())) c.dicts[kAttrs] = attrs;
    return c;
}

// The record's chain looked up again and watched. Looking it up may run
// Python code (a key's __eq__), so the slot is found again afterwards.
inline void rewire(Tracker *t, nb::handle cid, PyObject *record) {
    Chain c = chain_of(record);
    Slot *s = slot_of(t, cid.ptr());
    if (!s || s->record != record) return;
    s->blind = false;
    for (int role = 0; role < kRoles; ++role) {
        PyObject *now = c.dicts[role].is_valid() ? c.dicts[role].ptr() : nullptr;
        if (s->chain[role] == now) continue;
        if (s->chain[role]) unwatch(s->chain[role], s, static_cast<Role>(role));
        s->chain[role] = nullptr;
        if (now && watch(now, s, static_cast<Role>(role))) s->chain[role] = now;
        else if (now) s->blind = true;
    }
    s->rewire = false;
}

// ------------------------------------------------------------ what a refresh looks at

// A candidate as it was when the refresh took it.
struct Taken {
    nb::object cid, record;
    std::uint64_t epoch;
};

// The candidates in the table's order (a refresh may run Python code, which
// may change the set: it works on this copy).
// The set is put in order where it is (candidates that stay, on a page not shown,
// are not sorted again at every refresh) and its places numbered anew.
inline std::vector<Taken> taken(Tracker *t) {
    std::vector<Slot *> &set = t->candidates;
    auto by_order = [](const Slot *a, const Slot *b) { return a->order < b->order; };
    if (!std::is_sorted(set.begin(), set.end(), by_order)) {
        std::sort(set.begin(), set.end(), by_order);
        for (std::size_t i = 0; i < set.size(); ++i) set[i]->at = i;
    }
    std::vector<Taken> out;
    out.reserve(set.size());
    for (Slot *s : set)
        if (s->record) out.push_back({s->cid, nb::borrow(s->record), s->epoch});
    return out;
}

// The slot of a taken candidate while it still holds that record.
inline Slot *still_there(Tracker *t, const Taken &c) {
    Slot *s = slot_of(t, c.cid.ptr());
    return s && s->record == c.record.ptr() ? s : nullptr;
}

// The record was looked at and is not stale (or was just sent): it leaves
// the set unless it was written to since it was taken, or cannot be watched.
inline void settled(Tracker *t, const Taken &c) {
    Slot *s = still_there(t, c);
    if (s && s->epoch == c.epoch && !s->rewire && !s->blind) unnote(s);
}

}  // namespace velstage::changes
