"""Small widgets of the server layer, for names the native core has no module for.

Each is an ordinary widget object (``vuetify``) with a short template of the
front end's component kits. Value widgets keep the browser's value in their
data and hand the application's callback the same object the native input
widgets hand theirs (``handle_event_data``).
"""
import atexit
import difflib
import functools
import inspect
import os
import time

__all__ = ["affix", "audio", "wave_audio", "avatar", "dialog", "empty", "input", "text_input",
           "textarea", "link", "row", "col", "center", "timer", "menu",
           "chip", "listitem", "metric", "plotly_chart", "spacer",
           "date_input", "progress", "download"]


def _widget(template, **kwargs):
    from velmora.vl_core.vuetify import vuetify
    return vuetify(template, **kwargs)


def _event_arg(event, event_data):
    from velmora.vl_core.utils import handle_event_data
    return handle_event_data(event, event_data)


def _from_app_frames(error):
    """Start ``error``'s traceback at the app's own code when it has frames
    there: the console then shows the traceback from the app's callback, as
    it does for the native widgets, which have no Python frames. An error of
    the package itself keeps every frame."""
    from velmora.vl_modules.errors import app_traceback
    tb = app_traceback(error)
    if tb is not None:
        error.__traceback__ = tb


def _handler(body):
    """A widget's event handler running ``body(event)``. What the body hands
    back is the handler's result, so a coroutine of an ``async def``
    callback runs (the dispatch awaits what a handler returns); an error
    leaves without this module's frames."""
    def handler(event):
        try:
            return body(event)
        except BaseException as error:
            _from_app_frames(error)
            raise
    return handler


def _url(src):
    from velmora.vl_core.utils import convertPath2Url
    return convertPath2Url(src) if src else ""


def _length(value):
    if isinstance(value, bool):
        return value
    if isinstance(value, (int, float)) or (isinstance(value, str) and value.isdigit()):
        return f"{value}px"
    return value


def _value_widget(template, key, value, onchange, event_data, data, event_key="change", more=None, **kwargs):
    """A widget whose browser value is stored under ``key`` at every change
    event (and at each event of ``more``, event key -> callback or None)."""
    holder = []

    def storing(callback):
        def on_event(event):
            holder[0]._data[key] = event.value
            if callback is not None:
                return callback(_event_arg(event, event_data))
        return _handler(on_event)

    handlers = {event_key: storing(onchange)}
    for name, callback in (more or {}).items():
        handlers[name] = storing(callback)
    data[key] = value
    w = _widget(template, data=data, handlers=handlers, **kwargs)
    holder.append(w)
    return w


def _callback_handlers(key, callback, event_data):
    if callback is None:
        return None

    return {key: _handler(lambda event: callback(_event_arg(event, event_data)))}


# --- layout -----------------------------------------------------------------

def affix(offset=0, position="top", **kwargs):
    """A block that sticks to the window edge while the page scrolls."""
    return _widget(
        '<el-affix :offset="data.offset" :position="data.position">'
        '<div data-content="true"></div></el-affix>',
        data={"offset": offset, "position": position}, **kwargs)


# The grid's row, column and spacer are plain elements with the grid's
# classes (whose rules every page has): a page of rows draws without
# waiting for the component kit that would otherwise only add those classes.

def row(dense=False, **kwargs):
    """A flex row; widgets created inside it sit side by side."""
    return _widget('<div :class="[\'v-row\', {\'v-row--dense\': data.dense}]" data-content="true"></div>',
                   data={"dense": dense}, **kwargs)


def col(cols=None, **kwargs):
    """A column of a ``row``; ``cols`` is its share of twelve."""
    return _widget('<div :class="[\'v-col\', data.cols ? \'v-col-\' + data.cols : null]" '
                   'data-content="true"></div>',
                   data={"cols": cols}, **kwargs)


