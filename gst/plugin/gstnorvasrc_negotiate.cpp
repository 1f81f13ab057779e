/*
 * norvasrc's caps negotiation: the formats the capture context offers (the outputs it has, then those it could
 * have up to the sensor's size), fixation to the sensor's aspect ratio inside downstream's limits, and the output
 * configured for the fixed caps with capture started on it.
 *
 * The pads of one capture (the element's own and its norvaproxysrcs') negotiate together. A pad's negotiation asks
 * its own peer for its caps, with no lock held, and records that ask beside the others' (NorvasrcState::asks); then,
 * under the context lock (and the object lock the context lock brings), one choice gives every linked pad an output
 * (display or encoder) of a context from all the asks: the pads of an output share one stream, the most pads are
 * served, and pads keep the outputs they stream where they can. The capture is set up once for the choice (stopped,
 * every changed output configured, started). The pad that negotiates takes its caps; every other pad whose caps the
 * choice changed is marked and negotiates again before its next frame. No pad asks another pad's peer: that query
 * could wait for a blocking probe of the other branch whose callback is releasing this pad. Lock order: as the
 * element's (mutex, context lock, object lock); the peer queries, and the messages each pad posts from its own
 * element, come with no lock held.
 */
#include <algorithm>
#include <atomic>
#include <list>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>

#include "gstnorvaproxysrc.h"
#include "gstnorvasrc.h"
#include "norvacommon/dmabuf.h"
#include "norvacommon/userlog.h"
#include "sys/sys_seam.h"
#include "testcontext.h"
#include "testparam.h"

#define GST_CAT_DEFAULT gst_norvasrc_debug

namespace {

/**
 * Whether a format may be offered: a format of the pad template. The interleaved 4:4:4 format, which the outputs can
 * produce, is not one of them, and the pad offers nothing its template does not list.
 */
bool offerable(GstNorvaVideoFormat format) {
    return format >= GST_NORVA_VIDEO_FORMAT_RGB && format <= GST_NORVA_VIDEO_FORMAT_LAST &&
           format != GST_NORVA_VIDEO_FORMAT_v308;
}

GstNorvaVideoFormat formatOf(const BufferFormat &f) {
    return gst_norva_video_format_apply_mosaic(gst_norva_video_format_from_pixel_format(f.format), f.mosaic);
}

void setStringList(GstStructure *s, const char *field, const char *a, const char *b) {
    GValue list = G_VALUE_INIT, item = G_VALUE_INIT;
    g_value_init(&list, GST_TYPE_LIST);
    g_value_init(&item, G_TYPE_STRING);
    g_value_set_string(&item, a);
    gst_value_list_append_value(&list, &item);
    g_value_set_string(&item, b);
    gst_value_list_append_value(&list, &item);
    gst_structure_take_value(s, field, &list);
    g_value_unset(&item);
}

/** The caps structure of one format, current (fixed size) or potential (sizes up to the format's). */
GstStructure *formatStructure(const BufferFormat &f, GstNorvaVideoFormat format, gint fps, bool potential) {
    const CI_BUFFTYPE type = BufferTypeFromPixelFormat(f.format);
    const bool bayer = type == CI_TYPE_DATAEXT;
    GstStructure *s =
        gst_structure_new(bayer ? "video/x-bayer" : "video/x-raw", "format", G_TYPE_STRING,
                          gst_norva_video_format_to_string(format), "framerate", GST_TYPE_FRACTION, fps, 1, nullptr);
    const gint w = static_cast<gint>(f.width), h = static_cast<gint>(f.height);
    if (!potential || bayer) {
        gst_structure_set(s, "width", G_TYPE_INT, w, "height", G_TYPE_INT, h, nullptr);
    } else {
        GValue range = G_VALUE_INIT;
        g_value_init(&range, GST_TYPE_INT_RANGE);
        gst_value_set_int_range_step(&range, 2, w, 2);
        gst_structure_take_value(s, "width", &range);
        g_value_init(&range, GST_TYPE_INT_RANGE);
        if (type == CI_TYPE_ENCODER)
            gst_value_set_int_range_step(&range, 2, h, 2);
        else
            gst_value_set_int_range_step(&range, 1, h, 1);
        gst_structure_take_value(s, "height", &range);
    }
    if (bayer)
        return s;
    if (potential && type == CI_TYPE_ENCODER) {
        setStringList(s, "colorimetry", "bt601", "bt709");
        setStringList(s, "chroma-site", "jpeg", "mpeg2");
    } else {
        gst_structure_set(s, "colorimetry", G_TYPE_STRING, gst_norva_video_format_colorimetry(format, f.bBT601),
                          nullptr);
        if (type == CI_TYPE_ENCODER)
            gst_structure_set(s, "chroma-site", G_TYPE_STRING, f.bChromaInterstitial ? "jpeg" : "mpeg2", nullptr);
    }
    return s;
}

/** The output a buffer type streams from, as a NorvasrcOutputUse bit: a data extraction shares the display output. */
guint outputOfType(CI_BUFFTYPE type) {
    return type == CI_TYPE_ENCODER ? static_cast<guint>(NORVASRC_OUTPUT_ENCODER) : NORVASRC_OUTPUT_DISPLAY;
}

/**
 * The caps a context offers on `outputs` (NorvasrcOutputUse bits): their current formats first, then their potential
 * ones.
 */
GstCaps *contextCaps(const TestContext &context, guint outputs) {
    GST_DEBUG("get_caps");
    GstCaps *caps = gst_caps_new_empty();
    const double rate = context.getSensor() != nullptr ? context.getSensor()->flFrameRate : 0.0;
    const gint fps = static_cast<gint>(rate + 0.5);
    std::list<BufferFormat> formats;
    for (const bool potential : {false, true}) {
        formats.clear();
        if (!(potential ? context.getSupportedOutputFormats(formats) : context.getOutputFormats(formats)))
            continue;
        for (const BufferFormat &f : formats) {
            if ((outputOfType(BufferTypeFromPixelFormat(f.format)) & outputs) == 0)
                continue;
            const GstNorvaVideoFormat format = formatOf(f);
            if (offerable(format))
                gst_caps_append_structure(caps, formatStructure(f, format, fps, potential));
        }
    }
    return caps;
}

gint scale(gint a, gint b, gint c) {
    return static_cast<gint>(gst_util_uint64_scale_int_round(static_cast<guint64>(a), b, c));
}

} // namespace

gint gst_structure_get_int_max(GstStructure *s, const char *field) {
    const GValue *v = gst_structure_get_value(s, field);
    if (v == nullptr)
        return G_MAXINT;
    if (G_VALUE_HOLDS_INT(v))
        return g_value_get_int(v);
    if (GST_VALUE_HOLDS_INT_RANGE(v))
        return gst_value_get_int_range_max(v);
    if (GST_VALUE_HOLDS_LIST(v)) {
        bool found = false;
        gint best = 0;
        for (guint i = 0; i < gst_value_list_get_size(v); ++i) {
            const GValue *item = gst_value_list_get_value(v, i);
            if (G_VALUE_HOLDS_INT(item) && (!found || g_value_get_int(item) > best)) {
                best = g_value_get_int(item);
                found = true;
            }
        }
        return found ? best : G_MAXINT;
    }
    return G_MAXINT;
}

void gst_norvasrc_fit_size(gint W, gint H, gint mw, gint mh, gint *width, gint *height) {
    gint w = W, h = H;
    if (W < mw && H >= mh) {
        h = mh;
        w = scale(mh, W, H);
    } else if (W >= mw && H < mh) {
        const gint t = scale(mw, H, W);
        if (t < H) {
            h = t;
            w = scale(t, W, H);
        } else {
            w = mw;
        }
    } else if (W >= mw && H >= mh) {
        const gint t = scale(mw, H, W);
        if (mh < t) {
            h = mh;
            w = scale(mh, W, H);
        } else if (t < H) {
            h = t;
            w = scale(t, W, H);
        } else {
            w = mw;
            h = t;
        }
    }
    // Scaling back from a rounded height can round past the limit it came from: the limits hold.
    *width = w < mw ? w : mw;
    *height = h < mh ? h : mh;
}

