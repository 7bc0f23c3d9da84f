// Component records on their way to the browser, for the server core
// (velmora.vl_core.main): what the browser gets of a record (wire_record),
// the push of one component to the client whose manager holds it
// (update_cm), and the view of the components a client shows now
// (get_active_components, read by every event). They run on every widget
// change and every event, so they do here what the core's Python helpers
// would do, without their frames.
//
// The core hands over its namespace once it is built (install), and the
// platform utils theirs (install_utils). Every call reads the names it uses
// in those namespaces: while a name still holds the core's own function the
// work is done here; a replaced getcm, _holder_of, refresh_condition,
// wire_record, RecentPushes.append, utils.send_message, _client_of_state,
// page_key_of or ActiveComponents is used as given.
#include <nanobind/nanobind.h>

#include <cstring>
#include <optional>

#include "componentpush.hpp"
#include "eventtarget.hpp"
#include "function.hpp"
#include "pages.hpp"
#include "pyutil.hpp"
#include "recordpush.hpp"
#include "types.hpp"

namespace nb = nanobind;

namespace {

struct Names {
    PyObject *id = kit::interned("id"), *type = kit::interned("type"), *page = kit::interned("page"),
             *parent = kit::interned("parent"), *content = kit::interned("content"),
             *initial_data = kit::interned("initial_data"), *get = kit::interned("get"),
             *getitem = kit::interned("__getitem__"), *missing = kit::interned("__missing__"),
             *sent = kit::interned("sent"), *when = kit::interned("when"),
             *mutations = kit::interned("mutations"), *components = kit::interned("components"),
             *server_mutation = kit::interned("server_mutation"), *pushes = kit::interned("pushes"),
             *append = kit::interned("append"), *limit = kit::interned("LIMIT"),
             *clientid = kit::interned("clientid"), *getcm = kit::interned("getcm"),
             *holder_of = kit::interned("_holder_of"), *refresh_condition = kit::interned("refresh_condition"),
             *wire_record = kit::interned("wire_record"), *cm = kit::interned("cm"),
             *cm_pools = kit::interned("cm_pools"), *ctx_clientid = kit::interned("ctx_clientid"),
             *platform_utils = kit::interned("_platform_utils"), *send_message = kit::interned("send_message"),
             *values = kit::interned("values"), *set = kit::interned("set"), *reset = kit::interned("reset"),
             *myprint = kit::interned("myprint"), *ComponentRecord = kit::interned("ComponentRecord"),
             *RecentPushes = kit::interned("RecentPushes"), *channel = kit::interned("velmora.velstage"),
             *client_of_state = kit::interned("_client_of_state"), *page_key_of = kit::interned("page_key_of"),
             *ActiveComponents = kit::interned("ActiveComponents"), *init = kit::interned("__init__"),
             *active_components = kit::interned("_active_components"),
             *SessionState = kit::interned("SessionState"), *context_page = kit::interned("context_page"),
             *SHARED_PAGES = kit::interned("SHARED_PAGES"), *table = kit::interned("table"),
             *pages = kit::interned("pages"), *main = kit::interned("main"), *empty = kit::interned(""),
             *header_bar = kit::interned("header_bar"), *prefix = kit::interned("PAGE_KEY_PREFIX"),
             *slash = kit::interned("/"), *folder_mark = kit::interned("FOLDER_MARK"),
             *printer = kit::interned("velmora.vl_core.print"), *Event = kit::interned("Event"),
             *dict = kit::interned("__dict__"), *data = kit::interned("data"), *value = kit::interned("value"),
             *bytes_io = kit::interned("bytes_io"), *bytes_len = kit::interned("bytes_len"),
             *self = kit::interned("self");
};

Names &names() { return kit::leaked<Names>(); }

// What install and install_utils found (strong references, kept for the
// process like the names).
struct Core {
    PyObject *globals = nullptr;  // the core's namespace
    PyObject *getcm = nullptr, *holder_of = nullptr, *refresh_condition = nullptr;
    PyObject *record_type = nullptr, *pushes_type = nullptr, *pushes_append = nullptr;
    PyObject *wire_record = nullptr;  // this module's own
    PyObject *client_of_state = nullptr, *page_key_of = nullptr, *view_type = nullptr, *view_init = nullptr;
    PyObject *utils = nullptr;        // the utils' namespace
    PyObject *send_message = nullptr;
    PyObject *event_type = nullptr, *event_init = nullptr;  // the utils' Event and its __init__
};

Core &core() { return kit::leaked<Core>(); }

// A name of a namespace, borrowed; nullptr when it is not there.
PyObject *name_in(PyObject *globals, PyObject *name) {
    PyObject *value = PyDict_GetItemWithError(globals, name);
    if (!value && PyErr_Occurred()) throw nb::python_error();
    return value;
}

// The items of one namespace that every push and event reads, kept while
// the namespace is unchanged (its dict's version tag): a small table by
// name. The names are this module's own (interned, kept for the process),
// so a name's address is never another's.
class NamespaceReads {
public:
    // name_in(ns, name)
    PyObject *find(PyObject *ns, PyObject *name) {
        std::uint64_t tag = kit::dict_version(ns);
        if (ns != ns_ || tag != tag_) {
            for (Entry &e : entries_) e.name = nullptr;
            ns_ = ns;  // not held: the tag tells another dict at its address apart
            tag_ = tag;
        }
        // the slot by the name's address (Fibonacci hashing spreads the
        // evenly spaced addresses of names made one after another)
        std::size_t slot = (reinterpret_cast<std::uintptr_t>(name) * 0x9E3779B97F4A7C15ull) >> (64 - kBits);
        Entry *e = nullptr;
        for (std::size_t probe = 0; probe < kProbes; ++probe) {
            Entry &at = entries_[(slot + probe) % kSlots];
            if (at.name == name) return at.value;
            if (!at.name && !e) e = &at;
        }
        PyObject *value = name_in(ns, name);
        if (!e) e = &entries_[slot];
        *e = {name, value};  // borrowed: held by the namespace while its tag stays
        return value;
    }

private:
    static constexpr std::size_t kBits = 6, kSlots = std::size_t{1} << kBits, kProbes = 4;
    struct Entry {
        PyObject *name = nullptr;
        PyObject *value = nullptr;  // nullptr: the namespace lacks it
    };
    PyObject *ns_ = nullptr;
    std::uint64_t tag_ = 0;
    Entry entries_[kSlots];
};

NamespaceReads &core_reads() { return kit::leaked<NamespaceReads>(); }

nb::object core_name(PyObject *name) {
    Core &c = core();
    if (!c.globals) kit::raise(PyExc_RuntimeError, "the server core did not install its namespace");
    PyObject *value = core_reads().find(c.globals, name);
    if (!value) kit::raise(PyExc_NameError, "name '%U' is not defined", name);
    return nb::borrow(value);
}

bool core_still_has(PyObject *name, PyObject *original) {
    Core &c = core();
    return c.globals && original && core_reads().find(c.globals, name) == original;
}

// ------------------------------------------------------------ reading a record

// A record read as the dict it is: a dict, or the core's record class while
// it reads items as dict does. The answer for the class holds while its
// version tag stays (any change to the class or its bases gives a new one).
bool reads_as_dict(PyObject *record) {
    if (PyDict_CheckExact(record)) return true;
    PyTypeObject *type = Py_TYPE(record);
    if (reinterpret_cast<PyObject *>(type) != core().record_type) return false;
    static kit::ClassAnswer kept;
    bool answer = false;
    if (kept.known(type, &answer)) return answer;
    Names &n = names();
    PyObject *own = type->tp_dict;
    return kept.keep(type, !name_in(own, n.getitem) && !name_in(own, n.get) && !name_in(own, n.missing));
}

// A push reads the same few items of its record each time (the record's
// kind, then what the browser gets of it).
kit::KeptItems<8> &record_reads() {
    static kit::KeptItems<8> &kept = *new kit::KeptItems<8>();  // leaked, like the names
    return kept;
}

// record[key]
nb::object required(PyObject *record, bool as_dict, PyObject *key) {
    if (!as_dict) return kit::steal_checked(PyObject_GetItem(record, key));
    nb::object value = record_reads().item(record, key);
    if (!value.is_valid()) {
        PyErr_SetObject(PyExc_KeyError, key);
        throw nb::python_error();
    }
    return value;
}

// record.get(key)
nb::object optional(PyObject *record, bool as_dict, PyObject *key) {
    if (!as_dict) return kit::steal_checked(PyObject_CallMethodOneArg(record, names().get, key));
    nb::object value = record_reads().item(record, key);
    return value.is_valid() ? value : nb::none();
}

void put(PyObject *dict, PyObject *key, const nb::object &value) {
    kit::check(PyDict_SetItem(dict, key, value.ptr()));
}

// The keys of what the browser gets, in their order: a new one is a copy of
// this dict (made at its final size, no growth) with the values put in.
PyObject *wire_shape() {
    static PyObject *shape = nullptr;
    if (!shape) {
        Names &n = names();
        nb::object made = kit::steal_checked(PyDict_New());
        for (PyObject *key : {n.id, n.type, n.page, n.parent, n.content, n.initial_data})
            kit::check(PyDict_SetItem(made.ptr(), key, Py_None));
        shape = made.release().ptr();  // kept for the process, like the names
    }
    return shape;
}

// The items of a record the browser gets, in their order (the keys of wire_shape).
struct WireItems {
    nb::object id, type, page, parent, content, initial_data;

