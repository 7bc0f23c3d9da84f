// Star rating: a row of icons clicked to give a score, with optional half
// stars, colours and icons by score band, a label per score and a score text.
#include <nanobind/nanobind.h>

#include "function.hpp"
#include "inputwidget.hpp"
#include "pyutil.hpp"

namespace nb = nanobind;
namespace in = kit::input;

namespace {

// The browser updates data.value through v-model and then reports the new score under the name
// onchange, which must match the handler name registered in rate_impl. A texts value that is not
// an array is replaced by an empty one before it reaches the component.
constexpr const char *kTemplate =
    "<el-rate v-model=\"data.value\" :allow-half=\"data.allow_half\" :clearable=\"data.clearable\" "
    ":colors=\"data.colors\" :disabled=\"data.disabled\" :disabled-void-icon=\"data.disabled_void_icon\" "
    ":icons=\"data.icons\" :show-text=\"data.show_text\" :show-score=\"data.show_score\" "
    ":score-template=\"data.score_template\" :size=\"data.size\" :text-color=\"data.text_color\" "
    ":texts=\"Array.isArray(data.texts) ? data.texts : []\" :void-icon=\"data.void_icon\" "
    "\\@change=\"(value) => onserver('onchange', value)\"></el-rate>";

constexpr const char *kDoc =
    "rate(**kwargs): a star rating.\n\n"
    "onchange(event) is called with the dispatcher's event whose value is the new score.";

// The component takes one colour or icon for each of three score bands. Repeating a single value
// makes the bands look alike until the caller passes a list of their own.
nb::object three_of(const char *text) {
    nb::list items;
    for (int i = 0; i < 3; ++i) items.append(nb::str(text));
    return items;
}

nb::object rate_impl(kit::Call &c) {
    nb::dict kw = c.varkwargs(0);
    nb::object data = in::data_option(kw);
    // The defaults are built on each call, so the colors, icons and texts lists are not shared
    // between ratings. A value of 0 starts with no star lit.
    in::read_options(data, kw, {{"allow_half", in::no()},
                                {"clearable", in::no()},
                                {"disabled", in::no()},
                                {"disabled_void_icon", nb::str("StarFilled")},
                                {"colors", three_of("#f7ba2a")},
                                {"icons", three_of("StarFilled")},
                                {"size", in::empty_text()},
                                {"show_text", in::no()},
                                {"show_score", in::no()},
                                {"score_template", nb::str("{value} points")},
                                {"text_color", in::empty_text()},
                                {"texts", nb::list()},
                                {"void_icon", nb::str("Star")},
                                {"value", nb::int_(0)}});
    nb::object onchange = kit::option(kw, "onchange", Py_None);

    // The callback is given the event itself, as the help text promises, so there is no event data
    // to pass and None fills its place.
    nb::object handler = in::value_handler(
        {"rate", "myonchange", "value", in::Arg::raw_event, in::Store::data_item, in::From::event}, onchange, Py_None);
    return in::widget_with_handler(kTemplate, {{"data", data}}, "onchange", handler);
}

}  // namespace

NB_MODULE(rate, m) {
    kit::bind_this_module(m);
    kit::import_names("vl_core", {"vuetify"});
    kit::def(m, "rate", {kit::var_kwargs("kwargs")}, rate_impl, kDoc);
}
