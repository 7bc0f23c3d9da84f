"""A tab's handlers run in the order its events came: a name typed and the
button clicked at once, the click's handler reads the name just typed."""
import pytest

APP = r'''
import velmora as vl

name = vl.input("Your name", placeholder="Ada")
greeting = vl.text("0: nobody", tag="p")
clicks = []


def on_click(event):
    clicks.append(1)
    greeting.value = f"{len(clicks)}: Hello, {name.value}!"


vl.button("Greet", type="primary", onclick=on_click)
'''


@pytest.fixture(scope="module")
def server(app_host, tmp_path_factory):
    with app_host(tmp_path_factory.mktemp("quick_handlers_app"), APP) as running:
        yield running


def test_a_click_right_after_typing_reads_the_name_typed(open_page):
    page = open_page()
    field = page.get_by_placeholder("Ada")
    button = page.get_by_role("button", name="Greet")
    greeting = page.locator("p", has_text=": ")
    greeting.wait_for()
    shown = []
    for i in range(1, 16):
        field.fill(f"name{i}")
        button.click()  # the field's change goes first, as the click takes the focus
        page.wait_for_function("n => [...document.querySelectorAll('p')].some(p => p.innerText.startsWith(n))",
                               arg=f"{i}: ")
        shown.append(greeting.inner_text())
    assert shown == [f"{i}: Hello, name{i}!" for i in range(1, 16)]
    assert page.errors == []
