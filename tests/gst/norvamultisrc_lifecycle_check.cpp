// norvamultisrc's request pads coming and going while the capture streams, in a pipeline of GStreamer's own queues
// and sinks: a negotiation that drops a pad's last queued frame, and a table of pad lifecycles (memory kind and
// flags, contexts, which element serves the pad, how the application takes it out, sinks that keep their last
// sample, pads requested again once every pad was released), and pads released while a new sink of theirs prerolls.
// Every step that could hang runs under a watchdog that fails the test with every thread's stack.
//
// NORVA_LIFECYCLE_CYCLES=<n> runs each row n cycles instead of the few CI affords, and each row prints its figures.
#include "handed_record.h"
#include "support/hang_watchdog.h"
#include "norvasrc_board.h"
#include "norvasrc_workspace.h"

// After the workspace: the check library's macros must come after the standard streams it includes.
#include "child_run.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gst/check/gstharness.h>
#include <gst/base/gstbasesrc.h>

#include "gstnorvamultisrc.h"
#include "gstnorvasrc.h"
#include "platform/sim_capture.h"
#include "sys/sys_seam.h"

extern "C" void gst_plugin_norvasrc_register(void);

using namespace norvasrc_test;

namespace {

/** Waits up to `us` for `done`, checked under `lock`, for which `changed` is signalled. */
template <class Done> bool waitUnder(GMutex &lock, GCond &changed, gint64 us, Done done) {
    const gint64 deadline = g_get_monotonic_time() + us;
    g_mutex_lock(&lock);
    while (!done() && g_cond_wait_until(&changed, &lock, deadline)) {
    }
    const bool got = done();
    g_mutex_unlock(&lock);
    return got;
}

/** Parameters for a second context on the main context's data-generator sensor. */
void writeSlaveParams(Workspace &ws) {
    ws.writeParams(
        "-CT1_setupFile " + ws.setup +
        " -CT1_imager 0 -sensorNumber 2 -CT0_sensor DOR -CT0_sensorMode 0 -CT1_sensor DOR -CT1_sensorMode 0");
}

/** Frames at a camera's pace: 20 a second; 10 under ThreadSanitizer, where every thread runs several times slower. */
double atCameraPace() {
#ifdef NORVA_TSAN
    const double fps = 10.0;
#else
    const double fps = 20.0;
#endif
    norva_sim::SetPacedFrameRate(fps);
    return fps;
}

#ifdef NORVA_TSAN
extern "C" void AnnotateIgnoreReadsBegin(const char *file, int line);
extern "C" void AnnotateIgnoreReadsEnd(const char *file, int line);
#endif

/**
 * The offset of the buffer a probe is handed, which the pushing thread holds while the probe runs. Behind tee both
 * branches hold the one buffer, and a branch whose push fails drops it inside GStreamer, a drop ThreadSanitizer does
 * not see (tsan_glib_sync.cpp): the other branch's last drop, which frees it, would look unordered after this read.
 */
guint64 probedOffset(GstPadProbeInfo *info) {
#ifdef NORVA_TSAN
    AnnotateIgnoreReadsBegin(__FILE__, __LINE__);
#endif
    const guint64 offset = GST_BUFFER_OFFSET(GST_PAD_PROBE_INFO_BUFFER(info));
#ifdef NORVA_TSAN
    AnnotateIgnoreReadsEnd(__FILE__, __LINE__);
#endif
    return offset;
}

GstHarness *harnessBranch(GstElement *multi, const char *caps) {
    GstHarness *h = gst_harness_new_with_element(multi, nullptr, "src_%u");
    gst_harness_set_sink_caps_str(h, caps);
    gst_harness_use_systemclock(h);
    return h;
}

/** The caps the harness's sink pad holds say BGR. */
bool negotiatedBgr(GstHarness *h) {
    GstCaps *caps = gst_pad_get_current_caps(h->sinkpad);
    if (caps == nullptr)
        return false;
    const gchar *format = gst_structure_get_string(gst_caps_get_structure(caps, 0), "format");
    const bool bgr = format != nullptr && g_strcmp0(format, "BGR") == 0;
    gst_caps_unref(caps);
    return bgr;
}

/** The element that serves a request pad ("norvasrc_0", "norvaproxysrc_1"). */
std::string servingElement(GstPad *pad) {
    GstPad *target = gst_ghost_pad_get_target(GST_GHOST_PAD(pad));
    fail_unless(target != nullptr);
    gchar *name = gst_object_get_name(GST_OBJECT_PARENT(target));
    const std::string text(name);
    g_free(name);
    gst_object_unref(target);
    return text;
}

/** The names of the bin's child elements, in one line. */
std::string childNames(GstElement *bin) {
    std::string names;
    GST_OBJECT_LOCK(bin);
    for (GList *l = GST_BIN_CHILDREN(bin); l != nullptr; l = l->next)
        names += std::string(names.empty() ? "" : " ") + GST_OBJECT_NAME(l->data);
    GST_OBJECT_UNLOCK(bin);
    return names;
}

/** Whether the bin's children come to be `names` (in any order) within 30 s: branches stop on another thread. */
bool childrenBecome(GstElement *bin, std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    const auto now = [bin] {
        std::vector<std::string> children;
        GST_OBJECT_LOCK(bin);
        for (GList *l = GST_BIN_CHILDREN(bin); l != nullptr; l = l->next)
            children.push_back(GST_OBJECT_NAME(l->data));
        GST_OBJECT_UNLOCK(bin);
        std::sort(children.begin(), children.end());
        return children;
    };
    const gint64 deadline = g_get_monotonic_time() + 30 * G_TIME_SPAN_SECOND;
    while (now() != names && g_get_monotonic_time() < deadline)
        g_usleep(10 * G_TIME_SPAN_MILLISECOND); // leaving a bin signals nothing the test can wait on
    return now() == names;
}

} // namespace

// A new pad's negotiation changes the output while a frame waits in another pad's queue and nothing else holds it
// (the test hook keeps one there): dropping that queue gives the frame back to the cameras, which must not take a
// lock the negotiating thread holds. The new pad streams, the first goes on, nothing is posted on the bus.
GST_START_TEST(test_negotiation_drops_last_queued_frame) {
    Workspace ws;
    HangWatchdog watchdog;
    GstElement *multi = gst_element_factory_make("norvamultisrc", nullptr);
    GstBus *bus = gst_bus_new();
    gst_element_set_bus(multi, bus);
    g_object_set(multi, "sensor", kDataGenerator, "use-dmabuf", FALSE, "alloc-buffers", 8u, "preenq-buffers", 1u,
                 nullptr);
    GstHarness *first = harnessBranch(multi, "video/x-raw, format=NV12, width=320, height=240");
    watchdog.arm(60, "the first pad's stream");
    fail_unless(gst_element_set_state(multi, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE);
    GstBuffer *b = pullWithin(first, 30);
    fail_unless(b != nullptr);
    gst_buffer_unref(b);

    GstNorvasrc *source = GST_NORVAMULTISRC(multi)->source;
    NorvasrcState *state = source->state;
    gst_norvasrc_keep_next_frame(source);
    bool kept = false;
    for (int i = 0; i < 3000 && !kept; ++i) {
        if ((b = gst_harness_try_pull(first)) != nullptr)
            gst_buffer_unref(b);
        gst_norvasrc_lock_mutex(source);
        kept = static_cast<bool>(state->kept_frame);
        gst_norvasrc_unlock_mutex(source);
        if (!kept)
            g_usleep(10000);
    }
    fail_unless(kept, "the hook kept no frame");

    watchdog.arm(60, "a second pad negotiating another output");
    GstHarness *second = harnessBranch(multi, "video/x-raw, format=BGR, width=320, height=240");
    gst_element_set_state(multi, GST_STATE_PLAYING);
    // The first pad's frames are let go meanwhile: a harness keeps every buffer it is given. The new pad may first
    // stream the first pad's NV12 (it negotiates as soon as it is linked, before the harness sets its caps): only a
    // frame in BGR shows the negotiation that changed the output.
    b = nullptr;
    for (int i = 0; i < 3000 && b == nullptr; ++i) {
        GstBuffer *other = gst_harness_try_pull(first);
        if (other != nullptr)
            gst_buffer_unref(other);
        if ((b = gst_harness_try_pull(second)) != nullptr && !negotiatedBgr(second)) {
            gst_buffer_unref(b);
            b = nullptr;
        }
        if (b == nullptr)
            g_usleep(10000);
    }
    fail_unless(b != nullptr, "the second pad does not stream BGR: %s", errorText(bus).c_str());
    gst_buffer_unref(b);
    b = pullWithin(first, 30);
    fail_unless(b != nullptr, "the first pad stopped");
    gst_buffer_unref(b);
    gst_norvasrc_lock_mutex(source);
    kept = static_cast<bool>(state->kept_frame);
    gst_norvasrc_unlock_mutex(source);
    fail_if(kept, "the negotiation left the kept frame queued");
    const std::string error = errorText(bus);
    fail_unless(error.empty(), "%s", error.c_str());

    watchdog.arm(60, "the teardown");
    gst_harness_teardown(second);
    gst_harness_teardown(first);
    gst_element_set_state(multi, GST_STATE_NULL);
    gst_element_set_bus(multi, nullptr);
    gst_object_unref(bus);
    gst_object_unref(multi);
    watchdog.disarm();
}
GST_END_TEST;

namespace {

/** How the application takes a branch out before it releases the pad. */
enum class Release { Linked, IdleUnlink, Blocked };

struct Row {
    const char *name;
    bool dmabuf;
    bool twoContexts;
    bool internal;       /**< the pad under test is served by the internal norvasrc (else by a proxy) */
    Release release;     /**< how that pad goes */
    bool keepSamples;    /**< the sinks keep their last sample, which the application holds past the release */
    bool again;          /**< every pad is released each cycle; the next requests new ones */
    bool mapped = false; /**< with "use-dmabuf", "use-mapped-dmabuf" too: the capture buffers mapped as plain memory */
};

// An internal pad under test is always the first one requested, so every pad goes each cycle.
const Row kRows[] = {
    {"system, one context, proxy, linked", false, false, false, Release::Linked, false, false},
    {"system, one context, proxy, idle unlink, kept", false, false, false, Release::IdleUnlink, true, false},
    {"system, one context, proxy, blocked, again", false, false, false, Release::Blocked, false, true},
    {"system, two contexts, internal, linked, kept", false, true, true, Release::Linked, true, true},
    {"system, two contexts, internal, idle unlink", false, true, true, Release::IdleUnlink, false, true},
    {"system, two contexts, proxy, blocked, kept", false, true, false, Release::Blocked, true, false},
    {"dmabuf, one context, internal, blocked, kept", true, false, true, Release::Blocked, true, true},
    {"dmabuf, one context, internal, idle unlink", true, false, true, Release::IdleUnlink, false, true},
    {"dmabuf, one context, proxy, linked, kept, again", true, false, false, Release::Linked, true, true},
    {"dmabuf, two contexts, proxy, idle unlink, kept, again", true, true, false, Release::IdleUnlink, true, true},
    {"dmabuf, two contexts, internal, linked", true, true, true, Release::Linked, false, true},
    {"dmabuf, two contexts, proxy, blocked", true, true, false, Release::Blocked, false, false},
    {"mapped dmabuf, one context, proxy, idle unlink, kept", true, false, false, Release::IdleUnlink, true, false,
     true},
    {"mapped dmabuf, two contexts, internal, blocked, kept", true, true, true, Release::Blocked, true, true, true},
    {"mapped dmabuf, two contexts, proxy, linked, again", true, true, false, Release::Linked, false, true, true},
};

/** The cycles the environment variable `name` asks for, else the few CI affords (`quick` in sanitizer builds). */
int cyclesAskedBy(const char *name, int quick, int full) {
    const char *env = g_getenv(name);
    if (env != nullptr && std::atoi(env) > 0)
        return std::atoi(env);
    return NORVA_QUICK_TESTS ? quick : full;
}

int cyclesPerRow() { return cyclesAskedBy("NORVA_LIFECYCLE_CYCLES", 2, 4); }

/** A branch of the pipeline: a request pad, a caps filter, a queue and a fake sink that counts what it gets. */
struct Branch {
    GstElement *pipeline = nullptr;
    GstElement *multi = nullptr;
    GstPad *pad = nullptr;
    GstElement *elements[3] = {nullptr, nullptr, nullptr}; /**< caps filter, queue, sink */
    GMutex lock;
    GCond arrived;
    guint64 count = 0;
    guint64 last = G_MAXUINT64;
    guint64 gaps = 0;
    guint64 widest = 0; /**< the widest gap in the offsets since resetWidest() */
    bool backwards = false;
    bool probed = false; /**< the release probe ran */
    ProbeCalls probes;   /**< every probe given this branch, closed before it goes */

    /**
     * `prerolls`: the sink syncs to the clock and prerolls, as sinks do by default. `linkNow`: the pad is linked at
     * once; else by link(). `given`: a pad requested already (the branch takes its reference), else one is requested.
     */
    Branch(GstElement *pipe, GstElement *m, const char *caps, gint context, bool keep, bool prerolls = false,
           bool linkNow = true, GstPad *given = nullptr)
        : pipeline(pipe), multi(m) {
        g_mutex_init(&lock);
        g_cond_init(&arrived);
        pad = given != nullptr ? given : gst_element_request_pad_simple(multi, "src_%u");
        fail_unless(pad != nullptr, "no pad could be requested");
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(pad), "context") != nullptr)
            g_object_set(pad, "context", context, nullptr); // a tee's pad, the control of some tests, has none
        elements[0] = gst_element_factory_make("capsfilter", nullptr);
        elements[1] = gst_element_factory_make("queue", nullptr);
        elements[2] = gst_element_factory_make("fakesink", nullptr);
        fail_unless(elements[0] != nullptr && elements[1] != nullptr && elements[2] != nullptr);
        GstCaps *filter = gst_caps_from_string(caps);
        g_object_set(elements[0], "caps", filter, nullptr);
        gst_caps_unref(filter);
        g_object_set(elements[2], "sync", prerolls, "async", prerolls, "enable-last-sample", keep, nullptr);
        gst_bin_add_many(GST_BIN(pipeline), elements[0], elements[1], elements[2], nullptr);
        fail_unless(gst_element_link_many(elements[0], elements[1], elements[2], nullptr));
        for (int i = 2; i >= 0; --i)
            fail_unless(gst_element_sync_state_with_parent(elements[i]));
        GstPad *sinkPad = gst_element_get_static_pad(elements[2], "sink");
        probes.add(sinkPad, GST_PAD_PROBE_TYPE_BUFFER, counted, this);
        gst_object_unref(sinkPad);
        if (linkNow)
            link();
    }
    void link() {
        GstPad *filterPad = gst_element_get_static_pad(elements[0], "sink");
        fail_unless_equals_int(gst_pad_link(pad, filterPad), GST_PAD_LINK_OK);
        gst_object_unref(filterPad);
    }
    /** Released first, then the elements taken out, as the README says (test_branch_cut_below_its_pad the other way). */
    ~Branch() {
        probes.close();
        if (pad != nullptr)
            release();
        removeElements();
        g_cond_clear(&arrived);
        g_mutex_clear(&lock);
    }
    Branch(const Branch &) = delete;
    Branch &operator=(const Branch &) = delete;

    static GstPadProbeReturn counted(GstPad *, GstPadProbeInfo *info, gpointer data) {
        Branch *self = static_cast<Branch *>(data);
        const guint64 offset = probedOffset(info);
        g_mutex_lock(&self->lock);
        if (self->last != G_MAXUINT64 && offset <= self->last)
            self->backwards = true;
        else if (self->last != G_MAXUINT64 && offset != self->last + 1) {
            self->gaps += offset - self->last - 1;
            self->widest = MAX(self->widest, offset - self->last - 1);
        }
        self->last = offset;
        ++self->count;
        g_cond_broadcast(&self->arrived);
        g_mutex_unlock(&self->lock);
        return GST_PAD_PROBE_OK;
    }
    guint64 frames() {
        g_mutex_lock(&lock);
        const guint64 n = count;
        g_mutex_unlock(&lock);
        return n;
    }
    /** The widest gap in the offsets since the last call, which starts a new count. */
    guint64 resetWidest() {
        g_mutex_lock(&lock);
        const guint64 n = std::exchange(widest, 0);
        g_mutex_unlock(&lock);
        return n;
    }
    /** Waits up to 30 s for `n` more frames. */
    bool waitFor(guint64 n) {
        const gint64 deadline = g_get_monotonic_time() + 30 * G_TIME_SPAN_SECOND;
        g_mutex_lock(&lock);
        const guint64 target = count + n;
        while (count < target && g_cond_wait_until(&arrived, &lock, deadline)) {
        }
        const bool got = count >= target;
        g_mutex_unlock(&lock);
        return got;
    }
    /** The sink's last sample (a new reference), or null. */
    GstSample *lastSample() {
        GstSample *sample = nullptr;
        g_object_get(elements[2], "last-sample", &sample, nullptr);
        return sample;
    }

    static GstPadProbeReturn unlinkWhenIdle(GstPad *pad, GstPadProbeInfo *, gpointer data) {
        Branch *self = static_cast<Branch *>(data);
        GstPad *peer = gst_pad_get_peer(pad);
        if (peer != nullptr) {
            gst_pad_unlink(pad, peer);
            gst_object_unref(peer);
        }
        self->signalProbed();
        return GST_PAD_PROBE_REMOVE;
    }
    /** Waits up to 30 s until the element of the pad has deferred its setup: it waits for its link, or its turn. */
    bool waitsForLink() {
        GstNorvasrc *source = GST_NORVAMULTISRC(multi)->source;
        GstPad *target = gst_ghost_pad_get_target(GST_GHOST_PAD(pad));
        fail_unless(target != nullptr);
        GstObject *element = gst_object_get_parent(GST_OBJECT(target));
        gst_object_unref(target);
        fail_unless(element != nullptr);
        const gpointer owner = element == GST_OBJECT(source) ? nullptr : element;
        const gint64 deadline = g_get_monotonic_time() + 30 * G_TIME_SPAN_SECOND;
        bool waits = false;
        while (!(waits = gst_norvasrc_setup_deferred(source, owner) != FALSE) && g_get_monotonic_time() < deadline)
            g_usleep(10 * G_TIME_SPAN_MILLISECOND);
        gst_object_unref(element);
        return waits;
    }
    static GstPadProbeReturn holdThread(GstPad *, GstPadProbeInfo *, gpointer data) {
        static_cast<Branch *>(data)->signalProbed();
        return GST_PAD_PROBE_OK; // the streaming thread stays in the probe until the pad flushes
    }
    void signalProbed() {
        g_mutex_lock(&lock);
        probed = true;
        g_cond_broadcast(&arrived);
        g_mutex_unlock(&lock);
    }
    void resetProbed() {
        g_mutex_lock(&lock);
        probed = false;
        g_mutex_unlock(&lock);
    }
    bool waitProbed() {
        const gint64 deadline = g_get_monotonic_time() + 30 * G_TIME_SPAN_SECOND;
        g_mutex_lock(&lock);
        while (!probed && g_cond_wait_until(&arrived, &lock, deadline)) {
        }
        const bool done = probed;
        g_mutex_unlock(&lock);
        return done;
    }

    /** Takes the branch out as an application does: unlinked in an idle probe, or held in a blocking one, first. */
    void takeOut(Release how) {
        if (how == Release::IdleUnlink) {
            probes.add(pad, GST_PAD_PROBE_TYPE_IDLE, unlinkWhenIdle, this);
            fail_unless(waitProbed(), "the idle probe never ran");
            // Not linked, the pad takes no output: it negotiates again and waits for its link, and the release comes
            // while it waits.
            fail_unless(waitsForLink(), "the unlinked pad does not wait for its link");
        } else if (how == Release::Blocked) {
            probes.add(pad, GST_PAD_PROBE_TYPE_BLOCK_DOWNSTREAM, holdThread, this);
            fail_unless(waitProbed(), "the blocking probe never ran");
        }
        release();
        removeElements();
    }
    void release() {
        gst_element_release_request_pad(multi, pad);
        gst_object_unref(pad);
        pad = nullptr;
    }
    /**
     * From the sink up, as a bin brings its children down: a push still held in the branch (a full queue) ends when
     * the queue goes down, before the caps filter above it, whose stream it holds, goes down.
     */
    void removeElements() {
        for (int i = 2; i >= 0; --i) {
            GstElement *&e = elements[i];
            if (e == nullptr)
                continue;
            gst_element_set_locked_state(e, TRUE);
            gst_element_set_state(e, GST_STATE_NULL);
            gst_bin_remove(GST_BIN(pipeline), e);
            e = nullptr;
        }
    }
};

/** A sample the application holds, with a checksum of its frame. */
struct HeldSample {
    GstSample *sample;
    std::string sum;
    guint64 frame;
};

std::string checksum(GstSample *sample) {
    GstBuffer *buffer = gst_sample_get_buffer(sample);
    GstMapInfo map;
    fail_unless(gst_buffer_map(buffer, &map, GST_MAP_READ));
    gchar *sum = g_compute_checksum_for_data(G_CHECKSUM_SHA1, map.data, map.size);
    gst_buffer_unmap(buffer, &map);
    std::string text(sum);
    g_free(sum);
    return text;
}

void holdLastSample(Branch &branch, std::vector<HeldSample> &held) {
    GstSample *sample = branch.lastSample();
    fail_unless(sample != nullptr, "a sink that keeps its last sample has none");
    held.push_back(HeldSample{sample, checksum(sample), GST_BUFFER_OFFSET(gst_sample_get_buffer(sample))});
}

void checkHeld(const std::vector<HeldSample> &held, const char *when) {
    for (const HeldSample &h : held)
        fail_unless(checksum(h.sample) == h.sum, "the held frame %" G_GUINT64_FORMAT " changed %s", h.frame, when);
}

void letGo(std::vector<HeldSample> &held) {
    for (HeldSample &h : held)
        gst_sample_unref(h.sample);
    held.clear();
}

void failOnBusError(GstBus *bus, const Row &row, int cycle) {
    const std::string error = errorText(bus);
    fail_unless(error.empty(), "%s, cycle %d: %s", row.name, cycle, error.c_str());
}

} // namespace

// Each row cycles a pad under test beside another branch: both requested and linked while the pipeline plays, the
// pad under test taken out as the row says while the other streams, then (rows "again", and every row whose pad
// under test is the internal source's) the other released too, so that the next cycle starts with no pad. No step
// hangs, nothing is posted on the bus, every new pad streams, every frame the application holds stays as it was
// while later frames are captured, and the other branch goes on streaming meanwhile.
GST_START_TEST(test_pad_lifecycles) {
    const Row &row = kRows[__i__];
    const int cycles = cyclesPerRow();
    Workspace ws;
    if (row.twoContexts)
        writeSlaveParams(ws);
    norva_sim::RenderDatagenAsTestPattern(true); // every frame differs from the one before
    const double pace = atCameraPace();
    HangWatchdog watchdog;
    GstElement *pipeline = gst_pipeline_new(nullptr);
    GstBus *bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline));
    GstElement *multi = gst_element_factory_make("norvamultisrc", nullptr);
    g_object_set(multi, "sensor", kDataGenerator, "use-dmabuf", row.dmabuf, "use-mapped-dmabuf", row.mapped,
                 "alloc-buffers", 8u, "preenq-buffers", 1u, nullptr);
    gst_bin_add(GST_BIN(pipeline), multi);
    watchdog.arm(60, std::string(row.name) + ": PLAYING");
    fail_unless(gst_element_set_state(pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE);

    const char *otherCaps = "video/x-raw, format=NV12, width=320, height=240";
    const char *testCaps = "video/x-raw, format=BGR, width=320, height=240";
    Branch *other = nullptr;
    std::vector<HeldSample> held, heldBefore;
    guint64 otherFrames = 0, otherGaps = 0;
    gint64 otherTime = 0;
    for (int cycle = 0; cycle < cycles; ++cycle) {
        const std::string at = std::string(row.name) + ", cycle " + std::to_string(cycle);
        watchdog.arm(90, at + ": requesting and streaming");
        const gint context = row.twoContexts ? cycle % 2 : 0;
        Branch *test = nullptr;
        if (row.internal) {
            test = new Branch(pipeline, multi, testCaps, context, row.keepSamples);
            other = new Branch(pipeline, multi, otherCaps, 0, row.keepSamples);
        } else {
            if (other == nullptr)
                other = new Branch(pipeline, multi, otherCaps, 0, row.keepSamples);
            test = new Branch(pipeline, multi, testCaps, context, row.keepSamples);
        }
        fail_unless(test->waitFor(2), "%s: the pad under test does not stream: %s", at.c_str(), errorText(bus).c_str());
        fail_unless(other->waitFor(2), "%s: the other pad does not stream: %s", at.c_str(), errorText(bus).c_str());
        // Frames held since the last cycle stayed as they were while these pads came up; now they go back.
        checkHeld(heldBefore, "while new pads came up");
        letGo(heldBefore);

        watchdog.arm(60, at + ": taking out the pad under test");
        if (row.keepSamples)
            holdLastSample(*test, held);
        const guint64 before = other->frames();
        const gint64 start = g_get_monotonic_time();
        test->takeOut(row.release);
        delete test;
        fail_unless(other->waitFor(3), "%s: the other branch stopped: %s", at.c_str(), errorText(bus).c_str());
        otherFrames += other->frames() - before;
        otherTime += g_get_monotonic_time() - start;
        checkHeld(held, "while the other branch streamed on");
        failOnBusError(bus, row, cycle);

        if (row.again || row.internal) {
            watchdog.arm(60, at + ": releasing every pad");
            if (row.keepSamples)
                holdLastSample(*other, held);
            g_mutex_lock(&other->lock);
            fail_if(other->backwards, "%s: the other branch's frames went back", at.c_str());
            otherGaps += other->gaps;
            g_mutex_unlock(&other->lock);
            delete other;
            other = nullptr;
            failOnBusError(bus, row, cycle);
            heldBefore.insert(heldBefore.end(), held.begin(), held.end());
            held.clear();
        }
    }
    watchdog.arm(60, std::string(row.name) + ": the end");
    if (other != nullptr) {
        g_mutex_lock(&other->lock);
        fail_if(other->backwards, "%s: the other branch's frames went back", row.name);
        otherGaps += other->gaps;
        g_mutex_unlock(&other->lock);
        delete other;
    }
    checkHeld(held, "at the end");
    checkHeld(heldBefore, "at the end");
    letGo(held);
    letGo(heldBefore);
    failOnBusError(bus, row, cycles);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(bus);
    gst_object_unref(pipeline);
    watchdog.disarm();
    const double rate = otherTime > 0 ? otherFrames * 1e6 / otherTime : 0.0;
    g_print("%s: %d cycles, no hang, no bus error; the other branch at %.1f frames/s (camera %.0f) across the "
            "releases, %" G_GUINT64_FORMAT " frames skipped\n",
            row.name, cycles, rate, pace, otherGaps);
}
GST_END_TEST;

// A pad requested while the pipeline plays, before a queue and a new sink that prerolls (as sinks do by default),
// released as soon as its first frame reached that sink, while the bin's state change that the sink's preroll
// completes may still be under way: no step hangs, nothing is posted or warned about (the released element does not
// come back to PLAYING after its removal), and the other branch streams on.
GST_START_TEST(test_release_while_branch_prerolls) {
    Workspace ws;
    atCameraPace();
    HangWatchdog watchdog;
    GstElement *pipeline = gst_pipeline_new(nullptr);
    GstBus *bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline));
    GstElement *multi = gst_element_factory_make("norvamultisrc", nullptr);
    g_object_set(multi, "sensor", kDataGenerator, "use-dmabuf", FALSE, "alloc-buffers", 8u, "preenq-buffers", 1u,
                 nullptr);
    gst_bin_add(GST_BIN(pipeline), multi);
    watchdog.arm(60, "PLAYING");
    fail_unless(gst_element_set_state(pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE);
    Branch *other = new Branch(pipeline, multi, "video/x-raw, format=NV12, width=320, height=240", 0, false);
    fail_unless(other->waitFor(2));
    for (int cycle = 0; cycle < cyclesPerRow() * 2; ++cycle) {
        const std::string at = "cycle " + std::to_string(cycle);
        watchdog.arm(60, at + ": a new branch's first frame");
        Branch fresh(pipeline, multi, "video/x-raw, format=BGR, width=320, height=240", 0, false, true);
        fail_unless(fresh.waitFor(1), "%s: no first frame: %s", at.c_str(), errorText(bus).c_str());
        watchdog.arm(60, at + ": releasing the pad of a branch that prerolls");
        fresh.release();
        fresh.removeElements();
        fail_unless(other->waitFor(2), "%s: the other branch stopped: %s", at.c_str(), errorText(bus).c_str());
        const std::string error = errorText(bus);
        fail_unless(error.empty(), "%s: %s", at.c_str(), error.c_str());
    }
    watchdog.arm(60, "the end");
    delete other;
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(bus);
    gst_object_unref(pipeline);
    watchdog.disarm();
}
GST_END_TEST;

// ---- Pads in any order of request and link, and from any number of application threads ----

namespace {

/** A pipeline holding a norvamultisrc without a pad, PLAYING, at the camera's pace. */
struct PlayingBin {
    GstElement *pipeline = nullptr;
    GstElement *multi = nullptr;
    GstBus *bus = nullptr;

    /** `play`: the pipeline goes to PLAYING at once; else it stays in NULL. */
    explicit PlayingBin(bool dmabuf, bool play = true) {
        atCameraPace();
        pipeline = gst_pipeline_new(nullptr);
        bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline));
        multi = gst_element_factory_make("norvamultisrc", nullptr);
        g_object_set(multi, "sensor", kDataGenerator, "use-dmabuf", dmabuf, "use-mapped-dmabuf", FALSE, "alloc-buffers",
                     8u, "preenq-buffers", 1u, nullptr);
        gst_bin_add(GST_BIN(pipeline), multi);
        if (play)
            fail_unless(gst_element_set_state(pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE);
    }
    ~PlayingBin() {
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(bus);
        gst_object_unref(pipeline);
    }
    PlayingBin(const PlayingBin &) = delete;
    PlayingBin &operator=(const PlayingBin &) = delete;

    void failOnError(const std::string &at) {
        const std::string error = errorText(bus);
        fail_unless(error.empty(), "%s: %s", at.c_str(), error.c_str());
    }
};

const char *const kNv12 = "video/x-raw, format=NV12, width=320, height=240";
const char *const kBgr = "video/x-raw, format=BGR, width=320, height=240";

struct LinkOrderRow {
    const char *name;
    bool dmabuf;
    bool proxyFirst; /**< the second pad requested (a proxy's) is linked first, and streams alone meanwhile */
};

const LinkOrderRow kLinkOrderRows[] = {
    {"system memory, the proxy's pad linked first", false, true},
    {"system memory, the internal pad linked first", false, false},
    {"dmabuf, the proxy's pad linked first", true, true},
    {"dmabuf, the internal pad linked first", true, false},
};

