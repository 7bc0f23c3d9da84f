// Slot contexts: objects that name one slot of a container widget (a column,
// a tab, a card header...) and, entered with `with`, route the widgets made
// inside into that slot through the current client's container stack. Their
// shortcut methods make one widget inside the slot in a single call.
#include <nanobind/nanobind.h>

#include <string>

#include "function.hpp"
#include "layout.hpp"
#include "pyutil.hpp"
#include "types.hpp"

namespace nb = nanobind;
using kit::arg;
using kit::call_with;

namespace {

using kit::layout::container_stack;

// ---------------------------------------------------------------- shortcuts

// `from velmora import <name>`, run at every call so that the package's
// current function is the one used.
nb::object import_from_package(const char *name) { return kit::import_from("velmora", name); }

// A special method as the `with` statement finds it: on the class, bound.
nb::object special_method(nb::handle self, const char *name) {
    // Looks on the type, never in the instance, so an `__enter__` stored on one object is ignored,
    // just as `with` ignores it. The lookup returns a borrowed reference and sets no exception
    // when it finds nothing, hence the explicit raise below.
    PyTypeObject *tp = Py_TYPE(self.ptr());
    nb::object key = nb::str(name);
    PyObject *descr = _PyType_Lookup(tp, key.ptr());
    if (!descr) kit::raise(PyExc_AttributeError, "'%s' object has no attribute '%s'", tp->tp_name, name);
    descrgetfunc get = Py_TYPE(descr)->tp_descr_get;
    // Without a `__get__` there is nothing to bind, so the attribute is returned as it is and will
    // be called without self.
    if (!get) return nb::borrow(descr);
    return kit::steal_checked(get(descr, self.ptr(), reinterpret_cast<PyObject *>(tp)));
}

// with self: return <package function name>(...)
template <typename Call>
nb::object in_slot(nb::handle self, const char *name, Call &&call) {
    // Both methods are fetched before either runs, so an object lacking one of them fails before
    // the slot is entered.
    nb::object exit = special_method(self, "__exit__");
    nb::object enter = special_method(self, "__enter__");
    // Kept outside the try: if entering fails, `__exit__` is not called, as in a `with` statement.
    enter();
    nb::object result;
    try {
        // The import happens inside the slot as well, so a failing import still leaves through
        // `__exit__`.
        result = call(import_from_package(name));
    } catch (nb::python_error &e) {
        nb::object suppress;
        {
            // `handled` lives only for this inner block, so it is gone before the exception is
            // swallowed or rethrown below. If `__exit__` itself raises, that new exception leaves
            // from here instead of the original one.
            kit::HandledException handled(e);
            nb::handle exc = e.value();
            suppress = exit(nb::handle(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr()))), exc,
                            nb::object(exc.attr("__traceback__")));
        }
        // A true answer from `__exit__` swallows the exception; there is no widget to hand back,
        // so the caller gets None.
        if (kit::truthy(suppress)) return nb::none();
        throw;
    }
    // Outside the try, so an error raised by this call is not fed to `__exit__` a second time. Its
    // return value does not matter here.
    exit(nb::none(), nb::none(), nb::none());
    return result;
}

// Shortcuts that hand their arguments on as they came.
nb::object pass_through(kit::Call &c, const char *name) {
    // The indexes are positions in the parameter list declared in `shortcuts()`: 0 is self, 1 the
    // extra positional arguments, 2 the keywords.
    return in_slot(c[0], name, [&](nb::object fn) { return call_with(fn, c.varargs(1), c.varkwargs(2)); });
}

// Shortcuts of the form f(first, **kwargs).
nb::object first_and_kwargs(kit::Call &c, const char *name) {
    return in_slot(c[0], name, [&](nb::object fn) { return call_with(fn, nb::make_tuple(c[1]), c.varkwargs(2)); });
}

// Shortcuts that pass their named parameters by position.
nb::object positional(kit::Call &c, const char *name, std::size_t count) {
    // `count` leaves out self and must equal the number of parameters declared after it: `metric`
    // passes 4 and sends c[1] to c[4], `spacer` passes 0 and calls with an empty tuple. Defaults
    // are sent too, not dropped.
    return in_slot(c[0], name, [&](nb::object fn) {
        nb::object args = kit::steal_checked(PyTuple_New(static_cast<Py_ssize_t>(count)));
        // PyTuple_SET_ITEM takes over a reference, so each argument needs a new one of its own.
        for (std::size_t i = 0; i < count; ++i)
            PyTuple_SET_ITEM(args.ptr(), static_cast<Py_ssize_t>(i), Py_NewRef(c[i + 1].ptr()));
        return call_with(fn, args, nb::handle());
    });
}

