"""What importing the main API binds, and where each name comes from."""
import subprocess
import sys
import textwrap

import pytest

import velmora as vl
import velmora.vl_ui as ui
from velmora import velstage as vs
from velmora.vl_core import main as core

ESC = "\x1b"


def test_aliases_and_process_objects():
    import asyncio
    assert vl.state is vl.State
    assert vl.template is vl.vuetify
    assert vs.loadvue is sys.modules["velmora.vl_core.vuetify"].loadvue
    assert vs.inner_context is sys.modules["velmora.vl_core.container"].inner_context
    assert isinstance(vs.message_queue, asyncio.Queue) and vs.message_queue.maxsize == 0
    from velmora.vl_core.utils import get_storage, LocalStorage, Event
    assert vs.storage is get_storage()
    assert isinstance(vs.localStorage(), LocalStorage)
    assert vs.localStorage() is not vs.localStorage()
    assert vs.Event is Event
    assert isinstance(vs.modules, vs.mymodules)
    assert vs.message is sys.modules["velmora.vl_api.message"].message


def test_star_import_gives_exactly_all():
    namespace = {}
    exec("from velmora.velstage import *", namespace)
    namespace.pop("__builtins__")
    assert vs.__all__ == ["send_message", "experimental_js", "exec_js", "eval_js", "loadvue"]
    assert set(namespace) == set(vs.__all__)


def test_one_module_under_both_names():
    import velstage as top
    assert top is vs
    assert top.message_queue is vs.message_queue


def test_package_exposes_the_main_api_and_the_widgets():
    for name in ("notify", "openpage", "sidebar", "thread", "message", "session", "text",
                 "print", "modules", "refresh"):
        assert getattr(vl, name) is getattr(vs, name), name
    for name in ui.WIDGET_NAMES:
        assert getattr(vs, name) is getattr(ui, name), name
    for name in ui.EXTRA_NAMES:
        assert getattr(vl, name) is getattr(ui, name), name
    assert len(ui.WIDGET_NAMES) == 65 == len(set(ui.WIDGET_NAMES))


def test_own_print_and_functions_override_the_star_import():
    from velmora.vl_core import utils
    assert vs.send_message is not utils.send_message
    assert vs.print is not print
    assert vs.print.__doc__.startswith("可控的打印函数，支持颜色输出，不受 verbose 控制")
    for colour in ("'red'", "'green'", "'yellow'", "'blue'", "'purple'", "'cyan'", "'white'"):
        assert colour in vs.print.__doc__


@pytest.mark.parametrize("kwargs,out", [
    ({}, f"{ESC}[92ma{ESC}[0m {ESC}[92m1{ESC}[0m\n"),
    ({"color": "orange"}, f"{ESC}[93ma{ESC}[0m {ESC}[93m1{ESC}[0m\n"),
    ({"color": "red", "sep": "|", "end": "!"}, f"{ESC}[91ma{ESC}[0m|{ESC}[91m1{ESC}[0m!"),
    ({"force_verbose": False}, ""),
])
def test_print_forces_output_by_default(capsys, kwargs, out):
    assert vs.print("a", 1, **kwargs) is None
    assert capsys.readouterr().out == out


def test_print_unforced_prints_in_verbose_mode(verbose, capsys):
    vs.print("x", force_verbose=False)
    assert capsys.readouterr().out == f"{ESC}[92mx{ESC}[0m\n"
    with pytest.raises(TypeError):
        vs.print("x", "green", color="red", bogus=1)  # bogus reaches the built-in print


def test_local_storage_doc():
    assert "创建一个 LocalStorage 实例" in vs.localStorage.__doc__
    assert "返回:" in vs.localStorage.__doc__ and "LocalStorage 实例" in vs.localStorage.__doc__


def _run(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, timeout=60)


def test_import_fails_without_pandas():
    proc = _run("""
        import sys
        sys.modules["pandas"] = None
        import velmora
    """)
    assert proc.returncode != 0
    assert "pandas" in proc.stderr


def test_widget_modules_importing_the_main_api_back_see_the_one_module():
    # a widget module that does `import velstage` at its own import (as the
    # image widget does) gets the module being initialised, holding what the
    # steps before the widget import bound
    proc = _run("""
        import importlib.abc, importlib.machinery, sys, types

        class FakeWidget(importlib.abc.MetaPathFinder, importlib.abc.Loader):
            def find_spec(self, name, path=None, target=None):
                if name == "velmora.vl_ui.alert":
                    return importlib.machinery.ModuleSpec(name, self)
            def create_module(self, found):
                return None
            def exec_module(self, module):
                import velstage
                module.seen = (velstage, hasattr(velstage, "localStorage"),
                               hasattr(velstage, "execute_func_with_error_handling"),
                               hasattr(velstage, "notify"), hasattr(velstage, "message_queue"))
                module.alert = lambda *a, **k: "fake alert"

        sys.meta_path.insert(0, FakeWidget())
        import velmora, velstage
        seen = sys.modules["velmora.vl_ui.alert"].seen
        assert seen[0] is velstage is velmora.velstage, seen
        assert seen[1:] == (True, True, False, False), seen
        assert velmora.alert() == "fake alert"
    """)
    assert proc.returncode == 0, proc.stderr


