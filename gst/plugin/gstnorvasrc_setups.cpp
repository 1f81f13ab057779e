/*
 * norvasrc's frame path: deferred setups. A pad that no output can serve yet waits on its own streaming thread, its
 * branch let preroll meanwhile, until another pad sets up or gives up an output or its branch asks for new caps;
 * and the first frames of a capture wait for every pad that started with it to negotiate.
 */
#include <algorithm>
#include <string>

#include "gstnorvasrc.h"
#include "gstnorvasrc_frames_internal.h"

#define GST_CAT_DEFAULT gst_norvasrc_debug

using namespace norvasrc_frames;

namespace norvasrc_frames {

/** Drops the owner from the pads that capture waits for; mutex held. */
void forgetUnnegotiated(NorvasrcState *state, guintptr key) {
    auto &owners = state->unnegotiated;
    owners.erase(std::remove(owners.begin(), owners.end(), key), owners.end());
}

} // namespace norvasrc_frames

namespace {

/**
 * When the wait of a pad that cannot be served ends: ten frame periods after it began, at the pace the frames come
 * (the device tells each frame's length from the capture's first frame on; before that frame no time runs out), and
 * never sooner than two of the element's waits, so that another pad renegotiates at its next frame even on a busy
 * machine. A pad that is not linked waits for its link without end. Mutex held.
 */
gint64 waitEnds(GstNorvasrc *src, const NorvasrcState::SetupRetry &retry) {
    if (retry.context < 0)
        return G_MAXINT64;
    GST_OBJECT_LOCK(src);
    const GstClockTime period = src->state->frame_duration;
    const bool framed = src->state->shot_counter > 0;
    GST_OBJECT_UNLOCK(src);
    if (!framed || !GST_CLOCK_TIME_IS_VALID(period))
        return G_MAXINT64;
    const gint64 periods = static_cast<gint64>(MIN(period / GST_USECOND, static_cast<GstClockTime>(G_MAXINT64 / 40)));
    return retry.since + MAX(2 * kWaitUs, 10 * periods);
}

} // namespace

namespace norvasrc_frames {

/**
 * When the last wait for an output of a linked pad ends, with one of the element's waits after it for the error that
 * ends it to reach the fetcher as a stop; 0 when no linked pad waits. Mutex held.
 */
gint64 outputWaitsEnd(GstNorvasrc *src) {
    gint64 end = 0;
    for (const auto &entry : src->state->setup_retries) {
        const gint64 ends = waitEnds(src, entry.second);
        if (entry.second.context >= 0 && ends != G_MAXINT64)
            end = MAX(end, ends + kWaitUs);
    }
    return end;
}

/**
 * A branch that waits for an output gets no frame for its sink to preroll on, and a pipeline plays only once every
 * sink has prerolled: the branch's sink, and with it the pipeline, would wait as long as the pad does, and the sinks
 * of the branches served would hold their first frames meanwhile. A gap (no frame, from now on) lets the branch's
 * sink preroll, as a source with nothing to give tells downstream. Sent on the pad's own streaming thread, no lock
 * held; the segment the gap lies in goes first (the base source sends it again before the first frame).
 */
void letBranchPreroll(GstObject *object) {
    GstBaseSrc *base = GST_BASE_SRC_CAST(object);
    GstPad *pad = GST_BASE_SRC_PAD(base);
    // Caps come before the segment in a stream: a pad without caps yet (it has no output) gives its branch what the
    // branch accepts, fixed, until its own caps replace them.
    if (!gst_pad_has_current_caps(pad)) {
        GstCaps *accepted = gst_pad_peer_query_caps(pad, nullptr);
        const bool usable = accepted != nullptr && !gst_caps_is_empty(accepted) && !gst_caps_is_any(accepted);
        GstCaps *fixed = usable ? gst_caps_fixate(accepted) : nullptr;
        if (!usable && accepted != nullptr)
            gst_caps_unref(accepted);
        if (fixed == nullptr || !gst_pad_push_event(pad, gst_event_new_caps(fixed))) {
            if (fixed != nullptr)
                gst_caps_unref(fixed);
            return;
        }
        gst_caps_unref(fixed);
    }
    GST_OBJECT_LOCK(base);
    GstEvent *segment = gst_event_new_segment(&base->segment);
    GST_OBJECT_UNLOCK(base);
    // Now in the running time the pad's frames take (followedBaseTime): by the element's own base time, a gap sent
    // while the pipeline hands a new one on (a flushing seek) would lie in the time before it, and the sink, which has
    // the new one first, would wait for it as long as that time had run.
    GstClockTime now = 0;
    if (GstClock *clock = gst_element_get_clock(GST_ELEMENT_CAST(object))) {
        const GstClockTime at = gst_clock_get_time(clock);
        const GstClockTime base = followedBaseTime(GST_ELEMENT_CAST(object));
        gst_object_unref(clock);
        if (GST_CLOCK_TIME_IS_VALID(at) && GST_CLOCK_TIME_IS_VALID(base) && at > base)
            now = at - base;
    }
    if (gst_pad_push_event(pad, segment))
        gst_pad_push_event(pad, gst_event_new_gap(now, GST_CLOCK_TIME_NONE));
    GST_DEBUG_OBJECT(object, "no frame yet: a gap lets the branch preroll");
}

} // namespace norvasrc_frames

