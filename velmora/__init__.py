"""velmora: a server-side UI framework for Python with a native core.

``import velmora as vl`` gives the main API; help(vl.NAME) says more of each:

- text and content: vl.write, vl.text, vl.markdown, vl.image, vl.alert, vl.tag,
  vl.metric, vl.divider
- input: vl.button, vl.input, vl.textarea, vl.checkbox, vl.switch, vl.radio,
  vl.pickfield (a drop-down), vl.slider, vl.digitfield (a number), vl.date_input,
  vl.huechooser (a colour), vl.rate, vl.upload, vl.download
- layout: vl.columns, vl.tabs, vl.grid, vl.panes, vl.card, vl.collapse, vl.dialog,
  vl.sidebar
- data: vl.table, vl.ledgeralt (a table with a pager), vl.plot (line, bar, pie,
  scatter), vl.progress
- state, pages and messages: vl.State, vl.session, vl.localStorage, vl.openpage,
  vl.reload_page, vl.message, vl.notify, vl.theme, vl.timer
"""
from . import _quietstart

_quietstart.install()

import importlib.util as _util  # noqa: E402

from ._aliases import install as _install_aliases
from . import _deferred, _plainrun, _runmain

_install_aliases()
_runmain.install()
_plainrun.install()
for _library in _deferred.LIBRARIES:
    _deferred.defer(_library)


def _exists(name):
    try:
        return _util.find_spec(name) is not None
    except ModuleNotFoundError:
        return False


if _exists("velmora.velstage"):
    from .velstage import *  # noqa: F401,F403
    from . import velstage as _velstage

    for _name in dir(_velstage):
        if not _name.startswith("__"):
            globals().setdefault(_name, getattr(_velstage, _name))
    # widgets that only the package names (the slot shortcuts reach them here)
    from . import vl_ui as _vl_ui

    for _name in _vl_ui.EXTRA_NAMES:
        globals().setdefault(_name, getattr(_vl_ui, _name))
    del _name

# What a newcomer often writes first, and the widget that does it here: the
# interpreter's own suggestion only finds names spelt alike.
_WIDGET_FOR = {
    **dict.fromkeys(("select", "selectbox", "select_box", "dropdown", "combobox", "multiselect"),
                    ("pickfield", "a drop-down choice is vl.pickfield (multiple=True picks several)")),
    **dict.fromkeys(("number", "number_input", "numberfield", "spinbox"),
                    ("digitfield", "a number field is vl.digitfield")),
    **dict.fromkeys(("color", "colour", "color_picker", "colour_picker", "colorpicker"),
                    ("huechooser", "a colour picker is vl.huechooser")),
    "toggle": ("switch", "an on/off switch is vl.switch"),
    **dict.fromkeys(("modal", "popup"), ("dialog", "a modal dialog is vl.dialog")),
    **dict.fromkeys(("dataframe", "data_table", "datatable", "data_editor"),
                    ("table", "a table of row dictionaries or of a pandas DataFrame is vl.table")),
    **dict.fromkeys(("chart", "line_chart", "bar_chart", "pie_chart", "scatter_chart"),
                    ("plot", "charts are vl.plot.line, vl.plot.bar, vl.plot.pie and vl.plot.scatter")),
    **dict.fromkeys(("file_uploader", "file_upload", "file_input", "uploader"),
                    ("upload", "a file upload is vl.upload")),
    "download_button": ("download", "a download button is vl.download"),
    **dict.fromkeys(("date", "datepicker", "date_picker", "calendar"), ("date_input", "a date field is vl.date_input")),
    **dict.fromkeys(("textbox", "text_box", "textfield", "text_field", "entry"),
                    ("input", "a text field is vl.input")),
    "text_area": ("textarea", "a text field of several lines is vl.textarea"),
    **dict.fromkeys(("progress_bar", "progressbar"), ("progress", "a progress bar is vl.progress")),
    **dict.fromkeys(("radio_group", "radiobuttons"), ("radio", "radio buttons are vl.radio")),
    **dict.fromkeys(("expander", "accordion"), ("collapse", "panels that fold are vl.collapse")),
    "tab": ("tabs", "tabs are vl.tabs"),
    **dict.fromkeys(("img", "picture"), ("image", "a picture is vl.image")),
    "toast": ("message", "a short message is vl.message('Saved') (or vl.message.success)"),
    **dict.fromkeys(("confirm", "popconfirm"), ("yesnotip", "a button that asks to confirm is vl.yesnotip")),
    "rerun": ("reload_page", "running the page's script again for this tab is vl.reload_page()"),
    "session_state": ("session", "the tab's own dictionary is vl.session.get_session_state()"),
}


def __getattr__(name):
    """A name the package lacks: the error names the widget that does what
    another vocabulary's name does (vl.select: vl.pickfield)."""
    found = _WIDGET_FOR.get(name)
    if found is None or found[0] not in globals():
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}", name=name, obj=_this)
    widget, hint = found
    # (no obj: the interpreter would add a look-alike name of its own to the hint)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}: {hint}; help(vl.{widget}) says more",
                         name=name)


_this = __import__("sys").modules[__name__]
