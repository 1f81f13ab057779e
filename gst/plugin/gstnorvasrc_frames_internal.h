#ifndef GST_NORVASRC_FRAMES_INTERNAL_H
#define GST_NORVASRC_FRAMES_INTERNAL_H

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
 *
 * The frame path's files, each named for its concern:
 * - gstnorvasrc_pool.cpp: the context lock, the element mutex's helpers, the shot pool (records, their return to
 *   the cameras, the free-buffer rule) and the wake of waiters;
 * - gstnorvasrc_buffers.cpp: buffer wrapping (output memories, held capture buffers, layouts) and copies;
 * - gstnorvasrc_times.cpp (gstnorvasrc_times.h): a frame's times, its length and the wait for the last frame's end;
 * - gstnorvasrc_fetch.cpp: the fetch of a frame for every pad and a pad's buffer (gst_norvasrc_get_buffer);
 * - gstnorvasrc_setups.cpp: deferred setups, a pad waiting for an output, and the waits for negotiation;
 * - gstnorvasrc_capture.cpp: the capture's start and stop, a pad's or branch's leaving it, and process exit.
 *
 * This header is private to those files: what more than one of them uses, in namespace norvasrc_frames.
 */

#include <atomic>
#include <mutex>
#include <vector>

#include <gst/gst.h>

#include "gstnorvaproxysrc.h"
#include "gstnorvasrc.h"
#include "testcontext.h"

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

namespace norvasrc_frames {

/** How long the frame path's waits last at most (a negotiation, a free capture buffer, a stop). */
constexpr gint64 kWaitUs = 5 * G_TIME_SPAN_SECOND;

/* Process exit (gstnorvasrc_capture.cpp). */

/** Raised by the exit handler: every owner counts as flushing from then on. */
extern std::atomic<int> g_exiting;
/** Installs the exit handler, once per process; called once a first frame came. */
void installExitHandler();

/* The context lock and the shot pool (gstnorvasrc_pool.cpp). */

/** Takes the context lock, asking the fetcher to give it back if it waits for the device with it. */
void lockContext(GstNorvasrc *src, NORVASRC_LOCK_SITE_PARAMS);
/** Lets the context lock go, after returning the records left to its holder. */
void unlockContext(GstNorvasrc *src);
/** Waits on `cond` with the mutex, counted in `waiters`; TRUE when woken before the deadline. */
gboolean waitCounted(GCond *cond, GstNorvasrc *src, gint &waiters, gint64 deadline);
/** A record for a new frame: reused from the pool, counted as live until it is freed. */
CombinedShot *takeRecord(GstNorvasrc *src);
/** Gives a record back to the pool; the last of contexts the element let go of destroys them. */
void returnRecord(GstNorvasrc *src, CombinedShot *shot);
/** Whether records wait on the pool's `pending` list for their return to the cameras. */
bool hasPending(ShotPool &pool);

/** What the loop reads of the owner of a pad: the element itself (owner null) or a norvaproxysrc. */
struct Owner {
    guintptr key;
    gint *flushing;
    gint *released; /**< the element's own pad released by norvamultisrc (null for a proxy): it stops as on an unlock */
    GstNorvaVideoId *id;
    GstObject *object;
    gint *dmabufsKnown;
    guint64 *flushedNs;   /**< the end of the owner's pad's last flush (the source's object lock) */
    guint64 *pushReadyNs; /**< when the frame of the buffer its create returned was ready (its streaming thread) */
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
            flushedNs = &p->flushed_ns;
            pushReadyNs = &p->push_ready_ns;
            proxy = true;
        } else {
            key = reinterpret_cast<guintptr>(src);
            flushing = &src->state->flushing;
            released = &src->state->released;
            id = &src->state->video_id;
            object = GST_OBJECT_CAST(src);
            dmabufsKnown = &src->state->dmabufs_known;
            flushedNs = &src->state->flushed_ns;
            pushReadyNs = &src->state->push_ready_ns;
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

/** What buffer building reads of the properties, taken once per buffer under the object lock. */
struct BuildSettings {
    guint context;
    gboolean useDmabuf;
    gboolean useMappedDmabuf;
    gboolean addHistogram;
    gboolean doTimestamp;
};

/* Buffer wrapping and copies (gstnorvasrc_buffers.cpp). */

/** Reads what buffer building needs of the shot's capture buffers from its context; context lock held. */
void snapshotOutputs(const TestContext &context, const ISPC::Shot &shot, ShotOutput *outputs);
/** The index key of an output memory: its address. */
gint64 memoryKey(GstMemory *memory);
/** A frame went back to `context`'s camera: its capture buffers that stopped pads still show leave the capture. */
void takeHeldBuffers(GstNorvasrc *src, TestContext *context, const ShotOutput *outputs);
/** Warns of the capture buffers that could not be replaced since the last call; no lock held. */
void reportUnreplaced(GstNorvasrc *src);
/** Lets the memories of an owner (0: of every owner) that live on downstream go of their capture buffers; mutex held. */
void detachOwnerMemories(GstNorvasrc *src, guintptr owner);
/** Builds the owner's buffer of a frame; `relayout` names the layout to copy it into, if any. Mutex held. */
GstBuffer *createBuffer(GstNorvasrc *src, const ShotHandle &handle, const Owner &owner, const BuildSettings &settings,
                        const OwnerLayout *&relayout);
/** A copy of a buffer in system memory, with its times, flags and every metadata record. */
GstBuffer *copyBuffer(GstBuffer *buffer, const CombinedShot &frame, const ISPC::Shot &shot, gboolean histogram);
/** The frame of a buffer copied into the default layout of `layout`; null when it cannot be made. */
GstBuffer *copyToLayout(GstBuffer *buffer, const OwnerLayout &layout, const CombinedShot &frame, const ISPC::Shot &shot,
                        gboolean histogram);
/** Drops the owner's layout and its pool; mutex held. */
void forgetLayout(NorvasrcState *state, guintptr owner);

/* Deferred setups (gstnorvasrc_setups.cpp). */

/** Drops the owner from the pads that capture waits for; mutex held. */
void forgetUnnegotiated(NorvasrcState *state, guintptr key);
/** When the last wait for an output of a linked pad ends; 0 when no linked pad waits. Mutex held. */
gint64 outputWaitsEnd(GstNorvasrc *src);
/**
 * The base time that carries a frame of `element` into the running time of its pad: the outermost element's whose base
 * time it follows (gstnorvasrc_fetch.cpp). No lock of the element held.
 */
GstClockTime followedBaseTime(GstElement *element);
/** Sends a gap on the pad so that its branch's sink prerolls without a frame; no lock held. */
void letBranchPreroll(GstObject *object);
/** Waits while the pad's setup is deferred, then negotiates again; GST_FLOW_OK once it is set up. No lock held. */
GstFlowReturn retryDeferredSetup(GstNorvasrc *src, const Owner &owner);
/** Takes the capture's last choice of outputs if it changed the pad's caps; no lock held. */
GstFlowReturn takeChoice(GstNorvasrc *src, const Owner &owner);

/* The capture's start and stop (gstnorvasrc_capture.cpp). */

/** Takes the owner's queue out of the frame loop; its frames go to `dropped`, counted as leaving. Mutex held. */
void takeQueue(GstNorvasrc *src, guintptr key, ShotQueue &dropped);

} // namespace norvasrc_frames

#endif /* GST_NORVASRC_FRAMES_INTERNAL_H */
