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
//
// The flush goes into the loop's ready callbacks as call_soon_threadsafe
// puts it there (so it keeps its place among other threads' callbacks), and
// the loop is woken by writing its self-pipe from here, without letting go
// of the GIL, so the loop does not take the GIL in the middle of a worker's
// job. A worker job holds that wake-up back until it ends (its frames and its
// outcome then reach the loop in one go, and the loop thread is not woken
// while the worker still runs); a watchdog pays a wake-up held longer than a
// millisecond, so a job that sends something and then waits does not hold
// its frames back. A loop of another kind (one that schedules thread-safe
// calls its own way) gets call_soon_threadsafe.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>

#include "coalesce.hpp"
#include "coro.hpp"
#include "module.hpp"
#include "watchdog.hpp"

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
    int wake_fd = -1;             // our duplicate of the recorded loop's self-pipe, if it has one
    // a flush is queued and the loop not woken yet (written under the lock;
    // read without it first, so the watchdog's ticks and a job's end that
    // hold nothing never take the lock)
    std::atomic<bool> wake_held{false};
    std::atomic<watchdog::Clock::rep> held_since{0};
    // Loop thread only. While the sender waits for an item of an empty
    // queue: that queue and the future it waits on (kept by the sender's
    // frame). A frame pushed then is written at once (write_now).
    PyObject *idle_queue = nullptr;
    PyObject *idle_getter = nullptr;
    bool writing_now = false;     // a frame is being written by write_now...
    std::vector<nb::object> held; // ...and what its send pushed meanwhile
    // The future of the job the loop's thread waits for (kept by the loop,
    // which set it), and the outcome its worker left here, written with the
    // GIL held while the loop waits: the worker never touches the future
    // (its lines stay the loop's), and the loop settles it as it goes on.
    PyObject *waited_future = nullptr;
    bool waited_done = false, waited_ok = false;
    PyObject *waited_value = nullptr;  // a strong reference, once done
};

constexpr auto kLongestHeldWake = std::chrono::milliseconds(1);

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
    ~Lock() { unlock(); }
    void unlock() {
        if (held_) state().mutex.unlock();
        held_ = false;
    }
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;

private:
    bool held_ = true;
};

// ------------------------------------------------------------ the queue

// queue.empty(). An asyncio.Queue whose `empty` is asyncio's own is read as
// that method reads it (`not self._queue`), in the object's attribute
// dictionary, without running it: the sender and every push ask.
inline bool queue_is_empty(nb::handle queue) {
    static nb::handle empty = kit::interned("empty"), items = kit::interned("_queue");
    static PyObject *queue_type = nullptr, *own_empty = nullptr;
    if (!queue_type) {
        nb::object type = nb::module_::import_("asyncio").attr("Queue");
        own_empty = kit::steal_checked(PyObject_GetAttr(type.ptr(), empty.ptr())).release().ptr();
        queue_type = type.release().ptr();  // both kept for the process, like the names
    }
    PyObject *q = queue.ptr();
    PyTypeObject *tp = Py_TYPE(q);
    // the class's `empty` is asyncio's and nothing of the class comes before
    // the object's own `_queue`: the answer holds while the class's version
    // tag stays (any change to the class gives it a new one)
    static unsigned int plain_tag = 0;
    bool plain = tp == reinterpret_cast<PyTypeObject *>(queue_type) && tp->tp_version_tag &&
                 tp->tp_version_tag == plain_tag;
    if (!plain && tp == reinterpret_cast<PyTypeObject *>(queue_type) &&
        _PyType_Lookup(tp, empty.ptr()) == own_empty && !_PyType_Lookup(tp, items.ptr())) {
        plain = true;
        plain_tag = tp->tp_version_tag;  // 0 (never matched) when the class has none
    }
    if (plain) {
        PyObject *attrs = kit::instance_dict(q);
        if (attrs && !kit::check(PyDict_Contains(attrs, empty.ptr()))) {
            PyObject *held = nullptr;
            if (kit::check(PyDict_GetItemRef(attrs, items.ptr(), &held))) return !truthy(nb::steal(held));
        }
    }
    return truthy(kit::steal_checked(PyObject_CallMethodNoArgs(q, empty.ptr())));
}

