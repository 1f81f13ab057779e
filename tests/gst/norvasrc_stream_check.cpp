// norvasrc streaming on the data generator of the simulated platform: the size fixation and the free-buffer
// rule as functions, then caps negotiated with a harness sink, refusals on the bus, and the buffers themselves.
#include "norvasrc_workspace.h"

#include <cstring>

#include <gst/check/gstharness.h>
#include <gst/video/video.h>

#include "gstnorvasrc.h"
#include "handed_record.h"
#include "paced_frames.h"
#include "support/hang_watchdog.h"

extern "C" void gst_plugin_norvasrc_register(void);

using namespace norvasrc_test;

namespace {

struct FitCase {
    gint W, H, mw, mh;
    gint width, height;
};

// The largest image of the sensor's aspect ratio inside downstream's limits.
const FitCase kFitCases[] = {
    {1920, 1080, G_MAXINT, G_MAXINT, 1920, 1080}, // no limits: the sensor's size
    {1920, 1080, 1280, 720, 1280, 720},           // both limits bind, same aspect ratio
    {1920, 1080, 1280, G_MAXINT, 1280, 720},      // the width binds
    {1920, 1080, G_MAXINT, 540, 960, 540},        // the height binds
    {1920, 1080, 1000, 1000, 1000, 563},          // rounding the width back up stays within the limit
    {960, 1080, 1280, 720, 640, 720},             // pixel-aspect-ratio 2/1 halved the width
};

} // namespace

GST_START_TEST(test_fit_size) {
    for (const FitCase &c : kFitCases) {
        gint w = 0, h = 0;
        gst_norvasrc_fit_size(c.W, c.H, c.mw, c.mh, &w, &h);
        fail_unless(w == c.width && h == c.height, "%dx%d in %dx%d: got %dx%d, expected %dx%d", c.W, c.H, c.mw, c.mh, w,
                    h, c.width, c.height);
    }
}
GST_END_TEST;

GST_START_TEST(test_int_max_of_caps_fields) {
    const struct {
        const char *structure;
        gint expected;
    } cases[] = {
        {"video/x-raw, width=(int)640", 640},
        {"video/x-raw, width=(int)[ 2, 1280 ]", 1280},
        {"video/x-raw, width=(int){ 320, 1024, 640 }", 1024},
        {"video/x-raw, width={ (string)wide, (int)800, (string)narrow, (int)400 }", 800},
        {"video/x-raw, width={ (string)wide, (string)narrow }", G_MAXINT},
        {"video/x-raw, width=(string)wide", G_MAXINT},
        {"video/x-raw", G_MAXINT},
    };
    for (const auto &c : cases) {
        GstStructure *s = gst_structure_from_string(c.structure, nullptr);
        fail_unless(s != nullptr, "%s", c.structure);
        fail_unless_equals_int(gst_structure_get_int_max(s, "width"), c.expected);
        gst_structure_free(s);
    }
}
GST_END_TEST;

