// Element Plus, by component. The components most pages draw at once are in
// the main bundle (BASE); a page loads the others by group, with each tag's
// style sheets, the first time a template names one (a tag el-select or
// ElSelect, a directive v-loading, a global $message); until they are in,
// such a template draws nothing and is compiled once they are (as with
// Vuetify, core/vuetify.js). The icons are registered up front as small
// stand-ins that draw the icon once the icon set, loaded on first use, is in.
// The table of tags, the groups that hold them and their style sheets is
// made by the build (../../build.mjs) from the package's own files.
import { defineComponent, h, markRaw, shallowRef } from 'vue';
import { BASE, CHUNKS, LOADERS, SHEETS, TAGS } from 'velmora:element-plus';

export { BASE };
import ICON_NAMES from 'velmora:icon-names';
import { loadSheet, sheetIsIn } from './css.js';
import { loadOnce, preloadImportsOf } from './util.js';

// What the library exports, as far as it is loaded (window.ElementPlus, a
// single-file component's require('element-plus')).
export const ElementPlus = {};
// Bumped when components arrive: templates waiting for them are compiled again.
export const elementsVersion = shallowRef(0);

let app = null;
const modules = new Map();  // group (index in LOADERS) -> promise of its module
const pending = new Map();  // tag -> promise, settled once its code and sheets are in
const ready = new Set();    // tags that templates can use
const namesOf = new Map();  // template text -> the tags it needs

// Our own names for three of the library's components.
const ALIASES = {
  'el-yesnotip': ['el-popconfirm', 'ElPopconfirm', 'ElYesnotip'],
  'el-huechooser': ['el-color-picker', 'ElColorPicker', 'ElHuechooser'],
  'el-digitfield': ['el-input-number', 'ElInputNumber', 'ElDigitfield'],
};
const DIRECTIVES = { loading: 'el-loading', 'infinite-scroll': 'el-infinite-scroll', popover: 'el-popover' };
const GLOBALS = {
  $message: 'el-message', $notify: 'el-notification', $loading: 'el-loading',
  $msgbox: 'el-message-box', $alert: 'el-message-box', $confirm: 'el-message-box', $prompt: 'el-message-box',
};

const hyphenate = (name) => name.replace(/([a-z0-9])([A-Z])/g, '$1-$2').toLowerCase();
const known = (tag) => tag in TAGS || tag in ALIASES;

// The library's tags a text names: tags and identifiers (el-table-column,
// ElTableColumn, ElMessage in a script), its directives and globals. Words
// that only look like one (a class el-icon--right) name nothing known.
export function elementTags(text) {
  const s = String(text);
  let tags = namesOf.get(s);
  if (tags) return tags;
  tags = tagsNamedIn(s);
  if (namesOf.size > 500) namesOf.clear();
  namesOf.set(s, tags);
  return tags;
}

function tagsNamedIn(s) {
  const found = new Set();
  for (const m of s.matchAll(/\bel-[a-z][a-z0-9]*(?:-[a-z0-9]+)*/g)) found.add(m[0]);
  for (const m of s.matchAll(/\bEl[A-Z][A-Za-z0-9]*/g)) found.add(hyphenate(m[0]));
  for (const m of s.matchAll(/\bv-(loading|infinite-scroll|popover)\b/g)) found.add(DIRECTIVES[m[1]]);
  for (const m of s.matchAll(/\$(message|notify|loading|msgbox|alert|confirm|prompt)\b/g)) found.add(GLOBALS['$' + m[1]]);
  return [...found].filter(known);
}

// Components that by default make the popper of their tooltip or dropdown
// as they first draw, each measuring the page then (a form of forty sliders
// and selects spent most of its first second placing poppers nobody had
// opened): theirs is made when first shown instead. A template that sets
// `persistent` keeps what it says.
const POPPER_ON_FIRST_SHOW = ['ElSlider', 'ElSelect'];