    // record's items, read as the core's wire_record reads them
    explicit WireItems(PyObject *record) {
        Names &n = names();
        bool as_dict = reads_as_dict(record);
        id = required(record, as_dict, n.id);
        type = required(record, as_dict, n.type);
        page = required(record, as_dict, n.page);
        parent = optional(record, as_dict, n.parent);
        content = required(record, as_dict, n.content);
        initial_data = optional(record, as_dict, n.initial_data);
    }

    nb::object dict() const {
        Names &n = names();
        nb::object wire = kit::steal_checked(PyDict_Copy(wire_shape()));
        put(wire.ptr(), n.id, id);
        put(wire.ptr(), n.type, type);
        put(wire.ptr(), n.page, page);
        put(wire.ptr(), n.parent, parent);
        put(wire.ptr(), n.content, content);
        put(wire.ptr(), n.initial_data, initial_data);
        return wire;
    }
};

// What the browser gets of a record: everything but the server's own items.
nb::object wire_of(PyObject *record) { return WireItems(record).dict(); }

nb::object wire_record(kit::Call &c) { return wire_of(c[0].ptr()); }

// ------------------------------------------------------------ the push

// refresh_condition(record): only a "when" record has anything to bring up
// to date, so the core's function is called for nothing else.
void refresh_condition(PyObject *record) {
    Core &c = core();
    if (core_still_has(names().refresh_condition, c.refresh_condition) && reads_as_dict(record)) {
        nb::object kind = optional(record, true, names().type);
        if (PyUnicode_CheckExact(kind.ptr()) && !kit::equals(kind, nb::handle(names().when))) return;
    }
    kit::steal_checked(PyObject_CallOneArg(core_name(names().refresh_condition).ptr(), record));
}

nb::object context_value(nb::handle var) {
    if (PyContextVar_CheckExact(var.ptr())) {
        PyObject *value = nullptr;
        kit::check(PyContextVar_Get(var.ptr(), nullptr, &value));
        if (!value) {
            PyErr_SetObject(PyExc_LookupError, var.ptr());
            throw nb::python_error();
        }
        return nb::steal(value);
    }
    return kit::steal_checked(PyObject_CallMethodNoArgs(var.ptr(), names().get));
}

// mapping.get(key); `kept` keeps what the place that reads found of a dict.
template <std::size_t N>
nb::object got_item(nb::handle mapping, nb::handle key, kit::KeptItems<N> &kept) {
    if (PyDict_CheckExact(mapping.ptr())) {
        nb::object value = kept.item(mapping, key);
        return value.is_valid() ? value : nb::none();
    }
    return kit::steal_checked(PyObject_CallMethodOneArg(mapping.ptr(), names().get, key.ptr()));
}

// getcm(): the manager of the current client, when the core's own getcm
// would only look it up; anything else (a client not registered yet) is
// left to it.
nb::object current_manager() {
    Names &n = names();
    if (core_still_has(n.getcm, core().getcm)) {
        nb::object clientid = context_value(core_name(n.ctx_clientid));
        if (clientid.is_none()) return core_name(n.cm);
        nb::object pools = core_name(n.cm_pools);
        if (PyDict_CheckExact(pools.ptr())) {
            static kit::KeptItems<2> &kept = *new kit::KeptItems<2>();  // leaked, like the names
            nb::object manager = got_item(pools, clientid, kept);
            if (!manager.is_none()) return manager;
        }
    }
    return kit::steal_checked(PyObject_CallNoArgs(core_name(n.getcm).ptr()));
}

// obj.<name> of a manager or a session, read in the object's attribute
// dictionary while its class reads attributes the generic way and has
// nothing of that name (`absent` remembers it per class version). An object
// that keeps its attributes inline (a manager, of a plain class) is read in
// place: asking for its dictionary would make one, for every tab.
nb::object manager_attr(nb::handle manager, PyObject *name, kit::AbsentName &absent) {
    PyObject *m = manager.ptr();
    PyTypeObject *tp = Py_TYPE(m);
    if (!(tp->tp_flags & Py_TPFLAGS_INLINE_VALUES) && tp->tp_getattro == PyObject_GenericGetAttr &&
        kit::type_lacks(tp, name, &absent)) {
        PyObject **slot = _PyObject_GetDictPtr(m);
        PyObject *value = nullptr;
        if (slot && *slot && kit::check(PyDict_GetItemRef(*slot, name, &value))) return nb::steal(value);
    }
    return kit::steal_checked(PyObject_GetAttr(m, name));
}

nb::object record_in(nb::handle manager, nb::handle cid) {
    static kit::AbsentName absent;
    nb::object components = manager_attr(manager, names().components, absent);
    static kit::KeptItems<4> &kept = *new kit::KeptItems<4>();  // leaked, like the names
    return got_item(components, cid, kept);
}

// _holder_of(cid): (manager, record), both invalid once no manager holds it.
std::pair<nb::object, nb::object> holder_of(nb::handle cid) {
    Names &n = names();
    if (!core_still_has(n.holder_of, core().holder_of)) {
        nb::object pair = kit::steal_checked(PyObject_CallOneArg(core_name(n.holder_of).ptr(), cid.ptr()));
        std::vector<nb::object> parts = kit::unpack(pair, 2);
        if (parts[1].is_none()) return {};
        return {parts[0], parts[1]};
    }
    nb::object manager = current_manager();
    nb::object record = record_in(manager, cid);
    if (!record.is_none()) return {manager, record};
    record = record_in(core_name(n.cm), cid);
    if (!record.is_none()) return {manager, record};
    nb::object others = kit::steal_checked(PySequence_List(
        kit::steal_checked(PyObject_CallMethodNoArgs(core_name(n.cm_pools).ptr(), n.values)).ptr()));
    for (nb::handle other : others) {
        record = record_in(other, cid);
        if (!record.is_none()) return {nb::borrow(other), record};
    }
    return {};
}

// cls.name for a class of the plain metaclass, which has no attribute of
// that name: a value the class or a base holds that is no descriptor is
// what lookup gives, read without it.
nb::object class_attribute(PyObject *cls, PyObject *name) {
    if (Py_IS_TYPE(cls, &PyType_Type) && !_PyType_Lookup(&PyType_Type, name)) {
        PyObject *value = _PyType_Lookup(reinterpret_cast<PyTypeObject *>(cls), name);
        if (value && !Py_TYPE(value)->tp_descr_get) return nb::borrow(value);
    }
    return kit::steal_checked(PyObject_GetAttr(cls, name));
}

// del list[:1] of a list at its size, as one shift of its items (the
// slice deletion's general path costs more than the move itself).
void drop_first(PyObject *list) {
    Py_ssize_t size = PyList_GET_SIZE(list);
    PyObject **items = reinterpret_cast<PyListObject *>(list)->ob_item;
    PyObject *gone = items[0];
    std::memmove(items, items + 1, static_cast<std::size_t>(size - 1) * sizeof(PyObject *));
    Py_SET_SIZE(list, size - 1);
    Py_DECREF(gone);  // may run code: the list is whole again by then
}

// What the core's RecentPushes class says while its version tag stays:
// whether its append is the core's own, and its LIMIT (when a plain value).
struct PushesClass {
    unsigned int tag = 0;
    bool own_append = false;
    PyObject *limit = nullptr;  // borrowed: the class holds it while its tag stays; null: read it
};

PushesClass &pushes_class() {
    static PushesClass &known = *new PushesClass();  // leaked, like the names
    auto *type = reinterpret_cast<PyTypeObject *>(core().pushes_type);
    if (type->tp_version_tag && type->tp_version_tag == known.tag) return known;
    Names &n = names();
    known.tag = 0;
    known.own_append = name_in(type->tp_dict, n.append) == core().pushes_append;
    known.limit = nullptr;
    if (Py_IS_TYPE(type, &PyType_Type) && !_PyType_Lookup(&PyType_Type, n.limit)) {
        PyObject *value = _PyType_Lookup(type, n.limit);
        if (value && !Py_TYPE(value)->tp_descr_get) known.limit = value;
    }
    if (PyUnstable_Type_AssignVersionTag(type)) known.tag = type->tp_version_tag;
    return known;
}

bool pushes_class_is_own() { return pushes_class().own_append; }

// RecentPushes.LIMIT
nb::object pushes_limit() {
    PyObject *limit = pushes_class().limit;
    return limit ? nb::borrow(limit) : class_attribute(core().pushes_type, names().limit);
}

// manager.pushes.append(cid), the core's RecentPushes.append done here.
void note_pushed(nb::handle manager, nb::handle cid) {
    Names &n = names();
    Core &c = core();
    static kit::AbsentName absent;
    nb::object pushes = manager_attr(manager, n.pushes, absent);
    PyObject *type = reinterpret_cast<PyObject *>(Py_TYPE(pushes.ptr()));
    if (type == c.pushes_type && PyList_Check(pushes.ptr()) && pushes_class_is_own()) {
        nb::object limit = pushes_limit();
        if (PyLong_CheckExact(limit.ptr())) {
            int overflow = 0;
            long long most = PyLong_AsLongLongAndOverflow(limit.ptr(), &overflow);
            if (most == -1 && PyErr_Occurred()) throw nb::python_error();
            if (!overflow) {
                Py_ssize_t size = PyList_GET_SIZE(pushes.ptr());
                if (size > 0 && size == most) drop_first(pushes.ptr());
                else if (size >= most)
                    kit::check(PyList_SetSlice(pushes.ptr(), 0, static_cast<Py_ssize_t>(size - most + 1), nullptr));
                kit::check(PyList_Append(pushes.ptr(), cid.ptr()));
                return;
            }
        }
    }
    kit::steal_checked(PyObject_CallMethodOneArg(pushes.ptr(), n.append, cid.ptr()));
}

// What utils.send_message("server_mutation", frame) calls: the utils' own
// function hands the frame to the main API's channel, which is called here
// directly while it is there. `direct` tells the channel's entries when the
// push reaches the channel's own send_message.
nb::object send_target(const kit::record_push::Entries **direct) {
    Names &n = names();
    Core &c = core();
    *direct = nullptr;
    if (!c.utils) kit::steal_checked(PyObject_CallNoArgs(core_name(n.platform_utils).ptr()));
    if (!c.utils) kit::raise(PyExc_RuntimeError, "the platform utils did not install their namespace");
    static NamespaceReads &utils_reads = *new NamespaceReads(), &loaded = *new NamespaceReads();  // leaked, like the names
    PyObject *send = utils_reads.find(c.utils, n.send_message);
    if (!send) kit::raise(PyExc_AttributeError, "module 'velmora.vl_core.utils' has no attribute 'send_message'");
    if (send != c.send_message) return nb::borrow(send);
    // sys.modules.get(...), as the utils look the channel up
    PyObject *module = loaded.find(PyImport_GetModuleDict(), n.channel);
    if (!module || module == Py_None) return nb::borrow(send);
    static kit::CachedModuleAttr channel_send(n.send_message);
    nb::object own = channel_send.read_optional(module);
    if (!own.is_valid()) return nb::borrow(send);
    const kit::record_push::Entries *entries = kit::record_push::entries_of(module);
    if (entries && entries->send_message == own.ptr()) *direct = entries;
    return own;
}

void send_frame(nb::handle target, nb::handle frame) {
    PyObject *args[] = {names().server_mutation, frame.ptr()};
    kit::steal_checked(PyObject_Vectorcall(target.ptr(), args, 2, nullptr));
}

void send_frame(nb::handle frame) {
    const kit::record_push::Entries *direct;
    send_frame(send_target(&direct), frame);
}

// Sends with `clientid` as the current client, restored afterwards.
void send_as(nb::handle var, nb::handle clientid, nb::handle frame) {
    Names &n = names();
    bool plain = PyContextVar_CheckExact(var.ptr());
    nb::object token = kit::steal_checked(plain ? PyContextVar_Set(var.ptr(), clientid.ptr())
                                                 : PyObject_CallMethodOneArg(var.ptr(), n.set, clientid.ptr()));
    auto reset = [&] {
        if (plain) kit::check(PyContextVar_Reset(var.ptr(), token.ptr()));
        else kit::steal_checked(PyObject_CallMethodOneArg(var.ptr(), n.reset, token.ptr()));
    };
    try {
        send_frame(frame);
    } catch (nb::python_error &e) {
        e.restore();
        PyObject *error = PyErr_GetRaisedException();
        try {
            reset();
        } catch (nb::python_error &later) {
            // as a finally clause does: the reset's error, with the send's as its context
            later.restore();
            PyObject *second = PyErr_GetRaisedException();
            PyException_SetContext(second, error);
            PyErr_SetRaisedException(second);
            throw nb::python_error();
        }
        PyErr_SetRaisedException(error);
        throw nb::python_error();
    }
    reset();
}

void report_gone(nb::handle cid) {
    nb::object printer = kit::steal_checked(PyImport_Import(names().printer));
    nb::object text = kit::concat(kit::concat(nb::str("[velmora] component "), kit::formatted(cid)),
                                  nb::str(" is gone; its change is not sent"));
    kit::steal_checked(PyObject_CallOneArg(printer.attr(names().myprint).ptr(), text.ptr()));
}

// {"mutations": [], "components": {cid: wire}}
nb::object frame_of(nb::handle cid, nb::handle wire) {
    Names &n = names();
    nb::object components = kit::steal_checked(PyDict_New());
    kit::check(PyDict_SetItem(components.ptr(), cid.ptr(), wire.ptr()));
    nb::object frame = kit::steal_checked(PyDict_New());
    nb::object none_yet = kit::steal_checked(PyList_New(0));
    put(frame.ptr(), n.mutations, none_yet);
    put(frame.ptr(), n.components, components);
    return frame;
}

// The push of a record whose wire dict is the core's own, to the current
// client: handed to the channel itself when it would reach the channel's
// own send_message (which writes it straight from the record when it can,
// and asks for the frame otherwise); else the frame goes the ordinary way.
void send_items(nb::handle cid, const WireItems &items) {
    const kit::record_push::Entries *direct;
    nb::object target = send_target(&direct);
    struct Made {
        nb::handle cid;
        const WireItems &items;
    } made{cid, items};
    auto frame = [](void *context) -> PyObject * {
        auto *m = static_cast<Made *>(context);
        return kit::guarded([&] { return frame_of(m->cid, m->items.dict()).release().ptr(); });
    };
    if (direct) {
        PyObject *const values[] = {items.id.ptr(),      items.type.ptr(),    items.page.ptr(),
                                    items.parent.ptr(),  items.content.ptr(), items.initial_data.ptr()};
        if (kit::check(direct->push(cid.ptr(), values, frame, &made))) return;
    }
    send_frame(target, frame_of(cid, items.dict()));
}

// record["sent"] = True; a record read as a dict that says so already is
// left as it is (storing the same object again changes nothing).
void mark_sent(PyObject *record) {
    Names &n = names();
    PyTypeObject *type = Py_TYPE(record);
    bool dict_store = PyDict_Check(record) &&
                      type->tp_as_mapping->mp_ass_subscript == PyDict_Type.tp_as_mapping->mp_ass_subscript;
    if (dict_store && reads_as_dict(record) && record_reads().item(record, n.sent).ptr() == Py_True) return;
    kit::check(PyObject_SetItem(record, n.sent, Py_True));
}

void push_component(nb::handle cid) {
    Names &n = names();
    Core &c = core();
    auto [manager, record] = holder_of(cid);
    if (!record.is_valid()) {
        report_gone(cid);
        return;
    }
    note_pushed(manager, cid);
    mark_sent(record.ptr());
    refresh_condition(record.ptr());
    std::optional<WireItems> items;
    nb::object wire;
    if (core_still_has(n.wire_record, c.wire_record)) items.emplace(record.ptr());
    else wire = kit::steal_checked(PyObject_CallOneArg(core_name(n.wire_record).ptr(), record.ptr()));
    static kit::AbsentName absent;
    nb::object owner = manager_attr(manager, n.clientid, absent);
    nb::object var = owner.is_none() ? nb::object() : core_name(n.ctx_clientid);
    bool to_current = owner.is_none() || kit::equals(owner, context_value(var));
    if (to_current && items) {
        send_items(cid, *items);
        return;
    }
    nb::object frame = frame_of(cid, items ? items->dict() : wire);
    if (to_current) send_frame(frame);
    else send_as(var, owner, frame);
}

nb::object update_cm(kit::Call &call) {
    push_component(call[0]);
    return nb::none();
}

int push_entry(PyObject *cid) {
    return kit::guarded_status([&] {
        push_component(cid);
        return 0;
    });
}

kit::component_push::Entries kPushEntries = {nullptr, push_entry};

// ------------------------------------------------------------ the active components

bool core_view_unchanged() {
    Core &c = core();
    Names &n = names();
    if (!core_still_has(n.client_of_state, c.client_of_state) || !core_still_has(n.page_key_of, c.page_key_of) ||
        !core_still_has(n.ActiveComponents, c.view_type))
        return false;
    auto *type = reinterpret_cast<PyTypeObject *>(c.view_type);
    // the answer holds while the class's version tag stays
    static unsigned int unchanged_tag = 0;
    if (type->tp_version_tag && type->tp_version_tag == unchanged_tag) return true;
    bool unchanged = name_in(type->tp_dict, n.init) == c.view_init && type->tp_new == PyBaseObject_Type.tp_new;
    if (unchanged && PyUnstable_Type_AssignVersionTag(type)) unchanged_tag = type->tp_version_tag;
    return unchanged;
}

// _client_of_state(state)
nb::object client_of_state(nb::handle state) {
    nb::object session_type = core_name(names().SessionState);
    int is_session = PyType_Check(session_type.ptr()) ? PyObject_TypeCheck(state.ptr(),
                                                            reinterpret_cast<PyTypeObject *>(session_type.ptr()))
                                                      : kit::check(PyObject_IsInstance(state.ptr(), session_type.ptr()));
    static kit::AbsentName absent;
    if (is_session) return manager_attr(state, names().clientid, absent);
    return context_value(core_name(names().ctx_clientid));
}

// page_key_of(page) for a text (or None); nothing for anything else (the
// core's Python decides).
nb::object page_key_of(nb::handle page) {
    Names &n = names();
    if (page.is_none()) return nb::borrow(n.main);
    if (!PyUnicode_CheckExact(page.ptr())) return {};
    if (kit::equals(page, nb::handle(n.main)) || kit::equals(page, nb::handle(n.empty))) return nb::borrow(n.main);
    nb::object prefix = core_name(n.prefix), mark = core_name(n.folder_mark);
    if (!PyUnicode_CheckExact(prefix.ptr()) || !PyUnicode_CheckExact(mark.ptr())) return {};
    if (kit::equals(page, nb::handle(n.header_bar)) ||
        kit::check(PyUnicode_Tailmatch(page.ptr(), prefix.ptr(), 0, PY_SSIZE_T_MAX, -1)))
        return nb::borrow(page);
    nb::object folder = kit::steal_checked(PyUnicode_Replace(page.ptr(), n.slash, mark.ptr(), -1));
    return kit::concat(prefix, folder);
}

// What the view of get_active_components(state) holds, while the core's
// own helpers are in place: the manager's table (a new empty dict when the
// client has no manager) and the page key whose components show besides the
// shared ones. False when the core's Python builds the view.
bool view_parts(nb::handle state, nb::object &table, nb::object &page) {
    Names &n = names();
    if (!core_view_unchanged()) return false;
    page = page_key_of(context_value(core_name(n.context_page)));
    if (!page.is_valid()) return false;
    nb::object owner = client_of_state(state);
    static kit::KeptItems<2> &kept = *new kit::KeptItems<2>();  // leaked, like the names
    nb::object manager = owner.is_none() ? core_name(n.cm) : got_item(core_name(n.cm_pools), owner, kept);
    static kit::AbsentName absent;
    table = manager.is_none() ? kit::steal_checked(PyDict_New()) : manager_attr(manager, n.components, absent);
    return true;
}

// The page keys whose components show: the page's own and the shared ones
// (the last tuple kept: a tab's events and refreshes ask for the same page).
nb::object shown_pages(nb::handle page) {
    static PyObject *last_page = nullptr, *last_shared = nullptr, *last_shown = nullptr;  // strong references
    nb::object shared = core_name(names().SHARED_PAGES);
    if (page.ptr() == last_page && shared.ptr() == last_shared && PyTuple_CheckExact(shared.ptr()))
        return nb::borrow(last_shown);
    nb::object shown = kit::concat(nb::make_tuple(page), shared);
    if (PyUnicode_CheckExact(page.ptr()) && PyTuple_CheckExact(shared.ptr()) && PyTuple_CheckExact(shown.ptr())) {
        Py_XSETREF(last_page, nb::borrow(page).release().ptr());
        Py_XSETREF(last_shared, shared.release().ptr());
        Py_XSETREF(last_shown, nb::borrow(shown).release().ptr());
    }
    return shown;
}

// get_active_components(state): the view built here while the core's own
// helpers are in place; every other call is the core's Python.
nb::object get_active_components(kit::Call &c) {
    Names &n = names();
    nb::handle state = c[0], pagename = c[1], clientid = c[2];
    nb::object table, page;
    if (pagename.is_none() && clientid.is_none() && view_parts(state, table, page)) {
        nb::object shown = shown_pages(page);
        auto *type = reinterpret_cast<PyTypeObject *>(core().view_type);
        nb::object view = kit::steal_checked(type->tp_new(type, nb::tuple().ptr(), nullptr));
        kit::check(PyObject_SetAttr(view.ptr(), n.table, table.ptr()));
        kit::check(PyObject_SetAttr(view.ptr(), n.pages, shown.ptr()));
        return view;
    }
    PyObject *args[] = {state.ptr(), pagename.ptr(), clientid.ptr()};
    return kit::steal_checked(PyObject_Vectorcall(core_name(n.active_components).ptr(), args, 3, nullptr));
}

// This module's get_active_components (kept for the process).
PyObject *&own_view_function() {
    static PyObject *fn = nullptr;
    return fn;
}

// view[cid] of the view get_active_components(state) builds here, as the
// dispatcher reads that view: the record when the table holds it under a
// page that shows, a "when" block's condition brought up to date by the
// view's own method. A table that is no dict and shared pages that are no
// tuple are left to the view.
int find_target(nb::handle state, nb::handle cid, PyObject **out) {
    nb::object table, page;
    if (!view_parts(state, table, page)) return 2;
    nb::object shared = core_name(names().SHARED_PAGES);
    if (!PyDict_CheckExact(table.ptr()) || !PyTuple_CheckExact(shared.ptr())) return 2;
    bool maybe_when = false;
    // its page in (page,) + SHARED_PAGES, compared as the tuple compares
    nb::object record = kit::event_target::shown_record(
        table, cid, [&](nb::handle its_page) { return kit::equals(page, its_page) || kit::contains(shared, its_page); },
        maybe_when);
    if (!record.is_valid()) return 0;
    if (maybe_when)
        kit::steal_checked(PyObject_CallOneArg(
            class_attribute(core().view_type, names().refresh_condition).ptr(), record.ptr()));
    *out = record.release().ptr();
    return 1;
}

int direct_find_target(PyObject *getter, PyObject *state, PyObject *cid, PyObject **out) {
    *out = nullptr;
    if (!getter || getter != own_view_function()) return 2;
    return kit::guarded_status([&] { return find_target(state, cid, out); });
}

// The table and pages of the view get_active_components(state) builds here.
int direct_view_parts(PyObject *getter, PyObject *state, PyObject **table, PyObject **pages) {
    *table = *pages = nullptr;
    if (!getter || getter != own_view_function()) return 2;
    return kit::guarded_status([&] {
        nb::object found, page;
        if (!view_parts(state, found, page)) return 2;
        nb::object shown = shown_pages(page);
        *table = found.release().ptr();
        *pages = shown.release().ptr();
        return 1;
    });
}

const kit::event_target::Entries kTargetEntries = {direct_find_target, direct_view_parts};

// ------------------------------------------------------------ the Event of widget callbacks
//
// handle_event_data(event, event_data): what a widget's callback gets, a new
// Event with the event's attributes and a `data` dict of the event's data and
// the widget's own merged. Every click of a button makes one, on the worker
// that runs the handler, so the utils' own Event (its __init__ unchanged) is
// filled here as that __init__ fills it: its four defaults, then the event's
// attributes over them. Any other class, or attributes __init__ would refuse
// as keywords, go through the class call itself.

// A name of the utils' namespace, as the Python function would read it.
nb::object utils_name(PyObject *name) {
    Core &c = core();
    if (!c.utils) kit::raise(PyExc_RuntimeError, "the platform utils did not install their namespace");
    PyObject *value = name_in(c.utils, name);
    if (!value) kit::raise(PyExc_NameError, "name '%U' is not defined", name);
    return nb::borrow(value);
}

// The utils' own Event, its __init__, construction and attribute stores as
// they were defined, none of the attributes __init__ sets being the class's.
bool is_own_event(nb::handle cls) {
    Core &c = core();
    if (!c.event_type || cls.ptr() != c.event_type) return false;
    Names &n = names();
    auto *type = reinterpret_cast<PyTypeObject *>(c.event_type);
    if (type->tp_new != PyBaseObject_Type.tp_new || type->tp_setattro != PyObject_GenericSetAttr ||
        name_in(type->tp_dict, n.init) != c.event_init)
        return false;
    for (PyObject *name : {n.value, n.data, n.bytes_io, n.bytes_len})
        if (_PyType_Lookup(type, name)) return false;
    return true;
}

bool same_text(PyObject *key, PyObject *name) {
    return key == name || (PyUnicode_CheckExact(key) && PyUnicode_Compare(key, name) == 0);
}

// How __init__(self, **attrs) would take `attrs`: as keywords one by one
// (texts, none of them `self`), and whether they begin with the four
// attributes it sets first, in its order (then they alone decide those).
struct Keywords {
    bool plain = true, lead_with_defaults = false;
};

Keywords keywords_of(PyObject *attrs) {
    Names &n = names();
    PyObject *const defaults[] = {n.value, n.data, n.bytes_io, n.bytes_len};
    Keywords out;
    Py_ssize_t pos = 0, at = 0, leading = 0;
    PyObject *key, *value;
    while (PyDict_Next(attrs, &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key) ||
            (PyUnicode_GET_LENGTH(key) == 4 && PyUnicode_CompareWithASCIIString(key, "self") == 0)) {
            out.plain = false;
            return out;
        }
        if (at < 4 && leading == at && same_text(key, defaults[at])) ++leading;
        ++at;
    }
    out.lead_with_defaults = leading == 4;
    return out;
}

