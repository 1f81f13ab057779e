// What a paced slot takes: the sensor's writes as of the slot's start, the setups kept for frames a lagging device
// still has to render and forgotten once no frame needs them, and the bounds of both records.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "sim_slot_record.h"

namespace {

using norva_sim::FrameSetup;
using norva_sim::FrameSetups;
using norva_sim::SensorOutput;
using norva_sim::SensorWriteRecord;

SensorOutput exposure(double us) {
    SensorOutput o;
    o.streaming = true;
    o.exposureUs = us;
    return o;
}

// The sensor starts at 100 us, is written 200 us at 10 and 300 us at 20; the output now is 300 us.
void writeTwice(SensorWriteRecord &r) {
    r.beforeWrite(exposure(100));
    r.afterWrite(10, exposure(200));
    r.beforeWrite(exposure(200));
    r.afterWrite(20, exposure(300));
}

TEST(SlotRecordSensorWrites, ASlotTakesTheWritesMadeByItsStart) {
    struct Case {
        const char *name;
        uint64_t slotNs;
        bool changedSince;
        double exposureUs; /* when changedSince */
        uint64_t changedNs;
    };
    const Case cases[] = {
        {"before every write", 5, true, 100, 10},
        {"a write at the slot's start is in force", 10, true, 200, 20},
        {"between the writes", 15, true, 200, 20},
        {"after the writes: the output as it stands", 25, false, 0, UINT64_MAX},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SensorWriteRecord r;
        writeTwice(r);
        SensorOutput programmed;
        uint64_t changedNs = 0;
        ASSERT_EQ(r.at(c.slotNs, 100, &programmed, &changedNs), c.changedSince);
        EXPECT_EQ(changedNs, c.changedNs);
        if (c.changedSince) {
            EXPECT_EQ(programmed.exposureUs, c.exposureUs);
        }
    }
}

// Slots are asked in order: the writes a slot took are forgotten, and a later slot still gets its own.
TEST(SlotRecordSensorWrites, ForgetsWhatEarlierSlotsTookAndWritesThatChangeNothing) {
    SensorWriteRecord r;
    writeTwice(r);
    r.beforeWrite(exposure(300));
    r.afterWrite(30, exposure(300)); // same output: not a change
    EXPECT_EQ(r.size(), 2u);
    SensorOutput programmed;
    uint64_t changedNs = 0;
    ASSERT_TRUE(r.at(12, 100, &programmed, &changedNs));
    EXPECT_EQ(programmed.exposureUs, 200);
    EXPECT_EQ(r.size(), 1u);
    ASSERT_TRUE(r.at(15, 100, &programmed, &changedNs));
    EXPECT_EQ(programmed.exposureUs, 200);
    EXPECT_FALSE(r.at(20, 100, &programmed, &changedNs));
    EXPECT_EQ(r.size(), 0u);
}

// Past its size the record drops its oldest change, which becomes what stood before the others: a slot older than
// every change kept gets the newest of those dropped, never something older or newer.
TEST(SlotRecordSensorWrites, NeverGrowsPastItsSize) {
    const size_t n = SensorWriteRecord::kChanges;
    SensorWriteRecord r;
    r.beforeWrite(exposure(1));
    for (size_t i = 1; i <= n + 10; i++)
        r.afterWrite(i * 10, exposure(1 + static_cast<double>(i)));
    EXPECT_EQ(r.size(), n);
    SensorOutput programmed;
    uint64_t changedNs = 0;
    ASSERT_TRUE(r.at(0, 100000, &programmed, &changedNs));
    // Changes 11 to n + 10 are kept; change 10 (exposure 11) is what stood before them.
    EXPECT_EQ(programmed.exposureUs, 11);
    EXPECT_EQ(changedNs, 110u);
}

// A write stamped ahead of the clock (the tests' clock moved on, then let go) is in force for a slot starting now.
TEST(SlotRecordSensorWrites, AWriteStampedAheadOfTheClockIsInForceNow) {
    SensorWriteRecord r;
    r.beforeWrite(exposure(100));
    r.afterWrite(5000, exposure(200));
    SensorOutput programmed;
    uint64_t changedNs = 0;
    EXPECT_FALSE(r.at(1000, 1000, &programmed, &changedNs));
    EXPECT_EQ(changedNs, UINT64_MAX);
}

// A setup is tagged by its active matrix.
FrameSetup &keepTagged(FrameSetups &setups, uint64_t ns, uint32_t tag, size_t limit = 4, size_t pending = 3) {
    FrameSetup &kept = setups.keep(ns, limit, pending);
    kept.activeMatrix = tag;
    return kept;
}

std::vector<uint32_t> tagsOf(const FrameSetups &setups) {
    std::vector<uint32_t> tags;
    for (size_t i = 0; i < setups.size(); i++)
        tags.push_back(setups.at(i).activeMatrix);
    return tags;
}

TEST(SlotRecordSetups, AFrameTakesTheSetupStandingAtItsStart) {
    struct Case {
        const char *name;
        uint64_t startNs;
        uint32_t tag; /* 0: the pipeline's own */
        std::vector<uint32_t> keptAfter;
    };
    // Setup 1 stood until a change at 100, setup 2 until one at 200.
    const Case cases[] = {
        {"begun before both changes", 50, 1, {1, 2}},
        {"begun at the first change", 100, 2, {2}},
        {"begun between them", 150, 2, {2}},
        {"begun after both: the pipeline's own", 250, 0, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FrameSetups setups;
        keepTagged(setups, 100, 1);
        keepTagged(setups, 200, 2);
        EXPECT_TRUE(setups.keptSince(150));
        EXPECT_FALSE(setups.keptSince(201));
        const FrameSetup *setup = setups.setupAt(c.startNs, 1000);
        EXPECT_EQ(setup != nullptr ? setup->activeMatrix : 0u, c.tag);
        EXPECT_EQ(tagsOf(setups), c.keptAfter);
    }
}

// A change stamped ahead of the clock is taken as made now: a frame begun after now does not wait for it.
TEST(SlotRecordSetups, AChangeStampedAheadOfTheClockIsTakenAsMadeNow) {
    FrameSetups setups;
    keepTagged(setups, 500, 1);
    const FrameSetup *setup = setups.setupAt(300, 400);
    ASSERT_NE(setup, nullptr);
    EXPECT_EQ(setup->ns, 400u);
    EXPECT_EQ(setups.setupAt(450, 460), nullptr);
}

// Full, the record keeps the setups of the frames the pending shots take and lets the one kept for the frame in
// progress give way; its room never grows past the limit and is reused, a start forgetting the setups but not it.
TEST(SlotRecordSetups, NeverGrowsPastTheFramesADeviceMayStillRender) {
    struct Case {
        const char *name;
        size_t pending;
        std::vector<uint32_t> kept;
    };
    const Case cases[] = {
        {"no shot pending", 0, {2, 3, 4}},
        {"one shot pending", 1, {1, 3, 4}},
        {"every shot pending", 2, {1, 2, 4}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FrameSetups setups;
        for (uint32_t tag = 1; tag <= 4; tag++)
            keepTagged(setups, tag * 100, tag, 3, c.pending);
        EXPECT_EQ(tagsOf(setups), c.kept);
        EXPECT_EQ(setups.room(), 3u);
        for (uint32_t tag = 5; tag <= 40; tag++)
            keepTagged(setups, tag * 100, tag, 3, c.pending);
        EXPECT_EQ(setups.size(), 3u);
        EXPECT_EQ(setups.room(), 3u);
        setups.clear();
        EXPECT_EQ(setups.size(), 0u);
        EXPECT_EQ(setups.setupAt(0, 10000), nullptr);
        keepTagged(setups, 5000, 9, 3, c.pending);
        EXPECT_EQ(tagsOf(setups), std::vector<uint32_t>{9});
        EXPECT_EQ(setups.room(), 3u);
    }
}

// A matrix let go keeps its samples with every setup that names it, as they were when it was let go.
TEST(SlotRecordSetups, AMatrixLetGoKeepsItsSamplesWithTheSetupsNamingIt) {
    FrameSetups setups;
    keepTagged(setups, 100, 7);
    keepTagged(setups, 200, 8);
    keepTagged(setups, 300, 7);
    const std::vector<uint8_t> first = {1, 2, 3}, second = {9, 9};
    setups.keepMatrixSamples(7, first.data(), first.size());
    setups.keepMatrixSamples(7, second.data(), second.size()); // written again after it was let go
    for (size_t i = 0; i < setups.size(); i++) {
        const FrameSetup &s = setups.at(i);
        SCOPED_TRACE(i);
        EXPECT_EQ(s.samplesKept, s.activeMatrix == 7);
        EXPECT_EQ(s.matrixSamples, s.activeMatrix == 7 ? first : std::vector<uint8_t>{});
    }
    // A room reused for a later change holds no samples until its own matrix is let go.
    setups.setupAt(400, 1000);
    EXPECT_FALSE(keepTagged(setups, 500, 8).samplesKept);
}

} // namespace
