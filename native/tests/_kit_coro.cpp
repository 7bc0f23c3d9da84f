// Test-only module exercising the kit's coroutine bridge.
#include <nanobind/nanobind.h>

#include "coro.hpp"

namespace nb = nanobind;

namespace {

nb::object sleep0() {
    // looked up once, kept for the life of the process
    static PyObject *sleep = nb::object(nb::module_::import_("asyncio").attr("sleep")).release().ptr();
    return nb::handle(sleep)(0);
}

bool is_generator_exit(const nb::python_error &e) { return e.matches(PyExc_GeneratorExit); }

// Counts coroutine frames alive, through a parameter copy held by each frame.
int live_frames = 0;
struct Tracked {
    Tracked() { ++live_frames; }
    Tracked(Tracked &&) noexcept { ++live_frames; }
    Tracked(const Tracked &) = delete;
    ~Tracked() { --live_frames; }
};

kit::Coro tracked_body(kit::Args a, Tracked) {
    nb::object r = co_await kit::await(a[0]);
    co_return r;
}

kit::Coro named_body(nb::object awaitable) {
    nb::object r = co_await kit::await(awaitable);
    co_return r;
}

// Appends to a list when the frame lets go of it, whatever the way out.
struct LogOnExit {
    nb::object log;
    ~LogOnExit() {
        PyObject *r = PyObject_CallMethod(log.ptr(), "append", "s", "guard released");
        if (r) Py_DECREF(r);
        else PyErr_WriteUnraisable(log.ptr());
    }
};

}  // namespace

