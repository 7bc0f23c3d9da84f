// What a refresh sends.
//
// The browser keeps every record it was sent and merges a record sent again
// by its id, so a refresh sends of the active components only what it may
// lack: a record not sent yet or marked for sending again ("sent" not True),
// one whose widget data holds a write not pushed yet (the data's mark), and
// every "when" block (its condition is computed as it is sent). What goes is
// the wire form of each record. A page that the browser needs whole (opened,
// reloaded) is sent whole by the server core. Of the server core's view only
// the records written to since the last look are looked at (changes.hpp), so
// a refresh costs what changed, not what the page holds.
#pragma once

#include <utility>
#include <vector>

#include "changes.hpp"
#include "coro.hpp"
#include "deltas.hpp"
#include "eventtarget.hpp"
#include "frames.hpp"
#include "module.hpp"

namespace velstage::refresh {

// ------------------------------------------------------------ records

// An item of a record or of one of its dictionaries, or nullptr when it has
// none (borrowed from a dict; new reference otherwise, kept in `hold`).
inline PyObject *record_item(PyObject *mapping, nb::handle key, nb::object &hold) {
    if (PyDict_Check(mapping)) {
        PyObject *value = PyDict_GetItemWithError(mapping, key.ptr());
        if (!value && PyErr_Occurred()) throw nb::python_error();
        return value;
    }
    PyObject *value = nullptr;
    if (kit::check(PyMapping_GetOptionalItem(mapping, key.ptr(), &value)) == 0) return nullptr;
    hold = nb::steal(value);
    return value;
}

// The attribute dictionary of the widget data in the record's options, or
// nullptr (borrowed: the record holds the data).
inline PyObject *data_attributes(PyObject *record) {
    if (!PyDict_Check(record)) return nullptr;
    const Names &n = names();
    nb::object hold;
    PyObject *content = record_item(record, n.content, hold);
    if (!content || !PyDict_Check(content)) return nullptr;
    PyObject *options = record_item(content, n.options, hold);
    if (!options || !PyDict_Check(options)) return nullptr;
    PyObject *data = record_item(options, n.data, hold);
    if (!data) return nullptr;
    PyObject *attrs = kit::instance_dict(data);
    return attrs && PyDict_Check(attrs) ? attrs : nullptr;
}

// The widget data's mark of a write that was not pushed (borrowed), or nullptr.
inline PyObject *data_mark(PyObject *attrs) {
    PyObject *mark = PyDict_GetItemWithError(attrs, names()._needs_update.ptr());
    if (!mark && PyErr_Occurred()) throw nb::python_error();
    return mark;
}

inline bool data_is_marked(PyObject *record) {
    PyObject *attrs = data_attributes(record);
    return attrs && data_mark(attrs) == Py_True;
}

// Sending the record is the push the mark waited for.
inline void clear_data_mark(PyObject *record) {
    PyObject *attrs = data_attributes(record);
    if (attrs && data_mark(attrs) == Py_True)
        kit::check(PyDict_SetItem(attrs, names()._needs_update.ptr(), Py_False));
}

// A "when" block goes with every refresh, its condition brought up to date:
// any read of the active components updates the condition in the record, so
// the record cannot tell whether the browser's copy is older.
inline bool is_when_block(PyObject *record) {
    nb::object hold;
    PyObject *type = record_item(record, names().type, hold);
    return type && PyUnicode_Check(type) && equals(type, names().when);
}

// getter(state, taskid), or getter(state) for no taskid (a null handle).
inline nb::object view_of(nb::handle getter, nb::handle state, nb::handle taskid) {
    return taskid.is_valid() ? getter(state, taskid) : getter(state);
}

// The view a refresh reads: given, or (its parts handed over without it by
// the records module) made only when a "when" block needs its method.
class View {
public:
    explicit View(nb::handle made) : made_(nb::borrow(made)) {}
    View(nb::handle getter, nb::handle state, nb::handle taskid) : getter_(getter), state_(state), taskid_(taskid) {}
    nb::handle get() {
        if (!made_.is_valid()) made_ = view_of(getter_, state_, taskid_);
        return made_;
    }

private:
    nb::object made_;
    nb::handle getter_, state_, taskid_;
};

inline void refresh_when_condition(View &active, PyObject *record) {
    nb::object refresh = kit::optional_attr(active.get(), "refresh_condition");
    if (refresh.is_valid()) refresh(nb::handle(record));
}

// Not sent yet, marked for sending again, or holding an unpushed write.
inline bool record_lacks_send(PyObject *record) {
    nb::object hold;
    PyObject *sent = record_item(record, names().sent, hold);
    return sent != Py_True || data_is_marked(record);
}

inline bool record_is_stale(View &active, PyObject *record) {
    if (is_when_block(record)) {
        refresh_when_condition(active, record);
        return true;
    }
    return record_lacks_send(record);
}

// A record that goes counts as sent, its data's mark is the push it waited for.
inline void mark_sent(nb::handle record) {
    set_item(record, names().sent, Py_True);
    clear_data_mark(record.ptr());
}

inline void send_record(nb::dict &out, nb::handle wire, nb::handle cid, nb::handle record) {
    mark_sent(record);
    out[cid] = wire(record);
}

// ------------------------------------------------------------ active components

using Pairs = std::vector<std::pair<nb::object, nb::object>>;

inline bool page_is_shown(PyObject *page, PyObject *pages) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(pages); ++i) {
        PyObject *p = PyTuple_GET_ITEM(pages, i);
        if (page == p || (PyUnicode_CheckExact(page) && PyUnicode_CheckExact(p) && PyUnicode_Compare(page, p) == 0))
            return true;
    }
    return false;
}

