"""The audio player: its component and options, the handle's properties and
commands, event registration, relaying an HTTP body (against a local server),
the stream writer's live gain, noise reset and mute, and WAV recording."""
import contextvars
import gc
import http.server
import inspect
import io
import os
import pathlib
import struct
import threading
import time
import wave

import numpy as np
import pytest
import requests

from velmora.vl_core.utils import Event
from widgets._content_kit import calls, content_module  # noqa: F401

mod = content_module("sonicast")
sonicast = mod.sonicast
AudioStreamWriter = mod.AudioStreamWriter


def pcm(*samples):
    return struct.pack(f"<{len(samples)}h", *samples)


def samples(data):
    return list(struct.unpack(f"<{len(data) // 2}h", data))


@pytest.fixture
def sent(monkeypatch):
    """What the module sends, in order: (func, data) and ("binary", bytes)."""
    out = []
    monkeypatch.setattr(mod, "send_message", lambda func, data: out.append((func, data)))
    monkeypatch.setattr(mod, "send_binary_message", lambda data: out.append(("binary", data)))
    return out


@pytest.fixture
def converted(monkeypatch):
    """Every convertPath2Url call; the result is "url:" + the argument."""
    seen = []

    def convert(path):
        seen.append(path)
        return "url:" + str(path)

    monkeypatch.setattr(mod, "convertPath2Url", convert)
    return seen


@pytest.fixture
def sleeps(monkeypatch):
    out = []
    monkeypatch.setattr(mod.time, "sleep", out.append)
    return out


def options(client, p):
    return client.cm.components[p.id]["content"]["options"]


def commands(frames):
    return [(f["func"], f["data"]) if isinstance(f, dict) and f.get("type") == "server_command"
            else ("mutation" if isinstance(f, dict) else ("binary", f)) for f in frames]


# ---------------------------------------------------------------- factory

def test_module_contents_in_import_order():
    names = [n for n in vars(mod) if not n.startswith("__")]
    assert names == ["time", "urlparse", "getcm", "send_message", "send_binary_message", "props",
                     "convertPath2Url", "AudioStreamWriter", "url_type", "sonicast"]


def test_defaults(client, calls, converted):
    p = sonicast()
    [(args, kwargs, rec)] = calls
    assert args == ("sonicast",) and list(kwargs) == ["content", "handlers"]
    content = kwargs["content"]
    assert list(content) == ["src", "options"] and content["src"] == ""
    assert list(content["options"].items()) == [
        ("minimal", True), ("showWave", False), ("streamMode", False), ("streamUrl", ""),
        ("visualizerType", "waveform"), ("visualizerColor", "#1976D2"), ("visible", True)]
    assert kwargs["handlers"] == {} and rec["handlers"] is kwargs["handlers"]
    assert converted == [] and p.id == rec["id"]
    assert list(inspect.signature(sonicast).parameters) == [
        "src", "minimal", "show_wave", "stream_mode", "stream_url", "visualizer_type", "visualizer_color",
        "onplay", "onpause", "onended", "onerror", "visible", "kwargs"]


def test_source_is_converted_once_into_the_content_only(client, converted):
    p = sonicast("a.mp3", stream_url="s")
    content = client.cm.components[p.id]["content"]
    assert converted == ["a.mp3", "s"] and content["src"] == "url:a.mp3"
    assert content["options"]["streamUrl"] == "url:s" and "src" not in content["options"] and p.src == ""


@pytest.mark.parametrize("kw, tail", [
    ({"block": True}, [("block", True), ("width", "100%")]),
    ({"block": True, "width": "50%"}, [("block", True), ("width", "50%")]),
    ({"block": False}, [("block", False)]),
    ({"width": 3, "label": "x", "volume": 0.2}, [("width", 3), ("label", "x"), ("volume", 0.2)]),
])
def test_keywords_follow_the_fixed_options(client, kw, tail):
    p = sonicast(**kw)
    assert list(options(client, p).items())[7:] == tail


def test_keyword_repeating_a_fixed_option_keeps_its_place(client):
    p = sonicast(showWave=True, minimal=0)
    assert list(options(client, p))[1] == "showWave" and options(client, p)["showWave"] is True
    assert p.minimal == 0 and p.show_wave is True


def test_callbacks_go_into_the_given_handler_table(client, calls):
    def f(e):
        pass

    h = {"sonicast-error": print}
    p = sonicast(onplay=f, onended=0, handlers=h)
    kwargs = calls[0][1]
    assert kwargs["handlers"] is h and options(client, p)["handlers"] is h
    assert h == {"sonicast-error": print, "sonicast-play": f}
    # the dispatcher calls the stored callable itself
    client.cm.components[p.id]["handlers"]["sonicast-play"](Event(value=1))


def test_factory_errors_register_nothing(client, calls):
    with pytest.raises(TypeError, match="positional argument"):
        sonicast(*range(13))
    with pytest.raises(TypeError):
        sonicast(onplay=print, handlers=None)
    assert calls == []
    sonicast(handlers=None)
    assert calls[0][1]["handlers"] is None


