// Radio group: mutually exclusive choices drawn by the kit from an option
// list. The browser reports the chosen option's value; the widget stores it
// and calls `onchange`.
#include <nanobind/nanobind.h>

#include "function.hpp"
#include "inputwidget.hpp"
#include "pyutil.hpp"

namespace nb = nanobind;
namespace in = kit::input;

namespace {

constexpr const char *kTemplate =
    "<el-radio-group v-model=\"data.value\" :options=\"data.options\" :border=\"data.border\" "
    ":disabled=\"data.disabled\" :size=\"data.size\" "
    "\\@change=\"(value) => onserver('onchange', value)\"></el-radio-group>";

constexpr const char *kDoc =
    "radio(options, value, **kwargs): a radio group.\n\n"
    "options is a list of texts (each becomes {'value': t, 'label': t}) or a list of the kit's\n"
    "option dictionaries; onchange(r) is called with handle_event_data(event, eventData).\n\n"
    "r.value is the value of the option picked. To offer other choices later (a quiz's next\n"
    "question), assign w.options = [{'value': v, 'label': text}, ...] and w.value = None (none picked).";

// A list of texts becomes {value, label} entries; a list of anything else is
// kept as given (the caller's own list); any other argument gives no choices.
nb::object options_of(nb::tuple args) {
    if (args.size() == 0 || !PyList_Check(args[0].ptr())) return nb::list();
    nb::list given = nb::borrow<nb::list>(args[0]);
    if (nb::len(given) == 0 || !in::is_text(given[0])) return given;
    nb::list entries;
    for (nb::handle item : given) {
        nb::dict entry;
        entry["value"] = item;
        entry["label"] = item;
        entries.append(entry);
    }
    return entries;
}

// The `value` keyword (even None) wins over the second positional argument.
nb::object value_of(nb::tuple args, nb::dict kw) {
    if (kit::has_option(kw, "value")) return kit::option(kw, "value", Py_None);
    if (args.size() >= 2) return nb::borrow(args[1]);
    return nb::str("");
}

nb::object radio_impl(kit::Call &c) {
    nb::tuple args = c.varargs(0);
    nb::dict kw = c.varkwargs(1);
    nb::object data = in::data_option(kw);
    in::put(data, "options", options_of(args));
    in::put(data, "value", value_of(args, kw));
    in::read_options(data, kw, {{"border", in::no()}, {"disabled", in::no()}, {"size", in::empty_text()}});
    nb::object onchange = kit::option(kw, "onchange", Py_None);
    nb::object event_data = kit::option(kw, "eventData", Py_None);

    nb::object handler = in::value_handler(
        {"radio", "myonchange", "value", in::Arg::event_data, in::Store::data_item, in::From::event},
        onchange, event_data);
    return in::widget_with_handler(kTemplate, {{"data", data}}, "onchange", handler);
}

}  // namespace

NB_MODULE(radio, m) {
    kit::bind_this_module(m);
    kit::import_names("vl_core", {"vuetify"});
    kit::import_names("vl_core.utils", {"handle_event_data"});
    kit::def(m, "radio", {kit::var_args("args"), kit::var_kwargs("kwargs")}, radio_impl, kDoc);
}
