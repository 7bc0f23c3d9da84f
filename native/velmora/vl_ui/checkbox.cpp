// One checkbox, and a group of checkboxes over a list of options. Both
// register their change handler even without a callback, so the server's
// copy of the checked state always follows the browser.
#include <nanobind/nanobind.h>

#include "errors.hpp"
#include "function.hpp"
#include "inputwidget.hpp"
#include "pyutil.hpp"

namespace nb = nanobind;
namespace in = kit::input;
using kit::arg;

namespace {

// Builds the single checkbox and the checkbox group the same way: options go into a data dict that
// the template binds to, and a change handler is stored under "onchange", the name the template
// sends. The handler is made before the widget, because the widget takes it as an argument, and is
// linked to the widget afterwards. The group first turns its mixed option list into uniform
// entries.
const char *const kCheckboxTemplate = R"tpl(<el-checkbox
    :label="data.label"
    v-model="data.checked"
    :disabled="data.disabled"
    :border="data.border"
    :indeterminate="data.indeterminate"
    \@change="(value) => onserver('onchange', value)"></el-checkbox>)tpl";

// Each element of options_list must carry the value, label and disabled keys, which option_entry
// supplies. Disabling the group disables its boxes too, whatever their own flag says.
const char *const kGroupTemplate = R"tpl(<el-checkbox-group
    v-model="data.model_value"
    :disabled="data.disabled"
    :min="data.min"
    :max="data.max"
    \@change="(value) => onserver('onchange', value)">
    <el-checkbox
        v-for="(option, index) in data.options_list"
        :key="index"
        :label="option.label"
        :value="option.value"
        :disabled="option.disabled || data.disabled"></el-checkbox>
</el-checkbox-group>)tpl";

const char *const kCheckboxDoc =
    "创建复选框\n"
    "\n"
    "参数:\n"
    "    label: 复选框旁的文字\n"
    "    checked: 是否选中\n"
    "    disabled, border, indeterminate: 禁用、边框、半选状态\n"
    "    onchange: 选中状态改变时调用的函数\n"
    "    eventData: 随事件交给回调的数据\n"
    "\n"
    "The box's state is the widget's .checked (a checkbox has no .value, which reads None);\n"
    "onchange(event) gets the new state as event.value.";

const char *const kGroupDoc =
    "创建复选框组\n"
    "\n"
    "参数:\n"
    "    第一个位置参数（或 options_list）: 选项列表，可为值、(标签, 值) 或选项字典\n"
    "    model_value: 选中的值列表\n"
    "    disabled, min, max: 禁用、最少和最多选中数\n"
    "    onchange: 选中项改变时调用的函数\n"
    "    eventData: 随事件交给回调的数据\n"
    "    bind: 接收选中值列表的对象（其 value 属性）";

// ---------------------------------------------------------------- checkbox

nb::object checkbox_impl(kit::Call &c) {
    nb::handle label = c[0], checked = c[1];
    nb::dict kw = c.varkwargs(2);
    // The named options are written into this dict after it is fetched, so they replace entries of
    // the same name in a data dict given by the caller.
    nb::object data = kit::option(kw, "data", nb::dict());
    kit::set_item(data, "label", label);
    kit::set_item(data, "checked", checked);
    kit::set_item(data, "disabled", kit::option(kw, "disabled", Py_False));
    kit::set_item(data, "border", kit::option(kw, "border", Py_False));
    kit::set_item(data, "indeterminate", kit::option(kw, "indeterminate", Py_False));
    nb::object onchange = kit::option(kw, "onchange", Py_None);
    nb::object event_data = kit::option(kw, "eventData", Py_None);

    // "checked" is the data key that v-model binds to in the template, so the handler's stored
    // state and the box share one entry. Renaming it in one place would separate them.
    nb::object handler = in::value_handler(
        {"checkbox", "handle_change", "checked", in::Arg::event_data, in::Store::data_item, in::From::event},
        onchange, event_data);
    nb::dict handlers;
    handlers["onchange"] = handler;
    // Works on a copy so that kw itself stays as it was. The data entry is dropped from the copy
    // because it is already passed to the widget separately.
    nb::dict rest = nb::borrow<nb::dict>(kit::steal_checked(PyDict_Copy(kw.ptr())));
    kit::take_option(rest, "data", Py_None);
    nb::object w = in::make_widget(in::template_object(kCheckboxTemplate), {{"data", data}, {"handlers", handlers}}, rest);
    // The handler could not know its widget when it was created, so the link is made here, before
    // the widget is returned to the caller.
    in::set_widget(handler, w);
    return w;
}

