"""rate: defaults made per call, the template and the stored score."""
from widgets._input_kit import elements, fire, template, widget_module

rate = widget_module("rate").rate


def test_defaults(client):
    assert list(rate()._data.items()) == [
        ("allow_half", False), ("clearable", False), ("disabled", False), ("disabled_void_icon", "StarFilled"),
        ("colors", ["#f7ba2a"] * 3), ("icons", ["StarFilled"] * 3), ("size", ""), ("show_text", False),
        ("show_score", False), ("score_template", "{value} points"), ("text_color", ""), ("texts", []),
        ("void_icon", "Star"), ("value", 0)]


def test_default_lists_are_not_shared(client):
    a, b = rate(), rate()
    a._data["colors"].append("#000")
    a._data["icons"][0] = "X"
    a._data["texts"].append("bad")
    assert b._data["colors"] == ["#f7ba2a"] * 3 and b._data["icons"] == ["StarFilled"] * 3 and b._data["texts"] == []


def test_options_given(client):
    w = rate(text_color="#ff9900", texts="not a list", allow_half=True, value=2)
    assert w._data["text_color"] == "#ff9900" and w._data["texts"] == "not a list"
    fire(client, w, "onchange", 3.5)
    assert w._data["value"] == 3.5


def test_template(client):
    [el] = elements(template(client, rate()))
    assert el["tag"] == "el-rate"
    assert el["attrs"] == {
        "v-model": "data.value", ":allow-half": "data.allow_half", ":clearable": "data.clearable",
        ":colors": "data.colors", ":disabled": "data.disabled", ":disabled-void-icon": "data.disabled_void_icon",
        ":icons": "data.icons", ":show-text": "data.show_text", ":show-score": "data.show_score",
        ":score-template": "data.score_template", ":size": "data.size", ":text-color": "data.text_color",
        ":texts": "Array.isArray(data.texts) ? data.texts : []", ":void-icon": "data.void_icon",
        "\\@change": "(value) => onserver('onchange', value)"}
