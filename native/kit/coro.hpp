// C++20 coroutines that Python drives as coroutine objects.
//
// A coroutine function written in C++:
//
//   kit::async_def(m, "fetch", {kit::arg("source"), kit::kw_only("timeout", nb::none())},
//                  [](kit::Args a) -> kit::Coro {
//       nb::object data = co_await kit::await(a[0].attr("read")());  // any awaitable
//       try {
//           co_await kit::await(sleep(a[1]));
//       } catch (nb::python_error &e) {
//           if (!kit::is_ordinary(e)) throw;  // CancelledError, KeyboardInterrupt, ...
//           report(e);
//       }
//       co_return data;
//   });
//
// The function's callers see a Python coroutine function (inspect and asyncio
// agree) whose calls return a coroutine object named after it; asyncio.run,
// create_task and `await` accept that object, and nothing of the body runs
// before its first send().
//
// `co_await kit::await(x)` has the semantics of `await x` / `yield from`: the
// values x yields go out to whoever drives this coroutine (the asyncio Task),
// what the driver sends or throws goes to x, x's return value is the result
// of the co_await, and an exception x raises is thrown into the body as
// nb::python_error at the co_await. Every body ends with `co_return value;`
// (`co_return nb::none();` for None): falling off the end is undefined
// behaviour in C++ and no compiler warns about it.
//
// Other forms of impl: `[](kit::Call &c) -> kit::Coro` (not itself a
// coroutine) that calls a coroutine with copies, e.g. `return body(nb::borrow(c[0]));`
// for `kit::Coro body(nb::object x)`; or `[](kit::Call &c) -> nb::object`
// returning a coroutine object made elsewhere. A hand-written coroutine
// becomes a Python object with `kit::make_coroutine(body(x), "name", "qualname")`.
//
// The frame is destroyed as soon as the body ends (or the coroutine is
// closed), else when the Python object dies. Everything here runs with the
// GIL held.
//
// Rules for bodies:
// - Take the function's arguments as `kit::Args` by value (the impl above):
//   it owns references to them, lives in the coroutine frame and is visible to
//   the garbage collector. kit::Call only borrows its values for the call, so a
//   coroutine that takes kit::Call, nb::handle or a const reference to an
//   nb::object is rejected at compile time; other parameters of hand-written
//   coroutines must be values too (nb::object, std::string...), never
//   references to the caller's temporaries.
// - Python objects held in other frame locals are invisible to the garbage
//   collector: a reference cycle through such a local is only broken when the
//   coroutine finishes or is closed. Keep long-lived references in the
//   function's captures or in Args.
// - C++ does not allow co_await inside a catch block: remember what you need,
//   leave the handler, then await (for cleanup that has to await).
// - Do not keep a kit::HandledException alive across a co_await.
// - Nothing is swallowed for you: catch nb::python_error and test
//   kit::is_ordinary before treating an error as an application error;
//   rethrow the others (task cancellation arrives as CancelledError).
// - Exceptions thrown out of the body (nb::python_error, nb::value_error,
//   std::exception, ...) become the coroutine's exception; a StopIteration is
//   turned into RuntimeError("coroutine raised StopIteration") as CPython does.
#pragma once

#include <nanobind/nanobind.h>

#include <pthread.h>

#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "errors.hpp"
#include "function.hpp"
#include "pyutil.hpp"

namespace kit {
namespace nb = nanobind;

namespace detail {
struct CoroPromise;
}

// The arguments of one call of a coroutine function, owned: each value is a
// strong reference, and so is the function (its captures stay valid).
// Indexing is as kit::Call's: one value per parameter in declaration order.
class Args {
public:
    explicit Args(const Call &c) : function_(nb::borrow(c.function)), count_(c.count) {
        if (count_ > inline_capacity) heap_.reset(new nb::object[count_]);
        nb::object *slots = data();
        for (std::size_t i = 0; i < count_; ++i) slots[i] = nb::borrow(c.values[i]);
    }
    Args(Args &&other) noexcept
        : function_(std::move(other.function_)),
          count_(std::exchange(other.count_, 0)),
          heap_(std::move(other.heap_)) {
        for (std::size_t i = 0; i < inline_capacity; ++i) inline_[i] = std::move(other.inline_[i]);
    }
    Args &operator=(Args &&) = delete;
    Args(const Args &) = delete;
    Args &operator=(const Args &) = delete;

    std::size_t size() const { return count_; }
    nb::handle operator[](std::size_t i) const { return data()[i]; }
    nb::tuple varargs(std::size_t i) const { return nb::borrow<nb::tuple>(data()[i]); }
    nb::dict varkwargs(std::size_t i) const { return nb::borrow<nb::dict>(data()[i]); }
    // Borrowed from the function: copy it (nb::borrow) to keep it across a
    // co_await if set_capture may replace it meanwhile.
    nb::handle capture(std::size_t i) const {
        return Call{function_.ptr(), nullptr, 0}.capture(i);
    }
    nb::handle self() const { return function_; }

    int traverse(visitproc visit, void *arg) const {
        Py_VISIT(function_.ptr());
        const nb::object *slots = data();
        for (std::size_t i = 0; i < count_; ++i) Py_VISIT(slots[i].ptr());
        return 0;
    }

private:
    static constexpr std::size_t inline_capacity = 6;
    nb::object *data() { return heap_ ? heap_.get() : inline_; }
    const nb::object *data() const { return heap_ ? heap_.get() : inline_; }

