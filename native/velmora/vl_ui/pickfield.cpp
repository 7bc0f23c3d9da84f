// The drop-down select box. The option list may arrive in several shapes
// (plain values, (label, value) pairs, option dictionaries, a State binding
// that stays live) and is normalised into option records; beside the chosen
// value the widget keeps the chosen options' labels for the application.
//
// Assigning `options` or `select_options` on a select box replaces its list.
// That answer is the object's own `_setattr_hook`, so it belongs to this one
// select box: other widgets, other select boxes included, keep the ordinary
// attribute rule.
#include <nanobind/nanobind.h>

#include "errors.hpp"
#include "function.hpp"
#include "inputwidget.hpp"
#include "pyutil.hpp"
#include "watch.hpp"

namespace nb = nanobind;
namespace in = kit::input;
using kit::arg;

namespace {

// The "all" checkbox needs both all-selectable and multiple. v-bind stands after the fixed
// placeholder, so a placeholder among the select options replaces "Select". The two names passed
// to onserver must match the keys of the handlers dictionary in pickfield_impl. Entries of
// select_options may be records or bare values, which is why each binding tests the type first.
const char *const kTemplate = R"tpl(<div class="pickfield-container" :style="data.container_style">
    <div v-if="data.label" style="margin-bottom: 8px; font-weight: normal; font-size: smaller; color: #606266;">{{ data.label }}</div>
    <el-select v-model="data.value" placeholder="Select" :style="{width: data.width}" v-bind="data.el_select_options"
        \@change="(value) => onserver('onchange', value)">
        <template #header v-if="data.el_select_options['all-selectable'] && data.el_select_options['multiple']">
            <el-checkbox v-model="data.is_all_selected"
                \@change="(checked) => onserver('handle_all_select', {checked: checked})">{{ data.options['all-text'] || 'All' }}</el-checkbox>
        </template>
        <el-option v-for="(option, index) in data.select_options" :key="index"
            :label="typeof option === 'object' ? option.label : option"
            :value="typeof option === 'object' ? option.value : option"
            :selectable="typeof option === 'object' ? option.selectable !== false : true"></el-option>
    </el-select>
</div>)tpl";

// The container's bottom margin is an inline style, which a stylesheet rule overrides only with
// !important.
const char *const kCss = R"tpl(* > .pickfield-container:last-child {
    margin-bottom: 0 !important;
})tpl";

const char *const kDoc =
    "创建下拉选择框\n"
    "\n"
    "参数:\n"
    "    第一个位置参数（或 select_options / options）: 选项列表，可为值的列表、(标签, 值) 的列表、\n"
    "        选项字典的列表或 State 绑定\n"
    "    value / index: 初始值\n"
    "    onchange: 选择改变时调用的函数\n"
    "    eventData: 随事件交给回调的数据\n"
    "    bind: 接收所选值的对象（其 value 属性）\n"
    "    block: 为 True 时占满整行；width: 宽度\n"
    "    label: 选择框上方的标题\n"
    "    multiple, clearable, filterable, all_selectable, all_text, placeholder 等: 选择框的属性";

// The options that go to the kit's select component; the rest are kept in
// the `options` record.
const char *const kSelectSupported[] = {"clearable", "collapse_tags", "collapse_tags_tooltip", "disabled",
                                         "filterable", "max_collapse_tags", "multiple", "size",
                                         "all_selectable", "placeholder"};

// The table holds the Python spelling with underscores, so a keyword has to be tested before it is
// turned into kebab case.
bool select_supported(PyObject *name) {
    for (const char *s : kSelectSupported)
        if (PyUnicode_EqualToUTF8(name, s)) return true;
    return false;
}

// One row of a defaults table. The two names differ when the keyword has an underscore:
// collapse_tags is read, collapse-tags is written.
struct Default {
    const char *option;  // keyword read
    const char *key;     // kebab-case key written
    nb::object value;
};

// Each key overwritten from its option or the default, after what the
// distribution put there.
void write_defaults(nb::dict target, nb::dict kw, const std::vector<Default> &defaults) {
    // Reads kw again instead of testing the target, so a keyword the caller gave is written a
    // second time with its own value and a missing one gets the default.
    for (auto &d : defaults) target[d.key] = kit::option(kw, d.option, d.value);
}