// ---------------------------------------------------------------- checkboxes

nb::dict option_entry(nb::handle value, nb::handle label, nb::handle disabled) {
    nb::dict entry;
    entry["value"] = value;
    entry["label"] = label;
    entry["disabled"] = disabled;
    return entry;
}

// Brings one option into the common form. A scalar 5 has value 5 and its text as label; the pair
// ("Red", 1) is label first, so the value is 1 and the label "Red"; the dict {"value": 3} gets the
// text of 3 as label and is enabled. Other items, such as a tuple of three, use their text as both
// value and label.
nb::dict entry_of(nb::handle item) {
    if (in::is_scalar(item)) return option_entry(item, kit::text_of(item), Py_False);
    if (PyTuple_Check(item.ptr()) && PyTuple_GET_SIZE(item.ptr()) == 2)
        return option_entry(PyTuple_GET_ITEM(item.ptr(), 1), kit::text_of(PyTuple_GET_ITEM(item.ptr(), 0)), Py_False);
    if (PyDict_Check(item.ptr())) {
        nb::object value = in::item_or(item, "value", nb::str(""));
        // The null handle stands for a missing label, which keeps that case apart from any real
        // Python value; the label then falls back to the text of the value.
        nb::object label = in::item_or(item, "label", nb::handle());
        if (!label.is_valid()) label = kit::text_of(value);
        return option_entry(value, label, in::item_or(item, "disabled", Py_False));
    }
    nb::object text = kit::text_of(item);
    return option_entry(text, text, Py_False);
}

// One entry per element, in order; a falsy list gives none.
nb::list process_options(nb::handle items) {
    nb::list out;
    if (!kit::truthy(items)) return out;
    nb::object iter = kit::steal_checked(PyObject_GetIter(items.ptr()));
    while (PyObject *raw = PyIter_Next(iter.ptr())) {
        nb::object item = nb::steal(raw);
        out.append(entry_of(item));
    }
    // PyIter_Next returns null both at the end and on failure, so an error raised by the caller's
    // iterator would be lost without this check.
    if (PyErr_Occurred()) throw nb::python_error();
    return out;
}

nb::object checkboxes_impl(kit::Call &c) {
    nb::tuple args = c.varargs(0);
    nb::dict kw = c.varkwargs(1);
    nb::object onchange = kit::take_option(kw, "onchange", Py_None);
    nb::object event_data = kit::take_option(kw, "eventData", Py_None);
    nb::object bind = kit::take_option(kw, "bind", Py_None);
    // The first positional argument wins; options_list is looked up only when there is none.
    nb::object items = args.size() ? nb::object(args[0]) : kit::take_option(kw, "options_list", nb::list());

    nb::dict data;
    nb::list entries = process_options(items);
    data["options_list"] = entries;
    nb::object model_value = kit::option(kw, "model_value", Py_None);
    // A group's model is a list of chosen values, so None is replaced by a fresh empty list.
    data["model_value"] = model_value.is_none() ? nb::object(nb::list()) : model_value;
    data["disabled"] = kit::option(kw, "disabled", Py_False);
    data["min"] = kit::option(kw, "min", nb::int_(0));
    // By default the limit equals the number of entries, so three options allow three choices and
    // nothing is held back.
    data["max"] = kit::option(kw, "max", nb::int_(nb::len(entries)));

    nb::object handler = in::value_handler(
        {"checkboxes", "handle_change", "model_value", in::Arg::event_data, in::Store::data_item, in::From::result},
        onchange, event_data, bind);
    nb::dict handlers;
    handlers["onchange"] = handler;
    nb::object w = in::make_widget(in::template_object(kGroupTemplate), {{"data", data}, {"handlers", handlers}, {"bind", bind}});
    in::set_widget(handler, w);
    return w;
}

}  // namespace

NB_MODULE(checkbox, m) {
    kit::bind_this_module(m);
    kit::import_names("vl_core", {"vuetify"});
    kit::import_names("vl_core.utils", {"handle_event_data"});
    // Positions matter here: checkbox_impl reads label at 0, checked at 1 and the keyword options
    // at 2.
    kit::def(m, "checkbox",
             {arg("label", nb::str("")), arg("checked", nb::bool_(false)), kit::var_kwargs("kwargs")},
             checkbox_impl, kCheckboxDoc);
    kit::def(m, "checkboxes", {kit::var_args("args"), kit::var_kwargs("kwargs")}, checkboxes_impl, kGroupDoc);
}