function popperOnFirstShow(component) {
  const own = component.props && component.props.persistent;
  if (!own || own.default !== true) return;
  component.props = { ...component.props, persistent: { ...own, default: false } };
}

// An upload the server refuses (too large, no room left) would only drop out
// of the file list, with nothing said: the tab says why, in the answer's
// words. A template that gives its own on-error keeps it.
function tellRefusedUploads(component) {
  const own = component.props && component.props.onError;
  if (!own) return;
  component.props = { ...component.props, onError: { ...own, default: uploadRefused } };
}

function uploadRefused(error, file) {
  let why = error && error.message;
  try {
    const answer = JSON.parse(why);
    if (answer && typeof answer.error === 'string') why = answer.error;
  } catch { /* the text as it came */ }
  const name = file && file.name ? file.name : 'The file';
  ElMessage.error({ message: `${name} was not uploaded: ${why || 'the upload failed'}`, duration: 6000 });
}

// A cell holding a dictionary or a list would show the library's default
// text of it ("[object Object]", "1,2"): it shows the value's JSON text. The
// row keeps the value itself; a column with a template of its own, or a
// formatter, draws as it says.
function cellsShowJson(component) {
  const own = component.props && component.props.formatter;
  if (!own) return;
  const shape = typeof own === 'function' ? { type: own } : own;
  component.props = { ...component.props, formatter: { ...shape, default: cellText } };
}

function cellText(row, column, value) {
  if (value !== null && typeof value === 'object') {
    try { return JSON.stringify(value); } catch { /* a value JSON cannot write: the library's text */ }
  }
  return value?.toString?.() || '';
}

function install(mod) {
  for (const [name, value] of Object.entries(mod)) {
    if (!/^El[A-Z]/.test(name)) continue;
    if (POPPER_ON_FIRST_SHOW.includes(name)) popperOnFirstShow(value);
    if (name === 'ElUpload') tellRefusedUploads(value);
    if (name === 'ElTableColumn') cellsShowJson(value);
    ElementPlus[name] = value;
    // components, directives and the message plugins install themselves (once each)
    if (value && typeof value.install === 'function') app.use(value);
  }
  return mod;
}

// Code of our own that a component needs before it first draws: the table's
// body draws long row lists by the rows in view. It loads beside the
// component's group (the group's table says which tags it holds).
const COMPANIONS = { ElTable: ['rowwindow', () => import('../render/rowwindow.js')] };
const withCompanions = (mod) => Promise.all(Object.keys(COMPANIONS).filter((name) => name in mod)
  .map((name) => COMPANIONS[name][1]())).then(() => mod);

function companionsOf(index) {
  for (const [name, [chunk, load]] of Object.entries(COMPANIONS)) {
    const tag = TAGS[hyphenate(name)];
    if (tag && tag[0] === index) {
      preloadImportsOf(chunk);
      load().catch(() => {}); // (reported when the group's module asks for it)
    }
  }
}

function loadGroup(index) {
  if (index < 0) return withCompanions(BASE);
  let p = modules.get(index);
  if (!p) {
    preloadImportsOf(CHUNKS[index]);
    companionsOf(index);
    p = LOADERS[index]().then(withCompanions).then(install);
    p.catch(() => modules.delete(index));
    modules.set(index, p);
  }
  return p;
}

// A tag's code and style sheets; a part that cannot be loaded is reported,
// and the tag is taken as ready anyway, so that the page draws what it can.
export function loadTag(tag) {
  let p = pending.get(tag);
  if (!p) {
    const alias = ALIASES[tag];
    const [index, sheets] = TAGS[alias ? alias[0] : tag];
    p = Promise.all([loadGroup(index), ...sheets.map((s) => loadSheet(SHEETS[s], 'elements'))])
      .then(([mod]) => { if (alias) app.component(alias[2], mod[alias[1]]); })
      .catch((e) => console.error('[velmora] cannot load the component', tag, e))
      .then(() => { ready.add(tag); });
    pending.set(tag, p);
  }
  return p;
}

