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
// machine loads both alike. For the run on two cores:
//   taskset -c 0,1 bench_norvasrc_sync
#include <benchmark/benchmark.h>

#include <gst/gst.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "platform/sim_capture.h"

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
