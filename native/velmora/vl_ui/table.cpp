// The data table: rows from a list of dictionaries or a data frame shown in
// an Element Plus table, with row clicks, current-row and selection commands
// sent to the browser, and cells drawn from templates of their own.
//
// Every table gets its own data-dictionary class whose `tableData` writes
// convert and blank the new rows, derive the columns from the first row and
// raise `render_key`, so that the browser rebuilds the table.
#include <nanobind/nanobind.h>

#include <string>

#include "errors.hpp"
#include "function.hpp"
#include "pyutil.hpp"
#include "tables.hpp"
#include "types.hpp"

namespace nb = nanobind;
namespace tb = kit::tables;
using kit::arg;

namespace {

constexpr const char *kDivOpening = "\n    <div style=\"margin-bottom: 15px;\">\n";
// A table without rows is drawn with a border whatever the caller chose; `data._border` decides
// only once there is at least one row.
constexpr const char *kBorder =
    "            :border=\"(!data.tableData || data.tableData.length === 0) ? true : data._border\"\n";
constexpr const char *kEmptyText = "            :empty-text=\"data.empty_text\"\n";
constexpr const char *kTableTail = "    </div>\n";

// Built on the first call and deliberately never freed, so the returned reference stays valid
// until the process ends, with no destructor run at exit.
const std::string &table_template() {
    // The pieces are joined in markup order: kDivOpening opens the outer div that kTableTail
    // closes, and the attribute pieces have to stay between the table's opening and its columns.
    static const std::string &text =
        *new std::string(std::string(kDivOpening) + tb::kTableOpening + kBorder + tb::kTableSettings + kEmptyText +
                         tb::kTableRowClick + tb::kColumnsMarkup + kTableTail);
    return text;
}

constexpr const char *kTableDoc =
    "创建数据表格\n"
    "\n"
    "参数:\n"
    "    table_data: 行数据，字典列表或 pandas DataFrame（为 None 时取关键字 tableData 或 data）\n"
    "    columns: 列定义列表，缺省时由第一行的键生成\n"
    "    onrowclick: 行点击回调，参数为事件对象\n"
    "    其余关键字: border, stripe, height, width, style, show_selection, empty_text 等显示选项\n"
    "\n"
    "返回:\n"
    "    表格组件对象，带 setCurrent、clearSelection、toggleAllSelection、updateData 方法\n"
    "\n"
    "A table of row dictionaries or of a pandas DataFrame (its index shows as a column:\n"
    "df.to_dict(\"records\") leaves it out). onrowclick(event) gets the clicked row as event.value.\n"
    "t.updateData(rows) shows new rows and makes the columns again from them: assign t.columns\n"
    "after it to keep columns of your own. The show_selection boxes stay in the browser; a column\n"
    "whose customTemplate is an el-checkbox calling onserver('onrowclick', {...item, action: 'pick'})\n"
    "tells Python which rows are picked (the README has the whole column).";

constexpr const char *kUpdateDoc = "用新的行数据（字典列表或 DataFrame）替换表格内容，并重新生成列";

// ---------------------------------------------------------------- the table dictionary

// `super(cls, self).<name>(*args)`: the first class after `cls` in the
// instance's method order that defines `name`, called with the instance.
void call_next_in_mro(nb::handle cls, nb::handle self, PyObject *name, nb::handle a, nb::handle b) {
    // The order is taken from the instance's type, not from `cls`, so subclasses and multiple
    // inheritance resolve as Python's `super` would.
    PyObject *mro = Py_TYPE(self.ptr())->tp_mro;
    // If `cls` is not in the order, `i` stops at `n`, the next loop does not run and the
    // AttributeError at the end is raised.
    Py_ssize_t n = mro ? PyTuple_GET_SIZE(mro) : 0, i = 0;
    while (i < n && PyTuple_GET_ITEM(mro, i) != cls.ptr()) ++i;
    // Starting one past `cls` is what prevents endless recursion into the table's own hook. For an
    // order (S, T, A, object) with `cls` T, `i` stops at 1 and the search begins at 2, with A.
    for (++i; i < n; ++i) {
        auto *klass = reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro, i));
        nb::object ns = kit::steal_checked(PyType_GetDict(klass));
        PyObject *found = nullptr;
        // A missing name is not an error here: `found` stays null and the search moves on. Only a
        // failing lookup raises.
        kit::check(PyDict_GetItemRef(ns.ptr(), name, &found));
        if (!found) continue;
        // The lookup gave a new reference; taking ownership here releases it on every path,
        // including a failed call.
        nb::object fn = nb::steal(found);
        // The function comes straight from a class dictionary and is therefore unbound, so the
        // instance has to be passed explicitly as the first argument.
        PyObject *args[] = {self.ptr(), a.ptr(), b.ptr()};
        kit::steal_checked(PyObject_Vectorcall(fn.ptr(), args, 3, nullptr));
        return;
    }
    kit::raise(PyExc_AttributeError, "'super' object has no attribute '%U'", name);
}

