/*
 * norvasrc's frame path: the capture's start and stop. An owner's start and stop (the last one stops the capture),
 * a pad or branch that leaves the capture while others stream (a released pad, an ended branch), the element's own
 * end of the capture, the frame path's state, and process exit with elements streaming.
 */
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include <gst/allocators/gstdmabuf.h>

#include "gstnorvabuf.h"
#include "gstnorvasrc.h"
#include "gstnorvasrc_frames_internal.h"
#include "testcontext.h"

#define GST_CAT_DEFAULT gst_norvasrc_debug

using namespace norvasrc_frames;

namespace norvasrc_frames {

/*
 * Process exit with elements streaming. Static state a capture reaches is never destroyed, so a streaming thread
 * still inside a capture while exit() runs works on live objects. The exit handler, installed once the first frame
 * came, raises g_exiting, wakes every element, and waits, within a bound, until no thread is counted inside a
 * capture call: the streaming threads stop capturing rather than going on while the process ends. These variables
 * are trivially destructible, and the element list is never freed: both stay readable while exit runs.
 */
std::atomic<int> g_exiting{0};

} // namespace norvasrc_frames

namespace {

std::atomic<int> g_captureCalls{0};

thread_local int t_captureCalls = 0;

constexpr gint64 kExitWaitUs = 10 * G_TIME_SPAN_SECOND;

std::mutex &liveLock() {
    static std::mutex *lock = new std::mutex(); // never destroyed: the exit handler takes it
    return *lock;
}

std::vector<GstNorvasrc *> &liveElements() {
    static std::vector<GstNorvasrc *> *elements = new std::vector<GstNorvasrc *>(); // never destroyed, as above
    return *elements;
}

void quiesceAtExit() {
    g_exiting.store(1);
    {
        std::lock_guard<std::mutex> guard(liveLock());
        for (GstNorvasrc *src : liveElements())
            gst_norvasrc_wake_waiters(src);
    }
    // A thread that calls exit() from inside a capture call does not wait for itself.
    const gint64 deadline = g_get_monotonic_time() + kExitWaitUs;
    while (g_captureCalls.load() > t_captureCalls && g_get_monotonic_time() < deadline)
        g_usleep(1000);
}

} // namespace

namespace norvasrc_frames {

void installExitHandler() {
    static std::once_flag once;
    std::call_once(once, [] { std::atexit(quiesceAtExit); });
}

} // namespace norvasrc_frames

namespace {

/** Output memories alive downstream that still hold their frame; mutex held. */
size_t heldMemories(const NorvasrcState *state) {
    return static_cast<size_t>(std::count_if(state->memory_shots.begin(), state->memory_shots.end(),
                                             [](const MemoryShot &m) { return static_cast<bool>(m.shot); }));
}

/**
 * Takes the owner's queue, layout and wait for its negotiation out of the frame loop; its frames go to `dropped`,
 * for the caller to drop once it has given the mutex back. Mutex held.
 */
void forgetOwner(NorvasrcState *state, guintptr key, ShotQueue &dropped) {
    forgetUnnegotiated(state, key);
    // The owner's outputs are free: a pad waiting to be set up again tries now.
    state->setup_retries.erase(key);
    ++state->outputs_changed;
    g_cond_broadcast(&state->queue_filled);
    forgetLayout(state, key);
    auto it = state->shot_queues.find(key);
    if (it != state->shot_queues.end()) {
        dropped.swap(it->second);
        state->shot_queues.erase(it);
    }
}

} // namespace

namespace norvasrc_frames {

/**
 * Takes the owner's queue out of the frame loop: it gets no frame until its next request opens it again. Its frames
 * go to `dropped`, counted as leaving, for the caller to drop once it has given the mutex back. Mutex held.
 */
void takeQueue(GstNorvasrc *src, guintptr key, ShotQueue &dropped) {
    auto queue = src->state->shot_queues.find(key);
    if (queue == src->state->shot_queues.end())
        return;
    dropped.swap(queue->second);
    src->state->shot_queues.erase(queue);
    gst_norvasrc_frames_leaving(src, dropped);
}

} // namespace norvasrc_frames

void gst_norvasrc_own_pad_releasing(GstNorvasrc *src) {
    g_atomic_int_set(&src->state->released, 1);
    gst_norvasrc_wake_waiters(src);
}

