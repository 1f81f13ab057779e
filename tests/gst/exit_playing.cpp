// Runs a norvasrc on a sensor of the simulated board into a sink pad that drops every buffer, and calls exit()
// once frames flow, with the element still PLAYING: what a program does that ends without stopping its pipeline.
//   norva_gst_exit_playing SENSOR SETUP_FILE STATUS [hold | multi-system | multi-dmabuf]
// With "hold" the program exits while its streaming thread is held inside the simulated device, making the first
// frame: the thread goes on only once exit() has destroyed the static objects built since the program started,
// and the program ends once the thread has gone on to the next frame.
// With "multi-system" or "multi-dmabuf" a norvamultisrc in a pipeline streams into two sink pads (one of its
// internal source, one of a proxy) in that memory, each keeping its last buffer as a sink keeps its last sample;
// the program drops the pipeline while it plays, as a script that ends does, and exits holding those buffers.
#include <cstdlib>
#include <cstring>

#include <gst/gst.h>

#include "platform/sim_capture.h"

extern "C" void gst_plugin_norvasrc_register(void);

namespace {

gint g_buffers = 0;

// The held frame, in GLib's statically allocated lock and condition: nothing here is destroyed at exit.
GMutex g_holdLock;
GCond g_holdChanged;
enum HoldState { kNotHeld, kHeld, kReleased, kPassed };
HoldState g_hold = kNotHeld;
constexpr gint64 kHoldBound = 30 * G_TIME_SPAN_SECOND;

GstFlowReturn drop(GstPad *, GstObject *, GstBuffer *buffer) {
    gst_buffer_unref(buffer);
    g_atomic_int_inc(&g_buffers);
    return GST_FLOW_OK;
}

/** Waits with the hold lock until the hold reaches `state`, at most until `deadline`. */
void waitForHold(HoldState state, gint64 deadline) {
    while (g_hold < state && g_cond_wait_until(&g_holdChanged, &g_holdLock, deadline)) {
    }
}

void setHold(HoldState state) {
    g_hold = state;
    g_cond_broadcast(&g_holdChanged);
}

/** The device's frame hook: holds the first frame until released; the next frame tells that it went through. */
void holdFirstFrame(unsigned) {
    g_mutex_lock(&g_holdLock);
    if (g_hold == kNotHeld) {
        setHold(kHeld);
        waitForHold(kReleased, g_get_monotonic_time() + kHoldBound);
    } else if (g_hold == kReleased) {
        setHold(kPassed);
    }
    g_mutex_unlock(&g_holdLock);
}

/** Exit handler registered before the capture builds anything: lets the held thread go on and waits for it. */
void releaseHeldFrame() {
    g_mutex_lock(&g_holdLock);
    if (g_hold == kHeld) {
        setHold(kReleased);
        waitForHold(kPassed, g_get_monotonic_time() + kHoldBound);
    }
    g_mutex_unlock(&g_holdLock);
}

gint g_framesMade = 0;

void countFrame(unsigned) { g_atomic_int_inc(&g_framesMade); }

/** A sink pad of the multi mode: counts its buffers and keeps the last one. */
struct KeepingSink {
    GstPad *pad = nullptr;
    GstBuffer *kept = nullptr; /**< guarded by g_holdLock */
    gint buffers = 0;
};

KeepingSink g_sinks[2];

GstFlowReturn keep(GstPad *pad, GstObject *, GstBuffer *buffer) {
    KeepingSink *sink = static_cast<KeepingSink *>(gst_pad_get_element_private(pad));
    g_mutex_lock(&g_holdLock);
    GstBuffer *previous = sink->kept;
    sink->kept = buffer;
    g_mutex_unlock(&g_holdLock);
    if (previous != nullptr)
        gst_buffer_unref(previous);
    g_atomic_int_inc(&sink->buffers);
    return GST_FLOW_OK;
}

/** The multi mode: two branches streaming, then the pipeline dropped while it plays, then exit(status). */
int dropPlayingPipeline(const char *sensor, const char *setup, int status, bool dmabuf) {
    GstElement *pipeline = gst_pipeline_new(nullptr);
    GstElement *multi = gst_element_factory_make("norvamultisrc", nullptr);
    if (multi == nullptr)
        return 3;
    g_object_set(multi, "sensor", sensor, "setup-file", setup, "use-dmabuf", dmabuf, "use-mapped-dmabuf", FALSE,
                 "alloc-buffers", 8u, "preenq-buffers", 1u, nullptr);
    gst_bin_add(GST_BIN(pipeline), multi);
    for (KeepingSink &sink : g_sinks) {
        sink.pad = gst_pad_new("sink", GST_PAD_SINK);
        gst_pad_set_element_private(sink.pad, &sink);
        gst_pad_set_chain_function(sink.pad, keep);
        gst_pad_set_active(sink.pad, TRUE);
        GstPad *pad = gst_element_request_pad_simple(multi, "src_%u");
        if (pad == nullptr || gst_pad_link(pad, sink.pad) != GST_PAD_LINK_OK)
            return 4;
        gst_object_unref(pad);
    }
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
        return 5;
    const auto streaming = [] {
        return g_atomic_int_get(&g_sinks[0].buffers) >= 3 && g_atomic_int_get(&g_sinks[1].buffers) >= 3;
    };
    for (int i = 0; i < 3000 && !streaming(); ++i)
        g_usleep(10000);
    if (!streaming())
        return 6;
    norva_sim::SetFrameProductionHook(countFrame);
    // The messages the bus keeps hold their elements: a script's bus watch has taken them all.
    GstBus *bus = gst_element_get_bus(pipeline);
    gst_bus_set_flushing(bus, TRUE);
    gst_object_unref(bus);
    gst_object_unref(pipeline);
    // A script's interpreter ends after it dropped its objects, not at once: what still streams runs meanwhile, here
    // for three more frames of the device (none once every pad stopped).
    for (int i = 0; i < 100 && g_atomic_int_get(&g_framesMade) < 3; ++i)
        g_usleep(10000);
    std::exit(status);
}

} // namespace

