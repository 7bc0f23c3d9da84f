"""Layout widgets: building a slot container and routing widgets through its
slots, against the same steps written in plain Python (template text,
widget object, one slot context per column) and a bare widget object.

    .venv/bin/python bench/bench_layout.py [--quick]
"""
import os
import sys
import uuid

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

import velmora  # noqa: E402,F401
from velmora.vl_core import main as core  # noqa: E402
from _timing import best_on_empty_manager as best  # noqa: E402
from velmora.vl_core.container import inner_context  # noqa: E402
from velmora.vl_core.vuetify import vuetify  # noqa: E402
from velmora.vl_ui.collapse import collapse  # noqa: E402
from velmora.vl_ui.columns import columns  # noqa: E402
from velmora.vl_ui.grid import grid  # noqa: E402

QUICK = "--quick" in sys.argv
N = 2_000 if QUICK else 20_000


def python_columns(cols=3, border=True, align="top", justify="start", gutter=20):
    widths = [24 // cols] * cols
    for i in range(24 % cols):
        widths[i] += 1
    prefix = str(uuid.uuid4())[:8]
    ids, body = [], ""
    for i, w in enumerate(widths):
        sid = f"{prefix}-column-{i}"
        ids.append(sid)
        body += (f'<el-col :span="{w}" :xs="24" class="mycol is-guttered" style="min-width:0; position: relative;">'
                 f'<div id="{sid}" class="col-container" data-align="{align}" '
                 f'style="height:100%; position: relative;"></div></el-col>')
    style = "border: 1px solid #dcdfe6; border-radius: 4px; padding: 16px;" if border else ""
    tpl = (f'<div class="column-container" data-show-divider="false" data-border="{"true" if border else "false"}" '
           f'style="{style}"><el-row type="flex" justify="{justify}" :gutter="{gutter}">{body}</el-row></div>')
    w = vuetify(tpl, data={"align": align, "justify": justify, "show_divider": False, "border": border, "_css": ""})
    return [inner_context(w.id, sid, sid) for sid in ids]


def report(name, ours, baseline, label):
    print(f"{name:<34} {ours / N * 1e6:8.2f} us/call   {label} {baseline / N * 1e6:8.2f} us   ratio {ours / baseline:5.2f}")


def main():
    core.getcm()
    bare = best(lambda: [vuetify("<div></div>", data={}) for _ in range(N)])
    native = best(lambda: [columns(3) for _ in range(N)])
    python = best(lambda: [python_columns(3) for _ in range(N)])
    report("columns(3)", native, python, "plain Python")
    report("columns(3) vs one bare widget", native, bare, "bare widget")
    report("grid(2, 3)", best(lambda: [grid(2, 3) for _ in range(N)]), bare, "bare widget")
    report("collapse(items=[a, b, c])", best(lambda: [collapse(items=["a", "b", "c"]) for _ in range(N)]), bare,
           "bare widget")

    ctx = columns(2)[0]

    def route():
        for _ in range(N):
            with ctx:
                vuetify("<b></b>")

    def route_bare():
        for _ in range(N):
            vuetify("<b></b>")

    report("with slot: one widget", best(route), best(route_bare), "no slot")


if __name__ == "__main__":
    main()
