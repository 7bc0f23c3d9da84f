// The audio player: a component of the front-end kind "sonicast" whose
// content is the initial source and the player options, a handle class made
// per call that reads and writes those options through the current record,
// player commands, pushed 16-bit PCM, relaying an HTTP body as PCM, and the
// stream writer that gains live audio, detects noise, records and writes WAV.
//
// The handle keeps only the component id: every use looks the record up in
// the manager of the client current at that moment. The sample work runs on
// the chunk's bytes in C++; the interpreter lock is dropped only around long
// loops over immutable bytes the call holds.
#include <nanobind/nanobind.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "callbacks.hpp"
#include "content.hpp"
#include "errors.hpp"
#include "function.hpp"
#include "inputwidget.hpp"
#include "types.hpp"

namespace nb = nanobind;
namespace in = kit::input;
namespace ct = kit::content;
using kit::arg;
using kit::as_double;
using kit::attr;
using kit::concat;
using kit::greater;
using kit::interned;
using kit::item;
using kit::set_attr;
using kit::set_item;
using kit::text_of;
using kit::truthy;

namespace {

constexpr const char *kPropsName = "SonicastProps";
constexpr const char *kPropsQualname = "sonicast.<locals>.SonicastProps";
constexpr const char *kWriterName = "AudioStreamWriter";
constexpr const char *kNotConfigured = "AudioStreamWriter 未配置，请先调用 configure(sample_rate, channels)";

// Attribute names of the writer and of what it calls, interned once and never released.
struct Fields {
    // the writer's own, in the order its constructor sets them
    PyObject *player = interned("_player");
    PyObject *sample_rate = interned("_sample_rate");
    PyObject *channels = interned("_channels");
    PyObject *configured = interned("_configured");
    PyObject *pcm_buffer = interned("_pcm_buffer");
    PyObject *buffer_size = interned("_buffer_size");
    PyObject *initial_delay_sent = interned("_initial_delay_sent");
    PyObject *stopped = interned("_stopped");
    PyObject *mute = interned("_mute");
    PyObject *realtime_normalize = interned("_realtime_normalize");
    PyObject *target_peak = interned("_target_peak");
    PyObject *max_peak_seen = interned("_max_peak_seen");
    PyObject *current_scale = interned("_current_scale");
    PyObject *silent_frames = interned("_silent_frames");
    PyObject *max_silent_frames = interned("_max_silent_frames");
    PyObject *auto_noise_reset_enabled = interned("_auto_noise_reset_enabled");
    PyObject *noise_detect_frames = interned("_noise_detect_frames");
    PyObject *max_noise_frames = interned("_max_noise_frames");
    PyObject *noise_ratio_threshold = interned("_noise_ratio_threshold");
    PyObject *output_file_handle = interned("_output_file_handle");
    PyObject *total_pcm_bytes = interned("_total_pcm_bytes");
    PyObject *max_amplitude = interned("_max_amplitude");
    PyObject *pending_output_file = interned("_pending_output_file");
    // methods and attributes it reads
    PyObject *flush = interned("flush");
    PyObject *stop = interned("stop");
    PyObject *stream_binary = interned("stream_binary");
    PyObject *send_audio_metadata = interned("send_audio_metadata");
    PyObject *detect_noise = interned("_detect_and_reset_noise");
    PyObject *reset_state = interned("_reset_normalization_state");
    PyObject *write = interned("write");
    PyObject *close = interned("close");
    PyObject *name = interned("name");
    PyObject *id = interned("id");
};

const Fields &fields() { return kit::leaked<Fields>(); }

bool flag(nb::handle self, PyObject *name) { return truthy(attr(self, name)); }

// ---------------------------------------------------------------- PCM on bytes

// Sample loops on more than this many samples run without the interpreter lock.
constexpr std::size_t kLongWork = std::size_t{1} << 16;

constexpr double kSampleLimit = 32767.0;

inline std::int16_t sample_at(const unsigned char *p, std::size_t i) {
    if constexpr (std::endian::native == std::endian::little) {
        std::int16_t v;
        std::memcpy(&v, p + 2 * i, 2);
        return v;
    } else {
        return static_cast<std::int16_t>(static_cast<std::uint16_t>(p[2 * i]) |
                                         static_cast<std::uint16_t>(p[2 * i + 1] << 8));
    }
}

inline void store_sample(unsigned char *p, std::size_t i, std::int16_t v) {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(p + 2 * i, &v, 2);
    } else {
        auto u = static_cast<std::uint16_t>(v);
        p[2 * i] = static_cast<unsigned char>(u & 0xff);
        p[2 * i + 1] = static_cast<unsigned char>(u >> 8);
    }
}

// The largest and smallest sample, compared as 16-bit values (what vector
// units do best); the magnitude is taken in 32 bits afterwards, so a
// full-scale negative sample (-32768) counts as the loudest, not as none.
std::int32_t peak_of(const unsigned char *p, std::size_t n) {
    std::int16_t hi = 0, lo = 0;
    for (std::size_t i = 0; i < n; ++i) {
        std::int16_t v = sample_at(p, i);
        hi = v > hi ? v : hi;
        lo = v < lo ? v : lo;
    }
    std::int32_t neg = -static_cast<std::int32_t>(lo);
    return hi > neg ? hi : neg;
}

// Samples whose magnitude is above `floor` (0 <= floor < 32767).
std::size_t count_louder_than(const unsigned char *p, std::size_t n, std::int16_t floor) {
    std::size_t loud = 0;
    const auto neg = static_cast<std::int16_t>(-floor);
    for (std::size_t i = 0; i < n; ++i) {
        std::int16_t v = sample_at(p, i);
        loud += (v > floor) | (v < neg);
    }
    return loud;
}

// out[i] = int16(trunc(clip(in[i] * gain, -32767, 32767))), in double precision.
void scale_samples(const unsigned char *src, unsigned char *dst, std::size_t n, double gain) {
    if (std::isfinite(gain)) {
        for (std::size_t i = 0; i < n; ++i) {
            double v = static_cast<double>(sample_at(src, i)) * gain;
            v = v < -kSampleLimit ? -kSampleLimit : v;
            v = v > kSampleLimit ? kSampleLimit : v;
            store_sample(dst, i, static_cast<std::int16_t>(static_cast<std::int32_t>(v)));
        }
        return;
    }
    // an infinite or undefined gain: products that are not numbers become 0,
    // as the usual float-to-integer conversion of the hardware leaves them
    for (std::size_t i = 0; i < n; ++i) {
        double v = static_cast<double>(sample_at(src, i)) * gain;
        if (std::isnan(v)) v = 0.0;
        v = v < -kSampleLimit ? -kSampleLimit : v;
        v = v > kSampleLimit ? kSampleLimit : v;
        store_sample(dst, i, static_cast<std::int16_t>(static_cast<std::int32_t>(v)));
    }
}

