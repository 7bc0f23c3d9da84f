// Kind "space": its children in a row or a column with a gap between them.
import { defineComponent, h } from 'vue';
import { cssLength, isPlain, parseStyle } from '../core/util.js';

const SPACE_SIZES = { small: 8, default: 12, large: 16 };

function gapOf(o) {
  let gap = o.customSize ? cssLength(o.customSize) : SPACE_SIZES[o.size];
  if (gap === undefined || gap === null) gap = cssLength(o.size) || SPACE_SIZES.default;
  return typeof gap === 'number' ? gap + 'px' : gap;
}

export default defineComponent({
  props: { rec: Object },
  setup(props) {
    return () => {
      const o = isPlain(props.rec.content.options) ? props.rec.content.options : {};
      const style = {
        display: 'flex',
        flexDirection: o.direction === 'vertical' ? 'column' : 'row',
        flexWrap: o.wrap ? 'wrap' : 'nowrap',
        alignItems: o.align || 'flex-start',
        justifyContent: o.justify || 'start',
        gap: gapOf(o),
      };
      if (typeof o.style === 'string') Object.assign(style, parseStyle(o.style));
      return h('div', { class: ['vl-space', o.classname || null], style, 'data-content': 'true' });
    };
  },
});
