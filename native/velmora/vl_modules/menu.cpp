// The menu data of the sidebar, read from the application's pages folder:
// which pages and folders there are, their titles, order and visibility.
// Page scripts are only read as text here, never run.
//
// File-system work goes through Python's os and io so that paths, listing
// order and the texts of errors (which the messages carry) are Python's.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "callbacks.hpp"
#include "errors.hpp"
#include "function.hpp"
#include "pyutil.hpp"
#include "uses.hpp"

namespace nb = nanobind;

namespace {

using kit::contains;
using kit::text_of;
using kit::truthy;

// ---- small Python helpers ----

nb::module_ os_module() { return nb::module_::import_("os"); }

nb::object path_join(nb::handle a, nb::handle b) { return os_module().attr("path").attr("join")(a, b); }

// The os.path call answers False for a missing path instead of raising, so callers need no
// separate existence check.
bool is_file(nb::handle p) { return os_module().attr("path").attr("isfile")(p).is(Py_True); }

bool is_dir(nb::handle p) { return os_module().attr("path").attr("isdir")(p).is(Py_True); }

nb::object list_dir(nb::handle p) { return os_module().attr("listdir")(p); }

// Only the last extension goes: "sales.v2.py" becomes "sales.v2".
nb::object file_stem(nb::handle name) { return os_module().attr("path").attr("splitext")(name)[0]; }

bool ends_with(nb::handle name, const char *suffix) { return truthy(name.attr("endswith")(suffix)); }


// The whole file as UTF-8 text (strict, universal line ends), closed after.
nb::object read_text(nb::handle path) {
    // Opening happens before the try block: if it fails there is no file to close and the error
    // goes straight to the caller.
    nb::object file = nb::module_::import_("io").attr("open")(path, nb::arg("encoding") = "utf-8");
    try {
        nb::object text = file.attr("read")();
        file.attr("close")();
        return text;
    } catch (...) {
        // Any pending Python error is set aside while close runs, and a failure of close itself is
        // dropped, so the error that leaves is the one that interrupted the read.
        PyObject *saved = PyErr_GetRaisedException();
        PyObject *r = PyObject_CallMethod(file.ptr(), "close", nullptr);
        if (r) Py_DECREF(r);
        else PyErr_Clear();
        PyErr_SetRaisedException(saved);
        throw;
    }
}

// ---- order keys ----

struct SortKey {
    // Infinity for anything that is not a finite number, which puts such names after all the
    // numbered ones.
    double number;
    nb::object text;
};

// The number decides first and the text breaks ties. With (2, "002") and (10, "010") the 2 comes
// first, although "10" sorts before "2" as plain text. Two names without a number are both at
// infinity, so their texts are compared by code point. NaN would break the ordering that the sort
// relies on; text_order_key keeps it out.
bool key_less(const SortKey &a, const SortKey &b) {
    if (a.number != b.number) return a.number < b.number;
    return PyUnicode_Compare(a.text.ptr(), b.text.ptr()) < 0;
}

// An optional sign, digits with an optional point, an optional exponent:
// the whole text, nothing else (no inf, nan, underscores or other digits).
bool is_decimal_number(const std::string &s) {
    // The position is shared with the digits lambda, which moves it past a run of digits and
    // returns the length of that run.
    std::size_t i = 0, n = s.size();
    auto digits = [&] {
        std::size_t start = i;
        while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
        return i - start;
    };
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    // Digits on both sides of the point are counted together, so "5." and ".5" pass while "." and
    // "+" are refused with a count of zero.
    std::size_t mantissa = digits();
    if (i < n && s[i] == '.') {
        ++i;
        mantissa += digits();
    }
    if (mantissa == 0) return false;
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
        // An exponent mark needs at least one digit after it: "1e3" passes, "1e" and "1e+" do not.
        if (digits() == 0) return false;
    }
    // Left-over characters make it text, as in "1.2.3", where the scan stops at the second point.
    return i == n;
}

