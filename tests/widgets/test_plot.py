"""The chart helper: data shapes turned into series, the option of each chart
type, and registration through the chart widget."""
import inspect

import pytest

from widgets._content_kit import calls, content_module  # noqa: F401

plot_mod = content_module("plot")
plot = plot_mod.plot


@pytest.fixture
def charts(monkeypatch):
    """The keywords each method hands to echarts."""
    made = []
    monkeypatch.setattr(plot_mod, "echarts", lambda **kw: made.append(kw) or len(made))
    return made


class Frame:
    """A data frame stand-in: neither dict, list nor tuple."""


def option(charts):
    return charts[-1]["option"]


def test_line_without_arguments(charts):
    assert plot.line() == 1
    assert charts == [{"option": {
        "title": {}, "tooltip": {"trigger": "axis"}, "legend": {"data": ["数据"], "bottom": "0"},
        "xAxis": {"type": "category", "data": None, "name": None}, "yAxis": {"type": "value", "name": None},
        "grid": {"show": True},
        "series": [{"name": "数据", "type": "line", "data": None, "smooth": False, "lineStyle": {}}],
    }, "width": "800px", "height": "400px"}]
    assert list(option(charts)) == ["title", "tooltip", "legend", "xAxis", "yAxis", "grid", "series"]


@pytest.mark.parametrize("data, x, y", [
    ({10: 1, 20: 2}, [10, 20], [1, 2]),
    ([(1, 2), (3, 4)], [1, 3], [2, 4]),
    ([[1, 2], (3, 4)], [1, 3], [2, 4]),
    ([3, 5, 7], [0, 1, 2], [3, 5, 7]),
    ([(1, 2), 3], [0, 1], [(1, 2), 3]),
    ([], [], []),
    ((5,), [0], (5,)),
])
@pytest.mark.parametrize("method", ["line", "bar"])
def test_line_and_bar_data_shapes(charts, method, data, x, y):
    getattr(plot, method)(data=data, x="ignored", y="ignored")
    o = option(charts)
    assert o["xAxis"]["data"] == x and o["series"][0]["data"] == y


def test_list_data_is_kept_as_the_callers_own(charts):
    data = [3, 5, 7]
    plot.line(data=data)
    assert option(charts)["series"][0]["data"] is data


def test_other_data_types_leave_x_and_y(charts):
    x, y = [1, 2, 3], [4, 5]
    plot.bar(x, y, Frame())
    o = option(charts)
    assert o["xAxis"]["data"] is x and o["series"][0]["data"] is y


@pytest.mark.parametrize("method, key", [("line", "lineStyle"), ("bar", "itemStyle")])
@pytest.mark.parametrize("color, style", [("red", {"color": "red"}), ("", {}), (None, {})])
def test_series_colour(charts, method, key, color, style):
    getattr(plot, method)(color=color)
    assert option(charts)["series"][0][key] == style


def test_bar_series_and_flags(charts):
    plot.bar([1], [2], None, "X", "Y", "T", None, 100, 200, False, False)
    o = option(charts)
    assert o["series"] == [{"name": "数据", "type": "bar", "data": [2], "itemStyle": {}}]
    assert o["title"] == {"text": "T", "left": "center"} and o["legend"] == {"show": False} and o["grid"] == {"show": False}
    assert o["xAxis"]["name"] == "X" and o["yAxis"]["name"] == "Y"
    assert charts[-1]["width"] == 100 and charts[-1]["height"] == 200


def test_line_smooth_kept_as_given(charts):
    plot.line(smooth=1)
    assert option(charts)["series"][0]["smooth"] == 1


@pytest.mark.parametrize("kwargs, points", [
    ({"x": [1, 2, 3], "y": [4, 5]}, [[1, 4], [2, 5]]),
    ({"x": [1, 2]}, []),
    ({"data": [5, 6]}, [[0, 5], [1, 6]]),
    ({"data": [(1, 2), [3, 4]]}, [[1, 2], [3, 4]]),
    ({"data": {1: 2}}, [[1, 2]]),
    ({"data": Frame(), "x": [1], "y": [2]}, []),
])
def test_scatter_points(charts, kwargs, points):
    plot.scatter(**kwargs)
    assert option(charts)["series"] == [{"name": "数据", "type": "scatter", "data": points, "itemStyle": {}}]


def test_scatter_axes_and_tooltip(charts):
    plot.scatter(x_label="a", y_label="b")
    o = option(charts)
    assert o["tooltip"] == {"trigger": "item"}
    assert o["xAxis"] == {"type": "value", "name": "a", "nameLocation": "middle", "nameGap": 30, "scale": True,
                          "boundaryGap": False}
    assert o["yAxis"] == {"type": "value", "name": "b", "nameLocation": "middle", "nameGap": 40, "nameRotate": 90,
                          "axisLabel": {"rotate": 0}, "scale": True, "boundaryGap": False}