def center(**kwargs):
    """A block that centres its content both ways."""
    return _widget('<div class="d-flex justify-center align-center" data-content="true"></div>',
                   data={}, **kwargs)


def spacer():
    """Fills the free room of a flex row."""
    return _widget('<div class="v-spacer"></div>', data={}, with_context=False)


def dialog(title="", width="50%", open=False, onclose=None, eventData=None, **kwargs):
    """A modal dialog; widgets created inside it are its body.

    ``show()`` and ``close()`` open and close it from the server. Keep the
    dialog itself, then fill it: a ``with`` block's ``as`` gives None, as it
    does for every container here::

        confirm = vl.dialog("Delete the row?")
        with confirm:
            vl.button("Delete", type="danger", onclick=delete)
        vl.button("Delete...", onclick=lambda e: confirm.show())

    ``onclose(event)`` runs when the user closes it.
    """
    holder = []

    @_handler
    def on_close(event):
        holder[0]._data["open"] = False
        if onclose is not None:
            return onclose(_event_arg(event, eventData))

    w = _widget(
        '<el-dialog v-model="data.open" :title="data.title" :width="data.width" '
        '\\@closed="onserver(\'closed\')"><div data-content="true"></div></el-dialog>',
        data={"title": title, "width": _length(width), "open": bool(open)},
        handlers={"closed": on_close}, **kwargs)
    holder.append(w)

    def show(self):
        self.open = True
        return self

    def close(self):
        self.open = False
        return self

    w.show = show.__get__(w, type(w))
    w.close = close.__get__(w, type(w))
    return w


# --- content ----------------------------------------------------------------

def avatar(src="", size=40, text="", shape="circle", **kwargs):
    """A round (or square) picture, or initials when there is no picture."""
    return _widget(
        '<el-avatar :src="data.src || undefined" :size="data.size" :shape="data.shape">'
        '{{ data.text }}</el-avatar>',
        data={"src": _url(src), "size": size, "text": text, "shape": shape},
        with_context=False, **kwargs)


def empty(description="", image_size=None, **kwargs):
    """The placeholder shown where there is nothing to show."""
    return _widget(
        '<el-empty :description="data.description" :image-size="data.image_size"></el-empty>',
        data={"description": description, "image_size": image_size},
        with_context=False, **kwargs)


def link(text, href="#", target="_blank", type="primary", **kwargs):
    """A hyperlink."""
    return _widget(
        '<el-link :href="data.href" :target="data.target" :type="data.type">'
        '{{ data.text }}</el-link>',
        data={"text": text, "href": href, "target": target, "type": type},
        with_context=False, **kwargs)


def chip(title, value="", onclose=None, eventData=None):
    """A small tag; with ``onclose`` it has a close button."""
    return _widget(
        '<el-tag :closable="data.closable" \\@close="onserver(\'close\', data.value)">'
        '{{ data.title }}</el-tag>',
        data={"title": title, "value": value, "closable": onclose is not None},
        handlers=_callback_handlers("close", onclose, eventData), with_context=False)


def listitem(title, onclick=None, eventData=None):
    """One row of a list."""
    return _widget(
        '<v-list-item :title="data.title" \\@click="onserver(\'click\', data.title)">'
        '</v-list-item>',
        data={"title": title}, handlers=_callback_handlers("click", onclick, eventData),
        with_context=False)


def metric(label="", value="", delta="", delta_color=""):
    """A figure with its label and, optionally, its change.

    ``delta_color`` is a CSS colour for the change; without one a change
    written with a leading minus is red and any other green."""
    color = delta_color
    if not color:
        color = "#c62828" if str(delta).lstrip().startswith("-") else "#2e7d32"
    return _widget(
        '<div class="vl-metric"><div class="text-caption">{{ data.label }}</div>'
        '<div class="text-h5">{{ data.value }}</div>'
        '<div v-if="data.delta !== \'\'" :style="{color: data.delta_color}">{{ data.delta }}</div>'
        '</div>',
        data={"label": label, "value": value, "delta": delta, "delta_color": color},
        with_context=False)


