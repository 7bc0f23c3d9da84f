"""The text of a part of the frame follows the background an app gives it
(vl.theme, its own CSS): light on a dark page area, dark again when a light
one follows, and each part by its own background (a dark page area beside
the default white sidebar leaves the sidebar's text dark; a page's own dark
background in a light page area; the menu's current row on a dark sidebar);
a chart's texts as well."""
import pytest

APP = r'''
import velmora as vl

vl.theme(background="#1e1e2e")
vl.text("plain text", tag="p", css_class="plain")
vl.checkbox("a box")
with vl.card():
    vl.text("in a card", tag="p", css_class="carded")
vl.plot.line(x=[1, 2, 3], y=[3, 1, 2], title="Sales", width="300px", height="200px")


def light(event):
    vl.theme(background="#f5f7fa")


def dark_sidebar(event):
    vl.css(".el-aside, #left-sidebar-content { background-color: #202020 !important; }")


vl.button("light", css_class="light", onclick=light)
vl.button("dark sidebar", css_class="dark-sidebar", onclick=dark_sidebar)
'''

OTHER = r'''
import velmora as vl
bg = vl.page_background(background="#202020")
with bg:
    vl.text("on a dark page of its own", tag="p", css_class="own")
'''

# Relative luminance of an element's computed colour (its text's, or its
# background's), and WCAG's contrast of two of them. A colour that is not yet
# opaque (a transition from transparent under way) has none.
COLOURS = r'''
const luminance = (selector, what) => {
  const el = document.querySelector(selector);
  const [r, g, b, a = 1] = getComputedStyle(el)[what].match(/[\d.]+/g).map(Number);
  if (a < 1) return NaN;
  const lin = (c) => { c /= 255; return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4; };
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
};
// of a chart's title, as its theme draws it (a colour in #rrggbb); none
// while the chart library (loaded on first use) or the chart is not in yet
const chartTitle = () => {
  const el = document.querySelector('.vl-echarts');
  const chart = window.echarts && el ? echarts.getInstanceByDom(el) : null;
  const title = chart ? chart.getOption().title : null;
  if (!title || !title[0] || !title[0].textStyle) return NaN;
  const hex = title[0].textStyle.color;
  const [r, g, b] = [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16));
  const lin = (c) => { c /= 255; return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4; };
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
};
const contrast = (text, background) => {
  const a = luminance(text, 'color'), b = luminance(background, 'backgroundColor');
  return (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
};
'''


@pytest.fixture(scope="module")
def server(app_host, tmp_path_factory):
    with app_host(tmp_path_factory.mktemp("theme_text_app"), APP, {"other": OTHER}, menu=True) as running:
        yield running


def wait_until(page, condition):
    """Until the condition (a JS expression over luminance and contrast)
    holds: Element Plus widgets change colour over a short transition."""
    page.wait_for_function(f"() => {{ {COLOURS}; return {condition}; }}")


def readable(text, background):
    return f"contrast({text!r}, {background!r}) >= 4.5"


def test_text_follows_the_background_of_its_part_of_the_frame(open_page):
    page = open_page()
    page.wait_for_selector("p.carded")
    wait_until(page, "luminance('p.plain', 'color') > 0.5")
    wait_until(page, readable("p.plain", ".vl-main"))
    wait_until(page, readable(".el-checkbox__label", ".vl-main"))
    # a card on the dark area turns dark too, so its text stays readable
    wait_until(page, "luminance('.el-card', 'backgroundColor') < 0.1")
    wait_until(page, readable("p.carded", ".el-card"))
    # a chart draws its texts light, on the page's own background
    wait_until(page, "chartTitle() > 0.5")
    assert page.evaluate("echarts.getInstanceByDom(document.querySelector('.vl-echarts'))"
                         ".getOption().backgroundColor") == "transparent"
    # the sidebar keeps its white background and its dark text
    sidebar = "#left-sidebar-content .el-text"
    wait_until(page, f"luminance('.vl-aside', 'backgroundColor') > 0.9 && {readable(sidebar, '.vl-aside')}")

    page.locator("button.dark-sidebar").click()
    wait_until(page, f"luminance({sidebar!r}, 'color') > 0.5 && {readable(sidebar, '.vl-aside')}")
    # the menu's current row (a light grey of its own) on the dark sidebar
    page.locator("#left-sidebar-content .el-text", has_text="Home").click()
    row = '#left-sidebar-content .myitem[style*="background-color"]:not([style*="initial"])'
    wait_until(page, f"!!document.querySelector({row!r}) && {readable(row + ' .el-text', row)}")
    page.locator("button.light").click()
    wait_until(page, "luminance('p.plain', 'color') < 0.1")
    wait_until(page, readable("p.plain", ".vl-main"))
    wait_until(page, f"luminance('.el-card', 'backgroundColor') > 0.9 && {readable('p.carded', '.el-card')}")
    wait_until(page, "chartTitle() < 0.2")
    # a page's own background, inside the light page area
    page.goto(page.url.split("#")[0] + "#/other")
    page.wait_for_selector("p.own")
    wait_until(page, f"luminance('p.own', 'color') > 0.5 && {readable('p.own', '.page-bg-wrapper')}")
    assert page.errors == []
