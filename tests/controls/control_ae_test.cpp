// The exposure control's worked values: metering of the sixteen single-bin histograms, the update factors, the
// reachable targets, the exposure limits on the sensor's step, every plan example with flicker and the steerable
// iris, the aperture-status queue, the statistics it configures, and its printed and saved state.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "ae_probe.h"
#include "control_rig.h"
#include "ispc/ControlAE.h"
#include "ispc/Parameter.h"
#include "ispc/ParameterFileParser.h"
#include "support/output_capture.h"

using ISPC::ControlAE;
using ISPC::FNumberStatus;
using norva_test::AeProbe;

namespace {

// Puts one count into the chosen bin of each region and leaves every other field zero, the global
// histogram included. The expected levels therefore come from the regions alone. The caller keeps
// bin within 0 to 15.
MC_STATS_HIS singleBin(int bin) {
    MC_STATS_HIS h{};
    for (auto &row : h.regionHistograms) {
        for (auto &region : row) {
            region[bin] = 1;
        }
    }
    return h;
}

// The sixteen levels mirror about the middle of the histogram, so eight magnitudes per backlight
// level are enough. Dark bins meter negative and bright bins positive. A single filled bin also
// gives the extremes and the gaps that the reachable-target search has to deal with.
TEST(ControlAEMetering, SixteenSingleBinLevelsAtBacklightLevelsZeroAndOne) {
    const double level0[8] = {0.99992, 0.691319, 0.468682, 0.310443, 0.199204, 0.120981, 0.064445, 0.020162};
    const double level1[8] = {0.99998, 0.668601, 0.434981, 0.274171, 0.166177, 0.09506, 0.048031, 0.014555};
    for (int blc = 0; blc <= 1; blc++) {
        AeProbe ae;
        ae.setBlcLevel(blc);
        const double *expected = blc == 0 ? level0 : level1;
        for (int bin = 0; bin < 16; bin++) {
            const double m = ae.getBrightnessMetering(singleBin(bin), MC_STATS_EXS{});
            // Bin 3 at level 0 expects -0.310443, and its mirror, bin 12, reads expected[15 - 12]
            // and expects +0.310443.
            const double want = bin < 8 ? -expected[bin] : expected[15 - bin];
            // The tables carry at most six decimals, so the tolerance allows for their rounding
            // and little more.
            EXPECT_NEAR(m, want, 6e-6) << "BLC " << blc << " bin " << bin;
        }
    }
}

// The sums pin the three weight tables: the two metering tables add up to 0.9999 rather than 1,
// while the backlight table is not normalised and adds up to 20. A mistyped cell would shift every
// metered level, and the sum shows it here first.
TEST(ControlAEMetering, WeightTablesAndEmptyHistograms) {
    double a = 0, b = 0, backlight = 0;
    for (int r = 0; r < 7; r++) {
        for (int c = 0; c < 7; c++) {
            a += ControlAE::WEIGHT_7X7_A[r][c], b += ControlAE::WEIGHT_7X7_B[r][c];
            backlight += ControlAE::BACKLIGHT_7X7[r][c];
        }
    }
    EXPECT_NEAR(a, 0.9999, 1e-12);
    EXPECT_NEAR(b, 0.9999, 1e-12);
    EXPECT_DOUBLE_EQ(backlight, 20);
    AeProbe ae;
    // A histogram with no counts has no average to divide out, so its metering has to come back as
    // exactly 0, neither NaN nor one of the ends.
    EXPECT_EQ(ae.getBrightnessMetering(MC_STATS_HIS{}, MC_STATS_EXS{}), 0.0);
    double avg, under, over;
    // With no bins at all the average falls to -0.5, the low end of the centred scale. The null
    // pointer is acceptable because the count of 0 goes with it.
    ControlAE::getHistogramStats(nullptr, 0, avg, under, over);
    EXPECT_EQ(avg, -0.5);
}

// The first argument is the metered brightness, the second the target, the third the exposure to
// scale. The rows fit exp(1.5 * sign(d) * |d|^1.5) for d = target - metered: d = 0.5 gives
// exp(0.5303) = 1.6995, and d = -0.1 gives exp(-0.0474) = 0.9537. A difference of 3 gives the same
// factor as 1, so one frame cannot raise the exposure by more than about 4.48.
TEST(ControlAEMetering, UpdateFactorsAtFullSpeed) {
    const struct {
        double d, factor;
    } rows[] = {{1, 4.4817}, {0.5, 1.6995}, {0.1, 1.0486}, {-0.1, 0.9537}, {-1, 0.2231}, {3, 4.4817}};
    AeProbe ae;
    for (const auto &r : rows) {
        EXPECT_NEAR(ae.autoExposureCtrl(0.0, r.d, 1.0), r.factor, 5e-5) << r.d;
    }
    // With no difference the exposure has to come back bit for bit, hence the exact comparison: a
    // factor even slightly off 1 would make a settled loop drift.
    EXPECT_EQ(ae.autoExposureCtrl(0.2, 0.2, 1234.5), 1234.5);
    ae.setUpdateSpeed(0.5);
    // Half speed halves the exponent: at d = 1 it goes from 1.5 to 0.75, a factor of about 2.117
    // instead of 4.4817.
    EXPECT_NEAR(ae.autoExposureCtrl(0.0, 1.0, 1.0), std::exp(0.75), 1e-12);
    // A speed out of range is refused with a message, not clamped as the backlight level is, so
    // the 0.5 set before stays in force.
    const std::string log = norva_test::stderrOf([&] { ae.setUpdateSpeed(1.5); });
    EXPECT_NE(log.find("Update speed must be between 0.0 and 1.0 (received: 1.500000)"), std::string::npos) << log;
    EXPECT_EQ(ae.getUpdateSpeed(), 0.5);
}

TEST(ControlAEMetering, ReachableTargets) {
    const struct {
        double target;
        bool blcAuto;
        double actual;
    } rows[] = {{0, false, 0},
                {0.9, false, 0.99992 - 0.0495},
                {-1, false, -1},
                {0.5, false, 0.5},
                {0.6, false, 0.691319 - 0.0495}};
    for (const auto &r : rows) {
        AeProbe ae;
        ae.setTargetBrightness(r.target);
        ae.enableBlcAuto(r.blcAuto);
        EXPECT_NEAR(ae.getTargetBrightnessActual(), r.actual, 6e-6) << r.target;
    }
    AeProbe exact;
    exact.setTargetBrightness(-1);
    // The row above allows a tolerance; here -1 has to be returned unchanged, although the lowest
    // level is -0.99992, because the two differ by less than the bracket.
    EXPECT_EQ(exact.getTargetBrightnessActual(), -1.0);
    // backlight compensation on: the nearer of the searches at levels 0 and 1
    AeProbe blc;
    blc.setTargetBrightness(0.3);
    blc.enableBlcAuto(true);
    EXPECT_NEAR(blc.getTargetBrightnessActual(), 0.3, 1e-12); // 0.310443 at level 0 lies inside the bracket
    blc.setTargetBrightness(0.55);
    // Level 0 moves 0.55 to 0.468682 + 0.0495 = 0.518182, which is 0.0318 away. Level 1 has
    // 0.434981 as its nearest level and gives 0.484481, which is 0.0655 away. The result of level
    // 0 is nearer and wins.
    EXPECT_NEAR(blc.getTargetBrightnessActual(), 0.468682 + 0.0495, 6e-6);
}

TEST(ControlAESettings, BacklightLevelClampsAndFlickerSettings) {
    AeProbe ae;
    // Levels outside 0 to 1 are clamped to the nearer end without being refused: 2 becomes 1 and
    // -1 becomes 0.
    ae.setBlcLevel(2);
    EXPECT_EQ(ae.getBlcLevel(), 1.0);
    ae.setBlcLevel(-1);
    EXPECT_EQ(ae.getBlcLevel(), 0.0);
    ae.settingsUpdated = false;
    // Automatic detection is on by default, so naming a frequency does two things here: it sets 60
    // and turns detection off.
    ae.enableFlickerRejection(true, 60);
    EXPECT_TRUE(ae.settingsUpdated);
    EXPECT_FALSE(ae.getAutoFlickerRejection());
    EXPECT_EQ(ae.getFlickerRejectionFrequency(), 60.0);
    ae.settingsUpdated = false;
    ae.enableFlickerRejection(true, 60);
    EXPECT_FALSE(ae.settingsUpdated);
    // A frequency of 0 means "detect it": automatic detection comes on and the configured 60 is
    // kept, so there is still a value to fall back on. Storing the 0 would leave a flicker period
    // of infinite length.
    ae.enableFlickerRejection(true, 0);
    EXPECT_TRUE(ae.settingsUpdated);
    EXPECT_TRUE(ae.getAutoFlickerRejection());
    EXPECT_EQ(ae.getFlickerFreqConfig(), 60.0);
    // Automatic detection asks for a new plan when it is switched, not when it is set again as it is.
    ae.settingsUpdated = false;
    ae.enableAutoFlickerRejection(true);
    EXPECT_FALSE(ae.settingsUpdated);
    ae.enableAutoFlickerRejection(false);
    EXPECT_TRUE(ae.settingsUpdated);
    EXPECT_FALSE(ae.getAutoFlickerRejection());
}

TEST(ControlAESettings, OnlyAChangedLimitAsksForANewPlan) {
    // The element sets every limit again before every frame: the same value must leave a converged loop at rest.
    const struct {
        const char *name;
        std::function<void(AeProbe &, double)> set;
    } setters[] = {
        {"target gain", [](AeProbe &ae, double v) { ae.setTargetAeGain(v); }},
        {"lowest gain", [](AeProbe &ae, double v) { ae.setMinAeGain(v); }},
        {"highest gain", [](AeProbe &ae, double v) { ae.setMaxAeGain(v); }},
        {"shortest exposure", [](AeProbe &ae, double v) { ae.setMinAeExposure(ControlAE::microseconds_t(v)); }},
        {"longest exposure", [](AeProbe &ae, double v) { ae.setMaxAeExposure(ControlAE::microseconds_t(v)); }},
        {"target time", [](AeProbe &ae, double v) { ae.setTargetExposureTime(ControlAE::microseconds_t(v)); }},
    };
    // The first call moves the setting away from its default and may raise the flag, so the flag
    // is cleared after it. From there the second 8 must leave it down and the 9 must raise it. The
    // second half matters as much as the first: a setter that never raised the flag would pass the
    // first check alone.
    for (const auto &s : setters) {
        SCOPED_TRACE(s.name);
        AeProbe ae;
        s.set(ae, 8);
        ae.settingsUpdated = false;
        s.set(ae, 8);
        EXPECT_FALSE(ae.settingsUpdated);
        s.set(ae, 9);
        EXPECT_TRUE(ae.settingsUpdated);
    }
}

/* ---- the plan ---- */

/** The examples' common settings: step 30, limits 30 to 33333 us and 1 to 16, target gain 4, 30 fps, pixel 2 um. */
struct PlanSetup {
    // The members are filled in by each plan, while the settings and the aperture queue live in
    // the probe. A new PlanSetup per row keeps one row's settings from reaching the next.
    AeProbe ae;
    // Every limit equals the current F-number, so the iris has no range to move in. The status
    // goes into an empty queue and is in force at once, with no frame needed. At F 2 the plan
    // needs exposure x gain = T x 4; at F 1 it needs T itself.
    PlanSetup(double fnumber = 2.0) {
        ae.setTargetAeGain(4);
        FNumberStatus s;
        s.current = s.minimum = s.autoMin = s.autoMax = s.nextMin = s.nextMax = fnumber;
        ae.updateFNumber(s);
    }
    void steerable(double current) {
        FNumberStatus s;
        s.isAuto = true;
        s.current = current;
        s.minimum = 1.4;
        s.autoMin = s.nextMin = 1.4;
        s.autoMax = s.nextMax = 8;
        // The constructor has already queued a status, and a second one would wait behind it until
        // a frame made it due. Emptying the queue first puts the steerable iris in force
        // immediately.
        ae.fNumStatuses.clear();
        ae.updateFNumber(s);
    }
    // The arguments after T are the exposure step, the shortest and longest exposure, and the
    // lowest and highest gain. The leading 2.0 is the pixel size in um, which matters to the
    // diffraction limit of a steerable iris.
    void plan(double T) { ae.getAutoExposure(2.0, T, 30, 30, 33333, 1, 16, gain, exposure, aperture); }
    // The aperture starts at 1.0 so that a test can tell whether the plan wrote it; a fixed iris
    // must leave it as it is.
    double gain = 0, aperture = 1.0;
    ControlAE::microseconds_t exposure = 0;
};

// At F 2 the plan has to reach 4 x T. T = 5 needs 20 us, under the shortest 30, so the picture is
// overexposed at gain 1. T = 20 needs 80 us, which rounds down to 60 with gain 80 / 60 to make up
// the rest. T = 20000 needs 80000, so the exposure goes to its longest, 33330 on the step, with
// gain 80000 / 33330 = 2.40024. T = 200000 would need a gain of 24, so the gain stops at 16 and
// the picture is underexposed.
TEST(ControlAEPlan, WorkedExamples) {
    const struct {
        double T, flicker;
        ControlAE::microseconds_t exposure;
        double gain;
        bool over, under;
    } rows[] = {
        {5, 0, 30, 1, true, false},
        {20, 0, 60, 80.0 / 60, false, false},
        {5000, 0, 19980, 20000.0 / 19980, false, false},
        {20000, 0, 33330, 2.40024, false, false},
        {40000, 0, 33330, 4.80048, false, false},
        {200000, 0, 33330, 16, false, true},
        {20000, 100, 30000, 2.666667, false, false},
        {5000, 100, 19980, 20000.0 / 19980, false, false},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(testing::Message() << "T " << r.T << " flicker " << r.flicker);
        PlanSetup p;
        p.ae.enableFlickerRejection(r.flicker > 0, 50);
        // The frequency is written straight into the probe after the call, so the rows depend on
        // this value and not on the 50 passed above. 100 makes periods of 10000 us: T = 20000
        // stops at 3 periods, 30000 us, with gain 80000 / 30000.
        p.ae.flickerFreq = r.flicker;
        p.plan(r.T);
        EXPECT_EQ(p.exposure, r.exposure);
        EXPECT_NEAR(p.gain, r.gain, 5e-6);
        EXPECT_EQ(p.ae.isOverexposed(), r.over);
        EXPECT_EQ(p.ae.isUnderexposed(), r.under);
        EXPECT_EQ(p.aperture, 1.0); // a fixed iris: the factor is not written
        EXPECT_TRUE(p.ae.isFNumberConverged());
    }
}

TEST(ControlAEPlan, FlickerBeyondTheTargetTime) {
    // Past the target time (30000 us: 30 fps on whole 10000 us periods) the exposure stays on whole periods: rounded
    // up when the gain can come down to make up for it, otherwise rounded down with more gain. Step 30, limits 30 to
    // 100000 us and 1 to 16, F-number 1.
    const struct {
        double targetGain, T;
        ControlAE::microseconds_t exposure;
        double gain;
    } rows[] = {
        {1, 45000, 39990, 45000.0 / 39990}, // the target at the lowest gain: down to 4 periods (on the step)
        {1, 95000, 90000, 95000.0 / 90000}, // 10 periods would need a gain under 1
        {1, 60000, 60000, 1},               // a whole number of periods already
        {2, 90000, 49980, 90000.0 / 49980}, // up to 5 periods at a gain under the target of 2
    };
    // At F 1 the product of exposure and gain is T. In the last row the target gain of 2 suggests
    // 45000 us. Rounding up to 5 periods gives 50000, the step makes that 49980, and the gain
    // comes down to 1.8007. In the first row the gain is already at its lowest, so the exposure
    // goes down to 40000, on the step 39990, and the gain rises to 1.1253.
    for (const auto &r : rows) {
        SCOPED_TRACE(testing::Message() << "T " << r.T << " target gain " << r.targetGain);
        PlanSetup p(1.0);
        p.ae.setTargetAeGain(r.targetGain);
        p.ae.enableFlickerRejection(true, 100);
        p.ae.flickerFreq = 100;
        // Called directly and not through plan(), whose longest exposure of 33333 us would cut off
        // everything this test is about.
        p.ae.getAutoExposure(2.0, r.T, 30, 30, 100000, 1, 16, p.gain, p.exposure, p.aperture);
        EXPECT_EQ(p.exposure, r.exposure);
        EXPECT_NEAR(p.gain, r.gain, 5e-6);
    }
}

TEST(ControlAEPlan, SteerableIris) {
    // The F-number at which the radius of the Airy disk, 1.22 x wavelength x F, equals the pixel:
    // 2 / (1.22 x 0.55) is about 2.98, with both lengths in um. Closing the iris further blurs the
    // picture over more than one pixel.
    const double Fd = 2.0 / (1.22 * 0.55);
    const struct {
        double T, fnumber, current;
        bool converged;
    } rows[] = {
        {0.2, 8, 2, false},                               // row 1: closed fully, on the bound
        {0.2, 8, 8, true},                                // ... where the iris already stands
        {1, std::sqrt(30.0), 2, true},                    // row 2: from the closed end toward Fd
        {8000, Fd, 2, true},                              // row 4: at the diffraction limit
        {20000, std::sqrt(33333 * 4 / 20000.0), 2, true}, // row 5: opening beyond it at the target gain
    };
    // The F-numbers follow from exposure x gain = T x F x F. T = 1 at the shortest 30 us and gain
    // 1 gives F = sqrt(30). T = 8000 at Fd needs about 71070, which the exposure and a gain of
    // about 2.13 can supply. T = 20000 at Fd would need more than the target gain of 4, so the
    // iris opens to F = sqrt(6.6666), about 2.58.
    for (const auto &r : rows) {
        SCOPED_TRACE(r.T);
        PlanSetup p;
        p.steerable(r.current);
        p.plan(r.T);
        // The factor is the area of the opening relative to the widest one, F 1.4, so it is (1.4 /
        // F) squared: 1 when fully open and 0.030625 at F 8.
        EXPECT_NEAR(p.aperture, 1.4 * 1.4 / (r.fnumber * r.fnumber), 1e-6);
        // An iris that still has to travel to its bound counts as not converged. Between the
        // bounds the plan counts as converged even though the current F-number of 2 differs from
        // the one asked for.
        EXPECT_EQ(p.ae.isFNumberConverged(), r.converged);
    }
    PlanSetup p;
    p.steerable(2);
    p.plan(20000);
    // The fifth row's opening as a plain number: 1.96 x 20000 / (4 x 33333) = 0.294003.
    EXPECT_NEAR(p.aperture, 0.294003, 5e-7);
    EXPECT_NEAR(p.gain, 4.0 * 33333 / 33330, 1e-9); // gain 4 before the step takes 3 us off
    // a moving iris leaves the factor and lowers the convergence
    FNumberStatus moving;
    moving.isAuto = moving.isMoving = true;
    moving.current = 2;
    p.ae.fNumStatuses.clear();
    p.ae.updateFNumber(moving);
    // A value different from the 0.294003 that the same T has just produced, so a plan that wrote
    // the factor would show.
    p.aperture = 0.5;
    p.plan(20000);
    EXPECT_EQ(p.aperture, 0.5);
    EXPECT_FALSE(p.ae.isFNumberConverged());
}

// Each fixed value takes one quantity away from the plan. With both fixed, T no longer matters and
// the exposure only goes onto the step: 1000 becomes 33 x 30 = 990. The fixed gain stays exactly 3
// and does not make up for the 10 us lost.
TEST(ControlAEPlan, FixedModesAndQuantisation) {
    PlanSetup p;
    p.ae.setFixedAeExposure(1000);
    p.ae.enableFixedAeExposure(true);
    p.ae.setFixedAeGain(3);
    p.ae.enableFixedAeGain(true);
    p.plan(5000);
    EXPECT_EQ(p.exposure, 990u);
    EXPECT_EQ(p.gain, 3.0);
    p.ae.enableFixedAeExposure(false);
    p.plan(6000); // exposure = 4 x 6000 / 3
    // 4 x 6000 / 3 is 8000 us, and the step takes it to 266 x 30 = 7980. The gain is fixed, so the
    // lost 20 us are not recovered.
    EXPECT_EQ(p.exposure, 7980u);
    EXPECT_EQ(p.gain, 3.0);
    // The two helpers are inverses at the F-number in force: 24000 / 3 = 8000 and 24000 / 8000 =
    // 3. The result here is still 8000, since the step is applied later.
    EXPECT_EQ(p.ae.getExposureFixedGain(6000, 3), 8000u);
    EXPECT_EQ(p.ae.getGainFixedExposure(6000, 8000), 3.0);

    ControlAE::microseconds_t e = 0;
    double g = 0;
    // The rounding keeps exposure x gain constant: 80 us at gain 1 becomes 60 us at gain 1.3333.
    ControlAE::adjustExposureStep(30, 30, 33333, 80, 1.0, e, g);
    EXPECT_EQ(e, 60u);
    EXPECT_NEAR(g, 80.0 / 60, 1e-12);
    // The limits are put in order first, so the range is 50 to 100 and the 10 us are raised to 50.
    // That is no multiple of 30, but a limit outranks the step. The product of 20 is kept with a
    // gain of 0.4, so the gain is not held at 1 or above at this point.
    ControlAE::adjustExposureStep(30, 100, 50, 10, 2.0, e, g); // unordered limits, below one step
    EXPECT_EQ(e, 50u);
    EXPECT_NEAR(g, 2.0 * 10 / 50, 1e-12);
}

// Zeros and huge values where the formulas divide or convert: the diffraction limit divides by the
// wavelength, the exposure at a fixed gain divides by that gain, and gain 0 with T 0 is 0 / 0. A
// total of 1e300 lies far beyond what an exposure in microseconds can hold, so it has to be
// limited before it is converted.
TEST(ControlAEPlan, DegenerateInputsGiveFiniteResults) {
    const struct {
        const char *name;
        double pixel, wavelength, T, fixedGain;
        bool useFixedGain;
    } rows[] = {
        {"wavelength 0", 2, 0, 5000, 0, false},          {"pixel size 0", 0, 0.55, 5000, 0, false},
        {"total exposure 0", 2, 0.55, 0, 0, false},      {"fixed gain 0", 2, 0.55, 5000, 0, true},
        {"fixed gain 0, T 0", 2, 0.55, 0, 0, true},      {"huge exposure", 2, 0.55, 1e300, 0, false},
        {"fixed gain, huge T", 2, 0.55, 1e300, 1, true},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        PlanSetup p;
        p.steerable(2);
        p.ae.setWavelength(r.wavelength);
        p.ae.setFixedAeGain(r.fixedGain);
        p.ae.enableFixedAeGain(r.useFixedGain);
        p.ae.getAutoExposure(r.pixel, r.T, 30, 30, 33333, 1, 16, p.gain, p.exposure, p.aperture);
        EXPECT_TRUE(std::isfinite(p.gain));
        EXPECT_TRUE(std::isfinite(p.aperture));
        // An infinite or NaN intermediate value would not be visible in the exposure itself, so
        // the check is that it still lies within the limits.
        EXPECT_GE(p.exposure, 30u);
        EXPECT_LE(p.exposure, 33333u);
    }
    // the histograms of a black and of a saturated frame meter to the two ends
    AeProbe ae;
    EXPECT_NEAR(ae.getBrightnessMetering(singleBin(0), MC_STATS_EXS{}), -0.99992, 1e-5);
    MC_STATS_HIS saturated = singleBin(15);
    for (auto &row : saturated.regionHistograms) {
        for (auto &region : row) {
            // The counts of the regions add up to far more than 32 bits hold. The result must
            // still equal that of a single count per region, because metering depends on the share
            // of each bin and not on its size; a sum that wrapped would spoil the share.
            region[15] = 0xFFFFFFFFu;
        }
    }
    EXPECT_NEAR(ae.getBrightnessMetering(saturated, MC_STATS_EXS{}), 0.99992, 1e-5);
}

/* ---- aperture statuses ---- */

TEST(ControlAEApertureQueue, StatusesTakeForceWhenDue) {
    using std::chrono::milliseconds;
    const ControlAE::time_point t0 = ControlAE::time_point(std::chrono::seconds(100));
    AeProbe ae;
    FNumberStatus first;
    first.current = 2;
    first.timestamp = t0 + milliseconds(500); // ahead of every frame, but the queue is empty: in force at once
    // With nothing in force there is no older status to keep, so the first one is taken whatever
    // its timestamp says.
    ae.updateFNumber(first);
    EXPECT_EQ(ae.getFNumberStatus().current, 2.0);
    ae.settingsUpdated = false;

    FNumberStatus later = first, latest = first;
    later.current = 2.8;
    later.isMoving = true;
    later.timestamp = t0 + milliseconds(600);
    latest.current = 4;
    latest.timestamp = t0 + milliseconds(700);
    ae.updateFNumber(later);
    ae.updateFNumber(latest);
    // Of the two waiting statuses, the one at 600 ms is not after 650 and takes force, and the
    // first is dropped. The one at 700 ms stays queued behind it, which is why two entries remain.
    ae.startPrevFrameTime = t0 + milliseconds(650); // not yet due: the status in force stays
    ae.updateFNumDeque();
    EXPECT_EQ(ae.getFNumberStatus().current, 2.8);
    // The status now in force says the iris is moving, so the loop must not count itself as
    // settled.
    EXPECT_FALSE(ae.isFNumberConverged());
    EXPECT_TRUE(ae.settingsUpdated);
    EXPECT_EQ(ae.fNumStatuses.size(), 2u);

    // two due at once: both compared, the older dropped, the newer in force
    AeProbe two;
    two.updateFNumber(first);
    two.updateFNumber(later);
    two.updateFNumber(latest);
    two.startPrevFrameTime = t0 + milliseconds(800);
    // Cleared after the three statuses were handed over, so a raised flag can come only from
    // walking the queue.
    two.settingsUpdated = false;
    two.updateFNumDeque();
    EXPECT_EQ(two.getFNumberStatus().current, 4.0);
    EXPECT_EQ(two.fNumStatuses.size(), 1u);
    // The status in force stands still at F 4, yet passing over the moving one at 600 ms is enough
    // to deny convergence for this update.
    EXPECT_FALSE(two.isFNumberConverged()); // the moving one was walked
    EXPECT_TRUE(two.settingsUpdated);
}

TEST(ControlAEApertureQueue, DueAtTheSecondFrameAtOrAfterItsTimestamp) {
    // Frames at 10, 20, 30, 40 ms; a status at 15 ms is behind the one in force and becomes due at the update of
    // the frame at 30 ms, whose previous frame (20 ms) is the first at or after the status.
    AeProbe ae;
    FNumberStatus first, next;
    first.current = 2;
    next.current = 4;
    next.timestamp = ControlAE::time_point(std::chrono::milliseconds(15));
    ae.updateFNumber(first);
    ae.updateFNumber(next);
    const double seen[] = {2, 2, 4, 4};
    for (int f = 0; f < 4; f++) {
        ISPC::Metadata md{};
        // The timestamps are in nanoseconds, hence the factor of 1000000 from milliseconds. The
        // frames carry no start time, so their interrupt time is what the queue goes by.
        md.timestamps.ui64InterruptSysTime = QOR_UINT64(10 + 10 * f) * 1000000ull;
        // The update is refused for want of a sensor, but the aperture queue has moved on by then,
        // so the refusal does not disturb the check. Capturing stderr keeps the message out of the
        // test's output.
        norva_test::stderrOf([&] { ae.update(md); }); // no sensor: metered, then refused
        EXPECT_EQ(ae.getFNumberStatus().current, seen[f]) << "frame " << f;
    }
}

TEST(ControlAEMetering, AFrameIsMeteredOnceTheFrameBeforeItBeganAfterTheWrite) {
    // A write at 120 ms; frames as the device stamps them (began, ended, in ms; began 0: a frame that says only its
    // end). A frame is metered once the frame before it began after the write: then it began later still, with the
    // settings written. Frames made ahead of a slow consumer end before the write, with gaps between them.
    struct Frame {
        // Both times are in milliseconds and unsigned, so 0 can serve as "no start given".
        unsigned began, ended;
        bool metered;
    };
    struct Row {
        const char *name;
        std::vector<Frame> frames;
    };
    const Row rows[] = {
        {"made ahead, then one frame after the write",
         {{10, 43, false}, {43, 76, false}, {76, 109, false}, {150, 183, false}, {260, 293, true}, {370, 403, true}}},
        {"back to back, the write during a frame",
         {{20, 53, false}, {53, 86, false}, {86, 119, false}, {119, 152, false}, {152, 185, false}, {185, 218, true}}},
        {"frames that say only their end",
         {{0, 53, false}, {0, 86, false}, {0, 119, false}, {0, 152, false}, {0, 185, false}, {0, 218, true}}},
    };
    // In the first row the frame that began at 150 is not metered, because the one before it began
    // at 76; the frame at 260 is, because 150 is after 120. In the second row the frame at 152
    // follows one that began at 119, a millisecond too early. The third row has the same ends
    // without the starts and expects the same answers: the frame that ended at 152 may have begun
    // before the write, so its end alone does not count.
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        AeProbe ae;
        // Set by hand in place of a real write to a sensor. A new probe for each row keeps the
        // frame times of one row from counting as the frame before in the next.
        ae.lastProgramTime = ControlAE::time_point(std::chrono::milliseconds(120));
        for (size_t f = 0; f < row.frames.size(); f++) {
            const Frame &frame = row.frames[f];
            ISPC::Metadata md{};
            md.timestamps.ui64LinkedListSysTime = QOR_UINT64(frame.began) * 1000000ull;
            md.timestamps.ui64InterruptSysTime = QOR_UINT64(frame.ended) * 1000000ull;
            // The result is carried out of the lambda by reference, because stderrOf returns the
            // captured text.
            bool metered = false;
            norva_test::stderrOf([&] { metered = ae.meteredUpdate(md); }); // no sensor: metered, then refused
            EXPECT_EQ(metered, frame.metered) << "frame " << f;
        }
    }
}

