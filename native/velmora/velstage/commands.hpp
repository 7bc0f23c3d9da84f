// Browser commands: scripts to run, notifications, showing and hiding
// components (in batches), the debug dump and system calls; and the
// module's own print.
#pragma once

#include <string>

#include "module.hpp"

namespace velstage::commands {

// ------------------------------------------------------------ scripts and notices

inline nb::object run_script(kit::Call &c) {
    // The payload holds the text under the one key jscode, and send gives the frame its name,
    // experimental_js, whichever of the three registered names the script called. The result is
    // None: nothing the script evaluates to comes back through this call.
    nb::dict payload;
    payload["jscode"] = c[0];
    send("experimental_js", payload);
    return nb::none();
}

inline nb::object notify(kit::Call &c) {
    // These keys are matched to the arguments by position alone: c[0] is title, c[1] is msg, and
    // so on to c[5]. The order here must therefore stay the order of the parameters declared for
    // notify in define_commands; a new option needs an entry in both places and a larger loop
    // bound, or values go out under the wrong key.
    static const char *const keys[] = {"title", "msg", "type", "duration", "position", "dangerouslyUseHTMLString"};
    nb::dict payload;
    for (std::size_t i = 0; i < 6; ++i) payload[keys[i]] = c[i];
    send("notify", payload);
    return nb::none();
}

// The two named options are put in a fresh dict first and the caller's remaining keywords are
// merged over it, so things like sep or end reach myprint beside color and force_verbose. A failed
// merge raises before anything is printed.
inline nb::object print(kit::Call &c) {
    nb::dict kwargs;
    kwargs["color"] = c[1];
    kwargs["force_verbose"] = c[2];
    kit::check(PyDict_Update(kwargs.ptr(), c[3].ptr()));
    call_with(uses().myprint(), c[0], kwargs);
    return nb::none();
}

// ------------------------------------------------------------ show and hide

// The declarations of a stored style, in order; a name given twice keeps its
// first place and its last value. Whitespace-only pieces (";;;" inside the
// text, "{}") carry nothing and are skipped; a piece without ":" is refused
// before anything changes. A value may hold ":" itself (url(...)).
inline nb::dict parse_style(nb::handle style) {
    // As an example, "color:red;;width:10px;" loses its outer semicolon, then the doubled one, and
    // gives color = red and width = 10px. Text made of semicolons alone becomes empty and returns
    // no declarations.
    nb::dict items;
    nb::object text = style.attr("strip")(";");
    text = text.attr("replace")(";;", ";");
    if (!truthy(text)) return items;
    // This strips any run of braces at either end, not a matching pair, so "{color:red}" and
    // "color:red}" both leave "color:red".
    text = text.attr("strip")("{}");
    nb::object pieces = text.attr("split")(";");
    for (nb::handle piece : pieces) {
        // The replace above goes through the text once, so three semicolons in a row still leave
        // two and the split then yields an empty piece; it is passed over here, before the check
        // for a colon could refuse it.
        if (!truthy(piece.attr("strip")())) continue;
        if (!contains(piece, nb::str(":")))
            kit::raise(PyExc_ValueError, "style declaration without ':': %R", piece.ptr());
        // The limit of one split cuts at the first colon only: "background:url(a:b)" gives the
        // name background and the value url(a:b).
        nb::object pair = piece.attr("split")(":", 1);
        set_item(items, item(pair, nb::int_(0)), item(pair, nb::int_(1)));
    }
    return items;
}

// The inverse of parse_style, in the dict's own order, with semicolons between declarations and
// none at the end: color = red and display = none give "color:red;display:none". An empty dict
// gives an empty text.
inline nb::object join_style(nb::dict items) {
    std::string out;
    bool first = true;
    for (auto [name, value] : items) {
        if (!first) out += ";";
        first = false;
        out += kit::formatted_utf8(name);
        out += ":";
        out += kit::formatted_utf8(value);
    }
    return kit::py_text(out);
}

// Writes the new display value into the component's stored style and marks its id for the next
// batch_process. Changing the stored record as well as the list is what keeps the state when the
// widget is sent again as a whole.
inline void set_display(nb::handle component, const char *display, nb::handle list) {
    const Names &n = names();
    nb::object id = component.attr("id");
    nb::object components = uses().getcm()().attr("components");
    nb::object content = item(item(components, id), n.content);
    nb::dict style_items;
    if (contains(content, n.options)) {
        nb::object options = item(content, n.options);
        // A component without a style gets an empty one and starts from no declarations; an
        // existing style is parsed so that its other declarations survive the change.
        if (!contains(options, n.style)) set_item(options, n.style, nb::str(""));
        else style_items = parse_style(item(options, n.style));
    }
    // Set after parsing so that it wins over a stored display: "display:none;color:red" shown with
    // block becomes "display:block;color:red", in the same place, while a style without one gets
    // it at the end.
    style_items["display"] = display;
    nb::object text = join_style(style_items);
    set_item(item(item(item(components, id), n.content), n.options), n.style, text);
    // The id is queued last, once the style is stored. A style that parse_style refuses raises
    // earlier and leaves nothing pending for this component.
    item(uses().batch_data(), list).attr("append")(id);
}

// The pending show/hide lists, swapped for empty ones in one step (no
// Python code runs in between, so no id appended meanwhile is lost).
inline nb::object batch_process(kit::Call &) {
    const Names &n = names();
    nb::handle g = kit::this_module().globals;
    // This reference keeps the old lists alive after the global is replaced; both the send and the
    // way back after a failure need them.
    nb::object pending = uses().batch_data();
    nb::dict fresh;
    fresh[n.show] = nb::list();
    fresh[n.hide] = nb::list();
    kit::check(PyDict_SetItem(g.ptr(), n.batch_data.ptr(), fresh.ptr()));
    try {
        send("batch_process", pending);
    } catch (nb::python_error &) {
        // Not sent: the ids stay pending, with any that arrived meanwhile.
        for (nb::handle which : {n.show, n.hide}) {
            // Ids marked during the failed send went into the fresh lists. They are added behind
            // the older ones, so each list keeps the order of marking: a, b pending and c arrived
            // gives a, b, c.
            nb::object arrived = item(fresh, which);
            item(pending, which).attr("extend")(arrived);
        }
        // The old dict becomes the global again only after it has taken in the new ids, and the
        // caller still gets the error. The next batch_process then sends the combined lists.
        kit::check(PyDict_SetItem(g.ptr(), n.batch_data.ptr(), pending.ptr()));
        throw;
    }
    return nb::none();
}

// ------------------------------------------------------------ debug and system calls

// Only the current client's manager goes out: ids and components of other
// clients are none of a browser's business.
inline nb::object debug(kit::Call &) {
    nb::object pools = uses().cm_pools();
    nb::object clientid = uses().session().attr("getclientid")();
    nb::dict own;
    // A client without an entry in the pools leaves this dict empty, and the payload then reports
    // a length of 0 instead of raising.
    if (contains(pools, clientid)) own[clientid] = item(pools, clientid);
    nb::object mine = uses().getcm()().attr("components");
    nb::object templates = uses().cm().attr("components");
    nb::dict payload;
    payload["cm_pools"] = own;
    payload["cm_pools_len"] = nb::len(own);
    payload["cm comp"] = mine;
    payload["cm com_len"] = nb::len(mine);
    payload["cm"] = templates;
    payload["cm len"] = nb::len(templates);
    payload["clientid"] = clientid;
    send("debug", payload);
    return nb::none();
}

inline nb::object system_api(kit::Call &c) {
    nb::dict payload = c.varkwargs(1);
    // Set after the caller's keywords are in the payload, so a keyword that is itself called
    // apiname cannot replace the command.
    payload["apiname"] = c[0];
    send("system_api", payload);
    return nb::none();
}

// ------------------------------------------------------------ definitions

const char *const kPrintDoc =
    "可控的打印函数，支持颜色输出，不受 verbose 控制\n"
    "\n"
    "    参数:\n"
    "        *args: 要打印的内容\n"
    "        color: 颜色 'red', 'green', 'yellow', 'blue', 'purple', 'cyan', 'white'，默认 green\n"
    "        force_verbose: 默认 True，即使 verbose 为 False 也输出\n"
    "        **kwargs: 传给内置 print 的其他参数\n"
    "    ";

constexpr const char *kNotifyDoc =
    "notify(title, msg, type='', duration=4500, position='top-right', dangerouslyUseHTMLString=False)\n"
    "\n"
    "Show a notification with a title and a message in a corner of the tab's window.\n"
    "\n"
    "type is 'success', 'warning', 'info' or 'error' (its icon and colour); duration is in\n"
    "milliseconds, 0 keeping it until it is closed; position is 'top-right', 'top-left',\n"
    "'bottom-right' or 'bottom-left'. Both title and msg are needed: for a one-line toast\n"
    "use vl.message('Saved') or vl.message.success('Saved').\n"
    "\n"
    "    vl.notify('Saved', '3 rows written', type='success')\n";

constexpr const char *kShowDoc =
    "show(vl_component): show a widget hidden by vl.hide.\n"
    "\n"
    "Nothing is sent yet: the tab shows it at the next vl.batch_process() (or when the widget\n"
    "is sent again), so a handler that shows and hides several widgets sends them at once:\n"
    "\n"
    "    vl.hide(step1)\n"
    "    vl.show(step2)\n"
    "    vl.batch_process()\n";

constexpr const char *kHideDoc =
    "hide(vl_component): hide a widget (vl.show brings it back); it stays hidden while its\n"
    "data changes.\n"
    "\n"
    "Nothing is sent yet: the tab hides it at the next vl.batch_process() (or when the widget\n"
    "is sent again). A widget hidden by the page's script itself is sent hidden.\n";

constexpr const char *kBatchProcessDoc =
    "batch_process(): send the tab the widgets vl.show and vl.hide marked since the last call.\n";

inline void define_js_commands(nb::module_ &m) {
    // Three names for one function with the same single parameter; a change to run_script changes
    // all of them.
    for (const char *name : {"experimental_js", "exec_js", "eval_js"}) kit::def(m, name, {kit::arg("jscode")}, run_script);
}

inline void define_commands(nb::module_ &m) {
    // The handlers read their arguments by index in the order declared here: for print, c[0] is
    // the positional arguments, c[1] color, c[2] force_verbose and c[3] the other keywords.
    // Reordering a list means changing its handler too.
    kit::def(m, "print",
             {kit::var_args("args"), kit::kw_only("color", nb::str("green")),
              kit::kw_only("force_verbose", nb::bool_(true)), kit::var_kwargs("kwargs")},
             print, kPrintDoc);
    kit::def(m, "notify",
             {kit::arg("title"), kit::arg("msg"), kit::arg("type", nb::str("")),
              kit::arg("duration", nb::int_(4500)), kit::arg("position", nb::str("top-right")),
              kit::arg("dangerouslyUseHTMLString", nb::bool_(false))},
             notify, kNotifyDoc);
    // The display value and the list name must agree, here and in hide below: the first goes into
    // the stored style, the second decides which list tells the browser.
    kit::def(m, "show", {kit::arg("vl_component")}, [](kit::Call &c) -> nb::object {
        set_display(c[0], "block", names().show);
        return nb::none();
    }, kShowDoc);
    kit::def(m, "hide", {kit::arg("vl_component")}, [](kit::Call &c) -> nb::object {
        set_display(c[0], "none", names().hide);
        return nb::none();
    }, kHideDoc);
    kit::def(m, "batch_process", {}, batch_process, kBatchProcessDoc);
    // Positional arguments are accepted but not read; the payload is the same whatever is passed.
    kit::def(m, "debug", {kit::var_args("args")}, debug);
    kit::def(m, "system_api", {kit::arg("command"), kit::var_kwargs("kwargs")}, system_api);
}

}  // namespace velstage::commands