int main(int argc, char **argv) {
    const char *mode = argc == 5 ? argv[4] : "";
    const bool multi = std::strncmp(mode, "multi-", 6) == 0;
    if (argc != 4 && !(argc == 5 && (std::strcmp(mode, "hold") == 0 || multi)))
        return 2;
    const bool hold = argc == 5 && !multi;
    if (hold) {
        std::atexit(releaseHeldFrame);
        norva_sim::SetFrameProductionHook(holdFirstFrame);
    }
    gst_init(&argc, &argv);
    gst_plugin_norvasrc_register();
    if (multi)
        return dropPlayingPipeline(argv[1], argv[2], std::atoi(argv[3]), std::strcmp(mode, "multi-dmabuf") == 0);
    GstElement *src = gst_element_factory_make("norvasrc", nullptr);
    if (src == nullptr)
        return 3;
    g_object_set(src, "sensor", argv[1], "setup-file", argv[2], nullptr);
    GstPad *sink = gst_pad_new("sink", GST_PAD_SINK);
    gst_pad_set_chain_function(sink, drop);
    gst_pad_set_active(sink, TRUE);
    GstPad *pad = gst_element_get_static_pad(src, "src");
    if (gst_pad_link(pad, sink) != GST_PAD_LINK_OK)
        return 4;
    if (gst_element_set_state(src, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
        return 5;
    if (hold) {
        g_mutex_lock(&g_holdLock);
        waitForHold(kHeld, g_get_monotonic_time() + kHoldBound);
        const bool held = g_hold == kHeld;
        g_mutex_unlock(&g_holdLock);
        if (!held)
            return 6;
        std::exit(std::atoi(argv[3]));
    }
    for (int i = 0; i < 3000 && g_atomic_int_get(&g_buffers) < 3; ++i)
        g_usleep(10000);
    if (g_atomic_int_get(&g_buffers) < 3)
        return 6;
    std::exit(std::atoi(argv[3]));
}
