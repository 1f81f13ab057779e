/* Decoder of the version-2 load structure: 317 little-endian words, fields hi:lo. */
#include "platform/sim_lsdecoder.h"

#include <cstring>

namespace {

// Reads bit fields from a buffer that it neither owns nor bounds-checks. The buffer must outlive
// the object, and SimLS_Decode checks the size before creating one.
class Words {
public:
    explicit Words(const QOR_UINT8 *p) : m_p(p) {}

    // The offset is in bytes, not words. Assembling the value byte by byte makes it independent of
    // the host's byte order and of the buffer's alignment.
    QOR_UINT32 word(unsigned offset) const {
        const QOR_UINT8 *b = m_p + offset;
        return QOR_UINT32(b[0]) | (QOR_UINT32(b[1]) << 8) | (QOR_UINT32(b[2]) << 16) | (QOR_UINT32(b[3]) << 24);
    }
    /** Unsigned field hi:lo of the word at offset. */
    QOR_UINT32 u(unsigned offset, unsigned hi, unsigned lo) const {
        const unsigned w = hi - lo + 1;
        const QOR_UINT32 v = word(offset) >> lo;
        // A full 32-bit field skips the mask because shifting a 32-bit value by 32 is undefined.
        return w >= 32 ? v : (v & ((1u << w) - 1u));
    }
    /** Two's complement field hi:lo, sign-extended. */
    QOR_INT32 s(unsigned offset, unsigned hi, unsigned lo) const {
        const unsigned w = hi - lo + 1;
        const QOR_UINT32 v = u(offset, hi, lo);
        const QOR_UINT32 sign = 1u << (w - 1);
        // Flipping the sign bit and then subtracting its weight extends the sign. In a 6-bit
        // field, 0x3F becomes 0x1F - 0x20 = -1, and 0x1F becomes 0x3F - 0x20 = 31.
        return static_cast<QOR_INT32>((v ^ sign)) - static_cast<QOR_INT32>(sign);
    }

private:
    const QOR_UINT8 *m_p;
};

template <typename T> T U(const Words &w, unsigned o, unsigned hi, unsigned lo) {
    return static_cast<T>(w.u(o, hi, lo));
}
template <typename T> T S(const Words &w, unsigned o, unsigned hi, unsigned lo) {
    return static_cast<T>(w.s(o, hi, lo));
}

// Fills just part of sWhiteBalance, the four channel gains and clips; decodeColour adds the RGB
// gains and thresholds from later words.
void decodeBlackLevelAndRawLut(const Words &w, CI_PIPELINE *p) {
    CI_MODULE_BLC &blc = p->sBlackCorrection;
    blc.bRowAverage = U<QOR_UINT8>(w, 12, 0, 0);
    blc.bBlackFrame = U<QOR_UINT8>(w, 12, 8, 8);
    blc.ui16PixelMax = U<QOR_UINT16>(w, 16, 7, 0);
    blc.ui16RowReciprocal = U<QOR_UINT16>(w, 16, 25, 16);
    for (unsigned c = 0; c < 4; c++) {
        // One signed byte per channel, lowest byte first: channel 2 comes from bits 23:16.
        blc.i8FixedOffset[c] = S<QOR_INT8>(w, 20, 8 * c + 7, 8 * c);
    }
    const QOR_UINT32 code = w.u(24, 1, 0);
    // Codes 1 and 2 both decode as linear, so the original code cannot be recovered from eMode.
    p->sRawLUT.eMode = code == 3 ? CI_RLT_CUBIC : (code == 0 ? CI_RLT_DISABLED : CI_RLT_LINEAR);
    for (unsigned c = 0; c < 4; c++) {
        for (unsigned k = 0; k < 8; k++) {
            // Each channel has 16 points, packed two per word in 32 bytes, the even point in the
            // low half. Points 4 and 5 of channel 1 are in word 28 + 32 + 8 = 68.
            const unsigned o = 28 + 32 * c + 4 * k;
            p->sRawLUT.aPoints[c][2 * k] = U<QOR_UINT16>(w, o, 15, 0);
            p->sRawLUT.aPoints[c][2 * k + 1] = U<QOR_UINT16>(w, o, 31, 16);
        }
    }
    CI_MODULE_WBC &wbc = p->sWhiteBalance;
    wbc.aGain[0] = U<QOR_UINT16>(w, 196, 15, 0);
    wbc.aGain[1] = U<QOR_UINT16>(w, 196, 31, 16);
    wbc.aGain[2] = U<QOR_UINT16>(w, 200, 15, 0);
    wbc.aGain[3] = U<QOR_UINT16>(w, 200, 31, 16);
    wbc.aClip[0] = U<QOR_UINT16>(w, 204, 12, 0);
    wbc.aClip[1] = U<QOR_UINT16>(w, 204, 28, 16);
    wbc.aClip[2] = U<QOR_UINT16>(w, 208, 12, 0);
    wbc.aClip[3] = U<QOR_UINT16>(w, 208, 28, 16);
}

void decodeDenoiseDefectsAberration(const Words &w, CI_PIPELINE *p) {
    CI_MODULE_DNS &dns = p->sDenoiser;
    // 21 points in pairs: 244..256 (points 0-7), 260..268 (8-13), 272..280 (14-19), 284 (20)
    for (unsigned i = 0; i < 20; i += 2) {
        // i counts points and advances by two, so the offset moves by one word per pass: i = 6
        // gives 256 and i = 8 gives 260.
        const unsigned o = 244 + 2 * i;
        dns.aPixThresLUT[i] = U<QOR_UINT16>(w, o, 12, 0);
        dns.aPixThresLUT[i + 1] = U<QOR_UINT16>(w, o, 28, 16);
    }
    // The odd point out sits alone in the low half of its word, outside the pair loop.
    dns.aPixThresLUT[20] = U<QOR_UINT16>(w, 284, 12, 0);
    dns.bCombineChannels = U<QOR_UINT8>(w, 288, 0, 0);
    // A signed 6-bit exponent above the flag in bit 0, ranging from -32 to 31.
    dns.i8Log2PixThresh = S<QOR_INT8>(w, 288, 6, 1);

    CI_MODULE_DPF &dpf = p->sDefectivePixels;
    dpf.eDPFEnable = w.u(292, 0, 0) ? CI_DPF_DETECT_ENABLED : 0;
    dpf.ui8Threshold = U<QOR_UINT8>(w, 296, 7, 0);
    dpf.ui8Weight = U<QOR_UINT8>(w, 296, 21, 16);
    dpf.ui8PositiveThreshold = U<QOR_UINT8>(w, 304, 7, 0);
    dpf.ui8NegativeThreshold = U<QOR_UINT8>(w, 304, 23, 16);

    CI_MODULE_LCA &lca = p->sChromaAberration;
    for (unsigned k = 0; k < 3; k++) {
        // Red and blue words alternate: for k = 1, red is at 316 and blue at 320. Each word holds
        // two signed 12-bit coefficients.
        lca.aCoeffRed[k][0] = S<QOR_INT16>(w, 308 + 8 * k, 11, 0);
        lca.aCoeffRed[k][1] = S<QOR_INT16>(w, 308 + 8 * k, 27, 16);
        lca.aCoeffBlue[k][0] = S<QOR_INT16>(w, 312 + 8 * k, 11, 0);
        lca.aCoeffBlue[k][1] = S<QOR_INT16>(w, 312 + 8 * k, 27, 16);
    }
    // the centres are two's complement: one may lie left of or above the window
    lca.aOffsetRed[0] = static_cast<QOR_UINT16>(S<QOR_INT16>(w, 332, 13, 0));
    lca.aOffsetRed[1] = static_cast<QOR_UINT16>(S<QOR_INT16>(w, 332, 29, 16));
    lca.aOffsetBlue[0] = static_cast<QOR_UINT16>(S<QOR_INT16>(w, 336, 13, 0));
    lca.aOffsetBlue[1] = static_cast<QOR_UINT16>(S<QOR_INT16>(w, 336, 29, 16));
    lca.aDec[0] = U<QOR_UINT8>(w, 340, 3, 0);
    lca.aShift[0] = U<QOR_UINT8>(w, 340, 9, 8);
    lca.aDec[1] = U<QOR_UINT8>(w, 340, 19, 16);
    lca.aShift[1] = U<QOR_UINT8>(w, 340, 25, 24);
}

// Shared by the main mapper at 384 and the display mapper at 1244. It reads the six words from
// base to base + 23, so both blocks must keep the same layout.
void decodeGamutMapper(const Words &w, unsigned base, CI_MODULE_GAMUTMAPPER *gm) {
    // The lower clip is signed while the upper clip in the same word is unsigned; reading both the
    // same way would misread one of them.
    gm->i16ClipMin = S<QOR_INT16>(w, base, 11, 0);
    gm->ui16ClipMax = U<QOR_UINT16>(w, base, 27, 16);
    gm->ui16SrcNorm = U<QOR_UINT16>(w, base + 4, 11, 0);
    gm->aSlope[0] = U<QOR_UINT16>(w, base + 8, 11, 0);
    gm->aSlope[1] = U<QOR_UINT16>(w, base + 8, 27, 16);
    gm->aSlope[2] = U<QOR_UINT16>(w, base + 12, 11, 0);
    for (unsigned k = 0; k < 4; k++) {
        // The six coefficients are signed bytes: four fill the word at base + 16 and the last two
        // take the low half of the next.
        gm->aCoeff[k] = S<QOR_INT16>(w, base + 16, 8 * k + 7, 8 * k);
    }
    gm->aCoeff[4] = S<QOR_INT16>(w, base + 20, 7, 0);
    gm->aCoeff[5] = S<QOR_INT16>(w, base + 20, 15, 8);
}

// Decodes three rows of two words each. The third coefficient shares its word with the row's
// offset, whose top bit is passed in because the two converters differ: 25 gives a 10-bit offset
// for RGB to YCC, 26 an 11-bit one for YCC to RGB.
void decodePlaneConverter(const Words &w, unsigned base, unsigned offsetHi, CI_MODULE_PLANECONV *pc) {
    for (unsigned r = 0; r < 3; r++) {
        pc->aCoeff[r][0] = S<QOR_INT16>(w, base + 8 * r, 11, 0);
        pc->aCoeff[r][1] = S<QOR_INT16>(w, base + 8 * r, 27, 16);
        pc->aCoeff[r][2] = S<QOR_INT16>(w, base + 8 * r + 4, 11, 0);
        pc->aOffset[r] = S<QOR_INT16>(w, base + 8 * r + 4, offsetHi, 16);
    }
}

void decodeColour(const Words &w, CI_PIPELINE *p) {
    CI_MODULE_WBC &wbc = p->sWhiteBalance;
    for (unsigned k = 0; k < 3; k++) {
        wbc.aRGBGain[k] = U<QOR_UINT8>(w, 344, 8 * k + 7, 8 * k);
        // The thresholds are 9 bits wide but spaced 10 bits apart: bits 8:0, 18:10 and 28:20. Bit
        // 30 of the same word selects the mode.
        wbc.aRGBThreshold[k] = U<QOR_UINT16>(w, 348, 10 * k + 8, 10 * k);
    }
    wbc.eRGBThresholdMode = w.u(348, 30, 30) ? WBC_THRESHOLD : WBC_SATURATION;

    CI_MODULE_CCM &ccm = p->sColourCorrection;
    for (unsigned r = 0; r < 3; r++) {
        // Each row holds four signed 12-bit coefficients in two words, so row 2 is at 368 and 372.
        // The three offsets follow the whole matrix rather than sitting in the rows.
        ccm.aCoeff[r][0] = S<QOR_INT16>(w, 352 + 8 * r, 11, 0);
        ccm.aCoeff[r][1] = S<QOR_INT16>(w, 352 + 8 * r, 27, 16);
        ccm.aCoeff[r][2] = S<QOR_INT16>(w, 356 + 8 * r, 11, 0);
        ccm.aCoeff[r][3] = S<QOR_INT16>(w, 356 + 8 * r, 27, 16);
    }
    ccm.aOffset[0] = S<QOR_INT16>(w, 376, 11, 0);
    ccm.aOffset[1] = S<QOR_INT16>(w, 376, 27, 16);
    ccm.aOffset[2] = S<QOR_INT16>(w, 380, 11, 0);

    decodeGamutMapper(w, 384, &p->sMainGamutMapper);
    p->sGammaCorrection.bBypass = U<QOR_UINT8>(w, 456, 0, 0);
    decodePlaneConverter(w, 496, 25, &p->sRGBToYCC);
}

void decodeEnhancerAndToneMapper(const Words &w, CI_PIPELINE *p) {
    CI_MODULE_MIE &mie = p->sImageEnhancer;
    mie.bMemoryColour = U<QOR_UINT8>(w, 532, 0, 0);
    mie.bVibrancy = U<QOR_UINT8>(w, 532, 1, 1);
    mie.ui16BlackLevel = U<QOR_UINT16>(w, 532, 11, 2);
    // Sixteen words carry 32 points, the even one in the low half.
    for (unsigned k = 0; k < 16; k++) {
        mie.aVibrancySatMul[2 * k] = U<QOR_UINT16>(w, 536 + 4 * k, 11, 0);
        mie.aVibrancySatMul[2 * k + 1] = U<QOR_UINT16>(w, 536 + 4 * k, 27, 16);
    }
    // Each group of three parameters takes three consecutive words, one per k, which is why the
    // bases step by 12. Arrays indexed by 2 * k and 2 * k + 1 take a pair from one word.
    for (unsigned k = 0; k < 3; k++) {
        mie.aYOffset[k] = S<QOR_INT16>(w, 600 + 4 * k, 13, 0);
        // This unsigned 6-bit scale starts right above the signed 14-bit offset, with no gap, so
        // the two bounds must change together.
        mie.aYScale[k] = U<QOR_UINT8>(w, 600 + 4 * k, 19, 14);
        mie.aCOffset[k] = S<QOR_INT16>(w, 612 + 4 * k, 9, 0);
        mie.aCScale[k] = U<QOR_UINT8>(w, 612 + 4 * k, 17, 10);
        mie.aRot[2 * k] = S<QOR_INT8>(w, 624 + 4 * k, 7, 0);
        mie.aRot[2 * k + 1] = S<QOR_INT8>(w, 624 + 4 * k, 15, 8);
        mie.aGaussMinY[k] = U<QOR_UINT16>(w, 636 + 4 * k, 9, 0);
        mie.aGaussScaleY[k] = U<QOR_UINT8>(w, 636 + 4 * k, 23, 16);
        mie.aGaussCB[k] = S<QOR_INT8>(w, 648 + 4 * k, 9, 0);
        mie.aGaussCR[k] = S<QOR_INT8>(w, 648 + 4 * k, 25, 16);
        mie.aGaussRot[2 * k] = S<QOR_INT8>(w, 660 + 4 * k, 7, 0);
        mie.aGaussRot[2 * k + 1] = S<QOR_INT8>(w, 660 + 4 * k, 15, 8);
        mie.aGaussKB[k] = U<QOR_UINT8>(w, 672 + 4 * k, 7, 0);
        mie.aGaussKR[k] = U<QOR_UINT8>(w, 672 + 4 * k, 15, 8);
    }
    // Both tables have 12 entries, two per word, but the packing differs: scales use the two
    // lowest bytes, while gains use bytes 0 and 2.
    for (unsigned j = 0; j < 6; j++) {
        mie.aGaussScale[2 * j] = U<QOR_UINT8>(w, 684 + 4 * j, 7, 0);
        mie.aGaussScale[2 * j + 1] = U<QOR_UINT8>(w, 684 + 4 * j, 15, 8);
        mie.aGaussGain[2 * j] = U<QOR_UINT8>(w, 708 + 4 * j, 7, 0);
        mie.aGaussGain[2 * j + 1] = U<QOR_UINT8>(w, 708 + 4 * j, 23, 16);
    }

    CI_MODULE_TNM &tnm = p->sToneMapping;
    // The curve has 63 points: 31 words of two, from 732 to 852, then the last one alone at 856.
    for (unsigned k = 0; k < 31; k++) {
        tnm.aCurve[2 * k] = U<QOR_UINT16>(w, 732 + 4 * k, 11, 0);
        tnm.aCurve[2 * k + 1] = U<QOR_UINT16>(w, 732 + 4 * k, 27, 16);
    }
    tnm.aCurve[62] = U<QOR_UINT16>(w, 856, 11, 0);
    tnm.bBypassTNM = U<QOR_UINT8>(w, 860, 0, 0);
    tnm.histFlattenMin = U<QOR_UINT16>(w, 864, 10, 0);
    tnm.histFlattenThreshold[0] = U<QOR_UINT16>(w, 864, 26, 16);
    tnm.histFlattenThreshold[1] = U<QOR_UINT16>(w, 868, 15, 0);
    tnm.histNormLastFactor = U<QOR_UINT16>(w, 872, 15, 0);
    tnm.histNormFactor = U<QOR_UINT16>(w, 872, 31, 16);
    tnm.chromaSaturationScale = U<QOR_UINT16>(w, 876, 11, 0);
    tnm.chromaConfigurationScale = U<QOR_UINT16>(w, 876, 31, 16);
    tnm.chromaIOScale = U<QOR_UINT16>(w, 880, 15, 0);
    tnm.localColWidth[0] = U<QOR_UINT16>(w, 884, 13, 0);
    tnm.localColWidth[1] = U<QOR_UINT16>(w, 884, 31, 16);
    tnm.columnsIdx = U<QOR_UINT16>(w, 888, 6, 0);
    tnm.localColumns = U<QOR_UINT16>(w, 888, 20, 16);
    tnm.localWeights = U<QOR_UINT16>(w, 892, 9, 0);
    tnm.updateWeights = U<QOR_UINT16>(w, 892, 31, 16);
    tnm.inputLumaOffset = U<QOR_UINT16>(w, 896, 11, 0);
    tnm.inputLumaScale = U<QOR_UINT16>(w, 896, 31, 16);
    tnm.outputLumaOffset = U<QOR_UINT16>(w, 900, 11, 0);
    tnm.outputLumaScale = U<QOR_UINT16>(w, 900, 31, 16);
}

void decodeSharpening(const Words &w, CI_PIPELINE *p) {
    CI_MODULE_SHA &sha = p->sSharpening;
    sha.ui8Threshold = U<QOR_UINT8>(w, 924, 7, 0);
    sha.ui8Strength = U<QOR_UINT8>(w, 924, 15, 8);
    sha.ui8Detail = U<QOR_UINT8>(w, 924, 21, 16);
    sha.bDenoiseBypass = U<QOR_UINT8>(w, 924, 22, 22);
    // Three 6-bit weights packed back to back in bits 17:0, not aligned to bytes.
    sha.aGainWeight[0] = U<QOR_UINT8>(w, 928, 5, 0);
    sha.aGainWeight[1] = U<QOR_UINT8>(w, 928, 11, 6);
    sha.aGainWeight[2] = U<QOR_UINT8>(w, 928, 17, 12);
    sha.ui8ELWScale = U<QOR_UINT8>(w, 932, 7, 0);
    // Seven bits with sign, so the range is -64 to 63.
    sha.i8ELWOffset = S<QOR_INT8>(w, 932, 14, 8);
    for (unsigned k = 0; k < 7; k++) {
        // Seven byte-wide entries span two words, four in the first and three in the second. For k
        // = 5 this gives o = 4 and b = 8, so the entries come from bits 15:8 of words 940 and 948.
        const unsigned o = k < 4 ? 0 : 4;
        const unsigned b = 8 * (k % 4);
        sha.aDNSimil[k] = U<QOR_UINT8>(w, 936 + o, b + 7, b);
        sha.aDNAvoid[k] = U<QOR_UINT8>(w, 944 + o, b + 7, b);
    }
}

/* Tap words: fields given as (hi, lo) from bit 0 upwards; all taps are two's complement. */
struct TapField {
    unsigned hi, lo;
};

// Writes n consecutive taps to out, which must have room for them. No table has a field wider than
// 7 bits, so each value fits a signed byte.
void decodeTaps(const Words &w, unsigned offset, const TapField *fields, unsigned n, QOR_INT8 *out) {
    for (unsigned i = 0; i < n; i++) {
        out[i] = S<QOR_INT8>(w, offset, fields[i].hi, fields[i].lo);
    }
}

// This table and the next mirror each other. Used on two consecutive words they give eight taps
// whose widest fields, 7 bits, are the two in the middle.
const TapField k3Then7[4] = {{4, 0}, {12, 8}, {21, 16}, {30, 24}};  // 5, 5, 6, 7 bits
const TapField k7Then3[4] = {{6, 0}, {13, 8}, {20, 16}, {28, 24}};  // 7, 6, 5, 5 bits
// Narrow fields for the outer taps: the 16-tap encoder filter has one such word at each end and
// the 8-tap pair between them.
const TapField kAll4[4] = {{3, 0}, {11, 8}, {19, 16}, {27, 24}};    // 4 bits each
const TapField kChroma4[4] = {{5, 0}, {14, 8}, {22, 16}, {29, 24}}; // 6, 7, 7, 6 bits
const TapField kChroma2[2] = {{6, 0}, {14, 8}};                     // 7, 7 bits

// Compared with the display scaler, this one has twice as many taps in each filter, plus the 4:2:2
// and chroma interpolation flags.
void decodeEncoderScaler(const Words &w, CI_MODULE_SCALER *sc) {
    sc->bIsDisplay = 0;
    // The pitch uses the whole 32-bit word, so it is taken raw, without a field mask.
    sc->aPitch[1] = w.word(952);
    sc->aOutputSize[1] = U<QOR_UINT16>(w, 956, 14, 0);
    sc->aOffset[1] = U<QOR_UINT16>(w, 956, 30, 16);
    sc->bOutput422 = U<QOR_UINT8>(w, 956, 31, 31);
    // Each pass decodes one of four tap sets. The output arrays are flat, one set after another:
    // with ph = 1, words 1032 to 1044 fill HLuma[16] to HLuma[31]. The offset step and the index
    // step must therefore match the taps per set.
    for (unsigned ph = 0; ph < 4; ph++) {
        decodeTaps(w, 968 + 8 * ph, k3Then7, 4, &sc->VLuma[8 * ph]);
        decodeTaps(w, 972 + 8 * ph, k7Then3, 4, &sc->VLuma[8 * ph + 4]);
        decodeTaps(w, 1000 + 4 * ph, kChroma4, 4, &sc->VChroma[4 * ph]);
        decodeTaps(w, 1016 + 16 * ph, kAll4, 4, &sc->HLuma[16 * ph]);
        decodeTaps(w, 1020 + 16 * ph, k3Then7, 4, &sc->HLuma[16 * ph + 4]);
        decodeTaps(w, 1024 + 16 * ph, k7Then3, 4, &sc->HLuma[16 * ph + 8]);
        decodeTaps(w, 1028 + 16 * ph, kAll4, 4, &sc->HLuma[16 * ph + 12]);
        decodeTaps(w, 1080 + 8 * ph, k3Then7, 4, &sc->HChroma[8 * ph]);
        decodeTaps(w, 1084 + 8 * ph, k7Then3, 4, &sc->HChroma[8 * ph + 4]);
    }
    sc->aPitch[0] = w.word(1112);
    // The field starts at bit 1, so the stored value is half of what bits 13:0 would read: 1280
    // there is stored as 640. The display scaler does the same.
    sc->aOutputSize[0] = U<QOR_UINT16>(w, 1116, 13, 1);
    sc->aOffset[0] = U<QOR_UINT16>(w, 1116, 29, 16);
    sc->bChromaInter = U<QOR_UINT8>(w, 1116, 30, 30);
    sc->bBypassScaler = U<QOR_UINT8>(w, 1116, 31, 31);
}

// Pitch, size and offset at index 1 sit beside the encoder's in words 960 and 964; everything else
// starts at 1132. bOutput422 and bChromaInter are not written here and keep the caller's values.
void decodeDisplayScaler(const Words &w, CI_MODULE_SCALER *sc) {
    sc->bIsDisplay = 1;
    sc->aPitch[1] = w.word(960);
    sc->aOutputSize[1] = U<QOR_UINT16>(w, 964, 14, 0);
    sc->aOffset[1] = U<QOR_UINT16>(w, 964, 30, 16);
    for (unsigned ph = 0; ph < 4; ph++) {
        // Four luma taps fit one word, so this filter uses the layout that the encoder uses for
        // its vertical chroma.
        decodeTaps(w, 1132 + 4 * ph, kChroma4, 4, &sc->VLuma[4 * ph]);
        decodeTaps(w, 1148 + 4 * ph, kChroma2, 2, &sc->VChroma[2 * ph]);
        decodeTaps(w, 1164 + 8 * ph, k3Then7, 4, &sc->HLuma[8 * ph]);
        decodeTaps(w, 1168 + 8 * ph, k7Then3, 4, &sc->HLuma[8 * ph + 4]);
        decodeTaps(w, 1196 + 4 * ph, kChroma4, 4, &sc->HChroma[4 * ph]);
    }
    sc->aPitch[0] = w.word(1212);
    sc->aOutputSize[0] = U<QOR_UINT16>(w, 1216, 13, 1);
    sc->aOffset[0] = U<QOR_UINT16>(w, 1216, 29, 16);
    sc->bBypassScaler = U<QOR_UINT8>(w, 1216, 31, 31);
}

// The statistics blocks are scattered through the whole structure, between the pipeline modules,
// so the offsets here jump; they go to pOut->stats rather than to the modules.
void decodeStatistics(const Words &w, CI_PIPELINE_STATS *st) {
    CI_MODULE_EXS &exs = st->sExposureStats;
    exs.ui16Left = U<QOR_UINT16>(w, 0, 15, 0);
    exs.ui16Top = U<QOR_UINT16>(w, 0, 31, 16);
    exs.ui16Width = U<QOR_UINT16>(w, 4, 13, 0);
    exs.ui16Height = U<QOR_UINT16>(w, 4, 29, 16);
    exs.ui16PixelMax = U<QOR_UINT16>(w, 8, 11, 0);

    CI_MODULE_AWS &aws = st->sAutoWhiteBalanceStats;
    aws.ui16GridStartColumn = U<QOR_UINT16>(w, 156, 15, 0);
    aws.ui16GridStartRow = U<QOR_UINT16>(w, 156, 31, 16);
    aws.ui16GridTileWidth = U<QOR_UINT16>(w, 160, 11, 0);
    aws.ui16GridTileHeight = U<QOR_UINT16>(w, 160, 27, 16);
    // log2 quantum efficiencies are S8.5: sign-extended into the 16-bit fields
    aws.ui16Log2_R_Qeff = static_cast<QOR_UINT16>(S<QOR_INT16>(w, 164, 12, 0));
    aws.ui16Log2_B_Qeff = static_cast<QOR_UINT16>(S<QOR_INT16>(w, 164, 28, 16));
    aws.ui16RedDarkThresh = U<QOR_UINT16>(w, 168, 15, 0);
    aws.ui16GreenDarkThresh = U<QOR_UINT16>(w, 168, 31, 16);
    aws.ui16BlueDarkThresh = U<QOR_UINT16>(w, 172, 15, 0);
    aws.ui16RedClipThresh = U<QOR_UINT16>(w, 172, 31, 16);
    aws.ui16GreenClipThresh = U<QOR_UINT16>(w, 176, 15, 0);
    aws.ui16BlueClipThresh = U<QOR_UINT16>(w, 176, 31, 16);
    aws.ui16BbDist = U<QOR_UINT16>(w, 180, 11, 0);
    aws.bDebugBitmap = U<QOR_UINT8>(w, 184, 0, 0);

    CI_MODULE_FOS &fos = st->sFocusStats;
    fos.ui16Left = U<QOR_UINT16>(w, 228, 15, 0);
    fos.ui16Top = U<QOR_UINT16>(w, 228, 31, 16);
    fos.ui16Width = U<QOR_UINT16>(w, 232, 13, 0);
    fos.ui16Height = U<QOR_UINT16>(w, 232, 29, 16);
    fos.ui16ROILeft = U<QOR_UINT16>(w, 236, 15, 1);
    fos.ui16ROITop = U<QOR_UINT16>(w, 236, 30, 16);
    fos.ui16ROIRight = U<QOR_UINT16>(w, 240, 14, 0);
    fos.ui16ROIBottom = U<QOR_UINT16>(w, 240, 30, 16);

    CI_MODULE_WBS &wbs = st->sWhiteBalanceStats;
    // Each region has one word in every group: left and top at 460 and 464, right and bottom at
    // 468 and 472, maxima from 480 on. Word 476 between them is common to both regions and is read
    // after the loop.
    for (unsigned k = 0; k < 2; k++) {
        wbs.aRoiLeft[k] = U<QOR_UINT16>(w, 460 + 4 * k, 14, 0);
        wbs.aRoiTop[k] = U<QOR_UINT16>(w, 460 + 4 * k, 30, 16);
        wbs.aRoiRight[k] = U<QOR_UINT16>(w, 468 + 4 * k, 14, 0);
        wbs.aRoiBottom[k] = U<QOR_UINT16>(w, 468 + 4 * k, 30, 16);
        wbs.aRMax[k] = U<QOR_UINT16>(w, 480 + 4 * k, 11, 0);
        wbs.aGMax[k] = U<QOR_UINT16>(w, 480 + 4 * k, 23, 12);
        wbs.aBMax[k] = U<QOR_UINT16>(w, 488 + 4 * k, 11, 0);
        wbs.aYMax[k] = U<QOR_UINT16>(w, 488 + 4 * k, 23, 12);
    }
    wbs.ui8ActiveROI = U<QOR_UINT8>(w, 476, 0, 0);
    // Both offsets are signed 13-bit fields, from -4096 to 4095, and are sign-extended before
    // being stored.
    wbs.ui16RGBOffset = S<QOR_INT16>(w, 476, 16, 4);
    wbs.ui16YOffset = S<QOR_INT16>(w, 476, 30, 18);

    CI_MODULE_HIS &his = st->sHistStats;
    his.ui16InputOffset = U<QOR_UINT16>(w, 520, 9, 0);
    his.ui16InputScale = U<QOR_UINT16>(w, 520, 31, 16);
    his.ui16Left = U<QOR_UINT16>(w, 524, 13, 0);
    his.ui16Top = U<QOR_UINT16>(w, 524, 29, 16);
    his.ui16Width = U<QOR_UINT16>(w, 528, 13, 0);
    his.ui16Height = U<QOR_UINT16>(w, 528, 29, 16);

    CI_MODULE_FLD &fld = st->sFlickerStats;
    fld.ui16FracStep50 = U<QOR_UINT16>(w, 904, 14, 0);
    fld.ui16FracStep60 = U<QOR_UINT16>(w, 904, 30, 16);
    fld.ui16CoefDiff = U<QOR_UINT16>(w, 908, 14, 0);
    fld.ui16NFThreshold = U<QOR_UINT16>(w, 908, 30, 16);
    // Twenty bits do not fit the 16-bit type used by the neighbouring fields, so the value is read
    // directly as 32 bits.
    fld.ui32SceneChange = w.u(912, 19, 0);
    fld.ui8RShift = U<QOR_UINT8>(w, 916, 5, 0);
    fld.ui8MinPN = U<QOR_UINT8>(w, 916, 11, 6);
    fld.ui8PN = U<QOR_UINT8>(w, 916, 17, 12);
    fld.bReset = U<QOR_UINT8>(w, 920, 0, 0);

    st->sEncStats.ui8Log2NCouples = U<QOR_UINT8>(w, 1124, 2, 0);
    st->sEncStats.ui8SubExp = U<QOR_UINT8>(w, 1128, 2, 0);
}

} // namespace

