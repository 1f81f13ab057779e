/*
 * Writer of the hardware load structure. The whole register map is the table kMap below: one row
 * per field (indexed rows stand for count registers spaced wordStep bytes apart, their sources
 * srcStep bytes apart); one loop serves every group.
 */
#include "ci/ci_load_hw2.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "norvacommon/userlog.h"

namespace {
// Translates a CI_PIPELINE into the byte image of registers that the hardware loads.
// HW_CI_LoadPipeline checks the hardware information, then runs loadSection for the sections
// chosen by the update mask and for the statistics, which do not depend on it. loadSection walks
// the section's rows of kMap: condHolds decides whether a row applies, fetch reads the source,
// check reports misfits, and the masked value is merged into its word. kSections holds the row
// range of each section. HW_CI_LoadFieldCount and HW_CI_LoadField show the same table as a flat
// list.
constexpr const char *kTag = "CI_API";

// A section is what loadSection writes in one call, from one source record. The order here has to
// match the order of the rows in kMap, since SectionIndex walks both together, and kGroupOf in
// HW_CI_LoadField is indexed by the same values. A new section therefore needs a change in all
// three places.
enum Section : QOR_UINT8 {
    SEC_GRP0,
    SEC_GRP1,
    SEC_GRP2,
    SEC_GRP3,
    SEC_GRP4,
    // The sources of both scaler sections are counted from the start of a CI_MODULE_SCALER, so
    // their base pointer must be the scaler record and not the pipeline. SEC_AWS works the same
    // way with CI_MODULE_AWS.
    SEC_ESC,
    SEC_DSC,
    // Separate from SEC_DSC although CI_UPD_GRP_6 covers both: these rows read from the pipeline
    // record, and a loadSection call has a single base.
    SEC_GRP6,
    SEC_EXS_FOS_WBS,
    SEC_AWS,
    SEC_HIS_FLD,
    // Counts the sections. It sizes the range index and the group table and is not the section of
    // any row.
    SEC_N
};
enum Base : QOR_UINT8 { B_PIPE, B_SCALER, B_AWS };
// Tells fetch how to read a source: by width and sign up to T_U32_AS_S32, and as a coded value
// from T_RLT_MODE on. The order matters, because HW_CI_LoadField tests for type >= T_RLT_MODE and
// its kBytes table has one entry for each value in this order.
enum SrcType : QOR_UINT8 { T_U8, T_S8, T_U16, T_S16, T_U32, T_U32_AS_S32, T_RLT_MODE, T_WBC_MODE, T_BIT0, T_ZERO };
// C_U and C_S make loadSection call check, which only reports. C_NONZERO is a conversion and not a
// check: a nonzero source becomes 1, so a flag stored as 2 still sets a one-bit field, where
// masking alone would give 0.
enum Check : QOR_UINT8 { C_NONE, C_U, C_S, C_NONZERO };
// Decides whether a row is written at all. K_TAPS reads the scaler record, and the four before it
// read flags of the pipeline record, so a row may use only a condition that fits the base of its
// section.
enum Cond : QOR_UINT8 { K_ALWAYS, K_VIBRANCY, K_MEMORY_COLOUR, K_TNM_ON, K_SHA_DENOISE, K_TAPS };

// One register field, or a run of equally spaced ones: copy i is read from src + i * srcStep and
// goes to word + i * wordStep. The F and N macros fill this struct by position, so the members
// cannot be reordered without changing both macros.
struct Row {
    // A byte offset into the load structure and not a word index, despite the name: readWord and
    // writeWord add it to a byte pointer. The rows use multiples of 4.
    QOR_UINT16 word;
    // Number of copies, 1 for rows made with F. Eight bits allow 255; the longest runs in the map
    // have 32.
    QOR_UINT8 count;
    // Distance in bytes between the registers of two copies. A step of 8 leaves room for a second
    // register in between: the colour correction rows at 352 fill words 352, 360 and 368, and
    // those at 356 fill 356, 364 and 372.
    QOR_UINT8 wordStep;
    // First bit of the field. It and hi are both included, so the width is hi - lo + 1: bits 16 to
    // 28 make a field of 13 bits.
    QOR_UINT8 lo;
    QOR_UINT8 hi;
    // Byte offset of the first source value from the base pointer given to loadSection. It has to
    // point at a member of the width named by type, since fetch reads that many bytes.
    QOR_UINT16 src;
    // Distance between two sources in bytes, not in elements. The raw look-up table rows use 4
    // because two neighbouring 16-bit points share one register: one row takes the first of each
    // pair for bits 0 to 15, the other the second for bits 16 to 31.
    QOR_UINT8 srcStep;
    SrcType type;
    Check check;
    // Rows of the same section have to stand next to each other in the table, because a section is
    // stored only as a range of rows.
    Section sec;
    Cond cond;
    // Text for the overflow report only: check prints it in front of the value. It does not select
    // any code.
    const char *loader;
    // Register and field names may be null. check prints an empty text in that case, but
    // HW_CI_LoadField hands the pointers out unchanged, so its callers have to allow for null.
    const char *reg;
    const char *field;
};

// The offset is cut to 16 bits to fit Row::src, so a source has to lie in the first 65536 bytes of
// its struct. The macro fixes the struct from which the offset is counted and has to match the
// section: P for pipeline sections, S for the two scaler sections, A for SEC_AWS. The compiler
// does not notice a mix-up, and the row would read from the wrong place.
#define P(m) static_cast<QOR_UINT16>(offsetof(CI_PIPELINE, m))
#define S(m) static_cast<QOR_UINT16>(offsetof(CI_MODULE_SCALER, m))
#define A(m) static_cast<QOR_UINT16>(offsetof(CI_MODULE_AWS, m))
/* One register field; N: an indexed field of count registers. */
#define F(sec, cond, ld, word, lo, hi, src, type, chk, reg, fld)                                                       \
    { word, 1, 0, lo, hi, src, 0, type, chk, sec, cond, ld, reg, fld }
// The arguments come in another order than the members of Row, and the macro puts them in place.
// Register step and source step are separate because the spacing differs: the RGB to YCbCr matrix
// uses 8 bytes between registers but 6 between its rows of three 16-bit coefficients.
#define N(sec, cond, ld, word, cnt, wstep, lo, hi, src, sstep, type, chk, reg, fld)                                    \
    { word, cnt, wstep, lo, hi, src, sstep, type, chk, sec, cond, ld, reg, fld }

// Names of block loaders as they appear in the overflow report. HW_CI_Load_ESC, HW_CI_Load_DSC and
// HW_CI_Load_AWS are also functions below; the rest serve here as labels for a group of rows.
const char *const BLC = "HW_CI_Load_BLC";
const char *const LSHWB = "HW_CI_Load_LSH_WB";
const char *const DNS = "HW_CI_Load_DNS";
const char *const DPF = "HW_CI_Load_DPF";
const char *const LCA = "HW_CI_Load_LCA";
const char *const WBC = "HW_CI_Load_WBC";
const char *const CCM = "HW_CI_Load_CCM";
const char *const MGM = "HW_CI_Load_MGM";
const char *const GMA = "HW_CI_Load_GMA";
const char *const R2Y = "HW_CI_Load_R2Y";
const char *const MIE = "HW_CI_Load_MIE";
const char *const TNM = "HW_CI_Load_TNM";
const char *const SHA = "HW_CI_Load_SHA";
const char *const ESC = "HW_CI_Load_ESC";
const char *const DSC = "HW_CI_Load_DSC";
const char *const Y2R = "HW_CI_Load_Y2R";
const char *const DGM = "HW_CI_Load_DGM";
const char *const EXS = "HW_CI_Load_EXS";
const char *const FOS = "HW_CI_Load_FOS";
const char *const WBS = "HW_CI_Load_WBS";
const char *const AWS = "HW_CI_Load_AWS";
const char *const HIS = "HW_CI_Load_HIS";
const char *const FLD = "HW_CI_Load_FLD";
const char *const NO = nullptr; /* a field without a name has no check */

/* clang-format off */
const Row kMap[] = {
    /* CI_UPD_GRP_0: black level, raw look-up table, white-balance gains and clips */
    F(SEC_GRP0, K_ALWAYS, BLC, 12, 0, 0, P(sBlackCorrection.bRowAverage), T_U8, C_U, "BLACK_CONTROL", "BLACK_MODE"),
    F(SEC_GRP0, K_ALWAYS, BLC, 12, 8, 8, P(sBlackCorrection.bBlackFrame), T_U8, C_U, "BLACK_CONTROL", "BLACK_FRAME"),
    F(SEC_GRP0, K_ALWAYS, BLC, 16, 0, 7, P(sBlackCorrection.ui16PixelMax), T_U16, C_U, "BLACK_ANALYSIS", "BLACK_PIXEL_MAX"),
    F(SEC_GRP0, K_ALWAYS, BLC, 16, 16, 25, P(sBlackCorrection.ui16RowReciprocal), T_U16, C_U, "BLACK_ANALYSIS", "BLACK_ROW_RECIPROCAL"),
    N(SEC_GRP0, K_ALWAYS, BLC, 20, 1, 0, 0, 7, P(sBlackCorrection.i8FixedOffset[0]), 0, T_S8, C_NONE, NO, NO),
    N(SEC_GRP0, K_ALWAYS, BLC, 20, 1, 0, 8, 15, P(sBlackCorrection.i8FixedOffset[1]), 0, T_S8, C_NONE, NO, NO),
    N(SEC_GRP0, K_ALWAYS, BLC, 20, 1, 0, 16, 23, P(sBlackCorrection.i8FixedOffset[2]), 0, T_S8, C_NONE, NO, NO),
    N(SEC_GRP0, K_ALWAYS, BLC, 20, 1, 0, 24, 31, P(sBlackCorrection.i8FixedOffset[3]), 0, T_S8, C_NONE, NO, NO),
    F(SEC_GRP0, K_ALWAYS, BLC, 24, 0, 1, P(sRawLUT.eMode), T_RLT_MODE, C_NONE, NO, NO),
    N(SEC_GRP0, K_ALWAYS, BLC, 28, 32, 4, 0, 15, P(sRawLUT.aPoints[0][0]), 4, T_U16, C_NONE, NO, NO),
    N(SEC_GRP0, K_ALWAYS, BLC, 28, 32, 4, 16, 31, P(sRawLUT.aPoints[0][1]), 4, T_U16, C_NONE, NO, NO),
    N(SEC_GRP0, K_ALWAYS, LSHWB, 196, 2, 4, 0, 15, P(sWhiteBalance.aGain[0]), 4, T_U16, C_NONE, NO, NO),
    N(SEC_GRP0, K_ALWAYS, LSHWB, 196, 2, 4, 16, 31, P(sWhiteBalance.aGain[1]), 4, T_U16, C_NONE, NO, NO),
    F(SEC_GRP0, K_ALWAYS, LSHWB, 204, 0, 12, P(sWhiteBalance.aClip[0]), T_U16, C_U, "LSH_CLIP_0", "WHITE_BALANCE_CLIP_0"),
    F(SEC_GRP0, K_ALWAYS, LSHWB, 204, 16, 28, P(sWhiteBalance.aClip[1]), T_U16, C_U, "LSH_CLIP_0", "WHITE_BALANCE_CLIP_1"),
    F(SEC_GRP0, K_ALWAYS, LSHWB, 208, 0, 12, P(sWhiteBalance.aClip[2]), T_U16, C_U, "LSH_CLIP_1", "WHITE_BALANCE_CLIP_2"),
    F(SEC_GRP0, K_ALWAYS, LSHWB, 208, 16, 28, P(sWhiteBalance.aClip[3]), T_U16, C_U, "LSH_CLIP_1", "WHITE_BALANCE_CLIP_3"),

    /* CI_UPD_GRP_1: denoiser, defective pixels, lateral chromatic aberration */
    N(SEC_GRP1, K_ALWAYS, DNS, 244, 4, 4, 0, 12, P(sDenoiser.aPixThresLUT[0]), 4, T_U16, C_U, "PIX_THRESH_LUT_SEC0_POINTS", "PIX_THRESH_LUT_POINTS_0TO7_0"),
    N(SEC_GRP1, K_ALWAYS, DNS, 244, 4, 4, 16, 28, P(sDenoiser.aPixThresLUT[1]), 4, T_U16, C_U, "PIX_THRESH_LUT_SEC0_POINTS", "PIX_THRESH_LUT_POINTS_0TO7_1"),
    N(SEC_GRP1, K_ALWAYS, DNS, 260, 3, 4, 0, 12, P(sDenoiser.aPixThresLUT[8]), 4, T_U16, C_U, "PIX_THRESH_LUT_SEC1_POINTS", "PIX_THRESH_LUT_POINTS_8TO13_0"),
    N(SEC_GRP1, K_ALWAYS, DNS, 260, 3, 4, 16, 28, P(sDenoiser.aPixThresLUT[9]), 4, T_U16, C_U, "PIX_THRESH_LUT_SEC1_POINTS", "PIX_THRESH_LUT_POINTS_8TO13_1"),
    N(SEC_GRP1, K_ALWAYS, DNS, 272, 3, 4, 0, 12, P(sDenoiser.aPixThresLUT[14]), 4, T_U16, C_U, "PIX_THRESH_LUT_SEC2_POINTS", "PIX_THRESH_LUT_POINTS_14TO19_0"),
    N(SEC_GRP1, K_ALWAYS, DNS, 272, 3, 4, 16, 28, P(sDenoiser.aPixThresLUT[15]), 4, T_U16, C_U, "PIX_THRESH_LUT_SEC2_POINTS", "PIX_THRESH_LUT_POINTS_14TO19_1"),
    F(SEC_GRP1, K_ALWAYS, DNS, 284, 0, 12, P(sDenoiser.aPixThresLUT[20]), T_U16, C_U, "PIX_THRESH_LUT_SEC3_POINTS", "PIX_THRESH_LUT_POINT_20"),
    F(SEC_GRP1, K_ALWAYS, DNS, 288, 0, 0, P(sDenoiser.bCombineChannels), T_U8, C_U, "DENOISE_CONTROL", "DENOISE_COMBINE_1_2"),
    F(SEC_GRP1, K_ALWAYS, DNS, 288, 1, 6, P(sDenoiser.i8Log2PixThresh), T_S8, C_S, "DENOISE_CONTROL", "LOG2_GREYSC_PIXTHRESH_MULT"),
    F(SEC_GRP1, K_ALWAYS, DPF, 292, 0, 0, P(sDefectivePixels.eDPFEnable), T_BIT0, C_NONE, NO, NO),
    F(SEC_GRP1, K_ALWAYS, DPF, 296, 0, 7, P(sDefectivePixels.ui8Threshold), T_U8, C_NONE, "DPF_SENSITIVITY", NO),
    F(SEC_GRP1, K_ALWAYS, DPF, 296, 16, 21, P(sDefectivePixels.ui8Weight), T_U8, C_U, "DPF_SENSITIVITY", "DPF_WEIGHT"),
    F(SEC_GRP1, K_ALWAYS, DPF, 304, 0, 7, P(sDefectivePixels.ui8PositiveThreshold), T_U8, C_NONE, NO, NO),
    F(SEC_GRP1, K_ALWAYS, DPF, 304, 16, 23, P(sDefectivePixels.ui8NegativeThreshold), T_U8, C_NONE, NO, NO),
    N(SEC_GRP1, K_ALWAYS, LCA, 308, 3, 8, 0, 11, P(sChromaAberration.aCoeffRed[0][0]), 4, T_S16, C_S, "LAT_CA_DELTA_COEFF_RED", "LAT_CA_COEFF_X_RED"),
    N(SEC_GRP1, K_ALWAYS, LCA, 308, 3, 8, 16, 27, P(sChromaAberration.aCoeffRed[0][1]), 4, T_S16, C_S, "LAT_CA_DELTA_COEFF_RED", "LAT_CA_COEFF_Y_RED"),
    N(SEC_GRP1, K_ALWAYS, LCA, 312, 3, 8, 0, 11, P(sChromaAberration.aCoeffBlue[0][0]), 4, T_S16, C_S, "LAT_CA_DELTA_COEFF_BLUE", "LAT_CA_COEFF_X_BLUE"),
    N(SEC_GRP1, K_ALWAYS, LCA, 312, 3, 8, 16, 27, P(sChromaAberration.aCoeffBlue[0][1]), 4, T_S16, C_S, "LAT_CA_DELTA_COEFF_BLUE", "LAT_CA_COEFF_Y_BLUE"),
    /* Centres may lie left of or above the window (-4095 up): 14-bit two's complement fields, checked as signed
       where an unsigned check would report every negative centre as not fitting */
    F(SEC_GRP1, K_ALWAYS, LCA, 332, 0, 13, P(sChromaAberration.aOffsetRed[0]), T_S16, C_S, "LAT_CA_OFFSET_RED", "LAT_CA_OFFSET_X_RED"),
    F(SEC_GRP1, K_ALWAYS, LCA, 332, 16, 29, P(sChromaAberration.aOffsetRed[1]), T_S16, C_S, "LAT_CA_OFFSET_RED", "LAT_CA_OFFSET_Y_RED"),
    F(SEC_GRP1, K_ALWAYS, LCA, 336, 0, 13, P(sChromaAberration.aOffsetBlue[0]), T_S16, C_S, "LAT_CA_OFFSET_BLUE", "LAT_CA_OFFSET_X_BLUE"),
    F(SEC_GRP1, K_ALWAYS, LCA, 336, 16, 29, P(sChromaAberration.aOffsetBlue[1]), T_S16, C_S, "LAT_CA_OFFSET_BLUE", "LAT_CA_OFFSET_Y_BLUE"),
    F(SEC_GRP1, K_ALWAYS, LCA, 340, 0, 3, P(sChromaAberration.aDec[0]), T_U8, C_U, "LAT_CA_NORMALIZATION", "LAT_CA_DEC_X"),
    F(SEC_GRP1, K_ALWAYS, LCA, 340, 8, 9, P(sChromaAberration.aShift[0]), T_U8, C_U, "LAT_CA_NORMALIZATION", "LAT_CA_SHIFT_X"),
    F(SEC_GRP1, K_ALWAYS, LCA, 340, 16, 19, P(sChromaAberration.aDec[1]), T_U8, C_U, "LAT_CA_NORMALIZATION", "LAT_CA_DEC_Y"),
    F(SEC_GRP1, K_ALWAYS, LCA, 340, 24, 25, P(sChromaAberration.aShift[1]), T_U8, C_U, "LAT_CA_NORMALIZATION", "LAT_CA_SHIFT_Y"),

    /* CI_UPD_GRP_2: RGB white balance, colour correction, main gamut mapper, gamma, RGB to YCbCr */
    F(SEC_GRP2, K_ALWAYS, WBC, 344, 0, 7, P(sWhiteBalance.aRGBGain[0]), T_U8, C_NONE, NO, NO),
    F(SEC_GRP2, K_ALWAYS, WBC, 344, 8, 15, P(sWhiteBalance.aRGBGain[1]), T_U8, C_NONE, NO, NO),
    F(SEC_GRP2, K_ALWAYS, WBC, 344, 16, 23, P(sWhiteBalance.aRGBGain[2]), T_U8, C_NONE, NO, NO),
    F(SEC_GRP2, K_ALWAYS, WBC, 348, 0, 8, P(sWhiteBalance.aRGBThreshold[0]), T_U16, C_U, "WBC_THRESHOLD", "WBC_THRES_0"),
    F(SEC_GRP2, K_ALWAYS, WBC, 348, 10, 18, P(sWhiteBalance.aRGBThreshold[1]), T_U16, C_U, "WBC_THRESHOLD", "WBC_THRES_1"),
    F(SEC_GRP2, K_ALWAYS, WBC, 348, 20, 28, P(sWhiteBalance.aRGBThreshold[2]), T_U16, C_U, "WBC_THRESHOLD", "WBC_THRES_2"),
    F(SEC_GRP2, K_ALWAYS, WBC, 348, 30, 30, P(sWhiteBalance.eRGBThresholdMode), T_WBC_MODE, C_NONE, "WBC_THRESHOLD", NO),
    N(SEC_GRP2, K_ALWAYS, CCM, 352, 3, 8, 0, 11, P(sColourCorrection.aCoeff[0][0]), 8, T_S16, C_S, "CC_COEFFS_A", "CC_COEFF_0"),
    N(SEC_GRP2, K_ALWAYS, CCM, 352, 3, 8, 16, 27, P(sColourCorrection.aCoeff[0][1]), 8, T_S16, C_S, "CC_COEFFS_A", "CC_COEFF_1"),
    N(SEC_GRP2, K_ALWAYS, CCM, 356, 3, 8, 0, 11, P(sColourCorrection.aCoeff[0][2]), 8, T_S16, C_S, "CC_COEFFS_B", "CC_COEFF_2"),
    N(SEC_GRP2, K_ALWAYS, CCM, 356, 3, 8, 16, 27, P(sColourCorrection.aCoeff[0][3]), 8, T_S16, C_S, "CC_COEFFS_B", "CC_COEFF_3"),
    F(SEC_GRP2, K_ALWAYS, CCM, 376, 0, 11, P(sColourCorrection.aOffset[0]), T_S16, C_S, "CC_OFFSETS_1_0", "CC_OFFSET_0"),
    F(SEC_GRP2, K_ALWAYS, CCM, 376, 16, 27, P(sColourCorrection.aOffset[1]), T_S16, C_S, "CC_OFFSETS_1_0", "CC_OFFSET_1"),
    F(SEC_GRP2, K_ALWAYS, CCM, 380, 0, 11, P(sColourCorrection.aOffset[2]), T_S16, C_S, "CC_OFFSETS_2", "CC_OFFSET_2"),
    F(SEC_GRP2, K_ALWAYS, MGM, 384, 0, 11, P(sMainGamutMapper.i16ClipMin), T_S16, C_S, "MGM_CLIP_IN", "MGM_CLIP_MIN"),
    F(SEC_GRP2, K_ALWAYS, MGM, 384, 16, 27, P(sMainGamutMapper.ui16ClipMax), T_U16, C_U, "MGM_CLIP_IN", "MGM_CLIP_MAX"),
    F(SEC_GRP2, K_ALWAYS, MGM, 388, 0, 11, P(sMainGamutMapper.ui16SrcNorm), T_U16, C_U, "MGM_CORE_IN_OUT", "MGM_SRC_NORM"),
    F(SEC_GRP2, K_ALWAYS, MGM, 392, 0, 11, P(sMainGamutMapper.aSlope[0]), T_U16, C_U, "MGM_SLOPE_0_1", "MGM_SLOPE_0"),
    F(SEC_GRP2, K_ALWAYS, MGM, 392, 16, 27, P(sMainGamutMapper.aSlope[1]), T_U16, C_U, "MGM_SLOPE_0_1", "MGM_SLOPE_1"),
    F(SEC_GRP2, K_ALWAYS, MGM, 396, 0, 11, P(sMainGamutMapper.aSlope[2]), T_U16, C_U, "MGM_SLOPE_2_R", "MGM_SLOPE_2"),
    F(SEC_GRP2, K_ALWAYS, MGM, 400, 0, 7, P(sMainGamutMapper.aCoeff[0]), T_S16, C_S, "MGM_COEFFS_0_3", "MGM_COEFF_0"),
    F(SEC_GRP2, K_ALWAYS, MGM, 400, 8, 15, P(sMainGamutMapper.aCoeff[1]), T_S16, C_S, "MGM_COEFFS_0_3", "MGM_COEFF_1"),
    F(SEC_GRP2, K_ALWAYS, MGM, 400, 16, 23, P(sMainGamutMapper.aCoeff[2]), T_S16, C_S, "MGM_COEFFS_0_3", "MGM_COEFF_2"),
    F(SEC_GRP2, K_ALWAYS, MGM, 400, 24, 31, P(sMainGamutMapper.aCoeff[3]), T_S16, C_S, "MGM_COEFFS_0_3", "MGM_COEFF_3"),
    F(SEC_GRP2, K_ALWAYS, MGM, 404, 0, 7, P(sMainGamutMapper.aCoeff[4]), T_S16, C_S, "MGM_COEFFS_4_5", "MGM_COEFF_4"),
    F(SEC_GRP2, K_ALWAYS, MGM, 404, 8, 15, P(sMainGamutMapper.aCoeff[5]), T_S16, C_S, "MGM_COEFFS_4_5", "MGM_COEFF_5"),
    F(SEC_GRP2, K_ALWAYS, GMA, 456, 0, 0, P(sGammaCorrection.bBypass), T_U8, C_U, "GMA_BYPASS", "GMA_BYPASS"),
    N(SEC_GRP2, K_ALWAYS, R2Y, 496, 3, 8, 0, 11, P(sRGBToYCC.aCoeff[0][0]), 6, T_S16, C_S, "RGB_TO_YCC_MATRIX_COEFFS", "RGB_TO_YCC_COEFF_COL_0"),
    N(SEC_GRP2, K_ALWAYS, R2Y, 496, 3, 8, 16, 27, P(sRGBToYCC.aCoeff[0][1]), 6, T_S16, C_S, "RGB_TO_YCC_MATRIX_COEFFS", "RGB_TO_YCC_COEFF_COL_1"),
    N(SEC_GRP2, K_ALWAYS, R2Y, 500, 3, 8, 0, 11, P(sRGBToYCC.aCoeff[0][2]), 6, T_S16, C_S, "RGB_TO_YCC_MATRIX_COEFF_OFFSET", "RGB_TO_YCC_COEFF_COL_2"),
    N(SEC_GRP2, K_ALWAYS, R2Y, 500, 3, 8, 16, 25, P(sRGBToYCC.aOffset[0]), 2, T_S16, C_S, "RGB_TO_YCC_MATRIX_COEFF_OFFSET", "RGB_TO_YCC_OFFSET"),

    /* CI_UPD_GRP_3: image enhancer and tone mapper */
    F(SEC_GRP3, K_ALWAYS, MIE, 532, 0, 0, P(sImageEnhancer.bMemoryColour), T_U8, C_U, "MIE_VIB_PARAMS_0", "MIE_MC_ON"),
    F(SEC_GRP3, K_ALWAYS, MIE, 532, 1, 1, P(sImageEnhancer.bVibrancy), T_U8, C_U, "MIE_VIB_PARAMS_0", "MIE_VIB_ON"),
    F(SEC_GRP3, K_ALWAYS, MIE, 532, 2, 11, P(sImageEnhancer.ui16BlackLevel), T_U16, C_U, "MIE_VIB_PARAMS_0", "MIE_BLACK_LEVEL"),
    N(SEC_GRP3, K_VIBRANCY, MIE, 536, 16, 4, 0, 11, P(sImageEnhancer.aVibrancySatMul[0]), 4, T_U16, C_U, "MIE_VIB_FUN", "MIE_VIB_SATMULT_0"),
    N(SEC_GRP3, K_VIBRANCY, MIE, 536, 16, 4, 16, 27, P(sImageEnhancer.aVibrancySatMul[1]), 4, T_U16, C_U, "MIE_VIB_FUN", "MIE_VIB_SATMULT_1"),
    N(SEC_GRP3, K_MEMORY_COLOUR, MIE, 600, 3, 4, 0, 13, P(sImageEnhancer.aYOffset[0]), 2, T_S16, C_S, "MIE_MC_PARAMS_Y", "MIE_MC_YOFF"),
    N(SEC_GRP3, K_MEMORY_COLOUR, MIE, 600, 3, 4, 14, 19, P(sImageEnhancer.aYScale[0]), 1, T_U8, C_U, "MIE_MC_PARAMS_Y", "MIE_MC_YSCALE"),
    N(SEC_GRP3, K_MEMORY_COLOUR, MIE, 612, 3, 4, 0, 9, P(sImageEnhancer.aCOffset[0]), 2, T_S16, C_S, "MIE_MC_PARAMS_C", "MIE_MC_COFF"),
    N(SEC_GRP3, K_MEMORY_COLOUR, MIE, 612, 3, 4, 10, 17, P(sImageEnhancer.aCScale[0]), 1, T_U8, C_NONE, "MIE_MC_PARAMS_C", NO),
    N(SEC_GRP3, K_MEMORY_COLOUR, MIE, 624, 3, 4, 0, 7, P(sImageEnhancer.aRot[0]), 2, T_S8, C_NONE, NO, NO),
    N(SEC_GRP3, K_MEMORY_COLOUR, MIE, 624, 3, 4, 8, 15, P(sImageEnhancer.aRot[1]), 2, T_S8, C_NONE, NO, NO),
    N(SEC_GRP3, K_MEMORY_COLOUR, MIE, 636, 3, 4, 0, 9, P(sImageEnhancer.aGaussMinY[0]), 2, T_U16, C_U, "MIE_MC_GAUSS_PARAMS_0", "MIE_MC_GAUSS_MINY"),
    N(SEC_GRP3, K_MEMORY_COLOUR, MIE, 636, 3, 4, 16, 23, P(sImageEnhancer.aGaussScaleY[0]), 1, T_U8, C_NONE, "MIE_MC_GAUSS_PARAMS_0", NO),
    N(SEC_GRP3, K_MEMORY_COLOUR, MIE, 648, 3, 4, 0, 9, P(sImageEnhancer.aGaussCB[0]), 1, T_S8, C_NONE, NO, NO),
    N(SEC_GRP3, K_MEMORY_COLOUR, MIE, 648, 3, 4, 16, 25, P(sImageEnhancer.aGaussCR[0]), 1, T_S8, C_NONE, NO, NO),
    N(SEC_GRP3, K_MEMORY_COLOUR, MIE, 660, 3, 4, 0, 7, P(sImageEnhancer.aGaussRot[0]), 2, T_S8, C_NONE, NO, NO),
    N(SEC_GRP3, K_MEMORY_COLOUR, MIE, 660, 3, 4, 8, 15, P(sImageEnhancer.aGaussRot[1]), 2, T_S8, C_NONE, NO, NO),
    N(SEC_GRP3, K_MEMORY_COLOUR, MIE, 672, 3, 4, 0, 7, P(sImageEnhancer.aGaussKB[0]), 1, T_U8, C_NONE, NO, NO),
    N(SEC_GRP3, K_MEMORY_COLOUR, MIE, 672, 3, 4, 8, 15, P(sImageEnhancer.aGaussKR[0]), 1, T_U8, C_NONE, NO, NO),
    N(SEC_GRP3, K_MEMORY_COLOUR, MIE, 684, 6, 4, 0, 7, P(sImageEnhancer.aGaussScale[0]), 2, T_U8, C_NONE, NO, NO),
    N(SEC_GRP3, K_MEMORY_COLOUR, MIE, 684, 6, 4, 8, 15, P(sImageEnhancer.aGaussScale[1]), 2, T_U8, C_NONE, NO, NO),
    N(SEC_GRP3, K_MEMORY_COLOUR, MIE, 708, 6, 4, 0, 7, P(sImageEnhancer.aGaussGain[0]), 2, T_U8, C_NONE, NO, NO),
    N(SEC_GRP3, K_MEMORY_COLOUR, MIE, 708, 6, 4, 16, 23, P(sImageEnhancer.aGaussGain[1]), 2, T_U8, C_NONE, NO, NO),
    N(SEC_GRP3, K_TNM_ON, TNM, 732, 31, 4, 0, 11, P(sToneMapping.aCurve[0]), 4, T_U16, C_U, "TNM_GLOBAL_CURVE", "TNM_CURVE_POINT_0"),
    N(SEC_GRP3, K_TNM_ON, TNM, 732, 31, 4, 16, 27, P(sToneMapping.aCurve[1]), 4, T_U16, C_U, "TNM_GLOBAL_CURVE", "TNM_CURVE_POINT_1"),
    F(SEC_GRP3, K_TNM_ON, TNM, 856, 0, 11, P(sToneMapping.aCurve[62]), T_U16, C_U, "TNM_GLOBAL_CURVE", "TNM_CURVE_POINT_0"),
    F(SEC_GRP3, K_ALWAYS, TNM, 860, 0, 0, P(sToneMapping.bBypassTNM), T_U8, C_NONZERO, NO, NO),
    F(SEC_GRP3, K_TNM_ON, TNM, 864, 0, 10, P(sToneMapping.histFlattenMin), T_U16, C_U, "TNM_HIST_FLATTEN_0", "TNM_HIST_FLATTEN_MIN"),
    F(SEC_GRP3, K_TNM_ON, TNM, 864, 16, 26, P(sToneMapping.histFlattenThreshold[0]), T_U16, C_U, "TNM_HIST_FLATTEN_0", "TNM_HIST_FLATTEN_THRES"),
    F(SEC_GRP3, K_TNM_ON, TNM, 868, 0, 15, P(sToneMapping.histFlattenThreshold[1]), T_U16, C_NONE, NO, NO),
    F(SEC_GRP3, K_TNM_ON, TNM, 872, 0, 15, P(sToneMapping.histNormLastFactor), T_U16, C_NONE, NO, NO),
    F(SEC_GRP3, K_TNM_ON, TNM, 872, 16, 31, P(sToneMapping.histNormFactor), T_U16, C_NONE, NO, NO),
    F(SEC_GRP3, K_TNM_ON, TNM, 876, 0, 11, P(sToneMapping.chromaSaturationScale), T_U16, C_U, "TNM_CHR_0", "TNM_CHR_SAT_SCALE"),
    F(SEC_GRP3, K_TNM_ON, TNM, 876, 16, 31, P(sToneMapping.chromaConfigurationScale), T_U16, C_NONE, "TNM_CHR_0", NO),
    F(SEC_GRP3, K_TNM_ON, TNM, 880, 0, 15, P(sToneMapping.chromaIOScale), T_U16, C_NONE, NO, NO),
    F(SEC_GRP3, K_TNM_ON, TNM, 884, 0, 13, P(sToneMapping.localColWidth[0]), T_U16, C_U, "TNM_LOCAL_COL", "TNM_LOCAL_COL_WIDTH"),
    F(SEC_GRP3, K_TNM_ON, TNM, 884, 16, 31, P(sToneMapping.localColWidth[1]), T_U16, C_NONE, "TNM_LOCAL_COL", NO),
    F(SEC_GRP3, K_TNM_ON, TNM, 888, 0, 6, P(sToneMapping.columnsIdx), T_U16, C_U, "TNM_CTX_LOCAL_COL", "TNM_CTX_LOCAL_COL_IDX"),
    F(SEC_GRP3, K_TNM_ON, TNM, 888, 16, 20, P(sToneMapping.localColumns), T_U16, C_U, "TNM_CTX_LOCAL_COL", "TNM_CTX_LOCAL_COLS"),
    F(SEC_GRP3, K_TNM_ON, TNM, 892, 0, 9, P(sToneMapping.localWeights), T_U16, C_U, "TNM_WEIGHTS", "TNM_LOCAL_WEIGHT"),
    F(SEC_GRP3, K_TNM_ON, TNM, 892, 16, 31, P(sToneMapping.updateWeights), T_U16, C_NONE, "TNM_WEIGHTS", NO),
    F(SEC_GRP3, K_ALWAYS, TNM, 896, 0, 11, P(sToneMapping.inputLumaOffset), T_U16, C_U, "TNM_INPUT_LUMA", "TNM_INPUT_LUMA_OFFSET"),
    F(SEC_GRP3, K_ALWAYS, TNM, 896, 16, 31, P(sToneMapping.inputLumaScale), T_U16, C_NONE, "TNM_INPUT_LUMA", NO),
    F(SEC_GRP3, K_ALWAYS, TNM, 900, 0, 11, P(sToneMapping.outputLumaOffset), T_U16, C_U, "TNM_OUTPUT_LUMA", "TNM_OUTPUT_LUMA_OFFSET"),
    F(SEC_GRP3, K_ALWAYS, TNM, 900, 16, 31, P(sToneMapping.outputLumaScale), T_U16, C_NONE, "TNM_OUTPUT_LUMA", NO),

    /* CI_UPD_GRP_4: sharpening */
    F(SEC_GRP4, K_ALWAYS, SHA, 924, 0, 7, P(sSharpening.ui8Threshold), T_U8, C_NONE, "SHA_PARAMS_0", NO),
    F(SEC_GRP4, K_ALWAYS, SHA, 924, 8, 15, P(sSharpening.ui8Strength), T_U8, C_NONE, "SHA_PARAMS_0", NO),
    F(SEC_GRP4, K_ALWAYS, SHA, 924, 16, 21, P(sSharpening.ui8Detail), T_U8, C_U, "SHA_PARAMS_0", "SHA_DETAIL"),
    F(SEC_GRP4, K_ALWAYS, SHA, 924, 22, 22, P(sSharpening.bDenoiseBypass), T_U8, C_U, "SHA_PARAMS_0", "SHA_DENOISE_BYPASS"),
    F(SEC_GRP4, K_ALWAYS, SHA, 928, 0, 5, P(sSharpening.aGainWeight[0]), T_U8, C_U, "SHA_PARAMS_1", "SHA_GWEIGHT_0"),
    F(SEC_GRP4, K_ALWAYS, SHA, 928, 6, 11, P(sSharpening.aGainWeight[1]), T_U8, C_U, "SHA_PARAMS_1", "SHA_GWEIGHT_1"),
    F(SEC_GRP4, K_ALWAYS, SHA, 928, 12, 17, P(sSharpening.aGainWeight[2]), T_U8, C_U, "SHA_PARAMS_1", "SHA_GWEIGHT_2"),
    F(SEC_GRP4, K_ALWAYS, SHA, 932, 0, 7, P(sSharpening.ui8ELWScale), T_U8, C_NONE, NO, NO),
    F(SEC_GRP4, K_ALWAYS, SHA, 932, 8, 14, P(sSharpening.i8ELWOffset), T_S8, C_NONE, NO, NO),
    F(SEC_GRP4, K_SHA_DENOISE, SHA, 936, 0, 7, P(sSharpening.aDNSimil[0]), T_U8, C_NONE, NO, NO),
    F(SEC_GRP4, K_SHA_DENOISE, SHA, 936, 8, 15, P(sSharpening.aDNSimil[1]), T_U8, C_NONE, NO, NO),
    F(SEC_GRP4, K_SHA_DENOISE, SHA, 936, 16, 23, P(sSharpening.aDNSimil[2]), T_U8, C_NONE, NO, NO),
    F(SEC_GRP4, K_SHA_DENOISE, SHA, 936, 24, 31, P(sSharpening.aDNSimil[3]), T_U8, C_NONE, NO, NO),
    F(SEC_GRP4, K_SHA_DENOISE, SHA, 940, 0, 7, P(sSharpening.aDNSimil[4]), T_U8, C_NONE, NO, NO),
    F(SEC_GRP4, K_SHA_DENOISE, SHA, 940, 8, 15, P(sSharpening.aDNSimil[5]), T_U8, C_NONE, NO, NO),
    F(SEC_GRP4, K_SHA_DENOISE, SHA, 940, 16, 23, P(sSharpening.aDNSimil[6]), T_U8, C_NONE, NO, NO),
    F(SEC_GRP4, K_SHA_DENOISE, SHA, 944, 0, 7, P(sSharpening.aDNAvoid[0]), T_U8, C_NONE, NO, NO),
    F(SEC_GRP4, K_SHA_DENOISE, SHA, 944, 8, 15, P(sSharpening.aDNAvoid[1]), T_U8, C_NONE, NO, NO),
    F(SEC_GRP4, K_SHA_DENOISE, SHA, 944, 16, 23, P(sSharpening.aDNAvoid[2]), T_U8, C_NONE, NO, NO),
    F(SEC_GRP4, K_SHA_DENOISE, SHA, 944, 24, 31, P(sSharpening.aDNAvoid[3]), T_U8, C_NONE, NO, NO),
    F(SEC_GRP4, K_SHA_DENOISE, SHA, 948, 0, 7, P(sSharpening.aDNAvoid[4]), T_U8, C_NONE, NO, NO),
    F(SEC_GRP4, K_SHA_DENOISE, SHA, 948, 8, 15, P(sSharpening.aDNAvoid[5]), T_U8, C_NONE, NO, NO),
    F(SEC_GRP4, K_SHA_DENOISE, SHA, 948, 16, 23, P(sSharpening.aDNAvoid[6]), T_U8, C_NONE, NO, NO),

    /* Encoder-scaler registers (sources in the scaler record) */
    F(SEC_ESC, K_ALWAYS, ESC, 952, 0, 31, S(aPitch[1]), T_U32, C_NONE, NO, NO),
    F(SEC_ESC, K_ALWAYS, ESC, 956, 0, 14, S(aOutputSize[1]), T_U16, C_U, "ENC_SCAL_V_SETUP", "ENC_SCAL_OUTPUT_ROWS"),
    F(SEC_ESC, K_ALWAYS, ESC, 956, 16, 30, S(aOffset[1]), T_U16, C_U, "ENC_SCAL_V_SETUP", "ENC_SCAL_V_OFFSET"),
    F(SEC_ESC, K_ALWAYS, ESC, 956, 31, 31, S(bOutput422), T_U8, C_NONZERO, NO, NO),
    N(SEC_ESC, K_TAPS, ESC, 968, 4, 8, 0, 4, S(VLuma[0]), 8, T_S8, C_S, "ENC_SCAL_V_LUMA_TAPS_0_TO_3", "ENC_SCAL_V_LUMA_TAP_0"),
    N(SEC_ESC, K_TAPS, ESC, 968, 4, 8, 8, 12, S(VLuma[1]), 8, T_S8, C_S, "ENC_SCAL_V_LUMA_TAPS_0_TO_3", "ENC_SCAL_V_LUMA_TAP_1"),
    N(SEC_ESC, K_TAPS, ESC, 968, 4, 8, 16, 21, S(VLuma[2]), 8, T_S8, C_S, "ENC_SCAL_V_LUMA_TAPS_0_TO_3", "ENC_SCAL_V_LUMA_TAP_2"),
    N(SEC_ESC, K_TAPS, ESC, 968, 4, 8, 24, 30, S(VLuma[3]), 8, T_S8, C_NONE, "ENC_SCAL_V_LUMA_TAPS_0_TO_3", NO),
    N(SEC_ESC, K_TAPS, ESC, 972, 4, 8, 0, 6, S(VLuma[4]), 8, T_S8, C_NONE, "ENC_SCAL_V_LUMA_TAPS_4_TO_7", NO),
    N(SEC_ESC, K_TAPS, ESC, 972, 4, 8, 8, 13, S(VLuma[5]), 8, T_S8, C_S, "ENC_SCAL_V_LUMA_TAPS_4_TO_7", "ENC_SCAL_V_LUMA_TAP_5"),
    N(SEC_ESC, K_TAPS, ESC, 972, 4, 8, 16, 20, S(VLuma[6]), 8, T_S8, C_S, "ENC_SCAL_V_LUMA_TAPS_4_TO_7", "ENC_SCAL_V_LUMA_TAP_6"),
    N(SEC_ESC, K_TAPS, ESC, 972, 4, 8, 24, 28, S(VLuma[7]), 8, T_S8, C_S, "ENC_SCAL_V_LUMA_TAPS_4_TO_7", "ENC_SCAL_V_LUMA_TAP_7"),
    N(SEC_ESC, K_TAPS, ESC, 1000, 4, 4, 0, 5, S(VChroma[0]), 4, T_S8, C_S, "ENC_SCAL_V_CHROMA_TAPS_0_TO_3", "ENC_SCAL_V_CHROMA_TAP_0"),
    N(SEC_ESC, K_TAPS, ESC, 1000, 4, 4, 8, 14, S(VChroma[1]), 4, T_S8, C_NONE, "ENC_SCAL_V_CHROMA_TAPS_0_TO_3", NO),
    N(SEC_ESC, K_TAPS, ESC, 1000, 4, 4, 16, 22, S(VChroma[2]), 4, T_S8, C_NONE, "ENC_SCAL_V_CHROMA_TAPS_0_TO_3", NO),
    N(SEC_ESC, K_TAPS, ESC, 1000, 4, 4, 24, 29, S(VChroma[3]), 4, T_S8, C_S, "ENC_SCAL_V_CHROMA_TAPS_0_TO_3", "ENC_SCAL_V_CHROMA_TAP_3"),
    N(SEC_ESC, K_TAPS, ESC, 1016, 4, 16, 0, 3, S(HLuma[0]), 16, T_S8, C_S, "ENC_SCAL_H_LUMA_TAPS_0_TO_3", "ENC_SCAL_H_LUMA_TAP_0"),
    N(SEC_ESC, K_TAPS, ESC, 1016, 4, 16, 8, 11, S(HLuma[1]), 16, T_S8, C_S, "ENC_SCAL_H_LUMA_TAPS_0_TO_3", "ENC_SCAL_H_LUMA_TAP_1"),
    N(SEC_ESC, K_TAPS, ESC, 1016, 4, 16, 16, 19, S(HLuma[2]), 16, T_S8, C_S, "ENC_SCAL_H_LUMA_TAPS_0_TO_3", "ENC_SCAL_H_LUMA_TAP_2"),
    N(SEC_ESC, K_TAPS, ESC, 1016, 4, 16, 24, 27, S(HLuma[3]), 16, T_S8, C_S, "ENC_SCAL_H_LUMA_TAPS_0_TO_3", "ENC_SCAL_H_LUMA_TAP_3"),
    N(SEC_ESC, K_TAPS, ESC, 1020, 4, 16, 0, 4, S(HLuma[4]), 16, T_S8, C_S, "ENC_SCAL_H_LUMA_TAPS_4_TO_7", "ENC_SCAL_H_LUMA_TAP_4"),
    N(SEC_ESC, K_TAPS, ESC, 1020, 4, 16, 8, 12, S(HLuma[5]), 16, T_S8, C_S, "ENC_SCAL_H_LUMA_TAPS_4_TO_7", "ENC_SCAL_H_LUMA_TAP_5"),
    N(SEC_ESC, K_TAPS, ESC, 1020, 4, 16, 16, 21, S(HLuma[6]), 16, T_S8, C_S, "ENC_SCAL_H_LUMA_TAPS_4_TO_7", "ENC_SCAL_H_LUMA_TAP_6"),
    N(SEC_ESC, K_TAPS, ESC, 1020, 4, 16, 24, 30, S(HLuma[7]), 16, T_S8, C_NONE, "ENC_SCAL_H_LUMA_TAPS_4_TO_7", NO),
    N(SEC_ESC, K_TAPS, ESC, 1024, 4, 16, 0, 6, S(HLuma[8]), 16, T_S8, C_NONE, "ENC_SCAL_H_LUMA_TAPS_8_TO_11", NO),
    N(SEC_ESC, K_TAPS, ESC, 1024, 4, 16, 8, 13, S(HLuma[9]), 16, T_S8, C_S, "ENC_SCAL_H_LUMA_TAPS_8_TO_11", "ENC_SCAL_H_LUMA_TAP_9"),
    N(SEC_ESC, K_TAPS, ESC, 1024, 4, 16, 16, 20, S(HLuma[10]), 16, T_S8, C_S, "ENC_SCAL_H_LUMA_TAPS_8_TO_11", "ENC_SCAL_H_LUMA_TAP_10"),
    N(SEC_ESC, K_TAPS, ESC, 1024, 4, 16, 24, 28, S(HLuma[11]), 16, T_S8, C_S, "ENC_SCAL_H_LUMA_TAPS_8_TO_11", "ENC_SCAL_H_LUMA_TAP_11"),
    N(SEC_ESC, K_TAPS, ESC, 1028, 4, 16, 0, 3, S(HLuma[12]), 16, T_S8, C_S, "ENC_SCAL_H_LUMA_TAPS_12_TO_15", "ENC_SCAL_H_LUMA_TAP_12"),
    N(SEC_ESC, K_TAPS, ESC, 1028, 4, 16, 8, 11, S(HLuma[13]), 16, T_S8, C_S, "ENC_SCAL_H_LUMA_TAPS_12_TO_15", "ENC_SCAL_H_LUMA_TAP_13"),
    N(SEC_ESC, K_TAPS, ESC, 1028, 4, 16, 16, 19, S(HLuma[14]), 16, T_S8, C_S, "ENC_SCAL_H_LUMA_TAPS_12_TO_15", "ENC_SCAL_H_LUMA_TAP_14"),
    N(SEC_ESC, K_TAPS, ESC, 1028, 4, 16, 24, 27, S(HLuma[15]), 16, T_S8, C_S, "ENC_SCAL_H_LUMA_TAPS_12_TO_15", "ENC_SCAL_H_LUMA_TAP_15"),
    N(SEC_ESC, K_TAPS, ESC, 1080, 4, 8, 0, 4, S(HChroma[0]), 8, T_S8, C_S, "ENC_SCAL_H_CHROMA_TAPS_0_TO_3", "ENC_SCAL_H_CHROMA_TAP_0"),
    N(SEC_ESC, K_TAPS, ESC, 1080, 4, 8, 8, 12, S(HChroma[1]), 8, T_S8, C_S, "ENC_SCAL_H_CHROMA_TAPS_0_TO_3", "ENC_SCAL_H_CHROMA_TAP_1"),
    N(SEC_ESC, K_TAPS, ESC, 1080, 4, 8, 16, 21, S(HChroma[2]), 8, T_S8, C_S, "ENC_SCAL_H_CHROMA_TAPS_0_TO_3", "ENC_SCAL_H_CHROMA_TAP_2"),
    N(SEC_ESC, K_TAPS, ESC, 1080, 4, 8, 24, 30, S(HChroma[3]), 8, T_S8, C_NONE, "ENC_SCAL_H_CHROMA_TAPS_0_TO_3", NO),
    N(SEC_ESC, K_TAPS, ESC, 1084, 4, 8, 0, 6, S(HChroma[4]), 8, T_S8, C_NONE, "ENC_SCAL_H_CHROMA_TAPS_4_TO_7", NO),
    N(SEC_ESC, K_TAPS, ESC, 1084, 4, 8, 8, 13, S(HChroma[5]), 8, T_S8, C_S, "ENC_SCAL_H_CHROMA_TAPS_4_TO_7", "ENC_SCAL_H_CHROMA_TAP_5"),
    N(SEC_ESC, K_TAPS, ESC, 1084, 4, 8, 16, 20, S(HChroma[6]), 8, T_S8, C_S, "ENC_SCAL_H_CHROMA_TAPS_4_TO_7", "ENC_SCAL_H_CHROMA_TAP_6"),
    N(SEC_ESC, K_TAPS, ESC, 1084, 4, 8, 24, 28, S(HChroma[7]), 8, T_S8, C_S, "ENC_SCAL_H_CHROMA_TAPS_4_TO_7", "ENC_SCAL_H_CHROMA_TAP_7"),
    F(SEC_ESC, K_ALWAYS, ESC, 1112, 0, 31, S(aPitch[0]), T_U32, C_NONE, NO, NO),
    F(SEC_ESC, K_ALWAYS, ESC, 1116, 1, 13, S(aOutputSize[0]), T_U16, C_U, "ENC_SCAL_H_SETUP", "ENC_SCAL_OUTPUT_COLUMNS"),
    F(SEC_ESC, K_ALWAYS, ESC, 1116, 16, 29, S(aOffset[0]), T_U16, C_U, "ENC_SCAL_H_SETUP", "ENC_SCAL_H_OFFSET"),
    F(SEC_ESC, K_ALWAYS, ESC, 1116, 30, 30, S(bChromaInter), T_U8, C_U, "ENC_SCAL_H_SETUP", "ENC_SCAL_CHROMA_MODE"),
    F(SEC_ESC, K_ALWAYS, ESC, 1116, 31, 31, S(bBypassScaler), T_U8, C_U, "ENC_SCAL_H_SETUP", "ENC_SCAL_BYPASS"),
    F(SEC_ESC, K_TAPS, ESC, 1120, 0, 31, 0, T_ZERO, C_NONE, NO, NO),

    /* Display-scaler registers (sources in the scaler record) */
    F(SEC_DSC, K_ALWAYS, DSC, 960, 0, 31, S(aPitch[1]), T_U32, C_NONE, NO, NO),
    F(SEC_DSC, K_ALWAYS, DSC, 964, 0, 14, S(aOutputSize[1]), T_U16, C_U, "DISP_SCAL_V_SETUP", "DISP_SCAL_OUTPUT_ROWS"),
    F(SEC_DSC, K_ALWAYS, DSC, 964, 16, 30, S(aOffset[1]), T_U16, C_U, "DISP_SCAL_V_SETUP", "DISP_SCAL_V_OFFSET"),
    N(SEC_DSC, K_TAPS, DSC, 1132, 4, 4, 0, 5, S(VLuma[0]), 4, T_S8, C_S, "DISP_SCAL_V_LUMA_TAPS_0_TO_3", "DISP_SCAL_V_LUMA_TAP_0"),
    N(SEC_DSC, K_TAPS, DSC, 1132, 4, 4, 8, 14, S(VLuma[1]), 4, T_S8, C_NONE, "DISP_SCAL_V_LUMA_TAPS_0_TO_3", NO),
    N(SEC_DSC, K_TAPS, DSC, 1132, 4, 4, 16, 22, S(VLuma[2]), 4, T_S8, C_NONE, "DISP_SCAL_V_LUMA_TAPS_0_TO_3", NO),
    N(SEC_DSC, K_TAPS, DSC, 1132, 4, 4, 24, 29, S(VLuma[3]), 4, T_S8, C_S, "DISP_SCAL_V_LUMA_TAPS_0_TO_3", "DISP_SCAL_V_LUMA_TAP_3"),
    N(SEC_DSC, K_TAPS, DSC, 1148, 4, 4, 0, 6, S(VChroma[0]), 2, T_S8, C_NONE, NO, NO),
    N(SEC_DSC, K_TAPS, DSC, 1148, 4, 4, 8, 14, S(VChroma[1]), 2, T_S8, C_NONE, NO, NO),
    N(SEC_DSC, K_TAPS, DSC, 1164, 4, 8, 0, 4, S(HLuma[0]), 8, T_S8, C_S, "DISP_SCAL_H_LUMA_TAPS_0_TO_3", "DISP_SCAL_H_LUMA_TAP_0"),
    N(SEC_DSC, K_TAPS, DSC, 1164, 4, 8, 8, 12, S(HLuma[1]), 8, T_S8, C_S, "DISP_SCAL_H_LUMA_TAPS_0_TO_3", "DISP_SCAL_H_LUMA_TAP_1"),
    N(SEC_DSC, K_TAPS, DSC, 1164, 4, 8, 16, 21, S(HLuma[2]), 8, T_S8, C_S, "DISP_SCAL_H_LUMA_TAPS_0_TO_3", "DISP_SCAL_H_LUMA_TAP_2"),
    N(SEC_DSC, K_TAPS, DSC, 1164, 4, 8, 24, 30, S(HLuma[3]), 8, T_S8, C_NONE, "DISP_SCAL_H_LUMA_TAPS_0_TO_3", NO),
    N(SEC_DSC, K_TAPS, DSC, 1168, 4, 8, 0, 6, S(HLuma[4]), 8, T_S8, C_NONE, "DISP_SCAL_H_LUMA_TAPS_4_TO_7", NO),
    N(SEC_DSC, K_TAPS, DSC, 1168, 4, 8, 8, 13, S(HLuma[5]), 8, T_S8, C_S, "DISP_SCAL_H_LUMA_TAPS_4_TO_7", "DISP_SCAL_H_LUMA_TAP_5"),
    N(SEC_DSC, K_TAPS, DSC, 1168, 4, 8, 16, 20, S(HLuma[6]), 8, T_S8, C_S, "DISP_SCAL_H_LUMA_TAPS_4_TO_7", "DISP_SCAL_H_LUMA_TAP_6"),
    N(SEC_DSC, K_TAPS, DSC, 1168, 4, 8, 24, 28, S(HLuma[7]), 8, T_S8, C_S, "DISP_SCAL_H_LUMA_TAPS_4_TO_7", "DISP_SCAL_H_LUMA_TAP_7"),
    N(SEC_DSC, K_TAPS, DSC, 1196, 4, 4, 0, 5, S(HChroma[0]), 4, T_S8, C_S, "DISP_SCAL_H_CHROMA_TAPS_0_TO_3", "DISP_SCAL_H_CHROMA_TAP_0"),
    N(SEC_DSC, K_TAPS, DSC, 1196, 4, 4, 8, 14, S(HChroma[1]), 4, T_S8, C_NONE, "DISP_SCAL_H_CHROMA_TAPS_0_TO_3", NO),
    N(SEC_DSC, K_TAPS, DSC, 1196, 4, 4, 16, 22, S(HChroma[2]), 4, T_S8, C_NONE, "DISP_SCAL_H_CHROMA_TAPS_0_TO_3", NO),
    N(SEC_DSC, K_TAPS, DSC, 1196, 4, 4, 24, 29, S(HChroma[3]), 4, T_S8, C_S, "DISP_SCAL_H_CHROMA_TAPS_0_TO_3", "DISP_SCAL_H_CHROMA_TAP_3"),
    F(SEC_DSC, K_ALWAYS, DSC, 1212, 0, 31, S(aPitch[0]), T_U32, C_NONE, NO, NO),
    F(SEC_DSC, K_ALWAYS, DSC, 1216, 1, 13, S(aOutputSize[0]), T_U16, C_U, "DISP_SCAL_H_SETUP", "DISP_SCAL_OUTPUT_COLUMNS"),
    F(SEC_DSC, K_ALWAYS, DSC, 1216, 16, 29, S(aOffset[0]), T_U16, C_U, "DISP_SCAL_H_SETUP", "DISP_SCAL_H_OFFSET"),
    F(SEC_DSC, K_ALWAYS, DSC, 1216, 31, 31, S(bBypassScaler), T_U8, C_U, "DISP_SCAL_H_SETUP", "DISP_SCAL_BYPASS"),

    /* CI_UPD_GRP_6 after its scaler: YCbCr to RGB, display gamut mapper */
    N(SEC_GRP6, K_ALWAYS, Y2R, 1220, 3, 8, 0, 11, P(sYCCToRGB.aCoeff[0][0]), 6, T_S16, C_S, "YCC_TO_RGB_MATRIX_COEFFS", "YCC_TO_RGB_COEFF_COL_0"),
    N(SEC_GRP6, K_ALWAYS, Y2R, 1220, 3, 8, 16, 27, P(sYCCToRGB.aCoeff[0][1]), 6, T_S16, C_S, "YCC_TO_RGB_MATRIX_COEFFS", "YCC_TO_RGB_COEFF_COL_1"),
    N(SEC_GRP6, K_ALWAYS, Y2R, 1224, 3, 8, 0, 11, P(sYCCToRGB.aCoeff[0][2]), 6, T_S16, C_S, "YCC_TO_RGB_MATRIX_COEFF_OFFSET", "YCC_TO_RGB_COEFF_COL_2"),
    N(SEC_GRP6, K_ALWAYS, Y2R, 1224, 3, 8, 16, 26, P(sYCCToRGB.aOffset[0]), 2, T_S16, C_S, "YCC_TO_RGB_MATRIX_COEFF_OFFSET", "YCC_TO_RGB_OFFSET"),
    F(SEC_GRP6, K_ALWAYS, DGM, 1244, 0, 11, P(sDisplayGamutMapper.i16ClipMin), T_S16, C_S, "DGM_CLIP_IN", "DGM_CLIP_MIN"),
    F(SEC_GRP6, K_ALWAYS, DGM, 1244, 16, 27, P(sDisplayGamutMapper.ui16ClipMax), T_U16, C_U, "DGM_CLIP_IN", "DGM_CLIP_MAX"),
    F(SEC_GRP6, K_ALWAYS, DGM, 1248, 0, 11, P(sDisplayGamutMapper.ui16SrcNorm), T_U16, C_U, "DGM_CORE_IN_OUT", "DGM_SRC_NORM"),
    F(SEC_GRP6, K_ALWAYS, DGM, 1252, 0, 11, P(sDisplayGamutMapper.aSlope[0]), T_U16, C_U, "DGM_SLOPE_0_1", "DGM_SLOPE_0"),
    F(SEC_GRP6, K_ALWAYS, DGM, 1252, 16, 27, P(sDisplayGamutMapper.aSlope[1]), T_U16, C_U, "DGM_SLOPE_0_1", "DGM_SLOPE_1"),
    F(SEC_GRP6, K_ALWAYS, DGM, 1256, 0, 11, P(sDisplayGamutMapper.aSlope[2]), T_U16, C_U, "DGM_SLOPE_2_R", "DGM_SLOPE_2"),
    F(SEC_GRP6, K_ALWAYS, DGM, 1260, 0, 7, P(sDisplayGamutMapper.aCoeff[0]), T_S16, C_S, "DGM_COEFFS_0_3", "DGM_COEFF_0"),
    F(SEC_GRP6, K_ALWAYS, DGM, 1260, 8, 15, P(sDisplayGamutMapper.aCoeff[1]), T_S16, C_S, "DGM_COEFFS_0_3", "DGM_COEFF_1"),
    F(SEC_GRP6, K_ALWAYS, DGM, 1260, 16, 23, P(sDisplayGamutMapper.aCoeff[2]), T_S16, C_S, "DGM_COEFFS_0_3", "DGM_COEFF_2"),
    F(SEC_GRP6, K_ALWAYS, DGM, 1260, 24, 31, P(sDisplayGamutMapper.aCoeff[3]), T_S16, C_S, "DGM_COEFFS_0_3", "DGM_COEFF_3"),
    F(SEC_GRP6, K_ALWAYS, DGM, 1264, 0, 7, P(sDisplayGamutMapper.aCoeff[4]), T_S16, C_S, "DGM_COEFFS_4_5", "DGM_COEFF_4"),
    F(SEC_GRP6, K_ALWAYS, DGM, 1264, 8, 15, P(sDisplayGamutMapper.aCoeff[5]), T_S16, C_S, "DGM_COEFFS_4_5", "DGM_COEFF_5"),

    /* Statistics, written on every call: exposure, focus, white balance */
    F(SEC_EXS_FOS_WBS, K_ALWAYS, EXS, 0, 0, 15, P(stats.sExposureStats.ui16Left), T_U16, C_NONE, NO, NO),
    F(SEC_EXS_FOS_WBS, K_ALWAYS, EXS, 0, 16, 31, P(stats.sExposureStats.ui16Top), T_U16, C_NONE, NO, NO),
    F(SEC_EXS_FOS_WBS, K_ALWAYS, EXS, 4, 0, 13, P(stats.sExposureStats.ui16Width), T_U16, C_U, "EXS_GRID_TILE", "EXS_GRID_TILE_WIDTH"),
    F(SEC_EXS_FOS_WBS, K_ALWAYS, EXS, 4, 16, 29, P(stats.sExposureStats.ui16Height), T_U16, C_U, "EXS_GRID_TILE", "EXS_GRID_TILE_HEIGHT"),
    F(SEC_EXS_FOS_WBS, K_ALWAYS, EXS, 8, 0, 11, P(stats.sExposureStats.ui16PixelMax), T_U16, C_U, "EXS_PIXEL_MAX", "EXS_PIXEL_MAX"),
    F(SEC_EXS_FOS_WBS, K_ALWAYS, FOS, 228, 0, 15, P(stats.sFocusStats.ui16Left), T_U16, C_NONE, NO, NO),
    F(SEC_EXS_FOS_WBS, K_ALWAYS, FOS, 228, 16, 31, P(stats.sFocusStats.ui16Top), T_U16, C_NONE, NO, NO),
    F(SEC_EXS_FOS_WBS, K_ALWAYS, FOS, 232, 0, 13, P(stats.sFocusStats.ui16Width), T_U16, C_U, "FOS_GRID_TILE", "FOS_GRID_TILE_WIDTH"),
    F(SEC_EXS_FOS_WBS, K_ALWAYS, FOS, 232, 16, 29, P(stats.sFocusStats.ui16Height), T_U16, C_U, "FOS_GRID_TILE", "FOS_GRID_TILE_HEIGHT"),
    F(SEC_EXS_FOS_WBS, K_ALWAYS, FOS, 236, 1, 15, P(stats.sFocusStats.ui16ROILeft), T_U16, C_U, "FOS_ROI_COORDS_START", "FOS_ROI_START_COL"),
    F(SEC_EXS_FOS_WBS, K_ALWAYS, FOS, 236, 16, 30, P(stats.sFocusStats.ui16ROITop), T_U16, C_U, "FOS_ROI_COORDS_START", "FOS_ROI_START_ROW"),
    F(SEC_EXS_FOS_WBS, K_ALWAYS, FOS, 240, 0, 14, P(stats.sFocusStats.ui16ROIRight), T_U16, C_U, "FOS_ROI_COORDS_END", "FOS_ROI_END_COL"),
    F(SEC_EXS_FOS_WBS, K_ALWAYS, FOS, 240, 16, 30, P(stats.sFocusStats.ui16ROIBottom), T_U16, C_U, "FOS_ROI_COORDS_END", "FOS_ROI_END_ROW"),
    N(SEC_EXS_FOS_WBS, K_ALWAYS, WBS, 460, 2, 4, 0, 14, P(stats.sWhiteBalanceStats.aRoiLeft[0]), 2, T_U16, C_U, "WBS_ROI_START_COORDS", "WBS_ROI_COL_START"),
    N(SEC_EXS_FOS_WBS, K_ALWAYS, WBS, 460, 2, 4, 16, 30, P(stats.sWhiteBalanceStats.aRoiTop[0]), 2, T_U16, C_U, "WBS_ROI_START_COORDS", "WBS_ROI_ROW_START"),
    N(SEC_EXS_FOS_WBS, K_ALWAYS, WBS, 468, 2, 4, 0, 14, P(stats.sWhiteBalanceStats.aRoiRight[0]), 2, T_U16, C_U, "WBS_ROI_END_COORDS", "WBS_ROI_COL_END"),
    N(SEC_EXS_FOS_WBS, K_ALWAYS, WBS, 468, 2, 4, 16, 30, P(stats.sWhiteBalanceStats.aRoiBottom[0]), 2, T_U16, C_U, "WBS_ROI_END_COORDS", "WBS_ROI_ROW_END"),
    F(SEC_EXS_FOS_WBS, K_ALWAYS, WBS, 476, 0, 0, P(stats.sWhiteBalanceStats.ui8ActiveROI), T_U8, C_U, "WBS_MISC", "WBS_ROI_ACT"),
    F(SEC_EXS_FOS_WBS, K_ALWAYS, WBS, 476, 4, 16, P(stats.sWhiteBalanceStats.ui16RGBOffset), T_S16, C_S, "WBS_MISC", "WBS_RGB_OFFSET"),
    F(SEC_EXS_FOS_WBS, K_ALWAYS, WBS, 476, 18, 30, P(stats.sWhiteBalanceStats.ui16YOffset), T_S16, C_S, "WBS_MISC", "WBS_Y_OFFSET"),
    N(SEC_EXS_FOS_WBS, K_ALWAYS, WBS, 480, 2, 4, 0, 11, P(stats.sWhiteBalanceStats.aRMax[0]), 2, T_U16, C_U, "WBS_RGBY_TH_0", "WBS_RMAX_TH"),
    N(SEC_EXS_FOS_WBS, K_ALWAYS, WBS, 480, 2, 4, 12, 23, P(stats.sWhiteBalanceStats.aGMax[0]), 2, T_U16, C_U, "WBS_RGBY_TH_0", "WBS_GMAX_TH"),
    N(SEC_EXS_FOS_WBS, K_ALWAYS, WBS, 488, 2, 4, 0, 11, P(stats.sWhiteBalanceStats.aBMax[0]), 2, T_U16, C_U, "WBS_RGBY_TH_1", "WBS_BMAX_TH"),
    N(SEC_EXS_FOS_WBS, K_ALWAYS, WBS, 488, 2, 4, 12, 23, P(stats.sWhiteBalanceStats.aYMax[0]), 2, T_U16, C_U, "WBS_RGBY_TH_1", "WBS_YHLW_TH"),

    /* Auto-white-balance statistics (sources in the AWS record) */
    F(SEC_AWS, K_ALWAYS, AWS, 156, 0, 15, A(ui16GridStartColumn), T_U16, C_NONE, NO, NO),
    F(SEC_AWS, K_ALWAYS, AWS, 156, 16, 31, A(ui16GridStartRow), T_U16, C_NONE, NO, NO),
    F(SEC_AWS, K_ALWAYS, AWS, 160, 0, 11, A(ui16GridTileWidth), T_U16, C_U, "AWS_GRID_TILE", "AWS_GRID_TILE_CFA_WIDTH_MIN1"),
    F(SEC_AWS, K_ALWAYS, AWS, 160, 16, 27, A(ui16GridTileHeight), T_U16, C_U, "AWS_GRID_TILE", "AWS_GRID_TILE_CFA_HEIGHT_MIN1"),
    /* S8.5 values kept in 16-bit fields: checked as signed, so a gain below 1 is not reported */
    F(SEC_AWS, K_ALWAYS, AWS, 164, 0, 12, A(ui16Log2_R_Qeff), T_S16, C_S, "AWS_LOG2_QEFF", "AWS_LOG2_R_QEFF"),
    F(SEC_AWS, K_ALWAYS, AWS, 164, 16, 28, A(ui16Log2_B_Qeff), T_S16, C_S, "AWS_LOG2_QEFF", "AWS_LOG2_B_QEFF"),
    F(SEC_AWS, K_ALWAYS, AWS, 168, 0, 15, A(ui16RedDarkThresh), T_U16, C_NONE, NO, NO),
    F(SEC_AWS, K_ALWAYS, AWS, 168, 16, 31, A(ui16GreenDarkThresh), T_U16, C_NONE, NO, NO),
    F(SEC_AWS, K_ALWAYS, AWS, 172, 0, 15, A(ui16BlueDarkThresh), T_U16, C_NONE, NO, NO),
    F(SEC_AWS, K_ALWAYS, AWS, 172, 16, 31, A(ui16RedClipThresh), T_U16, C_NONE, NO, NO),
    F(SEC_AWS, K_ALWAYS, AWS, 176, 0, 15, A(ui16GreenClipThresh), T_U16, C_NONE, NO, NO),
    F(SEC_AWS, K_ALWAYS, AWS, 176, 16, 31, A(ui16BlueClipThresh), T_U16, C_NONE, NO, NO),
    F(SEC_AWS, K_ALWAYS, AWS, 180, 0, 11, A(ui16BbDist), T_U16, C_U, "AWS_BB_DIST", "AWS_BB_DIST"),
    F(SEC_AWS, K_ALWAYS, AWS, 184, 0, 0, A(bDebugBitmap), T_U8, C_NONZERO, NO, NO),

    /* Statistics, written on every call: histogram, flicker */
    F(SEC_HIS_FLD, K_ALWAYS, HIS, 520, 0, 9, P(stats.sHistStats.ui16InputOffset), T_U16, C_U, "HIS_INPUT_RANGE", "HIS_INPUT_OFFSET"),
    F(SEC_HIS_FLD, K_ALWAYS, HIS, 520, 16, 31, P(stats.sHistStats.ui16InputScale), T_U16, C_NONE, "HIS_INPUT_RANGE", NO),
    F(SEC_HIS_FLD, K_ALWAYS, HIS, 524, 0, 13, P(stats.sHistStats.ui16Left), T_U16, C_U, "HIS_REGION_GRID_START_COORDS", "HIS_REGION_GRID_COL_START"),
    F(SEC_HIS_FLD, K_ALWAYS, HIS, 524, 16, 29, P(stats.sHistStats.ui16Top), T_U16, C_U, "HIS_REGION_GRID_START_COORDS", "HIS_REGION_GRID_ROW_START"),
    F(SEC_HIS_FLD, K_ALWAYS, HIS, 528, 0, 13, P(stats.sHistStats.ui16Width), T_U16, C_U, "HIS_REGION_GRID_TILE", "HIS_REGION_GRID_TILE_WIDTH"),
    F(SEC_HIS_FLD, K_ALWAYS, HIS, 528, 16, 29, P(stats.sHistStats.ui16Height), T_U16, C_U, "HIS_REGION_GRID_TILE", "HIS_REGION_GRID_TILE_HEIGHT"),
    F(SEC_HIS_FLD, K_ALWAYS, FLD, 904, 0, 14, P(stats.sFlickerStats.ui16FracStep50), T_U16, C_U, "FLD_FRAC_STEP", "FLD_FRAC_STEP_50"),
    F(SEC_HIS_FLD, K_ALWAYS, FLD, 904, 16, 30, P(stats.sFlickerStats.ui16FracStep60), T_U16, C_U, "FLD_FRAC_STEP", "FLD_FRAC_STEP_60"),
    F(SEC_HIS_FLD, K_ALWAYS, FLD, 908, 0, 14, P(stats.sFlickerStats.ui16CoefDiff), T_U16, C_U, "FLD_TH", "FLD_COEF_DIFF_TH"),
    F(SEC_HIS_FLD, K_ALWAYS, FLD, 908, 16, 30, P(stats.sFlickerStats.ui16NFThreshold), T_U16, C_U, "FLD_TH", "FLD_NF_TH"),
    F(SEC_HIS_FLD, K_ALWAYS, FLD, 912, 0, 19, P(stats.sFlickerStats.ui32SceneChange), T_U32_AS_S32, C_S, "FLD_SCENE_CHANGE_TH", "FLD_SCENE_CHANGE_TH"),
    F(SEC_HIS_FLD, K_ALWAYS, FLD, 916, 0, 5, P(stats.sFlickerStats.ui8RShift), T_U8, C_U, "FLD_DFT", "FLD_RSHIFT"),
    F(SEC_HIS_FLD, K_ALWAYS, FLD, 916, 6, 11, P(stats.sFlickerStats.ui8MinPN), T_U8, C_U, "FLD_DFT", "FLD_MIN_PN"),
    F(SEC_HIS_FLD, K_ALWAYS, FLD, 916, 12, 17, P(stats.sFlickerStats.ui8PN), T_U8, C_U, "FLD_DFT", "FLD_PN"),
    F(SEC_HIS_FLD, K_ALWAYS, FLD, 920, 0, 0, P(stats.sFlickerStats.bReset), T_U8, C_U, "FLD_RESET", "FLD_RESET"),
};
/* clang-format on */

const size_t kRows = sizeof(kMap) / sizeof(kMap[0]);

/** First row of each section (and kRows past the last): the table is ordered by section. */
struct SectionIndex {
    // Section s covers the rows from begin[s] up to but not including begin[s + 1]. The extra
    // entry at the end lets loadSection use the same formula for the last section.
    size_t begin[SEC_N + 1];
    SectionIndex() {
        // r is not reset between sections, so the table is walked only once. A section without
        // rows begins and ends at the same r and loads nothing.
        size_t r = 0;
        for (int s = 0; s < SEC_N; s++) {
            begin[s] = r;
            // Depends on the rows being in the order of the Section enum. Were a SEC_GRP0 row
            // placed among the SEC_GRP2 rows, r would stop on it for good: the later sections
            // would get empty ranges and their registers would not be written, without any
            // message.
            while (r < kRows && kMap[r].sec == s) {
                r++;
            }
        }
        // Closes the last section; it equals kRows when the walk has placed every row.
        begin[SEC_N] = r;
    }
};
// Filled by its constructor at program start. A static constructor in another file could run
// earlier and would find empty ranges, so loading should wait until main has begun.
const SectionIndex kSections;

// loadSection asks twice for each row, once while clearing and once while writing, and relies on
// the same answer both times. The source record must therefore not change during a load.
bool condHolds(Cond cond, const QOR_UINT8 *base) {
    // For the scaler and AWS sections base is not a pipeline. p is then not dereferenced, because
    // the rows of those sections use only K_ALWAYS and K_TAPS.
    const CI_PIPELINE *p = reinterpret_cast<const CI_PIPELINE *>(base);
    switch (cond) {
    // With vibrancy off, the 16 registers from 536 to 596 are neither cleared nor written and keep
    // their earlier contents. The on/off bit itself is in word 532, which is written
    // unconditionally.
    case K_VIBRANCY:
        return p->sImageEnhancer.bVibrancy != 0;
    case K_MEMORY_COLOUR:
        return p->sImageEnhancer.bMemoryColour != 0;
    // The flag means bypass, so the test is reversed: the curve and its parameters are written
    // while it is 0. The bypass bit and the input and output luma registers are K_ALWAYS rows and
    // follow the pipeline either way.
    case K_TNM_ON:
        return p->sToneMapping.bBypassTNM == 0;
    case K_SHA_DENOISE:
        return p->sSharpening.bDenoiseBypass == 0;
    // Reads base as a scaler record, so this condition belongs only in SEC_ESC and SEC_DSC. A
    // bypassed scaler still gets its pitch, size and offset registers, while the filter taps are
    // left as they are.
    case K_TAPS:
        return reinterpret_cast<const CI_MODULE_SCALER *>(base)->bBypassScaler == 0;
    case K_ALWAYS:
    default:
        return true;
    }
}

/** The source value, sign-extended for signed sources; isSigned tells which. */
// Mode errors are reported under the name of the block loader they belong to, not of this helper.
QOR_INT64 fetch(const Row &row, const QOR_UINT8 *src, bool *isSigned) {
    *isSigned = false;
    // Every case returns a 64-bit value, which holds both an unsigned 32-bit pitch and a negative
    // coefficient without loss, so check sees the true value before it is cut to the field.
    switch (row.type) {
    case T_U8:
        return *src;
    case T_S8:
        *isSigned = true;
        // The cast restores the sign: the byte 0xFD is read as -3 and not as 253.
        return static_cast<QOR_INT8>(*src);
    case T_U16: {
        QOR_UINT16 v;
        // src is only a byte address, so the value is copied out; this needs no alignment and no
        // pointer of the source's own type.
        memcpy(&v, src, sizeof(v));
        return v;
    }
    case T_S16: {
        QOR_INT16 v;
        memcpy(&v, src, sizeof(v));
        *isSigned = true;
        return v;
    }
    case T_U32: {
        QOR_UINT32 v;
        memcpy(&v, src, sizeof(v));
        return v;
    }
    // Reads the same four bytes as T_U32 but as a signed number, so 0xFFFFFFFF arrives as -1. The
    // flicker scene-change threshold is the only row of this type.
    case T_U32_AS_S32: {
        QOR_INT32 v;
        memcpy(&v, src, sizeof(v));
        *isSigned = true;
        return v;
    }
    // The mode is translated and not copied: disabled gives 0, linear 1 and cubic 3. An unknown
    // mode is logged and falls back to 1, the code for linear, so the register always gets one of
    // these three codes.
    case T_RLT_MODE: {
        QOR_INT32 mode;
        memcpy(&mode, src, sizeof(mode));
        switch (mode) {
        case CI_RLT_DISABLED:
            return 0;
        case CI_RLT_LINEAR:
            return 1;
        case CI_RLT_CUBIC:
            return 3;
        default:
            LOG_Error("HW_CI_Load_RLT", __LINE__, kTag, "unknown RLT mode value!\n");
            return 1;
        }
    }
    // The result is a single bit, 1 for the threshold mode and 0 for saturation. An unknown mode
    // is logged and then handled as saturation, so a bad value does not stop the load.
    case T_WBC_MODE: {
        QOR_INT32 mode;
        memcpy(&mode, src, sizeof(mode));
        if (mode == WBC_THRESHOLD) {
            return 1;
        }
        if (mode != WBC_SATURATION) {
            LOG_Error("HW_CI_Load_WBC", __LINE__, kTag, "unknown mode %d - using mode %d\n", mode, 0);
        }
        return 0;
    }
    // Only the lowest bit of the first byte counts, so a source of 2 gives 0 here, whereas a
    // C_NONZERO row would turn it into 1.
    case T_BIT0:
        return *src & 1;
    // Lets a row write a zero register without a source. src is not read, so the offset of 0 in
    // such a row has no meaning.
    case T_ZERO:
    default:
        return 0;
    }
}

/** Range check of one field: prints the mismatch and carries on. */
void check(const Row &row, QOR_INT64 v, bool isSigned) {
    // Width of the field in bits. The limits derived from it are computed in 64 bits, where a
    // shift by 32 is still defined.
    const int w = row.hi - row.lo + 1;
    bool fits = true;
    if (row.check == C_U) {
        // read as the unsigned source type
        const QOR_UINT64 typeMask = row.type == T_S8 ? 0xFFu : (row.type == T_S16 ? 0xFFFFu : 0xFFFFFFFFu);
        const QOR_UINT64 u = isSigned ? static_cast<QOR_UINT64>(v) & typeMask : static_cast<QOR_UINT64>(v);
        // Example: a white-balance clip has 13 bits, so the limit is 8191. A clip of 8192 is
        // reported, and loadSection then writes its low 13 bits, which are 0.
        fits = u <= ((QOR_UINT64(1) << w) - 1);
    } else if (row.check == C_S) {
        fits = v >= -(QOR_INT64(1) << w) && v <= (QOR_INT64(1) << w) - 1;
    }
    // The report has no effect on the load: nothing is returned, the value is still masked and
    // written, and HW_CI_LoadPipeline still ends with QOR_RES_OK. A caller cannot learn of a
    // misfit from the result code.
    if (!fits) {
        // The overflow report is a fixed line on standard output, not a log line.
        printf("%s: %d does not fit in %s:%s:%s\n", row.loader, static_cast<int>(v), "NORVA_LOAD_STRUCTURE",
               row.reg != nullptr ? row.reg : "", row.field != nullptr ? row.field : "");
    }
}

// Builds the word from single bytes, lowest first, so the result depends neither on the byte order
// of the processor nor on the alignment of mem.
QOR_UINT32 readWord(const char *mem, unsigned word) {
    const QOR_UINT8 *b = reinterpret_cast<const QOR_UINT8 *>(mem) + word;
    return QOR_UINT32(b[0]) | (QOR_UINT32(b[1]) << 8) | (QOR_UINT32(b[2]) << 16) | (QOR_UINT32(b[3]) << 24);
}

// The counterpart of readWord, with the same fixed byte order: 0x0FFD0000 is stored as the bytes
// 00 00 FD 0F. The two have to stay in step, because loadSection reads back each word it extends.
void writeWord(char *mem, unsigned word, QOR_UINT32 v) {
    QOR_UINT8 *b = reinterpret_cast<QOR_UINT8 *>(mem) + word;
    b[0] = static_cast<QOR_UINT8>(v);
    b[1] = static_cast<QOR_UINT8>(v >> 8);
    b[2] = static_cast<QOR_UINT8>(v >> 16);
    b[3] = static_cast<QOR_UINT8>(v >> 24);
}

/** The one writer loop: every register of a section, whole words, from the record at base. */
void loadSection(char *mem, Section sec, const QOR_UINT8 *base) {
    // sec has to be a real section: with SEC_N the lookup of begin[sec + 1] would go past the
    // index.
    const size_t begin = kSections.begin[sec];
    const size_t end = kSections.begin[sec + 1];
    // Each word of the section is written whole: clear the words about to be written first.
    for (size_t r = begin; r < end; r++) {
        const Row &row = kMap[r];
        // A row that does not apply is not cleared either, so its words keep what an earlier load,
        // or the caller, left in them.
        if (!condHolds(row.cond, base)) {
            continue;
        }
        for (unsigned i = 0; i < row.count; i++) {
            // Clearing has to be complete for the whole section before the first value goes in,
            // because rows share words. Word 12 holds one flag in bit 0 and another in bit 8;
            // clearing row by row would wipe the first flag when the second is written. Bits that
            // no row covers end up as 0.
            writeWord(mem, row.word + i * row.wordStep, 0);
        }
    }
    // This pass only adds bits to the cleared words. For the same reason two sections must not
    // share a word: loading one would wipe the fields of the other, which may not be part of the
    // same update.
    for (size_t r = begin; r < end; r++) {
        const Row &row = kMap[r];
        if (!condHolds(row.cond, base)) {
            continue;
        }
        const int w = row.hi - row.lo + 1;
        // Shifting a 32-bit value by 32 is undefined, so full-width fields such as the scaler
        // pitches get their mask directly.
        const QOR_UINT32 mask = (w >= 32) ? 0xFFFFFFFFu : ((1u << w) - 1u);
        for (unsigned i = 0; i < row.count; i++) {
            bool isSigned = false;
            // Example: the denoiser row at word 244 has four copies with steps of 4. For i = 3 the
            // source is 12 bytes on, which is aPixThresLUT[6], and the target is word 256.
            QOR_INT64 v = fetch(row, base + row.src + i * row.srcStep, &isSigned);
            // Conversion takes the place of the range check, since 0 and 1 fit a field of one bit,
            // the width of all C_NONZERO rows.
            if (row.check == C_NONZERO) {
                v = v != 0 ? 1 : 0;
            } else if (row.check != C_NONE) {
                check(row, v, isSigned);
            }
            const unsigned word = row.word + i * row.wordStep;
            // The cast to 32 bits keeps the two's complement pattern, and the mask removes the
            // sign bits above the field, which would otherwise spill into its neighbours. A
            // coefficient of -3 for bits 16 to 27 becomes 0xFFFFFFFD, then 0xFFD, and is merged as
            // 0x0FFD0000.
            writeWord(mem, word, readWord(mem, word) | ((static_cast<QOR_UINT32>(v) & mask) << row.lo));
        }
    }
}

void loadScaler(char *mem, const CI_MODULE_SCALER *pScaler) {
    // The flag in the record picks the section, not the update group that led here. Both scalers
    // use the same record type but have different registers and tap counts: the encoder reads 16
    // horizontal luma taps per step, the display 8. A record with the wrong flag would therefore
    // be written to the other scaler's registers.
    loadSection(mem, pScaler->bIsDisplay ? SEC_DSC : SEC_ESC, reinterpret_cast<const QOR_UINT8 *>(pScaler));
}

} // namespace

