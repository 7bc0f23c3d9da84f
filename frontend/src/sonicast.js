/* velmora front end: the audio player of kind "sonicast".
 *
 * Each component renders an <audio> element for its source (the option
 * "src" once set, else the content's "src"; "streamUrl" in stream mode) and,
 * with "showWave", a waveform or spectrum drawn from an analyser. Commands
 * come through call_method ("play", "pause", "seek", "reload", "setVolume",
 * "close_stream" and "action": "start_stream", which fetches a body of raw
 * 16-bit PCM and plays it as it arrives). Pushed PCM is the "audio_metadata"
 * command followed by binary frames without a component id: it plays through
 * the player that was last sent a command, else the last one mounted.
 * Player events go back as "sonicast-play", "-pause", "-ended", "-error" and
 * "-stream-start".
 */
(function () {
  'use strict';

  const V = window.velmora;
  if (!V) return;
  const { defineComponent, h, ref, computed, watch, onMounted, onBeforeUnmount } = Vue;

  const MIN_RATE = 3000;
  const MAX_RATE = 768000;
  const MAX_CHANNELS = 32;
  const LEAD = 0.05;          // seconds between arrival and playback of the first frame
  const MAX_AHEAD = 600;      // seconds of scheduled audio kept at the most

  function isPlain(v) {
    return v !== null && typeof v === 'object' && !Array.isArray(v);
  }

  // ---------------------------------------------------------------------------
  // One audio context for the page, resumed by the first user gesture when the
  // browser started it suspended.
  let context = null;
  function audioContext() {
    if (!context) {
      const Ctx = window.AudioContext || window.webkitAudioContext;
      if (!Ctx) return null;
      context = new Ctx();
    }
    if (context.state === 'suspended') context.resume().catch(() => {});
    return context;
  }
  document.addEventListener('pointerdown', () => {
    if (context && context.state === 'suspended') context.resume().catch(() => {});
  }, true);

  function validFormat(rate, channels) {
    return Number.isFinite(rate) && rate >= MIN_RATE && rate <= MAX_RATE &&
      Number.isInteger(channels) && channels >= 1 && channels <= MAX_CHANNELS;
  }

  // ---------------------------------------------------------------------------
  // Raw PCM played as it arrives: 16-bit little-endian samples, channels
  // interleaved. Frames need not end on a sample boundary: the rest waits for
  // the next frame.
  class PcmStream {
    constructor() {
      this.rate = 48000;
      this.channels = 2;
      this.carry = new Uint8Array(0);
      this.next = 0;
      this.sources = new Set();
      this.output = null;
      this.started = false;
      this.onDrained = null;
    }

    setFormat(rate, channels) {
      rate = Number(rate);
      channels = Number(channels);
      if (!validFormat(rate, channels)) {
        console.warn('[velmora] sonicast: PCM format ignored', rate, channels);
        return false;
      }
      if (rate !== this.rate || channels !== this.channels) this.carry = new Uint8Array(0);
      this.rate = rate;
      this.channels = channels;
      return true;
    }

    connect(node) {
      const ctx = audioContext();
      if (!ctx) return;
      if (!this.output) this.output = ctx.createGain();
      this.output.disconnect();
      this.output.connect(node || ctx.destination);
    }

    push(data) {
      const ctx = audioContext();
      if (!ctx) return false;
      if (!this.output) this.connect(null);
      let bytes = data instanceof Uint8Array ? data : new Uint8Array(data);
      if (this.carry.length) {
        const joined = new Uint8Array(this.carry.length + bytes.length);
        joined.set(this.carry, 0);
        joined.set(bytes, this.carry.length);
        bytes = joined;
      }
      const frameBytes = 2 * this.channels;
      const frames = Math.floor(bytes.length / frameBytes);
      this.carry = bytes.slice(frames * frameBytes);
      if (!frames) return false;
      if (this.next - ctx.currentTime > MAX_AHEAD) {
        console.warn('[velmora] sonicast: too much audio queued; frame dropped');
        return false;
      }
      const buffer = ctx.createBuffer(this.channels, frames, this.rate);
      const view = new DataView(bytes.buffer, bytes.byteOffset, frames * frameBytes);
      for (let c = 0; c < this.channels; c++) {
        const out = buffer.getChannelData(c);
        for (let i = 0, at = 2 * c; i < frames; i++, at += frameBytes) out[i] = view.getInt16(at, true) / 32768;
      }
      const source = ctx.createBufferSource();
      source.buffer = buffer;
      source.connect(this.output);
      const start = Math.max(this.next, ctx.currentTime + (this.sources.size ? 0 : LEAD));
      source.start(start);
      this.next = start + buffer.duration;
      this.sources.add(source);
      source.onended = () => {
        this.sources.delete(source);
        if (!this.sources.size && this.onDrained) this.onDrained();
      };
      const first = !this.started;
      this.started = true;
      return first;
    }

    close() {
      for (const s of this.sources) {
        s.onended = null;
        try { s.stop(); } catch (e) { /* not started yet */ }
      }
      this.sources.clear();
      this.carry = new Uint8Array(0);
      this.next = 0;
      this.started = false;
      this.onDrained = null;
    }
  }

  // ---------------------------------------------------------------------------
  // Players on the page, and the stream of pushed PCM they share.
  const players = new Map();   // component id -> player api, in mount order
  let lastCommanded = null;
  const pushed = new PcmStream();

  function pushOwner() {
    if (lastCommanded && players.has(lastCommanded)) return players.get(lastCommanded);
    let last = null;
    for (const p of players.values()) last = p;
    return last;
  }

  // each announcement begins a stream: its first frame that plays reports it
  V.registerCommand('audio_metadata', (d) => {
    if (pushed.setFormat(d.sample_rate, d.channels)) pushed.started = false;
  });

  V.onBinary((data) => {
    const owner = pushOwner();
    if (!pushed.started && !pushed.sources.size) pushed.connect(owner ? owner.input() : null);
    if (pushed.push(data) && owner) {
      owner.emit('sonicast-stream-start', { source: 'push', sample_rate: pushed.rate, channels: pushed.channels });
    }
  });

  function sameOrigin(url) {
    try {
      return new URL(url, location.href).origin === location.origin;
    } catch (e) {
      return false;
    }
  }

  function cssLength(v) {
    if (v === undefined || v === null || v === '') return null;
    return typeof v === 'number' ? v + 'px' : String(v);
  }

  const KindSonicast = defineComponent({
    name: 'VlSonicast',
    props: { rec: Object },
    setup(props) {
      const audioEl = ref(null);
      const canvas = ref(null);
      const cid = computed(() => props.rec.id);
      const options = computed(() => (isPlain(props.rec.content.options) ? props.rec.content.options : {}));
      const fetchedUrl = ref(null);   // the URL last fetched as PCM: never the element's source
      let fetching = null;     // {abort, stream} of the running fetch
      let gain = null;
      let analyser = null;
      let elementSource = null;
      let frame = 0;

      function emit(key, value) {
        V.sendEvent(cid.value, key, value);
      }

      function volume() {
        const v = Number(options.value.volume);
        return Number.isFinite(v) && v >= 0 ? v : 1.0;
      }

      function source() {
        const o = options.value;
        const stream = o.streamMode && o.streamUrl ? String(o.streamUrl) : '';
        if (stream && stream !== fetchedUrl.value) return stream;
        const src = 'src' in o ? o.src : props.rec.content.src;
        return src === undefined || src === null ? '' : String(src);
      }

      // PCM -> gain -> analyser -> speakers; the element (same origin only,
      // so that a remote source without CORS is not silenced) -> analyser.
      function graph() {
        const ctx = audioContext();
        if (!ctx) return null;
        if (!gain) {
          gain = ctx.createGain();
          analyser = ctx.createAnalyser();
          analyser.fftSize = 2048;
          gain.connect(analyser);
          analyser.connect(ctx.destination);
          gain.gain.value = volume();
        }
        return gain;
      }

      function tapElement() {
        const el = audioEl.value;
        if (!el || elementSource || !options.value.showWave || !sameOrigin(el.currentSrc || source())) return;
        const ctx = audioContext();
        if (!ctx || !graph()) return;
        try {
          elementSource = ctx.createMediaElementSource(el);
          elementSource.connect(analyser);
        } catch (e) {
          console.warn('[velmora] sonicast: no visualisation of this source', e);
        }
      }

      function applyVolume() {
        const v = volume();
        if (audioEl.value) audioEl.value.volume = Math.min(1, v);
        if (gain) gain.gain.value = v;
      }

      function stopFetch() {
        if (!fetching) return;
        fetching.abort.abort();
        fetching.stream.close();
        fetching = null;
      }

      function closeStream() {
        stopFetch();
        pushed.close();
      }

      function headerLength(bytes) {
        return bytes.length >= 12 && String.fromCharCode(...bytes.subarray(0, 4)) === 'RIFF' &&
          String.fromCharCode(...bytes.subarray(8, 12)) === 'WAVE' ? 44 : 0;
      }

      async function startStream(d) {
        stopFetch();
        const url = String(d.url || '');
        if (!url) {
          emit('sonicast-error', { message: 'stream without url' });
          return;
        }
        fetchedUrl.value = url;
        const stream = new PcmStream();
        if (!stream.setFormat(d.sample_rate, d.channels)) {
          emit('sonicast-error', { message: 'bad stream format' });
          return;
        }
        stream.connect(graph());
        const abort = new AbortController();
        const mine = fetching = { abort, stream };
        const init = { signal: abort.signal };
        if ('params' in d) {
          init.method = 'POST';
          init.headers = { 'Content-Type': 'application/json' };
          init.body = JSON.stringify(d.params);
        }
        try {
          const resp = await fetch(url, init);
          if (!resp.ok) throw new Error('HTTP ' + resp.status);
          const reader = resp.body.getReader();
          let head = new Uint8Array(0);
          let skipping = true;
          for (;;) {
            const { done, value } = await reader.read();
            if (done || fetching !== mine) break;
            let bytes = value;
            if (skipping) {
              // the start of the body decides whether a WAV header is dropped
              const joined = new Uint8Array(head.length + bytes.length);
              joined.set(head, 0);
              joined.set(bytes, head.length);
              if (joined.length < 44) {
                head = joined;
                continue;
              }
              bytes = joined.subarray(headerLength(joined));
              skipping = false;
            }
            if (stream.push(bytes)) {
              emit('sonicast-stream-start', { source: 'url', url, sample_rate: stream.rate, channels: stream.channels });
            }
          }
          if (skipping && head.length) stream.push(head);
          if (fetching === mine) {
            if (stream.sources.size) stream.onDrained = () => emit('sonicast-ended', { url });
            else emit('sonicast-ended', { url });
          }
        } catch (e) {
          if (!(e && e.name === 'AbortError')) emit('sonicast-error', { message: String(e && e.message ? e.message : e) });
        }
      }

      function reload() {
        const el = audioEl.value;
        if (!el) return;
        const src = source();
        const wasPlaying = !el.paused && !el.ended;
        if (src) el.src = src; else el.removeAttribute('src');
        el.load();
        if (wasPlaying && src) el.play().catch((e) => emit('sonicast-error', { message: String(e.message || e) }));
      }

      function command(method, d) {
        lastCommanded = cid.value;
        const el = audioEl.value;
        if (d.action === 'start_stream') return startStream(d);
        switch (method) {
          case 'play':
            audioContext();
            if (el && source()) el.play().catch((e) => emit('sonicast-error', { message: String(e.message || e) }));
            return undefined;
          case 'pause': if (el) el.pause(); return undefined;
          case 'seek': {
            const s = Number(d.seconds);
            if (el && Number.isFinite(s) && s >= 0) el.currentTime = s;
            return undefined;
          }
          case 'reload': reload(); return undefined;
          case 'setVolume': {
            const v = Number(d.volume);
            if (Number.isFinite(v) && v >= 0) {
              if (el) el.volume = Math.min(1, v);
              if (gain) gain.gain.value = v;
            }
            return undefined;
          }
          case 'close_stream': closeStream(); return undefined;
          default:
            console.warn('[velmora] sonicast: unknown command', method);
            return undefined;
        }
      }

      const api = { emit, input: () => graph() };

      function draw() {
        frame = requestAnimationFrame(draw);
        const cv = canvas.value;
        if (!cv || !options.value.showWave) return;
        const g = cv.getContext('2d');
        const w = cv.width = cv.clientWidth || 300;
        const hgt = cv.height = cv.clientHeight || 60;
        g.clearRect(0, 0, w, hgt);
        g.strokeStyle = g.fillStyle = String(options.value.visualizerColor || '#1976D2');
        if (!analyser) {
          g.fillRect(0, hgt / 2, w, 1);
          return;
        }
        if (options.value.visualizerType === 'spectrum') {
          const bins = new Uint8Array(analyser.frequencyBinCount);
          analyser.getByteFrequencyData(bins);
          const bars = 64;
          const step = Math.floor(bins.length / bars);
          for (let i = 0; i < bars; i++) {
            const v = bins[i * step] / 255;
            g.fillRect(i * (w / bars), hgt * (1 - v), w / bars - 1, hgt * v);
          }
        } else {
          const wave = new Uint8Array(analyser.fftSize);
          analyser.getByteTimeDomainData(wave);
          g.beginPath();
          for (let i = 0; i < wave.length; i++) {
            const x = (i / (wave.length - 1)) * w;
            const y = (wave[i] / 255) * hgt;
            if (i) g.lineTo(x, y); else g.moveTo(x, y);
          }
          g.stroke();
        }
      }

      onMounted(() => {
        players.set(cid.value, api);
        V.registerMethods(cid.value, command);
        applyVolume();
        frame = requestAnimationFrame(draw);
      });
      onBeforeUnmount(() => {
        cancelAnimationFrame(frame);
        stopFetch();
        if (players.get(cid.value) === api) players.delete(cid.value);
        if (lastCommanded === cid.value) lastCommanded = null;
        V.unregisterMethods(cid.value);
        if (audioEl.value) audioEl.value.pause();
      });
      watch(() => options.value.volume, applyVolume);
      watch(() => options.value.showWave, () => tapElement());

      const listeners = {
        onPlay: () => { tapElement(); emit('sonicast-play', { currentTime: audioEl.value ? audioEl.value.currentTime : 0 }); },
        onPause: () => emit('sonicast-pause', { currentTime: audioEl.value ? audioEl.value.currentTime : 0 }),
        onEnded: () => emit('sonicast-ended', { src: source() }),
        onError: () => {
          const err = audioEl.value && audioEl.value.error;
          if (!source()) return;
          emit('sonicast-error', { code: err ? err.code : 0, message: err && err.message ? err.message : 'cannot play' });
        },
      };

      return () => {
        const o = options.value;
        const src = source();
        const style = { width: cssLength(o.width) };
        const label = o.label !== undefined && o.label !== null && o.label !== '' ? String(o.label) : null;
        return h('div', { class: ['vl-sonicast', o.minimal ? 'vl-sonicast-minimal' : null], style }, [
          label ? h('div', { class: 'vl-sonicast-label' }, label) : null,
          h('audio', {
            ref: audioEl, controls: true, src: src || undefined, preload: o.streamMode ? 'none' : 'metadata',
            class: 'vl-sonicast-audio', ...listeners,
          }),
          o.showWave ? h('canvas', { ref: canvas, class: 'vl-sonicast-wave' }) : null,
        ]);
      };
    },
  });

  const style = document.createElement('style');
  style.textContent = '.vl-sonicast{display:flex;flex-direction:column;gap:4px;max-width:100%}' +
    '.vl-sonicast:not(.vl-sonicast-minimal){padding:8px;border:1px solid #dcdfe6;border-radius:6px}' +
    '.vl-sonicast-audio{width:100%}.vl-sonicast-minimal .vl-sonicast-audio{height:36px}' +
    '.vl-sonicast-label{font-size:14px;color:#606266}.vl-sonicast-wave{width:100%;height:60px;display:block}';
  document.head.appendChild(style);

  V.registerKind('sonicast', KindSonicast);
})();
