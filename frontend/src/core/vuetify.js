// Vuetify's code is loaded the first time a template names one of its
// components or directives (most widgets draw with Element Plus), with its
// components' style sheet; its global styles (reset, utility classes) are
// always there. Until it is in, such a template draws nothing and is
// compiled once it is.
import { shallowRef } from 'vue';
import { assetPath, loadIconFonts, loadSheet } from './css.js';
import { loadOnce, preloadImportsOf } from './util.js';

export const vuetifyModule = shallowRef(null); // the library, once installed in the app
let app = null;

const NAMES_VUETIFY = /<\/?(v-[a-z]|V[A-Z])|\sv-(ripple|intersect|scroll|touch|click-outside|resize|mutate|tooltip)\b/;

export function setVuetifyApp(vueApp) {
  app = vueApp;
}

export function needsVuetify(text) {
  return NAMES_VUETIFY.test(text);
}

export const loadVuetify = loadOnce('Vuetify', () => {
  loadIconFonts(); // its own icons are drawn with them
  preloadImportsOf('vuetify');
  return Promise.all([import('../libs/vuetify.js'), loadSheet(assetPath('vuetify.css'), 'vuetify')]).then(([mod]) => {
    app.use(mod.createVuetify());
    window.Vuetify = mod;
    vuetifyModule.value = mod;
    return mod;
  });
});

// True (and the library on its way) while a template naming Vuetify cannot
// be compiled yet; read inside a computed, it recomputes once Vuetify is in.
// (a template that names none of it does not follow the library's arrival)
export function waitsForVuetify(text) {
  if (!needsVuetify(text) || vuetifyModule.value) return false;
  loadVuetify().catch(() => {});
  return true;
}
