"""Per-client component managers, sessions, sockets and the current client.

Everything a widget needs of the server: ``getcm()`` gives the component
manager of the client current in the calling task or thread, ``update_cm(id)``
sends one component to that client again, and the context variables say who
the current client and page are. The host (``velmora.host``) fills these
tables for real browsers; tests fill them with recording sockets.
"""
import asyncio
import itertools
import threading
import weakref
from collections.abc import Mapping
import weakref
from concurrent.futures import Future, ThreadPoolExecutor
from contextvars import ContextVar

from . import _pagekey, _records, _registry, _workers

__all__ = [
    "ComponentManager", "ComponentRecord", "SessionState", "Session", "Config",
    "getcm", "update_cm", "cm", "cm_pools", "clear_components_by_clientid",
    "socket_pools", "tasks", "sessions", "session", "get_state_copy",
    "get_active_components", "ctx_clientid", "context_page", "context_kwargs",
    "get_context_var", "set_context_var", "config", "batch_data", "store",
    "new_client", "drop_client", "wire_record", "SHARED_PAGES", "PSEUDO_PAGES", "page_key_of",
    "ActiveComponents", "worker_pool", "WorkerPool",
]

ctx_clientid = ContextVar("ctx_clientid", default=None)
context_page = ContextVar("context_page", default="main")
context_kwargs = ContextVar("context_kwargs", default={})

# A page of the pages folder is keyed by this prefix and its page name with
# every "/" written FOLDER_MARK ("reports/daily" -> "second_reports___daily").
PAGE_KEY_PREFIX = "second_"
FOLDER_MARK = "___"

# The shared pseudo-pages ("second_system_custom_header" and "..._footer"):
# their components show on every page, and an event on one leaves the current
# page as it was. The dispatcher tests the same names; they are its own.
PSEUDO_PAGES = _records.PSEUDO_PAGES
HEADER_PAGE, FOOTER_PAGE = PSEUDO_PAGES
# Components of these pages show on every page. The header bar is one of
# them but no pseudo-page: an event on it makes "header_bar" current.
SHARED_PAGES = PSEUDO_PAGES + ("header_bar",)


# config.cp in a worker job: the page that job runs for. A job marks its
# thread's context with _JOBS_PAGE (the page it carries is context_page
# there), so a synchronous handler's get_namespace() and scoped css are its
# own page's even when another tab's event made another page current in the
# process meanwhile; a value the job writes itself (openpage in a handler)
# is read back there. Everywhere else config.cp is the one process-wide value.
_PROCESS_PAGE = object()
_JOBS_PAGE = object()
page_in_context = ContextVar("page_in_context", default=_PROCESS_PAGE)


def _job_page():
    page = context_page.get()
    return page_key_of(page) if isinstance(page, str) else page


class Config:
    """Process-wide settings; ``cp`` is the page key last made current (in a
    worker job: the page of the job, or what the job itself set)."""

    # read at every event: a descriptor of the core's own, kept in _cp
    cp = _pagekey.PageKey(page_in_context, _PROCESS_PAGE, _JOBS_PAGE, _job_page, "_cp")

    def __init__(self):
        self._cp = "main"
        self.max_frame_bytes = 1 << 20
        self.max_upload_bytes = 50 << 20
        # The folder of the app script the host serves (None in process):
        # relative local paths the app names are found there first.
        self.app_dir = None
        # Threads of the pool that synchronous handlers run on. Handlers mostly
        # wait (files, databases, web requests), so the pool is sized for many
        # tabs waiting at once rather than for the cores; threads start only
        # when every existing one is busy.
        self.worker_threads = 256
        # A tab's synchronous handlers start in the order their events came:
        # one waits until the tab's previous handler has ended, has computed
        # this long while it waits (seconds of CPU time) or has been under way
        # ten times this long (a handler that waits), so a long handler holds
        # the tab's other clicks back only a while, and a quick one that a
        # busy machine keeps waiting for a CPU is not overtaken.
        self.client_turn_seconds = 0.05


config = Config()

