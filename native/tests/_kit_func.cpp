// Test-only module exercising the kit's Python-like functions.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "function.hpp"

namespace nb = nanobind;

static nb::object values_tuple(kit::Call &c) {
    nb::list out;
    for (std::size_t i = 0; i < c.count; ++i) out.append(c[i]);
    return nb::tuple(out);
}

NB_MODULE(_kit_func, m) {
    // Same shape as: def sample(a, b=1, /, c=2, *, k, m=3)
    kit::def(m, "sample",
             {kit::pos_only("a"), kit::pos_only("b", nb::int_(1)), kit::arg("c", nb::int_(2)),
              kit::kw_only("k"), kit::kw_only("m", nb::int_(3))},
             values_tuple, "Returns its bound arguments.");
    // def star(x, *args, y=None, **kwargs)
    kit::def(m, "star",
             {kit::arg("x"), kit::var_args("args"), kit::kw_only("y", nb::none()),
              kit::var_kwargs("kwargs")},
             values_tuple);
    kit::def(m, "three", {kit::arg("x"), kit::arg("y"), kit::arg("z")}, values_tuple);
    kit::def(m, "one", {kit::arg("x")}, values_tuple);
    kit::def(m, "none", {}, values_tuple);
    kit::def(m, "only_kwargs", {kit::pos_only("a"), kit::var_kwargs("kw")}, values_tuple);

    // make_closure(obj) -> a function holding obj, named make_closure.<locals>.inner
    kit::def(m, "make_closure", {kit::arg("obj")}, [](kit::Call &c) -> nb::object {
        return kit::closure("_kit_func", "make_closure", "inner", {kit::arg("value", nb::none())},
                            {nb::borrow(c[0])},
                            [](kit::Call &inner) -> nb::object {
                                return nb::make_tuple(inner.capture(0), inner[0]);
                            });
    });
    // copy_of(prototype, obj): a copy of a kit function of this module holding obj;
    // a call gives (obj, *bound arguments)
    kit::def(m, "copy_of", {kit::arg("prototype"), kit::arg("obj")}, [](kit::Call &c) -> nb::object {
        return kit::copy_function(c[0], {nb::borrow(c[1])}, [](kit::Call &inner) -> nb::object {
            nb::list out;
            out.append(inner.capture(0));
            for (std::size_t i = 0; i < inner.count; ++i) out.append(inner[i]);
            return nb::tuple(out);
        });
    });
    // capture_of(fn, i): capture i of a kit function of this module, read from outside
    kit::def(m, "capture_of", {kit::arg("fn"), kit::arg("i")}, [](kit::Call &c) -> nb::object {
        return nb::borrow(kit::capture_of(c[0], nb::cast<std::size_t>(c[1])));
    });
    // raises(kind): raise a C++ exception of a given kind
    kit::def(m, "raises", {kit::arg("kind")}, [](kit::Call &c) -> nb::object {
        std::string kind = nb::cast<std::string>(c[0]);
        if (kind == "value") throw nb::value_error("bad value");
        if (kind == "runtime") throw std::runtime_error("runtime failure");
        if (kind == "index") throw std::out_of_range("out of range");
        if (kind == "python") kit::raise(PyExc_KeyError, "missing %s", "key");
        if (kind == "chinese") kit::raise(PyExc_IndexError, "索引 %d 超出范围: %s", 7, "列表");
        if (kind == "chinese-plain") kit::raise(PyExc_ValueError, "tab_titles必须是字符串数组");
        return nb::none();
    });
    // call_and_report(fn): call fn; on an ordinary exception print its traceback
    // through the traceback module and return the exception; others propagate.
    kit::def(m, "call_and_report", {kit::arg("fn")}, [](kit::Call &c) -> nb::object {
        try {
            return c[0]();
        } catch (nb::python_error &e) {
            if (!kit::is_ordinary(e)) throw;
            kit::HandledException handled(e);
            nb::module_::import_("traceback").attr("print_exc")();
            return nb::borrow(e.value());
        }
    });
}
