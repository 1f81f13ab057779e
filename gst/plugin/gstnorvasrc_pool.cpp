/*
 * norvasrc's frame path: the context lock and the shot pool. The helpers that take and give back the element mutex
 * and the context lock (a fetcher waiting for the device gives the lock back to a thread that asks for it), the
 * frame records and their return to the cameras (never under a lock the returning thread holds: see
 * gstnorvasrc_frames_internal.h), the free-buffer rule, and the wake of every waiter on an unlock.
 */
#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "ci/ci_api.h"
#include "gstnorvasrc.h"
#include "gstnorvasrc_frames_internal.h"
#include "testcontext.h"

#define GST_CAT_DEFAULT gst_norvasrc_debug

using namespace norvasrc_frames;

namespace {

/** The element whose mutex this thread holds (taken through gst_norvasrc_lock_mutex), or null. */
thread_local const GstNorvasrc *t_mutexOf = nullptr;

/** The element whose frame this thread left on the pool's `pending` list while it held the mutex, or null. */
thread_local const GstNorvasrc *t_parkedOf = nullptr;

/**
 * Wakes the fetcher's wait for the device, if it waits (or is about to: the wake is counted). No pool lock held:
 * the wake takes the device's lock.
 */
void wakeAcquire(ShotPool &pool) {
    std::lock_guard<std::mutex> guard(pool.wakeLock);
    for (CI_CONNECTION *connection : pool.waking) {
        if (connection != nullptr)
            CI_DriverWake(connection);
    }
}

} // namespace

namespace norvasrc_frames {

/**
 * Takes the context lock. The fetcher holds it through its wait for the device, which lasts as long as a frame
 * (seconds, or for ever at a slow paced rate): a thread that finds the lock taken asks it back, and the fetcher gives
 * it back and waits for its frame again once this thread has it.
 */
void lockContext(GstNorvasrc *src, NORVASRC_LOCK_SITE_DEFINED) {
    const NorvasrcLockSite site{file, line, func};
    NorvasrcState *state = src->state;
    norvasrc_lock_check(&state->context_lock, NorvasrcLockRank::Context, site);
    if (!g_mutex_trylock(&state->context_lock)) {
        {
            std::lock_guard<std::mutex> guard(state->pool.lock);
            state->pool.lockWanted++;
        }
        // Counted first: a fetcher that publishes its connections after this wake sees the count before it waits.
        wakeAcquire(state->pool);
        g_mutex_lock(&state->context_lock);
        {
            std::lock_guard<std::mutex> guard(state->pool.lock);
            state->pool.lockWanted--;
        }
        state->pool.lockTaken.notify_all();
    }
    norvasrc_lock_taken(&state->context_lock, NorvasrcLockRank::Context, site);
}

} // namespace norvasrc_frames

namespace {

/** Takes the context lock if it is free; never waits. */
bool tryLockContext(GstNorvasrc *src, NORVASRC_LOCK_SITE_PARAMS) {
    if (!g_mutex_trylock(&src->state->context_lock))
        return false;
    norvasrc_lock_taken(&src->state->context_lock, NorvasrcLockRank::Context, NorvasrcLockSite{file, line, func});
    return true;
}

} // namespace

namespace norvasrc_frames {

/**
 * Waits on `cond` with the mutex, counted in `waiters`; TRUE when woken before the deadline. A frame this thread
 * dropped under the mutex goes back to the cameras first, with the mutex given back meanwhile: the caller checks
 * its condition again as after any wake-up.
 */
gboolean waitCounted(GCond *cond, GstNorvasrc *src, gint &waiters, gint64 deadline) {
    if (t_parkedOf == src) {
        gst_norvasrc_unlock_mutex(src);
        gst_norvasrc_lock_mutex(src);
        return TRUE;
    }
    ++waiters;
    const gboolean woken = g_cond_wait_until(cond, &src->state->mutex, deadline);
    --waiters;
    return woken;
}

/** A record for a new frame: reused from the pool, counted as live until it is freed. */
CombinedShot *takeRecord(GstNorvasrc *src) {
    ShotPool &pool = src->state->pool;
    std::lock_guard<std::mutex> guard(pool.lock);
    CombinedShot *shot = nullptr;
    if (!pool.free.empty()) {
        shot = pool.free.back();
        pool.free.pop_back();
    } else {
        shot = new CombinedShot();
    }
    ++pool.live;
    shot->main.clear();
    shot->slave.clear();
    shot->hasSlave = false;
    shot->id = 0;
    for (guint i = 0; i < SHOT_OUT_N; ++i)
        shot->mainOut[i] = shot->slaveOut[i] = ShotOutput();
    shot->iris = 0.0;
    shot->focus = shot->brightness = 0.0f;
    shot->refs.store(0, std::memory_order_relaxed);
    shot->src = src;
    shot->generation = pool.generation;
    return shot;
}

} // namespace norvasrc_frames

