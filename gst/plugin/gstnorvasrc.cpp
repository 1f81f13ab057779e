#include "gstnorvasrc.h"

#include <gst/allocators/gstdmabuf.h>

#include "gstnorvabuf.h"
#include "gstnorvasrc_times.h"
#include "sys/sys_seam.h"
#include "testcontext.h"
#include "testparam.h"

GST_DEBUG_CATEGORY(gst_norvasrc_debug);
#define GST_CAT_DEFAULT gst_norvasrc_debug

static GstStaticPadTemplate gst_norvasrc_src_template = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("video/x-raw, format=(string){BGRx,RGBx,BGR,RGB,NV12,NV21,NV16,NV61,NV12_10LE32}; "
                    "video/x-bayer, format=(string){rggb,grbg,gbrg,bggr,rggb10nrv,grbg10nrv,"
                    "gbrg10nrv,bggr10nrv,rggb12nrv,grbg12nrv,gbrg12nrv,bggr12nrv}"));

static guint signals[SIGNAL_LAST] = {0};

/* The class closures of the action signals and the event method (gstnorvasrc_signals.cpp). */
void gst_norvasrc_take_nrv_image(GstNorvasrc *src, gchar *file_name, gchar *save_type, guint context);
gboolean gst_norvasrc_set_fvalue_window(GstNorvasrc *src, gfloat left, gfloat top, gfloat right, gfloat bottom);
void gst_norvasrc_set_ae_time_range(GstNorvasrc *src, guint a, guint b);
void gst_norvasrc_set_ae_gain_range(GstNorvasrc *src, gfloat a, gfloat b);
gboolean gst_norvasrc_event(GstBaseSrc *base, GstEvent *event);

G_DEFINE_TYPE_WITH_CODE(GstNorvasrc, gst_norvasrc, GST_TYPE_BASE_SRC,
                        GST_DEBUG_CATEGORY_INIT(gst_norvasrc_debug, "norvasrc", 0,
                                                "debug category for norvasrc element");
                        G_IMPLEMENT_INTERFACE(GST_TYPE_NORVASRC_PROPS, gst_norvasrc_props_init);
                        G_IMPLEMENT_INTERFACE(GST_TYPE_NORVASRC_PAD_PROPS, gst_norvasrc_pad_props_init))

GstPadTemplate *gst_norvasrc_pad_template(void) { return gst_static_pad_template_get(&gst_norvasrc_src_template); }

static void gst_norvasrc_set_property(GObject *object, guint id, const GValue *value, GParamSpec *pspec) {
    GstNorvasrc *src = GST_NORVASRC(object);
    GST_DEBUG_OBJECT(src, "set_property");

    const PropertyDef *def = norvasrc_property_def(id);
    if (!def || !def->writable) {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
        return;
    }
    GstState state = GST_STATE(src);
    if (!norvasrc_property_mutable_in(pspec, state)) {
        GST_WARNING_OBJECT(src, "Changing property '%s' when the element is in %s state", pspec->name,
                           gst_element_state_get_name(state));
        return;
    }
    GST_OBJECT_LOCK(src);
    norvasrc_property_store(src->state->props, *def, value, GST_CAT_DEFAULT, object);
    src->state->props.changed[id] = 1;
    GST_OBJECT_UNLOCK(src);
    // The fetch programs every setting before its next shot; a manual exposure goes to the sensor now, as the sensor
    // takes it at the beginning of its next frame, which may come while the fetch waits for the frame in progress.
    if (id == PROP_EXPOSURE_TIME || id == PROP_EXPOSURE_GAIN)
        gst_norvasrc_write_exposure_now(src);
}

static void gst_norvasrc_get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec) {
    GstNorvasrc *src = GST_NORVASRC(object);
    GST_DEBUG_OBJECT(src, "get_property");

    const PropertyDef *def = norvasrc_property_def(id);
    if (!def) {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
        return;
    }
    GST_OBJECT_LOCK(src);
    norvasrc_property_load(src->state->props, *def, value);
    GST_OBJECT_UNLOCK(src);
}

