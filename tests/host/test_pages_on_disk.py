"""The pages folder served as it is on disk: edited, added and removed page
files, pages that fail, and page names that select no page."""
import logging
import os
import textwrap

import pytest

from velmora.host import scripts


def rewrite(path, text):
    """Writes ``text`` with a modification time the earlier one cannot equal."""
    path.write_text(textwrap.dedent(text))
    st = path.stat()
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns + 2_000_000_000))


def labels(tab, frames):
    return sorted(c["content"]["options"]["data"].get("text") for c in tab.components(frames).values()
                  if isinstance(c["content"].get("options"), dict)
                  and "text" in c["content"]["options"].get("data", {}))


def command(frames, func):
    return [f["data"] for f in frames if isinstance(f, dict) and f.get("func") == func]


PAGE = '''
from velmora.vl_core.vuetify import vuetify
vuetify("<p>{{ data.text }}</p>", data={"text": "%s"})
'''


def test_an_edited_page_runs_anew_when_opened_again(tab, app_dir):
    page = app_dir / "pages" / "reports" / "daily.py"
    assert labels(tab, tab.open("reports/daily")) == ["daily"]
    assert command(tab.open("reports/daily"), "page_ready")[0]["first"] is False
    rewrite(page, PAGE % "edited")
    frames = tab.open("reports/daily")
    assert labels(tab, frames) == ["edited"]
    assert command(frames, "page_ready")[0]["first"] is True
    # unchanged since: the tab keeps what the edited script built
    assert command(tab.open("reports/daily"), "page_ready")[0]["first"] is False


def test_an_edited_main_script_runs_anew_on_reload(tab, app_dir, host):
    tab.open()
    rewrite(app_dir / "app.py", PAGE % "new main")
    assert labels(tab, tab.open("main", reload=True)) == ["new main"]
    (client,) = host.clients.values()
    assert not hasattr(client.modules["main"], "clicks")


def test_a_page_added_since_the_start_can_be_opened(tab, app_dir, host):
    rewrite(app_dir / "pages" / "late.py", PAGE % "late")
    frames = tab.open("late")
    assert labels(tab, frames) == ["late"]
    assert command(frames, "page_ready") == [{"pagename": "late", "page": "second_late", "first": True,
                                              "title": "late"}]
    assert "late" in host.scripts
    if host.velstage is not None:
        assert isinstance(host.velstage.modules.get("pages.late"), scripts.PageModule)
    # its page notifications are taken like any other page's
    tab.send({"type": "notify", "pagename": "late", "msg": "activate"})
    tab.sync()


def test_a_removed_page_is_not_found(tab, app_dir):
    tab.open("reports/daily")
    (app_dir / "pages" / "reports" / "daily.py").unlink()
    tab.send({"type": "open", "page": "reports/daily"})
    frames = tab.sync()
    assert command(frames, "page_not_found") == [{"pagename": "reports/daily"}]
    assert command(frames, "page_ready") == []


def test_a_failing_page_shows_its_error_until_it_is_mended(tab, app_dir):
    frames = tab.open("broken")
    (error,) = command(frames, "page_error")
    assert error["type"] == "RuntimeError" and error["message"] == "page script failed on purpose"
    assert error["page"] == "second_broken" and error["pagename"] == "broken"
    # only the app's own frames, with the line that raised
    assert error["frames"] == [{"file": os.path.join("pages", "broken.py"), "line": 4, "name": "<module>",
                                "code": 'raise RuntimeError("page script failed on purpose")'}]
    assert frames.index(next(f for f in frames if f.get("func") == "page_error")) < \
        frames.index(next(f for f in frames if f.get("func") == "page_ready"))
    # opened again unchanged: still the same error
    assert command(tab.open("broken"), "page_error") == [error]
    rewrite(app_dir / "pages" / "broken.py", PAGE % "mended")
    frames = tab.open("broken")
    assert command(frames, "page_error") == [] and labels(tab, frames) == ["mended"]


def test_a_syntax_error_shows_its_place(tab, app_dir):
    rewrite(app_dir / "pages" / "typo.py", "x = 1\nif x\n    pass\n")
    frames = tab.open("typo")
    (error,) = command(frames, "page_error")
    assert error["type"] == "SyntaxError" and "expected ':'" in error["message"]
    assert error["frames"] == [{"file": os.path.join("pages", "typo.py"), "line": 2, "name": "", "code": "if x"}]
    # the same compiled error again: its traceback does not grow
    assert command(tab.open("typo", reload=True), "page_error") == [error]