template <typename Fn>
void run_sample_loop(std::size_t samples, Fn &&fn) {
    if (samples >= kLongWork) {
        nb::gil_scoped_release unlocked;
        fn();
    } else {
        fn();
    }
}

// A chunk as an immutable bytes object that this call holds: a bytes object
// itself, or a copy of any other contiguous bytes-like object. Raises the
// TypeError of the buffer protocol for other objects and a ValueError for a
// length that is not a whole number of 16-bit samples.
struct Chunk {
    nb::object bytes;
    const unsigned char *data = nullptr;
    std::size_t size = 0;
    std::size_t samples() const { return size / 2; }
};

Chunk chunk_of(nb::handle obj) {
    Chunk c;
    if (PyBytes_CheckExact(obj.ptr())) {
        c.bytes = nb::borrow(obj);
    } else {
        Py_buffer view;
        kit::check(PyObject_GetBuffer(obj.ptr(), &view, PyBUF_SIMPLE));
        PyObject *copy = PyBytes_FromStringAndSize(static_cast<const char *>(view.buf), view.len);
        PyBuffer_Release(&view);
        c.bytes = kit::steal_checked(copy);
    }
    c.data = reinterpret_cast<const unsigned char *>(PyBytes_AS_STRING(c.bytes.ptr()));
    c.size = static_cast<std::size_t>(PyBytes_GET_SIZE(c.bytes.ptr()));
    if (c.size % 2 != 0) kit::raise(PyExc_ValueError, "buffer size must be a multiple of element size");
    return c;
}

std::int32_t chunk_peak(const Chunk &c) {
    std::int32_t peak = 0;
    run_sample_loop(c.samples(), [&] { peak = peak_of(c.data, c.samples()); });
    return peak;
}

nb::object scaled_bytes(const Chunk &c, double gain) {
    nb::object out = kit::steal_checked(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(c.size)));
    auto *dst = reinterpret_cast<unsigned char *>(PyBytes_AS_STRING(out.ptr()));
    run_sample_loop(c.samples(), [&] { scale_samples(c.data, dst, c.samples(), gain); });
    return out;
}

// ---------------------------------------------------------------- module names read at call time

nb::object call_global(const char *name, nb::handle a) { return in::global(name)(a); }

nb::object url_of(nb::handle value) {
    if (!truthy(value)) return nb::str("");
    return call_global("convertPath2Url", value);
}

nb::object current_manager() { return in::global("getcm")(); }

nb::object options_of(nb::handle self) { return item(item(ct::current_record(self), "content"), "options"); }

void send_command(const char *func, nb::handle data) { in::global("send_message")(nb::str(func), data); }

nb::dict player_command(nb::handle self, const char *method) {
    nb::dict data;
    data["cid"] = attr(self, fields().id);
    data["method"] = nb::str(method);
    return data;
}

// ---------------------------------------------------------------- transfers that can be asked to stop

// A relay of an HTTP body runs in one thread for as long as the body lasts; a
// "close_stream" or "stop" on the same player from another thread asks a
// relay that pushes to the player to end after the chunk in hand. A relay
// that only feeds the application's callbacks is not the player's: it
// delivers the whole body whatever the player is told. Keyed by manager and
// component id; touched only with the interpreter lock held.
struct TransferState {
    int running = 0;
    std::uint64_t stops = 0;
};
using TransferKey = std::pair<std::uintptr_t, std::string>;

std::map<TransferKey, TransferState> &transfers() {
    static auto &map = *new std::map<TransferKey, TransferState>();
    return map;
}

TransferKey transfer_key(nb::handle manager, nb::handle cid) {
    nb::object text = text_of(cid);
    return {reinterpret_cast<std::uintptr_t>(manager.ptr()), nb::cast<std::string>(text)};
}

class TransferRegistration {
public:
    // holds the manager, so that its address names it for the whole transfer
    TransferRegistration(nb::object manager, nb::handle cid)
        : manager_(std::move(manager)), key_(transfer_key(manager_, cid)) {
        TransferState &state = transfers()[key_];
        ++state.running;
        stops_seen_ = state.stops;
    }
    ~TransferRegistration() {
        auto it = transfers().find(key_);
        if (it != transfers().end() && --it->second.running <= 0) transfers().erase(it);
    }
    TransferRegistration(const TransferRegistration &) = delete;
    TransferRegistration &operator=(const TransferRegistration &) = delete;

    bool stop_requested() const {
        auto it = transfers().find(key_);
        return it != transfers().end() && it->second.stops != stops_seen_;
    }

private:
    nb::object manager_;
    TransferKey key_;
    std::uint64_t stops_seen_ = 0;
};

void ask_transfers_to_stop(nb::handle self) {
    if (transfers().empty()) return;
    auto it = transfers().find(transfer_key(current_manager(), attr(self, fields().id)));
    if (it != transfers().end()) ++it->second.stops;
}

// ---------------------------------------------------------------- SonicastProps

enum class Convert { url, truth, real, text };
enum class Then { nothing, reload, set_volume };

struct PropertyShape {
    const char *name;
    const char *key;
    Convert convert;
    Then then;
};

constexpr PropertyShape kProperties[] = {
    {"src", "src", Convert::url, Then::reload},
    {"stream_url", "streamUrl", Convert::url, Then::nothing},
    {"stream_mode", "streamMode", Convert::truth, Then::nothing},
    {"show_wave", "showWave", Convert::truth, Then::nothing},
    {"volume", "volume", Convert::real, Then::set_volume},
    {"minimal", "minimal", Convert::truth, Then::nothing},
    {"label", "label", Convert::text, Then::nothing},
};

nb::object property_default(const PropertyShape &p) {
    if (std::strcmp(p.name, "volume") == 0) return nb::float_(1.0);
    if (std::strcmp(p.name, "minimal") == 0) return nb::bool_(true);
    if (p.convert == Convert::truth) return nb::bool_(false);
    return nb::str("");
}

nb::object converted(Convert how, nb::handle value) {
    switch (how) {
        case Convert::url: return url_of(value);
        case Convert::truth: return nb::bool_(truthy(value));
        case Convert::real: return nb::float_(value);
        case Convert::text: return text_of(value);
    }
    return nb::borrow(value);
}

nb::object plain_command(nb::handle self, const char *method) {
    send_command("call_method", player_command(self, method));
    return nb::none();
}

