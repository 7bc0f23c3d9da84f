// Kind "markdown": the content's text rendered as HTML.
import { defineComponent, h } from 'vue';
import MarkdownIt from 'markdown-it';
import { isPlain } from '../core/util.js';

// The app's own scripts may use the library too.
window.markdownit = MarkdownIt;

const markdown = new MarkdownIt({ html: true, linkify: true });
const mdCache = new Map();

function renderMarkdown(text) {
  let out = mdCache.get(text);
  if (out === undefined) {
    out = markdown.render(text);
    if (mdCache.size > 500) mdCache.clear();
    mdCache.set(text, out);
  }
  return out;
}

export default defineComponent({
  props: { rec: Object },
  setup(props) {
    return () => {
      const c = props.rec.content;
      const o = isPlain(c.options) ? c.options : {};
      const text = c.markdown === undefined || c.markdown === null ? '' : String(c.markdown);
      return h('div', {
        class: ['vl-markdown', o.className || null], style: o.style || null, innerHTML: renderMarkdown(text),
      });
    };
  },
});
