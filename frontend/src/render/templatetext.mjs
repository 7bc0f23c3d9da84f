// What a template's text becomes before it is compiled. Shared by the
// browser and by the build (../../build.mjs), which compiles the package's own
// widgets' templates ahead and finds them again by the text the browser has.
// (an .mjs file: the build runs it in node as it is)

// The text a template is known by: the escapes and older spellings its
// authors use written as Vue reads them.
export function prepareTemplate(text) {
  return String(text === undefined || text === null ? '' : text)
    .replace(/\\@/g, '@')
    .replace(/(^|[\s"'])@hook:/g, '$1@vue:')
    .replace(/v-on:hook:/g, 'v-on:vue:')
    .replace(/(@[\w:-]+(?:\.[\w-]+)*)\.native\b/g, '$1');
}

// Vuetify's components that place themselves in a layout: outside an
// application frame of Vuetify's own they need one around them.
const LAYOUT_PARTS = /<v-(app-bar|navigation-drawer|main|footer|bottom-navigation|system-bar|layout-item)\b/;

// What is compiled of a template known by `text`.
export function withLayout(text) {
  return LAYOUT_PARTS.test(text) ? '<v-layout>' + text + '</v-layout>' : text;
}