/** Runs `body(index)` on `count` application threads that start together; joins them. */
template <typename Body> void onThreadsAtOnce(int count, Body body) {
    struct Gate {
        GMutex lock;
        GCond open;
        bool go = false;
        Body *body;
    } gate;
    g_mutex_init(&gate.lock);
    g_cond_init(&gate.open);
    gate.body = &body;
    struct Start {
        Gate *gate;
        int index;
    };
    std::vector<Start> starts;
    for (int i = 0; i < count; ++i)
        starts.push_back(Start{&gate, i});
    std::vector<GThread *> threads;
    for (Start &start : starts) {
        threads.push_back(g_thread_new(
            "application",
            [](gpointer data) -> gpointer {
                Start *s = static_cast<Start *>(data);
                g_mutex_lock(&s->gate->lock);
                while (!s->gate->go)
                    g_cond_wait(&s->gate->open, &s->gate->lock);
                g_mutex_unlock(&s->gate->lock);
                (*s->gate->body)(s->index);
                return nullptr;
            },
            &start));
    }
    g_mutex_lock(&gate.lock);
    gate.go = true;
    g_cond_broadcast(&gate.open);
    g_mutex_unlock(&gate.lock);
    for (GThread *t : threads)
        g_thread_join(t);
    g_cond_clear(&gate.open);
    g_mutex_clear(&gate.lock);
}

/**
 * A first pad of each kind streams from this thread alone, before threads storm the bin: what GStreamer sets up once
 * for the process (element types, names GLib interns under a lock the sanitizer does not see) is not set up by two
 * threads at once.
 */
void firstPadsStream(PlayingBin &bin) {
    for (const char *caps : {kNv12, kBgr}) {
        Branch branch(bin.pipeline, bin.multi, caps, 0, false);
        fail_unless(branch.waitFor(2), "a first pad does not stream: %s", errorText(bin.bus).c_str());
    }
}

} // namespace

// Two pads requested on a PLAYING bin without a pad, the first served by the internal source, the second by a
// proxy, then linked in the row's order: the pad linked first streams alone, then both stream, nothing is posted
// on the bus. The first cycle runs on a fresh bin, every later one after every pad was released.
GST_START_TEST(test_link_order) {
    const LinkOrderRow &row = kLinkOrderRows[__i__];
    Workspace ws;
    HangWatchdog watchdog;
    watchdog.arm(60, std::string(row.name) + ": PLAYING");
    PlayingBin bin(row.dmabuf);
    for (int cycle = 0; cycle < cyclesPerRow(); ++cycle) {
        const std::string at = std::string(row.name) +
                               (cycle == 0 ? ", a fresh bin" : ", after every pad was released, cycle ") +
                               (cycle == 0 ? "" : std::to_string(cycle));
        watchdog.arm(90, at);
        Branch internal(bin.pipeline, bin.multi, kNv12, 0, false, false, false);
        Branch proxy(bin.pipeline, bin.multi, kBgr, 0, false, false, false);
        Branch &first = row.proxyFirst ? proxy : internal;
        Branch &second = row.proxyFirst ? internal : proxy;
        first.link();
        fail_unless(first.waitFor(2), "%s: the pad linked first does not stream alone: %s", at.c_str(),
                    errorText(bin.bus).c_str());
        second.link();
        fail_unless(second.waitFor(2), "%s: the pad linked second does not stream: %s", at.c_str(),
                    errorText(bin.bus).c_str());
        fail_unless(first.waitFor(2), "%s: the pad linked first stopped: %s", at.c_str(), errorText(bin.bus).c_str());
        bin.failOnError(at);
    }
    watchdog.arm(60, std::string(row.name) + ": the end");
    bin.failOnError(std::string(row.name) + ": the end");
    watchdog.disarm();
}
GST_END_TEST;

// The last two pads released by two application threads at once: the internal source leaves the bin once, and the
// next request is served by it again and streams.
GST_START_TEST(test_last_two_released_at_once) {
    Workspace ws;
    HangWatchdog watchdog;
    watchdog.arm(60, "PLAYING");
    PlayingBin bin(false);
    for (int cycle = 0; cycle < cyclesPerRow(); ++cycle) {
        const std::string at = "cycle " + std::to_string(cycle);
        watchdog.arm(90, at + ": two pads streaming");
        Branch *pair[2] = {new Branch(bin.pipeline, bin.multi, kNv12, 0, false),
                           new Branch(bin.pipeline, bin.multi, kBgr, 0, false)};
        for (Branch *b : pair)
            fail_unless(b->waitFor(2), "%s: a pad does not stream: %s", at.c_str(), errorText(bin.bus).c_str());
        watchdog.arm(60, at + ": releasing both from two threads");
        onThreadsAtOnce(2, [&pair](int i) { pair[i]->release(); });
        for (Branch *b : pair)
            delete b;
        bin.failOnError(at + ": the releases");
        watchdog.arm(90, at + ": a request after the releases");
        Branch fresh(bin.pipeline, bin.multi, kNv12, 0, false);
        fail_unless(fresh.waitFor(2), "%s: the new pad does not stream: %s", at.c_str(), errorText(bin.bus).c_str());
        bin.failOnError(at + ": the new pad");
    }
    watchdog.disarm();
}
GST_END_TEST;

// Two application threads each request a pad, see it stream and release it, over and over, with no pad that stays:
// the internal source leaves and joins the bin between their requests. Every pad streams; nothing is posted.
GST_START_TEST(test_two_threads_request_and_release) {
    Workspace ws;
    HangWatchdog watchdog;
    watchdog.arm(60, "PLAYING");
    PlayingBin bin(false);
    const int cycles = cyclesPerRow() * 3;
    firstPadsStream(bin);
    watchdog.arm(90 + cycles * 30, "two threads requesting and releasing pads");
    struct Outcome {
        int streamed = 0;
        std::string failure;
    } outcomes[2];
    onThreadsAtOnce(2, [&](int i) {
        for (int cycle = 0; cycle < cycles && outcomes[i].failure.empty(); ++cycle) {
            Branch branch(bin.pipeline, bin.multi, i == 0 ? kNv12 : kBgr, 0, false);
            if (branch.waitFor(2))
                ++outcomes[i].streamed;
            else
                outcomes[i].failure = "thread " + std::to_string(i) + ", cycle " + std::to_string(cycle) +
                                      ": the new pad does not stream";
        }
    });
    for (const Outcome &o : outcomes)
        fail_unless(o.failure.empty(), "%s: %s", o.failure.c_str(), errorText(bin.bus).c_str());
    bin.failOnError("the storm");
    watchdog.disarm();
    g_print("two threads: %d and %d of %d pads streamed\n", outcomes[0].streamed, outcomes[1].streamed, cycles);
}
GST_END_TEST;

// ---- Releases racing the internal source's moves, and a pipeline dropped while it plays ----

namespace {

/** Standard error, passed on as it comes and kept, while a row runs: the capture's own log lines go there. */
class StderrTee {
public:
    StderrTee() {
        fflush(stderr);
        fail_unless(pipe(m_pipe) == 0);
        m_saved = dup(STDERR_FILENO);
        fail_unless(m_saved >= 0 && dup2(m_pipe[1], STDERR_FILENO) >= 0);
        g_mutex_init(&m_lock);
        m_thread = g_thread_new("stderr tee", copy, this);
    }
    ~StderrTee() {
        fflush(stderr);
        dup2(m_saved, STDERR_FILENO);
        close(m_pipe[1]);
        g_thread_join(m_thread);
        close(m_pipe[0]);
        close(m_saved);
        g_mutex_clear(&m_lock);
    }
    StderrTee(const StderrTee &) = delete;
    StderrTee &operator=(const StderrTee &) = delete;

    /** How many of the lines written so far tell of a capture that failed to stop or a buffer never given back. */
    int failedStops() {
        fflush(stderr);
        g_mutex_lock(&m_lock);
        int count = 0;
        for (const char *line :
             {"Failed to stop the sensor", "failed to deregister buffer", "camera is in error state"})
            for (size_t at = m_text.find(line); at != std::string::npos; at = m_text.find(line, at + 1))
                ++count;
        g_mutex_unlock(&m_lock);
        return count;
    }

private:
    static gpointer copy(gpointer data) {
        StderrTee *self = static_cast<StderrTee *>(data);
        char chunk[4096];
        for (;;) {
            const ssize_t n = read(self->m_pipe[0], chunk, sizeof chunk);
            if (n <= 0)
                return nullptr;
            if (write(self->m_saved, chunk, static_cast<size_t>(n)) < 0) {
                // the test goes on without the copy
            }
            g_mutex_lock(&self->m_lock);
            self->m_text.append(chunk, static_cast<size_t>(n));
            g_mutex_unlock(&self->m_lock);
        }
    }

    int m_pipe[2] = {-1, -1};
    int m_saved = -1;
    GThread *m_thread = nullptr;
    GMutex m_lock;
    std::string m_text;
};

/** The descriptors the process holds. */
int openDescriptors() {
    GDir *dir = g_dir_open("/proc/self/fd", 0, nullptr);
    fail_unless(dir != nullptr);
    int count = 0;
    while (g_dir_read_name(dir) != nullptr)
        ++count;
    g_dir_close(dir);
    return count;
}

enum class Race {
    /** a proxy's pad released on one thread while another releases the internal source's and requests two new */
    ProxyReleaseAndLastRelease,
    /** the pipeline dropped while it plays, two branches keeping their last buffer (in a program of its own) */
    ExitWhilePlaying,
};

struct RaceRow {
    const char *name;
    Race race;
    bool dmabuf;
};

const RaceRow kRaceRows[] = {
    {"system memory, a proxy's release racing the last release and a new request", Race::ProxyReleaseAndLastRelease,
     false},
    {"dmabuf, a proxy's release racing the last release and a new request", Race::ProxyReleaseAndLastRelease, true},
    {"system memory, exit while playing with a kept sample", Race::ExitWhilePlaying, false},
    {"dmabuf, exit while playing with a kept sample", Race::ExitWhilePlaying, true},
};

/** NORVA_RACE_CYCLES=<n> races n times per row instead of the few CI affords. */
int racesPerRow() { return cyclesAskedBy("NORVA_RACE_CYCLES", 4, 10); }

/**
 * Holds a proxy's streaming thread in a probe on its element's pad, so that the stop of that element (which waits for
 * the thread) comes late: until letGo() (once the pads requested after the internal source's release stream), or for
 * at most kLateStop once held, for when the release of the internal source waits for that stop.
 */
class LateProxyStop {
public:
    static constexpr gint64 kLateStop = G_TIME_SPAN_SECOND / 2;

    explicit LateProxyStop(Branch &proxy) : m_proxy(proxy) {
        m_proxy.resetProbed();
        g_mutex_init(&m_lock);
        g_cond_init(&m_changed);
        m_target = gst_ghost_pad_get_target(GST_GHOST_PAD(proxy.pad));
        fail_unless(m_target != nullptr);
        m_probes.add(m_target, GST_PAD_PROBE_TYPE_BUFFER, hold, this);
    }
    ~LateProxyStop() {
        m_probes.close();
        gst_object_unref(m_target);
        g_cond_clear(&m_changed);
        g_mutex_clear(&m_lock);
    }
    LateProxyStop(const LateProxyStop &) = delete;
    LateProxyStop &operator=(const LateProxyStop &) = delete;

    void letGo() {
        g_mutex_lock(&m_lock);
        m_go = true;
        g_cond_broadcast(&m_changed);
        g_mutex_unlock(&m_lock);
    }

    /** Waits until the proxy's streaming thread is held. */
    bool waitHeld() { return m_proxy.waitProbed(); }

private:
    static GstPadProbeReturn hold(GstPad *, GstPadProbeInfo *, gpointer data) {
        LateProxyStop *self = static_cast<LateProxyStop *>(data);
        if (self->m_held) // only this streaming thread reads or writes it
            return GST_PAD_PROBE_OK;
        self->m_held = true;
        self->m_proxy.signalProbed();
        g_mutex_lock(&self->m_lock);
        const gint64 deadline = g_get_monotonic_time() + kLateStop;
        while (!self->m_go && g_cond_wait_until(&self->m_changed, &self->m_lock, deadline)) {
        }
        g_mutex_unlock(&self->m_lock);
        return GST_PAD_PROBE_OK;
    }

    Branch &m_proxy;
    GstPad *m_target = nullptr;
    ProbeCalls m_probes;
    GMutex m_lock;
    GCond m_changed;
    bool m_held = false;
    bool m_go = false;
};

/** A program that drops its playing pipeline and exits: it ends with its status, no sanitizer report, no failed stop. */
void exitWhilePlaying(const RaceRow &row, const Workspace &ws) {
    const gchar *argv[] = {NORVA_EXIT_PLAYING,
                           kDataGenerator,
                           ws.setup.c_str(),
                           "7",
                           row.dmabuf ? "multi-dmabuf" : "multi-system",
                           nullptr};
    const ChildRun run = runChild(argv);
    fail_if(run.hung, "%s: the program did not end: %s", row.name, excerpt(run.err).c_str());
    fail_unless(run.err.find("Sanitizer") == std::string::npos, "%s: %s", row.name, excerpt(run.err).c_str());
    fail_unless(WIFEXITED(run.wait) && WEXITSTATUS(run.wait) == 7, "%s: wait status %d, not exit 7: %s", row.name,
                run.wait, excerpt(run.err).c_str());
    for (const char *line : {"Failed to stop the sensor", "failed to deregister buffer", "camera is in error state"})
        fail_unless(run.err.find(line) == std::string::npos, "%s: %s", row.name, excerpt(run.err).c_str());
    g_print("%s: the program ended with its status, no report, no failed stop\n", row.name);
}

} // namespace

// The releases of a proxy's pad take part in the internal source's moves: a proxy's pad released on one thread while
// another releases the internal source's pad (the last, or the last but one) and at once requests and links two new
// pads, which stream, the proxy's stop held back meanwhile (LateProxyStop); no stop of the proxy reaches the internal source's next life: nothing is posted, no capture
// fails to stop, and the descriptors the process holds after NULL are those it held before the pipeline. A pipeline
// dropped while it plays (a program that ends so) ends without a report, its proxy's thread stopped first.
GST_START_TEST(test_release_races) {
    const RaceRow &row = kRaceRows[__i__];
    Workspace ws;
    if (row.race == Race::ExitWhilePlaying) {
        exitWhilePlaying(row, ws);
        return;
    }
    HangWatchdog watchdog;
    const int races = racesPerRow();
    StderrTee log;
    const int before = openDescriptors();
    {
        watchdog.arm(60, std::string(row.name) + ": PLAYING");
        PlayingBin bin(row.dmabuf);
        Branch *internal = new Branch(bin.pipeline, bin.multi, kNv12, 0, false);
        Branch *proxy = new Branch(bin.pipeline, bin.multi, kBgr, 0, false);
        for (int race = 0; race < races; ++race) {
            const std::string at = std::string(row.name) + ", race " + std::to_string(race);
            watchdog.arm(90, at + ": two pads streaming");
            fail_unless(internal->waitFor(2) && proxy->waitFor(2), "%s: a pad does not stream: %s", at.c_str(),
                        errorText(bin.bus).c_str());
            watchdog.arm(90, at + ": the releases and the new requests");
            LateProxyStop late(*proxy);
            fail_unless(late.waitHeld(), "%s: the proxy's streaming thread was not held", at.c_str());
            Branch *fresh[2] = {nullptr, nullptr};
            onThreadsAtOnce(2, [&](int i) {
                if (i == 0) {
                    proxy->release();
                } else {
                    internal->release();
                    fresh[0] = new Branch(bin.pipeline, bin.multi, kNv12, 0, false);
                    fresh[1] = new Branch(bin.pipeline, bin.multi, kBgr, 0, false);
                    fresh[0]->waitFor(1); // checked below
                    late.letGo();
                }
            });
            delete internal;
            delete proxy;
            internal = fresh[0];
            proxy = fresh[1];
            bin.failOnError(at);
            fail_unless_equals_int(log.failedStops(), 0);
        }
        watchdog.arm(60, std::string(row.name) + ": the end");
        fail_unless(internal->waitFor(2) && proxy->waitFor(2), "%s: the last pads do not stream: %s", row.name,
                    errorText(bin.bus).c_str());
        delete internal;
        delete proxy;
        bin.failOnError(std::string(row.name) + ": the end");
    }
    const int after = openDescriptors();
    const int failed = log.failedStops();
    watchdog.disarm();
    g_print("%s: %d races, %d failed stops, %d descriptors before the pipeline, %d after NULL\n", row.name, races,
            failed, before, after);
    fail_unless_equals_int(failed, 0);
    fail_unless_equals_int(after, before);
}
GST_END_TEST;

// ---- Requests and releases from an application's callbacks: streaming threads, the signals a release emits ----

namespace {

bool padFlushing(GstPad *pad) {
    GST_OBJECT_LOCK(pad);
    const bool flushing = GST_PAD_IS_FLUSHING(pad);
    GST_OBJECT_UNLOCK(pad);
    return flushing;
}

/**
 * Holds the streaming thread of `pad` in a buffer probe from its next buffer, and runs `call` there once the pad
 * flushes (another thread releasing it), or once let go. The thread waits at most kBound: a test that hangs fails
 * by its watchdog before.
 */
class OnStreamingThread {
public:
    static constexpr gint64 kBound = 120 * G_TIME_SPAN_SECOND;

    OnStreamingThread(GstPad *pad, std::function<void()> call, bool untilFlushing)
        : m_pad(GST_PAD(gst_object_ref(pad))), m_call(std::move(call)), m_untilFlushing(untilFlushing) {
        g_mutex_init(&m_lock);
        g_cond_init(&m_changed);
        m_probes.add(m_pad, GST_PAD_PROBE_TYPE_BUFFER, hold, this);
    }
    ~OnStreamingThread() {
        letGo();
        m_probes.close();
        gst_object_unref(m_pad);
        g_cond_clear(&m_changed);
        g_mutex_clear(&m_lock);
    }
    OnStreamingThread(const OnStreamingThread &) = delete;
    OnStreamingThread &operator=(const OnStreamingThread &) = delete;

    /** Waits until the streaming thread is held in the probe. */
    bool waitHeld() { return waitFor(m_held); }
    /** Waits until the call has returned. */
    bool waitDone() { return waitFor(m_done); }
    void letGo() {
        g_mutex_lock(&m_lock);
        m_go = true;
        g_cond_broadcast(&m_changed);
        g_mutex_unlock(&m_lock);
    }

private:
    bool waitFor(const bool &flag) {
        const gint64 deadline = g_get_monotonic_time() + kBound;
        g_mutex_lock(&m_lock);
        while (!flag && g_cond_wait_until(&m_changed, &m_lock, deadline)) {
        }
        const bool done = flag;
        g_mutex_unlock(&m_lock);
        return done;
    }
    static GstPadProbeReturn hold(GstPad *pad, GstPadProbeInfo *, gpointer data) {
        OnStreamingThread *self = static_cast<OnStreamingThread *>(data);
        g_mutex_lock(&self->m_lock);
        if (self->m_held) {
            g_mutex_unlock(&self->m_lock);
            return GST_PAD_PROBE_OK;
        }
        self->m_held = true;
        g_cond_broadcast(&self->m_changed);
        // The flag the releasing thread sets has no signal of its own: it is looked at every millisecond.
        const gint64 deadline = g_get_monotonic_time() + kBound;
        while (!self->m_go && g_get_monotonic_time() < deadline) {
            if (self->m_untilFlushing && padFlushing(pad))
                break;
            g_cond_wait_until(&self->m_changed, &self->m_lock, g_get_monotonic_time() + G_TIME_SPAN_MILLISECOND);
        }
        g_mutex_unlock(&self->m_lock);
        self->m_call();
        g_mutex_lock(&self->m_lock);
        self->m_done = true;
        g_cond_broadcast(&self->m_changed);
        g_mutex_unlock(&self->m_lock);
        return GST_PAD_PROBE_OK;
    }

    GstPad *m_pad;
    std::function<void()> m_call;
    bool m_untilFlushing;
    ProbeCalls m_probes;
    GMutex m_lock;
    GCond m_changed;
    bool m_held = false;
    bool m_go = false;
    bool m_done = false;
};

enum class Callback {
    /** a proxy's pad released while its streaming thread, held in a probe, releases the internal source's pad */
    ReleaseFromProxyThread,
    /** the last pad released while its streaming thread, held in a probe, requests a new pad */
    RequestFromStreamingThread,
    /** a handler of the bin's "pad-removed" requests a pad while the last pad is released */
    RequestOnPadRemoved,
    /** a handler of the request pad's "unlinked" requests a pad while that pad is released */
    RequestOnPadUnlinked,
    /** a handler of the branch's "unlinked" (its first element's sink pad) requests a pad while the pad is released */
    RequestOnBranchUnlinked,
    /** the first pad's branch built unlinked, the pipeline PAUSED then PLAYING, the pad linked, then a second pad */
    UnlinkedStart,
    /** the last pad released while a proxy's pad is being released on another thread, its branch stalled */
    LastReleaseBesideStall,
    /** a proxy's pad released from its own streaming thread: it leaves at once, its branch stops on another */
    ReleaseOnOwnStreamingThread,
};

struct CallbackRow {
    const char *name;
    Callback callback;
    bool dmabuf;
    bool lastInternal; /**< the pad released last is the internal source's (else a proxy's) */
};

const CallbackRow kCallbackRows[] = {
    {"system memory, a proxy's streaming thread releases the internal pad while its own is released",
     Callback::ReleaseFromProxyThread, false, true},
    {"dmabuf, a proxy's streaming thread releases the internal pad while its own is released",
     Callback::ReleaseFromProxyThread, true, true},
    {"system memory, the last pad (a proxy's) requests from its streaming thread while released",
     Callback::RequestFromStreamingThread, false, false},
    {"dmabuf, the last pad (the internal source's) requests from its streaming thread while released",
     Callback::RequestFromStreamingThread, true, true},
    {"system memory, a request from \"pad-removed\" during the last release (a proxy's)", Callback::RequestOnPadRemoved,
     false, false},
    {"system memory, a request from \"pad-removed\" during the last release (the internal source's)",
     Callback::RequestOnPadRemoved, false, true},
    {"system memory, a request from the pad's \"unlinked\" during the last release", Callback::RequestOnPadUnlinked,
     false, false},
    {"dmabuf, a request from the pad's \"unlinked\" during the release of the internal source's pad, not the last",
     Callback::RequestOnPadUnlinked, true, true},
    {"system memory, a request from the branch's \"unlinked\" during the last release",
     Callback::RequestOnBranchUnlinked, false, true},
    {"system memory, an unlinked start with a state change, then a second pad", Callback::UnlinkedStart, false, true},
    {"dmabuf, an unlinked start with a state change, then a second pad", Callback::UnlinkedStart, true, true},
    {"system memory, the last release beside a stalled branch", Callback::LastReleaseBesideStall, false, true},
    {"dmabuf, the last release beside a stalled branch", Callback::LastReleaseBesideStall, true, true},
    {"system memory, a proxy's pad released from its own streaming thread", Callback::ReleaseOnOwnStreamingThread,
     false, true},
};

/** A pad requested from a signal handler, once. */
struct RequestInHandler {
    GstElement *multi;
    GstPad *watched; /**< "pad-removed": the pad whose removal requests */
    GstPad *requested = nullptr;

    static void onPadRemoved(GstElement *, GstPad *removed, gpointer data) {
        RequestInHandler *self = static_cast<RequestInHandler *>(data);
        if (removed == self->watched)
            self->request();
    }
    static void onUnlinked(GstPad *, GstPad *, gpointer data) { static_cast<RequestInHandler *>(data)->request(); }
    void request() {
        if (requested == nullptr)
            requested = gst_element_request_pad_simple(multi, "src_%u");
    }
};

/** The pad streams into a new branch of `caps`, which is then taken out again. */
void streamsAndGoes(PlayingBin &bin, GstPad *pad, const char *caps, const std::string &at) {
    fail_unless(pad != nullptr, "%s: no pad was requested", at.c_str());
    Branch branch(bin.pipeline, bin.multi, caps, -1, false, false, true, pad);
    fail_unless(branch.waitFor(2), "%s: the pad requested does not stream: %s", at.c_str(), errorText(bin.bus).c_str());
}

} // namespace

// Pads requested and released from an application's callbacks on the element's own threads: a proxy's streaming
// thread that releases the internal source's pad (then the last) while another thread releases the proxy's pad, a
// streaming thread that requests while its pad (the last) is released, handlers of "pad-removed" and "unlinked"
// that request during a release, and the last release while another branch's release waits for that branch's
// stalled downstream (let go only once the last release returned). No step hangs; every pad requested streams; the
// bin settles (a new pad streams after). A pad requested after the source started unlinked and renegotiated gets
// the main context when its caps fit it. A pad released from its own streaming thread leaves the bin at once, with no
// error.
GST_START_TEST(test_callback_lifecycles) {
    const CallbackRow &row = kCallbackRows[__i__];
    Workspace ws;
    HangWatchdog watchdog;
    const int cycles = cyclesPerRow();
    for (int cycle = 0; cycle < cycles; ++cycle) {
        const std::string at = std::string(row.name) + ", cycle " + std::to_string(cycle);
        watchdog.arm(60, at + ": two pads streaming");
        const bool unlinkedStart = row.callback == Callback::UnlinkedStart;
        PlayingBin bin(row.dmabuf, !unlinkedStart);
        if (unlinkedStart) {
            Branch first(bin.pipeline, bin.multi, kNv12, 0, false, false, false);
            fail_unless(gst_element_set_state(bin.pipeline, GST_STATE_PAUSED) != GST_STATE_CHANGE_FAILURE);
            fail_unless(gst_element_set_state(bin.pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE);
            // The internal source's pad takes no output while it has no branch; linked, it negotiates and streams.
            first.link();
            fail_unless(first.waitFor(2), "%s: the first pad does not stream: %s", at.c_str(),
                        errorText(bin.bus).c_str());
            // Its caps fit the main context's output that no pad uses now: no second context is set up (none is
            // configured).
            Branch second(bin.pipeline, bin.multi, "video/x-raw, format=BGR, width=160, height=120", -1, false);
            fail_unless(second.waitFor(2) && first.waitFor(2), "%s: a pad does not stream: %s", at.c_str(),
                        errorText(bin.bus).c_str());
            guint context = 9;
            g_object_get(second.pad, "current-context", &context, nullptr);
            fail_unless_equals_int(context, 0);
            bin.failOnError(at);
            continue;
        }
        Branch *internal = new Branch(bin.pipeline, bin.multi, kNv12, 0, false);
        Branch *proxy = new Branch(bin.pipeline, bin.multi, kBgr, 0, false);
        fail_unless(internal->waitFor(2) && proxy->waitFor(2), "%s: a pad does not stream: %s", at.c_str(),
                    errorText(bin.bus).c_str());
        Branch *last = row.lastInternal ? internal : proxy;
        Branch *first = row.lastInternal ? proxy : internal;
        watchdog.arm(60, at + ": the releases");
        GstPad *requested = nullptr;
        switch (row.callback) {
        case Callback::ReleaseFromProxyThread: {
            OnStreamingThread call(
                proxy->pad, [&] { internal->release(); }, true);
            fail_unless(call.waitHeld(), "%s: the proxy's streaming thread was not held", at.c_str());
            proxy->release();
            fail_unless(call.waitDone());
            break;
        }
        case Callback::RequestFromStreamingThread: {
            first->release();
            RequestInHandler handler{bin.multi, nullptr};
            OnStreamingThread call(
                last->pad, [&] { handler.request(); }, true);
            fail_unless(call.waitHeld(), "%s: the last pad's streaming thread was not held", at.c_str());
            last->release();
            fail_unless(call.waitDone());
            requested = handler.requested;
            break;
        }
        case Callback::RequestOnPadRemoved:
        case Callback::RequestOnPadUnlinked:
        case Callback::RequestOnBranchUnlinked: {
            // The internal source's pad goes while the proxy's stays, in the row that says "not the last".
            const bool notLast = row.callback == Callback::RequestOnPadUnlinked && row.lastInternal;
            Branch *released = notLast ? internal : last;
            if (!notLast)
                first->release();
            Handed<RequestInHandler> handler(bin.multi, released->pad);
            GstPad *sinkPad = gst_element_get_static_pad(released->elements[0], "sink");
            gulong id = 0;
            if (row.callback == Callback::RequestOnPadRemoved)
                id = handler.connect(bin.multi, "pad-removed", G_CALLBACK(RequestInHandler::onPadRemoved));
            else if (row.callback == Callback::RequestOnPadUnlinked)
                id = handler.connect(released->pad, "unlinked", G_CALLBACK(RequestInHandler::onUnlinked));
            else
                id = handler.connect(sinkPad, "unlinked", G_CALLBACK(RequestInHandler::onUnlinked));
            GstObject *emitter = row.callback == Callback::RequestOnPadRemoved ? GST_OBJECT(bin.multi)
                                 : row.callback == Callback::RequestOnPadUnlinked
                                     ? GST_OBJECT(gst_object_ref(released->pad))
                                     : GST_OBJECT(gst_object_ref(sinkPad));
            if (row.callback == Callback::RequestOnPadRemoved)
                gst_object_ref(emitter);
            released->release();
            g_signal_handler_disconnect(emitter, id);
            gst_object_unref(emitter);
            gst_object_unref(sinkPad);
            requested = handler->requested;
            if (notLast)
                fail_unless(proxy->waitFor(2), "%s: the proxy's pad stopped: %s", at.c_str(),
                            errorText(bin.bus).c_str());
            break;
        }
        case Callback::LastReleaseBesideStall: {
            // The proxy's branch stalls downstream of its pad while both releases are made: the stall goes only
            // once the last release has returned.
            GstPad *filterSrc = gst_element_get_static_pad(proxy->elements[0], "src");
            OnStreamingThread stall(
                filterSrc, [] {}, false);
            gst_object_unref(filterSrc);
            fail_unless(stall.waitHeld(), "%s: the proxy's branch did not stall", at.c_str());
            // The release may return, and the branch forget its pad, before this thread looks at the pad.
            GstPad *proxyPad = GST_PAD(gst_object_ref(proxy->pad));
            GThread *releasing = g_thread_new(
                "release",
                [](gpointer data) -> gpointer {
                    static_cast<Branch *>(data)->release();
                    return nullptr;
                },
                proxy);
            const gint64 deadline = g_get_monotonic_time() + 30 * G_TIME_SPAN_SECOND;
            while (!padFlushing(proxyPad) && g_get_monotonic_time() < deadline)
                g_usleep(1000); // the releasing thread sets the flag and signals nothing
            const bool began = padFlushing(proxyPad);
            gst_object_unref(proxyPad);
            fail_unless(began, "%s: the proxy's release did not begin", at.c_str());
            internal->release();
            stall.letGo();
            g_thread_join(releasing);
            break;
        }
        case Callback::ReleaseOnOwnStreamingThread: {
            {
                OnStreamingThread call(
                    proxy->pad, [&] { gst_element_release_request_pad(bin.multi, proxy->pad); }, false);
                fail_unless(call.waitHeld(), "%s: the proxy's streaming thread was not held", at.c_str());
                call.letGo();
                fail_unless(call.waitDone());
            }
            // The pad has left the bin (its branch stops on another thread); the other pad streams on.
            fail_unless(gst_pad_get_parent(proxy->pad) == nullptr, "%s: the pad is still the bin's", at.c_str());
            gst_object_unref(proxy->pad);
            proxy->pad = nullptr;
            fail_unless(internal->waitFor(2), "%s: the other pad stopped: %s", at.c_str(), errorText(bin.bus).c_str());
            break;
        }
        case Callback::UnlinkedStart:
            break;
        }
        delete internal;
        delete proxy;
        bin.failOnError(at + ": the releases");
        watchdog.arm(60, at + ": the pads requested");
        if (requested != nullptr)
            streamsAndGoes(bin, requested, kNv12, at);
        else
            fail_unless(row.callback == Callback::ReleaseFromProxyThread ||
                            row.callback == Callback::LastReleaseBesideStall ||
                            row.callback == Callback::ReleaseOnOwnStreamingThread,
                        "%s: the handler requested no pad", at.c_str());
        streamsAndGoes(bin, gst_element_request_pad_simple(bin.multi, "src_%u"), kBgr, at + ", then");
        bin.failOnError(at + ": the end");
    }
    watchdog.disarm();
}
GST_END_TEST;

// ---- end of the pads in any order and from any thread ----

// ---- Frames the application keeps mapped: a mapping reads its frame until it is unmapped, whatever happens
// ---- meanwhile to the pad, the capture or the element.

namespace {

enum class Memory { System, Dmabuf, MappedDmabuf };

struct MappedRow {
    const char *name;
    Memory memory;
    bool internal; /**< the mapped frame came from the internal source's pad (else from a proxy's) */
};

const MappedRow kMappedRows[] = {
    {"system memory, internal", Memory::System, true},
    {"system memory, proxy", Memory::System, false},
    {"dmabuf, internal", Memory::Dmabuf, true},
    {"dmabuf, proxy", Memory::Dmabuf, false},
    {"mapped dmabuf, internal", Memory::MappedDmabuf, true},
    {"mapped dmabuf, proxy", Memory::MappedDmabuf, false},
};

std::string checksumOf(const GstMapInfo &map) {
    gchar *sum = g_compute_checksum_for_data(G_CHECKSUM_SHA1, map.data, map.size);
    std::string text(sum);
    g_free(sum);
    return text;
}

/** A sample the application maps for reading and keeps mapped, with the checksum of its bytes when mapped. */
struct MappedSample {
    GstSample *sample;
    GstBuffer *buffer;
    GstMapInfo map;
    std::string sum;

    explicit MappedSample(Branch &branch) : sample(branch.lastSample()) {
        fail_unless(sample != nullptr, "a sink that keeps its last sample has none");
        buffer = gst_sample_get_buffer(sample);
        fail_unless(gst_buffer_map(buffer, &map, GST_MAP_READ));
        sum = checksumOf(map);
    }
    ~MappedSample() {
        if (map.data != nullptr)
            gst_buffer_unmap(buffer, &map);
        gst_sample_unref(sample);
    }
    MappedSample(const MappedSample &) = delete;
    MappedSample &operator=(const MappedSample &) = delete;

    /** The mapped bytes are still the frame's. */
    void check(const char *row, const char *when) const {
        fail_unless(checksumOf(map) == sum, "%s: the mapped frame changed %s", row, when);
    }
    /** Unmaps, then maps again: the memory shows the same frame. */
    void remap(const char *row) {
        gst_buffer_unmap(buffer, &map);
        fail_unless(gst_buffer_map(buffer, &map, GST_MAP_READ));
        fail_unless(checksumOf(map) == sum, "%s: mapped again, the memory shows another frame", row);
    }
};

/**
 * A playing pipeline with a norvamultisrc of the row's memory kind and two branches whose sinks keep their last
 * sample: the internal source's pad (requested first, BGR) and a proxy's (NV12). Every frame differs from the one
 * before. The last frame of the row's branch is mapped.
 */
struct MappedRig {
    const MappedRow &row;
    GstElement *pipeline = nullptr;
    GstElement *multi = nullptr;
    GstBus *bus = nullptr;
    Branch *internal = nullptr;
    Branch *proxy = nullptr;
    MappedSample *mapped = nullptr;

    /** `buffers`: "alloc-buffers"; one more than the branches need while a frame of this capture stays mapped. */
    MappedRig(const MappedRow &r, HangWatchdog &watchdog, guint buffers = 4) : row(r) {
        watchdog.arm(60, std::string(row.name) + ": streaming");
        norva_sim::RenderDatagenAsTestPattern(true);
        atCameraPace();
        pipeline = gst_pipeline_new(nullptr);
        bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline));
        multi = gst_element_factory_make("norvamultisrc", nullptr);
        g_object_set(multi, "sensor", kDataGenerator, "use-dmabuf", row.memory != Memory::System, "use-mapped-dmabuf",
                     row.memory == Memory::MappedDmabuf, "alloc-buffers", buffers, "preenq-buffers", 1u, nullptr);
        gst_bin_add(GST_BIN(pipeline), multi);
        fail_unless(gst_element_set_state(pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE);
        internal = new Branch(pipeline, multi, "video/x-raw, format=BGR, width=320, height=240", 0, true);
        proxy = new Branch(pipeline, multi, "video/x-raw, format=NV12, width=320, height=240", 0, true);
        fail_unless(internal->waitFor(2) && proxy->waitFor(2), "%s: no stream: %s", row.name, errorText(bus).c_str());
        mapped = new MappedSample(row.internal ? *internal : *proxy);
    }
    ~MappedRig() {
        delete mapped;
        delete internal;
        delete proxy;
        if (pipeline != nullptr) {
            gst_element_set_state(pipeline, GST_STATE_NULL);
            gst_object_unref(bus);
            gst_object_unref(pipeline);
        }
    }
    MappedRig(const MappedRig &) = delete;
    MappedRig &operator=(const MappedRig &) = delete;

    void noBusError() const {
        const std::string error = errorText(bus);
        fail_unless(error.empty(), "%s: %s", row.name, error.c_str());
    }
};

} // namespace

