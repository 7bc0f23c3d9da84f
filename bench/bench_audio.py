"""PCM processing of the audio stream writer on 10 s of 16-bit 48 kHz stereo
against numpy's own arithmetic for the same steps (the floor):

- live gain on one 10 s chunk: peak, noise count and scaled samples;
- muted chunk: peak only (the chunk is measured and dropped);
- the same 10 s as 4096-byte chunks through write(), against the writer's
  algorithm written with numpy in Python;
- finish(): whole-file gain of a 10 s recording into a WAV file;
- finish() of a long recording (60 minutes, 691 MB of PCM; 10 minutes with
  --quick), each in a fresh interpreter: how far memory grows while the file
  is converted (peak RSS and tracemalloc's peak), against the same
  conversion done on the whole file in memory with numpy (the file's bytes
  plus the scaled samples: twice the PCM); the two files' samples must be
  the same.

    .venv/bin/python bench/bench_audio.py [--quick]

Ratios are sonicast time / numpy time: below 1 is faster than numpy; for the
long recording, sonicast memory / whole-file memory.
"""
import importlib
import io
import json
import os
import resource
import subprocess
import sys
import tempfile
import time
import timeit
import wave

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

import numpy as np  # noqa: E402

import velmora  # noqa: E402,F401

mod = importlib.import_module("velmora.vl_ui.sonicast")
mod.time = type("NoPause", (), {"sleep": staticmethod(lambda s: None)})

QUICK = "--quick" in sys.argv
RATE, CHANNELS, SECONDS = 48000, 2, 10
REPEAT = 3 if QUICK else 10


class Player:
    def send_audio_metadata(self, rate, channels):
        pass

    def stream_binary(self, data):
        pass

    def stop(self):
        pass


def signal():
    rng = np.random.default_rng(11)
    n = RATE * SECONDS
    t = np.arange(n) / RATE
    mono = 9000 * np.sin(2 * np.pi * 220 * t) + rng.normal(0, 600, n)
    return np.repeat(mono, CHANNELS).clip(-32768, 32767).astype(np.int16).tobytes()


def best(fn, repeat=REPEAT):
    return min(timeit.repeat(fn, number=1, repeat=repeat))


def live_writer():
    w = mod.AudioStreamWriter(Player())
    w.configure(RATE, CHANNELS)
    w.write(b"\x10\x27" * 64)  # a first chunk: pause done, gain running
    return w


# ------------------------------------------------------------ numpy floors

def numpy_live(buf, scale=1.15):
    a = np.frombuffer(buf, dtype=np.int16)
    mag = np.abs(a)
    int(mag.max())
    int(np.count_nonzero(mag > 800))
    return np.clip(a.astype(np.float64) * scale, -32767, 32767).astype(np.int16).tobytes()


def numpy_peak(buf):
    return int(np.max(np.abs(np.frombuffer(buf, dtype=np.int16))))


class NumpyWriter:
    """The writer's live path written with numpy, as Python code would."""

    def __init__(self):
        self.buffer, self.P, self.S, self.silent, self.noise, self.max_amp = b"", 0, 1.0, 0, 0, 0

    def write(self, data):
        a = np.frombuffer(data, dtype=np.int16)
        p = int(np.max(np.abs(a)))
        self.max_amp = max(self.max_amp, p)
        loud = int(np.sum(np.abs(a) > 800))
        if p > 100 and loud / len(a) < 0.3:
            self.noise += 1
            if self.noise >= 20:
                self.P, self.S, self.silent, self.noise, self.buffer = 0, 1.0, 0, 0, b""
        else:
            self.noise = 0
        if p < 300:
            self.silent += 1
            if self.silent >= 20:
                self.P, self.S = 0, 1.0
        else:
            self.silent = 0
            if p > 300:
                self.P = self.P * 0.5 + max(self.P, p) * 0.5
        if self.P:
            target = max(min(28000 / self.P, self.S * 1.3), self.S * 0.9)
            self.S = max(0.2, min(self.S * 0.5 + target * 0.5, 5.0))
            if self.S != 1.0:
                data = np.clip(a.astype(np.float64) * self.S, -32767, 32767).astype(np.int16).tobytes()
        self.buffer += data
        if len(self.buffer) >= 4096:
            self.buffer = b""


