// The component event dispatcher shared by the threaded dispatcher
// (velmora.vl_modules.handlers) and the single-threaded one
// (velmora.vl_modules.syncdispatch). Both modules call
// kit::dispatch::define_event_entry() in their init; they differ only in
// where a synchronous handler runs.
//
// Everything of the server core is reached through the module attribute `vl`
// at the moment of use, and `inspect`, `traceback` and `BytesIO` through the
// module's own attributes, so the host (and tests) can swap any of them.
#pragma once

#include <nanobind/nanobind.h>

#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <utility>

#include "callbacks.hpp"
#include "coro.hpp"
#include "errors.hpp"
#include "eventtarget.hpp"
#include "function.hpp"
#include "pages.hpp"
#include "pyutil.hpp"

namespace kit::dispatch {
namespace nb = nanobind;

enum class SyncHandlers : std::uint8_t {
    // every synchronous handler runs on the event loop (syncdispatch)
    Inline,
    // database-looking handlers inline, all others on a worker via vl.thread
    InlineOrWorker,
};

namespace detail {

// Looked up once; leaked on purpose (see the build notes on static objects).
struct Names {
    nb::object vl = intern("vl");
    nb::object handlers = intern("handlers");
    nb::object page = intern("page");
    nb::object content = intern("content");
    nb::object options = intern("options");
    nb::object event_data = intern("eventData");
    nb::object cid = intern("cid");
    nb::object args = intern("args");
    nb::object lower = intern("lower");
    nb::object name = intern("__name__");
    nb::object frontend_data = intern("frontend_data");
    nb::object component_data = intern("component_data");
    nb::object db_words = nb::make_tuple("db", "database", "sql", "sqlite");
    nb::object source_words = nb::make_tuple("db[", "db.", "sqlite", "execute", "commit", "rollback");
    nb::object db = intern("db");
    // attributes read on every event
    nb::object get_active_components = intern("get_active_components");
    nb::object set_context_var = intern("set_context_var");
    nb::object get_context_var = intern("get_context_var");
    nb::object context_page = intern("context_page");
    nb::object config = intern("config");
    nb::object cp = intern("cp");
    nb::object inspect = intern("inspect");
    nb::object getfullargspec = intern("getfullargspec");
    nb::object iscoroutinefunction = intern("iscoroutinefunction");
    nb::object getsource = intern("getsource");
    nb::object event_class = intern("Event");
    nb::object value = intern("value");
    nb::object data = intern("data");
    nb::object bytes_io = intern("bytes_io");
    nb::object bytes_len = intern("bytes_len");
    nb::object bytes_io_class = intern("BytesIO");
    nb::object thread = intern("thread");
    // what a remembered handler must not carry (see HandlerFacts)
    nb::object signature = intern("__signature__");
    nb::object partialmethod = intern("__partialmethod__");
    nb::object wrapped = intern("__wrapped__");
    nb::object code = intern("__code__");
    nb::object file = intern("__file__");
    nb::object co_filename = intern("co_filename");
    nb::object signature_class = intern("Signature");
    nb::object init = intern("__init__");
};

inline Names &names() {
    static Names &n = *new Names();
    return n;
}

// ---- page context ----

// The page the context variable holds now: a real ContextVar read as the
// core's get_context_var reads it, anything else asked through that function.
inline nb::object current_page(nb::handle vl, nb::handle var) {
    if (PyContextVar_CheckExact(var.ptr())) {
        PyObject *value = nullptr;
        check(PyContextVar_Get(var.ptr(), nullptr, &value));
        return nb::steal(value);  // null when unset without a default
    }
    return vl.attr(names().get_context_var)(var);
}

// The host makes an event's page current before it dispatches; called in
// process, the dispatcher is the only one to. Each of the two is written
// only where it does not hold the page yet, so an event sets it once.
inline void make_page_current(nb::handle vl, nb::handle page) {
    Names &n = names();
    static CachedModuleAttr context_page_of(n.context_page.ptr()), config_of(n.config.ptr());
    nb::object var = context_page_of.read(vl);
    nb::object now = current_page(vl, var);
    if (!now.is_valid() || !equals(now, page)) vl.attr(n.set_context_var)(var, page);
    nb::object config = config_of.read(vl);
    if (!equals(config.attr(n.cp), page)) config.attr(n.cp) = page;
}

// ---- the Event of one-parameter handlers ----

// The front data with the component's own event data merged in: both
// mappings give one new dict (the component's values win, keys keep their
// first position); otherwise the two travel side by side.
inline nb::object merged_event_data(nb::handle front, nb::handle component) {
    if (PyDict_Check(front.ptr()) && PyDict_Check(component.ptr())) {
        nb::object merged = steal_checked(PyDict_New());
        check(PyDict_Update(merged.ptr(), front.ptr()));
        check(PyDict_Update(merged.ptr(), component.ptr()));
        return merged;
    }
    nb::dict pair;
    pair[names().frontend_data] = front;
    pair[names().component_data] = component;
    return pair;
}

// container[key] when `key in container`, else nothing (a plain dict
// answers with one lookup).
template <std::size_t N>
inline nb::object item_if_there(nb::handle container, nb::handle key, KeptItems<N> &kept) {
    if (PyDict_CheckExact(container.ptr())) return kept.item(container, key);
    if (!contains(container, key)) return {};
    return item(container, key);
}

// What an event reads of its target's record and the dicts in it: the same
// few items of the same dicts, click after click.
struct RecordReads {
    KeptItems<4> record, handlers, content, options;
};

inline RecordReads &record_reads() {
    static RecordReads &kept = *new RecordReads();  // leaked, like the names
    return kept;
}

inline nb::object component_event_data(nb::handle record) {
    Names &n = names();
    RecordReads &kept = record_reads();
    nb::object content = item_of(record, n.content, kept.record);
    nb::object options = item_if_there(content, n.options, kept.content);
    if (!options.is_valid()) return {};
    nb::object data = item_if_there(options, n.event_data, kept.options);
    if (!data.is_valid() || data.is_none()) return {};
    return data;
}

// The class `name` of the server core's module `module` once that module is
// loaded, else nothing (nor when what it holds by that name is no class).
// Never imports: the dispatcher takes shortcuts for the core's own classes
// only when the core is there.
inline nb::object class_of_loaded_module(const char *module, const char *name) {
    PyObject *loaded = PyImport_GetModule(nb::str(module).ptr());
    if (!loaded) {
        if (PyErr_Occurred()) throw nb::python_error();
        return {};
    }
    nb::object type = optional_attr(nb::steal(loaded), name);
    if (!type.is_valid() || !PyType_Check(type.ptr())) return {};
    return type;
}

// The core's Event class and the __init__ it was loaded with.
struct CoreEvent {
    PyObject *type = nullptr, *init = nullptr;  // kept for the process, like Names
};

inline const CoreEvent &core_event() {
    static CoreEvent &known = *new CoreEvent();
    if (known.type) return known;
    nb::object type = class_of_loaded_module("velmora.vl_core.utils", "Event");
    // the core's class is a Python class (a built-in one keeps no dict in its type)
    if (!type.is_valid() || !PyType_HasFeature(reinterpret_cast<PyTypeObject *>(type.ptr()), Py_TPFLAGS_HEAPTYPE))
        return known;
    PyObject *init = PyDict_GetItemWithError(reinterpret_cast<PyTypeObject *>(type.ptr())->tp_dict,
                                             names().init.ptr());
    if (!init) {
        if (PyErr_Occurred()) throw nb::python_error();
        return known;
    }
    known.init = Py_NewRef(init);
    known.type = type.release().ptr();
    return known;
}

// A new Event with no attributes yet. The core's own class (its __init__
// unchanged) is made without running __init__, whose four defaults the
// dispatcher sets at once, in the same order; any other class is called.
inline nb::object new_event(nb::handle cls) {
    const CoreEvent &core = core_event();
    if (core.type && cls.ptr() == core.type) {
        auto *type = reinterpret_cast<PyTypeObject *>(core.type);
        PyObject *init = PyDict_GetItemWithError(type->tp_dict, names().init.ptr());
        if (!init && PyErr_Occurred()) throw nb::python_error();
        if (init == core.init && type->tp_new == PyBaseObject_Type.tp_new)
            return steal_checked(type->tp_new(type, nb::tuple().ptr(), nullptr));
    }
    return nb::borrow(cls)();
}

// event.name = value
inline void set_event_attr(nb::handle event, nb::handle name, nb::handle value) {
    check(PyObject_SetAttr(event.ptr(), name.ptr(), value.ptr()));
}

inline nb::object build_event(nb::handle module, nb::handle vl, nb::handle record, nb::handle value,
                              nb::handle front_data, nb::handle binary) {
    Names &n = names();
    static CachedModuleAttr event_class_of(n.event_class.ptr()), bytes_io_class_of(n.bytes_io_class.ptr());
    nb::object event = new_event(event_class_of.read(vl));
    set_event_attr(event, n.value, value);
    set_event_attr(event, n.data, front_data);
    nb::object bytes_io = bytes_io_class_of.read(module);
    if (truthy(binary)) {
        set_event_attr(event, n.bytes_io, steal_checked(PyObject_CallOneArg(bytes_io.ptr(), binary.ptr())));
        set_event_attr(event, n.bytes_len, nb::int_(length(binary)));
    } else {
        set_event_attr(event, n.bytes_io, steal_checked(PyObject_CallNoArgs(bytes_io.ptr())));
        set_event_attr(event, n.bytes_len, nb::int_(0));
    }
    nb::object extra = component_event_data(record);
    if (extra.is_valid()) set_event_attr(event, n.data, merged_event_data(event.attr(n.data), extra));
    return event;
}

// ---- error reporting ----

// Console text, traceback, and one "App Error" notification, through the
// module's own `vl` and `traceback`.
inline void report_handler_error(nb::handle module, nb::python_error &e) {
    kit::callbacks::report_error(module.attr(names().vl), module.attr("traceback"), e);
}

// ---- where a synchronous handler runs ----

// The name the database test reads: __name__, else the text form with
// memory addresses taken out (an address such as 0x7f3adb10 must not decide
// where a handler runs).
inline nb::object handler_name(nb::handle handler) {
    nb::object name = optional_attr(handler, names().name.ptr());
    if (name.is_valid()) return name;
    nb::object text = text_of(handler);
    static nb::object &addresses =
        *new nb::object(nb::module_::import_("re").attr("compile")("0x[0-9a-fA-F]+"));
    return addresses.attr("sub")("", text);
}

inline bool contains_any(nb::handle text, nb::handle words) {
    for (nb::handle w : words)
        if (contains(text, w)) return true;
    return false;
}

// The answer for the last name asked is kept with that name: a text is
// never changed, so the same object gives the same answer (a reassigned
// __name__ is another object, and every text form is made anew).
inline bool name_looks_like_db(nb::handle handler) {
    static PyObject *last_name = nullptr;  // a strong reference, kept for the process
    static bool last_answer = false;
    nb::object name = handler_name(handler);
    if (name.ptr() == last_name) return last_answer;
    nb::object lowered = name.attr(names().lower)();
    bool answer = contains_any(lowered, names().db_words);
    if (PyUnicode_CheckExact(name.ptr())) {
        Py_XSETREF(last_name, Py_NewRef(name.ptr()));
        last_answer = answer;
    }
    return answer;
}

// ---- what inspect says of a handler, remembered per handler ----

// The arity and the two database flags that come from inspect follow from
// state that a Python function keeps in its code object (parameters, file
// and first line), and a kit function in its signature object. So they are
// remembered for a Python function (also reached as a bound method's
// __func__: the bound object changes neither parameters nor source), for a
// kit function, and for a functools.partial of any of these (its parameters
// follow from the function's, the number of bound arguments and the names
// of the bound keywords; it has no source). The entry is checked against
// that state on every event and forgotten when its key dies (it holds the
// key weakly: a Python function's code object, else the callable). Everything else (callable objects, whose __call__,
// __signature__ or attribute lookup can change without a trace, builtins,
// and functions or partials that carry __signature__, __partialmethod__,
// __wrapped__ or other attributes of their own) is examined anew for each
// event. The name test is never remembered: __name__ can be reassigned and
// a text form can change.
struct Fingerprint {
    nb::handle key;                 // what the facts belong to, kept alive by the handler
                                    // (a Python function's code object, else the callable)
    std::vector<nb::object> state;  // compared by identity, item by item
};

// The size and modification time of a source file, as the line cache
// compares them: an edited file has a new source text for the source test.
struct FileStamp {
    bool exists = false;
    off_t size = 0;
    long long mtime_ns = 0;

