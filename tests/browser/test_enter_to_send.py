"""A text field's Enter as a chat's "send": each press hands the handler the
text typed, the field the handler clears stays clear, and leaving the field
sends nothing."""
import pytest

from tests.browser.asking import settle

APP = r'''
import velmora as vl

log = vl.State(lines="")
vl.text(log.lines, tag="pre", css_class="log")


def send(event):
    log.lines = log.lines.value + f"[{event.value}]"
    message.value = ""


message = vl.input("Message", placeholder="say something", onenter=send)
vl.button("Elsewhere")
'''


@pytest.fixture(scope="module")
def server(app_host, tmp_path_factory):
    with app_host(tmp_path_factory.mktemp("enter_app"), APP) as running:
        yield running


def test_enter_sends_the_text_typed_and_leaving_the_field_does_not(open_page):
    page = open_page()
    field = page.get_by_placeholder("say something")
    sent = ""
    for word in ("one", "two", "three"):
        field.fill(word)
        field.press("Enter")
        sent += f"[{word}]"
        page.wait_for_function("sent => document.querySelector('pre.log')?.innerText === sent", arg=sent)
        page.wait_for_function("document.querySelector('.vl-input input').value === ''")
    field.fill("draft")
    page.get_by_role("button", name="Elsewhere").click()  # the field's change, no Enter
    settle(page)
    assert page.locator("pre.log").inner_text() == "[one][two][three]"
    assert field.input_value() == "draft"
    assert page.errors == []
