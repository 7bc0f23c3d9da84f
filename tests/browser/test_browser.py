import json


def _counter(page):
    return page.locator("button.counter")


def test_widget_renders_and_click_reaches_python(open_page):
    page = open_page()
    button = _counter(page)
    button.wait_for()
    assert button.inner_text() == "press"
    # the child placed with `with card:` is mounted inside the card's content element
    assert page.locator(".box [data-content='true'] .inside").inner_text() == "in the card"
    # each component sits in an element whose id is its component id
    assert page.locator(".vl-node:has(> button.counter)").get_attribute("id").startswith("vl")
    button.click()
    page.wait_for_function("document.querySelector('button.counter').innerText === 'clicked 1'")
    button.click()
    page.wait_for_function("document.querySelector('button.counter').innerText === 'clicked 2'")
    assert page.errors == []


def test_two_tabs_are_two_clients(open_page):
    a, b = open_page(), open_page()
    _counter(a).wait_for()
    _counter(b).wait_for()
    _counter(a).click()
    a.wait_for_function("document.querySelector('button.counter').innerText === 'clicked 1'")
    _counter(b).click()
    b.wait_for_function("document.querySelector('button.counter').innerText === 'clicked 1'")
    _counter(a).click()
    a.wait_for_function("document.querySelector('button.counter').innerText === 'clicked 2'")
    # b's counter lives in b's own copy of the script: one click, unaffected by a's
    b.wait_for_timeout(300)
    assert _counter(b).inner_text() == "clicked 1"
    ids = [p.locator(".vl-node:has(> button.counter)").get_attribute("id") for p in (a, b)]
    assert ids[0] != ids[1]


def test_malformed_frames_leave_the_tab_working(open_page, server):
    page = open_page()
    _counter(page).wait_for()
    cid = page.locator(".vl-node:has(> button.counter)").get_attribute("id")
    bad = ["{not json", "[]", json.dumps({"type": "event", "id": "vl0", "key": "click"}),
           json.dumps({"type": "event", "id": cid, "key": 5}), json.dumps({"type": "open", "page": "../x"}),
           json.dumps({"type": "event", "id": cid, "key": "click", "value": "x" * (2 << 20)})]
    page.evaluate("frames => frames.forEach(f => velmora.connection.ws.send(f))", bad)
    _counter(page).click()
    page.wait_for_function("document.querySelector('button.counter').innerText === 'clicked 1'")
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
