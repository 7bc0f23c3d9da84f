/* velmora front end.
 *
 * Keeps the components the server sends (upserts keyed by id), renders those of
 * the current page with Vue, Element Plus and Vuetify, mounts children where
 * their record's "parent" says, and reports user events and page notifications
 * back over one WebSocket per tab. The frames it sends are described in
 * velmora/host/wire.py.
 *
 * Layout (bundled by ../build.mjs into velmora/host/static):
 *   early.js           inlined in index.html: opens the socket before any file loads
 *   main.js            this entry: the libraries, the Vue app, window.velmora, start
 *   core/util.js       small shared helpers (isPlain, parseStyle, cssLength, loadOnce)
 *   core/store.js      the component records and the parent/child indexes
 *   core/socket.js     the WebSocket: sending frames, reconnecting
 *   core/outgoing.js   events and page notifications to the server (toWire)
 *   core/frames.js     frames from the server: server_mutation, server_command, binary
 *   core/commands.js   the core's server commands (notify, call_method, ...)
 *   core/localstore.js the tab's local storage in step with vl.localStorage() on the server
 *   core/pages.js      the page in the hash, openpage and page_ready, shared pages
 *   core/registry.js   kinds, commands, method handlers and binary listeners by name
 *   core/css.js        style sheets components carry; the libraries' sheets loaded on first use
 *   core/contrast.js   text that follows a dark background of the page area or a sidebar
 *   core/scripts.js    running the app's own scripts
 *   core/vuetify.js    Vuetify, loaded when a template first names it (libs/vuetify.js)
 *   core/elements.js   Element Plus by component group, loaded as templates name them
 *   render/frame.js    the app frame: sidebars, header, pages, footer
 *   render/node.js     one component and where its children mount
 *   render/template.js templates compiled at run time (kind "vuetify", table cells),
 *                      the package's own widgets' compiled by the build
 *   render/templatetext.mjs what a template's text becomes before it is compiled
 *   render/rowwindow.js long tables draw the rows in view (loaded with the table)
 *   render/tooltip.js  the slider's and the select's tooltip, made when first shown
 *   kinds/*.js         one module per component kind, listed in kinds/index.js
 *   audio/pcm.js       raw PCM playback for the audio player
 */
import * as Vue from 'vue';

import { isPlain, parseStyle } from './core/util.js';
import { store } from './core/store.js';
import { conn, connect, sendFrame } from './core/socket.js';
import { sendEvent, toWire } from './core/outgoing.js';
import { handleBinary, handleFrame } from './core/frames.js';
import { registerCoreCommands } from './core/commands.js';
import { registerLocalStorage } from './core/localstore.js';
import { followHash, routeName } from './core/pages.js';
import { resetForNewClient } from './core/store.js';
import {
  onBinary, registerCommand, registerKind, registerMethods, unregisterMethods,
} from './core/registry.js';
import { registerKinds } from './kinds/index.js';
import { compiledHere, MyCell } from './render/template.js';
import { VlApp } from './render/frame.js';
import { loadVuetify, needsVuetify, setVuetifyApp } from './core/vuetify.js';
import {
  ElementPlus, ElMessage, ElMessageBox, ElNotification, loadElementsNamedIn, prefetchElements, setElementsApp,
} from './core/elements.js';
import { iconFontsFor } from './core/css.js';

const PREFETCH_AFTER_MS = 1500;

// The libraries as globals, for the app's own scripts and single-file components
// (window.Vuetify once a template has needed it: core/vuetify.js; Element
// Plus's components as they load, window.ElementPlusIconsVue once the icons
// are in: core/elements.js).
Object.assign(window, { Vue, ElementPlus });

registerCoreCommands();
registerLocalStorage();
registerKinds();

const app = Vue.createApp(VlApp);
setElementsApp(app);
setVuetifyApp(app);
app.component('mycell', MyCell);
Object.assign(window, { ElMessage, ElMessageBox, ElNotification, ElModalnote: ElMessageBox });
app.config.globalProperties.ElModalnote = ElMessageBox;
app.config.globalProperties.ElMessage = ElMessage;
app.config.errorHandler = (err, inst, info) => console.error('[velmora]', info, err);

// What page scripts build on.
window.velmora = {
  store, sendEvent, sendFrame, toWire, app, connection: conn, isPlain, parseStyle,
  registerKind, registerMethods, unregisterMethods, onBinary, registerCommand, compiledHere,
};

app.mount('#app');
followHash();
connect({
  page: routeName,
  // a new client on the server: it opens the page its socket's address names
  open: resetForNewClient,
  text: afterFirstFrame(handleFrame),
  large: librariesNamedAtStart,
  binary: handleBinary,
});

// The components a long frame's first records name (their templates come
// before their data) load while the rest of it is read and taken in.
const FRAME_HEAD = 64 * 1024;

function librariesNamedAtStart(text) {
  const head = text.slice(0, FRAME_HEAD);
  loadElementsNamedIn(head);
  if (needsVuetify(head)) loadVuetify().catch(() => {});
}

// The frames from the server; what a page likely needs soon (the icon set,
// the message functions) loads in the background a while after its first
// frame is drawn, when the tab is idle.
function afterFirstFrame(handle) {
  let first = true;
  return (frame, text) => {
    iconFontsFor(text);
    handle(frame);
    if (!first) return;
    first = false;
    setTimeout(() => {
      if (window.requestIdleCallback) requestIdleCallback(prefetchElements, { timeout: 5000 });
      else prefetchElements();
    }, PREFETCH_AFTER_MS);
  };
}
