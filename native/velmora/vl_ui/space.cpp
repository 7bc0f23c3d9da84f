// Space: without a size, a flex container of its own component kind that
// is entered with `with`; with a size, an empty spacer widget (a margin for
// a whole number, CSS classes for a text).
#include <nanobind/nanobind.h>

#include <string>

#include "function.hpp"
#include "layout.hpp"
#include "pyutil.hpp"
#include "types.hpp"

namespace nb = nanobind;
namespace L = kit::layout;
using kit::arg;

namespace {

// Writes the value only when kit::has_option does not find the key. The dict parameter refers to
// the caller's Python object, so the write shows up there without a return value.
void set_default(nb::dict options, const char *key, nb::object value) {
    if (!kit::has_option(options, key)) options[key] = value;
}

// Works on a fresh dict, so neither the defaults nor classname leak into the caller's kwargs.
// Keywords without a default are carried along unchanged.
nb::dict container_options(nb::dict kwargs) {
    nb::dict options;
    // The copy has to come before the defaults, because set_default skips only the keys already
    // present.
    kit::check(PyDict_Update(options.ptr(), kwargs.ptr()));
    set_default(options, "direction", nb::str("horizontal"));
    set_default(options, "size", nb::str("default"));
    set_default(options, "wrap", nb::bool_(false));
    set_default(options, "customSize", nb::str(""));
    set_default(options, "align", nb::str("flex-start"));
    set_default(options, "justify", nb::str("start"));
    nb::object cls = kit::option(kwargs, "cls", nb::none());
    nb::object class_name = kit::option(kwargs, "class_name", nb::none());
    // The first truthy value wins: cls "" with class_name "a" gives "a". This write is
    // unconditional, so it replaces a classname passed by the caller.
    options["classname"] = kit::truthy(cls) ? cls : kit::truthy(class_name) ? class_name : nb::object(nb::str(""));
    return options;
}

nb::object space_init(kit::Call &c) {
    nb::handle self = c[0];
    nb::dict content;
    content["options"] = container_options(c.varkwargs(1));
    nb::object record = kit::global("getcm")().attr("add_component")(nb::str("space"), nb::arg("content") = content);
    self.attr("resource") = record;
    self.attr("id") = record[nb::str("id")];
    return nb::none();
}

// The returned id is also what `with ... as x` binds, since __enter__ passes on the result of
// start.
nb::object space_start(kit::Call &c) {
    nb::object id = c[0].attr("id");
    L::container_stack().attr("append")(id);
    return id;
}

// Pops without comparing against this object's id, so start and end calls must be paired and
// properly nested.
nb::object space_end(kit::Call &) {
    L::container_stack().attr("pop")();
    return nb::none();
}

// Goes through the Python attribute, so a subclass that overrides start is respected.
nb::object space_enter(kit::Call &c) { return c[0].attr("start")(); }

nb::object space_exit(kit::Call &c) {
    c[0].attr("end")();
    // None is falsy, so an exception raised inside the `with` block still propagates after the
    // container has been popped.
    return nb::none();
}

nb::object make_space_class(nb::module_ &m) {
    const std::string q = "__space";
    nb::object name = m.attr("__name__");
    nb::dict ns;
    ns["__init__"] = kit::class_function(q, name, "__init__", {arg("self"), kit::var_kwargs("kwargs")}, space_init);
    ns["start"] = kit::class_function(q, name, "start", {arg("self")}, space_start, "开始容器，将组件添加到容器栈");
    ns["end"] = kit::class_function(q, name, "end", {arg("self")}, space_end, "结束容器，从容器栈中移除组件");
    ns["__enter__"] = kit::class_function(q, name, "__enter__", {arg("self")}, space_enter);
    ns["__exit__"] = kit::class_function(q, name, "__exit__",
                                         {arg("self"), arg("exc_type"), arg("exc_val"), arg("exc_tb")}, space_exit);
    return kit::new_class("__space", nb::none(), ns, q, name);
}

std::string margin_spacer(nb::handle size, nb::dict kwargs) {
    nb::object direction = kit::option(kwargs, "direction", nb::str("horizontal"));
    std::string n = kit::formatted_utf8(size);
    bool vertical = kit::equals(direction, "vertical");
    // Size 8 gives "margin: 0 8px" inline, or "margin: 8px 0" as a block when direction is
    // "vertical". Any other direction counts as horizontal.
    std::string style = vertical ? "display:block; margin: " + n + "px 0;" : "display:inline-flex; margin: 0 " + n + "px;";
    return "<div style=\"" + style + "\"></div>";
}

std::string class_spacer(nb::handle size, nb::dict kwargs) {
    // "mt-4" or a truthy wrap keeps the div's normal block display; "ml-2" alone gets inline-flex
    // and stays in the line.
    bool plain = kit::truthy(kit::option(kwargs, "wrap", nb::bool_(false))) || kit::contains(size, "mt-") ||
                 kit::contains(size, "mb-");
    std::string classes = kit::formatted_utf8(size);
    if (plain) return "<div class=\"" + classes + "\"></div>";
    return "<div style=\"display:inline-flex\" class=\"" + classes + "\"></div>";
}

nb::object space_impl(kit::Call &c) {
    nb::handle size = c[0];
    nb::dict kwargs = c.varkwargs(1);
    // Only None selects the container; a size of 0 still makes a spacer, with a 0px margin.
    if (size.is_none()) {
        nb::object cls = kit::global("__space");
        return kit::steal_checked(PyObject_Call(cls.ptr(), nb::tuple().ptr(), kwargs.ptr()));
    }
    std::string tpl = PyLong_Check(size.ptr()) ? margin_spacer(size, kwargs) : class_spacer(size, kwargs);
    return L::make_bare_widget(tpl);
}

}  // namespace

NB_MODULE(space, m) {
    kit::bind_this_module(m);
    kit::import_names("vl_core", {"vuetify", "inner_context", "getcm"});
    m.attr("__space") = make_space_class(m);
    // kwargs sits at index 1, right after size, which is where space_impl reads it.
    kit::def(m, "space", {arg("size", nb::none()), kit::var_kwargs("kwargs")}, space_impl);
}
