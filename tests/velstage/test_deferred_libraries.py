"""pandas and numpy are bound at import but run only at their first use; a
missing one still fails the import, and every holder sees one module."""
import subprocess
import sys
import textwrap

import pytest


def _run(code):
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


def test_import_binds_the_libraries_without_running_them():
    out = _run("""
        import sys, types
        import velmora as vl
        table = sys.modules["velmora.vl_ui.table"]
        pd, np = sys.modules["pandas"], sys.modules["numpy"]
        assert vl.pd is pd and table.pd is pd and table.np is np
        assert type(pd) is not types.ModuleType and type(np) is not types.ModuleType
        assert not [m for m in sys.modules if m.startswith(("pandas.", "numpy."))]
        import pandas, numpy  # an app's own import gets the same, still unrun
        assert pandas is pd and numpy is np and type(pd) is not types.ModuleType
        print(pd.__name__, pd.__spec__.name, np.__name__)
    """)
    assert out.split() == ["pandas", "pandas", "numpy"]


@pytest.mark.parametrize("first_use", [
    "pd.DataFrame({'a': [1]})",
    "__import__('pandas.core.frame')",
    "exec('from pandas import DataFrame')",
    "assert 'DataFrame' in dir(pd)",
    "vl.table([{'a': 1, 'b': None}])",
    "np.arange(3)",
])
def test_first_use_runs_the_library_in_the_module_everyone_holds(first_use):
    _run(f"""
        import sys, types
        import velmora as vl
        pd, np = sys.modules["pandas"], sys.modules["numpy"]
        {first_use}
        import pandas, numpy
        assert pandas is pd is vl.pd and numpy is np
        frame = pd.DataFrame({{"x": [1.5, float("nan")], "y": ["a", None]}})
        assert type(np) is types.ModuleType and type(pd) is types.ModuleType
        assert isinstance(np.float64(1), np.floating) and pd.__path__ and np.__path__
        rows = vl.table(frame).data["tableData"]
        assert [r["x"] for r in rows] == [1.5, ""], rows
    """)



def test_a_page_that_never_uses_them_sends_its_frames_without_running_them():
    # the frame writer asks whether a value is one of pandas' missing values: asking the
    # deferred module ran pandas (and numpy's threads) at a page's first push
    _run("""
        import asyncio, datetime, decimal, sys, types
        import velmora as vl
        from velmora.vl_core import main as core
        sent = []

        class Socket:
            async def send_text(self, text):
                sent.append(text)

            async def send_bytes(self, data):
                sent.append(data)

        loop = asyncio.new_event_loop()
        asyncio.set_event_loop(loop)
        core.new_client("c", Socket())
        core.ctx_clientid.set("c")
        core.context_page.set("main")
        label = vl.text("0")
        vl.button("Go", onclick=lambda e: None)
        channel = sys.modules["velmora.velstage"]

        async def pushes():
            sender = asyncio.ensure_future(channel.background_send_task())
            channel.refresh_page()
            for value in ("1", "2"):
                label.value = value
                await asyncio.sleep(0.01)
            core.encode_frame("cmd", {"when": datetime.date(2020, 1, 2), "d": decimal.Decimal("1.5"),
                                      "f": print, "o": object()})
            sender.cancel()

        loop.run_until_complete(pushes())
        assert sent
        assert type(sys.modules["pandas"]) is not types.ModuleType, "pandas ran"
        assert type(sys.modules["numpy"]) is not types.ModuleType, "numpy ran"
    """)

def test_threads_that_use_it_first_at_once_all_get_the_one_library():
    _run("""
        import sys, threading
        import velmora as vl
        pd = sys.modules["pandas"]
        start, got, errors = threading.Barrier(8), [], []

        def use():
            start.wait()
            try:
                got.append((pd.DataFrame, pd.DataFrame({"a": [1, 2]}).shape))
            except BaseException as e:
                errors.append(repr(e))

        threads = [threading.Thread(target=use) for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert not errors, errors
        assert got == [(pd.DataFrame, (2, 1))] * 8
    """)


@pytest.mark.parametrize("blocked", ["pandas", "numpy", "dateutil"])
def test_a_missing_library_or_one_pandas_needs_fails_the_import_at_once(blocked):
    proc = subprocess.run([sys.executable, "-c", f"import sys; sys.modules[{blocked!r}] = None; import velmora"],
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode != 0
    assert blocked in proc.stderr


def test_a_library_imported_before_velmora_stays_as_it_is():
    _run("""
        import sys, types
        import pandas
        import velmora as vl
        assert type(pandas) is types.ModuleType and vl.pd is pandas
    """)


@pytest.mark.parametrize("source, wanted", [
    ("import pandas as pd", ["pandas"]),
    ("from numpy import arange", ["numpy"]),
    ("import pandas.io.json", ["pandas"]),
    ("def later():\n    class A:\n        def f(self):\n            import numpy\n", ["numpy"]),
    ("import velmora as vl\nvl.button('b')\nx = vl.pd", []),
    ("pandas = 1\nprint(pandas)", ["pandas"]),  # a name that only looks like the import runs it too
])
def test_the_libraries_a_script_imports_are_found_in_its_code(source, wanted):
    out = _run(f"""
        import velmora._deferred as d
        print(d.imported_by([compile({source!r}, "app.py", "exec")]))
    """)
    assert out.strip() == repr(wanted)


@pytest.mark.parametrize("app, runs", [
    ("import pandas as pd\nimport velmora as vl\nvl.table(pd.DataFrame({'a': [1]}))", True),
    ("import velmora as vl\nvl.button('b')", False),
])
def test_the_server_runs_what_the_app_imports_while_it_starts(tmp_path, app, runs):
    (tmp_path / "app.py").write_text(app)
    out = _run(f"""
        import asyncio, sys, threading, types
        from velmora.host.server import Host
        host = Host({str(tmp_path / "app.py")!r}, menu=False)
        asyncio.run(host.startup())
        for thread in threading.enumerate():
            if thread.name == "velmora-libraries":
                thread.join(60)
        print(type(sys.modules["pandas"]) is types.ModuleType, [m for m in sys.modules if m.startswith("pandas.")] != [])
    """)
    assert out.split() == [str(runs), str(runs)]
