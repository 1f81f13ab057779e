// The main job's two sources paced at 30 frames per second, each played into a sink that syncs to the clock (as
// every video sink does) and into one that does not, in the same run: the rate each sink gets and their ratio.
//
// A live source that keeps the sensor's clock delivers its frames at the paced rate whoever waits downstream: the
// syncing sink then gets as many frames a second as the other (ratio 1). A device that captured only when asked
// would miss the frame slots while the streaming thread waits in the syncing sink.
//
//   Sensor:   scripts/main_job.sh's sensor pipeline: OV4689_0 at its full 2688x1520 frame with the calibrated setup,
//             auto exposure and white balance, NV12 at 672x380, videoconvert to I420;
//   Datagen:  its data-generator pipeline: a 640x480 chart scene, NV12, videoconvert to I420.
// Counters: sync_fps, nosync_fps (buffers per second of wall time at each sink, NORVA_BENCH_FRAMES buffers after a
// warm-up, 300 by default), ratio (sync_fps / nosync_fps). The two sinks take turns, two rounds each, so that a busy
// machine loads both alike.
//
// The paced clock's costs, the sensor pipeline above unless said otherwise, each printed beside its unpaced figure:
//   Resume:        resume_ms, the time from PLAYING to the second frame after 10 s in PAUSED (paced 30);
//   HalfRate:      paced_cpu_ms and unpaced_cpu_ms, the process's CPU per delivered frame with a consumer that takes
//                  15 frames a second, paced at 30 and unpaced, and their ratio (near 1: missed slots cost nothing);
//   SlowSensors:   frames and seconds for 5 frames of S5K3P9 paced at 30 and of OV4689_0 paced at 1000, against
//                  unpaced (each bounded to 20 s);
//   Qos:           shown and dropped, what a syncing sink with QoS and 20 ms of lateness allowed made of 100 frames
//                  paced at 30: fakesink sync=true qos=true max-lateness=20000000 (shown, dropped) and fakevideosink
//                  (video_shown, video_dropped).
//   Stop:          the time PLAYING -> NULL takes once two frames came, OV4689_0 paced at 0.2 (stop_0_2_ms) and 30
//                  (stop_30_ms), and at 30 with its longest exposure, 1.39 s (stop_long_exposure_ms): a stop ends the
//                  wait for the frame in progress rather than waiting for it.
//   Shown:         frames a second of wall time each sink shows (renders) over 3 s (NORVA_BENCH_SHOWN_S) after 2 s
//                  of warm-up, the sinks in turn on one source: a sink that does not sync (nosync_fps), a syncing sink
//                  without QoS (sync_fps) and with QoS and 20 ms of lateness allowed (qos_fps), a display sink
//                  (videoconvert ! fakevideosink, display_fps), the pipeline's LATENCY messages handed back to the
//                  pipeline as gst-launch-1.0 does; and the display sink of an application that handles no LATENCY
//                  message (tutorial_fps, GStreamer's first tutorial); each syncing sink's figure over the nosync one
//                  (*_ratio) and the latency it ran with at the end (*_latency_ms). Sources (kShownSources): OV4689_0 with ov4689.txt, auto exposure and white balance, at
//                  640x360 paced at 30 (Sensor30), on demand (SensorOnDemand), paced at 30 in a dim light
//                  (NORVA_SIM_LIGHT 0.05, SensorDim30: the exposure sets the rate), its 720p mode paced at 60
//                  (Sensor60), its full 2688x1520 paced at 30 (SensorFull30); AR330 paced at 30 (AR330_30: its own
//                  17.9 frames a second) and on demand (AR330OnDemand); the data generator paced at 60 (Datagen60);
//                  idle (/0) and with a busy loop on each core the process may run on (/1).
//   OnDemand:      frames a second a sink that does not sync gets with no paced rate: the data generator (datagen_fps, of its 30), AR330 (ar330_fps, of its
//                  17.9), OV4689_0 at a 100 ms exposure (ov4689_100ms_fps, of its 10), 60 frames after 5.
// For the run on two cores:
//   taskset -c 0,1 bench_norvasrc_sync
#include <benchmark/benchmark.h>

