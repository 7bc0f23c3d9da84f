// What the kinds and commands register, looked up by the renderer and by the
// frame handling: component kinds by name, the server commands by name, the
// components' method handlers by id, and the listeners of binary frames.
import { markRaw } from 'vue';

export const kinds = {};                 // kind name -> Vue component taking {rec}
export const commands = {};              // server_command func -> (data) => any
export const methodHandlers = new Map(); // component id -> (method, data) => any
export const binaryListeners = [];       // (ArrayBuffer) => void

export function registerKind(name, component) {
  kinds[name] = markRaw(component);
}

export function registerCommand(name, fn) {
  commands[name] = fn;
}

export function registerMethods(cid, handler) {
  methodHandlers.set(String(cid), handler);
}

// With a handler, only that handler goes (a remounted twin may hold the id now).
export function unregisterMethods(cid, handler) {
  if (handler === undefined || methodHandlers.get(String(cid)) === handler) methodHandlers.delete(String(cid));
}

export function onBinary(fn) {
  binaryListeners.push(fn);
}