    bool operator==(const FileStamp &) const = default;
};

struct HandlerFacts {
    Py_ssize_t argcount = -1;    // -1: not known yet
    signed char db_param = -1;   // -1: not known yet, else 0 or 1
    signed char db_source = -1;
    FileStamp source_file;       // of the file db_source was read from
};

// The stamp of the file a Python function's code names (none for "<stdin>"
// and other names that are not files).
inline FileStamp stamp_of_code_file(nb::handle key) {
    FileStamp stamp;
    if (!PyCode_Check(key.ptr())) return stamp;
    PyObject *name = reinterpret_cast<PyCodeObject *>(key.ptr())->co_filename;
    if (!name || !PyUnicode_Check(name)) return stamp;
    PyObject *encoded = PyUnicode_EncodeFSDefault(name);
    if (!encoded) {  // a name with no file-system form names no file
        PyErr_Clear();
        return stamp;
    }
    nb::object path = nb::steal(encoded);
    struct stat st;
    int rc;
    {
        nb::gil_scoped_release unlocked;  // a slow file system must not hold up other threads
        rc = ::stat(PyBytes_AS_STRING(path.ptr()), &st);
    }
    if (rc != 0) return stamp;
    stamp.exists = true;
    stamp.size = st.st_size;
    stamp.mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    return stamp;
}

inline bool is_kit_function(nb::handle h) {
    return std::strcmp(Py_TYPE(h.ptr())->tp_name, "velmora.function") == 0;
}

inline bool carries(nb::handle f, nb::handle name) {
    return optional_attr(f, name.ptr()).is_valid();
}

inline PyTypeObject *partial_type() {
    static PyTypeObject *type = reinterpret_cast<PyTypeObject *>(
        nb::object(nb::module_::import_("functools").attr("partial")).release().ptr());
    return type;
}

// A partial nests at most this deep before it is examined anew each time.
constexpr int max_partial_depth = 8;

inline bool add_state(nb::handle module, nb::handle target, std::vector<nb::object> &state,
                      int depth);

// A Python function's attributes of its own live in its attribute dict
// alone (its type is final and has none of these names), so that dict is
// read instead of three attribute lookups.
inline bool carries_own(nb::handle f, nb::handle name) {
    PyObject *attrs = reinterpret_cast<PyFunctionObject *>(f.ptr())->func_dict;
    return attrs && PyDict_GET_SIZE(attrs) != 0 && check(PyDict_Contains(attrs, name.ptr())) == 1;
}

inline bool add_python_function_state(nb::handle f, std::vector<nb::object> &state) {
    Names &n = names();
    if (carries_own(f, n.signature) || carries_own(f, n.partialmethod) || carries_own(f, n.wrapped))
        return false;
    state.push_back(nb::borrow(PyFunction_GetCode(f.ptr())));  // first: see fingerprint_of
    // where getsource looks for a file it cannot find
    nb::handle where = PyFunction_GetModule(f.ptr());
    if (!where.is_valid()) where = Py_None;
    if (!where.is_none() && !PyUnicode_CheckExact(where.ptr())) return false;
    state.push_back(nb::borrow(where));
    return true;
}

inline bool add_kit_function_state(nb::handle module, nb::handle f, std::vector<nb::object> &state) {
    Names &n = names();
    if (carries(f, n.wrapped)) return false;
    nb::object signature = optional_attr(f, n.signature.ptr());
    nb::object signature_class = module.attr(n.inspect).attr(n.signature_class);
    // A text or a callable would be read again by inspect each time.
    if (!signature.is_valid() ||
        !Py_IS_TYPE(signature.ptr(), reinterpret_cast<PyTypeObject *>(signature_class.ptr())))
        return false;
    state.push_back(std::move(signature));
    return true;
}

inline bool add_partial_state(nb::handle module, nb::handle p, std::vector<nb::object> &state,
                              int depth) {
    // Attributes of its own could stand in for a signature, a code object or
    // a wrapped function.
    nb::object own = optional_attr(p, "__dict__");
    if (own.is_valid() && (!PyDict_Check(own.ptr()) || PyDict_GET_SIZE(own.ptr()) != 0))
        return false;
    nb::object func = p.attr("func"), args = p.attr("args"), keywords = p.attr("keywords");
    if (!PyTuple_Check(args.ptr()) || !PyDict_Check(keywords.ptr())) return false;
    // Only the function's own state, the number of bound arguments and the
    // names of the bound keywords shape the parameters; the values are not
    // held (they may well lead back to the partial).
    if (!add_state(module, func, state, depth + 1)) return false;
    state.push_back(nb::int_(PyTuple_GET_SIZE(args.ptr())));
    PyObject *key = nullptr, *value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(keywords.ptr(), &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) return false;
        state.push_back(nb::borrow(key));
    }
    return true;
}

// The state inspect reads of this callable, or false when it cannot be
// listed soundly.
inline bool add_state(nb::handle module, nb::handle target, std::vector<nb::object> &state,
                      int depth) {
    if (PyMethod_Check(target.ptr())) target = PyMethod_GET_FUNCTION(target.ptr());
    if (PyFunction_Check(target.ptr())) return add_python_function_state(target, state);
    if (is_kit_function(target)) return add_kit_function_state(module, target, state);
    if (Py_IS_TYPE(target.ptr(), partial_type()) && depth < max_partial_depth)
        return add_partial_state(module, target, state, depth);
    return false;
}

// The key and state that remembered facts of this handler must match, or
// nothing when its facts cannot be remembered soundly. A bound method is
// keyed on its function: the bound object changes neither arity nor source.
inline std::optional<Fingerprint> fingerprint_of(nb::handle module, nb::handle handler) {
    nb::handle key = handler;
    if (PyMethod_Check(key.ptr())) key = PyMethod_GET_FUNCTION(key.ptr());
    Fingerprint print{key, {}};
    print.state.reserve(4);
    try {
        if (!add_state(module, key, print.state, 0)) return std::nullopt;
    } catch (nb::python_error &e) {
        // an attribute that fails to read: inspect will meet it too, each time
        if (!is_ordinary(e)) throw;
        return std::nullopt;
    }
    if (PyFunction_Check(key.ptr())) {
        // A Python function's facts follow from its code object and module
        // alone, so the closures a page makes anew for each widget share
        // them: keyed on the code (held weakly, not as state).
        print.key = print.state.front();
        print.state.erase(print.state.begin());
    }
    return print;
}

inline bool same_state(const std::vector<nb::object> &a, const std::vector<nb::object> &b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!a[i].is(b[i])) return false;
    return true;
}

