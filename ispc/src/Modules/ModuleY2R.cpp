/*
 * Sets up the conversion of the pipeline's YUV data for display, either to RGB or to another YCC
 * layout. The parameters are loaded through the binding table, except the matrix, which beforeLoad
 * reads from its text tag. At set-up, the encoder and display formats of the output module decide
 * the conversion type and the two swap flags, and configure then fills the block from the loaded
 * values.
 */
#include "ispc/ModuleY2R.h"

#include "ispc/ModuleOUT.h"
#include "ispc/Pipeline.h"

namespace ISPC {

namespace {
const double Y2R_RANGEMULT_DEF[3] = {1.0, 1.0, 1.0};
} // namespace

const ParamDefSingle<std::string> &ModuleY2R::Y2R_MATRIX_STD = *new ParamDefSingle<std::string>("Y2R_MATRIX", "BT709");
const ParamDef<double> &ModuleY2R::Y2R_BRIGHTNESS = *new ParamDef<double>("Y2R_BRIGHTNESS", -0.5, 0.5, 0.0);
const ParamDef<double> &ModuleY2R::Y2R_CONTRAST = *new ParamDef<double>("Y2R_CONTRAST", 0.1, 10.0, 1.0);
const ParamDef<double> &ModuleY2R::Y2R_SATURATION = *new ParamDef<double>("Y2R_SATURATION", 0.1, 10.0, 1.0);
const ParamDef<double> &ModuleY2R::Y2R_HUE = *new ParamDef<double>("Y2R_HUE", -30.0, 30.0, 0.0);
const ParamDef<double> &ModuleY2R::Y2R_OFFSETU = *new ParamDef<double>("Y2R_OFFSETU", -0.5, 0.5, -0.5);
const ParamDef<double> &ModuleY2R::Y2R_OFFSETV = *new ParamDef<double>("Y2R_OFFSETV", -0.5, 0.5, -0.5);
const ParamDefArray<double> &ModuleY2R::Y2R_RANGEMULT =
    *new ParamDefArray<double>("Y2R_RANGE_MUL", 0.0, 2.0, Y2R_RANGEMULT_DEF, 3);

const char *const ModuleY2R::GROUP_NAME = "ModuleY2R";
const char *const ModuleY2R::GROUP_HEADER = "// YUV to RGB parameters";

const std::vector<ModuleY2R::Binding> &ModuleY2R::bindings() {
    typedef ModuleY2R M;
    // The casts below matter for fields inherited from a base class: &M::field then has the base's
    // member pointer type, while the bindings are for ModuleY2R itself.
    static const std::vector<Binding> &table = *new std::vector<Binding>{
        custom(
            Y2R_MATRIX_STD.name, [](M &, const ParameterList &) {}, // read by beforeLoad
            [](const M &m, ParameterList &l, ModuleBase::SaveType t) {
                r2y_detail::saveMatrix(Y2R_MATRIX_STD, m.eMatrix, l, t);
            }),
        bind(Y2R_BRIGHTNESS, static_cast<double M::*>(&M::fBrightness)),
        bind(Y2R_CONTRAST, static_cast<double M::*>(&M::fContrast)),
        bind(Y2R_SATURATION, static_cast<double M::*>(&M::fSaturation)),
        bind(Y2R_HUE, static_cast<double M::*>(&M::fHue)),
        bind(Y2R_OFFSETU, static_cast<double M::*>(&M::fOffsetU)),
        bind(Y2R_OFFSETV, static_cast<double M::*>(&M::fOffsetV)),
        bind(Y2R_RANGEMULT, static_cast<double(M::*)[3]>(&M::aRangeMult)),
    };
    return table;
}

ModuleY2R::ModuleY2R() : SetupModuleImpl<ModuleY2R, STP_Y2R>("ISPC_MOD_Y2R"), ModuleR2YBase() {
    // Gives the matrix a definite value before loadDefaults runs, the same one as the "BT709"
    // default text.
    eMatrix = BT709;
    loadDefaults();
}

QOR_RESULT ModuleY2R::beforeLoad(const ParameterList &parameters) {
    // The result of reading the text is passed straight on, so a matrix that cannot be read is
    // reported as a load error.
    return r2y_detail::readMatrix(Y2R_MATRIX_STD, parameters, getLoggingName(), eMatrix);
}

QOR_RESULT ModuleY2R::setup() { return timedSetup(getPipeline()); }

QOR_RESULT ModuleY2R::writeSetup(MC_PIPELINE &mc) {
    // The formats belong to the output module, so without one there is nothing to choose a
    // conversion by and the block is left untouched.
    const ModuleOUT *out = static_cast<const ModuleOUT *>(getPipeline()->getModule(STP_OUT));
    if (out == nullptr) {
        QOR_LOG_ERROR(getLoggingName(), "pipeline has no output module\n");
        return QOR_RES_UNAVAILABLE;
    }
    const ePxlFormat enc = out->encoderType, disp = out->displayType;
    // The YCbCr data arrives in the order the encoder's converter produced.
    const bool swapIn = isCbFirst(enc);
    bool swapOut;
    if (disp == PXL_ISP_444IL3YCrCb8 || disp == PXL_ISP_444IL3YCbCr8 || disp == PXL_ISP_444IL3YCrCb10 ||
        disp == PXL_ISP_444IL3YCbCr10) {
        mc.sY2R.eType = YCC_TO_YCC;
        // For a YCC display the flag compares the two chroma orders: it is set when encoder and
        // display agree, both Cb first or both Cr first, and clear when they differ.
        swapOut = (disp == PXL_ISP_444IL3YCbCr8 || disp == PXL_ISP_444IL3YCbCr10) == swapIn;
    } else {
        // Any display format outside the four above takes this branch, and just the three BGR ones
        // ask for swapped output.
        mc.sY2R.eType = YCC_TO_RGB;
        swapOut = disp == BGR_888_24 || disp == BGR_888_32 || disp == BGR_101010_32;
    }
    const QOR_RESULT ret = configure(mc.sY2R, swapIn, swapOut);
    // The block is marked only if configure succeeds; after a failure the error is returned and
    // the type written above stays without an update request from here.
    if (ret == QOR_RES_OK) {
        markUpdated(mc.sY2R);
    }
    return ret;
}

} // namespace ISPC
