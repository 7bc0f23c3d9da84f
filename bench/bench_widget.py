"""The widget object's hot paths against their obvious baselines.

item write: `d[k] = v` on a widget data dictionary vs a plain dict.
attr write: `w.label = v` (stores the item and runs the push check) vs a plain
object's attribute store, with the push (update_cm) stubbed out and with the
in-process server's own push.
attr read: `w.label` (a data item through the attribute fallback) vs a plain
object's attribute read.
construct: `vuetify(template, **options)` vs building the same option, data
and content dictionaries by hand and registering them with the manager.
text: `vl.text(value)` (a label: the span template, its data and the widget)
vs the same call of the widget class written as a Python function; "text,
looked at" reads the label's id once (a label keeps its own attributes aside
until it is first looked at, so this row shows what the first look costs).
register: `props(getcm().add_component(kind, content=c, handlers=h))` (the
manager, the record and its handle) vs the same ten items as a dict display
stored in a plain table and a plain object holding it.
Prints nanoseconds per operation (best of a few runs) and the ratios.
"""
import importlib
import os
import sys
import timeit

# Idle BLAS worker threads (pulled in by the data libraries) spin and skew timings.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import velmora  # noqa: E402,F401
from velmora.vl_core import main as core  # noqa: E402

vmod = importlib.import_module("velmora.vl_core.vuetify")
vuetify, AutoUpdateDict, props = vmod.vuetify, vmod.AutoUpdateDict, vmod.props

core.new_client("bench")
core.ctx_clientid.set("bench")
manager = core.getcm()


class Plain:
    pass


def best(stmt, number, env, repeat=5):
    t = min(timeit.Timer(stmt, globals=env).repeat(repeat, number))
    return t / number * 1e9


def row(name, ours, base):
    print(f"{name:<28} {ours:8.1f} ns  baseline {base:8.1f} ns  ratio {ours / base:5.2f}")


def bench_item_write():
    env = {"d": AutoUpdateDict(None, {"k": 0}), "p": {"k": 0}}
    row("item write", best("d['k'] = 1", 200_000, env), best("p['k'] = 1", 200_000, env))


def bench_attr_write():
    w = vuetify("<b/>", label="x")
    p = Plain()
    p.label = "x"
    env = {"w": w, "p": p}
    real = vmod.update_cm
    vmod.update_cm = lambda cid: None
    try:
        row("attr write (push stubbed)", best("w.label = 1", 100_000, env), best("p.label = 1", 100_000, env))
    finally:
        vmod.update_cm = real
    manager.pushes.clear()
    row("attr write (server push)", best("w.label = 1", 10_000, env), best("p.label = 1", 10_000, env))
    manager.pushes.clear()


def bench_attr_read():
    w = vuetify("<b/>", label="x")
    w.value  # flush the construction mark
    p = Plain()
    p.label = "x"
    env = {"w": w, "p": p}
    row("attr read (data item)", best("w.label", 200_000, env), best("p.label", 200_000, env))


def by_hand(template, **kwargs):
    data = dict(kwargs.get("data", {}))
    for key, value in kwargs.items():
        if key not in ("data", "bind", "handlers", "with_context", "visible", "class_"):
            data[key] = value
    kwargs["data"] = data
    kwargs["visible"] = kwargs.get("visible", True)
    record = manager.add_component("vuetify", content={"template": template, "options": kwargs},
                                   handlers=kwargs.get("handlers"))
    return props(record), record["id"]


def bench_construct():
    env = {"vuetify": vuetify, "by_hand": by_hand, "h": {"click": print}}
    stmt = "vuetify('<b/>', label='L', data={'n': 1}, handlers=h, size=3)"
    hand = "by_hand('<b/>', label='L', data={'n': 1}, handlers=h, size=3)"
    ours = best(stmt, 20_000, env)
    manager.components.clear()
    base = best(hand, 20_000, env)
    manager.components.clear()
    row("construct", ours, base)


SPAN = '<span :style="data.style" :class="data.css_class">{{ data.value }}</span>'


def text_in_python(value, tag=None, style="", css_class="", **kwargs):
    data = {"value": value, "style": style if style is not None else "",
            "css_class": css_class if css_class is not None else ""}
    return vuetify(SPAN, data=data, with_context=False, **kwargs)


def bench_text():
    env = {"text": velmora.text, "text_in_python": text_in_python}
    ours = best("text('label')", 20_000, env)
    manager.components.clear()
    base = best("text_in_python('label')", 20_000, env)
    manager.components.clear()
    row("text", ours, base)
    ours = best("text('label').id", 20_000, env)
    manager.components.clear()
    base = best("text_in_python('label').id", 20_000, env)
    manager.components.clear()
    row("text, looked at", ours, base)


class Handle:
    __slots__ = ("resource", "id")

    def __init__(self, record):
        self.resource = record
        self.id = record["id"]


def plain_register(table, n, kind, content, handlers):
    cid = f"vl{n}"
    record = {"id": cid, "type": kind, "page": "main", "content": content, "handlers": handlers,
              "initial_data": None, "sent": False, "parent": None, "conditioner": None, "options": {}}
    table[cid] = record
    return Handle(record)


def bench_register():
    import itertools
    env = {"props": props, "getcm": core.getcm, "plain_register": plain_register, "table": {},
           "n": itertools.count().__next__, "c": {}, "h": {}}
    ours = best("props(getcm().add_component('vuetify', content=c, handlers=h))", 20_000, env)
    manager.components.clear()
    base = best("plain_register(table, n(), 'vuetify', c, h)", 20_000, env)
    row("register", ours, base)


if __name__ == "__main__":
    bench_item_write()
    bench_attr_write()
    bench_attr_read()
    bench_construct()
    bench_text()
    bench_register()
