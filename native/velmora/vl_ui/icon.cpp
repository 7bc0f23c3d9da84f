// Single icons: an Element Plus icon or a Bootstrap icon chosen from the
// name, or, for a name bound to reactive state, a template that makes the
// choice in the browser whenever the state changes; and a Bootstrap icon in a
// coloured rounded square. Colour names such as "primary" resolve through one
// shared table.
#include <nanobind/nanobind.h>

#include "content.hpp"
#include "function.hpp"
#include "inputwidget.hpp"
#include "pyutil.hpp"

namespace nb = nanobind;
namespace in = kit::input;
namespace ct = kit::content;
using kit::arg;

namespace {

// The browser picks the branch by the bi- prefix, and an empty name draws nothing. For an Element
// Plus icon the name becomes a component name: 'circle-check' is split at the dash, each part gets
// a capital, and the result is 'CircleCheck'. A colour is looked up in lower case in
// data.semantic_colors and used as it stands if absent.
const char *const kBoundTemplate = R"tpl(
    <el-icon
        v-if="data.name && !data.name.startsWith('bi-')"
        :size="data.size"
        :color="(data.color && data.semantic_colors[data.color.toLowerCase()]) || data.color"
        :class="data.class_name + (data.loading ? ' is-loading' : '')"
        :style="'vertical-align: ' + data.align + '; ' + data.style"
    >
        <component :is="(data.name || '').split('-').map(function(w){return w.charAt(0).toUpperCase() + w.slice(1)}).join('')" />
    </el-icon>
    <i
        v-else-if="data.name && data.name.startsWith('bi-')"
        :class="'bi ' + data.name + ' ' + data.class_name + (data.loading ? ' spin' : '')"
        :style="'font-size: ' + data.size + 'px; color: ' + ((data.color && data.semantic_colors[data.color.toLowerCase()]) || data.color) + '; vertical-align: ' + data.align + '; ' + data.style"
    ></i>
    )tpl";

// Used for a name known on the server: element_icon fills in the finished component name and a
// resolved colour, so nothing is worked out in the browser.
const char *const kElementTemplate = R"tpl(
    <el-icon
        :size="data.size"
        :color="data.color"
        :class="data.class_name"
        :style="data.style"
    >
        <component :is="data.name" />
    </el-icon>
    )tpl";

// The keys must be lower case, since resolve_color and the bound template both lower the colour
// name before looking it up.
nb::dict semantic_colors() {
    nb::dict table;
    table["primary"] = nb::str("#409EFF");
    table["success"] = nb::str("#67C23A");
    table["info"] = nb::str("#909399");
    table["warning"] = nb::str("#E6A23C");
    table["danger"] = nb::str("#F56C6C");
    return table;
}

// The class is looked up at call time, so the module must hold StatePropBinding before the first
// icon is made.
bool is_state_binding(nb::handle value) {
    return kit::check(PyObject_IsInstance(value.ptr(), in::global("StatePropBinding").ptr())) != 0;
}

nb::object resolve_color(nb::handle color) {
    // A binding is passed through untouched, because its value may change later; so is a colour
    // that is not text.
    if (is_state_binding(color) || !PyUnicode_Check(color.ptr())) return nb::borrow(color);
    nb::object key = color.attr("lower")();
    PyObject *found = nullptr;
    // GetItemRef tells a missing key (found stays null) from an error, and gives a new reference,
    // which steal takes over. "Primary" becomes "#409EFF", while "#FF0000" is not a key and
    // returns with its own capitals kept.
    kit::check(PyDict_GetItemRef(in::global("SEMANTIC_COLORS").ptr(), key.ptr(), &found));
    if (found) return nb::steal(found);
    return nb::borrow(color);
}

bool starts_with_bi(nb::handle text) {
    // The direction -1 asks Tailmatch for a prefix match, and a return value of -1 means an error.
    // The text must be a str, so callers test the type first; the match is case-sensitive.
    return kit::check(static_cast<int>(PyUnicode_Tailmatch(text.ptr(), nb::str("bi-").ptr(), 0, PY_SSIZE_T_MAX, -1))) != 0;
}