// Turns an order text into its key. " 7 " gives (7, "007"), "1.50" gives (1.5, "1.5") and "about"
// gives (infinity, "about"). Blanks around a number are ignored, while a text that is no number
// keeps them in its key.
SortKey text_order_key(nb::handle text) {
    SortKey other{std::numeric_limits<double>::infinity(), nb::borrow(text)};
    nb::object stripped = text.attr("strip")();
    Py_ssize_t size = 0;
    const char *utf8 = PyUnicode_AsUTF8AndSize(stripped.ptr(), &size);
    if (!utf8) {
        PyErr_Clear();  // lone surrogates: not a number
        return other;
    }
    std::string s(utf8, static_cast<std::size_t>(size));
    if (!is_decimal_number(s)) return other;
    double value = PyOS_string_to_double(s.c_str(), nullptr, nullptr);
    // -1.0 is both the error signal and the proper value of "-1", so only a pending Python error
    // tells them apart.
    if (value == -1.0 && PyErr_Occurred()) throw nb::python_error();
    // A well-formed number can still overflow: "1e999" converts to infinity and is then ordered by
    // its original text.
    if (!std::isfinite(value)) return other;
    // The width of three is a minimum and includes the sign: "-5" becomes "-05" and "1e3" becomes
    // "1000". Formatting as an integer is what drops the ".0".
    if (std::floor(value) == value) {
        // whole numbers: zero-padded to three places ("03d"), so 7, 007 and 7.0 tie
        nb::object whole = kit::steal_checked(PyLong_FromDouble(value));
        nb::object padded = kit::steal_checked(PyObject_Format(whole.ptr(), nb::str("03d").ptr()));
        return {value, padded};
    }
    // The repr is the shortest text that reads back as the same float, so different spellings of
    // one fraction, such as "2.5" and "2.50", get equal keys.
    nb::object as_float = kit::steal_checked(PyFloat_FromDouble(value));
    return {value, kit::steal_checked(PyObject_Repr(as_float.ptr()))};
}

SortKey order_key(nb::handle order_name) {
    if (PyUnicode_Check(order_name.ptr())) return text_order_key(order_name);
    // In Python bool is a subclass of int, so it has to be excluded by hand; True is then ordered
    // as the text "True" instead of as a number.
    bool number = (PyLong_Check(order_name.ptr()) && !PyBool_Check(order_name.ptr())) ||
                  PyFloat_Check(order_name.ptr());
    if (number) return text_order_key(text_of(order_name));
    return {std::numeric_limits<double>::infinity(), text_of(order_name)};
}

// The Python form of the key. A tuple compares number first and text second, so sorting by it in
// Python gives the same order as key_less does here: "7" becomes (7.0, "007").
nb::object normalize_order_name(kit::Call &c) {
    SortKey key = order_key(c[0]);
    return nb::make_tuple(nb::float_(key.number), key.text);
}

// ---- page headers ----

struct HeaderPatterns {
    nb::object block, title, order_name, hidden;
};

// The positions are fixed by the capture list of extract_yaml_header at the bottom of the module,
// where 0 is the module itself. Both places have to change together.
HeaderPatterns header_patterns(const kit::Call &c) {
    return {nb::borrow(c.capture(1)), nb::borrow(c.capture(2)), nb::borrow(c.capture(3)),
            nb::borrow(c.capture(4))};
}

// No match is reported as an invalid object, not as Python None, so callers test is_valid(). A
// match that is empty after stripping is still valid.
nb::object first_group_stripped(nb::handle pattern, nb::handle text) {
    nb::object match = pattern.attr("search")(text);
    if (match.is_none()) return {};
    return match.attr("group")(1).attr("strip")();
}

// The three keys are searched for only inside the first quoted block, so a "title:" further down
// in the script has no effect. A file without a block and a block without known keys both give
// None.
nb::object header_record(const HeaderPatterns &p, nb::handle file_path) {
    nb::object content = read_text(file_path);
    nb::object header = first_group_stripped(p.block, content);
    if (!header.is_valid()) return nb::none();
    nb::dict record;
    if (nb::object title = first_group_stripped(p.title, header); title.is_valid()) record["title"] = title;
    if (nb::object order = first_group_stripped(p.order_name, header); order.is_valid())
        record["order_name"] = order;
    // The pattern ignores case, so "True" can arrive here and is lowered before the comparison.
    // "hidden: false" is stored as False and still counts as a found key.
    if (nb::object hidden = first_group_stripped(p.hidden, header); hidden.is_valid())
        record["hidden"] = nb::bool_(kit::equals(hidden.attr("lower")(), "true"));
    if (record.size() == 0) return nb::none();
    return record;
}