def test_handle_class_is_made_per_call(client):
    a, b = sonicast(), sonicast()
    assert type(a) is not type(b) and type(a).__bases__ == (mod.props,)
    assert type(a).__qualname__ == "sonicast.<locals>.SonicastProps"
    assert type(a).play.__qualname__ == "sonicast.<locals>.SonicastProps.play"
    members = [n for n in vars(type(a)) if not n.startswith("__")]
    assert members[:8] == ["src", "stream_url", "stream_mode", "show_wave", "volume", "minimal", "label", "play"]
    assert members[-5:] == ["on_play", "on_pause", "on_ended", "on_error", "on_stream_start"]
    assert "stream_from_url" in members


@pytest.mark.parametrize("url, kind", [
    ("https://a/b.mp3", "http/https"), ("HTTP://a", "http/https"), ("/tmp/a.wav", "file"),
    ("ftp://a/b", "file"), ("", "file")])
def test_url_type(url, kind):
    assert mod.url_type(url) == kind


# ---------------------------------------------------------------- properties

@pytest.mark.parametrize("name, value", [
    ("src", ""), ("stream_url", ""), ("stream_mode", False), ("show_wave", False), ("volume", 1.0),
    ("minimal", True), ("label", "")])
def test_reads_when_absent(client, name, value):
    p = sonicast()
    options(client, p).pop("streamUrl")
    options(client, p).pop("minimal")
    assert getattr(p, name) == value and type(getattr(p, name)) is type(value)


@pytest.mark.parametrize("name, value, key, stored", [
    ("volume", "0.5", "volume", 0.5), ("volume", True, "volume", 1.0), ("label", 5, "label", "5"),
    ("stream_mode", "yes", "streamMode", True), ("show_wave", [], "showWave", False),
    ("minimal", 0, "minimal", False), ("stream_url", None, "streamUrl", ""), ("stream_url", "u", "streamUrl", "url:u"),
])
def test_writes_convert_and_resend(client, converted, name, value, key, stored):
    p = sonicast()
    client.take()
    setattr(p, name, value)
    assert options(client, p)[key] == stored and type(options(client, p)[key]) is type(stored)
    frames = commands(client.take())
    assert frames[0] == "mutation"
    if name == "volume":
        assert frames[1:] == [("call_method", {"cid": p.id, "method": "setVolume", "volume": stored})]
    else:
        assert frames[1:] == []


@pytest.mark.parametrize("value, stored, calls_conversion", [("", "", False), (None, "", False),
                                                             ("b.mp3", "url:b.mp3", True)])
def test_writing_src_resends_then_reloads(client, converted, value, stored, calls_conversion):
    p = sonicast()
    client.take()
    p.src = value
    assert options(client, p)["src"] == stored and p.src == stored and bool(converted) is calls_conversion
    assert commands(client.take()) == ["mutation", ("call_method", {"cid": p.id, "method": "reload"})]


def test_failed_conversion_changes_nothing(client, sent):
    p = sonicast()
    with pytest.raises(ValueError):
        p.volume = "loud"

    class Bad:
        def __str__(self):
            raise RuntimeError("no text")

    with pytest.raises(RuntimeError):
        p.label = Bad()
    assert "volume" not in options(client, p) and "label" not in options(client, p) and sent == []


def test_properties_of_a_removed_component_raise_key_error(client, sent):
    p = sonicast()
    client.cm.remove(p.id)
    with pytest.raises(KeyError):
        p.volume
    with pytest.raises(KeyError):
        p.volume = 0.3
    assert sent == []


# ---------------------------------------------------------------- commands

@pytest.mark.parametrize("call, method", [("play", "play"), ("pause", "pause"), ("stop", "close_stream"),
                                          ("close_stream", "close_stream"), ("reload", "reload")])
def test_plain_commands(client, sent, call, method):
    p = sonicast()
    assert getattr(p, call)() is None
    assert sent == [("call_method", {"cid": p.id, "method": method})]


@pytest.mark.parametrize("args, seconds", [((), 0.0), ((3,), 3.0), (("1.5",), 1.5)])
def test_seek(client, sent, args, seconds):
    p = sonicast()
    p.seek(*args)
    [(func, data)] = sent
    assert data == {"cid": p.id, "method": "seek", "seconds": seconds} and type(data["seconds"]) is float


def test_seek_with_no_number_sends_nothing(client, sent):
    with pytest.raises(ValueError):
        sonicast().seek("soon")
    assert sent == []


def test_set_src(client, converted):
    p = sonicast()
    client.take()
    p.setSrc("")
    assert options(client, p)["src"] == "" and converted == []
    assert commands(client.take()) == ["mutation", ("call_method", {"cid": p.id, "method": "reload"})]
    p.setSrc("x.wav")
    assert p.src == "url:x.wav"


@pytest.mark.parametrize("url, sent_url", [
    ("  `http://h/s`  ", "url:http://h/s"), ("`http://h/s`,", "url:http://h/s`"), ("http://h/s,,", "url:http://h/s"),
    ("", ""), (" `` ", "")])
def test_start_stream_cleans_the_url(client, converted, url, sent_url):
    p = sonicast()
    client.take()
    p.start_stream(url)
    assert options(client, p)["streamUrl"] == sent_url and options(client, p)["streamMode"] is True
    frames = commands(client.take())
    assert frames[0] == "mutation"
    assert frames[1] == ("call_method", {"cid": p.id, "action": "start_stream", "url": sent_url,
                                         "sample_rate": 48000, "channels": 2})
    assert (sent_url == "") is (converted == [])