// The number of bytes a caller has to provide for the load structure. HW_CI_LoadPipeline compares
// the same constant with the size in the hardware information. The highest register in the map
// starts at byte 1264.
QOR_UINT32 INT_CI_SizeLS_HW2(void) { return CI_LOAD_STRUCT_SIZE; }

// Writes the encoder registers whatever bIsDisplay says, unlike loadScaler. Both pointers must be
// valid, since they are used without a test.
void HW_CI_Load_ESC(char *pMemory, const CI_MODULE_SCALER *pScaler) {
    loadSection(pMemory, SEC_ESC, reinterpret_cast<const QOR_UINT8 *>(pScaler));
}

// Writes only the display scaler's own registers. The YCbCr to RGB and display gamut registers,
// which also belong to CI_UPD_GRP_6, are in another section and are left alone.
void HW_CI_Load_DSC(char *pMemory, const CI_MODULE_SCALER *pScaler) {
    loadSection(pMemory, SEC_DSC, reinterpret_cast<const QOR_UINT8 *>(pScaler));
}

// Takes the address of the statistics record itself and not of the pipeline around it, because the
// row offsets are counted from the start of CI_MODULE_AWS.
void HW_CI_Load_AWS(char *pMemory, const CI_MODULE_AWS *pWhiteBalance) {
    loadSection(pMemory, SEC_AWS, reinterpret_cast<const QOR_UINT8 *>(pWhiteBalance));
}

