// norvasrc's frame loop on the data generator of the simulated platform: what each buffer carries (metadata,
// timestamps, corrupted frames), capture restarted after an erroneous frame, the buffer modes (copy, dmabuf
// query and event), two owners sharing one capture, and exposure shared through the shared-memory record.
// The capture context first: the check library defines a macro named fail.
#include "testcontext.h"

#include "answered_latency.h"
#include "handed_record.h"
#include "norvasrc_board.h"
#include "norvasrc_workspace.h"
#include "paced_frames.h"
#include "sensor_record.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gst/allocators/gstdmabuf.h>
#include <gst/check/gstharness.h>
#include <gst/video/video.h>

#include "ci/ci_ioctrl.h"
#include "gstnorvameta.h"
#include "support/hang_watchdog.h"
#include "gstnorvaproxysrc.h"
#include "gstnorvasrc.h"
#include "platform/sim_capture.h"
#include "platform/sim_isp.h"
#include "platform/sim_platform.h"

extern "C" void gst_plugin_norvasrc_register(void);

using namespace norvasrc_test;

namespace {

constexpr const char *kNv12 = "video/x-raw, format=NV12, width=320, height=240";
constexpr const char *kShmName = kSensorRecordName;

/**
 * The folder of the process's rigs. The element reads the parameter file's name once per process, so a case that
 * builds a second rig (another try) must find the file where the first one was.
 */
Workspace &processWorkspace() {
    static Workspace ws{"640", "480"};
    return ws;
}

/** A norvasrc in a harness with the given sink caps; the caller sets properties in `configure` first. */
struct Rig {
    Workspace &ws = processWorkspace();
    GstBus *bus = nullptr;
    GstElement *src = nullptr;
    GstHarness *h = nullptr;

    template <class F>
    Rig(const char *caps, bool systemClock, F configure, const std::string &params = "",
        const std::string &setup = "") {
        ws.writeParams(params);
        Workspace::write(ws.setup, setup.empty() ? "// no settings\n" : setup);
        play(caps, systemClock, configure);
    }
    /** On `sensor` of the default board in `mode`, with the reference setup and no parameter file. */
    template <class F> Rig(const char *caps, const char *sensor, guint mode, F configure) {
        fail_unless(plugSensors(sensor), "%s", norva_sim::BoardEnvironmentError().c_str());
        play(caps, true, [&](GstElement *element) {
            g_object_set(element, "sensor", sensor, "sensor-mode", mode, "setup-file", NORVA_REFERENCE_SETUP, nullptr);
            configure(element);
        });
    }
    ~Rig() {
        gst_harness_teardown(h);
        gst_element_set_bus(src, nullptr);
        gst_object_unref(bus);
        gst_object_unref(src);
    }
    GstBuffer *pull() {
        GstBuffer *buffer = gst_harness_pull(h);
        fail_unless(buffer != nullptr, "no buffer: %s", errorText(bus).c_str());
        return buffer;
    }

private:
    template <class F> void play(const char *caps, bool systemClock, F configure) {
        src = makeSource(&bus);
        g_object_set(src, "use-dmabuf", FALSE, nullptr);
        configure(src);
        h = gst_harness_new_with_element(src, nullptr, "src");
        gst_harness_set_sink_caps_str(h, caps);
        if (systemClock)
            gst_harness_use_systemclock(h);
        gst_harness_play(h);
    }
};

/** The simulated pipeline that captures for the element (the only started one). */
int capturingPipeline() {
    for (int id = 0; id < 16; ++id) {
        norva_sim::SimCaptureView view;
        if (norva_sim::GetSimCapture(id, &view) && view.started)
            return id;
    }
    fail("no pipeline captures");
    return -1;
}

/** The position of the first traced command `nr` at or after `from`, or -1. */
int traced(const std::vector<norva_sim::TraceEntry> &trace, int nr, int from) {
    for (size_t i = static_cast<size_t>(from < 0 ? 0 : from); i < trace.size(); ++i) {
        if (trace[i].nr == nr)
            return static_cast<int>(i);
    }
    return -1;
}

constexpr int kCiReset = 9, kCaptureStart = 20, kCaptureStop = 21;

/** Bound of every wait of these tests for a condition: far beyond what a busy machine needs. */
constexpr gint64 kPatienceUs = 30 * G_TIME_SPAN_SECOND;

/** Waits until `holds` is true of the element's state under its mutex; false when it was not within the bound. */
/** Whether `holds` is true of the element's state under its mutex now. */
template <class F> bool holdsUnderMutex(GstElement *element, F holds) {
    NorvasrcState *state = GST_NORVASRC(element)->state;
    g_mutex_lock(&state->mutex);
    const bool held = holds(*state);
    g_mutex_unlock(&state->mutex);
    return held;
}

template <class F> bool waitUnderMutex(GstElement *element, F holds) {
    const gint64 deadline = g_get_monotonic_time() + kPatienceUs;
    for (;;) {
        if (holdsUnderMutex(element, holds))
            return true;
        if (g_get_monotonic_time() > deadline)
            return false;
        g_usleep(1000);
    }
}

/** As waitUnderMutex, ending early with ReleaseWaitLapsed when the element posted that error; any other fails. */
template <class F> Try waitUnlessLapsed(Rig &rig, F holds, const char *what) {
    const gint64 deadline = g_get_monotonic_time() + kPatienceUs;
    for (;;) {
        if (holdsUnderMutex(rig.src, holds))
            return Try::Done;
        const std::string error = errorText(rig.bus);
        if (releaseWaitLapsed(error))
            return Try::ReleaseWaitLapsed;
        fail_unless(error.empty(), "%s: %s", what, error.c_str());
        fail_unless(g_get_monotonic_time() <= deadline, "%s", what);
        g_usleep(1000);
    }
}

/** The harness's next buffer; null when the element's release wait lapsed meanwhile. Any other error fails. */
GstBuffer *pullUnlessLapsed(Rig &rig) {
    if (GstBuffer *buffer = pullOrError(rig.h, rig.bus))
        return buffer;
    const std::string error = errorText(rig.bus);
    fail_unless(releaseWaitLapsed(error), "no buffer: %s", error.c_str());
    return nullptr;
}

} // namespace

// An erroneous frame reaches downstream flagged corrupted; with "restart-on-error" capture is stopped, the
// driver reset and capture started again, and streaming goes on with automatic exposure as it was.
GST_START_TEST(test_erroneous_frame) {
    const gboolean restart = __i__ == 1;
    Rig rig(kNv12, true,
            [&](GstElement *src) { g_object_set(src, "restart-on-error", restart, "exposure-auto", TRUE, nullptr); });
    gst_buffer_unref(rig.pull());
    norva_sim::SetTraceCapacity(4096);
    norva_sim::ClearTrace();
    norva_sim::InjectFrameError(capturingPipeline(), true);
    bool corrupted = false;
    guint64 offset = 0;
    for (int i = 0; i < 6 && !corrupted; ++i) {
        GstBuffer *buffer = rig.pull();
        corrupted = GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_CORRUPTED);
        offset = GST_BUFFER_OFFSET(buffer);
        gst_buffer_unref(buffer);
    }
    fail_unless(corrupted, "no corrupted buffer after an erroneous frame");
    GstBuffer *next = rig.pull();
    fail_if(GST_BUFFER_FLAG_IS_SET(next, GST_BUFFER_FLAG_CORRUPTED));
    fail_unless_equals_uint64(GST_BUFFER_OFFSET(next), offset + 1);
    gst_buffer_unref(next);

    const std::vector<norva_sim::TraceEntry> trace = norva_sim::Trace();
    const int stop = traced(trace, kCaptureStop, 0);
    const int reset = traced(trace, kCiReset, stop);
    const int start = traced(trace, kCaptureStart, reset);
    if (restart)
        fail_unless(stop >= 0 && reset > stop && start > reset, "stop %d, reset %d, start %d", stop, reset, start);
    else
        fail_unless(stop < 0 && traced(trace, kCiReset, 0) < 0, "capture restarted without being asked to");
    gboolean autoExposure = FALSE;
    g_object_get(rig.src, "exposure-auto", &autoExposure, nullptr);
    fail_unless(autoExposure);
    NORVA_FAIL_IF_ERROR(rig.bus);
}
GST_END_TEST;

