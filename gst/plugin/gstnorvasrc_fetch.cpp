/*
 * norvasrc's frame path: the fetch. A pad's request for a buffer (gst_norvasrc_get_buffer) takes the next frame of
 * its queue; when the queue is empty and no other pad fetches, its thread becomes the fetcher: it waits for a free
 * capture buffer, enqueues and acquires one frame on every capturing context and appends it to every owner's queue.
 */
#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "ci/ci_api.h"
#include "gstnorvasrc.h"
#include "gstnorvasrc_frames_internal.h"
#include "gstnorvasrc_times.h"
#include "ispc/DGCamera.h"
#include "testcontext.h"

#define GST_CAT_DEFAULT gst_norvasrc_debug

using namespace norvasrc_frames;

namespace {

/** How long the fetch waits on, once its wait for a buffer ran out, for what a branch found ended at a last look lets
    go of. */
constexpr gint64 kLastLookUs = G_TIME_SPAN_SECOND;

/** Whether every context that has capture buffers to wait for has them. Context lock held. */
bool buffersAllocated(const NorvasrcState *state) {
    return state->main_context != nullptr && state->main_context->isBuffersAllocated() &&
           (state->slave_context == nullptr || state->slave_context->isBuffersAllocated());
}

bool canEnqueue(const TestContext *context) {
    return context != nullptr && context->pCamera != nullptr &&
           context->pCamera->state == ISPC::Camera::CAM_CAPTURING && context->isBuffersAllocated();
}

/**
 * Marks the fetcher's wait for the device and the connections it waits on; context lock held. An unlock from here
 * on wakes that wait (gst_norvasrc_wake_waiters); one before it is seen by the fetcher's next look at its flag.
 */
void beginAcquire(NorvasrcState *state) {
    CI_CONNECTION *main = canEnqueue(state->main_context) ? state->main_context->pCamera->getConnection() : nullptr;
    CI_CONNECTION *slave = canEnqueue(state->slave_context) ? state->slave_context->pCamera->getConnection() : nullptr;
    {
        std::lock_guard<std::mutex> guard(state->pool.wakeLock);
        state->pool.waking[0] = main;
        state->pool.waking[1] = slave;
    }
    std::lock_guard<std::mutex> guard(state->pool.lock);
    state->pool.acquiring = true;
}

void endAcquire(NorvasrcState *state) {
    {
        std::lock_guard<std::mutex> guard(state->pool.lock);
        state->pool.acquiring = false;
    }
    std::lock_guard<std::mutex> guard(state->pool.wakeLock);
    state->pool.waking[0] = state->pool.waking[1] = nullptr;
}

/** Names the owner a fetch serves for as long as it runs, so that the owner's unlock can wake the fetch. */
class FetchFor {
public:
    FetchFor(NorvasrcState *state, const gint *flushing) : state_(state) {
        std::lock_guard<std::mutex> guard(state_->pool.lock);
        state_->pool.fetcherFlushing = flushing;
    }
    ~FetchFor() {
        std::lock_guard<std::mutex> guard(state_->pool.lock);
        state_->pool.fetcherFlushing = nullptr;
    }
    FetchFor(const FetchFor &) = delete;
    FetchFor &operator=(const FetchFor &) = delete;

private:
    NorvasrcState *state_;
};

/** Whether another thread waits for the context lock that the fetcher holds. */
bool lockWanted(NorvasrcState *state) {
    std::lock_guard<std::mutex> guard(state->pool.lock);
    return state->pool.lockWanted > 0;
}

/**
 * Until no thread waits for the context lock the fetcher gave back (or the owner is unlocked): the fetch then takes
 * the lock again, after them. No lock held.
 */
void letLockGo(NorvasrcState *state, const Owner &owner) {
    std::unique_lock<std::mutex> guard(state->pool.lock);
    state->pool.lockTaken.wait(guard, [&] { return state->pool.lockWanted == 0 || owner.isFlushing(); });
}

/**
 * A blocking acquire of `camera` that an unlock of the owner ends: the wake of another owner's unlock, or one left
 * over from an earlier fetch, only makes it wait again.
 */
QOR_RESULT acquireFor(NorvasrcState *state, const Owner &owner, ISPC::Camera *camera, ISPC::Shot &shot) {
    QOR_RESULT ret;
    while ((ret = camera->acquireShot(shot, true, true)) == QOR_RES_INTERRUPTED && !owner.isFlushing() &&
           !lockWanted(state)) {
    }
    return ret;
}

/** Posts the error of a failed frame unless the owner was unlocked meanwhile (then it is flushing). */
GstFlowReturn failFrame(GstNorvasrc *src, const Owner &owner, const char *what) {
    if (owner.isFlushing())
        return GST_FLOW_FLUSHING;
    GST_ELEMENT_ERROR(src, RESOURCE, READ, ("Cannot capture a frame."), ("%s", what));
    return GST_FLOW_ERROR;
}

/**
 * Enqueues `count` shots (0 to 2) on each capturing context, main first, one fewer where the shot of a fetch an
 * unlock ended still waits for its frame. Context lock held. FALSE after logging.
 */
bool enqueueShots(GstNorvasrc *src, guint count, const char **failure) {
    NorvasrcState *state = src->state;
    GST_TRACE_OBJECT(src, "gst_norvasrc_enqueue_shot_unlocked");
    bool *awaited = state->pool.awaited;
    const auto enqueues = [count](const TestContext *context, bool &waits) -> guint {
        const bool waited = std::exchange(waits, false);
        if (!canEnqueue(context) || count == 0)
            return 0;
        return waited ? count - 1 : count;
    };
    const guint mainEnqueues = enqueues(state->main_context, awaited[0]);
    const guint slaveEnqueues = enqueues(state->slave_context, awaited[1]);
    bool enqueued = true;
    for (guint i = 0; i < mainEnqueues && enqueued; ++i)
        enqueued = state->main_context->pCamera->enqueueShot() == QOR_RES_OK;
    if (!enqueued) {
        *failure = "Failed to enqueue shot for main context";
    } else {
        for (guint i = 0; i < slaveEnqueues && enqueued; ++i)
            enqueued = state->slave_context->pCamera->enqueueShot() == QOR_RES_OK;
        if (enqueued)
            return true;
        *failure = "Failed to enqueue shot for slave context";
    }
    GST_ERROR_OBJECT(src, "%s", *failure);
    GST_ERROR_OBJECT(src, "Enqueuing shot %" G_GUINT64_FORMAT " failed", state->shot_counter);
    return false;
}

/**
 * Whether the device of every capturing context has a frame to hand out without another enqueue: the frame of a
 * shot enqueued ahead, finished and not yet acquired, or the shot of a fetch an unlock ended. A shot still pending
 * is not enough: its frame may never come without the next enqueue. A data generator's frames come so too: sent with
 * each enqueue, made on demand on a clock of its rate and paced at the slot that takes its shot, as a sensor's.
 * Context lock held.
 */
bool framesComing(NorvasrcState *state) {
    const auto coming = [](TestContext *context, bool awaited) {
        if (!canEnqueue(context))
            return true;
        if (awaited)
            return true;
        CI_PIPELINE *pipeline = context->pCamera->getPipeline()->getCIPipeline();
        return CI_PipelineHasWaiting(pipeline) > 0;
    };
    return canEnqueue(state->main_context) && coming(state->main_context, state->pool.awaited[0]) &&
           coming(state->slave_context, state->pool.awaited[1]);
}

/**
 * Whether every capturing context has a finished frame waiting to be acquired, so that the fetch takes it before it
 * enqueues the next shot: the controls run on the frame acquired and write the sensor, and the frame of a shot
 * enqueued after that write begins with it (a device streaming the shots enqueued begins a frame as its shot comes
 * when it has nothing else to make). Enqueued first, that frame would begin before the write and keep the settings
 * of before. Never on a data generator, whose shot is set up with the exposure in force when it is enqueued (its
 * look-up table), whenever its frame begins. Context lock held.
 */
bool framesWaiting(NorvasrcState *state) {
    const auto waiting = [](TestContext *context) {
        if (!canEnqueue(context))
            return true;
        if (dynamic_cast<const ISPC::DGCamera *>(context->pCamera) != nullptr)
            return false;
        return CI_PipelineHasWaiting(context->pCamera->getPipeline()->getCIPipeline()) > 0;
    };
    return canEnqueue(state->main_context) && waiting(state->main_context) && waiting(state->slave_context);
}

/**
 * Acquires the frame on the main and the slave context. Context lock held. FALSE after logging, or with
 * `*failure` null when the owner's unlock, or another thread asking for the context lock, ended the wait (then
 * nothing is acquired).
 */
bool acquireShots(GstNorvasrc *src, const Owner &owner, CombinedShot *frame, const char **failure) {
    NorvasrcState *state = src->state;
    GST_TRACE_OBJECT(src, "gst_norvasrc_acquire_shot_unlocked");
    ISPC::Camera *main = state->main_context->pCamera;
    *failure = nullptr;
    QOR_RESULT ret = QOR_RES_OK;
    // Only a context that captures has a frame coming: the driver would wait in vain for any other.
    if (!canEnqueue(state->main_context)) {
        *failure = "Failed to acquire shot from main context";
    } else if (owner.isFlushing() || lockWanted(state) ||
               (ret = acquireFor(state, owner, main, frame->main)) == QOR_RES_INTERRUPTED) {
        // The shots enqueued stay for the next fetch.
        state->pool.awaited[0] = true;
        state->pool.awaited[1] = canEnqueue(state->slave_context);
        return false;
    } else if (ret != QOR_RES_OK) {
        // A driver shot handed out with a failure is still given back.
        if (frame->main.pCIBuffer != nullptr)
            main->releaseShot(frame->main);
        *failure = "Failed to acquire shot from main context";
    } else if (canEnqueue(state->slave_context)) {
        ISPC::Camera *slave = state->slave_context->pCamera;
        if ((ret = acquireFor(state, owner, slave, frame->slave)) != QOR_RES_OK) {
            if (frame->slave.pCIBuffer != nullptr)
                slave->releaseShot(frame->slave);
            main->releaseShot(frame->main);
            if (ret == QOR_RES_INTERRUPTED) {
                state->pool.awaited[1] = true;
                return false;
            }
            *failure = "Failed to acquire shot from slave context";
        } else {
            std::lock_guard<std::mutex> guard(state->pool.lock);
            frame->hasSlave = true;
            ++state->pool.liveSlave;
        }
    }
    if (*failure == nullptr)
        return true;
    GST_ERROR_OBJECT(src, "%s", *failure);
    GST_ERROR_OBJECT(src, "Acquiring shot %" G_GUINT64_FORMAT " failed", state->shot_counter);
    return false;
}

/** Stops capture, resets the driver and starts again with the exposure as it is. Both locks held. */
bool restartCapture(GstNorvasrc *src) {
    NorvasrcState *state = src->state;
    if (!gst_norvasrc_stop_capture_unlocked(src))
        return false;
    CI_DriverReset(state->main_context->pCamera->getConnection());
    // The exposure control stays off for the restart: the runtime settings program the last exposure.
    const gboolean autoExposure = state->props.exposure_auto;
    state->props.exposure_auto = FALSE;
    const bool started = gst_norvasrc_start_capture_unlocked(src);
    state->props.exposure_auto = autoExposure;
    return started;
}

/**
 * The exposure and gain the frame was taken with: those the sensor had when the frame began (its linked-list time on
 * a device that paces its frames, else its interrupt time). A write during a frame reaches the next one, and the
 * control loop has set new values for later frames by the time the frame is delivered ("exposure-time" and
 * "exposure-gain" read back). Both locks held.
 */
void frameExposure(TestContext &context, const ISPC::Shot &shot, CombinedShot *frame) {
    frame->exposure = 0; // a record is reused: no sensor, no exposure
    frame->gain = 1.0;
    const ISPC::Sensor *sensor = context.getSensor();
    if (sensor == nullptr)
        return;
    // A data generator imitates the exposure in the look-up table its shot was set up with when it was enqueued,
    // whenever the device then makes the frame: that is what the picture shows.
    const auto *generator = dynamic_cast<const ISPC::DGCamera *>(context.pCamera);
    if (generator != nullptr && generator->ownsSensor()) {
        frame->exposure = generator->shotExposure();
        frame->gain = sensor->getGain();
        return;
    }
    const guint64 at = shot.metadata.timestamps.ui64InterruptSysTime;
    const guint64 started = shot.metadata.timestamps.ui64LinkedListSysTime;
    ISPC::Sensor::Programmed inForce{};
    if (sensor->getProgrammedFrom(started != 0 && started < at ? started : at, &inForce, 1) == 1) {
        frame->exposure = inForce.exposure;
        frame->gain = inForce.gain;
    }
}

/**
 * Whether the branch behind the owner's pad has ended: an element in it (`identity eos-after=N`) returned
 * end-of-stream to the element above it, which takes no more frames (a `queue` drops what it holds and refuses the
 * next). The pad itself learns it only at its next push, and that push needs a frame: while the capture waits for a
 * buffer, the frame the ended branch's sink keeps may be the one it waits for. Follows the branch through ghost pads
 * and elements of one source pad, reading the result of each pad's last push. No lock held.
 */
bool branchEnded(const Owner &owner) {
    GstPad *out = GST_PAD(gst_object_ref(GST_BASE_SRC_PAD(GST_BASE_SRC_CAST(owner.object))));
    bool ended = false;
    for (int depth = 0; out != nullptr && depth < 16 && !ended; ++depth) {
        ended = gst_pad_get_last_flow_return(out) == GST_FLOW_EOS;
        GstPad *peer = gst_pad_get_peer(out);
        gst_object_unref(out);
        out = nullptr;
        if (peer == nullptr)
            break;
        if (GST_IS_PROXY_PAD(peer) && !GST_IS_GHOST_PAD(peer)) {
            // A ghost pad's inner side: the stream goes on at the ghost pad.
            out = GST_PAD(gst_proxy_pad_get_internal(GST_PROXY_PAD(peer)));
        } else if (GstElement *element = gst_pad_get_parent_element(peer)) {
            GST_OBJECT_LOCK(element);
            if (element->numsrcpads == 1)
                out = GST_PAD(gst_object_ref(element->srcpads->data));
            GST_OBJECT_UNLOCK(element);
            gst_object_unref(element);
        }
        gst_object_unref(peer);
    }
    if (out != nullptr)
        gst_object_unref(out);
    return ended;
}

/**
 * While the capture waits for a buffer, whether the owner's branch ended; if so its frames go (see
 * gst_norvasrc_branch_ended) and the pad ends its stream. Mutex held, given back while the branch is read; given back
 * for good when the branch ended.
 */
bool endedWhileShort(GstNorvasrc *src, const Owner &owner) {
    gst_norvasrc_unlock_mutex(src);
    if (branchEnded(owner)) {
        GST_DEBUG_OBJECT(owner.object, "the branch ended: its pad ends too");
        gst_norvasrc_branch_ended(src, owner.proxy ? owner.object : nullptr);
        return true;
    }
    gst_norvasrc_lock_mutex(src);
    return false;
}

/**
 * Whether the owner's branch keeps no frame downstream and has none queued: had none since it started, or dropped
 * every one it had (a probe, an element that drops frames under load). Its sink, if it prerolls, may wait for one.
 * Mutex held.
 */
bool neverFed(const NorvasrcState *state, guintptr key) {
    const auto queue = state->shot_queues.find(key);
    if (queue != state->shot_queues.end() && !queue->second.empty())
        return false;
    if (std::find(state->fed.begin(), state->fed.end(), key) == state->fed.end())
        return true;
    return std::none_of(state->memory_shots.begin(), state->memory_shots.end(),
                        [key](const MemoryShot &m) { return m.owner == key && m.shot; });
}

/**
 * The fetcher: runtime settings, a free capture buffer, one frame of every capturing context, exposure sharing,
 * the save request, the restart after an erroneous frame and the read-back of control results. No lock held. A frame
 * captured before the last resume from PAUSED is dropped: GST_FLOW_OK with `result` empty.
 */
GstFlowReturn fetchShot(GstNorvasrc *src, const Owner &owner, ShotHandle &result) {
    NorvasrcState *state = src->state;
    GST_TRACE_OBJECT(src, "gst_norvasrc_get_shot");
    // From when a frame finished before it counts in its way to the push: the element's own work since it pushed the
    // previous frame does, a wait for a capture buffer the consumer holds does not (below).
    guint64 readyFromNs = static_cast<guint64>(g_get_monotonic_time()) * 1000u;
    const FetchFor fetchFor(state, owner.flushing);
    // The first frames wait until every pad that started with the capture has agreed its output: a pad that
    // negotiated later would reconfigure under frames already on their way, which the other branches may hold
    // until every branch has prerolled, and would then find no capture buffer for a frame of its own.
    gst_norvasrc_lock_mutex(src);
    forgetUnnegotiated(state, owner.key); // the fetcher itself is past its negotiation
    const gint64 negotiated = g_get_monotonic_time() + kWaitUs;
    while (!state->unnegotiated.empty() && !owner.isFlushing()) {
        if (!waitCounted(&state->queue_filled, src, state->queue_waiters, negotiated)) {
            GST_WARNING_OBJECT(src, "%u pads did not negotiate: capturing without them",
                               static_cast<guint>(state->unnegotiated.size()));
            state->unnegotiated.clear();
        }
    }
    gst_norvasrc_unlock_mutex(src);
    awaitLastEnd(src, owner);
    if (owner.isFlushing())
        return GST_FLOW_FLUSHING;
    gst_norvasrc_read_sensor_parameters(src);

    gst_norvasrc_lock_contexts(src);
    gst_norvasrc_refresh_context_runtime_unlocked(src);
    std::string limits;
    limits.swap(state->ae_limits_warning);
    gst_norvasrc_unlock_contexts(src);
    if (!limits.empty())
        GST_ELEMENT_WARNING(src, RESOURCE, SETTINGS, ("%s", limits.c_str()), (nullptr));

    // A free capture buffer: downstream gives one back, or a frame no pad took yet is dropped. A sink keeps a
    // frame about its duration, so the wait allows three frames of the current length when that is longer.
    GST_OBJECT_LOCK(src);
    const GstClockTime period = MAX(state->frame_length, state->frame_duration);
    GST_OBJECT_UNLOCK(src);
    const gint64 periods = static_cast<gint64>(MIN(period / GST_USECOND, static_cast<GstClockTime>(G_MAXINT64 / 4)));
    gst_norvasrc_lock_mutex(src);
    GST_TRACE_OBJECT(src, "Enqueuing shot");
    gint64 deadline = g_get_monotonic_time() + MAX(kWaitUs, 3 * periods);
    // Past a frame without a buffer back, the fetch takes the frame the device has enqueued ahead, if it has one: a
    // branch whose sink keeps an older frame than another's (it dropped the frames between, as a branch under load
    // does) holds a buffer of its own, which at the default buffers leaves none to enqueue. Waiting would stall every
    // branch; taking the frame ahead costs the frames the device finds no buffer for until one comes back. (A fetch
    // that only waits 5 s for a buffer, enqueue first, stalls every branch for good here: a lagging pad would cost
    // them all, not one dropped frame.)
    const gint64 frameUs = MAX(periods, static_cast<gint64>(1000));
    gint64 aheadAt = g_get_monotonic_time() + frameUs;
    bool warned = false;
    bool gapSent = false;
    bool lastLook = false;
    // The fetcher's own branch may be the one that ended; mutex held, and given back when it did.
    const auto ownBranchEnded = [&]() {
        if (!endedWhileShort(src, owner))
            return false;
        gst_norvasrc_lock_mutex(src);
        state->short_of_buffers = false;
        gst_norvasrc_unlock_mutex(src);
        return true;
    };
    CombinedShot *frame = nullptr;
    for (;;) {
        bool takeAhead = false;
        bool waitedForBuffer = false;
        while (!gst_norvasrc_fetch_free_buffer(src)) {
            waitedForBuffer = true;
            if (owner.isFlushing()) {
                state->short_of_buffers = false;
                gst_norvasrc_unlock_mutex(src);
                return GST_FLOW_FLUSHING;
            }
            if (!warned) {
                GST_WARNING_OBJECT(src, "Waiting for shot to be released");
                warned = true;
                // The frames downstream may be held by sinks waiting for the pipeline to play, which waits for the
                // sink of a branch that has had no frame yet: such a branch lets its sink preroll; or by the sink of
                // a branch that ended, which lets them go (the pads waiting for this fetch look, and so does this
                // one).
                state->short_of_buffers = true;
                g_cond_broadcast(&state->queue_filled);
                if (ownBranchEnded())
                    return GST_FLOW_EOS;
                // The mutex was given back while the branch was read: a buffer that came back meanwhile woke no
                // one, and the loop looks for it before it waits.
                continue;
            }
            // The own branch's last frame may still be on its way when the wait begins (a queue's thread drops it
            // later, as a branch under load does): each frame let go of wakes the wait, which looks again.
            if (!gapSent && neverFed(state, owner.key)) {
                gapSent = true;
                gst_norvasrc_unlock_mutex(src);
                letBranchPreroll(owner.object);
                gst_norvasrc_lock_mutex(src);
                continue;
            }
            if (g_get_monotonic_time() >= aheadAt) {
                takeAhead = true;
                break;
            }
            const gboolean woken =
                waitCounted(&state->shot_released, src, state->release_waiters, MIN(deadline, aheadAt));
            if (woken || gst_norvasrc_fetch_free_buffer(src)) {
                // A buffer came back (the loop takes it) or a frame of some branch went: a branch may have ended
                // meanwhile, its last frame refused after the pads looked.
                if (woken && ownBranchEnded())
                    return GST_FLOW_EOS;
                continue;
            }
            if (g_get_monotonic_time() < deadline)
                continue; // a frame has passed: the loop takes the frame enqueued ahead
            if (!lastLook) {
                // A branch whose end came just after its pad looked (the frame it refused freed before the refusal
                // reached the pad above it) has been told of no later change: every pad looks once more, and the
                // wait goes on a little while for what that frees.
                lastLook = true;
                GST_INFO_OBJECT(src,
                                "no capture buffer came back: the pads look once more whether their branches ended");
                g_cond_broadcast(&state->queue_filled);
                if (ownBranchEnded())
                    return GST_FLOW_EOS;
                deadline = g_get_monotonic_time() + kLastLookUs;
                continue;
            }
            // A branch that waits for an output may hold the pipeline in PAUSED (an element in it waits for a first
            // frame before it passes the gap on), and with it every sink that prerolled on a frame: the buffers come
            // back once that branch is served, or its wait ends the run with its own error.
            const gint64 waitingEnds = outputWaitsEnd(src);
            if (waitingEnds > deadline) {
                deadline = waitingEnds;
                continue;
            }
            state->short_of_buffers = false;
            gst_norvasrc_unlock_mutex(src);
            if (owner.isFlushing())
                return GST_FLOW_FLUSHING;
            GST_ERROR_OBJECT(src, "Timeout waiting for shot release");
            GST_OBJECT_LOCK(src);
            const guint buffers = state->props.alloc_buffers, context = state->props.context;
            const guint ahead = state->props.preenq_buffers;
            GST_OBJECT_UNLOCK(src);
            // A frame is captured only while the buffers outnumber those enqueued ahead and those kept downstream.
            GST_ELEMENT_ERROR(src, RESOURCE, BUSY, ("Timeout waiting for shot release"),
                              ("every capture buffer is held downstream: there %s %u (\"alloc-buffers\", the "
                               "parameter file's \"-CT%u_nBuffers\"); give more than the frames downstream keeps "
                               "plus the %u enqueued ahead (\"preenq-buffers\")",
                               buffers == 1 ? "is" : "are", buffers, context, ahead));
            return GST_FLOW_ERROR;
        }
        if (waitedForBuffer)
            readyFromNs = MAX(readyFromNs, static_cast<guint64>(g_get_monotonic_time()) * 1000u);
        // A buffer to spare gives the cameras back an enqueue lent; taking the frame ahead enqueues none.
        guint enqueues = takeAhead ? 0 : state->scratch.spare ? 2 : 1;
        state->short_of_buffers = false;
        gst_norvasrc_unlock_mutex(src);

        // From here to the frame the fetcher holds the context lock; the object lock only once the frame is there. A
        // thread that asks for the lock meanwhile gets it: the wait for the frame enqueued goes on after it.
        bool lends = false;    // the frame taken is one the device had enqueued ahead
        bool tookNone = false; // the device had no frame ahead to take
        bool looked = false;   // at the device, for the frame ahead
        for (;;) {
            lockContext(src);
            const gint64 allocated = g_get_monotonic_time() + kWaitUs;
            while (!buffersAllocated(state)) {
                if (owner.isFlushing()) {
                    unlockContext(src);
                    return GST_FLOW_FLUSHING;
                }
                if (!g_cond_wait_until(&state->buffers_allocated, &state->context_lock, allocated) &&
                    !buffersAllocated(state)) {
                    unlockContext(src);
                    GST_ERROR_OBJECT(src, "Failed to wait buffer allocations");
                    return failFrame(src, owner, "Failed to wait buffer allocations");
                }
            }
            // The free buffer the rule found may still be on the pool's pending list: the frame it dropped for this
            // fetch goes there when the context lock is taken, and a holder that gives the lock back as this thread
            // takes it leaves its records to this thread. Giving the lock back returns them to the cameras; the
            // enqueue needs their buffers.
            if (hasPending(state->pool)) {
                unlockContext(src);
                continue;
            }
            if (enqueues == 0 && !looked) {
                looked = true;
                // Only a frame the device has: a capture start meanwhile may have enqueued none ahead (frames held
                // downstream), and an acquire with nothing enqueued would wait for a frame that never comes.
                if (!framesComing(state)) {
                    unlockContext(src);
                    GST_DEBUG_OBJECT(src, "no frame enqueued ahead either: the fetch waits on for a buffer");
                    tookNone = true;
                    break;
                }
                lends = !state->pool.awaited[0];
                GST_DEBUG_OBJECT(src, "no capture buffer came back within a frame: taking the frame enqueued ahead");
            }
            // A capture start meanwhile enqueued all it could ahead: nothing is lent any more.
            if (enqueues == 2 && state->pool.lent == 0)
                enqueues = 1;
            const char *failure = nullptr;
            const auto enqueue = [&]() {
                if (!enqueueShots(src, enqueues, &failure))
                    return false;
                if (enqueues == 2)
                    --state->pool.lent;
                // A pass after an interrupted acquire finds its shot awaited.
                enqueues = 1;
                return true;
            };
            // A frame already finished is taken first, and the shot enqueued after the controls wrote the sensor.
            const bool afterAcquire = enqueues != 0 && framesWaiting(state);
            const bool awaited[2] = {state->pool.awaited[0], state->pool.awaited[1]};
            if (!afterAcquire && !enqueue()) {
                unlockContext(src);
                return failFrame(src, owner, failure);
            }
            GST_TRACE_OBJECT(src, "Acquiring shot");
            frame = takeRecord(src);
            GST_TRACE_OBJECT(src, "Shot is created: %p", static_cast<void *>(frame));
            beginAcquire(state);
            bool acquired = acquireShots(src, owner, frame, &failure);
            endAcquire(state);
            if (acquired && afterAcquire && !enqueue()) {
                // The frame goes back to the cameras with no lock held; the failure ends the fetch.
                unlockContext(src);
                ShotHandle(frame).reset();
                return failFrame(src, owner, failure);
            }
            if (acquired)
                break;
            if (afterAcquire) {
                // Nothing was enqueued for the acquire an unlock ended: no shot of this fetch awaits a frame.
                state->pool.awaited[0] = awaited[0];
                state->pool.awaited[1] = awaited[1];
            }
            unlockContext(src);
            returnRecord(src, frame);
            frame = nullptr;
            if (failure != nullptr)
                return failFrame(src, owner, failure);
            if (owner.isFlushing())
                return GST_FLOW_FLUSHING;
            letLockGo(state, owner);
        }
        if (!tookNone) {
            if (lends)
                ++state->pool.lent;
            break;
        }
        // Nothing enqueued ahead: the fetch waits on for a buffer, and looks at the device again a frame later.
        gst_norvasrc_lock_mutex(src);
        state->short_of_buffers = true;
        aheadAt = g_get_monotonic_time() + frameUs;
    }
    GST_OBJECT_LOCK(src);
    // A frame the device missed (no capture waiting for it) leaves its number unused: a gap in the offsets, as many
    // numbers as the device counted frames, whatever their lengths. So does the time a restart of the capture cost (a
    // new output, a new pad's link), which the device does not count: only then is the gap taken from the times.
    const guint64 counted = static_cast<guint64>(MAX(frame->main.iMissedFrames, 0));
    const guint64 missed =
        std::exchange(state->capture_restarted, false) ? MAX(counted, slotsLost(state, frame->main)) : counted;
    frame->id = state->shot_counter + missed;
    state->shot_counter = frame->id + 1;
    const bool newPeriod = frameTimes(state, frame->main);
    snapshotOutputs(*state->main_context, frame->main, frame->mainOut);
    if (frame->hasSlave)
        snapshotOutputs(*state->slave_context, frame->slave, frame->slaveOut);
    const double aperture = state->main_context->getAeApertureFactor();
    frame->iris = aperture > 0.0 && std::isfinite(aperture) ? -20.0 * std::log10(aperture) : 0.0;
    frame->focus = static_cast<gfloat>(state->main_context->getAfSharpness());
    frame->brightness = static_cast<gfloat>(state->main_context->getAeCurrentBrightness());
    frameExposure(*state->main_context, frame->main, frame);
    frame->duration = frameLength(state, *frame);
    const bool newLength = lengthMoved(state, frame->duration) || newPeriod;
    const gboolean restart = state->props.restart_on_error;
    const bool stale = olderThanResume(state, *frame);
    gst_norvasrc_unlock_contexts(src);
    // The frame of every context is made now: the next one is asked for after the last of them ended, not only after
    // the frame of the context whose pad stamps first (the other pad's thread may stamp its own after that request).
    gst_norvasrc_lock_mutex(src);
    state->frame_times.made(deviceFrame(frame->main), frame->duration);
    if (frame->hasSlave)
        state->frame_times.made(deviceFrame(frame->slave), frame->duration);
    gst_norvasrc_unlock_mutex(src);
    if (newLength) {
        GST_INFO_OBJECT(src, "Frame duration: %" G_GUINT64_FORMAT, frame->duration);
        gst_element_post_message(GST_ELEMENT_CAST(src), gst_message_new_latency(GST_OBJECT_CAST(src)));
    }
    ShotHandle shot(frame);
    if (stale) {
        // Captured before the pipeline resumed from a pause: not a frame of now. It goes back to the camera (no
        // lock held) and leaves its number as a gap in the offsets; the caller fetches the next one.
        shot.reset();
        return GST_FLOW_OK;
    }
    GST_TRACE_OBJECT(src, "Shot is acquired");
    installExitHandler();

    gst_norvasrc_write_sensor_parameters(src);
    gst_norvasrc_offer_shot_for_save(src, *frame);

    if (frame->main.bFrameError || (frame->hasSlave && frame->slave.bFrameError)) {
        GST_WARNING_OBJECT(src, "Got erroneous shot %" G_GUINT64_FORMAT, frame->id);
        if (restart) {
            GST_WARNING_OBJECT(src, "Restarting capture");
            gst_norvasrc_lock_contexts(src);
            const bool restarted = restartCapture(src);
            gst_norvasrc_unlock_contexts(src);
            if (!restarted) {
                GST_ERROR_OBJECT(src, "Failed to restart capture");
                return failFrame(src, owner, "Failed to restart capture");
            }
        }
    }

    gst_norvasrc_lock_contexts(src);
    gst_norvasrc_read_back_unlocked(src);
    gst_norvasrc_unlock_contexts(src);
    // The frame's way to its push is measured from here to the push on the owner's pad (noteWayToPush). A frame finished
    // before the fetch began, or while it waited for a capture buffer, waited for the consumer, not the device: its
    // way starts then.
    frame->ready_ns = MAX(frame->main.metadata.timestamps.ui64InterruptSysTime, readyFromNs);
    GST_OBJECT_LOCK(src);
    frame->cold = state->frame_way_cold > 0;
    if (frame->cold)
        --state->frame_way_cold;
    GST_OBJECT_UNLOCK(src);
    result = std::move(shot);
    return GST_FLOW_OK;
}

} // namespace

