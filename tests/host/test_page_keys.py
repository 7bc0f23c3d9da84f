"""Every server-side form of a page's name leads to the same page: the host's
page key and notification name, the page-name forms a tab may send, and the
keys the main API's page operations build."""
import pytest

from velmora import velstage as vs
from velmora.host import scripts, wire
from velmora.vl_core import main as core


@pytest.mark.parametrize("pagename", ["main", "about", "reports/daily", "a/b/c"])
def test_page_forms_agree(pagename, client):
    script = scripts.Script(pagename, f"{pagename}.py", None)
    key = script.key
    assert key == ("main" if pagename == "main" else "second_" + pagename.replace("/", "___"))
    for form in (key, script.notify_name, pagename):
        assert wire.normalise_page_name(form) == pagename
        assert core.page_key_of(form) == key
    record = client.cm.add_component("html", {"html": "x"})
    record["page"] = key
    vs.openpage(pagename, reload=True)  # deletes the records of the page's key
    assert record["id"] not in client.cm.components
    token = core.context_page.set(key)
    try:
        vs.reload_page()
    finally:
        core.context_page.reset(token)
    opened = [f["data"] for f in client.frames() if f.get("func") == "openpage"]
    assert [(o["pagename"], o["reload"]) for o in opened] == [(pagename, True), (pagename, True)]


def test_shared_pseudo_pages_are_the_menus_and_the_footers():
    from velmora.host import server
    assert server.MENU_PAGE in core.SHARED_PAGES
    assert core.SHARED_PAGES == ("second_system_custom_header", "second_system_custom_footer", "header_bar")
    # the header bar shows on every page too, but only these two keep the current page on an event
    assert server.MENU_PAGE in core.PSEUDO_PAGES
    assert core.PSEUDO_PAGES == ("second_system_custom_header", "second_system_custom_footer")