// Every buffer carries the video meta of its stream, both reference timestamps of its frame and the control
// results; the histogram only on request.
GST_START_TEST(test_metadata_records) {
    const gboolean histogram = __i__ == 1;
    Rig rig(kNv12, true, [&](GstElement *src) { g_object_set(src, "add-histogram-meta", histogram, nullptr); });
    for (int i = 0; i < 3; ++i) {
        GstBuffer *buffer = rig.pull();
        GstVideoMeta *video = gst_buffer_get_video_meta(buffer);
        fail_unless(video != nullptr);
        fail_unless(video->format == GST_VIDEO_FORMAT_NV12 && video->n_planes == 2);
        fail_unless(video->width == 320 && video->height == 240);
        fail_unless(video->offset[1] >= static_cast<gsize>(video->stride[0]) * 240, "chroma inside the luma plane");

        const char *expected[] = {"timestamp/x-unix-utc", "timestamp/x-norva-stream"};
        gpointer state = nullptr;
        int n = 0;
        while (GstMeta *meta =
                   gst_buffer_iterate_meta_filtered(buffer, &state, GST_REFERENCE_TIMESTAMP_META_API_TYPE)) {
            GstReferenceTimestampMeta *ref = reinterpret_cast<GstReferenceTimestampMeta *>(meta);
            fail_unless(n < 2);
            fail_unless(gst_structure_has_name(gst_caps_get_structure(ref->reference, 0), expected[n]));
            fail_unless_equals_uint64(ref->duration, 33333333);
            ++n;
        }
        fail_unless_equals_int(n, 2);
        fail_unless(gst_buffer_get_meta(buffer, gst_iris_correction_meta_api_get_type()) != nullptr);
        fail_unless(gst_buffer_get_meta(buffer, gst_focus_value_meta_api_get_type()) != nullptr);
        fail_unless(gst_buffer_get_meta(buffer, gst_norva_current_brightness_meta_api_get_type()) != nullptr);
        fail_unless_equals_int(gst_buffer_get_meta(buffer, gst_norva_brightness_hist_meta_api_get_type()) != nullptr,
                               histogram);
        gst_buffer_unref(buffer);
    }
}
GST_END_TEST;

namespace {

struct MemoryKind {
    gboolean dmabuf, mapped;
};
const MemoryKind kMemoryKinds[] = {{FALSE, FALSE}, {TRUE, FALSE}, {TRUE, TRUE}};

} // namespace

// The video meta describes the planes as the device wrote them: with the device's test pattern, every byte read
// through the meta's offsets and strides is the pattern's byte at that plane, column and row. The memory is
// read-only unless it is a mapped dmabuf; dmabuf memory carries the descriptor.
GST_START_TEST(test_planes_as_the_device_wrote_them) {
    const MemoryKind kind = kMemoryKinds[__i__];
    Rig rig(kNv12, true, [&](GstElement *src) {
        norva_sim::RenderDatagenAsTestPattern(true);
        g_object_set(src, "use-dmabuf", kind.dmabuf, "use-mapped-dmabuf", kind.mapped, nullptr);
    });
    for (int n = 0; n < 2; ++n) {
        GstBuffer *buffer = rig.pull();
        GstMemory *memory = gst_buffer_peek_memory(buffer, 0);
        fail_unless_equals_int(gst_is_fd_memory(memory), kind.dmabuf && !kind.mapped);
        fail_unless_equals_int(GST_MEMORY_IS_READONLY(memory), !(kind.dmabuf && kind.mapped));
        GstVideoMeta *meta = gst_buffer_get_video_meta(buffer);
        fail_unless(meta != nullptr && meta->n_planes == 2);
        GstMapInfo map;
        fail_unless(gst_buffer_map(buffer, &map, GST_MAP_READ));
        const guint8 origin = map.data[meta->offset[0]];
        const guint32 rows[2] = {240, 120};
        for (guint plane = 0; plane < 2; ++plane) {
            for (guint32 y : {0u, 1u, rows[plane] / 2, rows[plane] - 1}) {
                for (guint32 x : {0u, 1u, 77u, 319u}) {
                    const gsize at = meta->offset[plane] + static_cast<gsize>(meta->stride[plane]) * y + x;
                    fail_unless(at < map.size);
                    const guint8 expected = static_cast<guint8>(origin + plane * 101u + x * 3u + y * 5u);
                    fail_unless(map.data[at] == expected, "plane %u (%u, %u): %u, expected %u", plane, x, y,
                                map.data[at], expected);
                }
            }
        }
        gst_buffer_unmap(buffer, &map);
        gst_buffer_unref(buffer);
    }
    NORVA_FAIL_IF_ERROR(rig.bus);
}
GST_END_TEST;

// An image setting reaches the context whether the application set it or not: its default replaces the setup
// file's value; a value set holds.
GST_START_TEST(test_image_settings_set_or_not_reach_the_context) {
    const bool set = __i__ == 1;
    Rig rig(
        kNv12, true,
        [&](GstElement *src) {
            if (set)
                g_object_set(src, "sharpness", 0.75f, nullptr);
        },
        "", "SHA_STRENGTH 0.25\n");
    for (int i = 0; i < 2; ++i)
        gst_buffer_unref(rig.pull());
    GstNorvasrc *src = GST_NORVASRC(rig.src);
    GST_OBJECT_LOCK(src);
    const double sharpness = src->state->main_context->getSharpness();
    GST_OBJECT_UNLOCK(src);
    fail_unless(std::fabs(sharpness - (set ? 0.75 : 0.5)) < 1e-6, "sharpness %g", sharpness);
}
GST_END_TEST;

// A manual exposure outside the sensor's limits (0, the default, is below every minimum) reaches the sensor at
// its limit, and programming it on every frame logs nothing: standard error stays empty over several frames.
GST_START_TEST(test_manual_exposure_within_limits_logs_nothing) {
    Rig rig(kNv12, true,
            [](GstElement *src) { g_object_set(src, "exposure-auto", FALSE, "exposure-time", 0u, nullptr); });
    gst_buffer_unref(rig.pull());
    const std::string logged = norvasrc_test::stderrOf([&rig] {
        for (int i = 0; i < 4; ++i)
            gst_buffer_unref(rig.pull());
    });
    fail_unless(logged.empty(), "logged while streaming: %s", logged.c_str());
    GstNorvasrc *src = GST_NORVASRC(rig.src);
    GST_OBJECT_LOCK(src);
    const ISPC::Sensor *sensor = src->state->main_context->getSensor();
    const unsigned long exposure = sensor->getExposure(), minimum = sensor->getMinExposure();
    GST_OBJECT_UNLOCK(src);
    fail_unless(exposure == minimum, "exposure %lu, minimum %lu", exposure, minimum);
}
GST_END_TEST;

// Under the harness's test clock: a frame older than the running time is stamped 0; later ones carry their capture
// by the offset between the clocks measured when the running time first read, never go back and never pass the
// running time; a clock that leaps ahead carries no frame with it (frames are stamped at their capture, not at the
// running time); with do-timestamp the base class stamps the running time itself.
GST_START_TEST(test_timestamps) {
    const gboolean doTimestamp = __i__ == 1;
    Rig rig(kNv12, false, [&](GstElement *src) { gst_base_src_set_do_timestamp(GST_BASE_SRC(src), doTimestamp); });
    // Running time 0: every frame is older than that.
    GstBuffer *initial = rig.pull();
    if (!doTimestamp)
        fail_unless_equals_uint64(GST_BUFFER_PTS(initial), 0);
    gst_buffer_unref(initial);

    const GstClockTime run = 100 * GST_SECOND;
    fail_unless(gst_harness_set_time(rig.h, run));
    // Buffers built before the clock moved are still queued in the harness; with do-timestamp, pulled until one
    // carries the running time. The element's own stamps stay at their frames' capture, far behind the running time
    // the clock leapt to.
    GstClockTime previous = 0;
    for (int i = 0; i < 300 && (doTimestamp ? previous < run : i < 30); ++i) {
        GstBuffer *buffer = rig.pull();
        const GstClockTime pts = GST_BUFFER_PTS(buffer);
        fail_unless(GST_CLOCK_TIME_IS_VALID(pts));
        fail_unless(pts >= previous, "timestamps went back: %" G_GUINT64_FORMAT " after %" G_GUINT64_FORMAT, pts,
                    previous);
        fail_unless(pts <= run, "pts %" G_GUINT64_FORMAT, pts);
        if (doTimestamp)
            fail_unless(pts == 0 || pts == run, "pts %" G_GUINT64_FORMAT, pts);
        else
            fail_unless_equals_uint64(GST_BUFFER_DTS(buffer), pts);
        previous = pts;
        gst_buffer_unref(buffer);
    }
    fail_unless(doTimestamp ? previous == run : previous < run - 60 * GST_SECOND, "last pts %" G_GUINT64_FORMAT,
                previous);
}
GST_END_TEST;

// Paced slower than the sensor's nominal 30 frames a second, the buffers' duration and the latency the element
// answers (less the way to the push it measured) follow the period the frames keep, not the nominal rate, from the first buffer on: the device says how
// long each frame lasted.
GST_START_TEST(test_durations_follow_the_paced_rate) {
    const struct {
        const char *fps;
        GstClockTime period;
    } rates[] = {{"15", 66666666}, {"20", 50000000}, {"2", 500000000}};
    g_setenv("NORVA_SIM_PACED_FPS", rates[__i__].fps, TRUE);
    {
        Rig rig(kNv12, true, [](GstElement *) {});
        for (int i = 0; i < 3; ++i) {
            GstBuffer *buffer = rig.pull();
            fail_unless_equals_uint64(GST_BUFFER_DURATION(buffer), rates[__i__].period);
            gst_buffer_unref(buffer);
            // Beside the way past their end to the push the element measured (a frame is stamped at its beginning).
            const AnsweredLatency latency = answeredLatency(rig.h->sinkpad, GST_NORVASRC(rig.src));
            fail_unless(latency.answered);
            fail_unless_equals_uint64(latency.min - latency.way, rates[__i__].period);
        }
        NORVA_FAIL_IF_ERROR(rig.bus);
    }
    g_unsetenv("NORVA_SIM_PACED_FPS");
}
GST_END_TEST;

