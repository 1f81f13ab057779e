/*
 * norvasrc's frame path: a frame's times. Its presentation time on a pad, from the device's clock and the offset to
 * the running time; the frames' period and length; the slots a restart of the capture lost; the frames older than
 * the last resume; and the wait before the next frame of a device that says no length of its frames
 * (gstnorvasrc_times.h). What the device says of a frame becomes its times in norvasrc::FrameTimes (frame_times.h).
 */
#include <ctime>

#include "gstnorvasrc.h"
#include "gstnorvasrc_frames_internal.h"
#include "gstnorvasrc_times.h"
#include "ispc/DGCamera.h"
#include "sys/sys_seam.h"
#include "testcontext.h"

#define GST_CAT_DEFAULT gst_norvasrc_debug

using namespace norvasrc_frames;

namespace {

/** The time of the element's clock (the pipeline's) now, or GST_CLOCK_TIME_NONE without a clock. */
GstClockTime clockTime(GstNorvasrc *src) {
    GstClock *clock = gst_element_get_clock(GST_ELEMENT_CAST(src));
    if (clock == nullptr)
        return GST_CLOCK_TIME_NONE;
    const GstClockTime now = gst_clock_get_time(clock);
    gst_object_unref(clock);
    return now;
}

/**
 * Measures the offset between the pipeline's clock and the device's clock when the frame times want it (after a
 * start, a resume or a flush): the pipeline clock's time read between two reads of the device's clock, taken again
 * while the reads lie too far apart. Mutex held.
 */
void measureOffset(GstNorvasrc *src) {
    norvasrc::FrameTimes &times = src->state->frame_times;
    for (int i = 0; i < norvasrc::FrameTimes::kReadTries && times.wantsMeasure(); i++) {
        norvasrc::ClockReading reading;
        reading.deviceBefore = SEAM_DeviceClockNs();
        const GstClockTime run = clockTime(src);
        reading.deviceAfter = SEAM_DeviceClockNs();
        if (!GST_CLOCK_TIME_IS_VALID(run))
            return;
        reading.run = run;
        times.offer(reading);
    }
}

/** Whether the device said how long the frame lasted: when it began (its linked-list time, before its end). */
bool pacedFrame(const ISPC::Shot &shot) { return norvasrc::FrameTimes::saysLength(norvasrc_frames::deviceFrame(shot)); }

} // namespace

