// Frames from the server: "server_mutation" (components to upsert, removals)
// and "server_command" (a command by name); binary frames go to whoever
// listens for them.
import { isPlain } from './util.js';
import { upsert, removeRecord, dropPage } from './store.js';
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

export function handleFrame(frame) {
  if (!isPlain(frame)) return;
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