    nb::object function_;
    std::size_t count_;
    nb::object inline_[inline_capacity];
    std::unique_ptr<nb::object[]> heap_;
};

// The return type of a C++ coroutine body. It owns the coroutine frame until
// make_coroutine() hands it to a Python coroutine object.
class Coro {
public:
    using promise_type = detail::CoroPromise;
    using Handle = std::coroutine_handle<promise_type>;

    explicit Coro(Handle h) noexcept : handle_(h) {}
    Coro(Coro &&other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    Coro &operator=(Coro &&other) noexcept {
        if (this != &other) {
            reset();
            handle_ = std::exchange(other.handle_, {});
        }
        return *this;
    }
    Coro(const Coro &) = delete;
    Coro &operator=(const Coro &) = delete;
    ~Coro() { reset(); }

    Handle release() noexcept { return std::exchange(handle_, {}); }

private:
    void reset() noexcept {
        if (handle_) std::exchange(handle_, {}).destroy();
    }
    Handle handle_;
};

namespace detail {

template <typename T>
inline constexpr bool is_python_handle_v = std::is_base_of_v<nb::handle, T>;

struct CoroPromise {
    // The compiler hands the coroutine's parameters (the frame's copies) to
    // this constructor: it rejects parameters that would dangle once the
    // call returns and lets the collector see the arguments held in Args.
    template <typename... P>
    explicit CoroPromise(P &...params) noexcept {
        (note_parameter(params), ...);
    }

    template <typename T>
    void note_parameter(T &param) noexcept {
        using U = std::remove_cv_t<T>;
        static_assert(!std::is_same_v<U, Call>,
                      "a kit coroutine must not take kit::Call (its values are borrowed only "
                      "during the call): take kit::Args by value");
        static_assert(!std::is_same_v<U, nb::handle>,
                      "a kit coroutine must not take nb::handle (borrowed, it may dangle once "
                      "the call returns): take nb::object by value");
        static_assert(!(std::is_const_v<T> && (std::is_same_v<U, Args> || is_python_handle_v<U>)),
                      "a kit coroutine must take kit::Args / nb::object by value, not by const "
                      "reference (the caller's object may be gone when the body runs)");
        if constexpr (std::is_same_v<U, Args>) args = &param;
    }

    Coro get_return_object() noexcept {
        return Coro(std::coroutine_handle<CoroPromise>::from_promise(*this));
    }
    // Nothing of the body runs before the first send(), as in Python.
    std::suspend_always initial_suspend() noexcept { return {}; }
    // Kept suspended at the end so the owner reads the outcome, then destroys.
    std::suspend_always final_suspend() noexcept { return {}; }

    template <typename T>
    void return_value(T &&value) {
        if constexpr (std::is_convertible_v<T &&, nb::object>)  // objects, attribute accessors
            result = nb::object(std::forward<T>(value));
        else
            result = nb::cast(std::forward<T>(value));
    }
    void unhandled_exception() noexcept {
        set_error_from_current_exception();
        error = fetch_error();
    }

    int traverse(visitproc visit, void *arg) const {
        Py_VISIT(awaiting.ptr());
        Py_VISIT(yielded.ptr());
        Py_VISIT(sent.ptr());
        Py_VISIT(thrown.ptr());
        Py_VISIT(result.ptr());
        Py_VISIT(error.ptr());
        return args ? args->traverse(visit, arg) : 0;
    }

    nb::object awaiting;  // the iterator the body is suspended on (cr_await)
    nb::object yielded;   // its first yielded value, on its way to the driver
    nb::object sent;      // outcome of the pending co_await: its value...
    nb::object thrown;    // ...or its exception
    nb::object result;    // co_return value
    nb::object error;     // exception that ended the body
    const Args *args = nullptr;
};

}  // namespace detail

// What `co_await kit::await(x)` suspends on. The first step of x runs at
// once: an awaitable that is already done does not suspend the body.
// The first step of `await x` taken ahead of any co_await (a caller that
// must know at once whether x finished without suspending): `done()` with
// the result in `value`, or suspended on `iter`, `value` being what it
// yielded for the driver. `co_await kit::await(std::move(started))` later
// goes on from there, in whichever coroutine does it.
struct Started {
    nb::object iter;
    nb::object value;
    bool done() const { return !iter.is_valid(); }
};

inline Started start_await(nb::handle awaitable);

class Await {
public:
    explicit Await(nb::handle awaitable) : target_(nb::borrow(awaitable)) {}
    explicit Await(Started started)
        : iter_(std::move(started.iter)), value_(std::move(started.value)), started_(true) {}

