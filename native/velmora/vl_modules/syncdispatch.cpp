// The single-threaded dispatcher: as handlers, but every synchronous
// handler runs inline on the event loop.
#include <nanobind/nanobind.h>

#include "dispatch.hpp"

namespace nb = nanobind;

NB_MODULE(syncdispatch, m) {
    kit::dispatch::define_event_entry(m, kit::dispatch::SyncHandlers::Inline);
}
