// One picture in the Element Plus image element. The source is a local path
// or URL, an in-memory byte stream, or an object that can save itself; an
// in-memory picture is written to a temporary PNG file that the process-wide
// key map serves under "/media/<key>" and removes once the key goes.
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

const char *const kTemplate = R"tpl(
    <el-image
        :style = "data.style"
        :error="data.error"
        :src="data.src"
        :preview-src-list="data.preview_src_list"
        :show-progress="data.show_progress"
        :fit="data.fit"
    >
        <template #error>
            <div style="display: flex; justify-content: center; align-items: center; width: 100%; height: 100%; background-color: #f5f7fa; color: #909399;">{{data.error}}</div>
        </template>
    </el-image>
    )tpl";

constexpr const char *kDoc =
    "image(src=None, **options): a picture: a local file, an address, a Pillow image or a PNG in an\n"
    "io.BytesIO.\n\n"
    "width and height are CSS sizes (\"200px\"); fit is how the picture fills them (\"contain\",\n"
    "\"cover\", ...); error is the text shown when it cannot be loaded. To show another picture later,\n"
    "assign img.src = vl.convertPath2Url(new), new being a path or a picture made in Python (an edited\n"
    "Pillow image): a picture assigned as it is does not reach the browser.";

nb::object style_text(nb::dict options) {
    nb::object empty = nb::str("");
    nb::object width = kit::option(options, "width", empty);
    nb::object height = kit::option(options, "height", empty);
    nb::object style = kit::option(options, "style", empty);
    if (kit::truthy(width)) style = ct::join_formatted({nb::str("width: "), width, nb::str(";"), style});
    if (kit::truthy(height)) style = ct::join_formatted({nb::str("height: "), height, nb::str(";"), style});
    return style;
}

// The media URL of a source the core's convertPath2Url takes (a text, a
// Pillow image, a PNG in an io.BytesIO: written to a temporary file); none
// for anything else.
nb::object picture_url(nb::handle src) {
    if (PyUnicode_Check(src.ptr()) || in::has_attr(src, "save") ||
        kit::check(PyObject_IsInstance(src.ptr(), in::global("io").attr("BytesIO").ptr()))) {
        nb::object convert = nb::module_::import_("vl_core.utils").attr("convertPath2Url");
        return convert(src);
    }
    return nb::object();
}

nb::object image_impl(kit::Call &c) {
    nb::object src = nb::borrow(c[0]);
    nb::dict options = c.varkwargs(1);
    nb::object data = kit::option(options, "data", nb::dict());
    nb::object style = style_text(options);
    auto set = [&](const char *key, nb::handle value) {
        kit::check(PyObject_SetItem(data.ptr(), nb::str(key).ptr(), value.ptr()));
    };
    set("error", kit::option(options, "error", nb::str("FAILED")));
    if (src.is_none()) src = nb::str("");
    set("fit", kit::option(options, "fit", nb::str("contain")));
    set("preview_src_list", kit::option(options, "preview_src_list", nb::list()));
    set("show_progress", kit::option(options, "show_progress", Py_False));
    set("style", style);
    nb::object url = picture_url(src);
    if (url.is_valid()) set("src", url);
    return in::make_widget(in::template_object(kTemplate), {{"data", data}});
}

}  // namespace

NB_MODULE(image, m) {
    kit::bind_this_module(m);
    kit::import_module("io");
    kit::import_module("tempfile");  // where the pictures' files are made (convertPath2Url)
    kit::import_names("vl_core", {"vuetify"});
    // the main API module, as `vl`; imported for its side effects only
    kit::set_global("vl", nb::module_::import_("velstage"));
    kit::def(m, "image", {arg("src", nb::none()), kit::var_kwargs("options")}, image_impl, kDoc);
}