// The collector cannot see what the cache holds: an object held there must
// not be able to reach back to its handler, or a cycle through them would
// never be collected. Objects the collector does not track hold nothing; a
// signature holds its parameters' defaults and annotations.
inline bool is_harmless_to_hold(nb::handle module, nb::handle o) {
    if (!PyObject_GC_IsTracked(o.ptr())) return true;
    Names &n = names();
    nb::object inspect = module.attr(n.inspect);
    nb::object empty = inspect.attr("Parameter").attr("empty");
    if (o.is(empty)) return true;
    if (!Py_IS_TYPE(o.ptr(), reinterpret_cast<PyTypeObject *>(inspect.attr(n.signature_class).ptr())))
        return false;
    auto plain = [&](nb::handle v) { return v.is(empty) || !PyObject_GC_IsTracked(v.ptr()); };
    if (!plain(o.attr("return_annotation"))) return false;
    for (nb::handle param : o.attr("parameters").attr("values")())
        if (!plain(param.attr("default")) || !plain(param.attr("annotation"))) return false;
    return true;
}

inline bool is_harmless_to_hold(nb::handle module, const std::vector<nb::object> &state) {
    for (const nb::object &o : state)
        if (!is_harmless_to_hold(module, o)) return false;
    return true;
}

class FactsCache {
  public:
    // Facts of this fingerprint's function when they were learnt from the
    // same state with the same inspect functions.
    std::optional<HandlerFacts> find(nb::handle module, const Fingerprint &print) {
        forget_all_unless_same_inspect(module);
        auto it = entries_.find(print.key.ptr());
        if (it == entries_.end()) return std::nullopt;
        const Entry &e = it->second;
        if (!refers_to(e.ref, print.key) || !same_state(e.state, print.state)) return std::nullopt;
        return e.facts;
    }

