// What the frame shows about the app itself rather than its widgets: the
// panel of a page whose script failed, the view of a page the app does not
// have, and the banner while the connection to the server is down.
import { h } from 'vue';

// The exception, then the app's own frames, outermost first, as file:line.
export function pageErrorPanel(error) {
  const frames = error.frames.map((f) => h('li', { class: 'vl-page-error-frame' }, [
    h('span', { class: 'vl-page-error-where' }, `${f.file}:${f.line}`),
    f.name ? h('span', { class: 'vl-page-error-name' }, ` in ${f.name}`) : null,
    f.code ? h('code', { class: 'vl-page-error-code' }, f.code) : null,
  ]));
  return h('div', { class: 'vl-page-error', role: 'alert' }, [
    h('div', { class: 'vl-page-error-title' }, [
      h('span', { class: 'vl-page-error-type' }, error.type),
      error.message ? h('span', { class: 'vl-page-error-message' }, ': ' + error.message) : null,
    ]),
    frames.length ? h('ol', { class: 'vl-page-error-frames' }, frames) : null,
    h('div', { class: 'vl-page-error-hint' },
      'The page script failed; the server console has the whole traceback. Fix it and open the page again.'),
  ]);
}

export function notFoundView(pagename) {
  return h('div', { class: 'vl-not-found vl_app_page' }, [
    h('h2', null, 'Page not found'),
    h('p', null, ['There is no page ', h('code', null, pagename), '.']),
    h('a', { class: 'vl-not-found-home', href: '#/' }, 'Back to the home page'),
  ]);
}

export function reconnectingBanner() {
  return h('div', { class: 'vl-offline', role: 'status' }, 'Connection lost: reconnecting…');
}
