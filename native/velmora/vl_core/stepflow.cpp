// Chained follow-up actions on one widget event: the widget's own handler
// runs first, then each step in the order added, with the page refreshed
// between two steps so the browser shows what each step changed.
#include <nanobind/nanobind.h>

#include <string>

#include "callbacks.hpp"
#include "coro.hpp"
#include "errors.hpp"
#include "function.hpp"
#include "pyutil.hpp"
#include "types.hpp"

namespace nb = nanobind;
using kit::arg;

namespace {

using kit::call_with;
using kit::global;
using kit::length;
using kit::truthy;

// ---------------------------------------------------------------- running a chain

// Calls `func` with `first`; on a TypeError, with `second` instead (the
// second call's error, chained to the first, propagates).
nb::object call_or_fall_back(nb::handle func, nb::handle first, nb::handle second) {
    try {
        return call_with(func, first);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_TypeError)) throw;
        kit::HandledException handled(e);
        return call_with(func, second);
    }
}

nb::object run_step(nb::handle func, nb::handle inputs, nb::handle previous, nb::handle event) {
    Py_ssize_t count = kit::positional_count_or_unknown(func, global("inspect"));
    nb::tuple none = nb::tuple();
    if (PyList_Check(inputs.ptr())) return call_with(func, nb::tuple(nb::borrow<nb::list>(inputs)));
    if (!inputs.is_none()) return call_with(func, nb::make_tuple(inputs));
    if (!previous.is_none()) return call_or_fall_back(func, nb::make_tuple(previous), none);
    if (count == 0) return call_with(func, none);
    if (count == 1) return call_with(func, nb::make_tuple(event));
    return call_or_fall_back(func, none, nb::make_tuple(event));
}

// velstage.refresh(), imported by its top-level name when needed; an
// ordinary error there does not stop the chain.
void refresh_page() {
    try {
        nb::module_::import_("velstage").attr("refresh")();
    } catch (nb::python_error &e) {
        if (!kit::is_ordinary(e)) throw;
    }
}

// One pass of the chain for one event. A coroutine that the replaced handler
// or a step hands back is awaited before the chain goes on (its result is
// the step's result): on a worker thread it runs on the event loop and the
// worker waits (kit::callbacks), so the pass never suspends; on the loop's
// own thread the pass is itself awaited by the dispatcher.
kit::Coro run_chain(nb::object chain, nb::object event_data, nb::object original, nb::object raw_event,
                    bool on_loop) {
    if (truthy(original)) {
        nb::object result = kit::steal_checked(PyObject_CallOneArg(original.ptr(), raw_event.ptr()));
        if (on_loop && kit::is_coroutine_object(result)) co_await kit::await(result);
        else kit::callbacks::settle(std::move(result));
    }
    nb::object event = global("handle_event_data")(raw_event, event_data);
    nb::object previous = nb::none();
    nb::object queue = chain.attr("queue");
    for (Py_ssize_t i = 0; i < length(queue); ++i) {
        nb::object step = queue[nb::int_(i)];
        nb::object func = step["func"], inputs = step["inputs"], outputs = step["outputs"];
        previous = run_step(func, inputs, previous, event);
        if (on_loop && kit::is_coroutine_object(previous)) previous = co_await kit::await(previous);
        else previous = kit::callbacks::settle(std::move(previous));
        nb::object live = chain.attr("queue");
        if (i < length(live) - 1) refresh_page();
    }
    co_return nb::none();
}

nb::object handle_event(kit::Call &c) {
    bool on_loop = !kit::callbacks::can_wait();
    nb::object pass = kit::make_coroutine(
        run_chain(nb::borrow(c.capture(0)), nb::borrow(c.capture(1)), nb::borrow(c.capture(2)), nb::borrow(c[0]),
                  on_loop),
        "handle_event", "StepFlow.build.<locals>.handle_event");
    if (on_loop) return pass;
    // Nothing in it suspends: one step runs it to its end.
    PyObject *result = nullptr;
    PySendResult r = PyIter_Send(pass.ptr(), Py_None, &result);
    if (r == PYGEN_ERROR) throw nb::python_error();
    nb::object held = nb::steal(result);
    if (r != PYGEN_RETURN) kit::raise(PyExc_RuntimeError, "the chain suspended on a worker thread");
    return nb::none();
}

