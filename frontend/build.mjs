// Builds the browser front end into velmora/host/static: src/main.js and the
// modules it imports (with Vue, Element Plus, Vuetify, ... from node_modules)
// bundled and minified by esbuild, split where a module is imported only on
// first use; src/styles.css and src/icons.css with the style sheets and fonts
// of the libraries; and index.html naming the built files, with src/early.js
// inlined. Built files carry
// a hash of their content in their name (the host lets browsers keep them),
// and each compressible file gets a gzip and a brotli copy beside it (.gz,
// .br) that the host serves to browsers that take them.
import { build, transform } from 'esbuild';
import { cpSync, existsSync, mkdirSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { createHash } from 'node:crypto';
import { promisify } from 'node:util';
import { brotliCompress, constants as zlib, gzip } from 'node:zlib';
import { basename, dirname, join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';
import { compile as compileTemplate } from '@vue/compiler-dom';
import { prepareTemplate, withLayout } from './src/render/templatetext.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const modules = join(here, 'node_modules');
const src = join(here, 'src');
const out = join(here, '..', 'velmora', 'host', 'static');

const licenses = [
  ['vue/LICENSE', 'vue.txt'],
  ['element-plus/LICENSE', 'element-plus.txt'],
  ['@element-plus/icons-vue/LICENSE', 'element-plus-icons.txt'],
  ['vuetify/LICENSE.md', 'vuetify.md'],
  ['bootstrap-icons/LICENSE', 'bootstrap-icons.txt'],
  ['@mdi/font/LICENSE', 'mdi-font.txt'],
  ['echarts/LICENSE', 'echarts.txt'],
  ['zrender/LICENSE', 'zrender.txt'],
  ['markdown-it/LICENSE', 'markdown-it.txt'],
];

// One Vue for everyone, with the run-time template compiler. Exact names
// only: the libraries' style sheets are imported by their own paths.
const ALIASES = { vue: 'vue/dist/vue.esm-bundler.js' };
const exactAliases = {
  name: 'exact-aliases',
  setup(b) {
    b.onResolve({ filter: /^vue$/ }, (args) => b.resolve(ALIASES[args.path],
      { kind: args.kind, resolveDir: here }));
    // Vuetify's global styles are in styles.css, loaded by the page itself;
    // its components' styles come with its code (src/libs/vuetify.js)
    b.onResolve({ filter: /styles\/main\.css$/ }, (args) => (
      args.importer.includes(join('node_modules', 'vuetify')) ? { path: args.path, namespace: 'empty-css' } : undefined));
    b.onLoad({ filter: /.*/, namespace: 'empty-css' }, () => ({ contents: '', loader: 'css' }));
  },
};

// The slider's button and the select make their tooltip on first show
// (src/render/tooltip.js): their import of the library's tooltip is that one.
const TOOLTIP_FIRST_SHOWN_IN = [
  /[\\/]element-plus[\\/]es[\\/]components[\\/]slider[\\/]src[\\/]button\.vue_vue_type_script_setup_true_lang\.mjs$/,
  /[\\/]element-plus[\\/]es[\\/]components[\\/]select[\\/]src[\\/]select\.vue_vue_type_script_lang\.mjs$/,
];
const tooltipOnFirstShow = {
  name: 'tooltip-on-first-show',
  setup(b) {
    const seen = new Set();
    b.onResolve({ filter: /^\.\.\/\.\.\/tooltip\/index\.mjs$/ }, (args) => {
      const which = TOOLTIP_FIRST_SHOWN_IN.findIndex((re) => re.test(args.importer));
      if (which < 0) return undefined;
      seen.add(which);
      return { path: join(src, 'render', 'tooltip.js') };
    });
    // (a new release that moved these files would quietly lose it)
    b.onEnd((result) => {
      if (result.errors.length) return;
      const missing = TOOLTIP_FIRST_SHOWN_IN.filter((_, i) => !seen.has(i));
      if (missing.length) throw new Error(`tooltip-on-first-show: no import of the tooltip in ${missing.join(', ')}`);
    });
  },
};

// Element Plus by component group: the components most pages draw at once
// ("base") are in the main bundle with their style sheets in styles.css; the
// others load by group the first time a template names one of their tags
// (core/elements.js), each tag with its own style sheets, which are copied
// to static/ep/ under content-hashed names. (Groups rather than one chunk
// per component: the bundler gives every set of chunks sharing code a chunk
// of its own, and per component that made hundreds.) Which tags a folder
// exports and which sheets its style/css.mjs imports (its dependencies'
// first) is read from the package's own files.
const EP_GROUPS = {
  // (not the avatar: its group's tooltips bring the popper code)
  base: ['button', 'icon', 'text', 'link', 'row', 'col', 'divider', 'card', 'tag', 'badge', 'alert',
    'empty', 'container', 'scrollbar', 'space', 'check-tag', 'config-provider'],
  input: ['input', 'input-number', 'input-tag', 'input-otp', 'autocomplete', 'select', 'select-v2', 'option',
    'option-group', 'checkbox', 'radio', 'switch', 'slider', 'rate', 'color-picker', 'color-picker-panel',
    'date-picker', 'date-picker-panel', 'time-picker', 'time-select', 'cascader', 'cascader-panel', 'mention',
    'transfer', 'tree-select', 'form', 'upload', 'segmented', 'virtual-list', 'tree', 'tree-v2'],
  feedback: ['message', 'message-box', 'notification', 'dialog', 'drawer', 'popover', 'popconfirm', 'loading',
    'overlay', 'infinite-scroll', 'focus-trap', 'popper', 'tooltip'],
  // every other folder: tables, menus, tabs, ...
  more: [],
};
const EP = join(modules, 'element-plus');
const EP_COMPONENTS = join(EP, 'es', 'components');
const hyphenate = (name) => name.replace(/([a-z0-9])([A-Z])/g, '$1-$2').toLowerCase();
const shortHash = (body) => createHash('sha256').update(body).digest('hex').slice(0, 8).toUpperCase();

function styleChain(folder, seen = new Set(), found = []) {
  const file = join(EP_COMPONENTS, folder, 'style', 'css.mjs');
  if (seen.has(folder) || !existsSync(file)) return found;
  seen.add(folder);
  for (const [, path] of readFileSync(file, 'utf8').matchAll(/import\s+["']([^"']+)["']/g)) {
    const dep = /^\.\.\/\.\.\/([\w-]+)\/style\/css\.mjs$/.exec(path);
    if (dep) styleChain(dep[1], seen, found);
    const sheet = /^element-plus\/theme-chalk\/([\w-]+\.css)$/.exec(path);
    if (sheet && sheet[1] !== 'base.css' && !found.includes(sheet[1])) found.push(sheet[1]);
  }
  return found;
}

// folder -> its El* exports; group -> folders
function elementPlusFolders() {
  const folders = {};
  for (const folder of readdirSync(EP_COMPONENTS).sort()) {
    const index = join(EP_COMPONENTS, folder, 'index.mjs');
    if (!existsSync(index)) continue;
    const names = [...readFileSync(index, 'utf8').matchAll(/export\s*\{([^}]*)\}/g)]
      .flatMap((m) => m[1].split(',')).map((e) => e.trim().split(/\s+as\s+/).pop())
      .filter((n) => /^El[A-Z]/.test(n));
    if (names.length) folders[folder] = names;
  }
  const groups = Object.fromEntries(Object.keys(EP_GROUPS).map((g) => [g, []]));
  for (const folder of Object.keys(folders)) {
    const group = Object.keys(EP_GROUPS).find((g) => EP_GROUPS[g].includes(folder)) || 'more';
    groups[group].push(folder);
  }
  return { folders, groups };
}

// tag -> [its folder, the theme-chalk sheets it needs]
function elementPlusTags({ folders }) {
  const tags = {};
  for (const [folder, names] of Object.entries(folders)) {
    for (const name of names) {
      const tag = hyphenate(name);
      // a tag's own folder styles it when there is one (el-table-column), with its module's
      const own = tag.slice(3);
      tags[tag] = [folder, [...new Set([...styleChain(folder), ...(own !== folder ? styleChain(own) : [])])]];
    }
  }
  return tags;
}

function elementPlusTable(ep) {
  const sheets = new Map(); // theme-chalk file -> path below static/
  const sheetUrl = (name) => {
    if (!sheets.has(name)) {
      const body = readFileSync(join(EP, 'theme-chalk', name));
      const to = `ep/${name.replace(/\.css$/, '')}-${shortHash(body)}.css`;
      mkdirSync(join(out, 'ep'), { recursive: true });
      writeFileSync(join(out, to), body);
      sheets.set(name, to);
    }
    return sheets.get(name);
  };
  const lazy = Object.keys(ep.groups).filter((g) => g !== 'base');
  const groupOf = (folder) => Object.keys(ep.groups).find((g) => ep.groups[g].includes(folder));
  // tag -> [group (-1: base), its sheets as indexes in SHEETS]
  const tags = {};
  const urls = [];
  for (const [tag, [folder, css]] of Object.entries(elementPlusTags(ep))) {
    tags[tag] = [lazy.indexOf(groupOf(folder)), css.map((name) => {
      const url = sheetUrl(name);
      return urls.includes(url) ? urls.indexOf(url) : urls.push(url) - 1;
    })];
  }
  return `import * as base from 'velmora:ep-group/elements-base';
export const BASE = base;
export const LOADERS = [${lazy.map((g) => `() => import('velmora:ep-group/elements-${g}')`).join(', ')}];
export const CHUNKS = ${JSON.stringify(lazy.map((g) => `elements-${g}`))};
export const SHEETS = ${JSON.stringify(urls)};
export const TAGS = ${JSON.stringify(tags)};
`;
}

function elementPlusGroup(ep, group) {
  return ep.groups[group].map((folder) => `export { ${ep.folders[folder].join(', ')} } from ${
    JSON.stringify(`element-plus/es/components/${folder}/index.mjs`)};`).join('\n');
}

// the base group's sheets, for styles.css
function elementPlusBaseSheets(ep) {
  const tags = elementPlusTags(ep);
  const css = new Set();
  for (const [folder, sheets] of Object.values(tags)) {
    if (ep.groups.base.includes(folder)) sheets.forEach((x) => css.add(x));
  }
  return [...css].map((x) => `@import "element-plus/theme-chalk/${x}";`).join('\n');
}

// Element Plus's dark palette for a region of the frame rather than the
// whole document: its rules on html.dark are put on .vl-dark (core/contrast.js)
function elementPlusDarkRegion() {
  return readFileSync(join(EP, 'theme-chalk', 'dark', 'css-vars.css'), 'utf8').replaceAll('html.dark', '.vl-dark');
}

function iconNames() {
  const types = readFileSync(join(modules, '@element-plus', 'icons-vue', 'dist', 'types', 'components', 'index.d.ts'), 'utf8');
  return [...types.matchAll(/export\s*\{\s*default\s+as\s+(\w+)\s*\}/g)].map((m) => m[1]);
}

// The package's own widgets' templates (src/widget-templates.json, made by
// widget_templates.py), compiled here as the browser would compile them, and
// found there by the same text (render/template.js): a page of the package's
// widgets draws without the template compiler. One that does not compile is
// left to the browser, which shows why.
let widgetTemplates = null;
function compiledWidgetTemplates() {
  if (widgetTemplates) return widgetTemplates;
  const sources = JSON.parse(readFileSync(join(src, 'widget-templates.json'), 'utf8'));
  widgetTemplates = [];
  for (const text of new Set(sources.map(prepareTemplate))) {
    const errors = [];
    const { code } = compileTemplate(withLayout(text), {
      mode: 'module', hoistStatic: true, comments: false, onError: (e) => errors.push(e), onWarn: () => {},
    });
    if (!errors.length) widgetTemplates.push({ text, code });
  }
  return widgetTemplates;
}

function widgetTemplateTable() {
  const compiled = compiledWidgetTemplates();
  return compiled.map((_, i) => `import { render as r${i} } from 'velmora:widget-template/${i}';`).join('\n')
    + `\nexport default new Map([${compiled.map(({ text }, i) => `[${JSON.stringify(text)}, r${i}]`).join(',\n')}]);\n`;
}

// import ... from 'velmora:element-plus', 'velmora:ep-group/NAME', 'velmora:icon-names',
// 'velmora:widget-templates',
// @import "velmora:ep-base.css", "velmora:ep-dark-region.css": the tables above
const generated = {
  name: 'generated-tables',
  setup(b) {
    let ep = null;
    b.onResolve({ filter: /^velmora:/ }, (args) => ({ path: args.path, namespace: 'velmora' }));
    b.onLoad({ filter: /.*/, namespace: 'velmora' }, (args) => {
      ep = ep || elementPlusFolders();
      const group = /^velmora:ep-group\/elements-(\w+)$/.exec(args.path);
      const template = /^velmora:widget-template\/(\d+)$/.exec(args.path);
      if (template) return { contents: compiledWidgetTemplates()[Number(template[1])].code, loader: 'js', resolveDir: here };
      if (args.path === 'velmora:widget-templates') return { contents: widgetTemplateTable(), loader: 'js', resolveDir: here };
      const contents = args.path === 'velmora:element-plus' ? elementPlusTable(ep)
        : group ? elementPlusGroup(ep, group[1])
          : args.path === 'velmora:ep-base.css' ? elementPlusBaseSheets(ep)
            : args.path === 'velmora:ep-dark-region.css' ? elementPlusDarkRegion()
            : `export default ${JSON.stringify(iconNames())};`;
      return { contents, loader: args.path.endsWith('.css') ? 'css' : 'js', resolveDir: here };
    });
  },
};

if (!existsSync(modules)) {
  console.error('frontend/node_modules is missing: run npm ci in frontend/ first');
  process.exit(1);
}
rmSync(out, { recursive: true, force: true });
mkdirSync(out, { recursive: true });

const result = await build({
  entryPoints: [join(src, 'main.js'), join(src, 'libs', 'vuetify.js'), join(src, 'styles.css'), join(src, 'icons.css')],
  outdir: out,
  bundle: true,
  // VELMORA_FE_PLAIN=1 node build.mjs: readable output, for profiling
  minify: !process.env.VELMORA_FE_PLAIN,
  format: 'esm',
  splitting: true,
  target: ['es2020'],
  entryNames: '[name]-[hash]',
  chunkNames: 'chunks/[name]-[hash]',
  assetNames: 'assets/[name]-[hash]',
  loader: { '.woff': 'file', '.woff2': 'file', '.ttf': 'file', '.eot': 'file', '.svg': 'file' },
  plugins: [exactAliases, generated, tooltipOnFirstShow],
  define: {
    'process.env.NODE_ENV': '"production"',
    __VUE_OPTIONS_API__: 'true',
    __VUE_PROD_DEVTOOLS__: 'false',
    __VUE_PROD_HYDRATION_MISMATCH_DETAILS__: 'false',
  },
  legalComments: 'none',
  metafile: true,
  logLevel: 'warning',
});

// VELMORA_FE_META=FILE node build.mjs: what went into each built file, for esbuild's analyser
if (process.env.VELMORA_FE_META) writeFileSync(process.env.VELMORA_FE_META, JSON.stringify(result.metafile));

// entry source name -> built file below static/
const staticPath = (file) => relative(out, file).split('\\').join('/');
const built = {};
let mainOutput = null;
for (const [file, info] of Object.entries(result.metafile.outputs)) {
  if (!info.entryPoint) continue;
  built[basename(info.entryPoint)] = staticPath(file);
  // the style sheet of what a script entry imports (Vuetify's components);
  // main.js's would be the same again, gathered from what it loads later
  if (basename(info.entryPoint) === 'main.js') {
    mainOutput = info;
    if (info.cssBundle) rmSync(info.cssBundle);
  } else if (info.cssBundle) {
    built[basename(info.entryPoint).replace(/\.js$/, '.css')] = staticPath(info.cssBundle);
  }
}
// The chunks each chunk loaded on first use imports that the page does not
// have yet (chunk name -> files): the front end asks for them with the chunk
// itself, instead of the browser finding them only once the chunk is read,
// which waits for the page's main thread to be free.
function chunksImported(file, seen = new Set()) {
  for (const i of result.metafile.outputs[file].imports) {
    if (i.kind === 'import-statement' && !seen.has(i.path)) {
      seen.add(i.path);
      chunksImported(i.path, seen);
    }
  }
  return seen;
}
const mainFile = Object.keys(result.metafile.outputs).find((f) => result.metafile.outputs[f] === mainOutput);
const withMain = chunksImported(mainFile);
const chunkImports = {};
for (const [file, info] of Object.entries(result.metafile.outputs)) {
  const name = /^(?:chunks\/)?([a-z][\w-]*?)-[A-Z0-9]{8}\.js$/.exec(staticPath(file));
  if (!name || name[1] === 'chunk' || file === mainFile || withMain.has(file)) continue;
  const own = [...chunksImported(file)].filter((f) => !withMain.has(f)).map(staticPath);
  if (own.length) chunkImports[name[1]] = own;
}
// files the front end loads itself, when it needs them
built.assets = JSON.stringify({ 'vuetify.css': built['vuetify.css'], 'icons.css': built['icons.css'], chunkImports });
// the front end's own few rules, in the page (after the libraries' sheets, which load later)
built['app.css'] = (await transform(readFileSync(join(src, 'app.css'), 'utf8'),
  { loader: 'css', minify: true, legalComments: 'none' })).code.trim();
// the chunks main.js imports up front, fetched alongside it rather than after it
built.modulepreload = mainOutput.imports.filter((i) => i.kind === 'import-statement')
  .map((i) => `<link rel="modulepreload" href="static/${staticPath(i.path)}">`).join('\n');
// the socket is opened by a script in the page itself, before any file loads
built['early.js'] = (await transform(readFileSync(join(src, 'early.js'), 'utf8'),
  { minify: true, target: 'es2017', legalComments: 'none' })).code.trim();
const index = readFileSync(join(src, 'index.html'), 'utf8').replace(/\{\{([\w.-]+)\}\}/g, (m, name) => {
  if (built[name] === undefined) throw new Error(`index.html names ${name}, which is not built`);
  return built[name];
});
writeFileSync(join(out, 'index.html'), index);

for (const [from, to] of licenses) {
  const file = join(modules, from);
  if (!existsSync(file)) {
    console.error(`missing ${file}`);
    process.exit(1);
  }
  mkdirSync(join(out, 'licenses'), { recursive: true });
  cpSync(file, join(out, 'licenses', to));
}
// Compressed copies, kept where they save something.
// (not the .ttf and .eot fonts: browsers that take brotli or gzip load the .woff2 ones)
const COMPRESSIBLE = /\.(js|css|html|svg|json|txt|md)$/;
function* filesBelow(dir) {
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) yield* filesBelow(path);
    else yield path;
  }
}
// (on node's thread pool: the files compress side by side)
const brotli = promisify(brotliCompress);
const gz = promisify(gzip);
async function compressCopies(file) {
  const body = readFileSync(file);
  if (body.length < 1024) return;
  const copies = {
    '.gz': gz(body, { level: 9 }),
    '.br': brotli(body, { params: {
      [zlib.BROTLI_PARAM_QUALITY]: zlib.BROTLI_MAX_QUALITY, [zlib.BROTLI_PARAM_SIZE_HINT]: body.length,
      [zlib.BROTLI_PARAM_MODE]: zlib.BROTLI_MODE_TEXT } }),
  };
  for (const [suffix, pending] of Object.entries(copies)) {
    const packed = await pending;
    if (packed.length < body.length * 0.95) writeFileSync(file + suffix, packed);
  }
}
await Promise.all([...filesBelow(out)].filter((f) => COMPRESSIBLE.test(f)).map(compressCopies));
console.log(`front end built in ${out}`);
