// What becomes of an application callback's result: a coroutine it hands
// back (an `async def` callback, or a plain one returning a coroutine) runs
// on the event loop instead of being dropped unawaited.
//
//   kit::callbacks::call(onchange, event);   // in a widget's handler closure
//
// Where it runs depends on the thread the handler runs on:
// - on a worker thread that handles an event (the dispatcher publishes the
//   loop and context of the dispatch around the handler, DispatchedOn): the
//   coroutine runs on that loop, in that context, and the worker waits for
//   it, so its result comes back, its error propagates to whoever reports
//   the handler's errors, and the page refresh that ends the worker comes
//   after it;
// - on the event loop's own thread, where waiting would block the loop
//   forever: it runs as a task of that loop in a copy of the current
//   context (the same client), and its error is reported here, as the
//   dispatcher reports a handler's;
// - anywhere else there is no loop to run it on: it is closed and the call
//   raises RuntimeError.
#pragma once

#include <nanobind/nanobind.h>

#include "coro.hpp"
#include "errors.hpp"
#include "pyutil.hpp"

namespace kit::callbacks {
namespace nb = nanobind;

// ---------------------------------------------------------------- reporting

// The one "App Error" notification of a failed application callback or
// page hook, through `notify` (the main API's, or one a module holds).
inline void notify_app_error(nb::handle notify, nb::handle text) {
    notify(nb::arg("title") = "App Error", nb::arg("msg") = text, nb::arg("type") = "error");
}

// Console text, traceback, and one "App Error" notification through
// `vl.notify`, for an ordinary error of an application callback. An
// exception raised here propagates (with the callback's error as its
// context).
inline void report_error(nb::handle vl, nb::handle traceback, nb::python_error &e) {
    HandledException handled(e);
    nb::object text = text_of(e.value());
    nb::object line = nb::str("\n\nAn error occurred in event handler: ") + text + nb::str("\n\n");
    builtin_print()(line);
    traceback.attr("print_exc")();
    notify_app_error(vl.attr("notify"), text);
}

// The same, through the main API module and the standard traceback module.
inline void report_error(nb::python_error &e) {
    report_error(nb::module_::import_("velstage"), nb::module_::import_("traceback"), e);
}

// ---------------------------------------------------------------- the dispatch a worker serves

namespace detail {

// The key of the thread's state dictionary (shared by every module) under
// which a worker finds (loop, context) of the event it handles.
inline PyObject *dispatch_key() {
    static PyObject *key = interned("velmora.callbacks.dispatch");
    return key;
}

inline nb::object asyncio() {
    static nb::object &module = *new nb::object(nb::module_::import_("asyncio"));
    return module;
}

inline nb::object running_loop() { return asyncio().attr("_get_running_loop")(); }

inline nb::object concurrent_cancelled() {
    static nb::object &cls = *new nb::object(nb::module_::import_("concurrent.futures").attr("CancelledError"));
    return cls;
}

// Close a coroutine that will never run, rather than let it warn that it
// was never awaited; an error of the close is unraisable.
inline void close_unstarted(nb::handle coro) noexcept {
    PyObject *saved = PyErr_GetRaisedException();
    PyObject *r = PyObject_CallMethod(coro.ptr(), "close", nullptr);
    if (r) Py_DECREF(r);
    else PyErr_WriteUnraisable(coro.ptr());
    PyErr_SetRaisedException(saved);
}

}  // namespace detail

// While alive, a coroutine that a callback on this thread hands back runs on
// `loop` in a copy of `context`: the loop and context an event was
// dispatched in, for the worker thread that handles it.
class DispatchedOn {
  public:
    DispatchedOn(nb::handle loop, nb::handle context) {
        nb::handle state = PyThreadState_GetDict();
        if (!state.is_valid()) raise(PyExc_RuntimeError, "this thread has no state dictionary");
        PyObject *previous = nullptr;
        check(PyDict_GetItemRef(state.ptr(), detail::dispatch_key(), &previous));
        previous_ = nb::steal(previous);
        nb::object pair = nb::make_tuple(loop, context);
        check(PyDict_SetItem(state.ptr(), detail::dispatch_key(), pair.ptr()));
    }

    ~DispatchedOn() {
        PyObject *saved = PyErr_GetRaisedException();
        PyObject *state = PyThreadState_GetDict();
        int status = 0;
        if (state)
            status = previous_.is_valid() ? PyDict_SetItem(state, detail::dispatch_key(), previous_.ptr())
                                          : PyDict_DelItem(state, detail::dispatch_key());
        if (status < 0) PyErr_WriteUnraisable(detail::dispatch_key());
        PyErr_SetRaisedException(saved);
    }

