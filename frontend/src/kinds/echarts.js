// Kind "echarts": {"option", "width", "height", "border"}, a chart drawn by
// ECharts; clicks on it reach the server as "click".
import { computed, defineComponent, h, nextTick, onBeforeUnmount, onMounted, ref, toRaw, watch } from 'vue';
import * as echarts from 'echarts';
import { darkRegions, onDark } from '../core/contrast.js';
import { cssLength, isPlain } from '../core/util.js';
import { sendEvent, toWire } from '../core/outgoing.js';
import { registerMethods, unregisterMethods } from '../core/registry.js';

// Scripts and tests reach charts through the library (getInstanceByDom).
window.echarts = echarts;

// The chart keeps its own copy: ECharts annotates the objects it is given,
// and the stored option must stay what the server sent.
function plainCopy(value) {
  if (!isPlain(value)) return {};
  try {
    return structuredClone(toRaw(value));
  } catch (e) {
    return JSON.parse(JSON.stringify(value));
  }
}

// What a chart click reports: the parts of ECharts' event that are data.
function clickPayload(p) {
  return toWire({
    componentType: p.componentType, seriesType: p.seriesType, seriesIndex: p.seriesIndex,
    seriesName: p.seriesName, name: p.name, dataIndex: p.dataIndex, value: p.value, data: p.data,
  });
}

export default defineComponent({
  name: 'VlEcharts',
  props: { rec: Object },
  setup(props) {
    const box = ref(null);
    const cid = props.rec.id;
    let chart = null;
    let observer = null;
    let handler = null;
    // Why the chart's option could not be drawn, shown over the chart: an
    // option given in part (a series without its type, after update_option
    // replaced the whole option) would otherwise leave it stale and silent.
    const failure = ref('');

    const content = computed(() => (isPlain(props.rec.content) ? props.rec.content : {}));

    // On a dark part of the frame the chart takes ECharts' dark theme (light
    // texts and axes), on the background it stands on unless its option
    // gives one.
    let dark = false;

    function draw() {
      if (!chart) return;
      try {
        const option = plainCopy(content.value.option);
        if (dark && option.backgroundColor === undefined) option.backgroundColor = 'transparent';
        chart.setOption(option, { notMerge: true });
        failure.value = '';
      } catch (e) {
        console.error('[velmora] chart', cid, 'cannot draw its option:', e);
        failure.value = 'This chart cannot draw its option (a new option replaces the old one whole): '
          + String((e && e.message) || e);
      }
    }

    // the box's size when the chart last took it: the observer reports a box
    // as soon as it watches it, and a chart drawn again at the same size
    // costs the page as much as its first drawing
    let drawnAt = '';
    const boxSize = () => (box.value ? box.value.clientWidth + 'x' + box.value.clientHeight : '');

    function start() {
      dark = onDark(box.value);
      chart = echarts.init(box.value, dark ? 'dark' : null);
      drawnAt = boxSize();
      chart.on('click', (p) => sendEvent(cid, 'click', clickPayload(p)));
      draw();
    }

    // a theme is chosen at init: a chart whose background turned starts again
    watch(() => darkRegions.marks, () => nextTick(() => {
      if (!chart || onDark(box.value) === dark) return;
      chart.dispose();
      start();
    }));

    onMounted(() => {
      start();
      // a box sized in % or shown later (another page, a tab) learns its size late
      let pending = 0;
      observer = new ResizeObserver(() => {
        // outside the observer's own callback, so a resize never loops it
        cancelAnimationFrame(pending);
        pending = requestAnimationFrame(() => {
          if (!chart || boxSize() === drawnAt) return;
          drawnAt = boxSize();
          chart.resize();
        });
      });
      observer.observe(box.value);
      handler = (method) => {
        if (!chart) return undefined;
        if (method === 'resize') {
          drawnAt = boxSize();
          chart.resize();
        }
        else if (method === 'clear') chart.clear();
        else console.warn('[velmora] chart', cid, 'has no method', method);
        return undefined;
      };
      registerMethods(cid, handler);
    });

    // A new option replaces the old one whole. The same option sent again
    // keeps its object (the page is resent after every threaded handler),
    // so charts neither replay their animation on each click nor come back
    // right after clear(): a cleared chart shows the next different option.
    watch(() => content.value.option, draw);

    onBeforeUnmount(() => {
      unregisterMethods(cid, handler);
      if (observer) observer.disconnect();
      if (chart) chart.dispose();
      chart = null;
    });

    return () => {
      const c = content.value;
      const style = {
        width: cssLength(c.width, '100%'),
        height: cssLength(c.height, '400px'),
      };
      return h('div', {
        ref: box, class: ['vl-echarts', c.border === false ? null : 'vl-echarts-border'], style,
        'data-chart-error': failure.value || undefined,
      });
    };
  },
});
