// Push buttons, button groups and button toggles.
//
// A button registers its click handler only when the application gives a
// callback, so a plain button costs the dispatcher nothing; its methods write
// through the widget's `prop` view, which marks the data for the next push.
#include <nanobind/nanobind.h>

#include <string>

#include "callbacks.hpp"
#include "dicts.hpp"
#include "errors.hpp"
#include "function.hpp"
#include "inputwidget.hpp"
#include "pyutil.hpp"
#include "widget_entries.hpp"

namespace nb = nanobind;
namespace in = kit::input;
using kit::arg;

namespace {

const char *const kButtonTemplate = R"tpl(<el-button
    :type="data.type"
    :size="data.size"
    :plain="data.plain"
    :text="data.text"
    :bg="data.bg"
    :link="data.link"
    :round="data.round"
    :circle="data.circle"
    :dashed="data.dashed"
    :color="data.color"
    :dark="data.dark"
    :disabled="data.disabled"
    :loading="data.loading"
    :class="['mybutton', data._unique_class, data._css_class, {'is-active': data.active}]"
    :style="data.styleObject"
    \@click="onserver('click', $event)">
    <template v-if="data.icon">
        <i v-if="data.icon.startsWith('bi-')" :class="data.icon"
           :style="{'margin-right': (data.label || data.rightIcon) ? '5px' : '0px', 'font-size': data.iconSize + 'px', 'color': data.iconColor}"></i>
        <el-icon v-else
           :style="{'margin-right': (data.label || data.rightIcon) ? '5px' : '0px', 'font-size': data.iconSize + 'px', 'color': data.iconColor}">
            <component :is="data.icon"></component>
        </el-icon>
    </template>
    <span v-if="data.label" style="pointer-events: none;">{{ data.label }}</span>
    <template v-if="data.rightIcon">
        <i v-if="data.rightIcon.startsWith('bi-')" :class="data.rightIcon" class="el-icon--right"
           :style="{'margin-left': data.label ? '5px' : '0px', 'font-size': data.iconSize + 'px', 'color': data.iconColor}"></i>
        <el-icon v-else class="el-icon--right"
           :style="{'margin-left': data.label ? '5px' : '0px', 'font-size': data.iconSize + 'px', 'color': data.iconColor}">
            <component :is="data.rightIcon"></component>
        </el-icon>
    </template>
</el-button>)tpl";

const char *const kButtonCss = R"tpl(.mybutton.is-link:hover {
    text-decoration: underline;
})tpl";

const char *const kGroupTemplate =
    R"tpl(<el-button-group :direction="data.direction" v-show="data.visible"></el-button-group>)tpl";

const char *const kButtonDoc =
    "创建按钮\n"
    "\n"
    "参数:\n"
    "    label: 按钮文字\n"
    "    block: 为 True 时按钮占满整行\n"
    "    onclick: 点击时调用的函数\n"
    "    eventData: 随每次点击交给回调的数据\n"
    "    icon, rightIcon, iconSize, iconColor: 左右图标及其大小、颜色\n"
    "    style: CSS 声明，合并到按钮样式\n"
    "    其余选项作为按钮组件的属性传递";

const char *const kGroupDoc = "创建按钮组，在 with 块中创建的按钮显示为一组";

const char *const kToggleDoc =
    "创建切换按钮组\n"
    "\n"
    "参数:\n"
    "    items: 按钮列表，每项为文字或 (标签, 值)\n"
    "    value: 初始选中的值\n"
    "    onchange: 选择改变时调用的函数，参数为事件对象";

// ---------------------------------------------------------------- button: data

// data[key] = value for a plain dict.
void replace_item(nb::handle data, PyObject *key, nb::handle value) {
    kit::check(PyDict_SetItem(data.ptr(), key, value.ptr()));
}

// {cursor: pointer, user-select: none, width: <width>}; strong, never released.
PyObject *base_styles(const char *width) {
    nb::dict styles;
    in::put(styles, kit::name<"cursor">(), in::template_object("pointer"));
    in::put(styles, kit::name<"user-select">(), in::template_object("none"));
    in::put(styles, kit::name<"width">(), in::template_object(width));
    return styles.release().ptr();
}

