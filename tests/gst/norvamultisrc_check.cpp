// norvamultisrc and the proxy source on the data generator of the simulated platform: the bin's surface against
// norvasrc's own (properties, pad properties, signals), request pads and the elements behind them, property and
// signal forwarding, then several branches of one capture: equal frames on every pad, one pad unlocked, stopped
// or released while the others stream, the slave context chosen through a pad, and shared memory kept read-only.
// The capture context comes before the check library, whose fail() macro would rename std::ios::fail.
#include "ispc/ControlAE.h"
#include "testcontext.h"

#include "answered_latency.h"
#include "branch_frames.h"
#include "handed_record.h"
#include "norvasrc_workspace.h"
#include "paced_frames.h"
#include "stderr_of.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gst/allocators/gstdmabuf.h>
#include <gst/check/gstharness.h>

#include "gstnorvameta.h"
#include "support/hang_watchdog.h"
#include "gstnorvamultisrc.h"
#include "gstnorvamultisrcpad.h"
#include "gstnorvaproxysrc.h"
#include "ci/ci_ioctrl.h"
#include "gstnorvasrc.h"
#include "platform/sim_capture.h"
#include "platform/sim_isp.h"
#include "platform/sim_dmabuf.h"
#include "platform/sim_pipeline.h"
#include "platform/sim_platform.h"
#include "support/sim_pipeline_of.h"

extern "C" void gst_plugin_norvasrc_register(void);

using namespace norvasrc_test;

namespace {

/** The properties of a class that are not those of its GStreamer base (GstBaseSrc or GstBin). */
std::vector<GParamSpec *> ownProperties(GType type, GType base) {
    GObjectClass *klass = static_cast<GObjectClass *>(g_type_class_ref(type));
    GObjectClass *baseClass = static_cast<GObjectClass *>(g_type_class_ref(base));
    guint n = 0;
    GParamSpec **all = g_object_class_list_properties(klass, &n);
    std::vector<GParamSpec *> own;
    for (guint i = 0; i < n; ++i) {
        if (g_object_class_find_property(baseClass, all[i]->name) == nullptr)
            own.push_back(all[i]);
    }
    g_free(all);
    g_type_class_unref(baseClass);
    g_type_class_unref(klass);
    return own;
}

/** Fails unless two property definitions agree in type, flags, texts and default. */
void checkSameProperty(const GParamSpec *a, const GParamSpec *b) {
    fail_unless(G_PARAM_SPEC_TYPE(a) == G_PARAM_SPEC_TYPE(b), "%s: property type", a->name);
    fail_unless(a->value_type == b->value_type, "%s: value type", a->name);
    const guint flagMask = ~static_cast<guint>(G_PARAM_STATIC_STRINGS);
    fail_unless((a->flags & flagMask) == (b->flags & flagMask), "%s: flags %x and %x", a->name, a->flags, b->flags);
    fail_unless_equals_string(g_param_spec_get_nick(const_cast<GParamSpec *>(a)),
                              g_param_spec_get_nick(const_cast<GParamSpec *>(b)));
    fail_unless_equals_string(g_param_spec_get_blurb(const_cast<GParamSpec *>(a)),
                              g_param_spec_get_blurb(const_cast<GParamSpec *>(b)));
    fail_unless(g_param_values_cmp(const_cast<GParamSpec *>(a),
                                   g_param_spec_get_default_value(const_cast<GParamSpec *>(a)),
                                   g_param_spec_get_default_value(const_cast<GParamSpec *>(b))) == 0,
                "%s: default", a->name);
}

/** Name, flags, return and parameter types of every signal of a type, sorted by name. */
std::set<std::string> signalsOf(GType type) {
    guint n = 0;
    guint *ids = g_signal_list_ids(type, &n);
    std::set<std::string> out;
    for (guint i = 0; i < n; ++i) {
        GSignalQuery q;
        g_signal_query(ids[i], &q);
        std::string text =
            std::string(q.signal_name) + " " + std::to_string(q.signal_flags) + " " + g_type_name(q.return_type);
        for (guint p = 0; p < q.n_params; ++p)
            text += std::string(" ") + g_type_name(q.param_types[p]);
        out.insert(text);
    }
    g_free(ids);
    return out;
}

} // namespace

// The bin offers norvasrc's properties (the 54 element properties forwarded, the seven pad properties read from
// the internal source) with the same definitions, and the same six signals; its pads offer the pad properties,
// "context" and "current-context".
GST_START_TEST(test_surface) {
    const std::vector<GParamSpec *> source = ownProperties(GST_TYPE_NORVASRC, GST_TYPE_BASE_SRC);
    const std::vector<GParamSpec *> multi = ownProperties(GST_TYPE_NORVAMULTISRC, GST_TYPE_BIN);
    fail_unless_equals_int(source.size(), 61);
    fail_unless_equals_int(multi.size(), 61);
    GObjectClass *multiClass = static_cast<GObjectClass *>(g_type_class_ref(GST_TYPE_NORVAMULTISRC));
    GObjectClass *padClass = static_cast<GObjectClass *>(g_type_class_ref(GST_TYPE_NORVAMULTISRC_PAD));
    guint padProperties = 0;
    for (const GParamSpec *s : source) {
        const GParamSpec *m = g_object_class_find_property(multiClass, s->name);
        fail_unless(m != nullptr, "%s missing on the bin", s->name);
        checkSameProperty(m, s);
        const GParamSpec *p = g_object_class_find_property(padClass, s->name);
        const bool padProperty =
            s == g_object_interface_find_property(g_type_default_interface_peek(GST_TYPE_NORVASRC_PAD_PROPS), s->name);
        if (padProperty) {
            fail_unless(p != nullptr, "%s missing on the pads", s->name);
            checkSameProperty(p, s);
            ++padProperties;
        }
    }
    fail_unless_equals_int(padProperties, 7);
    const GParamSpec *context = g_object_class_find_property(padClass, "context");
    fail_unless(context != nullptr && context->value_type == G_TYPE_INT);
    fail_unless_equals_int(G_PARAM_SPEC_INT(context)->minimum, -1);
    fail_unless_equals_int(G_PARAM_SPEC_INT(context)->maximum, 1);
    fail_unless_equals_int(G_PARAM_SPEC_INT(context)->default_value, -1);
    fail_unless((context->flags & (GST_PARAM_MUTABLE_PLAYING | GST_PARAM_MUTABLE_PAUSED)) == 0);
    const GParamSpec *current = g_object_class_find_property(padClass, "current-context");
    fail_unless(current != nullptr && current->value_type == G_TYPE_UINT && !(current->flags & G_PARAM_WRITABLE));
    g_type_class_unref(padClass);
    g_type_class_unref(multiClass);

    fail_unless(signalsOf(GST_TYPE_NORVAMULTISRC) == signalsOf(GST_TYPE_NORVASRC));
    fail_unless_equals_int(signalsOf(GST_TYPE_NORVAMULTISRC).size(), 6);

    GstElementFactory *factory = gst_element_factory_find("norvamultisrc");
    fail_unless(factory != nullptr);
    fail_unless_equals_int(gst_plugin_feature_get_rank(GST_PLUGIN_FEATURE(factory)), GST_RANK_NONE);
    gst_object_unref(factory);
    fail_if(gst_element_factory_find("norvaproxysrc"));
}
GST_END_TEST;

namespace {

/** The name of the element behind a request pad. */
std::string elementBehind(GstPad *pad) {
    GstPad *target = gst_ghost_pad_get_target(GST_GHOST_PAD(pad));
    fail_unless(target != nullptr);
    GstElement *element = gst_pad_get_parent_element(target);
    std::string name = GST_OBJECT_NAME(element);
    gst_object_unref(element);
    gst_object_unref(target);
    return name;
}

gint intOf(GObject *object, const char *property) {
    gint v = 0;
    g_object_get(object, property, &v, nullptr);
    return v;
}

} // namespace

// Pads are numbered in request order whatever name is asked for; the first is served by the internal norvasrc,
// the others by proxies; the bin's children are its pads; the bin's buffer mode applies to pads requested later.
GST_START_TEST(test_request_pads) {
    GstElement *multi = gst_element_factory_make("norvamultisrc", "m");
    GstNorvasrc *internal = GST_NORVAMULTISRC(multi)->source;
    gst_util_set_object_arg(G_OBJECT(multi), "buf-mode", "copy");
    GstPad *pads[3] = {gst_element_request_pad_simple(multi, "src_%u"), gst_element_request_pad_simple(multi, "src_7"),
                       gst_element_request_pad_simple(multi, "src_%u")};
    const char *names[3][2] = {{"src_0", "norvasrc_0"}, {"src_1", "norvaproxysrc_1"}, {"src_2", "norvaproxysrc_2"}};
    for (int i = 0; i < 3; ++i) {
        fail_unless(pads[i] != nullptr && GST_IS_NORVAMULTISRC_PAD(pads[i]));
        fail_unless_equals_string(GST_OBJECT_NAME(pads[i]), names[i][0]);
        fail_unless(elementBehind(pads[i]) == names[i][1], "%s served by %s", names[i][0],
                    elementBehind(pads[i]).c_str());
        fail_unless_equals_int(intOf(G_OBJECT(pads[i]), "buf-mode"), GST_NORVASRC_BUFFER_MODE_COPY);
    }
    fail_unless(GST_OBJECT_PARENT(internal) == GST_OBJECT(multi));

    // Children: the pads, reachable by their names and paths.
    GstChildProxy *children = GST_CHILD_PROXY(multi);
    fail_unless_equals_int(gst_child_proxy_get_children_count(children), 3);
    GObject *second = gst_child_proxy_get_child_by_index(children, 1);
    fail_unless(second == G_OBJECT(pads[1]));
    g_object_unref(second);
    fail_unless(gst_child_proxy_get_child_by_name(children, "norvasrc_0") == nullptr);
    GValue one = G_VALUE_INIT;
    g_value_init(&one, G_TYPE_INT);
    g_value_set_int(&one, 1);
    gst_child_proxy_set_property(children, "src_1::context", &one);
    fail_unless_equals_int(intOf(G_OBJECT(pads[1]), "context"), 1);
    fail_unless_equals_int(intOf(G_OBJECT(pads[0]), "context"), -1);
    guint current = 7;
    g_object_get(pads[1], "current-context", &current, nullptr);
    fail_unless_equals_int(current, 0);

    // The bin's mode no longer reaches existing pads; a pad's mode reaches its element.
    gst_util_set_object_arg(G_OBJECT(multi), "buf-mode", "event");
    fail_unless_equals_int(intOf(G_OBJECT(pads[2]), "buf-mode"), GST_NORVASRC_BUFFER_MODE_COPY);
    gst_util_set_object_arg(G_OBJECT(pads[2]), "buf-mode", "query");
    GstElement *proxy = gst_bin_get_by_name(GST_BIN(multi), "norvaproxysrc_2");
    fail_unless_equals_int(intOf(G_OBJECT(proxy), "buf-mode"), GST_NORVASRC_BUFFER_MODE_QUERY);
    guint width = 0;
    g_object_get(pads[2], "bounds-width", &width, nullptr);
    fail_unless_equals_int(width, G_MAXUINT);
    gst_object_unref(proxy);

    // Released pads take their elements along; once every pad is gone the internal source serves the next one.
    for (GstPad *pad : pads) {
        gst_element_release_request_pad(multi, pad);
        gst_object_unref(pad);
    }
    fail_unless(GST_OBJECT_PARENT(internal) == nullptr);
    fail_unless_equals_int(GST_BIN(multi)->numchildren, 0);
    GstPad *again = gst_element_request_pad_simple(multi, "src_%u");
    fail_unless_equals_string(GST_OBJECT_NAME(again), "src_3");
    fail_unless(elementBehind(again) == "norvasrc_3");
    gst_element_release_request_pad(multi, again);
    gst_object_unref(again);
    gst_object_unref(multi);
}
GST_END_TEST;

namespace {

/** Values noted on whichever thread made them, read on the test's. */
template <class T> struct Noted {
    GMutex lock;
    std::vector<T> values;
    Noted() { g_mutex_init(&lock); }
    ~Noted() { g_mutex_clear(&lock); }
    void add(T value) {
        g_mutex_lock(&lock);
        values.push_back(value);
        g_mutex_unlock(&lock);
    }
    std::vector<T> received() {
        g_mutex_lock(&lock);
        const std::vector<T> copy = values;
        g_mutex_unlock(&lock);
        return copy;
    }
};

/** The values of the "image-ready" signals received. */
using ImageReady = Noted<gboolean>;

void countImageReady(GstElement *, gboolean saved, gpointer data) { static_cast<ImageReady *>(data)->add(saved); }

} // namespace

// Properties set on the bin are the internal source's, with its own state rules; signals emitted on the bin reach
// it, and its "image-ready" comes back on the bin.
GST_START_TEST(test_forwarding) {
    GstElement *multi = gst_element_factory_make("norvamultisrc", nullptr);
    GstElement *internal = GST_ELEMENT(GST_NORVAMULTISRC(multi)->source);
    g_object_set(multi, "sensor", "DOR Idazida", "alloc-buffers", 5u, "setup-file-ctx1", "b.txt", nullptr);
    gchar *sensor = nullptr, *setup = nullptr;
    guint buffers = 0;
    g_object_get(internal, "sensor", &sensor, "alloc-buffers", &buffers, "setup-file-ctx1", &setup, nullptr);
    fail_unless_equals_string(sensor, "DOR Idazida");
    fail_unless_equals_string(setup, "b.txt");
    fail_unless_equals_int(buffers, 5);
    g_free(sensor);
    g_free(setup);
    g_object_set(internal, "brightness", 0.25f, nullptr);
    gfloat brightness = 0;
    g_object_get(multi, "brightness", &brightness, nullptr);
    fail_unless(brightness == 0.25f);

    gboolean accepted = TRUE;
    g_signal_emit_by_name(multi, "set-fvalue-window", 0.5f, 0.5f, 0.5f, -0.5f, &accepted); // left equals right
    fail_if(accepted);
    g_signal_emit_by_name(multi, "set-fvalue-window", -0.5f, 0.75f, 0.25f, -0.125f, &accepted);
    fail_unless(accepted);
    const NorvasrcState *state = GST_NORVASRC(internal)->state;
    fail_unless(state->props.focus_window[0] == -0.125f && state->props.focus_window[3] == 0.75f);
    g_signal_emit_by_name(multi, "set-exposure-auto-time-range", 20000u, 100u);
    g_signal_emit_by_name(multi, "set-exposure-auto-gain-range", 24.0f, 6.0f);
    fail_unless(state->props.exposure_auto_min_time == 100 && state->props.exposure_auto_max_time == 20000);
    fail_unless(state->props.exposure_auto_min_gain == 6.0f && state->props.exposure_auto_max_gain == 24.0f);
    g_signal_emit_by_name(multi, "take-nrv-image", "f.yuv", "YUV", 1u);
    fail_unless(state->save_pending && state->save_context == 1);
    fail_unless_equals_string(state->save_file, "f.yuv");

    Handed<ImageReady> ready;
    ready.connect(multi, "image-ready", G_CALLBACK(countImageReady));
    g_signal_emit_by_name(internal, "image-ready", TRUE);
    fail_unless(ready->received() == std::vector<gboolean>{TRUE});
    gst_object_unref(multi);
}
GST_END_TEST;

