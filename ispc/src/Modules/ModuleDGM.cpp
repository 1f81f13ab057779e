/*
 * Configures the display gamut mapper according to the pixel format of the pipeline's output
 * module. writeSetup() looks up that module, replaces the members by fixed values for packed
 * YCbCr, and has configure() fill the structure. For the BGR formats it then rewrites the six
 * coefficients in reverse order. The output module's displayType must therefore be set before this
 * setup runs.
 */
#include "ispc/ModuleDGM.h"

#include "ispc/ModuleOUT.h"
#include "ispc/Pipeline.h"
#include "norvacommon/pixel_transform.h"

namespace ISPC {

namespace {
const double DGM_COEFF_DEF[6] = {0, 0, 0, 0, 0, 0};
const double DGM_SLOPE_DEF[3] = {1.0, 1.0, 1.0};
} // namespace

const ParamDefArray<double> &ModuleDGM::DGM_COEFF =
    *new ParamDefArray<double>("DGM_COEFF", -2.0, 2.0, DGM_COEFF_DEF, 6);
const ParamDef<double> &ModuleDGM::DGM_CLIP_MIN = *new ParamDef<double>("DGM_CLIP_MIN", -1.0, 0.0, -0.5);
const ParamDef<double> &ModuleDGM::DGM_SRC_NORM = *new ParamDef<double>("DGM_SRC_NORM", 0.0, 2.0, 1.0);
const ParamDef<double> &ModuleDGM::DGM_CLIP_MAX = *new ParamDef<double>("DGM_CLIP_MAX", 0.0, 2.0, 1.5);
const ParamDefArray<double> &ModuleDGM::DGM_SLOPE = *new ParamDefArray<double>("DGM_SLOPE", 0.0, 2.0, DGM_SLOPE_DEF, 3);

const char *const ModuleDGM::GROUP_NAME = "ModuleDGM";
const char *const ModuleDGM::GROUP_HEADER = "// Display Gamut Mapper parameters";

const std::vector<ModuleDGM::Binding> &ModuleDGM::bindings() {
    typedef ModuleDGM M;
    // The address of an inherited member has the base class's pointer type; the casts turn it into
    // a pointer to a member of this class.
    static const std::vector<Binding> &table = *new std::vector<Binding>{
        bind(DGM_COEFF, static_cast<double(M::*)[6]>(&M::aCoeff)),
        bind(DGM_CLIP_MIN, static_cast<double M::*>(&M::fClipMin)),
        bind(DGM_SRC_NORM, static_cast<double M::*>(&M::fSrcNorm)),
        bind(DGM_CLIP_MAX, static_cast<double M::*>(&M::fClipMax)),
        bind(DGM_SLOPE, static_cast<double(M::*)[3]>(&M::aSlope)),
    };
    return table;
}

ModuleDGM::ModuleDGM() : ModuleGMBase(), SetupModuleImpl<ModuleDGM, STP_DGM>("ISPC_MOD_DGM") { loadDefaults(); }

QOR_RESULT ModuleDGM::setup() { return timedSetup(getPipeline()); }

QOR_RESULT ModuleDGM::writeSetup(MC_PIPELINE &mc) {
    const ModuleOUT *out = static_cast<const ModuleOUT *>(getPipeline()->getModule(STP_OUT));
    // This check comes before any write, so a failure leaves both the structure and the members as
    // they were.
    if (out == nullptr) {
        QOR_LOG_ERROR(getLoggingName(), "pipeline has no output module\n");
        return QOR_RES_FAILED;
    }
    MC_DGM &dgm = mc.sDGM;
    const ePxlFormat disp = out->displayType;
    if (PixelFormatIsPackedYcc(disp)) {
        // Packed YCbCr gets the fixed configuration meant for that data. The members take it too:
        // a later save writes it, and it stays for any other display until the next load.
        fClipMin = -1.0;
        fClipMax = 2.0;
        fSrcNorm = 2.0;
        aSlope[0] = 1.0;
        aSlope[1] = 1.0;
        aSlope[2] = 0.0;
        for (double &c : aCoeff) {
            c = 0.0;
        }
    }
    configure(dgm);
    // This has to follow configure() so that the reversed values are the ones that remain. Index 0
    // takes coefficient 5, 1 takes 4 and 2 takes 3, and the other way round. Reading from the
    // member rather than from the structure keeps the second half from picking up entries already
    // overwritten.
    if (disp == BGR_888_24 || disp == BGR_888_32 || disp == BGR_101010_32) {
        for (int k = 0; k < 6; k++) {
            dgm.aCoeff[k] = aCoeff[5 - k];
        }
    }
    markUpdated(dgm);
    return QOR_RES_OK;
}

} // namespace ISPC
