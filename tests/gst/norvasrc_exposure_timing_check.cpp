// When a new exposure reaches a paced capture: on each sensor model and on the data generator, the exposure steps up
// and down, set at the start, the middle and the end of a frame, and every frame's interval, duration and
// brightness belong to one exposure, the one in force when that frame began. The element writes a change to the
// device before its next shot; a sensor takes it at its next frame boundary, so the first frame to show it is the
// first that began after the write, never the one in progress. The data generator's frame is sent with the shot
// enqueued ahead, when the frame before it begins: the first frame sent after the write is that same frame. The
// paced clock is the test's own: it moves only by the test's steps, so that a change lands at a chosen moment of a
// frame whatever the machine's speed, and long exposures cost no time.
#include "support/hang_watchdog.h"
#include "norvasrc_board.h"
#include "norvasrc_workspace.h"
#include "paced_frames.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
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
        const auto run = [&](size_t n) {
            const std::string error = runTo(h, bus, frames, n, step);
            fail_unless(error.empty(), "%s: %s", row.name, error.c_str());
        };

        // Frames at the low exposure first; then each change, set while the element is held on a frame at the
        // chosen moment of the frame in progress, and the frames that show it.
        watchdog.arm(60, std::string(row.name) + ": the first frames");
        run(3);
        std::vector<GstClockTime> writes;
        GstClockTime lowLength = 0;
        for (const Change &c : kChanges) {
            watchdog.arm(60, std::string(row.name) + ": a frame to change the exposure on");
            frames.holdTheNext();
            run(frames.count() + 1);
            const Seen last = frames.last();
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
            run(frames.count() + 2);
        }
        run(frames.count() + 1);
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
