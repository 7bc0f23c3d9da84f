"""The date picker, the progress bar and the download button in a real
browser: a date picked reaches Python, a bar moved from a handler shows each
step, a download saves the file under its name."""
import asyncio
import re

import pytest

from tests.browser.asking import settle

APP = r'''
import asyncio
import os
import time
import velmora as vl

born = vl.date_input("Born", placeholder="Birth date", onchange=lambda e: setattr(said, "value", f"picked {e.value}"))
said = vl.text("nothing picked", tag="p", css_class="said")

bar = vl.progress(0, label="Work")


def work(event):
    for step in (20, 40, 60, 80, 100, 150):
        bar.value = step
        time.sleep(0.05)
    bar.text = "done"


async def work_async(event):
    for step in (-10, 30, 70):
        bar.value = step
        await asyncio.sleep(0.05)
    bar.text = "async done"


vl.button("Work", onclick=work)
vl.button("Work async", onclick=work_async)

here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "report.txt"), "w") as f:
    f.write("the report\n")
vl.download("Get report", "report.txt")
vl.download("Get rows", data="name,age\nAda,36\n", filename="rows.csv")
'''


@pytest.fixture(scope="module")
def server(app_host, tmp_path_factory):
    with app_host(tmp_path_factory.mktemp("dates_progress_downloads"), APP) as running:
        yield running


def test_a_date_picked_in_the_browser_reaches_python(open_page):
    page = open_page()
    field = page.get_by_placeholder("Birth date")
    field.fill("1990-05-17")
    field.press("Enter")
    page.locator("p.said", has_text="picked 1990-05-17").wait_for()
    # cleared: None
    page.locator(".vl-date-input .el-input__wrapper").hover()
    page.locator(".vl-date-input .el-input__clear, .vl-date-input .clear-icon").first.click()
    page.locator("p.said", has_text="picked None").wait_for()
    assert page.errors == []


def shown(page):
    return page.locator(".vl-progress .el-progress__text").inner_text()


@pytest.mark.parametrize("button, steps, end", [
    # each step of a handler on a worker thread, the last one past 100 kept at the end
    ("Work", ["20%", "40%", "60%", "80%", "100%"], "done"),
    ("Work async", ["0%", "30%", "70%"], "async done"),
])
def test_a_bar_moved_from_a_handler_shows_its_steps(open_page, button, steps, end):
    page = open_page()
    page.locator(".vl-progress").wait_for()
    # what the bar shows, each time it changes, kept by the page itself
    page.evaluate("""() => {
        window.seen = [];
        const text = () => document.querySelector('.vl-progress .el-progress__text').innerText;
        new MutationObserver(() => { const t = text(); if (window.seen.at(-1) !== t) window.seen.push(t); })
            .observe(document.querySelector('.vl-progress'), {subtree: true, childList: true, characterData: true});
    }""")
    page.get_by_role("button", name=button, exact=True).click()
    page.wait_for_function("t => window.seen.includes(t)", arg=end)
    settle(page)  # the handler's closing refresh has come too, and left the end as it was
    seen = page.evaluate("window.seen")
    assert [s for s in seen if s in steps] == [s for s in steps if s in seen]
    assert seen[-1] == end
    width = page.locator(".vl-progress .el-progress-bar__inner").evaluate("e => e.style.width")
    assert width == ("100%" if button == "Work" else "70%")
    assert page.errors == []


@pytest.mark.parametrize("button, name, content", [
    ("Get report", "report.txt", "the report\n"),
    ("Get rows", "rows.csv", "name,age\nAda,36\n"),
])
def test_a_download_saves_the_file_under_its_name(context, open_page, button, name, content):
    page = open_page()
    with page.expect_download() as got:
        page.get_by_role("button", name=button).click()
    download = got.value
    assert download.suggested_filename == name
    with open(download.path(), encoding="utf-8") as f:
        assert f.read() == content
    assert page.errors == []


def test_download_buttons_keep_the_gap_of_buttons_beside_them(open_page):
    page = open_page()
    boxes = [page.get_by_role("button", name=name, exact=True).bounding_box()
             for name in ("Work", "Work async", "Get report", "Get rows")]
    gaps = [right["x"] - (left["x"] + left["width"]) for left, right in zip(boxes, boxes[1:])]
    assert gaps[1] == gaps[2] == gaps[0] > 0
