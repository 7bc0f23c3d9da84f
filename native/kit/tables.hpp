// What the two data-table widget modules share: turning table input into
// rows (data frames into records, missing values blanked), column
// descriptors derived from the first row, the width style, the row-click
// handler, the three browser commands, the data-dictionary steps of
// `updateData`, and the pieces of their templates.
//
// Row conversion is a hot path (a data frame of 10^5 rows goes through it on
// every update): the blanking test runs in C for the value types a frame's
// records hold (text, integers, booleans, floats, None) and calls pandas only
// for values of other types.
#pragma once

#include <nanobind/nanobind.h>

#include <cmath>
#include <string>
#include <vector>

#include "callbacks.hpp"
#include "errors.hpp"
#include "function.hpp"
#include "pyutil.hpp"
#include "types.hpp"

namespace kit::tables {
namespace nb = nanobind;

// ---------------------------------------------------------------- module names

// The names below live in the module's namespace (kit::this_module) and are
// read at call time (kit::global), so that replacing one (a test, or an
// application without pandas) takes effect at once.

// `import <module> as <alias>` guarded by `except ImportError`, recording
// the outcome in `flag`.
inline void import_optional(const char *module_name, const char *alias, const char *flag) {
    PyObject *mod = PyImport_ImportModule(module_name);
    if (!mod) {
        if (!PyErr_ExceptionMatches(PyExc_ImportError)) throw nb::python_error();
        PyErr_Clear();
        set_global(flag, Py_False);
        return;
    }
    nb::object keep = nb::steal(mod);
    set_global(alias, keep);
    set_global(flag, Py_True);
}

// The module's start: the core names it uses (`vuetify`, the data
// dictionary base from `dict_module`, `send_message`, `myprint`), its import
// line through `myprint`, and the guarded import of pandas.
inline void load_module(nb::handle m, const char *dict_module, const char *import_line) {
    bind_this_module(m);
    nb::object core = nb::module_::import_("vl_core");
    set_global("vuetify", core.attr("vuetify"));
    set_global("AutoUpdateDict", nb::module_::import_(dict_module).attr("AutoUpdateDict"));
    set_global("send_message", core.attr("send_message"));
    import_myprint(m, import_line);
    import_optional("pandas", "pd", "PANDAS_AVAILABLE");
}

inline nb::object empty_text() {
    static PyObject *empty = interned("");
    return nb::borrow(empty);
}

// ---------------------------------------------------------------- optional libraries

// What the module globals say of pandas and numpy, read once per conversion.
struct Libraries {
    bool pandas = false;
    bool numpy = false;
    nb::object frame_type;  // pd.DataFrame
    nb::object isna;        // pd.isna
};

inline Libraries libraries(bool module_uses_numpy) {
    Libraries lib;
    lib.pandas = truthy(global("PANDAS_AVAILABLE"));
    if (module_uses_numpy) lib.numpy = truthy(global("NP_AVAILABLE"));
    if (lib.pandas) {
        nb::object pd = global("pd");
        lib.frame_type = pd.attr("DataFrame");
        lib.isna = pd.attr("isna");
    }
    return lib;
}

inline bool is_frame(const Libraries &lib, nb::handle value) {
    return lib.pandas && check(PyObject_IsInstance(value.ptr(), lib.frame_type.ptr()));
}

// frame.reset_index().to_dict("records"): new dictionaries, the index as an
// ordinary key named after it ("index" when it has no name).
inline nb::object frame_records(nb::handle frame) {
    static PyObject *records = interned("records");
    nb::object flat = frame.attr("reset_index")();
    return flat.attr("to_dict")(nb::handle(records));
}

// ---------------------------------------------------------------- blanking

// pandas' missing-value test for a value of a type the fast path does not
// know. A cell holding several values (pandas answers with an array or a
// frame) is never blank: asking for the truth of such an answer would fail.
inline int pandas_says_missing(const Libraries &lib, PyObject *value) {
    PyObject *answer = PyObject_CallOneArg(lib.isna.ptr(), value);
    if (!answer) return -1;
    nb::object keep = nb::steal(answer);
    if (PyBool_Check(answer)) return answer == Py_True;
    if (PyObject_Size(answer) >= 0) return 0;
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return -1;
    PyErr_Clear();
    return PyObject_IsTrue(answer);
}

// Whether a cell becomes an empty string: pandas' missing-value test (when
// pandas is there), else infinity and NaN among floats (when numpy is
// there), else None. 1 blank, 0 kept, -1 error.
inline int is_blank(const Libraries &lib, PyObject *value) {
    if (value == Py_None) return 1;
    PyTypeObject *tp = Py_TYPE(value);
    if (tp == &PyUnicode_Type || tp == &PyLong_Type || tp == &PyBool_Type) return 0;
    if (PyFloat_Check(value)) {
        double d = PyFloat_AS_DOUBLE(value);
        if (std::isnan(d)) return lib.pandas || lib.numpy;
        if (std::isinf(d)) return lib.numpy;
        return 0;
    }
    if (!lib.pandas) return 0;
    if (tp == &PyList_Type || tp == &PyTuple_Type || tp == &PyDict_Type || PyAnySet_Check(value)) return 0;
    Py_INCREF(value);
    int r = pandas_says_missing(lib, value);
    Py_DECREF(value);
    return r;
}

// Blanks the values of one row dictionary in place (a subclass through its
// own item write).
inline void blank_row_in_place(const Libraries &lib, PyObject *row) {
    if (PyDict_CheckExact(row)) {
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (PyDict_Next(row, &pos, &k, &v)) {
            Py_INCREF(k);
            nb::object keep = nb::steal(k);
            if (check(is_blank(lib, v))) check(PyDict_SetItem(row, k, empty_text().ptr()));
        }
        return;
    }
    nb::object items = steal_checked(PyMapping_Items(row));
    for (nb::handle pair : items) {
        PyObject *k = PyTuple_GET_ITEM(pair.ptr(), 0);
        if (check(is_blank(lib, PyTuple_GET_ITEM(pair.ptr(), 1))))
            check(PyObject_SetItem(row, k, empty_text().ptr()));
    }
}

// A new plain dictionary with the row's keys in its order, values blanked.
inline nb::object blanked_copy(const Libraries &lib, PyObject *row) {
    if (PyDict_CheckExact(row)) {
        nb::object fresh = steal_checked(PyDict_Copy(row));
        blank_row_in_place(lib, fresh.ptr());
        return fresh;
    }
    nb::object fresh = steal_checked(PyDict_New());
    nb::object items = steal_checked(PyMapping_Items(row));
    for (nb::handle pair : items) {
        PyObject *v = PyTuple_GET_ITEM(pair.ptr(), 1);
        PyObject *stored = check(is_blank(lib, v)) ? empty_text().ptr() : v;
        check(PyDict_SetItem(fresh.ptr(), PyTuple_GET_ITEM(pair.ptr(), 0), stored));
    }
    return fresh;
}

// Every dictionary of the list blanked in place; other items left alone.
inline void blank_rows_in_place(const Libraries &lib, nb::handle rows) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(rows.ptr()); ++i) {
        nb::object row = nb::borrow(PyList_GET_ITEM(rows.ptr(), i));
        if (PyDict_Check(row.ptr())) blank_row_in_place(lib, row.ptr());
    }
}

