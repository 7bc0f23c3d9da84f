/* velmora front end: the component kinds of the main API that app.js leaves
 * to others, registered through window.velmora.
 *
 * "plugin": an app page in an iframe. Its address carries the component id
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
 *
 * "testit": the browser's local storage reported to the server:
 *   "localStorage_sync" (the whole storage) when the component shows and
 *   after a key was removed, "localStorage_set" (the keys set, with their
 *   values) and "localStorage_clear"; changes made in this tab and in other
 *   tabs of the app count. The mapping travels as the event's data.
 */
(function () {
  'use strict';

  const vm = window.velmora;
  if (!vm) {
    console.error('[velmora] mainapi.js needs app.js to be loaded first');
    return;
  }
  const { defineComponent, h, ref, computed, watch, onMounted, onBeforeUnmount } = Vue;

  const { isPlain, parseStyle } = vm;

  function cssLength(v) {
    if (v === null || v === undefined || v === '') return null;
    if (typeof v === 'number') return Number.isFinite(v) ? v + 'px' : null;
    const text = String(v).trim();
    return /^\d+(\.\d+)?$/.test(text) ? text + 'px' : text;
  }

  // ---------------------------------------------------------------------------
  // Kind "plugin"
  const plugins = new Map(); // component id -> {post(message)}
  const MAX_PENDING = 500;

  function originOf(src) {
    try {
      return new URL(src, location.href).origin;
    } catch (e) {
      return null;
    }
  }

  const KindPlugin = defineComponent({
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
        if (win) win.postMessage(vm.toWire(message), target);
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
          vm.sendEvent(props.rec.id, m.key, m.value === undefined ? null : m.value, isPlain(m.data) ? m.data : {});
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

  vm.registerKind('plugin', KindPlugin);
  vm.registerCommand('postMessage', (d) => {
    const plugin = isPlain(d) ? plugins.get(String(d.componentId)) : undefined;
    if (plugin) plugin.post(d);
    else console.warn('[velmora] postMessage: no plug-in component', d && d.componentId);
  });

  // ---------------------------------------------------------------------------
  // Kind "testit"
  const bridges = new Set(); // (key, data) => void, one per shown component

  function storage() {
    try {
      return window.localStorage;
    } catch (e) {
      return null; // storage turned off for this page
    }
  }

  function snapshot() {
    const ls = storage();
    const out = {};
    if (!ls) return out;
    for (let i = 0; i < ls.length; i++) {
      const k = ls.key(i);
      if (k !== null) out[k] = ls.getItem(k);
    }
    return out;
  }

  function report(key, data) {
    for (const send of bridges) send(key, data);
  }

  // Changes are gathered until the current script is done, then reported:
  // sets and clears in their order; after a removal the whole storage.
  let changes = [];
  function flushChanges() {
    const ops = changes;
    changes = [];
    if (ops.some((op) => op.kind === 'remove')) {
      report('localStorage_sync', snapshot());
      return;
    }
    let set = null;
    for (const op of ops) {
      if (op.kind === 'set') {
        if (!set) set = {};
        set[op.key] = op.value;
      } else {
        if (set) report('localStorage_set', set);
        set = null;
        report('localStorage_clear', {});
      }
    }
    if (set) report('localStorage_set', set);
  }

  function noteChange(op) {
    if (bridges.size === 0) return;
    if (changes.length === 0) queueMicrotask(flushChanges);
    changes.push(op);
  }

  let watching = false;
  function watchStorage() {
    if (watching || typeof Storage === 'undefined') return;
    watching = true;
    const proto = Storage.prototype;
    const { setItem, removeItem, clear } = proto;
    proto.setItem = function (key, value) {
      setItem.call(this, key, value);
      if (this === storage()) noteChange({ kind: 'set', key: String(key), value: String(value) });
    };
    proto.removeItem = function (key) {
      removeItem.call(this, key);
      if (this === storage()) noteChange({ kind: 'remove' });
    };
    proto.clear = function () {
      clear.call(this);
      if (this === storage()) noteChange({ kind: 'clear' });
    };
    // other tabs of the app
    window.addEventListener('storage', (e) => {
      if (e.storageArea !== storage()) return;
      if (e.key === null) noteChange({ kind: 'clear' });
      else if (e.newValue === null) noteChange({ kind: 'remove' });
      else noteChange({ kind: 'set', key: e.key, value: e.newValue });
    });
  }

  const KindTestit = defineComponent({
    props: { rec: Object },
    setup(props) {
      const send = (key, data) => vm.sendEvent(props.rec.id, key, null, data);
      onMounted(() => {
        watchStorage();
        bridges.add(send);
        send('localStorage_sync', snapshot());
      });
      onBeforeUnmount(() => { bridges.delete(send); });
      return () => h('div', { class: 'vl-testit', style: 'display:none' });
    },
  });

  vm.registerKind('testit', KindTestit);
})();