void gst_norvasrc_set_own_pad_released(GstNorvasrc *src, gboolean released) {
    g_atomic_int_set(&src->state->released, released ? 1 : 0);
    gst_norvasrc_wake_waiters(src);
    if (!released)
        return;
    // The pad's frames stop: its queue goes, and what its branch keeps holds no capture buffer of the proxies.
    const Owner owner(src, nullptr);
    ShotQueue dropped;
    gst_norvasrc_lock_mutex(src);
    gst_norvasrc_forget_ask(src, owner.key);
    forgetOwner(src->state, owner.key, dropped);
    gst_norvasrc_frames_leaving(src, dropped);
    detachOwnerMemories(src, owner.key);
    gst_norvasrc_unlock_mutex(src);
    gst_norvasrc_drop_frames(src, dropped);
    reportUnreplaced(src);
}

void gst_norvasrc_let_go_of_branch(GstNorvasrc *src, gpointer ownerObject) {
    NorvasrcState *state = src->state;
    const Owner owner(src, ownerObject);
    gst_norvasrc_lock_mutex(src);
    detachOwnerMemories(src, owner.key);
    const bool waited = state->release_waiters > 0;
    gst_norvasrc_unlock_mutex(src); // the frames no one else holds go back to the cameras now
    if (waited)
        g_cond_broadcast(&state->shot_released);
    reportUnreplaced(src);
}

void gst_norvasrc_branch_ended(GstNorvasrc *src, gpointer ownerObject) {
    NorvasrcState *state = src->state;
    const Owner owner(src, ownerObject);
    ShotQueue dropped;
    gst_norvasrc_lock_mutex(src);
    // The pad pushes no more until its element starts again (a flush, a restart), whose next request opens its queue
    // again: the frames queued for it meanwhile would only hold capture buffers the other branches need.
    takeQueue(src, owner.key, dropped);
    detachOwnerMemories(src, owner.key);
    const bool waited = state->release_waiters > 0;
    gst_norvasrc_unlock_mutex(src);
    gst_norvasrc_drop_frames(src, dropped);
    if (waited)
        g_cond_broadcast(&state->shot_released);
    reportUnreplaced(src);
}

void gst_norvasrc_frames_leaving(GstNorvasrc *src, const ShotQueue &frames) {
    for (const ShotHandle &shot : frames)
        src->state->leaving.push_back(reinterpret_cast<guintptr>(shot.get()));
}

void gst_norvasrc_drop_frames(GstNorvasrc *src, ShotQueue &frames) {
    if (frames.empty())
        return;
    NorvasrcState *state = src->state;
    std::vector<guintptr> ids;
    ids.reserve(frames.size());
    for (const ShotHandle &shot : frames)
        ids.push_back(reinterpret_cast<guintptr>(shot.get()));
    // The frames no one else holds go back to the cameras now, or to the pool's pending list (counted there) when
    // the context lock is taken; either way they no longer need counting as leaving.
    frames.clear();
    gst_norvasrc_lock_mutex(src);
    for (guintptr id : ids) {
        auto it = std::find(state->leaving.begin(), state->leaving.end(), id);
        if (it != state->leaving.end())
            state->leaving.erase(it);
    }
    const bool waited = state->release_waiters > 0;
    gst_norvasrc_unlock_mutex(src);
    if (waited)
        g_cond_broadcast(&state->shot_released);
}

gboolean gst_norvasrc_own_pad_released(GstNorvasrc *src) { return g_atomic_int_get(&src->state->released) != 0; }

void gst_norvasrc_keep_next_frame(GstNorvasrc *src) { g_atomic_int_set(&src->state->keep_next, 1); }

void gst_norvasrc_open_queue(GstNorvasrc *src, gpointer ownerObject) {
    const Owner owner(src, ownerObject);
    GST_OBJECT_LOCK(src);
    const bool running = src->state->shot_counter > 0;
    GST_OBJECT_UNLOCK(src);
    // A pad added to a running capture takes frames from its first request on: a backlog gathered while it comes
    // up would only cost the other pads capture buffers.
    if (running)
        return;
    NorvasrcState *state = src->state;
    gst_norvasrc_lock_mutex(src);
    state->shot_queues[owner.key]; // an empty queue, or the one the owner has
    if (std::find(state->unnegotiated.begin(), state->unnegotiated.end(), owner.key) == state->unnegotiated.end())
        state->unnegotiated.push_back(owner.key);
    gst_norvasrc_unlock_mutex(src);
}

