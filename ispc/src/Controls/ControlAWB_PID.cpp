/*
 * Drives the red and blue white balance gains with two PID controllers until the measured
 * red/green and blue/green ratios reach their target of 1.0. load() takes the 6500 K correction as
 * the reference and sets the coefficients and gain limits, so it has to run before update() steps
 * the controllers. update() gathers statistics, turns them into average R, G and B by the selected
 * mode, steps sRGain and sBGain, and writes the resulting gains and a temperature-matched
 * correction into currentCCM. The controllers keep their integral and last error between frames,
 * so a gain depends on earlier frames as well as the current one.
 */
#include "ispc/ControlAWB_PID.h"

#include <algorithm>
#include <cmath>

#include "ispc/Shot.h"
#include "norvacommon/userlog.h"

namespace ISPC {

namespace {
constexpr const char *kTag = "ISPC_CTRL_AWB";
// Compared with the squared error, so the integral stands still while the ratio is within 0.01 of
// the target.
constexpr double kEpsilonSquared = 0.0001;
} // namespace

// Allocated once and not freed, so the definition stays usable during static destruction.
const ParamDef<unsigned> &ControlAWB_PID::AWB_FRAME_DELAY = *new ParamDef<unsigned>("WB_FRAME_DELAY", 0u, 200u, 0u);

void ControlAWB_PID::State::update(double kp, double kd, double ki, double flIQE) {
    Kp = kp;
    Kd = kd;
    Ki = ki;
    // The limits are relative to the 6500 K gain, because ControlAWB_PID::update() multiplies the
    // result by that gain again. With a hardware maximum of 8 and flIQE of 2, flMaxGain is 4 and
    // the programmed gain tops out at 8.
    flMinGain = HWMinGain() / flIQE;
    flMaxGain = HWMaxGain() / flIQE;
    if (Ki == 0.0) {
        QOR_LOG_WARNING(kTag, "Ki==0!\n");
        flIntegral = 0.0;
    } else {
        // Starts the integral where Ki * flIntegral equals flMinGain, the lower end of the output
        // range.
        flIntegral = flMinGain / Ki;
    }
}

// min and max are absolute gains and are checked before the division by flIQE. If either is out of
// range, both old limits stay.
void ControlAWB_PID::State::updateMinMax(double min, double max, double flIQE) {
    if (min < HWMinGain() || min > HWMaxGain()) {
        QOR_LOG_WARNING(kTag, "min value is out of range [%f; %f]\n", HWMinGain(), HWMaxGain());
        return;
    }
    if (max < HWMinGain() || max > HWMaxGain()) {
        QOR_LOG_WARNING(kTag, "max value is out of range [%f; %f]\n", HWMinGain(), HWMaxGain());
        return;
    }
    flMinGain = min / flIQE;
    flMaxGain = max / flIQE;
}

// Clears the error history and flags but leaves the coefficients, limits and integral, so a
// controller resumes near its previous gain.
void ControlAWB_PID::State::reset() {
    flTargetRatio = 1.0;
    flLastError = 0.0;
    bClipped = false;
    bConverged = false;
}

ControlAWB_PID::ControlAWB_PID(const std::string &logname)
    : ControlAWB(logname), uiFramesToSkip(AWB_FRAME_DELAY.def), uiFramesSkipped(0), bResetStates(true) {
    targetTemperature = 6500.0;
    sRGain.reset();
    sBGain.reset();
}

// With Kp 0.1, Kd 0.01, Ki 0.1, a stored integral of 10, no previous error and a measured ratio of
// 0.8, the error is 0.2, the integral becomes 10.2 and the output is 1.02 + 0.02 + 0.002 = 1.042,
// if the limits allow it.
double ControlAWB_PID::PIDGain(State *s, double current) {
    const double error = s->flTargetRatio - current;
    bool converged = true;
    if (error * error > kEpsilonSquared) {
        // Bounding the integral to the gain limits divided by Ki stops it from winding up while
        // the output is clipped, so the gain can turn back promptly when the error changes sign.
        s->flIntegral = std::min(std::max(error + s->flIntegral, s->flMinGain / s->Ki), s->flMaxGain / s->Ki);
        converged = false;
    }
    const double derivative = error - s->flLastError;
    s->flLastError = error;
    s->bConverged = converged;
    const double output = s->Ki * s->flIntegral + (s->Kp * error + s->Kd * derivative);
    const double gain = std::min(std::max(output, s->flMinGain), s->flMaxGain);
    // An exact comparison works here, since std::min and std::max return one of their operands
    // unchanged.
    s->bClipped = gain != output;
    return gain;
}

void ControlAWB_PID::initialiseAWBPID(double Kp, double Kd, double Ki, double flRIQE, double flBIQE) {
    sBGain.update(Kp, Kd, Ki, flBIQE);
    sRGain.update(Kp, Kd, Ki, flRIQE);
    resetNumberOfSkipped();
}

void ControlAWB_PID::enableControl(bool enable) {
    // Applies when disabling as well as when enabling.
    if (bResetStates) {
        sRGain.reset();
        sBGain.reset();
    }
    ControlModule::enableControl(enable);
}

QOR_RESULT ControlAWB_PID::update(const Metadata &metadata) {
    if (correctionMode == WB_NONE) {
        return updateWBNone();
    }
    LOG_Perf_In(getLoggingName(), __FILE__, __func__, __LINE__);
    if (!accumulateStats(metadata.whiteBalanceStats, metadata.whiteBalanceConfig)) {
        configureStatistics();
        return QOR_RES_OK;
    }
    // With uiFramesToSkip at 2, two frames are passed over and the third is processed, after which
    // the count starts again.
    if (uiFramesSkipped < uiFramesToSkip) {
        QOR_LOG_INFO(getLoggingName(), "skipping frame - skipped %u/%u", uiFramesSkipped, uiFramesToSkip);
        uiFramesSkipped++;
        LOG_Perf_Out(getLoggingName(), __FILE__, __func__, __LINE__);
        return QOR_RES_OK;
    }
    uiFramesSkipped = 0;
    const double N = static_cast<double>(imageTotalPixels);
    estimateWPThresholds(accumulatedStats, N, targetPixelRatio, thresholdInfoR, thresholdInfoG, thresholdInfoB,
                         WPThresholdR, WPThresholdG, WPThresholdB);
    HLWThreshold = estimateHLWThreshold(accumulatedStats, N, targetPixelRatio, thresholdInfoY);
    configureStatistics();

    double R = 1.0, G = 1.0, B = 1.0;
    switch (correctionMode) {
    case WB_AC:
        getACAverages(accumulatedStats, N, R, G, B);
        break;
    case WB_WP:
        getWPAverages(accumulatedStats, N, R, G, B);
        break;
    case WB_HLW:
        getHLWAverages(accumulatedStats, N, R, G, B);
        break;
    case WB_COMBINED: {
        double a[3], w[3], h[3];
        getACAverages(accumulatedStats, N, a[0], a[1], a[2]);
        getWPAverages(accumulatedStats, N, w[0], w[1], w[2]);
        getHLWAverages(accumulatedStats, N, h[0], h[1], h[2]);
        // The weights need no normalising, since just the ratios R/G and B/G are used below and a
        // common factor cancels out.
        R = combinedWeightWP * w[0] + combinedWeightAC * a[0] + combinedWeightHLW * h[0];
        G = combinedWeightWP * w[1] + combinedWeightAC * a[1] + combinedWeightHLW * h[1];
        B = combinedWeightWP * w[2] + combinedWeightAC * a[2] + combinedWeightHLW * h[2];
        break;
    }
    // Manual mode needs no averages; its gains come from redBalance and blueBalance below.
    case WB_MANUAL:
        break;
    default:
        LOG_Perf_Out(getLoggingName(), __FILE__, __func__, __LINE__);
        return QOR_RES_INVALID_MODE;
    }
    resetAccumulatedStats();

    double rgain = redBalance, bgain = blueBalance;
    if (correctionMode != WB_MANUAL) {
        // A set without green (a black frame) has no ratio: the controllers are not stepped and the last
        // gains stay, rather than an infinite error reaching the integrals.
        if (G > 0.0 && std::isfinite(R / G) && std::isfinite(B / G)) {
            rgain = PIDGain(&sRGain, R / G);
            bgain = PIDGain(&sBGain, B / G);
        }
    }
    if (doAwb) {
        // The inverse gains describe the colour that the gains neutralise: a red gain of 2 stands
        // for red at half the level of green.
        measuredTemperature = colorTempCorrection.getCorrelatedTemperature(1.0 / rgain, 1.0, 1.0 / bgain);
        // This has to come before the gain assignments, which replace the gains it fills in with
        // the controller results scaled by the reference gains.
        colorTempCorrection.getColorCorrection(measuredTemperature, currentCCM);
        currentCCM.gains[0][0] = rgain * Uncorrected.gains[0][0];
        currentCCM.gains[0][1] = Uncorrected.gains[0][1];
        currentCCM.gains[0][2] = Uncorrected.gains[0][2];
        currentCCM.gains[0][3] = bgain * Uncorrected.gains[0][3];
        if (correctionMode != WB_MANUAL) {
            redBalance = rgain;
            blueBalance = bgain;
        }
        programCorrection();
    }
    LOG_Perf_Out(getLoggingName(), __FILE__, __func__, __LINE__);
    return QOR_RES_OK;
}

QOR_RESULT ControlAWB_PID::load(const ParameterList &parameters) {
    colorTempCorrection.loadParameters(parameters);
    if (colorTempCorrection.getCorrectionIndex(6500.0) < 0) {
        QOR_LOG_WARNING(kTag, "loaded temperature correction does not have 6500K entry!\n");
    }
    colorTempCorrection.getColorCorrection(6500.0, Uncorrected);
    uiFramesToSkip = parameters.getParameter(AWB_FRAME_DELAY);
    if (uiFramesToSkip != AWB_FRAME_DELAY.def) {
        QOR_LOG_WARNING(getLoggingName(), "number of frames to skipped is not expected to change from default!\n");
    }
    loadCombinedWeights(parameters);
    const double flRIQE = Uncorrected.gains[0][0], flBIQE = Uncorrected.gains[0][3];
    initialiseAWBPID(0.1, 0.01, 0.1, flRIQE, flBIQE);
    // The calibrated range replaces the hardware range set by initialiseAWBPID(). In the reverse
    // order the hardware limits would overwrite it.
    if (colorTempCorrection.hasCalibrationPoints()) {
        sRGain.updateMinMax(colorTempCorrection.getMinGain(0), colorTempCorrection.getMaxGain(0), flRIQE);
        sBGain.updateMinMax(colorTempCorrection.getMinGain(3), colorTempCorrection.getMaxGain(3), flBIQE);
    }
    return QOR_RES_OK;
}

// The PID coefficients are not written, as load() sets them from constants.
QOR_RESULT ControlAWB_PID::save(ParameterList &parameters, SaveType t) const {
    static const ParameterGroup &group = *new ParameterGroup(ControlAWB_PID::getGroup());
    parameters.addGroup("ControlAWB_PID", group);
    saveParameter(parameters, t, AWB_FRAME_DELAY, uiFramesToSkip);
    saveCombinedWeights(parameters, t);
    return colorTempCorrection.saveParameters(parameters, t);
}

ParameterGroup ControlAWB_PID::getGroup() {
    ParameterGroup g;
    g.header = "// Auto White Balance parameters";
    g.parameters.insert(AWB_FRAME_DELAY.name);
    return g;
}

} // namespace ISPC
