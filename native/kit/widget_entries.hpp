// What the widget class's module (velmora.vl_core.vuetify) offers the widget
// modules as C entry points, published in a capsule (they never link it).
//
// Making a widget: cls(template, **options) for the module's own class
// while it keeps its own __new__ and __init__, without the call's argument
// binding (pages make labels and buttons by the hundred).
//
// Methods a widget module attaches to every widget it makes (a button's
// loading, caption, disabled, enabled and click), bound and stored the first
// time anything looks at the widget's attributes instead of when it is made.
//
// A bound method holds its widget, and the widget holds the method: stored
// at once they make a cycle, so even a widget nobody keeps (most of a page's
// buttons: the record is what lives on) waits for the collector, which walks
// it, its methods and everything the page holds more often. Held back, the
// widget goes with its last reference. Whoever looks (an attribute read or
// write, its __dict__, vars(), dir(), copy) finds the methods first, bound
// and in their order after the widget's own attributes, as if attached when
// it was made.
//
// The widget class's module keeps the widgets waiting; it takes a widget
// only while its class is that module's own with its attribute rule in place.
#pragma once

#include <Python.h>

#include "capsules.hpp"

namespace kit::widget_entries {

inline constexpr const char *capsule_name = "velmora.widget_entries";

// The methods, in the order they are stored: interned names and the
// functions to bind, both kept for the life of the process.
struct Methods {
    Py_ssize_t count;
    PyObject *const *names;
    PyObject *const *functions;
};

struct Entries {
    // cls(template_text, **options): 1 made (*out a new reference), 0 not
    // the module's own class as it was made (the caller makes the ordinary
    // call; nothing was run), -1 error set. `options` is a new dictionary
    // the caller hands over: it becomes the component's options. With
    // `handle_later`, the widget's `props` handle is made when the widget is
    // first looked at (for widgets the module itself does not touch again).
    int (*make_widget)(PyObject *cls, PyObject *template_text, PyObject *options, int handle_later, PyObject **out);
    // 1 held back until first looked at, 0 not taken (the caller attaches
    // them itself; nothing was done), -1 error set.
    int (*defer_methods)(PyObject *widget, const Methods *methods);
    // A widget made of data items the caller gives as they are (a label's
    // value, style and css class), in two steps with nothing run between:
    // new_data makes the data dictionary cls(..., data=items) would make of
    // the items of `items` (a dict); the caller may put further items in it
    // before any code sees it. make_widget_over_data then makes
    // cls(template_text, data=<those items>, handlers=handlers,
    // with_context=with_context) with that dictionary handed over as the
    // widget's own; a null `handlers` is no such keyword at all (a label's
    // call has none). `flags` are OverData bits. Both: 1 made, 0 not the
    // module's own class as it was made (nothing was run), -1 error set.
    int (*new_data)(PyObject *cls, PyObject *items, PyObject **out);
    int (*make_widget_over_data)(PyObject *cls, PyObject *template_text, PyObject *data, PyObject *handlers,
                                 PyObject *with_context, int flags, PyObject **out);
};

enum OverData : int {
    kHandleLater = 1,  // as make_widget's handle_later
    kPlainItems = 2,   // the caller put only values of built-in types in: no binding among them
};

// The widget class module's entries, imported on first use; null when the
// module or its capsule is missing (callers then make the ordinary calls).
inline const Entries *entries() {
    static const Entries *found =
        static_cast<const Entries *>(published_table("velmora.vl_core.vuetify", "_widget_entries", capsule_name));
    return found;
}

}  // namespace kit::widget_entries
