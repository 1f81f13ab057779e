/*
 * Turns the global histogram of a frame into a tone curve and writes it to the TNM module of the
 * controlled pipelines. update drives the sequence: it derives adaptiveStrength from the sensor
 * gain, loads the histogram, reshapes it and blends its running sum into mappingCurve, and
 * programCorrection then copies the curve out. mappingCurve persists between frames, so a result
 * depends on earlier ones, while histogram is working storage that is overwritten. Settings
 * changed through load or the setters take effect at the next update. configureStatistics checks
 * beforehand that HIS has its global histogram switched on.
 */
#include "ispc/ControlTNM.h"

#include <algorithm>
#include <cmath>

#include "GlobalHistogram.h"
#include "ispc/ModuleHIS.h"
#include "ispc/ModuleTNM.h"
#include "ispc/Pipeline.h"
#include "ispc/Sensor.h"
#include "ispc/Shot.h"
#include "norvacommon/userlog.h"

namespace ISPC {

namespace {
constexpr const char *kTag = "ISPC_CTRL_TNM";
constexpr int kBins = ControlTNM::HIST_BINS;
constexpr int kPoints = ControlTNM::CURVE_POINTS;

// Guards the direct row indexing that follows it: the loops run to fixed counts, not to the size
// of the matrix.
bool hasColumns(const Matrix &m, int cols) { return m.numRows() == 1 && m.numCols() == cols; }

QOR_RESULT refuseSize(int cols) {
    QOR_LOG_ERROR(kTag, "Expecting matrix with 1x%d elements\n", cols);
    return QOR_RES_INVALID_PARAM;
}

/** Seven-tap smoothing of in into out (distinct arrays); taps past an end fold onto the end bin. */
void smoothBins(const double *in, double *out) {
    // The taps add up to 1, so a flat histogram passes unchanged.
    static const double kKernel[7] = {0.05, 0.1, 0.2, 0.3, 0.2, 0.1, 0.05};
    for (int i = 0; i < kBins; i++) {
        double v = 0.0;
        for (int t = -3; t <= 3; t++) {
            // For bin 0 the taps -3 to 0 all land on bin 0, which gets the weight 0.05 + 0.1 + 0.2
            // + 0.3 = 0.65.
            const int j = std::min(std::max(i + t, 0), kBins - 1);
            v += kKernel[t + 3] * in[j];
        }
        out[i] = v;
    }
}

/** h = (1 - a) h + a K(h), in place. */
void smoothBins(double *h, double amount) {
    // A second buffer is needed because an output bin reads up to three neighbours on either side,
    // which must still hold their old values.
    double smoothed[kBins];
    smoothBins(h, smoothed);
    for (int i = 0; i < kBins; i++) {
        h[i] = (1.0 - amount) * h[i] + amount * smoothed[i];
    }
}

/**
 * Divides every bin by the sum. A histogram without weight (possible when both clip levels are 0) has all
 * its bins equal, so it becomes the flat histogram, as any other histogram of equal bins does; dividing by
 * zero would leave the curve not-a-number.
 */
void normaliseSum(double *h) {
    double sum = 0.0;
    for (int i = 0; i < kBins; i++) {
        sum += h[i];
    }
    if (sum > 0.0) {
        for (int i = 0; i < kBins; i++) {
            h[i] /= sum;
        }
    } else {
        std::fill(h, h + kBins, 1.0 / kBins);
    }
}

// Running sum: a[k] is the weight of the bins below k, so h must supply kPoints - 1 values and is
// expected to sum to 1 already.
void accumulate(const double *h, double *a) {
    a[0] = 0.0;
    for (int k = 1; k < kPoints; k++) {
        a[k] = a[k - 1] + h[k - 1];
    }
    // Set outright, so that rounding in the sum cannot leave the end of the curve slightly off 1.
    a[kPoints - 1] = 1.0;
}

/** A numeric setter: 0 and stored within the definition's range, else 11 with the value kept. */
QOR_RESULT setChecked(const char *logName, const ParamDef<float> &def, double value, double &member) {
    // NaN compares false with both limits and needs its own test. The limits themselves are
    // accepted.
    if (value < def.min || value > def.max || std::isnan(value)) {
        QOR_LOG_ERROR(logName, "Programmed value (%f) must be between %f and %f\n", value, static_cast<double>(def.min),
                      static_cast<double>(def.max));
        return QOR_RES_INVALID_PARAM;
    }
    member = value;
    return QOR_RES_OK;
}
} // namespace

// The definitions are allocated once and not deleted, so they remain valid for code that runs
// while static objects are destroyed. The numbers are minimum, maximum and default.
const ParamDef<float> &ControlTNM::TNMC_TEMPERING = *new ParamDef<float>("TNMC_TEMPERING", 0.0f, 1.0f, 0.2f);
const ParamDef<float> &ControlTNM::TNMC_HISTMIN = *new ParamDef<float>("TNMC_HIST_CLIP_MIN", 0.0f, 1.0f, 0.035f);
const ParamDef<float> &ControlTNM::TNMC_HISTMAX = *new ParamDef<float>("TNMC_HIST_CLIP_MAX", 0.0f, 1.0f, 0.25f);
const ParamDef<float> &ControlTNM::TNMC_SMOOTHING = *new ParamDef<float>("TNMC_SMOOTHING", 0.0f, 1.0f, 0.4f);
const ParamDef<float> &ControlTNM::TNMC_UPDATESPEED = *new ParamDef<float>("TNMC_UPDATE_SPEED", 0.0f, 1.0f, 0.5f);
const ParamDefSingle<bool> &ControlTNM::TNMC_LOCAL = *new ParamDefSingle<bool>("TNMC_LOCAL", false);
const ParamDef<float> &ControlTNM::TNMC_LOCAL_STRENGTH = *new ParamDef<float>("TNMC_LOCALSTRENGTH", 0.0f, 1.0f, 0.0f);
const ParamDefSingle<bool> &ControlTNM::TNMC_ADAPTIVE = *new ParamDefSingle<bool>("TNMC_ADAPTIVE", false);

// mappingCurve has to start as a valid curve because the first update blends into it rather than
// replacing it. configureHis starts false, so configureStatistics does not switch the histogram on
// by itself.
ControlTNM::ControlTNM(const std::string &logname)
    : ControlModuleBase<CTRL_TNM>(logname), adaptiveStrength(1.0), histMin(TNMC_HISTMIN.def), histMax(TNMC_HISTMAX.def),
      smoothing(TNMC_SMOOTHING.def), tempering(TNMC_TEMPERING.def), updateSpeed(TNMC_UPDATESPEED.def),
      histogram(1, kBins), mappingCurve(1, kPoints), localTNM(TNMC_LOCAL.def), adaptiveTNM(TNMC_ADAPTIVE.def),
      localStrength(TNMC_LOCAL_STRENGTH.def), configureHis(false) {
    resetHistogram(histogram);
    resetCurve(mappingCurve);
}

// Replaces the settings only. The current curve is kept, so new values fade in at updateSpeed
// instead of causing a jump.
QOR_RESULT ControlTNM::load(const ParameterList &parameters) {
    tempering = parameters.getParameter(TNMC_TEMPERING);
    histMin = parameters.getParameter(TNMC_HISTMIN);
    histMax = parameters.getParameter(TNMC_HISTMAX);
    smoothing = parameters.getParameter(TNMC_SMOOTHING);
    updateSpeed = parameters.getParameter(TNMC_UPDATESPEED);
    localTNM = parameters.getParameter(TNMC_LOCAL);
    localStrength = parameters.getParameter(TNMC_LOCAL_STRENGTH);
    adaptiveTNM = parameters.getParameter(TNMC_ADAPTIVE);
    return QOR_RES_OK;
}

// Lists the tags that load reads and save writes; a new parameter has to be added in all three
// places.
ParameterGroup ControlTNM::getGroup() {
    ParameterGroup group;
    group.header = "// Tone Mapper Control parameters";
    for (const std::string *tag :
         {&TNMC_TEMPERING.name, &TNMC_HISTMIN.name, &TNMC_HISTMAX.name, &TNMC_SMOOTHING.name, &TNMC_UPDATESPEED.name,
          &TNMC_LOCAL.name, &TNMC_LOCAL_STRENGTH.name, &TNMC_ADAPTIVE.name}) {
        group.parameters.insert(*tag);
    }
    return group;
}

QOR_RESULT ControlTNM::save(ParameterList &parameters, SaveType t) const {
    static const ParameterGroup &group = *new ParameterGroup(getGroup());
    parameters.addGroup("ControlTNM", group);
    // The float settings are saved as the single-precision values their definitions hold.
    saveParameter(parameters, t, TNMC_TEMPERING, static_cast<float>(tempering));
    saveParameter(parameters, t, TNMC_HISTMIN, static_cast<float>(histMin));
    saveParameter(parameters, t, TNMC_HISTMAX, static_cast<float>(histMax));
    saveParameter(parameters, t, TNMC_SMOOTHING, static_cast<float>(smoothing));
    saveParameter(parameters, t, TNMC_UPDATESPEED, static_cast<float>(updateSpeed));
    saveParameter(parameters, t, TNMC_LOCAL, localTNM);
    saveParameter(parameters, t, TNMC_LOCAL_STRENGTH, static_cast<float>(localStrength));
    saveParameter(parameters, t, TNMC_ADAPTIVE, adaptiveTNM);
    return QOR_RES_OK;
}

// adaptiveStrength is not a setting: it is the value computed by the last update, or 1 before the
// first.
std::ostream &ControlTNM::printState(std::ostream &os) const {
    os << "  " << logName << ":" << std::endl;
    os << "    config:" << std::endl;
    os << "      enabled = " << (enabled ? 1 : 0) << std::endl;
    os << "      adaptiveStrength = " << adaptiveStrength << std::endl;
    os << "      histMin = " << histMin << std::endl;
    os << "      histMax = " << histMax << std::endl;
    os << "      smoothing = " << smoothing << std::endl;
    os << "      tempering = " << tempering << std::endl;
    os << "      updateSpeed = " << updateSpeed << std::endl;
    os << "      localTNM = " << (localTNM ? 1 : 0) << std::endl;
    os << "      adaptiveTNM = " << (adaptiveTNM ? 1 : 0) << std::endl;
    os << "      localStrength = " << localStrength << std::endl;
    return os;
}

// The two clip levels are checked separately, so a minimum above the maximum is accepted;
// generateMappingCurve then lets the minimum win.
QOR_RESULT ControlTNM::setHistMin(double value) { return setChecked(getLoggingName(), TNMC_HISTMIN, value, histMin); }
QOR_RESULT ControlTNM::setHistMax(double value) { return setChecked(getLoggingName(), TNMC_HISTMAX, value, histMax); }
QOR_RESULT ControlTNM::setTempering(double value) {
    return setChecked(getLoggingName(), TNMC_TEMPERING, value, tempering);
}
QOR_RESULT ControlTNM::setSmoothing(double value) {
    return setChecked(getLoggingName(), TNMC_SMOOTHING, value, smoothing);
}
QOR_RESULT ControlTNM::setUpdateSpeed(double value) {
    return setChecked(getLoggingName(), TNMC_UPDATESPEED, value, updateSpeed);
}
QOR_RESULT ControlTNM::setLocalStrength(double value) {
    return setChecked(getLoggingName(), TNMC_LOCAL_STRENGTH, value, localStrength);
}

// Looks at the owner pipeline only, whereas programCorrection writes to every pipeline in the
// list.
QOR_RESULT ControlTNM::configureStatistics() {
    Pipeline *owner = getPipelineOwner();
    if (owner == nullptr) {
        QOR_LOG_ERROR(getLoggingName(), "ControlTNM has no pipeline owner! Cannot configure statistics.\n");
        return QOR_RES_NOT_INITIALISED;
    }
    ModuleHIS *his = static_cast<ModuleHIS *>(owner->getModule(STP_HIS));
    if (his == nullptr) {
        QOR_LOG_ERROR(getLoggingName(), "ControlTNM cannot find HIS\n");
        return QOR_RES_UNAVAILABLE;
    }
    // With configureHis false this is a mere check. A histogram that stays off is reported as a
    // warning and the result is still success.
    if (!enableGlobalHistogram(*his, configureHis)) {
        QOR_LOG_WARNING(getLoggingName(),
                        "Global Histograms in HIS are not enabled! The computed TNM curve will be flat.\n");
    }
    return QOR_RES_OK;
}

QOR_RESULT ControlTNM::update(const Metadata &metadata) {
    // Reset on each call, so that switching adaptiveTNM off restores the full curve.
    adaptiveStrength = 1.0;
    if (adaptiveTNM) {
        const Sensor *sensor = getSensor();
        if (sensor == nullptr) {
            QOR_LOG_ERROR(getLoggingName(), "ControlTNM has no sensor!\n");
            return QOR_RES_NOT_INITIALISED;
        }
        const double maxGain = sensor->getMaxGain();
        const double gain = sensor->getGain();
        // A maximum gain of 1 would divide by zero; the strength then stays 1.
        if (maxGain != 1.0) {
            // Gains below 1 count as 1. With gain 4 and maximum 16 the strength is 1 - 3/15 = 0.8,
            // and at the maximum gain it reaches 0.
            const double d = gain >= 1.0 ? gain - 1.0 : 0.0;
            adaptiveStrength = 1.0 - d / (maxGain - 1.0);
        }
    }
    // These three calls depend on their order: raw counts go in, generateMappingCurve reshapes
    // them in place, and the finished curve is programmed. Afterwards histogram no longer holds
    // the counts.
    loadHistogram(metadata, histogram);
    generateMappingCurve(histogram, histMin, histMax, smoothing, tempering, updateSpeed, mappingCurve);
    programCorrection();
    return QOR_RES_OK;
}

QOR_RESULT ControlTNM::programCorrection() {
    const std::vector<double> &curve = mappingCurve[0];
    // The local weight grows as the global curve fades: strength 0.25 and localStrength 0.4 give
    // 0.75 * 0.4 = 0.3. At strength 1, as with adaptiveTNM off, it is 0.
    const double weightLocal = localTNM ? (1.0 - adaptiveStrength) * localStrength : 0.0;
    for (Pipeline *pipeline : pipelineList) {
        ModuleTNM *tnm = static_cast<ModuleTNM *>(pipeline->getModule(STP_TNM));
        // A pipeline without a TNM module is skipped, not treated as an error.
        if (tnm == nullptr) {
            continue;
        }
        // The first curve point is 0 by construction and is not programmed, hence the offset of
        // one.
        for (unsigned i = 0; i < ModuleTNM::N_CURVE; i++) {
            const double m = curve[i + 1];
            if (adaptiveTNM) {
                // The reference line divides by 65: at the maximum gain the curve ends at 63/65.
                const double r = (i + 1) / 65.0;
                // Moves the point towards the reference line as the strength falls: for i = 12, r
                // is 0.2, and m = 0.5 at strength 0.8 gives 0.2 + 0.8 * 0.3 = 0.44.
                tnm->aCurve[i] = r + adaptiveStrength * (m - r);
            } else {
                tnm->aCurve[i] = m;
            }
        }
        tnm->fWeightLocal = weightLocal;
        tnm->requestUpdate();
    }
    return QOR_RES_OK;
}

QOR_RESULT ControlTNM::resetHistogram(Matrix &hist) {
    if (!hasColumns(hist, kBins)) {
        return refuseSize(kBins);
    }
    std::vector<double> &h = hist[0];
    std::fill(h.begin(), h.end(), 1.0 / kBins);
    return QOR_RES_OK;
}

// The identity curve, with steps of 1/64.
QOR_RESULT ControlTNM::resetCurve(Matrix &curve) {
    if (!hasColumns(curve, kPoints)) {
        return refuseSize(kPoints);
    }
    std::vector<double> &c = curve[0];
    for (int k = 0; k < kPoints; k++) {
        c[k] = k / 64.0;
    }
    return QOR_RES_OK;
}

// Copies raw counts without scaling; generateMappingCurve divides by the peak itself. A matrix of
// the wrong shape is left as it was.
void ControlTNM::loadHistogram(const Metadata &metadata, Matrix &hist) {
    if (!hasColumns(hist, kBins)) {
        refuseSize(kBins);
        return;
    }
    std::vector<double> &h = hist[0];
    for (int i = 0; i < kBins; i++) {
        h[i] = static_cast<double>(metadata.histogramStats.globalHistogram[i]);
    }
}

QOR_RESULT ControlTNM::smoothHistogram(Matrix &hist) {
    if (!hasColumns(hist, kBins)) {
        return refuseSize(kBins);
    }
    // smoothBins needs distinct arrays; in place, later bins would read neighbours already
    // smoothed.
    double copy[kBins];
    std::vector<double> &h = hist[0];
    std::copy(h.begin(), h.end(), copy);
    smoothBins(copy, h.data());
    return QOR_RES_OK;
}

QOR_RESULT ControlTNM::smoothHistogram(Matrix &hist, double amount) {
    if (!hasColumns(hist, kBins)) {
        return refuseSize(kBins);
    }
    // Written as a negated range test so that NaN is refused too. The amount 0 leaves the
    // histogram unchanged and the call still succeeds.
    if (!(amount >= 0.0 && amount <= 1.0)) {
        QOR_LOG_ERROR(kTag, "Smoothing amount must be between 0.0 and 1.0. Setting to 0.0.\n");
        amount = 0.0;
    }
    smoothBins(hist[0].data(), amount);
    return QOR_RES_OK;
}

// A histogram of the wrong shape yields a row of zeros, not an identity curve.
Matrix ControlTNM::accumulateHistogram(const Matrix &hist) {
    Matrix a(1, kPoints);
    a.zeros();
    if (!hasColumns(hist, kBins)) {
        refuseSize(kBins);
        return a;
    }
    accumulate(hist[0].data(), a[0].data());
    return a;
}

// Clips, smooths and tempers the histogram, then moves mappingCurve towards its running sum. Both
// matrices are modified. The parameters hide the members of the same names, so only the arguments
// count here.
void ControlTNM::generateMappingCurve(Matrix &hist, double minHist, double maxHist, double smoothing, double tempering,
                                      double updateSpeed, Matrix &mappingCurve) {
    if (!hasColumns(hist, kBins)) {
        refuseSize(kBins);
        return;
    }
    if (!hasColumns(mappingCurve, kPoints)) {
        refuseSize(kPoints);
        return;
    }
    // Works on the rows in place: no matrix temporaries, so a frame allocates nothing.
    double *h = hist[0].data();
    double *curve = mappingCurve[0].data();

    double sum = 0.0;
    double peak = h[0];
    for (int i = 0; i < kBins; i++) {
        sum += h[i];
        peak = std::max(peak, h[i]);
    }
    // Without counts there is no peak to divide by. The identity replaces the old curve at once,
    // without the updateSpeed blend.
    if (sum == 0.0) {
        QOR_LOG_WARNING(kTag, "The global histograms are 0, the curve cannot be computed it is forced to identity!\n");
        resetCurve(mappingCurve);
        return;
    }
    // The clip levels are fractions of the peak: with a peak of 2000, a maximum of 0.25 cuts at
    // 500 counts and a minimum of 0.035 lifts to 70. The cap limits how steep the curve gets over
    // a dominant bin.
    for (int i = 0; i < kBins; i++) {
        // Clip to the maximum first, then raise to the minimum: with minHist above maxHist every bin ends at
        // minHist.
        h[i] = std::max(std::min(h[i] / peak, maxHist), minHist);
    }
    if (!(smoothing >= 0.0 && smoothing <= 1.0)) {
        QOR_LOG_ERROR(kTag, "Smoothing amount must be between 0.0 and 1.0. Setting to 0.0.\n");
        smoothing = 0.0;
    }
    smoothBins(h, smoothing);
    // Needed after smoothing, which does not keep the sum: the folded taps count bin 0 with 1.2 in
    // total.
    normaliseSum(h);

    // The sum of squares measures concentration: it is lowest for a flat histogram and 1 when one
    // bin holds everything.
    double squares = 0.0;
    for (int i = 0; i < kBins; i++) {
        squares += h[i] * h[i];
    }
    // The exponent falls with concentration and stops at 0. Tempering 0.2 and squares 0.02 give 1
    // - 0.4 = 0.6; from squares 0.05 upwards it is 0, which makes all bins equal and the new curve
    // a straight line.
    const double e = 100.0 * tempering * squares > 1.0 ? 0.0 : 1.0 - 100.0 * tempering * squares;
    for (int i = 0; i < kBins; i++) {
        // An exponent below 1 narrows the spread: with 0.5, bins of 0.01 and 0.04 become 0.1 and
        // 0.2, a ratio of 2 instead of 4.
        h[i] = std::pow(h[i], e);
    }
    // The powers no longer sum to 1, which accumulate expects.
    normaliseSum(h);

    double a[kPoints];
    accumulate(h, a);
    for (int k = 0; k < kPoints; k++) {
        // Recursive blend over frames: at updateSpeed 0.5 the distance to an unchanging target
        // halves per update, at 0 the curve is frozen, at 1 it is replaced.
        curve[k] = (1.0 - updateSpeed) * curve[k] + updateSpeed * a[k];
    }
}

} // namespace ISPC
