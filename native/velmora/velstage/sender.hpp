// The sender: one task on the server's loop takes items from the queue in
// order (at once while it holds any, awaiting only an empty one) and writes
// each to its socket (`binary` items as bytes, every other as a JSON frame
// encoded at that moment). A failed send is reported on the
// console and the next item goes; an error of the queue itself ends it.
#pragma once

#include "channel.hpp"
#include "coro.hpp"
#include "deltas.hpp"
#include "frames.hpp"
#include "module.hpp"

namespace velstage::channel {

// The socket's send_text of `text` called and its first step taken.
inline kit::Started start_text_send(nb::handle socket, nb::handle text) {
    static PyObject *send_text = kit::interned("send_text");
    return kit::start_await(kit::steal_checked(PyObject_CallMethodOneArg(socket.ptr(), send_text, text.ptr())));
}

// One item's send begun: the socket's send_bytes or send_text (of the frame
// encoded now) called and its first step taken.
inline kit::Started start_send(nb::handle entry) {
    std::vector<nb::object> parts = unpack(entry, 3);
    nb::object &socket = parts[0], &func = parts[1], &data = parts[2];
    if (func.is(continued_send())) {
        // write_now's send that suspended: it goes on where it stopped
        std::vector<nb::object> rest = unpack(data, 2);
        return kit::Started{std::move(rest[0]), std::move(rest[1])};
    }
    static PyObject *send_bytes = kit::interned("send_bytes");
    if (equals(func, names().binary))
        return kit::start_await(kit::steal_checked(PyObject_CallMethodOneArg(socket.ptr(), send_bytes, data.ptr())));
    return start_text_send(socket, deltas::frame_text_for(socket, func, data));
}

// The socket an item of the queue goes to; invalid for an item of another shape.
inline nb::handle socket_of_entry(nb::handle entry) {
    if (PyTuple_Check(entry.ptr()) && PyTuple_GET_SIZE(entry.ptr()) == 3) return PyTuple_GET_ITEM(entry.ptr(), 0);
    return {};
}

// An item pushed while the sender waits may be written at once: a binary
// frame, a command, or a component frame whose records the browser holds.
inline bool may_write_now(nb::handle entry) {
    if (!PyTuple_CheckExact(entry.ptr()) || PyTuple_GET_SIZE(entry.ptr()) != 3) return false;
    nb::handle func = PyTuple_GET_ITEM(entry.ptr(), 1);
    if (equals(func, names().binary)) return true;
    return deltas::holds_all_records(PyTuple_GET_ITEM(entry.ptr(), 0), func, PyTuple_GET_ITEM(entry.ptr(), 2));
}

// A send of an item to `socket` failed (invalid: an item that names none).
inline void report_send_failure(nb::handle socket, nb::handle error) {
    // the browser may lack what this frame carried: its records go whole next time
    if (socket.is_valid()) deltas::forget_socket(socket.ptr());
    try {
        console(concat(nb::str("WebSocket发送失败（连接可能已关闭）: "), text_of(error)));
    } catch (nb::python_error &e) {
        if (!kit::is_ordinary(e)) throw;
        // an error whose text cannot be made is not worth stopping the sender for
    }
}

}  // namespace velstage::channel

namespace velstage::sender {

// The next item while the queue holds any, without a suspension (a burst of
// items costs the loop no round per item); invalid when the queue is empty.
inline nb::object take_waiting(nb::handle queue, nb::handle empty_error) {
    static nb::handle get_nowait = kit::interned("get_nowait");
    if (channel::queue_is_empty(queue)) return {};
    PyObject *entry = PyObject_CallMethodNoArgs(queue.ptr(), get_nowait.ptr());
    if (entry) return nb::steal(entry);
    if (!PyErr_ExceptionMatches(empty_error.ptr())) throw nb::python_error();
    PyErr_Clear();  // emptied between the two looks: the sender waits as for an empty queue
    return {};
}

inline kit::Coro sender_loop(kit::Args) {
    nb::object asyncio = nb::module_::import_("asyncio");
    nb::object empty_error = asyncio.attr("QueueEmpty");
    channel::record_sender_loop(asyncio.attr("get_running_loop")());
    for (;;) {
        nb::object queue = uses().message_queue();
        // An error of the queue itself (not of one item) ends the sender.
        nb::object entry = take_waiting(queue, empty_error);
        if (!entry.is_valid()) {
            kit::Started getting = kit::start_await(queue.attr("get")());
            if (getting.done()) {
                entry = std::move(getting.value);
            } else {
                // pushes meanwhile are written at once (channel::write_now)
                channel::IdleSender idle(queue, getting.value);
                entry = co_await kit::await(std::move(getting));
            }
        }
        if (channel::taken_is_redundant(entry)) {
            queue.attr("task_done")();
            continue;
        }
        nb::object failure;
        try {
            kit::Started sending = channel::start_send(entry);
            if (!sending.done()) co_await kit::await(std::move(sending));
        } catch (nb::python_error &e) {
            if (!kit::is_ordinary(e)) {
                // The item left the queue and is lost: count it done, so
                // join() does not wait for it forever, then stop.
                queue.attr("task_done")();
                throw;
            }
            failure = nb::borrow(e.value());
        }
        if (failure.is_valid()) channel::report_send_failure(channel::socket_of_entry(entry), failure);
        queue.attr("task_done")();
    }
}

}  // namespace velstage::sender
