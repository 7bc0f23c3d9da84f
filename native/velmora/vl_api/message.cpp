// Toast messages in the current client's browser. Each call is one command
// through the main API's channel; the module keeps no state of its own.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "errors.hpp"
#include "function.hpp"
#include "pyutil.hpp"
#include "types.hpp"

namespace nb = nanobind;

namespace {

const char *const kMessageDoc =
    "\n"
    "    显示消息提示\n"
    "    \n"
    "    参数:\n"
    "    message: 消息文字\n"
    "    type: 消息类型，可选值为 success/warning/info/error/primary\n"
    "    plain: 是否纯色背景\n"
    "    dangerously_use_html_string: 是否将 message 属性作为 HTML 片段处理\n"
    "    custom_class: 自定义类名\n"
    "    duration: 显示时间，单位为毫秒\n"
    "    show_close: 是否显示关闭按钮\n"
    "    on_close: 关闭时的回调函数\n"
    "    offset: 偏移量，单位为像素\n"
    "    placement: 弹出位置，可选值为 top/top-left/top-right/bottom/bottom-left/bottom-right\n"
    "    grouping: 是否将消息分组\n"
    "    repeat_num: 重复次数\n"
    "    **kwargs: 其他参数\n"
    "    \n"
    "    返回:\n"
    "    None\n"
    "    ";

// Runs in the browser, so a page without ElMessage only logs to its own console; the Python caller
// gets no error from that branch.
const char *const kCloseAllScript =
    "\n"
    "        // 确保ElMessage可用\n"
    "        if (window.ElMessage) {\n"
    "            ElMessage.closeAll();\n"
    "        } else {\n"
    "            console.error('ElMessage is not available');\n"
    "        }\n"
    "        ";

// from velstage import send_message — at every call, never at load
nb::object send_message_of_velstage() { return kit::import_from("velstage", "send_message"); }

// Payload keys in order; the parameter at the same position fills each
// (on_close, parameter 7, is accepted and never sent).
const char *const kParams[] = {"message", "type", "plain", "dangerously_use_html_string",
                               "custom_class", "duration", "show_close", "on_close",
                               "offset", "placement", "grouping", "repeat_num"};

// Builds one dict from the bound arguments and hands it to send_message as the "message" command.
// The result of the send is dropped, so the caller gets None.
nb::object show_message(kit::Call &c) {
    nb::object send = send_message_of_velstage();
    nb::dict payload;
    // The text travels under "msg", not under its parameter name; that is why the loop below
    // starts at 1 and kParams[0] is not read.
    payload["msg"] = c[0];
    for (std::size_t i = 1; i < 12; ++i) {
        if (i == 7) continue;
        payload[kParams[i]] = c[i];
    }
    // Extra keywords are merged last, so they win over a key already present: msg="b" beside the
    // text "a" sends "b".
    kit::check(PyDict_Update(payload.ptr(), c[12].ptr()));
    send("message", payload);
    return nb::none();
}

// The order is a contract with show_message, which reads arguments by index: the twelve named
// parameters are c[0] to c[11], in the order of kParams, and the keyword dict is c[12]. A
// parameter added or moved here needs the same change in kParams and in the loop's bounds and
// skipped index.
std::vector<kit::Param> message_params() {
    return {kit::arg("message"),
            kit::arg("type", nb::str("info")),
            kit::arg("plain", nb::bool_(false)),
            kit::arg("dangerously_use_html_string", nb::bool_(false)),
            kit::arg("custom_class", nb::str("")),
            kit::arg("duration", nb::int_(3000)),
            kit::arg("show_close", nb::bool_(false)),
            kit::arg("on_close", nb::none()),
            kit::arg("offset", nb::int_(16)),
            kit::arg("placement", nb::str("top")),
            kit::arg("grouping", nb::bool_(false)),
            kit::arg("repeat_num", nb::int_(1)),
            kit::var_kwargs("kwargs")};
}

// The name CPython's argument errors give a callable ("mod.qualname()").
std::string function_text(nb::handle fn) {
    // Both lookups fall back to None, so a callable without these attributes still gets a name:
    // that of its type.
    nb::object qualname = nb::getattr(fn, "__qualname__", nb::none());
    nb::object module = nb::getattr(fn, "__module__", nb::none());
    std::string name = qualname.is_none() ? std::string(Py_TYPE(fn.ptr())->tp_name)
                                          : nb::cast<std::string>(nb::str(qualname));
    if (!module.is_none() && PyUnicode_Check(module.ptr())) {
        std::string mod = nb::cast<std::string>(module);
        // A module "pkg.mod" with qualname "f" gives "pkg.mod.f()", while a builtin stays "f()".
        if (mod != "builtins") name = mod + "." + name;
    }
    return name + "()";
}

// self.show(message, type=<kind>, **kwargs)
nb::object typed(kit::Call &c, const char *kind) {
    // Read from the instance at each call, so replacing show on an instance also redirects its
    // typed methods.
    nb::object show = c[0].attr("show");
    nb::dict kwargs;
    // Entered before the caller's keywords so that a second "type" collides in the loop:
    // success("hi", type="info") raises TypeError instead of overriding the kind. The new dict
    // also leaves the caller's keywords untouched.
    kwargs["type"] = kind;
    for (auto [key, value] : nb::borrow<nb::dict>(c[2])) {
        if (kwargs.contains(key))
            kit::raise(PyExc_TypeError, "%s got multiple values for keyword argument '%U'",
                       function_text(show).c_str(), key.ptr());
        kwargs[key] = value;
    }
    nb::object args = nb::make_tuple(c[1]);
    return kit::steal_checked(PyObject_Call(show.ptr(), args.ptr(), kwargs.ptr()));
}

void define_message_class(nb::module_ &m) {
    nb::object cls = kit::new_class("Message", nb::none(), nb::none(), "Message", m);
    nb::object module_dict = m.attr("__dict__");

    kit::method(cls, "__init__", {kit::arg("self")}, [](kit::Call &c) -> nb::object {
        // the module's binding of _message at construction time
        nb::object show = nb::borrow<nb::dict>(c.capture(0))["_message"];
        // Stored on the instance, hence not bound as a method: calls through show pass no self.
        // Rebinding _message later affects only instances made afterwards.
        c[0].attr("show") = show;
        return nb::none();
    }, nullptr, {module_dict});
    kit::method(cls, "__call__", {kit::arg("self"), kit::var_args("args"), kit::var_kwargs("kwargs")},
                [](kit::Call &c) -> nb::object {
                    nb::object show = c[0].attr("show");
                    return kit::steal_checked(PyObject_Call(show.ptr(), c[1].ptr(), c[2].ptr()));
                });
    // Bypasses show and sends a script instead, so a replaced show has no effect here.
    kit::method(cls, "closeAll", {kit::arg("self")}, [](kit::Call &) -> nb::object {
        nb::object send = send_message_of_velstage();
        nb::dict payload;
        payload["jscode"] = kCloseAllScript;
        send("experimental_js", payload);
        return nb::none();
    }, "\n        关闭所有消息\n        ");
    struct Kind {
        const char *method;
        const char *type;
        const char *doc;
    };
    static const Kind kinds[] = {
        {"primary", "primary", "\n        显示主要消息\n        "},
        {"success", "success", "\n        显示成功消息\n        "},
        {"warning", "warning", "\n        显示警告消息\n        "},
        {"info", "info", "\n        显示信息消息\n        "},
        {"error", "error", "\n        显示错误消息\n        "},
    };
    for (const Kind &k : kinds) {
        // The lambda outlives the loop, so it copies this pointer; the literal it points to lasts
        // as long as the program.
        const char *kind = k.type;
        kit::method(cls, k.method, {kit::arg("self"), kit::arg("message"), kit::var_kwargs("kwargs")},
                    [kind](kit::Call &c) { return typed(c, kind); }, k.doc);
    }
    m.attr("Message") = cls;
}

}  // namespace

NB_MODULE(message, m) {
    kit::def(m, "_message", message_params(), show_message, kMessageDoc);
    define_message_class(m);
    // Needs _message and Message in the module already, since the constructor looks up _message
    // there.
    nb::object message = m.attr("Message")();
    m.attr("message") = message;
    // These module functions are bound methods of the one instance above. Rebinding the module's
    // message leaves them on that instance, but setting its show changes what the five typed ones
    // call.
    m.attr("close_all_messages") = message.attr("closeAll");
    m.attr("message_success") = message.attr("success");
    m.attr("message_warning") = message.attr("warning");
    m.attr("message_info") = message.attr("info");
    m.attr("message_error") = message.attr("error");
    m.attr("message_primary") = message.attr("primary");
}