// Writes an item through the parent class, past the table's own `__setitem__`. `write_rows` needs
// this, because an ordinary item write of "tableData" would land in `write_rows` again.
void base_setitem(nb::handle cls, nb::handle self, const char *k, nb::handle value) {
    static PyObject *setitem = kit::interned("__setitem__");
    call_next_in_mro(cls, self, setitem, nb::str(k), value);
}

// Steps of a `tableData` write: the converted rows are stored, and when
// there are some, the columns of the first row and a new render key.
// Rows `updateData` has just converted, on their way through the item
// write: converting them once more would copy every row for nothing.
thread_local PyObject *just_converted = nullptr;

// Shared by the item and attribute hooks. Both call it only for a rows key with a value other than
// None, and the rows are stored under "tableData" either way.
void write_rows(nb::handle cls, nb::handle self, nb::handle value) {
    tb::Libraries lib = tb::libraries(true);
    // Compares identity, not content: only the very list `update_data_impl` announced on this
    // thread skips conversion. The marker holds no reference; the caller's `rows` variable keeps
    // the list alive meanwhile.
    nb::object rows = value.ptr() == just_converted ? nb::borrow(value) : tb::update_rows(lib, value);
    // Cleared before the parent's write, so that a further rows write triggered by it is converted
    // normally.
    just_converted = nullptr;
    base_setitem(cls, self, "tableData", rows);
    // With an empty list, or rows that are not a list, there is no first row to derive from, so
    // the existing columns and render key stay as they are.
    if (!tb::is_nonempty_list(rows)) return;
    base_setitem(cls, self, "columns", tb::derived_columns(PyList_GET_ITEM(rows.ptr(), 0)));
    // Written last, so that when the browser rebuilds the table on the new key, rows and columns
    // are already in place.
    base_setitem(cls, self, "render_key", tb::next_render_key(self));
}

nb::object table_setitem_impl(kit::Call &c) {
    static PyObject *setitem = kit::interned("__setitem__");
    // The arguments are self, key and value; capture 0 is the class defined for this table, needed
    // to find the next one in the method order. Writing None takes the plain path and is stored
    // without conversion.
    if (tb::is_rows_key(c[1]) && !c[2].is_none()) write_rows(c.capture(0), c[0], c[2]);
    else call_next_in_mro(c.capture(0), c[0], setitem, c[1], c[2]);
    return nb::none();
}

nb::object table_setattr_impl(kit::Call &c) {
    static PyObject *setattr = kit::interned("__setattr__");
    // An attribute write of the rows becomes an item write, so `d.tableData = rows` and
    // `d["tableData"] = rows` have the same effect. Other names go to the parent's `__setattr__`.
    if (tb::is_rows_key(c[1]) && !c[2].is_none()) write_rows(c.capture(0), c[0], c[2]);
    else call_next_in_mro(c.capture(0), c[0], setattr, c[1], c[2]);
    return nb::none();
}

// class TableAutoUpdateDict(AutoUpdateDict), defined anew for every table.
nb::object make_table_dict_class() {
    const std::string qualname = "table.<locals>.TableAutoUpdateDict";
    nb::str module(kit::this_module().name.c_str());
    // Capture 0 starts as None because the class cannot exist before the functions in its
    // namespace do; it is filled in once the class is made.
    nb::object setitem = kit::class_function(qualname, module, "__setitem__",
                                             {arg("self"), arg("key"), arg("value")}, table_setitem_impl,
                                             "写入 tableData 时转换行数据、重新生成列并刷新表格", {nb::none()});
    nb::object setattr = kit::class_function(qualname, module, "__setattr__",
                                             {arg("self"), arg("name"), arg("value")}, table_setattr_impl,
                                             "属性方式写入 tableData 时与项写入相同", {nb::none()});
    nb::dict ns;
    ns["__setitem__"] = setitem;
    ns["__setattr__"] = setattr;
    nb::object cls = kit::new_class("TableAutoUpdateDict", kit::global("AutoUpdateDict"), ns, qualname, module);
    // Both captures must be set before an instance is written to. With None still in place, the
    // method order search would find no match and raise AttributeError.
    kit::set_capture(setitem, 0, cls);
    kit::set_capture(setattr, 0, cls);
    return cls;
}

