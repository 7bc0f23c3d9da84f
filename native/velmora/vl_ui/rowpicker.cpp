// List box: a compact list of rows (icon and text) under an optional
// subheader. A click reports the row's position; the widget looks the row up,
// stores its text and position and calls `onchange`. With `more`, a hovered
// row shows an action button whose click goes straight to `onaction`.
#include <nanobind/nanobind.h>

#include "callbacks.hpp"
#include "function.hpp"
#include "inputwidget.hpp"
#include "pyutil.hpp"

namespace nb = nanobind;
namespace in = kit::input;
using kit::input::put;

namespace {

constexpr const char *kTemplate =
    "<v-sheet :width=data.width :border=data.border>\n"
    "  <v-list @click:select=\"(e) => {data.selected = e.id; onserver('mychange', e)}\" density=\"compact\">\n"
    "    <v-list-subheader v-if=data.label>{{data.label}}</v-list-subheader>\n"
    "    <v-list-item v-for=\"(item, i) in data.items\" :key=\"i\" :value=\"i\" color=\"primary\" "
    ":active=\"data.selected == i\" @mouseenter.native=\"item.isHovered = true\" "
    "@mouseleave.native=\"item.isHovered = false\">\n"
    "      <template v-slot:prepend>\n"
    "        <v-icon :icon=\"item.icon\"></v-icon>\n"
    "      </template>\n"
    "      <template v-slot:append v-if=\"data.moreActions && item.isHovered\">\n"
    "        <v-btn color=\"grey-lighten-1\" icon=\"mdi-dots-horizontal\" variant=\"text\" density=\"compact\" "
    "@click.native.stop=\"(e) => {data.selected = e.id; onserver('myaction', e)}\"></v-btn>\n"
    "      </template>\n"
    "      <v-list-item-title v-text=\"item.text\"></v-list-item-title>\n"
    "    </v-list-item>\n"
    "  </v-list>\n"
    "</v-sheet>";

constexpr const char *kDoc =
    "rowpicker(items, label='', **kwargs): a list box of rows {'text', 'icon'}.\n\n"
    "onchange(r) gets handle_event_data(event, eventData) with event.value the selected row's\n"
    "text and event.index its position; with more=True a hovered row shows an action button\n"
    "whose click is handed to onaction as its own handler.";

// The clicked row's position as the browser reports it (`id` of the kit's
// selection record). The report is untrusted: only a plain integer naming an
// existing row is a position; a negative one would index from the end.
Py_ssize_t row_position(nb::handle reported, nb::handle items) {
    nb::object id = nb::steal(kit::check(PyObject_GetItem(reported.ptr(), nb::str("id").ptr())));
    if (!PyLong_CheckExact(id.ptr()))
        kit::raise(PyExc_TypeError, "row position must be an integer, not %s", Py_TYPE(id.ptr())->tp_name);
    Py_ssize_t count = PyObject_Length(items.ptr());
    if (count < 0) throw nb::python_error();
    int overflow = 0;
    long long ind = PyLong_AsLongLongAndOverflow(id.ptr(), &overflow);
    if (overflow || ind < 0 || ind >= count) kit::raise(PyExc_IndexError, "row position %R out of range", id.ptr());
    return static_cast<Py_ssize_t>(ind);
}

// Captures: widget (slot 0), items, eventData, onchange.
nb::object wrap_change(kit::Call &c) {
    nb::handle widget = c.capture(in::widget_slot), items = c.capture(1), event_data = c.capture(2),
               onchange = c.capture(3);
    nb::handle event = c[0];
    nb::object reported = event.attr("value");
    in::global("print")(reported);
    nb::object ind = nb::int_(row_position(reported, items));
    nb::object row = nb::steal(kit::check(PyObject_GetItem(items.ptr(), ind.ptr())));
    nb::object val = nb::steal(kit::check(PyObject_GetItem(row.ptr(), nb::str("text").ptr())));
    event.attr("index") = ind;
    event.attr("value") = val;
    // The push that follows carries the highlight too: the browser redraws
    // the list from the server's copy and would otherwise light the first row.
    put(in::widget_data(widget), "selected", ind);
    widget.attr("value") = val;
    widget.attr("index") = ind;
    nb::object r = in::global("handle_event_data")(event, event_data);
    if (!onchange.is_none()) kit::callbacks::call(onchange, r);
    return nb::none();
}

// Rows given as plain texts draw as blank rows: the console is told why, at
// the caller's line.
void warn_unless_rows(nb::handle items) {
    if (PyObject *first = kit::first_item_unless_dict(items))
        kit::check(PyErr_WarnFormat(PyExc_UserWarning, 1,
                                    "rowpicker(): each row should be a dictionary with a 'text' (and an 'icon'), "
                                    "not %s; the list shows blank rows", Py_TYPE(first)->tp_name));
}

nb::object rowpicker_impl(kit::Call &c) {
    nb::handle items = c[0];
    warn_unless_rows(items);
    nb::dict kw = c.varkwargs(2);
    nb::dict data;
    data["items"] = items;
    data["label"] = c[1];
    data["selected"] = nb::int_(0);
    data["border"] = kit::option(kw, "border", Py_True);
    data["width"] = kit::option(kw, "width", nb::int_(200).ptr());
    data["moreActions"] = kit::option(kw, "more", Py_False);
    nb::object event_data = kit::option(kw, "eventData", Py_None);
    nb::object onchange = kit::option(kw, "onchange", Py_None);
    nb::object onaction = kit::option(kw, "onaction", Py_None);

    nb::object handler = in::closure("rowpicker", "wrap_change", {kit::arg("event")},
                                     {nb::none(), nb::borrow(items), event_data, onchange}, wrap_change);
    nb::dict handlers;
    handlers["mychange"] = handler;
    handlers["myaction"] = onaction;
    nb::object widget = in::make_widget(in::template_object(kTemplate),
                                        {{"data", data}, {"eventData", event_data}, {"handlers", handlers}});
    in::set_widget(handler, widget);
    return widget;
}

}  // namespace

NB_MODULE(rowpicker, m) {
    kit::bind_this_module(m);
    kit::import_names("vl_core", {"vuetify"});
    kit::import_names("vl_core.utils", {"handle_event_data"});
    kit::def(m, "rowpicker", {kit::arg("items"), kit::arg("label", nb::str("")), kit::var_kwargs("kwargs")},
             rowpicker_impl, kDoc);
}
