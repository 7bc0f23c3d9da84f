// Kind "video": {"src", "options"}; the player follows options.src, the
// source the server's handle changes.
import { defineComponent, h } from 'vue';
import { cssLength, isPlain, parseStyle } from '../core/util.js';

const VIDEO_FLAGS = ['controls', 'autoplay', 'loop', 'muted', 'playsinline', 'disablePictureInPicture'];
const VIDEO_TEXTS = ['poster', 'preload', 'crossorigin'];

function videoAttrs(content) {
  const o = isPlain(content.options) ? content.options : {};
  const src = o.src !== undefined && o.src !== null ? o.src : content.src;
  const attrs = {
    class: ['vl-video', typeof o.class_name === 'string' ? o.class_name : null,
      typeof o.className === 'string' ? o.className : null],
    src: src === undefined || src === null || src === '' ? undefined : String(src),
    controls: o.controls === undefined ? true : !!o.controls,
  };
  for (const k of VIDEO_FLAGS) if (k !== 'controls' && o[k] !== undefined) attrs[k] = !!o[k];
  for (const k of VIDEO_TEXTS) {
    if (typeof o[k] === 'string' && o[k] !== '') attrs[k] = o[k];
  }
  const style = typeof o.style === 'string' ? parseStyle(o.style) : isPlain(o.style) ? { ...o.style } : {};
  const width = cssLength(o.width);
  const height = cssLength(o.height);
  if (width) style.width = width;
  if (height) style.height = height;
  if (!width && !('max-width' in style) && !('maxWidth' in style)) style.maxWidth = '100%';
  attrs.style = style;
  return attrs;
}

export default defineComponent({
  name: 'VlVideo',
  props: { rec: Object },
  setup(props) {
    return () => h('video', videoAttrs(isPlain(props.rec.content) ? props.rec.content : {}));
  },
});
