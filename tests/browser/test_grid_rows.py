"""vl.row, vl.col and vl.spacer in a real browser: they draw as the grid of
the component kit draws its own rows, columns and spacers (the same classes,
the same boxes for what they hold), without loading that kit; widgets in a
row are its direct DOM children and their events reach the app."""
import pytest

# The same layout twice: with the widgets, and with the kit's own grid tags
# (the reference: those templates load the kit).
LAYOUT = r'''
import velmora as vl
from velmora.vl_core.vuetify import vuetify

clicks = []


def clicked(event):
    clicks.append(1)
    counter.value = f"clicks {len(clicks)}"


def kit_row(dense=False, **kwargs):
    return vuetify('<v-row :dense="data.dense" data-content="true"></v-row>', data={"dense": dense}, **kwargs)


def kit_col(cols=None, **kwargs):
    return vuetify('<v-col :cols="data.cols" data-content="true"></v-col>', data={"cols": cols}, **kwargs)


def kit_spacer():
    return vuetify("<v-spacer></v-spacer>", data={}, with_context=False)


row, col, spacer = (kit_row, kit_col, kit_spacer) if KIT else (vl.row, vl.col, vl.spacer)

with row(css_class="g-plain"):
    for i in range(3):
        vl.button(f"press {i}", onclick=clicked, css_class="g-button")
with row(dense=True, css_class="g-dense"):
    with col(cols=6, css_class="g-half"):
        vl.text("half", tag="span")
    with col(cols="auto", css_class="g-auto"):
        vl.text("auto", tag="span")
    with col(css_class="g-rest"):
        vl.text("rest", tag="span")
with row(css_class="g-spaced"):
    vl.text("left", tag="span", css_class="g-left")
    spacer()
    vl.text("right", tag="span", css_class="g-right")
counter = vl.text("clicks 0", tag="p", css_class="g-counter")
'''

MARKS = [".g-plain", ".g-dense", ".g-spaced", ".g-half", ".g-auto", ".g-rest", ".g-button", ".g-left", ".g-right",
         ".g-spaced > .v-spacer"]

DRAWN = """marks => marks.flatMap(m => [...document.querySelectorAll(m)].map(e => {
  const r = e.getBoundingClientRect();
  const kit = [...e.classList].filter(c => /^v-(row|col|spacer)/.test(c)).sort();
  return [m, kit, Math.round(r.left * 2) / 2, Math.round(r.top * 2) / 2,
          Math.round(r.width * 2) / 2, Math.round(r.height * 2) / 2];
}))"""


@pytest.fixture(scope="module")
def server(app_host, tmp_path_factory):
    pages = {"kit": "KIT = True\n" + LAYOUT}
    with app_host(tmp_path_factory.mktemp("grid_rows"), "KIT = False\n" + LAYOUT, pages) as running:
        yield running


def drawn(browser, server, path):
    ctx = browser.new_context(viewport={"width": 1000, "height": 800})
    ctx.set_default_timeout(30_000)
    page = ctx.new_page()
    page.errors = []
    page.on("pageerror", lambda e: page.errors.append(str(e)))
    page.goto(server.url.rstrip("/") + path)
    page.wait_for_selector(".g-right")
    page.wait_for_selector(".g-counter")
    page.wait_for_function("() => document.fonts.status === 'loaded'")
    return page, page.evaluate(DRAWN, MARKS)


@pytest.fixture(scope="module")
def pages(browser, server):
    own, kit = drawn(browser, server, "/"), drawn(browser, server, "/#/kit")
    yield own, kit
    for page, _ in (own, kit):
        page.context.close()


def test_rows_columns_and_spacers_draw_as_the_kits_own_without_loading_it(pages):
    (own, own_boxes), (kit, kit_boxes) = pages
    assert len(own_boxes) == len(MARKS) + 2  # three buttons
    assert own_boxes == kit_boxes
    assert own.evaluate("typeof window.Vuetify") == "undefined"
    assert kit.evaluate("typeof window.Vuetify.createVuetify") == "function"
    assert own.errors == [] and kit.errors == []


@pytest.mark.parametrize("container, kids", [(".g-plain", ".g-button"), (".g-dense", ".v-col"),
                                             (".g-spaced", ".g-left, .v-spacer, .g-right")])
def test_a_rows_widgets_are_its_direct_children(pages, container, kids):
    (own, _), _ = pages
    parents = own.eval_on_selector_all(kids, "(els, c) => els.map(e => e.parentElement === document.querySelector(c))",
                                       container)
    assert parents and all(parents), parents


def test_a_click_in_a_row_reaches_the_app(pages):
    (own, _), _ = pages
    for n in (1, 2):
        own.locator(".g-button").nth(n).click()
        own.wait_for_function("n => document.querySelector('.g-counter').textContent.trim() === 'clicks ' + n", arg=n)
