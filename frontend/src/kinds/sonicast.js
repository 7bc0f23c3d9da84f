/* Kind "sonicast": an audio player.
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
import { computed, defineComponent, h, onBeforeUnmount, onMounted, ref, watch } from 'vue';
import { cssLength, isPlain } from '../core/util.js';
import { sendEvent } from '../core/outgoing.js';
import { registerMethods, unregisterMethods } from '../core/registry.js';
import { audioContext, PcmStream } from '../audio/pcm.js';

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

export const commands = {
  // each announcement begins a stream: its first frame that plays reports it
  audio_metadata(d) {
    if (pushed.setFormat(d.sample_rate, d.channels)) pushed.started = false;
  },
};

// Binary frames without a component id: pushed PCM.
export function onBinary(data) {
  const owner = pushOwner();
  if (!pushed.started && !pushed.sources.size) pushed.connect(owner ? owner.input() : null);
  if (pushed.push(data) && owner) {
    owner.emit('sonicast-stream-start', { source: 'push', sample_rate: pushed.rate, channels: pushed.channels });
  }
}

function sameOrigin(url) {
  try {
    return new URL(url, location.href).origin === location.origin;
  } catch (e) {
    return false;
  }
}

export default defineComponent({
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
      sendEvent(cid.value, key, value);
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
      registerMethods(cid.value, command);
      applyVolume();
      frame = requestAnimationFrame(draw);
    });
    onBeforeUnmount(() => {
      cancelAnimationFrame(frame);
      stopFetch();
      if (players.get(cid.value) === api) players.delete(cid.value);
      if (lastCommanded === cid.value) lastCommanded = null;
      unregisterMethods(cid.value);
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