nb::object is_bootstrap_icon(nb::handle name) {
    // None means undecided: a bound name can change its kind later. icon_impl turns this into
    // false and handles bound names on their own.
    if (is_state_binding(name)) return nb::none();
    if (!PyUnicode_Check(name.ptr())) return nb::bool_(false);
    return nb::bool_(starts_with_bi(name));
}

// The class name with the loading class of the icon's kind appended.
nb::object with_loading_class(nb::handle class_name, bool bootstrap) {
    const char *suffix = bootstrap ? "spin" : "is-loading";
    // An empty class name returns the suffix alone, without a leading space; "big" on a Bootstrap
    // icon becomes "big spin".
    if (!kit::truthy(class_name)) return nb::str(suffix);
    return kit::concat(class_name, kit::py_text(std::string(" ") + suffix));
}

// "circle-check" -> "CircleCheck": dashes become word breaks of str.title().
nb::object element_component_name(nb::handle name) {
    // Catches None as well as empty text, before the str methods are called on the name.
    if (!kit::truthy(name)) return nb::str("");
    nb::object spaced = name.attr("replace")(nb::str("-"), nb::str(" "));
    return spaced.attr("title")().attr("replace")(nb::str(" "), nb::str(""));
}

nb::object make_widget(nb::handle template_text, nb::handle data, nb::dict options) {
    // A null data handle means the template already holds its values as text and needs no data
    // entry.
    if (data.is_valid()) return in::make_widget(template_text, {{"data", data}}, options);
    return in::make_widget(template_text, {}, options);
}

// The name goes into data as the binding itself, not its current value, and the template reads it
// from there. The colour is left unresolved because the template does the lookup with the table
// passed beside it.
nb::object bound_icon(nb::handle name, nb::handle size, nb::handle class_name, nb::handle align, nb::handle style,
                      nb::handle loading, nb::dict options) {
    nb::dict data;
    data["name"] = name;
    data["size"] = size;
    data["color"] = kit::option(options, "color", nb::str("#409eff"));
    data["class_name"] = class_name;
    data["align"] = align;
    data["style"] = style;
    data["semantic_colors"] = in::global("SEMANTIC_COLORS");
    data["loading"] = loading;
    return make_widget(in::template_object(kBoundTemplate), data, options);
}

nb::object bootstrap_icon(nb::handle name, nb::handle size, nb::handle color, nb::handle class_name,
                          nb::handle align, nb::handle style, nb::dict options) {
    // Everything is baked into the markup. Name "bi-star" gives the class "bi bi-star", followed
    // by class_name; size 20 gives "font-size: 20px". The name keeps its bi- prefix because that
    // is the icon's own class, next to the general "bi".
    nb::object full_class = ct::join_formatted({nb::str("bi "), name, nb::str(" "), class_name});
    nb::object style_text = ct::join_formatted({nb::str("font-size: "), size, nb::str("px; color: "), color,
                                                nb::str("; vertical-align: "), align, nb::str("; "), style});
    nb::object tpl = ct::join_formatted(
        {nb::str("<i class=\""), full_class, nb::str("\" style=\""), style_text, nb::str("\"></i>")});
    return make_widget(tpl, nb::handle(), options);
}

nb::object element_icon(nb::handle name, nb::handle size, nb::handle color, nb::handle class_name,
                        nb::handle align, nb::handle style) {
    nb::dict data;
    data["name"] = element_component_name(name);
    data["size"] = size;
    data["color"] = color;
    data["class_name"] = class_name;
    data["style"] = ct::join_formatted({style, nb::str("vertical-align: "), align, nb::str(";")});
    return make_widget(in::template_object(kElementTemplate), data, nb::dict());
}

