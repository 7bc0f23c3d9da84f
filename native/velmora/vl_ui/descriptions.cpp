// A list of labelled values: one row of the Element Plus description list
// per (label, content) pair.
#include <nanobind/nanobind.h>

#include "function.hpp"
#include "inputwidget.hpp"
#include "pyutil.hpp"

namespace nb = nanobind;
namespace in = kit::input;

namespace {

const char *const kTemplate =
    "\n        <el-descriptions :title=\"data.title\" :border=\"data.border\"\n"
    "        :direction=\"data.direction\"\n"
    "        >\n"
    "            <el-descriptions-item \n"
    "                v-for=\"(item, index) in data.items\" \n"
    "                :key=\"index\" \n"
    "                :label=\"item[0]\"\n"
    "            >\n"
    "                {{ item[1] }}\n"
    "            </el-descriptions-item>\n"
    "        </el-descriptions>\n    ";

// Made-up rows shown when the caller gives none; the pairs are shared, the
// list is new for every call. Made while the module loads; never released.
PyObject *sample_rows = nullptr;

nb::object make_sample_rows() {
    return nb::make_tuple(nb::make_tuple(nb::str("用户名"), nb::str("林小舟")),
                                     nb::make_tuple(nb::str("手机号"), nb::str("13700002468")),
                                     nb::make_tuple(nb::str("居住地"), nb::str("宁波")),
                                     nb::make_tuple(nb::str("备注"), nb::str("常客")),
                          nb::make_tuple(nb::str("详细地址"), nb::str("海曙区望京路 36 号")));
}

nb::object descriptions_impl(kit::Call &c) {
    nb::dict kwargs = c.varkwargs(0);
    nb::object data = kit::option(kwargs, "data", nb::dict());
    auto set = [&](const char *key, nb::handle value) {
        kit::check(PyObject_SetItem(data.ptr(), nb::str(key).ptr(), value.ptr()));
    };
    set("border", kit::option(kwargs, "border", Py_False));
    set("direction", kit::option(kwargs, "direction", nb::str("horizontal")));
    set("title", kit::option(kwargs, "title", nb::str("")));
    set("items", kit::option(kwargs, "items", kit::steal_checked(PySequence_List(sample_rows))));
    return in::make_widget(in::template_object(kTemplate), {{"data", data}});
}

}  // namespace

NB_MODULE(descriptions, m) {
    kit::bind_this_module(m);
    kit::import_names("vl_core", {"vuetify"});
    sample_rows = make_sample_rows().release().ptr();
    kit::def(m, "descriptions", {kit::var_kwargs("kwargs")}, descriptions_impl);
}
