// The library's tooltip as the slider's value and the select's drop-down use
// it, made the first time it is shown. Each tooltip is six component
// instances (and a teleport) from the start, and a form of forty sliders and
// forty selects made 480 of them for poppers nobody had opened yet. Both
// open theirs only through `visible` (the tooltip is controlled), so until
// it is first true the stand-in draws only the trigger's element, with the
// class the real trigger gives it; from then on the real tooltip is drawn
// beside it with that element as its reference, and shows, moves and hides
// as it always does. The trigger's element stays the same element all along
// (a select's input keeps its focus and what is typed in it).
//
// The build (../../build.mjs) hands this to the library's slider button and
// select in place of its tooltip; any other use (a tooltip that opens on
// hover by itself, a trigger of several elements) is the real one, as given.
import { cloneVNode, Comment, defineComponent, Fragment, h, onMounted, onUpdated, ref, shallowRef } from 'vue';
import { ElTooltip as RealTooltip } from 'element-plus/es/components/tooltip/index.mjs';

// The one element the trigger slot draws, else null.
function onlyElement(nodes) {
  const found = (nodes || []).filter((n) => n.type !== Comment);
  if (found.length !== 1) return null;
  const node = found[0];
  if (node.type === Fragment) return onlyElement(node.children);
  return typeof node.type === 'string' ? node : null;
}

export const ElTooltip = defineComponent({
  name: 'ElTooltip',
  inheritAttrs: false,
  setup(_, { attrs, slots, expose }) {
    const real = ref(null);             // the real tooltip, once drawn
    const reference = shallowRef(null); // the trigger's element
    let shown = false;
    let trigger = null;                 // the trigger's vnode as last drawn

    const take = () => {
      const el = trigger && trigger.el;
      if (el !== reference.value) reference.value = el || null;
    };
    onMounted(take);
    onUpdated(take);

    const forward = (name) => (...args) => (real.value ? real.value[name](...args) : undefined);
    expose({
      get popperRef() { return real.value ? real.value.popperRef : undefined; },
      get contentRef() { return real.value ? real.value.contentRef : undefined; },
      isFocusInsideContent: (event) => (real.value ? real.value.isFocusInsideContent(event) : false),
      updatePopper: forward('updatePopper'),
      onOpen: forward('onOpen'),
      onClose: forward('onClose'),
      hide: forward('hide'),
    });

    return () => {
      // (as the library counts it: a visible given and nobody told of changes to it)
      const controlled = typeof attrs.visible === 'boolean' && !attrs['onUpdate:visible'];
      const child = controlled && !attrs['virtual-triggering'] && !attrs.virtualTriggering && slots.default
        ? onlyElement(slots.default()) : null;
      if (!child) {
        trigger = null;
        return h(RealTooltip, { ...attrs, ref: real }, slots);
      }
      if (attrs.visible || attrs.persistent === true || attrs.persistent === '') shown = true;
      // (what the real trigger says of an open tooltip: the element that describes it)
      const popper = shown && attrs.visible && real.value ? real.value.popperRef : null;
      const described = popper && popper.contentRef ? popper.contentRef.id : undefined;
      trigger = cloneVNode(child, { class: 'el-tooltip__trigger', 'aria-describedby': described || undefined });
      if (!shown || !reference.value) return [trigger];
      const { content } = slots;
      return [trigger, h(RealTooltip, { ...attrs, ref: real, 'virtual-triggering': true, 'virtual-ref': reference.value },
        content ? { content } : {})];
    };
  },
});