def plotly_chart(fig="", height="450px", **kwargs):
    """A chart given as a figure object with ``to_html`` or as a page text."""
    if hasattr(fig, "to_html"):
        page = fig.to_html(full_html=True, include_plotlyjs="cdn")
    else:
        page = "" if fig is None else str(fig)
    return _widget(
        '<iframe :srcdoc="data.srcdoc" :style="{width: \'100%\', height: data.height, '
        'border: \'none\'}"></iframe>',
        data={"srcdoc": page, "height": _length(height)}, with_context=False, **kwargs)


def audio(src="", autoplay=False, controls=True, loop=False, **kwargs):
    """The browser's own audio player."""
    return _widget(
        '<audio :src="data.src" :autoplay="data.autoplay" :controls="data.controls" '
        ':loop="data.loop"></audio>',
        data={"src": _url(src), "autoplay": autoplay, "controls": controls, "loop": loop},
        with_context=False, **kwargs)


def wave_audio(src="", autoplay=False, loop=False, **kwargs):
    """An audio player drawn as a card with a progress bar."""
    return _widget(
        '<div class="vl-wave-audio pa-2" style="border-radius:8px;background:#f5f7fa">'
        '<audio style="width:100%" :src="data.src" :autoplay="data.autoplay" :loop="data.loop" '
        'controls></audio></div>',
        data={"src": _url(src), "autoplay": autoplay, "loop": loop},
        with_context=False, **kwargs)


def timer(seconds=60, title="", onfinish=None, eventData=None, **kwargs):
    """A countdown of ``seconds``; ``onfinish`` runs when it reaches zero.

    To start it again (a quiz's next question): ``t.deadline =
    int((time.time() + 10) * 1000)``, the moment it reaches zero in
    milliseconds since the epoch; ``onfinish`` runs once more then.
    """
    deadline = int(time.time() * 1000 + float(seconds) * 1000)
    return _widget(
        '<el-countdown :title="data.title" :value="data.deadline" '
        '\\@finish="onserver(\'finish\')"></el-countdown>',
        data={"title": title, "deadline": deadline},
        handlers=_callback_handlers("finish", onfinish, eventData), with_context=False, **kwargs)


def menu(items=None, onselect=None, mode="horizontal", eventData=None, **kwargs):
    """A menu bar; ``onselect`` receives the chosen item as ``value``."""
    items = list(items or [])
    holder = []

    @_handler
    def on_select(event):
        try:
            index = int(event.value)
        except (TypeError, ValueError):
            return
        current = holder[0]._data["items"]
        if not 0 <= index < len(current):
            return
        holder[0]._data["active"] = str(index)
        event.value = current[index]
        if onselect is not None:
            return onselect(_event_arg(event, eventData))

    w = _widget(
        '<el-menu :mode="data.mode" :default-active="data.active" '
        '\\@select="(i) => onserver(\'select\', i)">'
        '<el-menu-item v-for="(it, i) in data.items" :key="i" :index="String(i)">{{ it }}'
        '</el-menu-item></el-menu>',
        data={"items": items, "mode": mode, "active": ""},
        handlers={"select": on_select}, with_context=False, **kwargs)
    holder.append(w)
    return w


# --- input ------------------------------------------------------------------

_INPUT = ('<div class="vl-input"><div v-if="data.label" class="text-body-2 mb-1">{{ data.label }}'
          '</div><el-input v-model="data.value" :placeholder="data.placeholder" '
          ':type="data.type" :rows="data.rows" :clearable="data.clearable" '
          '\\@change="onserver(\'change\', data.value)"></el-input></div>')


# the same field, telling the server of each press of Enter as well
_INPUT_ENTER = _INPUT.replace('></el-input>', ' \\@keyup.enter="onserver(\'enter\', data.value)"></el-input>')


