"""The tasks that a tab's page scripts start for it.

A ticker that a page's script starts (``asyncio.create_task(tick())`` with a
coroutine function of the script's own) would redraw the tab for ever: it
ends with the tab, and with the page's run when the script runs again for
the tab. A coroutine of another file (a module the script imports, which may
be the whole server's) is left running, and so is a handler's work.

While a page's script runs, the context carries its run (a ``PageRun``);
every task and callback made in that context, and every task those make,
carry it on. The tasks are noted as they are made, by tab and page, so that
ending them looks at those tasks only, not at every task of the server: a
factory of the loop's tasks notes them, in place while any context may still
carry a run (a run lives as long as something holds a context with it).
"""
import asyncio
import contextvars
import functools
import weakref
from typing import Any

__all__ = ["begin_page_run", "end_page_run", "end_tasks_started_by"]


class PageRun:
    """One run of a page's script for a tab."""

    __slots__ = ("clientid", "key", "path", "__weakref__")

    def __init__(self, clientid: str, key: str, path: str) -> None:
        self.clientid = clientid
        self.key = key
        self.path = path


_running: contextvars.ContextVar[PageRun | None] = contextvars.ContextVar("velmora_started_by", default=None)

# tab -> page key -> the tasks its page scripts started there, until they end
_started: dict[str, dict[str, set[asyncio.Task[Any]]]] = {}


def _forget(clientid: str, key: str, task: asyncio.Task[Any]) -> None:
    pages = _started.get(clientid)
    tasks = pages.get(key) if pages is not None else None
    if tasks is None:
        return
    tasks.discard(task)
    if not tasks:
        del pages[key]
        if not pages:
            del _started[clientid]


def _note(run: PageRun, task: asyncio.Task[Any]) -> None:
    code = getattr(task.get_coro(), "cr_code", None)
    if code is None or code.co_filename != run.path:
        return
    _started.setdefault(run.clientid, {}).setdefault(run.key, set()).add(task)
    task.add_done_callback(functools.partial(_forget, run.clientid, run.key))


class _Watch:
    """The loop's task factory while page runs may make tasks; the factory it
    took the place of (or asyncio's own task) makes each task."""

    def __init__(self, loop: asyncio.AbstractEventLoop, previous: Any) -> None:
        self.loop = loop
        self.previous = previous
        self.runs = 0

    def __call__(self, loop: asyncio.AbstractEventLoop, coro: Any, **options: Any) -> asyncio.Task[Any]:
        previous = self.previous
        task = previous(loop, coro, **options) if previous is not None else asyncio.Task(coro, loop=loop, **options)
        context = options.get("context")
        run = _running.get() if context is None else context.get(_running)
        if run is not None:
            _note(run, task)
        return task

    def run_gone(self) -> None:
        # The last context that carried a run may go on another thread (a
        # worker's job): the count is kept on the loop's, where runs begin.
        try:
            here = asyncio.get_running_loop() is self.loop
        except RuntimeError:
            here = False
        if not here and not self.loop.is_closed():
            try:
                self.loop.call_soon_threadsafe(self._count_down)
                return
            except RuntimeError:  # closed meanwhile: nothing makes tasks on it
                pass
        self._count_down()

    def _count_down(self) -> None:
        # nothing can carry a run any more: the loop's tasks are made as before
        self.runs -= 1
        if self.runs == 0 and self.loop.get_task_factory() is self:
            self.loop.set_task_factory(self.previous)


def _watch(run: PageRun) -> None:
    try:
        loop = asyncio.get_running_loop()
    except RuntimeError:  # no loop runs here: the script cannot start tasks on one
        return
    factory = loop.get_task_factory()
    watch = factory if isinstance(factory, _Watch) else None
    if watch is None:
        watch = _Watch(loop, factory)
        loop.set_task_factory(watch)
    watch.runs += 1
    weakref.finalize(run, watch.run_gone).atexit = False


def begin_page_run(clientid: str, key: str, path: str) -> contextvars.Token[PageRun | None]:
    """The tab's run of the page's script (file ``path``) starts here: what it
    starts is noted until the returned token is given to ``end_page_run``."""
    run = PageRun(clientid, key, path)
    _watch(run)
    return _running.set(run)


def end_page_run(token: contextvars.Token[PageRun | None]) -> None:
    _running.reset(token)


def end_tasks_started_by(clientid: str, key: str | None = None) -> None:
    """Cancel the tasks that the tab's page scripts (that one page's, given
    ``key``) started with a coroutine function of their own."""
    pages = _started.get(clientid)
    if not pages:
        return
    try:
        current = asyncio.current_task()
        loop = asyncio.get_running_loop()
    except RuntimeError:  # no loop runs here
        return
    for page in list(pages) if key is None else [key]:
        for task in list(pages.get(page, ())):
            if task is not current and task.get_loop() is loop:
                task.cancel()