namespace {

/** The contexts let go of that records of generation `generation` hold, or null; pool lock held. */
EarlierContexts *earlierOf(ShotPool &pool, guint generation) {
    EarlierContexts *e = pool.earlier;
    while (e != nullptr && e->generation != generation)
        e = e->next;
    return e;
}

/**
 * Puts a record back in the pool and counts it with the contexts it came from; pool lock held. When it was the last
 * record of contexts the element let go of, those are taken off the pool's list and put on `*done`, which the
 * caller destroys once it holds no lock of the element (gst_norvasrc_destroy_earlier_contexts).
 */
void putBack(ShotPool &pool, CombinedShot *shot, EarlierContexts **done) {
    pool.free.push_back(shot);
    if (shot->generation == pool.generation) {
        --pool.live;
        if (shot->hasSlave)
            --pool.liveSlave;
        return;
    }
    // A record of contexts destroyed at once (forced) is counted nowhere.
    for (EarlierContexts **link = &pool.earlier; *link != nullptr; link = &(*link)->next) {
        EarlierContexts *e = *link;
        if (e->generation != shot->generation)
            continue;
        if (--e->live == 0) {
            *link = e->next;
            e->next = *done;
            *done = e;
        }
        return;
    }
}

} // namespace

namespace norvasrc_frames {

/** Gives a record back to the pool; the last of contexts the element let go of destroys them. */
void returnRecord(GstNorvasrc *src, CombinedShot *shot) {
    ShotPool &pool = src->state->pool;
    EarlierContexts *done = nullptr;
    {
        std::lock_guard<std::mutex> guard(pool.lock);
        putBack(pool, shot, &done);
    }
    gst_norvasrc_destroy_earlier_contexts(done);
}

} // namespace norvasrc_frames

namespace {

/**
 * Gives the shots of a record back to their cameras: the element's, or those of the contexts it let go of that the
 * record came from (which stay until this record is counted back); context lock held.
 */
void releaseToCameras(GstNorvasrc *src, CombinedShot *shot) {
    NorvasrcState *state = src->state;
    TestContext *main = nullptr;
    TestContext *slave = nullptr;
    if (shot->generation == state->pool.generation) {
        main = state->main_context;
        slave = state->slave_context;
    } else {
        std::lock_guard<std::mutex> guard(state->pool.lock);
        const EarlierContexts *earlier = earlierOf(state->pool, shot->generation);
        // Shots of contexts destroyed meanwhile (forced) went with their cameras.
        if (earlier == nullptr)
            return;
        main = earlier->main;
        slave = earlier->slave;
    }
    if (main != nullptr && main->pCamera != nullptr) {
        if (main->pCamera->releaseShot(shot->main) != QOR_RES_OK) {
            GST_ERROR_OBJECT(src, "Failed to release shot of main context");
        } else {
            main->freeRetiredBuffers();
            takeHeldBuffers(src, main, shot->mainOut);
        }
    }
    if (shot->hasSlave && slave != nullptr && slave->pCamera != nullptr) {
        if (slave->pCamera->releaseShot(shot->slave) != QOR_RES_OK) {
            GST_ERROR_OBJECT(src, "Failed to release shot of slave context");
        } else {
            slave->freeRetiredBuffers();
            takeHeldBuffers(src, slave, shot->slaveOut);
        }
    }
}

/**
 * Gives back the records whose last drop found the context lock taken: their shots to the cameras, the records to
 * the pool. Context lock held. TRUE when there were any; `*done` gains the contexts let go of whose last record
 * went, which the caller destroys once it has let the lock go.
 */
bool returnPending(GstNorvasrc *src, EarlierContexts **done) {
    ShotPool &pool = src->state->pool;
    {
        std::lock_guard<std::mutex> guard(pool.lock);
        if (pool.pending.empty())
            return false;
        pool.draining.swap(pool.pending); // `draining` is used under the context lock only
    }
    for (CombinedShot *shot : pool.draining)
        releaseToCameras(src, shot);
    {
        std::lock_guard<std::mutex> guard(pool.lock);
        for (CombinedShot *shot : pool.draining)
            putBack(pool, shot, done);
    }
    pool.draining.clear();
    return true;
}

} // namespace

namespace norvasrc_frames {

bool hasPending(ShotPool &pool) {
    std::lock_guard<std::mutex> guard(pool.lock);
    return !pool.pending.empty();
}

} // namespace norvasrc_frames