def input(label="", value="", onchange=None, placeholder="", type="text", clearable=False,
          eventData=None, onenter=None, show_password=False, **kwargs):
    """A one-line text field; ``value`` follows what the user typed.

    ``onchange`` runs when the user presses Enter or leaves the field after
    changing its text; ``onenter`` at each press of Enter only (a chat's
    "send"), the text as ``value``. ``type="password"`` hides the text typed;
    ``show_password=True`` adds an eye that shows it and hides it again.
    """
    if onenter is None:
        template, more = _INPUT, None
    else:
        template, more = _INPUT_ENTER, {"enter": onenter}
    if show_password:
        template = template.replace("<el-input ", "<el-input show-password ", 1)
    return _value_widget(template, "value", value, onchange, eventData,
                         {"label": label, "placeholder": placeholder, "type": type, "rows": None,
                          "clearable": clearable},
                         more=more, with_context=False, **kwargs)


def text_input(feature="", value="", onchange=None, placeholder="", eventData=None, onenter=None, **kwargs):
    """A one-line text field labelled ``feature`` (``input``'s callbacks)."""
    return input(label=feature, value=value, onchange=onchange, placeholder=placeholder,
                 eventData=eventData, onenter=onenter, **kwargs)


def textarea(label="", value="", rows=3, onchange=None, placeholder="", eventData=None, **kwargs):
    """A text field of several lines."""
    return _value_widget(_INPUT, "value", value, onchange, eventData,
                         {"label": label, "placeholder": placeholder, "type": "textarea",
                          "rows": rows, "clearable": False},
                         with_context=False, **kwargs)


# --- dates, progress, downloads ---------------------------------------------

# the text form a date picker's value takes, by the picker's type
_DATE_FORMATS = {
    "date": "YYYY-MM-DD", "dates": "YYYY-MM-DD", "daterange": "YYYY-MM-DD",
    "datetime": "YYYY-MM-DDTHH:mm:ss", "datetimerange": "YYYY-MM-DDTHH:mm:ss",
    "month": "YYYY-MM", "monthrange": "YYYY-MM", "year": "YYYY", "week": "YYYY-MM-DD",
}
_DATE_LISTS = ("dates", "daterange", "datetimerange", "monthrange")

_DATE_INPUT = ('<div class="vl-date-input"><div v-if="data.label" class="text-body-2 mb-1">'
               '{{ data.label }}</div><el-date-picker v-model="data.value" :type="data.type" '
               ':value-format="data.value_format" :placeholder="data.placeholder" '
               ':start-placeholder="data.placeholder" :end-placeholder="data.placeholder" '
               ':clearable="data.clearable" :disabled="data.disabled" '
               '\\@change="onserver(\'change\', data.value)"></el-date-picker></div>')


def _date_text(value, type):
    """``value`` (a text, a ``datetime.date``/``datetime``, or a list of them) as the picker's text."""
    import datetime
    if isinstance(value, (list, tuple)):
        return [_date_text(v, type) for v in value]
    if value is None or isinstance(value, str):
        return value
    if isinstance(value, datetime.datetime):
        text = value.replace(microsecond=0, tzinfo=None).isoformat()
        return text if type.startswith("datetime") else text[:10]
    if isinstance(value, datetime.date):
        text = value.isoformat()
        return {"month": text[:7], "monthrange": text[:7], "year": text[:4]}.get(type, text)
    raise TypeError(f"date_input(): value must be a text such as '2024-05-17', a datetime.date or a "
                    f"datetime.datetime, not {value.__class__.__name__}")


