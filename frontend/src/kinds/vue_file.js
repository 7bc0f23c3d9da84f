// Kind "vue_file": a single-file component loaded from a URL.
import * as Vue from 'vue';
import { isPlain } from '../core/util.js';
import { iconFontsFor, useCss } from '../core/css.js';
import { sendEvent } from '../core/outgoing.js';
import { useRelocate } from '../core/registry.js';
import { loadVuetify } from '../core/vuetify.js';
import { ElementPlus, loadElementsFor } from '../core/elements.js';
import { errorBox, prepareTemplate } from '../render/template.js';

const { defineComponent, h, markRaw, ref, shallowRef, watch } = Vue;
const vueFileCache = new Map();

function stripBlocks(text, tag) {
  return text.replace(new RegExp('<' + tag + '\\b[^>]*>[\\s\\S]*?</' + tag + '>', 'gi'), '');
}

function parseSfc(text) {
  const script = /<script\b[^>]*>([\s\S]*?)<\/script>/i.exec(text);
  const styles = [];
  text.replace(/<style\b[^>]*>([\s\S]*?)<\/style>/gi, (_, css) => { styles.push(css); return ''; });
  const rest = stripBlocks(stripBlocks(text, 'script'), 'style');
  const open = /<template\b[^>]*>/i.exec(rest);
  const close = rest.lastIndexOf('</template>');
  const template = open && close > open.index ? rest.slice(open.index + open[0].length, close) : '';
  return { template, script: script ? script[1] : '', styles };
}

function evaluateSfcScript(source, Vuetify) {
  const module = { exports: {} };
  const code = source.replace(/\bexport\s+default\b/, 'module.exports =');
  const require = (name) => ({ vue: Vue, 'element-plus': ElementPlus, vuetify: Vuetify }[name]);
  new Function('module', 'exports', 'require', 'Vue', code)(module, module.exports, require, Vue);
  const exp = module.exports && module.exports.default ? module.exports.default : module.exports;
  return isPlain(exp) ? exp : {};
}

function loadVueFile(url) {
  let pending = vueFileCache.get(url);
  if (!pending) {
    // a component file may use Vuetify anywhere: it is loaded first; and the
    // Element Plus components its script and template name
    const text = fetch(url).then((r) => {
      if (!r.ok) throw new Error('cannot load ' + url + ': ' + r.status);
      return r.text();
    });
    pending = Promise.all([text, loadVuetify(), text.then(loadElementsFor)]).then(([body, Vuetify]) => {
      iconFontsFor(body);
      const sfc = parseSfc(body);
      for (const css of sfc.styles) useCss(css);
      return { options: evaluateSfcScript(sfc.script, Vuetify), template: prepareTemplate(sfc.template) };
    });
    vueFileCache.set(url, pending);
    pending.catch(() => vueFileCache.delete(url));
  }
  return pending;
}

export default defineComponent({
  props: { rec: Object },
  setup(props) {
    const comp = shallowRef(null);
    const error = ref('');
    useRelocate();
    watch(() => props.rec.content.vuefile, (url) => {
      comp.value = null;
      error.value = '';
      if (!url) {
        error.value = 'vue_file component without "vuefile"';
        return;
      }
      loadVueFile(String(url)).then(({ options, template }) => {
        const rec = props.rec;
        const bus = { forwardData: (vm, key, value) => sendEvent(rec.id, key, value) };
        const mixin = {
          methods: { fetchData() { return rec.content.data; } },
          computed: { relaybus() { return bus; } },
        };
        comp.value = markRaw({
          ...options,
          template: options.template || template,
          mixins: [mixin, ...(options.mixins || [])],
        });
      }).catch((e) => { error.value = String(e && e.message ? e.message : e); });
    }, { immediate: true });
    return () => (error.value ? errorBox(error.value) : comp.value ? h(comp.value) : null);
  },
});
