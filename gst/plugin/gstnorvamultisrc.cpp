/*
 * norvamultisrc: a bin around one internal norvasrc that offers request pads "src_%u". The first pad is served
 * by the internal norvasrc, every further one by a norvaproxysrc that takes its frames from it, so that every
 * frame of the one capture reaches every branch. The capture properties and action signals of the bin are those
 * of the internal norvasrc; the bin's children under GstChildProxy are its pads, so that a pad's properties can
 * be set through the bin ("src_1::context").
 *
 * The pads negotiate together, through the internal norvasrc: each records what its branch accepts, and one choice
 * gives every linked pad an output and a context and sets the capture up once (gstnorvasrc_negotiate.cpp). A pad not
 * linked takes no output; a pad that cannot be served beside the others waits, said once by its own element.
 *
 * A release returns without waiting for the pad's streaming thread, as a pad of tee does: the pad flushes (a thread
 * held in a probe on it wakes; one blocked in a push downstream stops once its branch is flushed or shut down), the
 * pad and a proxy leave the bin at once, and the rest of the branch stops on another thread when its thread comes
 * back. A pad the application unlinked before releasing it lets its frames go instead of failing with "not-linked".
 * Once every pad is gone and stopped the internal norvasrc leaves the bin, and the next request brings it back.
 *
 * Pads may be requested, linked and released in any order and from any thread: application threads, the element's own
 * streaming threads (a probe), and handlers of the signals a request or a release emits ("pad-added", "pad-removed",
 * "unlinked") or of the bus messages of the moves. No request or release waits for a thread that may be waiting for it.
 * The pad count and the internal norvasrc's place change under the bin's object lock. A release's branch (its proxy
 * stopping, or the internal norvasrc's own pad going idle) stops on another thread, counted as under way meanwhile; the
 * release whose branch leaves no pad and no other release under way takes the internal norvasrc out of the bin,
 * whichever release that is, so that no proxy's stop reaches the norvasrc's next life. A request that finds the
 * norvasrc out of the bin brings it back, up to READY before its pad is returned, so that its main context is built
 * before any proxy can negotiate against it, whichever pad is linked first; a request finding it in the bin gets a
 * proxy. Requests on other threads wait for such a move, which waits for no other thread; a request on the moving
 * thread itself (from a handler the move ran) gets its pad at once and its element when the move ends. A handler of
 * "pad-added" may release the pad it is given: the request then returns none and says so with a warning. The bin's way
 * down to READY waits, within a bound, for the branches still stopping. A flushing seek sent to the bin or to one of its
 * pads flushes every branch before any of them streams again, as a seek of one source before a tee does. Locks: the
 * object lock is never held across a call into a child; the children lock as norvasrc does.
 */
#include "gstnorvamultisrc.h"

#include <utility>
#include <vector>

#include "gstnorvamultisrcpad.h"
#include "gstnorvaproxysrc.h"
#include "gstnorvasrcprops.h"
#include "testparam.h"

GST_DEBUG_CATEGORY(gst_norvamultisrc_debug);
#define GST_CAT_DEFAULT gst_norvamultisrc_debug