GST_START_TEST(test_fetch_free_buffer) {
    // Frames are named by numbers; queues are given in ascending owner order, oldest first.
    using Ids = std::vector<guintptr>;
    const struct {
        const char *what;
        guint64 preenq, alloc;
        Ids held;
        std::vector<Ids> queues;
        guint64 live; /* frames out of the cameras, listed or not */
        gboolean free;
        guintptr victim;
    } cases[] = {
        {"room for one more enqueue", 1, 4, {1, 2}, {}, 0, TRUE, 0},
        {"three held downstream, none merely queued", 1, 4, {1, 2, 3}, {}, 0, FALSE, 0},
        {"a frame held by two pads counts once", 1, 4, {1, 1, 2}, {{}}, 0, TRUE, 0},
        {"held and queued frames below the limit", 1, 4, {1}, {{1}, {2}}, 0, TRUE, 0},
        {"queued frames count too: the first untaken one goes", 1, 4, {1}, {{2}, {2, 3}}, 0, TRUE, 2},
        {"queues are scanned in owner order, front to back", 1, 4, {1}, {{1, 3}, {2}}, 0, TRUE, 3},
        {"frames held downstream are never victims", 1, 4, {1, 2}, {{1, 2}, {3}}, 0, TRUE, 3},
        {"every queued frame is held too", 1, 3, {1, 2}, {{1}, {2}}, 0, FALSE, 0},
        {"one buffer, none held", 0, 1, {}, {}, 0, TRUE, 0},
        {"one buffer, held", 0, 1, {1}, {}, 0, FALSE, 0},
        {"no wrap-around", G_MAXUINT64, 4, {1}, {}, 0, FALSE, 0},
        {"a frame out of the cameras that no list shows still counts", 1, 3, {1}, {}, 2, FALSE, 0},
        {"unlisted frames out leave room below the limit", 1, 4, {1}, {}, 2, TRUE, 0},
        {"short only by unlisted frames: they are waited for, no queued frame goes", 1, 4, {1}, {{2}}, 3, FALSE, 0},
        {"listed frames at the limit, more out: a queued frame no memory holds goes", 1, 3, {1}, {{2}}, 3, TRUE, 2},
    };
    std::vector<guintptr> work;
    for (const auto &c : cases) {
        guintptr victim = 99;
        const gboolean free = norvasrc_free_buffer_rule(c.preenq, c.alloc, c.held, c.queues, c.live, work, &victim);
        fail_unless(free == c.free && victim == c.victim, "%s: free %d victim %lu", c.what, free,
                    static_cast<unsigned long>(victim));
    }
}
GST_END_TEST;

namespace {

struct Negotiation {
    const char *sinkCaps;
    gboolean useDmabuf;
    const char *format; // expected; null: refused
    gint width, height;
};

// The scene is 640×480 in RGGB order.
const Negotiation kNegotiations[] = {
    {"video/x-raw", TRUE, "BGR", 640, 480}, // first potential format at full size
    {"video/x-raw, format=NV12, width=320, height=240", TRUE, "NV12", 320, 240},
    {"video/x-raw, format=NV21", TRUE, "NV21", 640, 480},
    {"video/x-raw, format=NV16", FALSE, "NV16", 640, 480},
    {"video/x-raw, format=BGRx, width=[ 1, 320 ]", TRUE, "BGRx", 320, 240},
    {"video/x-raw, format=RGB, pixel-aspect-ratio=2/1", FALSE, "RGB", 320, 480},
    {"video/x-raw, format=NV12, pixel-aspect-ratio=1/2", TRUE, "NV12", 640, 240},
    {"video/x-bayer, format=rggb", FALSE, "rggb", 640, 480},
    {"video/x-raw, format=v308", FALSE, nullptr, 0, 0}, // interleaved 4:4:4: not in the template
    {"video/x-raw, format=v308", TRUE, nullptr, 0, 0},
    {"video/x-raw, format=NV12, width=1280, height=960", TRUE, nullptr, 0, 0}, // larger than the sensor
    {"video/x-bayer, format=bggr", FALSE, nullptr, 0, 0},                      // another Bayer order
};

} // namespace

