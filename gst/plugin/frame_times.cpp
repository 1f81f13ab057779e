#include "frame_times.h"

#include <algorithm>

namespace norvasrc {

void FrameTimes::measureAgain() {
    measured_ = false;
    spread_ = UINT64_MAX;
    tries_ = 0;
}

void FrameTimes::restart() {
    measureAgain();
    lastEnd_ = 0;
}

bool FrameTimes::offer(const ClockReading &reading) {
    if (measured_)
        return true;
    const uint64_t spread =
        reading.deviceAfter >= reading.deviceBefore ? reading.deviceAfter - reading.deviceBefore : UINT64_MAX - 1;
    if (spread < spread_) {
        spread_ = spread;
        offset_ = static_cast<int64_t>(reading.run) - static_cast<int64_t>(reading.deviceBefore + spread / 2);
    }
    measured_ = spread_ <= kReadSpread || ++tries_ >= kReadTries;
    return measured_;
}

namespace {

/** Where a frame is captured: its beginning when the device says its length, else its end (a frame made at once). */
uint64_t captureOf(const DeviceFrame &frame) { return FrameTimes::saysLength(frame) ? frame.beginNs : frame.endNs; }

uint64_t lengthOf(const DeviceFrame &frame, uint64_t nominal) {
    return FrameTimes::saysLength(frame) ? frame.endNs - frame.beginNs : nominal;
}

} // namespace

void FrameTimes::made(const DeviceFrame &frame, uint64_t nominal) {
    lastEnd_ = std::max(lastEnd_, captureOf(frame) + lengthOf(frame, nominal));
}

FrameStamp FrameTimes::stamp(const DeviceFrame &frame, uint64_t nominal, uint64_t run) {
    // Stamped at its beginning, where a stamp at its end would overlap the next frame after a frame longer than it.
    const uint64_t capture = captureOf(frame);
    const uint64_t duration = lengthOf(frame, nominal);
    made(frame, nominal);
    if (!measured_)
        return {kNoTime, duration};
    const int64_t at = static_cast<int64_t>(capture) + offset_;
    uint64_t pts = at > 0 ? static_cast<uint64_t>(at) : 0;
    // A measure off by part of its reads' spread could put a frame made at once past the running time. Further past
    // it, the running time went back against the device's clock since the measure (a new base time the element was
    // not told of): the offset is measured again for the next frame. A late read only makes the running time later.
    if (run != kNoTime && pts > run) {
        if (pts - run > kReadSpread)
            measureAgain();
        pts = run;
    }
    return {pts, duration};
}

bool FrameTimes::capturedBefore(const DeviceFrame &frame, uint64_t sinceNs) { return captureOf(frame) < sinceNs; }

bool FrameTimes::intoRunningTime(uint64_t at, uint64_t baseTime, uint64_t *pts) {
    if (at < baseTime)
        return false;
    *pts = at - baseTime;
    return true;
}

uint64_t FrameTimes::slotsLost(uint64_t previousEndNs, const DeviceFrame &frame) {
    if (previousEndNs == 0 || !saysLength(frame) || frame.beginNs <= previousEndNs)
        return 0;
    const uint64_t length = frame.endNs - frame.beginNs;
    const uint64_t idle = frame.beginNs - previousEndNs;
    if (idle * 8 <= length)
        return 0;
    // ceil(idle / length - 1/8)
    return (idle * 8 - length + length * 8 - 1) / (length * 8);
}

void WayToPush::restart() {
    count_ = next_ = since_ = 0;
    answered_ = kAllRoom;
}

uint64_t WayToPush::usual() const {
    // The (kLate + 1)-th longest of the ways kept: a copy sorted in place, no allocation.
    uint64_t sorted[kWindow] = {};
    std::copy(ways_, ways_ + count_, sorted);
    std::nth_element(sorted, sorted + kLate, sorted + count_, [](uint64_t a, uint64_t b) { return a > b; });
    return sorted[kLate];
}

bool WayToPush::note(uint64_t way, uint64_t room) {
    ways_[next_] = way;
    next_ = (next_ + 1) % kWindow;
    count_ = count_ < kWindow ? count_ + 1 : kWindow;
    ++since_;
    if (count_ <= kLate)
        return false;
    const uint64_t usualWay = usual();
    const uint64_t margin = std::max(kMinMargin, usualWay / 2);
    const uint64_t wanted = std::min(usualWay > UINT64_MAX - margin ? UINT64_MAX : usualWay + margin, room);
    const uint64_t now = answered(room);
    const bool rises = usualWay > now && wanted > now;
    const bool falls = count_ == kWindow && since_ >= kWindow && wanted < now - now / 3 && now - wanted >= kMinMargin;
    if (!rises && !falls)
        return false;
    answered_ = wanted;
    since_ = 0;
    return true;
}

} // namespace norvasrc