namespace {

enum MultiPropId : guint {
    MULTI_PROP_0,
    MULTI_PROP_BUF_MODE = 1,
    MULTI_PROP_DMABUF_FD_LIST = 2,
    MULTI_PROP_DMABUF_SIZE = 3,
    MULTI_PROP_BOUNDS_X = 6,
    MULTI_PROP_BOUNDS_Y = 7,
    MULTI_PROP_BOUNDS_WIDTH = 8,
    MULTI_PROP_BOUNDS_HEIGHT = 9,
    MULTI_PROP_FORWARDED = 10, /**< the element properties of norvasrc, one id each from here */
};

enum MultiSignal { MULTI_SIGNAL_IMAGE_READY = 0, MULTI_SIGNAL_SENSOR_ROW_TIME = 1, MULTI_SIGNAL_LAST };

guint g_signals[MULTI_SIGNAL_LAST] = {0};

/** Names of the forwarded properties by id - MULTI_PROP_FORWARDED; set once by class_init. */
const gchar *g_forwarded[PROP_LAST] = {nullptr};
guint g_forwardedCount = 0;

GstStaticPadTemplate g_srcTemplate =
    GST_STATIC_PAD_TEMPLATE("src_%u", GST_PAD_SRC, GST_PAD_REQUEST, GST_STATIC_CAPS_ANY);

void imageReady(GstElement *, gboolean saved, gpointer multisrc) {
    g_signal_emit(multisrc, g_signals[MULTI_SIGNAL_IMAGE_READY], 0, saved);
}

void sensorRowTime(GstElement *, guint64 rowTime, gpointer multisrc) {
    g_signal_emit(multisrc, g_signals[MULTI_SIGNAL_SENSOR_ROW_TIME], 0, rowTime);
}

/** A pad requested while the bin streams: its element joins the bin's state once the pad is linked, not before. */
void startWhenLinked(GstPad *pad, GstPad *, gpointer element) {
    g_signal_handlers_disconnect_by_func(pad, reinterpret_cast<gpointer>(startWhenLinked), element);
    if (!gst_element_sync_state_with_parent(GST_ELEMENT(element)))
        GST_ERROR_OBJECT(pad, "Failed to start %s", GST_OBJECT_NAME(element));
}

/**
 * The norvasrc that owns the capture behind a request pad's element (a new reference, or null), and the owner the
 * element is to it: null for the norvasrc itself, the proxy for a proxy.
 */
GstNorvasrc *captureOf(gpointer element, gpointer *owner) {
    *owner = nullptr;
    if (GST_IS_NORVASRC(element))
        return GST_NORVASRC(gst_object_ref(element));
    if (!GST_IS_NORVAPROXYSRC(element))
        return nullptr;
    GstNorvaProxySrc *proxy = GST_NORVAPROXYSRC(element);
    *owner = proxy;
    GST_OBJECT_LOCK(proxy);
    GstNorvasrc *source = proxy->source != nullptr ? GST_NORVASRC(gst_object_ref(proxy->source)) : nullptr;
    GST_OBJECT_UNLOCK(proxy);
    return source;
}

/**
 * Tells the capture behind a request pad's element (captureOf) what `tell` says, then drops the reference to `element`
 * the caller took (null: nothing to tell). No lock held.
 */
void tellCapture(gpointer element, void (*tell)(GstNorvasrc *, gpointer)) {
    if (element == nullptr)
        return;
    gpointer owner = nullptr;
    if (GstNorvasrc *source = captureOf(element, &owner)) {
        tell(source, owner);
        gst_object_unref(source);
    }
    gst_object_unref(element);
}

/**
 * The request pad was unlinked, by whatever thread: its element's pad takes no output until it is linked again, and a
 * pad waiting for the output it held chooses again now. Makes no peer query and takes no lock a streaming thread holds
 * while it waits.
 */
void unlinkedFromBranch(GstPad *, GstPad *, gpointer element) {
    gpointer owner = nullptr;
    if (GstNorvasrc *source = captureOf(element, &owner)) {
        gst_norvasrc_pad_unlinked(source, owner);
        gst_object_unref(source);
    }
}

/**
 * The branch behind the request pad ended (an element in it, `identity eos-after=N` say, returned end-of-stream): its
 * element pushes no more, but its sink keeps its last frame, and the branches still streaming need that capture
 * buffer. Runs on the element's streaming thread, back from its push; no lock held.
 */
void branchEnded(GstPad *internal) {
    GstPad *target = gst_pad_get_peer(internal);
    GstObject *element = target != nullptr ? gst_object_get_parent(GST_OBJECT(target)) : nullptr;
    if (target != nullptr)
        gst_object_unref(target);
    tellCapture(element, gst_norvasrc_branch_ended);
}

/** Marks a request pad whose branch answered its last frame with "not-linked" (an element below it unlinked). */
GQuark branchNotLinkedQuark() {
    static const GQuark quark = g_quark_from_static_string("norvamultisrc-branch-not-linked");
    return quark;
}

/**
 * Whether the branch behind the request pad still takes frames by what it answered to its last one: not one that
 * ended ("eos") or failed (an error of an element in it, which that element posted), whose pad pushes no more until
 * a flush or a restart sets its result back.
 */
bool branchTakes(GstPad *pad) { return gst_pad_get_last_flow_return(pad) > GST_FLOW_EOS; }

/**
 * Whether another request pad of the bin is linked and its branch took its last frame: tee's rule, by which one
 * branch's "not-linked" ends nothing while another branch takes the frames. A branch that ended or failed takes none.
 * The pads are looked at outside the bin's lock, each under its own.
 */
bool anotherBranchTakes(GstPad *pad) {
    GstElement *bin = gst_pad_get_parent_element(pad);
    if (bin == nullptr)
        return false;
    std::vector<GstPad *> others;
    GST_OBJECT_LOCK(bin);
    for (GList *link = bin->srcpads; link != nullptr; link = link->next) {
        if (link->data != pad)
            others.push_back(GST_PAD(gst_object_ref(link->data)));
    }
    GST_OBJECT_UNLOCK(bin);
    gst_object_unref(bin);
    bool takes = false;
    for (GstPad *other : others) {
        takes = takes || (gst_pad_is_linked(other) &&
                          g_object_get_qdata(G_OBJECT(other), branchNotLinkedQuark()) == nullptr && branchTakes(other));
        gst_object_unref(other);
    }
    return takes;
}

/**
 * The request pad's flow from its element: a pad that the application has unlinked (as it does before releasing
 * it, in an idle probe), or not linked yet, lets its element's frames go rather than end the element's streaming
 * with "not-linked". The link is looked at before and after the push: a pad linked or unlinked meanwhile (the
 * application linking a pad whose element already streams) is not linked for this frame. A linked branch that
 * answers "not-linked" (an element below the pad taken out first, say) ends its element's streaming only when no
 * other branch takes the frames, as with tee. A branch that ended takes no more frames.
 */
GstFlowReturn chainUnlessUnlinked(GstPad *internal, GstObject *parent, GstBuffer *buffer) {
    GstPad *pad = GST_PAD(gst_proxy_pad_get_internal(GST_PROXY_PAD(internal)));
    const bool linkedBefore = pad != nullptr && gst_pad_is_linked(pad);
    GstFlowReturn ret = gst_proxy_pad_chain_default(internal, parent, buffer);
    if (ret == GST_FLOW_NOT_LINKED && (!linkedBefore || pad == nullptr || !gst_pad_is_linked(pad))) {
        ret = GST_FLOW_OK;
    } else if (ret == GST_FLOW_NOT_LINKED) {
        g_object_set_qdata(G_OBJECT(pad), branchNotLinkedQuark(), GINT_TO_POINTER(1));
        if (anotherBranchTakes(pad))
            ret = GST_FLOW_OK;
    } else if (pad != nullptr && g_object_get_qdata(G_OBJECT(pad), branchNotLinkedQuark()) != nullptr) {
        g_object_set_qdata(G_OBJECT(pad), branchNotLinkedQuark(), nullptr);
    }
    if (pad != nullptr)
        gst_object_unref(pad);
    // A branch that failed (a sink's error) pushes no more either: what it keeps must not stop the others with a
    // wait for capture buffers that never come back.
    if (ret <= GST_FLOW_EOS)
        branchEnded(internal);
    return ret;
}

/** Marks a proxy whose request pad is being released (the internal source says so of its own pad itself). */
GQuark releasedQuark() {
    static const GQuark quark = g_quark_from_static_string("norvamultisrc-pad-released");
    return quark;
}

/**
 * Whether the message is the base class's error for a push that found its pad unlinked ("not-linked"), posted by the
 * element of a pad under release: its streaming thread was inside a push (in a probe, say) when the release took the
 * pad away. That thread stops there, as a released pad of tee does; nothing failed.
 */
bool releasedPushError(GstNorvaMultiSrc *self, GstMessage *message) {
    if (GST_MESSAGE_TYPE(message) != GST_MESSAGE_ERROR)
        return false;
    GstObject *child = GST_MESSAGE_SRC(message);
    const bool released = child == GST_OBJECT(self->source)
                              ? gst_norvasrc_own_pad_released(self->source) != FALSE
                              : GST_IS_NORVAPROXYSRC(child) && g_object_get_qdata(G_OBJECT(child), releasedQuark());
    if (!released)
        return false;
    const GstStructure *details = nullptr;
    gst_message_parse_error_details(message, &details);
    gint flow = GST_FLOW_OK;
    return details != nullptr && gst_structure_get_int(details, "flow-return", &flow) && flow == GST_FLOW_NOT_LINKED;
}

/**
 * Brings a child to NULL whatever the bin's state, and takes it out of the bin. It stays locked in NULL: a state
 * change of the bin running meanwhile (a new sink's preroll completing) may still hold it from before the removal,
 * and would otherwise bring it back to PLAYING. A request unlocks the internal source when it reuses it.
 */
void stopAndRemove(GstBin *bin, GstElement *child) {
    gst_element_set_locked_state(child, TRUE);
    gst_element_set_state(child, GST_STATE_NULL);
    if (GST_OBJECT_PARENT(child) == GST_OBJECT_CAST(bin))
        gst_bin_remove(bin, child);
}

bool isFlushingSeek(GstEvent *event) {
    if (GST_EVENT_TYPE(event) != GST_EVENT_SEEK)
        return false;
    GstSeekFlags flags = GST_SEEK_FLAG_NONE;
    gst_event_parse_seek(event, nullptr, nullptr, &flags, nullptr, nullptr, nullptr, nullptr);
    return (flags & GST_SEEK_FLAG_FLUSH) != 0;
}

/** The element whose flushing seek this thread is handing to each of its branches (seekEveryBranch), if any. */
thread_local GstNorvaMultiSrc *t_seekingBranches = nullptr;

/** Holds a branch's frames and events at its request pad until the element's flushing seek has flushed every branch. */
GstPadProbeReturn holdUntilEveryBranchFlushed(GstPad *, GstPadProbeInfo *, gpointer) { return GST_PAD_PROBE_OK; }

/** The end of the element's flushing seek for the branch of a request pad: none of its frames captured before now is
 * pushed, held at its pad meanwhile or not. */
void endBranchFlush(GstPad *pad) {
    GstPad *target = gst_ghost_pad_get_target(GST_GHOST_PAD(pad));
    GstElement *element = target != nullptr ? gst_pad_get_parent_element(target) : nullptr;
    if (target != nullptr)
        gst_object_unref(target);
    tellCapture(element, gst_norvasrc_flush_ended);
}

/**
 * A flushing seek, sent to the element or to one of its pads (by the application, or up a branch from its sink),
 * flushes every branch, as one seek of a source before a tee does: the pipeline starts its running time again with the
 * flush, and with it that of every branch. A branch left streaming would push frames stamped in the time before (those
 * already on their way downstream, and those stamped while the pipeline had not taken its new base time yet), which
 * its sink, given the new base time, would wait for as long as that time had run, holding their capture buffers. The
 * seek goes to each request pad in turn, which flushes the pad's branch and starts its running time again.
 *
 * No branch passes anything on until every branch has flushed: each request pad holds what comes (a flush still passes
 * and wakes a thread held there) until the seeks of all have returned. A branch flushed first and streaming again
 * would let its sink preroll anew, and the pipeline go on to PLAYING on GStreamer's own thread, which holds the
 * pipeline's state lock and, for a seek sent to the element, waits for this element's, which GStreamer holds across
 * the whole seek; the flush of the next branch, on the seeking thread, makes its sink start the running time again,
 * which takes the pipeline's state lock: neither would return. What a branch's thread had made while others still
 * flushed was stamped before the pipeline's last new base time: the end of the seek is the end of every branch's flush,
 * and such a frame is not pushed (gst_norvasrc_drop_stale_at_push). The same seek reaching another pad afterwards (by
 * its sequence number: a pipeline's seek comes up through each sink) finds every branch flushed already.
 */
gboolean seekEveryBranch(GstNorvaMultiSrc *self, GstEvent *event) {
    const guint32 seqnum = gst_event_get_seqnum(event);
    std::vector<std::pair<GstPad *, gulong>> held;
    GST_OBJECT_LOCK(self);
    const bool done = self->seek_seqnum == seqnum;
    self->seek_seqnum = seqnum;
    for (GList *link = GST_ELEMENT(self)->srcpads; link != nullptr && !done; link = link->next)
        held.emplace_back(GST_PAD(gst_object_ref(link->data)), 0);
    GST_OBJECT_UNLOCK(self);
    if (done) {
        GST_DEBUG_OBJECT(self, "seek %u flushed every branch already", seqnum);
        gst_event_unref(event);
        return TRUE;
    }
    for (auto &pad : held)
        pad.second = gst_pad_add_probe(pad.first, GST_PAD_PROBE_TYPE_BLOCK_DOWNSTREAM, holdUntilEveryBranchFlushed,
                                       nullptr, nullptr);
    GstNorvaMultiSrc *const outer = std::exchange(t_seekingBranches, self);
    gboolean taken = TRUE;
    for (auto &pad : held)
        taken = gst_pad_send_event(pad.first, gst_event_ref(event)) && taken;
    t_seekingBranches = outer;
    for (auto &pad : held)
        endBranchFlush(pad.first);
    for (auto &pad : held) {
        if (pad.second != 0)
            gst_pad_remove_probe(pad.first, pad.second);
        gst_object_unref(pad.first);
    }
    gst_event_unref(event);
    return taken;
}

/**
 * The event function of a request pad: a flushing seek flushes every branch (seekEveryBranch), unless it is that very
 * seek reaching this pad's branch; every other event goes on to the pad's element.
 */
gboolean requestPadEvent(GstPad *pad, GstObject *parent, GstEvent *event) {
    if (parent != nullptr && GST_IS_NORVAMULTISRC(parent) && t_seekingBranches != GST_NORVAMULTISRC(parent) &&
        isFlushingSeek(event))
        return seekEveryBranch(GST_NORVAMULTISRC(parent), event);
    return gst_pad_event_default(pad, parent, event);
}

} // namespace

