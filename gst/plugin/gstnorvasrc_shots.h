#ifndef GST_NORVASRC_SHOTS_H
#define GST_NORVASRC_SHOTS_H

/*
 * The frames norvasrc has in flight. One capture serves every source pad of the element: the shots of the main
 * and (in norvamultisrc) the slave context of one frame form a CombinedShot, shared through reference-counted
 * handles by the per-pad queues and by the output memories downstream. The last handle dropped gives both shots
 * back to their cameras. Records are pooled, so a steady stream allocates none.
 */

#include <atomic>
#include <condition_variable>
#include <utility>
#include <map>
#include <mutex>
#include <vector>

#include <gst/gst.h>

#include "ispc/Shot.h"

struct _GstNorvasrc;

/** What buffer building needs of one capture buffer, read under the object lock when the frame is acquired. */
struct ShotOutput {
    bool valid = false;
    int fd = -1;            /**< dmabuf descriptor, -1 for a driver buffer */
    guint64 size = 0;       /**< bytes of the whole capture buffer */
    void *mapped = nullptr; /**< the dmabuf mapped into the process, or null */
    CI_BUFFTYPE type = CI_TYPE_NONE;
    QOR_UINT32 id = 0; /**< the driver's identifier of the buffer */
};

/** The frame's outputs in the order encoder, display, data extraction. */
enum ShotOutputIndex { SHOT_OUT_YUV = 0, SHOT_OUT_DISPLAY = 1, SHOT_OUT_BAYER = 2, SHOT_OUT_N = 3 };

/** One captured frame shared by every pad. */
struct CombinedShot {
    ISPC::Shot main;
    ISPC::Shot slave;          /**< meaningful only with hasSlave */
    bool hasSlave = false;     /**< the slave shot was acquired */
    guint64 id = 0;            /**< frame number; the buffers' offset */
    GstClockTime duration = 0; /**< how long the frame lasted (frameLength): its buffers' duration */
    ShotOutput mainOut[SHOT_OUT_N];
    ShotOutput slaveOut[SHOT_OUT_N];
    /* The main context's control results for this frame. */
    gdouble iris = 0.0;
    gfloat focus = 0.0f;
    gfloat brightness = 0.0f;
    /* What the main context's sensor had when the frame began: the frame's own exposure and gain. */
    guint64 exposure = 0; /**< microseconds */
    gdouble gain = 1.0;   /**< linear */
    /** When the frame was ready for the element (CLOCK_MONOTONIC, ns): its end, or the fetch's ask if later. */
    guint64 ready_ns = 0;
    bool cold = false; /**< one of the first frames of a capture's start, made cold: its way to the push is not kept */

    guint generation = 0; /**< the contexts the shots came from (ShotPool::generation) */
    std::atomic<int> refs{0};
    struct _GstNorvasrc *src = nullptr; /**< not a reference: records never outlive their element's contexts */
};

/** Returns the shots of a record to their cameras and the record to the pool; runs on the last handle's drop. */
void norvasrc_shot_free(CombinedShot *shot);