// An error that kit::is_ordinary accepts is printed and answered with None, which callers treat
// like a page without a header. Other errors pass through.
nb::object extract_yaml_header(kit::Call &c) {
    try {
        return header_record(header_patterns(c), c[0]);
    } catch (nb::python_error &e) {
        if (!kit::is_ordinary(e)) throw;
        kit::builtin_print()(nb::str("解析文件头部信息时出错: ") + text_of(e.value()));
        return nb::none();
    }
}

// ---- the pages folder ----

struct PageEntry {
    nb::object order, title, route;
    // Filled in by sort_pages. Until then its text is a null object, which key_less must not be
    // given.
    SortKey key;
};

struct FolderEntry {
    nb::object order, display;
    // Page title to route, inserted in menu order; the dictionary keeps that order.
    nb::dict pages;
    SortKey key;
};

// An unset variable and an empty one are treated alike: both lead to "./pages", relative to the
// working directory.
nb::object default_pages_path() {
    nb::object dir = os_module().attr("environ").attr("get")("userscript_dir", "");
    if (truthy(dir)) return path_join(dir, nb::str("pages"));
    return nb::str("./pages");
}

// Title, order text and visibility of one page from its header; a failure
// here leaves what was set and lists the page.
bool apply_header(nb::handle module, nb::handle file, PageEntry &page) {
    try {
        // Looked up on the module at each call, so a function put in its place from Python is the
        // one used. False as the result of apply_header means the page is hidden and the caller
        // drops it.
        nb::object header = module.attr("extract_yaml_header")(file);
        if (!truthy(header)) return true;
        if (contains(header, "title")) page.title = header["title"];
        if (contains(header, "order_name")) page.order = header["order_name"];
        if (contains(header, "hidden") && truthy(header["hidden"])) return false;
        return true;
    } catch (nb::python_error &e) {
        if (!kit::is_ordinary(e)) throw;
        kit::builtin_print()(nb::str("读取 ") + text_of(file) + nb::str(" 头部信息时出错: ") + text_of(e.value()));
        return true;
    }
}

// Keys are computed once per page before sorting, not at each comparison. The sort is stable, so
// pages with equal keys, such as orders "7" and "007", stay in the order of the directory listing.
void sort_pages(std::vector<PageEntry> &pages) {
    for (auto &p : pages) p.key = order_key(p.order);
    std::stable_sort(pages.begin(), pages.end(),
                     [](const PageEntry &a, const PageEntry &b) { return key_less(a.key, b.key); });
}

std::vector<PageEntry> root_pages(nb::handle module, nb::handle pages_path) {
    std::vector<PageEntry> pages;
    for (nb::handle name : list_dir(pages_path)) {
        if (!ends_with(name, ".py") || kit::equals(name, "__init__.py")) continue;
        nb::object file = path_join(pages_path, name);
        // A directory can also have a name ending in ".py"; it is not a page.
        if (!is_file(file)) continue;
        nb::object stem = file_stem(name);
        // Title, order and route all start as the file name without its extension: "about.py"
        // gives "about" three times. The header may replace the title and the order, never the
        // route.
        PageEntry page{stem, stem, stem, {}};
        if (apply_header(module, file, page)) pages.push_back(std::move(page));
    }
    sort_pages(pages);
    return pages;
}

// A display name has to be usable as a key; a list or mapping from YAML
// shows as its text.
nb::object display_name(nb::handle alias) {
    // An unhashable value sets a Python error, which has to be cleared before further Python calls
    // are made.
    if (PyObject_Hash(alias.ptr()) == -1) {
        PyErr_Clear();
        return text_of(alias);
    }
    return nb::borrow(alias);
}