static void gst_norvamultisrc_child_proxy_init(gpointer g_iface, gpointer);

G_DEFINE_TYPE_WITH_CODE(GstNorvaMultiSrc, gst_norvamultisrc, GST_TYPE_BIN,
                        GST_DEBUG_CATEGORY_INIT(gst_norvamultisrc_debug, "norvamultisrc", 0,
                                                "debug category for norvamultisrc element");
                        G_IMPLEMENT_INTERFACE(GST_TYPE_NORVASRC_PROPS, gst_norvasrc_props_init);
                        G_IMPLEMENT_INTERFACE(GST_TYPE_NORVASRC_PAD_PROPS, gst_norvasrc_pad_props_init);
                        G_IMPLEMENT_INTERFACE(GST_TYPE_CHILD_PROXY, gst_norvamultisrc_child_proxy_init))

/** The bin's state, or the one it is going to. */
static GstState wantedState(GstNorvaMultiSrc *self, GstState *current) {
    GST_OBJECT_LOCK(self);
    const GstState state = GST_STATE(self);
    const GstState pending = GST_STATE_PENDING(self);
    GST_OBJECT_UNLOCK(self);
    *current = state;
    return pending != GST_STATE_VOID_PENDING ? pending : state;
}

static gboolean checkBufferCounts(GstNorvaMultiSrc *self);

/**
 * Gives the request pad its element: the internal source when it is not in the bin (it joins), else a new proxy.
 * The pad follows the bin's state as a pad requested on a running bin does. FALSE when the element could not join.
 */
