/*
 * Sends the data-generator ioctls straight to the simulated device and checks the result codes
 * that come back. A generator is registered for an id, given buffers, then started; after that a
 * frame is acquired, released with the trigger to queue it, and waited for. The fixture's helpers
 * fill the command structures, so the tests read as such sequences, with refusals seen as negative
 * errno values. State hangs on the descriptor that registered the generator: closing it has to
 * release generators and buffers, which the teardown verifies through the platform's counters.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

#include "ci/ci_datagen.h"
#include "ci/ci_gasket.h"
#include "ci/ci_ioctrl.h"
#include "platform/sim_default_board.h"
#include "platform/sim_frame_source.h"
#include "platform/sim_platform.h"
#include "support/output_capture.h"
#include "support/scoped_env.h"
#include "sys/sys_seam.h"

namespace {

/** The data-generator commands of the device, spoken directly (the device checks whatever the stack did). */
class DatagenDevice : public testing::Test {
protected:
    void SetUp() override {
        SEAM_Override(norva_sim::SimulationOps());
        norva_sim::ResetPlatform();
        fd = SEAM_Open("/dev/qornorva0", O_RDWR, 0);
        ASSERT_GE(fd, 0);
    }
    // The counters are read after the close and before the reset, so they show what closing the
    // descriptor released by itself. Tests that end with a generator registered or a buffer
    // allocated rely on this.
    void TearDown() override {
        if (fd >= 0) {
            EXPECT_EQ(SEAM_Close(fd), 0);
        }
        const norva_sim::PlatformCounters c = norva_sim::GetCounters();
        EXPECT_EQ(c.openDescriptors, 0);
        EXPECT_EQ(c.driverObjects, 0);
        EXPECT_EQ(c.deviceMemoryAreas, 0);
        norva_sim::ResetPlatform();
        SEAM_Override(nullptr);
    }
    long command(int on, unsigned nr, void *arg) { return SEAM_Ioctl(on, CI_IOCTL_REQUEST[nr], arg); }
    long command(unsigned nr, void *arg) { return command(fd, nr, arg); }
    // Some commands take a number in place of a pointer. Going through intptr_t keeps the sign, so
    // -1 arrives as -1.
    long commandValue(unsigned nr, long v) { return command(nr, reinterpret_cast<void *>(static_cast<intptr_t>(v))); }

    // -1 asks for a new generator and the answer is its id, counted from 0. The same command given
    // an existing id unregisters it.
    int registerGenerator() { return static_cast<int>(commandValue(CI_IIFDG_REGISTER, -1)); }
    // The defaults are settings the device accepts, 10-bit parallel on gasket 1, so a test names
    // just what it wants to vary.
    long start(int id, CI_CONV_FMT fmt = CI_DGFMT_PARALLEL, unsigned depth = 10, unsigned gasket = 1,
               unsigned index = 0, MOSAICType mosaic = MOSAIC_RGGB) {
        CI_DG_PARAM p{};
        p.datagenId = id;
        p.sDG.ui8IIFDGIndex = static_cast<QOR_UINT8>(index);
        p.sDG.eFormat = fmt;
        p.sDG.ui8FormatBitdepth = static_cast<QOR_UINT8>(depth);
        p.sDG.ui8Gasket = static_cast<QOR_UINT8>(gasket);
        p.sDG.eBayerMosaic = mosaic;
        return command(CI_IIFDG_START, &p);
    }
    // EXPECT is used because the ASSERT macros cannot leave a function that returns a value. The
    // mmapId handed back also serves as the frame id in acquire and release.
    uint32_t allocate(int id, unsigned size) {
        CI_DG_FRAMEINFO info{};
        info.datagenId = id;
        info.uiSize = size;
        EXPECT_EQ(command(CI_IIFDG_ALLOCATE, &info), 0);
        return info.mmapId;
    }
    // Frame 0 asks for the first free buffer, another number for that very buffer. The result is
    // the frame's id or a negative errno.
    long acquire(int id, uint32_t frame) {
        CI_DG_FRAMEINFO info{};
        info.datagenId = id;
        info.uiFrameId = frame;
        const long r = command(CI_IIFDG_ACQUIRE, &info);
        return r < 0 ? r : info.uiFrameId;
    }
    // The default geometry fills a test buffer exactly: 4 lines of 128 bytes are the 512 bytes
    // allocated.
    long release(int id, uint32_t frame, bool trigger, uint32_t stride = 128, uint16_t width = 64,
                 uint16_t height = 4) {
        CI_DG_FRAMETRIG t{};
        t.datagenId = id;
        t.uiFrameId = frame;
        t.uiStride = stride;
        t.uiWidth = width;
        t.uiHeight = height;
        t.uiHorizontalBlanking = 100;
        t.uiVerticalBlanking = 14;
        t.bTrigger = trigger ? 1 : 0;
        return command(CI_IIFDG_RELEASE, &t);
    }
    long wait(int id, bool blocking) {
        CI_DG_FRAMEWAIT w{};
        w.datagenId = id;
        w.bBlocking = blocking ? 1 : 0;
        return command(CI_IIFDG_WAITPROCESSED, &w);
    }

