"""A button in a table's custom cell reports on its table: its click reaches
the table's row-click callback with what the cell sends, and does not also
count as a click on the row."""
import pytest

from tests.browser.asking import wait_report

APP = r'''
import velmora as vl

rows = [{"name": "ann"}, {"name": "bob"}, {"name": "cy"}]
report = vl.text("idle", tag="p", css_class="report")
DELETE = ('<el-button size="small" class="delete" '
          '@click.stop="onserver(\'onrowclick\', {...item, action: \'delete\'})">Delete</el-button>')


def clicked(event):
    row = event.value
    if row.get("action") == "delete":
        rows[:] = [r for r in rows if r["name"] != row["name"]]
        table.updateData(rows)
        table.columns = COLUMNS
        report.value = f"deleted {row['name']}, left {','.join(r['name'] for r in rows)}"
    else:
        report.value = f"clicked {row['name']}"


COLUMNS = [{"prop": "name", "label": "Name"}, {"prop": "name", "label": "", "customTemplate": DELETE}]
table = vl.table(rows, columns=COLUMNS, onrowclick=clicked)
'''


@pytest.fixture(scope="module")
def server(app_host, tmp_path_factory):
    with app_host(tmp_path_factory.mktemp("cell_buttons_app"), APP) as running:
        yield running


def test_a_cell_button_reports_on_its_table_and_not_as_a_row_click(open_page):
    page = open_page()
    rows = page.locator(".el-table__body tr.el-table__row")
    rows.nth(2).wait_for()
    rows.nth(1).locator("td").first.click()
    wait_report(page, "clicked bob")
    rows.nth(1).locator("button.delete").click()
    wait_report(page, "deleted bob, left ann,cy")
    page.wait_for_function("document.querySelectorAll('.el-table__body tr.el-table__row').length === 2")
    assert rows.locator("button.delete").count() == 2  # the cells are drawn again with the new rows
    rows.nth(0).locator("button.delete").click()
    wait_report(page, "deleted ann, left cy")
    assert page.errors == []