namespace {

/**
 * What a failed negotiation of the pad's own thread returns: flushing when the pad is, or its element is unlocked. A
 * release flushes the pad before it unlocks the element, and the caps the negotiation sets are refused in between:
 * that is no failure to report. No lock of the element held; takes the pad's object lock.
 */
GstFlowReturn negotiationFailed(const Owner &owner) {
    GstPad *pad = GST_BASE_SRC_PAD(GST_BASE_SRC_CAST(owner.object));
    GST_OBJECT_LOCK(pad);
    const bool padFlushing = GST_PAD_IS_FLUSHING(pad);
    GST_OBJECT_UNLOCK(pad);
    return padFlushing || owner.isFlushing() ? GST_FLOW_FLUSHING : GST_FLOW_NOT_NEGOTIATED;
}

} // namespace

namespace norvasrc_frames {

/**
 * A pad whose setup was deferred (gst_norvasrc_defer_setup) waits, on its own streaming thread, until another pad
 * sets up or gives up an output, or its branch asks for new caps (a link), then negotiates again; it waits again
 * while it still cannot be served. GST_FLOW_OK once it is set up (or was never deferred); flushing on an unlock; not
 * negotiated, after the one error posted by the pad's own element, when its time ran out. No lock held.
 */
GstFlowReturn retryDeferredSetup(GstNorvasrc *src, const Owner &owner) {
    NorvasrcState *state = src->state;
    GstPad *pad = GST_BASE_SRC_PAD(GST_BASE_SRC_CAST(owner.object));
    bool gapSent = false;
    for (;;) {
        gst_norvasrc_lock_mutex(src);
        auto retry = state->setup_retries.find(owner.key);
        if (!gapSent && retry != state->setup_retries.end() && retry->second.context >= 0 && !owner.isFlushing()) {
            // The pad waits for an output, its branch linked: its sink must not wait for a first frame meanwhile,
            // or the pipeline never reaches PLAYING and every other branch's sink waits with it.
            gapSent = true;
            gst_norvasrc_unlock_mutex(src);
            letBranchPreroll(owner.object);
            continue;
        }
        // Woken at every frame fetched meanwhile: the pace of the frames, and a branch that asks for new caps, are
        // seen then.
        bool reconfigure = false;
        while (retry != state->setup_retries.end() && retry->second.seen == state->outputs_changed &&
               !owner.isFlushing() && g_get_monotonic_time() < waitEnds(src, retry->second) &&
               !(reconfigure = gst_pad_needs_reconfigure(pad) != FALSE)) {
            waitCounted(&state->queue_filled, src, state->queue_waiters,
                        MIN(waitEnds(src, retry->second), g_get_monotonic_time() + kWaitUs));
            retry = state->setup_retries.find(owner.key);
        }
        if (owner.isFlushing()) {
            gst_norvasrc_unlock_mutex(src);
            return GST_FLOW_FLUSHING;
        }
        if (retry == state->setup_retries.end()) {
            gst_norvasrc_unlock_mutex(src);
            return GST_FLOW_OK;
        }
        if (retry->second.seen == state->outputs_changed && !reconfigure) {
            // Time is up and nothing changed: the setup's failure stands, said once, by the pad's own element.
            const gint context = retry->second.context;
            const std::string detail = retry->second.detail;
            state->setup_retries.erase(retry);
            gst_norvasrc_unlock_mutex(src);
            GST_ERROR_OBJECT(owner.object, "%s", detail.c_str());
            GST_ELEMENT_ERROR(GST_ELEMENT(owner.object), RESOURCE, SETTINGS, ("Cannot set up context %d.", context),
                              ("%s No other pad gave up an output of the main context its caps fit.", detail.c_str()));
            return GST_FLOW_NOT_NEGOTIATED;
        }
        gst_norvasrc_unlock_mutex(src);
        // The pad's own negotiation, as its streaming thread makes it: it sets the caps, or defers again. A failure
        // of another kind has posted its error: the pad waits no more.
        if (!gst_base_src_negotiate(GST_BASE_SRC_CAST(owner.object))) {
            gst_norvasrc_lock_mutex(src);
            state->setup_retries.erase(owner.key);
            gst_norvasrc_unlock_mutex(src);
            return negotiationFailed(owner);
        }
    }
}

/**
 * The capture's last choice of outputs gave the pad other caps than it streams: it negotiates again, then waits if it
 * has no output now. GST_FLOW_OK when it has caps of the choice. No lock held.
 */
GstFlowReturn takeChoice(GstNorvasrc *src, const Owner &owner) {
    if (!gst_norvasrc_choice_pending(src, owner.proxy ? owner.object : nullptr))
        return GST_FLOW_OK;
    if (!gst_base_src_negotiate(GST_BASE_SRC_CAST(owner.object)))
        return negotiationFailed(owner);
    return retryDeferredSetup(src, owner);
}

} // namespace norvasrc_frames