# Pending show/hide lists until the first batch_process() sends them.
batch_data = {"show": [], "hide": []}
store = {}

socket_pools = {}   # client id -> socket with awaitable send_text / send_bytes
tasks = {}          # id(asyncio task) -> client id
cm_pools = {}       # client id -> ComponentManager
sessions = {}       # client id -> SessionState
tab_storage = {}    # client id -> what its tab's window.localStorage holds (texts)


def get_context_var(var):
    return var.get()


def set_context_var(var, value):
    return var.set(value)


# What the browser gets of a record (everything but the server's own items),
# and the push of one component to the client whose manager holds it: both
# run on every widget change, so they are native. They read this module's
# names at every call (installed at the end): a replaced getcm, _holder_of,
# refresh_condition, wire_record or RecentPushes.append is what they use.
wire_record = _records.wire_record
update_cm = _records.update_cm


class ComponentRecord(dict):
    """The dictionary a component manager keeps for one component.

    Watchers of a State refer to it weakly, so a record leaves memory with
    its page whatever the State holds.
    """

    __slots__ = ("__weakref__",)


def folder_form(pagename):
    """The page name as page notifications carry it: "reports___daily"."""
    return pagename.replace("/", FOLDER_MARK)


def page_key(pagename):
    """The key a page's components carry: "main" or the prefixed folder form."""
    if pagename == "main":
        return "main"
    return PAGE_KEY_PREFIX + folder_form(pagename)


def page_name_of(key):
    """The page name ("main" or "a/b") behind a page key or a folder form."""
    if key.startswith(PAGE_KEY_PREFIX):
        key = key[len(PAGE_KEY_PREFIX):]
    return key.replace(FOLDER_MARK, "/")


def page_key_of(pagename):
    """page_key, for a name that may already be a key (or empty: the main page)."""
    if pagename in ("", None, "main"):
        return "main"
    if pagename == "header_bar" or pagename.startswith(PAGE_KEY_PREFIX):
        return pagename
    return page_key(pagename)


class RecentPushes(list):
    """The ids a manager sent with update_cm, oldest first: the latest
    ``LIMIT`` of them, so a long-lived tab does not keep every id it ever
    sent (tests and tools read it to see what went out)."""

    __slots__ = ()
    LIMIT = 256

    def append(self, cid):
        if len(self) >= self.LIMIT:
            del self[:len(self) - self.LIMIT + 1]
        list.append(self, cid)


# Component ids are unique in the process ("vl1", "vl2", ...): a push can
# find its component in whichever client's manager holds it. (Taking the next
# number of an itertools.count is one indivisible step under the GIL.)
_next_component_number = itertools.count(1).__next__


class ComponentManager:
    """One client's components, in creation order, and its container stack."""

    def __init__(self, clientid=None):
        self.clientid = clientid
        self.components = {}
        self.container_stack = []
        self.pushes = RecentPushes()

    # add_component(self, kind, content=None, handlers=None, conditioner=None,
    # **options) registers a component under the top entry of the container
    # stack: a record with id, type, page, content, handlers, initial_data
    # (taken out of the options), sent (False until update_cm sends it),
    # parent, conditioner and options, in that order. Every widget runs it,
    # so it is native; it reads this module's names at each call.
    add_component = _registry.add_component_over(globals())

    def remove(self, cid):
        self.components.pop(cid, None)

    def clear_page(self, page):
        for cid in [c for c, r in self.components.items() if r["page"] == page]:
            del self.components[cid]


# The manager used while no client is current (scripts run at start-up).
cm = ComponentManager(None)


# Clients whose connection went away (the latest few thousand): work still
# running for one of them, such as a handler in a worker thread, gets a
# manager and a session that nothing keeps, instead of registering the gone
# client again for the life of the process.
_gone = {}
_GONE_KEPT = 4096


# getcm(): the manager of the client current in the calling task or thread,
# made on first use (not kept for a client in _gone); ``cm`` while no client
# is current. Native like add_component, reading this module's names at each
# call.
getcm = _registry.getcm_over(globals())


