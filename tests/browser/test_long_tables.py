"""Long tables in a real browser: only the rows in view are drawn, yet every
row can be reached by scrolling (the page's or the table's own), and the
selection, the current row, sorting, stripes and row clicks act on all rows;
a box ticked while the first rows are still coming stays ticked."""
import re

import pytest

from tests.browser.asking import settle

ROWS = 3000

APP = f'''
import pandas as pd
import velmora as vl

report = vl.vuetify('<p class="report">{{{{ data.text }}}}</p>', data={{"text": "idle"}})

def show(text):
    report.text = text

frame = pd.DataFrame({{"n": range({ROWS}), "name": [f"row {{i}}" for i in range({ROWS})]}})
boxed = vl.table(frame, height=300, stripe=True, css_class="boxed")
big = vl.table(frame, highlight_current_row=True, show_selection=True, stripe=True,
               columns=[{{"prop": "n", "label": "n", "sortable": True}}, {{"prop": "name", "label": "name"}}],
               onrowclick=lambda e: show(f"clicked {{e.value['name']}}"))

buttons = {{"current": lambda: big.setCurrent(2500), "all": lambda: big.toggleAllSelection(),
           "poke": lambda: show("poked")}}
for key, fn in buttons.items():
    vl.vuetify(f'<button class="do-{{key}}" \\\\@click="onserver(\\'{{key}}\\')">{{key}}</button>', handlers={{key: fn}})
'''

HUGE = '''
import velmora as vl
vl.table([{"n": i, "name": f"row {i}", "x": i * 0.5} for i in range(100_000)])
'''


@pytest.fixture(scope="module")
def server(app_host, tmp_path_factory):
    with app_host(tmp_path_factory.mktemp("long_tables_app"), APP, pages={"huge": HUGE}) as running:
        yield running


def opened(open_page, path="/"):
    """A new tab on ``path``, once its first table rows are drawn."""
    tab = open_page(path)
    tab.wait_for_selector(".el-table__body tr.el-table__row:visible", timeout=60_000)
    return tab


@pytest.fixture
def page(open_page):
    return opened(open_page)


def table(page, nth):
    return page.locator(".el-table").nth(nth)


def drawn(page, nth):
    """The numbers in the "n" column of the rows drawn, top to bottom."""
    column = 1 if nth == 0 else 2
    return [int(t) for t in table(page, nth).locator(f"tr.el-table__row td:nth-child({column})").all_inner_texts()]


def row_of(page, nth, n):
    return table(page, nth).locator("tr.el-table__row").filter(
        has=page.locator(f"td:nth-child({1 if nth == 0 else 2})", has_text=re.compile(rf"^\s*{n}\s*$")))


def report(page, text):
    page.wait_for_function(f"document.querySelector('.report')?.textContent === {text!r}")


# The element that scrolls the table: the nearest ancestor that scrolls.
SCROLL_BY = """(table, dy) => {
    let e = table.parentElement;
    while (e && !(e.scrollHeight > e.clientHeight && /auto|scroll/.test(getComputedStyle(e).overflowY))) {
        e = e.parentElement;
    }
    (e || document.scrollingElement).scrollBy(0, dy);
}"""

# How far row n of a table is from being drawn: null once it is drawn, else
# the scroll that brings it near, from the first row drawn and the row
# height. Read in one go in the page: the rows are drawn again whenever the
# window moves, so rows measured one call after another may be gone between.
DISTANCE_TO = """(table, [column, n]) => {
    const rows = [...table.querySelectorAll('tr.el-table__row')];
    const number = (tr) => Number(tr.querySelector(`td:nth-child(${column})`).textContent.trim());
    if (rows.some((tr) => number(tr) === n)) return null;
    if (rows.length < 2) return 0;
    const top = rows[0].getBoundingClientRect().top;
    const height = rows[1].getBoundingClientRect().top - top;
    return (n - number(rows[0])) * height + top - 200;
}"""

# Resolves once the page has drawn two more frames: the window of rows
# follows a scroll in the frame after it.
NEXT_FRAMES = "() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)))"


def scroll_to_row(page, n, nth=1):
    """Scrolls what holds the table until its row ``n`` is drawn and in view."""
    column = 1 if nth == 0 else 2
    for _ in range(40):
        dy = table(page, nth).evaluate(DISTANCE_TO, [column, n])
        if dy is None:
            row_of(page, nth, n).scroll_into_view_if_needed()
            page.evaluate(NEXT_FRAMES)
            return
        table(page, nth).evaluate(SCROLL_BY, dy)
        page.evaluate(NEXT_FRAMES)
    pytest.fail(f"row {n} never drawn; drawn: {drawn(page, nth)[:3]}...")


# True once the rows a table draws are the ones it drew the frame before (polled each frame).
STEADY = """([nth, column]) => {
    const cells = document.querySelectorAll('.el-table')[nth].querySelectorAll(`tr.el-table__row td:nth-child(${column})`);
    const now = [...cells].map((td) => td.textContent.trim()).join(' ');
    const steady = now !== '' && window.__drawnBefore === now;
    window.__drawnBefore = now;
    return steady;
}"""


