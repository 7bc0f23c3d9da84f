"""The browser tab's title follows the page it shows: the page's title:
line, else its file's name, unless the app opened the page with a title."""
import pytest

APP = """'''
title: Home
'''
import velmora as vl
vl.text("home", css_class="home")
"""

SETTINGS = """'''
title: Settings
'''
import velmora as vl
vl.text("settings", css_class="settings")
vl.button("open plain", css_class="open-plain", onclick=lambda e: vl.openpage("plain", "Custom title"))
"""

PLAIN = """import velmora as vl
vl.text("plain", css_class="plain")
"""


@pytest.fixture(scope="module")
def server(app_host, tmp_path_factory):
    with app_host(tmp_path_factory.mktemp("titles_app"), APP, {"settings": SETTINGS, "plain": PLAIN},
                  menu=True) as running:
        yield running


def go_to(page, title):
    page.locator("#left-sidebar-content .myitem").filter(has_text=title).click()


def titled(page, title):
    page.wait_for_function(f"document.title === {title!r}")


def test_the_tab_title_follows_the_page(open_page):
    page = open_page()
    page.locator(".home").wait_for()
    titled(page, "Home")
    go_to(page, "Settings")
    page.locator(".settings").wait_for()
    titled(page, "Settings")
    go_to(page, "plain")
    page.locator(".plain").wait_for()
    titled(page, "plain")
    go_to(page, "Home")
    titled(page, "Home")
    assert page.errors == []


def test_a_title_the_app_opens_a_page_with_holds_for_that_page(open_page):
    page = open_page("/#/settings")
    page.locator(".settings").wait_for()
    titled(page, "Settings")
    page.locator("button.open-plain").click()
    page.locator(".plain").wait_for(state="visible")
    titled(page, "Custom title")
    go_to(page, "Home")
    titled(page, "Home")
    go_to(page, "plain")
    page.locator(".plain").wait_for(state="visible")
    titled(page, "Custom title")
    assert page.errors == []
