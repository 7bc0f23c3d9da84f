// The outgoing message channel shared by all clients: items go into the
// module's `message_queue`, which the sender (sender.hpp) drains.
//
// The loop the sender runs on and that loop's thread are recorded. A call on
// that thread appends its item to the queue at once. A call on any other
// thread hands the item to the loop: it joins `waiting`, and one callback
// scheduled with call_soon_threadsafe appends everything waiting, in order,
// on the loop's thread (one wake-up of the loop for a burst of items, not
// one each). Every direct append happens under the lock, so threads that
// find no loop yet never race each other, the recording of a loop, or a
// flush. Worker jobs' outcomes ride with the same flush (settle_from_worker).
#pragma once

#include <mutex>

#include "coalesce.hpp"
#include "module.hpp"

namespace velstage::channel {

struct Channel {
    std::recursive_mutex mutex;
    PyObject *loop = nullptr;     // strong references, kept for the process
    unsigned long thread = 0;
    PyObject *waiting = nullptr;  // list of items handed over, not yet appended
    PyObject *flush = nullptr;    // the callback that appends them
    bool flush_scheduled = false;
    PyObject *getter = nullptr;   // the server core's get_context_var, for a shortcut
    PyObject *settle = nullptr;   // list of (future, ok, value) of finished worker jobs,
                                  // settled by the same flush, after the items
};

inline Channel &state() {
    static Channel &c = *new Channel();
    return c;
}

class Lock {
public:
    Lock() {
        std::recursive_mutex &m = state().mutex;
        if (!m.try_lock()) {
            // wait without the GIL: the holder may need it to finish its append
            nb::gil_scoped_release unlocked;
            m.lock();
        }
    }
    ~Lock() { state().mutex.unlock(); }
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;
};

// ------------------------------------------------------------ appending

inline void append_now(nb::handle queue, nb::handle entry) {
    if (coalesce::anything_pending() && truthy(queue.attr("empty")())) coalesce::forget_everything_pending();
    kit::steal_checked(PyObject_CallMethodOneArg(queue.ptr(), names().put_nowait.ptr(), entry.ptr()));
    try {
        coalesce::note_queued(entry);
    } catch (nb::python_error &e) {
        if (!kit::is_ordinary(e)) throw;
        coalesce::forget_run_of(entry);
    }
}

// With the lock held, on the loop's thread (or with no loop): the waiting
// items go into the queue in the order they were handed over.
inline void append_waiting_locked() {
    Channel &ch = state();
    if (PyList_GET_SIZE(ch.waiting) == 0) return;
    nb::object items = nb::steal(ch.waiting);
    ch.waiting = PyList_New(0);
    if (!ch.waiting) throw nb::python_error();
    nb::object queue = uses().message_queue();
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

// The sender took an entry from the queue.
inline bool taken_is_redundant(nb::handle entry) {
    Lock lock;
    return coalesce::taken_is_redundant(entry);
}

// ------------------------------------------------------------ the flush

inline bool is_closed_loop_error(nb::python_error &e, nb::handle loop) {
    if (!e.matches(PyExc_RuntimeError)) return false;
    return truthy(loop.attr("is_closed")());
}

// With the lock held: the outcomes handed over so far, taken out.
inline nb::object take_outcomes_locked() {
    Channel &ch = state();
    nb::object outcomes = nb::steal(ch.settle);
    ch.settle = PyList_New(0);
    if (!ch.settle) throw nb::python_error();
    return outcomes;
}

// With the lock held: have the recorded loop append what waits.
inline void schedule_flush_locked() {
    Channel &ch = state();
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
        append_waiting_locked();
    }
}

// A worker job's future gets its outcome (unless it was cancelled meanwhile).
inline void settle_future(nb::handle future, nb::handle ok, nb::handle value) {
    if (truthy(future.attr("done")())) return;
    if (ok.is(Py_True)) future.attr("set_result")(value);
    else future.attr("set_exception")(value);
}

inline nb::object &settle_callback() {
    static nb::object &settle = *new nb::object(
        closure("", "_settle_future", {kit::arg("future"), kit::arg("ok"), kit::arg("value")}, {},
                [](kit::Call &c) -> nb::object {
                    settle_future(c[0], c[1], c[2]);
                    return nb::none();
                }));
    return settle;
}

inline void settle_outcomes(nb::handle outcomes) {
    nb::object here = nb::module_::import_("asyncio").attr("_get_running_loop")();
    for (nb::handle o : outcomes) {
        try {
            nb::handle future = PyTuple_GET_ITEM(o.ptr(), 0);
            nb::handle ok = PyTuple_GET_ITEM(o.ptr(), 1), value = PyTuple_GET_ITEM(o.ptr(), 2);
            nb::object owner = future.attr("get_loop")();
            // a job of the sender's earlier loop: settled on its own
            if (!owner.is(here)) owner.attr("call_soon_threadsafe")(settle_callback(), future, ok, value);
            else settle_future(future, ok, value);
        } catch (nb::python_error &e) {
            if (!kit::is_ordinary(e)) throw;
            e.discard_as_unraisable("settling a worker job's future");
        }
    }
}

inline nb::object flush_waiting(kit::Call &) {
    Channel &ch = state();
    nb::object outcomes;
    {
        Lock lock;
        ch.flush_scheduled = false;
        if (ch.loop && ch.thread != PyThread_get_thread_ident()) {
            // the sender moved to a loop on another thread: hand over to that one
            if (PyList_GET_SIZE(ch.waiting) || PyList_GET_SIZE(ch.settle)) schedule_flush_locked();
            return nb::none();
        }
        append_waiting_locked();
        outcomes = take_outcomes_locked();
    }
    // after the items: whoever awaits the job finds its messages queued
    settle_outcomes(outcomes);
    return nb::none();
}

// ------------------------------------------------------------ entry points

// From a worker thread: the job's outcome goes to its future on `loop`. When
// the sender runs on that loop, the outcome rides with the flush that hands
// over the job's messages (one wake-up of the loop for both).
inline void settle_from_worker(nb::handle loop, nb::handle future, nb::handle ok, nb::handle value) {
    Channel &ch = state();
    {
        Lock lock;
        if (ch.loop == loop.ptr() && ch.thread != PyThread_get_thread_ident()) {
            kit::check(PyList_Append(ch.settle, nb::make_tuple(future, ok, value).ptr()));
            if (ch.flush_scheduled && !truthy(loop.attr("is_closed")())) return;
            try {
                schedule_flush_locked();
                return;
            } catch (nb::python_error &e) {
                take_outcomes_locked();  // the loop is gone: nobody can await the future
                throw;
            }
        }
    }
    loop.attr("call_soon_threadsafe")(settle_callback(), future, ok, value);
}

inline void record_sender_loop(nb::handle loop) {
    Lock lock;
    Channel &ch = state();
    Py_INCREF(loop.ptr());
    Py_XSETREF(ch.loop, loop.ptr());
    ch.thread = PyThread_get_thread_ident();
    // whatever was handed to an earlier loop and not appended yet
    append_waiting_locked();
}

// The loop the sender runs on, when one was recorded.
inline nb::object sender_loop_if_any() {
    Lock lock;
    return state().loop ? nb::borrow(state().loop) : nb::object();
}

inline void hand_to_queue(nb::handle entry) {
    Channel &ch = state();
    unsigned long me = PyThread_get_thread_ident();
    Lock lock;
    if (!ch.loop || ch.thread == me) {
        append_now(uses().message_queue(), entry);
        return;
    }
    kit::check(PyList_Append(ch.waiting, entry.ptr()));
    // a flush scheduled on a loop that was closed since will never run
    if (ch.flush_scheduled && !truthy(nb::handle(ch.loop).attr("is_closed")())) return;
    try {
        schedule_flush_locked();
    } catch (nb::python_error &) {
        // not handed over: the caller learns it, and the item is not sent later
        Py_ssize_t n = PyList_GET_SIZE(ch.waiting);
        if (n && PyList_GET_ITEM(ch.waiting, n - 1) == entry.ptr())
            kit::check(PyList_SetSlice(ch.waiting, n - 1, n, nullptr));
        throw;
    }
}

inline PyObject *new_list() { return kit::check(PyList_New(0)); }

inline void init() {
    Channel &ch = state();
    if (!ch.waiting) ch.waiting = new_list();
    if (!ch.settle) ch.settle = new_list();
    Py_XSETREF(ch.flush, closure("", "_flush_waiting", {}, {}, flush_waiting).release().ptr());
    Py_XSETREF(ch.getter, uses().get_context_var().release().ptr());
}

}  // namespace velstage::channel
