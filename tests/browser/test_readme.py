"""The README's first app, as a reader copies it: served by the host, it
greets the name typed in."""
import pathlib
import re

import pytest

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def first_app():
    blocks = re.findall(r"```python\n(.*?)```", README.read_text(), re.S)
    return next(block for block in blocks if "import velmora" in block)


@pytest.fixture(scope="module")
def server(app_host, tmp_path_factory):
    with app_host(tmp_path_factory.mktemp("readme_app"), first_app()) as running:
        yield running


def test_the_first_app_greets_the_name_typed_in(open_page):
    page = open_page()
    greeting = page.locator("p", has_text=re.compile("^(Hello|Nobody)"))
    assert greeting.inner_text() == "Nobody greeted yet."
    field = page.get_by_placeholder("Ada")
    field.fill("Grace")
    field.press("Tab")
    button = page.get_by_role("button", name="Greet")
    button.click()
    page.wait_for_function("document.body.innerText.includes('Hello, ')")
    if greeting.inner_text() == "Hello, stranger!":
        # the field's change and the click are handled on worker threads of
        # their own: a click right after typing may be handled first
        button.click()
        page.wait_for_function("document.body.innerText.includes('Hello, Grace!')")
    assert greeting.inner_text() == "Hello, Grace!"
    assert page.errors == []
