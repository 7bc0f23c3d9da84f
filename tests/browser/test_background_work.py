"""Work that runs by itself, in a real browser: a coroutine a script starts
keeps drawing in its own tab, and one that a module the scripts import
starts is one for the whole server, whose State every tab follows."""
import pathlib

import pytest

NEWS = r'''
import asyncio
import velmora as vl

news = vl.State(log="")


async def post():
    n = 0
    while True:
        await asyncio.sleep(0.2)
        n += 1
        news.log = news.log.value + f"<{n}>"


poster = asyncio.create_task(post())
'''

APP = r'''
import asyncio
import velmora as vl
from news import news

vl.text(news.log, tag="p", css_class="news")
own = vl.text("0", tag="p", css_class="own")


async def count():
    n = 0
    while True:
        await asyncio.sleep(0.2)
        n += 1
        own.value = str(n)


asyncio.create_task(count())
'''


@pytest.fixture(scope="module")
def server(app_host, tmp_path_factory):
    app_dir = tmp_path_factory.mktemp("background_app")
    pathlib.Path(app_dir, "news.py").write_text(NEWS)
    with app_host(app_dir, APP) as running:
        yield running


def number(page, css):
    return int(page.locator(css).inner_text())


def test_a_task_a_script_starts_draws_in_its_tab_and_a_shared_one_in_every_tab(open_page):
    first = open_page()
    first.wait_for_function("Number(document.querySelector('p.own')?.innerText) >= 3")
    second = open_page()
    second.wait_for_function("Number(document.querySelector('p.own')?.innerText) >= 3")
    # each tab counts with its own task, started when its script ran
    assert number(second, "p.own") < number(first, "p.own")
    for page in (first, second):
        page.wait_for_function("(document.querySelector('p.news')?.innerText || '').includes('<12>')")
    # one poster for both tabs: its posts come once each, in order, and alike in both
    texts = [page.locator("p.news").inner_text() for page in (first, second)]
    for text in texts:
        posts = [int(p) for p in text.strip("<>").split("><")]
        assert posts == list(range(1, len(posts) + 1))
    shorter, longer = sorted(texts, key=len)
    assert longer.startswith(shorter)
    assert first.errors == [] and second.errors == []