    // A negative value tells the teardown that there is nothing left to close.
    int fd = -1;
};

TEST_F(DatagenDevice, StartChecksTheSettings) {
    const int a = registerGenerator(), b = registerGenerator();
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 1);
    struct Case {
        const char *what;
        CI_CONV_FMT fmt;
        unsigned depth, gasket, index;
        MOSAICType mosaic;
        long result;
    };
    // The valid row has to stay last, as it leaves generator a running for the checks after the
    // loop. A refused row that started it all the same would turn the last result into -EBUSY.
    const Case cases[] = {
        {"generator index past the hardware's", CI_DGFMT_PARALLEL, 10, 1, 1, MOSAIC_RGGB, -EINVAL},
        {"gasket past the imagers", CI_DGFMT_PARALLEL, 10, 2, 0, MOSAIC_RGGB, -EINVAL},
        {"unknown format", CI_DGFMT_N, 10, 1, 0, MOSAIC_RGGB, -EINVAL},
        {"14-bit parallel", CI_DGFMT_PARALLEL, 14, 1, 0, MOSAIC_RGGB, -EINVAL},
        {"8-bit MIPI", CI_DGFMT_MIPI, 8, 0, 0, MOSAIC_RGGB, -EINVAL},
        {"no Bayer order", CI_DGFMT_MIPI_LF, 14, 0, 0, MOSAIC_NONE, -EINVAL},
        {"valid MIPI long format, 14 bits", CI_DGFMT_MIPI_LF, 14, 0, 0, MOSAIC_BGGR, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(start(a, c.fmt, c.depth, c.gasket, c.index, c.mosaic), c.result);
    }
    EXPECT_EQ(commandValue(CI_IIFDG_ISSTARTED, a), 1);
    EXPECT_EQ(start(a), -EBUSY);                           // already started
    EXPECT_EQ(start(b, CI_DGFMT_PARALLEL, 10, 1), -EBUSY); // the one hardware generator is in use
    EXPECT_EQ(commandValue(CI_IIFDG_STOP, a), 0);
    // Stopping a frees the hardware although a stays registered, so b can take it over.
    EXPECT_EQ(start(b), 0);
    // Another file cannot touch them.
    const int other = SEAM_Open("/dev/qornorva0", O_RDWR, 0);
    ASSERT_GE(other, 0);
    EXPECT_EQ(command(other, CI_IIFDG_STOP, reinterpret_cast<void *>(static_cast<intptr_t>(b))), -EINVAL);
    EXPECT_EQ(SEAM_Close(other), 0);
    EXPECT_EQ(commandValue(CI_IIFDG_REGISTER, a), 0);
    EXPECT_EQ(commandValue(CI_IIFDG_REGISTER, a), -EINVAL); // gone
    EXPECT_EQ(commandValue(CI_IIFDG_REGISTER, -2), -EINVAL);
}

// A wrong setting of the platform refuses the generator's start as it refuses the board's sensors, and the platform
// says why (the seam's refusal, which the sensor layer gives as the reason of the failed start).
TEST_F(DatagenDevice, AWrongSettingRefusesTheStart) {
    // Registering succeeds before the wrong value is read; it is the start that gets refused.
    const int a = registerGenerator();
    {
        // The variable is put back at the end of this block, so the board built after it no longer
        // sees the wrong value.
        norva_test::ScopedEnv env("NORVA_SIM_PACED_FPS", "abc");
        norva_test::stderrOf([] { EXPECT_FALSE(norva_sim::UseDefaultBoard()); });
        EXPECT_EQ(start(a), -EPERM);
        char why[256] = "";
        EXPECT_EQ(SEAM_Refusal(why, sizeof why), 1);
        EXPECT_EQ(std::string(why).rfind("NORVA_SIM_PACED_FPS=\"abc\" is not a number of frames per second", 0), 0u)
            << why;
    }
    EXPECT_TRUE(norva_sim::UseDefaultBoard());
    EXPECT_EQ(start(a), 0);
}

