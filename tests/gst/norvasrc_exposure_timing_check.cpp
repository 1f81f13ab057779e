// When a new exposure reaches a paced capture: on each sensor model and on the data generator, the exposure steps up
// and down, set at the start, the middle and the end of a frame, and every frame's interval, duration and
// brightness belong to one exposure, the one in force when that frame began. The element writes a change to the
// device before its next shot; a sensor takes it at its next frame boundary, so the first frame to show it is the
// first that began after the write, never the one in progress. The data generator's frame is sent with the shot
// enqueued ahead, when the frame before it begins: the first frame sent after the write is that same frame. The
// paced clock is the test's own: it moves only by the test's steps, so that a change lands at a chosen moment of a
// frame whatever the machine's speed, and long exposures cost no time.
#include "hang_watchdog.h"
#include "norvasrc_board.h"
#include "norvasrc_workspace.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include <gst/video/video.h>

#include "platform/sim_capture.h"
#include "platform/sim_isp.h"

extern "C" void gst_plugin_norvasrc_register(void);

using namespace norvasrc_test;

namespace {

struct Row {
    const char *name;
    const char *sensor; /**< null: the data generator */
    guint mode;
    double fps;          /**< the paced rate */
    guint lowUs, highUs; /**< the high one's frame is longer where `longer` */
    bool longer;
};

// The smallest modes. The S5K3P9 exposes at most its frame (8.3 ms in its mode 6), the OV4688's frame lasts 74 ms
// at any pace, and the data generator's frames last the paced period whatever the exposure.
const Row kRows[] = {
    {"OV4689", "OV4689_0", 33, 30.0, 4000, 60000, true},      {"OV4688", "OV4688", 0, 30.0, 4000, 150000, true},
    {"IMX415", "IMX415", 11, 30.0, 4000, 60000, true},        {"S5K3P9", "S5K3P9", 6, 200.0, 1000, 8000, false},
    {"data generator", nullptr, 0, 30.0, 1000, 80000, false},
};

/** The changes each row makes, in this order: the exposure and the moment of a frame, in frames, it is set at. */
struct Change {
    bool high;
    double at;
};
const Change kChanges[] = {{true, 0.0}, {false, 0.5}, {true, 0.97}, {false, 0.0}, {true, 0.5}, {false, 0.97}};

/** What the test saw of a frame. */
struct Seen {
    GstClockTime captured = 0; /**< end of the frame on the paced clock */
    GstClockTime duration = 0;
    guint64 offset = 0;
    double luma = 0.0; /**< mean of the Y plane */
};

double meanLuma(GstBuffer *buffer, const GstVideoInfo &info) {
    GstVideoFrame frame;
    fail_unless(gst_video_frame_map(&frame, const_cast<GstVideoInfo *>(&info), buffer, GST_MAP_READ));
    const guint8 *y = static_cast<const guint8 *>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
    const gint stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0);
    const guint width = GST_VIDEO_FRAME_WIDTH(&frame), height = GST_VIDEO_FRAME_HEIGHT(&frame);
    double sum = 0.0;
    for (guint r = 0; r < height; r++) {
        for (guint c = 0; c < width; c++)
            sum += y[static_cast<size_t>(r) * stride + c];
    }
    gst_video_frame_unmap(&frame);
    return sum / (static_cast<double>(width) * height);
}

/**
 * The frames the element pushes, seen by a probe on its pad on the streaming thread. Asked to, the probe keeps the
 * thread on the next frame until released: the element then writes nothing to the device, so that a change set
 * meanwhile reaches it at the moment the test chose.
 */
struct Frames {
    GMutex lock;
    GCond changed;
    std::vector<Seen> seen;
    bool holdNext = false, holding = false;

    Frames() {
        g_mutex_init(&lock);
        g_cond_init(&changed);
    }
    ~Frames() {
        g_cond_clear(&changed);
        g_mutex_clear(&lock);
    }
    static GstPadProbeReturn probe(GstPad *pad, GstPadProbeInfo *info, gpointer data) {
        Frames *self = static_cast<Frames *>(data);
        GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
        GstCaps *caps = gst_pad_get_current_caps(pad);
        fail_unless(caps != nullptr);
        GstVideoInfo video;
        fail_unless(gst_video_info_from_caps(&video, caps));
        gst_caps_unref(caps);
        Seen s;
        s.captured = captureTime(buffer);
        s.duration = GST_BUFFER_DURATION(buffer);
        s.offset = GST_BUFFER_OFFSET(buffer);
        s.luma = meanLuma(buffer, video);
        g_mutex_lock(&self->lock);
        self->seen.push_back(s);
        self->holding = self->holdNext;
        self->holdNext = false;
        g_cond_broadcast(&self->changed);
        while (self->holding)
            g_cond_wait(&self->changed, &self->lock);
        g_mutex_unlock(&self->lock);
        return GST_PAD_PROBE_OK;
    }
    size_t count() {
        g_mutex_lock(&lock);
        const size_t n = seen.size();
        g_mutex_unlock(&lock);
        return n;
    }
    void release() {
        g_mutex_lock(&lock);
        holding = false;
        g_cond_broadcast(&changed);
        g_mutex_unlock(&lock);
    }
};

