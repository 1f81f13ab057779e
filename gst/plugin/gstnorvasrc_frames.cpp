/*
 * norvasrc's frame loop. One capture serves every source pad of the element (its own pad and the pads of the
 * norvaproxysrc elements that call in with themselves as the owner): one streaming thread at a time becomes the
 * fetcher, applies the runtime settings, waits for a free capture buffer, triggers and acquires one frame on every
 * capturing context and appends it to the queue of every owner. Each owner then wraps its next frame, without a
 * copy, into a buffer; the frame goes back to the cameras when no queue and no output memory refers to it.
 *
 * Locks: the mutex (queues, memory index, fetcher flag), then the context lock (every call into a context), then the
 * object lock (properties), each taken through its helper (gst_norvasrc_lock_mutex, lockContext), which records the
 * holder and, in Debug builds, aborts on a lock taken twice or against that order. The fetcher never holds the
 * mutex while it holds either of the others, and waits for the device with the context lock alone. A frame's
 * return (the last drop of its record) runs under no lock it takes: a drop under the mutex leaves the record on the
 * pool's `pending` list until the mutex is given back, and a drop that finds the context lock taken leaves it there
 * for the thread that lets that lock go. Every wait is bounded and is woken by unlock.
 */
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

#include <gst/allocators/gstdmabuf.h>
#include <gst/video/video.h>

#include "ci/ci_api.h"
#include "gstnorvabuf.h"
#include "gstnorvameta.h"
#include "gstnorvaproxysrc.h"
#include "gstnorvasrc.h"
#include "ispc/DGCamera.h"
#include "testcontext.h"

#define GST_CAT_DEFAULT gst_norvasrc_debug

/**
 * The dmabufs that output memories of stopped pads still show. Such a memory is the capture buffer itself, so that
 * buffer leaves the capture once its frame has gone back to the cameras (a new one takes its place) and is freed
 * when the last of those memories goes; until then the device never writes it again. Its own lock is the last one
 * taken: under the context lock by a frame's release, under the mutex by a memory's.
 */
struct HeldBuffer {
    int fd = -1;        /**< the dmabuf the memories show */
    guint users = 0;    /**< memories of stopped pads that show it */
    bool taken = false; /**< out of the capture: `buffer` is the element's to free */
    BufferInfo buffer;
};

/** A capture buffer that could not be replaced: it stays in capture, and a stopped pad's memory may change. */
struct UnreplacedBuffer {
    QOR_UINT32 id;
    int fd;
};

struct HeldBuffers {
    std::mutex lock;
    std::vector<HeldBuffer> list;
    std::atomic<int> waiting{0}; /**< entries not taken yet: a frame's release looks at the list only then */
    /* Buffers that could not be replaced, for a thread without locks to warn about (posting a message may call
       into the application); `unreported` is their number, read without the lock. */
    std::vector<UnreplacedBuffer> unreplaced;
    std::atomic<int> unreported{0};
};

namespace {

constexpr gint64 kWaitUs = 5 * G_TIME_SPAN_SECOND;
/** How long the fetch waits on, once its wait for a buffer ran out, for what a branch found ended at a last look lets
    go of. */
constexpr gint64 kLastLookUs = G_TIME_SPAN_SECOND;

/*
 * Process exit with elements streaming. Static state a capture reaches is never destroyed, so a streaming thread
 * still inside a capture while exit() runs works on live objects. The exit handler, installed once the first frame
 * came, raises g_exiting, wakes every element, and waits, within a bound, until no thread is counted inside a
 * capture call: the streaming threads stop capturing rather than going on while the process ends. These variables
 * are trivially destructible, and the element list is never freed: both stay readable while exit runs.
 */
std::atomic<int> g_exiting{0};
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

void installExitHandler() {
    static std::once_flag once;
    std::call_once(once, [] { std::atexit(quiesceAtExit); });
}

guint64 monotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<guint64>(ts.tv_sec) * 1000000000ull + static_cast<guint64>(ts.tv_nsec);
}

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

/**
 * Takes the context lock. The fetcher holds it through its wait for the device, which lasts as long as a frame
 * (seconds, or for ever at a slow paced rate): a thread that finds the lock taken asks it back, and the fetcher gives
 * it back and waits for its frame again once this thread has it.
 */
