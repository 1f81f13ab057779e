/*
 * Holds the histogram statistics settings and writes them to the pipeline's MC_HIS record. The
 * members are filled either by loading tags or by configureForExposure, which lays a grid over a
 * frame of the given size and switches both histograms on. Either way the values reach the record
 * through writeSetup, which also enforces the minimum tile width.
 */
#include "ispc/ModuleHIS.h"

#include "ispc/Pipeline.h"

namespace ISPC {

namespace {
const int HIS_GRIDSTART_DEF[2] = {0, 0};
const int HIS_GRIDSIZE_DEF[2] = {10, 8};
} // namespace

const ParamDefSingle<bool> &ModuleHIS::HIS_GLOBAL = *new ParamDefSingle<bool>("HIS_GLOBAL_ENABLE", false);
const ParamDefSingle<bool> &ModuleHIS::HIS_GRID = *new ParamDefSingle<bool>("HIS_REGIONAL_ENABLE", false);
const ParamDef<int> &ModuleHIS::HIS_INPUTOFF = *new ParamDef<int>("HIS_INPUT_OFFSET", 0, 1023, 256);
const ParamDef<int> &ModuleHIS::HIS_INPUTSCALE = *new ParamDef<int>("HIS_INPUT_SCALE", 0, 65535, 32767);
const ParamDefArray<int> &ModuleHIS::HIS_GRIDSTART =
    *new ParamDefArray<int>("HIS_GRID_START_COORDS", 0, 8191, HIS_GRIDSTART_DEF, 2);
const ParamDefArray<int> &ModuleHIS::HIS_GRIDSIZE =
    *new ParamDefArray<int>("HIS_GRID_TILE_DIMENSIONS", 8, 4095, HIS_GRIDSIZE_DEF, 2);

const char *const ModuleHIS::GROUP_NAME = "ModuleHIS";
const char *const ModuleHIS::GROUP_HEADER = "// Histogram Statistics parameters";

const std::vector<ModuleHIS::Binding> &ModuleHIS::bindings() {
    static const std::vector<Binding> &table = *new std::vector<Binding>{
        bind(HIS_GLOBAL, &ModuleHIS::bEnableGlobal),      bind(HIS_GRID, &ModuleHIS::bEnableROI),
        bind(HIS_INPUTOFF, &ModuleHIS::ui32InputOffset),  bind(HIS_INPUTSCALE, &ModuleHIS::ui32InputScale),
        bind(HIS_GRIDSTART, &ModuleHIS::aGridStartCoord), bind(HIS_GRIDSIZE, &ModuleHIS::aGridTileSize),
    };
    return table;
}

ModuleHIS::ModuleHIS()
    : SetupModuleImpl<ModuleHIS, STP_HIS>("ISPC_MOD_HIS"), bEnableGlobal(false), bEnableROI(false),
      ui32InputOffset(256), ui32InputScale(32767), aGridStartCoord{0, 0}, aGridTileSize{10, 8} {
    loadDefaults();
}

QOR_RESULT ModuleHIS::setup() { return timedSetup(getPipeline()); }

QOR_RESULT ModuleHIS::writeSetup(MC_PIPELINE &mc) {
    MC_HIS &his = mc.sHIS;
    his.bGlobalEnable = bEnableGlobal;
    his.bRegionEnable = bEnableROI;
    his.fInputOffset = static_cast<double>(ui32InputOffset);
    his.fInputScale = static_cast<double>(ui32InputScale);
    his.ui16Left = static_cast<QOR_UINT16>(aGridStartCoord[0]);
    his.ui16Top = static_cast<QOR_UINT16>(aGridStartCoord[1]);
    // The block refuses tiles narrower than 10 pixels, which the tag's range still admits: such a tile
    // is programmed 10 wide rather than making the whole pipeline unprogrammable.
    QOR_UINT32 tileWidth = aGridTileSize[0];
    // The local copy alone is raised: aGridTileSize keeps the loaded width, so a save still writes
    // that one and the warning returns at each setup.
    if (tileWidth < MIN_TILE_WIDTH) {
        QOR_LOG_WARNING(getLoggingName(), "grid tile width %u below the hardware minimum, programming %u\n", tileWidth,
                        MIN_TILE_WIDTH);
        tileWidth = MIN_TILE_WIDTH;
    }
    his.ui16Width = static_cast<QOR_UINT16>(tileWidth);
    his.ui16Height = static_cast<QOR_UINT16>(aGridTileSize[1]);
    markUpdated(his);
    return QOR_RES_OK;
}

// Returns true when it has replaced the settings and false when it left them alone. Since success
// turns both flags on, a second call with another frame size changes nothing until one flag has
// been cleared.
bool ModuleHIS::configureForExposure(QOR_UINT32 width, QOR_UINT32 height) {
    if (bEnableGlobal && bEnableROI) {
        return false; // the setup file's own grid, offset and scale stay
    }
    const QOR_UINT32 size[2] = {width, height};
    // The width minimum equals the one writeSetup enforces, so a grid chosen here does not trigger
    // its warning.
    const QOR_UINT32 minimum[2] = {10, 8};
    for (int i = 0; i < 2; i++) {
        // The fraction is dropped, so GRID_TILES * q cannot exceed the frame size and the unsigned
        // subtraction for the start cannot wrap. The pixels left over are split between the two
        // sides.
        const QOR_UINT32 q = static_cast<QOR_UINT32>(size[i] / static_cast<double>(GRID_TILES));
        aGridTileSize[i] = q > minimum[i] ? q : minimum[i];
        // The start comes from the quotient before the minimum: centred when the tiles were not lifted.
        aGridStartCoord[i] = (size[i] - GRID_TILES * q) / 2;
    }
    // The grid comes with the default offset and scale, so values loaded while just one histogram
    // was enabled are overwritten as well.
    ui32InputOffset = static_cast<QOR_UINT32>(HIS_INPUTOFF.def);
    ui32InputScale = static_cast<QOR_UINT32>(HIS_INPUTSCALE.def);
    bEnableGlobal = true;
    bEnableROI = true;
    // So far the members alone have changed; the record keeps the old grid until writeSetup runs
    // again.
    requestUpdate();
    return true;
}

} // namespace ISPC