// cls(**attrs), with the interpreter's own refusal of what is no mapping.
nb::object event_called(nb::handle cls, nb::handle attrs) {
    nb::object keywords = kit::keywords_for_call(cls, attrs);
    nb::object positional = kit::steal_checked(PyTuple_New(0));
    return kit::steal_checked(PyObject_Call(cls.ptr(), positional.ptr(), keywords.ptr()));
}

nb::object new_event_with(nb::handle cls, nb::handle attrs) {
    if (!PyDict_CheckExact(attrs.ptr()) || !is_own_event(cls)) return event_called(cls, attrs);
    Keywords keywords = keywords_of(attrs.ptr());
    if (!keywords.plain) return event_called(cls, attrs);
    Names &n = names();
    auto *type = reinterpret_cast<PyTypeObject *>(cls.ptr());
    nb::object event = kit::steal_checked(type->tp_new(type, nb::tuple().ptr(), nullptr));
    if (!keywords.lead_with_defaults) {
        nb::object no_data = kit::steal_checked(PyDict_New()), zero = kit::steal_checked(PyLong_FromLong(0));
        kit::check(PyObject_SetAttr(event.ptr(), n.value, Py_None));
        kit::check(PyObject_SetAttr(event.ptr(), n.data, no_data.ptr()));
        kit::check(PyObject_SetAttr(event.ptr(), n.bytes_io, Py_None));
        kit::check(PyObject_SetAttr(event.ptr(), n.bytes_len, zero.ptr()));
        if (PyDict_GET_SIZE(attrs.ptr()) == 0) return event;
    }
    nb::object own = kit::steal_checked(PyObject_GetAttr(event.ptr(), n.dict));
    kit::check(PyDict_Update(own.ptr(), attrs.ptr()));
    return event;
}