/* ---- on a sensor ---- */

class ControlAEOnSensor : public norva_test::ControlRig {};

// The lower limit rounds up to the step and the upper one down, so neither leaves the range asked
// for: 100 becomes 120 and 995 becomes 990. Values are first brought into the sensor's range:
// 4294967295 becomes 1000, then 990, and 5 becomes 10, then 30. Rounding 999 up would give 1020,
// beyond the sensor's 1000, so it goes down to 990. Between 40 and 50 there is no multiple of 30,
// so 50 stands.
TEST_F(ControlAEOnSensor, ExposureLimitsOnTheSensorsStep) {
    make();
    AeProbe ae;
    // The pipeline has to be added before it can own the control, and the getters below read the
    // step from the sensor of the owner.
    ASSERT_EQ(ae.addPipeline(&pipeline()), QOR_RES_OK);
    ASSERT_EQ(ae.setPipelineOwner(&pipeline()), QOR_RES_OK);
    sensor().setExposureTimeStep(30);
    ASSERT_EQ(sensor().getExposureTimeStep(), 30u);
    // The last rows: a sensor whose range is narrower than a step (one fixed exposure, as the generator bridge
    // reports) keeps its range; rounding down to a step would give 0, an exposure no sensor takes.
    const struct {
        ControlAE::microseconds_t sensorMin, sensorMax;
        bool minimum;
        ControlAE::microseconds_t value, expected;
    } rows[] = {{10, 1000, true, 100, 120}, {10, 1000, false, 995, 990}, {10, 1000, false, 4294967295u, 990},
                {10, 1000, true, 5, 30},    {10, 1000, true, 999, 990},  {1, 1, false, 4294967295u, 1},
                {1, 1, true, 1, 1},         {40, 50, false, 50, 50}};
    for (const auto &r : rows) {
        // The fields are written directly, so a row can describe a sensor unlike the rig's own;
        // each row sets both ends, leaving nothing over from the row before.
        ae.uiMinSensorExposure = r.sensorMin, ae.uiMaxSensorExposure = r.sensorMax;
        (r.minimum ? ae.uiMinAeExposure : ae.uiMaxAeExposure) = r.value;
        EXPECT_EQ(r.minimum ? ae.getMinAeExposure() : ae.getMaxAeExposure(), r.expected)
            << r.value << " on [" << r.sensorMin << ", " << r.sensorMax << "]";
    }
}

