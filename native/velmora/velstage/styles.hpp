// Styles: raw HTML components (`html`), style sheets (`css`), optionally
// scoped to the current page's namespace (`get_namespace`), and inline style
// text completed with defaults (`update_style_with_defaults`).
#pragma once

#include <cstdio>
#include <string>

#include "module.hpp"
#include "pages.hpp"

namespace velstage::styles {

// Handlers travel as a separate argument of `add_component`, outside the content; the caller gets
// the record wrapped by `props`.
inline nb::object html(kit::Call &c) {
    nb::dict content;
    content["html"] = c[0];
    content["visible"] = c[1];
    content["is_root_style"] = c[3];
    nb::object record = uses().getcm()().attr("add_component")("html", content, c[2]);
    return uses().props()(record);
}

// ------------------------------------------------------------ page namespaces

inline bool is_ascii_letter(Py_UCS4 ch) { return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'); }
inline bool is_ascii_alnum(Py_UCS4 ch) { return is_ascii_letter(ch) || (ch >= '0' && ch <= '9'); }

// Turns the current page into a name usable as a CSS class. "sales/q1" becomes "sales-q1" and then
// "page-sales-q1"; "1st" does not start with a letter, so it gets the prefix twice:
// "page-page-1st".
inline nb::object get_namespace(kit::Call &) {
    nb::object page = uses().config().attr("cp");
    // A folder page's key leaves here unchanged; `scoped_to_namespace` tests for the same prefix
    // to choose between an id and a class selector.
    if (kit::pages::has_prefix(page)) return page;
    Py_ssize_t n = PyUnicode_GetLength(page.ptr());
    std::u32string cleaned;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 ch = PyUnicode_ReadChar(page.ptr(), i);
        // One dash for each replaced code point, with runs not merged: "a  b" with two spaces
        // gives "a--b".
        cleaned.push_back(is_ascii_alnum(ch) ? ch : U'-');
    }
    std::string ns(cleaned.begin(), cleaned.end());  // ASCII only by now
    if (ns.empty() || !is_ascii_letter(static_cast<unsigned char>(ns[0]))) ns = "page-" + ns;
    return nb::str(("page-" + ns).c_str());
}

// A page key as a CSS identifier: punctuation escaped, so that the key of a
// folder page ("second_reports/daily") still selects its container, and a
// page name that a browser reported (the current page is one value for the
// whole process) cannot end the selector and add rules of its own.
inline nb::object css_identifier(nb::handle text) {
    // A negative length means the argument is not a str; the Python error is already set and is
    // passed on.
    Py_ssize_t n = PyUnicode_GetLength(text.ptr());
    if (n < 0) throw nb::python_error();
    std::u32string out;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 ch = PyUnicode_ReadChar(text.ptr(), i);
        // CSS accepts these characters in an identifier unescaped, including everything from 0x80
        // up, so a page name in Chinese stays readable.
        if (is_ascii_alnum(ch) || ch == '_' || ch == '-' || ch >= 0x80) {
            out.push_back(ch);
        } else if (ch < 0x20 || ch == 0x7f) {
            // Control characters need the hexadecimal form, since a backslash before a raw newline
            // is no valid escape. The space after the digits ends the escape: a newline followed
            // by "b" gives "\a b", where without it the browser would read "\ab" as one character.
            // The longest result, "\7f ", takes five bytes with its terminator.
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\%x ", static_cast<unsigned>(ch));
            for (const char *p = hex; *p; ++p) out.push_back(static_cast<unsigned char>(*p));
        } else {
            // Other ASCII punctuation and the space stand for themselves after a backslash:
            // "second_reports/daily" becomes "second_reports\/daily".
            out.push_back('\\');
            out.push_back(ch);
        }
    }
    return kit::steal_checked(
        PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(), static_cast<Py_ssize_t>(out.size())));
}

// The re.sub callback: each selector of a rule gets the namespace's prefix
// (captured); at-rules and comments stay as they are.
inline nb::object namespace_selector(kit::Call &c) {
    nb::handle match = c[0];
    nb::object selector = match.attr("group")(1).attr("strip")();
    // Returning group 0 gives back the whole match, brace included, so the text is left exactly as
    // written. The rules inside an at-rule such as @media are separate matches and still get the
    // prefix.
    if (!truthy(selector) || truthy(selector.attr("startswith")("@")) || truthy(selector.attr("startswith")("/*")))
        return match.attr("group")(0);
    nb::handle prefix = c.capture(0);
    nb::list parts;
    // Each member of a selector list needs its own prefix, or only the first would be scoped. With
    // the prefix ".page-main ", "h1, .card" becomes ".page-main h1,.page-main .card {".
    for (nb::handle raw : selector.attr("split")(",")) {
        nb::object part = raw.attr("strip")();
        if (!truthy(part)) continue;
        if (equals(part, nb::str("{")) || equals(part, nb::str("}"))) parts.append(part);
        else parts.append(concat(prefix, part));
    }
    // The pattern consumed the opening brace and the space before it, so both are put back here.
    return concat(nb::str(",").attr("join")(parts), nb::str(" {"));
}