// The server core's view, walked in its table directly: no Python code runs
// here, the records' pages are compared as text.
inline Pairs pairs_of_view(PyObject *table, PyObject *pages) {
    Pairs pairs;
    PyObject *key = nullptr, *record = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(table, &pos, &key, &record)) {
        if (!PyDict_Check(record)) continue;
        PyObject *page = PyDict_GetItemWithError(record, names().page.ptr());
        if (!page) {
            if (PyErr_Occurred()) throw nb::python_error();
            continue;
        }
        if (page_is_shown(page, pages)) pairs.emplace_back(nb::borrow(key), nb::borrow(record));
    }
    return pairs;
}

// The (id, record) pairs of the active components: the server core's view
// by its table (`by_table` tells), any other mapping by its items.
inline Pairs active_pairs(nb::handle active, bool *by_table = nullptr) {
    nb::object table = kit::optional_attr(active, "table");
    nb::object pages = kit::optional_attr(active, "pages");
    bool walked = table.is_valid() && PyDict_CheckExact(table.ptr()) && pages.is_valid() && PyTuple_CheckExact(pages.ptr());
    if (by_table) *by_table = walked;
    if (walked) return pairs_of_view(table.ptr(), pages.ptr());
    Pairs pairs;
    for (nb::handle pair : nb::list(active.attr("items")()))
        pairs.emplace_back(item(pair, nb::int_(0)), item(pair, nb::int_(1)));
    return pairs;
}

// Every active record looked at: for views other than the server core's.
inline nb::dict components_by_walk(nb::handle active) {
    nb::dict out;
    nb::object wire = uses().wire_record();
    View view(active);
    for (auto &[cid, record] : active_pairs(active))
        if (record_is_stale(view, record.ptr())) send_record(out, wire, cid, record);
    return out;
}

// A page sent whole: every active record as `wire` makes it, each counted
// as sent as a refresh's would be (the next refresh does not send it again
// unchanged), read as the view's items() give them (a "when" block's
// condition brought up to date).
inline nb::dict components_sent_whole(nb::handle active, nb::handle wire) {
    nb::dict out;
    View view(active);
    bool by_table = false;
    for (auto &[cid, record] : active_pairs(active, &by_table)) {
        if (by_table && is_when_block(record.ptr())) refresh_when_condition(view, record.ptr());
        send_record(out, wire, cid, record);
    }
    return out;
}

// Only the records of the table written to since they were last looked at
// (changes.hpp), in the table's order. One on a page not shown now stays
// in the set while it lacks a send; a "when" block always does.
inline nb::dict components_changed(changes::Tracker *t, View &active, PyObject *pages) {
    nb::dict out;
    nb::object wire = uses().wire_record();
    for (const changes::Taken &c : changes::taken(t)) {
        changes::Slot *s = changes::still_there(t, c);
        if (!s) continue;
        PyObject *record = c.record.ptr();
        if (s->rewire) changes::rewire(t, c.cid, record);
        if (!PyDict_Check(record)) {
            changes::settled(t, c);
            continue;
        }
        nb::object hold;
        PyObject *page = record_item(record, names().page, hold);
        bool shown = page && page_is_shown(page, pages);
        if (is_when_block(record)) {
            if (!shown) continue;
            refresh_when_condition(active, record);
            send_record(out, wire, c.cid, c.record);
            continue;
        }
        if (!record_lacks_send(record)) {
            changes::settled(t, c);
            continue;
        }
        if (!shown) continue;
        send_record(out, wire, c.cid, c.record);
        changes::settled(t, c);
    }
    return out;
}