gboolean gst_norvasrc_start_capture(GstNorvasrc *src, gpointer ownerObject) {
    NorvasrcState *state = src->state;
    const Owner owner(src, ownerObject);
    // Under the mutex: of two owners starting at once, one makes what the capture needs and the other's streaming
    // thread finds it made; a start waits for the last owner's stop, which would release it.
    gst_norvasrc_lock_mutex(src);
    while (state->capture_stopping)
        waitCounted(&state->queue_filled, src, state->queue_waiters, g_get_monotonic_time() + kWaitUs);
    if (std::find(state->started.begin(), state->started.end(), owner.key) == state->started.end()) {
        state->started.push_back(owner.key);
        // The owner uses no output until it negotiates in this start: what it negotiated before its last stop (in
        // an earlier capture, perhaps of an earlier life) says nothing of the outputs now.
        GST_OBJECT_LOCK(owner.object);
        gst_norva_video_info_init(&owner.id->vinfo);
        GST_OBJECT_UNLOCK(owner.object);
    }
    if (state->allocator != nullptr) {
        gst_norvasrc_unlock_mutex(src);
        return TRUE;
    }
    GST_OBJECT_LOCK(src);
    const bool dmabuf = state->props.use_dmabuf && !state->props.use_mapped_dmabuf;
    GST_OBJECT_UNLOCK(src);
    state->allocator = dmabuf ? gst_dmabuf_allocator_new() : gst_norvabuf_allocator_new();
    if (state->allocator == nullptr) {
        state->started.erase(std::find(state->started.begin(), state->started.end(), owner.key));
        state->fed.erase(std::remove(state->fed.begin(), state->fed.end(), owner.key), state->fed.end());
        gst_norvasrc_unlock_mutex(src);
        GST_ERROR_OBJECT(src, "Failed to create allocator");
        return FALSE;
    }
    const std::string notShared = gst_norvasrc_open_sensor_params(src);
    GST_OBJECT_LOCK(src);
    state->shot_counter = 0;
    state->frame_previous_ns = 0; // a new capture: its first frame follows none
    state->start_failure_posted.clear();
    GST_OBJECT_UNLOCK(src);
    // The causes posted count from the capture's start, whichever pad starts it: a proxy's pad may start, and fail,
    // before the element's own pad starts.
    g_atomic_int_set(&state->cause_posted, 0);
    state->fetching = 0;
    gst_norvasrc_unlock_mutex(src);
    if (!notShared.empty())
        gst_norvasrc_warn_sensor_params(src, notShared);
    return TRUE;
}

NorvasrcCaptureCall::NorvasrcCaptureCall() {
    g_captureCalls.fetch_add(1);
    ++t_captureCalls;
}

NorvasrcCaptureCall::~NorvasrcCaptureCall() {
    --t_captureCalls;
    g_captureCalls.fetch_sub(1);
}

bool NorvasrcCaptureCall::exiting() const { return g_exiting.load() != 0; }

void gst_norvasrc_track(GstNorvasrc *src, gboolean live) {
    std::lock_guard<std::mutex> guard(liveLock());
    std::vector<GstNorvasrc *> &elements = liveElements();
    if (live)
        elements.push_back(src);
    else
        elements.erase(std::remove(elements.begin(), elements.end(), src), elements.end());
}