nb::object props_method(const char *name, std::vector<kit::Param> params, kit::Impl impl) {
    return kit::class_function(kPropsQualname, nb::str(in::module_name().c_str()), name, std::move(params),
                               std::move(impl));
}

nb::object make_property(const PropertyShape &shape) {
    nb::str module(in::module_name().c_str());
    nb::object fget = kit::class_function(
        kPropsQualname, module, shape.name, {arg("self")},
        [shape](kit::Call &c) -> nb::object {
            return options_of(c[0]).attr("get")(nb::str(shape.key), property_default(shape));
        });
    nb::object fset = kit::class_function(
        kPropsQualname, module, shape.name, {arg("self"), arg("value")},
        [shape](kit::Call &c) -> nb::object {
            nb::object value = converted(shape.convert, c[1]);
            set_item(options_of(c[0]), shape.key, value);
            c[0].attr("update_cm")();
            if (shape.then == Then::reload) {
                c[0].attr("reload")();
            } else if (shape.then == Then::set_volume) {
                nb::dict data = player_command(c[0], "setVolume");
                data["volume"] = value;
                send_command("call_method", data);
            }
            return nb::none();
        });
    return kit::make_property(fget, fset);
}

nb::object set_src_impl(kit::Call &c) {
    nb::object value = url_of(c[1]);
    set_item(options_of(c[0]), "src", value);
    c[0].attr("update_cm")();
    c[0].attr("reload")();
    return nb::none();
}

// str(url).strip().strip("`").rstrip(",")
nb::object cleaned_url(nb::handle url) {
    nb::object text = text_of(url);
    text = text.attr("strip")();
    text = text.attr("strip")(nb::str("`"));
    return text.attr("rstrip")(nb::str(","));
}

nb::object start_stream_impl(kit::Call &c) {
    nb::handle self = c[0];
    nb::object url = cleaned_url(c[1]);
    nb::object stream_url = truthy(url) ? call_global("convertPath2Url", url) : nb::object(nb::str(""));
    set_item(options_of(self), "streamUrl", stream_url);
    set_item(options_of(self), "streamMode", nb::bool_(true));
    self.attr("update_cm")();
    nb::dict data;
    data["cid"] = attr(self, fields().id);
    data["action"] = nb::str("start_stream");
    data["url"] = stream_url;
    data["sample_rate"] = c[2];
    data["channels"] = c[3];
    if (!c[4].is_none()) data["params"] = c[4];
    send_command("call_method", data);
    return nb::none();
}

nb::object metadata_of(nb::handle sample_rate, nb::handle channels) {
    nb::dict data;
    data["sample_rate"] = sample_rate;
    data["channels"] = channels;
    return data;
}

nb::object register_handler(nb::handle self, const char *key, nb::handle callback) {
    nb::object components = current_manager().attr("components");
    nb::object record = components.attr("get")(attr(self, fields().id));
    if (record.is_none()) return nb::borrow(self);
    nb::object table = record.attr("get")(nb::str("handlers"));
    if (table.is_none()) {
        table = nb::dict();
        set_item(record, "handlers", table);
    }
    set_item(table, key, callback);
    return nb::borrow(self);
}

// -------- relaying an HTTP body

struct RelayOptions {
    nb::handle self, url, sample_rate, channels, chunk_callback, progress_callback;
    bool skip_header, push;
};

void deliver_chunk(const RelayOptions &o, nb::handle chunk, unsigned long long total) {
    if (o.push) call_global("send_binary_message", chunk);
    if (truthy(o.chunk_callback)) kit::callbacks::call(o.chunk_callback, chunk);
    if (truthy(o.progress_callback))
        kit::callbacks::call(o.progress_callback, nb::int_(total));
}

// `registration` is null for a relay that nothing may stop.
void relay_body(const RelayOptions &o, nb::handle response, const TransferRegistration *registration) {
    nb::dict kw;
    kw["chunk_size"] = nb::int_(4096);
    nb::object chunks = ct::call(response.attr("iter_content"), nb::tuple(), kw);
    nb::object it = kit::steal_checked(PyObject_GetIter(chunks.ptr()));
    Py_ssize_t skip_remaining = o.skip_header ? 44 : 0;
    unsigned long long total = 0;
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        nb::object chunk = nb::steal(raw);
        if (registration && registration->stop_requested()) return;
        Py_ssize_t n = PyObject_Size(chunk.ptr());
        if (n < 0) throw nb::python_error();
        if (n == 0) continue;
        total += static_cast<unsigned long long>(n);
        if (skip_remaining > 0) {
            if (n <= skip_remaining) {
                skip_remaining -= n;
                continue;
            }
            chunk = kit::steal_checked(PySequence_GetSlice(chunk.ptr(), skip_remaining, n));
            skip_remaining = 0;
        }
        deliver_chunk(o, chunk, total);
    }
    if (PyErr_Occurred()) throw nb::python_error();
}

// obj.close() while another error is on its way out: an ordinary error of
// the close gives way to that one.
void close_quietly(nb::handle obj) {
    try {
        obj.attr("close")();
    } catch (nb::python_error &e) {
        if (!kit::is_ordinary(e)) throw;
    }
}

nb::object stream_from_url_impl(kit::Call &c) {
    RelayOptions o{c[0], c[1], c[2], c[3], c[5], c[6], truthy(c[4]), truthy(c[7])};
    nb::object requests = nb::module_::import_("requests");
    if (o.push) send_command("audio_metadata", metadata_of(o.sample_rate, o.channels));
    nb::dict kw;
    kw["stream"] = nb::bool_(true);
    kw["timeout"] = nb::int_(300);
    nb::object response = ct::call(requests.attr("get"), nb::make_tuple(o.url), kw);
    try {
        response.attr("raise_for_status")();
        std::optional<TransferRegistration> registration;
        if (o.push) registration.emplace(current_manager(), attr(o.self, fields().id));
        relay_body(o, response, registration ? &*registration : nullptr);
    } catch (...) {
        close_quietly(response);
        throw;
    }
    response.attr("close")();
    return nb::none();
}

nb::object seek_impl(kit::Call &c) {
    nb::object seconds = nb::float_(c[1]);
    nb::dict data = player_command(c[0], "seek");
    data["seconds"] = seconds;
    send_command("call_method", data);
    return nb::none();
}

nb::object close_stream_impl(kit::Call &c) {
    ask_transfers_to_stop(c[0]);
    return plain_command(c[0], "close_stream");
}

nb::object stream_binary_impl(kit::Call &c) {
    call_global("send_binary_message", c[1]);
    return nb::none();
}