// The tracker of the server core's view's table, ready to be read; nullptr
// for any other view, or a table that cannot be followed.
// The table is held for the refresh: its end would end the tracker.
inline changes::Tracker *tracker_of(const nb::object &table, const nb::object &pages) {
    if (!table.is_valid() || !PyDict_CheckExact(table.ptr()) || !pages.is_valid() || !PyTuple_CheckExact(pages.ptr()))
        return nullptr;
    changes::Tracker *t = changes::tracker_for(table.ptr());
    if (!t || (t->lost && !changes::rebuild(t))) return nullptr;
    return t;
}

inline changes::Tracker *tracker_of_view(nb::handle active, nb::object &table, nb::object &pages) {
    static PyObject *table_name = kit::interned("table"), *pages_name = kit::interned("pages");
    table = kit::optional_attr(active, table_name);
    pages = kit::optional_attr(active, pages_name);
    return tracker_of(table, pages);
}

inline nb::dict components_of_view(nb::handle active) {
    nb::object table, pages;
    changes::Tracker *t = tracker_of_view(active, table, pages);
    if (!t) return components_by_walk(active);
    View view(active);
    return components_changed(t, view, pages.ptr());
}

// What a refresh sends of get_active_components(state, taskid). While that
// is the records module's own function, the view's table and pages come
// from the module itself (the view would be made only to be read back);
// anything else reads the view the getter makes (called with the state
// alone for a null taskid).
inline nb::dict components_to_refresh(nb::handle state, nb::handle taskid = nb::handle()) {
    nb::object getter = uses().get_active_components();
    const kit::event_target::Entries *direct =
        !taskid.is_valid() || taskid.is_none() ? kit::event_target::entries() : nullptr;
    if (direct) {
        PyObject *found_table = nullptr, *found_pages = nullptr;
        int got = direct->parts(getter.ptr(), state.ptr(), &found_table, &found_pages);
        if (got < 0) throw nb::python_error();
        nb::object table = nb::steal(found_table), pages = nb::steal(found_pages);
        if (got == 1) {
            // the table is held for the refresh: its end would end the tracker
            if (changes::Tracker *t = tracker_of(table, pages)) {
                View view(getter, state, taskid);
                return components_changed(t, view, pages.ptr());
            }
        }
    }
    return components_of_view(view_of(getter, state, taskid));
}

// A refresh after work that changed nothing (a handler that only read)
// has no frame to send: the browser would merge an empty one for nothing.
inline bool nothing_to_send(const nb::dict &components, nb::handle mutations) {
    return PyDict_GET_SIZE(components.ptr()) == 0 && !truthy(mutations);
}

// ------------------------------------------------------------ the session

// session.get_session_state(). While that is the core's own method, the
// state of a client that has one is read as the method reads it (the
// client id's context variable, then the sessions dict), without its
// frame (its names read in its own namespace, as it reads them); anything
// else (no client, no state yet, a replaced method) is the method's call.
inline nb::object session_state_of(nb::handle session) {
    static PyObject *own = nullptr;
    static bool looked = false;
    static PyObject *var_name = kit::interned("ctx_clientid"), *sessions_name = kit::interned("sessions");
    if (has_own_method(session, names().get_session_state.ptr(),
                       core_original(own, looked, "get_session_state", "Session"))) {
        PyObject *var = global_of(own, var_name), *sessions = global_of(own, sessions_name);
        if (var && sessions && PyContextVar_CheckExact(var) && PyDict_CheckExact(sessions)) {
            PyObject *cid = nullptr;
            kit::check(PyContextVar_Get(var, nullptr, &cid));
            nb::object client = nb::steal(cid);
            if (client.is_valid() && !client.is_none()) {
                PyObject *state = nullptr;
                if (kit::check(PyDict_GetItemRef(sessions, cid, &state)) == 1 && state != Py_None)
                    return nb::steal(state);
                Py_XDECREF(state);
            }
        }
    }
    return session.attr(names().get_session_state)();
}

