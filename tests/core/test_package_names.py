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