nb::object send_audio_metadata_impl(kit::Call &c) {
    send_command("audio_metadata", metadata_of(c[1], c[2]));
    return nb::none();
}

// play, pause and stop: a command of the player's own, stop also ending a
// relay that pushes to it.
void add_plain_commands(nb::dict ns) {
    struct Plain {
        const char *name;
        const char *method;
    };
    constexpr Plain plain[] = {{"play", "play"}, {"pause", "pause"}, {"stop", "close_stream"}};
    for (const Plain &p : plain) {
        const char *method = p.method;
        bool stops = std::strcmp(p.name, "stop") == 0;
        ns[p.name] = props_method(p.name, {arg("self")}, [method, stops](kit::Call &c) {
            if (stops) ask_transfers_to_stop(c[0]);
            return plain_command(c[0], method);
        });
    }
}

// What the player is told to do: play, seek, load a source, start a stream.
void add_player_commands(nb::dict ns) {
    add_plain_commands(ns);
    ns["seek"] = props_method("seek", {arg("self"), arg("seconds", nb::int_(0))}, seek_impl);
    ns["reload"] = props_method("reload", {arg("self")}, [](kit::Call &c) { return plain_command(c[0], "reload"); });
    ns["setSrc"] = props_method("setSrc", {arg("self"), arg("src")}, set_src_impl);
    ns["start_stream"] = props_method("start_stream",
                                      {arg("self"), arg("url"), arg("sample_rate", nb::int_(48000)),
                                       arg("channels", nb::int_(2)), arg("params", nb::none())},
                                      start_stream_impl);
    ns["close_stream"] = props_method("close_stream", {arg("self")}, close_stream_impl);
}

// PCM sent from the server: raw frames, their format, a writer, a relayed body.
void add_streaming_methods(nb::dict ns) {
    ns["stream_binary"] = props_method("stream_binary", {arg("self"), arg("data")}, stream_binary_impl);
    ns["send_audio_metadata"] = props_method(
        "send_audio_metadata", {arg("self"), arg("sample_rate"), arg("channels")}, send_audio_metadata_impl);
    ns["stream_writer"] = props_method("stream_writer", {arg("self")}, [](kit::Call &c) {
        return call_global(kWriterName, c[0]);
    });
    ns["stream_from_url"] = props_method(
        "stream_from_url",
        {arg("self"), arg("url"), arg("sample_rate", nb::int_(48000)), arg("channels", nb::int_(2)),
         arg("skip_wav_header", nb::bool_(true)), arg("chunk_callback", nb::none()),
         arg("progress_callback", nb::none()), arg("push_to_frontend", nb::bool_(true))},
        stream_from_url_impl);
}

struct EventMethod {
    const char *name;
    const char *key;
};
constexpr EventMethod kEventMethods[] = {
    {"on_play", "sonicast-play"},   {"on_pause", "sonicast-pause"},
    {"on_ended", "sonicast-ended"}, {"on_error", "sonicast-error"},
    {"on_stream_start", "sonicast-stream-start"},
};

void add_event_methods(nb::dict ns) {
    for (const EventMethod &e : kEventMethods) {
        const char *key = e.key;
        ns[e.name] = props_method(e.name, {arg("self"), arg("callback")},
                                  [key](kit::Call &c) { return register_handler(c[0], key, c[1]); });
    }
}

// The members every SonicastProps class shares (all but its constructor),
// in the order of the class body; made once.
nb::handle shared_members() {
    static nb::handle members = [] {
        nb::dict ns;
        for (const PropertyShape &p : kProperties) ns[p.name] = make_property(p);
        add_player_commands(ns);
        add_streaming_methods(ns);
        add_event_methods(ns);
        return ns.release();
    }();
    return members;
}

// class SonicastProps(props): def __init__(self, res): super().__init__(res); ...
nb::object make_props_class() {
    nb::str module(in::module_name().c_str());
    return kit::handle_class("sonicast", kPropsName, module, in::global("props"), shared_members());
}

// -------- the factory

struct Callback {
    std::size_t index;
    const char *key;
};
constexpr Callback kCallbacks[] = {
    {7, "sonicast-play"}, {8, "sonicast-pause"}, {9, "sonicast-ended"}, {10, "sonicast-error"}};

nb::object sonicast_impl(kit::Call &c) {
    nb::dict kwargs = c.varkwargs(12);
    nb::object table = kit::has_option(kwargs, "handlers") ? kit::option(kwargs, "handlers", Py_None) : nb::object(nb::dict());
    for (const Callback &cb : kCallbacks)
        if (truthy(c[cb.index])) set_item(table, cb.key, c[cb.index]);
    if (kit::has_option(kwargs, "block") && truthy(kit::option(kwargs, "block", Py_None)) && !kit::has_option(kwargs, "width"))
        kwargs["width"] = nb::str("100%");
    nb::object src = url_of(c[0]);
    nb::dict options;
    options["minimal"] = c[1];
    options["showWave"] = c[2];
    options["streamMode"] = c[3];
    options["streamUrl"] = url_of(c[4]);
    options["visualizerType"] = c[5];
    options["visualizerColor"] = c[6];
    options["visible"] = c[11];
    kit::check(PyDict_Update(options.ptr(), kwargs.ptr()));
    nb::object manager = current_manager();
    nb::dict content;
    content["src"] = src;
    content["options"] = options;
    nb::dict kw;
    kw["content"] = content;
    kw["handlers"] = table;
    nb::object record = ct::call(manager.attr("add_component"), nb::make_tuple(nb::str("sonicast")), kw);
    return make_props_class()(record);
}

// ---------------------------------------------------------------- AudioStreamWriter

constexpr std::int32_t kSilence = 300;
constexpr std::int16_t kNoiseFloor = 800;
constexpr std::int32_t kNoiseMinPeak = 100;

// Python's min and max on two floats (the first argument wins ties and NaNs).
double py_min(double a, double b) { return b < a ? b : a; }
double py_max(double a, double b) { return b > a ? b : a; }