// cursor, user-select and width, then the declarations of `style`: parts
// without a colon are skipped, each part splits at its first colon.
nb::dict style_object(bool block, nb::handle style) {
    // Every button starts from one of two tables, copied whole (a copy of a
    // small table is one block, three insertions grow a new one).
    static PyObject *const starts[2] = {base_styles("auto"), base_styles("100%")};
    nb::dict styles = nb::steal<nb::dict>(kit::check(PyDict_Copy(starts[block ? 1 : 0])));
    if (!kit::truthy(style)) return styles;
    nb::object parts = style.attr("split")(";");
    for (nb::handle raw : parts) {
        nb::object part = raw.attr("strip")();
        if (!kit::contains(part, ":")) continue;
        nb::object pair = part.attr("split")(":", 1);
        nb::object name = pair[0].attr("strip")(), value = pair[1].attr("strip")();
        kit::check(PyObject_SetItem(styles.ptr(), name.ptr(), value.ptr()));
    }
    return styles;
}

// The table data_start copies; strong, never released.
PyObject *data_keys(bool block) {
    nb::object table = kit::steal_checked(_PyDict_NewPresized(8));
    for (PyObject *key : {kit::name<"label">(), kit::name<"rightIcon">(), kit::name<"icon">(), kit::name<"iconSize">(),
                          kit::name<"iconColor">()})
        replace_item(table, key, Py_None);
    if (block) replace_item(table, kit::name<"block">(), Py_True);
    replace_item(table, kit::name<"styleObject">(), Py_None);
    return table.release().ptr();
}

// Every option but css_class and className, under its kebab-case name.
void copy_kit_options(nb::handle data, nb::dict kw) {
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kw.ptr(), &pos, &key, &value)) {
        if (PyUnicode_EqualToUTF8(key, "css_class") || PyUnicode_EqualToUTF8(key, "className")) continue;
        kit::check(PyObject_SetItem(data.ptr(), kit::kebab(key).ptr(), value));
    }
}

// The table of a button's data when nothing but the button's own options is
// given: data_keys' items, then _css; strong, never released.
const kit::DictTable &own_data_table(bool block) {
    PyObject *label = kit::name<"label">(), *right_icon = kit::name<"rightIcon">(), *icon = kit::name<"icon">(),
             *icon_size = kit::name<"iconSize">(), *icon_color = kit::name<"iconColor">(),
             *styles = kit::name<"styleObject">(), *css_key = kit::name<"_css">();
    PyObject *css = in::template_object(kButtonCss).ptr();
    static const kit::DictTable &plain = *new kit::DictTable{
        {label, Py_None},      {right_icon, Py_None}, {icon, Py_None}, {icon_size, Py_None},
        {icon_color, Py_None}, {styles, Py_None},     {css_key, css}};
    static const kit::DictTable &wide = *new kit::DictTable{
        {label, Py_None},      {right_icon, Py_None},              {icon, Py_None}, {icon_size, Py_None},
        {icon_color, Py_None}, {kit::name<"block">(), Py_True}, {styles, Py_None}, {css_key, css}};
    return block ? wide : plain;
}

// The data's first items, in their order: label, rightIcon, icon, iconSize,
// iconColor, block (a block button only) and styleObject. Each button's data
// starts as a copy of a table that holds these keys already, at the size the
// data reaches (one block copied; the items are then replaced, and the kit
// options and _css fit without growing it).
nb::object data_start(bool block) {
    static PyObject *const starts[2] = {data_keys(false), data_keys(true)};
    return kit::steal_checked(PyDict_Copy(starts[block ? 1 : 0]));
}

// ---------------------------------------------------------------- button: click

// onclick by its parameter count: 0 none, 1 the value, otherwise try without
// and, on TypeError, with the value.
nb::object call_by_count(nb::handle onclick, Py_ssize_t count, nb::handle value) {
    if (count == 0) return kit::steal_checked(PyObject_CallNoArgs(onclick.ptr()));
    if (count == 1) return kit::steal_checked(PyObject_CallOneArg(onclick.ptr(), value.ptr()));
    try {
        return kit::steal_checked(PyObject_CallNoArgs(onclick.ptr()));
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_TypeError)) throw;
        kit::HandledException handled(e);
        return kit::steal_checked(PyObject_CallOneArg(onclick.ptr(), value.ptr()));
    }
}

// The parameter count counts a bound method's `self`, which the call
// supplies itself; a method that takes nothing else would then be handed the
// value it cannot take on every click, so it counts as taking nothing.
Py_ssize_t click_parameter_count(nb::handle onclick) {
    Py_ssize_t count = kit::positional_count_or_unknown(onclick, in::global(kit::name<"inspect">()));
    if (count == 1 && PyMethod_Check(onclick.ptr())) return 0;
    return count;
}

