// The older data table: the rows as given (nothing blanked) in an Element
// Plus table with a pagination control below it. The control reports the
// page or page size the user picks to `onpagechange`; the widget never
// slices rows into pages itself, `updateData` brings the rows of a page
// together with the total and the current page.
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

constexpr const char *kDivOpening = "\n    <div>\n";
constexpr const char *kBorder = "            :border=\"data.border\"\n";

constexpr const char *kPagination =
    "        <!-- 分页组件 -->\n"
    "        <div style=\"margin-top: 16px; display: flex; justify-content: flex-end;\">\n"
    "            <el-pagination\n"
    "                v-model:current-page=\"data.pagination.current_page\"\n"
    "                v-model:page-size=\"data.pagination.page_size\"\n"
    "                :page-sizes=\"data.pagination.page_sizes\"\n"
    "                :layout=\"data.pagination.layout\"\n"
    "                :total=\"data.pagination.total\"\n"
    "                :background=\"data.pagination.background\"\n"
    "                :hide-on-single-page=\"data.pagination.hide_on_single_page\"\n"
    "                \\@size-change=\"(size) => onserver('onpagechange', { type: 'size', value: size })\"\n"
    "                \\@current-change=\"(current) => onserver('onpagechange', { type: 'current', value: current })\"\n"
    "            />\n"
    "        </div>\n"
    "    </div>\n";

const std::string &table_template() {
    static const std::string &text = *new std::string(std::string(kDivOpening) + tb::kTableOpening + kBorder +
                                                      tb::kTableSettings + tb::kTableRowClick +
                                                      tb::kColumnsMarkup + kPagination);
    return text;
}

constexpr const char *kTableDoc =
    "创建带分页的数据表格\n"
    "\n"
    "参数:\n"
    "    table_data: 行数据，字典列表或 pandas DataFrame（为 None 时取关键字 tableData 或 data）\n"
    "    pagination: 分页设置字典（total, page_size, current_page, page_sizes, layout, background,\n"
    "        hide_on_single_page），缺少的键取同名关键字参数或默认值\n"
    "    onrowclick: 行点击回调，参数为事件对象\n"
    "    onpagechange: 翻页或改变每页条数时的回调，参数为 {type, value}\n"
    "\n"
    "返回:\n"
    "    表格组件对象，带 setCurrent、clearSelection、toggleAllSelection、updateData 方法";

constexpr const char *kUpdateDoc = "替换表格的行数据，并写入分页的总条数（默认为行数）和当前页";

// ---------------------------------------------------------------- the table dictionary

void store(nb::handle self, const char *k, nb::handle value) {
    nb::str name(k);
    kit::check(PyObject_SetItem(self.ptr(), name.ptr(), value.ptr()));
}

// Runs after every item write: rows written as `tableData` bring the
// columns of their first row and a new render key; a frame is first stored
// as its records (which runs this hook for them).
nb::object on_item_set_impl(kit::Call &c) {
    nb::handle self = c[0], value = c[2];
    if (!tb::is_rows_key(c[1]) || value.is_none()) return nb::none();
    tb::Libraries lib = tb::libraries(false);
    nb::object rows = nb::borrow(value);
    if (tb::is_frame(lib, value)) {
        // an empty frame shows no rows; left in place it would reach the
        // browser as a value no table can show
        rows = kit::truthy(value.attr("empty")) ? nb::object(nb::list())
                                                : tb::frame_records(lib, value, tb::Missing::keep);
        store(self, "tableData", rows);
    } else if (PyList_Check(value.ptr())) {
        tb::convert_rows_in_place(lib, value, tb::Missing::keep);
    }
    if (!tb::is_nonempty_list(rows)) return nb::none();
    store(self, "columns", tb::derived_columns(PyList_GET_ITEM(rows.ptr(), 0)));
    store(self, "render_key", tb::next_render_key(self));
    return nb::none();
}