// ---------------------------------------------------------------- conversions

// The factory's rows: a frame becomes its records; with `blank`, a list (the
// records included) has its dictionaries blanked in place and stays the very
// list given. Anything else is kept as it is.
inline nb::object factory_rows(const Libraries &lib, nb::handle value, bool blank) {
    nb::object rows = is_frame(lib, value) ? frame_records(value) : nb::borrow(value);
    if (blank && PyList_Check(rows.ptr())) blank_rows_in_place(lib, rows);
    return rows;
}

// The rows of an update: a frame's records blanked; a list copied, each
// dictionary into a new blanked one (the caller's rows stay as they were);
// anything else kept as it is.
inline nb::object update_rows(const Libraries &lib, nb::handle value) {
    if (is_frame(lib, value)) {
        nb::object records = frame_records(value);
        if (PyList_Check(records.ptr())) blank_rows_in_place(lib, records);
        return records;
    }
    if (!PyList_Check(value.ptr())) return nb::borrow(value);
    nb::object source = nb::borrow(value);
    Py_ssize_t n = PyList_GET_SIZE(source.ptr());
    nb::object fresh = steal_checked(PyList_New(0));
    for (Py_ssize_t i = 0; i < n && i < PyList_GET_SIZE(source.ptr()); ++i) {
        nb::object item = nb::borrow(PyList_GET_ITEM(source.ptr(), i));
        nb::object stored = PyDict_Check(item.ptr()) ? blanked_copy(lib, item.ptr()) : item;
        check(PyList_Append(fresh.ptr(), stored.ptr()));
    }
    return fresh;
}

