"""The audio player in a real browser: a local file beside the app as its
source, player commands from Python, the player's events back to Python,
pushed PCM and a stream the browser fetches itself."""
import math
import struct
import wave

import pytest

from tests.browser.asking import wait_report

RATE = 8000


def tone(seconds):
    return b"".join(struct.pack("<h", int(8000 * math.sin(2 * math.pi * 440 * i / RATE)))
                    for i in range(int(RATE * seconds)))


# The player's source is long enough that a pause sent while it plays
# reaches it before its end however slow the machine; its end is reached by
# a seek close to it. The stream the browser fetches is short: it plays whole.
TONE_SECONDS = 10

APP = r'''
import math
import struct

import velmora as vl

report = vl.vuetify('<p class="report">{{ data.text }}</p>', data={"text": "idle"})

def show(text):
    report.text = text

player = vl.sonicast(src="tone.wav")
player.on_play(lambda event: show("play"))
player.on_pause(lambda event: show("pause"))
player.on_ended(lambda event: show("ended " + ",".join(sorted(event.value))))
player.on_stream_start(lambda event: show(
    f"stream {event.value['source']} {event.value['sample_rate']} {event.value['channels']}"))

TONE = b"".join(struct.pack("<h", int(8000 * math.sin(2 * math.pi * 440 * i / 8000))) for i in range(4000))

def push():
    player.send_audio_metadata(8000, 1)
    player.stream_binary(TONE[:3001])  # frames need not end on a sample
    player.stream_binary(TONE[3001:])

def quieter():
    player.volume = 0.25

# (a bound method's self counts toward a handler's arity: lambdas call them bare)
def play_the_end():
    player.seek(9.7)
    player.play()

buttons = {"play": lambda: player.play(), "pause": lambda: player.pause(), "end": play_the_end, "push": push,
           "quieter": quieter, "fetch": lambda: player.start_stream("blip.wav", 8000, 1)}
for key, fn in buttons.items():
    vl.vuetify(f'<button class="do-{key}" \\@click="onserver(\'{key}\')">{key}</button>', handlers={key: fn})
'''


@pytest.fixture(scope="module")
def server(app_host, tmp_path_factory):
    folder = tmp_path_factory.mktemp("sonicast_app")
    for name, seconds in (("tone.wav", TONE_SECONDS), ("blip.wav", 0.5)):
        with wave.open(str(folder / name), "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(RATE)
            w.writeframes(tone(seconds))
    with app_host(folder, APP) as running:
        yield running


@pytest.fixture
def page(open_page):
    page = open_page()
    page.wait_for_selector("audio.vl-sonicast-audio")
    return page


def test_a_local_file_beside_the_app_is_the_players_source(page, server):
    audio = page.locator("audio.vl-sonicast-audio")
    assert audio.get_attribute("src").startswith("/media/")
    page.wait_for_function("document.querySelector('audio.vl-sonicast-audio')?.readyState >= 1")
    assert audio.evaluate("a => [a.controls, Math.round(a.duration * 10) / 10]") == [True, TONE_SECONDS]
    assert page.errors == []


def test_commands_reach_the_element_and_its_events_reach_python(page):
    page.wait_for_function("document.querySelector('audio.vl-sonicast-audio')?.readyState >= 1")
    page.locator("button.do-play").click()
    wait_report(page, "play")
    assert page.locator("audio.vl-sonicast-audio").evaluate("a => !a.paused")
    page.locator("button.do-pause").click()
    wait_report(page, "pause")
    assert page.locator("audio.vl-sonicast-audio").evaluate("a => a.paused")
    page.locator("button.do-end").click()
    wait_report(page, "ended src")  # the last moments of the tone played to its end
    assert page.locator("audio.vl-sonicast-audio").evaluate("a => a.ended && a.currentTime > 9.7")
    page.locator("button.do-quieter").click()
    page.wait_for_function("document.querySelector('audio.vl-sonicast-audio')?.volume === 0.25")
    assert page.errors == []


def test_pushed_pcm_plays_as_a_stream(page):
    page.locator("button.do-push").click()
    wait_report(page, "stream push 8000 1")
    assert page.errors == []


def test_a_stream_the_browser_fetches_plays_to_its_end(page):
    page.locator("button.do-fetch").click()
    wait_report(page, "stream url 8000 1")
    wait_report(page, "ended url")
    assert page.errors == []
