'''
title: Messages
order_name: 6
'''
import time

import velmora as vl

vl.text("Messages", tag="h2")
vl.text("Toasts, notifications and a modal box, all sent from Python.", tag="p")
answer = vl.text("No answer yet.", tag="p", css_class="messages-answer")

vl.text("Toasts", tag="h4")
with vl.space():
    vl.button("Info", onclick=lambda event: vl.message("Just so you know"))
    vl.button("Success", type="success", onclick=lambda event: vl.message.success("It worked"))
    vl.button("Warning", type="warning", onclick=lambda event: vl.message.warning("Look out"))
    vl.button("Error", type="danger", onclick=lambda event: vl.message.error("Something failed"))
    vl.button("Close all", onclick=lambda event: vl.message.closeAll())

vl.text("Notifications", tag="h4")
with vl.space():
    vl.button("Notify", type="primary",
              onclick=lambda event: vl.notify("Hello", "A notification in the corner", type="info"))
    vl.button("Bottom left", onclick=lambda event: vl.notify("Down here", "Placed bottom left",
                                                             type="success", position="bottom-left"))


def answered(event):
    answer.value = f"The modal box answered: {event.value!r}"


vl.text("Modal boxes", tag="h4")
with vl.space():
    vl.button("Alert", onclick=lambda event: vl.modalnote("Note", "Something to read.", "alert", answered))
    vl.button("Confirm", type="primary",
              onclick=lambda event: vl.modalnote("Sure?", "Really do it?", "confirm", answered))
    vl.button("Prompt", onclick=lambda event: vl.modalnote("Name", "What is your name?", "prompt", answered))

# A handler that takes a while: each step it assigns reaches the bar at once
# (a plain function runs on a worker thread; `async def` with `await
# asyncio.sleep` works the same way on the event loop).
vl.text("Progress", tag="h4")
bar = vl.progress(0, label="Long work")


def long_work(event):
    for step in range(1, 11):
        time.sleep(0.2)
        bar.value = step * 10
    vl.message.success("Done")


vl.button("Start the long work", onclick=long_work)
