"""The real host: an ASGI app (Starlette) that serves an app to browsers.

``GET /`` serves the front end, ``/static/...`` its files, ``/ws`` is one
WebSocket per browser tab (each tab a client with its own component manager,
session and page modules; the frames it may send are described in
``velmora.host.wire``), ``/media/<key>`` serves the files registered in
``file_key_map`` and ``POST /upload`` stores uploads (``velmora.host.uploads``).

Everything a tab asks for runs in an asyncio task of its own, registered in
``main.tasks``, with the tab's client as ``ctx_clientid``; the request makes
the page it concerns current (``context_page`` and ``config.cp``) once, as it
starts (a page notice leaves that to ``front_notify``, which sets both).

This module holds the tabs (``Host``, ``Client``) and puts the app together
(``create_app``). What a tab is sent, and the way from a click to its
socket, is in ``outbox``; the checks of who is asking (a page of another
site, a request for another host name) are middleware in ``security``; the
HTTP routes are in ``routes``; the tasks a tab's page scripts start for it, to
end with the tab, are noted in ``tabtasks``.
"""
import asyncio
import contextvars
import functools
import importlib
import importlib.util
import inspect
import logging
import os
import re
import sys
import traceback
import uuid
from collections.abc import AsyncIterator, Awaitable, Callable, Coroutine
from contextlib import asynccontextmanager
from types import ModuleType
from typing import Any

from starlette.applications import Starlette
from starlette.datastructures import QueryParams
from starlette.routing import BaseRoute, Route, WebSocketRoute
from starlette.types import ASGIApp, Receive, Scope, Send
from starlette.websockets import WebSocket, WebSocketDisconnect

from .. import _deferred
from ..vl_core import main as _main
from ..vl_core import utils as _utils
from ..vl_modules.errors import app_traceback, describe, notify_app_error
from . import fallback, routes, scripts, wire
from .tabtasks import (begin_page_run, end_page_run, end_tasks_started_by, unwatch_work_of_no_tab,
                       watch_work_of_no_tab)
from .outbox import ClientSocket, SharedSender
from .routes import STATIC_DIR
from .security import LoopbackOnly, SameOriginOnly, loopback_host, same_origin

__all__ = ["Host", "ClientSocket", "Client", "create_app", "same_origin", "loopback_host", "STATIC_DIR",
           "MENU_PAGE"]

log = logging.getLogger("velmora.host")

# The navigation sidebar is built on a shared pseudo-page: it shows on every
# page, and clicking it does not make another page current.
MENU_PAGE = _main.HEADER_PAGE

# What a task of a tab runs: one request, carried out.
Job = Callable[[], Coroutine[Any, Any, Any]]


def _import_optional(name: str) -> ModuleType | None:
    try:
        if importlib.util.find_spec(name) is None:
            return None
    except (ImportError, ValueError):
        return None
    try:
        return importlib.import_module(name)
    except Exception:
        log.exception("cannot import %s", name)
        return None


class Client:
    """One browser tab."""

    __slots__ = ("id", "socket", "state", "page", "built", "failed", "modules", "menu_built", "tasks")

    def __init__(self, clientid: str, socket: ClientSocket, state: Any) -> None:
        self.id = clientid
        self.socket = socket
        self.state = state
        self.page = "main"     # key of the page the tab shows
        self.built: dict[str, scripts.Script] = {}       # page name -> the Script that ran for this client
        self.failed: dict[str, dict[str, Any]] = {}      # page name -> "page_error" payload of its last failed run
        self.modules: dict[str, ModuleType] = {}         # module name -> this client's module of a script
        self.menu_built = False
        self.tasks: set[asyncio.Task[Any]] = set()

    @property
    def manager(self) -> Any:
        return _main.cm_pools.get(self.id)


# Items of a widget's data that its template lets the browser change itself:
# fields bound to them (v-model="data.value", v-model:current-page="data.page")
# and expressions that assign them (@click="data.open = false").
_TAB_CHANGES = re.compile(r"""v-model(?::[\w-]+)?(?:\.\w+)*\s*=\s*["']\s*data\.([A-Za-z_$][\w$]*)"""
                          r"|\bdata\.([A-Za-z_$][\w$]*)\s*(?:[-+*/]?=(?!=)|\+\+|--)")
_tab_changes_of: dict[str, tuple[str, ...]] = {}
_TAB_CHANGES_KEPT = 512