#include <gst/base/gstbasesink.h>
#include <gst/gst.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include "platform/sim_capture.h"
#include "platform/sim_default_board.h"
#include "platform/sim_world.h"

extern "C" void gst_plugin_norvasrc_register(void);

namespace {

constexpr double kFps = 30.0;
constexpr long kWarmUp = 30, kDefaultBuffers = 300;
constexpr int kRounds = 2;

/** The scene and parameter file of the data generator (read once per process by the element), removed at exit. */
struct DatagenFiles {
    std::string dir;
    bool ok = false;
    DatagenFiles() {
        char pattern[] = "/tmp/norva-sync-bench-XXXXXX";
        if (mkdtemp(pattern) == nullptr)
            return;
        dir = pattern;
        const std::string scene = dir + "/scene.nrv", params = dir + "/params.txt";
        const gchar *argv[] = {NORVA_SCENE_TOOL, scene.c_str(), "640", "480", "4", nullptr};
        gint status = -1;
        if (!g_spawn_sync(nullptr, const_cast<gchar **>(argv), nullptr, G_SPAWN_STDOUT_TO_DEV_NULL, nullptr, nullptr,
                          nullptr, nullptr, &status, nullptr) ||
            !g_spawn_check_wait_status(status, nullptr))
            return;
        std::FILE *f = std::fopen(params.c_str(), "w");
        if (f == nullptr)
            return;
        std::fprintf(f,
                     "-IntDG0_inputNRV %s -IntDG0_gasket 0 -CT0_setupFile %s -CT0_nBuffers 4 -CT0_nPreenqBuffers 1 "
                     "-CT0_AE 1\n",
                     scene.c_str(), NORVA_BENCH_SOURCE_DIR "/data/setup/reference.txt");
        ok = std::fclose(f) == 0;
        if (ok)
            g_setenv("GST_NORVASRC_PARAMS_FILE", params.c_str(), TRUE);
    }
    ~DatagenFiles() {
        if (!dir.empty())
            std::system(("rm -rf '" + dir + "'").c_str());
    }
};

std::string sensorPipeline(bool sync) {
    return std::string("norvasrc sensor=OV4689_0 setup-file=data/setup/ov4689.txt exposure-auto=true "
                       "awb-enable=true alloc-buffers=3 preenq-buffers=1 "
                       "! video/x-raw,format=NV12,width=672,height=380 ! videoconvert ! video/x-raw,format=I420 "
                       "! fakesink name=sink async=false sync=") +
           (sync ? "true" : "false");
}

std::string datagenPipeline(bool sync) {
    return std::string("norvasrc sensor=\"DOR Idazida\" ! video/x-raw,format=NV12,width=640,height=480 "
                       "! videoconvert ! video/x-raw,format=I420 ! fakesink name=sink async=false sync=") +
           (sync ? "true" : "false");
}

GstPadProbeReturn countBuffer(GstPad *, GstPadProbeInfo *, gpointer data) {
    static_cast<std::atomic<long> *>(data)->fetch_add(1);
    return GST_PAD_PROBE_OK;
}

/** Waits until `count` reaches `target`; false when no buffer came for 30 s or the pipeline posted an error. */
bool waitFor(GstElement *pipeline, const std::atomic<long> &count, long target) {
    GstBus *bus = gst_element_get_bus(pipeline);
    long seen = count.load();
    gint64 progress = g_get_monotonic_time();
    bool ok = true;
    while (ok && count.load() < target) {
        GstMessage *m = gst_bus_timed_pop_filtered(bus, 10 * GST_MSECOND, GST_MESSAGE_ERROR);
        if (m != nullptr) {
            GError *e = nullptr;
            gst_message_parse_error(m, &e, nullptr);
            std::fprintf(stderr, "%s\n", e != nullptr ? e->message : "error");
            if (e != nullptr)
                g_error_free(e);
            gst_message_unref(m);
            ok = false;
        }
        if (count.load() != seen) {
            seen = count.load();
            progress = g_get_monotonic_time();
        } else if (g_get_monotonic_time() - progress > 30 * G_USEC_PER_SEC) {
            ok = false;
        }
    }
    gst_object_unref(bus);
    return ok;
}

/** Buffers per second the pipeline's sink gets over `buffers` buffers after the warm-up; negative on failure. */
double sinkRate(const std::string &description, long buffers) {
    GError *error = nullptr;
    GstElement *pipeline = gst_parse_launch(description.c_str(), &error);
    if (pipeline == nullptr || error != nullptr) {
        if (error != nullptr)
            g_error_free(error);
        if (pipeline != nullptr)
            gst_object_unref(pipeline);
        return -1.0;
    }
    std::atomic<long> count{0};
    GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    GstPad *pad = gst_element_get_static_pad(sink, "sink");
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, countBuffer, &count, nullptr);
    gst_object_unref(pad);
    gst_object_unref(sink);
    double rate = -1.0;
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE &&
        waitFor(pipeline, count, kWarmUp)) {
        const long first = count.load();
        const gint64 start = g_get_monotonic_time();
        if (waitFor(pipeline, count, first + buffers)) {
            const double seconds = static_cast<double>(g_get_monotonic_time() - start) / G_USEC_PER_SEC;
            rate = static_cast<double>(count.load() - first) / seconds;
        }
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return rate;
}

