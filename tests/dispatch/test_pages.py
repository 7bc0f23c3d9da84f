"""Page notifications: hooks of the page's module, refresh, call_python, and
what a browser may not do with a notification."""
import asyncio
import inspect
import threading
import types

import pytest

from dispatch_support import frames_of, host_and_tab, notifications, refreshes, run
from tests.conftest import until


def page_module(name, **hooks):
    module = types.ModuleType(name)
    for hook, fn in hooks.items():
        setattr(module, hook, fn)
    return module


def loaded(client):
    """What a load hook changes: the refresh after it has this to send."""
    client.session.add_mutation({"loaded": True})


def notify_page(pages, client, pagename, msg, **extra):
    data = {"pagename": pagename, "msg": msg, **extra}

    async def go():
        result = await pages.front_notify(client.session, client.id, data)
        return result, pages.vl.get_context_var(pages.vl.ctx_clientid), pages.vl.context_page.get()

    return run(go())


@pytest.fixture
def error_handler(monkeypatch):
    """The server core's my_error_handle, recording what it is awaited with."""
    import velmora.vl_modules.errors as errors
    awaited = []

    async def my_error_handle(e):
        await asyncio.sleep(0)
        awaited.append(e)

    monkeypatch.setattr(errors, "my_error_handle", my_error_handle)
    return awaited


@pytest.fixture
def other_client(make_client):
    return make_client()


# ---- hooks ----

@pytest.mark.parametrize("pagename, registered_as, page_key", [
    ("main", "main", "main"),
    ("about", "pages.about", "second_about"),
    ("reports___daily", "pages.reports.daily", "second_reports___daily"),
])
def test_page_loaded_runs_the_load_hook_then_refreshes(pagename, registered_as, page_key, pages, vl,
                                                       make_client):
    client = make_client()  # not current: the notification makes it so
    calls = []

    def onPageLoad():
        calls.append((vl.get_context_var(vl.ctx_clientid), vl.context_page.get(), vl.config.cp,
                      threading.get_ident()))
        loaded(client)

    vl.modules.add(registered_as, page_module(registered_as, onPageLoad=onPageLoad))
    result, current_client, current_page = notify_page(pages, client, pagename, "pageLoaded")
    assert result == 0
    assert (current_client, current_page, vl.config.cp) == (client.id, pagename, page_key)
    assert calls == [(client.id, pagename, page_key, threading.get_ident())]  # on the loop
    assert len(refreshes(client)) == 1 and notifications(client) == []


@pytest.mark.parametrize("on_worker", [False, True], ids=["in the hook", "in a job the hook starts"])
@pytest.mark.parametrize("pagename, registered_as, page_key", [
    ("main", "main", "main"),
    ("about", "pages.about", "second_about"),
    ("reports___daily", "pages.reports.daily", "second_reports___daily"),
])
def test_a_widget_a_load_hook_makes_lands_on_its_page_and_is_sent(on_worker, pagename, registered_as, page_key,
                                                                  pages, vl, client):
    """The notification makes the bare page name current, the page's records carry its key."""
    made = []

    def make():
        made.append((vl.text("loaded").id, vl.get_namespace()))

    onPageLoad = (lambda: vl.thread(make)()) if on_worker else make
    vl.modules.add(registered_as, page_module(registered_as, onPageLoad=onPageLoad))
    notify_page(pages, client, pagename, "pageLoaded")
    assert until(lambda: made)
    (cid, namespace), = made
    assert client.cm.components[cid]["page"] == page_key
    # its page's namespace for scoped styles, in a job it starts too
    assert namespace == (page_key if page_key.startswith("second_") else "page-main")
    assert until(lambda: any(cid in f["components"] for f in refreshes(client)))


def test_activate_runs_the_enter_hook_without_refresh(pages, vl, client):
    calls = []
    vl.modules.add("pages.about", page_module("about", onPageEnter=lambda: calls.append("enter"),
                                              onPageLoad=lambda: calls.append("load")))
    assert notify_page(pages, client, "about", "activate")[0] == 0
    assert calls == ["enter"] and frames_of(client) == []


@pytest.mark.parametrize("msg, hooks", [
    ("pageLoaded", {"onPageEnter": lambda: None}),
    ("activate", {"onPageLoad": lambda: None}),
    ("pageLoaded", None),  # no module registered
    ("activate", None),
])
def test_missing_hook_is_not_handled(msg, hooks, pages, vl, client):
    if hooks is not None:
        vl.modules.add("pages.about", page_module("about", **hooks))
    result, _, page = notify_page(pages, client, "about", msg)
    assert result == -1 and page == "about"
    assert vl.config.cp == "second_about"
    assert frames_of(client) == []


