// A badge mark: every keyword becomes a property of the Element Plus badge
// element; the component's own defaults apply to the rest.
#include <nanobind/nanobind.h>

#include "content.hpp"
#include "function.hpp"
#include "inputwidget.hpp"
#include "pyutil.hpp"

namespace nb = nanobind;
namespace in = kit::input;
namespace ct = kit::content;

namespace {

// `v-bind` with an object spreads its entries as separate properties, so a new badge option needs
// no change here. The empty div fills the badge's default slot.
const char *const kTemplate = "\n    <el-badge v-bind=\"data.options\">\n       <div></div>\n    </el-badge>\n    ";

// Built on the first call and deliberately never freed, so the c_str() pointer given to kit::def
// stays valid for the life of the process.
const std::string &factory_doc() {
    static const std::string &doc = *new std::string(ct::indented_doc(
        {"创建徽章组件", "", "参数:", "- value: 显示的值", "- is_dot: 是否显示为小红点，默认为False", "- type: 类型",
         "- color: 颜色", "- max: 最大值，默认为99", "- offset: 偏移量", "- icon: 图标名称",
         "- 其他支持的Element Plus Badge属性", "", "返回:", "- 渲染后的徽章组件"},
        4));
    return doc;
}

nb::object badge_impl(kit::Call &c) {
    nb::dict data;
    // The options sit under one key because the template binds `data.options` as a whole; `is_dot`
    // is to arrive there as `is-dot`.
    data["options"] = kit::kebab_options(c.varkwargs(0));
    return in::make_widget(in::template_object(kTemplate), {{"data", data}});
}

}  // namespace

NB_MODULE(badge, m) {
    kit::bind_this_module(m);
    kit::import_names("vl_core", {"vuetify"});
    kit::import_names("vl_core.print", {"myprint"});
    // Runs while the module is being imported, so the import of `myprint` has to come before it.
    in::global("myprint")(nb::str("this is module badge"));
    kit::def(m, "badge", {kit::var_kwargs("kwargs")}, badge_impl, factory_doc().c_str());
}
