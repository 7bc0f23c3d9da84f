// The main API namespace (`vl.*`): the outgoing message channel shared by all
// clients, page operations, browser commands, styles, page-level containers,
// plug-in components, the local-storage bridge and the worker-thread
// decorator. Everything lives in the module's namespace and is looked up
// there at call time, as module globals of a script would be, so the names
// the import binds (and whatever the host or a test rebinds) are the ones
// used.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "callbacks.hpp"
#include "coro.hpp"
#include "errors.hpp"
#include "frames.hpp"
#include "function.hpp"
#include "pages.hpp"
#include "pyutil.hpp"
#include "types.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// ------------------------------------------------------------ small helpers

using kit::call_with;
using kit::contains;
using kit::equals;
using kit::formatted;
using kit::item;
using kit::set_item;
using kit::text_of;
using kit::truthy;
using kit::unpack;

// An interned string made once per use site and kept for the process.
#define KEY(text) ([]() -> nb::handle { static PyObject *interned_ = kit::interned(text); return interned_; }())

// A global of the module, looked up in its namespace at each use.
#define G(g, name) kit::lookup_global((g), KEY(name))

// a + b with the interpreter's own errors ("can only concatenate str ...")
nb::object concat(nb::handle a, nb::handle b) {
    return kit::steal_checked(PyNumber_Add(a.ptr(), b.ptr()));
}

nb::object module_name(nb::handle g) { return G(g, "__name__"); }

// The print of console lines that show only in verbose mode.
void console(nb::handle g, nb::handle first, nb::handle second = nb::handle()) {
    nb::object myprint = G(g, "myprint");
    if (second.is_valid()) myprint(first, second);
    else myprint(first);
}

// A class made at run time as `class name(bases): pass` would make it.
nb::object make_class(nb::handle g, const char *name, const std::string &qualname,
                      nb::handle bases) {
    return kit::new_class(name, bases, nb::none(), qualname, module_name(g));
}

nb::object closure(nb::handle g, const char *outer, const char *name,
                   std::vector<kit::Param> params, std::vector<nb::object> captures,
                   kit::Impl impl, const char *doc = nullptr) {
    return kit::closure(nb::cast<std::string>(module_name(g)), outer, name, std::move(params),
                        std::move(captures), std::move(impl), doc);
}

// ------------------------------------------------------------ JSON frames

using kit::frames::encode_frame;
using kit::frames::frame_text;
using kit::frames::mutation_frame;

// ------------------------------------------------------------ the channel

// The loop the sender runs on and that loop's thread. A call on that thread
// appends its item to the queue at once. A call on any other thread hands
// the item to the loop: it joins `waiting`, and one callback scheduled with
// call_soon_threadsafe appends everything waiting, in order, on the loop's
// thread (one wake-up of the loop for a burst of items, not one each).
// Every direct append happens under the lock, so threads that find no loop
// yet never race each other, the recording of a loop, or a flush.
struct Channel {
    std::recursive_mutex mutex;
    PyObject *loop = nullptr;     // strong references, kept for the process
    unsigned long thread = 0;
    PyObject *waiting = nullptr;  // list of items handed over, not yet appended
    PyObject *flush = nullptr;    // the callback that appends them
    bool flush_scheduled = false;
    PyObject *getter = nullptr;   // the server core's get_context_var, for a shortcut
    // Per socket, the component frames waiting in the queue since the last
    // other item for it (entries, strong references), and the entries a
    // later frame made redundant: those are not sent.
    std::unordered_map<PyObject *, std::vector<PyObject *>> pending;
    std::unordered_set<PyObject *> redundant;
    PyObject *settle = nullptr;   // list of (future, ok, value) of finished worker jobs,
                                  // settled by the same flush, after the items
};

Channel &channel() {
    static Channel &c = *new Channel();
    return c;
}

class ChannelLock {
public:
    ChannelLock() {
        std::recursive_mutex &m = channel().mutex;
        if (!m.try_lock()) {
            // wait without the GIL: the holder may need it to finish its append
            nb::gil_scoped_release unlocked;
            m.lock();
        }
    }
    ~ChannelLock() { channel().mutex.unlock(); }
    ChannelLock(const ChannelLock &) = delete;
    ChannelLock &operator=(const ChannelLock &) = delete;
};

// ------------------------------------------------------------ one send per change

// Building a widget pushes it more than once before the sender runs (a
// table: once when it registers, once more when its table dictionary is
// installed) and the page send that follows carries it again; each copy
// would be encoded, sent and merged by the browser. Items are encoded when
// sent, so a later frame carries its components as they are then: an
// earlier frame that only holds components the later one holds too shows
// the browser nothing the later one does not, and is dropped. Only frames
// without mutations are dropped, and only while no other item for the same
// socket came between (a command may name a component it expects there).

// The components of a frame that may be dropped for a later one (a dict of
// them, borrowed), or nullptr.
PyObject *droppable_components(PyObject *data) {
    if (!PyDict_Check(data)) return nullptr;
    PyObject *mutations = PyDict_GetItemWithError(data, KEY("mutations").ptr());
    PyObject *components = mutations ? PyDict_GetItemWithError(data, KEY("components").ptr()) : nullptr;
    if (PyErr_Occurred()) throw nb::python_error();
    if (!mutations || !components || !PyDict_Check(components)) return nullptr;
    if (!(PyList_Check(mutations) || PyTuple_Check(mutations)) || PySequence_Fast_GET_SIZE(mutations) != 0)
        return nullptr;
    return components;
}

bool covered_by(PyObject *earlier_entry, PyObject *later_components) {
    PyObject *components = droppable_components(PyTuple_GET_ITEM(earlier_entry, 2));
    if (!components || PyDict_GET_SIZE(components) == 0) return false;
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(components, &pos, &k, &v))
        if (!kit::check(PyDict_Contains(later_components, k))) return false;
    return true;
}

void forget_pending(PyObject *socket) {
    Channel &ch = channel();
    auto run = ch.pending.find(socket);
    if (run == ch.pending.end()) return;
    std::vector<PyObject *> entries = std::move(run->second);
    ch.pending.erase(run);
    for (PyObject *e : entries) Py_DECREF(e);
}

// With the lock held, after an entry went into the queue.
void note_queued(nb::handle entry) {
    if (!PyTuple_Check(entry.ptr()) || PyTuple_GET_SIZE(entry.ptr()) != 3) return;
    PyObject *socket = PyTuple_GET_ITEM(entry.ptr(), 0);
    PyObject *components = equals(PyTuple_GET_ITEM(entry.ptr(), 1), KEY("server_mutation"))
                               ? droppable_components(PyTuple_GET_ITEM(entry.ptr(), 2))
                               : nullptr;
    if (!components) {
        forget_pending(socket);
        return;
    }
    Channel &ch = channel();
    std::vector<PyObject *> &run = ch.pending[socket];
    for (auto e = run.begin(); e != run.end();) {
        if (!covered_by(*e, components)) {
            ++e;
            continue;
        }
        ch.redundant.insert(*e);  // takes over the run's reference
        e = run.erase(e);
    }
    run.push_back(Py_NewRef(entry.ptr()));
}

// The sender took an entry from the queue: it is being sent now, unless a
// later frame made it redundant.
bool taken_is_redundant(nb::handle entry) {
    ChannelLock lock;
    Channel &ch = channel();
    if (auto dropped = ch.redundant.find(entry.ptr()); dropped != ch.redundant.end()) {
        ch.redundant.erase(dropped);
        Py_DECREF(entry.ptr());
        return true;
    }
    if (!PyTuple_Check(entry.ptr()) || PyTuple_GET_SIZE(entry.ptr()) != 3) return false;
    auto run = ch.pending.find(PyTuple_GET_ITEM(entry.ptr(), 0));
    if (run == ch.pending.end()) return false;
    std::vector<PyObject *> &entries = run->second;
    for (auto e = entries.begin(); e != entries.end(); ++e) {
        if (*e != entry.ptr()) continue;
        entries.erase(e);
        Py_DECREF(entry.ptr());
        break;
    }
    if (entries.empty()) ch.pending.erase(run);
    return false;
}

void append_now(nb::handle queue, nb::handle entry) {
    kit::steal_checked(PyObject_CallMethodOneArg(queue.ptr(), KEY("put_nowait").ptr(), entry.ptr()));
    try {
        note_queued(entry);
    } catch (nb::python_error &e) {
        // a frame whose data cannot be looked into is simply sent
        if (!kit::is_ordinary(e)) throw;
        if (PyTuple_Check(entry.ptr()) && PyTuple_GET_SIZE(entry.ptr()) == 3)
            forget_pending(PyTuple_GET_ITEM(entry.ptr(), 0));
    }
}

// With the lock held, on the loop's thread (or with no loop): the waiting
// items go into the queue in the order they were handed over.
void append_waiting_locked(nb::handle g) {
    Channel &ch = channel();
    if (PyList_GET_SIZE(ch.waiting) == 0) return;
    nb::object items = nb::steal(ch.waiting);
    ch.waiting = PyList_New(0);
    if (!ch.waiting) throw nb::python_error();
    nb::object queue = G(g, "message_queue");
    nb::object first_error;
    for (nb::handle entry : items) {
        try {
            append_now(queue, entry);
        } catch (nb::python_error &e) {
            if (!first_error.is_valid()) first_error = nb::borrow(e.value());
        }
    }
    if (first_error.is_valid()) kit::raise_object(first_error);
}

bool is_closed_loop_error(nb::python_error &e, nb::handle loop) {
    if (!e.matches(PyExc_RuntimeError)) return false;
    return truthy(loop.attr("is_closed")());
}

// With the lock held: the outcomes handed over so far, taken out.
nb::object take_outcomes_locked() {
    Channel &ch = channel();
    nb::object outcomes = nb::steal(ch.settle);
    ch.settle = PyList_New(0);
    if (!ch.settle) throw nb::python_error();
    return outcomes;
}

// With the lock held: have the recorded loop append what waits.
void schedule_flush_locked(nb::handle g) {
    Channel &ch = channel();
    nb::object loop = nb::borrow(ch.loop);
    ch.flush_scheduled = true;
    try {
        loop.attr("call_soon_threadsafe")(nb::handle(ch.flush));
    } catch (nb::python_error &e) {
        ch.flush_scheduled = false;
        if (!is_closed_loop_error(e, loop)) throw;
        // The sender's loop is gone and will run nothing: what waits goes
        // into the queue for the next sender.
        Py_CLEAR(ch.loop);
        ch.thread = 0;
        take_outcomes_locked();  // futures of a closed loop: nobody can await them
        append_waiting_locked(g);
    }
}

