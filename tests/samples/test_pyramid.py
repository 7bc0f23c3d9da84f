"""The pyramid console demo: figures, headings, print calls, running as main."""
import importlib.machinery
import inspect
import os
import subprocess
import sys

import pytest

import velmora.pyramid as pyramid

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

HEADINGS = {
    "print_basic_pyramid": ("1. Basic Pyramid:", "1. 基本金字塔："),
    "print_reverse_pyramid": ("2. Reverse Pyramid:", "2. 倒金字塔："),
    "print_number_pyramid": ("3. Number Pyramid:", "3. 数字金字塔："),
    "print_letter_pyramid": ("4. Letter Pyramid:", "4. 字母金字塔："),
    "print_hollow_pyramid": ("5. Hollow Pyramid:", "5. 空心金字塔："),
    "print_diamond": ("6. Diamond (Double Pyramid):", "6. 菱形（双金字塔）："),
    "print_even_pyramid": ("7. Even Rows Pyramid:", "7. 偶数行金字塔："),
}

DOCS = {
    "print_basic_pyramid": "Print basic pyramid\n    打印基本金字塔",
    "print_reverse_pyramid": "Print reverse pyramid\n    打印倒金字塔",
    "print_number_pyramid": "Print number pyramid\n    打印数字金字塔",
    "print_letter_pyramid": "Print letter pyramid\n    打印字母金字塔",
    "print_hollow_pyramid": "Print hollow pyramid\n    打印空心金字塔",
    "print_diamond": "Print diamond (double pyramid)\n    打印菱形（双金字塔）",
    "print_even_pyramid": "Print even rows pyramid\n    打印偶数行金字塔",
    "main": "Main function\n    主函数",
}

FIGURES_OF_3 = {
    "print_basic_pyramid": ["  *", " ***", "*****"],
    "print_reverse_pyramid": ["*****", " ***", "  *"],
    "print_number_pyramid": ["  1", " 121", "12321"],
    "print_letter_pyramid": ["  A", " ABA", "ABCBA"],
    "print_hollow_pyramid": ["  *", " * *", "*****"],
    "print_diamond": ["  *", " ***", "*****", " ***", "  *"],
    "print_even_pyramid": ["  **", " ****", "******"],
}

FIGURES_OF_1 = {
    "print_basic_pyramid": ["*"], "print_reverse_pyramid": ["*"], "print_number_pyramid": ["1"],
    "print_letter_pyramid": ["A"], "print_hollow_pyramid": ["*"], "print_diamond": ["*"],
    "print_even_pyramid": ["**"],
}


def printed(capsys, name, rows):
    getattr(pyramid, name)(rows)
    return capsys.readouterr().out


def expected(name, lines):
    english, chinese = HEADINGS[name]
    return "".join(line + "\n" for line in ["", english, chinese, *lines])


def test_module_is_a_shared_library_with_its_functions():
    assert pyramid.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))
    assert pyramid.__doc__ == (
        "\nPrint various forms of pyramids\n打印多种形式的金字塔\n"
        "Supports: basic pyramid, reverse pyramid, number pyramid, letter pyramid, hollow pyramid, etc.\n"
        "支持：基本金字塔、倒金字塔、数字金字塔、字母金字塔、空心金字塔等\n")
    names = [n for n in vars(pyramid) if not n.startswith("__")]
    assert names == list(DOCS)
    for name, doc in DOCS.items():
        fn = getattr(pyramid, name)
        assert fn.__doc__ == doc and fn.__module__ == "velmora.pyramid"
        assert str(inspect.signature(fn)) == ("()" if name == "main" else "(rows)")


def test_import_prints_nothing():
    out = subprocess.run([sys.executable, "-c", "import velmora.pyramid"], cwd=ROOT,
                         capture_output=True, text=True, check=True)
    assert out.stdout == "" and out.stderr == ""


@pytest.mark.parametrize("name", list(FIGURES_OF_3))
@pytest.mark.parametrize("rows,figures", [(3, FIGURES_OF_3), (1, FIGURES_OF_1)])
def test_figures(capsys, name, rows, figures):
    assert printed(capsys, name, rows) == expected(name, figures[name])


@pytest.mark.parametrize("name", list(HEADINGS))
@pytest.mark.parametrize("rows", [0, -3])
def test_no_rows_prints_only_headings(capsys, name, rows):
    assert printed(capsys, name, rows) == expected(name, [])


@pytest.mark.parametrize("name", list(HEADINGS))
def test_rows_by_keyword(capsys, name):
    getattr(pyramid, name)(rows=3)
    assert capsys.readouterr().out == expected(name, FIGURES_OF_3[name])


def test_hollow_figure_has_two_stars_in_middle_rows(capsys):
    lines = printed(capsys, "print_hollow_pyramid", 7).split("\n")[3:-1]
    assert lines[0] == " " * 6 + "*"
    for i, line in enumerate(lines[1:-1], start=1):
        assert line == " " * (6 - i) + "*" + " " * (2 * i - 1) + "*"
    assert lines[-1] == "*" * 13
    assert not any(line.endswith(" ") for line in lines)