// isinstance(o, dict)
bool is_dict(nb::handle o) {
    if (PyDict_Check(o.ptr())) return true;
    if (o.is_none()) return false;
    return kit::check(PyObject_IsInstance(o.ptr(), reinterpret_cast<PyObject *>(&PyDict_Type))) != 0;
}

nb::object handle_event_data(kit::Call &call) {
    Names &n = names();
    nb::handle event = call[0], event_data = call[1];
    nb::object cls = utils_name(n.Event);
    nb::object attrs = kit::optional_attr(event, n.dict);
    if (!attrs.is_valid()) attrs = kit::steal_checked(PyDict_New());
    nb::object result = new_event_with(cls, attrs);
    nb::object data = kit::steal_checked(PyDict_New());
    nb::object its_data = kit::optional_attr(event, n.data);
    if (its_data.is_valid() && is_dict(its_data)) {
        its_data = kit::steal_checked(PyObject_GetAttr(event.ptr(), n.data));  // read again, as event.data
        kit::check(PyDict_Update(data.ptr(), its_data.ptr()));
    }
    if (is_dict(event_data)) kit::check(PyDict_Update(data.ptr(), event_data.ptr()));
    kit::check(PyObject_SetAttr(result.ptr(), n.data, data.ptr()));
    return result;
}

