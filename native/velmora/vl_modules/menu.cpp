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

#include "errors.hpp"
#include "function.hpp"
#include "pyutil.hpp"

namespace nb = nanobind;

namespace {

using kit::contains;
using kit::text_of;
using kit::truthy;

// ---- small Python helpers ----

nb::module_ os_module() { return nb::module_::import_("os"); }

nb::object path_join(nb::handle a, nb::handle b) { return os_module().attr("path").attr("join")(a, b); }

bool is_file(nb::handle p) { return os_module().attr("path").attr("isfile")(p).is(Py_True); }

bool is_dir(nb::handle p) { return os_module().attr("path").attr("isdir")(p).is(Py_True); }

nb::object list_dir(nb::handle p) { return os_module().attr("listdir")(p); }

nb::object file_stem(nb::handle name) { return os_module().attr("path").attr("splitext")(name)[0]; }

bool ends_with(nb::handle name, const char *suffix) { return truthy(name.attr("endswith")(suffix)); }


// The whole file as UTF-8 text (strict, universal line ends), closed after.
nb::object read_text(nb::handle path) {
    nb::object file = nb::module_::import_("io").attr("open")(path, nb::arg("encoding") = "utf-8");
    try {
        nb::object text = file.attr("read")();
        file.attr("close")();
        return text;
    } catch (...) {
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
    double number;
    nb::object text;
};

bool key_less(const SortKey &a, const SortKey &b) {
    if (a.number != b.number) return a.number < b.number;
    return PyUnicode_Compare(a.text.ptr(), b.text.ptr()) < 0;
}

// An optional sign, digits with an optional point, an optional exponent:
// the whole text, nothing else (no inf, nan, underscores or other digits).
bool is_decimal_number(const std::string &s) {
    std::size_t i = 0, n = s.size();
    auto digits = [&] {
        std::size_t start = i;
        while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
        return i - start;
    };
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t mantissa = digits();
    if (i < n && s[i] == '.') {
        ++i;
        mantissa += digits();
    }
    if (mantissa == 0) return false;
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
        if (digits() == 0) return false;
    }
    return i == n;
}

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
    if (value == -1.0 && PyErr_Occurred()) throw nb::python_error();
    if (!std::isfinite(value)) return other;
    if (std::floor(value) == value) {
        // whole numbers: zero-padded to three places ("03d"), so 7, 007 and 7.0 tie
        nb::object whole = kit::steal_checked(PyLong_FromDouble(value));
        nb::object padded = kit::steal_checked(PyObject_Format(whole.ptr(), nb::str("03d").ptr()));
        return {value, padded};
    }
    nb::object as_float = kit::steal_checked(PyFloat_FromDouble(value));
    return {value, kit::steal_checked(PyObject_Repr(as_float.ptr()))};
}

SortKey order_key(nb::handle order_name) {
    if (PyUnicode_Check(order_name.ptr())) return text_order_key(order_name);
    bool number = (PyLong_Check(order_name.ptr()) && !PyBool_Check(order_name.ptr())) ||
                  PyFloat_Check(order_name.ptr());
    if (number) return text_order_key(text_of(order_name));
    return {std::numeric_limits<double>::infinity(), text_of(order_name)};
}

nb::object normalize_order_name(kit::Call &c) {
    SortKey key = order_key(c[0]);
    return nb::make_tuple(nb::float_(key.number), key.text);
}

// ---- page headers ----

struct HeaderPatterns {
    nb::object block, title, order_name, hidden;
};

HeaderPatterns header_patterns(const kit::Call &c) {
    return {nb::borrow(c.capture(1)), nb::borrow(c.capture(2)), nb::borrow(c.capture(3)),
            nb::borrow(c.capture(4))};
}

nb::object first_group_stripped(nb::handle pattern, nb::handle text) {
    nb::object match = pattern.attr("search")(text);
    if (match.is_none()) return {};
    return match.attr("group")(1).attr("strip")();
}

