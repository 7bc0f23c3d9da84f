// On/off switch with optional texts beside it, its own on and off colours
// (carried in an inline style) and a width.
#include <nanobind/nanobind.h>

#include "function.hpp"
#include "inputwidget.hpp"
#include "pyutil.hpp"

namespace nb = nanobind;
namespace in = kit::input;

namespace {

// The event name in `onserver('onchange', value)` has to equal the name `switch_impl` registers
// its handler under; change one without the other and a flip of the switch no longer finds the
// callback.
constexpr const char *kTemplate =
    "<el-switch v-model=\"data.value\" :active-text=\"data.active_text\" :disabled=\"data.disabled\" "
    ":inactive-text=\"data.inactive_text\" :inline-prompt=\"data.inline_prompt\" :size=\"data.size\" "
    ":style=\"data.style\" :width=\"data.width\" "
    "\\@change=\"(value) => onserver('onchange', value)\"></el-switch>";

constexpr const char *kDoc =
    "switch(**kwargs): an on/off switch.\n\n"
    "active_color and inactive_color colour its two states; an integer width is in pixels.\n"
    "onchange(event) is called with the dispatcher's event.";

// "--el-switch-on-color: <on>; --el-switch-off-color: <off>", built even
// when the colours are empty.
nb::object colour_style(nb::handle on, nb::handle off) {
    // The two text objects must outlive the format call below, which only borrows their pointers.
    nb::object on_text = kit::text_of(on), off_text = kit::text_of(off);
    // With on "#13ce66" and off "" the result is "--el-switch-on-color: #13ce66;
    // --el-switch-off-color: ".
    return kit::steal_checked(PyUnicode_FromFormat("--el-switch-on-color: %U; --el-switch-off-color: %U",
                                                   on_text.ptr(), off_text.ptr()));
}

nb::object switch_impl(kit::Call &c) {
    nb::dict kw = c.varkwargs(0);
    nb::object data = in::data_option(kw);
    nb::object style = colour_style(kit::option(kw, "active_color", in::empty_text().ptr()),
                                    kit::option(kw, "inactive_color", in::empty_text().ptr()));
    // The template reads the style from `data.style`; the same object is also passed as a separate
    // widget argument at the end.
    in::put(data, "style", style);
    // Width is kept out of the option table below because it needs converting first, while those
    // options are read with plain defaults.
    in::put(data, "width", in::px_length(kit::option(kw, "width", in::empty_text().ptr()), in::Px::integers));
    in::read_options(data, kw, {{"active_text", in::empty_text()},
                                {"disabled", in::no()},
                                {"inactive_text", in::empty_text()},
                                {"inline_prompt", in::no()},
                                {"size", in::empty_text()},
                                {"value", in::no()}});
    nb::object onchange = kit::option(kw, "onchange", Py_None);

    // Built even when `onchange` is None, so the widget has an "onchange" handler whether or not
    // the application gave a callback.
    nb::object handler = in::value_handler(
        {"switch", "myonchange", "value", in::Arg::raw_event, in::Store::data_item, in::From::event}, onchange,
        Py_None);
    return in::widget_with_handler(kTemplate, {{"data", data}, {"style", style}}, "onchange", handler);
}

}  // namespace

NB_MODULE(switch, m) {
    kit::bind_this_module(m);
    kit::import_names("vl_core", {"vuetify"});
    kit::def(m, "switch", {kit::var_kwargs("kwargs")}, switch_impl, kDoc);
}