namespace {

/**
 * The capture's own stop, by the last owner (which set capture_stopping): downstream gives its buffers back (with
 * "wait-release"), what it keeps is detached, the contexts stop capturing and free their outputs, and the allocator
 * goes. Mutex not held.
 */
gboolean stopCapture(GstNorvasrc *src) {
    NorvasrcState *state = src->state;
    GST_OBJECT_LOCK(src);
    const gboolean waitRelease = state->props.wait_release;
    GST_OBJECT_UNLOCK(src);
    if (waitRelease) {
        // Downstream gives every buffer back first, within the same bound as every other wait.
        gst_norvasrc_lock_mutex(src);
        const gint64 deadline = g_get_monotonic_time() + kWaitUs;
        while (heldMemories(state) > 0) {
            if (!waitCounted(&state->shot_released, src, state->release_waiters, deadline) && heldMemories(state) > 0) {
                GST_WARNING_OBJECT(src, "%u buffers still held downstream at stop",
                                   static_cast<guint>(heldMemories(state)));
                break;
            }
        }
        gst_norvasrc_unlock_mutex(src);
    }
    // What downstream still holds (a sink keeping its last sample) keeps its frames but no capture buffer: the
    // next capture starts with every buffer, and the contexts need not wait for those memories to go.
    gst_norvasrc_lock_mutex(src);
    detachOwnerMemories(src, 0);
    gst_norvasrc_unlock_mutex(src);
    reportUnreplaced(src);

    GST_DEBUG_OBJECT(src, "gst_norvasrc_stop_capture");
    bool heldSlave = false;
    {
        std::lock_guard<std::mutex> guard(state->pool.lock);
        heldSlave = state->pool.liveSlave > 0;
    }
    gst_norvasrc_lock_contexts(src);
    gboolean result = gst_norvasrc_stop_capture_unlocked(src);
    // The outputs go off and their capture buffers with them, so that the next start negotiates afresh. A buffer
    // that a frame still shows (one the application keeps mapped) stays readable: its context retires it and frees
    // it once that frame is back, and a slave context with such a frame stays until the contexts go.
    // A camera a device failure left in error refuses every call but its destruction, and so frees no buffer: the
    // stop does not fail for it (the failed stop would keep the pipeline from stopping at all); its buffers go with
    // the context, the slave's now, the main one's when the element goes to NULL.
    const auto inError = [](const TestContext *context) {
        return context->pCamera != nullptr && context->pCamera->state == ISPC::Camera::CAM_ERROR;
    };
    if (result && state->slave_context != nullptr && inError(state->slave_context)) {
        GST_WARNING_OBJECT(src, "The camera of slave context %d is in error: its buffers go with it",
                           state->slave_context->iContext);
        if (!heldSlave) {
            delete state->slave_context;
            state->slave_context = nullptr;
        }
    } else if (result && state->slave_context != nullptr) {
        if (!state->slave_context->freeOutputBuffers()) {
            GST_ERROR_OBJECT(src, "Failed to stop capture for slave context %d", state->slave_context->iContext);
            result = FALSE;
        } else if (!heldSlave) {
            delete state->slave_context;
            state->slave_context = nullptr;
        }
    }
    if (result && state->main_context != nullptr && inError(state->main_context)) {
        GST_WARNING_OBJECT(src, "The camera of main context %d is in error: its buffers go with it",
                           state->main_context->iContext);
    } else if (result && state->main_context != nullptr && !state->main_context->freeOutputBuffers()) {
        GST_ERROR_OBJECT(src, "Failed to stop capture for main context %d", state->main_context->iContext);
        result = FALSE;
    }
    state->shot_counter = 0;
    gst_norvasrc_unlock_contexts(src);
    if (!result)
        GST_ERROR_OBJECT(src, "Failed to stop capture");
    gst_norvasrc_lock_mutex(src);
    GstAllocator *allocator = state->allocator;
    state->allocator = nullptr;
    state->capture_stopping = false;
    g_cond_broadcast(&state->queue_filled); // an owner's start waits for this stop
    gst_norvasrc_unlock_mutex(src);
    if (allocator != nullptr)
        gst_object_unref(allocator);
    // The shared exposure record ends with its writer's capture: no reader takes it from now on, and no later
    // reader finds it.
    gst_norvasrc_release_sensor_params(src);
    return result;
}

} // namespace

