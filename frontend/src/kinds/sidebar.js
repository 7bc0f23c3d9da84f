// Kind "sidebar": a box its children mount in; the frame puts it aside.
import { defineComponent, h } from 'vue';
import { isPlain } from '../core/util.js';

export default defineComponent({
  props: { rec: Object },
  setup(props) {
    return () => {
      const o = isPlain(props.rec.content.options) ? props.rec.content.options : {};
      return h('div', { class: 'vl-sidebar', style: typeof o.style === 'string' ? o.style : null,
        'data-content': 'true' });
    };
  },
});