def items_the_tab_changes(template: str) -> tuple[str, ...]:
    """The data items a template binds fields to or assigns, in order, once each."""
    keys = _tab_changes_of.get(template)
    if keys is None:
        found = (a or b for a, b in _TAB_CHANGES.findall(template))
        keys = tuple(dict.fromkeys(found))
        if len(_tab_changes_of) >= _TAB_CHANGES_KEPT:
            _tab_changes_of.clear()
        _tab_changes_of[template] = keys
    return keys


def _enter_page(key: str) -> None:
    _main.context_page.set(key)
    _main.config.cp = key


def _sent_as_wire_records(active: Any, wire_record: Callable[[Any], Any]) -> dict[Any, Any]:
    """The components of a page sent whole where no channel refreshes: each
    record counts as sent (the channel's own step also takes its widget
    data's mark of a write not pushed yet as the push it waited for)."""
    components = {}
    for cid, record in active.items():
        record["sent"] = True
        components[cid] = wire_record(record)
    return components


def _nothing_known() -> None:
    return None


# Where a handler ran that nothing refreshes after but the host: the loop
# (the dispatcher awaited it, or kept it inline as database work).
_RAN_ON_THE_LOOP = frozenset(("awaited", "inline"))


class Host:
    """An app (main script plus pages folder) served to any number of tabs."""

    # Requests one tab may have running at once (handlers and page hooks that
    # wait); beyond that its frames are refused, so a tab cannot pile up tasks.
    max_client_tasks = 256

    def __init__(self, app_path: str, *, pages_dir: str | None = None, menu: bool = True) -> None:
        self.app_path = os.path.abspath(app_path)
        self.app_dir = os.path.dirname(self.app_path)
        self.pages_dir = os.path.abspath(pages_dir) if pages_dir else os.path.join(self.app_dir, "pages")
        self.scripts = scripts.discover(self.app_path, self.pages_dir)
        self.want_menu = menu
        self.clients: dict[str, Client] = {}
        self.velstage = None
        self.menu: ModuleType | None = None
        self.handle_component_event = fallback.handle_component_event
        self.front_notify = fallback.front_notify
        self._sender: SharedSender | None = None
        self._turn: Callable[[], Awaitable[Any]] | None = None

    @property
    def velstage(self) -> ModuleType | None:
        return self._velstage

    @velstage.setter
    def velstage(self, module: ModuleType | None) -> None:
        """The main API module, and what of it the host uses at every event
        and page sent, read once here."""
        self._velstage = module
        self._refresh_page: Callable[..., Any] | None = getattr(module, "refresh_page", None)
        self._tab_changed_data: Callable[[Any, str, tuple[str, ...]], None] | None = getattr(
            module, "_tab_changed_data", None)
        # a record of a page sent whole goes as a refresh would send it: the
        # next refresh does not send it again unchanged (which also undid a
        # batch_process hide in the tab)
        self._sent_whole: Callable[[Any, Callable[[Any], Any]], dict[Any, Any]] = (
            getattr(module, "_sent_whole", None) or _sent_as_wire_records)

    @property
    def handle_component_event(self) -> Callable[..., Awaitable[Any]]:
        return self._dispatch

    @handle_component_event.setter
    def handle_component_event(self, entry: Callable[..., Awaitable[Any]]) -> None:
        """The dispatcher's entry, and beside it its module's word on where the
        handler of the dispatch that just ended ran (None from a module
        without one: nothing known ran on the loop)."""
        self._dispatch = entry
        module = sys.modules.get(getattr(entry, "__module__", None) or "")
        self.how_handler_ran = getattr(module, "_how_handler_ran", None) or _nothing_known

    # -- start and stop ---------------------------------------------------
    async def startup(self) -> None:
        if self.app_dir not in sys.path:
            sys.path.insert(0, self.app_dir)
        _main.config.app_dir = self.app_dir
        # pandas or numpy that the app's scripts import run while the server
        # starts, not in the first tab's page run
        _deferred.run_soon(_deferred.imported_by(s.code for s in self.scripts.values()))
        # the loop's pool, sized for handlers that wait, before anything (an
        # upload's to_thread) makes asyncio's own smaller one
        _main.worker_pool(asyncio.get_running_loop())
        self.velstage = _import_optional("velmora.velstage")
        handlers = _import_optional("velmora.vl_modules.handlers")
        pages = _import_optional("velmora.vl_modules.pages")
        if handlers is not None:
            self.handle_component_event = handlers.handle_component_event
        else:
            log.warning("velmora.vl_modules.handlers unavailable: events run through the host's fallback")
        if pages is not None:
            self.front_notify = pages.front_notify
        else:
            log.warning("velmora.vl_modules.pages unavailable: page notifications are ignored")
        if self.want_menu:
            self.menu = _import_optional("velmora.vl_modules.menu")
        self._register_modules()
        self._start_sender()
        watch_work_of_no_tab()

    def _register_modules(self) -> None:
        for script in self.scripts.values():
            self._register(script)

    def _register(self, script: scripts.Script) -> None:
        registry = getattr(self.velstage, "modules", None)
        entry = scripts.PageModule(script.modname, script.path, self._modules_of)
        if registry is not None:
            registry.add(script.modname, entry)

    def current_script(self, pagename: str) -> scripts.Script | None:
        """The page's script as its file is now, or None for a page the app does not have.

        A script whose file changed is compiled anew, a page file added since
        the start is found; the name (from a browser) only ever selects a
        page script inside the pages folder.
        """
        name = wire.normalise_page_name(pagename)
        path = self.app_path if name == "main" else scripts.page_path(self.pages_dir, name)
        if path is None:
            return None
        known = self.scripts.get(name)
        if known is not None and known.path == path and scripts.is_current(known):
            return known
        script = self.scripts[name] = scripts.load(name, path)
        if known is None:
            self._register(script)
        return script

    def _modules_of(self, clientid: str) -> dict[str, ModuleType] | None:
        client = self.clients.get(clientid)
        return client.modules if client is not None else None

    def _start_sender(self) -> None:
        if not SharedSender.available(self.velstage):
            log.warning("velmora.velstage unavailable: messages go straight to the sockets")
            return
        sender = SharedSender(self.velstage)
        if sender.start():
            self._sender = sender

    async def shutdown(self) -> None:
        unwatch_work_of_no_tab()
        for client in list(self.clients.values()):
            self.disconnect(client)
        if _main.config.app_dir == self.app_dir:
            _main.config.app_dir = None
        sender, self._sender = self._sender, None
        if sender is not None:
            await sender.stop()

    # -- clients ------------------------------------------------------------
    def connect(self, websocket: WebSocket) -> Client:
        clientid = uuid.uuid4().hex
        socket = ClientSocket(websocket)
        state = _main.new_client(clientid, socket)
        client = self.clients[clientid] = Client(clientid, socket, state)
        log.info("client %s connected", clientid)
        return client

    def disconnect(self, client: Client) -> None:
        """Forget a tab: its tasks, components, session, bindings and page modules."""
        if self.clients.pop(client.id, None) is None:
            return
        client.socket.discard()
        for task in list(client.tasks):
            task.cancel()
        end_tasks_started_by(client.id)
        _main.drop_client(client.id)
        # State bindings hold their widgets weakly through the client's
        # component manager: with the manager and the page modules gone, so
        # are they.
        client.modules.clear()
        log.info("client %s disconnected", client.id)

    async def serve_socket(self, websocket: WebSocket, receive: Receive | None = None) -> None:
        """Serve one tab's socket. ``receive``, the ASGI receive the socket
        was made with, is awaited for its frames directly: the WebSocket's
        own receive, which only checks their kinds, would be one more frame
        suspended for the tab's life."""
        await websocket.accept()
        # Nothing reads the handshake's headers after this, while the scope
        # that holds them lives as long as the tab.
        websocket.scope["headers"] = []
        client = self.connect(websocket)
        me = asyncio.current_task()
        _main.tasks[id(me)] = client.id
        try:
            first = None
            reports_storage, page = _socket_options(websocket.scope)
            if reports_storage:
                # the tab's storage comes first: the page script reads it
                first = await websocket.receive()
                if first["type"] == "websocket.disconnect":
                    return
                if self.take_storage_report(client, first.get("text")):
                    first = None
            self._open_named_page(client, page)
            if first is not None:
                self.take_frame(client, first.get("text"), first.get("bytes"))
                first = None
            read = receive or websocket.receive
            while True:
                message = await read()
                if message["type"] != "websocket.receive":
                    break
                self.take_frame(client, message.get("text"), message.get("bytes"))
                # not kept while the tab is idle: its last frame may be a long text typed in
                message = None
        except WebSocketDisconnect:
            pass
        finally:
            _main.tasks.pop(id(me), None)
            self.disconnect(client)

    def _open_named_page(self, client: Client, page: str | None) -> None:
        """A socket opened as ``/ws?page=NAME`` gets that page at once, as an "open" frame would have it."""
        if page is None:
            return
        try:
            request = wire.open_request_of_query(page)
        except wire.FrameError as e:
            log.warning("client %s: rejected the page of its socket address: %s", client.id, e)
            return
        self.spawn(client, self._job_for(client, request))

    # -- frames in ----------------------------------------------------------
    def take_frame(self, client: Client, text: str | None, data: bytes | None = None) -> bool:
        """Check one frame and start the task that carries it out; False if rejected."""
        try:
            if text is None:
                raise wire.FrameError("binary frames are not accepted")
            request = wire.parse_frame(text, _main.config.max_frame_bytes)
            # a ping answered at once costs nothing; one that waits holds a task
            quick = isinstance(request, wire.Ping) and not request.settled
            if not quick and len(client.tasks) >= self.max_client_tasks:
                raise wire.FrameError(f"too many requests in progress ({len(client.tasks)})")
            job = self._job_for(client, request)
        except wire.FrameError as e:
            log.warning("client %s: rejected frame: %s", client.id, e)
            if isinstance(e, wire.FrameTooLarge):
                self.spawn(client, functools.partial(self.tell_too_large, client, e.size, e.limit))
            return False
        self.spawn(client, job)
        return True

    async def tell_too_large(self, client: Client, size: int, limit: int) -> None:
        """The user who pasted a huge text sees that it did not reach the app (the console alone said so).
        Sizes only: the error's traceback would hold the frame's text until this runs."""
        _enter_page(client.page)
        _utils.send_message("message", {
            "message": f"Not sent to the server: what you entered is too long ({wire.size_text(size)}; "
                       f"at most {wire.size_text(limit)} at a time)",
            "type": "error", "duration": 8000})

    def take_storage_report(self, client: Client, text: str | None) -> bool:
        """Take in the tab's storage if ``text`` is a well-formed "storage" frame; False if it is not one."""
        try:
            request = wire.parse_frame(text, _main.config.max_frame_bytes) if text is not None else None
        except wire.FrameError:
            return False
        if not isinstance(request, wire.StorageReport):
            return False
        _utils.fill_storage(client.id, request.items)
        return True

    def _script(self, pagename: str) -> scripts.Script:
        script = self.scripts.get(wire.normalise_page_name(pagename))
        if script is None:
            raise wire.FrameError(f"unknown page {pagename!r}")
        return script

    def _job_for(self, client: Client, request: wire.Request) -> Job:
        if isinstance(request, wire.OpenPage):
            return functools.partial(self.open_page, client, request.pagename, request.reload)
        if isinstance(request, wire.ComponentEvent):
            manager = client.manager
            record = manager.components.get(request.id) if manager is not None else None
            if record is None:
                raise wire.FrameError(f"unknown component {request.id!r}")
            # the tab may have changed items of the record's data before
            # telling of it (a field typed into): the channel is told which,
            # as what it last sent of them is not what the tab holds
            content = record.get("content")
            template = content.get("template") if type(content) is dict else None
            keys = _tab_changes_of.get(template) if type(template) is str else ()
            if keys is None:
                keys = items_the_tab_changes(template)
            if keys and self._tab_changed_data is not None:
                self._tab_changed_data(client.socket, request.id, keys)
            return functools.partial(self.dispatch_event, client, request, record)
        if isinstance(request, wire.PageNotice):
            return functools.partial(self.page_notice, client, self._script(request.pagename), request)
        if isinstance(request, wire.StorageReport):
            return functools.partial(self.storage_report, client, request.items)
        # the requests before it, as they are now: later ones are not waited for
        earlier = tuple(client.tasks) if request.settled else None
        return functools.partial(self.pong, client, request.data, earlier)

    def spawn(self, client: Client, job: Job) -> asyncio.Task[Any]:
        """Run ``job`` in a task of the tab's own, under its client; the job makes its page current."""
        async def run() -> None:
            _main.ctx_clientid.set(client.id)
            await job()

        task = asyncio.get_running_loop().create_task(run(), context=contextvars.copy_context())
        _main.tasks[id(task)] = client.id
        client.tasks.add(task)
        task.add_done_callback(functools.partial(self._task_done, client))
        return task

    def _task_done(self, client: Client, task: asyncio.Task[Any]) -> None:
        _main.tasks.pop(id(task), None)
        client.tasks.discard(task)
        if not task.cancelled() and task.exception() is not None:
            e = task.exception()
            log.error("client %s: request failed", client.id, exc_info=(type(e), e, e.__traceback__))

    # -- what frames ask for -----------------------------------------------
    async def open_page(self, client: Client, pagename: str, reload: bool) -> None:
        _enter_page(client.page)
        script = self.current_script(pagename)
        if script is None:
            like = scripts.pages_like(self.pages_dir, pagename)
            log.warning("client %s: no page %r%s", client.id, pagename,
                        f" (did you mean {' or '.join(map(repr, like))}?)" if like else "")
            _utils.send_message("page_not_found", {"pagename": pagename})
            return
        if "main" not in client.built and script.pagename != "main":
            self.build(client, self.current_script("main"))
        if self.menu is not None and not client.menu_built:
            self.build_menu(client)
        # a page whose file changed since this tab ran it runs anew
        first = reload or client.built.get(script.pagename) is not script
        if first:
            self.build(client, script)
        client.page = script.key
        _enter_page(script.key)
        self.send_page(client, script.key)
        failed = client.failed.get(script.pagename)
        if failed is not None:
            _utils.send_message("page_error", failed)
        _utils.send_message("page_ready", {"pagename": script.pagename, "page": script.key,
                                           "first": first, "title": script.title})

    def build(self, client: Client, script: scripts.Script) -> None:
        """Run a page's script for this client, replacing what an earlier run made."""
        manager = _main.getcm()
        manager.clear_page(script.key)
        depth = len(manager.container_stack)
        _enter_page(script.key)
        client.failed.pop(script.pagename, None)
        end_tasks_started_by(client.id, script.key)
        started_by = begin_page_run(client.id, script.key, script.path)
        try:
            scripts.run_script(script, client.modules)
        except Exception as e:
            client.failed[script.pagename] = scripts.failure(script, e, self.app_dir)
            self.report(e, f"page {script.pagename!r} failed")
        finally:
            end_page_run(started_by)
            del manager.container_stack[depth:]
        client.built[script.pagename] = script

    def build_menu(self, client: Client) -> None:
        client.menu_built = True
        manager = _main.getcm()
        depth = len(manager.container_stack)
        token = _main.context_page.set(MENU_PAGE)
        try:
            self.menu.create_sidebar()
        except NotImplementedError as e:
            # a build whose menu cannot make sidebars yet: say so once
            log.warning("no navigation sidebar: %s", e)
            self.menu = None
        except Exception:
            # the framework's own sidebar, not the app's code: the console says why
            log.exception("building the navigation sidebar failed")
        finally:
            del manager.container_stack[depth:]
            _main.context_page.reset(token)

    def send_page(self, client: Client, key: str) -> None:
        state = client.state
        active = _main.get_active_components(state, key, clientid=client.id)
        components = self._sent_whole(active, _main.wire_record)
        _utils.send_message("server_mutation", {"mutations": state.mutations(), "components": components})

    async def dispatch_event(self, client: Client, event: wire.ComponentEvent, record: Any) -> None:
        # the page the dispatcher makes current, so that it finds it so: the
        # record's own, or for a pseudo-page's component the tab's
        page = record.get("page") or client.page
        if page in _main.PSEUDO_PAGES:
            page = client.page
        _enter_page(page)
        await self.handle_component_event(client.state, event.id, event.key, event.value,
                                          event.data, event.binary)
        # asked right after the dispatch, before anything else runs on the loop
        if self.how_handler_ran() in _RAN_ON_THE_LOOP:
            # a handler on a worker ends with a refresh of its page; one the
            # dispatcher awaited or kept inline ran here, so what it made (a
            # widget, a record marked unsent) is sent now
            self.refresh(client)

    def refresh(self, client: Client) -> None:
        """Send the tab what it lacks of the current page."""
        refresh_page = self._refresh_page
        if refresh_page is not None:
            refresh_page(session_state=client.state)

    async def page_notice(self, client: Client, script: scripts.Script, notice: wire.PageNotice) -> Any:
        # front_notify makes the notice's page current itself, in its own steps
        return await self.front_notify(client.state, client.id,
                                       {"pagename": script.notify_name, "msg": notice.msg,
                                        "options": notice.options})

    async def storage_report(self, client: Client, items: dict[str, str]) -> None:
        _utils.fill_storage(client.id, items)

    async def pong(self, client: Client, data: Any, earlier: tuple[asyncio.Task[Any], ...] | None = None) -> None:
        """The answer to a ping; a settled one (``earlier``: the tab's requests
        in progress when it came) waits for those and for the handlers they
        handed to worker threads."""
        _enter_page(client.page)
        if earlier is not None:
            if earlier:
                await asyncio.wait(earlier)
            turn = self._client_turn()
            if turn is not None:
                # starts once the client's last handler job (with its refresh) has ended
                await turn()
            _enter_page(client.page)
        _utils.send_message("pong", data)

    def _client_turn(self) -> Callable[[], Awaitable[Any]] | None:
        thread = getattr(self.velstage, "thread", None)
        if self._turn is None and thread is not None:
            def nothing() -> None:
                """A job in the client's turn, after its handler jobs."""
            nothing._in_client_turn = True  # type: ignore[attr-defined]
            self._turn = thread(nothing)
        return self._turn

    def report(self, error: Exception, what: str) -> None:
        print(f"\n\n{what}: {describe(error)}\n", file=sys.stderr)
        traceback.print_exception(type(error), error, app_traceback(error))
        notify = getattr(self.velstage, "notify", None)
        try:
            notify_app_error(error, notify)
        except Exception:
            log.exception("reporting an app error failed")


