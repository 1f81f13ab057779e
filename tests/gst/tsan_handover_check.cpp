// The ThreadSanitizer build's view of GStreamer's reference counts (tsan_glib_sync.cpp). A caps two threads share is
// read on one thread and freed by the other's last drop; the only order between them is the atomic count, which the
// sanitizer does not see inside GStreamer. Each row drops the first reference on one thread and the last on the
// other, ordered as the count orders them by an atomic flag kept out of the sanitizer's sight (GLib's own function,
// not its inline form): a report (exit code 66) means the sanitizer was not told of a drop.

// The standard headers first: the check library defines a macro named fail.
#include <string>

#include <gst/check/gstcheck.h>

namespace {

constexpr gint64 kPatienceUs = 30 * G_TIME_SPAN_SECOND;

/** Sets the flag by GLib's function: an order the sanitizer does not see, as the count's own decrement. */
void raiseUnseen(gint *flag) { (g_atomic_int_set)(flag, 1); }

/** Waits up to 30 s for the flag, read by GLib's function. */
bool waitUnseen(gint *flag) {
    const gint64 deadline = g_get_monotonic_time() + kPatienceUs;
    while ((g_atomic_int_get)(flag) == 0 && g_get_monotonic_time() < deadline)
        g_usleep(1000);
    return (g_atomic_int_get)(flag) != 0;
}

/** The format a caps names, or "none". */
std::string formatOf(const GstCaps *caps) {
    const gchar *format = gst_structure_get_string(gst_caps_get_structure(caps, 0), "format");
    return format != nullptr ? format : "none";
}

/**
 * A first holder's use of the shared caps: it reads it, then lets its reference go. Returns the format it read,
 * checked by the test's thread once both threads are done (a check fails only there).
 */
using FirstUse = std::string (*)(GstCaps *caps);

/** Fixates: the caps is shared, so GStreamer fixates a copy (reading the caps' strings) and drops the reference. */
std::string fixate(GstCaps *caps) {
    GstCaps *fixed = gst_caps_fixate(caps);
    const std::string format = formatOf(fixed);
    gst_caps_unref(fixed);
    return format;
}

/** Makes the caps writable: a copy, as above, without the fixation. */
std::string makeWritable(GstCaps *caps) {
    GstCaps *own = gst_caps_make_writable(caps);
    const std::string format = formatOf(own);
    gst_caps_unref(own);
    return format;
}

/** Reads the caps' format on this thread and drops the reference itself. */
std::string readAndDrop(GstCaps *caps) {
    const std::string format = formatOf(caps);
    gst_caps_unref(caps);
    return format;
}

struct Shared {
    GstCaps *caps;
    GstStructure *holder; /**< a structure that holds the last reference, or null: the caps' own reference does */
    gint firstDone = 0;
};

/** The last holder's drop: the caps' own reference, or the structure that holds it freed. */
void dropLast(Shared &shared) {
    if (shared.holder != nullptr)
        gst_structure_free(shared.holder);
    else
        gst_caps_unref(shared.caps);
}

struct Row {
    const char *name;
    FirstUse first;
    bool firstOnMainThread; /**< the first use on the test's thread, the last drop on the other */
    bool heldInStructure;   /**< the last reference held by a structure's field, as a pool's configuration holds it */
};

const Row kRows[] = {
    {"fixated on one thread, freed on another", fixate, false, false},
    {"made writable on one thread, freed on another", makeWritable, false, false},
    {"read on one thread, freed on another", readAndDrop, false, false},
    {"read on the test's thread, freed on another", readAndDrop, true, false},
    {"read on the test's thread, freed with a structure on another", readAndDrop, true, true},
    {"fixated on one thread, freed with a structure on another", fixate, false, true},
};

struct Run {
    const Row *row;
    Shared shared;
    std::string read; /**< what the first use read */
};

/** The other thread: the first use, or the last drop once the first use is done. */
gpointer otherThread(gpointer data) {
    Run *run = static_cast<Run *>(data);
    if (!run->row->firstOnMainThread) {
        run->read = run->row->first(run->shared.caps);
        raiseUnseen(&run->shared.firstDone);
    } else if (waitUnseen(&run->shared.firstDone)) {
        dropLast(run->shared);
    }
    return nullptr;
}

} // namespace

GST_START_TEST(test_shared_caps_freed_by_the_last_holder) {
    const Row &row = kRows[__i__];
    GstCaps *caps = gst_caps_from_string("video/x-raw, format=NV12, width=[16, 640], height=[16, 480]");
    fail_unless(caps != nullptr);
    // One reference for each thread: the caps' own, given to the first use, and the last holder's.
    GstStructure *holder =
        row.heldInStructure ? gst_structure_new("holder", "caps", GST_TYPE_CAPS, caps, nullptr) : nullptr;
    if (holder == nullptr)
        gst_caps_ref(caps);
    Run run{&row, {caps, holder}, std::string()};
    GThread *other = g_thread_new("other", otherThread, &run);
    bool ended = true;
    if (row.firstOnMainThread) {
        run.read = row.first(caps);
        raiseUnseen(&run.shared.firstDone);
    } else if ((ended = waitUnseen(&run.shared.firstDone))) {
        dropLast(run.shared); // the last reference: the caps' strings are freed here
    }
    g_thread_join(other); // before any check: the thread uses the run
    fail_unless(ended, "%s: the other thread's use never ended", row.name);
    fail_unless(run.read == "NV12", "%s: the first use read format %s", row.name, run.read.c_str());
}
GST_END_TEST;

static Suite *tsan_handover_suite(void) {
    Suite *s = suite_create("tsan_handover");
    TCase *tc = tcase_create("tsan_handover");
    suite_add_tcase(s, tc);
    tcase_add_loop_test(tc, test_shared_caps_freed_by_the_last_holder, 0, G_N_ELEMENTS(kRows));
    return s;
}

GST_CHECK_MAIN(tsan_handover);