// ---------------------------------------------------------------- updateData

nb::object update_data_impl(kit::Call &c) {
    nb::handle widget = c.capture(0), new_data = c[0];
    tb::Libraries lib = tb::libraries(true);
    // Empty input is settled here: the rows are cleared and neither the conversion nor the column
    // replacement below runs.
    if (tb::update_is_empty(lib, new_data)) {
        tb::clear_rows(widget);
        return nb::none();
    }
    nb::object rows = tb::update_rows(lib, new_data);
    // Only a list is announced as converted; for another result the marker stays null and
    // `write_rows` runs its own conversion.
    just_converted = PyList_Check(rows.ptr()) ? rows.ptr() : nullptr;
    try {
        tb::write_data(widget, "tableData", rows);
    } catch (...) {
        // A marker left behind would outlive `rows`. A later object at the same address would then
        // pass for converted rows and be stored raw.
        just_converted = nullptr;
        throw;
    }
    // Repeated for the case where the write never reached `write_rows`, which otherwise clears the
    // marker itself.
    just_converted = nullptr;
    tb::replace_columns(widget, rows);
    return nb::none();
}

// ---------------------------------------------------------------- the factory

nb::dict table_data_dict(nb::handle table_data, nb::dict kw) {
    nb::dict data, options;
    // `data` holds this same dictionary, not a copy, so what the later steps add to `options` also
    // shows up under `data["options"]`.
    data["options"] = options;
    tb::set_leading_options(data, options, kw, true);
    tb::Libraries lib = tb::libraries(true);
    tb::set_mirrored(data, options, "tableData", tb::factory_rows(lib, tb::input_rows(table_data, kw), tb::Missing::blank));
    tb::set_display_options(data, options, kw);
    // The hyphenated spelling wins: {"empty-text": "A", "empty_text": "B"} shows "A". With neither
    // given the text is "No Data".
    nb::object empty_rows_text = kit::has_option(kw, "empty-text")
                                     ? kit::option(kw, "empty-text", Py_None)
                                     : kit::option(kw, "empty_text", nb::str("No Data"));
    tb::set_mirrored(data, options, "empty_text", empty_rows_text);
    tb::set_layout_options(data, options, kw);
    tb::set_render_key_and_style(data, options, kw);
    return data;
}

nb::object table_impl(kit::Call &c) {
    nb::dict kw = c.varkwargs(1);
    // `data` is still a plain dictionary while it is being filled, so none of these writes sets
    // off the row conversion hooks.
    nb::dict data = table_data_dict(c[0], kw);
    tb::warn_unless_rows(data["tableData"]);
    nb::dict handlers;
    handlers["onrowclick"] = tb::row_click_handler(kit::option(kw, "onrowclick", Py_None));
    // Has to follow `table_data_dict`, because missing columns are derived from the rows already
    // converted there, not from the caller's input.
    data["columns"] = tb::factory_columns(kit::option(kw, "columns", nb::list()), data["tableData"]);
    nb::object widget = tb::make_table_widget(table_template(), data, handlers);
    // The widget is captured by the closure, so it must be created first; `update_data_impl` reads
    // it back as capture 0.
    nb::object update = tb::closure("updateData", {arg("new_data")}, {widget}, update_data_impl, kUpdateDoc);
    // The class is made per call because its two hooks capture the class itself.
    tb::finish_table(widget, make_table_dict_class(), update);
    return widget;
}

}  // namespace

NB_MODULE(table, m) {
    tb::load_module(m, "vl_core.vuetify", "this is module table");
    tb::import_optional("numpy", "np", "NP_AVAILABLE");
    kit::def(m, "table", {arg("table_data", nb::none()), kit::var_kwargs("kwargs")}, table_impl, kTableDoc);
}
