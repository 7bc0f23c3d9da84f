// Kind "html": the content's HTML as it is (trusted: the app's own).
import { defineComponent, h } from 'vue';

export default defineComponent({
  props: { rec: Object },
  setup(props) {
    return () => {
      const c = props.rec.content;
      return h('div', {
        class: 'vl-html', innerHTML: String(c.html === undefined || c.html === null ? '' : c.html),
        style: c.visible === false ? 'display:none' : null,
      });
    };
  },
});
