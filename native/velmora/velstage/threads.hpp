// Worker threads: `thread` (a decorator that hands calls to the server
// loop's pool under the caller's client), the runner every job goes
// through (`execute_func_with_error_handling`: errors reported, the page
// refreshed), and the wrappers made with functools.wraps.
#pragma once

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "channel.hpp"
#include "callbacks.hpp"
#include "messages.hpp"
#include "module.hpp"
#include "refresh.hpp"

namespace velstage::threads {

inline nb::object wraps(nb::handle wrapper, nb::handle wrapped) { return uses().wraps()(wrapped)(wrapper); }

// ------------------------------------------------------------ the runner

// fn(*args, **kwargs) for arguments the caller chose: any iterable and any
// mapping, refused with the interpreter's own messages when they are neither
// (the C call itself would read a list or a str as a tuple and crash).
inline nb::object call_unpacked(nb::handle fn, nb::handle args, nb::handle kwargs) {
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
    return call_with(fn, positional, kit::keywords_for_call(fn, kwargs));
}

// An ordinary error of the job: on the console with its traceback, and to
// the client as an "App Error".
inline void report_job_error(nb::python_error &e) {
    kit::HandledException handling(e);
    nb::object message = text_of(e.value());
    console(concat(nb::str("线程执行出错: "), message));
    nb::module_::import_("traceback").attr("print_exc")();
    kit::callbacks::notify_app_error(uses().notify(), message);
}

// A hook called without taking references to it or its arguments: the
// loop's thread holds them too, and each reference taken here would pull
// their lines over to the worker's CPU and back.
inline void call_hook(nb::handle hook, std::initializer_list<nb::handle> args) {
    PyObject *values[3] = {};
    std::size_t n = 0;
    for (nb::handle a : args) values[n++] = a.ptr();
    kit::steal_checked(PyObject_Vectorcall(hook.ptr(), values, n, nullptr));
}

// The start hook, the call, and any ordinary error reported.
inline nb::object run_reporting(kit::Call &c) {
    nb::handle func = c[0], args = c[1], kwargs = c[2];
    try {
        call_hook(c[6], {c[3], c[4], c[5]});
        return call_unpacked(func, args, kwargs);
    } catch (nb::python_error &e) {
        if (!kit::is_ordinary(e)) throw;
        report_job_error(e);
        return nb::none();
    }
}

// Runs in the worker: the function under the caller's client, any ordinary
// error reported to that client, and the page refreshed in every case (the
// end hook, as a `finally` runs it: an error of its own replaces the one
// leaving, which becomes its context).
inline nb::object run_in_worker(kit::Call &c) {
    nb::handle default_end = c[7];
    nb::object result;
    try {
        result = run_reporting(c);
    } catch (nb::python_error &e) {
        nb::object pending = nb::borrow(e.value());
        try {
            call_hook(default_end, {});
        } catch (nb::python_error &later) {
            PyException_SetContext(later.value().ptr(), pending.release().ptr());
            throw;
        }
        throw;
    }
    call_hook(default_end, {});
    return result;
}

// var.set(value) for a context variable, unless it holds that value: a pool
// thread keeps its context from job to job, so most jobs find their client
// and page there already.
inline void set_unless_held(nb::handle var, nb::handle value) {
    PyObject *now = nullptr;
    kit::check(PyContextVar_Get(var.ptr(), nullptr, &now));
    nb::object held = nb::steal(now);
    if (now != value.ptr()) kit::steal_checked(PyContextVar_Set(var.ptr(), value.ptr()));
}

// set_context_var(var, value); the core's own one is var.set(value).
inline void set_context_var_to(nb::handle var, nb::handle value) {
    static PyObject *own = nullptr;
    static bool looked = false;
    nb::object setter = uses().set_context_var();
    if (setter.ptr() == core_original(own, looked, "set_context_var") && own &&
        PyContextVar_CheckExact(var.ptr())) {
        set_unless_held(var, value);
        return;
    }
    setter(var, value);
}

inline nb::object make_start_hook() {
    return closure("thread", "default_start",
                   {kit::arg("client_id", nb::int_(0)), kit::arg("task_id", nb::int_(0)), kit::arg("loop", nb::none())},
                   {}, [](kit::Call &c) -> nb::object {
                       set_context_var_to(uses().ctx_clientid(), c[0]);
                       return nb::none();
                   });
}

inline nb::object make_end_hook() {
    return closure("thread", "default_end", {}, {}, [](kit::Call &) -> nb::object {
        refresh::refresh_current_page();
        return nb::none();
    });
}

// ------------------------------------------------------------ a client's jobs in order
//
// The dispatcher's handler jobs (a function marked `_in_client_turn`) of one
// client start in the order they were handed over: a job waits until the
// client's previous job has ended or has shown itself long. So quick
// handlers (a field's change, then the click that reads the field; a media
// element's "pause" and "ended", which come together) run strictly one after
// another, while a long handler holds its tab's next clicks back only a
// while (a cancel button keeps working, and a job waiting for another of its
// own tab cannot deadlock). Jobs of different clients never wait for each
// other.
//
// A job shows itself long once it has computed for config.client_turn_seconds
// (50 ms of its thread's CPU time) while the next one waits, or has been
// under way for ten times that (a handler that waits: a file, a web request,
// a cancel flag). Wall-clock
// time alone would not do: on a busy machine a quick handler is often that
// late, waiting for a CPU or for the GIL, and the next one overtook it.
//
// The wait holds the job's worker thread (without the GIL), which is fine:
// the pool hands jobs out in the order they came, so the previous job has
// been taken by a worker already and the wait ends at most ten turns
// after it started.

constexpr int kWaitingTurns = 10;  // a job that waits is long after this many turns

struct Turn {
    bool started = false;
    bool ended = false;
    std::chrono::steady_clock::time_point start;
    clockid_t cpu_clock{};  // the CPU-time clock of the job's thread
    bool has_cpu_clock = false;
    // its CPU time when the next job first looked (read only by a job that
    // waits: the clock costs a system call)
    bool cpu_looked_at = false;
    std::chrono::nanoseconds cpu_at_first_look{0};
};

// A job's own turn, the turn before it (or none) and its client.
struct TurnOrder {
    std::string client;
    std::shared_ptr<Turn> previous, mine;
    std::chrono::steady_clock::duration longest_wait;
};

inline std::mutex turns_mutex;               // guards every Turn's fields
inline std::condition_variable turn_changed;  // a turn started or ended
// each client's last turn handed over; read and written with the GIL held,
// by the thread that hands jobs over only (an ended turn stays until the
// client's next one replaces it or a sweep drops it: the worker that ends
// a turn never touches the map, and a tab's next click finds its entry)
inline std::unordered_map<std::string, std::shared_ptr<Turn>> last_turns;
inline unsigned turns_since_sweep = 0;
constexpr unsigned kTurnsPerSweep = 64;

inline bool cpu_time_of(clockid_t clock, std::chrono::nanoseconds &out) {
    timespec ts{};
    if (clock_gettime(clock, &ts) != 0) return false;
    out = std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
    return true;
}

// On the job's own thread: the turn starts now.
inline void start_turn(Turn &turn) {
    clockid_t clock{};
    bool has_clock = pthread_getcpuclockid(pthread_self(), &clock) == 0;
    {
        std::lock_guard<std::mutex> lock(turns_mutex);
        turn.started = true;
        turn.start = std::chrono::steady_clock::now();
        turn.cpu_clock = clock;
        turn.has_cpu_clock = has_clock;
    }
    turn_changed.notify_all();
}

inline void mark_ended(Turn &turn) {
    {
        std::lock_guard<std::mutex> lock(turns_mutex);
        turn.ended = true;
    }
    turn_changed.notify_all();
}

// With the GIL held (as every write of `ended` is, so a thread holding it
// may read the flag without the mutex): the turn's client no longer waits
// for it.
inline void end_turn(TurnOrder &order) { mark_ended(*order.mine); }

// With the GIL held: the entries of the clients whose last turn has ended
// go, now and then (a client gone for good leaves no entry behind).
inline void sweep_ended_turns() {
    if (++turns_since_sweep < kTurnsPerSweep) return;
    turns_since_sweep = 0;
    std::erase_if(last_turns, [](const auto &entry) { return entry.second->ended; });
}

// With turns_mutex held, for a turn that started and has not ended (so its
// thread is still in the job and its clock valid): how much longer, at the
// least, before it shows itself long; zero once it has.
inline std::chrono::steady_clock::duration time_until_long(Turn &turn, std::chrono::steady_clock::duration longest) {
    using std::chrono::steady_clock;
    steady_clock::duration waiting_left = longest * kWaitingTurns - (steady_clock::now() - turn.start);
    if (waiting_left <= steady_clock::duration::zero()) return steady_clock::duration::zero();
    std::chrono::nanoseconds cpu{0};
    if (!turn.has_cpu_clock || !cpu_time_of(turn.cpu_clock, cpu)) return waiting_left;
    if (!turn.cpu_looked_at) {
        turn.cpu_looked_at = true;
        turn.cpu_at_first_look = cpu;
    }
    // CPU time grows no faster than the clock on the wall
    auto computing_left =
        std::chrono::duration_cast<steady_clock::duration>(longest - (cpu - turn.cpu_at_first_look));
    if (computing_left <= steady_clock::duration::zero()) return steady_clock::duration::zero();
    return std::min(computing_left, waiting_left);
}

// config.client_turn_seconds as a wait: none for a value that is not above
// zero, at most a year (a wait that long is the same as waiting for the end).
inline std::chrono::steady_clock::duration turn_while_of(nb::handle setting) {
    double seconds = PyFloat_AsDouble(setting.ptr());
    if (seconds == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        kit::raise(PyExc_TypeError, "config.client_turn_seconds must be a number of seconds, not %.200s",
                   Py_TYPE(setting.ptr())->tp_name);
    }
    if (!(seconds > 0)) return std::chrono::steady_clock::duration::zero();
    seconds = std::min(seconds, 365.0 * 24 * 3600);
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

// The setting read at every hand-over; its conversion kept for the last
// value seen (a float or an int never changes; any other object is
// converted again).
inline std::chrono::steady_clock::duration client_turn_while() {
    static PyObject *name = kit::interned("client_turn_seconds");
    static PyObject *last = nullptr;  // a strong reference
    static std::chrono::steady_clock::duration last_while{};
    nb::object setting = kit::steal_checked(PyObject_GetAttr(uses().config().ptr(), name));
    if (setting.ptr() == last) return last_while;
    std::chrono::steady_clock::duration found = turn_while_of(setting);
    if (PyFloat_CheckExact(setting.ptr()) || PyLong_CheckExact(setting.ptr())) {
        Py_XSETREF(last, setting.release().ptr());
        last_while = found;
    }
    return found;
}

// The next turn of the current client, or None for a job of no client.
inline nb::object take_turn(nb::handle client_id) {
    if (!PyUnicode_Check(client_id.ptr())) return nb::none();
    Py_ssize_t size = 0;
    const char *text = PyUnicode_AsUTF8AndSize(client_id.ptr(), &size);
    if (!text) throw nb::python_error();
    auto made = std::make_unique<TurnOrder>(TurnOrder{std::string(text, static_cast<std::size_t>(size)), nullptr,
                                                      std::make_shared<Turn>(), client_turn_while()});
    TurnOrder *order = made.get();
    nb::capsule held(order, [](void *p) noexcept { delete static_cast<TurnOrder *>(p); });
    made.release();  // the capsule owns it now
    sweep_ended_turns();
    std::shared_ptr<Turn> &last = last_turns[order->client];
    // a turn that has ended is waited for by nobody
    if (last && !last->ended) order->previous = std::move(last);
    last = order->mine;
    return held;
}

// A turn taken whose job could not be handed over: nobody waits for it.
inline void give_back_turn(nb::handle turn) {
    if (!turn.is_none()) end_turn(*static_cast<TurnOrder *>(nb::cast<nb::capsule>(turn).data()));
}

// On the job's worker: waits (without the GIL) for the previous turn to end
// or to have run its while; the job's own turn starts, and ends with the job.
class JobTurn {
public:
    explicit JobTurn(nb::handle turn)
        : order_(turn.is_none() ? nullptr : static_cast<TurnOrder *>(nb::cast<nb::capsule>(turn).data())) {
        if (!order_) return;
        if (order_->previous) wait_for(*order_->previous, order_->longest_wait);
        start_turn(*order_->mine);
    }
    ~JobTurn() {
        if (order_) end_turn(*order_);
    }
    JobTurn(const JobTurn &) = delete;
    JobTurn &operator=(const JobTurn &) = delete;

private:
    static void wait_for(Turn &previous, std::chrono::steady_clock::duration longest) {
        nb::gil_scoped_release unlocked;
        std::unique_lock<std::mutex> lock(turns_mutex);
        turn_changed.wait(lock, [&] { return previous.ended || previous.started; });
        while (!previous.ended) {
            std::chrono::steady_clock::duration left = time_until_long(previous, longest);
            if (left <= std::chrono::steady_clock::duration::zero()) return;
            turn_changed.wait_for(lock, left);
        }
    }

    TurnOrder *order_;
};

// ------------------------------------------------------------ jobs

// The loop a worker job serves, while it runs on its pool thread: a
// decorated function called from there goes to the same loop's pool.
inline thread_local PyObject *serving_loop = nullptr;

class ServingLoop {
public:
    explicit ServingLoop(nb::handle loop) : saved_(serving_loop) { serving_loop = loop.ptr(); }
    ~ServingLoop() { serving_loop = saved_; }
    ServingLoop(const ServingLoop &) = delete;
    ServingLoop &operator=(const ServingLoop &) = delete;

private:
    PyObject *saved_;
};

// What a job holds, in the order of its captures.
enum JobCapture : std::size_t { kFunc, kArgs, kKwargs, kClientId, kTaskId, kLoop, kStart, kEnd, kFuture, kTurn, kPage };

// On the job's worker: the page current where the call was made becomes
// current here too, as the client does in the start hook, so that what the
// job makes lands on that page and its closing refresh covers that page
// (a pool thread has no page of its own: each job sets it again).
inline void enter_callers_page(nb::handle page) {
    nb::object var = uses().context_page();
    if (PyContextVar_CheckExact(var.ptr())) {
        set_unless_held(var, page);
        return;
    }
    uses().set_context_var()(var, page);
}

// The context a thread's jobs run in, one per thread (a copy of the
// thread's own when it ran its first job, kept in the thread's state): what
// a job sets (its client, its page, the job's mark) stays there for the next
// job of the thread, which mostly finds it held already, and the thread's own
// context, which an app's own run_in_executor work on the thread runs in,
// never sees it. A job run inside another (its function called from a job)
// stays in the context it is in.
class JobContext {
public:
    JobContext() {
        static PyObject *key = kit::interned("velmora.job_context");
        PyObject *states = PyThreadState_GetDict();
        if (!states) return;
        PyObject *context = nullptr;
        if (kit::check(PyDict_GetItemRef(states, key, &context)) == 0) {
            context = kit::check(PyContext_CopyCurrent());
            if (PyDict_SetItem(states, key, context) < 0) {
                Py_DECREF(context);
                throw nb::python_error();
            }
        }
        context_ = nb::steal(context);
        if (PyContext_Enter(context_.ptr()) < 0) {
            // already entered: this job runs inside another one of the thread
            if (!PyErr_ExceptionMatches(PyExc_RuntimeError)) throw nb::python_error();
            PyErr_Clear();
            context_.reset();
        }
    }
    ~JobContext() {
        if (!context_.is_valid()) return;
        // keeps an error that is leaving the job as it is
        PyObject *leaving = PyErr_GetRaisedException();
        if (PyContext_Exit(context_.ptr()) < 0) PyErr_WriteUnraisable(context_.ptr());
        PyErr_SetRaisedException(leaving);
    }
    bool entered() const { return context_.is_valid(); }
    JobContext(const JobContext &) = delete;
    JobContext &operator=(const JobContext &) = delete;

private:
    nb::object context_;
};

// On the job's worker, while the job runs: config.cp reads the job's page
// there (the server core's Config: its context variable marked as the
// job's), not whatever page another tab made current in the process since
// the call. Afterwards the thread reads the process's page again (an app's
// own run_in_executor work may run on it): the job's context holds the mark,
// or, for a job run inside another, the mark is undone as the job ends.
class JobsPage {
public:
    explicit JobsPage(bool in_job_context) {
        // looked up without a guarded static: the lookup may run Python code,
        // and a second job's thread waiting on the guard would hold the GIL
        // the first one needs
        if (!jobs_page) {
            nb::object core = nb::module_::import_("velmora.vl_core.main");
            nb::object found_var = core.attr("page_in_context"), found_mark = core.attr("_JOBS_PAGE");
            if (!PyContextVar_CheckExact(found_var.ptr()))
                kit::raise(PyExc_TypeError, "the server core's page_in_context must be a context variable");
            if (!jobs_page) {  // kept for the process
                var = found_var.release().ptr();
                jobs_page = found_mark.release().ptr();
            }
        }
        if (in_job_context) {
            set_unless_held(var, jobs_page);
            return;
        }
        token_ = kit::steal_checked(PyContextVar_Set(var, jobs_page));
    }
    ~JobsPage() {
        if (!token_.is_valid()) return;
        // keeps an error that is leaving the job as it is
        PyObject *leaving = PyErr_GetRaisedException();
        if (PyContextVar_Reset(var, token_.ptr()) < 0) PyErr_WriteUnraisable(var);
        PyErr_SetRaisedException(leaving);
    }
    JobsPage(const JobsPage &) = delete;
    JobsPage &operator=(const JobsPage &) = delete;

private:
    static inline PyObject *var = nullptr, *jobs_page = nullptr;
    nb::object token_;
};

// The module's own execute_func_with_error_handling, as it was defined.
inline PyObject *own_runner = nullptr;

inline nb::object call_runner(kit::Call &j) {
    nb::object runner = uses().execute_func_with_error_handling();
    if (runner.ptr() == own_runner) {
        // the runner as it is, without binding its arguments anew
        PyObject *values[] = {j.capture(kFunc).ptr(),  j.capture(kArgs).ptr(), j.capture(kKwargs).ptr(),
                              j.capture(kClientId).ptr(), j.capture(kTaskId).ptr(), j.capture(kLoop).ptr(),
                              j.capture(kStart).ptr(), j.capture(kEnd).ptr()};
        kit::Call direct{runner.ptr(), values, std::size(values)};
        // what leaves it is a Python error, as from the call
        return kit::steal_checked(kit::guarded([&] { return run_in_worker(direct).release().ptr(); }));
    }
    return runner(j.capture(kFunc), j.capture(kArgs), j.capture(kKwargs), j.capture(kClientId), j.capture(kTaskId),
                  j.capture(kLoop), j.capture(kStart), j.capture(kEnd));
}

// The job a pool thread runs: the runner with the captured call, its outcome
// settling the loop's future (when there is one; otherwise the executor's
// own future gets it).
inline nb::object run_job(kit::Call &j) {
    nb::handle loop = j.capture(kLoop), future = j.capture(kFuture);
    ServingLoop serving(loop);
    JobTurn turn(j.capture(kTurn));
    channel::HeldWakes held;  // the job's frames and its outcome wake the loop once, at its end
    JobContext context;
    enter_callers_page(j.capture(kPage));
    JobsPage jobs_page(context.entered());
    if (future.is_none()) return call_runner(j);
    nb::object result;
    nb::handle ok = Py_True;
    try {
        result = call_runner(j);
    } catch (nb::python_error &e) {
        // whatever leaves the runner ends up in the future, as an executor's would
        result = nb::borrow(e.value());
        ok = Py_False;
    }
    try {
        channel::settle_from_worker(loop, future, ok, result);
    } catch (nb::python_error &e) {
        // a loop closed while the job ran: nobody is left to await its future
        if (!e.matches(PyExc_RuntimeError) || !truthy(loop.attr("is_closed")())) throw;
    }
    return nb::none();
}

// The wrapper of a decorated function holds (func, start hook, end hook).
// The job is made where the call is, under the caller's page.
inline nb::object make_job(kit::Call &c, nb::handle client_id, nb::handle task_id, nb::handle loop,
                           nb::handle future, nb::handle turn = Py_None) {
    nb::object page = messages::current_page();
    // its names made once: a job is made for every call
    static nb::object &prototype = *new nb::object(closure("thread.<locals>.wrapper", "<lambda>", {}, {}, run_job));
    return kit::copy_function(prototype,
                              {nb::borrow(c.capture(0)), nb::borrow(c[0]), nb::borrow(c[1]), nb::borrow(client_id),
                               nb::borrow(task_id), nb::borrow(loop), nb::borrow(c.capture(1)),
                               nb::borrow(c.capture(2)), nb::borrow(future), nb::borrow(turn), page},
                              run_job);
}

// Called on a thread without a running loop: the loop it may hand work to
// (the one whose job it runs, else the one the sender runs on), or nothing.
inline nb::object loop_for_this_thread() {
    nb::object loop = serving_loop ? nb::borrow(serving_loop) : channel::sender_loop_if_any();
    if (!loop.is_valid() || truthy(loop.attr("is_closed")()) || !truthy(loop.attr("is_running")())) return {};
    return loop;
}

// From a thread without a running loop (a synchronous handler's worker, a
// thread of the app's own) while the server's loop runs: the job goes to
// that loop's pool, thread-safely, and the executor's future is returned.
inline nb::object schedule_from_thread(kit::Call &c, nb::handle client_id) {
    nb::object loop = loop_for_this_thread();
    nb::object pool = loop.is_valid() ? uses().worker_pool()(loop) : nb::none();
    if (pool.is_none()) kit::raise(PyExc_RuntimeError, "no running event loop");
    return pool.attr("submit")(make_job(c, client_id, messages::task_id_of(Py_None), loop, Py_None));
}

inline PyObject *core_run_soon() {
    static PyObject *fn = nullptr;
    static bool looked = false;
    return core_original(fn, looked, "run_soon", "WorkerPool");
}

// worker_pool(loop): the loop's default executor when it has one, as the
// core's own worker_pool begins (the common case of every click, without its
// frame); otherwise, or for a replaced worker_pool, the function itself.
inline nb::object pool_of(nb::handle loop) {
    static PyObject *own = nullptr;
    static bool looked = false;
    static PyObject *executor_name = kit::interned("_default_executor");
    nb::object worker_pool = uses().worker_pool();
    if (worker_pool.ptr() == core_original(own, looked, "worker_pool") && own) {
        nb::object executor = kit::optional_attr(loop, executor_name);
        if (executor.is_valid() && !executor.is_none()) return executor;
    }
    return worker_pool(loop);
}

// pool.run_soon(job, None, wait). The core's own run_soon, waited for, first
// hands the job over (pool._jobs.hand_over) and queues it only when no
// worker was idle: done here, without its frame, on every click.
inline void run_soon_on(nb::handle pool, nb::handle run_soon, nb::handle job, bool wait) {
    static PyObject *jobs_name = kit::interned("_jobs"), *hand_over_name = kit::interned("hand_over");
    if (wait && bound_to(run_soon, core_run_soon(), pool)) {
        nb::object jobs = kit::steal_checked(PyObject_GetAttr(pool.ptr(), jobs_name));
        nb::object ended = kit::steal_checked(PyObject_CallMethodOneArg(jobs.ptr(), hand_over_name, job.ptr()));
        if (!ended.is_none()) return;
        wait = false;  // no worker was idle: queued as run_soon queues it
    }
    run_soon(job, nb::none(), nb::bool_(wait));
}

// asyncio's own BaseEventLoop.create_future, or nullptr.
inline PyObject *asyncio_create_future() {
    static PyObject *fn = nullptr;
    static bool looked = false;
    if (looked) return fn;
    nb::object cls = nb::module_::import_("asyncio.base_events").attr("BaseEventLoop");
    nb::object found = kit::optional_attr(cls, "create_future");
    if (!looked) {
        fn = PyFunction_Check(found.ptr()) ? found.release().ptr() : nullptr;  // kept for the process
        looked = true;
    }
    return fn;
}

// loop.create_future(). While that is asyncio's own method, the future is
// made as it makes it (futures.Future(loop=loop), `futures` read in the
// method's own namespace) without its frame: every call on the loop makes one.
inline nb::object new_future(nb::handle loop) {
    static PyObject *create_future = kit::interned("create_future"), *futures_name = kit::interned("futures"),
                    *future_name = kit::interned("Future");
    static PyObject *loop_keyword = kit::check(PyTuple_Pack(1, kit::interned("loop")));
    PyObject *own = asyncio_create_future();
    if (has_own_method(loop, create_future, own)) {
        PyObject *futures = global_of(own, futures_name);
        if (futures && PyModule_CheckExact(futures)) {
            nb::object type = kit::steal_checked(PyObject_GetAttr(futures, future_name));
            PyObject *args[] = {loop.ptr()};
            return kit::steal_checked(PyObject_Vectorcall(type.ptr(), args, 0, loop_keyword));
        }
    }
    return kit::steal_checked(PyObject_CallMethodNoArgs(loop.ptr(), create_future));
}

// The call of a decorated function. On the loop: the job goes to the loop's
// pool and the loop's future is returned at once.
inline nb::object schedule_in_worker(kit::Call &c) {
    static PyObject *get_running_loop = kit::interned("_get_running_loop"), *current_task = kit::interned("current_task"),
                    *run_soon_name = kit::interned("run_soon");
    nb::object client_id = messages::current_client_id();
    nb::object asyncio = uses().asyncio();
    nb::object loop = kit::steal_checked(PyObject_CallMethodNoArgs(asyncio.ptr(), get_running_loop));
    if (loop.is_none()) return schedule_from_thread(c, client_id);
    nb::object task_id = messages::task_id_of(kit::steal_checked(PyObject_CallMethodNoArgs(asyncio.ptr(), current_task)));
    nb::object pool = pool_of(loop);
    if (pool.is_none())  // a loop that keeps its default pool to itself
        return loop.attr("run_in_executor")(nb::none(), make_job(c, client_id, task_id, loop, Py_None));
    // the server's own pool takes the job as it is: no executor future, no
    // work item, and in its client's turn
    nb::object run_soon = kit::optional_attr(pool, run_soon_name);
    if (!run_soon.is_valid()) {
        nb::object future = new_future(loop);
        pool.attr("submit")(make_job(c, client_id, task_id, loop, future));
        return future;
    }
    bool handler = truthy(c.capture(3));
    nb::object turn = handler ? take_turn(client_id) : nb::none();
    // a handler is mostly quick: the loop may wait a moment for its end
    // rather than sleep in its selector and be woken for it
    bool wait = false;
    nb::object future;
    std::optional<channel::WaitedOutcome> outcome;  // declared after the future: forgotten before it goes
    try {
        future = new_future(loop);
        wait = handler && channel::wakes_loop_of_this_thread(loop);
        if (wait) outcome.emplace(future);
        run_soon_on(pool, run_soon, make_job(c, client_id, task_id, loop, future, turn), wait);
    } catch (nb::python_error &) {
        give_back_turn(turn);
        throw;
    }
    // what the job handed over while the loop waited (all of it, and its
    // future's outcome, when it ended meanwhile)
    if (wait) channel::flush_after_wait();
    return future;
}

inline nb::object thread_decorator(kit::Call &c) {
    nb::handle func = c[0];
    nb::object in_turn = kit::optional_attr(func, "_in_client_turn");
    nb::object wrapper = closure("thread", "wrapper", {kit::var_args("args"), kit::var_kwargs("kwargs")},
                                 {nb::borrow(func), make_start_hook(), make_end_hook(),
                                  nb::bool_(in_turn.is_valid() && truthy(in_turn))},
                                 schedule_in_worker);
    wrapper = wraps(wrapper, func);
    // a signature that cannot be determined fails here, at decoration
    nb::object signature = uses().inspect().attr("signature")(func);
    kit::check(PyObject_SetAttrString(wrapper.ptr(), "__signature__", signature.ptr()));
    return wrapper;
}

// ------------------------------------------------------------ wrappers

inline nb::object mywrapper2(kit::Call &c) {
    nb::object wrapper = closure("mywrapper2", "wrapper", {kit::var_args("args"), kit::var_kwargs("kwargs")},
                                 {nb::borrow(c[0])}, [](kit::Call &w) -> nb::object {
                                     nb::object context = uses().context_kwargs().attr("get")();
                                     context.attr("update")(w[1]);
                                     return call_with(w.capture(0), w[0], context);
                                 });
    return wraps(wrapper, c[0]);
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

inline void define_error_reporting(nb::module_ &m) {
    nb::object runner = kit::def(m, "execute_func_with_error_handling",
                                 {kit::arg("func"), kit::arg("args"), kit::arg("kwargs"), kit::arg("client_id"),
                                  kit::arg("task_id"), kit::arg("loop"), kit::arg("default_start"),
                                  kit::arg("default_end")},
                                 run_in_worker);
    Py_XSETREF(own_runner, runner.release().ptr());  // kept for the process, like the module
}

inline void define_wrappers(nb::module_ &m) {
    kit::def(m, "my_error_handle", {kit::arg("e")}, [](kit::Call &) { return nb::none(); });
    m.attr("wraps") = nb::module_::import_("functools").attr("wraps");
    kit::def(m, "mywrapper2", {kit::arg("func")}, mywrapper2);
}

inline void define_thread(nb::module_ &m) { kit::def(m, "thread", {kit::arg("func")}, thread_decorator, kThreadDoc); }

}  // namespace velstage::threads
