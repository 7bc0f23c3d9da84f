"""The input widgets' factories and handlers against their obvious baselines.

construct: each factory against a bare `vuetify(template, data=...)` with a
data dictionary of the same size (what is left is the factory's own work:
option reading, normalisation, closures, attached methods).
handler: a click, change or select event run through the widget's handler
closure (store, handle_event_data, callback) against calling
handle_event_data and the callback from a plain Python function.
Prints microseconds per operation (best of a few runs) and the ratios.
"""
import importlib
import os
import sys
import timeit

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import velmora  # noqa: E402,F401
from velmora.vl_core import main as core  # noqa: E402
from velmora.vl_core.utils import Event, handle_event_data  # noqa: E402

vuetify = importlib.import_module("velmora.vl_core.vuetify").vuetify
button_mod = importlib.import_module("velmora.vl_ui.button")
pickfield = importlib.import_module("velmora.vl_ui.pickfield").pickfield
checkbox_mod = importlib.import_module("velmora.vl_ui.checkbox")

core.new_client("bench")
core.ctx_clientid.set("bench")
manager = core.getcm()


def best(stmt, number, env, repeat=5):
    manager.components.clear()
    t = min(timeit.Timer(stmt, globals=env).repeat(repeat, number))
    manager.components.clear()
    return t / number * 1e6


def row(name, ours, base):
    print(f"{name:<34} {ours:8.2f} us  baseline {base:8.2f} us  ratio {ours / base:5.2f}")


def cb(value):
    return None


def bench_construct():
    items = [("Apple", "a"), ("Pear", "p"), ("Plum", "u")]
    env = {"button": button_mod.button, "pickfield": pickfield, "checkboxes": checkbox_mod.checkboxes,
           "button_toggle": button_mod.button_toggle, "vuetify": vuetify, "cb": cb, "items": items,
           "d7": {k: 0 for k in range(7)}, "d10": {k: 0 for k in range(10)}, "d5": {k: 0 for k in range(5)}}
    n = 2_000
    base7 = best("vuetify('<b></b>', data=dict(d7), handlers={'click': cb}, with_context=False)", n, env)
    row("button('Go', onclick=cb)", best("button('Go', onclick=cb)", n, env), base7)
    base10 = best("vuetify('<b></b>', data=dict(d10), handlers={'a': cb, 'b': cb})", n, env)
    row("pickfield(pairs, onchange=cb)", best("pickfield(items, onchange=cb)", n, env), base10)
    base5 = best("vuetify('<b></b>', data=dict(d5), handlers={'onchange': cb})", n, env)
    row("checkboxes(pairs, onchange=cb)", best("checkboxes(items, onchange=cb)", n, env), base5)
    row("button_toggle(pairs, onchange=cb)", best("button_toggle(items, 'a', cb)", n, env),
        best("vuetify('<b></b>', data={'text': 'a', 'items': items}, handlers={'change': cb}, with_context=False)",
             n, env))


def plain_click(event, event_data=None, callback=cb):
    callback(handle_event_data(event, event_data))


def plain_store_click(widget, event, event_data=None, callback=cb):
    widget._data["value"] = event.value
    callback(handle_event_data(event, event_data))


def bench_handlers():
    b = button_mod.button("Go", onclick=cb)
    p = pickfield([("Apple", "a"), ("Pear", "p")], onchange=cb)
    c = checkbox_mod.checkbox("ok", onchange=cb)
    env = {"click": manager.components[b.id]["handlers"]["click"],
           "change": manager.components[p.id]["handlers"]["onchange"],
           "check": manager.components[c.id]["handlers"]["onchange"],
           "ev": Event(value="p", data={}), "plain_click": plain_click, "plain_store_click": plain_store_click,
           "w": c}
    n = 50_000
    manager_components = dict(manager.components)
    t_click = min(timeit.Timer("click(ev)", globals=env).repeat(5, n)) / n * 1e6
    t_plain = min(timeit.Timer("plain_click(ev)", globals=env).repeat(5, n)) / n * 1e6
    row("button click handler", t_click, t_plain)
    t_check = min(timeit.Timer("check(ev)", globals=env).repeat(5, n)) / n * 1e6
    t_store = min(timeit.Timer("plain_store_click(w, ev)", globals=env).repeat(5, n)) / n * 1e6
    row("checkbox change handler", t_check, t_store)
    t_change = min(timeit.Timer("change(ev)", globals=env).repeat(5, n)) / n * 1e6
    row("pickfield change (+ value label)", t_change, t_store)
    manager.components.update(manager_components)


if __name__ == "__main__":
    bench_construct()
    bench_handlers()
