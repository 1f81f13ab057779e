// The image model gives the same bytes and statistics whatever the number of row bands and the code path:
// a hash over every output and the statistics of 400 random configurations (the first 100 of them in the sanitizer
// builds, NORVA_QUICK_TESTS; among them scalers down to a quarter and up, with the taps the stack computes or any
// their fields hold, whose vertical taps reach across the bands), compared between 1, 2, 3 and 4 worker threads and
// between the baseline and the vector code, and with the values recorded before the model was split into bands. The
// tests of single blocks below do the same over fewer cases with a block switched on (the memory colours, vibrancy
// and sharpening also against a recorded hash).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "mc/mc_pipeline.h"
#include "platform/sim_isp.h"
#include "platform/sim_isp_model.h"
#include "platform/sim_worker_pool.h"

namespace {

/** Small deterministic generator (the same sequence on every platform). */
struct Rng {
    uint64_t s;
    uint32_t next() {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        return uint32_t(s >> 33);
    }
    uint32_t below(uint32_t n) { return n == 0 ? 0 : next() % n; }
    bool chance(uint32_t percent) { return below(100) < percent; }
    int32_t range(int32_t lo, int32_t hi) { return lo + int32_t(below(uint32_t(hi - lo + 1))); }
};

uint64_t fnv(uint64_t h, const uint8_t *p, size_t n) {
    for (size_t i = 0; i < n; i++) {
        h = (h ^ p[i]) * 1099511628211ull;
    }
    return h;
}

/** Width in bits of the register field of tap k of a table of n taps (the same in both scalers). */
int tapBits(uint32_t n, uint32_t k) {
    static const int w16[16] = {4, 4, 4, 4, 5, 5, 6, 7, 7, 6, 5, 5, 4, 4, 4, 4}, w8[8] = {5, 5, 6, 7, 7, 6, 5, 5},
                     w4[4] = {6, 7, 7, 6};
    return n == 16 ? w16[k] : (n == 8 ? w8[k] : (n == 4 ? w4[k] : 7));
}

/**
 * The four tap tables of a scaler: mostly the coefficients the stack computes from its pitches (the vertical
 * chroma's at twice the pitch for the encoder), with or without the cut-off adjustment; otherwise any values
 * their register fields hold.
 */
void programTaps(Rng &r, bool display, CI_MODULE_SCALER &sc) {
    const uint32_t d = display ? 2 : 1;
    const struct {
        QOR_INT8 *table;
        uint32_t taps;
        double pitch;
    } tables[4] = {{sc.HLuma, 16 / d, sc.aPitch[0] / 32768.0},
                   {sc.VLuma, 8 / d, sc.aPitch[1] / 32768.0},
                   {sc.HChroma, 8 / d, sc.aPitch[0] / 32768.0},
                   {sc.VChroma, 4 / d, sc.aPitch[1] / 32768.0 * (display ? 1 : 2)}};
    for (const auto &t : tables) {
        if (r.chance(70)) {
            QOR_CalculateScalerCoefficients(std::max(1.0, t.pitch), t.table, r.chance(50),
                                            static_cast<QOR_UINT8>(t.taps));
            continue;
        }
        for (uint32_t i = 0; i < 4 * t.taps; i++) {
            const int half = 1 << (tapBits(t.taps, i % t.taps) - 1);
            t.table[i] = static_cast<QOR_INT8>(r.range(-half, half - 1));
        }
    }
}

/** One random frame: input, registers, tables and output buffers. */
struct Case {
    std::vector<uint16_t> samples;
    norva_sim::IspInputFrame input;
    CI_PIPELINE reg{};
    CI_PIPE_INFO info{};
    CI_MODULE_GMA_LUT gamma{};
    std::vector<uint8_t> lsh;
    norva_sim::IspFrameSettings settings;
    std::vector<uint8_t> enc, disp, hdr, raw, stats;
    norva_sim::IspFrameOutputs outputs;

