// Markdown text as one front-end component, with widget slots inside it:
// placeholders written in the text become empty span elements, and each span
// becomes a slot context that routes the widgets made in its `with` block into
// that span. Fenced code is left alone. Also the raw HTML component.
#include <nanobind/nanobind.h>

#include "content.hpp"
#include "function.hpp"
#include "inputwidget.hpp"
#include "pyutil.hpp"
#include "watch.hpp"

namespace nb = nanobind;
namespace in = kit::input;
namespace ct = kit::content;
using kit::arg;

namespace {

// re.compile(pattern).<method>
nb::object pattern_method(const char *pattern, const char *method) {
    return nb::module_::import_("re").attr("compile")(nb::str(pattern)).attr(method);
}

// The bound methods of the compiled patterns, the texts the rewrite joins
// and the call pieces it reuses; made once, leaked on purpose (no destructor
// after finalisation).
struct Shared {
    nb::object split_code_blocks = pattern_method("(```[\\s\\S]*?```)", "split");
    nb::object find_named_slots = pattern_method("\\{slot#([^#\\}]*)#?(.*?)\\}", "finditer");
    nb::object find_written_spans =
        pattern_method("<span\\s+id\\s*=\\s*[\"\\']([^\"\\']+)[\"\\']\\s*>\\s*</span>", "findall");
    // what the rewrite looks for and joins with
    nb::object empty = nb::str(""), anonymous = nb::str("{slot}");
    nb::object slot_marker = nb::str("{slot"), span_marker = nb::str("<span");
    // what a slot match is asked: match.group(1, 2), match.span()
    nb::object group = kit::intern("group"), one = nb::int_(1), two = nb::int_(2), span = kit::intern("span");
    // the spans it writes
    nb::object named_open = nb::str("<span class=\"slot-container\" id=\""), tip_open = nb::str("\" data-tip=\"");
    nb::object anonymous_open = nb::str("<span id=\""), span_close = nb::str("\"></span>");
    // owner="markdown" for a slot handle
    nb::object owner_keyword = nb::make_tuple("owner"), owner = nb::str("markdown");
};

Shared &shared() { return kit::leaked<Shared>(); }

const char *const kZeroWidthSpace = "\xe2\x80\x8b";

// What markdown() collects while it rewrites the text.
struct Scan {
    nb::list ids;        // slot ids in order of discovery (duplicates kept)
    long generated = 0;  // the shared counter of generated ids
};

nb::object next_generated_id(Scan &scan) {
    nb::object id = kit::steal_checked(PyUnicode_FromFormat("slot_%ld", scan.generated));
    ++scan.generated;
    return id;
}

bool contains(nb::handle text, nb::handle part) {
    return kit::check(PyUnicode_Contains(text.ptr(), part.ptr())) != 0;
}

nb::object joined(nb::handle pieces) { return kit::steal_checked(PyUnicode_Join(shared().empty.ptr(), pieces.ptr())); }

void append(nb::list &out, PyObject *owned) { kit::check(PyList_Append(out.ptr(), nb::steal(kit::check(owned)).ptr())); }

// {slot#id}, {slot#id#tip}, {slot#}, {slot##tip}: each match replaced in place.
nb::object replace_named_slots(nb::handle piece, Scan &scan) {
    if (!contains(piece, shared().slot_marker)) return nb::borrow(piece);
    nb::list out;
    Py_ssize_t last = 0;
    nb::object matches = shared().find_named_slots(piece);
    for (nb::handle match : matches) {
        Shared &p = shared();
        PyObject *group_args[] = {match.ptr(), p.one.ptr(), p.two.ptr()};
        nb::object groups = kit::steal_checked(
            PyObject_VectorcallMethod(p.group.ptr(), group_args, 3, nullptr));
        nb::object id = nb::borrow(PyTuple_GET_ITEM(groups.ptr(), 0));
        nb::handle tip = PyTuple_GET_ITEM(groups.ptr(), 1);
        if (!kit::truthy(id)) id = next_generated_id(scan);
        scan.ids.append(id);
        nb::object span = kit::steal_checked(PyObject_CallMethodNoArgs(match.ptr(), p.span.ptr()));
        Py_ssize_t start = PyLong_AsSsize_t(PyTuple_GET_ITEM(span.ptr(), 0));
        Py_ssize_t end = PyLong_AsSsize_t(PyTuple_GET_ITEM(span.ptr(), 1));
        append(out, PyUnicode_Substring(piece.ptr(), last, start));
        // the span goes into the output piece by piece: the final join builds it
        kit::check(PyList_Append(out.ptr(), p.named_open.ptr()));
        kit::check(PyList_Append(out.ptr(), id.ptr()));
        if (kit::truthy(tip)) {
            kit::check(PyList_Append(out.ptr(), p.tip_open.ptr()));
            kit::check(PyList_Append(out.ptr(), tip.ptr()));
        }
        kit::check(PyList_Append(out.ptr(), p.span_close.ptr()));
        last = end;
    }
    append(out, PyUnicode_Substring(piece.ptr(), last, PyUnicode_GET_LENGTH(piece.ptr())));
    return joined(out);
}

// {slot}: numbered after the named forms of the same piece, left to right.
nb::object replace_anonymous_slots(nb::handle piece, Scan &scan) {
    if (!contains(piece, shared().anonymous)) return nb::borrow(piece);
    nb::object parts = kit::steal_checked(PyUnicode_Split(piece.ptr(), shared().anonymous.ptr(), -1));
    Py_ssize_t n = PyList_GET_SIZE(parts.ptr());
    nb::list out;
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (i > 0) {
            nb::object id = next_generated_id(scan);
            scan.ids.append(id);
            kit::check(PyList_Append(out.ptr(), shared().anonymous_open.ptr()));
            kit::check(PyList_Append(out.ptr(), id.ptr()));
            kit::check(PyList_Append(out.ptr(), shared().span_close.ptr()));
        }
        kit::check(PyList_Append(out.ptr(), PyList_GET_ITEM(parts.ptr(), i)));
    }
    return joined(out);
}

