"""write(): values joined into one text, shown as markdown or as a text widget,
and rebuilt from every argument when a bound state attribute changes."""
import pytest

from velmora.vl_core.reactive import State
from widgets._content_kit import calls, content_module  # noqa: F401

write_mod = content_module("write")
write = write_mod.write
ZWSP = "\u200b"


def shown(result):
    return result.resource["content"]["markdown"]


class Frame:
    """Stands for a data frame: any object shown through str()."""

    def __str__(self):
        return "   a  b\n0  1  2"


@pytest.mark.parametrize("args, text", [
    ((), ""),
    (("Hello",), " Hello"),
    (("a", "b"), " a b"),
    ((1, [2, 3]), " 1 [2, 3]"),
    (({"k": 1},), " {'k': 1}" + ZWSP),
    ((True, None, 1.5), " True None 1.5"),
    (((1, 2),), " (1, 2)"),
    ((Frame(),), "    a  b\n0  1  2"),
    (("    x\n    y",), " x\ny"),
])
def test_joined_text(client, args, text):
    assert shown(write(*args)) == text


def test_placeholders_become_slots_of_the_result(client):
    r = write("see {slot#here}")
    assert [c.index for c in r.containers] == ["here"]


@pytest.mark.parametrize("tag", ["", None, 0])
def test_falsy_tag_takes_the_markdown_route(client, calls, tag):
    r = write("x", tag=tag, className="c")
    [(args, kwargs, _)] = calls
    assert args[0] == "markdown" and args[1]["options"] == {"className": "c"}
    assert shown(r) == " x"


def test_tag_takes_the_text_route_with_the_other_keywords(client, monkeypatch):
    seen = []
    monkeypatch.setattr(write_mod, "text", lambda value, **kw: seen.append((value, kw)) or "T")
    assert write("a", 2, tag="h1", style="s") == "T"
    assert seen == [(" a 2", {"tag": "h1", "style": "s"})]


def test_tag_route_with_the_real_text_widget(client):
    w = write("hi", tag="h2")
    rec = client.cm.components[w.id]
    assert "<h2" in rec["content"]["template"] and w._data["value"] == " hi"


def test_two_bindings_rebuild_the_whole_text(client):
    s = State(a="1", b="2")
    r = write(s.a, "and", s.b)
    assert shown(r) == " 1 and 2"
    client.cm.pushes.clear()
    s.b = "3"
    assert shown(r) == " 1 and 3"
    s.a = "0"
    assert shown(r) == " 0 and 3"
    assert client.cm.pushes == [r.id, r.id]
    s.a = "0"
    assert client.cm.pushes == [r.id, r.id], "an unchanged value sends nothing"


def test_rebuild_drops_the_call_rules(client):
    s = State(n=1)
    r = write({"k": 1}, s.n)
    assert shown(r) == " {'k': 1}" + ZWSP + " 1"
    s.n = 2
    assert shown(r) == " {'k': 1} 2", "from the first change on no zero-width mark"


def test_binding_with_the_tag_route_follows_the_combined_state(client, monkeypatch):
    seen = []
    monkeypatch.setattr(write_mod, "text", lambda value, **kw: seen.append(value) or value)
    s = State(x="a")
    binding = write(s.x, tag="p")
    assert binding.value == " a" and binding._attr_name == "combined_text"
    assert type(binding._state) is type(s) and binding._state is not s
    s.x = "b"
    assert binding.value == " b"


def test_state_without_watch_is_shown_not_followed(client):
    class Plain:
        def __init__(self, combined_text):
            self.combined_text = combined_text

    class B:
        _state = Plain("unused")
        _attr_name = "v"
        value = "val"

    # the combined "state" is a Plain object whose attribute is the text itself
    r = write(B(), "z")
    assert shown(r) == " val z"


def test_errors_of_str_propagate_and_register_nothing(client, calls):
    class Bad:
        def __str__(self):
            raise RuntimeError("no text")
    with pytest.raises(RuntimeError, match="no text"):
        write("a", Bad())
    assert calls == []