def test_scatter_grouped_by_hue(charts):
    plot.scatter([1, 2, 3], [4, 5, 6], hue="ignored", hue_data=["p", "q", "p"], color="red")
    o = option(charts)
    assert o["series"] == [
        {"name": "p", "type": "scatter", "data": [[1, 4], [3, 6]], "itemStyle": {"color": "#4C72B0"}},
        {"name": "q", "type": "scatter", "data": [[2, 5]], "itemStyle": {"color": "#DD8452"}},
    ]
    assert o["legend"] == {"data": ["p", "q"], "bottom": "0"}


def test_scatter_numeric_categories_and_palette_wrap(charts):
    plot.scatter([1, 2, 3, 4], [1, 2, 3, 4], hue_data=[1, 2, 1, 2])
    o = option(charts)
    assert [s["name"] for s in o["series"]] == ["1", "2"] and o["legend"]["data"] == [1, 2]
    plot.scatter([1, 2, 3, 4], [1, 2, 3, 4], hue_data=["a", "b", "c", "d"], legend=False)
    o = option(charts)
    assert [s["itemStyle"]["color"] for s in o["series"]] == ["#4C72B0", "#DD8452", "#55A868", "#4C72B0"]
    assert o["legend"] == {"show": False}


def test_scatter_hue_of_another_length_gives_the_single_series(charts):
    plot.scatter([1, 2], [3, 4], hue_data=["a"], color="red")
    assert option(charts)["series"] == [{"name": "数据", "type": "scatter", "data": [[1, 3], [2, 4]],
                                         "itemStyle": {"color": "red"}}]


@pytest.mark.parametrize("kwargs, items", [
    ({"data": {1: 3, 2: 5}}, [{"name": 1, "value": 3}, {"name": 2, "value": 5}]),
    ({"data": [{"name": "a", "value": 1, "x": 2}, {"name": "b"}, 7]}, [{"name": "a", "value": 1, "x": 2}]),
    ({"labels": ["a", "b", "c"], "values": [1, 2]}, [{"name": "a", "value": 1}, {"name": "b", "value": 2}]),
    ({"labels": [], "values": [1]}, []),
    ({"data": Frame(), "labels": ["a"], "values": [1]}, []),
])
def test_pie_items(charts, kwargs, items):
    plot.pie(**kwargs)
    assert option(charts)["series"] == [{"name": "数据", "type": "pie", "radius": "55%", "center": ["50%", "60%"],
                                         "data": items}]


def test_pie_keeps_list_items_themselves_and_legend(charts):
    piece = {"name": "a", "value": 1}
    plot.pie([piece], title="T")
    o = option(charts)
    assert o["series"][0]["data"][0] is piece and o["title"] == {"text": "T", "left": "center"}
    assert o["tooltip"] == {"trigger": "item", "formatter": "{a} <br/>{b}: {c} ({d}%)"}
    assert o["legend"] == {"orient": "vertical", "left": "left"}
    plot.pie(legend=False)
    assert option(charts)["legend"] == {"show": False}


@pytest.mark.parametrize("method", ["line", "bar", "scatter", "pie"])
@pytest.mark.parametrize("legend", [False, 0, "", None])
def test_no_legend_is_hidden_not_left_to_the_chart_default(charts, method, legend):
    """An empty legend entry would make the chart draw its default legend over the title."""
    getattr(plot, method)(title="T", legend=legend)
    assert option(charts)["legend"] == {"show": False}


def test_errors_reading_data_register_nothing(client, calls):
    with pytest.raises(TypeError):
        plot.scatter(x=5, y=[1])
    with pytest.raises(TypeError):
        plot.line(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13)
    with pytest.raises(TypeError):
        plot.pie(colour="x")
    assert calls == []


def test_registers_a_chart_through_echarts(client, calls):
    h = plot.line(x=[1], y=[2], width=300)
    [(args, kwargs, rec)] = calls
    assert args == ("echarts",) and kwargs["handlers"] is None
    assert kwargs["content"]["width"] == 300 and kwargs["content"]["border"] is True
    assert h.option["series"][0]["data"] == [2]


def test_class_shape(client):
    assert plot_mod.Plot.__qualname__ == "Plot" and isinstance(plot, plot_mod.Plot)
    assert list(inspect.signature(plot_mod.Plot.scatter).parameters)[-2:] == ["hue", "hue_data"]
    assert list(inspect.signature(plot.pie).parameters) == ["data", "labels", "values", "title", "width", "height",
                                                          "legend"]
    doc = plot_mod.Plot.bar.__doc__
    assert doc.startswith("\n        创建柱状图\n        \n        参数:\n        - x: x 轴数据\n")
    assert "- color: 柱子颜色" in doc and "smooth" not in doc and doc.endswith("- 图表组件对象\n        ")


def test_hue_data_that_iterates_past_its_length_is_an_error_not_a_crash(charts):
    class Liar:
        def __len__(self):
            return 2

        def __iter__(self):
            return iter(["a", "b", "c"])

    with pytest.raises(IndexError):
        plot.scatter([1, 2], [3, 4], hue_data=Liar())
    assert charts == []
