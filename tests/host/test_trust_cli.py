"""Serving beyond this machine is the user's explicit choice, and said aloud."""
import pytest
import uvicorn

from velmora.host import cli


@pytest.fixture
def served(app_dir, monkeypatch):
    ran = []
    # serve() sets the pages folder for the menu in the environment: undone after
    monkeypatch.setenv("userscript_dir", str(app_dir))
    monkeypatch.setattr(uvicorn.Server, "run", lambda self, sockets=None: ran.append((self.config.app, sockets)))

    def serve(host):
        cli.serve(str(app_dir / "app.py"), host, 0)
        app, sockets = ran.pop()
        for sock in sockets:
            sock.close()
        return app

    return serve


@pytest.mark.parametrize("host", ["0.0.0.0", "::"])
def test_listening_on_every_address_warns(served, capsys, host):
    try:
        served(host)
    except SystemExit as e:  # no IPv6 here
        pytest.skip(str(e))
    err = capsys.readouterr().err
    assert "WARNING" in err and "other machines" in err


@pytest.mark.parametrize("host", ["127.0.0.1", "localhost"])
def test_loopback_does_not_warn(served, capsys, host):
    served(host)
    assert "WARNING" not in capsys.readouterr().err


def test_default_address_is_loopback():
    seen = {}
    orig = cli.serve
    try:
        cli.serve = lambda app, host, port, **kw: seen.update(host=host)
        cli.main(["run", "app.py"])
    finally:
        cli.serve = orig
    assert seen["host"] == "127.0.0.1"


@pytest.mark.parametrize("host, refused", [("127.0.0.1", True), ("0.0.0.0", False)])
def test_on_loopback_only_this_machines_names_are_served(served, host, refused):
    from starlette.testclient import TestClient
    with TestClient(served(host), base_url="http://rebound.example:8501") as tc:
        assert (tc.get("/").status_code == 403) is refused
