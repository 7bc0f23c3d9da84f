// The general display call: any number of values joined into one text, shown
// as markdown or, with a tag, as a text widget. State bindings among the
// values keep the text current: it is rebuilt from all of them whenever one
// of their state attributes changes.
#include <nanobind/nanobind.h>

#include <string>

#include "content.hpp"
#include "function.hpp"
#include "inputwidget.hpp"
#include "pyutil.hpp"
#include "watch.hpp"

namespace nb = nanobind;
namespace in = kit::input;
namespace ct = kit::content;
using kit::arg;

namespace {

const char *const kZeroWidthSpace = "\xe2\x80\x8b";

bool is_full_binding(nb::handle value) {
    return in::has_attr(value, "value") && kit::is_binding(value);
}

// The value one argument contributes at the call; bindings are collected.
nb::object initial_value(nb::handle argument, nb::list &bindings) {
    PyObject *p = argument.ptr();
    if (PyList_Check(p) || PyTuple_Check(p) || PyLong_Check(p)) return kit::text_of(argument);
    if (PyDict_Check(p)) return ct::concat(kit::text_of(argument), nb::str(kZeroWidthSpace));
    if (is_full_binding(argument)) {
        bindings.append(argument);
        return argument.attr("value");
    }
    if (!PyUnicode_Check(p)) return kit::text_of(argument);
    return nb::borrow(argument);
}

// " " + str(value) appended, strings dedented first.
nb::object append_value(nb::handle text, nb::handle value) {
    nb::object shown = nb::borrow(value);
    if (PyUnicode_Check(shown.ptr())) shown = in::global("dedent")(shown);
    nb::object piece = ct::concat(nb::str(" "), kit::text_of(shown));
    return ct::concat(text, piece);
}

// The rebuild after a change: every argument by its current `value` when it
// has one, without the call's list, tuple, integer or dictionary rules.
nb::object rebuild_text(nb::handle arguments) {
    nb::object text = nb::str("");
    for (nb::handle argument : arguments) {
        nb::object value = kit::optional_attr(argument, "value");
        if (!value.is_valid()) value = nb::borrow(argument);
        text = append_value(text, value);
    }
    return text;
}

// Captures of on_change: the argument list and the combined state.
nb::object on_change_impl(kit::Call &c) {
    nb::object text = rebuild_text(c.capture(0));
    kit::check(PyObject_SetAttrString(c.capture(1).ptr(), "combined_text", text.ptr()));
    return nb::none();
}

// The combined state that the shown text follows.
nb::object combined_state(nb::handle text, nb::list bindings) {
    nb::object first_state = nb::handle(PyList_GET_ITEM(bindings.ptr(), 0)).attr("_state");
    nb::dict kw;
    kw["combined_text"] = text;
    nb::object state_class = nb::borrow(reinterpret_cast<PyObject *>(Py_TYPE(first_state.ptr())));
    return ct::call(state_class, nb::tuple(), kw);
}

// A watcher on every binding whose state has `watch`, for as long as the
// component shown (the record of `shown`, the widget or handle made; the
// application need not keep it) is registered.
void follow_bindings(nb::handle shown, nb::handle arguments, nb::handle combined, nb::list bindings) {
    nb::object on_change = in::closure("write", "on_change", {arg("new_value")},
                                       {nb::borrow(arguments), nb::borrow(combined)}, on_change_impl);
    nb::object record = kit::optional_attr(shown, "resource");
    nb::handle target = record.is_valid() ? nb::handle(record) : shown;
    for (nb::handle binding : bindings) {
        nb::object state = binding.attr("_state");
        if (!kit::optional_attr(state, "watch").is_valid()) continue;
        nb::object watcher = kit::watch::component_watcher(
            in::module_name(), "write", "_on_change", target, nb::none(), {on_change},
            [](nb::handle, kit::Call &c) { return nb::object(c.capture(kit::watch::kOwn)(c[0])); });
        kit::watch::follow(state, binding.attr("_attr_name"), watcher);
    }
}

nb::object write_impl(kit::Call &c) {
    nb::tuple args = c.varargs(0);
    nb::dict kwargs = c.varkwargs(1);
    nb::object tag = kit::take_option(kwargs, "tag", Py_None);
    nb::list arguments, bindings;
    nb::object text = nb::str("");
    for (nb::handle argument : args) {
        arguments.append(argument);
        text = append_value(text, initial_value(argument, bindings));
    }
    nb::object combined, shown = text;
    if (PyList_GET_SIZE(bindings.ptr())) {
        combined = combined_state(text, bindings);
        shown = combined.attr("combined_text");
    }
    nb::object result = kit::truthy(tag)
                            ? ct::call_with(in::global("text"), nb::make_tuple(shown), {{"tag", tag}}, kwargs)
                            : ct::call(in::global("markdown"), nb::make_tuple(shown), kwargs);
    if (combined.is_valid()) follow_bindings(result, arguments, combined, bindings);
    return result;
}

}  // namespace

constexpr const char *kWriteDoc =
    "write(*args, tag=None, **kwargs)\n"
    "\n"
    "Show the values as one markdown text: vl.write('# Title'), vl.write('Total:', n).\n"
    "\n"
    "Each value follows one space: a text as it is (its common indentation removed), anything\n"
    "else by its str(). A State binding among them (s.count) keeps the text current. With\n"
    "tag (such as 'p' or 'h3') the text is shown as plain text in that element instead of\n"
    "as markdown. Returns the widget: the markdown one, whose {slot} places take widgets,\n"
    "or the text widget (assign .value to change its text).\n";

NB_MODULE(write, m) {
    kit::bind_this_module(m);
    // siblings in this module's own package
    std::string package = in::module_name().substr(0, in::module_name().rfind('.'));
    kit::import_names((package + ".markdown").c_str(), {"markdown"});
    kit::import_names("textwrap", {"dedent"});
    kit::import_names((package + ".text").c_str(), {"text"});
    kit::def(m, "write", {kit::var_args("args"), kit::var_kwargs("kwargs")}, write_impl, kWriteDoc);
}
