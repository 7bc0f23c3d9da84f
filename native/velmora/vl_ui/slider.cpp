// Numeric slider: a kit slider with an optional small label line above it.
// The browser reports the value once it is set (not while dragging); the
// widget stores it and calls `onchange`. `w.change(...)` chains follow-up
// steps to that same event.
#include <nanobind/nanobind.h>

#include <vector>

#include "dicts.hpp"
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

// The data's items, in their order, after the label.
constexpr int kReadOptions = 13;

PyObject *const *read_option_names() {
    static PyObject *const names[kReadOptions] = {
        kit::name<"disabled">(),  kit::name<"marks">(),        kit::name<"max">(),        kit::name<"min">(),
        kit::name<"placement">(), kit::name<"range">(),        kit::name<"show_input">(), kit::name<"show_tooltip">(),
        kit::name<"show_stops">(), kit::name<"size">(),        kit::name<"step">(),       kit::name<"value">(),
        kit::name<"vertical">()};
    return names;
}

// The read options' defaults, made for this call (`marks` is a dict of its own).
void option_defaults(nb::object (&defaults)[kReadOptions]) {
    nb::object made[kReadOptions] = {in::no(),         nb::dict(),   nb::int_(100), nb::int_(0),
                                     nb::borrow(in::template_object("top")),
                                     in::no(),         in::no(),     in::yes(),     in::no(),
                                     in::empty_text(), nb::int_(1),  nb::int_(0),   in::no()};
    for (int i = 0; i < kReadOptions; ++i) defaults[i] = std::move(made[i]);
}

// The table a slider's own data copies (made by the thousand: the copy is one
// block, its values then put in place): label, the read options, height and
// width.
const kit::DictTable &data_table() {
    static const kit::DictTable &table = *[] {
        PyObject *const *read = read_option_names();
        auto *t = new kit::DictTable{{kit::name<"label">(), Py_None}, {read[0], Py_None},  {read[1], Py_None},
                                     {read[2], Py_None},              {read[3], Py_None},  {read[4], Py_None},
                                     {read[5], Py_None},              {read[6], Py_None},  {read[7], Py_None},
                                     {read[8], Py_None},              {read[9], Py_None},  {read[10], Py_None},
                                     {read[11], Py_None},             {read[12], Py_None}, {kit::name<"height">(), Py_None},
                                     {kit::name<"width">(), Py_None}};
        return t;
    }();
    return table;
}

// The data's items in their order: the label, each read option as the
// keywords give it (else its default), height and width.
std::vector<nb::object> data_items(nb::tuple args, nb::dict kw) {
    std::vector<nb::object> items;
    items.reserve(kReadOptions + 3);
    items.push_back(label_of(args, kw));
    nb::object defaults[kReadOptions];
    option_defaults(defaults);
    PyObject *const *read = read_option_names();
    for (int i = 0; i < kReadOptions; ++i) items.push_back(kit::option(kw, read[i], defaults[i]));
    items.push_back(length_of(in::option_of(kw, "height", Py_None)));
    items.push_back(length_of(in::option_of(kw, "width", Py_None)));
    return items;
}

// The caller's `data`, each item written into it as soon as it is read.
void fill_given_data(nb::handle data, nb::tuple args, nb::dict kw) {
    const kit::DictTable &table = data_table();
    in::put(data, table.key(0), label_of(args, kw));
    nb::object defaults[kReadOptions];
    option_defaults(defaults);
    PyObject *const *read = read_option_names();
    for (int i = 0; i < kReadOptions; ++i) in::put(data, read[i], kit::option(kw, read[i], defaults[i]));
    in::put(data, table.key(kReadOptions + 1), length_of(in::option_of(kw, "height", Py_None)));
    in::put(data, table.key(kReadOptions + 2), length_of(in::option_of(kw, "width", Py_None)));
}

// The caller's `data` (written into in place) or, without one, a copy of
// the data table holding the items.
nb::object slider_data(nb::tuple args, nb::dict kw) {
    nb::object given = in::option_of(kw, "data", Py_None);
    if (!given.is_none()) {
        fill_given_data(given, args, kw);
        return given;
    }
    std::vector<nb::object> items = data_items(args, kw);
    PyObject *values[kReadOptions + 3];
    for (std::size_t i = 0; i < items.size(); ++i) values[i] = items[i].ptr();
    return nb::steal(data_table().make(values));
}

nb::object slider_impl(kit::Call &c) {
    nb::tuple args = c.varargs(0);
    nb::dict kw = c.varkwargs(1);
    nb::object data = slider_data(args, kw);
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
