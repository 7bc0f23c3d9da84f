'''
title: State
order_name: 5
'''
import velmora as vl

vl.text("State", tag="h2")
vl.text("A State holds values that widgets are bound to: change the value and every bound widget "
        "shows the new one.", tag="p")

shared = vl.State(volume=40, name="World")

# Two widgets bound to one value: each writes the State when the user moves it,
# and the State's change moves the other.
vl.slider("Volume (slider)", value=shared.volume, width=300,
          onchange=lambda event: setattr(shared, "volume", event.value))
vl.digitfield(value=shared.volume, min=0, max=100,
              onchange=lambda event: setattr(shared, "volume", event.value))
vl.text(shared.volume, tag="h3", css_class="state-volume")

# A watcher is a plain function told of every change of the value.
log = vl.text("The watcher has seen nothing yet.", tag="p", css_class="state-log")
seen = []


@shared.watch("volume")
def on_volume(value):
    seen.append(value)
    log.value = f"The watcher saw: {', '.join(str(v) for v in seen[-5:])}"


vl.divider()
vl.input("Your name", value=shared.name, onchange=lambda event: setattr(shared, "name", event.value))
vl.text(shared.name, tag="p", css_class="state-name")

with vl.space():
    vl.button("Volume 0", onclick=lambda event: setattr(shared, "volume", 0))
    vl.button("Volume 100", onclick=lambda event: setattr(shared, "volume", 100))
    vl.button("Reset", type="warning", onclick=lambda event: shared.update(volume=40, name="World"))
