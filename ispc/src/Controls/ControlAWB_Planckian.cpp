/*
 * Estimates the light source from a 7 by 7 grid of log2 colour statistics and programs matching
 * white balance gains and colour correction. load() reads the calibration and filter settings,
 * from which configureStatistics() derives the reference factors and rejection bounds. On a frame,
 * update() has processStatistics() reduce the tiles to one red and one blue ratio, passes the pair
 * through the flash filter and temporal smoothing, then converts it to a temperature and gains. In
 * awbTiles, a numCFAs of 0 marks a tile as unused. rbNodes is the accepted history, newest first,
 * and rbNodesCache holds a suspected flash until a later frame decides.
 */
#include "ispc/ControlAWB_Planckian.h"

#include <cmath>
#include <cstring>

#include "ispc/ModuleAWS.h"
#include "ispc/ModuleCCM.h"
#include "ispc/ModuleWBC.h"
#include "ispc/Pipeline.h"
#include "ispc/Sensor.h"
#include "ispc/Shot.h"
#include "norvacommon/userlog.h"
#include "sensorapi/sensorapi.h"

namespace ISPC {

namespace {
constexpr const char *kTag = "ISPC_CTRL_AWB";
// A ratio within these two factors of the last accepted one, a band of 5 percent either way, does
// not count as a jump.
const double kFlashLow = 0.95f;
const double kFlashHigh = 1.05f;

// Needs x above 0; a gain of 0 would give minus infinity.
double log2Of(double x) { return std::log10(x) / std::log10(2.0); }
} // namespace

const ParamDefSingle<bool> &ControlAWB_Planckian::AWB_USE_AWS_CONFIG =
    *new ParamDefSingle<bool>("AWB_USE_AWS_CONFIG", false);
// This is a distance in the plane of red and blue ratios. The default 0.2 becomes 0.04 once
// squared for the comparisons.
const ParamDef<double> &ControlAWB_Planckian::AWB_MAX_RATIO_DISTANCE =
    *new ParamDef<double>("AWB_MAX_RATIO_DISTANCE", 0.0, 1.0, 0.2);
const ParamDefSingle<bool> &ControlAWB_Planckian::WBT_USE_FLASH_FILTERING =
    *new ParamDefSingle<bool>("WBT_USE_FLASH_FILTERING", false);
const ParamDefSingle<bool> &ControlAWB_Planckian::WBT_USE_SMOOTHING =
    *new ParamDefSingle<bool>("WBT_USE_SMOOTHING", false);
const ParamDef<int> &ControlAWB_Planckian::WBTS_TEMPORAL_STRETCH =
    *new ParamDef<int>("WBT_TEMPORAL_STRETCH", TEMPORAL_STRETCH_MIN, TEMPORAL_STRETCH_MAX, DEFAULT_TEMPORAL_STRETCH);
// The minimum stays above 1 because weightSpread() needs a base greater than 1 to favour newer
// entries.
const ParamDef<float> &ControlAWB_Planckian::WBTS_WEIGHT_BASE =
    *new ParamDef<float>("WBT_WEIGHT_BASE", 1.001f, 10.0f, 2.0f);

/* ---- tiles ---- */

ControlAWB_Planckian::AwbTile::AwbTile()
    : MC_TILE_STATS_AWS{0.0, 0.0, 0.0, 0}, ratioR(RATIO_DEF), ratioB(RATIO_DEF), ratioRValid(false), ratioBValid(false),
      log2_QEr(1.0), log2_QEb(1.0) {}

// The collected values are treated as sums of log2 levels, so dividing by numCFAs gives a mean
// log2 ratio, with log2_QEr scaling red to the reference. For numCFAs 4, log2_QEr 1, red 8 and
// green 12 the result is (4 + 8 - 12) / 4 = 0, a ratio of 1. An empty tile also gives 0, which
// avoids dividing by zero.
double ControlAWB_Planckian::AwbTile::log2RatioR() const {
    return numCFAs == 0 ? 0.0 : (numCFAs * log2_QEr + fCollectedRed - fCollectedGreen) / numCFAs;
}

double ControlAWB_Planckian::AwbTile::log2RatioB() const {
    return numCFAs == 0 ? 0.0 : (numCFAs * log2_QEb + fCollectedBlue - fCollectedGreen) / numCFAs;
}

// Converts the log2 ratios to linear ones and keeps them until the flags are cleared, so repeated
// calls within one frame skip the pow().
void ControlAWB_Planckian::AwbTile::computeRatios() {
    if (!ratioRValid) {
        ratioR = std::pow(2.0, log2RatioR());
        ratioRValid = true;
    }
    if (!ratioBValid) {
        ratioB = std::pow(2.0, log2RatioB());
        ratioBValid = true;
    }
}

// Drops a tile that is both redder and less blue than the bounds permit. With bounds 1.0 and -1.0,
// log2 ratios of 1.5 and -1.5 are dropped, while 1.5 and -0.5 stay because just one side is
// exceeded. Setting numCFAs to 0 is what hides the tile from the later loops.
bool ControlAWB_Planckian::AwbTile::applyBounds(double lowLog2RatioR, double lowLog2RatioB) {
    if (lowLog2RatioR < log2RatioR() && lowLog2RatioB > log2RatioB()) {
        numCFAs = 0;
        return false;
    }
    return true;
}

/* ---- control ---- */

ControlAWB_Planckian::ControlAWB_Planckian(const std::string &logName)
    : ControlAWB(logName), fRatioR(1.0), fRatioB(1.0), fLog2_R_Qeff(0.0), fLog2_B_Qeff(0.0), f_R_Qeff(1.0),
      f_B_Qeff(1.0), fLog2LowTempRatioR(1.0), fLog2LowTempRatioB(1.0), fMaxRatioDistance(AWB_MAX_RATIO_DISTANCE.def),
      fMaxRatioDistancePow2(AWB_MAX_RATIO_DISTANCE.def * AWB_MAX_RATIO_DISTANCE.def),
      useCustomAwsConfig(AWB_USE_AWS_CONFIG.def), mFlashFilteringEnabled(true), mUseTemporalSmoothing(false),
      mTemporalStretch(DEFAULT_TEMPORAL_STRETCH), mWeightsBase(2.0f), awsMissingLogged(false) {}

QOR_RESULT ControlAWB_Planckian::configureStatistics() {
    Pipeline *owner = getPipelineOwner();
    if (owner == nullptr) {
        QOR_LOG_ERROR(getLoggingName(), "ControlAWB_Planckian has no pipeline owner! Cannot configure statistics.\n");
        return QOR_RES_NOT_INITIALISED;
    }
    ModuleAWS *aws = static_cast<ModuleAWS *>(owner->getModule(STP_AWS));
    // Cleared before the checks that follow, so a failure past this point leaves the control
    // marked as not configured.
    configured = false;
    if (aws == nullptr) {
        QOR_LOG_ERROR(getLoggingName(), "ControlAWB_Planckian cannot find AWS module.\n");
        return QOR_RES_UNAVAILABLE;
    }
    if (!statisticsRegionProgrammed) {
        const Sensor *sensor = getSensor();
        if (sensor == nullptr) {
            QOR_LOG_ERROR(getLoggingName(), "ControlAWB_Planckian has no sensor! Cannot configure statistics.\n");
            return QOR_RES_NOT_INITIALISED;
        }
        // A custom configuration makes the module the source of the factors. Otherwise they come
        // from the 6500 K gains and are written to the module together with the grid. Either way
        // both sides end up with the same factors.
        if (useCustomAwsConfig) {
            fLog2_R_Qeff = aws->fLog2_R_Qeff;
            fLog2_B_Qeff = aws->fLog2_B_Qeff;
            f_R_Qeff = std::pow(2.0, fLog2_R_Qeff);
            f_B_Qeff = std::pow(2.0, fLog2_B_Qeff);
        } else {
            // Without a loaded reference the previous factors stay, initially 1.0, whose log2 is
            // 0.
            if (Uncorrected.initialized) {
                f_R_Qeff = Uncorrected.gains[0][0];
                f_B_Qeff = Uncorrected.gains[0][3];
            }
            fLog2_B_Qeff = log2Of(f_B_Qeff);
            fLog2_R_Qeff = log2Of(f_R_Qeff);
            aws->fLog2_R_Qeff = fLog2_R_Qeff;
            aws->fLog2_B_Qeff = fLog2_B_Qeff;
            aws->ui16GridStartRow = 0;
            aws->ui16GridStartColumn = 0;
            // Integer division drops the remainder: a width of 1920 gives tiles of 274, so 7 tiles
            // cover 1918 columns.
            aws->ui16TileWidth = static_cast<QOR_UINT16>(sensor->uiWidth / 7);
            aws->ui16TileHeight = static_cast<QOR_UINT16>(sensor->uiHeight / 7);
        }
        const int n = colorTempCorrection.size();
        if (n < 1) {
            QOR_LOG_INFO(getLoggingName(), "No temperature calibration points defined\n");
        } else {
            // The points are scanned for the lowest temperature rather than assumed to be sorted.
            ColorCorrection lowest = colorTempCorrection.getCorrection(0);
            for (int i = 1; i < n; i++) {
                ColorCorrection c = colorTempCorrection.getCorrection(static_cast<unsigned>(i));
                if (c.temperature < lowest.temperature)
                    lowest = c;
            }
            // Light of a low temperature needs little red gain and much blue gain, so these bounds
            // mark the reddest light expected. A positive fBbDist moves both outward and drops
            // fewer tiles. With a log2 factor of 1, a lowest red gain of 1 and fBbDist 0.25, the
            // red bound is 1 - 0 + 0.25 = 1.25.
            fLog2LowTempRatioR = fLog2_R_Qeff - log2Of(lowest.gains[0][0]) + aws->fBbDist;
            fLog2LowTempRatioB = fLog2_B_Qeff - log2Of(lowest.gains[0][3]) - aws->fBbDist;
        }
        aws->enabled = true;
    }
    aws->requestUpdate();
    configured = true;
    return QOR_RES_OK;
}

// Works in three steps: a centroid of the linear ratios weighted by numCFAs, a move of that
// centroid by postprocessCentroid(), then a log2 average over the tiles close to it. The last step
// keeps tiles of a clearly different colour, such as a strongly coloured object, out of the
// result.
void ControlAWB_Planckian::processStatistics(const MC_STATS_AWS &awsStats) {
    double sumR = 0.0, sumB = 0.0, count = 0.0;
    for (int r = 0; r < 7; r++) {
        for (int c = 0; c < 7; c++) {
            AwbTile &t = awbTiles[r][c];
            const MC_TILE_STATS_AWS &s = awsStats.tileStats[r][c];
            t.fCollectedRed = s.fCollectedRed;
            t.fCollectedBlue = s.fCollectedBlue;
            t.fCollectedGreen = s.fCollectedGreen;
            t.numCFAs = s.numCFAs;
            // New counts make the cached ratios stale. The log2 factors below have to be in place
            // before applyBounds() reads them.
            t.ratioRValid = false;
            t.ratioBValid = false;
            t.log2_QEr = fLog2_R_Qeff;
            t.log2_QEb = fLog2_B_Qeff;
            if (t.numCFAs != 0 && t.applyBounds(fLog2LowTempRatioR, fLog2LowTempRatioB)) {
                t.computeRatios();
                sumR += t.numCFAs * t.ratioR;
                sumB += t.numCFAs * t.ratioB;
                count += t.numCFAs;
            }
        }
    }
    double cR = 1.0, cB = 1.0;
    if (count != 0.0) {
        cR = sumR / count;
        cB = sumB / count;
    }
    // The return value can be ignored: without locus lines the centroid stays as it was and the
    // selection below still works.
    postprocessCentroid(cR, cB);
    double N = 0.0, SR = 0.0, SG = 0.0, SB = 0.0;
    for (int r = 0; r < 7; r++) {
        for (int c = 0; c < 7; c++) {
            const AwbTile &t = awbTiles[r][c];
            // An unused tile may hold ratios from an earlier frame, so numCFAs is tested first.
            // The distance is compared squared, which avoids a square root.
            if (t.numCFAs != 0 &&
                (t.ratioR - cR) * (t.ratioR - cR) + (t.ratioB - cB) * (t.ratioB - cB) < fMaxRatioDistancePow2) {
                N += t.numCFAs;
                SR += t.fCollectedRed;
                SG += t.fCollectedGreen;
                SB += t.fCollectedBlue;
            }
        }
    }
    if (N != 0.0) {
        // Averaging in log2 makes this a geometric mean, in which high ratios pull less than in
        // the linear centroid.
        fRatioR = std::pow(2.0, (fLog2_R_Qeff * N + SR - SG) / N);
        fRatioB = std::pow(2.0, (fLog2_B_Qeff * N + SB - SG) / N);
    } else {
        // No tile lay close enough to the centroid, so the centroid itself is the estimate.
        fRatioR = cR;
        fRatioB = cB;
    }
}

// Splits the tiles into two groups along the calibrated locus and moves the centroid to one of
// them, so that a scene with two light sources does not settle on a colour between them. cR and cB
// are changed in place, and stay as they are when false is returned.
bool ControlAWB_Planckian::postprocessCentroid(double &cR, double &cB) {
    const LineSegments &lines = colorTempCorrection.getLines();
    if (lines.empty()) {
        QOR_LOG_ERROR(getLoggingName(), "No Planckian locus approximation loaded, please provide at least two "
                                        "different calibration points\n");
        return false;
    }
    double pcR = 0.0, pcB = 0.0;
    lines.getRbProj(cR, cB, pcR, pcB);
    // An empty group keeps the centroid 0, 0 and weight 0. When no tile is in use both groups are
    // empty and the result is 0, 0, which update() turns into 1.0.
    struct Group {
        double sumR = 0.0, sumB = 0.0, weight = 0.0;
        QOR_UINT64 count = 0;
    } above, below;
    for (int r = 0; r < 7; r++) {
        for (int c = 0; c < 7; c++) {
            AwbTile &t = awbTiles[r][c];
            if (t.numCFAs == 0) {
                continue;
            }
            t.computeRatios();
            double pR = 0.0, pB = 0.0;
            lines.getRbProj(t.ratioR, t.ratioB, pR, pB);
            // Tiles are sorted by the blue ratio of their projection onto the locus; a tie with
            // the projected centroid goes to above.
            Group &g = pB < pcB ? below : above;
            g.sumR += t.numCFAs * t.ratioR;
            g.sumB += t.numCFAs * t.ratioB;
            g.count += t.numCFAs;
            g.weight += t.numCFAs;
        }
    }
    for (Group *g : {&above, &below}) {
        if (g->count > 0) {
            g->sumR /= static_cast<double>(g->count);
            g->sumB /= static_cast<double>(g->count);
        }
    }
    // 2.25 is 1.5 squared, so a group counts as near within 1.5 times the maximum ratio distance,
    // which is 0.3 for the default of 0.2.
    const double threshold = fMaxRatioDistancePow2 * 2.25;
    const bool aboveNear = threshold > LineSegment::getLengthPow2(cR, cB, above.sumR, above.sumB);
    const bool belowNear = threshold > LineSegment::getLengthPow2(cR, cB, below.sumR, below.sumB);
    const Group *chosen = &below;
    // Nearness decides when exactly one group is near. Otherwise a group wins if 70 percent of its
    // weight still exceeds the other's: 1000 against 600 wins because 700 > 600, but 1000 against
    // 800 does not, and the locus line closest to the centroid decides.
    if (aboveNear && !belowNear) {
        chosen = &above;
    } else if (belowNear && !aboveNear) {
        chosen = &below;
    } else if (above.weight * 0.7 > below.weight) {
        chosen = &above;
    } else if (below.weight * 0.7 > above.weight) {
        chosen = &below;
    } else {
        LineSegments::const_iterator closest = lines.getClosestLine(cR, cB);
        // Without a line, or with equal distances, the choice stays with below.
        if (closest != lines.end() &&
            closest->getDistancePow2(above.sumR, above.sumB) < closest->getDistancePow2(below.sumR, below.sumB)) {
            chosen = &above;
        }
    }
    cR = chosen->sumR;
    cB = chosen->sumB;
    return true;
}

QOR_RESULT ControlAWB_Planckian::update(const Metadata &metadata) {
    if (correctionMode == WB_NONE) {
        return updateWBNone();
    }
    LOG_Perf_In(getLoggingName(), __FILE__, __func__, __LINE__);
    processStatistics(metadata.autoWhiteBalanceStats);
    // A ratio of 0 results when no tile is usable. The neutral 1.0 keeps the divisions further
    // down finite.
    if (fRatioR == 0.0)
        fRatioR = 1.0;
    if (fRatioB == 0.0)
        fRatioB = 1.0;
    double rg = 0.0, bg = 0.0;
    if (correctionMode == WB_MANUAL) {
        // This inverts what automatic mode stores below, so switching to manual holds the last
        // balance until new values are set.
        rg = 1.0 / redBalance;
        bg = 1.0 / blueBalance;
    } else {
        rg = fRatioR;
        bg = fRatioB;
        // The flash filter has to run first: it adds the new estimate to rbNodes, and the
        // smoothing then replaces rg and bg from that history.
        flashFiltering(rg, bg);
        temporalAWBsmoothing(rg, bg);
        const double limit = getTemporalStretch() * getFps();
        // When getFps() returns 0 the limit is 0, and the history is emptied after its use in this
        // frame.
        while (static_cast<double>(rbNodes.size()) > limit && !rbNodes.empty()) {
            rbNodes.pop_back();
        }
    }
    measuredTemperature = colorTempCorrection.getCorrelatedTemperature(rg, 1.0, bg);
    // A target other than 6500 K shifts the correction by the same difference. With a target of
    // 5500 and a measurement of 3000, the result is 6500 - 2500 = 4000.
    correctionTemperature = 6500.0 - (targetTemperature - measuredTemperature);
    // With doAwb off, the history and both temperatures are still updated, but no correction is
    // programmed.
    if (doAwb) {
        Pipeline *owner = getPipelineOwner();
        const ModuleAWS *aws = owner != nullptr ? static_cast<const ModuleAWS *>(owner->getModule(STP_AWS)) : nullptr;
        if (aws == nullptr) {
            // Without the statistics block (hardware before 2.6) there is nothing to balance from: nothing is
            // programmed, and the reason is reported once rather than on every frame.
            if (!awsMissingLogged) {
                QOR_LOG_ERROR(getLoggingName(), "no AWS module in the pipeline - white balance not programmed\n");
                awsMissingLogged = true;
            }
        } else if (!aws->debugMode) {
            // Has to precede the gain assignments, which replace the gains it fills in.
            colorTempCorrection.getColorCorrection(correctionTemperature, currentCCM);
            // A measured rg already contains f_R_Qeff as a factor, so the division leaves the
            // plain green/red ratio. With a factor of 2 and red at half the level of green, rg is
            // 1 and the gain is 2.
            currentCCM.gains[0][0] = f_R_Qeff / rg;
            currentCCM.gains[0][1] = 1.0;
            currentCCM.gains[0][2] = 1.0;
            currentCCM.gains[0][3] = f_B_Qeff / bg;
            if (correctionMode != WB_MANUAL) {
                redBalance = 1.0 / rg;
                blueBalance = 1.0 / bg;
            }
            programCorrection();
        }
    }
    LOG_Perf_Out(getLoggingName(), __FILE__, __func__, __LINE__);
    return QOR_RES_OK;
}

QOR_RESULT ControlAWB_Planckian::programCorrection() { return ControlAWB::programCorrection(); }

/* ---- temporal filter ---- */

double ControlAWB_Planckian::getFps() {
    Sensor *sensor = getSensor();
    if (sensor == nullptr || sensor->getHandle() == nullptr) {
        return 0.0;
    }
    SENSOR_INFO info;
    // Zeroed so that the frame rate reads 0 if Sensor_GetInfo() does not fill it in.
    std::memset(&info, 0, sizeof(info));
    Sensor_GetInfo(sensor->getHandle(), &info);
    return info.sMode.flFrameRate;
}

// Needs a non-empty rbNodes. Both ratios must leave the band: against 1.0 and 1.0, a new pair of
// 1.1 and 0.9 is suspect, while 1.1 and 1.02 passes as an ordinary change.
bool ControlAWB_Planckian::potentialFlash(rbNode_t n) {
    const rbNode_t &F = rbNodes.front();
    const bool r = n.rg < F.rg * kFlashLow || n.rg > F.rg * kFlashHigh;
    const bool b = n.bg < F.bg * kFlashLow || n.bg > F.bg * kFlashHigh;
    return r && b;
}

// Holds back a single sudden jump and accepts it if the next frame is off as well. With 1.0 as the
// newest entry for both ratios, a jump to 1.2 is held and the history stays unchanged; a second
// 1.2 puts both in, while a return to 1.0 replaces the held entry by a repeat of 1.0. The history
// thus catches up to one entry per frame.
void ControlAWB_Planckian::flashFiltering(double in_RG, double in_BG) {
    const rbNode_t in = {in_RG, in_BG};
    if (flashFilteringDisabled()) {
        rbNodes.push_front(in);
        return;
    }
    if (rbNodes.size() > FLASH_FILTERING_START_DELAY && potentialFlash(in)) {
        if (rbNodesCache.empty()) {
            rbNodesCache.push_front(in);
            return;
        }
        // The oldest held entry goes in first, so rbNodes stays ordered from newest to oldest.
        // Decrementing inside the condition keeps the loop body from seeing a wrapped unsigned
        // index.
        for (size_t i = rbNodesCache.size(); i-- > 0;) {
            rbNodes.push_front(rbNodesCache[i]);
        }
        rbNodes.push_front(in);
        rbNodesCache.clear();
        return;
    }
    // A held entry is replaced by a repeat of the newest accepted one; with no accepted entry left (the
    // history was emptied meanwhile) there is nothing to repeat and the held entry is dropped.
    while (!rbNodesCache.empty()) {
        if (!rbNodes.empty()) {
            const rbNode_t repeat = rbNodes.front();
            rbNodes.push_front(repeat);
        }
        rbNodesCache.pop_front();
    }
    rbNodes.push_front(in);
}

void ControlAWB_Planckian::temporalAWBsmoothing(double &out_RG, double &out_BG) {
    if (mUseTemporalSmoothing) {
        movingAverageWeighted(out_RG, out_BG);
    } else {
        smoothingNone(out_RG, out_BG);
    }
}

// Returns the newest accepted entry, which during a held flash is the estimate from before it.
// With an empty history the input passes through unchanged.
void ControlAWB_Planckian::smoothingNone(double &out_RG, double &out_BG) {
    if (!rbNodes.empty()) {
        out_RG = rbNodes.front().rg;
        out_BG = rbNodes.front().bg;
    }
    const long long limit =
        static_cast<long long>(getTemporalStretch()) * static_cast<int32_t>(static_cast<int32_t>(getFps() + 0.5));
    while (static_cast<long long>(rbNodes.size()) > limit && !rbNodes.empty()) {
        rbNodes.pop_back();
    }
}

// The window is the stretch in milliseconds times the rounded frame rate: 300 ms at 30 frames per
// second gives 9 entries. rbNodes must hold an entry, which the preceding flashFiltering() call
// provides; otherwise the sums would stay 0.
void ControlAWB_Planckian::movingAverageWeighted(double &out_RG, double &out_BG) {
    int limit =
        static_cast<int>(static_cast<long long>(getTemporalStretch()) * static_cast<int32_t>(getFps() + 0.5) / 1000);
    // Below about 3 frames per second the window computes to no frame at all: the newest estimate is kept
    // instead, so the output stays a ratio and never becomes zero.
    if (limit < 1) {
        limit = 1;
    }
    while (static_cast<int>(rbNodes.size()) > limit) {
        rbNodes.pop_back();
    }
    // The weights depend on the number of entries, so they are rebuilt as the window fills and
    // reused once its length is steady.
    if (rbWeights.size() != rbNodes.size()) {
        generateWeights(static_cast<int>(rbNodes.size()));
    }
    out_RG = 0.0;
    out_BG = 0.0;
    for (size_t k = 0; k < rbNodes.size(); k++) {
        // The weights are percentages, so dividing by 100 keeps the result on the scale of the
        // ratios.
        const double w = static_cast<double>(rbWeights[k] / 100.0f);
        out_RG += w * rbNodes[k].rg;
        out_BG += w * rbNodes[k].bg;
    }
}

// Entry 0 belongs to the newest node and gets the highest exponent. For size 3 and base 2 the
// weights are about 57.1, 28.6 and 14.3.
void ControlAWB_Planckian::generateWeights(int size) {
    rbWeights.clear();
    for (int k = 0; k < size; k++) {
        rbWeights.push_back(weightSpread(size, size - 1 - k));
    }
}

float ControlAWB_Planckian::weightSpread(int n, int i) const {
    const float b = getWeightParam();
    // The closed form below divides by 1 - 1/b, which is 0 at a base of 1.
    if (b <= 1.0f) {
        return 1.0f;
    }
    // 100 b^i / sum of b^k for k < n, with numerator and sum divided by b^(n-1): every power is at most 1,
    // so long windows with a large base neither overflow nor lose their weights.
    const double bd = static_cast<double>(b);
    const double num = std::pow(bd, static_cast<double>(i - (n - 1)));
    const double inv = 1.0 / bd;
    const double sum = (1.0 - std::pow(inv, static_cast<double>(n))) / (1.0 - inv);
    return static_cast<float>(100.0 * num / sum);
}

// Clearing the history restarts the average and also keeps the flash filter idle until more than
// FLASH_FILTERING_START_DELAY entries have gathered again.
void ControlAWB_Planckian::setWBTSAlgorithm(bool smoothingEnabled, float base, int temporalStretch) {
    rbNodes.clear();
    mUseTemporalSmoothing = smoothingEnabled;
    mTemporalStretch = temporalStretch;
    // A base of 1 or less becomes 1.0001, which weights old and new entries almost equally.
    if (base <= 1.0f) {
        base = 1.0001f;
    } else if (base > 10.0f) {
        base = 10.0f;
    }
    mWeightsBase = base;
    QOR_LOG_INFO(getLoggingName(), "mUseTemporalSmoothing = %d mWeightsBase = %f mTemporalStretch = %d[ms] \n",
                 mUseTemporalSmoothing ? 1 : 0, static_cast<double>(mWeightsBase), mTemporalStretch);
}

void ControlAWB_Planckian::getWBTSAlgorithm(bool &smoothingEnabled, float &base, int &temporalStretch) {
    rbNodes.clear();
    smoothingEnabled = mUseTemporalSmoothing;
    base = mWeightsBase;
    temporalStretch = mTemporalStretch;
    QOR_LOG_INFO(getLoggingName(), "mUseTemporalSmoothing = %d mWeightsBase = %f mTemporalStretch = %d[ms] \n",
                 mUseTemporalSmoothing ? 1 : 0, static_cast<double>(mWeightsBase), mTemporalStretch);
}

// Limits the base to the permitted range and, unlike setWBTSAlgorithm(), keeps the collected
// history.
void ControlAWB_Planckian::setWeightParam(float base) {
    if (base < getMinWeightBase()) {
        mWeightsBase = getMinWeightBase();
        QOR_LOG_WARNING(kTag, "WBTS: Weight generation parameter clipped to min");
    } else if (base > getMaxWeightBase()) {
        mWeightsBase = getMaxWeightBase();
        QOR_LOG_WARNING(kTag, "WBTS: Weight generation parameter clipped to max");
    } else {
        mWeightsBase = base;
    }
}

/* ---- parameters ---- */

QOR_RESULT ControlAWB_Planckian::load(const ParameterList &parameters) {
    colorTempCorrection.loadParameters(parameters);
    if (colorTempCorrection.getCorrectionIndex(6500.0) < 0) {
        QOR_LOG_WARNING(kTag, "loaded temperature correction does not have 6500K entry!\n");
    }
    // This reference supplies the red and blue factors in configureStatistics(), so loading has to
    // come before the statistics region is set up.
    colorTempCorrection.getColorCorrection(6500.0, Uncorrected);
    targetTemperature = parameters.getParameter(AWB_TARGET_TEMPERATURE);
    useCustomAwsConfig = parameters.getParameter(AWB_USE_AWS_CONFIG);
    fMaxRatioDistance = parameters.getParameter(AWB_MAX_RATIO_DISTANCE);
    // Must be kept in step with fMaxRatioDistance, since the tile and group comparisons use the
    // square.
    fMaxRatioDistancePow2 = fMaxRatioDistance * fMaxRatioDistance;
    mFlashFilteringEnabled = parameters.getParameter(WBT_USE_FLASH_FILTERING);
    mUseTemporalSmoothing = parameters.getParameter(WBT_USE_SMOOTHING);
    mTemporalStretch = parameters.getParameter(WBTS_TEMPORAL_STRETCH);
    mWeightsBase = parameters.getParameter(WBTS_WEIGHT_BASE);
    return QOR_RES_OK;
}

// Writes the same settings that load() reads, so a new parameter has to be added to both, and to
// getGroup().
QOR_RESULT ControlAWB_Planckian::save(ParameterList &parameters, SaveType t) const {
    static const ParameterGroup &group = *new ParameterGroup(ControlAWB_Planckian::getGroup());
    parameters.addGroup("ControlAWB_Planckian", group);
    saveParameter(parameters, t, AWB_TARGET_TEMPERATURE, targetTemperature);
    saveParameter(parameters, t, AWB_USE_AWS_CONFIG, useCustomAwsConfig);
    saveParameter(parameters, t, AWB_MAX_RATIO_DISTANCE, fMaxRatioDistance);
    saveParameter(parameters, t, WBT_USE_FLASH_FILTERING, mFlashFilteringEnabled);
    saveParameter(parameters, t, WBT_USE_SMOOTHING, mUseTemporalSmoothing);
    saveParameter(parameters, t, WBTS_TEMPORAL_STRETCH, mTemporalStretch);
    saveParameter(parameters, t, WBTS_WEIGHT_BASE, mWeightsBase);
    return colorTempCorrection.saveParameters(parameters, t);
}

ParameterGroup ControlAWB_Planckian::getGroup() {
    ParameterGroup g;
    g.header = "// Auto White Balance parameters (Planckian)";
    for (const std::string &n :
         {AWB_TARGET_TEMPERATURE.name, AWB_MAX_RATIO_DISTANCE.name, AWB_USE_AWS_CONFIG.name,
          WBT_USE_FLASH_FILTERING.name, WBT_USE_SMOOTHING.name, WBTS_TEMPORAL_STRETCH.name, WBTS_WEIGHT_BASE.name}) {
        g.parameters.insert(n);
    }
    return g;
}

std::ostream &ControlAWB_Planckian::printState(std::ostream &os) const {
    os << "  " << getLoggingName() << ":" << std::endl;
    os << "    Config:" << std::endl;
    os << "      enabled = " << (enabled ? 1 : 0) << std::endl;
    os << "      Qer = " << fLog2_R_Qeff << std::endl;
    os << "      Qeb = " << fLog2_B_Qeff << std::endl;
    os << "      log2(LowTempRatioR) = " << fLog2LowTempRatioR << std::endl;
    os << "      log2(LowTempRatioB) = " << fLog2LowTempRatioB << std::endl;
    os << "      MaxDistance = " << fMaxRatioDistance << std::endl;
    os << "      useCustomAwsConfig = " << (useCustomAwsConfig ? 1 : 0) << std::endl;
    os << "    Temporal proc config:" << std::endl;
    os << "      weights base = " << static_cast<double>(mWeightsBase) << std::endl;
    os << "      flash filter = " << (mFlashFilteringEnabled ? 1 : 0) << std::endl;
    os << "      mode = " << static_cast<int>(mUseTemporalSmoothing) << std::endl;
    os << "      stretch [ms] = " << mTemporalStretch << std::endl;
    os << "    Capture state:" << std::endl;
    os << "      ratioR = " << fRatioR << std::endl;
    os << "      ratioB = " << fRatioB << std::endl;
    // Based on the unfiltered ratios, so it can differ from measuredTemperature, which follows the
    // flash filter and smoothing.
    os << "      estimated temperature = " << colorTempCorrection.getCorrelatedTemperature(fRatioR, 1.0, fRatioB)
       << std::endl;
    os << "    Final valid tiles:" << std::endl;
    for (int r = 0; r < 7; r++) {
        for (int c = 0; c < 7; c++) {
            const AwbTile &t = awbTiles[r][c];
            // Tiles that passed applyBounds() are listed, including those too far from the
            // centroid to count in the final ratios.
            if (t.numCFAs != 0) {
                os << "      tile[" << r << "," << c << "] R=" << t.ratioR << " B=" << t.ratioB << std::endl;
            }
        }
    }
    return os;
}

} // namespace ISPC
