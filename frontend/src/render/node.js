// One component: its kind's rendering, whose root element is the component's
// own element (its id the component id, classes "vl-node vl-kind-<type>"),
// and its children teleported to their mount points in it, so that they are
// direct DOM children of their container or slot (the kit's styles select
// direct children: a button group's buttons, a row's columns). A kind that
// renders no single element of its own (several roots, a text, a root that
// teleports itself away) or whose root has an id of its own (a card's, which
// its styles name) is drawn inside a div of that id and classes instead.
import {
  Comment, computed, defineComponent, h, nextTick, onBeforeUnmount, onErrorCaptured, onMounted, onUpdated, provide,
  ref, shallowReactive, shallowRef, Teleport, watch,
} from 'vue';
import { isPlain } from '../core/util.js';
import { store, childIndex, recordDisplay } from '../core/store.js';
import { kinds, RELOCATE } from '../core/registry.js';
import { useCss } from '../core/css.js';
import { errorBox, WAITING } from './template.js';
import KindUnknown from '../kinds/unknown.js';
import KindTemplate, { recordTemplate, templateProps } from '../kinds/vuetify.js';

const VOID_TAGS = ['INPUT', 'IMG', 'BR', 'HR', 'TEXTAREA', 'SELECT', 'IFRAME', 'CANVAS', 'VIDEO', 'AUDIO'];

function ownElements(root, selector) {
  return Array.from(root.querySelectorAll(selector)).filter((el) => el.closest('.vl-node') === root);
}

function nodeDisplay(rec) {
  if (rec.id in store.overrides) return store.overrides[rec.id];
  return recordDisplay(rec);
}

// The style sheet in the component's data item "_css", while it is mounted
// (the function returned lets it go).
function useDataCss(rec) {
  let releaseCss = null;
  let cssText = null;
  watch(() => {
    const c = rec.value && rec.value.content;
    if (!c) return null;
    const data = isPlain(c.options) && isPlain(c.options.data) ? c.options.data : isPlain(c.data) ? c.data : null;
    return data && typeof data._css === 'string' && data._css ? data._css : null;
  }, (text) => {
    if (text === cssText) return;
    if (releaseCss) releaseCss();
    releaseCss = text ? useCss(text) : null;
    cssText = text;
  }, { immediate: true });
  return () => { if (releaseCss) releaseCss(); };
}

export const VlNode = defineComponent({
  name: 'VlNode',
  props: { cid: String },
  setup(props) {
    const rootEl = ref(null);     // the component's own element, once drawn
    const wrapped = ref(false);   // drawn inside a div of its own (see above)
    const targets = shallowReactive({});
    // why the component cannot be drawn, until the server sends it again
    const failure = shallowRef(null);   // {text, version}
    const rec = computed(() => store.records[props.cid]);
    const groups = computed(() => childIndex.value.get(props.cid) || null);
    // the compiled template of a record of kind "vuetify", drawn without the kind's own component
    const template = computed(() => {
      const r = rec.value;
      return r && kinds[r.type] === KindTemplate ? recordTemplate(r) : null;
    });
    let body = null;              // the vnode of the kind's rendering (or of the wrapper)
    let observer = null;
    let observed = null;

    function resolveTargets() {
      const root = rootEl.value;
      if (!root || !groups.value) return;
      for (const key of groups.value.keys()) {
        let el;
        if (key === '') {
          el = ownElements(root, '[data-content="true"]')[0];
          if (!el && wrapped.value) {
            const first = root.firstElementChild;
            el = first && !VOID_TAGS.includes(first.tagName) ? first : root;
          } else if (!el && !VOID_TAGS.includes(root.tagName)) {
            el = root;
          }
        } else {
          el = ownElements(root, '[id="' + CSS.escape(key) + '"]')[0];
        }
        // a target that went away keeps its children until a new one shows
        if (el && targets[key] !== el) targets[key] = el;
      }
    }

    function watchDom() {
      const root = rootEl.value;
      if (observed === root) return;
      if (observer) observer.disconnect();
      observer = null;
      // a node drawn before its children has no observer yet: the next look starts it
      observed = root && groups.value ? root : null;
      if (observed === null) return;
      observer = new MutationObserver(resolveTargets);
      observer.observe(root, { childList: true, subtree: true, attributes: true,
        attributeFilter: ['id', 'data-content'] });
    }

    // Finds the component's own element after each drawing: the kind's root
    // when that is one element without an id of its own, else the wrapper.
    function locate() {
      const el = body && body.el;
      if (wrapped.value) {
        rootEl.value = el && el.nodeType === 1 ? el : null;
      } else if (el && el.nodeType === 1 && (!el.id || el.id === props.cid)) {
        if (!el.id) el.id = props.cid;
        rootEl.value = el;
      } else if (el && (el.nodeType === 1 || el.nodeType === 3)) {
        wrapped.value = true;   // drawn again, inside the wrapper
        rootEl.value = null;
        return;
      } else {
        rootEl.value = null;    // nothing drawn yet (a comment)
      }
      resolveTargets();
      watchDom();
    }
    provide(RELOCATE, () => nextTick(locate));

    const releaseCss = useDataCss(rec);
    // (the drawing reads the groups: children that come or go draw the node again, and it looks again then)
    onMounted(locate);
    onUpdated(locate);
    onBeforeUnmount(() => {
      if (observer) observer.disconnect();
      releaseCss();
    });

    // A template that cannot render shows why in its place until the server
    // sends the component again; an error in an event handler only logs.
    onErrorCaptured((err, inst, info) => {
      console.error('[velmora] component', props.cid, info, err);
      if (/render|#runtime-1$/.test(String(info))) {
        failure.value = { text: String(err && err.message ? err.message : err), version: rec.value && rec.value.version };
      }
      return false;
    });

    return () => {
      const r = rec.value;
      if (!r) return null;
      const kids = [];
      if (groups.value) {
        for (const [key, ids] of groups.value) {
          const to = targets[key];
          if (!to) continue;
          kids.push(h(Teleport, { to, key: 'to:' + key }, ids.map((id) => h(VlNode, { cid: id, key: id }))));
        }
      }
      const own = {
        class: ['vl-node', 'vl-kind-' + r.type, isPlain(r.parent) && r.parent.owner === 'markdown' ? 'vl-in-text' : null],
        style: nodeDisplay(r) === 'none' ? { display: 'none' } : null,
      };
      const kind = kinds[r.type] || KindUnknown;
      const failed = failure.value && failure.value.version === r.version ? failure.value.text : null;
      const drawn = failed ? errorBox('render error: ' + failed) : null;
      const comp = template.value;
      if (wrapped.value) {
        const inner = drawn || (comp ? h(comp, templateProps(r)) : h(kind, { rec: r }));
        body = h('div', { id: r.id, key: 'wrapped', 'data-vl-wrapper': '', ...own }, [inner]);
      } else if (drawn) {
        body = h('div', { key: 'failed', ...own }, [drawn]);
      } else if (comp === WAITING) {
        body = h(Comment, { key: 'direct' }, 'waiting'); // (no component for it: a form waits by the hundred)
      } else if (comp) {
        // (the classes as the kind's component handed them on: the widget's, then the node's)
        const attrs = templateProps(r);
        body = h(comp, { ...attrs, key: 'direct', class: [attrs.class, own.class], style: own.style });
      } else {
        body = h(kind, { rec: r, key: 'direct', ...own });
      }
      // always a fragment: the kind is not drawn anew when its first child shows
      return [body, ...kids];
    };
  },
});
