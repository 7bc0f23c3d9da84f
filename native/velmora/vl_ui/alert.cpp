// An alert box: every keyword becomes a property of the Element Plus alert
// element, the title last.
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

const char *const kTemplate = "\n        <el-alert v-bind=\"data.options\">\n        </el-alert>\n    ";

nb::object alert_impl(kit::Call &c) {
    nb::dict props = kit::kebab_options(c.varkwargs(1));
    props["title"] = c[0];
    nb::dict data;
    data["options"] = props;
    return in::make_widget(in::template_object(kTemplate), {{"data", data}});
}

}  // namespace

NB_MODULE(alert, m) {
    kit::bind_this_module(m);
    kit::import_names("vl_core.vuetify", {"vuetify"});
    kit::def(m, "alert", {arg("title"), kit::var_kwargs("kwargs")}, alert_impl);
}
