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

A task that a module starts as the script imports it (its top-level code, run
once for the whole server) is no tab's own, though the first tab's script ran
the import: it runs as the work of no tab (``NO_TAB``), so that what it does
for a tab does not go to that first tab alone. A widget made there is an
error that says how to reach the tabs (a State they bind to), and a message
sent from there is said on the console once, as reaching no tab. Work with no
tab current at all (a thread the app started: threads carry no context) is
said on the console too while a host serves: a widget it makes, a message it
sends.
"""
import asyncio
import contextvars
import functools
import inspect
import logging
import os
import sys
import weakref
from typing import Any

from ..vl_core import main as _main

__all__ = ["begin_page_run", "end_page_run", "end_tasks_started_by", "NO_TAB", "watch_work_of_no_tab",
           "unwatch_work_of_no_tab"]

log = logging.getLogger("velmora.host")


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


class _NamingProbe:
    """Stands for a loop and the task its factory makes, to see what the
    loop's create_task does after its factory."""

    def __init__(self) -> None:
        self.named: list[Any] = []

    def _check_closed(self) -> None:
        pass

    def _task_factory(self, loop: Any, coro: Any, **options: Any) -> "_NamingProbe":
        return self

    def set_name(self, name: Any) -> None:
        self.named.append(name)


@functools.cache
def _names_made_tasks_none(create_task: Any) -> bool:
    """Whether this create_task (asyncio's own, of 3.13.0) names what a task
    factory made with the name it was given, also when none was: the task's
    name becomes 'None' instead of the 'Task-<n>' it had."""
    if create_task is not asyncio.BaseEventLoop.create_task:
        return False
    probe = _NamingProbe()
    try:
        create_task(probe, None)
    except Exception:  # noqa: BLE001  (another version's inner workings: left as they are)
        return False
    return probe.named == [None]


def _first_name(task: asyncio.Task[Any], name: Any) -> None:
    # a made task's set_name until the loop names it: no name keeps the one
    # the task has; then the task's own set_name is back
    del task.set_name
    if name is not None:
        task.set_name(name)


class _Watch:
    """The loop's task factory while page runs may make tasks; the factory it
    took the place of (or asyncio's own task) makes each task, with the name
    it would have had without a factory."""

    def __init__(self, loop: asyncio.AbstractEventLoop, previous: Any) -> None:
        self.loop = loop
        self.previous = previous
        self.runs = 0
        # a factory of the app's own has its tasks named as the loop names them
        self.keeps_names = previous is None and _names_made_tasks_none(getattr(type(loop), "create_task", None))

    def __call__(self, loop: asyncio.AbstractEventLoop, coro: Any, **options: Any) -> asyncio.Task[Any]:
        context = options.get("context")
        run = _running.get() if context is None else context.get(_running)
        if run is not None and _started_by_an_import(run, coro):
            options["context"] = _context_of_no_tab(context)
            run = None
        previous = self.previous
        task = previous(loop, coro, **options) if previous is not None else asyncio.Task(coro, loop=loop, **options)
        if self.keeps_names and "name" not in options:
            task.set_name = functools.partial(_first_name, task)  # type: ignore[method-assign]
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


# -- work of no tab ---------------------------------------------------------

# The client id of work that belongs to no tab (a tab's is a hex uuid).
NO_TAB = "velmora: no tab"

NO_TAB_WIDGET = (
    "a widget cannot be made here: this task belongs to no tab (a module that the scripts import "
    "started it as it was imported, once for the whole server), so the widget would have no page to "
    "show on. Let the task change a State made in that module (s = vl.State(...)), which every tab's "
    "widgets bound to it follow (vl.text(s.news) in the page's script), or start work of a tab's own "
    "from the page's script, which every tab runs for itself")

_PLUMBING = (os.path.dirname(asyncio.__file__) + os.sep,
             os.path.dirname(os.path.dirname(os.path.abspath(__file__))) + os.sep, "<frozen ")


