// What every part of the main API module uses: the names it reads, console
// lines, sends through the module's own send_message, and classes and
// closures made at run time under the module's name.
//
// The parts' dependencies are declared here in one table: `Uses`, a
// kit::Global per name of the module's namespace (the server core's names
// as the import bound them, and the module's own), each looked up at its
// use, so that what the host or a test rebinds on the module is what the
// next call gets. `Names` holds the keys and attribute names they read from
// records and payloads, interned once.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <string>
#include <vector>

#include "errors.hpp"
#include "function.hpp"
#include "pyutil.hpp"
#include "types.hpp"

namespace velstage {
namespace nb = nanobind;
using namespace nb::literals;

using kit::call_with;
using kit::concat;
using kit::contains;
using kit::equals;
using kit::formatted;
using kit::item;
using kit::set_item;
using kit::text_of;
using kit::truthy;
using kit::unpack;

struct Uses {
    kit::Global asyncio{"asyncio"};
    kit::Global batch_data{"batch_data"};
    kit::Global cm{"cm"};
    kit::Global cm_pools{"cm_pools"};
    kit::Global config{"config"};
    kit::Global context_kwargs{"context_kwargs"};
    kit::Global context_page{"context_page"};
    kit::Global copy{"copy"};
    kit::Global css{"css"};
    kit::Global ctx_clientid{"ctx_clientid"};
    kit::Global execute_func_with_error_handling{"execute_func_with_error_handling"};
    kit::Global gc{"gc"};
    kit::Global get_active_components{"get_active_components"};
    kit::Global get_context_var{"get_context_var"};
    kit::Global get_namespace{"get_namespace"};
    kit::Global get_storage{"get_storage"};
    kit::Global getcm{"getcm"};
    kit::Global html{"html"};
    kit::Global inspect{"inspect"};
    kit::Global LocalStorage{"LocalStorage"};
    kit::Global message_queue{"message_queue"};
    kit::Global myprint{"myprint"};
    kit::Global notify{"notify"};
    kit::Global openpage{"openpage"};
    kit::Global props{"props"};
    kit::Global re{"re"};
    kit::Global refresh_page{"refresh_page"};
    kit::Global send_message{"send_message"};
    kit::Global session{"session"};
    kit::Global set_context_var{"set_context_var"};
    kit::Global socket_pools{"socket_pools"};
    kit::Global storage{"storage"};
    kit::Global tasks{"tasks"};
    kit::Global vuetify{"vuetify"};
    kit::Global wire_record{"wire_record"};
    kit::Global worker_pool{"worker_pool"};
    kit::Global wraps{"wraps"};
    kit::Global write{"write"};
};

inline const Uses &uses() { return kit::leaked<Uses>(); }

// Field names are the texts themselves.
struct Names {
    nb::object batch_data = kit::intern("batch_data");
    nb::object binary = kit::intern("binary");
    nb::object components = kit::intern("components");
    nb::object _conditioner = kit::intern("_conditioner");
    nb::object content = kit::intern("content");
    nb::object _data = kit::intern("_data");
    nb::object data = kit::intern("data");
    nb::object header_bar = kit::intern("header_bar");
    nb::object hide = kit::intern("hide");
    nb::object id = kit::intern("id");
    nb::object initial_data = kit::intern("initial_data");
    nb::object localStorage_clear = kit::intern("localStorage_clear");
    nb::object localStorage_set = kit::intern("localStorage_set");
    nb::object localStorage_sync = kit::intern("localStorage_sync");
    nb::object main = kit::intern("main");
    nb::object mutations = kit::intern("mutations");
    nb::object _needs_update = kit::intern("_needs_update");
    nb::object options = kit::intern("options");
    nb::object _options = kit::intern("_options");
    nb::object _owner = kit::intern("_owner");
    nb::object page = kit::intern("page");
    nb::object put_nowait = kit::intern("put_nowait");
    nb::object resource = kit::intern("resource");
    nb::object sent = kit::intern("sent");
    nb::object server_mutation = kit::intern("server_mutation");
    nb::object session_state = kit::intern("session_state");
    nb::object show = kit::intern("show");
    nb::object socket = kit::intern("socket");
    nb::object src = kit::intern("src");
    nb::object _state = kit::intern("_state");
    nb::object style = kit::intern("style");
    nb::object taskid = kit::intern("taskid");
    nb::object type = kit::intern("type");
    nb::object when = kit::intern("when");
};

inline const Names &names() { return kit::leaked<Names>(); }

// A console line that shows only in verbose mode.
inline void console(nb::handle first, nb::handle second = nb::handle()) {
    nb::object myprint = uses().myprint();
    if (second.is_valid()) myprint(first, second);
    else myprint(first);
}

// send_message as the module holds it now.
inline void send(const char *func, nb::handle data) { uses().send_message()(nb::str(func), data); }

inline const std::string &module_name() { return kit::this_module().name; }

// A class made at run time as `class name(bases): pass` would make it.
inline nb::object make_class(const char *name, const std::string &qualname, nb::handle bases) {
    return kit::new_class(name, bases, nb::none(), qualname, nb::str(module_name().c_str()));
}

// A function made at run time, named as a nested function of `outer`.
inline nb::object closure(const char *outer, const char *name, std::vector<kit::Param> params,
                          std::vector<nb::object> captures, kit::Impl impl, const char *doc = nullptr) {
    return kit::closure(module_name(), outer, name, std::move(params), std::move(captures), std::move(impl), doc);
}

}  // namespace velstage
