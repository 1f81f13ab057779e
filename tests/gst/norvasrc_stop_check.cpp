// Stops of paced captures and exposures that change under a running capture.
//
// - A table of stops from PLAYING to NULL: norvasrc on the OV4689 and on the data generator, and norvamultisrc with
//   two pads, paced from one frame in 31 years to 30 a second and during the OV4689's longest exposure. Each stop
//   comes while the streaming thread waits in the device for its next frame, the device's clock standing still and
//   a wait for a frame lasting a minute: it must end that wait rather than wait for the frame, which never comes. The
//   stop's time is printed; the watchdog fails a stop that has not ended after half a minute with every thread's
//   stack, however busy the machine: a bound of wall time alone could not tell a stop that waits from a slow one.
// - Exposures that change while a frame of another length is in progress: the longest and the shortest in turns,
//   and 1,000 changes from another thread while frames flow. No error may come, and frames must keep coming.
// - norvamultisrc at slow paces: each of two pads gets two frames, however long a frame takes.
// - The largest sensors paced at one frame in two seconds, stopped during the image model's pass over a frame (held
//   there by a hook until the stop returned), right after a frame and while waiting in the device for the next slot,
//   which never comes once the device's clock stands still: a stop that waited for the pass or the slot would never
//   end, and the watchdog fails it. The pass, let go after the device is closed, writes into memory the device still
//   has (the sanitizer sees any write into freed memory).
// - An upstream event, which the source handles under the capture's contexts, while the streaming thread holds them
//   through its wait for a frame years away: the event is handled at once, the wait goes on.
// - A pass of the image model held far past the capture timeout, as a slow machine makes one: the source waits for
//   the frame, and the frames after it come without an error.
// - A trigger the device refuses, on norvasrc and norvamultisrc: the stop to NULL gives back every descriptor and
//   reference the capture held.
#include "handed_record.h"
#include "support/hang_watchdog.h"
#include "norvasrc_board.h"
#include "norvasrc_workspace.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <unistd.h>

#include "ci/ci_ioctrl.h"
#include "platform/sim_capture.h"
#include "platform/sim_platform.h"

extern "C" void gst_plugin_norvasrc_register(void);

using namespace norvasrc_test;

namespace {

constexpr guint kLongestExposureUs = 1389000; // the OV4689's longest at its full frame
constexpr guint kShortestExposureUs = 22;

/** A pipeline of a source and fake sinks named sink0 (and sink1), with the buffers each sink got. */
struct Played {
    GstElement *pipeline = nullptr;
    GstBus *bus = nullptr;
    std::atomic<long> counts[2] = {{0}, {0}};
    int sinks = 0;
    GMutex lock;
    GCond arrived;
    ProbeCalls probes;

    explicit Played(const std::string &description) {
        g_mutex_init(&lock);
        g_cond_init(&arrived);
        GError *error = nullptr;
        pipeline = gst_parse_launch(description.c_str(), &error);
        fail_unless(error == nullptr && pipeline != nullptr, "%s: %s", description.c_str(),
                    error != nullptr ? error->message : "no pipeline");
        bus = gst_element_get_bus(pipeline);
        for (int i = 0; i < 2; i++) {
            const std::string name = "sink" + std::to_string(i);
            GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), name.c_str());
            if (sink == nullptr)
                break;
            GstPad *pad = gst_element_get_static_pad(sink, "sink");
            probes.add(pad, GST_PAD_PROBE_TYPE_BUFFER, i == 0 ? counted<0> : counted<1>, this);
            gst_object_unref(pad);
            gst_object_unref(sink);
            sinks++;
        }
        fail_unless(sinks > 0);
    }
    ~Played() {
        probes.close();
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(bus);
        gst_object_unref(pipeline);
        g_cond_clear(&arrived);
        g_mutex_clear(&lock);
    }
    template <int kSink> static GstPadProbeReturn counted(GstPad *, GstPadProbeInfo *, gpointer data) {
        Played *self = static_cast<Played *>(data);
        g_mutex_lock(&self->lock);
        self->counts[kSink].fetch_add(1);
        g_cond_broadcast(&self->arrived);
        g_mutex_unlock(&self->lock);
        return GST_PAD_PROBE_OK;
    }
    /** Waits, without looking at the bus, until every sink got more than `seen` buffers; the watchdog bounds it. */
    void waitBeyond(long seen) {
        g_mutex_lock(&lock);
        while (fewest() <= seen)
            g_cond_wait(&arrived, &lock);
        g_mutex_unlock(&lock);
    }
    GstElement *source() const {
        GstElement *src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
        fail_unless(src != nullptr);
        return src;
    }
    long fewest() const {
        long n = counts[0].load();
        for (int i = 1; i < sinks; i++)
            n = std::min(n, counts[i].load());
        return n;
    }
    /** The text of an error posted so far, or empty. */
    std::string error() { return errorText(bus); }
    /** Waits until `done()` holds, looking at the bus every `poll`; fails on an error. The watchdog bounds it. */
    template <typename Done> void waitUntil(Done done, GstClockTime poll) {
        while (!done()) {
            const std::string text = errorText(bus, poll);
            fail_unless(text.empty(), "%s", text.c_str());
        }
    }
    /** Waits until every sink got `n` buffers. */
    void waitFrames(long n) {
        waitUntil([&] { return fewest() >= n; }, 10 * GST_MSECOND);
    }
    /** Waits until a streaming thread waits in the device for its frame. */
    void waitInDevice() {
        waitUntil([] { return norva_sim::WaitingAcquires() > 0; }, GST_MSECOND);
    }
};