inline bool is_nonempty_list(nb::handle value) {
    return PyList_Check(value.ptr()) && PyList_GET_SIZE(value.ptr()) > 0;
}

// ---------------------------------------------------------------- columns

// A header text from a row key: the key capitalised (first character upper
// case, the rest lower case); a key that is not text is capitalised as its
// text, so that frames with integer column labels still get headers.
inline nb::object column_label(nb::handle column_key) {
    static PyObject *capitalize = interned("capitalize");
    nb::object text = PyUnicode_Check(column_key.ptr()) ? nb::borrow(column_key)
                                                        : steal_checked(PyObject_Str(column_key.ptr()));
    return steal_checked(PyObject_CallMethodNoArgs(text.ptr(), capitalize));
}

// One descriptor per key of the row, in its key order: prop, label,
// sortable False. A first row that is not a dictionary gives no columns.
inline nb::list derived_columns(nb::handle row) {
    static PyObject *prop = interned("prop"), *label = interned("label"), *sortable = interned("sortable");
    nb::list columns;
    if (!PyDict_Check(row.ptr())) return columns;
    nb::object keys = steal_checked(PySequence_List(row.ptr()));
    for (nb::handle k : keys) {
        nb::dict column;
        check(PyDict_SetItem(column.ptr(), prop, k.ptr()));
        check(PyDict_SetItem(column.ptr(), label, column_label(k).ptr()));
        check(PyDict_SetItem(column.ptr(), sortable, Py_False));
        columns.append(column);
    }
    return columns;
}

// The first row of non-empty rows that can be indexed, else nothing.
inline nb::object first_row(nb::handle rows) {
    if (!truthy(rows)) return {};
    if (PyList_Check(rows.ptr()) || PyTuple_Check(rows.ptr()) || PySequence_Check(rows.ptr()))
        if (!PyDict_Check(rows.ptr())) return steal_checked(PySequence_GetItem(rows.ptr(), 0));
    return {};
}

// The factory's columns: the given list when non-empty, else derived from
// the first row, else none.
inline nb::object factory_columns(nb::handle given, nb::handle rows) {
    if (truthy(given)) return nb::borrow(given);
    nb::object first = first_row(rows);
    if (!first.is_valid()) return nb::list();
    return derived_columns(first);
}

// ---------------------------------------------------------------- width style

inline bool has_unit(nb::handle width) {
    if (!PyUnicode_Check(width.ptr())) return false;
    for (const char *unit : {"%", "px", "em", "rem"})
        if (contains(width, unit)) return true;
    return false;
}

inline nb::object css_length(nb::handle width) {
    if (has_unit(width)) return nb::borrow(width);
    return steal_checked(PyUnicode_FromFormat("%Spx", width.ptr()));
}

inline nb::object width_style(nb::handle width, nb::handle style) {
    bool has_width = truthy(width), has_style = truthy(style);
    if (has_width && has_style) {
        if (contains(style, "width")) return nb::borrow(style);
        return steal_checked(PyUnicode_FromFormat("%S; width: %S", style.ptr(), css_length(width).ptr()));
    }
    if (has_width) return steal_checked(PyUnicode_FromFormat("width: %S", css_length(width).ptr()));
    if (!has_style) return nb::str("width: 100%");
    return nb::borrow(style);
}

// ---------------------------------------------------------------- factory helpers