guint64 gst_norvasrc_negotiation_begins(GstNorvasrc *src, gpointer ownerObject) {
    const Owner owner(src, ownerObject);
    gst_norvasrc_lock_mutex(src);
    const auto retry = src->state->setup_retries.find(owner.key);
    if (retry != src->state->setup_retries.end())
        retry->second.deferred = false;
    const guint64 changed = src->state->outputs_changed;
    gst_norvasrc_unlock_mutex(src);
    return changed;
}

void gst_norvasrc_output_set_up(GstNorvasrc *src, gpointer ownerObject, gboolean served) {
    const Owner owner(src, ownerObject);
    gst_norvasrc_lock_mutex(src);
    if (served)
        src->state->setup_retries.erase(owner.key);
    ++src->state->outputs_changed;
    g_cond_broadcast(&src->state->queue_filled);
    gst_norvasrc_unlock_mutex(src);
}

gboolean gst_norvasrc_defer_setup(GstNorvasrc *src, gpointer ownerObject, guint64 seen, gint context,
                                  const std::string &detail) {
    NorvasrcState *state = src->state;
    const Owner owner(src, ownerObject);
    ShotQueue dropped;
    gst_norvasrc_lock_mutex(src);
    auto retry = state->setup_retries.find(owner.key);
    const bool first = retry == state->setup_retries.end() || retry->second.context != context;
    if (retry == state->setup_retries.end())
        retry = state->setup_retries
                    .emplace(owner.key, NorvasrcState::SetupRetry{seen, g_get_monotonic_time(), context, detail, true})
                    .first;
    else if (first)
        retry->second.since = g_get_monotonic_time(); // a pad linked now that cannot be served: its wait begins
    retry->second.seen = seen;
    retry->second.context = context;
    retry->second.detail = detail;
    retry->second.deferred = true;
    // The pad takes no frame while it has no output: the frames queued for it would only hold capture buffers the
    // served pads need. Its queue starts again with its next request.
    forgetUnnegotiated(state, owner.key);
    takeQueue(src, owner.key, dropped);
    g_cond_broadcast(&state->queue_filled);
    gst_norvasrc_unlock_mutex(src);
    if (!dropped.empty())
        gst_norvasrc_drop_frames(src, dropped);
    return first && context >= 0 ? TRUE : FALSE;
}

gboolean gst_norvasrc_setup_deferred(GstNorvasrc *src, gpointer ownerObject) {
    const Owner owner(src, ownerObject);
    gst_norvasrc_lock_mutex(src);
    const auto retry = src->state->setup_retries.find(owner.key);
    const bool deferred = retry != src->state->setup_retries.end() && retry->second.deferred;
    gst_norvasrc_unlock_mutex(src);
    return deferred ? TRUE : FALSE;
}

void gst_norvasrc_negotiated(GstNorvasrc *src, gpointer ownerObject) {
    const Owner owner(src, ownerObject);
    gst_norvasrc_lock_mutex(src);
    forgetUnnegotiated(src->state, owner.key);
    g_cond_broadcast(&src->state->queue_filled);
    gst_norvasrc_unlock_mutex(src);
}
