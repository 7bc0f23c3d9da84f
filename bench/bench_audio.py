"""PCM processing of the audio stream writer on 10 s of 16-bit 48 kHz stereo
against numpy's own arithmetic for the same steps (the floor):

- live gain on one 10 s chunk: peak, noise count and scaled samples;
- muted chunk: peak only (the chunk is measured and dropped);
- the same 10 s as 4096-byte chunks through write(), against the writer's
  algorithm written with numpy in Python;
- finish(): whole-file gain of a 10 s recording into a WAV file.

    .venv/bin/python bench/bench_audio.py [--quick]

Ratios are sonicast time / numpy time: below 1 is faster than numpy.
"""
import importlib
import io
import os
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


if __name__ == "__main__":
    main()
