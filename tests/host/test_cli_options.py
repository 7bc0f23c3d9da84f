"""What the run command hands the web server for each tab's WebSocket, and
what it says when it cannot listen."""
import errno
import socket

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


@pytest.fixture
def served_config(app_dir, monkeypatch):
    """What ``velmora run`` with the given flags hands the web server (which is not started)."""
    seen = []
    monkeypatch.setenv("userscript_dir", str(app_dir))
    monkeypatch.setattr(uvicorn.Server, "run", lambda self, sockets=None: seen.append(sockets))

    def run(*flags):
        cli.main(["run", str(app_dir / "app.py"), "--port", "0", *flags])
        for sock in seen.pop():
            sock.close()
    return run


@pytest.mark.parametrize("flags, threads", [([], 256), (["--worker-threads", "8"], 8),
                                            (["--worker-threads=1000"], 1000)])
def test_the_handlers_pool_is_sized_from_the_command_line(served_config, monkeypatch, flags, threads):
    from velmora.vl_core import main as core
    monkeypatch.setattr(core.config, "worker_threads", 256)
    served_config(*flags)
    assert core.config.worker_threads == threads


@pytest.mark.parametrize("value, complaint", [("0", "at least one thread"), ("-4", "at least one thread"),
                                              ("many", "not a whole number"), ("2.5", "not a whole number")])
def test_a_pool_size_that_is_no_count_of_threads_is_refused(served_config, monkeypatch, capsys, value, complaint):
    from velmora.vl_core import main as core
    monkeypatch.setattr(core.config, "worker_threads", 256)
    with pytest.raises(SystemExit) as exit:
        served_config(f"--worker-threads={value}")
    assert exit.value.code == 2 and complaint in capsys.readouterr().err
    assert core.config.worker_threads == 256


def test_a_port_already_taken_says_what_to_do(app_dir, monkeypatch):
    monkeypatch.setenv("userscript_dir", str(app_dir))
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        port = taken.getsockname()[1]
        with pytest.raises(SystemExit) as exit:
            cli.main(["run", str(app_dir / "app.py"), "--port", str(port)])
    said = str(exit.value)
    assert said.startswith(f"velmora: cannot listen on 127.0.0.1:{port}: [Errno {errno.EADDRINUSE}] ")
    assert said.endswith(" (another server, perhaps this app started earlier, listens there: stop it, "
                         "or give another port with --port N; --port 0 takes a free one)")
