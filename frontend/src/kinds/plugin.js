/* Kind "plugin": an app page in an iframe. Its address carries the component id
 * (?componentId=...). The page is sent, with window.postMessage,
 *   {componentType, componentId, msg: "initial_data", data}  once it loads
 *     (when the component has initial data; again whenever it asks), and
 *   every "postMessage" command the server sends for the component, as sent:
 *     {componentType, componentId, msg, ...}.
 * It talks back with window.parent.postMessage(message, "*"):
 *   {componentId, type: "event", key, value, data}  an event for the
 *     component's handlers (key: the handler key; data: a mapping), and
 *   {componentId, type: "ready"}  to have the initial data sent again.
 * What the page posts is untrusted: only messages from that iframe's own
 * window, from the origin of its address, naming its own component id, and
 * only those two shapes are taken.
 */
import { computed, defineComponent, h, onBeforeUnmount, onMounted, ref, watch } from 'vue';
import { cssLength, isPlain, parseStyle } from '../core/util.js';
import { sendEvent, toWire } from '../core/outgoing.js';

const plugins = new Map(); // component id -> {post(message)}
const MAX_PENDING = 500;

function originOf(src) {
  try {
    return new URL(src, location.href).origin;
  } catch (e) {
    return null;
  }
}

export default defineComponent({
  props: { rec: Object },
  setup(props) {
    const frame = ref(null);
    const src = computed(() => {
      const s = props.rec.content.src;
      return s === undefined || s === null ? '' : String(s);
    });
    const origin = computed(() => originOf(src.value));
    let loaded = false;
    let pending = [];

    function ownWindow() {
      return frame.value ? frame.value.contentWindow : null;
    }

    // A plain copy: the store's reactive objects cannot be cloned into the
    // page. An opaque origin (a data: address) cannot be named as the target.
    function deliver(message) {
      const win = ownWindow();
      const target = origin.value && origin.value !== 'null' ? origin.value : '*';
      if (win) win.postMessage(toWire(message), target);
    }

    function post(message) {
      if (loaded && ownWindow()) {
        deliver(message);
        return;
      }
      pending.push(message);
      if (pending.length > MAX_PENDING) pending.shift();
    }

    function initialMessage() {
      const data = props.rec.initial_data;
      if (data === undefined || data === null) return null;
      return { componentType: props.rec.type, componentId: props.rec.id, msg: 'initial_data', data };
    }

    function onLoad() {
      loaded = true;
      const init = initialMessage();
      if (init) deliver(init);
      const queued = pending;
      pending = [];
      for (const m of queued) deliver(m);
    }

    function onMessage(ev) {
      const win = ownWindow();
      if (!win || ev.source !== win || origin.value === null || ev.origin !== origin.value) return;
      const m = ev.data;
      if (!isPlain(m) || String(m.componentId) !== props.rec.id) return;
      if (m.type === 'ready') {
        const init = initialMessage();
        if (init) deliver(init);
      } else if (m.type === 'event' && typeof m.key === 'string' && m.key !== '') {
        sendEvent(props.rec.id, m.key, m.value === undefined ? null : m.value, isPlain(m.data) ? m.data : {});
      }
    }

    // a new address is a new page: it gets the initial data once it loads
    watch(src, () => { loaded = false; });

    const controller = { post };
    onMounted(() => {
      plugins.set(props.rec.id, controller);
      window.addEventListener('message', onMessage);
    });
    onBeforeUnmount(() => {
      if (plugins.get(props.rec.id) === controller) plugins.delete(props.rec.id);
      window.removeEventListener('message', onMessage);
    });

    return () => {
      const c = props.rec.content;
      const style = { border: '0', display: 'block', width: '100%', height: '400px' };
      const width = cssLength(c.width);
      const height = cssLength(c.height);
      if (width) style.width = width;
      if (height) style.height = height;
      if (typeof c.style === 'string') Object.assign(style, parseStyle(c.style));
      else if (isPlain(c.style)) Object.assign(style, c.style);
      return h('iframe', {
        ref: frame, class: 'vl-plugin', src: src.value || 'about:blank', style, onLoad,
      });
    };
  },
});

// The "postMessage" command: a message for a plug-in's page.
export const commands = {
  postMessage(d) {
    const plugin = isPlain(d) ? plugins.get(String(d.componentId)) : undefined;
    if (plugin) plugin.post(d);
    else console.warn('[velmora] postMessage: no plug-in component', d && d.componentId);
  },
};