long framesWanted() {
    const char *env = std::getenv("NORVA_BENCH_FRAMES");
    return env != nullptr && std::atol(env) > 0 ? std::atol(env) : kDefaultBuffers;
}

void syncAgainstNoSync(benchmark::State &state, std::string (*pipeline)(bool)) {
    const long buffers = framesWanted();
    norva_sim::SetPacedFrameRate(kFps);
    double sync = 0, nosync = 0;
    for (auto _ : state) {
        for (int r = 0; r < kRounds; r++) {
            const double s = sinkRate(pipeline(true), buffers), n = sinkRate(pipeline(false), buffers);
            if (s <= 0 || n <= 0) {
                state.SkipWithError("the pipeline did not stream");
                norva_sim::SetPacedFrameRate(0.0);
                return;
            }
            sync += s / kRounds;
            nosync += n / kRounds;
        }
    }
    norva_sim::SetPacedFrameRate(0.0);
    state.counters["sync_fps"] = sync;
    state.counters["nosync_fps"] = nosync;
    state.counters["ratio"] = sync / nosync;
}

void Sensor(benchmark::State &state) { syncAgainstNoSync(state, sensorPipeline); }
BENCHMARK(Sensor)->Iterations(1)->Unit(benchmark::kMillisecond);

void Datagen(benchmark::State &state) { syncAgainstNoSync(state, datagenPipeline); }
BENCHMARK(Datagen)->Iterations(1)->Unit(benchmark::kMillisecond);

