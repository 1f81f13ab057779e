// A record handed to a probe outlives every call of that probe: the test that made it may end, at its closing brace
// or on a failure, while the streaming thread is still inside the probe. Here a probe sleeps through the end of the
// test's scope and then writes into its record (under AddressSanitizer a record that died with the scope is a
// use after free); the record goes once the pad has let go of it, after the probe's last call.

// The standard headers first: the check library defines a macro named fail.
#include <atomic>
#include <vector>

#include "handed_record.h"

#include <gst/check/gstcheck.h>

using namespace norvasrc_test;

namespace {

constexpr gint64 kPatienceUs = 30 * G_TIME_SPAN_SECOND;

std::atomic<int> g_inProbe{0}, g_scopeEnded{0};
/** The frames the record held when it was freed, or -1 while it lives. */
std::atomic<int> g_heldWhenFreed{-1};

/** What the probe writes: the offsets of the buffers it saw. */
struct Offsets {
    std::vector<guint64> seen;
    ~Offsets() { g_heldWhenFreed = static_cast<int>(seen.size()); }
};

bool waitFor(const std::atomic<int> &flag) {
    const gint64 deadline = g_get_monotonic_time() + kPatienceUs;
    while (flag.load() == 0 && g_get_monotonic_time() < deadline)
        g_usleep(1000);
    return flag.load() != 0;
}

/** Sleeps until the test's scope has ended, then records the buffer. */
GstPadProbeReturn slowProbe(GstPad *, GstPadProbeInfo *info, gpointer data) {
    g_inProbe = 1;
    waitFor(g_scopeEnded);
    static_cast<Offsets *>(data)->seen.push_back(GST_BUFFER_OFFSET(GST_PAD_PROBE_INFO_BUFFER(info)));
    return GST_PAD_PROBE_OK;
}

/** A source pad linked to `*sink`, a pad that drops what it gets, with the events data needs before it. */
GstPad *linkedSource(GstPad **sinkPad) {
    GstPad *src = gst_pad_new("src", GST_PAD_SRC), *sink = gst_pad_new("sink", GST_PAD_SINK);
    gst_pad_set_chain_function(sink, [](GstPad *, GstObject *, GstBuffer *b) {
        gst_buffer_unref(b);
        return GST_FLOW_OK;
    });
    gst_pad_set_active(src, TRUE);
    gst_pad_set_active(sink, TRUE);
    fail_unless_equals_int(gst_pad_link(src, sink), GST_PAD_LINK_OK);
    *sinkPad = sink;
    gst_pad_push_event(src, gst_event_new_stream_start("handed"));
    gst_pad_push_event(src, gst_event_new_caps(gst_caps_new_empty_simple("application/x-test")));
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_BYTES);
    gst_pad_push_event(src, gst_event_new_segment(&segment));
    return src;
}

gpointer pushOne(gpointer pad) {
    GstBuffer *buffer = gst_buffer_new_allocate(nullptr, 16, nullptr);
    GST_BUFFER_OFFSET(buffer) = 7;
    return GINT_TO_POINTER(gst_pad_push(static_cast<GstPad *>(pad), buffer));
}

} // namespace

GST_START_TEST(test_a_record_outlives_a_probe_still_running) {
    GstPad *sink = nullptr;
    GstPad *src = linkedSource(&sink);
    GThread *pushing = nullptr;
    {
        Handed<Offsets> offsets;
        offsets.probe(src, GST_PAD_PROBE_TYPE_BUFFER, slowProbe);
        pushing = g_thread_new("push", pushOne, src);
        fail_unless(waitFor(g_inProbe), "the probe never ran");
    }
    g_scopeEnded = 1;
    fail_unless_equals_int(GPOINTER_TO_INT(g_thread_join(pushing)), GST_FLOW_OK);
    fail_unless_equals_int(g_heldWhenFreed.load(), -1); // the pad still holds the record
    gst_pad_unlink(src, sink);
    gst_object_unref(sink);
    gst_object_unref(src);
    fail_unless_equals_int(g_heldWhenFreed.load(), 1); // freed with the pad, after the probe's write
}
GST_END_TEST;

static Suite *handed_record_suite(void) {
    Suite *s = suite_create("handed_record");
    TCase *tc = tcase_create("handed_record");
    suite_add_tcase(s, tc);
    tcase_add_test(tc, test_a_record_outlives_a_probe_still_running);
    return s;
}

GST_CHECK_MAIN(handed_record);
