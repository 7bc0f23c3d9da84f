// Kind "vuetify": a template compiled at run time, "data" in scope. A node
// of this kind draws the template's component itself (render/node.js), one
// component less per widget on a page of hundreds; this component is for
// whoever draws a record of the kind on its own.
import { computed, defineComponent, h } from 'vue';
import { isPlain } from '../core/util.js';
import { useRelocate } from '../core/registry.js';
import { templateComponent } from '../render/template.js';

// What the template's component is given: the widget's id, data and options
// (its "_css_class" as the component's classes).
export function templateProps(rec) {
  const options = isPlain(rec.content.options) ? rec.content.options : {};
  const data = isPlain(options.data) ? options.data : {};
  return { cid: rec.id, data, options, class: data._css_class || null };
}

export function recordTemplate(rec) {
  return templateComponent(rec.content.template);
}

export default defineComponent({
  props: { rec: Object },
  setup(props) {
    const comp = computed(() => recordTemplate(props.rec));
    useRelocate(); // the template's component drawn anew (its libraries came) is a new element
    return () => h(comp.value, templateProps(props.rec));
  },
});