    explicit Case(uint32_t seed) {
        Rng r{seed * 2654435761ull + 1};
        // window of 2..~90 cells, sometimes larger than the input or decimated
        const uint32_t cw = r.range(2, r.chance(20) ? 140 : 48), ch = r.range(1, r.chance(20) ? 90 : 40);
        const uint32_t W = 2 * cw, H = 2 * ch;
        norva_sim::IspNeutralSettings(W, H, &reg, &info);
        static const MOSAICType orders[4] = {MOSAIC_RGGB, MOSAIC_GRBG, MOSAIC_GBRG, MOSAIC_BGGR};
        info.iifConfig.eBayerFormat = orders[r.below(4)];
        const unsigned depth = r.chance(70) ? (r.chance(50) ? 10u : 12u) : unsigned(r.range(1, 16));
        CI_MODULE_IIF &iif = info.iifConfig;
        if (r.chance(30)) {
            iif.ui16ImagerOffset[0] = static_cast<QOR_UINT16>(r.below(6));
            iif.ui16ImagerOffset[1] = static_cast<QOR_UINT16>(r.below(6));
        }
        if (r.chance(15)) {
            iif.ui16ImagerDecimation[0] = static_cast<QOR_UINT16>(r.below(3));
            iif.ui16ImagerDecimation[1] = static_cast<QOR_UINT16>(r.below(3));
        }
        const uint32_t needW = 2 * iif.ui16ImagerOffset[0] + 2 * cw * (iif.ui16ImagerDecimation[0] + 1u);
        const uint32_t needH = 2 * iif.ui16ImagerOffset[1] + 2 * ch * (iif.ui16ImagerDecimation[1] + 1u);
        input.width = r.chance(10) ? needW - 2 * r.range(1, 2) : needW + r.below(5);
        input.height = r.chance(10) ? needH - 1 : needH + r.below(3);
        input.rowStride = input.width + (r.chance(30) ? r.below(8) : 0);
        input.bitDepth = depth;
        samples.resize(size_t(input.rowStride) * input.height);
        const uint32_t maxv = (1u << depth) - 1u;
        for (size_t y = 0; y < input.height; y++) {
            for (size_t x = 0; x < input.rowStride; x++) {
                // smooth ramps with noise and a few samples above the code range
                uint32_t v = uint32_t((x * 37 + y * 23 + seed * 11) % 4096) * (maxv + 1u) / 4096u;
                v += r.below(64) * (maxv + 1u) / 1024u;
                v = r.chance(2) ? maxv + r.below(4) : v;
                samples[y * input.rowStride + x] = static_cast<uint16_t>(std::min<uint32_t>(v, 65535u));
            }
        }
        input.samples = samples.data();
        reg.sImagerInterface = iif;

        for (int c = 0; c < 4; c++) {
            if (r.chance(50)) {
                reg.sBlackCorrection.i8FixedOffset[c] = static_cast<QOR_INT8>(r.range(-40, 20));
            }
            if (r.chance(60)) {
                reg.sWhiteBalance.aGain[c] = static_cast<QOR_UINT16>(r.range(600, 3000));
                reg.sWhiteBalance.aClip[c] = static_cast<QOR_UINT16>(r.range(3000, 8191));
            }
        }
        if (r.chance(50)) {
            reg.sRawLUT.eMode = r.chance(50) ? CI_RLT_CUBIC : CI_RLT_LINEAR;
            for (int c = 0; c < 4; c++) {
                uint32_t v = 0;
                for (int i = 0; i < 16; i++) {
                    v = std::min<uint32_t>(65535u, v + r.range(1500, 6000));
                    reg.sRawLUT.aPoints[c][i] = static_cast<QOR_UINT16>(v);
                }
            }
        }
        for (int k = 0; k < 3; k++) {
            if (r.chance(30)) {
                reg.sWhiteBalance.aRGBGain[k] = static_cast<QOR_UINT16>(r.range(8, 60));
                reg.sWhiteBalance.aRGBThreshold[k] = static_cast<QOR_UINT16>(r.range(200, 511));
            }
            for (int j = 0; j < 3; j++) {
                if (r.chance(50)) {
                    reg.sColourCorrection.aCoeff[k][j] =
                        static_cast<QOR_INT16>(k == j ? r.range(300, 900) : r.range(-250, 250));
                }
            }
            if (r.chance(20)) {
                reg.sColourCorrection.aOffset[k] = static_cast<QOR_INT16>(r.range(-200, 200));
            }
        }
        if (r.chance(30)) {
            reg.sMainGamutMapper.i16ClipMin = static_cast<QOR_INT16>(r.range(-512, 100));
            reg.sMainGamutMapper.ui16ClipMax = static_cast<QOR_UINT16>(r.range(700, 1536));
        }
        if (r.chance(30)) {
            reg.sDisplayGamutMapper.i16ClipMin = static_cast<QOR_INT16>(r.range(-512, 200));
            reg.sDisplayGamutMapper.ui16ClipMax = static_cast<QOR_UINT16>(r.range(600, 1536));
        }
        reg.sGammaCorrection.bBypass = r.chance(15);
        gamma = norva_sim::DefaultDescription().sGammaLUT;
        if (r.chance(30)) {
            for (int i = 0; i < GMA_N_POINTS; i++) {
                gamma.aGreenPoints[i] = static_cast<QOR_UINT16>(std::min(4095, i * 66 + int(r.below(20))));
            }
        }
        for (int i = 0; i < 3; i++) {
            for (int j = 0; j < 3; j++) {
                if (r.chance(25)) {
                    reg.sRGBToYCC.aCoeff[i][j] = static_cast<QOR_INT16>(r.range(-600, 900));
                }
                if (r.chance(25)) {
                    reg.sYCCToRGB.aCoeff[i][j] = static_cast<QOR_INT16>(r.range(-500, 1100));
                }
            }
            if (r.chance(20)) {
                reg.sRGBToYCC.aOffset[i] = static_cast<QOR_INT16>(r.range(-300, 300));
                reg.sYCCToRGB.aOffset[i] = static_cast<QOR_INT16>(r.range(-600, 100));
            }
        }
        if (r.chance(50)) {
            reg.sToneMapping.bBypassTNM = r.chance(20);
            for (int i = 0; i < 63; i++) {
                reg.sToneMapping.aCurve[i] = static_cast<QOR_UINT16>(std::min(2047, (i + 1) * 28 + int(r.below(80))));
            }
        }
        // scalers: bypassed, identity, or resampling with offsets
        for (CI_MODULE_SCALER *sc : {&reg.sEncoderScaler, &reg.sDisplayScaler}) {
            if (r.chance(35)) {
                continue;
            }
            sc->bBypassScaler = 0;
            sc->aOutputSize[0] = static_cast<QOR_UINT16>(r.range(0, int32_t(cw + 8)));
            sc->aOutputSize[1] = static_cast<QOR_UINT16>(r.range(0, int32_t(H + 8)));
            sc->aPitch[0] = r.chance(25) ? 32768u : uint32_t(r.range(8000, 140000));
            sc->aPitch[1] = r.chance(25) ? 32768u : uint32_t(r.range(8000, 140000));
            if (r.chance(30)) {
                sc->aOffset[0] = static_cast<QOR_UINT16>(r.below(3));
                sc->aOffset[1] = static_cast<QOR_UINT16>(r.below(3));
            }
        }
        // their taps, from a sequence of their own
        Rng taps{seed * 40503ull + 17};
        programTaps(taps, false, reg.sEncoderScaler);
        programTaps(taps, true, reg.sDisplayScaler);
        // the encoder's chroma co-sited or interstitial
        reg.sEncoderScaler.bChromaInter = static_cast<QOR_BOOL8>(taps.chance(50));
        // statistics grids and regions anywhere, sometimes outside the window
        CI_PIPELINE_STATS &st = reg.stats;
        auto grid = [&](QOR_UINT16 &left, QOR_UINT16 &top, QOR_UINT16 &w, QOR_UINT16 &h) {
            left = static_cast<QOR_UINT16>(r.below(W / 2 + 2));
            top = static_cast<QOR_UINT16>(r.below(H / 2 + 2));
            w = static_cast<QOR_UINT16>(r.below(W / 4 + 3));
            h = static_cast<QOR_UINT16>(r.below(H / 4 + 3));
        };
        grid(st.sExposureStats.ui16Left, st.sExposureStats.ui16Top, st.sExposureStats.ui16Width,
             st.sExposureStats.ui16Height);
        st.sExposureStats.ui16PixelMax = static_cast<QOR_UINT16>(r.range(100, 4095));
        grid(st.sFocusStats.ui16Left, st.sFocusStats.ui16Top, st.sFocusStats.ui16Width, st.sFocusStats.ui16Height);
        st.sFocusStats.ui16ROILeft = static_cast<QOR_UINT16>(r.below(W));
        st.sFocusStats.ui16ROITop = static_cast<QOR_UINT16>(r.below(H));
        st.sFocusStats.ui16ROIRight = static_cast<QOR_UINT16>(st.sFocusStats.ui16ROILeft + r.below(W + 4));
        st.sFocusStats.ui16ROIBottom = static_cast<QOR_UINT16>(st.sFocusStats.ui16ROITop + r.below(H + 4));
        grid(st.sHistStats.ui16Left, st.sHistStats.ui16Top, st.sHistStats.ui16Width, st.sHistStats.ui16Height);
        if (r.chance(40)) {
            st.sHistStats.ui16InputOffset = static_cast<QOR_UINT16>(r.range(0, 700));
            st.sHistStats.ui16InputScale = static_cast<QOR_UINT16>(r.range(4000, 65535));
        }
        CI_MODULE_WBS &wbs = st.sWhiteBalanceStats;
        wbs.ui8ActiveROI = static_cast<QOR_UINT8>(r.below(3));
        for (int k = 0; k < 2; k++) {
            wbs.aRoiLeft[k] = static_cast<QOR_UINT16>(r.below(W + 2));
            wbs.aRoiTop[k] = static_cast<QOR_UINT16>(r.below(H));
            wbs.aRoiRight[k] = static_cast<QOR_UINT16>(wbs.aRoiLeft[k] + r.below(W + 4));
            wbs.aRoiBottom[k] = static_cast<QOR_UINT16>(wbs.aRoiTop[k] + r.below(H + 4));
            wbs.aRMax[k] = static_cast<QOR_UINT16>(r.range(200, 2400));
            wbs.aGMax[k] = static_cast<QOR_UINT16>(r.range(200, 2400));
            wbs.aBMax[k] = static_cast<QOR_UINT16>(r.range(200, 2400));
            wbs.aYMax[k] = static_cast<QOR_UINT16>(r.range(200, 2400));
        }
        wbs.ui16RGBOffset = static_cast<QOR_INT16>(r.range(-200, 200));
        wbs.ui16YOffset = static_cast<QOR_INT16>(r.range(-200, 200));
        CI_MODULE_AWS &aws = st.sAutoWhiteBalanceStats;
        aws.ui16GridStartColumn = static_cast<QOR_UINT16>(r.below(cw / 2 + 1));
        aws.ui16GridStartRow = static_cast<QOR_UINT16>(r.below(ch / 2 + 1));
        aws.ui16GridTileWidth = static_cast<QOR_UINT16>(r.below(cw / 4 + 2));
        aws.ui16GridTileHeight = static_cast<QOR_UINT16>(r.below(ch / 4 + 2));
        aws.ui16RedDarkThresh = static_cast<QOR_UINT16>(r.below(3000));
        aws.ui16GreenDarkThresh = static_cast<QOR_UINT16>(r.below(3000));
        aws.ui16BlueDarkThresh = static_cast<QOR_UINT16>(r.below(3000));
        aws.ui16RedClipThresh = static_cast<QOR_UINT16>(r.range(20000, 65535));
        aws.ui16GreenClipThresh = static_cast<QOR_UINT16>(r.range(20000, 65535));
        aws.ui16BlueClipThresh = static_cast<QOR_UINT16>(r.range(20000, 65535));
        if (r.chance(20)) {
            info.config.eOutputConfig &= r.next();
        }

        // lens shading: a random matrix, gradients
        if (r.chance(50)) {
            CI_MODULE_LSH_MAT &m = settings.lshConfig;
            m.ui8TileSizeLog2 = static_cast<QOR_UINT8>(r.range(2, 5));
            m.ui8BitsPerDiff = static_cast<QOR_UINT8>(r.range(3, 8));
            m.ui16Width = static_cast<QOR_UINT16>(r.chance(10) ? 1 : (cw >> m.ui8TileSizeLog2) + r.range(1, 3));
            m.ui16Height = static_cast<QOR_UINT16>((ch >> m.ui8TileSizeLog2) + r.range(1, 3));
            m.ui16OffsetX = static_cast<QOR_UINT16>(r.below(3));
            m.ui16OffsetY = static_cast<QOR_UINT16>(r.below(3));
            m.ui32Stride = 2 + (m.ui16Width * m.ui8BitsPerDiff + 7) / 8 + r.below(4);
            lsh.resize(size_t(m.ui32Stride) * m.ui16Height * 4);
            for (auto &b : lsh) {
                b = static_cast<uint8_t>(r.next());
            }
            for (size_t line = 0; line < size_t(m.ui16Height) * 4; line++) {
                const uint32_t v = r.range(700, 2200);
                lsh[line * m.ui32Stride] = static_cast<uint8_t>(v);
                lsh[line * m.ui32Stride + 1] = static_cast<uint8_t>(v >> 8);
            }
            settings.lshMatrix = lsh.data();
            settings.lshMatrixSize = lsh.size();
        }
        if (r.chance(30)) {
            for (int c = 0; c < 4; c++) {
                info.lshConfig.aGradientsX[c] = static_cast<QOR_UINT16>(r.range(-900, 900));
                info.lshConfig.aGradientsY[c] = static_cast<QOR_UINT16>(r.range(-900, 900));
            }
        }

        // outputs: encoder, display (RGB, packed 4:4:4 or Bayer data extraction), HDR and raw extraction
        static const pxlFormat encFormats[] = {YUV_420_PL12_8, YVU_422_PL12_8, YUV_420_PL12_10, YVU_422_PL12_10};
        static const pxlFormat dispFormats[] = {
            RGB_888_24,   RGB_888_32,    RGB_101010_32, BGR_161616_64, PXL_ISP_444IL3YCbCr8, PXL_ISP_444IL3YCrCb10,
            BAYER_RGGB_8, BAYER_RGGB_10, BAYER_RGGB_12, BAYER_TIFF_10, BAYER_TIFF_12};
        static const pxlFormat rawFormats[] = {BAYER_TIFF_10, BAYER_TIFF_12};
        info.config.eEncType.eFmt = r.chance(85) ? encFormats[r.below(4)] : PXL_NONE;
        info.config.eDispType.eFmt = r.chance(85) ? dispFormats[r.below(11)] : PXL_NONE;
        info.config.eDataExtraction = r.chance(50) ? CI_INOUT_BLACK_LEVEL : CI_INOUT_FILTER_LINESTORE;
        info.config.eHDRExtType.eFmt = r.chance(25) ? BGR_101010_32 : PXL_NONE;
        info.config.eRaw2DExtraction.eFmt = r.chance(25) ? rawFormats[r.below(2)] : PXL_NONE;
        reg.config = info.config;

        const size_t big = size_t(W + 16) * (H + 16) * 8 + 4096;
        for (auto *p : {&enc, &disp, &hdr, &raw}) {
            p->assign(big, 0xA5);
        }
        stats.assign(norva_sim::kIspStatsSize, 0x5A);
        outputs.encoder.data = enc.data();
        outputs.encoder.size = enc.size();
        if (r.chance(30)) {
            // tiled: tiles of 64 bytes × 8 rows
            outputs.encoder.stride = outputs.encoder.chromaStride = 64 * ((W * 2 + 63) / 64 + 1);
            outputs.encoder.tileStride = 64;
            outputs.encoder.tileHeight = 8;
            outputs.encoder.chromaOffset = outputs.encoder.stride * ((H + 16) / 8 * 8 + 8);
        }
        outputs.display.data = disp.data();
        outputs.display.size = disp.size();
        outputs.display.offset = r.chance(20) ? 128 : 0;
        outputs.hdrExtraction.data = hdr.data();
        outputs.hdrExtraction.size = hdr.size();
        outputs.raw2D.data = raw.data();
        outputs.raw2D.size = raw.size();
        outputs.statistics = stats.data();
        settings.registers = &reg;
        settings.info = &info;
        settings.gamma = &gamma;
        settings.privateValue = static_cast<uint8_t>(seed);

        // the tone mapper's ranges, chroma scales and local correction; the black-body filter of the
        // auto-white-balance statistics
        if (r.chance(40)) {
            CI_MODULE_TNM &tnm = reg.sToneMapping;
            tnm.inputLumaOffset = static_cast<QOR_UINT16>(r.range(0, 2048));
            tnm.inputLumaScale = static_cast<QOR_UINT16>(r.range(2048, 16384));
            tnm.outputLumaOffset = static_cast<QOR_UINT16>(r.range(0, 1024));
            tnm.outputLumaScale = static_cast<QOR_UINT16>(r.range(2048, 8192));
            tnm.chromaIOScale = static_cast<QOR_UINT16>(r.range(8000, 40000));
            tnm.chromaSaturationScale = static_cast<QOR_UINT16>(r.range(0, 600));
            tnm.chromaConfigurationScale = static_cast<QOR_UINT16>(r.range(0, 2048));
            tnm.localWeights = static_cast<QOR_UINT16>(r.chance(20) ? 0 : r.range(1, 1023));
            tnm.localColumns = static_cast<QOR_UINT16>(r.below(20));
            tnm.localColWidth[0] = static_cast<QOR_UINT16>(r.range(0, int32_t(W)));
        }
        if (r.chance(30)) {
            CI_AWS_CURVE_COEFFS &c = info.sAWSCurveCoeffs;
            for (int i = 0; i < 5; i++) {
                c.aCurveCoeffX[i] = static_cast<QOR_INT16>(r.range(-2048, 2048));
                c.aCurveCoeffY[i] = static_cast<QOR_INT16>(r.range(-2048, 2048));
                c.aCurveOffset[i] = static_cast<QOR_INT16>(r.range(-3000, 3000));
                c.aCurveBoundary[i] = static_cast<QOR_INT16>(r.range(-30000, 30000));
            }
            reg.stats.sAutoWhiteBalanceStats.ui16BbDist = static_cast<QOR_UINT16>(r.below(4096));
            reg.stats.sAutoWhiteBalanceStats.ui16Log2_R_Qeff = static_cast<QOR_UINT16>(r.below(8192));
            reg.stats.sAutoWhiteBalanceStats.ui16Log2_B_Qeff = static_cast<QOR_UINT16>(r.below(8192));
        }
    }