def date_input(label="", value=None, onchange=None, type="date", placeholder="", clearable=True,
               disabled=False, eventData=None, **kwargs):
    """A date picker; ``value`` is the chosen date as text, ``"2024-05-17"``.

    ``type`` is "date" (the default), "datetime" ("2024-05-17T09:30:00"),
    "month" ("2024-05"), "year" ("2024"), "week", or a range "daterange",
    "datetimerange", "monthrange" or several "dates", whose value is a list
    of such texts. ``value`` may be given as a ``datetime.date`` or
    ``datetime.datetime`` too; it is kept as text, and is None while nothing
    is chosen (``datetime.date.fromisoformat(w.value)`` gives a date back).
    ``onchange(event)`` gets the new text as ``event.value`` (None when cleared).
    """
    if type not in _DATE_FORMATS:
        raise ValueError(f"date_input(): type must be one of {', '.join(sorted(_DATE_FORMATS))}; "
                         f"got {type!r}")
    text = _date_text(value, type)
    if text == "":
        text = None
    return _value_widget(_DATE_INPUT, "value", text, onchange, eventData,
                         {"label": label, "type": type, "value_format": _DATE_FORMATS[type],
                          "placeholder": placeholder, "clearable": clearable, "disabled": disabled},
                         with_context=False, **kwargs)


_PROGRESS = ('<div class="vl-progress"><div v-if="data.label" class="text-body-2 mb-1">{{ data.label }}'
             '</div><el-progress :percentage="Math.min(100, Math.max(0, Number(data.value) || 0))" '
             ':type="data.type" :status="data.status || undefined" :color="data.color || undefined" '
             ':stroke-width="data.stroke_width" :text-inside="data.text_inside" '
             ':format="(p) => data.text || (Math.round(p) + \'%\')"></el-progress></div>')

_PROGRESS_TYPES = ("line", "circle", "dashboard")


def progress(value=0, label="", text="", status="", color="", type="line", stroke_width=6,
             text_inside=False, **kwargs):
    """A progress bar at ``value`` per cent (0 to 100; outside, it shows the nearer end).

    Assign ``bar.value = 40`` to move it, from a handler on a worker thread
    or a coroutine alike: each assignment reaches the browser at once.
    ``text`` replaces the "40%" shown beside the bar; ``status`` is
    "success", "warning" or "exception" for its colour (``color`` any CSS
    colour); ``type`` "circle" or "dashboard" draws a ring instead.
    """
    if type not in _PROGRESS_TYPES:
        raise ValueError(f"progress(): type must be one of {', '.join(_PROGRESS_TYPES)}; got {type!r}")
    return _widget(_PROGRESS,
                   data={"value": value, "label": label, "text": text, "status": status, "color": color,
                         "type": type, "stroke_width": stroke_width, "text_inside": text_inside},
                   with_context=False, **kwargs)


_DOWNLOAD = ('<a class="vl-download" :href="data.href" :download="data.filename" '
             'style="text-decoration: none"><el-button :type="data.type || undefined" '
             ':disabled="!data.href">{{ data.label }}</el-button></a>')

# files made for in-memory downloads, by their content's digest: a page that
# offers the same content to every tab keeps one file of it; they go at exit
_download_files = {}


def _remove_download_files():
    from velmora.vl_core.pathkeys import file_key_map
    for key in list(_download_files.values()):
        file_key_map.delete(key)
    _download_files.clear()


def _download_file(content):
    import hashlib
    import tempfile
    from velmora.vl_core.pathkeys import file_key_map
    if isinstance(content, str):
        content = content.encode("utf-8")
    elif isinstance(content, (bytearray, memoryview)):
        content = bytes(content)
    elif not isinstance(content, bytes):
        raise TypeError(f"download(): data must be bytes or a text, not {content.__class__.__name__}")
    digest = hashlib.sha256(content).hexdigest()
    key = _download_files.get(digest)
    if key is None or file_key_map.get(key) is None:
        with tempfile.NamedTemporaryFile(prefix="velmora-download-", delete=False) as f:
            f.write(content)
        key = file_key_map.add(f.name, temp=True)
        if not _download_files:
            atexit.register(_remove_download_files)
        _download_files[digest] = key
    return "/media/" + key


