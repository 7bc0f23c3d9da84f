// A stack of panels that open and close in the browser; each panel has a
// slot in its title bar and one in its body, reached through the widget's
// `items` manager.
#include <nanobind/nanobind.h>

#include <string>

#include "function.hpp"
#include "layout.hpp"
#include "pyutil.hpp"
#include "types.hpp"

namespace nb = nanobind;
namespace L = kit::layout;
using kit::arg;

namespace {

// Renders one panel per title and gives the caller a slot context for each title bar and body. A
// generated id per panel ties it together: the template puts it on the body element and, with
// "title_" in front, on the title element, and the items manager receives the same ids to build
// its slots. The titles and ids are parallel lists, matched by index in the template.
const char *const kCollapseTemplate =
    "<el-collapse v-model=\"data.value\" :accordion=\"data.accordion\" "
    ":expand_icon_position=\"data.expand_icon_position\">\n"
    "  <el-collapse-item v-for=\"(title, index) in data.titles_list\" :key=\"data.item_ids[index]\" "
    ":title=\"title\" :name=\"index.toString()\">\n"
    "    <template v-slot:title>\n"
    "      <div :id=\"`title_${data.item_ids[index]}`\">{{ title }}</div>\n"
    "    </template>\n"
    "    <div :id=\"data.item_ids[index]\" class=\"collapse-item-content\"></div>\n"
    "  </el-collapse-item>\n"
    "</el-collapse>";

const char *const kNoBorderCss =
    ".no_border, .el-collapse, .el-collapse-item__header { border-bottom: none !important; border-top: none !important; }";

// Makes the object behind one entry of the items manager. For panel id "p-collapse-0" the content
// slot points at that id and the header slot at "title_p-collapse-0".
nb::object make_collapse_item(nb::handle owner, nb::handle panel_id, std::size_t i) {
    nb::object item = kit::global("CollapseItem")();
    item.attr("title") = kit::py_text("title_" + std::to_string(i));
    // This prefix must match the one the template writes into the title element's id, or the
    // header slot would point at no element.
    nb::object title_id = kit::concat(nb::str("title_"), panel_id);
    item.attr("header") = L::slot_context(owner, nb::int_(0), title_id);
    item.attr("content") = L::slot_context(owner, nb::int_(0), panel_id);
    return item;
}

nb::object collapse_impl(kit::Call &c) {
    nb::dict kwargs = c.varkwargs(0);
    nb::list default_titles;
    default_titles.append(nb::str("默认标题"));
    nb::object data = kit::option(kwargs, "data", nb::dict());
    nb::object items = kit::option(kwargs, "items", default_titles);
    nb::object accordion = kit::option(kwargs, "accordion", nb::bool_(false));
    // Panels are named by their index as text, so "0" opens the first one, while the empty default
    // matches no panel.
    nb::object value = kit::option(kwargs, "value", nb::str(""));
    nb::object icon_position = kit::option(kwargs, "expand_icon_position", nb::str("right"));
    nb::object border = kit::option(kwargs, "border", nb::bool_(true));
    kit::set_item(data, "accordion", accordion);
    kit::set_item(data, "value", value);
    kit::set_item(data, "expand_icon_position", icon_position);

    nb::list ids, titles;
    std::size_t i = 0;
    // Ids and titles are appended together to keep them the same length and order. Equal titles do
    // no harm, because the index and the random prefix make up the id.
    for (nb::handle title : items) {
        ids.append(kit::py_text(L::random_prefix() + "-collapse-" + std::to_string(i++)));
        titles.append(title);
    }
    // The size is asked of the original object, so items needs a length as well as being iterable:
    // a generator passes the loop but raises here. A negative result means a Python exception is
    // pending.
    Py_ssize_t count = PyObject_Size(items.ptr());
    if (count < 0) throw nb::python_error();
    kit::set_item(data, "item_ids", ids);
    kit::set_item(data, "titles_list", titles);
    kit::set_item(data, "item_count", nb::int_(static_cast<long long>(count)));
    // The css is added only when border is falsy; otherwise the kit's own lines stay.
    if (!kit::truthy(border)) kit::set_item(data, "_css", nb::str(kNoBorderCss));

    nb::object widget = L::make_widget(kCollapseTemplate, data);
    // Not callable: stored in the widget data, which pushes once.
    widget.attr("items") = kit::global("CollapseItemsManager")(widget, ids);
    return widget;
}

}  // namespace

constexpr const char *kDoc =
    "collapse(items=[...], accordion=False, **kwargs): panels whose title bars open and close\n"
    "their bodies (an expander).\n"
    "\n"
    "`c = vl.collapse(items=[\"Details\", \"More\"])` makes one panel per title; fill a panel's body\n"
    "with `with c.items[0].content: ...` and its title bar with `with c.items[0].header: ...`.\n"
    "accordion=True keeps at most one panel open. Which panels are open stays in the browser.";

NB_MODULE(collapse, m) {
    kit::bind_this_module(m);
    m.attr("uuid") = nb::module_::import_("uuid");
    kit::import_names("vl_core", {"vuetify", "inner_context"});
    // Both classes live as module attributes because the code above looks them up by name through
    // kit::global when a collapse is built.
    m.attr("CollapseItem") = kit::new_class("CollapseItem", nb::none(), nb::dict(), "CollapseItem", m.attr("__name__"));
    m.attr("CollapseItemsManager") =
        L::item_manager_class(m, {"CollapseItemsManager", make_collapse_item, true, "新面板"});
    kit::def(m, "collapse", {kit::var_kwargs("kwargs")}, collapse_impl, kDoc);
}
