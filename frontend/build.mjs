// Builds the browser front end into velmora/host/static: src/main.js and the
// modules it imports (with Vue, Element Plus, Vuetify, ... from node_modules)
// bundled and minified by esbuild, src/styles.css with the style sheets and
// fonts of the libraries, and index.html naming the built files. Built files
// carry a hash of their content in their name.
import { build } from 'esbuild';
import { cpSync, existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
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
  entryPoints: [join(src, 'main.js'), join(src, 'styles.css')],
  outdir: out,
  bundle: true,
  minify: true,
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
const built = {};
for (const [file, info] of Object.entries(result.metafile.outputs)) {
  if (info.entryPoint) built[basename(info.entryPoint)] = relative(out, file).split('\\').join('/');
}
const index = readFileSync(join(src, 'index.html'), 'utf8').replace(/\{\{([\w.-]+)\}\}/g, (m, name) => {
  if (!built[name]) throw new Error(`index.html names ${name}, which is not built`);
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
console.log(`front end built in ${out}`);
