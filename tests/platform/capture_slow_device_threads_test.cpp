// A blocking acquire on a machine slower than the frames: a frame the device still has to make is waited for however
// late the device comes to it; a source with no frame to give ends the wait at its bound, as a stopped one does.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "stretched_source.h"
#include "support/capture_fixture.h"
#include "support/device_hold.h"
#include "support/output_capture.h"
#include "platform/sim_capture.h"
#include "platform/sim_platform.h"

namespace {

using norva_platform_test::StretchedSource;
using norva_test::DeviceHold;

class SlowDevice : public norva_test::CaptureTest {
protected:
    void TearDown() override {
        norva_sim::SetHeldSlotHook(nullptr);
        DeviceHold::instance().release();
        if (pipe != nullptr)
            (void)CI_PipelineStopCapture(pipe);
        norva_sim::SetCaptureTimeoutMs(1000);
        norva_sim::SetPacedFrameRate(0);
        norva_sim::SetFrameSource(0, nullptr);
        CaptureTest::TearDown();
    }
    /** The frames the source has, as its device thread reads them (under the platform lock). */
    static void setAvailable(StretchedSource &source, int frames) {
        std::lock_guard<std::mutex> device(norva_sim::PlatformMutex());
        source.available = frames;
    }
    StretchedSource source; // outlives the capture and the device thread's calls into it
};

// Paced at 20 frames a second with a capture timeout of 20 ms, a shot waits at a slot held open for a frame its
// source does not have. The device thread, woken there, is held before it looks at the source again (a machine that
// keeps it from its core). When the frame comes meanwhile, the acquire waits for the device however long it is held
// (here a second, far past the timeout and the three frames, 150 ms, that a wait for a frame nobody makes is given)
// and takes the frame; when no frame comes (a source that stopped making them), the acquire ends at its bound without
// waiting for the held thread, which a wait that did would find only when the test lets it go, after the acquire.
TEST_F(SlowDevice, AFrameStillToMakeIsWaitedForAndNoFrameEndsTheWait) {
    struct Case {
        const char *name;
        bool frameComes;
    };
    norva_sim::SetFrameSource(0, &source);
    norva_sim::SetPacedFrameRate(20.0);
    norva_sim::SetCaptureTimeoutMs(20);
    setAvailable(source, 0);
    startWith(2, 2, 2);
    DeviceHold &hold = DeviceHold::instance();
    norva_sim::SetHeldSlotHook(&DeviceHold::hook);
    for (const Case &k : {Case{"the frame came", true}, Case{"no frame comes", false}}) {
        SCOPED_TRACE(k.name);
        hold.arm();
        ASSERT_EQ(CI_PipelineTriggerShoot(pipe), QOR_RES_OK);
        ASSERT_TRUE(hold.waitHeld()) << "the device thread never held a slot open for the frame";
        if (k.frameComes)
            setAvailable(source, 1);
        // The device thread is let go a second after the acquire waits: at once when no frame comes.
        std::thread releaser([&] {
            if (!k.frameComes)
                return;
            const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (norva_sim::WaitingAcquires() == 0 && std::chrono::steady_clock::now() < giveUp)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::this_thread::sleep_for(std::chrono::seconds(1));
            hold.release();
        });
        const auto start = std::chrono::steady_clock::now();
        CI_SHOT *shot = nullptr;
        QOR_RESULT acquired = QOR_RES_OK;
        const std::string log = norva_test::stderrOf([&] { acquired = CI_PipelineAcquireShot(pipe, &shot); });
        const auto waited = std::chrono::steady_clock::now() - start;
        releaser.join();
        hold.release();
        if (k.frameComes) {
            ASSERT_EQ(acquired, QOR_RES_OK) << log;
            EXPECT_EQ(source.rendered, 1);
            ASSERT_EQ(CI_PipelineReleaseShot(pipe, shot), QOR_RES_OK);
        } else {
            EXPECT_EQ(acquired, QOR_RES_TIMEOUT);
            EXPECT_NE(log.find("no frame for pipeline"), std::string::npos) << log;
            EXPECT_LT(waited, std::chrono::seconds(30)) << "the acquire waited for the held device thread";
        }
    }
}

} // namespace