// The grid has seven tiles each way, like the weight tables. For a picture of 1920 by 1080, 1920 /
// 7 rounds down to 274 and 1080 / 7 to 154. That covers 1918 by 1078, and half of the 2 pixels
// left over on each axis gives the start coordinate of 1.
TEST_F(ControlAEOnSensor, ConfiguresTheHistogramGridAndFlickerTiming) {
    make(norva_test::kS5k3p9Mode1080);
    AeProbe ae;
    ae.addPipeline(&pipeline());
    ae.setPipelineOwner(&pipeline());
    ASSERT_EQ(ae.configureStatistics(), QOR_RES_OK);
    const auto &his = *dynamic_cast<ISPC::ModuleHIS *>(pipeline().getModule(ISPC::STP_HIS));
    EXPECT_EQ(his.aGridTileSize[0], 274u);
    EXPECT_EQ(his.aGridTileSize[1], 154u);
    EXPECT_EQ(his.aGridStartCoord[0], 1u);
    EXPECT_EQ(his.aGridStartCoord[1], 1u);
    EXPECT_TRUE(his.bEnableGlobal && his.bEnableROI);
    const auto &fld = *dynamic_cast<ISPC::ModuleFLD *>(pipeline().getModule(ISPC::STP_FLD));
    EXPECT_TRUE(fld.bEnable);
    // Flicker detection needs to know how long a line lasts, which follows from the total lines
    // per frame and the frame rate: 1833 x 60.045 lines a second.
    EXPECT_EQ(fld.iVTotal, 1833);
    EXPECT_NEAR(fld.fFrameRate, 60.045, 0.0005);
    EXPECT_TRUE(ae.autoFlickerDetectionSupported);
    // The frame duration is in microseconds, about 16654 at this rate. It replaces the default of
    // 33333.3 that a control without a sensor starts with.
    EXPECT_NEAR(ae.fSensorFrameDuration, 1e6 / sensor().flFrameRate, 1e-9);
    EXPECT_TRUE(ae.configured);
}