/** A pipeline played with a probe that counts the buffers its sink gets (and holds each for `holdUs`). */
struct Played {
    GstElement *pipeline = nullptr;
    std::atomic<long> count{0};
    gulong holdUs = 0;
    explicit Played(const std::string &description, gulong hold = 0) : holdUs(hold) {
        GError *error = nullptr;
        pipeline = gst_parse_launch(description.c_str(), &error);
        if (error != nullptr) {
            g_error_free(error);
            if (pipeline != nullptr)
                gst_object_unref(pipeline);
            pipeline = nullptr;
            return;
        }
        GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
        GstPad *pad = gst_element_get_static_pad(sink, "sink");
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, held, this, nullptr);
        gst_object_unref(pad);
        gst_object_unref(sink);
    }
    ~Played() {
        if (pipeline != nullptr) {
            gst_element_set_state(pipeline, GST_STATE_NULL);
            gst_object_unref(pipeline);
        }
    }
    static GstPadProbeReturn held(GstPad *, GstPadProbeInfo *, gpointer data) {
        Played *p = static_cast<Played *>(data);
        p->count.fetch_add(1);
        if (p->holdUs != 0)
            g_usleep(p->holdUs);
        return GST_PAD_PROBE_OK;
    }
    bool play() {
        return pipeline != nullptr && gst_element_set_state(pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
    }
    /** Waits for `n` more buffers, at most `limitS` seconds; the seconds it took (negative on error). */
    double more(long n, double limitS) {
        const long target = count.load() + n;
        const gint64 start = g_get_monotonic_time();
        GstBus *bus = gst_element_get_bus(pipeline);
        bool ok = true;
        while (ok && count.load() < target && g_get_monotonic_time() - start < limitS * G_USEC_PER_SEC) {
            GstMessage *m = gst_bus_timed_pop_filtered(
                bus, 5 * GST_MSECOND, static_cast<GstMessageType>(GST_MESSAGE_ERROR | GST_MESSAGE_LATENCY));
            if (m == nullptr)
                continue;
            // A source whose latency grew asks the application to hand the pipeline's latency out again, as
            // gst-launch-1.0 and every player do; an error ends the wait.
            if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_LATENCY)
                gst_bin_recalculate_latency(GST_BIN(pipeline));
            else
                ok = false;
            gst_message_unref(m);
        }
        gst_object_unref(bus);
        return ok ? static_cast<double>(g_get_monotonic_time() - start) / G_USEC_PER_SEC : -1.0;
    }
};

double processCpuS() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

/** Time from PLAYING to the second frame after 10 s in PAUSED, paced at 30. */
void Resume(benchmark::State &state) {
    norva_sim::SetPacedFrameRate(kFps);
    double ms = -1;
    for (auto _ : state) {
        Played p(sensorPipeline(false));
        if (!p.play() || p.more(10, 20) < 0)
            break;
        gst_element_set_state(p.pipeline, GST_STATE_PAUSED);
        g_usleep(10 * G_USEC_PER_SEC);
        const long before = p.count.load();
        const gint64 start = g_get_monotonic_time();
        gst_element_set_state(p.pipeline, GST_STATE_PLAYING);
        const long have = p.count.load() - before; // frames already on their way when PAUSED came
        if (p.more(2 - std::min(have, 2L), 20) >= 0)
            ms = static_cast<double>(g_get_monotonic_time() - start) / 1e3;
    }
    norva_sim::SetPacedFrameRate(0.0);
    state.counters["resume_ms"] = ms;
}
BENCHMARK(Resume)->Iterations(1)->Unit(benchmark::kMillisecond);

/** CPU per delivered frame of a consumer at 15 frames a second, paced at 30 and unpaced. */
void HalfRate(benchmark::State &state) {
    constexpr long kFrames = 30;
    double cpu[2] = {-1, -1};
    for (auto _ : state) {
        for (int paced = 0; paced < 2; paced++) {
            norva_sim::SetPacedFrameRate(paced != 0 ? kFps : 0.0);
            Played p(sensorPipeline(false), static_cast<gulong>(G_USEC_PER_SEC / (kFps / 2)));
            if (!p.play() || p.more(10, 30) < 0)
                break;
            const double c0 = processCpuS();
            if (p.more(kFrames, 60) >= 0)
                cpu[paced] = (processCpuS() - c0) * 1e3 / kFrames;
        }
    }
    norva_sim::SetPacedFrameRate(0.0);
    state.counters["paced_cpu_ms"] = cpu[1];
    state.counters["unpaced_cpu_ms"] = cpu[0];
    state.counters["ratio"] = cpu[1] / cpu[0];
}
BENCHMARK(HalfRate)->Iterations(1)->Unit(benchmark::kMillisecond);

