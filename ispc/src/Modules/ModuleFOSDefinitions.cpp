/*
 * Defines the focus statistics tags, with their ranges and defaults, that ModuleFOS binds to its
 * members.
 */
#include "ispc/ModuleFOSDefinitions.h"

namespace ISPC {

namespace {
const int FOS_ROISTART_DEF[2] = {0, 0};
const int FOS_ROIEND_DEF[2] = {0, 0};
const int FOS_GRIDSTART_DEF[2] = {0, 0};
const int FOS_GRIDSIZE_DEF[2] = {0, 0};
} // namespace

const ParamDefSingle<bool> &ModuleFOSDefinitions::FOS_ROI = *new ParamDefSingle<bool>("FOS_ROI_ENABLE", false);
const ParamDefSingle<bool> &ModuleFOSDefinitions::FOS_GRID = *new ParamDefSingle<bool>("FOS_GRID_ENABLE", false);
const ParamDefArray<int> &ModuleFOSDefinitions::FOS_ROISTART =
    *new ParamDefArray<int>("FOS_ROI_START_COORDS", 0, 32767, FOS_ROISTART_DEF, 2);
// The end corner is inclusive, so with both corners at their default of {0, 0} ModuleFOS computes
// a region of 1 by 1. Limits of 32767 keep loaded coordinates within its 16-bit fields.
const ParamDefArray<int> &ModuleFOSDefinitions::FOS_ROIEND =
    *new ParamDefArray<int>("FOS_ROI_END_COORDS", 0, 32767, FOS_ROIEND_DEF, 2);
const ParamDefArray<int> &ModuleFOSDefinitions::FOS_GRIDSTART =
    *new ParamDefArray<int>("FOS_GRID_START_COORDS", 0, 32767, FOS_GRIDSTART_DEF, 2);
const ParamDefArray<int> &ModuleFOSDefinitions::FOS_GRIDSIZE =
    *new ParamDefArray<int>("FOS_GRID_TILE_SIZE", 0, 32767, FOS_GRIDSIZE_DEF, 2);

} // namespace ISPC