namespace {

/** A harness on a new request pad of `multi`, with sink caps; the element stays with the caller. */
GstHarness *branch(GstElement *multi, const char *caps) {
    GstHarness *h = gst_harness_new_with_element(multi, nullptr, "src_%u");
    gst_harness_set_sink_caps_str(h, caps);
    gst_harness_use_systemclock(h);
    return h;
}

/**
 * The first frame both harnesses receive: a pad receives the frames captured while it streams. Until both have
 * a frame, the one that has is drained to its newest: a harness keeps every buffer it is given, and a branch that
 * held every capture buffer would leave none for the other pad's first frame.
 */
guint64 firstCommonFrame(GstHarness *a, GstHarness *b) {
    guint64 first[2] = {0, 0};
    bool got[2] = {false, false};
    GstHarness *hs[2] = {a, b};
    for (int wait = 0; wait < 3000 && !(got[0] && got[1]); ++wait) { // 30 s
        for (int i = 0; i < 2; ++i) {
            if (got[i] && got[1 - i])
                continue;
            GstBuffer *buffer = nullptr;
            while ((buffer = gst_harness_try_pull(hs[i])) != nullptr) {
                first[i] = GST_BUFFER_OFFSET(buffer);
                got[i] = true;
                gst_buffer_unref(buffer);
                if (!got[1 - i])
                    continue; // keep draining while the other waits
                break;
            }
        }
        if (!(got[0] && got[1]))
            g_usleep(10000);
    }
    fail_unless(got[0] && got[1], "no frame on %s", got[0] ? "the second pad" : "the first pad");
    // The one behind catches up; on its way it may lose a frame the other has taken (branch_frames.h).
    while (first[0] != first[1]) {
        const int behind = first[0] < first[1] ? 0 : 1;
        GstBuffer *buffer = pullWithin(hs[behind], 30);
        fail_unless(buffer != nullptr);
        first[behind] = GST_BUFFER_OFFSET(buffer);
        gst_buffer_unref(buffer);
    }
    return first[0];
}

/**
 * Parameters for a slave context (context 1) on the main context's data-generator sensor, with the workspace's setup
 * file or `setup`; `extra` adds more.
 */
void writeSlaveParams(Workspace &ws, const std::string &extra = "", const std::string &setup = "") {
    ws.writeParams("-CT1_setupFile " + (setup.empty() ? ws.setup : setup) + " -CT1_imager 0 " + extra +
                   "-sensorNumber 2 -CT0_sensor DOR -CT0_sensorMode 0 -CT1_sensor DOR -CT1_sensorMode 0");
}

GstElement *makeMulti(GstBus **bus) {
    GstElement *multi = gst_element_factory_make("norvamultisrc", nullptr);
    *bus = gst_bus_new();
    gst_element_set_bus(multi, *bus);
    g_object_set(multi, "sensor", kDataGenerator, "use-dmabuf", FALSE, "alloc-buffers", 8u, nullptr);
    return multi;
}

void dropMulti(GstElement *multi, GstBus *bus) {
    gst_element_set_state(multi, GST_STATE_NULL);
    gst_element_set_bus(multi, nullptr);
    gst_object_unref(bus);
    gst_object_unref(multi);
}

NorvasrcState *internalState(GstElement *multi) { return GST_NORVAMULTISRC(multi)->source->state; }

/**
 * Frames at a camera's pace: 20 a second; 10 under ThreadSanitizer, where every thread runs several times slower,
 * and so does the camera here.
 */
void atCameraPace() {
#ifdef NORVA_TSAN
    norva_sim::SetPacedFrameRate(10.0);
#else
    norva_sim::SetPacedFrameRate(20.0);
#endif
}

/** The element behind a request pad (a new reference). */
GstElement *elementOfPad(GstElement *multi, const char *pad) {
    GstPad *p = gst_element_get_static_pad(multi, pad);
    GstPad *target = gst_ghost_pad_get_target(GST_GHOST_PAD(p));
    GstElement *element = gst_pad_get_parent_element(target);
    gst_object_unref(target);
    gst_object_unref(p);
    return element;
}

} // namespace

// A norvasrc and a proxy of it, each behind its own harness: both pads receive the same frames, with the same
// offsets (one that falls behind may lose a frame, branch_frames.h); "fnum-status" sent up the proxy's branch
// reaches the exposure control; the proxy's buffer mode changes while playing; unlocking the proxy flushes that pad
// only; stopping it leaves capture running.
GST_START_TEST(test_proxy_beside_source) {
    Workspace ws;
    GstBus *bus = nullptr;
    GstElement *src = makeSource(&bus);
    g_object_set(src, "use-dmabuf", FALSE, "alloc-buffers", 8u, nullptr);
    GstElement *proxy = GST_ELEMENT(g_object_new(GST_TYPE_NORVAPROXYSRC, nullptr));
    gst_norvaproxysrc_set_source(GST_NORVAPROXYSRC(proxy), GST_NORVASRC(src));
    GstHarness *h0 = gst_harness_new_with_element(src, nullptr, "src");
    GstHarness *h1 = gst_harness_new_with_element(proxy, nullptr, "src");
    for (GstHarness *h : {h0, h1}) {
        gst_harness_set_sink_caps_str(h, "video/x-raw, format=NV12, width=320, height=240");
        gst_harness_use_systemclock(h);
    }
    gst_harness_play(h0);
    gst_buffer_unref(gst_harness_pull(h0));
    gst_harness_play(h1);
    BranchPair pair(h0, h1, firstCommonFrame(h0, h1));
    for (int i = 0; i < 5; ++i)
        pair.next();

    // The iris status reaches the source's exposure control through the proxy's branch too.
    fail_unless(gst_harness_push_upstream_event(
        h1, gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM,
                                 gst_structure_new("fnum-status", "position", G_TYPE_DOUBLE, 4.0, nullptr))));
    // Read under the locks the streaming thread updates the exposure control under.
    gst_norvasrc_lock_contexts(GST_NORVASRC(src));
    const ISPC::ControlAE *ae = dynamic_cast<ISPC::ControlAE *>(
        GST_NORVASRC(src)->state->main_context->pCamera->getControlModule(ISPC::CTRL_AE));
    const double current = ae != nullptr ? ae->getFNumberStatus().current : 0.0;
    gst_norvasrc_unlock_contexts(GST_NORVASRC(src));
    fail_unless(ae != nullptr && current == 4.0);

    gst_util_set_object_arg(G_OBJECT(proxy), "buf-mode", "copy");
    fail_unless_equals_int(intOf(G_OBJECT(proxy), "buf-mode"), GST_NORVASRC_BUFFER_MODE_COPY);
    for (int i = 0; i < 3; ++i)
        pair.next();

    // The proxy's pad alone is flushing: its source keeps serving its own pad.
    fail_unless(GST_BASE_SRC_GET_CLASS(proxy)->unlock(GST_BASE_SRC(proxy)));
    GstBuffer *none = nullptr;
    fail_unless_equals_int(gst_norvasrc_get_buffer(GST_NORVASRC(src), proxy, &none), GST_FLOW_FLUSHING);
    fail_unless(none == nullptr);
    for (int i = 0; i < 3; ++i)
        gst_buffer_unref(gst_harness_pull(h0));
    fail_unless(GST_BASE_SRC_GET_CLASS(proxy)->unlock_stop(GST_BASE_SRC(proxy)));
    NORVA_FAIL_IF_ERROR(bus);

    // Stopping the proxy leaves capture running for the source's pad.
    gst_harness_teardown(h1);
    for (int i = 0; i < 3; ++i)
        gst_buffer_unref(gst_harness_pull(h0));
    NORVA_FAIL_IF_ERROR(bus);
    gst_harness_teardown(h0);
    gst_element_set_bus(src, nullptr);
    gst_object_unref(bus);
    gst_object_unref(src);
    gst_object_unref(proxy);
}
GST_END_TEST;

// Two branches of norvamultisrc, the second on context 1: both receive the same frames; the slave context exists
// and the pad reports it; stopping one branch keeps capture for the other; stopping the last stops both
// contexts and, with no capture buffer held downstream, destroys the slave.
/**
 * Two branches of `multi` playing, the second on context 1 (the slave's, of another size): `*h0`, `*h1`. Returns the
 * second's pad (the caller's reference).
 */
GstPad *playTwoContexts(GstElement *multi, GstHarness **h0, GstHarness **h1) {
    *h0 = branch(multi, "video/x-raw, format=NV12, width=320, height=240");
    *h1 = branch(multi, "video/x-raw, format=NV12, width=160, height=120");
    GstPad *pad1 = gst_element_get_static_pad(multi, "src_1");
    g_object_set(pad1, "context", 1, nullptr);
    gst_harness_play(*h0);
    gst_harness_play(*h1);
    return pad1;
}

// Paused, two contexts on the data generator cost the device nothing per frame slot, however fast the pace: the
// device's thread sleeps until the element plays again (a wake or two as it goes to sleep, never one a slot).
GST_START_TEST(test_paused_contexts_leave_the_device_asleep) {
    const double kRates[] = {100.0, 1000.0};
    const double rate = kRates[__i__];
    HangWatchdog watchdog;
    watchdog.arm(60, "two contexts playing");
    Workspace ws;
    writeSlaveParams(ws);
    norva_sim::SetPacedFrameRate(rate);
    GstBus *bus = nullptr;
    GstElement *multi = makeMulti(&bus);
    GstHarness *h0 = nullptr, *h1 = nullptr;
    gst_object_unref(playTwoContexts(multi, &h0, &h1));
    firstCommonFrame(h0, h1);
    watchdog.arm(60, "PAUSED");
    fail_unless(gst_element_set_state(multi, GST_STATE_PAUSED) != GST_STATE_CHANGE_FAILURE);
    g_usleep(200000); // the fetches in progress end with the frames they waited for
    const guint64 before = norva_sim::GetCaptureCounters().deviceThreadWakeups;
    g_usleep(500000); // 50 or 500 slots
    const guint64 wakeups = norva_sim::GetCaptureCounters().deviceThreadWakeups - before;
    fail_unless(wakeups <= 4, "%g frames a second: the paused device woke %" G_GUINT64_FORMAT " times", rate, wakeups);
    watchdog.arm(60, "NULL");
    gst_element_set_state(multi, GST_STATE_NULL);
    NORVA_FAIL_IF_ERROR(bus);
    gst_harness_teardown(h1);
    gst_harness_teardown(h0);
    dropMulti(multi, bus);
    norva_sim::SetPacedFrameRate(0);
}
GST_END_TEST;

GST_START_TEST(test_two_contexts) {
    Workspace ws;
    writeSlaveParams(ws);
    GstBus *bus = nullptr;
    GstElement *multi = makeMulti(&bus);
    // Copies downstream: no capture buffer is held there when the last pad stops.
    gst_util_set_object_arg(G_OBJECT(multi), "buf-mode", "copy");
    GstHarness *h0 = nullptr, *h1 = nullptr;
    GstPad *pad1 = playTwoContexts(multi, &h0, &h1);
    BranchPair pair(h0, h1, firstCommonFrame(h0, h1));
    for (int i = 0; i < 5; ++i)
        pair.next();
    guint current = 0;
    g_object_get(pad1, "current-context", &current, nullptr);
    fail_unless_equals_int(current, 1);
    NorvasrcState *state = internalState(multi);
    fail_unless(state->slave_context != nullptr);

    // A request on the bin for context 1 saves the slave context's frame; "image-ready" comes back on the bin.
    Handed<ImageReady> ready;
    ready.connect(multi, "image-ready", G_CALLBACK(countImageReady));
    const std::string path = ws.dir + "/slave.yuv";
    g_signal_emit_by_name(multi, "take-nrv-image", path.c_str(), "YUV", 1u);
    // A frame fetched after the request serves it; the frames already on their way downstream come first.
    const gint64 deadline = g_get_monotonic_time() + 30 * G_TIME_SPAN_SECOND;
    while (ready->received().empty()) {
        fail_unless(g_get_monotonic_time() < deadline, "no \"image-ready\" within 30 s");
        pair.next();
    }
    fail_unless(ready->received() == std::vector<gboolean>{TRUE});
    GStatBuf st;
    fail_unless(g_stat(path.c_str(), &st) == 0);
    fail_unless_equals_int(st.st_size, 160 * 120 * 3 / 2);
    g_remove(path.c_str());

    GstElement *proxy = elementOfPad(multi, "src_1");
    GstPad *proxyPad = gst_element_get_static_pad(proxy, "src");
    fail_unless(gst_pad_set_active(proxyPad, FALSE));
    for (int i = 0; i < 3; ++i)
        gst_buffer_unref(gst_harness_pull(h0));
    GstPad *ownPad = gst_element_get_static_pad(GST_ELEMENT(GST_NORVAMULTISRC(multi)->source), "src");
    fail_unless(gst_pad_set_active(ownPad, FALSE));
    GST_OBJECT_LOCK(GST_NORVAMULTISRC(multi)->source);
    fail_unless(state->slave_context == nullptr, "the slave context outlived the last stop");
    fail_unless(state->main_context == nullptr || state->main_context->pCamera->state != ISPC::Camera::CAM_CAPTURING);
    GST_OBJECT_UNLOCK(GST_NORVAMULTISRC(multi)->source);
    NORVA_FAIL_IF_ERROR(bus);
    gst_object_unref(ownPad);
    gst_object_unref(proxyPad);
    gst_object_unref(proxy);
    gst_object_unref(pad1);
    gst_harness_teardown(h1);
    gst_harness_teardown(h0);
    dropMulti(multi, bus);
}
GST_END_TEST;

/** Mean of the luma plane of an NV12 buffer of width × height, 0 to 255. */
double meanLuma(GstBuffer *buffer, unsigned width, unsigned height) {
    GstMapInfo map;
    fail_unless(gst_buffer_map(buffer, &map, GST_MAP_READ));
    fail_unless(map.size >= gsize(width) * height);
    guint64 sum = 0;
    for (gsize i = 0; i < gsize(width) * height; ++i)
        sum += map.data[i];
    gst_buffer_unmap(buffer, &map);
    return double(sum) / (double(width) * height);
}

/** The white-balance gains (R, Gr, Gb, B) the device last applied to the pipeline of a capture context. */
std::vector<int> lastWhiteBalanceGains(int context) {
    const int id = norva_test::DevicePipelineOfContext(context);
    fail_unless(id > 0, "no device pipeline for context %d", context);
    const std::vector<norva_sim::SimConfigRecord> trace = norva_sim::SimPipelineConfigTrace(id);
    fail_unless(!trace.empty());
    const CI_MODULE_WBC &wb = trace.back().decoded.sWhiteBalance;
    return {int(wb.aGain[0]), int(wb.aGain[1]), int(wb.aGain[2]), int(wb.aGain[3])};
}

