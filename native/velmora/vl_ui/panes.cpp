// A row of framed panes on the 24-unit grid, each with an optional label
// badge in its top left corner; one slot context per pane.
#include <nanobind/nanobind.h>

#include <string>
#include <vector>

#include "function.hpp"
#include "layout.hpp"
#include "pyutil.hpp"
#include "types.hpp"

namespace nb = nanobind;
namespace L = kit::layout;
using kit::arg;

namespace {

// There is no rule for "top", since content starts there anyway. The last-child rule needs
// !important to beat the inline 16px bottom margin that panes_impl writes on the root element.
// Below 768px, where the panes stack at full width, each gets a fixed height and its own bottom
// margin except the last.
const char *const kPanesCss =
    ".panes-container .el-col { display: flex; flex-direction: column; }\n"
    ".panes-container .col-container { flex: 1; }\n"
    ".panes-container .col-container[data-align=\"middle\"] { display: flex; flex-direction: column; justify-content: center; }\n"
    ".panes-container .col-container[data-align=\"bottom\"] { display: flex; flex-direction: column; justify-content: flex-end; }\n"
    "* > .panes-container:last-child { margin-bottom: 0 !important; }\n"
    "@media only screen and (max-width: 767px) {\n"
    "  .panes-container .el-col-xs-24.is-guttered { margin-bottom: 16px !important; display: block !important; height:100px !important; }\n"
    "  .panes-container .el-col-xs-24.is-guttered:last-child { margin-bottom: 0 !important; }\n"
    "}\n";

// Absolute positioning counts from the nearest positioned ancestor, which is the el-col that
// pane_markup marks as relative.
const char *const kBadgeStyle =
    "position: absolute; top: 0; left: 10px; background: transparent; border: 1px solid #dcdfe6; "
    "border-left: none; border-top: none; border-radius: 0 0 4px 0; padding: 2px 8px; font-weight: normal; "
    "font-size: smaller; color: #606266; z-index: 1;";

// Element i of `labels`, or "" past its end.
nb::object label_at(nb::handle labels, std::size_t i) {
    // A negative size means Python has set an exception, for instance for labels without a length,
    // and it must be raised before the comparison below. Fewer labels than panes are fine: with
    // ["A"] and three panes the texts are "A", "" and "".
    Py_ssize_t n = PyObject_Size(labels.ptr());
    if (n < 0) throw nb::python_error();
    if (static_cast<Py_ssize_t>(i) >= n) return nb::str("");
    // PySequence_GetItem returns a new reference, so it is taken over rather than borrowed.
    return kit::steal_checked(PySequence_GetItem(labels.ptr(), static_cast<Py_ssize_t>(i)));
}

// The larger top padding makes room for the badge: border and label give "32px 16px 16px 16px", a
// border alone "16px 16px 16px 16px". Without a border the padding is 0, labelled or not.
std::string mount_style(bool border, bool labelled) {
    std::string padding = border ? std::string(labelled ? "32px" : "16px") + " 16px 16px 16px" : "0";
    std::string frame = border ? "border:1px solid #dcdfe6; border-radius:4px;" : "";
    return "padding:" + padding + "; " + frame + " height:100%; position: relative;";
}

// Builds one grid column: the optional badge, then the empty element whose id the slot context
// later refers to. :xs="24" makes the column take the whole row on narrow screens.
std::string pane_markup(const std::string &slot_id, nb::handle width, nb::handle label, bool border,
                        const std::string &align) {
    bool labelled = kit::truthy(label);
    std::string out = "<el-col :span=\"" + kit::formatted_utf8(width) +
                      "\" :xs=\"24\" class=\"is-guttered\" style=\"min-width:0; position: relative;\">";
    if (labelled) out += std::string("<div class=\"pane-label\" style=\"") + kBadgeStyle + "\">" + kit::formatted_utf8(label) + "</div>";
    out += "<div id=\"" + slot_id + "\" class=\"col-container\" data-align=\"" + align + "\" style=\"" +
           mount_style(border, labelled) + "\"></div></el-col>";
    return out;
}

nb::object panes_impl(kit::Call &c) {
    nb::handle cols = c[0];
    nb::dict kwargs = c.varkwargs(1);
    // The number of widths fixes the number of panes; labels beyond it are not read.
    std::vector<nb::object> widths = L::col_widths(cols, "panes");
    bool border = kit::truthy(kit::option(kwargs, "border", nb::bool_(true)));
    nb::object align = kit::option(kwargs, "align", nb::str("top"));
    nb::object justify = kit::option(kwargs, "justify", nb::str("start"));
    nb::object gutter = kit::option(kwargs, "gutter", nb::int_(20));
    nb::object background = kit::option(kwargs, "background_color", nb::str(""));
    nb::object style = kit::option(kwargs, "style", nb::str(""));
    nb::object labels = kit::option(kwargs, "labels", nb::list());
    nb::object css_class = kit::option(kwargs, "css_class", nb::str(""));
    // The prefix goes into the DOM ids, so several panes calls on one page do not share slot ids.
    std::string prefix = L::random_prefix();

    std::string align_text = kit::formatted_utf8(align);
    std::vector<std::string> slot_ids;
    std::string body;
    // One index ties width, label and slot id together, and slot_ids keeps the left-to-right order
    // in which callers unpack the result.
    for (std::size_t i = 0; i < widths.size(); ++i) {
        std::string slot_id = prefix + "-column-" + std::to_string(i);
        slot_ids.push_back(slot_id);
        body += pane_markup(slot_id, widths[i], label_at(labels, i), border, align_text);
    }

    // Only css_class is bound through data in the template; the alignment is written into each
    // pane's data-align as text.
    nb::dict data;
    data["align"] = align;
    data["css_class"] = css_class;
    data["_css"] = nb::str(kPanesCss);

    std::string background_style =
        kit::truthy(background) ? "background-color: " + kit::formatted_utf8(background) + ";" : "";
    // The caller's style comes last, so its declarations win over the defaults, for example
    // another margin-bottom. strip removes the blanks left by empty parts: with no background and
    // no style the result is "margin-bottom: 16px;".
    std::string root_style = L::strip("margin-bottom: 16px; " + background_style + " " + kit::formatted_utf8(style));
    std::string tpl = "<div :class=\"['panes-container', data.css_class]\" style=\"" + root_style +
                      "\"><el-row type=\"flex\" justify=\"" + kit::formatted_utf8(justify) + "\" :gutter=\"" + kit::formatted_utf8(gutter) +
                      "\">" + body + "</el-row></div>";
    nb::object widget = L::make_widget(tpl, data);
    // The text is the name under which NB_MODULE stores the class made by make_pane_context.
    return L::slot_contexts(widget, slot_ids, "PaneContext");
}

// The slot context of a pane: an inner_context whose `label` reads "" and
// ignores writes (the badge is fixed in the template). A subclass keeps the
// property off the shared slot-context class.
nb::object make_pane_context(nb::module_ &m) {
    // Needs inner_context to be in the module already, as it is the base class.
    nb::object name = m.attr("__name__");
    nb::object get_label = kit::closure(kit::utf8_of(name), "panes", "get_label", {arg("self")}, {},
                                        [](kit::Call &) -> nb::object { return nb::str(""); });
    // A property without a setter would raise AttributeError on assignment; this one accepts the
    // value and drops it.
    nb::object set_label = kit::closure(kit::utf8_of(name), "panes", "set_label",
                                        {arg("self"), arg("value")}, {},
                                        [](kit::Call &) -> nb::object { return nb::none(); });
    nb::dict ns;
    ns["label"] = kit::make_property(get_label, set_label);
    return kit::new_class("PaneContext", m.attr("inner_context"), ns, "PaneContext", name);
}

}  // namespace

constexpr const char *kDoc =
    "panes(cols=2, **kwargs): framed panes side by side; cols as for columns.\n"
    "\n"
    "It returns a list of slot contexts, one per pane, in order: fill one with `with`, as in\n"
    "`left, right = vl.panes(2)` then `with left: ...`.\n"
    "The list itself is not a `with` block; a widget made outside every slot goes below the panes.";

NB_MODULE(panes, m) {
    kit::bind_this_module(m);
    m.attr("uuid") = nb::module_::import_("uuid");
    // Must run before make_pane_context, which reads inner_context from m.
    kit::import_names("vl_core", {"vuetify", "inner_context"});
    m.attr("PaneContext") = make_pane_context(m);
    kit::def(m, "panes", {arg("cols", nb::int_(2)), kit::var_kwargs("kwargs")}, panes_impl, kDoc);
}