def wait_steady(page, nth):
    """Waits until the window of rows the table draws stops moving."""
    page.evaluate("() => { window.__drawnBefore = null; }")
    page.wait_for_function(STEADY, arg=[nth, 1 if nth == 0 else 2], polling="raf")


def test_only_the_rows_in_view_are_drawn_and_scrolling_reaches_the_last(page):
    first = drawn(page, 1)
    assert first[0] == 0 and first == list(range(len(first)))
    assert len(first) < 300  # of 3000
    scroll_to_row(page, ROWS - 1)
    wait_steady(page, 1)
    last = drawn(page, 1)
    assert last[-1] == ROWS - 1 and last == list(range(last[0], ROWS))
    assert len(last) < 300
    assert page.errors == []


def test_a_table_with_its_own_height_scrolls_its_rows_into_view(page):
    assert drawn(page, 0)[0] == 0
    scroller = table(page, 0).locator(".el-scrollbar__wrap")
    scroller.evaluate("el => { el.scrollTop = el.scrollHeight; }")
    page.wait_for_function(
        "[...document.querySelectorAll('.el-table')[0].querySelectorAll('tr.el-table__row td:first-child')]"
        f".some((td) => td.textContent.trim() === '{ROWS - 1}')")
    assert row_of(page, 0, ROWS - 1).is_visible()
    scroller.evaluate("el => { el.scrollTop = el.scrollHeight / 2; }")
    # the window has left the last row, and come to rest
    page.wait_for_function(
        "![...document.querySelectorAll('.el-table')[0].querySelectorAll('tr.el-table__row td:first-child')]"
        f".some((td) => td.textContent.trim() === '{ROWS - 1}')")
    wait_steady(page, 0)
    middle = drawn(page, 0)
    assert middle == list(range(middle[0], middle[0] + len(middle)))
    assert any(row.is_visible() for row in table(page, 0).locator("tr.el-table__row").all())


@pytest.mark.parametrize("n", [0, 1, 1237, 1238, 2999])
def test_stripes_follow_the_row_number_wherever_the_window_starts(page, n):
    scroll_to_row(page, n)
    striped = row_of(page, 1, n).evaluate("tr => tr.classList.contains('el-table__row--striped')")
    assert striped == (n % 2 == 1)


def test_a_box_ticked_while_the_first_rows_arrive_stays_ticked(open_page):
    page = open_page()
    box = page.locator(".el-table").nth(1).locator("tr.el-table__row").nth(3).locator(".el-checkbox")
    box.click()  # as soon as it can be clicked: the rest of the rows are still on their way
    settle(page)  # they have come
    assert box.evaluate("el => el.classList.contains('is-checked')")
    page.locator("button.do-poke").click()  # any handler: the page is sent again after it
    report(page, "poked")
    settle(page)
    scroll_to_row(page, 2000)
    scroll_to_row(page, 0)
    checked = table(page, 1).locator("tr.el-table__row:has(.el-checkbox.is-checked) td:nth-child(2)")
    assert checked.all_inner_texts() == ["3"]
    assert page.errors == []


def test_select_all_and_the_current_row_reach_rows_far_below(page):
    page.locator("button.do-all").click()
    page.locator("button.do-current").click()
    scroll_to_row(page, 2500)
    row = row_of(page, 1, 2500)
    page.wait_for_function("document.querySelector('.el-table__row.current-row') !== null")
    assert "current-row" in row.get_attribute("class")
    assert row.locator(".el-checkbox").evaluate("el => el.classList.contains('is-checked')")
    assert table(page, 1).locator("tr.el-table__row .el-checkbox:not(.is-checked)").count() == 0
    assert page.errors == []


def test_a_click_on_a_row_far_below_reaches_python_with_that_row(page):
    scroll_to_row(page, 2222)
    row_of(page, 1, 2222).locator("td").nth(2).click()
    report(page, "clicked row 2222")


def test_sorting_orders_all_rows_not_just_those_drawn(page):
    table(page, 1).locator("th").nth(1).locator(".sort-caret.descending").click()
    page.wait_for_function(
        "document.querySelectorAll('.el-table')[1].querySelector('tr.el-table__row td:nth-child(2)')"
        f".textContent.trim() === '{ROWS - 1}'")
    assert drawn(page, 1)[:3] == [ROWS - 1, ROWS - 2, ROWS - 3]


def test_a_hundred_thousand_rows_show_and_scroll_to_the_end(open_page):
    page = opened(open_page, "/#/huge")
    rows = page.locator(".el-table:visible .el-table__body tr.el-table__row")
    assert rows.count() < 300
    rows.first.evaluate(SCROLL_BY, 10_000_000)
    page.wait_for_function(
        "[...document.querySelectorAll('.el-table__body tr.el-table__row td:first-child')]"
        ".some((td) => td.textContent.trim() === '99999' && td.checkVisibility())", timeout=30_000)
    assert page.errors == []
