// The earlier widget object: the same component handle as `vuetify`, in the
// eager form. Every item written into a widget's data sends the component at
// once (the data dictionary calls the widget's push after each write), names
// beginning with `_` are data items like any other, and the widget maps none
// of its own attributes to data: data is reached through `data`, `prop`,
// `value` and `visible` only.
#include <nanobind/nanobind.h>

#include "function.hpp"
#include "types.hpp"
#include "widget.hpp"

namespace nb = nanobind;
namespace w = kit::widget;
using Flavor = w::Eager;
using kit::arg;

namespace {

const char *const kDictDoc =
    "自动更新字典\n"
    "\n"
    "每次写入数据项（包括 update）后立即调用 update_callback，\n"
    "组件随之推送到浏览器";

const char *const kDictSetattrDoc =
    "支持 字典.键名 = 值\n"
    "\n"
    "已有的对象属性（如 _update_callback）直接替换；其余写入数据项，\n"
    "并同步 options 项中的同名（或 - 连接的）条目";

const char *const kDictUpdateDoc = "更新数据项，然后调用一次 update_callback";

// Bindings among the options are resolved first; the data is then read from
// the resolved options (a binding given as `data` yields its value); no CSS
// class option of its own.
nb::object widget_init_impl(kit::Call &c) {
    w::ConstructionRules rules;
    rules.css_class = false;
    rules.order = w::Order::OptionsFirst;
    w::construct<Flavor>(c[0], c[1], c.varkwargs(2), rules);
    return nb::none();
}

void define_widget_methods(nb::handle cls) {
    kit::add_method(cls, "__init__", {arg("self"), arg("component_str"), kit::var_kwargs("kwargs")},
                    widget_init_impl);
    w::add_context_methods<Flavor>(cls);
    kit::add_method(cls, "_on_data_changed", {arg("self")}, w::on_data_changed_impl<Flavor>,
                    "数据变化时立即推送组件");
    w::add_data_properties<Flavor>(cls);
}

}  // namespace

NB_MODULE(legacywrap, m) {
    w::begin_module<Flavor>(m);
    w::import_server_core(m);

    m.attr("AutoUpdateDict") =
        w::make_data_type<Flavor>(m, kDictDoc, w::data_getattr_doc, kDictSetattrDoc, kDictUpdateDoc);

    nb::object cls = w::make_widget_type<Flavor>(m, "vuetify", false);
    define_widget_methods(cls);
    kit::call_class_directly(cls);  // widgets are made by the thousand
    m.attr("vuetify") = cls;

    kit::def(m, "loadvue",
             {arg("template", nb::none()), arg("path", nb::none()), arg("data", nb::none()),
              arg("handlers", nb::none())},
             w::loadvue_impl<Flavor>, w::loadvue_doc);
}