    void store(nb::handle module, const Fingerprint &print, const HandlerFacts &facts) {
        auto it = entries_.find(print.key.ptr());
        if (it != entries_.end() && same_state(it->second.state, print.state)) {
            it->second.facts = facts;
            return;
        }
        if (!is_harmless_to_hold(module, print.state)) return;
        it = entries_.find(print.key.ptr());  // the check ran Python code
        if (it != entries_.end()) {
            Entry &e = it->second;
            std::vector<nb::object> old = std::move(e.state);
            e.state = print.state;
            e.facts = facts;
            return;
        }
        PyObject *ref = PyWeakref_NewRef(print.key.ptr(), forget_callback().ptr());
        if (!ref) {  // not weakly referable: not remembered
            PyErr_Clear();
            return;
        }
        key_of_ref_[ref] = print.key.ptr();
        entries_.emplace(print.key.ptr(), Entry{nb::steal(ref), print.state, facts});
    }

    std::size_t size() const { return entries_.size(); }

  private:
    struct Entry {
        nb::object ref;  // weak, with forget_callback
        std::vector<nb::object> state;
        HandlerFacts facts;
    };

    static bool refers_to(nb::handle ref, nb::handle key) {
        PyObject *target = nullptr;
        if (PyWeakref_GetRef(ref.ptr(), &target) < 0) {
            PyErr_Clear();
            return false;
        }
        Py_XDECREF(target);  // the handler keeps it alive meanwhile
        return target == key.ptr();
    }

