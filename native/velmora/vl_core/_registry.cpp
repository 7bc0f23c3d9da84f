// The server core's registration path, run for every widget made: the
// current client's component manager (getcm), a component's record
// (ComponentManager.add_component) and the handle over it (props.__init__).
//
// The functions read the server core's names from its namespace at every
// call, as the Python functions they stand for would (a test or the host may
// rebind any of them); what they make is what those functions made, item for
// item and in the same order.
#include <nanobind/nanobind.h>

#include <cstdint>
#include <cstring>

#include "dicts.hpp"
#include "function.hpp"
#include "pyutil.hpp"
#include "registration.hpp"
#include "types.hpp"

namespace nb = nanobind;

// The method lookup of `obj.name(...)` as the interpreter's method calls
// make it (CPython's own, exported for this): 1 `*method` is the class's
// function, to be called with `obj` first; 0 `*method` is the attribute
// itself; either way a new reference, or null with the error set.
extern "C" int _PyObject_GetMethod(PyObject *obj, PyObject *name, PyObject **method);

namespace {

using kit::check;
using kit::steal_checked;

// The server core's names, each next to its field.
struct Names {
    PyObject *ctx_clientid = kit::interned("ctx_clientid");
    PyObject *context_page = kit::interned("context_page");
    PyObject *cm = kit::interned("cm");
    PyObject *cm_pools = kit::interned("cm_pools");
    PyObject *gone = kit::interned("_gone");
    PyObject *ComponentManager = kit::interned("ComponentManager");
    PyObject *ComponentRecord = kit::interned("ComponentRecord");
    PyObject *next_component_number = kit::interned("_next_component_number");
    PyObject *container_stack = kit::interned("container_stack");
    PyObject *components = kit::interned("components");
    PyObject *get = kit::interned("get");
    PyObject *resource = kit::interned("resource");
    PyObject *initial_data = kit::interned("initial_data");
    PyObject *empty = kit::interned("");
    PyObject *page_key_of = kit::interned("page_key_of");
    PyObject *main_page = kit::interned("main");
    PyObject *header_bar = kit::interned("header_bar");
    PyObject *page_key_prefix = kit::interned("second_");
    // The record's keys, in the order the record holds them.
    PyObject *id = kit::interned("id");
    PyObject *type = kit::interned("type");
    PyObject *page = kit::interned("page");
    PyObject *content = kit::interned("content");
    PyObject *handlers = kit::interned("handlers");
    PyObject *sent = kit::interned("sent");
    PyObject *parent = kit::interned("parent");
    PyObject *conditioner = kit::interned("conditioner");
    PyObject *options = kit::interned("options");
    PyObject *record_keys = check(PyTuple_Pack(10, id, type, page, content, handlers, initial_data, sent,
                                               parent, conditioner, options));
    PyObject *no_args = check(PyTuple_New(0));
};

Names &names() { return kit::leaked<Names>(); }

nb::object server_global(nb::handle ns, PyObject *name) {
    return kit::lookup_global(ns, name, kit::Builtins::search);
}

// The names every registration reads, each kept while the namespace is unchanged.
struct HotNames {
    kit::CachedGlobal ctx_clientid{names().ctx_clientid}, cm_pools{names().cm_pools},
        next_component_number{names().next_component_number}, ComponentRecord{names().ComponentRecord},
        context_page{names().context_page};
};

HotNames &hot() { return kit::leaked<HotNames>(); }

// var.get(), without a method call for a real context variable.
nb::object context_value(nb::handle var) {
    if (PyContextVar_CheckExact(var.ptr())) {
        PyObject *value = nullptr;
        check(PyContextVar_Get(var.ptr(), nullptr, &value));
        if (!value) {
            PyErr_SetObject(PyExc_LookupError, var.ptr());
            throw nb::python_error();
        }
        return nb::steal(value);
    }
    return steal_checked(PyObject_CallMethodNoArgs(var.ptr(), names().get));
}

// table.get(key) (None when missing).
nb::object table_get(nb::handle table, nb::handle key) {
    if (PyDict_CheckExact(table.ptr())) {
        PyObject *value = nullptr;
        check(PyDict_GetItemRef(table.ptr(), key.ptr(), &value));
        return value ? nb::steal(value) : nb::none();
    }
    return steal_checked(PyObject_CallMethodOneArg(table.ptr(), names().get, key.ptr()));
}

// The page key of the bare page name asked last: a page notice makes one
// name current ("reports___daily") for every widget its page's hooks and
// handlers make. Kept while the server core's namespace, whose names its
// page_key_of reads, is the one that gave it and unchanged since (its
// version tag); a page_key_of that is not the namespace's own is asked
// each time.
class BarePageKey {
  public:
    nb::object key_of(nb::handle ns, nb::handle page) {
        PyObject *names_dict = ns.ptr();
        if (names_dict == ns_ && tag_ != 0 && kit::dict_version(names_dict) == tag_ &&
            PyUnicode_Compare(page.ptr(), name_.ptr()) == 0)
            return key_;
        std::uint64_t tag = kit::dict_version(names_dict);
        nb::object page_key_of = kit::dict_item(ns, names().page_key_of);
        if (!page_key_of.is_valid()) return server_global(ns, names().page_key_of)(page);
        nb::object key = page_key_of(page);
        if (PyUnicode_CheckExact(key.ptr()) && kit::dict_version(names_dict) == tag) {
            name_ = nb::borrow(page);
            key_ = key;
            ns_ = names_dict;  // not held: the tag tells another dict at its address apart
            tag_ = tag;
        }
        return key;
    }