def download(label="Download", src=None, data=None, filename=None, type="primary", **kwargs):
    """A button that saves a file in the browser's downloads.

    The file is ``src`` (a local path, served by the server, or an address)
    or ``data``, the file's content made in Python (bytes, or a text saved
    as UTF-8): ``vl.download("Save CSV", data=df.to_csv(), filename="rows.csv")``.
    ``filename`` is the name the browser saves it under (by default the
    path's own name, "download" for data).
    """
    import os
    if (src is None) == (data is None):
        raise TypeError("download() takes src= (a file's path or an address) or data= (the file's "
                        "bytes or text), one of the two")
    if data is not None:
        href = _download_file(data)
        name = filename or "download"
    else:
        text = os.fspath(src)
        href = _url(text)
        if href == text and not text.startswith(("http://", "https://", "/", "data:", "blob:")):
            raise FileNotFoundError(f"download(): no file {text!r} (a relative path is looked for "
                                    f"beside the app's script, then in the working folder)")
        name = filename or os.path.basename(text.split("?")[0].rstrip("/")) or "download"
    return _widget(_DOWNLOAD, data={"label": label, "href": href, "filename": name, "type": type},
                   with_context=False, **kwargs)


# --- keywords that cannot be options ------------------------------------------

# options every widget object takes (its data, class, style, visibility...)
_WIDGET_OPTIONS = frozenset({"data", "bind", "handlers", "with_context", "visible", "class_", "css_class",
                             "className", "style"})


def _spelt_as(key):
    return key.lower().replace("_", "")


def _refusing_stray_keywords(factory):
    """``factory`` refusing a keyword it does not know when that keyword is
    plainly a mistake.

    Such keywords become the widget's data, which goes to the browser: a
    function there never runs (a misspelt ``on_change=``, ``onClick=``), and a
    value under a misspelt parameter (``placholder=``, ``eventdata=``) is
    never read. Both are refused at the caller's line, naming what was meant;
    other unknown options (a ``style``, a ``disabled`` the template ignores)
    still pass.
    """
    params = inspect.signature(factory).parameters
    named = frozenset(name for name, p in params.items() if p.kind is not p.VAR_KEYWORD)
    by_spelling = {_spelt_as(name): name for name in named}
    callbacks = [name for name in params if name.startswith("on")]
    if len(callbacks) > 1:
        hint = f"its callbacks are {', '.join(callbacks[:-1])} and {callbacks[-1]}"
    else:
        hint = f"its callback is {callbacks[0]}" if callbacks else "it takes no callback"

    @functools.lru_cache(maxsize=256)  # a pass-through option (disabled=...) is asked at every call
    def meant(key):
        if key in _WIDGET_OPTIONS:
            return None
        spelt = _spelt_as(key)
        if spelt in by_spelling:
            return by_spelling[spelt]
        close = difflib.get_close_matches(spelt, by_spelling, n=1, cutoff=0.8)
        return by_spelling[close[0]] if close else None

    @functools.wraps(factory)
    def checked(*args, **kwargs):
        for key, value in kwargs.items():
            if key in named:
                continue
            if callable(value):
                raise TypeError(f"{factory.__name__}() got an unexpected keyword argument {key!r}: "
                                f"a function given there never runs ({hint})")
            if (near := meant(key)) is not None:
                raise TypeError(f"{factory.__name__}() got an unexpected keyword argument {key!r}. "
                                f"Did you mean {near!r}?")
        return factory(*args, **kwargs)

    return checked


def _takes_any_keyword(factory):
    return any(p.kind is p.VAR_KEYWORD for p in inspect.signature(factory).parameters.values())


for _name in __all__:
    if _takes_any_keyword(globals()[_name]):
        globals()[_name] = _refusing_stray_keywords(globals()[_name])
del _name