NB_MODULE(_kit_coro, m) {
    // async def await_it(awaitable): return await awaitable
    kit::async_def(m, "await_it", {kit::arg("awaitable")}, [](kit::Args a) -> kit::Coro {
        nb::object r = co_await kit::await(a[0]);
        co_return r;
    }, "Awaits its argument.");

    // async def add_later(x, y=0): await asyncio.sleep(0); return x + y
    kit::async_def(m, "add_later", {kit::arg("x"), kit::arg("y", nb::int_(0))},
                   [](kit::Args a) -> kit::Coro {
                       co_await kit::await(sleep0());
                       co_return a[0] + a[1];
                   });

    // async def await_all(*awaitables): results in order
    kit::async_def(m, "await_all", {kit::var_args("awaitables")}, [](kit::Args a) -> kit::Coro {
        nb::list out;
        for (nb::handle item : a.varargs(0)) out.append(co_await kit::await(item));
        co_return out;
    });

    // ("ok", result), or ("caught", exc) for an ordinary exception; others propagate
    kit::async_def(m, "await_catching", {kit::arg("awaitable")}, [](kit::Args a) -> kit::Coro {
        try {
            nb::object r = co_await kit::await(a[0]);
            co_return nb::make_tuple("ok", r);
        } catch (nb::python_error &e) {
            if (!kit::is_ordinary(e)) throw;
            co_return nb::make_tuple("caught", nb::borrow(e.value()));
        }
    });

    // log records the exception's type before it propagates, and the frame's release
    kit::async_def(m, "await_with_cleanup", {kit::arg("awaitable"), kit::arg("log")},
                   [](kit::Args a) -> kit::Coro {
                       LogOnExit guard{nb::borrow(a[1])};
                       try {
                           nb::object r = co_await kit::await(a[0]);
                           co_return r;
                       } catch (nb::python_error &e) {
                           a[1].attr("append")(
                               nb::make_tuple("cleanup", e.type().attr("__name__")));
                           throw;
                       }
                   });

    // raises a C++ exception of the given kind after one suspension
    kit::async_def(m, "raise_after", {kit::arg("kind")}, [](kit::Args a) -> kit::Coro {
        co_await kit::await(sleep0());
        nb::str kind = nb::borrow<nb::str>(a[0]);
        if (kind.equal(nb::str("value"))) throw nb::value_error("bad value");
        if (kind.equal(nb::str("runtime"))) throw std::runtime_error("runtime failure");
        if (kind.equal(nb::str("python"))) kit::raise(PyExc_KeyError, "missing %s", "key");
        if (kind.equal(nb::str("stop"))) kit::raise(PyExc_StopIteration, "leaked");
        co_return nb::none();
    });

    // on GeneratorExit while awaiting `first`, awaits `second` (ignoring the close)
    kit::async_def(m, "ignore_exit", {kit::arg("first"), kit::arg("second")},
                   [](kit::Args a) -> kit::Coro {
                       bool exiting = false;
                       try {
                           co_await kit::await(a[0]);
                       } catch (nb::python_error &e) {
                           if (!is_generator_exit(e)) throw;
                           exiting = true;
                       }
                       if (exiting) co_await kit::await(a[1]);
                       co_return nb::str("done");
                   });

    // returns "closed" when closed while awaiting
    kit::async_def(m, "return_on_exit", {kit::arg("awaitable")}, [](kit::Args a) -> kit::Coro {
        try {
            co_await kit::await(a[0]);
        } catch (nb::python_error &e) {
            if (!is_generator_exit(e)) throw;
            co_return nb::str("closed");
        }
        co_return nb::str("finished");
    });

    // co_return of what is not an nb::object: a C++ value, an accessor, a handle
    kit::async_def(m, "returns", {kit::arg("kind"), kit::arg("obj")}, [](kit::Args a) -> kit::Coro {
        nb::str kind = nb::borrow<nb::str>(a[0]);
        if (kind.equal(nb::str("int"))) co_return 42;
        if (kind.equal(nb::str("attr"))) co_return a[1].attr("real");
        co_return a[1];
    });

    // calls fn() from inside the running body
    kit::async_def(m, "call_during", {kit::arg("fn")}, [](kit::Args a) -> kit::Coro {
        nb::object r = a[0]();
        co_return r;
    });

    // the body's frame holds a Tracked copy: live_frames() counts frames alive
    kit::async_def(m, "tracked", {kit::arg("awaitable")}, [](kit::Call &c) -> kit::Coro {
        return tracked_body(kit::Args(c), Tracked{});
    });
    m.def("live_frames", [] { return live_frames; });

    // an impl that returns a coroutine object of its own making
    kit::async_def(m, "via_object", {kit::arg("factory")},
                   [](kit::Call &c) -> nb::object { return c[0](); });

    // make_async_closure(obj) -> async def inner(value=None): return (obj, value)
    kit::def(m, "make_async_closure", {kit::arg("obj")}, [](kit::Call &c) -> nb::object {
        return kit::async_closure("_kit_coro", "make_async_closure", "inner",
                                  {kit::arg("value", nb::none())}, {nb::borrow(c[0])},
                                  [](kit::Args a) -> kit::Coro {
                                      co_await kit::await(sleep0());
                                      co_return nb::make_tuple(a.capture(0), a[0]);
                                  });
    });

    // class Box: async def get(self, key): return (self, key)
    nb::dict ns;
    ns["__module__"] = "_kit_coro";
    ns["__qualname__"] = "Box";
    nb::object box = nb::handle(reinterpret_cast<PyObject *>(&PyType_Type))(
        "Box", nb::make_tuple(), ns);
    kit::async_method(box, "get", {kit::arg("self"), kit::arg("key")},
                      [](kit::Args a) -> kit::Coro {
                          co_await kit::await(sleep0());
                          co_return nb::make_tuple(a[0], a[1]);
                      });
    m.attr("Box") = box;

    // a coroutine object made by hand, with names of our choosing
    m.def("make_named", [](nb::object awaitable) {
        return kit::make_coroutine(named_body(std::move(awaitable)), "named", "Outer.named");
    });
    m.def("is_kit_coroutine", [](nb::handle h) { return kit::is_coroutine(h); });
}
