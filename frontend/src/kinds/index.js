// Every component kind of the front end, by the name the server's records
// carry in "type", with the server commands and binary frames a kind's
// module takes care of. The kinds that pull in a large library (charts,
// markdown, audio) are loaded the first time a page needs one: when a
// component of that kind is drawn, or a command or binary frame for it comes.
import { defineComponent, nextTick } from 'vue';
import { onBinary, registerCommand, registerKind } from '../core/registry.js';
import * as vuetify from './vuetify.js';
import * as vueFile from './vue_file.js';
import * as html from './html.js';
import * as sidebar from './sidebar.js';
import * as when from './when.js';
import * as space from './space.js';
import * as video from './video.js';
import * as plugin from './plugin.js';
import * as testit from './testit.js';
import { errorBox } from '../render/template.js';
import { preloadImportsOf } from '../core/util.js';

const EAGER = { vuetify, vue_file: vueFile, html, sidebar, when, space, video, plugin, testit };

// kind -> {load, commands: names it answers before it is loaded, binary: takes binary frames}
const LAZY = {
  echarts: { load: () => import('./echarts.js') },
  markdown: { load: () => import('./markdown.js') },
  sonicast: { load: () => import('./sonicast.js'), commands: ['audio_metadata'], binary: true },
};

const loading = new Map(); // kind -> promise of its module
const loaded = new Map();  // kind -> its module, once loaded

function installCommands(mod) {
  for (const [cmd, fn] of Object.entries(mod.commands || {})) registerCommand(cmd, fn);
}

// The kind's module, loading it once; its commands replace the stand-ins.
export function loadKind(kind) {
  let pending = loading.get(kind);
  if (!pending) {
    preloadImportsOf(kind);  // (the kind's chunk is named after its module)
    pending = LAZY[kind].load().then((mod) => {
      installCommands(mod);
      loaded.set(kind, mod);
      registerKind(kind, mod.default);   // components of the kind are drawn again with it
      return mod;
    });
    pending.catch((e) => {
      console.error('[velmora] cannot load the code of kind', kind, e);
      loading.delete(kind);
    });
    loading.set(kind, pending);
  }
  return pending;
}

// True while a component of this kind cannot be drawn yet because its code
// is still on its way (it then mounts in the first update after loading).
export function kindLoading(kind) {
  return kind in LAZY && !loaded.has(kind);
}

// Runs `fn` once the kind's code is there and the components it holds up are mounted.
export function afterKind(kind, fn) {
  loadKind(kind).then(() => nextTick(fn), () => {});
}

function reportLate(what) {
  return (e) => console.error('[velmora]', what, 'failed:', e);
}

// What a component of a kind whose code is on its way draws meanwhile: nothing.
function placeholder(kind) {
  return defineComponent({
    props: { rec: Object },
    setup() {
      loadKind(kind).catch(() => registerKind(kind, failed(kind)));
      return () => null;
    },
  });
}

function failed(kind) {
  return defineComponent({ props: { rec: Object }, setup: () => () => errorBox('cannot load kind "' + kind + '"') });
}

export function registerKinds() {
  for (const [name, mod] of Object.entries(EAGER)) {
    registerKind(name, mod.default);
    installCommands(mod);
    if (mod.onBinary) onBinary(mod.onBinary);
  }
  for (const [kind, chunk] of Object.entries(LAZY)) {
    registerKind(kind, placeholder(kind));
    // Stand-ins: what comes before the code keeps its order behind one promise.
    // Once loaded, the module's own commands replace them; binary frames go
    // straight to it.
    for (const cmd of chunk.commands || []) {
      registerCommand(cmd, (d) => { loadKind(kind).then((mod) => mod.commands[cmd](d)).catch(reportLate(cmd)); });
    }
    if (chunk.binary) {
      onBinary((data) => {
        const mod = loaded.get(kind);
        if (mod) mod.onBinary(data);
        else loadKind(kind).then((m) => m.onBinary(data)).catch(reportLate('binary frame'));
      });
    }
  }
}