void lockContext(GstNorvasrc *src, NORVASRC_LOCK_SITE_PARAMS) {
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

/** Takes the context lock if it is free; never waits. */
bool tryLockContext(GstNorvasrc *src, NORVASRC_LOCK_SITE_PARAMS) {
    if (!g_mutex_trylock(&src->state->context_lock))
        return false;
    norvasrc_lock_taken(&src->state->context_lock, NorvasrcLockRank::Context, NorvasrcLockSite{file, line, func});
    return true;
}

void unlockContext(GstNorvasrc *src);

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

/** What the loop reads of the owner of a pad: the element itself (owner null) or a norvaproxysrc. */
struct Owner {
    guintptr key;
    gint *flushing;
    gint *released; /**< the element's own pad released by norvamultisrc (null for a proxy): it stops as on an unlock */
    GstNorvaVideoId *id;
    GstObject *object;
    gint *dmabufsKnown;
    bool proxy;

    Owner(GstNorvasrc *src, gpointer owner) {
        if (owner != nullptr) {
            GstNorvaProxySrc *p = static_cast<GstNorvaProxySrc *>(owner);
            key = reinterpret_cast<guintptr>(owner);
            flushing = &p->flushing;
            released = nullptr;
            id = &p->video_id;
            object = GST_OBJECT_CAST(p);
            dmabufsKnown = &p->dmabufs_known;
            proxy = true;
        } else {
            key = reinterpret_cast<guintptr>(src);
            flushing = &src->state->flushing;
            released = &src->state->released;
            id = &src->state->video_id;
            object = GST_OBJECT_CAST(src);
            dmabufsKnown = &src->state->dmabufs_known;
            proxy = false;
        }
    }
    bool isFlushing() const {
        return g_atomic_int_get(flushing) != 0 || (released != nullptr && g_atomic_int_get(released) != 0) ||
               g_exiting.load() != 0;
    }
    gint bufMode(GstNorvasrc *src) const {
        if (proxy)
            return g_atomic_int_get(&reinterpret_cast<GstNorvaProxySrc *>(key)->buf_mode);
        return g_atomic_int_get(&src->state->props.buf_mode);
    }
};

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

/** The output of a shot by buffer type, with its snapshot slot; null for types without an output. */
const ISPC::Buffer *outputOf(const ISPC::Shot &shot, CI_BUFFTYPE type, guint *index) {
    switch (type) {
    case CI_TYPE_ENCODER:
        *index = SHOT_OUT_YUV;
        return &shot.YUV;
    case CI_TYPE_DISPLAY:
        *index = SHOT_OUT_DISPLAY;
        return &shot.DISPLAY;
    case CI_TYPE_DATAEXT:
        *index = SHOT_OUT_BAYER;
        return &shot.BAYER;
    default:
        return nullptr;
    }
}

/** Reads what buffer building needs of the shot's capture buffers from its context; context lock held. */
void snapshotOutputs(const TestContext &context, const ISPC::Shot &shot, ShotOutput *outputs) {
    const ISPC::Buffer *buffers[SHOT_OUT_N] = {&shot.YUV, &shot.DISPLAY, &shot.BAYER};
    for (guint i = 0; i < SHOT_OUT_N; ++i) {
        BufferInfo info;
        if (buffers[i]->data == nullptr || !context.getBufferInfo(static_cast<int>(buffers[i]->id), info))
            continue;
        outputs[i].valid = true;
        outputs[i].fd = info.fd;
        outputs[i].size = info.size;
        outputs[i].mapped = info.pMapped;
        outputs[i].type = info.eType;
        outputs[i].id = buffers[i]->id;
    }
}

/**
 * The index key of an output memory: its address, unique while it lives. A descriptor would not do: two pads on
 * one output show the same descriptor, and a number closed with an old buffer may come back with a new one.
 */
gint64 memoryKey(GstMemory *memory) { return static_cast<gint64>(reinterpret_cast<guintptr>(memory)); }

/** What the log names a memory by: the dmabuf descriptor of fd memory, else its address. */
gint64 memoryName(GstMemory *memory) {
    if (gst_is_fd_memory(memory))
        return gst_fd_memory_get_fd(memory);
    return memoryKey(memory);
}

/** A memory of a stopped pad shows the dmabuf `fd`: it stays out of capture until that memory goes; mutex held. */
void holdBuffer(NorvasrcState *state, int fd) {
    HeldBuffers &held = *state->held_buffers;
    std::lock_guard<std::mutex> guard(held.lock);
    for (HeldBuffer &h : held.list) {
        if (h.fd == fd) {
            ++h.users;
            return;
        }
    }
    HeldBuffer h;
    h.fd = fd;
    h.users = 1;
    held.list.push_back(h);
    held.waiting.fetch_add(1, std::memory_order_release);
}

/**
 * A memory that held the dmabuf `fd` went. TRUE when it was the last one and the buffer is out of capture: `freed`
 * then holds it, for the caller to free. Mutex held.
 */
bool letGoOfHeldBuffer(NorvasrcState *state, int fd, BufferInfo &freed) {
    HeldBuffers &held = *state->held_buffers;
    std::lock_guard<std::mutex> guard(held.lock);
    auto it = std::find_if(held.list.begin(), held.list.end(), [fd](const HeldBuffer &h) { return h.fd == fd; });
    if (it == held.list.end() || --it->users > 0)
        return false;
    const bool taken = it->taken;
    if (taken)
        freed = it->buffer;
    else
        held.waiting.fetch_sub(1, std::memory_order_release); // back in use by the capture as it never left it
    held.list.erase(it);
    return taken;
}

/**
 * The frame of `outputs` went back to `context`'s camera: every one of its capture buffers that memories of stopped
 * pads still show leaves the capture now, a new buffer in its place. Context lock held.
 */
void takeHeldBuffers(GstNorvasrc *src, TestContext *context, const ShotOutput *outputs) {
    HeldBuffers &held = *src->state->held_buffers;
    if (context == nullptr || held.waiting.load(std::memory_order_acquire) == 0)
        return;
    std::lock_guard<std::mutex> guard(held.lock);
    for (guint i = 0; i < SHOT_OUT_N; ++i) {
        if (!outputs[i].valid || outputs[i].fd < 0)
            continue;
        auto it = std::find_if(held.list.begin(), held.list.end(),
                               [&](const HeldBuffer &h) { return h.fd == outputs[i].fd && !h.taken; });
        if (it == held.list.end())
            continue;
        held.waiting.fetch_sub(1, std::memory_order_release);
        if (context->replaceBuffer(outputs[i].id, it->buffer)) {
            it->taken = true;
            // The pads learn of the new buffer before they deliver a frame in it.
            g_atomic_int_inc(&src->state->dmabufs_replaced);
            GST_INFO_OBJECT(src, "Capture buffer %u stays with the buffers of a stopped pad; a new one replaces it",
                            outputs[i].id);
        } else {
            // The buffer stays in capture, on which the other pads go on.
            held.unreplaced.push_back(UnreplacedBuffer{outputs[i].id, outputs[i].fd});
            held.unreported.fetch_add(1, std::memory_order_release);
            held.list.erase(it);
        }
    }
}

/** The index entry of the output memory of key `key`, or the index's end; mutex held. */
std::vector<MemoryShot>::iterator findMemoryShot(NorvasrcState *state, gint64 key) {
    return std::find_if(state->memory_shots.begin(), state->memory_shots.end(),
                        [key](const MemoryShot &m) { return m.key == key; });
}

/** The last reference to an output memory went: its frame is given back (the release function of every memory). */
void memoryFreed(GstMemory *memory, gpointer data) {
    const NorvasrcCaptureCall call;
    if (call.exiting())
        return; // the process ends: the frame, and the element it holds, stay as they are
    GstNorvasrc *src = static_cast<GstNorvasrc *>(data);
    NorvasrcState *state = src->state;
    const gint64 key = memoryKey(memory);
    gst_norvasrc_lock_mutex(src);
    auto it = findMemoryShot(state, key);
    const bool found = it != state->memory_shots.end();
    int held = -1;
    if (found) {
        // The last drop of the shot leaves it on the pool's pending list, still counted as held, and it goes back
        // to the camera once the mutex is given back, before anyone learns that a buffer is free.
        held = it->held;
        ShotHandle shot = std::move(it->shot);
        state->memory_shots.erase(it);
        shot.reset();
    }
    BufferInfo freed;
    const bool free = held >= 0 && letGoOfHeldBuffer(state, held, freed);
    const bool waited = state->release_waiters > 0;
    // A frame let go of while the fetch waits for a buffer may be the last one a branch took before it ended: the
    // pads waiting for that fetch look whether theirs did.
    const bool lookers = state->short_of_buffers && state->queue_waiters > 0;
    gst_norvasrc_unlock_mutex(src);
    if (free && !TestContext::releaseBufferMemory(freed))
        GST_ERROR_OBJECT(src, "Failed to free the capture buffer of descriptor %d", held);
    if (waited)
        g_cond_broadcast(&state->shot_released);
    if (lookers)
        g_cond_broadcast(&state->queue_filled);
    if (found)
        GST_DEBUG_OBJECT(src, "File descriptor %" G_GINT64_FORMAT " released", memoryName(memory));
    else
        GST_ERROR_OBJECT(src, "File descriptor %" G_GINT64_FORMAT " is absent in the map", memoryName(memory));
    gst_object_unref(src);
}

/**
 * The last mapping of a memory that a stop found mapped went (the detach's function, on the unmapping thread): its
 * frame, kept until now so that the mapping read it unchanged, goes back to the cameras, and with it its capture
 * buffer. The memory shows its copy from now on and holds the element until it goes.
 */
void memoryUnmapped(GstMemory *memory, gpointer data) {
    const NorvasrcCaptureCall call;
    if (call.exiting())
        return; // the process ends: the frame stays with the memory
    GstNorvasrc *src = static_cast<GstNorvasrc *>(data);
    NorvasrcState *state = src->state;
    const gint64 key = memoryKey(memory);
    gst_norvasrc_lock_mutex(src);
    auto it = findMemoryShot(state, key);
    // As in memoryFreed: the last drop waits on the pool's pending list until the mutex is given back.
    if (it != state->memory_shots.end())
        it->shot.reset();
    const bool waited = state->release_waiters > 0;
    gst_norvasrc_unlock_mutex(src);
    if (waited)
        g_cond_broadcast(&state->shot_released);
}

/** Warns of the capture buffers that could not be replaced since the last call; no lock held. */
void reportUnreplaced(GstNorvasrc *src) {
    HeldBuffers &held = *src->state->held_buffers;
    if (held.unreported.load(std::memory_order_acquire) == 0)
        return;
    std::vector<UnreplacedBuffer> buffers;
    {
        std::lock_guard<std::mutex> guard(held.lock);
        buffers.swap(held.unreplaced);
        held.unreported.store(0, std::memory_order_release);
    }
    for (const UnreplacedBuffer &b : buffers)
        GST_ELEMENT_WARNING(src, RESOURCE, NO_SPACE_LEFT, ("A released branch's buffer may show later frames."),
                            ("No new capture buffer could take the place of capture buffer %u (dmabuf %d), which a "
                             "released branch still holds: it stays in capture",
                             b.id, b.fd));
}

/** Output memories alive downstream that still hold their frame; mutex held. */
size_t heldMemories(const NorvasrcState *state) {
    return static_cast<size_t>(std::count_if(state->memory_shots.begin(), state->memory_shots.end(),
                                             [](const MemoryShot &m) { return static_cast<bool>(m.shot); }));
}

/**
 * An owner stopped while others stream, or the capture stops (`owner` 0: every owner): the buffers delivered may
 * live on downstream for as long as their branch likes (a sink keeps its last one), but must not hold capture
 * buffers that the other pads or the next capture need. A memory that wraps mapped data is redirected to a copy of
 * its frame; a dmabuf memory is the capture buffer itself, which therefore leaves the capture once its frame is
 * back with the cameras (HeldBuffers). Either way its frame goes back to the cameras, once the caller gives the
 * mutex back; except that a wrapping memory mapped meanwhile keeps its frame, and so its capture buffer, until its
 * last mapping goes (memoryUnmapped): a mapping reads its frame until it is unmapped. Mutex held.
 */
void detachOwnerMemories(GstNorvasrc *src, guintptr owner) {
    for (MemoryShot &m : src->state->memory_shots) {
        if ((owner != 0 && m.owner != owner) || !m.shot)
            continue;
        // The entry exists until the memory's release function removes it under the mutex: the memory is valid.
        GstMemory *memory = reinterpret_cast<GstMemory *>(static_cast<guintptr>(m.key));
        const GstNorvaBufDetach detached = gst_norvabuf_memory_detach(memory, memoryUnmapped, src);
        if (detached == GST_NORVABUF_DETACH_MAPPED)
            continue;
        if (detached == GST_NORVABUF_DETACH_NONE && gst_is_fd_memory(memory)) {
            m.held = gst_fd_memory_get_fd(memory);
            holdBuffer(src->state, m.held);
        }
        m.shot.reset();
    }
}

/** Drops the owner from the pads that capture waits for; mutex held. */
void forgetUnnegotiated(NorvasrcState *state, guintptr key) {
    auto &owners = state->unnegotiated;
    owners.erase(std::remove(owners.begin(), owners.end(), key), owners.end());
}

/** What buffer building reads of the properties, taken once per buffer under the object lock. */
struct BuildSettings {
    guint context;
    gboolean useDmabuf;
    gboolean useMappedDmabuf;
    gboolean addHistogram;
    gboolean doTimestamp;
};

/**
 * Whether a pad other than the one building a buffer of `frame` shows it or will: it waits in another pad's queue, or
 * an output memory alive downstream holds it. Mutex held.
 */
bool shownElsewhere(const NorvasrcState *state, const CombinedShot *frame) {
    for (const MemoryShot &m : state->memory_shots) {
        if (m.shot.get() == frame)
            return true;
    }
    for (const auto &entry : state->shot_queues) {
        for (const ShotHandle &queued : entry.second) {
            if (queued.get() == frame)
                return true;
        }
    }
    return false;
}

/**
 * The memory over a whole capture buffer, by memory kind; null when it cannot be shown. `shared`: other pads show
 * the same frame, so that the memory must not be writable (GStreamer copies it before a write).
 */
GstMemory *wrapOutput(GstNorvasrc *src, const BuildSettings &settings, const ISPC::Buffer &buffer,
                      const ShotOutput &out, gsize size, bool shared) {
    GstAllocator *allocator = src->state->allocator;
    if (allocator == nullptr || size == 0)
        return nullptr;
    if (settings.useDmabuf && !settings.useMappedDmabuf) {
        if (out.fd < 0)
            return nullptr;
        GST_DEBUG_OBJECT(src, "Acquired DMA buffer with info: fd %d, size %" G_GSIZE_FORMAT, out.fd, size);
        GstMemory *memory =
            gst_dmabuf_allocator_alloc_with_flags(allocator, out.fd, size, GST_FD_MEMORY_FLAG_DONT_CLOSE);
        // Every pad of the capture may show this buffer: a writer on one branch works on a copy.
        if (memory != nullptr)
            GST_MINI_OBJECT_FLAG_SET(memory, GST_MEMORY_FLAG_READONLY);
        return memory;
    }
    if (settings.useDmabuf) {
        // A dmabuf that could not be mapped has nothing to show: never a wrap of a null address.
        if (out.mapped == nullptr)
            return nullptr;
        GST_DEBUG_OBJECT(src, "Acquired buffer %p, size %" G_GSIZE_FORMAT, out.mapped, size);
        // Writable while this pad alone shows the frame: a writer on one branch never changes another's frame.
        return gst_norvabuf_allocator_wrap(
            allocator, shared ? GST_MEMORY_FLAG_READONLY : static_cast<GstMemoryFlags>(0), out.mapped, size);
    }
    if (buffer.data == nullptr)
        return nullptr;
    // The capture buffer from its start: the planes' offsets from there go into the video meta.
    GST_DEBUG_OBJECT(src, "Acquired buffer %p, size %" G_GSIZE_FORMAT, static_cast<const void *>(buffer.data), size);
    return gst_norvabuf_allocator_wrap(allocator, GST_MEMORY_FLAG_READONLY, const_cast<QOR_UINT8 *>(buffer.data), size);
}

/** How far a new measure of the offset between the running time and the device's clock may differ from the one in
    use and still be the same offset (both clocks read a few microseconds apart). */
constexpr gint64 kClockOffsetTolerance = 1000000;

/** The longest time the two reads of the device's clock around a read of the running time may lie apart for the
    offset they give to be trusted: a thread kept from its core between the reads (a busy machine) takes longer. */
constexpr guint64 kClockReadSpread = kClockOffsetTolerance / 4;

/** Measures of the offset taken at most for one frame while their reads lie further apart than kClockReadSpread. */
constexpr int kClockReadTries = 4;

/** The running time read between two reads of the device's clock, `spread` ns apart; `offset`, the running time less
    the device's clock at their middle. `run` is GST_CLOCK_TIME_NONE without a clock. */
struct ClockMeasure {
    GstClockTime run = GST_CLOCK_TIME_NONE;
    gint64 offset = 0;
    guint64 spread = G_MAXUINT64;
};

/** The first measure whose reads lie within kClockReadSpread, or the closest of kClockReadTries. */
ClockMeasure measureClockOffset(GstElement *element) {
    ClockMeasure best;
    for (int i = 0; i < kClockReadTries && best.spread > kClockReadSpread; i++) {
        const guint64 before = monotonicNs();
        const GstClockTime run = gst_element_get_current_running_time(element);
        const guint64 after = monotonicNs();
        if (!GST_CLOCK_TIME_IS_VALID(run))
            break;
        if (after - before < best.spread) {
            best.run = run;
            best.spread = after - before;
            best.offset = static_cast<gint64>(run) - static_cast<gint64>(before + best.spread / 2);
        }
    }
    return best;
}

/** How far ahead of the running time frames made on demand may be stamped before the fetch waits for it: a second
    of frames taken faster than a sensor makes them comes at once, those after it at the sensor's rate. */
constexpr GstClockTime kDemandLead = GST_SECOND;

/** Whether a device paced the frame: it says when the frame began (its linked-list time, before its end). */
bool pacedFrame(const ISPC::Shot &shot) {
    const guint64 started = shot.metadata.timestamps.ui64LinkedListSysTime;
    return started != 0 && started < shot.metadata.timestamps.ui64InterruptSysTime;
}

/** Presentation time of a frame on the owner's channel; the channel's history is updated. Mutex held. */
GstClockTime frameTimestamp(GstNorvasrc *src, const Owner &owner, const BuildSettings &settings, const ISPC::Shot &shot,
                            const CombinedShot &frame) {
    NorvasrcState *state = src->state;
    GST_TRACE_OBJECT(src, "gst_norvasrc_update_buffer_time_info");
    const guint64 sys = shot.metadata.timestamps.ui64InterruptSysTime;
    const guint64 utc = shot.metadata.timestamps.ui64InterruptTimeOfDay;
    ChannelTime &previous = state->time_info[owner.key];
    GstClockTime ts = GST_CLOCK_TIME_NONE;
    if (!settings.doTimestamp) {
        const ClockMeasure measure = measureClockOffset(GST_ELEMENT_CAST(src));
        if (GST_CLOCK_TIME_IS_VALID(measure.run)) {
            // The running time of the frame's capture: its time on the device's clock plus the offset between the
            // clocks. A measure that agrees with the offset in use keeps it, so that frames a period apart get
            // timestamps a period apart and a frame's duration ends where the next frame begins; a resume or another
            // clock moves it. Only a measure whose clock reads lay close together moves it: a thread kept from its
            // core between the reads (a busy machine) would otherwise stamp the frames from then on too early, by as
            // long as it waited.
            const gint64 drift = measure.offset - state->clock_offset;
            if (!state->clock_offset_valid || (measure.spread <= kClockReadSpread &&
                                               (drift > kClockOffsetTolerance || drift < -kClockOffsetTolerance))) {
                state->clock_offset = measure.offset;
                state->clock_offset_valid = true;
            }
            const gint64 at = static_cast<gint64>(sys) + state->clock_offset;
            ts = at > 0 ? static_cast<GstClockTime>(at) : 0;
            // A frame begins no earlier than the previous one on the channel ended, as a sensor's next frame never
            // begins before the one in progress ended. Paced, a frame is stamped at its end on the device's clock:
            // one shorter than the frame before it (a shorter exposure) is stamped when that one's length has gone
            // by, later than its end by at most their difference. On demand a frame may be made sooner than a
            // sensor would have made it (an exposure longer than the time between two fetches, a consumer taking
            // frames faster than the sensor's rate): it is stamped when the previous one ended, ahead of the
            // running time if need be; keepDemandLead holds that lead within kDemandLead.
            const GstClockTime ended = previous.ts + previous.duration;
            if (ts < ended)
                ts = ended;
            if (pacedFrame(frame.main))
                state->demand_ended = 0;
            else
                state->demand_ended = MAX(state->demand_ended, ts + frame.duration);
        }
    }
    if (GST_CLOCK_TIME_IS_VALID(ts)) {
        const gint64 tsDiff = static_cast<gint64>(ts - previous.ts);
        const gint64 utcDiff = static_cast<gint64>(utc - previous.utc);
        if (tsDiff < 0 || utcDiff < 0)
            GST_WARNING_OBJECT(
                src,
                "Current timestamp for channel '%s' is less than the previous one, ts_diff = %" G_GINT64_FORMAT
                ", utc_diff = %" G_GINT64_FORMAT,
                GST_OBJECT_NAME(owner.object), tsDiff, utcDiff);
        previous.ts = ts;
        previous.duration = frame.duration;
    }
    previous.utc = utc;
    return ts;
}

/**
 * Builds the owner's buffer of a frame: one memory over the capture buffer of the owner's stream, with video meta,
 * times, reference timestamps and the metadata records. Mutex held. Null after logging why.
 */
GstBuffer *createBuffer(GstNorvasrc *src, const ShotHandle &handle, const Owner &owner, const BuildSettings &settings,
                        const OwnerLayout *&relayout) {
    relayout = nullptr;
    NorvasrcState *state = src->state;
    const CombinedShot &frame = *handle.get();
    const GstNorvaVideoId &id = *owner.id;
    const bool mainSide = id.context == settings.context;
    if (!mainSide && !frame.hasSlave) {
        GST_ERROR_OBJECT(src, "Failed to identify video stream");
        return nullptr;
    }
    const ISPC::Shot &shot = mainSide ? frame.main : frame.slave;
    const pxlFormat pixelFormat = gst_norva_video_format_get_pixel_format(id.vinfo.format);
    const CI_BUFFTYPE type = BufferTypeFromPixelFormat(pixelFormat);
    guint index = 0;
    const ISPC::Buffer *buffer = outputOf(shot, type, &index);
    if (buffer == nullptr) {
        GST_ERROR_OBJECT(src, "Unsupported pixel format");
        return nullptr;
    }
    const GstVideoInfo &info = id.vinfo.info;
    if (buffer->pxlFormat != pixelFormat || buffer->width != static_cast<guint>(info.width) ||
        buffer->height != static_cast<guint>(info.height)) {
        GST_ERROR_OBJECT(src, "Buffer data has unexpected format");
        return nullptr;
    }
    const ShotOutput &out = (mainSide ? frame.mainOut : frame.slaveOut)[index];
    if (!out.valid) {
        GST_ERROR_OBJECT(src, "Failed to get buffer info");
        GST_ERROR_OBJECT(src, "Failed to get GStreamer's buffer");
        return nullptr;
    }
    // Planes as the device laid them out in the capture buffer.
    gsize offsets[GST_VIDEO_MAX_PLANES] = {buffer->offset, 0, 0, 0};
    gint strides[GST_VIDEO_MAX_PLANES] = {buffer->stride, 0, 0, 0};
    guint planes = 1;
    if (type == CI_TYPE_ENCODER) {
        offsets[1] = buffer->offsetCbCr;
        strides[1] = buffer->strideCbCr;
        planes = 2;
    }
    const GstVideoFormat videoFormat = gst_norva_video_format_get_video_format(id.vinfo.format);
    if (videoFormat == GST_VIDEO_FORMAT_UNKNOWN)
        planes = 1;

    // A peer that does not read the video meta gets the format's default layout: the capture buffer itself, cut
    // to one frame, when the device laid the frame out so; else a copy (made by the caller).
    gsize size = static_cast<gsize>(out.size);
    auto layout = state->layouts.find(owner.key);
    if (layout != state->layouts.end() && !layout->second.meta) {
        const OwnerLayout &l = layout->second;
        bool same = l.planes == planes && l.size <= size;
        for (guint p = 0; same && p < planes; ++p)
            same = l.offsets[p] == offsets[p] && l.strides[p] == strides[p];
        if (same)
            size = l.size;
        else
            relayout = &l;
    }

    GST_TRACE_OBJECT(src, "gst_norvasrc_wrap_buffer");
    GstMemory *memory = wrapOutput(src, settings, *buffer, out, size, shownElsewhere(state, &frame));
    if (memory == nullptr) {
        GST_ERROR_OBJECT(src, "Failed to create memory to wrap buffer");
        GST_ERROR_OBJECT(src, "Failed to get GStreamer's buffer");
        return nullptr;
    }
    GstBuffer *result = gst_buffer_new();
    gst_buffer_append_memory(result, memory);
    // A dispose function rather than a weak reference: it allocates nothing per buffer.
    gst_norvabuf_memory_set_release(memory, memoryFreed, gst_object_ref(src));

    if (shot.bFrameError)
        GST_BUFFER_FLAG_SET(result, GST_BUFFER_FLAG_CORRUPTED);

    const GstClockTime ts = frameTimestamp(src, owner, settings, shot, frame);
    gst_buffer_add_reference_timestamp_meta(result, state->utc_caps, shot.metadata.timestamps.ui64InterruptTimeOfDay,
                                            frame.duration);
    gst_buffer_add_reference_timestamp_meta(result, state->stream_caps, shot.metadata.timestamps.ui64InterruptSysTime,
                                            frame.duration);
    GST_BUFFER_PTS(result) = ts;
    GST_BUFFER_DTS(result) = ts;
    GST_BUFFER_DURATION(result) = frame.duration;
    GST_BUFFER_OFFSET(result) = frame.id;
    GST_BUFFER_OFFSET_END(result) = frame.id + 1;

    gst_buffer_add_video_meta_full(result, GST_VIDEO_FRAME_FLAG_NONE, videoFormat, buffer->width, buffer->height,
                                   planes, offsets, strides);

    // Control results of the main context for this very frame, whichever context serves the pad.
    gst_buffer_add_iris_correction_meta(result, frame.iris);
    gst_buffer_add_focus_value_meta(result, frame.focus);
    gst_buffer_add_current_brightness_meta(result, frame.brightness);
    gst_buffer_add_norva_exposure_meta(result, frame.exposure, frame.gain);
    if (settings.addHistogram)
        gst_buffer_add_brightness_hist_meta(result, &shot.metadata.histogramStats);
    GST_TRACE_OBJECT(src, "fvalue=%f", static_cast<double>(frame.focus));
    return result;
}

/**
 * Gives `copy` the times, flags and metadata records of `buffer`, with a video meta of the given planes (the
 * records of brightness do not follow copies into other memory by themselves).
 */
void copyRecords(GstBuffer *copy, GstBuffer *buffer, const GstVideoMeta &video, const gsize *offsets,
                 const gint *strides, const CombinedShot &frame, const ISPC::Shot &shot, gboolean histogram) {
    const GstVideoFrameFlags flags = video.flags;
    const GstVideoFormat format = video.format;
    const guint width = video.width, height = video.height, planes = video.n_planes;
    gsize planeOffsets[GST_VIDEO_MAX_PLANES] = {0, 0, 0, 0};
    gint planeStrides[GST_VIDEO_MAX_PLANES] = {0, 0, 0, 0};
    for (guint p = 0; p < planes && p < GST_VIDEO_MAX_PLANES; ++p) {
        planeOffsets[p] = offsets[p];
        planeStrides[p] = strides[p];
    }
    gst_buffer_copy_into(
        copy, buffer,
        static_cast<GstBufferCopyFlags>(GST_BUFFER_COPY_FLAGS | GST_BUFFER_COPY_TIMESTAMPS | GST_BUFFER_COPY_META), 0,
        static_cast<gsize>(-1));
    GstVideoMeta *copied = gst_buffer_get_video_meta(copy);
    if (copied != nullptr)
        gst_buffer_remove_meta(copy, &copied->meta);
    gst_buffer_add_video_meta_full(copy, flags, format, width, height, planes, planeOffsets, planeStrides);
    if (gst_buffer_get_meta(copy, gst_norva_current_brightness_meta_api_get_type()) == nullptr)
        gst_buffer_add_current_brightness_meta(copy, frame.brightness);
    if (histogram && gst_buffer_get_meta(copy, gst_norva_brightness_hist_meta_api_get_type()) == nullptr)
        gst_buffer_add_brightness_hist_meta(copy, &shot.metadata.histogramStats);
}

/** A copy of a buffer in system memory, with its times, flags and every metadata record. */
GstBuffer *copyBuffer(GstBuffer *buffer, const CombinedShot &frame, const ISPC::Shot &shot, gboolean histogram) {
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ))
        return nullptr;
    GstBuffer *copy = gst_buffer_new_allocate(nullptr, map.size, nullptr);
    if (copy != nullptr) {
        gst_buffer_fill(copy, 0, map.data, map.size);
        GstVideoMeta *video = gst_buffer_get_video_meta(buffer);
        if (video != nullptr) {
            copyRecords(copy, buffer, *video, video->offset, video->stride, frame, shot, histogram);
        } else {
            gst_buffer_copy_into(copy, buffer,
                                 static_cast<GstBufferCopyFlags>(GST_BUFFER_COPY_FLAGS | GST_BUFFER_COPY_TIMESTAMPS |
                                                                 GST_BUFFER_COPY_META),
                                 0, static_cast<gsize>(-1));
        }
    }
    gst_buffer_unmap(buffer, &map);
    return copy;
}

