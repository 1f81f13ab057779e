// What the capture engine offers for live runs and for tests of the layers above: the paced mode, planes that
// do not start at the beginning of their buffer, the per-frame records looked up by interrupt time, the frame
// error injected without knowing the pipeline, and the acquire and release counters.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include <time.h>

#include "sim_capture_internal.h"
#include "sim_gasket_internal.h"
#include "stretched_source.h"
#include "support/capture_fixture.h"
#include "support/output_capture.h"
#include "platform/sim_capture.h"
#include "platform/sim_platform.h"
#include "sys/sys_seam.h"

using norva_platform_test::StretchedSource;
using norva_test::CaptureTest;

namespace {

class CaptureLive : public CaptureTest {
protected:
    void TearDown() override {
        norva_sim::SetFrameSource(0, nullptr); // a test's source, gone with a failed assertion
        norva_sim::SetPacedFrameRate(0);
        CaptureTest::TearDown();
    }
    /** Triggers one frame and acquires it. */
    CI_SHOT *next() {
        EXPECT_EQ(CI_PipelineTriggerShoot(pipe), QOR_RES_OK);
        CI_SHOT *shot = nullptr;
        EXPECT_EQ(CI_PipelineAcquireShot(pipe, &shot), QOR_RES_OK);
        return shot;
    }
    /** Paced at 20 frames per second on the test's clock standing still, frames from `source`, capture started. */
    void beginPacedRun(norva_sim::SimFrameSource *source) {
        norva_sim::SetFrameSource(0, source);
        norva_sim::SetManualPacedClock(true);
        norva_sim::SetPacedFrameRate(20.0);
        startWith(3, 3, 3);
    }
    /** Releases the shots, stops the capture and leaves paced mode, its manual clock and the test's source. */
    void endPacedRun(std::initializer_list<CI_SHOT *> shots) {
        for (CI_SHOT *shot : shots)
            ASSERT_EQ(CI_PipelineReleaseShot(pipe, shot), QOR_RES_OK);
        ASSERT_EQ(CI_PipelineStopCapture(pipe), QOR_RES_OK);
        norva_sim::SetManualPacedClock(false);
        norva_sim::SetPacedFrameRate(0);
        norva_sim::SetFrameSource(0, nullptr);
        ASSERT_EQ(CI_PipelineDeleteShots(pipe), QOR_RES_OK);
    }
    /** Adds one buffer of each output to a pipeline. */
    void addBuffers(CI_PIPELINE *p) {
        QOR_UINT32 id = 0;
        ASSERT_EQ(CI_PipelineAllocateBuffer(p, CI_TYPE_ENCODER, bufferSize(CI_TYPE_ENCODER), 0, &id), QOR_RES_OK);
        ASSERT_EQ(CI_PipelineAllocateBuffer(p, CI_TYPE_DISPLAY, bufferSize(CI_TYPE_DISPLAY), 0, &id), QOR_RES_OK);
    }
};

/** An imager port as the board's: the frames of the sensor behind it, or the data generator's while one drives it. */
class Port : public norva_sim::SimFrameSourceFront {
public:
    norva_sim::SimFrameSource *sensor = nullptr;

protected:
    norva_sim::SimFrameSource *behind(unsigned gasket) override {
        return norva_sim::DatagenDrivesGasket(gasket) ? &norva_sim::DatagenFrameSource() : sensor;
    }
};

// Paced: consecutive frames are a frame period apart, also for a consumer that comes late with no shot enqueued
// (its next frame comes at the next slot of the grid); back on demand, frames come at once.
TEST_F(CaptureLive, PacedModeDeliversAtTheFrameRate) {
    startWith(2, 2, 2);
    norva_sim::SetPacedFrameRate(20.0); // 50 ms
    EXPECT_EQ(norva_sim::PacedFrameRate(), 20.0);
    // Interrupt times are taken when a frame is complete, so the time the model took (and, on a loaded
    // machine, the wait for a core) shifts each one: compare the spans from the first frame, and from the
    // first frame after the late consumer, with half a period of slack. Frames on demand come far faster.
    constexpr uint64_t kPeriod = 50000000, kSlack = 25000000;
    uint64_t times[6] = {};
    for (int i = 0; i < 6; i++) {
        if (i == 3)
            std::this_thread::sleep_for(std::chrono::milliseconds(150)); // a late consumer
        CI_SHOT *shot = next();
        ASSERT_NE(shot, nullptr);
        times[i] = shot->ui64InterruptSysTime;
        ASSERT_EQ(CI_PipelineReleaseShot(pipe, shot), QOR_RES_OK);
    }
    for (int i = 1; i < 3; i++)
        EXPECT_GE(times[i] - times[0], i * kPeriod - kSlack) << "frame " << i;
    EXPECT_GE(times[3] - times[2], 150000000u);
    for (int i = 4; i < 6; i++)
        EXPECT_GE(times[i] - times[3], (i - 3) * kPeriod - kSlack) << "frame " << i;
    // A pace of a frame every 10 s, turned off at once: paced, the next five frames would take at least four
    // periods (40 s); on demand they come at once, which the bound allows for on a machine however busy.
    norva_sim::SetPacedFrameRate(0.1);
    norva_sim::SetPacedFrameRate(0);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 5; i++)
        ASSERT_EQ(CI_PipelineReleaseShot(pipe, next()), QOR_RES_OK);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// Paced, the device captures on the sensor's clock whoever waits: shots enqueued before a slot are filled at it
// (their interrupt time the slot's), a slot that finds no shot is counted as missed, a consumer that comes back
// late finds the frames taken meanwhile, and the grid is never moved by it. No frame is rendered for a slot
// nobody takes. A frame longer than the period puts the next slot that much later. The paced clock stands still
// but for the test's steps, so nothing here depends on the machine's speed.
TEST_F(CaptureLive, ALateConsumerFindsTheFramesTakenOnTheSensorsClock) {
    constexpr uint64_t kPeriod = 50000000; // 20 frames per second
    struct Case {
        const char *name;
        double stretch; // frame length in periods
    };
    for (const Case &c : {Case{"frames of one period", 1.0}, Case{"frames stretched by a long exposure", 2.5}}) {
        SCOPED_TRACE(c.name);
        StretchedSource source;
        source.stretch = c.stretch;
        beginPacedRun(&source);
        const uint64_t frame = static_cast<uint64_t>(kPeriod * c.stretch);
        // Two shots, then the consumer away for three and a half frames: the first two slots fill the shots, the
        // third finds none.
        ASSERT_EQ(CI_PipelineTriggerShoot(pipe), QOR_RES_OK);
        ASSERT_EQ(CI_PipelineTriggerShoot(pipe), QOR_RES_OK);
        norva_sim::AdvancePacedClock(3 * frame + frame / 2);
        CI_SHOT *first = nullptr, *second = nullptr, *third = nullptr;
        ASSERT_EQ(CI_PipelineAcquireShot(pipe, &first), QOR_RES_OK);
        ASSERT_EQ(CI_PipelineAcquireShot(pipe, &second), QOR_RES_OK);
        EXPECT_EQ(second->ui64InterruptSysTime - first->ui64InterruptSysTime, frame);
        // Each frame starts (its linked-list time) one frame length before its slot ends, the first one too.
        for (const CI_SHOT *shot : {first, second})
            EXPECT_EQ(shot->ui64InterruptSysTime - shot->ui64LinkedListSysTime, frame);
        EXPECT_EQ(first->i32MissedFrames, 0);
        EXPECT_EQ(second->i32MissedFrames, 0);
        EXPECT_EQ(source.rendered, 2);
        EXPECT_EQ(source.passed, 1);
        // The next shot takes the fourth slot, half a frame on: the grid stayed where it was.
        ASSERT_EQ(CI_PipelineTriggerShoot(pipe), QOR_RES_OK);
        norva_sim::AdvancePacedClock(frame / 2);
        ASSERT_EQ(CI_PipelineAcquireShot(pipe, &third), QOR_RES_OK);
        EXPECT_EQ(third->ui64InterruptSysTime - second->ui64InterruptSysTime, 2 * frame);
        EXPECT_EQ(third->i32MissedFrames, 1);
        endPacedRun({first, second, third});
    }
}

/** A sensor whose setting (its exposure, say) is `before` up to a write at `changeNs`, `after` from then on. */
class WrittenSource : public StretchedSource {
public:
    bool latch(unsigned, bool on, uint64_t startNs) override {
        latched = on && startNs >= changeNs ? after : before;
        return true;
    }
    void render(const norva_sim::SimFrameContext &ctx) override {
        renderedWith = latched;
        StretchedSource::render(ctx);
    }
    int before = 1, after = 2, latched = 0, renderedWith = 0;
    uint64_t changeNs = UINT64_MAX;
};

// Paced, the device makes a frame during its slot, from the settings its slot began with, once a shot takes it: it is
// ready at the slot's end, when it is handed out (as the board hands it out then) without being made then. A write
// during the slot reaches the next frame only. The test's clock moves only by its steps.
TEST_F(CaptureLive, APacedFrameIsMadeDuringItsSlotAndHandedOutAtItsEnd) {
    constexpr uint64_t kPeriod = 50000000; // 20 frames per second
    WrittenSource source;
    beginPacedRun(&source);
    const uint64_t t0 = norva_sim::PacedClockNow();
    ASSERT_EQ(CI_PipelineTriggerShoot(pipe), QOR_RES_OK);
    ASSERT_EQ(CI_PipelineTriggerShoot(pipe), QOR_RES_OK);
    norva_sim::AdvancePacedClock(kPeriod / 5);
    source.changeNs = t0 + kPeriod / 5; // written a fifth into the first slot
    norva_sim::AdvancePacedClock(kPeriod / 5);
    EXPECT_EQ(CI_PipelineHasWaiting(pipe), 0) << "a frame was handed out before its slot ended";
    EXPECT_EQ(source.rendered, 1) << "the frame of the slot in progress was not made during its slot";
    EXPECT_EQ(source.renderedWith, source.before) << "the first frame began before the write";
    CI_SHOT *none = nullptr;
    norva_test::stderrOf([&] { EXPECT_EQ(CI_PipelineAcquireShotNB(pipe, &none), QOR_RES_IN_PROGRESS); });
    // At the slot's end the frame made during it is handed out; the second slot's frame is made during the second.
    norva_sim::AdvancePacedClock(kPeriod - 2 * kPeriod / 5);
    EXPECT_EQ(CI_PipelineHasWaiting(pipe), 1);
    CI_SHOT *first = nullptr;
    ASSERT_EQ(CI_PipelineAcquireShot(pipe, &first), QOR_RES_OK);
    EXPECT_EQ(first->ui64LinkedListSysTime, t0);
    EXPECT_EQ(first->ui64InterruptSysTime, t0 + kPeriod);
    EXPECT_EQ(source.rendered, 2);
    EXPECT_EQ(source.renderedWith, source.after) << "the second frame began after the write";
    norva_sim::AdvancePacedClock(kPeriod);
    CI_SHOT *second = nullptr;
    ASSERT_EQ(CI_PipelineAcquireShot(pipe, &second), QOR_RES_OK);
    EXPECT_EQ(second->ui64InterruptSysTime, t0 + 2 * kPeriod);
    EXPECT_EQ(second->i32MissedFrames, 0);
    EXPECT_EQ(source.rendered, 2);
    endPacedRun({first, second});
}

/**
 * A sensor's frames on demand: each lasts `lengthNs` (its exposure and read-out), whatever the pace; the moment the
 * settings of each frame it begins were fixed at (0: not fixed), in `latchedAt`.
 */
class SensorLengthSource : public StretchedSource {
public:
    uint64_t frameLengthNs(unsigned, uint64_t) override { return lengthNs; }
    bool latch(unsigned, bool on, uint64_t startNs) override {
        latched = on ? startNs : 0;
        return true;
    }
    bool begin(unsigned gasket) override {
        if (begun < 4)
            latchedAt[begun] = latched;
        begun++;
        return StretchedSource::begin(gasket);
    }
    uint64_t lengthNs = 30000000;
    uint64_t latched = 0, latchedAt[4] = {0, 0, 0, 0};
    int begun = 0;
};

uint64_t monotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

/**
 * On demand, `count` shots enqueued from `before` on, shot i's enqueue returning at `enqueued[i]`: nothing asks for
 * their frames, which come of themselves (bounded, so that a device that makes none fails), each `lengthNs` long,
 * back to back from the first enqueue on: each begins as the one before it ends, or at its own enqueue where that
 * came later (a test thread held up on a loaded machine); acquired into `shots`.
 */
void takeBackToBack(CI_PIPELINE *pipe, CI_SHOT **shots, int count, uint64_t before, const uint64_t *enqueued,
                    uint64_t lengthNs) {
    const uint64_t after = enqueued[0];
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (CI_PipelineHasWaiting(pipe) < count && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(CI_PipelineHasWaiting(pipe), count) << "the device made no frame for some of the shots enqueued";
    for (int i = 0; i < count; i++)
        ASSERT_EQ(CI_PipelineAcquireShot(pipe, &shots[i]), QOR_RES_OK);
    EXPECT_GE(shots[0]->ui64LinkedListSysTime, before);
    EXPECT_LE(shots[0]->ui64LinkedListSysTime, after);
    for (int i = 0; i < count; i++) {
        SCOPED_TRACE("frame " + std::to_string(i));
        if (i > 0 && shots[i - 1]->ui64InterruptSysTime >= enqueued[i]) {
            EXPECT_EQ(shots[i]->ui64LinkedListSysTime, shots[i - 1]->ui64InterruptSysTime) << "an idle gap";
        } else if (i > 0) {
            EXPECT_GE(shots[i]->ui64LinkedListSysTime, shots[i - 1]->ui64InterruptSysTime) << "overlaps the one before";
            EXPECT_LE(shots[i]->ui64LinkedListSysTime, enqueued[i]) << "began after its enqueue";
        }
        EXPECT_EQ(shots[i]->ui64InterruptSysTime - shots[i]->ui64LinkedListSysTime, lengthNs);
    }
}

// On demand, the device makes the frame of each shot enqueued on the sensor's clock without waiting for a consumer
// to ask: the first begins when it is enqueued, the next as the one before it ends, each lasts the sensor's frame
// and keeps the settings of its beginning however late the device makes it, and both are waiting for a consumer
// that comes back later (a fetch short of a buffer takes them ahead).
TEST_F(CaptureLive, OnDemandEnqueuedFramesAreMadeOnTheSensorsClock) {
    SensorLengthSource source;
    norva_sim::SetFrameSource(0, &source);
    startWith(4, 4, 4);
    // Every shot enqueued ahead, as a capture queue holds them: the sensor streams back to back at its own rate.
    constexpr int kShots = 4;
    const uint64_t before = monotonicNs();
    uint64_t enqueued[kShots] = {};
    for (int i = 0; i < kShots; i++) {
        ASSERT_EQ(CI_PipelineTriggerShoot(pipe), QOR_RES_OK);
        enqueued[i] = monotonicNs();
    }
    CI_SHOT *shots[kShots] = {};
    ASSERT_NO_FATAL_FAILURE(takeBackToBack(pipe, shots, kShots, before, enqueued, source.lengthNs));
    EXPECT_EQ(source.rendered, kShots);
    for (int i = 0; i < kShots; i++) {
        EXPECT_EQ(source.latchedAt[i], shots[i]->ui64LinkedListSysTime)
            << "frame " << i << ": the frame's settings were not fixed at its beginning";
    }
    EXPECT_EQ(source.latched, 0u) << "the settings stay fixed after the frame";
    for (CI_SHOT *shot : shots)
        ASSERT_EQ(CI_PipelineReleaseShot(pipe, shot), QOR_RES_OK);
    ASSERT_EQ(CI_PipelineStopCapture(pipe), QOR_RES_OK);
    norva_sim::SetFrameSource(0, nullptr);
    ASSERT_EQ(CI_PipelineDeleteShots(pipe), QOR_RES_OK);
}

// On demand, a data generator's frames come on a clock of the rate the stack runs it at, as a sensor's: the device
// makes the frame of each shot enqueued ahead without waiting for a consumer, the next as the one before it ends,
// each lasting the generator's period, so that a consumer that comes back later finds them all waiting.
TEST_F(CaptureLive, OnDemandDataGeneratorFramesComeAtItsRate) {
    constexpr int kShots = 4;
    CI_DATAGEN *dg = nullptr;
    ASSERT_NO_FATAL_FAILURE(startDatagen(&dg, kShots));
    SEAM_DatagenFrameRate(0, 50.0);
    norva_sim::RenderDatagenAsTestPattern(true);
    startWith(kShots, kShots, kShots);
    std::vector<uint16_t> samples(kWidth * kHeight, 100);
    // As the generator's camera does: each shot enqueued, then the generator's frame for it sent.
    const uint64_t before = monotonicNs();
    uint64_t enqueued[kShots] = {};
    for (int i = 0; i < kShots; i++) {
        ASSERT_EQ(CI_PipelineTriggerShoot(pipe), QOR_RES_OK);
        enqueued[i] = monotonicNs();
        ASSERT_NO_FATAL_FAILURE(sendFrame(dg, samples.data()));
    }
    CI_SHOT *shots[kShots] = {};
    ASSERT_NO_FATAL_FAILURE(takeBackToBack(pipe, shots, kShots, before, enqueued, 20000000u));
    for (CI_SHOT *shot : shots)
        ASSERT_EQ(CI_PipelineReleaseShot(pipe, shot), QOR_RES_OK);
    ASSERT_EQ(CI_PipelineStopCapture(pipe), QOR_RES_OK);
    ASSERT_EQ(CI_PipelineDeleteShots(pipe), QOR_RES_OK);
    ASSERT_EQ(CI_DatagenDestroy(dg), QOR_RES_OK);
}

// On demand, a data generator's frame, which every capture on its gasket takes alike, waits for the shot of a second
// capture that can take it however late that shot comes (its consumer held up on a loaded machine): both get the
// one frame, and neither waits in vain.
TEST_F(CaptureLive, OnDemandDataGeneratorFrameWaitsForALateSecondShot) {
    constexpr uint64_t kLengthNs = 20000000;
    CI_DATAGEN *dg = nullptr;
    ASSERT_NO_FATAL_FAILURE(startDatagen(&dg, 2));
    SEAM_DatagenFrameRate(0, 50.0);
    norva_sim::RenderDatagenAsTestPattern(true);
    startWith(2, 2, 2);
    CI_PIPELINE *second = secondPipeline();
    ASSERT_NE(second, nullptr);
    ASSERT_EQ(CI_PipelineAddPool(second, 2), QOR_RES_OK);
    addBuffers(second);
    ASSERT_EQ(CI_PipelineStartCapture(second), QOR_RES_OK);
    const std::vector<uint16_t> samples(kWidth * kHeight, 100);
    ASSERT_EQ(CI_PipelineTriggerShoot(pipe), QOR_RES_OK);
    ASSERT_NO_FATAL_FAILURE(sendFrame(dg, samples.data()));
    // The second capture's shot comes three frames later.
    std::this_thread::sleep_for(std::chrono::nanoseconds(3 * kLengthNs));
    ASSERT_EQ(CI_PipelineTriggerShoot(second), QOR_RES_OK);
    CI_SHOT *first = nullptr, *other = nullptr;
    ASSERT_EQ(CI_PipelineAcquireShot(pipe, &first), QOR_RES_OK);
    ASSERT_EQ(CI_PipelineAcquireShot(second, &other), QOR_RES_OK) << "the second capture got no frame";
    EXPECT_EQ(other->ui64InterruptSysTime, first->ui64InterruptSysTime) << "not the one frame";
    ASSERT_EQ(CI_PipelineReleaseShot(pipe, first), QOR_RES_OK);
    ASSERT_EQ(CI_PipelineReleaseShot(second, other), QOR_RES_OK);
    ASSERT_EQ(CI_PipelineStopCapture(second), QOR_RES_OK);
    ASSERT_EQ(CI_PipelineDestroy(second), QOR_RES_OK);
    ASSERT_EQ(CI_PipelineStopCapture(pipe), QOR_RES_OK);
    ASSERT_EQ(CI_PipelineDeleteShots(pipe), QOR_RES_OK);
    ASSERT_EQ(CI_DatagenDestroy(dg), QOR_RES_OK);
}

/** A source whose frames last `before` periods up to a change made at `changeNs`, `after` periods from then on. */
class ChangingSource : public StretchedSource {
public:
    bool latch(unsigned, bool on, uint64_t startNs) override {
        stretch = on && startNs >= changeNs ? after : before;
        until = on && startNs < changeNs ? changeNs : UINT64_MAX;
        return true;
    }
    uint64_t latchedUntilNs(unsigned) override { return until; }
    double before = 1.0, after = 1.0;
    uint64_t changeNs = UINT64_MAX, until = UINT64_MAX;
};

// The frames nobody takes are counted at the lengths they had: a change of the frame length made during a frame
// reaches the frames begun after it, and a consumer back later is told exactly the frames that went by, long and
// short, and gets the frame of the slot the grid has at its trigger.
TEST_F(CaptureLive, FramesMissedAcrossAChangeOfLengthAreCountedAtTheirLengths) {
    constexpr uint64_t kPeriod = 50000000;
    ChangingSource source;
    source.before = 2.5; // 125 ms
    source.after = 1.0;  // 50 ms
    beginPacedRun(&source);
    const uint64_t t0 = norva_sim::PacedClockNow();
    // Frames: [0, 125] taken, [125, 250] and [250, 375] long (the second began before the change at 260), then
    // [375, 425] and [425, 475] short; the second shot, triggered at 430, takes the last of them.
    source.changeNs = t0 + 260 * kPeriod / 50;
    ASSERT_EQ(CI_PipelineTriggerShoot(pipe), QOR_RES_OK);
    norva_sim::AdvancePacedClock(430 * kPeriod / 50);
    ASSERT_EQ(CI_PipelineTriggerShoot(pipe), QOR_RES_OK);
    norva_sim::AdvancePacedClock(50 * kPeriod / 50);
    CI_SHOT *first = nullptr, *second = nullptr;
    ASSERT_EQ(CI_PipelineAcquireShot(pipe, &first), QOR_RES_OK);
    ASSERT_EQ(CI_PipelineAcquireShot(pipe, &second), QOR_RES_OK);
    EXPECT_EQ(first->ui64InterruptSysTime - t0, 125 * kPeriod / 50);
    EXPECT_EQ(second->ui64LinkedListSysTime - t0, 425 * kPeriod / 50);
    EXPECT_EQ(second->ui64InterruptSysTime - t0, 475 * kPeriod / 50);
    EXPECT_EQ(second->i32MissedFrames, 3);
    EXPECT_EQ(source.passed, 3);
    endPacedRun({first, second});
}

// A consumer back after a thousand frames pays one render for the shot it had enqueued, at the first slot after
// its trigger; the slots after it go by together, counted, not rendered one by one, and are reported missed.
TEST_F(CaptureLive, ALateConsumerPaysOneRenderPerShotItTakes) {
    constexpr uint64_t kPeriod = 50000000;
    StretchedSource source;
    beginPacedRun(&source);
    ASSERT_EQ(CI_PipelineTriggerShoot(pipe), QOR_RES_OK);
    norva_sim::AdvancePacedClock(1000 * kPeriod);
    CI_SHOT *first = nullptr, *second = nullptr;
    ASSERT_EQ(CI_PipelineAcquireShot(pipe, &first), QOR_RES_OK);
    EXPECT_EQ(source.rendered, 1);
    EXPECT_EQ(source.passed, 999);
    EXPECT_EQ(source.passCalls, 1);
    ASSERT_EQ(CI_PipelineTriggerShoot(pipe), QOR_RES_OK);
    norva_sim::AdvancePacedClock(kPeriod);
    ASSERT_EQ(CI_PipelineAcquireShot(pipe, &second), QOR_RES_OK);
    EXPECT_EQ(second->ui64InterruptSysTime - first->ui64InterruptSysTime, 1000 * kPeriod);
    EXPECT_EQ(second->i32MissedFrames, 999);
    EXPECT_EQ(source.rendered, 2);
    endPacedRun({first, second});
}

// Paced, a data generator's frame sent with a shot enqueued during a slot after one nobody took (the device had no
// shot pending then) goes to that shot at its own slot: the untaken slot, counted only now, does not take it.
TEST_F(CaptureLive, APacedGeneratorFrameSentAfterAnUntakenSlotGoesToItsShot) {
    CI_DATAGEN *dg = nullptr;
    ASSERT_NO_FATAL_FAILURE(startDatagen(&dg, 2));
    norva_sim::RenderDatagenAsTestPattern(true);
    norva_sim::SetCaptureTimeoutMs(200);
    norva_sim::SetManualPacedClock(true);
    norva_sim::SetPacedFrameRate(20.0);
    startWith(2, 2, 2);
    // Halfway through the second slot: the first ended with no shot pending.
    norva_sim::AdvancePacedClock(75000000);
    std::vector<uint16_t> samples(kWidth * kHeight, 100);
    ASSERT_EQ(CI_PipelineTriggerShoot(pipe), QOR_RES_OK);
    ASSERT_NO_FATAL_FAILURE(sendFrame(dg, samples.data()));
    norva_sim::AdvancePacedClock(25000000);
    CI_SHOT *shot = nullptr;
    ASSERT_EQ(CI_PipelineAcquireShot(pipe, &shot), QOR_RES_OK) << "the shot's frame went to the slot nobody took";
    endPacedRun({shot});
    ASSERT_EQ(CI_DatagenDestroy(dg), QOR_RES_OK);
}

// A shot pending at a slot whose frame has not come yet (a data generator's frame inserted late) is not passed
// over: the slot waits for the frame, which fills the shot at that slot, or at the last slot of the grid by the time
// it came when that is later.
TEST_F(CaptureLive, ASlotWaitsForAFrameThatComesLate) {
    constexpr uint64_t kPeriod = 50000000;
    StretchedSource source;
    norva_sim::SetCaptureTimeoutMs(50);
    beginPacedRun(&source);
    CI_SHOT *shots[3] = {nullptr, nullptr, nullptr};
    ASSERT_EQ(CI_PipelineTriggerShoot(pipe), QOR_RES_OK);
    norva_sim::AdvancePacedClock(kPeriod);
    ASSERT_EQ(CI_PipelineAcquireShot(pipe, &shots[0]), QOR_RES_OK);
    const uint64_t t1 = shots[0]->ui64InterruptSysTime;
    struct Step {
        uint64_t away; /* the clock's step with no frame in the source */
        uint64_t slot; /* the slot that fills the shot, after t1 */
    };
    const Step steps[] = {{kPeriod + kPeriod / 2, kPeriod}, {2 * kPeriod, 3 * kPeriod}};
    for (int i = 0; i < 2; i++) {
        source.available = 0;
        ASSERT_EQ(CI_PipelineTriggerShoot(pipe), QOR_RES_OK);
        norva_sim::AdvancePacedClock(steps[i].away);
        CI_SHOT *none = nullptr;
        norva_test::stderrOf([&] { EXPECT_EQ(CI_PipelineAcquireShot(pipe, &none), QOR_RES_TIMEOUT); });
        source.available = 1;
        ASSERT_EQ(CI_PipelineAcquireShot(pipe, &shots[i + 1]), QOR_RES_OK);
        EXPECT_EQ(shots[i + 1]->ui64InterruptSysTime - t1, steps[i].slot);
    }
    EXPECT_EQ(source.rendered, 3);
    norva_sim::SetCaptureTimeoutMs(1000);
    endPacedRun({shots[0], shots[1], shots[2]});
}

// Paced, a data generator's frame waits until every capture on its gasket has a shot for it, but for a capture that
// cannot be triggered: a second capture started before it is set up (no shot yet), or with every buffer held by its
// consumer, never holds back the first capture's frames, which keep coming at their slots.
TEST_F(CaptureLive, ADatagenFrameWaitsForNoCaptureThatCannotBeTriggered) {
    constexpr uint64_t kPeriod = 50000000;
    CI_DATAGEN *dg = nullptr;
    ASSERT_NO_FATAL_FAILURE(startDatagen(&dg, 7)); // a buffer for each frame it sends
    norva_sim::RenderDatagenAsTestPattern(true);
    const std::vector<uint16_t> samples(kWidth * kHeight, 100);
    norva_sim::SetManualPacedClock(true);
    norva_sim::SetPacedFrameRate(20.0);
    norva_sim::SetCaptureTimeoutMs(50);
    startWith(3, 3, 3);
    struct Case {
        const char *name;
        unsigned shots; /* of the second capture, beside a buffer of each output; it keeps the frame it takes */
    };
    for (const Case &k : {Case{"no shot yet", 0}, Case{"every buffer held by its consumer", 2}}) {
        SCOPED_TRACE(k.name);
        CI_PIPELINE *second = secondPipeline();
        ASSERT_NE(second, nullptr);
        if (k.shots != 0) {
            ASSERT_EQ(CI_PipelineAddPool(second, k.shots), QOR_RES_OK);
        }
        addBuffers(second);
        ASSERT_EQ(CI_PipelineStartCapture(second), QOR_RES_OK);
        CI_SHOT *kept = nullptr;
        if (k.shots != 0) {
            // Both triggered: the frame goes to both, and the second's consumer keeps it.
            ASSERT_EQ(CI_PipelineTriggerShoot(pipe), QOR_RES_OK);
            ASSERT_EQ(CI_PipelineTriggerShoot(second), QOR_RES_OK);
            ASSERT_NO_FATAL_FAILURE(sendFrame(dg, samples.data()));
            norva_sim::AdvancePacedClock(kPeriod);
            CI_SHOT *shot = nullptr;
            ASSERT_EQ(CI_PipelineAcquireShot(pipe, &shot), QOR_RES_OK);
            ASSERT_EQ(CI_PipelineAcquireShot(second, &kept), QOR_RES_OK);
            EXPECT_EQ(kept->ui64InterruptSysTime, shot->ui64InterruptSysTime);
            ASSERT_EQ(CI_PipelineReleaseShot(pipe, shot), QOR_RES_OK);
        }
        uint64_t last = 0;
        for (int i = 0; i < 3; i++) {
            ASSERT_EQ(CI_PipelineTriggerShoot(pipe), QOR_RES_OK);
            ASSERT_NO_FATAL_FAILURE(sendFrame(dg, samples.data()));
            norva_sim::AdvancePacedClock(kPeriod);
            CI_SHOT *shot = nullptr;
            ASSERT_EQ(CI_PipelineAcquireShot(pipe, &shot), QOR_RES_OK) << "frame " << i;
            EXPECT_GT(shot->ui64InterruptSysTime, last);
            last = shot->ui64InterruptSysTime;
            ASSERT_EQ(CI_PipelineReleaseShot(pipe, shot), QOR_RES_OK);
        }
        if (kept != nullptr) {
            ASSERT_EQ(CI_PipelineReleaseShot(second, kept), QOR_RES_OK);
        }
        ASSERT_EQ(CI_PipelineDestroy(second), QOR_RES_OK);
    }
    ASSERT_EQ(CI_PipelineStopCapture(pipe), QOR_RES_OK);
    ASSERT_EQ(CI_DatagenDestroy(dg), QOR_RES_OK);
    norva_sim::SetCaptureTimeoutMs(1000);
    norva_sim::SetManualPacedClock(false);
}

// A capture's first paced frame lasts what its own source makes. A capture starts before its source streams: a data
// generator's capture started after a sensor's on the same port, where the sensor stays behind the port until the
// generator drives it, lasts the generator's frame, not the sensor's mode.
TEST_F(CaptureLive, AFirstFrameLastsWhatItsOwnSourceMakes) {
    constexpr uint64_t kPeriod = 50000000;
    StretchedSource sensor;
    sensor.stretch = 2.0;
    Port port;
    port.sensor = &sensor;
    CI_DATAGEN *dg = nullptr;
    ASSERT_NO_FATAL_FAILURE(startDatagen(&dg, 1));
    ASSERT_EQ(CI_DatagenStop(dg), QOR_RES_OK); // started after the capture, as a camera does
    norva_sim::RenderDatagenAsTestPattern(true);
    const std::vector<uint16_t> samples(kWidth * kHeight, 100);
    norva_sim::SetFrameSource(0, &port);
    norva_sim::SetManualPacedClock(true);
    norva_sim::SetPacedFrameRate(20.0);
    startWith(2, 2, 2);
    ASSERT_EQ(CI_PipelineStopCapture(pipe), QOR_RES_OK);
    struct Case {
        const char *name;
        bool datagen;
        uint64_t lengthNs; /* of the first frame */
    };
    for (const Case &k : {Case{"the sensor", false, 2 * kPeriod}, Case{"a data generator after it", true, kPeriod}}) {
        SCOPED_TRACE(k.name);
        ASSERT_EQ(CI_PipelineStartCapture(pipe), QOR_RES_OK);
        if (k.datagen) {
            ASSERT_EQ(CI_DatagenStart(dg), QOR_RES_OK);
        }
        ASSERT_EQ(CI_PipelineTriggerShoot(pipe), QOR_RES_OK);
        if (k.datagen) {
            ASSERT_NO_FATAL_FAILURE(sendFrame(dg, samples.data()));
        }
        norva_sim::AdvancePacedClock(2 * kPeriod);
        CI_SHOT *shot = nullptr;
        ASSERT_EQ(CI_PipelineAcquireShot(pipe, &shot), QOR_RES_OK);
        EXPECT_EQ(shot->ui64InterruptSysTime - shot->ui64LinkedListSysTime, k.lengthNs);
        ASSERT_EQ(CI_PipelineReleaseShot(pipe, shot), QOR_RES_OK);
        ASSERT_EQ(CI_PipelineStopCapture(pipe), QOR_RES_OK);
        if (k.datagen) {
            ASSERT_EQ(CI_DatagenStop(dg), QOR_RES_OK);
        }
    }
    norva_sim::SetFrameSource(0, nullptr);
    ASSERT_EQ(CI_DatagenDestroy(dg), QOR_RES_OK);
    norva_sim::SetManualPacedClock(false);
}

// A rate below one frame a second: every acquire waits as long as a frame takes (three frames of 2 s here, about
// 6 s of wall time), far past the capture timeout of 1 s.
TEST_F(CaptureLive, APacedRateBelowOneFrameASecondDeliversEveryFrame) {
    norva_sim::SetPacedFrameRate(0.5);
    startWith(3, 3, 3);
    uint64_t times[3] = {};
    for (uint64_t &time : times) {
        ASSERT_EQ(CI_PipelineTriggerShoot(pipe), QOR_RES_OK);
        CI_SHOT *shot = nullptr;
        ASSERT_EQ(CI_PipelineAcquireShot(pipe, &shot), QOR_RES_OK);
        time = shot->ui64InterruptSysTime;
        ASSERT_EQ(CI_PipelineReleaseShot(pipe, shot), QOR_RES_OK);
    }
    EXPECT_GE(times[2] - times[0], 4000000000u);
}

// Paced, the device's thread runs the slots a shot takes and sleeps while no shot is pending (a paused pipeline, a
// consumer away): the slots nobody takes go by without waking it, and are still counted as missed.
TEST_F(CaptureLive, SlotsNobodyTakesLeaveTheDeviceThreadAsleep) {
    norva_sim::SetPacedFrameRate(1000.0);
    startWith(2, 2, 2);
    CI_SHOT *first = next();
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(CI_PipelineReleaseShot(pipe, first), QOR_RES_OK);
    // Nothing pending: a blocking acquire waits out the capture timeout while about a hundred slots go by.
    norva_sim::SetCaptureTimeoutMs(100);
    const uint64_t before = norva_sim::GetCaptureCounters().deviceThreadWakeups;
    CI_SHOT *none = nullptr;
    norva_test::stderrOf([&] { EXPECT_EQ(CI_PipelineAcquireShot(pipe, &none), QOR_RES_TIMEOUT); });
    const uint64_t wakeups = norva_sim::GetCaptureCounters().deviceThreadWakeups - before;
    norva_sim::SetCaptureTimeoutMs(1000);
    CI_SHOT *second = next();
    ASSERT_NE(second, nullptr);
    EXPECT_GE(second->i32MissedFrames, 90);
    // The thread may still be on its way to sleep after the first frame: a wake or two, never one per slot.
    EXPECT_LE(wakeups, 2u);
    ASSERT_EQ(CI_PipelineReleaseShot(pipe, second), QOR_RES_OK);
}

// NORVA_SIM_PACED_FPS, read at a reset: a rate from 1e-09 (the longest period the device waits for) to 1000 paces the
// frames; anything else leaves them on demand with an error naming the variable and its value, never silently.
TEST(CapturePacedEnvironment, TakesARateOrSaysWhyNot) {
    struct Case {
        const char *value;
        double fps; /* the rate taken; 0: on demand */
        bool refused;
    };
    const Case kCases[] = {
        {"12.5", 12.5, false}, {"1000", 1000, false}, {"", 0, false},     {"abc", 0, true}, {"0", 0, true},
        {"-3", 0, true},       {"1001", 0, true},     {"30fps", 0, true}, {"nan", 0, true}, {"1e-300", 0, true},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.value);
        ASSERT_EQ(setenv("NORVA_SIM_PACED_FPS", c.value, 1), 0);
        const std::string log = norva_test::stderrOf([] { norva_sim::ResetPlatform(); });
        EXPECT_EQ(norva_sim::PacedFrameRate(), c.fps);
        if (c.refused)
            EXPECT_NE(
                log.find(std::string("NORVA_SIM_PACED_FPS=\"") + c.value + "\" is not a number of frames per second"),
                std::string::npos)
                << log;
        else
            EXPECT_EQ(log.find("NORVA_SIM_PACED_FPS"), std::string::npos) << log;
    }
    unsetenv("NORVA_SIM_PACED_FPS");
    norva_sim::ResetPlatform();
    EXPECT_EQ(norva_sim::PacedFrameRate(), 0.0);
}

// A stop wakes an acquire that waits for the next frame time.
TEST_F(CaptureLive, StopWakesAPacedAcquire) {
    startWith(2, 2, 2);
    // A frame every 30 s, and blocking calls bounded far beyond that: an acquire that the stop did not wake would
    // wait for the next frame.
    norva_sim::SetPacedFrameRate(1.0 / 30);
    norva_sim::SetCaptureTimeoutMs(60000);
    ASSERT_EQ(CI_PipelineTriggerShoot(pipe), QOR_RES_OK);
    const auto start = std::chrono::steady_clock::now();
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(CI_PipelineStopCapture(pipe), QOR_RES_OK);
    });
    CI_SHOT *shot = nullptr;
    EXPECT_NE(CI_PipelineAcquireShot(pipe, &shot), QOR_RES_OK);
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
}

