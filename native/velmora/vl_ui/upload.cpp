// File upload: a button, or a drop area, through which the browser posts each
// chosen file to "/upload" with the kit's default request. Files never travel
// through the widget's events; only the endpoint's answer to each successful
// upload does, and it is the browser's report of that answer: untrusted, and
// handed to the application as the event's value untouched (the host turns a
// key back into a file only for keys it made itself).
#include <nanobind/nanobind.h>

#include "function.hpp"
#include "inputwidget.hpp"
#include "pyutil.hpp"

namespace nb = nanobind;
namespace in = kit::input;

namespace {

constexpr const char *kTemplate =
    "<el-upload v-model:file-list=\"data.value\" action=\"/upload\" :drag=\"data.drag\" "
    ":multiple=\"data.multiple\" :on-success=\"(uploadFile) => onserver('on_uploaded', uploadFile)\">\n"
    "  <template v-if=\"!data.drag\">\n"
    "    <el-button type=\"primary\">Click to upload</el-button>\n"
    "  </template>\n"
    "  <template v-else>\n"
    "    <el-icon class=\"el-icon--upload\"><upload-filled></upload-filled></el-icon>\n"
    "    <div class=\"el-upload__text\">Drop file here or <em>click to upload</em></div>\n"
    "  </template>\n"
    "</el-upload>";

constexpr const char *kDoc =
    "upload(**kwargs): a file upload button, or a drop area with drag=True.\n\n"
    "Each file is posted to /upload; onsuccess(event) is called once per successful upload with\n"
    "the dispatcher's event whose value is the endpoint's answer as the browser reported it: the\n"
    "file's name, size, type and key. velmora.host.uploaded_path(event.value) gives the path of\n"
    "the stored file (None once it is gone). The callback option is onsuccess: an onchange\n"
    "option is ignored like any other the widget does not know.";

nb::object upload_impl(kit::Call &c) {
    nb::dict kw = c.varkwargs(0);
    nb::object data = in::data_option(kw);
    in::put(data, "width", in::px_length(kit::option(kw, "width", in::empty_text().ptr()), in::Px::integers));
    in::read_options(data, kw, {{"drag", in::no()}, {"multiple", in::no()}, {"value", nb::list()}});
    nb::object onsuccess = kit::option(kw, "onsuccess", Py_None);

    nb::object handler = in::value_handler(
        {"upload", "myuploaded", "", in::Arg::raw_event, in::Store::nothing, in::From::event}, onsuccess, Py_None);
    return in::widget_with_handler(kTemplate, {{"data", data}}, "on_uploaded", handler, false);
}

}  // namespace

NB_MODULE(upload, m) {
    kit::bind_this_module(m);
    kit::import_names("vl_core", {"vuetify"});
    kit::def(m, "upload", {kit::var_kwargs("kwargs")}, upload_impl, kDoc);
}
