// A camera on the OV4689 of the simulated board: the sensor streams into its imager port, the frames go through
// the image model, and exposure and gain change the image as they should.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ispc/Camera.h"
#include "ispc/ModuleBLC.h"
#include "ispc/ModuleIIF.h"
#include "ispc/ModuleOUT.h"
#include "ispc/ParameterFileParser.h"
#include "ov4689_camera_fixture.h"
#include "platform/sim_capture.h"
#include "platform/sim_isp.h"
#include "platform/sim_lens.h"
#include "platform/sim_world.h"
#include "support/device_hold.h"
#include "support/raw_patch.h"

using namespace ISPC;
using norva_test::meanOf;
using norva_test::rawOf;

namespace {

constexpr unsigned kWidth = norva_test::kOv4689Width, kHeight = norva_test::kOv4689Height;

double lumaMean(const Buffer &yuv) {
    double sum = 0;
    for (unsigned y = 0; y < yuv.height; y++)
        for (unsigned x = 0; x < yuv.width; x++)
            sum += yuv.firstData()[static_cast<size_t>(y) * yuv.stride + x];
    return sum / (static_cast<double>(yuv.width) * yuv.height);
}

/** The encoder output as packed NV12 (luma rows, then interleaved chroma rows). */
std::vector<uint8_t> nv12Of(const Buffer &yuv) {
    std::vector<uint8_t> out;
    for (unsigned y = 0; y < yuv.height; y++)
        out.insert(out.end(), yuv.firstData() + static_cast<size_t>(y) * yuv.stride,
                   yuv.firstData() + static_cast<size_t>(y) * yuv.stride + yuv.width);
    for (unsigned y = 0; y < yuv.height / 2u; y++)
        out.insert(out.end(), yuv.firstDataCbCr() + static_cast<size_t>(y) * yuv.strideCbCr,
                   yuv.firstDataCbCr() + static_cast<size_t>(y) * yuv.strideCbCr + yuv.width);
    return out;
}

/** With NORVA_OV4689_PNG_DIR set, writes the frame there as a PNG for a person to look at. */
void savePng(const std::vector<uint8_t> &nv12, const std::string &name) {
    norva_test::saveOv4689Png(std::string(nv12.begin(), nv12.end()), "nv12", name);
}

/** The scene's radiance over the samples meanOf reads of a patch (position 0; the lens shades it a little). */
double radianceOver(const norva_sim::SceneRect &r) {
    double radiance = 0;
    unsigned n = 0;
    for (unsigned y = r.y0 + 4; y < r.y1 - 4; y += 2)
        for (unsigned x = r.x0 + 4; x < r.x1 - 4; x += 2, n++)
            radiance += norva_sim::SceneRadiance(x, y, kWidth, kHeight);
    return n != 0 ? radiance / n : 0;
}

class CameraOnOv4689 : public norva_test::Ov4689CameraTest {
protected:
    Camera &programmed(int flipping, unsigned buffers = 2) {
        const int id = Sensor::GetSensorId("OV4689_0");
        EXPECT_EQ(id, 3);
        camera.reset(new Camera(0, id, norva_test::kOv4689Mode, flipping));
        Camera &c = *camera;
        EXPECT_EQ(c.state, Camera::CAM_CONNECTED);
        EXPECT_EQ(c.getSensor()->uiWidth, kWidth);
        for (SetupModule *m : std::initializer_list<SetupModule *>{new ModuleOUT(), new ModuleIIF(), new ModuleBLC()})
            EXPECT_EQ(c.getPipeline()->registerModule(m), QOR_RES_OK);
        c.state = Camera::CAM_REGISTERED;
        std::istringstream text("OUT_ENC NV12\nOUT_DE_RAW2D TIFF10\nBLC_SENSOR_BLACK 16 16 16 16\nBLC_SYS_BLACK 64\n");
        ParameterList setup;
        EXPECT_EQ(ParameterFileParser::parse(text, setup), QOR_RES_OK);
        EXPECT_EQ(c.loadParameters(setup), QOR_RES_OK);
        EXPECT_EQ(c.program(), QOR_RES_OK);
        EXPECT_EQ(c.allocateBufferPool(buffers), QOR_RES_OK);
        EXPECT_EQ(c.state, Camera::CAM_READY);
        return c;
    }