struct OffsetCase {
    uint32_t offset;   // asked of the device
    uint32_t room;     // bytes the buffers have beyond the layout
    uint32_t expected; // where the first plane starts
    const char *name;
};
void PrintTo(const OffsetCase &c, std::ostream *os) { *os << c.name; }

class CaptureOffsets : public CaptureTest, public ::testing::WithParamInterface<OffsetCase> {};

// Planes start at the chosen offset where the buffer has room for it, else at 0; the image is where the shot
// says it is.
TEST_P(CaptureOffsets, PlanesStartAtTheOffsetWhenTheBufferHasRoom) {
    const OffsetCase &c = GetParam();
    norva_sim::SetPlaneOffset(c.offset);
    startWith(1, 1, 1, c.room);
    ASSERT_EQ(CI_PipelineTriggerShoot(pipe), QOR_RES_OK);
    CI_SHOT *shot = nullptr;
    ASSERT_EQ(CI_PipelineAcquireShot(pipe, &shot), QOR_RES_OK);
    EXPECT_EQ(shot->aEncOffset[0], c.expected);
    EXPECT_EQ(shot->aEncOffset[1], c.expected + shot->aEncYSize[0] * shot->aEncYSize[1]);
    EXPECT_EQ(shot->ui32DispOffset, c.expected);
    EXPECT_EQ(shotMismatches(shot, 1), 0u);
    ASSERT_EQ(CI_PipelineReleaseShot(pipe, shot), QOR_RES_OK);
}

