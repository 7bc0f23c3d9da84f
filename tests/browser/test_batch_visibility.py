"""In Chromium: what batch_process shows or hides stays so while the
widget's data changes (sent as the changed items, as the whole data or as a
whole record), until the record itself says otherwise (its style's display
or its own visible flag changes)."""
import pytest

from tests.browser.asking import settle

APP = r'''
import velmora as vl
from velmora.vl_core import main as core
from velmora.vl_core.utils import send_message

box = vl.vuetify('<div class="box">n={{ data.n }}</div>', data={"n": 0})
label = vl.text("label 0", css_class="label")
button = vl.button("button 0", css_class="target")
shy = vl.button("shy 0", css_class="shy", visible=False)  # made hidden
targets = {"box": box, "label": label, "button": button, "shy": shy}
counts = dict.fromkeys(targets, 0)


def change(name, whole=False):
    counts[name] += 1
    n = counts[name]
    if name == "box":
        box.n = n
    elif name == "label":
        label.value = f"label {n}"
    else:
        targets[name].label = f"{name} {n}"
    if whole:  # an option the tab does not hold yet: the record goes whole
        core.getcm().components[targets[name].id]["content"]["options"]["title"] = f"t{n}"


def told(event):
    """batch_process as the app may send it itself: no style rewritten."""
    action, name = event.value.split(":")
    ids = [targets[name].id]
    send_message("batch_process", {"show": ids if action == "show" else [], "hide": ids if action == "hide" else []})


def hide(event):
    vl.hide(targets[event.value])
    vl.batch_process()


def show(event):
    vl.show(targets[event.value])
    vl.batch_process()


def own_visible(event):
    name, flag = event.value.split(":")
    targets[name].visible = flag == "on"


for name, handler in [("told", told), ("hide", hide), ("show", show), ("own", own_visible),
                      ("change", lambda e: change(e.value)),
                      ("whole", lambda e: change(e.value, whole=True))]:
    vl.vuetify(f'<button class="{name}" \\@click="onserver(\'go\', $event.target.dataset.v)"></button>',
               handlers={"go": handler})
'''

# The element each target widget draws, and the text a data change gives it.
TARGETS = {
    "box": (".box", "n={n}"),
    "label": (".label", "label {n}"),
    "button": ("button.target", "button {n}"),
    "shy": ("button.shy", "shy {n}"),
}


@pytest.fixture(scope="module")
def server(tmp_path_factory, app_host):
    with app_host(tmp_path_factory.mktemp("batch_visibility"), APP) as running:
        yield running


@pytest.fixture
def tab(open_page):
    page = open_page("/")
    page.locator(".box").wait_for()
    return page


def ask(page, action, value):
    page.evaluate("([a, v]) => { const b = document.querySelector('button.' + a); b.dataset.v = v; b.click(); }",
                  [action, value])


def comes_to(page, name, state):
    page.locator(TARGETS[name][0]).first.wait_for(state=state)


def is_shown(page, name):
    return page.locator(TARGETS[name][0]).first.is_visible()


def changed(page, name, n, whole=False):
    """The widget's data changed; returns once the tab has it (drawn or held hidden)."""
    ask(page, "whole" if whole else "change", name)
    selector, text = TARGETS[name]
    page.wait_for_function("([s, t]) => [...document.querySelectorAll(s)].some(e => e.textContent.includes(t))",
                           arg=[selector, text.format(n=n)])
    settle(page)


@pytest.mark.parametrize("name, how, action, state", [
    ("box", "told", "hide", "hidden"),      # a command of the app's own: only the tab knows
    ("label", "told", "hide", "hidden"),
    ("button", "told", "hide", "hidden"),
    ("shy", "told", "show", "visible"),
    ("box", "vl", "hide", "hidden"),        # vl.hide: the record's style says so too
    ("button", "vl", "hide", "hidden"),
    ("shy", "vl", "show", "visible"),       # vl.show of a widget made hidden
])
def test_what_batch_process_did_stays_while_the_data_changes(tab, name, how, action, state):
    ask(tab, "told", f"{action}:{name}") if how == "told" else ask(tab, action, name)
    comes_to(tab, name, state)
    changed(tab, name, 1)  # the changed items
    assert is_shown(tab, name) == (state == "visible")
    changed(tab, name, 2, whole=True)  # the whole record, its display unchanged
    assert is_shown(tab, name) == (state == "visible")
    changed(tab, name, 3)
    assert is_shown(tab, name) == (state == "visible")
    assert tab.errors == []


def test_the_records_own_display_changing_has_the_last_word(tab):
    ask(tab, "told", "hide:button")
    comes_to(tab, "button", "hidden")
    ask(tab, "own", "button:off")  # the record's own flag changes: it is hidden by it now
    tab.wait_for_function("() => { const id = document.querySelector('button.target').id;"
                          " return velmora.store.records[id].content.options.data.visible === false; }")
    ask(tab, "own", "button:on")
    comes_to(tab, "button", "visible")
    ask(tab, "hide", "box")
    comes_to(tab, "box", "hidden")
    ask(tab, "show", "box")  # its style says block now: shown when sent again
    comes_to(tab, "box", "visible")
    changed(tab, "box", 1, whole=True)
    assert is_shown(tab, "box")
    assert tab.errors == []
