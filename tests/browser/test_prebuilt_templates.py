"""The package's own widgets draw with the templates the build compiled; only
an app's own template is compiled in the browser, and both draw and act."""
import pytest

from tests.browser.asking import wait_report

APP = r'''
import velmora as vl

report = vl.vuetify('<p class="report">{{ data.text }}</p>', data={"text": "idle"})
vl.button("Press", onclick=lambda e: setattr(report, "text", "pressed"), css_class="pb-press")
vl.text("a text", tag="span", css_class="pb-text")
with vl.row():
    vl.input("Field", value="typed", onchange=lambda e: setattr(report, "text", f"field {e.value}"))
    vl.slider("Level", value=5)
    vl.pickfield(["red", "green"], value="red")
    vl.checkbox("Option", checked=True)
vl.table([{"name": "one", "n": 1}, {"name": "two", "n": 2}])
'''


@pytest.fixture(scope="module")
def server(app_host, tmp_path_factory):
    with app_host(tmp_path_factory.mktemp("prebuilt_templates"), APP) as running:
        yield running


def test_only_the_apps_own_template_is_compiled_in_the_browser(open_page):
    page = open_page()
    for shown in (".pb-press", ".pb-text", ".el-input input", ".el-slider", ".el-select", ".el-checkbox",
                  ".el-table__body tr"):
        page.locator(shown).first.wait_for()
    assert page.evaluate("[...velmora.compiledHere]") == ['<p class="report">{{ data.text }}</p>']
    page.click(".pb-press")
    wait_report(page, "pressed")
    page.locator(".el-input input").fill("changed")
    page.locator(".el-input input").press("Enter")
    page.locator(".el-input input").blur()
    wait_report(page, "field changed")
    assert page.errors == []
