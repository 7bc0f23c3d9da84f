// Pages: the hash names the page ("#/reports/daily"); the server builds it
// and answers with page_ready once its components are sent.
import { nextTick } from 'vue';
import { store, rebuildPage, endRebuild } from './store.js';
import { sendFrame } from './socket.js';
import { notifyPage } from './outgoing.js';
import { isPlain } from './util.js';

// Pseudo-pages whose components show on every page.
export const SHARED_PAGES = ['second_system_custom_header', 'second_system_custom_footer', 'header_bar'];
export const HEADER_PAGES = ['header_bar', 'second_system_custom_header'];
export const FOOTER_PAGE = 'second_system_custom_footer';

export function routeName() {
  const raw = decodeURIComponent(location.hash.replace(/^#\/?/, ''));
  return raw === '' ? 'main' : raw;
}

// The key of each page the host has told of (page_ready and page_error carry
// it): page name -> key. The browser never makes keys up itself.
const pageKeys = new Map([['main', 'main']]);

function learnKey(data) {
  const key = String(data.page || '');
  if (key) pageKeys.set(String(data.pagename || 'main'), key);
  return key || store.page;
}

const pendingReload = new Set();

// The tab's title follows the page: the title the host gives it (its header's
// title: line, else its file's name), unless the app titled the page itself
// (openpage's pagetitle, the "title" system call), which then holds for it.
const DEFAULT_TITLE = document.title;
const givenTitles = new Map(); // page name -> title the app gave it
let requested = null;          // the page asked for, until it is ready

export function setTitle(text) {
  document.title = text;
  givenTitles.set(requested === null ? store.pagename : requested, text);
}

// What the host said of the page last time (its error, that it has none)
// holds until the page is opened again.
export function requestPage(name, reload) {
  const key = pageKeys.get(name);
  if (key) delete store.pageErrors[key];
  store.notFound = null;
  requested = name;
  sendFrame({ type: 'open', page: name, reload: !!reload });
}

export function followHash() {
  window.addEventListener('hashchange', () => {
    const name = routeName();
    const reload = pendingReload.delete(name);
    requestPage(name, reload);
  });
}

// The "openpage" command.
export function openPage(data) {
  let name = String((data && data.pagename) || 'main');
  if (name.endsWith('.py')) name = name.slice(0, -3);
  const reload = data && (data.reload === true || data.reload === 1);
  if (data && data.pagetitle) {
    document.title = String(data.pagetitle);
    givenTitles.set(name, document.title);
  }
  // a page this tab never got holds no components here to replace; one it
  // holds keeps showing them until their replacements come
  const key = reload ? pageKeys.get(name) : undefined;
  if (key) rebuildPage(key);
  const target = name === 'main' ? '#/' : '#/' + name;
  if (routeName() === name) {
    requestPage(name, reload);
  } else {
    if (reload) pendingReload.add(name);
    location.hash = target;
  }
}

// The "page_ready" command.
export function pageReady(data) {
  const key = learnKey(data);
  endRebuild(key); // a page built with no components at all
  if (!store.visited.includes(key)) store.visited.push(key);
  store.page = key;
  store.pagename = String(data.pagename || 'main');
  store.notFound = null;
  requested = null;
  const given = givenTitles.get(store.pagename);
  document.title = given !== undefined ? given
    : (typeof data.title === 'string' && data.title ? data.title : DEFAULT_TITLE);
  nextTick(() => requestAnimationFrame(() => {
    notifyPage(data.first ? 'pageLoaded' : 'activate', store.pagename, null);
  }));
}

// The "page_error" command: the page's script failed; its panel shows in
// the page's place until the page is opened again.
export function pageError(data) {
  const frames = Array.isArray(data.frames) ? data.frames.filter(isPlain) : [];
  store.pageErrors[learnKey(data)] = {
    type: String(data.type || 'Error'),
    message: data.message === undefined || data.message === null ? '' : String(data.message),
    frames: frames.map((f) => ({
      file: String(f.file || ''), line: f.line, name: String(f.name || ''), code: String(f.code || ''),
    })),
  };
}

// The "page_not_found" command.
export function pageNotFound(data) {
  store.notFound = String(data.pagename || '');
  const key = pageKeys.get(store.notFound);
  if (key) endRebuild(key);
}

// The namespace the server's page CSS addresses (see velstage's get_namespace).
export function pageContainerAttrs(key) {
  if (key.startsWith('second_')) return { id: key, class: 'vl_app_page' };
  let ns = key.replace(/[^a-zA-Z0-9]/g, '-');
  if (!ns || !/^[a-zA-Z]/.test(ns)) ns = 'page-' + ns;
  return { class: ['vl_app_page', 'page-' + ns] };
}

export function isSidebar(rec) {
  return rec.type === 'sidebar';
}

export function sidebarShown(rec) {
  const o = (rec.content && rec.content.options) || {};
  return o.shared === true || SHARED_PAGES.includes(rec.page) || rec.page === store.page;
}