    /** Hash of the result code, the frame result, every output buffer and the statistics. */
    uint64_t run(norva_sim::IspModel &model) {
        norva_sim::IspFrameResult result;
        const QOR_RESULT rc = model.process(input, settings, outputs, &result);
        uint64_t h = 1469598103934665603ull;
        const int32_t code = rc;
        h = fnv(h, reinterpret_cast<const uint8_t *>(&code), sizeof(code));
        const uint32_t res[7] = {result.sizes.windowWidth,   result.sizes.windowHeight, result.sizes.encoderWidth,
                                 result.sizes.encoderHeight, result.sizes.displayWidth, result.sizes.displayHeight,
                                 uint32_t(result.frameError)};
        h = fnv(h, reinterpret_cast<const uint8_t *>(res), sizeof(res));
        for (auto *p : {&enc, &disp, &hdr, &raw, &stats}) {
            h = fnv(h, p->data(), p->size());
        }
        return h;
    }
};

constexpr uint32_t kCases = NORVA_QUICK_TESTS ? 100 : 400;

/** Hashes of every case through one model (kept across cases, as a pipeline keeps it across frames). */
std::vector<uint64_t> hashes(norva_sim::IspModel &model) {
    std::vector<uint64_t> out;
    for (uint32_t i = 0; i < kCases; i++) {
        Case c(i);
        out.push_back(c.run(model));
    }
    return out;
}

uint64_t combined(const std::vector<uint64_t> &v) {
    return fnv(1469598103934665603ull, reinterpret_cast<const uint8_t *>(v.data()), v.size() * sizeof(uint64_t));
}

/**
 * Combined hash of the cases (recorded on x86-64 with one band; re-recorded when the RGB-to-YUV luma offset became
 * the register's alone, when the tone mapper came to use its luma range and chroma registers, when the
 * white-balance statistics moved after gamma, and when the cases came to cover the tone mapper's local correction
 * and the black-body filter, with the model as it was before its vector kernels were written by hand, and when
 * the white-balance clip came to count from full scale at code 4096, and when the display converter came to read
 * its offsets in output order, and when the white-balance gains and clips came to be read red first whatever the
 * Bayer order, and when the white-balance statistics' offsets came to count codes of their 12-bit input, and when the
 * scalers came to filter with their tap registers, the cases programming them, at pitches up to 4.3, and when the
 * encoder came to site its chroma by its chroma mode, the cases choosing it, and chroma at pitch 1.0 to keep the
 * window's columns).
 */
constexpr uint64_t kRecorded = 0x347bfd4283233534ull;
/** The same over the first 100 cases, recorded with it. */
constexpr uint64_t kRecordedFirst100 = 0xe1f5051b2fec4d46ull;

/**
 * Runs hashesOf through models of 1 to 4 worker threads, on the vector and then on the baseline code path, and
 * expects every run to give the hashes of the first, which go to *reference.
 */
template <typename Hashes>
void expectSameForEveryThreadCountAndCodePath(Hashes hashesOf, std::vector<uint64_t> *reference) {
    reference->clear();
    for (const bool baseline : {false, true}) {
        // the code path is chosen when a model is made
        if (baseline) {
            setenv("NORVA_SIM_BASELINE", "1", 1);
        } else {
            unsetenv("NORVA_SIM_BASELINE");
        }
        for (unsigned threads = 1; threads <= 4; threads++) {
            SCOPED_TRACE(testing::Message()
                         << threads << " threads, " << (baseline ? "baseline" : "vector") << " code");
            norva_sim::SimWorkerPool pool(threads);
            norva_sim::IspModel model;
            model.setWorkers(&pool);
            const std::vector<uint64_t> h = hashesOf(model);
            if (reference->empty()) {
                *reference = h;
                continue;
            }
            ASSERT_EQ(h.size(), reference->size());
            for (size_t i = 0; i < h.size(); i++) {
                ASSERT_EQ(h[i], (*reference)[i]) << "configuration " << i;
            }
        }
    }
    unsetenv("NORVA_SIM_BASELINE");
}

TEST(IspModelBands, SameBytesForEveryThreadCountAndCodePath) {
    std::vector<uint64_t> reference;
    expectSameForEveryThreadCountAndCodePath(hashes, &reference);
    ASSERT_EQ(reference.size(), size_t(kCases));
#if defined(__x86_64__)
    EXPECT_EQ(combined(reference), kCases == 400 ? kRecorded : kRecordedFirst100);
#endif
}

/** Cases of the tests of single blocks below. */
constexpr uint32_t kBlockCases = NORVA_QUICK_TESTS ? 40 : 120;

/** Hashes of cases with the defective-pixel block on: detection, a read map and a write area of random size. */
std::vector<uint64_t> defectHashes(norva_sim::IspModel &model) {
    std::vector<uint64_t> out;
    for (uint32_t i = 0; i < kBlockCases; i++) {
        Case c(i);
        Rng r{i * 40503ull + 7};
        CI_MODULE_DPF &d = c.reg.sDefectivePixels;
        d.eDPFEnable = r.chance(80) ? CI_DPF_DETECT_ENABLED : 0;
        d.ui8Threshold = static_cast<QOR_UINT8>(r.below(40));
        d.ui8Weight = static_cast<QOR_UINT8>(r.below(64));
        c.info.dpfConfig.eDPFEnable =
            static_cast<QOR_UINT8>(d.eDPFEnable | CI_DPF_WRITE_MAP_ENABLED | CI_DPF_READ_MAP_ENABLED);
        std::vector<uint16_t> readMap;
        const uint32_t w = 2 * (c.reg.sImagerInterface.ui16ImagerSize[0] + 1u) + 4;
        const uint32_t h = 2 * (c.reg.sImagerInterface.ui16ImagerSize[1] + 1u) + 4;
        for (uint32_t k = r.below(30); k > 0; k--) {
            readMap.push_back(static_cast<uint16_t>(r.below(w)));
            readMap.push_back(static_cast<uint16_t>(r.below(h)));
        }
        c.settings.defectMap = readMap.empty() ? nullptr : readMap.data();
        c.settings.defectCount = static_cast<uint32_t>(readMap.size() / 2);
        std::vector<uint8_t> map(8 * r.below(300) + r.below(8), 0x77);
        c.outputs.defectOutput = map.data();
        c.outputs.defectOutputSize = map.size();
        out.push_back(fnv(c.run(model), map.data(), map.size()));
    }
    return out;
}

/**
 * Hashes of cases with chromatic aberration (random polynomials, centres and shifts), encoder statistics into an
 * area of random size and the black-body filter of the auto-white-balance statistics (a random curve).
 */
std::vector<uint64_t> bayerBlockHashes(norva_sim::IspModel &model) {
    std::vector<uint64_t> out;
    for (uint32_t i = 0; i < kBlockCases; i++) {
        Case c(i);
        Rng r{i * 69069ull + 3};
        CI_MODULE_LCA &l = c.reg.sChromaAberration;
        for (int k = 0; k < 3; k++) {
            for (int axis = 0; axis < 2; axis++) {
                l.aCoeffRed[k][axis] = static_cast<QOR_INT16>(r.chance(60) ? r.range(-2048, 2047) : 0);
                l.aCoeffBlue[k][axis] = static_cast<QOR_INT16>(r.chance(60) ? r.range(-2048, 2047) : 0);
            }
        }
        for (int axis = 0; axis < 2; axis++) {
            l.aOffsetRed[axis] = static_cast<QOR_UINT16>(r.below(200));
            l.aOffsetBlue[axis] = static_cast<QOR_UINT16>(r.below(200));
            l.aShift[axis] = static_cast<QOR_UINT8>(r.below(4));
        }
        c.info.config.eOutputConfig |= CI_SAVE_ENS;
        c.reg.stats.sEncStats.ui8Log2NCouples = static_cast<QOR_UINT8>(r.below(3));
        c.reg.stats.sEncStats.ui8SubExp = static_cast<QOR_UINT8>(r.below(3));
        std::vector<uint8_t> ens(8 * r.below(30) + r.below(8), 0x55);
        c.outputs.ensOutput = ens.data();
        c.outputs.ensOutputSize = ens.size();
        CI_MODULE_AWS &a = c.reg.stats.sAutoWhiteBalanceStats;
        a.ui16Log2_R_Qeff = static_cast<QOR_UINT16>(r.range(-64, 64) & 0x1FFF);
        a.ui16Log2_B_Qeff = static_cast<QOR_UINT16>(r.range(-64, 64) & 0x1FFF);
        a.ui16BbDist = static_cast<QOR_UINT16>(r.below(40));
        CI_AWS_CURVE_COEFFS &k = c.info.sAWSCurveCoeffs;
        for (int s = 0; s < 5; s++) {
            k.aCurveCoeffX[s] = static_cast<QOR_INT16>(r.range(-1024, 1024));
            k.aCurveCoeffY[s] = static_cast<QOR_INT16>(r.range(-1024, 1024));
            k.aCurveOffset[s] = static_cast<QOR_INT16>(r.range(-1024, 1024));
            k.aCurveBoundary[s] = static_cast<QOR_INT16>(r.range(-2048, 2048));
        }
        out.push_back(fnv(c.run(model), ens.data(), ens.size()));
    }
    return out;
}

/**
 * The memory-colour, vibrancy and sharpening registers of case i at random (fixed seed): memory colour on with
 * slots of which some weigh nothing (every gain 0, or the ellipse off every pixel), vibrancy curves (sometimes the
 * identity), sharpening at random strengths, thresholds, weights, limits and gates (sometimes bypassed).
 */
void randomEnhancer(uint32_t i, Case &c) {
    Rng r{i * 2246822519ull + 11};
    CI_MODULE_MIE &e = c.reg.sImageEnhancer;
    e.bMemoryColour = r.chance(75);
    for (int j = 0; j < 3; j++) {
        const bool silent = r.chance(25);
        for (int k = 0; k < 4; k++) {
            e.aGaussGain[4 * j + k] = static_cast<QOR_UINT8>(silent ? 0 : (r.chance(20) ? 0 : r.range(1, 255)));
            e.aGaussScale[4 * j + k] = static_cast<QOR_UINT8>(r.chance(10) ? 0 : r.range(1, 255));
        }
        e.aGaussMinY[j] = static_cast<QOR_UINT16>(r.range(0, r.chance(10) ? 1023 : 600));
        e.aGaussScaleY[j] = static_cast<QOR_UINT8>(r.range(0, 48));
        e.aGaussCB[j] = static_cast<QOR_INT8>(r.range(-128, 127));
        e.aGaussCR[j] = static_cast<QOR_INT8>(r.range(-128, 127));
        e.aGaussRot[2 * j] = static_cast<QOR_INT8>(r.range(-128, 127));
        e.aGaussRot[2 * j + 1] = static_cast<QOR_INT8>(r.range(-128, 127));
        e.aGaussKB[j] = static_cast<QOR_UINT8>(r.range(0, r.chance(20) ? 255 : 40));
        e.aGaussKR[j] = static_cast<QOR_UINT8>(r.range(0, r.chance(20) ? 255 : 40));
        e.aYScale[j] = static_cast<QOR_UINT8>(r.range(0, 40));
        e.aYOffset[j] = static_cast<QOR_INT16>(r.range(-4096, 4096));
        e.aCScale[j] = static_cast<QOR_UINT8>(r.range(0, 40));
        e.aRot[2 * j] = static_cast<QOR_INT8>(r.range(-128, 127));
        e.aRot[2 * j + 1] = static_cast<QOR_INT8>(r.range(-128, 127));
    }
    e.bVibrancy = r.chance(60);
    const bool identity = r.chance(15);
    for (QOR_UINT16 &m : e.aVibrancySatMul) {
        m = static_cast<QOR_UINT16>(identity ? 256 : r.range(0, 1023));
    }
    CI_MODULE_SHA &s = c.reg.sSharpening;
    s.ui8Strength = static_cast<QOR_UINT8>(r.chance(15) ? 0 : r.range(1, 255));
    s.ui8Threshold = static_cast<QOR_UINT8>(r.range(0, r.chance(30) ? 255 : 20));
    s.bDenoiseBypass = r.chance(30);
    for (int k = 0; k < 3; k++) {
        s.aGainWeight[k] = static_cast<QOR_UINT8>(r.range(0, 255));
    }
    s.ui8ELWScale = static_cast<QOR_UINT8>(r.range(0, 255));
    s.i8ELWOffset = static_cast<QOR_INT8>(r.range(-128, 127));
    for (int k = 0; k < 7; k++) {
        s.aDNSimil[k] = static_cast<QOR_UINT8>(r.range(0, 40));
        s.aDNAvoid[k] = static_cast<QOR_UINT8>(r.range(0, 60));
    }
    // mostly the outputs that carry the 10-bit planes as they leave the blocks
    if (r.chance(70)) {
        c.info.config.eEncType.eFmt = YUV_420_PL12_10;
        c.info.config.eDispType.eFmt = r.chance(50) ? PXL_ISP_444IL3YCrCb10 : PXL_ISP_444IL3YCbCr8;
        c.reg.config = c.info.config;
    }
}

/** Hashes of cases with the memory-colour, vibrancy and sharpening blocks on (randomEnhancer). */
std::vector<uint64_t> enhancerHashes(norva_sim::IspModel &model) {
    std::vector<uint64_t> out;
    for (uint32_t i = 0; i < kBlockCases; i++) {
        Case c(i);
        randomEnhancer(i, c);
        out.push_back(c.run(model));
    }
    return out;
}

/**
 * Combined hash of enhancerHashes (recorded on x86-64, and re-recorded when the encoder came to site its chroma by its
 * chroma mode: co-sited in these cases), and of its first 40 cases (re-recorded when the white-balance statistics'
 * offsets came to count codes of their 12-bit input, when the scalers came to filter with their tap registers, and
 * with the chroma siting).
 */
constexpr uint64_t kEnhancerRecorded = 0xee952f582d6e2d14ull;
constexpr uint64_t kEnhancerRecordedFirst40 = 0x309d5f088a8b3466ull;

TEST(IspModelBands, EnhancerBlocksSameBytesForEveryThreadCountAndCodePath) {
    std::vector<uint64_t> reference;
    expectSameForEveryThreadCountAndCodePath(enhancerHashes, &reference);
    ASSERT_EQ(reference.size(), size_t(kBlockCases));
    // the blocks do change most frames (the cases do not compare untouched data)
    norva_sim::IspModel model;
    uint32_t changed = 0;
    for (uint32_t i = 0; i < kBlockCases; i++) {
        Case c(i);
        randomEnhancer(i, c);
        c.reg.sImageEnhancer = CI_MODULE_MIE{};
        c.reg.sSharpening = CI_MODULE_SHA{};
        changed += c.run(model) != reference[i] ? 1u : 0u;
    }
    EXPECT_GE(changed, kBlockCases * 3 / 5);
#if defined(__x86_64__)
    EXPECT_EQ(combined(reference), kBlockCases == 120 ? kEnhancerRecorded : kEnhancerRecordedFirst40)
        << std::hex << combined(reference);
#endif
}

TEST(IspModelBands, BayerBlocksSameBytesForEveryThreadCountAndCodePath) {
    std::vector<uint64_t> reference;
    expectSameForEveryThreadCountAndCodePath(bayerBlockHashes, &reference);
}

TEST(IspModelBands, DefectivePixelsSameBytesForEveryThreadCountAndCodePath) {
    std::vector<uint64_t> reference;
    expectSameForEveryThreadCountAndCodePath(defectHashes, &reference);
}

} // namespace
