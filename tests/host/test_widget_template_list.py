"""The list of the package's widgets' templates that the front end's build
compiles ahead (frontend/src/widget-templates.json) is what the widgets make
now: a template changed in a native module without the list made again would
quietly be compiled in every browser once more."""
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def test_the_list_is_what_the_widgets_make_now():
    env = dict(os.environ, PYTHONPATH=ROOT)
    done = subprocess.run([sys.executable, os.path.join(ROOT, "frontend", "widget_templates.py"), "--check"],
                          env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    # every widget of the list could be made (a widget whose call changed would drop out silently)
    assert "not made" not in done.stderr, done.stderr
