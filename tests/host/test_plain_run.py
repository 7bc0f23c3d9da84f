"""``python app.py`` serves nothing: on a terminal it says which command
does; through a pipe, or for a script that makes no widget, it stays quiet."""
import os
import pty
import subprocess
import sys

import pytest

import velmora

PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(velmora.__file__)))

HINT = ("velmora: app.py ran without a server, so its widgets went nowhere: serve it with "
        "`velmora run app.py` (or `python -m velmora run app.py`; `./dev run app.py` in a checkout) "
        "and open the address it prints")


def run_script(folder, text, terminal):
    """stderr of ``python app.py`` in ``folder``, on a pseudo-terminal or a pipe."""
    (folder / "app.py").write_text(text)
    env = dict(os.environ, PYTHONPATH=PACKAGE_ROOT)
    if not terminal:
        done = subprocess.run([sys.executable, "app.py"], cwd=folder, env=env, capture_output=True,
                              text=True, timeout=120)
        assert done.returncode == 0, done.stderr
        return done.stderr
    master, slave = pty.openpty()
    try:
        done = subprocess.run([sys.executable, "app.py"], cwd=folder, env=env, stderr=slave,
                              stdout=subprocess.DEVNULL, timeout=120)
    finally:
        os.close(slave)
    said = b""
    while True:
        try:
            chunk = os.read(master, 4096)
        except OSError:  # the terminal's other end is closed: all is read
            break
        if not chunk:
            break
        said += chunk
    os.close(master)
    assert done.returncode == 0, said
    return said.decode().replace("\r\n", "\n")


@pytest.mark.parametrize("text, terminal, said", [
    ("import velmora as vl\nvl.text('hello')\n", True, HINT + "\n"),
    ("import velmora as vl\nvl.text('hello')\n", False, ""),
    ("import velmora as vl\nprint(vl.get_namespace)\n", True, ""),
])
def test_a_script_run_with_plain_python_says_how_to_serve_it(tmp_path, text, terminal, said):
    assert run_script(tmp_path, text, terminal) == said
