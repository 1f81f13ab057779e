/*
 * norvasrc's frame path: buffer wrapping and copies. A frame's buffer for a pad is one memory over the capture
 * buffer, indexed until it goes; the memories of a pad that stops let go of their capture buffers (a copy, or the
 * buffer taken out of capture); a peer that does not read the video meta gets the frame copied into the default
 * layout, and a pad in copy mode a copy in system memory.
 */
#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include <gst/allocators/gstdmabuf.h>
#include <gst/video/video.h>

#include "gstnorvabuf.h"
#include "gstnorvameta.h"
#include "gstnorvasrc.h"
#include "gstnorvasrc_frames_internal.h"
#include "gstnorvasrc_times.h"
#include "testcontext.h"

#define GST_CAT_DEFAULT gst_norvasrc_debug

using namespace norvasrc_frames;

namespace {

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

} // namespace

namespace norvasrc_frames {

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

} // namespace norvasrc_frames

namespace {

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

} // namespace

namespace norvasrc_frames {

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

} // namespace norvasrc_frames

namespace {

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

} // namespace

namespace norvasrc_frames {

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

} // namespace norvasrc_frames

namespace {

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

} // namespace

namespace norvasrc_frames {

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

} // namespace norvasrc_frames

namespace {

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

} // namespace

namespace norvasrc_frames {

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

} // namespace norvasrc_frames

namespace {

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

} // namespace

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