// class TableAutoUpdateDict(AutoUpdateDict), defined anew for every table.
nb::object make_table_dict_class() {
    const std::string qualname = "table.<locals>.TableAutoUpdateDict";
    nb::str module(kit::this_module().name.c_str());
    nb::dict ns;
    ns["_on_item_set"] = kit::class_function(qualname, module, "_on_item_set",
                                             {arg("self"), arg("key"), arg("value")}, on_item_set_impl,
                                             "写入 tableData 后重新生成列并刷新表格");
    return kit::new_class("TableAutoUpdateDict", kit::global("AutoUpdateDict"), ns, qualname, module);
}

// ---------------------------------------------------------------- handlers and updateData

// The page-change payload handed to `onpagechange`: what the event carries
// (its `_data` items "value" or "data", its `value`, its `data`), or the
// event itself when it is a non-empty dictionary, else an empty dictionary.
nb::object page_change_payload(nb::handle event) {
    static PyObject *private_data = kit::interned("_data"), *value = kit::interned("value"), *data = kit::interned("data");
    PyObject *found = nullptr;
    if (kit::check(PyObject_GetOptionalAttr(event.ptr(), private_data, &found))) {
        nb::object carried = nb::steal(found);
        for (PyObject *name : {value, data}) {
            if (!kit::contains(carried, name)) continue;
            nb::object item = kit::steal_checked(PyObject_GetItem(carried.ptr(), name));
            if (kit::truthy(item)) return item;
        }
        return nb::dict();
    }
    for (PyObject *name : {value, data}) {
        if (!kit::check(PyObject_GetOptionalAttr(event.ptr(), name, &found))) continue;
        nb::object item = nb::steal(found);
        if (kit::truthy(item)) return item;
    }
    if (PyDict_Check(event.ptr()) && PyDict_GET_SIZE(event.ptr()) > 0) return nb::borrow(event);
    return nb::dict();
}

// len(rows) as a Python int. Through a Py_ssize_t: a length past the range
// of int would otherwise wrap to -1 and pass for an error that was never set.
nb::object length_of(nb::handle rows) {
    Py_ssize_t n = PyObject_Size(rows.ptr());
    if (n < 0) throw nb::python_error();
    return nb::steal(kit::check(PyLong_FromSsize_t(n)));
}

// widget.data["pagination"][name] = value
void set_pagination(nb::handle widget, const char *name, nb::handle value) {
    static PyObject *pagination = kit::interned("pagination");
    nb::object settings = kit::steal_checked(PyObject_GetItem(tb::widget_data(widget).ptr(), pagination));
    nb::str k(name);
    kit::check(PyObject_SetItem(settings.ptr(), k.ptr(), value.ptr()));
}

// A page number or page size the browser may report: an integer from 1 on.
constexpr long long kLargestPage = 1000000000;

bool is_page_number(nb::handle value) {
    if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr())) return false;
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (n == -1 && PyErr_Occurred()) throw nb::python_error();
    return !overflow && n >= 1 && n <= kLargestPage;
}

// The page or page size the user picked is kept with the pagination
// settings: the component is sent again after every handler, and with the
// old numbers the control would jump back to them.
void keep_page_choice(nb::handle widget, nb::handle payload) {
    static PyObject *type = kit::interned("type"), *value = kit::interned("value");
    if (!PyDict_Check(payload.ptr())) return;
    PyObject *kind = nullptr, *number = nullptr;
    if (!kit::check(PyDict_GetItemRef(payload.ptr(), type, &kind))) return;
    nb::object keep_kind = nb::steal(kind);
    if (!kit::check(PyDict_GetItemRef(payload.ptr(), value, &number))) return;
    nb::object keep_number = nb::steal(number);
    if (!is_page_number(keep_number)) return;
    if (kit::equals(keep_kind, nb::str("current"))) set_pagination(widget, "current_page", keep_number);
    else if (kit::equals(keep_kind, nb::str("size"))) set_pagination(widget, "page_size", keep_number);
}

// Captures: the callback, the widget (set once the widget exists).
nb::object page_change_handler(nb::handle callback) {
    return tb::closure("myonpagechange", {arg("event")}, {nb::borrow(callback), nb::none()},
                       [](kit::Call &c) -> nb::object {
                           nb::handle callback = c.capture(0), widget = c.capture(1);
                           nb::object payload = page_change_payload(c[0]);
                           if (!widget.is_none()) keep_page_choice(widget, payload);
                           if (!kit::truthy(callback)) return nb::none();
                           kit::callbacks::call(callback, payload);
                           return nb::none();
                       });
}