namespace norvasrc_frames {

norvasrc::DeviceFrame deviceFrame(const ISPC::Shot &shot) {
    return {shot.metadata.timestamps.ui64LinkedListSysTime, shot.metadata.timestamps.ui64InterruptSysTime};
}

/**
 * Presentation time of a frame on the owner's channel, on the pipeline clock's time: gst_norvasrc_get_buffer carries
 * it into the running time of the owner's pad. The channel's history is updated. Mutex held.
 */
GstClockTime frameTimestamp(GstNorvasrc *src, const Owner &owner, const BuildSettings &settings, const ISPC::Shot &shot,
                            const CombinedShot &frame) {
    NorvasrcState *state = src->state;
    GST_TRACE_OBJECT(src, "gst_norvasrc_update_buffer_time_info");
    const guint64 utc = shot.metadata.timestamps.ui64InterruptTimeOfDay;
    if (g_atomic_int_compare_and_exchange(&state->times_restart, 1, 0)) {
        // No frame before a flush or a resume is the previous one of a frame now.
        state->frame_times.restart();
        state->time_info.clear();
    }
    ChannelTime &previous = state->time_info[owner.key];
    GstClockTime ts = GST_CLOCK_TIME_NONE;
    if (!settings.doTimestamp) {
        // The frame's capture on the device's clock carried onto the pipeline's clock by one offset, measured after a
        // start, a resume or a flush, which a busy machine's late reads never move. Not into the running time here:
        // after a flush of one branch the pipeline's new base time reaches the element of each pad at its own moment.
        // Stamped where the frame began, not at its interrupt time less its age: a long frame's end passes the next's.
        norvasrc::FrameTimes &times = state->frame_times;
        if (times.wantsMeasure())
            measureOffset(src);
        const GstClockTime run = clockTime(src);
        const norvasrc::FrameStamp stamp = times.stamp(
            deviceFrame(shot), frame.duration, GST_CLOCK_TIME_IS_VALID(run) ? run : norvasrc::FrameTimes::kNoTime);
        if (stamp.pts != norvasrc::FrameTimes::kNoTime)
            ts = stamp.pts;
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
 * A frame is captured where it is stamped: at its beginning where the device says how long it lasted, else at its
 * end (a frame made at once). One begun before a play, a resume or a flush and ended after it would be stamped before
 * the running time that starts there: it is not pushed, as one that ended before.
 */
bool capturedBefore(const CombinedShot &frame, guint64 sinceNs) {
    return norvasrc::FrameTimes::capturedBefore(deviceFrame(frame.main), sinceNs);
}

/**
 * Whether the frame was captured before the element last went to PLAYING (its first play after a start too: a frame
 * the device made or began while the pipeline was PAUSED, or on its way to PLAYING): not a frame of now, never pushed,
 * on any pad, whether another pad passed it on before the pause or not. Object lock held.
 */
bool olderThanResume(const NorvasrcState *state, const CombinedShot &frame) {
    return capturedBefore(frame, state->resumed_ns);
}

bool staleOnPad(const NorvasrcState *state, const Owner &owner, const CombinedShot &frame) {
    // A flush is the pad's own: a frame of before it on this pad may be one of now on another.
    return capturedBefore(frame, *owner.flushedNs) || olderThanResume(state, frame);
}

} // namespace norvasrc_frames

namespace {

/** Frames in a row that must keep one period before it becomes the frames' duration. */
constexpr guint kSteadyPeriods = 3;

/** How far two periods of the device's clock may differ and still be one: frame times on a grid repeat exactly. */
constexpr GstClockTime kPeriodTolerance = 1000;

/** Whether two periods differ by more than 1 %: only then does the latency change. */
bool farApart(GstClockTime a, GstClockTime b) { return (a > b ? a - b : b - a) * 100 > b; }

} // namespace

namespace norvasrc_frames {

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

namespace {

/** The frames' real length: a frame never ends before its exposure. Object lock held. */
GstClockTime framePeriod(const NorvasrcState *state) { return MAX(state->frame_length, state->frame_duration); }

/**
 * The way the capacity leaves past a frame's length, less a quarter of a frame: after a sink lets the streaming thread
 * go, the element still takes its own time to enqueue the next capture buffer, which must reach the device before its
 * slot begins. Object lock held.
 */
GstClockTime wayRoom(const NorvasrcState *state) {
    const GstClockTime period = framePeriod(state);
    return latencyCapacity(state) - period - MIN(period / 4, latencyCapacity(state) - period);
}

} // namespace

/**
 * The capture buffers enqueued ahead with the device ("preenq-buffers", at most all but the one a frame on its way
 * holds) cover as many frame slots while a syncing sink holds the streaming thread for a frame: one more slot, and the
 * device would find no buffer. Object lock held.
 */
GstClockTime latencyCapacity(const NorvasrcState *state) {
    const guint64 alloc = MAX(state->props.alloc_buffers, 1u);
    const guint64 ahead = MIN(static_cast<guint64>(state->props.preenq_buffers), alloc - 1);
    return norvasrc::WayToPush::capacity(framePeriod(state), ahead);
}

bool wayNoted(NorvasrcState *state, GstClockTime way) {
    const GstClockTime room = wayRoom(state);
    const bool moved = state->frame_way.note(way, room);
    state->frame_way_announced = state->frame_way.answered(room);
    return moved;
}

void answeredLatency(NorvasrcState *state, GstClockTime *min, GstClockTime *max) {
    state->frame_way_announced = state->frame_way.answered(wayRoom(state));
    *min = framePeriod(state) + state->frame_way_announced;
    *max = latencyCapacity(state);
}

/**
 * The frame slots a restart of the capture lost between the previous frame of this capture and this one, on a device
 * that paces its frames and counted none of them: the time from the previous frame's end to this frame's start, in
 * lengths of this frame, any part of one beyond an eighth counted as a slot (a restart moves the frames' grid by part
 * of a period). 0 on a device that makes frames on demand (the simulated one without a paced rate), whose frames come
 * as they are asked for, however long they last. Object lock held; before frameTimes moves the previous time.
 */
guint64 slotsLost(const NorvasrcState *state, const ISPC::Shot &shot) {
    if (SEAM_IsSimulated() && SEAM_PacedFrameRate() <= 0.0)
        return 0;
    return norvasrc::FrameTimes::slotsLost(state->frame_previous_ns, {shot.metadata.timestamps.ui64LinkedListSysTime,
                                                                      shot.metadata.timestamps.ui64InterruptSysTime});
}

/**
 * Before the device makes the next frame: a device that says no length of its frames (a data generator on demand)
 * makes one at once, which then lasts the frames' length; the next is asked for no sooner than that has gone by on
 * the device's clock, as a sensor begins no frame before the one in progress ended, so that a consumer that takes
 * frames faster gets them at the frames' rate, none stamped ahead of the running time and none overlapping the next.
 * A sensor's frames come so from the device itself. Bounded by one frame's length; ends at once on a flush. No lock
 * held.
 */
void awaitLastEnd(GstNorvasrc *src, const Owner &owner) {
    NorvasrcState *state = src->state;
    gst_norvasrc_lock_mutex(src);
    const guint64 ended = state->frame_times.lastEndNs();
    gst_norvasrc_unlock_mutex(src);
    const guint64 now = SEAM_DeviceClockNs();
    if (ended <= now)
        return;
    GST_OBJECT_LOCK(src);
    const GstClockTime frame = MAX(state->frame_length, state->frame_duration);
    GST_OBJECT_UNLOCK(src);
    const GstClockTime wait = MIN(ended - now, frame);
    const gint64 deadline = g_get_monotonic_time() + static_cast<gint64>(wait / GST_USECOND);
    // A wait for time, not for a frame: not counted among the fetch's waits for a released frame. A flush wakes it.
    gint uncounted = 0;
    gst_norvasrc_lock_mutex(src);
    while (!owner.isFlushing() && g_get_monotonic_time() < deadline)
        waitCounted(&state->shot_released, src, uncounted, deadline);
    gst_norvasrc_unlock_mutex(src);
}

} // namespace norvasrc_frames

void gst_norvasrc_restart_times(GstNorvasrc *src) {
    // No lock: a flag the next frame's stamp takes (frameTimestamp).
    g_atomic_int_set(&src->state->times_restart, 1);
}

void gst_norvasrc_flush_ended(GstNorvasrc *src, gpointer owner) {
    // An unlock also ends at a start and at a resume, the element then not yet PLAYING: the resume has its own moment.
    GstElement *element = owner != nullptr ? GST_ELEMENT_CAST(owner) : GST_ELEMENT_CAST(src);
    GST_OBJECT_LOCK(element);
    const bool playing = GST_STATE(element) == GST_STATE_PLAYING;
    GST_OBJECT_UNLOCK(element);
    if (!playing)
        return;
    const Owner of(src, owner);
    const guint64 now = SEAM_DeviceClockNs();
    GST_OBJECT_LOCK(src);
    *of.flushedNs = now;
    GST_OBJECT_UNLOCK(src);
}

GstPadProbeReturn gst_norvasrc_drop_stale_at_push(GstNorvasrc *src, gpointer owner, GstPadProbeInfo *info) {
    GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    const GstReferenceTimestampMeta *captured =
        buffer != nullptr ? gst_buffer_get_reference_timestamp_meta(buffer, src->state->stream_caps) : nullptr;
    if (captured == nullptr)
        return GST_PAD_PROBE_OK;
    // Each pad decides alone: a frame another pad passed on before a pause is still one of before the resume here.
    const Owner of(src, owner);
    GST_OBJECT_LOCK(src);
    const bool stale = captured->timestamp < *of.flushedNs || captured->timestamp < src->state->resumed_ns;
    GST_OBJECT_UNLOCK(src);
    // No lock of the element held: the pad drops the buffer, and with it the frame goes back.
    return stale ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
}
