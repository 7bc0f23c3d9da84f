"""Charts, video, the loading icon and the table's row commands in a real
browser: what the "echarts" and "video" kinds draw, chart clicks reaching
Python, the chart methods, and the fixed table scripts run through eval_js."""
import pytest

from tests.browser.asking import wait_report

APP = r'''
import velmora as vl
from velmora.vl_ui.echarts import echarts

report = vl.vuetify('<p class="report">{{ data.text }}</p>', data={"text": "idle"})

def show(text):
    report.text = text

BARS = {"animation": False, "title": {"text": "bars"},
        "xAxis": {"type": "category", "data": ["a", "b", "c"]}, "yAxis": {"type": "value"},
        "series": [{"type": "bar", "name": "sales", "data": [5, 20, 36]}]}
chart = echarts(BARS, width=500, height=300)
plain = echarts({"animation": False, "xAxis": {"type": "category", "data": ["x", "y"]}, "yAxis": {},
                 "series": [{"type": "line", "data": [1, 2]}]}, width="50%", border=False)

def clicked(event):
    v = event.value
    show(f"click {v['name']} {v['seriesName']} {v['dataIndex']} {v['value']}")

chart.on_click(clicked)

def redraw():
    chart.update_option({"animation": False, "series": [
        {"type": "pie", "name": "share", "data": [{"name": "x", "value": 1}, {"name": "y", "value": 2}]}]})

def narrow():
    chart.width = 320
    chart.resize()

def wipe():
    chart.clear()

clip = vl.video("/static/first.mp4", muted=True, loop=True, width=320, poster="/static/poster.png")

def swap():
    clip.src = "/static/second.mp4"

rows = vl.table([{"name": "ann", "age": 31}, {"name": "bob", "age": 42}, {"name": "cid", "age": 53}],
                highlight_current_row=True, show_selection=True)

vl.icon("bi-arrow-repeat", loading=True, class_name="busy")

buttons = {"redraw": redraw, "narrow": narrow, "wipe": wipe, "swap": swap,
           "current": lambda: rows.setCurrent(1), "all": lambda: rows.toggleAllSelection(),
           "none": lambda: rows.clearSelection()}
for key, fn in buttons.items():
    vl.vuetify(f'<button class="do-{key}" \\@click="onserver(\'{key}\')">{key}</button>', handlers={key: fn})
'''

# A chart on a page of its own, which a button rebuilds (its old records go).
LATER = r'''
import velmora as vl
from velmora.vl_core.utils import send_message
from velmora.vl_ui.echarts import echarts

echarts({"animation": False, "series": [{"type": "pie", "data": [{"name": "a", "value": 1}]}]}, height=200)

def rebuild():
    send_message("openpage", {"pagename": "later", "pagetitle": "later", "reload": True})

vl.vuetify('<button class="rebuild" \\@click="onserver(\'go\')">rebuild</button>', handlers={"go": rebuild})
'''

CHART = "#{cid}.vl-echarts"


@pytest.fixture(scope="module")
def server(app_host, tmp_path_factory):
    with app_host(tmp_path_factory.mktemp("charts_app"), APP, {"later": LATER}) as running:
        yield running


@pytest.fixture
def page(open_page):
    page = open_page()
    page.wait_for_selector(".vl-echarts canvas")
    page.wait_for_selector(".el-table__row")
    return page


def chart_ids(page):
    return page.eval_on_selector_all(".vl-kind-echarts", "els => els.map(e => e.id)")


def chart_option(page, cid):
    return page.evaluate("""cid => {
        const o = echarts.getInstanceByDom(document.querySelector('#' + cid + '.vl-echarts')).getOption();
        return o ? JSON.parse(JSON.stringify(o)) : null;
    }""", cid)


def app_errors(page):
    """Console errors but the video files' 404s (the test serves none)."""
    return [e for e in page.errors if "Failed to load resource" not in e]


def test_charts_draw_in_their_sized_boxes(page):
    first, second = chart_ids(page)
    box = page.locator(CHART.format(cid=first))
    assert box.evaluate("e => [e.style.width, e.style.height]") == ["500px", "300px"]
    assert box.evaluate("e => getComputedStyle(e).borderTopStyle") == "solid"
    canvas = box.locator("canvas").bounding_box()
    outer = box.bounding_box()
    assert canvas["width"] > 490 and canvas["height"] > 290
    assert canvas["width"] <= outer["width"] and canvas["height"] <= outer["height"]
    assert chart_option(page, first)["title"][0]["text"] == "bars"

    other = page.locator(CHART.format(cid=second))
    assert other.evaluate("e => [e.style.width, e.style.height, getComputedStyle(e).borderTopStyle]") == [
        "50%", "400px", "none"]
    assert 390 < other.locator("canvas").bounding_box()["height"] <= 400
    assert app_errors(page) == []


def test_click_on_a_bar_reaches_the_python_handler(page):
    first = chart_ids(page)[0]
    # the middle of bar "c" (value 36), in the chart's own pixels
    x, y = page.evaluate("""cid => {
        const c = echarts.getInstanceByDom(document.querySelector('#' + cid + '.vl-echarts'));
        const [x, top] = c.convertToPixel({seriesIndex: 0}, ['c', 36]);
        const [, bottom] = c.convertToPixel({seriesIndex: 0}, ['c', 0]);
        return [x, (top + bottom) / 2];
    }""", first)
    canvas = page.locator(CHART.format(cid=first) + " canvas").bounding_box()
    page.mouse.click(canvas["x"] + x, canvas["y"] + y)
    wait_report(page, "click c sales 2 36")