  private:
    nb::object name_ = nb::str(""), key_;
    PyObject *ns_ = nullptr;
    std::uint64_t tag_ = 0;
};

BarePageKey &bare_page_key() { return kit::leaked<BarePageKey>(); }

// The page key a new record carries for the current page: page
// notifications make the bare page name ("reports___daily") current, the
// dispatcher and the host the key ("second_reports___daily"), and the
// record must carry the key whichever it was, or no view of the page would
// show it. A key is taken as it is; any other text goes through the core's
// page_key_of; what is not text stays as the app set it.
nb::object page_key_of_current(nb::handle ns, nb::object page) {
    auto &n = names();
    if (!PyUnicode_CheckExact(page.ptr()) || page.ptr() == n.main_page || page.ptr() == n.header_bar) return page;
    if (PyUnicode_Tailmatch(page.ptr(), n.page_key_prefix, 0, PY_SSIZE_T_MAX, -1) == 1) return page;
    if (PyUnicode_Compare(page.ptr(), n.main_page) == 0 || PyUnicode_Compare(page.ptr(), n.header_bar) == 0)
        return page;
    return bare_page_key().key_of(ns, page);
}

// The manager a client's entry in the pools gave last, kept while the
// pools are the same unchanged dict (same version tag) and the client the
// same object: every widget asks for it.
class LastManager {
  public:
    nb::object read(nb::handle pools, nb::handle client) {
        PyObject *p = pools.ptr();
        bool plain = PyDict_CheckExact(p);
        if (plain && p == pools_ && client.ptr() == client_ && kit::dict_version(p) == tag_) return nb::borrow(manager_);
        pools_ = nullptr;
        nb::object manager = table_get(pools, client);
        if (plain && !manager.is_none()) {
            pools_ = p;
            Py_XSETREF(client_, Py_NewRef(client.ptr()));
            tag_ = kit::dict_version(p);
            manager_ = manager.ptr();
        }
        return manager;
    }

