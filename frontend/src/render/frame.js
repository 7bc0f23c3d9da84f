// The frame of the app: sidebars aside, the shared header and footer, and
// one container per visited page (only the current one shown, with the
// panel of its script's error first); a page the app does not have shows
// the not-found view instead.
import { defineComponent, h, onMounted, onUpdated } from 'vue';
import { BASE } from '../core/elements.js';
import { store, roots } from '../core/store.js';
import { FOOTER_PAGE, HEADER_PAGES, isSidebar, pageContainerAttrs, sidebarShown } from '../core/pages.js';
import { darkRegions, followBackgrounds } from '../core/contrast.js';
import { VlNode } from './node.js';
import { notFoundView, pageErrorPanel, reconnectingBanner } from './notices.js';

const { ElAside, ElContainer, ElMain, ElScrollbar } = BASE;

export const VlApp = defineComponent({
  name: 'VlApp',
  setup() {
    const nodes = (list) => list.map((r) => h(VlNode, { cid: r.id, key: r.id }));
    // a sidebar that appears is looked at too (the style sheets may have come first)
    onMounted(followBackgrounds);
    onUpdated(followBackgrounds);
    const dark = (region, cls) => (darkRegions[region] ? cls + ' vl-dark' : cls);
    return () => {
      const all = roots.value;
      const sidebars = all.filter((r) => isSidebar(r) && sidebarShown(r));
      const left = sidebars.filter((r) => ((r.content.options || {}).position || 'left') !== 'right');
      const right = sidebars.filter((r) => (r.content.options || {}).position === 'right');
      const flow = all.filter((r) => !isSidebar(r));
      const header = flow.filter((r) => HEADER_PAGES.includes(r.page));
      const footer = flow.filter((r) => r.page === FOOTER_PAGE);
      const lost = store.notFound;
      const pages = store.visited.map((key) => h('div', {
        key: 'page:' + key, ...pageContainerAttrs(key),
        style: key === store.page && lost === null ? null : { display: 'none' },
      }, [
        store.pageErrors[key] ? pageErrorPanel(store.pageErrors[key]) : null,
        ...nodes(flow.filter((r) => r.page === key)),
      ]));
      if (lost !== null) pages.push(h('div', { key: 'not-found' }, [notFoundView(lost)]));
      const main = h(ElMain, { class: dark('main', 'vl-main') }, () => h(ElScrollbar, null, () => [
        header.length ? h('div', { class: 'vl-header' }, nodes(header)) : null,
        ...pages,
        footer.length ? h('div', { class: 'vl-footer' }, nodes(footer)) : null,
      ]));
      const frame = h(ElContainer, { class: 'vl-frame' }, () => [
        left.length ? h(ElAside, { width: 'auto', class: dark('left', 'vl-aside') },
          () => h('div', { id: 'left-sidebar-content' }, nodes(left))) : null,
        main,
        right.length ? h(ElAside, { width: 'auto', class: dark('right', 'vl-aside vl-aside-right') },
          () => h('div', { id: 'right-sidebar-content' }, nodes(right))) : null,
      ]);
      const offline = store.reconnecting ? reconnectingBanner() : null;
      // the classes of Vuetify's application frame, so its styles apply before and after it loads
      return h('div', { class: 'v-application v-theme--light v-layout v-layout--full-height v-locale--is-ltr vl-vapp' },
        h('div', { class: 'v-application__wrap' }, [frame, offline]));
    };
  },
});
