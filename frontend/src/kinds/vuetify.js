// Kind "vuetify": a template compiled at run time, "data" in scope.
import { computed, defineComponent, h } from 'vue';
import { isPlain } from '../core/util.js';
import { templateComponent } from '../render/template.js';

export default defineComponent({
  props: { rec: Object },
  setup(props) {
    const comp = computed(() => templateComponent(props.rec.content.template));
    return () => {
      const options = isPlain(props.rec.content.options) ? props.rec.content.options : {};
      const data = isPlain(options.data) ? options.data : {};
      const attrs = { cid: props.rec.id, vlData: data, vlOptions: options };
      if (data._css_class) attrs.class = data._css_class;
      return h(comp.value, attrs);
    };
  },
});