// The checks all come before the first write, so an error return leaves loadstruct as it was. The
// buffer must hold CI_LOAD_STRUCT_SIZE bytes, which cannot be tested from the pointer. Groups
// missing from eUpdateMask keep their earlier contents, so a buffer that is reused has to have
// been loaded with all groups at least once to be complete.
QOR_RESULT HW_CI_LoadPipeline(const CI_HWINFO *pHWInfo, const CI_PIPELINE *pPipeline, char *loadstruct,
                              int eUpdateMask) {
    // Errors carry the name of the whole-pipeline loader (and of the per-revision block loaders below).
    if (pHWInfo == nullptr || pPipeline == nullptr || loadstruct == nullptr) {
        LOG_Error("INT_CI_Load_HW2", __LINE__, kTag, "pipeline or load structure is NULL\n");
        return QOR_RES_INVALID_PARAM;
    }
    // The map describes the registers of major revision 2, so hardware with another major number
    // is refused before anything is written.
    if (pHWInfo->rev_ui8Major != 2) {
        LOG_Error("INT_CI_Load_HW2", __LINE__, kTag, "Should only be called with HW %d.X\n", 2);
        return QOR_RES_NOT_SUPPORTED;
    }
    // An unequal size shows that the hardware information and this map do not describe the same
    // structure, in which case the fixed byte offsets of the rows could miss their registers.
    if (pHWInfo->uiSizeOfLoadStruct != CI_LOAD_STRUCT_SIZE) {
        LOG_Error("INT_CI_Load_HW2", __LINE__, kTag, "Different load structure size from user/kernel\n");
        return QOR_RES_NOT_SUPPORTED;
    }
    // A byte view of the pipeline, because rows address their sources by byte offset. It is the
    // base for all sections apart from the two scalers and SEC_AWS.
    const QOR_UINT8 *pipe = reinterpret_cast<const QOR_UINT8 *>(pPipeline);
    const bool rev24 = pHWInfo->rev_ui8Minor == 4;
    // Each bit of the mask is tested on its own, so groups can be combined freely in one call. A
    // mask of 0 is valid too and refreshes only the statistics registers.
    if (eUpdateMask & CI_UPD_GRP_0) {
        loadSection(loadstruct, SEC_GRP0, pipe);
    }
    if (eUpdateMask & CI_UPD_GRP_1) {
        loadSection(loadstruct, SEC_GRP1, pipe);
    }
    if (eUpdateMask & CI_UPD_GRP_2) {
        loadSection(loadstruct, SEC_GRP2, pipe);
    }
    if (eUpdateMask & CI_UPD_GRP_3) {
        loadSection(loadstruct, SEC_GRP3, pipe);
        if (rev24) {
            LOG_Error("HW_CI_Load_MIE_2_4", __LINE__, kTag, "not implemented yet\n");
        }
    }
    if (eUpdateMask & CI_UPD_GRP_4) {
        loadSection(loadstruct, SEC_GRP4, pipe);
        if (rev24) {
            LOG_Error("HW_CI_Load_SHA_2_4", __LINE__, kTag, "not implemented yet\n");
        }
    }
    if (eUpdateMask & CI_UPD_GRP_5) {
        // The encoder's scaler record has to have bIsDisplay clear, as loadScaler goes by that
        // flag and not by the member it was given.
        loadScaler(loadstruct, &pPipeline->sEncoderScaler);
    }
    // This group takes two calls because its sources lie in two records. The scaler's words end at
    // 1216 and the colour registers start at 1220, so neither call clears what the other has
    // written.
    if (eUpdateMask & CI_UPD_GRP_6) {
        loadScaler(loadstruct, &pPipeline->sDisplayScaler);
        loadSection(loadstruct, SEC_GRP6, pipe);
    }
    // These three calls stand outside the mask tests. They are separate because the white-balance
    // rows in the middle count their sources from their own record, while the ones before and
    // after read from the pipeline.
    loadSection(loadstruct, SEC_EXS_FOS_WBS, pipe);
    HW_CI_Load_AWS(loadstruct, &pPipeline->stats.sAutoWhiteBalanceStats);
    loadSection(loadstruct, SEC_HIS_FLD, pipe);
    return QOR_RES_OK;
}