nb::object click_handler(nb::handle onclick, nb::handle event_data) {
    static const in::ClosureSite site("button", "wrapped_click", {arg("event")});
    Py_ssize_t count = click_parameter_count(onclick);
    return site.make({nb::borrow(onclick), nb::borrow(event_data)},
                       [count](kit::Call &c) -> nb::object {
                           nb::object value = in::global(kit::name<"handle_event_data">())(c[0], c.capture(1));
                           kit::callbacks::settle(call_by_count(c.capture(0), count, value));
                           return nb::none();
                       });
}

// ---------------------------------------------------------------- button: methods

bool holds_original_label(nb::handle self) { return in::has_attr(self, "_original_label"); }

nb::object loading_method(kit::Call &c) {
    nb::handle self = c[0], value = c[1], loading_text = c[2];
    if (value.ptr() == Py_False) {
        in::prop_write(self, "loading", Py_False);
        if (holds_original_label(self)) {
            in::prop_write(self, "label", nb::object(self.attr("_original_label")));
            kit::check(PyObject_DelAttrString(self.ptr(), "_original_label"));
        }
        return nb::borrow(self);
    }
    if (!holds_original_label(self)) {
        nb::object label = self.attr("prop").attr("label");
        kit::check(PyObject_SetAttrString(self.ptr(), "_original_label", label.ptr()));
    }
    in::prop_write(self, "loading", Py_True);
    nb::handle text = in::is_text(value) ? value : loading_text;
    if (!text.is_none()) in::prop_write(self, "label", text);
    return nb::borrow(self);
}

nb::object caption_method(kit::Call &c) {
    in::prop_write(c[0], "label", c[1]);
    return nb::borrow(c[0]);
}

nb::object disabled_method(kit::Call &c) {
    in::prop_write(c[0], "disabled", c[1]);
    return nb::borrow(c[0]);
}

nb::object enabled_method(kit::Call &c) {
    in::prop_write(c[0], "disabled", Py_False);
    return nb::borrow(c[0]);
}

// The four methods that hold nothing of their own are made once and bound
// to each button; `click` keeps the button's eventData and is made per button.
struct SharedMethods {
    // strong, never released
    PyObject *loading = in::closure("button", "loading",
                                    {arg("self"), arg("value", nb::bool_(true)), arg("loading_text", nb::none())},
                                    {}, loading_method, "设置或取消加载状态")
                            .release()
                            .ptr();
    PyObject *caption =
        in::closure("button", "caption", {arg("self"), arg("new_caption")}, {}, caption_method, "修改按钮文字")
            .release()
            .ptr();
    PyObject *disabled = in::closure("button", "disabled", {arg("self"), arg("value", nb::bool_(true))}, {},
                                     disabled_method, "设置禁用状态")
                             .release()
                             .ptr();
    PyObject *enabled =
        in::closure("button", "enabled", {arg("self")}, {}, enabled_method, "取消禁用").release().ptr();
};

const SharedMethods &shared_methods() { return kit::leaked<SharedMethods>(); }

// Without eventData every button binds the same five functions: they wait
// until the button is first looked at (most buttons never are again).
const kit::widget_entries::Methods &shared_button_methods() {
    static const kit::widget_entries::Methods methods = [] {
        const SharedMethods &m = shared_methods();
        PyObject *click = in::chain_method("button", "click", "click", nb::none()).release().ptr();
        static PyObject *const names[] = {kit::name<"loading">(), kit::name<"caption">(), kit::name<"disabled">(),
                                          kit::name<"enabled">(), kit::name<"click">()};
        static PyObject *const functions[] = {m.loading, m.caption, m.disabled, m.enabled, click};
        return kit::widget_entries::Methods{5, names, functions};
    }();
    return methods;
}

void attach_button_methods(nb::handle w, nb::handle event_data) {
    if (event_data.is_none() && in::defer_methods(w, shared_button_methods())) return;
    const SharedMethods &m = shared_methods();
    nb::object click = in::chain_method("button", "click", "click", event_data);
    in::attach_all(w, {{"loading", m.loading},
                       {"caption", m.caption},
                       {"disabled", m.disabled},
                       {"enabled", m.enabled},
                       {"click", click}});
}

// ---------------------------------------------------------------- button

