/* velmora front end.
 *
 * Keeps the components the server sends (upserts keyed by id), renders those of
 * the current page with Vue, Element Plus and Vuetify, mounts children where
 * their record's "parent" says, and reports user events and page notifications
 * back over one WebSocket per tab. The frames it sends are described in
 * velmora/host/wire.py.
 */
(function () {
  'use strict';

  const {
    createApp, reactive, shallowReactive, shallowRef, ref, computed, watch, h, defineComponent,
    Teleport, nextTick, toRaw, markRaw, compile, onMounted, onUpdated, onBeforeUnmount,
    onErrorCaptured, getCurrentInstance,
  } = Vue;

  const SHARED_PAGES = ['second_system_custom_header', 'second_system_custom_footer', 'header_bar'];
  const HEADER_PAGES = ['header_bar', 'second_system_custom_header'];
  const FOOTER_PAGE = 'second_system_custom_footer';

  // ---------------------------------------------------------------------------
  // Store
  const store = reactive({
    records: {},        // id -> {id, type, page, parent, content, initial_data, seq}
    page: 'main',       // key of the page shown
    pagename: 'main',
    visited: ['main'],  // page keys whose container stays mounted
    overrides: {},      // id -> CSS display set by batch_process
    connected: false,
    everConnected: false,
  });

  let spareSeq = 1e12;
  function seqOf(id) {
    const m = /^vl(\d+)$/.exec(id);
    return m ? Number(m[1]) : spareSeq++;
  }

  function isPlain(v) {
    return v !== null && typeof v === 'object' && !Array.isArray(v);
  }

  // Merge an incoming content into the stored one in place, so that the objects
  // templates hold (content, its options, the widget data) keep their identity.
  // A value sent again unchanged keeps the stored object too: the server
  // resends whole pages after events, and kit components key their state by
  // object identity (a table's current row and selection are rows of its data).
  const MERGED_KEYS = ['options', 'data'];
  function mergeInto(target, source, depth) {
    for (const k of Object.keys(target)) if (!(k in source)) delete target[k];
    for (const k of Object.keys(source)) {
      const nv = source[k];
      if (depth < 2 && MERGED_KEYS.includes(k) && isPlain(target[k]) && isPlain(nv)) {
        mergeInto(target[k], nv, depth + 1);
      } else if (target[k] !== nv && !sameJson(toRaw(target[k]), nv, 0)) {
        target[k] = nv;
      }
    }
  }

  function sameJson(a, b, depth) {
    if (a === b) return true;
    if (a === null || b === null || typeof a !== 'object' || typeof b !== 'object' || depth > 64) return false;
    a = toRaw(a);
    if (Array.isArray(a) !== Array.isArray(b)) return false;
    if (Array.isArray(a)) {
      if (a.length !== b.length) return false;
      for (let i = 0; i < a.length; i++) if (!sameJson(a[i], b[i], depth + 1)) return false;
      return true;
    }
    const ka = Object.keys(a);
    const kb = Object.keys(b);
    if (ka.length !== kb.length) return false;
    for (let i = 0; i < ka.length; i++) {
      if (ka[i] !== kb[i] || !sameJson(a[ka[i]], b[kb[i]], depth + 1)) return false;
    }
    return true;
  }

  function parentKey(parent) {
    if (parent === null || parent === undefined) return null;
    if (isPlain(parent)) return parent.id === undefined || parent.id === null ? null : String(parent.id);
    return String(parent);
  }

  function upsert(id, incoming) {
    if (!isPlain(incoming)) return;
    id = String(incoming.id !== undefined ? incoming.id : id);
    const content = isPlain(incoming.content) ? incoming.content : {};
    const old = store.records[id];
    if (!old) {
      store.records[id] = {
        id, type: String(incoming.type || ''), page: incoming.page || 'main',
        parent: incoming.parent === undefined ? null : incoming.parent,
        content, initial_data: incoming.initial_data, seq: seqOf(id), version: 1,
      };
      return;
    }
    old.version++;
    old.type = String(incoming.type || old.type);
    if (incoming.page) old.page = incoming.page;
    if (incoming.parent !== undefined && JSON.stringify(incoming.parent) !== JSON.stringify(old.parent)) {
      old.parent = incoming.parent;
    }
    if (isPlain(old.content)) mergeInto(old.content, content, 0);
    else old.content = content;
    old.initial_data = incoming.initial_data;
    delete store.overrides[id];
  }

  function removeRecord(id) {
    delete store.records[id];
    delete store.overrides[id];
  }

  function dropPage(key) {
    for (const [id, rec] of Object.entries(store.records)) if (rec.page === key) removeRecord(id);
  }

  // parent id -> Map(target key -> [child ids in creation order]); target key
  // '' is the owner's content element, any other is a slot's sec_id.
  const childIndex = computed(() => {
    const index = new Map();
    const all = Object.values(store.records).slice().sort((a, b) => a.seq - b.seq);
    for (const rec of all) {
      const pid = parentKey(rec.parent);
      if (pid === null) continue;
      const target = isPlain(rec.parent) && rec.parent.sec_id !== undefined && rec.parent.sec_id !== null
        ? String(rec.parent.sec_id) : '';
      let groups = index.get(pid);
      if (!groups) index.set(pid, groups = new Map());
      let ids = groups.get(target);
      if (!ids) groups.set(target, ids = []);
      ids.push(rec.id);
    }
    return index;
  });

  const roots = computed(() => Object.values(store.records)
    .filter((r) => parentKey(r.parent) === null)
    .sort((a, b) => a.seq - b.seq));

  function isSidebar(rec) {
    return rec.type === 'sidebar';
  }

  function sidebarShown(rec) {
    const o = (rec.content && rec.content.options) || {};
    return o.shared === true || SHARED_PAGES.includes(rec.page) || rec.page === store.page;
  }

  // ---------------------------------------------------------------------------
  // Outgoing frames
  const conn = { ws: null, retry: 0 };

  function sendFrame(frame) {
    const ws = conn.ws;
    if (!ws || ws.readyState !== WebSocket.OPEN) {
      console.warn('[velmora] not connected; frame dropped', frame.type);
      return false;
    }
    ws.send(JSON.stringify(frame));
    return true;
  }

  function bytesToBase64(bytes) {
    let s = '';
    for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(s);
  }

  function eventToWire(e) {
    const out = { type: e.type };
    const t = e.target;
    if (t && typeof t === 'object') {
      if ('value' in t && typeof t.value !== 'object') out.value = t.value;
      if ('checked' in t) out.checked = !!t.checked;
    }
    for (const k of ['key', 'code', 'button', 'clientX', 'clientY', 'altKey', 'ctrlKey', 'shiftKey', 'metaKey']) {
      if (k in e && e[k] !== undefined) out[k] = e[k];
    }
    return out;
  }

  // Whatever a template hands to onserver, as JSON: browser events and files
  // become small descriptions, DOM nodes and functions null, cycles null.
  function toWire(value, depth, stack) {
    depth = depth || 0;
    stack = stack || [];
    if (value === undefined || typeof value === 'function' || typeof value === 'symbol') return null;
    if (typeof value === 'bigint') return Number(value);
    if (typeof value === 'number') return Number.isFinite(value) ? value : null;
    if (value === null || typeof value !== 'object') return value;
    value = toRaw(value);
    if (depth > 32 || stack.includes(value)) return null;
    if (typeof Event !== 'undefined' && value instanceof Event) return eventToWire(value);
    if (typeof Node !== 'undefined' && value instanceof Node) return null;
    if (typeof Window !== 'undefined' && value instanceof Window) return null;
    if (value instanceof Date) return value.toISOString();
    if (typeof Blob !== 'undefined' && value instanceof Blob) {
      return { name: value.name, size: value.size, type: value.type };
    }
    if (value && value.$ && value.$.uid !== undefined) return null; // a component instance
    stack.push(value);
    let out;
    if (Array.isArray(value) || ArrayBuffer.isView(value)) {
      out = Array.from(value, (v) => toWire(v, depth + 1, stack));
    } else if (value instanceof Map) {
      out = {};
      for (const [k, v] of value) out[String(k)] = toWire(v, depth + 1, stack);
    } else if (value instanceof Set) {
      out = Array.from(value, (v) => toWire(v, depth + 1, stack));
    } else {
      out = {};
      for (const k of Object.keys(value)) {
        if (k.startsWith('__v')) continue;
        out[k] = toWire(value[k], depth + 1, stack);
      }
    }
    stack.pop();
    return out;
  }

  function sendEvent(cid, key, value, frontData) {
    const frame = { type: 'event', id: String(cid), key: String(key) };
    if (value instanceof ArrayBuffer || ArrayBuffer.isView(value)) {
      const bytes = value instanceof ArrayBuffer ? new Uint8Array(value)
        : new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
      frame.binary = bytesToBase64(bytes);
      frame.value = null;
    } else {
      frame.value = toWire(value);
    }
    frame.data = frontData === undefined ? {} : toWire(frontData);
    return sendFrame(frame);
  }

  function notifyPage(msg, pagename, options) {
    sendFrame({ type: 'notify', msg, pagename: String(pagename).replace(/\//g, '___'), options: toWire(options) });
  }

  // ---------------------------------------------------------------------------
  // Pages: the hash names the page ("#/reports/daily"); the server builds it.
  function routeName() {
    const raw = decodeURIComponent(location.hash.replace(/^#\/?/, ''));
    return raw === '' ? 'main' : raw;
  }

  function pageKeyOf(name) {
    return name === 'main' ? 'main' : 'second_' + name.replace(/\//g, '___');
  }

  const pendingReload = new Set();

  function requestPage(name, reload) {
    sendFrame({ type: 'open', page: name, reload: !!reload });
  }

  window.addEventListener('hashchange', () => {
    const name = routeName();
    const reload = pendingReload.delete(name);
    requestPage(name, reload);
  });

  function openPage(data) {
    let name = String((data && data.pagename) || 'main');
    if (name.endsWith('.py')) name = name.slice(0, -3);
    const reload = data && (data.reload === true || data.reload === 1);
    if (data && data.pagetitle) document.title = String(data.pagetitle);
    if (reload) {
      const key = pageKeyOf(name);
      dropPage(key);
      store.visited = store.visited.filter((k) => k !== key);
    }
    const target = name === 'main' ? '#/' : '#/' + name;
    if (routeName() === name) {
      requestPage(name, reload);
    } else {
      if (reload) pendingReload.add(name);
      location.hash = target;
    }
  }

  function pageReady(data) {
    const key = String(data.page || pageKeyOf(String(data.pagename || 'main')));
    if (!store.visited.includes(key)) store.visited.push(key);
    store.page = key;
    store.pagename = String(data.pagename || 'main');
    nextTick(() => requestAnimationFrame(() => {
      notifyPage(data.first ? 'pageLoaded' : 'activate', store.pagename, null);
    }));
  }

  // The namespace the server's page CSS addresses (see velstage's get_namespace).
  function pageContainerAttrs(key) {
    if (key.startsWith('second_')) return { id: key, class: 'vl_app_page' };
    let ns = key.replace(/[^a-zA-Z0-9]/g, '-');
    if (!ns || !/^[a-zA-Z]/.test(ns)) ns = 'page-' + ns;
    return { class: ['vl_app_page', 'page-' + ns] };
  }

  // ---------------------------------------------------------------------------
  // Scripts the app sends (trusted: they come from the app's own Python code)
  function runScript(code, scope, self) {
    const names = Object.keys(scope);
    const values = names.map((n) => scope[n]);
    let fn;
    try {
      fn = new Function(...names, 'return (' + code + '\n);');
    } catch (e) {
      fn = new Function(...names, code);
    }
    return fn.apply(self, values);
  }

  // ---------------------------------------------------------------------------
  // CSS a component carries in its data item "_css", shared by text.
  const cssUses = new Map();
  function useCss(text) {
    let entry = cssUses.get(text);
    if (!entry) {
      const el = document.createElement('style');
      el.setAttribute('data-vl-css', '');
      el.textContent = text;
      document.head.appendChild(el);
      cssUses.set(text, entry = { el, count: 0 });
    }
    entry.count++;
    return () => {
      if (--entry.count === 0) {
        entry.el.remove();
        cssUses.delete(text);
      }
    };
  }

  // ---------------------------------------------------------------------------
  // Kind "vuetify": a template compiled at run time, "data" in scope.
  const widgetInstances = new Map(); // component id -> template component proxy
  const templateCache = new Map();

  function prepareTemplate(text) {
    return String(text === undefined || text === null ? '' : text)
      .replace(/\\@/g, '@')
      .replace(/(^|[\s"'])@hook:/g, '$1@vue:')
      .replace(/v-on:hook:/g, 'v-on:vue:')
      .replace(/(@[\w:-]+(?:\.[\w-]+)*)\.native\b/g, '$1');
  }

  function errorBox(text) {
    return h('div', { class: 'vl-error' }, text);
  }

  function compileTemplate(text) {
    const errors = [];
    let render = null;
    try {
      render = compile(text, { onError: (e) => errors.push(e.message), onWarn: () => {} });
    } catch (e) {
      errors.push(String(e && e.message ? e.message : e));
    }
    return errors.length ? { error: 'template error: ' + errors.join('; ') } : { render };
  }

  function templateComponent(source) {
    const text = prepareTemplate(source);
    let def = templateCache.get(text);
    if (def) return def;
    const { render, error } = compileTemplate(text);
    def = markRaw(defineComponent({
      name: 'VlWidget',
      props: { cid: String, vlData: Object, vlOptions: Object },
      setup(props) {
        const inst = getCurrentInstance();
        const onserver = (key, payload) => sendEvent(props.cid, key, payload);
        const invoke_js = (name, ...args) => {
          const code = props.vlData ? props.vlData[name] : undefined;
          if (typeof code !== 'string') {
            console.warn('[velmora] invoke_js: no script in data item', name);
            return undefined;
          }
          return runScript(code, { data: props.vlData, args, onserver, $refs: inst.proxy.$refs },
            inst.proxy);
        };
        onMounted(() => widgetInstances.set(props.cid, inst.proxy));
        onBeforeUnmount(() => {
          if (widgetInstances.get(props.cid) === inst.proxy) widgetInstances.delete(props.cid);
        });
        return {
          data: computed(() => props.vlData || {}),
          options: computed(() => props.vlOptions || {}),
          onserver,
          invoke_js,
        };
      },
      render: error ? () => errorBox(error) : render,
    }));
    templateCache.set(text, def);
    return def;
  }

  const KindVuetify = defineComponent({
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

  // ---------------------------------------------------------------------------
  // Kind "vue_file": a single-file component loaded from a URL.
  const vueFileCache = new Map();

  function stripBlocks(text, tag) {
    return text.replace(new RegExp('<' + tag + '\\b[^>]*>[\\s\\S]*?</' + tag + '>', 'gi'), '');
  }

  function parseSfc(text) {
    const script = /<script\b[^>]*>([\s\S]*?)<\/script>/i.exec(text);
    const styles = [];
    text.replace(/<style\b[^>]*>([\s\S]*?)<\/style>/gi, (_, css) => { styles.push(css); return ''; });
    const rest = stripBlocks(stripBlocks(text, 'script'), 'style');
    const open = /<template\b[^>]*>/i.exec(rest);
    const close = rest.lastIndexOf('</template>');
    const template = open && close > open.index ? rest.slice(open.index + open[0].length, close) : '';
    return { template, script: script ? script[1] : '', styles };
  }

  function evaluateSfcScript(source) {
    const module = { exports: {} };
    const code = source.replace(/\bexport\s+default\b/, 'module.exports =');
    const require = (name) => ({ vue: Vue, 'element-plus': ElementPlus, vuetify: Vuetify }[name]);
    new Function('module', 'exports', 'require', 'Vue', code)(module, module.exports, require, Vue);
    const exp = module.exports && module.exports.default ? module.exports.default : module.exports;
    return isPlain(exp) ? exp : {};
  }

  function loadVueFile(url) {
    let pending = vueFileCache.get(url);
    if (!pending) {
      pending = fetch(url).then((r) => {
        if (!r.ok) throw new Error('cannot load ' + url + ': ' + r.status);
        return r.text();
      }).then((text) => {
        const sfc = parseSfc(text);
        for (const css of sfc.styles) useCss(css);
        return { options: evaluateSfcScript(sfc.script), template: prepareTemplate(sfc.template) };
      });
      vueFileCache.set(url, pending);
      pending.catch(() => vueFileCache.delete(url));
    }
    return pending;
  }

  const KindVueFile = defineComponent({
    props: { rec: Object },
    setup(props) {
      const comp = shallowRef(null);
      const error = ref('');
      watch(() => props.rec.content.vuefile, (url) => {
        comp.value = null;
        error.value = '';
        if (!url) {
          error.value = 'vue_file component without "vuefile"';
          return;
        }
        loadVueFile(String(url)).then(({ options, template }) => {
          const rec = props.rec;
          const bus = { forwardData: (vm, key, value) => sendEvent(rec.id, key, value) };
          const mixin = {
            methods: { fetchData() { return rec.content.data; } },
            computed: { relaybus() { return bus; } },
          };
          comp.value = markRaw({
            ...options,
            template: options.template || template,
            mixins: [mixin, ...(options.mixins || [])],
          });
        }).catch((e) => { error.value = String(e && e.message ? e.message : e); });
      }, { immediate: true });
      return () => (error.value ? errorBox(error.value) : comp.value ? h(comp.value) : null);
    },
  });

  // ---------------------------------------------------------------------------
  // Kinds "html", "markdown", "sidebar", "when", "space"
  const markdown = window.markdownit({ html: true, linkify: true });
  const mdCache = new Map();
  function renderMarkdown(text) {
    let out = mdCache.get(text);
    if (out === undefined) {
      out = markdown.render(text);
      if (mdCache.size > 500) mdCache.clear();
      mdCache.set(text, out);
    }
    return out;
  }

  const KindHtml = defineComponent({
    props: { rec: Object },
    setup(props) {
      return () => {
        const c = props.rec.content;
        return h('div', {
          class: 'vl-html', innerHTML: String(c.html === undefined || c.html === null ? '' : c.html),
          style: c.visible === false ? 'display:none' : null,
        });
      };
    },
  });

  const KindMarkdown = defineComponent({
    props: { rec: Object },
    setup(props) {
      return () => {
        const c = props.rec.content;
        const o = isPlain(c.options) ? c.options : {};
        const text = c.markdown === undefined || c.markdown === null ? '' : String(c.markdown);
        return h('div', {
          class: ['vl-markdown', o.className || null], style: o.style || null, innerHTML: renderMarkdown(text),
        });
      };
    },
  });

  const KindSidebar = defineComponent({
    props: { rec: Object },
    setup(props) {
      return () => {
        const o = isPlain(props.rec.content.options) ? props.rec.content.options : {};
        return h('div', { class: 'vl-sidebar', style: typeof o.style === 'string' ? o.style : null,
          'data-content': 'true' });
      };
    },
  });

  const KindWhen = defineComponent({
    props: { rec: Object },
    setup(props) {
      return () => h('div', { class: 'vl-when', 'data-content': 'true',
        style: props.rec.content.when_condition ? null : 'display:none' });
    },
  });

  const SPACE_SIZES = { small: 8, default: 12, large: 16 };
  function cssSize(v) {
    if (typeof v === 'number') return v + 'px';
    if (typeof v === 'string' && /^\d+(\.\d+)?$/.test(v)) return v + 'px';
    return v;
  }

  const KindSpace = defineComponent({
    props: { rec: Object },
    setup(props) {
      return () => {
        const o = isPlain(props.rec.content.options) ? props.rec.content.options : {};
        let gap = o.customSize ? cssSize(o.customSize) : SPACE_SIZES[o.size];
        if (gap === undefined) gap = cssSize(o.size) || SPACE_SIZES.default;
        const style = {
          display: 'flex',
          flexDirection: o.direction === 'vertical' ? 'column' : 'row',
          flexWrap: o.wrap ? 'wrap' : 'nowrap',
          alignItems: o.align || 'flex-start',
          justifyContent: o.justify || 'start',
          gap: typeof gap === 'number' ? gap + 'px' : gap,
        };
        if (typeof o.style === 'string') Object.assign(style, parseStyle(o.style));
        return h('div', { class: ['vl-space', o.classname || null], style, 'data-content': 'true' });
      };
    },
  });

  function parseStyle(text) {
    const out = {};
    for (const piece of text.replace(/^\{|\}$/g, '').split(';')) {
      const i = piece.indexOf(':');
      if (i > 0) out[piece.slice(0, i).trim()] = piece.slice(i + 1).trim();
    }
    return out;
  }

  const KindUnknown = defineComponent({
    props: { rec: Object },
    setup(props) {
      return () => h('div', { class: 'vl-placeholder', 'data-content': 'true' },
        'component kind "' + props.rec.type + '" is not available');
    },
  });

  const kinds = {
    vuetify: KindVuetify, vue_file: KindVueFile, html: KindHtml, markdown: KindMarkdown,
    sidebar: KindSidebar, when: KindWhen, space: KindSpace,
  };

  // ---------------------------------------------------------------------------
  // One component: its kind's rendering inside an element whose id is the
  // component id, and its children teleported to their mount points in it.
  const VOID_TAGS = ['INPUT', 'IMG', 'BR', 'HR', 'TEXTAREA', 'SELECT', 'IFRAME', 'CANVAS', 'VIDEO', 'AUDIO'];

  function ownElements(root, selector) {
    return Array.from(root.querySelectorAll(selector)).filter((el) => el.closest('.vl-node') === root);
  }

  function nodeDisplay(rec) {
    if (rec.id in store.overrides) return store.overrides[rec.id];
    const o = rec.content && isPlain(rec.content.options) ? rec.content.options : null;
    if (o) {
      if (o.visible === false) return 'none';
      if (isPlain(o.data) && o.data.visible === false && rec.type === 'vuetify') return 'none';
      if (typeof o.style === 'string' && /(^|[;{])\s*display\s*:\s*none\s*(;|}|$)/i.test(o.style)) return 'none';
    }
    return '';
  }

  const VlNode = defineComponent({
    name: 'VlNode',
    props: { cid: String },
    setup(props) {
      const rootEl = ref(null);
      const targets = shallowReactive({});
      const failure = ref('');
      const rec = computed(() => store.records[props.cid]);
      const groups = computed(() => childIndex.value.get(props.cid) || null);
      let observer = null;

      function resolveTargets() {
        const root = rootEl.value;
        if (!root || !groups.value) return;
        for (const key of groups.value.keys()) {
          let el;
          if (key === '') {
            el = ownElements(root, '[data-content="true"]')[0];
            if (!el) {
              const first = root.firstElementChild;
              el = first && !VOID_TAGS.includes(first.tagName) ? first : root;
            }
          } else {
            el = ownElements(root, '[id="' + CSS.escape(key) + '"]')[0];
          }
          // a target that went away keeps its children until a new one shows
          if (el && targets[key] !== el) targets[key] = el;
        }
      }

      function watchDom() {
        if (observer || !rootEl.value || !groups.value) return;
        observer = new MutationObserver(resolveTargets);
        observer.observe(rootEl.value, { childList: true, subtree: true, attributes: true,
          attributeFilter: ['id', 'data-content'] });
      }

      onMounted(() => { resolveTargets(); watchDom(); });
      onUpdated(resolveTargets);
      watch(groups, () => nextTick(() => { resolveTargets(); watchDom(); }));
      onBeforeUnmount(() => { if (observer) observer.disconnect(); });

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
      onBeforeUnmount(() => { if (releaseCss) releaseCss(); });

      // A template that cannot render shows why in its place until the server
      // sends the component again; an error in an event handler only logs.
      onErrorCaptured((err, inst, info) => {
        console.error('[velmora] component', props.cid, info, err);
        if (/render|#runtime-1$/.test(String(info))) failure.value = String(err && err.message ? err.message : err);
        return false;
      });
      watch(() => rec.value && rec.value.version, () => { failure.value = ''; });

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
        const kind = kinds[r.type] || KindUnknown;
        const body = failure.value ? errorBox('render error: ' + failure.value) : h(kind, { rec: r });
        return h('div', {
          id: r.id, ref: rootEl,
          class: ['vl-node', 'vl-kind-' + r.type, isPlain(r.parent) && r.parent.owner === 'markdown' ? 'vl-in-text' : null],
          style: nodeDisplay(r) === 'none' ? { display: 'none' } : null,
        }, [body, ...kids]);
      };
    },
  });

  // A table cell rendered from a template text with the row as "item".
  const MyCell = defineComponent({
    name: 'mycell',
    props: { item: null, code: String },
    setup(props) {
      const comp = computed(() => {
        const { render, error } = compileTemplate(prepareTemplate(props.code || ''));
        return markRaw(defineComponent({
          props: { item: null },
          render: error ? () => errorBox(error) : render,
        }));
      });
      return () => h(comp.value, { item: props.item });
    },
  });

  // ---------------------------------------------------------------------------
  // Frame
  const VlApp = defineComponent({
    name: 'VlApp',
    setup() {
      const nodes = (list) => list.map((r) => h(VlNode, { cid: r.id, key: r.id }));
      return () => {
        const all = roots.value;
        const sidebars = all.filter((r) => isSidebar(r) && sidebarShown(r));
        const left = sidebars.filter((r) => ((r.content.options || {}).position || 'left') !== 'right');
        const right = sidebars.filter((r) => (r.content.options || {}).position === 'right');
        const flow = all.filter((r) => !isSidebar(r));
        const header = flow.filter((r) => HEADER_PAGES.includes(r.page));
        const footer = flow.filter((r) => r.page === FOOTER_PAGE);
        const pages = store.visited.map((key) => h('div', {
          key: 'page:' + key, ...pageContainerAttrs(key),
          style: key === store.page ? null : { display: 'none' },
        }, nodes(flow.filter((r) => r.page === key))));
        const main = h(ElementPlus.ElMain, { class: 'vl-main' }, () => h(ElementPlus.ElScrollbar, null, () => [
          header.length ? h('div', { class: 'vl-header' }, nodes(header)) : null,
          ...pages,
          footer.length ? h('div', { class: 'vl-footer' }, nodes(footer)) : null,
        ]));
        const frame = h(ElementPlus.ElContainer, { class: 'vl-frame' }, () => [
          left.length ? h(ElementPlus.ElAside, { width: 'auto', class: 'vl-aside' },
            () => h('div', { id: 'left-sidebar-content' }, nodes(left))) : null,
          main,
          right.length ? h(ElementPlus.ElAside, { width: 'auto', class: 'vl-aside vl-aside-right' },
            () => h('div', { id: 'right-sidebar-content' }, nodes(right))) : null,
        ]);
        const offline = store.everConnected && !store.connected
          ? h('div', { class: 'vl-offline' }, 'Connection lost, reconnecting...') : null;
        return h(Vuetify.components.VApp, { class: 'vl-vapp' }, () => [frame, offline]);
      };
    },
  });

  // ---------------------------------------------------------------------------
  // Incoming frames
  const methodHandlers = new Map(); // component id -> (method, data) => any
  const binaryListeners = [];

  function applyMutations(list) {
    if (!Array.isArray(list)) return;
    for (const m of list) {
      if (!isPlain(m)) continue;
      if (m.type === 'remove' && m.id !== undefined) removeRecord(String(m.id));
      else if (m.type === 'remove_page' && typeof m.page === 'string') dropPage(m.page);
    }
  }

  function messageOptions(d) {
    const map = { msg: 'message', dangerously_use_html_string: 'dangerouslyUseHTMLString',
      custom_class: 'customClass', show_close: 'showClose', repeat_num: 'repeatNum' };
    const out = {};
    for (const [k, v] of Object.entries(d || {})) out[map[k] || k] = v;
    if (out.message !== undefined && typeof out.message !== 'string') out.message = String(out.message);
    return out;
  }

  // Component references as scripts see them: kit components that expose
  // only their methods (el-table) still answer for their props ("data"), so
  // fixed scripts such as inner_refs.myTableRef.data[rowIndex] work. DOM
  // elements are handed over as they are (their methods need the real this).
  const refViews = new WeakMap();
  function refView(target) {
    if (target === null || typeof target !== 'object' || !('$props' in target)) return target;
    let view = refViews.get(target);
    if (!view) {
      view = new Proxy(target, {
        get(t, key) {
          if (key in t) return Reflect.get(t, key);
          const p = t.$props;
          return p && typeof key === 'string' && key in p ? p[key] : undefined;
        },
        has(t, key) {
          const p = t.$props;
          return key in t || !!(p && key in p);
        },
      });
      refViews.set(target, view);
    }
    return view;
  }

  function refsView(refs) {
    return new Proxy(refs, {
      get(t, key) {
        const v = Reflect.get(t, key);
        return Array.isArray(v) ? v.map(refView) : refView(v);
      },
    });
  }

  function callMethod(d) {
    const cid = String(d.cid);
    if (d.method === 'eval_js') {
      const inst = widgetInstances.get(cid);
      const args = isPlain(d.args) ? d.args : {};
      const scope = { inner_refs: inst ? refsView(inst.$refs) : {}, ...args };
      return runScript(String(d.script || ''), scope, inst || null);
    }
    const handler = methodHandlers.get(cid);
    if (handler) return handler(d.method, d);
    console.warn('[velmora] call_method: component', cid, 'has no method', d.method);
    return undefined;
  }

  function systemApi(d) {
    switch (d.apiname) {
      case 'reload': location.reload(); break;
      case 'title': document.title = String(d.title || ''); break;
      case 'open_url': window.open(String(d.url), d.target || '_blank'); break;
      case 'scroll_top': document.querySelectorAll('.vl-main .el-scrollbar__wrap').forEach((el) => { el.scrollTop = 0; }); break;
      default: console.warn('[velmora] system_api: unknown', d.apiname);
    }
  }

  const commands = {
    openpage: openPage,
    page_ready: pageReady,
    experimental_js: (d) => { (0, eval)(String(d && d.jscode !== undefined ? d.jscode : '')); },
    notify: (d) => ElementPlus.ElNotification({
      title: d.title === undefined || d.title === null ? '' : String(d.title),
      message: d.msg === undefined || d.msg === null ? '' : String(d.msg),
      type: d.type || undefined, duration: d.duration, position: d.position || 'top-right',
      dangerouslyUseHTMLString: !!d.dangerouslyUseHTMLString,
    }),
    message: (d) => ElementPlus.ElMessage(messageOptions(d)),
    batch_process: (d) => {
      for (const id of (d && d.show) || []) store.overrides[String(id)] = '';
      for (const id of (d && d.hide) || []) store.overrides[String(id)] = 'none';
    },
    call_method: callMethod,
    debug: (d) => console.log('[velmora debug]', d),
    system_api: systemApi,
    pong: () => {},
  };

  function handleFrame(frame) {
    if (!isPlain(frame)) return;
    if (frame.type === 'server_mutation') {
      const comps = isPlain(frame.components) ? frame.components : {};
      for (const [id, rec] of Object.entries(comps)) upsert(id, rec);
      applyMutations(frame.mutations);
    } else if (frame.type === 'server_command') {
      const fn = commands[frame.func];
      if (!fn) {
        console.warn('[velmora] unknown command', frame.func);
        return;
      }
      try {
        fn(frame.data === undefined || frame.data === null ? {} : frame.data);
      } catch (e) {
        console.error('[velmora] command', frame.func, 'failed:', e);
      }
    }
  }

  function resetForNewClient() {
    for (const id of Object.keys(store.records)) delete store.records[id];
    for (const id of Object.keys(store.overrides)) delete store.overrides[id];
    store.visited = [store.page];
  }

  function connect() {
    const url = new URL('ws', location.href.replace(/#.*$/, ''));
    url.protocol = location.protocol === 'https:' ? 'wss:' : 'ws:';
    const ws = new WebSocket(url.href);
    ws.binaryType = 'arraybuffer';
    conn.ws = ws;
    ws.onopen = () => {
      conn.retry = 0;
      store.connected = true;
      store.everConnected = true;
      resetForNewClient();
      requestPage(routeName(), false);
    };
    ws.onmessage = (ev) => {
      if (typeof ev.data === 'string') {
        let frame;
        try {
          frame = JSON.parse(ev.data);
        } catch (e) {
          console.error('[velmora] bad frame from server', e);
          return;
        }
        handleFrame(frame);
      } else {
        for (const fn of binaryListeners) {
          try { fn(ev.data); } catch (e) { console.error('[velmora] binary listener failed', e); }
        }
      }
    };
    ws.onclose = () => {
      if (conn.ws !== ws) return;
      store.connected = false;
      conn.ws = null;
      const delay = Math.min(10000, 500 * 2 ** conn.retry++);
      setTimeout(connect, delay);
    };
  }

  // ---------------------------------------------------------------------------
  // Start
  const app = createApp(VlApp);
  app.use(ElementPlus);
  app.use(Vuetify.createVuetify());
  for (const [name, icon] of Object.entries(ElementPlusIconsVue)) app.component(name, icon);
  app.component('ElYesnotip', ElementPlus.ElPopconfirm);
  app.component('ElHuechooser', ElementPlus.ElColorPicker);
  app.component('ElDigitfield', ElementPlus.ElInputNumber);
  app.component('mycell', MyCell);
  window.ElMessage = ElementPlus.ElMessage;
  window.ElMessageBox = ElementPlus.ElMessageBox;
  window.ElNotification = ElementPlus.ElNotification;
  window.ElModalnote = ElementPlus.ElMessageBox;
  app.config.globalProperties.ElModalnote = ElementPlus.ElMessageBox;
  app.config.globalProperties.ElMessage = ElementPlus.ElMessage;
  app.config.errorHandler = (err, inst, info) => console.error('[velmora]', info, err);

  // What later component kinds and page scripts build on.
  window.velmora = {
    store, sendEvent, sendFrame, toWire, app, connection: conn, isPlain, parseStyle,
    registerKind(name, component) { kinds[name] = markRaw(component); },
    registerMethods(cid, handler) { methodHandlers.set(String(cid), handler); },
    // with a handler, only that handler goes (a remounted twin may hold the id now)
    unregisterMethods(cid, handler) {
      if (handler === undefined || methodHandlers.get(String(cid)) === handler) methodHandlers.delete(String(cid));
    },
    onBinary(fn) { binaryListeners.push(fn); },
    registerCommand(name, fn) { commands[name] = fn; },
  };

  app.mount('#app');
  connect();
})();
