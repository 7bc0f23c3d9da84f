"""Helpers of the dispatcher tests: driving the loop, waiting for workers,
reading what reached a client's socket."""
import asyncio
import threading

from tests.conftest import LOOP, drain_channel
from tests.worker_spy import spying_thread


def run(coro):
    """Drive a coroutine to its end on the loop the outgoing channel uses."""
    return LOOP.run_until_complete(coro)


class Workers:
    """Spies on ``vl.thread`` to wait for the worker jobs a dispatch started."""

    def __init__(self, vl, monkeypatch):
        self.futures = []
        monkeypatch.setattr(vl, "thread", spying_thread(vl.thread, self.futures))

    def wait(self):
        futures = list(self.futures)
        self.futures.clear()

        async def all_done():
            results = await asyncio.gather(*futures, return_exceptions=True)
            await asyncio.sleep(0)  # hand-offs queued by the workers land first
            return results

        return run(all_done()) if futures else []


def loop_thread_id():
    """The id of the thread that runs the loop (this one, in the tests)."""
    return threading.get_ident()


def frames_of(client):
    drain_channel()
    return client.socket.frames


def notifications(client):
    return [f["data"] for f in frames_of(client)
            if isinstance(f, dict) and f.get("type") == "server_command" and f.get("func") == "notify"]


def refreshes(client):
    return [f for f in frames_of(client)
            if isinstance(f, dict) and f.get("type") == "server_mutation"]


class CountingVar:
    """The core's page context variable, recording every set it is given."""

    def __init__(self, var):
        self.var, self.sets = var, []

    def get(self, *default):
        return self.var.get(*default)

    def set(self, value):
        self.sets.append(value)
        return self.var.set(value)

    def reset(self, token):
        self.var.reset(token)


def host_and_tab(client, tab_page, tmp_path):
    """A host of an empty app and a tab of it over the test's client, showing ``tab_page``."""
    from velmora.host import server
    (tmp_path / "app.py").write_text("")
    host = server.Host(str(tmp_path / "app.py"), menu=False)
    tab = server.Client(client.id, client.socket, client.session)
    tab.page = tab_page
    return host, tab