nb::object writer_init(kit::Call &c) {
    const Fields &f = fields();
    nb::handle self = c[0];
    set_attr(self, f.player, c[1]);
    set_attr(self, f.sample_rate, nb::none());
    set_attr(self, f.channels, nb::none());
    set_attr(self, f.configured, nb::bool_(false));
    set_attr(self, f.pcm_buffer, nb::bytes("", 0));
    set_attr(self, f.buffer_size, nb::int_(4096));
    set_attr(self, f.initial_delay_sent, nb::bool_(false));
    set_attr(self, f.stopped, nb::bool_(false));
    set_attr(self, f.mute, nb::bool_(false));
    set_attr(self, f.realtime_normalize, nb::bool_(true));
    set_attr(self, f.target_peak, nb::int_(28000));
    set_attr(self, f.max_peak_seen, nb::int_(0));
    set_attr(self, f.current_scale, nb::float_(1.0));
    set_attr(self, f.silent_frames, nb::int_(0));
    set_attr(self, f.max_silent_frames, nb::int_(20));
    set_attr(self, f.auto_noise_reset_enabled, nb::bool_(true));
    set_attr(self, f.noise_detect_frames, nb::int_(0));
    set_attr(self, f.max_noise_frames, nb::int_(20));
    set_attr(self, f.noise_ratio_threshold, nb::float_(0.3));
    set_attr(self, f.output_file_handle, nb::none());
    set_attr(self, f.total_pcm_bytes, nb::int_(0));
    set_attr(self, f.max_amplitude, nb::int_(0));
    set_attr(self, f.pending_output_file, nb::none());
    return nb::none();
}

nb::object player_of(nb::handle self) { return attr(self, fields().player); }

nb::object configure_impl(kit::Call &c) {
    const Fields &f = fields();
    set_attr(c[0], f.sample_rate, c[1]);
    set_attr(c[0], f.channels, c[2]);
    attr(player_of(c[0]), f.send_audio_metadata)(c[1], c[2]);
    set_attr(c[0], f.configured, nb::bool_(true));
    return nb::none();
}

nb::object set_mute_impl(kit::Call &c) {
    const Fields &f = fields();
    bool was = flag(c[0], f.mute);
    bool now = truthy(c[1]);
    set_attr(c[0], f.mute, nb::bool_(now));
    if (now && !was) {
        set_attr(c[0], f.pcm_buffer, nb::bytes("", 0));
        attr(player_of(c[0]), f.stop)();
    }
    return nb::none();
}

nb::object reset_state_impl(kit::Call &c) {
    const Fields &f = fields();
    nb::handle self = c[0];
    set_attr(self, f.max_peak_seen, nb::int_(0));
    set_attr(self, f.current_scale, nb::float_(1.0));
    set_attr(self, f.silent_frames, nb::int_(0));
    set_attr(self, f.noise_detect_frames, nb::int_(0));
    set_attr(self, f.pcm_buffer, nb::bytes("", 0));
    if (flag(self, f.configured))
        attr(player_of(self), f.send_audio_metadata)(attr(self, f.sample_rate), attr(self, f.channels));
    return nb::none();
}

nb::object detect_noise_impl(kit::Call &c) {
    const Fields &f = fields();
    nb::handle self = c[0];
    Chunk chunk = chunk_of(c[1]);
    std::size_t n = chunk.samples();
    std::int32_t peak = 0;
    std::size_t loud = 0;
    run_sample_loop(n, [&] {
        peak = peak_of(chunk.data, n);
        loud = count_louder_than(chunk.data, n, kNoiseFloor);
    });
    double ratio = n ? static_cast<double>(loud) / static_cast<double>(n) : 0.0;
    bool noise = peak > kNoiseMinPeak && ratio < as_double(attr(self, f.noise_ratio_threshold));
    if (!noise) {
        set_attr(self, f.noise_detect_frames, nb::int_(0));
        return nb::none();
    }
    nb::object count = concat(attr(self, f.noise_detect_frames), nb::int_(1));
    set_attr(self, f.noise_detect_frames, count);
    if (kit::check(PyObject_RichCompareBool(count.ptr(), attr(self, f.max_noise_frames).ptr(), Py_GE)))
        attr(self, f.reset_state)();
    return nb::none();
}

// The live gain: tracks the peak P of the stream, moves the gain S toward
// T / P within per-chunk step limits, and returns the bytes to play.
nb::object live_gain(nb::handle self, const Chunk &chunk, std::int32_t peak) {
    const Fields &f = fields();
    double P = as_double(attr(self, f.max_peak_seen));
    double S = as_double(attr(self, f.current_scale));
    if (peak < kSilence) {
        nb::object silent = concat(attr(self, f.silent_frames), nb::int_(1));
        set_attr(self, f.silent_frames, silent);
        if (kit::check(PyObject_RichCompareBool(silent.ptr(), attr(self, f.max_silent_frames).ptr(), Py_GE))) {
            P = 0.0;
            S = 1.0;
            set_attr(self, f.max_peak_seen, nb::int_(0));
            set_attr(self, f.current_scale, nb::float_(1.0));
        }
    } else {
        set_attr(self, f.silent_frames, nb::int_(0));
        if (peak > kSilence) {
            double new_max = py_max(P, static_cast<double>(peak));
            P = P * 0.5 + new_max * 0.5;
            set_attr(self, f.max_peak_seen, nb::float_(P));
        }
    }
    if (P == 0.0) return chunk.bytes;
    double target = as_double(attr(self, f.target_peak)) / P;
    target = py_min(target, S * 1.3);
    target = py_max(target, S * 0.9);
    S = S * 0.5 + target * 0.5;
    S = py_max(0.2, py_min(S, 5.0));
    set_attr(self, f.current_scale, nb::float_(S));
    if (S == 1.0) return chunk.bytes;
    return scaled_bytes(chunk, S);
}

// Appends to the live buffer unless a mute from another thread came in
// while this chunk was worked on: the dropped buffer stays dropped.
bool append_live(nb::handle self, nb::handle live) {
    const Fields &f = fields();
    if (flag(self, f.mute) || flag(self, f.stopped)) return false;
    nb::object buffer = attr(self, f.pcm_buffer);
    nb::object joined = PyBytes_CheckExact(buffer.ptr()) && PyBytes_GET_SIZE(buffer.ptr()) == 0
                            ? nb::borrow(live)
                            : kit::concat(buffer, live);
    set_attr(self, f.pcm_buffer, joined);
    return true;
}

