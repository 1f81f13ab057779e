// The exposure loop closed through the statistics synthesiser on the streaming S5K3P9: the settle wait, the
// approach to the target against a model of the update rule, and the flicker periods; and on the OV4689, a scene too
// dark for its longest exposure.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "ae_probe.h"
#include "control_rig.h"

using norva_test::AeProbe;
using norva_test::StatsSynth;
using norva_test::SynthScene;
using norva_test::SynthState;

namespace {

class AeLoop : public norva_test::ControlRig {
protected:
    AeProbe &attach(int mode, bool fld = true) {
        make(mode, fld);
        return control();
    }

    /** The control on the camera made, its sensor enabled. */
    AeProbe &control() {
        EXPECT_EQ(sensor().enable(), QOR_RES_OK);
        EXPECT_EQ(ae.addPipeline(&pipeline()), QOR_RES_OK);
        EXPECT_EQ(ae.setPipelineOwner(&pipeline()), QOR_RES_OK);
        EXPECT_EQ(ae.configureStatistics(), QOR_RES_OK);
        return ae;
    }

    /** One frame: synthesised from the state in force, then metered (or not) by the control. */
    bool frame(const SynthScene &scene) {
        ISPC::Metadata md{};
        synthesise(scene, md);
        return ae.meteredUpdate(md);
    }

    /** Total exposure read back from the sensor. */
    double total() { return double(sensor().getExposure()) * sensor().getGain(); }

