"""Widgets that a handler or the load hook of a pages-folder page makes show
on that page, whether the handler runs on a worker thread or on the loop,
for two tabs on two pages at once (each with its own page's namespace for
scoped styles), and on one page after another."""
import pytest

from tests.browser.asking import settle

APP = r'''
import velmora as vl
vl.vuetify('<h2 class="home">Home page</h2>')
'''

# A page of its own name (PAGE_NAME), with a handler of each kind.
PAGE = r"""
import time
import velmora as vl
import together

vl.text("on PAGE_NAME", css_class="here")


def made(kind):  # a widget, and a style scoped to this page that colours it
    vl.css(f".by-{kind} {{ color: rgb(0, 0, 255); }}", use_namespace=True)
    vl.text(f"made by {kind} on PAGE_NAME", css_class=f"by-{kind}")


def sync_click(event):
    made("sync")


def save_to_db(event):  # kept on the loop: its name says database
    made("inline")


async def async_click(event):
    made("async")


async def awaited(e):
    made("awaited")


@vl.thread
def later():
    made("job")


def job_click(event):
    later()  # a job of the handler's own, on another worker


def together_click(event):
    together.both.wait()  # the other tab's handler runs meanwhile
    vl.css(".made-together { color: rgb(0, 128, 0); }", use_namespace=True)
    vl.text(f"made together on PAGE_NAME in {vl.get_namespace()}", css_class="made-together")


def onPageLoad():
    vl.text("made on load of PAGE_NAME")


vl.button("sync", css_class="sync", onclick=sync_click)
vl.button("async", css_class="async", onclick=async_click)
vl.vuetify('<button class="inline" \\@click="onserver(\'go\')">inline</button>', handlers={"go": save_to_db})
vl.button("together", css_class="together", onclick=together_click)
vl.button("job", css_class="job", onclick=job_click)
vl.vuetify('<button class="awaited" \\@click="onserver(\'go\')">awaited</button>', handlers={"go": awaited})
"""

# Shared by every tab: page scripts run per tab, imported modules once.
TOGETHER = "import threading\nboth = threading.Barrier(2, timeout=25)\n"


@pytest.fixture(scope="module")
def server(tmp_path_factory, app_host):
    app_dir = tmp_path_factory.mktemp("handler_pages")
    (app_dir / "together.py").write_text(TOGETHER)
    pages = {name: PAGE.replace("PAGE_NAME", name) for name in ("second", "third")}
    with app_host(app_dir, APP, pages, menu=True) as running:
        yield running


def opened(open_page, name):
    page = open_page(f"/#/{name}")
    page.locator(".here", has_text=f"on {name}").wait_for()
    return page


def made_is_shown(page, text):
    page.get_by_text(text, exact=True).wait_for()  # visible, not merely held


@pytest.mark.parametrize("button, made", [
    ("sync", "made by sync"),        # on a worker thread
    ("async", "made by async"),      # a coroutine the button's own handler hands to the loop
    ("awaited", "made by awaited"),  # a coroutine handler the dispatcher awaits
    ("inline", "made by inline"),    # a synchronous one it keeps on the loop
    ("job", "made by job"),          # a vl.thread job a worker handler starts
])
def test_a_widget_a_handler_makes_shows_on_its_page(open_page, button, made):
    page = opened(open_page, "second")
    page.locator(f"button.{button}").click()
    made_is_shown(page, f"{made} on second")
    # with the style it scoped to its page in force
    page.wait_for_function("kind => getComputedStyle(document.querySelector('.by-' + kind)).color"
                           " === 'rgb(0, 0, 255)'", arg=button)
    assert page.errors == []


def test_a_widget_the_load_hook_makes_shows_on_its_page(open_page):
    page = opened(open_page, "second")
    made_is_shown(page, "made on load of second")
    assert page.errors == []


def test_two_tabs_on_two_pages_each_see_what_their_handler_made(open_page):
    tabs = {name: opened(open_page, name) for name in ("second", "third")}
    for tab in tabs.values():
        tab.locator("button.together").click()
    for name, tab in tabs.items():
        # its page's namespace, and its page-scoped style in force there
        made_is_shown(tab, f"made together on {name} in second_{name}")
        tab.wait_for_function("() => getComputedStyle(document.querySelector('.made-together')).color"
                              " === 'rgb(0, 128, 0)'")
    for name, tab in tabs.items():
        settle(tab)
        other = "third" if name == "second" else "second"
        assert tab.get_by_text(f"made together on {other}").count() == 0
        assert tab.errors == []


def test_one_tab_makes_widgets_on_one_page_then_another(open_page):
    page = opened(open_page, "second")
    page.locator("button.sync").click()
    made_is_shown(page, "made by sync on second")
    page.evaluate("location.hash = '#/third'")
    page.locator(".here", has_text="on third").wait_for()
    page.locator("button.sync:visible").click()
    made_is_shown(page, "made by sync on third")
    # the first page's widget stays on the first page
    assert not page.get_by_text("made by sync on second", exact=True).is_visible()
    page.evaluate("location.hash = '#/second'")
    made_is_shown(page, "made by sync on second")
    assert page.errors == []