// Text pieces (even positions) are rewritten, fenced code blocks kept.
nb::object rewrite_placeholders(nb::handle text, Scan &scan) {
    // without a placeholder nothing changes, fences or not
    if (!contains(text, shared().slot_marker)) return nb::borrow(text);
    nb::object pieces = shared().split_code_blocks(text);
    nb::list out;
    Py_ssize_t n = PyList_GET_SIZE(pieces.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::handle piece = PyList_GET_ITEM(pieces.ptr(), i);
        if (i % 2 == 1) {
            out.append(piece);
            continue;
        }
        nb::object named = replace_named_slots(piece, scan);
        out.append(replace_anonymous_slots(named, scan));
    }
    return joined(out);
}

// Empty spans with an id written by hand (code blocks included) are slots too.
void collect_written_spans(nb::handle text, Scan &scan) {
    if (!contains(text, shared().span_marker)) return;
    nb::object found = shared().find_written_spans(text);
    for (nb::handle id : found) {
        if (!kit::truthy(id)) continue;
        if (kit::contains(scan.ids, id)) continue;
        scan.ids.append(id);
    }
}

// The text shown: the argument's `value` when it has one; anything but a
// string as its str() marked with a zero-width space.
nb::object display_text(nb::handle argument) {
    nb::object text = kit::optional_attr(argument, "value");
    if (!text.is_valid()) text = nb::borrow(argument);
    if (PyUnicode_Check(text.ptr())) return text;
    return ct::concat(kit::text_of(text), nb::str(kZeroWidthSpace));
}

// inner_context(component_id, slot_id, slot_id, owner="markdown")
nb::object make_slot_context(nb::handle cls, nb::handle component_id, nb::handle slot_id) {
    Shared &p = shared();
    PyObject *args[] = {component_id.ptr(), slot_id.ptr(), slot_id.ptr(), p.owner.ptr()};
    return kit::steal_checked(PyObject_Vectorcall(cls.ptr(), args, 3, p.owner_keyword.ptr()));
}

// ---------------------------------------------------------------- bound text

// res["content"]["markdown"] = str(new_value); update_cm(res["id"]). The
// kit's watcher runs it as the client that made the component and only
// while the component is registered: a State outlives the pages built on
// it, and may be assigned from any client.
nb::object on_markdown_change(nb::handle res, nb::handle new_value) {
    if (!PyDict_Check(res.ptr())) return nb::none();
    nb::str content_key("content");
    if (!kit::contains(res, content_key)) return nb::none();
    nb::object id = kit::steal_checked(PyObject_GetItem(res.ptr(), nb::str("id").ptr()));
    nb::object content = kit::steal_checked(PyObject_GetItem(res.ptr(), content_key.ptr()));
    kit::check(PyObject_SetItem(content.ptr(), nb::str("markdown").ptr(), kit::text_of(new_value).ptr()));
    nb::module_::import_("vl_core.main").attr("update_cm")(id);
    return nb::none();
}