def test_start_stream_params_and_key_order(client, sent):
    p = sonicast()
    p.start_stream("u", 16000, 1)
    p.start_stream("u", params={})
    assert "params" not in sent[0][1]
    assert list(sent[1][1]) == ["cid", "action", "url", "sample_rate", "channels", "params"]
    assert sent[1][1]["params"] == {}


def test_pcm_announcement_and_frames_reach_the_socket(client):
    p = sonicast()
    client.take()
    p.send_audio_metadata(16000, 1)
    p.stream_binary(b"")
    p.stream_binary(pcm(1, 2))
    assert client.take() == [
        {"type": "server_command", "func": "audio_metadata", "data": {"sample_rate": 16000, "channels": 1}},
        b"", pcm(1, 2)]


def test_event_registration_chains(client):
    p = sonicast()
    rec = client.cm.components[p.id]

    def f():
        pass

    assert p.on_play(f).on_pause(print) is p
    p.on_error(None)
    p.on_stream_start(f)
    assert rec["handlers"] == {"sonicast-play": f, "sonicast-pause": print, "sonicast-error": None,
                               "sonicast-stream-start": f}
    rec["handlers"] = None
    p.on_ended(f)
    assert rec["handlers"] == {"sonicast-ended": f}
    client.cm.remove(p.id)
    assert p.on_play(print) is p


def test_stream_writer_is_new_each_call(client):
    p = sonicast()
    a, b = p.stream_writer(), p.stream_writer()
    assert a is not b and isinstance(a, AudioStreamWriter) and a._player is p


# ---------------------------------------------------------------- relaying an HTTP body

class Body(http.server.BaseHTTPRequestHandler):
    """Serves the route's chunks, one HTTP chunk each, after its status."""

    protocol_version = "HTTP/1.1"
    routes = {}

    def do_GET(self):
        status, chunks, pause = self.routes[self.path]
        self.send_response(status)
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        try:
            for chunk in chunks:
                self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
                self.wfile.flush()
                if pause:
                    time.sleep(pause)
            self.wfile.write(b"0\r\n\r\n")
        except (BrokenPipeError, ConnectionResetError):
            pass

    def log_message(self, *args):
        pass


@pytest.fixture(scope="module")
def server():
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Body)
    srv.daemon_threads = True
    thread = threading.Thread(target=srv.serve_forever, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{srv.server_address[1]}"
    srv.shutdown()
    srv.server_close()


def route(path, chunks, status=200, pause=0.0):
    Body.routes[path] = (status, chunks, pause)
    return path


class Seen:
    def __init__(self):
        self.chunks, self.progress = [], []

    def chunk(self, c):
        self.chunks.append(c)

    def report(self, n):
        self.progress.append(n)


def test_header_bytes_are_dropped_across_chunks(client, sent, server):
    p, seen = sonicast(), Seen()
    body = bytes(range(140))
    url = server + route("/split", [body[:10], body[10:40], body[40:]])
    assert p.stream_from_url(url, 16000, 1, chunk_callback=seen.chunk, progress_callback=seen.report) is None
    assert sent == [("audio_metadata", {"sample_rate": 16000, "channels": 1}), ("binary", body[44:])]
    assert seen.chunks == [body[44:]] and seen.progress == [140]


def test_first_full_chunk_loses_its_header(client, sent, server):
    p, seen = sonicast(), Seen()
    body = bytes(i % 251 for i in range(4096)) + b"\x01\x02"
    p.stream_from_url(server + route("/full", [body[:4096], body[4096:]]), progress_callback=seen.report)
    assert sent[0] == ("audio_metadata", {"sample_rate": 48000, "channels": 2})
    assert sent[1:] == [("binary", body[44:4096]), ("binary", body[4096:])] and seen.progress == [4096, 4098]


def test_short_body_sends_only_the_announcement(client, sent, server):
    seen = Seen()
    sonicast().stream_from_url(server + route("/short", [b"x" * 20, b"y" * 24]), chunk_callback=seen.chunk,
                               progress_callback=seen.report)
    assert [s[0] for s in sent] == ["audio_metadata"] and seen.chunks == seen.progress == []


def test_without_header_skip_or_push(client, sent, server):
    seen = Seen()
    url = server + route("/plain", [b"ab", b"cdef"])
    sonicast().stream_from_url(url, skip_wav_header=False, push_to_frontend=False, chunk_callback=seen.chunk,
                               progress_callback=seen.report)
    assert sent == [] and seen.chunks == [b"ab", b"cdef"] and seen.progress == [2, 6]
    sonicast().stream_from_url(url, skip_wav_header=0, chunk_callback=0, progress_callback="")
    assert [s[0] for s in sent] == ["audio_metadata", "binary", "binary"]


def test_request_uses_streaming_with_a_time_out(client, sent, server, monkeypatch):
    made = []
    real = requests.get

    def spy(*args, **kwargs):
        made.append((args, kwargs))
        return real(*args, **kwargs)

    monkeypatch.setattr(requests, "get", spy)
    url = server + route("/spy", [b"z" * 50])
    sonicast().stream_from_url(url)
    assert made == [((url,), {"stream": True, "timeout": 300})]


def test_error_status_raises_after_the_announcement(client, sent, server):
    with pytest.raises(requests.HTTPError):
        sonicast().stream_from_url(server + route("/missing", [b"x" * 100], status=404))
    assert [s[0] for s in sent] == ["audio_metadata"]


def test_failing_callback_ends_the_transfer_after_its_frame(client, sent, server):
    def fail(chunk):
        raise OSError("disk full")

    url = server + route("/fail", [b"a" * 50, b"b" * 10, b"c" * 10])
    with pytest.raises(OSError, match="disk full"):
        sonicast().stream_from_url(url, chunk_callback=fail)
    assert sent == [("audio_metadata", {"sample_rate": 48000, "channels": 2}), ("binary", b"a" * 6)]


def test_announcement_is_the_callers_whatever_the_body_says(client, sent, server):
    data = pcm(1, -1, 2, -2)
    head = b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVEfmt " + struct.pack(
        "<IHHIIHH", 16, 1, 1, 8000, 16000, 2, 16) + b"data" + struct.pack("<I", len(data))
    sonicast().stream_from_url(server + route("/wav", [head + data]))
    assert sent == [("audio_metadata", {"sample_rate": 48000, "channels": 2}), ("binary", data)]