void apply_folder_yaml(nb::handle folder, FolderEntry &entry) {
    nb::object yaml_path = path_join(folder, nb::str("folder.yaml"));
    if (!is_file(yaml_path)) return;
    try {
        nb::object text = read_text(yaml_path);
        // Imported only once a folder.yaml has been found, so folders without one do not need the
        // yaml package.
        nb::object config = nb::module_::import_("yaml").attr("safe_load")(text);
        if (!PyDict_Check(config.ptr())) return;  // empty, null or no mapping: nothing to take
        if (contains(config, "alias")) entry.display = display_name(config["alias"]);
        if (contains(config, "order_name")) {
            nb::object order = config["order_name"];
            // YAML reads "order_name: 3" as an integer. Its text "3" is kept here, and order_key
            // later turns that into (3, "003").
            entry.order = PyUnicode_Check(order.ptr()) ? order : text_of(order);
        }
    } catch (nb::python_error &e) {
        if (!kit::is_ordinary(e)) throw;
        kit::builtin_print()(nb::str("读取 ") + text_of(yaml_path) + nb::str(" 时出错: ") + text_of(e.value()));
    }
}

std::vector<PageEntry> folder_pages(nb::handle module, nb::handle folder, nb::handle dir_name) {
    std::vector<PageEntry> pages;
    for (nb::handle name : list_dir(folder)) {
        if (!ends_with(name, ".py")) continue;
        nb::object file = path_join(folder, name);
        nb::object stem = file_stem(name);
        // Built from the directory name on disk, not from the alias: sales.py in reports has the
        // route "reports/sales" whatever the folder is shown as.
        nb::object route = nb::borrow(dir_name) + nb::str("/") + stem;
        PageEntry page{stem, stem, route, {}};
        if (apply_header(module, file, page)) pages.push_back(std::move(page));
    }
    sort_pages(pages);
    return pages;
}

std::vector<FolderEntry> folders(nb::handle module, nb::handle pages_path) {
    std::vector<FolderEntry> out;
    for (nb::handle name : list_dir(pages_path)) {
        nb::object folder = path_join(pages_path, name);
        if (!is_dir(folder)) continue;
        if (truthy(name.attr("startswith")(".")) || kit::equals(name, "vl_system")) continue;
        FolderEntry entry{nb::borrow(name), nb::borrow(name), nb::dict(), {}};
        apply_folder_yaml(folder, entry);
        std::vector<PageEntry> pages = folder_pages(module, folder, name);
        // A folder that is empty or has only hidden pages does not appear in the menu.
        if (pages.empty()) continue;
        // Titles are the keys, so of two pages with the same title the later route is kept, at the
        // place of the first.
        for (auto &p : pages) entry.pages[p.title] = p.route;
        // The key is taken only now because apply_folder_yaml may have replaced the order, which
        // starts as the directory name.
        entry.key = order_key(entry.order);
        out.push_back(std::move(entry));
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const FolderEntry &a, const FolderEntry &b) { return key_less(a.key, b.key); });
    return out;
}

// Returns a dictionary from folder display name to its {title: route} dictionary, and a list of
// (title, route) pairs for the root pages. Both are filled in sorted order, which is the order in
// which create_sidebar draws them.
nb::object build_simple_menu(kit::Call &c) {
    nb::handle module = c.capture(0);
    nb::dict menu_dict;
    nb::list root_files;
    nb::object pages_path = c[0].is_none() ? default_pages_path() : nb::borrow(c[0]);
    nb::object path = os_module().attr("path");
    // A missing path, or one that is not a directory, yields the empty pair; listing it would
    // raise.
    if (!truthy(path.attr("exists")(pages_path)) || !is_dir(pages_path))
        return nb::make_tuple(menu_dict, root_files);
    for (auto &page : root_pages(module, pages_path)) root_files.append(nb::make_tuple(page.title, page.route));
    for (auto &folder : folders(module, pages_path)) menu_dict[folder.display] = folder.pages;
    return nb::make_tuple(menu_dict, root_files);
}

// ---- the sidebar ----
//
// A "Home" row, a row per root page and a collapse panel per folder, inside
// the shared left sidebar. Clicking a row highlights it, takes the highlight
// off the row clicked before and opens the row's page. Everything reached
// through `vl` is looked up at each call.

const char *const kModuleName = "velmora.vl_modules.menu";

