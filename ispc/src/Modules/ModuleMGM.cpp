/*
 * Defines the parameters of the main gamut mapper and ties each to a member through the table in
 * bindings(). The constructor loads the defaults; setup() then goes through timedSetup() with the
 * pipeline, and writeSetup() fills the sMGM block and marks it as updated.
 */
#include "ispc/ModuleMGM.h"

#include "ispc/Pipeline.h"

namespace ISPC {

namespace {
const double MGM_COEFF_DEF[6] = {0, 0, 0, 0, 0, 0};
const double MGM_SLOPE_DEF[3] = {1.0, 1.0, 1.0};
} // namespace

const ParamDefArray<double> &ModuleMGM::MGM_COEFF =
    *new ParamDefArray<double>("MGM_COEFF", -2.0, 2.0, MGM_COEFF_DEF, 6);
const ParamDef<double> &ModuleMGM::MGM_CLIP_MIN = *new ParamDef<double>("MGM_CLIP_MIN", -1.0, 0.0, -0.5);
const ParamDef<double> &ModuleMGM::MGM_SRC_NORM = *new ParamDef<double>("MGM_SRC_NORM", 0.0, 2.0, 1.0);
const ParamDef<double> &ModuleMGM::MGM_CLIP_MAX = *new ParamDef<double>("MGM_CLIP_MAX", 0.0, 2.0, 1.5);
const ParamDefArray<double> &ModuleMGM::MGM_SLOPE = *new ParamDefArray<double>("MGM_SLOPE", 0.0, 2.0, MGM_SLOPE_DEF, 3);

const char *const ModuleMGM::GROUP_NAME = "ModuleMGM";
const char *const ModuleMGM::GROUP_HEADER = "// Main Gamut Mapper parameters";

// The casts turn each member pointer into one of ModuleMGM, even for a member declared in a base
// class, so that bind() sees a single class type. The table is built on first use and not deleted.
const std::vector<ModuleMGM::Binding> &ModuleMGM::bindings() {
    typedef ModuleMGM M;
    static const std::vector<Binding> &table = *new std::vector<Binding>{
        bind(MGM_COEFF, static_cast<double(M::*)[6]>(&M::aCoeff)),
        bind(MGM_CLIP_MIN, static_cast<double M::*>(&M::fClipMin)),
        bind(MGM_SRC_NORM, static_cast<double M::*>(&M::fSrcNorm)),
        bind(MGM_CLIP_MAX, static_cast<double M::*>(&M::fClipMax)),
        bind(MGM_SLOPE, static_cast<double(M::*)[3]>(&M::aSlope)),
    };
    return table;
}

ModuleMGM::ModuleMGM() : ModuleGMBase(), SetupModuleImpl<ModuleMGM, STP_MGM>("ISPC_MOD_MGM") { loadDefaults(); }

QOR_RESULT ModuleMGM::setup() { return timedSetup(getPipeline()); }

// The block is filled first and marked afterwards, so the mark stands for complete values.
QOR_RESULT ModuleMGM::writeSetup(MC_PIPELINE &mc) {
    configure(mc.sMGM);
    markUpdated(mc.sMGM);
    return QOR_RES_OK;
}

} // namespace ISPC