    // Called when a remembered function dies.
    void forget(PyObject *ref) {
        auto r = key_of_ref_.find(ref);
        if (r == key_of_ref_.end()) return;
        PyObject *key = r->second;
        key_of_ref_.erase(r);
        auto it = entries_.find(key);
        if (it == entries_.end()) return;
        Entry dying = std::move(it->second);  // released after the maps are consistent
        entries_.erase(it);
    }

    void forget_all_unless_same_inspect(nb::handle module) {
        Names &n = names();
        static CachedModuleAttr inspect_of(n.inspect.ptr()), args_reader_of(n.getfullargspec.ptr()),
            source_of(n.getsource.ptr());
        nb::object inspect = inspect_of.read(module);
        nb::object args_reader = args_reader_of.read(inspect);
        nb::object source = source_of.read(inspect);
        if (args_reader.is(args_reader_) && source.is(source_)) return;
        std::unordered_map<PyObject *, Entry> dying;
        dying.swap(entries_);
        key_of_ref_.clear();
        args_reader_ = std::move(args_reader);
        source_ = std::move(source);
    }

    static nb::object &forget_callback();

    std::unordered_map<PyObject *, Entry> entries_;  // by the key's address
    std::unordered_map<PyObject *, PyObject *> key_of_ref_;
    nb::object args_reader_, source_;  // the inspect functions the entries came from
};

// Leaked on purpose, like Names: entries must not outlive the interpreter
// in a destructor.
inline FactsCache &facts_cache() {
    static FactsCache &cache = *new FactsCache();
    return cache;
}

inline nb::object &FactsCache::forget_callback() {
    static nb::object &callback = *new nb::object(
        nb::cpp_function([](nb::handle ref) { facts_cache().forget(ref.ptr()); }));
    return callback;
}

// One dispatch's view of its handler: remembered facts where there are
// some, inspect's answers otherwise, and whatever was learnt put back.
class HandlerKnowledge {
  public:
    HandlerKnowledge(nb::handle module, nb::handle handler)
        : module_(module), handler_(handler), print_(fingerprint_of(module, handler)) {
        if (!print_) return;
        try {
            if (auto known = facts_cache().find(module, *print_)) facts_ = *known;
        } catch (nb::python_error &e) {
            // inspect without its functions: each step meets that as before
            if (!is_ordinary(e)) throw;
            print_.reset();
            return;
        }
    }

    // len(inspect.getfullargspec(handler).args); its errors propagate.
    Py_ssize_t argcount() {
        if (facts_.argcount < 0) {
            facts_.argcount = kit::positional_count(handler_, module_.attr(names().inspect), &args_);
            remember();
        }
        return facts_.argcount;
    }

    // A failure to read the parameters makes the flag false.
    bool params_look_like_db() {
        if (facts_.db_param < 0) {
            facts_.db_param = read_params_look_like_db() ? 1 : 0;
            remember();
        }
        return facts_.db_param == 1;
    }

    // A failure to read the source makes the flag false.
    bool source_looks_like_db() {
        // the source test reads the file anew once it was edited (only a
        // handler that may go to a worker needs it: a stat each time)
        if (facts_.db_source >= 0 && stamp_of_code_file(print_->key) != facts_.source_file)
            facts_.db_source = -1;
        if (facts_.db_source < 0) {
            // stamped before the read: a write during it is seen next time
            if (print_) facts_.source_file = stamp_of_code_file(print_->key);
            facts_.db_source = read_source_looks_like_db() ? 1 : 0;
            remember();
        }
        return facts_.db_source == 1;
    }

  private:
    nb::object parameter_names() {
        Names &n = names();
        return module_.attr(n.inspect).attr(n.getfullargspec)(handler_).attr(n.args);
    }

    bool read_params_look_like_db() {
        try {
            // the parameters read for the arity in this dispatch, else anew
            nb::object args = args_.is_valid() ? args_ : parameter_names();
            for (nb::handle param : args)
                if (contains(param.attr(names().lower)(), names().db)) return true;
        } catch (nb::python_error &e) {
            if (!is_ordinary(e)) throw;
        }
        return false;
    }

    // inspect's own getsource fails on a kit function that has neither a
    // code object nor a wrapped function to go to (it asks for __code__):
    // known without raising, for the closure every widget makes. A
    // replaced getsource is always asked.
    static bool source_is_unreadable(nb::handle inspect, nb::handle getsource, nb::handle handler) {
        Names &n = names();
        if (!is_kit_function(handler) || carries(handler, n.wrapped) || carries(handler, n.code)) return false;
        if (!PyFunction_Check(getsource.ptr())) return false;
        nb::object file = optional_attr(inspect, n.file.ptr());
        nb::object code_file = nb::handle(PyFunction_GET_CODE(getsource.ptr())).attr(n.co_filename);
        return file.is_valid() && equals(file, code_file);
    }

    bool read_source_looks_like_db() {
        try {
            Names &n = names();
            nb::object inspect = module_.attr(n.inspect);
            nb::object getsource = inspect.attr(n.getsource);
            if (source_is_unreadable(inspect, getsource, handler_)) return false;
            nb::object source = getsource(handler_);
            return contains_any(source.attr(n.lower)(), n.source_words);
        } catch (nb::python_error &e) {
            if (!is_ordinary(e)) throw;
        }
        return false;
    }