// The tags a text names, on their way (a text seen once: not remembered).
export function loadElementsNamedIn(text) {
  for (const tag of tagsNamedIn(text)) if (!ready.has(tag)) loadTag(tag);
}

// The tags a text names, loaded (a promise).
export function loadElementsFor(text) {
  return Promise.all(elementTags(text).map(loadTag));
}

// True (and the tags on their way) while a template names tags that are not
// in yet; read inside a computed, it recomputes once they are. Only a
// template still waiting follows elementsVersion, and the templates waiting
// for the same tags (the forty inputs of a form) share one bump: each bump
// has every computed that follows it looked at again.
const waiting = new Map(); // the missing tags, joined -> promise of the bump once they are in

export function waitsForElements(text) {
  const missing = elementTags(text).filter((t) => !ready.has(t));
  if (!missing.length) return false;
  elementsVersion.value; // eslint-disable-line no-unused-expressions
  const key = missing.join(' ');
  if (!waiting.has(key)) {
    waiting.set(key, Promise.all(missing.map(loadTag)).then(() => {
      waiting.delete(key);
      elementsVersion.value++;
    }));
  }
  return true;
}

// The icon set, and stand-ins under the icons' names until it is in.
const icons = shallowRef(null);

// (the package's other build of the same icons: the few the components use
// stay in their chunks instead of all icons going to a shared one)
export const loadIcons = loadOnce('the icons', () => import('@element-plus/icons-vue/dist/index.min.js')
  .then((mod) => {
    window.ElementPlusIconsVue = mod;
    icons.value = mod;
    return mod;
  }));

function iconStandIn(name) {
  return markRaw(defineComponent({
    name,
    setup() {
      if (!icons.value) loadIcons().catch(() => {});
      return () => (icons.value && icons.value[name] ? h(icons.value[name]) : null);
    },
  }));
}

// The message, message box and notification functions, for the front end and
// the app's scripts before their code is in: a call loads it and is made then
// (a message's handle closes it once it is shown; a box's promise is the box's).
const CALLS = {
  ElMessage: ['el-message', ['success', 'warning', 'info', 'error', 'primary', 'closeAll']],
  ElMessageBox: ['el-message-box', ['alert', 'confirm', 'prompt', 'close']],
  ElNotification: ['el-notification', ['success', 'warning', 'info', 'error', 'primary', 'closeAll', 'updateOffsets']],
};

function deferredCall(name) {
  const [tag, methods] = CALLS[name];
  const call = (method, args) => {
    const run = () => {
      const fn = ElementPlus[name];
      return method ? fn[method](...args) : fn(...args);
    };
    if (ElementPlus[name]) return run();
    const later = loadTag(tag).then(run);
    if (name === 'ElMessageBox') return later;
    later.catch((e) => console.error('[velmora]', name, 'failed:', e));
    return { close: () => { later.then((handle) => handle && handle.close && handle.close(), () => {}); } };
  };
  const fn = (...args) => call(null, args);
  for (const m of methods) fn[m] = (...args) => call(m, args);
  return fn;
}

export const ElMessage = deferredCall('ElMessage');
export const ElMessageBox = deferredCall('ElMessageBox');
export const ElNotification = deferredCall('ElNotification');

export function setElementsApp(vueApp) {
  app = vueApp;
  install(BASE);
  for (const [tag, [group, sheets]] of Object.entries(TAGS)) {
    if (group >= 0) continue;
    ready.add(tag);
    for (const s of sheets) sheetIsIn(SHEETS[s]); // in styles.css
  }
  for (const name of ICON_NAMES) app.component(name, iconStandIn(name));
}

// What is likely needed soon, loaded while the page is idle after its first paint.
export function prefetchElements() {
  loadIcons().catch(() => {});
  for (const [tag] of Object.values(CALLS)) loadTag(tag);
}
