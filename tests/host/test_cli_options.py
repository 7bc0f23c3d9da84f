"""What the run command hands the web server for each tab's WebSocket."""
import pytest
import uvicorn

from velmora.host import cli


@pytest.mark.parametrize("flags, compressed", [([], False), (["--compress"], True)])
def test_frames_are_compressed_only_when_asked(app_dir, monkeypatch, flags, compressed):
    # A compressor and a decompressor per open tab cost tens of KB of
    # server memory each, which local and LAN browsers do not need.
    seen = []
    monkeypatch.setenv("userscript_dir", str(app_dir))
    monkeypatch.setattr(uvicorn.Server, "run", lambda self, sockets=None: seen.append((self.config, sockets)))
    cli.main(["run", str(app_dir / "app.py"), "--port", "0", *flags])
    [(config, sockets)] = seen
    for sock in sockets:
        sock.close()
    assert config.ws_per_message_deflate is compressed
