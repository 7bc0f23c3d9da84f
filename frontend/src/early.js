// Inlined into index.html: opens the tab's socket while the page's code is
// still on its way, naming the page in the address (/ws?page=...), so the
// host builds the page meanwhile. main.js takes the socket over together
// with the frames that came before it (core/socket.js), and opens its later
// sockets (after a lost connection) through window.__velmoraOpenSocket.
//
// A tab whose local storage holds something says so in the address
// (&storage=1) and sends the storage as its first frame: the host fills
// vl.localStorage() with it before the page script runs.
(function () {
  var MAX_ITEMS = 1000;            // what the host takes in one report
  var MAX_CHARS = 512 * 1024;

  function storedItems() {
    var items = {};
    var count = 0;
    try {
      var ls = window.localStorage;
      var chars = 0;
      for (var i = 0; i < ls.length && i < MAX_ITEMS; i++) {
        var k = ls.key(i);
        if (k === null) continue;
        var v = ls.getItem(k);
        chars += k.length + v.length;
        if (chars > MAX_CHARS) break;
        items[k] = v;
        count++;
      }
    } catch (e) { /* storage turned off for this page */ }
    return count ? items : null;
  }

  window.__velmoraOpenSocket = function (page) {
    var url = new URL('ws', location.href.replace(/#.*$/, ''));
    url.protocol = location.protocol === 'https:' ? 'wss:' : 'ws:';
    url.searchParams.set('page', page);
    var items = storedItems();
    if (items) url.searchParams.set('storage', '1');
    var ws = new WebSocket(url.href);
    ws.binaryType = 'arraybuffer';
    var early = { ws: ws, frames: [], opened: false };
    ws.addEventListener('open', function () {
      early.opened = true;
      if (items) ws.send(JSON.stringify({ type: 'storage', items: items }));
    });
    ws.onmessage = function (ev) { early.frames.push(ev.data); };
    return early;
  };

  var page = 'main';
  try {
    page = decodeURIComponent(location.hash.replace(/^#\/?/, '')) || 'main';
  } catch (e) { /* a malformed hash shows the main page */ }
  window.__velmoraSocket = window.__velmoraOpenSocket(page);
})();