def create_app(app_path: str, *, pages_dir: str | None = None, menu: bool = True,
               loopback_only: bool = False) -> Starlette:
    """The ASGI app serving the app script ``app_path`` and its pages folder.

    ``loopback_only`` (for a server listening on loopback) refuses requests
    whose Host header does not name this machine.
    """
    host = Host(app_path, pages_dir=pages_dir, menu=menu)

    @asynccontextmanager
    async def lifespan(app: Starlette) -> AsyncIterator[None]:
        await host.startup()
        routes.preload()
        try:
            yield
        finally:
            await host.shutdown()

    paths: list[BaseRoute] = [
        Route("/", routes.index),
        WebSocketRoute("/ws", host.serve_socket),
        Route("/media/{key}", routes.media),
        Route("/upload", routes.upload, methods=["POST"]),
        Route("/static/{path:path}", routes.static, methods=["GET", "HEAD"]),
    ]
    app = _HostApp(host, loopback_only, routes=paths, lifespan=lifespan)
    app.state.host = host
    return app


def _socket_options(scope: Scope) -> tuple[bool, str | None]:
    """Whether the tab's storage comes first, and the page it asks for, from
    the socket's address (read here rather than through the WebSocket, which
    would keep the parsed query for the tab's life)."""
    query = QueryParams(scope.get("query_string", b""))
    return query.get("storage") == "1", query.get("page")