TEST_F(DatagenDevice, BuffersFollowTheirStates) {
    const int id = registerGenerator();
    const uint32_t f1 = allocate(id, 128 * 4), f2 = allocate(id, 128 * 4);
    EXPECT_GT(f1, 0u);
    EXPECT_NE(f1, f2);
    CI_DG_FRAMEINFO zero{};
    zero.datagenId = id;
    EXPECT_EQ(command(CI_IIFDG_ALLOCATE, &zero), -EINVAL); // 0 bytes
    ASSERT_EQ(start(id), 0);
    CI_DG_FRAMEINFO late{};
    late.datagenId = id;
    late.uiSize = 64;
    EXPECT_EQ(command(CI_IIFDG_ALLOCATE, &late), -EBUSY); // buffers come before start

    EXPECT_EQ(acquire(id, 0), f1);
    EXPECT_EQ(acquire(id, f1), -EALREADY);      // held
    EXPECT_EQ(acquire(id, 999), -EINVAL);       // unknown
    EXPECT_EQ(release(id, f2, false), -EINVAL); // not acquired
    // The device checks the frame again: a line that does not fit the stride, a frame beyond the buffer.
    EXPECT_EQ(release(id, f1, true, 64, 64), -EINVAL); // 88 bytes of line in a 64-byte stride
    // 5 lines of 128 bytes need 640 bytes, more than the 512 of the buffer.
    EXPECT_EQ(release(id, f1, true, 128, 64, 5), -EINVAL);
    // A stride of 96 holds the 88-byte line, and 4 such lines take 384 of the 512 bytes, yet it is
    // refused: fitting is not the only rule for a stride.
    EXPECT_EQ(release(id, f1, true, 96), -EINVAL);
    // The refusals above left f1 acquired, so the same frame can still be sent.
    EXPECT_EQ(release(id, f1, true), 0);
    {
        std::lock_guard<std::mutex> guard(norva_sim::PlatformMutex());
        // Index 1 is the gasket that start() uses by default.
        EXPECT_EQ(norva_sim::QueuedSourceFrames(1), 1u);
    }
    CI_DG_FRAMEINFO busy{};
    busy.datagenId = id;
    busy.uiFrameId = f1;
    EXPECT_EQ(command(CI_IIFDG_FREE, &busy), -EBUSY); // still the device's
    EXPECT_EQ(wait(id, false), -EALREADY);
    // f1 is queued at the device, so the first free buffer is now f2.
    EXPECT_EQ(acquire(id, 0), f2);
    EXPECT_EQ(acquire(id, 0), -EALREADY); // none left

    // Stop: the queued frame comes back, the queue empties, waits are cancelled and sending is refused.
    EXPECT_EQ(commandValue(CI_IIFDG_STOP, id), 0);
    {
        std::lock_guard<std::mutex> guard(norva_sim::PlatformMutex());
        EXPECT_EQ(norva_sim::QueuedSourceFrames(1), 0u);
    }
    EXPECT_EQ(wait(id, true), -ECANCELED);
    EXPECT_EQ(release(id, f2, true), -ECANCELED);
    // Stop took f1 out of the queue, so it can be acquired again although no capture read it.
    EXPECT_EQ(acquire(id, 0), f1);
    // A buffer held by the caller may be freed; the earlier -EBUSY came from f1 being queued.
    EXPECT_EQ(command(CI_IIFDG_FREE, &busy), 0);
    // Closing the file releases the generator and the buffer left (checked by the fixture).
}

// Nothing captures the queued frame here, so the blocking wait can end just through the close or
// its own time limit.
TEST_F(DatagenDevice, ClosingDuringAWaitEndsItAndReleasesEverything) {
    const int id = registerGenerator();
    const uint32_t f = allocate(id, 128 * 4);
    ASSERT_EQ(start(id), 0);
    ASSERT_EQ(acquire(id, 0), f);
    ASSERT_EQ(release(id, f, true), 0);
    // The wait's own bound far beyond the test's: a wait the close did not end would last a minute.
    {
        std::lock_guard<std::mutex> guard(norva_sim::PlatformMutex());
        norva_sim::SetDatagenWaitTimeoutMs(60000);
    }
    std::thread closer([&] {
        // The pause gives the main thread time to enter the wait before the descriptor goes away.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(SEAM_Close(fd), 0);
    });
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(wait(id, true), -ECANCELED);
    closer.join();
    // Cleared after the join, since the closer thread reads fd; the teardown then skips a second
    // close.
    fd = -1;
    // 30 seconds lies far above the 20 ms pause and well below the 60-second limit, so a slow
    // machine passes but a wait that ran to its limit does not.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(30));
    std::lock_guard<std::mutex> guard(norva_sim::PlatformMutex());
    EXPECT_EQ(norva_sim::QueuedSourceFrames(1), 0u);
}

} // namespace
