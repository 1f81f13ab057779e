/*
 * Prepares the merge of a long and a short exposure and the tone curve that follows, and writes
 * both to the pipeline's MC_HDR record. Loading fills the members from their tags, except the
 * exposure ratio, which afterLoad takes from its tag or else derives from the sensor's bit depth.
 * writeSetup adds the sensor's geometry and mode from the pipeline's global setup, then computes
 * the weight and tone curves from the members, so both follow the values held at that moment.
 */
#include "ispc/ModuleHDR.h"

#include <algorithm>
#include <cmath>

#include "ispc/Pipeline.h"
#include "ispc/SensorFacts.h"

namespace ISPC {

namespace {

const int HDR_BLACK_LEVEL_DEF[2] = {0, 0};
const double HDR_LUM_COEFFS_DEF[3] = {0.2126, 0.7152, 0.0722};

// Rises from 0 at t = 0 to 1 at t = 0.5 and falls back to 0 at t = 1; anything outside that span
// gives 0.
double tent(double t) { return 2.0 * std::max(0.0, std::min(t, 1.0 - t)); }
// Maps 0..1 onto 0..1 with a flat slope at both ends, so the weights fade in and out without a
// kink.
double smooth(double u) { return u * u * (3.0 - 2.0 * u); }

/** The ratio the merge uses: one below 1 (never loaded, or not derivable from the sensor) merges as 1. */
double mergeRatio(double ratio) { return ratio >= 1.0 ? ratio : 1.0; }

} // namespace

const ParamDefArray<int> &ModuleHDR::HDR_BLACK_LEVEL =
    *new ParamDefArray<int>("HDR_BLACK_LEVEL", 0, 4095, HDR_BLACK_LEVEL_DEF, 2);
const ParamDefSingle<std::string> &ModuleHDR::HDR_MERGE_MODE =
    *new ParamDefSingle<std::string>("HDR_MERGE_MODE", "NORMAL");
// The default of 0.0 lies below the minimum on purpose of meaning: it marks a ratio that is not
// known, which mergeRatio later turns into 1.
const ParamDef<double> &ModuleHDR::HDR_EXPOSURE_RATIO = *new ParamDef<double>("HDR_EXPOSURE_RATIO", 1.0, 256.0, 0.0);
const ParamDefArray<double> &ModuleHDR::HDR_LUM_COEFFS =
    *new ParamDefArray<double>("HDR_LUM_COEFFS", 0.0, 1.0, HDR_LUM_COEFFS_DEF, 3);
const ParamDef<double> &ModuleHDR::HDR_TNM_SCALE = *new ParamDef<double>("HDR_TNM_SCALE", 0.0, 100000000.0, 1.0);
const ParamDef<double> &ModuleHDR::HDR_TNM_WHITE = *new ParamDef<double>("HDR_TNM_WHITE", 0.0, 100000000.0, 1.0);

const char *const ModuleHDR::GROUP_NAME = "ModuleHDR";
const char *const ModuleHDR::GROUP_HEADER = "// High Dynamic Range parameters";

const std::vector<ModuleHDR::Binding> &ModuleHDR::bindings() {
    typedef ModuleHDR M;
    static const std::vector<Binding> &table = *new std::vector<Binding>{
        bind(HDR_BLACK_LEVEL, &M::aBlackLevel),
        custom(
            HDR_MERGE_MODE.name,
            [](M &m, const ParameterList &l) { m.eMergeMode = getMergeMode(l.getParameter(HDR_MERGE_MODE)); },
            [](const M &m, ParameterList &l, ModuleBase::SaveType t) {
                // The mode is a name without a range, so the minimum and maximum saves write
                // nothing for it.
                if (t == SAVE_VAL) {
                    saveParameter(l, t, HDR_MERGE_MODE, getMergeModeString(m.eMergeMode));
                } else if (t == SAVE_DEF) {
                    saveParameter(l, t, HDR_MERGE_MODE, std::string());
                    // Needs the entry saved just before it, so the two steps cannot be swapped.
                    l.getParameter(HDR_MERGE_MODE.name)->setInfo("{NORMAL, SHORT_ONLY, LONG_ONLY}");
                }
            }),
        custom(
            HDR_EXPOSURE_RATIO.name, [](M &, const ParameterList &) {}, // read by afterLoad, with the sensor
            [](const M &m, ParameterList &l, ModuleBase::SaveType t) {
                saveParameter(l, t, HDR_EXPOSURE_RATIO, m.fExposureRatio);
            }),
        bind(HDR_LUM_COEFFS, &M::aLumCoeffs),
        bind(HDR_TNM_SCALE, &M::fTNMScale),
        bind(HDR_TNM_WHITE, &M::fTNMWhite),
    };
    return table;
}

ModuleHDR::ModuleHDR()
    : SetupModuleImpl<ModuleHDR, STP_HDR>("ISPC_MOD_HDR"), aBlackLevel{0, 0}, eMergeMode(HDR_MERGE_NORMAL),
      fExposureRatio(0.0), aLumCoeffs{0.2126, 0.7152, 0.0722}, fTNMScale(1.0), fTNMWhite(1.0) {
    loadDefaults();
}

// The match is exact and case-sensitive; any other text, a misspelt mode included, selects the
// normal merge.
ModuleHDR::MergeMode ModuleHDR::getMergeMode(const std::string &s) {
    if (s == "SHORT_ONLY") {
        return HDR_MERGE_SHORT_ONLY;
    }
    if (s == "LONG_ONLY") {
        return HDR_MERGE_LONG_ONLY;
    }
    return HDR_MERGE_NORMAL;
}

std::string ModuleHDR::getMergeModeString(MergeMode mode) {
    switch (mode) {
    case HDR_MERGE_SHORT_ONLY:
        return "SHORT_ONLY";
    case HDR_MERGE_LONG_ONLY:
        return "LONG_ONLY";
    default:
        return "NORMAL";
    }
}

QOR_RESULT ModuleHDR::afterLoad(const ParameterList &parameters) {
    // A tag that is present wins over the sensor, whatever its value.
    if (parameters.exists(HDR_EXPOSURE_RATIO.name)) {
        fExposureRatio = parameters.getParameter(HDR_EXPOSURE_RATIO);
        return QOR_RES_OK;
    }
    fExposureRatio = HDR_EXPOSURE_RATIO.def;
    const Sensor *sensor = getSensor();
    if (sensor != nullptr) {
        const unsigned b = readSensorFacts(*sensor).uiBitDepth;
        if (b >= 8 && b <= 12) {
            // Two to the power of the depth minus 6: 8 bits give 4, 10 bits give 16 and 12 bits
            // give 64. Other depths leave the ratio at 0.0.
            fExposureRatio = std::ldexp(1.0, static_cast<int>(b) - 6);
        } else {
            LOG_Warning("load", __LINE__, getLoggingName(), "Could not define exposure ratio for sensor bit-depth %d\n",
                        static_cast<int>(b));
        }
    }
    return QOR_RES_OK;
}

// Fills w, which must have room for N_WEIGHTS values, with the share of the long exposure at each
// level; the short one's share is the remainder up to 1.
void ModuleHDR::calculateWeightCurve(double *w) const {
    if (eMergeMode == HDR_MERGE_SHORT_ONLY || eMergeMode == HDR_MERGE_LONG_ONLY) {
        std::fill(w, w + N_WEIGHTS, eMergeMode == HDR_MERGE_LONG_ONLY ? 1.0 : 0.0);
        return;
    }
    const double ratio = mergeRatio(fExposureRatio);
    // Stretches the short exposure's tent by the ratio. At ratio 16 it peaks at i = 32768, while
    // the long one, with a black level of 0, peaks at 2048 and is 0 from 4096 on.
    const double kS = (1.0 / 4096.0) / ratio;
    // The tag's limit of 4095 keeps this divisor at 1 or more. A black level of 64 gives 1/4032.
    const double kL = 1.0 / static_cast<double>(static_cast<QOR_UINT32>(4096u - aBlackLevel[1]));
    for (unsigned i = 0; i < N_WEIGHTS; i++) {
        const double wS = smooth(tent(i * kS));
        const double wL = smooth(tent(i * kL));
        const double sum = wS + wL;
        // Both weights are 0 at i = 0, where the division would be 0/0; the long exposure takes
        // over there.
        w[i] = sum == 0.0 ? 1.0 : wL / sum;
    }
}

void ModuleHDR::calculateTNMCurve(double *t) const {
    const double S = fTNMScale, W2 = fTNMWhite * fTNMWhite;
    for (unsigned i = 0; i < N_TNM; i++) {
        const unsigned e = i / 256, m = i % 256;
        // The sample points spread out as they grow: the step is 1 up to i = 512, then doubles
        // every 256 points. For i = 514, e is 2 and m is 2, giving 258 * 2 = 516.
        const double v = e == 0 ? m : std::ldexp(256.0 + m, static_cast<int>(e) - 1);
        const double x = v / 1048576.0;
        // Reaches exactly 1 at x = fTNMWhite for any positive scale, and brighter points are
        // clamped. With the default scale and white of 1 it reduces to y = x, a straight line.
        const double y = (x / W2 + S) * x / (x * S + 1.0);
        // A white point of 0 leaves the first point undefined (0/0): it stays at the curve's origin, 0.
        t[i] = std::isnan(y) ? 0.0 : (y > 1.0 ? 1.0 : (y < 0.0 ? 0.0 : y));
    }
}

QOR_RESULT ModuleHDR::setup() { return timedSetup(getPipeline()); }

QOR_RESULT ModuleHDR::writeSetup(MC_PIPELINE &mc) {
    const Global_Setup g = getPipeline()->getGlobalSetup();
    MC_HDR &hdr = mc.sHDR;
    hdr.bLongExpFirst = g.bSensorLongExpFirst;
    hdr.ui32LineGap = g.ui32SensorLineGap;
    hdr.eBayerMode = g.eSensor_bayer_format;
    hdr.eHDRMode = g.eSensorHDRMode;
    hdr.aFrameSize[0] = static_cast<QOR_UINT16>(g.ui32Sensor_width & 0xFFFFu);
    hdr.aFrameSize[1] = static_cast<QOR_UINT16>(g.ui32Sensor_height & 0xFFFFu);
    for (int i = 0; i < 2; i++) {
        hdr.aBlackLevel[i] = static_cast<QOR_UINT16>(aBlackLevel[i] & 0xFFFFu);
    }
    // A ratio below 1 (none loaded, or none derivable from the sensor's bit depth) would divide by
    // zero: the merge is built for ratio 1 instead, and the record says so.
    const double ratio = mergeRatio(fExposureRatio);
    hdr.fExposureRatio = ratio;
    // A ratio of 16 gives a gain of 16, and the substitute ratio of 1 gives 256.
    hdr.fGain = 256.0 / ratio;
    calculateWeightCurve(hdr.aWeightCurve);
    for (int k = 0; k < 3; k++) {
        hdr.aLumCoeffs[k] = aLumCoeffs[k];
    }
    calculateTNMCurve(hdr.aTNMCurve);
    markUpdated(hdr);
    return QOR_RES_OK;
}

} // namespace ISPC
