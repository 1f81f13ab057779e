// A frame's time as the element stamps it: at its capture on the sensor's clock, carried into the running time by the
// offset measured at the start, whatever the frames before it lasted: over ten minutes of a paced sensor whose
// exposure and light step both ways (on the test's own clocks: the device's paced clock and the pipeline's test clock
// move together by the test's steps, so that ten minutes cost seconds); after a flushing seek of norvasrc or of a
// branch of norvamultisrc, the next frame at once, no frame begun before the seek, each stamped at its capture; on
// demand, a consumer that takes frames as fast as it can gets none stamped ahead of the running time.
#include "support/hang_watchdog.h"
#include "norvasrc_board.h"
#include "norvasrc_workspace.h"
#include "paced_frames.h"

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <vector>

#include <gst/check/gstharness.h>

#include "platform/sim_capture.h"
#include "platform/sim_isp.h"
#include "platform/sim_world.h"
#include "sys/sys_seam.h"

extern "C" void gst_plugin_norvasrc_register(void);

using namespace norvasrc_test;

namespace {

constexpr GstClockTime kMs = GST_MSECOND;
/**
 * How far a frame's stamp may lie from its capture as a test reads the clocks: the element's measure of the offset
 * and the test's reads, each off by part of a spread a busy machine widens; well under a frame of 30 per second.
 */
constexpr GstClockTime kCaptureTolerance = 10 * kMs;

/** What a buffer says of its time. */
struct Stamp {
    GstClockTime pts = 0, duration = 0, captured = 0; /**< captured: the frame's end on the device's clock */
    guint64 offset = 0;
};

Stamp stampOf(GstBuffer *buffer) {
    return Stamp{GST_BUFFER_PTS(buffer), GST_BUFFER_DURATION(buffer), captureTime(buffer), GST_BUFFER_OFFSET(buffer)};
}

/**
 * The running time of `element` and the device's clock at that moment, the closest of a few reads: a thread kept from
 * its core between them reads the two clocks apart. Returns how far apart the device's reads lay.
 */
GstClockTime readClocks(GstElement *element, GstClockTime *run, GstClockTime *device) {
    GstClockTime spread = GST_CLOCK_TIME_NONE;
    for (int i = 0; i < 8 && spread > 100 * GST_USECOND; ++i) {
        const GstClockTime before = SEAM_DeviceClockNs();
        const GstClockTime now = gst_element_get_current_running_time(element);
        const GstClockTime after = SEAM_DeviceClockNs();
        if (after - before < spread) {
            spread = after - before;
            *run = now;
            *device = before + spread / 2;
        }
    }
    return spread;
}

/** The stamps of buffers as a probe or a callback sees them, on whatever thread. */
struct Stamps {
    GMutex lock;
    std::vector<Stamp> seen;
    std::vector<GstClockTime> runs;    /**< the running time when each was seen */
    std::vector<GstClockTime> devices; /**< the device's clock then, read around the running time */
    size_t flushed = 0;                /**< how many were seen when the last flush ended */
    GstElement *element = nullptr;
    Stamps() { g_mutex_init(&lock); }
    ~Stamps() { g_mutex_clear(&lock); }
    void add(GstBuffer *buffer) {
        GstClockTime run = 0, device = 0;
        if (element != nullptr)
            readClocks(element, &run, &device);
        g_mutex_lock(&lock);
        seen.push_back(stampOf(buffer));
        runs.push_back(run);
        devices.push_back(device);
        g_mutex_unlock(&lock);
    }
    void flushEnded() {
        g_mutex_lock(&lock);
        flushed = seen.size();
        g_mutex_unlock(&lock);
    }
    size_t count() {
        g_mutex_lock(&lock);
        const size_t n = seen.size();
        g_mutex_unlock(&lock);
        return n;
    }
    static GstPadProbeReturn probe(GstPad *, GstPadProbeInfo *info, gpointer data) {
        static_cast<Stamps *>(data)->add(GST_PAD_PROBE_INFO_BUFFER(info));
        return GST_PAD_PROBE_OK;
    }
};

/** A buffer's pts + duration never passes the next pts. */
void checkNoOverlap(const char *name, const std::vector<Stamp> &seen) {
    for (size_t i = 1; i < seen.size(); ++i)
        fail_unless(seen[i - 1].pts + seen[i - 1].duration <= seen[i].pts,
                    "%s: buffer %zu ends at %" G_GUINT64_FORMAT ", after the next begins at %" G_GUINT64_FORMAT, name,
                    i - 1, seen[i - 1].pts + seen[i - 1].duration, seen[i].pts);
}

/** The board with `sensor` plugged, or the data generator's parameters into `ws` (`sensor` null). */
void boardFor(Workspace &ws, const char *sensor) {
    if (sensor != nullptr)
        fail_unless(plugSensors(sensor), "%s", norva_sim::BoardEnvironmentError().c_str());
    else
        ws.writeParams("-CT0_nBuffers 4");
}

/** What a paced run changes, and how. */
enum class Step { Exposure, Light };

struct PacedRow {
    const char *name;
    const char *sensor; /**< null: the data generator */
    guint mode;
    Step step;
    guint lowUs, highUs; /**< the exposures stepped between (Step::Exposure) */
};

// The smallest modes; the AR330's frame at 120 ms exposure lasts 120 ms, at 8 ms its mode's 33 ms.
const PacedRow kPacedRows[] = {
    {"AR330 exposure", "AR330", 0, Step::Exposure, 8000, 120000},
    {"OV4689_0 light", "OV4689_0", 33, Step::Light, 0, 0},
    {"data generator exposure", nullptr, 0, Step::Exposure, 1000, 30000},
};

constexpr GstClockTime kRunLength = 600 * GST_SECOND;
/** Between steps the clocks leap this far at a time: the device misses the frames between. */
constexpr GstClockTime kLeap = 10 * GST_SECOND;

} // namespace

