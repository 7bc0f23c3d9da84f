// Test-only module exercising the kit's small Python-object helpers.
#include <nanobind/nanobind.h>

#include <cstring>

#include <string>

#include "coro.hpp"
#include "pyutil.hpp"
#include "uses.hpp"

namespace nb = nanobind;

// Exposes one Python function per helper: a lambda takes its arguments by position from the
// kit::Call, casts them, calls the kit and hands back a Python object. Most of these functions are
// independent of each other. The ones that work on this module's own globals come after the
// bind_this_module call, which has to run first. Two functions keep state between calls in a
// function-local static: a text buffer in one and a store of dict items in the other.
NB_MODULE(_kit_pyutil, m) {
    // unpack(obj, n) -> the n values as a tuple
    kit::def(m, "unpack", {kit::arg("obj"), kit::arg("n")}, [](kit::Call &c) -> nb::object {
        nb::list out;
        // The cast to std::size_t fails on a negative n, so unpack never sees one. The range-for
        // keeps the returned container alive until the loop ends.
        for (nb::object &v : kit::unpack(c[0], nb::cast<std::size_t>(c[1]))) out.append(v);
        return nb::tuple(out);
    });
    // lookup_global(namespace, name, builtins=False)
    kit::def(m, "lookup_global", {kit::arg("namespace"), kit::arg("name"), kit::arg("builtins", nb::bool_(false))},
             [](kit::Call &c) -> nb::object {
                 // The flag goes through kit::truthy instead of a cast to bool, which would accept
                 // only True and False.
                 kit::Builtins b = kit::truthy(c[2]) ? kit::Builtins::search : kit::Builtins::skip;
                 return kit::lookup_global(c[0], c[1], b);
             });
    kit::def(m, "import_from", {kit::arg("module"), kit::arg("name")}, [](kit::Call &c) -> nb::object {
        // Both temporary strings live until the end of this statement, which keeps the two char
        // pointers valid for the whole call.
        return kit::import_from(nb::cast<std::string>(c[0]).c_str(), nb::cast<std::string>(c[1]).c_str());
    });
    kit::def(m, "sibling_name", {kit::arg("module"), kit::arg("name")}, [](kit::Call &c) -> nb::object {
        return nb::str(kit::sibling_name(c[0], nb::cast<std::string>(c[1]).c_str()).c_str());
    });
    kit::def(m, "is_coroutine_object", {kit::arg("obj")},
             [](kit::Call &c) -> nb::object { return nb::bool_(kit::is_coroutine_object(c[0])); });
    // The lambda captures nothing, and that matters for a coroutine: captures live in the closure
    // object, not in the coroutine frame, and could be gone by the time the body runs.
    kit::async_def(m, "kit_coroutine", {}, [](kit::Args) -> kit::Coro { co_return nb::none(); });
    // this module's own globals, read at call time
    kit::bind_this_module(m);
    kit::def(m, "own_global", {kit::arg("name"), kit::arg("builtins", nb::bool_(false))},
             [](kit::Call &c) -> nb::object {
                 kit::Builtins b = kit::truthy(c[1]) ? kit::Builtins::search : kit::Builtins::skip;
                 return kit::global(nb::cast<std::string>(c[0]).c_str(), b);
             });
    // import_names(source, *names): `from source import ...` into this module
    kit::def(m, "import_names", {kit::arg("source"), kit::var_args("names")}, [](kit::Call &c) -> nb::object {
        std::string source = nb::cast<std::string>(c[0]);
        for (nb::handle name : c.varargs(1)) {
            std::string n = nb::cast<std::string>(name);
            // Names go over one at a time, so when a later name fails the earlier ones are already
            // imported. With no names the loop body never runs and source is not touched.
            kit::import_names(source.c_str(), {n.c_str()});
        }
        return nb::none();
    });
    // declared_marker(): the global `marker` through a declared list made once
    kit::def(m, "declared_marker", {}, [](kit::Call &) -> nb::object {
        KIT_USES(Uses, kit::Global, before, marker, after);
        return kit::leaked<Uses>().marker();
    });
    // import_star(source): `from source import *` into this module
    kit::def(m, "import_star", {kit::arg("source")}, [](kit::Call &c) -> nb::object {
        kit::import_star(nb::cast<std::string>(c[0]).c_str());
        return nb::none();
    });
    // keyword options: option(kwargs, name, default), take_option(...), has_option(kwargs, name)
    kit::def(m, "option", {kit::arg("kwargs"), kit::arg("name"), kit::arg("default")}, [](kit::Call &c) -> nb::object {
        // The name is a std::string here. The functions below call the same helper with a char
        // pointer, a literal and an interned Python string.
        return kit::option(nb::cast<nb::dict>(c[0]), nb::cast<std::string>(c[1]), c[2]);
    });
    // option(kwargs, name, default) with the name written into one buffer
    // that every call reuses: a C text at an address seen before
    kit::def(m, "reused_buffer_option", {kit::arg("kwargs"), kit::arg("name"), kit::arg("default")},
             [](kit::Call &c) -> nb::object {
                 // Static, so the address is the same on every call while the text changes:
                 // "alpha" and then "beta" arrive through an equal pointer.
                 static char buffer[64];
                 std::string name = nb::cast<std::string>(c[1]);
                 // One byte is needed for the terminator: 63 bytes of UTF-8 fit, 64 are refused.
                 if (name.size() >= sizeof buffer) kit::raise(PyExc_ValueError, "name too long");
                 // The extra byte copies the terminator. Without it, "beta" written over "alpha"
                 // would read as "betaa".
                 std::memcpy(buffer, name.c_str(), name.size() + 1);
                 const char *text = buffer;
                 return kit::option(nb::cast<nb::dict>(c[0]), text, c[2]);
             });
    // the three readers with literal names: (get "alpha", "beta" in, pop "alpha")
    kit::def(m, "literal_options", {kit::arg("kwargs")}, [](kit::Call &c) -> nb::object {
        nb::dict kw = nb::cast<nb::dict>(c[0]);
        nb::object got = kit::option(kw, "alpha", Py_None);
        bool has = kit::has_option(kw, "beta");
        // Must come after the plain read of "alpha", since this one removes the key. {"alpha": 1}
        // gives (1, False, 1).
        nb::object taken = kit::take_option(kw, "alpha", Py_None);
        return nb::make_tuple(got, has, taken);
    });
    kit::def(m, "interned_option", {kit::arg("kwargs"), kit::arg("name"), kit::arg("default")},
             [](kit::Call &c) -> nb::object {
                 // This local owns the string while option works with the borrowed pointer from
                 // name.ptr().
                 nb::object name = kit::intern(nb::cast<std::string>(c[1]).c_str());
                 return kit::option(nb::cast<nb::dict>(c[0]), name.ptr(), c[2]);
             });
    kit::def(m, "take_option", {kit::arg("kwargs"), kit::arg("name"), kit::arg("default")},
             [](kit::Call &c) -> nb::object {
                 return kit::take_option(nb::cast<nb::dict>(c[0]), nb::cast<std::string>(c[1]), c[2]);
             });
    kit::def(m, "has_option", {kit::arg("kwargs"), kit::arg("name")}, [](kit::Call &c) -> nb::object {
        return nb::bool_(kit::has_option(nb::cast<nb::dict>(c[0]), nb::cast<std::string>(c[1])));
    });
    kit::def(m, "kebab_options", {kit::var_kwargs("kwargs")},
             [](kit::Call &c) -> nb::object { return kit::kebab_options(c.varkwargs(0)); });
    kit::def(m, "positional_count", {kit::arg("fn"), kit::arg("inspect")}, [](kit::Call &c) -> nb::object {
        return nb::int_(kit::positional_count(c[0], c[1]));
    });
    kit::def(m, "function_str", {kit::arg("fn")}, [](kit::Call &c) { return kit::function_str(c[0]); });
    kit::def(m, "is_binding", {kit::arg("value")}, [](kit::Call &c) -> nb::object {
        return nb::bool_(kit::is_binding(c[0]));
    });
    kit::def(m, "module_attr", {kit::arg("module"), kit::arg("name")},
             [](kit::Call &c) -> nb::object { return kit::module_attr(c[0], c[1]); });
    // one place that reads items of dicts, as the push and the dispatcher do
    kit::def(m, "kept_item", {kit::arg("dict"), kit::arg("key")}, [](kit::Call &c) -> nb::object {
        // Allocated once and never deleted, so no destructor runs at process exit, when the
        // interpreter may already be gone.
        static kit::KeptItems<3> &kept = *new kit::KeptItems<3>();
        if (!PyDict_Check(c[0].ptr())) kit::raise(PyExc_TypeError, "kept_item() needs a dict");
        nb::object value = kept.item(c[0], c[1]);
        // An invalid object means the key is missing. The flag tells that apart from a stored
        // None: {"k": None} gives (True, None) for "k" and (False, None) for another key.
        return value.is_valid() ? nb::make_tuple(true, value) : nb::make_tuple(false, nb::none());
    });
    kit::def(m, "kebab", {kit::arg("name")}, [](kit::Call &c) -> nb::object { return kit::kebab(c[0]); });
    kit::def(m, "formatted_utf8", {kit::arg("value")},
             [](kit::Call &c) -> nb::object { return kit::py_text(kit::formatted_utf8(c[0])); });
}