void gst_norvasrc_set_sensor(GstNorvasrc *src, const gchar *name) {
    GST_DEBUG_OBJECT(src, "Sensor name is %s", name ? name : "(null)");
    g_free(src->state->props.sensor);
    src->state->props.sensor = g_strdup(name);
}

void gst_norvasrc_set_setup_file_ctx(GstNorvasrc *src, const gchar *path, guint context) {
    g_return_if_fail(context < G_N_ELEMENTS(src->state->props.setup_file_ctx));
    GST_DEBUG_OBJECT(src, "Context %u extra setup file is %s", context, path ? path : "(null)");
    g_free(src->state->props.setup_file_ctx[context]);
    src->state->props.setup_file_ctx[context] = g_strdup(path);
}

void gst_norvasrc_emit_sensor_row_time(GstNorvasrc *src, guint64 row_time) {
    g_signal_emit(src, signals[SIGNAL_SENSOR_ROW_TIME], 0, row_time);
}

void gst_norvasrc_resume(GstNorvasrc *src) {
    NorvasrcState *state = src->state;
    GST_OBJECT_LOCK(src);
    if (!state->resume_marked) {
        state->resume_marked = true;
        // Read after the pipeline chose its base time: no frame begun before the running time now is pushed, at the
        // first play of a start (the frames the device made or began while PAUSED) as after a pause.
        state->resumed_ns = SEAM_DeviceClockNs();
        // The running time goes on from where it paused while the device's clock went on: measured anew.
        g_atomic_int_set(&state->times_restart, 1);
    }
    GST_OBJECT_UNLOCK(src);
}

static GstStateChangeReturn gst_norvasrc_change_state(GstElement *element, GstStateChange transition) {
    GstNorvasrc *src = GST_NORVASRC(element);
    GST_DEBUG_OBJECT(src, "changing state: %s => %s",
                     gst_element_state_get_name(GST_STATE_TRANSITION_CURRENT(transition)),
                     gst_element_state_get_name(GST_STATE_TRANSITION_NEXT(transition)));
    if (transition == GST_STATE_CHANGE_NULL_TO_READY && !gst_norvasrc_create_context(src))
        return GST_STATE_CHANGE_FAILURE;

    // Frames captured before the element plays belong to the time before: the frame path drops them.
    if (transition == GST_STATE_CHANGE_READY_TO_PAUSED || transition == GST_STATE_CHANGE_PAUSED_TO_PLAYING) {
        NorvasrcState *state = src->state;
        GST_OBJECT_LOCK(src);
        if (transition == GST_STATE_CHANGE_READY_TO_PAUSED) {
            state->resumed_ns = 0;
            state->resume_marked = false;
        }
        GST_OBJECT_UNLOCK(src);
        if (transition == GST_STATE_CHANGE_PAUSED_TO_PLAYING)
            gst_norvasrc_resume(src);
    }
    // A start begins the frames' times anew: the running time starts again, and no frame of the life before is the
    // previous one of a frame now.
    if (transition == GST_STATE_CHANGE_READY_TO_PAUSED) {
        NorvasrcState *state = src->state;
        gst_norvasrc_lock_mutex(src);
        state->time_info.clear();
        state->frame_times.restart();
        gst_norvasrc_unlock_mutex(src);
    }

    const GstStateChangeReturn result = GST_ELEMENT_CLASS(gst_norvasrc_parent_class)->change_state(element, transition);
    if (transition == GST_STATE_CHANGE_PAUSED_TO_PLAYING) {
        GST_OBJECT_LOCK(src);
        src->state->resume_marked = false; // the next resume moves the moment again
        GST_OBJECT_UNLOCK(src);
    }

    // Back in NULL the element holds no device, buffer or sensor: another element may take the context. The capture
    // of this life ends before its contexts go, whichever pad stopped last and on whichever thread.
    if (transition == GST_STATE_CHANGE_READY_TO_NULL) {
        gst_norvasrc_end_capture(src);
        gst_norvasrc_release_contexts(src, FALSE);
    }
    return result;
}