def test_call_python_hands_the_options_on(pages, vl, client, monkeypatch):
    received = []

    class Util:
        def event_handle(self, options):
            received.append(options)
            return "ignored"

    monkeypatch.setattr(vl, "util", Util())
    options = {"name": "f", "args": [1]}
    assert notify_page(pages, client, "nowhere", "call_python", options=options)[0] == 0
    assert received == [options] and received[0] is options


def test_call_python_reaches_a_function_the_app_registered(pages, vl, client):
    got = []
    vl.util.register("dispatch_test_fn", lambda *args: got.append(args))
    assert notify_page(pages, client, "main", "call_python",
                       options={"name": "dispatch_test_fn", "args": [1, 2]})[0] == 0
    assert got == [(1, 2)]


@pytest.mark.parametrize("msg", ["other", None, 3])
def test_other_messages_only_set_the_context(msg, pages, vl, client):
    ran = []
    vl.modules.add("pages.reports.daily", page_module("d", onPageLoad=lambda: ran.append(1)))
    result, current_client, page = notify_page(pages, client, "reports___daily", msg)
    assert (result, current_client, page) == (-1, client.id, "reports___daily")
    assert vl.config.cp == "reports___daily"  # the name itself, not yet a page key
    assert ran == []


def test_empty_page_name(pages, vl, client):
    ran = []
    vl.modules.add("main", page_module("main", onPageLoad=lambda: ran.append(1)))
    result, _, page = notify_page(pages, client, "", "pageLoaded")
    assert (result, page, vl.config.cp) == (-1, "", "second_")
    assert ran == []
    assert notify_page(pages, client, "", "unknown")[0] == -1 and vl.config.cp == "main"


# ---- through the host: the page is written in the module's steps only ----

@pytest.mark.parametrize("msg, result, sets, cp_sets", [
    ("pageLoaded", 0, ["reports___daily"], ["reports___daily", "second_reports___daily"]),
    ("other", -1, ["reports___daily"], ["reports___daily"]),
])
def test_a_page_notice_through_the_host_writes_the_page_in_the_modules_steps(msg, result, sets, cp_sets, pages,
                                                                             vl, client, page_writes, tmp_path):
    from velmora.host import wire
    var, cp_writes = page_writes
    (tmp_path / "pages" / "reports").mkdir(parents=True)
    (tmp_path / "pages" / "reports" / "daily.py").write_text("")
    host, tab = host_and_tab(client, "main", tmp_path)
    host.front_notify = pages.front_notify
    seen = []
    vl.modules.add("pages.reports.daily",
                   page_module("d", onPageLoad=lambda: seen.append((vl.context_page.get(), vl.config.cp))))

    async def go():
        var.var.set("main")
        vl.config.cp = "main"
        var.sets.clear(), cp_writes.clear()
        notice = wire.PageNotice(pagename="reports___daily", msg=msg)
        return await host.page_notice(tab, host._script(notice.pagename), notice)

    assert run(go()) == result
    assert (var.sets, cp_writes) == (sets, cp_sets)
    assert seen == ([("reports___daily", "second_reports___daily")] if msg == "pageLoaded" else [])


# ---- failing and coroutine hooks ----

def test_failing_load_hook_is_reported_and_the_page_still_refreshes(pages, vl, client, error_handler):
    def onPageLoad():
        loaded(client)
        raise ValueError("hook broke")

    vl.modules.add("pages.about", page_module("about", onPageLoad=onPageLoad))
    assert notify_page(pages, client, "about", "pageLoaded")[0] == 0
    assert [(n["title"], n["msg"], n["type"]) for n in notifications(client)] == [
        ("App Error", "hook broke", "error")]
    (error,) = error_handler
    assert isinstance(error, ValueError) and error.__traceback__ is not None
    assert len(refreshes(client)) == 1


def test_coroutine_hooks_are_awaited(pages, vl, client, error_handler):
    log = []

    async def onPageLoad():
        await asyncio.sleep(0)
        log.append(("load", vl.get_context_var(vl.ctx_clientid)))
        loaded(client)

    async def onPageEnter():
        await asyncio.sleep(0)
        raise LookupError("late")

    vl.modules.add("pages.about", page_module("about", onPageLoad=onPageLoad, onPageEnter=onPageEnter))
    assert notify_page(pages, client, "about", "pageLoaded")[0] == 0
    assert log == [("load", client.id)]
    assert len(refreshes(client)) == 1

    assert notify_page(pages, client, "about", "activate")[0] == 0
    assert [n["msg"] for n in notifications(client)] == ["late"]
    assert [type(e) for e in error_handler] == [LookupError]


