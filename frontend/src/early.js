// Inlined into index.html: opens the tab's socket while the page's code is
// still on its way, naming the page in the address (/ws?page=...), so the
// host builds the page meanwhile. main.js takes the socket over together
// with the frames that came before it (core/socket.js).
(function () {
  var url = new URL('ws', location.href.replace(/#.*$/, ''));
  url.protocol = location.protocol === 'https:' ? 'wss:' : 'ws:';
  var page = 'main';
  try {
    page = decodeURIComponent(location.hash.replace(/^#\/?/, '')) || 'main';
  } catch (e) { /* a malformed hash shows the main page */ }
  url.searchParams.set('page', page);
  var ws = new WebSocket(url.href);
  ws.binaryType = 'arraybuffer';
  var early = window.__velmoraSocket = { ws: ws, frames: [], opened: false };
  ws.onopen = function () { early.opened = true; };
  ws.onmessage = function (ev) { early.frames.push(ev.data); };
})();