namespace {

/**
 * Capture buffers came back: wakes the fetcher if it waits for one. The mutex orders this with the fetcher's check
 * and wait; a thread that holds it already (one that gave the context lock back under it) cannot be between them.
 */
void wakeReleaseWaiter(GstNorvasrc *src) {
    NorvasrcState *state = src->state;
    if (t_mutexOf == src) {
        if (state->release_waiters > 0)
            g_cond_broadcast(&state->shot_released);
        return;
    }
    gst_norvasrc_lock_mutex(src);
    const bool waited = state->release_waiters > 0;
    gst_norvasrc_unlock_mutex(src);
    if (waited)
        g_cond_broadcast(&state->shot_released);
}

} // namespace

namespace norvasrc_frames {

/**
 * Lets the context lock go, after returning the records left to its holder; a record left once the lock was free
 * again is returned here too, unless another thread took the lock meanwhile (which then returns it).
 */
void unlockContext(GstNorvasrc *src) {
    NorvasrcState *state = src->state;
    do {
        EarlierContexts *done = nullptr;
        const bool returned = returnPending(src, &done);
        norvasrc_lock_given_back(&state->context_lock);
        g_mutex_unlock(&state->context_lock);
        gst_norvasrc_destroy_earlier_contexts(done);
        if (returned)
            wakeReleaseWaiter(src);
    } while (hasPending(state->pool) && tryLockContext(src));
}

} // namespace norvasrc_frames

void gst_norvasrc_lock_mutex(GstNorvasrc *src, NORVASRC_LOCK_SITE_DEFINED) {
    const NorvasrcLockSite site{file, line, func};
    norvasrc_lock_check(&src->state->mutex, NorvasrcLockRank::Mutex, site);
    g_mutex_lock(&src->state->mutex);
    norvasrc_lock_taken(&src->state->mutex, NorvasrcLockRank::Mutex, site);
    t_mutexOf = src;
}

void gst_norvasrc_unlock_mutex(GstNorvasrc *src) {
    const bool parked = t_parkedOf == src;
    t_parkedOf = nullptr;
    t_mutexOf = nullptr;
    norvasrc_lock_given_back(&src->state->mutex);
    g_mutex_unlock(&src->state->mutex);
    // The frames this thread dropped under the mutex go back now, unless the holder of the context lock returns them.
    if (parked && tryLockContext(src))
        unlockContext(src);
}

void gst_norvasrc_lock_contexts(GstNorvasrc *src, NORVASRC_LOCK_SITE_DEFINED) {
    lockContext(src, file, line, func);
    GST_OBJECT_LOCK(src);
}

void gst_norvasrc_unlock_contexts(GstNorvasrc *src) {
    GST_OBJECT_UNLOCK(src);
    unlockContext(src);
}

void gst_norvasrc_unlock_context(GstNorvasrc *src) { unlockContext(src); }

void norvasrc_shot_free(CombinedShot *shot) {
    const NorvasrcCaptureCall call;
    if (call.exiting())
        return; // the process ends: the cameras keep the frame
    GstNorvasrc *src = shot->src;
    NorvasrcState *state = src->state;
    GST_DEBUG_OBJECT(src, "Freeing shot %p", static_cast<void *>(shot));
    // The holder of the context lock may wait for the device meanwhile (the fetcher for a frame or a trigger, a
    // negotiation restarting capture, an image being saved): the record waits, still live, for whichever thread
    // lets the lock go. Returning it takes the context lock, and wakes the fetcher under the mutex: a thread that
    // holds the mutex leaves it there and returns it once it gives the mutex back (gst_norvasrc_unlock_mutex).
    {
        std::lock_guard<std::mutex> guard(state->pool.lock);
        state->pool.pending.push_back(shot);
    }
    if (t_mutexOf == src)
        t_parkedOf = src;
    else if (tryLockContext(src))
        unlockContext(src); // returns this record and any other left waiting
}

gboolean norvasrc_free_buffer_rule(guint64 preenq, guint64 alloc, const std::vector<guintptr> &held,
                                   const std::vector<std::vector<guintptr>> &queues, guint64 live,
                                   std::vector<guintptr> &distinct, guintptr *victim) {
    *victim = 0;
    distinct.assign(held.begin(), held.end());
    for (const auto &queue : queues)
        distinct.insert(distinct.end(), queue.begin(), queue.end());
    std::sort(distinct.begin(), distinct.end());
    const guint64 listed = static_cast<guint64>(std::unique(distinct.begin(), distinct.end()) - distinct.begin());
    // A frame out of the cameras holds its capture buffer whether or not a list shows it: an enqueue finding no
    // buffer would end the stream.
    const guint64 outstanding = MAX(listed, live);
    if (preenq < alloc && outstanding < alloc - preenq) // preenq + outstanding < alloc, without overflow
        return TRUE;
    // Short only by frames no list shows (on their way back to the cameras): wait for them rather than take a frame
    // from a pad that has not had it yet.
    if (preenq < alloc && listed < alloc - preenq)
        return FALSE;
    for (const auto &queue : queues) {
        for (guintptr shot : queue) {
            if (std::find(held.begin(), held.end(), shot) == held.end()) {
                *victim = shot;
                return TRUE;
            }
        }
    }
    return FALSE;
}