class _HostApp(Starlette):
    """Starlette's app inside the checks of who is asking, with a tab's WebSocket handed straight to the host.

    Whatever awaits a request stays suspended until it ends, which for a
    tab's socket is the life of the tab: Starlette's own stack (its error and
    exception middleware, the router, the route) would keep a dozen frames
    per open tab. A socket at ``/ws`` skips it; its route stays in the router
    for any other way of reaching it. The checks hand back the awaitable of
    what they pass the request to, without a frame of their own.
    """

    def __init__(self, host: Host, loopback_only: bool, **options: Any) -> None:
        super().__init__(**options)
        self._host = host
        self._loopback_only = loopback_only

    @inspect.markcoroutinefunction
    def __call__(self, scope: Scope, receive: Receive, send: Send) -> Awaitable[None]:  # type: ignore[override]
        # Starlette's own __call__, handing back the awaitable of its stack
        # instead of awaiting it in a frame that each tab would keep
        scope["app"] = self
        if self.middleware_stack is None:
            self.middleware_stack = self.build_middleware_stack()
        return self.middleware_stack(scope, receive, send)

    def build_middleware_stack(self) -> ASGIApp:
        app: ASGIApp = _SocketFirst(super().build_middleware_stack(), self._host)
        # outermost: the name the request is addressed to, then the page it comes from
        app = SameOriginOnly(app)
        return LoopbackOnly(app) if self._loopback_only else app


class _SocketFirst:
    def __init__(self, app: ASGIApp, host: Host) -> None:
        self.app = app
        self.host = host

    def __call__(self, scope: Scope, receive: Receive, send: Send) -> Awaitable[None]:
        if scope["type"] == "websocket" and scope["path"] == "/ws":
            return self.host.serve_socket(WebSocket(scope, receive, send), receive)
        return self.app(scope, receive, send)
