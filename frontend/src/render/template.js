// Templates compiled at run time: the widgets of kind "vuetify" and the
// custom cells of tables ("mycell", the row as "item").
import {
  computed, defineComponent, h, markRaw, compile, onMounted, onBeforeUnmount, onUpdated, getCurrentInstance,
  inject, provide,
} from 'vue';
import { sendEvent } from '../core/outgoing.js';
import { runScript } from '../core/scripts.js';
import { RELOCATE } from '../core/registry.js';
import { waitsForVuetify } from '../core/vuetify.js';
import { waitsForElements } from '../core/elements.js';
import { prepareTemplate, withLayout } from './templatetext.mjs';
import PREBUILT from 'velmora:widget-templates';

export { prepareTemplate };

export const widgetInstances = new Map(); // component id -> template component proxy
const templateCache = new Map();
// A widget's onserver, for the table cells drawn inside it (mycell): a
// button in a cell reports on the table that holds it.
const WIDGET_ONSERVER = Symbol('velmora widget onserver');

export function errorBox(text) {
  return h('div', { class: 'vl-error' }, text);
}

// The render function of a template known by `text`: the build's for the
// package's own widgets, else compiled here.
function compileTemplate(text) {
  const render = PREBUILT.get(text);
  return render ? { render } : compileHere(withLayout(text));
}

// the texts compiled in the browser, for whoever looks into a page's start (window.velmora);
// bounded as the cell cache is: a table whose cell code follows its data compiles without end
export const compiledHere = new Set();
const COMPILED_NOTED = 500;

function compileHere(text) {
  if (compiledHere.size < COMPILED_NOTED) compiledHere.add(text);
  const errors = [];
  let render = null;
  try {
    render = compile(text, { onError: (e) => errors.push(e.message), onWarn: () => {} });
  } catch (e) {
    errors.push(String(e && e.message ? e.message : e));
  }
  return errors.length ? { error: 'template error: ' + errors.join('; ') } : { render };
}

// What a template draws until the library parts it names are in (a node
// draws a comment in its place instead: render/node.js).
export const WAITING = markRaw(defineComponent({ name: 'VlWaiting', setup: () => () => null }));

// (both are asked, so that Vuetify and Element Plus load side by side)
function waitsForLibraries(text) {
  const vuetify = waitsForVuetify(text);
  return waitsForElements(text) || vuetify;
}

// A page's widgets and a table's cells share a few template texts, each asked for again as
// the libraries it waits for come in.
const prepared = new Map();
const PREPARED_KEPT = 500;

function preparedTemplate(source) {
  let text = prepared.get(source);
  if (text === undefined) {
    text = prepareTemplate(source);
    if (prepared.size >= PREPARED_KEPT) prepared.clear();
    prepared.set(source, text);
  }
  return text;
}

// The component of a widget's template text. Its node draws it directly
// (render/node.js) and looks for its element again after the node's own
// drawings; the component asks for that itself when it draws anew alone.
export function templateComponent(source) {
  const text = preparedTemplate(source);
  if (waitsForLibraries(text)) return WAITING;
  let def = templateCache.get(text);
  if (def) return def;
  const { render, error } = compileTemplate(text);
  const drawsCells = text.includes('mycell');
  def = markRaw(defineComponent({
    name: 'VlWidget',
    // ("data" and "options" are the template's names for them)
    props: { cid: String, data: Object, options: Object },
    setup(props) {
      const inst = getCurrentInstance();
      const relocate = inject(RELOCATE, null);
      if (relocate) onUpdated(relocate);
      const onserver = (key, payload) => sendEvent(props.cid, key, payload);
      if (drawsCells) provide(WIDGET_ONSERVER, onserver);
      const invoke_js = (name, ...args) => {
        const code = props.data ? props.data[name] : undefined;
        if (typeof code !== 'string') {
          console.warn('[velmora] invoke_js: no script in data item', name);
          return undefined;
        }
        return runScript(code, { data: props.data, args, onserver, $refs: inst.proxy.$refs },
          inst.proxy);
      };
      onMounted(() => widgetInstances.set(props.cid, inst.proxy));
      onBeforeUnmount(() => {
        if (widgetInstances.get(props.cid) === inst.proxy) widgetInstances.delete(props.cid);
      });
      return { onserver, invoke_js };
    },
    render: error ? () => errorBox(error) : render,
  }));
  templateCache.set(text, def);
  return def;
}

function cellWithoutWidget() {
  console.warn('[velmora] onserver in a table cell outside a widget: nothing is sent');
}

// The component of a cell template, made once per template text: a column's
// cells (hundreds of rows) share it instead of compiling the text each.
const cellCache = new Map();
const CELLS_KEPT = 500;

function cellComponent(code) {
  const text = preparedTemplate(code || '');
  if (waitsForLibraries(text)) return WAITING;
  let def = cellCache.get(text);
  if (def) return def;
  const { render, error } = compileTemplate(text);
  def = markRaw(defineComponent({
    props: { item: null, onserver: Function },
    render: error ? () => errorBox(error) : render,
  }));
  if (cellCache.size >= CELLS_KEPT) cellCache.clear();
  cellCache.set(text, def);
  return def;
}

// A table cell rendered from a template text with the row as "item" and the
// table's "onserver" (a cell's button: @click.stop="onserver('onrowclick', ...)").
export const MyCell = defineComponent({
  name: 'mycell',
  props: { item: null, code: String },
  setup(props) {
    const onserver = inject(WIDGET_ONSERVER, cellWithoutWidget);
    const comp = computed(() => cellComponent(props.code));
    return () => h(comp.value, { item: props.item, onserver });
  },
});