/**
 * The frame of a buffer in the default layout of `layout`, in a buffer of its pool, with the times, flags and
 * records of the buffer and a video meta of that layout; null when it cannot be made.
 */
GstBuffer *copyToLayout(GstBuffer *buffer, const OwnerLayout &layout, const CombinedShot &frame, const ISPC::Shot &shot,
                        gboolean histogram) {
    GstVideoMeta *video = gst_buffer_get_video_meta(buffer);
    GstBuffer *copy = nullptr;
    if (video == nullptr || video->n_planes != layout.planes ||
        gst_buffer_pool_acquire_buffer(layout.pool, &copy, nullptr) != GST_FLOW_OK)
        return nullptr;
    GstMapInfo in, out;
    if (!gst_buffer_map(buffer, &in, GST_MAP_READ)) {
        gst_buffer_unref(copy);
        return nullptr;
    }
    if (!gst_buffer_map(copy, &out, GST_MAP_WRITE)) {
        gst_buffer_unmap(buffer, &in);
        gst_buffer_unref(copy);
        return nullptr;
    }
    bool fits = out.size >= layout.size;
    for (guint p = 0; fits && p < layout.planes; ++p) {
        const gsize row = static_cast<gsize>(MIN(layout.strides[p], video->stride[p]));
        fits = layout.rows[p] == 0 ||
               video->offset[p] + static_cast<gsize>(video->stride[p]) * (layout.rows[p] - 1) + row <= in.size;
        for (guint r = 0; fits && r < layout.rows[p]; ++r)
            std::memcpy(out.data + layout.offsets[p] + static_cast<gsize>(layout.strides[p]) * r,
                        in.data + video->offset[p] + static_cast<gsize>(video->stride[p]) * r, row);
    }
    gst_buffer_unmap(copy, &out);
    gst_buffer_unmap(buffer, &in);
    if (!fits) {
        gst_buffer_unref(copy);
        return nullptr;
    }
    gst_buffer_set_size(copy, static_cast<gssize>(layout.size));
    copyRecords(copy, buffer, *video, layout.offsets, layout.strides, frame, shot, histogram);
    return copy;
}

