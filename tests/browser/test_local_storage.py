"""vl.localStorage() in a real browser: it is the tab's window.localStorage,
so what a handler stores is in the browser and is read again after F5, and
what the page's scripts or another tab store reaches the server."""
import pytest

from tests.browser.asking import click_until

APP = r'''
import velmora as vl

prefs = vl.localStorage()
vl.text(f"at start: {sorted(prefs.items())}", css_class="at-start")
shown = vl.text("idle", css_class="shown")

def save(event):
    prefs["theme"] = "dark"
    prefs["lang"] = "fr"
    del prefs["lang"]
    shown.value = "saved"

def show(event):
    shown.value = str(sorted(vl.localStorage().items()))

def wipe(event):
    prefs.clear()
    shown.value = "wiped"

vl.button("save", onclick=save, css_class="save")
vl.button("show", onclick=show, css_class="show")
vl.button("wipe", onclick=wipe, css_class="wipe")
'''


@pytest.fixture(scope="module")
def server(app_host, tmp_path_factory):
    with app_host(tmp_path_factory.mktemp("local_storage_app"), APP) as running:
        yield running


def text_is(page, css_class, text):
    page.wait_for_function(
        f"(document.querySelector('.{css_class}') || {{}}).innerText === {text!r}")


def shows(page, text):
    """Asks the server for the tab's storage until it reads ``text``."""
    if not click_until(page, "button.show", f"document.querySelector('.shown')?.innerText === {text!r}"):
        assert page.locator(".shown").inner_text() == text


def test_what_a_handler_stores_is_in_the_browser_and_outlives_a_reload(open_page):
    page = open_page()
    text_is(page, "at-start", "at start: []")
    page.locator("button.save").click()
    text_is(page, "shown", "saved")
    page.wait_for_function("localStorage.getItem('theme') === 'dark'")
    assert page.evaluate("localStorage.getItem('lang')") is None
    page.reload()
    text_is(page, "at-start", "at start: [('theme', 'dark')]")
    page.locator("button.wipe").click()
    text_is(page, "shown", "wiped")
    page.wait_for_function("localStorage.length === 0")
    page.reload()
    text_is(page, "at-start", "at start: []")
    assert page.errors == []


def test_what_the_page_or_another_tab_stores_reaches_the_server(open_page):
    page = open_page()
    text_is(page, "at-start", "at start: []")
    page.evaluate("localStorage.setItem('from', 'page')")
    shows(page, "[('from', 'page')]")
    other = open_page()
    text_is(other, "at-start", "at start: [('from', 'page')]")
    other.evaluate("localStorage.setItem('from', 'other tab'); localStorage.setItem('x', '1')")
    shows(page, "[('from', 'other tab'), ('x', '1')]")
    page.evaluate("localStorage.clear()")
    shows(other, "[]")
    assert page.errors == [] and other.errors == []
