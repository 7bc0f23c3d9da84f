// The chart helper: line, bar, scatter and pie charts from plain Python data.
// Each method turns its data into the lists the chart needs, builds a whole
// ECharts option with fixed layout choices and registers it through the
// chart widget, whose handle it returns. Nothing is registered until the
// option is complete, so a failure while reading the caller's data leaves no
// component behind.
#include <nanobind/nanobind.h>

#include "content.hpp"
#include "function.hpp"
#include "inputwidget.hpp"
#include "pyutil.hpp"
#include "types.hpp"

namespace nb = nanobind;
namespace in = kit::input;
namespace ct = kit::content;
using kit::arg;

namespace {

// Names the series and, in bottom_legend, the legend entry. ECharts ties a legend entry to a
// series by equal names, so both places must use this one constant.
const char *const kSeriesName = "数据";
// grouped_series picks a colour with n % 3, so that modulus has to change together with the number
// of entries here.
const char *const kPalette[] = {"#4C72B0", "#DD8452", "#55A868"};

// ---------------------------------------------------------------- small helpers

bool is_sequence(nb::handle v) { return PyList_Check(v.ptr()) || PyTuple_Check(v.ptr()); }

// Reads through Python's general subscript protocol, so v may be any object that takes an integer
// index, not just a list or tuple. The result is a new reference, owned by the returned object.
nb::object item(nb::handle v, Py_ssize_t i) {
    nb::object index = kit::steal_checked(PyLong_FromSsize_t(i));
    return kit::steal_checked(PyObject_GetItem(v.ptr(), index.ptr()));
}

// Every element a list or tuple of exactly two elements (true when empty).
bool all_pairs(nb::handle data) {
    // One element of another shape decides for the whole list: [(1, 2), 3] is not pairs, so
    // callers read it as two plain values. A two-letter string is no pair either, since
    // is_sequence accepts only lists and tuples.
    for (nb::handle el : data)
        if (!is_sequence(el) || kit::length(el) != 2) return false;
    return true;
}

nb::list pair(nb::handle a, nb::handle b) {
    nb::list out;
    out.append(a);
    out.append(b);
    return out;
}

// A missing or empty title gives an empty entry, which draws no title.
nb::dict title_of(nb::handle title) {
    nb::dict out;
    if (kit::truthy(title)) {
        out["text"] = title;
        out["left"] = nb::str("center");
    }
    return out;
}

// The chart library draws a default legend (over the title) for an empty
// "legend" entry, so a chart without a legend says so.
void hide_legend(nb::dict legend) { legend["show"] = nb::bool_(false); }

nb::dict bottom_legend(nb::handle legend) {
    nb::dict out;
    if (kit::truthy(legend)) {
        nb::list names;
        names.append(nb::str(kSeriesName));
        out["data"] = names;
        out["bottom"] = nb::str("0");
    } else {
        hide_legend(out);
    }
    return out;
}

// Without a colour the style stays empty, which leaves the choice to the chart library's own
// palette.
nb::dict colour_style(nb::handle color) {
    nb::dict out;
    if (kit::truthy(color)) out["color"] = color;
    return out;
}

nb::dict one_entry(const char *key, nb::handle value) {
    nb::dict out;
    out[key] = value;
    return out;
}

// The last step of each chart method. The widget function is the name that the module's start-up
// code imports, and the option must be complete by now because this call registers the chart.
nb::object draw(nb::dict option, nb::handle width, nb::handle height) {
    nb::dict kw;
    kw["option"] = option;
    kw["width"] = width;
    kw["height"] = height;
    return ct::call(in::global("echarts"), nb::tuple(), kw);
}

// ---------------------------------------------------------------- line and bar

// x and y of a line or bar chart: from `data` when it is a dict or a list or
// tuple, else the arguments as passed.
std::pair<nb::object, nb::object> axis_series(nb::handle x, nb::handle y, nb::handle data) {
    // Keys and values are read separately but come in the same dict order, so they line up: {"a":
    // 3, "b": 5} gives x ["a", "b"] and y [3, 5].
    if (PyDict_Check(data.ptr()))
        return {kit::steal_checked(PyMapping_Keys(data.ptr())), kit::steal_checked(PyMapping_Values(data.ptr()))};
    if (is_sequence(data)) {
        // Pairs are split into two lists: [(1, 10), (2, 20)] gives x [1, 2] and y [10, 20]. An
        // empty list also takes this branch and gives two empty lists.
        if (all_pairs(data)) {
            nb::list xs, ys;
            for (nb::handle el : data) {
                xs.append(item(el, 0));
                ys.append(item(el, 1));
            }
            return {xs, ys};
        }
        // Plain values get their positions as x: [5, 7, 9] gives x [0, 1, 2]. The y returned is
        // the caller's own list or tuple, not a copy.
        nb::list xs;
        Py_ssize_t n = kit::length(data);
        for (Py_ssize_t i = 0; i < n; ++i) xs.append(nb::int_(i));
        return {xs, nb::borrow(data)};
    }
    return {nb::borrow(x), nb::borrow(y)};
}

// Parameters of line (bar lacks smooth): x y data x_label y_label title color width height [smooth] grid legend
nb::object axis_chart(kit::Call &c, const char *type, bool with_smooth) {
    // With smooth in slot 10, grid and legend move to slots 11 and 12; without it they are in 10
    // and 11. This must follow the order in which chart_params adds them.
    std::size_t k = with_smooth ? 1 : 0;
    nb::handle x_label = c[4], y_label = c[5], title = c[6], color = c[7], width = c[8], height = c[9];
    nb::handle grid = c[10 + k], legend = c[11 + k];
    auto [x, y] = axis_series(c[1], c[2], c[3]);
    nb::dict option;
    option["title"] = title_of(title);
    option["tooltip"] = one_entry("trigger", nb::str("axis"));
    option["legend"] = bottom_legend(legend);
    nb::dict x_axis;
    // A category axis treats x as labels set at equal steps, so x values 1, 2 and 10 are drawn
    // evenly spaced rather than to scale.
    x_axis["type"] = nb::str("category");
    x_axis["data"] = x;
    x_axis["name"] = x_label;
    option["xAxis"] = x_axis;
    nb::dict y_axis;
    y_axis["type"] = nb::str("value");
    y_axis["name"] = y_label;
    option["yAxis"] = y_axis;
    option["grid"] = one_entry("show", grid);
    nb::dict series;
    series["name"] = nb::str(kSeriesName);
    series["type"] = nb::str(type);
    series["data"] = y;
    if (with_smooth) {
        // Slot 10 holds smooth only for a line chart; for a bar chart the same slot is grid, so it
        // may be read only inside this branch.
        series["smooth"] = c[10];
        series["lineStyle"] = colour_style(color);
    } else {
        series["itemStyle"] = colour_style(color);
    }
    nb::list all_series;
    all_series.append(series);
    option["series"] = all_series;
    return draw(option, width, height);
}

// ---------------------------------------------------------------- scatter

nb::list scatter_points(nb::handle x, nb::handle y, nb::handle data) {
    // Gives the points as two-element lists in input order, which grouped_series relies on to
    // match them with hue_data. When data is given, x and y are ignored; when it is not and x or y
    // is None, the list is empty and the chart has axes but no points.
    nb::list points;
    if (data.is_none()) {
        if (x.is_none() || y.is_none()) return points;
        Py_ssize_t n = kit::length(x), m = kit::length(y);
        // The shorter input sets the count, so five x values with three y values give three points
        // and no index runs past the end.
        Py_ssize_t count = n < m ? n : m;
        for (Py_ssize_t i = 0; i < count; ++i) points.append(pair(item(x, i), item(y, i)));
    } else if (PyDict_Check(data.ptr())) {
        nb::object items = kit::steal_checked(PyMapping_Items(data.ptr()));
        for (nb::handle kv : items) points.append(pair(item(kv, 0), item(kv, 1)));
    } else if (is_sequence(data)) {
        if (all_pairs(data)) {
            // Each pair is copied into a new list, so the option does not hold the caller's inner
            // lists or tuples.
            for (nb::handle el : data) points.append(kit::steal_checked(PySequence_List(el.ptr())));
        } else {
            Py_ssize_t i = 0;
            // Plain values are plotted against their position: [4, 6] becomes [0, 4] and [1, 6].
            for (nb::handle el : data) points.append(pair(nb::int_(i++), el));
        }
    }
    return points;
}

nb::dict value_axis(nb::handle name, int gap) {
    nb::dict axis;
    axis["type"] = nb::str("value");
    axis["name"] = name;
    axis["nameLocation"] = nb::str("middle");
    axis["nameGap"] = nb::int_(gap);
    return axis;
}

// With scale set, the axis range need not include zero, so values between 95 and 100 spread over
// the plot instead of crowding at one end.
void finish_value_axis(nb::dict axis) {
    axis["scale"] = nb::bool_(true);
    axis["boundaryGap"] = nb::bool_(false);
}

// One series per category of hue_data, in first-seen order, coloured from the palette.
void grouped_series(nb::dict option, nb::list series, nb::list points, nb::handle hue_data, nb::handle legend) {
    // The caller has checked that hue_data and points have equal lengths, so element i of one
    // belongs to element i of the other. Categories serve as dict keys and must be hashable. For
    // example, hue_data ["a", "b", "a"] over points p0, p1, p2 gives "a" the points p0 and p2, and
    // "b" the point p1.
    nb::dict categories;
    Py_ssize_t i = 0;
    for (nb::handle category : hue_data) {
        PyObject *found = nullptr;
        kit::check(PyDict_GetItemRef(categories.ptr(), category.ptr(), &found));
        // The lookup hands over a new reference, or null when the key is absent, so an invalid
        // object here means a category seen for the first time.
        nb::object members = nb::steal(found);
        if (!members.is_valid()) {
            members = nb::list();
            kit::check(PyDict_SetItem(categories.ptr(), category.ptr(), members.ptr()));
        }
        // an object may iterate over more elements than its len() reports
        kit::check(PyList_Append(members.ptr(), kit::check(PyList_GetItem(points.ptr(), i))));
        ++i;
    }
    Py_ssize_t n = 0;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    // PyDict_Next lends its key and value and needs the dict to stay unchanged while it runs; the
    // body adds only to one and series. Dict order is insertion order, which fixes both the series
    // order and the colours.
    while (PyDict_Next(categories.ptr(), &pos, &key, &value)) {
        nb::dict one;
        one["name"] = PyUnicode_Check(key) ? nb::borrow(key) : kit::text_of(key);
        one["type"] = nb::str("scatter");
        one["data"] = nb::borrow(value);
        // The fourth category has n = 3 and gets the first colour again. The chart's color
        // argument plays no part once points are grouped.
        one["itemStyle"] = one_entry("color", nb::str(kPalette[n % 3]));
        series.append(one);
        ++n;
    }
    if (kit::truthy(legend)) {
        // bottom_legend listed only the fixed series name, which no grouped series is given by
        // default, so the categories replace it. The entry fetched is the dict already inside
        // option, and changing it changes the chart.
        nb::object legend_entry = kit::steal_checked(PyObject_GetItem(option.ptr(), nb::str("legend").ptr()));
        kit::check(PyObject_SetItem(legend_entry.ptr(), nb::str("data").ptr(),
                                    kit::steal_checked(PyDict_Keys(categories.ptr())).ptr()));
    }
}

// Parameters: x y data x_label y_label title color width height grid legend hue hue_data
nb::object scatter_impl(kit::Call &c) {
    nb::handle title = c[6], color = c[7], width = c[8], height = c[9], grid = c[10], legend = c[11];
    nb::handle hue_data = c[13];
    nb::list points = scatter_points(c[1], c[2], c[3]);
    nb::dict option;
    option["title"] = title_of(title);
    option["tooltip"] = one_entry("trigger", nb::str("item"));
    option["legend"] = bottom_legend(legend);
    nb::dict x_axis = value_axis(c[4], 30);
    finish_value_axis(x_axis);
    option["xAxis"] = x_axis;
    nb::dict y_axis = value_axis(c[5], 40);
    y_axis["nameRotate"] = nb::int_(90);
    y_axis["axisLabel"] = one_entry("rotate", nb::int_(0));
    finish_value_axis(y_axis);
    option["yAxis"] = y_axis;
    option["grid"] = one_entry("show", grid);
    nb::list series;
    // The list goes into option while still empty. Both branches below append to this same list
    // object, so nothing has to be stored again.
    option["series"] = series;
    // Lengths are compared with the points actually built, after any cut to the shorter of x and
    // y. With five points and four categories the grouping is dropped and one plain series is
    // drawn.
    if (!hue_data.is_none() && kit::length(hue_data) == PyList_GET_SIZE(points.ptr())) {
        grouped_series(option, series, points, hue_data, legend);
    } else {
        nb::dict one;
        one["name"] = nb::str(kSeriesName);
        one["type"] = nb::str("scatter");
        one["data"] = points;
        one["itemStyle"] = colour_style(color);
        series.append(one);
    }
    return draw(option, width, height);
}

// ---------------------------------------------------------------- pie

nb::dict slice(nb::handle name, nb::handle value) {
    nb::dict out;
    out["name"] = name;
    out["value"] = value;
    return out;
}

// Any data other than None settles the result, even if it yields no slices: an empty dict does not
// fall back to labels and values.
nb::list pie_items(nb::handle data, nb::handle labels, nb::handle values) {
    nb::list items;
    if (!data.is_none()) {
        if (PyDict_Check(data.ptr())) {
            nb::object pairs = kit::steal_checked(PyMapping_Items(data.ptr()));
            for (nb::handle kv : pairs) items.append(slice(item(kv, 0), item(kv, 1)));
        } else if (is_sequence(data)) {
            nb::str name("name"), value("value");
            for (nb::handle el : data) {
                // Elements that are not dicts, or lack a name or a value, are skipped without an
                // error. Those kept are the caller's own dicts, so further keys in them reach the
                // chart as well.
                if (!PyDict_Check(el.ptr())) continue;
                if (kit::contains(el, name) && kit::contains(el, value))
                    items.append(el);
            }
        }
        return items;
    }
    if (!kit::truthy(labels) || !kit::truthy(values)) return items;
    // Python's zip takes any iterables and stops at the shorter one, so three labels with two
    // values give two slices.
    nb::object pairs = ct::call(nb::handle(reinterpret_cast<PyObject *>(&PyZip_Type)), nb::make_tuple(labels, values));
    for (nb::handle lv : pairs) items.append(slice(item(lv, 0), item(lv, 1)));
    return items;
}

// Parameters: data labels values title width height legend
nb::object pie_impl(kit::Call &c) {
    nb::list items = pie_items(c[1], c[2], c[3]);
    nb::dict option;
    option["title"] = title_of(c[4]);
    nb::dict tooltip;
    tooltip["trigger"] = nb::str("item");
    // The chart library fills in the series name, slice name, value and percentage. A slice A of
    // 30 in a total of 120 shows "A: 30 (25%)" under the series name.
    tooltip["formatter"] = nb::str("{a} <br/>{b}: {c} ({d}%)");
    option["tooltip"] = tooltip;
    nb::dict legend;
    if (kit::truthy(c[7])) {
        legend["orient"] = nb::str("vertical");
        legend["left"] = nb::str("left");
    } else {
        hide_legend(legend);
    }
    option["legend"] = legend;
    nb::dict series;
    series["name"] = nb::str(kSeriesName);
    series["type"] = nb::str("pie");
    // The radius is a share of half the chart's smaller side, and the centre lies slightly below
    // the middle. At the default 800 by 400 pixels that is a radius of 110 around the point (400,
    // 240).
    series["radius"] = nb::str("55%");
    nb::list centre;
    centre.append(nb::str("50%"));
    centre.append(nb::str("60%"));
    series["center"] = centre;
    series["data"] = items;
    nb::list all_series;
    all_series.append(series);
    option["series"] = all_series;
    return draw(option, c[5], c[6]);
}

// ---------------------------------------------------------------- the class

std::vector<kit::Param> chart_params(bool smooth, bool hue) {
    // The order here is the slot numbering that axis_chart and scatter_impl read by: self is 0,
    // height is 9, then come smooth if present, grid, legend, and for scatter hue at 12 and
    // hue_data at 13. Inserting a parameter shifts each later slot.
    nb::object none = nb::none();
    std::vector<kit::Param> p{arg("self"),          arg("x", none),       arg("y", none),
                              arg("data", none),    arg("x_label", none), arg("y_label", none),
                              arg("title", none),   arg("color", none),   arg("width", nb::str("800px")),
                              arg("height", nb::str("400px"))};
    if (smooth) p.push_back(arg("smooth", nb::bool_(false)));
    p.push_back(arg("grid", nb::bool_(true)));
    p.push_back(arg("legend", nb::bool_(true)));
    if (hue) {
        p.push_back(arg("hue", none));
        p.push_back(arg("hue_data", none));
    }
    return p;
}

std::string method_doc(const char *title, std::vector<const char *> params) {
    std::vector<const char *> lines{title, "", "参数:"};
    lines.insert(lines.end(), params.begin(), params.end());
    for (const char *tail : {"", "返回:", "- 图表组件对象"}) lines.push_back(tail);
    return ct::indented_doc(lines, 8);
}

std::vector<const char *> axis_doc_lines(const char *color_line) {
    return {"- x: x 轴数据", "- y: y 轴数据", "- data: 数据，可以是字典、列表、NumPy 数组或 Pandas DataFrame",
            "- x_label: x 轴标签", "- y_label: y 轴标签", "- title: 图表标题", color_line, "- width: 图表宽度",
            "- height: 图表高度"};
}

void add_method(nb::dict ns, nb::handle module_name, const char *name, std::vector<kit::Param> params, kit::Impl impl,
                const std::string &doc) {
    ns[name] = kit::class_function("Plot", module_name, name, std::move(params), std::move(impl), doc.c_str());
}

nb::object make_plot_class(nb::handle module_name) {
    nb::dict ns;
    auto line_doc = axis_doc_lines("- color: 线条颜色");
    for (const char *l : {"- smooth: 是否使用平滑曲线", "- grid: 是否显示网格", "- legend: 是否显示图例"}) line_doc.push_back(l);
    auto bar_doc = axis_doc_lines("- color: 柱子颜色");
    for (const char *l : {"- grid: 是否显示网格", "- legend: 是否显示图例"}) bar_doc.push_back(l);
    auto scatter_doc = axis_doc_lines("- color: 点的颜色");
    for (const char *l : {"- grid: 是否显示网格", "- legend: 是否显示图例", "- hue: 分类变量名称（用于图例）",
                          "- hue_data: 每个数据点的类别数据"})
        scatter_doc.push_back(l);
    // The flag given to chart_params and the one given to axis_chart must agree, or grid and
    // legend would be read from the wrong slots.
    add_method(ns, module_name, "line", chart_params(true, false),
               [](kit::Call &c) { return axis_chart(c, "line", true); }, method_doc("创建折线图", line_doc));
    add_method(ns, module_name, "bar", chart_params(false, false),
               [](kit::Call &c) { return axis_chart(c, "bar", false); }, method_doc("创建柱状图", bar_doc));
    add_method(ns, module_name, "scatter", chart_params(false, true), scatter_impl,
               method_doc("创建散点图", scatter_doc));
    nb::object none = nb::none();
    // A pie has no axes, so its parameters are listed separately, with slots of their own: data is
    // 1, title is 4 and legend is 7, as pie_impl reads them.
    add_method(ns, module_name, "pie",
               {arg("self"), arg("data", none), arg("labels", none), arg("values", none), arg("title", none),
                arg("width", nb::str("800px")), arg("height", nb::str("400px")), arg("legend", nb::bool_(true))},
               pie_impl,
               method_doc("创建饼图", {"- data: 数据，可以是字典或列表 of 字典", "- labels: 标签列表", "- values: 值列表",
                                      "- title: 图表标题", "- width: 图表宽度", "- height: 图表高度",
                                      "- legend: 是否显示图例"}));
    return kit::new_class("Plot", nb::none(), ns, "Plot", module_name);
}

}  // namespace

NB_MODULE(plot, m) {
    kit::bind_this_module(m);
    kit::import_names("velmora.vl_ui.echarts", {"echarts"});
    nb::object cls = make_plot_class(m.attr("__name__"));
    m.attr("Plot") = cls;
    // One ready-made instance lets callers draw without creating their own. The chart methods
    // never read self, so sharing it carries nothing from one chart to the next.
    m.attr("plot") = cls();
}
