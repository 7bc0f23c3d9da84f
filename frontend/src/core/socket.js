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

// handlers: {open(), text(frame), binary(ArrayBuffer)}
export function connect(handlers) {
  const url = new URL('ws', location.href.replace(/#.*$/, ''));
  url.protocol = location.protocol === 'https:' ? 'wss:' : 'ws:';
  const ws = new WebSocket(url.href);
  ws.binaryType = 'arraybuffer';
  conn.ws = ws;
  ws.onopen = () => {
    conn.retry = 0;
    store.connected = true;
    store.everConnected = true;
    store.reconnecting = false;
    handlers.open();
  };
  ws.onmessage = (ev) => {
    if (typeof ev.data !== 'string') {
      handlers.binary(ev.data);
      return;
    }
    let frame;
    try {
      frame = JSON.parse(ev.data);
    } catch (e) {
      console.error('[velmora] bad frame from server', e);
      return;
    }
    handlers.text(frame);
  };
  ws.onclose = () => {
    if (conn.ws !== ws) return;
    store.connected = false;
    store.reconnecting = true;
    conn.ws = null;
    const delay = Math.min(10000, 500 * 2 ** conn.retry++);
    setTimeout(() => connect(handlers), delay);
  };
}
