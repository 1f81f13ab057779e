#ifndef NORVA_SIM_SLOT_RECORD_H
#define NORVA_SIM_SLOT_RECORD_H

/*
 * What a paced slot takes, kept with the moments on the paced clock at which it changed: the sensor's writes that
 * change its output (SensorWriteRecord, one per sensor, under the board's lock) and the image processor's setup
 * each frame still to be rendered began with (FrameSetups, one per capture, under the platform lock). A frame that
 * began at a slot's start takes both as they stood then, however late the device renders it. Neither record
 * allocates once it has reached its size, and neither grows past it.
 */

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ci/ci_pipeline.h"
#include "platform/sim_sensor.h"

namespace norva_sim {

/**
 * The sensor's writes that changed its output, each with the moment it was made, oldest first, in a fixed ring: the
 * device asks for a frame's settings at most the frames it has still to make after the write; past `kChanges`
 * changes the oldest one is taken as made earlier (what stood before the changes kept becomes it).
 */
class SensorWriteRecord {
public:
    static constexpr size_t kChanges = 64;

    /**
     * A write is about to change the output, which is `current`: kept as what stood before the changes when none is
     * kept (the caller may skip the call while size() is not 0).
     */
    void beforeWrite(const SensorOutput &current);
    /** The write ended at `ns`, the output being `current` since: kept with its moment when it changed. */
    void afterWrite(uint64_t ns, const SensorOutput &current);
    /**
     * What was programmed at `ns`, in `*programmed`, and in `*changedNs` when it next changed, `now` being the paced
     * clock now; false when nothing changed since (the output as it stands holds; `*changedNs` is UINT64_MAX). The
     * changes made by `ns` are forgotten: the device asks in the order of its frames. Asked for a moment before the
     * oldest change kept, it gives what stood before that change.
     */
    bool at(uint64_t ns, uint64_t now, SensorOutput *programmed, uint64_t *changedNs);
    /** Changes kept. */
    size_t size() const { return count_; }

private:
    struct Change {
        uint64_t ns = 0;
        SensorOutput output;
    };
    void clampChanges(uint64_t now);

    SensorOutput before_; /* what was programmed before the oldest change kept */
    Change changes_[kChanges];
    size_t first_ = 0, count_ = 0;
};

/**
 * What a frame is rendered with besides the registers its shot carries from its trigger: the pipeline information,
 * the device's gamma curve, the active lens-shading matrix and the defect read map, as they stood before a change
 * made at `ns` on the paced clock.
 */
struct FrameSetup {
    uint64_t ns = 0;
    CI_PIPE_INFO info{};
    CI_PIPELINE decoded{};
    CI_MODULE_GMA_LUT gamma{};
    uint32_t activeMatrix = 0; /* 0: none */
    CI_MODULE_LSH_MAT matrixConfig{};
    /**
     * The active matrix's samples, kept once it stops being active (keepMatrixSamples): the application may then
     * rewrite or free it before a frame begun with it is rendered. Until then the matrix, in use, is read in place.
     */
    bool samplesKept = false;
    std::vector<uint8_t> matrixSamples;
    std::vector<uint16_t> defectMap; /* its room kept from one change to the next */
};

/**
 * Paced, the setups that frames begun before a change still to be rendered take, oldest first: a frame begun at
 * `start` is rendered with the setup kept before the first change made after it, or with the pipeline's own when
 * none was. The room grows, at a change, to as many setups as the frames a lagging device may still render (one a
 * pending shot, and the frame in progress), and is reused from then on.
 */
class FrameSetups {
public:
    /**
     * The setup the frame begun at `startNs` is rendered with: the one kept before the first change made after it,
     * or null for the pipeline's own (none since). The ones kept before changes made by then are forgotten: frames
     * are rendered in the order they began. A change stamped after `now` (the paced clock now) was stamped on another
     * clock (the tests' clock moved ahead, then let go): it is taken as made now, so that no frame waits for a moment
     * that will not come to take the setup it brought.
     */
    const FrameSetup *setupAt(uint64_t startNs, uint64_t now);
    /** Forgets the setups kept for frames begun by `startNs`: no frame still to be rendered began before it. */
    void forgetBefore(uint64_t startNs);
    /** Whether a change made since `startNs` kept the setup the frame begun then began with. */
    bool keptSince(uint64_t startNs) const { return count_ != 0 && newest().ns >= startNs; }
    /**
     * Room for the setup standing before a change made at `ns`, kept after the others, for at most `limit` frames
     * (the pending shots and the frame in progress). Past it, the setup kept for the frame in progress that none of
     * the `pending` shots takes gives way: the frames the pending shots take, in the order they were triggered, keep
     * theirs. The caller fills the rest of it.
     */
    FrameSetup &keep(uint64_t ns, size_t limit, size_t pending);
    /**
     * Matrix `id` stops being active: the setups that name it keep its `size` samples, so that a frame begun while it
     * was active is rendered with them however it is rewritten or freed.
     */
    void keepMatrixSamples(uint32_t id, const uint8_t *samples, size_t size);
    /** Forgets every setup (a capture's start), their rooms kept. */
    void clear() { count_ = 0; }
    size_t size() const { return count_; }
    /** Setups the room holds (kept or not): what the record allocated. */
    size_t room() const { return ring_.size(); }
    const FrameSetup &at(size_t i) const { return ring_[(first_ + i) % ring_.size()]; }

private:
    FrameSetup &kept(size_t i) { return ring_[(first_ + i) % ring_.size()]; }
    const FrameSetup &newest() const { return at(count_ - 1); }
    void dropOldest();
    /** Forgets the `i`th oldest; the later ones move down (their rooms swap, nothing is allocated). */
    void drop(size_t i);
    /** A setup to fill after the newest; null when `limit` are kept already. */
    FrameSetup *append(size_t limit);

    std::vector<FrameSetup> ring_;
    size_t first_ = 0, count_ = 0;
};

} // namespace norva_sim

#endif /* NORVA_SIM_SLOT_RECORD_H */
