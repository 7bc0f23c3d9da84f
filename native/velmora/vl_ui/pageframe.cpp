// A whole HTML document in an inline frame: HTML text the application passes
// or an outside page by its URL. With the automatic height the frame takes
// the height of its content once, at the first change after it loaded.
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

// Both sources are bound at once. By the HTML standard a present srcdoc takes precedence over src,
// so a URL shows only when no srcdoc is set.
const char *const kTemplate =
    "\n        <iframe id=\"myIframe\" :srcdoc=\"data.srcdoc\" :src=\"data.src\" :onload=\"data.js\" "
    ":style=\"data.style\"></iframe>\n    ";

// Runs as the frame's onload handler, so `this` is the iframe. The flag `only` is local to one
// load: the first batch of added or removed nodes sets the height, later ones leave it. A
// scrollHeight of 400 gives 405px.
const char *const kFitHeightScript = R"js(
        var iframe = this;
        var only = false;
        var observer = new MutationObserver(function() {
            // 每次 DOM 变动时调整高度
            if(!only){
                iframe.style.height = iframe.contentWindow.document.body.scrollHeight + 5 + 'px';
                only = true;
            }
        });

        // 观察 iframe 内部的 DOM 变动
        observer.observe(iframe.contentWindow.document.body, {
            childList: true,
            subtree: true
        });
    )js";

// Built on the first call and deliberately never freed, so the c_str() given to kit::def stays
// valid until the process ends, static destruction included.
const std::string &factory_doc() {
    static const std::string &doc = *new std::string(ct::indented_doc(
        {"创建HTML视图组件（类似iFrame）", "", "参数:", "- srcdoc: HTML内容字符串，默认值为None",
         "- height: 高度，默认值为\"auto\"", "- src: 外部URL，默认值为空", "- border: 是否显示边框，默认值为True"},
        4));
    return doc;
}

// A Python equality test, so a number such as 300 is simply not equal and counts as a fixed
// height.
bool is_auto(nb::handle height) {
    nb::str automatic("auto");
    return kit::equals(height, automatic);
}

// Height 300 with a border gives "width: 100%; height: 300px; border: 1px solid #ccc;
// max-height:1200px". The max-height also caps what the fit script sets later.
nb::object frame_style(nb::handle height, bool border) {
    nb::object height_part = is_auto(height) ? nb::object(nb::str("auto")) : ct::join_formatted({height, nb::str("px")});
    const char *border_part =
        border ? "; border: 1px solid #ccc; max-height:1200px" : "; border: none; max-height:1200px";
    return ct::join_formatted({nb::str("width: 100%; height: "), height_part, nb::str(border_part)});
}

nb::object pageframe_impl(kit::Call &c) {
    nb::handle height = c[1];
    nb::dict kwargs = c.varkwargs(2);
    nb::dict data;
    data["srcdoc"] = c[0];
    data["src"] = kit::option(kwargs, "src", nb::str(""));
    data["js"] = nb::str(kFitHeightScript);
    // A fixed height must drop the script, or the first change in the content would overwrite the
    // height the caller asked for.
    if (!is_auto(height)) data["js"] = nb::str("");
    bool border = kit::truthy(kit::option(kwargs, "border", Py_True));
    data["style"] = frame_style(height, border);
    // The template reads its fields as data.srcdoc, data.js and so on, hence the single "data"
    // entry.
    return in::make_widget(in::template_object(kTemplate), {{"data", data}});
}

}  // namespace

NB_MODULE(pageframe, m) {
    kit::bind_this_module(m);
    kit::import_names("vl_core", {"vuetify"});
    kit::def(m, "pageframe", {arg("srcdoc", nb::none()), arg("height", nb::str("auto")), kit::var_kwargs("kwargs")},
             pageframe_impl, factory_doc().c_str());
}
