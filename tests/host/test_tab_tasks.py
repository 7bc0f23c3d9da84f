"""A coroutine that a page's script starts for its tab (a ticker that
redraws a chart every half second) ends with the tab, and with the page's
previous run when the script runs again for the tab; one that a module the
script imports starts is the whole server's and runs on."""
import sys
import textwrap
import time
import uuid

import pytest

from velmora.host import create_app

APP = '''
import asyncio
import {shared} as shared
import velmora as vl

me = object()


async def tick():
    shared.running.add(me)
    try:
        while True:
            await asyncio.sleep(0.01)
    finally:
        shared.running.discard(me)


asyncio.create_task(tick())
vl.text("ticking")
'''

SHARED = '''
import asyncio

running = set()
server_wide = []


async def for_everyone():
    server_wide.append("started")
    try:
        while True:
            await asyncio.sleep(0.01)
    finally:
        server_wide.append("ended")


asyncio.get_running_loop().create_task(for_everyone())
'''


@pytest.fixture
def shared_name():
    name = "shared_" + uuid.uuid4().hex
    yield name
    sys.modules.pop(name, None)


@pytest.fixture
def app(tmp_path, shared_name):
    (tmp_path / "app.py").write_text(textwrap.dedent(APP.format(shared=shared_name)))
    (tmp_path / f"{shared_name}.py").write_text(textwrap.dedent(SHARED))
    return create_app(str(tmp_path / "app.py"), menu=False)


def until(condition, seconds=30):
    give_up = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > give_up:
            raise AssertionError("the condition never held")
        time.sleep(0.01)


def test_a_tabs_own_ticker_ends_with_the_tab_and_with_the_pages_next_run(open_tab, shared_name):
    first, second = open_tab(), open_tab()
    first.open()
    second.open()
    shared = sys.modules[shared_name]
    until(lambda: len(shared.running) == 2)
    second.close()
    until(lambda: len(shared.running) == 1)
    # the page's script runs again for the first tab: one ticker still
    first.open(reload=True)
    until(lambda: len(shared.running) == 1 and "ticking" in "".join(first.texts))
    time.sleep(0.2)
    assert len(shared.running) == 1
    assert shared.server_wide == ["started"]