/** The board's sensors as the run had them, put back when a case that plugs others ends. */
struct KeptSensors {
    const char *old = g_getenv("NORVA_SIM_SENSORS");
    const std::string saved = old != nullptr ? old : "";
    ~KeptSensors() {
        if (old != nullptr)
            g_setenv("NORVA_SIM_SENSORS", saved.c_str(), TRUE);
        else
            g_unsetenv("NORVA_SIM_SENSORS");
        norva_sim::UseDefaultBoard();
    }
};

/** Frames and seconds for 5 frames of a sensor at a paced rate (0: unpaced), bounded to 20 s. */
void fiveFrames(benchmark::State &state, const char *sensors, const std::string &element, double fps,
                const char *name) {
    g_setenv("NORVA_SIM_SENSORS", sensors, TRUE);
    norva_sim::UseDefaultBoard();
    norva_sim::SetPacedFrameRate(fps);
    Played p(element + " ! fakesink name=sink async=false sync=false");
    const gint64 start = g_get_monotonic_time();
    if (p.play())
        p.more(5, 20);
    state.counters[std::string(name) + "_frames"] = static_cast<double>(std::min(p.count.load(), 5L));
    state.counters[std::string(name) + "_s"] = static_cast<double>(g_get_monotonic_time() - start) / G_USEC_PER_SEC;
    norva_sim::SetPacedFrameRate(0.0);
}

void SlowSensors(benchmark::State &state) {
    const KeptSensors kept;
    for (auto _ : state) {
        for (const double fps : {kFps, 0.0})
            fiveFrames(state, "S5K3P9", "norvasrc sensor=S5K3P9", fps, fps > 0 ? "s5k3p9_paced30" : "s5k3p9_unpaced");
        for (const double fps : {1000.0, 0.0})
            fiveFrames(state, "OV4689_0", "norvasrc sensor=OV4689_0 setup-file=data/setup/ov4689.txt", fps,
                       fps > 0 ? "ov4689_paced1000" : "ov4689_unpaced");
    }
}
BENCHMARK(SlowSensors)->Iterations(1)->Unit(benchmark::kMillisecond);

/** A figure of the stats of the sink named "sink" ("rendered", "dropped"); negative without it. */
double sinkStat(GstElement *pipeline, const char *field) {
    GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    GstStructure *stats = nullptr;
    g_object_get(sink, "stats", &stats, nullptr);
    guint64 value = 0;
    const bool ok = stats != nullptr && gst_structure_get_uint64(stats, field, &value);
    if (stats != nullptr)
        gst_structure_free(stats);
    gst_object_unref(sink);
    return ok ? static_cast<double>(value) : -1.0;
}

/**
 * What a syncing sink with QoS and 20 ms of lateness allowed shows (renders) and drops of 100 frames paced at 30: a
 * plain fakesink so set (counters shown, dropped) and fakevideosink as it is (video_shown, video_dropped).
 */
void Qos(benchmark::State &state) {
    const struct {
        const char *sink;
        const char *prefix;
    } sinks[] = {
        {"fakesink sync=true qos=true max-lateness=20000000", ""},
        {"fakevideosink", "video_"},
    };
    norva_sim::SetPacedFrameRate(kFps);
    for (auto _ : state) {
        for (const auto &s : sinks) {
            double shown = -1, dropped = -1;
            Played p(std::string("norvasrc sensor=OV4689_0 setup-file=data/setup/ov4689.txt exposure-auto=true "
                                 "awb-enable=true ! video/x-raw,format=NV12,width=672,height=380 ! ") +
                     s.sink + " name=sink");
            if (p.play() && p.more(100, 60) >= 0) {
                shown = sinkStat(p.pipeline, "rendered");
                dropped = sinkStat(p.pipeline, "dropped");
            }
            state.counters[std::string(s.prefix) + "shown"] = shown;
            state.counters[std::string(s.prefix) + "dropped"] = dropped;
        }
    }
    norva_sim::SetPacedFrameRate(0.0);
}
BENCHMARK(Qos)->Iterations(1)->Unit(benchmark::kMillisecond);