    bool await_ready();
    void await_suspend(std::coroutine_handle<detail::CoroPromise> h) noexcept {
        detail::CoroPromise &p = h.promise();
        p.awaiting = std::move(iter_);
        p.yielded = std::move(value_);
        promise_ = &p;
    }
    nb::object await_resume() {
        if (!promise_) return std::move(value_);
        detail::CoroPromise &p = *std::exchange(promise_, nullptr);
        if (p.thrown.is_valid()) {
            PyErr_SetRaisedException(p.thrown.release().ptr());
            throw nb::python_error();
        }
        return std::move(p.sent);
    }

private:
    nb::object target_;
    nb::object iter_;
    nb::object value_;  // first yielded value, or the result when done at once
    detail::CoroPromise *promise_ = nullptr;
    bool started_ = false;  // the first step was taken before (start_await)
};

inline Await await(nb::handle awaitable) { return Await(awaitable); }
inline Await await(Started started) { return Await(std::move(started)); }

namespace detail {

enum class CoroState : std::uint8_t { Created, Suspended, Running, Finished };

struct CoroObject {
    PyObject_HEAD
    PyObject *name;
    PyObject *qualname;
    std::coroutine_handle<CoroPromise> handle;
    CoroState state;
};

inline CoroObject *as_coro(PyObject *self) { return reinterpret_cast<CoroObject *>(self); }

inline PyObject *str_throw() {
    static PyObject *s = interned("throw");
    return s;
}
inline PyObject *str_close() {
    static PyObject *s = interned("close");
    return s;
}
inline PyObject *str_cr_await() {
    static PyObject *s = interned("cr_await");
    return s;
}

// coro.cr_await (new reference, or null with the error set), read through
// the coroutine type's own descriptor: what attribute lookup ends in, as the
// type is immutable and a coroutine has no attribute dict.
inline PyObject *coro_awaiting(PyObject *coro) {
    static PyGetSetDef *def = [] {
        PyObject *d = _PyType_Lookup(&PyCoro_Type, str_cr_await());  // borrowed, never freed
        return d && Py_IS_TYPE(d, &PyGetSetDescr_Type) ? reinterpret_cast<PyGetSetDescrObject *>(d)->d_getset
                                                        : nullptr;
    }();
    if (def && def->get) return def->get(coro, def->closure);
    return PyObject_GetAttr(coro, str_cr_await());
}

inline bool is_iterable_coroutine_generator(PyObject *o) {
    if (!PyGen_CheckExact(o)) return false;
    PyCodeObject *code = PyGen_GetCode(reinterpret_cast<PyGenObject *>(o));
    bool flagged = (code->co_flags & CO_ITERABLE_COROUTINE) != 0;
    Py_DECREF(code);
    return flagged;
}

// The iterator that `await o` delegates to, with CPython's checks and texts.
inline nb::object awaitable_iter(nb::handle awaitable) {
    PyObject *o = awaitable.ptr();
    if (PyCoro_CheckExact(o)) {
        nb::object inner = steal_checked(coro_awaiting(o));
        if (!inner.is_none()) raise(PyExc_RuntimeError, "coroutine is being awaited already");
        return nb::borrow(o);
    }
    if (is_iterable_coroutine_generator(o)) return nb::borrow(o);
    PyTypeObject *tp = Py_TYPE(o);
    unaryfunc getter = tp->tp_as_async ? tp->tp_as_async->am_await : nullptr;
    if (!getter)
        raise(PyExc_TypeError, "object %.100s can't be used in 'await' expression", tp->tp_name);
    nb::object it = steal_checked(getter(o));
    if (PyCoro_CheckExact(it.ptr()) || is_iterable_coroutine_generator(it.ptr()))
        raise(PyExc_TypeError, "__await__() returned a coroutine");
    if (!PyIter_Check(it.ptr()))
        raise(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'",
              Py_TYPE(it.ptr())->tp_name);
    return it;
}

// StopIteration's value when the pending error is one (0), else -1 with the
// error left pending.
inline int fetch_stop_iteration_value(PyObject **value) {
    if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return -1;
    PyObject *exc = PyErr_GetRaisedException();
    PyObject *v = reinterpret_cast<PyStopIterationObject *>(exc)->value;
    *value = Py_NewRef(v ? v : Py_None);
    Py_DECREF(exc);
    return 0;
}

inline void set_stop_iteration(PyObject *value) {
    if (value == Py_None) {
        PyErr_SetNone(PyExc_StopIteration);
    } else if (PyTuple_Check(value) || PyExceptionInstance_Check(value)) {
        // passed as the value itself, not as arguments or as the exception
        PyObject *e = PyObject_CallOneArg(PyExc_StopIteration, value);
        if (e) PyErr_SetRaisedException(e);
    } else {
        PyErr_SetObject(PyExc_StopIteration, value);
    }
}

// Make the exception that ended the body pending; a StopIteration escaping a
// coroutine would read as a normal return, so it becomes a RuntimeError.
inline void set_body_error(nb::object error) {
    if (PyErr_GivenExceptionMatches(error.ptr(), PyExc_StopIteration)) {
        PyErr_SetString(PyExc_RuntimeError, "coroutine raised StopIteration");
        PyObject *wrapper = PyErr_GetRaisedException();
        PyException_SetContext(wrapper, Py_NewRef(error.ptr()));
        PyException_SetCause(wrapper, error.release().ptr());
        PyErr_SetRaisedException(wrapper);
        return;
    }
    PyErr_SetRaisedException(error.release().ptr());
}

inline void destroy_frame(CoroObject *c) noexcept {
    if (auto h = std::exchange(c->handle, {})) h.destroy();
}

// Rejects driving a running or finished coroutine (error set, false).
inline bool check_drivable(CoroObject *c) {
    if (c->state == CoroState::Running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return false;
    }
    if (c->state == CoroState::Finished || !c->handle) {
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return false;
    }
    return true;
}

// The body reached its end: release the frame, then report its outcome.
inline PySendResult finish(CoroObject *c, PyObject **out) {
    CoroPromise &p = c->handle.promise();
    nb::object result = std::move(p.result);
    nb::object error = std::move(p.error);
    c->state = CoroState::Finished;
    destroy_frame(c);
    if (error.is_valid()) {
        set_body_error(std::move(error));
        *out = nullptr;
        return PYGEN_ERROR;
    }
    *out = result.is_valid() ? result.release().ptr() : Py_NewRef(Py_None);
    return PYGEN_RETURN;
}

// Run the body until it suspends on an awaitable that yielded, or ends.
inline PySendResult resume_body(CoroObject *c, PyObject **out) {
    c->state = CoroState::Running;
    c->handle.resume();
    if (c->handle.done()) return finish(c, out);
    c->state = CoroState::Suspended;
    *out = c->handle.promise().yielded.release().ptr();
    return PYGEN_NEXT;
}

// End the pending co_await with a value or an exception and resume the body.
inline PySendResult resume_with(CoroObject *c, nb::object value, nb::object exc, PyObject **out) {
    c->state = CoroState::Running;
    CoroPromise &p = c->handle.promise();
    nb::object done_with = std::move(p.awaiting);
    p.sent = std::move(value);
    p.thrown = std::move(exc);
    done_with.reset();
    return resume_body(c, out);
}

// What the awaited iterator did with a step decides whether the body resumes.
inline PySendResult after_inner_step(CoroObject *c, PySendResult r, PyObject *res,
                                     PyObject **out) {
    if (r == PYGEN_NEXT) {
        c->state = CoroState::Suspended;
        *out = res;
        return PYGEN_NEXT;
    }
    if (r == PYGEN_RETURN) return resume_with(c, nb::steal(res), {}, out);
    nb::object exc = fetch_error();
    if (!exc.is_valid()) {
        PyErr_SetString(PyExc_SystemError, "awaited iterator failed without an exception");
        exc = fetch_error();
    }
    return resume_with(c, {}, std::move(exc), out);
}

inline PySendResult coro_send(CoroObject *c, PyObject *value, PyObject **out) {
    *out = nullptr;
    if (!check_drivable(c)) return PYGEN_ERROR;
    if (c->state == CoroState::Created) {
        if (value != Py_None) {
            PyErr_SetString(PyExc_TypeError,
                            "can't send non-None value to a just-started coroutine");
            return PYGEN_ERROR;
        }
        return resume_body(c, out);
    }
    c->state = CoroState::Running;
    PyObject *res = nullptr;
    PySendResult r = PyIter_Send(c->handle.promise().awaiting.ptr(), value, &res);
    return after_inner_step(c, r, res, out);
}

// Close an awaited iterator as CPython's coroutines do (0, or -1 with the
// error pending).
inline int close_iter(PyObject *it) {
    PyObject *meth = nullptr;
    if (PyObject_GetOptionalAttr(it, str_close(), &meth) < 0) PyErr_WriteUnraisable(it);
    if (!meth) return 0;
    PyObject *res = PyObject_CallNoArgs(meth);
    Py_DECREF(meth);
    if (!res) return -1;
    Py_DECREF(res);
    return 0;
}

// `exc` is an exception instance.
inline PySendResult coro_throw(CoroObject *c, nb::object exc, PyObject **out) {
    *out = nullptr;
    if (!check_drivable(c)) return PYGEN_ERROR;
    if (c->state == CoroState::Created) {
        // raised where the body starts: nothing of it can catch this
        c->state = CoroState::Finished;
        destroy_frame(c);
        set_body_error(std::move(exc));
        return PYGEN_ERROR;
    }
    c->state = CoroState::Running;
    PyObject *inner = c->handle.promise().awaiting.ptr();
    if (!inner) return resume_with(c, {}, std::move(exc), out);
    if (PyErr_GivenExceptionMatches(exc.ptr(), PyExc_GeneratorExit)) {
        if (close_iter(inner) < 0) exc = fetch_error();
        return resume_with(c, {}, std::move(exc), out);
    }
    PyObject *meth = nullptr;
    if (PyObject_GetOptionalAttr(inner, str_throw(), &meth) < 0) {
        c->state = CoroState::Suspended;
        return PYGEN_ERROR;
    }
    if (!meth) return resume_with(c, {}, std::move(exc), out);
    PyObject *res = PyObject_CallOneArg(meth, exc.ptr());
    Py_DECREF(meth);
    if (res) return after_inner_step(c, PYGEN_NEXT, res, out);
    PyObject *value = nullptr;
    if (fetch_stop_iteration_value(&value) == 0)
        return after_inner_step(c, PYGEN_RETURN, value, out);
    return after_inner_step(c, PYGEN_ERROR, nullptr, out);
}

inline PyObject *coro_close(CoroObject *c) {
    if (c->state == CoroState::Running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return nullptr;
    }
    if (c->state != CoroState::Suspended || !c->handle) {
        c->state = CoroState::Finished;
        destroy_frame(c);
        Py_RETURN_NONE;
    }
    return guarded([&]() -> PyObject * {
        c->state = CoroState::Running;
        // the inner's failure to close, else GeneratorExit, goes into the body
        if (close_iter(c->handle.promise().awaiting.ptr()) == 0)
            PyErr_SetNone(PyExc_GeneratorExit);
        nb::object exc = fetch_error();
        PyObject *res = nullptr;
        PySendResult r = resume_with(c, {}, std::move(exc), &res);
        if (r == PYGEN_NEXT) {
            Py_DECREF(res);
            raise(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
        }
        if (r == PYGEN_RETURN) return res;
        if (PyErr_ExceptionMatches(PyExc_GeneratorExit)) {
            PyErr_Clear();
            Py_RETURN_NONE;
        }
        throw nb::python_error();
    });
}

// The (type[, value[, traceback]]) arguments of throw() as one exception.
inline nb::object thrown_exception(PyObject *typ, PyObject *val, PyObject *tb) {
    if (tb == Py_None) tb = nullptr;
    if (tb && !PyTraceBack_Check(tb))
        raise(PyExc_TypeError, "throw() third argument must be a traceback object");
    nb::object exc;
    if (PyExceptionClass_Check(typ)) {
        if (val && PyObject_TypeCheck(val, reinterpret_cast<PyTypeObject *>(typ)))
            exc = nb::borrow(val);
        else if (!val || val == Py_None)
            exc = steal_checked(PyObject_CallNoArgs(typ));
        else if (PyTuple_Check(val))
            exc = steal_checked(PyObject_Call(typ, val, nullptr));
        else
            exc = steal_checked(PyObject_CallOneArg(typ, val));
        if (!PyExceptionInstance_Check(exc.ptr()))
            raise(PyExc_TypeError,
                  "calling %R should have returned an instance of BaseException, not %s", typ,
                  Py_TYPE(exc.ptr())->tp_name);
    } else if (PyExceptionInstance_Check(typ)) {
        if (val && val != Py_None)
            raise(PyExc_TypeError, "instance exception may not have a separate value");
        exc = nb::borrow(typ);
    } else {
        raise(PyExc_TypeError,
              "exceptions must be classes or instances deriving from BaseException, not %s",
              Py_TYPE(typ)->tp_name);
    }
    if (tb) check(PyException_SetTraceback(exc.ptr(), tb));
    return exc;
}

// ---- the Python type ----

// Lowest stack address this thread may reach before a nested drive is
// refused, leaving room for the error path and for what runs after it.
inline std::uintptr_t stack_floor() noexcept {
#if defined(__linux__)
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
    void *base = nullptr;
    std::size_t size = 0;
    int failed = pthread_attr_getstack(&attr, &base, &size);
    pthread_attr_destroy(&attr);
    if (failed || !base) return 0;
    std::size_t reserve = size / 4 < (std::size_t(1) << 20) ? size / 4 : (std::size_t(1) << 20);
    return reinterpret_cast<std::uintptr_t>(base) + reserve;
#else
    return 0;
#endif
}

inline bool stack_nearly_exhausted() noexcept {
    // constant-initialised, so reading it needs no per-access guard
    thread_local std::uintptr_t floor = 0;
    if (floor == 0) floor = stack_floor() | 1;
    return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)) < floor;
}

// Each nested drive (a coroutine awaiting a coroutine awaiting ...) takes C
// stack: a chain deep enough fails with RecursionError instead of crashing.
// The stack itself is checked, as a C++ level may take more of it than
// Python's depth budget allows for (and counting that budget costs as much
// as a whole step).
inline bool too_deep_to_drive() {
    if (!stack_nearly_exhausted()) return false;
    PyErr_SetString(PyExc_RecursionError,
                    "maximum recursion depth exceeded while running a coroutine");
    return true;
}

inline PyObject *send_result_object(PySendResult r, PyObject *res) {
    if (r == PYGEN_NEXT) return res;
    if (r == PYGEN_RETURN) {
        set_stop_iteration(res);
        Py_DECREF(res);
    }
    return nullptr;
}

inline PySendResult coro_am_send(PyObject *self, PyObject *arg, PyObject **result) {
    nb::object keep = nb::borrow(self);
    if (too_deep_to_drive()) {
        *result = nullptr;
        return PYGEN_ERROR;
    }
    return coro_send(as_coro(self), arg, result);
}

inline PyObject *coro_iternext(PyObject *self) {
    nb::object keep = nb::borrow(self);
    if (too_deep_to_drive()) return nullptr;
    PyObject *res = nullptr;
    PySendResult r = coro_send(as_coro(self), Py_None, &res);
    if (r == PYGEN_RETURN) {
        if (res != Py_None) set_stop_iteration(res);
        Py_DECREF(res);
        return nullptr;
    }
    return res;
}

inline PyObject *coro_send_method(PyObject *self, PyObject *value) {
    nb::object keep = nb::borrow(self);
    if (too_deep_to_drive()) return nullptr;
    PyObject *res = nullptr;
    PySendResult r = coro_send(as_coro(self), value, &res);
    return send_result_object(r, res);
}

inline PyObject *coro_throw_method(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs < 1) {
        PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
        return nullptr;
    }
    if (nargs > 3) {
        PyErr_Format(PyExc_TypeError, "throw expected at most 3 arguments, got %zd", nargs);
        return nullptr;
    }
    if (nargs > 1 &&
        PyErr_WarnEx(PyExc_DeprecationWarning,
                     "the (type, exc, tb) signature of throw() is deprecated, use the "
                     "single-arg signature instead.",
                     1) < 0)
        return nullptr;
    nb::object keep = nb::borrow(self);
    if (too_deep_to_drive()) return nullptr;
    return guarded([&]() -> PyObject * {
        nb::object exc = thrown_exception(args[0], nargs > 1 ? args[1] : nullptr,
                                          nargs > 2 ? args[2] : nullptr);
        PyObject *res = nullptr;
        PySendResult r = coro_throw(as_coro(self), std::move(exc), &res);
        return send_result_object(r, res);
    });
}

inline PyObject *coro_close_method(PyObject *self, PyObject *) {
    nb::object keep = nb::borrow(self);
    if (too_deep_to_drive()) return nullptr;
    return coro_close(as_coro(self));
}

inline PyObject *coro_am_await(PyObject *self) {
    if (as_coro(self)->state == CoroState::Suspended) {
        PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
        return nullptr;
    }
    return Py_NewRef(self);
}

inline PyObject *coro_repr(PyObject *self) {
    return PyUnicode_FromFormat("<coroutine object %U at %p>", as_coro(self)->qualname, self);
}

inline PyObject *coro_get_name(PyObject *self, void *) { return Py_NewRef(as_coro(self)->name); }
inline PyObject *coro_get_qualname(PyObject *self, void *) {
    return Py_NewRef(as_coro(self)->qualname);
}
inline int coro_set_name(PyObject *self, PyObject *value, void *) {
    return set_text_attr(as_coro(self)->name, value, "__name__");
}
inline int coro_set_qualname(PyObject *self, PyObject *value, void *) {
    return set_text_attr(as_coro(self)->qualname, value, "__qualname__");
}
inline PyObject *coro_get_await(PyObject *self, void *) {
    CoroObject *c = as_coro(self);
    if (c->state != CoroState::Suspended || !c->handle) Py_RETURN_NONE;
    return Py_NewRef(c->handle.promise().awaiting.ptr());
}
inline PyObject *coro_get_running(PyObject *self, void *) {
    return PyBool_FromLong(as_coro(self)->state == CoroState::Running);
}
inline PyObject *coro_get_suspended(PyObject *self, void *) {
    return PyBool_FromLong(as_coro(self)->state == CoroState::Suspended);
}
inline PyObject *coro_get_none(PyObject *, void *) { Py_RETURN_NONE; }

inline int coro_traverse(PyObject *self, visitproc visit, void *arg) {
    CoroObject *c = as_coro(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(c->name);
    Py_VISIT(c->qualname);
    return c->handle ? c->handle.promise().traverse(visit, arg) : 0;
}

// Runs after the finaliser closed the coroutine (or found it never started).
inline int coro_clear(PyObject *self) {
    CoroObject *c = as_coro(self);
    if (c->state == CoroState::Running) return 0;
    c->state = CoroState::Finished;
    destroy_frame(c);
    return 0;
}

inline void warn_never_awaited(PyObject *self) {
    // Through warnings' own hook where there is one, as CPython does.
    bool warned = false;
    PyObject *warnings = PyImport_ImportModule("warnings");
    if (warnings) {
        PyObject *fn = nullptr;
        if (PyObject_GetOptionalAttrString(warnings, "_warn_unawaited_coroutine", &fn) > 0) {
            PyObject *res = PyObject_CallOneArg(fn, self);
            if (res || PyErr_ExceptionMatches(PyExc_RuntimeWarning)) warned = true;
            Py_XDECREF(res);
            Py_DECREF(fn);
        }
        Py_DECREF(warnings);
    }
    if (PyErr_Occurred()) PyErr_WriteUnraisable(self);
    if (!warned && PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%U' was never awaited",
                                    as_coro(self)->qualname) < 0)
        PyErr_WriteUnraisable(self);
}

inline void coro_finalize(PyObject *self) {
    CoroObject *c = as_coro(self);
    if (!c->handle || c->state == CoroState::Finished || c->state == CoroState::Running) return;
    PyObject *saved = PyErr_GetRaisedException();
    if (c->state == CoroState::Created) {
        warn_never_awaited(self);
    } else {
        PyObject *res = coro_close(c);
        if (res) Py_DECREF(res);
        else PyErr_WriteUnraisable(self);
    }
    PyErr_SetRaisedException(saved);
}

// Frees a coroutine whose last reference is gone (untracked by the caller).
inline void free_coroutine(PyObject *self) {
    CoroObject *c = as_coro(self);
    PyTypeObject *tp = Py_TYPE(self);
    PyObject_GC_Track(self);  // finalisers run on tracked objects
    if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
    PyObject_GC_UnTrack(self);
    PyObject_ClearWeakRefs(self);
    c->state = CoroState::Finished;
    destroy_frame(c);
    Py_CLEAR(c->name);
    Py_CLEAR(c->qualname);
    tp->tp_free(self);
    Py_DECREF(tp);
}

// Coroutines holding each other (a long chain of awaits) free one another
// recursively; where the stack runs low the rest wait here and are freed by
// the outermost free, level by level.
struct DeferredFrees {
    std::vector<PyObject *> pending;
    int depth = 0;
};

inline DeferredFrees &deferred_frees() {
    thread_local DeferredFrees q;
    return q;
}

inline void free_deferred(DeferredFrees &q) {
    while (q.depth == 0 && !q.pending.empty()) {
        PyObject *next = q.pending.back();
        q.pending.pop_back();
        ++q.depth;
        free_coroutine(next);
        --q.depth;
    }
}

inline bool defer_free(DeferredFrees &q, PyObject *self) noexcept {
    try {
        q.pending.push_back(self);
        return true;
    } catch (...) {
        return false;  // no memory for the list: free it here after all
    }
}

inline void coro_dealloc(PyObject *self) {
    PyObject_GC_UnTrack(self);
    DeferredFrees &q = deferred_frees();
    if (stack_nearly_exhausted() && defer_free(q, self)) return;
    ++q.depth;
    free_coroutine(self);
    --q.depth;
    free_deferred(q);
}

inline PyTypeObject *create_coro_type() {
    static PyMethodDef methods[] = {
        {"send", reinterpret_cast<PyCFunction>(coro_send_method), METH_O,
         "send(arg) -> send 'arg' into coroutine,\nreturn next iterated value or raise "
         "StopIteration."},
        {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(coro_throw_method)),
         METH_FASTCALL,
         "throw(value)\nthrow(type[,value[,traceback]])\n\nRaise exception in coroutine, "
         "return next iterated value or raise\nStopIteration."},
        {"close", reinterpret_cast<PyCFunction>(coro_close_method), METH_NOARGS,
         "close() -> raise GeneratorExit inside coroutine."},
        {nullptr, nullptr, 0, nullptr},
    };
    static PyGetSetDef getset[] = {
        {"__name__", coro_get_name, coro_set_name, nullptr, nullptr},
        {"__qualname__", coro_get_qualname, coro_set_qualname, nullptr, nullptr},
        {"cr_await", coro_get_await, nullptr, "object being awaited on, or None", nullptr},
        {"cr_running", coro_get_running, nullptr, nullptr, nullptr},
        {"cr_suspended", coro_get_suspended, nullptr, nullptr, nullptr},
        {"cr_frame", coro_get_none, nullptr, nullptr, nullptr},
        {"cr_code", coro_get_none, nullptr, nullptr, nullptr},
        {"cr_origin", coro_get_none, nullptr, nullptr, nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    static PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void *>(coro_dealloc)},
        {Py_tp_finalize, reinterpret_cast<void *>(coro_finalize)},
        {Py_tp_traverse, reinterpret_cast<void *>(coro_traverse)},
        {Py_tp_clear, reinterpret_cast<void *>(coro_clear)},
        {Py_tp_repr, reinterpret_cast<void *>(coro_repr)},
        {Py_tp_iternext, reinterpret_cast<void *>(coro_iternext)},
        {Py_am_await, reinterpret_cast<void *>(coro_am_await)},
        {Py_am_send, reinterpret_cast<void *>(coro_am_send)},
        {Py_tp_methods, methods},
        {Py_tp_getset, getset},
        {0, nullptr},
    };
    static PyType_Spec layout = {
        "velmora.coroutine",
        sizeof(CoroObject),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_MANAGED_WEAKREF |
            Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
        slots,
    };
    nb::object type = steal_checked(PyType_FromSpec(&layout));
    // asyncio.iscoroutine, create_task and run accept what the ABC accepts
    nb::module_::import_("collections.abc").attr("Coroutine").attr("register")(type);
    return reinterpret_cast<PyTypeObject *>(type.release().ptr());
}

