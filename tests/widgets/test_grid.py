"""grid: cells numbered row after row, short last rows, line drawing."""
import importlib
import re

import pytest

from widgets._layout_kit import data_of, elements, record_of, slot_entry, template_of

grid = importlib.import_module("velmora.vl_ui.grid").grid
vuetify = importlib.import_module("velmora.vl_core.vuetify").vuetify


def rows_of(client, ctxs_or_id):
    cid = ctxs_or_id if isinstance(ctxs_or_id, str) else ctxs_or_id[0].id
    els = elements(template_of(client, cid))
    rows = []
    for e in els:
        if e["tag"] == "el-row":
            rows.append([])
        elif e["tag"] == "el-col":
            mount = els[e["index"] + 1]
            rows[-1].append((int(e["attrs"][":span"]), e["attrs"]["class"], mount["attrs"]["id"]))
    return rows


def test_defaults(client):
    ctxs = grid()
    assert len(ctxs) == 2
    els = elements(template_of(client, ctxs[0].id))
    root, row = els[0], els[1]
    assert root["order"] == ["class", "style", "data-show-divider"]
    assert root["attrs"] == {"class": "grid-container", "style": "box-sizing: border-box;",
                             "data-show-divider": "true"}
    assert row["attrs"] == {"type": "flex", "align": "top", "justify": "start", ":gutter": "0"}
    (cells,) = rows_of(client, ctxs)
    assert [(s, c) for s, c, _ in cells] == [(12, "mygriditem"), (12, "mygriditem last-col")]
    assert [i for _, _, i in cells] == [c.sec_id for c in ctxs]
    assert [c.sec_id[8:] for c in ctxs] == ["-grid-0", "-grid-1"]
    assert all(c.index == c.sec_id and c.owner == "columns" for c in ctxs)
    col = els[2]
    assert ":xs" not in col["attrs"]
    assert els[3]["attrs"]["class"] == "grid-item-container"
    assert els[3]["attrs"]["style"] == (
        "min-height: 60px; padding: 16px; display: flex; flex-direction: column; justify-content: center; "
        "align-items: center; height: 100%; box-sizing: border-box;")
    data = data_of(client, ctxs[0].id)
    assert {k: data[k] for k in ("align", "justify", "show_divider", "cols_num")} == {
        "align": "top", "justify": "start", "show_divider": True, "cols_num": 2}
    assert '.grid-container[data-show-divider="false"] .grid-item-container' in data["_css"]


@pytest.mark.parametrize("args, kwargs, shape", [
    ((2, 3), {}, [[(8, False), (8, False), (8, True)]] * 2),
    ((1, 3), {"count": 7}, [[(8, False), (8, False), (8, True)]] * 2 + [[(8, False)]]),
    ((3, 2), {"count": 4}, [[(12, False), (12, True)]] * 2),
    ((), {"cols": [1, 2], "count": 3}, [[(8, False), (16, True)], [(8, False)]]),
    ((), {"count": 0}, []),
    ((2, 1), {}, [[(24, True)], [(24, True)]]),
])
def test_cells_rows_and_last_columns(client, args, kwargs, shape):
    ctxs = grid(*args, **kwargs)
    rows = rows_of(client, list(client.cm.components)[-1])
    assert [[(s, c.endswith("last-col")) for s, c, _ in r] for r in rows] == shape
    ids = [i for r in rows for _, _, i in r]
    assert [c.sec_id for c in ctxs] == ids
    assert [int(i.rsplit("-", 1)[1]) for i in ids] == list(range(len(ids)))


@pytest.mark.parametrize("args, kwargs, error", [
    ((1, 0), {}, ZeroDivisionError),
    ((1, [0, 0]), {}, ZeroDivisionError),
    ((2.5,), {}, TypeError),
    ((1, 2), {"count": 2.0}, TypeError),
    ((1, None), {}, TypeError),
])
def test_bad_sizes_register_nothing(client, args, kwargs, error):
    with pytest.raises(error):
        grid(*args, **kwargs)
    assert client.cm.components == {}


def test_cols_of_the_wrong_type_name_grid(client):
    with pytest.raises(TypeError, match=r"^grid\(\): cols must be a whole number or a sequence of numbers, "
                                        r"not NoneType: object of type 'NoneType' has no len\(\)"):
        grid(1, None)


def test_options(client):
    ctxs = grid(2, 2, show_divider=False, align="middle", justify="center", gutter=4,
                background_color="red", flex_direction="row", other=1)
    els = elements(template_of(client, ctxs[0].id))
    assert els[0]["attrs"]["style"] == "box-sizing: border-box; background-color: red;"
    assert els[0]["attrs"]["data-show-divider"] == "false"
    assert {tuple(e["attrs"].items()) for e in els if e["tag"] == "el-row"} == {
        (("type", "flex"), ("align", "middle"), ("justify", "start"), (":gutter", "4"))}
    assert all("flex-direction: row;" in e["attrs"]["style"] for e in els if e["attrs"].get("class") == "grid-item-container")
    data = data_of(client, ctxs[0].id)
    assert data["justify"] == "center" and data["show_divider"] is False and "other" not in data


def test_cells_route_widgets(client):
    ctxs = grid(2, 2)
    assert len({c.sec_id[:8] for c in ctxs}) == 1
    with ctxs[3]:
        w = vuetify("<span/>")
    assert record_of(client, w)["parent"] == slot_entry(ctxs[3])
    assert client.cm.container_stack == []
    assert re.match(r"^[0-9a-f]{8}-grid-3$", ctxs[3].sec_id)
    assert grid(2, 2)[0].sec_id[:8] != ctxs[0].sec_id[:8]
