// An ECharts chart: a component of its own front-end kind whose content is
// the option object and the size and border of the chart box, and a handle
// that replaces the option, resizes or clears the chart, and takes a click
// callback. The handle keeps no chart state: it reads and writes the record
// that the current manager holds under its id.
#include <nanobind/nanobind.h>

#include "content.hpp"
#include "function.hpp"
#include "inputwidget.hpp"
#include "pyutil.hpp"

namespace nb = nanobind;
namespace in = kit::input;
namespace ct = kit::content;
using kit::arg;

namespace {

const std::string &factory_doc() {
    static const std::string &doc = *new std::string(ct::indented_doc(
        {"创建 ECharts 图表组件", "", "参数:", "- option: ECharts 配置选项（字典）", "- width: 图表宽度（默认 100%）",
         "- height: 图表高度（默认 400px）", "- border: 是否显示边框（默认 True）",
         "- handlers: 事件处理函数字典，支持 click 事件", "- **kwargs: 其他参数", "", "返回:", "- 图表组件对象"},
        4));
    return doc;
}

// send_message("call_method", {"cid": self.id, "method": method})
nb::object send_method(nb::handle self, const char *method) {
    nb::dict payload;
    payload["cid"] = self.attr("id");
    payload["method"] = nb::str(method);
    in::global("send_message")(nb::str("call_method"), payload);
    return nb::none();
}

nb::object on_click_impl(kit::Call &c) {
    nb::object record = ct::current_record(c[0]);
    nb::str key("handlers");
    nb::object table = record.attr("get")(key);
    if (table.is_none()) {
        table = nb::dict();
        kit::check(PyObject_SetItem(record.ptr(), key.ptr(), table.ptr()));
    }
    kit::check(PyObject_SetItem(table.ptr(), nb::str("click").ptr(), c[1].ptr()));
    return nb::none();
}

// The members every chart handle class shares, made once.
nb::dict chart_handle_members() {
    nb::dict ns;
    ns["option"] = ct::record_property("echarts", "option", {"option"}, "获取图表配置", "设置图表配置");
    ns["width"] = ct::record_property("echarts", "width", {"width"}, "获取图表宽度", "设置图表宽度");
    ns["height"] = ct::record_property("echarts", "height", {"height"}, "获取图表高度", "设置图表高度");
    ns["border"] = ct::record_property("echarts", "border", {"border"}, "获取边框状态", "设置边框状态");
    ns["update_option"] = ct::handle_method(
        "echarts", "update_option", {arg("self"), arg("option")},
        [](kit::Call &c) -> nb::object {
            kit::check(PyObject_SetAttrString(c[0].ptr(), "option", c[1].ptr()));
            return nb::none();
        },
        "更新图表配置");
    ns["resize"] = ct::handle_method(
        "echarts", "resize", {arg("self")}, [](kit::Call &c) { return send_method(c[0], "resize"); }, "调整图表大小");
    ns["clear"] = ct::handle_method(
        "echarts", "clear", {arg("self")}, [](kit::Call &c) { return send_method(c[0], "clear"); }, "清空图表");
    ns["on_click"] = ct::handle_method("echarts", "on_click", {arg("self"), arg("handler")}, on_click_impl,
                                       "注册点击事件处理函数");
    return ns;
}

// Made while the module loads (the import lock keeps it to one thread);
// never released.
PyObject *shared_members = nullptr;

nb::object make_chart_handle_class() {
    nb::str module(in::module_name().c_str());
    return kit::handle_class("echarts", ct::handle_name, module, in::global("props"), shared_members);
}

nb::object echarts_impl(kit::Call &c) {
    nb::object option = nb::borrow(c[0]);
    if (option.is_none()) option = nb::dict();
    nb::dict content;
    content["option"] = option;
    content["width"] = c[1];
    content["height"] = c[2];
    content["border"] = c[3];
    nb::object add = in::global("getcm")().attr("add_component");
    nb::object record =
        ct::call_with(add, nb::make_tuple(nb::str("echarts")), {{"content", content}, {"handlers", c[4]}}, c[5]);
    return make_chart_handle_class()(record);
}

}  // namespace

NB_MODULE(echarts, m) {
    kit::bind_this_module(m);
    kit::import_names("vl_core", {"getcm", "send_message"});
    kit::import_names("vl_core.component", {"props"});
    shared_members = chart_handle_members().release().ptr();
    kit::def(m, "echarts",
             {arg("option", nb::none()), arg("width", nb::str("100%")), arg("height", nb::str("400px")),
              arg("border", nb::bool_(true)), arg("handlers", nb::none()), kit::var_kwargs("kwargs")},
             echarts_impl, factory_doc().c_str());
}
