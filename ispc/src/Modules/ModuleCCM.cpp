/*
 * Carries a 3x3 colour matrix and three offsets from the parameters to the pipeline's colour
 * correction structure. The members start as the identity matrix with zero offsets, which leaves
 * colours unchanged. The assignment operator copies one module's correction into another, and
 * writeSetup() spreads the flat matrix over the rows of the structure.
 */
#include "ispc/ModuleCCM.h"

#include "ispc/Pipeline.h"

namespace ISPC {

const double CCM_MATRIX_DEF[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
const double CCM_OFFSETS_DEF[3] = {0, 0, 0};

const ParamDefArray<double> &ModuleCCM::CCM_MATRIX =
    *new ParamDefArray<double>("CCM_MATRIX", -4.0, 3.998046875, CCM_MATRIX_DEF, 9);
const ParamDefArray<double> &ModuleCCM::CCM_OFFSETS =
    *new ParamDefArray<double>("CCM_OFFSETS", -256.0, 255.875, CCM_OFFSETS_DEF, 3);

const char *const ModuleCCM::GROUP_NAME = "ModuleCCM";
const char *const ModuleCCM::GROUP_HEADER = "// Colour Correction Matrix parameters";

const std::vector<ModuleCCM::Binding> &ModuleCCM::bindings() {
    static const std::vector<Binding> &table = *new std::vector<Binding>{
        bind(CCM_MATRIX, &ModuleCCM::aMatrix),
        bind(CCM_OFFSETS, &ModuleCCM::aOffset),
    };
    return table;
}

ModuleCCM::ModuleCCM()
    : SetupModuleImpl<ModuleCCM, STP_CCM>("ISPC_MOD_CCM"), aMatrix{1, 0, 0, 0, 1, 0, 0, 0, 1}, aOffset{0, 0, 0} {
    loadDefaults();
}

// Copies the nine coefficients and three offsets and leaves the base class state of the target as
// it was.
ModuleCCM &ModuleCCM::operator=(const ModuleCCM &other) {
    if (this != &other) {
        for (unsigned i = 0; i < CCM_MATRIX.n; i++)
            aMatrix[i] = other.aMatrix[i];
        for (unsigned i = 0; i < CCM_OFFSETS.n; i++)
            aOffset[i] = other.aOffset[i];
    }
    return *this;
}

QOR_RESULT ModuleCCM::setup() { return timedSetup(getPipeline()); }

QOR_RESULT ModuleCCM::writeSetup(MC_PIPELINE &mc) {
    // Values the white-balance loops write are passed on as they are: the register conversion
    // saturates the coefficients and the offsets to their fields.
    MC_CCM &ccm = mc.sCCM;
    for (int i = 0; i < 3; i++) {
        for (int j = 0; j < 3; j++) {
            // The matrix is stored row by row: i = 1, j = 2 reads aMatrix[5].
            ccm.aCoeff[i][j] = aMatrix[3 * i + j];
        }
        // Each row of the structure has a fourth coefficient that no parameter feeds, so it is
        // cleared.
        ccm.aCoeff[i][3] = 0.0;
        ccm.aOffset[i] = aOffset[i];
    }
    markUpdated(ccm);
    return QOR_RES_OK;
}

} // namespace ISPC