/** Drops the owner's layout and its pool; mutex held. */
void forgetLayout(NorvasrcState *state, guintptr owner) {
    auto it = state->layouts.find(owner);
    if (it == state->layouts.end())
        return;
    if (it->second.pool != nullptr) {
        gst_buffer_pool_set_active(it->second.pool, FALSE);
        gst_object_unref(it->second.pool);
    }
    state->layouts.erase(it);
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

/** The default layout of a negotiated format: planes, offsets, strides, rows and size. FALSE for none. */
bool defaultLayout(const GstNorvaVideoInfo &vinfo, OwnerLayout &layout) {
    const guint width = static_cast<guint>(vinfo.info.width), height = static_cast<guint>(vinfo.info.height);
    if (width == 0 || height == 0)
        return false;
    const GstVideoFormat format = gst_norva_video_format_get_video_format(vinfo.format);
    if (format != GST_VIDEO_FORMAT_UNKNOWN) {
        GstVideoInfo info;
        if (!gst_video_info_set_format(&info, format, width, height))
            return false;
        layout.planes = GST_VIDEO_INFO_N_PLANES(&info);
        for (guint p = 0; p < layout.planes && p < 4; ++p) {
            layout.offsets[p] = GST_VIDEO_INFO_PLANE_OFFSET(&info, p);
            layout.strides[p] = GST_VIDEO_INFO_PLANE_STRIDE(&info, p);
            for (guint c = 0; c < GST_VIDEO_INFO_N_COMPONENTS(&info); ++c) {
                if (GST_VIDEO_INFO_COMP_PLANE(&info, c) == p)
                    layout.rows[p] = static_cast<guint>(GST_VIDEO_INFO_COMP_HEIGHT(&info, c));
            }
        }
        layout.size = GST_VIDEO_INFO_SIZE(&info);
        return true;
    }
    // Bayer: packed rows (the depth's pixel groups), each rounded up to four bytes as GStreamer's Bayer elements
    // read them.
    PIXELTYPE type = {};
    const pxlFormat pixelFormat = gst_norva_video_format_get_pixel_format(vinfo.format);
    if (PixelTransformBayer(&type, pixelFormat, gst_norva_video_format_get_mosaic(vinfo.format)) != QOR_RES_OK ||
        type.ui8PackedElements == 0)
        return false;
    const guint row = (width + type.ui8PackedElements - 1u) / type.ui8PackedElements * type.ui8PackedStride;
    layout.planes = 1;
    layout.offsets[0] = 0;
    layout.strides[0] = static_cast<gint>(GST_ROUND_UP_4(row));
    layout.rows[0] = height;
    layout.size = static_cast<gsize>(layout.strides[0]) * height;
    return true;
}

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

bool hasPending(ShotPool &pool) {
    std::lock_guard<std::mutex> guard(pool.lock);
    return !pool.pending.empty();
}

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
    const auto enqueues = [&](const TestContext *context, bool &waits) -> guint {
        if (!canEnqueue(context) || count == 0)
            return 0;
        return std::exchange(waits, false) ? count - 1 : count;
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
 * Whether the frame was captured before the element last resumed from PAUSED: not a frame of now, never pushed.
 * Object lock held.
 */
bool olderThanResume(const NorvasrcState *state, const CombinedShot &frame) {
    return frame.main.metadata.timestamps.ui64InterruptSysTime < state->resumed_ns;
}

/** Frames in a row that must keep one period before it becomes the frames' duration. */
constexpr guint kSteadyPeriods = 3;

/** How far two periods of the device's clock may differ and still be one: frame times on a grid repeat exactly. */
constexpr GstClockTime kPeriodTolerance = 1000;

/** Whether two periods differ by more than 1 %: only then does the latency change. */
bool farApart(GstClockTime a, GstClockTime b) { return (a > b ? a - b : b - a) * 100 > b; }

/**
 * Follows the period of the main context's frames. A device that paces its frames says how long each one lasted
 * (its linked-list time is the frame's start, its interrupt time the end): that length is the frame's duration from
 * the first frame on, whatever the rate or the exposure. Otherwise the period is learned from the frames' times: the
 * time since the previous frame over the frames that came meanwhile (the missed ones and this one); a period that
 * holds to the microsecond for kSteadyPeriods frames in a row, as frames on the sensor's clock do (frames made on
 * demand come as the consumer asks, never so regularly), and differs from the duration by more than 1 % becomes the
 * duration. True when the duration moved by more than 1 % (a sensor whose frames last longer than its nominal rate,
 * a device paced slower, a longer exposure): the latency changes with it. Object lock held.
 */
bool frameTimes(NorvasrcState *state, const ISPC::Shot &shot) {
    const guint64 at = shot.metadata.timestamps.ui64InterruptSysTime;
    const guint64 started = shot.metadata.timestamps.ui64LinkedListSysTime;
    const guint64 previous = state->frame_previous_ns;
    state->frame_previous_ns = at;
    const GstClockTime now = state->frame_duration;
    if (started != 0 && started < at) {
        // The period last announced is kept where the learning keeps its candidate: each frame's length moves the
        // duration, the latency moves when the length has gone 1 % from what was announced.
        state->frame_period_repeats = 0;
        state->frame_duration = at - started;
        const GstClockTime announced = state->frame_period_seen != 0 ? state->frame_period_seen : now;
        if (!farApart(state->frame_duration, announced))
            return false;
        state->frame_period_seen = state->frame_duration;
        return true;
    }
    if (previous == 0 || at <= previous)
        return false;
    const guint64 frames = static_cast<guint64>(MAX(shot.iMissedFrames, 0)) + 1;
    const GstClockTime period = (at - previous) / frames;
    const GstClockTime seen = state->frame_period_seen;
    const bool same = seen != 0 && (period > seen ? period - seen : seen - period) <= kPeriodTolerance;
    state->frame_period_repeats = same ? state->frame_period_repeats + 1 : 1;
    state->frame_period_seen = same ? seen : period;
    if (state->frame_period_repeats < kSteadyPeriods || !farApart(seen, now))
        return false;
    state->frame_duration = seen;
    return true;
}

/**
 * How long the frame lasted. A device that paces its frames says so (frameTimes): the period. On demand a sensor's
 * frame lasts the longer of the period and the exposure it was taken with, a sensor reading no frame out before
 * exposing it; a data generator's lasts the period of its caps, its exposure only imitating one within the frame.
 * Object lock held.
 */
GstClockTime frameLength(const NorvasrcState *state, const CombinedShot &frame) {
    const GstClockTime period = state->frame_duration;
    if (pacedFrame(frame.main) || dynamic_cast<const ISPC::DGSensor *>(state->main_context->getSensor()) != nullptr)
        return period;
    return MAX(period, static_cast<GstClockTime>(frame.exposure) * GST_USECOND);
}

/**
 * Keeps the frames' length; true when it has moved more than 1 % from the length last announced: the latency
 * changes with it. A length that wanders about one announced (auto exposure near a long exposure) announces
 * nothing new. Object lock held.
 */
bool lengthMoved(NorvasrcState *state, GstClockTime length) {
    state->frame_length = length;
    if (!farApart(length, state->frame_length_announced))
        return false;
    state->frame_length_announced = length;
    return true;
}

/**
 * The frame slots a restart of the capture lost between the previous frame of this capture and this one, on a device
 * that paces its frames and counted none of them: the time from the previous frame's end to this frame's start, in
 * lengths of this frame, any part of one beyond an eighth counted as a slot (a restart moves the frames' grid by part
 * of a period). 0 on a device that makes frames on demand, whose frames come as they are asked for. Object lock held;
 * before frameTimes moves the previous time.
 */
guint64 slotsLost(const NorvasrcState *state, const ISPC::Shot &shot) {
    const guint64 at = shot.metadata.timestamps.ui64InterruptSysTime;
    const guint64 started = shot.metadata.timestamps.ui64LinkedListSysTime;
    const guint64 previous = state->frame_previous_ns;
    if (previous == 0 || started == 0 || started >= at || started <= previous)
        return 0;
    const guint64 length = at - started;
    const guint64 idle = started - previous;
    if (idle * 8 <= length)
        return 0;
    // ceil(idle / length - 1/8)
    return (idle * 8 - length + length * 8 - 1) / (length * 8);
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

void letBranchPreroll(GstObject *object);

gint64 outputWaitsEnd(GstNorvasrc *src);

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
 * On demand, before the device makes the next frame: the frames are stamped no earlier than the previous one ended
 * (frameTimestamp), ahead of the running time when a consumer takes them faster than a sensor makes them. That lead
 * is held within kDemandLead: past it the fetch waits until the running time has come that near, so that such a
 * consumer gets the frames at the sensor's rate from then on. A syncing sink keeps the lead below one frame itself.
 * The wait is bounded by the lead and by one frame's length, and ends at once on a flush. No lock held.
 */
void keepDemandLead(GstNorvasrc *src, const Owner &owner) {
    NorvasrcState *state = src->state;
    gst_norvasrc_lock_mutex(src);
    const GstClockTime ended = state->demand_ended;
    gst_norvasrc_unlock_mutex(src);
    if (ended == 0)
        return;
    const GstClockTime run = gst_element_get_current_running_time(GST_ELEMENT_CAST(src));
    if (!GST_CLOCK_TIME_IS_VALID(run) || ended <= run + kDemandLead)
        return;
    // One frame at most: the lead grows by a frame at a time (a running time that went back waits a frame a fetch).
    GST_OBJECT_LOCK(src);
    const GstClockTime frame = MAX(state->frame_length, state->frame_duration);
    GST_OBJECT_UNLOCK(src);
    const GstClockTime wait = MIN(ended - run - kDemandLead, frame);
    const gint64 deadline = g_get_monotonic_time() + static_cast<gint64>(wait / GST_USECOND);
    gst_norvasrc_lock_mutex(src);
    while (!owner.isFlushing() && g_get_monotonic_time() < deadline)
        waitCounted(&state->shot_released, src, state->release_waiters, deadline);
    gst_norvasrc_unlock_mutex(src);
}

/**
 * Whether the cameras have a frame enqueued ahead that a fetch may take without enqueuing another: a branch whose
 * sink keeps an older frame than another branch's (it dropped the frames between, as a branch under load does) holds
 * a buffer of its own until its next frame, which at the default buffers leaves none free to enqueue. Waiting for it
 * would stall every branch for good; taking the frame ahead costs the frames the device finds no buffer for until a
 * buffer comes back (a gap in the offsets). Mutex held.
 */
bool aheadToTake(GstNorvasrc *src) {
    GST_OBJECT_LOCK(src);
    const guint asked = src->state->props.preenq_buffers;
    GST_OBJECT_UNLOCK(src);
    return src->state->pool.owed.load() < asked;
}

/** aheadToTake() under the context lock, for a capture start that ran meanwhile. */
bool aheadEnqueued(GstNorvasrc *src) {
    GST_OBJECT_LOCK(src);
    const guint asked = src->state->props.preenq_buffers;
    GST_OBJECT_UNLOCK(src);
    return src->state->pool.owed.load() < asked || src->state->pool.awaited[0];
}

/**
 * The fetcher: runtime settings, a free capture buffer, one frame of every capturing context, exposure sharing,
 * the save request, the restart after an erroneous frame and the read-back of control results. No lock held. A frame
 * captured before the last resume from PAUSED is dropped: GST_FLOW_OK with `result` empty.
 */
GstFlowReturn fetchShot(GstNorvasrc *src, const Owner &owner, ShotHandle &result) {
    NorvasrcState *state = src->state;
    GST_TRACE_OBJECT(src, "gst_norvasrc_get_shot");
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
    keepDemandLead(src, owner);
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
    // Past one frame without a buffer back, the fetch takes the frame enqueued ahead instead (see aheadToTake).
    const gint64 aheadAt = g_get_monotonic_time() + MAX(periods, static_cast<gint64>(1));
    bool takeAhead = false;
    bool warned = false;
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
    while (!gst_norvasrc_fetch_free_buffer(src)) {
        if (owner.isFlushing()) {
            state->short_of_buffers = false;
            gst_norvasrc_unlock_mutex(src);
            return GST_FLOW_FLUSHING;
        }
        if (!warned) {
            GST_WARNING_OBJECT(src, "Waiting for shot to be released");
            warned = true;
            // The frames downstream may be held by sinks waiting for the pipeline to play, which waits for the sink
            // of a branch that has had no frame yet: such a branch lets its sink preroll; or by the sink of a branch
            // that ended, which lets them go (the pads waiting for this fetch look, and so does this one).
            state->short_of_buffers = true;
            g_cond_broadcast(&state->queue_filled);
            if (ownBranchEnded())
                return GST_FLOW_EOS;
            if (neverFed(state, owner.key)) {
                gst_norvasrc_unlock_mutex(src);
                letBranchPreroll(owner.object);
                gst_norvasrc_lock_mutex(src);
            }
            // The mutex was given back while the branch was read: a buffer that came back meanwhile woke no one.
            continue;
        }
        const bool mayTakeAhead = aheadToTake(src);
        if (mayTakeAhead && g_get_monotonic_time() >= aheadAt) {
            takeAhead = true;
            break;
        }
        const gint64 until = mayTakeAhead ? MIN(deadline, aheadAt) : deadline;
        const gboolean woken = waitCounted(&state->shot_released, src, state->release_waiters, until);
        if (woken || gst_norvasrc_fetch_free_buffer(src)) {
            // A buffer came back (the loop takes it) or a frame of some branch went: a branch may have ended
            // meanwhile, its last frame refused after the pads looked.
            if (woken && ownBranchEnded())
                return GST_FLOW_EOS;
            continue;
        }
        if (until < deadline)
            continue; // a frame has passed: the loop takes the frame enqueued ahead
        if (!lastLook) {
            // A branch whose end came just after its pad looked (the frame it refused freed before the refusal
            // reached the pad above it) has been told of no later change: every pad looks once more, and the wait
            // goes on a little while for what that frees.
            lastLook = true;
            GST_INFO_OBJECT(src, "no capture buffer came back: the pads look once more whether their branches ended");
            g_cond_broadcast(&state->queue_filled);
            if (ownBranchEnded())
                return GST_FLOW_EOS;
            deadline = g_get_monotonic_time() + kLastLookUs;
            continue;
        }
        // A branch that waits for an output may hold the pipeline in PAUSED (an element in it waits for a first
        // frame before it passes the gap on), and with it every sink that prerolled on a frame: the buffers come back
        // once that branch is served, or its wait ends the run with its own error.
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
    state->short_of_buffers = false;
    if (takeAhead)
        GST_DEBUG_OBJECT(src, "no capture buffer came back within a frame: taking the frame enqueued ahead");
    // A buffer to spare pays back an enqueue owed; taking the frame ahead owes one.
    guint enqueues = takeAhead ? 0 : state->scratch.spare ? 2 : 1;
    gst_norvasrc_unlock_mutex(src);

    // From here to the frame the fetcher holds the context lock; the object lock only once the frame is there. A
    // thread that asks for the lock meanwhile gets it: the wait for the frame enqueued goes on after it.
    CombinedShot *frame = nullptr;
    for (;;) {
        lockContext(src);
        deadline = g_get_monotonic_time() + kWaitUs;
        while (!buffersAllocated(state)) {
            if (owner.isFlushing()) {
                unlockContext(src);
                return GST_FLOW_FLUSHING;
            }
            if (!g_cond_wait_until(&state->buffers_allocated, &state->context_lock, deadline) &&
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
        if (enqueues == 0 && !aheadEnqueued(src)) {
            // A capture start meanwhile enqueued none ahead (frames held downstream): the fetch begins again.
            unlockContext(src);
            return GST_FLOW_OK;
        }
        const char *failure = nullptr;
        if (!enqueueShots(src, enqueues, &failure)) {
            unlockContext(src);
            return failFrame(src, owner, failure);
        }
        // Counted once per fetch; a pass after an interrupted acquire finds its shot awaited.
        if (enqueues == 0)
            ++state->pool.owed;
        else if (enqueues == 2)
            --state->pool.owed;
        enqueues = 1;
        GST_TRACE_OBJECT(src, "Shot is enqueued. Acquiring shot");
        frame = takeRecord(src);
        GST_TRACE_OBJECT(src, "Shot is created: %p", static_cast<void *>(frame));
        beginAcquire(state);
        const bool acquired = acquireShots(src, owner, frame, &failure);
        endAcquire(state);
        if (acquired)
            break;
        unlockContext(src);
        returnRecord(src, frame);
        if (failure != nullptr)
            return failFrame(src, owner, failure);
        if (owner.isFlushing())
            return GST_FLOW_FLUSHING;
        letLockGo(state, owner);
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
    result = std::move(shot);
    return GST_FLOW_OK;
}

} // namespace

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
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    const guint64 listed = static_cast<guint64>(distinct.size());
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
    // What the cameras have enqueued ahead: those asked for, less those a fetch took without enqueuing another.
    const guint64 owed = state->pool.owed.load();
    const guint64 preenq = asked > owed ? asked - owed : 0;
    guintptr victim = 0;
    const gboolean free =
        norvasrc_free_buffer_rule(preenq, alloc, scratch.held, scratch.queues, live, scratch.distinct, &victim);
    const guint64 out = MAX(static_cast<guint64>(scratch.distinct.size()), live);
    scratch.spare = free && victim == 0 && owed > 0 && preenq + out + 2 <= alloc;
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

GstPadProbeReturn gst_norvasrc_drop_older_than_resume(GstNorvasrc *src, GstPadProbeInfo *info) {
    GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    const GstReferenceTimestampMeta *captured =
        buffer != nullptr ? gst_buffer_get_reference_timestamp_meta(buffer, src->state->stream_caps) : nullptr;
    if (captured == nullptr)
        return GST_PAD_PROBE_OK;
    GST_OBJECT_LOCK(src);
    const guint64 resumed = src->state->resumed_ns;
    GST_OBJECT_UNLOCK(src);
    // No lock of the element held: the pad drops the buffer, and with it the frame goes back.
    return captured->timestamp < resumed ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
}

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
    GstClockTime now = gst_element_get_current_running_time(GST_ELEMENT_CAST(object));
    if (!GST_CLOCK_TIME_IS_VALID(now))
        now = 0;
    if (gst_pad_push_event(pad, segment))
        gst_pad_push_event(pad, gst_event_new_gap(now, GST_CLOCK_TIME_NONE));
    GST_DEBUG_OBJECT(object, "no frame yet: a gap lets the branch preroll");
}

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

} // namespace

GstFlowReturn gst_norvasrc_get_buffer(GstNorvasrc *src, gpointer ownerObject, GstBuffer **buf) {
    NorvasrcState *state = src->state;
    *buf = nullptr;
    const NorvasrcCaptureCall call;
    const Owner owner(src, ownerObject);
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
    bool looked = false; // since this pad's last wait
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
            // while the fetch waits (a frame let go of anywhere, the fetch's last look), and ends. The look gives
            // the mutex back: what the fetch did meanwhile (a frame, or an end that leaves this pad to fetch) is
            // seen before the pad waits.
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
        const bool stale = olderThanResume(state, *shot.get());
        GST_OBJECT_UNLOCK(src);
        if (stale) {
            // Fetched while the pipeline was paused (a fetch the pause did not interrupt), queued since.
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

gboolean gst_norvasrc_decide_layout(GstNorvasrc *src, gpointer ownerObject, GstQuery *query) {
    const Owner owner(src, ownerObject);
    GstCaps *caps = nullptr;
    gst_query_parse_allocation(query, &caps, nullptr);
    OwnerLayout layout;
    layout.meta = gst_query_find_allocation_meta(query, GST_VIDEO_META_API_TYPE, nullptr) != FALSE;
    if (!layout.meta && caps != nullptr) {
        GstObject *object = owner.object;
        GST_OBJECT_LOCK(object);
        const GstNorvaVideoInfo vinfo = owner.id->vinfo;
        GST_OBJECT_UNLOCK(object);
        if (!defaultLayout(vinfo, layout)) {
            layout.meta = true; // nothing to lay out otherwise: the frames go as the device made them
        } else {
            // Buffers for the frames in flight on this pad, made now: the copies allocate nothing per frame.
            GST_OBJECT_LOCK(src);
            const guint buffers = MAX(src->state->props.alloc_buffers, 2u);
            GST_OBJECT_UNLOCK(src);
            layout.pool = gst_buffer_pool_new();
            GstStructure *config = gst_buffer_pool_get_config(layout.pool);
            gst_buffer_pool_config_set_params(config, caps, static_cast<guint>(layout.size), buffers, 0);
            if (!gst_buffer_pool_set_config(layout.pool, config) || !gst_buffer_pool_set_active(layout.pool, TRUE)) {
                gst_object_unref(layout.pool);
                GST_ERROR_OBJECT(src, "Cannot make %u buffers of %" G_GSIZE_FORMAT " bytes for %s", buffers,
                                 layout.size, GST_OBJECT_NAME(owner.object));
                return FALSE;
            }
        }
    }
    GST_DEBUG_OBJECT(src, "%s reads %s", GST_OBJECT_NAME(owner.object),
                     layout.meta ? "the video meta" : "the default layout");
    gst_norvasrc_lock_mutex(src);
    forgetLayout(src->state, owner.key);
    src->state->layouts[owner.key] = layout;
    gst_norvasrc_unlock_mutex(src);
    return TRUE;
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
    if (result && state->slave_context != nullptr) {
        if (!state->slave_context->freeOutputBuffers()) {
            GST_ERROR_OBJECT(src, "Failed to stop capture for slave context %d", state->slave_context->iContext);
            result = FALSE;
        } else if (!heldSlave) {
            delete state->slave_context;
            state->slave_context = nullptr;
        }
    }
    if (result && state->main_context != nullptr && !state->main_context->freeOutputBuffers()) {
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
