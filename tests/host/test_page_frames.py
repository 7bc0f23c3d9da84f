"""What opening a page sends: each of its records once, in the page's frame,
however often the page script pushed it while it ran."""
import pytest

from velmora.host import create_app

TABLE_PAGE = "import velmora as vl\nvl.button('Click')\nvl.table([{'a': 1}, {'a': 2}])\n"
TEXT_PAGE = "import velmora as vl\nt = vl.text('a')\nt.value = 'b'\nt.value = 'c'\n"


@pytest.fixture
def app(tmp_path, main_text):
    (tmp_path / "app.py").write_text(main_text)
    return create_app(str(tmp_path / "app.py"), menu=False)


def records_sent(frames):
    return [cid for f in frames if f.get("type") == "server_mutation" for cid in f.get("components") or {}]


@pytest.mark.parametrize("main_text", [TABLE_PAGE, TEXT_PAGE], ids=["table", "text"])
def test_a_page_script_sends_each_record_once(tab):
    sent = records_sent(tab.open("main"))
    assert sent and len(sent) == len(set(sent)), sent