inline PyTypeObject *coro_type() {
    static PyTypeObject *type = create_coro_type();
    return type;
}

}  // namespace detail

// Awaiter member defined once the coroutine type is known.
inline Started start_await(nb::handle awaitable) {
    Started s;
    s.iter = detail::awaitable_iter(awaitable);
    PyObject *res = nullptr;
    switch (PyIter_Send(s.iter.ptr(), Py_None, &res)) {
        case PYGEN_NEXT:
            s.value = nb::steal(res);
            return s;
        case PYGEN_RETURN:
            s.value = nb::steal(res);
            s.iter.reset();
            return s;
        default:
            s.iter.reset();
            throw nb::python_error();
    }
}

inline bool Await::await_ready() {
    if (started_) return !iter_.is_valid();
    Started s = start_await(target_);
    target_.reset();
    iter_ = std::move(s.iter);
    value_ = std::move(s.value);
    return !iter_.is_valid();
}

inline bool is_coroutine(nb::handle h) { return Py_TYPE(h.ptr()) == detail::coro_type(); }

// A coroutine object of any kind (Python's own, the kit's, or anything
// registered as a collections.abc.Coroutine), as asyncio.iscoroutine decides.
inline bool is_coroutine_object(nb::handle o) {
    if (o.is_none()) return false;
    if (PyCoro_CheckExact(o.ptr())) return true;
    static nb::object &asyncio = *new nb::object(nb::module_::import_("asyncio"));
    static nb::object &test = *new nb::object(asyncio.attr("iscoroutine"));
    // the future a handler handed to a worker gives back, on every click: its
    // class is no coroutine class (the test would ask the Coroutine ABC)
    static nb::object &future = *new nb::object(asyncio.attr("Future"));
    if (Py_IS_TYPE(o.ptr(), reinterpret_cast<PyTypeObject *>(future.ptr()))) return false;
    return truthy(test(o));
}