// The backslash before @click stays in the stored text: the front end reads
// it as the event attribute.
const char *const kRowTemplate =
    "\n"
    "          <el-row :style=\"data.style\" type=\"flex\" :align=\"data.align || undefined\" class=\"myitem\"\n"
    "          \\@click=\"onserver('onclick')\"\n"
    "          >\n"
    "          <el-text class=\"mx-1\" v-if=\"data.prefix\">{{data.prefix}}</el-text>\n"
    "          </el-row>\n"
    "    ";

const char *const kRowCss =
    "\n"
    "    .myitem.el-row{\n"
    "        padding:7px 10px;\n"
    "        margin:1px;\n"
    "        border-radius: 8px;\n"
    "    }\n"
    "\n"
    "    .myitem.el-row:hover {\n"
    "        background-color: #f2f3f5;\n"
    "        color: #409eff;\n"
    "        cursor: pointer;\n"
    "        transition: all 0.3s ease;\n"
    "    }\n"
    "\n"
    "    .myitem.el-row:active {\n"
    "        color: red;\n"
    "    }\n"
    "    ";

const char *const kHighlighted = "background-color: #f2f3f5;";
const char *const kNotHighlighted = "background-color: initial;";
const char *const kFolderHeaderStyle =
    "padding-left: 10px; color: #707276; font-weight: bold; font-size: 14px;";
const char *const kCurrentRow = "__current_row";

// What the sidebar reads at each call: this module's `vl` (the package),
// `list_item` and `build_simple_menu`, and the package's names below them.
KIT_USES(Uses, kit::Attr,
         vl, list_item, build_simple_menu, session, vuetify, openpage, sidebar, space, collapse, text);

const Uses &uses() { return kit::leaked<Uses>(); }

nb::object vl_of(nb::handle module) { return uses().vl.of(module); }

// The row highlighted last is kept as an attribute of the package's session object; None stands
// for no row.
void remember_row(nb::handle vl, nb::handle row) {
    kit::check(PyObject_SetAttrString(uses().session.of(vl).ptr(), kCurrentRow, row.ptr()));
}

// A missing attribute raises. list_item writes None before it creates a row, so the attribute is
// set by the time a row is clicked.
nb::object remembered_row(nb::handle vl) {
    return kit::steal_checked(PyObject_GetAttrString(uses().session.of(vl).ptr(), kCurrentRow));
}

nb::object row_id(nb::handle row) { return kit::item(row.attr("resource"), "id"); }

// Replaces the whole style text. A style given to list_item therefore lasts only until the
// highlight first moves onto or off that row.
void set_row_style(nb::handle row, const char *style) {
    kit::set_item(row.attr("data"), nb::str("style"), nb::str(style));
}

// `with manager: body()`, exiting with the error when the body fails.
template <typename Body>
void inside(nb::handle manager, Body body) {
    // Fetched before entering, so an object without __exit__ fails while nothing has been entered
    // yet.
    nb::object exit = manager.attr("__exit__");
    manager.attr("__enter__")();
    try {
        body();
    } catch (...) {
        // A C++ exception from the body is turned into a Python error object as well, because
        // __exit__ takes type, value and traceback.
        kit::set_error_from_current_exception();
        nb::object exc = kit::fetch_error();
        bool suppressed;
        {
            kit::HandledException handled(exc);
            PyObject *traceback = PyException_GetTraceback(exc.ptr());
            nb::object tb = traceback ? nb::steal(traceback) : nb::none();
            suppressed = truthy(exit(nb::handle(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr()))), exc, tb));
        }
        // A true result from __exit__ swallows the error, as in Python, and the caller carries on
        // after the block.
        if (!suppressed) kit::raise_object(exc);
        return;
    }
    // Stands outside the try block, so an error raised by this normal exit is not handed to
    // __exit__ a second time.
    exit(nb::none(), nb::none(), nb::none());
}