class SessionState(dict):
    """One client's session: items ``cid`` and ``socket``, and its mutations."""

    def __init__(self, clientid, socket=None):
        super().__init__(cid=None, socket=socket)
        self.clientid = clientid
        self._mutations = []

    def add_mutation(self, mutation):
        self._mutations.append(mutation)

    def mutations(self):
        """Mutations not yet sent; reading them hands them over."""
        out, self._mutations = self._mutations, []
        return out


def get_state_copy(clientid):
    return sessions.get(clientid)


class Session:
    """The current tab, as ``vl.session``.

    ``vl.session.get_session_state()`` is the tab's own dictionary: what its
    pages share (who logged in: ``state["user"] = name``). It goes with the
    tab, and F5 starts an empty one; other tabs have their own.
    """

    def getclientid(self):
        """The current tab's client id (None outside a tab)."""
        return ctx_clientid.get()

    def get_session_state(self):
        """The current tab's own dictionary (None outside a tab)."""
        cid = ctx_clientid.get()
        if cid is None:
            return None
        state = sessions.get(cid)
        if state is None:
            state = SessionState(cid, socket_pools.get(cid))
            if cid not in _gone:
                sessions[cid] = state
        return state


def _per_client_attribute(name):
    """A ``session`` attribute kept on the current client's session state
    (on ``session`` itself while no client is current); None until set."""
    def holder(self):
        state = self.get_session_state()
        return (self if state is None else state).__dict__

    return property(lambda self: holder(self).get(name),
                    lambda self, value: holder(self).__setitem__(name, value))


# The row the navigation menu highlights: one tab's click must not take the
# highlight off another tab's row, and a closed tab's row goes with it.
setattr(Session, "__current_row", _per_client_attribute("menu_current_row"))

session = Session()


def _client_of_state(state):
    if isinstance(state, SessionState):
        return state.clientid
    return ctx_clientid.get()


class ActiveComponents(Mapping):
    """The components a client shows now, as a view of its manager's table.

    Looking a component up costs the same on a page of two widgets as on one
    of two thousand (every event does it); only walking the view visits them
    all. A "when" block's condition is brought up to date as it is read.
    """

    __slots__ = ("table", "pages")

    def __init__(self, table, page):
        self.table = table
        # the page keys whose components show: the page's own and the shared ones
        self.pages = (page,) + SHARED_PAGES

    def _record(self, cid):
        record = self.table.get(cid)
        if record is None or record["page"] not in self.pages:
            return None
        return record

    def __getitem__(self, cid):
        record = self._record(cid)
        if record is None:
            raise KeyError(cid)
        refresh_condition(record)
        return record

    def __contains__(self, cid):
        return self._record(cid) is not None

    def __iter__(self):
        # a snapshot: a worker's refresh may walk it while the loop adds components
        return iter([cid for cid, r in list(self.table.items()) if r["page"] in self.pages])

    def __len__(self):
        return sum(1 for _ in self)

    def __repr__(self):
        return f"ActiveComponents({dict(self.items())!r})"

    @staticmethod
    def refresh_condition(record):
        refresh_condition(record)


# Every event reads the view (its common call, ``(state)``, is built natively
# while the helpers here are the core's own); every other call is this.
def _active_components(state, pagename=None, clientid=None):
    if clientid is None:
        if isinstance(pagename, int):  # (state, taskid)
            clientid = tasks.get(pagename, _client_of_state(state))
            pagename = None
        else:
            clientid = _client_of_state(state)
    manager = cm_pools.get(clientid) if clientid is not None else cm
    # page notifications make the bare page name ("reports___daily") current,
    # the dispatcher the page key: both name the same page
    page = page_key_of(pagename if pagename else context_page.get())
    return ActiveComponents(manager.components if manager is not None else {}, page)


get_active_components = _records.get_active_components


