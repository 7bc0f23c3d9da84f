import pytest

import velmora.vl_core.print as printer
from velmora import velstage as vs
from velmora.vl_core import main as core
from tests.worker_spy import spying_thread


@pytest.fixture(autouse=True)
def process_state():
    """Tests change process-wide values of the main API; put them back."""
    cp, batch = core.config.cp, vs.batch_data
    vs.batch_data = {"show": [], "hide": []}
    yield
    core.config.cp = cp
    vs.batch_data = batch
    printer.verbose = False


def _commands(client):
    return [(f["func"], f["data"]) for f in client.frames()
            if isinstance(f, dict) and f.get("type") == "server_command"]


@pytest.fixture
def commands():
    """commands(client): (func, data) of every server_command that reached it."""
    return _commands


@pytest.fixture
def worker_jobs(monkeypatch):
    """The futures of the worker jobs the real dispatcher starts (it hands
    every synchronous handler to vl.thread), in order; run each to finish."""
    from velmora.vl_modules import handlers
    futures = []
    monkeypatch.setattr(handlers.vl, "thread", spying_thread(handlers.vl.thread, futures))
    return futures