// ------------------------------------------------------------ installing

PyObject *kept(PyObject *globals, PyObject *name) {
    PyObject *value = name_in(globals, name);
    if (!value) kit::raise(PyExc_NameError, "name '%U' is not defined", name);
    return Py_NewRef(value);
}

nb::object install(kit::Call &call) {
    PyObject *globals = call[0].ptr();
    if (!PyDict_Check(globals)) kit::raise(PyExc_TypeError, "install() takes the core's namespace (a dict)");
    Names &n = names();
    Core &c = core();
    PyObject *pushes_type = kept(globals, n.RecentPushes);
    if (!PyType_Check(pushes_type)) {
        Py_DECREF(pushes_type);
        kit::raise(PyExc_TypeError, "RecentPushes is not a class");
    }
    PyObject *append = name_in(reinterpret_cast<PyTypeObject *>(pushes_type)->tp_dict, n.append);
    Py_XSETREF(c.pushes_append, Py_XNewRef(append));
    Py_XSETREF(c.pushes_type, pushes_type);
    Py_XSETREF(c.getcm, kept(globals, n.getcm));
    Py_XSETREF(c.holder_of, kept(globals, n.holder_of));
    Py_XSETREF(c.refresh_condition, kept(globals, n.refresh_condition));
    Py_XSETREF(c.record_type, kept(globals, n.ComponentRecord));
    Py_XSETREF(c.wire_record, kept(globals, n.wire_record));
    Py_XSETREF(c.client_of_state, kept(globals, n.client_of_state));
    Py_XSETREF(c.page_key_of, kept(globals, n.page_key_of));
    PyObject *view_type = kept(globals, n.ActiveComponents);
    if (!PyType_Check(view_type)) {
        Py_DECREF(view_type);
        kit::raise(PyExc_TypeError, "ActiveComponents is not a class");
    }
    Py_XSETREF(c.view_init, Py_XNewRef(name_in(reinterpret_cast<PyTypeObject *>(view_type)->tp_dict, n.init)));
    Py_XSETREF(c.view_type, view_type);
    Py_XSETREF(c.globals, Py_NewRef(globals));
    return nb::none();
}