def refresh_condition(record):
    """Set a "when" block's ``when_condition`` from its condition object, as sent.

    The condition is a callable (called without arguments), a reactive value
    (its ``value``) or any other object (its truth); one that fails counts as
    false.
    """
    if record.get("type") != "when" or not isinstance(record.get("content"), dict):
        return
    cond = record.get("conditioner")
    try:
        if hasattr(cond, "_state") or (hasattr(cond, "value") and not callable(cond)):
            cond = cond.value
        elif callable(cond):
            cond = cond()
        record["content"]["when_condition"] = bool(cond)
    except Exception:
        record["content"]["when_condition"] = False


def _socket_for(clientid):
    return socket_pools.get(clientid)


def _holder_of(cid):
    """The manager that holds component ``cid`` and its record.

    Ids are unique in the process, so a record missing from the current
    client's manager (and from the start-up one) is looked for among the
    other clients': a State shared by several tabs pushes a widget from
    whichever tab changed it. (None, None) once no manager holds it.
    """
    manager = getcm()
    record = manager.components.get(cid)
    if record is not None:
        return manager, record
    record = cm.components.get(cid)
    if record is not None:
        return manager, record
    for other in list(cm_pools.values()):
        record = other.components.get(cid)
        if record is not None:
            return other, record
    return None, None


_utils = None


def _platform_utils():
    """The platform's utils module (it imports this one, so it is bound at
    first use instead of at import)."""
    global _utils
    if _utils is None:
        from . import utils
        _utils = utils
    return _utils


def clear_components_by_clientid(clientid):
    manager = cm_pools.pop(clientid, None)
    if manager is not None:
        manager.components.clear()
        manager.container_stack.clear()


def new_client(clientid, socket=None):
    """Register a client: its socket, component manager and session."""
    _gone.pop(clientid, None)
    if socket is not None:
        socket_pools[clientid] = socket
    cm_pools.setdefault(clientid, ComponentManager(clientid))
    state = sessions.get(clientid)
    if state is None:
        state = sessions[clientid] = SessionState(clientid, socket)
    else:
        state["socket"] = socket
    return state


def drop_client(clientid):
    """Forget everything of a client whose connection went away."""
    _gone[clientid] = True
    if len(_gone) > _GONE_KEPT:
        _gone.pop(next(iter(_gone)), None)
    socket_pools.pop(clientid, None)
    sessions.pop(clientid, None)
    tab_storage.pop(clientid, None)
    clear_components_by_clientid(clientid)
    for tid in [t for t, c in tasks.items() if c == clientid]:
        tasks.pop(tid, None)


def encode_frame(func, data):
    """The JSON text of one outgoing item (``func`` other than "binary"),
    written by the same native encoder as the main API's channel."""
    from ._frames import encode_frame as native
    return native(func, data)


class _Work:
    """One submitted call: its outcome settles its future, as a pool's own work item does."""

    __slots__ = ("future", "fn", "args", "kwargs")

    def __init__(self, future, fn, args, kwargs):
        self.future, self.fn, self.args, self.kwargs = future, fn, args, kwargs

    def run(self):
        if not self.future.set_running_or_notify_cancel():
            return
        try:
            result = self.fn(*self.args, **self.kwargs)
        except BaseException as exc:
            self.future.set_exception(exc)
            self = None  # no cycle through the traceback
        else:
            self.future.set_result(result)