// state.mutations(): what was not sent yet, handed over. The core's own
// method swaps the state's list for a new one: done here without its frame.
inline nb::object take_mutations(nb::handle state) {
    static PyObject *own = nullptr;
    static bool looked = false;
    static PyObject *list_name = kit::interned("_mutations");
    if (!has_own_method(state, names().mutations.ptr(), core_original(own, looked, "mutations", "SessionState")))
        return state.attr(names().mutations)();
    nb::object fresh = kit::steal_checked(PyList_New(0));
    if (PyObject *attrs = plain_attributes(state, list_name)) {
        PyObject *held = nullptr;
        if (kit::check(PyDict_GetItemRef(attrs, list_name, &held))) {
            nb::object out = nb::steal(held);
            kit::check(PyDict_SetItem(attrs, list_name, fresh.ptr()));
            return out;
        }
    }
    // no list of its own (its error is getattr's) or one behind the class's attribute access
    nb::object out = kit::steal_checked(PyObject_GetAttr(state.ptr(), list_name));
    kit::check(PyObject_SetAttr(state.ptr(), list_name, fresh.ptr()));
    return out;
}

// ------------------------------------------------------------ commands

// The refresh of the current client's page, for `taskid` (or None), of the
// state given (or nullptr: the session's).
inline void refresh_now(nb::handle taskid, nb::handle given_state) {
    const Names &n = names();
    // the session is asked even when the caller names the state
    nb::object state = session_state_of(uses().session());
    if (given_state.is_valid()) state = nb::borrow(given_state);
    nb::dict components = components_to_refresh(state, taskid);
    nb::object mutations = take_mutations(state);
    if (nothing_to_send(components, mutations)) return;
    nb::dict payload;
    payload[n.mutations] = mutations;
    payload[n.components] = components;
    send(n.server_mutation, payload);
}

inline nb::object refresh_page(kit::Call &c) {
    const Names &n = names();
    nb::dict kwargs = c.varkwargs(1);
    nb::object taskid = kit::option(kwargs, n.taskid.ptr(), Py_None);
    PyObject *state = PyDict_GetItemWithError(kwargs.ptr(), n.session_state.ptr());
    if (!state && PyErr_Occurred()) throw nb::python_error();
    refresh_now(taskid, state);
    return nb::none();
}

// This module's own refresh_page (kept for the process).
inline PyObject *own_refresh_page = nullptr;

// refresh_page(): the module's own without its call, the one in place otherwise.
inline void refresh_current_page() {
    nb::object fn = uses().refresh_page();
    if (fn.ptr() == own_refresh_page) refresh_now(Py_None, nb::handle());
    else fn();
}

inline kit::Coro refresh_page_as(kit::Args a) {
    nb::object state = nb::borrow(a[0]);
    nb::object socket = item(state, names().socket);
    nb::dict components = components_to_refresh(state);
    nb::object mutations = take_mutations(state);
    if (nothing_to_send(components, mutations)) co_return nb::none();
    try {
        nb::object text = deltas::mutation_text(socket, mutations, components);
        co_await kit::await(socket.attr("send_text")(text));
    } catch (nb::python_error &) {
        deltas::forget_socket(socket.ptr());  // the browser may lack what the frame carried
        throw;
    }
    co_return nb::none();
}

inline void define_refresh(nb::module_ &m) {
    kit::def(m, "refresh", {kit::arg("pagename", nb::str("")), kit::var_kwargs("kwargs")},
             [](kit::Call &c) -> nb::object {
                 call_with(uses().refresh_page(), nb::make_tuple(c[0]), c[1]);
                 return nb::none();
             },
             "刷新 UI，将当前的状态变更立即推送到前端\n"
             "\n"
             "    这是 refresh_page 的简化版本，用于在事件处理过程中立即更新 UI\n"
             "    ",
             {});
    nb::object own = kit::def(m, "refresh_page", {kit::arg("pagename", nb::str("")), kit::var_kwargs("kwargs")}, refresh_page);
    Py_XSETREF(own_refresh_page, own.release().ptr());
    kit::async_def(m, "refresh_page_as", {kit::arg("state"), kit::arg("pagename", nb::str(""))}, refresh_page_as);
    // for the host: the components of a page it sends whole, each record as wire_record(record) makes it
    kit::def(m, "_sent_whole", {kit::arg("active"), kit::arg("wire_record")},
             [](kit::Call &c) -> nb::object { return components_sent_whole(c[0], c[1]); });
    // for the host: the tab behind `socket` reported a record whose data items `keys` it may have changed
    kit::def(m, "_tab_changed_data", {kit::arg("socket"), kit::arg("cid"), kit::arg("keys")},
             [](kit::Call &c) -> nb::object {
                 deltas::forget_items_of(c[0].ptr(), c[1].ptr(), c[2].ptr());
                 return nb::none();
             });
}

}  // namespace velstage::refresh
