"""Input widgets in a real browser: what the kit components report reaches the
widgets' handlers and the application's callbacks, and what the widgets push
back keeps the browser's view."""

import pytest

from tests.browser.asking import settle, wait_report


APP = r'''
import velmora as vl
from velmora.host.uploads import uploaded_path

report = vl.vuetify('<p class="report">{{ data.text }}</p>', data={"text": "idle"})
vl.config.max_upload_bytes = 1000  # as an app sets it

def show(text):
    report.text = text

def uploaded(event):
    answer = event.value
    show(f"uploaded {answer['name']} {answer['size']} stored={uploaded_path(answer) is not None}")

vl.rowpicker([{"text": "alpha"}, {"text": "beta"}, {"text": "gamma"}], "Rows",
             onchange=lambda r: show(f"row {r.index} {r.value}"))
vl.upload(onsuccess=uploaded)
vl.switch(onchange=lambda e: show(f"switch {e.value}"))
vl.radio(["north", "south"], "north", onchange=lambda r: show(f"radio {r.value}"))
vl.rate(onchange=lambda e: show(f"rate {e.value}"))
vl.slider("Level", width=300, onchange=lambda r: show(f"slider {r.value}"))
vl.digitfield(step=0.5, onchange=lambda e: show(f"digits {e.value}"))
vl.huechooser(predefine=["#ff4500"], onchange=lambda e: show(f"colour {e.value}"))
SIZES = [("Small", "s"), ("Medium", "m"), ("Large", "l")]
vl.pickfield(SIZES, value="m", onchange=lambda e: show(f"size {e.value}"))
vl.pickfield(SIZES, value=["s", "l"], multiple=True)
'''


@pytest.fixture(scope="module")
def server(app_host, tmp_path_factory):
    """A host serving the input widget app (replaces the shared app for this module)."""
    with app_host(tmp_path_factory.mktemp("input_app"), APP) as running:
        yield running


def test_list_box_selection_stays_highlighted(open_page):
    page = open_page()
    rows = page.locator(".v-list-item")
    rows.nth(2).click()
    wait_report(page, "row 2 gamma")
    # the widget's pushes and the refresh after the handler redraw the list
    settle(page)
    active = [("v-list-item--active" in (rows.nth(i).get_attribute("class") or "")) for i in range(3)]
    assert active == [False, False, True]
    assert page.errors == []


def test_upload_answer_reaches_the_callback(open_page):
    page = open_page()
    page.locator(".el-upload input[type=file]").set_input_files(
        files=[{"name": "notes.txt", "mimeType": "text/plain", "buffer": b"hello"}])
    wait_report(page, "uploaded notes.txt 5 stored=True")
    assert page.errors == []


def test_an_upload_the_host_refuses_says_why_in_the_tab(open_page):
    page = open_page()
    page.locator(".el-upload input[type=file]").set_input_files(
        files=[{"name": "big.csv", "mimeType": "text/csv", "buffer": b"x" * 2000}])
    refusal = page.locator(".el-message--error")
    refusal.wait_for()
    assert refusal.inner_text() == "big.csv was not uploaded: the file is larger than 1000 bytes, the most this app takes"
    # nothing reached the callback, and a file within the limit still goes
    page.locator(".el-upload input[type=file]").set_input_files(
        files=[{"name": "small.csv", "mimeType": "text/csv", "buffer": b"a,b"}])
    wait_report(page, "uploaded small.csv 3 stored=True")


def test_switch_radio_and_rate_report_their_values(open_page):
    page = open_page()
    page.locator(".el-switch").click()
    wait_report(page, "switch True")
    page.locator(".el-radio", has_text="south").click()
    wait_report(page, "radio south")
    page.locator(".el-rate__item").nth(3).click()
    wait_report(page, "rate 4")
    assert page.errors == []


def test_slider_numeric_input_and_colour_picker_report_their_values(open_page):
    page = open_page()
    runway = page.locator(".el-slider__runway")
    box = runway.bounding_box()
    runway.click(position={"x": box["width"] - 1, "y": box["height"] / 2})
    wait_report(page, "slider 100")
    page.locator(".el-input-number__increase").click()
    wait_report(page, "digits 0.5")
    page.locator(".el-color-picker__trigger").click()
    page.locator(".el-color-predefine__color-selector").first.click()
    page.locator("button.el-color-footer__btn").click()
    wait_report(page, "colour #ff4500")
    assert page.errors == []


def test_selects_and_slider_tooltips_as_shown_before_and_after_first_opened(open_page):
    """Their dropdowns and tooltips are made when first shown: until then a
    select shows the label of what is chosen, and opening it lists every option."""
    page = open_page()
    one, several = page.locator(".el-select").nth(0), page.locator(".el-select").nth(1)
    page.wait_for_function("() => document.querySelector('.el-select')?.innerText.includes('Medium')")
    assert one.inner_text().strip() == "Medium"
    assert several.locator(".el-tag").all_inner_texts() == ["Small", "Large"]
    assert page.locator(".el-select-dropdown").count() == 0
    one.click()
    items = page.locator(".el-select-dropdown__item:visible")
    items.first.wait_for()
    assert items.all_inner_texts() == ["Small", "Medium", "Large"]
    items.filter(has_text="Large").click()
    wait_report(page, "size l")
    page.wait_for_function("() => document.querySelector('.el-select').innerText.trim() === 'Large'")

    page.locator(".el-slider__button").hover()
    page.locator(".el-popper:visible", has_text="0").wait_for()
    assert page.errors == []
