// What the kinds and commands register, looked up by the renderer and by the
// frame handling: component kinds by name, the server commands by name, the
// components' method handlers by id, and the listeners of binary frames.
import { inject, markRaw, onMounted, onUpdated, shallowReactive } from 'vue';

// kind name -> Vue component taking {rec}; reactive, so that components of a
// kind whose code arrives later are drawn again with it
export const kinds = shallowReactive({});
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

// What a kind's component calls when its own root may have changed (a
// template's root shown by v-if, a file that arrived): its node looks for
// the component's element and the children's mount points again.
export const RELOCATE = Symbol('velmora relocate');

export function useRelocate() {
  const relocate = inject(RELOCATE, null);
  if (!relocate) return;
  onMounted(relocate);
  onUpdated(relocate);
}