def numpy_finish(raw_path, wav_path, peak):
    with open(raw_path, "rb") as f:
        a = np.frombuffer(f.read(), dtype=np.int16)
    out = np.clip(a.astype(np.float64) * (30000 / peak), -32767, 32767).astype(np.int16).tobytes()
    with wave.open(wav_path, "wb") as w:
        w.setnchannels(CHANNELS)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(out)


def whole_file_finish(raw_path, wav_path, peak):
    """The conversion with the whole recording in memory, as lean as numpy
    allows: the file's bytes and the scaled samples (float products a block
    at a time), then one WAV write."""
    with open(raw_path, "rb") as f:
        a = np.frombuffer(f.read(), dtype=np.int16)
    out = np.empty_like(a)
    gain = 30000 / peak
    for i in range(0, len(a), 1 << 20):
        out[i:i + (1 << 20)] = np.clip(a[i:i + (1 << 20)] * gain, -32767, 32767).astype(np.int16)
    with wave.open(wav_path, "wb") as w:
        w.setnchannels(CHANNELS)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(out)


# ------------------------------------------------------------ cases

def case_live(buf):
    w = live_writer()
    ours = best(lambda: w.write(buf))
    return ours, best(lambda: numpy_live(buf))


def case_mute(buf):
    w = live_writer()
    w.mute = True
    ours = best(lambda: w.write(buf))
    return ours, best(lambda: numpy_peak(buf))


