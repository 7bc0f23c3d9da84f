// A small card with a message that the kit shows next to another widget's
// element (the activator); opening and closing stay in the browser.
#include <nanobind/nanobind.h>

#include <string>

#include "function.hpp"
#include "layout.hpp"
#include "pyutil.hpp"

namespace nb = nanobind;
namespace L = kit::layout;
using kit::arg;

namespace {

nb::object overlay_impl(kit::Call &c) {
    nb::object id = c[0].attr("id");
    // The activator's component is rendered inside an element whose DOM id
    // is its component id; the overlay ties itself to that element's first child.
    std::string tpl = "<div class=\"d-flex justify-center\">\n"
                      "  <v-overlay location-strategy=\"connected\" activator=\"#" + kit::formatted_utf8(id) +
                      " *:first-child\">\n"
                      "    <v-card class=\"pa-2\">" + kit::formatted_utf8(c[1]) + "</v-card>\n"
                      "  </v-overlay>\n"
                      "</div>";
    return L::make_widget(tpl, nb::none());
}

}  // namespace

NB_MODULE(overlay, m) {
    kit::bind_this_module(m);
    kit::import_names("vl_core", {"vuetify"});
    kit::def(m, "overlay", {arg("activator"), arg("msg", nb::str("hello"))}, overlay_impl);
}
