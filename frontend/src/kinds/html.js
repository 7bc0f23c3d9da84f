// Kind "html": the content's HTML as it is (trusted: the app's own).
import { defineComponent, h, onBeforeUnmount, onMounted, onUpdated } from 'vue';
import { followBackgrounds } from '../core/contrast.js';

// markup that may bring style sheets (vl.css, vl.theme: a hidden <style>)
const STYLES = /<(style|link)\b/i;

export default defineComponent({
  props: { rec: Object },
  setup(props) {
    const styled = () => STYLES.test(String(props.rec.content.html));
    // only markup that brings or brought a sheet can change a background:
    // any other update (a ticker's text) leaves the check alone
    let had = false;
    const follow = () => { const now = styled(); if (now || had) followBackgrounds(); had = now; };
    onMounted(follow);
    onUpdated(follow);
    onBeforeUnmount(() => { if (had) followBackgrounds(); });
    return () => {
      const c = props.rec.content;
      return h('div', {
        class: 'vl-html', innerHTML: String(c.html === undefined || c.html === null ? '' : c.html),
        style: c.visible === false ? 'display:none' : null,
      });
    };
  },
});
