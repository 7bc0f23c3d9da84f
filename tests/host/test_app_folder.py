"""Local files an app names by relative path are found beside its script,
whatever folder the host was started from."""
import textwrap

import pytest

from velmora.host import create_app
from velmora.vl_core import main as core

PLUGIN_APP = r'''
import velmora as vl

plug = vl.component("plug.html", width="100%", height="120px")
'''


@pytest.fixture
def app(tmp_path, monkeypatch):
    folder, elsewhere = tmp_path / "app", tmp_path / "elsewhere"
    folder.mkdir()
    elsewhere.mkdir()
    (folder / "app.py").write_text(textwrap.dedent(PLUGIN_APP))
    (folder / "plug.html").write_text("<p>the plug-in page</p>")
    monkeypatch.chdir(elsewhere)
    return create_app(str(folder / "app.py"), menu=False)


def test_a_relative_plugin_page_is_served_from_the_apps_folder(tc, tab):
    frames = tab.open()
    (plugin,) = [c for c in tab.components(frames).values() if c["type"] == "plugin"]
    src = plugin["content"]["src"]
    assert src.startswith("/media/") and src.endswith("?componentId=" + plugin["id"])
    page = tc.get(src.split("?")[0])
    assert page.status_code == 200 and page.text == "<p>the plug-in page</p>"


def test_the_app_folder_is_the_hosts_while_it_serves(app, tmp_path):
    from starlette.testclient import TestClient
    assert core.config.app_dir is None
    with TestClient(app):
        assert core.config.app_dir == str(tmp_path / "app")
    assert core.config.app_dir is None
