// The component event dispatcher shared by the threaded dispatcher
// (velmora.vl_modules.handlers) and the single-threaded one
// (velmora.vl_modules.syncdispatch). Both modules call
// kit::dispatch::define_event_entry() in their init; they differ only in
// where a synchronous handler runs.
//
// Everything of the server core is reached through the module attribute `vl`
// at the moment of use, and `inspect`, `traceback` and `BytesIO` through the
// module's own attributes, so the host (and tests) can swap any of them.
#pragma once

#include <nanobind/nanobind.h>

#include <cmath>
#include <utility>

#include "coro.hpp"
#include "errors.hpp"
#include "function.hpp"
#include "pyutil.hpp"

namespace kit::dispatch {
namespace nb = nanobind;

enum class SyncHandlers : std::uint8_t {
    // every synchronous handler runs on the event loop (syncdispatch)
    Inline,
    // database-looking handlers inline, all others on a worker via vl.thread
    InlineOrWorker,
};

namespace detail {

// The value helpers come from pyutil.hpp; the names stay for code written
// against this header.
using kit::builtin_print;
using kit::call_with;
using kit::contains;
using kit::equals;
using kit::intern;
using kit::is_coroutine_object;
using kit::item;
using kit::length;
using kit::truthy;

// Looked up once; leaked on purpose (see the build notes on static objects).
struct Names {
    nb::object vl = intern("vl");
    nb::object handlers = intern("handlers");
    nb::object page = intern("page");
    nb::object content = intern("content");
    nb::object options = intern("options");
    nb::object event_data = intern("eventData");
    nb::object cid = intern("cid");
    nb::object args = intern("args");
    nb::object lower = intern("lower");
    nb::object name = intern("__name__");
    nb::object pseudo_header = intern("second_system_custom_header");
    nb::object pseudo_footer = intern("second_system_custom_footer");
    nb::object frontend_data = intern("frontend_data");
    nb::object component_data = intern("component_data");
    nb::object db_words = nb::make_tuple("db", "database", "sql", "sqlite");
    nb::object source_words = nb::make_tuple("db[", "db.", "sqlite", "execute", "commit", "rollback");
    nb::object db = intern("db");
    // attributes read on every event
    nb::object get_active_components = intern("get_active_components");
    nb::object set_context_var = intern("set_context_var");
    nb::object context_page = intern("context_page");
    nb::object config = intern("config");
    nb::object cp = intern("cp");
    nb::object inspect = intern("inspect");
    nb::object getfullargspec = intern("getfullargspec");
    nb::object iscoroutinefunction = intern("iscoroutinefunction");
    nb::object getsource = intern("getsource");
    nb::object event_class = intern("Event");
    nb::object value = intern("value");
    nb::object data = intern("data");
    nb::object bytes_io = intern("bytes_io");
    nb::object bytes_len = intern("bytes_len");
    nb::object bytes_io_class = intern("BytesIO");
    nb::object thread = intern("thread");
};

inline Names &names() {
    static Names &n = *new Names();
    return n;
}

// ---- page context ----

inline bool is_shared_pseudo_page(nb::handle page) {
    return equals(page, names().pseudo_footer) || equals(page, names().pseudo_header);
}

inline void make_page_current(nb::handle vl, nb::handle page) {
    Names &n = names();
    vl.attr(n.set_context_var)(vl.attr(n.context_page), page);
    vl.attr(n.config).attr(n.cp) = page;
}

// ---- the Event of one-parameter handlers ----

// The front data with the component's own event data merged in: both
// mappings give one new dict (the component's values win, keys keep their
// first position); otherwise the two travel side by side.
inline nb::object merged_event_data(nb::handle front, nb::handle component) {
    if (PyDict_Check(front.ptr()) && PyDict_Check(component.ptr())) {
        nb::object merged = steal_checked(PyDict_New());
        check(PyDict_Update(merged.ptr(), front.ptr()));
        check(PyDict_Update(merged.ptr(), component.ptr()));
        return merged;
    }
    nb::dict pair;
    pair[names().frontend_data] = front;
    pair[names().component_data] = component;
    return pair;
}

inline nb::object component_event_data(nb::handle record) {
    Names &n = names();
    nb::object content = item(record, n.content);
    if (!contains(content, n.options)) return {};
    nb::object options = item(content, n.options);
    if (!contains(options, n.event_data)) return {};
    nb::object data = item(options, n.event_data);
    if (data.is_none()) return {};
    return data;
}

inline nb::object build_event(nb::handle module, nb::handle vl, nb::handle record, nb::handle value,
                              nb::handle front_data, nb::handle binary) {
    Names &n = names();
    nb::object event = vl.attr(n.event_class)();
    event.attr(n.value) = value;
    event.attr(n.data) = front_data;
    nb::object bytes_io = module.attr(n.bytes_io_class);
    if (truthy(binary)) {
        event.attr(n.bytes_io) = bytes_io(binary);
        event.attr(n.bytes_len) = nb::int_(length(binary));
    } else {
        event.attr(n.bytes_io) = bytes_io();
        event.attr(n.bytes_len) = nb::int_(0);
    }
    nb::object extra = component_event_data(record);
    if (extra.is_valid()) event.attr(n.data) = merged_event_data(event.attr(n.data), extra);
    return event;
}

// ---- error reporting ----

// Console text, traceback, and one "App Error" notification. An exception
// raised here propagates (with the handler's error as its context).
inline void report_handler_error(nb::handle module, nb::python_error &e) {
    HandledException handled(e);
    nb::object text = text_of(e.value());
    nb::object line = nb::str("\n\nAn error occurred in event handler: ") + text + nb::str("\n\n");
    builtin_print()(line);
    module.attr("traceback").attr("print_exc")();
    nb::object vl = module.attr(names().vl);
    vl.attr("notify")(nb::arg("title") = "App Error", nb::arg("msg") = text, nb::arg("type") = "error");
}

// ---- where a synchronous handler runs ----

// The name the database test reads: __name__, else the text form with
// memory addresses taken out (an address such as 0x7f3adb10 must not decide
// where a handler runs).
inline nb::object handler_name(nb::handle handler) {
    nb::object name = optional_attr(handler, names().name.ptr());
    if (name.is_valid()) return name;
    nb::object text = text_of(handler);
    static nb::object &addresses =
        *new nb::object(nb::module_::import_("re").attr("compile")("0x[0-9a-fA-F]+"));
    return addresses.attr("sub")("", text);
}

inline bool contains_any(nb::handle text, nb::handle words) {
    for (nb::handle w : words)
        if (contains(text, w)) return true;
    return false;
}

inline bool name_looks_like_db(nb::handle handler) {
    nb::object lowered = handler_name(handler).attr(names().lower)();
    return contains_any(lowered, names().db_words);
}

inline bool params_look_like_db(nb::handle module, nb::handle handler) {
    try {
        nb::object spec = module.attr(names().inspect).attr(names().getfullargspec)(handler);
        for (nb::handle param : spec.attr(names().args))
            if (contains(param.attr(names().lower)(), names().db)) return true;
    } catch (nb::python_error &e) {
        if (!is_ordinary(e)) throw;
    }
    return false;
}

inline bool source_looks_like_db(nb::handle module, nb::handle handler) {
    try {
        nb::object source = module.attr(names().inspect).attr(names().getsource)(handler);
        return contains_any(source.attr(names().lower)(), names().source_words);
    } catch (nb::python_error &e) {
        if (!is_ordinary(e)) throw;
    }
    return false;
}

// Database work stays on the loop: connections are not shared across threads.
inline bool looks_like_db_work(nb::handle module, nb::handle handler) {
    bool by_name = name_looks_like_db(handler);
    bool by_param = params_look_like_db(module, handler);
    bool by_source = source_looks_like_db(module, handler);
    return by_name || by_param || by_source;
}

// A coroutine that a plain handler returned on a worker thread: it runs on
// the dispatching loop, in the dispatch's context, and the worker waits for
// it, so its errors are reported and the page refresh comes after it.
inline nb::object run_on_dispatch_loop(nb::object coro, nb::handle loop, nb::handle context) {
    nb::module_ asyncio = nb::module_::import_("asyncio");
    try {
        if (loop.is_none())
            raise(PyExc_RuntimeError, "no event loop was running where the event was dispatched");
        if (asyncio.attr("_get_running_loop")().is(loop)) {
            // Called on the loop's own thread: waiting would block it forever.
            return loop.attr("create_task")(coro, nb::arg("context") = context.attr("copy")());
        }
        if (truthy(loop.attr("is_closed")()))
            raise(PyExc_RuntimeError, "the event loop is closed: the handler's coroutine cannot run");
        nb::object future =
            context.attr("copy")().attr("run")(asyncio.attr("run_coroutine_threadsafe"), coro, loop);
        coro.reset();
        return future.attr("result")();
    } catch (...) {
        if (coro.is_valid()) {
            // Never started: close it rather than warn that it was never awaited.
            PyObject *saved = PyErr_GetRaisedException();
            PyObject *r = PyObject_CallMethod(coro.ptr(), "close", nullptr);
            if (r) Py_DECREF(r);
            else PyErr_WriteUnraisable(coro.ptr());
            PyErr_SetRaisedException(saved);
        }
        throw;
    }
}

// The zero-argument call handed to vl.thread: captures handler, argument
// tuple, dispatching loop and dispatch context.
inline nb::object worker_call(Call &c) {
    nb::object result = call_with(c.capture(0), c.capture(1));
    if (!is_coroutine_object(result)) return result;
    return run_on_dispatch_loop(std::move(result), c.capture(2), c.capture(3));
}

inline nb::object make_worker_call(nb::handle module, nb::handle handler, nb::handle args) {
    nb::module_ asyncio = nb::module_::import_("asyncio");
    nb::object loop = asyncio.attr("_get_running_loop")();
    nb::object context = steal_checked(PyContext_CopyCurrent());
    nb::object module_name = module.attr("__name__");
    return closure(nb::cast<std::string>(module_name), "handle_component_event", "call", {},
                   {nb::borrow(handler), nb::borrow(args), loop, context}, worker_call);
}

// run_safe: inline (database work) or through vl.thread, each call guarded
// so that its failure is reported here, once. Returns the call's result
// (the executor future for a worker), or an invalid handle after an error.
inline nb::object run_safe(nb::handle module, nb::handle handler, nb::handle args) {
    if (looks_like_db_work(module, handler)) {
        try {
            return call_with(handler, args);
        } catch (nb::python_error &e) {
            if (!is_ordinary(e)) throw;
            report_handler_error(module, e);
            return {};
        }
    }
    nb::object call = make_worker_call(module, handler, args);
    nb::object wrapped = module.attr(names().vl).attr(names().thread)(call);
    try {
        return wrapped();
    } catch (nb::python_error &e) {
        if (!is_ordinary(e)) throw;
        report_handler_error(module, e);
        return {};
    }
}

inline nb::object run_sync_handler(SyncHandlers mode, nb::handle module, nb::handle handler,
                                   nb::handle args) {
    if (mode == SyncHandlers::Inline) return call_with(handler, args);
    return run_safe(module, handler, args);
}

// The arguments a handler gets by its number of named positional parameters.
inline nb::object handler_arguments(nb::handle module, nb::handle vl, nb::handle handler,
                                    nb::handle record, const Args &a) {
    nb::object spec = module.attr(names().inspect).attr(names().getfullargspec)(handler);
    Py_ssize_t argcount = length(spec.attr(names().args));
    if (argcount == 0) return nb::tuple();
    if (argcount == 1) return nb::make_tuple(build_event(module, vl, record, a[3], a[4], a[5]));
    return nb::make_tuple(a[0], a[3]);
}

// handle_component_event(session_state, target_id, type, value, front_data, binary_data)
inline Coro dispatch_event(Args a, SyncHandlers mode) {
    nb::object module = nb::borrow(a.capture(0));
    nb::handle session_state = a[0], target_id = a[1], type = a[2];
    Names &n = names();
    nb::object vl = module.attr(n.vl);

    nb::object components = vl.attr(n.get_active_components)(session_state);
    if (!contains(components, target_id)) co_return nb::none();
    if (!truthy(item(item(components, target_id), n.handlers))) co_return nb::none();
    nb::object page = item(item(components, target_id), n.page);
    if (!is_shared_pseudo_page(page)) make_page_current(vl, page);
    if (!contains(item(item(components, target_id), n.handlers), type)) co_return nb::none();

    try {
        nb::object record = item(components, target_id);
        nb::object handler = item(item(record, n.handlers), type);
        if (handler.is_none()) co_return nb::none();
        check(PyObject_SetItem(session_state.ptr(), n.cid.ptr(), target_id.ptr()));
        nb::object args = handler_arguments(module, vl, handler, record, a);
        nb::object pending;
        if (truthy(module.attr(n.inspect).attr(n.iscoroutinefunction)(handler))) {
            pending = call_with(handler, args);
        } else {
            nb::object result = run_sync_handler(mode, module, handler, args);
            // A plain callable that hands back a coroutine meant it to run.
            if (result.is_valid() && is_coroutine_object(result)) pending = std::move(result);
        }
        if (pending.is_valid()) co_await kit::await(pending);
    } catch (nb::python_error &e) {
        if (!is_ordinary(e)) throw;
        report_handler_error(module, e);
    }
    co_return nb::none();
}

inline Coro return_none(Args) { co_return nb::none(); }

}  // namespace detail

inline const char *const module_doc =
    "事件处理模块\n"
    "\n"
    "该模块负责处理所有组件事件、媒体请求和其他请求处理函数。\n"
    "\n"
    "主要功能：\n"
    "- 组件事件的统一处理和分发\n"
    "- 事件参数的标准化构建\n"
    "- 支持同步和异步处理函数\n"
    "- 媒体文件请求处理\n"
    "\n"
    "使用示例：\n"
    "```python\n"
    "from .handlers import handle_component_event\n"
    "\n"
    "# 在WebSocket处理中调用\n"
    "await handle_component_event(session_state, target_id, event_type, value, front_data, binary_data)\n"
    "```\n";

inline const char *const handle_component_event_doc =
    "处理组件事件\n"
    "\n"
    "Args:\n"
    "    session_state: 会话状态\n"
    "    target_id: 目标组件ID\n"
    "    type: 事件类型\n"
    "    value: 事件值\n"
    "    front_data: 前端数据\n"
    "    binary_data: 二进制数据";

inline const char *const media_handler_doc =
    "处理媒体文件请求\n"
    "\n"
    "Args:\n"
    "    request: HTTP请求对象\n"
    "\n"
    "Returns:\n"
    "    媒体文件响应";

inline const char *const media_handler2_doc =
    "处理媒体文件请求（ASGI风格）\n"
    "\n"
    "Args:\n"
    "    scope: ASGI范围\n"
    "    receive: 接收函数\n"
    "    send: 发送函数\n"
    "    kwargs: 额外参数";

// The module body shared by both dispatcher modules, in their load order:
// myprint and its banner, inspect / BytesIO / traceback, velstage as vl,
// then the three coroutine functions.
inline void define_event_entry(nb::module_ &m, SyncHandlers mode) {
    m.attr("__doc__") = module_doc;
    import_myprint(m, "this is module handlers");
    m.attr("inspect") = nb::module_::import_("inspect");
    m.attr("BytesIO") = nb::module_::import_("io").attr("BytesIO");
    m.attr("traceback") = nb::module_::import_("traceback");
    m.attr("vl") = nb::module_::import_("velstage");

    std::vector<Param> event_params = {arg("session_state"), arg("target_id"), arg("type"),
                                       arg("value"),         arg("front_data"), arg("binary_data")};
    if (mode == SyncHandlers::Inline) {
        async_def(m, "handle_component_event", std::move(event_params),
                  [](Args a) -> Coro { return detail::dispatch_event(std::move(a), SyncHandlers::Inline); },
                  handle_component_event_doc, {nb::borrow(m)});
    } else {
        async_def(m, "handle_component_event", std::move(event_params),
                  [](Args a) -> Coro {
                      return detail::dispatch_event(std::move(a), SyncHandlers::InlineOrWorker);
                  },
                  handle_component_event_doc, {nb::borrow(m)});
    }
    async_def(m, "media_handler", {arg("request")},
              [](Args a) -> Coro { return detail::return_none(std::move(a)); }, media_handler_doc);
    async_def(m, "media_handler2",
              {arg("scope"), arg("receive"), arg("send"), var_kwargs("kwargs")},
              [](Args a) -> Coro { return detail::return_none(std::move(a)); }, media_handler2_doc);
}

}  // namespace kit::dispatch