// A worker job's future gets its outcome (unless it was cancelled meanwhile).
void settle_future(nb::handle future, nb::handle ok, nb::handle value) {
    if (truthy(future.attr("done")())) return;
    if (ok.is(Py_True)) future.attr("set_result")(value);
    else future.attr("set_exception")(value);
}

nb::object &settle_callback(nb::handle g) {
    static nb::object &settle = *new nb::object(
        closure(g, "", "_settle_future", {kit::arg("future"), kit::arg("ok"), kit::arg("value")}, {},
                [](kit::Call &c) -> nb::object {
                    settle_future(c[0], c[1], c[2]);
                    return nb::none();
                }));
    return settle;
}

void settle_outcomes(nb::handle g, nb::handle outcomes) {
    nb::object here = nb::module_::import_("asyncio").attr("_get_running_loop")();
    for (nb::handle o : outcomes) {
        try {
            nb::handle future = PyTuple_GET_ITEM(o.ptr(), 0);
            nb::handle ok = PyTuple_GET_ITEM(o.ptr(), 1), value = PyTuple_GET_ITEM(o.ptr(), 2);
            nb::object owner = future.attr("get_loop")();
            // a job of the sender's earlier loop: settled on its own
            if (!owner.is(here)) owner.attr("call_soon_threadsafe")(settle_callback(g), future, ok, value);
            else settle_future(future, ok, value);
        } catch (nb::python_error &e) {
            if (!kit::is_ordinary(e)) throw;
            e.discard_as_unraisable("settling a worker job's future");
        }
    }
}

nb::object flush_waiting(kit::Call &c) {
    nb::handle g = c.capture(0);
    Channel &ch = channel();
    nb::object outcomes;
    {
        ChannelLock lock;
        ch.flush_scheduled = false;
        if (ch.loop && ch.thread != PyThread_get_thread_ident()) {
            // the sender moved to a loop on another thread: hand over to that one
            if (PyList_GET_SIZE(ch.waiting) || PyList_GET_SIZE(ch.settle)) schedule_flush_locked(g);
            return nb::none();
        }
        append_waiting_locked(g);
        outcomes = take_outcomes_locked();
    }
    // after the items: whoever awaits the job finds its messages queued
    settle_outcomes(g, outcomes);
    return nb::none();
}

// From a worker thread: the job's outcome goes to its future on `loop`. When
// the sender runs on that loop, the outcome rides with the flush that hands
// over the job's messages (one wake-up of the loop for both).
void settle_from_worker(nb::handle g, nb::handle loop, nb::handle future, nb::handle ok,
                        nb::handle value) {
    Channel &ch = channel();
    {
        ChannelLock lock;
        if (ch.loop == loop.ptr() && ch.thread != PyThread_get_thread_ident()) {
            kit::check(PyList_Append(ch.settle, nb::make_tuple(future, ok, value).ptr()));
            if (ch.flush_scheduled && !truthy(loop.attr("is_closed")())) return;
            try {
                schedule_flush_locked(g);
                return;
            } catch (nb::python_error &e) {
                take_outcomes_locked();  // the loop is gone: nobody can await the future
                throw;
            }
        }
    }
    loop.attr("call_soon_threadsafe")(settle_callback(g), future, ok, value);
}

void record_sender_loop(nb::handle g, nb::handle loop) {
    ChannelLock lock;
    Channel &ch = channel();
    Py_INCREF(loop.ptr());
    Py_XSETREF(ch.loop, loop.ptr());
    ch.thread = PyThread_get_thread_ident();
    // whatever was handed to an earlier loop and not appended yet
    append_waiting_locked(g);
}

void hand_to_queue(nb::handle g, nb::handle entry) {
    Channel &ch = channel();
    unsigned long me = PyThread_get_thread_ident();
    ChannelLock lock;
    if (!ch.loop || ch.thread == me) {
        append_now(G(g, "message_queue"), entry);
        return;
    }
    kit::check(PyList_Append(ch.waiting, entry.ptr()));
    // a flush scheduled on a loop that was closed since will never run
    if (ch.flush_scheduled && !truthy(nb::handle(ch.loop).attr("is_closed")())) return;
    try {
        schedule_flush_locked(g);
    } catch (nb::python_error &) {
        // not handed over: the caller learns it, and the item is not sent later
        Py_ssize_t n = PyList_GET_SIZE(ch.waiting);
        if (n && PyList_GET_ITEM(ch.waiting, n - 1) == entry.ptr())
            kit::check(PyList_SetSlice(ch.waiting, n - 1, n, nullptr));
        throw;
    }
}

void init_channel(nb::handle g) {
    Channel &ch = channel();
    if (!ch.waiting) {
        ch.waiting = PyList_New(0);
        if (!ch.waiting) throw nb::python_error();
    }
    if (!ch.settle) {
        ch.settle = PyList_New(0);
        if (!ch.settle) throw nb::python_error();
    }
    Py_XSETREF(ch.flush, closure(g, "", "_flush_waiting", {}, {nb::borrow(g)}, flush_waiting).release().ptr());
    Py_XSETREF(ch.getter, G(g, "get_context_var").release().ptr());
}

nb::object current_client_id(nb::handle g) {
    nb::object getter = G(g, "get_context_var");
    nb::object var = G(g, "ctx_clientid");
    if (getter.ptr() == channel().getter && PyContextVar_CheckExact(var.ptr())) {
        // what the server core's get_context_var does, without the call
        PyObject *value = nullptr;
        kit::check(PyContextVar_Get(var.ptr(), nullptr, &value));
        if (value) return nb::steal(value);
    }
    return getter(var);
}

nb::object socket_of_current_client(nb::handle g) {
    nb::object cid = current_client_id(g);
    nb::object pools = G(g, "socket_pools");
    if (PyDict_CheckExact(pools.ptr())) {
        PyObject *socket = nullptr;
        if (kit::check(PyDict_GetItemRef(pools.ptr(), cid.ptr(), &socket))) return nb::steal(socket);
        return nb::none();
    }
    if (contains(pools, cid)) return item(pools, cid);
    return nb::none();
}

void queue_for_current_client(nb::handle g, nb::handle func, nb::handle data, const char *warning) {
    nb::object socket = socket_of_current_client(g);
    if (socket.is_none()) {
        console(g, nb::str(warning));
        return;
    }
    hand_to_queue(g, nb::make_tuple(socket, func, data));
}

// One item: its send, as an awaitable, or an error for the report.
nb::object start_send(nb::handle entry) {
    std::vector<nb::object> parts = unpack(entry, 3);
    nb::object &socket = parts[0], &func = parts[1], &data = parts[2];
    if (equals(func, KEY("binary"))) return socket.attr("send_bytes")(data);
    nb::object text = encode_frame(func, data);
    return socket.attr("send_text")(text);
}

void report_send_failure(nb::handle g, nb::handle error) {
    try {
        nb::object line = concat(nb::str("WebSocket发送失败（连接可能已关闭）: "), text_of(error));
        console(g, line);
    } catch (nb::python_error &e) {
        if (!kit::is_ordinary(e)) throw;
        // an error whose text cannot be made is not worth stopping the sender for
    }
}

kit::Coro sender_loop(kit::Args a) {
    nb::object g = nb::borrow(a.capture(0));
    nb::object asyncio = nb::module_::import_("asyncio");
    record_sender_loop(g, asyncio.attr("get_running_loop")());
    for (;;) {
        nb::object queue = G(g, "message_queue");
        // An error of the queue itself (not of one item) ends the sender.
        nb::object entry = co_await kit::await(queue.attr("get")());
        if (taken_is_redundant(entry)) {
            queue.attr("task_done")();
            continue;
        }
        nb::object failure;
        bool interrupted = false;
        try {
            nb::object sending = start_send(entry);
            co_await kit::await(sending);
        } catch (nb::python_error &e) {
            if (kit::is_ordinary(e)) failure = nb::borrow(e.value());
            else interrupted = true;
            if (interrupted) {
                // The item left the queue and is lost: count it done, so
                // join() does not wait for it forever, then stop.
                queue.attr("task_done")();
                throw;
            }
        }
        if (failure.is_valid()) report_send_failure(g, failure);
        queue.attr("task_done")();
    }
}

// ------------------------------------------------------------ what a refresh sends

// The browser keeps every record it was sent and merges a record sent again
// by its id, so a refresh sends of the active components only what it may
// lack: a record not sent yet or marked for sending again ("sent" not True),
// one whose widget data holds a write not pushed yet (the data's mark), and
// every "when" block (its condition is computed as it is sent). What goes is
// the wire form of each record. A page that the browser needs whole (opened,
// reloaded) is sent whole by the server core.

