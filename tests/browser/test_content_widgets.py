"""Content widgets in a real browser: widgets mounted in markdown slots, the
modal message box answering through "onclose", tag clicks, icons, images."""

import pytest

from tests.browser.asking import wait_report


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
vl.markdown("First paragraph.\n\nSecond paragraph.\n\n- one\n- two\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n"
            "Some `code` inline.", className="blocks")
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


def test_markdown_blocks_are_spaced_indented_and_ruled(open_page):
    page = open_page()
    page.wait_for_selector(".blocks table")
    style = page.evaluate("""() => {
        const md = document.querySelector('.blocks'), css = (sel, key) =>
            parseFloat(getComputedStyle(md.querySelector(sel))[key]);
        return {p: css('p', 'marginBottom'), ul: css('ul', 'paddingLeft'), td: css('td', 'paddingLeft'),
                border: css('td', 'borderTopWidth'), pre: parseFloat(getComputedStyle(document.querySelector('.vl-markdown pre')).paddingLeft),
                gap: md.querySelectorAll('p')[1].getBoundingClientRect().top
                     - md.querySelectorAll('p')[0].getBoundingClientRect().bottom,
                bullet: md.querySelector('li').getBoundingClientRect().left - md.getBoundingClientRect().left,
                last: css(':scope > :last-child', 'marginBottom')};
    }""")
    # two paragraphs stand apart, the list's bullets sit inside the text's box,
    # table cells have lines and room, code blocks (the first text's) have room
    assert style["p"] > 0 and style["gap"] > 4
    assert style["ul"] > 0 and style["bullet"] > 10
    assert style["td"] > 0 and style["border"] >= 1
    assert style["pre"] > 0
    # nothing added after the last block: consecutive one-line writes stay as tight as before
    assert style["last"] == 0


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

