// Kind "html": the content's HTML as it is (trusted: the app's own).
import { defineComponent, h, onBeforeUnmount, onMounted, onUpdated } from 'vue';
import { followBackgrounds } from '../core/contrast.js';

// markup that may bring style sheets (vl.css, vl.theme: a hidden <style>)
const STYLES = /<(style|link)\b/i;

export default defineComponent({
  props: { rec: Object },
  setup(props) {
    const styled = () => STYLES.test(String(props.rec.content.html));
    const follow = () => { if (styled()) followBackgrounds(); };
    onMounted(follow);
    onUpdated(followBackgrounds);
    onBeforeUnmount(follow);
    return () => {
      const c = props.rec.content;
      return h('div', {
        class: 'vl-html', innerHTML: String(c.html === undefined || c.html === null ? '' : c.html),
        style: c.visible === false ? 'display:none' : null,
      });
    };
  },
});