/** Milliseconds PLAYING -> NULL takes once `frames` frames came, paced at `fps`; negative when they did not come. */
double stopMs(const std::string &description, double fps, long frames, double limitS) {
    norva_sim::SetPacedFrameRate(fps);
    double ms = -1;
    {
        Played p(description);
        if (p.play() && p.more(frames, limitS) >= 0) {
            const gint64 start = g_get_monotonic_time();
            gst_element_set_state(p.pipeline, GST_STATE_NULL);
            ms = static_cast<double>(g_get_monotonic_time() - start) / 1e3;
        }
    }
    norva_sim::SetPacedFrameRate(0.0);
    return ms;
}

void Stop(benchmark::State &state) {
    const std::string sensor = "norvasrc sensor=OV4689_0 setup-file=data/setup/ov4689.txt";
    const std::string sink = " ! video/x-raw,format=NV12,width=672,height=380 ! fakesink name=sink async=false "
                             "sync=false";
    for (auto _ : state) {
        state.counters["stop_0_2_ms"] = stopMs(sensor + sink, 0.2, 2, 30);
        state.counters["stop_30_ms"] = stopMs(sensor + sink, kFps, 2, 20);
        state.counters["stop_long_exposure_ms"] =
            stopMs(sensor + " exposure-auto=false exposure-time=1389000" + sink, kFps, 2, 20);
    }
}
BENCHMARK(Stop)->Iterations(1)->Unit(benchmark::kMillisecond);

/**
 * Frames a second over `frames` frames after 5 of a source with no paced rate into a sink that does not sync, the
 * board's sensors `sensors` (null: its own).
 */
double onDemandFps(const char *sensors, const std::string &element, long frames) {
    if (sensors != nullptr)
        g_setenv("NORVA_SIM_SENSORS", sensors, TRUE);
    else
        g_unsetenv("NORVA_SIM_SENSORS");
    norva_sim::UseDefaultBoard();
    norva_sim::SetPacedFrameRate(0.0);
    Played p(element + " ! fakesink name=sink async=false sync=false");
    if (!p.play() || p.more(5, 30) < 0)
        return -1;
    const double seconds = p.more(frames, 60);
    return seconds > 0 && p.count.load() >= 5 + frames ? static_cast<double>(frames) / seconds : -1;
}

void OnDemand(benchmark::State &state) {
    constexpr long kFrames = 60;
    const KeptSensors kept;
    for (auto _ : state) {
        state.counters["datagen_fps"] =
            onDemandFps(kept.old != nullptr ? kept.saved.c_str() : nullptr,
                        "norvasrc sensor=\"DOR Idazida\" ! video/x-raw,format=NV12,width=640,height=480", kFrames);
        state.counters["ar330_fps"] = onDemandFps("AR330", "norvasrc sensor=AR330", kFrames);
        state.counters["ov4689_100ms_fps"] =
            onDemandFps("OV4689_0",
                        "norvasrc sensor=OV4689_0 setup-file=data/setup/ov4689.txt exposure-auto=false "
                        "exposure-time=100000",
                        kFrames);
    }
}
BENCHMARK(OnDemand)->Iterations(1)->Unit(benchmark::kMillisecond);

/** A busy loop on each core the process may run on, for as long as it lives. */
struct BusyLoops {
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    explicit BusyLoops(bool busy) {
        cpu_set_t set;
        CPU_ZERO(&set);
        const int cores = busy && sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 0;
        for (int i = 0; i < cores; ++i)
            threads.emplace_back([this] {
                volatile unsigned long spin = 0;
                while (!stop.load(std::memory_order_relaxed))
                    spin = spin + 1;
            });
    }
    ~BusyLoops() {
        stop = true;
        for (std::thread &t : threads)
            t.join();
    }
};

/**
 * Plays the pipeline for `seconds` of wall time, handing its LATENCY messages back to it when `recalculate`; false
 * on an error or the end of the stream.
 */