const OffsetCase kOffsets[] = {
    {0, 4096, 0, "NoOffsetAsked"},
    {4096, 4096, 4096, "RoomForIt"},
    {4096, 100, 0, "NoRoom"},
    {96, 96, 96, "SmallOffset"},
};
INSTANTIATE_TEST_SUITE_P(Planes, CaptureOffsets, ::testing::ValuesIn(kOffsets),
                         [](const ::testing::TestParamInfo<OffsetCase> &i) { return std::string(i.param.name); });

// Each frame leaves a record found by its interrupt time: the statistics sums written and the error flag; an
// error injected for "any pipeline" hits the next frame only; acquires and releases are counted.
TEST_F(CaptureLive, FrameRecordsAndCounters) {
    startWith(2, 2, 2);
    const norva_sim::SimCaptureCounters before = norva_sim::GetCaptureCounters();
    norva_sim::SimSaveStats stats;
    memset(&stats, 0, sizeof(stats));
    for (int b = 0; b < 64; b++)
        stats.hisGlobal[b] = static_cast<uint32_t>(b + 1); // 2080
    stats.hisRegion[6][6][15] = 7;
    stats.fosRoi = 1234;
    stats.fosGrid[0][0] = 10;
    stats.fosGrid[6][6] = 20;
    norva_sim::QueueStatistics(pipelineId(), stats);

    CI_SHOT *first = next();
    ASSERT_NE(first, nullptr);
    norva_sim::SimFrameRecord r;
    ASSERT_TRUE(norva_sim::FindFrameRecord(first->ui64InterruptSysTime, &r));
    EXPECT_EQ(r.pipelineId, pipelineId());
    EXPECT_EQ(r.frame, 1u);
    EXPECT_EQ(r.histogramGlobalSum, 2080u);
    EXPECT_EQ(r.histogramRegionSum, 7u);
    EXPECT_EQ(r.focusRoi, 1234u);
    EXPECT_EQ(r.focusGridSum, 30u);
    EXPECT_FALSE(r.error);
    const uint64_t firstTime = first->ui64InterruptSysTime;
    ASSERT_EQ(CI_PipelineReleaseShot(pipe, first), QOR_RES_OK);

    norva_sim::InjectNextFrameError(true);
    CI_SHOT *second = next();
    ASSERT_NE(second, nullptr);
    ASSERT_TRUE(norva_sim::FindFrameRecord(second->ui64InterruptSysTime, &r));
    EXPECT_TRUE(r.error);
    EXPECT_EQ(r.frame, 2u);
    EXPECT_EQ(r.histogramGlobalSum, 0u); // no queued statistics: nothing written
    const uint64_t secondTime = second->ui64InterruptSysTime;
    CI_SHOT *third = next(); // held while the second is acquired: two shots
    ASSERT_NE(third, nullptr);
    ASSERT_TRUE(norva_sim::FindFrameRecord(third->ui64InterruptSysTime, &r));
    EXPECT_FALSE(r.error);

    norva_sim::SimCaptureCounters now = norva_sim::GetCaptureCounters();
    EXPECT_EQ(now.acquires - before.acquires, 3u);
    EXPECT_EQ(now.releases - before.releases, 1u);
    ASSERT_EQ(CI_PipelineReleaseShot(pipe, second), QOR_RES_OK);
    ASSERT_EQ(CI_PipelineReleaseShot(pipe, third), QOR_RES_OK);
    now = norva_sim::GetCaptureCounters();
    EXPECT_EQ(now.acquires - before.acquires, now.releases - before.releases);

    EXPECT_TRUE(norva_sim::FindFrameRecord(firstTime, &r));
    EXPECT_TRUE(norva_sim::FindFrameRecord(secondTime, &r));
    EXPECT_FALSE(norva_sim::FindFrameRecord(firstTime + 1, &r));
}

// The ring keeps the newest 256 records: an old frame is forgotten, memory stays flat.
TEST_F(CaptureLive, RecordsAreABoundedRing) {
    startWith(1, 1, 1);
    CI_SHOT *shot = next();
    ASSERT_NE(shot, nullptr);
    const uint64_t oldest = shot->ui64InterruptSysTime;
    ASSERT_EQ(CI_PipelineReleaseShot(pipe, shot), QOR_RES_OK);
    norva_sim::SimFrameRecord r;
    for (int i = 0; i < 256; i++) {
        shot = next();
        ASSERT_NE(shot, nullptr);
        ASSERT_EQ(CI_PipelineReleaseShot(pipe, shot), QOR_RES_OK);
        if (i == 254) {
            EXPECT_TRUE(norva_sim::FindFrameRecord(oldest, &r));
        }
    }
    EXPECT_FALSE(norva_sim::FindFrameRecord(oldest, &r));
}

} // namespace