// The slave context on the main context's sensor, at a fixed exposure and fixed white-balance gains set on the
// bin: the same still scene comes out equally bright on both branches once the slave's first shots are through,
// and the device applied the main context's gains to both pipelines.
GST_START_TEST(test_slave_brightness_follows_main) {
    Workspace ws;
    writeSlaveParams(ws, "-CT1_nBuffers 4 -CT1_nPreenqBuffers 1 ");
    GstBus *bus = nullptr;
    GstElement *multi = makeMulti(&bus);
    g_object_set(multi, "exposure-auto", FALSE, "exposure-time", 15000u, "awb-enable", FALSE, "red-balance", 1.5f,
                 "blue-balance", 0.75f, nullptr);
    GstHarness *h0 = branch(multi, "video/x-raw, format=NV12, width=320, height=240");
    GstHarness *h1 = branch(multi, "video/x-raw, format=NV12, width=320, height=240");
    GstPad *pad1 = gst_element_get_static_pad(multi, "src_1");
    g_object_set(pad1, "context", 1, nullptr);
    gst_harness_play(h0);
    gst_harness_play(h1);
    const guint64 start = firstCommonFrame(h0, h1);
    BranchPair pair(h0, h1, start);
    for (int i = 0; i < 9; ++i) {
        double luma[2] = {0, 0};
        const guint64 frame = pair.next([&](int p, GstBuffer *b) { luma[p] = meanLuma(b, 320, 240); });
        const double mainLuma = luma[0], slaveLuma = luma[1];
        const int n = int(frame - start);
        fail_unless(mainLuma > 16.0, "frame %d: main branch dark (%.1f)", n, mainLuma);
        // The slave's table follows the sensor as the main's does, from its first shot on.
        fail_unless(std::fabs(mainLuma - slaveLuma) <= 0.05 * mainLuma, "frame %d: main %.1f, slave %.1f", n, mainLuma,
                    slaveLuma);
    }
    // Bayer order R, Gr, Gb, B: red above green, blue below it, the same on the slave's pipeline.
    const std::vector<int> mainGains = lastWhiteBalanceGains(0), slaveGains = lastWhiteBalanceGains(1);
    fail_unless(mainGains[0] > mainGains[1] && mainGains[3] < mainGains[1], "main gains %d %d %d %d", mainGains[0],
                mainGains[1], mainGains[2], mainGains[3]);
    fail_unless(slaveGains == mainGains, "slave gains %d %d %d %d", slaveGains[0], slaveGains[1], slaveGains[2],
                slaveGains[3]);
    NORVA_FAIL_IF_ERROR(bus);
    gst_object_unref(pad1);
    gst_harness_teardown(h1);
    gst_harness_teardown(h0);
    dropMulti(multi, bus);
}
GST_END_TEST;

/** The slave context's exposure: set by hand before the start, or auto exposure climbing from its start-up one. */
struct SlaveExposureRow {
    const char *name;
    guint exposureUs; /**< by hand; 0: auto exposure towards kSlaveAutoLevel */
};
const SlaveExposureRow kSlaveExposure[] = {{"8 ms by hand", 8000}, {"auto exposure", 0}};
/** The slave's frames checked from its first: those of its start-up, and auto exposure's steps. */
constexpr guint kSlaveFrames = 10;
/** Auto exposure's target: far above the scene at the start-up exposure, so that it climbs in steps. */
constexpr double kSlaveAutoLevel = 0.6;
/** Two pictures of one exposure differ by less than this (0 to 255): the scene's two frames, the rounding. */
constexpr double kSameSlavePicture = 3.0;

/** The exposure meta of a buffer, microseconds; 0 without one. */
guint64 exposureMetaUs(GstBuffer *buffer) {
    const auto *e = reinterpret_cast<const GstNorvaExposureMeta *>(
        gst_buffer_get_meta(buffer, gst_norva_exposure_meta_api_get_type()));
    return e != nullptr ? e->exposure : 0;
}

// The slave context on the main context's data generator imitates the exposure its frames' meta names, from its
// first frame on: an exposure set before the start is in force for the slave's first frame, and under auto exposure
// the slave's picture changes on the frame whose meta does. Frames of one meta look alike, and a longer exposure
// shows a brighter picture.
GST_START_TEST(test_slave_meta_is_its_picture) {
    const SlaveExposureRow &row = kSlaveExposure[__i__];
    HangWatchdog watchdog;
    watchdog.arm(120, "the slave's frames");
    Workspace ws;
    writeSlaveParams(ws);
    GstBus *bus = nullptr;
    GstElement *multi = makeMulti(&bus);
    // Copies downstream: the main branch, never pulled, holds no capture buffer. No white balance moves the pictures.
    gst_util_set_object_arg(G_OBJECT(multi), "buf-mode", "copy");
    g_object_set(multi, "awb-enable", FALSE, nullptr);
    if (row.exposureUs != 0)
        g_object_set(multi, "exposure-auto", FALSE, "exposure-time", row.exposureUs, nullptr);
    else
        g_object_set(multi, "exposure-auto", TRUE, "exposure-auto-level", kSlaveAutoLevel, nullptr);
    GstHarness *h0 = nullptr, *h1 = nullptr;
    GstPad *pad1 = playTwoContexts(multi, &h0, &h1);
    std::vector<guint64> meta;
    std::vector<double> luma;
    for (guint i = 0; i < kSlaveFrames; i++) {
        GstBuffer *buffer = pullWithin(h1, 30);
        fail_unless(buffer != nullptr, "%s: no frame %u on the slave's branch", row.name, i);
        meta.push_back(exposureMetaUs(buffer));
        luma.push_back(meanLuma(buffer, 160, 120));
        gst_buffer_unref(buffer);
    }
    watchdog.arm(60, "NULL");
    gst_element_set_state(multi, GST_STATE_NULL);
    NORVA_FAIL_IF_ERROR(bus);
    gst_object_unref(pad1);
    gst_harness_teardown(h1);
    gst_harness_teardown(h0);
    dropMulti(multi, bus);
    std::string text;
    for (size_t i = 0; i < meta.size(); i++)
        text += "\n  frame " + std::to_string(i) + ": " + std::to_string(meta[i]) + " us, picture " +
                std::to_string(luma[i]);
    guint steps = 0;
    for (size_t i = 0; i < meta.size(); i++) {
        fail_unless(meta[i] != 0, "%s: slave frame %zu without its exposure meta", row.name, i);
        if (row.exposureUs != 0)
            fail_unless(meta[i] == meta.front(), "%s: the exposure set moved:%s", row.name, text.c_str());
        for (size_t j = 0; j < i; j++) {
            if (meta[i] == meta[j])
                fail_unless(std::fabs(luma[i] - luma[j]) < kSameSlavePicture,
                            "%s: slave frames %zu and %zu of one meta look different:%s", row.name, j, i, text.c_str());
            else if (std::max(meta[i], meta[j]) > std::min(meta[i], meta[j]) * 1.1)
                fail_unless((luma[i] > luma[j]) == (meta[i] > meta[j]),
                            "%s: slave frames %zu and %zu: the longer exposure is not the brighter picture:%s",
                            row.name, j, i, text.c_str());
        }
        steps += i > 0 && meta[i] != meta[i - 1] ? 1 : 0;
    }
    if (row.exposureUs == 0)
        fail_unless(steps > 0, "%s: auto exposure made no step:%s", row.name, text.c_str());
}
GST_END_TEST;

// A pad asking for a context the parameter set does not set up: its negotiation fails with an error naming the
// context and leaves no half-built slave context behind; the first pad streams on and the bin stops cleanly.
GST_START_TEST(test_slave_context_fails) {
    Workspace ws; // context 0 only
    GstBus *bus = nullptr;
    GstElement *multi = makeMulti(&bus);
    gst_util_set_object_arg(G_OBJECT(multi), "buf-mode", "copy");
    GstHarness *h0 = branch(multi, "video/x-raw, format=NV12, width=320, height=240");
    GstHarness *h1 = branch(multi, "video/x-raw, format=NV12, width=160, height=120");
    GstPad *pad1 = gst_element_get_static_pad(multi, "src_1");
    g_object_set(pad1, "context", 1, nullptr);
    // One state change plays the bin and both pads. Not gst_harness_play: once a child has posted an error, a bin
    // answers FAILURE to the state query that follows its change, and context 1's error may come right after it.
    fail_unless(gst_element_set_state(multi, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE);
    gst_buffer_unref(gst_harness_pull(h0));
    GstMessage *msg = gst_bus_timed_pop_filtered(bus, 10 * GST_SECOND, GST_MESSAGE_ERROR);
    fail_unless(msg != nullptr);
    GError *error = nullptr;
    gst_message_parse_error(msg, &error, nullptr);
    fail_unless(g_strrstr(error->message, "Cannot set up context 1.") != nullptr, "%s", error->message);
    g_error_free(error);
    gst_message_unref(msg);
    NorvasrcState *state = internalState(multi);
    GST_OBJECT_LOCK(GST_NORVAMULTISRC(multi)->source);
    fail_unless(state->slave_context == nullptr, "a slave context that failed to configure stayed");
    GST_OBJECT_UNLOCK(GST_NORVAMULTISRC(multi)->source);
    for (int i = 0; i < 3; ++i)
        gst_buffer_unref(gst_harness_pull(h0));
    gst_object_unref(pad1);
    gst_harness_teardown(h1);
    gst_harness_teardown(h0);
    dropMulti(multi, bus);
}
GST_END_TEST;

namespace {

/** A second branch the main context cannot serve beside the first, and what the library may log of it. */
struct SecondContextRow {
    const char *name;
    const char *setup1; /**< the setup file of context 1, or null for context 0 only */
    gint context;       /**< the second pad's "context" */
    const char *caps;   /**< what the second branch accepts */
    GstMessageType said;
    const char *logged; /**< a line the library logs of it, or null for no ERROR line at all */
};

const SecondContextRow kSecondContextRows[] = {
    // BGR comes from the display output alone, which streams the first branch's size: the free pad waits.
    {"a free pad waits, context 1 not set up", nullptr, -1, "video/x-raw, format=BGR, width=160, height=120",
     GST_MESSAGE_WARNING, nullptr},
    {"a pad asks for context 1, not set up", nullptr, 1, "video/x-raw, format=NV12, width=160, height=120",
     GST_MESSAGE_ERROR, nullptr},
    // Context 1 is set up, and fails as it comes up: the library says why, as it always did.
    {"a pad asks for context 1, whose setup file is missing", "/nonexistent/ctx1-setup.txt", 1,
     "video/x-raw, format=NV12, width=160, height=120", GST_MESSAGE_ERROR, "failed to parse parameter file"},
};

} // namespace

// A second branch the main context cannot serve beside the first, while the parameters set no context 1 up: the
// pad's element says so on the bus, a warning for a pad that may wait, an error for one that asked for context 1,
// and that is the one message: the library writes no ERROR line of a context nobody set up. A context 1 the
// parameters set up still logs its failures.
GST_START_TEST(test_second_context_refusal_said_once) {
    const SecondContextRow &row = kSecondContextRows[__i__];
    Workspace ws; // context 0 only
    if (row.setup1 != nullptr)
        writeSlaveParams(ws, "", row.setup1);
    HangWatchdog watchdog;
    watchdog.arm(60, std::string(row.name) + ": the second pad's setup");
    GstBus *bus = nullptr;
    GstElement *multi = makeMulti(&bus);
    GstHarness *h0 = branch(multi, "video/x-raw, format=BGR, width=320, height=240");
    GstHarness *h1 = branch(multi, row.caps);
    GstPad *pad1 = gst_element_get_static_pad(multi, "src_1");
    g_object_set(pad1, "context", row.context, nullptr);
    // The second branch starts once the first streams, so that the first holds the display output.
    GstElement *second = elementOfPad(multi, "src_1");
    gst_element_set_locked_state(second, TRUE);
    GstMessage *msg = nullptr;
    bool streamed = false, started = false;
    const std::string logged = stderrOf([&] {
        gst_harness_play(h0);
        GstBuffer *first = pullWithin(h0, 30);
        streamed = first != nullptr;
        if (first != nullptr)
            gst_buffer_unref(first);
        gst_element_set_locked_state(second, FALSE);
        started = gst_element_sync_state_with_parent(second) != FALSE;
        msg = gst_bus_timed_pop_filtered(bus, 30 * GST_SECOND,
                                         static_cast<GstMessageType>(GST_MESSAGE_WARNING | GST_MESSAGE_ERROR));
    });
    fail_unless(streamed, "%s: the first branch does not stream", row.name);
    fail_unless(started, "%s: the second branch does not start", row.name);
    fail_unless(msg != nullptr, "%s: nothing said the second pad could not be set up", row.name);
    GError *error = nullptr;
    if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_WARNING)
        gst_message_parse_warning(msg, &error, nullptr);
    else
        gst_message_parse_error(msg, &error, nullptr);
    const std::string text = error->message;
    g_error_free(error);
    fail_unless(GST_MESSAGE_TYPE(msg) == row.said, "%s: %s says %s", row.name, GST_MESSAGE_TYPE_NAME(msg),
                text.c_str());
    fail_unless(text.find("Cannot set up context 1.") != std::string::npos, "%s: %s", row.name, text.c_str());
    const std::string lines = errorLines(logged);
    if (row.logged == nullptr)
        fail_unless(lines.empty(), "%s: the library writes\n%s", row.name, lines.c_str());
    else
        fail_unless(lines.find(row.logged) != std::string::npos, "%s: the library writes\n%s", row.name, lines.c_str());
    // The first branch streams on.
    for (int i = 0; i < 2; ++i) {
        GstBuffer *buffer = pullWithin(h0, 30);
        fail_unless(buffer != nullptr, "%s: the first branch stopped", row.name);
        gst_buffer_unref(buffer);
    }
    watchdog.arm(60, std::string(row.name) + ": the stop");
    gst_object_unref(second);
    gst_object_unref(pad1);
    gst_harness_teardown(h1);
    gst_harness_teardown(h0);
    dropMulti(multi, bus);
    // Kept until the streaming threads have ended, so that its last reference goes here and not on the thread that
    // posted it.
    gst_message_unref(msg);
    watchdog.disarm();
}
GST_END_TEST;

namespace {

/** Holds a pad's negotiation at its caps query until the test lets it go on. */
struct QueryGate {
    GMutex lock;
    GCond changed;
    GThread *test = g_thread_self();
    bool inside = false;
    bool open = false;

    QueryGate() {
        g_mutex_init(&lock);
        g_cond_init(&changed);
    }
    ~QueryGate() {
        g_cond_clear(&changed);
        g_mutex_clear(&lock);
    }
    QueryGate(const QueryGate &) = delete;
    QueryGate &operator=(const QueryGate &) = delete;
};

GstPadProbeReturn holdCapsQuery(GstPad *, GstPadProbeInfo *info, gpointer data) {
    QueryGate *gate = static_cast<QueryGate *>(data);
    if (GST_QUERY_TYPE(GST_PAD_PROBE_INFO_QUERY(info)) != GST_QUERY_CAPS || g_thread_self() == gate->test)
        return GST_PAD_PROBE_OK;
    g_mutex_lock(&gate->lock);
    gate->inside = true;
    g_cond_broadcast(&gate->changed);
    while (!gate->open)
        g_cond_wait(&gate->changed, &gate->lock);
    g_mutex_unlock(&gate->lock);
    return GST_PAD_PROBE_REMOVE;
}

} // namespace