// The row handler: the highlight moves to this row, then the row's own
// callback runs with the event.
nb::object item_click(kit::Call &c) {
    nb::handle row = c.capture(1), row_data = c.capture(2);
    nb::object vl = vl_of(c.capture(0));
    nb::object components = nb::module_::import_("vl_core").attr("getcm")().attr("components");
    nb::object previous = remembered_row(vl);
    if (!previous.is_none()) {
        // The old row is cleared before the new one is set. When the same row is clicked twice it
        // is both, and this order leaves it highlighted.
        set_row_style(previous, kNotHighlighted);
        // The earlier row may no longer be among the components, so its absence is tolerated here.
        // The clicked row's record is looked up strictly further down, and a missing one raises.
        nb::object record = components.attr("get")(row_id(previous));
        if (truthy(record)) kit::set_item(record, nb::str("sent"), Py_False);
    }
    // The highlight state is complete before the row's callback runs, so a failing callback does
    // not leave the old row remembered.
    remember_row(vl, row);
    set_row_style(row, kHighlighted);
    kit::set_item(kit::item(components, row_id(row)), nb::str("sent"), Py_False);
    nb::object onclick = kit::item(row_data, "onclick");
    if (truthy(onclick)) kit::callbacks::call(onclick, c[0]);
    return nb::none();
}

nb::object list_item(kit::Call &c) {
    nb::handle module = c.capture(0);
    nb::dict kwargs = c.varkwargs(1);
    nb::object vl = vl_of(module);
    nb::dict data;
    data["style"] = kit::option(kwargs, "style", nb::str(""));
    data["align"] = kit::option(kwargs, "align", nb::str(""));
    data["prefix"] = c[0];
    data["onclick"] = kit::option(kwargs, "onclick", Py_None);
    data["eventData"] = kit::option(kwargs, "eventData", Py_None);
    data["_css"] = nb::str(kRowCss);
    // Creating a row forgets the remembered one, so after a sidebar is built the first click finds
    // no earlier row to clear.
    remember_row(vl, Py_None);
    nb::object row = uses().vuetify.of(vl)(nb::str(kRowTemplate), nb::arg("data") = data,
                                        nb::arg("handlers") = nb::none(), nb::arg("eventData") = data["eventData"]);
    // The handler captures the row and so can only be made after it. That is why the row is
    // created with no handlers and receives them through its resource below.
    nb::object handler = kit::closure(kModuleName, "list_item", "item_click", {kit::arg("event")},
                                      {nb::borrow(module), row, data}, item_click);
    // Without an onclick option no handler is stored, and such a row never takes the highlight.
    if (truthy(data["onclick"])) {
        nb::dict handlers;
        handlers["onclick"] = handler;
        kit::set_item(row.attr("resource"), nb::str("handlers"), handlers);
    }
    return row;
}

// The sidebar's row callback: the row's route (merged into the event data
// from the row's eventData) names the page to open.
nb::object open_clicked_page(kit::Call &c) {
    nb::object route = kit::item(c[0].attr("data"), "route");
    uses().openpage.of(vl_of(c.capture(0)))(route);
    return nb::none();
}

void add_row(nb::handle module, nb::handle title, nb::handle route, nb::handle onclick) {
    // Each row gets its own dictionary. All rows of the sidebar share one onclick callback, and
    // this route is what tells them apart.
    nb::dict event_data;
    event_data["route"] = route;
    uses().list_item.of(module)(title, nb::arg("onclick") = onclick, nb::arg("eventData") = event_data);
    uses().space.of(vl_of(module))();
}

void add_folder_panels(nb::handle module, nb::handle menu_dict, const std::vector<nb::object> &folders,
                       nb::handle onclick) {
    nb::object vl = vl_of(module);
    nb::list titles;
    // One blank title per folder: the list only fixes the number of panels, and the visible name
    // is drawn into each panel's header below. Panel i belongs to folder i.
    for (std::size_t i = 0; i < folders.size(); ++i) titles.append(nb::str(""));
    nb::object panels = uses().collapse.of(vl)(nb::arg("items") = titles, nb::arg("accordion") = true);
    for (std::size_t i = 0; i < folders.size(); ++i) {
        nb::object panel = kit::item(panels.attr("items"), nb::int_(i));
        inside(panel.attr("header"), [&] {
            uses().text.of(vl)(kit::formatted(folders[i]), nb::arg("style") = kFolderHeaderStyle,
                            nb::arg("css_class") = "el-text");
        });
        inside(panel.attr("content"), [&] {
            for (nb::handle entry : kit::item(menu_dict, folders[i]).attr("items")()) {
                std::vector<nb::object> pair = kit::unpack(entry, 2);
                add_row(module, pair[0], pair[1], onclick);
            }
        });
    }
}