// A frame mapped before the pipeline goes to NULL is read after it, while the pipeline plays again and after it
// goes to NULL once more, and after the pipeline's last reference went, with its bytes unchanged; unmapped and
// mapped again it shows the same frame. The mapped frame comes from the internal source's pad or from a proxy's, in
// each kind of memory.
GST_START_TEST(test_mapped_across_null) {
    Workspace ws;
    HangWatchdog watchdog;
    // Three capture buffers, as many as the branches need: the frame mapped across NULL holds none of the next run's.
    MappedRig rig(kMappedRows[__i__], watchdog, 3);
    const char *name = rig.row.name;
    watchdog.arm(60, std::string(name) + ": NULL");
    fail_unless_equals_int(gst_element_set_state(rig.pipeline, GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
    rig.mapped->check(name, "when the pipeline went to NULL");
    // The frame still mapped does not keep the pipeline from playing again: both branches stream.
    watchdog.arm(60, std::string(name) + ": PLAYING again");
    fail_unless(gst_element_set_state(rig.pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE, "%s: %s", name,
                errorText(rig.bus).c_str());
    // ... through many times its capture buffers.
    fail_unless(rig.internal->waitFor(30) && rig.proxy->waitFor(30), "%s: no stream after NULL: %s", name,
                errorText(rig.bus).c_str());
    rig.mapped->check(name, "while the pipeline played again");
    watchdog.arm(60, std::string(name) + ": NULL again");
    fail_unless_equals_int(gst_element_set_state(rig.pipeline, GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
    rig.mapped->check(name, "when the pipeline went to NULL again");
    delete rig.internal;
    delete rig.proxy;
    rig.internal = rig.proxy = nullptr;
    rig.noBusError();
    gst_object_unref(rig.bus);
    gst_object_unref(rig.pipeline);
    rig.pipeline = nullptr;
    rig.mapped->check(name, "when the pipeline went");
    rig.mapped->remap(name);
    delete rig.mapped; // the element goes with the last of its frames
    rig.mapped = nullptr;
    watchdog.disarm();
}
GST_END_TEST;

// A frame mapped before its pad is released keeps its bytes while the capture goes on for the other branch
// through every capture buffer and more; unmapped and mapped again it shows the same frame. The released pad is
// the internal source's or a proxy's, in each kind of memory.
GST_START_TEST(test_mapped_across_release) {
    Workspace ws;
    HangWatchdog watchdog;
    MappedRig rig(kMappedRows[__i__], watchdog);
    const char *name = rig.row.name;
    Branch *&test = rig.row.internal ? rig.internal : rig.proxy;
    Branch *other = rig.row.internal ? rig.proxy : rig.internal;
    watchdog.arm(60, std::string(name) + ": releasing the pad of the mapped frame");
    test->takeOut(Release::Linked);
    delete test;
    test = nullptr;
    // Three times the capture buffers: each of them has been written again since.
    fail_unless(other->waitFor(12), "%s: the other branch stopped: %s", name, errorText(rig.bus).c_str());
    rig.mapped->check(name, "while the capture went on");
    rig.mapped->remap(name);
    fail_unless(other->waitFor(4), "%s: the other branch stopped after the unmap: %s", name,
                errorText(rig.bus).c_str());
    rig.mapped->check(name, "once unmapped and mapped again");
    rig.noBusError();
    watchdog.arm(60, std::string(name) + ": the end");
}
GST_END_TEST;

// ---- End of the frames kept mapped.

#ifndef NDEBUG
// The lock check of Debug builds turns a broken lock order into an abort that names both places, instead of a
// hang: a thread that takes the element mutex it holds (case 0), or the mutex while it holds the context lock
// (case 1).
GST_START_TEST(test_broken_lock_order_aborts) {
    GstNorvasrc *src = GST_NORVASRC(gst_object_ref_sink(gst_element_factory_make("norvasrc", nullptr)));
    if (__i__ == 0) {
        gst_norvasrc_lock_mutex(src);
        gst_norvasrc_lock_mutex(src);
    } else {
        gst_norvasrc_lock_contexts(src);
        gst_norvasrc_lock_mutex(src);
    }
    fail("the lock check let the thread through");
}
GST_END_TEST;
#endif

// ---- A pad released on its own streaming thread, a pad's context chosen by what the pads ask, a pad released while
// ---- it is announced

namespace {

enum class OwnThread {
    BufferProbe,      /**< a buffer probe on the pad */
    AppsinkCallback,  /**< the "new-sample" callback of an appsink linked to the pad */
    IdleWhilePushing, /**< an idle probe added while the pad pushes: it runs on the streaming thread */
    IdleWhileIdle,    /**< an idle probe added while the pad is idle: it runs on the application's thread */
    BusSyncHandler,   /**< a bus sync handler, on a message posted on the pad's streaming thread */
};

struct OwnThreadRow {
    const char *name;
    OwnThread how;
    bool dmabuf;
    bool internal; /**< the pad released is the internal source's (else a proxy's) */
};

const OwnThreadRow kOwnThreadRows[] = {
    {"system memory, a buffer probe releases a proxy's pad", OwnThread::BufferProbe, false, false},
    {"dmabuf, a buffer probe releases the internal source's pad", OwnThread::BufferProbe, true, true},
    {"system memory, an appsink's callback releases a proxy's pad", OwnThread::AppsinkCallback, false, false},
    {"system memory, an idle probe added while a proxy's pad pushes", OwnThread::IdleWhilePushing, false, false},
    {"dmabuf, an idle probe added while the internal source's pad pushes", OwnThread::IdleWhilePushing, true, true},
    {"system memory, an idle probe added while a proxy's pad is idle", OwnThread::IdleWhileIdle, false, false},
    {"system memory, a bus sync handler releases a proxy's pad", OwnThread::BusSyncHandler, false, false},
    {"system memory, a bus sync handler releases the internal source's pad", OwnThread::BusSyncHandler, false, true},
};

/**
 * One release of `pad` from a callback: what the callback saw when the release returned. Lives until the test has
 * removed every probe, handler and callback that holds it.
 */
struct ReleaseInCallback {
    GstElement *multi;
    GstPad *pad;
    GMutex lock;
    GCond done;
    bool released = false;        /**< the release began */
    bool finished = false;        /**< the release returned */
    bool gone = false;            /**< the pad had left the element when the release returned */
    GThread *removedOn = nullptr; /**< the thread "pad-removed" was emitted on for the pad */

    ReleaseInCallback(GstElement *m, GstPad *p) : multi(m), pad(p) {
        g_mutex_init(&lock);
        g_cond_init(&done);
    }
    ~ReleaseInCallback() {
        g_cond_clear(&done);
        g_mutex_clear(&lock);
    }
    ReleaseInCallback(const ReleaseInCallback &) = delete;
    ReleaseInCallback &operator=(const ReleaseInCallback &) = delete;

    /** Releases the pad, once, and notes whether it had left the element when the release returned. */
    void release() {
        g_mutex_lock(&lock);
        const bool first = !released;
        released = true;
        g_mutex_unlock(&lock);
        if (!first)
            return;
        gst_element_release_request_pad(multi, pad);
        GstObject *parent = gst_object_get_parent(GST_OBJECT(pad));
        g_mutex_lock(&lock);
        gone = parent == nullptr;
        finished = true;
        g_cond_broadcast(&done);
        g_mutex_unlock(&lock);
        if (parent != nullptr)
            gst_object_unref(parent);
    }
    bool began() {
        g_mutex_lock(&lock);
        const bool began = released;
        g_mutex_unlock(&lock);
        return began;
    }
    /** Waits up to 30 s for the release to return. */
    bool waitReleased() {
        const gint64 deadline = g_get_monotonic_time() + 30 * G_TIME_SPAN_SECOND;
        g_mutex_lock(&lock);
        while (!finished && g_cond_wait_until(&done, &lock, deadline)) {
        }
        const bool got = finished;
        g_mutex_unlock(&lock);
        return got;
    }
    static void onPadRemoved(GstElement *, GstPad *removed, gpointer data) {
        ReleaseInCallback *self = static_cast<ReleaseInCallback *>(data);
        if (removed != self->pad)
            return;
        g_mutex_lock(&self->lock);
        self->removedOn = g_thread_self();
        g_mutex_unlock(&self->lock);
    }
    static GstPadProbeReturn onBuffer(GstPad *, GstPadProbeInfo *, gpointer data) {
        static_cast<ReleaseInCallback *>(data)->release();
        return GST_PAD_PROBE_REMOVE;
    }
    static GstPadProbeReturn onIdle(GstPad *, GstPadProbeInfo *, gpointer data) {
        static_cast<ReleaseInCallback *>(data)->release();
        return GST_PAD_PROBE_REMOVE;
    }
    static GstFlowReturn onSample(GstElement *sink, gpointer data) {
        GstSample *sample = nullptr;
        g_signal_emit_by_name(sink, "pull-sample", &sample);
        if (sample != nullptr)
            gst_sample_unref(sample);
        static_cast<ReleaseInCallback *>(data)->release();
        return GST_FLOW_OK;
    }
    static GstBusSyncReply onMessage(GstBus *, GstMessage *message, gpointer data) {
        if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_APPLICATION &&
            gst_message_has_name(message, "norva-test-on-streaming-thread"))
            static_cast<ReleaseInCallback *>(data)->release();
        return GST_BUS_PASS;
    }
};

/** A buffer probe that posts, once, an application message on `bus` from the pad's streaming thread. */
GstPadProbeReturn postFromStreamingThread(GstPad *, GstPadProbeInfo *, gpointer bus) {
    gst_bus_post(GST_BUS(bus),
                 gst_message_new_application(nullptr, gst_structure_new_empty("norva-test-on-streaming-thread")));
    return GST_PAD_PROBE_REMOVE;
}

/** Whether the pad is inactive within 30 s (its branch stopped). */
bool becomesInactive(GstPad *pad) {
    const gint64 deadline = g_get_monotonic_time() + 30 * G_TIME_SPAN_SECOND;
    while (gst_pad_is_active(pad) && g_get_monotonic_time() < deadline)
        g_usleep(1000); // deactivation signals nothing
    return !gst_pad_is_active(pad);
}

} // namespace

// A pad released on its own streaming thread (a buffer probe, an appsink's callback, an idle probe added while it
// pushes, a bus sync handler on a message of that thread) and, for comparison, by an idle probe on the application's
// thread: the release returns, the pad has left the element ("pad-removed") by then, its branch stops within a bound
// on another thread, nothing is posted on the bus, the other pad streams on, a new pad streams, and the bin stops.
GST_START_TEST(test_release_on_own_streaming_thread) {
    const OwnThreadRow &row = kOwnThreadRows[__i__];
    Workspace ws;
    HangWatchdog watchdog;
    for (int cycle = 0; cycle < cyclesPerRow(); ++cycle) {
        const std::string at = std::string(row.name) + ", cycle " + std::to_string(cycle);
        watchdog.arm(60, at + ": two pads streaming");
        PlayingBin bin(row.dmabuf);
        Branch *internal = new Branch(bin.pipeline, bin.multi, kNv12, 0, false);
        Branch *proxy = nullptr;
        GstElement *appsink = nullptr;
        GstPad *proxyPad = nullptr;
        if (row.how == OwnThread::AppsinkCallback)
            proxyPad = gst_element_request_pad_simple(bin.multi, "src_%u");
        else
            proxy = new Branch(bin.pipeline, bin.multi, kBgr, 0, false);
        if (proxy != nullptr)
            proxyPad = GST_PAD(gst_object_ref(proxy->pad));
        GstPad *pad = row.internal ? internal->pad : proxyPad;
        const std::string releasedElement = servingElement(pad); // before a callback may release it
        ReleaseInCallback call(bin.multi, pad);
        const gulong removedId =
            g_signal_connect(bin.multi, "pad-removed", G_CALLBACK(ReleaseInCallback::onPadRemoved), &call);
        if (row.how == OwnThread::AppsinkCallback) {
            // The appsink plays before the pad is linked, which starts the pad's element.
            appsink = gst_element_factory_make("appsink", nullptr);
            fail_unless(appsink != nullptr);
            GstCaps *caps = gst_caps_from_string(kBgr);
            g_object_set(appsink, "caps", caps, "sync", FALSE, "async", FALSE, "max-buffers", 1u, "drop", TRUE,
                         "emit-signals", TRUE, nullptr);
            gst_caps_unref(caps);
            g_signal_connect(appsink, "new-sample", G_CALLBACK(ReleaseInCallback::onSample), &call);
            gst_bin_add(GST_BIN(bin.pipeline), appsink);
            fail_unless(gst_element_sync_state_with_parent(appsink));
            GstPad *sinkPad = gst_element_get_static_pad(appsink, "sink");
            fail_unless_equals_int(gst_pad_link(proxyPad, sinkPad), GST_PAD_LINK_OK);
            gst_object_unref(sinkPad);
        }
        fail_unless(internal->waitFor(2) && (proxy == nullptr || proxy->waitFor(2)), "%s: a pad does not stream: %s",
                    at.c_str(), errorText(bin.bus).c_str());

        watchdog.arm(60, at + ": the release");
        Branch *released = row.internal ? internal : proxy; // null: the appsink's pad
        switch (row.how) {
        case OwnThread::BufferProbe:
            gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, ReleaseInCallback::onBuffer, &call, nullptr);
            break;
        case OwnThread::AppsinkCallback:
            break; // the callback is connected
        case OwnThread::IdleWhilePushing: {
            // The streaming thread is held downstream of the pad, inside its push: the idle probe waits for the push.
            GstPad *filterSink = gst_element_get_static_pad(released->elements[0], "sink");
            OnStreamingThread hold(
                filterSink, [] {}, false);
            gst_object_unref(filterSink);
            fail_unless(hold.waitHeld(), "%s: the streaming thread was not held", at.c_str());
            gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_IDLE, ReleaseInCallback::onIdle, &call, nullptr);
            fail_if(call.began(), "%s: the idle probe ran while the pad pushed", at.c_str());
            hold.letGo();
            fail_unless(call.waitReleased());
            break;
        }
        case OwnThread::IdleWhileIdle: {
            // The streaming thread is held before the pad's push (the pad is idle) until the pad flushes.
            OnStreamingThread hold(
                pad, [] {}, true);
            fail_unless(hold.waitHeld(), "%s: the streaming thread was not held", at.c_str());
            gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_IDLE, ReleaseInCallback::onIdle, &call, nullptr);
            fail_unless(call.waitReleased());
            break;
        }
        case OwnThread::BusSyncHandler:
            gst_bus_set_sync_handler(bin.bus, ReleaseInCallback::onMessage, &call, nullptr);
            gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, postFromStreamingThread, bin.bus, nullptr);
            break;
        }
        fail_unless(call.waitReleased(), "%s: the pad was not released: %s", at.c_str(), errorText(bin.bus).c_str());
        g_mutex_lock(&call.lock);
        const bool gone = call.gone;
        const bool removed = call.removedOn != nullptr;
        g_mutex_unlock(&call.lock);
        fail_unless(gone && removed, "%s: the pad had not left the element when its release returned", at.c_str());
        // A proxy leaves the bin with its pad; the internal source stays while the other pad takes its frames.
        if (!row.internal)
            fail_if(childNames(bin.multi).find(releasedElement) != std::string::npos,
                    "%s: %s is still in the bin once its pad's release returned: %s", at.c_str(),
                    releasedElement.c_str(), childNames(bin.multi).c_str());
        fail_unless(becomesInactive(pad), "%s: the released branch did not stop", at.c_str());
        if (row.how == OwnThread::BusSyncHandler)
            gst_bus_set_sync_handler(bin.bus, nullptr, nullptr, nullptr);
        g_signal_handler_disconnect(bin.multi, removedId);
        bin.failOnError(at + ": the release");

        watchdog.arm(60, at + ": the other pad and a new one");
        Branch *other = row.internal ? proxy : internal;
        if (other != nullptr)
            fail_unless(other->waitFor(2), "%s: the other pad stopped: %s", at.c_str(), errorText(bin.bus).c_str());
        if (released != nullptr) {
            gst_object_unref(released->pad);
            released->pad = nullptr;
        }
        if (appsink != nullptr) {
            g_signal_handlers_disconnect_by_data(appsink, &call);
            gst_element_set_locked_state(appsink, TRUE);
            gst_element_set_state(appsink, GST_STATE_NULL);
            gst_bin_remove(GST_BIN(bin.pipeline), appsink);
            if (row.internal)
                gst_element_release_request_pad(bin.multi, proxyPad);
        }
        gst_object_unref(proxyPad);
        streamsAndGoes(bin, gst_element_request_pad_simple(bin.multi, "src_%u"), kBgr, at + ", then");
        watchdog.arm(60, at + ": the end");
        delete internal;
        delete proxy;
        bin.failOnError(at + ": the end");
    }
    watchdog.disarm();
}
GST_END_TEST;

// A storm of relinks: application threads each request a pad, see it stream, unlink it in an idle probe and link it
// again, see it stream again, and release it from its own streaming thread (a buffer probe, or an idle probe added
// while it pushes), over and over. Every pad streams, nothing is posted, and once every pad is gone every element has
// left the bin too.
GST_START_TEST(test_relink_storm) {
    Workspace ws;
    HangWatchdog watchdog;
    watchdog.arm(60, "PLAYING");
    PlayingBin bin(false);
    const int cycles = cyclesPerRow() * 2;
    firstPadsStream(bin);
    watchdog.arm(90 + cycles * 30, "threads relinking and releasing pads on their streaming threads");
    const char *const caps[] = {kNv12, kBgr, kNv12};
    std::string failures[G_N_ELEMENTS(caps)];
    onThreadsAtOnce(G_N_ELEMENTS(caps), [&](int i) {
        for (int cycle = 0; cycle < cycles && failures[i].empty(); ++cycle) {
            const std::string at = "thread " + std::to_string(i) + ", cycle " + std::to_string(cycle);
            Branch branch(bin.pipeline, bin.multi, caps[i], 0, false);
            if (!branch.waitFor(1)) {
                failures[i] = at + ": the pad does not stream";
                break;
            }
            branch.probes.add(branch.pad, GST_PAD_PROBE_TYPE_IDLE, Branch::unlinkWhenIdle, &branch);
            if (!branch.waitProbed()) {
                failures[i] = at + ": the idle probe never ran";
                break;
            }
            branch.link();
            if (!branch.waitFor(1)) {
                failures[i] = at + ": the pad does not stream once linked again";
                break;
            }
            // Released from a buffer probe, or from an idle probe added while the pad pushes, on alternate cycles.
            ReleaseInCallback call(bin.multi, branch.pad);
            if (cycle % 2 == 0)
                branch.probes.add(branch.pad, GST_PAD_PROBE_TYPE_BUFFER, ReleaseInCallback::onBuffer, &call);
            else
                branch.probes.add(branch.pad, GST_PAD_PROBE_TYPE_IDLE, ReleaseInCallback::onIdle, &call);
            const bool released = call.waitReleased();
            branch.probes.close(); // before the call's record goes
            if (!released) {
                failures[i] = at + ": the release on the streaming thread did not return";
                break;
            }
            gst_object_unref(branch.pad);
            branch.pad = nullptr;
        }
    });
    for (const std::string &failure : failures)
        fail_unless(failure.empty(), "%s: %s", failure.c_str(), errorText(bin.bus).c_str());
    bin.failOnError("the storm");
    watchdog.arm(60, "the bin once every pad is gone");
    fail_unless(childrenBecome(bin.multi, {}), "the bin holds %s with no pad", childNames(bin.multi).c_str());
    watchdog.disarm();
}
GST_END_TEST;

