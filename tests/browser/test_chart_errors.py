"""A chart whose option cannot be drawn says so in its place, in a real
browser, and shows the next option that can be drawn."""
import pytest

APP = r'''
import copy

import velmora as vl

chart = vl.plot.line(x=[1, 2, 3], y=[4, 5, 6], title="Sales", width="400px", height="250px")
drawn = copy.deepcopy(chart.option)

def partial(event):
    # a newcomer's update: only the new data, as if the option were merged
    chart.update_option({"xAxis": {"data": [1, 2, 3, 4]}, "series": [{"data": [4, 5, 6, 7]}]})

def whole(event):
    option = copy.deepcopy(drawn)
    option["series"][0]["data"] = [7, 8, 9]
    chart.option = option

vl.button("partial", css_class="partial", onclick=partial)
vl.button("whole", css_class="whole", onclick=whole)
'''


@pytest.fixture(scope="module")
def server(app_host, tmp_path_factory):
    with app_host(tmp_path_factory.mktemp("chart_errors_app"), APP) as running:
        yield running


def failure(page):
    return page.evaluate("(document.querySelector('.vl-echarts') || {}).dataset?.chartError || ''")


def test_a_chart_that_cannot_draw_its_option_says_so_until_one_it_can(open_page):
    page = open_page()
    page.wait_for_selector(".vl-echarts canvas")
    assert failure(page) == ""
    page.locator("button.partial").click()
    page.wait_for_function("!!document.querySelector('.vl-echarts[data-chart-error]')")
    text = failure(page)
    assert text.startswith("This chart cannot draw its option (a new option replaces the old one whole): ")
    shown = page.evaluate("getComputedStyle(document.querySelector('.vl-echarts'), '::after').content")
    assert "cannot draw its option" in shown
    page.locator("button.whole").click()
    page.wait_for_function("!document.querySelector('.vl-echarts[data-chart-error]')")
    assert page.evaluate("""echarts.getInstanceByDom(document.querySelector('.vl-echarts'))
                            .getOption().series[0].data""") == [7, 8, 9]