// An item of a record or of one of its dictionaries, or nullptr when it has
// none (borrowed from a dict; new reference otherwise, kept in `hold`).
PyObject *record_item(PyObject *mapping, nb::handle key, nb::object &hold) {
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
PyObject *data_attributes(PyObject *record) {
    if (!PyDict_Check(record)) return nullptr;
    nb::object hold;
    PyObject *content = record_item(record, KEY("content"), hold);
    if (!content || !PyDict_Check(content)) return nullptr;
    PyObject *options = record_item(content, KEY("options"), hold);
    if (!options || !PyDict_Check(options)) return nullptr;
    PyObject *data = record_item(options, KEY("data"), hold);
    if (!data) return nullptr;
    PyObject *attrs = kit::instance_dict(data);
    return attrs && PyDict_Check(attrs) ? attrs : nullptr;
}

// The widget data carries the mark of a write that was not pushed.
bool data_is_marked(PyObject *record) {
    PyObject *attrs = data_attributes(record);
    if (!attrs) return false;
    PyObject *mark = PyDict_GetItemWithError(attrs, KEY("_needs_update").ptr());
    if (!mark && PyErr_Occurred()) throw nb::python_error();
    return mark == Py_True;
}

// Sending the record is the push the mark waited for.
void clear_data_mark(PyObject *record) {
    PyObject *attrs = data_attributes(record);
    if (!attrs) return;
    PyObject *mark = PyDict_GetItemWithError(attrs, KEY("_needs_update").ptr());
    if (!mark && PyErr_Occurred()) throw nb::python_error();
    if (mark == Py_True) kit::check(PyDict_SetItem(attrs, KEY("_needs_update").ptr(), Py_False));
}

// A "when" block goes with every refresh, its condition brought up to date:
// any read of the active components updates the condition in the record, so
// the record cannot tell whether the browser's copy is older.
bool is_when_block(PyObject *record) {
    nb::object hold;
    PyObject *type = record_item(record, KEY("type"), hold);
    return type && PyUnicode_Check(type) && equals(type, KEY("when"));
}

bool record_is_stale(nb::handle active, PyObject *record) {
    if (is_when_block(record)) {
        nb::object refresh = kit::optional_attr(active, "refresh_condition");
        if (refresh.is_valid()) refresh(nb::handle(record));
        return true;
    }
    nb::object hold;
    PyObject *sent = record_item(record, KEY("sent"), hold);
    return sent != Py_True || data_is_marked(record);
}

// The (id, record) pairs of the active components. The server core's view
// is walked in its table directly; any other mapping by its items.
std::vector<std::pair<nb::object, nb::object>> active_pairs(nb::handle active) {
    std::vector<std::pair<nb::object, nb::object>> pairs;
    nb::object table = kit::optional_attr(active, "table");
    nb::object pages = kit::optional_attr(active, "pages");
    if (table.is_valid() && PyDict_CheckExact(table.ptr()) && pages.is_valid() &&
        PyTuple_CheckExact(pages.ptr())) {
        // no Python code runs here: the records' pages are compared as text
        PyObject *key = nullptr, *record = nullptr;
        Py_ssize_t pos = 0;
        while (PyDict_Next(table.ptr(), &pos, &key, &record)) {
            if (!PyDict_Check(record)) continue;
            PyObject *page = PyDict_GetItemWithError(record, KEY("page").ptr());
            if (!page) {
                if (PyErr_Occurred()) throw nb::python_error();
                continue;
            }
            bool shown = false;
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(pages.ptr()) && !shown; ++i) {
                PyObject *p = PyTuple_GET_ITEM(pages.ptr(), i);
                shown = page == p || (PyUnicode_CheckExact(page) && PyUnicode_CheckExact(p) &&
                                      PyUnicode_Compare(page, p) == 0);
            }
            if (shown) pairs.emplace_back(nb::borrow(key), nb::borrow(record));
        }
        return pairs;
    }
    for (nb::handle pair : nb::list(active.attr("items")()))
        pairs.emplace_back(item(pair, nb::int_(0)), item(pair, nb::int_(1)));
    return pairs;
}

nb::dict components_to_refresh(nb::handle g, nb::handle active) {
    nb::dict out;
    nb::object wire = G(g, "wire_record");
    for (auto &[cid, record] : active_pairs(active)) {
        if (!record_is_stale(active, record.ptr())) continue;
        set_item(record, KEY("sent"), Py_True);
        clear_data_mark(record.ptr());
        out[cid] = wire(record);
    }
    return out;
}

kit::Coro refresh_page_as_body(kit::Args a) {
    nb::object g = nb::borrow(a.capture(0));
    nb::object state = nb::borrow(a[0]);
    nb::object socket = item(state, KEY("socket"));
    nb::object components = components_to_refresh(g, G(g, "get_active_components")(state));
    nb::object mutations = state.attr("mutations")();
    nb::object text = frame_text(mutation_frame(mutations, components));
    co_await kit::await(socket.attr("send_text")(text));
    co_return nb::none();
}

nb::object get_true_clientid(kit::Call &c) {
    nb::handle g = c.capture(0);
    nb::object asyncio = G(g, "asyncio");
    nb::object loop = asyncio.attr("_get_running_loop")();
    if (loop.is_none()) return nb::none();
    nb::object task = asyncio.attr("current_task")();
    nb::object key = kit::steal_checked(PyLong_FromVoidPtr(task.ptr()));
    return item(G(g, "tasks"), key);
}

const char *const kSendBinaryDoc =
    "发送二进制消息（用于音频流等场景）\n"
    "    :param data: 二进制数据（bytes 类型）";

void define_client_lookup(nb::module_ &m, nb::handle g) {
    nb::object cap = nb::borrow(g);
    kit::def(m, "get_true_clientid", {}, get_true_clientid, nullptr, {cap});
    kit::def(m, "get_socket", {},
             [](kit::Call &c) { return socket_of_current_client(c.capture(0)); }, nullptr, {cap});
}

void define_channel(nb::module_ &m, nb::handle g) {
    nb::object cap = nb::borrow(g);
    init_channel(g);
    // the queue the sender drains
    m.attr("message_queue") = nb::module_::import_("asyncio").attr("Queue")();
    kit::async_def(m, "background_send_task", {}, sender_loop, nullptr, {cap});
    kit::def(m, "send_message", {kit::arg("func"), kit::arg("data")},
             [](kit::Call &c) -> nb::object {
                 queue_for_current_client(c.capture(0), c[0], c[1],
                                          "[velstage] WebSocket连接无效，无法发送");
                 return nb::none();
             },
             nullptr, {cap});
    kit::def(m, "send_binary_message", {kit::arg("data")},
             [](kit::Call &c) -> nb::object {
                 queue_for_current_client(c.capture(0), KEY("binary"), c[0],
                                          "[velstage] WebSocket连接无效，无法发送二进制消息");
                 return nb::none();
             },
             kSendBinaryDoc, {cap});
}

// send_message as the module holds it now
void send(nb::handle g, const char *func, nb::handle data) {
    G(g, "send_message")(nb::str(func), data);
}

// ------------------------------------------------------------ browser commands

void define_js_commands(nb::module_ &m, nb::handle g) {
    nb::object cap = nb::borrow(g);
    for (const char *name : {"experimental_js", "exec_js", "eval_js"}) {
        kit::def(m, name, {kit::arg("jscode")},
                 [](kit::Call &c) -> nb::object {
                     nb::dict payload;
                     payload["jscode"] = c[0];
                     send(c.capture(0), "experimental_js", payload);
                     return nb::none();
                 },
                 nullptr, {cap});
    }
}

nb::object notify(kit::Call &c) {
    static const char *const keys[] = {"title", "msg", "type", "duration", "position",
                                       "dangerouslyUseHTMLString"};
    nb::dict payload;
    for (std::size_t i = 0; i < 6; ++i) payload[keys[i]] = c[i];
    send(c.capture(0), "notify", payload);
    return nb::none();
}

// The pending show/hide lists, swapped for empty ones in one step (no
// Python code runs in between, so no id appended meanwhile is lost).
nb::object batch_process(kit::Call &c) {
    nb::handle g = c.capture(0);
    nb::object pending = G(g, "batch_data");
    nb::dict fresh;
    fresh["show"] = nb::list();
    fresh["hide"] = nb::list();
    kit::check(PyDict_SetItem(g.ptr(), KEY("batch_data").ptr(), fresh.ptr()));
    try {
        send(g, "batch_process", pending);
    } catch (nb::python_error &) {
        // Not sent: the ids stay pending, with any that arrived meanwhile.
        for (const char *which : {"show", "hide"}) {
            nb::object arrived = item(fresh, nb::str(which));
            nb::object kept = item(pending, nb::str(which));
            kept.attr("extend")(arrived);
        }
        kit::check(PyDict_SetItem(g.ptr(), KEY("batch_data").ptr(), pending.ptr()));
        throw;
    }
    return nb::none();
}

// The declarations of a stored style, in order; a name given twice keeps its
// first place and its last value. Whitespace-only pieces (";;;" inside the
// text, "{}") carry nothing and are skipped; a piece without ":" is refused
// before anything changes. A value may hold ":" itself (url(...)).
nb::dict parse_style(nb::handle style) {
    nb::dict items;
    nb::object text = style.attr("strip")(";");
    text = text.attr("replace")(";;", ";");
    if (!truthy(text)) return items;
    text = text.attr("strip")("{}");
    nb::object pieces = text.attr("split")(";");
    for (nb::handle piece : pieces) {
        if (!truthy(piece.attr("strip")())) continue;
        if (!contains(piece, nb::str(":")))
            kit::raise(PyExc_ValueError, "style declaration without ':': %R", piece.ptr());
        nb::object pair = piece.attr("split")(":", 1);
        set_item(items, item(pair, nb::int_(0)), item(pair, nb::int_(1)));
    }
    return items;
}

nb::object join_style(nb::dict items) {
    std::string out;
    bool first = true;
    for (auto [name, value] : items) {
        if (!first) out += ";";
        first = false;
        out += nb::cast<std::string>(formatted(name));
        out += ":";
        out += nb::cast<std::string>(formatted(value));
    }
    return nb::str(out.c_str(), out.size());
}

void set_display(nb::handle g, nb::handle component, const char *display, const char *list) {
    nb::object id = component.attr("id");
    nb::object components = G(g, "getcm")().attr("components");
    nb::object content = item(item(components, id), KEY("content"));
    nb::dict style_items;
    if (contains(content, KEY("options"))) {
        nb::object options = item(content, KEY("options"));
        if (!contains(options, KEY("style"))) set_item(options, KEY("style"), nb::str(""));
        else style_items = parse_style(item(options, KEY("style")));
    }
    style_items["display"] = display;
    nb::object text = join_style(style_items);
    set_item(item(item(item(components, id), KEY("content")), KEY("options")), KEY("style"), text);
    item(G(g, "batch_data"), nb::str(list)).attr("append")(id);
}

// Only the current client's manager goes out: ids and components of other
// clients are none of a browser's business.
nb::object debug(kit::Call &c) {
    nb::handle g = c.capture(0);
    nb::object pools = G(g, "cm_pools");
    nb::object clientid = G(g, "session").attr("getclientid")();
    nb::dict own;
    if (contains(pools, clientid)) own[clientid] = item(pools, clientid);
    nb::object mine = G(g, "getcm")().attr("components");
    nb::object templates = G(g, "cm").attr("components");
    nb::dict payload;
    payload["cm_pools"] = own;
    payload["cm_pools_len"] = nb::len(own);
    payload["cm comp"] = mine;
    payload["cm com_len"] = nb::len(mine);
    payload["cm"] = templates;
    payload["cm len"] = nb::len(templates);
    payload["clientid"] = clientid;
    send(g, "debug", payload);
    return nb::none();
}