// A Python coroutine object that owns `coro`; name and qualname are text.
inline nb::object make_coroutine(Coro coro, nb::handle name, nb::handle qualname) {
    if (!PyUnicode_Check(name.ptr()) || !PyUnicode_Check(qualname.ptr()))
        raise(PyExc_TypeError, "coroutine names must be strings");
    PyTypeObject *tp = detail::coro_type();
    PyObject *self = tp->tp_alloc(tp, 0);
    if (!self) throw nb::python_error();
    detail::CoroObject *c = detail::as_coro(self);
    c->name = Py_NewRef(name.ptr());
    c->qualname = Py_NewRef(qualname.ptr());
    new (&c->handle) std::coroutine_handle<detail::CoroPromise>(coro.release());
    c->state = detail::CoroState::Created;
    return nb::steal(self);
}

inline nb::object make_coroutine(Coro coro, const char *name, const char *qualname = nullptr) {
    nb::str n(name);
    return make_coroutine(std::move(coro), n, qualname ? nb::str(qualname) : n);
}

// Named after the kit function being called, as a Python coroutine takes
// its function's current __name__ and __qualname__.
inline nb::object make_coroutine(Coro coro, const Call &c) {
    if (is_kit_function(c.self())) {
        auto *f = reinterpret_cast<detail::FunctionObject *>(c.function);
        return make_coroutine(std::move(coro), f->name, f->qualname);
    }
    return make_coroutine(std::move(coro), c.self().attr("__name__"),
                          c.self().attr("__qualname__"));
}

