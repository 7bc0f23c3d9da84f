"""A first velmora app. ``./dev run`` serves it at http://127.0.0.1:8501/.

Every browser tab runs this script for itself: its own widgets, its own state.
The scripts in ``pages/`` are the app's other pages (``pages/about.py`` opens
as ``#/about``); the sidebar lists them.
"""
import velmora as vl

vl.write("# Hello from velmora")
vl.write("Widgets are made in Python; the browser draws them and sends the events back.")

clicks = {"n": 0}


def on_click(event):
    clicks["n"] += 1
    counter.value = f"Clicked {clicks['n']} time" + ("" if clicks["n"] == 1 else "s")
    if clicks["n"] % 5 == 0:
        vl.notify("Well done", f"{clicks['n']} clicks", type="success")


left, right = vl.columns(2)
with left:
    vl.button("Click me", type="primary", onclick=on_click)
    counter = vl.text("Not clicked yet", tag="p")
with right:
    level = vl.text("Level: 30", tag="p")

    def on_level(event):
        level.value = f"Level: {event.value}"

    vl.slider(value=30, onchange=on_level)

greeting = vl.text("Type your name below.", tag="p")


def on_name(event):
    name = (event.value or "").strip()
    greeting.value = f"Hello, {name}!" if name else "Type your name below."


vl.input("Name", placeholder="Ada", onchange=on_name)

# Widgets can sit inside running text: each {slot} of a markdown text is a place.
note = vl.markdown("Markdown with a widget {slot} inside a sentence.")
with note.slot():
    vl.button("here", onclick=lambda event: vl.message.success("The inline button"))

# A widget of your own: a Vue template (Element Plus and Vuetify tags work) and
# its data; `onserver(key, value)` in the template calls the handler under key.
chip = vl.vuetify(
    '<v-chip class="mt-4" color="primary" prepend-icon="mdi-vuejs" \\@click="onserver(\'tap\')">'
    '{{ data.label }}</v-chip>',
    data={"label": "A Vuetify chip: tap it"},
    handlers={"tap": lambda: setattr(chip, "label", "Tapped")})
