/*
 * norvasrc's frame path: a frame's times. Its presentation time on a pad, from the device's clock and the offset to
 * the running time; the frames' period and length; the slots a restart of the capture lost; the frames older than
 * the last resume; and the lead on the running time that frames made on demand may take (gstnorvasrc_times.h).
 */
#include <ctime>

#include "gstnorvasrc.h"
#include "gstnorvasrc_frames_internal.h"
#include "gstnorvasrc_times.h"
#include "ispc/DGCamera.h"
#include "testcontext.h"

#define GST_CAT_DEFAULT gst_norvasrc_debug

using namespace norvasrc_frames;

namespace {

guint64 monotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<guint64>(ts.tv_sec) * 1000000000ull + static_cast<guint64>(ts.tv_nsec);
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

} // namespace

namespace norvasrc_frames {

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
 * Whether the frame was captured before the element last resumed from PAUSED: not a frame of now, never pushed.
 * Object lock held.
 */
bool olderThanResume(const NorvasrcState *state, const CombinedShot &frame) {
    return frame.main.metadata.timestamps.ui64InterruptSysTime < state->resumed_ns;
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

} // namespace norvasrc_frames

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
