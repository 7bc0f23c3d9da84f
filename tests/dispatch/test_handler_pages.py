"""What a handler makes lands on its component's page, wherever the handler
runs (on a worker thread, awaited or kept inline on the loop, in a job or a
task it starts), for its own tab only, and the refresh after it carries the
new widget."""
import asyncio
import threading
from typing import NamedTuple

import pytest

from dispatch_support import host_and_tab, run
from tests.conftest import until

PAGE = "second_reports___daily"


class Made(NamedTuple):
    page: object       # context_page where the widget was made
    client: object     # ctx_clientid there
    cid: str           # the widget's id
    cp: object         # config.cp there
    namespace: str     # get_namespace() there
    style: str         # the markup of a page-scoped vl.css made there


def make(vl, made):
    """The app's work in every case below: a widget and a page-scoped style made where the handler runs."""
    widget = vl.text("made")
    style = vl.css(".made { color: red; }", use_namespace=True)
    made.append(Made(vl.context_page.get(), vl.get_context_var(vl.ctx_clientid), widget.id, vl.config.cp,
                     vl.get_namespace(), vl.getcm().components[style.id]["content"]["html"]))


def scoped_to(page):
    """What the handler's page-scoped things read on ``page`` (a page key)."""
    namespace = page if page.startswith("second_") else f"page-{page}"
    prefix = "#" if page.startswith("second_") else "."
    return page, namespace, f"<style>{prefix}{namespace} .made {{ color: red; }}</style>"


def made_soon(made, count=1, seconds=30.0):
    """Waits, with the loop running (a worker may wait for a coroutine it
    handed to the loop), until ``count`` widgets are made; whether they are."""
    def cond():
        return len(made) >= count

    async def polled():
        end = asyncio.get_running_loop().time() + seconds
        while not cond() and asyncio.get_running_loop().time() < end:
            await asyncio.sleep(0.005)
        return cond()
    return run(polled())


def carried(client, cid):
    """Whether a refresh frame has brought the tab the component ``cid``."""
    return any(f.get("type") == "server_mutation" and cid in f["components"]
               for f in client.frames() if isinstance(f, dict))


def on_worker(vl, made):
    return "click", {"click": lambda e: make(vl, made)}


def awaited(vl, made):
    async def on_click(e):
        await asyncio.sleep(0)
        make(vl, made)
    return "click", {"click": on_click}


def button_calling_a_coroutine(vl, made):
    # the button's own handler runs on a worker; the coroutine it gets back runs on the loop
    async def on_click(e):
        make(vl, made)
    return "click", vl.button("go", onclick=on_click).resource["handlers"]


def inline_database_work(vl, made):
    # kept on the loop by the dispatcher (its name says database)
    def save_to_db(e):
        make(vl, made)
    return "click", {"click": save_to_db}


def input_callback(vl, made):
    return "change", vl.input("name", onchange=lambda e: make(vl, made)).resource["handlers"]


def async_input_callback(vl, made):
    async def on_change(e):
        make(vl, made)
    return "change", vl.input("name", onchange=on_change).resource["handlers"]


def timer_callback(vl, made):
    return "finish", vl.timer(1, onfinish=lambda e: make(vl, made)).resource["handlers"]


def job_of_a_worker_handler(vl, made):
    later = vl.thread(lambda: make(vl, made))
    return "click", {"click": lambda e: later()}


def job_of_an_awaited_handler(vl, made):
    later = vl.thread(lambda: make(vl, made))

    async def on_click(e):
        later()
    return "click", {"click": on_click}


def task_of_an_awaited_handler(vl, made):
    started = []

    async def later():
        await asyncio.sleep(0)
        make(vl, made)
        vl.refresh()

    async def on_click(e):
        started.append(asyncio.get_running_loop().create_task(later()))
    return "click", {"click": on_click}


def dispatch_through_host(handlers, vl, client, record, key, tab_page, tmp_path):
    from velmora.host import wire
    host, tab = host_and_tab(client, tab_page, tmp_path)
    host.handle_component_event = handlers.handle_component_event
    host.velstage = vl
    run(host.dispatch_event(tab, wire.ComponentEvent(id=record["id"], key=key, value="v"), record))


def build_on(client, page, build, vl, made):
    client.enter(page)
    try:
        key, table = build(vl, made)
        return key, client.cm.add_component("vuetify", content={"template": "<div/>", "options": {}},
                                            handlers=table)
    finally:
        client.leave()


@pytest.mark.parametrize("build", [on_worker, awaited, inline_database_work, button_calling_a_coroutine,
                                   input_callback, async_input_callback, timer_callback,
                                   job_of_a_worker_handler, job_of_an_awaited_handler,
                                   task_of_an_awaited_handler])
