// A video player: a component of its own front-end kind naming the source and
// carrying the caller's player options, and a handle whose `src` reads and
// changes the source the player shows (the one inside the options).
#include <nanobind/nanobind.h>

#include "content.hpp"
#include "function.hpp"
#include "inputwidget.hpp"
#include "pyutil.hpp"

namespace nb = nanobind;
namespace in = kit::input;
namespace ct = kit::content;
using kit::arg;

namespace {

const std::string &factory_doc() {
    static const std::string &doc = *new std::string(
        ct::indented_doc({"创建视频组件", "", "参数:", "- src: 视频源URL，默认值为空", "- **kwargs: 其他视频属性和选项"}, 4));
    return doc;
}

// The handle classes' shared `src` property, made while the module loads;
// never released.
PyObject *shared_members = nullptr;

nb::object video_impl(kit::Call &c) {
    nb::handle src = c[0];
    nb::dict options = c.varkwargs(1);
    options["src"] = src;
    nb::dict content;
    content["src"] = src;
    content["options"] = options;
    nb::dict kw;
    kw["content"] = content;
    nb::object record = ct::call(in::global("getcm")().attr("add_component"), nb::make_tuple(nb::str("video")), kw);
    // the property is shared; the class is made anew for every call
    nb::str module(in::module_name().c_str());
    return kit::handle_class("video", ct::handle_name, module, in::global("props"), shared_members)(record);
}

}  // namespace

NB_MODULE(video, m) {
    kit::bind_this_module(m);
    kit::import_names("vl_core", {"getcm", "props"});
    nb::dict members;
    members["src"] = ct::record_property("video", "src", {"options", "src"});
    shared_members = members.release().ptr();
    kit::def(m, "video", {arg("src", nb::str("")), kit::var_kwargs("kwargs")}, video_impl, factory_doc().c_str());
}
