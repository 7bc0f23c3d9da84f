// Markdown text as one front-end component, with widget slots inside it:
// placeholders written in the text become empty span elements, and each span
// becomes a slot context that routes the widgets made in its `with` block into
// that span. Fenced code is left alone. Also the raw HTML component.
#include <nanobind/nanobind.h>

#include "content.hpp"
#include "function.hpp"
#include "inputwidget.hpp"

namespace nb = nanobind;
namespace in = kit::input;
namespace ct = kit::content;
using kit::arg;

namespace {

struct Patterns {
    nb::object code_block, slot, anonymous_slot, span;
};

// Compiled once; leaked on purpose (no destructor after finalisation).
Patterns &patterns() {
    static Patterns &p = *[] {
        nb::object compile = nb::module_::import_("re").attr("compile");
        return new Patterns{compile(nb::str("(```[\\s\\S]*?```)")),
                            compile(nb::str("\\{slot#([^#\\}]*)#?(.*?)\\}")),
                            compile(nb::str("\\{slot\\}")),
                            compile(nb::str("<span\\s+id\\s*=\\s*[\"\\']([^\"\\']+)[\"\\']\\s*>\\s*</span>"))};
    }();
    return p;
}

const char *const kZeroWidthSpace = "\xe2\x80\x8b";

// What markdown() collects while it rewrites the text.
struct Scan {
    nb::list ids;        // slot ids in order of discovery (duplicates kept)
    long generated = 0;  // the shared counter of generated ids
};

nb::object next_generated_id(Scan &scan) {
    nb::object id = nb::str("slot_{}").format(nb::int_(scan.generated));
    ++scan.generated;
    return id;
}

nb::object substring(nb::handle text, Py_ssize_t start, Py_ssize_t end) {
    return kit::steal_checked(PyUnicode_Substring(text.ptr(), start, end));
}

Py_ssize_t as_index(nb::handle value) { return PyLong_AsSsize_t(value.ptr()); }

// {slot#id}, {slot#id#tip}, {slot#}, {slot##tip}: each match replaced in place.
nb::object replace_named_slots(nb::handle piece, Scan &scan) {
    nb::list out;
    Py_ssize_t last = 0;
    nb::object matches = patterns().slot.attr("finditer")(piece);
    for (nb::handle match : matches) {
        nb::object id = match.attr("group")(1);
        nb::object tip = match.attr("group")(2);
        if (!in::truthy(id)) id = next_generated_id(scan);
        scan.ids.append(id);
        Py_ssize_t start = as_index(match.attr("start")()), end = as_index(match.attr("end")());
        out.append(substring(piece, last, start));
        if (in::truthy(tip))
            out.append(nb::str("<span class=\"slot-container\" id=\"{}\" data-tip=\"{}\"></span>").format(id, tip));
        else
            out.append(nb::str("<span class=\"slot-container\" id=\"{}\"></span>").format(id));
        last = end;
    }
    out.append(substring(piece, last, PyUnicode_GET_LENGTH(piece.ptr())));
    return nb::str("").attr("join")(out);
}

// {slot}: numbered after the named forms of the same piece, left to right.
nb::object replace_anonymous_slots(nb::handle piece, Scan &scan) {
    nb::object parts = kit::steal_checked(PyUnicode_Split(piece.ptr(), nb::str("{slot}").ptr(), -1));
    Py_ssize_t n = PyList_GET_SIZE(parts.ptr());
    if (n == 1) return nb::borrow(piece);
    nb::list out;
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (i > 0) {
            nb::object id = next_generated_id(scan);
            scan.ids.append(id);
            out.append(nb::str("<span id=\"{}\"></span>").format(id));
        }
        out.append(nb::borrow(PyList_GET_ITEM(parts.ptr(), i)));
    }
    return nb::str("").attr("join")(out);
}

// Text pieces (even positions) are rewritten, fenced code blocks kept.
nb::object rewrite_placeholders(nb::handle text, Scan &scan) {
    nb::object pieces = patterns().code_block.attr("split")(text);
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
    return nb::str("").attr("join")(out);
}

// Empty spans with an id written by hand (code blocks included) are slots too.
void collect_written_spans(nb::handle text, Scan &scan) {
    nb::object found = patterns().span.attr("findall")(text);
    for (nb::handle id : found) {
        if (!in::truthy(id)) continue;
        if (kit::check(PySequence_Contains(scan.ids.ptr(), id.ptr()))) continue;
        scan.ids.append(id);
    }
}

