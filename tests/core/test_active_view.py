"""The view of the components a client shows now (get_active_components):
its common call, ``(state)``, against the core's general form, and the
core's names that call then uses as replaced."""
import pytest

from velmora.vl_core import main as core

TPL = "<div></div>"


def as_seen(view):
    return type(view), dict(view), getattr(view, "pages", None)


@pytest.fixture
def pages(client):
    """One component on each of: the main page, a folder page, a shared pseudo-page."""
    made = {}
    for page in ("main", "second_reports___daily", core.HEADER_PAGE):
        token = core.context_page.set(page)
        try:
            made[page] = client.cm.add_component("vuetify", content={"template": TPL})["id"]
        finally:
            core.context_page.reset(token)
    return made


@pytest.mark.parametrize("current", ["main", "", None, "reports/daily", "reports___daily",
                                     "second_reports___daily", "header_bar", "nowhere"])
def test_the_common_call_gives_what_the_general_form_gives(client, pages, current):
    token = core.context_page.set(current)
    try:
        view = core.get_active_components(client.session)
        assert as_seen(view) == as_seen(core._active_components(client.session))
    finally:
        core.context_page.reset(token)
    assert pages[core.HEADER_PAGE] in view


@pytest.mark.parametrize("state", ["own", "other", "unregistered", "no-session"])
def test_the_client_is_the_states_or_the_current_one(client, make_client, state):
    other = make_client()
    token = core.ctx_clientid.set(other.id)
    try:
        other.cm.add_component("vuetify", content={"template": TPL})
    finally:
        core.ctx_clientid.reset(token)
    mine = client.cm.add_component("vuetify", content={"template": TPL})["id"]
    given = {"own": client.session, "other": other.session, "unregistered": core.SessionState("nobody"),
             "no-session": None}[state]
    view = core.get_active_components(given)
    assert as_seen(view) == as_seen(core._active_components(given))
    assert (mine in view) == (state in ("own", "no-session"))


def test_the_start_up_manager_serves_a_session_without_a_client(client):
    record = core.cm.add_component("vuetify", content={"template": TPL})
    try:
        view = core.get_active_components(core.SessionState(None))
        assert record["id"] in view and view.table is core.cm.components
    finally:
        core.cm.remove(record["id"])


def test_the_view_is_live_on_the_managers_table(client):
    view = core.get_active_components(client.session)
    cid = client.cm.add_component("vuetify", content={"template": TPL})["id"]
    assert cid in view and view[cid] is client.cm.components[cid]


class CountedView(core.ActiveComponents):
    __slots__ = ()


@pytest.mark.parametrize("name,make", [
    ("page_key_of", lambda real, seen: lambda page: seen.append(page) or real(page)),
    ("_client_of_state", lambda real, seen: lambda state: seen.append(state) or real(state)),
    ("ActiveComponents", lambda real, seen: type("Seen", (CountedView,), {
        "__init__": lambda self, table, page: seen.append(page) or CountedView.__init__(self, table, page)})),
], ids=["page_key_of", "client_of_state", "view_class"])
def test_a_replaced_helper_of_the_core_is_what_the_view_is_made_with(client, monkeypatch, name, make):
    seen = []
    monkeypatch.setattr(core, name, make(getattr(core, name), seen))
    view = core.get_active_components(client.session)
    assert seen, f"{name} was not used"
    assert dict(view) == dict(core._active_components(client.session))


def test_an_own_init_of_the_view_class_runs(client, monkeypatch):
    def init(self, table, page):
        self.table, self.pages = table, ("only",)

    monkeypatch.setattr(core.ActiveComponents, "__init__", init)
    assert core.get_active_components(client.session).pages == ("only",)


@pytest.mark.parametrize("args,kwargs", [((), {}), ((1, 2, 3, 4), {}), ((None,), {"page": 1})])
def test_wrong_calls_are_type_errors(args, kwargs):
    with pytest.raises(TypeError):
        core.get_active_components(*args, **kwargs)
