// The tab's one WebSocket: sending frames, and reconnecting with a growing
// delay when it closes. What arrives is handed to the callbacks of connect().
import { store } from './store.js';

export const conn = { ws: null, retry: 0 };

export function sendFrame(frame) {
  const ws = conn.ws;
  if (!ws || ws.readyState !== WebSocket.OPEN) {
    console.warn('[velmora] not connected; frame dropped', frame.type);
    return false;
  }
  ws.send(JSON.stringify(frame));
  return true;
}

// A frame this long takes a while to read (a table's rows): what it needs
// of the libraries may start loading first.
const LARGE_FRAME = 256 * 1024;

function deliver(handlers, data) {
  if (typeof data !== 'string') {
    handlers.binary(data);
    return;
  }
  if (handlers.large && data.length >= LARGE_FRAME) handlers.large(data);
  let frame;
  try {
    frame = JSON.parse(data);
  } catch (e) {
    console.error('[velmora] bad frame from server', e);
    return;
  }
  handlers.text(frame, data);
}

function opened(handlers) {
  conn.retry = 0;
  store.connected = true;
  store.everConnected = true;
  store.reconnecting = false;
  handlers.open();
}

function attach(ws, handlers) {
  conn.ws = ws;
  ws.onopen = () => opened(handlers);
  ws.onmessage = (ev) => deliver(handlers, ev.data);
  ws.onclose = () => {
    if (conn.ws !== ws) return;
    store.connected = false;
    store.reconnecting = true;
    conn.ws = null;
    const delay = Math.min(10000, 500 * 2 ** conn.retry++);
    setTimeout(() => connect(handlers), delay);
  };
}

// The socket index.html opened early (src/early.js), with what it received
// so far; null when there is none or it is gone already.
function takeEarlySocket() {
  const early = window.__velmoraSocket;
  window.__velmoraSocket = null;
  if (!early || early.ws.readyState > WebSocket.OPEN) return null;
  return early;
}

// Connects the tab, its socket address naming the page to show (the host
// opens it straight away); the socket is made by src/early.js, which also
// reports the tab's local storage first.
// handlers: {page() -> name, open(), text(frame, its text), binary(ArrayBuffer)}
export function connect(handlers) {
  const early = takeEarlySocket() || window.__velmoraOpenSocket(handlers.page());
  attach(early.ws, handlers);
  if (!early.opened) return;
  opened(handlers);
  for (const data of early.frames) deliver(handlers, data);
}
