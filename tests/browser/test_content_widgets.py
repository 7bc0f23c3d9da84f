"""Content widgets in a real browser: widgets mounted in markdown slots, the
modal message box answering through "onclose", tag clicks, icons, images."""

import pytest


APP = r'''
import io
import velmora as vl

report = vl.vuetify('<p class="report">{{ data.text }}</p>', data={"text": "idle"})

def show(text):
    report.text = text

page = vl.markdown("Total: {slot#total} and a tip {slot#t#the tip}.\n\n```\n{slot}\n```\n")
with page.slot("total"):
    vl.tag("forty-two", onclick=lambda e: show("tag clicked"))
vl.write("## Heading", "written")
vl.icon("edit")
vl.icon("bi-house", class_name="house-icon")
vl.image(io.BytesIO(b"not a picture"), error="no picture here")

def answered(e):
    show(f"answer {e.value}")

def ask():
    vl.modalnote("Sure?", "Really do it?", "confirm", answered)

vl.vuetify('<button class="ask" \\@click="onserver(\'ask\')">ask</button>', handlers={"ask": ask})
'''


@pytest.fixture(scope="module")
def server(app_host, tmp_path_factory):
    """A host serving the content widget app (replaces the shared app for this module)."""
    with app_host(tmp_path_factory.mktemp("content_app"), APP) as running:
        yield running


def wait_report(page, text):
    page.wait_for_function(f"document.querySelector('p.report').innerText === {text!r}")


def test_slot_spans_render_and_hold_their_widgets(open_page):
    page = open_page()
    page.wait_for_selector(".vl-markdown")
    assert page.locator(".vl-markdown span#t[data-tip='the tip']").count() == 1
    assert "{slot}" in page.locator(".vl-markdown pre").inner_text(), "fenced code stays literal"
    page.wait_for_selector("span#total .mytag")
    page.locator("span#total .mytag").click()
    wait_report(page, "tag clicked")


def test_write_icons_and_image(open_page):
    page = open_page()
    page.wait_for_selector(".vl-markdown h2")
    assert "Heading written" in page.locator(".vl-markdown h2").inner_text()
    page.wait_for_selector("i.bi.bi-house.house-icon")
    page.wait_for_selector(".el-icon svg")
    page.wait_for_selector("text=no picture here")


def test_confirmation_answer_reaches_the_callback(open_page):
    page = open_page()
    page.locator("button.ask").click()
    page.wait_for_selector(".el-message-box")
    assert "Really do it?" in page.locator(".el-message-box").inner_text()
    page.locator(".el-message-box button:has-text('OK')").click()
    wait_report(page, "answer True")
    page.locator("button.ask").click()
    page.locator(".el-message-box button:has-text('Cancel')").click()
    wait_report(page, "answer False")
    assert page.errors == []

