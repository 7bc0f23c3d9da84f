"""myparse narrows a text between marker strings, one chained step at a time."""
import importlib.machinery
import inspect

import pytest

from velmora.vl_api import backup
from velmora.vl_api.backup import myparse


def test_module_is_a_shared_library_without_doc_strings():
    assert backup.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))
    assert [n for n in vars(backup) if not n.startswith("__")] == ["myparse"]
    assert myparse.__mro__ == (myparse, object)
    assert (myparse.__module__, myparse.__qualname__) == ("velmora.vl_api.backup", "myparse")
    for obj in (backup, myparse, myparse.__init__, myparse.x, myparse.text):
        assert obj.__doc__ is None
    assert str(inspect.signature(myparse)) == "(text)"
    assert str(inspect.signature(myparse.x)) == "(self, start, end='')"
    assert str(inspect.signature(myparse.text)) == "(self)"


def test_constructor_keeps_the_very_object():
    text = "".join(["ab", "cd"])
    p = myparse(text=text)
    assert p.source is text and p.extracted_text is text and p.text() is text
    anything = object()
    assert myparse(anything).source is anything


@pytest.mark.parametrize("text,start,end,result", [
    ("<a>hello</a>", "<a>", "</a>", "hello"),
    ("abc", "", "", "abc"),                        # both empty: unchanged
    ("key=value; more", "key=", "", "value; more"),  # empty end: to the end
    ("head|tail", "", "|", "head"),                 # empty start: from the beginning
    ("x[1] y[2]", "[", "]", "1"),                   # first start, first end after it
    ("a]b[c]d", "[", "]", "c"),                     # an end before the start does not count
    ("aXbXc", "X", "X", ""),                        # end found inside the start marker itself
    ("abcabc", "bc", "b", ""),                      # end overlapping the start marker
    ("abc", "z", "c", ""),                          # start missing: empty
    ("abc", "z", "", ""),
    ("name: Bob", "name: ", "\n", "Bob"),           # end missing: runs to the end of the text
    ("abc", "", "zz", "abc"),
    ("abc", "a", None, "bc"),                       # a false end acts as empty
    ("abc", "a", 0, "bc"),
])
def test_extraction(text, start, end, result):
    assert myparse(text).x(start, end).text() == result


def test_calls_chain_on_the_previous_result_and_return_the_instance():
    source = "<html><body><p>one</p><p>two</p></body></html>"
    p = myparse(source)
    assert p.x("<body>", "</body>") is p
    assert p.x("<p>", "</p>").text() == "one"
    assert p.x(start="o", end="e").text() == "n"
    assert p.source is source


def test_a_missing_start_empties_the_extraction_for_good():
    p = myparse("abc").x("q")
    assert p.text() == ""
    assert p.x("", "").text() == "" and p.x("a").text() == ""


def test_end_is_searched_from_where_start_begins():
    assert myparse("xAyB").x("A", "A").text() == ""
    assert myparse("--A--B--").x("A", "-").text() == ""


@pytest.mark.parametrize("text,start,end,error", [
    ("abc", 1, "", TypeError),        # a true non-text marker fails in the search
    ("abc", "a", 1, TypeError),
    ("abc", None, "", TypeError),     # no length for the slice
    ("abc", "z", 5, TypeError),       # the end search runs even when start is missing
    (123, "a", "", AttributeError),   # a text without a search operation
    ([1, 2], "a", "", AttributeError),
])
def test_failing_calls_leave_the_extraction_unchanged(text, start, end, error):
    p = myparse(text)
    with pytest.raises(error):
        p.x(start, end)
    assert p.extracted_text is text


@pytest.mark.parametrize("call,message", [
    (lambda: myparse(), "myparse.__init__() missing 1 required positional argument: 'text'"),
    (lambda: myparse("a", "b"), "myparse.__init__() takes 2 positional arguments but 3 were given"),
    (lambda: myparse("a").x(), "myparse.x() missing 1 required positional argument: 'start'"),
    (lambda: myparse("a").x("a", "b", "c"), "myparse.x() takes from 2 to 3 positional arguments but 4 were given"),
    (lambda: myparse("a").text(1), "myparse.text() takes 1 positional argument but 2 were given"),
])
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_subclass_and_instance_dict():
    class Mine(myparse):
        pass

    p = Mine("a-b")
    assert vars(p) == {"source": "a-b", "extracted_text": "a-b"}
    assert p.x("-").text() == "b" and isinstance(p, myparse)