// The first pad starts unlinked: it takes no output, and a second pad, free to take either context, negotiates
// meanwhile; its context follows what the linked pads ask, not what an unlinked pad would take. It gets the main
// context (the only one configured) and streams; once the first pad is linked, to a branch of another output while
// the second streams, both stream, and nothing is posted on the bus.
GST_START_TEST(test_context_from_what_pads_ask) {
    const bool dmabuf = __i__ != 0;
    Workspace ws;
    HangWatchdog watchdog;
    for (int cycle = 0; cycle < cyclesPerRow(); ++cycle) {
        const std::string at = std::string(dmabuf ? "dmabuf" : "system memory") + ", cycle " + std::to_string(cycle);
        watchdog.arm(60, at + ": the first pad starts unlinked");
        PlayingBin bin(dmabuf, false);
        Branch first(bin.pipeline, bin.multi, kNv12, 0, false, false, false);
        fail_unless(gst_element_set_state(bin.pipeline, GST_STATE_PAUSED) != GST_STATE_CHANGE_FAILURE);
        fail_unless(gst_element_set_state(bin.pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE);
        watchdog.arm(60, at + ": a second pad while the first is unlinked");
        // Smaller than the sensor's frame: an output an unlinked pad had taken at full size would not fit it.
        Branch second(bin.pipeline, bin.multi, "video/x-raw, format=BGR, width=160, height=120", -1, false);
        fail_unless(second.waitFor(2), "%s: the second pad does not stream: %s", at.c_str(),
                    errorText(bin.bus).c_str());
        guint context = 9;
        g_object_get(second.pad, "current-context", &context, nullptr);
        fail_unless_equals_int(context, 0);
        first.link();
        fail_unless(first.waitFor(2) && second.waitFor(2), "%s: a pad does not stream: %s", at.c_str(),
                    errorText(bin.bus).c_str());
        bin.failOnError(at);
    }
    watchdog.disarm();
}
GST_END_TEST;

namespace {

/** A handler of "pad-added" that releases the first pad it is given. */
struct ReleaseOnAdded {
    bool done = false;
    static void onPadAdded(GstElement *element, GstPad *pad, gpointer data) {
        ReleaseOnAdded *self = static_cast<ReleaseOnAdded *>(data);
        if (self->done)
            return;
        self->done = true;
        gst_element_release_request_pad(element, pad);
    }
};

/** The text of the first warning on the bus, or empty. */
std::string warningText(GstBus *bus) {
    GstMessage *msg = gst_bus_pop_filtered(bus, GST_MESSAGE_WARNING);
    if (msg == nullptr)
        return std::string();
    GError *error = nullptr;
    gst_message_parse_warning(msg, &error, nullptr);
    std::string text(error->message);
    g_error_free(error);
    gst_message_unref(msg);
    return text;
}

/** How the first pad gives up the output the second pad's caps fit. */
enum class GivesUp {
    Released,     /**< the first pad is released */
    Renegotiated, /**< the first pad's branch asks for another output and the pad renegotiates */
    Never,        /**< the first pad streams on as it is: the second pad's wait ends in one error */
};

struct RetryRow {
    const char *name;
    bool dmabuf;
    GivesUp givesUp;
};

const RetryRow kRetryRows[] = {
    {"system memory, the first pad released", false, GivesUp::Released},
    {"system memory, the first pad renegotiated", false, GivesUp::Renegotiated},
    {"dmabuf, the first pad released", true, GivesUp::Released},
    {"dmabuf, the first pad renegotiated", true, GivesUp::Renegotiated},
    {"system memory, the first pad streams on", false, GivesUp::Never},
};

/**
 * Bus messages a test read, let go only after the pipeline that posted them: their last reference would otherwise
 * go on the posting thread, through GStreamer's reference count, a hand-over ThreadSanitizer cannot see.
 */
struct HeldMessages {
    std::vector<GstMessage *> list;
    HeldMessages() = default;
    ~HeldMessages() {
        for (GstMessage *msg : list)
            gst_message_unref(msg);
    }
    HeldMessages(const HeldMessages &) = delete;
    HeldMessages &operator=(const HeldMessages &) = delete;
};

/** The width of the BGR caps the branch's caps filter passed on last, or 0 for other caps or none. */
gint bgrWidthOf(Branch &branch) {
    GstPad *sinkPad = gst_element_get_static_pad(branch.elements[1], "sink");
    GstCaps *caps = gst_pad_get_current_caps(sinkPad);
    gst_object_unref(sinkPad);
    if (caps == nullptr)
        return 0;
    const GstStructure *s = gst_caps_get_structure(caps, 0);
    gint width = 0;
    if (g_strcmp0(gst_structure_get_string(s, "format"), "BGR") != 0 || !gst_structure_get_int(s, "width", &width))
        width = 0;
    gst_caps_unref(caps);
    return width;
}

} // namespace

// A pad free to take either context asks for the output the first pad streams on the main context, with caps that
// output does not stream, while the parameter set sets up no second context: the pad cannot be set up where it
// went, and one warning (no error) says so. Once the first pad gives the output up, the pad negotiates again, gets
// the main context and streams its own caps; nothing else is posted on the bus. While the first pad streams on as
// it is, the wait ends in one error after ten seconds or more, and the first pad streams on.
GST_START_TEST(test_setup_retried_where_caps_fit) {
    const RetryRow &row = kRetryRows[__i__];
    Workspace ws; // context 0 only
    HangWatchdog watchdog;
    for (int cycle = 0; cycle < cyclesPerRow(); ++cycle) {
        const std::string at = std::string(row.name) + ", cycle " + std::to_string(cycle);
        watchdog.arm(60, at + ": the first pad");
        HeldMessages held;
        PlayingBin bin(row.dmabuf);
        std::unique_ptr<Branch> first(new Branch(bin.pipeline, bin.multi, kBgr, 0, false));
        fail_unless(first->waitFor(2), "%s: the first pad does not stream: %s", at.c_str(), errorText(bin.bus).c_str());
        watchdog.arm(60, at + ": the second pad's setup");
        // Smaller than the first pad's BGR: the display output of the main context does not stream it.
        Branch second(bin.pipeline, bin.multi, "video/x-raw, format=BGR, width=160, height=120", -1, false);
        GstMessage *msg = gst_bus_timed_pop_filtered(
            bin.bus, 30 * GST_SECOND, static_cast<GstMessageType>(GST_MESSAGE_WARNING | GST_MESSAGE_ERROR));
        fail_unless(msg != nullptr, "%s: nothing said the second pad could not be set up", at.c_str());
        GError *error = nullptr;
        const bool warning = GST_MESSAGE_TYPE(msg) == GST_MESSAGE_WARNING;
        if (warning)
            gst_message_parse_warning(msg, &error, nullptr);
        else
            gst_message_parse_error(msg, &error, nullptr);
        const std::string text = error->message;
        g_error_free(error);
        held.list.push_back(msg);
        fail_unless(warning, "%s: the failed setup ended the pad: %s", at.c_str(), text.c_str());
        fail_unless(text.find("Cannot set up context 1.") != std::string::npos, "%s: %s", at.c_str(), text.c_str());

        if (row.givesUp == GivesUp::Never) {
            watchdog.arm(90, at + ": the end of the second pad's wait");
            msg = gst_bus_timed_pop_filtered(bin.bus, 60 * GST_SECOND, GST_MESSAGE_ERROR);
            fail_unless(msg != nullptr, "%s: the second pad's wait did not end", at.c_str());
            gst_message_parse_error(msg, &error, nullptr);
            const std::string ended = error->message;
            g_error_free(error);
            held.list.push_back(msg);
            fail_unless(ended.find("Cannot set up context 1.") != std::string::npos, "%s: %s", at.c_str(),
                        ended.c_str());
            fail_unless(first->waitFor(2), "%s: the first pad stopped", at.c_str());
            fail_unless(warningText(bin.bus).empty(), "%s: a second warning", at.c_str());
            continue;
        }
        watchdog.arm(60, at + ": the second pad once the first gives its output up");
        if (row.givesUp == GivesUp::Released) {
            first.reset();
        } else {
            GstCaps *nv12 = gst_caps_from_string(kNv12);
            g_object_set(first->elements[0], "caps", nv12, nullptr);
            gst_caps_unref(nv12);
        }
        fail_unless(second.waitFor(2), "%s: the second pad does not stream: %s", at.c_str(),
                    errorText(bin.bus).c_str());
        fail_unless_equals_int(bgrWidthOf(second), 160);
        guint context = 9;
        g_object_get(second.pad, "current-context", &context, nullptr);
        fail_unless_equals_int(context, 0);
        if (first != nullptr)
            fail_unless(first->waitFor(2), "%s: the first pad stopped: %s", at.c_str(), errorText(bin.bus).c_str());
        bin.failOnError(at);
        fail_unless(warningText(bin.bus).empty(), "%s: a second warning", at.c_str());
    }
    watchdog.disarm();
}
GST_END_TEST;

// A handler of "pad-added" releases the pad it is given, the first pad of the bin (the internal source joins) or a
// further one (a proxy's): the request returns no pad and a warning says why, nothing the element or GStreamer's
// core still uses is freed, and the next request streams.
GST_START_TEST(test_released_while_announced) {
    const bool further = __i__ != 0;
    Workspace ws;
    HangWatchdog watchdog;
    const std::string at = further ? "a further pad" : "the first pad";
    watchdog.arm(60, at + ": PLAYING");
    PlayingBin bin(false);
    Branch *streaming = further ? new Branch(bin.pipeline, bin.multi, kNv12, 0, false) : nullptr;
    if (streaming != nullptr)
        fail_unless(streaming->waitFor(2), "%s: the first pad does not stream: %s", at.c_str(),
                    errorText(bin.bus).c_str());
    ReleaseOnAdded handler;
    const gulong id = g_signal_connect(bin.multi, "pad-added", G_CALLBACK(ReleaseOnAdded::onPadAdded), &handler);
    GstPad *pad = gst_element_request_pad_simple(bin.multi, "src_%u");
    g_signal_handler_disconnect(bin.multi, id);
    fail_unless(handler.done, "%s: no pad was announced", at.c_str());
    fail_unless(pad == nullptr, "%s: the request returned a pad released while it was announced", at.c_str());
    const std::string warning = warningText(bin.bus);
    fail_unless(warning.find("was released while it was announced") != std::string::npos, "%s: %s", at.c_str(),
                warning.empty() ? "no warning posted" : warning.c_str());
    watchdog.arm(60, at + ": the next request");
    streamsAndGoes(bin, gst_element_request_pad_simple(bin.multi, "src_%u"), kBgr, at + ", then");
    if (streaming != nullptr)
        fail_unless(streaming->waitFor(2), "%s: the first pad stopped: %s", at.c_str(), errorText(bin.bus).c_str());
    delete streaming;
    bin.failOnError(at);
    watchdog.disarm();
}
GST_END_TEST;

namespace {

/**
 * Watches the frames of a pad: a frame later than the slots its offset leaves since the previous one (by more than a
 * quarter of a period) is time lost that its offset does not show. Lives until its probe is removed.
 */
struct SlotWatch {
    GstClockTime period;
    GMutex lock;
    GstClockTime lastTime = GST_CLOCK_TIME_NONE;
    guint64 lastOffset = 0;
    guint frames = 0;
    std::string unshown; /**< the first frame whose lost time its offset does not show */

    explicit SlotWatch(GstClockTime p) : period(p) { g_mutex_init(&lock); }
    ~SlotWatch() { g_mutex_clear(&lock); }
    SlotWatch(const SlotWatch &) = delete;
    SlotWatch &operator=(const SlotWatch &) = delete;

    static GstPadProbeReturn onBuffer(GstPad *, GstPadProbeInfo *info, gpointer data) {
        SlotWatch *self = static_cast<SlotWatch *>(data);
        GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
        const GstClockTime time = GST_BUFFER_PTS(buffer);
        const guint64 offset = GST_BUFFER_OFFSET(buffer);
        g_mutex_lock(&self->lock);
        if (GST_CLOCK_TIME_IS_VALID(self->lastTime) && GST_CLOCK_TIME_IS_VALID(time) && offset > self->lastOffset &&
            time > self->lastTime && self->unshown.empty() &&
            time - self->lastTime > (offset - self->lastOffset) * self->period + self->period / 4) {
            self->unshown = "frame " + std::to_string(offset) + " comes " +
                            std::to_string((time - self->lastTime) / GST_MSECOND) + " ms after frame " +
                            std::to_string(self->lastOffset) + " at " + std::to_string(self->period / GST_MSECOND) +
                            " ms a frame";
        }
        self->lastTime = time;
        self->lastOffset = offset;
        ++self->frames;
        g_mutex_unlock(&self->lock);
        return GST_PAD_PROBE_OK;
    }
    std::string result() {
        g_mutex_lock(&lock);
        const std::string text = unshown;
        g_mutex_unlock(&lock);
        return text;
    }
};

} // namespace

// A pad streams alone at the camera's pace; a second pad linked to another output restarts the capture, which moves
// the frames' grid by part of a period: the first pad's offsets show the slot it lost, as they show the frames the
// device missed.
GST_START_TEST(test_restart_shows_lost_slot) {
    Workspace ws;
    HangWatchdog watchdog;
    for (int cycle = 0; cycle < cyclesPerRow(); ++cycle) {
        const std::string at = "cycle " + std::to_string(cycle);
        watchdog.arm(60, at + ": one pad streaming");
        PlayingBin bin(false);
        SlotWatch watch(static_cast<GstClockTime>(GST_SECOND / atCameraPace()));
        Branch first(bin.pipeline, bin.multi, kNv12, 0, false);
        fail_unless(first.waitFor(3), "%s: the first pad does not stream: %s", at.c_str(), errorText(bin.bus).c_str());
        const gulong probe =
            gst_pad_add_probe(first.pad, GST_PAD_PROBE_TYPE_BUFFER, SlotWatch::onBuffer, &watch, nullptr);
        fail_unless(first.waitFor(2));
        watchdog.arm(60, at + ": a second pad on another output");
        {
            Branch second(bin.pipeline, bin.multi, kBgr, 0, false);
            fail_unless(second.waitFor(2) && first.waitFor(3), "%s: a pad does not stream: %s", at.c_str(),
                        errorText(bin.bus).c_str());
        }
        fail_unless(first.waitFor(2), "%s: the first pad stopped: %s", at.c_str(), errorText(bin.bus).c_str());
        gst_pad_remove_probe(first.pad, probe);
        const std::string unshown = watch.result();
        fail_unless(unshown.empty(), "%s: %s", at.c_str(), unshown.c_str());
        bin.failOnError(at);
    }
    watchdog.disarm();
}
GST_END_TEST;

namespace {

/**
 * Holds the first negotiation of one element's pad (named as the bin names it: "norvasrc_0", "norvaproxysrc_1") in the
 * element's negotiation hook until the test lets it go, so that the other pads negotiate and set the capture up
 * first. Made before the pipeline and gone after it: no streaming thread reaches it then.
 */
struct NegotiationGate {
    GMutex lock;
    GCond changed;
    std::string name;
    bool held = false;
    bool open = false;

    explicit NegotiationGate(const char *element) : name(element) {
        g_mutex_init(&lock);
        g_cond_init(&changed);
        gst_norvasrc_set_negotiation_hook(hook, this);
    }
    ~NegotiationGate() {
        gst_norvasrc_set_negotiation_hook(nullptr, nullptr);
        g_cond_clear(&changed);
        g_mutex_clear(&lock);
    }
    NegotiationGate(const NegotiationGate &) = delete;
    NegotiationGate &operator=(const NegotiationGate &) = delete;

    static void hook(GstNorvasrc *, GstObject *owner, gpointer data) {
        NegotiationGate *self = static_cast<NegotiationGate *>(data);
        gchar *owned = gst_object_get_name(owner);
        g_mutex_lock(&self->lock);
        if (!self->open && self->name == owned) {
            self->held = true;
            g_cond_broadcast(&self->changed);
            // Bounded: a test that never lets go fails on what it waits for, not here.
            const gint64 deadline = g_get_monotonic_time() + 60 * G_TIME_SPAN_SECOND;
            while (!self->open && g_cond_wait_until(&self->changed, &self->lock, deadline)) {
            }
        }
        g_mutex_unlock(&self->lock);
        g_free(owned);
    }
    bool waitHeld() {
        const gint64 deadline = g_get_monotonic_time() + 30 * G_TIME_SPAN_SECOND;
        g_mutex_lock(&lock);
        while (!held && g_cond_wait_until(&changed, &lock, deadline)) {
        }
        const bool done = held;
        g_mutex_unlock(&lock);
        return done;
    }
    void letGo() {
        g_mutex_lock(&lock);
        open = true;
        g_cond_broadcast(&changed);
        g_mutex_unlock(&lock);
    }
};

const char *const kFree = "video/x-raw";
const char *const kBgrx = "video/x-raw, format=BGRx, width=320, height=240";

/** The caps the branch's caps filter passed on last, as "FORMAT WxH", or empty. */
std::string streamOf(Branch &branch) {
    GstPad *sinkPad = gst_element_get_static_pad(branch.elements[1], "sink");
    GstCaps *caps = gst_pad_get_current_caps(sinkPad);
    gst_object_unref(sinkPad);
    if (caps == nullptr)
        return std::string();
    const GstStructure *s = gst_caps_get_structure(caps, 0);
    gint width = 0, height = 0;
    gst_structure_get_int(s, "width", &width);
    gst_structure_get_int(s, "height", &height);
    const gchar *format = gst_structure_get_string(s, "format");
    const std::string text =
        std::string(format != nullptr ? format : "?") + " " + std::to_string(width) + "x" + std::to_string(height);
    gst_caps_unref(caps);
    return text;
}

/** The branch's caps filter passed on `wanted` last. */
void checkStream(Branch &branch, const std::string &wanted, const char *at) {
    const std::string got = streamOf(branch);
    fail_unless(got == wanted, "%s: the branch streams %s, not %s", at, got.c_str(), wanted.c_str());
}

/** A warning or error of the bus: who posted it and what it says. */
struct Said {
    std::string source;
    std::string text;
    std::string debug;
};

/** The next warning or error within `timeout`; `type` is set to what came (0 for nothing). */
Said nextSaid(GstBus *bus, HeldMessages &held, GstClockTime timeout, GstMessageType *type) {
    Said said;
    GstMessage *msg =
        gst_bus_timed_pop_filtered(bus, timeout, static_cast<GstMessageType>(GST_MESSAGE_WARNING | GST_MESSAGE_ERROR));
    *type = msg != nullptr ? GST_MESSAGE_TYPE(msg) : static_cast<GstMessageType>(0);
    if (msg == nullptr)
        return said;
    GError *error = nullptr;
    gchar *debug = nullptr;
    if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_WARNING)
        gst_message_parse_warning(msg, &error, &debug);
    else
        gst_message_parse_error(msg, &error, &debug);
    said.source = GST_MESSAGE_SRC_NAME(msg);
    said.text = error->message;
    said.debug = debug != nullptr ? debug : "";
    g_error_free(error);
    g_free(debug);
    held.list.push_back(msg);
    return said;
}

/** The losing orders of a two-branch start: which pad's negotiation waits while the other sets the capture up. */
struct OrderRow {
    const char *name;
    bool dmabuf;
    const char *held; /**< the element whose pad's negotiation is held */
};

const OrderRow kOrderRows[] = {
    {"system memory, the proxy's pad held", false, "norvaproxysrc_1"},
    {"system memory, the internal pad held", false, "norvasrc_0"},
    {"dmabuf, the proxy's pad held", true, "norvaproxysrc_1"},
    {"dmabuf, the internal pad held", true, "norvasrc_0"},
};

} // namespace

// A branch that takes any raw video and a branch that takes BGRx 320x240 start together; one pad's negotiation is
// held until the other pad has set the capture up and streams. Whichever comes second, the element chooses again
// for both: both stream, the second branch gets its caps, and nothing is posted on the bus.
GST_START_TEST(test_negotiation_order) {
    const OrderRow &row = kOrderRows[__i__];
    Workspace ws; // context 0 only
    HangWatchdog watchdog;
    watchdog.arm(90, std::string(row.name) + ": the first pad to negotiate");
    NegotiationGate gate(row.held);
    HeldMessages held;
    {
        PlayingBin bin(row.dmabuf);
        Branch free(bin.pipeline, bin.multi, kFree, -1, false);
        Branch bgrx(bin.pipeline, bin.multi, kBgrx, -1, false);
        fail_unless(gate.waitHeld(), "%s: the held pad never negotiated", row.name);
        Branch &other = g_str_has_prefix(row.held, "norvasrc") ? bgrx : free;
        fail_unless(other.waitFor(2), "%s: the pad not held does not stream: %s", row.name, errorText(bin.bus).c_str());
        gate.letGo();
        watchdog.arm(90, std::string(row.name) + ": both pads once the held one negotiates");
        fail_unless(free.waitFor(3) && bgrx.waitFor(3), "%s: a pad does not stream: %s", row.name,
                    errorText(bin.bus).c_str());
        checkStream(bgrx, "BGRx 320x240", row.name);
        GstMessageType type;
        const Said said = nextSaid(bin.bus, held, 0, &type);
        fail_unless(type == 0, "%s: %s from %s: %s", row.name, said.text.c_str(), said.source.c_str(),
                    said.debug.c_str());
    }
    watchdog.disarm();
}
GST_END_TEST;

// Twenty starts in a row of a branch free to take any raw video beside one that asks BGRx 320x240: every start
// streams both, with no message on the bus.
GST_START_TEST(test_two_branch_starts) {
    Workspace ws;
    HangWatchdog watchdog;
    for (int start = 0; start < 20; ++start) {
        const std::string at = "start " + std::to_string(start);
        watchdog.arm(60, at);
        HeldMessages held;
        PlayingBin bin(false);
        Branch free(bin.pipeline, bin.multi, kFree, -1, false);
        Branch bgrx(bin.pipeline, bin.multi, kBgrx, -1, false);
        fail_unless(free.waitFor(2) && bgrx.waitFor(2), "%s: a pad does not stream: %s", at.c_str(),
                    errorText(bin.bus).c_str());
        GstMessageType type;
        const Said said = nextSaid(bin.bus, held, 0, &type);
        fail_unless(type == 0, "%s: %s from %s: %s", at.c_str(), said.text.c_str(), said.source.c_str(),
                    said.debug.c_str());
    }
    watchdog.disarm();
}
GST_END_TEST;

namespace {

/** What a two-branch case does (see test_two_branch_cases). */
enum class Case {
    FreeBeside,       /**< a free branch beside a fixed one: both stream */
    SizesConflict,    /**< two display sizes, no context 1: one streams, the other waits, then one error */
    ReleaseWhileWait, /**< as above, then the served pad released by the idle-probe recipe: the other streams */
    ReleaseWaiting,   /**< as above, then the waiting pad released by that recipe: it returns, the other streams on */
    UnlinkWhileWait,  /**< as above, then the served pad unlinked and kept: it frees its output, the other streams */
    UnlinkedRestart,  /**< a requested pad left unlinked across READY -> PLAYING takes no output */
    SlowPaceWait,     /**< at 0.4 fps the wait outlasts ten seconds, and a change of the other pad ends it */
};

struct CaseRow {
    const char *name;
    bool dmabuf;
    Case what;
};

const CaseRow kCaseRows[] = {
    {"system memory, free branch beside BGRx", false, Case::FreeBeside},
    {"dmabuf, free branch beside BGRx", true, Case::FreeBeside},
    {"system memory, two display sizes", false, Case::SizesConflict},
    {"dmabuf, two display sizes", true, Case::SizesConflict},
    {"system memory, release while the other waits", false, Case::ReleaseWhileWait},
    {"dmabuf, release while the other waits", true, Case::ReleaseWhileWait},
    {"system memory, release of the waiting pad", false, Case::ReleaseWaiting},
    {"dmabuf, release of the waiting pad", true, Case::ReleaseWaiting},
    {"system memory, the served pad unlinked while the other waits", false, Case::UnlinkWhileWait},
    {"dmabuf, the served pad unlinked while the other waits", true, Case::UnlinkWhileWait},
    {"system memory, unlinked pad across READY", false, Case::UnlinkedRestart},
    {"dmabuf, unlinked pad across READY", true, Case::UnlinkedRestart},
    {"system memory, a slow pace's wait", false, Case::SlowPaceWait},
    {"dmabuf, a slow pace's wait", true, Case::SlowPaceWait},
};

const char *const kBig = "video/x-raw, format=BGR, width=672, height=380";
const char *const kSmall = "video/x-raw, format=BGR, width=336, height=190";

/** Checks the waiting pad's message: from its own element, naming who holds the output and what it asks. */
void checkWaitMessage(const Said &said, const std::string &waiter, Branch &served, const char *at) {
    fail_unless(said.text.find("Cannot set up context 1.") != std::string::npos, "%s: %s", at, said.text.c_str());
    fail_unless_equals_string(said.source.c_str(), waiter.c_str());
    const std::string holder = std::string(GST_OBJECT_NAME(served.pad)) + " holds the display output of context 0";
    fail_unless(said.debug.find(holder) != std::string::npos, "%s: %s", at, said.debug.c_str());
    fail_unless(said.debug.find("asks video/x-raw") != std::string::npos, "%s: %s", at, said.debug.c_str());
    fail_unless(said.debug.find("Context 1 is not set up") != std::string::npos, "%s: %s", at, said.debug.c_str());
}

} // namespace

// The cases of a two-branch pipeline on a board without context 1, in system memory and dmabuf: every start, wait,
// release and restart streams the branches the capture can serve, and says once, from the waiting pad's own
// element, why another waits or ends.
GST_START_TEST(test_two_branch_cases) {
    const CaseRow &row = kCaseRows[__i__];
    Workspace ws("672", "380"); // context 0 only, a sensor of the largest size asked
    HangWatchdog watchdog;
    watchdog.arm(90, std::string(row.name) + ": the start");
    HeldMessages held;
    PlayingBin bin(row.dmabuf, false);
    if (row.what == Case::SlowPaceWait)
        norva_sim::SetPacedFrameRate(0.4);
    const bool sizes = row.what == Case::SizesConflict || row.what == Case::ReleaseWhileWait ||
                       row.what == Case::ReleaseWaiting || row.what == Case::UnlinkWhileWait;
    const char *caps0 = row.what == Case::FreeBeside        ? kFree
                        : sizes                             ? kBig
                        : row.what == Case::UnlinkedRestart ? "video/x-raw, format=NV12, width=640, height=360"
                                                            : kBgr;
    const char *caps1 = row.what == Case::FreeBeside        ? kBgrx
                        : sizes                             ? kSmall
                        : row.what == Case::UnlinkedRestart ? "video/x-raw, format=BGR, width=640, height=360"
                                                            : "video/x-raw, format=BGR, width=160, height=120";
    std::unique_ptr<Branch> a(new Branch(bin.pipeline, bin.multi, caps0, -1, false));
    std::unique_ptr<Branch> b(new Branch(bin.pipeline, bin.multi, caps1, -1, false));
    fail_unless(gst_element_set_state(bin.pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE);
    GstMessageType type;

    if (row.what == Case::FreeBeside || row.what == Case::UnlinkedRestart) {
        fail_unless(a->waitFor(2) && b->waitFor(2), "%s: a pad does not stream: %s", row.name,
                    errorText(bin.bus).c_str());
        if (row.what == Case::UnlinkedRestart) {
            // A pad requested and not linked yet, as a "pad-added" handler's pad is, across READY -> PLAYING.
            Branch c(bin.pipeline, bin.multi, "video/x-raw, format=NV12, width=640, height=360", -1, false, false,
                     false);
            watchdog.arm(90, std::string(row.name) + ": READY -> PLAYING with a pad unlinked");
            fail_unless(gst_element_set_state(bin.pipeline, GST_STATE_READY) != GST_STATE_CHANGE_FAILURE);
            fail_unless(gst_element_set_state(bin.pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE);
            fail_unless(a->waitFor(3) && b->waitFor(3), "%s: a linked pad does not stream: %s", row.name,
                        errorText(bin.bus).c_str());
            c.link();
            fail_unless(c.waitFor(2) && a->waitFor(2) && b->waitFor(2), "%s: a pad does not stream once linked: %s",
                        row.name, errorText(bin.bus).c_str());
            checkStream(c, "NV12 640x360", row.name);
        }
        checkStream(*b, row.what == Case::FreeBeside ? "BGRx 320x240" : "BGR 640x360", row.name);
        const Said said = nextSaid(bin.bus, held, 0, &type);
        fail_unless(type == 0, "%s: %s from %s: %s", row.name, said.text.c_str(), said.source.c_str(),
                    said.debug.c_str());
        watchdog.disarm();
        return;
    }

    // One pad cannot be served beside the other: it waits, said once by its own element.
    const Said warning = nextSaid(bin.bus, held, 60 * GST_SECOND, &type);
    fail_unless(type == GST_MESSAGE_WARNING, "%s: no warning: %s %s", row.name, warning.text.c_str(),
                warning.debug.c_str());
    const gint64 warned = g_get_monotonic_time();
    const bool aWaits = warning.source == servingElement(a->pad);
    std::unique_ptr<Branch> &served = aWaits ? b : a;
    std::unique_ptr<Branch> &waiting = aWaits ? a : b;
    checkWaitMessage(warning, servingElement(waiting->pad), *served, row.name);
    fail_unless(served->waitFor(3), "%s: the served pad starves while the other waits: %s", row.name,
                errorText(bin.bus).c_str());

    if (row.what == Case::SizesConflict) {
        watchdog.arm(120, std::string(row.name) + ": the end of the wait");
        const Said error = nextSaid(bin.bus, held, 90 * GST_SECOND, &type);
        fail_unless(type == GST_MESSAGE_ERROR, "%s: the wait did not end in an error: %s", row.name,
                    error.text.c_str());
        checkWaitMessage(error, servingElement(waiting->pad), *served, row.name);
        fail_unless(served->waitFor(2), "%s: the served pad stopped", row.name);
        fail_unless_equals_int(waiting->frames(), 0);
    } else if (row.what == Case::ReleaseWhileWait || row.what == Case::UnlinkWhileWait) {
        // GStreamer's recipe on the served pad: unlinked in an idle probe, then released, or kept requested after
        // it streamed. Either way it holds no output once it is not linked: the wait ends at once.
        const bool release = row.what == Case::ReleaseWhileWait;
        watchdog.arm(60, std::string(row.name) + (release ? ": the release" : ": the unlink") + " of the served pad");
        const std::string wanted = waiting.get() == a.get() ? "BGR 672x380" : "BGR 336x190";
        if (release) {
            served->takeOut(Release::IdleUnlink);
            served.reset();
        } else {
            served->probes.add(served->pad, GST_PAD_PROBE_TYPE_IDLE, Branch::unlinkWhenIdle, served.get());
            fail_unless(served->waitProbed(), "%s: the idle probe never ran", row.name);
        }
        fail_unless(waiting->waitFor(2), "%s: the waiting pad does not stream once the other is not linked: %s",
                    row.name, errorText(bin.bus).c_str());
        checkStream(*waiting, wanted, row.name);
    } else if (row.what == Case::ReleaseWaiting) {
        // The recipe on the waiting pad, whose streaming thread waits in the element: the release returns at once.
        watchdog.arm(60, std::string(row.name) + ": the release of the waiting pad");
        waiting->probes.add(waiting->pad, GST_PAD_PROBE_TYPE_IDLE, Branch::unlinkWhenIdle, waiting.get());
        fail_unless(waiting->waitProbed(), "%s: the idle probe never ran", row.name);
        waiting->release();
        waiting.reset();
        fail_unless(served->waitFor(3), "%s: the served pad stopped: %s", row.name, errorText(bin.bus).c_str());
    } else {
        // Ten frame periods at 0.4 fps outlast ten seconds: no error 12 s after the warning (counted from the
        // warning, so that the served pad's slow frames leave the change below its 25 s); the other pad changing
        // ends the wait.
        watchdog.arm(120, std::string(row.name) + ": the wait at a slow pace");
        const gint64 left = 12 * G_TIME_SPAN_SECOND - (g_get_monotonic_time() - warned);
        const Said early = nextSaid(bin.bus, held, left > 0 ? left * GST_USECOND : 0, &type);
        fail_unless(type == 0, "%s: the wait ended before ten frame periods: %s %s", row.name, early.text.c_str(),
                    early.debug.c_str());
        const std::string wanted = waiting.get() == a.get() ? "BGR 320x240" : "BGR 160x120";
        GstCaps *nv12 = gst_caps_from_string(kNv12);
        g_object_set(served->elements[0], "caps", nv12, nullptr);
        gst_caps_unref(nv12);
        fail_unless(waiting->waitFor(1), "%s: the waiting pad does not stream once the other changed: %s", row.name,
                    errorText(bin.bus).c_str());
        checkStream(*waiting, wanted, row.name);
    }
    const Said after = nextSaid(bin.bus, held, 0, &type);
    fail_unless(type == 0, "%s: %s from %s: %s", row.name, after.text.c_str(), after.source.c_str(),
                after.debug.c_str());
    watchdog.disarm();
}
GST_END_TEST;

// ---- A release returns at once, whatever the pad's streaming thread is doing ----

namespace {

enum class Feed {
    DataGenerator, /**< norvamultisrc on the data generator */
    Ov4689,        /**< norvamultisrc on OV4689_0 with the shipped reference setup file, as users run it */
    Tee,           /**< the control: norvasrc (data generator) into GStreamer's tee, whose pads have no thread */
};

enum class Held {
    /** the thread pushes into the branch's full queue, whose own thread is held downstream: it never comes back */
    PushBlocked,
    /** the release runs in an idle probe's callback while the thread waits behind that callback with its next push */
    BehindIdle,
    /** the pad cannot be served beside the other and waits for an output; released from an application thread */
    WaitsForOutput,
    /**
     * the pad waits for an output; an idle probe's callback makes the other branch give its output up, the waiting
     * thread wakes and negotiates, and its query is held (a probe) until the release has returned, which the callback
     * makes once the query is under way
     */
    WokenBehindIdle,
};

struct ReleaseRow {
    const char *name;
    Feed feed;
    Held held;
    bool internal; /**< the pad released is src_0 (the internal source's); else src_1 (a proxy's) */
};

const ReleaseRow kReleaseRows[] = {
    {"data generator, src_1 pushing into a full queue", Feed::DataGenerator, Held::PushBlocked, false},
    {"data generator, src_0 pushing into a full queue", Feed::DataGenerator, Held::PushBlocked, true},
    {"OV4689_0, src_1 pushing into a full queue", Feed::Ov4689, Held::PushBlocked, false},
    {"OV4689_0, src_0 pushing into a full queue", Feed::Ov4689, Held::PushBlocked, true},
    {"tee, a pad pushing into a full queue", Feed::Tee, Held::PushBlocked, false},
    {"data generator, src_1 behind its idle callback", Feed::DataGenerator, Held::BehindIdle, false},
    {"data generator, src_0 behind its idle callback", Feed::DataGenerator, Held::BehindIdle, true},
    {"OV4689_0, src_1 behind its idle callback", Feed::Ov4689, Held::BehindIdle, false},
    {"tee, a pad behind its idle callback", Feed::Tee, Held::BehindIdle, false},
    {"data generator, src_1 waiting for an output", Feed::DataGenerator, Held::WaitsForOutput, false},
    {"data generator, src_0 waiting for an output", Feed::DataGenerator, Held::WaitsForOutput, true},
    {"OV4689_0, src_1 waiting for an output", Feed::Ov4689, Held::WaitsForOutput, false},
    {"data generator, src_1 woken, negotiating while its idle callback releases it", Feed::DataGenerator,
     Held::WokenBehindIdle, false},
    {"data generator, src_0 woken, negotiating while its idle callback releases it", Feed::DataGenerator,
     Held::WokenBehindIdle, true},
    {"OV4689_0, src_0 woken, negotiating while its idle callback releases it", Feed::Ov4689, Held::WokenBehindIdle,
     true},
};

/** Bound of a release: tee's return in milliseconds; a release that waits for the held thread never returns. */
constexpr gint64 kReleaseBoundUs = 10 * G_TIME_SPAN_SECOND;

/** Buffers or events that passed a pad (a probe's count). */
struct Entered {
    GMutex lock;
    GCond grew;
    guint64 count = 0;
    Entered() {
        g_mutex_init(&lock);
        g_cond_init(&grew);
    }
    ~Entered() {
        g_cond_clear(&grew);
        g_mutex_clear(&lock);
    }
    Entered(const Entered &) = delete;
    Entered &operator=(const Entered &) = delete;
    static GstPadProbeReturn counted(GstPad *, GstPadProbeInfo *, gpointer data) {
        Entered *self = static_cast<Entered *>(data);
        g_mutex_lock(&self->lock);
        ++self->count;
        g_cond_broadcast(&self->grew);
        g_mutex_unlock(&self->lock);
        return GST_PAD_PROBE_OK;
    }
    /** counted() for the gap events only. */
    static GstPadProbeReturn gapCounted(GstPad *pad, GstPadProbeInfo *info, gpointer data) {
        if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) != GST_EVENT_GAP)
            return GST_PAD_PROBE_OK;
        return counted(pad, info, data);
    }
    guint64 now() {
        g_mutex_lock(&lock);
        const guint64 n = count;
        g_mutex_unlock(&lock);
        return n;
    }
    /** Whether the count comes to `n` within 30 s. */
    bool reaches(guint64 n) {
        const gint64 deadline = g_get_monotonic_time() + 30 * G_TIME_SPAN_SECOND;
        g_mutex_lock(&lock);
        while (count < n && g_cond_wait_until(&grew, &lock, deadline)) {
        }
        const bool got = count >= n;
        g_mutex_unlock(&lock);
        return got;
    }
};

/**
 * The release of one pad on an application thread, as the row takes it: at once, or from an idle probe's callback
 * once the pad's streaming thread waits behind that callback (after `wake` in the callback, for a waiting pad). The
 * test thread waits for it within a bound, so that a release that never returns fails the row.
 */
struct TimedRelease {
    GstElement *element;
    GstPad *pad;
    bool fromIdle;
    std::function<void()> wake;
    GMutex lock;
    GCond done;
    bool finished = false;
    bool behind = false;     /**< the streaming thread was seen waiting behind the idle callback, or in its query */
    bool holdsQuery = false; /**< the pad's negotiation is held in its caps query until the release returned */
    bool querying = false;   /**< that query is under way; under `lock` */
    gint64 tookUs = 0;       /**< the release's own time */
    GThread *adder = nullptr;
    bool ranOnAdder = false;
    int streamingCalls = 0; /**< the callback's calls on the streaming thread, which adds it again; under `lock` */

    TimedRelease(GstElement *e, GstPad *p, bool idle, std::function<void()> w)
        : element(e), pad(p), fromIdle(idle), wake(std::move(w)) {
        g_mutex_init(&lock);
        g_cond_init(&done);
    }
    ~TimedRelease() {
        g_cond_clear(&done);
        g_mutex_clear(&lock);
    }
    TimedRelease(const TimedRelease &) = delete;
    TimedRelease &operator=(const TimedRelease &) = delete;

    void release() {
        const gint64 start = g_get_monotonic_time();
        gst_element_release_request_pad(element, pad);
        g_mutex_lock(&lock);
        tookUs = MAX(g_get_monotonic_time() - start, 1);
        g_cond_broadcast(&done);
        g_mutex_unlock(&lock);
    }
    static GstPadProbeReturn onIdle(GstPad *pad, GstPadProbeInfo *, gpointer data) {
        TimedRelease *self = static_cast<TimedRelease *>(data);
        // Run by the streaming thread as it left a push, the callback has no thread behind it: the next try adds it
        // again while the pad is idle. The probe stays: that thread also calls a probe whose call at its adding runs
        // meanwhile, and a removal then would let its pushes pass the pad without waiting for that call.
        if (g_thread_self() != self->adder) {
            g_mutex_lock(&self->lock);
            ++self->streamingCalls;
            g_cond_broadcast(&self->done);
            g_mutex_unlock(&self->lock);
            return GST_PAD_PROBE_OK;
        }
        g_mutex_lock(&self->lock);
        self->ranOnAdder = true;
        g_mutex_unlock(&self->lock);
        if (self->wake)
            self->wake();
        const gint64 deadline = g_get_monotonic_time() + 30 * G_TIME_SPAN_SECOND;
        if (self->holdsQuery) {
            g_mutex_lock(&self->lock);
            while (!self->querying && g_cond_wait_until(&self->done, &self->lock, deadline)) {
            }
            self->behind = self->querying;
            g_mutex_unlock(&self->lock);
        } else {
            while (!gst_pad_is_blocking(pad) && g_get_monotonic_time() < deadline)
                g_usleep(1000); // blocking behind a probe signals nothing
            self->behind = gst_pad_is_blocking(pad) != FALSE;
            if (!self->behind) {
                // Taken while the callback still holds the pad, so that they show where its thread is instead.
                std::fprintf(stderr, "%s: no push came to wait behind the idle callback within 30 s\n",
                             GST_PAD_NAME(pad));
                HangWatchdog::printStacks();
            }
        }
        if (self->behind)
            self->release();
        return GST_PAD_PROBE_REMOVE;
    }
    /** The pad's caps query, once the callback woke the pad: held until the release returned (at most 30 s). */
    static GstPadProbeReturn onQuery(GstPad *, GstPadProbeInfo *info, gpointer data) {
        TimedRelease *self = static_cast<TimedRelease *>(data);
        if (GST_QUERY_TYPE(GST_PAD_PROBE_INFO_QUERY(info)) != GST_QUERY_CAPS)
            return GST_PAD_PROBE_OK;
        g_mutex_lock(&self->lock);
        if (self->ranOnAdder && !self->querying) {
            self->querying = true;
            g_cond_broadcast(&self->done);
            const gint64 deadline = g_get_monotonic_time() + 30 * G_TIME_SPAN_SECOND;
            while (self->tookUs == 0 && g_cond_wait_until(&self->done, &self->lock, deadline)) {
            }
        }
        g_mutex_unlock(&self->lock);
        return GST_PAD_PROBE_OK;
    }
    static gpointer run(gpointer data) {
        TimedRelease *self = static_cast<TimedRelease *>(data);
        self->adder = g_thread_self();
        if (!self->fromIdle) {
            self->release();
        } else {
            // Each try waits for its callback: no probe is left to call it once this thread has returned.
            const gint64 deadline = g_get_monotonic_time() + 60 * G_TIME_SPAN_SECOND;
            bool answered = true;
            while (!self->ranOnAdder && answered) {
                g_mutex_lock(&self->lock);
                const int before = self->streamingCalls;
                g_mutex_unlock(&self->lock);
                const gulong id = gst_pad_add_probe(self->pad, GST_PAD_PROBE_TYPE_IDLE, onIdle, self, nullptr);
                g_mutex_lock(&self->lock);
                while (!self->ranOnAdder && self->streamingCalls == before &&
                       g_cond_wait_until(&self->done, &self->lock, deadline)) {
                }
                answered = self->ranOnAdder || self->streamingCalls != before;
                const bool again = !self->ranOnAdder;
                g_mutex_unlock(&self->lock);
                if (again && id != 0)
                    gst_pad_remove_probe(self->pad, id); // called by the streaming thread only, which keeps it
            }
            if (!answered) {
                std::fprintf(stderr, "%s: the idle callback was not called within 60 s\n", GST_PAD_NAME(self->pad));
                HangWatchdog::printStacks();
            }
        }
        g_mutex_lock(&self->lock);
        self->finished = true;
        g_cond_broadcast(&self->done);
        g_mutex_unlock(&self->lock);
        return nullptr;
    }
    /** Whether the release returned within the bound (after the wait behind the callback, for an idle release). */
    bool returned(gint64 boundUs) {
        const gint64 deadline = g_get_monotonic_time() + boundUs;
        g_mutex_lock(&lock);
        while (!finished && g_cond_wait_until(&done, &lock, deadline)) {
        }
        const bool got = finished;
        g_mutex_unlock(&lock);
        return got;
    }
};

/**
 * Keeps a waiting pad's thread from negotiating between the gap it sent and the idle callback's wake: a negotiation
 * begun meanwhile (a link's reconfigure, an earlier change of outputs) waits at its start until the callback has woken
 * the pad. Unfenced, such a negotiation could take the output the other branch gave up and end before the release,
 * which then finds the pad's thread in a push, not in its negotiation. Made before the pipeline and gone after it: no
 * streaming thread reaches it then.
 */
struct WakeFence {
    GMutex lock;
    GCond changed;
    GThread *thread = nullptr; /**< the pad's streaming thread, known from its first gap on */
    bool woken = false;

    WakeFence() {
        g_mutex_init(&lock);
        g_cond_init(&changed);
        gst_norvasrc_set_negotiation_hook(hook, this);
    }
    ~WakeFence() {
        gst_norvasrc_set_negotiation_hook(nullptr, nullptr);
        g_cond_clear(&changed);
        g_mutex_clear(&lock);
    }
    WakeFence(const WakeFence &) = delete;
    WakeFence &operator=(const WakeFence &) = delete;

    /** The gap, on the pad's own thread once its setup was deferred: from here on its negotiations wait. */
    static GstPadProbeReturn onGap(GstPad *, GstPadProbeInfo *info, gpointer data) {
        WakeFence *self = static_cast<WakeFence *>(data);
        if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) != GST_EVENT_GAP)
            return GST_PAD_PROBE_OK;
        g_mutex_lock(&self->lock);
        if (self->thread == nullptr)
            self->thread = g_thread_self();
        g_mutex_unlock(&self->lock);
        return GST_PAD_PROBE_OK;
    }
    static void hook(GstNorvasrc *, GstObject *, gpointer data) {
        WakeFence *self = static_cast<WakeFence *>(data);
        g_mutex_lock(&self->lock);
        // Bounded: a callback that never comes fails the row on what it waits for, not here.
        const gint64 deadline = g_get_monotonic_time() + 60 * G_TIME_SPAN_SECOND;
        while (self->thread == g_thread_self() && !self->woken &&
               g_cond_wait_until(&self->changed, &self->lock, deadline)) {
        }
        g_mutex_unlock(&self->lock);
    }
    void open() {
        g_mutex_lock(&lock);
        woken = true;
        g_cond_broadcast(&changed);
        g_mutex_unlock(&lock);
    }
};

