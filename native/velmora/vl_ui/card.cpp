// Container widgets that are themselves mount targets: the kit's card (body
// through the widget object, header and footer as two slots), a sheet with
// layout options, and a sheet with a title.
#include <nanobind/nanobind.h>

#include <string>

#include "function.hpp"
#include "layout.hpp"

namespace nb = nanobind;
namespace L = kit::layout;
using kit::arg;

namespace {

const char *const kCardTemplate =
    "<el-card :id=\"data.card_id\" :class=\"data._css_class\" v-bind=\"data.options\" "
    "@hook:mounted=\"invoke_js('_mounted')\">\n"
    "  <template #header>\n"
    "    <div :id=\"data.header_id\" class=\"card-section\" :style=\"data.header_style\"></div>\n"
    "  </template>\n"
    "  <div data-content=\"true\" :style=\"data.body_style\"></div>\n"
    "  <template #footer>\n"
    "    <div :id=\"data.footer_id\" class=\"card-section\" :style=\"data.footer_style\"></div>\n"
    "  </template>\n"
    "</el-card>";

// The kit renders the header and footer wrappers itself; their classes can
// only be put on once the card is in the page.
const char *const kMountScript =
    "setTimeout(() => {\n"
    "  const card = document.getElementById(data.card_id);\n"
    "  if (!card) return;\n"
    "  const addClasses = (selector, classes) => {\n"
    "    if (!classes) return;\n"
    "    const el = card.querySelector(selector);\n"
    "    if (!el) return;\n"
    "    String(classes).split(' ').filter((c) => c).forEach((c) => el.classList.add(c));\n"
    "  };\n"
    "  addClasses('.el-card__header', data.header_class);\n"
    "  addClasses('.el-card__footer', data.footer_class);\n"
    "}, 100);";

const char *const kHideEmptySections =
    ".el-card__header:has(.card-section:empty) { display: none !important; }\n"
    ".el-card__footer:has(.card-section:empty) { display: none !important; }\n";

const char *const kContainerTemplate = "<v-sheet v-bind=\"data.options\"><div data-content=\"true\"></div></v-sheet>";

// "a b" -> "a.b", through the value's own replace (a class option that is
// not text fails there).
std::string dotted(nb::handle classes) { return L::text(classes.attr("replace")(" ", ".")); }

std::string card_css(const std::string &card_id, nb::handle header_padding, nb::handle body_padding,
                     nb::handle body_class, nb::handle header_class, nb::handle footer_class) {
    std::string id = "#" + card_id;
    std::string css = kHideEmptySections;
    if (L::truthy(header_padding))
        css += id + " .el-card__header { padding: " + L::text(header_padding) + " !important; }\n";
    if (L::truthy(body_padding))
        css += id + " .el-card__body { padding: " + L::text(body_padding) + " !important; }\n";
    if (L::truthy(body_class))
        css += id + " .el-card__body." + dotted(body_class) + " { all: unset; flex: 1; overflow: auto; }\n";
    if (L::truthy(header_class)) css += id + " .el-card__header." + dotted(header_class) + " { all: unset; }\n";
    if (L::truthy(footer_class)) css += id + " .el-card__footer." + dotted(footer_class) + " { all: unset; }\n";
    return css;
}

nb::object card_impl(kit::Call &c) {
    nb::dict kwargs = c.varkwargs(0);
    nb::dict options = L::kebab_options(kwargs);
    nb::dict data;
    data["options"] = options;
    nb::object empty = nb::str("");
    nb::object bg_color = L::option(kwargs, "bg_color", empty);
    nb::object body_class = L::option(kwargs, "body_class", empty);
    nb::object header_class = L::option(kwargs, "header_class", empty);
    nb::object footer_class = L::option(kwargs, "footer_class", empty);
    if (L::truthy(bg_color)) {
        std::string color_class = "bg-" + L::text(bg_color);
        body_class = L::py_text(L::strip(L::text(body_class) + " " + color_class));
    }
    if (L::truthy(body_class)) options["body-class"] = body_class;

    nb::object padding_default = nb::str("10px 10px");
    nb::object body_style = L::option(kwargs, "style_body", empty);
    nb::object header_style = L::option(kwargs, "header_style", empty);
    nb::object footer_style = L::option(kwargs, "footer_style", empty);
    nb::object header_padding = L::option(kwargs, "card_header_padding", padding_default);
    nb::object body_padding = L::option(kwargs, "card_body_padding", padding_default);

    std::string card_id = "card-" + L::random_prefix();
    std::string header_id = L::random_prefix() + "-header";
    std::string footer_id = L::random_prefix() + "-footer";
    data["card_id"] = L::py_text(card_id);
    data["header_id"] = L::py_text(header_id);
    data["footer_id"] = L::py_text(footer_id);
    data["body_style"] = body_style;
    data["header_style"] = header_style;
    data["footer_style"] = footer_style;
    data["card_header_padding"] = header_padding;
    data["card_body_padding"] = body_padding;
    data["_css"] = L::py_text(card_css(card_id, header_padding, body_padding, body_class, header_class, footer_class));
    data["header_class"] = header_class;
    data["footer_class"] = footer_class;
    data["_mounted"] = nb::str(kMountScript);

    nb::object widget = L::make_widget_with_options(kCardTemplate, data, kwargs);
    // Not callable: the widget keeps them in its data, as any other value.
    nb::object owner = widget.attr("id");
    widget.attr("header") = L::slot_context(owner, nb::int_(0), L::py_text(header_id));
    widget.attr("footer") = L::slot_context(owner, nb::int_(0), L::py_text(footer_id));
    return widget;
}

bool is_sheet_layout_option(nb::handle key) {
    static const char *const names[] = {"style", "color", "justify", "align", "direction", "elevation", "rounded",
                                        "border"};
    for (const char *name : names)
        if (kit::check(PyObject_RichCompareBool(key.ptr(), nb::str(name).ptr(), Py_EQ))) return true;
    return false;
}

std::string container_style(nb::dict kwargs) {
    nb::object empty = nb::str("");
    nb::object style = L::option(kwargs, "style", empty);
    nb::object justify = L::option(kwargs, "justify", empty);
    nb::object align = L::option(kwargs, "align", empty);
    nb::object display = L::option(kwargs, "display", empty);
    nb::object direction = L::option(kwargs, "direction", nb::str("row"));
    nb::object border = L::option(kwargs, "border", nb::bool_(true));
    std::string out;
    if (L::truthy(display)) {
        out += "display: " + L::text(display) + ";";
        if (kit::check(PyObject_RichCompareBool(display.ptr(), nb::str("flex").ptr(), Py_EQ))) {
            out += " flex-direction: " + L::text(direction) + ";";
            if (L::truthy(justify)) out += " justify-content: " + L::text(justify) + ";";
            if (L::truthy(align)) out += " align-items: " + L::text(align) + ";";
        }
    }
    out += " padding: 20px;";
    if (L::truthy(style)) out += " " + L::text(style);
    if (L::truthy(border)) out += " border: 1px solid rgba(0,0,0,0.12);";
    return out;
}

nb::object build_container(nb::dict kwargs) {
    nb::object empty = nb::str("");
    nb::object color = L::option(kwargs, "color", empty);
    nb::object elevation = L::option(kwargs, "elevation", nb::int_(0));
    nb::object rounded = L::option(kwargs, "rounded", empty);
    std::string style = container_style(kwargs);
    nb::dict sheet;
    if (L::truthy(color)) sheet["color"] = color;
    if (L::truthy(elevation)) sheet["elevation"] = elevation;
    if (L::truthy(rounded)) sheet["rounded"] = rounded;
    sheet["style"] = L::py_text(style);
    for (auto [key, value] : kwargs)
        if (!is_sheet_layout_option(key)) sheet[key] = value;
    nb::dict data;
    data["options"] = sheet;
    return L::make_widget(kContainerTemplate, data);
}

nb::object container_impl(kit::Call &c) { return build_container(c.varkwargs(0)); }

nb::object section_impl(kit::Call &c) {
    nb::dict kwargs = c.varkwargs(1);
    if (L::truthy(c[0])) kwargs["title"] = c[0];
    return build_container(kwargs);
}

}  // namespace

NB_MODULE(card, m) {
    L::bind_module(m);
    m.attr("uuid") = nb::module_::import_("uuid");
    L::import_names(m, "vl_core", {"vuetify"});
    L::import_names(m, "vl_core.container", {"inner_context"});
    kit::def(m, "card", {kit::var_kwargs("kwargs")}, card_impl);
    kit::def(m, "container", {kit::var_kwargs("kwargs")}, container_impl);
    kit::def(m, "section", {arg("title", nb::none()), kit::var_kwargs("kwargs")}, section_impl);
}