void follow_binding(nb::handle argument, nb::handle res) {
    if (!kit::is_binding(argument)) return;
    nb::object state = argument.attr("_state");
    if (!kit::optional_attr(state, "watch").is_valid()) return;
    nb::object on_change = kit::watch::component_watcher(
        in::module_name(), "markdown", "_on_change", res, nb::none(), {},
        [](nb::handle record, kit::Call &c) { return on_markdown_change(record, c[0]); });
    kit::watch::follow(state, argument.attr("_attr_name"), on_change);
}

// ---------------------------------------------------------------- slot hand-out

// What slot() works on, bound to it as its first argument: the result
// object, ids, contexts, id -> context, component id.
enum SlotState { kResult, kIds, kContexts, kById, kComponentId };

void mark_used(nb::handle result, nb::handle id) {
    nb::object used = kit::optional_attr(result, "_used_containers");
    if (!used.is_valid()) {
        used = kit::steal_checked(PySet_New(nullptr));
        kit::check(PyObject_SetAttrString(result.ptr(), "_used_containers", used.ptr()));
    }
    used.attr("add")(id);
}

// index: a position among the slots made at creation, or -1 when out of range.
Py_ssize_t slot_position(nb::handle index, Py_ssize_t count) {
    int overflow = 0;
    long long i = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (i == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow || i < 0 || i >= count) return -1;
    return static_cast<Py_ssize_t>(i);
}

nb::object slot_impl(kit::Call &c) {
    nb::handle state = c[0], id = c[1], index = c[2];
    auto part = [&](SlotState i) { return nb::handle(PyTuple_GET_ITEM(state.ptr(), i)); };
    nb::handle result = part(kResult), ids = part(kIds), contexts = part(kContexts), by_id = part(kById);
    if (PyLong_Check(index.ptr())) {
        Py_ssize_t pos = slot_position(index, PyList_GET_SIZE(contexts.ptr()));
        if (pos < 0) kit::raise(PyExc_IndexError, "Slot index out of range");
        // `containers` is the application's list too: read both with bounds checks
        nb::object slot_id = nb::borrow(kit::check(PyList_GetItem(ids.ptr(), pos)));
        nb::object context = nb::borrow(kit::check(PyList_GetItem(contexts.ptr(), pos)));
        mark_used(result, slot_id);
        return context;
    }
    if (kit::truthy(id)) {
        PyObject *found = nullptr;
        kit::check(PyDict_GetItemRef(by_id.ptr(), id.ptr(), &found));
        nb::object context = nb::steal(found);
        if (!context.is_valid()) {
            context = make_slot_context(in::global("inner_context"), part(kComponentId), id);
            kit::check(PyDict_SetItem(by_id.ptr(), id.ptr(), context.ptr()));
        }
        mark_used(result, id);
        return context;
    }
    nb::object used = kit::optional_attr(result, "_used_containers");
    nb::object entries = kit::steal_checked(PyDict_Items(by_id.ptr()));
    for (nb::handle entry : entries) {
        nb::handle slot_id = PyTuple_GET_ITEM(entry.ptr(), 0);
        if (used.is_valid() && kit::contains(used, slot_id)) continue;
        mark_used(result, slot_id);
        return nb::borrow(PyTuple_GET_ITEM(entry.ptr(), 1));
    }
    kit::raise(PyExc_ValueError, "No available containers");
}

// The functions behind every result's `slot` and `__getitem__`, made once and
// bound per result (to its slot state, and to its `slot`): one object per
// result instead of a closure built on each call.
struct SlotFunctions {
    nb::object slot, getitem;
};

SlotFunctions &slot_functions() {
    static SlotFunctions &f = *[] {
        const std::string &module = in::module_name();
        return new SlotFunctions{
            kit::closure(module, "markdown", "slot", {arg("self"), arg("id", nb::none()), arg("index", nb::none())},
                         {}, slot_impl),
            kit::closure(module, "markdown", "__getitem__", {arg("self"), arg("key")}, {},
                         [](kit::Call &c) { return nb::object(c[0](c[1])); })};
    }();
    return f;
}

nb::object bound(nb::handle fn, nb::handle self) { return kit::steal_checked(PyMethod_New(fn.ptr(), self.ptr())); }

