"""Misuse from Python never takes the interpreter down.

Each module is swept in its own interpreter (misuse_driver.py) so that a
segfault, abort, sanitizer report or hang shows as a failing test naming the
module and the call, and the rest of the run goes on. The sweeps run side by
side; each test waits for its own.
"""
import json
import os
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
DRIVER = os.path.join(HERE, "misuse_driver.py")

MODULES = [
    *(f"velmora.vl_core.{m}" for m in
      ("print", "pathkeys", "vuetify", "container", "stepflow", "reactive", "legacywrap", "_workers",
       "_pagekey", "_frames", "_records", "_registry")),
    "velmora.velstage",
    *(f"velmora.vl_api.{m}" for m in ("sqlite", "message", "backup")),
    "velmora.pyramid",
    *(f"velmora.vl_modules.{m}" for m in ("handlers", "pages", "menu", "syncdispatch")),
    *(f"velmora.vl_ui.{m}" for m in
      ("button", "pickfield", "autocomplete", "yesnotip", "checkbox", "columns", "grid", "panes", "card",
       "tabs", "collapse", "space", "divider", "panel", "splitter", "carousel", "overlay", "anchor",
       "breadcrumb", "table", "ledgeralt", "slider", "rowpicker", "radio", "digitfield", "switch", "rate",
       "upload", "huechooser", "image", "icon", "markdown", "write", "_text", "echarts", "plot", "tag",
       "alert", "badge", "descriptions", "modalnote", "pageframe", "video", "sonicast")),
]

SWEEP_TIMEOUT = 900
SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:", "SUMMARY: UndefinedBehavior")


def run_sweep(module, workdir):
    progress = os.path.join(workdir, module + ".progress")
    result = os.path.join(workdir, module + ".json")
    try:
        proc = subprocess.run([sys.executable, DRIVER, module, progress, result], stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=SWEEP_TIMEOUT)
        returncode, stderr = proc.returncode, proc.stderr.decode("utf-8", "replace")
    except subprocess.TimeoutExpired as e:
        returncode, stderr = "timeout", (e.stderr or b"").decode("utf-8", "replace")
    return returncode, stderr, progress, result


def last_call(progress):
    """The call that was running when the process died (and what faulthandler said)."""
    try:
        with open(progress, encoding="utf-8", errors="replace") as f:
            lines = f.read().splitlines()
    except FileNotFoundError:
        return "(no call started)", ""
    calls = [i for i, line in enumerate(lines) if line.startswith("CALL ")]
    if not calls:
        return "(no call started)", "\n".join(lines[-30:])
    i = calls[-1]
    return lines[i][5:], "\n".join(lines[i + 1:i + 30])


@pytest.fixture(scope="module")
def sweeps(tmp_path_factory):
    workdir = str(tmp_path_factory.mktemp("misuse"))
    pool = ThreadPoolExecutor(max_workers=max(2, os.cpu_count() or 2))
    futures = {m: pool.submit(run_sweep, m, workdir) for m in MODULES}
    yield futures
    pool.shutdown(wait=True, cancel_futures=True)


@pytest.mark.parametrize("module", MODULES)
def test_misuse_ends_in_ordinary_exceptions(sweeps, module):
    returncode, stderr, progress, result = sweeps[module].result()
    sanitizer = next((m for m in SANITIZER_MARKS if m in stderr), None)
    if returncode != 0 or sanitizer:
        call, trace = last_call(progress)
        pytest.fail(f"{module}: interpreter died (exit {returncode}{', ' + sanitizer if sanitizer else ''}) "
                    f"during {call}\n{trace}\n--- stderr (tail) ---\n{stderr[-6000:]}", pytrace=False)
    with open(result, encoding="utf-8") as f:
        report = json.load(f)
    assert report["calls"] > 100, f"{module}: the sweep found almost nothing to call"
    faults = "\n".join(f"  {x['call']}\n    -> {x['fault']}" for x in report["faults"][:40])
    assert not report["faults"], f"{module}: {len(report['faults'])} calls ended badly:\n{faults}"
