// A horizontal row of columns on the kit's 24-unit grid: one widget object
// whose template holds one empty mount element per column, and one slot
// context per column for the caller to enter.
#include <nanobind/nanobind.h>

#include <string>
#include <vector>

#include "function.hpp"
#include "layout.hpp"
#include "pyutil.hpp"

namespace nb = nanobind;
namespace L = kit::layout;
using kit::arg;

namespace {

// Builds the whole row as markup text, with widths, alignment and styles written in as fixed
// values. The ids generated for the columns go into that markup and, in the same order, into the
// slot contexts returned to the caller, so the first context fills the first column. The option
// values are also stored in the widget's data, but the template does not read them there, so
// changing them later does not alter the markup.
const char *const kColumnsCss =
    ".column-container { width: 100%; box-sizing: border-box; overflow: hidden; }\n"
    ".column-container > .el-row { display: flex; align-items: stretch; }\n"
    ".column-container .el-col { box-sizing: border-box; position: relative; display: flex; flex-direction: column; }\n"
    ".column-container .mycol { position: relative; min-height: 1px; flex: 1; display: flex; flex-direction: column; }\n"
    ".column-container .mycol > .col-container { flex: 1; }\n"
    ".column-container .column-divider { width: 1px; }\n"
    ".column-container .col-container { box-sizing: border-box; width: 100%; flex: 1; position: relative; }\n"
    ".column-container .col-container[data-align=\"middle\"] { display: flex; flex-direction: column; justify-content: center; }\n"
    ".column-container .col-container[data-align=\"bottom\"] { display: flex; flex-direction: column; justify-content: flex-end; }\n";

// Keeps the border and divider options twice: the original Python value goes into the widget's
// data, and the flag derived from it chooses the markup.
struct ColumnsOptions {
    bool border;
    bool show_divider;
    nb::object border_value, divider_value, align, justify, gutter, background_color, style;
};

ColumnsOptions read_options(nb::dict kwargs) {
    ColumnsOptions o;
    o.border_value = kit::option(kwargs, "border", nb::bool_(true));
    o.divider_value = kit::option(kwargs, "show_divider", nb::bool_(false));
    o.align = kit::option(kwargs, "align", nb::str("top"));
    o.justify = kit::option(kwargs, "justify", nb::str("start"));
    o.gutter = kit::option(kwargs, "gutter", nb::int_(20));
    o.background_color = kit::option(kwargs, "background_color", nb::str(""));
    o.style = kit::option(kwargs, "style", nb::str(""));
    o.border = kit::truthy(o.border_value);
    o.show_divider = kit::truthy(o.divider_value);
    return o;
}

// Joins up to three parts and strips the spaces that absent ones leave at the ends. With border
// off, background "red" and no style, the result is "background-color: red;". The caller's style
// comes last, so it can override the other two.
std::string container_style(const ColumnsOptions &o) {
    std::string border = o.border ? "border: 1px solid #dcdfe6; border-radius: 4px; padding: 16px;" : "";
    std::string background =
        kit::truthy(o.background_color) ? "background-color: " + kit::formatted_utf8(o.background_color) + ";" : "";
    return L::strip(border + " " + background + " " + kit::formatted_utf8(o.style));
}

// Returns one grid column around an empty mount element. The width is a bound span on the 24-unit
// grid, so 12 takes half the row, while the xs setting gives the column the full row on very
// narrow screens. The data-align value selects a css rule for "middle" or "bottom"; "top" matches
// none and keeps the normal flow.
std::string column_markup(const std::string &slot_id, nb::handle width, const std::string &align) {
    return "<el-col :span=\"" + kit::formatted_utf8(width) +
           "\" :xs=\"24\" class=\"mycol is-guttered\" style=\"min-width:0; position: relative;\">"
           "<div id=\"" + slot_id + "\" class=\"col-container\" data-align=\"" + align +
           "\" style=\"height:100%; position: relative;\"></div></el-col>";
}

nb::object columns_impl(kit::Call &c) {
    nb::handle cols = c[0];
    nb::dict kwargs = c.varkwargs(1);
    // The length of this list decides how many columns, ids and slot contexts are made.
    std::vector<nb::object> widths = L::col_widths(cols, "columns");
    ColumnsOptions o = read_options(kwargs);
    std::string prefix = L::random_prefix();

    std::string align = kit::formatted_utf8(o.align);
    std::vector<std::string> slot_ids;
    std::string body;
    for (std::size_t i = 0; i < widths.size(); ++i) {
        // The columns share one random prefix, so the index is what tells them apart: prefix "p"
        // gives "p-column-0", "p-column-1" and so on.
        std::string slot_id = prefix + "-column-" + std::to_string(i);
        slot_ids.push_back(slot_id);
        // Skipping the first column puts dividers between columns and not at the edges, so three
        // columns get two.
        if (i > 0 && o.show_divider)
            body += "<div class=\"column-divider\" style=\"width: 1px; background-color: #dcdfe6;\"></div>";
        body += column_markup(slot_id, widths[i], align);
    }

    nb::dict data;
    data["align"] = o.align;
    data["justify"] = o.justify;
    data["show_divider"] = o.divider_value;
    data["border"] = o.border_value;
    data["_css"] = nb::str(kColumnsCss);

    // The gutter is a bound attribute and must read as a number in the browser, while justify is
    // plain text.
    std::string tpl = std::string("<div class=\"column-container\" data-show-divider=\"") +
                      (o.show_divider ? "true" : "false") + "\" data-border=\"" + (o.border ? "true" : "false") +
                      "\" style=\"" + container_style(o) + "\"><el-row type=\"flex\" justify=\"" +
                      kit::formatted_utf8(o.justify) + "\" :gutter=\"" + kit::formatted_utf8(o.gutter) + "\">" + body + "</el-row></div>";
    nb::object widget = L::make_widget(tpl, data);
    // The contexts need the widget they belong to, so it is created first. The caller gets the
    // contexts and not the widget itself.
    return L::slot_contexts(widget, slot_ids);
}

}  // namespace

constexpr const char *kDoc =
    "columns(cols=2, **kwargs): a row of columns; cols is their number or a list of their\n"
    "relative widths.\n"
    "\n"
    "It returns a list of slot contexts, one per column, in order: fill one with `with`, as in\n"
    "`left, right = vl.columns(2)` then `with left: vl.button(\"OK\")`.\n"
    "The list itself is not a `with` block; a widget made outside every slot goes below the row.";

NB_MODULE(columns, m) {
    kit::bind_this_module(m);
    m.attr("uuid") = nb::module_::import_("uuid");
    kit::import_names("vl_core", {"vuetify", "inner_context"});
    // The parameter order matches the indexes in columns_impl: cols at 0, keyword options at 1.
    kit::def(m, "columns", {arg("cols", nb::int_(2)), kit::var_kwargs("kwargs")}, columns_impl, kDoc);
}
