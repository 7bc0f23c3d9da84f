'''
title: Content
order_name: 3
'''
import math
import os
import struct
import tempfile
import wave

from PIL import Image, ImageDraw

import velmora as vl

vl.text("Content", tag="h2")

# Markdown: a {slot} in the text is a place for a widget, inside the sentence.
intro = vl.markdown("Markdown shows **bold**, *italic* and `code`, and a widget {slot} in a sentence.")
with intro.slot():
    vl.tag("right here", type="success", onclick=lambda event: vl.message.success("The tag in the markdown"))

vl.divider()
vl.text("Icons, tags and a badge", tag="h4")
with vl.space():
    vl.icon("edit")
    vl.icon("circle-check", color="Success")
    vl.icon("bi-house", class_name="content-house")
    vl.icon_with_bg("bi-star-fill")
    vl.tag("default")
    vl.tag("warning", type="warning")
    vl.tag("closable", type="danger", closable=True)
    vl.badge(value=12, max=99)

vl.divider()
vl.text("Alerts and descriptions", tag="h4")
vl.alert("Saved: everything went well", type="success", show_icon=True)
vl.alert("Careful: this is only an example", type="warning", show_icon=True, closable=False)
vl.descriptions(title="A description list", border=True,
                items=[("Name", "velmora"), ("Language", "Python and C++"), ("Widgets", "many")])

vl.divider()
vl.text("An image drawn with Pillow", tag="h4")
picture = Image.new("RGB", (320, 120), "#f4f6fb")
pen = ImageDraw.Draw(picture)
for i, colour in enumerate(("#409eff", "#67c23a", "#e6a23c", "#f56c6c")):
    pen.ellipse((15 + i * 75, 20, 95 + i * 75, 100), fill=colour)
vl.image(picture, style="width: 320px; height: 120px;")

vl.divider()
vl.text("Charts", tag="h4")
left, right = vl.columns(2)
with left:
    vl.plot.bar(x=["Mon", "Tue", "Wed", "Thu", "Fri"], y=[12, 20, 15, 8, 17], title="Visitors", legend=False,
                width="100%", height="300px")
with right:
    vl.plot.pie(labels=["Python", "C++", "JavaScript"], values=[50, 35, 15], title="Code",
                width="100%", height="300px")
vl.plot.line(x=list(range(10)), y=[v * v for v in range(10)], title="Squares", smooth=True, legend=False,
             width="100%", height="300px")

vl.divider()
vl.text("Audio", tag="h4")


def tone_file():
    """A one-second A (440 Hz), written once per process; a local path is served under /media/."""
    path = os.path.join(tempfile.gettempdir(), "velmora-example-tone.wav")
    if not os.path.exists(path):
        rate = 16000
        samples = (int(8000 * math.sin(2 * math.pi * 440 * i / rate)) for i in range(rate))
        # written aside and renamed, so that two tabs opening the page at once never see half a file
        with tempfile.NamedTemporaryFile(dir=os.path.dirname(path), suffix=".wav", delete=False) as part:
            with wave.open(part, "wb") as out:
                out.setnchannels(1)
                out.setsampwidth(2)
                out.setframerate(rate)
                out.writeframes(b"".join(struct.pack("<h", s) for s in samples))
        os.replace(part.name, path)
    return path


vl.audio(vl.convertPath2Url(tone_file()))
