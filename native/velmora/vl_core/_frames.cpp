// The server's frame encoder: the same text as the main API's outgoing
// channel writes, for frames the server sends to a socket itself.
#include <nanobind/nanobind.h>

#include "frames.hpp"

namespace nb = nanobind;

NB_MODULE(_frames, m) {
    m.def(
        "encode_frame", [](nb::handle func, nb::handle data) { return kit::frames::encode_frame(func, data); },
        nb::arg("func"), nb::arg("data"),
        "The JSON text of one outgoing item (func other than \"binary\"): a server_mutation frame from the\n"
        "data's mutations and components, any other func as a server_command frame carrying the data.");
}