  private:
    PyObject *pools_ = nullptr;  // not held: the tag tells a change apart
    PyObject *client_ = nullptr;  // strong: no other object takes its address while kept
    std::uint64_t tag_ = 0;
    PyObject *manager_ = nullptr;  // borrowed from the pools while the tag stays
};

// getcm(): the manager of the client current in this task or thread, made
// on first use; a client that went away gets one that nothing keeps.
nb::object current_manager(kit::Call &c) {
    auto &n = names();
    nb::handle ns = c.capture(0);
    nb::object client = context_value(hot().ctx_clientid.read(ns));
    if (client.is_none()) return server_global(ns, n.cm);
    nb::object pools = hot().cm_pools.read(ns);
    static LastManager &last = *new LastManager();
    nb::object manager = last.read(pools, client);
    if (!manager.is_none()) return manager;
    manager = server_global(ns, n.ComponentManager)(client);
    if (!check(PySequence_Contains(server_global(ns, n.gone).ptr(), client.ptr())))
        check(PyObject_SetItem(pools.ptr(), client.ptr(), manager.ptr()));
    return manager;
}

// f"vl{number}"; a machine-sized int is written here (the formatter's
// general path costs more than the rest of the record).
nb::object component_id(nb::handle number) {
    if (PyLong_CheckExact(number.ptr())) {
        int overflow = 0;
        long long value = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
        if (value == -1 && PyErr_Occurred()) throw nb::python_error();
        if (!overflow && value >= 0) {
            char text[24] = {'v', 'l'};
            char digits[20];
            int n = 0;
            do digits[n++] = static_cast<char>('0' + value % 10);
            while ((value /= 10) != 0);
            for (int i = 0; i < n; ++i) text[2 + i] = digits[n - 1 - i];
            nb::object id = steal_checked(PyUnicode_New(n + 2, 127));  // ASCII: copied as it is
            std::memcpy(PyUnicode_1BYTE_DATA(id.ptr()), text, static_cast<std::size_t>(n + 2));
            return id;
        }
    }
    nb::object text = steal_checked(PyObject_Format(number.ptr(), names().empty));
    return steal_checked(PyUnicode_FromFormat("vl%U", text.ptr()));
}

// The top of the container stack (None when empty); a dict entry is copied.
nb::object current_parent(nb::handle manager) {
    nb::object stack = steal_checked(PyObject_GetAttr(manager.ptr(), names().container_stack));
    if (!kit::truthy(stack)) return nb::none();
    nb::object top = PyList_CheckExact(stack.ptr())
                         ? nb::borrow(PyList_GET_ITEM(stack.ptr(), PyList_GET_SIZE(stack.ptr()) - 1))
                         : steal_checked(PySequence_GetItem(stack.ptr(), -1));
    if (PyDict_Check(top.ptr()))
        top = steal_checked(PyObject_CallOneArg(reinterpret_cast<PyObject *>(&PyDict_Type), top.ptr()));
    return top;
}

// Whether calling `cls` with keywords only is dict(**keywords) into a new
// instance of it: a dict subclass whose construction nothing replaced.
bool plain_dict_class(nb::handle cls) {
    if (!PyType_Check(cls.ptr()) || Py_TYPE(cls.ptr()) != &PyType_Type) return false;
    auto *type = reinterpret_cast<PyTypeObject *>(cls.ptr());
    return PyType_IsSubtype(type, &PyDict_Type) && type->tp_new == PyDict_Type.tp_new &&
           type->tp_init == PyDict_Type.tp_init;
}

// The table every new record copies: the record's keys in their order, with
// None (sent: False) until the record's own values take their places.
kit::DictTable &record_start() {
    auto &n = names();
    static kit::DictTable &start = *new kit::DictTable{
        {n.id, Py_None},           {n.type, Py_None},    {n.page, Py_None},   {n.content, Py_None},
        {n.handlers, Py_None},     {n.initial_data, Py_None}, {n.sent, Py_False}, {n.parent, Py_None},
        {n.conditioner, Py_None},  {n.options, Py_None}};
    return start;
}

// ComponentRecord(id=..., type=..., ...), the ten values in key order.
nb::object make_record(nb::handle cls, PyObject *const (&values)[10]) {
    auto &n = names();
    if (!plain_dict_class(cls)) {
        PyObject *args[11] = {nullptr};
        for (int i = 0; i < 10; ++i) args[i + 1] = values[i];
        return steal_checked(
            PyObject_Vectorcall(cls.ptr(), args + 1, 0 | PY_VECTORCALL_ARGUMENTS_OFFSET, n.record_keys));
    }
    auto *type = reinterpret_cast<PyTypeObject *>(cls.ptr());
    nb::object record = steal_checked(type->tp_new(type, n.no_args, nullptr));
    record_start().fill(record.ptr(), values);  // held by no one else yet
    return record;
}

// The body of ComponentManager.add_component(self, kind, content=None,
// handlers=None, conditioner=None, **options); `ns` is the server core's
// namespace, `options` the call's own keyword dictionary.
nb::object add_component_in(nb::handle ns, nb::handle self, nb::handle kind, nb::handle content, nb::handle handlers,
                            nb::handle conditioner, nb::dict options) {
    auto &n = names();
    nb::object cid = component_id(steal_checked(PyObject_CallNoArgs(hot().next_component_number.read(ns).ptr())));
    nb::object parent = current_parent(self);
    nb::object cls = hot().ComponentRecord.read(ns);
    nb::object page = page_key_of_current(ns, context_value(hot().context_page.read(ns)));
    nb::object own_content = content.is_none() ? nb::dict() : nb::borrow(content);
    nb::object own_handlers = handlers.is_none() ? nb::dict() : nb::borrow(handlers);
    PyObject *initial = nullptr;
    if (PyDict_GET_SIZE(options.ptr()) != 0) check(PyDict_Pop(options.ptr(), n.initial_data, &initial));
    nb::object initial_data = initial ? nb::steal(initial) : nb::none();
    PyObject *const values[10] = {cid.ptr(),        kind.ptr(),         page.ptr(),   own_content.ptr(),
                                  own_handlers.ptr(), initial_data.ptr(), Py_False,     parent.ptr(),
                                  conditioner.ptr(), options.ptr()};
    nb::object record = make_record(cls, values);
    nb::object components = steal_checked(PyObject_GetAttr(self.ptr(), n.components));
    check(PyDict_CheckExact(components.ptr()) ? PyDict_SetItem(components.ptr(), cid.ptr(), record.ptr())
                                              : PyObject_SetItem(components.ptr(), cid.ptr(), record.ptr()));
    return record;
}

nb::object add_component(kit::Call &c) {
    return add_component_in(c.capture(0), c[0], c[1], c[2], c[3], c[4], c.varkwargs(5));
}

// object.__setattr__(self, name, value): the generic store at once for a
// class that keeps the generic one, else through object.__setattr__ itself
// (which refuses a class with a C-level store of its own, in its words).
void set_plainly(nb::handle self, PyObject *name, nb::handle value) {
    if (Py_TYPE(self.ptr())->tp_setattro == PyObject_GenericSetAttr) {
        check(PyObject_GenericSetAttr(self.ptr(), name, value.ptr()));
        return;
    }
    static PyObject *object_setattr =
        check(PyObject_GetAttrString(reinterpret_cast<PyObject *>(&PyBaseObject_Type), "__setattr__"));
    PyObject *args[] = {self.ptr(), name, value.ptr()};
    steal_checked(PyObject_Vectorcall(object_setattr, args, 3, nullptr));
}

// props.__init__(self, record): `resource` and `id` stored past any
// __setattr__ a handle class defines.
void hold_record(nb::handle self, nb::handle record) {
    auto &n = names();
    set_plainly(self, n.resource, record);
    nb::object id = kit::item_of(record, n.id);
    set_plainly(self, n.id, id);
}

nb::object init_handle(kit::Call &c) {
    hold_record(c[0], c[1]);
    return nb::none();
}

// ---------------------------------------------------------------- direct entries

using Body = nb::object (*)(kit::Call &);

// Whether `fn` is a function this module made over `body` (and not cleared since).
bool runs_body(PyObject *fn, Body body) {
    if (!kit::is_kit_function(fn)) return false;
    auto *f = reinterpret_cast<kit::detail::FunctionObject *>(fn);
    if (!f->data) return false;
    const Body *target = f->data->impl.target<Body>();
    return target && *target == body;
}

nb::handle capture_of(PyObject *fn) { return kit::Call{fn, nullptr, 0}.capture(0); }

// manager.add_component(kind, content=content, handlers=handlers)
nb::object call_add_component(nb::handle manager, nb::handle kind, nb::handle content, nb::handle handlers) {
    static PyObject *name = kit::interned("add_component");
    static PyObject *keywords = check(PyTuple_Pack(2, names().content, names().handlers));
    PyObject *found = nullptr;
    int unbound = _PyObject_GetMethod(manager.ptr(), name, &found);
    nb::object method = steal_checked(found);
    if (unbound && runs_body(method.ptr(), add_component))
        return add_component_in(capture_of(method.ptr()), manager, kind, content, handlers, nb::none(), nb::dict());
    PyObject *args[] = {manager.ptr(), kind.ptr(), content.ptr(), handlers.ptr()};
    return unbound ? steal_checked(PyObject_Vectorcall(method.ptr(), args, 2, keywords))
                   : steal_checked(PyObject_Vectorcall(method.ptr(), args + 1, 1, keywords));
}

int direct_add_component(PyObject *getcm, PyObject *kind, PyObject *content, PyObject *handlers, PyObject **out) {
    *out = nullptr;
    if (!runs_body(getcm, current_manager)) return 0;
    return kit::guarded_status([&]() -> int {
        kit::Call call{getcm, nullptr, 0};
        nb::object manager = current_manager(call);
        *out = call_add_component(manager, kind, content, handlers).release().ptr();
        return 1;
    });
}

// The handle class as call_class_directly left it, with this module's __init__.
bool makes_handles_directly(PyObject *cls) {
    if (!PyType_Check(cls) || Py_TYPE(cls) != &PyType_Type) return false;
    auto *type = reinterpret_cast<PyTypeObject *>(cls);
    if (type->tp_vectorcall != kit::detail::call_class) return false;
    static PyObject *init_name = kit::interned("__init__");
    static kit::ClassAnswer kept;  // its __init__ is this module's (every widget asks)
    for (const kit::detail::DirectClass &known : kit::detail::direct_classes()) {
        if (known.type != type) continue;
        if (type->tp_new != known.tp_new) return false;
        bool own_init = false;
        if (kept.known(type, &own_init)) return own_init;
        return kept.keep(type, _PyType_Lookup(type, init_name) == known.init && runs_body(known.init, init_handle));
    }
    return false;
}

int direct_make_handle(PyObject *cls, PyObject *record, PyObject **out) {
    *out = nullptr;
    if (!makes_handles_directly(cls)) return 0;
    return kit::guarded_status([&]() -> int {
        auto *type = reinterpret_cast<PyTypeObject *>(cls);
        nb::object handle = steal_checked(type->tp_new(type, names().no_args, nullptr));
        hold_record(handle, record);
        *out = handle.release().ptr();
        return 1;
    });
}

int makes_handles(PyObject *cls) { return makes_handles_directly(cls) ? 1 : 0; }

// With the __new__ the class had when it was made callable at once, as
// makes_handles found it; a class that never was is called.
int make_handle_held(PyObject *cls, PyObject *record, PyObject *id, PyObject **out) {
    *out = nullptr;
    return kit::guarded_status([&]() -> int {
        auto &n = names();
        for (const kit::detail::DirectClass &known : kit::detail::direct_classes()) {
            if (reinterpret_cast<PyObject *>(known.type) != cls) continue;
            nb::object handle = steal_checked(known.tp_new(known.type, n.no_args, nullptr));
            set_plainly(handle, n.resource, record);
            set_plainly(handle, n.id, id);
            *out = handle.release().ptr();
            return 1;
        }
        *out = steal_checked(PyObject_CallOneArg(cls, record)).release().ptr();
        return 1;
    });
}

const kit::registration::Entries kEntries = {direct_add_component, direct_make_handle, makes_handles,
                                             make_handle_held};

nb::object function_over(nb::handle ns, const char *name, const char *qualname, std::vector<kit::Param> params,
                         kit::Impl impl, const char *doc) {
    if (!PyDict_Check(ns.ptr())) kit::raise(PyExc_TypeError, "expected a module namespace (dict), got '%s'",
                                           Py_TYPE(ns.ptr())->tp_name);
    kit::FunctionShape shape;
    shape.name = name;
    shape.qualname = qualname;
    // as a Python function takes its __module__ from its globals (None without one)
    PyObject *module = nullptr;
    check(PyDict_GetItemStringRef(ns.ptr(), "__name__", &module));
    shape.module = module ? nb::steal(module) : nb::none();
    shape.doc = nb::str(doc);
    shape.params = std::move(params);
    shape.captures = {nb::borrow(ns)};
    return kit::make_function(std::move(shape), std::move(impl));
}

const char *const kGetcmDoc =
    "The component manager of the client current in the calling task or thread\n"
    "(the start-up manager ``cm`` while none is).";

const char *const kAddComponentDoc =
    "Register a component under the top entry of the container stack.\n"
    "\n"
    "The record's ``sent`` is False until the component went to the\n"
    "browser (``update_cm`` sets it): a refresh sends a record whose\n"
    "``sent`` is False again.";

const char *const kHandleInitDoc = "Hold ``record`` and its ``id``.";

}  // namespace

