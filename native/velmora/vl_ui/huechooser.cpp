// Colour picker: a swatch that opens a colour panel, optionally with an alpha
// channel and preset colours. The colour is kept under `color`.
#include <nanobind/nanobind.h>

#include "function.hpp"
#include "inputwidget.hpp"
#include "pyutil.hpp"

namespace nb = nanobind;
namespace in = kit::input;

namespace {

// The wrapper draws no box of its own: the picker sits in its parent's flow.
constexpr const char *kTemplate =
    "<div style=\"display: contents\">"
    "<el-huechooser v-model=\"data.color\" :size=\"data.size\" :show-alpha=\"data.show_alpha\" "
    ":predefine=\"data.predefine\" \\@change=\"(value) => onserver('onchange', value)\"></el-huechooser>"
    "</div>";

constexpr const char *kDoc =
    "huechooser(**kwargs): a colour picker.\n\n"
    "The colour is kept under data['color']; onchange(event) is called with the dispatcher's\n"
    "event whose value is the colour text the browser reported.";

nb::object huechooser_impl(kit::Call &c) {
    nb::dict kw = c.varkwargs(0);
    nb::object data = in::data_option(kw);
    in::read_options(data, kw, {{"color", in::empty_text()},
                                {"size", in::empty_text()},
                                {"show_alpha", in::no()},
                                {"predefine", nb::list()}});
    nb::object onchange = kit::option(kw, "onchange", Py_None);

    nb::object handler = in::value_handler(
        {"huechooser", "myonchange", "color", in::Arg::raw_event, in::Store::data_item, in::From::event}, onchange,
        Py_None);
    return in::widget_with_handler(kTemplate, {{"data", data}}, "onchange", handler);
}

}  // namespace

NB_MODULE(huechooser, m) {
    kit::bind_this_module(m);
    kit::import_names("vl_core", {"vuetify"});
    kit::import_names("vl_core.component", {"props"});
    kit::def(m, "huechooser", {kit::var_kwargs("kwargs")}, huechooser_impl, kDoc);
}