// What a button's data starts with, in its order.
struct ButtonItems {
    nb::handle label, right_icon, icon, icon_size, icon_color;
    bool block;
    nb::handle styles;
    bool plain() const {
        return kit::is_plain_builtin(label) && kit::is_plain_builtin(right_icon) && kit::is_plain_builtin(icon) &&
               kit::is_plain_builtin(icon_size) && kit::is_plain_builtin(icon_color);
    }
};

// vuetify(template, data=<its items>, handlers=handlers, with_context=False)
// when the caller gave no option but the button's own: the widget class's
// entries make the data dictionary of the items at once and the widget over
// it. Not valid when the class is not the module's own as it was made
// (nothing was run then).
nb::object button_over_data(const ButtonItems &items, nb::handle handlers, bool handle_later) {
    namespace we = kit::widget_entries;
    const we::Entries *entries = we::entries();
    if (!entries) return nb::object();
    nb::object cls = in::widget_class();
    const kit::DictTable &table = own_data_table(items.block);
    PyObject *made = nullptr;
    if (!kit::check(entries->new_data(cls.ptr(), table.table(), &made))) return nb::object();
    nb::object data = nb::steal(made);
    PyObject *const plain_values[] = {items.label.ptr(),      items.right_icon.ptr(), items.icon.ptr(),
                                      items.icon_size.ptr(),  items.icon_color.ptr(), items.styles.ptr(),
                                      nullptr};
    PyObject *const wide_values[] = {items.label.ptr(),      items.right_icon.ptr(), items.icon.ptr(),
                                     items.icon_size.ptr(),  items.icon_color.ptr(), nullptr,
                                     items.styles.ptr(),     nullptr};
    table.place(data.ptr(), items.block ? wide_values : plain_values);
    int flags = (handle_later ? we::kHandleLater : 0) | (items.plain() ? we::kPlainItems : 0);
    if (!kit::check(entries->make_widget_over_data(cls.ptr(), in::template_object(kButtonTemplate).ptr(), data.ptr(),
                                                   handlers.ptr(), Py_False, flags, &made)))
        return nb::object();
    return nb::steal(made);
}

nb::object button_impl(kit::Call &c) {
    nb::handle label = c[0];
    bool block = kit::truthy(c[1]);
    nb::dict kw = c.varkwargs(2);
    // Buttons are made by the thousand: the defaults are immutable and shared.
    static nb::handle empty = in::template_object(""), current_color = in::template_object("currentColor");
    static nb::handle icon_size_default = nb::int_(14).release();
    nb::object onclick = in::take_option_of(kw, kit::name<"onclick">(), Py_None);
    nb::object event_data = in::take_option_of(kw, kit::name<"eventData">(), Py_None);
    nb::object icon = in::take_option_of(kw, kit::name<"icon">(), empty);
    nb::object right_icon = in::take_option_of(kw, kit::name<"rightIcon">(), empty);
    nb::object icon_size = in::take_option_of(kw, kit::name<"iconSize">(), icon_size_default);
    nb::object icon_color = in::take_option_of(kw, kit::name<"iconColor">(), current_color);
    nb::object style = in::take_option_of(kw, kit::name<"style">(), empty);
    nb::object styles = style_object(block, style);

    nb::object handlers = nb::none();
    if (kit::truthy(onclick)) {
        nb::dict table;
        in::put(table, kit::name<"click">(), click_handler(onclick, event_data));
        handlers = table;
    }
    // Without eventData its methods wait with its attributes until it is
    // looked at; with, they are stored at once, after its attributes.
    if (PyDict_GET_SIZE(kw.ptr()) == 0) {
        ButtonItems items{label, right_icon, icon, icon_size, icon_color, block, styles};
        nb::object w = button_over_data(items, handlers, event_data.is_none());
        if (w.is_valid()) {
            attach_button_methods(w, event_data);
            return w;
        }
    }

    nb::object data = data_start(block);
    replace_item(data, kit::name<"label">(), label);
    replace_item(data, kit::name<"rightIcon">(), right_icon);
    replace_item(data, kit::name<"icon">(), icon);
    replace_item(data, kit::name<"iconSize">(), icon_size);
    replace_item(data, kit::name<"iconColor">(), icon_color);
    replace_item(data, kit::name<"styleObject">(), styles);
    copy_kit_options(data, kw);
    in::put(data, kit::name<"_css">(), in::template_object(kButtonCss));
    nb::object w = in::make_widget(in::template_object(kButtonTemplate),
                                   {{"data", data}, {"handlers", handlers}, {"with_context", Py_False}}, kw,
                                   event_data.is_none());
    attach_button_methods(w, event_data);
    return w;
}

