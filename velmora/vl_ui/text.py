"""The plain text widget of the server layer."""
import re

__all__ = ["text"]

_TAG = re.compile(r"[A-Za-z][A-Za-z0-9-]*\Z")

_TEMPLATE = '<{tag} :style="data.style" :class="data.css_class">{{{{ data.value }}}}</{tag}>'

# The template of each element name used so far: every text widget of a tag
# shares one string (pages make many of them).
_templates = {}
_TEMPLATES_KEPT = 256

_widget_class = None


def _template_for(tag):
    template = _templates.get(tag)
    if template is None:
        if not _TAG.match(tag):
            raise ValueError(f"text(): not an element name: {tag!r}")
        template = _TEMPLATE.format(tag=tag)
        if len(_templates) < _TEMPLATES_KEPT:
            _templates[tag] = template
    return template


# The default element's template, looked up without a call (most texts).
_SPAN = _template_for("span")


def text(value, tag=None, style="", css_class="", **kwargs):
    """Show ``value`` as text in an element ``tag`` (``span`` by default).

    ``value`` may be a State binding: the text then follows the state.
    Further keyword options go to the widget object.
    """
    global _widget_class
    if _widget_class is None:
        from velmora.vl_core.vuetify import vuetify
        _widget_class = vuetify
    if tag is None or tag == "":
        template = _SPAN
    else:
        template = _template_for(str(tag))
    data = {"value": value, "style": style if style is not None else "",
            "css_class": css_class if css_class is not None else ""}
    return _widget_class(template, data=data, with_context=False, **kwargs)