/** The source part of a pipeline, named "src", with the sinks after it. */
enum class Source { Sensor, Datagen, Multi, MultiSensor };

std::string describe(Source source, const std::string &properties) {
    const std::string sink = " ! fakesink async=false sync=false name=sink";
    switch (source) {
    case Source::Sensor:
        return "norvasrc name=src sensor=OV4689_0 setup-file=" NORVA_REFERENCE_SETUP " " + properties +
               " ! video/x-raw,format=NV12,width=672,height=380" + sink + "0";
    case Source::Datagen:
        return std::string("norvasrc name=src sensor=\"") + kDataGenerator + "\" " + properties + sink + "0";
    case Source::Multi:
        return std::string("norvamultisrc name=src sensor=\"") + kDataGenerator + "\" " + properties + " src.src_0" +
               sink + "0 src.src_1" + sink + "1";
    case Source::MultiSensor:
        return "norvamultisrc name=src sensor=OV4689_0 setup-file=" NORVA_REFERENCE_SETUP " " + properties +
               " src.src_0 ! video/x-raw,format=NV12,width=672,height=380" + sink +
               "0 src.src_1 ! video/x-raw,format=NV12,width=672,height=380" + sink + "1";
    }
    return std::string();
}

/** Prepares the platform for the source: the OV4689 on the board, or the data generator's scene. */
void plugFor(Source source, Workspace &ws) {
    if (source == Source::Sensor || source == Source::MultiSensor)
        fail_unless(plugSensors("OV4689_0"), "%s", norva_sim::BoardEnvironmentError().c_str());
    else
        ws.writeParams("-CT0_nBuffers 4");
}

struct StopRow {
    const char *name;
    Source source;
    double fps;
    guint exposureUs; /**< 0: automatic exposure */
    long framesFirst; /**< frames every sink gets before the stop (none at rates where one takes minutes) */
};

const StopRow kStopRows[] = {
    {"norvasrc sensor, 1e-9 fps", Source::Sensor, 1e-9, 0, 0},
    {"norvasrc sensor, 0.01 fps", Source::Sensor, 0.01, 0, 0},
    {"norvasrc sensor, 0.2 fps", Source::Sensor, 0.2, 0, 1},
    {"norvasrc sensor, 30 fps", Source::Sensor, 30.0, 0, 2},
    {"norvasrc sensor, 30 fps, 1.39 s exposure", Source::Sensor, 30.0, kLongestExposureUs, 2},
    {"norvasrc data generator, 1e-9 fps", Source::Datagen, 1e-9, 0, 0},
    {"norvasrc data generator, 0.01 fps", Source::Datagen, 0.01, 0, 0},
    {"norvasrc data generator, 0.2 fps", Source::Datagen, 0.2, 0, 1},
    {"norvasrc data generator, 30 fps", Source::Datagen, 30.0, 0, 2},
    {"norvamultisrc two pads, 1e-9 fps", Source::Multi, 1e-9, 0, 0},
    {"norvamultisrc two pads, 0.01 fps", Source::Multi, 0.01, 0, 0},
    {"norvamultisrc two pads, 0.2 fps", Source::Multi, 0.2, 0, 1},
    {"norvamultisrc two pads, 30 fps", Source::Multi, 30.0, 0, 2},
    {"norvamultisrc two pads, 30 fps, 1.39 s exposure", Source::MultiSensor, 30.0, kLongestExposureUs, 2},
};

