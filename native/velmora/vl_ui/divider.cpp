// A dividing line between the widgets around it, horizontal or vertical,
// with a chosen line style.
#include <nanobind/nanobind.h>

#include <string>

#include "function.hpp"
#include "layout.hpp"

namespace nb = nanobind;
namespace L = kit::layout;

namespace {

const char *const kDividerTemplate = "<el-divider :style=\"data.style\" :direction=\"data.direction\"></el-divider>";

nb::object divider_impl(kit::Call &c) {
    nb::dict kwargs = c.varkwargs(0);
    nb::object data = L::take_option(kwargs, "data", nb::dict());
    nb::object span_across = L::option(kwargs, "span_across", nb::bool_(false));
    nb::object border_style = L::option(kwargs, "border_style", nb::str("solid"));
    nb::object style = L::option(kwargs, "style", nb::str("height:1px"));
    if (!L::truthy(span_across)) {
        nb::object line = L::py_text("; --el-border-style: " + L::text(border_style));
        style = kit::steal_checked(PyNumber_Add(style.ptr(), line.ptr()));
    } else {
        style = nb::str("margin:10px -20px !important; width:auto");
    }
    kwargs["style"] = style;
    L::set_item(data, "style", style);
    L::set_item(data, "direction", L::option(kwargs, "direction", nb::str("horizontal")));
    return L::make_widget_with_options(kDividerTemplate, data, kwargs);
}

}  // namespace

NB_MODULE(divider, m) {
    L::bind_module(m);
    L::import_names(m, "vl_core", {"vuetify"});
    kit::def(m, "divider", {kit::var_kwargs("kwargs")}, divider_impl);
}