namespace detail {

template <typename T>
struct sole_parameter {};
template <typename R, typename C, typename A>
struct sole_parameter<R (C::*)(A)> { using type = A; };
template <typename R, typename C, typename A>
struct sole_parameter<R (C::*)(A) const> { using type = A; };
template <typename R, typename C, typename A>
struct sole_parameter<R (C::*)(A) noexcept> { using type = A; };
template <typename R, typename C, typename A>
struct sole_parameter<R (C::*)(A) const noexcept> { using type = A; };

template <typename F>
constexpr void check_args_by_value() {
    if constexpr (requires { &F::operator(); }) {
        using P = typename sole_parameter<decltype(&F::operator())>::type;
        static_assert(!std::is_reference_v<P>,
                      "a kit coroutine takes kit::Args by value: a reference would dangle "
                      "once the call returns");
    }
}

// The call of a coroutine function: the impl gets the arguments as owned
// kit::Args (the usual form, a coroutine lambda), or gets kit::Call and
// returns a kit::Coro it built from copies, or returns a coroutine object.
template <typename F>
Impl coroutine_impl(F fn) {
    return [fn = std::move(fn)](Call &c) mutable -> nb::object {
        if constexpr (std::is_invocable_r_v<Coro, F &, Args>) {
            check_args_by_value<F>();
            return make_coroutine(fn(Args(c)), c);
        } else if constexpr (std::is_invocable_r_v<Coro, F &, Call &>) {
            return make_coroutine(fn(c), c);
        } else {
            static_assert(std::is_invocable_r_v<nb::object, F &, Call &>,
                          "a coroutine function's impl is Coro(kit::Args), Coro(kit::Call &) "
                          "or nb::object(kit::Call &)");
            return fn(c);
        }
    };
}

}  // namespace detail