def _started_by_an_import(run: PageRun, coro: Any) -> bool:
    """Whether a module's top-level code (an import that the page's script
    set off) starts this coroutine of a file other than the script's."""
    code = getattr(coro, "cr_code", None)
    if code is None or code.co_filename == run.path:
        return False
    frame = sys._getframe(2)
    while frame is not None:
        name = frame.f_code.co_filename
        if name == run.path:
            return False  # the script's own call, even into a helper module: the tab's work
        if frame.f_code.co_flags & inspect.CO_COROUTINE:
            return False  # a task's own work: any import it set off would lie above it
        # a module's top level while it is being imported: the entry script's (python app.py,
        # the installed command), under every task's frames, is none
        if (frame.f_code.co_name == "<module>" and not name.startswith(_PLUMBING)
                and getattr(frame.f_globals.get("__spec__"), "_initializing", False)):
            return True
        frame = frame.f_back
    return False


class _NoTabManager(_main.ComponentManager):
    def add_component(self, *args: Any, **kwargs: Any) -> Any:
        raise RuntimeError(NO_TAB_WIDGET)


class _NoTabSocket:
    """Where frames of work of no tab go: nowhere, said once for each kind."""

    def __init__(self, whose: str) -> None:
        self.whose = whose
        self.said: set[str] = set()

    async def send_text(self, text: str) -> None:
        kind = "a widget's change" if text.startswith('{"type": "server_mutation"') else "a message"
        self._say(kind)

    async def send_bytes(self, data: bytes) -> None:
        self._say("sound")

    def _say(self, kind: str) -> None:
        if kind in self.said:
            return
        self.said.add(kind)
        log.warning("%s sent %s, which reaches no tab: let it change a State that the tabs' widgets bind "
                    "to instead", self.whose, kind)


_SERVER_TASK = ("work that belongs to no tab (a task that a module the scripts import started for the "
                "whole server)")
_THREAD = "work that runs where no tab is current (a thread that the app started carries none)"

THREAD_WIDGET = (
    "a widget was made where no tab is current (a thread that the app started carries "
    "none), so it shows nowhere: let the thread change widgets that the page's script made (they "
    "show in their tab), or a State that they bind to")


def _enter_no_tab() -> None:
    _running.set(None)
    _main.ctx_clientid.set(NO_TAB)
    if not isinstance(_main.cm_pools.get(NO_TAB), _NoTabManager):
        _main.cm_pools[NO_TAB] = _NoTabManager(NO_TAB)
    _main.socket_pools.setdefault(NO_TAB, _NoTabSocket(_SERVER_TASK))


class _ServingStartUpManager(_main.ComponentManager):
    """The start-up manager while a host serves: a widget made there (no tab
    current: a thread the app started) is said once; it is made as ever."""

    said = False

    def add_component(self, *args: Any, **kwargs: Any) -> Any:
        if not _ServingStartUpManager.said:
            _ServingStartUpManager.said = True
            log.warning(THREAD_WIDGET)
        return _main.ComponentManager.add_component(self, *args, **kwargs)


_hosts_serving = 0


def watch_work_of_no_tab() -> None:
    """While a host serves, what work with no tab current makes or sends
    (a thread the app started) is said on the console, once for each kind."""
    global _hosts_serving
    _hosts_serving += 1
    if _hosts_serving == 1:  # said once for each time of serving
        _ServingStartUpManager.said = False
    if type(_main.cm) is _main.ComponentManager:
        _main.cm.__class__ = _ServingStartUpManager
    _main.socket_pools.setdefault(None, _NoTabSocket(_THREAD))


def unwatch_work_of_no_tab() -> None:
    global _hosts_serving
    _hosts_serving -= 1
    if _hosts_serving > 0:
        return
    if type(_main.cm) is _ServingStartUpManager:
        _main.cm.__class__ = _main.ComponentManager
    for clientid in (None, NO_TAB):
        if isinstance(_main.socket_pools.get(clientid), _NoTabSocket):
            del _main.socket_pools[clientid]


def _context_of_no_tab(context: contextvars.Context | None) -> contextvars.Context:
    made = context.copy() if context is not None else contextvars.copy_context()
    made.run(_enter_no_tab)
    return made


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