/**
 * Adds the element whose pads the branches take, fed as the row says, to the pipeline: norvamultisrc, or norvasrc
 * into tee. Enough buffers for the frames a held branch keeps: what runs short is not these tests' business.
 */
GstElement *addFork(GstElement *pipeline, Feed feed, bool teeAllowsNotLinked) {
    if (feed == Feed::Tee) {
        GstElement *src = gst_element_factory_make("norvasrc", nullptr);
        GstElement *fork = gst_element_factory_make("tee", nullptr);
        g_object_set(fork, "allow-not-linked", teeAllowsNotLinked, nullptr);
        g_object_set(src, "sensor", kDataGenerator, "alloc-buffers", 8u, "preenq-buffers", 1u, nullptr);
        gst_bin_add_many(GST_BIN(pipeline), src, fork, nullptr);
        fail_unless(gst_element_link(src, fork));
        return fork;
    }
    const bool ov = feed == Feed::Ov4689;
    GstElement *fork = gst_element_factory_make("norvamultisrc", nullptr);
    g_object_set(fork, "sensor", ov ? "OV4689_0" : kDataGenerator, "alloc-buffers", 8u, "preenq-buffers", 1u, nullptr);
    if (ov)
        g_object_set(fork, "setup-file", NORVA_REFERENCE_SETUP, nullptr);
    gst_bin_add(GST_BIN(pipeline), fork);
    return fork;
}

} // namespace

// A pad released while its streaming thread is held where it cannot come back by itself: in a push into its
// branch's full queue whose thread is held downstream (a sink that never prerolls holds it so), behind the idle
// probe's callback that releases it (its next push, or the query of its negotiation when the other branch gave its
// output up and woke it), or in its wait for an output. The release returns within a bound, from an application
// thread or the callback; the released pad's element has left the bin once the release returned (a proxy) or once
// its branch is shut down (the internal source, once no pad is left); nothing is posted on the bus; the other branch
// streams on meanwhile. tee, whose pads have no thread, returns as fast in the states it has.
GST_START_TEST(test_release_returns_at_once) {
    const ReleaseRow &row = kReleaseRows[__i__];
    Workspace ws;
    const bool tee = row.feed == Feed::Tee;
    const bool ov = row.feed == Feed::Ov4689;
    if (ov)
        fail_unless(plugSensors("OV4689_0"));
    atCameraPace();
    HangWatchdog watchdog;
    std::unique_ptr<WakeFence> fence;
    if (row.held == Held::WokenBehindIdle)
        fence.reset(new WakeFence);
    watchdog.arm(90, std::string(row.name) + ": PLAYING");
    GstElement *pipeline = gst_pipeline_new(nullptr);
    GstBus *bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline));
    // tee's source plays before the branches are linked: its first frames may find none linked, which is no error.
    GstElement *fork = addFork(pipeline, row.feed, TRUE);
    fail_unless(gst_element_set_state(pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE);
    if (tee) {
        // tee copies its sink's stream-start, caps and segment to a pad it makes, then lists the pad: those events
        // arriving in between reach the sink but not the pad, whose first buffer then comes before any stream-start.
        // The stream has begun before the pads are requested, as in a pipeline that plays before it branches.
        Entered begun;
        ProbeCalls first;
        GstPad *teeSink = gst_element_get_static_pad(fork, "sink");
        first.add(teeSink, GST_PAD_PROBE_TYPE_BUFFER, Entered::counted, &begun);
        gst_object_unref(teeSink);
        fail_unless(begun.reaches(1), "%s: the source sends tee no frame", row.name);
    }

    // Both pads of one output kind each; a waiting pad asks what the main context cannot stream beside the other.
    const bool waits = row.held == Held::WaitsForOutput || row.held == Held::WokenBehindIdle;
    const char *servedCaps = ov ? "video/x-raw, format=BGR, width=672, height=380" : kBgr;
    const char *otherCaps = ov ? "video/x-raw, format=NV12, width=672, height=380" : kNv12;
    const char *waitingCaps =
        ov ? "video/x-raw, format=BGR, width=320, height=240" : "video/x-raw, format=BGR, width=160, height=120";
    const char *releasedCaps = waits ? waitingCaps : servedCaps;
    // tee gives every branch the same caps.
    const char *keptCaps = waits ? servedCaps : tee ? servedCaps : otherCaps;
    // src_0 first, then src_1; the pad kept is linked first, so that a waiting pad is the one released.
    Branch *first = new Branch(pipeline, fork, row.internal ? releasedCaps : keptCaps, -1, false, false, false);
    Branch *second = new Branch(pipeline, fork, row.internal ? keptCaps : releasedCaps, -1, false, false, false);
    Branch *released = row.internal ? first : second;
    Branch *kept = row.internal ? second : first;
    kept->link();
    fail_unless(kept->waitFor(2), "%s: the kept pad does not stream: %s", row.name, errorText(bus).c_str());
    // A waiting pad's thread sends its branch a gap once it has deferred its setup, then waits. An idle probe's
    // callback that ran before that gap would hold the thread in its push, short of the wait the row is about.
    Entered gaps;
    ProbeCalls gapProbe;
    if (waits)
        gapProbe.add(released->pad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, Entered::gapCounted, &gaps);
    if (fence)
        gapProbe.add(released->pad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, WakeFence::onGap, fence.get());
    released->link();
    if (waits) {
        fail_unless(released->waitsForLink(), "%s: the pad does not wait for an output", row.name);
        fail_unless(gaps.reaches(1), "%s: the waiting pad sent its branch no gap", row.name);
    } else
        fail_unless(released->waitFor(2), "%s: the pad does not stream: %s", row.name, errorText(bus).c_str());
    const std::string keptElement = tee ? "" : servingElement(kept->pad);
    const std::string releasedElement = tee ? "" : servingElement(released->pad);

    watchdog.arm(90, std::string(row.name) + ": holding the pad's thread");
    ProbeCalls holds;
    Entered entered, passed;
    if (row.held == Held::PushBlocked) {
        // The queue takes one frame; its thread is held at its source pad, so the next push waits for room.
        g_object_set(released->elements[1], "max-size-buffers", 1u, "max-size-bytes", 0u, "max-size-time",
                     G_GUINT64_CONSTANT(0), nullptr);
        GstPad *queueSrc = gst_element_get_static_pad(released->elements[1], "src");
        holds.add(queueSrc, GST_PAD_PROBE_TYPE_BUFFER, Entered::counted, &passed);
        holds.add(
            queueSrc, GST_PAD_PROBE_TYPE_BLOCK_DOWNSTREAM,
            [](GstPad *, GstPadProbeInfo *, gpointer) { return GST_PAD_PROBE_OK; }, nullptr);
        holds.add(released->pad, GST_PAD_PROBE_TYPE_BUFFER, Entered::counted, &entered);
        // The queue is full once its thread is held with one frame and it holds another; a frame that entered the pad
        // and is neither in the queue nor past it is in a push that waits for room, holding the pad's stream.
        const gint64 deadline = g_get_monotonic_time() + 30 * G_TIME_SPAN_SECOND;
        bool blocked = false;
        while (!blocked && g_get_monotonic_time() < deadline) {
            guint level = 0;
            g_object_get(released->elements[1], "current-level-buffers", &level, nullptr);
            blocked = gst_pad_is_blocking(queueSrc) && level >= 1 && entered.now() > passed.now() + level;
            g_usleep(G_TIME_SPAN_MILLISECOND); // a queue's level and a blocked pad signal nothing
        }
        gst_object_unref(queueSrc);
        fail_unless(blocked, "%s: no push waits in the full queue", row.name);
    }
    std::function<void()> wake;
    if (row.held == Held::WokenBehindIdle) {
        // The kept pad gives its output up: its caps change to the other output kind.
        wake = [kept, otherCaps, &fence] {
            GstCaps *caps = gst_caps_from_string(otherCaps);
            g_object_set(kept->elements[0], "caps", caps, nullptr);
            gst_caps_unref(caps);
            fence->open();
        };
    }
    const bool fromIdle = row.held == Held::BehindIdle || row.held == Held::WokenBehindIdle;
    Handed<TimedRelease> call(fork, released->pad, fromIdle, wake);
    ProbeCalls queries;
    if (row.held == Held::WokenBehindIdle) {
        call->holdsQuery = true;
        GstPad *target = gst_ghost_pad_get_target(GST_GHOST_PAD(released->pad));
        queries.add(target, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_QUERY_DOWNSTREAM | GST_PAD_PROBE_TYPE_PUSH),
                    TimedRelease::onQuery, call.get());
        gst_object_unref(target);
    }
    watchdog.arm(90, std::string(row.name) + ": the release");
    const guint64 keptBefore = kept->frames();
    const guint64 releasedBefore = released->frames();
    GThread *thread = call.thread("release", TimedRelease::run);
    const bool returned = call->returned(fromIdle ? 60 * G_TIME_SPAN_SECOND + kReleaseBoundUs : kReleaseBoundUs);
    fail_unless(returned, "%s: the release did not return within %d s", row.name,
                static_cast<int>(kReleaseBoundUs / G_TIME_SPAN_SECOND));
    g_thread_join(thread);
    if (fromIdle)
        fail_unless(
            call->behind,
            "%s: the pad's thread did not wait behind the idle callback (the other branch took %" G_GUINT64_FORMAT
            " frames meanwhile, its own %" G_GUINT64_FORMAT ")",
            row.name, kept->frames() - keptBefore, released->frames() - releasedBefore);
    fail_unless(call->tookUs < kReleaseBoundUs, "%s: the release took %" G_GINT64_FORMAT " ms", row.name,
                call->tookUs / 1000);
    queries.close();
    fail_unless(gst_object_get_parent(GST_OBJECT(released->pad)) == nullptr, "%s: the pad is still the element's",
                row.name);
    if (!tee && !row.internal)
        fail_if(childNames(fork).find(releasedElement) != std::string::npos,
                "%s: %s is still in the bin after its pad's release: %s", row.name, releasedElement.c_str(),
                childNames(fork).c_str());
    gst_object_unref(released->pad);
    released->pad = nullptr;
    // The other branch streams on while the released one stays held (tee's one thread waits in the held push).
    if (!tee)
        fail_unless(kept->waitFor(2), "%s: the kept pad stopped: %s", row.name, errorText(bus).c_str());

    watchdog.arm(90, std::string(row.name) + ": the released branch shut down");
    released->probes.close();
    released->removeElements();
    holds.close();
    if (!tee) {
        // The internal source stays while a proxy takes frames from it.
        const std::vector<std::string> left = row.internal ? std::vector<std::string>{releasedElement, keptElement}
                                                           : std::vector<std::string>{keptElement};
        fail_unless(childrenBecome(fork, left), "%s: the bin holds %s", row.name, childNames(fork).c_str());
        fail_unless(kept->waitFor(2), "%s: the kept pad stopped: %s", row.name, errorText(bus).c_str());
    }
    const std::string error = errorText(bus);
    fail_unless(error.empty(), "%s: %s", row.name, error.c_str());
    delete released;

    watchdog.arm(90, std::string(row.name) + ": the last pad released");
    delete kept;
    if (!tee)
        fail_unless(childrenBecome(fork, {}), "%s: the bin holds %s with no pad", row.name, childNames(fork).c_str());
    const std::string last = errorText(bus);
    fail_unless(last.empty(), "%s: %s", row.name, last.c_str());
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(bus);
    gst_object_unref(pipeline);
    watchdog.disarm();
    g_print("%s: the release returned in %.3f s\n", row.name, call->tookUs / 1e6);
}
GST_END_TEST;

namespace {

struct CutRow {
    const char *name;
    Feed feed;
};

const CutRow kCutRows[] = {
    {"data generator", Feed::DataGenerator},
    {"OV4689_0", Feed::Ov4689},
    {"tee", Feed::Tee},
};

} // namespace

// Two branches with syncing sinks stream; the application takes one branch's sink out while its pad is still linked
// (a branch taken apart from the sink up before its pad is released), so that its queue answers "not-linked" to each
// frame after. As with tee, nothing is posted while the other branch takes the frames, and that branch streams on;
// the cut branch's pad is then released and its elements taken out, and the other branch still streams.
GST_START_TEST(test_branch_cut_below_its_pad) {
    const CutRow &row = kCutRows[__i__];
    Workspace ws;
    const bool tee = row.feed == Feed::Tee;
    const bool ov = row.feed == Feed::Ov4689;
    if (ov)
        fail_unless(plugSensors("OV4689_0"));
    atCameraPace();
    HangWatchdog watchdog;
    watchdog.arm(90, std::string(row.name) + ": PLAYING");
    GstElement *pipeline = gst_pipeline_new(nullptr);
    GstBus *bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline));
    // tee as it comes: its "not-linked" when no branch takes the frames is the control's.
    GstElement *fork = addFork(pipeline, row.feed, FALSE);
    const char *keptCaps = ov ? "video/x-raw, format=BGR, width=672, height=380" : kBgr;
    const char *cutCaps = tee ? keptCaps : ov ? "video/x-raw, format=NV12, width=672, height=380" : kNv12;
    // Both branches are in place before the pipeline plays: tee's pads then both get the stream's first events.
    Branch *kept = new Branch(pipeline, fork, keptCaps, -1, false, true);
    Branch *cut = new Branch(pipeline, fork, cutCaps, -1, false, true);
    fail_unless(gst_element_set_state(pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE);
    fail_unless(kept->waitFor(2) && cut->waitFor(2), "%s: the branches do not stream: %s", row.name,
                errorText(bus).c_str());

    watchdog.arm(90, std::string(row.name) + ": the sink taken out below a linked pad");
    ProbeCalls probes;
    Entered pushedOut, entered;
    GstPad *queueSrc = gst_element_get_static_pad(cut->elements[1], "src");
    probes.add(queueSrc, GST_PAD_PROBE_TYPE_BUFFER, Entered::counted, &pushedOut);
    // The sink's pad unlinked from the queue, and the sink taken out only once the queue found it gone: a sink going
    // down would answer "flushing" to a push it holds.
    GstElement *sink = cut->elements[2];
    cut->elements[2] = nullptr;
    GstPad *sinkPad = gst_element_get_static_pad(sink, "sink");
    fail_unless(gst_pad_unlink(queueSrc, sinkPad));
    gst_object_unref(sinkPad);
    const guint64 pushedBefore = pushedOut.now();
    fail_unless(pushedOut.reaches(pushedBefore + 1), "%s: the queue pushes nothing after the cut", row.name);
    // Its task pauses on that push, and from then on the queue answers "not-linked".
    const gint64 deadline = g_get_monotonic_time() + 30 * G_TIME_SPAN_SECOND;
    while (gst_pad_get_task_state(queueSrc) != GST_TASK_PAUSED && g_get_monotonic_time() < deadline)
        g_usleep(10 * G_TIME_SPAN_MILLISECOND);
    fail_unless(gst_pad_get_task_state(queueSrc) == GST_TASK_PAUSED, "%s: the cut branch's queue goes on", row.name);
    gst_element_set_locked_state(sink, TRUE);
    gst_element_set_state(sink, GST_STATE_NULL);
    gst_bin_remove(GST_BIN(pipeline), sink);
    GstPad *filterSrc = gst_element_get_static_pad(cut->elements[0], "src");
    probes.add(filterSrc, GST_PAD_PROBE_TYPE_BUFFER, Entered::counted, &entered);
    gst_object_unref(filterSrc);
    gst_object_unref(queueSrc);
    fail_unless(entered.reaches(2), "%s: no frame reaches the cut branch's queue: %s", row.name,
                errorText(bus).c_str());
    fail_unless(kept->waitFor(2), "%s: the other branch stopped after the cut: %s", row.name, errorText(bus).c_str());
    std::string error = errorText(bus);
    fail_unless(error.empty(), "%s: the cut: %s", row.name, error.c_str());

    watchdog.arm(90, std::string(row.name) + ": the cut branch released");
    probes.close();
    delete cut;
    fail_unless(kept->waitFor(2), "%s: the other branch stopped after the release: %s", row.name,
                errorText(bus).c_str());
    error = errorText(bus);
    fail_unless(error.empty(), "%s: the release: %s", row.name, error.c_str());
    watchdog.arm(90, std::string(row.name) + ": the end");
    delete kept;
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(bus);
    gst_object_unref(pipeline);
    watchdog.disarm();
}
GST_END_TEST;

namespace {

/** What a case of sinks that preroll does (see test_prerolling_sinks). */
enum class Preroll {
    SizesConflict, /**< two display sizes, no context 1: the served branch streams on while the other waits */
    LateLink,      /**< the second branch linked once every capture buffer is held downstream */
    FreeBeside,    /**< a free branch beside BGRx 320x240 */
    Relink, /**< the second branch unlinked and linked again with the same caps, both sinks keeping a frame (not tee's) */
};

struct PrerollRow {
    const char *name;
    bool board; /**< the OV4689 of the default board with the shipped setup file, paced 30; else the data generator */
    Preroll what;
    /**
     * The control: norvasrc into GStreamer's tee, in the cases tee has (one stream for every branch; a branch linked
     * late or waiting for an output is a case of its own, which tee does not serve).
     */
    bool tee = false;
};

const PrerollRow kPrerollRows[] = {
    {"OV4689, two display sizes", true, Preroll::SizesConflict},
    {"data generator, two display sizes", false, Preroll::SizesConflict},
    {"OV4689, a branch linked late", true, Preroll::LateLink},
    {"data generator, a branch linked late", false, Preroll::LateLink},
    {"OV4689, free branch beside BGRx", true, Preroll::FreeBeside},
    {"tee, OV4689, free branch beside BGRx", true, Preroll::FreeBeside, true},
    {"OV4689, a branch unlinked and linked again", true, Preroll::Relink},
    {"tee, OV4689, a branch unlinked and linked again", true, Preroll::Relink, true},
    {"data generator, a branch unlinked and linked again", false, Preroll::Relink},
    {"tee, data generator, a branch unlinked and linked again", false, Preroll::Relink, true},
};

/** The starts of the capture so far: its first, and every restart a change of outputs makes. */
guint64 captureStarts(GstNorvasrc *capture) {
    GST_OBJECT_LOCK(capture);
    const guint64 starts = capture->state->capture_starts;
    GST_OBJECT_UNLOCK(capture);
    return starts;
}

/** Whether the capture's fetch waits for a capture buffer to come back from downstream. */
bool waitsForRelease(GstElement *multi) {
    GstNorvasrc *source = GST_NORVAMULTISRC(multi)->source;
    gst_norvasrc_lock_mutex(source);
    const bool waits = source->state->release_waiters > 0;
    gst_norvasrc_unlock_mutex(source);
    return waits;
}

/** The errors on the bus that say the capture ran out of buffers, or empty. */
std::string releaseTimeouts(GstBus *bus, HeldMessages &held) {
    std::string found;
    while (GstMessage *msg = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
        held.list.push_back(msg);
        GError *error = nullptr;
        gst_message_parse_error(msg, &error, nullptr);
        if (std::string(error->message).find("Timeout waiting for shot release") != std::string::npos)
            found += error->message;
        g_error_free(error);
    }
    return found;
}

} // namespace