// A proxy pad whose negotiation fails posts its error, which takes the bin's lock, while the application holds
// the bin's lock and takes the proxy's (as the bin does when it adds or finds a child): neither waits for the
// other, and the error arrives once the bin's lock is free.
GST_START_TEST(test_failing_negotiation_leaves_the_proxy_unlocked) {
    Workspace ws; // context 0 only
    GstBus *bus = nullptr;
    GstElement *multi = makeMulti(&bus);
    gst_util_set_object_arg(G_OBJECT(multi), "buf-mode", "copy");
    GstHarness *h0 = branch(multi, "video/x-raw, format=NV12, width=320, height=240");
    GstHarness *h1 = branch(multi, "video/x-raw, format=NV12, width=160, height=120");
    GstPad *pad1 = gst_element_get_static_pad(multi, "src_1");
    g_object_set(pad1, "context", 1, nullptr);
    GstElement *proxy = elementOfPad(multi, "src_1");
    fail_unless(GST_IS_NORVAPROXYSRC(proxy));
    Handed<QueryGate> gate;
    gate.probe(h1->sinkpad, GST_PAD_PROBE_TYPE_QUERY_DOWNSTREAM, holdCapsQuery);
    gst_harness_play(h0); // the bin and both pads

    const gint64 deadline = g_get_monotonic_time() + 10 * G_TIME_SPAN_SECOND;
    g_mutex_lock(&gate->lock);
    while (!gate->inside && g_cond_wait_until(&gate->changed, &gate->lock, deadline)) {
    }
    const bool inside = gate->inside;
    g_mutex_unlock(&gate->lock);
    fail_unless(inside, "the proxy did not negotiate");

    // The bin's lock first, then the proxy's, while the proxy's thread goes on to post its error.
    GST_OBJECT_LOCK(multi);
    g_mutex_lock(&gate->lock);
    gate->open = true;
    g_cond_broadcast(&gate->changed);
    g_mutex_unlock(&gate->lock);
    bool taken = false;
    for (int i = 0; i < 3000 && !taken; ++i) { // 30 s
        taken = g_mutex_trylock(GST_OBJECT_GET_LOCK(proxy)) != FALSE;
        if (!taken)
            g_usleep(10000);
    }
    if (taken)
        GST_OBJECT_UNLOCK(proxy);
    GST_OBJECT_UNLOCK(multi);
    fail_unless(taken, "the proxy's lock stayed held while its thread waited for the bin's");

    // Kept until the streaming threads have ended, so that its last reference goes here and not on the thread that
    // posted it, whose hand-over through GStreamer's reference count ThreadSanitizer cannot see.
    GstMessage *msg = gst_bus_timed_pop_filtered(bus, 10 * GST_SECOND, GST_MESSAGE_ERROR);
    fail_unless(msg != nullptr);
    GError *error = nullptr;
    gst_message_parse_error(msg, &error, nullptr);
    fail_unless(g_strrstr(error->message, "Cannot set up context 1.") != nullptr, "%s", error->message);
    g_error_free(error);
    gst_object_unref(proxy);
    gst_object_unref(pad1);
    gst_harness_teardown(h1);
    gst_harness_teardown(h0);
    dropMulti(multi, bus);
    gst_message_unref(msg);
}
GST_END_TEST;

namespace {

/** The memory a capture's buffers come in: "use-dmabuf" and "use-mapped-dmabuf". */
struct MemoryKind {
    const char *name;
    gboolean dmabuf, mapped;
};
const MemoryKind kMemoryKinds[] = {
    {"system memory", FALSE, FALSE}, {"dmabuf", TRUE, FALSE}, {"mapped dmabuf", TRUE, TRUE}};

/** Pulls from both harnesses until each holds the same frame, and returns those two buffers. */
void samePair(GstHarness *a, GstHarness *b, GstBuffer **ba, GstBuffer **bb) {
    *ba = gst_harness_pull(a);
    *bb = gst_harness_pull(b);
    fail_unless(*ba != nullptr && *bb != nullptr);
    while (GST_BUFFER_OFFSET(*ba) != GST_BUFFER_OFFSET(*bb)) {
        GstBuffer **behind = GST_BUFFER_OFFSET(*ba) < GST_BUFFER_OFFSET(*bb) ? ba : bb;
        gst_buffer_unref(*behind);
        *behind = gst_harness_pull(behind == ba ? a : b);
        fail_unless(*behind != nullptr);
    }
}

} // namespace

// Two branches on the same context and format show the same capture buffer: the memory is read-only on both, so
// that an element writing in place on one branch works on a copy and the other branch's frame stays intact. Every
// memory kind: system memory over the capture buffer, the descriptor memory of "use-dmabuf", and the mapped
// capture buffer of "use-mapped-dmabuf" (writable only where one pad alone shows the frame).
GST_START_TEST(test_shared_memory_read_only) {
    Workspace ws; // one per process: its parameter file is read once
    for (const MemoryKind &kind : kMemoryKinds) {
        const gboolean dmabuf = kind.dmabuf, mapped = kind.mapped;
        GstBus *bus = nullptr;
        GstElement *multi = makeMulti(&bus);
        // Eight capture buffers: each harness keeps every buffer it is given until pulled, and the frames one
        // branch receives while the other is pulled stay held downstream.
        g_object_set(multi, "use-dmabuf", dmabuf, "use-mapped-dmabuf", mapped, "alloc-buffers", 8u, nullptr);
        GstHarness *h0 = branch(multi, "video/x-raw, format=NV12, width=320, height=240");
        GstHarness *h1 = branch(multi, "video/x-raw, format=NV12, width=320, height=240");
        gst_harness_play(h0);
        gst_harness_play(h1);
        GstBuffer *b0 = nullptr, *b1 = nullptr;
        samePair(h0, h1, &b0, &b1);
        fail_unless_equals_int(gst_is_dmabuf_memory(gst_buffer_peek_memory(b0, 0)), dmabuf && !mapped);
        fail_unless(GST_MEMORY_IS_READONLY(gst_buffer_peek_memory(b0, 0)), "%s", kind.name);
        fail_unless(GST_MEMORY_IS_READONLY(gst_buffer_peek_memory(b1, 0)), "%s", kind.name);
        GstMapInfo map;
        fail_unless(gst_buffer_map(b1, &map, GST_MAP_READ));
        const std::string before(reinterpret_cast<const char *>(map.data), 4096);
        gst_buffer_unmap(b1, &map);

        b0 = gst_buffer_make_writable(b0);
        fail_unless(gst_buffer_map(b0, &map, GST_MAP_WRITE));
        std::memset(map.data, 0x5a, 4096);
        gst_buffer_unmap(b0, &map);
        fail_unless(gst_buffer_map(b1, &map, GST_MAP_READ));
        fail_unless(std::string(reinterpret_cast<const char *>(map.data), 4096) == before,
                    "the other branch's frame changed (%s)", kind.name);
        gst_buffer_unmap(b1, &map);
        gst_buffer_unref(b0);
        gst_buffer_unref(b1);
        NORVA_FAIL_IF_ERROR(bus);
        gst_harness_teardown(h1);
        gst_harness_teardown(h0);
        dropMulti(multi, bus);
    }
}
GST_END_TEST;

namespace {

/**
 * Plays `pads` pads of a new norvamultisrc until each stream ends, and returns the errors on its bus (the name of the
 * element that posted each, its message), one a line; `*errors` counts them.
 */
std::string failedRunErrors(guint pads, const char *caps, guint *errors) {
    GstBus *bus = nullptr;
    GstElement *multi = makeMulti(&bus);
    std::vector<GstHarness *> harnesses;
    for (guint i = 0; i < pads; ++i)
        harnesses.push_back(branch(multi, caps));
    // Every pad is linked: one state change starts them all (a second one may find the bin's pads failing already).
    fail_unless(gst_element_set_state(multi, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE);
    for (guint i = 0; i < pads; ++i)
        fail_unless(eosWithin(harnesses[i], 60), "%u pads: the stream of pad %u did not end", pads, i);
    std::string texts;
    *errors = 0;
    while (GstMessage *msg = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
        GError *error = nullptr;
        gst_message_parse_error(msg, &error, nullptr);
        texts += std::string(GST_OBJECT_NAME(GST_MESSAGE_SRC(msg))) + ": " + error->message + "\n";
        g_error_free(error);
        gst_message_unref(msg);
        ++*errors;
    }
    for (GstHarness *h : harnesses)
        gst_harness_teardown(h);
    dropMulti(multi, bus);
    return texts;
}

} // namespace

// Two or three pads on a sensor another element holds: every pad fails on that one cause, and one error says it;
// no pad adds an error of its own. (One pad fails first, alone: what its failure sets up once for the process is not
// set up by several streaming threads at once.)
GST_START_TEST(test_busy_sensor_one_error) {
    const guint pads = __i__ == 0 ? 2 : 3;
    const char *caps = "video/x-raw, format=NV12, width=320, height=240";
    Workspace ws;
    GstBus *holderBus = nullptr;
    GstElement *holder = makeSource(&holderBus);
    g_object_set(holder, "use-dmabuf", FALSE, nullptr);
    GstHarness *held = playHarness(holder, caps);
    GstBuffer *frame = pullWithin(held, 60);
    fail_unless(frame != nullptr, "the holder does not stream: %s", errorText(holderBus).c_str());
    gst_buffer_unref(frame);

    for (const guint n : {1u, pads}) {
        guint errors = 0;
        const std::string texts = failedRunErrors(n, caps, &errors);
        fail_unless(errors == 1 && texts.find("Cannot start capture on context 0.") != std::string::npos,
                    "%u pads: %u errors:\n%s", n, errors, texts.c_str());
    }
    NORVA_FAIL_IF_ERROR(holderBus);
    gst_harness_teardown(held);
    dropSource(holder, holderBus);
}
GST_END_TEST;

// Every pad answers the latency query as the capture's source: live, one frame period and the way past it, at most
// what the capture holds (a frame's slot and one per buffer enqueued ahead); so that branches syncing to the clock
// without queues can agree on a latency.
GST_START_TEST(test_every_pad_answers_latency) {
    Workspace ws;
    GstBus *bus = nullptr;
    GstElement *multi = makeMulti(&bus);
    std::vector<GstHarness *> harnesses;
    for (const char *caps : {"video/x-raw, format=NV12, width=320, height=240",
                             "video/x-raw, format=NV12, width=320, height=240", "video/x-raw, format=BGR"})
        harnesses.push_back(branch(multi, caps));
    for (GstHarness *h : harnesses)
        gst_harness_play(h);
    for (GstHarness *h : harnesses) {
        GstBuffer *buffer = pullWithin(h, 60);
        fail_unless(buffer != nullptr, "no frame: %s", errorText(bus).c_str());
        gst_buffer_unref(buffer);
    }
    const GstClockTime period = internalState(multi)->frame_duration;
    // What the capture can hold: a frame's own slot and one per buffer enqueued ahead, the same for every pad.
    const guint ahead = MIN(internalState(multi)->props.preenq_buffers, internalState(multi)->props.alloc_buffers - 1);
    const GstClockTime held = period * (ahead + 1);
    fail_unless(period > 0);
    for (guint i = 0; i < harnesses.size(); ++i) {
        // Beside the way past a frame's end to its push the element measured (a frame is stamped at its beginning).
        const AnsweredLatency l = answeredLatency(harnesses[i]->sinkpad, GST_NORVAMULTISRC(multi)->source);
        fail_unless(l.answered, "src_%u answers no latency query", i);
        fail_unless(l.live && l.min - l.way == period && l.max == held && l.min <= l.max,
                    "src_%u: live %d, min %" GST_TIME_FORMAT ", max %" GST_TIME_FORMAT ", way %" GST_TIME_FORMAT
                    ", period %" GST_TIME_FORMAT,
                    i, l.live, GST_TIME_ARGS(l.min), GST_TIME_ARGS(l.max), GST_TIME_ARGS(l.way), GST_TIME_ARGS(period));
    }
    NORVA_FAIL_IF_ERROR(bus);
    for (GstHarness *h : harnesses)
        gst_harness_teardown(h);
    dropMulti(multi, bus);
}
GST_END_TEST;

namespace {

/**
 * The paced clock moved by the test instead of by time, for as long as this lives. It moves only as far as no frame
 * goes by untaken (roomToMove), and only while the pad it follows has taken every frame queued for it: the frames
 * then come no faster than that pad's streaming thread takes them, however long a loaded machine keeps the thread
 * from its core, and a frame the pad misses is one the element dropped. Meanwhile the device waits for a frame as
 * long as the clock stands still.
 */
class HandPacedClock {
public:
    explicit HandPacedClock(GstElement *multi) : state_(internalState(multi)) {
        norva_sim::SetPacedFrameRate(kFps);
        norva_sim::SetCaptureTimeoutMs(600000);
        norva_sim::SetManualPacedClock(true);
    }
    ~HandPacedClock() {
        norva_sim::SetManualPacedClock(false);
        norva_sim::SetCaptureTimeoutMs(1000);
    }
    HandPacedClock(const HandPacedClock &) = delete;
    HandPacedClock &operator=(const HandPacedClock &) = delete;

    /** Follows the element behind `pad` (a proxy, or the internal source): its queue is keyed by its address. */
    void follow(GstPad *pad) {
        GstPad *target = gst_ghost_pad_get_target(GST_GHOST_PAD(pad));
        fail_unless(target != nullptr);
        GstElement *element = gst_pad_get_parent_element(target);
        fail_unless(element != nullptr);
        followed_ = reinterpret_cast<guintptr>(element);
        gst_object_unref(element);
        gst_object_unref(target);
    }

    /** Moves the clock as far as it may now; not at all while the followed pad has a frame still to take. */
    void step() {
        g_mutex_lock(&state_->mutex);
        const auto queue = state_->shot_queues.find(followed_);
        const bool taken = queue == state_->shot_queues.end() || queue->second.empty();
        g_mutex_unlock(&state_->mutex);
        if (!taken)
            return;
        const uint64_t room = roomToMove(GST_SECOND / kFps);
        if (room != 0)
            norva_sim::AdvancePacedClock(room);
    }

private:
    static constexpr guint64 kFps = 20;
    NorvasrcState *state_;
    guintptr followed_ = 0;
};

/**
 * A sink pad that counts the buffers it receives, remembers the last offset and counts the device's frames it did not
 * receive; while asked to, it keeps them (up to a number) instead of letting them go.
 */
struct CountingSink {
    GstPad *pad = nullptr;
    gint count = 0;
    guint64 last = G_MAXUINT64;
    int lastPipeline = -1; /**< the device's pipeline and count of its frames for the last buffer */
    guint64 lastFrame = 0;
    gint gaps = 0;
    GMutex lock;
    bool keeping = false;
    size_t most = SIZE_MAX; /**< how many buffers it keeps at most; it lets go of those after */
    std::vector<GstBuffer *> kept;