/** Fixates the first structure of `caps` (made writable) to the sensor's largest image inside its limits. */
static GstCaps *fixateCaps(GstCaps *caps, const TestContext &context) {
    GST_DEBUG("fixate_caps");
    caps = gst_caps_truncate(gst_caps_make_writable(caps));
    GstStructure *s = gst_caps_get_structure(caps, 0);
    if (gst_structure_has_field(s, "pixel-aspect-ratio"))
        gst_structure_fixate_field_nearest_fraction(s, "pixel-aspect-ratio", 1, 1);
    else
        gst_structure_set(s, "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1, nullptr);
    gint n = 1, d = 1;
    gst_structure_get_fraction(s, "pixel-aspect-ratio", &n, &d);

    gint W = static_cast<gint>(context.getMaxImageWidth()), H = static_cast<gint>(context.getMaxImageHeight());
    if (n > d)
        W = scale(W, d, n);
    else
        H = scale(H, n, d);
    gint w = W, h = H;
    gst_norvasrc_fit_size(W, H, gst_structure_get_int_max(s, "width"), gst_structure_get_int_max(s, "height"), &w, &h);
    if (gst_structure_has_field(s, "width"))
        gst_structure_fixate_field_nearest_int(s, "width", w);
    else
        gst_structure_set(s, "width", G_TYPE_INT, w, nullptr);
    if (gst_structure_has_field(s, "height"))
        gst_structure_fixate_field_nearest_int(s, "height", h);
    else
        gst_structure_set(s, "height", G_TYPE_INT, h, nullptr);
    if (gst_structure_has_field(s, "chroma-site"))
        gst_structure_fixate_field_string(s, "chroma-site", "mpeg2");
    if (gst_structure_has_field(s, "colorimetry"))
        gst_structure_fixate_field_string(s, "colorimetry", "bt709");
    return gst_caps_fixate(caps);
}

namespace {

/** Whether the context has a camera that captures: a context that failed to configure may have none. */
bool capturing(const TestContext *context) {
    return context != nullptr && context->pCamera != nullptr && context->pCamera->state == ISPC::Camera::CAM_CAPTURING;
}

} // namespace

gboolean gst_norvasrc_stop_capture_unlocked(GstNorvasrc *src) {
    NorvasrcState *state = src->state;
    if (capturing(state->slave_context) && state->slave_context->pCamera->stopCapture() != QOR_RES_OK) {
        GST_ERROR_OBJECT(src, "Failed to stop capture for slave context %d", state->slave_context->iContext);
        return FALSE;
    }
    TestContext *main = state->main_context;
    if (capturing(main) && main->pCamera->stopCapture() != QOR_RES_OK) {
        GST_ERROR_OBJECT(src, "Failed to stop capture for main context %d", main->iContext);
        return FALSE;
    }
    return TRUE;
}

gboolean gst_norvasrc_start_capture_unlocked(GstNorvasrc *src) {
    NorvasrcState *state = src->state;
    TestContext *main = state->main_context;
    TestContext *slave = state->slave_context;
    const bool mainReady = main->pCamera->state == ISPC::Camera::CAM_READY;
    // The slave first: it starts only together with its main context.
    if (slave != nullptr && slave->pCamera != nullptr) {
        slave->enableGMA(state->props.gma_enable != FALSE);
        if (slave->pCamera->state == ISPC::Camera::CAM_READY && mainReady && !slave->startCapture()) {
            GST_ERROR_OBJECT(src, "Failed to start capture for slave context %d", slave->iContext);
            return FALSE;
        }
    }
    if (mainReady) {
        main->enableGMA(state->props.gma_enable != FALSE);
        if (!main->startCapture()) {
            GST_ERROR_OBJECT(src, "Failed to start capture for main context %d", main->iContext);
            if (capturing(slave))
                slave->pCamera->stopCapture();
            return FALSE;
        }
    }
    gst_norvasrc_configure_context_runtime_unlocked(src);
    state->capture_restarted = state->capture_restarted || mainReady;
    if (mainReady) {
        ++state->capture_starts;
        state->frame_way_cold = kColdStartFrames;
    }
    // A stop gave the shots no frame came for back to the cameras: after a start every fetch enqueues its own.
    if (mainReady)
        state->pool.awaited[0] = state->pool.awaited[1] = false;
    // Frames still shown downstream hold capture buffers: pre-enqueue only into free ones, leaving one for the
    // next fetch.
    guint live = 0;
    {
        std::lock_guard<std::mutex> guard(state->pool.lock);
        live = state->pool.live;
    }
    const guint64 alloc = state->props.alloc_buffers;
    const guint64 room = alloc > static_cast<guint64>(live) + 1 ? alloc - live - 1 : 0;
    // A start before the first play (the negotiation in PAUSED) enqueues nothing: on demand the device begins a
    // frame at its enqueue, and one begun before the play is of the time before, never pushed. The first fetches,
    // which run once the element plays, enqueue them all. (The object lock is held.)
    const bool played = state->resumed_ns != 0;
    const guint64 preenq = !played ? 0 : state->props.preenq_buffers < room ? state->props.preenq_buffers : room;
    // The fetches enqueue those left out once buffers come back.
    if (mainReady)
        state->pool.lent = static_cast<guint>(state->props.preenq_buffers - preenq);
    for (guint i = 0; i < preenq; ++i) {
        GST_DEBUG_OBJECT(src, "Preenqueuing shot %u", i);
        for (TestContext *context : {main, slave}) {
            if (capturing(context) && context->isBuffersAllocated() && context->pCamera->enqueueShot() != QOR_RES_OK) {
                GST_ERROR_OBJECT(src, "Failed to enqueue shot for %s context", context == main ? "main" : "slave");
                GST_ERROR_OBJECT(src, "Failed to enqueue shot");
                return FALSE;
            }
        }
        GST_DEBUG_OBJECT(src, "Shot is enqueued");
    }
    return TRUE;
}

namespace {

/** Whether the dmabuf allocator device opens: after a failed configuration, to name a missing device. */
bool dmabufAllocatorOpens() {
    const int fd = SEAM_Open(DMABUF_DEVICE_PATH, O_RDWR, 0);
    if (fd < 0)
        return false;
    SEAM_Close(fd);
    return true;
}

/** Whether frames in flight still hold capture buffers of the main or of the slave context. */
bool framesHeldOn(NorvasrcState *state, bool main) {
    std::lock_guard<std::mutex> guard(state->pool.lock);
    return (main ? state->pool.live : state->pool.liveSlave) > 0;
}

/** The norvaproxysrc a pad belongs to, or null for the element's own pad (the only other caller). */
GstNorvaProxySrc *proxyOf(GstNorvasrc *src, GstPad *pad) {
    GstObject *parent = GST_OBJECT_PARENT(pad);
    if (parent == nullptr || parent == GST_OBJECT_CAST(src))
        return nullptr;
    return reinterpret_cast<GstNorvaProxySrc *>(parent);
}

/** The context the downstream request pad asks for: its "context" property (-1 for any), or -2 when none. */
gint requestedContext(GstPad *pad) {
    gint value = -2;
    GstPad *peer = gst_pad_get_peer(pad);
    if (peer == nullptr)
        return value;
    if (GST_IS_PROXY_PAD(peer)) {
        GstObject *parent = gst_object_get_parent(GST_OBJECT_CAST(peer));
        if (parent != nullptr) {
            GParamSpec *property = g_object_class_find_property(G_OBJECT_GET_CLASS(parent), "context");
            if (property != nullptr && property->value_type == G_TYPE_INT)
                g_object_get(parent, "context", &value, nullptr);
            gst_object_unref(parent);
        }
    }
    gst_object_unref(peer);
    return value;
}

/**
 * What a negotiation shows in the properties of the pad's owner (the element or a norvaproxysrc): stored under the
 * owner's object lock once the element's own locks are released, so that no lock is taken while another is held.
 */
struct PadOutputs {
    bool bounds = false;
    BufferFrameBounds frameBounds{};
    bool dmabufs = false;
    GValue fdList = G_VALUE_INIT;
    guint fdSize = 0;
    GValue eventList = G_VALUE_INIT; /**< in event mode: each descriptor and its mapped address */

    PadOutputs() = default;
    PadOutputs(const PadOutputs &) = delete;
    PadOutputs &operator=(const PadOutputs &) = delete;
    ~PadOutputs() {
        if (G_IS_VALUE(&fdList))
            g_value_unset(&fdList);
        if (G_IS_VALUE(&eventList))
            g_value_unset(&eventList);
    }
};

/** Stores the outputs in the properties of the pad's owner. TRUE when the descriptor list is not the one it had. */
bool publishOutputs(GstNorvasrc *src, GstPad *pad, PadOutputs &outputs) {
    if (!outputs.bounds && !outputs.dmabufs)
        return false;
    NorvasrcProperties &props = src->state->props;
    GstNorvaProxySrc *proxy = proxyOf(src, pad);
    GstObject *owner = proxy != nullptr ? GST_OBJECT_CAST(proxy) : GST_OBJECT_CAST(src);
    bool changed = false;
    GST_OBJECT_LOCK(owner);
    if (outputs.bounds)
        (proxy != nullptr ? proxy->bounds : props.bounds) = outputs.frameBounds;
    if (outputs.dmabufs) {
        GValue &list = proxy != nullptr ? proxy->dmabuf_fd_list : props.dmabuf_fd_list;
        changed = !G_IS_VALUE(&list) || gst_value_compare(&list, &outputs.fdList) != GST_VALUE_EQUAL;
        if (G_IS_VALUE(&list))
            g_value_unset(&list);
        g_value_init(&list, GST_TYPE_ARRAY);
        g_value_copy(&outputs.fdList, &list);
        (proxy != nullptr ? proxy->dmabuf_size : props.dmabuf_size) = outputs.fdSize;
    }
    GST_OBJECT_UNLOCK(owner);
    return changed;
}

/** The pad's "buf-mode"; the element's object lock held. */
gint bufModeOf(GstNorvasrc *src, GstPad *pad) {
    GstNorvaProxySrc *proxy = proxyOf(src, pad);
    return proxy != nullptr ? g_atomic_int_get(&proxy->buf_mode) : src->state->props.buf_mode;
}

/**
 * The pad's descriptor list is about to show every capture buffer replaced so far (the count the pad compares with
 * while it streams); context lock held.
 */
void markDmabufsKnown(GstNorvasrc *src, GstPad *pad) {
    GstNorvaProxySrc *proxy = proxyOf(src, pad);
    g_atomic_int_set(proxy != nullptr ? &proxy->dmabufs_known : &src->state->dmabufs_known,
                     g_atomic_int_get(&src->state->dmabufs_replaced));
}

/**
 * The context's capture buffers of one type, in ascending buffer identifier: their descriptors for the pad's
 * properties and, in event mode, each descriptor and its mapped address for a "dmabuf_event". Context lock held.
 */
void listDmabufs(const TestContext &context, CI_BUFFTYPE type, bool eventMode, PadOutputs &outputs) {
    GValue *fdList = &outputs.fdList;
    outputs.dmabufs = true;
    g_value_init(fdList, GST_TYPE_ARRAY);
    outputs.fdSize = 0;
    g_value_init(&outputs.eventList, GST_TYPE_ARRAY);
    GValue item = G_VALUE_INIT;
    for (const auto &entry : context.buffers) { // ascending buffer identifier
        const BufferInfo &info = entry.second;
        if (info.eType != type)
            continue;
        g_value_init(&item, G_TYPE_INT);
        g_value_set_int(&item, info.fd);
        gst_value_array_append_and_take_value(fdList, &item);
        outputs.fdSize = static_cast<guint>(info.size);
        if (eventMode) {
            g_value_init(&item, G_TYPE_INT64);
            g_value_set_int64(&item, info.fd);
            gst_value_array_append_and_take_value(&outputs.eventList, &item);
            g_value_init(&item, G_TYPE_INT64);
            g_value_set_int64(&item, static_cast<gint64>(reinterpret_cast<guintptr>(info.pMapped)));
            gst_value_array_append_and_take_value(&outputs.eventList, &item);
        }
    }
}

/** A "dmabuf_event" of the listed buffers with the next "seq-num"; the element's object lock held. */
GstEvent *dmabufEvent(NorvasrcState *state, PadOutputs &outputs, const GstStructure *caps) {
    GstStructure *s = gst_structure_new("dmabuf_event", "buffer_size", G_TYPE_UINT, outputs.fdSize, nullptr);
    gst_structure_take_value(s, "fd_list", &outputs.eventList);
    gst_structure_set(s, "caps_structure", GST_TYPE_STRUCTURE, caps, "seq-num", G_TYPE_UINT, state->event_seqnum,
                      nullptr);
    ++state->event_seqnum;
    return gst_event_new_custom(GST_EVENT_CUSTOM_DOWNSTREAM_STICKY, s);
}

/** The pad's capture buffers for its properties (stored by publishOutputs), and by buffer mode a query or an event. */
GstQuery *exchangeDmabufs(GstNorvasrc *src, GstPad *pad, const TestContext &context, pxlFormat pixelFormat,
                          GstCaps *caps, bool reconfigured, GstEvent **event, PadOutputs &outputs) {
    NorvasrcState *state = src->state;
    const gint mode = bufModeOf(src, pad);
    markDmabufsKnown(src, pad);
    listDmabufs(context, BufferTypeFromPixelFormat(pixelFormat), mode == GST_NORVASRC_BUFFER_MODE_EVENT, outputs);
    GstQuery *query = nullptr;
    // Downstream learns of every new set of capture buffers a negotiation makes, whatever the state: a live source
    // negotiates, and renegotiates, while PLAYING.
    if (mode == GST_NORVASRC_BUFFER_MODE_QUERY && gst_value_array_get_size(&outputs.fdList) > 0 && reconfigured) {
        GstStructure *s = gst_structure_new("dmabuf_query", "buffer_size", G_TYPE_UINT, outputs.fdSize, nullptr);
        gst_structure_set_value(s, "fd_list", &outputs.fdList);
        query = gst_query_new_custom(GST_QUERY_CUSTOM, s);
    }
    if (mode == GST_NORVASRC_BUFFER_MODE_EVENT && event != nullptr && reconfigured &&
        gst_value_array_get_size(&outputs.eventList) > 0)
        *event = dmabufEvent(state, outputs, gst_caps_get_structure(caps, 0));
    return query;
}

/** The configured output's rectangle in the frame, as the pad's bounds properties show it; context lock held. */
BufferFrameBounds relativeBounds(GstNorvasrc *src, const BufferFrameBounds &bounds) {
    const BufferFrameBounds frame = src->state->main_context->getBounds();
    const gint64 xRel = static_cast<gint64>(bounds.x) - frame.x;
    const gint64 yRel = static_cast<gint64>(bounds.y) - frame.y;
    if (xRel < 0 || yRel < 0 || xRel + bounds.width > frame.width || yRel + bounds.height > frame.height)
        GST_WARNING_OBJECT(src, "Context bounds go out of frame bounds");
    BufferFrameBounds out;
    out.x = static_cast<QOR_INT32>(xRel);
    out.y = static_cast<QOR_INT32>(static_cast<gint64>(frame.height) - bounds.height - yRel);
    out.width = bounds.width;
    out.height = bounds.height;
    return out;
}

/** The output a context is asked to produce for a video description. */
BufferFormat wantedFormat(const GstNorvaVideoInfo &vinfo) {
    const GstVideoInfo &info = vinfo.info;
    BufferFormat wanted;
    wanted.format = gst_norva_video_format_get_pixel_format(vinfo.format);
    wanted.mosaic = gst_norva_video_format_get_mosaic(vinfo.format);
    wanted.width = static_cast<QOR_UINT32>(info.width);
    wanted.height = static_cast<QOR_UINT32>(info.height);
    wanted.pixelAspectRatio = info.par_d != 0 ? static_cast<double>(info.par_n) / info.par_d : 1.0;
    wanted.bChromaInterstitial = info.chroma_site == GST_VIDEO_CHROMA_SITE_JPEG;
    wanted.bBT601 = gst_video_colorimetry_matches(&info.colorimetry, GST_VIDEO_COLORIMETRY_BT601) != FALSE;
    return wanted;
}

/** Whether the context's output produces the video description now; context lock held. */
bool outputProduces(const TestContext &context, const GstNorvaVideoInfo &vinfo) {
    std::list<BufferFormat> current;
    if (!context.getOutputFormats(current))
        return false;
    for (const BufferFormat &f : current)
        if (gst_norva_video_info_match_buffer_format(&vinfo, f))
            return true;
    return false;
}

/** Whether two pads' streams are one: the same context and the same video description. */
bool sameStream(const GstNorvaVideoId &a, const GstNorvaVideoId &b) {
    const GstVideoInfo &x = a.vinfo.info, &y = b.vinfo.info;
    return a.context == b.context && a.vinfo.format == b.vinfo.format && x.width == y.width && x.height == y.height &&
           x.par_n == y.par_n && x.par_d == y.par_d && x.chroma_site == y.chroma_site &&
           gst_video_colorimetry_is_equal(&x.colorimetry, &y.colorimetry);
}

/** "BGR 672x380": a stream in a message. */
std::string streamText(const GstNorvaVideoInfo &vinfo) {
    gchar *text = g_strdup_printf("%s %dx%d", gst_norva_video_format_to_string(vinfo.format), vinfo.info.width,
                                  vinfo.info.height);
    std::string result(text);
    g_free(text);
    return result;
}

const char *outputName(guint output) { return output == NORVASRC_OUTPUT_ENCODER ? "encoder" : "display"; }

/** One output of one context, as the choice fills it. */
struct Slot {
    guint context = 0;            /**< its context number */
    TestContext *owner = nullptr; /**< the context */
    guint output = 0;             /**< NorvasrcOutputUse bit */
    GstCaps *offer = nullptr;     /**< what the output offers (owned) */
    GstCaps *fixed = nullptr;     /**< the caps chosen for its pads (owned); null when none uses it */
    GstNorvaVideoId id{};         /**< the chosen stream */
    bool reconfigured = false;    /**< its output was set up anew by this choice */
    bool failed = false;          /**< its output could not be set up */
};

/** A pad of the choice: its ask, and per slot what of the slot's offer its peer accepts (owned, null for nothing). */
struct Chooser {
    struct Pad {
        guintptr key;
        NorvasrcState::PadAsk *ask;
        std::vector<GstCaps *> fits;
        std::vector<guint> contexts; /**< the contexts it may take, in the order it prefers them */
        /** Per slot: the slot's output is the one a negotiation of this pad alone takes on that context (the first
            format of the context's offer, current formats first, that its peer accepts). */
        std::vector<bool> first;
        gint slot = -1; /**< the slot chosen */
    };
    std::vector<Slot> slots;
    std::vector<Pad> pads;
    std::vector<gint> path, best;
    std::vector<GstCaps *> groups; /**< per slot: what every pad on it so far accepts (owned) */
    gint bestServed = -1;
    guint budget = 20000; /**< steps of the search: far more than a handful of pads needs */

    Chooser() = default;
    Chooser(const Chooser &) = delete;
    Chooser &operator=(const Chooser &) = delete;
    ~Chooser() {
        for (Slot &slot : slots) {
            if (slot.offer != nullptr)
                gst_caps_unref(slot.offer);
            if (slot.fixed != nullptr)
                gst_caps_unref(slot.fixed);
        }
        for (Pad &pad : pads)
            for (GstCaps *fit : pad.fits)
                if (fit != nullptr)
                    gst_caps_unref(fit);
    }

    gint slotOf(guint context, guint output) const {
        for (size_t s = 0; s < slots.size(); ++s)
            if (slots[s].context == context && slots[s].output == output)
                return static_cast<gint>(s);
        return -1;
    }

    /**
     * The slots pad `i` may try now, in the order it prefers: per context, the one it streams, then one another pad
     * takes already (as a single pad takes an output's current format before a format the output could have), then a
     * free one.
     */
    std::vector<gint> options(size_t i) const {
        const Pad &pad = pads[i];
        std::vector<gint> result;
        const auto add = [&](gint s) {
            if (s >= 0 && pad.fits[s] != nullptr && std::find(result.begin(), result.end(), s) == result.end())
                result.push_back(s);
        };
        for (const guint context : pad.contexts) {
            if (pad.ask->served && pad.ask->chosen.context == context)
                add(slotOf(context, outputOfType(BufferTypeFromPixelFormat(
                                        gst_norva_video_format_get_pixel_format(pad.ask->chosen.vinfo.format)))));
            for (const bool shared : {true, false})
                for (const bool first : {true, false})
                    for (size_t s = 0; s < slots.size(); ++s)
                        if (slots[s].context == context && (groups[s] != nullptr) == shared && pad.first[s] == first)
                            add(static_cast<gint>(s));
        }
        return result;
    }

    /** Depth first over the pads in the order they asked: the most pads served, earlier pads' preferences first. */
    void search(size_t i, gint served) {
        const gint n = static_cast<gint>(pads.size());
        if (budget == 0 || served + (n - static_cast<gint>(i)) <= bestServed)
            return;
        --budget;
        if (i == pads.size()) {
            best = path;
            bestServed = served;
            return;
        }
        for (const gint s : options(i)) {
            GstCaps *group =
                groups[s] != nullptr ? gst_caps_intersect(groups[s], pads[i].fits[s]) : gst_caps_ref(pads[i].fits[s]);
            if (!gst_caps_is_empty(group)) {
                GstCaps *before = groups[s];
                groups[s] = group;
                path[i] = s;
                search(i + 1, served + 1);
                groups[s] = before;
            }
            gst_caps_unref(group);
            if (bestServed == n)
                return;
        }
        path[i] = -1;
        search(i + 1, served);
    }

    void choose() {
        path.assign(pads.size(), -1);
        best.assign(pads.size(), -1);
        groups.assign(slots.size(), nullptr);
        bestServed = -1;
        budget = 20000;
        search(0, 0);
        for (size_t i = 0; i < pads.size(); ++i)
            pads[i].slot = best[i];
    }
};

/** What the choice gave the pad that negotiates. */
struct Outcome {
    enum Kind { Served, Unlinked, Waits, NotOffered, NoContext, Failed } kind = Failed;
    guint context = 0;
    std::string detail;            /**< Waits, NoContext: why; NotOffered: the offered caps */
    std::string asked;             /**< NotOffered: the requested caps */
    const char *failure = nullptr; /**< Failed: what failed */
    std::string cause;             /**< Failed: why the capture did not start */
    bool noAllocator = false;
    GstCaps *fixed = nullptr; /**< Served (owned) */
    guint slotOutput = 0;
    bool reconfigured = false; /**< Served: the pad's output or stream is new to it */
};

/** Adds the slots of a context: its display and its encoder output. Context lock held. */
void addSlots(Chooser &chooser, TestContext *context, guint number) {
    for (const guint output : {NORVASRC_OUTPUT_DISPLAY, NORVASRC_OUTPUT_ENCODER}) {
        Slot slot;
        slot.context = number;
        slot.owner = context;
        slot.output = output;
        slot.offer = contextCaps(*context, output);
        chooser.slots.push_back(slot);
    }
}

/** Fills every pad's fits for the slots it may take. */
void fillFits(Chooser &chooser) {
    for (Chooser::Pad &pad : chooser.pads) {
        for (GstCaps *fit : pad.fits)
            if (fit != nullptr)
                gst_caps_unref(fit);
        pad.fits.assign(chooser.slots.size(), nullptr);
        pad.first.assign(chooser.slots.size(), false);
        if (!pad.ask->linked || pad.ask->peer == nullptr)
            continue;
        for (size_t s = 0; s < chooser.slots.size(); ++s) {
            const Slot &slot = chooser.slots[s];
            if (std::find(pad.contexts.begin(), pad.contexts.end(), slot.context) == pad.contexts.end())
                continue;
            GstCaps *fit = gst_caps_intersect(slot.offer, pad.ask->peer);
            if (gst_caps_is_empty(fit)) {
                gst_caps_unref(fit);
                continue;
            }
            pad.fits[s] = fit;
            if (slot.output != NORVASRC_OUTPUT_DISPLAY)
                continue;
            // Which output the context's whole offer gives the pad first: decided once per context, on its display
            // slot, for both.
            GstCaps *all = contextCaps(*slot.owner, NORVASRC_OUTPUT_DISPLAY | NORVASRC_OUTPUT_ENCODER);
            GstCaps *both = gst_caps_intersect(all, pad.ask->peer);
            const gchar *format =
                gst_caps_is_empty(both) ? nullptr : gst_structure_get_string(gst_caps_get_structure(both, 0), "format");
            const guint output = format != nullptr
                                     ? outputOfType(BufferTypeFromPixelFormat(gst_norva_video_format_get_pixel_format(
                                           gst_norva_video_format_from_string(format))))
                                     : static_cast<guint>(NORVASRC_OUTPUT_DISPLAY);
            for (size_t t = 0; t < chooser.slots.size(); ++t)
                if (chooser.slots[t].context == slot.context)
                    pad.first[t] = chooser.slots[t].output == output;
            gst_caps_unref(both);
            gst_caps_unref(all);
        }
    }
}

/** Whether the pad could take an output of `context` were it alone. */
bool fitsAlone(const Chooser &chooser, const Chooser::Pad &pad, guint context) {
    for (size_t s = 0; s < chooser.slots.size(); ++s)
        if (chooser.slots[s].context == context && pad.fits[s] != nullptr)
            return true;
    return false;
}

/** Who holds the outputs of `context` the pad fits, and what it asks, for the message of a pad that waits. */
std::string conflictText(const Chooser &chooser, const Chooser::Pad &pad, guint context) {
    std::string text;
    for (size_t s = 0; s < chooser.slots.size(); ++s) {
        const Slot &slot = chooser.slots[s];
        if (slot.context != context || pad.fits[s] == nullptr || slot.fixed == nullptr)
            continue;
        std::string holders;
        for (const Chooser::Pad &other : chooser.pads)
            if (other.slot == static_cast<gint>(s))
                holders += (holders.empty() ? "" : " and ") + other.ask->name;
        gchar *line = g_strdup_printf("%s %s the %s output of context %u as %s. ", holders.c_str(),
                                      holders.find(" and ") == std::string::npos ? "holds" : "hold",
                                      outputName(slot.output), context, streamText(slot.id.vinfo).c_str());
        text += line;
        g_free(line);
    }
    gchar *asked = gst_caps_to_string(pad.ask->peer);
    text += pad.ask->name + " asks " + asked + ".";
    g_free(asked);
    return text;
}

/**
 * Chooses the outputs of every pad that asked, from what each linked pad's peer accepts, and sets the capture up
 * once for them: the pads of one output share one stream, a pad that is not linked takes none, and a pad no output
 * can serve beside the others is left out (the most pads served, the earlier pads keeping their outputs first).
 * Stores each pad's choice in its ask (marking the other pads whose caps it changes) and returns what it gave the
 * pad `key`. FALSE, with nothing changed, when an output must change while frames of the element are in flight and
 * `dropped` is not set: the caller drops the queued ones and chooses again with `dropped`. Both locks held.
 */
bool chooseOutputs(GstNorvasrc *src, guintptr key, bool dropped, Outcome &outcome, bool *othersChanged) {
    NorvasrcState *state = src->state;
    const guint own = state->props.context;
    const guint other = own != 1 ? 1 : 0;
    Chooser chooser;
    std::vector<std::pair<guint64, guintptr>> order;
    for (auto &entry : state->asks)
        order.emplace_back(entry.second.order, entry.first);
    std::sort(order.begin(), order.end());
    for (const auto &entry : order) {
        Chooser::Pad pad;
        pad.key = entry.second;
        pad.ask = &state->asks[entry.second];
        const gint requested = pad.ask->requested;
        if (requested < 0 || static_cast<guint>(requested) == own)
            pad.contexts.push_back(own);
        if (requested == -1 || (requested >= 0 && static_cast<guint>(requested) != own))
            pad.contexts.push_back(other);
        chooser.pads.push_back(std::move(pad));
    }
    // The second context is made only for a pad that asks for it, or that the main context cannot serve.
    std::string slaveCause;
    bool slaveTried = false;
    const auto makeSlave = [&]() {
        if (state->slave_context != nullptr)
            return true;
        if (slaveTried)
            return false;
        slaveTried = true;
        LOG_SetLevel(1);
        // Parameters that do not set the second context up (no setup file, input or sensor for it) are no failure
        // of the library but what a pad that may wait is told: the refusal's text is the whole cause, said by the
        // pad's own element, and the library writes no line of it. A context they set up is tried, its failures
        // logged as they come.
        std::string cause;
        const TEST_PARAM *param = state->main_context->pParam;
        bool settable = param == nullptr; // the configuration says why it cannot go on
        if (!settable) {
            const LOG_ThreadLevelHold quiet(LOG_LEVEL_SILENCE);
            settable = param->validate(static_cast<int>(other), &cause, true);
        }
        if (settable) {
            state->slave_context = new TestContext();
            if (state->slave_context->preconfigureSlave(*state->main_context))
                return true;
            // Half configured, the context has no camera to stop or capture with: it goes at once, its cause with
            // the message.
            cause = state->slave_context->getFailureCause();
            delete state->slave_context;
            state->slave_context = nullptr;
        }
        gchar *text = g_strdup_printf("Failed to configure slave context %u.%s%s", other, cause.empty() ? "" : " ",
                                      cause.c_str());
        slaveCause = text;
        g_free(text);
        GST_WARNING_OBJECT(src, "%s", slaveCause.c_str());
        return false;
    };
    addSlots(chooser, state->main_context, own);
    bool wantsSlave = false;
    for (const Chooser::Pad &pad : chooser.pads)
        wantsSlave = wantsSlave ||
                     (pad.ask->linked && pad.ask->requested >= 0 && static_cast<guint>(pad.ask->requested) == other);
    if (state->slave_context != nullptr || (wantsSlave && makeSlave()))
        addSlots(chooser, state->slave_context, other);
    fillFits(chooser);
    chooser.choose();
    bool unserved = false;
    for (const Chooser::Pad &pad : chooser.pads)
        unserved = unserved || (pad.slot < 0 && pad.ask->linked &&
                                std::find(pad.contexts.begin(), pad.contexts.end(), other) != pad.contexts.end());
    if (unserved && state->slave_context == nullptr && makeSlave()) {
        addSlots(chooser, state->slave_context, other);
        fillFits(chooser);
        chooser.choose();
    }

    // One stream per output: the largest the sensor gives inside what every pad on it accepts.
    bool changes = false;
    for (size_t s = 0; s < chooser.slots.size(); ++s) {
        Slot &slot = chooser.slots[s];
        GstCaps *group = nullptr;
        for (const Chooser::Pad &pad : chooser.pads) {
            if (pad.slot != static_cast<gint>(s))
                continue;
            GstCaps *next = group != nullptr ? gst_caps_intersect(group, pad.fits[s]) : gst_caps_ref(pad.fits[s]);
            if (group != nullptr)
                gst_caps_unref(group);
            group = next;
        }
        if (group == nullptr)
            continue;
        slot.fixed = fixateCaps(group, *slot.owner);
        gst_norva_video_info_init(&slot.id.vinfo);
        slot.id.context = slot.context;
        if (slot.fixed == nullptr || !gst_caps_is_fixed(slot.fixed) ||
            !gst_norva_video_info_from_caps(&slot.id.vinfo, slot.fixed) || !offerable(slot.id.vinfo.format)) {
            slot.failed = true;
            continue;
        }
        slot.reconfigured = !outputProduces(*slot.owner, slot.id.vinfo);
        changes = changes || slot.reconfigured;
    }
    // Set the capture up once: stop it, configure every output that changes, start it again.
    bool started = true;
    if (changes) {
        if (!dropped && (framesHeldOn(state, true) || framesHeldOn(state, false)))
            return false;
        started = gst_norvasrc_stop_capture_unlocked(src) != FALSE;
        for (Slot &slot : chooser.slots) {
            if (!started || !slot.reconfigured || slot.failed)
                continue;
            GST_DEBUG_OBJECT(src, "configure_output");
            BufferFrameBounds bounds{0, 0, static_cast<QOR_UINT32>(-1), static_cast<QOR_UINT32>(-1)};
            if (!slot.owner->configureOutput(wantedFormat(slot.id.vinfo), &bounds)) {
                GST_ERROR_OBJECT(src, "Failed to configure context %u output", slot.context);
                slot.failed = true;
                continue;
            }
            const guint index = slot.output == NORVASRC_OUTPUT_ENCODER ? 1 : 0;
            state->output_bounds[slot.context < 2 ? slot.context : 0][index] = relativeBounds(src, bounds);
            state->output_bounds_set[slot.context < 2 ? slot.context : 0][index] = true;
        }
        started = started && gst_norvasrc_start_capture_unlocked(src) != FALSE;
        g_cond_broadcast(&state->buffers_allocated);
        state->fresh_from = state->shot_counter; // frames before this one are of the previous configuration
    } else {
        // The same outputs serve on; capture stopped by an earlier stop starts again on them.
        for (const Slot &slot : chooser.slots)
            if (slot.fixed != nullptr && !slot.failed && !capturing(slot.owner))
                started = false;
        if (!started)
            started = gst_norvasrc_start_capture_unlocked(src) != FALSE;
    }

    // Each pad's choice; the others whose caps it changes negotiate again.
    *othersChanged = changes;
    for (Chooser::Pad &pad : chooser.pads) {
        NorvasrcState::PadAsk &ask = *pad.ask;
        const Slot *slot = pad.slot >= 0 ? &chooser.slots[pad.slot] : nullptr;
        ask.served = slot != nullptr && !slot->failed && started;
        if (ask.served)
            ask.chosen = slot->id;
        if (pad.key == key)
            continue;
        const bool pending = ask.served != ask.taken || (ask.served && !sameStream(ask.chosen, ask.takenId));
        *othersChanged = *othersChanged || (pending && !ask.pending);
        ask.pending = pending;
    }

    // What the choice gave the pad that negotiates.
    for (Chooser::Pad &pad : chooser.pads) {
        if (pad.key != key)
            continue;
        NorvasrcState::PadAsk &ask = *pad.ask;
        if (!ask.linked) {
            outcome.kind = Outcome::Unlinked;
        } else if (pad.slot >= 0) {
            Slot &slot = chooser.slots[pad.slot];
            outcome.context = slot.context;
            if (slot.failed || !started) {
                outcome.kind = Outcome::Failed;
                outcome.failure = slot.fixed == nullptr || !gst_caps_is_fixed(slot.fixed) ? "Failed to fixate caps"
                                  : slot.id.vinfo.format == GST_NORVA_VIDEO_FORMAT_UNKNOWN
                                      ? "Failed to get video info from caps"
                                      : "Failed to configure output";
                for (const TestContext *c : {state->main_context, state->slave_context})
                    if (outcome.cause.empty() && c != nullptr)
                        outcome.cause = c->getFailureCause();
                outcome.noAllocator = state->props.use_dmabuf && !dmabufAllocatorOpens();
                if (slot.fixed != nullptr)
                    outcome.fixed = gst_caps_ref(slot.fixed);
            } else {
                outcome.kind = Outcome::Served;
                outcome.fixed = gst_caps_ref(slot.fixed);
                outcome.slotOutput = slot.output;
                outcome.reconfigured = slot.reconfigured || !ask.taken || !sameStream(ask.takenId, slot.id);
                ask.taken = true;
                ask.takenId = slot.id;
            }
        } else {
            const bool mayOther = std::find(pad.contexts.begin(), pad.contexts.end(), other) != pad.contexts.end();
            const bool mayOwn = std::find(pad.contexts.begin(), pad.contexts.end(), own) != pad.contexts.end();
            outcome.context = mayOther ? other : own;
            if (mayOther && state->slave_context == nullptr && mayOwn && fitsAlone(chooser, pad, own)) {
                // Other pads hold the main context's outputs it fits, and the second context cannot be set up: one
                // of them may give its output up, or change, when it negotiates again.
                outcome.kind = Outcome::Waits;
                outcome.detail = conflictText(chooser, pad, own) + " Context " + std::to_string(other) +
                                 " is not set up: " + slaveCause;
            } else if (mayOther && state->slave_context == nullptr) {
                outcome.kind = Outcome::NoContext;
                outcome.detail = slaveCause;
            } else {
                outcome.kind = Outcome::NotOffered;
                gchar *asked = gst_caps_to_string(ask.peer);
                outcome.asked = asked;
                g_free(asked);
                std::string offered;
                for (const Slot &slot : chooser.slots) {
                    if (std::find(pad.contexts.begin(), pad.contexts.end(), slot.context) == pad.contexts.end())
                        continue;
                    gchar *text = gst_caps_to_string(slot.offer);
                    offered += (offered.empty() ? "" : "; ") + std::string(text);
                    g_free(text);
                }
                const std::string conflict =
                    fitsAlone(chooser, pad, outcome.context) ? " " + conflictText(chooser, pad, outcome.context) : "";
                outcome.detail = offered + conflict;
            }
        }
        ask.pending = false;
        if (outcome.kind != Outcome::Served)
            ask.taken = false;
    }
    return true;
}

/** Gives back every frame no pad took yet: they are of the format that is about to change. */
void dropQueuedFrames(GstNorvasrc *src) {
    NorvasrcState *state = src->state;
    ShotQueue dropped;
    gst_norvasrc_lock_mutex(src);
    if (state->kept_frame && !state->shot_queues.empty())
        dropped.push_back(std::move(state->kept_frame));
    for (auto &entry : state->shot_queues) {
        for (ShotHandle &shot : entry.second)
            dropped.push_back(std::move(shot));
        entry.second.clear();
    }
    gst_norvasrc_frames_leaving(src, dropped);
    gst_norvasrc_unlock_mutex(src);
    gst_norvasrc_drop_frames(src, dropped); // without the mutex: the frames go back to the cameras now
}

/**
 * Whether `cause` is not the cause of a start failure the element posted already in this capture; it becomes that
 * cause (an empty one forgets it). A cause is counted as posted from here on: the pads that fail on it meanwhile
 * post no error of their own for the failed flow (gst_norvasrc_cause_covers), even before the caller posts it.
 * Takes the object lock.
 */
bool firstReportOf(GstNorvasrc *src, const std::string &cause) {
    GST_OBJECT_LOCK(src);
    const bool first = cause.empty() || src->state->start_failure_posted != cause;
    src->state->start_failure_posted = cause;
    GST_OBJECT_UNLOCK(src);
    if (!cause.empty())
        g_atomic_int_set(&src->state->cause_posted, 1);
    return first;
}

/** What the pad asks of the capture: its link, its request pad's "context" and its peer's caps. No lock held. */
void askOwnPeer(GstPad *pad, NorvasrcState::PadAsk &ask) {
    GstPad *peer = gst_pad_get_peer(pad);
    GstPad *request = nullptr;
    if (peer != nullptr && GST_IS_PROXY_PAD(peer)) {
        GstObject *parent = gst_object_get_parent(GST_OBJECT_CAST(peer));
        if (parent != nullptr && GST_IS_GHOST_PAD(parent))
            request = GST_PAD(parent);
        else if (parent != nullptr)
            gst_object_unref(parent);
    }
    ask.requested = requestedContext(pad);
    ask.linked = request != nullptr ? gst_pad_is_linked(request) != FALSE : peer != nullptr;
    GstObject *element = GST_OBJECT_PARENT(pad);
    ask.name = request != nullptr ? GST_OBJECT_NAME(request) : element != nullptr ? GST_OBJECT_NAME(element) : "";
    if (request != nullptr)
        gst_object_unref(request);
    if (peer != nullptr)
        gst_object_unref(peer);
    ask.peer = ask.linked ? gst_pad_peer_query_caps(pad, nullptr) : nullptr;
}

std::atomic<NorvasrcNegotiationHook> g_negotiationHook{nullptr};
std::atomic<gpointer> g_negotiationHookData{nullptr};

} // namespace

void gst_norvasrc_set_negotiation_hook(NorvasrcNegotiationHook hook, gpointer data) {
    g_negotiationHookData.store(data);
    g_negotiationHook.store(hook);
}

gboolean gst_norvasrc_choice_pending(GstNorvasrc *src, gpointer ownerObject) {
    const guintptr key = reinterpret_cast<guintptr>(ownerObject != nullptr ? ownerObject : src);
    GST_OBJECT_LOCK(src);
    const auto ask = src->state->asks.find(key);
    const bool pending = ask != src->state->asks.end() && ask->second.pending;
    GST_OBJECT_UNLOCK(src);
    return pending ? TRUE : FALSE;
}

void gst_norvasrc_forget_ask(GstNorvasrc *src, guintptr key) {
    GstCaps *peer = nullptr;
    GST_OBJECT_LOCK(src);
    const auto ask = src->state->asks.find(key);
    if (ask != src->state->asks.end()) {
        peer = ask->second.peer;
        src->state->asks.erase(ask);
    }
    GST_OBJECT_UNLOCK(src);
    if (peer != nullptr)
        gst_caps_unref(peer);
}

void gst_norvasrc_pad_unlinked(GstNorvasrc *src, gpointer ownerObject) {
    const guintptr key = reinterpret_cast<guintptr>(ownerObject != nullptr ? ownerObject : src);
    GstCaps *peer = nullptr;
    GST_OBJECT_LOCK(src);
    ++src->state->unlinks;
    const auto ask = src->state->asks.find(key);
    if (ask != src->state->asks.end()) {
        // Not linked, the pad takes no output at the next choice; it takes that choice before its next frame.
        peer = std::exchange(ask->second.peer, nullptr);
        ask->second.linked = false;
        ask->second.pending = true;
    }
    GST_OBJECT_UNLOCK(src);
    if (peer != nullptr)
        gst_caps_unref(peer);
    // What its branch keeps holds no capture buffer the branches still linked need: a sink keeps its last frame for
    // as long as the pad stays unlinked.
    gst_norvasrc_let_go_of_branch(src, ownerObject);
    // The outputs it held are free: a pad that waits for one chooses again now.
    gst_norvasrc_output_set_up(src, ownerObject, FALSE);
}

GstCaps *gst_norvasrc_negotiate_caps(GstNorvasrc *src, GstPad *pad, GstNorvaVideoId *id, GstEvent **event) {
    NorvasrcState *state = src->state;
    if (event != nullptr)
        *event = nullptr;
    const NorvasrcCaptureCall call;
    if (call.exiting())
        return nullptr; // the process ends: nothing is configured any more
    GstNorvaProxySrc *proxy = proxyOf(src, pad);
    GstObject *ownerObject = proxy != nullptr ? GST_OBJECT_CAST(proxy) : GST_OBJECT_CAST(src);
    const guintptr key = reinterpret_cast<guintptr>(ownerObject);
    if (NorvasrcNegotiationHook hook = g_negotiationHook.load())
        hook(src, ownerObject, g_negotiationHookData.load());
    const guint64 seen = gst_norvasrc_negotiation_begins(src, proxy);
    GST_OBJECT_LOCK(src);
    const guint64 unlinks = state->unlinks;
    GST_OBJECT_UNLOCK(src);
    // This pad's ask, from its own peer, with no lock held; the other pads' asks are theirs, as they last made them.
    NorvasrcState::PadAsk asked;
    askOwnPeer(pad, asked);

    gst_norvasrc_lock_contexts(src); // the context lock, then the object lock
    const guint own = state->props.context;
    id->context = own;
    gst_norva_video_info_init(&id->vinfo);
    if (state->main_context == nullptr) {
        gst_norvasrc_unlock_contexts(src);
        if (asked.peer != nullptr)
            gst_caps_unref(asked.peer);
        GST_ERROR_OBJECT(src, "Context is not initialized");
        GST_ELEMENT_ERROR(src, CORE, NEGOTIATION, ("No capture context to negotiate with."),
                          ("Context is not initialized"));
        return nullptr;
    }
    GstCaps *stale = nullptr;
    {
        NorvasrcState::PadAsk &ask = state->asks[key];
        if (ask.order == 0)
            ask.order = ++state->ask_order;
        stale = ask.peer;
        ask.peer = asked.peer;
        ask.linked = asked.linked;
        ask.requested = asked.requested;
        ask.name = asked.name;
    }
    Outcome outcome;
    bool othersChanged = false;
    if (!chooseOutputs(src, key, false, outcome, &othersChanged)) {
        // Frames of the old outputs are queued: those no pad took go back now. Capture buffers that downstream still
        // holds stay readable; their context frees them when they come back.
        gst_norvasrc_unlock_contexts(src);
        dropQueuedFrames(src);
        gst_norvasrc_lock_contexts(src);
        chooseOutputs(src, key, true, outcome, &othersChanged);
    }
    // A pad unlinked while this one asked (gst_norvasrc_pad_unlinked) may be this one, seen linked: it chooses again
    // before its next frame.
    if (state->unlinks != unlinks)
        state->asks[key].pending = true;
    PadOutputs outputs;
    GstQuery *query = nullptr;
    if (outcome.kind == Outcome::Served) {
        id->context = outcome.context;
        gst_norva_video_info_from_caps(&id->vinfo, outcome.fixed);
        const guint c = outcome.context < 2 ? outcome.context : 0,
                    index = outcome.slotOutput == NORVASRC_OUTPUT_ENCODER;
        if (state->output_bounds_set[c][index]) {
            outputs.bounds = true;
            outputs.frameBounds = state->output_bounds[c][index];
        }
        const TestContext *context = outcome.context == own ? state->main_context : state->slave_context;
        if (state->props.use_dmabuf)
            query = exchangeDmabufs(src, pad, *context, gst_norva_video_format_get_pixel_format(id->vinfo.format),
                                    outcome.fixed, outcome.reconfigured, event, outputs);
    }
    gst_norvasrc_unlock_contexts(src);
    if (stale != nullptr)
        gst_caps_unref(stale);
    if (outcome.kind == Outcome::Served)
        firstReportOf(src, std::string()); // a later failure is a new cause
    if (outcome.kind == Outcome::Served || othersChanged)
        gst_norvasrc_output_set_up(src, proxy, outcome.kind == Outcome::Served);
    publishOutputs(src, pad, outputs);

    // Each pad says what concerns it, from its own element.
    GstElement *poster = GST_ELEMENT(ownerObject);
    switch (outcome.kind) {
    case Outcome::Served:
        break;
    case Outcome::Unlinked:
        // A pad that is not linked takes no output: its link asks for caps again.
        GST_DEBUG_OBJECT(ownerObject, "not linked: no output until it is");
        gst_norvasrc_defer_setup(src, proxy, seen, -1, std::string());
        return nullptr;
    case Outcome::Waits: {
        GST_WARNING_OBJECT(ownerObject, "%s", outcome.detail.c_str());
        if (gst_norvasrc_defer_setup(src, proxy, seen, static_cast<gint>(outcome.context), outcome.detail))
            GST_ELEMENT_WARNING(poster, RESOURCE, SETTINGS, ("Cannot set up context %u.", outcome.context),
                                ("%s The pad negotiates again when another pad sets up or gives up an output.",
                                 outcome.detail.c_str()));
        return nullptr;
    }
    case Outcome::NoContext:
        GST_ERROR_OBJECT(ownerObject, "Failed to configure slave context %u", outcome.context);
        GST_ELEMENT_ERROR(poster, RESOURCE, SETTINGS, ("Cannot set up context %u.", outcome.context),
                          ("%s", outcome.detail.c_str()));
        return nullptr;
    case Outcome::NotOffered:
        GST_ERROR_OBJECT(ownerObject, "Failed to find common caps");
        GST_ELEMENT_ERROR(poster, STREAM, FORMAT, ("Requested caps %s are not offered.", outcome.asked.c_str()),
                          ("Failed to find common caps; offered caps: %s", outcome.detail.c_str()));
        return nullptr;
    case Outcome::Failed:
        if (outcome.noAllocator) {
            GST_ERROR_OBJECT(src, "%s: no dmabuf allocator", outcome.failure);
            GST_ELEMENT_ERROR(src, RESOURCE, NOT_FOUND,
                              ("Cannot open the dmabuf allocator \"%s\".", DMABUF_DEVICE_PATH),
                              ("%s", outcome.failure));
        } else if (!outcome.cause.empty()) {
            GST_ERROR_OBJECT(src, "%s: %s", outcome.failure, outcome.cause.c_str());
            // Every pad of the capture fails on the same cause (a sensor another element holds): one error says it.
            if (firstReportOf(src, outcome.cause))
                GST_ELEMENT_ERROR(src, RESOURCE, FAILED, ("Cannot start capture on context %u.", outcome.context),
                                  ("%s", outcome.cause.c_str()));
        } else {
            GST_ERROR_OBJECT(src, "%s", outcome.failure);
            gchar *text = outcome.fixed != nullptr ? gst_caps_to_string(outcome.fixed) : nullptr;
            GST_ELEMENT_ERROR(src, STREAM, FORMAT, ("Cannot produce caps %s.", text != nullptr ? text : "(none)"),
                              ("%s", outcome.failure));
            g_free(text);
        }
        if (outcome.fixed != nullptr)
            gst_caps_unref(outcome.fixed);
        return nullptr;
    }
    if (query != nullptr) {
        if (gst_pad_peer_query(pad, query))
            GST_INFO_OBJECT(src, "Dmabuf query succeeded");
        else
            GST_INFO_OBJECT(src, "Dmabuf query failed. No supported downstream element?");
        gst_query_unref(query);
    }
    GST_INFO_OBJECT(
        src, "Context %u %s caps: %" GST_PTR_FORMAT, id->context,
        BufferTypeString(BufferTypeFromPixelFormat(gst_norva_video_format_get_pixel_format(id->vinfo.format))),
        outcome.fixed);
    return outcome.fixed;
}

gboolean gst_norvasrc_negotiate(GstBaseSrc *base) {
    GstNorvasrc *src = GST_NORVASRC(base);
    GST_DEBUG_OBJECT(src, "negotiate");
    GstEvent *event = nullptr;
    // Negotiated on a copy and stored under the object lock, as a proxy does: another pad's negotiation reads it.
    GST_OBJECT_LOCK(src);
    GstNorvaVideoId id = src->state->video_id;
    GST_OBJECT_UNLOCK(src);
    GstCaps *caps = gst_norvasrc_negotiate_caps(src, GST_BASE_SRC_PAD(base), &id, &event);
    GST_OBJECT_LOCK(src);
    src->state->video_id = id;
    GST_OBJECT_UNLOCK(src);
    if (caps == nullptr) {
        // A setup deferred is tried again at the pad's next frame (gst_norvasrc_get_buffer).
        if (gst_norvasrc_setup_deferred(src, nullptr))
            return TRUE;
        GST_ERROR_OBJECT(src, "Failed to negotiate caps");
        return FALSE;
    }
    const gboolean result = gst_base_src_set_caps(base, caps);
    if (!result)
        GST_ERROR_OBJECT(src, "Failed to set caps");
    gst_caps_unref(caps);
    if (event != nullptr)
        gst_pad_push_event(GST_BASE_SRC_PAD(base), event);
    return result;
}

void gst_norvasrc_refresh_dmabufs(GstNorvasrc *src, GstPad *pad, const GstNorvaVideoId &id) {
    NorvasrcState *state = src->state;
    PadOutputs outputs;
    gst_norvasrc_lock_contexts(src);
    markDmabufsKnown(src, pad);
    const TestContext *context = id.context == state->props.context ? state->main_context : state->slave_context;
    const bool eventMode = bufModeOf(src, pad) == GST_NORVASRC_BUFFER_MODE_EVENT;
    const bool listed = context != nullptr && state->props.use_dmabuf;
    if (listed)
        listDmabufs(*context, BufferTypeFromPixelFormat(gst_norva_video_format_get_pixel_format(id.vinfo.format)),
                    eventMode, outputs);
    gst_norvasrc_unlock_contexts(src);
    // The pads of another context or output keep their buffers: nothing to announce to them. A peer in query mode
    // is asked only by a negotiation; it finds the new buffer in the pad's "dmabuf-fd-list".
    if (!listed || !publishOutputs(src, pad, outputs) || !eventMode ||
        gst_value_array_get_size(&outputs.eventList) == 0)
        return;
    GstCaps *caps = gst_pad_get_current_caps(pad);
    if (caps == nullptr)
        return;
    GST_OBJECT_LOCK(src);
    GstEvent *event = dmabufEvent(state, outputs, gst_caps_get_structure(caps, 0));
    GST_OBJECT_UNLOCK(src);
    gst_caps_unref(caps);
    GST_INFO_OBJECT(src, "The capture buffers of %s changed: announced again", GST_OBJECT_NAME(GST_OBJECT_PARENT(pad)));
    gst_pad_push_event(pad, event);
}