namespace {

/** The base class's error for a failed flow: "Internal data stream error." with the flow result in its details. */
bool isFlowError(GstMessage *message) {
    GError *error = nullptr;
    gst_message_parse_error(message, &error, nullptr);
    const GstStructure *details = nullptr;
    gst_message_parse_error_details(message, &details);
    const bool flow = error != nullptr && error->domain == GST_STREAM_ERROR && error->code == GST_STREAM_ERROR_FAILED &&
                      details != nullptr && gst_structure_has_field(details, "flow-return");
    g_clear_error(&error);
    return flow;
}

} // namespace

gboolean gst_norvasrc_cause_covers(GstNorvasrc *src, GstMessage *message) {
    if (GST_MESSAGE_TYPE(message) != GST_MESSAGE_ERROR)
        return FALSE;
    if (!isFlowError(message)) {
        // The element's own error, or a proxy's (a pad says what concerns it from its own element): a cause.
        g_atomic_int_set(&src->state->cause_posted, 1);
        return FALSE;
    }
    return g_atomic_int_get(&src->state->cause_posted) != 0;
}

/**
 * The base class ends a stream whose frame or negotiation failed with an error of its own, "Internal data stream
 * error." naming only the flow result. Once the element has posted the cause (the context or the sensor in use, a
 * buffer downstream never gives back), that second error says nothing more and would be the last one an application
 * reads: it is not posted. Without a cause of the element's own it is posted as it is.
 */
static gboolean gst_norvasrc_post_message(GstElement *element, GstMessage *message) {
    GstNorvasrc *src = GST_NORVASRC(element);
    if (GST_MESSAGE_SRC(message) == GST_OBJECT(element) && gst_norvasrc_cause_covers(src, message)) {
        GST_DEBUG_OBJECT(src, "the cause was posted: no second error for the flow result");
        gst_message_unref(message);
        return TRUE;
    }
    return GST_ELEMENT_CLASS(gst_norvasrc_parent_class)->post_message(element, message);
}

static gboolean gst_norvasrc_start(GstBaseSrc *base) {
    GstNorvasrc *src = GST_NORVASRC(base);
    NorvasrcState *state = src->state;
    g_atomic_int_set(&state->flushing, 0);
    GST_DEBUG_OBJECT(src, "start");
    gst_norvasrc_lock_contexts(src);
    const bool context = state->main_context != nullptr;
    gst_norvasrc_unlock_contexts(src);
    if (!context) {
        GST_ERROR_OBJECT(src, "Context is not initialized");
        return FALSE;
    }
    // A capture already started is no error here, unlike the "Allocator is initialized already" of the first design:
    // a proxy's pad linked before this one may have started it, and GStreamer never starts one pad twice.
    if (!gst_norvasrc_start_capture(src, nullptr))
        return FALSE;
    if (!gst_norvasrc_own_pad_released(src))
        gst_norvasrc_open_queue(src, nullptr);
    return TRUE;
}

static gboolean gst_norvasrc_stop(GstBaseSrc *base) { return gst_norvasrc_stop_common(GST_NORVASRC(base), nullptr); }

static gboolean gst_norvasrc_decide_allocation(GstBaseSrc *base, GstQuery *query) {
    if (gst_norvasrc_setup_deferred(GST_NORVASRC(base), nullptr))
        return TRUE; // no caps yet: nothing to allocate for until the pad negotiates again
    if (!gst_norvasrc_decide_layout(GST_NORVASRC(base), nullptr, query))
        return FALSE;
    return GST_BASE_SRC_CLASS(gst_norvasrc_parent_class)->decide_allocation(base, query);
}

