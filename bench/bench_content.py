"""Content widgets: markdown with slots, write, a chart through the chart
helper, and icons, against the same steps written in plain Python.

    .venv/bin/python bench/bench_content.py [--quick]
"""
import importlib
import os
import re
import sys
import textwrap

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

import velmora  # noqa: E402,F401
from velmora.vl_core import main as core  # noqa: E402
from _timing import best_on_empty_manager as best  # noqa: E402
from velmora.vl_core.component import props  # noqa: E402
from velmora.vl_core.container import inner_context  # noqa: E402

markdown = importlib.import_module("velmora.vl_ui.markdown").markdown
write = importlib.import_module("velmora.vl_ui.write").write
plot = importlib.import_module("velmora.vl_ui.plot").plot
icon = importlib.import_module("velmora.vl_ui.icon").icon

QUICK = "--quick" in sys.argv
N = 2_000 if QUICK else 20_000

TEXT = ("# Report\n\nThe total is {slot#total} and the trend {slot#trend#hover me}.\n\n"
        "```python\nprint('{slot}')\n```\n\n- first {slot}\n- second {slot}\n")

CODE = re.compile(r"(```[\s\S]*?```)")
NAMED = re.compile(r"\{slot#([^#\}]*)#?(.*?)\}")
SPAN = re.compile(r"<span\s+id\s*=\s*[\"\']([^\"\']+)[\"\']\s*>\s*</span>")


def python_markdown(text, **kwargs):
    """The markdown widget's steps in plain Python, for comparison."""
    class_name = kwargs.pop("className", None)
    options = dict(kwargs)
    if class_name:
        options["className"] = class_name
    ids, counter = [], [0]

    def named(m):
        sid = m.group(1)
        if not sid:
            sid = f"slot_{counter[0]}"
            counter[0] += 1
        ids.append(sid)
        tip = m.group(2)
        if tip:
            return f'<span class="slot-container" id="{sid}" data-tip="{tip}"></span>'
        return f'<span class="slot-container" id="{sid}"></span>'

    parts = CODE.split(text)
    for i in range(0, len(parts), 2):
        piece = NAMED.sub(named, parts[i])
        while "{slot}" in piece:
            sid = f"slot_{counter[0]}"
            counter[0] += 1
            piece = piece.replace("{slot}", f'<span id="{sid}"></span>', 1)
            ids.append(sid)
        parts[i] = piece
    text = "".join(parts)
    for sid in SPAN.findall(text):
        if sid and sid not in ids:
            ids.append(sid)
    res = core.getcm().add_component("markdown", {"markdown": text, "options": options}, None)
    obj = props(res)
    refs, by_id = [], {}
    for sid in ids:
        ctx = inner_context(res["id"], sid, sid, owner="markdown")
        by_id[sid] = ctx
        refs.append(ctx)

    def slot(id=None, index=None):
        return by_id.get(id)

    obj.slot = obj.container = slot
    obj.__getitem__ = lambda key: slot(key)
    if refs:
        obj.containers = refs
    return obj


def python_write(*args, **kwargs):
    out = ""
    for a in args:
        v = str(a) if isinstance(a, (list, tuple, int)) else str(a) + "\u200b" if isinstance(a, dict) else a
        if isinstance(v, str):
            v = textwrap.dedent(v)
        out += " " + str(v)
    return python_markdown(out, **kwargs)


def python_echarts(option=None, width="100%", height="400px", border=True, handlers=None, **kwargs):
    """The chart widget's steps in plain Python: content, registration, a handle class per call."""
    if option is None:
        option = {}
    res = core.getcm().add_component("echarts", content={"option": option, "width": width, "height": height,
                                                         "border": border}, handlers=handlers, **kwargs)

    def content_of(self):
        return core.getcm().components[self.id]["content"]

    class myprops(props):
        def __init__(self, res):
            super().__init__(res)

        @property
        def option(self):
            return content_of(self)["option"]

        @option.setter
        def option(self, value):
            content_of(self)["option"] = value
            self.update_cm()

        @property
        def width(self):
            return content_of(self)["width"]

        @width.setter
        def width(self, value):
            content_of(self)["width"] = value
            self.update_cm()

        @property
        def height(self):
            return content_of(self)["height"]

        @height.setter
        def height(self, value):
            content_of(self)["height"] = value
            self.update_cm()

        @property
        def border(self):
            return content_of(self)["border"]

        @border.setter
        def border(self, value):
            content_of(self)["border"] = value
            self.update_cm()

        def update_option(self, option):
            self.option = option

        def resize(self):
            pass

        def clear(self):
            pass

        def on_click(self, handler):
            pass

    return myprops(res)


def python_line(x=None, y=None, data=None, x_label=None, y_label=None, title=None, color=None, width="800px",
                height="400px", smooth=False, grid=True, legend=True):
    if isinstance(data, dict):
        x, y = list(data.keys()), list(data.values())
    option = {
        "title": {"text": title, "left": "center"} if title else {},
        "tooltip": {"trigger": "axis"},
        "legend": {"data": ["数据"], "bottom": "0"} if legend else {"show": False},
        "xAxis": {"type": "category", "data": x, "name": x_label},
        "yAxis": {"type": "value", "name": y_label},
        "grid": {"show": grid},
        "series": [{"name": "数据", "type": "line", "data": y, "smooth": smooth,
                    "lineStyle": {"color": color} if color else {}}],
    }
    return python_echarts(option=option, width=width, height=height)


def report(name, ours, baseline, label):
    print(f"{name:<34} {ours / N * 1e6:8.2f} us/call   {label} {baseline / N * 1e6:8.2f} us   ratio {ours / baseline:5.2f}")


def main():
    core.getcm()
    assert python_markdown(TEXT).resource["content"] == markdown(TEXT).resource["content"]
    report("markdown(text with 5 slots)", best(lambda: [markdown(TEXT) for _ in range(N)]),
           best(lambda: [python_markdown(TEXT) for _ in range(N)]), "plain Python")
    report("markdown('plain text')", best(lambda: [markdown("plain text") for _ in range(N)]),
           best(lambda: [python_markdown("plain text") for _ in range(N)]), "plain Python")
    report("write('a', 1, [2], {'k': 3})", best(lambda: [write("a", 1, [2], {"k": 3}) for _ in range(N)]),
           best(lambda: [python_write("a", 1, [2], {"k": 3}) for _ in range(N)]), "plain Python")
    data = {i: i * i for i in range(50)}
    report("plot.line(data=50 points)", best(lambda: [plot.line(data=data) for _ in range(N)]),
           best(lambda: [python_line(data=data) for _ in range(N)]), "plain Python")
    report("icon('circle-check')", best(lambda: [icon("circle-check") for _ in range(N)]),
           best(lambda: [icon("bi-house") for _ in range(N)]), "bootstrap icon")


if __name__ == "__main__":
    main()
