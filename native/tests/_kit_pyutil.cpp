// Test-only module exercising the kit's small Python-object helpers.
#include <nanobind/nanobind.h>

#include "coro.hpp"
#include "pyutil.hpp"

namespace nb = nanobind;

NB_MODULE(_kit_pyutil, m) {
    // unpack(obj, n) -> the n values as a tuple
    kit::def(m, "unpack", {kit::arg("obj"), kit::arg("n")}, [](kit::Call &c) -> nb::object {
        nb::list out;
        for (nb::object &v : kit::unpack(c[0], nb::cast<std::size_t>(c[1]))) out.append(v);
        return nb::tuple(out);
    });
    // lookup_global(namespace, name, builtins=False)
    kit::def(m, "lookup_global", {kit::arg("namespace"), kit::arg("name"), kit::arg("builtins", nb::bool_(false))},
             [](kit::Call &c) -> nb::object {
                 kit::Builtins b = kit::truthy(c[2]) ? kit::Builtins::search : kit::Builtins::skip;
                 return kit::lookup_global(c[0], c[1], b);
             });
    kit::def(m, "import_from", {kit::arg("module"), kit::arg("name")}, [](kit::Call &c) -> nb::object {
        return kit::import_from(nb::cast<std::string>(c[0]).c_str(), nb::cast<std::string>(c[1]).c_str());
    });
    kit::def(m, "sibling_name", {kit::arg("module"), kit::arg("name")}, [](kit::Call &c) -> nb::object {
        return nb::str(kit::sibling_name(c[0], nb::cast<std::string>(c[1]).c_str()).c_str());
    });
    kit::def(m, "is_coroutine_object", {kit::arg("obj")},
             [](kit::Call &c) -> nb::object { return nb::bool_(kit::is_coroutine_object(c[0])); });
    kit::async_def(m, "kit_coroutine", {}, [](kit::Args) -> kit::Coro { co_return nb::none(); });
    // this module's own globals, read at call time
    kit::bind_this_module(m);
    kit::def(m, "own_global", {kit::arg("name")}, [](kit::Call &c) -> nb::object {
        return kit::global(nb::cast<std::string>(c[0]).c_str());
    });
}
