// The server core's push of one component (update_cm) as a C entry point.
// Every widget change calls update_cm through its widget module's global of
// that name; while that global is the records module's own function, the
// widget calls the entry behind it, without the function call's argument
// binding. The records module (velmora.vl_core._records) publishes it in a
// capsule.
#pragma once

#include <Python.h>

#include "capsules.hpp"

namespace kit::component_push {

inline constexpr const char *capsule_name = "velmora.component_push";

struct Entries {
    // the records module's update_cm function (kept for the process)
    PyObject *update_cm;
    // update_cm(cid): 0 done, -1 error set
    int (*push)(PyObject *cid);
};

// The records module's entries, imported on first use; null when the
// module or its capsule is missing (every push is then the ordinary call).
inline const Entries *entries() {
    static const Entries *found =
        static_cast<const Entries *>(published_table("velmora.vl_core._records", "_component_push", capsule_name));
    return found;
}

}  // namespace kit::component_push
