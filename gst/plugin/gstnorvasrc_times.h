#ifndef GST_NORVASRC_TIMES_H
#define GST_NORVASRC_TIMES_H

/*
 * A frame's times (gstnorvasrc_times.cpp), private to the element's frame path: its presentation time on a pad, the
 * frames' period and length as the device shows them, the slots a restart lost, the frames older than a resume, and
 * the wait before the next frame of a device that says no length of its frames. What the device says of a frame is
 * turned into its times by norvasrc::FrameTimes (frame_times.h).
 */

#include <gst/gst.h>

#include "gstnorvasrc.h"

namespace norvasrc_frames {

struct Owner;
struct BuildSettings;

/** What the device says of a shot's frame on its clock: when it began and when it ended. */
norvasrc::DeviceFrame deviceFrame(const ISPC::Shot &shot);
/** Presentation time of a frame on the owner's channel; the channel's history is updated. Mutex held. */
GstClockTime frameTimestamp(GstNorvasrc *src, const Owner &owner, const BuildSettings &settings, const ISPC::Shot &shot,
                            const CombinedShot &frame);
/**
 * Whether the frame was captured (began) before `sinceNs` on the device's clock: before a resume or the end of a
 * flush, a frame of the time before, never pushed.
 */
bool capturedBefore(const CombinedShot &frame, guint64 sinceNs);
/**
 * Whether the frame was captured before the element last resumed from PAUSED, whichever pad takes it. Object lock
 * held.
 */
bool olderThanResume(const NorvasrcState *state, const CombinedShot &frame);
/** Whether the frame is not pushed on the owner's pad: captured before its last flush's end, or olderThanResume.
    Object lock held. */
bool staleOnPad(const NorvasrcState *state, const Owner &owner, const CombinedShot &frame);
/** Follows the period of the main context's frames; true when the duration moved by more than 1 %. Object lock held. */
bool frameTimes(NorvasrcState *state, const ISPC::Shot &shot);
/** How long the frame lasted. Object lock held. */
GstClockTime frameLength(const NorvasrcState *state, const CombinedShot &frame);
/** Keeps the frames' length; true when it moved more than 1 % from the length last announced. Object lock held. */
bool lengthMoved(NorvasrcState *state, GstClockTime length);
/**
 * What the element can let a sink wait for a frame from its beginning: its length and one more per capture buffer
 * enqueued ahead with the device (the maximum latency). Object lock held.
 */
GstClockTime latencyCapacity(const NorvasrcState *state);
/** Keeps the way a frame took past its end to its push; true when the way the latency covers moved (a LATENCY
    message). Object lock held. */
bool wayNoted(NorvasrcState *state, GstClockTime way);
/** The latency the element answers: the frames' length and their usual way (min), and the capacity (max). Object
    lock held. */
void answeredLatency(NorvasrcState *state, GstClockTime *min, GstClockTime *max);
/** The frame slots a restart of the capture lost before this frame (paced devices only). Object lock held. */
guint64 slotsLost(const NorvasrcState *state, const ISPC::Shot &shot);
/** Before the device makes the next frame: the last frame's end on the device's clock, when the device says no
    length of its frames. No lock held. */
void awaitLastEnd(GstNorvasrc *src, const Owner &owner);

} // namespace norvasrc_frames

#endif /* GST_NORVASRC_TIMES_H */
