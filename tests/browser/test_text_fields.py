"""Text fields the app answers: Enter as a chat's "send" (each press hands the
handler the text typed, the field the handler clears stays clear, leaving
the field sends nothing), and a field or a slider that the app sets back to
the value it first had once the user changed it; a password field whose eye
shows the text typed."""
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
once = vl.input("Once", placeholder="cleared", onchange=lambda e: setattr(once, "value", ""))
locked = vl.slider(value=3, min=0, max=10, onchange=lambda e: setattr(locked, "value", 3))
secret = vl.input("Password", placeholder="password", type="password", show_password=True)
hidden = vl.input("Pin", placeholder="pin", type="password")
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


def test_a_field_and_a_slider_the_app_sets_back_show_it(open_page):
    page = open_page()
    field = page.get_by_placeholder("cleared")
    for word in ("first", "second"):
        field.fill(word)
        field.press("Enter")
        page.wait_for_function("document.querySelector('input[placeholder=cleared]').value === ''")
    slider = page.locator(".el-slider__runway")
    box = slider.bounding_box()
    page.mouse.click(box["x"] + box["width"] * 0.9, box["y"] + box["height"] / 2)
    page.wait_for_function("document.querySelector('.el-slider__button-wrapper').getAttribute('aria-valuenow') === '3'"
                           " && document.querySelector('.el-slider__bar').style.width === '30%'")
    settle(page)
    assert page.locator(".el-slider__button-wrapper").get_attribute("aria-valuenow") == "3"
    assert page.errors == []


def test_a_password_field_hides_the_text_and_its_eye_shows_it(open_page):
    page = open_page()
    secret, pin = page.get_by_placeholder("password"), page.get_by_placeholder("pin")
    secret.fill("s3cret")
    assert secret.get_attribute("type") == "password" and pin.get_attribute("type") == "password"
    # only the field that asks for it has the eye
    page.locator(".el-input__password").click()
    page.wait_for_function("document.querySelector('input[placeholder=password]').type === 'text'")
    assert secret.input_value() == "s3cret"
    assert page.locator(".el-input__password").count() == 1
    assert page.errors == []
