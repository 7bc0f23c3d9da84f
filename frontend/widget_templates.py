"""The templates the package's own widgets draw with, for the front end's
build: it compiles them ahead (build.mjs), so that a page of the package's
widgets does not wait for the template compiler in the browser. An app's own
templates, and any text not in the list, are still compiled in the browser.

The widgets make their templates in the native modules; this script makes
each widget once, as an app would (in a client of its own, in process), and
keeps the distinct template texts in src/widget-templates.json.

    python frontend/widget_templates.py          # writes the list
    python frontend/widget_templates.py --check  # exit status 1 when the list is not current
"""
import json
import os
import sys
import warnings

HERE = os.path.dirname(os.path.abspath(__file__))
LIST = os.path.join(HERE, "src", "widget-templates.json")

# (widget, positional arguments, keyword arguments): each widget as a page
# usually makes it; the text's tags and a few common options draw with
# templates of their own.
TEXT_TAGS = ("div", "p", "span", "h1", "h2", "h3", "h4", "h5", "h6", "label", "b", "strong", "small", "pre", "code")
WIDGETS = [
    *[("text", ("x",), {"tag": tag}) for tag in TEXT_TAGS],
    ("text", ("x",), {}),
    ("button", ("x",), {}),
    ("input", (), {}), ("text_input", (), {}), ("textarea", (), {}),
    ("slider", (), {}), ("pickfield", (["a", "b"],), {}), ("pickfield", (["a", "b"],), {"multiple": True}),
    ("checkbox", (), {}), ("checkboxes", (["a", "b"],), {}), ("switch", (), {}), ("radio", (["a", "b"],), {}),
    ("rate", (), {}), ("digitfield", (), {}), ("huechooser", (), {}), ("date_input", (), {}), ("upload", (), {}),
    ("table", ([{"a": 1}],), {}), ("rowpicker", ([{"a": 1}],), {}),
    ("row", (), {}), ("col", (), {}), ("spacer", (), {}), ("columns", (), {}), ("grid", (), {}),
    ("container", (), {}), ("center", (), {}), ("section", (), {}), ("group", (), {}), ("card", (), {}),
    ("panel", (), {}), ("panes", (), {}), ("tabs", (["a", "b"],), {}), ("collapse", (), {}),
    ("dialog", (), {}), ("button_group", (), {}), ("button_toggle", (), {}), ("affix", (), {}),
    ("alert", ("x",), {}), ("badge", (), {}), ("tag", ("x",), {}), ("chip", ("x",), {}), ("divider", (), {}),
    ("empty", (), {}), ("link", ("x",), {}), ("listitem", ("x",), {}), ("icon", ("x",), {}),
    ("icon_with_bg", ("x",), {}), ("image", (), {}), ("avatar", (), {}), ("progress", (), {}), ("metric", (), {}),
    ("descriptions", (), {}), ("breadcrumb", (), {}), ("anchor", ("x",), {}), ("anchor_point", ("x",), {}),
    ("carousel", (), {}), ("menu", (), {}), ("timer", (), {}), ("yesnotip", (), {}), ("ledgeralt", (), {}),
    ("audio", (), {}), ("wave_audio", (), {}), ("plotly_chart", (), {}), ("splitter", (), {}),
]


class _Socket:
    async def send_text(self, text):
        pass

    async def send_bytes(self, data):
        pass


def made_by(manager, widget, args, kwargs):
    """The templates of the records one call of ``widget`` made."""
    before = set(manager.components)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        widget(*args, **kwargs)
    made = set()
    for key in set(manager.components) - before:
        record = manager.components[key]
        content = record.get("content") if isinstance(record, dict) else None
        template = content.get("template") if isinstance(content, dict) else None
        if record.get("type") == "vuetify" and isinstance(template, str) and template.strip():
            made.add(template)
    return made


def collect():
    sys.path.insert(0, os.path.dirname(HERE))
    import velmora as vl
    from velmora.vl_core import main as core

    client = "widget-templates"
    core.new_client(client, _Socket())
    core.ctx_clientid.set(client)
    core.context_page.set("main")
    manager = core.cm_pools[client]
    found, failed = set(), []
    for name, args, kwargs in WIDGETS:
        try:
            # made twice, the second time with other texts: a template that differs from one making to
            # the next (ids made per widget, the caller's text written into it) never matches a page
            widget = getattr(vl, name)
            first = made_by(manager, widget, args, kwargs)
            again = made_by(manager, widget, tuple("y" if a == "x" else a for a in args), kwargs)
        except Exception as e:  # a widget that cannot be made so is left out, and said
            failed.append(f"{name}: {type(e).__name__}: {e}")
            continue
        found |= first & again
    core.drop_client(client)
    return sorted(found), failed


def main():
    templates, failed = collect()
    for line in failed:
        print("widget_templates.py: not made:", line, file=sys.stderr)
    text = json.dumps(templates, indent=0, ensure_ascii=False) + "\n"
    if "--check" in sys.argv[1:]:
        with open(LIST, encoding="utf-8") as f:
            if f.read() != text:
                sys.exit(f"{os.path.relpath(LIST)} is not what the widgets make now: "
                         "run python frontend/widget_templates.py")
        return
    with open(LIST, "w", encoding="utf-8") as f:
        f.write(text)
    print(f"{len(templates)} templates in {os.path.relpath(LIST)}")


if __name__ == "__main__":
    main()
