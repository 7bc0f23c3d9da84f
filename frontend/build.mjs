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
import { promisify } from 'node:util';
import { brotliCompress, constants as zlib, gzip } from 'node:zlib';
import { basename, dirname, join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';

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

// One Vue for everyone, with the run-time template compiler, and the Vuetify
// build that registers all of its components. Exact names only: the
// libraries' style sheets are imported by their own paths.
const ALIASES = { vue: 'vue/dist/vue.esm-bundler.js', vuetify: 'vuetify/dist/vuetify.esm.js' };
const exactAliases = {
  name: 'exact-aliases',
  setup(b) {
    b.onResolve({ filter: /^(vue|vuetify)$/ }, (args) => b.resolve(ALIASES[args.path],
      { kind: args.kind, resolveDir: here }));
  },
};

if (!existsSync(modules)) {
  console.error('frontend/node_modules is missing: run npm ci in frontend/ first');
  process.exit(1);
}
rmSync(out, { recursive: true, force: true });
mkdirSync(out, { recursive: true });

const result = await build({
  entryPoints: [join(src, 'main.js'), join(src, 'styles.css'), join(src, 'icons.css')],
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
  plugins: [exactAliases],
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

// entry source name -> built file below static/
const staticPath = (file) => relative(out, file).split('\\').join('/');
const built = {};
let mainOutput = null;
for (const [file, info] of Object.entries(result.metafile.outputs)) {
  if (!info.entryPoint) continue;
  built[basename(info.entryPoint)] = staticPath(file);
  if (basename(info.entryPoint) === 'main.js') mainOutput = info;
}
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
