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
#include <functional>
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

void endRun(GstHarness *h, GstElement *src, GstBus *bus) {
    gst_harness_teardown(h);
    gst_element_set_bus(src, nullptr);
    gst_object_unref(bus);
    gst_object_unref(src);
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
        GstHarness *h = playProbed(src, Frames::probe, &frames);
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
        endRun(h, src, bus);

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

namespace {

/** A sensor on demand, and the two exposures it is set to in turn. */
struct DemandRow {
    const char *name;
    const char *sensor;
    guint mode;
    guint lowUs, highUs;
};
const DemandRow kDemandRows[] = {
    {"OV4689 on demand", "OV4689_0", 33, 4000, 60000},
    {"IMX415 on demand", "IMX415", 11, 4000, 60000},
};

/** A set of "exposure-time" on the device's clock: it began at `from` and returned at `to`. */
struct Set {
    GstClockTime from, to;
    bool high;
};

GstClockTime deviceNow() { return static_cast<GstClockTime>(g_get_monotonic_time()) * GST_USECOND; }

} // namespace

// On demand the device makes a sensor's frames on the sensor's clock, ahead of the element, each with the settings
// of its beginning. An exposure set while the element waits for the frame in progress reaches the first frame that
// begins after the set, not the one after it: the element writes it at once, not at its next fetch. Every frame
// begun after a set returned shows its exposure, in its picture and its meta; none begun before the set does.
GST_START_TEST(test_exposure_set_on_demand_reaches_the_next_frame) {
    const DemandRow &row = kDemandRows[__i__];
    Workspace ws;
    fail_unless(plugSensors(row.sensor), "%s", norva_sim::BoardEnvironmentError().c_str());
    norva_sim::SetPacedFrameRate(0);
    HangWatchdog watchdog;
    Frames frames;
    std::vector<Set> sets;
    {
        GstBus *bus = nullptr;
        GstElement *src = makeSource(&bus);
        g_object_set(src, "use-dmabuf", FALSE, "exposure-auto", FALSE, "exposure-time", row.lowUs, "sensor", row.sensor,
                     "sensor-mode", row.mode, "setup-file", NORVA_REFERENCE_SETUP, nullptr);
        GstHarness *h = playProbed(src, Frames::probe, &frames);
        // The frames are taken as they come; `until` says when to stop.
        const auto take = [&](const std::function<bool()> &until) {
            while (!until()) {
                while (GstBuffer *buffer = gst_harness_try_pull(h))
                    gst_buffer_unref(buffer);
                const std::string error = errorText(bus);
                fail_unless(error.empty(), "%s: %s", row.name, error.c_str());
                g_usleep(200);
            }
        };
        const auto begun = [](const Seen &s) { return s.captured - s.duration; };

        watchdog.arm(60, std::string(row.name) + ": the first frames");
        take([&] { return frames.count() >= 3; });
        for (int i = 0; i < 4; i++) {
            // Set while the element waits in the device for the frame in progress, which began before the set.
            watchdog.arm(60, std::string(row.name) + ": the element waiting for a frame");
            const size_t seen = frames.count();
            take([&] { return frames.count() > seen && norva_sim::WaitingAcquires() > 0; });
            const bool high = i % 2 == 0;
            Set set{deviceNow(), 0, high};
            g_object_set(src, "exposure-time", high ? row.highUs : row.lowUs, nullptr);
            set.to = deviceNow();
            sets.push_back(set);
            // Up to the second frame begun after the set: the first one is the frame the test is about.
            watchdog.arm(60, std::string(row.name) + ": the frames begun after a set");
            take([&] {
                g_mutex_lock(&frames.lock);
                const auto after = std::count_if(frames.seen.begin(), frames.seen.end(),
                                                 [&](const Seen &s) { return begun(s) >= set.to; });
                g_mutex_unlock(&frames.lock);
                return after >= 2;
            });
        }
        watchdog.disarm();
        endRun(h, src, bus);
    }

    // Each frame's exposure as the sets allow it: that of the last set it began after, unknown when it began while
    // a set was under way. The picture tells the two exposures apart by the frames whose exposure is known.
    const std::vector<Seen> &seen = frames.seen;
    std::vector<int> expected(seen.size(), 0); // 0: low, 1: high, -1: either
    for (size_t i = 0; i < seen.size(); i++) {
        const GstClockTime began = seen[i].captured - seen[i].duration;
        for (const Set &set : sets) {
            if (began >= set.to)
                expected[i] = set.high ? 1 : 0;
            else if (began >= set.from)
                expected[i] = -1;
        }
    }
    double luma[2] = {0, 0};
    int counted[2] = {0, 0};
    for (size_t i = 0; i < seen.size(); i++) {
        if (expected[i] >= 0) {
            luma[expected[i]] += seen[i].luma;
            counted[expected[i]]++;
        }
    }
    fail_unless(counted[0] > 0 && counted[1] > 0);
    luma[0] /= counted[0];
    luma[1] /= counted[1];
    const GstClockTime origin = seen[0].captured - seen[0].duration;
    for (size_t i = 0; i < seen.size(); i++) {
        const Seen &s = seen[i];
        std::printf("  frame %zu: offset %" G_GUINT64_FORMAT
                    ", began %.3f ms, duration %.3f ms, Y %.1f, meta %" G_GUINT64_FORMAT " us%s\n",
                    i, s.offset, static_cast<double>(s.captured - s.duration - origin) / 1e6,
                    static_cast<double>(s.duration) / 1e6, s.luma, s.exposure,
                    expected[i] == 1  ? " (high)"
                    : expected[i] < 0 ? " (either)"
                                      : "");
    }
    for (const Set &set : sets)
        std::printf("  set %s from %.3f to %.3f ms\n", set.high ? "high" : "low",
                    static_cast<double>(set.from - origin) / 1e6, static_cast<double>(set.to - origin) / 1e6);
    std::fflush(stdout);
    fail_unless(luma[1] > luma[0] + 10.0, "%s: the exposures look alike", row.name);
    const double middle = (luma[0] + luma[1]) / 2;
    for (size_t i = 0; i < seen.size(); i++) {
        const Seen &s = seen[i];
        const bool looksHigh = s.luma > middle;
        // The meta says the exposure the picture shows, whichever the frame was allowed.
        fail_unless((s.exposure > (row.lowUs + row.highUs) / 2) == looksHigh,
                    "%s: frame %zu (offset %" G_GUINT64_FORMAT
                    ") has the picture of the %s exposure and the meta %" G_GUINT64_FORMAT " us",
                    row.name, i, s.offset, looksHigh ? "high" : "low", s.exposure);
        if (expected[i] >= 0)
            fail_unless(looksHigh == (expected[i] == 1),
                        "%s: frame %zu (offset %" G_GUINT64_FORMAT ") was allowed the %s exposure by when it began "
                        "but has the picture of the %s one",
                        row.name, i, s.offset, expected[i] ? "high" : "low", looksHigh ? "high" : "low");
    }
}
GST_END_TEST;

static Suite *norvasrc_exposure_timing_suite(void) {
    gst_plugin_norvasrc_register();
    Suite *s = suite_create("norvasrc_exposure_timing");
    TCase *tc = tcase_create("general");
    tcase_set_timeout(tc, 300);
    suite_add_tcase(s, tc);
    tcase_add_loop_test(tc, test_exposure_step_reaches_the_frame_allowed, 0, G_N_ELEMENTS(kRows));
    tcase_add_loop_test(tc, test_exposure_set_on_demand_reaches_the_next_frame, 0, G_N_ELEMENTS(kDemandRows));
    return s;
}

GST_CHECK_MAIN(norvasrc_exposure_timing)
