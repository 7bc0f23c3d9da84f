// The components the server sent, keyed by id, and the indexes the renderer
// reads: the roots, and each parent's children per mount target.
import { reactive, computed, toRaw, markRaw } from 'vue';
import { isPlain } from './util.js';

export const store = reactive({
  records: {},        // id -> {id, type, page, parent, content, initial_data, seq}
  page: 'main',       // key of the page shown
  pagename: 'main',
  visited: ['main'],  // page keys whose container stays mounted
  overrides: {},      // id -> CSS display set by batch_process
  connected: false,
  everConnected: false,
  reconnecting: false, // the socket closed and a new one is on its way
  pageErrors: {},     // page key -> the host's page_error payload for its last run
  notFound: null,     // the page name the host has no page for, while it is asked for
});

let spareSeq = 1e12;
function seqOf(id) {
  const m = /^vl(\d+)$/.exec(id);
  return m ? Number(m[1]) : spareSeq++;
}

// Merge an incoming content into the stored one in place, so that the objects
// templates hold (content, its options, the widget data) keep their identity.
// A value sent again unchanged keeps the stored object too: the server
// resends whole pages after events, and kit components key their state by
// object identity (a table's current row and selection are rows of its data).
const MERGED_KEYS = ['options', 'data'];
function mergeInto(target, source, depth, isData) {
  for (const k of Object.keys(target)) if (!(k in source)) delete target[k];
  mergeItems(target, source, depth, isData);
}

// The items of `source` put into `target` as mergeInto puts them.
// `changed`: the items came as the data's changes ({set: ...}).
function mergeItems(target, source, depth, isData, changed = false) {
  for (const k of Object.keys(source)) {
    const nv = source[k];
    if (depth < 2 && MERGED_KEYS.includes(k) && isPlain(target[k]) && isPlain(nv)) {
      mergeInto(target[k], nv, depth + 1, k === 'data');
    } else if (isData && keptLocal(target, k, nv, changed)) {
      // the browser's own change stands: the server sent what it sent before
    } else if (target[k] !== nv && !sameJson(toRaw(target[k]), nv, 0)) {
      target[k] = nv;
    }
  }
}

// A widget's data item that a template binds with v-model (the open panel of
// a collapse, say) changes in the browser without the server knowing; a
// resend of the unchanged record must not undo it. So for small values
// (texts, numbers, short lists of them) the text the server last sent is
// kept, and a value the server sends again unchanged leaves the browser's.
// A text, number, boolean or null sent among a record's changes ({set: ...})
// stands whatever the server sent before: the server sends such an item
// there only when it changed or when this tab changed it and told of it (a
// field the app then clears back to the text it first had).
// (kept as the values themselves, a list as a copy of it: the templates may
// change the list the data holds in place)
const sentValues = new WeakMap(); // raw data object -> {key: what the server last sent}

function smallValue(v) {
  if (v === null || typeof v !== 'object') return true;
  return Array.isArray(v) && v.length <= 64 && v.every((x) => x === null || typeof x !== 'object');
}

const sentCopy = (v) => (Array.isArray(v) ? v.slice() : v);

// The same value sent again (what their JSON texts being equal says, for values read from JSON).
function sentAgain(sent, v) {
  if (!Array.isArray(sent)) return sent === v;
  return Array.isArray(v) && sent.length === v.length && sent.every((x, i) => x === v[i]);
}

function keptLocal(target, k, nv, changed) {
  const raw = toRaw(target);
  let sent = sentValues.get(raw);
  if (!sent) sentValues.set(raw, sent = {});
  if (!smallValue(nv)) {
    delete sent[k];
    return false;
  }
  const same = k in sent && sentAgain(sent[k], nv);
  sent[k] = sentCopy(nv);
  if (changed && (nv === null || typeof nv !== 'object')) return false;
  return same && k in target;
}

