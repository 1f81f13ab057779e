// The main job's sensor pipeline, settled: the OV4689 of the default simulated board at its full 2688x1520 frame under the
// 3000 K light, through the capture context as the source element sets it up for the main job (the calibrated setup
// file, automatic exposure, white balance averaging the frame, the element's default image settings), its encoder
// (NV12) and display (BGR) outputs at 672x380. Once exposure and white balance have settled, each part of the
// chart's fine edges (bars of 2, 4 and 8 pixels, checks of 4 pixels) is as neutral at 672x380 as the grey patch
// must be, and of the colour the same part has at full size, on both outputs: the scalers average the demosaic's
// pixel-level colour away instead of picking it up.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "ispc/ControlAE.h"
#include "ispc/ControlAWB.h"
#include "platform/sim_default_board.h"
#include "platform/sim_node.h"
#include "platform/sim_sensor.h"
#include "platform/sim_world.h"
#include "support/scoped_env.h"
#include "support/sim_fixture.h"
#include "testcontext.h"
#include "testparam.h"

namespace {

constexpr unsigned kWidth = 2688, kHeight = 1520; /* the sensor's full frame (mode 0) */
constexpr unsigned kScaled = 4;                   /* the main job shows it at 672x380 */
/** Frames by which exposure and white balance must have settled, and frames in a row that count as settled. */
constexpr int kSettleLimit = 90, kSettledRun = 3;

/** Mean red, green and blue (8 bits) of a rectangle of an output. */
struct Rgb {
    double r = 0, g = 0, b = 0;
    double grey() const { return (r + g + b) / 3; }
};

std::ostream &operator<<(std::ostream &os, const Rgb &c) {
    return os << std::lround(c.r) << "/" << std::lround(c.g) << "/" << std::lround(c.b);
}

/** The centre half of a part of the chart, in the coordinates of an output `scale` times smaller than the frame. */
norva_sim::SceneRect centreOf(const norva_sim::SceneRect &r, unsigned scale) {
    const unsigned w = r.x1 - r.x0, h = r.y1 - r.y0;
    return {(r.x0 + w / 4) / scale, (r.y0 + h / 4) / scale, (r.x1 - w / 4) / scale, (r.y1 - h / 4) / scale};
}

/** Mean colour of a rectangle of the display output (B, G, R in memory). */
Rgb displayMean(const ISPC::Buffer &display, const norva_sim::SceneRect &r) {
    double sum[3] = {};
    unsigned n = 0;
    for (unsigned y = r.y0; y < r.y1; y++) {
        for (unsigned x = r.x0; x < r.x1; x++, n++) {
            const uint8_t *px = display.firstData() + size_t(y) * display.stride + 3 * size_t(x);
            for (int c = 0; c < 3; c++) {
                sum[c] += px[c];
            }
        }
    }
    return Rgb{sum[2] / n, sum[1] / n, sum[0] / n};
}

/** Mean colour of a rectangle of the NV12 encoder output as a player shows it (BT.709, limited range). */
Rgb encoderMean(const ISPC::Buffer &encoder, const norva_sim::SceneRect &r) {
    double y = 0, cb = 0, cr = 0;
    unsigned n = 0;
    for (unsigned row = r.y0; row < r.y1; row++) {
        for (unsigned x = r.x0; x < r.x1; x++, n++) {
            y += encoder.firstData()[size_t(row) * encoder.stride + x];
            const uint8_t *c = encoder.firstDataCbCr() + size_t(row / 2) * encoder.strideCbCr + (x & ~1u);
            cb += c[0];
            cr += c[1];
        }
    }
    const double Y = 1.164384 * (y / n - 16), Cb = cb / n - 128, Cr = cr / n - 128;
    return Rgb{Y + 1.792741 * Cr, Y - 0.213249 * Cb - 0.532909 * Cr, Y + 2.112402 * Cb};
}

/** Whether each channel lies within `fraction` of the same channel of `reference`. */
bool near(const Rgb &c, const Rgb &reference, double fraction) {
    return std::fabs(c.r - reference.r) <= fraction * reference.r &&
           std::fabs(c.g - reference.g) <= fraction * reference.g &&
           std::fabs(c.b - reference.b) <= fraction * reference.b;
}

/** Whether each channel lies within `fraction` of the colour's grey level. */
bool neutral(const Rgb &c, double fraction) {
    const double grey = c.grey();
    return near(c, Rgb{grey, grey, grey}, fraction);
}

class MainJobEdges : public norva_test::SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        norva_sim::SetVirtualClock(true);
        sensors.reset(new norva_test::ScopedEnv(norva_sim::kSensorsVariable, "OV4689_0"));
        ASSERT_TRUE(norva_sim::UseDefaultBoard());
        ASSERT_TRUE(norva_sim::SetIlluminant(3000));
        char pattern[] = "/tmp/norva-main-job-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        norva_test::stderrOf([&] { context.reset(); });
        if (!dir.empty()) {
            std::system(("rm -rf '" + dir + "'").c_str());
        }
        sensors.reset();
        SimTest::TearDown();
    }

    /**
     * The calibrated setup file with its lens-shading grids (named from the repository's root) named by absolute
     * paths, in the temporary folder.
     */
    std::string setupFile() {
        const std::string root = std::string(NORVA_MAIN_JOB_SOURCE_DIR);
        std::ifstream in(root + "/data/setup/ov4689.txt");
        EXPECT_TRUE(in.good());
        const std::string path = dir + "/ov4689.txt";
        std::ofstream out(path);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream words(line);
            std::string tag, file;
            if (words >> tag >> file && tag.rfind("LSH_CTRL_FILE_", 0) == 0 && file[0] != '/') {
                line = tag + " " + root + "/" + file;
            }
            out << line << '\n';
        }
        return path;
    }

    /** The context configured as the element configures it for the main job, its outputs at width x height. */
    void start(unsigned width, unsigned height) {
        BufferFormat nv12, bgr;
        nv12.format = YUV_420_PL12_8;
        bgr.format = RGB_888_24; /* the element's BGR: blue, green, red in memory */
        nv12.width = bgr.width = width;
        nv12.height = bgr.height = height;
        nv12.bChromaInterstitial = true;
        std::string log = norva_test::logOf([&] {
            ASSERT_TRUE(context->configureOutput(nv12, nullptr));
            ASSERT_TRUE(context->configureOutput(bgr, nullptr));
            ASSERT_EQ(context->pCamera->startCapture(), QOR_RES_OK);
        });
        ASSERT_EQ(context->pCamera->state, ISPC::Camera::CAM_CAPTURING) << log;
        // the element's runtime settings with the main job's properties (exposure-auto, awb-enable) and the
        // defaults of the others
        context->setWhiteBalanceCorrectionType(ISPC::ControlAWB::WB_AC);
        context->setBrightness(0.0);
        context->setContrast(1.0);
        context->setSaturation(1.0);
        context->setSharpness(0.5);
        context->setDenoiserLevel(0.5);
        context->enableBlackWhiteMode(false);
        context->enableWDRAuto(false);
        context->enableGMA(true);
        context->enableAutoExposure(true);
    }

    /** One frame with the control loops run on it; `check` reads its outputs. */
    template <class Check> void frame(Check check) {
        ISPC::Camera &camera = *context->pCamera;
        ASSERT_EQ(camera.enqueueShot(), QOR_RES_OK);
        ISPC::Shot shot;
        ASSERT_EQ(camera.acquireShot(shot), QOR_RES_OK);
        ASSERT_NE(shot.YUV.firstData(), nullptr);
        ASSERT_NE(shot.DISPLAY.firstData(), nullptr);
        check(shot);
        ASSERT_EQ(camera.releaseShot(shot), QOR_RES_OK);
    }

    std::unique_ptr<norva_test::ScopedEnv> sensors;
    std::string dir;
    std::unique_ptr<TestContext> context;
};