    // Remembering is an optimisation: a failure to check what would be held
    // only means the facts are not kept.
    void remember() {
        if (!print_) return;
        try {
            facts_cache().store(module_, *print_, facts_);
        } catch (nb::python_error &e) {
            if (!is_ordinary(e)) throw;
            print_.reset();
        }
    }

    nb::handle module_, handler_;
    std::optional<Fingerprint> print_;
    HandlerFacts facts_;
    nb::object args_;  // getfullargspec(handler).args, when read in this dispatch
};

// Database work stays on the loop: connections are not shared across threads.
inline bool looks_like_db_work(HandlerKnowledge &known, nb::handle handler) {
    bool by_name = name_looks_like_db(handler);
    bool by_param = known.params_look_like_db();
    bool by_source = known.source_looks_like_db();
    return by_name || by_param || by_source;
}

// What a worker runs for every synchronous handler:
// call(handler, args, loop, context) with the dispatching loop and context.
// A coroutine that the handler hands back (or one a callback inside it hands
// back) runs on the dispatching loop, in the dispatch's context, and the
// worker waits for it, so its errors are reported and the page refresh comes
// after it.
inline nb::object worker_call(Call &c) {
    kit::callbacks::DispatchedOn dispatch(c[2], c[3]);
    return kit::callbacks::settle(call_with(c[0], c[1]));
}

// vl.thread of that one call, made once while vl.thread stays the same
// function: wrapping copies metadata and a signature, which would cost more
// than the handler. Leaked on purpose, like Names.
struct WorkerEntry {
    nb::object module, thread, wrapper;
};

inline nb::object worker_wrapper(nb::handle module, nb::handle thread) {
    static WorkerEntry &entry = *new WorkerEntry();
    if (entry.wrapper.is_valid() && entry.module.is(module) && entry.thread.is(thread))
        return entry.wrapper;
    nb::object call = closure(nb::cast<std::string>(module.attr("__name__")), "handle_component_event",
                              "call", {arg("handler"), arg("args"), arg("loop"), arg("context")}, {},
                              worker_call);
    // a tab's handlers start in the order their events came (see vl.thread)
    check(PyObject_SetAttrString(call.ptr(), "_in_client_turn", Py_True));
    nb::object wrapper = thread(call);
    entry = WorkerEntry{nb::borrow(module), nb::borrow(thread), wrapper};
    return wrapper;
}

inline nb::object running_loop() {
    static nb::object &get = *new nb::object(nb::module_::import_("asyncio").attr("_get_running_loop"));
    return get();
}

inline nb::object call_on_worker(nb::object &wrapper, nb::handle handler, nb::handle args) {
    nb::object loop = running_loop();
    nb::object context = steal_checked(PyContext_CopyCurrent());
    return wrapper(handler, args, loop, context);
}

// ---- how the handler ran, told to the host ----

// Where the last dispatch to end on this thread ran its handler. The host
// awaits each dispatch itself and asks right after it (nothing else runs on
// the loop between a coroutine's end and the next step of what awaits it),
// to refresh after a handler that ran on the loop: vl.thread refreshes
// after a worker's on its own.
enum class HandlerRun : std::uint8_t { Nothing, Awaited, Inline, Worker };

inline HandlerRun &last_handler_run() {
    thread_local HandlerRun run = HandlerRun::Nothing;
    return run;
}

// Written when the dispatch ends, however it ends; a dispatch nested in an
// awaited handler ends first, so the outer one's answer is what stays.
struct HandlerRunReport {
    HandlerRun run = HandlerRun::Nothing;
    HandlerRunReport() = default;
    HandlerRunReport(const HandlerRunReport &) = delete;
    HandlerRunReport &operator=(const HandlerRunReport &) = delete;
    ~HandlerRunReport() { last_handler_run() = run; }
};

inline nb::object handler_run_name(HandlerRun run) {
    static nb::handle awaited = interned("awaited"), in_line = interned("inline"),
                      worker = interned("worker");
    switch (run) {
        case HandlerRun::Awaited: return nb::borrow(awaited);
        case HandlerRun::Inline: return nb::borrow(in_line);
        case HandlerRun::Worker: return nb::borrow(worker);
        case HandlerRun::Nothing: break;
    }
    return nb::none();
}

// run_safe: inline (database work) or through vl.thread, each call guarded
// so that its failure is reported here, once. Returns the call's result
// (the executor future for a worker), or an invalid handle after an error.
inline nb::object run_safe(nb::handle module, HandlerKnowledge &known, nb::handle handler,
                           nb::handle args, HandlerRun &run) {
    if (looks_like_db_work(known, handler)) {
        run = HandlerRun::Inline;
        try {
            return call_with(handler, args);
        } catch (nb::python_error &e) {
            if (!is_ordinary(e)) throw;
            report_handler_error(module, e);
            return {};
        }
    }
    static CachedModuleAttr vl_of(names().vl.ptr()), thread_of(names().thread.ptr());
    nb::object wrapped = worker_wrapper(module, thread_of.read(vl_of.read(module)));
    run = HandlerRun::Worker;
    try {
        return call_on_worker(wrapped, handler, args);
    } catch (nb::python_error &e) {
        if (!is_ordinary(e)) throw;
        report_handler_error(module, e);
        return {};
    }
}

inline nb::object run_sync_handler(SyncHandlers mode, nb::handle module, HandlerKnowledge &known,
                                   nb::handle handler, nb::handle args, HandlerRun &run) {
    if (mode == SyncHandlers::Inline) {
        run = HandlerRun::Inline;
        return call_with(handler, args);
    }
    return run_safe(module, known, handler, args, run);
}

