// What a paced slot takes, kept with the moments it changed: the sensor's writes and the image processor's setups
// kept for the frames a lagging device still has to render.
#include "sim_slot_record.h"

#include <algorithm>

#include "sim_capture_internal.h"

namespace norva_sim {
namespace {

bool sameOutput(const SensorOutput &a, const SensorOutput &b) {
    return a.streaming == b.streaming && a.lanes == b.lanes && a.bitDepth == b.bitDepth && a.width == b.width &&
           a.height == b.height && a.exposureUs == b.exposureUs && a.frameUs == b.frameUs && a.gain == b.gain &&
           a.hflip == b.hflip && a.vflip == b.vflip && a.pixelFlip == b.pixelFlip && a.phaseX == b.phaseX &&
           a.phaseY == b.phaseY;
}

} // namespace

/* ---- the sensor's writes ---- */

void SensorWriteRecord::clampChanges(uint64_t now) {
    // A change stamped after `now` was stamped on another clock (the tests' clock moved ahead, then let go): it is
    // taken as made when that clock was let go, so that the changes stay in order and none waits for a moment that
    // will not come.
    for (size_t i = 0; i < count_; i++) {
        Change &c = changes_[(first_ + i) % kChanges];
        c.ns = PacedStampAsOf(c.ns, now);
    }
}

void SensorWriteRecord::beforeWrite(const SensorOutput &current) {
    if (count_ == 0)
        before_ = current;
}

void SensorWriteRecord::afterWrite(uint64_t ns, const SensorOutput &current) {
    const Change *last = count_ != 0 ? &changes_[(first_ + count_ - 1) % kChanges] : nullptr;
    if (sameOutput(current, last != nullptr ? last->output : before_))
        return;
    clampChanges(ns);
    if (count_ == kChanges) {
        before_ = changes_[first_].output;
        first_ = (first_ + 1) % kChanges;
        count_--;
    }
    Change &c = changes_[(first_ + count_) % kChanges];
    c.ns = ns;
    c.output = current;
    count_++;
}

bool SensorWriteRecord::at(uint64_t ns, uint64_t now, SensorOutput *programmed, uint64_t *changedNs) {
    clampChanges(now);
    // The changes made by `ns` are forgotten, the last of them becoming what was programmed before the others.
    while (count_ != 0 && changes_[first_].ns <= ns) {
        before_ = changes_[first_].output;
        first_ = (first_ + 1) % kChanges;
        count_--;
    }
    *changedNs = count_ != 0 ? changes_[first_].ns : UINT64_MAX;
    if (count_ == 0)
        return false;
    *programmed = before_;
    return true;
}

/* ---- the setups kept for frames still to be rendered ---- */

void FrameSetups::dropOldest() {
    first_ = (first_ + 1) % ring_.size();
    count_--;
}

void FrameSetups::drop(size_t i) {
    for (; i + 1 < count_; i++)
        std::swap(kept(i), kept(i + 1));
    count_--;
}

FrameSetup *FrameSetups::append(size_t limit) {
    if (count_ == ring_.size()) {
        if (count_ >= limit)
            return nullptr;
        // Straightened before it grows, so that the order stays first to last.
        std::rotate(ring_.begin(), ring_.begin() + static_cast<std::ptrdiff_t>(first_), ring_.end());
        first_ = 0;
        ring_.resize(count_ + 1);
    }
    count_++;
    return &kept(count_ - 1);
}

void FrameSetups::forgetBefore(uint64_t startNs) {
    while (count_ != 0 && kept(0).ns <= startNs)
        dropOldest();
}

const FrameSetup *FrameSetups::setupAt(uint64_t startNs, uint64_t now) {
    for (size_t i = 0; i < count_; i++)
        kept(i).ns = std::min(kept(i).ns, now);
    forgetBefore(startNs);
    return count_ != 0 ? &kept(0) : nullptr;
}

FrameSetup &FrameSetups::keep(uint64_t ns, size_t limit, size_t pending) {
    FrameSetup *setup = append(limit);
    if (setup == nullptr) {
        drop(std::min(pending, count_ - 1));
        setup = append(limit);
    }
    setup->ns = ns;
    setup->samplesKept = false;
    return *setup;
}

void FrameSetups::keepMatrixSamples(uint32_t id, const uint8_t *samples, size_t size) {
    for (size_t i = 0; i < count_; i++) {
        FrameSetup &setup = kept(i);
        if (setup.activeMatrix != id || setup.samplesKept)
            continue;
        // Room kept from one change to the next: no allocation once it has held a matrix this size.
        setup.matrixSamples.assign(samples, samples + size);
        setup.samplesKept = true;
    }
}

} // namespace norva_sim