// ---------------------------------------------------------------- button_group

nb::object button_group_impl(kit::Call &c) {
    nb::dict kw = c.varkwargs(0);
    nb::object data = kit::option(kw, "data", nb::dict());
    nb::object visible = kit::option(kw, "visible", Py_True);
    kit::set_item(data, "visible", visible);
    nb::object direction = kit::option(kw, "direction", nb::handle());
    if (!direction.is_valid()) direction = data.attr("get")("direction", "horizontal");
    kit::set_item(data, "direction", direction);
    return in::make_widget(in::template_object(kGroupTemplate), {{"data", data}, {"with_context", Py_True}});
}

// ---------------------------------------------------------------- button_toggle

nb::list toggle_items(nb::handle items) {
    nb::list out;
    if (items.is_none()) {
        out.append(nb::make_tuple("Default", "default"));
        out.append(nb::make_tuple("Primary", "primary"));
        return out;
    }
    for (nb::handle item : items) {
        if (in::is_text(item)) out.append(nb::make_tuple(item, item));
        else out.append(item);
    }
    return out;
}

nb::object toggle_template(nb::handle items, nb::handle color, nb::handle rounded, nb::handle density,
                           nb::handle multiple) {
    nb::object multiple_text = kit::text_of(multiple).attr("lower")();
    nb::object text = kit::steal_checked(PyUnicode_FromFormat(
        "<v-btn-toggle v-model=\"data.text\" color=\"%S\" rounded=\"%S\" density=\"%S\" group :multiple=\"%S\" "
        "\\@update:modelValue=\"console.log($event);onserver('change', $event)\">",
        color.ptr(), rounded.ptr(), density.ptr(), multiple_text.ptr()));
    nb::list pieces;
    pieces.append(text);
    for (nb::handle item : items) {
        auto parts = kit::unpack(item, 2);
        nb::object &label = parts[0], &value = parts[1];
        pieces.append(kit::steal_checked(PyUnicode_FromFormat(
            "<v-btn class=\"text-grey-darken-1\" value=\"%S\">%S</v-btn>", value.ptr(), label.ptr())));
    }
    pieces.append(nb::str("</v-btn-toggle>"));
    return nb::str("").attr("join")(pieces);
}

nb::object button_toggle_impl(kit::Call &c) {
    nb::handle items = c[0], value = c[1], onchange = c[2];
    nb::dict kw = c.varkwargs(3);
    nb::object data = kit::option(kw, "data", nb::dict());
    kit::set_item(data, "text", value);
    nb::list item_list = toggle_items(items);
    kit::set_item(data, "items", item_list);
    nb::object tpl = toggle_template(item_list, kit::option(kw, "color", nb::str("lightgray")),
                                     kit::option(kw, "rounded", nb::str("0")), kit::option(kw, "density", nb::str("compact")),
                                     kit::option(kw, "multiple", Py_False));
    nb::object handlers = nb::none();
    if (kit::truthy(onchange)) {
        nb::dict table;
        table["change"] = in::value_handler(
            {"button_toggle", "wrapped_change", nullptr, in::Arg::raw_event, in::Store::nothing}, onchange, Py_None);
        handlers = table;
    }
    return in::make_widget(tpl, {{"data", data}, {"handlers", handlers}, {"with_context", Py_False}});
}

}  // namespace

NB_MODULE(button, m) {
    kit::bind_this_module(m);
    kit::import_module("inspect");
    kit::import_names("vl_core", {"vuetify"});
    kit::import_names("vl_core.utils", {"handle_event_data"});
    kit::import_names("vl_core.print", {"myprint"});
    kit::import_names("vl_core.main", {"update_cm", "getcm"});
    kit::import_names("vl_core.stepflow", {"StepFlow"});
    in::global("myprint")("this is module button");

    kit::def(m, "button", {arg("label"), arg("block", nb::bool_(false)), kit::var_kwargs("kwargs")}, button_impl,
             kButtonDoc);
    kit::def(m, "button_group", {kit::var_kwargs("kwargs")}, button_group_impl, kGroupDoc);
    kit::def(m, "button_toggle",
             {arg("items", nb::none()), arg("value", nb::int_(0)), arg("onchange", nb::none()),
              kit::var_kwargs("kwargs")},
             button_toggle_impl, kToggleDoc);
}
