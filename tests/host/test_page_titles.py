"""The title a page gives the browser tab ("title" of page_ready): its
header's title: line, else its file's name; a main script without one has none."""
import os
import textwrap

import pytest

from velmora.host import create_app

PAGES = {
    "titled": "'''\ntitle: Sales report\norder_name: 2\n'''\nx = 1\n",
    "plain": "x = 1\n",
    "reports/daily": "'''\nTitle:   Daily figures  \n'''\n",
    "empty_title": "'''\nhidden: false\n'''\n",
}


@pytest.fixture
def main_text():
    return "x = 1\n"


@pytest.fixture
def app(tmp_path, main_text):
    (tmp_path / "app.py").write_text(main_text)
    for name, text in PAGES.items():
        path = tmp_path / "pages" / (name + ".py")
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(text))
    return create_app(str(tmp_path / "app.py"), menu=False)


@pytest.mark.parametrize("main_text, page, title", [
    ("'''\ntitle: Guest book\n'''\n", "main", "Guest book"),
    ("x = 1\n", "main", None),
    ("x = 1\n", "titled", "Sales report"),
    ("x = 1\n", "plain", "plain"),
    ("x = 1\n", "reports/daily", "Daily figures"),
    ("x = 1\n", "empty_title", "empty_title"),
])
def test_page_ready_carries_the_pages_title(tab, page, title):
    frames = tab.open(page)
    (ready,) = [f["data"] for f in frames if f.get("func") == "page_ready"]
    assert ready["pagename"] == page and ready["title"] == title


def test_an_edited_header_gives_the_new_title(tmp_path, tab):
    assert [f["data"]["title"] for f in tab.open("titled") if f.get("func") == "page_ready"] == ["Sales report"]
    path = tmp_path / "pages" / "titled.py"
    path.write_text("'''\ntitle: Sales, revised\n'''\n")
    st = path.stat()
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns + 2_000_000_000))
    assert [f["data"]["title"] for f in tab.open("titled") if f.get("func") == "page_ready"] == ["Sales, revised"]


@pytest.mark.parametrize("text, said", [
    # a doc string, as one writes it: not read as the header
    ('"""\ntitle: Settings\n"""\nx = 1\n', True),
    ('  """Settings.\n\nORDER_NAME: 3\n"""\n', True),
    ("'''\ntitle: Settings\n'''\nx = 1\n", False),
    ('"""Settings, without a header line."""\n', False),
    ('"""\ntitle: Settings\n"""\n' + "'''\ntitle: Settings\n'''\n", False),
    ('x = 1\n"""\ntitle: later\n"""\n', False),
])
def test_a_header_in_double_quotes_is_said_to_be_unread(tmp_path, caplog, text, said):
    from velmora.host import scripts
    path = tmp_path / "settings.py"
    path.write_text(text)
    with caplog.at_level("WARNING", logger="velmora.host"):
        scripts.load("settings", str(path))
    lines = [r.getMessage() for r in caplog.records]
    double, single = '"' * 3, "'" * 3
    assert lines == ([f"settings.py: its title: (or order_name:, hidden:) line is in a block of {double}, which is "
                      f"not read: write the block with {single} instead"] if said else [])
