/*
 * Programs the white balance statistics block for two regions, splitting a region into vertical
 * strips when its sums could exceed a 32-bit counter. Each writeSetup programs one strip per
 * region and moves currentFrame on, so a full measurement takes frameCount set-ups. shotProgrammed
 * asks for the next update while strips are in use, and captureStarted goes back to the first
 * strip. Region geometry is latched at strip 0 and shared by the strips that follow.
 */
#include "ispc/ModuleWBS.h"

#include "ispc/Pipeline.h"

namespace ISPC {

namespace {
const double WBS_RGBMAX_DEF[2] = {0.75, 0.75};
const double WBS_Y_HLW_DEF[2] = {0.75, 0.75};
const int WBS_ROISTART_DEF[4] = {0, 0, 0, 0};
const int WBS_ROIEND_DEF[4] = {0, 0, 0, 0};

/** Largest sum one 32-bit statistics counter holds. */
const double kMaxCount = 4294967295.0;

// Scales a fraction of 0 to 1 to 0 to 2048 and drops the remainder: 0.75 becomes 1536.
QOR_UINT16 threshold(double fraction) { return static_cast<QOR_UINT16>(fraction * 2048); }
} // namespace

const ParamDef<int> &ModuleWBS::WBS_ROI = *new ParamDef<int>("WBS_ROI_ENABLE", 0, 2, 0);
const ParamDefArray<double> &ModuleWBS::WBS_R_MAX =
    *new ParamDefArray<double>("WBS_RMAX_TH", 0.0, 1.0, WBS_RGBMAX_DEF, 2);
const ParamDefArray<double> &ModuleWBS::WBS_G_MAX =
    *new ParamDefArray<double>("WBS_GMAX_TH", 0.0, 1.0, WBS_RGBMAX_DEF, 2);
const ParamDefArray<double> &ModuleWBS::WBS_B_MAX =
    *new ParamDefArray<double>("WBS_BMAX_TH", 0.0, 1.0, WBS_RGBMAX_DEF, 2);
const ParamDefArray<double> &ModuleWBS::WBS_Y_HLW =
    *new ParamDefArray<double>("WBS_YHLW_TH", 0.0, 1.0, WBS_Y_HLW_DEF, 2);
const ParamDefArray<int> &ModuleWBS::WBS_ROISTART =
    *new ParamDefArray<int>("WBS_ROI_START_COORDS", 0, 32767, WBS_ROISTART_DEF, 4);
const ParamDefArray<int> &ModuleWBS::WBS_ROIEND =
    *new ParamDefArray<int>("WBS_ROI_END_COORDS", 0, 32767, WBS_ROIEND_DEF, 4);

const char *const ModuleWBS::GROUP_NAME = "ModuleWBS";
const char *const ModuleWBS::GROUP_HEADER = "// White Balance Statistics parameters";

void ModuleWBS::loadCoords(ModuleWBS &m, const ParameterList &list) {
    for (unsigned i = 0; i < 4; i++) {
        // The four values are x and y of region 0, then x and y of region 1, so i = 3 lands in
        // [1][1]. saveCoords writes them in the same order.
        m.aROIStartCoord[i / 2][i % 2] = static_cast<QOR_UINT32>(list.getParameter(WBS_ROISTART, i));
        m.aROIEndCoord[i / 2][i % 2] = static_cast<QOR_UINT32>(list.getParameter(WBS_ROIEND, i));
    }
}

void ModuleWBS::saveCoords(const ModuleWBS &m, ParameterList &list, ModuleBase::SaveType t, bool end) {
    const ParamDefArray<int> &def = end ? WBS_ROIEND : WBS_ROISTART;
    const QOR_UINT32(&coords)[2][2] = end ? m.aROIEndCoord : m.aROIStartCoord;
    std::vector<std::string> values;
    if (t == ModuleBase::SAVE_VAL) {
        // As in the other save types, an empty list goes to saveParameter unless the current
        // values are wanted.
        for (unsigned i = 0; i < 4; i++)
            values.push_back(toString(static_cast<int>(coords[i / 2][i % 2])));
    }
    saveParameter(list, t, def, values);
}

const std::vector<ModuleWBS::Binding> &ModuleWBS::bindings() {
    static const std::vector<Binding> &table = *new std::vector<Binding>{
        bind(WBS_ROI, &ModuleWBS::ui32NROIEnabled),
        bind(WBS_R_MAX, &ModuleWBS::aRedMaxTH),
        bind(WBS_G_MAX, &ModuleWBS::aGreenMaxTH),
        bind(WBS_B_MAX, &ModuleWBS::aBlueMaxTH),
        bind(WBS_Y_HLW, &ModuleWBS::aYHLWTH),
        // Both coordinate tags are read together (start then end, value by value).
        custom(WBS_ROISTART.name, &ModuleWBS::loadCoords,
               [](const ModuleWBS &m, ParameterList &l, ModuleBase::SaveType t) { saveCoords(m, l, t, false); }),
        custom(
            WBS_ROIEND.name, [](ModuleWBS &, const ParameterList &) {},
            [](const ModuleWBS &m, ParameterList &l, ModuleBase::SaveType t) { saveCoords(m, l, t, true); }),
    };
    return table;
}

ModuleWBS::ModuleWBS()
    : SetupModuleImpl<ModuleWBS, STP_WBS>("ISPC_MOD_WBS"),
      ui32NROIEnabled(0), aRedMaxTH{0.75, 0.75}, aGreenMaxTH{0.75, 0.75}, aBlueMaxTH{0.75, 0.75}, aYHLWTH{0.75, 0.75},
      aROIStartCoord{{0, 0}, {0, 0}}, aROIEndCoord{{0, 0}, {0, 0}}, frameCount{FRAME_COUNT_DEFAULT,
                                                                               FRAME_COUNT_DEFAULT},
      currentFrame{0, 0}, startX{0, 0}, startY{0, 0}, fullWidth{1, 1}, fullHeight{1, 1}, roiWidth{1, 1} {
    loadDefaults();
}

QOR_RESULT ModuleWBS::setup() { return timedSetup(getPipeline()); }

QOR_RESULT ModuleWBS::writeSetup(MC_PIPELINE &mc) {
    // The regions are taken in order, each latched, programmed and advanced before the next: when region 1
    // cannot be measured, region 0 has already moved to its next strip (the block is not marked for update).
    MC_WBS &wbs = mc.sWBS;
    for (int r = 0; r < 2; r++) {
        // Coordinates are read only at strip 0. A change made midway waits until the strips have
        // run through or a capture starts, so the strips of one measurement share one geometry.
        if (currentFrame[r] == 0) {
            const QOR_UINT32 x = aROIStartCoord[r][0], y = aROIStartCoord[r][1];
            // End coordinates are inclusive: 100 to 199 is 100 wide, and the default 0 to 0 is a
            // single pixel.
            const QOR_UINT32 width = aROIEndCoord[r][0] - x + 1, height = aROIEndCoord[r][1] - y + 1;
            // The largest sum a counter of this region can reach: none (an empty region or a clip of 0)
            // cannot be measured.
            const QOR_UINT32 area = width * height;
            // The strip count is this sum over kMaxCount, rounded up. A 4000 x 3000 region with a
            // clip of 1.0 can reach 12,288,000,000; (maxSum - 1) / kMaxCount + 1 is about 3.86,
            // cut to 3 strips.
            const double maxSum = static_cast<double>(area) * mc.sMGM.fClipMax * 1024;
            if (maxSum == 0) {
                QOR_LOG_ERROR(getLoggingName(), "Unexpected maximum statistics value!\n");
                return QOR_RES_UNAVAILABLE;
            }
            // A clip so small (or negative) that no sum reaches a count fits one strip.
            QOR_UINT32 frames = maxSum > 1.0 ? static_cast<QOR_UINT32>((maxSum - 1) / kMaxCount + 1) : 1;
            // More strips than columns would make the strip width below truncate to 0.
            if (frames > width) {
                frames = width; // at least one column per strip
            }
            startX[r] = x;
            startY[r] = y;
            fullWidth[r] = width;
            fullHeight[r] = height;
            frameCount[r] = frames;
            // Truncated, so columns can be left over: 4000 / 3 gives 1333.
            roiWidth[r] = width / frames;
        }
        const QOR_UINT32 k = currentFrame[r];
        wbs.aRoiLeft[r] = static_cast<QOR_UINT16>(startX[r] + k * roiWidth[r]);
        wbs.aRoiTop[r] = static_cast<QOR_UINT16>(startY[r]);
        // The last strip also takes the leftover columns, 4000 - 2 * 1333 = 1334 in that example,
        // so the strips cover the region without gap or overlap.
        wbs.aRoiWidth[r] =
            static_cast<QOR_UINT16>(k + 1 == frameCount[r] ? fullWidth[r] - k * roiWidth[r] : roiWidth[r]);
        wbs.aRoiHeight[r] = static_cast<QOR_UINT16>(fullHeight[r]);
        wbs.counters.currentFrame[r] = k;
        wbs.counters.frameCount[r] = frameCount[r];
        // Advanced only after k has been used for the position and the counters. Coming back to 0
        // makes the next set-up latch the coordinates again; with one strip that happens every
        // time.
        currentFrame[r] = (k + 1) % frameCount[r];
    }

    wbs.fRGBOffset = 0.0;
    wbs.fYOffset = -127.0;
    for (int r = 0; r < 2; r++) {
        wbs.aRMax[r] = threshold(aRedMaxTH[r]);
        wbs.aGMax[r] = threshold(aGreenMaxTH[r]);
        wbs.aBMax[r] = threshold(aBlueMaxTH[r]);
        wbs.aYMax[r] = threshold(aYHLWTH[r]);
    }
    // Only the active count is limited. Both regions are programmed above whatever this number is,
    // so a region that is not active must still be measurable for the set-up to succeed.
    if (ui32NROIEnabled > MAX_ROI) {
        QOR_LOG_WARNING(getLoggingName(), "Invalid number of regions activated %d, Max number is %d\n",
                        static_cast<int>(ui32NROIEnabled), static_cast<int>(MAX_ROI));
        wbs.ui8ActiveROI = MAX_ROI;
    } else {
        wbs.ui8ActiveROI = static_cast<QOR_UINT8>(ui32NROIEnabled);
    }
    markUpdated(wbs);
    return QOR_RES_OK;
}

void ModuleWBS::captureStarted() {
    // Drops any half-finished run of strips, so the next set-up starts at strip 0 with the current
    // coordinates.
    currentFrame[0] = currentFrame[1] = 0;
    requestUpdate();
}

void ModuleWBS::shotProgrammed() {
    // With one strip per region the programmed values still hold, so no update is needed. If
    // either region has more, another set-up must move it on, and the other region is programmed
    // again along with it.
    if (frameCount[0] > 1 || frameCount[1] > 1) {
        requestUpdate();
    }
}

} // namespace ISPC