static gboolean gst_norvasrc_unlock(GstBaseSrc *base) {
    GstNorvasrc *src = GST_NORVASRC(base);
    GST_DEBUG_OBJECT(src, "unlock");
    g_atomic_int_set(&src->state->flushing, 1);
    gst_norvasrc_wake_waiters(src);
    return TRUE;
}

static gboolean gst_norvasrc_unlock_stop(GstBaseSrc *base) {
    GstNorvasrc *src = GST_NORVASRC(base);
    GST_DEBUG_OBJECT(src, "unlock_stop");
    g_atomic_int_set(&src->state->flushing, 0);
    // The end of a flush (a flushing seek starts the running time again at 0) or a resume.
    gst_norvasrc_flush_ended(src, nullptr);
    gst_norvasrc_restart_times(src);
    return TRUE;
}

/** A released own pad has no branch to agree caps with: it keeps its caps and leaves the outputs to the proxies. */
static gboolean gst_norvasrc_negotiate_own_pad(GstBaseSrc *base) {
    GstNorvasrc *src = GST_NORVASRC(base);
    if (gst_norvasrc_own_pad_released(src))
        return TRUE;
    const gboolean result = gst_norvasrc_negotiate(base);
    gst_norvasrc_negotiated(src, nullptr);
    return result;
}

gboolean gst_norvasrc_answer_latency(GstNorvasrc *src, GstQuery *query) {
    if (GST_QUERY_TYPE(query) != GST_QUERY_LATENCY)
        return FALSE;
    GstClockTime min = 0, max = 0;
    GST_OBJECT_LOCK(src);
    norvasrc_frames::answeredLatency(src->state, &min, &max);
    GST_OBJECT_UNLOCK(src);
    if (min == 0)
        return FALSE;
    // A frame is timestamped at its beginning and pushed at its end, and later by the way it usually takes past its
    // end (measured); a sink may hold it as long as the capture buffers enqueued ahead cover the frame slots meanwhile.
    gst_query_set_latency(query, TRUE, min, max);
    return TRUE;
}

gboolean gst_norvasrc_takes_seek(GstBaseSrc *) { return TRUE; }

gboolean gst_norvasrc_refuses_seek(GstEvent *event) {
    if (GST_EVENT_TYPE(event) != GST_EVENT_SEEK)
        return FALSE;
    // The base class flushes the stream before it finds that it cannot go to the position asked, and a refused
    // flushing seek would leave the pad's next buffer without a segment: it is refused here, before any flush.
    GstFormat format = GST_FORMAT_UNDEFINED;
    GstSeekType startType = GST_SEEK_TYPE_NONE;
    gint64 start = 0;
    gst_event_parse_seek(event, nullptr, &format, nullptr, &startType, &start, nullptr, nullptr);
    return format != GST_FORMAT_TIME || startType != GST_SEEK_TYPE_SET || start != 0;
}

gboolean gst_norvasrc_send_event_unless_refused(GstElement *element, GstEvent *event, GstElementClass *parent) {
    // A seek sent to the element itself reaches the base class's own handling, which flushes before it finds that it
    // cannot go to the position asked (and in READY keeps it for the start): it is refused here first, as at the pad.
    if (gst_norvasrc_refuses_seek(event)) {
        GST_DEBUG_OBJECT(element, "refusing a seek other than the flushing seek to 0");
        gst_event_unref(event);
        return FALSE;
    }
    return parent->send_event(element, event);
}

static gboolean gst_norvasrc_send_event(GstElement *element, GstEvent *event) {
    return gst_norvasrc_send_event_unless_refused(element, event, GST_ELEMENT_CLASS(gst_norvasrc_parent_class));
}