// ------------------------------------------------------------ appending

inline void append_now(nb::handle queue, nb::handle entry) {
    if (coalesce::anything_pending() && queue_is_empty(queue)) coalesce::forget_everything_pending();
    if (coalesce::repeats_last_waiting(entry.ptr())) return;
    kit::steal_checked(PyObject_CallMethodOneArg(queue.ptr(), names().put_nowait.ptr(), entry.ptr()));
    try {
        coalesce::note_queued(entry);
    } catch (nb::python_error &e) {
        if (!kit::is_ordinary(e)) throw;
        coalesce::forget_run_of(entry);
    }
}

// With the lock held: the items in order, each appended even when one
// before it failed; the first error is raised after.
inline void append_all_locked(nb::handle queue, const std::vector<nb::object> &items) {
    nb::object first_error;
    for (const nb::object &entry : items) {
        try {
            append_now(queue, entry);
        } catch (nb::python_error &e) {
            if (!first_error.is_valid()) first_error = nb::borrow(e.value());
        }
    }
    if (first_error.is_valid()) kit::raise_object(first_error);
}

// With the lock held, on the loop's thread (or with no loop): the waiting
// items go into the queue in the order they were handed over.
inline void append_waiting_locked() {
    Channel &ch = state();
    if (PyList_GET_SIZE(ch.waiting) == 0) return;
    nb::object items = nb::steal(ch.waiting);
    ch.waiting = PyList_New(0);
    if (!ch.waiting) throw nb::python_error();
    std::vector<nb::object> entries;
    entries.reserve(static_cast<std::size_t>(PyList_GET_SIZE(items.ptr())));
    for (nb::handle entry : items) entries.push_back(nb::borrow(entry));
    append_all_locked(uses().message_queue(), entries);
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

// A full self-pipe means the loop has a wake-up pending already.
inline void write_wake(int fd) {
    if (::send(fd, "\0", 1, MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
        // full, or the loop's end of it is gone: nothing more to wake
    }
}

// ------------------------------------------------------------ held wake-ups

// True on a thread while it runs a worker job.
inline thread_local bool holding_wakes = false;

// On the watchdog's thread, without the GIL: a wake-up held too long is paid.
inline void pay_overdue_wake() {
    Channel &ch = state();
    if (!ch.wake_held.load(std::memory_order_acquire)) return;
    if (watchdog::Clock::now().time_since_epoch().count() - ch.held_since.load() <
        std::chrono::duration_cast<watchdog::Clock::duration>(kLongestHeldWake).count())
        return;
    std::lock_guard<std::recursive_mutex> lock(ch.mutex);
    if (!ch.wake_held) return;
    ch.wake_held = false;
    write_wake(ch.wake_fd);
}

// With the lock held, on a worker running a job: the flush is due, and the
// wake-up waits for the job's end (or the watchdog).
inline bool hold_wake_locked() {
    Channel &ch = state();
    if (!holding_wakes) return false;
    ch.held_since = watchdog::Clock::now().time_since_epoch().count();
    ch.wake_held = true;
    if (watchdog::arm(pay_overdue_wake)) return true;
    ch.wake_held = false;
    return false;
}

// Without the GIL, once a worker's job is over: the wake-up it held.
inline void pay_held_wake() {
    Channel &ch = state();
    if (!ch.wake_held.load(std::memory_order_acquire)) return;  // the loop took it already
    std::lock_guard<std::recursive_mutex> lock(ch.mutex);
    if (!ch.wake_held) return;
    ch.wake_held = false;
    write_wake(ch.wake_fd);
}

// The server pool's way to run something on a worker once it has let go of
// the GIL after its job (so the woken loop finds the GIL free), and (version
// 2) to learn whether the loop waits for the job, if it is there.
struct AfterJobApi {
    int version;
    bool (*defer)(void (*fn)());
    bool (*giver_waits)(unsigned long giver);
};

inline AfterJobApi *after_job_api() {
    static AfterJobApi *api = [] {
        auto *found = static_cast<AfterJobApi *>(PyCapsule_Import("velmora.vl_core._workers._after_job_api", 0));
        if (!found) PyErr_Clear();  // not there: the job pays its wake-up itself
        return found && found->version >= 1 ? found : nullptr;
    }();
    return api;
}

// With the lock held, on a worker: the loop's thread handed this job over
// and waits for its end, so what the job hands over stays waiting for the
// loop to take when it goes on (flush_after_wait), with no flush scheduled
// and no wake-up. Once the loop has stopped waiting (it takes the GIL back
// first, and with it what waits), the job's items go the usual way.
inline bool loop_waits_for_this_job() {
    if (!holding_wakes) return false;
    AfterJobApi *api = after_job_api();
    return api && api->version >= 2 && api->giver_waits(state().thread);
}

// A worker job's span: wake-ups it causes are held until it ends.
class HeldWakes {
public:
    HeldWakes() : outer_(holding_wakes) { holding_wakes = true; }
    ~HeldWakes() {
        holding_wakes = outer_;
        if (outer_) return;
        Lock lock;
        Channel &ch = state();
        if (!ch.wake_held) return;
        AfterJobApi *api = after_job_api();
        if (api && api->defer(pay_held_wake)) return;
        ch.wake_held = false;
        write_wake(ch.wake_fd);
    }
    HeldWakes(const HeldWakes &) = delete;
    HeldWakes &operator=(const HeldWakes &) = delete;

private:
    bool outer_;
};

// On a loop's thread: the channel wakes this loop itself (the sender runs on
// it and it is woken through its self-pipe), so a worker's end can tell it
// without a wake-up when it waits for the job.
inline bool wakes_loop_of_this_thread(nb::handle loop) {
    Channel &ch = state();
    Lock lock;
    return ch.loop == loop.ptr() && ch.wake_fd >= 0 && ch.thread == PyThread_get_thread_ident();
}

// With the lock held: have the recorded loop append what waits.
inline void schedule_flush_locked() {
    Channel &ch = state();
    nb::object loop = nb::borrow(ch.loop);
    ch.flush_scheduled = true;
    try {
        if (ch.wake_fd >= 0) {
            if (truthy(loop.attr("is_closed")())) kit::raise(PyExc_RuntimeError, "Event loop is closed");
            loop.attr("_call_soon")(nb::handle(ch.flush), nb::tuple(), nb::none());
            if (!hold_wake_locked()) write_wake(ch.wake_fd);
            return;
        }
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
// A job that ended cancelled (the coroutine it waited for was cancelled: the
// server stopping) cancels its future, as a task's does: an exception set
// there would be "never retrieved" once nobody awaits it any more.
inline void settle_future(nb::handle future, nb::handle ok, nb::handle value) {
    static PyObject *done = kit::interned("done"), *set_result = kit::interned("set_result"),
                    *set_exception = kit::interned("set_exception"), *cancel = kit::interned("cancel");
    static PyObject *cancelled_error =
        nb::object(nb::module_::import_("asyncio").attr("CancelledError")).release().ptr();
    if (truthy(kit::steal_checked(PyObject_CallMethodNoArgs(future.ptr(), done)))) return;
    if (ok.is(Py_True)) {
        kit::steal_checked(PyObject_CallMethodOneArg(future.ptr(), set_result, value.ptr()));
    } else if (kit::check(PyObject_IsInstance(value.ptr(), cancelled_error))) {
        kit::steal_checked(PyObject_CallMethodNoArgs(future.ptr(), cancel));
    } else {
        kit::steal_checked(PyObject_CallMethodOneArg(future.ptr(), set_exception, value.ptr()));
    }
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
    static PyObject *running = nb::object(nb::module_::import_("asyncio").attr("_get_running_loop")).release().ptr();
    static PyObject *get_loop = kit::interned("get_loop");
    nb::object here = kit::steal_checked(PyObject_CallNoArgs(running));
    for (nb::handle o : outcomes) {
        try {
            nb::handle future = PyTuple_GET_ITEM(o.ptr(), 0);
            nb::handle ok = PyTuple_GET_ITEM(o.ptr(), 1), value = PyTuple_GET_ITEM(o.ptr(), 2);
            nb::object owner = kit::steal_checked(PyObject_CallMethodNoArgs(future.ptr(), get_loop));
            // a job of the sender's earlier loop: settled on its own
            if (!owner.is(here)) owner.attr("call_soon_threadsafe")(settle_callback(), future, ok, value);
            else settle_future(future, ok, value);
        } catch (nb::python_error &e) {
            if (!kit::is_ordinary(e)) throw;
            e.discard_as_unraisable("settling a worker job's future");
        }
    }
}

// With the lock held, on the recorded loop's thread (or with no loop): the
// items waiting go into the queue, then the outcomes waiting settle their
// futures after the lock is let go (whoever awaits a job finds its messages
// queued). An item that fails to go in leaves the others and the outcomes
// to go on; its error is raised last.
inline void flush_here_locked(Lock &lock) {
    std::optional<nb::python_error> failed;
    try {
        append_waiting_locked();
    } catch (nb::python_error &e) {
        failed.emplace(std::move(e));
    }
    nb::object outcomes = PyList_GET_SIZE(state().settle) ? take_outcomes_locked() : nb::object();
    lock.unlock();
    if (outcomes.is_valid()) settle_outcomes(outcomes);
    if (failed) throw std::move(*failed);
}

inline nb::object flush_waiting(kit::Call &) {
    Channel &ch = state();
    Lock lock;
    ch.flush_scheduled = false;
    ch.wake_held = false;  // whatever waits goes now
    if (ch.loop && ch.thread != PyThread_get_thread_ident()) {
        // the sender moved to a loop on another thread: hand over to that one
        if (PyList_GET_SIZE(ch.waiting) || PyList_GET_SIZE(ch.settle)) schedule_flush_locked();
        return nb::none();
    }
    flush_here_locked(lock);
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
            if (ch.waited_future == future.ptr() && !ch.waited_done && loop_waits_for_this_job()) {
                ch.waited_done = true;
                ch.waited_ok = ok.is(Py_True);
                ch.waited_value = nb::borrow(value).release().ptr();
                return;
            }
            kit::check(PyList_Append(ch.settle, nb::make_tuple(future, ok, value).ptr()));
            if (loop_waits_for_this_job()) return;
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

// With the lock held: the recorded loop is no longer woken from here.
inline void forget_wake_locked() {
    Channel &ch = state();
    if (ch.wake_fd < 0) return;
    close(ch.wake_fd);
    ch.wake_fd = -1;
    ch.wake_held = false;
}

// The self-pipe of a loop that schedules thread-safe calls as asyncio's own
// loops do (its ready callbacks, then a byte written to its self-pipe), or -1.
inline int self_pipe_of(nb::handle loop) {
    static nb::object &standard = *new nb::object(
        nb::module_::import_("asyncio.base_events").attr("BaseEventLoop").attr("call_soon_threadsafe"));
    nb::object own = kit::optional_attr(nb::handle(reinterpret_cast<PyObject *>(Py_TYPE(loop.ptr()))),
                                        "call_soon_threadsafe");
    if (!own.is(standard) || !kit::optional_attr(loop, "_call_soon").is_valid()) return -1;
    nb::object csock = kit::optional_attr(loop, "_csock");
    if (!csock.is_valid() || csock.is_none()) return -1;
    return nb::cast<int>(csock.attr("fileno")());
}

// With the lock held: the recorded loop is woken from here when it can be
// (a duplicate of its self-pipe stays valid however the loop ends).
inline void learn_wake_locked() {
    Channel &ch = state();
    int pipe;
    try {
        pipe = self_pipe_of(nb::handle(ch.loop));
    } catch (nb::python_error &e) {
        if (!kit::is_ordinary(e)) throw;
        return;  // woken with call_soon_threadsafe
    }
    if (pipe >= 0) ch.wake_fd = fcntl(pipe, F_DUPFD_CLOEXEC, 0);
}

inline void record_sender_loop(nb::handle loop) {
    Lock lock;
    Channel &ch = state();
    if (ch.loop != loop.ptr() || ch.wake_fd < 0) {
        forget_wake_locked();
        Py_INCREF(loop.ptr());
        Py_XSETREF(ch.loop, loop.ptr());
        learn_wake_locked();
    }
    ch.thread = PyThread_get_thread_ident();
    // whatever was handed to an earlier loop and not appended yet
    append_waiting_locked();
}

// The loop the sender runs on, when one was recorded.
inline nb::object sender_loop_if_any() {
    Lock lock;
    return state().loop ? nb::borrow(state().loop) : nb::object();
}

// ------------------------------------------------------------ writing at once
//
// A frame pushed on the loop's thread while the sender waits on the empty
// queue has nothing to wait for: it is written to its socket at once, as
// the sender would write it, without going through the queue and without
// the loop round that waking the sender costs. The order holds: nothing is
// queued, and nothing is being sent (the sender waits). A send that
// suspends (a socket applying back-pressure) goes on in the sender, queued
// as a continued send ahead of everything pushed after it; a failed one is
// reported as the sender reports it.

// The queue item of a send that write_now started and the sender finishes:
// (socket, this marker, (iterator, value it yielded)).
inline nb::handle continued_send() {
    static PyObject *marker = kit::check(PyObject_CallNoArgs(reinterpret_cast<PyObject *>(&PyBaseObject_Type)));
    return marker;
}

inline bool is_continued_send(nb::handle entry) {
    return PyTuple_CheckExact(entry.ptr()) && PyTuple_GET_SIZE(entry.ptr()) == 3 &&
           PyTuple_GET_ITEM(entry.ptr(), 1) == continued_send().ptr();
}

// The sender waits on `queue` and nothing woke it: still idle, on the
// running loop it was recorded for.
inline bool sender_is_idle_on(nb::handle queue) {
    Channel &ch = state();
    if (ch.writing_now || !ch.idle_getter || ch.idle_queue != queue.ptr()) return false;
    static PyObject *running = nb::object(nb::module_::import_("asyncio").attr("_get_running_loop")).release().ptr();
    if (!kit::steal_checked(PyObject_CallNoArgs(running)).is(nb::handle(ch.loop))) return false;
    static PyObject *done = kit::interned("done");
    if (truthy(kit::steal_checked(PyObject_CallMethodNoArgs(ch.idle_getter, done)))) return false;
    return queue_is_empty(queue);
}

// The sender's wait on an empty queue, for the span of its co_await.
class IdleSender {
public:
    IdleSender(nb::handle queue, nb::handle getter) : queue_(nb::borrow(queue)), getter_(nb::borrow(getter)) {
        Channel &ch = state();
        ch.idle_queue = queue_.ptr();
        ch.idle_getter = getter_.ptr();
    }
    ~IdleSender() {
        Channel &ch = state();
        if (ch.idle_getter != getter_.ptr()) return;  // another sender waits now
        ch.idle_queue = nullptr;
        ch.idle_getter = nullptr;
    }
    IdleSender(const IdleSender &) = delete;
    IdleSender &operator=(const IdleSender &) = delete;

private:
    nb::object queue_, getter_;
};

// The span of write_now's first step: what the socket's send pushes
// meanwhile is held back, to be queued after the send (and after its
// continuation, when it suspends).
class WritingNow {
public:
    WritingNow() { state().writing_now = true; }
    ~WritingNow() { state().writing_now = false; }
    WritingNow(const WritingNow &) = delete;
    WritingNow &operator=(const WritingNow &) = delete;
};

// The send of one item started, its first step taken (sender.hpp).
inline kit::Started start_send(nb::handle entry);
inline bool may_write_now(nb::handle entry);
inline void report_send_failure(nb::handle socket, nb::handle error);

// A send to `socket` begun at once (start() calls its send and takes the
// first step): a send that suspends goes on in the sender, ahead of what
// the send pushed meanwhile; a failed one is reported as the sender
// reports it.
template <class Start>
inline void write_now(nb::handle queue, nb::handle socket, Start &&start) {
    Channel &ch = state();
    kit::Started started;
    nb::object failure;
    std::vector<nb::object> after;
    {
        WritingNow writing;
        try {
            started = start();
        } catch (nb::python_error &e) {
            if (!kit::is_ordinary(e)) {
                std::vector<nb::object> held = std::exchange(ch.held, {});
                Lock lock;
                append_all_locked(queue, held);
                throw;
            }
            failure = nb::borrow(e.value());
        }
        if (!started.done()) {
            nb::object rest = nb::make_tuple(started.iter, started.value);
            after.push_back(nb::make_tuple(socket, continued_send(), rest));
        }
        for (nb::object &h : ch.held) after.push_back(std::move(h));
        ch.held.clear();
    }
    if (!after.empty()) {
        Lock lock;
        append_all_locked(queue, after);
    }
    if (failure.is_valid()) report_send_failure(socket, failure);
}

inline void write_now(nb::handle queue, nb::handle entry) {
    write_now(queue, PyTuple_GET_ITEM(entry.ptr(), 0), [&] { return start_send(entry); });
}

// With the lock held, from a thread other than the loop's: the loop appends
// the item with the next flush.
inline void hand_to_loop_locked(nb::handle entry) {
    Channel &ch = state();
    kit::check(PyList_Append(ch.waiting, entry.ptr()));
    if (loop_waits_for_this_job()) return;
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

// hand_to_queue(entry()) for an entry made only once it is needed: when the
// push would be written at once, `direct` is asked first (with the lock
// held) whether it writes the push itself, its own way to the same frame;
// direct.write(queue) then writes it, as write_now would.
template <class Entry, class Direct>
inline void hand_over(Entry &&entry, Direct &&direct) {
    Channel &ch = state();
    unsigned long me = PyThread_get_thread_ident();
    nb::object queue, made;
    {
        Lock lock;
        if (ch.loop && ch.thread != me) {
            hand_to_loop_locked(entry());
            return;
        }
        if (ch.writing_now) {
            ch.held.push_back(entry());
            return;
        }
        queue = uses().message_queue();
        bool idle = ch.loop && sender_is_idle_on(queue);
        if (!idle || !direct.writes()) {
            made = entry();
            if (!idle || !may_write_now(made)) {
                append_now(queue, made);
                return;
            }
        }
    }
    // written without the lock: the socket's send is Python code
    if (made.is_valid()) write_now(queue, made);
    else direct.write(queue);
}

// No way of its own to write an entry.
struct AsGiven {
    static bool writes() { return false; }
    static void write(nb::handle) {}
};

inline void hand_to_queue(nb::handle entry) {
    hand_over([&] { return nb::borrow(entry); }, AsGiven{});
}

// On the loop's thread, once it waited for a worker job (the job ended, or
// the wait is over): what the job handed over meanwhile goes now, each item
// as if the loop had pushed it itself (so the first is written at once when
// the sender waits on the empty queue), then the outcomes settle their
// futures. An error of an item is reported, as the loop reports a
// callback's; an interrupt leaves the items after it queued.
// The loop's thread hands over a job whose end it waits for, with `future`
// (which it keeps): the job's outcome may be left in the channel for it.
// Until the loop takes it, as it goes on (flush_after_wait), or gives it up.
class WaitedOutcome {
public:
    explicit WaitedOutcome(nb::handle future) {
        Channel &ch = state();
        Lock lock;
        forget_locked();
        ch.waited_future = future.ptr();
    }
    ~WaitedOutcome() {
        nb::object future, value;
        bool ok = false, left = false;
        {
            Lock lock;
            left = take_locked(future, ok, value);
            forget_locked();
        }
        if (!left) return;
        // not taken by flush_after_wait (the loop left before it): settled now
        try {
            settle_future(future, ok ? Py_True : Py_False, value);
        } catch (nb::python_error &e) {
            e.discard_as_unraisable("settling a worker job's future");
        }
    }
    WaitedOutcome(const WaitedOutcome &) = delete;
    WaitedOutcome &operator=(const WaitedOutcome &) = delete;

    // With the lock held: the outcome left, if any (the value a new reference).
    static bool take_locked(nb::object &future, bool &ok, nb::object &value) {
        Channel &ch = state();
        if (!ch.waited_done) return false;
        future = nb::borrow(ch.waited_future);
        ok = ch.waited_ok;
        value = nb::steal(ch.waited_value);
        ch.waited_value = nullptr;
        ch.waited_done = false;
        return true;
    }

private:
    static void forget_locked() {
        Channel &ch = state();
        ch.waited_future = nullptr;
        ch.waited_done = false;
        Py_CLEAR(ch.waited_value);
    }
};

inline void flush_after_wait() {
    Channel &ch = state();
    nb::object items, outcomes, waited_future, waited_value;
    bool waited = false, waited_ok = false;
    {
        Lock lock;
        // the waited job's future is this thread's own, whichever loop the channel records now
        waited = WaitedOutcome::take_locked(waited_future, waited_ok, waited_value);
        if (ch.thread == PyThread_get_thread_ident() && (PyList_GET_SIZE(ch.waiting) || PyList_GET_SIZE(ch.settle))) {
            items = nb::steal(ch.waiting);
            ch.waiting = kit::check(PyList_New(0));
            if (PyList_GET_SIZE(ch.settle)) outcomes = take_outcomes_locked();
        }
    }
    // the jobs that ended during the wait first (most ended before the waited one), each
    // failure to settle reported as settle_outcomes reports its own
    auto settle_all = [&] {
        if (outcomes.is_valid()) settle_outcomes(outcomes);
        if (!waited) return;
        try {
            settle_future(waited_future, waited_ok ? Py_True : Py_False, waited_value);
        } catch (nb::python_error &e) {
            if (!kit::is_ordinary(e)) throw;
            e.discard_as_unraisable("settling a worker job's future");
        }
    };
    if (!items.is_valid()) {
        settle_all();
        return;
    }
    std::optional<nb::python_error> failed;
    Py_ssize_t n = PyList_GET_SIZE(items.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        try {
            hand_to_queue(PyList_GET_ITEM(items.ptr(), i));
        } catch (nb::python_error &e) {
            if (!kit::is_ordinary(e)) {
                std::vector<nb::object> rest;
                for (Py_ssize_t j = i + 1; j < n; ++j) rest.push_back(nb::borrow(PyList_GET_ITEM(items.ptr(), j)));
                {
                    Lock lock;
                    append_all_locked(uses().message_queue(), rest);
                }
                settle_all();
                throw;
            }
            if (!failed) failed.emplace(std::move(e));
        }
    }
    settle_all();
    if (failed) failed->discard_as_unraisable("handing a worker job's messages to the loop");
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
