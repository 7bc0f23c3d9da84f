"""The navigation sidebar in a real browser: it lists the pages of the app,
and a click opens the page and moves the highlight. The pages it opens hold
the main API's plug-in iframe and local-storage bridge, driven the same way."""

import pytest

from tests.browser.asking import click_until, settle

HIGHLIGHT = "rgb(242, 243, 245)"

APP = r'''
import velmora as vl
vl.vuetify('<h2 class="home">Home page</h2>')
'''

ABOUT = r"""'''
title: About us
order_name: 1
'''
import velmora as vl
vl.vuetify('<h2 class="about">About page</h2>')
"""

DAILY = r"""'''
title: Daily
'''
import velmora as vl
vl.vuetify('<h2 class="daily">Daily report</h2>')
"""

HIDDEN = r"""'''
hidden: true
'''
import velmora as vl
vl.vuetify('<h2>hidden</h2>')
"""

PLUGIN = r"""'''
title: Plug-in
order_name: 2
'''
import velmora as vl

seen = []
report = vl.vuetify('<p class="plugin-report">{{ data.text }}</p>', data={"text": "idle"})

def note(text):
    seen.append(text)
    report.text = " ".join(seen)

plug = vl.component(PLUGIN_HTML_PATH, height=120,
                    data={"greeting": "hi"}, handlers={"pong": lambda e: note(f"pong {e.value}"),
                                                       "forged": lambda e: note("forged")})

def ping():
    plug.postMessage("ping", value=7)

button = vl.vuetify('<button class="ping" \\@click="onserver(\'ping\')">ping</button>',
                    handlers={"ping": ping, "forged": lambda e: note("forged")})
vl.vuetify('<i class="ids" :data-plugin="data.plugin" :data-button="data.button"></i>',
           data={"plugin": plug.id, "button": button.id})
"""

# The plug-in page: shows what it is sent and answers a ping with a pong.
PLUGIN_HTML = r"""<!doctype html><meta charset="utf-8">
<p id="init">no data</p><p id="msgs"></p>
<script>
const id = new URLSearchParams(location.search).get('componentId');
window.addEventListener('message', (e) => {
  const m = e.data;
  if (m.msg === 'initial_data') {
    document.getElementById('init').textContent = 'init ' + m.data.greeting + ' for ' + m.componentId;
    return;
  }
  document.getElementById('msgs').textContent += m.msg + ':' + m.value + ' ';
  if (m.msg === 'ping') {
    window.parent.postMessage({componentId: id, type: 'event', key: 'pong', value: m.value}, '*');
  }
});
</script>
"""

STORAGE = r"""'''
title: Storage
order_name: 3
'''
import velmora as vl

view = vl.testit()
report = vl.vuetify('<p class="storage-report">{{ data.text }}</p>', data={"text": "idle"})

def show():
    report.text = repr(sorted(view.items()))

vl.vuetify('<button class="show-storage" \\@click="onserver(\'show\')">show</button>', handlers={"show": show})
"""


@pytest.fixture(scope="module")
def server(tmp_path_factory, app_host):
    """A host serving an app with a pages folder, its navigation menu on."""
    app_dir = tmp_path_factory.mktemp("sidebar_app")
    (app_dir / "plugin.html").write_text(PLUGIN_HTML)
    (app_dir / "pages" / "reports").mkdir(parents=True)
    (app_dir / "pages" / "reports" / "folder.yaml").write_text("alias: Reports\n")
    pages = {"about": ABOUT, "plugin": PLUGIN.replace("PLUGIN_HTML_PATH", repr(str(app_dir / "plugin.html"))),
             "storage": STORAGE, "secret": HIDDEN, "reports/daily": DAILY}
    with app_host(app_dir, APP, pages, menu=True) as running:
        yield running


def sidebar_rows(page):
    return page.locator("#left-sidebar-content .myitem")


def row(page, title):
    return sidebar_rows(page).filter(has_text=title)


def highlighted(page, title):
    return row(page, title).evaluate("el => el.style.backgroundColor")


def wait_highlighted(page, title):
    page.wait_for_function(f"el => el.style.backgroundColor === {HIGHLIGHT!r}",
                           arg=row(page, title).element_handle())


def go_to(page, title):
    """Open a page through its sidebar row; the pointer leaves the row after."""
    row(page, title).click()
    page.mouse.move(1000, 600)


