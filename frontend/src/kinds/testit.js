/* Kind "testit": the browser's local storage reported to the server:
 *   "localStorage_sync" (the whole storage) when the component shows and
 *   after a key was removed, "localStorage_set" (the keys set, with their
 *   values) and "localStorage_clear"; changes made in this tab and in other
 *   tabs of the app count. The mapping travels as the event's data.
 */
import { defineComponent, h, onBeforeUnmount, onMounted } from 'vue';
import { sendEvent } from '../core/outgoing.js';
import { snapshot, storage } from '../core/localstore.js';

const bridges = new Set(); // (key, data) => void, one per shown component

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

export default defineComponent({
  props: { rec: Object },
  setup(props) {
    const send = (key, data) => sendEvent(props.rec.id, key, null, data);
    onMounted(() => {
      watchStorage();
      bridges.add(send);
      send('localStorage_sync', snapshot());
    });
    onBeforeUnmount(() => { bridges.delete(send); });
    return () => h('div', { class: 'vl-testit', style: 'display:none' });
  },
});