/** A shared handle to a CombinedShot (atomic count; the last drop runs norvasrc_shot_free). */
class ShotHandle {
public:
    ShotHandle() = default;
    explicit ShotHandle(CombinedShot *shot) : shot_(shot) {
        if (shot_ != nullptr)
            shot_->refs.fetch_add(1, std::memory_order_relaxed);
    }
    ShotHandle(const ShotHandle &other) : ShotHandle(other.shot_) {}
    ShotHandle(ShotHandle &&other) noexcept : shot_(other.shot_) { other.shot_ = nullptr; }
    ShotHandle &operator=(ShotHandle other) noexcept {
        std::swap(shot_, other.shot_);
        return *this;
    }
    ~ShotHandle() { reset(); }
    void reset() {
        CombinedShot *shot = shot_;
        shot_ = nullptr;
        if (shot != nullptr && shot->refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
            norvasrc_shot_free(shot);
    }
    CombinedShot *get() const { return shot_; }
    CombinedShot *operator->() const { return shot_; }
    explicit operator bool() const { return shot_ != nullptr; }

private:
    CombinedShot *shot_ = nullptr;
};

/** The frames waiting for one pad, oldest first (a vector: a few entries, no allocation once grown). */
using ShotQueue = std::vector<ShotHandle>;

/** An output memory alive downstream and the frame it shows. */
struct MemoryShot {
    gint64 key;     /**< the address of the memory */
    guintptr owner; /**< the pad's owner it went to */
    /** null once the owner stopped and the memory no longer holds the frame (detached); a memory mapped then keeps
        it until its last mapping goes */
    ShotHandle shot;
    int held = -1; /**< once detached, the dmabuf it shows, kept out of capture for it (HeldBuffers); else -1 */
};

/** Capture buffers that memories of stopped pads still show (gstnorvasrc_frames_internal.h). */
struct HeldBuffers;

/**
 * How a pad hands its frames downstream. A peer that announces GstVideoMeta reads the device's plane layout from
 * it; any other peer reads the format's default layout, which a frame whose layout differs is copied into (rows
 * without the device's padding), into buffers of `pool`, made once at negotiation.
 */
struct OwnerLayout {
    bool meta = true;              /**< the peer reads the video meta */
    GstBufferPool *pool = nullptr; /**< buffers of the default layout (owned); only without meta */
    guint planes = 0;
    gsize offsets[4] = {0, 0, 0, 0}; /**< the default layout */
    gint strides[4] = {0, 0, 0, 0};
    guint rows[4] = {0, 0, 0, 0};
    gsize size = 0; /**< bytes of one frame in the default layout */
};

/** A pad's previous frame times, so that its timestamps never go back. */
struct ChannelTime {
    guint64 utc = 0;
    GstClockTime ts = 0;
    GstClockTime duration = 0; /**< of the previous frame: the next one begins no earlier than its end */
};

class TestContext;

/**
 * The contexts of a capture that the element let go of (back to NULL) while records of theirs were still out (a
 * frame the application keeps mapped holds its capture buffer): they leave the element, which may make new ones at
 * once (the hardware is claimed only when a capture starts), and go when the last of those records is back. One per
 * such release, never per frame.
 */
struct EarlierContexts {
    TestContext *main = nullptr;
    TestContext *slave = nullptr;
    guint generation = 0; /**< the records' ShotPool::generation */
    guint live = 0;       /**< records of that generation still out */
    EarlierContexts *next = nullptr;
};

/** The frame records of an element: those in use are counted; free ones are reused. */
struct ShotPool {
    std::mutex lock;
    std::vector<CombinedShot *> free;
    guint live = 0;                     /**< records of the current contexts that hold shots of their cameras */
    guint liveSlave = 0;                /**< of those, records that hold a slave shot too */
    guint generation = 0;               /**< counts contexts let go of; changed under the context lock and this lock */
    EarlierContexts *earlier = nullptr; /**< contexts let go of that records of theirs still hold */
    bool acquiring = false;             /**< the fetcher waits for the device (a frame) */
    /** The flushing flag of the owner the fetch in progress serves; null between fetches. */
    const gint *fetcherFlushing = nullptr;
    /** Guards `waking` alone and is held through a wake, which takes the device's own lock: never nested with
     * `lock`, which a thread holding the device's lock may take. */
    std::mutex wakeLock;
    /** While the fetcher waits for the device, the connections of the cameras it waits on: a wake reaches their
     * acquire. Set and cleared under the context lock, so the connections outlive every wake made under `wakeLock`. */
    struct CI_CONNECTION *waking[2] = {nullptr, nullptr};
    /** Under the context lock: the main (0) and slave (1) camera have a shot enqueued by a fetch that an unlock
     * ended before its frame came; the next fetch acquires that frame instead of enqueuing another. */
    bool awaited[2] = {false, false};
    /**
     * Enqueues the cameras lack below "preenq-buffers": a fetch that found no capture buffer free took the frame
     * the device had enqueued ahead without enqueuing another, and a start with frames still held downstream
     * enqueued fewer. A fetch enqueues one more while a buffer is spare. Changed under the context lock; the
     * free-buffer rule reads it under the mutex.
     */
    std::atomic<guint> lent{0};
    /** Threads waiting for the context lock: a fetcher waiting for the device gives the lock back to them. */
    guint lockWanted = 0;
    /** Signalled when `lockWanted` falls or an owner is unlocked: a fetcher that gave the lock back goes on. */
    std::condition_variable lockTaken;
    /* The last drop of a record never waits for the context lock, which its holder may keep through a wait for the
     * device: the record goes on `pending` (still live) and the thread that gives the lock back returns it. */
    std::vector<CombinedShot *> pending;
    std::vector<CombinedShot *> draining; /**< work space of that return; used under the context lock */
    ~ShotPool() {
        for (CombinedShot *shot : free)
            delete shot;
    }
};

/** Work space of the free-buffer rule, kept between calls so that it allocates nothing once grown. */
struct FreeBufferScratch {
    std::vector<guintptr> held;
    std::vector<std::vector<guintptr>> queues;
    std::vector<guintptr> distinct;
    bool spare = false; /**< the last free buffer found leaves one more free: a fetch may enqueue one lent */
};

/**
 * Whether one more capture buffer may be enqueued. `held` lists the frames output memories show (repeats
 * allowed); `queues` the frames waiting for each pad in ascending owner order, oldest first; `live` the frames out
 * of the cameras whoever holds them, which the lists may not all show (a thread's own handle). A buffer is free
 * when preenq plus the frames out (the distinct frames held or queued, and never fewer than `live`) stay below
 * alloc. Short only by the frames no list shows, it waits for them (FALSE). Otherwise, if some queued frame is held
 * by no memory, the first such frame in queue order is the victim: *victim names it (the caller drops its first
 * occurrence from every queue) and the result is TRUE. `distinct` is work space.
 */
gboolean norvasrc_free_buffer_rule(guint64 preenq, guint64 alloc, const std::vector<guintptr> &held,
                                   const std::vector<std::vector<guintptr>> &queues, guint64 live,
                                   std::vector<guintptr> &distinct, guintptr *victim);

/** The record shared by element instances, in one or several processes, to share sensor exposure and gain. */
struct SensorParams {
    guint64 exposure; /**< microseconds */
    gdouble gain;     /**< linear */
    /** An exposure and gain a sensor can have reported: a positive exposure that a reader's "exposure-time" holds
        and a finite positive gain (a fresh object holds zeros; a record comes from another process). A reader of the
        record cuts a longer exposure to its low 32 bits; no sensor reports one, and those bits may be 0 or any
        exposure at all, so it is not taken. */
    bool reported() const { return exposure > 0 && exposure <= G_MAXUINT && gain > 0.0 && gain <= G_MAXDOUBLE; }
};

/**
 * The byte past the record on which a writer holds a read lock (an open file description's, F_OFD_SETLK) for as
 * long as it writes the record: a peer that writes it holds the same. Two writers hold it together.
 */
constexpr long kSensorParamsWriterByte = sizeof(SensorParams);

/** The exposures and gains a reader's sensor takes: a record outside them is refused, never programmed. */
struct SensorParamsRange {
    guint64 min_exposure =
        0; /**< microseconds: the least whole rows the sensor reports, which may lie below its least */
    guint64 max_exposure = 0;
    gdouble min_gain = 0.0;
    gdouble max_gain = 0.0;
    bool holds(const SensorParams &p) const {
        return p.exposure >= min_exposure && p.exposure <= max_exposure && p.gain >= min_gain && p.gain <= max_gain;
    }
};

/**
 * A holder of the POSIX shared-memory object "norvasrc_sensor_params". A writer holds a lock on the object (an open
 * file description's lock, which ends with the process however it ends), so that a reader tells a live writer's
 * record from one a writer left when it was killed. The record is read and written through the descriptor (pread,
 * pwrite), never through a mapping: another process may cut the object at any moment, and touching a mapping beyond
 * the object's end would end this one with SIGBUS. Only an object of the process's own user (or root's) is held.
 */
struct SensorParamsShm {
    bool created = false;      /**< this holder created the object */
    bool writer = false;       /**< this holder holds the writer's lock */
    bool wrote = false;        /**< this holder was a writer since it opened the object */
    bool unshared = false;     /**< a reader that found no writer and said so, until a writer holds the record again */
    bool refused = false;      /**< no writer's lock to take: refused once, or the holder released */
    bool took = false;         /**< a reader that took an exposure from the record since its start */
    bool cut_said = false;     /**< the record was found cut (less than a whole record), said once since the start */
    bool range_said = false;   /**< a record outside the sensor's exposures and gains was refused, said once */
    bool foreign_said = false; /**< another user's object at the name was refused, said once since the start */
    int fd = -1;
    /** The whole record; false when the object holds less than a record (cut), or is not open. */
    bool read(SensorParams &out) const;
    /** Writes the whole record; false, writing nothing, when the object holds less than a record, or is not open. */
    bool write(const SensorParams &in);
    /** Gives the writer's lock up and removes the name when this holder created the object or wrote it and no other
     * writer holds it; the descriptor stays open until finalize. */
    void release();
    void finalize();
};

#endif /* GST_NORVASRC_SHOTS_H */