// The icon widget takes the icon name alone by position and its options by
// keyword; an icon set other than the default selects Bootstrap names.
nb::object icon_shortcut(kit::Call &c) {
    return in_slot(c[0], "icon", [&](nb::object fn) {
        nb::object name = nb::borrow(c[1]);
        nb::handle icon_set = c[4];
        if (PyUnicode_Check(icon_set.ptr()) && PyUnicode_Check(name.ptr())) {
            std::string set = nb::cast<std::string>(icon_set);
            std::string text = nb::cast<std::string>(name);
            // With the set "bi", "house" becomes "bi-house" while "bi-house" stays unchanged. The
            // set is used only for this step and is not passed to the widget.
            if ((set == "bi" || set == "bootstrap") && text.rfind("bi-", 0) != 0) name = nb::str(("bi-" + text).c_str());
        }
        nb::dict kwargs;
        kwargs["size"] = c[2];
        // An empty colour, the default, is left out altogether, so the widget function applies its
        // own default.
        if (kit::truthy(c[3])) kwargs["color"] = c[3];
        return call_with(fn, nb::make_tuple(name), kwargs);
    });
}

// The select box reads its value from the keyword `value` (else `index`):
// the shortcut's value goes there when it was given.
nb::object pickfield_shortcut(kit::Call &c) {
    return in_slot(c[0], "pickfield", [&](nb::object fn) {
        nb::dict kwargs = c.varkwargs(3);
        // Only an empty string, the default, counts as not given. None, 0 and False are real
        // values and are forwarded.
        bool given = !(PyUnicode_Check(c[2].ptr()) && PyUnicode_GET_LENGTH(c[2].ptr()) == 0);
        if (given) kwargs["value"] = c[2];
        return call_with(fn, nb::make_tuple(c[1]), kwargs);
    });
}

// The upload widget takes keyword options only and calls its callback
// option `onsuccess`; it shows no label of its own.
nb::object upload_shortcut(kit::Call &c) {
    return in_slot(c[0], "upload", [&](nb::object fn) {
        nb::dict kwargs = c.varkwargs(3);
        // An explicit `onsuccess` keyword wins over the `onsucess` parameter; with neither, the
        // option is not sent at all.
        if (!c[2].is_none() && !kit::check(PyDict_Contains(kwargs.ptr(), nb::str("onsuccess").ptr())))
            kwargs["onsuccess"] = c[2];
        return call_with(fn, nb::tuple(), kwargs);
    });
}

// `handlers` is always passed by keyword, even when it is None.
nb::object markdown_like(kit::Call &c, const char *name) {
    return in_slot(c[0], name, [&](nb::object fn) {
        nb::dict kwargs;
        kwargs["handlers"] = c[2];
        return call_with(fn, nb::make_tuple(c[1]), kwargs);
    });
}

// One row of the method table. `impl` reads its arguments by position, so reordering `params`
// means changing the indexes in `impl` too.
struct Shortcut {
    const char *name;
    std::vector<kit::Param> params;
    kit::Impl impl;
};

std::vector<Shortcut> shortcuts() {
    nb::object empty = nb::str("");
    auto self = arg("self");
    return {
        {"button", {self, kit::var_args("args"), kit::var_kwargs("kwargs")},
         [](kit::Call &c) { return pass_through(c, "button"); }},
        {"image", {self, arg("src", empty), kit::var_kwargs("kwargs")},
         [](kit::Call &c) { return first_and_kwargs(c, "image"); }},
        {"icon",
         {self, arg("name"), arg("size", nb::int_(16)), arg("color", empty), arg("icon_set", nb::str("mdi"))},
         icon_shortcut},
        {"chip", {self, arg("title"), arg("value", empty), arg("onclose", nb::none())},
         [](kit::Call &c) { return positional(c, "chip", 3); }},
        {"listitem", {self, arg("title"), arg("onclick", nb::none())},
         [](kit::Call &c) { return positional(c, "listitem", 2); }},
        {"markdown", {self, arg("html"), arg("handlers", nb::none())},
         [](kit::Call &c) { return markdown_like(c, "markdown"); }},
        {"md", {self, arg("html"), arg("handlers", nb::none())}, [](kit::Call &c) { return markdown_like(c, "md"); }},
        {"metric",
         {self, arg("label", empty), arg("value", empty), arg("delta", empty), arg("delta_color", empty)},
         [](kit::Call &c) { return positional(c, "metric", 4); }},
        {"plotly_chart", {self, arg("fig", empty), kit::var_kwargs("kwargs")},
         [](kit::Call &c) { return first_and_kwargs(c, "plotly_chart"); }},
        {"spacer", {self}, [](kit::Call &c) { return positional(c, "spacer", 0); }},
        {"pickfield", {self, arg("items"), arg("value", empty), kit::var_kwargs("kwargs")}, pickfield_shortcut},
        {"text", {self, arg("text_str"), kit::var_kwargs("kwargs")},
         [](kit::Call &c) { return first_and_kwargs(c, "text"); }},
        {"text_input", {self, arg("feature", empty), kit::var_kwargs("kwargs")},
         [](kit::Call &c) { return first_and_kwargs(c, "text_input"); }},
        {"template", {self, arg("template_str"), kit::var_kwargs("kwargs")},
         [](kit::Call &c) { return first_and_kwargs(c, "template"); }},
        {"write", {self, kit::var_args("args"), kit::var_kwargs("kwargs")},
         [](kit::Call &c) { return pass_through(c, "write"); }},
        {"upload",
         {self, arg("label", nb::str("Upload ...")), arg("onsucess", nb::none()), kit::var_kwargs("kwargs")},
         upload_shortcut},
    };
}

