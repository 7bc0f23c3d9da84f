"""Sliders and selects in a real browser, whose value tooltip and drop-down
are made only when first shown: the slider's tooltip follows the value while
it is dragged or moved by keys, a select opens and picks by mouse and by
keyboard without its input being remade, the popper stands by the element it
belongs to, and every change reaches the app."""
import pytest

from tests.browser.asking import wait_report

APP = r'''
import velmora as vl

report = vl.vuetify('<p class="report">{{ data.text }}</p>', data={"text": "idle"})


def show(text):
    report.text = text


for i in range(3):
    vl.slider(f"Level {i}", value=10 * i, width=300, onchange=lambda r, i=i: show(f"slider {i} {r.value}"))
COLOURS = ["red", "green", "blue"]
for i in range(3):
    vl.pickfield(COLOURS, value="red", onchange=lambda e, i=i: show(f"select {i} {e.value}"))
vl.pickfield(COLOURS, value=COLOURS, multiple=True, collapse_tags=True, collapse_tags_tooltip=True)
vl.pickfield(COLOURS, filterable=True, onchange=lambda e: show(f"filtered {e.value}"))
vl.slider("Span", value=[20, 60], range=True, width=300, onchange=lambda r: show(f"span {r.value}"))
'''

POPPER = ".el-popper:visible"
COLOURS = ["red", "green", "blue"]


@pytest.fixture(scope="module")
def server(app_host, tmp_path_factory):
    with app_host(tmp_path_factory.mktemp("slider_select_poppers"), APP) as running:
        yield running


@pytest.fixture
def page(open_page):
    page = open_page()
    page.locator(".el-select").nth(4).wait_for()
    page.locator(".el-slider__button").nth(4).wait_for()
    return page


def centre(box):
    return box["x"] + box["width"] / 2, box["y"] + box["height"] / 2


def test_a_sliders_tooltip_follows_its_value_while_dragged(page):
    button = page.locator(".el-slider__button-wrapper").nth(1)
    button.hover()
    tip = page.locator(POPPER)
    tip.filter(has_text="10").wait_for()
    # above the button it belongs to, not at the page's corner
    (bx, by), box = centre(button.bounding_box()), tip.bounding_box()
    assert box["y"] + box["height"] <= by and abs(box["x"] + box["width"] / 2 - bx) < 20
    runway = page.locator(".el-slider__runway").nth(1).bounding_box()
    page.mouse.down()
    page.mouse.move(runway["x"] + runway["width"] * 0.5, by, steps=8)
    # while the button is held, the tooltip shows where it is now
    tip.filter(has_text="50").wait_for()
    page.mouse.move(runway["x"] + runway["width"] * 0.7, by, steps=8)
    tip.filter(has_text="70").wait_for()
    page.mouse.up()
    wait_report(page, "slider 1 70")
    assert page.errors == []


def test_a_slider_moved_by_keys_shows_and_reports_its_value(page):
    button = page.locator(".el-slider__button-wrapper").nth(2)
    button.focus()
    page.locator(POPPER, has_text="20").wait_for()
    # (one step: the app's handlers of several changes run on worker threads in no fixed order)
    page.keyboard.press("ArrowRight")
    page.locator(POPPER, has_text="21").wait_for()
    wait_report(page, "slider 2 21")
    button.blur()
    page.locator(POPPER).wait_for(state="hidden")
    assert page.errors == []


def test_a_select_opens_and_picks_by_mouse(page):
    select = page.locator(".el-select").nth(0)
    select.click()
    items = page.locator(".el-select-dropdown__item:visible")
    items.first.wait_for()
    assert items.all_inner_texts() == COLOURS
    # the drop-down opens below the select, as wide as it
    box, menu = select.bounding_box(), page.locator(POPPER).bounding_box()
    assert menu["y"] >= box["y"] + box["height"] - 1 and abs(menu["x"] - box["x"]) < 2
    items.filter(has_text="blue").click()
    wait_report(page, "select 0 blue")
    page.locator(".el-select-dropdown__item:visible").first.wait_for(state="hidden")
    assert select.inner_text().strip() == "blue"
    assert page.errors == []


def test_a_select_opens_and_picks_by_keyboard_with_its_input_kept(page):
    select = page.locator(".el-select").nth(2)
    field = select.locator("input")
    field.evaluate("e => { e.__kept = true; }")
    field.focus()
    page.keyboard.press("ArrowDown")
    page.locator(".el-select-dropdown__item:visible").first.wait_for()
    page.keyboard.press("ArrowDown")
    page.keyboard.press("Enter")
    wait_report(page, "select 2 green")
    assert select.inner_text().strip() == "green"
    # the same input as before it first opened, and it still has the focus
    assert field.evaluate("e => e.__kept === true && document.activeElement === e")
    page.keyboard.press("ArrowDown")
    page.locator(".el-select-dropdown__item:visible").first.wait_for()
    page.keyboard.press("Escape")
    page.locator(".el-select-dropdown__item:visible").first.wait_for(state="hidden")
    assert select.inner_text().strip() == "green"
    assert page.errors == []


def test_a_selects_other_tooltips_show_on_hover_as_before(page):
    """The collapsed tags' tooltip opens on hover by itself (it is not the drop-down)."""
    several = page.locator(".el-select").nth(3)
    several.locator(".el-tag", has_text="+ 2").hover()
    tip = page.locator(POPPER).filter(has=page.locator(".el-tag"))
    tip.wait_for()
    assert sorted(tip.locator(".el-tag").all_inner_texts()) == ["blue", "green"]
    assert page.errors == []


def test_a_filterable_select_opens_as_it_is_typed_in_and_keeps_the_text(page):
    """The drop-down is first made while the user types: what is typed stays in the field."""
    field = page.locator(".el-select").nth(4).locator("input")
    field.click()
    page.keyboard.type("gre")
    page.locator(".el-select-dropdown__item:visible").first.wait_for()
    assert page.locator(".el-select-dropdown__item:visible").all_inner_texts() == ["green"]
    assert field.input_value() == "gre"
    page.keyboard.press("ArrowDown")
    page.keyboard.press("Enter")
    wait_report(page, "filtered green")
    assert page.errors == []


def test_each_end_of_a_range_slider_shows_its_own_value(page):
    low, high = page.locator(".el-slider__button-wrapper").nth(3), page.locator(".el-slider__button-wrapper").nth(4)
    high.hover()
    page.locator(POPPER, has_text="60").wait_for()
    low.hover()
    page.locator(POPPER, has_text="20").wait_for()
    low.focus()
    page.keyboard.press("ArrowRight")
    page.locator(POPPER, has_text="21").wait_for()
    wait_report(page, "span [21, 60]")
    assert page.errors == []
