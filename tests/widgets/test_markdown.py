"""Markdown text with widget slots, its alias md, and the raw HTML component."""
import pytest

from velmora.vl_core.reactive import State
from widgets._content_kit import calls, content_module  # noqa: F401

md_mod = content_module("markdown")
markdown = md_mod.markdown
ZWSP = "\u200b"


def text_of(result):
    return result.resource["content"]["markdown"]


def slot_ids(result):
    return [c.index for c in getattr(result, "containers", [])]


# ---------------------------------------------------------------- registration

def test_registers_kind_content_and_no_handlers_positionally(client, calls):
    r = markdown("hello", className="box", style="x", handlers=None)
    [(args, kwargs, rec)] = calls
    assert args[0] == "markdown" and args[2] is None and kwargs == {}
    assert list(args[1]) == ["markdown", "options"]
    assert args[1] == {"markdown": "hello", "options": {"style": "x", "handlers": None, "className": "box"}}
    assert r.id == rec["id"] and r.resource is rec
    assert isinstance(r, md_mod.props)


@pytest.mark.parametrize("class_name", ["", None, 0])
def test_falsy_class_name_is_dropped(client, class_name):
    assert markdown("t", className=class_name).resource["content"]["options"] == {}


@pytest.mark.parametrize("value, shown", [
    ("", ""), ("42", "42"), (42, "42" + ZWSP), ([1, 2], "[1, 2]" + ZWSP), (None, "None" + ZWSP),
])
def test_text_conversion(client, value, shown):
    assert text_of(markdown(value)) == shown


def test_value_attribute_is_read_once(client):
    class Holder:
        value = 7
    assert text_of(markdown(Holder())) == "7" + ZWSP


def test_markdown_text_by_keyword_and_argument_errors(client):
    assert text_of(markdown(markdown_text="k")) == "k"
    with pytest.raises(TypeError):
        markdown("a", "b")
    with pytest.raises(TypeError):
        markdown()


def test_md_passes_its_argument_and_options_on(client):
    r = md_mod.md("*x*", className="c")
    assert text_of(r) == "*x*" and r.resource["content"]["options"] == {"className": "c"}
    assert list(md_mod.md.__signature__.parameters) == ["html", "kwargs"]


# ---------------------------------------------------------------- placeholders

@pytest.mark.parametrize("text, expected, ids", [
    ("{slot} and {slot}", '<span id="slot_0"></span> and <span id="slot_1"></span>', ["slot_0", "slot_1"]),
    ("{slot} {slot#}", '<span id="slot_1"></span> <span class="slot-container" id="slot_0"></span>',
     ["slot_0", "slot_1"]),
    ("{slot#a#the tip}", '<span class="slot-container" id="a" data-tip="the tip"></span>', ["a"]),
    ("{slot#a#}|{slot#a}", '<span class="slot-container" id="a"></span>|<span class="slot-container" id="a"></span>',
     ["a", "a"]),
    ("{slot##t}", '<span class="slot-container" id="slot_0" data-tip="t"></span>', ["slot_0"]),
    ("{slot#}{slot#}", '<span class="slot-container" id="slot_0"></span><span class="slot-container" id="slot_1">'
     '</span>', ["slot_0", "slot_1"]),
    ('<span id="x"></span><span id="x"></span>', '<span id="x"></span><span id="x"></span>', ["x"]),
    ("no slots", "no slots", []),
])
def test_placeholder_forms(client, text, expected, ids):
    r = markdown(text)
    assert text_of(r) == expected
    assert slot_ids(r) == ids


def test_fenced_code_is_protected_but_written_spans_in_it_count(client):
    text = "a {slot}\n```\n{slot} {slot#c}\n<span id='inside'></span>\n```\nb {slot}"
    r = markdown(text)
    assert text_of(r) == ('a <span id="slot_0"></span>\n```\n{slot} {slot#c}\n<span id=\'inside\'></span>\n```\n'
                          'b <span id="slot_1"></span>')
    assert slot_ids(r) == ["slot_0", "slot_1", "inside"]


def test_unclosed_fence_protects_nothing_and_numbering_runs_across_pieces(client):
    assert slot_ids(markdown("```{slot}")) == ["slot_0"]
    assert slot_ids(markdown("{slot}```x```{slot#}{slot}")) == ["slot_0", "slot_1", "slot_2"]


def test_slot_contexts_route_widgets_into_their_span(client):
    r = markdown("{slot#chart}")
    [ctx] = r.containers
    assert (ctx.id, ctx.owner, ctx.index, ctx.sec_id) == (r.id, "markdown", "chart", "chart")
    with r.slot("chart"):
        inner = markdown("inside")
    assert client.cm.components[inner.id]["parent"] == {"id": r.id, "owner": "markdown", "index": "chart",
                                                         "sec_id": "chart"}
    assert client.cm.container_stack == []


# ---------------------------------------------------------------- hand-out

def test_empty_text_has_no_containers(client):
    r = markdown("")
    assert text_of(r) == "" and not hasattr(r, "containers")
    with pytest.raises(ValueError, match="^No available containers$"):
        r.slot()


