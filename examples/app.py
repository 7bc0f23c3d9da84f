"""A first velmora app. ``./dev run`` serves it at http://127.0.0.1:8501/.

Every browser tab runs this script for itself: its own widgets, its own state.
The scripts in ``pages/`` are the app's other pages (``pages/about.py`` opens
as ``#/about``); the sidebar lists them.
"""
import velmora as vl

vl.text("Hello from velmora", tag="h2")
vl.text("Each widget is a Vue template plus a data dictionary; events come back to Python.",
        tag="p", style="color: #606266")

# A widget of your own: a template (Element Plus here) and its data.
# `onserver(key, value)` in the template calls the handler under that key.
clicks = {"n": 0}


def on_click():
    clicks["n"] += 1
    counter.label = f"Clicked {clicks['n']} time" + ("" if clicks["n"] == 1 else "s")
    if clicks["n"] % 5 == 0:
        vl.notify("Well done", f"{clicks['n']} clicks", type="success")


counter = vl.vuetify(
    '<el-button type="primary" \\@click="onserver(\'click\')">'
    '<el-icon class="el-icon--left"><Pointer /></el-icon>{{ data.label }}</el-button>',
    data={"label": "Click me"}, handlers={"click": on_click})

# Containers: widgets made inside `with` are placed inside the card.
card = vl.vuetify(
    '<el-card shadow="never" style="margin-top: 16px; max-width: 520px">'
    '<template #header><i class="bi bi-chat-dots"></i> Greeting</template>'
    '<div data-content="true"></div></el-card>', data={})
with card:
    greeting = vl.text("Type your name below.", tag="p")

    def on_name(event):
        name = (event.value or "").strip()
        greeting.value = f"Hello, {name}!" if name else "Type your name below."

    vl.input("Name", placeholder="Ada", onchange=on_name)

# Vuetify components work in templates too.
vl.vuetify('<v-chip class="mt-4" color="primary" prepend-icon="mdi-vuejs">Vuetify inside</v-chip>')