nb::object header_record(const HeaderPatterns &p, nb::handle file_path) {
    nb::object content = read_text(file_path);
    nb::object header = first_group_stripped(p.block, content);
    if (!header.is_valid()) return nb::none();
    nb::dict record;
    if (nb::object title = first_group_stripped(p.title, header); title.is_valid()) record["title"] = title;
    if (nb::object order = first_group_stripped(p.order_name, header); order.is_valid())
        record["order_name"] = order;
    if (nb::object hidden = first_group_stripped(p.hidden, header); hidden.is_valid())
        record["hidden"] = nb::bool_(kit::equals(hidden.attr("lower")(), "true"));
    if (record.size() == 0) return nb::none();
    return record;
}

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
    SortKey key;
};

struct FolderEntry {
    nb::object order, display;
    nb::dict pages;
    SortKey key;
};

nb::object default_pages_path() {
    nb::object dir = os_module().attr("environ").attr("get")("userscript_dir", "");
    if (truthy(dir)) return path_join(dir, nb::str("pages"));
    return nb::str("./pages");
}

// Title, order text and visibility of one page from its header; a failure
// here leaves what was set and lists the page.
bool apply_header(nb::handle module, nb::handle file, PageEntry &page) {
    try {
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
        if (!is_file(file)) continue;
        nb::object stem = file_stem(name);
        PageEntry page{stem, stem, stem, {}};
        if (apply_header(module, file, page)) pages.push_back(std::move(page));
    }
    sort_pages(pages);
    return pages;
}

// A display name has to be usable as a key; a list or mapping from YAML
// shows as its text.
nb::object display_name(nb::handle alias) {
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
        nb::object config = nb::module_::import_("yaml").attr("safe_load")(text);
        if (!PyDict_Check(config.ptr())) return;  // empty, null or no mapping: nothing to take
        if (contains(config, "alias")) entry.display = display_name(config["alias"]);
        if (contains(config, "order_name")) {
            nb::object order = config["order_name"];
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
        if (pages.empty()) continue;
        for (auto &p : pages) entry.pages[p.title] = p.route;
        entry.key = order_key(entry.order);
        out.push_back(std::move(entry));
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const FolderEntry &a, const FolderEntry &b) { return key_less(a.key, b.key); });
    return out;
}

nb::object build_simple_menu(kit::Call &c) {
    nb::handle module = c.capture(0);
    nb::dict menu_dict;
    nb::list root_files;
    nb::object pages_path = c[0].is_none() ? default_pages_path() : nb::borrow(c[0]);
    nb::object path = os_module().attr("path");
    if (!truthy(path.attr("exists")(pages_path)) || !is_dir(pages_path))
        return nb::make_tuple(menu_dict, root_files);
    for (auto &page : root_pages(module, pages_path)) root_files.append(nb::make_tuple(page.title, page.route));
    for (auto &folder : folders(module, pages_path)) menu_dict[folder.display] = folder.pages;
    return nb::make_tuple(menu_dict, root_files);
}

nb::object create_sidebar(kit::Call &) {
    kit::raise(PyExc_NotImplementedError,
               "create_sidebar() is not available yet: the sidebar needs the layout widgets "
               "(sidebar, collapse, space); build_simple_menu() gives its menu data");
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
    m.attr("vl") = nb::module_::import_("velmora");

    nb::module_ re = nb::module_::import_("re");
    nb::object ignore_case = re.attr("IGNORECASE");
    nb::object block = re.attr("compile")("'''\\s*([\\s\\S]*?)\\s*'''");
    nb::object title = re.attr("compile")("title:\\s*(.+)", ignore_case);
    nb::object order_name = re.attr("compile")("order_name:\\s*(.+)", ignore_case);
    nb::object hidden = re.attr("compile")("hidden:\\s*(true|false)", ignore_case);

    kit::def(m, "build_simple_menu", {kit::arg("pages_path", nb::none())}, build_simple_menu, kBuildDoc,
             {nb::borrow(m)});
    kit::def(m, "extract_yaml_header", {kit::arg("file_path")}, extract_yaml_header, kHeaderDoc,
             {nb::borrow(m), block, title, order_name, hidden});
    kit::def(m, "normalize_order_name", {kit::arg("order_name")}, normalize_order_name, kOrderDoc);
    kit::def(m, "create_sidebar", {}, create_sidebar);
}
