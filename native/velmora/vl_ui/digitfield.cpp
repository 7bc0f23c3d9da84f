// Numeric input: a number box with increment and decrement controls, bounds,
// a step and a fixed number of decimals. A value written "@name" is held by
// the session: the browser's changes are not written back over it.
#include <nanobind/nanobind.h>

#include "function.hpp"
#include "inputwidget.hpp"
#include "pyutil.hpp"

namespace nb = nanobind;
namespace in = kit::input;

namespace {

// Every data.* key bound here must be filled by the read_options list in digitfield_impl, so a new
// binding needs a default there too. The 'onchange' name sent by the change event has to match the
// name given to widget_with_handler.
constexpr const char *kTemplate =
    "<el-digitfield v-model=\"data.value\" :disabled=\"data.disabled\" :min=\"data.min\" :max=\"data.max\" "
    ":step=\"data.step\" :step-strictly=\"data.step_strictly\" :precision=\"data.precision\" "
    ":size=\"data.size\" :readonly=\"data.readonly\" :controls=\"data.controls\" "
    ":controls-position=\"data.controls_position\" :name=\"data.name\" :placeholder=\"data.placeholder\" "
    ":disabled-scientific=\"data.disabled_scientific\" :align=\"data.align\" "
    "\\@change=\"(value) => onserver('onchange', value)\"></el-digitfield>";

constexpr const char *kDoc =
    "digitfield(**kwargs): a numeric input with bounds, a step and a number of decimals.\n\n"
    "A fractional step sets the decimals when precision is 0. onchange(event) is called with\n"
    "the dispatcher's event; a value such as '@amount' is never overwritten by the browser.";

bool equals_zero(nb::handle value) {
    nb::object zero = nb::int_(0);
    return kit::equals(value, zero);
}

// The decimals a floating-point step shows: the characters after the point
// of its shortest text (1e-05 has no point and gives 0; 2.5e-07 gives 5).
nb::object decimals_of_step(nb::handle step) {
    // The float type's own repr is called directly, so a float subclass with its own text still
    // yields plain digits. It reads the object as a float, so the caller must check is_float
    // first.
    nb::object text = nb::steal(kit::check(PyFloat_Type.tp_repr(step.ptr())));
    Py_ssize_t length = PyUnicode_GET_LENGTH(text.ptr());
    Py_ssize_t point = PyUnicode_FindChar(text.ptr(), '.', 0, length, 1);
    // FindChar gives -1 for not found and -2 for an error; the error must be tested first, as both
    // are negative.
    if (point == -2) throw nb::python_error();
    if (point < 0) return nb::int_(0);
    // 0.25 has length 4 and its point at 1, giving 2; a whole float such as 1.0 still gives 1.
    return nb::int_(length - point - 1);
}

bool is_session_reference(nb::handle value) {
    // The order matters: the length and character reads need a str, and character 0 exists only if
    // the text is not empty.
    return in::is_text(value) && PyUnicode_GET_LENGTH(value.ptr()) > 0 && PyUnicode_READ_CHAR(value.ptr(), 0) == '@';
}

// Captures: widget (slot 0), onchange, the session-control flag.
nb::object myonchange(kit::Call &c) {
    // The slot numbers follow the capture list in digitfield_impl; a capture added or moved there
    // must be changed here too.
    nb::handle widget = c.capture(in::widget_slot), onchange = c.capture(1), session_controlled = c.capture(2);
    nb::handle event = c[0];
    // The new value is stored before the callback runs, so a callback that reads the widget's data
    // finds the number it is being told about. For a session value the store is skipped but the
    // callback still runs.
    if (!kit::truthy(session_controlled)) {
        nb::object data = widget.attr("data");
        in::put(data, "value", nb::object(event.attr("value")));
    }
    in::call_callback(onchange, event);
    return nb::none();
}

nb::object digitfield_impl(kit::Call &c) {
    nb::dict kw = c.varkwargs(0);
    nb::object data = in::data_option(kw);
    in::read_options(data, kw, {{"disabled", in::no()},
                                {"min", nb::int_(0)},
                                {"max", nb::int_(100)},
                                {"step", nb::int_(1)},
                                {"step_strictly", in::no()},
                                {"precision", nb::int_(0)},
                                {"size", in::empty_text()},
                                {"readonly", in::no()},
                                {"controls", in::yes()},
                                {"controls_position", in::empty_text()},
                                {"name", in::empty_text()},
                                {"placeholder", in::empty_text()},
                                {"value", nb::int_(0)},
                                {"disabled_scientific", in::no()},
                                {"align", nb::str("center")}});
    nb::object step = data["step"];
    // Runs after read_options because it needs the final step and precision. Step 0.25 with
    // precision 0 gives 2 decimals; a precision of 3 is kept, and an integer step leaves 0. An
    // explicit 0 is treated like the default.
    if (equals_zero(nb::object(data["precision"])) && in::is_float(step)) in::put(data, "precision", decimals_of_step(step));
    // Decided once from the initial value; a later change of data's value does not alter the flag.
    nb::object session_controlled = nb::bool_(is_session_reference(nb::object(data["value"])));
    nb::object onchange = kit::option(kw, "onchange", Py_None);

    nb::object handler =
        in::closure("digitfield", "myonchange", {kit::arg("event")}, {nb::none(), onchange, session_controlled}, myonchange);
    return in::widget_with_handler(kTemplate, {{"data", data}}, "onchange", handler);
}

}  // namespace

NB_MODULE(digitfield, m) {
    kit::bind_this_module(m);
    kit::import_names("vl_core", {"vuetify"});
    kit::def(m, "digitfield", {kit::var_kwargs("kwargs")}, digitfield_impl, kDoc);
}
