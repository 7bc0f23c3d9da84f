/* velmora front end: the content kinds drawn by a library rather than a
 * template, "echarts" (a chart) and "video" (a player). Loaded after app.js,
 * whose window.velmora they register with.
 */
(function () {
  'use strict';

  const { h, ref, computed, watch, defineComponent, onMounted, onBeforeUnmount, toRaw } = Vue;
  const V = window.velmora;

  function isPlain(v) {
    return v !== null && typeof v === 'object' && !Array.isArray(v);
  }

  // Numbers (and digit-only texts) are pixels; any other text is a CSS length.
  function cssLength(v, fallback) {
    if (typeof v === 'number' && Number.isFinite(v)) return v + 'px';
    if (typeof v === 'string' && /^\s*\d+(\.\d+)?\s*$/.test(v)) return v.trim() + 'px';
    if (typeof v === 'string' && v.trim() !== '') return v;
    return fallback;
  }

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
    return V.toWire({
      componentType: p.componentType, seriesType: p.seriesType, seriesIndex: p.seriesIndex,
      seriesName: p.seriesName, name: p.name, dataIndex: p.dataIndex, value: p.value, data: p.data,
    });
  }

  // ---------------------------------------------------------------------------
  // Kind "echarts": {"option", "width", "height", "border"}
  const KindEcharts = defineComponent({
    name: 'VlEcharts',
    props: { rec: Object },
    setup(props) {
      const box = ref(null);
      const cid = props.rec.id;
      let chart = null;
      let observer = null;
      let handler = null;

      const content = computed(() => (isPlain(props.rec.content) ? props.rec.content : {}));

      function draw() {
        if (!chart) return;
        try {
          chart.setOption(plainCopy(content.value.option), { notMerge: true });
        } catch (e) {
          console.error('[velmora] chart', cid, 'cannot draw its option:', e);
        }
      }

      onMounted(() => {
        chart = echarts.init(box.value);
        chart.on('click', (p) => V.sendEvent(cid, 'click', clickPayload(p)));
        draw();
        // a box sized in % or shown later (another page, a tab) learns its size late
        let pending = 0;
        observer = new ResizeObserver(() => {
          // outside the observer's own callback, so a resize never loops it
          cancelAnimationFrame(pending);
          pending = requestAnimationFrame(() => { if (chart) chart.resize(); });
        });
        observer.observe(box.value);
        handler = (method) => {
          if (!chart) return undefined;
          if (method === 'resize') chart.resize();
          else if (method === 'clear') chart.clear();
          else console.warn('[velmora] chart', cid, 'has no method', method);
          return undefined;
        };
        V.registerMethods(cid, handler);
      });

      // A new option replaces the old one whole. The same option sent again
      // keeps its object (the page is resent after every threaded handler),
      // so charts neither replay their animation on each click nor come back
      // right after clear(): a cleared chart shows the next different option.
      watch(() => content.value.option, draw);

      onBeforeUnmount(() => {
        V.unregisterMethods(cid, handler);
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
        return h('div', { ref: box, class: ['vl-echarts', c.border === false ? null : 'vl-echarts-border'], style });
      };
    },
  });

  // ---------------------------------------------------------------------------
  // Kind "video": {"src", "options"}; the player follows options.src, the
  // source the server's handle changes.
  const VIDEO_FLAGS = ['controls', 'autoplay', 'loop', 'muted', 'playsinline', 'disablePictureInPicture'];
  const VIDEO_TEXTS = ['poster', 'preload', 'crossorigin'];

  function parseStyle(text) {
    const out = {};
    for (const piece of String(text).replace(/^\{|\}$/g, '').split(';')) {
      const i = piece.indexOf(':');
      if (i > 0) out[piece.slice(0, i).trim()] = piece.slice(i + 1).trim();
    }
    return out;
  }

  function videoAttrs(content) {
    const o = isPlain(content.options) ? content.options : {};
    const src = o.src !== undefined && o.src !== null ? o.src : content.src;
    const attrs = {
      class: ['vl-video', typeof o.class_name === 'string' ? o.class_name : null,
        typeof o.className === 'string' ? o.className : null],
      src: src === undefined || src === null || src === '' ? undefined : String(src),
      controls: o.controls === undefined ? true : !!o.controls,
    };
    for (const k of VIDEO_FLAGS) if (k !== 'controls' && o[k] !== undefined) attrs[k] = !!o[k];
    for (const k of VIDEO_TEXTS) {
      if (typeof o[k] === 'string' && o[k] !== '') attrs[k] = o[k];
    }
    const style = typeof o.style === 'string' ? parseStyle(o.style) : isPlain(o.style) ? { ...o.style } : {};
    const width = cssLength(o.width, null);
    const height = cssLength(o.height, null);
    if (width) style.width = width;
    if (height) style.height = height;
    if (!width && !('max-width' in style) && !('maxWidth' in style)) style.maxWidth = '100%';
    attrs.style = style;
    return attrs;
  }

  const KindVideo = defineComponent({
    name: 'VlVideo',
    props: { rec: Object },
    setup(props) {
      return () => h('video', videoAttrs(isPlain(props.rec.content) ? props.rec.content : {}));
    },
  });

  V.registerKind('echarts', KindEcharts);
  V.registerKind('video', KindVideo);
})();
