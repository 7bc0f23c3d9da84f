"""The libraries' components load with the templates that name them: each
draws with its code and its style sheet whichever part of the library it is
in, however the template names it, and the app's own style rules still win
over the sheets that arrive later."""
import pytest

APP = r'''
from velmora.vl_core.vuetify import vuetify

vuetify('<el-button class="lp-button">base</el-button>')
vuetify('<ElTag class="lp-tag">named the other way</ElTag>')
vuetify('<el-select class="lp-select" model-value="a"><el-option value="a" label="A"></el-option></el-select>',
        data={"_css": ".el-select__wrapper { background-color: rgb(1, 2, 3); }"})
vuetify('<el-table class="lp-table" :data="data.rows"><el-table-column prop="a" label="A"></el-table-column></el-table>',
        data={"rows": [{"a": "x1"}, {"a": "x2"}]})
vuetify('<el-huechooser class="lp-hue" model-value="#ff0000"></el-huechooser>')
vuetify('<div class="lp-loading" style="height: 40px" v-loading="true"></div>')
vuetify('<el-icon class="lp-icon"><Edit /></el-icon>')
vuetify('<span class="lp-dynamic"><component :is="data.icon"></component></span>', data={"icon": "Search"})
vuetify('<v-btn class="lp-vbtn">vuetify</v-btn>')
vuetify('<i class="bi bi-alarm lp-bi"></i>')
vuetify('<span class="lp-early">{{ ElMessage({ message: "said at once", customClass: "lp-said" }) && "" }}</span>')
'''


@pytest.fixture(scope="module")
def server(app_host, tmp_path_factory):
    with app_host(tmp_path_factory.mktemp("library_parts"), APP) as running:
        yield running


@pytest.mark.parametrize("selector, prop, value", [
    # in the main bundle, its sheet in the page's own
    ("button.lp-button", "display", "inline-flex"),
    ("span.lp-tag.el-tag", "display", "inline-flex"),
    # loaded by group with the tag's sheets; the app's rule of the same weight still wins
    (".lp-select .el-select__wrapper", "display", "flex"),
    (".lp-select .el-select__wrapper", "backgroundColor", "rgb(1, 2, 3)"),
    (".lp-table.el-table", "position", "relative"),
    # our own name for the color picker
    (".lp-hue.el-color-picker", "display", "inline-block"),
    # a directive
    (".lp-loading .el-loading-mask", "position", "absolute"),
    # Vuetify's components' sheet comes with its code
    ("button.lp-vbtn.v-btn", "display", "inline-grid"),
])
def test_a_component_draws_with_its_styles(open_page, selector, prop, value):
    page = open_page()
    page.wait_for_function(
        "([s, p, v]) => { const e = document.querySelector(s); return !!e && getComputedStyle(e)[p] === v; }",
        arg=[selector, prop, value])
    assert page.errors == []


def test_table_rows_and_icons_draw(open_page):
    page = open_page()
    page.locator(".lp-table .cell", has_text="x2").wait_for()
    # icons by tag and by name in the data, once the icon set is in
    page.locator(".lp-icon svg").wait_for()
    page.locator(".lp-dynamic svg").wait_for()
    assert page.errors == []


def test_a_message_asked_for_before_its_code_is_in_shows(open_page):
    page = open_page()
    # (the template's expression runs at each of its renders: one message or more)
    page.locator(".el-message.lp-said", has_text="said at once").first.wait_for()
    assert page.errors == []


def test_the_icon_fonts_come_with_a_page_that_names_their_classes(open_page):
    page = open_page()
    page.wait_for_function(
        "() => { const e = document.querySelector('i.lp-bi');"
        " return !!e && getComputedStyle(e, '::before').fontFamily.includes('bootstrap-icons'); }")
    assert page.errors == []


def test_the_chunks_a_library_part_imports_are_asked_for_with_it(open_page):
    page = open_page()
    page.locator(".lp-table .cell", has_text="x2").wait_for()
    page.locator(".lp-hue.el-color-picker").wait_for()
    page.locator(".lp-loading .el-loading-mask").wait_for()
    named = page.evaluate("window.__velmoraAssets.chunkImports")
    fetched = {name: (start, end, status) for name, start, end, status in page.evaluate(
        "performance.getEntriesByType('resource').map(e => [e.name.split('/static/').pop(), e.startTime,"
        " e.responseEnd, e.responseStatus])")}
    parts = {part: fetched[file] for part in named for file in fetched
             if file.split("/")[-1].startswith(part + "-") and file.endswith(".js")}
    assert {"elements-input", "elements-more", "elements-feedback", "rowwindow"} <= set(parts), sorted(parts)
    for part, (_, part_end, _) in parts.items():
        for file in named[part]:
            start, _, status = fetched[file]
            # asked for no later than the part itself came, not once the part had been read
            assert status == 200 and start <= part_end, (part, file, start, part_end)
    assert page.errors == []
