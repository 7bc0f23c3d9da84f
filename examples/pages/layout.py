'''
title: Layout
order_name: 2
'''
import velmora as vl

vl.text("Layout", tag="h2")
vl.text("Layout widgets are places: `with` one of them and the widgets made inside land there.", tag="p")

vl.divider()
vl.text("Columns and grid", tag="h4")
a, b, c = vl.columns(3)
for place, word in zip((a, b, c), ("left", "middle", "right")):
    with place:
        vl.text(f"The {word} column", tag="p")

cells = vl.grid(2, 3)
for i, cell in enumerate(cells):
    with cell:
        vl.tag(f"cell {i + 1}")

vl.divider()
vl.text("Tabs", tag="h4")
first, second, third = vl.tabs(["Overview", "Details", "More"])
with first:
    vl.text("The first tab's content.", tag="p")
with second:
    vl.text("Tabs keep every pane; only the chosen one shows.", tag="p")
with third:
    vl.button("A button in the third tab", onclick=lambda event: vl.message.info("From the third tab"))

vl.divider()
vl.text("Collapse", tag="h4")
folds = vl.collapse(items=["What is velmora?", "Where does my code run?"], accordion=True)
with folds.items[0].content:
    vl.text("A server-side UI framework: the page is built in Python.", tag="p")
with folds.items[1].content:
    vl.text("On the server; the browser only draws and reports events.", tag="p")

vl.divider()
vl.text("Card and panel", tag="h4")
left, right = vl.columns(2)
with left:
    card = vl.card(shadow="hover")
    with card.header:
        vl.text("A card", tag="b")
    with card:
        vl.text("Cards have a header slot and a body.", tag="p")
with right:
    with vl.panel(label="A panel"):
        vl.text("A panel frames its content under a label.", tag="p")

vl.divider()
vl.text("Panes and splitter", tag="h4")
for pane, text in zip(vl.panes(2, labels=["Pane A", "Pane B"]), ("framed", "side by side")):
    with pane:
        vl.text(f"Panes: {text}.", tag="p")

top, bottom = vl.splitter(2, height="120px")
with top:
    vl.text("Drag the bar between the two panels.", tag="p")
with bottom:
    vl.text("The other panel.", tag="p")

vl.divider()
vl.text("Carousel and space", tag="h4")
slides = vl.carousel(items=3, width="100%", height="140px")
for i, colour in enumerate(("#409eff", "#67c23a", "#e6a23c")):
    with slides.items[i]:
        vl.text(f"Slide {i + 1}", tag="h3", style=f"color: {colour}; padding-top: 40px;")

with vl.space():
    for word in ("one", "two", "three"):
        vl.button(word)
