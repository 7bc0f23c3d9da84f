// Lays out the browser front end in velmora/host/static: the prebuilt
// browser builds, style sheets and fonts of the pinned npm packages, plus our
// own files from src/. No bundler: every library ships a global build.
import { cpSync, existsSync, mkdirSync, rmSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const modules = join(here, 'node_modules');
const out = join(here, '..', 'velmora', 'host', 'static');

// [file or folder below node_modules, where it goes below static/]
const vendor = [
  ['vue/dist/vue.global.prod.js', 'vendor/vue.global.prod.js'],
  ['vue/LICENSE', 'vendor/licenses/vue.txt'],
  ['element-plus/dist/index.full.min.js', 'vendor/element-plus/index.full.min.js'],
  ['element-plus/dist/index.css', 'vendor/element-plus/index.css'],
  ['element-plus/LICENSE', 'vendor/licenses/element-plus.txt'],
  ['@element-plus/icons-vue/dist/index.iife.min.js', 'vendor/element-plus/icons.iife.min.js'],
  ['vuetify/dist/vuetify.min.js', 'vendor/vuetify/vuetify.min.js'],
  ['vuetify/dist/vuetify.min.css', 'vendor/vuetify/vuetify.min.css'],
  ['vuetify/LICENSE.md', 'vendor/licenses/vuetify.md'],
  ['bootstrap-icons/font/bootstrap-icons.min.css', 'vendor/bootstrap-icons/bootstrap-icons.min.css'],
  ['bootstrap-icons/font/fonts', 'vendor/bootstrap-icons/fonts'],
  ['bootstrap-icons/LICENSE', 'vendor/licenses/bootstrap-icons.txt'],
  ['@mdi/font/css/materialdesignicons.min.css', 'vendor/mdi/css/materialdesignicons.min.css'],
  ['@mdi/font/fonts', 'vendor/mdi/fonts'],
  ['@mdi/font/LICENSE', 'vendor/licenses/mdi-font.txt'],
  ['echarts/dist/echarts.min.js', 'vendor/echarts.min.js'],
  ['echarts/LICENSE', 'vendor/licenses/echarts.txt'],
  ['markdown-it/dist/browser/markdown-it.umd.min.js', 'vendor/markdown-it.min.js'],
  ['markdown-it/LICENSE', 'vendor/licenses/markdown-it.txt'],
];

if (!existsSync(modules)) {
  console.error('frontend/node_modules is missing: run npm ci in frontend/ first');
  process.exit(1);
}
rmSync(out, { recursive: true, force: true });
mkdirSync(out, { recursive: true });
for (const [from, to] of vendor) {
  const src = join(modules, from);
  if (!existsSync(src)) {
    console.error(`missing ${src}`);
    process.exit(1);
  }
  mkdirSync(dirname(join(out, to)), { recursive: true });
  cpSync(src, join(out, to), { recursive: true });
}
cpSync(join(here, 'src'), out, { recursive: true });
console.log(`front end laid out in ${out}`);