// Branches whose sinks preroll, as GStreamer's sinks do by default, at the default "alloc-buffers" (3, one enqueued
// ahead): a sink that prerolled holds its frame and its queue fills until the pipeline plays, which waits for every
// sink. A branch that waits for an output lets its sink preroll and the branch served streams on; a branch linked
// once every capture buffer is held downstream gets frames; a branch unlinked and linked again with the same caps
// costs the capture no restart and the other branch no frames; and no branch ends with "Timeout waiting for shot
// release". tee behind norvasrc, in the cases it has, is the control.
GST_START_TEST(test_prerolling_sinks) {
    const PrerollRow &row = kPrerollRows[__i__];
    Workspace ws("672", "380"); // context 0 only
    HangWatchdog watchdog;
    watchdog.arm(90, std::string(row.name) + ": the start");
    HeldMessages held;
    GstElement *pipeline = gst_pipeline_new(nullptr);
    GstBus *bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline));
    // The element whose pads the branches request: norvamultisrc, or tee behind a norvasrc.
    GstElement *multi = gst_element_factory_make(row.tee ? "tee" : "norvamultisrc", nullptr);
    GstElement *source = row.tee ? gst_element_factory_make("norvasrc", nullptr) : multi;
    double fps = 30.0;
    if (row.board) {
        g_unsetenv("GST_NORVASRC_PARAMS_FILE");
        norva_sim::SetPacedFrameRate(fps);
        g_object_set(source, "sensor", "OV4689_0", "setup-file", NORVA_REFERENCE_SETUP, nullptr);
    } else {
        fps = atCameraPace();
        g_object_set(source, "sensor", kDataGenerator, nullptr);
    }
    gst_bin_add(GST_BIN(pipeline), multi);
    if (row.tee) {
        gst_bin_add(GST_BIN(pipeline), source);
        fail_unless(gst_element_link(source, multi));
    }
    GstNorvasrc *capture = row.tee ? GST_NORVASRC(source) : GST_NORVAMULTISRC(multi)->source;
    const bool sizes = row.what == Preroll::SizesConflict;
    const char *caps0 = sizes ? "video/x-raw, format=BGR, width=672, height=380"
                        : row.what == Preroll::FreeBeside || row.what == Preroll::Relink ? kFree
                                                                                         : kBgr;
    const char *caps1 = sizes || row.what == Preroll::LateLink ? kBgr : kBgrx;
    {
        // tee's branches keep what their sinks keep, a capture buffer each: its control keeps no sample.
        const bool keep = row.what == Preroll::Relink && !row.tee;
        Branch a(pipeline, multi, caps0, -1, keep, true);
        Branch b(pipeline, multi, caps1, -1, keep, true, row.what != Preroll::LateLink);
        fail_unless(gst_element_set_state(pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE);
        if (row.what == Preroll::LateLink) {
            // The first branch's sink holds its preroll frame and its queue the others: the capture waits for one.
            const gint64 deadline = g_get_monotonic_time() + 30 * G_TIME_SPAN_SECOND;
            while (!waitsForRelease(multi) && g_get_monotonic_time() < deadline)
                g_usleep(10 * G_TIME_SPAN_MILLISECOND);
            fail_unless(waitsForRelease(multi), "%s: the capture never ran out of buffers", row.name);
            b.link();
            fail_unless(b.waitFor(1), "%s: the branch linked late gets no frame: %s", row.name, errorText(bus).c_str());
        }
        Branch *served = &a;
        if (sizes) {
            GstMessageType type;
            const Said warning = nextSaid(bus, held, 60 * GST_SECOND, &type);
            fail_unless(type == GST_MESSAGE_WARNING, "%s: no warning: %s %s", row.name, warning.text.c_str(),
                        warning.debug.c_str());
            fail_unless(warning.text.find("Cannot set up context 1.") != std::string::npos, "%s: %s", row.name,
                        warning.text.c_str());
            served = warning.source == servingElement(a.pad) ? &b : &a;
        } else {
            fail_unless(b.waitFor(1), "%s: the second branch does not stream: %s", row.name, errorText(bus).c_str());
        }
        watchdog.arm(90, std::string(row.name) + ": the served branch streams on");
        fail_unless(served->waitFor(3), "%s: the served branch does not stream on: %s", row.name,
                    errorText(bus).c_str());
        GstState state = GST_STATE_NULL;
        fail_unless(gst_element_get_state(pipeline, &state, nullptr, 30 * GST_SECOND) == GST_STATE_CHANGE_SUCCESS &&
                        state == GST_STATE_PLAYING,
                    "%s: the pipeline does not play", row.name);
        const std::string timeouts = releaseTimeouts(bus, held);
        fail_unless(timeouts.empty(), "%s: %s", row.name, timeouts.c_str());
        if (!sizes)
            fail_unless(a.waitFor(2) && b.waitFor(2), "%s: a branch stopped: %s", row.name, errorText(bus).c_str());
        if (row.what == Preroll::Relink) {
            // Unlinked in an idle probe, the branch keeps its sink's last frame (not tee's): the other branch streams
            // on, and once linked again with the same caps both stream. Every pad keeps the output it has, so the
            // capture runs on without a restart, and the other branch loses no more frames in a row than it did
            // before, as with tee.
            a.resetWidest();
            fail_unless(a.waitFor(6), "%s: the other branch stopped: %s", row.name, errorText(bus).c_str());
            const guint64 normal = a.resetWidest();
            const guint64 starts = captureStarts(capture);
            watchdog.arm(90, std::string(row.name) + ": the unlink");
            b.probes.add(b.pad, GST_PAD_PROBE_TYPE_IDLE, Branch::unlinkWhenIdle, &b);
            fail_unless(b.waitProbed(), "%s: the idle probe never ran", row.name);
            if (!row.tee)
                fail_unless(b.waitsForLink(), "%s: the unlinked pad does not wait for its link", row.name);
            fail_unless(a.waitFor(3), "%s: the other branch stops while one is unlinked: %s", row.name,
                        errorText(bus).c_str());
            watchdog.arm(90, std::string(row.name) + ": the link again");
            b.link();
            fail_unless(b.waitFor(2) && a.waitFor(3), "%s: a branch does not stream once linked again: %s", row.name,
                        errorText(bus).c_str());
            checkStream(b, "BGRx 320x240", row.name);
            const guint64 across = a.resetWidest();
            g_print("%s: the other branch's widest gap %" G_GUINT64_FORMAT " frames before, %" G_GUINT64_FORMAT
                    " across the unlink and link\n",
                    row.name, normal, across);
            const guint64 restarts = captureStarts(capture) - starts;
            fail_unless(restarts == 0,
                        "%s: the capture restarted %" G_GUINT64_FORMAT " times across the unlink and link", row.name,
                        restarts);
            // The frames the other branch loses across the unlink and link are printed, not bounded: on a loaded
            // machine its syncing sink alone loses runs as wide as a restart's. The restart is what costs them, and
            // the count of capture starts above shows it whatever the load.
            const std::string errors = errorText(bus);
            fail_unless(errors.empty(), "%s: %s", row.name, errors.c_str());
        }
        gst_element_set_state(pipeline, GST_STATE_NULL);
    }
    gst_object_unref(bus);
    gst_object_unref(pipeline);
    watchdog.disarm();
}
GST_END_TEST;

namespace {

/** A pipeline of whole branches run to its end, and how it must end (see test_branches_run_to_end). */
enum class RunEnd {
    EosAfter,      /**< `identity eos-after=N` in each branch, one branch some frames behind: the run reaches EOS */
    WaitVideorate, /**< two display sizes, no context 1, `videorate` in each branch: the wait ends the run */
    ErrorInBranch, /**< `identity error-after=N` fails one branch: its error alone, until the sink "other" gets EOS */
    EndedThenCut,  /**< the branch "ended" reaches EOS, then the other's sink is cut off: the run ends all the same */
};

/** How the sink "cut" leaves its branch once the branch "ended" has ended (RunEnd::EndedThenCut). */
enum class Cut { Unlink, OutOfBin };

struct RunRow {
    const char *name;
    RunEnd what;
    const char *pipeline; /**< gst-launch syntax; SETUP stands for the shipped reference setup file */
    /**
     * A probe on the sink pad of the element named "lag" drops `lagCount` frames from the branch's frame `lagFrom` on,
     * as a branch under load does: 0 drops its first frames, before its sink prerolls; 10 drops frames after both
     * sinks prerolled. No probe when `lagCount` is 0.
     */
    guint lagFrom;
    guint lagCount;
    Cut cut;
};

const RunRow kRunRows[] = {
    // The default "alloc-buffers" (3, one enqueued ahead): the branch that ends first keeps its sink's last frame,
    // the other sink a later one.
    {"OV4689, eos-after, the BGRx branch 5 frames behind", RunEnd::EosAfter,
     "norvamultisrc name=m sensor=OV4689_0 setup-file=SETUP "
     "m.src_0 ! queue ! video/x-raw,format=NV12,width=640,height=360 ! identity eos-after=30 ! fakesink "
     "m.src_1 ! queue ! video/x-raw,format=BGRx,width=320,height=240 ! identity eos-after=35 ! fakesink",
     0, 0, Cut::Unlink},
    {"OV4689, eos-after, the NV12 branch 20 frames behind", RunEnd::EosAfter,
     "norvamultisrc name=m sensor=OV4689_0 setup-file=SETUP "
     "m.src_0 ! queue ! video/x-raw,format=NV12,width=640,height=360 ! identity eos-after=50 ! fakesink "
     "m.src_1 ! queue ! video/x-raw,format=BGRx,width=320,height=240 ! identity eos-after=30 ! fakesink",
     0, 0, Cut::Unlink},
    {"OV4689, eos-after, a free branch beside BGRx 320x240, 5 frames behind", RunEnd::EosAfter,
     "norvamultisrc name=m sensor=OV4689_0 setup-file=SETUP "
     "m.src_0 ! queue ! identity eos-after=35 ! fakesink "
     "m.src_1 ! queue ! video/x-raw,format=BGRx,width=320,height=240 ! identity eos-after=30 ! fakesink",
     0, 0, Cut::Unlink},
    {"OV4689, eos-after without queues, the BGRx branch 5 frames behind", RunEnd::EosAfter,
     "norvamultisrc name=m sensor=OV4689_0 setup-file=SETUP "
     "m.src_0 ! video/x-raw,format=NV12,width=640,height=360 ! identity eos-after=30 ! fakesink "
     "m.src_1 ! video/x-raw,format=BGRx,width=320,height=240 ! identity eos-after=35 ! fakesink",
     0, 0, Cut::Unlink},
    // The control: tee cannot tell the source that a branch ended, so it runs with the one buffer more the README
    // gives it for each branch that may end before the last.
    {"tee, OV4689, eos-after, a branch 5 frames behind", RunEnd::EosAfter,
     "norvasrc sensor=OV4689_0 setup-file=SETUP alloc-buffers=4 ! video/x-raw,format=BGRx,width=320,height=240 ! "
     "tee name=t t. ! queue ! identity eos-after=30 ! fakesink t. ! queue ! identity eos-after=35 ! fakesink",
     0, 0, Cut::Unlink},
    // videorate passes no gap on before a first frame: the waiting branch's sink never prerolls, and every sink that
    // prerolled keeps its frame meanwhile (one with "sync" off as well) while its queue fills.
    {"OV4689, two display sizes behind videorate, 5 buffers", RunEnd::WaitVideorate,
     "norvamultisrc name=m sensor=OV4689_0 setup-file=SETUP alloc-buffers=5 "
     "m.src_0 ! queue ! video/x-raw,format=BGR,width=672,height=380 ! videorate ! fakesink "
     "m.src_1 ! queue ! video/x-raw,format=BGR,width=320,height=240 ! videorate ! fakesink",
     0, 0, Cut::Unlink},
    {"OV4689, two display sizes behind videorate, sinks not syncing, 12 buffers", RunEnd::WaitVideorate,
     "norvamultisrc name=m sensor=OV4689_0 setup-file=SETUP alloc-buffers=12 "
     "m.src_0 ! queue ! video/x-raw,format=BGR,width=672,height=380 ! videorate ! fakesink sync=false "
     "m.src_1 ! queue ! video/x-raw,format=BGR,width=320,height=240 ! videorate ! fakesink sync=false",
     0, 0, Cut::Unlink},
    // One branch drops frames (a probe) while both end at the same count: its sink keeps an older frame than the
    // other's, which at the default buffers leaves none free for the next capture unless the capture goes on with
    // the frame it enqueued ahead.
    {"OV4689, eos-after, the BGRx branch drops 5 frames after preroll", RunEnd::EosAfter,
     "norvamultisrc name=m sensor=OV4689_0 setup-file=SETUP "
     "m.src_0 ! queue ! video/x-raw,format=NV12,width=640,height=360 ! identity eos-after=30 ! fakesink "
     "m.src_1 ! queue ! video/x-raw,format=BGRx,width=320,height=240 ! identity name=lag eos-after=30 ! fakesink",
     10, 5, Cut::Unlink},
    {"OV4689, eos-after, the NV12 branch drops 20 frames after preroll", RunEnd::EosAfter,
     "norvamultisrc name=m sensor=OV4689_0 setup-file=SETUP "
     "m.src_0 ! queue ! video/x-raw,format=NV12,width=640,height=360 ! identity name=lag eos-after=30 ! fakesink "
     "m.src_1 ! queue ! video/x-raw,format=BGRx,width=320,height=240 ! identity eos-after=30 ! fakesink",
     10, 20, Cut::Unlink},
    {"OV4689, eos-after, the BGRx branch drops its first 5 frames", RunEnd::EosAfter,
     "norvamultisrc name=m sensor=OV4689_0 setup-file=SETUP "
     "m.src_0 ! queue ! video/x-raw,format=NV12,width=640,height=360 ! identity eos-after=30 ! fakesink "
     "m.src_1 ! queue ! video/x-raw,format=BGRx,width=320,height=240 ! identity name=lag eos-after=30 ! fakesink",
     0, 5, Cut::Unlink},
    {"OV4689, eos-after without queues, the NV12 branch drops 5 frames after preroll", RunEnd::EosAfter,
     "norvamultisrc name=m sensor=OV4689_0 setup-file=SETUP "
     "m.src_0 ! video/x-raw,format=NV12,width=640,height=360 ! identity name=lag eos-after=30 ! fakesink "
     "m.src_1 ! video/x-raw,format=BGRx,width=320,height=240 ! identity eos-after=30 ! fakesink",
     10, 5, Cut::Unlink},
    {"tee, OV4689, eos-after, a branch drops 5 frames after preroll", RunEnd::EosAfter,
     "norvasrc sensor=OV4689_0 setup-file=SETUP ! video/x-raw,format=BGRx,width=320,height=240 ! tee name=t "
     "t. ! queue ! identity eos-after=30 ! fakesink t. ! queue ! identity name=lag eos-after=30 ! fakesink",
     10, 5, Cut::Unlink},
    {"tee, OV4689, eos-after, a branch drops 20 frames after preroll", RunEnd::EosAfter,
     "norvasrc sensor=OV4689_0 setup-file=SETUP ! video/x-raw,format=BGRx,width=320,height=240 ! tee name=t "
     "t. ! queue ! identity eos-after=30 ! fakesink t. ! queue ! identity name=lag eos-after=30 ! fakesink",
     10, 20, Cut::Unlink},
    // tee cannot tell its source that a branch whose frames were all dropped has no frame to preroll on: its control
    // has buffers for the frames the other branch's queue keeps until then (its sink's first frame, 5 queued, one
    // enqueued ahead). tee feeds both branches from one thread: a queue full by its default second of frames (a slow
    // build captures the first frames further apart) would hold tee, and the dropping branch would never get the
    // frame it prerolls on. That queue is bounded by the capture buffers alone.
    {"tee, OV4689, eos-after, a branch drops its first 5 frames, 8 buffers", RunEnd::EosAfter,
     "norvasrc sensor=OV4689_0 setup-file=SETUP alloc-buffers=8 ! video/x-raw,format=BGRx,width=320,height=240 ! tee "
     "name=t "
     "t. ! queue max-size-buffers=0 max-size-bytes=0 max-size-time=0 ! identity eos-after=30 ! fakesink "
     "t. ! queue ! identity name=lag eos-after=30 ! fakesink",
     0, 5, Cut::Unlink},
    // A branch's element fails: its error is the only one, and the other branch runs to its own end.
    {"OV4689, error-after in the NV12 branch", RunEnd::ErrorInBranch,
     "norvamultisrc name=m sensor=OV4689_0 setup-file=SETUP "
     "m.src_0 ! queue ! video/x-raw,format=NV12,width=640,height=360 ! identity error-after=10 ! fakesink "
     "m.src_1 ! queue ! video/x-raw,format=BGRx,width=320,height=240 ! identity eos-after=60 ! fakesink name=other",
     0, 0, Cut::Unlink},
    {"OV4689, error-after in the BGRx branch", RunEnd::ErrorInBranch,
     "norvamultisrc name=m sensor=OV4689_0 setup-file=SETUP "
     "m.src_0 ! queue ! video/x-raw,format=NV12,width=640,height=360 ! identity eos-after=60 ! fakesink name=other "
     "m.src_1 ! queue ! video/x-raw,format=BGRx,width=320,height=240 ! identity error-after=10 ! fakesink",
     0, 0, Cut::Unlink},
    {"tee, OV4689, error-after in a branch", RunEnd::ErrorInBranch,
     "norvasrc sensor=OV4689_0 setup-file=SETUP ! video/x-raw,format=BGRx,width=320,height=240 ! tee name=t "
     "t. ! queue ! identity error-after=10 ! fakesink t. ! queue ! identity eos-after=60 ! fakesink name=other",
     0, 0, Cut::Unlink},
    // One branch ended; the other's sink is then unlinked, or taken out of the bin: no branch takes frames.
    {"OV4689, a branch ended, the other's sink unlinked", RunEnd::EndedThenCut,
     "norvamultisrc name=m sensor=OV4689_0 setup-file=SETUP "
     "m.src_0 ! queue ! video/x-raw,format=NV12,width=640,height=360 ! identity eos-after=10 ! fakesink name=ended "
     "m.src_1 ! queue ! video/x-raw,format=BGRx,width=320,height=240 ! identity ! fakesink name=cut",
     0, 0, Cut::Unlink},
    {"OV4689, a branch ended, the other's sink out of the bin", RunEnd::EndedThenCut,
     "norvamultisrc name=m sensor=OV4689_0 setup-file=SETUP "
     "m.src_0 ! queue ! video/x-raw,format=NV12,width=640,height=360 ! identity ! fakesink name=cut "
     "m.src_1 ! queue ! video/x-raw,format=BGRx,width=320,height=240 ! identity eos-after=10 ! fakesink name=ended",
     0, 0, Cut::OutOfBin},
    {"tee, OV4689, a branch ended, the other's sink unlinked", RunEnd::EndedThenCut,
     "norvasrc sensor=OV4689_0 setup-file=SETUP ! video/x-raw,format=BGRx,width=320,height=240 ! tee name=t "
     "t. ! queue ! identity eos-after=10 ! fakesink name=ended t. ! queue ! identity ! fakesink name=cut",
     0, 0, Cut::Unlink},
    {"tee, OV4689, a branch ended, the other's sink out of the bin", RunEnd::EndedThenCut,
     "norvasrc sensor=OV4689_0 setup-file=SETUP ! video/x-raw,format=BGRx,width=320,height=240 ! tee name=t "
     "t. ! queue ! identity eos-after=10 ! fakesink name=ended t. ! queue ! identity ! fakesink name=cut",
     0, 0, Cut::OutOfBin},
};

/** Drops `count` frames from the branch's frame `from` on (a probe's data: it outlives the pipeline's threads). */
struct FrameDropper {
    std::atomic<guint> seen{0};
    guint from = 0;
    guint count = 0;
    static GstPadProbeReturn onBuffer(GstPad *, GstPadProbeInfo *, gpointer data) {
        FrameDropper *self = static_cast<FrameDropper *>(data);
        const guint n = self->seen.fetch_add(1);
        return n >= self->from && n < self->from + self->count ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
    }
};

/**
 * The frames that reached the pipeline's sinks (a probe's data: it outlives the pipeline's threads). A run of a few
 * dozen frames takes as long as the machine's load makes it: a wait for its end fails when the frames stop coming, not
 * when some time has passed since the start.
 */
struct FramesSunk {
    /** More frames than any run here makes: a run whose frames go on past it goes on for good. */
    static constexpr guint kMost = 500;
    std::atomic<guint> count{0};
    std::atomic<gint64> last{g_get_monotonic_time()}; /**< when the last frame came (when watching began, before) */
    static GstPadProbeReturn onBuffer(GstPad *, GstPadProbeInfo *, gpointer data) {
        FramesSunk *self = static_cast<FramesSunk *>(data);
        self->last.store(g_get_monotonic_time());
        self->count.fetch_add(1);
        return GST_PAD_PROBE_OK;
    }
    /** When a run whose frames stopped `us` ago fails: now once kMost frames came. */
    gint64 stalledAt(gint64 us) const { return count.load() >= kMost ? g_get_monotonic_time() : last.load() + us; }
    /** Counts the frames reaching every sink of `pipeline`. */
    void watch(GstElement *pipeline) {
        GstIterator *it = gst_bin_iterate_sinks(GST_BIN(pipeline));
        GValue item = G_VALUE_INIT;
        while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
            GstPad *pad = gst_element_get_static_pad(GST_ELEMENT(g_value_get_object(&item)), "sink");
            if (pad != nullptr) {
                gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, onBuffer, this, nullptr);
                gst_object_unref(pad);
            }
            g_value_reset(&item);
        }
        g_value_unset(&item);
        gst_iterator_free(it);
    }
};

/** Whether an end-of-stream reached a sink (a probe's data: it outlives the pipeline's threads). */
struct EosSeen {
    GMutex lock;
    GCond seen;
    bool eos = false;
    EosSeen() {
        g_mutex_init(&lock);
        g_cond_init(&seen);
    }
    ~EosSeen() {
        g_cond_clear(&seen);
        g_mutex_clear(&lock);
    }
    EosSeen(const EosSeen &) = delete;
    EosSeen &operator=(const EosSeen &) = delete;
    static GstPadProbeReturn onEvent(GstPad *, GstPadProbeInfo *info, gpointer data) {
        EosSeen *self = static_cast<EosSeen *>(data);
        if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_EOS) {
            g_mutex_lock(&self->lock);
            self->eos = true;
            g_cond_broadcast(&self->seen);
            g_mutex_unlock(&self->lock);
        }
        return GST_PAD_PROBE_OK;
    }
    bool waitFor(gint64 us) {
        const gint64 deadline = g_get_monotonic_time() + us;
        g_mutex_lock(&lock);
        while (!eos && g_cond_wait_until(&seen, &lock, deadline)) {
        }
        const bool got = eos;
        g_mutex_unlock(&lock);
        return got;
    }
    /**
     * Waits for the end-of-stream as long as frames keep reaching the sinks: false once none came for `us`. Each
     * frame that came re-arms `watchdog` for `what`.
     */
    bool waitWhileFramesCome(gint64 us, const FramesSunk &sunk, HangWatchdog &watchdog, int seconds,
                             const std::string &what) {
        guint frames = sunk.count.load();
        for (;;) {
            const gint64 stalled = sunk.stalledAt(us);
            g_mutex_lock(&lock);
            while (!eos && g_cond_wait_until(&seen, &lock, stalled)) {
            }
            const bool got = eos;
            g_mutex_unlock(&lock);
            if (got)
                return true;
            if (g_get_monotonic_time() >= sunk.stalledAt(us))
                return false;
            if (sunk.count.load() != frames) {
                frames = sunk.count.load();
                watchdog.arm(seconds, what);
            }
        }
    }
};

/** The sink pad of the element of `name` in `pipeline` (a new reference). */
GstPad *sinkPadOf(GstElement *pipeline, const char *name) {
    GstElement *element = gst_bin_get_by_name(GST_BIN(pipeline), name);
    fail_unless(element != nullptr, "no element %s", name);
    GstPad *pad = gst_element_get_static_pad(element, "sink");
    gst_object_unref(element);
    fail_unless(pad != nullptr, "%s has no sink pad", name);
    return pad;
}

/** Takes the sink `name` off its branch as `cut` says, as an application takes a branch apart. */
void cutSink(GstElement *pipeline, const char *name, Cut cut) {
    GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), name);
    fail_unless(sink != nullptr, "no element %s", name);
    GstPad *pad = gst_element_get_static_pad(sink, "sink");
    GstPad *peer = gst_pad_get_peer(pad);
    fail_unless(peer != nullptr, "%s is not linked", name);
    fail_unless(gst_pad_unlink(peer, pad));
    gst_object_unref(peer);
    gst_object_unref(pad);
    if (cut == Cut::OutOfBin) {
        gst_element_set_locked_state(sink, TRUE);
        gst_element_set_state(sink, GST_STATE_NULL);
        fail_unless(gst_bin_remove(GST_BIN(pipeline), sink));
    }
    gst_object_unref(sink);
}

/**
 * Whether every source in the pipeline (the elements inside norvamultisrc too) has stopped its streaming task: it
 * pushes, and captures, no more. A source whose push returned end-of-stream pauses without a message on the bus.
 */
bool sourcesStopped(GstElement *pipeline) {
    GstIterator *it = gst_bin_iterate_recurse(GST_BIN(pipeline));
    GValue item = G_VALUE_INIT;
    guint sources = 0;
    bool running = false;
    while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
        GstElement *element = GST_ELEMENT(g_value_get_object(&item));
        if (GST_IS_BASE_SRC(element)) {
            ++sources;
            running = running || gst_pad_get_task_state(GST_BASE_SRC_PAD(element)) == GST_TASK_STARTED;
        }
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
    return sources > 0 && !running;
}

/** `text` with every SETUP replaced by the shipped reference setup file. */
std::string withReferenceSetup(std::string text) {
    const std::string key = "SETUP";
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at))
        text.replace(at, key.size(), NORVA_REFERENCE_SETUP);
    return text;
}

} // namespace

// Pipelines as an application writes them, through the OV4689 of the default board with the shipped setup file and
// GStreamer's default sinks, run to their end. Ended by `identity eos-after=N` in every branch, the run reaches EOS at
// the default "alloc-buffers" whichever branch ends first and however far behind the other is (the lag is the
// difference of the counts, the same every run); tee behind norvasrc is the control. A branch that waits for an
// output behind `videorate` keeps the pipeline in PAUSED, the served branch's sink holding its first frame and its
// queue filling: the capture waits for a buffer until the wait ends the run with "Cannot set up context 1.", never
// with "Timeout waiting for shot release". A branch that drops frames (a probe, before or after preroll) costs frames,
// not the run. A failing branch posts its element's error alone while the other runs to its end; a branch cut off
// after the other ended ends the run, as behind tee, instead of leaving the capture running for no one.
GST_START_TEST(test_branches_run_to_end) {
    const RunRow &row = kRunRows[__i__];
    // NORVA_RUN_ROW runs only the rows whose name holds it (to repeat one row under load).
    const char *only = g_getenv("NORVA_RUN_ROW");
    if (only != nullptr && std::strstr(row.name, only) == nullptr)
        return;
    Workspace ws;
    g_unsetenv("GST_NORVASRC_PARAMS_FILE");
    norva_sim::SetPacedFrameRate(30.0);
    HangWatchdog watchdog;
    const std::string run = std::string(row.name) + ": the run";
    watchdog.arm(120, run);
    HeldMessages held;
    GError *error = nullptr;
    GstElement *pipeline = gst_parse_launch(withReferenceSetup(row.pipeline).c_str(), &error);
    fail_unless(pipeline != nullptr && error == nullptr, "%s: %s", row.name, error != nullptr ? error->message : "");
    GstBus *bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline));
    FrameDropper dropper;
    dropper.from = row.lagFrom;
    dropper.count = row.lagCount;
    if (row.lagCount > 0) {
        GstPad *lag = sinkPadOf(pipeline, "lag");
        gst_pad_add_probe(lag, GST_PAD_PROBE_TYPE_BUFFER, FrameDropper::onBuffer, &dropper, nullptr);
        gst_object_unref(lag);
    }
    FramesSunk sunk;
    sunk.watch(pipeline);
    EosSeen ended;
    if (row.what == RunEnd::EndedThenCut || row.what == RunEnd::ErrorInBranch) {
        GstPad *pad = sinkPadOf(pipeline, row.what == RunEnd::EndedThenCut ? "ended" : "other");
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, EosSeen::onEvent, &ended, nullptr);
        gst_object_unref(pad);
    }
    fail_unless(gst_element_set_state(pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE);
    if (row.what == RunEnd::EndedThenCut) {
        fail_unless(ended.waitFor(60 * G_TIME_SPAN_SECOND), "%s: the branch never ended: %s", row.name,
                    errorText(bus).c_str());
        cutSink(pipeline, "cut", row.cut);
    }
    if (row.what == RunEnd::ErrorInBranch) {
        // The other branch runs to its own end (behind tee, the source's end after the error reaches it there);
        // the errors posted until then are checked below.
        // However slowly a loaded machine makes its frames: the branch fails the row when they stop.
        if (!ended.waitWhileFramesCome(90 * G_TIME_SPAN_SECOND, sunk, watchdog, 120, run))
            HangWatchdog::printStacks(); // where the branch stopped
        fail_unless(ended.eos, "%s: the other branch never ended: no frame for 90 s after %u frames", row.name,
                    sunk.count.load());
        while (GstMessage *msg = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR))
            held.list.push_back(msg);
    }
    const auto type = static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR | GST_MESSAGE_WARNING);
    bool warned = false;
    std::string end;
    std::vector<std::string> errors; // before the end, for RunEnd::ErrorInBranch
    const gint64 cutEnds = g_get_monotonic_time() + 30 * G_TIME_SPAN_SECOND;
    guint framesSeen = sunk.count.load();
    gint64 heard = g_get_monotonic_time(); // when the last message came
    // When a run that neither makes frames nor says anything fails: 100 s after the later of the two.
    const auto stalledAt = [&]() {
        return MAX(sunk.stalledAt(100 * G_TIME_SPAN_SECOND), heard + 100 * G_TIME_SPAN_SECOND);
    };
    while (end.empty() && row.what != RunEnd::ErrorInBranch) {
        // A cut branch ends the run at its next frame; a run that goes on captures for no one. Behind tee the source
        // may also take end-of-stream from tee (one branch ended, the other not linked) and stop without a message:
        // the cut sink never gets the end.
        // Any other run fails once its frames stopped 100 s ago: a loaded machine makes its few dozen frames as
        // slowly as it must.
        const gint64 stalled = stalledAt();
        const GstClockTime wait =
            row.what == RunEnd::EndedThenCut ? GST_SECOND : MAX(stalled - g_get_monotonic_time(), 0) * GST_USECOND;
        GstMessage *msg = gst_bus_timed_pop_filtered(bus, wait, type);
        if (msg == nullptr && row.what == RunEnd::EndedThenCut) {
            if (sourcesStopped(pipeline))
                end = "stopped";
            else
                fail_unless(g_get_monotonic_time() < cutEnds, "%s: the capture goes on for no one", row.name);
            continue;
        }
        if (msg == nullptr && g_get_monotonic_time() < stalledAt()) {
            if (sunk.count.load() != framesSeen) {
                framesSeen = sunk.count.load();
                watchdog.arm(120, run);
            }
            continue;
        }
        if (msg == nullptr)
            HangWatchdog::printStacks(); // where the run stands
        fail_unless(msg != nullptr, "%s: the run does not end: no frame for 100 s after %u frames", row.name,
                    sunk.count.load());
        held.list.push_back(msg);
        heard = g_get_monotonic_time();
        if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_EOS) {
            end = "EOS";
            continue;
        }
        GError *said = nullptr;
        gchar *debug = nullptr;
        const bool warning = GST_MESSAGE_TYPE(msg) == GST_MESSAGE_WARNING;
        if (warning)
            gst_message_parse_warning(msg, &said, &debug);
        else
            gst_message_parse_error(msg, &said, &debug);
        const std::string text = std::string(said->message) + " (" + (debug != nullptr ? debug : "") + ")";
        g_error_free(said);
        g_free(debug);
        if (!warning && row.what == RunEnd::ErrorInBranch) {
            errors.push_back(text); // the run goes on to its EOS
            continue;
        }
        if (!warning) {
            end = text;
            continue;
        }
        fail_unless(row.what == RunEnd::WaitVideorate && text.find("Cannot set up context 1.") != std::string::npos,
                    "%s: warning %s", row.name, text.c_str());
        warned = true;
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(bus);
    gst_object_unref(pipeline);
    if (row.what == RunEnd::EosAfter) {
        fail_unless(end == "EOS", "%s: the run ends with %s", row.name, end.c_str());
    } else if (row.what == RunEnd::ErrorInBranch) {
        // The failing element's error, and the flow result its branch's source posts for it; nothing of a capture
        // that waits for buffers the failed branch keeps.
        for (GstMessage *msg : held.list) {
            if (GST_MESSAGE_TYPE(msg) != GST_MESSAGE_ERROR)
                continue;
            GError *said = nullptr;
            gchar *debug = nullptr;
            gst_message_parse_error(msg, &said, &debug);
            errors.push_back(std::string(said->message) + " (" + (debug != nullptr ? debug : "") + ")");
            g_error_free(said);
            g_free(debug);
        }
        fail_unless(!errors.empty() && errors[0].rfind("Failed after iterations as requested.", 0) == 0,
                    "%s: first error %s", row.name, errors.empty() ? "none" : errors[0].c_str());
        for (const std::string &error : errors)
            fail_unless(error.rfind("Failed after iterations as requested.", 0) == 0 ||
                            error.find("streaming stopped, reason error") != std::string::npos,
                        "%s: a second error: %s", row.name, error.c_str());
    } else if (row.what == RunEnd::EndedThenCut) {
        // As behind tee: the capture stops, its element ending its stream with "not-linked" or taking end-of-stream,
        // rather than capture for no one.
        fail_unless(end == "EOS" || end == "stopped" || end.find("not-linked") != std::string::npos,
                    "%s: the run ends with %s", row.name, end.c_str());
    } else {
        fail_unless(warned, "%s: no warning before the end", row.name);
        fail_unless(end.rfind("Cannot set up context 1.", 0) == 0, "%s: the wait ends with %s", row.name, end.c_str());
    }
    watchdog.disarm();
}
GST_END_TEST;