    DispatchedOn(const DispatchedOn &) = delete;
    DispatchedOn &operator=(const DispatchedOn &) = delete;

  private:
    nb::object previous_;
};

// (loop, context) this thread serves, or an invalid handle.
inline nb::object dispatch_of_this_thread() {
    PyObject *state = PyThreadState_GetDict();
    if (!state) return {};
    PyObject *pair = nullptr;
    check(PyDict_GetItemRef(state, detail::dispatch_key(), &pair));
    return nb::steal(pair);
}

// ---------------------------------------------------------------- running a coroutine

// Whether a coroutine handed back here can be waited for: no event loop
// runs on this thread.
inline bool can_wait() { return detail::running_loop().is_none(); }

namespace detail {

inline Coro run_reporting_errors(nb::object coro) {
    try {
        co_await kit::await(coro);
    } catch (nb::python_error &e) {
        if (!is_ordinary(e)) throw;
        report_error(e);
    }
    co_return nb::none();
}

// Tasks started here, held until they end (the loop itself only keeps weak
// references to its tasks). Leaked on purpose, like the kit's names.
inline nb::object &started_tasks() {
    static nb::object &tasks = *new nb::object(steal_checked(PySet_New(nullptr)));
    return tasks;
}

inline void start_task(nb::handle loop, nb::object coro) {
    nb::object task;
    try {
        nb::object body = make_coroutine(run_reporting_errors(coro), "run_reporting_errors",
                                         "callbacks.run_reporting_errors");
        nb::object context = steal_checked(PyContext_CopyCurrent());
        task = loop.attr("create_task")(body, nb::arg("context") = context);
    } catch (...) {
        close_unstarted(coro);
        throw;
    }
    check(PySet_Add(started_tasks().ptr(), task.ptr()));
    task.attr("add_done_callback")(started_tasks().attr("discard"));
}

}  // namespace detail

// Runs `coro` on `loop` in a copy of `context` from a thread without a
// running loop and waits for it: its result, or its error raised here.
inline nb::object wait_on_loop(nb::object coro, nb::handle loop, nb::handle context) {
    try {
        if (loop.is_none())
            raise(PyExc_RuntimeError, "no event loop was running where the event was dispatched");
        if (truthy(loop.attr("is_closed")()))
            raise(PyExc_RuntimeError, "the event loop is closed: the handler's coroutine cannot run");
        nb::object future = context.attr("copy")().attr("run")(
            detail::asyncio().attr("run_coroutine_threadsafe"), coro, loop);
        coro.reset();
        // The coroutine's error is raised as it left the coroutine: through
        // result() its traceback would begin with the future's own frames.
        nb::object error;
        try {
            error = future.attr("exception")();
        } catch (nb::python_error &e) {
            // the loop cancelled the coroutine (the server stopping): the
            // handler ends cancelled as the coroutine did, not with an error
            // of its own on the console
            if (!e.matches(detail::concurrent_cancelled().ptr())) throw;
            PyErr_SetNone(detail::asyncio().attr("CancelledError").ptr());
            throw nb::python_error();
        }
        if (!error.is_none()) {
            PyErr_SetRaisedException(error.release().ptr());
            throw nb::python_error();
        }
        return future.attr("result")();
    } catch (...) {
        if (coro.is_valid()) detail::close_unstarted(coro);
        throw;
    }
}

// What a callback returned, with a coroutine run as the header comment says:
// its result on a worker, None where it runs as a task.
inline nb::object settle(nb::object result) {
    if (!is_coroutine_object(result)) return result;
    nb::object loop = detail::running_loop();
    if (!loop.is_none()) {
        detail::start_task(loop, std::move(result));
        return nb::none();
    }
    nb::object dispatch = dispatch_of_this_thread();
    if (!dispatch.is_valid() || !PyTuple_CheckExact(dispatch.ptr()) || PyTuple_GET_SIZE(dispatch.ptr()) != 2) {
        detail::close_unstarted(result);
        raise(PyExc_RuntimeError, "a callback returned a coroutine where no event loop can run it");
    }
    return wait_on_loop(std::move(result), PyTuple_GET_ITEM(dispatch.ptr(), 0), PyTuple_GET_ITEM(dispatch.ptr(), 1));
}

// callback(argument), settled.
inline nb::object call(nb::handle callback, nb::handle argument) {
    return settle(steal_checked(PyObject_CallOneArg(callback.ptr(), argument.ptr())));
}

// callback(*args), settled.
inline nb::object call_with(nb::handle callback, nb::handle args) {
    return settle(kit::call_with(callback, args));
}

}  // namespace kit::callbacks