static gboolean attachElement(GstNorvaMultiSrc *self, GstPad *pad, bool internal) {
    GST_OBJECT_LOCK(self);
    const gint mode = self->buf_mode;
    GST_OBJECT_UNLOCK(self);
    const guint number = static_cast<guint>(g_ascii_strtoull(GST_OBJECT_NAME(pad) + 4, nullptr, 10));
    GstElement *child = nullptr;
    gchar *childName = nullptr;
    if (internal) {
        child = GST_ELEMENT(gst_object_ref(self->source));
        gst_element_set_locked_state(child, FALSE);
        gst_norvasrc_set_own_pad_released(self->source, FALSE);
        childName = g_strdup_printf("norvasrc_%u", number);
    } else {
        child = GST_ELEMENT(gst_object_ref_sink(g_object_new(GST_TYPE_NORVAPROXYSRC, nullptr)));
        gst_norvaproxysrc_set_source(GST_NORVAPROXYSRC(child), self->source);
        childName = g_strdup_printf("norvaproxysrc_%u", number);
    }
    gst_object_set_name(GST_OBJECT(child), childName);
    g_free(childName);
    g_object_set(child, "buf-mode", mode, nullptr);
    if (!gst_bin_add(GST_BIN(self), child)) {
        GST_ELEMENT_ERROR(self, CORE, PAD, ("Cannot add %s", GST_OBJECT_NAME(child)), (nullptr));
        gst_object_unref(child);
        return FALSE;
    }
    if (internal) {
        GST_OBJECT_LOCK(self);
        self->source_joined = TRUE;
        GST_OBJECT_UNLOCK(self);
    }
    GstPad *target = gst_element_get_static_pad(child, "src");
    gst_ghost_pad_set_target(GST_GHOST_PAD(pad), target);
    gst_object_unref(target);
    g_signal_connect_object(pad, "unlinked", G_CALLBACK(unlinkedFromBranch), child, static_cast<GConnectFlags>(0));
    GST_DEBUG_OBJECT(self, "element %s linked to pad %s", GST_OBJECT_NAME(child), GST_OBJECT_NAME(pad));

    // A pad requested while the bin is above NULL follows the bin too: at once in READY, and once linked when
    // streaming, so that its first buffer has somewhere to go. The internal source goes to READY at once in either
    // case: its main context is then built before any proxy's pad can be linked and negotiate against it.
    // The internal source reads the capture parameters on its way to READY: the bin's own check of their buffer
    // counts, made at its NULL to READY, is made here for a source that joins a bin already above NULL. A source
    // refused stays in READY: it does not stream on parameters the capture cannot run on.
    GstState state = GST_STATE_NULL;
    const GstState wanted = wantedState(self, &state);
    if (wanted > GST_STATE_READY || state > GST_STATE_READY) {
        if (internal && gst_element_set_state(child, GST_STATE_READY) == GST_STATE_CHANGE_FAILURE)
            GST_ERROR_OBJECT(self, "Failed to bring %s to READY", GST_OBJECT_NAME(child));
        gst_pad_set_active(pad, TRUE);
        if (!internal || checkBufferCounts(self)) {
            g_signal_connect_object(pad, "linked", G_CALLBACK(startWhenLinked), child, static_cast<GConnectFlags>(0));
            // A pad given out before its element came (requested during a move) may be linked already.
            if (gst_pad_is_linked(pad))
                startWhenLinked(pad, nullptr, child);
        }
    } else if (wanted == GST_STATE_READY) {
        if (gst_element_sync_state_with_parent(child) && internal)
            checkBufferCounts(self);
    }
    gst_object_unref(child);
    return TRUE;
}

/** A new request pad of the bin, without an element yet. */
static GstPad *newRequestPad(GstPadTemplate *templ, guint number) {
    gchar *padName = g_strdup_printf("src_%u", number);
    GstPad *pad = gst_ghost_pad_new_no_target_from_template(padName, templ);
    g_free(padName);
    gst_pad_set_event_function(pad, requestPadEvent);
    GstPad *internalPad = GST_PAD(gst_proxy_pad_get_internal(GST_PROXY_PAD(pad)));
    gst_pad_set_chain_function(internalPad, chainUnlessUnlinked);
    gst_object_unref(internalPad);
    return pad;
}

static void releasePad(GstNorvaMultiSrc *self, GstPad *pad);

/** Takes the internal source out of the bin; the caller is the mover. */
static void leaveBin(GstNorvaMultiSrc *self) {
    GST_DEBUG_OBJECT(self, "the internal source leaves the bin");
    stopAndRemove(GST_BIN(self), GST_ELEMENT(self->source));
    GST_OBJECT_LOCK(self);
    self->source_joined = FALSE;
    GST_OBJECT_UNLOCK(self);
}

/**
 * Ends the move of the calling thread: attaches the elements of the pads requested on this thread meanwhile, takes
 * the internal source out if no pad and no release is left by then, and settles. Requests waiting on other threads
 * go on.
 */
static void finishMove(GstNorvaMultiSrc *self) {
    for (;;) {
        GST_OBJECT_LOCK(self);
        if (self->pending == nullptr) {
            if (self->pads_in_use == 0 && self->releases == 0 && self->source_joined) {
                GST_OBJECT_UNLOCK(self);
                leaveBin(self);
                continue;
            }
            self->source_moving = FALSE;
            self->mover = nullptr;
            g_cond_broadcast(&self->source_moved);
            GST_OBJECT_UNLOCK(self);
            return;
        }
        GstPad *pad = GST_PAD(self->pending->data);
        self->pending = g_list_delete_link(self->pending, self->pending);
        self->attaching = pad;
        const bool internal = !self->source_joined;
        GST_OBJECT_UNLOCK(self);
        const gboolean attached = attachElement(self, pad, internal);
        GST_OBJECT_LOCK(self);
        self->attaching = nullptr;
        const bool released = self->attaching_released;
        self->attaching_released = FALSE;
        g_cond_broadcast(&self->source_moved);
        GST_OBJECT_UNLOCK(self);
        if (released || !attached)
            releasePad(self, pad);
        gst_object_unref(pad);
    }
}