GST_START_TEST(test_negotiation) {
    const Negotiation &row = kNegotiations[__i__];
    Workspace ws("640", "480");
    GstBus *bus = nullptr;
    GstElement *src = makeSource(&bus);
    g_object_set(src, "use-dmabuf", row.useDmabuf, "num-buffers", 2, nullptr);
    GstHarness *h = gst_harness_new_with_element(src, nullptr, "src");
    gst_harness_set_sink_caps_str(h, row.sinkCaps);
    gst_harness_use_systemclock(h);
    gst_harness_play(h);

    if (row.format == nullptr) {
        GstMessage *msg = gst_bus_timed_pop_filtered(bus, 10 * GST_SECOND, GST_MESSAGE_ERROR);
        fail_unless(msg != nullptr, "%s: no error on the bus", row.sinkCaps);
        GError *error = nullptr;
        gchar *debug = nullptr;
        gst_message_parse_error(msg, &error, &debug);
        const std::string text = std::string(error->message) + " " + (debug != nullptr ? debug : "");
        fail_unless(text.find("Requested caps") != std::string::npos && text.find("offered caps") != std::string::npos,
                    "%s: %s", row.sinkCaps, text.c_str());
        g_error_free(error);
        g_free(debug);
        gst_message_unref(msg);
    } else {
        GstBuffer *buffer = gst_harness_pull(h);
        fail_unless(buffer != nullptr, "%s: no buffer", row.sinkCaps);
        GstCaps *caps = gst_pad_get_current_caps(h->sinkpad);
        GstStructure *s = gst_caps_get_structure(caps, 0);
        fail_unless_equals_string(gst_structure_get_string(s, "format"), row.format);
        gint width = 0, height = 0;
        gst_structure_get_int(s, "width", &width);
        gst_structure_get_int(s, "height", &height);
        fail_unless(width == row.width && height == row.height, "%s: %dx%d", row.sinkCaps, width, height);
        gst_caps_unref(caps);
        fail_unless_equals_uint64(GST_BUFFER_OFFSET(buffer), 0);
        fail_unless_equals_uint64(GST_BUFFER_DURATION(buffer), 33333333);
        gst_buffer_unref(buffer);
        // At least the frame a buffer is stamped at the beginning of; the way past its end is measured (below).
        const GstClockTime latency = gst_harness_query_latency(h);
        fail_unless(latency >= 33333333, "%s: latency %" GST_TIME_FORMAT, row.sinkCaps, GST_TIME_ARGS(latency));
        NORVA_FAIL_IF_ERROR(bus);
    }
    gst_harness_teardown(h);
    gst_element_set_bus(src, nullptr);
    gst_object_unref(bus);
    gst_object_unref(src);
}
GST_END_TEST;

