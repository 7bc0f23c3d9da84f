"""What a page notification may call: only functions the app registered, by
a name; anything else a browser puts there is refused without an error."""
import pytest

from velmora.vl_core.utils import Util


@pytest.fixture
def util():
    u = Util()
    u.register("add", lambda a, b=0: a + b)
    return u


@pytest.mark.parametrize("options", [
    None, "add", [1], {}, {"name": None}, {"name": ["add"]}, {"name": {"a": 1}},
    {"name": "missing"}, {"name": "__init__"}, {"name": "register"},
])
def test_names_that_are_not_registered_call_nothing(util, options):
    assert util.event_handle(options) is None


def test_a_registered_function_gets_the_arguments(util):
    assert util.event_handle({"name": "add", "args": [2, 3]}) == 5
    assert util.event_handle({"name": "add", "args": 4}) == 4