nb::object update_data_impl(kit::Call &c) {
    nb::handle widget = c.capture(0), new_data = c[0], total = c[1], current_page = c[2];
    tb::Libraries lib = tb::libraries(false);
    if (tb::update_is_empty(lib, new_data)) {
        tb::clear_rows(widget);
        return nb::none();
    }
    nb::object rows = tb::factory_rows(lib, new_data, tb::Missing::keep);
    tb::write_data(widget, "tableData", rows);
    tb::replace_columns(widget, rows);
    nb::object count = total.is_none() ? length_of(rows) : nb::borrow(total);
    set_pagination(widget, "total", count);
    if (!current_page.is_none()) set_pagination(widget, "current_page", current_page);
    return nb::none();
}

// ---------------------------------------------------------------- the factory

// The seven pagination settings, each from the `pagination` dictionary, else
// the keyword of the same name, else its default.
nb::dict pagination_settings(nb::dict kw, nb::handle rows) {
    static PyObject *get = kit::interned("get");
    nb::object given = kit::option(kw, "pagination", nb::dict());
    nb::object count = length_of(rows);
    nb::list sizes;
    for (int size : {10, 20, 30, 50, 100}) sizes.append(size);
    struct Setting {
        const char *name;
        nb::object fallback;
    };
    const Setting settings[] = {
        {"total", count},
        {"page_size", nb::int_(10)},
        {"current_page", nb::int_(1)},
        {"page_sizes", sizes},
        {"layout", nb::str("prev, pager, next, jumper, ->, total, sizes")},
        {"background", nb::bool_(false)},
        {"hide_on_single_page", nb::bool_(true)},
    };
    nb::dict out;
    for (const Setting &s : settings) {
        nb::str name(s.name);
        nb::object keyword = kit::option(kw, s.name, s.fallback);
        out[name] = kit::steal_checked(
            PyObject_CallMethodObjArgs(given.ptr(), get, name.ptr(), keyword.ptr(), nullptr));
    }
    return out;
}

nb::dict table_data_dict(nb::handle table_data, nb::dict kw) {
    nb::dict data, options;
    data["options"] = options;
    tb::set_leading_options(data, options, kw, false);
    tb::Libraries lib = tb::libraries(false);
    nb::object rows = tb::factory_rows(lib, tb::input_rows(table_data, kw), tb::Missing::keep);
    tb::set_mirrored(data, options, "tableData", rows);
    tb::set_display_options(data, options, kw);
    tb::set_layout_options(data, options, kw);
    tb::set_mirrored(data, options, "pagination", pagination_settings(kw, rows));
    tb::set_render_key_and_style(data, options, kw);
    return data;
}

nb::object table_impl(kit::Call &c) {
    nb::dict kw = c.varkwargs(1);
    nb::dict data = table_data_dict(c[0], kw);
    tb::warn_unless_rows(data["tableData"]);
    nb::dict handlers;
    handlers["onrowclick"] = tb::row_click_handler(kit::option(kw, "onrowclick", Py_None));
    nb::object on_page_change = page_change_handler(kit::option(kw, "onpagechange", Py_None));
    handlers["onpagechange"] = on_page_change;
    data["columns"] = tb::factory_columns(kit::option(kw, "columns", nb::list()), data["tableData"]);
    nb::object widget = tb::make_table_widget(table_template(), data, handlers);
    kit::set_capture(on_page_change, 1, widget);
    nb::object update = tb::closure(
        "updateData", {arg("new_data"), arg("total", nb::none()), arg("current_page", nb::none())}, {widget},
        update_data_impl, kUpdateDoc);
    tb::finish_table(widget, make_table_dict_class(), update);
    return widget;
}

}  // namespace

NB_MODULE(ledgeralt, m) {
    tb::load_module(m, "vl_core.template", "this is module ledgeralt");
    nb::object factory =
        kit::def(m, "table", {arg("table_data", nb::none()), kit::var_kwargs("kwargs")}, table_impl, kTableDoc);
    m.attr("testme") = factory;
}
