"""The plain text widget of the server layer."""
import re

from . import _text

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


# text(value, tag=None, style="", css_class="", **kwargs) shows ``value`` in
# an element ``tag``: vuetify(template, data={"value": value, "style": style,
# "css_class": css_class}, with_context=False, **kwargs), None style and
# css_class given as "". Pages show labels by the hundred, so it is native;
# it reads _widget_class (imported on first use), _SPAN and _template_for
# from this module at each call.
text = _text.text_over(globals())