bool playFor(GstElement *pipeline, double seconds, bool recalculate) {
    GstBus *bus = gst_element_get_bus(pipeline);
    const gint64 end = g_get_monotonic_time() + static_cast<gint64>(seconds * G_USEC_PER_SEC);
    bool ok = true;
    for (gint64 now = g_get_monotonic_time(); ok && now < end; now = g_get_monotonic_time()) {
        GstMessage *m = gst_bus_timed_pop_filtered(
            bus, static_cast<GstClockTime>(end - now) * GST_USECOND,
            static_cast<GstMessageType>(GST_MESSAGE_ERROR | GST_MESSAGE_EOS | GST_MESSAGE_LATENCY));
        if (m == nullptr)
            continue;
        if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_LATENCY) {
            if (recalculate)
                gst_bin_recalculate_latency(GST_BIN(pipeline));
        } else {
            ok = false;
        }
        gst_message_unref(m);
    }
    gst_object_unref(bus);
    return ok;
}

/**
 * Seconds each sink of a Shown case is measured after 2 s of warm-up: NORVA_BENCH_SHOWN_S, 3 by default (the window
 * counts whole frames: at 30 frames a second one frame is 1.1 % of 3 s; a longer window gives finer figures).
 */
double shownSeconds() {
    const char *env = std::getenv("NORVA_BENCH_SHOWN_S");
    return env != nullptr && std::atof(env) > 0 ? std::atof(env) : 3.0;
}

