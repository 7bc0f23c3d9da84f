// A component's push written by the outgoing channel straight from its
// record, as a C entry point. The server core's push (update_cm) makes the
// record's wire dict and a frame dict only to hand them through the
// platform utils' send_message to the channel's, whose sender takes them
// apart again to write what changed. The main API module (velmora.velstage)
// publishes this entry in a capsule; while the push would reach the
// channel through both modules' own send_message (nothing in between could
// see or change the frame), the core hands the push over here, and the
// frame is made only when the channel does not write the record straight.
#pragma once

#include <Python.h>

namespace kit::record_push {

inline constexpr const char *capsule_name = "velmora.record_push";
inline constexpr const char *attribute = "_record_push";

struct Entries {
    // The channel module's own send_message (set once the module has made
    // it; kept for the process): a push that would reach another object
    // is not the channel's to write.
    PyObject *send_message;
    // The push of record `cid` to the current client, `items` its id, type,
    // page, parent, content and initial_data (borrowed, in that order),
    // handed over as the channel's send_message hands over its frame
    // ("server_mutation", frame(context): a new reference, or null with an
    // error set), which is made only when it is queued or written as it is:
    // 1 handed over (written at once or queued; a failed send is reported
    // as the sender reports one), 0 not taken (nothing was done: the caller
    // sends the frame the ordinary way), -1 error set.
    int (*push)(PyObject *cid, PyObject *const items[6], PyObject *(*frame)(void *), void *context);
};

// The entries `channel` (the module sys.modules holds as the channel)
// publishes in its namespace; null when it has none (nothing is run to
// find out). Kept once found: the entries are the channel library's,
// whichever module object holds them.
inline const Entries *entries_of(PyObject *channel) {
    static const Entries *found = nullptr;
    if (found || !PyModule_CheckExact(channel)) return found;
    PyObject *capsule = PyDict_GetItemString(PyModule_GetDict(channel), attribute);  // borrowed
    if (capsule && PyCapsule_IsValid(capsule, capsule_name))
        found = static_cast<const Entries *>(PyCapsule_GetPointer(capsule, capsule_name));
    return found;
}

}  // namespace kit::record_push
