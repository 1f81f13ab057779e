#ifndef NORVASRC_FRAME_TIMES_H
#define NORVASRC_FRAME_TIMES_H

/*
 * A frame's times: what the device says of each frame on the sensor's clock (when it began, when it ended, the frames
 * it missed) carried onto the pipeline's clock by one offset between the two clocks; each pad takes them from there
 * into its running time. Plain C++ on numbers of
 * nanoseconds, so that it is tested on a clock driven by hand; the element reads the clocks and hands the reads here.
 */

#include <cstdint>

namespace norvasrc {

/** What the device says of a frame, in nanoseconds of the sensor's clock. */
struct DeviceFrame {
    uint64_t beginNs = 0; /**< when the frame began (the shot's linked-list time); 0 or not before endNs: not said */
    uint64_t endNs = 0;   /**< when the frame ended (the shot's interrupt time) */
};

/** One read of the pipeline's clock between two reads of the device's clock. */
struct ClockReading {
    uint64_t deviceBefore = 0;
    uint64_t run = 0;
    uint64_t deviceAfter = 0;
};

/** A frame's pts on the pipeline's clock and its duration; pts is kNoTime without a clock. */
struct FrameStamp {
    uint64_t pts;
    uint64_t duration;
};

class FrameTimes {
public:
    static constexpr uint64_t kNoTime = UINT64_MAX;
    /** How far apart the two device reads of a reading may lie for it to be taken at once: a thread kept from its
        core between them (a busy machine) takes longer, and the offset it gives is off by up to half of that. */
    static constexpr uint64_t kReadSpread = 250000;
    /** Readings offered for one measure at most: the closest of them is taken. */
    static constexpr int kReadTries = 4;

    /**
     * A start, a resume or a flush: the running time starts anew against the device's clock. The offset is measured
     * again before the next frame, and no frame before carries into the times of those after.
     */
    void restart();
    /** Whether a measure of the offset is wanted (offer readings) before the next frame is stamped. */
    bool wantsMeasure() const { return !measured_; }
    /**
     * A reading of the clocks for the measure under way; true once the measure is done (a reading whose device reads
     * lie within kReadSpread, or the closest of kReadTries), after which no reading moves the offset until restart.
     */
    bool offer(const ClockReading &reading);
    /** The pipeline's clock less the device's clock (valid once measured). */
    int64_t offset() const { return offset_; }

    /**
     * The frame's times. It is stamped at its beginning on the sensor's clock carried by the offset, and lasts as
     * long as the device says, `nominal` when it says no length (a frame made at once: then its end is its capture).
     * Frames of a sensor never overlap, so that a frame's pts + duration never passes the next pts, whatever the
     * lengths of the two; never stamped ahead of `run`, the pipeline clock's time now (kNoTime: unknown): one further ahead
     * than a measure's spread shows that that clock went back against the device's clock, and the offset is
     * measured again. pts is kNoTime while no offset was measured.
     */
    FrameStamp stamp(const DeviceFrame &frame, uint64_t nominal, uint64_t run);
    /**
     * A frame the device made, of any context, whether or not it is stamped yet: its end (its capture plus its length,
     * `nominal` when it says none) moves lastEndNs, so that the next frame asked for begins after it even while the
     * pad of its context has not stamped it yet.
     */
    void made(const DeviceFrame &frame, uint64_t nominal);
    /**
     * On the device's clock, the moment the last frame made or stamped ended: no frame begins before it, as a sensor
     * begins none before the one in progress ended. 0 after a restart. A device that says no length makes a frame at
     * once: the element waits until then before it asks for the next.
     */
    uint64_t lastEndNs() const { return lastEnd_; }

    /**
     * The frame slots a restart of the capture lost between the previous frame (which ended at `previousEndNs`) and
     * this one: the idle time up to this frame's beginning in lengths of this frame, any part of one beyond an eighth
     * counted as a slot (a restart moves the grid by part of a period). 0 when the device says no length.
     */
    static uint64_t slotsLost(uint64_t previousEndNs, const DeviceFrame &frame);

    /**
     * Whether the frame was captured (where it is stamped: its beginning, or its end when the device says no length)
     * before `sinceNs` on the device's clock: a frame of the time before a play, a resume or the end of a flush, and
     * so one in progress then too, never pushed.
     */
    static bool capturedBefore(const DeviceFrame &frame, uint64_t sinceNs);
    /**
     * The frame's pts on the pipeline's clock (`at`, a stamp's pts) carried into the running time of a pad whose
     * element has `baseTime`: false for a frame stamped before the running time's 0 (begun before the pipeline
     * played), which is not pushed, never stamped 0 to fit.
     */
    static bool intoRunningTime(uint64_t at, uint64_t baseTime, uint64_t *pts);

    /** Whether the device said how long the frame lasted. */
    static bool saysLength(const DeviceFrame &frame) { return frame.beginNs != 0 && frame.beginNs < frame.endNs; }

private:
    void measureAgain();

    bool measured_ = false;
    int64_t offset_ = 0;
    uint64_t spread_ = UINT64_MAX;
    int tries_ = 0;
    uint64_t lastEnd_ = 0;
};

/**
 * The way past a frame's end to its push that the latency a source answers covers: a frame is stamped at its
 * beginning, so the minimum latency is its length and this way. It follows the frames' usual way, up and down: the
 * way most of the last kWindow frames took (all but the kLate longest, frames a loaded machine kept late, which a
 * sink drops as late rather than every later frame being shown that much after its capture), with a margin of half of
 * it (at least kMinMargin). It never passes the room the source's capacity leaves: what a sink may wait for a frame
 * while the source still has a capture buffer with the device for each frame slot (capacity()). Until the frames say
 * better, after a start, it is all that room: an application that never asks again keeps a latency that covers a
 * frame's usual way. Plain numbers of nanoseconds, so that it is tested on a clock driven by hand.
 */
class WayToPush {
public:
    static constexpr unsigned kWindow = 32;
    static constexpr unsigned kLate = 2;
    static constexpr uint64_t kMinMargin = 1000000;
    /** The way answered before any frame: all the room. */
    static constexpr uint64_t kAllRoom = UINT64_MAX;

    /**
     * What a source can let a sink wait for a frame of `period` ns from its beginning, with `ahead` capture buffers
     * enqueued with the device beyond the frame the sink holds: the frame's own slot and one slot per buffer ahead.
     * The device then has a buffer for every slot that begins before the sink lets the thread go.
     */
    static uint64_t capacity(uint64_t period, uint64_t ahead) { return period * (ahead + 1); }

    /** A start: no way known; the way answered is all the room until the frames say better. */
    void restart();
    /**
     * A frame's way (ns) from its end, or from when the source began to fetch it when that is later, to its push;
     * `room` is the longest way the capacity leaves (the capacity less the frame's length). True when the way answered
     * changed materially: it rose to cover the usual way, or, a window after its last change, the usual way with its
     * margin lies more than a third below it (a LATENCY message, so that sinks follow; one per window at most going
     * down, and a rise by at least its margin going up).
     */
    bool note(uint64_t way, uint64_t room);
    /** The way the latency covers, within `room`. */
    uint64_t answered(uint64_t room) const { return answered_ < room ? answered_ : room; }

private:
    uint64_t usual() const;

    uint64_t ways_[kWindow] = {};
    unsigned count_ = 0;
    unsigned next_ = 0;
    unsigned since_ = 0;
    uint64_t answered_ = kAllRoom;
};

} // namespace norvasrc

#endif
