// The tab's local storage kept in step with vl.localStorage() on the server,
// which the tab filled when it connected (src/early.js): the server's writes
// are made here (command "local_storage"), and when anything else changes the
// storage (the page's own scripts, another tab of the app) the whole storage
// is reported again.
import { isPlain } from './util.js';
import { registerCommand } from './registry.js';
import { sendFrame } from './socket.js';

// What the host takes in one report (velmora/host/wire.py).
const MAX_ITEMS = 1000;
const MAX_CHARS = 512 * 1024;

export function storage() {
  try {
    return window.localStorage;
  } catch (e) {
    return null; // storage turned off for this page
  }
}

// The storage's pairs; with `bounded`, only as many as one report carries.
export function snapshot(bounded) {
  const ls = storage();
  const out = {};
  if (!ls) return out;
  let chars = 0;
  for (let i = 0; i < ls.length; i++) {
    const k = ls.key(i);
    if (k === null) continue;
    const v = ls.getItem(k);
    if (bounded) {
      chars += k.length + v.length;
      if (i >= MAX_ITEMS || chars > MAX_CHARS) break;
    }
    out[k] = v;
  }
  return out;
}

let applying = false;
function applyWrites(d) {
  const ls = storage();
  if (!ls || !isPlain(d)) return;
  applying = true;
  try {
    if (d.clear) ls.clear();
    if (Array.isArray(d.remove)) for (const k of d.remove) ls.removeItem(String(k));
    if (isPlain(d.set)) for (const [k, v] of Object.entries(d.set)) ls.setItem(k, String(v));
  } catch (e) {
    console.warn('[velmora] could not write the local storage', e); // full, or turned off
  } finally {
    applying = false;
  }
}

let queued = false;
function reportLater() {
  if (queued) return;
  queued = true;
  queueMicrotask(() => {
    queued = false;
    sendFrame({ type: 'storage', items: snapshot(true) });
  });
}

function watchOwnWrites() {
  if (typeof Storage === 'undefined') return;
  const proto = Storage.prototype;
  for (const name of ['setItem', 'removeItem', 'clear']) {
    const original = proto[name];
    proto[name] = function (...args) {
      const result = original.apply(this, args);
      if (!applying && this === storage()) reportLater();
      return result;
    };
  }
}

export function registerLocalStorage() {
  registerCommand('local_storage', applyWrites);
  watchOwnWrites();
  window.addEventListener('storage', (e) => {
    if (e.storageArea === storage()) reportLater();
  });
}