gboolean gst_norvasrc_answer_seeking(GstQuery *query) {
    if (GST_QUERY_TYPE(query) != GST_QUERY_SEEKING)
        return FALSE;
    // A live capture has no position to go to: the one seek taken, a flushing seek to 0, starts the running time
    // again (gst_norvasrc_takes_seek) and moves nowhere in the stream, and any other is refused. The base class would
    // answer seekable from 0 to the end, as it does for any source that takes seeks.
    GstFormat format = GST_FORMAT_UNDEFINED;
    gst_query_parse_seeking(query, &format, nullptr, nullptr, nullptr);
    gst_query_set_seeking(query, format, FALSE, -1, -1);
    return TRUE;
}

static gboolean gst_norvasrc_query(GstBaseSrc *base, GstQuery *query) {
    if (gst_norvasrc_answer_latency(GST_NORVASRC(base), query) || gst_norvasrc_answer_seeking(query))
        return TRUE;
    return GST_BASE_SRC_CLASS(gst_norvasrc_parent_class)->query(base, query);
}

static void gst_norvasrc_finalize(GObject *object) {
    GstNorvasrc *src = GST_NORVASRC(object);
    NorvasrcState *state = src->state;
    GST_DEBUG_OBJECT(src, "finalize");
    gst_norvasrc_track(src, FALSE);
    // Queued frames still find their contexts; then the contexts go, then the shared exposure record.
    gst_norvasrc_frames_clear(src);
    gst_norvasrc_release_contexts(src, TRUE);
    delete state->capture_params;
    state->capture_params = nullptr;
    gst_norvasrc_close_sensor_params(src);
    norvasrc_properties_clear(state->props);
    g_free(state->save_file);
    g_free(state->save_type);
    if (state->allocator)
        gst_object_unref(state->allocator);
    g_mutex_clear(&state->mutex);
    g_mutex_clear(&state->context_lock);
    g_cond_clear(&state->shot_released);
    g_cond_clear(&state->queue_filled);
    g_cond_clear(&state->buffers_allocated);
    delete state;
    src->state = nullptr;
    G_OBJECT_CLASS(gst_norvasrc_parent_class)->finalize(object);
}