// The arguments a handler gets by its number of named positional parameters.
inline nb::object handler_arguments(nb::handle module, nb::handle vl, HandlerKnowledge &known,
                                    nb::handle record, const Args &a) {
    Py_ssize_t argcount = known.argcount();
    if (argcount == 0) return nb::tuple();
    if (argcount == 1) return nb::make_tuple(build_event(module, vl, record, a[3], a[4], a[5]));
    return nb::make_tuple(a[0], a[3]);
}

// ---- the event's target ----

// The server core's own view of the active components (its type, once the
// core is loaded).
inline PyTypeObject *core_view_type() {
    static PyObject *type = nullptr;
    if (!type) {
        nb::object view = class_of_loaded_module("velmora.vl_core.main", "ActiveComponents");
        if (!view.is_valid()) return nullptr;
        type = view.release().ptr();  // kept for the process, like Names
    }
    return reinterpret_cast<PyTypeObject *>(type);
}

// components[target_id], or nothing when the target is not among them. The
// core's view is read in its table directly (what its lookup does, once per
// event instead of once per item read); a "when" block's condition is
// brought up to date as that lookup does. Any other mapping by `in` and one
// item read.
inline nb::object target_record(nb::handle components, nb::handle target_id) {
    PyTypeObject *view = core_view_type();
    if (view && Py_IS_TYPE(components.ptr(), view)) {
        nb::object table = components.attr("table"), pages = components.attr("pages");
        if (PyDict_CheckExact(table.ptr()) && PyTuple_CheckExact(pages.ptr())) {
            bool maybe_when = false;
            nb::object record = event_target::shown_record(
                table, target_id, [&](nb::handle page) { return check(PySequence_Contains(pages.ptr(), page.ptr())) != 0; },
                maybe_when);
            if (record.is_valid() && maybe_when) components.attr("refresh_condition")(record);
            return record;
        }
    }
    if (!contains(components, target_id)) return {};
    return item(components, target_id);
}

// The target's record among vl.get_active_components(session_state), or
// nothing when it is not among them: asked of the records module while the
// function is that module's own (no view is built), else read in the view.
inline nb::object target_of_event(nb::handle vl, nb::handle session_state, nb::handle target_id) {
    static CachedModuleAttr getter_of(names().get_active_components.ptr());
    nb::object getter = getter_of.read(vl);
    if (const event_target::Entries *direct = event_target::entries()) {
        PyObject *found = nullptr;
        int status = direct->find(getter.ptr(), session_state.ptr(), target_id.ptr(), &found);
        if (status < 0) throw nb::python_error();
        if (status == 1) return nb::steal(found);
        if (status == 0) return {};
    }
    return target_record(getter(session_state), target_id);
}

// Whether a kit function carries none of the attributes inspect's test
// reads of it (its type has none of them: they could only be its own): the
// test's answer is then false, as for any callable without a code object.
inline bool kit_function_is_plain(nb::handle f) {
    static nb::handle partialmethod = interned("__partialmethod__"), code = interned("__code__"),
                      marker = interned("_is_coroutine_marker");
    for (nb::handle name : {partialmethod, code, marker}) {
        PyObject *found = nullptr;
        int has = check(PyObject_GetOptionalAttr(f.ptr(), name.ptr(), &found));
        Py_XDECREF(found);
        if (has) return false;
    }
    return true;
}

// What inspect.iscoroutinefunction says of the handler. For a plain Python
// function (or a method of one) that carries neither of the attributes the
// test looks for, the answer is its code's flag; for a kit function (a
// widget's own handler) that carries none of them, false; everything else,
// or a replaced test, is asked.
inline bool is_coroutine_function(nb::handle module, nb::handle handler) {
    Names &n = names();
    static CachedModuleAttr inspect_of(n.inspect.ptr()), test_of(n.iscoroutinefunction.ptr());
    nb::object test = test_of.read(inspect_of.read(module));
    static PyObject *real =
        nb::object(nb::module_::import_("inspect").attr("iscoroutinefunction")).release().ptr();
    nb::handle f = handler;
    if (PyMethod_Check(f.ptr())) f = PyMethod_GET_FUNCTION(f.ptr());
    if (test.ptr() == real && Py_IS_TYPE(f.ptr(), &PyFunction_Type)) {
        PyObject *attrs = reinterpret_cast<PyFunctionObject *>(f.ptr())->func_dict;
        static nb::handle partialmethod = interned("__partialmethod__"),
                          marker = interned("_is_coroutine_marker");
        bool plain = !attrs || PyDict_GET_SIZE(attrs) == 0 ||
                     (!check(PyDict_Contains(attrs, partialmethod.ptr())) &&
                      !check(PyDict_Contains(attrs, marker.ptr())));
        if (plain) {
            auto *code = reinterpret_cast<PyCodeObject *>(PyFunction_GET_CODE(f.ptr()));
            return (code->co_flags & CO_COROUTINE) != 0;
        }
    }
    if (test.ptr() == real && is_kit_function(f) && kit_function_is_plain(f)) return false;
    return truthy(test(handler));
}

// `type in handlers`; a plain dict answers with the item itself (one
// lookup instead of two), any other mapping's item is read later, where the
// handler's errors are reported, as it always was.
inline bool has_handler(nb::handle handlers, nb::handle type, nb::object &handler) {
    if (PyDict_CheckExact(handlers.ptr())) {
        handler = item_if_there(handlers, type, record_reads().handlers);
        return handler.is_valid();
    }
    return contains(handlers, type);
}

