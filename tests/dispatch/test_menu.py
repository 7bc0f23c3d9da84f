"""The menu data read from an application's pages folder."""
import math

import pytest

import velmora.vl_modules.menu as menu


def header(**keys):
    lines = "".join(f"{k}: {v}\n" for k, v in keys.items())
    return f"'''\n{lines}'''\nimport velmora as vl\n"


def write(root, rel, text="import velmora as vl\n", mode="w"):
    path = root / rel
    path.parent.mkdir(parents=True, exist_ok=True)
    if mode == "wb":
        path.write_bytes(text)
    else:
        path.write_text(text, encoding="utf-8")
    return path


@pytest.fixture
def app(tmp_path):
    """A small application's pages folder with every kind of entry."""
    pages = tmp_path / "pages"
    write(pages, "intro.py", header(title="Introduction", order_name="intro"))
    write(pages, "setup.py", header(title="Setup", order_name="2"))
    write(pages, "about.py")  # no header: stem as title and order text
    write(pages, "first.py", header(order_name="1"))
    write(pages, "tenth.py", header(title="Tenth", order_name="10"))
    write(pages, "secret.py", header(title="Secret", hidden="true"))
    write(pages, "__init__.py")
    write(pages, ".notes.py")
    write(pages, "README.md")
    write(pages, "reports/sales.py", header(title="Sales", order_name="2"))
    write(pages, "reports/daily.py", header(title="Daily", order_name="1"))
    write(pages, "reports/__init__.py")
    write(pages, "reports/folder.yaml", "alias: Reports\norder_name: 2\n")
    write(pages, "charts/line.py", header(title="Line"))
    write(pages, "charts/folder.yaml", "order_name: 1\n")
    write(pages, "charts/bar.py/.keep", "")  # a directory named like a page
    write(pages, "admin/users.py", header(hidden="TRUE"))  # all pages hidden: folder dropped
    write(pages, "cache/x.pyc", "")  # no .py entry: dropped
    write(pages, ".git/hook.py")
    write(pages, "vl_system/internal.py")
    return pages


def test_menu_of_the_fixture_app(app, capsys):
    menu_dict, root_files = menu.build_simple_menu(str(app))
    # numbers by value first, then order texts by code point ("." < "a" < "i")
    assert root_files == [("first", "first"), ("Setup", "setup"), ("Tenth", "tenth"),
                          (".notes", ".notes"), ("about", "about"), ("Introduction", "intro")]
    assert list(menu_dict) == ["charts", "Reports"]
    assert list(menu_dict["charts"].items()) == [("bar", "charts/bar"), ("Line", "charts/line")]
    assert list(menu_dict["Reports"].items()) == [("Daily", "reports/daily"), ("Sales", "reports/sales"),
                                                  ("__init__", "reports/__init__")]
    out = capsys.readouterr().out
    # the directory charts/bar.py is listed with its defaults after one message
    assert out.count("解析文件头部信息时出错: ") == 1 and "bar.py" in out


def test_results_are_fresh_and_follow_the_folder(app):
    first = menu.build_simple_menu(str(app))
    write(app, "zeta.py", header(title="Zeta"))
    second = menu.build_simple_menu(str(app))
    assert first[1] is not second[1] and first[0] is not second[0]
    assert ("Zeta", "zeta") in second[1] and ("Zeta", "zeta") not in first[1]


def test_default_location(app, tmp_path, monkeypatch):
    monkeypatch.setenv("userscript_dir", str(tmp_path))
    assert menu.build_simple_menu() == menu.build_simple_menu(str(app))
    monkeypatch.setenv("userscript_dir", "")
    monkeypatch.chdir(tmp_path)
    assert menu.build_simple_menu() == menu.build_simple_menu(str(app))
    monkeypatch.delenv("userscript_dir")
    monkeypatch.chdir(app)  # no ./pages here
    assert menu.build_simple_menu() == ({}, [])


def test_missing_or_plain_file_pages_path(tmp_path, capsys):
    assert menu.build_simple_menu(str(tmp_path / "nope")) == ({}, [])
    assert menu.build_simple_menu(str(write(tmp_path, "pages"))) == ({}, [])
    assert menu.build_simple_menu(str(tmp_path)) == ({}, [])  # nothing that counts
    assert capsys.readouterr().out == ""


def test_duplicate_titles_and_aliases(tmp_path):
    pages = tmp_path / "pages"
    write(pages, "a/one.py", header(title="Same", order_name="1"))
    write(pages, "a/two.py", header(title="Same", order_name="2"))
    write(pages, "a/other.py", header(title="Other", order_name="3"))
    write(pages, "b/x.py")
    write(pages, "b/folder.yaml", "alias: Shared\norder_name: 1\n")
    write(pages, "c/y.py")
    write(pages, "c/folder.yaml", "alias: Shared\norder_name: 2\n")
    write(pages, "r1.py", header(title="Dup"))
    write(pages, "r2.py", header(title="Dup"))
    menu_dict, root_files = menu.build_simple_menu(str(pages))
    assert root_files == [("Dup", "r1"), ("Dup", "r2")]
    assert list(menu_dict) == ["Shared", "a"]
    assert menu_dict["Shared"] == {"y": "c/y"}  # the later folder's pages, the first one's place
    assert list(menu_dict["a"].items()) == [("Same", "a/two"), ("Other", "a/other")]


