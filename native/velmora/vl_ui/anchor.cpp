// In-page links; a click scrolls smoothly to the element the link names,
// in the browser, instead of the browser's own jump to a fragment.
#include <nanobind/nanobind.h>

#include "function.hpp"
#include "layout.hpp"
#include "pyutil.hpp"

namespace nb = nanobind;
namespace L = kit::layout;
using kit::arg;

namespace {

// The raw string keeps the backslash in `\@click`. The click code strips the first `#` from
// `link.href` and stores the result back, because getElementById needs a bare id: `#intro` becomes
// `intro`, and a second click finds no `#` and leaves it alone.
const char *const kAnchorTemplate = R"(
    <el-anchor :offset="70">
        <el-anchor-link v-for="link in data.links" :href="link.href" mark="true" \@click.prevent="link.href = link.href.replace('#', ''); const anchorEl = $el.ownerDocument.getElementById(link.href); anchorEl.scrollIntoView({ behavior: 'smooth' });">{{ link.title }}</el-anchor-link>
    </el-anchor>
)";

const char *const kAnchorCss =
    ".el-anchor__link { font-size : smaller; color: #606266; }\n"
    ".el-anchor__link:hover { color: #409eff; }\n"
    ".el-anchor__link.is-active { color: #409eff; font-weight: bold; }\n";

// `links` and `_css` are written after the `data` option is read, so they replace entries of the
// same names there, while its other keys stay.
nb::object anchor_impl(kit::Call &c) {
    nb::dict kwargs = c.varkwargs(1);
    nb::object data = kit::option(kwargs, "data", nb::dict());
    kit::set_item(data, "links", c[0]);
    kit::set_item(data, "_css", nb::str(kAnchorCss));
    // dedent removes the four spaces that the template's lines share.
    nb::object tpl = kit::global("dedent")(nb::str(kAnchorTemplate));
    return kit::global("vuetify")(tpl, nb::arg("data") = data);
}

}  // namespace

NB_MODULE(anchor, m) {
    kit::bind_this_module(m);
    kit::import_names("vl_core", {"vuetify"});
    kit::import_names("textwrap", {"dedent"});
    kit::def(m, "anchor", {arg("links"), kit::var_kwargs("kwargs")}, anchor_impl);
}
