"""The widget names of the package.

Each widget module of the native core is imported when its extension exists;
a name whose module has not been built yet is bound to a placeholder that
says so when it is used. The handful of widgets for which the core has no
module are small Python widgets of this layer (``_basic`` and ``text``).
"""
import importlib
import importlib.util

from . import _basic
from .text import text

# widget module -> (name bound here, attribute of the module), in the main
# API's import order
_NATIVE = {
    "anchor": [("anchor", "anchor")],
    "sonicast": [("sonicast", "sonicast")],
    "autocomplete": [("autocomplete", "autocomplete")],
    "badge": [("badge", "badge")],
    "breadcrumb": [("breadcrumb", "breadcrumb")],
    "button": [("button", "button"), ("button_group", "button_group"),
               ("button_toggle", "button_toggle")],
    "card": [("card", "card"), ("section", "section"), ("container", "container")],
    "carousel": [("carousel", "carousel")],
    "checkbox": [("checkbox", "checkbox"), ("checkboxes", "checkboxes")],
    "huechooser": [("huechooser", "huechooser")],
    "collapse": [("collapse", "collapse")],
    "columns": [("columns", "columns")],
    "panes": [("panes", "panes")],
    "descriptions": [("descriptions", "descriptions")],
    "divider": [("divider", "divider")],
    "grid": [("grid", "grid")],
    "pageframe": [("pageframe", "pageframe")],
    "icon": [("icon", "icon"), ("icon_with_bg", "icon_with_bg")],
    "image": [("image", "image")],
    "digitfield": [("digitfield", "digitfield")],
    "rowpicker": [("rowpicker", "rowpicker")],
    "markdown": [("markdown", "markdown"), ("md", "md")],
    "modalnote": [("modalnote", "modalnote")],
    "overlay": [("overlay", "overlay")],
    "panel": [("panel", "panel")],
    "yesnotip": [("yesnotip", "yesnotip")],
    "radio": [("radio", "radio")],
    "rate": [("rate", "rate")],
    "pickfield": [("pickfield", "pickfield")],
    "slider": [("slider", "slider")],
    "space": [("space", "space")],
    "splitter": [("splitter", "splitter")],
    "switch": [("switch", "switch")],
    "table": [("table", "table")],
    # the older table variant: its factory is the module's `table`
    "ledgeralt": [("ledgeralt", "table")],
    "tabs": [("tabs", "tabs")],
    "video": [("video", "video")],
    "upload": [("upload", "upload")],
    "alert": [("alert", "alert")],
    "write": [("write", "write")],
    # the chart helper: the module's `Plot` instance
    "plot": [("plot", "plot")],
    "tag": [("tag", "tag")],
}

# the names the main API module imports, in its order
WIDGET_NAMES = (
    "affix", "anchor", "audio", "sonicast", "wave_audio", "autocomplete", "avatar", "badge",
    "breadcrumb", "button", "button_group", "button_toggle", "card", "section", "container",
    "carousel", "checkbox", "checkboxes", "huechooser", "collapse", "columns", "panes",
    "descriptions", "dialog", "divider", "empty", "grid", "pageframe", "icon", "icon_with_bg",
    "image", "input", "text_input", "textarea", "digitfield", "link", "rowpicker", "markdown",
    "md", "menu", "modalnote", "overlay", "panel", "yesnotip", "radio", "rate", "row", "col",
    "center", "pickfield", "slider", "space", "splitter", "switch", "table", "ledgeralt", "tabs",
    "text", "timer", "video", "upload", "alert", "write", "plot", "tag",
)

# reached through the package `velmora` only: the slot shortcuts' widgets,
# then this layer's date picker, progress bar and download button
EXTRA_NAMES = ("chip", "listitem", "metric", "plotly_chart", "spacer", "date_input", "progress", "download")


class NotBuilt:
    """Stands for a widget whose native module is not in this build."""

    def __init__(self, name, module):
        self._name = name
        self._module = module

    def _fail(self, *args, **kwargs):
        raise NotImplementedError(
            f"widget '{self._name}' is not available: module velmora.vl_ui.{self._module} "
            "is not built")

    def __call__(self, *args, **kwargs):
        self._fail()

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        return self._fail

    def __repr__(self):
        return f"<widget {self._name!r} not built>"


def _module_exists(fullname):
    try:
        return importlib.util.find_spec(fullname) is not None
    except ModuleNotFoundError:
        return False


def _bind_native():
    for module, names in _NATIVE.items():
        fullname = f"{__name__}.{module}"
        if _module_exists(fullname):
            # an error inside a widget module's import is the import's error
            mod = importlib.import_module(fullname)
            for bound, attr in names:
                globals()[bound] = getattr(mod, attr)
        else:
            for bound, _ in names:
                globals()[bound] = NotBuilt(bound, module)


for _name in _basic.__all__:
    globals()[_name] = getattr(_basic, _name)
_bind_native()
del _name

__all__ = list(WIDGET_NAMES) + list(EXTRA_NAMES)