// placeholder has no default here although it is a select option; without one the template's fixed
// text applies.
void write_select_defaults(nb::dict el, nb::dict kw) {
    write_defaults(el, kw,
                   {{"clearable", "clearable", nb::bool_(false)},
                    {"collapse_tags", "collapse-tags", nb::bool_(false)},
                    {"collapse_tags_tooltip", "collapse-tags-tooltip", nb::bool_(true)},
                    {"disabled", "disabled", nb::bool_(false)},
                    {"filterable", "filterable", nb::bool_(false)},
                    {"max_collapse_tags", "max-collapse-tags", nb::int_(1)},
                    {"multiple", "multiple", nb::bool_(false)},
                    {"size", "size", nb::str("")},
                    {"all_selectable", "all-selectable", nb::bool_(false)}});
}

// Of these entries the template itself reads all-text, the caption of the "all" checkbox.
void write_record_defaults(nb::dict options, nb::dict kw) {
    write_defaults(options, kw,
                   {{"texts", "texts", nb::str("")},
                    {"void_icon", "void-icon", nb::str("")},
                    {"label_position", "label-position", nb::str("top")},
                    {"label_width", "label-width", nb::str("auto")},
                    {"required", "required", nb::bool_(false)},
                    {"horizontal", "horizontal", nb::bool_(true)},
                    {"direction", "direction", nb::str("row")},
                    {"gap", "gap", nb::str("16px")},
                    {"all_text", "all-text", nb::str("All")}});
}

// ---------------------------------------------------------------- option list

nb::dict option_record(nb::handle value, nb::handle label) {
    // Takes the value first, the opposite of a (label, value) pair. update_value_label uses the
    // same shape for the stored selection, where with multiple selection both entries are lists.
    nb::dict r;
    r["value"] = value;
    r["label"] = label;
    return r;
}

// Only a tuple of exactly two counts; a two-element list does not. The type check has to come
// first because PyTuple_GET_SIZE does none of its own.
bool is_pair(nb::handle v) { return PyTuple_Check(v.ptr()) && PyTuple_GET_SIZE(v.ptr()) == 2; }

// Only the first item decides the shape; its rule then applies to every item.
nb::object process_select_options(nb::handle given) {
    nb::object list = nb::borrow(given);
    // A binding is replaced by its current value. Plain builtins are excluded first, so the
    // attribute lookup is not tried on them.
    if (!kit::is_plain_builtin(list) && in::has_attr(list, "value")) list = list.attr("value");
    // Anything that is not a list, a tuple or the "" default included, ends as an empty option
    // list rather than an error.
    if (!PyList_Check(list.ptr())) return nb::list();
    if (PyList_GET_SIZE(list.ptr()) == 0) return list;
    // A borrowed reference, and the macro checks no bounds; the size test above is what makes
    // index 0 valid.
    nb::handle first = PyList_GET_ITEM(list.ptr(), 0);
    nb::list out;
    // The value keeps its type and only the label becomes text: 2 is stored with value 2 and a
    // label made from it.
    if (in::is_scalar(first)) {
        for (nb::handle x : list) out.append(option_record(x, kit::text_of(x)));
        return out;
    }
    // The order turns round here: ("Red", "r") becomes value "r" with label "Red". Since only the
    // first item was examined, an item that is no sequence or is too short makes
    // PySequence_GetItem fail.
    if (is_pair(first)) {
        for (nb::handle t : list) {
            nb::object label = kit::steal_checked(PySequence_GetItem(t.ptr(), 0));
            nb::object value = kit::steal_checked(PySequence_GetItem(t.ptr(), 1));
            out.append(option_record(value, label));
        }
        return out;
    }
    // Option dictionaries go through as the caller's own list, not a copy. Later code calls get()
    // on the items, so they have to be dictionaries.
    return list;
}

// ---------------------------------------------------------------- value label

// The `label` of the first option whose `value` equals `value`, else the value.
nb::object label_for(nb::handle options, nb::handle value) {
    // With duplicate values the first option wins. A matching option without a label gives None,
    // while an unknown value comes back as itself, so the application still has something to show.
    for (nb::handle option : options) {
        nb::object candidate = option.attr("get")("value");
        if (kit::equals(candidate, value))
            return option.attr("get")("label");
    }
    return nb::borrow(value);
}