def test_hand_out_by_index_and_in_order(client):
    r = markdown("{slot} {slot}")
    first, second = r.containers
    assert r.slot(index=1) is second
    for bad in (2, -1, 10**30):
        with pytest.raises(IndexError, match="^Slot index out of range$"):
            r.slot(index=bad)
    assert r.slot() is first and r._used_containers == {"slot_0", "slot_1"}
    with pytest.raises(ValueError, match="No available containers"):
        r.slot()
    assert r.slot("slot_0") is first, "a used slot can be handed out again by id"


def test_index_wins_over_id_and_non_integer_index_counts_as_none(client):
    r = markdown("{slot#a} {slot#b}")
    a, b = r.containers
    assert r.slot("b", index=0) is a and r.slot(index=True) is b
    r2 = markdown("{slot#a} {slot#b}")
    assert r2.slot(index="1") is r2.containers[0]


def test_plain_slot_after_index_returns_the_next_free(client):
    r = markdown("{slot} {slot}")
    assert r.slot(index=0) is r.containers[0]
    assert r.slot() is r.containers[1]


def test_new_id_makes_a_fresh_context_outside_containers(client):
    r = markdown("{slot}")
    fresh = r.slot("later")
    assert (fresh.id, fresh.owner, fresh.index, fresh.sec_id) == (r.id, "markdown", "later", "later")
    assert r.slot("later") is fresh and len(r.containers) == 1
    assert r.slot() is r.containers[0]
    with pytest.raises(ValueError):
        r.slot()


def test_duplicate_ids_keep_both_contexts_and_the_later_wins(client):
    r = markdown("{slot#a} {slot#a}")
    first, second = r.containers
    assert first is not second and r.slot("a") is second


def test_getitem_and_container_alias(client):
    r = markdown("{slot#a} {slot}")
    assert r.container is r.slot
    assert r.__getitem__("a") is r.containers[0]
    assert r["slot_0"] is r.containers[1]
    r2 = markdown("{slot#a} {slot}")
    assert r2[0] is r2.containers[0], "0 is a falsy id: the next free slot"
    assert r2[1].index == 1 and len(r2.containers) == 2
    assert r.slot.__qualname__ == "markdown.<locals>.slot"


# ---------------------------------------------------------------- bound text

def test_bound_text_follows_the_state(client):
    s = State(body="{slot} start")
    r = markdown(s.body)
    assert text_of(r) == '<span id="slot_0"></span> start' and slot_ids(r) == ["slot_0"]
    client.cm.pushes.clear()
    s.body = "{slot} **new**"
    assert text_of(r) == "{slot} **new**", "a new text goes out unprocessed"
    assert client.cm.pushes == [r.id]
    s.body = "{slot} **new**"
    assert client.cm.pushes == [r.id], "an unchanged value sends nothing"
    s.body = 5
    assert text_of(r) == "5", "no zero-width mark on changes"
    assert slot_ids(r) == ["slot_0"]


def test_state_without_watch_is_shown_not_followed(client):
    class Frozen:
        pass

    class FakeBinding:
        _state = Frozen()
        _attr_name = "x"
        value = "shown"

    assert text_of(markdown(FakeBinding())) == "shown"


def test_change_handler_ignores_records_without_content(client):
    watchers = []

    class Watching:
        def watch(self, name):
            return watchers.append

    class B:
        _state = Watching()
        _attr_name = "t"
        value = "v"

    r = markdown(B())
    [handler] = watchers
    assert handler.__qualname__ == "markdown.<locals>._on_change"
    del r.resource["content"]
    client.cm.pushes.clear()
    assert handler("new") is None and client.cm.pushes == []


# ---------------------------------------------------------------- html

def test_html_registers_its_content_positionally(client, calls):
    handlers = {"x": print}
    r = md_mod.html("<b>x</b>", False, handlers, True)
    [(args, kwargs, rec)] = calls
    assert args == ("html", {"html": "<b>x</b>", "visible": False, "is_root_style": True}, handlers)
    assert kwargs == {} and r.id == rec["id"] and type(r) is md_mod.props
    md_mod.html("<i>")
    assert calls[1][0] == ("html", {"html": "<i>", "visible": True, "is_root_style": False}, None)


def test_containers_list_changed_by_the_application_never_crashes(client):
    r = markdown("{slot}")
    r.containers.append("not a slot")
    with pytest.raises(IndexError):
        r.slot(index=1)
    r.containers.clear()
    with pytest.raises(IndexError, match="Slot index out of range"):
        r.slot(index=0)
    assert r.slot() is not None, "the id table is the widget's own"


def test_bound_text_of_a_cleared_page_is_left_alone(client):
    s = State(body="a")
    gone = markdown(s.body)
    client.cm.clear_page("main")
    live = markdown(s.body)
    client.cm.pushes.clear()
    s.body = "b"
    assert client.cm.pushes == [live.id], "no KeyError from the component that is gone"
    assert text_of(gone) == "a" and text_of(live) == "b"


def test_bound_text_goes_to_the_client_that_made_it(client, make_client):
    s = State(body="a")
    r = markdown(s.body)
    client.take()
    other = make_client().enter()
    try:
        s.body = "from elsewhere"
    finally:
        other.leave()
    sent = [c for f in client.take() if f.get("type") == "server_mutation" for c in f["components"].values()]
    assert [c["content"]["markdown"] for c in sent] == ["from elsewhere"] and sent[0]["id"] == r.id
    assert other.take() == []
