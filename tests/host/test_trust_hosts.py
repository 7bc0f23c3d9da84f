"""Served on loopback, the app answers only requests addressed to a loopback
name: a site whose name a browser resolves to 127.0.0.1 (DNS rebinding) is
same-origin with itself, so the Origin check alone does not keep it out."""
import pytest
from starlette.testclient import TestClient
from starlette.websockets import WebSocketDisconnect

from velmora.host import create_app, server


@pytest.mark.parametrize("host, ok", [
    ("localhost:8501", True), ("LOCALHOST", True), ("app.localhost:8501", True),
    ("127.0.0.1:8501", True), ("127.0.0.2", True), ("[::1]:8501", True), ("[::1]", True),
    ("evil.example:8501", False), ("localhost.evil.example", False), ("10.0.0.5:8501", False),
    ("", False), (None, False), ("[::1", False), ("127.0.0.1.evil.example", False),
])
def test_loopback_host_names(host, ok):
    headers = {} if host is None else {"host": host}
    assert server.loopback_host(headers) is ok


@pytest.fixture
def loopback_app(app_dir):
    return create_app(str(app_dir / "app.py"), menu=False, loopback_only=True)


def test_rebound_names_are_refused_on_loopback(loopback_app):
    with TestClient(loopback_app, base_url="http://evil.example:8501") as tc:
        assert tc.get("/").status_code == 403
        assert tc.get("/static/x.js").status_code == 403
        assert tc.post("/upload", files={"f": ("a.txt", b"hi")}).status_code == 403
        with pytest.raises(WebSocketDisconnect) as e:
            with tc.websocket_connect("ws://evil.example:8501/ws",
                                      headers={"origin": "http://evil.example:8501"}) as ws:
                ws.receive_text()
        assert e.value.code == 1008
        assert loopback_app.state.host.clients == {}


def test_loopback_names_are_served(loopback_app):
    with TestClient(loopback_app, base_url="http://127.0.0.1:8501") as tc:
        assert tc.get("/").status_code in (200, 503)
        with tc.websocket_connect("ws://127.0.0.1:8501/ws", headers={"origin": "http://127.0.0.1:8501"}) as ws:
            ws.send_text('{"type": "ping", "data": 1}')
            assert "pong" in ws.receive_text()


def test_requests_forwarded_by_a_proxy_pass_to_the_origin_check(loopback_app):
    with TestClient(loopback_app, base_url="http://app.example") as tc:
        forwarded = {"x-forwarded-host": "app.example"}
        assert tc.get("/", headers=forwarded).status_code in (200, 503)
        r = tc.post("/upload", files={"f": ("a.txt", b"hi")},
                    headers={**forwarded, "origin": "http://evil.example"})
        assert r.status_code == 403
