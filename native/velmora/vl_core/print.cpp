// Switchable, coloured console output. Other modules print their diagnostic
// lines through myprint so that a single flag, `verbose`, turns them on.
#include <nanobind/nanobind.h>

#include "function.hpp"
#include "pyutil.hpp"

namespace nb = nanobind;

namespace {

const char *const kDoc =
    "可控的打印函数，由 verbose 变量控制是否输出，支持颜色\n"
    "\n"
    "颜色: red, green, yellow, blue, purple, cyan, white\n"
    "\n"
    "参数:\n"
    "    *args: 要打印的内容\n"
    "    color: 颜色名称，默认 green，未知颜色使用 yellow\n"
    "    force_verbose: 为 True 时即使 verbose 为 False 也输出\n"
    "    **kwargs: 传给内置 print 的其他参数 (sep, end, file, flush)\n";

nb::dict make_colors() {
    nb::dict colors;
    const char *names[] = {"red", "green", "yellow", "blue", "purple", "cyan", "white"};
    for (int i = 0; i < 7; ++i) colors[names[i]] = nb::str(("\x1b[" + std::to_string(91 + i) + "m").c_str());
    colors["reset"] = nb::str("\x1b[0m");
    return colors;
}

bool output_on(nb::handle module, nb::handle force_verbose) {
    // Read the flag anew each time: the host switches it on after import.
    nb::object verbose = module.attr("verbose");
    return kit::truthy(verbose) || kit::truthy(force_verbose);
}

nb::object color_code(nb::handle colors, nb::handle color) {
    nb::object fallback = colors["yellow"];
    if (PyDict_Check(colors.ptr())) {
        PyObject *code = nullptr;
        kit::check(PyDict_GetItemRef(colors.ptr(), color.ptr(), &code));
        return code ? nb::steal(code) : fallback;
    }
    return colors.attr("get")(color, fallback);
}

nb::object myprint(kit::Call &c) {
    nb::handle module = c.capture(0);
    if (!output_on(module, c[2])) return nb::none();
    nb::object colors = module.attr("COLORS");
    nb::object code = color_code(colors, c[1]);
    nb::object reset = colors["reset"];
    nb::tuple args = c.varargs(0);
    nb::list pieces;
    for (nb::handle arg : args) {
        nb::object text = kit::formatted(arg);
        pieces.append(code + text + reset);
    }
    nb::object print = nb::module_::import_("builtins").attr("print");
    return kit::steal_checked(PyObject_Call(print.ptr(), nb::tuple(pieces).ptr(), c[3].ptr()));
}

}  // namespace

NB_MODULE(print, m) {
    m.attr("verbose") = false;
    m.attr("COLORS") = make_colors();
    // The module is held weakly enough: it is captured by its own function,
    // a cycle the collector sees through the capture.
    kit::def(m, "myprint",
             {kit::var_args("args"), kit::kw_only("color", nb::str("green")),
              kit::kw_only("force_verbose", nb::bool_(false)), kit::var_kwargs("kwargs")},
             myprint, kDoc, {nb::borrow(m)});
}