def test_a_failure_in_the_apps_own_module_names_both_files(tab, app_dir):
    (app_dir / "helper.py").write_text("def boom(n):\n    return {}[n]\n")
    rewrite(app_dir / "pages" / "uses.py", "import helper\n\nhelper.boom('missing')\n")
    (error,) = command(tab.open("uses"), "page_error")
    assert error["type"] == "KeyError" and error["message"] == "'missing'"
    assert [(f["file"], f["line"], f["name"]) for f in error["frames"]] == [
        (os.path.join("pages", "uses.py"), 3, "<module>"), ("helper.py", 2, "boom")]


def test_a_main_script_that_breaks_after_the_start_shows_its_error(tab, app_dir):
    tab.open()
    rewrite(app_dir / "app.py", "undefined_name\n")
    (error,) = command(tab.open("main", reload=True), "page_error")
    assert error["type"] == "NameError" and error["page"] == "main"
    assert error["frames"][-1]["file"] == "app.py" and error["frames"][-1]["line"] == 1


@pytest.fixture
def outside(tmp_path_factory):
    """A script outside the pages folder that must never run."""
    folder = tmp_path_factory.mktemp("outside")
    (folder / "evil.py").write_text("import sys\nsys.modules['velmora_evil_ran'] = True\n")
    return folder


@pytest.mark.parametrize("name", [
    "nope", "../../etc/passwd", "../app", "..", "/etc/passwd", "reports/../../app", "reports//daily",
    ".hidden/secret", "vl_system/x", "__init__", "a/b/c", "link", "linked/evil", "reports/daily\x00",
    "reports\\daily",
])
def test_names_that_select_no_page_script_are_not_found(tab, host, app_dir, outside, name, caplog):
    import sys
    (app_dir / "pages" / "link.py").symlink_to(outside / "evil.py")
    (app_dir / "pages" / "linked").symlink_to(outside, target_is_directory=True)
    (app_dir / "pages" / "vl_system").mkdir()
    (app_dir / "pages" / "vl_system" / "x.py").write_text((outside / "evil.py").read_text())
    (app_dir / "pages" / "__init__.py").write_text((outside / "evil.py").read_text())
    before = set(host.scripts)
    with caplog.at_level(logging.WARNING, logger="velmora.host"):
        tab.send({"type": "open", "page": name})
        frames = tab.sync()
    assert [f.get("func") for f in frames] == ["page_not_found"]
    assert "velmora_evil_ran" not in sys.modules and set(host.scripts) == before
    (client,) = host.clients.values()
    assert client.built == {} and client.page == "main"


@pytest.mark.parametrize("name, hint", [
    ("Broken", " (did you mean 'broken'?)"),
    ("pages/broken", " (did you mean 'broken'?)"),
    ("reports/dayly", " (did you mean 'reports/daily'?)"),
    ("Main", " (did you mean 'main'?)"),
    ("nothing-like-it", ""),
    ("b" * 300, ""),
])
def test_the_console_names_the_page_a_name_that_is_not_found_may_mean(tab, name, hint, caplog):
    with caplog.at_level(logging.WARNING, logger="velmora.host"):
        tab.send({"type": "open", "page": name})
        frames = tab.sync()
    assert command(frames, "page_not_found") == [{"pagename": name}]  # the tab is told nothing more
    (line,) = [r.getMessage() for r in caplog.records if "no page" in r.getMessage()]
    assert line.endswith(f"no page {name!r}{hint}")


def test_page_path_keeps_to_the_pages_folder(app_dir):
    pages = str(app_dir / "pages")
    assert scripts.page_path(pages, "reports/daily") == os.path.join(pages, "reports", "daily.py")
    assert scripts.page_path(pages, "broken") == os.path.join(pages, "broken.py")
    for name in ("main", None, 3, "", "reports", "reports/"):
        assert scripts.page_path(pages, name) is None


DEEP = '''
from velmora.vl_core.vuetify import vuetify
vuetify("<p>before</p>")


def total(d):
    return d["a"] + d["b"]


total({"a": 1})
'''


@pytest.mark.parametrize("text, frames, last_line", [
    # the host's own frames (building the page, running its script) are left out
    (DEEP, ["line 10, in <module>", "line 7, in total"], "KeyError: 'b'"),
    # a syntax error has no frame: its place alone
    ("x = 1\nif x\n    pass\n", ["line 2"], "SyntaxError: expected ':'"),
])
def test_a_failing_page_on_the_console_starts_at_the_apps_line(tab, app_dir, capsys, text, frames, last_line):
    rewrite(app_dir / "pages" / "broken.py", text)
    capsys.readouterr()
    tab.open("broken")
    err = capsys.readouterr().err
    # the headline names the exception as the traceback's last line does
    assert f"page 'broken' failed: {last_line}" in err
    assert err.rstrip().endswith(last_line)
    where = os.path.join(str(app_dir), "pages", "broken.py")
    assert [line for line in err.splitlines() if line.startswith('  File "')] == \
        [f'  File "{where}", {frame}' for frame in frames]
