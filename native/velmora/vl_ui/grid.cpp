// Cells in rows of one column structure, numbered row after row, optionally
// drawn as a table of thin lines; one slot context per cell.
#include <nanobind/nanobind.h>

#include <string>
#include <vector>

#include "function.hpp"
#include "layout.hpp"
#include "pyutil.hpp"

namespace nb = nanobind;
namespace L = kit::layout;
using kit::arg;

namespace {

// Each cell draws only its right and bottom line; the first row adds the top and the first column
// the left, so neighbouring cells never double a line. The data-show-divider attribute written by
// grid_impl switches between the two sets of rules, and the class names must match those in its
// markup.
const char *const kGridCss =
    ".grid-container { box-sizing: border-box; height: auto; width: 100%; margin-right: 0 !important; margin-left: 0 !important; }\n"
    ".grid-container .el-row { box-sizing: border-box; height: auto; width: 100%; margin-right: 0 !important; margin-left: 0 !important; }\n"
    ".grid-container .mygriditem { position: relative; min-height: 30px; height: 100%; box-sizing: border-box; padding: 0; margin: 0; flex-grow: 0 !important; flex-shrink: 0 !important; }\n"
    ".grid-container[data-show-divider=\"true\"] .grid-item-container { border-right: 1px solid #dcdfe6; border-bottom: 1px solid #dcdfe6; height: 100%; box-sizing: border-box; }\n"
    ".grid-container[data-show-divider=\"true\"] .el-row:first-child .grid-item-container { border-top: 1px solid #dcdfe6; }\n"
    ".grid-container[data-show-divider=\"true\"] .el-row:first-child .mygriditem:first-child .grid-item-container,\n"
    ".grid-container[data-show-divider=\"true\"] .el-row .mygriditem:first-child .grid-item-container { border-left: 1px solid #dcdfe6; }\n"
    ".grid-container[data-show-divider=\"false\"] .grid-item-container { border-right: none !important; border-bottom: none !important; border-top: none !important; border-left: none !important; }\n"
    ".grid-container .grid-item-container { box-sizing: border-box; display: flex; width: 100%; height: 100%; }\n"
    ".grid-container .grid-item-empty { display: none !important; }\n";

// A cell count as the interpreter counts rows out: a whole number, else the
// TypeError that range() gives.
long long whole_count(nb::handle count) {
    // bool is a subclass of int and passes, so True counts as 1; a float such as 4.0 is refused
    // even though it is whole.
    if (!PyLong_Check(count.ptr()))
        kit::raise(PyExc_TypeError, "'%s' object cannot be interpreted as an integer", Py_TYPE(count.ptr())->tp_name);
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(count.ptr(), &overflow);
    // -1 can be a real value, so it counts as a failure only with an exception set. A number too
    // large also returns -1 but sets just the overflow flag, which is why that is tested
    // separately.
    if (n == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow) kit::raise(PyExc_OverflowError, "Python int too large to convert to C long");
    return n;
}

// The inner div carries slot_id, the same id that grid_impl hands to slot_contexts, so the cell's
// content has an element to go to. The width becomes the el-col span.
std::string cell_markup(const std::string &slot_id, const std::string &cls, nb::handle width,
                        const std::string &flex_direction) {
    return "<el-col class=\"" + cls + "\" :span=\"" + kit::formatted_utf8(width) +
           "\" style=\"min-width:0; height: 100%; box-sizing: border-box; padding: 0; margin: 0; flex-grow: 0; "
           "flex-shrink: 0;\"><div id=\"" + slot_id +
           "\" class=\"grid-item-container\" style=\"min-height: 60px; padding: 16px; display: flex; "
           "flex-direction: " + flex_direction +
           "; justify-content: center; align-items: center; height: 100%; box-sizing: border-box;\"></div></el-col>";
}

// Works out the number of rows and cells, writes the whole grid as one markup string while
// collecting a slot id per cell, then makes the widget and returns the slot contexts for those
// ids.
nb::object grid_impl(kit::Call &c) {
    nb::handle rows = c[0], cols = c[1];
    nb::object count = nb::borrow(c[2]);
    nb::dict kwargs = c.varkwargs(3);
    std::vector<nb::object> widths = L::col_widths(cols, "grid");
    nb::object cols_num = nb::int_(static_cast<long long>(widths.size()));
    nb::object show_divider = kit::option(kwargs, "show_divider", nb::bool_(true));
    nb::object align = kit::option(kwargs, "align", nb::str("top"));
    nb::object justify = kit::option(kwargs, "justify", nb::str("start"));
    nb::object gutter = kit::option(kwargs, "gutter", nb::int_(0));
    nb::object background = kit::option(kwargs, "background_color", nb::str(""));
    nb::object flex_direction = kit::option(kwargs, "flex_direction", nb::str("column"));
    // One prefix per call keeps the cell ids of several grids on a page apart, since the cell
    // numbers restart at 0 in each grid.
    std::string prefix = L::random_prefix();

    // Without a count every row is filled: 2 rows of 3 columns give 6 cells. When a count is
    // given, it alone decides the number of rows and the rows argument is not read.
    if (count.is_none()) count = kit::steal_checked(PyNumber_Multiply(rows.ptr(), cols_num.ptr()));
    // (count + cols_num - 1) // cols_num, with the interpreter's arithmetic
    nb::object sum = kit::concat(count, cols_num);
    // Adding one less than the column count before the floor division rounds up: 5 cells in 2
    // columns give (5 + 2 - 1) // 2 = 3 rows, and 0 cells give 0 rows.
    sum = kit::steal_checked(PyNumber_Subtract(sum.ptr(), nb::int_(1).ptr()));
    long long row_count = whole_count(kit::steal_checked(PyNumber_FloorDivide(sum.ptr(), cols_num.ptr())));
    // A zero or negative count leaves no row to build, so the result is a grid without cells.
    long long cells = whole_count(count);
    long long per_row = static_cast<long long>(widths.size());

    // The opening tag is the same for every row, so it is built once before the loop.
    std::string row_open = "<el-row type=\"flex\" align=\"" + kit::formatted_utf8(align) + "\" justify=\"start\" :gutter=\"" +
                           kit::formatted_utf8(gutter) + "\">";
    std::string direction = kit::formatted_utf8(flex_direction);
    std::vector<std::string> slot_ids;
    std::string body;
    for (long long r = 0; r < row_count; ++r) {
        // The end is cut at the cell count: with 5 cells in 2 columns, row 2 runs from 4 to min(6,
        // 5) = 5 and holds one cell.
        long long start = r * per_row, end = std::min((r + 1) * per_row, cells);
        bool full = end - start == per_row;
        body += row_open;
        for (long long i = start; i < end; ++i) {
            long long k = i - start;
            // Numbered by i across the whole grid, not by the place in the row, so slot_ids[i] is
            // the id of cell i and the returned list follows the same order.
            std::string slot_id = prefix + "-grid-" + std::to_string(i);
            slot_ids.push_back(slot_id);
            // Only a full row has a cell in the last column; the final cell of a short row keeps
            // the plain class.
            std::string cls = full && k == per_row - 1 ? "mygriditem last-col" : "mygriditem";
            // k is the column within the row and stays below per_row, so the index into widths is
            // in range.
            body += cell_markup(slot_id, cls, widths[static_cast<std::size_t>(k)], direction);
        }
        body += "</el-row>";
    }

    nb::dict data;
    data["align"] = align;
    data["justify"] = justify;
    data["show_divider"] = show_divider;
    data["cols_num"] = cols_num;
    data["_css"] = nb::str(kGridCss);

    std::string style = "box-sizing: border-box;";
    // An empty background, the default, adds no declaration at all.
    if (kit::truthy(background)) style += " background-color: " + kit::formatted_utf8(background) + ";";
    // The option values are written in as literal text, so the markup is fixed once it is built.
    std::string tpl = "<div class=\"grid-container\" style=\"" + style + "\" data-show-divider=\"" +
                      (kit::truthy(show_divider) ? "true" : "false") + "\">" + body + "</div>";
    // The widget comes first because the slot contexts are made for it, using the ids already
    // present in its markup.
    nb::object widget = L::make_widget(tpl, data);
    return L::slot_contexts(widget, slot_ids);
}

}  // namespace

constexpr const char *kDoc =
    "grid(rows=1, cols=2, count=None, **kwargs): cells in rows of equal columns.\n"
    "\n"
    "It returns a list of slot contexts, one per cell (row by row), in order: fill one with `with`, as in\n"
    "`cells = vl.grid(2, 2)` then `with cells[0]: ...`.\n"
    "The list itself is not a `with` block; a widget made outside every slot goes below the grid.";

NB_MODULE(grid, m) {
    kit::bind_this_module(m);
    m.attr("uuid") = nb::module_::import_("uuid");
    kit::import_names("vl_core", {"vuetify", "inner_context"});
    kit::def(m, "grid",
             {arg("rows", nb::int_(1)), arg("cols", nb::int_(2)), arg("count", nb::none()),
              kit::var_kwargs("kwargs")},
             grid_impl, kDoc);
}