// The two failures differ in weight. Without an owner there is nothing to configure, and the call
// fails. Without the flicker module the call still succeeds, since exposure control can work with
// the histograms alone; the control notes that detection is not supported and says so in the log.
TEST_F(ControlAEOnSensor, ConfigurationFailures) {
    make(norva_test::kS5k3p9Mode720, false);
    AeProbe ae;
    std::string log = norva_test::stderrOf([&] { EXPECT_EQ(ae.configureStatistics(), QOR_RES_NOT_INITIALISED); });
    EXPECT_NE(log.find("ControlAE has no pipeline owner! Cannot configure statistics."), std::string::npos) << log;
    ae.addPipeline(&pipeline());
    ae.setPipelineOwner(&pipeline());
    log = norva_test::stderrOf([&] { EXPECT_EQ(ae.configureStatistics(), QOR_RES_OK); });
    EXPECT_FALSE(ae.autoFlickerDetectionSupported);
    EXPECT_NE(log.find("ISPC_CTRL_AE"), std::string::npos) << log;
    EXPECT_NE(log.find("FLD module not configured. Flicker detection not supported!"), std::string::npos) << log;
}

/* ---- printed and saved state ---- */

TEST(ControlAEText, PrintState) {
    AeProbe ae("AE_UNDER_TEST");
    std::ostringstream os;
    ae.printState(os);
    EXPECT_EQ(os.str(), "  AE_UNDER_TEST:\n"
                        "    config:\n"
                        "    enabled = 1\n"
                        "      flickerRejection = 0\n"
                        "      autoFlickerRejection = 1\n"
                        "      flickerFreqConfig = 50\n"
                        "      blcAuto = 0\n"
                        "      blcLevelConfig = 0\n"
                        "      targetBrightness = 0\n"
                        "      updateSpeed = 1\n"
                        "      targetBracket = 0.05\n"
                        "      fTargetAeGain = 256\n"
                        "      fMinAeGain = 1\n"
                        "      fMaxAeGain = 256\n"
                        "      uiMinAeExposure = 1\n"
                        "      uiMaxAeExposure = 4294967295\n"
                        "      uiMaxSensorExposure = 4294967295\n"
                        "      fSensorFrameDuration = 33333.3\n"
                        "      useFixedAeGain = 0\n"
                        "      fFixedAeGain = 0\n"
                        "      useFixedAeExposure = 0\n"
                        "      uiFixedAeExposure = 0\n"
                        "    state:\n"
                        "      hasConverged = 1\n"
                        "      currentBrightness = 0\n"
                        "      fNewGain = 1\n"
                        "      uiNewExposure = 0\n");
}

