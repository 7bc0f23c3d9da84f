// Templates compiled at run time: the widgets of kind "vuetify" and the
// custom cells of tables ("mycell", the row as "item").
import {
  computed, defineComponent, h, markRaw, compile, onMounted, onBeforeUnmount, getCurrentInstance,
  inject, provide,
} from 'vue';
import { sendEvent } from '../core/outgoing.js';
import { runScript } from '../core/scripts.js';
import { useRelocate } from '../core/registry.js';
import { waitsForVuetify, withLayout } from '../core/vuetify.js';
import { waitsForElements } from '../core/elements.js';

export const widgetInstances = new Map(); // component id -> template component proxy
const templateCache = new Map();
// A widget's onserver, for the table cells drawn inside it (mycell): a
// button in a cell reports on the table that holds it.
const WIDGET_ONSERVER = Symbol('velmora widget onserver');

export function prepareTemplate(text) {
  return String(text === undefined || text === null ? '' : text)
    .replace(/\\@/g, '@')
    .replace(/(^|[\s"'])@hook:/g, '$1@vue:')
    .replace(/v-on:hook:/g, 'v-on:vue:')
    .replace(/(@[\w:-]+(?:\.[\w-]+)*)\.native\b/g, '$1');
}

export function errorBox(text) {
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

// What a template draws until the library parts it names are in.
const WAITING = markRaw(defineComponent({ name: 'VlWaiting', setup: () => () => null }));

// (both are asked, so that Vuetify and Element Plus load side by side)
function waitsForLibraries(text) {
  const vuetify = waitsForVuetify(text);
  return waitsForElements(text) || vuetify;
}

export function templateComponent(source) {
  const text = prepareTemplate(source);
  if (waitsForLibraries(text)) return WAITING;
  let def = templateCache.get(text);
  if (def) return def;
  const { render, error } = compileTemplate(withLayout(text));
  const drawsCells = text.includes('mycell');
  def = markRaw(defineComponent({
    name: 'VlWidget',
    props: { cid: String, vlData: Object, vlOptions: Object },
    setup(props) {
      const inst = getCurrentInstance();
      useRelocate();
      const onserver = (key, payload) => sendEvent(props.cid, key, payload);
      if (drawsCells) provide(WIDGET_ONSERVER, onserver);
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

function cellWithoutWidget() {
  console.warn('[velmora] onserver in a table cell outside a widget: nothing is sent');
}

// The component of a cell template, made once per template text: a column's
// cells (hundreds of rows) share it instead of compiling the text each.
const cellCache = new Map();
const CELLS_KEPT = 500;

function cellComponent(code) {
  const text = prepareTemplate(code || '');
  if (waitsForLibraries(text)) return WAITING;
  let def = cellCache.get(text);
  if (def) return def;
  const { render, error } = compileTemplate(withLayout(text));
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
