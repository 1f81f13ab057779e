/*
 * Holds the lateral chromatic aberration settings and writes them to the pipeline's MC_LCA record.
 * Red and blue each have a centre and two polynomials of three coefficients, one per axis, while
 * shift and decimation are shared by both colours. The members keep the polynomials apart by axis,
 * and writeSetup regroups them into the record's tables indexed by coefficient and then axis.
 */
#include "ispc/ModuleLCA.h"

#include "ispc/Pipeline.h"

namespace ISPC {

namespace {
const double LCA_POLY_DEF[3] = {0, 0, 0};
const int LCA_CENTER_DEF[2] = {0, 0};
const int LCA_SHIFT_DEF[2] = {0, 0};
const int LCA_DEC_DEF[2] = {0, 0};
// Widened from float, the limit is slightly below the double 15.9 (about 15.8999996), so a tag of
// 15.9 lies just above it.
const double LCA_POLY_MAX = static_cast<double>(15.9f);
} // namespace

const ParamDefArray<double> &ModuleLCA::LCA_REDPOLY_X =
    *new ParamDefArray<double>("LCA_REDPOLY_X", -16.0, LCA_POLY_MAX, LCA_POLY_DEF, 3);
const ParamDefArray<double> &ModuleLCA::LCA_REDPOLY_Y =
    *new ParamDefArray<double>("LCA_REDPOLY_Y", -16.0, LCA_POLY_MAX, LCA_POLY_DEF, 3);
const ParamDefArray<double> &ModuleLCA::LCA_BLUEPOLY_X =
    *new ParamDefArray<double>("LCA_BLUEPOLY_X", -16.0, LCA_POLY_MAX, LCA_POLY_DEF, 3);
const ParamDefArray<double> &ModuleLCA::LCA_BLUEPOLY_Y =
    *new ParamDefArray<double>("LCA_BLUEPOLY_Y", -16.0, LCA_POLY_MAX, LCA_POLY_DEF, 3);
// Centres may be negative, unlike the other integer tags here, and that sign has to survive
// loading, saving and the narrowing in writeSetup.
const ParamDefArray<int> &ModuleLCA::LCA_REDCENTER =
    *new ParamDefArray<int>("LCA_RED_CENTER", -4095, 4095, LCA_CENTER_DEF, 2);
const ParamDefArray<int> &ModuleLCA::LCA_BLUECENTER =
    *new ParamDefArray<int>("LCA_BLUE_CENTER", -4095, 4095, LCA_CENTER_DEF, 2);
const ParamDefArray<int> &ModuleLCA::LCA_SHIFT = *new ParamDefArray<int>("LCA_SHIFT", 0, 3, LCA_SHIFT_DEF, 2);
const ParamDefArray<int> &ModuleLCA::LCA_DEC = *new ParamDefArray<int>("LCA_DEC", 0, 15, LCA_DEC_DEF, 2);

const char *const ModuleLCA::GROUP_NAME = "ModuleLCA";
const char *const ModuleLCA::GROUP_HEADER = "// Lateral Chromatic Aberration parameters";

const std::vector<ModuleLCA::Binding> &ModuleLCA::bindings() {
    static const std::vector<Binding> &table = *new std::vector<Binding>{
        bind(LCA_REDPOLY_X, &ModuleLCA::aRedPoly_X),
        bind(LCA_REDPOLY_Y, &ModuleLCA::aRedPoly_Y),
        bind(LCA_BLUEPOLY_X, &ModuleLCA::aBluePoly_X),
        bind(LCA_BLUEPOLY_Y, &ModuleLCA::aBluePoly_Y),
        // Centres save signed (-100), not as their unsigned members (4294967196), which no load accepts.
        bind(LCA_REDCENTER, &ModuleLCA::aRedCenter),
        bind(LCA_BLUECENTER, &ModuleLCA::aBlueCenter),
        bind(LCA_SHIFT, &ModuleLCA::aShift),
        bind(LCA_DEC, &ModuleLCA::aDecimation),
    };
    return table;
}

ModuleLCA::ModuleLCA()
    : SetupModuleImpl<ModuleLCA, STP_LCA>("ISPC_MOD_LCA"), aRedPoly_X{0, 0, 0}, aRedPoly_Y{0, 0, 0},
      aBluePoly_X{0, 0, 0}, aBluePoly_Y{0, 0, 0}, aRedCenter{0, 0}, aBlueCenter{0, 0}, aShift{0, 0}, aDecimation{0, 0} {
    loadDefaults();
}

QOR_RESULT ModuleLCA::setup() { return timedSetup(getPipeline()); }

QOR_RESULT ModuleLCA::writeSetup(MC_PIPELINE &mc) {
    MC_LCA &lca = mc.sLCA;
    // The first index is the coefficient and the second the axis, 0 for x and 1 for y. Swapping
    // them would mix the two polynomials and run past the axis dimension.
    for (int k = 0; k < 3; k++) {
        lca.aCoeffRed[k][0] = aRedPoly_X[k];
        lca.aCoeffRed[k][1] = aRedPoly_Y[k];
        lca.aCoeffBlue[k][0] = aBluePoly_X[k];
        lca.aCoeffBlue[k][1] = aBluePoly_Y[k];
    }
    // The low 16 bits of each centre: a negative one as its two's complement (-100 gives 0xFF9C).
    for (int d = 0; d < 2; d++) {
        lca.aOffsetRed[d] = static_cast<QOR_UINT16>(aRedCenter[d]);
        lca.aOffsetBlue[d] = static_cast<QOR_UINT16>(aBlueCenter[d]);
        // The tags end at 3 for the shift and 15 for the decimation, so loaded values fit 8 bits.
        // This decimation is passed on as loaded, without the minus one that ModuleIIF applies to
        // its own.
        lca.aShift[d] = static_cast<QOR_UINT8>(aShift[d]);
        lca.aDec[d] = static_cast<QOR_UINT8>(aDecimation[d]);
    }
    markUpdated(lca);
    return QOR_RES_OK;
}

} // namespace ISPC
