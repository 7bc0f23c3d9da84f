// The server commands of the core ("server_command" frames, by func name).
// Kinds add their own through registerCommand.
import { ElMessage, ElNotification } from './elements.js';
import { isPlain } from './util.js';
import { store } from './store.js';
import { openPage, pageError, pageNotFound, pageReady, setTitle } from './pages.js';
import { runScript } from './scripts.js';
import { methodHandlers, registerCommand } from './registry.js';
import { widgetInstances } from '../render/template.js';
import { afterKind, kindLoading } from '../kinds/index.js';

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
    const run = () => {
      const inst = widgetInstances.get(cid);
      const args = isPlain(d.args) ? d.args : {};
      const scope = { inner_refs: inst ? refsView(inst.$refs) : {}, ...args };
      return runScript(String(d.script || ''), scope, inst || null);
    };
    return run();
  }
  const handler = methodHandlers.get(cid);
  if (handler) return handler(d.method, d);
  // a component whose kind's code is still loading takes the call once it is mounted
  const rec = store.records[cid];
  if (rec && kindLoading(rec.type)) {
    afterKind(rec.type, () => callMethod(d));
    return undefined;
  }
  console.warn('[velmora] call_method: component', cid, 'has no method', d.method);
  return undefined;
}

function systemApi(d) {
  switch (d.apiname) {
    case 'reload': location.reload(); break;
    case 'title': setTitle(String(d.title || '')); break;
    case 'open_url': window.open(String(d.url), d.target || '_blank'); break;
    case 'scroll_top': document.querySelectorAll('.vl-main .el-scrollbar__wrap').forEach((el) => { el.scrollTop = 0; }); break;
    default: console.warn('[velmora] system_api: unknown', d.apiname);
  }
}

const core = {
  openpage: openPage,
  page_ready: pageReady,
  page_error: pageError,
  page_not_found: pageNotFound,
  experimental_js: (d) => { (0, eval)(String(d && d.jscode !== undefined ? d.jscode : '')); },
  notify: (d) => ElNotification({
    title: d.title === undefined || d.title === null ? '' : String(d.title),
    message: d.msg === undefined || d.msg === null ? '' : String(d.msg),
    type: d.type || undefined, duration: d.duration, position: d.position || 'top-right',
    dangerouslyUseHTMLString: !!d.dangerouslyUseHTMLString,
  }),
  message: (d) => ElMessage(messageOptions(d)),
  batch_process: (d) => {
    for (const id of (d && d.show) || []) store.overrides[String(id)] = '';
    for (const id of (d && d.hide) || []) store.overrides[String(id)] = 'none';
  },
  call_method: callMethod,
  debug: (d) => console.log('[velmora debug]', d),
  system_api: systemApi,
  pong: () => {},
};

export function registerCoreCommands() {
  for (const [name, fn] of Object.entries(core)) registerCommand(name, fn);
}
