import pytest

import velmora.vl_core.print as vprint
from velmora.vl_core.print import myprint

ESC = "\x1b"


def test_silent_unless_verbose_or_forced(capsys):
    assert myprint("hidden", bogus_keyword=1) is None
    myprint("hidden too", force_verbose=0)
    myprint("hidden three", force_verbose="")
    assert capsys.readouterr().out == ""
    myprint("shown", force_verbose=1)
    assert capsys.readouterr().out == f"{ESC}[92mshown{ESC}[0m\n"


@pytest.mark.parametrize("color,code", [
    ("green", "92"), ("red", "91"), ("yellow", "93"), ("blue", "94"), ("purple", "95"),
    ("cyan", "96"), ("white", "97"), ("orange", "93"), (None, "93"), ("reset", "0"),
])
def test_colours(verbose, capsys, color, code):
    myprint("x", color=color)
    assert capsys.readouterr().out == f"{ESC}[{code}mx{ESC}[0m\n"


def test_each_argument_wrapped_separator_uncoloured(verbose, capsys):
    myprint(1, None, [1, 2], sep="-", end="!")
    g, r = f"{ESC}[92m", f"{ESC}[0m"
    assert capsys.readouterr().out == f"{g}1{r}-{g}None{r}-{g}[1, 2]{r}!"


def test_empty_call_prints_newline(verbose, capsys):
    myprint()
    assert capsys.readouterr().out == "\n"


def test_flag_read_at_each_call(capsys):
    from velmora.vl_core.print import myprint as imported_early
    vprint.verbose = 1
    try:
        imported_early("now")
    finally:
        vprint.verbose = False
    assert "now" in capsys.readouterr().out


def test_errors_only_when_printing(verbose):
    with pytest.raises(TypeError):
        myprint("x", bogus_keyword=1)
    with pytest.raises(TypeError):
        myprint("x", color=["unhashable"])


def test_file_receives_codes(verbose, tmp_path):
    path = tmp_path / "out.txt"
    with open(path, "w") as fh:
        myprint("to file", file=fh, color="blue")
    assert path.read_text() == f"{ESC}[94mto file{ESC}[0m\n"


def test_table_and_doc():
    assert list(vprint.COLORS) == ["red", "green", "yellow", "blue", "purple", "cyan", "white", "reset"]
    assert myprint.__doc__.startswith("可控的打印函数，由 verbose 变量控制是否输出，支持颜色")
    assert vprint.verbose is False