    AeProbe ae;
};

/** A chart whose middle patches reach mid-grey at a total exposure of about tStar. */
SynthScene chartFor(unsigned w, unsigned h, double tStar) {
    const double mid = std::pow(0.5, 2.2) / tStar;
    return SynthScene::Chart(w, h, mid / 4, mid * 4);
}

/**
 * The frames the update rule predicts: the scene metered at each total exposure the rule reaches (gain 1, the
 * brightness the synthesiser gives), one metered frame and then three frames per plan, until the metering is
 * inside the bracket.
 */
int predictedFrames(const SynthScene &scene, const SynthState &grid, double t0, double target, double bracket) {
    AeProbe meter;
    StatsSynth synth;
    double T = t0;
    for (int plans = 0; plans < 200; plans++) {
        SynthState st = grid;
        st.exposureUs = T;
        st.gain = 1;
        ISPC::Metadata md{};
        synth.frame(scene, st, md);
        const double b = meter.getBrightnessMetering(md.histogramStats, md.clippingStats);
        if (std::fabs(target - b) < bracket) {
            return 1 + 3 * plans;
        }
        T = meter.autoExposureCtrl(b, target, T);
    }
    return -1;
}

TEST_F(AeLoop, TenTimesUnderExposedChartConvergesAsTheRulePredicts) {
    attach(norva_test::kS5k3p9Mode720);
    const unsigned W = sensor().uiWidth, H = sensor().uiHeight;
    const SynthScene scene = chartFor(W, H, 12000);
    ASSERT_EQ(sensor().setExposureGain(1200, 1.0), QOR_RES_OK);
    const double t0 = total();
    const int predicted = predictedFrames(scene, norva_test::SynthStateOf(pipeline()), t0, 0.0, 0.05);
    ASSERT_GT(predicted, 6);

    const unsigned long step = sensor().getExposureTimeStep();
    std::vector<double> metered;
    int frames = 0;
    while (frames < 300 && !(metered.size() > 0 && ae.hasConverged())) {
        const double before = total();
        const ISPC::ControlAE::microseconds_t planned = ae.getNewExposure();
        if (frame(scene)) {
            metered.push_back(ae.getCurrentBrightness());
        }
        frames++;
        if (total() != before || ae.getNewExposure() != planned) {
            EXPECT_EQ(ae.getNewExposure() % step, 0u) << ae.getNewExposure();
        }
    }
    ASSERT_TRUE(ae.hasConverged());
    EXPECT_EQ(frames, predicted);
    for (size_t i = 1; i < metered.size(); i++) {
        EXPECT_GE(metered[i], metered[i - 1]) << "metering " << i;
        EXPECT_LT(metered[i], 0.05) << "overshoot at metering " << i;
    }
    EXPECT_NEAR(total(), 12000, 12000 * 0.5);

    // converged: nothing is programmed any more
    const auto programmed = ae.lastProgramTime;
    const unsigned long e = sensor().getExposure();
    const double g = sensor().getGain();
    for (int i = 0; i < 6; i++) {
        EXPECT_TRUE(frame(scene));
    }
    EXPECT_EQ(ae.lastProgramTime, programmed);
    EXPECT_EQ(sensor().getExposure(), e);
    EXPECT_EQ(sensor().getGain(), g);
}

// A scene so dark that the longest exposure the OV4689's registers hold does not reach the target: the plan runs the
// exposure up to that longest exposure and makes up the rest with gain, the sensor integrates what was planned, and
// the loop settles on the target.
TEST_F(AeLoop, DarkSceneOnTheOv4689TurnsToGainWhereTheExposureEnds) {
    makeOv4689(0x03); // 1344 x 760
    control();
    // Low noise first, as the element's default priority asks: the gain stays at its least until the exposure ends.
    ae.setTargetAeGain(sensor().getMinGain());
    const double tStar = 12e6; // exposure x gain for mid-grey: 8.5 times the longest exposure
    const SynthScene scene = chartFor(sensor().uiWidth, sensor().uiHeight, tStar);
    int metered = 0, frames = 0;
    while (frames < 300 && !(metered > 0 && ae.hasConverged())) {
        metered += frame(scene) ? 1 : 0;
        frames++;
    }
    ASSERT_TRUE(ae.hasConverged()) << frames << " frames: " << sensor().getExposure() << " us, gain "
                                   << sensor().getGain();
    // The sensor applies whole rows within the longest exposure, at most a step and a row below it (whole
    // microseconds).
    EXPECT_LE(sensor().getExposure(), ae.getMaxAeExposure()) << "planned " << ae.getNewExposure();
    EXPECT_GE(sensor().getExposure() + sensor().flTrow + 1.0,
              double(sensor().getMaxExposure() - sensor().getExposureTimeStep()));
    EXPECT_GT(sensor().getGain(), 4.0);
    EXPECT_NEAR(total(), tStar, tStar * 0.5);
    // The sensor runs with the exposure and gain the loop reads back.
    const norva_sim::Ov4689State s = ov4689->state();
    EXPECT_NEAR(s.exposureUs, sensor().getExposure(), s.rowTimeUs / 2);
    EXPECT_NEAR(s.gain, sensor().getGain(), 1.0 / 16); // the gain codes' step
}

struct AeLimitCase {
    const char *name;
    unsigned long minUs, maxUs; // "exposure-auto-min-time" and "-max-time"
    double tStar;               // exposure x gain for mid-grey: beyond one limit
    bool atMax;                 // the loop ends at the longest exposure (else at the shortest)
};

void PrintTo(const AeLimitCase &c, std::ostream *os) { *os << c.name; }

class AeLimits : public AeLoop, public testing::WithParamInterface<AeLimitCase> {};

// The exposure limits hold for what the OV4689 applies, whole rows (21.66 us in this mode) read back, which the
// exposure meta carries: a scene beyond a limit ends the exposure on whole rows within it, not on the rows nearest to
// the limit rounded up to the loop's exposure step, which can lie outside it.
TEST_P(AeLimits, TheAppliedExposureStaysWithinTheLimits) {
    const AeLimitCase &c = GetParam();
    makeOv4689(0x03);
    control();
    ae.setTargetAeGain(sensor().getMinGain());
    ae.setMinAeExposure(c.minUs);
    ae.setMaxAeExposure(c.maxUs);
    const SynthScene scene = chartFor(sensor().uiWidth, sensor().uiHeight, c.tStar);
    for (int f = 0; f < 60; f++) {
        frame(scene);
        const norva_sim::Ov4689State s = ov4689->state();
        ASSERT_GE(sensor().getExposure(), c.minUs) << "frame " << f << ", " << s.exposureUs << " us exposed";
        ASSERT_LE(sensor().getExposure(), c.maxUs) << "frame " << f << ", " << s.exposureUs << " us exposed";
        ASSERT_GE(s.exposureUs, double(c.minUs)) << "frame " << f;
        ASSERT_LT(s.exposureUs, c.maxUs + 1.0) << "frame " << f;
    }
    // At the limit the scene is beyond: within the loop's exposure step and a row.
    const double limit = double(c.atMax ? c.maxUs : c.minUs);
    EXPECT_NEAR(ov4689->state().exposureUs, limit, ov4689->state().rowTimeUs + sensor().getExposureTimeStep());
}

INSTANTIATE_TEST_SUITE_P(Ov4689, AeLimits,
                         testing::Values(AeLimitCase{"longest_50000", 100, 50000, 2e6, true},
                                         AeLimitCase{"longest_20483", 100, 20483, 2e6, true},
                                         AeLimitCase{"longest_49410", 100, 49410, 2e6, true},
                                         AeLimitCase{"shortest_110", 110, 50000, 20, false},
                                         AeLimitCase{"shortest_1000", 1000, 50000, 200, false}),
                         [](const testing::TestParamInfo<AeLimitCase> &i) { return std::string(i.param.name); });

class AeEqualLimits : public AeLoop, public testing::WithParamInterface<AeLimitCase> {};

// Equal limits give one exposure: the whole rows nearest to them, on every frame, in a scene that asks for longer
// and in one that asks for shorter. A limit between two rows has no whole row within it; a limit on whole rows that
// the loop's exposure step rounds up past them keeps those rows.
TEST_P(AeEqualLimits, EveryFrameHasTheNearestWholeRows) {
    const AeLimitCase &c = GetParam();
    ASSERT_EQ(c.minUs, c.maxUs);
    makeOv4689(0x03);
    control();
    ae.setTargetAeGain(sensor().getMinGain());
    ae.setMinAeExposure(c.minUs);
    ae.setMaxAeExposure(c.maxUs);
    const double row = sensor().flTrow;
    const unsigned long nearest = static_cast<unsigned long>(std::floor(std::round(c.minUs / row) * row));
    const SynthScene scene = chartFor(sensor().uiWidth, sensor().uiHeight, c.tStar);
    for (int f = 0; f < 12; f++) {
        frame(scene);
        ASSERT_EQ(sensor().getExposure(), nearest) << "frame " << f << ", rows of " << row << " us";
        ASSERT_NEAR(ov4689->state().exposureUs, nearest, 1.0) << "frame " << f;
    }
}

INSTANTIATE_TEST_SUITE_P(Ov4689, AeEqualLimits,
                         testing::Values(AeLimitCase{"between_rows_dark", 5000, 5000, 2e6, true},
                                         AeLimitCase{"between_rows_bright", 5000, 5000, 20, false},
                                         AeLimitCase{"on_a_row_dark", 5003, 5003, 2e6, true},
                                         AeLimitCase{"on_a_row_bright", 5003, 5003, 20, false}),
                         [](const testing::TestParamInfo<AeLimitCase> &i) { return std::string(i.param.name); });

class AeGainSteps : public AeLoop, public testing::WithParamInterface<double> {};

// Past its longest exposure the loop moves the gain, which the OV4689 applies in sixteenths and the loop reads back: a
// correction smaller than half a step near the band's edge still reaches the band, rather than being rounded back to
// the same step plan after plan. The scene needs this many longest exposures at the least gain.
TEST_P(AeGainSteps, TheLoopSettlesInTheBandOnTheSensorsGainSteps) {
    makeOv4689(0x03);
    control();
    ae.setTargetAeGain(sensor().getMinGain());
    const SynthScene scene = chartFor(sensor().uiWidth, sensor().uiHeight, GetParam() * ae.getMaxAeExposure());
    int metered = 0, frames = 0;
    while (frames < 200 && !(metered > 0 && ae.hasConverged())) {
        metered += frame(scene) ? 1 : 0;
        frames++;
    }
    EXPECT_TRUE(ae.hasConverged()) << frames << " frames: brightness " << ae.getCurrentBrightness() << " at "
                                   << sensor().getExposure() << " us, gain " << sensor().getGain() << " (planned "
                                   << ae.getNewGain() << ")";
    EXPECT_GT(sensor().getGain(), 1.0);
}

INSTANTIATE_TEST_SUITE_P(LongestExposures, AeGainSteps, testing::Values(1.65, 1.8, 2.2),
                         [](const testing::TestParamInfo<double> &i) {
                             return "at_" + std::to_string(static_cast<int>(i.param * 100)) + "_percent";
                         });

struct AeGainLimitCase {
    const char *name;
    double minGain, maxGain; // "exposure-auto-min-gain" and "-max-gain", between the sensor's sixteenths
    double longest;          // exposure x gain for mid-grey, in longest exposures: beyond one limit
    bool atMax;              // the loop ends at the greatest gain (else at the least)
};

void PrintTo(const AeGainLimitCase &c, std::ostream *os) { *os << c.name; }

class AeGainLimits : public AeLoop, public testing::WithParamInterface<AeGainLimitCase> {};

// The gain limits hold for the gain the OV4689 applies, its sixteenths read back, which the gain meta carries: with
// limits between two steps, the loop asks for the step within them rather than the limit, which the sensor rounds to
// the nearest step, half a step outside.
TEST_P(AeGainLimits, TheAppliedGainStaysWithinTheLimits) {
    const AeGainLimitCase &c = GetParam();
    makeOv4689(0x03);
    control();
    ae.setTargetAeGain(sensor().getMinGain()); // the gain stays at its least until the exposure ends
    ae.setMinAeGain(c.minGain);
    ae.setMaxAeGain(c.maxGain);
    const SynthScene scene = chartFor(sensor().uiWidth, sensor().uiHeight, c.longest * ae.getMaxAeExposure());
    for (int f = 0; f < 60; f++) {
        frame(scene);
        const norva_sim::Ov4689State s = ov4689->state();
        ASSERT_GE(sensor().getGain(), c.minGain) << "frame " << f << ", planned " << ae.getNewGain();
        ASSERT_LE(sensor().getGain(), c.maxGain) << "frame " << f << ", planned " << ae.getNewGain();
        ASSERT_GE(s.gain, c.minGain) << "frame " << f;
        ASSERT_LE(s.gain, c.maxGain) << "frame " << f;
    }
    // At the limit the scene is beyond: the step within it next to it.
    EXPECT_NEAR(ov4689->state().gain, c.atMax ? c.maxGain : c.minGain, 1.0 / 16);
}

INSTANTIATE_TEST_SUITE_P(Ov4689, AeGainLimits,
                         testing::Values(AeGainLimitCase{"greatest_2_47", 1.0, 2.47, 40.0, true},
                                         AeGainLimitCase{"greatest_3_22", 1.53, 3.22, 40.0, true},
                                         AeGainLimitCase{"least_1_53", 1.53, 3.22, 0.5, false},
                                         AeGainLimitCase{"least_2_03", 2.03, 8.0, 0.2, false}),
                         [](const testing::TestParamInfo<AeGainLimitCase> &i) { return std::string(i.param.name); });

TEST_F(AeLoop, TwoUnmeteredFramesAfterEveryChangeTheSensorReadsBack) {
    attach(norva_test::kS5k3p9Mode720);
    const SynthScene scene = chartFor(sensor().uiWidth, sensor().uiHeight, 4000);
    ASSERT_EQ(sensor().setExposureGain(400, 1.0), QOR_RES_OK);
    int sinceChange = -1, changes = 0;
    for (int f = 0; f < 100; f++) {
        const double before = total();
        const bool metered = frame(scene);
        if (sinceChange >= 0 && sinceChange < 2) {
            EXPECT_FALSE(metered) << "frame " << f << ", " << sinceChange << " after a change";
        } else {
            EXPECT_TRUE(metered) << "frame " << f;
        }
        sinceChange = sinceChange >= 0 ? sinceChange + 1 : sinceChange;
        if (total() != before) {
            sinceChange = 0;
            changes++;
        } else if (sinceChange > 2) {
            sinceChange = -1;
        }
    }
    EXPECT_GE(changes, 3);
    EXPECT_TRUE(ae.hasConverged());

    // at the sensor's limits a plan every frame changes nothing: no wait at all
    const SynthScene black = SynthScene::Flat(sensor().uiWidth, sensor().uiHeight, 0.0);
    for (int f = 0; f < 60; f++) {
        frame(black);
    }
    EXPECT_TRUE(ae.isUnderexposed());
    for (int f = 0; f < 5; f++) {
        EXPECT_TRUE(frame(black)) << f;
        EXPECT_EQ(ae.lastProgramTime, ISPC::ControlAE::time_point());
    }
}

// What the plan depends on besides the control's own settings asks for a new plan when it changes: a new exposure
// step of the sensor, set while the loop rests, is taken up within a few frames (the exposure moves onto the step).
TEST_F(AeLoop, ANewExposureStepWhileSettledAsksForANewPlan) {
    attach(norva_test::kS5k3p9Mode720);
    const SynthScene scene = chartFor(sensor().uiWidth, sensor().uiHeight, 4000);
    ASSERT_EQ(sensor().setExposureGain(400, 1.0), QOR_RES_OK);
    int rested = 0; // metered frames in a row that changed nothing
    for (int f = 0; f < 300 && rested < 4; f++) {
        const unsigned long e = sensor().getExposure();
        const double g = sensor().getGain();
        const bool metered = frame(scene);
        rested =
            metered && ae.hasConverged() && sensor().getExposure() == e && sensor().getGain() == g ? rested + 1 : 0;
    }
    ASSERT_EQ(rested, 4);
    const unsigned long settled = sensor().getExposure();
    constexpr unsigned long kStep = 3000;
    ASSERT_NE(settled % kStep, 0u) << settled;

    ASSERT_EQ(sensor().setExposureTimeStep(kStep), QOR_RES_OK);
    // The plan moves onto the step, and the sensor to the whole rows of it, which it reads back.
    const auto onStep = [&] {
        return ae.getNewExposure() % kStep == 0 &&
               std::fabs(double(sensor().getExposure()) - double(ae.getNewExposure())) <= sensor().flTrow;
    };
    int frames = 0;
    while (frames < 12 && !onStep()) {
        frame(scene);
        frames++;
    }
    EXPECT_TRUE(onStep()) << sensor().flTrow << " rows: " << sensor().getExposure() << " us planned as "
                          << ae.getNewExposure() << " us " << frames << " frames after the step changed, " << settled
                          << " us before";
}

struct FlickerCase {
    const char *name;
    QOR_UINT32 verdict;
    bool autodetect;
    double frequency; // in force once the verdict is read
};

void PrintTo(const FlickerCase &c, std::ostream *os) { *os << c.name; }

class AeFlicker : public AeLoop, public testing::WithParamInterface<FlickerCase> {};

TEST_P(AeFlicker, VerdictsHoldExposuresAtWholePeriods) {
    const FlickerCase &c = GetParam();
    attach(norva_test::kS5k3p9Mode1080);
    ae.enableFlickerRejection(true, c.autodetect ? 0.0 : 50.0);
    SynthScene scene = chartFor(sensor().uiWidth, sensor().uiHeight, 30000);
    scene.flickerStatus = c.verdict;
    ASSERT_EQ(sensor().setExposureGain(3000, 1.0), QOR_RES_OK);
    const unsigned long step = sensor().getExposureTimeStep();
    const double period = c.frequency > 0 ? 1e6 / c.frequency : 0;
    bool longExposure = false;
    for (int f = 0; f < 24; f++) {
        frame(scene);
        const ISPC::ControlAE::microseconds_t e = ae.getNewExposure();
        if (period > 0 && e >= static_cast<unsigned long>(period) / step * step) { // a period, rounded down to the step
            longExposure = true;
            const unsigned long k = static_cast<unsigned long>(e / period + 0.5);
            EXPECT_EQ(e, static_cast<unsigned long>(k * period) / step * step) << "frame " << f;
        }
    }
    EXPECT_EQ(ae.getFlickerRejectionFrequency(), c.frequency);
    EXPECT_EQ(longExposure, c.frequency == 100 || c.frequency == 120);
    if (c.frequency == 0) {
        EXPECT_NE(ae.getNewExposure() % 10000, 0u); // the longest exposure is the frame's, not a period's
    }
    if (c.verdict == FLD_50HZ) {
        // a verdict outside the detector's values changes nothing
        scene.flickerStatus = 7;
        frame(scene);
        EXPECT_EQ(ae.getFlickerRejectionFrequency(), 100.0);
    }
}

INSTANTIATE_TEST_SUITE_P(Verdicts, AeFlicker,
                         testing::Values(FlickerCase{"50 Hz", FLD_50HZ, true, 100},
                                         FlickerCase{"60 Hz", FLD_60HZ, true, 120},
                                         FlickerCase{"no flicker", FLD_NO_FLICKER, true, 0},
                                         FlickerCase{"undetermined", FLD_UNDETERMINED, true, 0},
                                         FlickerCase{"manual 50", FLD_60HZ, false, 50}),
                         [](const testing::TestParamInfo<FlickerCase> &i) {
                             std::string n = i.param.name;
                             for (char &ch : n) {
                                 ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             }
                             return n;
                         });

} // namespace
