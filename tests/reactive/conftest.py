"""The widgets the binding tests run against: the real widget object and a
stand-in with the same surface."""
import importlib
import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))

from reactive_standin import StandInWidget  # noqa: E402


def real_widget_class():
    try:
        module = importlib.import_module("velmora.vl_core.vuetify")
    except ImportError:
        return None
    return getattr(module, "vuetify", None)


@pytest.fixture(params=["stand-in", "vuetify"])
def widget(request):
    """The widget class under test: every binding test runs against both."""
    if request.param == "stand-in":
        return StandInWidget
    cls = real_widget_class()
    if cls is None:
        pytest.skip("the widget object is not built yet")
    return cls
