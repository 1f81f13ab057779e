/*
 * Keeps the settings of the white balance statistics block, exchanges them with parameter lists
 * and copies them into the pipeline's MC_AWS structure. The table from bindings pairs each tag
 * with a way to load and to save it; writeSetup then carries the members over. Curve lines take a
 * longer path: the entry of the line count reads all the curve arrays into fLines, and writeSetup
 * orders the lines by boundary before filling the block's slots. The tile size also depends on the
 * sensor, when there is one.
 */
#include "ispc/ModuleAWS.h"

#include <algorithm>

#include "ispc/Pipeline.h"
#include "ispc/Sensor.h"
#include "mc/mc_fixedpoint.h"

namespace ISPC {

namespace {
/** The curve registers: signed, 5 integer and 10 fraction bits. */
double curveRevert(int reg) { return QOR_Fix_Revert(reg, 5, 10, QOR_TRUE, "AWS_CURVE"); }

// These constants are initialised at run time, in the order they are written. They must stay above
// the curve tags below, which take them as limits and defaults while being constructed.
const double AWS_CURVE_REG_MIN = curveRevert(-16384);
const double AWS_CURVE_REG_MAX = curveRevert(16384);
// With 10 fraction bits the register value 908 stands for 908 / 1024, about 0.887. The default
// line count is 0, so none of these entries is read until a list raises AWS_CURVES_NUM.
const double awsCurveXCoeffsDef[5] = {curveRevert(908), curveRevert(990), curveRevert(1022), 0.0, 0.0};
const double awsCurveYCoeffsDef[5] = {curveRevert(472), curveRevert(261), curveRevert(66), 0.0, 0.0};
const double awsCurveOffsetsDef[5] = {curveRevert(40), curveRevert(262), curveRevert(652), 0.0, 0.0};
const double awsCurveBoundariesDef[5] = {curveRevert(256), curveRevert(31904), curveRevert(30816), curveRevert(16384),
                                         curveRevert(16384)};
const short defaultCoords[2] = {0, 0};
const short defaultSize[2] = {16, 16};
} // namespace

// The tag definitions are allocated and never deleted, so references to them, such as those held
// by the binding table, stay valid even while other static objects are being destroyed at exit.
const ParamDefSingle<bool> &ModuleAWS::AWS_ENABLED = *new ParamDefSingle<bool>("AWS_ENABLED", false);
const ParamDefSingle<bool> &ModuleAWS::AWS_DEBUG_MODE = *new ParamDefSingle<bool>("AWS_DEBUG_MODE", false);
const ParamDefArray<short> &ModuleAWS::AWS_TILE_START_COORDS =
    *new ParamDefArray<short>("AWS_TILE_START_COORDS", 0, 32767, defaultCoords, 2);
const ParamDefArray<short> &ModuleAWS::AWS_TILE_SIZE =
    *new ParamDefArray<short>("AWS_TILE_SIZE", 0, 32767, defaultSize, 2);
const ParamDef<double> &ModuleAWS::AWS_LOG2_R_QEFF = *new ParamDef<double>("AWS_LOG2_R_QEFF", 0.0, 256.0, 1.0);
const ParamDef<double> &ModuleAWS::AWS_LOG2_B_QEFF = *new ParamDef<double>("AWS_LOG2_B_QEFF", 0.0, 256.0, 1.0);
const ParamDef<double> &ModuleAWS::AWS_R_DARK_THRESH = *new ParamDef<double>("AWS_R_DARK_THRESH", 0.0, 256.0, 8.0);
const ParamDef<double> &ModuleAWS::AWS_G_DARK_THRESH = *new ParamDef<double>("AWS_G_DARK_THRESH", 0.0, 256.0, 8.0);
const ParamDef<double> &ModuleAWS::AWS_B_DARK_THRESH = *new ParamDef<double>("AWS_B_DARK_THRESH", 0.0, 256.0, 8.0);
const ParamDef<double> &ModuleAWS::AWS_R_CLIP_THRESH = *new ParamDef<double>("AWS_R_CLIP_THRESH", 0.0, 256.0, 128.0);
const ParamDef<double> &ModuleAWS::AWS_G_CLIP_THRESH = *new ParamDef<double>("AWS_G_CLIP_THRESH", 0.0, 256.0, 128.0);
const ParamDef<double> &ModuleAWS::AWS_B_CLIP_THRESH = *new ParamDef<double>("AWS_B_CLIP_THRESH", 0.0, 256.0, 128.0);
const ParamDef<double> &ModuleAWS::AWS_BB_DIST = *new ParamDef<double>("AWS_BB_DIST", 0.0, 128.0, 0.2);
const ParamDef<int> &ModuleAWS::AWS_CURVES_NUM = *new ParamDef<int>("AWS_CURVES_NUM", 0, 5, 0);
const ParamDefArray<double> &ModuleAWS::AWS_CURVE_X_COEFFS =
    *new ParamDefArray<double>("AWS_CURVE_X_COEFFS", AWS_CURVE_REG_MIN, AWS_CURVE_REG_MAX, awsCurveXCoeffsDef, 5);
const ParamDefArray<double> &ModuleAWS::AWS_CURVE_Y_COEFFS =
    *new ParamDefArray<double>("AWS_CURVE_Y_COEFFS", AWS_CURVE_REG_MIN, AWS_CURVE_REG_MAX, awsCurveYCoeffsDef, 5);
const ParamDefArray<double> &ModuleAWS::AWS_CURVE_OFFSETS =
    *new ParamDefArray<double>("AWS_CURVE_OFFSETS", AWS_CURVE_REG_MIN, AWS_CURVE_REG_MAX, awsCurveOffsetsDef, 5);
const ParamDefArray<double> &ModuleAWS::AWS_CURVE_BOUNDARIES =
    *new ParamDefArray<double>("AWS_CURVE_BOUNDARIES", AWS_CURVE_REG_MIN, AWS_CURVE_REG_MAX, awsCurveBoundariesDef, 5);

const char *const ModuleAWS::GROUP_NAME = "ModuleAWS";
const char *const ModuleAWS::GROUP_HEADER = "// Auto White Balance Statistics parameters (AWS block)";

// This is the order fLines.sort() uses in writeSetup. Lines with the same boundary count as
// equivalent, whatever their coefficients.
bool operator<(const ModuleAWS::curveLine &a, const ModuleAWS::curveLine &b) { return a.fBoundary < b.fBoundary; }

// Without a sensor the answer is the smallest tile. With one it is a seventh of the image in each
// direction: 1920x1080 gives 274x154, unless a minimum is larger. Capping at 32767 before the cast
// keeps the value within a short.
void ModuleAWS::defaultTile(short &width, short &height) const {
    width = AWS_TILE_WIDTH_MIN;
    height = AWS_TILE_HEIGHT_MIN;
    const Sensor *sensor = getSensor();
    if (sensor != nullptr) {
        width = static_cast<short>(std::max<unsigned>(AWS_TILE_WIDTH_MIN, std::min(sensor->uiWidth / 7, 32767u)));
        height = static_cast<short>(std::max<unsigned>(AWS_TILE_HEIGHT_MIN, std::min(sensor->uiHeight / 7, 32767u)));
    }
}

ModuleAWS::Binding ModuleAWS::curveBinding(const ParamDefArray<double> &def, double curveLine::*field) {
    // Read together with the other curve tags by the line count (loadLinesParams).
    return custom(
        def.name, [](ModuleAWS &, const ParameterList &) {},
        [&def, field](const ModuleAWS &m, ParameterList &list, ModuleBase::SaveType t) {
            // Values are gathered only for SAVE_VAL; for the other save types the vector is passed
            // on empty. One string is written per line held, so the curve arrays come out as long
            // as the saved count.
            std::vector<std::string> values;
            if (t == ModuleBase::SAVE_VAL) {
                for (const curveLine &l : m.fLines)
                    values.push_back(toString(l.*field));
            }
            saveParameter(list, t, def, values);
        });
}

const std::vector<ModuleAWS::Binding> &ModuleAWS::bindings() {
    // Built on the first call and shared by all instances, which is why each entry is handed the
    // module it works on instead of capturing one.
    static const std::vector<Binding> &table = *new std::vector<Binding>{
        bind(AWS_ENABLED, &ModuleAWS::enabled),
        bind(AWS_DEBUG_MODE, &ModuleAWS::debugMode),
        custom(
            AWS_TILE_START_COORDS.name,
            [](ModuleAWS &m, const ParameterList &list) {
                // The column comes first in the tag and the row second. The tag's upper limit of
                // 32767 fits the 16-bit members.
                m.ui16GridStartColumn = static_cast<QOR_UINT16>(list.getParameter(AWS_TILE_START_COORDS, 0));
                m.ui16GridStartRow = static_cast<QOR_UINT16>(list.getParameter(AWS_TILE_START_COORDS, 1));
            },
            [](const ModuleAWS &m, ParameterList &list, ModuleBase::SaveType t) {
                saveParameter(list, t, AWS_TILE_START_COORDS,
                              std::vector<std::string>{toString(static_cast<int>(m.ui16GridStartColumn)),
                                                       toString(static_cast<int>(m.ui16GridStartRow))});
            }),
        custom(
            AWS_TILE_SIZE.name,
            [](ModuleAWS &m, const ParameterList &list) {
                // Without a sensor the tag's own limits and its default of 16x16 apply. With one,
                // the lower limit rises to the smallest tile and the default becomes the one
                // derived from the image size.
                if (m.getSensor() == nullptr) {
                    m.ui16TileWidth = static_cast<QOR_UINT16>(list.getParameter(AWS_TILE_SIZE, 0));
                    m.ui16TileHeight = static_cast<QOR_UINT16>(list.getParameter(AWS_TILE_SIZE, 1));
                    return;
                }
                short w, h;
                m.defaultTile(w, h);
                m.ui16TileWidth = static_cast<QOR_UINT16>(
                    list.getParameter<short>(AWS_TILE_SIZE.name, 0, AWS_TILE_WIDTH_MIN, AWS_TILE_SIZE.max, w));
                m.ui16TileHeight = static_cast<QOR_UINT16>(
                    list.getParameter<short>(AWS_TILE_SIZE.name, 1, AWS_TILE_HEIGHT_MIN, AWS_TILE_SIZE.max, h));
            },
            [](const ModuleAWS &m, ParameterList &list, ModuleBase::SaveType t) {
                // The tag's fixed default would not match what loading falls back to when a sensor
                // is present, so the default is computed the same way here. Both places have to
                // change together.
                if (t == ModuleBase::SAVE_DEF) {
                    short w, h;
                    m.defaultTile(w, h);
                    Parameter p(AWS_TILE_SIZE.name, std::vector<std::string>{toString(w), toString(h)});
                    p.setInfo(getParameterInfo(AWS_TILE_SIZE));
                    list.addParameter(p, true);
                    return;
                }
                saveParameter(list, t, AWS_TILE_SIZE,
                              std::vector<std::string>{toString(static_cast<int>(m.ui16TileWidth)),
                                                       toString(static_cast<int>(m.ui16TileHeight))});
            }),
        bind(AWS_LOG2_R_QEFF, &ModuleAWS::fLog2_R_Qeff),
        bind(AWS_LOG2_B_QEFF, &ModuleAWS::fLog2_B_Qeff),
        bind(AWS_R_DARK_THRESH, &ModuleAWS::fRedDarkThresh),
        bind(AWS_G_DARK_THRESH, &ModuleAWS::fGreenDarkThresh),
        bind(AWS_B_DARK_THRESH, &ModuleAWS::fBlueDarkThresh),
        bind(AWS_R_CLIP_THRESH, &ModuleAWS::fRedClipThresh),
        bind(AWS_G_CLIP_THRESH, &ModuleAWS::fGreenClipThresh),
        bind(AWS_B_CLIP_THRESH, &ModuleAWS::fBlueClipThresh),
        bind(AWS_BB_DIST, &ModuleAWS::fBbDist),
        custom(
            AWS_CURVES_NUM.name,
            [](ModuleAWS &m, const ParameterList &list) {
                // Clearing has to come first: loadLinesParams refuses a set that already has
                // lines, and its -1 is not looked at here, so the old lines would silently stay.
                m.fLines.clear();
                loadLinesParams(list, m.fLines);
            },
            [](const ModuleAWS &m, ParameterList &list, ModuleBase::SaveType t) {
                // The count is taken from the lines held, not stored separately, so it cannot
                // disagree with the saved arrays.
                saveParameter(list, t, AWS_CURVES_NUM, static_cast<int>(m.fLines.size()));
            }),
        curveBinding(AWS_CURVE_X_COEFFS, &curveLine::fXcoeff),
        curveBinding(AWS_CURVE_Y_COEFFS, &curveLine::fYcoeff),
        curveBinding(AWS_CURVE_OFFSETS, &curveLine::fOffset),
        curveBinding(AWS_CURVE_BOUNDARIES, &curveLine::fBoundary),
    };
    return table;
}

// Returns the number of lines read, or -1 without touching lines when the set is not empty. Entry
// i of each curve array belongs to line i, which is why the four tags are read together.
int ModuleAWS::loadLinesParams(const ParameterList &parameters, linesSet &lines) {
    if (!lines.empty()) {
        return -1;
    }
    // The tag's range ends at 5, the length of the curve arrays; raising one means raising the
    // other.
    const int n = parameters.getParameter(AWS_CURVES_NUM);
    for (int i = 0; i < n; i++) {
        const unsigned u = static_cast<unsigned>(i);
        curveLine l;
        l.fXcoeff = parameters.getParameter(AWS_CURVE_X_COEFFS, u);
        l.fYcoeff = parameters.getParameter(AWS_CURVE_Y_COEFFS, u);
        l.fOffset = parameters.getParameter(AWS_CURVE_OFFSETS, u);
        l.fBoundary = parameters.getParameter(AWS_CURVE_BOUNDARIES, u);
        lines.push_back(l);
    }
    return n;
}

ModuleAWS::ModuleAWS()
    : SetupModuleImpl<ModuleAWS, STP_AWS>("ISPC_MOD_AWS"), enabled(false), debugMode(false), fLog2_R_Qeff(1.0),
      fLog2_B_Qeff(1.0), fRedDarkThresh(8.0), fBlueDarkThresh(8.0), fGreenDarkThresh(8.0), fRedClipThresh(128.0),
      fBlueClipThresh(128.0), fGreenClipThresh(128.0), fBbDist(0.2), ui16GridStartRow(0), ui16GridStartColumn(0),
      ui16TileWidth(16), ui16TileHeight(16) {
    // The initialisers above repeat the tags' defaults, so a changed default has to be changed in
    // both places. fLines has no initialiser and starts empty.
    loadDefaults();
}

QOR_RESULT ModuleAWS::setup() { return timedSetup(getPipeline()); }

QOR_RESULT ModuleAWS::writeSetup(MC_PIPELINE &mc) {
    MC_AWS &aws = mc.sAWS;
    aws.bEnable = enabled;
    aws.bDebugBitmap = debugMode;
    aws.fLog2_R_Qeff = fLog2_R_Qeff;
    aws.fLog2_B_Qeff = fLog2_B_Qeff;
    aws.fRedDarkThresh = fRedDarkThresh;
    aws.fBlueDarkThresh = fBlueDarkThresh;
    aws.fGreenDarkThresh = fGreenDarkThresh;
    aws.fRedClipThresh = fRedClipThresh;
    aws.fBlueClipThresh = fBlueClipThresh;
    aws.fGreenClipThresh = fGreenClipThresh;
    aws.fBbDist = fBbDist;
    aws.ui16GridStartRow = ui16GridStartRow;
    aws.ui16GridStartColumn = ui16GridStartColumn;
    aws.ui16GridTileWidth = ui16TileWidth;
    aws.ui16GridTileHeight = ui16TileHeight;

    // Without lines of its own the module leaves the block's curve as it is (its initialisation's or
    // an earlier set-up's). With lines, they go into the slots by descending boundary; a slot without
    // a line keeps its coefficients and gets the lowest boundary.
    if (!fLines.empty()) {
        // All slots are reset before any is filled. Otherwise, going from four lines to two would
        // leave the boundaries of the old third and fourth lines in force.
        for (unsigned i = 0; i < MAX_LINES; i++) {
            aws.aCurveBoundary[i] = AWS_CURVE_REG_MIN;
        }
        // This reorders the module's own list, so a save after a set-up writes the lines by
        // descending boundary instead of in the order they were loaded.
        fLines.sort(); // stable, by boundary
        // Reversing also flips lines with equal boundaries: A and B at 1.0 with C at 2.0 sort to
        // A, B, C and end as C, B, A.
        fLines.reverse();
        unsigned i = 0;
        for (const curveLine &l : fLines) {
            // Lines beyond the available slots are left out; in descending order these are the
            // ones with the lowest boundaries.
            if (i >= MAX_LINES)
                break;
            aws.aCurveBoundary[i] = l.fBoundary;
            aws.aCurveCoeffX[i] = l.fXcoeff;
            aws.aCurveCoeffY[i] = l.fYcoeff;
            aws.aCurveOffset[i] = l.fOffset;
            i++;
        }
    }
    markUpdated(aws);
    return QOR_RES_OK;
}

} // namespace ISPC