gboolean gst_norvasrc_stop_common(GstNorvasrc *src, gpointer ownerObject) {
    NorvasrcState *state = src->state;
    const Owner owner(src, ownerObject);
    GST_DEBUG_OBJECT(src, "stop");
    ShotQueue dropped;
    gst_norvasrc_lock_mutex(src);
    gst_norvasrc_forget_ask(src, owner.key);
    forgetOwner(state, owner.key, dropped);
    const auto startedAt = std::find(state->started.begin(), state->started.end(), owner.key);
    // An owner that is not started in this capture (the element ended the capture it started in, at its own way
    // down to NULL, see gst_norvasrc_end_capture) has nothing of the capture to stop: its stop never reaches the
    // contexts, which may be those of the element's next life by now.
    const bool mine = startedAt != state->started.end();
    if (mine)
        state->started.erase(startedAt);
    state->fed.erase(std::remove(state->fed.begin(), state->fed.end(), owner.key), state->fed.end());
    // An owner started but still waiting for its first frame has no queue yet: it counts all the same.
    const bool others = !mine || !state->shot_queues.empty() || !state->started.empty();
    if (!others)
        state->capture_stopping = true;
    if (others)
        detachOwnerMemories(src, owner.key);
    else if (state->kept_frame)
        dropped.push_back(std::move(state->kept_frame));
    gst_norvasrc_frames_leaving(src, dropped);
    gst_norvasrc_unlock_mutex(src);
    gst_norvasrc_drop_frames(src, dropped); // frames no one else holds go back to the cameras now
    g_cond_broadcast(&state->shot_released);
    reportUnreplaced(src);
    if (others)
        return TRUE; // capture goes on for the other pads

    return stopCapture(src);
}

void gst_norvasrc_end_capture(GstNorvasrc *src) {
    NorvasrcState *state = src->state;
    gst_norvasrc_lock_mutex(src);
    // The owners still started stop on other threads (a pad being released): their stops end first, the last of
    // them stopping the capture, within the same bound as every other wait.
    const gint64 deadline = g_get_monotonic_time() + kWaitUs;
    while ((!state->started.empty() || state->capture_stopping) &&
           waitCounted(&state->queue_filled, src, state->queue_waiters, deadline)) {
    }
    const bool running = !state->started.empty() || state->allocator != nullptr;
    const bool stopping = state->capture_stopping;
    if (running && !stopping) {
        GST_WARNING_OBJECT(src, "%u pads still streaming when the element stops: their capture ends now",
                           static_cast<guint>(state->started.size()));
        state->started.clear();
        state->fed.clear();
        state->capture_stopping = true;
    }
    gst_norvasrc_unlock_mutex(src);
    if (running && !stopping)
        stopCapture(src);
}

void gst_norvasrc_frames_init(GstNorvasrc *src) {
    NorvasrcState *state = src->state;
    state->held_buffers = new HeldBuffers();
    state->utc_caps = gst_caps_new_empty_simple("timestamp/x-unix-utc");
    state->stream_caps = gst_caps_new_empty_simple("timestamp/x-norva-stream");
}

void gst_norvasrc_frames_clear(GstNorvasrc *src) {
    NorvasrcState *state = src->state;
    std::map<guintptr, ShotQueue> queues;
    std::vector<MemoryShot> memories;
    gst_norvasrc_lock_mutex(src);
    queues.swap(state->shot_queues);
    memories.swap(state->memory_shots);
    ShotHandle kept = std::move(state->kept_frame);
    state->unnegotiated.clear();
    state->setup_retries.clear();
    GST_OBJECT_LOCK(src);
    for (auto &entry : state->asks)
        if (entry.second.peer != nullptr)
            gst_caps_unref(entry.second.peer);
    state->asks.clear();
    GST_OBJECT_UNLOCK(src);
    while (!state->layouts.empty())
        forgetLayout(state, state->layouts.begin()->first);
    gst_norvasrc_unlock_mutex(src);
    queues.clear();
    memories.clear();
    kept.reset();
    // Every memory holds the element: none is left to show a buffer taken out of capture.
    for (HeldBuffer &h : state->held_buffers->list) {
        if (h.taken)
            TestContext::releaseBufferMemory(h.buffer);
    }
    delete state->held_buffers;
    state->held_buffers = nullptr;
    // Contexts let go of whose records are gone with the queues went with the last; the others go now.
    EarlierContexts *earlier = nullptr;
    {
        std::lock_guard<std::mutex> guard(state->pool.lock);
        std::swap(earlier, state->pool.earlier);
    }
    gst_norvasrc_destroy_earlier_contexts(earlier);
    gst_caps_replace(&state->utc_caps, nullptr);
    gst_caps_replace(&state->stream_caps, nullptr);
}