nb::object write_impl(kit::Call &c) {
    const Fields &f = fields();
    nb::handle self = c[0];
    if (flag(self, f.stopped)) return nb::none();
    if (!flag(self, f.configured)) kit::raise(PyExc_RuntimeError, "%s", kNotConfigured);
    Chunk chunk = chunk_of(c[1]);
    // an empty chunk carries no sound: nothing to measure, record or play
    if (chunk.size == 0) return nb::none();
    std::int32_t peak = chunk_peak(chunk);
    nb::object p = nb::int_(peak);
    if (greater(p, attr(self, f.max_amplitude))) set_attr(self, f.max_amplitude, p);
    nb::object handle = attr(self, f.output_file_handle);
    if (!handle.is_none()) {
        attr(handle, f.write)(chunk.bytes);
        set_attr(self, f.total_pcm_bytes,
                 concat(attr(self, f.total_pcm_bytes), nb::int_(static_cast<long long>(chunk.size))));
    }
    if (flag(self, f.mute)) return nb::none();
    if (flag(self, f.auto_noise_reset_enabled)) attr(self, f.detect_noise)(chunk.bytes);
    nb::object live = chunk.bytes;
    if (flag(self, f.realtime_normalize)) live = live_gain(self, chunk, peak);
    if (!append_live(self, live)) return nb::none();
    if (!flag(self, f.initial_delay_sent)) {
        in::global("time").attr("sleep")(nb::float_(0.08));
        set_attr(self, f.initial_delay_sent, nb::bool_(true));
    }
    nb::object buffer = attr(self, f.pcm_buffer);
    Py_ssize_t size = PyObject_Size(buffer.ptr());
    if (size < 0) throw nb::python_error();
    if (kit::check(PyObject_RichCompareBool(nb::int_(size).ptr(), attr(self, f.buffer_size).ptr(), Py_GE)))
        attr(self, f.flush)();
    return nb::none();
}

// What is left of the buffer once `sent` went out: empty, unless another
// thread appended to it meanwhile (then only what came after `sent`).
nb::object buffer_after_send(nb::handle current, nb::handle sent) {
    if (current.ptr() == sent.ptr() || !PyBytes_Check(current.ptr()) || !PyBytes_Check(sent.ptr()))
        return nb::bytes("", 0);
    Py_ssize_t n = PyBytes_GET_SIZE(sent.ptr()), m = PyBytes_GET_SIZE(current.ptr());
    if (m > n && std::memcmp(PyBytes_AS_STRING(current.ptr()), PyBytes_AS_STRING(sent.ptr()), n) == 0)
        return kit::steal_checked(PyBytes_FromStringAndSize(PyBytes_AS_STRING(current.ptr()) + n, m - n));
    return nb::borrow(current);
}

nb::object flush_impl(kit::Call &c) {
    const Fields &f = fields();
    nb::handle self = c[0];
    nb::object buffer = attr(self, f.pcm_buffer);
    if (!truthy(buffer) || flag(self, f.stopped)) return nb::none();
    attr(player_of(self), f.stream_binary)(buffer);
    set_attr(self, f.pcm_buffer, buffer_after_send(attr(self, f.pcm_buffer), buffer));
    return nb::none();
}

nb::object writer_stop_impl(kit::Call &c) {
    set_attr(c[0], fields().stopped, nb::bool_(true));
    set_attr(c[0], fields().pcm_buffer, nb::bytes("", 0));
    return nb::none();
}

nb::object open_file(nb::handle path, const char *mode) { return in::global("open")(path, nb::str(mode)); }

// open() takes a whole number as a file descriptor: the writer would write
// its samples into the process's own stdout or a socket, and close it when
// the recording is replaced or finished.
void check_path(nb::handle path, const char *method) {
    if (PyLong_Check(path.ptr()) && truthy(path))
        kit::raise(PyExc_TypeError, "%s(): output_file should be a path (str, bytes or os.PathLike), not %s",
                   method, Py_TYPE(path.ptr())->tp_name);
}

nb::object set_output_file_impl(kit::Call &c) {
    const Fields &f = fields();
    nb::handle self = c[0];
    check_path(c[1], "set_output_file");
    set_attr(self, f.pending_output_file, c[1]);
    if (!truthy(c[1])) return nb::none();
    nb::object old = attr(self, f.output_file_handle);
    // what the earlier file holds reaches the disk before a new handle on
    // the same path truncates it
    if (!old.is_none()) old.attr("flush")();
    nb::object handle = open_file(c[1], "wb");
    set_attr(self, f.output_file_handle, handle);
    if (!old.is_none()) attr(old, f.close)();
    return nb::none();
}

// Runs the WAV writer over no samples, into memory: parameters it rejects
// fail here, before the recording on disk is touched. (After a rejected
// parameter wave's close() fails again, so it is closed once, quietly, rather
// than from the collector.)
void check_wav_parameters(nb::handle channels, nb::handle sample_rate) {
    nb::object io = nb::module_::import_("io").attr("BytesIO")();
    nb::object w = nb::module_::import_("wave").attr("open")(io, nb::str("wb"));
    try {
        w.attr("setnchannels")(channels);
        w.attr("setsampwidth")(nb::int_(2));
        w.attr("setframerate")(sample_rate);
        w.attr("writeframes")(nb::bytes("", 0));
        w.attr("close")();
    } catch (...) {
        close_quietly(w);
        throw;
    }
}

nb::object finish_result(nb::handle self, nb::handle path) {
    const Fields &f = fields();
    nb::dict out;
    out["audio_path"] = path;
    out["sample_rate"] = attr(self, f.sample_rate);
    out["channels"] = attr(self, f.channels);
    out["audio_bytes"] = attr(self, f.total_pcm_bytes);
    return out;
}

// ---------------------------------------------------------------- converting the recording in blocks
//
// The recording is read, scaled and written one block at a time, so memory
// stays at two blocks whatever its length. The WAV file usually replaces the
// raw file under the same path: its data lie 44 bytes (the header) further
// on than the raw samples they come from, so a block is written only once
// the next one has been read, and writing never reaches a byte not read yet.

constexpr Py_ssize_t kConvertBlock = Py_ssize_t{1} << 20;  // even, and far longer than the header
constexpr Py_ssize_t kWavHeaderBytes = 44;

// Reads up to `limit` bytes (at most the buffer's size) into `buffer`; the
// number of bytes read. The limit keeps the reader to the recording's own
// length: rewritten in place, the file grows behind it.
Py_ssize_t read_block(nb::handle readinto, nb::handle buffer, Py_ssize_t limit) {
    nb::object view = kit::steal_checked(PyMemoryView_FromObject(buffer.ptr()));
    Py_ssize_t size = std::min(PyByteArray_GET_SIZE(buffer.ptr()), limit), filled = 0;
    while (filled < size) {
        nb::object rest = kit::steal_checked(PySequence_GetSlice(view.ptr(), filled, size));
        nb::object got = readinto(rest);
        if (got.is_none()) break;
        Py_ssize_t n = PyLong_AsSsize_t(got.ptr());
        if (n == -1 && PyErr_Occurred()) throw nb::python_error();
        if (n <= 0) break;
        filled += n;
    }
    return filled;
}

Py_ssize_t file_size(nb::handle fh) {
    fh.attr("seek")(nb::int_(0), nb::int_(2));
    Py_ssize_t size = PyLong_AsSsize_t(fh.attr("tell")().ptr());
    if (size == -1 && PyErr_Occurred()) throw nb::python_error();
    fh.attr("seek")(nb::int_(0));
    return size;
}

