// Test-only module: handlers written in C++ (kit closures, plain and
// coroutine) that record how the dispatcher called them.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <string>
#include <vector>

#include "coro.hpp"

namespace nb = nanobind;

namespace {

std::vector<kit::Param> numbered_params(int arity) {
    std::vector<kit::Param> params;
    static const char *names[] = {"a0", "a1", "a2", "a3"};
    for (int i = 0; i < arity && i < 4; ++i) params.push_back(kit::arg(names[i]));
    return params;
}

nb::tuple bound_values(const kit::Call &c) {
    nb::list values;
    for (std::size_t i = 0; i < c.count; ++i) values.append(c[i]);
    return nb::tuple(values);
}

nb::object thread_ident() { return nb::module_::import_("threading").attr("get_ident")(); }

nb::object record(nb::handle log, nb::handle values) {
    log.attr("append")(nb::make_tuple(values, thread_ident()));
    return nb::none();
}

kit::Coro record_later(kit::Args a) {
    nb::list values;
    for (std::size_t i = 0; i < a.size(); ++i) values.append(a[i]);
    co_await kit::await(nb::module_::import_("asyncio").attr("sleep")(0));
    record(a.capture(0), nb::tuple(values));
    co_return nb::none();
}

}  // namespace

NB_MODULE(_dispatch_probe, m) {
    // recorder(log, arity): a C++ closure of `arity` parameters that appends
    // (arguments, thread id) to log
    kit::def(m, "recorder", {kit::arg("log"), kit::arg("arity")}, [](kit::Call &c) -> nb::object {
        int arity = nb::cast<int>(c[1]);
        return kit::closure("_dispatch_probe", "recorder", "probe", numbered_params(arity),
                            {nb::borrow(c[0])}, [](kit::Call &inner) -> nb::object {
                                return record(inner.capture(0), bound_values(inner));
                            });
    });
    // async_recorder(log, arity): the same as a coroutine function; it
    // records after one turn of the loop
    kit::def(m, "async_recorder", {kit::arg("log"), kit::arg("arity")},
             [](kit::Call &c) -> nb::object {
                 int arity = nb::cast<int>(c[1]);
                 return kit::async_closure("_dispatch_probe", "async_recorder", "probe",
                                           numbered_params(arity), {nb::borrow(c[0])},
                                           [](kit::Args a) -> kit::Coro { return record_later(std::move(a)); });
             });
}
