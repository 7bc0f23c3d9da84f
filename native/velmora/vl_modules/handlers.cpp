// The door of every front-end event: finds the component's handler and
// calls it by its arity, awaited, inline on the loop or on a worker thread.
#include <nanobind/nanobind.h>

#include "dispatch.hpp"

namespace nb = nanobind;

NB_MODULE(handlers, m) {
    kit::dispatch::define_event_entry(m, kit::dispatch::SyncHandlers::InlineOrWorker);
}