// data[name] = value, and the same object under `name` in data["options"].
inline void set_mirrored(nb::dict data, nb::dict options, const char *name, nb::handle value) {
    check(PyDict_SetItemString(data.ptr(), name, value.ptr()));
    check(PyDict_SetItemString(options.ptr(), name, value.ptr()));
}

// The rows as input selection gives them: the positional rows unless None,
// else the keyword `tableData`, else the keyword `data`, else a new list.
inline nb::object input_rows(nb::handle table_data, nb::dict kw) {
    if (!table_data.is_none()) return nb::borrow(table_data);
    if (has_option(kw, "tableData")) return option(kw, "tableData", Py_None);
    if (has_option(kw, "data")) return option(kw, "data", Py_None);
    return nb::list();
}

// A closure named "table.<locals>.<name>" of the calling module.
inline nb::object closure(const char *name, std::vector<Param> params, std::vector<nb::object> captures,
                          Impl impl, const char *doc = nullptr) {
    return kit::closure(this_module().name, "table", name, std::move(params), std::move(captures), std::move(impl),
                        doc);
}

// The row-click handler: the application callback (when set) gets the event.
inline nb::object row_click_handler(nb::handle callback) {
    return closure("myonrowclick", {arg("event")}, {nb::borrow(callback)}, [](Call &c) -> nb::object {
        nb::handle callback = c.capture(0);
        if (truthy(callback)) callbacks::call(callback, c[0]);
        return nb::none();
    });
}

// The options both tables read in the same order, each with its mirror:
// border (and, for the newer table, its copy `_border`), row_class_name, stripe.
inline void set_leading_options(nb::dict data, nb::dict options, nb::dict kw, bool border_copy) {
    nb::object border = option(kw, "border", Py_False);
    set_mirrored(data, options, "border", border);
    if (border_copy) check(PyDict_SetItemString(data.ptr(), "_border", border.ptr()));
    set_mirrored(data, options, "row_class_name", option(kw, "row_class_name", empty_text()));
    set_mirrored(data, options, "stripe", option(kw, "stripe", Py_False));
}

// _css, show_overflow_tooltip, show_selection, height, width,
// highlight_current_row and fixed_columns, each with its mirror.
inline void set_display_options(nb::dict data, nb::dict options, nb::dict kw) {
    nb::object empty = empty_text();
    set_mirrored(data, options, "_css", option(kw, "_css", empty));
    set_mirrored(data, options, "show_overflow_tooltip", option(kw, "show_overflow_tooltip", Py_False));
    set_mirrored(data, options, "show_selection", option(kw, "show_selection", Py_False));
    set_mirrored(data, options, "height", option(kw, "height", empty));
    set_mirrored(data, options, "width", option(kw, "width", empty));
    set_mirrored(data, options, "highlight_current_row", option(kw, "highlight_current_row", Py_False));
    set_mirrored(data, options, "fixed_columns", option(kw, "fixed_columns", nb::list()));
}

inline void set_layout_options(nb::dict data, nb::dict options, nb::dict kw) {
    set_mirrored(data, options, "testme", option(kw, "testme", empty_text()));
    set_mirrored(data, options, "table_layout", option(kw, "table_layout", nb::str("auto")));
}

inline void set_render_key_and_style(nb::dict data, nb::dict options, nb::dict kw) {
    set_mirrored(data, options, "render_key", nb::int_(0));
    nb::object width = data["width"];
    set_mirrored(data, options, "style", width_style(width, option(kw, "style", empty_text())));
}

// Whether a key is "tableData" (by equality, as a dictionary compares keys).
inline bool is_rows_key(nb::handle k) {
    static PyObject *rows_key = interned("tableData");
    if (k.ptr() == rows_key) return true;
    if (PyUnicode_CheckExact(k.ptr())) return PyUnicode_Compare(k.ptr(), rows_key) == 0;
    return check(PyObject_RichCompareBool(k.ptr(), rows_key, Py_EQ)) != 0;
}

// ---------------------------------------------------------------- commands

