// An event's target among the components its client shows now, as a C entry
// point: every event asks `vl.get_active_components(state)` for the view of
// those components only to read one record of it. The server core's records
// module (velmora.vl_core._records) publishes the lookup in a capsule; the
// dispatcher that finds the module's own get_active_components in place asks
// it for the record directly, without the view. Whatever else is in place
// (a test or the host rebound the name, the core's helpers were replaced) is
// called the ordinary way. The refresh after every worker job reads the
// view's two parts only (its table and the pages that show), which the
// capsule hands over the same way.
#pragma once

#include <nanobind/nanobind.h>

#include "capsules.hpp"
#include "pyutil.hpp"

namespace kit::event_target {

namespace nb = nanobind;

inline constexpr const char *capsule_name = "velmora.event_target";

struct Entries {
    // components[cid] of components = getter(state): 1 found (*out a new
    // reference; a "when" block's condition brought up to date), 0 not among
    // them, 2 not decided here (getter is not the module's own, or the core's
    // helpers or its view were replaced: the caller makes the ordinary call;
    // nothing was run), -1 error set.
    int (*find)(PyObject *getter, PyObject *state, PyObject *cid, PyObject **out);
    // What the view getter(state) would hold: 1 with *table (the client's
    // table of records) and *pages (the page keys that show, a tuple) new
    // references, 2 not decided here (as for find), -1 error set.
    int (*parts)(PyObject *getter, PyObject *state, PyObject **table, PyObject **pages);
};

// table[cid] of a client's table of records (a dict) when the record's page
// is one that shows now (`shows(page)`), else nothing: the lookup of the
// server core's view of the active components, made by the dispatcher on the
// core's view and by the records module without one. `maybe_when` tells
// whether the record may be a "when" block, whose condition the view brings
// up to date as the record is read (a record that is no dict may be one).
template <typename Shows>
inline nb::object shown_record(nb::handle table, nb::handle cid, Shows shows, bool &maybe_when) {
    static nb::handle page = interned("page"), type = interned("type"), when = interned("when");
    // the same table and record, event after event (leaked, like the names)
    static KeptItems<2> &in_table = *new KeptItems<2>();
    static KeptItems<4> &in_record = *new KeptItems<4>();
    nb::object record = in_table.item(table, cid);
    if (!record.is_valid() || record.is_none()) return {};
    if (!shows(item_of(record, page, in_record))) return {};
    maybe_when = true;
    if (PyDict_Check(record.ptr())) {
        nb::object kind = in_record.item(record, type);
        maybe_when = kind.is_valid() && equals(kind, when);
    }
    return record;
}

// The records module's entries, imported on first use; null when the
// module or its capsule is missing (every lookup is then the ordinary one).
inline const Entries *entries() {
    static const Entries *found =
        static_cast<const Entries *>(published_table("velmora.vl_core._records", "_event_target", capsule_name));
    return found;
}

}  // namespace kit::event_target