// Writes the list one parameter a line in the list's own order, with the description after it
// where there is one. The expectations inside do not stop the caller, and they check the parameter
// group again on each call: the 13 entries must match the 13 lines expected in each text below.
std::string saved(const ControlAE &ae, ISPC::ModuleBase::SaveType t) {
    ISPC::ParameterList list;
    EXPECT_EQ(ae.save(list, t), QOR_RES_OK);
    std::ostringstream os;
    for (auto it = list.begin(); it != list.end(); ++it) {
        os << it->first << " " << it->second.getString(0);
        if (!it->second.getInfo().empty()) {
            os << " // " << it->second.getInfo();
        }
        os << "\n";
    }
    const ISPC::ParameterGroup &g = ISPC::ControlAE::getGroup();
    EXPECT_EQ(g.header, "// Auto Exposure parameters");
    EXPECT_EQ(g.parameters.size(), 13u);
    return os.str();
}

// The input mixes good and bad values. 500 lies above the range of the flicker frequency and is
// brought down to 200, the unreadable speed leaves the default of 1, and parameters that are not
// named keep their defaults. None of this makes the load fail.
TEST(ControlAEText, SaveOfTheFourKinds) {
    AeProbe ae;
    std::istringstream text("AE_TARGET_BRIGHTNESS 0.25\nAE_FLICKER_FREQ 500\nAE_UPDATE_SPEED x\nAE_MIN_GAIN 2\n");
    ISPC::ParameterList setup;
    ASSERT_EQ(ISPC::ParameterFileParser::parse(text, setup), QOR_RES_OK);
    ASSERT_EQ(ae.load(setup), QOR_RES_OK);
    EXPECT_EQ(saved(ae, ISPC::ModuleBase::SAVE_VAL), "AE_BLC_AUTO 0\n"
                                                     "AE_BLC_LEVEL 0\n"
                                                     "AE_BRACKET_SIZE 0.05\n"
                                                     "AE_FLICKER_AUTODETECT 1\n"
                                                     "AE_FLICKER_FREQ 200\n"
                                                     "AE_FLICKER_REJECTION 0\n"
                                                     "AE_MAX_EXPOSURE 4294967295\n"
                                                     "AE_MAX_GAIN 256\n"
                                                     "AE_MIN_EXPOSURE 1\n"
                                                     "AE_MIN_GAIN 2\n"
                                                     "AE_TARGET_BRIGHTNESS 0.25\n"
                                                     "AE_TARGET_GAIN 256\n"
                                                     "AE_UPDATE_SPEED 1\n");
    // The lowest, highest and default values describe the parameters and not this control, so the
    // loaded 0.25, 200 and 2 must not appear in the three texts from here on.
    EXPECT_EQ(saved(ae, ISPC::ModuleBase::SAVE_MIN), "AE_BLC_AUTO 0\n"
                                                     "AE_BLC_LEVEL 0\n"
                                                     "AE_BRACKET_SIZE 0\n"
                                                     "AE_FLICKER_AUTODETECT 0\n"
                                                     "AE_FLICKER_FREQ 1\n"
                                                     "AE_FLICKER_REJECTION 0\n"
                                                     "AE_MAX_EXPOSURE 1\n"
                                                     "AE_MAX_GAIN 1\n"
                                                     "AE_MIN_EXPOSURE 1\n"
                                                     "AE_MIN_GAIN 1\n"
                                                     "AE_TARGET_BRIGHTNESS -1\n"
                                                     "AE_TARGET_GAIN 1\n"
                                                     "AE_UPDATE_SPEED 0\n");
    // 1.79769e+308 is the largest double in six digits: the gains have no upper limit of their
    // own. 4294967295 likewise is the largest 32-bit unsigned value.
    EXPECT_EQ(saved(ae, ISPC::ModuleBase::SAVE_MAX), "AE_BLC_AUTO 1\n"
                                                     "AE_BLC_LEVEL 1\n"
                                                     "AE_BRACKET_SIZE 1\n"
                                                     "AE_FLICKER_AUTODETECT 1\n"
                                                     "AE_FLICKER_FREQ 200\n"
                                                     "AE_FLICKER_REJECTION 1\n"
                                                     "AE_MAX_EXPOSURE 4294967295\n"
                                                     "AE_MAX_GAIN 1.79769e+308\n"
                                                     "AE_MIN_EXPOSURE 4294967295\n"
                                                     "AE_MIN_GAIN 1.79769e+308\n"
                                                     "AE_TARGET_BRIGHTNESS 1\n"
                                                     "AE_TARGET_GAIN 1.79769e+308\n"
                                                     "AE_UPDATE_SPEED 1\n");
    // Of the four kinds, this one alone carries the type and range of each parameter after its
    // value. The flicker frequency is back at 50 although 200 is in force.
    EXPECT_EQ(saved(ae, ISPC::ModuleBase::SAVE_DEF), "AE_BLC_AUTO 0 // bool {0,1}\n"
                                                     "AE_BLC_LEVEL 0 // double range=[0,1]\n"
                                                     "AE_BRACKET_SIZE 0.05 // double range=[0,1]\n"
                                                     "AE_FLICKER_AUTODETECT 1 // bool {0,1}\n"
                                                     "AE_FLICKER_FREQ 50 // double range=[1,200]\n"
                                                     "AE_FLICKER_REJECTION 0 // bool {0,1}\n"
                                                     "AE_MAX_EXPOSURE 4294967295 // unsigned range=[1,4294967295]\n"
                                                     "AE_MAX_GAIN 256 // double range=[1,1.79769e+308]\n"
                                                     "AE_MIN_EXPOSURE 1 // unsigned range=[1,4294967295]\n"
                                                     "AE_MIN_GAIN 1 // double range=[1,1.79769e+308]\n"
                                                     "AE_TARGET_BRIGHTNESS 0 // double range=[-1,1]\n"
                                                     "AE_TARGET_GAIN 256 // double range=[1,1.79769e+308]\n"
                                                     "AE_UPDATE_SPEED 1 // double range=[0,1]\n");
}

} // namespace