nb::object create_sidebar(kit::Call &c) {
    nb::handle module = c.capture(0);
    std::vector<nb::object> menu = kit::unpack(uses().build_simple_menu.of(module)(), 2);
    nb::object menu_dict = menu[0], root_files = menu[1];
    std::vector<nb::object> folders;
    // The names are copied into a vector so that add_folder_panels can pair them with panels by
    // index.
    for (nb::handle name : menu_dict) folders.push_back(nb::borrow(name));
    // With no pages at all the result is None, decided before any component is created, so not
    // even the Home row is drawn.
    if (!truthy(menu_dict) && !truthy(root_files)) return nb::none();

    nb::object vl = vl_of(module);
    nb::object sidebar = uses().sidebar.of(vl)(nb::arg("position") = "left", nb::arg("shared") = true,
                                            nb::arg("system_files") = true, nb::arg("style") = "width: 90%");
    nb::object onclick = kit::closure(kModuleName, "create_sidebar", "myclick", {kit::arg("event")},
                                      {nb::borrow(module)}, open_clicked_page);
    inside(sidebar, [&] {
        add_row(module, nb::str("Home"), nb::str("main"), onclick);
        for (nb::handle entry : root_files) {
            std::vector<nb::object> pair = kit::unpack(entry, 2);
            add_row(module, pair[0], pair[1], onclick);
        }
        uses().space.of(vl)("mb-4");
        add_folder_panels(module, menu_dict, folders, onclick);
    });
    return sidebar;
}

const char *const kBuildDoc =
    "从 pages 目录构建菜单数据\n"
    "\n"
    "Args:\n"
    "    pages_path: pages 目录路径，默认读取环境变量 userscript_dir 下的 pages，否则为 ./pages\n"
    "\n"
    "Returns:\n"
    "    (menu_dict, root_files)";

const char *const kHeaderDoc =
    "读取页面文件第一个 ''' 块中的 title、order_name 和 hidden\n"
    "\n"
    "Args:\n"
    "    file_path: 页面文件路径\n"
    "\n"
    "Returns:\n"
    "    包含找到的键的字典，没有时为 None";

const char *const kOrderDoc =
    "把排序名转换为排序键 (数值, 文本)\n"
    "\n"
    "Args:\n"
    "    order_name: 排序名\n"
    "\n"
    "Returns:\n"
    "    数字排在前面，按数值排序；其余按文本排序";

}  // namespace

NB_MODULE(menu, m) {
    kit::import_myprint(m, "this is module menu");
    // Has to be set under this name: the sidebar functions read `vl` from the module at each call.
    m.attr("vl") = nb::module_::import_("velmora");

    nb::module_ re = nb::module_::import_("re");
    nb::object ignore_case = re.attr("IGNORECASE");
    // The lazy group ends at the first closing quotes and may span lines, so a later quoted block
    // is not drawn in.
    nb::object block = re.attr("compile")("'''\\s*([\\s\\S]*?)\\s*'''");
    // The dot does not match a line end, so a value stops at the end of its line.
    nb::object title = re.attr("compile")("title:\\s*(.+)", ignore_case);
    nb::object order_name = re.attr("compile")("order_name:\\s*(.+)", ignore_case);
    // Only the two words are accepted: "hidden: yes" does not match, leaves no key in the record,
    // and the page stays listed.
    nb::object hidden = re.attr("compile")("hidden:\\s*(true|false)", ignore_case);

    kit::def(m, "build_simple_menu", {kit::arg("pages_path", nb::none())}, build_simple_menu, kBuildDoc,
             {nb::borrow(m)});
    // The order of this list is the numbering that header_patterns relies on.
    kit::def(m, "extract_yaml_header", {kit::arg("file_path")}, extract_yaml_header, kHeaderDoc,
             {nb::borrow(m), block, title, order_name, hidden});
    kit::def(m, "normalize_order_name", {kit::arg("order_name")}, normalize_order_name, kOrderDoc);
    kit::def(m, "list_item", {kit::arg("prefix"), kit::var_kwargs("kwargs")}, list_item, nullptr,
             {nb::borrow(m)});
    kit::def(m, "create_sidebar", {}, create_sidebar, nullptr, {nb::borrow(m)});
}
