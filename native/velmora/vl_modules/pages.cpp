// Page notifications from the browser: a page finished loading, became
// active again, or asks for a registered Python function. The hooks of the
// page's own module run here, on the event loop.
#include <nanobind/nanobind.h>

#include "callbacks.hpp"
#include "coro.hpp"
#include "errors.hpp"
#include "function.hpp"
#include "pages.hpp"
#include "pyutil.hpp"
#include "uses.hpp"

namespace nb = nanobind;

namespace {

using kit::equals;
using kit::item;

// What the notifications read at each use, so that a rebinding counts:
// `vl` and `myprint` of this module, the rest of the main API it holds as
// `vl`.
KIT_USES(Uses, kit::Attr,
         vl, myprint, notify, config, modules, util, refresh_page, set_context_var, ctx_clientid,
         context_page, get_state_copy, get_active_components);

const Uses &uses() { return kit::leaked<Uses>(); }

// config.cp, the page the main API takes as current
void set_current_page(nb::handle vl, nb::handle page) { uses().config.of(vl).attr("cp") = page; }

// The context variables of the client and page a notification is for.
void enter_context(nb::handle vl, nb::handle clientid, nb::handle pagename) {
    const Uses &u = uses();
    nb::object set = u.set_context_var.of(vl);
    set(u.ctx_clientid.of(vl), clientid);
    set(u.context_page.of(vl), pagename);
}

enum class Notice { Loaded, Activate, CallPython, Other };

Notice notice_kind(nb::handle msg) {
    if (equals(msg, "pageLoaded")) return Notice::Loaded;
    if (equals(msg, "activate")) return Notice::Activate;
    if (equals(msg, "call_python")) return Notice::CallPython;
    return Notice::Other;
}

// The page name comes from the browser: it has to be text. The client id
// has to be the one of the session the notification arrived on, or a tab
// could make itself another client for the rest of its connection.
bool acceptable_notice(nb::handle session_state, nb::handle clientid, nb::handle pagename) {
    if (!PyUnicode_Check(pagename.ptr())) return false;
    nb::object owner = kit::optional_attr(session_state, "clientid");
    if (!owner.is_valid()) return true;  // a session that does not say whose it is
    return equals(owner, clientid);
}

// "main" -> ("main", "main"); n -> ("second_" + n, "pages." + n with ___ as .)
std::pair<nb::object, nb::object> page_key_and_module_name(nb::handle pagename) {
    if (equals(pagename, "main")) return {nb::str("main"), nb::str("main")};
    nb::object key = kit::pages::prefixed(pagename);
    nb::object module_name = (nb::str("pages.") + pagename).attr("replace")("___", ".");
    return {key, module_name};
}

bool lists(nb::handle module, const char *name) {
    nb::object names = kit::steal_checked(PyObject_Dir(module.ptr()));
    return kit::contains(names, name);
}

nb::object error_handler(nb::handle module) { return kit::import_sibling(module, "errors").attr("my_error_handle"); }

// An error raised while a hook's error is handled carries it as context,
// as it would inside a Python except block.
void chain_context(nb::python_error &e, nb::handle hook_error) {
    nb::handle exc = e.value();
    if (exc.is(hook_error)) return;
    PyObject *context = PyException_GetContext(exc.ptr());
    if (context) {
        Py_DECREF(context);
        return;
    }
    PyException_SetContext(exc.ptr(), Py_NewRef(hook_error.ptr()));
}

// One hook: called; a coroutine it returns is awaited (dropping it would
// lose the hook's work). A failure gives one "App Error" notification and
// goes to the server core's error handler.
kit::Coro run_hook(nb::object module, nb::object vl, nb::object page_module, nb::object hook_name) {
    nb::object hook_error;
    nb::object pending;
    try {
        nb::object result = page_module.attr(hook_name)();
        if (kit::is_coroutine_object(result)) pending = std::move(result);
    } catch (nb::python_error &e) {
        if (!kit::is_ordinary(e)) throw;
        hook_error = nb::borrow(e.value());
    }
    if (pending.is_valid()) {
        try {
            co_await kit::await(pending);
        } catch (nb::python_error &e) {
            if (!kit::is_ordinary(e)) throw;
            hook_error = nb::borrow(e.value());
        }
    }
    if (!hook_error.is_valid()) co_return nb::none();

    nb::object handling;
    {
        kit::HandledException handled(hook_error);
        nb::object text = kit::text_of(hook_error);
        kit::callbacks::notify_app_error(uses().notify.of(vl), text);
        handling = error_handler(module)(hook_error);
    }
    try {
        co_await kit::await(handling);
    } catch (nb::python_error &e) {
        chain_context(e, hook_error);
        throw;
    }
    co_return nb::none();
}

// The page hook a notice of this kind runs, if the page's module lists it.
const char *hook_of(Notice kind) {
    if (kind == Notice::Loaded) return "onPageLoad";
    if (kind == Notice::Activate) return "onPageEnter";
    return nullptr;
}

// The notice's client and page made current: config.cp first ("" stands
// for "main"), then the context variables.
void enter_notice_page(nb::handle vl, nb::handle clientid, nb::handle pagename) {
    set_current_page(vl, equals(pagename, "") ? nb::object(nb::str("main")) : pagename);
    enter_context(vl, clientid, pagename);
}

// The page's module from the registry, its key made the current page.
nb::object enter_page_module(nb::handle vl, nb::handle pagename) {
    auto [page_key, module_name] = page_key_and_module_name(pagename);
    set_current_page(vl, page_key);
    return uses().modules.of(vl).attr("get")(module_name);
}

kit::Coro front_notify(kit::Args a) {
    nb::object module = nb::borrow(a.capture(0));
    nb::handle session_state = a[0], clientid = a[1], data = a[2];
    nb::object vl = uses().vl.of(module);

    nb::object pagename = item(data, "pagename");
    if (!acceptable_notice(session_state, clientid, pagename)) {
        uses().myprint.of(module)("[pages] 页面通知被拒绝: 页面名无效或客户端与会话不符");
        co_return nb::int_(-1);
    }
    enter_notice_page(vl, clientid, pagename);
    Notice kind = notice_kind(item(data, "msg"));
    if (kind == Notice::Other) co_return nb::int_(-1);

    nb::object page_module = enter_page_module(vl, pagename);
    if (kind == Notice::CallPython) {
        uses().util.of(vl).attr("event_handle")(item(data, "options"));
        co_return nb::int_(0);
    }
    const char *hook = hook_of(kind);
    if (!lists(page_module, hook)) co_return nb::int_(-1);
    co_await kit::await(kit::make_coroutine(run_hook(module, vl, page_module, nb::str(hook)), hook));
    // what the load hook made reaches the browser at once
    if (kind == Notice::Loaded)
        uses().refresh_page.of(vl)(nb::arg("pagename") = pagename, nb::arg("session_state") = session_state);
    co_return nb::int_(0);
}

nb::object notify_front_refresh(kit::Call &c) {
    nb::handle pagename = c[0], clientid = c[1];
    nb::object vl = uses().vl.of(c.capture(0));
    enter_context(vl, clientid, pagename);
    nb::object state = uses().get_state_copy.of(vl)(clientid);
    uses().get_active_components.of(vl)(state, pagename, nb::arg("clientid") = clientid);
    return nb::none();
}

const char *const kFrontNotifyDoc =
    "处理前端页面通知\n"
    "\n"
    "Args:\n"
    "    session_state: 会话状态\n"
    "    clientid: 客户端ID\n"
    "    data: 通知数据 (pagename, msg, options)\n"
    "\n"
    "Returns:\n"
    "    0 表示已处理, -1 表示未处理";

const char *const kNotifyFrontRefreshDoc =
    "为指定客户端设置页面上下文并重新计算该页面的活动组件\n"
    "\n"
    "Args:\n"
    "    pagename: 页面名\n"
    "    clientid: 客户端ID";

}  // namespace

NB_MODULE(pages, m) {
    kit::import_myprint(m, "this is module pages");
    m.attr("vl") = nb::module_::import_("velstage");
    kit::async_def(m, "front_notify", {kit::arg("session_state"), kit::arg("clientid"), kit::arg("data")},
                   [](kit::Args a) -> kit::Coro { return front_notify(std::move(a)); }, kFrontNotifyDoc,
                   {nb::borrow(m)});
    kit::def(m, "notify_front_refresh", {kit::arg("pagename"), kit::arg("clientid")}, notify_front_refresh,
             kNotifyFrontRefreshDoc, {nb::borrow(m)});
}
