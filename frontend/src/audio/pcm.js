// Raw PCM played through the page's one audio context.

const MIN_RATE = 3000;
const MAX_RATE = 768000;
const MAX_CHANNELS = 32;
const LEAD = 0.05;          // seconds between arrival and playback of the first frame
const MAX_AHEAD = 600;      // seconds of scheduled audio kept at the most

// One audio context for the page, resumed by the first user gesture when the
// browser started it suspended.
let context = null;
export function audioContext() {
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

// Raw PCM played as it arrives: 16-bit little-endian samples, channels
// interleaved. Frames need not end on a sample boundary: the rest waits for
// the next frame.
export class PcmStream {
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
