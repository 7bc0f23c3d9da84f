"""digitfield: defaults, decimals from a fractional step, session-held values
and the template."""
import pytest

from widgets._input_kit import elements, fire, template, widget_module

digitfield = widget_module("digitfield").digitfield

KEYS = ["disabled", "min", "max", "step", "step_strictly", "precision", "size", "readonly", "controls",
        "controls_position", "name", "placeholder", "value", "disabled_scientific", "align"]


def test_defaults(client):
    assert list(digitfield()._data.items()) == [
        ("disabled", False), ("min", 0), ("max", 100), ("step", 1), ("step_strictly", False), ("precision", 0),
        ("size", ""), ("readonly", False), ("controls", True), ("controls_position", ""), ("name", ""),
        ("placeholder", ""), ("value", 0), ("disabled_scientific", False), ("align", "center")]


@pytest.mark.parametrize("step, precision, expected", [
    (0.1, 0, 1), (0.25, 0, 2), (1.0, 0, 1), (0.00001, 0, 0), (2.5e-07, 0, 5), (1e16, 0, 0), (123.5, 0, 1),
    (1, 0, 0), (5, 0, 0), ("0.1", 0, 0), (0.1, 3, 3), (0.5, 0.0, 1), (float("nan"), 0, 0),
])
def test_precision_from_the_step(client, step, precision, expected):
    assert digitfield(step=step, precision=precision)._data["precision"] == expected


@pytest.mark.parametrize("value, held", [("@amount", True), ("amount", False), (7, False), ("", False),
                                         ("a@b", False)])
def test_session_held_value_is_never_overwritten(client, value, held):
    w = digitfield(value=value)
    fire(client, w, "onchange", 12)
    assert w._data["value"] == (value if held else 12)


def test_callers_value_is_overwritten_and_other_keys_stay(client):
    given = {"value": 5, "unit": "kg"}
    w = digitfield(data=given)
    assert w._data["value"] == 0 and w._data["unit"] == "kg"
    assert digitfield(data={"value": 5}, value=9)._data["value"] == 9


def test_change_flushes_pending_data_first(client):
    w = digitfield()
    w._check_data_update()
    w._data["min"] = -5
    before = list(client.cm.pushes)
    fire(client, w, "onchange", 4)
    assert client.cm.pushes == before + [w.id] and w._data["value"] == 4
    assert w._data._needs_update is True


def test_template(client):
    [el] = elements(template(client, digitfield()))
    assert el["tag"] == "el-digitfield"
    expected = {"v-model": "data.value"}
    expected.update({f":{k.replace('_', '-')}": f"data.{k}" for k in KEYS if k != "value"})
    expected["\\@change"] = "(value) => onserver('onchange', value)"
    assert el["attrs"] == expected