// The target is rewritten in place when it exists (it is the recording
// itself, or a stale file cut to the new length at the end), else created.
nb::object open_target(nb::handle target) {
    try {
        return open_file(target, "r+b");
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_FileNotFoundError)) throw;
    }
    return open_file(target, "wb");
}

struct Conversion {
    nb::object reader, writer, wav;

    void finish() {
        wav.attr("close")();
        writer.attr("truncate")();
        writer.attr("close")();
        reader.attr("close")();
    }
    // On the way out of an error, each file once; the target first, so that
    // the WAV writer's own close (it would write its header) finds it closed
    // and the collector finds nothing left to close.
    void abandon() {
        for (nb::object *o : {&writer, &wav, &reader})
            if (o->is_valid()) close_quietly(*o);
    }
};

void convert_blocks(Conversion &conv, Py_ssize_t size, bool normalize, double gain) {
    nb::object readinto = conv.reader.attr("readinto"), write = conv.wav.attr("writeframesraw");
    nb::object current = kit::steal_checked(PyByteArray_FromStringAndSize(nullptr, kConvertBlock));
    nb::object next = kit::steal_checked(PyByteArray_FromStringAndSize(nullptr, kConvertBlock));
    Py_ssize_t unread = size;
    Py_ssize_t in_current = read_block(readinto, current, unread);
    unread -= in_current;
    while (in_current > 0) {
        Py_ssize_t in_next = read_block(readinto, next, unread);
        unread -= in_next;
        auto *data = reinterpret_cast<unsigned char *>(PyByteArray_AS_STRING(current.ptr()));
        if (normalize) {
            std::size_t samples = static_cast<std::size_t>(in_current) / 2;
            run_sample_loop(samples, [&] { scale_samples(data, data, samples, gain); });
        }
        nb::object whole = kit::steal_checked(PyMemoryView_FromObject(current.ptr()));
        write(kit::steal_checked(PySequence_GetSlice(whole.ptr(), 0, in_current)));
        std::swap(current, next);
        in_current = in_next;
    }
}

// Converts the raw recording at `source` into a WAV file at `target`, the
// samples scaled by normalize_target / _max_amplitude when `normalize`.
void convert_recording(nb::handle self, nb::handle source, nb::handle target, bool normalize,
                       nb::handle normalize_target) {
    const Fields &f = fields();
    nb::object channels = attr(self, f.channels), rate = attr(self, f.sample_rate);
    Conversion conv;
    try {
        conv.reader = open_file(source, "rb");
        Py_ssize_t size = file_size(conv.reader);
        double gain = 1.0;
        if (normalize) {
            if (size % 2 != 0) kit::raise(PyExc_ValueError, "buffer size must be a multiple of element size");
            nb::object g = kit::steal_checked(
                PyNumber_TrueDivide(normalize_target.ptr(), attr(self, f.max_amplitude).ptr()));
            gain = as_double(g);
        }
        // What the WAV writer could reject, tried before the disk is touched:
        // the parameters, and the data length its header holds.
        check_wav_parameters(channels, rate);
        nb::module_::import_("struct").attr("pack")(nb::str("<L"), nb::int_(kWavHeaderBytes - 8 + size));

        conv.writer = open_target(target);
        conv.wav = nb::module_::import_("wave").attr("open")(conv.writer, nb::str("wb"));
        conv.wav.attr("setnchannels")(channels);
        conv.wav.attr("setsampwidth")(nb::int_(2));
        conv.wav.attr("setframerate")(rate);
        convert_blocks(conv, size, normalize, gain);
        conv.finish();
    } catch (...) {
        conv.abandon();
        throw;
    }
}

nb::object finish_impl(kit::Call &c) {
    const Fields &f = fields();
    nb::handle self = c[0];
    check_path(c[1], "finish");
    attr(self, f.flush)();
    // the file this call closes is the recording it converts; without one
    // open the recording was finished before and is not converted twice
    nb::object recorded;
    nb::object handle = attr(self, f.output_file_handle);
    if (!handle.is_none()) {
        PyObject *name = nullptr;
        kit::check(PyObject_GetOptionalAttr(handle.ptr(), f.name, &name));
        recorded = name ? nb::steal(name) : nb::none();
        attr(handle, f.close)();
        set_attr(self, f.output_file_handle, nb::none());
    }
    nb::object path = truthy(c[1]) ? nb::borrow(c[1]) : attr(self, f.pending_output_file);
    if (!truthy(path) || !recorded.is_valid()) return finish_result(self, path);
    nb::object total = attr(self, f.total_pcm_bytes);
    nb::object zero = nb::int_(0);
    if (!greater(total, zero)) return finish_result(self, path);
    nb::object source = recorded.is_none() ? path : recorded;
    bool normalize = truthy(c[2]) && greater(attr(self, f.max_amplitude), zero);
    convert_recording(self, source, path, normalize, c[3]);
    return finish_result(self, path);
}

const char *const kWriterDoc =
    "\n"
    "    流式音频写入器\n"
    "\n"
    "    封装 PCM 缓冲推送、归一化和 WAV 保存，适用于任意 TTS 引擎的流式输出。\n"
    "    支持实时收听随时静音/取消静音（静音时只保存音频，不推送到前端播放）。\n"
    "\n"
    "    用法示例:\n"
    "        writer = player.stream_writer()\n"
    "        writer.set_output_file(\"output.wav\")\n"
    "        engine.synthesize(text=\"...\", stream_writer=writer)\n"
    "        writer.finish(output_file=\"output.wav\")\n"
    "\n"
    "        # 实时收听开关\n"
    "        writer.mute = True   # 静音（只保存）\n"
    "        writer.mute = False  # 取消静音（正常播放）\n"
    "    ";

nb::object writer_method(nb::handle module, const char *name, std::vector<kit::Param> params, kit::Impl impl,
                         const char *doc) {
    return kit::class_function(kWriterName, module, name, std::move(params), std::move(impl), doc);
}

// A read-only property over one of the writer's fields.
nb::object writer_field(nb::handle module, const char *name, PyObject *field, const char *doc) {
    return kit::make_property(writer_method(
        module, name, {arg("self")}, [field](kit::Call &c) { return attr(c[0], field); }, doc));
}

