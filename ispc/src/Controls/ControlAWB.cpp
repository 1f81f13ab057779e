/*
 * Estimates the colour temperature of the light from white balance statistics and programs
 * matching gains and a colour matrix. update() sums statistics until a cycle of frames is
 * complete, tunes the thresholds for the next cycle, derives three colour averages, undoes the
 * correction in force, and converts them to temperatures. The chosen one is blended into a value
 * shared by the controls of the process, from which applyCorrection() builds the new correction.
 * load() has to run before update(), since it fills the reference correction Uncorrected, and
 * inverseCCM must match what was last programmed, or the next estimate starts from wrong colours.
 */
#include "ispc/ControlAWB.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include "ispc/ModuleCCM.h"
#include "ispc/ModuleWBC.h"
#include "ispc/ModuleWBS.h"
#include "ispc/Pipeline.h"
#include "ispc/Sensor.h"
#include "ispc/Shot.h"
#include "norvacommon/userlog.h"

namespace ISPC {

namespace {
constexpr const char *kStatsTag = "ISPC_CTRL_AWB";
constexpr double kGammaScale = 512.0;
constexpr double kGamma = 2.2;
/** The lowest channel average (statistics codes) that carries a colour rather than the rounding of a few codes. */
constexpr double kDarkestMeasurable = 16.0;

/** The smoothed temperature shared by every base control of the process, behind one lock. */
struct SharedTemperature {
    std::mutex lock;
    bool set = false;
    double value = 0.0;
};

SharedTemperature &sharedTemperature() {
    // A function-local static is created on first use, and C++11 makes that creation thread-safe,
    // so it needs no lock of its own.
    static SharedTemperature shared;
    return shared;
}

/** A power of a non-negative value: negative values (offsets taken off a dark value) count as 0. */
double powPositive(double v, double e) { return v > 0.0 ? std::pow(v, e) : 0.0; }

// Codes are scaled to 0..1 around the power and back, so 0 and 512 map to themselves while 256
// decodes to about 111. gammaEncode() is the inverse for values that are not negative.
double gammaDecode(double v) { return powPositive(v / kGammaScale, kGamma) * kGammaScale; }
double gammaEncode(double v) { return powPositive(v / kGammaScale, 1.0 / kGamma) * kGammaScale; }

// Both regions are summed over the same frames because the averages are later taken from region 0
// minus region 1.
void addWBS(MC_STATS_WBS &acc, const MC_STATS_WBS &s) {
    for (int r = 0; r < 2; r++) {
        for (int c = 0; c < 3; c++) {
            acc.whitePatch[r].channelAccumulated[c] += s.whitePatch[r].channelAccumulated[c];
            acc.whitePatch[r].channelCount[c] += s.whitePatch[r].channelCount[c];
            acc.averageColor[r].channelAccumulated[c] += s.averageColor[r].channelAccumulated[c];
            acc.highLuminance[r].channelAccumulated[c] += s.highLuminance[r].channelAccumulated[c];
        }
        acc.highLuminance[r].lumaCount += s.highLuminance[r].lumaCount;
    }
}

/** r, g and b from out when none is 0; false, and nothing written, when one is. */
bool takeAverages(const double out[3], double &r, double &g, double &b) {
    if (out[0] == 0.0 || out[1] == 0.0 || out[2] == 0.0) {
        return false;
    }
    r = out[0];
    g = out[1];
    b = out[2];
    return true;
}

} // namespace

// Parameters are looked up by the string, which starts with WB_ here, not by the name of the
// constant. Changing a string would make existing parameter files lose that setting.
const ParamDef<double> &ControlAWB::AWB_ESTIMATION_SCALE = *new ParamDef<double>("WB_ESTIMATION_SCALE", 0.0, 20.0, 1.0);
const ParamDef<double> &ControlAWB::AWB_ESTIMATION_OFFSET =
    *new ParamDef<double>("WB_ESTIMATION_OFFSET", -6500.0, 6500.0, 0.0);
const ParamDef<double> &ControlAWB::AWB_TARGET_TEMPERATURE =
    *new ParamDef<double>("WB_TARGET_TEMPERATURE", 0.0, 100000.0, 6500.0);
const ParamDef<double> &ControlAWB::AWB_TARGET_PIXEL_RATIO =
    *new ParamDef<double>("WB_TARGET_PIXEL_RATIO", 0.0, 1.0, 0.075f);
const ParamDef<double> &ControlAWB::WB_COMBINED_AC_WEIGHT =
    *new ParamDef<double>("WB_COMBINED_AC_WEIGHT", 0.0, 1.0, 0.25);
// The float literals widen to roughly 0.34999999 and, for the next weight, 0.40000001; together
// with 0.25 the defaults still add up to 1.
const ParamDef<double> &ControlAWB::WB_COMBINED_HLW_WEIGHT =
    *new ParamDef<double>("WB_COMBINED_HLW_WEIGHT", 0.0, 1.0, 0.35f);
const ParamDef<double> &ControlAWB::WB_COMBINED_WP_WEIGHT =
    *new ParamDef<double>("WB_COMBINED_WP_WEIGHT", 0.0, 1.0, 0.4f);

// Until a sensor is known the pixel total is the largest 32-bit value, which keeps it a valid
// divisor and makes averages come out very small instead of dividing by zero.
ControlAWB::ControlAWB(const std::string &logName)
    : ControlModuleBase<CTRL_AWB>(logName), imageTotalPixels(4294967295u), HLWThreshold(0.75), WPThresholdR(0.4),
      WPThresholdG(0.4), WPThresholdB(0.4), estimationScale(AWB_ESTIMATION_SCALE.def),
      estimationOffset(AWB_ESTIMATION_OFFSET.def), correctionMode(WB_AC), targetTemperature(AWB_TARGET_TEMPERATURE.def),
      targetPixelRatio(AWB_TARGET_PIXEL_RATIO.def), redBalance(1.0), blueBalance(1.0),
      combinedWeightAC(WB_COMBINED_AC_WEIGHT.def), combinedWeightHLW(WB_COMBINED_HLW_WEIGHT.def),
      combinedWeightWP(WB_COMBINED_WP_WEIGHT.def), statisticsRegionProgrammed(false), measuredTemperature(0.0),
      correctionTemperature(0.0), doAwb(true), configured(false), expectedCurrentFrame(0) {
    std::memset(&accumulatedStats, 0, sizeof(accumulatedStats));
    colorTempCorrection.getColorCorrection(targetTemperature, currentCCM);
    // inv() works in place, so the correction is copied first. The same pair of steps follows
    // wherever currentCCM changes.
    inverseCCM = currentCCM;
    inverseCCM.inv();
}

double ControlAWB::getSharedTemperature() {
    SharedTemperature &s = sharedTemperature();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.set ? s.value : 0.0;
}

void ControlAWB::resetSharedTemperature() {
    SharedTemperature &s = sharedTemperature();
    std::lock_guard<std::mutex> guard(s.lock);
    s.set = false;
    s.value = 0.0;
}

// An unknown mode is logged and counts as not automatic.
bool ControlAWB::isAutoCorrectionMode() const {
    switch (correctionMode) {
    case WB_AC:
    case WB_WP:
    case WB_HLW:
    case WB_COMBINED:
        return true;
    case WB_NONE:
    case WB_MANUAL:
        return false;
    default:
        QOR_LOG_ERROR(getLoggingName(), "Unknown correction mode: %d\n", static_cast<int>(correctionMode));
        return false;
    }
}

const char *ControlAWB::CorrectionName(Correction_Types mode) {
    switch (mode) {
    case WB_NONE:
        return "NONE";
    case WB_AC:
        return "Average Colour";
    case WB_WP:
        return "White Patch";
    case WB_HLW:
        return "High Luminance White";
    case WB_COMBINED:
        return "Combined";
    case WB_MANUAL:
        return "Manual";
    default:
        return "unknown";
    }
}

// Channel 0 is red and 1 is green; any other number gives the blue threshold.
double ControlAWB::getWPThreshold(int channel) const {
    return channel == 0 ? WPThresholdR : (channel == 1 ? WPThresholdG : WPThresholdB);
}

// The parent is called first, and if it fails the pixel total keeps its earlier value. A null
// pipeline is accepted and handled like one without a sensor.
QOR_RESULT ControlAWB::setPipelineOwner(Pipeline *pipe) {
    const QOR_RESULT r = ControlModule::setPipelineOwner(pipe);
    if (r != QOR_RES_OK) {
        QOR_LOG_ERROR(getLoggingName(), "parent's setPipelineOwner failed");
        return r;
    }
    const Sensor *sensor = pipe != nullptr ? pipe->getSensor() : nullptr;
    if (sensor != nullptr) {
        imageTotalPixels = sensor->uiWidth * sensor->uiHeight;
    } else {
        QOR_LOG_WARNING(getLoggingName(), "Pipeline set but imageTotalPixels cannot be computed because pipeline does "
                                          "not have a sensor!\n");
        imageTotalPixels = 4294967295u;
    }
    return QOR_RES_OK;
}

// A new capture has to begin with frame 0 of a cycle, and sums left from the previous capture
// would otherwise be mixed into its first measurement.
void ControlAWB::captureStarted() {
    expectedCurrentFrame = 0;
    resetAccumulatedStats();
}

// Both regions cover the whole picture and differ only in their thresholds: region 0 uses the
// tuned ones, region 1 fixed high ones. Subtracting region 1 from region 0 later leaves out the
// pixels that are close to clipping.
QOR_RESULT ControlAWB::configureStatistics() {
    Pipeline *owner = getPipelineOwner();
    if (owner == nullptr) {
        QOR_LOG_ERROR(getLoggingName(), "ControlAWB has no pipeline owner! Cannot configure statistics.\n");
        return QOR_RES_NOT_INITIALISED;
    }
    ModuleWBS *wbs = static_cast<ModuleWBS *>(owner->getModule(STP_WBS));
    // Cleared before the checks, so that any error return past this point leaves the control
    // marked as not configured.
    configured = false;
    if (wbs == nullptr) {
        QOR_LOG_ERROR(getLoggingName(), "ControlAWB cannot find WBS module.");
        return QOR_RES_UNAVAILABLE;
    }
    // The coordinates are written once only; later calls refresh just the thresholds and leave
    // regions changed elsewhere alone. End coordinates are inclusive, hence the minus 1.
    if (!statisticsRegionProgrammed) {
        const Sensor *sensor = getSensor();
        if (sensor == nullptr) {
            QOR_LOG_ERROR(getLoggingName(), "ControlAWB has no sensor! Cannot configure statistics.\n");
            return QOR_RES_NOT_INITIALISED;
        }
        for (int k = 0; k < 2; k++) {
            wbs->aROIStartCoord[k][0] = 0;
            wbs->aROIStartCoord[k][1] = 0;
            wbs->aROIEndCoord[k][0] = sensor->uiWidth - 1;
            wbs->aROIEndCoord[k][1] = sensor->uiHeight - 1;
        }
        wbs->ui32NROIEnabled = 2;
        statisticsRegionProgrammed = true;
    }
    wbs->aRedMaxTH[0] = WPThresholdR;
    wbs->aGreenMaxTH[0] = WPThresholdG;
    wbs->aBlueMaxTH[0] = WPThresholdB;
    wbs->aYHLWTH[0] = HLWThreshold;
    wbs->aRedMaxTH[1] = 0.45f;
    wbs->aGreenMaxTH[1] = 0.45f;
    wbs->aBlueMaxTH[1] = 0.45f;
    wbs->aYHLWTH[1] = 0.9f;
    wbs->requestUpdate();
    configured = true;
    return QOR_RES_OK;
}

QOR_RESULT ControlAWB::update(const Metadata &metadata) {
    // This mode is handled before any statistics are added, so it changes neither the sums nor the
    // shared temperature.
    if (correctionMode == WB_NONE) {
        return updateWBNone();
    }
    const double N = static_cast<double>(imageTotalPixels);
    if (!accumulateStats(metadata.whiteBalanceStats, metadata.whiteBalanceConfig)) {
        configureStatistics();
        return QOR_RES_OK;
    }
    // Thresholds are tuned from the finished cycle and sent out before the averages are taken.
    // Both steps need the sums, so the reset has to stay after them. Tuning also goes on when the
    // scene is then judged too dark.
    estimateWPThresholds(accumulatedStats, N, targetPixelRatio, thresholdInfoR, thresholdInfoG, thresholdInfoB,
                         WPThresholdR, WPThresholdG, WPThresholdB);
    HLWThreshold = estimateHLWThreshold(accumulatedStats, N, targetPixelRatio, thresholdInfoY);
    configureStatistics();

    double avg[3][3]; // high luminance, white patch, average colour
    getHLWAverages(accumulatedStats, N, avg[0][0], avg[0][1], avg[0][2]);
    getWPAverages(accumulatedStats, N, avg[1][0], avg[1][1], avg[1][2]);
    getACAverages(accumulatedStats, N, avg[2][0], avg[2][1], avg[2][2]);
    resetAccumulatedStats();
    // A measurement too dark to read a colour from leaves the estimate, and the correction, where they were.
    if (correctionMode != WB_MANUAL && isTooDarkToMeasure(avg[2][0], avg[2][1], avg[2][2])) {
        return QOR_RES_OK;
    }

    // The reference gains bring the raw triple to a scale where light at the 6500 reference has
    // equal channels. The two green gains are averaged because the statistics carry a single
    // green.
    const double gR = Uncorrected.gains[0][0];
    const double gG = (Uncorrected.gains[0][1] + Uncorrected.gains[0][2]) / 2.0;
    const double gB = Uncorrected.gains[0][3];
    double T[3];
    for (int k = 0; k < 3; k++) {
        double r = 0.0, g = 0.0, b = 0.0;
        invertColorCorrection(avg[k][0], avg[k][1], avg[k][2], inverseCCM, r, g, b);
        // The statistics are gamma encoded but the calibrated locus is laid out in linear sensor ratios: the
        // undone triple is decoded before the temperature is read, otherwise the estimate is pulled towards
        // the reference temperature by the gamma exponent.
        r = gammaDecode(r) * gR;
        g = gammaDecode(g) * gG;
        b = gammaDecode(b) * gB;
        T[k] = correctTemperature(colorTempCorrection.getCorrelatedTemperature(r, g, b), estimationOffset,
                                  estimationScale);
    }
    const double tHLW = T[0], tWP = T[1], tAC = T[2];
    double manual = 0.0;
    if (correctionMode == WB_MANUAL) {
        // The balances are gains relative to the reference, so their inverses describe the light:
        // a red balance of 2 stands for light with half the red, and balances of 1 give the
        // neutral triple 1, 1, 1.
        manual = colorTempCorrection.getCorrelatedTemperature(1.0 / redBalance, 1.0, 1.0 / blueBalance);
    }

    double S = 0.0;
    {
        SharedTemperature &shared = sharedTemperature();
        std::lock_guard<std::mutex> guard(shared.lock);
        // The first control to get here seeds the shared value with its own target temperature.
        if (!shared.set) {
            shared.value = targetTemperature;
            shared.set = true;
        }
        double next = shared.value;
        switch (correctionMode) {
        case WB_AC:
            // Half of the old value is kept to damp jumps: from 6500 with a steady reading of
            // 4500, the value goes to 5500, then 5000, then 4750.
            next = 0.5 * tAC + 0.5 * shared.value;
            break;
        case WB_WP:
            next = 0.5 * tWP + 0.5 * shared.value;
            break;
        case WB_HLW:
            next = 0.5 * tHLW + 0.5 * shared.value;
            break;
        case WB_COMBINED:
            // The weights are used as they stand and not divided by their sum, so a total below 1
            // lowers the resulting temperature.
            next =
                0.5 * (combinedWeightAC * tAC + combinedWeightHLW * tHLW + combinedWeightWP * tWP) + 0.5 * shared.value;
            break;
        case WB_MANUAL:
            next = manual;
            break;
        default:
            break;
        }
        // one bad measurement must not poison the value every camera of the process reads
        if (std::isfinite(next)) {
            shared.value = next;
        }
        S = shared.value;
    }
    measuredTemperature = S;
    // A target of 6500 corrects for exactly the measured light; any other target shifts the result
    // by its distance from 6500. With 5000 measured and a target of 5500, the correction is built
    // for 6000.
    correctionTemperature = 6500.0 - (targetTemperature - S);
    // With doAwb off, the measurement is still updated, but the programmed correction and its
    // inverse stay as they are and so remain a matching pair.
    if (doAwb) {
        applyCorrection();
    }
    return QOR_RES_OK;
}

// V and Z are the red and blue gains for the measured light, relative to the reference. Automatic
// modes store them as the balances, so a switch to manual starts from the last automatic result.
void ControlAWB::applyCorrection() {
    colorTempCorrection.getColorCorrection(measuredTemperature, measuredCCM);
    const double V = measuredCCM.gains[0][0] / Uncorrected.gains[0][0];
    const double Z = measuredCCM.gains[0][3] / Uncorrected.gains[0][3];
    colorTempCorrection.getColorCorrection(correctionTemperature, currentCCM);
    if (correctionMode == WB_MANUAL) {
        // Dividing by V takes out the gain found from the temperature, so the requested balance
        // decides. With a target of 6500, a reference gain of 1.5, V of 1.8 and a red balance of
        // 2, the gain goes from 2.7 to 3.0, which is 1.5 x 2.
        currentCCM.gains[0][0] *= redBalance / V;
        currentCCM.gains[0][3] *= blueBalance / Z;
    } else {
        redBalance = V;
        blueBalance = Z;
    }
    programCorrection();
    // The next statistics are undone with this inverse, so it has to follow the correction that
    // was just programmed.
    inverseCCM = currentCCM;
    inverseCCM.inv();
}

QOR_RESULT ControlAWB::programCorrection() {
    for (Pipeline *pipe : pipelineList) {
        ModuleWBC *wbc = static_cast<ModuleWBC *>(pipe->getModule(STP_WBC));
        ModuleCCM *ccm = static_cast<ModuleCCM *>(pipe->getModule(STP_CCM));
        // A pipeline lacking either module is skipped whole, so gains are not changed without the
        // matrix that belongs to them. The result is still QOR_RES_OK.
        if (wbc == nullptr || ccm == nullptr) {
            continue;
        }
        for (int c = 0; c < 4; c++) {
            wbc->aWBGain[c] = currentCCM.gains[0][c];
        }
        wbc->requestUpdate();
        for (int i = 0; i < 3; i++) {
            for (int j = 0; j < 3; j++) {
                // The matrix is stored row by row: row 1, column 2 lands at index 5.
                ccm->aMatrix[3 * i + j] = currentCCM.coefficients[i][j];
            }
            ccm->aOffset[i] = currentCCM.offsets[0][i];
        }
        ccm->requestUpdate();
    }
    return QOR_RES_OK;
}

// Programs the 6500 correction again on every update and reports both temperatures as 0.
QOR_RESULT ControlAWB::updateWBNone() {
    measuredTemperature = 0.0;
    correctionTemperature = 0.0;
    colorTempCorrection.getColorCorrection(6500.0, currentCCM);
    inverseCCM = currentCCM;
    inverseCCM.inv();
    programCorrection();
    return QOR_RES_OK;
}

QOR_RESULT ControlAWB::load(const ParameterList &parameters) {
    colorTempCorrection.loadParameters(parameters);
    // This must follow loadParameters(), since the reference is computed from the calibration just
    // loaded. update() and applyCorrection() both rely on its gains, the latter as divisors.
    colorTempCorrection.getColorCorrection(6500.0, Uncorrected);
    estimationScale = parameters.getParameter(AWB_ESTIMATION_SCALE);
    estimationOffset = parameters.getParameter(AWB_ESTIMATION_OFFSET);
    targetTemperature = parameters.getParameter(AWB_TARGET_TEMPERATURE);
    targetPixelRatio = parameters.getParameter(AWB_TARGET_PIXEL_RATIO);
    loadCombinedWeights(parameters);
    return QOR_RES_OK;
}

QOR_RESULT ControlAWB::loadCombinedWeights(const ParameterList &parameters) {
    combinedWeightAC = parameters.getParameter(WB_COMBINED_AC_WEIGHT);
    combinedWeightHLW = parameters.getParameter(WB_COMBINED_HLW_WEIGHT);
    combinedWeightWP = parameters.getParameter(WB_COMBINED_WP_WEIGHT);
    // The limit is 1 plus a margin of about one millionth, so weights meant to total 1 are not
    // refused for rounding. If it is exceeded, all three are replaced, because a single default
    // next to two loaded values could still total more than 1.
    if (combinedWeightAC + combinedWeightHLW + combinedWeightWP > 1.0000009536743164) {
        QOR_LOG_ERROR(getLoggingName(), "A sum of combined mode weights can't be greater than 1. Weights will be "
                                        "replaced by default values.\n");
        combinedWeightAC = WB_COMBINED_AC_WEIGHT.def;
        combinedWeightHLW = WB_COMBINED_HLW_WEIGHT.def;
        combinedWeightWP = WB_COMBINED_WP_WEIGHT.def;
    }
    QOR_LOG_INFO(getLoggingName(), "Combined weights: AC = %f HLW = %f WP = %f\n", combinedWeightAC, combinedWeightHLW,
                 combinedWeightWP);
    return QOR_RES_OK;
}

QOR_RESULT ControlAWB::saveCombinedWeights(ParameterList &parameters, SaveType t) const {
    saveParameter(parameters, t, WB_COMBINED_AC_WEIGHT, combinedWeightAC);
    saveParameter(parameters, t, WB_COMBINED_HLW_WEIGHT, combinedWeightHLW);
    saveParameter(parameters, t, WB_COMBINED_WP_WEIGHT, combinedWeightWP);
    return QOR_RES_OK;
}

QOR_RESULT ControlAWB::save(ParameterList &parameters, SaveType t) const {
    static const ParameterGroup &group = *new ParameterGroup(ControlAWB::getGroup());
    parameters.addGroup("ControlAWB", group);
    saveParameter(parameters, t, AWB_ESTIMATION_SCALE, estimationScale);
    saveParameter(parameters, t, AWB_ESTIMATION_OFFSET, estimationOffset);
    saveParameter(parameters, t, AWB_TARGET_TEMPERATURE, targetTemperature);
    saveParameter(parameters, t, AWB_TARGET_PIXEL_RATIO, targetPixelRatio);
    saveCombinedWeights(parameters, t);
    return colorTempCorrection.saveParameters(parameters, t);
}

ParameterGroup ControlAWB::getGroup() {
    ParameterGroup g;
    g.header = "// Auto White Balance parameters";
    for (const ParamDef<double> *d :
         {&AWB_ESTIMATION_SCALE, &AWB_ESTIMATION_OFFSET, &AWB_TARGET_TEMPERATURE, &AWB_TARGET_PIXEL_RATIO,
          &WB_COMBINED_AC_WEIGHT, &WB_COMBINED_HLW_WEIGHT, &WB_COMBINED_WP_WEIGHT}) {
        g.parameters.insert(d->name);
    }
    return g;
}

/* ---- statistics ---- */

bool ControlAWB::accumulateStats(const MC_STATS_WBS &stats, const MC_WBS &config) {
    addWBS(accumulatedStats, stats);
    const MC_FRAME_COUNTERS_WBS &c = config.counters;
    bool ready = false;
    if (c.currentFrame[0] != c.currentFrame[1]) {
        LOG_Error("areStatisticsReady", __LINE__, kStatsTag, "Current frames for ROIs are different\n");
    } else if (c.frameCount[0] != c.frameCount[1]) {
        LOG_Error("areStatisticsReady", __LINE__, kStatsTag, "Frame counts for ROIs are different\n");
    } else {
        // A frameCount of 0 wraps to the largest unsigned value here, so such a cycle does not
        // pass for complete.
        ready = c.currentFrame[0] == c.frameCount[0] - 1u;
    }
    // A lost frame discards the whole cycle, including the statistics just added, and the control
    // waits for frame 0. If 2 follows 0, then 2 and 3 are both rejected and counting resumes at
    // the next 0.
    if (isFrameOrderBroken(config)) {
        QOR_LOG_WARNING(getLoggingName(), "The frame order is broken\n");
        expectedCurrentFrame = 0;
        resetAccumulatedStats();
        return false;
    }
    expectedCurrentFrame = c.frameCount[0] != 0 ? (c.currentFrame[0] + 1u) % c.frameCount[0] : c.currentFrame[0] + 1u;
    return ready;
}

bool ControlAWB::isFrameOrderBroken(const MC_WBS &config) const {
    return expectedCurrentFrame != config.counters.currentFrame[0];
}

void ControlAWB::resetAccumulatedStats() { std::memset(&accumulatedStats, 0, sizeof(accumulatedStats)); }

// Steers a threshold until the share of pixels m above it matches the target. Too many pixels give
// a positive error and raise the threshold, too few lower it. The state lives in info, so every
// threshold needs its own Threshold object.
double ControlAWB::estimateThreshold(Threshold &info, double m, double target) {
    const double t = std::min(1.0, std::max(0.0, target));
    const double e = m - t;
    // Limiting the sum to 2 either way means that it can move the threshold by at most 0.005 per
    // call, however long the error has lasted.
    info.accumulatedError = std::min(2.0, std::max(-2.0, e + info.accumulatedError));
    double next = info.nextThreshold;
    switch (info.currentState) {
    // The first call ignores the measurement and starts the search from the middle of the range.
    case TS_RESET:
        info.currentState = TS_SCANNING;
        info.accumulatedError = 0.0;
        info.errorMargin = 0.005;
        info.scanningFrames = 0.0;
        info.nextThreshold = 0.5;
        return 0.5;
    case TS_SCANNING:
        // With a threshold of 0.5, m of 0.2, a target of 0.075 and no earlier error, e is 0.125
        // and the threshold becomes 0.5 + 0.003125 + 0.0003125 = 0.5034375.
        next = info.nextThreshold + 0.025 * e + 0.0025 * info.accumulatedError;
        // The lower bound on m prevents an almost empty measurement from counting as found just
        // because the target is small too.
        if (std::fabs(e) < info.errorMargin && m > 0.0001) {
            info.currentState = TS_FOUND;
        }
        info.scanningFrames += 1.0;
        // After 50 scanning calls the accepted error grows by a tenth per call, so the search can
        // also settle on a scene that never meets the tight margin.
        if (info.scanningFrames > 50.0) {
            info.errorMargin *= 1.1;
        }
        break;
    case TS_FOUND:
        // The threshold is held while found. Clearing the sum keeps old error from pushing it when
        // scanning resumes, and the margin shrinks by 2% per call back towards 0.005.
        info.accumulatedError = 0.0;
        next = info.nextThreshold;
        if (std::fabs(e) > info.errorMargin || m < 0.0001) {
            info.currentState = TS_SCANNING;
            info.errorMargin = 0.005;
        } else {
            info.errorMargin = std::max(0.005, info.errorMargin * 0.98);
        }
        break;
    default:
        next = info.nextThreshold;
        break;
    }
    info.nextThreshold = std::min(1.0, std::max(0.0, next));
    return info.nextThreshold;
}

void ControlAWB::estimateWPThresholds(const MC_STATS_WBS &stats, double N, double targetPixelRatio, Threshold &RInfo,
                                      Threshold &GInfo, Threshold &BInfo, double &RThreshold, double &GThreshold,
                                      double &BThreshold) {
    const QOR_UINT32 *c1 = stats.whitePatch[1].channelCount;
    // Region 0 should catch targetPixelRatio more of the picture than the fullest channel of
    // region 1. If region 1 counts at most 2% of the pixels and the ratio is 0.075, the target is
    // 0.095 for all three channels.
    const double target = std::max(c1[0], std::max(c1[1], c1[2])) / N + targetPixelRatio;
    const QOR_UINT32 *c0 = stats.whitePatch[0].channelCount;
    RThreshold = estimateThreshold(RInfo, c0[0] / N, target);
    GThreshold = estimateThreshold(GInfo, c0[1] / N, target);
    BThreshold = estimateThreshold(BInfo, c0[2] / N, target);
}

double ControlAWB::estimateHLWThreshold(const MC_STATS_WBS &stats, double N, double targetPixelRatio,
                                        Threshold &YInfo) {
    // The share above the fixed threshold is weighted by 1.25: with 4% there and a ratio of 0.075,
    // the target is 0.05 + 0.075 = 0.125.
    return estimateThreshold(YInfo, stats.highLuminance[0].lumaCount / N,
                             1.25 * stats.highLuminance[1].lumaCount / N + targetPixelRatio);
}

void ControlAWB::getACAverages(const MC_STATS_WBS &stats, double N, double &r, double &g, double &b) {
    r = static_cast<double>(stats.averageColor[0].channelAccumulated[0]) / N;
    g = static_cast<double>(stats.averageColor[0].channelAccumulated[1]) / N;
    b = static_cast<double>(stats.averageColor[0].channelAccumulated[2]) / N;
}

// A single channel below the limit is enough: averages of 40, 30 and 10 are rejected, because a
// ratio taken with the 10 would mostly reflect rounding.
bool ControlAWB::isTooDarkToMeasure(double r, double g, double b) {
    // also true for a value that is not a number
    return !(r >= kDarkestMeasurable && g >= kDarkestMeasurable && b >= kDarkestMeasurable);
}

// Averages the pixels between the tuned and the fixed threshold, one channel at a time. A count of
// 1000 less 200 and a sum of 160000 less 50000 give 110000 / 800 = 137.5. If any channel has
// nothing to average, the whole triple falls back to the average colour.
void ControlAWB::getWPAverages(const MC_STATS_WBS &stats, double N, double &r, double &g, double &b) {
    const MC_STATS_WBS_WP &w0 = stats.whitePatch[0], &w1 = stats.whitePatch[1];
    if (w0.channelCount[0] == 0 || w0.channelCount[1] == 0 || w0.channelCount[2] == 0) {
        getACAverages(stats, N, r, g, b);
        return;
    }
    double out[3] = {0.0, 0.0, 0.0};
    for (int c = 0; c < 3; c++) {
        const double d = static_cast<double>(w0.channelCount[c]) - static_cast<double>(w1.channelCount[c]);
        // The sums are compared before subtracting so that the difference cannot go below zero and
        // wrap if they are unsigned.
        if (d > 0.0 && w0.channelAccumulated[c] > w1.channelAccumulated[c]) {
            out[c] = static_cast<double>(w0.channelAccumulated[c] - w1.channelAccumulated[c]) / d;
        }
    }
    if (!takeAverages(out, r, g, b)) {
        getACAverages(stats, N, r, g, b);
    }
}

// Works like getWPAverages(), but one luma count is the divisor for all three channels, since
// pixels are selected by brightness and not per channel.
void ControlAWB::getHLWAverages(const MC_STATS_WBS &stats, double N, double &r, double &g, double &b) {
    const MC_STATS_WBS_HLW &h0 = stats.highLuminance[0], &h1 = stats.highLuminance[1];
    const double d = static_cast<double>(h0.lumaCount) - static_cast<double>(h1.lumaCount);
    if (h0.lumaCount == 0 || !(d > 0.0)) {
        getACAverages(stats, N, r, g, b);
        return;
    }
    double out[3] = {0.0, 0.0, 0.0};
    for (int c = 0; c < 3; c++) {
        if (h0.channelAccumulated[c] > h1.channelAccumulated[c]) {
            out[c] = static_cast<double>(h0.channelAccumulated[c] - h1.channelAccumulated[c]) / d;
        }
    }
    if (!takeAverages(out, r, g, b)) {
        getACAverages(stats, N, r, g, b);
    }
}

// The colour is a row vector multiplied from the left, so the first index is the input channel and
// the second the output: m[1][0] is how much green adds to red.
void ControlAWB::colorTransform(double R, double G, double B, const ColorCorrection &c, double &tR, double &tG,
                                double &tB) {
    const Matrix &m = c.coefficients;
    tR = m[0][0] * R + m[1][0] * G + m[2][0] * B;
    tG = m[0][1] * R + m[1][1] * G + m[2][1] * B;
    tB = m[0][2] * R + m[1][2] * G + m[2][2] * B;
}

// The argument is an already inverted correction, so offsets are added and gains multiplied.
// Offsets come first, then the matrix, then the gains. This runs on decoded values, and the result
// is encoded again, which is why update() decodes it once more.
void ControlAWB::invertColorCorrection(double R, double G, double B, const ColorCorrection &inv, double &iR, double &iG,
                                       double &iB) {
    const double r = gammaDecode(R) + inv.offsets[0][0];
    const double g = gammaDecode(G) + inv.offsets[0][1];
    const double b = gammaDecode(B) + inv.offsets[0][2];
    colorTransform(r, g, b, inv, iR, iG, iB);
    iR *= inv.gains[0][0];
    iG *= (inv.gains[0][1] + inv.gains[0][2]) / 2.0;
    iB *= inv.gains[0][3];
    // A channel that the offsets or the matrix made negative becomes 0 here.
    iR = gammaEncode(iR);
    iG = gammaEncode(iG);
    iB = gammaEncode(iB);
}

// The offset is added before scaling, so it is scaled too: 5000 with an offset of 500 and a scale
// of 1.1 gives 6050. Negative results are raised to 0.
double ControlAWB::correctTemperature(double t, double offset, double scale) {
    return std::max(0.0, (t + offset) * scale);
}

// Here the offset is added after scaling and keeps its size: the same inputs give 5500 + 500 =
// 6000.
double ControlAWB::correctTemperature2(double t, double offset, double scale) {
    return std::max(0.0, t * scale + offset);
}

} // namespace ISPC
