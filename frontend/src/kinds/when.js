// Kind "when": its children show while the condition holds.
import { defineComponent, h } from 'vue';

export default defineComponent({
  props: { rec: Object },
  setup(props) {
    return () => h('div', { class: 'vl-when', 'data-content': 'true',
      style: props.rec.content.when_condition ? null : 'display:none' });
  },
});