gboolean gst_norvasrc_fetch_free_buffer(GstNorvasrc *src) {
    NorvasrcState *state = src->state;
    FreeBufferScratch &scratch = state->scratch;
    scratch.held.clear();
    guint64 live = 0;
    {
        // Only frames of the current contexts hold their capture buffers: a frame of an earlier capture (one the
        // application kept mapped across NULL) holds a buffer of the contexts the element let go of.
        std::lock_guard<std::mutex> guard(state->pool.lock);
        live = state->pool.live;
        const guint generation = state->pool.generation;
        const auto hold = [&](const CombinedShot *shot) {
            if (shot->generation == generation)
                scratch.held.push_back(reinterpret_cast<guintptr>(shot));
        };
        for (const MemoryShot &m : state->memory_shots) {
            if (m.shot)
                hold(m.shot.get());
        }
        if (state->kept_frame)
            hold(state->kept_frame.get());
        // A record freed while the fetcher waited for the device keeps its buffer until given back.
        for (CombinedShot *shot : state->pool.pending)
            hold(shot);
    }
    for (guintptr leaving : state->leaving)
        scratch.held.push_back(leaving);
    if (scratch.queues.size() < state->shot_queues.size())
        scratch.queues.resize(state->shot_queues.size());
    size_t n = 0;
    for (const auto &entry : state->shot_queues) {
        std::vector<guintptr> &ids = scratch.queues[n++];
        ids.clear();
        for (const ShotHandle &shot : entry.second)
            ids.push_back(reinterpret_cast<guintptr>(shot.get()));
    }
    for (size_t i = n; i < scratch.queues.size(); ++i)
        scratch.queues[i].clear();
    GST_OBJECT_LOCK(src);
    const guint64 asked = state->props.preenq_buffers, alloc = state->props.alloc_buffers;
    GST_OBJECT_UNLOCK(src);
    // What the cameras have enqueued ahead: those asked for, less those lent to a fetch that found no buffer free.
    // Counting "preenq-buffers" alone after such a fetch would keep a buffer the cameras no longer hold.
    const guint64 lent = state->pool.lent.load();
    const guint64 preenq = asked > lent ? asked - lent : 0;
    guintptr victim = 0;
    const gboolean free =
        norvasrc_free_buffer_rule(preenq, alloc, scratch.held, scratch.queues, live, scratch.distinct, &victim);
    const guint64 out = MAX(static_cast<guint64>(scratch.distinct.size()), live);
    scratch.spare = free && victim == 0 && lent > 0 && preenq + out + 2 <= alloc;
    if (victim != 0) {
        // The pads that did not take it lose this frame; dropping the handles gives its buffer back.
        for (auto &entry : state->shot_queues) {
            ShotQueue &queue = entry.second;
            auto it = std::find_if(queue.begin(), queue.end(), [victim](const ShotHandle &shot) {
                return reinterpret_cast<guintptr>(shot.get()) == victim;
            });
            if (it != queue.end())
                queue.erase(it);
        }
    }
    return free;
}

void gst_norvasrc_wake_waiters(GstNorvasrc *src) {
    NorvasrcState *state = src->state;
    // The fetch of an owner now flushing (or of any owner at exit) ends first: its wait for the device is woken
    // without the context lock, which the fetcher holds through that wait. Every other lock below is then given
    // back within the work it guards.
    bool fetcherFlushing = false;
    {
        std::lock_guard<std::mutex> guard(state->pool.lock);
        fetcherFlushing = state->pool.fetcherFlushing != nullptr &&
                          (g_atomic_int_get(state->pool.fetcherFlushing) != 0 || g_exiting.load() != 0);
    }
    if (fetcherFlushing)
        wakeAcquire(state->pool);
    state->pool.lockTaken.notify_all(); // a fetcher that gave the context lock back and is unlocked now
    // Under their locks, so that a thread between its check of a flag and its wait cannot miss the wake-up.
    gst_norvasrc_lock_mutex(src);
    g_cond_broadcast(&state->queue_filled);
    g_cond_broadcast(&state->shot_released);
    gst_norvasrc_unlock_mutex(src);
    // Only the fetcher waits for buffers to be allocated; another owner's unlock leaves it (and the lock it may
    // hold through the device's wait) alone.
    if (fetcherFlushing) {
        lockContext(src);
        g_cond_broadcast(&state->buffers_allocated);
        unlockContext(src);
    }
}
