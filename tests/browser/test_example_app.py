"""The example app that ``./dev run`` serves, in a real browser: every page of
it opens without a render error, a console error or a failed page script,
and the main page's widgets answer a click."""
import pathlib

import pytest

from tests.browser.asking import settle

ROOT = pathlib.Path(__file__).resolve().parents[2]
EXAMPLES = ROOT / "examples"


def example_routes():
    """The hash route of every page script under examples/pages, and "" for the main page."""
    pages = EXAMPLES / "pages"
    return [""] + sorted(path.relative_to(pages).with_suffix("").as_posix() for path in pages.rglob("*.py"))


@pytest.fixture(scope="module")
def server(app_server, tmp_path_factory):
    """The host running examples/app.py as ``./dev run`` does, with its sidebar."""
    log_path = tmp_path_factory.mktemp("example_app") / "server.log"
    with app_server(EXAMPLES / "app.py", log_path, ROOT, menu=True) as running:
        yield running


def log_size(server):
    return len(server.log.read_text())


def script_failures(server, since):
    """What the host reported, after offset ``since`` of its log, of page
    scripts or handlers that raised (the browser shows those nowhere)."""
    text = server.log.read_text()[since:]
    return text if ("Traceback" in text or "failed" in text) else ""


def test_every_page_is_listed_in_the_sidebar_in_order(open_page):
    page = open_page()
    rows = page.locator("#left-sidebar-content .myitem")
    rows.nth(7).wait_for(state="attached")  # not just the first: they may be drawn over more than one frame
    titles = [t.strip() for t in rows.all_inner_texts()]
    assert titles[:8] == ["Home", "Inputs", "Layout", "Content", "Data", "State", "Messages", "About"]
    assert page.errors == []


@pytest.mark.parametrize("route", example_routes())
def test_page_renders_without_errors(open_page, server, route):
    since = log_size(server)
    page = open_page("/#/" + route if route else "/")
    # every page starts with a heading; wait for it, then for the code of its
    # charts and tables to be in and its load hook's answer to be drawn
    page.locator("h1, h2").filter(visible=True).first.wait_for()
    page.wait_for_load_state("networkidle")
    settle(page)
    errors = page.locator(".vl-error")
    assert errors.count() == 0, errors.all_inner_texts()
    assert page.errors == []
    assert script_failures(server, since) == ""


def wait_text(page, selector, text):
    page.wait_for_function(f"(document.querySelector({selector!r}) || {{}}).innerText === {text!r}")


def test_main_page_click_and_state_binding(open_page, server):
    since = log_size(server)
    page = open_page()
    page.locator(".welcome-button").click()
    wait_text(page, ".welcome-counter", "Clicked 1 time")

    # the slider writes the State; the text bound to it elsewhere follows
    runway = page.locator(".el-slider__runway").first
    box = runway.bounding_box()
    runway.click(position={"x": box["width"] - 1, "y": box["height"] / 2})
    wait_text(page, ".welcome-level", "100")

    page.locator(".el-select").first.click()
    page.locator(".el-select-dropdown__item", has_text="pear").click()
    wait_text(page, ".welcome-choice", "You chose pear.")
    assert page.errors == []
    assert script_failures(server, since) == ""


def test_inputs_page_reads_the_file_an_upload_stored(open_page, server, tmp_path):
    since = log_size(server)
    notes = tmp_path / "notes.txt"
    notes.write_bytes(b"one\ntwo\nthree\n")
    page = open_page("/#/inputs")
    page.locator(".vl_app_page:visible input[type=file]").set_input_files(str(notes))
    wait_text(page, ".inputs-last", "upload: notes.txt (14 bytes, 3 lines)")
    assert page.errors == []
    assert script_failures(server, since) == ""