void define_commands(nb::module_ &m, nb::handle g) {
    nb::object cap = nb::borrow(g);
    kit::def(m, "print",
             {kit::var_args("args"), kit::kw_only("color", nb::str("green")),
              kit::kw_only("force_verbose", nb::bool_(true)), kit::var_kwargs("kwargs")},
             [](kit::Call &c) -> nb::object {
                 nb::dict kwargs;
                 kwargs["color"] = c[1];
                 kwargs["force_verbose"] = c[2];
                 kit::check(PyDict_Update(kwargs.ptr(), c[3].ptr()));
                 call_with(G(c.capture(0), "myprint"), c[0], kwargs);
                 return nb::none();
             },
             "可控的打印函数，支持颜色输出，不受 verbose 控制\n"
             "\n"
             "    参数:\n"
             "        *args: 要打印的内容\n"
             "        color: 颜色 'red', 'green', 'yellow', 'blue', 'purple', 'cyan', 'white'，默认 green\n"
             "        force_verbose: 默认 True，即使 verbose 为 False 也输出\n"
             "        **kwargs: 传给内置 print 的其他参数\n"
             "    ",
             {cap});
    kit::def(m, "notify",
             {kit::arg("title"), kit::arg("msg"), kit::arg("type", nb::str("")),
              kit::arg("duration", nb::int_(4500)), kit::arg("position", nb::str("top-right")),
              kit::arg("dangerouslyUseHTMLString", nb::bool_(false))},
             notify, nullptr, {cap});
    kit::def(m, "show", {kit::arg("vl_component")},
             [](kit::Call &c) -> nb::object {
                 set_display(c.capture(0), c[0], "block", "show");
                 return nb::none();
             },
             nullptr, {cap});
    kit::def(m, "hide", {kit::arg("vl_component")},
             [](kit::Call &c) -> nb::object {
                 set_display(c.capture(0), c[0], "none", "hide");
                 return nb::none();
             },
             nullptr, {cap});
    kit::def(m, "batch_process", {}, batch_process, nullptr, {cap});
    kit::def(m, "debug", {kit::var_args("args")}, debug, nullptr, {cap});
    kit::def(m, "system_api", {kit::arg("command"), kit::var_kwargs("kwargs")},
             [](kit::Call &c) -> nb::object {
                 nb::dict payload = c.varkwargs(1);
                 payload["apiname"] = c[0];
                 send(c.capture(0), "system_api", payload);
                 return nb::none();
             },
             nullptr, {cap});
}

// ------------------------------------------------------------ worker threads

nb::object wraps(nb::handle g, nb::handle wrapper, nb::handle wrapped) {
    return G(g, "wraps")(wrapped)(wrapper);
}

// fn(*args, **kwargs) for arguments the caller chose: any iterable and any
// mapping, refused with the interpreter's own messages when they are neither
// (the C call itself would read a list or a str as a tuple and crash).
nb::object call_unpacked(nb::handle fn, nb::handle args, nb::handle kwargs) {
    nb::object positional;
    if (PyTuple_Check(args.ptr())) {
        positional = nb::borrow(args);
    } else {
        bool iterable = Py_TYPE(args.ptr())->tp_iter != nullptr || PySequence_Check(args.ptr());
        if (!iterable)
            kit::raise(PyExc_TypeError, "%U argument after * must be an iterable, not %.200s",
                       kit::function_str(fn).ptr(), Py_TYPE(args.ptr())->tp_name);
        positional = nb::steal(kit::check(PySequence_Tuple(args.ptr())));
    }
    nb::object named;
    if (PyDict_CheckExact(kwargs.ptr())) {
        named = nb::borrow(kwargs);
    } else {
        if (!kit::optional_attr(kwargs, "keys").is_valid())
            kit::raise(PyExc_TypeError, "%U argument after ** must be a mapping, not %.200s",
                       kit::function_str(fn).ptr(), Py_TYPE(kwargs.ptr())->tp_name);
        named = nb::steal(kit::check(PyDict_New()));
        if (PyDict_Update(named.ptr(), kwargs.ptr()) < 0) throw nb::python_error();
    }
    return call_with(fn, positional, named);
}

// Runs in the worker: the function under the caller's client, any ordinary
// error reported to that client, and the page refreshed in every case.
nb::object run_in_worker(kit::Call &c) {
    nb::handle g = c.capture(0);
    nb::handle func = c[0], args = c[1], kwargs = c[2];
    nb::handle default_start = c[6], default_end = c[7];
    nb::object result = nb::none();
    try {
        try {
            nb::borrow(default_start)(c[3], c[4], c[5]);
            result = call_unpacked(func, args, kwargs);
        } catch (nb::python_error &e) {
            if (!kit::is_ordinary(e)) throw;
            kit::HandledException handling(e);
            nb::object message = text_of(e.value());
            console(g, concat(nb::str("线程执行出错: "), message));
            nb::module_::import_("traceback").attr("print_exc")();
            kit::callbacks::notify_app_error(G(g, "notify"), message);
            result = nb::none();
        }
    } catch (nb::python_error &e) {
        // finally: the end hook runs; an error of its own replaces this one
        nb::object pending = nb::borrow(e.value());
        try {
            nb::borrow(default_end)();
        } catch (nb::python_error &later) {
            PyException_SetContext(later.value().ptr(), pending.release().ptr());
            throw;
        }
        throw;
    }
    nb::borrow(default_end)();
    return result;
}

nb::object make_start_hook(nb::handle g) {
    return closure(g, "thread", "default_start",
                   {kit::arg("client_id", nb::int_(0)), kit::arg("task_id", nb::int_(0)),
                    kit::arg("loop", nb::none())},
                   {nb::borrow(g)}, [](kit::Call &c) -> nb::object {
                       nb::handle g = c.capture(0);
                       G(g, "set_context_var")(G(g, "ctx_clientid"), c[0]);
                       return nb::none();
                   });
}

nb::object make_end_hook(nb::handle g) {
    return closure(g, "thread", "default_end", {}, {nb::borrow(g)}, [](kit::Call &c) -> nb::object {
        G(c.capture(0), "refresh_page")();
        return nb::none();
    });
}

// The loop a worker job serves, while it runs on its pool thread: a
// decorated function called from there goes to the same loop's pool.
thread_local PyObject *serving_loop = nullptr;

class ServingLoop {
public:
    explicit ServingLoop(nb::handle loop) : saved_(serving_loop) { serving_loop = loop.ptr(); }
    ~ServingLoop() { serving_loop = saved_; }
    ServingLoop(const ServingLoop &) = delete;
    ServingLoop &operator=(const ServingLoop &) = delete;

private:
    PyObject *saved_;
};

// The job a pool thread runs: the runner with the captured call, its outcome
// settling the loop's future (when there is one; otherwise the executor's
// own future gets it).
// Captures: g, func, args, kwargs, client_id, task_id, loop, start, end, future.
nb::object run_job(kit::Call &j) {
    nb::handle g = j.capture(0), loop = j.capture(6), future = j.capture(9);
    nb::object runner = G(g, "execute_func_with_error_handling");
    ServingLoop serving(loop);
    if (future.is_none())
        return runner(j.capture(1), j.capture(2), j.capture(3), j.capture(4), j.capture(5), loop,
                      j.capture(7), j.capture(8));
    nb::object result;
    try {
        result = runner(j.capture(1), j.capture(2), j.capture(3), j.capture(4), j.capture(5), loop,
                        j.capture(7), j.capture(8));
    } catch (nb::python_error &e) {
        // whatever leaves the runner ends up in the future, as an executor's would
        settle_from_worker(g, loop, future, Py_False, e.value());
        return nb::none();
    }
    settle_from_worker(g, loop, future, Py_True, result);
    return nb::none();
}

nb::object make_job(kit::Call &c, nb::handle client_id, nb::handle task_id, nb::handle loop,
                    nb::handle future) {
    nb::handle g = c.capture(0);
    return closure(g, "thread.<locals>.wrapper", "<lambda>", {},
                   {nb::borrow(g), nb::borrow(c.capture(1)), nb::borrow(c[0]), nb::borrow(c[1]),
                    nb::borrow(client_id), nb::borrow(task_id), nb::borrow(loop),
                    nb::borrow(c.capture(2)), nb::borrow(c.capture(3)), nb::borrow(future)},
                   run_job);
}

nb::object task_id_of(nb::handle task) { return kit::steal_checked(PyLong_FromVoidPtr(task.ptr())); }

// Called on a thread without a running loop: the loop it may hand work to
// (the one whose job it runs, else the one the sender runs on), or nothing.
nb::object loop_for_this_thread() {
    nb::object loop;
    if (serving_loop) {
        loop = nb::borrow(serving_loop);
    } else {
        ChannelLock lock;
        if (channel().loop) loop = nb::borrow(channel().loop);
    }
    if (!loop.is_valid() || truthy(loop.attr("is_closed")()) || !truthy(loop.attr("is_running")()))
        return {};
    return loop;
}

// The call of a decorated function. On the loop: the job goes to the loop's
// pool and the loop's future is returned at once. On a thread without a
// running loop (a synchronous handler's worker, a thread of the app's own)
// while the server's loop runs: the job goes to that loop's pool, thread-safely,
// and the executor's future is returned.
nb::object schedule_in_worker(kit::Call &c) {
    nb::handle g = c.capture(0);
    nb::object client_id = G(g, "get_context_var")(G(g, "ctx_clientid"));
    nb::object asyncio = G(g, "asyncio");
    nb::object loop = asyncio.attr("_get_running_loop")();
    if (loop.is_none()) {
        loop = loop_for_this_thread();
        nb::object pool = loop.is_valid() ? G(g, "worker_pool")(loop) : nb::none();
        if (pool.is_none()) kit::raise(PyExc_RuntimeError, "no running event loop");
        nb::object job = make_job(c, client_id, task_id_of(Py_None), loop, Py_None);
        return pool.attr("submit")(job);
    }
    nb::object task_id = task_id_of(asyncio.attr("current_task")());
    nb::object pool = G(g, "worker_pool")(loop);
    if (pool.is_none())  // a loop that keeps its default pool to itself
        return loop.attr("run_in_executor")(nb::none(), make_job(c, client_id, task_id, loop, Py_None));
    nb::object future = loop.attr("create_future")();
    pool.attr("submit")(make_job(c, client_id, task_id, loop, future));
    return future;
}

nb::object thread_decorator(kit::Call &c) {
    nb::handle g = c.capture(0);
    nb::handle func = c[0];
    nb::object start = make_start_hook(g);
    nb::object end = make_end_hook(g);
    nb::object wrapper = closure(g, "thread", "wrapper",
                                 {kit::var_args("args"), kit::var_kwargs("kwargs")},
                                 {nb::borrow(g), nb::borrow(func), start, end}, schedule_in_worker);
    wrapper = wraps(g, wrapper, func);
    // a signature that cannot be determined fails here, at decoration
    nb::object signature = G(g, "inspect").attr("signature")(func);
    kit::check(PyObject_SetAttrString(wrapper.ptr(), "__signature__", signature.ptr()));
    return wrapper;
}

