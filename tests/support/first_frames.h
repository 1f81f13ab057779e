// The first frame of a camera's start, and of a start after a stop, against a later frame: what the start programmed
// is in force from the first frame on, paced and on demand.
#ifndef NORVA_TEST_SUPPORT_FIRST_FRAMES_H
#define NORVA_TEST_SUPPORT_FIRST_FRAMES_H

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "ispc/Camera.h"
#include "platform/sim_capture.h"
#include "platform/sim_node.h"
#include "support/raw_patch.h"

namespace norva_test {

/** The grey patch above the pedestal (Bayer position 0) of the camera's next frame at `exposure`, gain 1. */
inline double greyLevelOfNextFrame(ISPC::Camera &c, unsigned long exposure, unsigned width, unsigned rawWidth,
                                   unsigned height) {
    EXPECT_EQ(c.getSensor()->setExposureGain(exposure, 1.0), QOR_RES_OK);
    EXPECT_EQ(c.enqueueShot(), QOR_RES_OK);
    ISPC::Shot shot;
    EXPECT_EQ(c.acquireShot(shot, false), QOR_RES_OK);
    std::vector<uint16_t> raw;
    if (shot.RAW2DEXT.data != nullptr)
        raw = rawOf(shot.RAW2DEXT, rawWidth, height);
    EXPECT_EQ(c.releaseShot(shot), QOR_RES_OK);
    if (raw.empty())
        return 0;
    return meanOf(raw, rawWidth, norva_sim::SceneGreyPatch(width, height), 0, 0) - norva_sim::SensorPedestal(10);
}

/**
 * A ready camera started with exposure `e` programmed as an application's element does (right after the start,
 * before the first shot), stopped, then started again with 2e: the first frame of each start shows its exposure, as a
 * later frame does. Paced at 30 frames a second and on demand; the driver's waits in its start sequence last as on
 * the board, so that frames go by while the sensor is set up.
 */
inline void expectFirstFramesFollowTheStart(ISPC::Camera &c, unsigned long e, unsigned width, unsigned rawWidth,
                                            unsigned height) {
    norva_sim::SetVirtualClock(false);
    for (double fps : {30.0, 0.0}) {
        SCOPED_TRACE(fps != 0.0 ? "paced" : "on demand");
        norva_sim::SetPacedFrameRate(fps);
        ASSERT_EQ(c.startCapture(), QOR_RES_OK);
        const double first = greyLevelOfNextFrame(c, e, width, rawWidth, height);
        const double later = greyLevelOfNextFrame(c, e, width, rawWidth, height);
        ASSERT_EQ(c.stopCapture(), QOR_RES_OK);
        ASSERT_EQ(c.startCapture(), QOR_RES_OK);
        const double restarted = greyLevelOfNextFrame(c, 2 * e, width, rawWidth, height);
        ASSERT_EQ(c.stopCapture(), QOR_RES_OK);
        ASSERT_GT(later, 20.0);
        // Whole rows: each exposure within a row and a rounding.
        EXPECT_NEAR(first / later, 1.0, 0.03) << "the first frame of a start";
        EXPECT_NEAR(restarted / later, 2.0, 0.06) << "the first frame of a start after a stop";
    }
    norva_sim::SetPacedFrameRate(0);
}

} // namespace norva_test

#endif
