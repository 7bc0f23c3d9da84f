import json

from tests.browser.asking import record_sent, settle, wait_sent


def _counter(page):
    return page.locator("button.counter")


def test_widget_renders_and_click_reaches_python(open_page):
    page = open_page()
    button = _counter(page)
    button.wait_for()
    assert button.inner_text() == "press"
    # the child placed with `with card:` is mounted inside the card's content element
    assert page.locator(".box [data-content='true'] .inside").inner_text() == "in the card"
    # each component's own element (here the button itself) has its component id as id
    assert page.locator("button.counter.vl-node").get_attribute("id").startswith("vl")
    button.click()
    page.wait_for_function("document.querySelector('button.counter')?.innerText === 'clicked 1'")
    button.click()
    page.wait_for_function("document.querySelector('button.counter')?.innerText === 'clicked 2'")
    assert page.errors == []


def test_two_tabs_are_two_clients(open_page):
    a, b = open_page(), open_page()
    _counter(a).wait_for()
    _counter(b).wait_for()
    _counter(a).click()
    a.wait_for_function("document.querySelector('button.counter')?.innerText === 'clicked 1'")
    _counter(b).click()
    b.wait_for_function("document.querySelector('button.counter')?.innerText === 'clicked 1'")
    _counter(a).click()
    a.wait_for_function("document.querySelector('button.counter')?.innerText === 'clicked 2'")
    # b's counter lives in b's own copy of the script: one click, unaffected by
    # a's (whose handler and refresh are done, and whatever they sent b has come)
    settle(a)
    settle(b)
    assert _counter(b).inner_text() == "clicked 1"
    ids = [p.locator("button.counter.vl-node").get_attribute("id") for p in (a, b)]
    assert ids[0] != ids[1]


def test_malformed_frames_leave_the_tab_working(open_page, server):
    page = open_page()
    _counter(page).wait_for()
    cid = page.locator("button.counter.vl-node").get_attribute("id")
    bad = ["{not json", "[]", json.dumps({"type": "event", "id": "vl0", "key": "click"}),
           json.dumps({"type": "event", "id": cid, "key": 5}), json.dumps({"type": "open", "page": "main", "reload": "yes"}),
           json.dumps({"type": "event", "id": cid, "key": "click", "value": "x" * (2 << 20)})]
    page.evaluate("frames => frames.forEach(f => velmora.connection.ws.send(f))", bad)
    _counter(page).click()
    page.wait_for_function("document.querySelector('button.counter')?.innerText === 'clicked 1'")
    assert page.evaluate("velmora.store.connected") is True
    log = server.log.read_text()
    assert log.count("rejected frame") >= len(bad)


def test_openpage_and_navigation(open_page):
    page = open_page("/#/about")
    page.locator("h2.about").wait_for()
    assert page.locator("#second_about.vl_app_page h2.about").count() == 1
    page.evaluate("location.hash = '#/'")
    _counter(page).wait_for()
    assert page.locator(".page-main.vl_app_page button.counter").is_visible()
    assert not page.locator("h2.about").is_visible()
    assert page.errors == []


def _pages_module_built():
    import importlib.util
    try:
        return importlib.util.find_spec("velmora.vl_modules.pages") is not None
    except ImportError:
        return False


def test_page_loaded_notification_runs_the_page_hook(open_page):
    if not _pages_module_built():
        import pytest
        pytest.skip("velmora.vl_modules.pages is not built")
    page = open_page("/#/about")
    page.locator(".about-state", has_text="loaded 1").wait_for()
    # coming back is "activate", not a second load
    page.evaluate("location.hash = '#/'")
    _counter(page).wait_for()
    record_sent(page)
    page.evaluate("location.hash = '#/about'")
    page.locator("h2.about").wait_for()
    wait_sent(page, "frame.type === 'notify' && frame.msg === 'activate' && frame.pagename === 'about'")
    settle(page)
    assert page.locator(".about-state").inner_text() == "loaded 1"