namespace {

/**
 * Keeps the way a frame took from when it was ready (`readyNs`) to the push of its buffer on the owner's pad, now: a
 * frame is stamped at its beginning, so the latency answered is its length and the usual way. When the way the latency
 * covers moves, up or down, a LATENCY message makes the pipeline ask again. A frame ready before the last resume from
 * PAUSED waited through the pause in the base class, not for the device: not measured. No lock held.
 */
void noteWayToPush(GstNorvasrc *src, guint64 readyNs) {
    const guint64 nowNs = static_cast<guint64>(g_get_monotonic_time()) * 1000u;
    if (nowNs <= readyNs)
        return;
    GST_OBJECT_LOCK(src);
    const bool moved = readyNs >= src->state->resumed_ns && wayNoted(src->state, nowNs - readyNs);
    const GstClockTime way = src->state->frame_way_announced;
    GST_OBJECT_UNLOCK(src);
    if (moved) {
        GST_INFO_OBJECT(src, "Frames reach the push about %" GST_TIME_FORMAT " after their end", GST_TIME_ARGS(way));
        gst_element_post_message(GST_ELEMENT_CAST(src), gst_message_new_latency(GST_OBJECT_CAST(src)));
    }
}

/**
 * gst_norvasrc_get_buffer, its buffer stamped on the pipeline clock's time (frameTimestamp). `readyNs`: when the frame
 * of the buffer was ready, 0 for a cold frame of a start (CombinedShot::ready_ns).
 */
GstFlowReturn getBuffer(GstNorvasrc *src, const Owner &owner, GstBuffer **buf, guint64 &readyNs) {
    NorvasrcState *state = src->state;
    if (owner.isFlushing())
        return GST_FLOW_FLUSHING;
    GstFlowReturn retried = retryDeferredSetup(src, owner);
    if (retried == GST_FLOW_OK)
        retried = takeChoice(src, owner);
    if (retried != GST_FLOW_OK)
        return retried;

    gst_norvasrc_lock_mutex(src);
    GstBuffer *buffer = nullptr;
    ShotHandle shot;
    BuildSettings settings;
    const OwnerLayout *relayout = nullptr;
    // After a fetch, the pads waiting for the frame are woken once this pad's buffer is built and the mutex given
    // back: woken at once, they would only wait for the mutex.
    bool wakeOthers = false;
    bool gapSent = false;
    bool looked = false; // whether the pad looked at its branch since its last wait
    const auto wakePending = [&]() {
        if (wakeOthers)
            g_cond_broadcast(&state->queue_filled);
        wakeOthers = false;
    };
    while (buffer == nullptr) {
        while (state->shot_queues[owner.key].empty()) {
            if (owner.isFlushing()) {
                wakePending();
                gst_norvasrc_unlock_mutex(src);
                return GST_FLOW_FLUSHING;
            }
            wakePending();
            if (!state->fetching) {
                // This thread fetches the next frame for every pad.
                state->fetching = 1;
                gst_norvasrc_unlock_mutex(src);
                ShotHandle fresh;
                const GstFlowReturn ret = fetchShot(src, owner, fresh);
                gst_norvasrc_lock_mutex(src);
                state->fetching = 0;
                if (ret == GST_FLOW_OK && !fresh)
                    continue; // a frame older than the resume was dropped: fetch the next one
                if (ret == GST_FLOW_OK && g_atomic_int_compare_and_exchange(&state->keep_next, 1, 0)) {
                    state->kept_frame = std::move(fresh);
                } else if (ret == GST_FLOW_OK) {
                    for (auto &entry : state->shot_queues)
                        entry.second.push_back(fresh);
                    fresh.reset();
                }
                // Waiting pads take the frame, or one of them fetches after a failure.
                wakeOthers = state->queue_waiters > 0;
                if (ret != GST_FLOW_OK) {
                    wakePending();
                    gst_norvasrc_unlock_mutex(src);
                    if (ret == GST_FLOW_ERROR)
                        GST_ERROR_OBJECT(src, "Failed to get shot");
                    return ret;
                }
                if (owner.isFlushing()) {
                    wakePending();
                    gst_norvasrc_unlock_mutex(src); // the frame stays queued for the other pads
                    return GST_FLOW_FLUSHING;
                }
                continue;
            }
            // Another pad fetches: the wait lasts as long as that fetch, which the device bounds by the frame it
            // waits for and which wakes this pad when it ends, whatever its result. The deadline only makes the
            // pad look again. While that fetch waits for a capture buffer, a branch that has had no frame yet lets
            // its sink preroll: the buffers may be held by sinks that wait for it to.
            if (!gapSent && state->short_of_buffers && neverFed(state, owner.key)) {
                gapSent = true;
                gst_norvasrc_unlock_mutex(src);
                letBranchPreroll(owner.object);
                gst_norvasrc_lock_mutex(src);
                continue;
            }
            // So may a branch that ended keep the very buffer that fetch waits for: its pad looks at every change
            // while the fetch waits (a frame let go of anywhere, the fetch's last look), and ends. The look gives the
            // mutex back: what the fetch did meanwhile (a frame, or an end that leaves this pad to fetch) is seen
            // before the pad waits.
            if (state->short_of_buffers && !looked) {
                looked = true;
                if (endedWhileShort(src, owner))
                    return GST_FLOW_EOS;
                continue;
            }
            looked = false;
            waitCounted(&state->queue_filled, src, state->queue_waiters, g_get_monotonic_time() + kWaitUs);
        }

        ShotQueue &queue = state->shot_queues[owner.key];
        shot = std::move(queue.front());
        queue.erase(queue.begin());
        GST_OBJECT_LOCK(src);
        settings.context = state->props.context;
        settings.useDmabuf = state->props.use_dmabuf;
        settings.useMappedDmabuf = state->props.use_mapped_dmabuf;
        settings.addHistogram = state->props.add_histogram_meta;
        const guint64 freshFrom = state->fresh_from;
        const bool stale = staleOnPad(state, owner, *shot.get());
        GST_OBJECT_UNLOCK(src);
        if (stale) {
            // Fetched while the pipeline was paused (a fetch the pause did not interrupt), or before this pad's
            // flush, queued since: it goes back to the device once no pad holds it, and the pad takes the next.
            shot.reset();
            continue;
        }
        settings.doTimestamp = gst_base_src_get_do_timestamp(GST_BASE_SRC_CAST(src));
        buffer = createBuffer(src, shot, owner, settings, relayout);
        if (buffer != nullptr)
            break;
        const guint64 frameId = shot->id;
        shot.reset();
        if (frameId < freshFrom)
            continue; // taken before its output was reconfigured: the pad waits for the next frame
        wakePending();
        gst_norvasrc_unlock_mutex(src);
        if (gst_norvasrc_choice_pending(src, owner.proxy ? owner.object : nullptr)) {
            // Another pad's negotiation chose other caps for this pad, and set its output up anew, before this pad
            // took them: the pad negotiates now and takes the next frame. As often as that happens within one call:
            // a pad that waited for an output (takeChoice waits too) may lose it again to a pad requested, released or
            // renegotiated meanwhile, before it takes a frame. Each time costs a frame, and a choice made by another
            // pad; a frame that does not fit a choice this pad took is an error.
            const GstFlowReturn taken = takeChoice(src, owner);
            if (taken != GST_FLOW_OK)
                return taken;
            gst_norvasrc_lock_mutex(src);
            continue;
        }
        // Other pads' choices may have set the output up anew twice since the frame was taken, away from this pad's
        // caps and back (one gives the output another stream, the next gives it back): no choice is left to take,
        // and the frame, of the stream between, is older than the output's current setup.
        GST_OBJECT_LOCK(src);
        const bool superseded = frameId < state->fresh_from;
        GST_OBJECT_UNLOCK(src);
        if (superseded) {
            gst_norvasrc_lock_mutex(src);
            continue;
        }
        GST_ERROR_OBJECT(src, "Failed to create buffer");
        GST_ELEMENT_ERROR(src, STREAM, FAILED,
                          ("Cannot show frame %" G_GUINT64_FORMAT " in the format negotiated by %s.", frameId,
                           GST_OBJECT_NAME(owner.object)),
                          ("Failed to create buffer"));
        return GST_FLOW_ERROR;
    }
    const bool mainSide = owner.id->context == settings.context;
    // Only the memory keeps the frame now: when it goes, so does the shot, under the mutex, so that no fetch
    // counts its capture buffer as free before the camera has it back (a copy below reads it through the memory).
    CombinedShot *frame = shot.get();
    readyNs = frame->cold ? 0 : frame->ready_ns;
    const bool copy = owner.bufMode(src) == GST_NORVASRC_BUFFER_MODE_COPY;
    // A copy below reads the record with the mutex given back. It keeps the record by a handle of its own: another
    // pad's buffer of the same memory may go meanwhile, and the handle's count orders those reads before the record
    // is used again for a later frame. The handle goes before the memory: the memory's is then the last, whose drop
    // returns the capture buffer and wakes a fetch waiting for one.
    ShotHandle reading = relayout != nullptr || copy ? shot : ShotHandle();
    state->memory_shots.push_back(MemoryShot{memoryKey(gst_buffer_peek_memory(buffer, 0)), owner.key, std::move(shot)});
    if (std::find(state->fed.begin(), state->fed.end(), owner.key) == state->fed.end())
        state->fed.push_back(owner.key);
    const bool wake = wakeOthers;
    gst_norvasrc_unlock_mutex(src);
    if (wake)
        g_cond_broadcast(&state->queue_filled);
    // A capture buffer was replaced since this pad announced its buffers: it announces them again before it
    // delivers this frame, which may lie in the new one.
    if (G_UNLIKELY(g_atomic_int_get(&state->dmabufs_replaced) != g_atomic_int_get(owner.dmabufsKnown)))
        gst_norvasrc_refresh_dmabufs(src, GST_BASE_SRC_PAD(GST_BASE_SRC_CAST(owner.object)), *owner.id);
    reportUnreplaced(src);

    if (relayout != nullptr) {
        // The layout is the owner's until its next negotiation or its stop, both after this thread's frame.
        GstBuffer *copied =
            copyToLayout(buffer, *relayout, *frame, mainSide ? frame->main : frame->slave, settings.addHistogram);
        reading.reset();
        gst_buffer_unref(buffer);
        if (copied == nullptr) {
            GST_ERROR_OBJECT(src, "Failed to copy buffer");
            GST_ELEMENT_ERROR(src, RESOURCE, NO_SPACE_LEFT, ("Cannot copy a frame."), ("Failed to copy buffer"));
            return GST_FLOW_ERROR;
        }
        *buf = copied;
        return GST_FLOW_OK;
    }
    if (copy) {
        GstBuffer *copied = copyBuffer(buffer, *frame, mainSide ? frame->main : frame->slave, settings.addHistogram);
        reading.reset();
        gst_buffer_unref(buffer);
        if (copied == nullptr) {
            GST_ERROR_OBJECT(src, "Failed to copy buffer");
            GST_ELEMENT_ERROR(src, RESOURCE, NO_SPACE_LEFT, ("Cannot copy a frame."), ("Failed to copy buffer"));
            return GST_FLOW_ERROR;
        }
        buffer = copied;
    }
    *buf = buffer;
    return GST_FLOW_OK;
}

} // namespace

