// The widget object: the server-side handle of one front-end component made
// from a template text and keyword options, its change-tracking data
// dictionary, and the loader of Vue single-file components.
//
// Writes into a widget's data only mark the dictionary; the widget sends the
// component once at its next check (a property read or a data assignment),
// so a handler that changes several items causes one push.
#include <nanobind/nanobind.h>

#include <string>

#include "function.hpp"
#include "pyutil.hpp"
#include "types.hpp"
#include "widget.hpp"

namespace nb = nanobind;
namespace w = kit::widget;
using Flavor = w::Tracking;

namespace {

const char *const kDictDoc =
    "自动更新字典 - 不持有 vuetify 对象引用，避免循环引用\n"
    "\n"
    "使用 _needs_update 标记位替代原来的回调函数，\n"
    "由 vuetify 类主动检查并触发更新\n"
    "\n"
    "保留 _update_callback 属性用于兼容 State.bind() 方法";

const char *const kDictSetattrDoc =
    "支持 字典.键名 = 值\n"
    "\n"
    "以 _ 开头的名字和已有的对象属性保持为对象属性；\n"
    "其余写入数据项，并同步 options 项中的同名（或 - 连接的）条目";

const char *const kGetattrDoc =
    "支持 组件.属性名 直接访问\n"
    "\n"
    "查找优先级：\n"
    "1. 以 _ 开头的名字及 props、resource、id：只作为对象属性\n"
    "2. 对象自身的属性\n"
    "3. 类（按 MRO）中的可调用成员，绑定到对象\n"
    "4. _data 中的同名数据项（不触发推送）";

const char *const kSetattrDoc =
    "支持 组件.属性名 = 值\n"
    "\n"
    "赋值优先级：\n"
    "0. 对象自己的 _setattr_hook(self, name, value)（返回 NotImplemented 时继续）\n"
    "1. 以 _ 开头的名字及 props、resource、id：设为对象属性\n"
    "2. 可调用的值：设为对象属性（挂载方法）\n"
    "3. 对象已有的属性：直接替换\n"
    "4. 类（按 MRO）中的可调用成员：在对象上覆盖\n"
    "5. 其余：写入 _data 并检查推送";

// The server-core names, imported from this module's own package; the
// widget reads them from the module namespace at each use.
void import_server_core(nb::module_ &m) {
    m.attr("random") = nb::module_::import_("random");
    w::import_server_core(m);
}

void define_widget_methods(nb::handle cls) {
    using kit::arg;
    nb::object init = kit::add_method(cls, "__init__", {arg("self"), arg("component_str"), kit::var_kwargs("kwargs")},
                                      [](kit::Call &c) -> nb::object {
                                          w::construct<Flavor>(c[0], c[1], c.varkwargs(2), w::ConstructionRules{});
                                          return nb::none();
                                      });
    w::Context &own = w::module_being_set_up<Flavor>();
    own.widget_init = init.release().ptr();
    own.widget_new = reinterpret_cast<PyTypeObject *>(cls.ptr())->tp_new;
    w::add_context_methods<Flavor>(cls);
    kit::add_method(cls, "_on_data_changed", {arg("self")}, w::on_data_changed_impl<Flavor>,
                    "兼容旧代码的回调方法，现在只标记需要更新");
    nb::object check = kit::add_method(cls, "_check_data_update", {arg("self")},
                                       w::check_data_update_impl<Flavor>, "检查数据是否需要更新并触发更新");
    w::module_being_set_up<Flavor>().check_hook.init(reinterpret_cast<PyTypeObject *>(cls.ptr()),
                                                     "_check_data_update", check);
    w::add_data_properties<Flavor>(cls);
    w::add_widget_attribute_methods<Flavor>(cls, kGetattrDoc, kSetattrDoc);
}

const kit::widget_entries::Entries kEntries = {w::make_widget_directly<Flavor>, w::defer_methods<Flavor>,
                                               w::new_data_directly<Flavor>,
                                               w::make_widget_over_data_directly<Flavor>};

}  // namespace

NB_MODULE(vuetify, m) {
    w::begin_module<Flavor>(m);
    import_server_core(m);

    m.attr("AutoUpdateDict") = w::make_data_type<Flavor>(m, kDictDoc, w::data_getattr_doc, kDictSetattrDoc);

    nb::object cls = w::make_widget_type<Flavor>(m, "vuetify", true);
    define_widget_methods(cls);
    kit::call_class_directly(cls);  // widgets are made by the thousand
    m.attr("vuetify") = cls;
    // The widget modules recognise this class's attribute rule by its slot
    // (they attach their methods to each widget they make).
    m.attr("_widget_attribute_store") =
        nb::capsule(reinterpret_cast<void *>(w::widget_setattro<Flavor>), "velmora.widget_attribute_store");
    // and make widgets of it and hand over the methods they attach through its entries
    m.attr("_widget_entries") = nb::capsule(&kEntries, kit::widget_entries::capsule_name);

    kit::def(m, "loadvue",
             {kit::arg("template", nb::none()), kit::arg("path", nb::none()), kit::arg("data", nb::none()),
              kit::arg("handlers", nb::none())},
             w::loadvue_impl<Flavor>, w::loadvue_doc);
}
