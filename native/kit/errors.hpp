// Error handling shared by every module: C++ exceptions become Python
// exceptions at the boundary, and Python exceptions travel through C++ as
// nb::python_error.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdio>
#include <new>
#include <string>
#include <string_view>
#include <typeinfo>
#include <stdexcept>
#include <utility>

namespace kit {
namespace nb = nanobind;

// Raise a Python exception of `type` whose message is UTF-8 text.
[[noreturn]] inline void raise_text(PyObject *type, std::string_view message) {
    PyObject *text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()),
                                          "replace");
    if (text) {
        PyErr_SetObject(type, text);
        Py_DECREF(text);
    }
    throw nb::python_error();
}

inline bool is_ascii(const char *text) {
    for (; *text; ++text)
        if (static_cast<unsigned char>(*text) >= 0x80) return false;
    return true;
}

// Raise a Python exception of `type` with a printf-style message.
// Never returns: the error is carried to the boundary as nb::python_error.
// CPython's formatter (with %U, %S, %R for objects) takes ASCII formats only;
// a format with other text (Chinese messages) is formatted as C printf does,
// so it may use only the C conversions (%s with UTF-8 text, %d, %zd ...).
template <typename... Args>
[[noreturn]] inline void raise(PyObject *type, const char *fmt, Args &&...args) {
    if (is_ascii(fmt)) {
        PyErr_Format(type, fmt, std::forward<Args>(args)...);
        throw nb::python_error();
    }
    if constexpr (sizeof...(Args) == 0) {
        raise_text(type, fmt);
    } else {
        int n = std::snprintf(nullptr, 0, fmt, args...);
        if (n < 0) raise_text(type, fmt);
        std::string out(static_cast<std::size_t>(n) + 1, '\0');
        std::snprintf(out.data(), out.size(), fmt, args...);
        out.resize(static_cast<std::size_t>(n));
        raise_text(type, out);
    }
}

// Raise an already built exception instance.
[[noreturn]] inline void raise_object(nb::handle exc) {
    PyErr_SetRaisedException(nb::borrow(exc).release().ptr());
    throw nb::python_error();
}

// Throw nb::python_error when the C API reported an error (null result).
inline PyObject *check(PyObject *result) {
    if (!result) throw nb::python_error();
    return result;
}
inline int check(int status) {
    if (status < 0) throw nb::python_error();
    return status;
}
// Lengths and sizes: a separate overload, so they are never narrowed to int.
inline Py_ssize_t check(Py_ssize_t size) {
    if (size < 0) throw nb::python_error();
    return size;
}
inline nb::object steal_checked(PyObject *result) {
    return nb::steal(check(result));
}

inline PyObject *builtin_exception_type(const nb::builtin_exception &e) {
    switch (e.type()) {
        case nb::exception_type::stop_iteration: return PyExc_StopIteration;
        case nb::exception_type::index_error: return PyExc_IndexError;
        case nb::exception_type::key_error: return PyExc_KeyError;
        case nb::exception_type::value_error: return PyExc_ValueError;
        case nb::exception_type::type_error: return PyExc_TypeError;
        case nb::exception_type::buffer_error: return PyExc_BufferError;
        case nb::exception_type::import_error: return PyExc_ImportError;
        case nb::exception_type::attribute_error: return PyExc_AttributeError;
        default: return PyExc_RuntimeError;
    }
}

// Turn the exception being handled into the pending Python error.
// Call only from inside a catch block.
inline void set_error_from_current_exception() noexcept {
    try {
        throw;
    } catch (nb::python_error &e) {
        e.restore();
    } catch (const nb::builtin_exception &e) {
        PyErr_SetString(builtin_exception_type(e), e.what());
    } catch (const std::bad_cast &e) {
        PyErr_SetString(PyExc_TypeError, e.what());
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (const std::out_of_range &e) {
        PyErr_SetString(PyExc_IndexError, e.what());
    } catch (const std::invalid_argument &e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
    }
}

// Run `fn` and convert whatever it throws into a pending Python error.
// Returns a new reference, or nullptr with the error set.
template <typename Fn>
inline PyObject *guarded(Fn &&fn) noexcept {
    try {
        return std::forward<Fn>(fn)();
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}

// The same for a slot body that returns a status: 0 or more, or -1 with the
// error set.
template <typename Fn>
inline int guarded_status(Fn &&fn) noexcept {
    try {
        return std::forward<Fn>(fn)();
    } catch (...) {
        set_error_from_current_exception();
        return -1;
    }
}

// True when the error is an ordinary Exception; KeyboardInterrupt,
// SystemExit, GeneratorExit and asyncio's CancelledError are not and must
// never be swallowed by code that reports application errors.
inline bool is_ordinary(const nb::python_error &e) {
    return PyErr_GivenExceptionMatches(e.type().ptr(), PyExc_Exception) != 0;
}
inline bool is_ordinary(nb::handle exc) {
    return PyErr_GivenExceptionMatches(exc.ptr(), PyExc_Exception) != 0;
}

// While alive, `sys.exc_info()` reports `exc` as the exception being
// handled, so traceback.print_exc() and friends print it with its own
// traceback, as they would inside a Python `except` block.
class HandledException {
public:
    explicit HandledException(nb::handle exc) : previous_(PyErr_GetHandledException()) {
        PyErr_SetHandledException(exc.ptr());
    }
    explicit HandledException(nb::python_error &e) : HandledException(e.value()) {}
    ~HandledException() {
        PyErr_SetHandledException(previous_);
        Py_XDECREF(previous_);
    }
    HandledException(const HandledException &) = delete;
    HandledException &operator=(const HandledException &) = delete;

private:
    PyObject *previous_;
};

// Fetch the pending Python error as an exception object (new reference).
inline nb::object fetch_error() {
    return nb::steal(PyErr_GetRaisedException());
}

}  // namespace kit