// Looks labels up in the list stored on the widget, not in one passed in, so select_options must
// be in place before the call. With options Red/"r" and Blue/"b", a multiple selection ["b", "r"]
// gives the labels ["Blue", "Red"], in the order of the selection.
void update_value_label(nb::handle widget, nb::handle el_select_options, nb::handle value) {
    nb::object data = in::widget_data(widget);
    nb::object options = in::item_or(data, "select_options", nb::list());
    nb::object label;
    nb::object multiple = in::item_or(el_select_options, "multiple", Py_None);
    if (kit::truthy(multiple)) {
        nb::list labels;
        // Iterates over the value, so with multiple selection it has to be iterable; "" gives an
        // empty label list.
        for (nb::handle v : value) labels.append(label_for(options, v));
        label = labels;
    } else {
        label = label_for(options, value);
    }
    in::store(widget, "value_label", option_record(value, label));
}

// ---------------------------------------------------------------- option-list replacement

void on_options_change(nb::handle widget, nb::handle new_value) {
    // Reached both by assignment through the hook and by the State watcher. The same normalisation
    // as at creation keeps the records uniform, and the list is stored before update is called on
    // the data.
    nb::object list = process_select_options(new_value);
    in::store(widget, "select_options", list);
    widget.attr("_check_data_update")();
    in::widget_data(widget).attr("update")();
}

// The watch fires for the whole State attribute; a binding of one element
// of it (`state.groups[0]`) re-reads that element instead of taking the
// whole new value as the list.
bool binds_an_element(nb::handle binding) {
    // A bracket in the bound name marks an element: "groups[0]" does, "groups" does not.
    nb::object name = binding.attr("_attr_name");
    return in::is_text(name) && kit::contains(name, "[");
}

// Captures of the watcher beyond the kit's: the element binding, or None.
constexpr std::size_t kElement = kit::watch::kOwn;

nb::object options_watcher(nb::handle widget, nb::handle binding) {
    // The binding is captured only in the element case; None tells the callback to use the new
    // value it is given.
    nb::object source = binds_an_element(binding) ? nb::borrow(binding) : nb::none();
    nb::object record = kit::optional_attr(widget, "resource");
    return kit::watch::component_watcher(in::module_name(), "pickfield", "on_options_change", widget,
                                         record.is_valid() ? record : nb::none(), {source},
                                         [](nb::handle w, kit::Call &c) -> nb::object {
                                             nb::handle element = c.capture(kElement);
                                             // The binding itself is passed on, and
                                             // process_select_options reads its value at that
                                             // moment, so the list is the element's current
                                             // content and not the whole attribute.
                                             on_options_change(w, element.is_none() ? c[0] : element);
                                             return nb::none();
                                         });
}

// None means the assignment has been dealt with here; NotImplemented hands the name back to the
// ordinary rule.
nb::object make_custom_setattr() {
    return in::closure("pickfield", "custom_setattr", {arg("self"), arg("name"), arg("value")}, {},
                       [](kit::Call &c) -> nb::object {
                           nb::handle name = c[1];
                           // The text check guards PyUnicode_EqualToUTF8, which requires a str
                           // object.
                           if (in::is_text(name) && (PyUnicode_EqualToUTF8(name.ptr(), "options") ||
                                                     PyUnicode_EqualToUTF8(name.ptr(), "select_options"))) {
                               on_options_change(c[0], c[2]);
                               return nb::none();
                           }
                           return nb::borrow(Py_NotImplemented);
                       });
}

// The select box's own answer to `options` and `select_options`; every other
// name goes on to the ordinary rule. It holds nothing of its own, so one
// function serves every select box, each holding it as its own hook.
nb::handle custom_setattr() {
    // Created on first use. release() gives up ownership, so the reference lives as long as the
    // process and the returned handle never dangles.
    static PyObject *hook = make_custom_setattr().release().ptr();  // never released
    return hook;
}