@pytest.mark.parametrize("page, tab_page", [
    (PAGE, PAGE),
    # a component of the main page (a late event of it) while the tab shows another: main's widget
    ("main", PAGE),
], ids=["on its page", "main while the tab shows another"])
def test_a_widget_made_by_a_handler_lands_on_the_handlers_page(build, page, tab_page, handlers, vl, client,
                                                               tmp_path):
    made = []
    key, record = build_on(client, page, build, vl, made)
    dispatch_through_host(handlers, vl, client, record, key, tab_page, tmp_path)
    assert made_soon(made)
    (seen,) = made
    assert (seen.page, seen.client, client.cm.components[seen.cid]["page"]) == (page, client.id, page)
    assert (seen.cp, seen.namespace, seen.style) == scoped_to(page)
    assert until(lambda: carried(client, seen.cid))


def test_two_tabs_on_two_pages_each_make_their_widget_on_their_own_page(handlers, vl, make_client, tmp_path):
    both_running = threading.Barrier(2, timeout=30)
    made = []

    def on_click(e):
        both_running.wait()  # the two jobs run at once, on two workers
        make(vl, made)

    tabs = []
    for page in ("second_one", "second_two"):
        tab = make_client()
        key, record = build_on(tab, page, lambda vl, made: ("click", {"click": on_click}), vl, made)
        tabs.append((tab, page, record))

    async def click_both():
        from velmora.host import wire
        clicks = []
        for tab, page, record in tabs:
            host, host_tab = host_and_tab(tab, page, tmp_path)
            host.handle_component_event = handlers.handle_component_event
            tab.enter(page)
            try:
                clicks.append(asyncio.ensure_future(
                    host.dispatch_event(host_tab, wire.ComponentEvent(id=record["id"], key="click"), record)))
            finally:
                tab.leave()
        await asyncio.gather(*clicks)

    run(click_both())
    assert made_soon(made, 2)
    for tab, page, _ in tabs:
        (seen,) = [m for m in made if m.client == tab.id]
        assert seen.page == page and tab.cm.components[seen.cid]["page"] == page
        # the process's current page is the other tab's by now: each reads its own
        assert (seen.cp, seen.namespace, seen.style) == scoped_to(page)
        assert until(lambda: carried(tab, seen.cid))
    for (tab, _, _), (other, _, _) in ((tabs[0], tabs[1]), (tabs[1], tabs[0])):
        theirs = {m.cid for m in made if m.client == other.id}
        assert not theirs & {c for f in tab.frames() if f.get("type") == "server_mutation"
                             for c in f["components"]}


def test_one_worker_serves_a_handler_of_one_page_then_one_of_another(handlers, vl, client, tmp_path,
                                                                     monkeypatch):
    from velmora.vl_core import main as core
    pool = core.WorkerPool(1)
    monkeypatch.setattr(vl, "worker_pool", lambda loop: pool)
    made, threads = [], []

    def on_click(e):
        threads.append(threading.get_ident())
        make(vl, made)

    try:
        for done, page in enumerate((PAGE, "main", "second_other"), 1):
            key, record = build_on(client, page, lambda vl, made: ("click", {"click": on_click}), vl, made)
            dispatch_through_host(handlers, vl, client, record, key, page, tmp_path)
            assert made_soon(made, done)
            assert until(lambda: carried(client, made[-1].cid))
        # the same thread running work of no job (an app's own run_in_executor) reads the process's page
        vl.config.cp = "second_elsewhere"
        assert pool.submit(lambda: (vl.config.cp, vl.get_namespace())).result(30) == ("second_elsewhere",) * 2
    finally:
        pool.shutdown()
    assert len(set(threads)) == 1
    assert [(m.page, client.cm.components[m.cid]["page"], m.namespace) for m in made] == [
        (PAGE, PAGE, PAGE), ("main", "main", "page-main"), ("second_other", "second_other", "second_other")]


@pytest.mark.parametrize("asynchronous", [False, True], ids=["plain", "async def"])
def test_reload_page_in_a_handler_reloads_the_handlers_page(asynchronous, handlers, vl, client, tmp_path):
    async def on_click_async(e):
        vl.reload_page()

    on_click = on_click_async if asynchronous else (lambda e: vl.reload_page())
    key, record = build_on(client, PAGE, lambda vl, made: ("click", {"click": on_click}), vl, [])
    dispatch_through_host(handlers, vl, client, record, key, PAGE, tmp_path)

    def opened():
        return [f["data"] for f in client.frames() if f.get("func") == "openpage"]
    assert until(opened)
    assert [(o["pagename"], o["reload"]) for o in opened()] == [("reports/daily", True)]


def test_a_page_a_worker_handler_makes_current_is_the_one_it_reads_after(handlers, vl, client, tmp_path):
    seen = []

    def on_click(e):
        vl.openpage("other")  # the handler's own change of the current page
        seen.append((vl.config.cp, vl.get_namespace()))

    key, record = build_on(client, PAGE, lambda vl, made: ("click", {"click": on_click}), vl, [])
    dispatch_through_host(handlers, vl, client, record, key, PAGE, tmp_path)
    assert until(lambda: seen)
    assert seen == [("second_other", "second_other")]
    assert vl.config.cp == "second_other"  # and the process's, as openpage on the loop leaves it