TEST_F(MainJobEdges, FineEdgesStayNeutralAtAQuarterOfTheFrame) {
    TEST_PARAM param;
    const std::string setup = setupFile();
    TEST_PARAM::setString(param.setupFiles[0], setup.c_str());
    TEST_PARAM::setString(param.sensorName[0], "OV4689_0");
    param.nSensors = 1;
    param.sensorMode[0] = 0;
    param.nBuffers[0] = 3;
    param.bNoWrite = true;
    param.bControlAE[0] = true;
    param.wbcAlgorithm[0] = 1; /* the element's default algorithm with awb-enable: average colour */
    param.wbcCorrectionType[0] = ISPC::ControlAWB::WB_AC;
    context.reset(new TestContext());
    bool ok = false;
    const std::string log = norva_test::logOf([&] { ok = context->preconfigure(param, 0); });
    ASSERT_TRUE(ok) << log;
    ASSERT_EQ(context->getMaxImageWidth(), kWidth);
    ASSERT_EQ(context->getMaxImageHeight(), kHeight);

    // settled: exposure and white balance report convergence on a few frames in a row, the grey patch neutral
    start(kWidth / kScaled, kHeight / kScaled);
    const norva_sim::SceneRect grey = centreOf(norva_sim::SceneGreyPatch(kWidth, kHeight), kScaled);
    const auto *ae = dynamic_cast<ISPC::ControlAE *>(context->pCamera->getControlModule(ISPC::CTRL_AE));
    const ISPC::ControlModule *awb = context->pCamera->getControlModule(ISPC::CTRL_AWB);
    ASSERT_TRUE(ae != nullptr && awb != nullptr);
    Rgb scaledDisplay[norva_sim::kChartEdgeParts], scaledEncoder[norva_sim::kChartEdgeParts];
    Rgb patch;
    int run = 0, frames = 0;
    for (; run < kSettledRun && frames < kSettleLimit; frames++) {
        frame([&](const ISPC::Shot &shot) {
            patch = displayMean(shot.DISPLAY, grey);
            const bool settled = ae->hasConverged() && awb->hasConverged() && neutral(patch, 0.05);
            run = settled ? run + 1 : 0;
            for (int i = 0; i < norva_sim::kChartEdgeParts; i++) {
                const norva_sim::SceneRect part = centreOf(norva_sim::SceneEdgePart(i, kWidth, kHeight), kScaled);
                scaledDisplay[i] = displayMean(shot.DISPLAY, part);
                scaledEncoder[i] = encoderMean(shot.YUV, part);
            }
        });
        ASSERT_FALSE(HasFatalFailure());
    }
    ASSERT_EQ(run, kSettledRun) << "not settled in " << frames << " frames; grey patch " << patch;

    // the same at full size: the settled exposure held, white balance settled again on the same view
    ISPC::Sensor *sensor = context->getSensor();
    ASSERT_NE(sensor, nullptr);
    const unsigned long exposure = sensor->getExposure();
    const double gain = sensor->getGain();
    ASSERT_EQ(context->pCamera->stopCapture(), QOR_RES_OK);
    start(kWidth, kHeight);
    context->enableAutoExposure(false);
    ASSERT_EQ(sensor->setExposureGain(exposure, gain), QOR_RES_OK);
    const norva_sim::SceneRect fullGrey = centreOf(norva_sim::SceneGreyPatch(kWidth, kHeight), 1);
    Rgb fullDisplay[norva_sim::kChartEdgeParts], fullEncoder[norva_sim::kChartEdgeParts];
    Rgb fullPatch;
    run = 0;
    for (frames = 0; run < kSettledRun && frames < kSettleLimit; frames++) {
        frame([&](const ISPC::Shot &shot) {
            fullPatch = displayMean(shot.DISPLAY, fullGrey);
            const bool settled = awb->hasConverged() && neutral(fullPatch, 0.05);
            run = settled ? run + 1 : 0;
            for (int i = 0; i < norva_sim::kChartEdgeParts; i++) {
                const norva_sim::SceneRect part = centreOf(norva_sim::SceneEdgePart(i, kWidth, kHeight), 1);
                fullDisplay[i] = displayMean(shot.DISPLAY, part);
                fullEncoder[i] = encoderMean(shot.YUV, part);
            }
        });
        ASSERT_FALSE(HasFatalFailure());
    }
    ASSERT_EQ(run, kSettledRun) << "not settled at full size in " << frames << " frames; grey patch " << fullPatch;
    ASSERT_EQ(context->pCamera->stopCapture(), QOR_RES_OK);

    static const char *const names[] = {"bars of 2 pixels", "bars of 4 pixels", "bars of 8 pixels",
                                        "checks of 4 pixels"};
    for (int i = 0; i < norva_sim::kChartEdgeParts; i++) {
        SCOPED_TRACE(names[i]);
        EXPECT_TRUE(neutral(fullDisplay[i], 0.08)) << "display at full size " << fullDisplay[i];
        EXPECT_TRUE(neutral(scaledDisplay[i], 0.08)) << "display at 672x380 " << scaledDisplay[i];
        EXPECT_TRUE(near(scaledDisplay[i], fullDisplay[i], 0.08))
            << "display at 672x380 " << scaledDisplay[i] << ", at full size " << fullDisplay[i];
        EXPECT_TRUE(neutral(fullEncoder[i], 0.08)) << "encoder at full size " << fullEncoder[i];
        EXPECT_TRUE(neutral(scaledEncoder[i], 0.08)) << "encoder at 672x380 " << scaledEncoder[i];
        EXPECT_TRUE(near(scaledEncoder[i], fullEncoder[i], 0.08))
            << "encoder at 672x380 " << scaledEncoder[i] << ", at full size " << fullEncoder[i];
    }
}

} // namespace