// A State binding as the option list: its attribute's new values replace the list.
void watch_bound_options(nb::handle widget, nb::handle list) {
    // Plain lists leave here, as does a binding whose state offers no watch; such a select box
    // keeps the list it was built with until one is assigned.
    if (!in::has_attr(list, "value") || !kit::is_binding(list)) return;
    nb::object state = list.attr("_state");
    if (!in::has_attr(state, "watch")) return;
    kit::watch::follow(state, list.attr("_attr_name"), options_watcher(widget, list));
}

// ---------------------------------------------------------------- handlers

// Captures: widget, onchange, eventData, bind, el_select_options.
nb::object change_handler(nb::handle onchange, nb::handle event_data, nb::handle bind, nb::handle el) {
    // The first capture starts as None because the handler exists before its widget;
    // in::set_widget fills it in afterwards. The remaining captures are read by position, so their
    // order here and the capture numbers below belong together.
    return in::closure(
        "pickfield", "myonchange", {arg("event")},
        {nb::none(), nb::borrow(onchange), nb::borrow(event_data), nb::borrow(bind), nb::borrow(el)},
        [](kit::Call &c) -> nb::object {
            nb::handle widget = c.capture(in::widget_slot), onchange = c.capture(1), bind = c.capture(3);
            nb::object r = in::global("handle_event_data")(c[0], c.capture(2));
            nb::object value = r.attr("value");
            // A chosen value may arrive as a whole option: {"value": "r", "label": "Red"} becomes
            // "r". A dictionary without a "value" key is kept as it is.
            if (PyDict_Check(value.ptr())) value = value.attr("get")("value", value);
            in::store(widget, "value", value);
            update_value_label(widget, c.capture(4), value);
            if (!bind.is_none() && in::has_attr(bind, "value"))
                kit::check(PyObject_SetAttrString(bind.ptr(), "value", value.ptr()));
            // Comes last so that the callback finds the widget's value, its value_label and the
            // bound object already updated. It gets the event object, not the unwrapped value.
            in::call_callback(onchange, r);
            return nb::none();
        });
}

// Reads the list at the time of the click, so replaced options count. An option is skipped when
// its `disabled` entry is truthy; a missing entry gives None and the option stays in.
nb::list selectable_values(nb::handle widget) {
    nb::list values;
    nb::object options = in::widget_data(widget)["select_options"];
    for (nb::handle option : options) {
        if (kit::truthy(option.attr("get")("disabled"))) continue;
        values.append(option["value"]);
    }
    return values;
}

// Captures: widget, el_select_options.
nb::object all_select_handler(nb::handle el) {
    return in::closure("pickfield", "handle_all_select", {arg("event")}, {nb::none(), nb::borrow(el)},
                       [](kit::Call &c) -> nb::object {
                           nb::handle widget = c.capture(in::widget_slot);
                           // The template sends an object {checked: ...} as the event's value, so
                           // the flag sits one level down.
                           nb::object checked = c[0].attr("value")["checked"];
                           bool all = kit::truthy(checked);
                           // Ticking selects every value selectable_values returns, unticking
                           // gives an empty list. Both branches are cast to nb::object because the
                           // conditional needs one common type.
                           nb::object values = all ? nb::object(selectable_values(widget)) : nb::object(nb::list());
                           // An ordinary attribute assignment, so it passes the select box's own
                           // hook, which does not claim "value" and lets the normal rule run.
                           kit::check(PyObject_SetAttrString(widget.ptr(), "value", values.ptr()));
                           in::store(widget, "is_all_selected", nb::bool_(all));
                           update_value_label(widget, c.capture(1), values);
                           return nb::none();
                       });
}

// ---------------------------------------------------------------- factory

struct Width {
    nb::object width, container_style;
};

// In block mode a width option is ignored. Otherwise the default is 240px, and the container gets
// a right margin to keep distance from its neighbour.
Width width_of(bool block, nb::dict kw) {
    if (block) return {nb::str("100%"), nb::str("display: block; margin-bottom: 16px;")};
    nb::object width = in::px_length(kit::option(kw, "width", nb::str("240px")), in::Px::numbers_and_digit_texts);
    return {width, nb::str("margin-right:16px; display: block; margin-bottom: 16px;")};
}