static GstPad *gst_norvamultisrc_request_new_pad(GstElement *element, GstPadTemplate *templ, const gchar *,
                                                 const GstCaps *) {
    GstNorvaMultiSrc *self = GST_NORVAMULTISRC(element);
    GST_DEBUG_OBJECT(self, "requesting pad");
    GST_OBJECT_LOCK(self);
    // A move on another thread depends on no request: it is waited for. One on this thread is under way further up
    // its stack (this request comes from a handler the move ran): the pad goes out at once, its element comes when
    // the move ends.
    const bool deferred = self->source_moving && self->mover == g_thread_self();
    if (!deferred) {
        while (self->source_moving)
            g_cond_wait(&self->source_moved, GST_OBJECT_GET_LOCK(self));
    }
    const guint number = self->pad_counter++;
    ++self->pads_in_use;
    const bool join = !deferred && !self->source_joined;
    if (join) {
        self->source_moving = TRUE;
        self->mover = g_thread_self();
    }
    GST_OBJECT_UNLOCK(self);

    GstPad *pad = newRequestPad(templ, number);
    if (deferred) {
        GST_DEBUG_OBJECT(self, "pad %s requested during a move of this thread: its element comes after",
                         GST_OBJECT_NAME(pad));
        GST_OBJECT_LOCK(self);
        self->pending = g_list_append(self->pending, gst_object_ref(pad));
        GST_OBJECT_UNLOCK(self);
    } else if (!attachElement(self, pad, join)) {
        gst_object_unref(gst_object_ref_sink(pad));
        GST_OBJECT_LOCK(self);
        --self->pads_in_use;
        GST_OBJECT_UNLOCK(self);
        if (join)
            finishMove(self);
        return nullptr;
    }
    // The move ends before the pad is announced: a handler of "pad-added" may request or release pads at once.
    if (join)
        finishMove(self);
    // A handler of "pad-added" may release this very pad, which drops the element's reference: the request's own
    // keeps the pad valid until it is announced, and a pad released meanwhile is not returned.
    gst_object_ref(pad);
    gst_element_add_pad(element, pad);
    if (gst_object_has_as_parent(GST_OBJECT_CAST(pad), GST_OBJECT_CAST(self)))
        gst_child_proxy_child_added(GST_CHILD_PROXY(self), G_OBJECT(pad), GST_OBJECT_NAME(pad));
    if (!gst_object_has_as_parent(GST_OBJECT_CAST(pad), GST_OBJECT_CAST(self))) {
        GST_ELEMENT_WARNING(self, CORE, PAD, ("Pad %s was released while it was announced.", GST_OBJECT_NAME(pad)),
                            ("a handler of its announcement released the pad: the request returns none"));
        gst_object_unref(pad);
        return nullptr;
    }
    gst_object_unref(pad);
    return pad;
}

/**
 * Sets a pad flushing as a flush does, without waiting for a thread inside it: a thread held in a probe on it (a
 * blocking probe, or behind an idle probe's callback) wakes, and one pushing through it finds it flushing when its
 * push returns.
 */
static void setFlushing(GstPad *pad) {
    GST_OBJECT_LOCK(pad);
    GST_PAD_SET_FLUSHING(pad);
    GST_PAD_BLOCK_BROADCAST(pad);
    GST_OBJECT_UNLOCK(pad);
}

/** A release's branch has stopped: the release that leaves no pad and no other release takes the source out. */
static void endRelease(GstNorvaMultiSrc *self) {
    // A move under way (on this thread or another) takes the source out itself when it ends.
    GST_OBJECT_LOCK(self);
    --self->releases;
    const bool leave = self->pads_in_use == 0 && self->releases == 0 && self->source_joined && !self->source_moving;
    if (leave) {
        self->source_moving = TRUE;
        self->mover = g_thread_self();
    }
    GST_OBJECT_UNLOCK(self);
    if (leave) {
        leaveBin(self);
        finishMove(self);
    }
}

/** The branch of a released pad, stopped on another thread than the release's (owned references). */
struct BranchToStop {
    GstPad *pad;
    GstPad *target;      /**< may be null */
    GstElement *element; /**< the element behind the pad: a proxy already out of the bin, or the internal source */
};

/**
 * Stops the branch of a released pad once its streaming thread comes back: the pad and its element stopped (a proxy
 * set to NULL, the internal source's own pad deactivated). Waits for that thread, which a push blocked downstream
 * holds until its branch is flushed or shut down: for a pad that streams it runs on a thread of its own, never in the
 * release.
 */
static void stopBranch(GstElement *element, gpointer data) {
    GstNorvaMultiSrc *self = GST_NORVAMULTISRC(element);
    BranchToStop *branch = static_cast<BranchToStop *>(data);
    GST_DEBUG_OBJECT(self, "stopping the branch of pad %s", GST_OBJECT_NAME(branch->pad));
    // The pad has left the bin already: a ghost pad refuses to change its activation without a parent, which none
    // of its own activation needs (it passes the change on to its target).
    GST_OBJECT_LOCK(branch->pad);
    GST_OBJECT_FLAG_UNSET(branch->pad, GST_PAD_FLAG_NEED_PARENT);
    GST_OBJECT_UNLOCK(branch->pad);
    gst_pad_set_active(branch->pad, FALSE);
    if (branch->element != nullptr && branch->element != GST_ELEMENT(self->source)) {
        gst_element_set_state(branch->element, GST_STATE_NULL);
    } else if (branch->element != nullptr) {
        // The proxies may still take their frames from the internal source: it stays in the bin and keeps capturing
        // until the last release takes it out; only its own pad stops, and stays idle when a later state change
        // activates it again.
        gst_pad_set_active(branch->target, FALSE);
        gst_norvasrc_set_own_pad_released(self->source, TRUE);
    }
    endRelease(self);
    GST_OBJECT_LOCK(self);
    --self->branches_stopping;
    g_cond_broadcast(&self->source_moved);
    GST_OBJECT_UNLOCK(self);
}

static void freeBranchToStop(gpointer data) {
    BranchToStop *branch = static_cast<BranchToStop *>(data);
    // The pad's handlers that watch the element go while this reference keeps the pad: the element's finalization
    // then has no handler of the pad to look for, which GLib would look for while the application's last reference
    // to the pad, dropped on another thread, destroys the handlers meanwhile (an abort in GLib's signal code).
    if (branch->element != nullptr)
        g_signal_handlers_disconnect_by_data(branch->pad, branch->element);
    gst_object_unref(branch->pad);
    if (branch->target != nullptr)
        gst_object_unref(branch->target);
    if (branch->element != nullptr)
        gst_object_unref(branch->element);
    g_free(branch);
}

/**
 * Releases a pad of the bin from any thread, its own streaming thread and an idle probe's callback included, and
 * returns without waiting for that thread, as a pad of GStreamer's tee does: that thread may be held in a push
 * behind a branch that never takes its frame (a sink that never prerolls), in a query behind the very callback that
 * releases, or in its wait for an output. The pad, its internal pad and its element's pad flush, so that the thread
 * wakes from a probe and every wait of the element, and stops when it comes back from a push; the element stops
 * looking for frames; the pad leaves the bin, and a proxy leaves it too, so that nothing it posts meanwhile reaches
 * the bus. The rest (deactivating the pad, the proxy to NULL, the internal source's own pad idle) waits for the thread
 * on another thread, counted until done: the bin's way down to READY waits for it, and the release that leaves no pad
 * and no other release under way takes the internal source out, whichever release came last.
 */
