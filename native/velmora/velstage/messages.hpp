// Sending to the current client: the client of the running context, its
// socket, and the commands that queue an item for it (`send_message`,
// `send_binary_message`) or start the sender (`background_send_task`).
#pragma once

#include "channel.hpp"
#include "coro.hpp"
#include "module.hpp"
#include "sender.hpp"

namespace velstage::messages {

// The value of one of the server core's context variables in the running
// context, read as its get_context_var reads it.
inline nb::object current_value(nb::handle var) {
    nb::object getter = uses().get_context_var();
    if (getter.ptr() == channel::state().getter && PyContextVar_CheckExact(var.ptr())) {
        // what the server core's get_context_var does, without the call
        PyObject *value = nullptr;
        kit::check(PyContextVar_Get(var.ptr(), nullptr, &value));
        if (value) return nb::steal(value);
    }
    return getter(var);
}

inline nb::object current_client_id() { return current_value(uses().ctx_clientid()); }
inline nb::object current_page() { return current_value(uses().context_page()); }

inline nb::object socket_of_current_client() {
    nb::object cid = current_client_id();
    nb::object pools = uses().socket_pools();
    if (PyDict_CheckExact(pools.ptr())) {
        PyObject *socket = nullptr;
        if (kit::check(PyDict_GetItemRef(pools.ptr(), cid.ptr(), &socket))) return nb::steal(socket);
        return nb::none();
    }
    if (contains(pools, cid)) return item(pools, cid);
    return nb::none();
}

inline void queue_for_current_client(nb::handle func, nb::handle data, const char *warning) {
    nb::object socket = socket_of_current_client();
    if (socket.is_none()) {
        console(nb::str(warning));
        return;
    }
    channel::hand_to_queue(nb::make_tuple(socket, func, data));
}

// A task's key in the server core's `tasks`.
inline nb::object task_id_of(nb::handle task) { return kit::steal_checked(PyLong_FromVoidPtr(task.ptr())); }

inline nb::object get_true_clientid(kit::Call &) {
    nb::object asyncio = uses().asyncio();
    nb::object loop = asyncio.attr("_get_running_loop")();
    if (loop.is_none()) return nb::none();
    return item(uses().tasks(), task_id_of(asyncio.attr("current_task")()));
}

inline nb::object send_message(kit::Call &c) {
    queue_for_current_client(c[0], c[1], "[velstage] WebSocket连接无效，无法发送");
    return nb::none();
}

inline nb::object send_binary_message(kit::Call &c) {
    queue_for_current_client(names().binary, c[0], "[velstage] WebSocket连接无效，无法发送二进制消息");
    return nb::none();
}

const char *const kSendBinaryDoc =
    "发送二进制消息（用于音频流等场景）\n"
    "    :param data: 二进制数据（bytes 类型）";

inline void define_client_lookup(nb::module_ &m) {
    kit::def(m, "get_true_clientid", {}, get_true_clientid);
    kit::def(m, "get_socket", {}, [](kit::Call &) { return socket_of_current_client(); });
}

inline void define_channel(nb::module_ &m) {
    channel::init();
    // the queue the sender drains
    m.attr("message_queue") = nb::module_::import_("asyncio").attr("Queue")();
    kit::async_def(m, "background_send_task", {}, sender::sender_loop);
    kit::def(m, "send_message", {kit::arg("func"), kit::arg("data")}, send_message);
    kit::def(m, "send_binary_message", {kit::arg("data")}, send_binary_message, kSendBinaryDoc);
}

}  // namespace velstage::messages