std::string exposureProperties(guint exposureUs) {
    return exposureUs == 0 ? std::string("exposure-auto=true")
                           : "exposure-auto=false exposure-time=" + std::to_string(exposureUs);
}

} // namespace

// The stop comes while the streaming thread waits in the device for a frame that may be years away: the wait ends
// at once, and the state change returns.
GST_START_TEST(test_stop_while_waiting_for_frame) {
    const StopRow &row = kStopRows[__i__];
    Workspace ws;
    plugFor(row.source, ws);
    norva_sim::SetPacedFrameRate(row.fps);
    HangWatchdog watchdog;
    Played p(describe(row.source, exposureProperties(row.exposureUs)));
    watchdog.arm(60, std::string(row.name) + ": the first frames");
    fail_unless(gst_element_set_state(p.pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE);
    p.waitFrames(row.framesFirst);
    // From here no frame comes: a stop that waits for one never ends, and one that ends the wait ends within the
    // watchdog's bound, however slow the machine.
    norva_sim::SetCaptureTimeoutMs(60000);
    norva_sim::SetManualPacedClock(true);
    watchdog.arm(60, std::string(row.name) + ": the streaming thread waiting in the device");
    p.waitInDevice();
    watchdog.arm(30, std::string(row.name) + ": PLAYING -> NULL");
    const gint64 start = g_get_monotonic_time();
    fail_unless(gst_element_set_state(p.pipeline, GST_STATE_NULL) == GST_STATE_CHANGE_SUCCESS);
    const gint64 took = g_get_monotonic_time() - start;
    watchdog.disarm();
    norva_sim::SetManualPacedClock(false);
    norva_sim::SetCaptureTimeoutMs(1000);
    std::printf("%s: stop in %.1f ms\n", row.name, static_cast<double>(took) / 1e3);
    const std::string text = p.error();
    fail_unless(text.empty(), "%s: %s", row.name, text.c_str());
}
GST_END_TEST;

namespace {
const Source kEventSources[] = {Source::Sensor, Source::Multi};
} // namespace

// Paced at one frame in 31 years, the streaming thread waits in the device holding the capture's contexts: an
// upstream event, which the source reads under those contexts, gets them at once, and the thread goes back to its
// wait; the stop after it ends that wait too.
GST_START_TEST(test_event_while_waiting_for_frame) {
    const Source source = kEventSources[__i__];
    const std::string name = source == Source::Multi ? "norvamultisrc" : "norvasrc";
    Workspace ws;
    plugFor(source, ws);
    norva_sim::SetPacedFrameRate(1e-9);
    HangWatchdog watchdog;
    Played p(describe(source, exposureProperties(0)));
    GstElement *src = p.source();
    GstPad *pad = gst_element_get_static_pad(src, source == Source::Multi ? "src_0" : "src");
    fail_unless(pad != nullptr);
    watchdog.arm(60, name + ": the streaming thread waiting in the device");
    fail_unless(gst_element_set_state(p.pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE);
    p.waitInDevice();
    for (int i = 0; i < 3; i++) {
        // The frame is years away: an event that waited for it would never be handled.
        watchdog.arm(30, name + ": an upstream event while the frame is awaited");
        gst_pad_send_event(pad, gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM, gst_structure_new_empty("probe")));
        watchdog.arm(60, name + ": the streaming thread back in its wait");
        p.waitInDevice();
    }
    watchdog.arm(30, name + ": PLAYING -> NULL after the events");
    fail_unless(gst_element_set_state(p.pipeline, GST_STATE_NULL) == GST_STATE_CHANGE_SUCCESS);
    watchdog.disarm();
    const std::string text = p.error();
    fail_unless(text.empty(), "%s: %s", name.c_str(), text.c_str());
    gst_object_unref(pad);
    gst_object_unref(src);
}
GST_END_TEST;

namespace {

/** The OV4689 paced at 30 frames a second with the shortest exposure, playing, its first frame come. */
struct SensorAt30 {
    Workspace ws;
    HangWatchdog watchdog;
    std::unique_ptr<Played> played;
    GstElement *src = nullptr;

    SensorAt30() {
        plugFor(Source::Sensor, ws);
        norva_sim::SetPacedFrameRate(30.0);
        played.reset(new Played(describe(Source::Sensor, exposureProperties(kShortestExposureUs))));
        src = played->source();
        watchdog.arm(60, "the first frame");
        fail_unless(gst_element_set_state(played->pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE);
        played->waitFrames(1);
    }
    ~SensorAt30() {
        gst_object_unref(src);
        played.reset();
    }
};

} // namespace

// Paced 30, the exposure goes from a long one (the longest, 500 ms, 200 ms in turn) to the shortest and back, each
// new one set once a frame came: the frame in progress keeps the length it began with, and the wait for it follows
// that length. Every long frame is over three short ones, the old bound of the wait.
GST_START_TEST(test_exposure_alternations) {
    SensorAt30 at30;
    Played &p = *at30.played;
    GstElement *src = at30.src;
    HangWatchdog &watchdog = at30.watchdog;
    const guint longExposures[] = {kLongestExposureUs, 500000, 200000};
    constexpr int kAlternations = 30;
    for (int i = 0; i < kAlternations; i++) {
        const guint exposure = i % 2 == 0 ? longExposures[(i / 2) % G_N_ELEMENTS(longExposures)] : kShortestExposureUs;
        g_object_set(src, "exposure-time", exposure, nullptr);
        watchdog.arm(30, "a frame after alternation " + std::to_string(i));
        p.waitFrames(p.fewest() + 1);
    }
    watchdog.disarm();
    std::printf("%d alternations, %ld frames\n", kAlternations, p.fewest());
}
GST_END_TEST;

// Paced 30, another thread changes the exposure 1,000 times (longest, shortest and between, and the automatic
// exposure's upper bound) while frames flow: no error, and frames keep coming to the end.
GST_START_TEST(test_property_changes_from_another_thread) {
    SensorAt30 at30;
    Played &p = *at30.played;
    GstElement *src = at30.src;
    HangWatchdog &watchdog = at30.watchdog;
    constexpr int kChanges = 1000;
    std::atomic<int> done{0};
    std::thread changer([&] {
        const guint exposures[] = {kLongestExposureUs, kShortestExposureUs, 500000, 33000, 1000000, 10000};
        for (int i = 0; i < kChanges; i++) {
            if (i % 7 == 6)
                g_object_set(src, "exposure-auto", TRUE, "exposure-auto-max-time", i % 2 == 0 ? 1040000u : 33000u,
                             nullptr);
            else
                g_object_set(src, "exposure-auto", FALSE, "exposure-time", exposures[i % G_N_ELEMENTS(exposures)],
                             nullptr);
            // Every few changes wait for a frame, so that the changes meet frames of every length in progress.
            if (i % 10 == 9)
                p.waitBeyond(p.fewest());
            done.store(i + 1);
        }
    });
    watchdog.arm(600, "1,000 exposure changes with frames flowing");
    while (done.load() < kChanges) {
        const std::string text = errorText(p.bus, 10 * GST_MSECOND);
        fail_unless(text.empty(), "after %d changes: %s", done.load(), text.c_str());
    }
    changer.join();
    watchdog.arm(30, "frames after the changes");
    p.waitFrames(p.fewest() + 2);
    watchdog.disarm();
}
GST_END_TEST;

namespace {
const double kSlowRates[] = {0.2, 0.1};
} // namespace

// norvamultisrc paced slower than a frame every five seconds: a pad that waits for the frame another pad fetches
// waits as long as that fetch, and each pad gets its frames.
GST_START_TEST(test_multisrc_slow_pace) {
    const double fps = kSlowRates[__i__];
    Workspace ws;
    plugFor(Source::Multi, ws);
    norva_sim::SetPacedFrameRate(fps);
    HangWatchdog watchdog;
    Played p(describe(Source::Multi, ""));
    watchdog.arm(static_cast<int>(4 / fps) + 30, "two frames on each pad at " + std::to_string(fps) + " fps");
    fail_unless(gst_element_set_state(p.pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE);
    p.waitFrames(2);
    watchdog.disarm();
    const std::string text = p.error();
    fail_unless(text.empty(), "%s", text.c_str());
}
GST_END_TEST;

namespace {

/** Where in a slot of a paced sensor the stop comes. */
enum class Moment { DuringPass, AfterFrame, WaitingInDevice };

struct SlotStopRow {
    const char *name;
    const char *sensor;
    Moment moment;
};

// The S5K3P9 (16 megapixels) and the IMX477 (12) make the largest frames, whose image model passes take longest.
const SlotStopRow kSlotStopRows[] = {
    {"S5K3P9, during the image model's pass", "S5K3P9", Moment::DuringPass},
    {"S5K3P9, right after a frame", "S5K3P9", Moment::AfterFrame},
    {"S5K3P9, waiting in the device for the next slot", "S5K3P9", Moment::WaitingInDevice},
    {"IMX477, during the image model's pass", "IMX477_0", Moment::DuringPass},
    {"IMX477, right after a frame", "IMX477_0", Moment::AfterFrame},
    {"IMX477, waiting in the device for the next slot", "IMX477_0", Moment::WaitingInDevice},
};

/**
 * The slots' pace. A stop takes a few tens of milliseconds on a quiet machine and over a second on two cores shared
 * with other sanitized tests, so no bound of wall time tells a stop that waits from a slow one: the held pass and the
 * next slot wait until the stop returned, and a stop that waited for either is caught by the watchdog.
 */
constexpr double kSlotPace = 0.5;

/** A pass of the image model held in the device by the test until it lets it go (the watchdog bounds the test). */
struct HeldPass {
    GMutex lock;
    GCond changed;
    bool entered = false;
    bool released = false;
};
HeldPass g_held;

void holdPass(unsigned /*gasket*/) {
    g_mutex_lock(&g_held.lock);
    g_held.entered = true;
    g_cond_broadcast(&g_held.changed);
    while (!g_held.released)
        g_cond_wait(&g_held.changed, &g_held.lock);
    g_mutex_unlock(&g_held.lock);
}

/** Holds the next pass of the image model in the device, and waits until the device is inside it. */
void holdNextPass() {
    g_held.entered = g_held.released = false;
    norva_sim::SetModelPassHook(holdPass);
    g_mutex_lock(&g_held.lock);
    while (!g_held.entered)
        g_cond_wait(&g_held.changed, &g_held.lock);
    g_mutex_unlock(&g_held.lock);
}

/** Lets the held pass go on. */
void releasePass() {
    g_mutex_lock(&g_held.lock);
    g_held.released = true;
    g_cond_broadcast(&g_held.changed);
    g_mutex_unlock(&g_held.lock);
}

} // namespace

// A paced sensor stops without waiting for a frame wherever in its slot the stop comes, also while the image model
// makes a frame: nothing the stop takes is held through the pass, and what the pass writes outlives the teardown.
GST_START_TEST(test_stop_at_moments_of_a_slot) {
    const SlotStopRow &row = kSlotStopRows[__i__];
    Workspace ws;
    fail_unless(plugSensors(row.sensor), "%s", norva_sim::BoardEnvironmentError().c_str());
    norva_sim::SetPacedFrameRate(kSlotPace);
    HangWatchdog watchdog;
    {
        // A scaled output, which the source hands on as it is: the stop does not wait for a copy of a full frame.
        Played p("norvasrc name=src sensor=" + std::string(row.sensor) +
                 " setup-file=" NORVA_REFERENCE_SETUP
                 " ! video/x-raw,format=NV12,width=1280,height=720 ! fakesink async=false sync=false name=sink0");
        watchdog.arm(120, std::string(row.name) + ": the first frame");
        fail_unless(gst_element_set_state(p.pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE);
        p.waitFrames(1);
        if (row.moment == Moment::DuringPass) {
            watchdog.arm(60, std::string(row.name) + ": a pass of the image model");
            holdNextPass();
        } else {
            p.waitFrames(2);
        }
        // From here no slot comes: a stop that waited for the next one would never end.
        norva_sim::SetCaptureTimeoutMs(60000);
        norva_sim::SetManualPacedClock(true);
        if (row.moment == Moment::WaitingInDevice) {
            watchdog.arm(60, std::string(row.name) + ": the streaming thread waiting in the device");
            p.waitInDevice();
        }
        // Within the capture timeout: a stop that waited for the slot would not end by the timeout's error.
        watchdog.arm(30, std::string(row.name) + ": PLAYING -> NULL");
        const gint64 start = g_get_monotonic_time();
        fail_unless(gst_element_set_state(p.pipeline, GST_STATE_NULL) == GST_STATE_CHANGE_SUCCESS);
        const gint64 took = g_get_monotonic_time() - start;
        // The held pass goes on after the teardown, into memory the device must still have.
        releasePass();
        norva_sim::SetModelPassHook(nullptr);
        norva_sim::SetManualPacedClock(false);
        norva_sim::SetCaptureTimeoutMs(1000);
        std::printf("%s: stop in %.1f ms\n", row.name, static_cast<double>(took) / 1e3);
        const std::string text = p.error();
        fail_unless(text.empty(), "%s: %s", row.name, text.c_str());
    }
    // The device is closed: the pass let go meanwhile ends, writing into what the device kept for it.
    watchdog.arm(60, std::string(row.name) + ": the platform reset after the stop");
    norva_sim::ResetPlatform();
    watchdog.disarm();
}
GST_END_TEST;

// A machine slower than the frames makes them late, never missing: the image model's pass over a frame is held far
// past what a wait for a frame nobody makes is given (1.5 s against a capture timeout of 100 ms and three frames of
// 33 ms), and the source waits for it: the frames after it come, and no error is posted, on norvasrc and on both
// pads of norvamultisrc.
GST_START_TEST(test_slow_render_delivers) {
    const Source source = __i__ == 0 ? Source::Sensor : Source::MultiSensor;
    const std::string name = __i__ == 0 ? "norvasrc" : "norvamultisrc";
    Workspace ws;
    plugFor(source, ws);
    HangWatchdog watchdog;
    norva_sim::SetPacedFrameRate(30.0);
    {
        Played p(describe(source, exposureProperties(0)));
        watchdog.arm(120, name + ": the first frames");
        fail_unless(gst_element_set_state(p.pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE);
        p.waitFrames(2);
        norva_sim::SetCaptureTimeoutMs(100);
        watchdog.arm(60, name + ": a pass of the image model");
        holdNextPass();
        norva_sim::SetModelPassHook(nullptr); // the one pass only
        const long seen = p.fewest();
        g_usleep(1500 * G_TIME_SPAN_MILLISECOND);
        releasePass();
        watchdog.arm(60, name + ": the frames after the held one");
        p.waitFrames(seen + 2);
        const std::string text = p.error();
        fail_unless(text.empty(), "%s: %s", name.c_str(), text.c_str());
        watchdog.arm(60, name + ": PLAYING -> NULL");
    }
    watchdog.disarm();
    norva_sim::SetCaptureTimeoutMs(1000);
}
GST_END_TEST;

namespace {

/** The descriptors the process has open, each as what it leads to ("/dev/...", "anon_inode:[eventfd]"...). */
std::vector<std::string> openDescriptors() {
    std::vector<std::string> open;
    if (DIR *dir = opendir("/proc/self/fd")) {
        const int own = dirfd(dir);
        while (const dirent *entry = readdir(dir)) {
            if (entry->d_name[0] == '.' || atoi(entry->d_name) == own)
                continue;
            char target[256] = {};
            const std::string path = std::string("/proc/self/fd/") + entry->d_name;
            if (readlink(path.c_str(), target, sizeof(target) - 1) < 0)
                continue; // closed meanwhile
            open.push_back(target);
        }
        closedir(dir);
    }
    std::sort(open.begin(), open.end());
    return open;
}

/** What `now` has open that `before` had not, separated by spaces. */
std::string openedSince(const std::vector<std::string> &before, const std::vector<std::string> &now) {
    std::vector<std::string> more;
    std::set_difference(now.begin(), now.end(), before.begin(), before.end(), std::back_inserter(more));
    std::string text;
    for (const std::string &each : more)
        text += " " + each;
    return text;
}

/**
 * What is still open that `before` had not, once the simulated device let go of it: a pass of its image model still
 * under way when the stop returned keeps the memory it writes (and the capture buffers it imported) until it ends,
 * which a loaded machine delays. Waits up to 30 s; empty when all went.
 */
std::string leftOpen(const std::vector<std::string> &before) {
    const gint64 deadline = g_get_monotonic_time() + 30 * G_TIME_SPAN_SECOND;
    std::string more = openedSince(before, openDescriptors());
    while (!more.empty() && g_get_monotonic_time() < deadline) {
        g_usleep(10000);
        more = openedSince(before, openDescriptors());
    }
    return more;
}

} // namespace

// A trigger the device refuses ends the stream with "Cannot capture a frame."; the stop to NULL then gives back all
// the camera held: the process has the descriptors it had before the start, after the next start and stop too, and
// once the pipeline is freed nothing keeps the element (its last reference is the test's).
GST_START_TEST(test_failed_trigger_releases_the_device) {
    const struct {
        const char *name;
        Source source;
    } rows[] = {{"norvasrc sensor", Source::Sensor},
                {"norvasrc data generator", Source::Datagen},
                {"norvamultisrc sensor", Source::MultiSensor},
                {"norvamultisrc data generator", Source::Multi}};
    const auto &row = rows[__i__];
    Workspace ws;
    plugFor(row.source, ws);
    HangWatchdog watchdog;
    const std::string description = describe(row.source, exposureProperties(10000));
    const auto play = [&](Played &p, const char *what) {
        watchdog.arm(60, std::string(row.name) + ": " + what);
        fail_unless(gst_element_set_state(p.pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE);
        p.waitFrames(p.fewest() + 1);
    };
    const auto stop = [&](Played &p, const char *what) {
        watchdog.arm(60, std::string(row.name) + ": " + what);
        fail_unless_equals_int(gst_element_set_state(p.pipeline, GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
    };
    const std::vector<std::string> before = openDescriptors();
    GstElement *src = nullptr;
    {
        Played p(description);
        src = p.source();
        const std::vector<std::string> withPipeline = openDescriptors(); // its bus's too
        play(p, "the start whose trigger fails");
        norva_sim::InjectCommandFault(CI_CAPTURE_TRIGGER, -EIO);
        watchdog.arm(60, std::string(row.name) + ": the failed trigger");
        // The error is read once the stop has joined the streaming thread that posted it: the message's last
        // reference is then this thread's, and nothing of it is freed by a thread the sanitizers cannot see synchronize
        // with this one (GStreamer's references count in code they do not instrument).
        GstMessage *failure = gst_bus_timed_pop_filtered(p.bus, 30 * GST_SECOND, GST_MESSAGE_ERROR);
        stop(p, "the stop after the failure");
        fail_unless(failure != nullptr, "%s: no error within 30 s", row.name);
        GError *error = nullptr;
        gst_message_parse_error(failure, &error, nullptr);
        const std::string text = error->message;
        g_error_free(error);
        gst_message_unref(failure);
        fail_unless(text.find("Cannot capture a frame.") != std::string::npos, "%s: %s", row.name, text.c_str());
        std::string more = leftOpen(withPipeline);
        fail_unless(more.empty(), "%s: open after the stop:%s", row.name, more.c_str());
        gst_bus_set_flushing(p.bus, TRUE);
        gst_bus_set_flushing(p.bus, FALSE);
        play(p, "a start after the failure");
        stop(p, "its stop");
        more = leftOpen(withPipeline);
        fail_unless(more.empty(), "%s: open after the next start and stop:%s", row.name, more.c_str());
    }
    watchdog.disarm();
    const std::string more = leftOpen(before);
    fail_unless(more.empty(), "%s: open once the pipeline is freed:%s", row.name, more.c_str());
    fail_unless(GST_OBJECT_REFCOUNT_VALUE(src) == 1, "%s: %d references to the element besides the test's", row.name,
                GST_OBJECT_REFCOUNT_VALUE(src) - 1);
    gst_object_unref(src);
}
GST_END_TEST;

static Suite *norvasrc_stop_suite(void) {
    gst_plugin_norvasrc_register();
    Suite *s = suite_create("norvasrc_stop");
    TCase *tc = tcase_create("general");
    tcase_set_timeout(tc, 900);
    suite_add_tcase(s, tc);
    tcase_add_loop_test(tc, test_stop_while_waiting_for_frame, 0, G_N_ELEMENTS(kStopRows));
    tcase_add_loop_test(tc, test_event_while_waiting_for_frame, 0, G_N_ELEMENTS(kEventSources));
    tcase_add_test(tc, test_exposure_alternations);
    tcase_add_test(tc, test_property_changes_from_another_thread);
    tcase_add_loop_test(tc, test_multisrc_slow_pace, 0, G_N_ELEMENTS(kSlowRates));
    tcase_add_loop_test(tc, test_stop_at_moments_of_a_slot, 0, G_N_ELEMENTS(kSlotStopRows));
    tcase_add_loop_test(tc, test_slow_render_delivers, 0, 2);
    tcase_add_loop_test(tc, test_failed_trigger_releases_the_device, 0, 4);
    return s;
}

GST_CHECK_MAIN(norvasrc_stop)