namespace {

constexpr guint kWayFrames = 12;
constexpr guint kColdFrames = 2; // the first frames of a start, made cold by the simulated device

// Each frame's pts and the running time its push reached the source's pad at; `held`: the frame pushed after the
// held event (below), once it came.
struct Pushes {
    GstElement *src;
    GMutex lock;
    GstClockTime pts[kWayFrames];
    GstClockTime at[kWayFrames];
    guint n = 0;
    GstClockTime hold = 0;
    guint held = G_MAXUINT;
};

// An event sent to the element goes out between a frame's create and its push: the base class pushes it first.
// Passing on the source's pad, it holds the thread there for `hold`.
constexpr const char *kHeldEvent = "norva-test-held";

GstPadProbeReturn holdEvent(GstPad *, GstPadProbeInfo *info, gpointer data) {
    Pushes *p = static_cast<Pushes *>(data);
    GstEvent *event = GST_PAD_PROBE_INFO_EVENT(info);
    if (GST_EVENT_TYPE(event) != GST_EVENT_CUSTOM_DOWNSTREAM || !gst_event_has_name(event, kHeldEvent))
        return GST_PAD_PROBE_OK;
    g_mutex_lock(&p->lock);
    p->held = p->n;
    g_mutex_unlock(&p->lock);
    g_usleep(p->hold / GST_USECOND);
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn notePush(GstPad *, GstPadProbeInfo *info, gpointer data) {
    Pushes *p = static_cast<Pushes *>(data);
    GstClock *clock = gst_element_get_clock(p->src);
    const GstClockTime now = clock != nullptr ? gst_clock_get_time(clock) - gst_element_get_base_time(p->src) : 0;
    if (clock != nullptr)
        gst_object_unref(clock);
    g_mutex_lock(&p->lock);
    if (p->n < kWayFrames) {
        p->pts[p->n] = GST_BUFFER_PTS(gst_pad_probe_info_get_buffer(info));
        p->at[p->n] = now;
        ++p->n;
    }
    g_mutex_unlock(&p->lock);
    return GST_PAD_PROBE_OK;
}

// Paced: the simulated device makes each frame once its slot has ended, so that it reaches the push later than its
// end by the time it takes to make it. `hold`: an event the base class pushes before a frame holds the thread that
// long, between the frame's create and its push: past what the element can hold at 30 frames a second (two frames
// from a frame's beginning), so that frame is late.
const struct {
    const char *what;
    guint pacedFps;
    GstClockTime hold;
} kWayRows[] = {
    {"paced at 30", 30, 0},
    {"paced at 60", 60, 0},
    {"paced at 30, a frame held before its push past what the element holds", 30, 100 * GST_MSECOND},
};

} // namespace

// The minimum latency the element answers covers each frame's way from its pts to its push, once the cold frames of
// the start are made, within what the element can hold (the maximum, two frames at one buffer enqueued ahead): a
// syncing sink with a max-lateness then gets every frame in time whose way fits in that. A frame held longer is late,
// and the latency stays within that capacity.
GST_START_TEST(test_latency_covers_way_to_push) {
    const auto &row = kWayRows[__i__];
    HangWatchdog watchdog;
    norva_sim::SetPacedFrameRate(row.pacedFps);
    Workspace ws("640", "480");
    GstBus *bus = nullptr;
    GstElement *src = makeSource(&bus);
    g_object_set(src, "use-dmabuf", FALSE, nullptr);
    Pushes pushes;
    pushes.src = src;
    pushes.hold = row.hold;
    g_mutex_init(&pushes.lock);
    ProbeCalls probes;
    GstPad *pad = gst_element_get_static_pad(src, "src");
    probes.add(pad, GST_PAD_PROBE_TYPE_BUFFER, notePush, &pushes);
    probes.add(pad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, holdEvent, &pushes);
    gst_object_unref(pad);
    watchdog.arm(120, "the frames whose way to the push is measured");
    // The frames the device finished while the element still handled the cold ones (at most one per capture buffer)
    // come out behind them, as late as they were, each waiting for the element rather than the device: the start's
    // backlog. The frames after it are checked.
    guint buffers = 0;
    g_object_get(src, "alloc-buffers", &buffers, nullptr);
    const guint caughtUp = kColdFrames + buffers;
    fail_unless(caughtUp < kWayFrames);
    GstHarness *h = playHarness(src, "video/x-raw, format=NV12, width=320, height=240");
    for (guint i = 0; i < kWayFrames; ++i) {
        GstBuffer *buffer = pullWithin(h, 30);
        fail_unless(buffer != nullptr, "%s: no frame %u; %s", row.what, i, errorText(bus).c_str());
        gst_buffer_unref(buffer);
        // Sent once the backlog is all but out: the frame it holds, one of those created from now on, is checked.
        if (row.hold != 0 && i + 1 == caughtUp)
            fail_unless(gst_element_send_event(
                src, gst_event_new_custom(GST_EVENT_CUSTOM_DOWNSTREAM, gst_structure_new_empty(kHeldEvent))));
        // Answered after the frame's push: what a sink holding that frame goes by.
        GstQuery *query = gst_query_new_latency();
        fail_unless(gst_pad_peer_query(h->sinkpad, query), "%s: no latency answered", row.what);
        GstClockTime latency = 0, most = 0;
        gst_query_parse_latency(query, nullptr, &latency, &most);
        gst_query_unref(query);
        fail_unless(latency <= most && most <= static_cast<GstClockTime>(2 * GST_SECOND / row.pacedFps + GST_USECOND),
                    "%s: latency %" GST_TIME_FORMAT ", at most %" GST_TIME_FORMAT ", past two frames", row.what,
                    GST_TIME_ARGS(latency), GST_TIME_ARGS(most));
        g_mutex_lock(&pushes.lock);
        const GstClockTime pts = pushes.pts[i], at = pushes.at[i];
        g_mutex_unlock(&pushes.lock);
        fail_unless(GST_CLOCK_TIME_IS_VALID(pts), "%s: frame %u has no pts", row.what, i);
        fail_unless(latency >= GST_SECOND / row.pacedFps, "%s: latency %" GST_TIME_FORMAT " below a frame", row.what,
                    GST_TIME_ARGS(latency));
        // Only a frame whose way passes what the element holds may be late: the latency is then all the element
        // answers (a quarter of a frame below the maximum, the element's own time to enqueue the next buffer).
        const GstClockTime period = GST_SECOND / row.pacedFps;
        if (i >= caughtUp)
            fail_unless(at <= pts + latency || latency + period / 4 >= most,
                        "%s: frame %u pushed %" GST_TIME_FORMAT " after its pts, latency %" GST_TIME_FORMAT, row.what,
                        i, GST_TIME_ARGS(at - pts), GST_TIME_ARGS(latency));
    }
    if (row.hold != 0) {
        g_mutex_lock(&pushes.lock);
        const guint held = pushes.held;
        g_mutex_unlock(&pushes.lock);
        fail_unless(held >= caughtUp && held < kWayFrames, "%s: the held frame (%u) is not among those checked",
                    row.what, held);
    }
    NORVA_FAIL_IF_ERROR(bus);
    probes.close();
    gst_harness_teardown(h);
    watchdog.disarm();
    gst_element_set_bus(src, nullptr);
    gst_object_unref(bus);
    gst_object_unref(src);
    g_mutex_clear(&pushes.lock);
    norva_sim::SetPacedFrameRate(0);
}
GST_END_TEST;

// The buffers are the capture buffers: consecutive offsets, the video meta describing planes inside the memory,
// and the memory read-only, since it is the ISP's own buffer.
GST_START_TEST(test_buffers_show_capture_buffers) {
    Workspace ws("640", "480");
    GstBus *bus = nullptr;
    GstElement *src = makeSource(&bus);
    g_object_set(src, "use-dmabuf", FALSE, nullptr);
    GstHarness *h = gst_harness_new_with_element(src, nullptr, "src");
    gst_harness_set_sink_caps_str(h, "video/x-raw, format=NV12, width=320, height=240");
    gst_harness_use_systemclock(h);
    gst_harness_play(h);
    for (guint64 i = 0; i < 5; ++i) {
        GstBuffer *buffer = gst_harness_pull(h);
        fail_unless(buffer != nullptr);
        fail_unless_equals_uint64(GST_BUFFER_OFFSET(buffer), i);
        fail_unless_equals_uint64(GST_BUFFER_OFFSET_END(buffer), i + 1);
        fail_unless(GST_BUFFER_PTS_IS_VALID(buffer));
        GstVideoMeta *meta = gst_buffer_get_video_meta(buffer);
        fail_unless(meta != nullptr);
        fail_unless_equals_int(meta->n_planes, 2);
        fail_unless(meta->stride[0] >= 320 && meta->stride[0] % 64 == 0);
        const gsize size = gst_buffer_get_size(buffer);
        fail_unless(meta->offset[1] + meta->stride[1] * 120 <= size, "chroma plane outside the memory");
        fail_unless(GST_MEMORY_IS_READONLY(gst_buffer_peek_memory(buffer, 0)));
        GstMapInfo map;
        fail_unless(gst_buffer_map(buffer, &map, GST_MAP_READ));
        gst_buffer_unmap(buffer, &map);
        gst_buffer_unref(buffer);
    }
    NORVA_FAIL_IF_ERROR(bus);
    gst_harness_teardown(h);
    gst_element_set_bus(src, nullptr);
    gst_object_unref(bus);
    gst_object_unref(src);
}
GST_END_TEST;

// Buffers kept downstream hold capture buffers: once none is free the element reports it on the bus instead of
// waiting for ever, and a buffer given back first lets streaming go on.
GST_START_TEST(test_held_buffers_block_then_time_out) {
    Workspace ws("640", "480");
    GstBus *bus = nullptr;
    GstElement *src = makeSource(&bus);
    g_object_set(src, "use-dmabuf", FALSE, "alloc-buffers", 3, "preenq-buffers", 1, nullptr);
    GstHarness *h = gst_harness_new_with_element(src, nullptr, "src");
    gst_harness_set_sink_caps_str(h, "video/x-raw, format=NV12, width=320, height=240");
    gst_harness_use_systemclock(h);
    gst_harness_play(h);
    // alloc 3 with 1 pre-enqueued: two buffers may be held.
    GstBuffer *first = gst_harness_pull(h);
    GstBuffer *second = gst_harness_pull(h);
    fail_unless(first != nullptr && second != nullptr);
    gst_buffer_unref(first);
    GstBuffer *third = gst_harness_pull(h);
    fail_unless(third != nullptr, "a released buffer did not let streaming go on");
    fail_unless_equals_uint64(GST_BUFFER_OFFSET(third), 2);

    GstMessage *msg = gst_bus_timed_pop_filtered(bus, 15 * GST_SECOND, GST_MESSAGE_ERROR);
    fail_unless(msg != nullptr, "no error while every buffer is held");
    GError *error = nullptr;
    gchar *debug = nullptr;
    gst_message_parse_error(msg, &error, &debug);
    fail_unless_equals_string(error->message, "Timeout waiting for shot release");
    // The detail says how many capture buffers there are and what sets their number.
    fail_unless(debug != nullptr && std::strstr(debug, "there are 3 (\"alloc-buffers\"") != nullptr, "%s", debug);
    g_error_free(error);
    g_free(debug);
    gst_message_unref(msg);
    gst_buffer_unref(second);
    gst_buffer_unref(third);
    gst_harness_teardown(h);
    gst_element_set_bus(src, nullptr);
    gst_object_unref(bus);
    gst_object_unref(src);
}
GST_END_TEST;

namespace {

/** One frame in 40 s on the test's clock: the element's wait for a held buffer lasts three frames, two minutes. */
constexpr double kSlowFps = 1.0 / 40;
constexpr guint64 kSlowPeriodNs = 40 * GST_SECOND;
/** What a stop of a woken streaming thread may take on two loaded cores under a sanitizer. */
constexpr int kStopSeconds = 30;

bool waitingForRelease(NorvasrcState *state) {
    g_mutex_lock(&state->mutex);
    const bool waiting = state->release_waiters > 0;
    g_mutex_unlock(&state->mutex);
    return waiting;
}

} // namespace

// A state change while the streaming thread waits for a held buffer wakes it at once: it ends flushing, without
// an error, and the buffers given back afterwards find their shots. The frames are paced on the test's clock at one
// in 40 s, so that the wait lasts two minutes: a thread left waiting keeps the stop far longer than the bound any
// stop keeps on a loaded machine, and no wait runs out while the test's thread is kept away.
GST_START_TEST(test_stop_while_waiting_for_release) {
    HangWatchdog watchdog;
    norva_sim::SetPacedFrameRate(kSlowFps);
    norva_sim::SetManualPacedClock(true);
    norva_sim::SetCaptureTimeoutMs(600000); // frames come when the test moves the clock
    Workspace ws("640", "480");
    GstBus *bus = nullptr;
    GstElement *src = makeSource(&bus);
    g_object_set(src, "use-dmabuf", FALSE, "alloc-buffers", 3, "preenq-buffers", 1, nullptr);
    watchdog.arm(120, "the frames up to the wait for a held buffer");
    GstHarness *h = playHarness(src, "video/x-raw, format=NV12, width=320, height=240");
    // alloc 3 with 1 pre-enqueued: with two buffers held the streaming thread waits for one of them to come back.
    NorvasrcState *state = GST_NORVASRC(src)->state;
    GstBuffer *held[2] = {nullptr, nullptr};
    for (size_t n = 0; n < 2 || !waitingForRelease(state);) {
        if (n < 2 && (held[n] = gst_harness_try_pull(h)) != nullptr) {
            ++n;
            continue;
        }
        const std::string error = errorText(bus);
        fail_unless(error.empty(), "%s", error.c_str());
        const uint64_t room = roomToMove(kSlowPeriodNs);
        if (room != 0)
            norva_sim::AdvancePacedClock(room);
        g_usleep(200);
    }
    // The wait lasts three frames of the length the element took from the device's frame times: were it shorter
    // than the bound below, a thread left waiting would pass unseen.
    GST_OBJECT_LOCK(src);
    const GstClockTime period = MAX(state->frame_length, state->frame_duration);
    GST_OBJECT_UNLOCK(src);
    fail_unless(period >= kSlowPeriodNs, "the element waits three frames of %" GST_TIME_FORMAT ", not of the pace",
                GST_TIME_ARGS(period));

    // Woken, the thread ends at once; not woken, it would wait out the rest of its two minutes, and the watchdog
    // shows it waiting.
    watchdog.arm(2 * kStopSeconds, "the stop of a streaming thread waiting for a held buffer");
    const gint64 start = g_get_monotonic_time();
    fail_unless_equals_int(gst_element_set_state(src, GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
    const gint64 stopped = g_get_monotonic_time() - start;
    watchdog.disarm();
    fail_unless(stopped < kStopSeconds * G_TIME_SPAN_SECOND, "stopping took %.1f s: the wait was not woken",
                static_cast<double>(stopped) / G_TIME_SPAN_SECOND);
    const std::string error = errorText(bus);
    fail_unless(error.empty(), "%s", error.c_str());
    // The capture buffers stayed readable while held.
    GstMapInfo map;
    fail_unless(gst_buffer_map(held[1], &map, GST_MAP_READ));
    gst_buffer_unmap(held[1], &map);
    gst_buffer_unref(held[0]);
    gst_buffer_unref(held[1]);
    gst_harness_teardown(h);
    gst_element_set_bus(src, nullptr);
    gst_object_unref(bus);
    gst_object_unref(src);
    norva_sim::SetCaptureTimeoutMs(1000);
    norva_sim::SetManualPacedClock(false);
    norva_sim::SetPacedFrameRate(0);
}
GST_END_TEST;

static Suite *norvasrc_stream_suite(void) {
    Suite *s = suite_create("norvasrc_stream");
    TCase *rules = tcase_create("rules");
    suite_add_tcase(s, rules);
    tcase_add_test(rules, test_fit_size);
    tcase_add_test(rules, test_int_max_of_caps_fields);
    tcase_add_test(rules, test_fetch_free_buffer);
    TCase *stream = tcase_create("stream");
    tcase_set_timeout(stream, 60);
    suite_add_tcase(s, stream);
    tcase_add_loop_test(stream, test_negotiation, 0, G_N_ELEMENTS(kNegotiations));
    tcase_add_test(stream, test_buffers_show_capture_buffers);
    tcase_add_loop_test(stream, test_latency_covers_way_to_push, 0, G_N_ELEMENTS(kWayRows));
    tcase_add_test(stream, test_held_buffers_block_then_time_out);
    // Two minutes to reach the wait and one to stop, each bounded by the case's watchdog: its limit lies above both.
    TCase *stop = tcase_create("stop");
    tcase_set_timeout(stop, 240);
    suite_add_tcase(s, stop);
    tcase_add_test(stop, test_stop_while_waiting_for_release);
    return s;
}

int main(int argc, char **argv) {
    gst_check_init(&argc, &argv);
    gst_plugin_norvasrc_register();
    Suite *s = norvasrc_stream_suite();
    return gst_check_run_suite(s, "norvasrc_stream", __FILE__);
}
