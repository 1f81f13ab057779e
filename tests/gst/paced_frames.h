#ifndef NORVA_TEST_GST_PACED_FRAMES_H
#define NORVA_TEST_GST_PACED_FRAMES_H

// What the suites that move the simulated platform's paced clock themselves share: the frames the element pushes,
// seen by a probe that can hold the streaming thread on a frame, and the steps of the clock that let no frame go by
// untaken.

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gst/check/gstharness.h>
#include <gst/video/video.h>

#include "platform/sim_capture.h"
#include "platform/sim_isp.h"

#include "gstnorvameta.h"
#include "norvasrc_workspace.h"

namespace norvasrc_test {

/** What the test saw of a frame. */
struct Seen {
    GstClockTime captured = 0; /**< end of the frame on the paced clock */
    GstClockTime duration = 0;
    guint64 offset = 0;
    double luma = 0.0;    /**< mean of the Y plane */
    guint64 exposure = 0; /**< the exposure its meta says it was taken with, microseconds */
};

inline double meanLuma(GstBuffer *buffer, const GstVideoInfo &info) {
    GstVideoFrame frame;
    fail_unless(gst_video_frame_map(&frame, const_cast<GstVideoInfo *>(&info), buffer, GST_MAP_READ));
    const guint8 *y = static_cast<const guint8 *>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
    const gint stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0);
    const guint width = GST_VIDEO_FRAME_WIDTH(&frame), height = GST_VIDEO_FRAME_HEIGHT(&frame);
    double sum = 0.0;
    for (guint r = 0; r < height; r++) {
        for (guint c = 0; c < width; c++)
            sum += y[static_cast<size_t>(r) * stride + c];
    }
    gst_video_frame_unmap(&frame);
    return sum / (static_cast<double>(width) * height);
}

/**
 * The frames the element pushes, seen by a probe on its pad on the streaming thread. Asked to, the probe keeps the
 * thread on the next frame until released: the element then writes nothing to the device, so that a change set
 * meanwhile reaches it at the moment the test chose.
 */
struct Frames {
    GMutex lock;
    GCond changed;
    std::vector<Seen> seen;
    bool holdNext = false, holding = false;

    Frames() {
        g_mutex_init(&lock);
        g_cond_init(&changed);
    }
    ~Frames() {
        g_cond_clear(&changed);
        g_mutex_clear(&lock);
    }
    static GstPadProbeReturn probe(GstPad *pad, GstPadProbeInfo *info, gpointer data) {
        Frames *self = static_cast<Frames *>(data);
        GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
        GstCaps *caps = gst_pad_get_current_caps(pad);
        fail_unless(caps != nullptr);
        GstVideoInfo video;
        fail_unless(gst_video_info_from_caps(&video, caps));
        gst_caps_unref(caps);
        Seen s;
        s.captured = captureTime(buffer);
        s.duration = GST_BUFFER_DURATION(buffer);
        s.offset = GST_BUFFER_OFFSET(buffer);
        s.luma = meanLuma(buffer, video);
        const auto *exposure = reinterpret_cast<const GstNorvaExposureMeta *>(
            gst_buffer_get_meta(buffer, gst_norva_exposure_meta_api_get_type()));
        s.exposure = exposure != nullptr ? exposure->exposure : 0;
        g_mutex_lock(&self->lock);
        self->seen.push_back(s);
        self->holding = self->holdNext;
        self->holdNext = false;
        g_cond_broadcast(&self->changed);
        while (self->holding)
            g_cond_wait(&self->changed, &self->lock);
        g_mutex_unlock(&self->lock);
        return GST_PAD_PROBE_OK;
    }
    size_t count() {
        g_mutex_lock(&lock);
        const size_t n = seen.size();
        g_mutex_unlock(&lock);
        return n;
    }
    /** The probe keeps the streaming thread on the next frame until release(). */
    void holdTheNext() {
        g_mutex_lock(&lock);
        holdNext = true;
        g_mutex_unlock(&lock);
    }
    /** The frame seen last. */
    Seen last() {
        g_mutex_lock(&lock);
        const Seen s = seen.back();
        g_mutex_unlock(&lock);
        return s;
    }
    void release() {
        g_mutex_lock(&lock);
        holding = false;
        g_cond_broadcast(&changed);
        g_mutex_unlock(&lock);
    }
};

/** The element playing into a harness at a small size, its buffers seen by `probe` on its pad. */
inline GstHarness *playProbed(GstElement *src, GstPadProbeCallback probe, gpointer data) {
    GstPad *pad = gst_element_get_static_pad(src, "src");
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, probe, data, nullptr);
    gst_object_unref(pad);
    GstHarness *h = gst_harness_new_with_element(src, nullptr, "src");
    gst_harness_set_sink_caps_str(h, "video/x-raw, format=NV12, width=320, height=180");
    gst_harness_play(h);
    return h;
}

/**
 * How far the paced clock may move now without a frame going by untaken: to the end of the slot under way, once
 * the element has a shot pending for it and waits in the device for its frame (a data-generator frame sent); 0
 * while a slot's frame is due and not yet made. The element takes a frame only when its thread next runs, which on
 * a loaded machine may be long after the clock moved: stepping on past the next slot's end before it has triggered
 * a shot for it would let that frame go by.
 */
inline uint64_t roomToMove(uint64_t step) {
    if (norva_sim::WaitingAcquires() == 0)
        return 0;
    const uint64_t now = norva_sim::PacedClockNow();
    uint64_t room = step;
    std::lock_guard<std::mutex> device(norva_sim::PlatformMutex());
    for (unsigned g = 0; g < CI_N_IMAGERS; g++) {
        const uint64_t end = norva_sim::PacedSlotEndNs(g);
        if (end == 0)
            continue;
        if (end <= now || !norva_sim::GasketCapturesTriggered(g) || norva_sim::GasketProducing(g))
            return 0;
        room = std::min(room, end - now);
    }
    return room;
}

/**
 * Moves the paced clock until the element has pushed `n` frames, in steps of at most `step`, each as far as no frame
 * goes by untaken. The buffers are dropped as they come, but for the newest when `kept` is given: it is kept there
 * (the one kept before is dropped), so that the element has one capture buffer less. Stops early when the element
 * posts an error, whose text it returns (empty when the frames came).
 */
inline std::string runTo(GstHarness *h, GstBus *bus, Frames &frames, size_t n, guint64 step,
                         GstBuffer **kept = nullptr) {
    while (frames.count() < n) {
        while (GstBuffer *buffer = gst_harness_try_pull(h)) {
            if (kept != nullptr)
                std::swap(*kept, buffer);
            if (buffer != nullptr)
                gst_buffer_unref(buffer);
        }
        std::string error = errorText(bus);
        if (!error.empty())
            return error;
        const uint64_t room = roomToMove(step);
        if (room != 0)
            norva_sim::AdvancePacedClock(room);
        g_usleep(200);
    }
    return std::string();
}

} // namespace norvasrc_test

#endif
