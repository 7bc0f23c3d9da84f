// The module's imports, in the order its body runs them (the standard
// library and packages, the server core, the widgets), and `__all__`.
#pragma once

#include <string>
#include <vector>

#include "module.hpp"

namespace velstage::imports {

inline void modules(std::initializer_list<const char *> names) {
    for (const char *name : names) kit::import_module(name);
}

inline void standard_library_and_packages(nb::module_ &) {
    kit::import_module("uuid");
    kit::import_names("contextlib", {"contextmanager"});
    kit::set_global("pd", nb::module_::import_("pandas"));
    modules({"types", "io", "os", "copy", "base64", "json", "asyncio"});
    kit::import_names("urllib.parse", {"urlparse"});
    modules({"time", "random", "gc", "inspect", "re", "yaml"});
    kit::import_names("textwrap", {"dedent"});
    kit::import_names("easydict", {"EasyDict"});
    kit::import_module("threading");
    kit::import_names("io", {"BytesIO"});
    kit::import_names("PIL", {"Image"});
}

// The server core, its services and the aliases the module gives them.
inline void server_core(nb::module_ &) {
    kit::import_star("vl_core");
    kit::set_global("state", kit::global("State"));
    kit::import_names("vl_core.main", {"clear_components_by_clientid", "LocalStorage"});
    kit::import_names("vl_core.container", {"inner_context"});
    kit::import_names("vl_core.base", {"base", "Event"});
    kit::import_names("vl_core.print", {"myprint"});
    kit::set_global("template", kit::global("vuetify"));
    kit::import_names("vl_core.vuetify", {"loadvue"});
}

// The widget names of the package, as vl_ui lists them (WIDGET_NAMES). Their
// modules may import this one back: it is in sys.modules already and holds
// the names bound so far.
inline void widgets(nb::module_ &) {
    nb::object listed = nb::module_::import_("vl_ui").attr("WIDGET_NAMES");
    std::vector<std::string> names;
    for (nb::handle name : listed) names.push_back(kit::utf8_of(name));
    for (const std::string &name : names) kit::set_global(name.c_str(), kit::import_from("vl_ui", name.c_str()));
}

inline void api_message(nb::module_ &) { kit::import_names("vl_api.message", {"message"}); }

// What `from velstage import *` gives.
inline void set_all(nb::module_ &m) {
    nb::list all;
    for (const char *name : {"send_message", "experimental_js", "exec_js", "eval_js", "loadvue"}) all.append(nb::str(name));
    m.attr("__all__") = all;
}

}  // namespace velstage::imports
