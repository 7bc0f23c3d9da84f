// Frames from the server: "server_mutation" (components to upsert, removals)
// and "server_command" (a command by name); binary frames go to whoever
// listens for them.
import { isPlain } from './util.js';
import { upsert, removeRecord, dropPage, takeRebuilt } from './store.js';
import { binaryListeners, commands } from './registry.js';

function applyMutations(list) {
  if (!Array.isArray(list)) return;
  for (const m of list) {
    if (!isPlain(m)) continue;
    if (m.type === 'remove' && m.id !== undefined) removeRecord(String(m.id));
    else if (m.type === 'remove_page' && typeof m.page === 'string') dropPage(m.page);
  }
}

function applyComponents(comps) {
  if (!isPlain(comps)) return;
  takeRebuilt(comps);
  for (const [id, rec] of Object.entries(comps)) upsert(id, rec);
}

function runCommand(func, data) {
  const fn = commands[func];
  if (!fn) {
    console.warn('[velmora] unknown command', func);
    return;
  }
  try {
    fn(data === undefined || data === null ? {} : data);
  } catch (e) {
    console.error('[velmora] command', func, 'failed:', e);
  }
}

// The object at the end of a path of keys and indexes, or undefined.
function reach(root, path, steps) {
  let at = root;
  for (let i = 0; i < steps; i++) {
    if (at === null || typeof at !== 'object' || !Object.prototype.hasOwnProperty.call(at, path[i])) return undefined;
    at = at[path[i]];
  }
  return at;
}

// A large object the server wrote once in a frame ("refs": pairs of [place,
// first place], each a path from the frame down) is put back at every place
// it held, as the very same object.
function restoreShared(frame) {
  const refs = frame.refs;
  delete frame.refs;
  if (!Array.isArray(refs)) return;
  for (const pair of refs) {
    if (!Array.isArray(pair) || pair.length !== 2 || !Array.isArray(pair[0]) || !Array.isArray(pair[1])) continue;
    const [here, there] = pair;
    if (!here.length) continue;
    const shared = reach(frame, there, there.length);
    const holder = reach(frame, here, here.length - 1);
    if (shared === undefined || holder === null || typeof holder !== 'object') continue;
    holder[here[here.length - 1]] = shared;
  }
}

export function handleFrame(frame) {
  if (!isPlain(frame)) return;
  if (frame.refs !== undefined) restoreShared(frame);
  if (frame.type === 'server_mutation') {
    applyComponents(frame.components);
    applyMutations(frame.mutations);
  } else if (frame.type === 'server_command') {
    runCommand(frame.func, frame.data);
  }
}

export function handleBinary(data) {
  for (const fn of binaryListeners) {
    try { fn(data); } catch (e) { console.error('[velmora] binary listener failed', e); }
  }
}
