// Cameras on the stand-alone sensors of the simulated board: each streams into its imager port, and the raw grey
// patch follows the exposure.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ispc/Camera.h"
#include "ispc/ModuleBLC.h"
#include "ispc/ModuleIIF.h"
#include "ispc/ModuleOUT.h"
#include "ispc/ParameterFileParser.h"
#include "platform/sim_capture.h"
#include "platform/sim_sensor.h"
#include "platform/sim_standalone_sensors.h"
#include "support/board_fixture.h"
#include "support/first_frames.h"
#include "support/raw_patch.h"

using namespace ISPC;
using norva_test::meanOf;
using norva_test::rawOf;

namespace {

// Runs a camera that is built from a sensor's name over the simulated sensors and checks the raw
// pixels it delivers. A test attaches the sensor model first, since programmed() looks the sensor
// up by name; programmed() then takes the camera as far as CAM_READY. The test starts the capture,
// and capture() fetches one raw frame per call from the running camera. The camera and the S5K3P9
// model live in the fixture, so TearDown() can release them in order even after a failed
// assertion.
class CameraOnStandalone : public norva_test::BoardTest {
protected:
    void TearDown() override {
        // The camera goes before the sensor model and the board it talks to. A test that left
        // early on a failed ASSERT may leave it capturing, and destroying it then logs; stderrOf
        // keeps that out of the output.
        norva_test::stderrOf([&] { camera.reset(); });
        s5k3p9.reset();
        BoardTest::TearDown();
    }

    Camera &programmed(const char *name, int mode, unsigned width) {
        // A negative id means the name was not found. The checks here are EXPECT because ASSERT
        // needs a function returning void.
        const int id = Sensor::GetSensorId(name);
        EXPECT_GE(id, 0);
        camera.reset(new Camera(0, id, mode, 0));
        Camera &c = *camera;
        EXPECT_EQ(c.state, Camera::CAM_CONNECTED);
        // Ties the mode number to the width the caller will use to index the raw frame.
        EXPECT_EQ(c.getSensor()->uiWidth, width);
        for (SetupModule *m : std::initializer_list<SetupModule *>{new ModuleOUT(), new ModuleIIF(), new ModuleBLC()})
            EXPECT_EQ(c.getPipeline()->registerModule(m), QOR_RES_OK);
        // The modules were registered on the pipeline directly, so the state is moved by hand;
        // loadParameters() refuses a camera that is still CAM_CONNECTED.
        c.state = Camera::CAM_REGISTERED;
        std::istringstream text("OUT_DE_RAW2D TIFF10\nBLC_SENSOR_BLACK 16 16 16 16\nBLC_SYS_BLACK 64\n");
        ParameterList setup;
        EXPECT_EQ(ParameterFileParser::parse(text, setup), QOR_RES_OK);
        EXPECT_EQ(c.loadParameters(setup), QOR_RES_OK);
        EXPECT_EQ(c.program(), QOR_RES_OK);
        EXPECT_EQ(c.allocateBufferPool(2), QOR_RES_OK);
        EXPECT_EQ(c.state, Camera::CAM_READY);
        return c;
    }

    std::vector<uint16_t> capture(Camera &c, unsigned long exposure, unsigned width, unsigned height) {
        std::vector<uint16_t> raw;
        // Set before the shot is enqueued, so the exposure is in place when the frame is
        // triggered. Gain stays at 1.0, leaving exposure as the one thing that differs between
        // captures.
        EXPECT_EQ(c.getSensor()->setExposureGain(exposure, 1.0), QOR_RES_OK);
        EXPECT_EQ(c.enqueueShot(), QOR_RES_OK);
        Shot shot;
        EXPECT_EQ(c.acquireShot(shot, false), QOR_RES_OK);
        // Without raw data the vector stays empty, and the caller's size check reports it.
        if (shot.RAW2DEXT.data != nullptr)
            raw = rawOf(shot.RAW2DEXT, width, height);
        // The pixels were copied into the vector first, because a released buffer may be filled by
        // a later frame.
        EXPECT_EQ(c.releaseShot(shot), QOR_RES_OK);
        return raw;
    }

    /** The grey patch above the pedestal doubles from exposure e to 2e. */
    void expectExposureDoubles(const char *name, int mode, unsigned width, unsigned height, unsigned long e) {
        Camera &c = programmed(name, mode, width);
        ASSERT_EQ(c.startCapture(), QOR_RES_OK);
        const std::vector<uint16_t> base = capture(c, e, width, height);
        const std::vector<uint16_t> twice = capture(c, 2 * e, width, height);
        // meanOf() gets the width and a rectangle, so the frame must be complete before it is
        // read: 1280 x 720 gives 921600 samples.
        ASSERT_EQ(base.size(), static_cast<size_t>(width) * height);
        ASSERT_EQ(twice.size(), base.size());
        const norva_sim::SceneRect grey = norva_sim::SceneGreyPatch(width, height);
        // The pedestal does not grow with exposure. Left in, a signal S over a pedestal P would
        // give (2S + P) / (S + P), which is below 2.
        const double pedestal = norva_sim::SensorPedestal(10);
        // The four positions of the 2x2 colour mosaic are averaged apart: bit 0 is the column and
        // bit 1 the row, so pos 2 is column 0, row 1.
        for (unsigned pos = 0; pos < 4; pos++) {
            SCOPED_TRACE(pos);
            const double b = meanOf(base, width, grey, pos & 1, pos >> 1) - pedestal;
            const double t = meanOf(twice, width, grey, pos & 1, pos >> 1) - pedestal;
            // Keeps the ratio below meaningful: over a signal near zero, rounding alone could move
            // it out of its range.
            EXPECT_GT(b, 50.0);
            // Whole rows: doubling the exposure doubles the signal within a row and a rounding.
            EXPECT_NEAR(t / b, 2.0, 0.03);
        }
        ASSERT_EQ(c.stopCapture(), QOR_RES_OK);
    }