// "#<folder page key> " or ".<namespace> " before every selector.
inline nb::object scoped_to_namespace(nb::handle style) {
    nb::object ns = uses().get_namespace()();
    // The trailing space is CSS's descendant combinator: the rule applies to elements inside the
    // container, not to the container itself.
    nb::object prefix = kit::pages::has_prefix(ns) ? concat(concat(nb::str("#"), css_identifier(ns)), nb::str(" "))
                                                   : concat(concat(nb::str("."), ns), nb::str(" "));
    nb::object rewrite = closure("css", "add_namespace_to_selector", {kit::arg("match")}, {prefix}, namespace_selector);
    return uses().re().attr("sub")("(.*?)\\s*\\{", rewrite, style);
}

// The sheet is registered through `html` as an invisible component. `scoped` is passed on
// inverted, so with the defaults it is a root style and its selectors are left unprefixed.
inline nb::object css(kit::Call &c) {
    nb::object style = truthy(c[1]) ? scoped_to_namespace(c[0]) : nb::borrow(c[0]);
    nb::object markup = concat(concat(nb::str("<style>"), formatted(style)), nb::str("</style>"));
    return uses().html()(markup, "visible"_a = false, "is_root_style"_a = !truthy(c[2]));
}

// ------------------------------------------------------------ inline styles

inline nb::object update_style_with_defaults(kit::Call &c) {
    nb::handle style = c[0];
    // None comes back as None with the defaults unused; an empty string goes on and receives them.
    if (equals(style, Py_None)) return nb::none();
    nb::dict props;
    for (nb::handle raw : style.attr("split")(";")) {
        nb::object piece = raw.attr("strip")();
        // Skips the empty piece after a final semicolon and any piece without a colon, which could
        // not be split into name and value.
        if (!truthy(piece) || !contains(piece, nb::str(":"))) continue;
        // Splits at the first colon only, so a value may hold more of them:
        // "background:url(data:x)" keeps "url(data:x)" whole.
        nb::object pair = piece.attr("split")(":", 1);
        nb::object name = item(pair, nb::int_(0)).attr("strip")();
        // A property given twice keeps its first position and takes its last value.
        set_item(props, name, item(pair, nb::int_(1)).attr("strip")());
    }
    // Defaults only fill gaps: a name already in the style text wins. Names are compared exactly
    // as spelled.
    for (auto [name, value] : c.varkwargs(1))
        if (!props.contains(name)) props[name] = value;
    nb::list entries;
    // Rebuilds the text with even spacing: "color:red; width:10px" with the default height="5px"
    // gives "color: red; width: 10px; height: 5px;".
    for (auto [name, value] : props) entries.append(concat(concat(formatted(name), nb::str(": ")), formatted(value)));
    nb::object text = nb::str("; ").attr("join")(entries);
    // With no entries at all the result is a lone semicolon.
    if (!truthy(text.attr("endswith")(";"))) text = concat(text, nb::str(";"));
    return text;
}

const char *const kCssDoc =
    "\n"
    "    CSS 样式添加函数 - 使用限制说明\n"
    "\n"
    "    不建议使用 vl.css()，原因：\n"
    "    1. vl.css() 每次调用都会创建一个新的 CoreHtml 组件，导致 DOM 结构混乱\n"
    "    2. 样式组件随页面刷新重复注册，难以管理\n"
    "\n"
    "    如果必须使用，请在模块顶层调用（页面加载时执行一次），\n"
    "    推荐使用组件自身的 \"_css\" 数据项来添加样式。\n"
    "\n"
    "    添加 CSS 样式\n"
    "\n"
    "    Args:\n"
    "        css_string: CSS 样式字符串\n"
    "        use_namespace: 是否自动为样式添加当前页面的命名空间前缀\n"
    "        scoped: 是否为作用域样式（False 时为根样式）\n"
    "\n"
    "    Returns:\n"
    "        props: 组件属性对象\n"
    "    ";

const char *const kGetNamespaceDoc =
    "\n    获取当前页面的唯一命名空间\n\n    Returns:\n"
    "        str: 唯一的命名空间字符串，可用于 CSS 类名前缀\n    ";

// The order of the arguments in each definition fixes the indexes the functions read, such as c[2]
// for `handlers` in `html`, so the two must change together.
inline void define_styles(nb::module_ &m) {
    kit::def(m, "update_style_with_defaults", {kit::arg("style"), kit::var_kwargs("kwargs")},
             update_style_with_defaults);
    kit::def(m, "html",
             {kit::arg("html"), kit::arg("visible", nb::bool_(true)), kit::arg("handlers", nb::none()),
              kit::arg("is_root_style", nb::bool_(false))},
             html);
    kit::def(m, "css",
             {kit::arg("css_string"), kit::arg("use_namespace", nb::bool_(false)), kit::arg("scoped", nb::bool_(false))},
             css, kCssDoc);
    kit::def(m, "get_namespace", {}, get_namespace, kGetNamespaceDoc);
}

}  // namespace velstage::styles