/** The latency the pipeline's first sink runs with (the last one the pipeline handed it), ms; negative without one. */
double sinkLatencyMs(GstElement *pipeline) {
    GstIterator *sinks = gst_bin_iterate_sinks(GST_BIN(pipeline));
    GValue item = G_VALUE_INIT;
    double ms = -1;
    // fakevideosink is a bin: the sink that syncs is inside it.
    while (ms < 0 && gst_iterator_next(sinks, &item) == GST_ITERATOR_OK) {
        GstElement *sink = GST_ELEMENT(g_value_get_object(&item));
        if (GST_IS_BIN(sink))
            ms = sinkLatencyMs(sink);
        else if (GST_IS_BASE_SINK(sink))
            ms = static_cast<double>(gst_base_sink_get_latency(GST_BASE_SINK(sink))) / GST_MSECOND;
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(sinks);
    return ms;
}

/** What a sink showed of the window and the latency it ran with at its end. */
struct ShownFigures {
    double fps = -1;
    double latencyMs = -1;
};

/** Frames a second of wall time the pipeline's sink renders over the window after 2 s of warm-up; negative on failure. */
ShownFigures shownRate(const std::string &description, bool recalculate) {
    constexpr double kWarmUpS = 2.0;
    Played p(description);
    if (!p.play() || !playFor(p.pipeline, kWarmUpS, recalculate))
        return {};
    const double first = sinkStat(p.pipeline, "rendered");
    const gint64 start = g_get_monotonic_time();
    if (first < 0 || !playFor(p.pipeline, shownSeconds(), recalculate))
        return {};
    const double last = sinkStat(p.pipeline, "rendered");
    return {(last - first) / (static_cast<double>(g_get_monotonic_time() - start) / G_USEC_PER_SEC),
            sinkLatencyMs(p.pipeline)};
}

/** A source of the Shown cases: the board's sensors, the element and its caps, the paced rate and the light. */
struct ShownSource {
    const char *name;
    const char *sensors; /**< NORVA_SIM_SENSORS for the case; null: the board as the run has it */
    const char *element;
    const char *caps;
    double fps;   /**< the paced rate; 0: frames on demand */
    double light; /**< the level of the light (NORVA_SIM_LIGHT) */
};

const char *const kOv4689 = "norvasrc sensor=OV4689_0 setup-file=data/setup/ov4689.txt exposure-auto=true "
                            "awb-enable=true";
const char *const kOv4689Mode720 = "norvasrc sensor=OV4689_0 setup-file=data/setup/ov4689.txt exposure-auto=true "
                                   "awb-enable=true sensor-mode=3";
const char *const kOv4689Small = "video/x-raw,format=NV12,width=640,height=360";

const ShownSource kShownSources[] = {
    {"Sensor30", nullptr, kOv4689, kOv4689Small, kFps, 1.0},
    {"SensorOnDemand", nullptr, kOv4689, kOv4689Small, 0.0, 1.0},
    {"Datagen60", nullptr, "norvasrc sensor=\"DOR Idazida\"", "video/x-raw,format=NV12,width=640,height=480", 60.0,
     1.0},
    {"Sensor60", nullptr, kOv4689Mode720, kOv4689Small, 60.0, 1.0},
    {"SensorDim30", nullptr, kOv4689, kOv4689Small, kFps, 0.05},
    {"SensorFull30", nullptr, kOv4689, "video/x-raw,format=NV12,width=2688,height=1520", kFps, 1.0},
    {"AR330_30", "AR330", "norvasrc sensor=AR330", "video/x-raw,format=NV12", kFps, 1.0},
    {"AR330OnDemand", "AR330", "norvasrc sensor=AR330", "video/x-raw,format=NV12", 0.0, 1.0},
};

void shown(benchmark::State &state, const ShownSource &src) {
    const struct {
        const char *name;
        const char *sink;
        bool recalculate;
    } sinks[] = {
        {"nosync", "fakesink name=sink sync=false", true},
        {"sync", "fakesink name=sink sync=true qos=false", true},
        {"qos", "fakesink name=sink sync=true qos=true max-lateness=20000000", true},
        {"display", "videoconvert ! fakevideosink name=sink", true},
        {"tutorial", "videoconvert ! fakevideosink name=sink", false},
    };
    const KeptSensors kept;
    if (src.sensors != nullptr) {
        g_setenv("NORVA_SIM_SENSORS", src.sensors, TRUE);
        norva_sim::UseDefaultBoard();
    }
    const double light = norva_sim::LightLevel();
    norva_sim::SetLightLevel(src.light);
    const BusyLoops busy(state.range(0) != 0);
    norva_sim::SetPacedFrameRate(src.fps);
    for (auto _ : state) {
        double nosync = 0;
        for (const auto &s : sinks) {
            const ShownFigures f =
                shownRate(std::string(src.element) + " ! " + src.caps + " ! " + s.sink, s.recalculate);
            const double rate = f.fps;
            if (s.name != std::string("nosync"))
                state.counters[std::string(s.name) + "_latency_ms"] = f.latencyMs;
            state.counters[std::string(s.name) + "_fps"] = rate;
            if (s.name == std::string("nosync"))
                nosync = rate;
            else
                state.counters[std::string(s.name) + "_ratio"] = nosync > 0 ? rate / nosync : -1;
        }
    }
    norva_sim::SetPacedFrameRate(0.0);
    norva_sim::SetLightLevel(light);
}

const bool kShownRegistered = [] {
    for (const ShownSource &src : kShownSources)
        benchmark::RegisterBenchmark(src.name, [&src](benchmark::State &state) { shown(state, src); })
            ->Arg(0)
            ->Arg(1)
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
    return true;
}();

} // namespace

int main(int argc, char **argv) {
    g_setenv("NORVA_PLATFORM", "sim", TRUE);
    // From the repository's root, as the main job: the setup files name their grid files from there.
    if (chdir(NORVA_BENCH_SOURCE_DIR) != 0) {
        std::fprintf(stderr, "cannot enter %s\n", NORVA_BENCH_SOURCE_DIR);
        return 1;
    }
    const DatagenFiles files;
    if (!files.ok) {
        std::fprintf(stderr, "cannot write the data generator's scene and parameter file\n");
        return 1;
    }
    gst_init(nullptr, nullptr);
    gst_plugin_norvasrc_register();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
