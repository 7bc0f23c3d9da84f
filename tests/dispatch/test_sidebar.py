"""The navigation sidebar built from a pages folder: its rows and panels, the
highlight that follows clicks, and the page each click opens."""
import gc
import inspect
import weakref

import pytest

import velmora
import velmora.vl_modules.menu as menu
from velmora.vl_core.utils import Event
from dispatch_support import frames_of, notifications, refreshes, run

ROW_TEMPLATE = """
          <el-row :style="data.style" type="flex" :align="data.align || undefined" class="myitem"
          \\@click="onserver('onclick')"
          >
          <el-text class="mx-1" v-if="data.prefix">{{data.prefix}}</el-text>
          </el-row>
    """

ROW_CSS = """
    .myitem.el-row{
        padding:7px 10px;
        margin:1px;
        border-radius: 8px;
    }

    .myitem.el-row:hover {
        background-color: #f2f3f5;
        color: #409eff;
        cursor: pointer;
        transition: all 0.3s ease;
    }

    .myitem.el-row:active {
        color: red;
    }
    """

HEADER_STYLE = "padding-left: 10px; color: #707276; font-weight: bold; font-size: 14px;"
ON = "background-color: #f2f3f5;"
OFF = "background-color: initial;"


def write(root, rel, text="import velmora as vl\n"):
    path = root / rel
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text, encoding="utf-8")


def use_pages(tmp_path, monkeypatch, files):
    """A pages folder below userscript_dir holding `files` (path -> text)."""
    pages = tmp_path / "pages"
    pages.mkdir()
    for rel, text in files.items():
        write(pages, rel, text)
    monkeypatch.setenv("userscript_dir", str(tmp_path))
    return pages


APP = {
    "about.py": "'''\ntitle: About us\norder_name: 2\n'''\n",
    "intro.py": "'''\norder_name: 1\n'''\n",
    "reports/daily.py": "'''\ntitle: Daily\norder_name: 1\n'''\n",
    "reports/sales.py": "'''\ntitle: Sales\norder_name: 2\n'''\n",
    "reports/folder.yaml": "alias: Reports\norder_name: 2\n",
    "charts/line.py": "",
    "charts/folder.yaml": "alias: 42\norder_name: 1\n",
}


@pytest.fixture
def app(tmp_path, monkeypatch):
    return use_pages(tmp_path, monkeypatch, APP)


def parent_id(record):
    p = record["parent"]
    return p["id"] if isinstance(p, dict) else p


def children(client, parent, sec_id=None):
    out = []
    for r in client.cm.components.values():
        if parent_id(r) != parent:
            continue
        slot = r["parent"].get("sec_id") if isinstance(r["parent"], dict) else None
        if slot == sec_id:
            out.append(r)
    return out


def describe(record):
    """A short form of a sidebar entry: ("row", text, route), ("space", ...) ..."""
    if record["type"] == "space":
        return ("space",)
    options = record["content"]["options"]
    data = options.get("data", {})
    if record["content"]["template"] == ROW_TEMPLATE:
        return ("row", data["prefix"], options["eventData"]["route"])
    if "class=\"mb-4\"" in record["content"]["template"]:
        return ("mb-4",)
    if "el-collapse" in record["content"]["template"]:
        return ("collapse", data["titles_list"])
    return ("text", data.get("value"), data.get("style"), data.get("css_class"))


def panel_slots(collapse_record):
    ids = collapse_record["content"]["options"]["data"]["item_ids"]
    return [("title_" + i, i) for i in ids]


def rows_of(client):
    return {r["content"]["options"]["data"]["prefix"]: r for r in client.cm.components.values()
            if r["type"] == "vuetify" and r["content"]["template"] == ROW_TEMPLATE}


def test_sidebar_lists_home_root_pages_and_one_panel_per_folder(app, client):
    before = list(client.cm.container_stack)
    sidebar = menu.create_sidebar()
    assert client.cm.container_stack == before
    record = sidebar.resource
    assert record["type"] == "sidebar" and not record["handlers"]
    assert record["content"] == {"options": {"position": "left", "shared": True, "system_files": True,
                                             "style": "width: 90%"}}
    top = [describe(r) for r in children(client, record["id"])]
    assert top == [("row", "Home", "main"), ("space",), ("row", "intro", "intro"), ("space",),
                   ("row", "About us", "about"), ("space",), ("mb-4",), ("collapse", ["", ""])]
    collapse = children(client, record["id"])[-1]
    (charts_title, charts_body), (reports_title, reports_body) = panel_slots(collapse)
    # a display name that is a number shows as its text
    assert [describe(r) for r in children(client, collapse["id"], charts_title)] == [
        ("text", "42", HEADER_STYLE, "el-text")]
    assert [describe(r) for r in children(client, collapse["id"], charts_body)] == [
        ("row", "line", "charts/line"), ("space",)]
    assert [describe(r) for r in children(client, collapse["id"], reports_title)] == [
        ("text", "Reports", HEADER_STYLE, "el-text")]
    assert [describe(r) for r in children(client, collapse["id"], reports_body)] == [
        ("row", "Daily", "reports/daily"), ("space",), ("row", "Sales", "reports/sales"), ("space",)]
    assert getattr(velmora.session, "__current_row") is None