// Ten minutes paced at 30 frames a second, on the test's clocks: every frame's pts lies within 1 ms of its capture
// (its beginning on the sensor's clock carried by the offset between the clocks), across exposure or light steps up
// and down, after frames longer than the next, and after missed frames; and pts + duration never passes the next pts.
GST_START_TEST(test_paced_run_stamped_at_capture) {
    const PacedRow &row = kPacedRows[__i__];
    Workspace ws;
    boardFor(ws, row.sensor);
    norva_sim::SetLightLevel(0.03);
    norva_sim::SetPacedFrameRate(30.0);
    norva_sim::SetManualPacedClock(true);
    norva_sim::SetCaptureTimeoutMs(600000); // frames come when the test moves the clock
    HangWatchdog watchdog;
    Stamps stamps;
    std::vector<Stamp> seen;
    GstClockTime offset = 0;
    {
        GstBus *bus = nullptr;
        GstElement *src = makeSource(&bus);
        g_object_set(src, "use-dmabuf", FALSE, nullptr);
        if (row.step == Step::Exposure)
            g_object_set(src, "exposure-auto", FALSE, "exposure-time", row.highUs, nullptr);
        if (row.sensor != nullptr)
            g_object_set(src, "sensor", row.sensor, "sensor-mode", row.mode, "setup-file", NORVA_REFERENCE_SETUP,
                         nullptr);
        GstHarness *h = playProbed(src, Stamps::probe, &stamps);
        GstClockTime harnessTime = 0;
        // Both clocks by the same step: the running time first, while the element waits in the device for a frame
        // that the device's clock standing still keeps from coming.
        const auto advance = [&](GstClockTime by) {
            harnessTime += by;
            fail_unless(gst_harness_set_time(h, harnessTime));
            norva_sim::AdvancePacedClock(by);
        };
        // The buffers go as they come; an error ends the case.
        const auto drain = [&]() {
            while (GstBuffer *buffer = gst_harness_try_pull(h))
                gst_buffer_unref(buffer);
            const std::string error = errorText(bus);
            fail_unless(error.empty(), "%s: %s", row.name, error.c_str());
        };
        const auto frameByFrame = [&](size_t n) {
            const size_t target = stamps.count() + n;
            while (stamps.count() < target) {
                drain();
                const uint64_t room = roomToMove(GST_SECOND / 30 / 8);
                if (room != 0)
                    advance(room);
                g_usleep(200);
            }
        };
        const auto leap = [&]() {
            // Only while the element waits for a frame: else a frame already due would come at the new time.
            const size_t before = stamps.count();
            while (norva_sim::WaitingAcquires() == 0) {
                drain();
                g_usleep(200);
            }
            advance(kLeap);
            frameByFrame(stamps.count() > before ? 1 : 2);
        };
        watchdog.arm(120, std::string(row.name) + ": the first frames");
        frameByFrame(3);
        bool high = true;
        int steps = 0;
        while (harnessTime < kRunLength) {
            watchdog.arm(120, std::string(row.name) + ": a leap");
            leap();
            if (harnessTime / (60 * GST_SECOND) == static_cast<GstClockTime>(steps))
                continue;
            // A step a minute, the other way each time, and the frames around it one after the other.
            ++steps;
            high = !high;
            if (row.step == Step::Exposure)
                g_object_set(src, "exposure-time", high ? row.highUs : row.lowUs, nullptr);
            else
                norva_sim::SetLightLevel(high ? 0.03 : 1.0);
            watchdog.arm(120, std::string(row.name) + ": the frames of a step");
            frameByFrame(12);
        }
        watchdog.disarm();
        const std::string error = errorText(bus);
        fail_unless(error.empty(), "%s: %s", row.name, error.c_str());
        // The clocks stand: the running time less the device's clock is the offset every frame was carried by.
        offset = gst_element_get_current_running_time(src) - norva_sim::PacedClockNow();
        gst_harness_teardown(h);
        gst_element_set_bus(src, nullptr);
        gst_object_unref(bus);
        gst_object_unref(src);
        seen = stamps.seen;
    }
    norva_sim::SetCaptureTimeoutMs(1000);
    norva_sim::SetManualPacedClock(false);
    norva_sim::SetPacedFrameRate(0);
    norva_sim::SetLightLevel(0.1);

    GstClockTime shortest = G_MAXUINT64, longest = 0;
    guint64 gaps = 0;
    for (size_t i = 0; i < seen.size(); ++i) {
        const Stamp &s = seen[i];
        shortest = std::min(shortest, s.duration);
        longest = std::max(longest, s.duration);
        gaps += i > 0 && s.offset > seen[i - 1].offset + 1 ? 1 : 0;
        const GstClockTime capture = s.captured - s.duration + offset;
        const GstClockTime off = s.pts > capture ? s.pts - capture : capture - s.pts;
        fail_unless(off <= kMs,
                    "%s: frame %zu (offset %" G_GUINT64_FORMAT ") stamped %.3f ms %s its capture, after a frame of "
                    "%.3f ms",
                    row.name, i, s.offset, off / 1e6, s.pts > capture ? "after" : "before",
                    i > 0 ? seen[i - 1].duration / 1e6 : 0.0);
    }
    checkNoOverlap(row.name, seen);
    std::printf("%s: %zu frames over %.0f s, lengths %.1f-%.1f ms, %" G_GUINT64_FORMAT " gaps\n", row.name, seen.size(),
                seen.back().pts / 1e9, shortest / 1e6, longest / 1e6, gaps);
    fail_unless(seen.back().pts >= kRunLength - kLeap, "%s: the run ended at %.1f s", row.name, seen.back().pts / 1e9);
    fail_unless(gaps > 0, "%s: no frames missed", row.name);
    if (row.sensor != nullptr)
        fail_unless(longest > shortest + 10 * kMs, "%s: the frames' lengths did not step", row.name);
}
GST_END_TEST;