/** When each buffer left the element (CLOCK_MONOTONIC, ns), by offset: a pad probe on the streaming thread. */
struct PushTimes {
    GMutex lock;
    std::vector<std::pair<guint64, guint64>> pushed; // offset, time
    PushTimes() { g_mutex_init(&lock); }
    ~PushTimes() { g_mutex_clear(&lock); }
    static GstPadProbeReturn probe(GstPad *, GstPadProbeInfo *info, gpointer data) {
        PushTimes *self = static_cast<PushTimes *>(data);
        const guint64 now = static_cast<guint64>(g_get_monotonic_time()) * 1000u;
        g_mutex_lock(&self->lock);
        self->pushed.emplace_back(GST_BUFFER_OFFSET(GST_PAD_PROBE_INFO_BUFFER(info)), now);
        g_mutex_unlock(&self->lock);
        return GST_PAD_PROBE_OK;
    }
    guint64 of(guint64 offset) {
        g_mutex_lock(&lock);
        guint64 at = G_MAXUINT64;
        for (const auto &p : pushed)
            at = p.first == offset ? p.second : at;
        g_mutex_unlock(&lock);
        return at;
    }
};

// Paced at 30 frames a second: every buffer's pts + duration reaches no further than the next pts (timestamps keep
// the device's spacing exactly, with no jitter from reading two clocks), and after a pause no frame captured (begun)
// before the resume is pushed after it: such frames are dropped, never stamped as new, and the frames missed
// meanwhile are a gap in the offsets.
GST_START_TEST(test_frames_after_a_pause) {
    const struct {
        const char *name;
        gint64 pauseUs; // 0: no pause
    } cases[] = {{"no pause", 0}, {"paused for 6 frames", 200000}, {"paused for 15 frames", 500000}};
    const auto &c = cases[__i__];
    HangWatchdog watchdog;
    g_setenv("NORVA_SIM_PACED_FPS", "30", TRUE);
    {
        Rig rig(kNv12, true, [](GstElement *) {});
        Handed<PushTimes> pushes;
        pushes.probe(rig.src, "src", GST_PAD_PROBE_TYPE_BUFFER, PushTimes::probe);
        struct Seen {
            GstClockTime pts, duration, captured;
            guint64 offset;
        };
        std::vector<Seen> seen;
        const auto pull = [&](int n) {
            for (int i = 0; i < n; ++i) {
                watchdog.arm(10, std::string(c.name) + ": a buffer");
                GstBuffer *buffer = rig.pull();
                seen.push_back(Seen{GST_BUFFER_PTS(buffer), GST_BUFFER_DURATION(buffer), captureTime(buffer),
                                    GST_BUFFER_OFFSET(buffer)});
                gst_buffer_unref(buffer);
            }
        };
        pull(10);
        guint64 resumed = 0;
        if (c.pauseUs > 0) {
            // The pause's length is the case: the element stays PAUSED until the clock has gone that far.
            watchdog.arm(10, std::string(c.name) + ": PAUSED");
            fail_unless(gst_element_set_state(rig.src, GST_STATE_PAUSED) != GST_STATE_CHANGE_FAILURE);
            GMutex lock;
            GCond never;
            g_mutex_init(&lock);
            g_cond_init(&never);
            g_mutex_lock(&lock);
            const gint64 until = g_get_monotonic_time() + c.pauseUs;
            while (g_cond_wait_until(&never, &lock, until)) {
            }
            g_mutex_unlock(&lock);
            g_cond_clear(&never);
            g_mutex_clear(&lock);
            resumed = static_cast<guint64>(g_get_monotonic_time()) * 1000u;
            fail_unless(gst_element_set_state(rig.src, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE);
        }
        pull(10);
        watchdog.disarm();
        size_t afterResume = 0;
        for (size_t i = 1; i < seen.size(); ++i) {
            const Seen &a = seen[i - 1], &b = seen[i];
            fail_unless(b.offset > a.offset, "%s: offset %" G_GUINT64_FORMAT " after %" G_GUINT64_FORMAT, c.name,
                        b.offset, a.offset);
            fail_unless(a.pts + a.duration <= b.pts,
                        "%s: buffer %zu ends at %" G_GUINT64_FORMAT ", after the next begins at %" G_GUINT64_FORMAT,
                        c.name, i - 1, a.pts + a.duration, b.pts);
            if (c.pauseUs == 0 || pushes->of(b.offset) < resumed)
                continue;
            // Pushed after the resume: captured after it too, begun there (a paced frame says its end and its
            // length), not only ended.
            fail_unless(b.captured - b.duration >= resumed,
                        "%s: buffer %zu, pushed after the resume, began %" G_GUINT64_FORMAT " ns before it", c.name, i,
                        resumed - (b.captured - b.duration));
            afterResume = afterResume != 0 ? afterResume : i;
        }
        if (c.pauseUs > 0) {
            fail_unless(afterResume != 0, "%s: no buffer pushed after the resume", c.name);
            fail_unless(seen[afterResume].offset > seen[afterResume - 1].offset + 1, "%s: no gap in the offsets",
                        c.name);
        }
        NORVA_FAIL_IF_ERROR(rig.bus);
    }
    g_unsetenv("NORVA_SIM_PACED_FPS");
}
GST_END_TEST;

namespace {

/** The consumer away: the exposure it set as it left, and the frames of that exposure it missed after the frame in
 * progress (which keeps the exposure it began with, and is missed too). */
struct Absence {
    guint exposureUs;
    guint later;
};

/** Frames missed on one source: the exposure the frames begin with, then the consumer's absences (up to 3). */
struct MissedRow {
    const char *name;
    const char *sensor; /**< null: the data generator */
    guint mode;
    double fps;
    guint exposureUs;
    Absence absences[3]; /**< up to the first of exposure 0 */
};

// Paced at 30 frames a second, the OV4689's frames last 33.3 ms at a 4 ms exposure and, at a longer one, as long as
// it. The data generator's frames last the period whatever the exposure. Where long frames were missed before short
// ones, the idle time counted in lengths of the frame that came next would be more frames than went by.
const MissedRow kMissedRows[] = {
    {"data generator, frames of one length", nullptr, 0, 20.0, 1000, {{1000, 3}, {1000, 1}, {1000, 6}}},
    {"OV4689, frames of one length", "OV4689_0", 33, 30.0, 4000, {{4000, 2}}},
    {"OV4689, a 70 ms frame missed before a 33.3 ms one", "OV4689_0", 33, 30.0, 70000, {{4000, 0}}},
    {"OV4689, a 50 ms and a 33.3 ms frame missed", "OV4689_0", 33, 30.0, 50000, {{4000, 1}}},
    {"OV4689, 33.3 ms then 70 ms frames missed, and back", "OV4689_0", 33, 30.0, 4000, {{70000, 2}, {4000, 3}}},
};

/** The buffer the test keeps, given back when it goes (before the rig it came from). */
struct KeptBuffer {
    GstBuffer *buffer = nullptr;
    ~KeptBuffer() {
        if (buffer != nullptr)
            gst_buffer_unref(buffer);
    }
};

/** What the offsets must show at a frame taken after an absence: their step from the frame before, and the time
 * from that frame's end to this one's start (the frames missed, at their lengths). */
struct Gap {
    guint64 offset, step;
    GstClockTime idle;
};

/** One try of a row: the element's two capture buffers, one kept by the test, none enqueued ahead. */
Try missedFramesTry(const MissedRow &row, HangWatchdog &watchdog) {
    const auto configure = [&row](GstElement *src) {
        g_object_set(src, "alloc-buffers", 2, "preenq-buffers", 0, "exposure-auto", FALSE, "exposure-time",
                     row.exposureUs, nullptr);
    };
    std::unique_ptr<Rig> made = row.sensor != nullptr ? std::make_unique<Rig>(kNv12, row.sensor, row.mode, configure)
                                                      : std::make_unique<Rig>(kNv12, true, configure);
    Rig &rig = *made;
    Handed<Frames> frames;
    frames.probe(rig.src, "src", GST_PAD_PROBE_TYPE_BUFFER, Frames::probe);
    KeptBuffer kept;
    const guint64 step = static_cast<guint64>(1e9 / row.fps / 16);
    // Runs the clock until the element has pushed `more` frames more; false when its wait for a buffer lapsed.
    const auto run = [&](size_t more, const char *what) {
        watchdog.arm(60, std::string(row.name) + ": " + what);
        const std::string error = runTo(rig.h, rig.bus, *frames, frames->count() + more, step, &kept.buffer);
        fail_unless(error.empty() || releaseWaitLapsed(error), "%s: %s", row.name, error.c_str());
        return error.empty();
    };
    // Moves the clock to `at` (it stands at or before it).
    const auto moveTo = [](GstClockTime at) { norva_sim::AdvancePacedClock(at - norva_sim::PacedClockNow()); };
    // Holds the streaming thread on the element's next frame (`*held`), and moves the clock `part` into the frame that
    // began as it ended, which lasts as long while no change is written (no shot is pending while the thread is
    // held). False when the element's wait for a buffer lapsed.
    const auto holdNext = [&](double part, Seen *held) {
        frames->holdTheNext();
        if (!run(1, "a frame to hold"))
            return false;
        *held = frames->last();
        moveTo(held->captured + static_cast<GstClockTime>(part * static_cast<double>(held->duration)));
        return true;
    };
    if (!run(2, "the first frames"))
        return Try::ReleaseWaitLapsed;
    // The length of each exposure's frames: the second frame the element takes after setting it began after the
    // write. The frames end at the row's first exposure.
    std::vector<std::pair<guint, GstClockTime>> lengths;
    std::vector<guint> exposures;
    for (const Absence &a : row.absences)
        if (a.exposureUs != 0)
            exposures.push_back(a.exposureUs);
    exposures.push_back(row.exposureUs);
    for (const guint exposure : exposures) {
        Seen held;
        if (!holdNext(0.25, &held))
            return Try::ReleaseWaitLapsed;
        g_object_set(rig.src, "exposure-time", exposure, nullptr);
        frames->release();
        if (!run(2, "the frames at a new exposure"))
            return Try::ReleaseWaitLapsed;
        lengths.emplace_back(exposure, frames->last().duration);
    }
    const auto lengthOf = [&](guint exposure) {
        GstClockTime length = 0;
        for (const auto &l : lengths)
            length = l.first == exposure ? l.second : length;
        return length;
    };
    // Each absence: the element held on a frame, the exposure set in the middle of the next one, which the element
    // writes before it waits for a capture buffer (both held); meanwhile the clock moves through the rest of that
    // frame and `later` frames of the new exposure into the middle of the next, whose shot the buffer given back
    // enqueues. Between absences the element takes every frame.
    std::vector<Gap> gaps;
    for (const Absence &a : row.absences) {
        if (a.exposureUs == 0)
            break;
        if (!run(1, "a frame between absences"))
            return Try::ReleaseWaitLapsed;
        Seen held;
        if (!holdNext(0.5, &held))
            return Try::ReleaseWaitLapsed;
        g_object_set(rig.src, "exposure-time", a.exposureUs, nullptr);
        frames->release();
        watchdog.arm(60, std::string(row.name) + ": the element waiting for a capture buffer");
        if (waitUnlessLapsed(
                rig, [](const NorvasrcState &s) { return s.release_waiters > 0; }, row.name) != Try::Done)
            return Try::ReleaseWaitLapsed;
        const GstClockTime length = lengthOf(a.exposureUs);
        const GstClockTime idle = held.duration + a.later * length;
        moveTo(held.captured + idle + length / 2);
        while (GstBuffer *buffer = gst_harness_try_pull(rig.h)) {
            std::swap(kept.buffer, buffer);
            if (buffer != nullptr)
                gst_buffer_unref(buffer);
        }
        if (!run(1, "the frame after an absence"))
            return Try::ReleaseWaitLapsed;
        gaps.push_back(Gap{held.offset, 2 + a.later, idle});
    }
    watchdog.disarm();
    const std::string error = errorText(rig.bus);
    fail_unless(error.empty() || releaseWaitLapsed(error), "%s: %s", row.name, error.c_str());
    if (!error.empty())
        return Try::ReleaseWaitLapsed;

    // Every frame follows the one before it, but for the frames after an absence: the offsets step by one more than
    // the frames the sensor made meanwhile, at the lengths they had.
    g_mutex_lock(&frames->lock);
    const std::vector<Seen> seen = frames->seen;
    g_mutex_unlock(&frames->lock);
    for (size_t i = 1; i < seen.size(); ++i) {
        const Seen &previous = seen[i - 1], &frame = seen[i];
        Gap expected{previous.offset, 1, 0};
        for (const Gap &gap : gaps)
            expected = gap.offset == previous.offset ? gap : expected;
        const GstClockTime idle = frame.captured - frame.duration - previous.captured;
        fail_unless(idle == expected.idle, "%s: frame %zu began %.3f ms after the one before ended, not %.3f ms",
                    row.name, i, static_cast<double>(idle) / 1e6, static_cast<double>(expected.idle) / 1e6);
        fail_unless(frame.offset - previous.offset == expected.step,
                    "%s: after a frame missed for %.3f ms the offset steps by %" G_GUINT64_FORMAT
                    ", not %" G_GUINT64_FORMAT,
                    row.name, static_cast<double>(expected.idle) / 1e6, frame.offset - previous.offset, expected.step);
    }
    fail_unless(seen.size() > gaps.size() + 2);
    return Try::Done;
}

} // namespace

// Paced on the test's clock, frames the device made while the consumer was away are a gap in the offsets, on the
// data generator as on a sensor: exactly as many numbers as frames went by, whatever their lengths, long and short
// (never the idle time counted in lengths of the frame that came next). The consumer stays away by holding its
// capture buffers after it set a new exposure, which reaches the frames begun after the frame in progress.
GST_START_TEST(test_missed_frames_are_a_gap_in_the_offsets) {
    const MissedRow &row = kMissedRows[__i__];
    HangWatchdog watchdog;
    norva_sim::SetPacedFrameRate(row.fps);
    norva_sim::SetManualPacedClock(true);
    norva_sim::SetCaptureTimeoutMs(600000); // frames come when the test moves the clock
    runTries([&] { return missedFramesTry(row, watchdog); });
    watchdog.disarm();
    norva_sim::SetCaptureTimeoutMs(1000);
    norva_sim::SetManualPacedClock(false);
    norva_sim::SetPacedFrameRate(0);
}
GST_END_TEST;

// Copy mode gives buffers in system memory, with every record, and releases each frame at once: buffers kept
// downstream do not hold capture buffers.
GST_START_TEST(test_copy_mode) {
    Rig rig(kNv12, true, [](GstElement *src) {
        gst_util_set_object_arg(G_OBJECT(src), "buf-mode", "copy");
        g_object_set(src, "alloc-buffers", 3, "preenq-buffers", 1, nullptr);
    });
    std::vector<GstBuffer *> kept;
    for (int i = 0; i < 6; ++i) {
        GstBuffer *buffer = rig.pull();
        GstMemory *memory = gst_buffer_peek_memory(buffer, 0);
        fail_unless(gst_memory_is_type(memory, GST_ALLOCATOR_SYSMEM), "not system memory");
        fail_unless(gst_buffer_get_video_meta(buffer) != nullptr);
        fail_unless(gst_buffer_get_meta(buffer, gst_norva_current_brightness_meta_api_get_type()) != nullptr);
        fail_unless(gst_buffer_get_meta(buffer, gst_focus_value_meta_api_get_type()) != nullptr);
        kept.push_back(buffer);
    }
    for (GstBuffer *buffer : kept)
        gst_buffer_unref(buffer);
    NORVA_FAIL_IF_ERROR(rig.bus);
}
GST_END_TEST;

namespace {

gboolean findDmabufEvent(GstHarness *h, guint *seqnum, guint *entries) {
    while (GstEvent *event = gst_harness_try_pull_event(h)) {
        const GstStructure *s = gst_event_get_structure(event);
        const bool found = s != nullptr && gst_structure_has_name(s, "dmabuf_event");
        if (found) {
            fail_unless(gst_structure_get_uint(s, "seq-num", seqnum));
            const GValue *list = gst_structure_get_value(s, "fd_list");
            fail_unless(list != nullptr && GST_VALUE_HOLDS_ARRAY(list));
            *entries = gst_value_array_get_size(list);
            guint size = 0;
            fail_unless(gst_structure_get_uint(s, "buffer_size", &size) && size > 0);
            fail_unless(gst_structure_has_field_typed(s, "caps_structure", GST_TYPE_STRUCTURE));
        }
        gst_event_unref(event);
        if (found)
            return TRUE;
    }
    return FALSE;
}

/** Pulls buffers until one is of the given format. */
/** Pulls until a buffer's video meta satisfies `done`, within 20 buffers; else fails naming `what`. */
template <class Done> void pullUntil(Rig &rig, Done done, const char *what) {
    for (int i = 0; i < 20; ++i) {
        GstBuffer *buffer = rig.pull();
        GstVideoMeta *meta = gst_buffer_get_video_meta(buffer);
        const bool reached = meta != nullptr && done(*meta);
        gst_buffer_unref(buffer);
        if (reached)
            return;
    }
    fail("the stream did not change to %s", what);
}

void pullUntilFormat(Rig &rig, GstVideoFormat format) {
    pullUntil(
        rig, [format](const GstVideoMeta &meta) { return meta.format == format; }, gst_video_format_to_string(format));
}

} // namespace

// In event mode the capture buffers are announced once per configuration: seq-num 0 at the first negotiation,
// 1 after a reconfiguration to another output, none when renegotiation keeps the format.
GST_START_TEST(test_dmabuf_event) {
    Rig rig(kNv12, true, [](GstElement *src) {
        g_object_set(src, "use-dmabuf", TRUE, "alloc-buffers", 3, "preenq-buffers", 1, nullptr);
        gst_util_set_object_arg(G_OBJECT(src), "buf-mode", "event");
    });
    gst_buffer_unref(rig.pull());
    guint seqnum = 99, entries = 0;
    fail_unless(findDmabufEvent(rig.h, &seqnum, &entries), "no dmabuf_event");
    fail_unless_equals_int(seqnum, 0);
    fail_unless_equals_int(entries, 2 * 3); // descriptor and address of each capture buffer
    GValue list = G_VALUE_INIT;
    g_value_init(&list, GST_TYPE_ARRAY);
    g_object_get_property(G_OBJECT(rig.src), "dmabuf-fd-list", &list);
    fail_unless_equals_int(gst_value_array_get_size(&list), 3);
    g_value_unset(&list);

    constexpr const char *kDisplay = "video/x-raw, format=BGRx, width=160, height=120";
    gst_harness_set_sink_caps_str(rig.h, kDisplay);
    pullUntilFormat(rig, GST_VIDEO_FORMAT_BGRx);
    fail_unless(findDmabufEvent(rig.h, &seqnum, &entries), "no dmabuf_event after reconfiguration");
    fail_unless_equals_int(seqnum, 1);

    // The same format again: nothing to announce.
    gst_harness_set_sink_caps_str(rig.h, kDisplay);
    gst_pad_mark_reconfigure(GST_BASE_SRC_PAD(rig.src));
    for (int i = 0; i < 3; ++i)
        gst_buffer_unref(rig.pull());
    fail_if(findDmabufEvent(rig.h, &seqnum, &entries), "a dmabuf_event without reconfiguration (%u)", seqnum);
    NORVA_FAIL_IF_ERROR(rig.bus);
}
GST_END_TEST;

namespace {

struct Answered {
    gint descriptors = 0;
};

GstPadProbeReturn answerDmabufQuery(GstPad *, GstPadProbeInfo *info, gpointer data) {
    GstQuery *query = GST_PAD_PROBE_INFO_QUERY(info);
    const GstStructure *s = gst_query_get_structure(query);
    if (GST_QUERY_TYPE(query) != GST_QUERY_CUSTOM || s == nullptr || !gst_structure_has_name(s, "dmabuf_query"))
        return GST_PAD_PROBE_OK;
    const GValue *list = gst_structure_get_value(s, "fd_list");
    guint size = 0;
    if (list != nullptr && gst_structure_get_uint(s, "buffer_size", &size) && size > 0)
        g_atomic_int_set(&static_cast<Answered *>(data)->descriptors, gst_value_array_get_size(list));
    return GST_PAD_PROBE_HANDLED;
}

} // namespace

// In query mode downstream is asked, before PLAYING, about the capture buffers' descriptors.
GST_START_TEST(test_dmabuf_query) {
    Handed<Answered> answered;
    Rig rig(kNv12, true, [&](GstElement *src) {
        g_object_set(src, "use-dmabuf", TRUE, "alloc-buffers", 3, "preenq-buffers", 1, nullptr);
        gst_util_set_object_arg(G_OBJECT(src), "buf-mode", "query");
        answered.probe(src, "src", GST_PAD_PROBE_TYPE_QUERY_DOWNSTREAM, answerDmabufQuery);
    });
    gst_buffer_unref(rig.pull());
    fail_unless_equals_int(g_atomic_int_get(&answered->descriptors), 3);
    NORVA_FAIL_IF_ERROR(rig.bus);
}
GST_END_TEST;

namespace {

void fakeProxyClassInit(gpointer klass, gpointer) {
    gst_element_class_add_pad_template(GST_ELEMENT_CLASS(klass), gst_norvasrc_pad_template());
}

/** A stand-in for a norvaproxysrc: the record the element reads of its owners, on a plain base source. */
GType fakeProxyType() {
    static GType type = 0;
    if (type == 0)
        type = g_type_register_static_simple(GST_TYPE_BASE_SRC, "NorvasrcTestOwner", sizeof(GstNorvaProxySrcClass),
                                             fakeProxyClassInit, sizeof(GstNorvaProxySrc), nullptr,
                                             static_cast<GTypeFlags>(0));
    return type;
}

GstNorvaProxySrc *makeOwner(GstElement *src) {
    GstNorvaProxySrc *owner = static_cast<GstNorvaProxySrc *>(g_object_new(fakeProxyType(), "name", "owner", nullptr));
    owner->video_id = GST_NORVASRC(src)->state->video_id; // the same stream as the element's own pad
    owner->buf_mode = GST_NORVASRC_BUFFER_MODE_PASS;
    return owner;
}

} // namespace

// Two owners share one capture: each receives every frame once; one that stops taking frames costs it frames
// instead of stalling the other; unlocking it ends its wait flushing; stopping it keeps capture going.
GST_START_TEST(test_two_owners) {
    Rig rig(kNv12, true, [](GstElement *src) { g_object_set(src, "alloc-buffers", 3, "preenq-buffers", 1, nullptr); });
    gst_buffer_unref(rig.pull());
    GstNorvasrc *src = GST_NORVASRC(rig.src);
    GstNorvaProxySrc *owner = makeOwner(rig.src);

    GstBuffer *mine = nullptr;
    fail_unless_equals_int(gst_norvasrc_get_buffer(src, owner, &mine), GST_FLOW_OK);
    const guint64 taken = GST_BUFFER_OFFSET(mine);
    gst_buffer_unref(mine);
    // The element's pad receives the frames the owner received, and the owner those after it.
    bool seen = false;
    for (int i = 0; i < 6 && !seen; ++i) {
        GstBuffer *buffer = rig.pull();
        seen = GST_BUFFER_OFFSET(buffer) == taken;
        gst_buffer_unref(buffer);
    }
    fail_unless(seen, "frame %" G_GUINT64_FORMAT " did not reach the element's pad", taken);
    fail_unless_equals_int(gst_norvasrc_get_buffer(src, owner, &mine), GST_FLOW_OK);
    fail_unless_equals_uint64(GST_BUFFER_OFFSET(mine), taken + 1);
    gst_buffer_unref(mine);

    // The owner falls behind by far more frames than there are capture buffers; the element's pad goes on.
    for (int i = 0; i < 12; ++i)
        gst_buffer_unref(rig.pull());
    NORVA_FAIL_IF_ERROR(rig.bus);
    fail_unless_equals_int(gst_norvasrc_get_buffer(src, owner, &mine), GST_FLOW_OK);
    fail_unless(GST_BUFFER_OFFSET(mine) > taken + 2, "the slow owner lost no frame");
    gst_buffer_unref(mine);

    // Unlocked, the owner ends flushing at once; unlocked again, it streams.
    g_atomic_int_set(&owner->flushing, 1);
    gst_norvasrc_wake_waiters(src);
    fail_unless_equals_int(gst_norvasrc_get_buffer(src, owner, &mine), GST_FLOW_FLUSHING);
    fail_unless(mine == nullptr);
    g_atomic_int_set(&owner->flushing, 0);

    fail_unless(gst_norvasrc_stop_common(src, owner));
    for (int i = 0; i < 4; ++i)
        gst_buffer_unref(rig.pull());
    NORVA_FAIL_IF_ERROR(rig.bus);
    gst_object_unref(owner);
}
GST_END_TEST;

// With "wait-release" the last stop waits for downstream to give its buffers back, but not for ever: a buffer
// kept past the bound lets the stop finish, and stays readable.
GST_START_TEST(test_wait_release_is_bounded) {
    Rig rig(kNv12, true, [](GstElement *src) { g_object_set(src, "wait-release", TRUE, nullptr); });
    GstBuffer *held = rig.pull();
    const gint64 start = g_get_monotonic_time();
    fail_unless_equals_int(gst_element_set_state(rig.src, GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
    const gint64 took = g_get_monotonic_time() - start;
    // The bound is the element's five-second wait; without it the stop would wait until the buffer comes back.
    fail_unless(took >= 4 * G_TIME_SPAN_SECOND && took < 30 * G_TIME_SPAN_SECOND, "stop took %" G_GINT64_FORMAT " us",
                took);
    GstMapInfo map;
    fail_unless(gst_buffer_map(held, &map, GST_MAP_READ));
    gst_buffer_unmap(held, &map);
    gst_buffer_unref(held);
    NORVA_FAIL_IF_ERROR(rig.bus);
}
GST_END_TEST;

namespace {

struct Waiter {
    GstNorvasrc *src;
    GstNorvaProxySrc *owner;
    GstFlowReturn result = GST_FLOW_OK;
};

gpointer waitForFrame(gpointer data) {
    Waiter *w = static_cast<Waiter *>(data);
    GstBuffer *buffer = nullptr;
    w->result = gst_norvasrc_get_buffer(w->src, w->owner, &buffer);
    if (buffer != nullptr)
        gst_buffer_unref(buffer);
    return nullptr;
}

} // namespace

// An owner waiting for the frame another pad is fetching ends flushing as soon as it is unlocked, while the
// fetching pad, itself waiting for downstream to give a buffer back, goes on streaming afterwards.
GST_START_TEST(test_unlock_while_waiting_for_another_fetch) {
    runTries([]() {
        // No frame enqueued ahead: a fetch that finds no buffer back within a frame takes that frame instead, which
        // would give the owner a frame while the test is held up before it unlocks it.
        Rig rig(kNv12, true,
                [](GstElement *src) { g_object_set(src, "alloc-buffers", 3, "preenq-buffers", 0, nullptr); });
        gst_buffer_unref(rig.pull());
        // The harness keeps every buffer it is given: the element's thread ends up waiting in its fetch for one back.
        const auto fetchWaits = [](const NorvasrcState &s) { return s.fetching && s.release_waiters > 0; };
        if (waitUnlessLapsed(rig, fetchWaits, "the element's thread never waited for a buffer to come back") !=
            Try::Done)
            return Try::ReleaseWaitLapsed;
        GstNorvaProxySrc *owner = makeOwner(rig.src);
        Handed<Waiter> waiter(GST_NORVASRC(rig.src), owner);
        GThread *thread = waiter.thread("owner", waitForFrame);
        Try waited = waitUnlessLapsed(
            rig, [](const NorvasrcState &s) { return s.queue_waiters > 0; },
            "the owner never waited for the frame being fetched");
        g_atomic_int_set(&owner->flushing, 1);
        gst_norvasrc_wake_waiters(GST_NORVASRC(rig.src));
        g_thread_join(thread);
        if (waited == Try::Done) {
            fail_unless_equals_int(waiter->result, GST_FLOW_FLUSHING);
            // The owner did not wait for the other pad's fetch to end: that fetch still waits for a buffer.
            waited = waitUnlessLapsed(rig, fetchWaits, "the fetch no longer waits for a buffer");
        }
        fail_unless(gst_norvasrc_stop_common(GST_NORVASRC(rig.src), owner));
        gst_object_unref(owner);
        if (waited != Try::Done)
            return Try::ReleaseWaitLapsed;
        for (int i = 0; i < 4; ++i) {
            GstBuffer *buffer = pullUnlessLapsed(rig);
            if (buffer == nullptr)
                return Try::ReleaseWaitLapsed;
            gst_buffer_unref(buffer);
        }
        NORVA_FAIL_IF_ERROR(rig.bus);
        return Try::Done;
    });
}
GST_END_TEST;

namespace {

/** Frees a buffer, reads a property and emits an action signal on another thread; says when it is done. */
struct Freer {
    GstBuffer *buffer = nullptr;
    GstElement *src = nullptr;
    guint buffers = 0;
    bool done = false;
    GMutex lock;
    GCond finished;
    Freer(GstBuffer *b, GstElement *s) : buffer(b), src(s) {
        g_mutex_init(&lock);
        g_cond_init(&finished);
    }
    ~Freer() {
        g_cond_clear(&finished);
        g_mutex_clear(&lock);
    }
    static gpointer run(gpointer data) {
        Freer *f = static_cast<Freer *>(data);
        gst_buffer_unref(f->buffer);
        g_object_get(f->src, "alloc-buffers", &f->buffers, nullptr);
        g_signal_emit_by_name(f->src, "set-exposure-auto-time-range", 20000u, 100u);
        g_mutex_lock(&f->lock);
        f->done = true;
        g_cond_broadcast(&f->finished);
        g_mutex_unlock(&f->lock);
        return nullptr;
    }
    bool waitDone() {
        const gint64 deadline = g_get_monotonic_time() + kPatienceUs;
        g_mutex_lock(&lock);
        while (!done && g_cond_wait_until(&finished, &lock, deadline)) {
        }
        const bool result = done;
        g_mutex_unlock(&lock);
        return result;
    }
};

/** Whether the element's fetcher is in its wait for the device, and how many freed records wait for its end. */
bool acquiring(GstElement *src, size_t *pending) {
    ShotPool &pool = GST_NORVASRC(src)->state->pool;
    std::lock_guard<std::mutex> guard(pool.lock);
    *pending = pool.pending.size();
    return pool.acquiring;
}

} // namespace

// A buffer freed while the element waits for the device's next frame goes at once: the frame goes back to the
// camera after that wait instead of holding up the freeing thread, and capture goes on with it. Property values
// and action signals do not wait for the device either. The test holds the device (the platform's lock) while the
// element's thread waits in it, so no frame can come meanwhile: whatever waited for the device would wait until
// the test gives the lock back.
GST_START_TEST(test_free_does_not_wait_for_the_device) {
    g_setenv("NORVA_SIM_PACED_FPS", "2", TRUE); // a frame every 500 ms: the element's thread mostly waits for one
    {
        Rig rig(kNv12, true,
                [](GstElement *src) { g_object_set(src, "alloc-buffers", 3, "preenq-buffers", 1, nullptr); });
        HangWatchdog watchdog;
        guint deferred = 0;
        for (int attempt = 0; attempt < 50 && deferred < 3; ++attempt) {
            watchdog.arm(45, "a frame, then the element waiting in the device");
            GstBuffer *buffer = rig.pull();
            size_t pending = 0, before = 0;
            const gint64 deadline = g_get_monotonic_time() + kPatienceUs;
            while (!acquiring(rig.src, &pending) && g_get_monotonic_time() < deadline) {
                // Held up long enough, this thread finds more frames queued, which leave the element no buffer to
                // capture into, so that it cannot wait in the device: the newest is kept, the others go back.
                if (GstBuffer *newer = gst_harness_try_pull(rig.h)) {
                    gst_buffer_unref(buffer);
                    buffer = newer;
                } else {
                    g_usleep(1000);
                }
            }
            std::unique_lock<std::mutex> device(norva_sim::PlatformMutex());
            // A frame given back just as the element began its wait waits too: only the free's own counts.
            if (!acquiring(rig.src, &before)) {
                // The frame came before the device was held: another frame, another try.
                device.unlock();
                gst_buffer_unref(buffer);
                continue;
            }
            Handed<Freer> freer(buffer, rig.src);
            GThread *thread = freer.thread("free", Freer::run);
            const bool done = freer->waitDone();
            acquiring(rig.src, &pending);
            device.unlock();
            g_thread_join(thread);
            fail_unless(done, "freeing a buffer, reading a property or emitting a signal waited for the device");
            fail_unless_equals_int(freer->buffers, 3);
            // The record waits for the end of the fetcher's wait. None waits when the fetcher had its frame
            // already and was only finishing it: then the free took the lock the fetcher gave back.
            fail_unless(pending >= before && pending - before <= 1, "%zu records wait, %zu before the free", pending,
                        before);
            deferred += static_cast<guint>(pending - before);
        }
        watchdog.disarm();
        fail_unless_equals_int(deferred, 3);
        for (int i = 0; i < 2; ++i)
            gst_buffer_unref(rig.pull());
        NORVA_FAIL_IF_ERROR(rig.bus);
    }
    g_unsetenv("NORVA_SIM_PACED_FPS");
}
GST_END_TEST;

namespace {

/** The records waiting on the pool's pending list, and the threads waiting for the context lock. */
void poolWaits(GstElement *src, size_t *pending, guint *lockWanted) {
    ShotPool &pool = GST_NORVASRC(src)->state->pool;
    std::lock_guard<std::mutex> guard(pool.lock);
    *pending = pool.pending.size();
    *lockWanted = pool.lockWanted;
}

/** The records out of the cameras: held downstream or queued for a pad, or on their way back. */
guint recordsOut(NorvasrcState &state) {
    std::lock_guard<std::mutex> guard(state.pool.lock);
    return state.pool.live;
}

/** An owner's first frame, taken on a thread of its own while the test gives the harness's buffers back. */
struct FirstFrame {
    GstNorvasrc *src;
    GstNorvaProxySrc *owner;
    GstFlowReturn result = GST_FLOW_ERROR;
    std::atomic<bool> done{false};

    static gpointer take(gpointer data) {
        FirstFrame *f = static_cast<FirstFrame *>(data);
        GstBuffer *buffer = nullptr;
        f->result = gst_norvasrc_get_buffer(f->src, f->owner, &buffer);
        if (buffer != nullptr)
            gst_buffer_unref(buffer);
        f->done = true;
        return nullptr;
    }
};

} // namespace

namespace {

Try dropForAFetch(HangWatchdog &watchdog) {
    Rig rig(kNv12, true, [](GstElement *src) { g_object_set(src, "alloc-buffers", 3, "preenq-buffers", 1, nullptr); });
    gst_buffer_unref(rig.pull());
    GstElement *element = rig.src;
    NorvasrcState *state = GST_NORVASRC(element)->state;
    GstNorvaProxySrc *owner = makeOwner(element);
    const auto stopOwner = [&](Try result) {
        watchdog.disarm();
        fail_unless(gst_norvasrc_stop_common(GST_NORVASRC(element), owner));
        gst_object_unref(owner);
        return result;
    };
    watchdog.arm(60, "the owner's first frame");
    Handed<FirstFrame> owned(GST_NORVASRC(element), owner);
    GThread *thread = owned.thread("owner", FirstFrame::take);
    while (!owned->done) {
        if (gst_harness_buffers_in_queue(rig.h) > 0)
            gst_buffer_unref(rig.pull());
        else
            g_usleep(1000);
    }
    g_thread_join(thread);
    if (owned->result != GST_FLOW_OK && releaseWaitLapsed(errorText(rig.bus)))
        return stopOwner(Try::ReleaseWaitLapsed);
    fail_unless_equals_int(owned->result, GST_FLOW_OK);
    // The frames the harness held from before the owner's queue go; the owner takes nothing more: its queue keeps
    // every frame the harness holds from now on, and the element's thread waits for a buffer to come back.
    for (int i = 0; i < 3; ++i) {
        GstBuffer *buffer = pullUnlessLapsed(rig);
        if (buffer == nullptr)
            return stopOwner(Try::ReleaseWaitLapsed);
        gst_buffer_unref(buffer);
    }
    // It waits for the drop only once every frame out of the cameras is one the harness holds: a frame on its way
    // back (left on the pending list, or being returned by the thread that held the context lock) would give it a
    // buffer as it comes back, the wait then ending without a drop, as the test takes the lock.
    if (waitUnlessLapsed(
            rig,
            [&](NorvasrcState &s) {
                return s.fetching && s.release_waiters > 0 && recordsOut(s) == gst_harness_buffers_in_queue(rig.h);
            },
            "the element's thread never waited for the frames the harness holds") != Try::Done)
        return stopOwner(Try::ReleaseWaitLapsed);
    // The harness must hold a frame to give back under the lock: the frames that came before the owner's queue
    // may all have gone with the three pulled above, and then nothing would come while the test holds the lock.
    // Such a try starts again (the element pushed every frame it has before it waited: a short look does).
    const gint64 framed = g_get_monotonic_time() + 2 * G_TIME_SPAN_SECOND;
    while (gst_harness_buffers_in_queue(rig.h) == 0 && errorText(rig.bus).empty() && g_get_monotonic_time() < framed)
        g_usleep(1000);
    if (gst_harness_buffers_in_queue(rig.h) == 0)
        return stopOwner(Try::ReleaseWaitLapsed);
    watchdog.arm(60, "the frame dropped for the fetch");
    g_mutex_lock(&state->context_lock);
    // Given back by the harness, the oldest frame is only queued for the owner: the rule drops it for the fetch.
    gst_buffer_unref(rig.pull());
    size_t pending = 0;
    guint wanted = 0;
    std::string error;
    const gint64 deadline = g_get_monotonic_time() + kPatienceUs;
    do {
        g_usleep(1000);
        poolWaits(element, &pending, &wanted);
    } while ((pending == 0 || wanted == 0) && (error = errorText(rig.bus)).empty() &&
             g_get_monotonic_time() < deadline);
    const guint held = gst_harness_buffers_in_queue(rig.h);
    g_mutex_unlock(&state->context_lock);
    if (releaseWaitLapsed(error))
        return stopOwner(Try::ReleaseWaitLapsed);
    fail_unless(error.empty(), "%s", error.c_str());
    fail_unless(pending == 1 && wanted == 1, "%zu records wait, %u threads want the context lock", pending, wanted);
    // A frame beyond those the harness holds comes, or its fetch fails and says so on the bus.
    watchdog.arm(60, "frames after the drop");
    const gint64 until = g_get_monotonic_time() + kPatienceUs;
    while (gst_harness_buffers_in_queue(rig.h) <= held && (error = errorText(rig.bus)).empty() &&
           g_get_monotonic_time() < until)
        g_usleep(1000);
    if (releaseWaitLapsed(error))
        return stopOwner(Try::ReleaseWaitLapsed);
    fail_unless(error.empty(), "%s", error.c_str());
    for (int i = 0; i < 4; ++i) {
        GstBuffer *buffer = pullUnlessLapsed(rig);
        if (buffer == nullptr)
            return stopOwner(Try::ReleaseWaitLapsed);
        gst_buffer_unref(buffer);
    }
    NORVA_FAIL_IF_ERROR(rig.bus);
    return stopOwner(Try::Done);
}

} // namespace

// The frame the free-buffer rule drops for a fetch (queued for an owner that takes none, held by nothing else)
// waits on the pending list when another thread holds the context lock; that thread gives the lock back as the
// fetcher takes it, leaving the record to the fetcher. The fetcher returns it before it enqueues: the shot finds
// the buffer, the camera keeps capturing, nothing is posted. The test plays that thread: it holds the context lock
// itself, across the drop, and lets it go without returning anything, as a holder whose last look at the pending
// list came before the drop does.
GST_START_TEST(test_frame_dropped_for_a_fetch_is_back_before_the_enqueue) {
    HangWatchdog watchdog;
    runTries([&]() { return dropForAFetch(watchdog); });
}
GST_END_TEST;

// A buffer downstream keeps stays readable and unchanged while the element renegotiates (adding an output),
// stops and starts again.
GST_START_TEST(test_held_buffer_survives_renegotiation_and_stop) {
    const gboolean dmabuf = __i__ == 1;
    Rig rig(kNv12, true, [&](GstElement *src) {
        g_object_set(src, "use-dmabuf", dmabuf, "alloc-buffers", 4, "preenq-buffers", 1, nullptr);
    });
    GstBuffer *held = rig.pull();
    GstMapInfo map;
    fail_unless(gst_buffer_map(held, &map, GST_MAP_READ));
    const std::vector<guint8> before(map.data, map.data + map.size);
    gst_buffer_unmap(held, &map);

    gst_harness_set_sink_caps_str(rig.h, "video/x-raw, format=BGRx, width=160, height=120");
    pullUntilFormat(rig, GST_VIDEO_FORMAT_BGRx);
    fail_unless_equals_int(gst_element_set_state(rig.src, GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
    fail_unless(gst_element_set_state(rig.src, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE);
    pullUntilFormat(rig, GST_VIDEO_FORMAT_BGRx);

    fail_unless(gst_buffer_map(held, &map, GST_MAP_READ));
    fail_unless(map.size == before.size() && memcmp(map.data, before.data(), map.size) == 0, "the held frame changed");
    gst_buffer_unmap(held, &map);
    gst_buffer_unref(held);
    for (int i = 0; i < 4; ++i)
        gst_buffer_unref(rig.pull());
    NORVA_FAIL_IF_ERROR(rig.bus);
}
GST_END_TEST;

namespace {

/** What happens to the element while the application keeps a buffer mapped. */
enum class WhileMapped { Null, OutputChange };

struct MappedCase {
    MemoryKind kind;
    WhileMapped what;
};

const MappedCase kMappedCases[] = {
    {kMemoryKinds[0], WhileMapped::Null},         {kMemoryKinds[1], WhileMapped::Null},
    {kMemoryKinds[2], WhileMapped::Null},         {kMemoryKinds[0], WhileMapped::OutputChange},
    {kMemoryKinds[1], WhileMapped::OutputChange}, {kMemoryKinds[2], WhileMapped::OutputChange},
};

bool sameBytes(const GstMapInfo &map, const std::vector<guint8> &bytes) {
    return map.size == bytes.size() && memcmp(map.data, bytes.data(), map.size) == 0;
}

} // namespace

// A buffer mapped before the element goes to NULL, or across a stop and a start whose negotiation changes the
// output it lies in (another size of the same format: its capture buffers are made anew), is read after it with
// its bytes unchanged, in each kind of memory; unmapped and mapped again it shows the same frame while the capture
// goes on. A mapped frame that wraps its capture buffer keeps it, and after NULL the contexts that own it: the
// element plays again meanwhile on contexts of its own, and the old ones go with the frame's unmap.
GST_START_TEST(test_mapped_buffer_keeps_its_frame) {
    const MappedCase c = kMappedCases[__i__];
    Rig rig("video/x-raw, format=BGRx, width=320, height=240", true, [&](GstElement *src) {
        norva_sim::RenderDatagenAsTestPattern(true);
        g_object_set(src, "use-dmabuf", c.kind.dmabuf, "use-mapped-dmabuf", c.kind.mapped, "alloc-buffers", 4,
                     "preenq-buffers", 1, nullptr);
    });
    GstBuffer *held = rig.pull();
    GstMapInfo map;
    fail_unless(gst_buffer_map(held, &map, GST_MAP_READ));
    const std::vector<guint8> before(map.data, map.data + map.size);
    if (c.what == WhileMapped::Null) {
        fail_unless_equals_int(gst_element_set_state(rig.src, GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
        fail_unless(sameBytes(map, before), "the mapped frame changed at NULL");
        // The element plays again at once, through every capture buffer of its new capture and more: the mapped
        // frame holds a buffer of the last capture only, so that the new one has all four, which downstream here
        // needs (two frames kept, as a sink's last sample and a queue keep them, one enqueued ahead, one arriving).
        fail_unless(gst_element_set_state(rig.src, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE, "%s",
                    errorText(rig.bus).c_str());
        GstBuffer *kept[2] = {nullptr, nullptr};
        for (int i = 0; i < 16; ++i) {
            GstBuffer *next = pullWithin(rig.h, 30); // while the two are kept
            fail_unless(next != nullptr, "no frame after NULL: %s", errorText(rig.bus).c_str());
            if (kept[0] != nullptr)
                gst_buffer_unref(kept[0]);
            kept[0] = kept[1];
            kept[1] = next;
        }
        for (GstBuffer *b : kept)
            gst_buffer_unref(b);
        NORVA_FAIL_IF_ERROR(rig.bus);
        fail_unless(sameBytes(map, before), "the mapped frame changed while the element played again");
        fail_unless_equals_int(gst_element_set_state(rig.src, GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
        fail_unless(sameBytes(map, before), "the mapped frame changed at the second NULL");
    } else {
        fail_unless_equals_int(gst_element_set_state(rig.src, GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
        gst_harness_set_sink_caps_str(rig.h, "video/x-raw, format=BGRx, width=160, height=120");
        fail_unless(gst_element_set_state(rig.src, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE);
        pullUntil(
            rig, [](const GstVideoMeta &meta) { return meta.width == 160; }, "width 160");
        for (int i = 0; i < 8; ++i)
            gst_buffer_unref(rig.pull());
        fail_unless(sameBytes(map, before), "the mapped frame changed while the new output streamed");
    }
    gst_buffer_unmap(held, &map);
    // Unmapped, the frame no longer holds the capture: the element streams (again).
    fail_unless(gst_element_set_state(rig.src, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE, "%s",
                errorText(rig.bus).c_str());
    for (int i = 0; i < 8; ++i)
        gst_buffer_unref(rig.pull());
    fail_unless(gst_buffer_map(held, &map, GST_MAP_READ));
    fail_unless(sameBytes(map, before), "mapped again, the memory shows another frame");
    gst_buffer_unmap(held, &map);
    gst_buffer_unref(held);
    NORVA_FAIL_IF_ERROR(rig.bus);
}
GST_END_TEST;

namespace {

bool shmExists() {
    const int fd = shm_open(kShmName, O_RDONLY, 0);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

} // namespace

// With "-sensorExposureSync", an element with automatic exposure publishes its sensor's exposure in the shared
// record and, as its creator, removes the name when it goes; an element with manual exposure takes the exposure of
// a record whose writer holds it (here the test, as a peer writer does) into its properties before each frame and
// leaves a name it did not create.
GST_START_TEST(test_exposure_sharing) {
    const bool writer = __i__ == 0;
    privateSharedMemory();
    shm_unlink(kShmName);
    std::unique_ptr<HeldRecord> held;
    if (!writer)
        held.reset(new HeldRecord(SensorParams{12345, 1.0}));
    {
        Rig rig(
            kNv12, true, [&](GstElement *src) { g_object_set(src, "exposure-auto", writer, nullptr); },
            "-sensorExposureSync 1");
        for (int i = 0; i < 3; ++i)
            gst_buffer_unref(rig.pull());
        guint exposure = 0;
        g_object_get(rig.src, "exposure-time", &exposure, nullptr);
        if (writer) {
            fail_unless(shmExists());
            fail_unless(recordAtName().gain > 0.0);
            fail_unless(exposure > 0);
        } else {
            fail_unless_equals_int(exposure, 12345);
        }
    }
    held.reset();
    fail_unless_equals_int(shmExists(), !writer);
    shm_unlink(kShmName);
}
GST_END_TEST;

namespace {

/**
 * Makes the trigger of the shot after the next one fail: on the streaming thread, before the push of the frame after
 * `armed` is set, it waits (`finished`) until the shot enqueued ahead has its frame, so that the next fetch finds a
 * finished frame to acquire before it enqueues, or not at all, so that it enqueues first.
 */
struct FailingTrigger {
    bool finished = false;
    int pipeline = -1;
    std::atomic<bool> armed{false};
    std::atomic<bool> injected{false};

    static GstPadProbeReturn beforePush(GstPad *, GstPadProbeInfo *, gpointer data) {
        FailingTrigger *self = static_cast<FailingTrigger *>(data);
        if (!self->armed.exchange(false))
            return GST_PAD_PROBE_OK;
        const gint64 deadline = g_get_monotonic_time() + 30 * G_TIME_SPAN_SECOND;
        norva_sim::SimCaptureView view;
        while (self->finished && g_get_monotonic_time() < deadline &&
               !(norva_sim::GetSimCapture(self->pipeline, &view) && view.shotsFinished > 0))
            g_usleep(1000);
        norva_sim::InjectCommandFault(CI_CAPTURE_TRIGGER, -EIO);
        self->injected = true;
        return GST_PAD_PROBE_OK;
    }
};

} // namespace

// A trigger that fails ends the capture with the error that names it, whether the fetch enqueued before it acquired
// or acquired a finished frame first (the sensor's frame made ahead, the consumer late): the frame it acquired goes
// back to the device, once the harness gives its frames back the device holds none for the element, and the element
// stops and goes to NULL though its camera is in error.
GST_START_TEST(test_failed_enqueue_gives_every_frame_back) {
    static const struct {
        const char *name;
        bool finished;
    } kRows[] = {{"a finished frame acquired first", true}, {"the frame still being made", false}};
    const auto &row = kRows[__i__];
    HangWatchdog watchdog;
    watchdog.arm(60, std::string(row.name) + ": streaming");
    Rig rig(kNv12, "OV4689_0", 0, [&](GstElement *src) {
        g_object_set(src, "alloc-buffers", 8, "preenq-buffers", 1, "exposure-auto", FALSE, "exposure-time",
                     row.finished ? 10000u : 300000u, nullptr);
    });
    gst_buffer_unref(rig.pull());
    Handed<FailingTrigger> trigger;
    trigger->finished = row.finished;
    trigger->pipeline = capturingPipeline();
    trigger.probe(rig.src, "src", GST_PAD_PROBE_TYPE_BUFFER, FailingTrigger::beforePush);
    trigger->armed = true;
    watchdog.arm(60, std::string(row.name) + ": the failed enqueue");
    const std::string error = errorText(rig.bus, 30 * GST_SECOND);
    fail_unless(trigger->injected, "%s: no trigger failed", row.name);
    fail_unless(error.find("Cannot capture a frame.") != std::string::npos &&
                    error.find("Failed to enqueue shot for main context") != std::string::npos,
                "%s: %s", row.name, error.c_str());
    while (GstBuffer *buffer = gst_harness_try_pull(rig.h))
        gst_buffer_unref(buffer);
    norva_sim::SimCaptureView view;
    const gint64 deadline = g_get_monotonic_time() + 30 * G_TIME_SPAN_SECOND;
    while (norva_sim::GetSimCapture(trigger->pipeline, &view) && view.shotsAcquired > 0 &&
           g_get_monotonic_time() < deadline)
        g_usleep(1000);
    fail_unless_equals_int(view.shotsAcquired, 0);
    // The camera the failure left in error stops with the element: nothing keeps the pipeline from NULL.
    watchdog.arm(60, std::string(row.name) + ": NULL");
    fail_unless_equals_int(gst_element_set_state(rig.src, GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
    watchdog.disarm();
}
GST_END_TEST;

static Suite *norvasrc_frames_suite(void) {
    Suite *s = suite_create("norvasrc_frames");
    // A case's limit leaves its watchdogs (a minute a step) the room to name a step that hangs, with every thread's
    // stack, and a loaded machine the room for a case of several steps, each bounded by its own waits.
    TCase *buffers = tcase_create("buffers");
    tcase_set_timeout(buffers, 180);
    suite_add_tcase(s, buffers);
    tcase_add_loop_test(buffers, test_erroneous_frame, 0, 2);
    tcase_add_loop_test(buffers, test_metadata_records, 0, 2);
    tcase_add_loop_test(buffers, test_planes_as_the_device_wrote_them, 0, G_N_ELEMENTS(kMemoryKinds));
    tcase_add_loop_test(buffers, test_timestamps, 0, 2);
    tcase_add_loop_test(buffers, test_durations_follow_the_paced_rate, 0, 3);
    tcase_add_loop_test(buffers, test_frames_after_a_pause, 0, 3);
    tcase_add_loop_test(buffers, test_missed_frames_are_a_gap_in_the_offsets, 0, G_N_ELEMENTS(kMissedRows));
    tcase_add_test(buffers, test_copy_mode);
    tcase_add_test(buffers, test_manual_exposure_within_limits_logs_nothing);
    tcase_add_loop_test(buffers, test_failed_enqueue_gives_every_frame_back, 0, 2);
    tcase_add_loop_test(buffers, test_image_settings_set_or_not_reach_the_context, 0, 2);
    TCase *exchange = tcase_create("exchange");
    tcase_set_timeout(exchange, 180);
    suite_add_tcase(s, exchange);
    tcase_add_test(exchange, test_dmabuf_event);
    tcase_add_test(exchange, test_dmabuf_query);
    tcase_add_test(exchange, test_two_owners);
    tcase_add_test(exchange, test_unlock_while_waiting_for_another_fetch);
    tcase_add_test(exchange, test_wait_release_is_bounded);
    tcase_add_test(exchange, test_free_does_not_wait_for_the_device);
    tcase_add_test(exchange, test_frame_dropped_for_a_fetch_is_back_before_the_enqueue);
    tcase_add_loop_test(exchange, test_held_buffer_survives_renegotiation_and_stop, 0, 2);
    tcase_add_loop_test(exchange, test_mapped_buffer_keeps_its_frame, 0, G_N_ELEMENTS(kMappedCases));
    tcase_add_loop_test(exchange, test_exposure_sharing, 0, 2);
    return s;
}

int main(int argc, char **argv) {
    gst_check_init(&argc, &argv);
    gst_plugin_norvasrc_register();
    Suite *s = norvasrc_frames_suite();
    return gst_check_run_suite(s, "norvasrc_frames", __FILE__);
}
