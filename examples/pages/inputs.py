'''
title: Inputs
order_name: 1
'''
import velmora as vl
from velmora.host import uploaded_path

vl.text("Inputs", tag="h2")
vl.text("Every input widget reports its value to a Python callback; the line below shows the last one.",
        tag="p")
last = vl.text("Nothing changed yet.", tag="p", css_class="inputs-last",
               style="font-weight: 600; color: #409eff;")


def shows(name):
    """A callback that puts the widget's name and value into the line above."""
    def callback(event):
        value = getattr(event, "value", event)
        last.value = f"{name}: {value!r}"
    return callback


def caption(text):
    vl.text(text, tag="h4", style="margin: 16px 0 6px;")


left, right = vl.columns(2)
with left:
    caption("Buttons")
    with vl.space():
        vl.button("Primary", type="primary", onclick=lambda event: setattr(last, "value", "button: clicked"))
        vl.yesnotip(title="Really do it?", button_text="Ask first",
                    onconfirm=lambda: setattr(last, "value", "yesnotip: confirmed"),
                    oncancel=lambda: setattr(last, "value", "yesnotip: cancelled"))
    vl.button_toggle(["Day", "Week", "Month"], value="Day", onchange=shows("button toggle"))

    caption("Select boxes and autocomplete")
    vl.pickfield(["red", "green", "blue"], label="Select box", onchange=shows("select box"))
    vl.pickfield([("Small", "s"), ("Medium", "m"), ("Large", "l")], label="Several at once", multiple=True,
                 onchange=shows("multiple select"))
    vl.autocomplete({"items": [{"value": v} for v in ("Amsterdam", "Berlin", "Bern", "Brussels", "Lisbon")]},
                    shows("autocomplete"))

    caption("Checkboxes and radio buttons")
    vl.checkbox("A checkbox", onchange=shows("checkbox"))
    vl.checkboxes(["tea", "coffee", "water"], onchange=shows("checkboxes"))
    vl.radio(["north", "south", "east", "west"], "north", onchange=shows("radio"))

    caption("List box")
    vl.rowpicker([{"text": "alpha"}, {"text": "beta"}, {"text": "gamma"}], "Greek letters",
                 onchange=shows("list box"))

with right:
    caption("Slider and numeric input")
    vl.slider("Slider", value=20, width=300, onchange=shows("slider"))
    vl.digitfield(step=0.5, onchange=shows("numeric input"))

    caption("Switch, rating and colour")
    with vl.space():
        vl.switch(onchange=shows("switch"))
        vl.rate(onchange=shows("rating"))
        vl.huechooser(predefine=["#ff4500", "#1e90ff"], onchange=shows("colour"))

    caption("Date")
    vl.date_input("A date", placeholder="pick a day", onchange=shows("date"))

    caption("Text")
    vl.input("Input", placeholder="type and leave the box", onchange=shows("input"))
    vl.textarea("Text area", placeholder="several lines", onchange=shows("text area"))

    def uploaded(event):
        answer = event.value
        path = uploaded_path(answer)  # where the host stored the file
        lines = 0
        if path:
            with open(path, "rb") as stored:
                lines = len(stored.read().splitlines())
        last.value = f"upload: {answer.get('name')} ({answer.get('size')} bytes, {lines} lines)"

    caption("Upload")
    vl.upload(onsuccess=uploaded)