// The data item as first stored: what the server sent then.
function rememberSent(content) {
  for (const data of [content.data, isPlain(content.options) ? content.options.data : null]) {
    if (!isPlain(data)) continue;
    const sent = {};
    for (const [k, v] of Object.entries(data)) if (smallValue(v)) sent[k] = sentCopy(v);
    sentValues.set(toRaw(data), sent);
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

// Long lists of rows (a table's data) are held as they came, not wrapped
// for change tracking row by row and cell by cell: the server replaces such
// a list whole, and the wrapping of ten thousand rows costs seconds.
const RAW_LIST_AT = 64;
function keepRowListsRaw(obj, depth) {
  if (!isPlain(obj)) return;
  for (const k of Object.keys(obj)) {
    const v = obj[k];
    if (Array.isArray(v) && v.length >= RAW_LIST_AT && isPlain(v[0])) {
      // the rows too: a row handed to the kit (the current row) must stay
      // the very object the list holds
      for (const row of v) if (row !== null && typeof row === 'object') markRaw(row);
      markRaw(v);
    }
    else if (depth < 2 && MERGED_KEYS.includes(k)) keepRowListsRaw(v, depth + 1);
  }
}

// The display a record asks for itself: hidden by its visible option, by a
// vuetify widget's visible data item, or by "display: none" in its style.
export function recordDisplay(rec) {
  const o = rec.content && isPlain(rec.content.options) ? rec.content.options : null;
  if (o) {
    if (o.visible === false) return 'none';
    if (isPlain(o.data) && o.data.visible === false && rec.type === 'vuetify') return 'none';
    if (typeof o.style === 'string' && /(^|[;{])\s*display\s*:\s*none\s*(;|}|$)/i.test(o.style)) return 'none';
  }
  return '';
}

// What batch_process showed or hid stays so while the record changes in other
// ways (its data, say: a command of the app's own rewrites no style, and vl.show
// of a widget made hidden leaves its visible option), until the record's own
// display changes: then that is the newer word.
function mergeKeepingShown(id, merge) {
  const old = store.records[id];
  if (!old || !(id in store.overrides)) {
    merge();
    return;
  }
  const before = recordDisplay(old);
  merge();
  if (recordDisplay(old) !== before) delete store.overrides[id];
}

export function parentKey(parent) {
  if (parent === null || parent === undefined) return null;
  if (isPlain(parent)) return parent.id === undefined || parent.id === null ? null : String(parent.id);
  return String(parent);
}

// A record sent again as its widget data alone ({data: {...}}): the server
// sends that form only for a record this tab holds whose other items are
// still what it sent last, so the data goes where a whole record's would,
// merged the same way.
function isDataOnly(incoming) {
  const keys = Object.keys(incoming);
  return keys.length === 1 && keys[0] === 'data';
}

// Or as the items of that data that changed ({set: {...}, unset: [...]}):
// the keys not sent are those a whole resend would carry unchanged, which the
// merge leaves as they are.
function isDataChange(incoming) {
  const keys = Object.keys(incoming);
  return isPlain(incoming.set) && keys.length <= 2 && keys.every((k) => k === 'set' || k === 'unset')
    && (incoming.unset === undefined || Array.isArray(incoming.unset));
}

function heldData(id) {
  const old = store.records[id];
  if (!old || !isPlain(old.content)) {
    console.warn('[velmora] widget data for a component this tab does not hold:', id);
    return null;
  }
  if (!isPlain(old.content.options)) old.content.options = {};
  return old;
}

function mergeData(id, data) {
  const old = heldData(id);
  if (!old) return;
  const options = old.content.options;
  if (isPlain(data)) keepRowListsRaw(data, 2);
  old.version++;
  if (isPlain(options.data) && isPlain(data)) mergeInto(options.data, data, 2, true);
  else if (options.data !== data && !sameJson(toRaw(options.data), data, 0)) options.data = data;
}

function mergeChanges(id, set, unset) {
  const old = heldData(id);
  if (!old) return;
  const options = old.content.options;
  if (!isPlain(options.data)) options.data = {};
  const data = options.data;
  keepRowListsRaw(set, 2);
  old.version++;
  for (const k of unset || []) delete data[String(k)];
  mergeItems(data, set, 2, true, true);
}

export function upsert(id, incoming) {
  if (!isPlain(incoming)) return;
  if (isDataOnly(incoming)) {
    id = String(id);
    mergeKeepingShown(id, () => mergeData(id, incoming.data));
    return;
  }
  if (isDataChange(incoming)) {
    id = String(id);
    mergeKeepingShown(id, () => mergeChanges(id, incoming.set, incoming.unset));
    return;
  }
  id = String(incoming.id !== undefined ? incoming.id : id);
  mergeKeepingShown(id, () => mergeRecord(id, incoming));
}

function mergeRecord(id, incoming) {
  const content = isPlain(incoming.content) ? incoming.content : {};
  keepRowListsRaw(content, 0);
  const old = store.records[id];
  if (!old) {
    rememberSent(content);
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
  if (isPlain(old.content)) mergeInto(old.content, content, 0, false);
  else {
    rememberSent(content);
    old.content = content;
  }
  old.initial_data = incoming.initial_data;
}

export function removeRecord(id) {
  delete store.records[id];
  delete store.overrides[id];
}

export function dropPage(key) {
  for (const [id, rec] of Object.entries(store.records)) if (rec.page === key) removeRecord(id);
}

// Pages the server is building again: page key -> ids of the records the tab
// held for it when that was asked for. Those stay on view until the first of
// the page's new records comes, and go in the update that draws it, so the
// page is never drawn empty in between (nor twice over).
const rebuilding = new Map();

export function rebuildPage(key) {
  const held = new Set();
  for (const [id, rec] of Object.entries(store.records)) if (rec.page === key) held.add(id);
  rebuilding.set(key, held);
}

// The records of a page being rebuilt that are still the old ones go (those
// `kept` excepted: sent again under the same id).
export function endRebuild(key, kept = {}) {
  const held = rebuilding.get(key);
  if (!held) return;
  rebuilding.delete(key);
  for (const id of held) {
    const rec = store.records[id];
    if (rec && rec.page === key && !(id in kept)) removeRecord(id);
  }
}

// Before a frame's components are merged: a record new to the tab on a page
// being rebuilt ends that page's rebuild.
export function takeRebuilt(comps) {
  if (!rebuilding.size) return;
  for (const [key, held] of [...rebuilding]) {
    const fresh = Object.entries(comps).some(([id, rec]) => isPlain(rec) && !isDataOnly(rec) && !isDataChange(rec)
      && (rec.page || 'main') === key && !held.has(String(rec.id !== undefined ? rec.id : id)));
    if (fresh) endRebuild(key, comps);
  }
}

// A new client on the server (the socket reconnected): it starts from nothing.
export function resetForNewClient() {
  rebuilding.clear();
  for (const id of Object.keys(store.records)) delete store.records[id];
  for (const id of Object.keys(store.overrides)) delete store.overrides[id];
  store.visited = [store.page];
}

// parent id -> Map(target key -> [child ids in creation order]); target key
// '' is the owner's content element, any other is a slot's sec_id.
export const childIndex = computed(() => {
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

export const roots = computed(() => Object.values(store.records)
  .filter((r) => parentKey(r.parent) === null)
  .sort((a, b) => a.seq - b.seq));