namespace norvasrc_frames {

/**
 * The base time that carries a frame of `element` into the running time: that of the outermost element whose base time
 * it follows, read with no lock of this element held. A pipeline takes a new base time (a flushing seek, a resume) and
 * then hands it to its children, sinks first, the sources last: stamped by the pad's own element meanwhile, a frame
 * would reach a sink that has the new base time with a stamp of the old running time, and wait there for as long as
 * that time had run (seconds) while the branch's frames pile up behind it. With the pipeline's, a frame stamped in that
 * moment is at worst late at a sink that has not had the new one yet. An element whose state is locked keeps a base
 * time of its own for itself and what is in it, and stops the walk.
 */
GstClockTime followedBaseTime(GstElement *element) {
    GstElement *at = GST_ELEMENT_CAST(gst_object_ref(element));
    while (!gst_element_is_locked_state(at)) {
        GstObject *parent = gst_object_get_parent(GST_OBJECT_CAST(at));
        if (parent == nullptr)
            break;
        if (!GST_IS_ELEMENT(parent)) {
            gst_object_unref(parent);
            break;
        }
        gst_object_unref(at);
        at = GST_ELEMENT_CAST(parent);
    }
    const GstClockTime base = gst_element_get_base_time(at);
    gst_object_unref(at);
    return base;
}

} // namespace norvasrc_frames