def test_frames_reach_the_socket(client, server):
    p = sonicast()
    client.take()
    p.stream_from_url(server + route("/socket", [b"\x00" * 44, b"\x01\x02\x03\x04"]), 8000, 1)
    assert client.take() == [{"type": "server_command", "func": "audio_metadata",
                              "data": {"sample_rate": 8000, "channels": 1}}, b"\x01\x02\x03\x04"]


@pytest.mark.parametrize("how", ["close_stream", "stop"])
def test_closing_the_stream_stops_a_relay_in_another_thread(client, sent, server, how):
    p = sonicast()
    url = server + route("/endless-" + how, [b"\x00" * 1000] * 2000, pause=0.005)
    first = threading.Event()
    seen = []
    outcome = []

    def chunk(c):
        seen.append(c)
        first.set()

    def run():
        try:
            outcome.append(p.stream_from_url(url, chunk_callback=chunk))
        except BaseException as e:  # noqa: BLE001 - reported to the test
            outcome.append(e)

    worker = threading.Thread(target=contextvars.copy_context().run, args=(run,))
    worker.start()
    assert first.wait(10)
    getattr(p, how)()
    worker.join(10)
    assert not worker.is_alive() and outcome == [None]
    assert len(seen) < 2000
    other = sonicast()
    other.stream_from_url(server + route("/after", [b"\x00" * 44, b"ok"]))
    assert sent[-1] == ("binary", b"ok")


@pytest.mark.parametrize("how", ["close_stream", "stop"])
def test_closing_the_stream_leaves_a_relay_that_only_feeds_callbacks_whole(client, sent, server, how):
    """An app saving a body through chunk_callback gets every byte, whatever the player is told;
    a relay to the same player's browser alongside it is still stopped."""
    p = sonicast()
    body = bytes(i % 253 for i in range(4 << 20))
    saving = route("/save-" + how, [body[i:i + (64 << 10)] for i in range(0, len(body), 64 << 10)], pause=0.01)
    pushing = route("/push-" + how, [b"\x00" * 1000] * 2000, pause=0.005)
    started = threading.Barrier(3, timeout=10)
    saved, pushed, outcome = [], [], {}

    def relay(name, url, push, into):
        def chunk(c):
            if not into:
                started.wait()
            into.append(c)
        try:
            outcome[name] = p.stream_from_url(server + url, chunk_callback=chunk, push_to_frontend=push)
        except BaseException as e:  # noqa: BLE001 - reported to the test
            outcome[name] = e

    workers = [threading.Thread(target=contextvars.copy_context().run, args=(relay, *a))
               for a in (("saving", saving, False, saved), ("pushing", pushing, True, pushed))]
    for w in workers:
        w.start()
    started.wait()
    getattr(p, how)()
    for w in workers:
        w.join(20)
    assert not any(w.is_alive() for w in workers) and outcome == {"saving": None, "pushing": None}
    assert b"".join(saved) == body[44:]
    assert len(pushed) < 2000


# ---------------------------------------------------------------- stream writer

class Player:
    """Stands for a SonicastProps: records what the writer asks of it."""

    def __init__(self):
        self.calls = []

    def send_audio_metadata(self, sample_rate, channels):
        self.calls.append(("metadata", sample_rate, channels))

    def stream_binary(self, data):
        self.calls.append(("frame", data))

    def stop(self):
        self.calls.append(("stop",))

    def frames(self):
        return [c[1] for c in self.calls if c[0] == "frame"]


@pytest.fixture
def player():
    return Player()


@pytest.fixture
def writer(player, sleeps):
    w = AudioStreamWriter(player)
    w.configure(16000, 1)
    player.calls.clear()
    return w


