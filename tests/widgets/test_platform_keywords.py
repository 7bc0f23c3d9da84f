"""The package's own small widgets refuse a function given under a keyword
they do not know (it would become browser data and never run), naming the
callback they have, and a value under a misspelt parameter (never read),
naming the parameter; other unknown options still reach the widget."""
import inspect

import pytest

import velmora as vl


def f(event):
    pass


@pytest.mark.parametrize("make, message", [
    (lambda: vl.input("Name", on_change=f), "input() got an unexpected keyword argument 'on_change': "
                                            "a function given there never runs (its callbacks are onchange "
                                            "and onenter)"),
    (lambda: vl.textarea(on_change=f), "(its callback is onchange)"),
    (lambda: vl.text_input("Name", onChange=f), "text_input() got an unexpected keyword argument 'onChange'"),
    (lambda: vl.textarea(onclick=f), "textarea() got an unexpected keyword argument 'onclick'"),
    (lambda: vl.date_input("Born", onselect=f), "(its callback is onchange)"),
    (lambda: vl.dialog(on_close=f), "(its callback is onclose)"),
    (lambda: vl.menu(["a"], onclick=f), "(its callback is onselect)"),
    (lambda: vl.progress(onclick=f), "progress() got an unexpected keyword argument 'onclick': "
                                     "a function given there never runs (it takes no callback)"),
    (lambda: vl.download("Get", data="x", onclick=f), "(it takes no callback)"),
])
def test_a_function_under_an_unknown_keyword_is_refused(client, make, message):
    made = len(client.cm.components)
    with pytest.raises(TypeError) as caught:
        make()
    assert message in str(caught.value)
    assert len(client.cm.components) == made  # nothing half made


@pytest.mark.parametrize("make, meant", [
    (lambda: vl.input("Name", placholder="Ada"), "placeholder"),
    (lambda: vl.input("Name", lable="Name"), "label"),
    (lambda: vl.input("Name", eventdata={"row": 1}), "eventData"),
    (lambda: vl.input("Name", type="password", showPassword=True), "show_password"),
    (lambda: vl.textarea(row=5), "rows"),
    (lambda: vl.dialog("Sure?", widht="30%"), "width"),
    (lambda: vl.timer(5, tittle="Left"), "title"),
    (lambda: vl.progress(50, stauts="success"), "status"),
    (lambda: vl.download("Get", data="x", file_name="rows.csv"), "filename"),
])
def test_a_value_under_a_misspelt_parameter_is_refused_naming_it(client, make, meant):
    made = len(client.cm.components)
    with pytest.raises(TypeError, match=rf"\(\) got an unexpected keyword argument '\w+'\. Did you mean '{meant}'\?$"):
        make()
    assert len(client.cm.components) == made


def test_known_callbacks_and_other_options_still_pass(client):
    got = []
    w = vl.input("Name", onchange=got.append, style="color: red", css_class="mine", disabled=True, maxlength=20)
    data = client.cm.components[w.id]["content"]["options"]["data"]
    assert data["style"] == "color: red" and data["disabled"] is True and data["maxlength"] == 20
    assert str(inspect.signature(vl.input)).startswith("(label='', value='', onchange=None")
    assert vl.input.__name__ == "input" and "text field" in vl.input.__doc__