void attach_slots(nb::handle result, nb::handle component_id, nb::list ids, nb::list contexts, nb::dict by_id) {
    nb::object state = nb::make_tuple(result, ids, contexts, by_id, component_id);
    nb::object slot = bound(slot_functions().slot, state);
    nb::object getitem = bound(slot_functions().getitem, slot);
    kit::check(PyObject_SetAttrString(result.ptr(), "slot", slot.ptr()));
    kit::check(PyObject_SetAttrString(result.ptr(), "container", slot.ptr()));
    kit::check(PyObject_SetAttrString(result.ptr(), "__getitem__", getitem.ptr()));
    if (PyList_GET_SIZE(contexts.ptr())) kit::check(PyObject_SetAttrString(result.ptr(), "containers", contexts.ptr()));
}

// ---------------------------------------------------------------- factories

nb::dict markdown_options(nb::dict kwargs) {
    nb::object class_name = kit::take_option(kwargs, "className", Py_None);
    nb::dict options = nb::steal<nb::dict>(kit::check(PyDict_Copy(kwargs.ptr())));
    if (kit::truthy(class_name)) options["className"] = class_name;
    return options;
}

nb::object markdown_impl(kit::Call &c) {
    nb::handle argument = c[0];
    nb::dict options = markdown_options(c.varkwargs(1));
    Scan scan;
    nb::object text = rewrite_placeholders(display_text(argument), scan);
    collect_written_spans(text, scan);

    nb::dict content;
    content["markdown"] = text;
    content["options"] = options;
    nb::object manager = in::global("getcm")();
    nb::object res = manager.attr("add_component")(nb::str("markdown"), content, nb::none());
    nb::object result = in::global("_SlotHandle")(res);
    follow_binding(argument, res);

    nb::object component_id = kit::steal_checked(PyObject_GetItem(res.ptr(), nb::str("id").ptr()));
    nb::list contexts;
    nb::dict by_id;
    nb::object context_class = PyList_GET_SIZE(scan.ids.ptr()) ? in::global("inner_context") : nb::object();
    for (nb::handle id : scan.ids) {
        nb::object context = make_slot_context(context_class, component_id, id);
        kit::check(PyDict_SetItem(by_id.ptr(), id.ptr(), context.ptr()));
        contexts.append(context);
    }
    attach_slots(result, component_id, scan.ids, contexts, by_id);
    return result;
}

nb::object md_impl(kit::Call &c) {
    return ct::call(in::global("markdown"), nb::make_tuple(c[0]), c.varkwargs(1));
}

nb::object html_impl(kit::Call &c) {
    nb::dict content;
    content["html"] = c[0];
    content["visible"] = c[1];
    content["is_root_style"] = c[3];
    nb::object manager = in::global("getcm")();
    nb::object res = manager.attr("add_component")(nb::str("html"), content, c[2]);
    return in::global("props")(res);
}

// The result of markdown(): a `props` handle whose attached `__getitem__`
// also answers `result[key]` (instance attributes alone are not consulted by
// subscription).
nb::object make_slot_handle_class(nb::handle module_name) {
    const std::string qualname = "_SlotHandle";
    nb::dict ns;
    ns["__doc__"] = nb::str("markdown 组件的句柄：slot()/container() 取出文本中的插槽，handle[key] 同 slot(key)");
    ns["__getitem__"] = kit::class_function(
        qualname, module_name, "__getitem__", {arg("self"), arg("key")}, [](kit::Call &c) -> nb::object {
            PyObject *attrs = kit::instance_dict(c[0].ptr());
            PyObject *fn = nullptr;
            if (attrs) kit::check(PyDict_GetItemStringRef(attrs, "__getitem__", &fn));
            if (!fn) kit::raise(PyExc_TypeError, "'%s' object is not subscriptable", Py_TYPE(c[0].ptr())->tp_name);
            nb::object slot_getter = nb::steal(fn);
            return slot_getter(c[1]);
        });
    return kit::new_class("_SlotHandle", in::global("props"), ns, qualname, module_name);
}

}  // namespace

NB_MODULE(markdown, m) {
    kit::bind_this_module(m);
    kit::import_names("vl_core", {"getcm", "props", "inner_context"});
    // made here, under the import lock: a first use from two threads at once
    // could otherwise wait on each other through the GIL
    shared();
    slot_functions();
    m.attr("_SlotHandle") = make_slot_handle_class(m.attr("__name__"));
    kit::def(m, "markdown", {arg("markdown_text"), kit::var_kwargs("kwargs")}, markdown_impl);
    kit::def(m, "md", {arg("html"), kit::var_kwargs("kwargs")}, md_impl);
    kit::def(m, "html",
             {arg("html_content"), arg("visible", nb::bool_(true)), arg("handlers", nb::none()),
              arg("is_root_style", nb::bool_(false))},
             html_impl);
}