# --- the vl_ui package ----------------------------------------------------

def test_unbuilt_widget_names_raise_naming_the_widget():
    placeholders = [n for n in ui.WIDGET_NAMES if isinstance(getattr(ui, n), ui.NotBuilt)]
    for name in placeholders:
        with pytest.raises(NotImplementedError, match=f"widget '{name}'"):
            getattr(ui, name)("x")
        with pytest.raises(NotImplementedError, match=f"widget '{name}'"):
            getattr(ui, name).line()


@pytest.mark.parametrize("name, widget", [("select", "pickfield"), ("dropdown", "pickfield"),
                                          ("number_input", "digitfield"), ("color_picker", "huechooser"),
                                          ("dataframe", "table"), ("line_chart", "plot"), ("modal", "dialog"),
                                          ("session_state", "session")])
def test_a_name_from_another_vocabulary_points_at_the_widget_that_does_it(name, widget):
    with pytest.raises(AttributeError, match=rf"^module 'velmora' has no attribute '{name}': .*vl\.{widget}\b.*"
                                             rf"; help\(vl\.{widget}\) says more$") as caught:
        getattr(vl, name)
    assert caught.value.name == name
    assert getattr(vl, name, None) is None and not hasattr(vl, name)


def test_the_packages_help_names_only_what_it_has():
    import re
    named = re.findall(r"\bvl\.(\w+)", vl.__doc__)
    assert len(named) > 40 and [n for n in named if n != "NAME" and not hasattr(vl, n)] == []


def test_an_unknown_name_keeps_the_interpreters_own_suggestion():
    import traceback
    with pytest.raises(AttributeError) as caught:
        vl.buton  # noqa: B018
    assert str(caught.value) == "module 'velmora' has no attribute 'buton'"
    assert "Did you mean: 'button'?" in "".join(traceback.format_exception(caught.value))


def test_names_without_a_module_are_real_widgets(client):
    made = [vl.affix(), vl.audio("a.mp3"), vl.wave_audio(), vl.avatar(text="AB"), vl.dialog(),
            vl.empty(), vl.input(), vl.text_input("Name"), vl.textarea(), vl.link("home"),
            vl.row(), vl.col(cols=6), vl.center(), vl.text("hi"), vl.timer(5), vl.menu(["a"]),
            vl.chip("A"), vl.listitem("row"), vl.metric("Users", 5, "+2"), vl.plotly_chart(),
            vl.spacer()]
    assert [client.cm.components[w.id]["type"] for w in made] == ["vuetify"] * len(made)


def test_text_widget_follows_a_state_binding(client):
    s = vl.State(label="one")
    w = vl.text(s.label, tag="b", style="color:red", css_class="c")
    content = client.cm.components[w.id]["content"]
    assert content["template"] == ('<b :style="data.style" :class="data.css_class">'
                                   "{{ data.value }}</b>")
    assert content["options"]["data"] == {"value": "one", "style": "color:red", "css_class": "c"}
    s.label = "two"
    assert w._data["value"] == "two"
    with pytest.raises(ValueError):
        vl.text("x", tag="b onclick=x")


def test_input_keeps_the_browser_value_and_calls_back(client):
    from velmora.vl_core.utils import Event
    got = []
    w = vl.input(label="Name", value="a", onchange=got.append, eventData={"k": 1})
    handler = client.cm.components[w.id]["handlers"]["change"]
    handler(Event(value="typed", data={}))
    assert w._data["value"] == "typed"
    assert got[0].value == "typed" and got[0].data == {"k": 1}


@pytest.mark.parametrize("make", [
    lambda **kw: vl.input("Message", **kw),
    lambda **kw: vl.text_input("Message", **kw),
])
def test_input_tells_of_enter_only_when_asked(client, make):
    from velmora.vl_core.utils import Event
    sent, changed = [], []
    w = make(onchange=changed.append, onenter=sent.append, eventData={"room": 1})
    record = client.cm.components[w.id]
    assert "@keyup.enter=\"onserver('enter', data.value)\"" in record["content"]["template"]
    record["handlers"]["enter"](Event(value="hello", data={}))
    assert w._data["value"] == "hello"
    assert [(e.value, e.data) for e in sent] == [("hello", {"room": 1})] and changed == []
    plain = make(onchange=changed.append)
    record = client.cm.components[plain.id]
    assert "enter" not in record["content"]["template"] and set(record["handlers"]) == {"change"}


def test_menu_hands_the_chosen_item_and_ignores_bad_indexes(client):
    from velmora.vl_core.utils import Event
    got = []
    w = vl.menu(["a", "b"], onselect=got.append)
    handler = client.cm.components[w.id]["handlers"]["select"]
    for bad in ("9", "-1", "x", None):
        handler(Event(value=bad))
    handler(Event(value="1"))
    assert [e.value for e in got] == ["b"]
    assert w._data["active"] == "1"