/**
 * How far the paced clock may move now without a frame going by untaken: to the end of the slot under way, once
 * the element has a shot pending for it and waits in the device for its frame (a data-generator frame sent); 0
 * while a slot's frame is due and not yet made. The element takes a frame only when its thread next runs, which on
 * a loaded machine may be long after the clock moved: stepping on past the next slot's end before it has triggered
 * a shot for it would let that frame go by.
 */
uint64_t roomToMove(uint64_t step) {
    if (norva_sim::WaitingAcquires() == 0)
        return 0;
    const uint64_t now = norva_sim::PacedClockNow();
    uint64_t room = step;
    std::lock_guard<std::mutex> device(norva_sim::PlatformMutex());
    for (unsigned g = 0; g < CI_N_IMAGERS; g++) {
        const uint64_t end = norva_sim::PacedSlotEndNs(g);
        if (end == 0)
            continue;
        if (end <= now || !norva_sim::GasketCapturesTriggered(g) || norva_sim::GasketProducing(g))
            return 0;
        room = std::min(room, end - now);
    }
    return room;
}

/**
 * Moves the paced clock until the element has pushed `n` frames, in steps of at most `step`, each as far as no frame
 * goes by untaken. The buffers are dropped as they come.
 */
void runTo(GstHarness *h, Frames &frames, size_t n, guint64 step) {
    while (frames.count() < n) {
        while (GstBuffer *buffer = gst_harness_try_pull(h))
            gst_buffer_unref(buffer);
        const uint64_t room = roomToMove(step);
        if (room != 0)
            norva_sim::AdvancePacedClock(room);
        g_usleep(200);
    }
}

} // namespace