def test_row_record_carries_the_template_data_and_click_handler(app, client):
    menu.create_sidebar()
    home = rows_of(client)["Home"]
    options = home["content"]["options"]
    data = options["data"]
    assert home["content"]["template"] == ROW_TEMPLATE
    assert list(data) == ["style", "align", "prefix", "onclick", "eventData", "_css"]
    assert (data["style"], data["align"], data["prefix"], data["_css"]) == ("", "", "Home", ROW_CSS)
    assert data["eventData"] == options["eventData"] == {"route": "main"}
    assert data["onclick"].__qualname__ == "create_sidebar.<locals>.myclick"
    handler = home["handlers"]["onclick"]
    assert list(home["handlers"]) == ["onclick"]
    assert handler.__qualname__ == "list_item.<locals>.item_click"
    assert list(inspect.signature(handler).parameters) == ["event"]


@pytest.mark.parametrize("files, expected", [
    ({}, None),
    ({"__init__.py": "", "vl_system/x.py": "", "notes.txt": ""}, None),
])
def test_no_pages_no_sidebar(files, expected, tmp_path, monkeypatch, client):
    use_pages(tmp_path, monkeypatch, files)
    assert menu.create_sidebar() is expected
    assert client.cm.components == {}


def test_only_root_pages_give_a_collapse_without_panels(tmp_path, monkeypatch, client):
    use_pages(tmp_path, monkeypatch, {"b.py": "", "a.py": ""})
    sidebar = menu.create_sidebar()
    assert [describe(r) for r in children(client, sidebar.resource["id"])] == [
        ("row", "Home", "main"), ("space",), ("row", "a", "a"), ("space",), ("row", "b", "b"), ("space",),
        ("mb-4",), ("collapse", [])]


def test_only_folders(tmp_path, monkeypatch, client):
    use_pages(tmp_path, monkeypatch, {"shop/cart.py": ""})
    sidebar = menu.create_sidebar()
    top = children(client, sidebar.resource["id"])
    assert [describe(r) for r in top] == [("row", "Home", "main"), ("space",), ("mb-4",), ("collapse", [""])]
    (title, body), = panel_slots(top[-1])
    assert [describe(r) for r in children(client, top[-1]["id"], body)] == [("row", "cart", "shop/cart"),
                                                                            ("space",)]


# ---- list_item ----

def test_list_item_reads_its_options_and_forgets_the_remembered_row(client):
    setattr(velmora.session, "__current_row", "something")
    row = menu.list_item("Plain", style="color: red;", align="middle", colour="ignored")
    assert getattr(velmora.session, "__current_row") is None
    assert row.resource["handlers"] == {}  # no onclick: no server handler
    data = row.resource["content"]["options"]["data"]
    assert dict(data) == {"style": "color: red;", "align": "middle", "prefix": "Plain", "onclick": None,
                          "eventData": None, "_css": ROW_CSS}
    assert "colour" not in row.resource["content"]["options"]
    with pytest.raises(TypeError):
        menu.list_item()


# ---- clicks ----

def click(handlers, client, record, front=None):
    return run(handlers.handle_component_event(client.session, record["id"], "onclick", None,
                                               {} if front is None else front, None))


def openpage_frames(client):
    return [f["data"] for f in frames_of(client)
            if isinstance(f, dict) and f.get("type") == "server_command" and f.get("func") == "openpage"]


def style_of(record):
    return record["content"]["options"]["data"]["style"]


def test_click_highlights_the_row_opens_its_page_and_refreshes(app, handlers, client, workers):
    menu.create_sidebar()
    rows = rows_of(client)
    click(handlers, client, rows["Daily"])
    assert workers.wait() == [None]
    assert openpage_frames(client) == [{"pagename": "reports/daily", "pagetitle": "", "reload": False}]
    assert style_of(rows["Daily"]) == ON
    sent = refreshes(client)[-1]["components"]
    assert sent[rows["Daily"]["id"]]["content"]["options"]["data"]["style"] == ON

    client.socket.frames.clear()
    click(handlers, client, rows["About us"])
    workers.wait()
    assert openpage_frames(client) == [{"pagename": "about", "pagetitle": "", "reload": False}]
    assert (style_of(rows["Daily"]), style_of(rows["About us"])) == (OFF, ON)
    sent = refreshes(client)[-1]["components"]
    assert sent[rows["Daily"]["id"]]["content"]["options"]["data"]["style"] == OFF
    assert notifications(client) == []