static void releasePad(GstNorvaMultiSrc *self, GstPad *pad) {
    GST_OBJECT_LOCK(self);
    if (GList *link = g_list_find(self->pending, pad)) {
        // Requested during a move and released before the mover got to it: it never had an element.
        self->pending = g_list_delete_link(self->pending, link);
        if (self->pads_in_use > 0)
            --self->pads_in_use;
        GST_OBJECT_UNLOCK(self);
        gst_child_proxy_child_removed(GST_CHILD_PROXY(self), G_OBJECT(pad), GST_OBJECT_NAME(pad));
        gst_element_remove_pad(GST_ELEMENT(self), pad);
        gst_object_unref(pad);
        return;
    }
    if (self->attaching == pad && self->mover == g_thread_self()) {
        // The mover is attaching this pad's element further up this thread's stack: it releases the pad after.
        self->attaching_released = TRUE;
        GST_OBJECT_UNLOCK(self);
        return;
    }
    while (self->attaching == pad)
        g_cond_wait(&self->source_moved, GST_OBJECT_GET_LOCK(self));
    if (self->pads_in_use > 0)
        --self->pads_in_use;
    ++self->releases;
    ++self->branches_stopping;
    GST_OBJECT_UNLOCK(self);

    // The branch keeps the pad: the element's reference, often its last, goes with its removal below.
    BranchToStop *branch = g_new0(BranchToStop, 1);
    branch->pad = GST_PAD(gst_object_ref(pad));
    GstPad *target = gst_ghost_pad_get_target(GST_GHOST_PAD(pad));
    GstElement *child = target != nullptr ? gst_pad_get_parent_element(target) : nullptr;
    // An inactive pad (the bin below PAUSED) has no streaming thread to wait for: its branch stops here, and the
    // internal source, when no pad is left, is out of the bin once the release returns.
    const bool streaming = target != nullptr && gst_pad_is_active(target);
    GST_DEBUG_OBJECT(self, "releasing pad %s", GST_OBJECT_NAME(pad));
    gst_child_proxy_child_removed(GST_CHILD_PROXY(self), G_OBJECT(pad), GST_OBJECT_NAME(pad));
    setFlushing(pad);
    GstPad *internal = GST_PAD(gst_proxy_pad_get_internal(GST_PROXY_PAD(pad)));
    if (internal != nullptr) {
        setFlushing(internal);
        gst_object_unref(internal);
    }
    if (target != nullptr)
        setFlushing(target);
    if (child != nullptr && child == GST_ELEMENT(self->source)) {
        gst_norvasrc_own_pad_releasing(self->source);
    } else if (child != nullptr) {
        g_object_set_qdata(G_OBJECT(child), releasedQuark(), GINT_TO_POINTER(1));
        GST_BASE_SRC_GET_CLASS(child)->unlock(GST_BASE_SRC(child));
    }
    gst_element_remove_pad(GST_ELEMENT(self), pad);
    if (child != nullptr && child != GST_ELEMENT(self->source)) {
        // Locked first: a state change of the bin that holds it from before its removal leaves it alone.
        gst_element_set_locked_state(child, TRUE);
        if (GST_OBJECT_PARENT(child) == GST_OBJECT_CAST(self))
            gst_bin_remove(GST_BIN(self), child);
    }
    branch->target = target;
    branch->element = child;
    if (!streaming) {
        stopBranch(GST_ELEMENT(self), branch);
        freeBranchToStop(branch);
        return;
    }
    gst_element_call_async(GST_ELEMENT(self), stopBranch, branch, freeBranchToStop);
}

static void gst_norvamultisrc_release_pad(GstElement *element, GstPad *pad) {
    releasePad(GST_NORVAMULTISRC(element), pad);
}

/**
 * Both contexts share the frame loop's limit on frames in flight: a parameter set that configures the second
 * context with another buffer count than the main one would make the slave run out of buffers at its trigger.
 * FALSE after posting an error naming both counts.
 */
static gboolean checkBufferCounts(GstNorvaMultiSrc *self) {
    GstNorvasrc *source = self->source;
    GST_OBJECT_LOCK(source);
    const TEST_PARAM *param = source->state->capture_params;
    const guint main = source->state->props.context;
    bool same = true;
    guint counts[2] = {0, 0};
    if (param != nullptr && main < 2 && param->setupFiles[0] != nullptr && param->setupFiles[1] != nullptr) {
        counts[0] = param->nBuffers[main];
        counts[1] = param->nBuffers[1 - main];
        same = counts[0] == counts[1];
    }
    GST_OBJECT_UNLOCK(source);
    if (!same) {
        GST_ELEMENT_ERROR(self, RESOURCE, SETTINGS,
                          ("The main context has %u capture buffers and the second context %u: give both the same "
                           "number",
                           counts[0], counts[1]),
                          ("both contexts are configured by the capture parameters"));
    }
    return same;
}

/**
 * Waits, within a bound, for the branches of released pads to stop: the bin's way down then finds each of their
 * elements stopped or stopping, never a pad it still holds. A branch whose push is blocked downstream stops once its
 * downstream elements have gone down, which the pipeline does before it brings its sources down.
 */
static void waitForBranchesStopping(GstNorvaMultiSrc *self) {
    const gint64 deadline = g_get_monotonic_time() + 10 * G_TIME_SPAN_SECOND;
    GST_OBJECT_LOCK(self);
    while (self->branches_stopping > 0 && g_cond_wait_until(&self->source_moved, GST_OBJECT_GET_LOCK(self), deadline)) {
    }
    const guint left = self->branches_stopping;
    GST_OBJECT_UNLOCK(self);
    if (left > 0)
        GST_WARNING_OBJECT(self, "%u released branches still stopping", left);
}

