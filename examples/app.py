"""A first velmora app. ``./dev run`` serves it at http://127.0.0.1:8501/.

Every browser tab runs this script for itself: its own widgets, its own state.
The scripts in ``pages/`` are the app's other pages (``pages/inputs.py`` opens
as ``#/inputs``); the sidebar lists them, ordered by the ``order_name`` of the
block at the top of each page script. Together they are a small gallery of the
widgets: start here, then walk down the sidebar.
"""
import velmora as vl

vl.write("# Welcome to velmora")
vl.write("Widgets are made in Python; the browser draws them and sends the events back. "
         "Each page in the sidebar shows one family of widgets.")

# A click handler changes another widget: assigning `value` pushes the new text.
clicks = {"n": 0}


def on_click(event):
    clicks["n"] += 1
    counter.value = f"Clicked {clicks['n']} time" + ("" if clicks["n"] == 1 else "s")
    if clicks["n"] % 5 == 0:
        vl.notify("Well done", f"{clicks['n']} clicks", type="success")


# A State holds values that several widgets share: the slider writes `level`,
# the text on the right shows it, with no handler in between.
shared = vl.State(level=30)

left, right = vl.columns(2)
with left:
    vl.button("Click me", type="primary", onclick=on_click, css_class="welcome-button")
    counter = vl.text("Not clicked yet", tag="p", css_class="welcome-counter")
    vl.slider("Level", value=shared.level, width=300)
with right:
    vl.text("The slider's level, read from the State:", tag="p")
    vl.text(shared.level, tag="h3", css_class="welcome-level")

# A select box: its callback gets the chosen value.
choice = vl.text("No fruit chosen yet.", tag="p", css_class="welcome-choice")


def on_fruit(event):
    choice.value = f"You chose {event.value}."


vl.pickfield(["apple", "pear", "plum"], label="Pick a fruit", placeholder="Fruit", onchange=on_fruit)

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