def test_new_writer_fields(player):
    w = AudioStreamWriter(player)
    assert list(vars(w).items()) == [
        ("_player", player), ("_sample_rate", None), ("_channels", None), ("_configured", False),
        ("_pcm_buffer", b""), ("_buffer_size", 4096), ("_initial_delay_sent", False), ("_stopped", False),
        ("_mute", False), ("_realtime_normalize", True), ("_target_peak", 28000), ("_max_peak_seen", 0),
        ("_current_scale", 1.0), ("_silent_frames", 0), ("_max_silent_frames", 20),
        ("_auto_noise_reset_enabled", True), ("_noise_detect_frames", 0), ("_max_noise_frames", 20),
        ("_noise_ratio_threshold", 0.3), ("_output_file_handle", None), ("_total_pcm_bytes", 0),
        ("_max_amplitude", 0), ("_pending_output_file", None)]
    assert player.calls == [] and not w.configured and not w.stopped and w.mute is False
    assert AudioStreamWriter.__doc__.strip().startswith("流式音频写入器")
    assert AudioStreamWriter.__bases__ == (object,)
    docs = {"configure": "配置音频参数并发送元数据到前端", "write": "写入 PCM 数据，自动缓冲并推送到前端（除非静音）",
            "flush": "强制推送缓冲区数据到前端", "stop": "停止推送，清空缓冲区",
            "finish": "完成写入，归一化并保存 WAV 文件", "set_output_file": "设置输出文件并打开文件句柄（边生成边写入模式）"}
    for name, first in docs.items():
        assert inspect.getdoc(getattr(AudioStreamWriter, name)).splitlines()[0] == first
    assert AudioStreamWriter.mute.__doc__ == "是否静音（静音时只保存音频，不推送到前端播放）"
    assert list(inspect.signature(AudioStreamWriter.finish).parameters) == [
        "self", "output_file", "normalize", "normalize_target"]


def test_configure_announces_and_keeps_the_live_state(player, writer):
    writer.write(pcm(10000, 5) * 100)
    state = (writer._max_peak_seen, writer._current_scale, writer._pcm_buffer)
    writer.configure(16000, 1)
    assert player.calls == [("metadata", 16000, 1)]
    assert (writer._max_peak_seen, writer._current_scale, writer._pcm_buffer) == state
    assert writer.sample_rate == 16000 and writer.channels == 1


def test_write_before_configure_is_refused(player, tmp_path):
    w = AudioStreamWriter(player)
    w.set_output_file(str(tmp_path / "r.pcm"))
    with pytest.raises(RuntimeError, match=r"^AudioStreamWriter 未配置，请先调用 configure\(sample_rate, channels\)$"):
        w.write(pcm(1000))
    assert (w._max_amplitude, w._total_pcm_bytes, w._pcm_buffer) == (0, 0, b"")


@pytest.mark.parametrize("chunk, error", [(b"abc", ValueError), ("text", TypeError), ([1, 2], TypeError)])
def test_chunks_that_are_no_samples_record_nothing(writer, tmp_path, chunk, error):
    writer.set_output_file(str(tmp_path / "r.pcm"))
    with pytest.raises(error):
        writer.write(chunk)
    assert (writer._max_amplitude, writer._total_pcm_bytes, writer._pcm_buffer) == (0, 0, b"")


def test_bytes_like_chunks_and_empty_chunks(player, writer):
    writer.write(bytearray(pcm(100, -200)))
    writer.write(memoryview(pcm(7)))
    writer.write(np.array([1, -1], dtype=np.int16))
    writer.write(b"")
    assert writer._pcm_buffer == pcm(100, -200, 7, 1, -1) and type(writer._pcm_buffer) is bytes
    assert writer._max_amplitude == 200


def test_full_scale_negative_sample_is_the_loudest(writer):
    writer.write(pcm(-32768, 5))
    assert writer._max_amplitude == 32768 and writer._max_peak_seen == 16384.0


def test_stopped_writer_ignores_chunks(player, writer, tmp_path):
    writer.set_output_file(str(tmp_path / "r.pcm"))
    writer.write(pcm(1000) * 10)
    writer.stop()
    writer.write(pcm(30000) * 10)
    writer.flush()
    assert writer.stopped and writer._pcm_buffer == b"" and player.calls == []
    assert (writer._max_amplitude, writer._total_pcm_bytes) == (1000, 20)


def test_muted_writer_records_but_plays_nothing(player, writer, sleeps, tmp_path, monkeypatch):
    detected = []
    monkeypatch.setattr(AudioStreamWriter, "_detect_and_reset_noise", lambda self, d: detected.append(d))
    writer.set_output_file(str(tmp_path / "r.pcm"))
    writer.mute = 1
    writer.write(pcm(5000, -3) * 10)
    assert writer.mute is True and writer._pcm_buffer == b"" and (writer._total_pcm_bytes, writer._max_amplitude) == (40, 5000)
    assert detected == [] and sleeps == [] and player.calls == [("stop",)]


def test_mute_switch(player, writer):
    writer.write(pcm(0) * 1500)
    assert len(writer._pcm_buffer) == 3000
    writer.mute = True
    writer.mute = True
    writer.mute = False
    assert writer._pcm_buffer == b"" and player.calls == [("stop",)]


def test_mute_during_a_write_is_not_undone(player, sleeps):
    class Muting(AudioStreamWriter):
        def _detect_and_reset_noise(self, data):
            self.mute = True  # as another thread might do while the chunk is worked on

    w = Muting(player)
    w.configure(16000, 1)
    w.write(pcm(1000) * 10)
    assert w._pcm_buffer == b"" and sleeps == []