// handle_component_event(session_state, target_id, type, value, front_data, binary_data)
inline Coro dispatch_event(Args a, SyncHandlers mode) {
    nb::object module = nb::borrow(a.capture(0));
    nb::handle session_state = a[0], target_id = a[1], type = a[2];
    Names &n = names();
    HandlerRunReport report;
    static CachedModuleAttr vl_of(n.vl.ptr());
    nb::object vl = vl_of.read(module);

    nb::object record = target_of_event(vl, session_state, target_id);
    if (!record.is_valid()) co_return nb::none();
    nb::object handlers = item_of(record, n.handlers, record_reads().record);
    if (!truthy(handlers)) co_return nb::none();
    nb::object page = item_of(record, n.page, record_reads().record);
    if (!kit::pages::is_shared_pseudo_page(page)) make_page_current(vl, page);
    nb::object handler;
    if (!has_handler(handlers, type, handler)) co_return nb::none();

    try {
        if (!handler.is_valid()) handler = item(handlers, type);
        if (handler.is_none()) co_return nb::none();
        check(PyObject_SetItem(session_state.ptr(), n.cid.ptr(), target_id.ptr()));
        HandlerKnowledge known(module, handler);
        nb::object args = handler_arguments(module, vl, known, record, a);
        nb::object pending;
        if (is_coroutine_function(module, handler)) {
            report.run = HandlerRun::Awaited;
            pending = call_with(handler, args);
        } else {
            nb::object result = run_sync_handler(mode, module, known, handler, args, report.run);
            // A plain callable that hands back a coroutine meant it to run.
            if (result.is_valid() && is_coroutine_object(result)) pending = std::move(result);
        }
        if (pending.is_valid()) co_await kit::await(pending);
    } catch (nb::python_error &e) {
        if (!is_ordinary(e)) throw;
        report_handler_error(module, e);
    }
    co_return nb::none();
}

inline Coro return_none(Args) { co_return nb::none(); }

}  // namespace detail

inline const char *const module_doc =
    "事件处理模块\n"
    "\n"
    "该模块负责处理所有组件事件、媒体请求和其他请求处理函数。\n"
    "\n"
    "主要功能：\n"
    "- 组件事件的统一处理和分发\n"
    "- 事件参数的标准化构建\n"
    "- 支持同步和异步处理函数\n"
    "- 媒体文件请求处理\n"
    "\n"
    "使用示例：\n"
    "```python\n"
    "from .handlers import handle_component_event\n"
    "\n"
    "# 在WebSocket处理中调用\n"
    "await handle_component_event(session_state, target_id, event_type, value, front_data, binary_data)\n"
    "```\n";

inline const char *const handle_component_event_doc =
    "处理组件事件\n"
    "\n"
    "Args:\n"
    "    session_state: 会话状态\n"
    "    target_id: 目标组件ID\n"
    "    type: 事件类型\n"
    "    value: 事件值\n"
    "    front_data: 前端数据\n"
    "    binary_data: 二进制数据";

inline const char *const how_handler_ran_doc =
    "Where the last event dispatched on this thread ran its handler: \"awaited\" (a\n"
    "coroutine function, on the loop), \"inline\" (a synchronous handler run on the\n"
    "loop), \"worker\" (handed to vl.thread), or None when no handler was called.\n"
    "Asked right after awaiting handle_component_event.";

inline const char *const media_handler_doc =
    "处理媒体文件请求\n"
    "\n"
    "Args:\n"
    "    request: HTTP请求对象\n"
    "\n"
    "Returns:\n"
    "    媒体文件响应";

inline const char *const media_handler2_doc =
    "处理媒体文件请求（ASGI风格）\n"
    "\n"
    "Args:\n"
    "    scope: ASGI范围\n"
    "    receive: 接收函数\n"
    "    send: 发送函数\n"
    "    kwargs: 额外参数";

// The module body shared by both dispatcher modules, in their load order:
// myprint and its banner, inspect / BytesIO / traceback, velstage as vl,
// then the three coroutine functions.
inline void define_event_entry(nb::module_ &m, SyncHandlers mode) {
    m.attr("__doc__") = module_doc;
    import_myprint(m, "this is module handlers");
    m.attr("inspect") = nb::module_::import_("inspect");
    m.attr("BytesIO") = nb::module_::import_("io").attr("BytesIO");
    m.attr("traceback") = nb::module_::import_("traceback");
    m.attr("vl") = nb::module_::import_("velstage");

    std::vector<Param> event_params = {arg("session_state"), arg("target_id"), arg("type"),
                                       arg("value"),         arg("front_data"), arg("binary_data")};
    if (mode == SyncHandlers::Inline) {
        async_def(m, "handle_component_event", std::move(event_params),
                  [](Args a) -> Coro { return detail::dispatch_event(std::move(a), SyncHandlers::Inline); },
                  handle_component_event_doc, {nb::borrow(m)});
    } else {
        async_def(m, "handle_component_event", std::move(event_params),
                  [](Args a) -> Coro {
                      return detail::dispatch_event(std::move(a), SyncHandlers::InlineOrWorker);
                  },
                  handle_component_event_doc, {nb::borrow(m)});
    }
    def(m, "_how_handler_ran", {},
        [](Call &) -> nb::object { return detail::handler_run_name(detail::last_handler_run()); },
        how_handler_ran_doc);
    async_def(m, "media_handler", {arg("request")},
              [](Args a) -> Coro { return detail::return_none(std::move(a)); }, media_handler_doc);
    async_def(m, "media_handler2",
              {arg("scope"), arg("receive"), arg("send"), var_kwargs("kwargs")},
              [](Args a) -> Coro { return detail::return_none(std::move(a)); }, media_handler2_doc);
}

}  // namespace kit::dispatch
