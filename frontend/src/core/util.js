// Small helpers every part of the front end shares.

export function isPlain(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

// "a: 1; b: 2" (or "{a: 1; b: 2}") as {a: '1', b: '2'}.
export function parseStyle(text) {
  const out = {};
  for (const piece of String(text).replace(/^\{|\}$/g, '').split(';')) {
    const i = piece.indexOf(':');
    if (i > 0) out[piece.slice(0, i).trim()] = piece.slice(i + 1).trim();
  }
  return out;
}

// A size as CSS: numbers (and digit-only texts) are pixels, any other
// non-empty text is a CSS length as it is; anything else gives `fallback`.
export function cssLength(v, fallback = null) {
  if (typeof v === 'number') return Number.isFinite(v) ? v + 'px' : fallback;
  if (typeof v !== 'string') return fallback;
  const text = v.trim();
  if (text === '') return fallback;
  return /^\d+(\.\d+)?$/.test(text) ? text + 'px' : text;
}

// `load` (giving a promise) made at most once at a time: the promise is kept
// and shared; after a failure, which is reported, the next call tries again.
export function loadOnce(what, load) {
  let pending = null;
  return () => {
    if (!pending) {
      pending = load();
      pending.catch((e) => {
        console.error('[velmora] cannot load', what, e);
        pending = null;
      });
    }
    return pending;
  };
}

// The chunks that a chunk loaded on first use imports, asked for beside it:
// the browser would find them only once it has read the chunk, which waits
// for the page's main thread (the build names them per chunk in index.html:
// window.__velmoraAssets.chunkImports).
const preloaded = new Set();

export function preloadImportsOf(chunk) {
  const named = (window.__velmoraAssets || {}).chunkImports || {};
  for (const file of named[chunk] || []) {
    if (preloaded.has(file)) continue;
    preloaded.add(file);
    const link = document.createElement('link');
    link.rel = 'modulepreload';
    link.href = 'static/' + file;
    document.head.appendChild(link);
  }
}