// configure() and what it sets, and the mute switch.
void add_writer_settings(nb::dict ns, nb::handle module) {
    const Fields &f = fields();
    ns["configure"] = writer_method(module, "configure", {arg("self"), arg("sample_rate"), arg("channels")},
                                    configure_impl,
                                    "\n        配置音频参数并发送元数据到前端\n\n        Args:\n"
                                    "            sample_rate: 采样率\n            channels: 声道数\n        ");
    ns["stopped"] = writer_field(module, "stopped", f.stopped, "是否已停止");
    ns["configured"] = writer_field(module, "configured", f.configured, "是否已配置");
    ns["mute"] = kit::make_property(
        writer_method(module, "mute", {arg("self")}, [](kit::Call &c) { return attr(c[0], fields().mute); },
                      "是否静音（静音时只保存音频，不推送到前端播放）"),
        writer_method(module, "mute", {arg("self"), arg("value")}, set_mute_impl,
                      "\n        设置静音状态\n\n        Args:\n"
                      "            value: True 静音（只保存），False 取消静音（正常播放）\n        "));
    ns["sample_rate"] = writer_field(module, "sample_rate", f.sample_rate, nullptr);
    ns["channels"] = writer_field(module, "channels", f.channels, nullptr);
}

// write() with its live gain and noise reset, flush() and stop().
void add_writer_push(nb::dict ns, nb::handle module) {
    ns["write"] = writer_method(module, "write", {arg("self"), arg("pcm_data")}, write_impl,
                                "\n        写入 PCM 数据，自动缓冲并推送到前端（除非静音）\n\n        Args:\n"
                                "            pcm_data: PCM 二进制数据（int16 格式）\n        ");
    ns["_detect_and_reset_noise"] = writer_method(
        module, "_detect_and_reset_noise", {arg("self"), arg("pcm_data")}, detect_noise_impl,
        "\n        自动检测异常噪音并重置状态\n\n        逻辑：\n"
        "        1. 计算有效信号占比（幅度超过噪音阈值的样本比例）\n"
        "        2. 如果连续多帧有效信号占比低于阈值，判定为异常噪音\n"
        "        3. 重置归一化状态（类似静音再取消静音的效果）\n        ");
    ns["_reset_normalization_state"] = writer_method(
        module, "_reset_normalization_state", {arg("self")}, reset_state_impl,
        "\n        重置归一化状态（模拟静音再取消静音的效果）\n\n"
        "        - 重置峰值记录\n        - 重置缩放因子\n"
        "        - 清空待推送缓冲区（避免残留噪音数据）\n        - 重置静音帧计数\n        ");
    ns["flush"] = writer_method(module, "flush", {arg("self")}, flush_impl, "强制推送缓冲区数据到前端");
    ns["stop"] = writer_method(module, "stop", {arg("self")}, writer_stop_impl, "停止推送，清空缓冲区");
}

// Recording to a WAV file: set_output_file() and finish().
void add_writer_recording(nb::dict ns, nb::handle module) {
    ns["set_output_file"] =
        writer_method(module, "set_output_file", {arg("self"), arg("output_file")}, set_output_file_impl,
                      "\n        设置输出文件并打开文件句柄（边生成边写入模式）\n\n        Args:\n"
                      "            output_file: 输出文件路径\n        ");
    ns["finish"] = writer_method(module, "finish",
                                 {arg("self"), arg("output_file", nb::none()), arg("normalize", nb::bool_(true)),
                                  arg("normalize_target", nb::int_(30000))},
                                 finish_impl,
                                 "\n        完成写入，归一化并保存 WAV 文件\n\n        Args:\n"
                                 "            output_file: 输出文件路径（默认为 set_output_file 设置的路径）\n"
                                 "            normalize: 是否归一化\n"
                                 "            normalize_target: 归一化目标峰值\n\n        Returns:\n"
                                 "            包含音频信息的字典\n        ");
}

// class AudioStreamWriter, its members in the order of its class body.
nb::object make_writer_class(nb::handle m) {
    nb::object module = m.attr("__name__");
    nb::dict ns;
    ns["__doc__"] = nb::str(kWriterDoc);
    ns["__init__"] = writer_method(module, "__init__", {arg("self"), arg("player")}, writer_init, nullptr);
    add_writer_settings(ns, module);
    add_writer_push(ns, module);
    add_writer_recording(ns, module);
    return kit::new_class(kWriterName, nb::none(), ns, kWriterName, module);
}

// ---------------------------------------------------------------- url_type

nb::object url_type_impl(kit::Call &c) {
    nb::object scheme = call_global("urlparse", c[0]).attr("scheme").attr("lower")();
    bool web = PyUnicode_Check(scheme.ptr()) &&
               (PyUnicode_EqualToUTF8(scheme.ptr(), "http") || PyUnicode_EqualToUTF8(scheme.ptr(), "https"));
    return nb::str(web ? "http/https" : "file");
}

const char *const kFactoryDoc =
    "\n"
    "    创建音频播放组件\n"
    "\n"
    "    参数:\n"
    "    - src: 音频文件路径或 URL\n"
    "    - minimal: 简洁模式\n"
    "    - show_wave: 是否显示可视化\n"
    "    - stream_mode: 流式播放模式\n"
    "    - stream_url: 流式音频 URL\n"
    "    - visualizer_type: 可视化类型（waveform 或 spectrum）\n"
    "    - visualizer_color: 可视化颜色\n"
    "    - onplay, onpause, onended, onerror: 播放、暂停、结束、出错回调\n"
    "    - visible: False 时不显示界面，仍可后台播放\n"
    "    - **kwargs: 其他选项（block、handlers、width、volume、label 等）\n"
    "\n"
    "    返回:\n"
    "    - SonicastProps 播放器对象\n"
    "    ";

}  // namespace

NB_MODULE(sonicast, m) {
    kit::bind_this_module(m);
    kit::import_module("time");
    kit::import_names("urllib.parse", {"urlparse"});
    kit::import_names("vl_core", {"getcm", "send_message", "send_binary_message"});
    kit::import_names("vl_core.component", {"props"});
    kit::import_names("vl_core.utils", {"convertPath2Url"});
    m.attr(kWriterName) = make_writer_class(m);
    kit::def(m, "url_type", {arg("url")}, url_type_impl);
    kit::def(m, "sonicast",
             {arg("src", nb::str("")), arg("minimal", nb::bool_(true)), arg("show_wave", nb::bool_(false)),
              arg("stream_mode", nb::bool_(false)), arg("stream_url", nb::str("")),
              arg("visualizer_type", nb::str("waveform")), arg("visualizer_color", nb::str("#1976D2")),
              arg("onplay", nb::none()), arg("onpause", nb::none()), arg("onended", nb::none()),
              arg("onerror", nb::none()), arg("visible", nb::bool_(true)), kit::var_kwargs("kwargs")},
             sonicast_impl, kFactoryDoc);
}
