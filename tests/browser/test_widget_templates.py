"""A widget's template in a real browser: the names it has in scope (data,
options, onserver, invoke_js), the classes of its element, and a container
whose root element the template swaps on a data change, whose children
follow it into the new root."""
import pytest

APP = r'''
import velmora as vl
from velmora.vl_core.vuetify import vuetify

heard = []


def hear(event):
    heard.append(event.value)
    said.word = f"heard {heard[-1]}"


said = vuetify(
    '<p class="t-scope" :data-visible="String(options.visible)" '
    '\\@click="onserver(\'hear\', invoke_js(\'double\', 21))">{{ data.word }}</p>',
    data={"word": "hello", "double": "this.data.word.length + args[0] * 2"},
    handlers={"hear": hear}, css_class="t-extra")

box = vuetify('<div v-if="data.open" class="t-open" data-content="true"></div>'
              '<section v-else class="t-shut" data-content="true"></section>', data={"open": True})
with box:
    vl.text("inside", tag="span", css_class="t-kid")


def toggle(event):
    box.open = not box.open


vl.button("toggle", onclick=toggle, css_class="t-toggle")
'''


@pytest.fixture(scope="module")
def server(app_host, tmp_path_factory):
    with app_host(tmp_path_factory.mktemp("widget_templates"), APP) as running:
        yield running


@pytest.fixture
def page(open_page):
    page = open_page()
    page.locator(".t-kid").wait_for()
    return page


def test_a_template_has_its_data_options_and_calls_in_scope(page):
    scope = page.locator("p.t-scope")
    assert scope.inner_text() == "hello"
    assert scope.get_attribute("data-visible") == "true"
    scope.click()
    # invoke_js ran the data's script with the widget as this; onserver took its answer to the app
    page.locator("p.t-scope", has_text="heard 47").wait_for()
    assert page.errors == []


def test_a_widgets_element_carries_its_own_classes_then_the_nodes(page):
    own = page.locator("p.t-scope").evaluate("e => [e.id, [...e.classList]]")
    assert own[0].startswith("vl")
    assert own[1] == ["t-scope", "t-extra", "vl-node", "vl-kind-vuetify"]


def test_children_follow_the_root_the_template_swaps_to(page):
    for root in ("t-shut", "t-open", "t-shut"):
        page.click(".t-toggle")
        page.locator(f".{root} > .t-kid").wait_for()
        # the node's element is the new root, and the old one is gone with nothing left behind
        assert page.locator(f".{root}").evaluate("e => e.classList.contains('vl-node') && e.id.startsWith('vl')")
        assert page.locator(".t-kid").count() == 1
    assert page.errors == []
