// Resizable panels side by side or stacked, in a framed box of fixed
// height; one slot context per panel. Sizes and limits are written into the
// template; drags and collapses stay in the browser.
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

// The i-th entry of a size list as text, when the list is given (truthy)
// and long enough.
bool entry_text(nb::handle list, long long i, std::string &out) {
    // Tested before the length is taken, because PyObject_Size raises on None. On a false return,
    // out keeps its old content.
    if (!kit::truthy(list)) return false;
    Py_ssize_t n = PyObject_Size(list.ptr());
    if (n < 0) throw nb::python_error();
    if (i >= n) return false;
    // PySequence_GetItem returns a new reference, which steal_checked takes over.
    out = kit::formatted_utf8(kit::steal_checked(PySequence_GetItem(list.ptr(), static_cast<Py_ssize_t>(i))));
    return true;
}

// range(panels) as the interpreter takes its bound.
long long panel_count(nb::handle panels) {
    // Accepts integers and objects with __index__; a float such as 2.0 raises TypeError.
    nb::object index = kit::steal_checked(PyNumber_Index(panels.ptr()));
    long long n = PyLong_AsLongLong(index.ptr());
    // -1 is both the error marker and a legal value, so the pending exception decides. Zero or a
    // negative count passes through and simply yields no panels.
    if (n == -1 && PyErr_Occurred()) throw nb::python_error();
    return n;
}

// Lists may be shorter than the panel count: with sizes of one entry, panel 0 gets a size
// attribute and panel 1 gets none.
std::string panel_tag(nb::handle sizes, nb::handle mins, nb::handle maxs, long long i, bool resizable,
                      bool collapsible) {
    std::string tag = "<el-splitter-panel", value;
    if (entry_text(sizes, i, value)) tag += " size='" + value + "'";
    // The leading colon makes min and max Vue bindings, evaluated as expressions, so 50 arrives as
    // a number; size above is a plain attribute, so "30%" arrives as text.
    if (entry_text(mins, i, value)) tag += " :min='" + value + "'";
    if (entry_text(maxs, i, value)) tag += " :max='" + value + "'";
    // Only the non-default choices are written out; otherwise just a space is added and the
    // component's own default applies.
    tag += std::string(" ") + (resizable ? "" : ":resizable=false");
    tag += std::string(" ") + (collapsible ? ":collapsible=true" : "");
    return tag + ">";
}

nb::object splitter_impl(kit::Call &c) {
    nb::handle panels = c[0], layout = c[1], sizes = c[2], mins = c[3], maxs = c[4], height = c[5];
    nb::dict kwargs = c.varkwargs(6);
    // Keeps the slot ids of several splitters on one page apart.
    std::string prefix = L::random_prefix();
    long long n = panel_count(panels);
    std::vector<std::string> panel_ids;
    std::string body;
    for (long long i = 0; i < n; ++i) {
        // Both flags come from kwargs and do not depend on i, so they apply to the whole splitter,
        // unlike the per-panel lists.
        bool resizable = kit::truthy(kit::option(kwargs, "resizable", nb::bool_(true)));
        bool collapsible = kit::truthy(kit::option(kwargs, "collapsible", nb::bool_(false)));
        std::string tag = panel_tag(sizes, mins, maxs, i, resizable, collapsible);
        std::string slot_id = prefix + "-panel-" + std::to_string(i);
        // The same id goes into the list and into the div, so the contexts built later can find
        // their slot; for i = 0 it ends in "-panel-0".
        panel_ids.push_back(slot_id);
        body += tag + "<div id='" + slot_id + "' index='" + std::to_string(i) +
                "' style='margin:10px'></div></el-splitter-panel>";
    }
    // The single quotes inside the bound layout attribute make its value a string literal; without
    // them Vue would look up a variable named horizontal.
    std::string tpl = "<div style=\"height: " + kit::formatted_utf8(height) +
                      "; margin:10px; box-shadow: 0 0 10px #e4e7ed;\"><el-splitter :layout=\"'" + kit::formatted_utf8(layout) +
                      "'\">" + body + "</el-splitter></div>";
    nb::object widget = L::make_bare_widget(tpl);
    // Needs the finished widget, and the ids are in panel order, so the first id belongs to panel
    // 0.
    return L::slot_contexts(widget, panel_ids);
}

}  // namespace

constexpr const char *kDoc =
    "splitter(panels=2, layout=\"horizontal\", ...): resizable panels side by side (or\n"
    "stacked with layout=\"vertical\").\n"
    "\n"
    "It returns a list of slot contexts, one per panel, in order: fill one with `with`, as in\n"
    "`left, right = vl.splitter(2)` then `with left: ...`.\n"
    "The list itself is not a `with` block; a widget made outside every slot goes below the splitter.";

NB_MODULE(splitter, m) {
    kit::bind_this_module(m);
    m.attr("uuid") = nb::module_::import_("uuid");
    kit::import_names("vl_core", {"vuetify", "inner_context"});
    // The order of these arguments must match the indexes in splitter_impl, c[0] to c[5], with
    // kwargs at 6.
    kit::def(m, "splitter",
             {arg("panels", nb::int_(2)), arg("layout", nb::str("horizontal")), arg("panel_sizes", nb::none()),
              arg("panel_mins", nb::none()), arg("panel_maxs", nb::none()), arg("height", nb::str("200px")),
              kit::var_kwargs("kwargs")},
             splitter_impl, kDoc);
}
