// A tab bar with one pane per title; one slot context per pane. Switching,
// closing and adding tabs happen in the browser alone.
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

// Each pane's inner div carries `tab.id`, the same id its slot context is made with; that is how
// widgets reach the right pane. `:model-value` is bound one way, so choosing a tab in the browser
// does not write back to `data.active_name`.
const char *const kTabsTemplate =
    "<el-tabs :type=\"data.type\" :tab-position=\"data.tab_position\" :closable=\"data.closable\" "
    ":addable=\"data.addable\" :editable=\"data.editable\" :stretch=\"data.stretch\" :model-value=\"data.active_name\">\n"
    "  <el-tab-pane v-for=\"tab in data.tab_list\" :key=\"tab.id\" :name=\"tab.name\" :label=\"tab.label\" "
    ":closable=\"data.closable\">\n"
    "    <div :id=\"tab.id\" class=\"tab-pane-container\" style=\"padding: 16px; min-height: 100px;\"></div>\n"
    "  </el-tab-pane>\n"
    "</el-tabs>";

// Runs before anything is created, so a refused call leaves no widget behind. A list or a subclass
// of it passes; a tuple raises ValueError just as an empty list does.
void check_titles(nb::handle titles) {
    if (!PyList_Check(titles.ptr())) kit::raise_text(PyExc_ValueError, "tab_titles必须是字符串数组");
    if (PyList_GET_SIZE(titles.ptr()) == 0) kit::raise_text(PyExc_ValueError, "tab_titles不能为空数组");
}

nb::object tabs_impl(kit::Call &c) {
    nb::handle titles = c[0];
    nb::dict kwargs = c.varkwargs(1);
    check_titles(titles);
    nb::object f = nb::bool_(false);
    nb::dict data;
    data["type"] = kit::option(kwargs, "type", nb::str(""));
    data["tab_position"] = kit::option(kwargs, "tab_position", nb::str("top"));
    data["closable"] = kit::option(kwargs, "closable", f);
    data["addable"] = kit::option(kwargs, "addable", f);
    data["editable"] = kit::option(kwargs, "editable", f);
    data["stretch"] = kit::option(kwargs, "stretch", f);
    // Pane names are their positions as text, so the default "0" opens the first pane. A caller
    // selects by position, not by title: "2" means the third tab.
    data["active_name"] = kit::option(kwargs, "active_name", nb::str("0"));
    // One prefix is drawn per call, which keeps the pane ids of several tab bars on one page
    // apart.
    std::string prefix = L::random_prefix();

    // A snapshot of the titles: the list is the caller's and may change later.
    nb::list snapshot = nb::borrow<nb::list>(kit::steal_checked(PySequence_List(titles.ptr())));
    nb::list tab_list;
    std::vector<std::string> slot_ids;
    for (std::size_t i = 0; i < snapshot.size(); ++i) {
        // With prefix "ab12" and two titles the ids are "ab12-tab-0" and "ab12-tab-1". Ids and
        // names come from the position, so repeated titles still get separate panes.
        std::string slot_id = prefix + "-tab-" + std::to_string(i);
        // Kept beside `tab_list` in the same order, so that the contexts made after the widget use
        // exactly the ids the template renders.
        slot_ids.push_back(slot_id);
        nb::dict tab;
        tab["id"] = kit::py_text(slot_id);
        tab["name"] = kit::py_text(std::to_string(i));
        tab["label"] = snapshot[i];
        tab_list.append(tab);
    }
    data["tab_list"] = tab_list;

    // The widget has to exist before the contexts, since each one is tied to its id as owner.
    nb::object widget = L::make_widget(kTabsTemplate, data);
    nb::object owner = widget.attr("id");
    nb::list contexts;
    // Context `i` belongs to title `i`; callers rely on this order when they unpack the returned
    // list.
    for (std::size_t i = 0; i < slot_ids.size(); ++i)
        contexts.append(L::slot_context(owner, nb::int_(static_cast<long long>(i)), kit::py_text(slot_ids[i])));
    // The caller gets only the contexts; the widget itself is not returned.
    return contexts;
}

}  // namespace

constexpr const char *kDoc =
    "tabs(tab_titles, **kwargs): a tab bar with one pane per title.\n"
    "\n"
    "It returns a list of slot contexts, one per title, in order: fill one with `with`, as in\n"
    "`first, second = vl.tabs([\"A\", \"B\"])` then `with first: ...`.\n"
    "The list itself is not a `with` block; a widget made outside every slot goes below the tab bar.";

NB_MODULE(tabs, m) {
    kit::bind_this_module(m);
    // Binds the standard `uuid` module as an attribute of this module, so it can be looked up
    // there by name at run time.
    m.attr("uuid") = nb::module_::import_("uuid");
    kit::import_names("vl_core", {"vuetify", "inner_context"});
    kit::def(m, "tabs", {arg("tab_titles"), kit::var_kwargs("kwargs")}, tabs_impl, kDoc);
}
