"""The "App Error" notices the host itself produces name the exception's type
with its message, as a traceback's last line does."""
import asyncio

import pytest

from velmora.host import fallback
from velmora.vl_modules.errors import describe


class Custom(Exception):
    pass


class Unprintable(Exception):
    def __str__(self):
        raise ValueError("no text")


@pytest.mark.parametrize("error, text", [
    (KeyError("missing"), "KeyError: 'missing'"),
    (ValueError("bad value"), "ValueError: bad value"),
    (AssertionError(), "AssertionError"),
    (Custom("mine"), f"{__name__}.Custom: mine"),
    (Unprintable(), f"{__name__}.Unprintable: <exception str() failed>"),
])
def test_describe_gives_type_and_message(error, text):
    assert describe(error) == text


def test_fallback_dispatcher_names_the_exception_type(client, capsys):
    def handler(e):
        raise KeyError("missing")

    record = client.cm.add_component("vuetify", content={"template": "<div/>", "options": {}},
                                     handlers={"click": handler})
    asyncio.run(fallback.handle_component_event(client.session, record["id"], "click", 1, {}, None))
    notices = [f["data"] for f in client.frames() if isinstance(f, dict) and f.get("func") == "notify"]
    assert [(n["title"], n["msg"]) for n in notices] == [("App Error", "KeyError: 'missing'")]
    assert "KeyError: 'missing'" in capsys.readouterr().err
