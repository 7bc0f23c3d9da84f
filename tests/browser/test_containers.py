"""Container widgets in a real browser: each child is mounted as a direct DOM
child of its container or slot (no element of the front end's own in
between), so the kit's styles that select direct children apply: a button
group's buttons are joined in one row (or one column)."""
import pytest

APP = r'''
import velmora as vl

with vl.button_group():
    for i in range(3):
        vl.button(f"row {i}", css_class="in-row")
with vl.button_group(direction="vertical"):
    for i in range(3):
        vl.button(f"column {i}", css_class="in-column")

with vl.space():
    for i in range(2):
        vl.button(f"spaced {i}", css_class="kid kid-space")
left, right = vl.columns(2)
with left:
    vl.button("left", css_class="kid kid-columns")
with right:
    vl.button("right", css_class="kid kid-columns")
for cell in vl.grid(1, 2):
    with cell:
        vl.button("cell", css_class="kid kid-grid")
first, second = vl.tabs(["One", "Two"])
with first:
    vl.button("tab", css_class="kid kid-tabs")
folds = vl.collapse(items=["Fold"], accordion=True)
with folds.items[0].content:
    vl.button("fold", css_class="kid kid-collapse")
slides = vl.carousel(items=2, width="300px", height="80px")
with slides.items[0]:
    vl.button("slide", css_class="kid kid-carousel")
card = vl.card()
with card.header:
    vl.button("head", css_class="kid kid-card-header")
with card:
    vl.button("body", css_class="kid kid-card")
for pane in vl.panes(2, labels=["A", "B"]):
    with pane:
        vl.button("pane", css_class="kid kid-panes")
top, bottom = vl.splitter(2, height="120px")
with top:
    vl.button("split", css_class="kid kid-splitter")
vl.breadcrumb(items=[{"name": "home"}, {"name": "here"}])
vl.descriptions(title="facts", items=[("a", "1"), ("b", "2")])
'''

# A page drawn with Vuetify's components (its code loads only for such a page).
WITH_VUETIFY = r'''
import velmora as vl
with vl.button_group():
    vl.vuetify('<v-btn class="vbtn">vuetify button</v-btn>')
'''

KINDS = ["space", "columns", "grid", "tabs", "collapse", "carousel", "card-header", "card", "panes", "splitter"]


@pytest.fixture(scope="module")
def server(app_host, tmp_path_factory):
    with app_host(tmp_path_factory.mktemp("containers_app"), APP, {"vuetify": WITH_VUETIFY}) as running:
        yield running


@pytest.fixture(scope="module")
def page(browser, server):
    ctx = browser.new_context(viewport={"width": 1200, "height": 900})
    ctx.set_default_timeout(10_000)
    page = ctx.new_page()
    page.errors = []
    page.on("pageerror", lambda e: page.errors.append(str(e)))
    page.goto(server.url)
    page.wait_for_selector("button.kid-splitter")
    page.wait_for_selector(".el-descriptions")
    yield page
    ctx.close()


def boxes(page, selector):
    return page.eval_on_selector_all(selector, "els => els.map(e => e.getBoundingClientRect().toJSON())")


def test_a_button_groups_buttons_are_joined_in_one_row(page):
    assert page.eval_on_selector_all(
        "button.in-row", "els => els.map(e => e.parentElement.classList.contains('el-button-group'))") == [True] * 3
    row = boxes(page, "button.in-row")
    assert len(row) == 3
    for a, b in zip(row, row[1:]):
        assert abs(a["top"] - b["top"]) < 1 and abs(a["bottom"] - b["bottom"]) < 1
        assert abs(a["right"] - b["left"]) <= 1.5, (a, b)


def test_a_vertical_button_groups_buttons_are_joined_in_one_column(page):
    column = boxes(page, "button.in-column")
    assert len(column) == 3
    for a, b in zip(column, column[1:]):
        assert abs(a["left"] - b["left"]) < 1
        assert abs(a["bottom"] - b["top"]) <= 1.5, (a, b)


@pytest.mark.parametrize("kind", KINDS)
def test_children_are_direct_children_of_their_slot(page, kind):
    kids = page.eval_on_selector_all(f"button.kid-{kind}", """els => els.map(e => ({
        id: e.id, own: e.classList.contains('vl-node'),
        parentIsNode: e.parentElement.hasAttribute('data-vl-wrapper'),
        container: e.parentElement.closest('.vl-node') && e.parentElement.closest('.vl-node').id,
    }))""")
    assert kids, f"no child of the {kind} is drawn"
    for kid in kids:
        assert kid["id"].startswith("vl") and kid["own"], kid
        assert not kid["parentIsNode"], kid
        assert kid["container"] and kid["container"] != kid["id"], kid


def test_components_that_draw_their_own_items_show_them(page):
    assert page.locator(".el-breadcrumb.vl-node .el-breadcrumb__item").count() == 2
    assert "facts" in page.locator(".el-descriptions.vl-node").inner_text()
    assert page.errors == []


def scripts_loaded(page):
    return page.evaluate("performance.getEntriesByType('resource').map(e => e.name)"
                         ".filter(n => n.endsWith('.js')).map(n => n.split('/').pop())")


def test_vuetify_loads_for_the_first_template_that_names_it(page):
    assert not [n for n in scripts_loaded(page) if n.startswith("vuetify")]
    page.evaluate("location.hash = '#/vuetify'")
    button = page.locator("button.vbtn")
    button.wait_for()
    assert "v-btn" in button.get_attribute("class") and "vl-node" in button.get_attribute("class")
    assert button.evaluate("b => b.parentElement.classList.contains('el-button-group')")
    assert [n for n in scripts_loaded(page) if n.startswith("vuetify")]
    assert page.evaluate("typeof window.Vuetify.createVuetify") == "function"
    page.evaluate("location.hash = '#/'")
    page.wait_for_selector("button.kid-splitter")
    assert page.errors == []