namespace {

/** A two-branch pipeline in which one branch waits for an output, or tee's (see test_served_branch_streams_on). */
struct ServedRow {
    const char *name;
    /**
     * gst-launch syntax; SETUP stands for the shipped reference setup file. The sink "served" is the branch that
     * streams; in norvamultisrc the other branch asks another display size and waits.
     */
    const char *pipeline;
    /** The element whose pad waits (its first negotiation held until the other pad streams), or null for tee. */
    const char *waits;
};

const ServedRow kServedRows[] = {
    {"OV4689, two display sizes, src_0 waits",
     "norvamultisrc name=m sensor=OV4689_0 setup-file=SETUP "
     "m.src_0 ! queue ! video/x-raw,format=BGR,width=672,height=380 ! fakesink "
     "m.src_1 ! queue ! video/x-raw,format=BGR,width=320,height=240 ! fakesink name=served",
     "norvasrc_0"},
    {"OV4689, two display sizes, src_1 waits",
     "norvamultisrc name=m sensor=OV4689_0 setup-file=SETUP "
     "m.src_0 ! queue ! video/x-raw,format=BGR,width=672,height=380 ! fakesink name=served "
     "m.src_1 ! queue ! video/x-raw,format=BGR,width=320,height=240 ! fakesink",
     "norvaproxysrc_1"},
    // The control: both branches served, behind tee. Its sinks' frame and the one enqueued ahead leave norvasrc's
    // fetch short of a buffer at every frame too, so the same wake-up holds its stream.
    {"tee, OV4689, both branches served",
     "norvasrc sensor=OV4689_0 setup-file=SETUP ! video/x-raw,format=BGR,width=320,height=240 ! tee name=t "
     "t. ! queue ! fakesink name=served t. ! queue ! fakesink",
     nullptr},
};

/**
 * The frames of the served branch's sink on the pipeline's clock, each taken as it reaches the sink, and the times
 * the pipeline began to play and the first error was posted (taken on the posting thread): the widest stretch
 * without a frame while the pipeline plays, up to that error. Handed to a probe and the bus's sync handler.
 */
struct ServedGaps {
    GstClock *clock;
    GstClockTime span; /**< the stretch ends at the first frame this long after the play, if valid; else at an error */
    GMutex lock;
    GCond changed;
    guint64 frames = 0;
    GstClockTime playing = GST_CLOCK_TIME_NONE;
    GstClockTime last = GST_CLOCK_TIME_NONE;
    GstClockTime widest = 0;
    GstClockTime widestAt = 0; /**< where the widest stretch ends, since the play */
    GstClockTime ended = GST_CLOCK_TIME_NONE;
    std::string error;   /**< the first error: "element: text" */
    std::string warning; /**< the first warning, as the error */

    ServedGaps(GstClock *c, GstClockTime s) : clock(GST_CLOCK(gst_object_ref(c))), span(s) {
        g_mutex_init(&lock);
        g_cond_init(&changed);
    }
    ~ServedGaps() {
        g_cond_clear(&changed);
        g_mutex_clear(&lock);
        gst_object_unref(clock);
    }
    ServedGaps(const ServedGaps &) = delete;
    ServedGaps &operator=(const ServedGaps &) = delete;

    /** Mutex held: a stretch without a frame ends at `now`. */
    void stretchEnds(GstClockTime now) {
        if (!GST_CLOCK_TIME_IS_VALID(playing) || GST_CLOCK_TIME_IS_VALID(ended))
            return;
        const GstClockTime from = GST_CLOCK_TIME_IS_VALID(last) ? MAX(last, playing) : playing;
        if (now > from && now - from > widest) {
            widest = now - from;
            widestAt = now - playing;
        }
    }
    static GstPadProbeReturn onBuffer(GstPad *, GstPadProbeInfo *, gpointer data) {
        ServedGaps *self = static_cast<ServedGaps *>(data);
        const GstClockTime now = gst_clock_get_time(self->clock);
        g_mutex_lock(&self->lock);
        self->stretchEnds(now);
        if (GST_CLOCK_TIME_IS_VALID(self->span) && GST_CLOCK_TIME_IS_VALID(self->playing) &&
            !GST_CLOCK_TIME_IS_VALID(self->ended) && now >= self->playing + self->span)
            self->ended = now;
        self->last = now;
        ++self->frames;
        g_cond_broadcast(&self->changed);
        g_mutex_unlock(&self->lock);
        return GST_PAD_PROBE_OK;
    }
    static GstBusSyncReply onMessage(GstBus *, GstMessage *msg, gpointer data) {
        ServedGaps *self = static_cast<ServedGaps *>(data);
        const bool error = GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR;
        if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_WARNING) {
            GError *said = nullptr;
            gst_message_parse_warning(msg, &said, nullptr);
            g_mutex_lock(&self->lock);
            if (self->warning.empty())
                self->warning = std::string(GST_MESSAGE_SRC_NAME(msg)) + ": " + said->message;
            g_mutex_unlock(&self->lock);
            g_error_free(said);
            return GST_BUS_PASS;
        }
        bool plays = false;
        if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_STATE_CHANGED && GST_IS_PIPELINE(GST_MESSAGE_SRC(msg))) {
            GstState state = GST_STATE_NULL;
            gst_message_parse_state_changed(msg, nullptr, &state, nullptr);
            plays = state == GST_STATE_PLAYING;
        }
        if (!error && !plays)
            return GST_BUS_PASS;
        const GstClockTime now = gst_clock_get_time(self->clock);
        g_mutex_lock(&self->lock);
        if (plays && !GST_CLOCK_TIME_IS_VALID(self->playing)) {
            self->playing = now;
        } else if (error && self->error.empty()) {
            GError *said = nullptr;
            gst_message_parse_error(msg, &said, nullptr);
            self->error = std::string(GST_MESSAGE_SRC_NAME(msg)) + ": " + said->message;
            g_error_free(said);
            self->stretchEnds(now);
            if (!GST_CLOCK_TIME_IS_VALID(self->ended))
                self->ended = now;
        }
        g_cond_broadcast(&self->changed);
        g_mutex_unlock(&self->lock);
        return GST_BUS_PASS;
    }
    /** Waits up to `us` for `done`, checked under the mutex. */
    template <class Done> bool waitUntil(gint64 us, Done done) { return waitUnder(lock, changed, us, done); }
};

} // namespace

// The wait the README documents, as an application writes it: two display sizes on the one context of the OV4689
// of the default board (no context 1), GStreamer's default sinks, paced 30. Whichever pad waits, the served branch
// streams on as it does when both are served (tee behind norvasrc, the control): until the wait ends the run with
// "Cannot set up context 1.", no stretch without a frame at its sink comes near the capture's 5 s wait for a
// buffer back. At the default buffers its sink and the frame enqueued ahead leave the fetch short of a buffer at
// every frame: a buffer given back while the fetch looked elsewhere must still wake it. The stretches are measured on
// the pipeline's clock where the frames arrive; a machine too busy for the frames' pace makes them later, not absent
// for seconds.
GST_START_TEST(test_served_branch_streams_on) {
    const ServedRow &row = kServedRows[__i__];
    Workspace ws;
    g_unsetenv("GST_NORVASRC_PARAMS_FILE");
    const double fps = 30.0;
    norva_sim::SetPacedFrameRate(fps);
    // 75 frames, 2.5 s at 30 a second: far above the frames' pace, half the wait a lost wake-up costs.
    const GstClockTime bound = static_cast<GstClockTime>(75 * GST_SECOND / fps);
    fail_unless(bound <= 5 * GST_SECOND / 2);
    HangWatchdog watchdog;
    watchdog.arm(120, std::string(row.name) + ": the run");
    std::unique_ptr<NegotiationGate> gate(row.waits != nullptr ? new NegotiationGate(row.waits) : nullptr);
    GError *error = nullptr;
    GstElement *pipeline = gst_parse_launch(withReferenceSetup(row.pipeline).c_str(), &error);
    fail_unless(pipeline != nullptr && error == nullptr, "%s: %s", row.name, error != nullptr ? error->message : "");
    GstClock *clock = gst_pipeline_get_clock(GST_PIPELINE(pipeline));
    gst_pipeline_use_clock(GST_PIPELINE(pipeline), clock);
    // The wait's error ends the stretch; without one, the control's is as long as the wait (ten seconds at least).
    Handed<ServedGaps> gaps(clock, row.waits != nullptr ? GST_CLOCK_TIME_NONE : 10 * GST_SECOND);
    gst_object_unref(clock);
    GstElement *served = gst_bin_get_by_name(GST_BIN(pipeline), "served");
    fail_unless(served != nullptr);
    gaps.probe(served, "sink", GST_PAD_PROBE_TYPE_BUFFER, ServedGaps::onBuffer);
    gst_object_unref(served);
    GstBus *bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline));
    gst_bus_set_sync_handler(bus, ServedGaps::onMessage, gaps.share(), Handed<ServedGaps>::unshare);
    fail_unless(gst_element_set_state(pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE);
    if (gate != nullptr) {
        // The served pad sets the capture up and its sink prerolls; the other pad then asks the other size.
        fail_unless(gate->waitHeld(), "%s: the waiting pad never negotiated", row.name);
        fail_unless(gaps->waitUntil(30 * G_TIME_SPAN_SECOND, [&] { return gaps->frames > 0; }),
                    "%s: the served branch gets no frame: %s", row.name, errorText(bus).c_str());
        gate->letGo();
    }
    fail_unless(gaps->waitUntil(60 * G_TIME_SPAN_SECOND, [&] { return GST_CLOCK_TIME_IS_VALID(gaps->playing); }),
                "%s: the pipeline does not play: %s", row.name, errorText(bus).c_str());
    watchdog.arm(120, std::string(row.name) + ": the wait");
    fail_unless(gaps->waitUntil(90 * G_TIME_SPAN_SECOND, [&] { return GST_CLOCK_TIME_IS_VALID(gaps->ended); }),
                "%s: the run does not end", row.name);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
    gst_object_unref(bus);
    gst_object_unref(pipeline);
    gate.reset();

    g_mutex_lock(&gaps->lock);
    const GstClockTime widest = gaps->widest, at = gaps->widestAt, span = gaps->ended - gaps->playing;
    const guint64 frames = gaps->frames;
    const std::string end = gaps->error, warned = gaps->warning;
    g_mutex_unlock(&gaps->lock);
    g_print("%s: %" G_GUINT64_FORMAT " frames served, the widest stretch without one %" G_GUINT64_FORMAT
            " ms, ending %" G_GUINT64_FORMAT " ms after the play, of %" G_GUINT64_FORMAT " ms\n",
            row.name, frames, widest / GST_MSECOND, at / GST_MSECOND, span / GST_MSECOND);
    if (row.waits != nullptr) {
        fail_unless(end.rfind(std::string(row.waits) + ": Cannot set up context 1.", 0) == 0,
                    "%s: the run ends with %s", row.name, end.c_str());
        fail_unless(warned.rfind(std::string(row.waits) + ": Cannot set up context 1.", 0) == 0,
                    "%s: the first warning: %s", row.name, warned.c_str());
    } else {
        fail_unless(end.empty(), "%s: %s", row.name, end.c_str());
    }
    fail_unless(widest < bound,
                "%s: the served branch got no frame for %" G_GUINT64_FORMAT " ms, up to %" G_GUINT64_FORMAT
                " ms after the play",
                row.name, widest / GST_MSECOND, at / GST_MSECOND);
    watchdog.disarm();
}
GST_END_TEST;

namespace {

/** How the pipeline is interrupted while a branch runs behind. */
enum class Break {
    Pause, /**< PAUSED for 0.2 s, then PLAYING */
    Ready, /**< READY, then PLAYING: a new start */
    Flush, /**< a flushing seek to the pipeline, which every sink sends upstream, while PLAYING */
    /**
     * a flushing seek sent to the source element itself ("m", or the tee "t") or to one of its pads (`seekAt`), while
     * PLAYING; with `holdFlush`, the flush of the branch of "s1" waits at that sink until "s0" has played again after
     * its own flush, if it does (FlushHold)
     */
    SourceSeek,
};

/**
 * A two-branch pipeline paused while one branch runs behind (see test_pause_with_branch_behind). The sinks "s0" and
 * "s1" sync to the clock; "s1" is behind: an `identity sleep-time` in its branch, or its sink pad blocked once.
 */
struct PauseRow {
    const char *name;
    const char *pipeline; /**< gst-launch syntax; SETUP stands for the shipped reference setup file */
    bool dataGenerator;   /**< the workspace's data generator at the buffers of its parameter file (3, 1 ahead) */
    double fps;           /**< the simulated device's pace; 0: frames on demand */
    gint64 blockOnceUs;   /**< "s1"'s pad holds its first frame of each cycle this long; 0: no block */
    bool valve = false;   /**< the `valve` "v" before "s1" drops from 0.4 s before the pause until the resume */
    Break how = Break::Pause;
    const char *seekAt = nullptr; /**< for SourceSeek: the element "m" or "t", or a pad of it ("m.src_0") */
    bool holdFlush = false;       /**< for SourceSeek: FlushHold at "s1" */
    /**
     * A source pad ("m.src_1") whose push the test holds before the pause (PadGate) until "s0" has taken two
     * more frames, and lets go while the pipeline is PAUSED: the other pad passed frames on that this one has not.
     */
    const char *holdPad = nullptr;
};

const PauseRow kPauseRows[] = {
    {"data generator paced 30, identity sleeping 120 ms a frame",
     "norvamultisrc name=m sensor=\"DOR Idazida\" m.src_0 ! queue ! fakesink name=s0 sync=true "
     "m.src_1 ! queue ! identity sleep-time=120000 ! fakesink name=s1 sync=true",
     true, 30.0, 0},
    {"data generator paced 60, identity sleeping 120 ms a frame",
     "norvamultisrc name=m sensor=\"DOR Idazida\" m.src_0 ! queue ! fakesink name=s0 sync=true "
     "m.src_1 ! queue ! identity sleep-time=120000 ! fakesink name=s1 sync=true",
     true, 60.0, 0},
    {"data generator paced 120, identity sleeping 120 ms a frame",
     "norvamultisrc name=m sensor=\"DOR Idazida\" m.src_0 ! queue ! fakesink name=s0 sync=true "
     "m.src_1 ! queue ! identity sleep-time=120000 ! fakesink name=s1 sync=true",
     true, 120.0, 0},
    {"data generator paced 30, a sink blocked 1.5 s once",
     "norvamultisrc name=m sensor=\"DOR Idazida\" m.src_0 ! queue ! fakesink name=s0 sync=true "
     "m.src_1 ! queue ! fakesink name=s1 sync=true",
     true, 30.0, 1500 * G_TIME_SPAN_MILLISECOND},
    {"data generator paced 30, a valve dropping across the pause",
     "norvamultisrc name=m sensor=\"DOR Idazida\" m.src_0 ! queue ! fakesink name=s0 sync=true "
     "m.src_1 ! queue ! valve name=v ! fakesink name=s1 sync=true",
     true, 30.0, 0, true},
    {"data generator on demand, a valve dropping across the pause",
     "norvamultisrc name=m sensor=\"DOR Idazida\" m.src_0 ! queue ! fakesink name=s0 sync=true "
     "m.src_1 ! queue ! valve name=v ! fakesink name=s1 sync=true",
     true, 0.0, 0, true},
    {"OV4689 on demand, identity sleeping 120 ms a frame",
     "norvamultisrc name=m sensor=OV4689_0 setup-file=SETUP "
     "m.src_0 ! queue ! video/x-raw,format=NV12,width=640,height=360 ! fakesink name=s0 sync=true "
     "m.src_1 ! queue ! video/x-raw,format=BGRx,width=320,height=240 ! identity sleep-time=120000 ! "
     "fakesink name=s1 sync=true",
     false, 0.0, 0},
    {"OV4689 paced 30, a sink blocked 1.5 s once",
     "norvamultisrc name=m sensor=OV4689_0 setup-file=SETUP "
     "m.src_0 ! queue ! video/x-raw,format=NV12,width=640,height=360 ! fakesink name=s0 sync=true "
     "m.src_1 ! queue ! video/x-raw,format=BGRx,width=320,height=240 ! fakesink name=s1 sync=true",
     false, 30.0, 1500 * G_TIME_SPAN_MILLISECOND},
    // The control: both branches behind tee on one norvasrc.
    {"tee, data generator paced 30, identity sleeping 120 ms a frame",
     "norvasrc sensor=\"DOR Idazida\" ! tee name=t t. ! queue ! fakesink name=s0 sync=true "
     "t. ! queue ! identity sleep-time=120000 ! fakesink name=s1 sync=true",
     true, 30.0, 0},
    {"tee, OV4689 on demand, identity sleeping 120 ms a frame",
     "norvasrc sensor=OV4689_0 setup-file=SETUP ! video/x-raw,format=BGRx,width=320,height=240 ! tee name=t "
     "t. ! queue ! fakesink name=s0 sync=true t. ! queue ! identity sleep-time=120000 ! fakesink name=s1 sync=true",
     false, 0.0, 0},
    {"tee, data generator paced 30, a valve dropping across the pause",
     "norvasrc sensor=\"DOR Idazida\" ! tee name=t t. ! queue ! fakesink name=s0 sync=true "
     "t. ! queue ! valve name=v ! fakesink name=s1 sync=true",
     true, 30.0, 0, true},
    {"tee, data generator on demand, a valve dropping across the pause",
     "norvasrc sensor=\"DOR Idazida\" ! tee name=t t. ! queue ! fakesink name=s0 sync=true "
     "t. ! queue ! valve name=v ! fakesink name=s1 sync=true",
     true, 0.0, 0, true},
    // A READY cycle and a flush instead of the pause, the valve closed across them.
    {"data generator paced 30, a valve dropping across a READY cycle",
     "norvamultisrc name=m sensor=\"DOR Idazida\" m.src_0 ! queue ! fakesink name=s0 sync=true "
     "m.src_1 ! queue ! valve name=v ! fakesink name=s1 sync=true",
     true, 30.0, 0, true, Break::Ready},
    {"data generator on demand, a valve dropping across a flush",
     "norvamultisrc name=m sensor=\"DOR Idazida\" m.src_0 ! queue ! fakesink name=s0 sync=true "
     "m.src_1 ! queue ! valve name=v ! fakesink name=s1 sync=true",
     true, 0.0, 0, true, Break::Flush},
    {"data generator paced 30, a valve dropping across a flush",
     "norvamultisrc name=m sensor=\"DOR Idazida\" m.src_0 ! queue ! fakesink name=s0 sync=true "
     "m.src_1 ! queue ! valve name=v ! fakesink name=s1 sync=true",
     true, 30.0, 0, true, Break::Flush},
    {"data generator on demand, a sink blocked 1.5 s across a flush",
     "norvamultisrc name=m sensor=\"DOR Idazida\" m.src_0 ! queue ! fakesink name=s0 sync=true "
     "m.src_1 ! queue ! fakesink name=s1 sync=true",
     true, 0.0, 1500 * G_TIME_SPAN_MILLISECOND, false, Break::Flush},
    {"tee, data generator on demand, a valve dropping across a READY cycle",
     "norvasrc sensor=\"DOR Idazida\" ! tee name=t t. ! queue ! fakesink name=s0 sync=true "
     "t. ! queue ! valve name=v ! fakesink name=s1 sync=true",
     true, 0.0, 0, true, Break::Ready},
    {"tee, data generator paced 30, a valve dropping across a flush",
     "norvasrc sensor=\"DOR Idazida\" ! tee name=t t. ! queue ! fakesink name=s0 sync=true "
     "t. ! queue ! valve name=v ! fakesink name=s1 sync=true",
     true, 30.0, 0, true, Break::Flush},
    // A pause while one pad's push is held: that pad has not taken frames the other pushed before the pause.
    // (No tee control: one thread pushes into every branch of a tee.) Six buffers: the frames "s0" takes meanwhile.
    {"data generator paced 30, a pad held across the pause",
     "norvamultisrc name=m sensor=\"DOR Idazida\" alloc-buffers=6 m.src_0 ! queue ! fakesink name=s0 sync=true "
     "m.src_1 ! queue ! fakesink name=s1 sync=true",
     true, 30.0, 0, false, Break::Pause, nullptr, false, "m.src_1"},
    {"data generator on demand, a pad held across the pause",
     "norvamultisrc name=m sensor=\"DOR Idazida\" alloc-buffers=6 m.src_0 ! queue ! fakesink name=s0 sync=true "
     "m.src_1 ! queue ! fakesink name=s1 sync=true",
     true, 0.0, 0, false, Break::Pause, nullptr, false, "m.src_1"},
    // A flushing seek sent to the element or to one of its pads while a branch runs behind, with tee as the control.
    {"data generator paced 30, identity sleeping 120 ms a frame, a flushing seek to the element",
     "norvamultisrc name=m sensor=\"DOR Idazida\" m.src_0 ! queue ! fakesink name=s0 sync=true "
     "m.src_1 ! queue ! identity sleep-time=120000 ! fakesink name=s1 sync=true",
     true, 30.0, 0, false, Break::SourceSeek, "m", true},
    {"OV4689 on demand, a sink blocked 1.5 s once, a flushing seek to the element",
     "norvamultisrc name=m sensor=OV4689_0 setup-file=SETUP "
     "m.src_0 ! queue ! video/x-raw,format=NV12,width=640,height=360 ! fakesink name=s0 sync=true "
     "m.src_1 ! queue ! video/x-raw,format=BGRx,width=320,height=240 ! fakesink name=s1 sync=true",
     false, 0.0, 1500 * G_TIME_SPAN_MILLISECOND, false, Break::SourceSeek, "m", true},
    {"tee, data generator paced 30, identity sleeping 120 ms a frame, a flushing seek to the tee",
     "norvasrc sensor=\"DOR Idazida\" ! tee name=t t. ! queue ! fakesink name=s0 sync=true "
     "t. ! queue ! identity sleep-time=120000 ! fakesink name=s1 sync=true",
     true, 30.0, 0, false, Break::SourceSeek, "t", true},
    {"data generator paced 30, identity sleeping 120 ms a frame, a flushing seek to the pad of the other branch",
     "norvamultisrc name=m sensor=\"DOR Idazida\" m.src_0 ! queue ! fakesink name=s0 sync=true "
     "m.src_1 ! queue ! identity sleep-time=120000 ! fakesink name=s1 sync=true",
     true, 30.0, 0, false, Break::SourceSeek, "m.src_0"},
    {"data generator paced 30, identity sleeping 120 ms a frame, a flushing seek to the pad of the branch behind",
     "norvamultisrc name=m sensor=\"DOR Idazida\" m.src_0 ! queue ! fakesink name=s0 sync=true "
     "m.src_1 ! queue ! identity sleep-time=120000 ! fakesink name=s1 sync=true",
     true, 30.0, 0, false, Break::SourceSeek, "m.src_1"},
    {"data generator on demand, a flushing seek to a pad",
     "norvamultisrc name=m sensor=\"DOR Idazida\" m.src_0 ! queue ! fakesink name=s0 sync=true "
     "m.src_1 ! queue ! fakesink name=s1 sync=true",
     true, 0.0, 0, false, Break::SourceSeek, "m.src_1"},
    {"OV4689 on demand, identity sleeping 120 ms a frame, a flushing seek to the pad of the other branch",
     "norvamultisrc name=m sensor=OV4689_0 setup-file=SETUP "
     "m.src_0 ! queue ! video/x-raw,format=NV12,width=640,height=360 ! fakesink name=s0 sync=true "
     "m.src_1 ! queue ! video/x-raw,format=BGRx,width=320,height=240 ! identity sleep-time=120000 ! "
     "fakesink name=s1 sync=true",
     false, 0.0, 0, false, Break::SourceSeek, "m.src_0"},
    {"tee, data generator paced 30, identity sleeping 120 ms a frame, a flushing seek to a pad of the tee",
     "norvasrc sensor=\"DOR Idazida\" ! tee name=t t. ! queue ! fakesink name=s0 sync=true "
     "t. ! queue ! identity sleep-time=120000 ! fakesink name=s1 sync=true",
     true, 30.0, 0, false, Break::SourceSeek, "t.src_0"},
};

/**
 * The frames reaching one sink: how many, and how many stamped at or after `from` (the running time the pipeline
 * resumed at: frames captured since). The sink "s1"'s record also holds its pad once when asked. Handed to a probe.
 */
struct ResumedFrames {
    GMutex lock;
    GCond changed;
    guint64 seen = 0;
    guint64 fresh = 0;
    GstClockTime from = GST_CLOCK_TIME_NONE;
    gint64 blockUs = 0;   /**< the next frame holds the pad this long */
    bool blocked = false; /**< a frame holds the pad now */
    /**
     * Of the frames reaching the sink since watchAhead(), how far the one stamped furthest ahead of the sink's running
     * time was when it came (0: none ahead), and its offset: the sink waits that long before it renders it.
     */
    GstClockTime ahead = 0;
    guint64 aheadOffset = 0;

    ResumedFrames() {
        g_mutex_init(&lock);
        g_cond_init(&changed);
    }
    ~ResumedFrames() {
        g_cond_clear(&changed);
        g_mutex_clear(&lock);
    }
    ResumedFrames(const ResumedFrames &) = delete;
    ResumedFrames &operator=(const ResumedFrames &) = delete;

    static GstPadProbeReturn onBuffer(GstPad *pad, GstPadProbeInfo *info, gpointer data) {
        ResumedFrames *self = static_cast<ResumedFrames *>(data);
        GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
        const GstClockTime pts = GST_BUFFER_PTS(buffer);
        // The probe is on the sink's pad: its running time is what the sink waits for.
        const GstClockTime now = gst_element_get_current_running_time(GST_ELEMENT(GST_PAD_PARENT(pad)));
        g_mutex_lock(&self->lock);
        ++self->seen;
        if (GST_CLOCK_TIME_IS_VALID(pts) && GST_CLOCK_TIME_IS_VALID(now) && pts > now && pts - now > self->ahead) {
            self->ahead = pts - now;
            self->aheadOffset = GST_BUFFER_OFFSET(buffer);
        }
        if (GST_CLOCK_TIME_IS_VALID(self->from) && GST_CLOCK_TIME_IS_VALID(pts) && pts >= self->from)
            ++self->fresh;
        const gint64 block = std::exchange(self->blockUs, 0);
        self->blocked = block > 0;
        g_cond_broadcast(&self->changed);
        g_mutex_unlock(&self->lock);
        if (block > 0) {
            // A sink busy with one frame, as a display or an encoder stalls once.
            g_usleep(block);
            g_mutex_lock(&self->lock);
            self->blocked = false;
            g_cond_broadcast(&self->changed);
            g_mutex_unlock(&self->lock);
        }
        return GST_PAD_PROBE_OK;
    }
    /** Waits up to `us` for `done`, checked under the mutex. */
    template <class Done> bool waitUntil(gint64 us, Done done) { return waitUnder(lock, changed, us, done); }
    void freshFrom(GstClockTime at) {
        g_mutex_lock(&lock);
        from = at;
        fresh = 0;
        g_mutex_unlock(&lock);
    }
    void watchAhead() {
        g_mutex_lock(&lock);
        ahead = 0;
        g_mutex_unlock(&lock);
    }
};

/**
 * The frames the source pushes (on norvamultisrc's pads, or into the tee): the one begun furthest before the last play
 * of those pushed after it. `playBefore` and `playAfter` are the device's clock read just before the change to PLAYING
 * and once it returned: a frame begun before the first and pushed after the second belongs to the time before the
 * play. Handed to the probes.
 */
struct ResumePushes {
    GMutex lock;
    GstClockTime playBefore = GST_CLOCK_TIME_NONE, playAfter = GST_CLOCK_TIME_NONE;
    GstClockTime before = 0; /**< how long before the play the worst such frame began; 0: none */
    guint64 offset = 0;
    ResumePushes() { g_mutex_init(&lock); }
    ~ResumePushes() { g_mutex_clear(&lock); }
    ResumePushes(const ResumePushes &) = delete;
    ResumePushes &operator=(const ResumePushes &) = delete;

    static GstPadProbeReturn onBuffer(GstPad *, GstPadProbeInfo *info, gpointer data) {
        ResumePushes *self = static_cast<ResumePushes *>(data);
        const GstClockTime now = SEAM_DeviceClockNs();
        GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
        const GstClockTime duration = GST_BUFFER_DURATION(buffer);
        const GstClockTime ended = captureTime(buffer);
        const GstClockTime began = GST_CLOCK_TIME_IS_VALID(duration) && ended > duration ? ended - duration : ended;
        g_mutex_lock(&self->lock);
        if (GST_CLOCK_TIME_IS_VALID(self->playAfter) && now > self->playAfter && began < self->playBefore &&
            self->playBefore - began > self->before) {
            self->before = self->playBefore - began;
            self->offset = GST_BUFFER_OFFSET(buffer);
        }
        g_mutex_unlock(&self->lock);
        return GST_PAD_PROBE_OK;
    }
    void playing(GstClockTime from, GstClockTime to) {
        g_mutex_lock(&lock);
        playBefore = from;
        playAfter = to;
        before = 0;
        g_mutex_unlock(&lock);
    }
};

/** Holds the pushes of a pad while closed: the pushing thread waits in the probe until the test opens it. */
struct PadGate {
    GMutex lock;
    GCond changed;
    bool closed = false;
    bool holding = false; /**< a push waits in the gate now */
    PadGate() {
        g_mutex_init(&lock);
        g_cond_init(&changed);
    }
    ~PadGate() {
        g_cond_clear(&changed);
        g_mutex_clear(&lock);
    }
    PadGate(const PadGate &) = delete;
    PadGate &operator=(const PadGate &) = delete;

