// What a component of a kind this front end does not know shows.
import { defineComponent, h } from 'vue';

export default defineComponent({
  props: { rec: Object },
  setup(props) {
    return () => h('div', { class: 'vl-placeholder', 'data-content': 'true' },
      'component kind "' + props.rec.type + '" is not available');
  },
});
