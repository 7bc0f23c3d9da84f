"""What the host's console shows of a failing widget callback: the traceback
starts at the callback's own line, for a plain one run on a worker and for
a coroutine one that the worker waits for on the loop."""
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


vl.button("plain", onclick=plain)
vl.button("coroutine", onclick=coroutine)
'''


@pytest.fixture
def app_dir(tmp_path):
    (tmp_path / "app.py").write_text(textwrap.dedent(APP))
    return tmp_path


def _button(tab, frames, label):
    for cid, record in tab.components(frames).items():
        if f">{label}<" in record["content"].get("template", "") or \
                record["content"].get("options", {}).get("data", {}).get("label") == label:
            return cid
    raise AssertionError(f"no button {label!r}")


@pytest.mark.parametrize("label, line", [("plain", 7), ("coroutine", 11)])
def test_a_failing_callback_is_printed_from_its_own_line(tab, app_dir, capsys, label, line):
    cid = _button(tab, tab.open(), label)
    capsys.readouterr()
    tab.click(cid, "click", 1)
    (notice,) = [f["data"] for f in tab.wait_for(lambda f: f.get("func") == "notify")]
    assert notice["title"] == "App Error"
    err = capsys.readouterr().err
    app = os.path.join(str(app_dir), "app.py")
    assert [line for line in err.splitlines() if line.startswith('  File "')] == \
        [f'  File "{app}", line {line}, in {label}']
    assert err.rstrip().endswith(f"KeyError: '{label}'")