// Coroutine functions: as kit::def / kit::method / kit::closure, and marked
// so that inspect.iscoroutinefunction and asyncio.iscoroutinefunction agree.
template <typename F>
nb::object async_def(nb::handle module, const char *name, std::vector<Param> params, F impl,
                     const char *doc = nullptr, std::vector<nb::object> captures = {}) {
    nb::object fn = def(module, name, std::move(params), detail::coroutine_impl(std::move(impl)),
                        doc, std::move(captures));
    mark_coroutine_function(fn);
    return fn;
}

template <typename F>
nb::object async_method(nb::handle cls, const char *name, std::vector<Param> params, F impl,
                        const char *doc = nullptr, std::vector<nb::object> captures = {}) {
    nb::object fn = method(cls, name, std::move(params), detail::coroutine_impl(std::move(impl)),
                           doc, std::move(captures));
    mark_coroutine_function(fn);
    return fn;
}

template <typename F>
nb::object async_closure(const std::string &module, const std::string &outer, const char *name,
                         std::vector<Param> params, std::vector<nb::object> captures, F impl,
                         const char *doc = nullptr) {
    nb::object fn = closure(module, outer, name, std::move(params), std::move(captures),
                            detail::coroutine_impl(std::move(impl)), doc);
    mark_coroutine_function(fn);
    return fn;
}

}  // namespace kit
