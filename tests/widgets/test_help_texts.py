"""What help() tells a newcomer about the widgets people trip over first."""
import pytest

import velmora as vl

SLOT_CONTAINERS = [("columns", "left, right = vl.columns(2)"), ("panes", "left, right = vl.panes(2)"),
                   ("grid", "cells = vl.grid(2, 2)"), ("tabs", 'first, second = vl.tabs(["A", "B"])'),
                   ("splitter", "left, right = vl.splitter(2)")]


@pytest.mark.parametrize("name, example", SLOT_CONTAINERS)
def test_slot_containers_say_they_give_a_list_to_fill_slot_by_slot(name, example):
    doc = getattr(vl, name).__doc__
    assert doc.startswith(name + "(") and example in doc
    assert "returns a list of slot contexts" in doc and "The list itself is not a `with` block" in doc


@pytest.mark.parametrize("name, says", [
    ("checkbox", "The box's state is the widget's .checked (a checkbox has no .value"),
    ("upload", "The callback option is onsuccess: an onchange\noption is ignored"),
    # the README's login gate keeps who logged in there
    ("session", "``vl.session.get_session_state()`` is the tab's own dictionary"),
    # the table is a data person's first widget: what reaches Python, and what does not
    ("table", "onrowclick(event) gets the clicked row as event.value"),
    ("table", "assign t.columns\nafter it to keep columns of your own"),
    ("table", "The show_selection boxes stay in the browser"),
])
def test_input_widgets_name_where_their_value_and_callback_are(name, says):
    assert says in getattr(vl, name).__doc__


@pytest.mark.parametrize("name, says", [
    ("write", ["write(*args, tag=None, **kwargs)", "one markdown text", "With\ntag (such as 'p' or 'h3')",
               "A State binding among them"]),
    # title and msg are both needed: the help says where a one-line toast is
    ("notify", ["notify(title, msg, type=''", "'success', 'warning', 'info' or 'error'",
                "0 keeping it until it is closed", "vl.message('Saved')"]),
    # img.src = picture sends true: the help says how to show another picture
    ("image", ["image(src=None, **options)", "a Pillow image", "img.src = vl.convertPath2Url(new)"]),
    # a quiz: the answer picked, the next question's choices
    ("radio", ["r.value is the value of the option picked", "w.options = [{'value': v, 'label': text}, ...]",
               "w.value = None"]),
    # a quiz's countdown for each question
    ("timer", ["A countdown of ``seconds``", "To start it again",
               "t.deadline =\nint((time.time() + 10) * 1000)"]),
])
def test_the_first_calls_of_a_page_say_what_they_take(name, says):
    doc = getattr(vl, name).__doc__
    for text in says:
        assert text in doc, text


@pytest.mark.parametrize("name, says", [
    ("collapse", ["collapse(items=[...], accordion=False, **kwargs)", "(an expander)",
                  "with c.items[0].content: ...", "with c.items[0].header: ...", "stays in the browser"]),
    ("card", ["card(**kwargs)", "with vl.card(): ...", "with c.header:", "shadow"]),
    # `with vl.dialog(...) as d:` gives None, and d.show() fails later in a handler
    ("dialog", ["a ``with`` block's ``as`` gives None", 'confirm = vl.dialog("Delete the row?")\n    with confirm:',
                "confirm.show()"]),
])
def test_boxes_say_where_their_widgets_go(name, says):
    doc = getattr(vl, name).__doc__
    for text in says:
        assert text in doc, text


@pytest.mark.parametrize("name, says", [
    ("show", ["show(vl_component)", "at the next vl.batch_process()", "vl.batch_process()\n"]),
    ("hide", ["hide(vl_component)", "at the next vl.batch_process()", "sent hidden"]),
    ("batch_process", ["batch_process()", "vl.show and vl.hide marked"]),
])
def test_show_and_hide_say_the_tab_learns_of_them_at_batch_process(name, says):
    doc = getattr(vl, name).__doc__
    for text in says:
        assert text in doc, text
