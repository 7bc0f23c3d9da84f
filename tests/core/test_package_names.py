"""The core package exists once whichever name reaches it, and keeps the
names it passes on (the class `vuetify`, not the module of that name)."""
import os
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

CHECK = """
import sys
{first}
import velmora
from vl_core import vuetify, inner_context, loadvue
import vl_core.vuetify, vl_core.container
core = sys.modules["velmora.vl_core"]
assert core is velmora.vl_core is sys.modules["vl_core"], "one package object"
assert isinstance(vuetify, type) and vuetify.__name__ == "vuetify" and core.vuetify is vuetify
assert sys.modules["vl_core.vuetify"] is sys.modules["velmora.vl_core.vuetify"]
assert sys.modules["velmora.vl_core.vuetify"].__file__.endswith(".so")
assert inner_context.__module__ == "velmora.vl_core.container"
"""


@pytest.mark.parametrize("first", ["", "import velmora.vl_core.vuetify", "import velmora.vl_core.container",
                                   "import velmora.vl_core.stepflow"])
def test_core_package_is_one_object_with_its_own_names(first):
    env = dict(os.environ, PYTHONPATH=ROOT)
    run = subprocess.run([sys.executable, "-c", CHECK.format(first=first)], env=env, cwd=ROOT, capture_output=True,
                         text=True, timeout=120)
    assert run.returncode == 0, run.stderr



# A module read at call time, the attribute its function reads, the call.
READERS = [
    ("velmora.vl_ui.button", "vuetify", "mod.button('x')"),
    ("velmora.vl_ui.sonicast", "convertPath2Url", "mod.sonicast('a.mp3')"),
    ("velmora.vl_ui.markdown", "getcm", "mod.markdown('a')"),
    ("velmora.vl_ui.table", "vuetify", "mod.table([])"),
    ("velmora.vl_core.vuetify", "getcm", "mod.vuetify('<div></div>')"),
    ("velmora.vl_core.vuetify", "props", "mod.vuetify('<div></div>')"),
    ("velmora.vl_core.vuetify", "getcm", "mod.loadvue('<div></div>')"),
    ("velmora.vl_core.legacywrap", "getcm", "mod.vuetify('<div></div>')"),
    ("velmora.vl_core.legacywrap", "update_cm", "mod.vuetify('<div></div>').data = {'a': 2}"),
]

REPLACED = """
class Marker(Exception):
    pass

def replaced(*args, **kwargs):
    raise Marker
"""

READS_REPLACED = """
try:
    {call}
except Marker:
    pass
else:
    raise SystemExit("the module's functions read another copy's namespace")
"""

SECOND_COPY = """
import importlib, importlib.util
import velmora
mod = importlib.import_module({name!r})
setattr(mod, {attr!r}, replaced)
found = importlib.util.find_spec({name!r})
copy = importlib.util.module_from_spec(found)
found.loader.exec_module(copy)
assert getattr(copy, {attr!r}) is not replaced, "the copy is set up in its own namespace"
"""

IMPORTED_AGAIN = """
import importlib, sys
import velmora
old = importlib.import_module({name!r})
del sys.modules[{name!r}]
mod = importlib.import_module({name!r})
assert mod is not old
setattr(mod, {attr!r}, replaced)
"""


# the same library imported a second time under the name without the package
# prefix, past the finder that would give the imported module
SECOND_NAME = """
import importlib, importlib.util, sys
import velmora
mod = importlib.import_module({name!r})
setattr(mod, {attr!r}, replaced)
other = {name!r}.removeprefix("velmora.")
found = importlib.util.spec_from_file_location(other, mod.__file__)
copy = importlib.util.module_from_spec(found)
sys.modules[other] = copy
found.loader.exec_module(copy)
assert copy is not mod and getattr(copy, {attr!r}) is not replaced
"""


def run_script(script):
    env = dict(os.environ, PYTHONPATH=ROOT)
    run = subprocess.run([sys.executable, "-c", script], env=env, cwd=ROOT, capture_output=True, text=True,
                         timeout=120)
    assert run.returncode == 0, run.stderr


@pytest.mark.parametrize("name, attr, call", READERS)
@pytest.mark.parametrize("setup", [SECOND_COPY, IMPORTED_AGAIN, SECOND_NAME],
                         ids=["copy beside", "imported again", "second name"])
def test_functions_read_the_namespace_import_gives(setup, name, attr, call):
    # a copy executed beside the imported module, or imported under a second
    # name, neither rebinds nor overwrites what its functions read (a
    # replaced attribute stays); one imported again under the name is the one
    # read from then on
    run_script(REPLACED + setup.format(name=name, attr=attr) + READS_REPLACED.format(call=call))


# Both copies of a widget module in use: each one's widgets keep data of its
# own class, and each class's methods accept its own objects.
BOTH_COPIES = """
import importlib, importlib.util
import velmora
mod = importlib.import_module({name!r})
found = importlib.util.find_spec({name!r})
copy = importlib.util.module_from_spec(found)
found.loader.exec_module(copy)
assert copy.vuetify is not mod.vuetify and copy.AutoUpdateDict is not mod.AutoUpdateDict
for m in (mod, copy):
    d = m.AutoUpdateDict(None, {{"a": 1}})
    d.update(b=2)
    assert dict(d) == {{"a": 1, "b": 2}}
    w = m.vuetify("<div></div>", data={{"a": 1}})
    assert type(w._data) is m.AutoUpdateDict, (m.__name__, type(w._data))
    w._data.update(value=3)
    assert w.value == 3
"""


@pytest.mark.parametrize("name", ["velmora.vl_core.vuetify", "velmora.vl_core.legacywrap"])
def test_each_copy_of_a_widget_module_keeps_its_own_classes(name):
    run_script(BOTH_COPIES.format(name=name))