// The text shown: the argument's `value` when it has one; anything but a
// string as its str() marked with a zero-width space.
nb::object display_text(nb::handle argument) {
    nb::object text = in::optional_attr(argument, "value");
    if (!text.is_valid()) text = nb::borrow(argument);
    if (PyUnicode_Check(text.ptr())) return text;
    return ct::concat(in::text_of(text), nb::str(kZeroWidthSpace));
}

nb::object make_slot_context(nb::handle component_id, nb::handle slot_id) {
    nb::dict kw;
    kw["owner"] = nb::str("markdown");
    return ct::call(in::global("inner_context"), nb::make_tuple(component_id, slot_id, slot_id), kw);
}

// ---------------------------------------------------------------- bound text

// Sets a context variable for the life of the object.
class ContextScope {
public:
    ContextScope(nb::handle var, nb::handle value)
        : var_(nb::borrow(var)), token_(kit::steal_checked(PyContextVar_Set(var.ptr(), value.ptr()))) {}
    ~ContextScope() {
        PyObject *pending = PyErr_GetRaisedException();
        if (PyContextVar_Reset(var_.ptr(), token_.ptr()) < 0) PyErr_WriteUnraisable(var_.ptr());
        PyErr_SetRaisedException(pending);
    }
    ContextScope(const ContextScope &) = delete;
    ContextScope &operator=(const ContextScope &) = delete;

private:
    nb::object var_, token_;
};

// Whether the manager that registered the component still holds this very
// record (a cleared or rebuilt page, or a client that went away, drops it).
bool still_registered(nb::handle manager, nb::handle res, nb::handle id) {
    nb::object components = in::optional_attr(manager, "components");
    if (!components.is_valid()) return true;
    nb::object current = components.attr("get")(id);
    return current.ptr() == res.ptr();
}

// res["content"]["markdown"] = str(new_value); update_cm(res["id"]), for the
// client that made the component. A state outlives the pages built on it: a
// component that is no longer registered is left alone, so that assigning
// the state keeps working after the page was rebuilt or from another client.
nb::object on_markdown_change(nb::handle res, nb::handle manager, nb::handle client, nb::handle new_value) {
    if (!PyDict_Check(res.ptr())) return nb::none();
    nb::str content_key("content");
    if (!kit::check(PySequence_Contains(res.ptr(), content_key.ptr()))) return nb::none();
    nb::object id = kit::steal_checked(PyObject_GetItem(res.ptr(), nb::str("id").ptr()));
    if (!still_registered(manager, res, id)) return nb::none();
    nb::object content = kit::steal_checked(PyObject_GetItem(res.ptr(), content_key.ptr()));
    kit::check(PyObject_SetItem(content.ptr(), nb::str("markdown").ptr(), in::text_of(new_value).ptr()));
    nb::object main = nb::module_::import_("vl_core.main");
    nb::object update_cm = main.attr("update_cm");
    ContextScope scope(main.attr("ctx_clientid"), client);
    update_cm(id);
    return nb::none();
}

// Captures of the change handler.
enum ChangeCapture { kRecord, kManager, kClient };

void follow_binding(nb::handle argument, nb::handle res, nb::handle manager) {
    if (!in::has_attr(argument, "_state") || !in::has_attr(argument, "_attr_name")) return;
    nb::object state = argument.attr("_state");
    nb::object watch = in::optional_attr(state, "watch");
    if (!watch.is_valid()) return;
    nb::object client = nb::module_::import_("vl_core.main").attr("ctx_clientid").attr("get")();
    nb::object on_change = in::closure(
        "markdown", "_on_change", {arg("new_value")}, {nb::borrow(res), nb::borrow(manager), client},
        [](kit::Call &c) {
            return on_markdown_change(c.capture(kRecord), c.capture(kManager), c.capture(kClient), c[0]);
        });
    watch(argument.attr("_attr_name"))(on_change);
}

// ---------------------------------------------------------------- slot hand-out

// Captures of slot(): the result object, ids, contexts, id -> context, component id.
enum SlotCapture { kResult, kIds, kContexts, kById, kComponentId };

