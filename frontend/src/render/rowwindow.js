// Long tables draw only the rows in view. The kit table's body draws every
// row of its data on each change, and one row of ten cells costs about a
// millisecond: ten thousand rows freeze the page for many seconds, and any
// change (the current row, a ticked box) draws them all again. Above
// WINDOW_AT rows the body draws the rows that meet the viewport (and the
// table's own scroll area, when it has a height), some rows around them,
// and one empty row above and below standing for the rest at the measured
// row height. The table's store still holds every row, so sorting, the
// selection, the current row and row clicks work on all rows as before.
//
// Bodies with row spans, expandable rows or tree rows draw every row: a
// window would cut spans and hidden child rows apart.
import { h, shallowRef } from 'vue';
import TableBody from 'element-plus/es/components/table/src/table-body/index.mjs';

export const WINDOW_AT = 500;
const AROUND = 10;       // rows drawn beyond each edge of the view
const ROUND = 10;        // window edges move in steps of this many rows (even: stripes)
const FIRST_GUESS = 40;  // row height in px before any row was measured

const drawAll = TableBody.render;
const windows = new Set(); // the state of each windowed body on the page

function windowed(body, data) {
  if (data.length <= WINDOW_AT) return false;
  const table = body.context;
  if (table && table.props && table.props.spanMethod) return false;
  const states = body.store.states;
  if (states.columns.value.some((c) => c.type === 'expand')) return false;
  return !(states.treeData && Object.keys(states.treeData.value || {}).length);
}

function stateOf(body) {
  const inst = body.$;
  if (!inst.vlRows) {
    inst.vlRows = { inst, first: 0, last: 0, count: 0, rowHeight: FIRST_GUESS, measured: 0, version: shallowRef(0) };
    windows.add(inst.vlRows);
    listen();
  }
  return inst.vlRows;
}

// The rows [first, last) that meet what can be seen of the body now.
function rowsInView(state, count) {
  const el = state.inst.vnode.el;
  const viewRows = Math.ceil(window.innerHeight / state.rowHeight);
  let first = 0;
  let last = viewRows;
  if (el && el.isConnected) {
    const box = el.getBoundingClientRect();
    let top = 0;
    let bottom = window.innerHeight;
    const scroller = el.closest('.el-scrollbar__wrap');
    if (scroller) {
      const s = scroller.getBoundingClientRect();
      top = Math.max(top, s.top);
      bottom = Math.min(bottom, s.bottom);
    }
    if (box.height > 0 && bottom > top) {
      first = Math.floor((top - box.top) / state.rowHeight);
      last = Math.ceil((bottom - box.top) / state.rowHeight);
    }
  }
  first = Math.max(0, Math.floor((first - AROUND) / ROUND) * ROUND);
  last = Math.min(count, Math.ceil((last + AROUND) / ROUND) * ROUND);
  if (last - first < viewRows) {  // the body is out of view: keep a view's worth
    last = Math.min(count, Math.max(last, first + viewRows));
    first = Math.max(0, Math.min(first, last - viewRows));
  }
  return [first, last];
}

function measureRows(state) {
  const el = state.inst.vnode.el;
  if (!el || !el.isConnected) return;
  let total = 0;
  let n = 0;
  for (const tr of el.rows) {
    if (tr.dataset.vlGap !== undefined) continue;
    total += tr.getBoundingClientRect().height;
    n++;
  }
  // rows of different heights give each window another mean; a bounded
  // number of changes keeps two windows from taking turns for ever
  if (n && total > 0 && state.measured < 20) {
    const height = total / n;
    if (Math.abs(height - state.rowHeight) > state.rowHeight * 0.05) {
      state.rowHeight = height;
      state.measured++;
    }
  }
}

// Scrolling anywhere, resizing, and each new window drawn: the window is
// worked out again once per frame, before it is painted, and the body drawn
// again only when it moved. Never while drawing: reading the layout then
// would lay out the page as it was, once more for nothing.
let pending = false;
function update() {
  pending = false;
  for (const state of windows) {
    if (state.inst.isUnmounted) {
      windows.delete(state);
      continue;
    }
    if (!state.count) continue;
    measureRows(state);
    const [first, last] = rowsInView(state, state.count);
    if (first !== state.first || last !== state.last) {
      state.first = first;
      state.last = last;
      state.version.value++;
    }
  }
}

// The window to draw now: the last one worked out, kept inside the rows
// there are (the list may have been replaced by a shorter one since).
function currentWindow(state, count) {
  const view = Math.ceil((Math.ceil(window.innerHeight / state.rowHeight) + AROUND) / ROUND) * ROUND;
  const span = Math.max(state.last - state.first, view);
  let { first, last } = state;
  if (last - first < span) last = first + span;
  if (last > count) {
    last = count;
    first = Math.max(0, Math.floor((last - span) / ROUND) * ROUND);
  }
  return [first, last];
}

function schedule() {
  if (pending) return;
  pending = true;
  requestAnimationFrame(update);
}

let listening = false;
function listen() {
  if (listening) return;
  listening = true;
  document.addEventListener('scroll', schedule, { capture: true, passive: true });
  window.addEventListener('resize', schedule, { passive: true });
}

function gapRow(key, rows, height, columns) {
  return h('tr', { key, 'data-vl-gap': rows, 'aria-hidden': 'true' },
    [h('td', { colspan: Math.max(1, columns), style: { height: `${rows * height}px`, padding: 0, border: 0 } })]);
}

TableBody.render = function render(...args) {
  const data = (this.store && this.store.states.data.value) || [];
  if (!windowed(this, data)) {
    if (this.$.vlRows) this.$.vlRows.count = 0;
    return drawAll.apply(this, args);
  }
  const state = stateOf(this);
  void state.version.value;  // drawn again when the window moves
  state.count = data.length;
  const [first, last] = currentWindow(state, data.length);
  const columns = this.store.states.columns.value.length;
  const rows = [];
  if (first > 0) {
    // the kit counts rows from index 0 for its stripes: rows 0 and 1 start
    // its count so that row `first` (even) gets the stripe it has in full
    this.wrappedRowRender(data[0], 0);
    this.wrappedRowRender(data[1], 1);
    rows.push(gapRow('vl-rows-above', first, state.rowHeight, columns));
  }
  for (let i = first; i < last; i++) {
    const tr = this.wrappedRowRender(data[i], i);
    if (Array.isArray(tr)) rows.push(...tr);
    else rows.push(tr);
  }
  if (last < data.length) rows.push(gapRow('vl-rows-below', data.length - last, state.rowHeight, columns));
  schedule();  // measure the rows just drawn; the window may move
  return h('tbody', { tabIndex: -1 }, rows);
};