static void gst_norvasrc_class_init(GstNorvasrcClass *klass) {
    GObjectClass *gobject_class = G_OBJECT_CLASS(klass);
    GstElementClass *element_class = GST_ELEMENT_CLASS(klass);

    gst_element_class_add_pad_template(element_class, gst_norvasrc_pad_template());
    gst_element_class_set_static_metadata(element_class, "Norva video source", "Source/Video", "Reads frames from ISP",
                                          "The norva developers");

    gobject_class->set_property = gst_norvasrc_set_property;
    gobject_class->get_property = gst_norvasrc_get_property;
    norvasrc_properties_override(gobject_class);

    klass->set_ae_gain_range = gst_norvasrc_set_ae_gain_range;
    klass->set_ae_time_range = gst_norvasrc_set_ae_time_range;
    klass->take_nrv_image = gst_norvasrc_take_nrv_image;
    klass->set_fvalue_window = gst_norvasrc_set_fvalue_window;
    const GType type = G_TYPE_FROM_CLASS(klass);
    const GSignalFlags action = static_cast<GSignalFlags>(G_SIGNAL_RUN_LAST | G_SIGNAL_ACTION);
    g_signal_new("set-exposure-auto-gain-range", type, action, G_STRUCT_OFFSET(GstNorvasrcClass, set_ae_gain_range),
                 nullptr, nullptr, nullptr, G_TYPE_NONE, 2, G_TYPE_FLOAT, G_TYPE_FLOAT);
    g_signal_new("set-exposure-auto-time-range", type, action, G_STRUCT_OFFSET(GstNorvasrcClass, set_ae_time_range),
                 nullptr, nullptr, nullptr, G_TYPE_NONE, 2, G_TYPE_UINT, G_TYPE_UINT);
    g_signal_new("take-nrv-image", type, action, G_STRUCT_OFFSET(GstNorvasrcClass, take_nrv_image), nullptr, nullptr,
                 nullptr, G_TYPE_NONE, 3, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_UINT);
    g_signal_new("set-fvalue-window", type, action, G_STRUCT_OFFSET(GstNorvasrcClass, set_fvalue_window), nullptr,
                 nullptr, nullptr, G_TYPE_BOOLEAN, 4, G_TYPE_FLOAT, G_TYPE_FLOAT, G_TYPE_FLOAT, G_TYPE_FLOAT);
    signals[SIGNAL_IMAGE_READY] = g_signal_new("image-ready", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr,
                                               G_TYPE_NONE, 1, G_TYPE_BOOLEAN);
    signals[SIGNAL_SENSOR_ROW_TIME] = g_signal_new("sensor-row-time", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr,
                                                   nullptr, G_TYPE_NONE, 1, G_TYPE_UINT64);

    gobject_class->finalize = gst_norvasrc_finalize;
    element_class->change_state = GST_DEBUG_FUNCPTR(gst_norvasrc_change_state);
    element_class->post_message = GST_DEBUG_FUNCPTR(gst_norvasrc_post_message);
    element_class->send_event = GST_DEBUG_FUNCPTR(gst_norvasrc_send_event);

    GstBaseSrcClass *base_class = GST_BASE_SRC_CLASS(klass);
    base_class->start = GST_DEBUG_FUNCPTR(gst_norvasrc_start);
    base_class->stop = GST_DEBUG_FUNCPTR(gst_norvasrc_stop);
    base_class->unlock = GST_DEBUG_FUNCPTR(gst_norvasrc_unlock);
    base_class->unlock_stop = GST_DEBUG_FUNCPTR(gst_norvasrc_unlock_stop);
    base_class->negotiate = GST_DEBUG_FUNCPTR(gst_norvasrc_negotiate_own_pad);
    base_class->create = GST_DEBUG_FUNCPTR(gst_norvasrc_create);
    base_class->decide_allocation = GST_DEBUG_FUNCPTR(gst_norvasrc_decide_allocation);
    base_class->query = GST_DEBUG_FUNCPTR(gst_norvasrc_query);
    base_class->event = GST_DEBUG_FUNCPTR(gst_norvasrc_event);
    base_class->is_seekable = GST_DEBUG_FUNCPTR(gst_norvasrc_takes_seek);
}

/**
 * The pad's probe, the last thing before the peer gets a buffer: a frame older than the last resume or the pad's last
 * flush is dropped; the way of one pushed is kept. The element itself is its data (the pad goes with it).
 */
static GstPadProbeReturn probePush(GstPad *, GstPadProbeInfo *info, gpointer data) {
    GstNorvasrc *src = GST_NORVASRC(data);
    const GstPadProbeReturn result = gst_norvasrc_drop_stale_at_push(src, nullptr, info);
    if (result == GST_PAD_PROBE_OK)
        gst_norvasrc_buffer_pushed(src, nullptr);
    return result;
}

static void gst_norvasrc_init(GstNorvasrc *src) {
    GST_DEBUG_OBJECT(src, "gst_norva_src_init");
    gst_base_src_set_format(GST_BASE_SRC(src), GST_FORMAT_TIME);
    gst_base_src_set_live(GST_BASE_SRC(src), TRUE);

    NorvasrcState *state = new NorvasrcState();
    src->state = state;
    gst_norva_video_info_init(&state->video_id.vinfo);
    state->video_id.context = 0;
    gst_norvasrc_frames_init(src);
    gst_pad_add_probe(GST_BASE_SRC_PAD(src), GST_PAD_PROBE_TYPE_BUFFER, probePush, src, nullptr);

    norvasrc_properties_init(state->props);

    g_mutex_init(&state->mutex);
    g_mutex_init(&state->context_lock);
    g_cond_init(&state->shot_released);
    g_cond_init(&state->queue_filled);
    g_cond_init(&state->buffers_allocated);

    gst_norva_bounds_init(&state->props.bounds);
    gst_norvasrc_track(src, TRUE);
}