nb::object mywrapper2(kit::Call &c) {
    nb::handle g = c.capture(0);
    nb::object wrapper = closure(g, "mywrapper2", "wrapper",
                                 {kit::var_args("args"), kit::var_kwargs("kwargs")},
                                 {nb::borrow(g), nb::borrow(c[0])}, [](kit::Call &w) -> nb::object {
                                     nb::object context = G(w.capture(0), "context_kwargs").attr("get")();
                                     context.attr("update")(w[1]);
                                     return call_with(w.capture(1), w[0], context);
                                 });
    return wraps(g, wrapper, c[0]);
}

void define_error_reporting(nb::module_ &m, nb::handle g) {
    nb::object cap = nb::borrow(g);
    kit::def(m, "execute_func_with_error_handling",
             {kit::arg("func"), kit::arg("args"), kit::arg("kwargs"), kit::arg("client_id"),
              kit::arg("task_id"), kit::arg("loop"), kit::arg("default_start"),
              kit::arg("default_end")},
             run_in_worker, nullptr, {cap});
}

void define_wrappers(nb::module_ &m, nb::handle g) {
    nb::object cap = nb::borrow(g);
    kit::def(m, "my_error_handle", {kit::arg("e")}, [](kit::Call &) { return nb::none(); });
    m.attr("wraps") = nb::module_::import_("functools").attr("wraps");
    kit::def(m, "mywrapper2", {kit::arg("func")}, mywrapper2, nullptr, {cap});
}

const char *const kThreadDoc =
    "Run a function on a worker thread of the server's event loop.\n"
    "\n"
    "Decorate a function (or call thread(func)) to get a wrapper with the\n"
    "function's name, doc string and signature. Each call of the wrapper\n"
    "hands func(*args, **kwargs) to the loop's thread pool (sized by\n"
    "config.worker_threads) and returns a future for its result at once:\n"
    "\n"
    "- called on the event loop (a coroutine handler, a page hook), an\n"
    "  asyncio future to await;\n"
    "- called on a thread without a running loop (a synchronous event\n"
    "  handler, a thread of the app) while the server's loop runs, a\n"
    "  concurrent.futures.Future, the job handed over thread-safely.\n"
    "\n"
    "The function runs for the client that was current at the call. An\n"
    "exception it raises is printed with its traceback and shown to that\n"
    "client as an \"App Error\" notification (the future's result is then\n"
    "None), and the client's page is refreshed when the function ends.\n"
    "Without any running server loop the call raises RuntimeError.\n"
    "\n"
    "    @vl.thread\n"
    "    def export(path):\n"
    "        write_report(path)        # slow work, off the event loop\n"
    "        vl.message(\"Saved\")\n";

void define_thread(nb::module_ &m, nb::handle g) {
    kit::def(m, "thread", {kit::arg("func")}, thread_decorator, kThreadDoc, {nb::borrow(g)});
}

// ------------------------------------------------------------ page registry and navigation

void define_modules_registry(nb::module_ &m, nb::handle g) {
    nb::object cls = make_class(g, "mymodules", "mymodules", nb::make_tuple());
    kit::method(cls, "__init__", {kit::arg("self")}, [](kit::Call &c) -> nb::object {
        kit::check(PyObject_SetAttrString(c[0].ptr(), "_data", nb::dict().ptr()));
        return nb::none();
    });
    kit::method(cls, "get", {kit::arg("self"), kit::arg("pagename")}, [](kit::Call &c) -> nb::object {
        nb::object data = c[0].attr("_data");
        if (contains(data, c[1])) return item(data, c[1]);
        return nb::none();
    });
    kit::method(cls, "add", {kit::arg("self"), kit::arg("pagename"), kit::arg("value")},
                [](kit::Call &c) -> nb::object {
                    if (equals(c[1], KEY("_data")))
                        kit::check(PyObject_SetAttrString(c[0].ptr(), "_data", c[2].ptr()));
                    else
                        set_item(c[0].attr("_data"), c[1], c[2]);
                    return nb::none();
                });
    m.attr("mymodules") = cls;
    m.attr("modules") = cls();
}

// "reports/daily" -> "second_reports___daily"; "main" stays "main".
nb::object reload_key(nb::handle pagename) {
    nb::object key = kit::pages::folder_form(pagename);
    if (equals(pagename, KEY("main"))) return key;
    return kit::pages::prefixed(key);
}

nb::object openpage(kit::Call &c) {
    nb::handle g = c.capture(0);
    nb::object pagename = nb::borrow(c[0]);
    if (truthy(pagename.attr("endswith")(".py")))
        pagename = item(pagename, nb::slice(nb::none(), nb::int_(-3), nb::none()));
    nb::handle reload = c[2];
    if (equals(reload, Py_True)) {
        nb::object key = reload_key(pagename);
        nb::object components = G(g, "getcm")().attr("components");
        nb::list doomed;
        for (nb::handle pair : nb::list(components.attr("items")()))
            if (equals(item(item(pair, nb::int_(1)), KEY("page")), key)) doomed.append(item(pair, nb::int_(0)));
        for (nb::handle cid : doomed) kit::check(PyObject_DelItem(components.ptr(), cid.ptr()));
        G(g, "gc").attr("collect")();
    }
    nb::object page;
    if (equals(pagename, KEY("main")) || equals(pagename, KEY("header_bar"))) page = pagename;
    else page = kit::pages::prefixed(pagename);
    G(g, "config").attr("cp") = page;
    nb::dict payload;
    payload["pagename"] = pagename;
    payload["pagetitle"] = c[1];
    payload["reload"] = reload;
    send(g, "openpage", payload);
    return nb::none();
}

nb::object reload_page(kit::Call &c) {
    nb::handle g = c.capture(0);
    nb::object page = kit::pages::page_name_of(G(g, "get_context_var")(G(g, "context_page")));
    G(g, "openpage")(page, "reload"_a = true);
    return nb::none();
}

nb::object refresh_page(kit::Call &c) {
    nb::handle g = c.capture(0);
    nb::dict kwargs = c.varkwargs(1);
    nb::object taskid = nb::none();
    if (kwargs.contains("taskid")) taskid = kwargs["taskid"];
    nb::object state = G(g, "session").attr("get_session_state")();
    if (kwargs.contains("session_state")) state = kwargs["session_state"];
    nb::object components = components_to_refresh(g, G(g, "get_active_components")(state, taskid));
    nb::object mutations = state.attr("mutations")();
    nb::dict payload;
    payload["mutations"] = mutations;
    payload["components"] = components;
    send(g, "server_mutation", payload);
    return nb::none();
}

void define_navigation(nb::module_ &m, nb::handle g) {
    nb::object cap = nb::borrow(g);
    kit::def(m, "openpage",
             {kit::arg("pagename"), kit::arg("pagetitle", nb::str("")),
              kit::arg("reload", nb::bool_(false))},
             openpage, nullptr, {cap});
    kit::def(m, "reload_page", {}, reload_page, nullptr, {cap});
    kit::def(m, "refresh", {kit::arg("pagename", nb::str("")), kit::var_kwargs("kwargs")},
             [](kit::Call &c) -> nb::object {
                 call_with(G(c.capture(0), "refresh_page"), nb::make_tuple(c[0]), c[1]);
                 return nb::none();
             },
             "刷新 UI，将当前的状态变更立即推送到前端\n"
             "\n"
             "    这是 refresh_page 的简化版本，用于在事件处理过程中立即更新 UI\n"
             "    ",
             {cap});
    kit::def(m, "refresh_page", {kit::arg("pagename", nb::str("")), kit::var_kwargs("kwargs")},
             refresh_page, nullptr, {cap});
    kit::async_def(m, "refresh_page_as", {kit::arg("state"), kit::arg("pagename", nb::str(""))},
                   refresh_page_as_body, nullptr, {cap});
}

// ------------------------------------------------------------ page component snapshots

nb::object page_key(nb::handle pagename) {
    if (equals(pagename, KEY("main"))) return nb::borrow(pagename);
    return kit::pages::prefixed(pagename);
}

void remove_ids(nb::handle components, const nb::list &ids) {
    for (nb::handle cid : ids) kit::check(PyObject_DelItem(components.ptr(), cid.ptr()));
}

nb::object clear_page_cm(kit::Call &c) {
    nb::handle g = c.capture(0);
    nb::object key = page_key(c[0]);
    nb::object components = G(g, "getcm")().attr("components");
    nb::list doomed;
    for (nb::handle pair : nb::list(components.attr("items")())) {
        nb::object record = item(pair, nb::int_(1));
        if (equals(item(record, KEY("page")), key)) doomed.append(item(record, KEY("id")));
    }
    remove_ids(components, doomed);
    return nb::none();
}

nb::object restore_page_cm(kit::Call &c) {
    nb::handle g = c.capture(0);
    nb::object key = page_key(c[0]);
    nb::object templates = G(g, "cm").attr("components");
    nb::list pool(templates.attr("keys")());
    nb::object deepcopy = G(g, "copy").attr("deepcopy");
    nb::object components = G(g, "getcm")().attr("components");
    nb::list doomed;
    for (nb::handle pair : nb::list(components.attr("items")())) {
        nb::object cid = item(pair, nb::int_(0));
        nb::object record = item(pair, nb::int_(1));
        if (!equals(item(record, KEY("page")), key)) continue;
        if (contains(pool, cid)) {
            // a copy the browser has not seen: the next refresh sends it
            nb::object restored = deepcopy(item(templates, cid));
            if (PyDict_Check(restored.ptr())) set_item(restored, KEY("sent"), Py_False);
            set_item(components, cid, restored);
        } else {
            doomed.append(item(record, KEY("id")));
        }
    }
    remove_ids(components, doomed);
    return nb::none();
}

void define_snapshots(nb::module_ &m, nb::handle g) {
    nb::object cap = nb::borrow(g);
    kit::def(m, "clear_page_cm", {kit::arg("pagename")}, clear_page_cm, nullptr, {cap});
    kit::def(m, "restore_page_cm", {kit::arg("pagename")}, restore_page_cm, nullptr, {cap});
}

// ------------------------------------------------------------ styles

nb::object html(kit::Call &c) {
    nb::handle g = c.capture(0);
    nb::dict content;
    content["html"] = c[0];
    content["visible"] = c[1];
    content["is_root_style"] = c[3];
    nb::object record = G(g, "getcm")().attr("add_component")("html", content, c[2]);
    return G(g, "props")(record);
}