// Reads the options, adds the loading class, then picks one of three builders: bound_icon for a
// bound name, bootstrap_icon for a bi- name, element_icon for the rest.
nb::object icon_impl(kit::Call &c) {
    nb::handle name = c[0];
    nb::dict options = c.varkwargs(1);
    nb::object size = kit::option(options, "size", nb::int_(20));
    nb::object align = kit::take_option(options, "align", nb::str("middle"));
    nb::object class_name = kit::option(options, "class_name", nb::str(""));
    nb::object style = kit::option(options, "style", nb::str(""));
    nb::object loading = kit::take_option(options, "loading", Py_False);

    bool loading_bound = is_state_binding(loading);
    // Loading may be a plain value or a binding; for a binding its value at this moment decides
    // whether the class is added.
    nb::object loading_value = loading_bound ? nb::object(loading.attr("value")) : loading;
    bool bound = is_state_binding(name);
    bool bootstrap = kit::truthy(is_bootstrap_icon(name));
    if (kit::truthy(loading_value)) {
        bool bootstrap_now = bootstrap;
        // For a bound name the bootstrap flag is false, so the kind is taken from the name's
        // current value. That value may not be text, hence the type check before the prefix test.
        if (!bootstrap_now && bound) {
            nb::object current = name.attr("value");
            bootstrap_now = PyUnicode_Check(current.ptr()) && starts_with_bi(current);
        }
        class_name = with_loading_class(class_name, bootstrap_now);
    }
    if (loading_bound) options["_loading_state"] = loading;
    // Must return before resolve_color, since the bound template needs the colour as given and
    // resolves it in the browser.
    if (bound) return bound_icon(name, size, class_name, align, style, loading, options);
    nb::object color = resolve_color(kit::option(options, "color", nb::str("#409eff")));
    if (bootstrap) return bootstrap_icon(name, size, color, class_name, align, style, options);
    return element_icon(name, size, color, class_name, align, style);
}

nb::object icon_with_bg_impl(kit::Call &c) {
    nb::handle name = c[0];
    nb::dict options = c.varkwargs(1);
    nb::object size = kit::option(options, "size", nb::int_(20));
    // The default "blue" is not in the shared table, so it passes through as an ordinary CSS
    // colour.
    nb::object color = resolve_color(kit::option(options, "color", nb::str("blue")));
    nb::object bg_color = kit::option(options, "bg_color", nb::str("rgba(59, 130, 246, 0.1)"));
    nb::object bg_size = kit::option(options, "bg_size", nb::int_(48));
    nb::object bg_radius = kit::option(options, "bg_radius", nb::int_(8));
    // Both spellings are accepted: "star" becomes "bi-star" and "bi-star" stays as it is. A name
    // that is not text is formatted behind the prefix.
    nb::object icon_class = PyUnicode_Check(name.ptr()) && starts_with_bi(name)
                                ? nb::borrow(name)
                                : ct::join_formatted({nb::str("bi-"), name});
    // bg_size is used for width and height alike, which makes the box square; the flex rules
    // centre the glyph in it. With the defaults, a 20px icon sits in a 48px box with 8px corners.
    nb::object tpl = ct::join_formatted({
        nb::str("\n    <div style=\"\n        width: "), bg_size,
        nb::str("px;\n        height: "), bg_size,
        nb::str("px;\n        background: "), bg_color,
        nb::str(";\n        border-radius: "), bg_radius,
        nb::str("px;\n        display: flex;\n        align-items: center;\n        justify-content: center;"
                "\n        color: "), color,
        nb::str(";\n        font-size: "), size,
        nb::str("px;\n        flex-shrink: 0;\n    \">\n        <i class=\"bi "), icon_class,
        nb::str("\"></i>\n    </div>\n    "),
    });
    return make_widget(tpl, nb::handle(), options);
}

}  // namespace

NB_MODULE(icon, m) {
    kit::bind_this_module(m);
    kit::import_names("vl_core", {"vuetify"});
    kit::import_names("vl_core.reactive", {"StatePropBinding"});
    // resolve_color and bound_icon fetch this table by name on each use, so it has to be set
    // before an icon is made, and it must be a real dict for the lookup in resolve_color.
    m.attr("SEMANTIC_COLORS") = semantic_colors();
    kit::def(m, "_resolve_color", {arg("color")}, [](kit::Call &c) { return resolve_color(c[0]); },
             "解析颜色值，支持语义化颜色名称");
    kit::def(m, "_is_bootstrap_icon", {arg("name")}, [](kit::Call &c) { return is_bootstrap_icon(c[0]); },
             "判断是否是 Bootstrap 图标（以 bi- 前缀开头）");
    kit::def(m, "icon", {arg("name"), kit::var_kwargs("options")}, icon_impl,
             "\n    创建图标组件，支持 Element UI 和 Bootstrap 两种图标库\n    ");
    kit::def(m, "icon_with_bg", {arg("name"), kit::var_kwargs("options")}, icon_with_bg_impl);
}
