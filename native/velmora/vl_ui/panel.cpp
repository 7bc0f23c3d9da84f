// A plain box with rounded corners, a background, an optional shadow and a
// heading; widgets made inside a `with` block on it go into its content
// element. Spacing and border utility classes are added unless the class
// options already bring their own.
#include <nanobind/nanobind.h>

#include <string>

#include "function.hpp"
#include "layout.hpp"
#include "pyutil.hpp"

namespace nb = nanobind;
namespace L = kit::layout;

namespace {

// If the class text contains one of these, panel_impl leaves out its own "pa-2": "rounded-0 pa-4"
// matches through "pa-" and keeps the caller's padding.
const char *const kSpacingPrefixes[] = {"p-",  "m-",  "pa-", "ma-", "pt-", "pb-", "pl-", "pr-",
                                        "px-", "py-", "mt-", "mb-", "ml-", "mr-", "mx-", "my-"};
const char *const kBorderPrefixes[] = {"border",   "border-t", "border-b",    "border-l", "border-r",
                                       "border-x", "border-y", "border-none", "border-0"};

// Taking the array by reference lets the compiler deduce N, so entries can be added to either
// prefix table without a separate count.
template <std::size_t N>
bool contains_any(nb::handle classes, const char *const (&needles)[N]) {
    for (const char *needle : needles)
        if (kit::contains(classes, needle)) return true;
    return false;
}

// Python's bool is a subclass of int, so True and False count as numbers here too.
bool is_number(nb::handle v) { return PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr()); }

// custom + " word" when custom is non-empty, else "word"
nb::object with_class(nb::handle custom, const char *word) {
    if (!kit::truthy(custom)) return nb::str(word);
    return kit::concat(custom, kit::py_text(std::string(" ") + word));
}

// The caller has checked that elevation is above 0. The spread is one less, but not below 0:
// elevation 4 gives "0px 4px 8px 3px", elevation 0.5 would give -0.5 and is raised to 0.
std::string shadow(nb::handle elevation) {
    nb::object spread = kit::steal_checked(PyNumber_Subtract(elevation.ptr(), nb::int_(1).ptr()));
    if (!kit::greater(spread, nb::int_(0))) spread = nb::int_(0);
    return "box-shadow: 0px " + kit::formatted_utf8(elevation) + "px 8px " + kit::formatted_utf8(spread) + "px rgba(0, 0, 0, 0.2);";
}

// An empty or zero value yields no declaration at all. 300 becomes "width: 300px;", while text
// keeps its own unit: "50%" becomes "width: 50%;".
std::string length(const char *property, nb::handle value) {
    if (!kit::truthy(value)) return "";
    return std::string(property) + ": " + kit::formatted_utf8(value) + (is_number(value) ? "px;" : ";");
}

nb::object panel_impl(kit::Call &c) {
    nb::dict kwargs = c.varkwargs(0);
    nb::object empty = nb::str("");
    nb::object data = kit::option(kwargs, "data", nb::dict());
    nb::object border = kit::option(kwargs, "border", nb::bool_(true));
    nb::object elevation = kit::option(kwargs, "elevation", nb::int_(0));
    nb::object radius = kit::option(kwargs, "radius", nb::int_(5));
    nb::object color = kit::option(kwargs, "color", nb::str("white"));
    // Numbers become text first so that the later comparison with "0px" also catches a radius of
    // 0.
    if (is_number(radius)) radius = kit::py_text(kit::formatted_utf8(radius) + "px");
    nb::object css_class = kit::option(kwargs, "css_class", empty);
    // className is only a fallback, read when css_class is empty.
    nb::object custom = kit::truthy(css_class) ? css_class : kit::option(kwargs, "className", empty);
    // The class wins over the radius option; otherwise the inline border-radius would undo it.
    if (kit::contains(custom, "rounded-0")) radius = nb::str("0px");

    std::string style;
    if (!kit::equals(radius, "0px"))
        style += "border-radius: " + kit::formatted_utf8(radius) + ";";
    if (kit::truthy(color)) style += "background-color: " + kit::formatted_utf8(color) + ";";
    if (kit::greater(elevation, nb::int_(0))) style += shadow(elevation);
    nb::object width = kit::option(kwargs, "width", empty);
    nb::object height = kit::option(kwargs, "height", empty);
    style += "margin-bottom: 15px;";
    // Both defaults are judged one after the other on the growing text: an empty custom becomes
    // "pa-2" and then "pa-2 border"; "pa-4 border-t" passes through unchanged.
    if (!contains_any(custom, kSpacingPrefixes)) custom = with_class(custom, "pa-2");
    if (kit::truthy(border) && !contains_any(custom, kBorderPrefixes)) custom = with_class(custom, "border");
    style += length("width", width) + length("height", height);

    // align, style and label are written last and replace entries of the same names in a `data`
    // option.
    kit::set_item(data, "align", kit::option(kwargs, "align", empty));
    kit::set_item(data, "style", kit::py_text(style));
    kit::set_item(data, "label", kit::option(kwargs, "label", empty));

    // The classes are fixed in the template text, while style, align and label are bound to data.
    // The static min-height stands beside the bound style because Vue merges the two. An empty
    // label leaves the heading out.
    std::string tpl = "<div class=\"inline-flex " + kit::formatted_utf8(custom) +
                      "\" :style=\"data.style\" style=\"min-height:30px;\" :align=\"data.align\">\n"
                      "  <h2 v-if=\"data.label\" style=\"margin-left:4px;margin-top:0;margin-bottom:4px;\">"
                      "{{ data.label }}</h2>\n"
                      "  <div data-content=\"true\" class=\"panel-content\" style=\"width: 100%; height: 100%;\"></div>\n"
                      "</div>";
    return L::make_widget(tpl, data);
}

}  // namespace

NB_MODULE(panel, m) {
    kit::bind_this_module(m);
    kit::import_names("vl_core", {"vuetify"});
    kit::def(m, "panel", {kit::var_kwargs("kwargs")}, panel_impl);
}
