// Style sheets components carry (a data item "_css", a single-file
// component's <style>), one <style> element per distinct text, shared.
import { followBackgrounds } from './contrast.js';

const cssUses = new Map();

// Adds the style sheet; the function returned releases this use of it.
export function useCss(text) {
  let entry = cssUses.get(text);
  if (!entry) {
    const el = document.createElement('style');
    el.setAttribute('data-vl-css', '');
    el.textContent = text;
    document.head.appendChild(el);
    cssUses.set(text, entry = { el, count: 0 });
    followBackgrounds();
  }
  entry.count++;
  return () => {
    if (--entry.count === 0) {
      entry.el.remove();
      cssUses.delete(text);
      followBackgrounds();
    }
  };
}

// The libraries' style sheets loaded on first use, each once, as <link>s
// placed before the page's anchor of their kind (<meta name="velmora-css"
// content="...">, index.html), so that the cascade keeps the order of one
// sheet holding them all: Vuetify's, then Element Plus's, then the front
// end's own rules and the components' sheets. A sheet that cannot be
// loaded is reported and the page goes on without it.
const sheets = new Map(); // path below static/ -> promise, settled once it applies

export function loadSheet(path, anchor) {
  let p = sheets.get(path);
  if (!p) {
    p = new Promise((resolve) => {
      const link = document.createElement('link');
      link.rel = 'stylesheet';
      link.href = 'static/' + path;
      link.onload = () => resolve();
      link.onerror = () => {
        console.error('[velmora] cannot load the style sheet', path);
        resolve();
      };
      const at = document.querySelector('meta[name="velmora-css"][content="' + anchor + '"]');
      if (at) at.before(link);
      else document.head.appendChild(link);
    });
    sheets.set(path, p);
  }
  return p;
}

// A sheet the page has from the start (in styles.css).
export function sheetIsIn(path) {
  if (!sheets.has(path)) sheets.set(path, Promise.resolve());
}

// A built file the page's own script names (index.html: window.__velmoraAssets).
export function assetPath(name) {
  return (window.__velmoraAssets || {})[name];
}

// The icon fonts' sheet (Bootstrap's and Material Design's icon classes, a
// large one) loads the first time the page is sent a text naming one of
// their classes (bi-house, mdi-home), or Vuetify, which draws its own icons
// with them, loads.
const NAMES_ICON_FONT = /\b(bi|mdi)-[a-z0-9]/;
let iconFonts = false;

export function loadIconFonts() {
  if (iconFonts) return;
  iconFonts = true;
  loadSheet(assetPath('icons.css'), 'elements');
}

export function iconFontsFor(text) {
  if (!iconFonts && NAMES_ICON_FONT.test(text)) loadIconFonts();
}
