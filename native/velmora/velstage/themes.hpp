// Page looks: a background that covers the current page (`page_background`)
// and the app's background colours (`theme`), both as root style sheets.
#pragma once

#include "module.hpp"

namespace velstage::themes {

// Ends inside the background declaration: the caller's value is placed between this and the tail,
// which opens with the semicolon that closes it.
const char *const kBackgroundHead =
    "\n        /* 背景容器样式 */\n        .page-bg-wrapper {\n            position: relative;\n"
    "            background: ";
// The numbers depend on each other. Negative side margins of 30px pull the box over the page's
// padding, the width grows by 2 * 30 = 60px to match, and 30px of padding moves the content back.
// In an 800px container the box is 860px wide and its content 800px, as border-box counts the
// padding within the width. Change one and the others must follow.
const char *const kBackgroundTail =
    ";\n            margin: -15px -30px -0px -30px;  /* 负 margin 覆盖 vl_app_page 的 padding/margin */\n"
    "            padding: 15px 30px;  /* 内部 padding 恢复内容间距 */\n"
    "            width: calc(100% + 60px);  /* 宽度补偿负 margin */\n"
    "            box-sizing: border-box;\n            overflow: hidden;\n        }\n    ";
// The class name ties this markup to the rule in the head text; the slot is where the page's
// content appears inside the box.
const char *const kBackgroundWrapper =
    "\n        <div class=\"page-bg-wrapper\">\n            <slot></slot>\n        </div>\n    ";

// Without a background nothing is registered and None is returned, so a caller can start the
// result only when it passed one.
inline nb::object page_background(kit::Call &c) {
    nb::object background = kit::option(c.varkwargs(0), "background", nb::str(""));
    if (!truthy(background)) return nb::none();
    nb::object style = concat(concat(nb::str(kBackgroundHead), text_of(background)), nb::str(kBackgroundTail));
    // The sheet is registered as a side effect and its props are dropped; the caller receives just
    // the wrapper component.
    uses().css()(style, "scoped"_a = false);
    return uses().vuetify()(kBackgroundWrapper, "data"_a = nb::dict());
}

// The theme's style sheet: `b` the page background, `s` the sidebar's.
inline nb::object theme_style(nb::handle b, nb::handle s) {
    // The page rule takes `b` through the background shorthand, the main area and its scrollbar
    // through background-color, which accepts no gradient; a plain colour therefore shows in all
    // three.
    nb::list parts;
    parts.append(nb::str("\n        /* 页面背景 */\n        .vl_app_page {\n            background: "));
    parts.append(b);
    parts.append(nb::str(";\n        }\n        .el-main {\n            background-color: "));
    parts.append(b);
    parts.append(nb::str(" !important;\n        }\n        .el-main .el-scrollbar {\n            background-color: "));
    parts.append(b);
    parts.append(nb::str(" !important;\n        }\n        /* 侧边栏背景 */\n        .el-aside {\n            background-color: "));
    parts.append(s);
    parts.append(nb::str(" !important;\n        }\n        #left-sidebar-content {\n            background-color: "));
    parts.append(s);
    parts.append(nb::str(" !important;\n        }\n    "));
    return nb::str("").attr("join")(parts);
}

// The background decides whether anything happens: a call with only `sidebar_bg` returns before a
// sheet is made.
inline nb::object theme(kit::Call &c) {
    nb::dict kwargs = c.varkwargs(0);
    nb::object background = kit::option(kwargs, "background", nb::str(""));
    nb::object sidebar = kit::option(kwargs, "sidebar_bg", nb::str("white"));
    if (!truthy(background)) return nb::none();
    // Both values become text first, because the join in `theme_style` accepts nothing but
    // strings.
    nb::object b = text_of(background), s = text_of(sidebar);
    uses().css()(theme_style(b, s), "scoped"_a = false);
    return nb::none();
}

const char *const kPageBackgroundDoc =
    "\n    创建页面背景组件（覆盖整个页面区域，仅影响当前页面）\n\n"
    "    参数:\n"
    "        background: 背景色或渐变，如 '#f0f0f0', 'linear-gradient(...)'\n\n"
    "    使用示例:\n"
    "        bg = vl.page_background(background='#f7f7f4')\n"
    "        bg.start()\n\n"
    "        bg = vl.page_background(background='linear-gradient(135deg, #667eea 0%, #764ba2 100%)')\n"
    "        bg.start()\n    ";

const char *const kThemeDoc =
    "\n    配置应用主题样式\n\n"
    "    参数:\n"
    "        background: 页面背景色（中间内容区）\n"
    "        sidebar_bg: 左侧边栏背景色，默认白色\n\n"
    "    示例:\n"
    "        vl.theme(background='#f5f7fa')\n"
    "        vl.theme(background='#f0f0f0', sidebar_bg='#ffffff')\n    ";

// Both functions take keywords only through `kwargs`, so a misspelled name raises no error and its
// default applies.
inline void define_themes(nb::module_ &m) {
    kit::def(m, "page_background", {kit::var_kwargs("kwargs")}, page_background, kPageBackgroundDoc);
    kit::def(m, "theme", {kit::var_kwargs("kwargs")}, theme, kThemeDoc);
}

}  // namespace velstage::themes
