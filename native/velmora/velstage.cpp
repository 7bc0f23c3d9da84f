// The main API namespace (`vl.*`). Its source is laid out by concern in
// velstage/, one header per part:
//
//   module.hpp      what every part uses: the names read (one table), console
//                   lines, sends, classes and closures made at run time
//   channel.hpp     the outgoing channel shared by all clients (loop hand-over)
//   coalesce.hpp    one send per change (a frame a later one covers is dropped)
//   sender.hpp      the task that drains the channel onto the sockets
//   deltas.hpp      records sent again as their widget data alone
//   messages.hpp    the current client, its socket, send_message
//   refresh.hpp     what a refresh sends; refresh, refresh_page(_as)
//   commands.hpp    browser commands: scripts, notify, show/hide, debug, print
//   threads.hpp     vl.thread and the worker runner
//   navigation.hpp  the page registry, openpage, reload_page
//   snapshots.hpp   a page's components cleared or restored
//   styles.hpp      html, css (page namespaces), inline style defaults
//   themes.hpp      page_background, theme
//   observable.hpp  ObservableDict
//   containers.hpp  sidebar, when, group, title, anchor_point
//   plugin.hpp      plug-in components
//   storage.hpp     the local-storage bridge
//   imports.hpp     the module's imports and __all__
//
// Everything lives in the module's namespace and is looked up there at call
// time, as module globals of a script would be (module.hpp declares every
// name the parts read), so the names the import binds (and whatever the
// host or a test rebinds) are the ones used.
//
// Adding a command: its function and one kit::def line in its part's
// define_* step (a new step: one line in kSteps below).
#include <nanobind/nanobind.h>

#include "velstage/channel.hpp"
#include "velstage/commands.hpp"
#include "velstage/containers.hpp"
#include "velstage/imports.hpp"
#include "velstage/messages.hpp"
#include "velstage/navigation.hpp"
#include "velstage/observable.hpp"
#include "velstage/plugin.hpp"
#include "velstage/refresh.hpp"
#include "velstage/snapshots.hpp"
#include "velstage/storage.hpp"
#include "velstage/styles.hpp"
#include "velstage/themes.hpp"
#include "velstage/threads.hpp"

namespace nb = nanobind;
namespace vs = velstage;

using Step = void (*)(nb::module_ &);

// The module's body: its steps in order. A name bound by a later step
// replaces one an earlier step bound (the module's own print and
// send_message replace the server core's). The widgets' modules may import
// this one back: it is in sys.modules already and holds the names bound by
// the steps before theirs.
const Step kSteps[] = {
    vs::imports::standard_library_and_packages,  // 1.
    vs::imports::server_core,                    // 2.-6. the server core and the core services
    vs::storage::define_local_storage,           // 7.
    vs::threads::define_error_reporting,
    vs::imports::widgets,                        // 8.
    vs::storage::bind_storage,                   // 9.-10.
    vs::threads::define_wrappers,
    vs::navigation::define_modules_registry,
    vs::messages::define_client_lookup,          // 11.
    vs::snapshots::define_snapshots,
    vs::observable::define_observable_dict,
    vs::styles::define_styles,
    vs::plugin::define_plugin,
    vs::navigation::define_navigation,
    vs::refresh::define_refresh,
    vs::containers::define_sidebar,
    vs::storage::define_testit,
    vs::containers::define_when,
    vs::containers::define_headings,
    vs::messages::define_channel,                // 12.-13.
    vs::commands::define_js_commands,
    vs::imports::api_message,                    // 14.
    vs::commands::define_commands,               // 15.
    vs::threads::define_thread,
    vs::containers::define_group,
    vs::themes::define_themes,
    vs::imports::set_all,                        // 16.
};

NB_MODULE(velstage, m) {
    kit::bind_this_module(m);
    for (Step step : kSteps) step(m);
}
