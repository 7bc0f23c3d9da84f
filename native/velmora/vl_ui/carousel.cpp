// A frame that shows one slide at a time and moves on by itself; one slot
// context per slide, reached through the widget's `items` manager. Every
// option the carousel does not read itself goes to the kit component.
#include <nanobind/nanobind.h>

#include <string>

#include "function.hpp"
#include "layout.hpp"
#include "pyutil.hpp"

namespace nb = nanobind;
namespace L = kit::layout;
using kit::arg;

namespace {

const char *const kCarouselTemplate =
    "<el-carousel min-height=\"100px\" :style=\"{width: data.width, textAlign: 'center'}\" v-bind=\"data.options\">\n"
    "  <el-carousel-item v-for=\"(id, index) in data.item_ids\" :key=\"id\">\n"
    "    <div :id=\"id\" class=\"carousel-item-content\"></div>\n"
    "  </el-carousel-item>\n"
    "</el-carousel>";

const char *const kCarouselCss =
    ".carousel-item-content { height: 100%; display: flex; align-items: center; justify-content: center; }\n"
    "/* alternate slide backgrounds */\n"
    ".el-carousel__item:nth-child(2n) { background-color: #99a9bf; }\n"
    ".el-carousel__item:nth-child(2n + 1) { background-color: #d3dce6; }\n";

nb::object make_slide(nb::handle owner, nb::handle slide_id, std::size_t) {
    return L::slot_context(owner, nb::int_(0), slide_id);
}

// range(count) as the interpreter takes its bound.
long long slide_count(nb::handle count) {
    nb::object index = kit::steal_checked(PyNumber_Index(count.ptr()));
    long long n = PyLong_AsLongLong(index.ptr());
    if (n == -1 && PyErr_Occurred()) throw nb::python_error();
    return n;
}

nb::object carousel_impl(kit::Call &c) {
    nb::dict kwargs = c.varkwargs(0);
    nb::object data = kit::take_option(kwargs, "data", nb::dict());
    kit::set_item(data, "_css", nb::str(kCarouselCss));
    nb::object width = kit::take_option(kwargs, "width", nb::str("200px"));
    nb::object items = kit::take_option(kwargs, "items", nb::int_(3));
    nb::dict options = kit::kebab_options(kwargs);
    if (!kit::has_option(options, "autoplay")) options["autoplay"] = nb::bool_(true);
    if (!kit::has_option(options, "direction")) options["direction"] = nb::str("horizontal");
    kit::set_item(data, "options", options);
    kit::set_item(data, "width", width);
    kit::set_item(data, "items_count", items);

    nb::list ids;
    long long n = slide_count(items);
    for (long long i = 0; i < n; ++i) ids.append(kit::py_text(L::random_prefix() + "-item-" + std::to_string(i)));
    kit::set_item(data, "item_ids", ids);

    nb::object widget = L::make_widget(kCarouselTemplate, data);
    // Not callable: stored in the widget data, which pushes once.
    widget.attr("items") = kit::global("CarouselItemsManager")(widget, ids);
    return widget;
}

}  // namespace

NB_MODULE(carousel, m) {
    kit::bind_this_module(m);
    m.attr("uuid") = nb::module_::import_("uuid");
    kit::import_names("vl_core", {"vuetify", "inner_context"});
    m.attr("CarouselItemsManager") = L::item_manager_class(m, {"CarouselItemsManager", make_slide, false, nullptr});
    kit::def(m, "carousel", {kit::var_kwargs("kwargs")}, carousel_impl);
}
