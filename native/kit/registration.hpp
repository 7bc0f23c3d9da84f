// The server core's registration steps as C entry points: every widget runs
// `getcm().add_component(...)` and makes a `props` handle over the record.
// The core's registry module (velmora.vl_core._registry) publishes them in a
// capsule; a widget module that finds the core's own getcm, add_component
// and handle class in place runs them directly, without the argument
// binding of three Python-level calls. Whatever else is in place (a test or
// the host rebound a name, a subclass, an object's own attribute) is called
// the ordinary way.
#pragma once

#include <Python.h>

#include "capsules.hpp"

namespace kit::registration {

inline constexpr const char *capsule_name = "velmora.registration";

// Each entry: 1 done (*out a new reference), 0 not this module's own (the
// caller makes the ordinary call; nothing was run), -1 error set.
struct Entries {
    // getcm().add_component(kind, content=content, handlers=handlers)
    int (*add_component)(PyObject *getcm, PyObject *kind, PyObject *content, PyObject *handlers, PyObject **out);
    // cls(record)
    int (*make_handle)(PyObject *cls, PyObject *record, PyObject **out);
    // 1 when cls(record) is the core's own handle, made by make_handle at
    // once (a widget may then ask for it later with make_handle_held), else 0.
    int (*makes_handles)(PyObject *cls);
    // cls(record) as the core's handle was made when makes_handles said so:
    // its `resource` and `id`, `id` being the record's id as read then.
    // 1 made (*out a new reference), -1 error set.
    int (*make_handle_held)(PyObject *cls, PyObject *record, PyObject *id, PyObject **out);
};

// The registry module's entries, imported on first use; null when the
// module or its capsule is missing (every call is then the ordinary one).
inline const Entries *entries() {
    static const Entries *found =
        static_cast<const Entries *>(published_table("velmora.vl_core._registry", "_registration", capsule_name));
    return found;
}

}  // namespace kit::registration