// send_message("call_method", {"cid", "method": "eval_js", "args", "script"})
// through the module's `send_message`, read at each call.
inline void send_table_script(nb::handle widget, nb::handle args, const char *script) {
    nb::dict payload;
    payload["cid"] = widget.attr("id");
    payload["method"] = "eval_js";
    payload["args"] = args;
    payload["script"] = script;
    global("send_message")("call_method", payload);
}

struct Commands {
    nb::object set_current, clear_selection, toggle_all_selection;
};

inline Commands table_commands(nb::handle widget) {
    std::vector<nb::object> held{nb::borrow(widget)};
    Commands out;
    out.set_current = closure("setCurrent", {arg("rowIndex")}, held, [](Call &c) -> nb::object {
        nb::dict args;
        args["rowIndex"] = c[0];
        send_table_script(c.capture(0), args,
                          "inner_refs.myTableRef.setCurrentRow(inner_refs.myTableRef.data[rowIndex]);");
        return nb::none();
    });
    out.clear_selection = closure("clearSelection", {}, held, [](Call &c) -> nb::object {
        send_table_script(c.capture(0), nb::dict(), "inner_refs.myTableRef.clearSelection();");
        return nb::none();
    });
    out.toggle_all_selection = closure("toggleAllSelection", {}, held, [](Call &c) -> nb::object {
        send_table_script(c.capture(0), nb::dict(), "inner_refs.myTableRef.toggleAllSelection();");
        return nb::none();
    });
    return out;
}

// Attaches one method to the widget: a callable assigned to a widget stays
// an attribute of the object itself.
inline void attach(nb::handle widget, const char *name, nb::handle fn) {
    check(PyObject_SetAttrString(widget.ptr(), name, fn.ptr()));
}

// ---------------------------------------------------------------- the widget's data

// `widget.data`: the property read, which pushes pending changes first.
inline nb::object widget_data(nb::handle widget) {
    static PyObject *data = interned("data");
    return steal_checked(PyObject_GetAttr(widget.ptr(), data));
}

// `widget.data[name] = value`
inline void write_data(nb::handle widget, const char *name, nb::handle value) {
    set_item(widget_data(widget), name, value);
}

// `mapping.get("render_key", 0) + 1`
inline nb::object next_render_key(nb::handle mapping) {
    static PyObject *render_key = interned("render_key"), *get = interned("get");
    nb::object zero = nb::int_(0), one = nb::int_(1);
    nb::object current = steal_checked(PyObject_CallMethodObjArgs(mapping.ptr(), get, render_key, zero.ptr(), nullptr));
    return steal_checked(PyNumber_Add(current.ptr(), one.ptr()));
}

// `widget.data["render_key"] = widget.data.get("render_key", 0) + 1`
inline void raise_render_key(nb::handle widget) {
    nb::object next = next_render_key(widget_data(widget));
    write_data(widget, "render_key", next);
}

// Whether `updateData` treats its argument as having no rows: a frame's
// `empty`, else the negated truth of the value.
inline bool update_is_empty(const Libraries &lib, nb::handle value) {
    if (is_frame(lib, value)) return truthy(value.attr("empty"));
    return !truthy(value);
}

// The path of `updateData` without rows: no columns, no rows, a new render
// key, and a zero total in the pagination settings when there are some.
inline void clear_rows(nb::handle widget) {
    static PyObject *pagination = interned("pagination"), *total = interned("total");
    write_data(widget, "columns", nb::list());
    write_data(widget, "tableData", nb::list());
    raise_render_key(widget);
    if (check(PySequence_Contains(widget_data(widget).ptr(), pagination))) {
        nb::object settings = steal_checked(PyObject_GetItem(widget_data(widget).ptr(), pagination));
        nb::object zero = nb::int_(0);
        check(PyObject_SetItem(settings.ptr(), total, zero.ptr()));
    }
}

// After rows were written: the columns of their first row (none when they
// are not a non-empty list) and a new render key.
inline void replace_columns(nb::handle widget, nb::handle rows) {
    nb::object columns = is_nonempty_list(rows) ? nb::object(derived_columns(PyList_GET_ITEM(rows.ptr(), 0)))
                                                : nb::object(nb::list());
    write_data(widget, "columns", columns);
    raise_render_key(widget);
}