def test_an_error_while_reporting_a_hook_error_reaches_the_caller(pages, vl, client, monkeypatch):
    def notify(title, msg, type=""):
        raise RuntimeError("notify down")

    monkeypatch.setattr(vl, "notify", notify)
    vl.modules.add("pages.about", page_module("about", onPageLoad=lambda: 1 / 0))
    with pytest.raises(RuntimeError, match="notify down") as info:
        notify_page(pages, client, "about", "pageLoaded")
    assert isinstance(info.value.__context__, ZeroDivisionError)
    assert refreshes(client) == []


def test_a_failing_error_handler_carries_the_hook_error(pages, vl, client, monkeypatch):
    import velmora.vl_modules.errors as errors

    async def broken(e):
        raise OSError("handler down")

    monkeypatch.setattr(errors, "my_error_handle", broken)
    vl.modules.add("pages.about", page_module("about", onPageEnter=lambda: 1 / 0))
    with pytest.raises(OSError) as info:
        notify_page(pages, client, "about", "activate")
    assert isinstance(info.value.__context__, ZeroDivisionError)


def test_hook_base_exceptions_propagate(pages, vl, client):
    def onPageEnter():
        raise KeyboardInterrupt

    vl.modules.add("pages.about", page_module("about", onPageEnter=onPageEnter))
    with pytest.raises(KeyboardInterrupt):
        notify_page(pages, client, "about", "activate")
    assert notifications(client) == []


# ---- malformed notifications ----

def test_missing_items_raise_key_errors_at_their_step(pages, vl, client):
    vl.config.cp = "untouched"
    with pytest.raises(KeyError, match="pagename"):
        notify_page_raw(pages, client, {"msg": "pageLoaded"})
    assert vl.config.cp == "untouched"
    with pytest.raises(KeyError, match="msg"):
        notify_page_raw(pages, client, {"pagename": "about"})
    assert vl.config.cp == "about"
    with pytest.raises(KeyError, match="options"):
        notify_page_raw(pages, client, {"pagename": "about", "msg": "call_python"})
    assert vl.config.cp == "second_about"


def notify_page_raw(pages, client, data):
    return run(pages.front_notify(client.session, client.id, data))


# ---- what a browser may not do ----

def test_a_notification_cannot_act_for_another_client(pages, vl, client, other_client):
    ran = []
    vl.modules.add("main", page_module("main", onPageLoad=lambda: ran.append(1)))
    vl.config.cp = "untouched"

    async def go():
        before = vl.get_context_var(vl.ctx_clientid)
        result = await pages.front_notify(client.session, other_client.id,
                                          {"pagename": "main", "msg": "pageLoaded"})
        return result, before, vl.get_context_var(vl.ctx_clientid), vl.context_page.get()

    result, before, after, page = run(go())
    assert result == -1 and after == before == client.id and page == "main"
    assert vl.config.cp == "untouched" and ran == []
    assert frames_of(client) == [] and frames_of(other_client) == []


@pytest.mark.parametrize("pagename", [None, 3, ["main"], {"a": 1}])
def test_a_page_name_must_be_text(pagename, pages, vl, client):
    vl.config.cp = "untouched"
    assert notify_page_raw(pages, client, {"pagename": pagename, "msg": "call_python", "options": {}}) == -1
    assert vl.config.cp == "untouched"


def test_only_registered_page_modules_run_hooks(pages, vl, client, monkeypatch):
    import sys
    ran = []
    # an importable module that is not a registered page
    monkeypatch.setitem(sys.modules, "pages.secret", page_module("pages.secret", onPageLoad=lambda: ran.append(1)))
    assert notify_page(pages, client, "secret", "pageLoaded")[0] == -1
    assert ran == []


# ---- notify_front_refresh and the functions themselves ----

def test_notify_front_refresh_sets_the_context_and_recomputes(pages, vl, client, monkeypatch):
    calls = []
    real = vl.get_active_components

    def spy(*args, **kwargs):
        calls.append((args, kwargs))
        return real(*args, **kwargs)

    monkeypatch.setattr(vl, "get_active_components", spy)

    async def go():
        result = pages.notify_front_refresh("reports___daily", client.id)
        return result, vl.get_context_var(vl.ctx_clientid), vl.context_page.get()

    assert run(go()) == (None, client.id, "reports___daily")
    assert calls == [((client.session, "reports___daily"), {"clientid": client.id})]
    assert frames_of(client) == []


def test_entry_points(pages):
    assert inspect.iscoroutinefunction(pages.front_notify)
    assert not inspect.iscoroutinefunction(pages.notify_front_refresh)
    assert str(inspect.signature(pages.front_notify)) == "(session_state, clientid, data)"
    assert str(inspect.signature(pages.notify_front_refresh)) == "(pagename, clientid)"
    with pytest.raises(TypeError):
        pages.front_notify(1, 2)
    with pytest.raises(TypeError):
        pages.notify_front_refresh(1, 2, 3)
