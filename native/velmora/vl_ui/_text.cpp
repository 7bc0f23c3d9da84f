// The plain text widget's call (velmora.vl_ui.text.text). Pages show labels
// by the hundred, so the call is native; it reads the text module's names
// (_widget_class, _SPAN, _template_for) at each call, as the Python function
// it stands for would, and calls the widget class with the same arguments
// in the same order.
#include <nanobind/nanobind.h>

#include <utility>
#include <vector>

#include "dicts.hpp"
#include "function.hpp"
#include "pyutil.hpp"
#include "widget_entries.hpp"

namespace nb = nanobind;

namespace {

using kit::check;
using kit::steal_checked;

struct Names {
    PyObject *widget_class = kit::interned("_widget_class");
    PyObject *span = kit::interned("_SPAN");
    PyObject *template_for = kit::interned("_template_for");
    PyObject *widget_module = kit::interned("velmora.vl_core.vuetify");
    PyObject *vuetify = kit::interned("vuetify");
    PyObject *value = kit::interned("value");
    PyObject *style = kit::interned("style");
    PyObject *css_class = kit::interned("css_class");
    PyObject *data = kit::interned("data");
    PyObject *with_context = kit::interned("with_context");
    PyObject *empty = kit::interned("");
    PyObject *own_keywords = check(PyTuple_Pack(2, data, with_context));
    kit::DictTable data_start{{value, Py_None}, {style, empty}, {css_class, empty}};
};

Names &names() { return kit::leaked<Names>(); }

nb::object text_global(nb::handle ns, PyObject *name) {
    return kit::lookup_global(ns, name, kit::Builtins::search);
}

// The widget class, imported on the first call and kept in the module.
nb::object widget_class(nb::handle ns) {
    auto &n = names();
    static kit::CachedGlobal cached(n.widget_class);
    nb::object cls = cached.read(ns);
    if (!cls.is_none()) return cls;
    nb::object module = steal_checked(PyImport_Import(n.widget_module));
    cls = steal_checked(PyObject_GetAttr(module.ptr(), n.vuetify));
    check(PyDict_SetItem(ns.ptr(), n.widget_class, cls.ptr()));
    return cls;
}

// `tag is None or tag == ""`: the default element's template; else the one
// the module makes for str(tag).
nb::object template_of(nb::handle ns, nb::handle tag) {
    auto &n = names();
    static kit::CachedGlobal span(n.span);
    if (tag.is_none() || check(PyObject_RichCompareBool(tag.ptr(), n.empty, Py_EQ))) return span.read(ns);
    nb::object name = steal_checked(PyObject_Str(tag.ptr()));
    return steal_checked(PyObject_CallOneArg(text_global(ns, n.template_for).ptr(), name.ptr()));
}

PyObject *text_or_empty(nb::handle value) { return value.is_none() ? names().empty : value.ptr(); }

// cls(template, data=data, with_context=False, **kwargs), with the
// interpreter's TypeError for a keyword given twice.
nb::object call_widget(nb::handle cls, nb::handle template_text, nb::handle data, nb::dict kwargs) {
    auto &n = names();
    Py_ssize_t extra = PyDict_GET_SIZE(kwargs.ptr());
    if (extra == 0) {
        PyObject *args[] = {template_text.ptr(), data.ptr(), Py_False};
        return steal_checked(PyObject_Vectorcall(cls.ptr(), args, 1, n.own_keywords));
    }
    std::vector<PyObject *> args{template_text.ptr(), data.ptr(), Py_False};
    nb::object keywords = steal_checked(PyTuple_New(2 + extra));
    PyTuple_SET_ITEM(keywords.ptr(), 0, Py_NewRef(n.data));
    PyTuple_SET_ITEM(keywords.ptr(), 1, Py_NewRef(n.with_context));
    PyObject *key, *value;
    Py_ssize_t pos = 0, i = 2;
    while (PyDict_Next(kwargs.ptr(), &pos, &key, &value)) {
        if (check(PyObject_RichCompareBool(key, n.data, Py_EQ)) ||
            check(PyObject_RichCompareBool(key, n.with_context, Py_EQ)))
            kit::raise(PyExc_TypeError, "%U got multiple values for keyword argument '%U'",
                       kit::function_str(cls).ptr(), key);
        PyTuple_SET_ITEM(keywords.ptr(), i++, Py_NewRef(key));
        args.push_back(value);
    }
    return steal_checked(PyObject_Vectorcall(cls.ptr(), args.data(), 1, keywords.ptr()));
}

// What the call gives in place of what {"value": None, "style": "",
// "css_class": ""} holds: the value, a style or css class other than "", put
// in `data`, a copy of that table no code has seen yet. Whether all three
// are values of built-in types (no binding among them).
bool put_given_items(nb::handle data, kit::Call &c) {
    auto &n = names();
    PyObject *const items[] = {c[0].ptr(), text_or_empty(c[2]), text_or_empty(c[3])};
    n.data_start.place(data.ptr(), items);
    return kit::is_plain_builtin(c[0]) && kit::is_plain_builtin(nb::handle(items[1])) &&
           kit::is_plain_builtin(nb::handle(items[2]));
}

// cls(template, data={...}, with_context=False, **kwargs). Without keywords
// of the caller's, the widget class's own entries make the widget at once,
// its data dictionary made of the items directly (no dict to copy them from).
nb::object make_widget(nb::handle cls, nb::handle template_text, kit::Call &c) {
    auto &n = names();
    nb::dict kwargs = c.varkwargs(4);
    const kit::widget_entries::Entries *entries = kit::widget_entries::entries();
    PyObject *made = nullptr;
    if (entries && PyDict_GET_SIZE(kwargs.ptr()) == 0 && check(entries->new_data(cls.ptr(), n.data_start.table(), &made))) {
        nb::object data = nb::steal(made);
        int flags = kit::widget_entries::kHandleLater;
        if (put_given_items(data, c)) flags |= kit::widget_entries::kPlainItems;
        if (check(entries->make_widget_over_data(cls.ptr(), template_text.ptr(), data.ptr(), nullptr, Py_False, flags,
                                                   &made)))
            return nb::steal(made);
    }
    // a copy of the table (one block), then what the call gives
    nb::object data = steal_checked(PyDict_Copy(n.data_start.table()));
    put_given_items(data, c);
    return call_widget(cls, template_text, data, kwargs);
}

// text(value, tag=None, style="", css_class="", **kwargs)
nb::object text_impl(kit::Call &c) {
    nb::handle ns = c.capture(0);
    nb::object cls = widget_class(ns);
    nb::object template_text = template_of(ns, c[1]);
    return make_widget(cls, template_text, c);
}

const char *const kTextDoc =
    "Show ``value`` as text in an element ``tag`` (``span`` by default).\n"
    "\n"
    "``value`` may be a State binding: the text then follows the state.\n"
    "Further keyword options go to the widget object.\n";

}  // namespace

NB_MODULE(_text, m) {
    m.def(
        "text_over",
        [](nb::handle ns) {
            if (!PyDict_Check(ns.ptr()))
                kit::raise(PyExc_TypeError, "expected a module namespace (dict), got '%s'", Py_TYPE(ns.ptr())->tp_name);
            kit::FunctionShape shape;
            shape.name = "text";
            PyObject *module = nullptr;
            check(PyDict_GetItemStringRef(ns.ptr(), "__name__", &module));
            shape.module = module ? nb::steal(module) : nb::none();
            shape.doc = nb::str(kTextDoc);
            nb::object empty = nb::borrow(names().empty);
            shape.params = {kit::arg("value"), kit::arg("tag", nb::none()), kit::arg("style", empty),
                            kit::arg("css_class", empty), kit::var_kwargs("kwargs")};
            shape.captures = {nb::borrow(ns)};
            shape.reads_kwargs_only = true;  // handed on as keywords, never kept
            return kit::make_function(std::move(shape), text_impl);
        },
        nb::arg("namespace").none(), "text() reading the text module's names from `namespace` at each call.");
}