static GstStateChangeReturn gst_norvamultisrc_change_state(GstElement *element, GstStateChange transition) {
    GstNorvaMultiSrc *self = GST_NORVAMULTISRC(element);
    if (transition == GST_STATE_CHANGE_PAUSED_TO_READY || transition == GST_STATE_CHANGE_READY_TO_NULL)
        waitForBranchesStopping(self);
    // The proxies' pads resume before the internal source may: the frames of the pause go on every pad alike.
    if (transition == GST_STATE_CHANGE_PAUSED_TO_PLAYING && GST_OBJECT_PARENT(self->source) == GST_OBJECT_CAST(self))
        gst_norvasrc_resume(self->source);
    const GstStateChangeReturn result =
        GST_ELEMENT_CLASS(gst_norvamultisrc_parent_class)->change_state(element, transition);
    if (transition == GST_STATE_CHANGE_NULL_TO_READY && result != GST_STATE_CHANGE_FAILURE &&
        GST_OBJECT_PARENT(self->source) == GST_OBJECT_CAST(self) && !checkBufferCounts(self))
        return GST_STATE_CHANGE_FAILURE;
    return result;
}

/** A flushing seek sent to the element goes to every branch at once (seekEveryBranch); any other event as to a bin. */
static gboolean gst_norvamultisrc_send_event(GstElement *element, GstEvent *event) {
    if (isFlushingSeek(event))
        return seekEveryBranch(GST_NORVAMULTISRC(element), event);
    return GST_ELEMENT_CLASS(gst_norvamultisrc_parent_class)->send_event(element, event);
}

/** A push that found its released pad gone ends its thread quietly; every other message goes on as a bin's. */
static void gst_norvamultisrc_handle_message(GstBin *bin, GstMessage *message) {
    if (releasedPushError(GST_NORVAMULTISRC(bin), message)) {
        GST_DEBUG_OBJECT(bin, "%s pushed into its released pad: it stops, no error", GST_MESSAGE_SRC_NAME(message));
        gst_message_unref(message);
        return;
    }
    GST_BIN_CLASS(gst_norvamultisrc_parent_class)->handle_message(bin, message);
}

static void gst_norvamultisrc_set_property(GObject *object, guint id, const GValue *value, GParamSpec *pspec) {
    GstNorvaMultiSrc *self = GST_NORVAMULTISRC(object);
    GST_DEBUG_OBJECT(self, "set_property");
    if (id == MULTI_PROP_BUF_MODE) {
        GST_OBJECT_LOCK(self);
        self->buf_mode = g_value_get_enum(value);
        GST_OBJECT_UNLOCK(self);
    } else if (id >= MULTI_PROP_FORWARDED && id < MULTI_PROP_FORWARDED + g_forwardedCount) {
        g_object_set_property(G_OBJECT(self->source), g_forwarded[id - MULTI_PROP_FORWARDED], value);
    } else {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
}

static void gst_norvamultisrc_get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec) {
    GstNorvaMultiSrc *self = GST_NORVAMULTISRC(object);
    GST_DEBUG_OBJECT(self, "get_property");
    switch (id) {
    case MULTI_PROP_BUF_MODE:
        GST_OBJECT_LOCK(self);
        g_value_set_enum(value, self->buf_mode);
        GST_OBJECT_UNLOCK(self);
        break;
    case MULTI_PROP_DMABUF_FD_LIST:
    case MULTI_PROP_DMABUF_SIZE:
    case MULTI_PROP_BOUNDS_X:
    case MULTI_PROP_BOUNDS_Y:
    case MULTI_PROP_BOUNDS_WIDTH:
    case MULTI_PROP_BOUNDS_HEIGHT:
        g_object_get_property(G_OBJECT(self->source), pspec->name, value);
        break;
    default:
        if (id >= MULTI_PROP_FORWARDED && id < MULTI_PROP_FORWARDED + g_forwardedCount)
            g_object_get_property(G_OBJECT(self->source), g_forwarded[id - MULTI_PROP_FORWARDED], value);
        else
            G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
        break;
    }
}

static void gst_norvamultisrc_set_ae_gain_range(GstNorvaMultiSrc *self, gfloat a, gfloat b) {
    GST_DEBUG_OBJECT(self, "set_ae_gain_range");
    g_signal_emit_by_name(self->source, "set-exposure-auto-gain-range", a, b);
}

static void gst_norvamultisrc_set_ae_time_range(GstNorvaMultiSrc *self, guint a, guint b) {
    GST_DEBUG_OBJECT(self, "set_ae_time_range");
    g_signal_emit_by_name(self->source, "set-exposure-auto-time-range", a, b);
}

static void gst_norvamultisrc_take_nrv_image(GstNorvaMultiSrc *self, gchar *file, gchar *save_type, guint context) {
    GST_DEBUG_OBJECT(self, "take_nrv_image");
    g_signal_emit_by_name(self->source, "take-nrv-image", file, save_type, context);
}

static gboolean gst_norvamultisrc_set_fvalue_window(GstNorvaMultiSrc *self, gfloat left, gfloat top, gfloat right,
                                                    gfloat bottom) {
    GST_DEBUG_OBJECT(self, "set_fvalue_window");
    gboolean accepted = FALSE;
    g_signal_emit_by_name(self->source, "set-fvalue-window", left, top, right, bottom, &accepted);
    return accepted;
}

static guint gst_norvamultisrc_child_proxy_get_children_count(GstChildProxy *proxy) {
    GST_OBJECT_LOCK(proxy);
    const guint count = GST_ELEMENT(proxy)->numpads;
    GST_OBJECT_UNLOCK(proxy);
    return count;
}

static GObject *gst_norvamultisrc_child_proxy_get_child_by_index(GstChildProxy *proxy, guint index) {
    GST_OBJECT_LOCK(proxy);
    gpointer pad = g_list_nth_data(GST_ELEMENT(proxy)->pads, index);
    if (pad != nullptr)
        gst_object_ref(pad);
    GST_OBJECT_UNLOCK(proxy);
    return G_OBJECT(pad);
}

static GObject *gst_norvamultisrc_child_proxy_get_child_by_name(GstChildProxy *proxy, const gchar *name) {
    return G_OBJECT(gst_element_get_static_pad(GST_ELEMENT(proxy), name));
}

static void gst_norvamultisrc_child_proxy_init(gpointer g_iface, gpointer) {
    GstChildProxyInterface *iface = static_cast<GstChildProxyInterface *>(g_iface);
    iface->get_children_count = gst_norvamultisrc_child_proxy_get_children_count;
    iface->get_child_by_index = gst_norvamultisrc_child_proxy_get_child_by_index;
    iface->get_child_by_name = gst_norvamultisrc_child_proxy_get_child_by_name;
}

static void gst_norvamultisrc_dispose(GObject *object) {
    GST_DEBUG_OBJECT(object, "dispose");
    G_OBJECT_CLASS(gst_norvamultisrc_parent_class)->dispose(object);
}

