// Container widgets that are themselves mount targets: the kit's card (body
// through the widget object, header and footer as two slots), a sheet with
// layout options, and a sheet with a title.
#include <nanobind/nanobind.h>

#include <string>

#include "function.hpp"
#include "layout.hpp"
#include "pyutil.hpp"

namespace nb = nanobind;
namespace L = kit::layout;
using kit::arg;

namespace {

// Builds three container widgets, each from a Vue template and a data dict whose keys the template
// reads by name. The card collects its options, works out css text and element ids, creates the
// widget, and then hangs the header and footer slot contexts on it. The container and the section
// share one builder, which folds layout options into an inline style and passes other options on
// to v-sheet. In the card, plain id strings tie the data, the css selectors and the slot contexts
// together, so each id is made once and reused.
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

// The card template renders both section wrappers whether or not they are used, so without these
// rules an unused header or footer would show as a blank padded strip. The :empty test stops
// matching once a child is mounted, and the section then appears by itself.
const char *const kHideEmptySections =
    ".el-card__header:has(.card-section:empty) { display: none !important; }\n"
    ".el-card__footer:has(.card-section:empty) { display: none !important; }\n";

// The style, colour and other sheet settings all arrive through data.options; the inner element
// marked data-content has no id, unlike the card's header and footer.
const char *const kContainerTemplate = "<v-sheet v-bind=\"data.options\"><div data-content=\"true\"></div></v-sheet>";

// "a b" -> "a.b", through the value's own replace (a class option that is
// not text fails there).
std::string dotted(nb::handle classes) { return kit::formatted_utf8(classes.attr("replace")(" ", ".")); }

// Returns the hiding rules followed by rules prefixed with the card's own id, so that one card's
// paddings and classes do not reach another card. A falsy padding or class adds no rule and leaves
// the kit's own look. With card_id "card-x" and a header padding of "4px", the added line is
// "#card-x .el-card__header { padding: 4px !important; }".
std::string card_css(const std::string &card_id, nb::handle header_padding, nb::handle body_padding,
                     nb::handle body_class, nb::handle header_class, nb::handle footer_class) {
    std::string id = "#" + card_id;
    std::string css = kHideEmptySections;
    if (kit::truthy(header_padding))
        css += id + " .el-card__header { padding: " + kit::formatted_utf8(header_padding) + " !important; }\n";
    if (kit::truthy(body_padding))
        css += id + " .el-card__body { padding: " + kit::formatted_utf8(body_padding) + " !important; }\n";
    // A class of "a bg-red" gives the selector .el-card__body.a.bg-red, which needs both classes
    // on the element. Its "all: unset" clears the kit's body look so that the caller's class
    // decides, yet the padding rule above still holds because it is marked !important.
    if (kit::truthy(body_class))
        css += id + " .el-card__body." + dotted(body_class) + " { all: unset; flex: 1; overflow: auto; }\n";
    if (kit::truthy(header_class)) css += id + " .el-card__header." + dotted(header_class) + " { all: unset; }\n";
    if (kit::truthy(footer_class)) css += id + " .el-card__footer." + dotted(footer_class) + " { all: unset; }\n";
    return css;
}

// Fills the data dict completely before the widget is made, because the template, the css and the
// mount script all take their values from it. The header and footer are attached last, since a
// slot context needs the id of an existing widget.
nb::object card_impl(kit::Call &c) {
    nb::dict kwargs = c.varkwargs(0);
    nb::dict options = kit::kebab_options(kwargs);
    nb::dict data;
    data["options"] = options;
    nb::object empty = nb::str("");
    nb::object bg_color = kit::option(kwargs, "bg_color", empty);
    nb::object body_class = kit::option(kwargs, "body_class", empty);
    nb::object header_class = kit::option(kwargs, "header_class", empty);
    nb::object footer_class = kit::option(kwargs, "footer_class", empty);
    if (kit::truthy(bg_color)) {
        std::string color_class = "bg-" + kit::formatted_utf8(bg_color);
        // The background colour becomes one more body class: body_class "a" with bg_color "red"
        // gives "a bg-red". With no body_class the join starts with a space, which strip removes
        // to leave "bg-red".
        body_class = kit::py_text(L::strip(kit::formatted_utf8(body_class) + " " + color_class));
    }
    // Written after the options were built, so the class merged with the colour is the one v-bind
    // hands to el-card. The same merged value goes into card_css, whose selector would not match
    // otherwise.
    if (kit::truthy(body_class)) options["body-class"] = body_class;

    nb::object padding_default = nb::str("10px 10px");
    nb::object body_style = kit::option(kwargs, "style_body", empty);
    nb::object header_style = kit::option(kwargs, "header_style", empty);
    nb::object footer_style = kit::option(kwargs, "footer_style", empty);
    nb::object header_padding = kit::option(kwargs, "card_header_padding", padding_default);
    nb::object body_padding = kit::option(kwargs, "card_body_padding", padding_default);

    // This string is both the element id in the template and the "#" selector in the css, and the
    // mount script finds the card by it. If the copies differed, the paddings and section classes
    // would silently have no effect.
    std::string card_id = "card-" + L::random_prefix();
    std::string header_id = L::random_prefix() + "-header";
    std::string footer_id = L::random_prefix() + "-footer";
    data["card_id"] = kit::py_text(card_id);
    data["header_id"] = kit::py_text(header_id);
    data["footer_id"] = kit::py_text(footer_id);
    data["body_style"] = body_style;
    data["header_style"] = header_style;
    data["footer_style"] = footer_style;
    data["card_header_padding"] = header_padding;
    data["card_body_padding"] = body_padding;
    data["_css"] = kit::py_text(card_css(card_id, header_padding, body_padding, body_class, header_class, footer_class));
    data["header_class"] = header_class;
    data["footer_class"] = footer_class;
    // The template's mounted hook runs this entry by its key through invoke_js, so the key has to
    // stay "_mounted".
    data["_mounted"] = nb::str(kMountScript);

    nb::object widget = L::make_widget_with_options(kCardTemplate, data, kwargs);
    // Not callable: the widget keeps them in its data, as any other value.
    nb::object owner = widget.attr("id");
    // The slot is addressed by the element id already placed in data, so header_id must be the
    // same string the template renders. The same goes for the footer.
    widget.attr("header") = L::slot_context(owner, nb::int_(0), kit::py_text(header_id));
    widget.attr("footer") = L::slot_context(owner, nb::int_(0), kit::py_text(footer_id));
    return widget;
}

// Names the options that build_container must not copy unchanged, because it has already handled
// them. A name missing here would reach the sheet raw; for "style" that would replace the computed
// style.
bool is_sheet_layout_option(nb::handle key) {
    static const char *const names[] = {"style", "color", "justify", "align", "direction", "elevation", "rounded",
                                        "border"};
    for (const char *name : names)
        if (kit::equals(key, name)) return true;
    return false;
}

// Joins the inline style in a fixed order. The flex settings count only when display is exactly
// "flex": display "flex" with justify "center" gives "display: flex; flex-direction: row;
// justify-content: center;", then the padding and the border. The caller's style follows the
// padding, so a padding of its own wins.
std::string container_style(nb::dict kwargs) {
    nb::object empty = nb::str("");
    nb::object style = kit::option(kwargs, "style", empty);
    nb::object justify = kit::option(kwargs, "justify", empty);
    nb::object align = kit::option(kwargs, "align", empty);
    nb::object display = kit::option(kwargs, "display", empty);
    nb::object direction = kit::option(kwargs, "direction", nb::str("row"));
    nb::object border = kit::option(kwargs, "border", nb::bool_(true));
    std::string out;
    if (kit::truthy(display)) {
        out += "display: " + kit::formatted_utf8(display) + ";";
        if (kit::equals(display, "flex")) {
            out += " flex-direction: " + kit::formatted_utf8(direction) + ";";
            if (kit::truthy(justify)) out += " justify-content: " + kit::formatted_utf8(justify) + ";";
            if (kit::truthy(align)) out += " align-items: " + kit::formatted_utf8(align) + ";";
        }
    }
    out += " padding: 20px;";
    if (kit::truthy(style)) out += " " + kit::formatted_utf8(style);
    if (kit::truthy(border)) out += " border: 1px solid rgba(0,0,0,0.12);";
    return out;
}

nb::object build_container(nb::dict kwargs) {
    nb::object empty = nb::str("");
    nb::object color = kit::option(kwargs, "color", empty);
    nb::object elevation = kit::option(kwargs, "elevation", nb::int_(0));
    nb::object rounded = kit::option(kwargs, "rounded", empty);
    std::string style = container_style(kwargs);
    nb::dict sheet;
    if (kit::truthy(color)) sheet["color"] = color;
    // The default of 0 is falsy, so the sheet gets no elevation entry unless a nonzero one is
    // asked for.
    if (kit::truthy(elevation)) sheet["elevation"] = elevation;
    if (kit::truthy(rounded)) sheet["rounded"] = rounded;
    sheet["style"] = kit::py_text(style);
    // Copies what is left over, such as a section's title, straight to v-sheet. The skipped names
    // were set above, where falsy values were left out.
    for (auto [key, value] : kwargs)
        if (!is_sheet_layout_option(key)) sheet[key] = value;
    nb::dict data;
    data["options"] = sheet;
    return L::make_widget(kContainerTemplate, data);
}

nb::object container_impl(kit::Call &c) { return build_container(c.varkwargs(0)); }

nb::object section_impl(kit::Call &c) {
    nb::dict kwargs = c.varkwargs(1);
    // The title travels as an ordinary option and reaches v-sheet through the copying loop in
    // build_container. An empty or None title adds no key at all.
    if (kit::truthy(c[0])) kwargs["title"] = c[0];
    return build_container(kwargs);
}

}  // namespace

constexpr const char *kCardDoc =
    "card(**kwargs): a framed box; the widgets made in `with vl.card(): ...` are its body.\n"
    "\n"
    "Its .header and .footer are places above and below the body, filled the same way\n"
    "(`c = vl.card()` then `with c.header: vl.text(\"Title\")`). Options: shadow (\"always\",\n"
    "\"hover\" or \"never\"), bg_color, style, style_body, header_style, footer_style, css_class.";

NB_MODULE(card, m) {
    kit::bind_this_module(m);
    m.attr("uuid") = nb::module_::import_("uuid");
    kit::import_names("vl_core", {"vuetify"});
    kit::import_names("vl_core.container", {"inner_context"});
    // The order of the parameters in each definition fixes the indexes the functions read: section
    // has title at 0 and its keyword options at 1, while card and container have theirs at 0.
    kit::def(m, "card", {kit::var_kwargs("kwargs")}, card_impl, kCardDoc);
    kit::def(m, "container", {kit::var_kwargs("kwargs")}, container_impl);
    kit::def(m, "section", {arg("title", nb::none()), kit::var_kwargs("kwargs")}, section_impl);
}
