"""Small widgets of the server layer, for names the native core has no module for.

Each is an ordinary widget object (``vuetify``) with a short template of the
front end's component kits. Value widgets keep the browser's value in their
data and hand the application's callback the same object the native input
widgets hand theirs (``handle_event_data``).
"""
import time

__all__ = ["affix", "audio", "wave_audio", "avatar", "dialog", "empty", "input", "text_input",
           "textarea", "link", "row", "col", "center", "timer", "menu",
           "chip", "listitem", "metric", "plotly_chart", "spacer"]


def _widget(template, **kwargs):
    from velmora.vl_core.vuetify import vuetify
    return vuetify(template, **kwargs)


def _event_arg(event, event_data):
    from velmora.vl_core.utils import handle_event_data
    return handle_event_data(event, event_data)


def _url(src):
    from velmora.vl_core.utils import convertPath2Url
    return convertPath2Url(src) if src else ""


def _length(value):
    if isinstance(value, bool):
        return value
    if isinstance(value, (int, float)) or (isinstance(value, str) and value.isdigit()):
        return f"{value}px"
    return value


def _value_widget(template, key, value, onchange, event_data, data, event_key="change", **kwargs):
    """A widget whose browser value is stored under ``key`` at every change event."""
    holder = []

    def on_change(event):
        holder[0]._data[key] = event.value
        if onchange is not None:
            onchange(_event_arg(event, event_data))

    data[key] = value
    w = _widget(template, data=data, handlers={event_key: on_change}, **kwargs)
    holder.append(w)
    return w


def _callback_handlers(key, callback, event_data):
    if callback is None:
        return None

    def handler(event):
        callback(_event_arg(event, event_data))

    return {key: handler}


# --- layout -----------------------------------------------------------------

def affix(offset=0, position="top", **kwargs):
    """A block that sticks to the window edge while the page scrolls."""
    return _widget(
        '<el-affix :offset="data.offset" :position="data.position">'
        '<div data-content="true"></div></el-affix>',
        data={"offset": offset, "position": position}, **kwargs)


def row(dense=False, **kwargs):
    """A flex row; widgets created inside it sit side by side."""
    return _widget('<v-row :dense="data.dense" data-content="true"></v-row>',
                   data={"dense": dense}, **kwargs)


def col(cols=None, **kwargs):
    """A column of a ``row``; ``cols`` is its share of twelve."""
    return _widget('<v-col :cols="data.cols" data-content="true"></v-col>',
                   data={"cols": cols}, **kwargs)


def center(**kwargs):
    """A block that centres its content both ways."""
    return _widget('<div class="d-flex justify-center align-center" data-content="true"></div>',
                   data={}, **kwargs)


def spacer():
    """Fills the free room of a flex row."""
    return _widget("<v-spacer></v-spacer>", data={}, with_context=False)


def dialog(title="", width="50%", open=False, onclose=None, eventData=None, **kwargs):
    """A modal dialog; widgets created inside it are its body.

    ``show()`` and ``close()`` open and close it from the server.
    """
    holder = []

    def on_close(event):
        holder[0]._data["open"] = False
        if onclose is not None:
            onclose(_event_arg(event, eventData))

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
    """A countdown of ``seconds``; ``onfinish`` runs when it reaches zero."""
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
            onselect(_event_arg(event, eventData))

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


def input(label="", value="", onchange=None, placeholder="", type="text", clearable=False,
          eventData=None, **kwargs):
    """A one-line text field; ``value`` follows what the user typed."""
    return _value_widget(_INPUT, "value", value, onchange, eventData,
                         {"label": label, "placeholder": placeholder, "type": type, "rows": None,
                          "clearable": clearable},
                         with_context=False, **kwargs)


def text_input(feature="", value="", onchange=None, placeholder="", eventData=None, **kwargs):
    """A one-line text field labelled ``feature``."""
    return input(label=feature, value=value, onchange=onchange, placeholder=placeholder,
                 eventData=eventData, **kwargs)


def textarea(label="", value="", rows=3, onchange=None, placeholder="", eventData=None, **kwargs):
    """A text field of several lines."""
    return _value_widget(_INPUT, "value", value, onchange, eventData,
                         {"label": label, "placeholder": placeholder, "type": "textarea",
                          "rows": rows, "clearable": False},
                         with_context=False, **kwargs)