    static GstPadProbeReturn onBuffer(GstPad *, GstPadProbeInfo *, gpointer data) {
        PadGate *self = static_cast<PadGate *>(data);
        g_mutex_lock(&self->lock);
        while (self->closed) {
            self->holding = true;
            g_cond_broadcast(&self->changed);
            g_cond_wait(&self->changed, &self->lock);
        }
        self->holding = false;
        g_cond_broadcast(&self->changed);
        g_mutex_unlock(&self->lock);
        return GST_PAD_PROBE_OK;
    }
    void set(bool close) {
        g_mutex_lock(&lock);
        closed = close;
        g_cond_broadcast(&changed);
        g_mutex_unlock(&lock);
    }
};

/** The first error posted: "element: text (details)". Handed to the bus's sync handler. */
struct FirstError {
    GMutex lock;
    std::string text;
    FirstError() { g_mutex_init(&lock); }
    ~FirstError() { g_mutex_clear(&lock); }
    FirstError(const FirstError &) = delete;
    FirstError &operator=(const FirstError &) = delete;
    static GstBusSyncReply onMessage(GstBus *, GstMessage *msg, gpointer data) {
        if (GST_MESSAGE_TYPE(msg) != GST_MESSAGE_ERROR)
            return GST_BUS_PASS;
        FirstError *self = static_cast<FirstError *>(data);
        GError *said = nullptr;
        gchar *debug = nullptr;
        gst_message_parse_error(msg, &said, &debug);
        g_mutex_lock(&self->lock);
        if (self->text.empty())
            self->text = std::string(GST_MESSAGE_SRC_NAME(msg)) + ": " + said->message + " (" +
                         (debug != nullptr ? debug : "") + ")";
        g_mutex_unlock(&self->lock);
        g_error_free(said);
        g_free(debug);
        return GST_BUS_PASS;
    }
    std::string said() {
        g_mutex_lock(&lock);
        std::string copy = text;
        g_mutex_unlock(&lock);
        return copy;
    }
};

/**
 * Holds a flush reaching the sink "s1" (on the seeking thread) until the sink "s0" has taken a frame since and is
 * PLAYING again, its state change done, or for 2 s: a seek that flushed the branch of "s0" first and let it stream
 * again meanwhile has then let the pipeline go on to PLAYING on GStreamer's own thread, which holds the pipeline's
 * state lock while it sets each child's state, before the flush of "s1" makes that sink start the running time again.
 * A flush of both branches at once lets "s0" take no frame before both flushed, and the 2 s run out. Handed to the
 * probe; holds its own reference to "s0" and a share of its record.
 */
struct FlushHold {
    GstElement *sink0;
    ResumedFrames *frames0;
    FlushHold(GstElement *sink, const Handed<ResumedFrames> &frames)
        : sink0(GST_ELEMENT(gst_object_ref(sink))), frames0(static_cast<ResumedFrames *>(frames.share())) {}
    ~FlushHold() {
        Handed<ResumedFrames>::unshare(frames0);
        gst_object_unref(sink0);
    }
    FlushHold(const FlushHold &) = delete;
    FlushHold &operator=(const FlushHold &) = delete;

    static GstPadProbeReturn onFlush(GstPad *, GstPadProbeInfo *info, gpointer data) {
        if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) != GST_EVENT_FLUSH_START)
            return GST_PAD_PROBE_OK;
        FlushHold *self = static_cast<FlushHold *>(data);
        ResumedFrames &frames = *self->frames0;
        g_mutex_lock(&frames.lock);
        const guint64 seen = frames.seen;
        g_mutex_unlock(&frames.lock);
        const gint64 deadline = g_get_monotonic_time() + 2 * G_TIME_SPAN_SECOND;
        while (g_get_monotonic_time() < deadline) {
            g_mutex_lock(&frames.lock);
            const bool framed = frames.seen > seen;
            g_mutex_unlock(&frames.lock);
            GST_OBJECT_LOCK(self->sink0);
            const bool playing =
                GST_STATE(self->sink0) == GST_STATE_PLAYING && GST_STATE_PENDING(self->sink0) == GST_STATE_VOID_PENDING;
            GST_OBJECT_UNLOCK(self->sink0);
            if (framed && playing)
                break;
            g_usleep(1000);
        }
        return GST_PAD_PROBE_OK;
    }
};

/** Sets `pipeline` to `state` and waits for the change to complete (a live pipeline does not preroll). */
void changeTo(GstElement *pipeline, GstState state, const std::string &at, FirstError &failed) {
    const bool changed =
        gst_element_set_state(pipeline, state) != GST_STATE_CHANGE_FAILURE &&
        gst_element_get_state(pipeline, nullptr, nullptr, GST_CLOCK_TIME_NONE) != GST_STATE_CHANGE_FAILURE;
    fail_unless(changed, "%s: the change failed: %s", at.c_str(), failed.said().c_str());
}

} // namespace

// A live pipeline paused and played again streams again, as the README promises while downstream gives frames back:
// two branches at the default buffers, sinks syncing to the clock, one branch behind the other (an element sleeping
// at each frame, its sink blocked once, or a valve dropping its frames until the resume) when the pipeline pauses for
// 0.2 s, goes to READY or takes a flushing seek (sent to the pipeline, or to the source element itself, whose seek
// returns however the flushes of its branches meet the pipeline's own state changes). After each of three resumes,
// each branch's sink gets a frame captured after it, the source pushes no frame begun before the play after it (on
// either pad, also one the other pad pushed before the pause while this one was held), no frame reaches a sink stamped
// ahead of its running time after a seek (the time before the seek), and no error is posted; on the data generator and
// the OV4689 of the default board, paced and on demand, with tee behind one norvasrc as the control.
GST_START_TEST(test_pause_with_branch_behind) {
    const PauseRow &row = kPauseRows[__i__];
#ifdef NORVA_TSAN
    // GStreamer's base source takes two of its own locks in one order as it starts and in the other in a flushing
    // seek: the sanitizer reports that order, every frame of it inside GStreamer, at the first seek after a start.
    if (row.how == Break::Flush || row.how == Break::SourceSeek)
        return;
#endif
    Workspace ws;
    if (!row.dataGenerator)
        g_unsetenv("GST_NORVASRC_PARAMS_FILE");
    norva_sim::SetPacedFrameRate(row.fps);
    HangWatchdog watchdog;
    watchdog.arm(90, std::string(row.name) + ": PLAYING");
    GError *error = nullptr;
    GstElement *pipeline = gst_parse_launch(withReferenceSetup(row.pipeline).c_str(), &error);
    fail_unless(pipeline != nullptr && error == nullptr, "%s: %s", row.name, error != nullptr ? error->message : "");
    GstClock *clock = gst_system_clock_obtain();
    gst_pipeline_use_clock(GST_PIPELINE(pipeline), clock);
    Handed<ResumedFrames> sinks[2];
    for (int i = 0; i < 2; ++i) {
        GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), i == 0 ? "s0" : "s1");
        fail_unless(sink != nullptr);
        sinks[i].probe(sink, "sink", GST_PAD_PROBE_TYPE_BUFFER, ResumedFrames::onBuffer);
        gst_object_unref(sink);
    }
    // Where a seek of the source goes: norvamultisrc "m" or the tee "t" of the control, or a pad of either.
    GstElement *seeked = nullptr;
    GstPad *seekedPad = nullptr;
    if (row.how == Break::SourceSeek) {
        gchar **at = g_strsplit(row.seekAt, ".", 2);
        seeked = gst_bin_get_by_name(GST_BIN(pipeline), at[0]);
        fail_unless(seeked != nullptr);
        if (at[1] != nullptr) {
            seekedPad = gst_element_get_static_pad(seeked, at[1]);
            fail_unless(seekedPad != nullptr, "%s: no pad %s", row.name, row.seekAt);
        }
        g_strfreev(at);
    }
    if (row.holdFlush) {
        GstElement *sink0 = gst_bin_get_by_name(GST_BIN(pipeline), "s0");
        GstElement *sink1 = gst_bin_get_by_name(GST_BIN(pipeline), "s1");
        const Handed<FlushHold> hold(sink0, sinks[0]);
        hold.probe(sink1, "sink", GST_PAD_PROBE_TYPE_EVENT_FLUSH, FlushHold::onFlush);
        gst_object_unref(sink0);
        gst_object_unref(sink1);
    }
    // What the source pushes: on each pad of norvamultisrc "m", or into the tee "t".
    Handed<ResumePushes> pushes;
    if (GstElement *multi = gst_bin_get_by_name(GST_BIN(pipeline), "m")) {
        GstIterator *pads = gst_element_iterate_src_pads(multi);
        gst_iterator_foreach(
            pads,
            [](const GValue *pad, gpointer data) {
                static_cast<Handed<ResumePushes> *>(data)->probe(GST_PAD(g_value_get_object(pad)),
                                                                 GST_PAD_PROBE_TYPE_BUFFER, ResumePushes::onBuffer);
            },
            &pushes);
        gst_iterator_free(pads);
        gst_object_unref(multi);
    } else if (GstElement *tee = gst_bin_get_by_name(GST_BIN(pipeline), "t")) {
        pushes.probe(tee, "sink", GST_PAD_PROBE_TYPE_BUFFER, ResumePushes::onBuffer);
        gst_object_unref(tee);
    }
    Handed<PadGate> gate;
    if (row.holdPad != nullptr) {
        gchar **at = g_strsplit(row.holdPad, ".", 2);
        GstElement *element = gst_bin_get_by_name(GST_BIN(pipeline), at[0]);
        fail_unless(element != nullptr && at[1] != nullptr);
        GstPad *pad = gst_element_get_static_pad(element, at[1]);
        fail_unless(pad != nullptr, "%s: no pad %s", row.name, row.holdPad);
        gate.probe(pad, GST_PAD_PROBE_TYPE_BUFFER, PadGate::onBuffer);
        gst_object_unref(pad);
        gst_object_unref(element);
        g_strfreev(at);
    }
    Handed<FirstError> failed;
    GstBus *bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline));
    gst_bus_set_sync_handler(bus, FirstError::onMessage, failed.share(), Handed<FirstError>::unshare);
    changeTo(pipeline, GST_STATE_PLAYING, row.name, *failed);
    const gint64 kFrameWaitUs = 60 * G_TIME_SPAN_SECOND;
    for (int cycle = 0; cycle < 3; ++cycle) {
        const std::string at = std::string(row.name) + ", cycle " + std::to_string(cycle);
        watchdog.arm(90, at + ": the branch behind");
        if (row.holdPad != nullptr) {
            // The held pad waits in the gate with a frame while "s0" takes two more.
            gate->set(true);
            fail_unless(waitUnder(gate->lock, gate->changed, kFrameWaitUs, [&] { return gate->holding; }),
                        "%s: no push reached the gate: %s", at.c_str(), failed->said().c_str());
            guint64 seen = 0;
            g_mutex_lock(&sinks[0]->lock);
            seen = sinks[0]->seen;
            g_mutex_unlock(&sinks[0]->lock);
            fail_unless(sinks[0]->waitUntil(kFrameWaitUs, [&] { return sinks[0]->seen >= seen + 2; }),
                        "%s: s0 does not stream: %s", at.c_str(), failed->said().c_str());
        } else if (row.blockOnceUs > 0) {
            // The sink "s1" holds its next frame: the pause comes while it does.
            g_mutex_lock(&sinks[1]->lock);
            sinks[1]->blockUs = row.blockOnceUs;
            g_mutex_unlock(&sinks[1]->lock);
            fail_unless(sinks[1]->waitUntil(kFrameWaitUs, [&] { return sinks[1]->blocked; }), "%s: s1 got no frame: %s",
                        at.c_str(), failed->said().c_str());
        } else {
            // About a second behind: eight frames of 120 ms at "s1" since the last resume.
            guint64 seen = 0;
            g_mutex_lock(&sinks[1]->lock);
            seen = sinks[1]->seen;
            g_mutex_unlock(&sinks[1]->lock);
            fail_unless(sinks[1]->waitUntil(kFrameWaitUs, [&] { return sinks[1]->seen >= seen + 8; }),
                        "%s: s1 does not stream: %s", at.c_str(), failed->said().c_str());
        }
        GstElement *valve = row.valve ? gst_bin_get_by_name(GST_BIN(pipeline), "v") : nullptr;
        if (valve != nullptr) {
            // "s1" keeps its last frame while the frames after it are dropped, as long as the valve stays closed.
            g_object_set(valve, "drop", TRUE, nullptr);
            g_usleep(400 * G_TIME_SPAN_MILLISECOND);
        }
        watchdog.arm(90, at + ": the pause and the resume");
        if (row.how == Break::Flush || row.how == Break::SourceSeek) {
            GstEvent *seek = gst_event_new_seek(1.0, GST_FORMAT_TIME, GST_SEEK_FLAG_FLUSH, GST_SEEK_TYPE_SET, 0,
                                                GST_SEEK_TYPE_NONE, -1);
            for (auto &sink : sinks)
                sink->watchAhead();
            const gboolean taken = seekedPad != nullptr
                                       ? gst_pad_send_event(seekedPad, seek)
                                       : gst_element_send_event(seeked != nullptr ? seeked : pipeline, seek);
            fail_unless(taken, "%s: the flushing seek was refused: %s", at.c_str(), failed->said().c_str());
            // The running time starts again at 0 with the flush, which ended before the seek returned: every frame
            // pushed from here on is fresh; two a sink leave room for one that was on its way across the flush.
            for (auto &sink : sinks)
                sink->freshFrom(0);
            g_usleep(200 * G_TIME_SPAN_MILLISECOND);
            if (valve != nullptr) {
                g_object_set(valve, "drop", FALSE, nullptr);
                gst_object_unref(valve);
            }
        } else {
            changeTo(pipeline, row.how == Break::Ready ? GST_STATE_READY : GST_STATE_PAUSED,
                     at + (row.how == Break::Ready ? ": READY" : ": PAUSED"), *failed);
            if (row.holdPad != nullptr)
                gate->set(false);
            g_usleep(200 * G_TIME_SPAN_MILLISECOND);
            if (valve != nullptr) {
                g_object_set(valve, "drop", FALSE, nullptr);
                gst_object_unref(valve);
            }
            const GstClockTime playBefore = SEAM_DeviceClockNs();
            changeTo(pipeline, GST_STATE_PLAYING, at + ": PLAYING again", *failed);
            pushes->playing(playBefore, SEAM_DeviceClockNs());
            // The running time now: every frame captured from here on is stamped at or after it.
            const GstClockTime resumed = gst_clock_get_time(clock) - gst_element_get_base_time(pipeline);
            for (auto &sink : sinks)
                sink->freshFrom(resumed);
        }
        watchdog.arm(90, at + ": a frame at each sink after the resume");
        for (int i = 0; i < 2; ++i) {
            ResumedFrames &sink = *sinks[i];
            const guint64 wanted = row.how == Break::Flush ? 2 : 1;
            const bool got =
                sink.waitUntil(kFrameWaitUs, [&] { return sink.fresh >= wanted || !failed->said().empty(); });
            const std::string said = failed->said();
            fail_unless(said.empty(), "%s: %s", at.c_str(), said.c_str());
            fail_unless(got, "%s: s%d got no frame captured after the resume", at.c_str(), i);
            // The running time starts again with a seek, for every branch: a frame stamped in the time before it
            // would hold its sink (and the capture buffers its branch keeps) as long as that time had run.
            g_mutex_lock(&sink.lock);
            const GstClockTime ahead = sink.ahead;
            const guint64 offset = sink.aheadOffset;
            g_mutex_unlock(&sink.lock);
            g_mutex_lock(&pushes->lock);
            const GstClockTime before = pushes->before;
            const guint64 beforeOffset = pushes->offset;
            g_mutex_unlock(&pushes->lock);
            fail_unless(before == 0,
                        "%s: a frame (offset %" G_GUINT64_FORMAT ") begun %.3f ms before the play was pushed after it",
                        at.c_str(), beforeOffset, before / 1e6);
            if (row.how == Break::Flush || row.how == Break::SourceSeek)
                fail_unless(ahead <= 200 * GST_MSECOND,
                            "%s: s%d got a frame (offset %" G_GUINT64_FORMAT ") stamped %.3f s ahead of its running "
                            "time",
                            at.c_str(), i, offset, ahead / 1e9);
        }
    }
    watchdog.arm(60, std::string(row.name) + ": the end");
    gst_element_set_state(pipeline, GST_STATE_NULL);
    if (seekedPad != nullptr)
        gst_object_unref(seekedPad);
    if (seeked != nullptr)
        gst_object_unref(seeked);
    gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
    gst_object_unref(bus);
    gst_object_unref(pipeline);
    gst_object_unref(clock);
    watchdog.disarm();
}
GST_END_TEST;

namespace {

/** Sets the caps the branch's caps filter passes: its pad is asked to renegotiate. */
void askCaps(Branch &branch, const char *caps) {
    GstCaps *filter = gst_caps_from_string(caps);
    g_object_set(branch.elements[0], "caps", filter, nullptr);
    gst_caps_unref(filter);
}

/** The element that serves the branch's pad, as the source's owner key: null for the internal source. */
gpointer ownerOf(Branch &branch) {
    GstPad *target = gst_ghost_pad_get_target(GST_GHOST_PAD(branch.pad));
    fail_unless(target != nullptr);
    GstObject *element = gst_object_get_parent(GST_OBJECT(target));
    gst_object_unref(target);
    fail_unless(element != nullptr);
    gst_object_unref(element); // the bin keeps it while the pad is requested
    return element == GST_OBJECT(GST_NORVAMULTISRC(branch.multi)->source) ? nullptr : element;
}

/** Whether the pad of the branch waits for an output its caps fit (not for its link). */
bool waitsForOutput(Branch &branch) {
    GstNorvasrc *source = GST_NORVAMULTISRC(branch.multi)->source;
    const gpointer owner = ownerOf(branch);
    const guintptr key = reinterpret_cast<guintptr>(owner != nullptr ? owner : source);
    gst_norvasrc_lock_mutex(source);
    const auto retry = source->state->setup_retries.find(key);
    const bool waits =
        retry != source->state->setup_retries.end() && retry->second.deferred && retry->second.context >= 0;
    gst_norvasrc_unlock_mutex(source);
    return waits;
}

/**
 * Waits up to 30 s until the branch streams `wanted` (a frame reached its sink after its caps filter passed them on)
 * or its pad waits for an output.
 */
bool streamsOrWaits(Branch &branch, const std::string &wanted) {
    const gint64 deadline = g_get_monotonic_time() + 30 * G_TIME_SPAN_SECOND;
    for (;;) {
        g_mutex_lock(&branch.lock);
        const guint64 seen = branch.count;
        g_mutex_unlock(&branch.lock);
        if (waitsForOutput(branch))
            return true;
        // The frame after the caps: one that was on its way with the previous caps does not count.
        if (streamOf(branch) == wanted) {
            g_mutex_lock(&branch.lock);
            while (branch.count == seen &&
                   g_cond_wait_until(&branch.arrived, &branch.lock, g_get_monotonic_time() + G_TIME_SPAN_SECOND / 10)) {
            }
            const bool arrived = branch.count != seen;
            g_mutex_unlock(&branch.lock);
            if (arrived && streamOf(branch) == wanted)
                return true;
        } else {
            g_usleep(10 * G_TIME_SPAN_MILLISECOND); // a deferral signals nothing the test can wait on
        }
        if (g_get_monotonic_time() >= deadline)
            return false;
    }
}

/** Caps of a renegotiation storm: two sizes of the display output's BGR, two of the encoder output's NV12. */
struct StormCaps {
    const char *caps;
    const char *stream; /**< as streamOf() says it */
};

const StormCaps kStormCaps[] = {
    {kBgr, "BGR 320x240"},
    {"video/x-raw, format=BGR, width=160, height=120", "BGR 160x120"},
    {kNv12, "NV12 320x240"},
    {"video/x-raw, format=NV12, width=160, height=120", "NV12 160x120"},
};

/**
 * Holds a pad's streaming thread in the allocation query its negotiation makes once it has an output (it waits for
 * none), before it takes a frame, until the test lets it go: other pads' negotiations take the output meanwhile.
 */
struct ServedGate {
    GMutex lock;
    GCond changed;
    GstNorvasrc *source;
    gpointer owner;
    bool armed = false;
    bool held = false;
    ProbeCalls probes; /**< closed before the gate goes, which may be before the branch */

    explicit ServedGate(Branch &branch) : source(GST_NORVAMULTISRC(branch.multi)->source), owner(ownerOf(branch)) {
        g_mutex_init(&lock);
        g_cond_init(&changed);
        probes.add(branch.pad, GST_PAD_PROBE_TYPE_QUERY_DOWNSTREAM, onQuery, this);
    }
    ~ServedGate() {
        letGo();
        probes.close();
        g_cond_clear(&changed);
        g_mutex_clear(&lock);
    }
    ServedGate(const ServedGate &) = delete;
    ServedGate &operator=(const ServedGate &) = delete;

    static GstPadProbeReturn onQuery(GstPad *, GstPadProbeInfo *info, gpointer data) {
        ServedGate *self = static_cast<ServedGate *>(data);
        if (GST_QUERY_TYPE(GST_PAD_PROBE_INFO_QUERY(info)) != GST_QUERY_ALLOCATION ||
            gst_norvasrc_setup_deferred(self->source, self->owner))
            return GST_PAD_PROBE_OK;
        g_mutex_lock(&self->lock);
        if (self->armed) {
            self->held = true;
            g_cond_broadcast(&self->changed);
            // Bounded: a test that never lets go fails on what it waits for, not here.
            const gint64 deadline = g_get_monotonic_time() + 60 * G_TIME_SPAN_SECOND;
            while (self->armed && g_cond_wait_until(&self->changed, &self->lock, deadline)) {
            }
            self->held = false;
            self->armed = false;
        }
        g_mutex_unlock(&self->lock);
        return GST_PAD_PROBE_OK;
    }
    void arm() {
        g_mutex_lock(&lock);
        armed = true;
        g_mutex_unlock(&lock);
    }
    bool waitHeld() {
        const gint64 deadline = g_get_monotonic_time() + 30 * G_TIME_SPAN_SECOND;
        g_mutex_lock(&lock);
        while (!held && g_cond_wait_until(&changed, &lock, deadline)) {
        }
        const bool done = held;
        g_mutex_unlock(&lock);
        return done;
    }
    void letGo() {
        g_mutex_lock(&lock);
        armed = false;
        g_cond_broadcast(&changed);
        g_mutex_unlock(&lock);
    }
};

/** Waits up to 30 s until the branch's pad waits for an output; an error on the bus ends the wait: its text. */
std::string waitsOrFails(Branch &branch, GstBus *bus) {
    const gint64 deadline = g_get_monotonic_time() + 30 * G_TIME_SPAN_SECOND;
    while (!waitsForOutput(branch)) {
        const std::string error = errorText(bus, 10 * GST_MSECOND); // a deferral signals nothing to wait on
        if (!error.empty())
            return error;
        if (g_get_monotonic_time() >= deadline)
            return "the pad does not wait for its output";
    }
    return std::string();
}

} // namespace

// A storm of renegotiations beside requests and releases: application threads each request a pad free to take
// either context (only the main one is set up), change its branch's caps and release it, over and over. Two sizes of
// one output cannot stream at once: a pad then waits for its output, and the release or the caps change of another
// branch gives it one. Every pad streams its caps or waits, nothing is posted on the bus as an error, and a pad
// requested after the storm streams.
GST_START_TEST(test_renegotiation_storm) {
    Workspace ws; // context 0 only
    HangWatchdog watchdog;
    watchdog.arm(60, "PLAYING");
    PlayingBin bin(false);
    firstPadsStream(bin);
    const int rounds = cyclesAskedBy("NORVA_LIFECYCLE_CYCLES", 20, 20);
    watchdog.arm(90 + rounds * 60, "threads requesting, renegotiating and releasing pads");
    const int threads = 3;
    std::string failures[threads];
    onThreadsAtOnce(threads, [&](int i) {
        for (int round = 0; round < rounds && failures[i].empty(); ++round) {
            const std::string at = "thread " + std::to_string(i) + ", round " + std::to_string(round);
            const StormCaps &first = kStormCaps[(i + round) % G_N_ELEMENTS(kStormCaps)];
            const StormCaps &then = kStormCaps[(i + round + 1 + i % 2) % G_N_ELEMENTS(kStormCaps)];
            Branch branch(bin.pipeline, bin.multi, first.caps, -1, false);
            if (!streamsOrWaits(branch, first.stream)) {
                failures[i] = at + ": the pad neither streams " + first.stream + " nor waits";
                break;
            }
            askCaps(branch, then.caps);
            if (!streamsOrWaits(branch, then.stream))
                failures[i] = at + ": the pad neither streams " + then.stream + " nor waits";
        }
    });
    for (const std::string &failure : failures)
        fail_unless(failure.empty(), "%s: %s", failure.c_str(), errorText(bin.bus).c_str());
    bin.failOnError("the storm");
    watchdog.arm(60, "a pad after the storm");
    Branch after(bin.pipeline, bin.multi, kNv12, 0, false);
    fail_unless(after.waitFor(1), "the pad after the storm does not stream: %s", errorText(bin.bus).c_str());
    bin.failOnError("after the storm");
    watchdog.disarm();
}
GST_END_TEST;

// A pad that waits for its output gets it back from a release, and before it takes a frame a new branch takes it
// again (the pad's thread is held in the allocation query its negotiation makes once served, until the new branch
// streams), twice in a row: each time the pad waits again, with no error on the bus, and once the last new branch
// goes the pad streams its caps.
GST_START_TEST(test_output_taken_before_first_frame) {
    Workspace ws; // context 0 only
    HangWatchdog watchdog;
    watchdog.arm(60, "the pads on the two outputs");
    PlayingBin bin(false);
    const char *const kNv12Small = "video/x-raw, format=NV12, width=160, height=120";
    Branch display(bin.pipeline, bin.multi, kBgr, -1, false);
    fail_unless(display.waitFor(1), "the display's pad does not stream: %s", errorText(bin.bus).c_str());
    // The encoder output: the pad under test asks first, so that it wins it back from one other pad.
    Branch tested(bin.pipeline, bin.multi, kNv12, -1, false);
    fail_unless(tested.waitFor(1), "the pad under test does not stream: %s", errorText(bin.bus).c_str());
    ServedGate gate(tested);
    Branch waiting(bin.pipeline, bin.multi, kNv12Small, -1, false);
    const std::string waits = waitsOrFails(waiting, bin.bus);
    fail_unless(waits.empty(), "the second encoder pad: %s", waits.c_str());
    // Two pads that ask the same outweigh the pad under test.
    std::unique_ptr<Branch> taker(new Branch(bin.pipeline, bin.multi, kNv12Small, -1, false));
    fail_unless(taker->waitFor(1), "the first taker does not stream: %s", errorText(bin.bus).c_str());
    for (int round = 0; round < 2; ++round) {
        const std::string at = "round " + std::to_string(round);
        watchdog.arm(60, at + ": the pad under test waits, and gets its output back");
        std::string failure = waitsOrFails(tested, bin.bus);
        fail_unless(failure.empty(), "%s: %s", at.c_str(), failure.c_str());
        gate.arm();
        taker.reset();
        fail_unless(gate.waitHeld(), "%s: the pad under test was not served", at.c_str());
        watchdog.arm(60, at + ": a new taker while the pad under test takes no frame");
        taker.reset(new Branch(bin.pipeline, bin.multi, kNv12Small, -1, false));
        const bool streams = taker->waitFor(1);
        gate.letGo();
        fail_unless(streams, "%s: the new taker does not stream: %s", at.c_str(), errorText(bin.bus).c_str());
        failure = waitsOrFails(tested, bin.bus);
        fail_unless(failure.empty(), "%s: the pad under test, its output taken: %s", at.c_str(), failure.c_str());
    }
    watchdog.arm(60, "the pad under test once the last taker goes");
    taker.reset();
    fail_unless(tested.waitFor(1), "the pad under test does not stream: %s", errorText(bin.bus).c_str());
    checkStream(tested, "NV12 320x240", "the pad under test");
    fail_unless(display.waitFor(1), "the display's pad stopped: %s", errorText(bin.bus).c_str());
    bin.failOnError("the end");
    watchdog.disarm();
}
GST_END_TEST;

static Suite *norvamultisrc_lifecycle_suite(void) {
    Suite *s = suite_create("norvamultisrc_lifecycle");
    TCase *tc = tcase_create("lifecycle");
    // The watchdog bounds every step; the whole case may take as long as its cycles do.
    tcase_set_timeout(tc, 3600);
    suite_add_tcase(s, tc);
    tcase_add_test(tc, test_negotiation_drops_last_queued_frame);
    tcase_add_loop_test(tc, test_pad_lifecycles, 0, G_N_ELEMENTS(kRows));
    tcase_add_test(tc, test_release_while_branch_prerolls);
    tcase_add_loop_test(tc, test_link_order, 0, G_N_ELEMENTS(kLinkOrderRows));
    tcase_add_test(tc, test_last_two_released_at_once);
    tcase_add_test(tc, test_two_threads_request_and_release);
    tcase_add_loop_test(tc, test_release_races, 0, G_N_ELEMENTS(kRaceRows));
    tcase_add_loop_test(tc, test_callback_lifecycles, 0, G_N_ELEMENTS(kCallbackRows));
    tcase_add_loop_test(tc, test_mapped_across_null, 0, G_N_ELEMENTS(kMappedRows));
    tcase_add_loop_test(tc, test_mapped_across_release, 0, G_N_ELEMENTS(kMappedRows));
    tcase_add_loop_test(tc, test_release_on_own_streaming_thread, 0, G_N_ELEMENTS(kOwnThreadRows));
    tcase_add_test(tc, test_relink_storm);
    tcase_add_loop_test(tc, test_context_from_what_pads_ask, 0, 2);
    tcase_add_loop_test(tc, test_released_while_announced, 0, 2);
    tcase_add_loop_test(tc, test_setup_retried_where_caps_fit, 0, G_N_ELEMENTS(kRetryRows));
    tcase_add_test(tc, test_restart_shows_lost_slot);
    tcase_add_test(tc, test_renegotiation_storm);
    tcase_add_test(tc, test_output_taken_before_first_frame);
    // The pads negotiating together (CK_RUN_CASE=negotiation runs them alone).
    TCase *negotiation = tcase_create("negotiation");
    tcase_set_timeout(negotiation, 3600);
    suite_add_tcase(s, negotiation);
    tcase_add_loop_test(negotiation, test_negotiation_order, 0, G_N_ELEMENTS(kOrderRows));
    tcase_add_test(negotiation, test_two_branch_starts);
    tcase_add_loop_test(negotiation, test_two_branch_cases, 0, G_N_ELEMENTS(kCaseRows));
    tcase_add_loop_test(negotiation, test_prerolling_sinks, 0, G_N_ELEMENTS(kPrerollRows));
    tcase_add_loop_test(negotiation, test_branches_run_to_end, 0, G_N_ELEMENTS(kRunRows));
    tcase_add_loop_test(negotiation, test_served_branch_streams_on, 0, G_N_ELEMENTS(kServedRows));
    // A pause while a branch runs behind (CK_RUN_CASE=pause runs them alone).
    TCase *pause = tcase_create("pause");
    tcase_set_timeout(pause, 3600);
    suite_add_tcase(s, pause);
    tcase_add_loop_test(pause, test_pause_with_branch_behind, 0, G_N_ELEMENTS(kPauseRows));
    // Releases of pads whose streaming thread is held (CK_RUN_CASE=release runs them alone).
    TCase *release = tcase_create("release");
    tcase_set_timeout(release, 3600);
    suite_add_tcase(s, release);
    tcase_add_loop_test(release, test_release_returns_at_once, 0, G_N_ELEMENTS(kReleaseRows));
    tcase_add_loop_test(release, test_branch_cut_below_its_pad, 0, G_N_ELEMENTS(kCutRows));
#ifndef NDEBUG
    tcase_add_loop_test_raise_signal(tc, test_broken_lock_order_aborts, SIGABRT, 0, 2);
#endif
    return s;
}

int main(int argc, char **argv) {
    gst_check_init(&argc, &argv);
    gst_plugin_norvasrc_register();
    Suite *s = norvamultisrc_lifecycle_suite();
    return gst_check_run_suite(s, "norvamultisrc_lifecycle", __FILE__);
}