def test_component_kinds(open_page):
    page = open_page("/#/kinds")
    page.locator(".sfc").wait_for()
    assert page.locator(".md-box strong").inner_text() == "bold"
    # a slot child is mounted in the element whose id is the slot's sec_id
    assert page.locator(".vl-kind-markdown span#here .in-slot").inner_text() == "slotted"
    assert page.locator(".when-true").is_visible()
    assert not page.locator(".when-false").is_visible()
    assert page.locator(".my-space .spaced").count() == 2
    assert page.locator(".my-space").evaluate("e => getComputedStyle(e).flexDirection") == "column"
    assert page.locator(".styled").evaluate("e => getComputedStyle(e).color") == "rgb(255, 0, 0)"
    assert page.locator(".css-data").evaluate("e => getComputedStyle(e).fontWeight") == "700"
    assert page.locator("span.classed.extra-class").count() == 1
    assert "mystery" in page.locator(".vl-kind-mystery.vl-placeholder").inner_text()
    # vue_file: fetchData() gives its data, relaybus.forwardData reaches the handler
    assert "n=3" in page.locator(".sfc").inner_text()
    assert page.locator(".sfc").evaluate("e => getComputedStyle(e).color") == "rgb(0, 0, 255)"
    page.click(".sfc-btn")
    page.locator(".sfc-state", has_text="pinged 3").wait_for()
    assert page.errors == []


def test_server_commands(open_page):
    page = open_page("/#/commands")
    page.locator("button.fire").wait_for()
    assert page.locator(".hideme").is_visible()
    page.click("button.fire")
    page.locator(".el-notification", has_text="notified").wait_for()
    page.locator(".el-message.my-toast", has_text="toasted").wait_for()
    page.wait_for_function("document.body.dataset.js === 'ran'")
    page.wait_for_function("document.body.dataset.refs === 'box5'")
    page.locator(".hideme").wait_for(state="hidden")
    page.click("button.go")
    page.locator("h2.about").wait_for()
    assert page.title() == "About!" and page.url.endswith("#/about")
    assert page.errors == []


def test_a_faulty_template_shows_its_error_in_its_place(open_page):
    page = open_page("/#/faults")
    page.locator("button.mend").wait_for()
    assert page.locator("p.before").is_visible() and page.locator("p.after").is_visible()
    errors = page.locator(".vl-error")
    assert errors.count() == 2
    assert "template error" in errors.nth(0).inner_text()
    assert "render error" in errors.nth(1).inner_text()
    # sent again with data it can render, the component draws itself
    page.click("button.mend")
    page.locator("p.broken", has_text="mended").wait_for()
    assert page.locator(".vl-error").count() == 1


def _scripts_loaded(page):
    return page.evaluate("performance.getEntriesByType('resource').map(e => e.name)"
                         ".filter(n => n.endsWith('.js')).map(n => n.split('/').pop())")


# The tab's idle-time prefetch (message and icon code, a while after the first
# frame) held back, so that what is loaded is what the page needed to be drawn,
# however long that took.
NO_IDLE_WORK = "window.requestIdleCallback = () => 0;"


def test_a_page_loads_only_the_code_it_uses(open_page):
    page = open_page(init_script=NO_IDLE_WORK)
    _counter(page).wait_for()
    page.wait_for_load_state("networkidle")
    loaded = _scripts_loaded(page)
    assert any(n.startswith("main-") for n in loaded)
    # no chart, markdown, audio or Vuetify component on this page: none of their code;
    # of Element Plus only the components it draws (a button, a card), in the main bundle
    assert not [n for n in loaded if n.startswith(("echarts-", "markdown-", "sonicast-", "vuetify"))], loaded
    assert not [n for n in loaded if n.startswith(("elements-input", "elements-more"))], loaded
    # nor the icon fonts' sheet: no icon class named
    sheets = page.evaluate("performance.getEntriesByType('resource').map(e => e.name)"
                           ".filter(n => n.endsWith('.css')).map(n => n.split('/').pop())")
    assert not [n for n in sheets if n.startswith("icons-")], sheets
    assert page.errors == []