bool is_ascii_letter(Py_UCS4 ch) { return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'); }
bool is_ascii_alnum(Py_UCS4 ch) { return is_ascii_letter(ch) || (ch >= '0' && ch <= '9'); }

nb::object get_namespace(kit::Call &c) {
    nb::object page = G(c.capture(0), "config").attr("cp");
    if (kit::pages::has_prefix(page)) return page;
    Py_ssize_t n = PyUnicode_GetLength(page.ptr());
    std::u32string cleaned;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 ch = PyUnicode_ReadChar(page.ptr(), i);
        cleaned.push_back(is_ascii_alnum(ch) ? ch : U'-');
    }
    std::string ns(cleaned.begin(), cleaned.end());  // ASCII only by now
    if (ns.empty() || !is_ascii_letter(static_cast<unsigned char>(ns[0]))) ns = "page-" + ns;
    return nb::str(("page-" + ns).c_str());
}

nb::object namespace_selector(kit::Call &c) {
    nb::handle match = c[0];
    nb::object selector = match.attr("group")(1).attr("strip")();
    if (!truthy(selector) || truthy(selector.attr("startswith")("@")) ||
        truthy(selector.attr("startswith")("/*")))
        return match.attr("group")(0);
    nb::handle prefix = c.capture(0);
    nb::list parts;
    for (nb::handle raw : selector.attr("split")(",")) {
        nb::object part = raw.attr("strip")();
        if (!truthy(part)) continue;
        if (equals(part, nb::str("{")) || equals(part, nb::str("}"))) parts.append(part);
        else parts.append(concat(prefix, part));
    }
    return concat(nb::str(",").attr("join")(parts), nb::str(" {"));
}

// A page key as a CSS identifier: punctuation escaped, so that the key of a
// folder page ("second_reports/daily") still selects its container, and a
// page name that a browser reported (the current page is one value for the
// whole process) cannot end the selector and add rules of its own.
nb::object css_identifier(nb::handle text) {
    Py_ssize_t n = PyUnicode_GetLength(text.ptr());
    if (n < 0) throw nb::python_error();
    std::u32string out;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 ch = PyUnicode_ReadChar(text.ptr(), i);
        if (is_ascii_alnum(ch) || ch == '_' || ch == '-' || ch >= 0x80) {
            out.push_back(ch);
        } else if (ch < 0x20 || ch == 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\%x ", static_cast<unsigned>(ch));
            for (const char *p = hex; *p; ++p) out.push_back(static_cast<unsigned char>(*p));
        } else {
            out.push_back('\\');
            out.push_back(ch);
        }
    }
    return kit::steal_checked(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(),
                                                        static_cast<Py_ssize_t>(out.size())));
}

nb::object css(kit::Call &c) {
    nb::handle g = c.capture(0);
    nb::object style = nb::borrow(c[0]);
    if (truthy(c[1])) {
        nb::object ns = G(g, "get_namespace")();
        nb::object prefix;
        if (kit::pages::has_prefix(ns))
            prefix = concat(concat(nb::str("#"), css_identifier(ns)), nb::str(" "));
        else
            prefix = concat(concat(nb::str("."), ns), nb::str(" "));
        nb::object rewrite = closure(g, "css", "add_namespace_to_selector", {kit::arg("match")},
                                     {prefix}, namespace_selector);
        style = G(g, "re").attr("sub")("(.*?)\\s*\\{", rewrite, style);
    }
    nb::object markup = concat(concat(nb::str("<style>"), formatted(style)), nb::str("</style>"));
    return G(g, "html")(markup, "visible"_a = false, "is_root_style"_a = !truthy(c[2]));
}

const char *const kCssDoc =
    "\n"
    "    CSS 样式添加函数 - 使用限制说明\n"
    "\n"
    "    不建议使用 vl.css()，原因：\n"
    "    1. vl.css() 每次调用都会创建一个新的 CoreHtml 组件，导致 DOM 结构混乱\n"
    "    2. 样式组件随页面刷新重复注册，难以管理\n"
    "\n"
    "    如果必须使用，请在模块顶层调用（页面加载时执行一次），\n"
    "    推荐使用组件自身的 \"_css\" 数据项来添加样式。\n"
    "\n"
    "    添加 CSS 样式\n"
    "\n"
    "    Args:\n"
    "        css_string: CSS 样式字符串\n"
    "        use_namespace: 是否自动为样式添加当前页面的命名空间前缀\n"
    "        scoped: 是否为作用域样式（False 时为根样式）\n"
    "\n"
    "    Returns:\n"
    "        props: 组件属性对象\n"
    "    ";

const char *const kBackgroundHead =
    "\n        /* 背景容器样式 */\n        .page-bg-wrapper {\n            position: relative;\n"
    "            background: ";
const char *const kBackgroundTail =
    ";\n            margin: -15px -30px -0px -30px;  /* 负 margin 覆盖 vl_app_page 的 padding/margin */\n"
    "            padding: 15px 30px;  /* 内部 padding 恢复内容间距 */\n"
    "            width: calc(100% + 60px);  /* 宽度补偿负 margin */\n"
    "            box-sizing: border-box;\n            overflow: hidden;\n        }\n    ";
const char *const kBackgroundWrapper =
    "\n        <div class=\"page-bg-wrapper\">\n            <slot></slot>\n        </div>\n    ";

nb::object option(nb::dict kwargs, const char *name, nb::handle fallback) {
    if (kwargs.contains(name)) return kwargs[name];
    return nb::borrow(fallback);
}

nb::object page_background(kit::Call &c) {
    nb::handle g = c.capture(0);
    nb::object background = option(c.varkwargs(0), "background", nb::str(""));
    if (!truthy(background)) return nb::none();
    nb::object style = concat(concat(nb::str(kBackgroundHead), text_of(background)),
                              nb::str(kBackgroundTail));
    G(g, "css")(style, "scoped"_a = false);
    return G(g, "vuetify")(kBackgroundWrapper, "data"_a = nb::dict());
}

nb::object theme(kit::Call &c) {
    nb::handle g = c.capture(0);
    nb::dict kwargs = c.varkwargs(0);
    nb::object background = option(kwargs, "background", nb::str(""));
    nb::object sidebar = option(kwargs, "sidebar_bg", nb::str("white"));
    if (!truthy(background)) return nb::none();
    nb::object b = text_of(background), s = text_of(sidebar);
    nb::list parts;
    parts.append(nb::str("\n        /* 页面背景 */\n        .vl_app_page {\n            background: "));
    parts.append(b);
    parts.append(nb::str(";\n        }\n        .el-main {\n            background-color: "));
    parts.append(b);
    parts.append(nb::str(" !important;\n        }\n        .el-main .el-scrollbar {\n            background-color: "));
    parts.append(b);
    parts.append(nb::str(" !important;\n        }\n        /* 侧边栏背景 */\n        .el-aside {\n            background-color: "));
    parts.append(s);
    parts.append(nb::str(" !important;\n        }\n        #left-sidebar-content {\n            background-color: "));
    parts.append(s);
    parts.append(nb::str(" !important;\n        }\n    "));
    nb::object style = nb::str("").attr("join")(parts);
    G(g, "css")(style, "scoped"_a = false);
    return nb::none();
}

nb::object update_style_with_defaults(kit::Call &c) {
    nb::handle style = c[0];
    if (equals(style, Py_None)) return nb::none();
    nb::dict props;
    for (nb::handle raw : style.attr("split")(";")) {
        nb::object piece = raw.attr("strip")();
        if (!truthy(piece) || !contains(piece, nb::str(":"))) continue;
        nb::object pair = piece.attr("split")(":", 1);
        nb::object name = item(pair, nb::int_(0)).attr("strip")();
        set_item(props, name, item(pair, nb::int_(1)).attr("strip")());
    }
    for (auto [name, value] : c.varkwargs(1))
        if (!props.contains(name)) props[name] = value;
    nb::list entries;
    for (auto [name, value] : props)
        entries.append(concat(concat(formatted(name), nb::str(": ")), formatted(value)));
    nb::object text = nb::str("; ").attr("join")(entries);
    if (!truthy(text.attr("endswith")(";"))) text = concat(text, nb::str(";"));
    return text;
}

nb::object owner_of(nb::handle self) { return nb::steal(kit::check(PyObject_GenericGetAttr(self.ptr(), KEY("_owner").ptr()))); }

void define_observable_dict(nb::module_ &m, nb::handle g) {
    nb::object dict_type = nb::borrow(reinterpret_cast<PyObject *>(&PyDict_Type));
    nb::object cls = make_class(g, "ObservableDict", "ObservableDict", nb::make_tuple(dict_type));
    kit::method(cls, "__init__", {kit::arg("self"), kit::arg("owner"), kit::arg("dict_value", nb::none())},
                [](kit::Call &c) -> nb::object {
                    kit::check(PyObject_GenericSetAttr(c[0].ptr(), KEY("_owner").ptr(), c[1].ptr()));
                    if (!equals(c[2], Py_None)) {
                        nb::dict kwargs;
                        // **dict_value: a mapping with text keys, as a call needs
                        // (a lookup that fails other than by AttributeError propagates, as in a call)
                        if (!PyDict_Check(c[2].ptr()) && !kit::optional_attr(c[2], "keys").is_valid())
                            kit::raise(PyExc_TypeError, "argument after ** must be a mapping, not %s",
                                       Py_TYPE(c[2].ptr())->tp_name);
                        kit::check(PyDict_Merge(kwargs.ptr(), c[2].ptr(), 1));
                        for (auto [k, v] : kwargs)
                            if (!PyUnicode_Check(k.ptr())) kit::raise(PyExc_TypeError, "keywords must be strings");
                        call_with(c[1].attr("update"), nb::tuple(), kwargs);
                    }
                    return nb::none();
                });
    kit::method(cls, "__setitem__", {kit::arg("self"), kit::arg("key"), kit::arg("value")},
                [](kit::Call &c) -> nb::object {
                    kit::check(PyDict_SetItem(c[0].ptr(), c[1].ptr(), c[2].ptr()));
                    owner_of(c[0]).attr("prop_changed")(c[1], c[2]);
                    return nb::none();
                });
    kit::method(cls, "__getitem__", {kit::arg("self"), kit::arg("key")}, [](kit::Call &c) -> nb::object {
        PyObject *value = nullptr;
        if (kit::check(PyDict_GetItemRef(c[0].ptr(), c[1].ptr(), &value))) return nb::steal(value);
        return nb::none();
    });
    kit::method(cls, "__getattr__", {kit::arg("self"), kit::arg("name")}, [](kit::Call &c) -> nb::object {
        return item(c[0], c[1]);
    });
    kit::method(cls, "__setattr__", {kit::arg("self"), kit::arg("name"), kit::arg("value")},
                [](kit::Call &c) -> nb::object {
                    if (PyUnicode_Check(c[1].ptr()) && truthy(c[1].attr("startswith")("_")))
                        kit::check(PyObject_GenericSetAttr(c[0].ptr(), c[1].ptr(), c[2].ptr()));
                    else
                        set_item(c[0], c[1], c[2]);
                    return nb::none();
                });
    kit::method(cls, "update", {kit::arg("self"), kit::var_args("args"), kit::var_kwargs("kwargs")},
                [](kit::Call &c) -> nb::object {
                    nb::object dict_update = nb::borrow(reinterpret_cast<PyObject *>(&PyDict_Type)).attr("update");
                    nb::list args;
                    args.append(c[0]);
                    for (nb::handle a : c.varargs(1)) args.append(a);
                    call_with(dict_update, nb::tuple(args), c[2]);
                    call_with(owner_of(c[0]).attr("update"), nb::tuple(), c[2]);
                    return nb::none();
                });
    m.attr("ObservableDict") = cls;
}

