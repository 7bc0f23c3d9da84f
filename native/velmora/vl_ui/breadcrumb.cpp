// A breadcrumb trail; following an item's target is the front end's.
#include <nanobind/nanobind.h>

#include "function.hpp"
#include "layout.hpp"
#include "pyutil.hpp"

namespace nb = nanobind;
namespace L = kit::layout;

namespace {

// An icon wins over the text separator: with `separator_icon` set, the separator is bound to an
// empty string; with the default empty icon, `data.separator` is used. Items are keyed by
// position.
const char *const kBreadcrumbTemplate =
    "<el-breadcrumb :separator=\"data.separator_icon ? '' : data.separator\" :separator-icon=\"data.separator_icon\">\n"
    "  <el-breadcrumb-item v-for=\"(item, index) in data.items\" :key=\"index\" :to=\"item.to\" "
    ":replace=\"item.replace\">{{item.name}}</el-breadcrumb-item>\n"
    "</el-breadcrumb>";

// The three keys are written whether or not their keywords were given, so the keywords and their
// defaults take precedence over `data`: `data={"separator": ">"}` without a `separator` keyword
// ends up with `/`.
nb::object breadcrumb_impl(kit::Call &c) {
    nb::dict kwargs = c.varkwargs(0);
    nb::object data = kit::option(kwargs, "data", nb::dict());
    nb::object items = kit::option(kwargs, "items", nb::list());
    nb::object separator = kit::option(kwargs, "separator", nb::str("/"));
    nb::object icon = kit::option(kwargs, "separator_icon", nb::str(""));
    kit::set_item(data, "items", items);
    kit::set_item(data, "separator", separator);
    kit::set_item(data, "separator_icon", icon);
    return L::make_widget(kBreadcrumbTemplate, data);
}

}  // namespace

NB_MODULE(breadcrumb, m) {
    kit::bind_this_module(m);
    kit::import_names("vl_core", {"vuetify"});
    kit::def(m, "breadcrumb", {kit::var_kwargs("kwargs")}, breadcrumb_impl);
}