class WorkerPool(ThreadPoolExecutor):
    """The pool synchronous handlers run on, made the loop's default executor.

    A ``ThreadPoolExecutor`` (``submit``, ``map`` and ``shutdown`` keep their
    contract, so ``run_in_executor`` and app code work as with the standard
    pool) whose workers are ordinary threads waiting for work in native code
    without the GIL. ``run_soon(fn)`` runs ``fn()`` on a worker with no
    future at all: the hop of every synchronous handler, whose job settles
    the loop's future itself. A worker starts only when every existing one
    is busy, up to ``max_workers``."""

    def __init__(self, max_workers=None, thread_name_prefix=""):
        super().__init__(max_workers, thread_name_prefix)
        self._jobs = _workers.Jobs(self._max_workers)
        self._start_lock = threading.Lock()
        # a pool dropped without shutdown lets its idle workers end
        weakref.finalize(self, self._jobs.close).atexit = False
        _live_pools.add(self)

    def run_soon(self, fn, cancel=None, wait=False):
        """Queue ``fn()`` for a worker; ``cancel()``, when given, is called
        instead if the pool is shut down with its pending work cancelled.
        An error ``fn`` lets out is reported as unraisable.

        With ``wait`` (the loop handing over a handler) a worker that is idle
        takes ``fn`` at once and the caller may wait a few tens of
        microseconds for its end without the GIL: True when ``fn`` ended
        meanwhile, else False."""
        if wait:
            ended = self._jobs.hand_over(fn)
            if ended is not None:
                return ended
        if self._jobs.put(fn, cancel):
            self._start_worker()
        return False

    def submit(self, fn, /, *args, **kwargs):
        with self._shutdown_lock:
            if self._shutdown:
                raise RuntimeError("cannot schedule new futures after shutdown")
            if _interpreter_exiting:
                raise RuntimeError("cannot schedule new futures after interpreter shutdown")
            future = Future()
            self.run_soon(_Work(future, fn, args, kwargs).run, future.cancel)
            return future

    def _start_worker(self):
        with self._start_lock:  # the loop and other threads may start one at once
            name = f"{self._thread_name_prefix or self}_{len(self._threads)}"
            worker = threading.Thread(target=self._jobs.work, name=name)
            try:
                worker.start()
            except BaseException:
                self._jobs.not_started()
                raise
            self._threads.add(worker)

    def _adjust_thread_count(self):
        pass  # workers start in run_soon

    def shutdown(self, wait=True, *, cancel_futures=False):
        with self._shutdown_lock:
            self._shutdown = True
            for cancel in self._jobs.close(cancel_futures):
                cancel()
        if wait:
            for worker in list(self._threads):
                if worker is not threading.current_thread():
                    worker.join()


_live_pools = weakref.WeakSet()
_interpreter_exiting = False


def _end_pools():
    """At interpreter exit, before threads are joined: every pool finishes
    what it holds and its workers end."""
    global _interpreter_exiting
    _interpreter_exiting = True
    for pool in list(_live_pools):
        pool.shutdown(wait=True)


threading._register_atexit(_end_pools)

_pool_lock = threading.Lock()


def worker_pool(loop):
    """The pool a loop's synchronous handlers run on: the loop's default
    executor, made with ``config.worker_threads`` threads when the loop has
    none yet. A loop that does not show its default executor (uvloop's, which
    the host runs on when it is installed) is given such a pool as its
    default executor the first time. None for a loop that can be given none."""
    # vl.thread's hop takes a loop's default executor itself while this is
    # the function defined here: keep the common case first and plain
    executor = getattr(loop, "_default_executor", _NO_POOL)
    if executor is _NO_POOL:
        return _pool_given_to(loop)
    if executor is None:
        with _pool_lock:
            executor = loop._default_executor
            if executor is None:
                if getattr(loop, "_executor_shutdown_called", False):
                    raise RuntimeError("Executor shutdown has been called")
                executor = WorkerPool(config.worker_threads, thread_name_prefix="asyncio")
                loop.set_default_executor(executor)
    return executor


_NO_POOL = object()
# the pools given to loops that do not show their default executor
_given_pools = weakref.WeakKeyDictionary()


def _pool_given_to(loop):
    if not callable(getattr(loop, "set_default_executor", None)):
        return None
    with _pool_lock:
        try:
            executor = _given_pools.get(loop)
        except TypeError:  # a loop that cannot be weakly referenced
            return None
        if executor is None:
            executor = WorkerPool(config.worker_threads, thread_name_prefix="asyncio")
            loop.set_default_executor(executor)
            _given_pools[loop] = executor
    return executor


def running_loop():
    try:
        return asyncio.get_running_loop()
    except RuntimeError:
        return None


def __getattr__(name):
    # The server's storage class lives with the other helpers in utils
    # (which imports this module); it is reachable here by its name too.
    if name == "LocalStorage":
        from .utils import LocalStorage
        return LocalStorage
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


_records.install(globals())
