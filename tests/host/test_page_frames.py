"""What opening a page sends: each of its records once, in the page's frame,
however often the page script pushed it while it ran."""
import pytest

from tests.conftest import decode_frame
from tests.host.conftest import Tab
from velmora.host import create_app

TABLE_PAGE = "import velmora as vl\nvl.button('Click')\nvl.table([{'a': 1}, {'a': 2}])\n"
TEXT_PAGE = "import velmora as vl\nt = vl.text('a')\nt.value = 'b'\nt.value = 'c'\n"


@pytest.fixture
def app(tmp_path, main_text):
    (tmp_path / "app.py").write_text(main_text)
    (tmp_path / "pages").mkdir()
    (tmp_path / "pages" / "other.py").write_text(main_text)
    return create_app(str(tmp_path / "app.py"), menu=False)


def records_sent(frames):
    return [cid for f in frames if f.get("type") == "server_mutation" for cid in f.get("components") or {}]


@pytest.mark.parametrize("main_text", [TABLE_PAGE, TEXT_PAGE], ids=["table", "text"])
def test_a_page_script_sends_each_record_once(tab):
    sent = records_sent(tab.open("main"))
    assert sent and len(sent) == len(set(sent)), sent


CLICK_PAGE = r"""import velmora as vl
from velmora.vl_core.vuetify import vuetify
vl.text('a text')
vuetify('<div class="plain">without data</div>')
vl.button('Click', onclick=lambda event: None)
"""


def settled(tab):
    """The frames up to the answer of a ping that waits for the tab's handlers."""
    tab.send({"type": "ping", "data": "settled", "settled": True})
    got = []
    while True:
        frame = decode_frame(tab.ws.receive()["text"])
        if frame.get("func") == "pong" and frame.get("data") == "settled":
            return got
        got.append(frame)


@pytest.mark.parametrize("main_text", [CLICK_PAGE])
@pytest.mark.parametrize("page", ["main", "other"])
def test_a_click_that_changes_nothing_sends_no_record_again(page, tab):
    opened = Tab.components(tab.open(page))
    (button,) = [cid for cid, c in opened.items() if c["content"]["options"]["data"].get("label") == "Click"]
    tab.click(button)
    # what went whole with the page does not go again, not even as an empty change
    assert records_sent(settled(tab)) == []


WHEN_PAGE = r"""import velmora as vl
from velmora import velstage as vs
shown = {"now": False}
with vs.when(lambda: shown["now"]):
    vl.text('inside')
shown["now"] = True
vl.text('after')
"""


@pytest.mark.parametrize("main_text", [WHEN_PAGE])
def test_a_page_goes_whole_with_its_when_blocks_condition_as_it_is_then(tab):
    opened = Tab.components(tab.open("main"))
    (block,) = [c for c in opened.values() if c["type"] == "when"]
    assert block["content"]["when_condition"] is True
    assert len(opened) == 3
