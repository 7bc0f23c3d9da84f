"""What a new user meets first, in a real browser: a page script that fails
shows its error in the page's place, the pages folder is served as it is on
disk (an edited page after F5, a page added while the host runs), a page
the app does not have shows a not-found view, and a banner tells while the
connection to the host is down."""
import contextlib
import os
import pathlib
import socket
import textwrap
import threading
import urllib.parse

import pytest

APP = r'''
import velmora as vl
vl.vuetify('<h2 class="home">Home page</h2>')
'''

RAISES = r"""'''
title: Raises
'''
import velmora as vl
vl.vuetify('<p class="before-error">built before the error</p>')
undefined_thing + 1
"""

TYPO = """'''
title: Typo
'''
if True
    pass
"""

EDITED = r"""'''
title: Edited
'''
import velmora as vl
vl.vuetify('<p class="edited">%s</p>')
"""

LATE = r"""'''
title: Late page
'''
import velmora as vl
vl.vuetify('<h2 class="late">Added while running</h2>')
"""


@pytest.fixture(scope="module")
def server(tmp_path_factory, app_host):
    """A host with its navigation menu, serving pages that fail and change."""
    app_dir = tmp_path_factory.mktemp("new_user_app")
    pages = {"raises": RAISES, "typo": TYPO, "edited": EDITED % "first version"}
    with app_host(app_dir, APP, pages, menu=True) as running:
        running.dir = app_dir
        yield running


def write_page(server, name, text):
    path = pathlib.Path(server.dir, "pages", name + ".py")
    path.write_text(textwrap.dedent(text))
    st = path.stat()  # a time the earlier version cannot have had
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns + 2_000_000_000))


def panel(page):
    return page.locator(".vl_app_page:visible .vl-page-error")


def test_a_page_that_raises_shows_its_error_with_the_users_line(open_page):
    page = open_page("/#/raises")
    panel(page).wait_for()
    assert panel(page).locator(".vl-page-error-title").inner_text() == \
        "NameError: name 'undefined_thing' is not defined"
    frames = panel(page).locator(".vl-page-error-frame")
    assert frames.count() == 1
    assert frames.first.locator(".vl-page-error-where").inner_text() == f"pages{os.sep}raises.py:6"
    assert frames.first.locator(".vl-page-error-code").inner_text() == "undefined_thing + 1"
    # what the script built before it failed shows below the panel
    assert page.locator("p.before-error").is_visible()
    # another page has no panel; coming back shows it again
    page.evaluate("location.hash = '#/'")
    page.locator("h2.home").wait_for()
    assert panel(page).count() == 0
    page.evaluate("location.hash = '#/raises'")
    panel(page).wait_for()


def test_a_page_with_a_syntax_error_shows_where(open_page):
    page = open_page("/#/typo")
    panel(page).wait_for()
    assert panel(page).locator(".vl-page-error-title").inner_text() == "SyntaxError: expected ':'"
    assert panel(page).locator(".vl-page-error-where").inner_text() == f"pages{os.sep}typo.py:4"
    assert panel(page).locator(".vl-page-error-code").inner_text() == "if True"


def test_an_edited_page_shows_after_f5_without_a_restart(open_page, server):
    page = open_page("/#/edited")
    page.locator("p.edited").filter(has_text="first version").wait_for()
    write_page(server, "edited", EDITED % "second version")
    page.reload()
    page.locator("p.edited").filter(has_text="second version").wait_for()
    # broken by the edit: the panel; mended: the page again, each after F5
    write_page(server, "edited", "import velmora as vl\nvl.vuetify('<p>x</p>'\n")
    page.reload()
    panel(page).wait_for()
    assert panel(page).locator(".vl-page-error-type").inner_text() == "SyntaxError"
    write_page(server, "edited", EDITED % "third version")
    page.reload()
    page.locator("p.edited").filter(has_text="third version").wait_for()
    assert panel(page).count() == 0


def test_a_page_added_while_running_opens_from_the_sidebar(open_page, server):
    page = open_page()
    page.locator("h2.home").wait_for()
    write_page(server, "late", LATE)
    page.reload()
    item = page.locator("#left-sidebar-content .myitem").filter(has_text="Late page")
    item.click()
    page.locator("h2.late").wait_for()
    assert page.evaluate("location.hash") == "#/late"
    assert page.locator(".vl-not-found").count() == 0


def test_an_unknown_page_shows_not_found_with_a_link_home(open_page):
    page = open_page("/#/no/such/page")
    view = page.locator(".vl-not-found")
    view.wait_for()
    assert "Page not found" in view.inner_text() and "no/such/page" in view.inner_text()
    assert not page.locator("h2.home").is_visible()
    view.locator("a.vl-not-found-home").click()
    page.locator("h2.home").wait_for(state="visible")
    assert page.locator(".vl-not-found").count() == 0
    # typed into the address bar while on a page
    page.evaluate("location.hash = '#/../../etc/passwd'")
    view.wait_for()
    assert page.errors == []


class Relay:
    """A loopback port, held by the test from start to end, that forwards each
    connection to the host of the moment (to none while it is down: such a
    connection is closed at once). A host restarted on a port it was given
    could find that port taken by another program meanwhile; behind the relay
    each host listens wherever it is given a free port, and the tab keeps
    its address."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.url = f"http://127.0.0.1:{self.listener.getsockname()[1]}/"
        self.target = None
        threading.Thread(target=self._accept, daemon=True).start()

    def forward_to(self, url):
        """Connections from now on go to the host at ``url`` (None: to no one)."""
        parts = None if url is None else urllib.parse.urlsplit(url)
        self.target = None if parts is None else (parts.hostname, parts.port)

    def close(self):
        self.listener.shutdown(socket.SHUT_RDWR)
        self.listener.close()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            try:
                if self.target is None:
                    raise OSError("no host")
                upstream = socket.create_connection(self.target, timeout=10)
                upstream.settimeout(None)
            except OSError:
                client.close()
                continue
            for src, dst in ((client, upstream), (upstream, client)):
                threading.Thread(target=self._pump, args=(src, dst), daemon=True).start()

    @staticmethod
    def _pump(src, dst):
        # each socket is read (and closed) by one pump; the other end of a
        # connection that ended is shut down, which ends its own pump too
        try:
            while data := src.recv(65536):
                dst.sendall(data)
        except OSError:
            pass
        finally:
            for sock in (dst, src):
                try:
                    sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
            src.close()


def test_the_reconnecting_banner_shows_while_the_host_is_down(context, app_server, tmp_path):
    (tmp_path / "app.py").write_text(textwrap.dedent(APP))
    relay = Relay()

    @contextlib.contextmanager
    def host():
        with app_server(tmp_path / "app.py", tmp_path / "server.log", tmp_path,
                        userscript_dir=str(tmp_path)) as running:
            relay.forward_to(running.url)
            try:
                yield running
            finally:
                relay.forward_to(None)

    page = context.new_page()
    banner = page.locator(".vl-offline")
    try:
        with host():
            page.goto(relay.url)
            page.locator("h2.home").wait_for()
            assert banner.count() == 0
        banner.wait_for()
        assert "reconnecting" in banner.inner_text()
        with host():
            banner.wait_for(state="detached")
            page.locator("h2.home").wait_for()
    finally:
        relay.close()
