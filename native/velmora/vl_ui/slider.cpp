// Numeric slider: a kit slider with an optional small label line above it.
// The browser reports the value once it is set (not while dragging); the
// widget stores it and calls `onchange`. `w.change(...)` chains follow-up
// steps to that same event.
#include <nanobind/nanobind.h>

#include "function.hpp"
#include "inputwidget.hpp"
#include "pyutil.hpp"

namespace nb = nanobind;
namespace in = kit::input;

namespace {

constexpr const char *kTemplate =
    "<div style=\"display: block;\">\n"
    "  <div v-if=\"data.label\" style=\"font-weight: normal; font-size: smaller; color: #606266; "
    "margin: 0; padding: 0;\">{{ data.label }}</div>\n"
    "  <div :style=\"{ width: data.width, margin: 0, padding: 0 }\">\n"
    "    <el-slider v-model=\"data.value\" :disabled=\"data.disabled\" :height=\"data.height\" "
    ":marks=\"data.marks\" :max=\"data.max\" :min=\"data.min\" :placement=\"data.placement\" "
    ":range=\"data.range\" :show-input=\"data.show_input\" :show-tooltip=\"data.show_tooltip\" "
    ":show-stops=\"data.show_stops\" :size=\"data.size\" :step=\"data.step\" "
    ":vertical=\"data.vertical\" \\@change=\"(value) => onserver('onchange', value)\"></el-slider>\n"
    "  </div>\n"
    "</div>";

constexpr const char *kDoc =
    "slider(*args, **kwargs): a numeric slider; the first positional argument is its label.\n\n"
    "onchange(r) is called with handle_event_data(event, eventData) once the browser sets a\n"
    "value; w.change(f) chains follow-up steps to that event.";

// The positional label wins; then `label`, then `title` (by presence).
nb::object label_of(nb::tuple args, nb::dict kw) {
    if (args.size() > 0) return nb::borrow(args[0]);
    if (in::has_option_of(kw, "label")) return in::option_of(kw, "label", Py_None);
    return in::option_of(kw, "title", in::template_object(""));
}

// Falsy sizes give no length; integers get "px"; anything else stays as given.
nb::object length_of(nb::handle value) {
    if (!kit::truthy(value)) return nb::borrow(in::template_object(""));
    return in::px_length(value, in::Px::integers);
}

nb::object slider_impl(kit::Call &c) {
    nb::tuple args = c.varargs(0);
    nb::dict kw = c.varkwargs(1);
    nb::object data = in::data_option(kw);
    in::put(data, kit::name<"label">(), label_of(args, kw));
    in::read_options(data, kw, {{kit::name<"disabled">(), in::no()},
                                {kit::name<"marks">(), nb::dict()},
                                {kit::name<"max">(), nb::int_(100)},
                                {kit::name<"min">(), nb::int_(0)},
                                {kit::name<"placement">(), nb::borrow(in::template_object("top"))},
                                {kit::name<"range">(), in::no()},
                                {kit::name<"show_input">(), in::no()},
                                {kit::name<"show_tooltip">(), in::yes()},
                                {kit::name<"show_stops">(), in::no()},
                                {kit::name<"size">(), in::empty_text()},
                                {kit::name<"step">(), nb::int_(1)},
                                {kit::name<"value">(), nb::int_(0)},
                                {kit::name<"vertical">(), in::no()}});
    in::put(data, kit::name<"height">(), length_of(in::option_of(kw, "height", Py_None)));
    in::put(data, kit::name<"width">(), length_of(in::option_of(kw, "width", Py_None)));
    nb::object onchange = in::take_option_of(kw, kit::name<"onchange">(), Py_None);
    nb::object event_data = in::take_option_of(kw, kit::name<"eventData">(), Py_None);

    nb::object handler = in::value_handler(
        {"slider", "myonchange", "value", in::Arg::event_data, in::Store::data_property, in::From::result},
        onchange, event_data);
    nb::object widget = in::widget_with_handler(kTemplate, {{"data", data}}, "onchange", handler);
    in::attach(widget, "change", in::chain_method("slider", "change", "onchange", event_data));
    return widget;
}

}  // namespace

NB_MODULE(slider, m) {
    kit::bind_this_module(m);
    kit::import_names("vl_core", {"vuetify"});
    kit::import_names("vl_core.utils", {"handle_event_data"});
    kit::import_names("vl_core.stepflow", {"StepFlow"});
    kit::def(m, "slider", {kit::var_args("args"), kit::var_kwargs("kwargs")}, slider_impl, kDoc);
}