def test_update_option_replaces_the_option_whole_and_methods_act(page):
    first = chart_ids(page)[0]
    page.locator("button.do-redraw").click()
    page.wait_for_function("""cid => {
        const box = document.querySelector('#' + cid + '.vl-echarts');
        const o = box && echarts.getInstanceByDom(box)?.getOption();
        return !!o && o.series.length === 1 && o.series[0].type === 'pie';
    }""", arg=first)
    option = chart_option(page, first)
    assert not option.get("title") and not option.get("xAxis"), "nothing of the old option is merged in"

    page.locator("button.do-narrow").click()
    page.wait_for_function("""cid => {
        const box = document.querySelector('#' + cid + '.vl-echarts');
        const c = box && echarts.getInstanceByDom(box);
        return !!c && c.getWidth() <= 320;
    }""", arg=first)

    page.locator("button.do-wipe").click()
    page.wait_for_function("""cid => {
        const box = document.querySelector('#' + cid + '.vl-echarts');
        const c = box && echarts.getInstanceByDom(box);
        if (!c) return false;
        const o = c.getOption();
        return !o || !o.series || o.series.length === 0;
    }""", arg=first)
    assert app_errors(page) == []


def test_video_plays_the_source_its_handle_sets(page):
    video = page.locator("video.vl-video")
    assert video.evaluate("v => [v.getAttribute('src'), v.controls, v.loop, v.muted, v.style.width, "
                          "v.getAttribute('poster')]") == [
        "/static/first.mp4", True, True, True, "320px", "/static/poster.png"]
    page.locator("button.do-swap").click()
    page.wait_for_function("document.querySelector('video.vl-video')?.getAttribute('src') === '/static/second.mp4'")


def test_loading_bootstrap_icon_spins(page):
    icon = page.locator("i.bi.bi-arrow-repeat.busy.spin")
    assert icon.evaluate("e => [getComputedStyle(e).animationName, getComputedStyle(e).display]") == [
        "vl-spin", "inline-block"]


def test_table_row_commands_reach_the_table(page):
    page.locator("button.do-current").click()
    page.wait_for_selector(".el-table__row.current-row")
    assert page.locator(".el-table__row.current-row").inner_text().split() == ["bob", "42"]

    checked = ".el-table__row .el-checkbox.is-checked"
    page.locator("button.do-all").click()
    page.wait_for_function(f"document.querySelectorAll({checked!r}).length === 3")
    page.locator("button.do-none").click()
    page.wait_for_function(f"document.querySelectorAll({checked!r}).length === 0")
    assert app_errors(page) == []


def test_a_chart_that_goes_away_is_disposed(open_page):
    page = open_page("/#/later")
    page.wait_for_selector(".vl_app_page#second_later .vl-echarts canvas")
    page.evaluate("window.oldChart = document.querySelector('#second_later .vl-echarts')")
    assert page.evaluate("!!echarts.getInstanceByDom(window.oldChart)")
    page.locator("button.rebuild").click()
    page.wait_for_function("""() => {
        const box = document.querySelector('#second_later .vl-echarts');
        return box && box !== window.oldChart && box.querySelector('canvas');
    }""")
    assert page.evaluate("echarts.getInstanceByDom(window.oldChart) === undefined")
    assert app_errors(page) == []



# Counts the resizes of every chart the page makes (window.chartResizes),
# from the moment the chart's canvas is in the page.
COUNT_RESIZES = """(() => {
    window.chartResizes = 0;
    new MutationObserver(() => {
        for (const box of window.echarts ? document.querySelectorAll('.vl-echarts') : []) {
            const chart = echarts.getInstanceByDom(box);
            if (!chart || chart.counted) continue;
            chart.counted = true;
            const resize = chart.resize.bind(chart);
            chart.resize = (...args) => { window.chartResizes += 1; return resize(...args); };
        }
    }).observe(document, {childList: true, subtree: true});
})()"""
FRAMES = "n => new Promise((done) => { const step = () => (n-- > 0 ? requestAnimationFrame(step) : done()); step(); })"


def test_a_chart_follows_its_box_and_is_not_drawn_again_at_the_size_it_has(open_page):
    """Charts are not drawn a second time as the page loads (the box was
    already the size the chart took); the box of the one sized 50% changes
    with the window, and that chart takes the new size."""
    page = open_page(init_script=COUNT_RESIZES)
    page.wait_for_function("document.querySelectorAll('.vl-echarts canvas').length === 2")
    page.evaluate(FRAMES, 5)
    assert page.evaluate("window.chartResizes") == 0
    second = chart_ids(page)[1]
    width = page.evaluate("cid => echarts.getInstanceByDom(document.querySelector('#' + cid + '.vl-echarts')).getWidth()",
                          second)
    viewport = page.viewport_size
    page.set_viewport_size({"width": viewport["width"] // 2, "height": viewport["height"]})
    page.wait_for_function("""([cid, before]) => {
        const c = echarts.getInstanceByDom(document.querySelector('#' + cid + '.vl-echarts'));
        return c.getWidth() < before * 0.75;
    }""", arg=[second, width])
    assert page.evaluate("window.chartResizes") >= 1
    assert app_errors(page) == []
