/*
 * Names the pixel formats by their FormatString texts and defines the parameters that choose what
 * each pipeline output delivers. The format names come first and the definitions after them; no
 * definition here reads a format name. Each definition is a reference bound to a heap object that
 * nothing here deletes, so it stays usable by code that still runs while static objects are
 * destroyed at exit.
 */
#include "ispc/ModuleOUTDefinitions.h"

#include "norvacommon/pixel_transform.h"

namespace ISPC {

// The format names first: FormatString hands out texts that live for the whole program.
const char *const NV21_8 = FormatString(YVU_420_PL12_8);
const char *const NV12_8 = FormatString(YUV_420_PL12_8);
const char *const NV61_8 = FormatString(YVU_422_PL12_8);
const char *const NV16_8 = FormatString(YUV_422_PL12_8);
const char *const NV21_10 = FormatString(YVU_420_PL12_10);
const char *const NV12_10 = FormatString(YUV_420_PL12_10);
const char *const NV61_10 = FormatString(YVU_422_PL12_10);
const char *const NV16_10 = FormatString(YUV_422_PL12_10);
const char *const FMT_444IL3YCrCb8_STR = FormatString(PXL_ISP_444IL3YCrCb8);
const char *const FMT_444IL3YCbCr8_STR = FormatString(PXL_ISP_444IL3YCbCr8);
const char *const FMT_444IL3YCrCb10_STR = FormatString(PXL_ISP_444IL3YCrCb10);
const char *const FMT_444IL3YCbCr10_STR = FormatString(PXL_ISP_444IL3YCbCr10);

// Built in this order during static initialisation; the default "NONE" leaves an output off.
const ParamDefSingle<std::string> &ModuleOUTDefinitions::ENCODER_TYPE =
    *new ParamDefSingle<std::string>("OUT_ENC", "NONE");
const ParamDefSingle<std::string> &ModuleOUTDefinitions::DISPLAY_TYPE =
    *new ParamDefSingle<std::string>("OUT_DISP", "NONE");
const ParamDefSingle<std::string> &ModuleOUTDefinitions::DATAEXTRA_TYPE =
    *new ParamDefSingle<std::string>("OUT_DE", "NONE");
// The numbers are minimum 1, maximum 3 and default 1. There is no value for "off" in that range,
// so switching the output off is left to the "NONE" of OUT_DE.
const ParamDef<int> &ModuleOUTDefinitions::DATAEXTRA_POINT = *new ParamDef<int>("OUT_DE_POINT", 1, 3, 1);
const ParamDefSingle<std::string> &ModuleOUTDefinitions::HDREXTRA_TYPE =
    *new ParamDefSingle<std::string>("OUT_DE_HDF", "NONE");
const ParamDefSingle<std::string> &ModuleOUTDefinitions::HDRINS_TYPE =
    *new ParamDefSingle<std::string>("OUT_DI_HDF", "NONE");
const ParamDefSingle<std::string> &ModuleOUTDefinitions::RAW2DEXTRA_TYPE =
    *new ParamDefSingle<std::string>("OUT_DE_RAW2D", "NONE");

} // namespace ISPC