def test_the_browser_cannot_choose_the_route(app, handlers, client, workers):
    menu.create_sidebar()
    click(handlers, client, rows_of(client)["Home"], front={"route": "../../etc/passwd"})
    workers.wait()
    assert openpage_frames(client) == [{"pagename": "main", "pagetitle": "", "reload": False}]


def test_clicking_the_highlighted_row_again_keeps_it(client):
    seen = []
    row = menu.list_item("Again", onclick=seen.append, style="font-weight: bold;")
    handler = row.resource["handlers"]["onclick"]
    event = Event(value=None, data={})
    handler(event)
    record = row.resource
    assert style_of(record) == ON  # the row's own style is gone at its first highlight
    record["sent"] = True
    handler(event)
    assert style_of(record) == ON and record["sent"] is False
    assert seen == [event, event]
    assert getattr(velmora.session, "__current_row") is row


def test_a_row_whose_record_is_gone_fails_after_moving_the_highlight(client):
    seen = []
    first = menu.list_item("First", onclick=seen.append)
    second = menu.list_item("Second", onclick=seen.append)
    first.resource["handlers"]["onclick"](Event())
    del client.cm.components[second.id]
    with pytest.raises(KeyError):
        second.resource["handlers"]["onclick"](Event())
    assert style_of(first.resource) == OFF
    assert getattr(velmora.session, "__current_row") is second
    assert len(seen) == 1


def test_click_without_route_fails_with_a_key_error(app, client, monkeypatch):
    menu.create_sidebar()
    handler = rows_of(client)["Home"]["handlers"]["onclick"]
    opened = []
    monkeypatch.setattr(velmora, "openpage", opened.append)
    handler(Event(data={"route": "intro"}))
    with pytest.raises(KeyError, match="route"):
        handler(Event(data={}))
    assert opened == ["intro"]


def test_each_client_keeps_its_own_highlight(app, make_client):
    a, b = make_client(), make_client()
    built = {}
    for c in (a, b):
        c.enter()
        menu.create_sidebar()
        built[c] = rows_of(c)
        c.leave()

    def press(c, title):
        c.enter()
        try:
            built[c][title]["handlers"]["onclick"](Event(data={"route": "x"}))
        finally:
            c.leave()

    press(a, "Daily")
    press(b, "Sales")
    press(a, "Home")
    assert [style_of(built[a][t]) for t in ("Daily", "Home", "Sales")] == [OFF, ON, ""]
    assert [style_of(built[b][t]) for t in ("Daily", "Home", "Sales")] == ["", "", ON]


# ---- failures ----

def test_an_error_in_the_sidebar_leaves_it_and_propagates(app, client, monkeypatch):
    real = menu.list_item
    calls = []

    def failing(*args, **kwargs):
        calls.append(args[0])
        if len(calls) == 2:
            raise RuntimeError("row failed")
        return real(*args, **kwargs)

    monkeypatch.setattr(menu, "list_item", failing)
    client.cm.container_stack.append("outer")
    with pytest.raises(RuntimeError, match="row failed"):
        menu.create_sidebar()
    assert client.cm.container_stack == ["outer"]


def test_an_error_in_a_panel_slot_leaves_the_slot_and_the_sidebar(app, client, monkeypatch):
    def failing(*args, **kwargs):
        raise ValueError("no text")

    monkeypatch.setattr(velmora, "text", failing)
    with pytest.raises(ValueError, match="no text"):
        menu.create_sidebar()
    assert client.cm.container_stack == []


@pytest.mark.parametrize("result, error, message", [
    (5, TypeError, "cannot unpack non-iterable int object"),
    (({},), ValueError, r"not enough values to unpack \(expected 2, got 1\)"),
    (({}, [], []), ValueError, r"too many values to unpack \(expected 2\)"),
    (({}, [("a", "a", "x")]), ValueError, r"too many values to unpack \(expected 2\)"),
])
def test_menu_data_of_the_wrong_shape(result, error, message, client, monkeypatch):
    monkeypatch.setattr(menu, "build_simple_menu", lambda: result)
    with pytest.raises(error, match=message):
        menu.create_sidebar()
    assert client.cm.container_stack == []


def test_rows_and_their_handlers_are_collected_with_the_client(app, make_client):
    c = make_client()
    c.enter()
    try:
        menu.create_sidebar()
        row = rows_of(c)["Home"]
        row["handlers"]["onclick"](Event(data={"route": "main"}))
        handler = weakref.ref(row["handlers"]["onclick"])
        del row
    finally:
        c.leave()
    from velmora.vl_core import main as core
    core.drop_client(c.id)
    c.session = None  # the test's own handle on the client's session
    gc.collect()
    assert handler() is None