    CountingSink() {
        g_mutex_init(&lock);
        pad = gst_pad_new("sink", GST_PAD_SINK);
        gst_pad_set_chain_function(pad, chain);
        gst_pad_set_element_private(pad, this);
        gst_pad_set_active(pad, TRUE);
    }
    ~CountingSink() {
        gst_pad_set_active(pad, FALSE);
        gst_object_unref(pad);
        keep(false);
        g_mutex_clear(&lock);
    }
    /** The device's record of the buffer's frame (by its stream time); false when there is none. */
    static bool recordOf(GstBuffer *buffer, norva_sim::SimFrameRecord *record) {
        static GstCaps *caps = gst_caps_from_string("timestamp/x-norva-stream");
        GstReferenceTimestampMeta *meta = gst_buffer_get_reference_timestamp_meta(buffer, caps);
        return meta != nullptr && norva_sim::FindFrameRecord(meta->timestamp, record);
    }
    static GstFlowReturn chain(GstPad *pad, GstObject *, GstBuffer *buffer) {
        CountingSink *self = static_cast<CountingSink *>(gst_pad_get_element_private(pad));
        const guint64 offset = GST_BUFFER_OFFSET(buffer);
        // A gap is a frame the device completed that this pad did not receive: the offsets also leave out the
        // frames the device missed, which no pad could receive.
        norva_sim::SimFrameRecord record;
        const bool known = recordOf(buffer, &record);
        if (self->last != G_MAXUINT64 &&
            (!known || record.pipelineId != self->lastPipeline || record.frame != self->lastFrame + 1))
            g_atomic_int_inc(&self->gaps);
        self->last = offset;
        self->lastPipeline = known ? record.pipelineId : -1;
        self->lastFrame = known ? record.frame : 0;
        // Let go and count under the lock: once keep(true) returns, no buffer of this sink is on its way back, and
        // every buffer counted from then on was kept.
        g_mutex_lock(&self->lock);
        if (self->keeping && self->kept.size() < self->most)
            self->kept.push_back(buffer);
        else
            gst_buffer_unref(buffer);
        g_atomic_int_inc(&self->count);
        g_mutex_unlock(&self->lock);
        return GST_FLOW_OK;
    }
    /** Keeps the buffers from now on (the first `n` of them), or lets go of those kept. */
    void keep(bool on, size_t n = SIZE_MAX) {
        std::vector<GstBuffer *> dropped;
        g_mutex_lock(&lock);
        keeping = on;
        most = n;
        if (!on)
            dropped.swap(kept);
        g_mutex_unlock(&lock);
        for (GstBuffer *b : dropped)
            gst_buffer_unref(b);
    }
    /** Waits up to 30 s for `n` more buffers, moving `clock` meanwhile when one is given. */
    bool waitFor(gint n, HandPacedClock *clock = nullptr) {
        const gint target = g_atomic_int_get(&count) + n;
        const gint64 deadline = g_get_monotonic_time() + 30 * G_TIME_SPAN_SECOND;
        while (g_atomic_int_get(&count) < target && g_get_monotonic_time() < deadline) {
            if (clock != nullptr)
                clock->step();
            g_usleep(clock != nullptr ? 1000 : 10000);
        }
        return g_atomic_int_get(&count) >= target;
    }
    /** Stops keeping and hands the buffers kept so far to the caller, oldest first. */
    std::vector<GstBuffer *> handOver() {
        std::vector<GstBuffer *> buffers;
        g_mutex_lock(&lock);
        keeping = false;
        buffers.swap(kept);
        g_mutex_unlock(&lock);
        return buffers;
    }
};

/**
 * Requests two pads of `multi`, links them to the sinks and plays until both sinks receive frames; with a clock, that
 * clock follows the second pad and moves while the sinks wait.
 */
void playTwoBranches(GstElement *multi, CountingSink &sink0, CountingSink &sink1, GstPad **src0, GstPad **src1,
                     HandPacedClock *clock = nullptr) {
    *src0 = gst_element_request_pad_simple(multi, "src_%u");
    *src1 = gst_element_request_pad_simple(multi, "src_%u");
    if (clock != nullptr)
        clock->follow(*src1);
    fail_unless_equals_int(gst_pad_link(*src0, sink0.pad), GST_PAD_LINK_OK);
    fail_unless_equals_int(gst_pad_link(*src1, sink1.pad), GST_PAD_LINK_OK);
    fail_unless(gst_element_set_state(multi, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE);
    fail_unless(sink0.waitFor(3, clock) && sink1.waitFor(3, clock));
}

guint openDescriptors() {
    guint n = 0;
    DIR *dir = opendir("/proc/self/fd");
    fail_unless(dir != nullptr);
    while (readdir(dir) != nullptr)
        ++n;
    closedir(dir);
    return n;
}

} // namespace

// Releasing the pad of the internal source keeps it capturing for the proxies; pads requested while streaming
// stream too. A hundred request and release cycles of a second pad cost the first pad no frame and leave no
// descriptor behind.
GST_START_TEST(test_pads_while_streaming) {
    Workspace ws;
    GstBus *bus = nullptr;
    GstElement *multi = makeMulti(&bus);
    // Frames as fast as src_1 takes them. On demand, a pad that fetches for itself runs ahead of src_1 by every
    // capture buffer whenever src_1's thread is not scheduled for a moment, and the free-buffer rule then rightly
    // drops frames src_1 has not taken yet; at a camera's pace, the same happens once the thread loses its core for
    // as many frames as there are capture buffers. On the test's clock a frame src_1 misses is one a pad's request or
    // release cost it.
    HandPacedClock clock(multi);
    g_object_set(multi, "alloc-buffers", 16u, nullptr);
    gst_util_set_object_arg(G_OBJECT(multi), "buf-mode", "copy");
    CountingSink sink0, sink1;
    GstPad *src0 = nullptr, *src1 = nullptr;
    playTwoBranches(multi, sink0, sink1, &src0, &src1, &clock);

    // src_0 goes; the proxy behind src_1 keeps receiving every frame.
    gst_element_release_request_pad(multi, src0);
    gst_object_unref(src0);
    fail_unless(sink1.waitFor(5, &clock));
    fail_unless_equals_int(g_atomic_int_get(&sink1.gaps), 0);
    fail_unless(GST_OBJECT_PARENT(GST_NORVAMULTISRC(multi)->source) == GST_OBJECT(multi));

    // src_1 now streams alone while further pads come and go.
    guint descriptors = 0;
    for (int cycle = 0; cycle < 100; ++cycle) {
        CountingSink extra;
        GstPad *pad = gst_element_request_pad_simple(multi, "src_%u");
        fail_unless(pad != nullptr);
        fail_unless_equals_int(gst_pad_link(pad, extra.pad), GST_PAD_LINK_OK);
        fail_unless(extra.waitFor(1, &clock), "cycle %d: a pad requested while playing does not stream", cycle);
        gst_element_release_request_pad(multi, pad);
        gst_object_unref(pad);
        if (cycle == 0)
            descriptors = openDescriptors();
    }
    // A release returns before its proxy has stopped, on another thread: the descriptors come back once it has.
    // Frames go on meanwhile, as from a camera.
    const gint64 deadline = g_get_monotonic_time() + 30 * G_TIME_SPAN_SECOND;
    while (openDescriptors() > descriptors && g_get_monotonic_time() < deadline) {
        clock.step();
        g_usleep(G_TIME_SPAN_MILLISECOND); // a proxy's stop signals nothing the test can wait on
    }
    fail_unless(openDescriptors() <= descriptors, "%u descriptors, %u after the first cycle", openDescriptors(),
                descriptors);
    fail_unless(sink1.waitFor(3, &clock));
    fail_unless_equals_int(g_atomic_int_get(&sink1.gaps), 0);
    NORVA_FAIL_IF_ERROR(bus);

    // Stopped and started again without src_0: the internal source captures for src_1 once more, while its own
    // pad, activated again by the state change but linked to nothing, neither negotiates nor ends the stream.
    fail_unless_equals_int(gst_element_set_state(multi, GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
    sink1.last = G_MAXUINT64; // frame numbers start again
    fail_unless(gst_element_set_state(multi, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE);
    fail_unless(sink1.waitFor(5, &clock));
    fail_unless_equals_int(g_atomic_int_get(&sink1.gaps), 0);
    NORVA_FAIL_IF_ERROR(bus);
    gst_element_set_state(multi, GST_STATE_NULL);
    gst_element_release_request_pad(multi, src1);
    gst_object_unref(src1);
    dropMulti(multi, bus);
}
GST_END_TEST;

namespace {

/**
 * Holds the capture's frames back while a test looks at what waits for them. Each sensor ends the frame slot under
 * way and then begins one that lasts a thousand seconds, while a blocking acquire waits for a minute; open() lets
 * frames come again at the earlier pace. Frames are held once no sensor that was streaming makes a frame or has a
 * slot of the camera's pace still to end: it is in the long slot, or the slot under way ended (a while ago, so that
 * a device thread slowed by a loaded machine has woken for it) without a frame, as when every capture buffer is
 * held. The device may have made frames the element acquires after the close (one for the slot under way, or more
 * when a loaded machine let the element fall behind), so their count tells nothing.
 */
struct FrameGate {
    GstNorvasrc *source;
    double pace = 0.0;
    bool streaming[CI_N_IMAGERS] = {}; /**< the sensors in a slot at the close */

    explicit FrameGate(GstNorvasrc *src) : source(src), pace(norva_sim::PacedFrameRate()) {
        norva_sim::SetCaptureTimeoutMs(60000);
        gst_norvasrc_lock_contexts(source);
        norva_sim::SetPacedFrameRate(0.001);
        {
            std::lock_guard<std::mutex> device(norva_sim::PlatformMutex());
            for (unsigned g = 0; g < CI_N_IMAGERS; g++)
                streaming[g] = norva_sim::PacedSlotEndNs(g) != 0;
        }
        gst_norvasrc_unlock_contexts(source);
    }
    ~FrameGate() { open(); }
    FrameGate(const FrameGate &) = delete;
    FrameGate &operator=(const FrameGate &) = delete;
    void open() { norva_sim::SetPacedFrameRate(pace); }

    /** Whether each of `pads` has taken the last frame and waits for the held one: one in the device, the others
        for it. */
    bool allWait(guint pads) const {
        NorvasrcState *state = source->state;
        if (!deviceHolds() || !acquiring())
            return false;
        g_mutex_lock(&state->mutex);
        bool waiting = state->fetching && state->queue_waiters == gint(pads) - 1 && state->shot_queues.size() == pads;
        for (const auto &queue : state->shot_queues)
            waiting = waiting && queue.second.empty();
        g_mutex_unlock(&state->mutex);
        return waiting;
    }

    /** Whether no sensor that was streaming has a slot of the camera's pace still to end, or makes a frame. */
    bool deviceHolds() const {
        const uint64_t now = norva_sim::PacedClockNow();
        std::lock_guard<std::mutex> device(norva_sim::PlatformMutex());
        for (unsigned g = 0; g < CI_N_IMAGERS; g++) {
            const uint64_t end = norva_sim::PacedSlotEndNs(g);
            const bool held = end >= now + 100 * GST_SECOND || end + 250 * GST_MSECOND <= now;
            if (streaming[g] && (!held || norva_sim::GasketProducing(g)))
                return false;
        }
        return true;
    }

    /** Whether the fetcher waits for the device's frame. */
    bool acquiring() const {
        std::lock_guard<std::mutex> guard(source->state->pool.lock);
        return source->state->pool.acquiring;
    }

    /** What allWait looks at, for a failure to tell. */
    std::string describe() const {
        NorvasrcState *state = source->state;
        const bool holds = deviceHolds(), inDevice = acquiring();
        g_mutex_lock(&state->mutex);
        std::string text = std::string("device holds ") + (holds ? "yes" : "no") + ", acquiring " +
                           (inDevice ? "yes" : "no") + ", fetching " + std::to_string(state->fetching) +
                           ", short of buffers " + (state->short_of_buffers ? "yes" : "no") + ", queue waiters " +
                           std::to_string(state->queue_waiters) + ", queued";
        for (const auto &queue : state->shot_queues)
            text += " " + std::to_string(queue.second.size());
        g_mutex_unlock(&state->mutex);
        return text;
    }
};

struct PadRelease {
    GstElement *multi;
    GstPad *pad;
};

gpointer releasePad(gpointer data) {
    PadRelease *r = static_cast<PadRelease *>(data);
    gst_element_release_request_pad(r->multi, r->pad);
    gst_object_unref(r->pad);
    return nullptr;
}

bool padFlushing(GstPad *pad) {
    GST_OBJECT_LOCK(pad);
    const bool flushing = GST_PAD_IS_FLUSHING(pad);
    GST_OBJECT_UNLOCK(pad);
    return flushing;
}

/**
 * Whether the internal source's own pad has been told to stop waiting for a frame: the element knows the pad released,
 * or is unlocked. Either ends every wait of its frame loop for that pad.
 */
bool ownWaitEnded(GstNorvasrc *source) {
    return gst_norvasrc_own_pad_released(source) || g_atomic_int_get(&source->state->flushing) != 0;
}

/** What a release of the internal source's own pad, with its thread waiting for a frame, was seen to do first. */
enum class FirstOfRelease {
    Flushed,   /**< the pad flushes: the frame, should it come, is not pushed */
    WaitEnded, /**< the pad's wait for the frame ended while the pad could still push */
    Neither,   /**< nothing within the bound: the release waits for the frame */
};

FirstOfRelease firstOfRelease(GstNorvasrc *source, GstPad *ownPad, gint64 boundUs) {
    const gint64 bound = g_get_monotonic_time() + boundUs;
    for (;;) {
        // In this order: a release that flushes before it ends the wait has flushed once the end is seen.
        const bool ended = ownWaitEnded(source);
        if (padFlushing(ownPad))
            return FirstOfRelease::Flushed;
        if (ended)
            return FirstOfRelease::WaitEnded;
        if (g_get_monotonic_time() >= bound)
            return FirstOfRelease::Neither;
        g_usleep(1000);
    }
}

} // namespace

// src_0 is taken out as an application removes a branch: its sink unlinked first, then the pad released, while
// src_1 streams (on the main context, then on the second context). The release stops the internal source's own
// pad before anything that waits for a frame, so that the frame in progress cannot be pushed into the unlinked
// branch: no "not-linked" error ends the stream, and src_1 goes on. The device holds its next frame meanwhile.
GST_START_TEST(test_released_source_pad_stops_quietly) {
    const bool twoContexts = __i__ == 1;
    Workspace ws;
    // At a camera's pace, so that the sinks keep only a few frames before the gate closes.
    atCameraPace();
    if (twoContexts)
        writeSlaveParams(ws);
    GstBus *bus = nullptr;
    GstElement *multi = makeMulti(&bus);
    // The sinks keep what they receive once the frames are held back: the few frames the device made before the
    // close, far fewer than the capture buffers.
    g_object_set(multi, "alloc-buffers", 16u, nullptr);
    CountingSink sink0, sink1;
    GstPad *src0 = gst_element_request_pad_simple(multi, "src_%u");
    GstPad *src1 = gst_element_request_pad_simple(multi, "src_%u");
    if (twoContexts)
        g_object_set(src1, "context", 1, nullptr);
    fail_unless_equals_int(gst_pad_link(src0, sink0.pad), GST_PAD_LINK_OK);
    fail_unless_equals_int(gst_pad_link(src1, sink1.pad), GST_PAD_LINK_OK);
    fail_unless(gst_element_set_state(multi, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE);
    fail_unless(sink0.waitFor(3) && sink1.waitFor(3));
    GstElement *internal = elementOfPad(multi, "src_0");
    GstPad *ownPad = gst_element_get_static_pad(internal, "src");

    FirstOfRelease first = FirstOfRelease::Neither;
    HangWatchdog watchdog;
    {
        FrameGate gate(GST_NORVASRC(internal));
        // No frame goes back to the cameras meanwhile, so that the capture buffers stay where they are while the
        // pads wait for the held frame (a frame given back then would only be left for the fetching pad to return).
        // The sinks keep only once the gate is closed: kept while frames still came at the camera's pace, every
        // capture buffer would end up held downstream whenever this thread lost the core for their number of frames.
        sink0.keep(true);
        sink1.keep(true);
        // The fetcher first finishes the frames the device made before the close, with the control loops on each:
        // under ThreadSanitizer on two cores shared with other runs, a bound of 20 s ran out before. The bound ends a run
        // whose pads never come to wait.
        const gint64 quiet = g_get_monotonic_time() + 60 * G_TIME_SPAN_SECOND;
        while (!gate.allWait(2) && g_get_monotonic_time() < quiet)
            g_usleep(1000);
        fail_unless(gate.allWait(2), "the pads do not wait for the held frame (%s): %s", gate.describe().c_str(),
                    errorText(bus).c_str());
        fail_unless(gst_pad_unlink(src0, sink0.pad));
        Handed<PadRelease> release(multi, src0);
        GThread *releasing = release.thread("release", releasePad);
        // The gate holds the frame for a minute: a release that waits for it does nothing the test sees for far
        // longer than the bound, however slowly its thread runs.
        first = firstOfRelease(GST_NORVASRC(internal), ownPad, 30 * G_TIME_SPAN_SECOND);
        // Said before the join: such a release may not return once the frame comes either.
        fail_if(first == FirstOfRelease::Neither, "the release waited for the frame while the released pad could "
                                                  "still push it");
        watchdog.arm(60, "the release of src_0 once the held frame comes");
        gate.open();
        g_thread_join(releasing);
        watchdog.disarm();
    }
    sink0.keep(false);
    sink1.keep(false);
    fail_if(first == FirstOfRelease::WaitEnded, "the wait for the frame ended before the released pad flushed");
    fail_unless(sink1.waitFor(5), "src_1 stopped after src_0 was released: %s", errorText(bus).c_str());
    const std::string error = errorText(bus);
    fail_unless(error.empty(), "%s", error.c_str());

    gst_object_unref(ownPad);
    gst_object_unref(internal);
    gst_element_set_state(multi, GST_STATE_NULL);
    gst_element_release_request_pad(multi, src1);
    gst_object_unref(src1);
    dropMulti(multi, bus);
}
GST_END_TEST;

// A pad whose streaming thread comes late (here: its element waits in PAUSED, as a live source does until the
// pipeline plays) still receives every frame captured since it started, while the other branch holds every
// capture buffer it was given (as a sink that prerolls does): the late pad is served from its queue instead of
// waiting for a capture buffer nobody gives back.
GST_START_TEST(test_late_pad_receives_first_frames) {
    Workspace ws;
    // The first branch's fetch waits for a capture buffer meanwhile, and gives up after six seconds: a try that this
    // thread took longer over proves nothing and is made again.
    runTries([]() {
        GstBus *bus = nullptr;
        GstElement *multi = makeMulti(&bus);
        g_object_set(multi, "alloc-buffers", 4u, "preenq-buffers", 1u, nullptr);
        GstHarness *h0 = branch(multi, "video/x-raw, format=NV12, width=320, height=240");
        GstHarness *h1 = branch(multi, "video/x-raw, format=NV12, width=320, height=240");
        GstElement *late = elementOfPad(multi, "src_1");
        fail_unless(gst_element_set_state(multi, GST_STATE_PAUSED) != GST_STATE_CHANGE_FAILURE);
        gst_element_set_locked_state(late, TRUE);
        fail_unless(gst_element_set_state(multi, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE);
        // Every capture buffer but the pre-enqueued one ends up held by the first branch.
        GstBuffer *held[3] = {nullptr, nullptr, nullptr};
        for (GstBuffer *&b : held) {
            b = pullWithin(h0, 30);
            fail_unless(b != nullptr);
        }
        gst_element_set_locked_state(late, FALSE);
        fail_unless(gst_element_sync_state_with_parent(late));
        for (GstBuffer *b : held) {
            GstBuffer *got = pullWithin(h1, 30);
            fail_unless(got != nullptr, "the late pad received no frame");
            fail_unless_equals_uint64(GST_BUFFER_OFFSET(got), GST_BUFFER_OFFSET(b));
            gst_buffer_unref(got);
        }
        for (GstBuffer *b : held)
            gst_buffer_unref(b);
        const std::string error = errorText(bus);
        const bool lapsed = releaseWaitLapsed(error);
        fail_unless(lapsed || error.empty(), "%s", error.c_str());
        gst_object_unref(late);
        gst_harness_teardown(h1);
        gst_harness_teardown(h0);
        dropMulti(multi, bus);
        return lapsed ? Try::ReleaseWaitLapsed : Try::Done;
    });
}
GST_END_TEST;

namespace {

/** The device's record of the frame a buffer shows (by its stream time); fails when there is none. */
norva_sim::SimFrameRecord deviceFrame(GstBuffer *buffer) {
    GstCaps *caps = gst_caps_from_string("timestamp/x-norva-stream");
    GstReferenceTimestampMeta *meta = gst_buffer_get_reference_timestamp_meta(buffer, caps);
    gst_caps_unref(caps);
    fail_unless(meta != nullptr);
    norva_sim::SimFrameRecord record;
    fail_unless(norva_sim::FindFrameRecord(meta->timestamp, &record), "no device frame at %" G_GUINT64_FORMAT,
                meta->timestamp);
    return record;
}

GstPadProbeReturn holdBranch(GstPad *, GstPadProbeInfo *, gpointer) { return GST_PAD_PROBE_OK; }

} // namespace

// One branch blocked downstream from its first event on: it takes no frame, so that once every capture buffer is
// in use the free-buffer rule drops the oldest of its untaken frames. The other branch loses nothing: it receives
// every frame the device completed, in order. Unblocked, the first branch goes on with the newest frames left in
// its queue, in order, and then with every frame.
GST_START_TEST(test_blocked_branch_loses_only_its_frames) {
    Workspace ws;
    GstBus *bus = nullptr;
    GstElement *multi = makeMulti(&bus);
    g_object_set(multi, "alloc-buffers", 4u, "preenq-buffers", 1u, nullptr);
    GstHarness *flowing = branch(multi, "video/x-raw, format=NV12, width=320, height=240");
    GstHarness *blocked = branch(multi, "video/x-raw, format=NV12, width=320, height=240");
    GstPad *pad = gst_element_get_static_pad(multi, "src_1");
    const gulong probe = gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BLOCK_DOWNSTREAM, holdBranch, nullptr, nullptr);
    gst_harness_play(flowing);
    gst_harness_play(blocked);

    constexpr int kFrames = 30; // far more than the capture buffers
    guint64 offset = 0, deviceFrames = 0, firstFlowing = 0;
    for (int i = 0; i < kFrames; ++i) {
        GstBuffer *b = pullWithin(flowing, 30);
        fail_unless(b != nullptr, "frame %d did not come", i);
        const norva_sim::SimFrameRecord record = deviceFrame(b);
        if (i == 0) {
            firstFlowing = GST_BUFFER_OFFSET(b);
        } else {
            fail_unless_equals_uint64(GST_BUFFER_OFFSET(b), offset + 1);
            fail_unless_equals_uint64(record.frame, deviceFrames + 1);
        }
        offset = GST_BUFFER_OFFSET(b);
        deviceFrames = record.frame;
        gst_buffer_unref(b);
    }

    gst_pad_remove_probe(pad, probe);
    guint64 previous = 0;
    bool first = true, skipped = false;
    int consecutive = 0;
    while (consecutive < 5) {
        GstBuffer *b = pullWithin(blocked, 30);
        fail_unless(b != nullptr);
        const guint64 got = GST_BUFFER_OFFSET(b);
        fail_unless(first || got > previous, "frame %" G_GUINT64_FORMAT " after %" G_GUINT64_FORMAT, got, previous);
        skipped = skipped || (first ? got > firstFlowing : got > previous + 1);
        consecutive = !first && got == previous + 1 ? consecutive + 1 : 0;
        (void)deviceFrame(b);
        previous = got;
        first = false;
        gst_buffer_unref(b);
        // The other branch keeps taking frames meanwhile.
        while ((b = gst_harness_try_pull(flowing)) != nullptr)
            gst_buffer_unref(b);
    }
    fail_unless(skipped, "the blocked branch lost no frame");
    fail_unless(previous > offset, "the unblocked branch never reached the frames after the block");
    NORVA_FAIL_IF_ERROR(bus);
    gst_object_unref(pad);
    gst_harness_teardown(blocked);
    gst_harness_teardown(flowing);
    dropMulti(multi, bus);
}
GST_END_TEST;

// An erroneous frame of one context, while both stream: only the pad of that context shows that frame CORRUPTED;
// the other pad's buffer of the same frame is intact, and the slave context's pad carries the control results
// of the main context like the main pad. Frames are matched by number: a branch may lose one (branch_frames.h).
GST_START_TEST(test_error_on_one_context) {
    Workspace ws;
    writeSlaveParams(ws);
    GstBus *bus = nullptr;
    GstElement *multi = makeMulti(&bus);
    GstHarness *h[2] = {branch(multi, "video/x-raw, format=NV12, width=320, height=240"),
                        branch(multi, "video/x-raw, format=NV12, width=160, height=120")};
    GstPad *pad1 = gst_element_get_static_pad(multi, "src_1");
    g_object_set(pad1, "context", 1, nullptr);
    gst_harness_play(h[0]);
    gst_harness_play(h[1]);
    BranchPair pair(h[0], h[1], firstCommonFrame(h[0], h[1]));
    std::map<guint64, int> flagged; /* frame -> the pads that showed it CORRUPTED, a bit each */
    int corrupted = 0;
    const auto look = [&](int p, GstBuffer *b) {
        if (GST_BUFFER_FLAG_IS_SET(b, GST_BUFFER_FLAG_CORRUPTED)) {
            ++corrupted;
            flagged[GST_BUFFER_OFFSET(b)] |= 1 << p;
        }
        for (GType api : {gst_iris_correction_meta_api_get_type(), gst_focus_value_meta_api_get_type(),
                          gst_norva_current_brightness_meta_api_get_type()})
            fail_unless(gst_buffer_get_meta(b, api) != nullptr, "pad %d, frame %" G_GUINT64_FORMAT ": no %s", p,
                        GST_BUFFER_OFFSET(b), g_type_name(api));
    };
    // A branch that falls behind may lose the erroneous frame itself (branch_frames.h): the error is injected again.
    int injected = 0;
    while (corrupted == 0) { // counted by `look`
        fail_unless(injected++ < 4, "no erroneous frame reached its pad");
        const size_t lost = pair.frames().lost(0).size() + pair.frames().lost(1).size();
        norva_sim::InjectNextFrameError(true);
        // Frames completed before the injection may still be on their way: with eight capture buffers, the
        // erroneous frame is among the next sixteen.
        for (int i = 0; i < 16; ++i)
            pair.next(look);
        fail_unless(corrupted > 0 || pair.frames().lost(0).size() + pair.frames().lost(1).size() > lost,
                    "the erroneous frame came on neither pad");
    }
    for (const auto &frame : flagged)
        fail_if(frame.second == 3, "frame %" G_GUINT64_FORMAT " CORRUPTED on both pads", frame.first);
    fail_unless_equals_int(corrupted, 1);
    NORVA_FAIL_IF_ERROR(bus);
    gst_object_unref(pad1);
    gst_harness_teardown(h[1]);
    gst_harness_teardown(h[0]);
    dropMulti(multi, bus);
}
GST_END_TEST;

// A parameter set that configures both contexts with different buffer counts is refused, naming both: at READY for
// a pad requested before, at the request for a pad requested once the element is above NULL (the first pad of a bin
// started with none); the capture does not start on it.
GST_START_TEST(test_buffer_counts_differ) {
    struct Row {
        const char *name;
        GstState requestedIn;
    };
    static const Row kRows[] = {
        {"requested in NULL", GST_STATE_NULL},
        {"requested in READY", GST_STATE_READY},
        {"requested while playing", GST_STATE_PLAYING},
    };
    Workspace ws; // the parameter file is read once per process
    ws.writeParams("-CT1_setupFile " + ws.setup + " -CT1_nBuffers 2");
    for (const Row &row : kRows) {
        GstElement *multi = gst_element_factory_make("norvamultisrc", nullptr);
        GstBus *bus = gst_bus_new();
        gst_element_set_bus(multi, bus);
        g_object_set(multi, "sensor", kDataGenerator, nullptr);
        GstPad *pad = nullptr;
        if (row.requestedIn == GST_STATE_NULL) {
            pad = gst_element_request_pad_simple(multi, "src_%u");
            fail_unless_equals_int(gst_element_set_state(multi, GST_STATE_READY), GST_STATE_CHANGE_FAILURE);
        } else {
            fail_unless(gst_element_set_state(multi, row.requestedIn) != GST_STATE_CHANGE_FAILURE, "%s", row.name);
            pad = gst_element_request_pad_simple(multi, "src_%u");
        }
        fail_unless(pad != nullptr, "%s", row.name);
        const std::string text = errorText(bus);
        fail_unless(text.find("3 capture buffers and the second context 2") != std::string::npos, "%s: %s", row.name,
                    text.c_str());
        GstPad *sinkPad = GST_PAD(gst_object_ref_sink(gst_pad_new("sink", GST_PAD_SINK)));
        fail_unless_equals_int(gst_pad_link_full(pad, sinkPad, GST_PAD_LINK_CHECK_NOTHING), GST_PAD_LINK_OK);
        GstState sourceState = GST_STATE_VOID_PENDING;
        gst_element_get_state(GST_ELEMENT(GST_NORVAMULTISRC(multi)->source), &sourceState, nullptr, 0);
        fail_unless(sourceState <= GST_STATE_READY, "%s: the internal source went on to %s", row.name,
                    gst_element_state_get_name(sourceState));
        gst_element_set_state(multi, GST_STATE_NULL);
        gst_pad_unlink(pad, sinkPad);
        gst_object_unref(sinkPad);
        gst_element_release_request_pad(multi, pad);
        gst_object_unref(pad);
        dropMulti(multi, bus);
    }
}
GST_END_TEST;

namespace {

/** Notes when each "Cannot capture a frame." error is posted, on the posting thread. */
GstBusSyncReply noteCaptureFailure(GstBus *, GstMessage *msg, gpointer data) {
    if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
        GError *error = nullptr;
        gst_message_parse_error(msg, &error, nullptr);
        if (std::string(error->message) == "Cannot capture a frame.")
            static_cast<Noted<gint64> *>(data)->add(g_get_monotonic_time());
        g_error_free(error);
    }
    return GST_BUS_PASS;
}

} // namespace

// A fetch that fails (no frame within the driver's bound) ends the stream of the pad that fetched, with an
// error; the other pad's thread, waiting for that frame, is woken at once and fetches itself instead of running
// into its own five-second timeout.
GST_START_TEST(test_failed_fetch_wakes_other_pads) {
    Workspace ws;
    GstBus *bus = nullptr;
    GstElement *multi = makeMulti(&bus);
    // The errors' times are taken as they are posted: how late this thread looks does not count.
    Noted<gint64> failures;
    gst_bus_set_sync_handler(bus, noteCaptureFailure, &failures, nullptr);
    gst_util_set_object_arg(G_OBJECT(multi), "buf-mode", "copy");
    GstHarness *h[2] = {branch(multi, "video/x-raw, format=NV12, width=320, height=240"),
                        branch(multi, "video/x-raw, format=NV12, width=320, height=240")};
    gst_harness_play(h[0]);
    gst_harness_play(h[1]);
    firstCommonFrame(h[0], h[1]);
    norva_sim::SetCaptureTimeoutMs(200);
    norva_sim::DropFrames(0, 1000);

    // Both pads end, each with the failure of its own fetch: the second a fetch's bound after the first, well before
    // its five-second wait for the first pad's frame could have run out.
    const gint64 deadline = g_get_monotonic_time() + 30 * G_TIME_SPAN_SECOND;
    guint errors = 0;
    while (errors < 2 && g_get_monotonic_time() < deadline) {
        for (GstHarness *each : h) {
            while (GstBuffer *b = gst_harness_try_pull(each))
                gst_buffer_unref(b);
        }
        const std::string text = errorText(bus);
        if (text.find("Cannot capture a frame.") != std::string::npos) {
            fail_unless(text.find("Timeout while waiting for buffer") == std::string::npos, "%s", text.c_str());
            ++errors;
        }
        g_usleep(10000);
    }
    fail_unless_equals_int(errors, 2);
    const std::vector<gint64> at = failures.received();
    fail_unless_equals_int(at.size(), 2);
    fail_unless(at[1] - at[0] < 45 * G_TIME_SPAN_SECOND / 10,
                "the second pad waited for its timeout: %" G_GINT64_FORMAT " ms after the first",
                (at[1] - at[0]) / 1000);
    norva_sim::DropFrames(0, 0);
    gst_harness_teardown(h[1]);
    gst_harness_teardown(h[0]);
    gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
    dropMulti(multi, bus);
}
GST_END_TEST;

namespace {

struct FrameReturn {
    GstBuffer *buffer;
    gint done;
};

gpointer returnFrame(gpointer data) {
    FrameReturn *r = static_cast<FrameReturn *>(data);
    gst_buffer_unref(r->buffer);
    g_atomic_int_set(&r->done, 1);
    return nullptr;
}

/** Whether the output memory is all that still holds its frame (no queue, no other pad's memory). */
bool lastHolderOfFrame(NorvasrcState *state, GstMemory *memory) {
    const gint64 key = static_cast<gint64>(reinterpret_cast<guintptr>(memory));
    bool last = false;
    g_mutex_lock(&state->mutex);
    for (const MemoryShot &m : state->memory_shots) {
        if (m.key == key)
            last = m.shot && m.shot->refs.load() == 1;
    }
    g_mutex_unlock(&state->mutex);
    return last;
}

bool framesAwaitReturn(NorvasrcState *state) {
    std::lock_guard<std::mutex> guard(state->pool.lock);
    return !state->pool.pending.empty();
}

} // namespace

// A sink lets go of a frame it held back while the capture is busy: the context lock taken, as the fetching pad
// holds it through its calls into the device (a trigger, the wait for a frame), or another pad's negotiation or an
// image save does. The frame's return waits for none of that, so it holds nothing the other pads need meanwhile
// (the element mutex); the frame goes back to the cameras once the capture is free.
GST_START_TEST(test_frame_return_waits_for_no_capture) {
    Workspace ws;
    atCameraPace();
    GstBus *bus = nullptr;
    GstElement *multi = makeMulti(&bus);
    CountingSink sink0, sink1;
    GstPad *src0 = nullptr, *src1 = nullptr;
    playTwoBranches(multi, sink0, sink1, &src0, &src1);
    NorvasrcState *state = internalState(multi);

    // One frame only: the frames after it go on to the cameras however long this thread takes to hand it over.
    sink0.keep(true, 1);
    fail_unless(sink0.waitFor(1));
    std::vector<GstBuffer *> kept = sink0.handOver();
    fail_unless_equals_int(kept.size(), 1);
    GstBuffer *held = kept.front();
    // Once the other pad has let go of its buffer of the frame, this buffer's is the frame's last reference.
    GstMemory *memory = gst_buffer_peek_memory(held, 0);
    const gint64 alone = g_get_monotonic_time() + 20 * G_TIME_SPAN_SECOND;
    while (!lastHolderOfFrame(state, memory) && g_get_monotonic_time() < alone)
        g_usleep(1000);
    fail_unless(lastHolderOfFrame(state, memory), "the held frame is still queued or shown elsewhere");

    g_mutex_lock(&state->context_lock);
    Handed<FrameReturn> r(held, 0);
    GThread *returning = r.thread("return", returnFrame);
    const gint64 bound = g_get_monotonic_time() + 20 * G_TIME_SPAN_SECOND;
    while (!g_atomic_int_get(&r->done) && g_get_monotonic_time() < bound)
        g_usleep(1000);
    const bool returned = g_atomic_int_get(&r->done) != 0;
    g_mutex_unlock(&state->context_lock);
    g_thread_join(returning);
    fail_unless(returned, "the frame's return waited for the capture");
    const gint64 given = g_get_monotonic_time() + 20 * G_TIME_SPAN_SECOND;
    while (framesAwaitReturn(state) && g_get_monotonic_time() < given)
        g_usleep(1000);
    fail_if(framesAwaitReturn(state), "the frame did not go back to the cameras");
    fail_unless(sink0.waitFor(3) && sink1.waitFor(3));
    NORVA_FAIL_IF_ERROR(bus);

    gst_element_set_state(multi, GST_STATE_NULL);
    for (GstPad *pad : {src0, src1}) {
        gst_element_release_request_pad(multi, pad);
        gst_object_unref(pad);
    }
    dropMulti(multi, bus);
}
GST_END_TEST;

namespace {

/**
 * A sink pad that keeps the last buffer it received, as a sink showing its last sample does, and counts them. It
 * also follows the dmabufs announced to it: the descriptors of the latest "dmabuf_event", and for each descriptor
 * it received a buffer in, whether that announcement listed it when the first such buffer came.
 */
struct KeepingSink {
    GstPad *pad = nullptr;
    GMutex lock;
    GstBuffer *last = nullptr;
    gint count = 0;
    std::set<int> announced; /**< the descriptors of the latest "dmabuf_event" */
    guint announcements = 0;
    std::map<int, bool> received; /**< descriptor: announced before its first buffer */

    KeepingSink() {
        g_mutex_init(&lock);
        pad = gst_pad_new("sink", GST_PAD_SINK);
        gst_pad_set_chain_function(pad, chain);
        gst_pad_set_event_function(pad, event);
        gst_pad_set_element_private(pad, this);
        gst_pad_set_active(pad, TRUE);
    }
    ~KeepingSink() {
        gst_pad_set_active(pad, FALSE);
        gst_object_unref(pad);
        gst_buffer_replace(&last, nullptr);
        g_mutex_clear(&lock);
    }
    static GstFlowReturn chain(GstPad *pad, GstObject *, GstBuffer *buffer) {
        KeepingSink *self = static_cast<KeepingSink *>(gst_pad_get_element_private(pad));
        GstMemory *memory = gst_buffer_peek_memory(buffer, 0);
        const int fd = gst_is_fd_memory(memory) ? gst_fd_memory_get_fd(memory) : -1;
        g_mutex_lock(&self->lock);
        gst_buffer_replace(&self->last, buffer);
        if (fd >= 0 && self->received.count(fd) == 0)
            self->received[fd] = self->announced.count(fd) != 0;
        g_mutex_unlock(&self->lock);
        gst_buffer_unref(buffer);
        g_atomic_int_inc(&self->count);
        return GST_FLOW_OK;
    }
    static gboolean event(GstPad *pad, GstObject *parent, GstEvent *event) {
        KeepingSink *self = static_cast<KeepingSink *>(gst_pad_get_element_private(pad));
        const GstStructure *s = gst_event_get_structure(event);
        if (GST_EVENT_TYPE(event) == GST_EVENT_CUSTOM_DOWNSTREAM_STICKY && s != nullptr &&
            gst_structure_has_name(s, "dmabuf_event")) {
            // Pairs of descriptor and mapped address.
            const GValue *list = gst_structure_get_value(s, "fd_list");
            fail_unless(list != nullptr && GST_VALUE_HOLDS_ARRAY(list));
            g_mutex_lock(&self->lock);
            self->announced.clear();
            for (guint i = 0; i < gst_value_array_get_size(list); i += 2)
                self->announced.insert(static_cast<int>(g_value_get_int64(gst_value_array_get_value(list, i))));
            ++self->announcements;
            g_mutex_unlock(&self->lock);
        }
        return gst_pad_event_default(pad, parent, event);
    }
    /** Waits up to 20 s for `n` more buffers. */
    bool waitFor(gint n) {
        const gint target = g_atomic_int_get(&count) + n;
        for (int i = 0; i < 2000 && g_atomic_int_get(&count) < target; ++i)
            g_usleep(10000);
        return g_atomic_int_get(&count) >= target;
    }
    /** The bytes of the kept buffer (its first `n`). */
    std::string bytes(gsize n) {
        g_mutex_lock(&lock);
        GstBuffer *b = last != nullptr ? gst_buffer_ref(last) : nullptr;
        g_mutex_unlock(&lock);
        fail_unless(b != nullptr);
        GstMapInfo map;
        fail_unless(gst_buffer_map(b, &map, GST_MAP_READ));
        std::string text(reinterpret_cast<const char *>(map.data), MIN(n, map.size));
        gst_buffer_unmap(b, &map);
        gst_buffer_unref(b);
        return text;
    }
    /** The descriptor of the kept buffer's dmabuf. */
    int keptDescriptor() {
        g_mutex_lock(&lock);
        GstMemory *memory = last != nullptr ? gst_buffer_peek_memory(last, 0) : nullptr;
        const int fd = memory != nullptr && gst_is_fd_memory(memory) ? gst_fd_memory_get_fd(memory) : -1;
        g_mutex_unlock(&lock);
        return fd;
    }
    /** A descriptor of a buffer received that is not in `known`, or -1; waits up to 20 s for one. */
    int newDescriptor(const std::set<int> &known) {
        for (int i = 0; i < 2000; ++i) {
            g_mutex_lock(&lock);
            int found = -1;
            for (const auto &r : received) {
                if (known.count(r.first) == 0)
                    found = r.first;
            }
            g_mutex_unlock(&lock);
            if (found >= 0)
                return found;
            g_usleep(10000);
        }
        return -1;
    }
};

/** The pad's "dmabuf-fd-list". */
std::set<int> descriptorList(GstPad *pad) {
    GValue list = G_VALUE_INIT;
    g_value_init(&list, GST_TYPE_ARRAY);
    g_object_get_property(G_OBJECT(pad), "dmabuf-fd-list", &list);
    std::set<int> fds;
    for (guint i = 0; i < gst_value_array_get_size(&list); ++i)
        fds.insert(g_value_get_int(gst_value_array_get_value(&list, i)));
    g_value_unset(&list);
    return fds;
}

/**
 * A norvamultisrc on the data generator over the default three capture buffers, with `branches` pads linked to
 * keeping sinks: dmabuf or mapped output, in the pads' buffer mode `bufMode` (null: the default).
 */
GstElement *keepingBranches(GstBus **bus, std::vector<KeepingSink *> &sinks, std::vector<GstPad *> &pads,
                            guint branches, gboolean dmabuf, const char *bufMode) {
    GstElement *multi = gst_element_factory_make("norvamultisrc", nullptr);
    *bus = gst_bus_new();
    gst_element_set_bus(multi, *bus);
    g_object_set(multi, "sensor", kDataGenerator, "use-dmabuf", dmabuf, "use-mapped-dmabuf", FALSE, "alloc-buffers", 3u,
                 "preenq-buffers", 1u, nullptr);
    if (bufMode != nullptr)
        gst_util_set_object_arg(G_OBJECT(multi), "buf-mode", bufMode);
    for (guint i = 0; i < branches; ++i) {
        sinks.push_back(new KeepingSink());
        pads.push_back(gst_element_request_pad_simple(multi, "src_%u"));
        fail_unless_equals_int(gst_pad_link(pads[i], sinks[i]->pad), GST_PAD_LINK_OK);
    }
    return multi;
}

void dropBranches(GstElement *multi, GstBus *bus, std::vector<KeepingSink *> &sinks, std::vector<GstPad *> &pads) {
    gst_element_set_state(multi, GST_STATE_NULL);
    for (GstPad *pad : pads) {
        if (pad != nullptr) {
            gst_element_release_request_pad(multi, pad);
            gst_object_unref(pad);
        }
    }
    for (KeepingSink *sink : sinks)
        delete sink;
    gst_element_set_bus(multi, nullptr);
    gst_object_unref(bus);
    gst_object_unref(multi);
}

struct ReleaseCase {
    guint branches;
    guint released; /**< index of the pad released */
    gboolean dmabuf;
};

const ReleaseCase kReleaseCases[] = {
    {2, 1, FALSE}, {2, 1, TRUE}, {2, 0, FALSE}, {2, 0, TRUE}, {3, 1, FALSE}, {3, 2, TRUE}, {3, 0, TRUE},
};

} // namespace

// A branch whose sink keeps its last buffer (as a sink showing its last sample does) is released while every
// branch streams, with the default capture buffers: the others go on streaming; the buffer the released branch
// keeps stays readable and keeps its frame, shown from mapped memory or from a dmabuf.
GST_START_TEST(test_released_branch_holds_nothing_back) {
    const ReleaseCase &c = kReleaseCases[__i__];
    Workspace ws;
    norva_sim::RenderDatagenAsTestPattern(true); // every frame differs from the one before
    GstBus *bus = nullptr;
    std::vector<KeepingSink *> sinks;
    std::vector<GstPad *> pads;
    GstElement *multi = keepingBranches(&bus, sinks, pads, c.branches, c.dmabuf, nullptr);
    fail_unless(gst_element_set_state(multi, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE);
    for (KeepingSink *sink : sinks)
        fail_unless(sink->waitFor(3), "a branch does not stream");

    gst_element_release_request_pad(multi, pads[c.released]);
    gst_object_unref(pads[c.released]);
    pads[c.released] = nullptr;
    const std::string kept = sinks[c.released]->bytes(4096);
    for (guint i = 0; i < c.branches; ++i) {
        if (i != c.released)
            fail_unless(sinks[i]->waitFor(30), "branch %u stopped after branch %u was released: %s", i, c.released,
                        errorText(bus).c_str());
    }
    NORVA_FAIL_IF_ERROR(bus);
    fail_unless(sinks[c.released]->bytes(4096) == kept, "the released branch's buffer changed");

    // Also once the capture is gone: the buffer is the sink's until it lets it go.
    gst_element_set_state(multi, GST_STATE_NULL);
    fail_unless(sinks[c.released]->bytes(4096) == kept, "the released branch's buffer changed after the stop");
    dropBranches(multi, bus, sinks, pads);
}
GST_END_TEST;

namespace {

/** Where the release of a pad whose element's thread is inside a push comes from. */
enum class ReleaseFrom {
    Application, /**< the test's thread, while the push waits in a probe on the element's pad */
    Probe,       /**< the probe on the element's pad itself, from the streaming thread */
};

struct PushReleaseRow {
    const char *name;
    guint released; /**< index of the pad released, of two */
    ReleaseFrom from;
    gboolean dmabuf;
};

const PushReleaseRow kPushReleaseRows[] = {
    {"src_0 from the application", 0, ReleaseFrom::Application, TRUE},
    {"src_0 from its probe", 0, ReleaseFrom::Probe, FALSE},
    {"src_1 from the application", 1, ReleaseFrom::Application, FALSE},
    {"src_1 from its probe", 1, ReleaseFrom::Probe, TRUE},
};

/**
 * A release made while the released pad's element is inside a push: a probe on the element's own pad holds its next
 * push until the release has returned (or releases the pad itself), then lets the push go on into a pad that has no
 * peer any more. Handed to the probe.
 */
struct PushRelease {
    GMutex lock;
    GCond changed;
    GstElement *multi = nullptr;
    GstPad *pad = nullptr; /**< the request pad released */
    ReleaseFrom from = ReleaseFrom::Application;
    bool armed = false;
    bool inPush = false;
    bool released = false;
    PushRelease() {
        g_mutex_init(&lock);
        g_cond_init(&changed);
    }
    ~PushRelease() {
        g_cond_clear(&changed);
        g_mutex_clear(&lock);
    }
    PushRelease(const PushRelease &) = delete;
    PushRelease &operator=(const PushRelease &) = delete;

    static GstPadProbeReturn onBuffer(GstPad *, GstPadProbeInfo *, gpointer data) {
        PushRelease *self = static_cast<PushRelease *>(data);
        g_mutex_lock(&self->lock);
        const bool mine = std::exchange(self->armed, false);
        if (mine)
            self->inPush = true;
        g_cond_broadcast(&self->changed);
        if (mine && self->from == ReleaseFrom::Probe) {
            g_mutex_unlock(&self->lock);
            gst_element_release_request_pad(self->multi, self->pad);
            g_mutex_lock(&self->lock);
            self->released = true;
            g_cond_broadcast(&self->changed);
        }
        const gint64 bound = g_get_monotonic_time() + 20 * G_TIME_SPAN_SECOND;
        while (mine && !self->released && g_cond_wait_until(&self->changed, &self->lock, bound)) {
        }
        g_mutex_unlock(&self->lock);
        return GST_PAD_PROBE_OK;
    }
    /** Waits up to 20 s for `done`, checked under the mutex. */
    template <class Done> bool waitUntil(Done done) {
        const gint64 bound = g_get_monotonic_time() + 20 * G_TIME_SPAN_SECOND;
        g_mutex_lock(&lock);
        bool met = done();
        while (!met && g_cond_wait_until(&changed, &lock, bound))
            met = done();
        met = done();
        g_mutex_unlock(&lock);
        return met;
    }
};

} // namespace

// A pad released while its element's streaming thread is inside a push to it (held in a probe on the element's pad,
// released from the application meanwhile or from that probe itself) stops quietly, as a pad of tee does: the push
// that finds the pad gone posts no error, and the other branch streams on. Several rounds each, pads of two
// branches on the data generator.
GST_START_TEST(test_release_during_push) {
    const PushReleaseRow &row = kPushReleaseRows[__i__];
    Workspace ws;
    HangWatchdog watchdog;
    for (int round = 0; round < 3; ++round) {
        GstBus *bus = nullptr;
        std::vector<KeepingSink *> sinks;
        std::vector<GstPad *> pads;
        GstElement *multi = keepingBranches(&bus, sinks, pads, 2, row.dmabuf, nullptr);
        watchdog.arm(90, std::string(row.name) + ": the release");
        fail_unless(gst_element_set_state(multi, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE);
        for (KeepingSink *sink : sinks)
            fail_unless(sink->waitFor(3), "%s: a branch does not stream: %s", row.name, errorText(bus).c_str());
        Handed<PushRelease> release;
        release->multi = multi;
        release->pad = pads[row.released];
        release->from = row.from;
        GstPad *target = gst_ghost_pad_get_target(GST_GHOST_PAD(pads[row.released]));
        fail_unless(target != nullptr);
        release.probe(target, GST_PAD_PROBE_TYPE_BUFFER, PushRelease::onBuffer);
        g_mutex_lock(&release->lock);
        release->armed = true;
        g_mutex_unlock(&release->lock);
        fail_unless(release->waitUntil([&] { return release->inPush; }), "%s: no push came", row.name);
        if (row.from == ReleaseFrom::Application) {
            gst_element_release_request_pad(multi, pads[row.released]);
            g_mutex_lock(&release->lock);
            release->released = true;
            g_cond_broadcast(&release->changed);
            g_mutex_unlock(&release->lock);
        }
        fail_unless(release->waitUntil([&] { return release->released; }), "%s: the release did not return", row.name);
        gst_object_unref(target);
        gst_object_unref(pads[row.released]);
        pads[row.released] = nullptr;
        const guint other = 1 - row.released;
        fail_unless(sinks[other]->waitFor(10), "%s, round %d: src_%u stopped after src_%u was released: %s", row.name,
                    round, other, row.released, errorText(bus).c_str());
        const std::string error = errorText(bus);
        fail_unless(error.empty(), "%s, round %d: %s", row.name, round, error.c_str());
        dropBranches(multi, bus, sinks, pads);
    }
    watchdog.disarm();
}
GST_END_TEST;

// A branch that streams on after another was released (its sink keeping its last buffer, a dmabuf) learns of the
// capture buffer that took the kept one's place before it receives a frame in it: in event mode a new
// "dmabuf_event" lists the new descriptor, and its "dmabuf-fd-list" lists it in place of the kept one. The pad that
// streams on is the internal source's own pad, or a proxy's.
GST_START_TEST(test_replacement_announced) {
    const guint released = __i__, remaining = 1 - __i__;
    Workspace ws;
    GstBus *bus = nullptr;
    std::vector<KeepingSink *> sinks;
    std::vector<GstPad *> pads;
    GstElement *multi = keepingBranches(&bus, sinks, pads, 2, TRUE, "event");
    fail_unless(gst_element_set_state(multi, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE);
    for (KeepingSink *sink : sinks)
        fail_unless(sink->waitFor(3), "a branch does not stream");
    const std::set<int> before = descriptorList(pads[remaining]);
    fail_unless_equals_int(before.size(), 3);

    gst_element_release_request_pad(multi, pads[released]);
    gst_object_unref(pads[released]);
    pads[released] = nullptr;
    const int kept = sinks[released]->keptDescriptor(); // the released branch receives nothing more
    fail_unless(before.count(kept) == 1);
    const int fresh = sinks[remaining]->newDescriptor(before);
    fail_unless(fresh >= 0, "no frame in a new capture buffer: %s", errorText(bus).c_str());
    g_mutex_lock(&sinks[remaining]->lock);
    const bool announced = sinks[remaining]->received[fresh];
    g_mutex_unlock(&sinks[remaining]->lock);
    fail_unless(announced, "a frame in descriptor %d came before a \"dmabuf_event\" listing it", fresh);
    const std::set<int> after = descriptorList(pads[remaining]);
    fail_unless_equals_int(after.size(), 3);
    fail_unless(after.count(fresh) == 1 && after.count(kept) == 0);
    NORVA_FAIL_IF_ERROR(bus);
    dropBranches(multi, bus, sinks, pads);
}
GST_END_TEST;

namespace {

struct ReplacementFault {
    const char *name;
    void (*inject)();
};

const ReplacementFault kReplacementFaults[] = {
    {"allocation", [] { norva_sim::FailNextDmabuf(norva_sim::DmabufFault::Allocate, ENOMEM); }},
    {"import", [] { norva_sim::InjectCommandFault(CI_CREATE_BUFF, -ENOMEM); }},
};

/** The errors and warnings on the bus, in order: "error: " or "warning: ", the message, then the debug detail. */
std::vector<std::string> busMessages(GstBus *bus) {
    std::vector<std::string> texts;
    while (GstMessage *msg = gst_bus_pop(bus)) {
        GError *error = nullptr;
        gchar *debug = nullptr;
        const char *kind = nullptr;
        if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
            gst_message_parse_error(msg, &error, &debug);
            kind = "error: ";
        } else if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_WARNING) {
            gst_message_parse_warning(msg, &error, &debug);
            kind = "warning: ";
        }
        if (kind != nullptr) {
            texts.push_back(kind + std::string(error->message) + "\n" + (debug != nullptr ? debug : ""));
            g_error_free(error);
            g_free(debug);
        }
        gst_message_unref(msg);
    }
    return texts;
}

} // namespace

// No new capture buffer can take the place of the one a released branch keeps (the dmabuf allocator or the device
// refuses it once): the kept buffer stays in capture, which goes on for the other branch on as many buffers as it
// had, with one warning naming the buffer that may show later frames. A frame the released pad was pushing as the
// release came is held by the branch too, and replaced by a new buffer where the allocator allows it.
GST_START_TEST(test_failed_replacement_keeps_capturing) {
    const ReplacementFault &fault = kReplacementFaults[__i__];
    Workspace ws;
    GstBus *bus = nullptr;
    std::vector<KeepingSink *> sinks;
    std::vector<GstPad *> pads;
    GstElement *multi = keepingBranches(&bus, sinks, pads, 2, TRUE, nullptr);
    fail_unless(gst_element_set_state(multi, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE);
    for (KeepingSink *sink : sinks)
        fail_unless(sink->waitFor(3), "a branch does not stream");
    const std::set<int> before = descriptorList(pads[0]);

    fault.inject();
    gst_element_release_request_pad(multi, pads[1]);
    gst_object_unref(pads[1]);
    pads[1] = nullptr;
    fail_unless(sinks[0]->waitFor(30), "%s: capture stopped: %s", fault.name, errorText(bus).c_str());
    const std::vector<std::string> messages = busMessages(bus);
    fail_unless_equals_int(messages.size(), 1);
    fail_unless(messages[0].find("warning: A released branch's buffer may show later frames.") == 0, "%s",
                messages[0].c_str());
    const size_t named = messages[0].find("(dmabuf ");
    fail_unless(named != std::string::npos, "%s: the warning names no buffer: %s", fault.name, messages[0].c_str());
    const int unreplaced = std::atoi(messages[0].c_str() + named + 8);
    const std::set<int> after = descriptorList(pads[0]);
    fail_unless(before.count(unreplaced) == 1 && after.count(unreplaced) == 1,
                "%s: the unreplaced buffer %d is not the one in capture before and after", fault.name, unreplaced);
    fail_unless_equals_int(after.size(), before.size());
    std::vector<int> gone;
    std::set_difference(before.begin(), before.end(), after.begin(), after.end(), std::back_inserter(gone));
    fail_unless(gone.size() <= 1, "%s: %zu capture buffers replaced beside the unreplaced one", fault.name,
                gone.size());
    dropBranches(multi, bus, sinks, pads);
}
GST_END_TEST;

static Suite *norvamultisrc_suite(void) {
    Suite *s = suite_create("norvamultisrc");
    TCase *surface = tcase_create("surface");
    suite_add_tcase(s, surface);
    tcase_add_test(surface, test_surface);
    tcase_add_test(surface, test_request_pads);
    tcase_add_test(surface, test_forwarding);
    TCase *stream = tcase_create("stream");
    tcase_set_timeout(stream, 90);
    suite_add_tcase(s, stream);
    tcase_add_test(stream, test_proxy_beside_source);
    tcase_add_test(stream, test_two_contexts);
    tcase_add_loop_test(stream, test_paused_contexts_leave_the_device_asleep, 0, 2);
    tcase_add_test(stream, test_slave_brightness_follows_main);
    tcase_add_loop_test(stream, test_slave_meta_is_its_picture, 0, G_N_ELEMENTS(kSlaveExposure));
    tcase_add_test(stream, test_slave_context_fails);
    tcase_add_loop_test(stream, test_second_context_refusal_said_once, 0, G_N_ELEMENTS(kSecondContextRows));
    tcase_add_test(stream, test_failing_negotiation_leaves_the_proxy_unlocked);
    tcase_add_test(stream, test_shared_memory_read_only);
    tcase_add_loop_test(stream, test_busy_sensor_one_error, 0, 2);
    tcase_add_test(stream, test_every_pad_answers_latency);
    tcase_add_test(stream, test_pads_while_streaming);
    tcase_add_loop_test(stream, test_released_source_pad_stops_quietly, 0, 2);
    tcase_add_test(stream, test_late_pad_receives_first_frames);
    tcase_add_test(stream, test_blocked_branch_loses_only_its_frames);
    tcase_add_test(stream, test_error_on_one_context);
    tcase_add_test(stream, test_buffer_counts_differ);
    tcase_add_test(stream, test_failed_fetch_wakes_other_pads);
    tcase_add_test(stream, test_frame_return_waits_for_no_capture);
    tcase_add_loop_test(stream, test_released_branch_holds_nothing_back, 0, G_N_ELEMENTS(kReleaseCases));
    tcase_add_loop_test(stream, test_release_during_push, 0, G_N_ELEMENTS(kPushReleaseRows));
    tcase_add_loop_test(stream, test_replacement_announced, 0, 2);
    tcase_add_loop_test(stream, test_failed_replacement_keeps_capturing, 0, G_N_ELEMENTS(kReplacementFaults));
    return s;
}

int main(int argc, char **argv) {
    gst_check_init(&argc, &argv);
    gst_plugin_norvasrc_register();
    Suite *s = norvamultisrc_suite();
    return gst_check_run_suite(s, "norvamultisrc", __FILE__);
}