// Builds the table's own dictionary from a plain copy of the widget's data
// and installs it through the `data` property's setter (a plain assignment
// of `data` would store a data item instead).
inline void install_table_dictionary(nb::handle widget, nb::handle table_dict_class) {
    static PyObject *data = interned("data"), *on_changed = interned("_on_data_changed");
    nb::object current = widget_data(widget);
    nb::object copy = steal_checked(PyDict_New());
    check(PyDict_Merge(copy.ptr(), current.ptr(), 1));
    nb::object callback = steal_checked(PyObject_GetAttr(widget.ptr(), on_changed));
    nb::object table_dict = table_dict_class(callback, copy);
    check(PyObject_GenericSetAttr(widget.ptr(), data, table_dict.ptr()));
}

// The widget object of a table: the template, the table's data and its
// handler table, through the module's `vuetify`.
inline nb::object make_table_widget(const std::string &template_text, nb::dict data, nb::dict handlers) {
    return global("vuetify")(py_text(template_text), nb::arg("data") = data, nb::arg("handlers") = handlers);
}

// The last steps of both factories: the commands, the table's own data
// dictionary, and the five methods attached in their order (`testme` calls
// `updateData` with its argument).
inline void finish_table(nb::handle widget, nb::handle table_dict_class, nb::handle update) {
    Commands commands = table_commands(widget);
    install_table_dictionary(widget, table_dict_class);
    nb::object testme = closure("testme", {arg("new_data")}, {nb::borrow(update)}, [](Call &c) -> nb::object {
        c.capture(0)(c[0]);
        return nb::none();
    });
    attach(widget, "setCurrent", commands.set_current);
    attach(widget, "clearSelection", commands.clear_selection);
    attach(widget, "toggleAllSelection", commands.toggle_all_selection);
    attach(widget, "updateData", update);
    attach(widget, "testme", testme);
}

// ---------------------------------------------------------------- templates

// The opening tag of the table, in three pieces around the attributes in
// which the two tables differ (the border, the text shown without rows).
constexpr const char *kTableOpening =
    "        <el-table\n"
    "            :key=\"data.render_key\"\n"
    "            :data=\"data.tableData\"\n"
    "            :style=\"data.style\"\n"
    "            ref=\"myTableRef\"\n";

constexpr const char *kTableSettings =
    "            :highlight-current-row=\"data.highlight_current_row\"\n"
    "            :table-layout=\"data.table_layout\"\n"
    "            :row-class-name=\"(row, rowIndex) =>{{{{ return invoke_js('row_class_name', row, rowIndex) }}}}\"\n"
    "            :stripe=\"data.stripe\"\n"
    "            :height=\"data.height\"\n"
    "            :show-overflow-tooltip=\"data.show_overflow_tooltip\"\n"
    "            :show-selection=\"data.show_selection\"\n";

constexpr const char *kTableRowClick =
    "            \\@row-click=\"(row, column, event) => onserver('onrowclick', row)\"\n"
    "        >\n";

// The columns of the table: the optional selection column, then one column
// per descriptor, whose cells go through `mycell` when it has a template.
constexpr const char *kColumnsMarkup =
    "            <el-table-column v-if=\"data.show_selection\" type=\"selection\" width=\"55\" />\n"
    "            <el-table-column\n"
    "                v-for=\"col in data.columns\"\n"
    "                :key=\"col.prop\"\n"
    "                :prop=\"col.prop\"\n"
    "                :label=\"col.label\"\n"
    "                :width=\"col.width || ''\"\n"
    "                :fixed=\"col.fixed || false\"\n"
    "                :show-overflow-tooltip=\"col.showOverflowTooltip || data.show_overflow_tooltip\"\n"
    "                :sortable=\"col.sortable || false\"\n"
    "            >\n"
    "                <template #default=\"scope\" v-if=\"col.customTemplate\">\n"
    "                    <mycell :item=\"scope.row\" :code=\"col.customTemplate\"></mycell>\n"
    "                </template>\n"
    "            </el-table-column>\n"
    "        </el-table>\n";

}  // namespace kit::tables
