// Style sheets components carry (a data item "_css", a single-file
// component's <style>), one <style> element per distinct text, shared.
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
  }
  entry.count++;
  return () => {
    if (--entry.count === 0) {
      entry.el.remove();
      cssUses.delete(text);
    }
  };
}