// Needs at least 1268 bytes, which is 317 words; extra bytes are ignored. On invalid parameters
// *pOut is left untouched. On success just the decoded fields are written and nothing is cleared
// first, so a caller that reads other fields must initialise them.
QOR_RESULT SimLS_Decode(const QOR_UINT8 *pLoadStructure, size_t size, CI_PIPELINE *pOut) {
    if (pLoadStructure == nullptr || pOut == nullptr || size < 1268) {
        return QOR_RES_INVALID_PARAM;
    }
    const Words w(pLoadStructure);
    // The helpers write separate fields and do not read each other's results, so their order does
    // not matter.
    decodeBlackLevelAndRawLut(w, pOut);
    decodeDenoiseDefectsAberration(w, pOut);
    decodeColour(w, pOut);
    decodeEnhancerAndToneMapper(w, pOut);
    decodeSharpening(w, pOut);
    decodeEncoderScaler(w, &pOut->sEncoderScaler);
    decodeDisplayScaler(w, &pOut->sDisplayScaler);
    decodePlaneConverter(w, 1220, 26, &pOut->sYCCToRGB);
    // The last block read: its final word is at 1244 + 20 = 1264 and ends at byte 1268, which is
    // where the size limit above comes from. Reading any further word means raising that limit.
    decodeGamutMapper(w, 1244, &pOut->sDisplayGamutMapper);
    decodeStatistics(w, &pOut->stats);
    return QOR_RES_OK;
}