/* Expanded view of the map for coverage checks. */
QOR_UINT32 HW_CI_LoadFieldCount(void) {
    // Each copy of an indexed row counts as a field of its own, so the valid indices for
    // HW_CI_LoadField run from 0 to this number minus 1. Conditions play no part, since no
    // pipeline is looked at: rows that a given load would skip are counted too.
    QOR_UINT32 n = 0;
    for (size_t r = 0; r < kRows; r++) {
        n += kMap[r].count;
    }
    return n;
}

// Finds field i by walking the rows and taking off each row's count, so that i ends as the copy
// number within its row. Example: the first nine rows have one copy each, so 10 arrives at the
// tenth row as 1, which gives word 28 + 1 * 4 = 32.
CI_LS_FIELD_INFO HW_CI_LoadField(QOR_UINT32 i) {
    // The update group of each section, in the order of the Section enum. SEC_DSC and SEC_GRP6
    // share one group, and 0 marks the statistics sections, which no mask bit controls.
    static const QOR_UINT8 kGroupOf[SEC_N] = {CI_UPD_GRP_0,
                                              CI_UPD_GRP_1,
                                              CI_UPD_GRP_2,
                                              CI_UPD_GRP_3,
                                              CI_UPD_GRP_4,
                                              CI_UPD_GRP_5,
                                              CI_UPD_GRP_6,
                                              CI_UPD_GRP_6,
                                              0,
                                              0,
                                              0};
    CI_LS_FIELD_INFO info;
    // An index past the last field returns this zeroed struct, with null names and no error, so
    // callers should bound i by HW_CI_LoadFieldCount.
    memset(&info, 0, sizeof(info));
    for (size_t r = 0; r < kRows; r++) {
        if (i < kMap[r].count) {
            const Row &row = kMap[r];
            info.ui16Word = static_cast<QOR_UINT16>(row.word + i * row.wordStep);
            info.ui8Lo = row.lo;
            info.ui8Hi = row.hi;
            info.ui8Group = kGroupOf[row.sec];
            info.pszRegister = row.reg;
            info.pszField = row.field;
            // Scaler and AWS rows count their sources from their own record. Adding the place of
            // that record in CI_PIPELINE makes ui16Source an offset from the start of the pipeline
            // for every section; pipeline rows need no addition.
            size_t base = 0;
            if (row.sec == SEC_ESC) {
                base = offsetof(CI_PIPELINE, sEncoderScaler);
            } else if (row.sec == SEC_DSC) {
                base = offsetof(CI_PIPELINE, sDisplayScaler);
            } else if (row.sec == SEC_AWS) {
                base = offsetof(CI_PIPELINE, stats.sAutoWhiteBalanceStats);
            }
            info.ui16Source = static_cast<QOR_UINT16>(base + row.src + i * row.srcStep);
            // Width of the source in bytes, indexed by SrcType. Both modes are read as four bytes,
            // and T_ZERO has no source and gives 0. A new source type needs an entry at its own
            // position here.
            static const QOR_UINT8 kBytes[] = {1, 1, 2, 2, 4, 4, 4, 4, 1, 0};
            info.ui8SourceBytes = kBytes[row.type];
            // Has to name the same types for which fetch sets isSigned, or the description would
            // differ from what the loader does.
            info.bSourceSigned = row.type == T_S8 || row.type == T_S16 || row.type == T_U32_AS_S32;
            // Marks fields whose register value is not simply the source's bits, so that a
            // comparison of the two has to apply the translation first. It depends on the mode,
            // single-bit and zero types being the last ones in SrcType.
            info.bCoded = row.type >= T_RLT_MODE || row.check == C_NONZERO;
            return info;
        }
        // i is unsigned, but the failed test above means that it is at least the row's count, so
        // the subtraction cannot wrap.
        i -= kMap[r].count;
    }
    return info;
}