GstFlowReturn gst_norvasrc_get_buffer(GstNorvasrc *src, gpointer ownerObject, GstBuffer **buf) {
    *buf = nullptr;
    const NorvasrcCaptureCall call;
    const Owner owner(src, ownerObject);
    for (;;) {
        guint64 readyNs = 0;
        const GstFlowReturn ret = getBuffer(src, owner, buf, readyNs);
        // Measured at the push on the owner's pad (gst_norvasrc_buffer_pushed): the base class has more to do before
        // it, and its thread may wait there too. Each buffer returned sets it, a cold frame's to 0, so that a buffer
        // the base class dropped before its push leaves nothing that counts against the next one.
        if (ret == GST_FLOW_OK)
            *owner.pushReadyNs = readyNs;
        if (ret != GST_FLOW_OK || !GST_CLOCK_TIME_IS_VALID(GST_BUFFER_PTS(*buf)))
            return ret;
        // Into the running time of the owner's pad, by the base time its sinks follow (see followedBaseTime).
        const GstClockTime base = followedBaseTime(GST_ELEMENT_CAST(owner.object));
        guint64 pts = 0;
        if (norvasrc::FrameTimes::intoRunningTime(GST_BUFFER_PTS(*buf), base, &pts)) {
            GST_BUFFER_PTS(*buf) = pts;
            GST_BUFFER_DTS(*buf) = pts;
            return GST_FLOW_OK;
        }
        // Begun before the pad's running time's 0: a frame of before, not pushed, never stamped 0 to fit. The pipeline
        // played after it began (by less than the clocks' reads tell apart from the moment the element marked), or
        // the pad's running time started again without a flush of its own (a flushing seek of another branch gave the
        // pipeline a new base time). Its number stays a gap in the offsets; the memory's release gives it back to the
        // device, and the pad takes the next frame.
        GST_DEBUG_OBJECT(owner.object,
                         "frame %" G_GUINT64_FORMAT " began before the pad's running time's 0: not pushed",
                         GST_BUFFER_OFFSET(*buf));
        *owner.pushReadyNs = 0;
        gst_buffer_unref(*buf);
        *buf = nullptr;
    }
}

void gst_norvasrc_buffer_pushed(GstNorvasrc *src, gpointer ownerObject) {
    const Owner owner(src, ownerObject);
    const guint64 readyNs = *owner.pushReadyNs;
    *owner.pushReadyNs = 0;
    if (readyNs != 0)
        noteWayToPush(src, readyNs);
}

GstFlowReturn gst_norvasrc_create(GstBaseSrc *base, guint64, guint, GstBuffer **buf) {
    GstNorvasrc *src = GST_NORVASRC(base);
    NorvasrcState *state = src->state;
    if (!gst_norvasrc_own_pad_released(src))
        return gst_norvasrc_get_buffer(src, nullptr, buf);
    // The pad of a released branch: nothing to push and nothing to fail; the thread idles until unlocked.
    *buf = nullptr;
    gst_norvasrc_lock_mutex(src);
    while (!g_atomic_int_get(&state->flushing) && gst_norvasrc_own_pad_released(src))
        waitCounted(&state->queue_filled, src, state->queue_waiters, g_get_monotonic_time() + kWaitUs);
    gst_norvasrc_unlock_mutex(src);
    return GST_FLOW_FLUSHING;
}
