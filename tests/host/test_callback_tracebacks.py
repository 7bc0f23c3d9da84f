"""What the host's console shows of a failing widget callback: the traceback
starts at the callback's own line, for a plain one run on a worker and for
a coroutine one that the worker waits for on the loop, whether the widget
is a native one or one of the package's own Python widgets (vl.input...).
And an ``async def`` callback of the package's own widgets runs."""
import json
import os
import textwrap

import pytest

APP = '''
import asyncio
import velmora as vl


def plain(event):
    raise KeyError("plain")


async def coroutine(event):
    raise KeyError("coroutine")


def field_plain(event):
    raise KeyError("field_plain")


async def field_coroutine(event):
    raise KeyError("field_coroutine")


vl.button("plain", onclick=plain)
vl.button("coroutine", onclick=coroutine)
vl.input("field_plain", onchange=field_plain)
vl.input("field_coroutine", onchange=field_coroutine)

heard = vl.text("nothing", tag="p")


def later(name):
    async def callback(event):
        await asyncio.sleep(0)
        heard.value = f"{name} heard {event.value}"
    return callback


vl.input("async_field", onchange=later("input"))
vl.input("async_enter", onenter=later("enter"))
vl.textarea("async_area", onchange=later("textarea"))
vl.date_input("async_date", onchange=later("date"))
vl.dialog(title="async_dialog", onclose=later("dialog"))
vl.menu(["async_menu", "other"], onselect=later("menu"))
vl.chip("async_chip", value="x", onclose=later("chip"))
vl.listitem("async_item", onclick=later("listitem"))
vl.timer(3600, title="async_timer", onfinish=later("timer"))


async def cancelled(event):
    # as the loop cancels it when the server stops
    asyncio.current_task().cancel()
    await asyncio.sleep(30)


vl.button("cancelled", onclick=cancelled)
'''


@pytest.fixture
def app_dir(tmp_path):
    (tmp_path / "app.py").write_text(textwrap.dedent(APP))
    return tmp_path


def _widget(tab, frames, label):
    for cid, record in tab.components(frames).items():
        content = record["content"]
        if f">{label}<" in content.get("template", "") or label in json.dumps(content.get("options", {})):
            return cid
    raise AssertionError(f"no widget {label!r}")


@pytest.mark.parametrize("label, key, line", [
    ("plain", "click", 7),
    ("coroutine", "click", 11),
    ("field_plain", "change", 15),
    ("field_coroutine", "change", 19),
])
def test_a_failing_callback_is_printed_from_its_own_line(tab, app_dir, capsys, label, key, line):
    cid = _widget(tab, tab.open(), label)
    capsys.readouterr()
    tab.click(cid, key, "typed")
    (notice,) = [f["data"] for f in tab.wait_for(lambda f: f.get("func") == "notify")]
    assert notice["title"] == "App Error"
    err = capsys.readouterr().err
    app = os.path.join(str(app_dir), "app.py")
    assert [line for line in err.splitlines() if line.startswith('  File "')] == \
        [f'  File "{app}", line {line}, in {label}']
    assert err.rstrip().endswith(f"KeyError: '{label}'")


@pytest.mark.parametrize("label, key, value, heard", [
    ("async_field", "change", "Ada", "input heard Ada"),
    ("async_enter", "enter", "Ada", "enter heard Ada"),
    ("async_area", "change", "Ada", "textarea heard Ada"),
    ("async_date", "change", "2026-12-19", "date heard 2026-12-19"),
    ("async_dialog", "closed", None, "dialog heard None"),
    ("async_menu", "select", "0", "menu heard async_menu"),
    ("async_chip", "close", "x", "chip heard x"),
    ("async_item", "click", "async_item", "listitem heard async_item"),
    ("async_timer", "finish", None, "timer heard None"),
])
def test_a_coroutine_callback_of_the_packages_own_widgets_runs(tab, app_dir, capsys, label, key, value, heard):
    cid = _widget(tab, tab.open(), label)
    tab.click(cid, key, value)
    tab.wait_for(lambda f: heard in json.dumps(f))
    assert "never awaited" not in capsys.readouterr().err


def test_a_coroutine_callback_cancelled_on_the_loop_is_no_app_error(tab, capsys):
    """Ctrl+C while a coroutine callback awaits: the loop cancels it, and the
    worker that waited for it printed a CancelledError traceback."""
    cid = _widget(tab, tab.open(), "cancelled")
    capsys.readouterr()
    tab.click(cid)
    frames = tab.sync(settled=True)
    assert [f for f in frames if f.get("func") == "notify"] == []
    assert "CancelledError" not in capsys.readouterr().err
