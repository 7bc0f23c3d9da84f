"""Tables in a real browser: long row lists shown (their rows sent once per
frame), times as text, the current row and the selection kept across the
resends that follow every handler, custom cells, row clicks, row updates,
the paginated table's pager staying where the user put it, and cells holding
a dictionary or a list shown as their JSON text."""
import pytest

from tests.browser.asking import settle

APP = r'''
import datetime as dt

import pandas as pd
import velmora as vl

report = vl.vuetify('<p class="report">{{ data.text }}</p>', data={"text": "idle"})

def show(text):
    report.text = text

frame = pd.DataFrame({"n": range(300), "name": [f"row {i}" for i in range(300)],
                      "when": pd.Timestamp("2024-03-04 05:06:07") + pd.to_timedelta(range(300), unit="D")})
big = vl.table(frame, highlight_current_row=True, show_selection=True,
               onrowclick=lambda e: show(f"clicked {e.value['name']}"))

cells = vl.table([{"name": "ann", "age": 31, "born": dt.date(1990, 1, 2)}],
                 columns=[{"prop": "name", "label": "Name", "customTemplate": '<b class="fancy">{{ item.name }}!</b>'},
                          {"prop": "born", "label": "Born"}])

pages = []
pager = vl.ledgeralt([{"k": i} for i in range(10)], total=95,
                        onpagechange=lambda p: pages.append(p) or show(f"page {p['type']} {p['value']}"))

def swap():
    big.updateData(frame.iloc[::-1].head(120))

buttons = {"current": lambda: big.setCurrent(2), "all": lambda: big.toggleAllSelection(),
           "poke": lambda: show("poked"), "swap": swap}
for key, fn in buttons.items():
    vl.vuetify(f'<button class="do-{key}" \\@click="onserver(\'{key}\')">{key}</button>', handlers={key: fn})

nested = vl.table([{"tags": ["a", "b"], "meta": {"k": 1, "v": [2]}, "zero": 0, "no": False, "none": None}],
                  columns=[{"prop": "tags", "label": "Tags"}, {"prop": "meta", "label": "Meta"},
                           {"prop": "zero", "label": "Zero"}, {"prop": "no", "label": "No"},
                           {"prop": "none", "label": "None"},
                           {"prop": "meta", "label": "Own", "customTemplate": '<i class="own">{{ item.meta.k }}</i>'}],
                  onrowclick=lambda e: show(f"nested {type(e.value['meta']).__name__} {e.value['tags']}"))
'''

@pytest.fixture(scope="module")
def server(app_host, tmp_path_factory):
    with app_host(tmp_path_factory.mktemp("tables_app"), APP) as running:
        yield running


@pytest.fixture
def page(open_page):
    page = open_page()
    page.wait_for_selector(".el-table__body tr")
    return page


def big_rows(page):
    return page.locator(".el-table").nth(0).locator(".el-table__body tr.el-table__row")


CHECKED = "document.querySelectorAll('.el-table')[0].querySelectorAll('tr.el-table__row .el-checkbox.is-checked').length"


def cells_of(row):
    return [t.strip() for t in row.locator("td").all_inner_texts()]


def report(page, text):
    page.wait_for_function(f"document.querySelector('.report')?.textContent === {text!r}")


def test_a_long_table_shows_every_row_with_times_as_text(page):
    from playwright.sync_api import expect
    rows = big_rows(page)
    expect(rows).to_have_count(300)  # not only the first ones drawn
    assert cells_of(rows.nth(1)) == ["", "1", "1", "row 1", "2024-03-05T05:06:07"]
    assert page.errors == []


def test_current_row_and_selection_survive_the_resend_after_a_handler(page):
    page.locator("button.do-current").click()
    page.wait_for_selector(".el-table__row.current-row")
    page.locator("button.do-all").click()
    page.wait_for_function(f"{CHECKED} === 300")
    page.locator("button.do-poke").click()  # any handler: the page is sent again after it
    report(page, "poked")
    settle(page)
    assert cells_of(page.locator(".el-table__row.current-row"))[2:4] == ["2", "row 2"]
    assert page.evaluate(CHECKED) == 300
    assert page.errors == []


def test_row_clicks_reach_python_and_updates_replace_the_rows(page):
    big_rows(page).nth(4).locator("td").nth(2).click()
    report(page, "clicked row 4")
    page.locator("button.do-swap").click()
    page.wait_for_function(
        "document.querySelector('.el-table .el-table__body tr.el-table__row td:nth-child(4)')"
        "?.textContent.trim() === 'row 299'")
    from playwright.sync_api import expect
    expect(big_rows(page)).to_have_count(120)
    assert page.errors == []


def test_custom_cells_render_their_template_with_the_row(page):
    cell = page.locator(".el-table").nth(1).locator(".el-table__body tr td")
    assert page.locator("b.fancy").inner_text() == "ann!"
    assert cell.nth(1).inner_text().strip() == "1990-01-02"


def test_the_pager_stays_where_the_user_put_it(page):
    pager = page.locator(".el-pagination")
    pager.locator(".el-pager li", has_text="3").click()
    report(page, "page current 3")
    settle(page)  # the resend after the handler has arrived
    assert pager.locator(".el-pager li.is-active").inner_text() == "3"
    pager.locator(".el-select").click()
    page.locator(".el-select-dropdown__item", has_text="20").first.click()
    report(page, "page size 20")
    settle(page)
    assert "20" in pager.locator(".el-select").inner_text()
    assert pager.locator(".el-pager li").last.inner_text() == "5"  # 95 rows at 20 a page
    assert page.errors == []


def test_a_cell_holding_a_dictionary_or_a_list_shows_its_json_text(page):
    row = page.locator(".el-table").nth(3).locator(".el-table__body tr.el-table__row").first
    row.wait_for()
    assert cells_of(row) == ['["a","b"]', '{"k":1,"v":[2]}', "0", "false", "", "1"]
    row.locator("td").first.click()  # the row itself still holds the values
    report(page, "nested dict ['a', 'b']")
    assert page.errors == []