/** A sink that syncs each buffer to the clock (the base class's default) and then notes its stamp. */
struct TimesSink {
    GstBaseSink parent;
    Stamps *stamps;
};
struct TimesSinkClass {
    GstBaseSinkClass parent_class;
};
G_DEFINE_TYPE(TimesSink, times_sink, GST_TYPE_BASE_SINK)

static GstFlowReturn times_sink_render(GstBaseSink *sink, GstBuffer *buffer) {
    reinterpret_cast<TimesSink *>(sink)->stamps->add(buffer);
    return GST_FLOW_OK;
}

/** The end of a flush: the buffers after it are those of the new running time. */
static gboolean times_sink_event(GstBaseSink *sink, GstEvent *event) {
    if (GST_EVENT_TYPE(event) == GST_EVENT_FLUSH_STOP)
        reinterpret_cast<TimesSink *>(sink)->stamps->flushEnded();
    return GST_BASE_SINK_CLASS(times_sink_parent_class)->event(sink, event);
}

static void times_sink_class_init(TimesSinkClass *klass) {
    static GstStaticPadTemplate sinkTemplate = GST_STATIC_PAD_TEMPLATE(
        "sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS("video/x-raw, format=NV12, width=320, height=240"));
    gst_element_class_add_static_pad_template(GST_ELEMENT_CLASS(klass), &sinkTemplate);
    gst_element_class_set_static_metadata(GST_ELEMENT_CLASS(klass), "times sink", "Sink", "notes stamps", "tests");
    GST_BASE_SINK_CLASS(klass)->render = times_sink_render;
    GST_BASE_SINK_CLASS(klass)->event = times_sink_event;
}

static void times_sink_init(TimesSink *sink) {
    sink->stamps = nullptr;
    gst_base_sink_set_sync(GST_BASE_SINK(sink), TRUE);
}

namespace {

/** Where a seek of norvamultisrc goes. */
enum class SeekAt {
    Element, /**< the element behind the second pad (a proxy), reached by its name */
    Pad0,    /**< the pad src_0 itself */
    Pad1,    /**< the pad src_1 itself */
};

/** A flushing seek while syncing sinks play: paced or on demand, to norvasrc or to a pad of norvamultisrc. */
struct SeekRow {
    const char *name;
    bool paced;
    /**
     * norvamultisrc with two branches, the seek sent to one of them, as a seek of that branch flushes it: that branch
     * is watched, and the other's frames of the new running time are checked as well.
     */
    bool multi;
    const char *sensor; /**< null: the data generator */
    guint exposureUs;   /**< a manual exposure of the sensor; its frames last at least that long */
    SeekAt at = SeekAt::Element;
    /**
     * The pipeline hands its children the seek's new base time slowly: after the sinks, an element takes 0.3 s over
     * it before the source has it, as a thread kept from its core would.
     */
    bool slowHandOn = false;
};
// The AR330's frames at 120 ms exposure last 120 ms: one is in progress through most of a flush.
const SeekRow kSeekRows[] = {
    {"paced", true, false, nullptr, 0},
    {"on demand", false, false, nullptr, 0},
    {"norvamultisrc, paced", true, true, nullptr, 0},
    {"norvamultisrc, on demand", false, true, nullptr, 0},
    {"AR330 120 ms, paced", true, false, "AR330", 120000},
    {"AR330 120 ms, on demand", false, false, "AR330", 120000},
    {"norvamultisrc, AR330 120 ms, paced", true, true, "AR330", 120000},
    {"norvamultisrc, to src_1, paced", true, true, nullptr, 0, SeekAt::Pad1},
    {"norvamultisrc, to src_0, paced", true, true, nullptr, 0, SeekAt::Pad0},
    {"norvamultisrc, to src_0, on demand", false, true, nullptr, 0, SeekAt::Pad0},
    {"norvamultisrc, to src_0, on demand, new base time handed on slowly", false, true, nullptr, 0, SeekAt::Pad0, true},
    {"norvamultisrc, to src_1, paced, new base time handed on slowly", true, true, nullptr, 0, SeekAt::Pad1, true},
};

/** Flushing seeks in a row, each while the frames of the one before play. */
constexpr int kSeeks = 3;
/** Frames of the new running time looked at after each seek. */
constexpr size_t kFramesAfterSeek = 4;

/**
 * Where the frame began on the device's clock: every frame, paced or on demand, a sensor's or the data generator's,
 * says its end and its length.
 */
GstClockTime beganOnDevice(const Stamp &s) { return s.captured - s.duration; }

/**
 * The branch a seek did not flush streams on in the running time the seek started again: each frame it renders in that
 * time (a running time below `seekRun`, the one the seek came at: the pipeline's new base time reached its sink) began
 * at or after its 0, and is stamped at its capture, not at 0 to fit. Waits up to 10 s for the first.
 */
void checkOtherBranch(const SeekRow &row, int seekNo, Stamps &other, size_t before, GstClockTime seekRun) {
    const gint64 until = g_get_monotonic_time() + 10 * G_TIME_SPAN_SECOND;
    size_t checked = 0;
    for (;;) {
        g_mutex_lock(&other.lock);
        for (size_t i = before; i < other.seen.size(); ++i) {
            // A frame of the old running time rendered as the new base time came is not one of the new time.
            if (other.runs[i] >= seekRun || other.seen[i].pts > other.runs[i] + kCaptureTolerance)
                continue;
            const Stamp &s = other.seen[i];
            const gint64 captured =
                static_cast<gint64>(other.runs[i]) - static_cast<gint64>(other.devices[i] - beganOnDevice(s));
            const gint64 off = static_cast<gint64>(s.pts) - captured;
            fail_unless(captured > -static_cast<gint64>(kCaptureTolerance) &&
                            std::abs(off) < static_cast<gint64>(kCaptureTolerance),
                        "%s: seek %d: the other branch's frame (offset %" G_GUINT64_FORMAT ") is stamped at %.3f ms "
                        "of the new running time, its capture at %.3f ms",
                        row.name, seekNo, s.offset, s.pts / 1e6, captured / 1e6);
            ++checked;
        }
        before = other.seen.size();
        g_mutex_unlock(&other.lock);
        if (checked > 0 || g_get_monotonic_time() >= until)
            break;
        g_usleep(1000);
    }
    fail_unless(checked > 0, "%s: seek %d: the other branch rendered no frame in the new running time", row.name,
                seekNo);
}

/** A bin that takes 0.3 s over a change from PLAYING to PLAYING: that of a new base time the pipeline hands on. */
struct SlowBin {
    GstBin parent;
};
struct SlowBinClass {
    GstBinClass parent_class;
};
G_DEFINE_TYPE(SlowBin, slow_bin, GST_TYPE_BIN)

static GstStateChangeReturn slow_bin_change_state(GstElement *element, GstStateChange transition) {
    if (transition == GST_STATE_CHANGE_PLAYING_TO_PLAYING)
        g_usleep(300000);
    return GST_ELEMENT_CLASS(slow_bin_parent_class)->change_state(element, transition);
}

static void slow_bin_class_init(SlowBinClass *klass) { GST_ELEMENT_CLASS(klass)->change_state = slow_bin_change_state; }

static void slow_bin_init(SlowBin *) {}

/** A sink of the test's TimesSink type noting into `stamps`, in `pipeline`. */
GstElement *addTimesSink(GstElement *pipeline, Stamps *stamps) {
    GstElement *sink = GST_ELEMENT(g_object_new(times_sink_get_type(), nullptr));
    reinterpret_cast<TimesSink *>(sink)->stamps = stamps;
    stamps->element = sink;
    gst_bin_add(GST_BIN(pipeline), sink);
    return sink;
}

/**
 * norvasrc into a TimesSink noting into `first`, or norvamultisrc (`multi`) with two branches into TimesSinks, src_0's
 * noting into `first`, src_1's into `second`; on `sensor` (null: the data generator) with a manual exposure; with
 * `slowHandOn`, a SlowBin the pipeline comes to after the sinks. Set to NULL and dropped with this object.
 */
struct TimesPipeline {
    GstElement *pipeline = nullptr, *src = nullptr;
    TimesPipeline(bool multi, const char *sensor, guint exposureUs, Stamps &first, Stamps &second,
                  bool slowHandOn = false) {
        pipeline = gst_pipeline_new(nullptr);
        const auto setSensor = [&](GstElement *element) {
            if (sensor != nullptr)
                g_object_set(element, "sensor", sensor, "sensor-mode", 0u, "setup-file", NORVA_REFERENCE_SETUP,
                             "exposure-auto", FALSE, "exposure-time", exposureUs, nullptr);
        };
        if (multi) {
            src = gst_element_factory_make("norvamultisrc", nullptr);
            fail_unless(src != nullptr);
            g_object_set(src, "sensor", kDataGenerator, "use-dmabuf", FALSE, "alloc-buffers", 8u, nullptr);
            setSensor(src);
            gst_bin_add(GST_BIN(pipeline), src);
            if (slowHandOn) {
                // A sink inside (unlinked, with no preroll to wait for) makes the pipeline take the bin among its
                // sinks; added before them, it comes to it after them, and to the source after it.
                GstElement *slow = GST_ELEMENT(g_object_new(slow_bin_get_type(), nullptr));
                GstElement *idle = GST_ELEMENT(g_object_new(times_sink_get_type(), nullptr));
                gst_base_sink_set_async_enabled(GST_BASE_SINK(idle), FALSE);
                gst_bin_add(GST_BIN(slow), idle);
                gst_bin_add(GST_BIN(pipeline), slow);
            }
            GstElement *sink0 = addTimesSink(pipeline, &first);
            GstElement *sink1 = addTimesSink(pipeline, &second);
            fail_unless(gst_element_link_pads(src, "src_%u", sink0, "sink"));
            fail_unless(gst_element_link_pads(src, "src_%u", sink1, "sink"));
        } else {
            GstBus *bus = nullptr;
            src = makeSource(&bus);
            g_object_set(src, "use-dmabuf", FALSE, nullptr);
            setSensor(src);
            gst_element_set_bus(src, nullptr);
            gst_object_unref(bus);
            gst_bin_add(GST_BIN(pipeline), src);
            GstElement *sink = addTimesSink(pipeline, &first);
            fail_unless(gst_element_link(src, sink));
        }
    }
    ~TimesPipeline() {
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(pipeline);
    }
    TimesPipeline(const TimesPipeline &) = delete;
    TimesPipeline &operator=(const TimesPipeline &) = delete;
};

} // namespace

// Flushing seeks while a syncing sink plays: the running time starts again at 0 each time, and the next frame comes
// at once. No frame that began before the seek is pushed after it, and none is stamped 0 to fit: each frame of the new
// running time is stamped at its capture (its beginning where the running time and the device's clock put it when it
// is rendered), and pts + duration never passes the next pts.
GST_START_TEST(test_flushing_seek) {
    const SeekRow &row = kSeekRows[__i__];
    const char *name = row.name;
    Workspace ws;
    boardFor(ws, row.sensor);
    if (row.paced)
        norva_sim::SetPacedFrameRate(30.0);
    HangWatchdog watchdog;
    Stamps rendered, other;
    {
        // The seeked branch's sink notes into `rendered`, the other's into `other`.
        const bool first = !row.multi || row.at == SeekAt::Pad0;
        const TimesPipeline rig(row.multi, row.sensor, row.exposureUs, first ? rendered : other,
                                first ? other : rendered, row.slowHandOn);
        GstElement *pipeline = rig.pipeline, *src = rig.src, *seeked = nullptr;
        GstPad *seekedPad = nullptr;
        if (row.multi) {
            GstPad *pad = gst_element_get_static_pad(src, row.at == SeekAt::Pad0 ? "src_0" : "src_1");
            fail_unless(pad != nullptr);
            if (row.at == SeekAt::Element) {
                GstPad *target = gst_ghost_pad_get_target(GST_GHOST_PAD(pad));
                fail_unless(target != nullptr);
                seeked = gst_pad_get_parent_element(target);
                fail_unless(seeked != nullptr);
                gst_object_unref(target);
                gst_object_unref(pad);
            } else {
                seekedPad = pad;
            }
        }
        GstBus *pipelineBus = gst_element_get_bus(pipeline);
        watchdog.arm(60, std::string(name) + ": three seconds of frames");
        fail_unless(gst_element_set_state(pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE);
        while (rendered.count() < 2 || gst_element_get_current_running_time(rendered.element) < 3 * GST_SECOND)
            g_usleep(10000);
        for (int seekNo = 0; seekNo < kSeeks; ++seekNo) {
            // A second of frames of the running time before each seek.
            while (gst_element_get_current_running_time(rendered.element) < GST_SECOND)
                g_usleep(10000);
            const gint64 seekedUs = g_get_monotonic_time();
            const GstClockTime seekedDevice = SEAM_DeviceClockNs();
            GstEvent *seek = gst_event_new_seek(1.0, GST_FORMAT_TIME, GST_SEEK_FLAG_FLUSH, GST_SEEK_TYPE_SET, 0,
                                                GST_SEEK_TYPE_NONE, -1);
            const size_t otherBefore = other.count();
            const GstClockTime seekRun = gst_element_get_current_running_time(rendered.element);
            if (seekedPad != nullptr)
                fail_unless(gst_pad_send_event(seekedPad, seek), "%s: the pad refused the seek", name);
            else
                fail_unless(gst_element_send_event(seeked != nullptr ? seeked : src, seek));
            watchdog.arm(60, std::string(name) + ": the frames after a seek");
            // The frames rendered after the sink's flush ended (the seek ends it before it returns): the next frames.
            g_mutex_lock(&rendered.lock);
            const size_t before = rendered.flushed;
            g_mutex_unlock(&rendered.lock);
            gint64 nextUs = 0;
            size_t next = 0;
            std::vector<size_t> after;
            while (after.size() < kFramesAfterSeek && g_get_monotonic_time() < seekedUs + 10 * G_TIME_SPAN_SECOND) {
                g_mutex_lock(&rendered.lock);
                after.clear();
                for (size_t i = before; i < rendered.seen.size(); ++i)
                    after.push_back(i);
                g_mutex_unlock(&rendered.lock);
                if (nextUs == 0 && !after.empty()) {
                    nextUs = g_get_monotonic_time();
                    next = after.front();
                }
                g_usleep(1000);
            }
            fail_unless(nextUs != 0, "%s: no frame of the new running time within 10 s of the seek", name);
            std::printf("%s: the first frame of the new running time rendered %.3f s after the seek\n", name,
                        (nextUs - seekedUs) / 1e6);
            // A seek ends the fetch's wait: the next frame comes as the device makes it, not after the 5 s the
            // fetch once waited out. Bounded well below that, above what a loaded sanitizer build takes to make
            // both contexts' frames of 120 ms (1.1-1.7 s seen).
            fail_unless(nextUs - seekedUs < 3 * G_TIME_SPAN_SECOND,
                        "%s: the first frame after the seek came %.3f s after it", name, (nextUs - seekedUs) / 1e6);
            fail_unless(after.size() >= kFramesAfterSeek, "%s: %zu frames within 10 s of the seek", name, after.size());
            g_mutex_lock(&rendered.lock);
            const GstClockTime firstPts = rendered.seen[next].pts;
            g_mutex_unlock(&rendered.lock);
            fail_unless(firstPts < GST_SECOND, "%s: the first frame after the seek is stamped %.3f s", name,
                        firstPts / 1e9);
            g_mutex_lock(&rendered.lock);
            std::vector<Stamp> seen;
            for (size_t i : after) {
                const Stamp &s = rendered.seen[i];
                seen.push_back(s);
                const GstClockTime began = beganOnDevice(s);
                fail_unless(began >= seekedDevice,
                            "%s: seek %d: frame %zu after it (offset %" G_GUINT64_FORMAT ", pts %.3f ms) began %.3f "
                            "ms before it",
                            name, seekNo, i - next, s.offset, s.pts / 1e6, (seekedDevice - began) / 1e6);
                // Where the frame began in the new running time, seen by the sink: the running time when it rendered
                // the frame less the device's time since the frame's beginning.
                const gint64 captured =
                    static_cast<gint64>(rendered.runs[i]) - static_cast<gint64>(rendered.devices[i] - began);
                const gint64 off = static_cast<gint64>(s.pts) - captured;
                if (i == next)
                    std::printf("%s: it is stamped %.3f ms from its capture\n", name, off / 1e6);
                fail_unless(std::abs(off) < static_cast<gint64>(kCaptureTolerance),
                            "%s: seek %d: frame %zu after it is stamped at %.3f ms of the running time, its capture "
                            "at %.3f ms",
                            name, seekNo, i - next, s.pts / 1e6, captured / 1e6);
            }
            g_mutex_unlock(&rendered.lock);
            checkNoOverlap(name, seen);
            if (row.multi)
                checkOtherBranch(row, seekNo, other, otherBefore, seekRun);
        }
        watchdog.disarm();
        if (seeked != nullptr)
            gst_object_unref(seeked);
        if (seekedPad != nullptr)
            gst_object_unref(seekedPad);
        gst_element_set_state(pipeline, GST_STATE_NULL);
        const std::string error = errorText(pipelineBus);
        fail_unless(error.empty(), "%s: %s", name, error.c_str());
        gst_object_unref(pipelineBus);
    }
    norva_sim::SetPacedFrameRate(0);
}
GST_END_TEST;

namespace {

/**
 * Where a start to PLAYING comes from: NULL or READY at once, or PAUSED after a dwell, or PAUSED as soon as the
 * capture runs (started: as after READY at once when the capture starts before the play, but each time).
 */
enum class From { Null, Ready, PausedDwell, PausedCaptureRunning };

/** Whether a simulated capture has started on the device (its first shots may wait for the play). */
bool captureRunning() {
    for (int id = 0; id < 16; ++id) {
        norva_sim::SimCaptureView view;
        if (norva_sim::GetSimCapture(id, &view) && view.started)
            return true;
    }
    return false;
}

/** A start to PLAYING while syncing sinks wait: paced or on demand, norvasrc or each pad of norvamultisrc. */
struct StartRow {
    const char *name;
    From from;
    gint64 dwellUs; /**< how long the pipeline stays PAUSED first (From::PausedDwell) */
    bool paced;
    bool multi;         /**< norvamultisrc, both branches watched */
    const char *sensor; /**< null: the data generator */
    guint exposureUs;
};
// On demand the device begins a frame at its enqueue: one enqueued at the start while the pipeline is not playing yet
// would begin before the play (a frame of 300 ms in progress through it after a dwell of 0.2 s). Paced, the device
// makes frames through a dwell and one is in progress at the play.
const StartRow kStartRows[] = {
    {"AR330 33 ms on demand, PAUSED 0.2 s", From::PausedDwell, 200000, false, false, "AR330", 33000},
    {"AR330 300 ms on demand, PAUSED 0.2 s", From::PausedDwell, 200000, false, false, "AR330", 300000},
    {"AR330 33 ms on demand, from READY", From::Ready, 0, false, false, "AR330", 33000},
    {"AR330 33 ms on demand, from NULL", From::Null, 0, false, false, "AR330", 33000},
    {"data generator on demand, PAUSED 0.2 s", From::PausedDwell, 200000, false, false, nullptr, 0},
    {"data generator paced, PAUSED 0.6 s", From::PausedDwell, 600000, true, false, nullptr, 0},
    {"AR330 33 ms paced, PAUSED 0.6 s", From::PausedDwell, 600000, true, false, "AR330", 33000},
    {"data generator paced, from READY", From::Ready, 0, true, false, nullptr, 0},
    {"norvamultisrc, AR330 33 ms on demand, PAUSED 0.2 s", From::PausedDwell, 200000, false, true, "AR330", 33000},
    {"norvamultisrc, data generator on demand, from READY", From::Ready, 0, false, true, nullptr, 0},
    {"norvamultisrc, data generator paced, PAUSED 0.6 s", From::PausedDwell, 600000, true, true, nullptr, 0},
    {"norvamultisrc, data generator paced, from NULL", From::Null, 0, true, true, nullptr, 0},
    {"AR330 33 ms on demand, PAUSED while the capture runs", From::PausedCaptureRunning, 0, false, false, "AR330",
     33000},
    {"data generator paced, PAUSED while the capture runs", From::PausedCaptureRunning, 0, true, false, nullptr, 0},
    {"norvamultisrc, AR330 33 ms on demand, PAUSED while the capture runs", From::PausedCaptureRunning, 0, false, true,
     "AR330", 33000},
};

/** Frames of the play looked at on each watched sink. */
constexpr size_t kFramesAfterStart = 4;

} // namespace

// A start to PLAYING from NULL, from READY, or after a dwell in PAUSED: no frame begun before the play is pushed, on
// norvasrc or on either pad of norvamultisrc (neither one the device made during the dwell nor one in progress at the
// play), none is stamped 0 to fit, and pts + duration never passes the next pts from the first frame on.
GST_START_TEST(test_first_frames_of_a_start) {
    const StartRow &row = kStartRows[__i__];
    const char *name = row.name;
    Workspace ws;
    boardFor(ws, row.sensor);
    norva_sim::SetPacedFrameRate(row.paced ? 30.0 : 0);
    HangWatchdog watchdog;
    Stamps watched, other;
    {
        const TimesPipeline rig(row.multi, row.sensor, row.exposureUs, watched, other);
        GstBus *bus = gst_element_get_bus(rig.pipeline);
        watchdog.arm(60, std::string(name) + ": the way to PLAYING");
        if (row.from != From::Null) {
            const GstState first = row.from == From::Ready ? GST_STATE_READY : GST_STATE_PAUSED;
            fail_unless(gst_element_set_state(rig.pipeline, first) != GST_STATE_CHANGE_FAILURE);
            fail_unless(gst_element_get_state(rig.pipeline, nullptr, nullptr, GST_CLOCK_TIME_NONE) !=
                        GST_STATE_CHANGE_FAILURE);
        }
        while (row.from == From::PausedCaptureRunning && !captureRunning())
            g_usleep(100);
        if (row.from == From::PausedDwell) {
            // The dwell's length is the case: the pipeline stays PAUSED until that much time has gone by.
            const gint64 until = g_get_monotonic_time() + row.dwellUs;
            while (g_get_monotonic_time() < until)
                g_usleep(static_cast<gulong>(until - g_get_monotonic_time()));
        }
        fail_unless(gst_element_set_state(rig.pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE);
        fail_unless(gst_element_get_state(rig.pipeline, nullptr, nullptr, GST_CLOCK_TIME_NONE) !=
                    GST_STATE_CHANGE_FAILURE);
        // Where the running time's 0 lies on the device's clock, within half the reads' spread: the play. A frame
        // begun before it began before the pipeline played.
        GstClockTime run = 0, device = 0;
        const GstClockTime spread = readClocks(rig.pipeline, &run, &device);
        const GstClockTime played = device - run;
        const GstClockTime tolerance = spread / 2 + 50 * GST_USECOND;
        watchdog.arm(60, std::string(name) + ": the first frames");
        Stamps *const sinks[] = {&watched, row.multi ? &other : nullptr};
        for (Stamps *stamps : sinks) {
            while (stamps != nullptr && stamps->count() < kFramesAfterStart) {
                const std::string error = errorText(bus);
                fail_unless(error.empty(), "%s: %s", name, error.c_str());
                g_usleep(1000);
            }
        }
        watchdog.disarm();
        for (int branch = 0; branch < (row.multi ? 2 : 1); ++branch) {
            Stamps &stamps = *sinks[branch];
            g_mutex_lock(&stamps.lock);
            const std::vector<Stamp> seen(stamps.seen.begin(), stamps.seen.begin() + kFramesAfterStart);
            g_mutex_unlock(&stamps.lock);
            for (size_t i = 0; i < seen.size(); ++i) {
                const GstClockTime began = beganOnDevice(seen[i]);
                fail_unless(began + tolerance >= played,
                            "%s: branch %d: frame %zu (offset %" G_GUINT64_FORMAT ", pts %.3f ms, duration %.3f "
                            "ms) began %.3f ms before the play",
                            name, branch, i, seen[i].offset, seen[i].pts / 1e6, seen[i].duration / 1e6,
                            (static_cast<double>(played) - static_cast<double>(began)) / 1e6);
            }
            checkNoOverlap((std::string(name) + ", branch " + std::to_string(branch)).c_str(), seen);
            // On demand the device begins no frame before the play, so none is left out: the start's first frame
            // is the first pushed.
            if (!row.paced && !row.multi)
                fail_unless(seen[0].offset == 0, "%s: the first frame pushed has offset %" G_GUINT64_FORMAT, name,
                            seen[0].offset);
        }
        gst_element_set_state(rig.pipeline, GST_STATE_NULL);
        const std::string error = errorText(bus);
        fail_unless(error.empty(), "%s: %s", name, error.c_str());
        gst_object_unref(bus);
    }
    norva_sim::SetPacedFrameRate(0);
}
GST_END_TEST;

// On demand, a consumer that does not sync takes frames as fast as it can: the data generator's and a sensor's frames
// come no faster than the source makes them, none is stamped ahead of the running time, and pts + duration never
// passes the next pts.
GST_START_TEST(test_fast_consumer_on_demand) {
    const struct {
        const char *name;
        const char *sensor;
        guint mode;
    } rows[] = {{"data generator", nullptr, 0}, {"AR330", "AR330", 0}};
    const auto &row = rows[__i__];
    Workspace ws;
    boardFor(ws, row.sensor);
    HangWatchdog watchdog;
    std::vector<Stamp> seen;
    std::vector<GstClockTime> runs;
    {
        GstBus *bus = nullptr;
        GstElement *src = makeSource(&bus);
        g_object_set(src, "use-dmabuf", FALSE, nullptr);
        if (row.sensor != nullptr)
            g_object_set(src, "sensor", row.sensor, "sensor-mode", row.mode, "setup-file", NORVA_REFERENCE_SETUP,
                         "exposure-auto", FALSE, "exposure-time", 50000u, nullptr);
        GstHarness *h = gst_harness_new_with_element(src, nullptr, "src");
        gst_harness_set_sink_caps_str(h, "video/x-raw, format=NV12, width=320, height=180");
        gst_harness_use_systemclock(h);
        gst_harness_play(h);
        watchdog.arm(120, std::string(row.name) + ": frames as fast as they come");
        for (int i = 0; i < 45; ++i) {
            GstBuffer *buffer = pullOrError(h, bus);
            fail_unless(buffer != nullptr, "%s: %s", row.name, errorText(bus).c_str());
            runs.push_back(gst_element_get_current_running_time(src));
            seen.push_back(stampOf(buffer));
            gst_buffer_unref(buffer);
        }
        watchdog.disarm();
        gst_harness_teardown(h);
        gst_element_set_bus(src, nullptr);
        gst_object_unref(bus);
        gst_object_unref(src);
    }
    GstClockTime ahead = 0;
    for (size_t i = 0; i < seen.size(); ++i)
        ahead = std::max(ahead, seen[i].pts > runs[i] ? seen[i].pts - runs[i] : 0);
    fail_unless(ahead == 0, "%s: a buffer stamped %.3f ms ahead of the running time", row.name, ahead / 1e6);
    checkNoOverlap(row.name, seen);
}
GST_END_TEST;

namespace {

/** The seeking query's answer from `pad`, or from `element` when `pad` is null: answered, and whether seekable. */
struct SeekingAnswer {
    bool answered = false;
    gboolean seekable = FALSE;
};

SeekingAnswer askSeeking(GstElement *element, GstPad *pad) {
    GstQuery *query = gst_query_new_seeking(GST_FORMAT_TIME);
    SeekingAnswer answer;
    answer.answered = pad != nullptr ? gst_pad_query(pad, query) : gst_element_query(element, query);
    if (answer.answered)
        gst_query_parse_seeking(query, nullptr, &answer.seekable, nullptr, nullptr);
    gst_query_unref(query);
    return answer;
}

} // namespace

// The seeking query says what the element takes: not seekable, as a live source answers, asked of the pipeline, of the
// element and of each of its pads; the flushing seek to 0 is taken all the same, a seek to any other position is not,
// and the frames go on after it as before.
GST_START_TEST(test_seeking_query_says_what_is_taken) {
    const struct {
        const char *name;
        bool multi;
    } rows[] = {{"norvasrc", false}, {"norvamultisrc", true}};
    const auto &row = rows[__i__];
    Workspace ws;
    boardFor(ws, nullptr);
    HangWatchdog watchdog;
    Stamps first, second;
    {
        const TimesPipeline rig(row.multi, nullptr, 0, first, second);
        GstBus *bus = gst_element_get_bus(rig.pipeline);
        watchdog.arm(60, std::string(row.name) + ": a first frame");
        fail_unless(gst_element_set_state(rig.pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE);
        while (first.count() < 1) {
            NORVA_FAIL_IF_ERROR(bus);
            g_usleep(10000);
        }
        watchdog.arm(60, std::string(row.name) + ": the queries and seeks");
        std::vector<std::pair<std::string, SeekingAnswer>> answers = {
            {"the pipeline", askSeeking(rig.pipeline, nullptr)}, {"the element", askSeeking(rig.src, nullptr)}};
        for (const char *name : {"src", "src_0", "src_1"}) {
            GstPad *pad = gst_element_get_static_pad(rig.src, name);
            if (pad == nullptr)
                continue;
            answers.emplace_back(std::string("pad ") + name, askSeeking(nullptr, pad));
            gst_object_unref(pad);
        }
        for (const auto &asked : answers) {
            fail_unless(asked.second.answered, "%s: %s left the seeking query unanswered", row.name,
                        asked.first.c_str());
            fail_if(asked.second.seekable, "%s: %s answered seekable", row.name, asked.first.c_str());
        }
        const auto seekTo = [&](GstElement *target, GstClockTime position) {
            return gst_element_send_event(target,
                                          gst_event_new_seek(1.0, GST_FORMAT_TIME, GST_SEEK_FLAG_FLUSH,
                                                             GST_SEEK_TYPE_SET, position, GST_SEEK_TYPE_NONE, -1));
        };
        // Sent to the pipeline, the seek reaches the element by its pads; sent to the element, by its own send_event.
        const std::pair<const char *, GstElement *> targets[] = {{"the pipeline", rig.pipeline},
                                                                 {"the element", rig.src}};
        for (const auto &target : targets) {
            fail_if(seekTo(target.second, GST_SECOND), "%s: a flushing seek to 1 s sent to %s was taken", row.name,
                    target.first);
            // The refused seek leaves the stream as it was: frames go on in their segment (the check library fails a
            // buffer pushed without one as a critical warning).
            const size_t seen = first.count();
            while (first.count() < seen + 2) {
                NORVA_FAIL_IF_ERROR(bus);
                g_usleep(10000);
            }
            fail_unless(seekTo(target.second, 0), "%s: the flushing seek to 0 sent to %s was refused", row.name,
                        target.first);
        }
        // In READY the base class would keep a seek for the next start and answer it taken.
        fail_unless(gst_element_set_state(rig.pipeline, GST_STATE_READY) == GST_STATE_CHANGE_SUCCESS);
        fail_if(seekTo(rig.src, GST_SECOND), "%s: a flushing seek to 1 s sent to the element in READY was taken",
                row.name);
        watchdog.disarm();
        gst_element_set_state(rig.pipeline, GST_STATE_NULL);
        NORVA_FAIL_IF_ERROR(bus);
        gst_object_unref(bus);
    }
}
GST_END_TEST;

static Suite *norvasrc_times_suite(void) {
    gst_plugin_norvasrc_register();
    Suite *s = suite_create("norvasrc_times");
    TCase *tc = tcase_create("general");
    tcase_set_timeout(tc, 300);
    suite_add_tcase(s, tc);
    tcase_add_loop_test(tc, test_paced_run_stamped_at_capture, 0, G_N_ELEMENTS(kPacedRows));
    tcase_add_loop_test(tc, test_flushing_seek, 0, G_N_ELEMENTS(kSeekRows));
    tcase_add_loop_test(tc, test_first_frames_of_a_start, 0, G_N_ELEMENTS(kStartRows));
    tcase_add_loop_test(tc, test_fast_consumer_on_demand, 0, 2);
    tcase_add_loop_test(tc, test_seeking_query_says_what_is_taken, 0, 2);
    return s;
}

GST_CHECK_MAIN(norvasrc_times)
