// A tag: a small label, checkable when created checked, that reports clicks
// and presses of its close button to the application's callbacks.
#include <nanobind/nanobind.h>

#include "callbacks.hpp"
#include "content.hpp"
#include "function.hpp"
#include "inputwidget.hpp"
#include "pyutil.hpp"

namespace nb = nanobind;
namespace in = kit::input;
namespace ct = kit::content;
using kit::arg;

namespace {

// `v-bind` spreads `data.options` over the element, so the keys of `props` in `tag_impl` have to
// be the element's own property names. The two `onserver` names must match the handler keys set
// there.
const char *const kTagTemplate = R"tpl(
    <el-tag
        v-bind="data.options"
        :class="['mytag', data.css_name]"
        :style="data.style ? data.style : {}"
        \@click="onserver('onclick', $event)"
        \@close="onserver('onclose', $event)"
    >
        {{ data.label }}
    </el-tag>
    )tpl";

// Same bindings as the plain tag with only the element changed; an edit to one template's events
// or classes normally belongs in both.
const char *const kCheckTagTemplate = R"tpl(
    <el-check-tag
        v-bind="data.options"
        :class="['mytag', data.css_name]"
        :style="data.style ? data.style : {}"
        \@click="onserver('onclick', $event)"
        \@close="onserver('onclose', $event)"
    >
        {{ data.label }}
    </el-check-tag>
    )tpl";

// The string is built once and never freed, so the pointer handed over at module load stays valid
// for the life of the process.
const std::string &factory_doc() {
    static const std::string &doc = *new std::string(ct::indented_doc(
        {"创建标签组件", "", "参数:", "- label: 标签文本", "- type: Tag 的类型，可选值有 primary, success, warning, danger, info",
         "- closable: 是否可关闭，默认False", "- disable_transitions: 是否禁用渐变动画，默认False",
         "- hit: 是否有边框描边，默认False", "- color: 背景色", "- size: Tag 的尺寸，可选值有 large, default, small",
         "- effect: Tag 的主题，可选值有 dark, light, plain，默认light", "- round: Tag 是否为圆形，默认False",
         "- checked: Tag 是否选中，默认False", "- onclick: 点击标签时的回调函数", "- onclose: 关闭标签时的回调函数", "",
         "返回:", "- 渲染后的标签组件"},
        4));
    return doc;
}

// The closure's one capture is the application's callback: called with the
// dispatcher's event when it is true.
nb::object forward_event(kit::Call &c) {
    nb::handle callback = c.capture(0);
    // The callback's return value is dropped and the closure returns None in either case.
    if (kit::truthy(callback)) kit::callbacks::call(callback, c[0]);
    return nb::none();
}

// Reduces whatever the caller passed to a real True or False by Python truthiness: 1 gives True,
// None or "" gives False, and the text "no" gives True.
nb::object flag(nb::dict options, const char *name) {
    return nb::bool_(kit::truthy(kit::take_option(options, name, Py_False)));
}

nb::object tag_impl(kit::Call &c) {
    nb::dict options = c.varkwargs(1);
    nb::object onclick = kit::take_option(options, "onclick", Py_None);
    nb::object onclose = kit::take_option(options, "onclose", Py_None);
    nb::object empty = nb::str("");
    // Only the options named below enter `props`; an unknown keyword is not forwarded to the
    // browser's element.
    nb::dict props;
    props["type"] = kit::take_option(options, "type", empty);
    props["closable"] = flag(options, "closable");
    // The Python keyword has an underscore, but the element's property is spelled with a hyphen,
    // hence the different key.
    props["disable-transitions"] = flag(options, "disable_transitions");
    props["hit"] = flag(options, "hit");
    props["color"] = kit::take_option(options, "color", empty);
    props["size"] = kit::take_option(options, "size", empty);
    props["effect"] = kit::take_option(options, "effect", nb::str("light"));
    props["round"] = flag(options, "round");
    nb::object checked = flag(options, "checked");
    props["checked"] = checked;
    nb::object class_name = kit::take_option(options, "className", empty);
    // `className` serves as the fallback: className="a" alone gives "a", while className="a" with
    // css_name="b" gives "b".
    nb::object css_name = kit::take_option(options, "css_name", class_name);
    nb::object style = kit::take_option(options, "style", empty);

    // Both closures are always made, each around its own callback; whether they are registered is
    // decided further down.
    nb::object myonclick = in::closure("tag", "myonclick", {arg("event")}, {onclick}, forward_event);
    nb::object myonclose = in::closure("tag", "myonclose", {arg("event")}, {onclose}, forward_event);
    nb::dict data;
    data["options"] = props;
    data["label"] = c[0];
    data["css_name"] = css_name;
    data["style"] = style;
    // The element kind is fixed when the tag is created. Changing `checked` in the data later does
    // not turn one kind into the other.
    const char *tpl = kit::truthy(checked) ? kCheckTagTemplate : kTagTemplate;
    nb::dict handlers;
    // Without a true callback the key is left out of `handlers` altogether, rather than registered
    // with a function that does nothing.
    if (kit::truthy(onclick)) handlers["onclick"] = myonclick;
    if (kit::truthy(onclose)) handlers["onclose"] = myonclose;
    return in::make_widget(nb::str(tpl), {{"data", data}, {"handlers", handlers}});
}

}  // namespace

NB_MODULE(tag, m) {
    kit::bind_this_module(m);
    kit::import_names("vl_core", {"vuetify"});
    // `label` is the one named parameter and has no default; everything else arrives through
    // `options`, which is why `tag_impl` reads defaults for each option itself.
    kit::def(m, "tag", {arg("label"), kit::var_kwargs("options")}, tag_impl, factory_doc().c_str());
}