// Asks whether the option was given, not whether it is truthy, so a start value of 0 is not
// mistaken for a missing one. value takes precedence over index.
nb::object initial_value(nb::dict kw) {
    if (kit::has_option(kw, "value")) return kit::option(kw, "value", Py_None);
    if (kit::has_option(kw, "index")) return kit::option(kw, "index", Py_None);
    return nb::str("");
}

// A positional list comes before either keyword. Between the keywords select_options wins, with
// options as its fallback. When none is given the result is "", which process_select_options turns
// into an empty list.
nb::object option_list_argument(nb::tuple args, nb::dict kw) {
    if (args.size()) return args[0];
    nb::object options = kit::take_option(kw, "options", nb::str(""));
    return kit::take_option(kw, "select_options", options);
}

nb::object pickfield_impl(kit::Call &c) {
    nb::tuple args = c.varargs(0);
    nb::dict kw = c.varkwargs(1);
    // These names are taken out with take_option ahead of the loop below, which distributes
    // whatever kw holds by then.
    nb::object onchange = kit::take_option(kw, "onchange", Py_None);
    nb::object event_data = kit::take_option(kw, "eventData", Py_None);
    nb::object bind = kit::take_option(kw, "bind", Py_None);
    bool block = kit::truthy(kit::take_option(kw, "block", Py_False));
    nb::object list = option_list_argument(args, kw);

    nb::dict el, options;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    // PyDict_Next lends its references and forbids changing the size of the dictionary while it
    // runs, so the loop writes only to el and options. For example multiple=True goes to
    // el["multiple"], all_text="Any" to options["all-text"].
    while (PyDict_Next(kw.ptr(), &pos, &key, &value))
        kit::check(PyObject_SetItem((select_supported(key) ? el : options).ptr(), kit::kebab(key).ptr(), value));
    Width width = width_of(block, kw);
    // Follows the distribution, so both dictionaries end up with a full set of kebab-case keys
    // whatever the caller passed.
    write_select_defaults(el, kw);
    write_record_defaults(options, kw);

    nb::dict data;
    data["options"] = options;
    data["el_select_options"] = el;
    data["label"] = options.attr("get")("label", "");
    // Only the normalised list goes into data; `list` itself is kept because watch_bound_options
    // needs the original binding.
    data["select_options"] = process_select_options(list);
    nb::object start = initial_value(kw);
    data["value"] = start;
    data["is_all_selected"] = false;
    data["width"] = width.width;
    data["container_style"] = width.container_style;
    data["_css"] = kCss;

    // Both handlers hold the el dictionary itself, and update_value_label looks up `multiple` in
    // it at each event.
    nb::object on_change = change_handler(onchange, event_data, bind, el);
    nb::object on_all = all_select_handler(el);
    nb::dict handlers;
    handlers["onchange"] = on_change;
    handlers["handle_all_select"] = on_all;
    nb::object w = in::make_widget(in::template_object(kTemplate), {{"data", data}, {"handlers", handlers}, {"bind", bind}});
    // make_widget needs the handlers and the handlers need the widget; this closes the circle.
    // Without it their widget capture would still be None when an event arrives.
    in::set_widget(on_change, w);
    in::set_widget(on_all, w);

    watch_bound_options(w, list);
    // The start value may be a State binding; the label lookup has to compare its current value,
    // not the binding object.
    nb::object shown = kit::is_binding(start) ? nb::object(start.attr("value")) : start;
    // None and other falsy values are passed as "", which can be iterated, so a select box with
    // multiple=True and no start value gets an empty label list.
    update_value_label(w, el, kit::truthy(shown) ? shown : nb::str(""));
    // Set on this one object after it is fully built; from here on, assigning options or
    // select_options goes to on_options_change.
    kit::check(PyObject_SetAttrString(w.ptr(), "_setattr_hook", custom_setattr().ptr()));
    return w;
}

}  // namespace

NB_MODULE(pickfield, m) {
    kit::bind_this_module(m);
    kit::import_names("vl_core", {"vuetify"});
    // change_handler looks handle_event_data up by this name when an event arrives.
    kit::import_names("vl_core.utils", {"handle_event_data"});
    kit::def(m, "pickfield", {kit::var_args("args"), kit::var_kwargs("kwargs")}, pickfield_impl, kDoc);
}
