// Page-level containers: the sidebar, `when` blocks (shown while their
// condition holds), groups, and the headings and anchors placed in them.
// A container is entered by pushing its id on the current manager's
// container stack and left by popping it.
#pragma once

#include "layout.hpp"
#include "module.hpp"

namespace velstage::containers {

using kit::layout::container_stack;

// ------------------------------------------------------------ the sidebar

inline nb::object sidebar_init(kit::Call &c) {
    nb::dict kwargs = c.varkwargs(1);
    nb::object handlers = kit::option(kwargs, "handlers", Py_None);
    nb::dict content;
    content["options"] = kwargs;
    nb::object record = uses().getcm()().attr("add_component")("sidebar", "content"_a = content, "handlers"_a = handlers);
    // The record is kept on the instance because enter takes the container id from it; a subclass
    // that skips this constructor cannot be entered.
    c[0].attr(names().resource) = record;
    c[0].attr("system_files") = kit::option(kwargs, "system_files", Py_False);
    return nb::none();
}

// The id is both pushed and returned, so a with statement binds the id and not the sidebar object.
// Each call pushes once more, so each needs its own leave.
inline nb::object enter(kit::Call &c) {
    nb::object id = item(c[0].attr(names().resource), names().id);
    container_stack().attr("append")(id);
    return id;
}

// Pops whatever id is on top without checking whose it is, so containers must be left in the
// reverse order of entering. Returning None from __exit__ lets an exception raised in the with
// body go on to the caller.
inline nb::object leave(kit::Call &) {
    container_stack().attr("pop")();
    return nb::none();
}

inline void define_sidebar(nb::module_ &m) {
    nb::object cls = make_class("sidebar", "sidebar", nb::make_tuple());
    kit::method(cls, "__init__", {kit::arg("self"), kit::var_kwargs("kwargs")}, sidebar_init);
    kit::method(cls, "__enter__", {kit::arg("self")}, enter);
    kit::method(cls, "__exit__", {kit::arg("self"), kit::arg("exc_type"), kit::arg("exc_val"), kit::arg("exc_tb")},
                leave);
    // The plain methods share the functions of the with protocol. Since leave reads none of its
    // arguments, it serves both __exit__ with its three and exit with none; code using these must
    // call exit on every path itself.
    kit::method(cls, "enter", {kit::arg("self")}, enter, "\n        进入容器上下文，替代 with 语句\n        ");
    kit::method(cls, "exit", {kit::arg("self")}, leave, "\n        退出容器上下文，替代 with 语句\n        ");
    kit::method(cls, "testme", {kit::arg("self")}, [](kit::Call &) { return nb::none(); });
    m.attr("sidebar") = cls;
}

// ------------------------------------------------------------ when blocks

// The steps of a `when` block as contextlib drives a generator: the first
// step registers and opens the block, the next (or a thrown exception, or
// close) leaves it.
enum WhenState : long { kWhenNew = 0, kWhenOpen = 1, kWhenDone = 2 };

inline long when_state(nb::handle self) { return nb::cast<long>(self.attr(names()._state)); }
inline void set_when_state(nb::handle self, long s) { self.attr(names()._state) = s; }

// The first step: the block's record, registered and entered.
inline nb::object open_when(nb::handle self) {
    // Marked done before anything can fail: if registering or pushing raises, the state stays done
    // and no later step pops an id that was never pushed. Only after the push does it become open.
    set_when_state(self, kWhenDone);
    nb::dict content;
    content["when_condition"] = false;
    content["options"] = self.attr(names()._options);
    nb::object record = uses().getcm()().attr("add_component")("when", content, nb::none(),
                                                               self.attr(names()._conditioner));
    container_stack().attr("append")(item(record, names().id));
    set_when_state(self, kWhenOpen);
    // What the first step returns is what contextlib hands to the with statement, so the name
    // after "as" is bound to the component's record.
    return record;
}

// On a normal run contextlib calls this twice: on entry the state goes from 0 to 1 and the id is
// pushed, on exit from 1 to 2 and it is popped. The second call must end in StopIteration, or
// contextlib reports that the generator did not stop. Further calls raise it again without
// popping.
inline nb::object when_next(kit::Call &c) {
    nb::handle self = c[0];
    long state = when_state(self);
    if (state == kWhenNew) return open_when(self);
    if (state == kWhenOpen) {
        // The state changes before the pop, so a pop that raises is not tried again by a later
        // step.
        set_when_state(self, kWhenDone);
        container_stack().attr("pop")();
    }
    PyErr_SetNone(PyExc_StopIteration);
    throw nb::python_error();
}

// throw(type[, value[, traceback]]) or throw(exception): the block is left,
// then the exception raised where the generator stood.
inline nb::object when_throw(kit::Call &c) {
    nb::handle self = c[0];
    nb::tuple args = c.varargs(1);
    if (nb::len(args) == 0) kit::raise(PyExc_TypeError, "throw expected at least 1 argument, got 0");
    nb::object exc = args[0];
    // An exception class is turned into an instance: throw(ValueError, err) uses err, while
    // throw(ValueError) or a None value calls the class without arguments. A traceback given third
    // is not read.
    if (PyExceptionClass_Check(exc.ptr())) exc = nb::len(args) > 1 && !args[1].is_none() ? nb::object(args[1]) : exc();
    // Read before the state is overwritten; the pop below is due only when the block was really
    // open.
    bool open = when_state(self) == kWhenOpen;
    set_when_state(self, kWhenDone);
    if (open) {
        try {
            container_stack().attr("pop")();
        } catch (nb::python_error &e) {
            // If leaving the block fails, that error is raised with the original as its context,
            // as from a generator's finally clause. PyException_SetContext takes over the
            // reference, hence the release.
            PyException_SetContext(e.value().ptr(), exc.release().ptr());
            throw;
        }
    }
    // The very same object is raised again: contextlib compares it by identity with the one it
    // threw in, and then lets the original exception carry on out of the with body.
    kit::raise_object(exc);
}

// Closing an open block pops its id once; closing one that was never started only marks it done,
// so a later next registers nothing.
inline nb::object when_close(kit::Call &c) {
    if (when_state(c[0]) == kWhenOpen) {
        set_when_state(c[0], kWhenDone);
        container_stack().attr("pop")();
    }
    set_when_state(c[0], kWhenDone);
    return nb::none();
}

inline nb::object make_when_steps_class() {
    nb::object cls = make_class("_when_steps", "_when_steps", nb::make_tuple());
    kit::method(cls, "__iter__", {kit::arg("self")}, [](kit::Call &c) { return nb::borrow(c[0]); });
    kit::method(cls, "__next__", {kit::arg("self")}, when_next);
    kit::method(cls, "throw", {kit::arg("self"), kit::var_args("args")}, when_throw);
    kit::method(cls, "close", {kit::arg("self")}, when_close);
    return cls;
}

inline void define_when(nb::module_ &m) {
    kit::FunctionShape shape;
    shape.name = "when";
    shape.module = nb::str(module_name().c_str());
    shape.params = {kit::arg("conditioner"), kit::var_kwargs("kwargs")};
    // The class is made once, when the module is defined, and read back as capture 0 on each call
    // of when.
    shape.captures = {make_when_steps_class()};
    nb::object body = kit::make_function(std::move(shape), [](kit::Call &c) -> nb::object {
        nb::object s = nb::borrow(c.capture(0))();
        s.attr(names()._conditioner) = c[0];
        s.attr(names()._options) = c[1];
        // Calling when only prepares the steps; nothing is registered or pushed until the with
        // statement asks for the first one. The attributes are set here because the class has no
        // constructor of its own.
        s.attr(names()._state) = static_cast<long>(kWhenNew);
        return s;
    });
    m.attr("when") = nb::module_::import_("contextlib").attr("contextmanager")(body);
}

// ------------------------------------------------------------ groups and headings

const char *const kGroupTemplate = "\n    <div v-show=\"data.visible\">\n    </div>\n    ";

inline void define_group(nb::module_ &m) {
    kit::def(m, "group", {kit::var_kwargs("kwargs")}, [](kit::Call &c) -> nb::object {
        nb::dict kwargs = c.varkwargs(0);
        // Filled in only when absent, so visible=False from the caller is kept. The template's
        // v-show reads this key from the data.
        if (!kwargs.contains("visible")) kwargs["visible"] = true;
        return uses().vuetify()(kGroupTemplate, "data"_a = kwargs, "with_context"_a = true);
    });
}

inline void define_headings(nb::module_ &m) {
    kit::def(m, "title", {kit::arg("text_str")}, [](kit::Call &c) -> nb::object {
        // The text becomes a first-level Markdown heading: title("Intro") writes "# Intro".
        uses().write()(concat(nb::str("# "), c[0]));
        return nb::none();
    });
    kit::def(m, "anchor_point", {kit::arg("anchor_id")}, [](kit::Call &c) -> nb::object {
        // The argument is turned into text first, so a number works as an id too: anchor_point(3)
        // makes an empty span with the id 3.
        nb::object tpl = concat(concat(nb::str("<span id=\""), text_of(c[0])), nb::str("\"></span>"));
        return uses().vuetify()(tpl);
    }, "\n    创建一个锚点定位点\n    ");
}

}  // namespace velstage::containers