def test_sidebar_lists_the_pages_and_a_click_opens_one(open_page):
    from playwright.sync_api import expect

    page = open_page()
    page.locator("h2.home").wait_for()
    # Home, the visible root pages by order, then the folder's pages in its
    # panel (the rows may be drawn over more than one frame: the list is
    # read until it is whole, and must then be exactly this)
    expect(sidebar_rows(page)).to_have_text(["Home", "About us", "Plug-in", "Storage", "Daily"],
                                            use_inner_text=True)
    header = page.locator("#left-sidebar-content .el-collapse-item__header")
    assert header.inner_text().strip() == "Reports"
    assert not row(page, "Daily").is_visible()  # the panel starts closed

    go_to(page, "About us")
    page.locator("h2.about").wait_for()
    assert page.evaluate("location.hash") == "#/about"
    wait_highlighted(page, "About us")
    assert not page.locator("h2.home").is_visible()

    header.click()
    row(page, "Daily").wait_for(state="visible")
    go_to(page, "Daily")
    page.locator("h2.daily").wait_for()
    assert page.evaluate("location.hash") == "#/reports/daily"
    wait_highlighted(page, "Daily")
    assert highlighted(page, "About us") in ("", "initial")

    go_to(page, "Home")
    page.locator("h2.home").wait_for(state="visible")
    assert page.evaluate("location.hash") in ("", "#/")
    assert page.errors == []


def wait_text(page, selector, text):
    page.wait_for_function(f"(document.querySelector({selector!r}) || {{}}).innerText === {text!r}")


def test_plugin_gets_its_data_and_messages_and_answers_only_for_itself(open_page):
    page = open_page()
    go_to(page, "Plug-in")
    page.locator("iframe.vl-plugin").wait_for()
    ids = page.locator("i.ids")
    plugin_id, button_id = ids.get_attribute("data-plugin"), ids.get_attribute("data-button")
    frame = page.frame_locator("iframe.vl-plugin")
    assert page.locator("iframe.vl-plugin").get_attribute("src").endswith(f"?componentId={plugin_id}")
    frame.locator("#init").filter(has_text=f"init hi for {plugin_id}").wait_for()

    page.locator("button.ping").click()
    frame.locator("#msgs").filter(has_text="ping:7").wait_for()
    wait_text(page, "p.plugin-report", "pong 7")

    # forged events: from the top page under the plug-in's id, and from the
    # plug-in page under another component's id
    page.evaluate("id => window.postMessage({componentId: id, type: 'event', key: 'forged'}, '*')", plugin_id)
    inner = page.frame(url=lambda u: "componentId=" in u)
    inner.evaluate("id => window.parent.postMessage({componentId: id, type: 'event', key: 'forged'}, '*')",
                   button_id)
    inner.evaluate("id => window.parent.postMessage({componentId: id, type: 'event', key: 'pong', value: 9}, '*')",
                   plugin_id)
    wait_text(page, "p.plugin-report", "pong 7 pong 9")
    settle(page)
    assert page.locator("p.plugin-report").inner_text() == "pong 7 pong 9"
    assert page.errors == []


def shows_storage(page, expected):
    """Ask the server for its mirror until it reads `expected` (reports and
    the request are handled on worker threads, in no fixed order)."""
    shown = f"document.querySelector('p.storage-report')?.innerText === {expected!r}"
    if not click_until(page, "button.show-storage", shown):
        assert page.locator("p.storage-report").inner_text() == expected


def test_local_storage_reaches_the_server_mirror(open_page):
    page = open_page()
    sidebar_rows(page).first.wait_for()
    page.evaluate("localStorage.clear(); localStorage.setItem('theme', 'dark')")
    go_to(page, "Storage")
    page.locator("button.show-storage").wait_for()
    shows_storage(page, "[('theme', 'dark')]")
    page.evaluate("localStorage.setItem('lang', 'fr')")
    shows_storage(page, "[('lang', 'fr'), ('theme', 'dark')]")
    page.evaluate("localStorage.removeItem('theme')")
    shows_storage(page, "[('lang', 'fr')]")
    page.evaluate("localStorage.clear()")
    shows_storage(page, "[]")
    assert page.errors == []


def test_a_folders_panel_stays_open_after_a_click_on_one_of_its_rows(open_page):
    page = open_page()
    page.locator("h2.home").wait_for()
    page.locator("#left-sidebar-content .el-collapse-item__header").click()
    row(page, "Daily").wait_for(state="visible")
    go_to(page, "Daily")
    page.locator("h2.daily").wait_for()
    wait_highlighted(page, "Daily")
    # the refresh after the click resends the sidebar: the panel the browser opened stays open
    settle(page)
    assert row(page, "Daily").is_visible()
    go_to(page, "Home")
    page.locator("h2.home").wait_for(state="visible")
    assert row(page, "Daily").is_visible()
    assert page.errors == []
