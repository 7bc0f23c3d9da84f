// A dividing line between the widgets around it, horizontal or vertical,
// with a chosen line style.
#include <nanobind/nanobind.h>

#include <string>

#include "function.hpp"
#include "layout.hpp"
#include "pyutil.hpp"

namespace nb = nanobind;
namespace L = kit::layout;

namespace {

// Only style and direction are read from data, so divider_impl folds the border style into the
// style text.
const char *const kDividerTemplate = "<el-divider :style=\"data.style\" :direction=\"data.direction\"></el-divider>";

nb::object divider_impl(kit::Call &c) {
    nb::dict kwargs = c.varkwargs(0);
    nb::object data = kit::take_option(kwargs, "data", nb::dict());
    nb::object span_across = kit::option(kwargs, "span_across", nb::bool_(false));
    nb::object border_style = kit::option(kwargs, "border_style", nb::str("solid"));
    nb::object style = kit::option(kwargs, "style", nb::str("height:1px"));
    if (!kit::truthy(span_across)) {
        // The line style travels as Element Plus's CSS variable, appended to the caller's style:
        // "dashed" with the default gives "height:1px; --el-border-style: dashed".
        nb::object line = kit::py_text("; --el-border-style: " + kit::formatted_utf8(border_style));
        style = kit::concat(style, line);
    } else {
        style = nb::str("margin:10px -20px !important; width:auto");
    }
    // The final text goes into both kwargs and data, so the two arguments passed on below agree.
    kwargs["style"] = style;
    kit::set_item(data, "style", style);
    kit::set_item(data, "direction", kit::option(kwargs, "direction", nb::str("horizontal")));
    return L::make_widget_with_options(kDividerTemplate, data, kwargs);
}

}  // namespace

NB_MODULE(divider, m) {
    kit::bind_this_module(m);
    kit::import_names("vl_core", {"vuetify"});
    kit::def(m, "divider", {kit::var_kwargs("kwargs")}, divider_impl);
}