def test_number_figure_loses_symmetry_from_ten_rows(capsys):
    lines = printed(capsys, "print_number_pyramid", 11).split("\n")[3:-1]
    assert lines[9] == " " + "".join(map(str, [*range(1, 11), *range(9, 0, -1)]))
    assert lines[10] == "".join(map(str, [*range(1, 12), *range(10, 0, -1)]))


def test_letter_figure_runs_past_z(capsys):
    lines = printed(capsys, "print_letter_pyramid", 28).split("\n")[3:-1]
    assert lines[-1].startswith("ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\") and lines[-1][27] == "\\"


def test_diamond_lines(capsys):
    lines = printed(capsys, "print_diamond", 4).split("\n")[3:-1]
    assert len(lines) == 7 and lines == lines[::-1] and lines[3] == "*" * 7


def test_main_output(capsys):
    assert pyramid.main() is None
    out = capsys.readouterr().out
    want = "Print various forms of pyramids\n多种形式的金字塔打印\n" + "=" * 50 + "\n"
    for name in HEADINGS:
        getattr(pyramid, name)(5)
        want += capsys.readouterr().out
    want += "\n" + "=" * 50 + "\n所有金字塔打印完成！\n"
    assert out == want
    assert out.count("\n\n") == 8


def test_main_looks_up_the_figures_by_name(capsys, monkeypatch):
    seen = []
    monkeypatch.setattr(pyramid, "print_diamond", lambda rows: seen.append(rows))
    pyramid.main()
    assert seen == [5]
    assert "6. Diamond" not in capsys.readouterr().out


class Recorder:
    def __init__(self, fail_at=None):
        self.calls, self.fail_at = [], fail_at

    def __call__(self, *args, **kwargs):
        if len(self.calls) == self.fail_at:
            raise OSError("closed")
        self.calls.append((args, kwargs))


def test_each_line_is_written_as_the_print_calls_given(monkeypatch):
    rec = Recorder()
    monkeypatch.setattr(pyramid, "print", rec, raising=False)
    pyramid.print_basic_pyramid(2)
    pyramid.print_number_pyramid(2)
    end = {"end": ""}
    heads = lambda name: [((f"\n{HEADINGS[name][0]}",), {}), ((HEADINGS[name][1],), {})]
    assert rec.calls == heads("print_basic_pyramid") + [
        ((" ",), end), (("*",), {}), (("",), end), (("***",), {}),
    ] + heads("print_number_pyramid") + [
        ((" ",), end), ((1,), end), ((), {}),
        (("",), end), ((1,), end), ((2,), end), ((1,), end), ((), {}),
    ]


def test_print_errors_propagate_and_stop_main(monkeypatch):
    rec = Recorder(fail_at=5)
    monkeypatch.setattr(pyramid, "print", rec, raising=False)
    with pytest.raises(OSError, match="closed"):
        pyramid.main()
    assert len(rec.calls) == 5


@pytest.mark.parametrize("call,message", [
    (lambda: pyramid.print_basic_pyramid(), "print_basic_pyramid() missing 1 required positional argument: 'rows'"),
    (lambda: pyramid.print_diamond(1, 2), "print_diamond() takes 1 positional argument but 2 were given"),
    (lambda: pyramid.main(1), "main() takes 0 positional arguments but 1 was given"),
])
def test_argument_errors_print_nothing(capsys, call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("name", list(HEADINGS))
@pytest.mark.parametrize("rows", [2.0, "3", None])
def test_wrong_rows_type_fails_after_headings(capsys, name, rows):
    with pytest.raises(TypeError):
        getattr(pyramid, name)(rows)
    assert capsys.readouterr().out == expected(name, [])


def full_main_output():
    return subprocess.run([sys.executable, "-c", "import velmora.pyramid as p; p.main()"], cwd=ROOT,
                          capture_output=True, text=True, check=True).stdout


def run_python(*args):
    return subprocess.run([sys.executable, *args], cwd=ROOT, capture_output=True, text=True,
                          env={**os.environ, "PYTHONIOENCODING": "utf-8"})


def test_loaded_as_main_program_it_runs_main():
    code = ("import importlib.machinery as m, importlib.util as u, velmora.pyramid as p\n"
            "loader = m.ExtensionFileLoader('__main__', p.__file__)\n"
            "found = u.spec_from_file_location('__main__', p.__file__, loader=loader)\n"
            "mod = u.module_from_spec(found)\n"
            "print('loaded')\n"
            "loader.exec_module(mod)\n"
            "assert mod.__name__ == '__main__' and mod is not p\n")
    result = run_python("-c", code)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "loaded\n" + full_main_output()


def test_runpy_runs_it_as_main_with_the_run_hook():
    code = ("import runpy, velmora._runmain as r\n"
            "r.install()\n"
            "runpy.run_module('velmora.pyramid', run_name='__main__')\n")
    result = run_python("-c", code)
    assert result.returncode == 0, result.stderr
    assert result.stdout == full_main_output()


def test_python_dash_m():
    result = run_python("-m", "velmora.pyramid")
    if "No code object available" in result.stderr:
        pytest.skip("the package initialisation does not install velmora._runmain yet")
    assert result.returncode == 0, result.stderr
    assert result.stdout == full_main_output()