GST_START_TEST(test_exposure_step_reaches_the_frame_allowed) {
    const Row &row = kRows[__i__];
    Workspace ws;
    if (row.sensor != nullptr)
        fail_unless(plugSensors(row.sensor), "%s", norva_sim::BoardEnvironmentError().c_str());
    else
        ws.writeParams("-CT0_nBuffers 4");
    norva_sim::SetPacedFrameRate(row.fps);
    norva_sim::SetManualPacedClock(true);
    norva_sim::SetCaptureTimeoutMs(600000); // frames come when the test moves the clock
    HangWatchdog watchdog;
    Frames frames;
    {
        GstBus *bus = nullptr;
        GstElement *src = makeSource(&bus);
        g_object_set(src, "use-dmabuf", FALSE, "exposure-auto", FALSE, "exposure-time", row.lowUs, nullptr);
        if (row.sensor != nullptr)
            g_object_set(src, "sensor", row.sensor, "sensor-mode", row.mode, "setup-file", NORVA_REFERENCE_SETUP,
                         nullptr);
        GstPad *pad = gst_element_get_static_pad(src, "src");
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, Frames::probe, &frames, nullptr);
        gst_object_unref(pad);
        GstHarness *h = gst_harness_new_with_element(src, nullptr, "src");
        gst_harness_set_sink_caps_str(h, "video/x-raw, format=NV12, width=320, height=180");
        gst_harness_play(h);
        const guint64 step = static_cast<guint64>(1e9 / row.fps / 16);

        // Frames at the low exposure first; then each change, set while the element is held on a frame at the
        // chosen moment of the frame in progress, and the frames that show it.
        watchdog.arm(60, std::string(row.name) + ": the first frames");
        runTo(h, frames, 3, step);
        std::vector<GstClockTime> writes;
        GstClockTime lowLength = 0;
        for (const Change &c : kChanges) {
            watchdog.arm(60, std::string(row.name) + ": a frame to change the exposure on");
            g_mutex_lock(&frames.lock);
            frames.holdNext = true;
            g_mutex_unlock(&frames.lock);
            runTo(h, frames, frames.count() + 1, step);
            g_mutex_lock(&frames.lock);
            const Seen last = frames.seen.back();
            g_mutex_unlock(&frames.lock);
            if (lowLength == 0)
                lowLength = last.duration;
            // The frame in progress began when `last` ended and lasts what the exposure now in force gives.
            const GstClockTime now = norva_sim::PacedClockNow();
            const GstClockTime target = last.captured + static_cast<GstClockTime>(c.at * last.duration);
            if (target > now)
                norva_sim::AdvancePacedClock(target - now);
            writes.push_back(norva_sim::PacedClockNow());
            g_object_set(src, "exposure-time", c.high ? row.highUs : row.lowUs, nullptr);
            frames.release();
            // The frame in progress and the first that began after the write; the next change is set on a third.
            watchdog.arm(60, std::string(row.name) + ": the frames after a change");
            runTo(h, frames, frames.count() + 2, step);
        }
        runTo(h, frames, frames.count() + 1, step);
        watchdog.disarm();
        const std::string error = errorText(bus);
        fail_unless(error.empty(), "%s: %s", row.name, error.c_str());
        gst_harness_teardown(h);
        gst_element_set_bus(src, nullptr);
        gst_object_unref(bus);
        gst_object_unref(src);

        // Which exposure each frame was allowed: the last change written before it began.
        const std::vector<Seen> &seen = frames.seen;
        std::vector<int> expected(seen.size(), 0); // 0: low, 1: high
        for (size_t i = 1; i < seen.size(); i++) {
            for (size_t w = 0; w < writes.size(); w++) {
                if (seen[i - 1].captured > writes[w])
                    expected[i] = kChanges[w].high ? 1 : 0;
            }
        }
        // The exposures' lengths and brightness from the frames well inside each.
        double luma[2] = {0, 0};
        GstClockTime length[2] = {lowLength, 0};
        int counted[2] = {0, 0};
        for (size_t i = 1; i < seen.size(); i++) {
            if (expected[i] == expected[i - 1]) {
                luma[expected[i]] += seen[i].luma;
                counted[expected[i]]++;
                if (expected[i] == 1)
                    length[1] = seen[i].duration;
            }
        }
        fail_unless(counted[0] > 0 && counted[1] > 0);
        luma[0] /= counted[0];
        luma[1] /= counted[1];
        std::printf("%s: %zu frames; low %.1f over %.2f ms, high %.1f over %.2f ms\n", row.name, seen.size(), luma[0],
                    static_cast<double>(length[0]) / 1e6, luma[1], static_cast<double>(length[1]) / 1e6);
        for (size_t i = 0; i < seen.size(); i++) {
            const Seen &s = seen[i];
            const GstClockTime interval = i > 0 ? s.captured - seen[i - 1].captured : s.duration;
            std::printf("  frame %zu: offset %" G_GUINT64_FORMAT ", interval %.3f ms, duration %.3f ms, Y %.1f%s\n", i,
                        s.offset, static_cast<double>(interval) / 1e6, static_cast<double>(s.duration) / 1e6, s.luma,
                        expected[i] ? " (high)" : "");
        }
        std::fflush(stdout);
        fail_unless(luma[1] > luma[0] + 10.0, "%s: the exposures look alike", row.name);
        if (row.longer)
            fail_unless(length[1] > length[0], "%s: the long exposure does not lengthen the frame", row.name);
        for (size_t i = 0; i < seen.size(); i++) {
            const Seen &s = seen[i];
            const int e = expected[i];
            if (i > 0) {
                fail_unless_equals_uint64(s.offset, seen[i - 1].offset + 1);
                fail_unless_equals_uint64(s.captured - seen[i - 1].captured, s.duration);
            }
            fail_unless_equals_uint64(s.duration, length[e]);
            fail_unless(std::fabs(s.luma - luma[e]) < std::fabs(s.luma - luma[1 - e]),
                        "%s: frame %zu has the picture of the %s exposure", row.name, i, e ? "low" : "high");
        }
    }
    norva_sim::SetCaptureTimeoutMs(1000);
    norva_sim::SetManualPacedClock(false);
    norva_sim::SetPacedFrameRate(0);
}
GST_END_TEST;

static Suite *norvasrc_exposure_timing_suite(void) {
    gst_plugin_norvasrc_register();
    Suite *s = suite_create("norvasrc_exposure_timing");
    TCase *tc = tcase_create("general");
    tcase_set_timeout(tc, 300);
    suite_add_tcase(s, tc);
    tcase_add_loop_test(tc, test_exposure_step_reaches_the_frame_allowed, 0, G_N_ELEMENTS(kRows));
    return s;
}

GST_CHECK_MAIN(norvasrc_exposure_timing)