// ---------------------------------------------------------------- methods

nb::object stepflow_init(kit::Call &c) {
    nb::handle self = c[0];
    self.attr("component") = c[1];
    self.attr("event_type") = c[2];
    self.attr("event_data") = c[3];
    self.attr("queue") = nb::list();
    return nb::none();
}

nb::object stepflow_then(kit::Call &c) {
    nb::handle self = c[0];
    nb::tuple args = c.varargs(2);
    nb::dict kwargs = c.varkwargs(3);
    nb::object inputs = nb::none(), outputs = nb::none();
    if (kwargs.contains("inputs")) inputs = kwargs["inputs"];
    else if (args.size()) inputs = args[0];
    if (kwargs.contains("outputs")) outputs = kwargs["outputs"];
    nb::dict step;
    step["func"] = c[1];
    step["inputs"] = inputs;
    step["outputs"] = outputs;
    nb::object queue = self.attr("queue");
    queue.attr("append")(step);
    if (nb::len(queue) == 1) self.attr("build")();
    return nb::borrow(self);
}

nb::object stepflow_build(kit::Call &c) {
    nb::handle self = c[0];
    nb::object component = self.attr("component");
    nb::object manager = global("getcm")();
    nb::object record = manager.attr("components").attr("get")(component.attr("id"));
    if (record.is_none()) {
        nb::object id_text = kit::formatted(component.attr("id"));
        nb::object line = nb::str("[StepFlow.build] ERROR: component {} not found in cm").format(id_text);
        kit::builtin_print()(line);
        return component;
    }
    nb::object event_type = self.attr("event_type");
    nb::object handlers = record["handlers"];
    nb::object original = nb::none();
    if (truthy(handlers) && kit::contains(handlers, event_type))
        original = handlers[event_type];
    nb::object replacement =
        kit::closure(kit::this_module().name, "StepFlow.build", "handle_event", {arg("event")},
                     {nb::borrow(self), self.attr("event_data"), original}, handle_event);
    if (nb::object(record["handlers"]).is_none()) record["handlers"] = nb::dict();
    nb::object table = record["handlers"];
    table[event_type] = replacement;
    global("update_cm")(component.attr("id"));
    return component;
}

nb::object make_stepflow(nb::handle module_name_obj) {
    const std::string qualname = "StepFlow";
    nb::dict ns;
    ns["__init__"] = kit::class_function(
        qualname, module_name_obj, "__init__",
        {arg("self"), arg("component"), arg("event_type", nb::str("click")), arg("event_data", nb::none())},
        stepflow_init);
    ns["then"] = kit::class_function(qualname, module_name_obj, "then",
                                     {arg("self"), arg("func", nb::none()), kit::var_args("args"),
                                      kit::var_kwargs("kwargs")},
                                     stepflow_then);
    ns["build"] = kit::class_function(qualname, module_name_obj, "build", {arg("self")}, stepflow_build);
    return kit::new_class("StepFlow", nb::none(), ns, qualname, module_name_obj);
}

}  // namespace

NB_MODULE(stepflow, m) {
    kit::bind_this_module(m);
    m.attr("inspect") = nb::module_::import_("inspect");
    nb::object main = nb::module_::import_("vl_core.main");
    m.attr("update_cm") = main.attr("update_cm");
    m.attr("getcm") = main.attr("getcm");
    m.attr("handle_event_data") = nb::module_::import_("vl_core.utils").attr("handle_event_data");
    m.attr("StepFlow") = make_stepflow(m.attr("__name__"));
}