nb::object install_utils(kit::Call &call) {
    PyObject *globals = call[0].ptr();
    if (!PyDict_Check(globals)) kit::raise(PyExc_TypeError, "install_utils() takes the utils' namespace (a dict)");
    Core &c = core();
    Py_XSETREF(c.send_message, kept(globals, names().send_message));
    PyObject *event_type = kept(globals, names().Event);
    if (!PyType_Check(event_type)) {
        Py_DECREF(event_type);
        kit::raise(PyExc_TypeError, "Event is not a class");
    }
    Py_XSETREF(c.event_init, Py_XNewRef(name_in(reinterpret_cast<PyTypeObject *>(event_type)->tp_dict, names().init)));
    Py_XSETREF(c.event_type, event_type);
    Py_XSETREF(c.utils, Py_NewRef(globals));
    return nb::none();
}

nb::object core_function(nb::module_ &m, const char *name, std::vector<kit::Param> params, kit::Impl impl,
                         const char *doc) {
    kit::FunctionShape shape;
    shape.name = name;
    shape.module = nb::str("velmora.vl_core.main");
    shape.doc = kit::doc_object(doc);
    shape.params = std::move(params);
    nb::object fn = kit::make_function(std::move(shape), std::move(impl));
    m.attr(name) = fn;
    return fn;
}

}  // namespace