void define_styles(nb::module_ &m, nb::handle g) {
    nb::object cap = nb::borrow(g);
    define_observable_dict(m, g);
    kit::def(m, "update_style_with_defaults", {kit::arg("style"), kit::var_kwargs("kwargs")},
             update_style_with_defaults);
    kit::def(m, "html",
             {kit::arg("html"), kit::arg("visible", nb::bool_(true)), kit::arg("handlers", nb::none()),
              kit::arg("is_root_style", nb::bool_(false))},
             html, nullptr, {cap});
    kit::def(m, "css",
             {kit::arg("css_string"), kit::arg("use_namespace", nb::bool_(false)),
              kit::arg("scoped", nb::bool_(false))},
             css, kCssDoc, {cap});
    kit::def(m, "get_namespace", {}, get_namespace,
             "\n    获取当前页面的唯一命名空间\n\n    Returns:\n"
             "        str: 唯一的命名空间字符串，可用于 CSS 类名前缀\n    ",
             {cap});
}

void define_themes(nb::module_ &m, nb::handle g) {
    nb::object cap = nb::borrow(g);
    kit::def(m, "page_background", {kit::var_kwargs("kwargs")}, page_background,
             "\n    创建页面背景组件（覆盖整个页面区域，仅影响当前页面）\n\n"
             "    参数:\n"
             "        background: 背景色或渐变，如 '#f0f0f0', 'linear-gradient(...)'\n\n"
             "    使用示例:\n"
             "        bg = vl.page_background(background='#f7f7f4')\n"
             "        bg.start()\n\n"
             "        bg = vl.page_background(background='linear-gradient(135deg, #667eea 0%, #764ba2 100%)')\n"
             "        bg.start()\n    ",
             {cap});
    kit::def(m, "theme", {kit::var_kwargs("kwargs")}, theme,
             "\n    配置应用主题样式\n\n"
             "    参数:\n"
             "        background: 页面背景色（中间内容区）\n"
             "        sidebar_bg: 左侧边栏背景色，默认白色\n\n"
             "    示例:\n"
             "        vl.theme(background='#f5f7fa')\n"
             "        vl.theme(background='#f0f0f0', sidebar_bg='#ffffff')\n    ",
             {cap});
}

// ------------------------------------------------------------ page-level containers

nb::object container_stack(nb::handle g) { return G(g, "getcm")().attr("container_stack"); }

void define_sidebar(nb::module_ &m, nb::handle g) {
    nb::object cap = nb::borrow(g);
    nb::object cls = make_class(g, "sidebar", "sidebar", nb::make_tuple());
    kit::method(cls, "__init__", {kit::arg("self"), kit::var_kwargs("kwargs")},
                [](kit::Call &c) -> nb::object {
                    nb::handle g = c.capture(0);
                    nb::dict kwargs = c.varkwargs(1);
                    nb::object handlers = option(kwargs, "handlers", Py_None);
                    nb::dict content;
                    content["options"] = kwargs;
                    nb::object record = G(g, "getcm")().attr("add_component")(
                        "sidebar", "content"_a = content, "handlers"_a = handlers);
                    c[0].attr("resource") = record;
                    c[0].attr("system_files") = option(kwargs, "system_files", Py_False);
                    return nb::none();
                },
                nullptr, {cap});
    kit::Impl enter = [](kit::Call &c) -> nb::object {
        nb::object id = item(c[0].attr("resource"), KEY("id"));
        container_stack(c.capture(0)).attr("append")(id);
        return id;
    };
    kit::Impl leave = [](kit::Call &c) -> nb::object {
        container_stack(c.capture(0)).attr("pop")();
        return nb::none();
    };
    kit::method(cls, "__enter__", {kit::arg("self")}, enter, nullptr, {cap});
    kit::method(cls, "__exit__",
                {kit::arg("self"), kit::arg("exc_type"), kit::arg("exc_val"), kit::arg("exc_tb")},
                leave, nullptr, {cap});
    kit::method(cls, "enter", {kit::arg("self")}, enter, "\n        进入容器上下文，替代 with 语句\n        ", {cap});
    kit::method(cls, "exit", {kit::arg("self")}, leave, "\n        退出容器上下文，替代 with 语句\n        ", {cap});
    kit::method(cls, "testme", {kit::arg("self")}, [](kit::Call &) { return nb::none(); });
    m.attr("sidebar") = cls;
}

// The steps of a `when` block as contextlib drives a generator: the first
// step registers and opens the block, the next (or a thrown exception, or
// close) leaves it.
enum WhenState : long { kWhenNew = 0, kWhenOpen = 1, kWhenDone = 2 };

long when_state(nb::handle self) { return nb::cast<long>(self.attr("_state")); }
void set_when_state(nb::handle self, long s) { self.attr("_state") = s; }

nb::object make_when_steps_class(nb::handle g) {
    nb::object cap = nb::borrow(g);
    nb::object cls = make_class(g, "_when_steps", "_when_steps", nb::make_tuple());
    kit::method(cls, "__iter__", {kit::arg("self")}, [](kit::Call &c) { return nb::borrow(c[0]); });
    kit::method(cls, "__next__", {kit::arg("self")}, [](kit::Call &c) -> nb::object {
        nb::handle g = c.capture(0), self = c[0];
        long state = when_state(self);
        if (state == kWhenNew) {
            set_when_state(self, kWhenDone);
            nb::dict content;
            content["when_condition"] = false;
            content["options"] = self.attr("_options");
            nb::object record = G(g, "getcm")().attr("add_component")("when", content, nb::none(),
                                                                       self.attr("_conditioner"));
            container_stack(g).attr("append")(item(record, KEY("id")));
            set_when_state(self, kWhenOpen);
            return record;
        }
        if (state == kWhenOpen) {
            set_when_state(self, kWhenDone);
            container_stack(g).attr("pop")();
        }
        PyErr_SetNone(PyExc_StopIteration);
        throw nb::python_error();
    }, nullptr, {cap});
    kit::method(cls, "throw", {kit::arg("self"), kit::var_args("args")}, [](kit::Call &c) -> nb::object {
        nb::handle g = c.capture(0), self = c[0];
        nb::tuple args = c.varargs(1);
        if (nb::len(args) == 0) kit::raise(PyExc_TypeError, "throw expected at least 1 argument, got 0");
        nb::object exc = args[0];
        if (PyExceptionClass_Check(exc.ptr())) exc = nb::len(args) > 1 && !args[1].is_none() ? nb::object(args[1]) : exc();
        bool open = when_state(self) == kWhenOpen;
        set_when_state(self, kWhenDone);
        if (open) {
            try {
                container_stack(g).attr("pop")();
            } catch (nb::python_error &e) {
                PyException_SetContext(e.value().ptr(), exc.release().ptr());
                throw;
            }
        }
        kit::raise_object(exc);
    }, nullptr, {cap});
    kit::method(cls, "close", {kit::arg("self")}, [](kit::Call &c) -> nb::object {
        if (when_state(c[0]) == kWhenOpen) {
            set_when_state(c[0], kWhenDone);
            container_stack(c.capture(0)).attr("pop")();
        }
        set_when_state(c[0], kWhenDone);
        return nb::none();
    }, nullptr, {cap});
    return cls;
}

void define_when(nb::module_ &m, nb::handle g) {
    nb::object steps = make_when_steps_class(g);
    kit::FunctionSpec spec;
    spec.name = "when";
    spec.module = module_name(g);
    spec.params = {kit::arg("conditioner"), kit::var_kwargs("kwargs")};
    spec.captures = {steps};
    nb::object body = kit::make_function(std::move(spec), [](kit::Call &c) -> nb::object {
        nb::object s = nb::borrow(c.capture(0))();
        s.attr("_conditioner") = c[0];
        s.attr("_options") = c[1];
        s.attr("_state") = static_cast<long>(kWhenNew);
        return s;
    });
    m.attr("when") = nb::module_::import_("contextlib").attr("contextmanager")(body);
}

const char *const kGroupTemplate = "\n    <div v-show=\"data.visible\">\n    </div>\n    ";

void define_group(nb::module_ &m, nb::handle g) {
    kit::def(m, "group", {kit::var_kwargs("kwargs")}, [](kit::Call &c) -> nb::object {
        nb::dict kwargs = c.varkwargs(0);
        if (!kwargs.contains("visible")) kwargs["visible"] = true;
        return G(c.capture(0), "vuetify")(kGroupTemplate, "data"_a = kwargs, "with_context"_a = true);
    }, nullptr, {nb::borrow(g)});
}

void define_headings(nb::module_ &m, nb::handle g) {
    nb::object cap = nb::borrow(g);
    kit::def(m, "title", {kit::arg("text_str")}, [](kit::Call &c) -> nb::object {
        G(c.capture(0), "write")(concat(nb::str("# "), c[0]));
        return nb::none();
    }, nullptr, {cap});
    kit::def(m, "anchor_point", {kit::arg("anchor_id")}, [](kit::Call &c) -> nb::object {
        nb::object tpl = concat(concat(nb::str("<span id=\""), text_of(c[0])), nb::str("\"></span>"));
        return G(c.capture(0), "vuetify")(tpl);
    }, "\n    创建一个锚点定位点\n    ", {cap});
}

// ------------------------------------------------------------ plug-in component

