"""The plain text widget of the server layer."""
import re

__all__ = ["text"]

_TAG = re.compile(r"[A-Za-z][A-Za-z0-9-]*\Z")

_TEMPLATE = '<{tag} :style="data.style" :class="data.css_class">{{{{ data.value }}}}</{tag}>'


def text(value, tag=None, style="", css_class="", **kwargs):
    """Show ``value`` as text in an element ``tag`` (``span`` by default).

    ``value`` may be a State binding: the text then follows the state.
    Further keyword options go to the widget object.
    """
    from velmora.vl_core.vuetify import vuetify

    tag = "span" if tag in (None, "") else str(tag)
    if not _TAG.match(tag):
        raise ValueError(f"text(): not an element name: {tag!r}")
    data = {"value": value, "style": style if style is not None else "",
            "css_class": css_class if css_class is not None else ""}
    return vuetify(_TEMPLATE.format(tag=tag), data=data, with_context=False, **kwargs)