def case_chunks(buf):
    chunks = [buf[i:i + 4096] for i in range(0, len(buf), 4096)]

    def ours():
        w = live_writer()
        for c in chunks:
            w.write(c)

    def reference():
        w = NumpyWriter()
        for c in chunks:
            w.write(c)

    return best(ours, max(2, REPEAT // 3)), best(reference, max(2, REPEAT // 3))


def case_finish(buf):
    folder = tempfile.mkdtemp(prefix="bench-audio-")
    raw = os.path.join(folder, "rec.wav")
    ref_raw = os.path.join(folder, "ref.pcm")
    with open(ref_raw, "wb") as f:
        f.write(buf)
    peak = numpy_peak(buf)

    def ours():
        w = mod.AudioStreamWriter(Player())
        w.configure(RATE, CHANNELS)
        w.set_output_file(raw)
        w.mute = True  # only recording: the file is what is measured
        w.write(buf)
        t0 = time.perf_counter()
        w.finish()
        return time.perf_counter() - t0

    ours_t = min(ours() for _ in range(REPEAT))
    ref_t = best(lambda: numpy_finish(ref_raw, os.path.join(folder, "ref.wav"), peak))
    with wave.open(raw, "rb") as a, wave.open(os.path.join(folder, "ref.wav"), "rb") as b:
        assert a.readframes(a.getnframes()) == b.readframes(b.getnframes()), "finish differs from numpy"
    for name in os.listdir(folder):
        os.remove(os.path.join(folder, name))
    os.rmdir(folder)
    return ours_t, ref_t


LONG_MINUTES = 10 if QUICK else 60


def record_long(path, minutes):
    """A recording of `minutes` made through write(), one 4 MiB chunk at a time."""
    w = mod.AudioStreamWriter(Player())
    w.configure(RATE, CHANNELS)
    w.set_output_file(path)
    w.mute = True
    rng = np.random.default_rng(5)
    chunk = rng.integers(-9000, 9000, 2 << 20, dtype=np.int16).tobytes()
    total = RATE * CHANNELS * 2 * 60 * minutes
    for _ in range(total // len(chunk)):
        w.write(chunk)
    w.write(chunk[:total % len(chunk)])
    return w


def rss_now():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def reset_peak_rss():
    """Linux lets a process start its peak RSS (VmHWM) afresh from its current RSS."""
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


def peak_rss():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def measure_long(how, folder):
    """Run in a fresh interpreter: memory growth of one conversion of a long recording."""
    import tracemalloc
    path = os.path.join(folder, "long.wav")
    w = record_long(path, LONG_MINUTES)
    peak = w._max_amplitude
    before = rss_now()
    reset_peak_rss()
    tracemalloc.start()
    t0 = time.perf_counter()
    if how == "finish":
        w.finish()
    else:
        w._output_file_handle.close()
        whole_file_finish(path, path, peak)
    seconds = time.perf_counter() - t0
    traced = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    grown = peak_rss() - before
    print(json.dumps({"rss": grown, "traced": traced, "seconds": seconds, "bytes": os.path.getsize(path),
                      "samples": samples_digest(path)}))


def samples_digest(path):
    """A digest of the WAV file's samples, read a block at a time."""
    import hashlib
    digest = hashlib.blake2b()
    with wave.open(path, "rb") as w:
        while block := w.readframes(1 << 20):
            digest.update(block)
    return digest.hexdigest()


def case_long():
    out = {}
    folder = tempfile.mkdtemp(prefix="bench-audio-long-")
    try:
        for how in ("finish", "numpy"):
            cmd = [sys.executable, os.path.abspath(__file__), "--measure-long", how, folder]
            cmd += ["--quick"] if QUICK else []
            out[how] = json.loads(subprocess.run(cmd, check=True, capture_output=True, text=True).stdout)
    finally:
        for name in os.listdir(folder):
            os.remove(os.path.join(folder, name))
        os.rmdir(folder)
    return out


def check_same_samples(buf):
    w = mod.AudioStreamWriter(Player())
    w.configure(RATE, CHANNELS)
    frames = []
    w._player.stream_binary = frames.append
    w.write(buf)
    assert frames[0] == numpy_live(buf, w._current_scale), "live gain differs from numpy"


def main():
    buf = signal()
    check_same_samples(buf)
    print(f"10 s of 16-bit {RATE} Hz x{CHANNELS} ({len(buf)} bytes), best of {REPEAT}")
    print(f"{'case':40s} {'sonicast':>10s} {'numpy':>10s} {'ratio':>7s}")
    for name, case in [("live gain, one 10 s chunk", case_live),
                       ("muted chunk (peak only)", case_mute),
                       ("write() of 4096-byte chunks vs numpy writer", case_chunks),
                       ("finish(): whole-file gain into WAV", case_finish)]:
        ours, ref = case(buf)
        print(f"{name:40s} {ours * 1e3:8.2f}ms {ref * 1e3:8.2f}ms {ours / ref:7.2f}")
    long = case_long()
    mb = 1 << 20
    ours, ref = long["finish"], long["numpy"]
    assert ours["samples"] == ref["samples"], "finish() of the long recording differs from numpy"
    print(f"\nfinish() of {LONG_MINUTES} minutes ({(ours['bytes'] - 44) / mb:.0f} MB of PCM), "
          f"memory grown during the conversion:")
    print(f"{'':40s} {'sonicast':>10s} {'numpy':>10s} {'ratio':>7s}")
    for key, label in (("rss", "peak RSS"), ("traced", "tracemalloc peak")):
        print(f"{label:40s} {ours[key] / mb:8.1f}MB {ref[key] / mb:8.1f}MB {ours[key] / ref[key]:7.3f}")
    print(f"{'time':40s} {ours['seconds']:9.2f}s {ref['seconds']:9.2f}s {ours['seconds'] / ref['seconds']:7.2f}")


if __name__ == "__main__":
    if "--measure-long" in sys.argv:
        i = sys.argv.index("--measure-long")
        measure_long(sys.argv[i + 1], sys.argv[i + 2])
    else:
        main()
