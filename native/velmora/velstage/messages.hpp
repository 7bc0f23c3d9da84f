// Sending to the current client: the client of the running context, its
// socket, and the commands that queue an item for it (`send_message`,
// `send_binary_message`) or start the sender (`background_send_task`).
#pragma once

#include <optional>

#include "channel.hpp"
#include "coro.hpp"
#include "deltas.hpp"
#include "module.hpp"
#include "recordpush.hpp"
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

// ------------------------------------------------------------ a record's push written at once

// The current client's socket when the client's table is a plain dict (as
// socket_of_current_client finds it); invalid when it is none or the table
// is something else.
inline nb::object plain_socket_of_current_client() {
    nb::object pools = uses().socket_pools();
    if (!PyDict_CheckExact(pools.ptr())) return {};
    static kit::KeptItems<2> &kept = *new kit::KeptItems<2>();  // the same table, push after push (leaked)
    nb::object socket = kept.item(pools, current_client_id());
    return socket.is_valid() && !socket.is_none() ? socket : nb::object();
}

// The push of record `cid` to the current client, handed to the channel
// as send_message would hand its frame over (frame() makes it, a new
// reference): the same place in the queue, or written at once when the
// sender waits on the empty queue and the browser holds the record. Such a
// record is written by what the socket's memory says of it, asked once: as
// its changed data items straight from its items, with no frame made, or
// as the frame's text. False, with nothing done, when send_message would
// not hand it over (the client has no socket, or not in a table of its
// own): the caller goes the ordinary way.
inline bool push_to_current_client(nb::handle cid, PyObject *const items[deltas::RecordParts::kItems],
                                   PyObject *(*frame)(void *), void *context) {
    nb::object socket = plain_socket_of_current_client();
    if (!socket.is_valid()) return false;
    struct Direct {
        nb::handle socket, cid;
        PyObject *const *items;
        PyObject *(*frame)(void *);
        void *context;
        deltas::RecordParts parts;
        std::optional<deltas::HeldRecord> held;
        nb::object mutations, components;  // of the frame, when it is made
        // the browser holds the record: the frame may be written at once
        // (a record new to it waits in the queue, as may_write_now has it);
        // one that is not written straight from its items has its frame
        // made here, where the queue's entry would have been
        bool writes() {
            if (!PyUnicode_CheckExact(cid.ptr())) return false;
            auto &all = deltas::memories();
            auto it = all.find(socket.ptr());
            if (it == all.end()) return false;
            bool has_parts = deltas::parts_of_items(cid.ptr(), items, parts);
            held.emplace(it->second.seen, cid, has_parts ? &parts : nullptr, true);
            if (!held->held()) return false;
            if (!held->data_only()) {
                // {"mutations": [], "components": {cid: wire}}, as the sender would read it
                nb::object data = nb::steal(kit::check(frame(context)));
                mutations = kit::steal_checked(PyObject_GetItem(data.ptr(), names().mutations.ptr()));
                components = kit::steal_checked(PyObject_GetItem(data.ptr(), names().components.ptr()));
            }
            return true;
        }
        void write(nb::handle queue) {
            static nb::object &no_mutations = *new nb::object(nb::steal(kit::check(PyList_New(0))));
            channel::write_now(queue, socket, [&] {
                if (held->data_only()) return channel::start_text_send(socket, held->data_text(socket, no_mutations));
                nb::object wire = kit::steal_checked(PyObject_GetItem(components.ptr(), cid.ptr()));
                return channel::start_text_send(socket, held->frame_text(socket, mutations, components, wire.ptr()));
            });
        }
    } direct{socket, cid, items, frame, context, {}, {}, {}, {}};
    channel::hand_over(
        [&] {
            nb::object data = nb::steal(kit::check(frame(context)));
            return nb::make_tuple(socket, names().server_mutation, data);
        },
        direct);
    return true;
}

inline int push_record(PyObject *cid, PyObject *const items[deltas::RecordParts::kItems], PyObject *(*frame)(void *),
                       void *context) {
    return kit::guarded_status([&] { return push_to_current_client(cid, items, frame, context) ? 1 : 0; });
}

inline kit::record_push::Entries &record_push_entries() {
    static kit::record_push::Entries entries{nullptr, push_record};
    return entries;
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
    kit::record_push::Entries &entries = record_push_entries();
    Py_XSETREF(entries.send_message, nb::object(m.attr("send_message")).release().ptr());
    m.attr(kit::record_push::attribute) = nb::capsule(&entries, kit::record_push::capsule_name);
    kit::def(m, "send_binary_message", {kit::arg("data")}, send_binary_message, kSendBinaryDoc);
}

}  // namespace velstage::messages