def test_mute_from_another_thread_keeps_the_buffer_dropped(player, writer):
    big = np.full(300_000, 9000, dtype=np.int16).tobytes()
    muter = threading.Timer(0.01, lambda: setattr(writer, "mute", True))
    muter.start()
    deadline = time.monotonic() + 5
    while not writer.mute and time.monotonic() < deadline:
        writer.write(big)
    muter.join()
    writer.write(big)
    assert writer.mute and writer._pcm_buffer == b"" and ("stop",) in player.calls


def test_first_live_chunk_gain(writer):
    writer.write(pcm(10000, 100, -7))
    assert writer._max_peak_seen == 5000.0 and writer._current_scale == pytest.approx(1.15)
    assert samples(writer._pcm_buffer) == [11500, 114, -8]
    writer.write(pcm(10000))
    assert writer._max_peak_seen == 7500.0 and writer._current_scale == pytest.approx(1.3225)


def test_scaled_samples_are_clipped_symmetrically(writer):
    writer.write(pcm(30000, -32000, 100, -7))
    assert writer._current_scale == pytest.approx(1.15)
    assert samples(writer._pcm_buffer) == [32767, -32767, 114, -8]


def test_chunk_at_the_silence_threshold(writer):
    writer.write(pcm(5000))
    writer.write(pcm(10))
    p = writer._max_peak_seen
    writer.write(pcm(300, 2))
    assert writer._silent_frames == 0 and writer._max_peak_seen == p


def test_silent_run_resets_the_gain_on_the_twentieth_chunk(writer):
    writer.write(pcm(10000))
    writer._pcm_buffer = b""
    for i in range(19):
        writer.write(pcm(200))
    assert writer._current_scale > 1.3 and samples(writer._pcm_buffer[-2:])[0] > 200
    writer._pcm_buffer = b""
    writer.write(pcm(200))
    writer.write(pcm(100))
    assert writer._max_peak_seen == 0 and writer._current_scale == 1.0
    assert samples(writer._pcm_buffer) == [200, 100]


def test_fresh_writer_passes_quiet_bytes_unchanged(writer):
    data = pcm(299, -299, 3)
    writer.write(data)
    assert writer._pcm_buffer == data and writer._current_scale == 1.0


def test_buffering_and_the_one_time_pause(player, writer, sleeps):
    chunk = pcm(0) * 800
    writer.write(chunk)
    writer.write(chunk)
    assert player.frames() == [] and sleeps == [0.08]
    writer.write(chunk)
    assert player.frames() == [chunk * 3] and writer._pcm_buffer == b"" and sleeps == [0.08]
    writer.flush()
    assert len(player.frames()) == 1


def test_noise_run_resets_the_live_state(player, writer):
    noisy = pcm(*([5000] * 2 + [0] * 8))
    writer.write(pcm(*([900] * 5 + [100] * 5)))  # 50 % loud: no noise
    for _ in range(19):
        writer.write(noisy)
    assert writer._noise_detect_frames == 19 and ("metadata", 16000, 1) not in player.calls
    writer.write(noisy)
    assert writer._noise_detect_frames == 0 and player.calls == [("metadata", 16000, 1)]
    assert writer._max_peak_seen == 2500.0 and len(writer._pcm_buffer) == len(noisy)


@pytest.mark.parametrize("breaker", [pcm(*([900] * 3 + [0] * 7)), pcm(100, 0, 0, 0)])
def test_noise_count_starts_again(writer, breaker):
    noisy = pcm(*([5000] * 2 + [0] * 8))
    for _ in range(10):
        writer.write(noisy)
    writer.write(breaker)
    assert writer._noise_detect_frames == 0


def test_large_chunks_match_the_reference_arithmetic(writer):
    rng = np.random.default_rng(3)
    big = rng.integers(-12000, 12000, 200_000, dtype=np.int16)
    writer.write(big.tobytes())
    scale = writer._current_scale
    expect = np.clip(big.astype(np.float64) * scale, -32767, 32767).astype(np.int16)
    assert writer._pcm_buffer == b"" and writer._player.frames()[-1] == expect.tobytes()


# ---------------------------------------------------------------- recording and WAV

def read_wav(path):
    with wave.open(str(path), "rb") as w:
        return w.getnchannels(), w.getframerate(), w.getsampwidth(), samples(w.readframes(w.getnframes()))


def recorded(writer, path, *chunks):
    writer.set_output_file(str(path))
    for c in chunks:
        writer.write(c)