@pytest.mark.parametrize("yaml_text, expected_key, message", [
    ("alias: [unclosed\n", "f", True),
    ("", "f", False),
    ("- a\n- b\n", "f", False),
    ("alias: 3\n", 3, False),
    ("alias: [a, b]\n", "['a', 'b']", False),
    ("other: 1\n", "f", False),
])
def test_folder_yaml_forms(yaml_text, expected_key, message, tmp_path, capsys):
    pages = tmp_path / "pages"
    write(pages, "f/p.py")
    yaml_path = write(pages, "f/folder.yaml", yaml_text)
    menu_dict, _ = menu.build_simple_menu(str(pages))
    assert list(menu_dict) == [expected_key] and menu_dict[expected_key] == {"p": "f/p"}
    out = capsys.readouterr().out
    if message:
        assert out.startswith(f"读取 {yaml_path} 时出错: ")
    else:
        assert out == ""


def test_folder_yaml_that_is_not_utf8(tmp_path, capsys):
    pages = tmp_path / "pages"
    write(pages, "f/p.py")
    write(pages, "f/folder.yaml", b"alias: \xff\xfe\n", mode="wb")
    assert list(menu.build_simple_menu(str(pages))[0]) == ["f"]
    assert "时出错: 'utf-8' codec can't decode" in capsys.readouterr().out


def test_folder_order_text_ignores_the_alias(tmp_path):
    pages = tmp_path / "pages"
    write(pages, "b/p.py")
    write(pages, "b/folder.yaml", "alias: Alpha\n")
    write(pages, "a/p.py")
    write(pages, "a/folder.yaml", "alias: Zulu\n")
    assert list(menu.build_simple_menu(str(pages))[0]) == ["Zulu", "Alpha"]


def test_a_failing_header_reader_lists_the_page_with_its_defaults(tmp_path, monkeypatch, capsys):
    pages = tmp_path / "pages"
    page = write(pages, "p.py", header(title="T"))

    def broken(path):
        raise RuntimeError("reader down")

    monkeypatch.setattr(menu, "extract_yaml_header", broken)
    assert menu.build_simple_menu(str(pages)) == ({}, [("p", "p")])
    assert capsys.readouterr().out == f"读取 {page} 头部信息时出错: reader down\n"


# ---- page headers ----

@pytest.mark.parametrize("text, expected", [
    ("'''\ntitle: Sales\norder_name: 3\nhidden: false\n'''\n", {"title": "Sales", "order_name": "3", "hidden": False}),
    ("'''Hidden: TRUE'''", {"hidden": True}),
    ("'''\nhidden: yes\n'''", None),
    ("'''\nsubtitle: Overview\ntitle: Sales\n'''", {"title": "Overview"}),
    ("'''\ntitle:\nIntro\n'''", {"title": "Intro"}),
    ('"""\ntitle: Sales\n"""', None),
    ("x = 1\n'''\n   title:   Spaced   \n'''\n'''title: second'''", {"title": "Spaced"}),
    ("'''\nnothing here\n'''", None),
    ("no block at all", None),
    ("'''\r\ntitle: Windows\r\n'''", {"title": "Windows"}),
])
def test_extract_yaml_header(text, expected, tmp_path):
    path = write(tmp_path, "p.py", text)
    assert menu.extract_yaml_header(str(path)) == expected


@pytest.mark.parametrize("make", [
    lambda d: write(d, "bad.py", b"'''\ntitle: \xff\n'''", mode="wb"),
    lambda d: d / "missing.py",
    lambda d: d,  # a directory
])
def test_unreadable_page_prints_and_gives_no_record(make, tmp_path, capsys):
    assert menu.extract_yaml_header(str(make(tmp_path))) is None
    assert capsys.readouterr().out.startswith("解析文件头部信息时出错: ")


def test_unreadable_page_is_listed_with_its_defaults(tmp_path, capsys):
    pages = tmp_path / "pages"
    write(pages, "bad.py", b"'''\ntitle: \xff\n'''", mode="wb")
    assert menu.build_simple_menu(str(pages)) == ({}, [("bad", "bad")])
    assert capsys.readouterr().out.count("\n") == 1


# ---- order keys ----

@pytest.mark.parametrize("order_name, expected", [
    ("7", (7.0, "007")), ("007", (7.0, "007")), ("7.0", (7.0, "007")), ("42", (42.0, "042")),
    ("1234", (1234.0, "1234")), ("-5", (-5.0, "-05")), (" 3 ", (3.0, "003")), ("+2e1", (20.0, "020")),
    ("1e20", (1e20, "100000000000000000000")),
    ("intro", (math.inf, "intro")), ("", (math.inf, "")), ("inf", (math.inf, "inf")),
    ("nan", (math.inf, "nan")), ("1e999", (math.inf, "1e999")), ("2a", (math.inf, "2a")),
    ("1_000", (math.inf, "1_000")), (" x ", (math.inf, " x ")),
    (7, (7.0, "007")), (2.5, (2.5, "2.5")), (None, (math.inf, "None")),
])
def test_normalize_order_name(order_name, expected):
    assert menu.normalize_order_name(order_name) == expected


def test_fractional_numbers_sort_by_value_and_tie_when_equal():
    keys = [menu.normalize_order_name(t) for t in ["2", "1.5", "1.50", "10", "-1", "intro", "Reports"]]
    assert sorted(range(len(keys)), key=lambda i: keys[i]) == [4, 1, 2, 0, 3, 6, 5]
    assert keys[1] == keys[2]
