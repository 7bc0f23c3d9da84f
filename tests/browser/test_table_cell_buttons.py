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
# README's check box column: which rows the user picks, in Python
PICK = "<el-checkbox @click.stop @change=\"on => onserver('onrowclick', {...item, action: on ? 'pick' : 'drop'})\" />"
picked = []


def clicked(event):
    row = event.value
    if row.get("action") == "delete":
        rows[:] = [r for r in rows if r["name"] != row["name"]]
        table.updateData(rows)
        table.columns = COLUMNS
        report.value = f"deleted {row['name']}, left {','.join(r['name'] for r in rows)}"
    elif row.get("action") in ("pick", "drop"):
        (picked.append if row["action"] == "pick" else picked.remove)(row["name"])
        report.value = f"picked {','.join(picked) or 'none'}"
    else:
        report.value = f"clicked {row['name']}"


COLUMNS = [{"prop": "name", "label": "Name"}, {"prop": "name", "label": "", "customTemplate": DELETE},
           {"prop": "name", "label": "Pick", "customTemplate": PICK}]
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


def test_a_check_box_column_tells_python_which_rows_are_picked(open_page):
    page = open_page()
    boxes = page.locator(".el-table__body tr.el-table__row .el-checkbox")
    boxes.nth(2).wait_for()
    boxes.nth(2).click()
    wait_report(page, "picked cy")
    boxes.nth(0).click()
    wait_report(page, "picked cy,ann")
    boxes.nth(2).click()
    wait_report(page, "picked ann")
    # the box keeps its tick (and its click was no row click: the report tells of picks only)
    assert "is-checked" in boxes.nth(0).get_attribute("class")
    assert page.errors == []


# Sixty rows, two custom columns: a button and a tag that the page loads on
# first use (the cells wait for it, then draw).
MANY = r'''
import velmora as vl

rows = [{"n": i, "kind": "odd" if i % 2 else "even"} for i in range(60)]
report = vl.text("idle", tag="p", css_class="report")
VIEW = ('<el-button size="small" class="view" '
        '@click.stop="onserver(\'onrowclick\', {...item, action: \'view\'})">View {{ item.n }}</el-button>')
KIND = '<el-tag class="kind">{{ item.kind }}</el-tag>'


def clicked(event):
    report.value = f"{event.value.get('action', 'row')} {event.value['n']}"


vl.table(rows, columns=[{"prop": "n", "label": "N"}, {"prop": "n", "label": "", "customTemplate": VIEW},
                        {"prop": "kind", "label": "Kind", "customTemplate": KIND}],
         onrowclick=clicked, height="400px")
'''

# The component each drawn custom cell renders, counted per template text:
# walks the app's tree of component instances from its root.
CELL_KINDS = """() => {
    const kinds = {};
    const cells = {};
    const seen = new Set();
    const walk = (v) => {
        if (!v || typeof v !== 'object' || seen.has(v)) return;
        seen.add(v);
        const c = v.component;
        if (c) {
            if (c.type.name === 'mycell' && c.subTree) {
                const code = c.props.code;
                (kinds[code] ||= new Set()).add(c.subTree.type);
                cells[code] = (cells[code] || 0) + 1;
            }
            walk(c.subTree);
        }
        if (Array.isArray(v.children)) v.children.forEach(walk);
        if (v.suspense) walk(v.suspense.activeBranch);
    };
    walk(velmora.app._container._vnode);
    return Object.keys(kinds).map((code) => [code.slice(0, 10), cells[code], kinds[code].size]);
}"""


def test_the_cells_of_a_column_share_one_component_made_from_its_template(app_host, tmp_path, context):
    with app_host(tmp_path, MANY) as server:
        page = context.new_page()
        page.errors = []
        page.on("console", lambda m: page.errors.append(m.text) if m.type == "error" else None)
        page.goto(server.url)
        page.locator(".el-tag.kind").nth(9).wait_for()
        page.locator("button.view").nth(9).wait_for()
        kinds = sorted(page.evaluate(CELL_KINDS))
        assert [(code, count) for code, _, count in kinds] == [("<el-button", 1), ("<el-tag cl", 1)]
        assert all(cells >= 10 for _, cells, _ in kinds)
        # each cell still draws its own row and reports it on its table
        assert page.locator(".el-tag.kind").nth(3).inner_text() == "odd"
        page.locator("button.view").nth(7).click()
        wait_report(page, "view 7")
        page.locator(".el-table__body tr.el-table__row").nth(4).locator("td").first.click()
        wait_report(page, "row 4")
        assert page.errors == []
