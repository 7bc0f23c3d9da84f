"""huechooser: defaults, the wrapper template and the colour kept under `color`."""
from widgets._input_kit import Calls, elements, fire, template, widget_module

huechooser = widget_module("huechooser").huechooser


def test_defaults_and_distinct_presets(client):
    a, b = huechooser(), huechooser()
    assert list(a._data.items()) == [("color", ""), ("size", ""), ("show_alpha", False), ("predefine", [])]
    a._data["predefine"].append("#fff")
    assert b._data["predefine"] == []


def test_template(client):
    root, el = elements(template(client, huechooser()))
    assert root["tag"] == "div" and root["attrs"] == {"style": "display: contents"}
    assert el["tag"] == "el-huechooser" and el["parent"] == 0
    assert el["attrs"] == {"v-model": "data.color", ":size": "data.size", ":show-alpha": "data.show_alpha",
                           ":predefine": "data.predefine", "\\@change": "(value) => onserver('onchange', value)"}


def test_chosen_colour_goes_out_with_the_next_push(client):
    got = Calls()
    w = huechooser(color="#000000", show_alpha=True, onchange=got)
    event = fire(client, w, "onchange", "rgba(255, 69, 0, 0.68)")
    assert got == [(event,)] and "value" not in w._data
    w.size = "small"
    [*_, last] = client.mutations()
    assert last["content"]["options"]["data"]["color"] == "rgba(255, 69, 0, 0.68)"