    struct Frame {
        std::vector<uint16_t> raw;
        std::vector<uint8_t> nv12; /* kept only when the frames are saved for a person to look at */
        double luma = 0;
        unsigned long exposure = 0;
    };
    /** One frame at the exposure and gain given (set before the frame is triggered). */
    Frame capture(Camera &c, unsigned long exposure, double gain) {
        Frame f;
        EXPECT_EQ(c.getSensor()->setExposureGain(exposure, gain), QOR_RES_OK);
        f.exposure = c.getSensor()->getExposure();
        EXPECT_EQ(c.enqueueShot(), QOR_RES_OK);
        Shot shot;
        EXPECT_EQ(c.acquireShot(shot, false), QOR_RES_OK);
        if (shot.RAW2DEXT.data != nullptr)
            f.raw = rawOf(shot.RAW2DEXT, kWidth, kHeight);
        if (shot.YUV.data != nullptr) {
            f.luma = lumaMean(shot.YUV);
            if (std::getenv("NORVA_OV4689_PNG_DIR") != nullptr)
                f.nv12 = nv12Of(shot.YUV);
        }
        EXPECT_EQ(c.releaseShot(shot), QOR_RES_OK);
        return f;
    }
};

TEST_F(CameraOnOv4689, ExposureAndGainChangeTheImage) {
    Camera &c = programmed(0);
    ASSERT_EQ(c.startCapture(), QOR_RES_OK);
    EXPECT_TRUE(model->state().streaming);

    const unsigned long e = 8000;
    const Frame base = capture(c, e, 1.0);
    ASSERT_EQ(base.raw.size(), kWidth * kHeight);
    const Frame twice = capture(c, 2 * e, 1.0);
    const Frame gained = capture(c, e, 2.0);
    ASSERT_EQ(twice.raw.size(), base.raw.size());
    ASSERT_EQ(gained.raw.size(), base.raw.size());

    const norva_sim::SceneRect grey = norva_sim::SceneGreyPatch(kWidth, kHeight);
    const norva_sim::SceneRect clipped = norva_sim::SceneClippedPatch(kWidth, kHeight);
    const double pedestal = norva_sim::SensorPedestal(10);
    for (unsigned pos = 0; pos < 4; pos++) {
        SCOPED_TRACE(pos);
        const double b = meanOf(base.raw, kWidth, grey, pos & 1, pos >> 1) - pedestal;
        const double t = meanOf(twice.raw, kWidth, grey, pos & 1, pos >> 1) - pedestal;
        const double g = meanOf(gained.raw, kWidth, grey, pos & 1, pos >> 1) - pedestal;
        EXPECT_GT(b, 50.0);
        // The exposure is a whole number of rows: doubling it doubles the signal within a row and a rounding.
        EXPECT_NEAR(t / b, 2.0, 0.02);
        EXPECT_NEAR(g / b, 2.0, 0.02);
        EXPECT_DOUBLE_EQ(meanOf(base.raw, kWidth, clipped, pos & 1, pos >> 1), 1023.0) << "full scale";
    }
    EXPECT_GT(twice.luma, base.luma + 5.0);
    EXPECT_GT(gained.luma, base.luma + 5.0);
    savePng(base.nv12, "ov4689_exposure_E");
    savePng(twice.nv12, "ov4689_exposure_2E");
    savePng(gained.nv12, "ov4689_exposure_E_gain_2");

    // The first frame carries the exposure the camera reports: the raw grey level is that exposure's.
    const norva_sim::Ov4689State s = model->state();
    EXPECT_NEAR(s.exposureUs, static_cast<double>(gained.exposure), s.rowTimeUs);
    ASSERT_EQ(c.stopCapture(), QOR_RES_OK);
    EXPECT_FALSE(model->state().streaming);
    EXPECT_GE(norva_sim::GetSensorFrameCounters(0).frames, 3u);
}

TEST_F(CameraOnOv4689, FirstFrameHasTheReportedExposure) {
    Camera &c = programmed(0);
    ASSERT_EQ(c.startCapture(), QOR_RES_OK);
    // Nothing set since the camera configured the sensor: the exposure of the configuration is in force.
    const unsigned long reported = c.getSensor()->getExposure();
    ASSERT_GT(reported, 1000u);
    ASSERT_EQ(c.enqueueShot(), QOR_RES_OK);
    Shot shot;
    ASSERT_EQ(c.acquireShot(shot, false), QOR_RES_OK);
    const std::vector<uint16_t> raw = rawOf(shot.RAW2DEXT, kWidth, kHeight);
    ASSERT_EQ(c.releaseShot(shot), QOR_RES_OK);
    const norva_sim::SceneRect grey = norva_sim::SceneGreyPatch(kWidth, kHeight);
    const double level = meanOf(raw, kWidth, grey, 0, 0) - norva_sim::SensorPedestal(10);
    // The scene's radiance over the same samples (the lens shades the patch a little towards the side).
    const double radiance = radianceOver(grey);
    ASSERT_GT(radiance, 0.01);
    const double trow = model->state().rowTimeUs;
    EXPECT_NEAR(level, radiance * reported, radiance * trow + 1.0);
}

// What the sensor reports after a write, the exposure and gain a frame's meta carries, is what the picture shows:
// asked for exposures off its rows (21.66 us) and gains off its sixteenths, the grey patch is the scene's radiance
// times the reported exposure and gain, not the request (1.014 shows as 1, 1.233 as 1.25).
TEST_F(CameraOnOv4689, ReportedExposureAndGainAreThePictures) {
    Camera &c = programmed(0);
    ASSERT_EQ(c.startCapture(), QOR_RES_OK);
    const norva_sim::SceneRect grey = norva_sim::SceneGreyPatch(kWidth, kHeight);
    const double radiance = radianceOver(grey);
    ASSERT_GT(radiance, 0.01);
    struct Request {
        unsigned long exposure;
        double gain;
    };
    const Request requests[] = {{8000, 1.0}, {8000, 1.014}, {8000, 1.233}, {6410, 1.53}, {2010, 3.7}, {8011, 1.09}};
    for (const Request &r : requests) {
        SCOPED_TRACE(testing::Message() << r.exposure << " us x " << r.gain);
        const Frame f = capture(c, r.exposure, r.gain);
        ASSERT_EQ(f.raw.size(), kWidth * kHeight);
        const double level = meanOf(f.raw, kWidth, grey, 0, 0) - norva_sim::SensorPedestal(10);
        ASSERT_LT(level, 900.0);
        const double reported = double(c.getSensor()->getExposure()) * c.getSensor()->getGain();
        EXPECT_NEAR(level / (radiance * reported), 1.0, 0.004)
            << c.getSensor()->getExposure() << " us x " << c.getSensor()->getGain() << " reported";
    }
    ASSERT_EQ(c.stopCapture(), QOR_RES_OK);
}

// The first frame of a start, and of a start after a stop (a renegotiation's capture restart), is taken with the
// exposure and gain programmed with the start, paced and unpaced: the sensor's start sequence (its mode list, whose
// exposure is another, then the exposure and gain programmed) is in force before the frame begins.
TEST_F(CameraOnOv4689, FirstFrameOfEveryStartIsTakenWithWhatWasSetBeforeIt) {
    const norva_sim::SceneRect grey = norva_sim::SceneGreyPatch(kWidth, kHeight);
    // The driver's waits in its start sequence (after the mode list) last as long as on the board, frames going by.
    norva_sim::SetVirtualClock(false);
    for (double fps : {0.0, 30.0}) {
        SCOPED_TRACE(fps != 0.0 ? "paced" : "unpaced");
        norva_sim::SetPacedFrameRate(fps);
        Camera &c = programmed(0);
        for (unsigned long exposure : {2000ul, 6000ul, 12000ul}) {
            SCOPED_TRACE(exposure);
            // As an element does with what was set before PLAYING: programmed as soon as the sensor streams.
            ASSERT_EQ(c.startCapture(), QOR_RES_OK);
            ASSERT_EQ(c.getSensor()->setExposureGain(exposure, 1.5), QOR_RES_OK);
            const unsigned long reported = c.getSensor()->getExposure();
            const double gain = c.getSensor()->getGain();
            ASSERT_EQ(c.enqueueShot(), QOR_RES_OK);
            Shot shot;
            ASSERT_EQ(c.acquireShot(shot, false), QOR_RES_OK);
            const std::vector<uint16_t> raw = rawOf(shot.RAW2DEXT, kWidth, kHeight);
            ASSERT_EQ(c.releaseShot(shot), QOR_RES_OK);
            ASSERT_EQ(c.stopCapture(), QOR_RES_OK);
            const double level = meanOf(raw, kWidth, grey, 0, 0) - norva_sim::SensorPedestal(10);
            const double radiance = radianceOver(grey);
            const double trow = model->state().rowTimeUs;
            EXPECT_NEAR(level, radiance * reported * gain, radiance * trow * gain + 1.0);
        }
        norva_test::stderrOf([&] { camera.reset(); });
        norva_sim::SetPacedFrameRate(0);
    }
}

TEST_F(CameraOnOv4689, HorizontalFlipMirrorsTheRawFrame) {
    std::vector<uint16_t> straight, mirrored;
    for (int flip : {0, 1}) {
        Camera &c = programmed(flip);
        ASSERT_EQ(c.startCapture(), QOR_RES_OK);
        const Frame f = capture(c, 8000, 1.0);
        ASSERT_EQ(c.stopCapture(), QOR_RES_OK);
        (flip ? mirrored : straight) = f.raw;
        norva_test::stderrOf([&] { camera.reset(); });
    }
    ASSERT_EQ(straight.size(), mirrored.size());
    ASSERT_FALSE(straight.empty());
    // Whole cells move: the sample at column x of a cell row comes from column (W - 2 - cell) + position.
    unsigned mismatches = 0;
    for (unsigned y = 0; y < kHeight; y += 7)
        for (unsigned x = 0; x < kWidth; x++) {
            const unsigned mx = (kWidth - 2 - (x & ~1u)) + (x & 1u);
            if (straight[y * kWidth + x] != mirrored[y * kWidth + mx])
                mismatches++;
        }
    EXPECT_EQ(mismatches, 0u);
    EXPECT_NE(straight, mirrored);
}

TEST_F(CameraOnOv4689, LaneMismatchGivesNoFrames) {
    Camera &c = programmed(0);
    norva_sim::SetCaptureTimeoutMs(50);
    ASSERT_EQ(c.startCapture(), QOR_RES_OK);
    // The PHY is told one lane while the sensor sends on two.
    uint8_t record[32] = {};
    record[0] = 8;
    record[4] = 1;
    record[7] = 1;
    const int fd = SEAM_Open("/dev/sensor_phy0", 2, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(SEAM_Ioctl(fd, norva_sim::kPhyConfigure, record), 0);
    ASSERT_EQ(SEAM_Close(fd), 0);
    ASSERT_EQ(c.enqueueShot(), QOR_RES_OK);
    Shot shot;
    QOR_RESULT r = QOR_RES_OK;
    norva_test::stderrOf([&] { r = c.acquireShot(shot, false); });
    EXPECT_NE(r, QOR_RES_OK);
    EXPECT_GT(norva_sim::GetSensorFrameCounters(0).laneMismatches, 0u);
    EXPECT_EQ(norva_sim::GetSensorFrameCounters(0).frames, 0u);
}

/**
 * The lens's texture in a patch: the mean difference between one Bayer position of neighbouring cells, which the
 * lens's checker makes opposite (as large as the patch's level sharp, next to nothing blurred).
 */
double textureOf(const std::vector<uint16_t> &raw, const norva_sim::SceneRect &r) {
    double sum = 0;
    unsigned n = 0;
    for (unsigned y = r.y0 + 4; y < r.y1 - 4; y += 2)
        for (unsigned x = r.x0 + 4; x + 2 < r.x1 - 4; x += 2, n++)
            sum += std::fabs(double(raw[size_t(y) * kWidth + x + 2]) - double(raw[size_t(y) * kWidth + x]));
    return n != 0 ? sum / n : 0;
}

/** The device's gamma curve, straight from black to `top` (of 4095). */
CI_MODULE_GMA_LUT straightGamma(double top) {
    CI_MODULE_GMA_LUT lut;
    for (int i = 0; i < GMA_N_POINTS; i++) {
        const QOR_UINT16 v = static_cast<QOR_UINT16>(std::lround(top * i / (GMA_N_POINTS - 1)));
        lut.aRedPoints[i] = lut.aGreenPoints[i] = lut.aBluePoints[i] = v;
    }
    return lut;
}

// Paced, a frame keeps what was programmed when it began, however late the device comes to its slot or renders it:
// when it is still making the frame before it (held here, as on a machine slower than the frames, either as it takes
// the frame or as the image model renders it), or when the tests' clock moved past the slot's start before any
// command ran the slots. A setting changed during a frame shows from the next frame on, never in the frame in
// progress: the sensor's exposure doubled (its picture and its length alike), the device's gamma curve lowered (the
// picture the image model renders), the light in front of the sensor doubled (a frame that ended before it, or was in
// progress at it, shows the light it was exposed under, however late it is rendered), the focus lens moved from where
// the scene is sharp to where it is blurred (its texture gone). The change is made with the paced clock standing, so that which frame is in
// progress at it is known however late the test comes to it: a frame taken while a command that runs the slots on the
// tests' clock is held with the platform lock; a render held on the device thread, the clock stopped there, and the
// shots enqueued then take the frame in progress (unless the shot before does) and the one after it. With no shot
// pending, the frames that go by untaken are counted together when a command next runs the slots: the change made
// in one of them reaches the frame in progress then, begun after it, which a shot enqueued then takes (the frame in
// progress at the change goes by untaken).
TEST_F(CameraOnOv4689, AFrameKeepsWhatWasProgrammedAtItsStartWhateverTheDeviceLags) {
    enum class Lag { ManualClock, FrameTaken, ModelPass, UntakenRun };
    enum class Setting { Exposure, Gamma, Light, Focus };
    struct Case {
        const char *name;
        Lag lag;
        Setting setting;
        /* Of the level of the frames begun after the change to the first frame's; 0: as the last frame shows it. */
        double ratio;
        double tolerance;
    };
    for (const Case &k :
         {Case{"exposure, slots run late on the tests' clock", Lag::ManualClock, Setting::Exposure, 2.0, 0.1},
          Case{"exposure, the device held as it takes a frame", Lag::FrameTaken, Setting::Exposure, 2.0, 0.1},
          Case{"exposure, a render held", Lag::ModelPass, Setting::Exposure, 2.0, 0.1},
          Case{"gamma, slots run late on the tests' clock", Lag::ManualClock, Setting::Gamma, 0, 0.02},
          Case{"gamma, a render held", Lag::ModelPass, Setting::Gamma, 0, 0.02},
          Case{"light, slots run late on the tests' clock", Lag::ManualClock, Setting::Light, 2.0, 0.1},
          Case{"light, the device held as it takes a frame", Lag::FrameTaken, Setting::Light, 2.0, 0.1},
          Case{"light, a render held", Lag::ModelPass, Setting::Light, 2.0, 0.1},
          Case{"focus, slots run late on the tests' clock", Lag::ManualClock, Setting::Focus, 0, 0.05},
          Case{"focus, the device held as it takes a frame", Lag::FrameTaken, Setting::Focus, 0, 0.05},
          Case{"focus, a render held", Lag::ModelPass, Setting::Focus, 0, 0.05},
          Case{"exposure, in a run of frames untaken", Lag::UntakenRun, Setting::Exposure, 2.0, 0.1},
          Case{"gamma, in a run of frames untaken", Lag::UntakenRun, Setting::Gamma, 0, 0.02},
          Case{"light, in a run of frames untaken", Lag::UntakenRun, Setting::Light, 2.0, 0.1},
          Case{"focus, in a run of frames untaken", Lag::UntakenRun, Setting::Focus, 0, 0.05}}) {
        SCOPED_TRACE(k.name);
        const double light = norva_sim::LightLevel();
        // The lens sharp where it stands (code 0), blurred over several cells at code 400.
        norva_sim::LensScene sharpAtZero;
        sharpAtZero.inFocus = 0;
        if (k.setting == Setting::Focus)
            norva_sim::AttachFocusLens(norva_sim::SensorWiring{}.bus, 0, sharpAtZero);
        // A render held: the tests' clock from the hold on (the device ran the slots on the running clock up to it).
        const bool stoppedAtHold = k.lag == Lag::ModelPass;
        bool manualClock = !stoppedAtHold;
        norva_sim::SetPacedFrameRate(10.0);
        norva_sim::SetManualPacedClock(manualClock);
        // The first frame, the one in progress at the change (or the shot before it), and one begun after it; in a run
        // untaken, the first frame and the one in progress when the run is counted.
        const bool untaken = k.lag == Lag::UntakenRun;
        const int frames = stoppedAtHold ? 4 : untaken ? 2 : 3;
        Camera &c = programmed(0, static_cast<unsigned>(frames));
        // The gamma curve straight, so that the picture's level follows it.
        const CI_MODULE_GMA_LUT full = straightGamma(4095.0), dim = straightGamma(4095.0 / 4);
        ASSERT_EQ(CI_DriverSetGammaLUT(c.getConnection(), &full), QOR_RES_OK);
        ASSERT_EQ(c.startCapture(), QOR_RES_OK);
        // The exposure of the configuration, then twice as long (still shorter than the frame).
        const unsigned long high = 2 * c.getSensor()->getExposure();
        // The frames' length: on the tests' clock, standing still, from the grid; else from the first frame.
        uint64_t length = 0;
        if (manualClock) {
            const uint64_t started = norva_sim::PacedClockNow();
            std::lock_guard<std::mutex> device(norva_sim::PlatformMutex());
            length = norva_sim::PacedSlotEndNs(0) - started;
        }
        norva_test::DeviceHold &hold = norva_test::DeviceHold::instance();
        if (k.lag == Lag::FrameTaken) {
            hold.arm();
            norva_sim::SetFrameProductionHook(&norva_test::DeviceHold::hook);
        } else if (k.lag == Lag::ModelPass) {
            hold.arm();
            norva_sim::SetModelPassHook(&norva_test::DeviceHold::hook);
        }
        // Two shots: the first frame (the sensor streams from the second slot on) and the one after it; in a run
        // untaken, the first frame only.
        ASSERT_EQ(c.enqueueShot(), QOR_RES_OK);
        if (!untaken) {
            ASSERT_EQ(c.enqueueShot(), QOR_RES_OK);
        }
        // A command run by another thread, held with the platform lock as it takes the first frame; let go and joined
        // however the test ends, before the camera it names goes.
        struct Consumer {
            std::thread thread;
            ~Consumer() {
                if (!thread.joinable())
                    return;
                norva_test::DeviceHold::instance().release();
                thread.join();
            }
        } consumer;
        uint64_t at = 0; // the clock stands from here on: the change is made at this moment
        if (manualClock) {
            // Half-way through the first frame; held as it takes the first frame, half-way through the next; in a run
            // untaken, half-way through the third frame from the first, the second of the run (the frame right after
            // the first is fixed as the first is made; the run begins after it).
            norva_sim::AdvancePacedClock(length + length / 2 +
                                         (k.lag == Lag::FrameTaken ? length
                                          : untaken                ? 2 * length
                                                                   : 0));
            at = norva_sim::PacedClockNow();
            if (k.lag == Lag::FrameTaken) {
                CI_PIPELINE *pipe = c.getPipeline()->getCIPipeline();
                consumer.thread = std::thread([pipe] { CI_PipelineHasPending(pipe); });
                ASSERT_TRUE(hold.waitHeld()); // the first frame's slot passed: it is being taken
            }
        } else {
            ASSERT_TRUE(hold.waitHeld()); // a frame has ended: the next is in progress, whichever it is by now
            norva_sim::SetManualPacedClock(true);
            manualClock = true;
            at = norva_sim::PacedClockNow();
        }
        const uint64_t before = at;
        if (k.setting == Setting::Exposure) {
            ASSERT_EQ(c.getSensor()->setExposureGain(high, 1.0), QOR_RES_OK);
        } else if (k.setting == Setting::Gamma) {
            ASSERT_EQ(CI_DriverSetGammaLUT(c.getConnection(), &dim), QOR_RES_OK);
        } else if (k.setting == Setting::Light) {
            ASSERT_TRUE(norva_sim::SetLightLevel(2 * light));
        } else {
            norva_sim::MoveLens(0, 400);
        }
        const uint64_t after = at;
        // Shots enqueued while the clock stands take the frame in progress (when the shot before does not) and the
        // one after it.
        for (int i = 3; i <= frames && stoppedAtHold; i++)
            ASSERT_EQ(c.enqueueShot(), QOR_RES_OK);
        if (k.lag != Lag::ManualClock)
            hold.release();
        if (consumer.thread.joinable())
            consumer.thread.join();
        const norva_sim::SceneRect grey = norva_sim::SceneGreyPatch(kWidth, kHeight);
        const double pedestal = norva_sim::SensorPedestal(10);
        struct Taken {
            uint64_t start = 0, end = 0;
            double level = 0;
        } taken[4];
        for (int i = 0; i < frames; i++) {
            SCOPED_TRACE(i);
            if (i == (untaken ? 1 : 2) && !stoppedAtHold) {
                ASSERT_EQ(c.enqueueShot(), QOR_RES_OK);
            }
            if (manualClock)
                norva_sim::AdvancePacedClock(length);
            Shot shot;
            ASSERT_EQ(c.acquireShot(shot, true, false), QOR_RES_OK);
            taken[i].start = shot.metadata.timestamps.ui64LinkedListSysTime;
            taken[i].end = shot.metadata.timestamps.ui64InterruptSysTime;
            ASSERT_NE(shot.RAW2DEXT.data, nullptr);
            ASSERT_NE(shot.YUV.data, nullptr);
            // The exposure and the light in the raw grey patch; the gamma curve in the picture's luma; the focus in the
            // raw grey patch's texture.
            if (k.setting == Setting::Gamma)
                taken[i].level = lumaMean(shot.YUV);
            else if (k.setting == Setting::Focus)
                taken[i].level = textureOf(rawOf(shot.RAW2DEXT, kWidth, kHeight), grey);
            else
                taken[i].level = meanOf(rawOf(shot.RAW2DEXT, kWidth, kHeight), kWidth, grey, 0, 0) - pedestal;
            EXPECT_EQ(c.releaseShot(shot), QOR_RES_OK);
            length = length != 0 ? length : taken[i].end - taken[i].start;
            EXPECT_EQ(taken[i].end - taken[i].start, length);
            // A frame begun before the write keeps what it began with, one begun after it has the new setting.
            ASSERT_TRUE(taken[i].start < before || taken[i].start > after) << "a frame began during the write";
        }
        const double low = taken[0].level;
        ASSERT_LT(taken[0].start, before) << "the first frame began after the write";
        const Taken &last = taken[frames - 1];
        ASSERT_GT(last.start, after) << "the last frame began before the write";
        const double ratio = k.ratio != 0 ? k.ratio : last.level / low;
        EXPECT_GT(std::fabs(ratio - 1.0), 4 * k.tolerance) << "the setting changed nothing to see";
        bool inProgress = false;
        for (int i = 0; i < frames; i++) {
            const Taken &t = taken[i];
            inProgress = inProgress || (t.start < before && t.end > after);
            EXPECT_NEAR(t.level / low, t.start > after ? ratio : 1.0, k.tolerance)
                << "frame from " << t.start << " to " << t.end;
        }
        EXPECT_TRUE(inProgress || untaken) << "no frame taken was in progress at the write";
        EXPECT_GT(low, 20.0);
        norva_sim::SetFrameProductionHook(nullptr);
        norva_sim::SetModelPassHook(nullptr);
        hold.release();
        ASSERT_EQ(c.stopCapture(), QOR_RES_OK);
        norva_test::stderrOf([&] { camera.reset(); });
        norva_sim::SetManualPacedClock(false);
        norva_sim::SetPacedFrameRate(0);
        ASSERT_TRUE(norva_sim::SetLightLevel(light));
        norva_sim::RemoveLens(0);
    }
}

/** A flat lens-shading matrix over the window: vertices of gain `gain` on every channel (differences of 0). */
void flatMatrix(CI_LSHMAT &m, double gain) {
    m.config = CI_MODULE_LSH_MAT{};
    m.config.ui16Width = 12; // tiles of 64 cells over 672 x 380
    m.config.ui16Height = 7;
    m.config.ui8BitsPerDiff = 4;
    m.config.ui8TileSizeLog2 = 6;
    m.config.ui32Stride = 16;
    m.config.ui16LineSize = 16;
    memset(m.data, 0, m.ui32Size);
    const long g = std::lround(gain * 1024); // U3.10
    for (int line = 0; line < 4 * m.config.ui16Height; line++) {
        static_cast<uint8_t *>(m.data)[line * 16] = static_cast<uint8_t>(g & 0xFF);
        static_cast<uint8_t *>(m.data)[line * 16 + 1] = static_cast<uint8_t>(g >> 8);
    }
}

// Paced on the tests' clock, the device comes to the slots only when the frames are asked for: every frame begun
// before one of a series of changes, one in each frame, keeps the setup that stood at its start, however many frames
// the device is behind. With as many shots pending as frames lag (the context holds four), each frame is rendered;
// with fewer, the device takes the frames that follow the triggers, the frames no shot takes go by, and a shot
// triggered later takes the frame in progress then. A lens-shading matrix left for another may be written again at
// once: the frames begun with it keep the samples they began with.
TEST_F(CameraOnOv4689, EveryLaggingFrameKeepsTheSetupOfItsStart) {
    enum class Setting { Gamma, Matrix };
    // Three setups, a level each: gamma curves straight to 1, 0.4 and 0.1 of the top; or lens-shading gains of 1 (a
    // first matrix), 0.6 (a second) and 0.3 (the first again, written anew when the second took its place).
    struct Case {
        const char *name;
        Setting setting;
        unsigned buffers, shotsFirst; /* the pool, the shots enqueued before the changes */
        std::vector<int> changes;     /* the setup made during each frame from the first on */
        bool laterShot;               /* one more shot enqueued after the changes */
    };
    for (const Case &k : {Case{"gamma, a change in each of five frames, four shots pending",
                               Setting::Gamma,
                               5,
                               4,
                               {1, 2, 0, 1, 2},
                               false},
                          Case{"gamma, a change in each of five frames, two shots pending and one after",
                               Setting::Gamma,
                               3,
                               2,
                               {1, 2, 0, 1, 2},
                               true},
                          Case{"a matrix left, written anew, then taken again", Setting::Matrix, 3, 2, {1, 2}, true}}) {
        SCOPED_TRACE(k.name);
        norva_sim::SetPacedFrameRate(0);
        Camera &c = programmed(0, k.buffers);
        CI_PIPELINE *pipe = c.getPipeline()->getCIPipeline();
        const CI_MODULE_GMA_LUT curves[3] = {straightGamma(4095.0), straightGamma(4095.0 * 0.4),
                                             straightGamma(4095.0 * 0.1)};
        QOR_UINT32 matrices[2] = {0, 0};
        const auto write = [&](int which, double gain) {
            CI_LSHMAT m;
            ASSERT_EQ(CI_PipelineAcquireLSHMatrix(pipe, matrices[which], &m), QOR_RES_OK);
            flatMatrix(m, gain);
            ASSERT_EQ(CI_PipelineReleaseLSHMatrix(pipe, &m), QOR_RES_OK);
        };
        const auto apply = [&](int setup) {
            if (k.setting == Setting::Gamma) {
                ASSERT_EQ(CI_DriverSetGammaLUT(c.getConnection(), &curves[setup]), QOR_RES_OK);
                return;
            }
            ASSERT_EQ(CI_PipelineUpdateLSHMatrix(pipe, matrices[setup == 1 ? 1 : 0]), QOR_RES_OK);
            if (setup == 1)
                write(0, 0.3); // no longer in use: the application may write it again
        };
        if (k.setting == Setting::Matrix) {
            for (QOR_UINT32 &m : matrices)
                ASSERT_EQ(CI_PipelineAllocateLSHMatrix(pipe, 512, &m), QOR_RES_OK);
            write(0, 1.0);
            write(1, 0.6);
        }
        // The level of each setup, frames on demand; the first twice, for how much a frame's level varies.
        ASSERT_EQ(c.startCapture(), QOR_RES_OK);
        double levels[3] = {0, 0, 0};
        double again = 0;
        for (int setup = 0; setup < 3; setup++) {
            ASSERT_NO_FATAL_FAILURE(apply(setup));
            levels[setup] = capture(c, c.getSensor()->getExposure(), 1.0).luma;
            if (setup == 0)
                again = capture(c, c.getSensor()->getExposure(), 1.0).luma;
        }
        ASSERT_EQ(c.stopCapture(), QOR_RES_OK);
        // Each frame is told from the others by its level: within a quarter of the nearest step.
        const double tolerance = std::min(levels[0] - levels[1], levels[1] - levels[2]) / 4;
        ASSERT_GT(tolerance, 4 * std::fabs(again - levels[0]) + 0.01)
            << levels[0] << " " << again << " " << levels[1] << " " << levels[2];
        if (k.setting == Setting::Matrix) {
            ASSERT_NO_FATAL_FAILURE(apply(1));
            write(0, 1.0);
        }
        ASSERT_NO_FATAL_FAILURE(apply(0));

        norva_sim::SetPacedFrameRate(10.0);
        norva_sim::SetManualPacedClock(true);
        ASSERT_EQ(c.startCapture(), QOR_RES_OK);
        const uint64_t started = norva_sim::PacedClockNow(); // the tests' clock stands still meanwhile
        uint64_t length = 0;
        {
            std::lock_guard<std::mutex> device(norva_sim::PlatformMutex());
            length = norva_sim::PacedSlotEndNs(0) - started;
        }
        for (unsigned i = 0; i < k.shotsFirst; i++)
            ASSERT_EQ(c.enqueueShot(), QOR_RES_OK);
        // The sensor streams from the second slot on: each change half-way through a frame from its first on.
        std::vector<std::pair<uint64_t, int>> made{{0, 0}};
        norva_sim::AdvancePacedClock(length + length / 2);
        for (int setup : k.changes) {
            made.emplace_back(norva_sim::PacedClockNow(), setup);
            ASSERT_NO_FATAL_FAILURE(apply(setup));
            norva_sim::AdvancePacedClock(length);
        }
        if (k.laterShot) {
            ASSERT_EQ(c.enqueueShot(), QOR_RES_OK);
        }
        norva_sim::AdvancePacedClock(length); // the frame in progress ends too
        const unsigned frames = k.shotsFirst + (k.laterShot ? 1 : 0);
        for (unsigned i = 0; i < frames; i++) {
            SCOPED_TRACE(i);
            Shot shot;
            ASSERT_EQ(c.acquireShot(shot, true, false), QOR_RES_OK);
            const uint64_t start = shot.metadata.timestamps.ui64LinkedListSysTime;
            int expected = 0;
            for (const auto &change : made) {
                if (change.first < start)
                    expected = change.second;
            }
            ASSERT_NE(shot.YUV.data, nullptr);
            EXPECT_NEAR(lumaMean(shot.YUV), levels[expected], tolerance)
                << "frame from " << start << ", setup " << expected;
            EXPECT_EQ(c.releaseShot(shot), QOR_RES_OK);
        }
        ASSERT_EQ(c.stopCapture(), QOR_RES_OK);
        if (k.setting == Setting::Matrix) {
            ASSERT_EQ(CI_PipelineUpdateLSHMatrix(pipe, 0), QOR_RES_OK);
            for (QOR_UINT32 m : matrices)
                EXPECT_EQ(CI_PipelineDeregisterLSHMatrix(pipe, m), QOR_RES_OK);
        }
        norva_test::stderrOf([&] { camera.reset(); });
        norva_sim::SetManualPacedClock(false);
        norva_sim::SetPacedFrameRate(0);
    }
}

} // namespace