    /** The S5K3P9 on the first slot of a board clocked at 24 MHz, with its focus actuator (returned). */
    std::shared_ptr<norva_sim::S5k3p9Actuator> attachS5k3p9() {
        norva_test::BoardWiring board;
        board.clockMHz = "24.0";
        WriteBoard(board);
        norva_sim::SensorWiring w;
        w.address = 0x2D;
        s5k3p9 = norva_sim::AttachS5k3p9(w);
        // The actuator sits on the same bus as the sensor wired above.
        return norva_sim::AttachS5k3p9Actuator(w.bus);
    }

    std::unique_ptr<Camera> camera;
    std::shared_ptr<norva_sim::S5k3p9Model> s5k3p9;
};

TEST_F(CameraOnStandalone, Ov4688ExposureDoublesTheGreyPatch) {
    auto model = norva_sim::AttachOv4688();
    expectExposureDoubles("OV4688", 0, 1280, 720, 8000);
    // Two captures need at least two frames from this slot; a free-running sensor may have sent
    // more.
    EXPECT_GE(norva_sim::GetSensorFrameCounters(1).frames, 2u);
    EXPECT_FALSE(model->state().streaming);
}

TEST_F(CameraOnStandalone, Ar330ExposureDoublesTheGreyPatch) {
    auto model = norva_sim::AttachAr330();
    expectExposureDoubles("AR330", 0, 1280, 720, 8000);
    EXPECT_GE(norva_sim::GetSensorFrameCounters(2).frames, 2u);
    EXPECT_FALSE(model->state().streaming);
}

TEST_F(CameraOnStandalone, S5k3p9ExposureDoublesTheGreyPatch) {
    auto actuator = attachS5k3p9();
    expectExposureDoubles("S5K3P9", 6, 1280, 720, 3000);
    EXPECT_GE(norva_sim::GetSensorFrameCounters(0).frames, 2u);
    // Checked after the capture has stopped: the actuator still reports that it was started.
    EXPECT_TRUE(actuator->started());
}

// The first frame of a start and of a start after a stop shows what the start programmed (the S5K3P9's
// configuration streams before its mode list and exposure are written).
TEST_F(CameraOnStandalone, S5k3p9FirstFrameOfEveryStartShowsWhatTheStartProgrammed) {
    auto actuator = attachS5k3p9();
    norva_test::expectFirstFramesFollowTheStart(programmed("S5K3P9", 6, 1280), 3000, 1280, 1280, 720);
}

TEST_F(CameraOnStandalone, Ov4688FirstFrameOfEveryStartShowsWhatTheStartProgrammed) {
    auto model = norva_sim::AttachOv4688();
    norva_test::expectFirstFramesFollowTheStart(programmed("OV4688", 0, 1280), 8000, 1280, 1280, 720);
}

TEST_F(CameraOnStandalone, Ar330FirstFrameOfEveryStartShowsWhatTheStartProgrammed) {
    auto model = norva_sim::AttachAr330();
    norva_test::expectFirstFramesFollowTheStart(programmed("AR330", 0, 1280), 8000, 1280, 1280, 720);
}

TEST_F(CameraOnStandalone, ZynqFrameEqualsItsPattern) {
    WriteBoard(norva_test::BoardWiring{});
    norva_sim::AttachZynqBoard(norva_sim::SensorWiring{});
    Camera &c = programmed("ZYNQ", 1, 640);
    ASSERT_EQ(c.startCapture(), QOR_RES_OK);
    ASSERT_EQ(c.enqueueShot(), QOR_RES_OK);
    Shot shot;
    ASSERT_EQ(c.acquireShot(shot, false), QOR_RES_OK);
    ASSERT_NE(shot.RAW2DEXT.data, nullptr);
    const std::vector<uint16_t> raw = rawOf(shot.RAW2DEXT, 640, 480);
    EXPECT_EQ(c.releaseShot(shot), QOR_RES_OK);
    // The 8-bit samples arrive in the 10-bit extraction two bits up.
    unsigned mismatches = 0;
    // Mismatches are counted, so a wrong frame gives one failure instead of up to 307200. A
    // pattern value of 5 must arrive as 5 << 2 = 20.
    for (unsigned y = 0; y < 480; y++)
        for (unsigned x = 0; x < 640; x++)
            mismatches += raw[y * 640 + x] != (norva_sim::ZynqPattern(x, y) << 2);
    // On failure prints the first two pixels and index 641, which is x = 1, y = 1, enough to tell
    // a shift in value from one in position.
    EXPECT_EQ(mismatches, 0u) << raw[0] << " " << raw[1] << " " << raw[641];
    ASSERT_EQ(c.stopCapture(), QOR_RES_OK);
    EXPECT_FALSE(norva_sim::GetZynqState().streaming);
}

} // namespace
