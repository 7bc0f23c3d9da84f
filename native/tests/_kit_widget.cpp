// Test-only module: the widget kit in its eager flavour (every data write
// pushes at once, `_` names are items), as an older widget module uses it.
#include <nanobind/nanobind.h>

#include "function.hpp"
#include "types.hpp"
#include "widget.hpp"

namespace nb = nanobind;
namespace w = kit::widget;
using Flavor = w::Eager;

// Fills the module in order: host functions are bound as attributes, then the data type and widget
// class are made, and the class gets its methods and properties before being bound as `vuetify`.
// The templated helpers all take the same Flavor, so construction, context entry and exit, and
// property access agree on it. A failed import or attribute lookup raises, and the import of this
// module fails with it.
NB_MODULE(_kit_widget, m) {
    w::begin_module<Flavor>(m);
    m.attr("base64") = nb::module_::import_("base64");
    // Read once, here: rebinding `getcm` or `update_cm` in main later leaves these attributes on
    // the old objects.
    nb::object main = nb::module_::import_("velmora.vl_core.main");
    m.attr("getcm") = main.attr("getcm");
    m.attr("update_cm") = main.attr("update_cm");
    m.attr("props") = nb::module_::import_("velmora.vl_core.component").attr("props");
    m.attr("convertPath2Url") = nb::module_::import_("velmora.vl_core.utils").attr("convertPath2Url");

    m.attr("AutoUpdateDict") = w::make_data_type<Flavor>(m, "eager data dictionary");
    nb::object cls = w::make_widget_type<Flavor>(m, "vuetify", false);
    using kit::arg;
    kit::add_method(cls, "__init__", {arg("self"), arg("component_str"), kit::var_kwargs("kwargs")},
                    [](kit::Call &c) -> nb::object {
                        w::ConstructionRules rules;
                        rules.css_class = false;
                        rules.order = w::Order::OptionsFirst;
                        // The indexes follow the parameter list above: 0 is `self`, 1
                        // `component_str`, 2 the keyword dictionary. Reordering that list means
                        // renumbering here.
                        w::construct<Flavor>(c[0], c[1], c.varkwargs(2), rules);
                        return nb::none();
                    });
    kit::add_method(cls, "__enter__", {arg("self")}, w::widget_enter_impl<Flavor>);
    kit::add_method(cls, "__exit__", {arg("self"), arg("exc_type"), arg("exc_val"), arg("exc_tb")},
                    w::widget_exit_impl<Flavor>);
    kit::add_method(cls, "start", {arg("self")}, w::widget_start_impl);
    kit::add_method(cls, "end", {arg("self")}, w::widget_end_impl);
    kit::add_method(cls, "_on_data_changed", {arg("self")}, w::on_data_changed_impl<Flavor>);
    kit::add_property(cls, "visible", w::visible_property_get<Flavor>, w::visible_property_set<Flavor>);
    kit::add_property(cls, "data", w::data_property_get<Flavor>, w::data_property_set<Flavor>);
    // A second name for `data`: both share one getter and setter.
    kit::add_property(cls, "prop", w::data_property_get<Flavor>, w::data_property_set<Flavor>);
    kit::add_property(cls, "value", w::value_property_get<Flavor>, w::value_property_set<Flavor>);
    m.attr("vuetify") = cls;
    // Every parameter defaults to None, so a call may name just the ones it needs.
    kit::def(m, "loadvue",
             {arg("template", nb::none()), arg("path", nb::none()), arg("data", nb::none()),
              arg("handlers", nb::none())},
             w::loadvue_impl<Flavor>);
}
