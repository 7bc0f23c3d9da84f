// The earlier widget object: the same component handle as `vuetify`, in the
// eager form. Every item written into a widget's data sends the component at
// once (the data dictionary calls the widget's push after each write), names
// beginning with `_` are data items like any other, and the widget maps none
// of its own attributes to data: data is reached through `data`, `prop`,
// `value` and `visible` only.
#include <nanobind/nanobind.h>

#include <string>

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

const char *const kDictGetattrDoc =
    "支持 字典.键名 访问\n"
    "\n"
    "查找顺序：数据项，options 项中的同名条目，对象属性";

const char *const kDictSetattrDoc =
    "支持 字典.键名 = 值\n"
    "\n"
    "已有的对象属性（如 _update_callback）直接替换；其余写入数据项，\n"
    "并同步 options 项中的同名（或 - 连接的）条目";

const char *const kDictUpdateDoc = "更新数据项，然后调用一次 update_callback";

const char *const kLoadvueDoc =
    "加载Vue组件\n"
    "\n"
    "参数:\n"
    "    template: Vue模板字符串\n"
    "    path: Vue文件路径\n"
    "    data: 传递给Vue组件的数据\n"
    "    handlers: 事件处理函数\n"
    "\n"
    "返回:\n"
    "    Vue组件的props对象";

std::string package_of(nb::handle module) {
    std::string name = nb::cast<std::string>(module.attr("__name__"));
    auto dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(0, dot);
}

nb::object import_sibling(const std::string &package, const char *name) {
    return nb::module_::import_((package + "." + name).c_str());
}

// The server-core names, imported from this module's own package; the
// widget reads them from the module namespace at each use.
void import_server_core(nb::module_ &m) {
    m.attr("base64") = nb::module_::import_("base64");
    std::string package = package_of(m);
    nb::object main = import_sibling(package, "main");
    m.attr("getcm") = main.attr("getcm");
    m.attr("update_cm") = main.attr("update_cm");
    m.attr("props") = import_sibling(package, "component").attr("props");
    m.attr("convertPath2Url") = import_sibling(package, "utils").attr("convertPath2Url");
}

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
    kit::add_method(cls, "__enter__", {arg("self")}, w::widget_enter_impl<Flavor>);
    kit::add_method(cls, "__exit__", {arg("self"), arg("exc_type"), arg("exc_val"), arg("exc_tb")},
                    w::widget_exit_impl<Flavor>);
    kit::add_method(cls, "start", {arg("self")}, w::widget_start_impl,
                    "Start the container context (equivalent to __enter__)");
    kit::add_method(cls, "end", {arg("self")}, w::widget_end_impl,
                    "End the container context (equivalent to __exit__)");
    kit::add_method(cls, "_on_data_changed", {arg("self")}, w::on_data_changed_impl<Flavor>,
                    "数据变化时立即推送组件");
    kit::add_property(cls, "visible", w::visible_property_get<Flavor>, w::visible_property_set<Flavor>);
    kit::add_property(cls, "data", w::data_property_get<Flavor>, w::data_property_set<Flavor>);
    kit::add_property(cls, "prop", w::data_property_get<Flavor>, w::data_property_set<Flavor>);
    kit::add_property(cls, "value", w::value_property_get<Flavor>, w::value_property_set<Flavor>);
}

}  // namespace

NB_MODULE(legacywrap, m) {
    import_server_core(m);
    w::Context &ctx = Flavor::ctx();
    ctx.globals = Py_NewRef(PyModule_GetDict(m.ptr()));
    ctx.module_name = Py_NewRef(nb::object(m.attr("__name__")).ptr());

    m.attr("AutoUpdateDict") =
        w::make_data_type<Flavor>(m, kDictDoc, kDictGetattrDoc, kDictSetattrDoc, kDictUpdateDoc);

    nb::object cls = w::make_widget_type<Flavor>(m, "vuetify", false);
    define_widget_methods(cls);
    m.attr("vuetify") = cls;

    kit::def(m, "loadvue",
             {arg("template", nb::none()), arg("path", nb::none()), arg("data", nb::none()),
              arg("handlers", nb::none())},
             w::loadvue_impl<Flavor>, kLoadvueDoc);
}