static void gst_norvamultisrc_finalize(GObject *object) {
    GstNorvaMultiSrc *self = GST_NORVAMULTISRC(object);
    GST_DEBUG_OBJECT(self, "finalize");
    g_signal_handlers_disconnect_by_data(self->source, self);
    gst_element_set_state(GST_ELEMENT(self->source), GST_STATE_NULL);
    gst_object_unref(self->source);
    self->source = nullptr;
    g_list_free_full(self->pending, gst_object_unref);
    self->pending = nullptr;
    g_cond_clear(&self->source_moved);
    G_OBJECT_CLASS(gst_norvamultisrc_parent_class)->finalize(object);
}

static void gst_norvamultisrc_class_init(GstNorvaMultiSrcClass *klass) {
    GObjectClass *gobject_class = G_OBJECT_CLASS(klass);
    GstElementClass *element_class = GST_ELEMENT_CLASS(klass);

    gobject_class->set_property = gst_norvamultisrc_set_property;
    gobject_class->get_property = gst_norvamultisrc_get_property;
    gobject_class->dispose = gst_norvamultisrc_dispose;
    gobject_class->finalize = gst_norvamultisrc_finalize;

    g_object_class_override_property(gobject_class, MULTI_PROP_BUF_MODE, "buf-mode");
    g_object_class_override_property(gobject_class, MULTI_PROP_DMABUF_FD_LIST, "dmabuf-fd-list");
    g_object_class_override_property(gobject_class, MULTI_PROP_DMABUF_SIZE, "dmabuf-size");
    g_object_class_override_property(gobject_class, MULTI_PROP_BOUNDS_X, "bounds-x");
    g_object_class_override_property(gobject_class, MULTI_PROP_BOUNDS_Y, "bounds-y");
    g_object_class_override_property(gobject_class, MULTI_PROP_BOUNDS_WIDTH, "bounds-width");
    g_object_class_override_property(gobject_class, MULTI_PROP_BOUNDS_HEIGHT, "bounds-height");
    // Every element property of norvasrc, by name; the per-context names are made once for the process.
    for (guint id = 1; id <= PROP_LAST; ++id) {
        const PropertyDef *def = norvasrc_property_def(id);
        if (def->pad_property)
            continue;
        const gchar *name = def->name;
        if (def->context >= 0) {
            gchar *numbered = g_strdup_printf(def->name, def->context);
            name = g_intern_string(numbered);
            g_free(numbered);
        }
        g_forwarded[g_forwardedCount] = name;
        g_object_class_override_property(gobject_class, MULTI_PROP_FORWARDED + g_forwardedCount, name);
        ++g_forwardedCount;
    }

    gst_element_class_add_static_pad_template_with_gtype(element_class, &g_srcTemplate, GST_TYPE_NORVAMULTISRC_PAD);
    gst_element_class_set_static_metadata(element_class, "Norva video multisource", "Source/Video",
                                          "Reads frames from ISP with support of multiple sources",
                                          "The norva developers");
    element_class->request_new_pad = GST_DEBUG_FUNCPTR(gst_norvamultisrc_request_new_pad);
    element_class->release_pad = GST_DEBUG_FUNCPTR(gst_norvamultisrc_release_pad);
    element_class->change_state = GST_DEBUG_FUNCPTR(gst_norvamultisrc_change_state);
    element_class->send_event = GST_DEBUG_FUNCPTR(gst_norvamultisrc_send_event);
    GST_BIN_CLASS(klass)->handle_message = GST_DEBUG_FUNCPTR(gst_norvamultisrc_handle_message);

    klass->set_ae_gain_range = gst_norvamultisrc_set_ae_gain_range;
    klass->set_ae_time_range = gst_norvamultisrc_set_ae_time_range;
    klass->take_nrv_image = gst_norvamultisrc_take_nrv_image;
    klass->set_fvalue_window = gst_norvamultisrc_set_fvalue_window;
    const GType type = G_TYPE_FROM_CLASS(klass);
    const GSignalFlags action = static_cast<GSignalFlags>(G_SIGNAL_RUN_LAST | G_SIGNAL_ACTION);
    g_signal_new("set-exposure-auto-gain-range", type, action,
                 G_STRUCT_OFFSET(GstNorvaMultiSrcClass, set_ae_gain_range), nullptr, nullptr, nullptr, G_TYPE_NONE, 2,
                 G_TYPE_FLOAT, G_TYPE_FLOAT);
    g_signal_new("set-exposure-auto-time-range", type, action,
                 G_STRUCT_OFFSET(GstNorvaMultiSrcClass, set_ae_time_range), nullptr, nullptr, nullptr, G_TYPE_NONE, 2,
                 G_TYPE_UINT, G_TYPE_UINT);
    g_signal_new("take-nrv-image", type, action, G_STRUCT_OFFSET(GstNorvaMultiSrcClass, take_nrv_image), nullptr,
                 nullptr, nullptr, G_TYPE_NONE, 3, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_UINT);
    g_signal_new("set-fvalue-window", type, action, G_STRUCT_OFFSET(GstNorvaMultiSrcClass, set_fvalue_window), nullptr,
                 nullptr, nullptr, G_TYPE_BOOLEAN, 4, G_TYPE_FLOAT, G_TYPE_FLOAT, G_TYPE_FLOAT, G_TYPE_FLOAT);
    g_signals[MULTI_SIGNAL_IMAGE_READY] = g_signal_new("image-ready", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr,
                                                       nullptr, G_TYPE_NONE, 1, G_TYPE_BOOLEAN);
    g_signals[MULTI_SIGNAL_SENSOR_ROW_TIME] = g_signal_new("sensor-row-time", type, G_SIGNAL_RUN_LAST, 0, nullptr,
                                                           nullptr, nullptr, G_TYPE_NONE, 1, G_TYPE_UINT64);
}

static void gst_norvamultisrc_init(GstNorvaMultiSrc *self) {
    GST_DEBUG_OBJECT(self, "gst_norvamultisrc_init");
    self->source = GST_NORVASRC(gst_object_ref_sink(g_object_new(GST_TYPE_NORVASRC, nullptr)));
    self->pads_in_use = 0;
    self->pad_counter = 0;
    self->buf_mode = GST_NORVASRC_BUFFER_MODE_PASS;
    self->source_joined = FALSE;
    self->source_moving = FALSE;
    self->mover = nullptr;
    self->pending = nullptr;
    self->attaching = nullptr;
    self->attaching_released = FALSE;
    self->releases = 0;
    self->branches_stopping = 0;
    self->seek_seqnum = GST_SEQNUM_INVALID;
    g_cond_init(&self->source_moved);
    g_signal_connect(self->source, "image-ready", G_CALLBACK(imageReady), self);
    g_signal_connect(self->source, "sensor-row-time", G_CALLBACK(sensorRowTime), self);
}
