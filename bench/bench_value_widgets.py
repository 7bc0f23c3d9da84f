"""The value widgets (slider, radio, rowpicker, digitfield, switch, rate,
upload, huechooser) against their obvious baselines, measured the same way as
bench_input_widgets.

construct: each factory against a bare `vuetify(template, data=...)` with a
data dictionary of the same size and one handler.
handler: one browser event through the widget's handler against a plain
Python function doing the same store and callback.
"""
import importlib
import timeit

from bench_input_widgets import Event, best, cb, handle_event_data, manager, row, vuetify


def factory(name):
    return getattr(importlib.import_module(f"velmora.vl_ui.{name}"), name)


CALLS = {  # statement -> data size of its widget
    "slider('Level', width=300, onchange=cb)": 16,
    "radio(['a', 'b', 'c'], 'a', onchange=cb)": 5,
    "rowpicker(rows, 'Rows', onchange=cb)": 7,
    "digitfield(step=0.25, onchange=cb)": 15,
    "switch(active_color='#13ce66', width=60, onchange=cb)": 8,
    "rate(onchange=cb)": 14,
    "upload(drag=True, onsuccess=cb)": 4,
    "huechooser(color='#fff', onchange=cb)": 4,
}


def bench_construct():
    env = {name: factory(name) for name in
           ("slider", "radio", "rowpicker", "digitfield", "switch", "rate", "upload", "huechooser")}
    env.update(cb=cb, vuetify=vuetify, rows=[{"text": "a"}, {"text": "b"}], sizes={})
    n = 2_000
    for stmt, size in CALLS.items():
        env["d"] = {k: 0 for k in range(size)}
        base = best("vuetify('<b></b>', data=dict(d), handlers={'onchange': cb})", n, env)
        row(stmt.split("(")[0], best(stmt, n, env), base)


def plain_raw(widget, event, callback=cb):
    widget._data["value"] = event.value
    callback(event)


def plain_result(widget, event, event_data=None, callback=cb):
    r = handle_event_data(event, event_data)
    widget.data["value"] = r.value
    callback(r)


def plain_row(widget, items, event, event_data=None, callback=cb):
    ind = event.value["id"]
    event.index, event.value = ind, items[ind]["text"]
    widget.value = event.value
    widget.index = ind
    callback(handle_event_data(event, event_data))


def handler_of(w, key):
    return manager.components[w.id]["handlers"][key]


def bench_handlers():
    rows = [{"text": "a"}, {"text": "b"}]
    s, sw, rp = factory("slider")(onchange=cb), factory("switch")(onchange=cb), factory("rowpicker")(rows, onchange=cb)
    plain = vuetify("<b></b>", data={"value": 0})
    env = {"slider": handler_of(s, "onchange"), "switch": handler_of(sw, "onchange"),
           "rowpicker": handler_of(rp, "mychange"), "plain_raw": plain_raw, "plain_result": plain_result,
           "plain_row": plain_row, "w": plain, "rows": rows, "Event": Event}
    n = 20_000
    kept = dict(manager.components)

    def per_call(stmt):
        return min(timeit.Timer(stmt, globals=env).repeat(5, n)) / n * 1e6

    row("switch change handler", per_call("switch(Event(value=True))"), per_call("plain_raw(w, Event(value=True))"))
    row("slider change handler", per_call("slider(Event(value=3))"), per_call("plain_result(w, Event(value=3))"))
    row("rowpicker select (two pushes)", per_call("rowpicker(Event(value={'id': 1}))"),
        per_call("plain_row(w, rows, Event(value={'id': 1}))"))
    manager.components.update(kept)


if __name__ == "__main__":
    import contextlib
    import io
    bench_construct()
    with contextlib.redirect_stdout(io.StringIO()) as out:  # the row handler prints each selection
        bench_handlers()
    print("\n".join(line for line in out.getvalue().splitlines() if "us  baseline" in line))
