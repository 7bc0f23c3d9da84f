// Text follows the background. A part of the frame (the main area, a
// sidebar) whose background an app's style sheet makes dark (vl.theme, or
// CSS of its own) is marked dark: its text turns light and the Element Plus
// widgets in it take their dark colours (the class vl-dark, styles.css). A
// background made light again, or a style sheet removed, takes the mark
// away. Each part follows its own background: a dark page area beside a
// white sidebar leaves the sidebar's text dark. A page's own background
// (vl.page_background: a wrapper around the page's widgets) is one more part.
import { nextTick, reactive } from 'vue';

// region -> whether its background is dark; read by the frame (render/frame.js).
// `marks` counts the changes of any mark (a page's own background included),
// for what draws its own colours (charts) and looks again when it moves.
export const darkRegions = reactive({ main: false, left: false, right: false, marks: 0 });

// Whether the element stands on a part of the frame marked dark.
export function onDark(el) {
  return !!(el && el.closest('.vl-dark'));
}

const REGIONS = { main: '.vl-main', left: '.vl-aside:not(.vl-aside-right)', right: '.vl-aside-right' };
// drawn from an app's template, so marked on the element itself (its class
// attribute is the template's own, which Vue does not patch again)
const PAGE_BACKGROUNDS = '.page-bg-wrapper';

// sRGB channels (0-255) and alpha of a computed colour, or null
function channels(color) {
  const m = /^rgba?\(\s*([\d.]+)[,\s]+([\d.]+)[,\s]+([\d.]+)(?:\s*[,/]\s*([\d.]+%?))?\s*\)$/.exec(color || '');
  if (!m) return null;
  let alpha = m[4] === undefined ? 1 : parseFloat(m[4]);
  if (m[4] && m[4].endsWith('%')) alpha /= 100;
  return [+m[1], +m[2], +m[3], alpha];
}

function luminance([r, g, b]) {
  const lin = (c) => { c /= 255; return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4; };
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
}

// The colour seen behind the element's text: its own background, or the
// first one behind it that is not (nearly) transparent.
function backgroundOf(el) {
  for (let at = el; at && at.nodeType === 1; at = at.parentElement) {
    const c = channels(getComputedStyle(at).backgroundColor);
    if (c && c[3] >= 0.5) return c;
  }
  return null;
}

// Light text reads better than dark on it (the contrast with white beats
// the contrast with black).
function isDark(el) {
  const c = backgroundOf(el);
  return c !== null && luminance(c) < 0.179;
}

function check() {
  scheduled = false;
  let changed = false;
  for (const [region, selector] of Object.entries(REGIONS)) {
    const el = document.querySelector(selector);
    const dark = el !== null && isDark(el);
    if (darkRegions[region] !== dark) {
      darkRegions[region] = dark;
      changed = true;
    }
  }
  for (const el of document.querySelectorAll(PAGE_BACKGROUNDS)) {
    const dark = isDark(el);
    if (el.classList.contains('vl-dark') !== dark) {
      el.classList.toggle('vl-dark', dark);
      changed = true;
    }
  }
  if (changed) darkRegions.marks++;
}

let scheduled = false;

// After a style sheet came or went, or the frame changed: looked at once
// the DOM is patched, however many call in between.
export function followBackgrounds() {
  if (scheduled) return;
  scheduled = true;
  nextTick(check);
}