NB_MODULE(_registry, m) {
    using kit::arg;
    m.def(
        "getcm_over",
        [](nb::handle ns) { return function_over(ns, "getcm", "getcm", {}, current_manager, kGetcmDoc); },
        nb::arg("namespace").none(), "getcm() reading the server core's names from `namespace` at each call.");
    m.def(
        "add_component_over",
        [](nb::handle ns) {
            return function_over(ns, "add_component", "ComponentManager.add_component",
                                 {arg("self"), arg("kind"), arg("content", nb::none()), arg("handlers", nb::none()),
                                  arg("conditioner", nb::none()), kit::var_kwargs("options")},
                                 add_component, kAddComponentDoc);
        },
        nb::arg("namespace").none(),
        "ComponentManager.add_component reading the server core's names from `namespace` at each call.");
    m.def(
        "handle_init_over",
        [](nb::handle ns, nb::handle cls_name) {
            std::string qualname = nb::cast<std::string>(nb::str(cls_name)) + ".__init__";
            return function_over(ns, "__init__", qualname.c_str(), {arg("self"), arg("record")}, init_handle,
                                 kHandleInitDoc);
        },
        nb::arg("namespace").none(), nb::arg("class_name"),
        "__init__(self, record) of a handle class defined in the module of `namespace`.");
    m.def(
        "call_class_directly", [](nb::handle cls) { kit::call_class_directly(cls); }, nb::arg("cls").none(),
        "Calls of `cls` make the object and run its __init__ without type.__call__'s argument tuple and\n"
        "keyword dictionary, while it keeps its present __new__ and __init__ (its subclasses as usual).");
    m.attr("_registration") = nb::capsule(&kEntries, kit::registration::capsule_name);
}