nb::object component(kit::Call &c) {
    nb::handle g = c.capture(0);
    nb::object convert = nb::module_::import_("vl_core.utils").attr("convertPath2Url");
    nb::object url = convert(c[0]);
    console(g, nb::str("检查iframe html_fullpath路径:"), url);
    nb::object handlers = c[4].is_none() ? nb::object(nb::dict()) : nb::borrow(c[4]);
    nb::dict content;
    content["src"] = url;
    content["width"] = c[1];
    content["height"] = c[2];
    content["style"] = c[3];
    nb::object record = G(g, "getcm")().attr("add_component")("plugin", "content"_a = content,
                                                              "handlers"_a = handlers);
    if (!c[5].is_none()) set_item(record, KEY("initial_data"), c[5]);
    nb::object src = concat(concat(text_of(url), nb::str("?componentId=")),
                            text_of(item(record, KEY("id"))));
    set_item(item(record, KEY("content")), KEY("src"), src);

    nb::object base = G(g, "props");
    nb::object cls = make_class(g, "myprops", "component.<locals>.myprops", nb::make_tuple(base));
    kit::method(cls, "__init__", {kit::arg("self"), kit::arg("res")}, [](kit::Call &k) -> nb::object {
        nb::borrow(k.capture(0)).attr("__init__")(k[0], k[1]);
        return nb::none();
    }, nullptr, {base});
    kit::method(cls, "postMessage", {kit::arg("self"), kit::arg("msg_type"), kit::var_kwargs("msg_data")},
                [](kit::Call &k) -> nb::object {
                    nb::handle record = k.capture(1);
                    nb::dict payload;
                    payload["componentType"] = item(record, KEY("type"));
                    payload["componentId"] = item(record, KEY("id"));
                    payload["msg"] = k[1];
                    kit::check(PyDict_Update(payload.ptr(), k[2].ptr()));
                    send(k.capture(0), "postMessage", payload);
                    return nb::none();
                },
                nullptr, {nb::borrow(g), record});
    return cls(record);
}

// ------------------------------------------------------------ local-storage bridge

// The browser's reports change this component's mirror and the reporting
// client's own storage (`storage`, kept per client). They never reach
// `store`, which every client shares, and their values are never printed.
nb::object handle_local_storage(kit::Call &c) {
    nb::handle g = c.capture(0), mirror = c.capture(1), own_key = c.capture(2);
    nb::handle event = c[0];
    nb::object type = event.attr("get")("type");
    if (type.is_none()) type = nb::borrow(own_key);
    bool sync = equals(type, KEY("localStorage_sync"));
    if (sync || equals(type, KEY("localStorage_set"))) {
        nb::object data = event.attr("get")("data", nb::dict());
        nb::list pairs(data.attr("items")());
        if (sync) mirror.attr("clear")();
        nb::object storage = G(g, "storage");
        for (nb::handle pair : pairs) set_item(mirror, item(pair, nb::int_(0)), item(pair, nb::int_(1)));
        for (nb::handle pair : pairs) set_item(storage, item(pair, nb::int_(0)), item(pair, nb::int_(1)));
        nb::list keys;
        for (nb::handle pair : pairs) keys.append(item(pair, nb::int_(0)));
        console(g, nb::str(sync ? "LocalStorage 同步到后端:" : "LocalStorage 设置:"), keys);
    } else if (equals(type, KEY("localStorage_clear"))) {
        mirror.attr("clear")();
        console(g, nb::str("LocalStorage 已清除"));
    }
    return nb::none();
}

nb::object mirror_get(nb::handle self, nb::handle key, nb::handle fallback) {
    return nb::borrow(self).attr("_data").attr("get")(key, fallback);
}

nb::object testit(kit::Call &c) {
    nb::handle g = c.capture(0);
    nb::dict mirror;
    nb::dict table;
    for (const char *key : {"localStorage_sync", "localStorage_set", "localStorage_clear"})
        table[key] = closure(g, "testit", "handle_localStorage_events", {kit::arg("event")},
                             {nb::borrow(g), mirror, nb::str(key)}, handle_local_storage);
    G(g, "getcm")().attr("add_component")("testit", nb::dict(), "handlers"_a = table);

    nb::object cls = make_class(g, "LocalStorageProps", "testit.<locals>.LocalStorageProps",
                                nb::make_tuple());
    kit::method(cls, "__init__", {kit::arg("self"), kit::arg("data")}, [](kit::Call &k) -> nb::object {
        kit::check(PyObject_SetAttrString(k[0].ptr(), "_data", k[1].ptr()));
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
            return k[0].attr("_data").attr(k.capture(0))();
        }, nullptr, {nb::str(view)});
    return cls(mirror);
}

void define_plugin(nb::module_ &m, nb::handle g) {
    kit::def(m, "component",
             {kit::arg("path"), kit::arg("width", nb::none()), kit::arg("height", nb::none()),
              kit::arg("style", nb::none()), kit::arg("handlers", nb::none()), kit::arg("data", nb::none())},
             component, nullptr, {nb::borrow(g)});
}

void define_testit(nb::module_ &m, nb::handle g) {
    kit::def(m, "testit", {kit::var_kwargs("kwargs")}, testit, nullptr, {nb::borrow(g)});
}

// ------------------------------------------------------------ import

void bind(nb::module_ &m, const char *name, nb::handle value) { m.attr(name) = value; }

// import `dotted` (its last component) and bind it as `as`
void import_as(nb::module_ &m, const char *dotted, const char *as) {
    bind(m, as, nb::module_::import_(dotted));
}

// from `module` import names... (submodules among the names are imported)
template <typename Names>
void import_names(nb::module_ &m, const char *module, const Names &names) {
    nb::list fromlist;
    for (const char *name : names) fromlist.append(nb::str(name));
    nb::object mod = kit::steal_checked(
        PyImport_ImportModuleLevel(module, nullptr, nullptr, fromlist.ptr(), 0));
    for (const char *name : names) {
        PyObject *value = PyObject_GetAttrString(mod.ptr(), name);
        if (!value) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
            PyErr_Clear();
            kit::raise(PyExc_ImportError, "cannot import name '%s' from '%s'", name, module);
        }
        kit::check(PyObject_SetAttrString(m.ptr(), name, value));
        Py_DECREF(value);
    }
}

void import_from(nb::module_ &m, const char *module, std::initializer_list<const char *> names) {
    import_names(m, module, names);
}

// from `module` import *
void import_star(nb::module_ &m, const char *module) {
    nb::object mod = nb::module_::import_(module);
    nb::object names;
    if (nb::hasattr(mod, "__all__")) {
        names = mod.attr("__all__");
    } else {
        nb::list public_names;
        for (nb::handle name : mod.attr("__dict__").attr("keys")())
            if (!truthy(name.attr("startswith")("_"))) public_names.append(name);
        names = public_names;
    }
    for (nb::handle name : names) {
        if (!PyUnicode_Check(name.ptr()))
            kit::raise(PyExc_TypeError, "Item in %s.__all__ must be str, not %s", module,
                       Py_TYPE(name.ptr())->tp_name);
        kit::check(PyObject_SetAttr(m.ptr(), name.ptr(), mod.attr(name).ptr()));
    }
}

// The widget names of the package, as vl_ui lists them (WIDGET_NAMES).
void import_widgets(nb::module_ &m) {
    nb::object listed = nb::module_::import_("vl_ui").attr("WIDGET_NAMES");
    std::vector<std::string> names;
    for (nb::handle name : listed) names.push_back(kit::utf8_of(name));
    std::vector<const char *> texts;
    for (const std::string &name : names) texts.push_back(name.c_str());
    import_names(m, "vl_ui", texts);
}

nb::object local_storage(kit::Call &c) { return G(c.capture(0), "LocalStorage")(); }

void define_local_storage(nb::module_ &m, nb::handle g) {
    kit::def(m, "localStorage", {}, local_storage,
             "\n    创建一个 LocalStorage 实例\n\n    返回:\n        LocalStorage 实例\n    ",
             {nb::borrow(g)});
}

void set_all(nb::module_ &m) {
    nb::list all;
    for (const char *name : {"send_message", "experimental_js", "exec_js", "eval_js", "loadvue"})
        all.append(nb::str(name));
    m.attr("__all__") = all;
}

}  // namespace

NB_MODULE(velstage, m) {
    nb::object g = m.attr("__dict__");
    // 1. standard library and packages
    import_as(m, "uuid", "uuid");
    import_from(m, "contextlib", {"contextmanager"});
    import_as(m, "pandas", "pd");
    for (const char *name : {"types", "io", "os", "copy", "base64", "json", "asyncio"}) import_as(m, name, name);
    import_from(m, "urllib.parse", {"urlparse"});
    for (const char *name : {"time", "random", "gc", "inspect", "re", "yaml"}) import_as(m, name, name);
    import_from(m, "textwrap", {"dedent"});
    import_from(m, "easydict", {"EasyDict"});
    import_as(m, "threading", "threading");
    import_from(m, "io", {"BytesIO"});
    import_from(m, "PIL", {"Image"});
    // 2.-3. the server core and the core services
    import_star(m, "vl_core");
    bind(m, "state", m.attr("State"));
    // 4.-6.
    import_from(m, "vl_core.main", {"clear_components_by_clientid", "LocalStorage"});
    import_from(m, "vl_core.container", {"inner_context"});
    import_from(m, "vl_core.base", {"base", "Event"});
    import_from(m, "vl_core.print", {"myprint"});
    bind(m, "template", m.attr("vuetify"));
    import_from(m, "vl_core.vuetify", {"loadvue"});
    import_from(m, "urllib.parse", {"urlparse"});
    // 7.
    define_local_storage(m, g);
    define_error_reporting(m, g);
    // 8. the widgets (their modules may import this one back: it is in
    // sys.modules already and holds the names bound so far)
    import_widgets(m);
    // 9.-10.
    bind(m, "storage", m.attr("get_storage")());
    define_wrappers(m, g);
    define_modules_registry(m, g);
    // 11.
    define_client_lookup(m, g);
    define_snapshots(m, g);
    define_styles(m, g);
    define_plugin(m, g);
    define_navigation(m, g);
    define_sidebar(m, g);
    define_testit(m, g);
    define_when(m, g);
    define_headings(m, g);
    // 12.-13.
    define_channel(m, g);
    define_js_commands(m, g);
    // 14.
    import_from(m, "vl_api.message", {"message"});
    // 15.
    define_commands(m, g);
    m.attr("wraps") = nb::module_::import_("functools").attr("wraps");
    define_thread(m, g);
    define_group(m, g);
    define_themes(m, g);
    // 16.
    set_all(m);
}