void mark_used(nb::handle result, nb::handle id) {
    nb::object used = in::optional_attr(result, "_used_containers");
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
    nb::handle id = c[0], index = c[1];
    nb::handle result = c.capture(kResult), ids = c.capture(kIds), contexts = c.capture(kContexts),
               by_id = c.capture(kById);
    if (PyLong_Check(index.ptr())) {
        Py_ssize_t pos = slot_position(index, PyList_GET_SIZE(contexts.ptr()));
        if (pos < 0) kit::raise(PyExc_IndexError, "Slot index out of range");
        // `containers` is the application's list too: read both with bounds checks
        nb::object slot_id = nb::borrow(kit::check(PyList_GetItem(ids.ptr(), pos)));
        nb::object context = nb::borrow(kit::check(PyList_GetItem(contexts.ptr(), pos)));
        mark_used(result, slot_id);
        return context;
    }
    if (in::truthy(id)) {
        PyObject *found = nullptr;
        kit::check(PyDict_GetItemRef(by_id.ptr(), id.ptr(), &found));
        nb::object context = nb::steal(found);
        if (!context.is_valid()) {
            context = make_slot_context(c.capture(kComponentId), id);
            kit::check(PyDict_SetItem(by_id.ptr(), id.ptr(), context.ptr()));
        }
        mark_used(result, id);
        return context;
    }
    nb::object used = in::optional_attr(result, "_used_containers");
    nb::object entries = kit::steal_checked(PyDict_Items(by_id.ptr()));
    for (nb::handle entry : entries) {
        nb::handle slot_id = PyTuple_GET_ITEM(entry.ptr(), 0);
        if (used.is_valid() && kit::check(PySequence_Contains(used.ptr(), slot_id.ptr()))) continue;
        mark_used(result, slot_id);
        return nb::borrow(PyTuple_GET_ITEM(entry.ptr(), 1));
    }
    kit::raise(PyExc_ValueError, "No available containers");
}

void attach_slots(nb::handle result, nb::handle component_id, nb::list ids, nb::list contexts, nb::dict by_id) {
    std::vector<nb::object> captures{nb::borrow(result), ids, contexts, by_id, nb::borrow(component_id)};
    nb::object slot = in::closure("markdown", "slot", {arg("id", nb::none()), arg("index", nb::none())},
                                  std::move(captures), slot_impl);
    nb::object getitem = in::closure("markdown", "__getitem__", {arg("key")}, {slot},
                                     [](kit::Call &c) { return nb::object(c.capture(0)(c[0])); });
    kit::check(PyObject_SetAttrString(result.ptr(), "slot", slot.ptr()));
    kit::check(PyObject_SetAttrString(result.ptr(), "container", slot.ptr()));
    kit::check(PyObject_SetAttrString(result.ptr(), "__getitem__", getitem.ptr()));
    if (PyList_GET_SIZE(contexts.ptr())) kit::check(PyObject_SetAttrString(result.ptr(), "containers", contexts.ptr()));
}

// ---------------------------------------------------------------- factories

nb::dict markdown_options(nb::dict kwargs) {
    nb::object class_name = in::pop(kwargs, "className", Py_None);
    nb::dict options = nb::steal<nb::dict>(kit::check(PyDict_Copy(kwargs.ptr())));
    if (in::truthy(class_name)) options["className"] = class_name;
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
    follow_binding(argument, res, manager);

    nb::object component_id = kit::steal_checked(PyObject_GetItem(res.ptr(), nb::str("id").ptr()));
    nb::list contexts;
    nb::dict by_id;
    for (nb::handle id : scan.ids) {
        nb::object context = make_slot_context(component_id, id);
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
    in::init_module(m);
    in::import_names("vl_core", {"getcm", "props", "inner_context"});
    m.attr("_SlotHandle") = make_slot_handle_class(m.attr("__name__"));
    kit::def(m, "markdown", {arg("markdown_text"), kit::var_kwargs("kwargs")}, markdown_impl);
    kit::def(m, "md", {arg("html"), kit::var_kwargs("kwargs")}, md_impl);
    kit::def(m, "html",
             {arg("html_content"), arg("visible", nb::bool_(true)), arg("handlers", nb::none()),
              arg("is_root_style", nb::bool_(false))},
             html_impl);
}
