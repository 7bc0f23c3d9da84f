// What the browser sends: user events and page notifications, with whatever
// a template hands over turned into JSON first.
import { toRaw } from 'vue';
import { sendFrame } from './socket.js';

function bytesToBase64(bytes) {
  let s = '';
  for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  return btoa(s);
}

function eventToWire(e) {
  const out = { type: e.type };
  const t = e.target;
  if (t && typeof t === 'object') {
    if ('value' in t && typeof t.value !== 'object') out.value = t.value;
    if ('checked' in t) out.checked = !!t.checked;
  }
  for (const k of ['key', 'code', 'button', 'clientX', 'clientY', 'altKey', 'ctrlKey', 'shiftKey', 'metaKey']) {
    if (k in e && e[k] !== undefined) out[k] = e[k];
  }
  return out;
}

// Whatever a template hands to onserver, as JSON: browser events and files
// become small descriptions, DOM nodes and functions null, cycles null.
export function toWire(value, depth, stack) {
  depth = depth || 0;
  stack = stack || [];
  if (value === undefined || typeof value === 'function' || typeof value === 'symbol') return null;
  if (typeof value === 'bigint') return Number(value);
  if (typeof value === 'number') return Number.isFinite(value) ? value : null;
  if (value === null || typeof value !== 'object') return value;
  value = toRaw(value);
  if (depth > 32 || stack.includes(value)) return null;
  if (typeof Event !== 'undefined' && value instanceof Event) return eventToWire(value);
  if (typeof Node !== 'undefined' && value instanceof Node) return null;
  if (typeof Window !== 'undefined' && value instanceof Window) return null;
  if (value instanceof Date) return value.toISOString();
  if (typeof Blob !== 'undefined' && value instanceof Blob) {
    return { name: value.name, size: value.size, type: value.type };
  }
  if (value && value.$ && value.$.uid !== undefined) return null; // a component instance
  stack.push(value);
  let out;
  if (Array.isArray(value) || ArrayBuffer.isView(value)) {
    out = Array.from(value, (v) => toWire(v, depth + 1, stack));
  } else if (value instanceof Map) {
    out = {};
    for (const [k, v] of value) out[String(k)] = toWire(v, depth + 1, stack);
  } else if (value instanceof Set) {
    out = Array.from(value, (v) => toWire(v, depth + 1, stack));
  } else {
    out = {};
    for (const k of Object.keys(value)) {
      if (k.startsWith('__v')) continue;
      out[k] = toWire(value[k], depth + 1, stack);
    }
  }
  stack.pop();
  return out;
}

export function sendEvent(cid, key, value, frontData) {
  const frame = { type: 'event', id: String(cid), key: String(key) };
  if (value instanceof ArrayBuffer || ArrayBuffer.isView(value)) {
    const bytes = value instanceof ArrayBuffer ? new Uint8Array(value)
      : new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
    frame.binary = bytesToBase64(bytes);
    frame.value = null;
  } else {
    frame.value = toWire(value);
  }
  frame.data = frontData === undefined ? {} : toWire(frontData);
  return sendFrame(frame);
}

export function notifyPage(msg, pagename, options) {
  sendFrame({ type: 'notify', msg, pagename: String(pagename).replace(/\//g, '___'), options: toWire(options) });
}