NB_MODULE(_records, m) {
    names();
    // The dispatcher's own pseudo-pages, so the host tests the same names.
    m.attr("PSEUDO_PAGES") = kit::pages::pseudo_pages();
    core_function(m, "wire_record", {kit::arg("record")}, wire_record,
                  "What the browser gets of a record: everything but the handlers.");
    kPushEntries.update_cm = core_function(m, "update_cm", {kit::arg("cid")}, update_cm,
                  "Send component ``cid`` again, to the client whose manager holds it.\n"
                  "\n"
                  "A component that no manager holds any more (its page was cleared, its\n"
                  "tab closed) has nowhere to go: the push is dropped, with a console line\n"
                  "in verbose mode.")
                                 .release()
                                 .ptr();  // kept for the process, like the names
    m.attr("_component_push") = nb::capsule(&kPushEntries, kit::component_push::capsule_name);
    own_view_function() = core_function(m, "get_active_components",
                  {kit::arg("state"), kit::arg("pagename", nb::none()), kit::arg("clientid", nb::none())},
                  get_active_components,
                  "Components a client shows now: its current page's plus the shared ones.\n"
                  "\n"
                  "Called as ``(state)``, ``(state, taskid)`` or ``(state, pagename, clientid=...)``.\n"
                  "The result is a read-only mapping from component id to record\n"
                  "(``ActiveComponents``); a refresh sends of it only what the browser lacks.")
                              .release()
                              .ptr();
    m.attr("_event_target") = nb::capsule(&kTargetEntries, kit::event_target::capsule_name);
    kit::def(m, "install", {kit::arg("namespace")}, install,
             "Take the server core's namespace: its names are read there at every call.");
    {
        kit::FunctionShape shape;
        shape.name = "handle_event_data";
        shape.module = nb::str("velmora.vl_core.utils");
        shape.doc = kit::doc_object("The object widget callbacks receive: the event with ``eventData`` merged.");
        shape.params = {kit::arg("event"), kit::arg("event_data")};
        m.attr("handle_event_data") = kit::make_function(std::move(shape), handle_event_data);
    }
    kit::def(m, "install_utils", {kit::arg("namespace")}, install_utils,
             "Take the platform utils' namespace: send_message is read there at every call.");
}