// ---------------------------------------------------------------- classes

nb::object make_placeholder(nb::handle module_name) {
    const std::string qualname = "PlaceHolder";
    nb::dict ns;
    ns["__doc__"] = nb::str("基础容器类，提供组件内容的挂载点");
    ns["__init__"] = kit::class_function(qualname, module_name, "__init__", {arg("self")},
                                         [](kit::Call &) -> nb::object { return nb::none(); });
    // The temporary vector lives until the loop ends, so its rows can be moved from; `name` points
    // to a string literal and stays valid.
    for (Shortcut &s : shortcuts())
        ns[s.name] = kit::class_function(qualname, module_name, s.name, std::move(s.params), std::move(s.impl));
    return kit::new_class("PlaceHolder", nb::none(), ns, qualname, module_name);
}

nb::object slot_init(kit::Call &c) {
    nb::handle self = c[0];
    // Equivalent to super(inner_context, self), with the class taken from capture 0. Using the
    // type of self instead would make a subclass instance call this same initializer again without
    // end.
    nb::object sup = kit::steal_checked(PyObject_CallFunctionObjArgs(
        reinterpret_cast<PyObject *>(&PySuper_Type), c.capture(0).ptr(), self.ptr(), nullptr));
    sup.attr("__init__")();
    // `owner_cid` is stored as `id`. `slot_start` reads these four attributes at each entry, so
    // later changes to them take effect the next time the slot is entered.
    self.attr("id") = c[1];
    self.attr("index") = c[2];
    self.attr("sec_id") = c[3];
    self.attr("owner") = c[4];
    return nb::none();
}

nb::object slot_start(kit::Call &c) {
    nb::handle self = c[0];
    nb::dict entry;
    entry["id"] = self.attr("id");
    entry["owner"] = self.attr("owner");
    entry["index"] = self.attr("index");
    entry["sec_id"] = self.attr("sec_id");
    container_stack().attr("append")(entry);
    return self.attr("id");
}

// Removes whatever entry is on top without checking that this slot pushed it, so starts and ends
// must nest strictly.
nb::object slot_end(kit::Call &) {
    container_stack().attr("pop")();
    return nb::none();
}

// Goes through the `start` attribute, so a subclass override is honoured. The `as` target receives
// the id, not the slot object.
nb::object slot_enter(kit::Call &c) {
    c[0].attr("start")();
    return c[0].attr("id");
}

// The exception arguments are ignored and None is returned, so an error raised inside the slot
// goes on to the caller.
nb::object slot_exit(kit::Call &c) {
    c[0].attr("end")();
    return nb::none();
}

nb::object make_inner_context(nb::handle module_name, nb::handle base) {
    const std::string qualname = "inner_context";
    nb::dict ns;
    ns["__doc__"] = nb::str("上下文管理类，用于组件内容的动态挂载和容器栈管理");
    // The initializer needs the class, which does not exist yet, so capture 0 starts as None.
    nb::object init = kit::class_function(
        qualname, module_name, "__init__",
        {arg("self"), arg("owner_cid"), arg("index"), arg("sec_id", nb::none()), arg("owner", nb::str("columns"))},
        slot_init, nullptr, {nb::none()});
    ns["__init__"] = init;
    ns["__enter__"] = kit::class_function(qualname, module_name, "__enter__", {arg("self")}, slot_enter);
    ns["__exit__"] = kit::class_function(qualname, module_name, "__exit__",
                                         {arg("self"), arg("exc_type"), arg("exc_val"), arg("exc_tb")}, slot_exit);
    ns["start"] = kit::class_function(qualname, module_name, "start", {arg("self")}, slot_start,
                                      "开始容器，将组件添加到容器栈");
    ns["end"] = kit::class_function(qualname, module_name, "end", {arg("self")}, slot_end,
                                    "结束容器，从容器栈中移除组件");
    nb::object cls = kit::new_class("inner_context", base, ns, qualname, module_name);
    // Fills the capture reserved above; it must happen before the first instance is made, since
    // `slot_init` hands it to super.
    kit::set_capture(init, 0, cls);
    return cls;
}

}  // namespace

NB_MODULE(container, m) {
    kit::bind_this_module(m);
    // Importing this module fails if `vl_core` does not have `getcm` by this point.
    m.attr("getcm") = nb::module_::import_("vl_core").attr("getcm");
    // Built first because it is the base class of `inner_context`, which inherits the shortcuts
    // from it.
    nb::object placeholder = make_placeholder(m.attr("__name__"));
    m.attr("PlaceHolder") = placeholder;
    m.attr("inner_context") = make_inner_context(m.attr("__name__"), placeholder);
}