def test_finish_normalises_into_a_wav_file(writer, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    chunk = pcm(10000, -5000, 7) + pcm(0) * 497
    writer.set_output_file("output.wav")
    for _ in range(3):
        writer.write(chunk)
    result = writer.finish()
    assert result == {"audio_path": "output.wav", "sample_rate": 16000, "channels": 1, "audio_bytes": 3000}
    assert list(result) == ["audio_path", "sample_rate", "channels", "audio_bytes"]
    ch, rate, width, out = read_wav("output.wav")
    assert (ch, rate, width, len(out)) == (1, 16000, 2, 1500) and out[:3] == [30000, -15000, 21]
    assert writer._output_file_handle is None and not writer.stopped


@pytest.mark.parametrize("kw, peak, expect", [
    ({"normalize": False}, 10000, [10000, -10000, 7]),
    ({"normalize_target": 40000}, 10000, [32767, -32767, 28]),
    ({}, 7, [29999, -29999, 29999]),
])
def test_finish_gain(writer, tmp_path, kw, peak, expect):
    data = pcm(10000, -10000, 7) if peak == 10000 else pcm(7, -7, 7)
    recorded(writer, tmp_path / "a.wav", data)
    writer.finish(**kw)
    assert read_wav(tmp_path / "a.wav")[3] == expect


def test_silent_recording_is_written_unchanged(writer, tmp_path):
    recorded(writer, tmp_path / "z.wav", pcm(0, 0))
    writer.finish()
    assert read_wav(tmp_path / "z.wav")[3] == [0, 0]


def test_what_the_recording_holds(writer, tmp_path):
    writer.write(pcm(20000))  # before recording: only its peak counts
    recorded(writer, tmp_path / "m.wav", pcm(1000))
    writer.mute = True
    writer.write(pcm(-2000))
    result = writer.finish(normalize=False)
    assert read_wav(tmp_path / "m.wav")[3] == [1000, -2000] and result["audio_bytes"] == 4
    assert writer._max_amplitude == 20000


@pytest.mark.parametrize("output_file, path", [(None, None), ("output.wav", "output.wav")])
def test_finish_without_recording_touches_no_file(writer, tmp_path, monkeypatch, output_file, path):
    monkeypatch.chdir(tmp_path)
    assert writer.finish(output_file=output_file) == {"audio_path": path, "sample_rate": 16000, "channels": 1,
                                                      "audio_bytes": 0}
    assert list(tmp_path.iterdir()) == []


def test_no_final_path_leaves_the_raw_file(writer, tmp_path):
    recorded(writer, tmp_path / "raw.pcm", pcm(1, 2))
    writer.set_output_file(None)
    writer.write(pcm(3))
    assert writer.finish()["audio_path"] is None
    assert (tmp_path / "raw.pcm").read_bytes() == pcm(1, 2, 3)


def test_second_output_file_replaces_the_first(writer, tmp_path):
    recorded(writer, tmp_path / "one.wav", pcm(1))
    recorded(writer, tmp_path / "two.wav", pcm(2))
    writer.finish(normalize=False)
    assert (tmp_path / "one.wav").read_bytes() == pcm(1)
    assert read_wav(tmp_path / "two.wav")[3] == [2]


def test_same_output_file_again_starts_it_afresh(writer, tmp_path):
    recorded(writer, tmp_path / "s.wav", pcm(1))
    recorded(writer, tmp_path / "s.wav", pcm(2))
    writer.finish(normalize=False)
    assert read_wav(tmp_path / "s.wav")[3] == [2]


def test_stop_then_finish(player, writer, tmp_path):
    recorded(writer, tmp_path / "st.wav", pcm(3000))
    writer.stop()
    writer.finish(normalize=False)
    assert player.frames() == [] and read_wav(tmp_path / "st.wav")[3] == [3000]


def test_finish_pushes_the_rest_of_the_live_buffer(player, writer):
    writer.write(pcm(0, 0))
    writer.finish()
    assert player.frames() == [pcm(0, 0)]


def test_second_finish_does_not_convert_again(writer, tmp_path):
    recorded(writer, tmp_path / "d.wav", pcm(10000, 5))
    first = writer.finish()
    data = (tmp_path / "d.wav").read_bytes()
    assert writer.finish() == first and (tmp_path / "d.wav").read_bytes() == data


def test_finish_into_another_path_takes_the_recorded_samples(writer, tmp_path):
    recorded(writer, tmp_path / "raw.pcm", pcm(10000, -1))
    result = writer.finish(output_file=str(tmp_path / "final.wav"))
    assert result["audio_path"] == str(tmp_path / "final.wav")
    assert read_wav(tmp_path / "final.wav")[3] == [30000, -3]
    assert (tmp_path / "raw.pcm").read_bytes() == pcm(10000, -1)


def test_recording_again_after_finish_keeps_the_counters(writer, tmp_path):
    recorded(writer, tmp_path / "a.wav", pcm(10000))
    writer.finish()
    recorded(writer, tmp_path / "b.wav", pcm(5000))
    assert writer.finish()["audio_bytes"] == 4
    assert read_wav(tmp_path / "b.wav")[3] == [15000]


def whole_file_wav(raw, channels, rate, gain=None):
    """The conversion done on the whole recording in memory: what finish() must write."""
    frames = raw
    if gain is not None:
        frames = np.clip(np.frombuffer(raw, np.int16) * gain, -32767, 32767).astype(np.int16).tobytes()
    out = io.BytesIO()
    with wave.open(out, "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(frames)
    return out.getvalue()


def sound(kind, n, seed=5):
    rng = np.random.default_rng(seed)
    if kind == "zeros":
        return bytes(2 * n)
    span = {"full": 32768, "loud": 20000, "quiet": 300}[kind]
    return rng.integers(-span, span, n).astype(np.int16).tobytes()


# Lengths in samples: a few, odd counts of frames, and lengths on both sides of
# the power-of-two sizes a streamed conversion could cut at.
@pytest.mark.parametrize("channels, n, kind, kw", [
    (1, 1, "full", {}),
    (2, 3, "full", {}),
    (3, 1000, "loud", {}),
    (2, (1 << 19) - 1, "full", {}),
    (2, (1 << 19) + 1, "full", {}),
    (1, (1 << 20) + 23, "quiet", {}),
    (2, (3 << 19) + 7, "loud", {"normalize_target": 40000}),
    (1, 700_001, "loud", {"normalize_target": 1000}),
    (2, 600_003, "quiet", {"normalize_target": 12345.678}),
    (1, 5000, "full", {"normalize_target": 0}),
    (1, 5000, "full", {"normalize_target": -30000}),
    (1, (1 << 20) + 1, "zeros", {}),
    (2, (1 << 20) + 5, "full", {"normalize": False}),
])
@pytest.mark.parametrize("into", ["recorded", "another", "stale"])
def test_finish_writes_what_the_whole_file_conversion_gives(player, tmp_path, sleeps, channels, n, kind, kw, into):
    w = AudioStreamWriter(player)
    w.configure(22050, channels)
    w.mute = True
    raw = sound(kind, n)
    recorded(w, tmp_path / "rec.wav", *(raw[i:i + 60_002] for i in range(0, len(raw), 60_002)))
    final = None
    if into != "recorded":
        final = tmp_path / "final.wav"
        if into == "stale":
            final.write_bytes(b"stale" * 2_000_000)  # longer than the result: cut to it
        final = str(final)
    result = w.finish(output_file=final, **kw)
    peak = int(np.abs(np.frombuffer(raw, np.int16).astype(np.int64)).max())
    gain = kw.get("normalize_target", 30000) / peak if kw.get("normalize", True) and peak else None
    assert pathlib.Path(final or tmp_path / "rec.wav").read_bytes() == whole_file_wav(raw, channels, 22050, gain)
    if final:
        assert (tmp_path / "rec.wav").read_bytes() == raw
    assert result["audio_bytes"] == len(raw)


class FullDisk(io.FileIO):
    """A file that takes `room` bytes and then fails as a full disk does."""
    room = 0

    def write(self, data):
        if len(data) > FullDisk.room:
            raise OSError(28, "No space left on device")
        FullDisk.room -= len(data)
        return super().write(data)


@pytest.mark.parametrize("room", [0, 100, 3 << 20])
def test_a_conversion_failing_midway_raises_and_leaves_nothing_open(player, tmp_path, sleeps, monkeypatch,
                                                                    capfd, room):
    w = AudioStreamWriter(player)
    w.configure(8000, 2)
    w.mute = True
    raw = sound("full", 5 << 20)
    recorded(w, tmp_path / "rec.wav", raw)
    opened = []

    def open_(path, mode="r"):
        f = FullDisk(path, mode.replace("b", "")) if "b" in mode and mode != "rb" else io.open(path, mode)
        opened.append(f)
        return f

    FullDisk.room = room
    monkeypatch.setattr(mod, "open", open_, raising=False)
    with pytest.raises(OSError, match="No space left"):
        w.finish()
    gc.collect()
    assert w._output_file_handle is None and all(f.closed for f in opened) and len(opened) == 2
    assert "Exception ignored" not in capfd.readouterr().err


@pytest.mark.parametrize("channels, rate", [(0, 16000), (1, 0), (70000, 16000)])
def test_rejected_wav_parameters_keep_the_raw_recording(player, tmp_path, channels, rate, sleeps):
    w = AudioStreamWriter(player)
    w.configure(rate, channels)
    recorded(w, tmp_path / "keep.wav", pcm(1, 2, 3, 4))
    with pytest.raises(Exception):
        w.finish()
    assert (tmp_path / "keep.wav").read_bytes() == pcm(1, 2, 3, 4) and w._output_file_handle is None


def test_unopenable_output_file_raises(writer, tmp_path):
    with pytest.raises(OSError):
        writer.set_output_file(str(tmp_path / "no" / "such" / "dir.wav"))
    assert writer._output_file_handle is None


@pytest.mark.parametrize("method", ["set_output_file", "finish"])
@pytest.mark.parametrize("given", ["a pipe's descriptor", True])
def test_a_number_is_no_output_file(writer, tmp_path, method, given):
    """open() takes a number as a file descriptor: the recording would go into
    the process's stdout (or whatever has that number) and close it."""
    read_end, write_end = os.pipe()
    try:
        writer.set_output_file(str(tmp_path / "r.pcm"))
        writer.write(pcm(1, 2))
        number = write_end if given is not True else given
        with pytest.raises(TypeError, match=rf"^{method}\(\): output_file should be a path \(str, bytes or "
                                            rf"os.PathLike\), not {type(number).__name__}$"):
            getattr(writer, method)(number)
        os.write(write_end, b"still open")
        # nothing of the refused call took effect: the recording goes on
        assert writer._pending_output_file == str(tmp_path / "r.pcm")
        assert not writer._output_file_handle.closed
    finally:
        os.close(read_end)
        os.close(write_end)


def test_writer_through_a_real_player(client, sleeps, tmp_path):
    p = sonicast()
    w = p.stream_writer()
    client.take()
    w.configure(24000, 1)
    w.write(pcm(0) * 2048)
    w.mute = True
    assert client.take() == [
        {"type": "server_command", "func": "audio_metadata", "data": {"sample_rate": 24000, "channels": 1}},
        pcm(0) * 2048,
        {"type": "server_command", "func": "call_method", "data": {"cid": p.id, "method": "close_stream"}}]
