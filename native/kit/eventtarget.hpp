// An event's target among the components its client shows now, as a C entry
// point: every event asks `vl.get_active_components(state)` for the view of
// those components only to read one record of it. The server core's records
// module (velmora.vl_core._records) publishes the lookup in a capsule; the
// dispatcher that finds the module's own get_active_components in place asks
// it for the record directly, without the view. Whatever else is in place
// (a test or the host rebound the name, the core's helpers were replaced) is
// called the ordinary way.
#pragma once

#include <Python.h>

#include "capsules.hpp"

namespace kit::event_target {

inline constexpr const char *capsule_name = "velmora.event_target";

struct Entries {
    // components[cid] of components = getter(state): 1 found (*out a new
    // reference), 0 not among them, 2 not decided here (getter is not the
    // module's own, or the view would run code of the core's: the caller
    // makes the ordinary call; nothing was run), -1 error set.
    int (*find)(PyObject *getter, PyObject *state, PyObject *cid, PyObject **out);
};

// The records module's entries, imported on first use; null when the
// module or its capsule is missing (every lookup is then the ordinary one).
inline const Entries *entries() {
    static const Entries *found =
        static_cast<const Entries *>(published_table("velmora.vl_core._records", "_event_target", capsule_name));
    return found;
}

}  // namespace kit::event_target
