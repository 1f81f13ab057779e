/*
 * ISP model, the per-frame driver: the sizes and neutral settings, the checks of the output layouts, the tables
 * and block settings of a frame, the row bands on the worker pool and the save structure. The stages are in
 * sim_isp_rows.cpp, sim_isp_stats.cpp and sim_isp_scale.cpp (see sim_isp_internal.h); conventions:
 * platform/isp-model.md.
 */
#include "platform/sim_isp_model.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "norvacommon/ci_alloc_info.h"
#include "norvacommon/userlog.h"
#include "platform/sim_worker_pool.h"
#include "sim_isp_internal.h"

namespace norva_sim {

using isp::kBlue;
using isp::kGreen;
using isp::kGrid;
using isp::kRed;

// Both output sizes come from the imager window, not from the input frame, and process() takes its
// own sizes from here, so a caller who sizes buffers with this function gets the numbers process()
// checks them against.
IspImageSizes IspOutputSizes(const CI_PIPELINE &registers, const CI_PIPE_INFO &info) {
    IspImageSizes s;
    // The register holds the number of 2×2 cells less one: 959 gives (959 + 1) × 2 = 1920 pixels.
    // The window is therefore even in both directions and never empty.
    s.windowWidth = (uint32_t(info.iifConfig.ui16ImagerSize[0]) + 1u) * 2u;
    s.windowHeight = (uint32_t(info.iifConfig.ui16ImagerSize[1]) + 1u) * 2u;
    const isp::Scaler enc = isp::ScalerOf(registers.sEncoderScaler, false, s.windowWidth, s.windowHeight);
    const isp::Scaler disp = isp::ScalerOf(registers.sDisplayScaler, true, s.windowWidth, s.windowHeight);
    s.encoderWidth = enc.outW;
    s.encoderHeight = enc.outH;
    s.displayWidth = disp.outW;
    s.displayHeight = disp.outH;
    return s;
}

// Both structures are zeroed first, so every field not set below is 0, and the settings that need
// another value to leave the picture unchanged are then filled in. Width and height must each hold
// at least kGrid cells, since several fields store a count less one and would wrap to 65535 from a
// count of 0.
void IspNeutralSettings(uint32_t width, uint32_t height, CI_PIPELINE *r, CI_PIPE_INFO *info) {
    std::memset(r, 0, sizeof(*r));
    std::memset(info, 0, sizeof(*info));
    const uint16_t cw = static_cast<uint16_t>(width / 2), ch = static_cast<uint16_t>(height / 2);
    CI_MODULE_IIF &iif = info->iifConfig;
    iif.eBayerFormat = MOSAIC_RGGB;
    // The inverse of IspOutputSizes: a width of 1920 gives cw = 960 and stores 959. An odd width
    // loses its last column in the halving.
    iif.ui16ImagerSize[0] = static_cast<uint16_t>(cw - 1);
    iif.ui16ImagerSize[1] = static_cast<uint16_t>(ch - 1);
    info->config.eDataExtraction = CI_INOUT_NONE;
    info->config.eOutputConfig = CI_SAVE_EXS_GLOBAL | CI_SAVE_EXS_REGION | CI_SAVE_FOS_ROI | CI_SAVE_FOS_GRID |
                                 CI_SAVE_WHITEBALANCE | CI_SAVE_WHITEBALANCE_EXT | CI_SAVE_HIST_GLOBAL |
                                 CI_SAVE_HIST_REGION | CI_SAVE_FLICKER | CI_SAVE_TIMESTAMP;
    // process() reads the output configuration and the imager window from info; the register image
    // gets the same values so that the two agree.
    r->config = info->config;
    r->sImagerInterface = iif;

    // With these values process() finds the white balance to be an identity: 1024 is the gain it
    // tests for, and a clip of 4096 or more becomes 65535, which limits nothing.
    for (int c = 0; c < 4; c++) {
        r->sWhiteBalance.aGain[c] = 1024;
        r->sWhiteBalance.aClip[c] = 8191;
    }
    r->sWhiteBalance.eRGBThresholdMode = WBC_THRESHOLD;
    for (int k = 0; k < 3; k++) {
        r->sWhiteBalance.aRGBGain[k] = 16;
        r->sWhiteBalance.aRGBThreshold[k] = 510;
        // Only the diagonal is set. The other coefficients stay 0 from the memset, so no channel
        // leaks into another.
        r->sColourCorrection.aCoeff[k][k] = 512;
    }
    for (CI_MODULE_GAMUTMAPPER *gm : {&r->sMainGamutMapper, &r->sDisplayGamutMapper}) {
        gm->i16ClipMin = -512;
        gm->ui16ClipMax = 1536;
        gm->ui16SrcNorm = 1024;
        gm->aSlope[0] = gm->aSlope[1] = 1024;
    }
    // BT.709, limited range, hardware chroma order (Cr, Y, Cb)
    static const double r2y[3][3] = {{0.439, -0.399, -0.040}, {0.183, 0.614, 0.062}, {-0.101, -0.338, 0.439}};
    // Rows are R, G, B and columns Cr, Y, Cb. The factors 255/224 and 255/219 stretch
    // limited-range chroma and luma back to full range on top of the BT.709 weights.
    static const double y2r[3][3] = {{1.5748 * 255.0 / 224.0, 255.0 / 219.0, 0.0},
                                     {-0.4681 * 255.0 / 224.0, 255.0 / 219.0, -0.1873 * 255.0 / 224.0},
                                     {0.0, 255.0 / 219.0, 1.8556 * 255.0 / 224.0}};
    // RGB to YCC has 10 fraction bits and YCC to RGB has 9: 0.614 becomes 629 and 255/219 becomes
    // 596. Rounding keeps the first row balanced (450 − 409 − 41 = 0), so a grey pixel gets no Cr.
    for (int i = 0; i < 3; i++) {
        for (int j = 0; j < 3; j++) {
            r->sRGBToYCC.aCoeff[i][j] = static_cast<QOR_INT16>(std::lround(r2y[i][j] * 1024.0));
            r->sYCCToRGB.aCoeff[i][j] = static_cast<QOR_INT16>(std::lround(y2r[i][j] * 512.0));
        }
    }
    // Offsets count quarters of an 8-bit code, so limited-range black, 16, is 64. The chroma
    // offsets of this direction stay 0.
    r->sRGBToYCC.aOffset[1] = 16 * 4;
    // The way back subtracts: 128 from both chroma components and 16 from luma, in the same
    // quarter codes.
    r->sYCCToRGB.aOffset[0] = -128 * 4;
    r->sYCCToRGB.aOffset[1] = -16 * 4;
    r->sYCCToRGB.aOffset[2] = -128 * 4;
    // A straight line in steps of 32, from 32 in the first entry to 63 × 32 = 2016 in the last.
    for (int i = 0; i < 63; i++) {
        r->sToneMapping.aCurve[i] = static_cast<QOR_UINT16>((i + 1) * 32);
    }
    // tone mapper keeping every value: the span 64…192 of its input levels onto 0…256, chroma in/out 2.0
    CI_MODULE_TNM &tnm = r->sToneMapping;
    // The offset has 4 fraction bits and the scale 12: level 192 becomes (192 − 64) × 2 = 256 and
    // level 64 becomes 0.
    tnm.inputLumaOffset = 64 * 16;
    tnm.inputLumaScale = 2 * 4096;
    tnm.outputLumaScale = 4096;
    tnm.chromaIOScale = 2 * 16384;
    tnm.chromaSaturationScale = 256;
    tnm.chromaConfigurationScale = 1024;
    r->sEncoderScaler.bBypassScaler = 1;
    r->sDisplayScaler.bBypassScaler = 1;
    r->sDisplayScaler.bIsDisplay = 1;

    CI_PIPELINE_STATS &st = r->stats;
    // The division rounds down, so the seven tiles may stop short of the edge: 1920 / 7 = 274
    // covers 1918 columns and leaves the last two uncounted.
    st.sExposureStats.ui16Width = static_cast<QOR_UINT16>(width / kGrid);
    st.sExposureStats.ui16Height = static_cast<QOR_UINT16>(height / kGrid);
    // The value is on the 12-bit scale whatever the sensor depth. process() converts it, so that
    // at 10 bits only the sample value 1023 counts as clipped.
    st.sExposureStats.ui16PixelMax = 4095;
    st.sFocusStats.ui16Width = static_cast<QOR_UINT16>(width / kGrid);
    st.sFocusStats.ui16Height = static_cast<QOR_UINT16>(height / kGrid);
    // The right and bottom limits name the last column and row themselves, hence the − 1.
    st.sFocusStats.ui16ROIRight = static_cast<QOR_UINT16>(width - 1);
    st.sFocusStats.ui16ROIBottom = static_cast<QOR_UINT16>(height - 1);
    st.sWhiteBalanceStats.aRoiRight[0] = static_cast<QOR_UINT16>(width - 1);
    st.sWhiteBalanceStats.aRoiBottom[0] = static_cast<QOR_UINT16>(height - 1);
    st.sWhiteBalanceStats.aRMax[0] = st.sWhiteBalanceStats.aGMax[0] = st.sWhiteBalanceStats.aBMax[0] = 1843;
    st.sWhiteBalanceStats.aYMax[0] = 1843;
    CI_MODULE_AWS &aws = st.sAutoWhiteBalanceStats;
    aws.bEnable = 1;
    aws.ui16RedClipThresh = aws.ui16GreenClipThresh = aws.ui16BlueClipThresh = 255 * 256;
    // This grid is measured in cells, not pixels, and stored less one: 960 cells give 960 / 7 − 1
    // = 136, and process() adds the 1 back.
    aws.ui16GridTileWidth = static_cast<QOR_UINT16>(cw / kGrid - 1);
    aws.ui16GridTileHeight = static_cast<QOR_UINT16>(ch / kGrid - 1);
    // process() subtracts 256 from the offset, leaving 0, and multiplies by scale / 32768 with
    // rounding. For levels up to 1023 the factor 32767 / 32768 rounds back to the level itself, so
    // the histogram map is an identity.
    st.sHistStats.ui16InputOffset = 256;
    st.sHistStats.ui16InputScale = 32767;
    st.sHistStats.ui16Width = static_cast<QOR_UINT16>(width / kGrid);
    st.sHistStats.ui16Height = static_cast<QOR_UINT16>(height / kGrid);
}

namespace isp {

// Fills the kernel table in four groups, all given the same choice between the baseline and AVX2.
// That the AVX2 code was built in is not enough: the processor is asked at run time as well.
Kernels SelectKernels() {
    Kernels k{};
    bool avx2 = false;
#if NORVA_ISP_AVX2
    // Only the exact value "1" forces the baseline kernels; an unset variable or any other text,
    // "0" included, leaves AVX2 on.
    const char *baseline = std::getenv("NORVA_SIM_BASELINE");
    avx2 = __builtin_cpu_supports("avx2") && (baseline == nullptr || std::strcmp(baseline, "1") != 0);
#endif
    RowKernels(&k, avx2);
    StatsKernels(&k, avx2);
    ScaleKernels(&k, avx2);
    ToneKernels(&k, avx2);
    return k;
}

} // namespace isp

// The kernels are chosen once per model, so a later change of the environment variable has no
// effect on a model that already exists.
IspModel::IspModel() : m_impl(new Impl) { m_impl->k = isp::SelectKernels(); }
IspModel::~IspModel() { delete m_impl; }

// A null pool is allowed: process() then makes a single band and runs it on the calling thread.
// The pool must outlive its use here, and must not be swapped while a frame is being processed.
void IspModel::setWorkers(SimWorkerPool *workers) { m_impl->workers = workers; }

namespace {

using isp::Band;
using isp::FrameContext;

/** Columns [first, end) of each tile of a 7-tile grid that start inside n columns; returns their number. */
int gridRanges(uint32_t range[kGrid][2], uint32_t n, uint32_t start, uint32_t tile) {
    // Returned to the caller as the only sign of which entries are valid: entries from count on
    // are not written and keep what an earlier frame left there.
    int count = 0;
    // A tile size of 0 gives no tiles at all, rather than seven empty ones. With n = 100, start =
    // 40 and tile = 20 the tiles start at 40, 60 and 80; the next would start at 100, so the count
    // is 3. The 64-bit product keeps large sizes from wrapping.
    for (uint32_t t = 0; tile != 0 && t < uint32_t(kGrid) && start + uint64_t(t) * tile < n; t++, count++) {
        range[t][0] = start + t * tile;
        // A tile that starts inside but runs over the edge is cut at n: with n = 90 in the example
        // above, the last tile is 80 to 90.
        range[t][1] = uint32_t(std::min<uint64_t>(n, start + uint64_t(t + 1) * tile));
    }
    return count;
}

// Never shrinks and never clears, so that buffers are reused from frame to frame without new
// allocations. A vector may thus be longer than the current frame needs and hold old values: loops
// must run to the frame's width, not to size().
template <typename T> void atLeast(std::vector<T> &v, size_t n) {
    if (v.size() < n) {
        v.resize(n);
    }
}

/** Scratch of a band for a frame (grows only). */
/**
 * The defect write map (the bands' entries in band order, as many as the area holds, the rest zeroed) and the
 * counters of the save structure: corrected pixels, map entries produced, entries dropped past the area's end.
 */
void writeDefects(const Band *bands, unsigned nBands, const IspFrameOutputs &outputs) {
    uint32_t fixed = 0, produced = 0;
    // Counts whole 8-byte entries: an area of 20 bytes holds 2. Without an area the capacity is 0,
    // and every entry counts as dropped.
    const size_t capacity = outputs.defectOutput != nullptr ? outputs.defectOutputSize / 8 : 0;
    size_t written = 0;
    for (unsigned i = 0; i < nBands; i++) {
        fixed += bands[i].dpfFixed;
        for (const uint64_t e : bands[i].dpfEntries) {
            // Counted before the capacity test, and the loop goes on once the area is full, so
            // that the number of dropped entries comes out right.
            produced++;
            if (written < capacity) {
                // Shifts write the entry lowest byte first on any host, whatever its own byte
                // order.
                for (int k = 0; k < 8; k++) {
                    outputs.defectOutput[8 * written + k] = static_cast<uint8_t>(e >> (8 * k));
                }
                written++;
            }
        }
    }
    if (outputs.defectOutput != nullptr) {
        // Also clears a tail shorter than one entry: 20 bytes holding one entry get 12 zero bytes.
        // Nothing of the previous frame's map survives.
        std::memset(outputs.defectOutput + 8 * written, 0, outputs.defectOutputSize - 8 * written);
    }
    if (outputs.statistics != nullptr) {
        // Five entries produced with room for two give 5 − 2 = 3 dropped. Without a defect area
        // the last two words are equal.
        const uint32_t words[3] = {fixed, produced, produced - uint32_t(written)};
        for (int w = 0; w < 3; w++) {
            for (int k = 0; k < 4; k++) {
                outputs.statistics[stats_layout::kDpfCounters + 4 * w + k] = static_cast<uint8_t>(words[w] >> (8 * k));
            }
        }
    }
}

// Needs f.W and f.planeRows set beforehand. maxOut is the widest of the window and both outputs,
// since a scaler may make rows wider than the window.
void sizeBand(Band &b, const FrameContext &f, uint32_t maxOut, uint32_t vw, bool scaled) {
    const size_t W = f.W;
    for (auto *v : {&b.raw, &b.pre, &b.awsTop, &b.hisLuma, &b.fosSharp}) {
        atLeast(*v, W);
    }
    for (auto *v : {&b.o0, &b.o1, &b.o2, &b.subC0, &b.subC2}) {
        atLeast(*v, maxOut);
    }
    for (int k = 0; k < 2; k++) {
        for (auto *v : {&b.sY[k], &b.sC0[k], &b.sC2[k]}) {
            // and the co-sited encoder chroma's column -1
            atLeast(*v, maxOut + 1);
        }
    }
    atLeast(b.rowGain, W);
    atLeast(b.shaRow, W + 4);
    atLeast(b.enhRows, 8 * W);
    atLeast(b.tnmEntry, W);
    atLeast(b.awsIndex, 3 * (W / 2));
    atLeast(b.tnmLocal, W);
    // Two extra samples on each side of a row: LcaRow starts the pixels at index 2 and fills the
    // margins by mirroring, and processBand reads the rows with the same + 2.
    for (auto &r : b.ring) {
        atLeast(r, W + 4);
    }
    for (auto *v : {&b.R, &b.G, &b.B}) {
        atLeast(*v, W);
    }
    for (auto *v : {&b.r12, &b.g12, &b.b12, &b.dR, &b.dG, &b.dB}) {
        atLeast(*v, W);
    }
    for (auto *v : {&b.Y, &b.C0, &b.C2}) {
        atLeast(*v, W * f.planeRows);
    }
    if (scaled) {
        atLeast(b.scaleCols, isp::kScaleLead + W + isp::kScaleTail);
    }
    // vw is the width of the lens-shading grid and 0 when shading is off, in which case these rows
    // are left as they are.
    for (auto &r : b.lshRow) {
        atLeast(r, vw);
    }
}

/**
 * Window rows and output rows of each band: the bands share the window rows evenly; an output row (for the
 * encoder, a group of rows whose chroma is averaged) belongs to the band of the first window row it samples, and
 * its band computes the window rows up to the last row it samples.
 */
void divideRows(std::vector<Band> &bands, unsigned n, const FrameContext &f, bool enc, bool disp) {
    const uint32_t H = f.H;
    for (unsigned i = 0; i < n; i++) {
        Band &b = bands[i];
        // One band's y1 is the next one's y0 by the same formula, so there are no gaps or
        // overlaps: 1080 rows over 7 bands split at 0, 154, 308, 462, 617, 771, 925 and 1080. As n
        // is at most H, each band has at least one row.
        b.y0 = uint32_t(uint64_t(H) * i / n);
        b.y1 = uint32_t(uint64_t(H) * (i + 1) / n);
        b.yEnd = b.y1;
        b.encNext = b.encEnd = b.dispNext = b.dispEnd = 0;
        b.error = false;
    }
    if (enc) {
        const isp::Scaler &sc = f.encSc;
        // With vertically halved chroma, output rows are handed out in pairs, so that both luma
        // rows behind a chroma row belong to the same band.
        const uint32_t vsub = f.encType.ui8VSubsampling == 2 ? 2u : 1u;
        // oy runs on across the bands instead of restarting, so each output row is given out once.
        // This relies on the first sampled row never decreasing as oy grows.
        uint32_t oy = 0, first, last;
        for (unsigned i = 0; i < n; i++) {
            Band &b = bands[i];
            b.encNext = oy;
            for (; oy < sc.outH; oy += vsub) {
                isp::SourceRows(sc, oy, vsub, H, &first, &last);
                // The row that stops the loop is not consumed; the next band starts with it.
                if (first >= b.y1) {
                    break;
                }
                // If a band ends at y1 = 270 and an output row samples window rows 268 to 271,
                // yEnd becomes 272. The next band computes rows 270 and 271 too, and only there do
                // they count in the statistics.
                b.yEnd = std::max(b.yEnd, last + 1);
            }
            b.encEnd = oy;
        }
    }
    // The same division for the display, one row at a time. yEnd is only ever raised, so it ends
    // up covering the needs of both outputs.
    if (disp) {
        const isp::Scaler &sc = f.dispSc;
        uint32_t oy = 0, first, last;
        for (unsigned i = 0; i < n; i++) {
            Band &b = bands[i];
            b.dispNext = oy;
            for (; oy < sc.outH; oy++) {
                isp::SourceRows(sc, oy, 1, H, &first, &last);
                if (first >= b.y1) {
                    break;
                }
                b.yEnd = std::max(b.yEnd, last + 1);
            }
            b.dispEnd = oy;
        }
    }
}

/**
 * The rows of one band: the white-balanced Bayer rows from one above the band to one below its last computed
 * row live in the ring (rows outside the window mirror row 1 and H-2), then per row the demosaic, colour,
 * tone and the outputs whose window rows are ready. Statistics and taps count the band's own rows only.
 */
void processBand(const IspModel::Impl &m, const FrameContext &f, Band &b) {
    const uint32_t H = f.H;
    const bool fos = (f.eOutput & (CI_SAVE_FOS_ROI | CI_SAVE_FOS_GRID)) != 0;
    const uint32_t y0 = b.y0, y1 = b.y1, yEnd = b.yEnd;
    if (y0 >= yEnd) {
        return;
    }
    // Three slots are enough, as a row needs only its two neighbours. Rows y − 1 and y + 2 share a
    // slot.
    auto ring = [&b](uint32_t y) { return b.ring[y % 3].data(); };
    // with the chromatic aberration block on, the Bayer rows (and their taps) were made before: resample them
    auto bayerRow = [&](uint32_t y, bool own, uint16_t *dst) {
        if (f.lca) {
            isp::LcaRow(m, f, y, dst);
        } else {
            isp::BayerRow(m, f, b, y, own, dst);
        }
    };
    // The row above belongs to the previous band, so it is made here again with own = false and is
    // not counted twice.
    if (y0 > 0) {
        bayerRow(y0 - 1, false, ring(y0 - 1));
    }
    bayerRow(y0, y0 < y1, ring(y0));
    if (y0 + 1 < H) {
        bayerRow(y0 + 1, y0 + 1 < y1, ring(y0 + 1));
    }
    // The last row that is ever loaded: one below the last computed row, or the last row of the
    // window.
    const uint32_t lastBayer = std::min(yEnd, H - 1);
    for (uint32_t y = y0; y < yEnd; y++) {
        const bool own = y < y1;
        // Skips the two margin samples at the start of the row.
        const uint16_t *cur = ring(y) + 2;
        const uint16_t *up = (y == 0 ? ring(H > 1 ? 1 : 0) : ring(y - 1)) + 2;
        const uint16_t *dn = up;
        if (y + 1 < H) {
            dn = ring(y + 1) + 2;
        } else if (y >= 1) {
            // Below the last window row comes row H − 2 again. It is still in the ring, because no
            // row H was loaded over it.
            dn = ring(y - 1) + 2;
        }
        if (y == 0 && H > 1) {
            up = dn;
        }
        // The stages hand their pixels on through the scratch rows of the band, so demosaic,
        // colour and tone must run in this order for one row before the next begins.
        isp::DemosaicRow(m, f, b, y, up, cur, dn);
        // The rows past y1 are computed only for the scalers; the band they belong to takes their
        // focus statistics.
        if (own && fos) {
            isp::FocusRow(m, f, b, y, cur, dn);
        }
        isp::ColourRow(m, f, b);
        isp::ToneRow(m, f, b, y, own);
        // the scalers take their rows while the window rows they sample are still in the cache
        isp::EncoderRows(m, f, b, y);
        isp::DisplayRows(m, f, b, y);
        // Must stay at the end of the loop: row y + 2 overwrites row y − 1, which the stages above
        // may still read. The next turn then finds y, y + 1 and y + 2 in the ring.
        if (y + 2 <= lastBayer) {
            bayerRow(y + 2, y + 2 < y1, ring(y + 2));
        }
    }
}

// The pool hands one untyped pointer to all threads. Model and frame are shared and constant
// during a pass; each index writes to its own Band.
struct BandJob {
    const IspModel::Impl *m;
    const FrameContext *f;
    Band *bands;
};

void runBand(void *context, unsigned index) {
    const BandJob &job = *static_cast<const BandJob *>(context);
    processBand(*job.m, *job.f, job.bands[index]);
}

// First of two passes when the chromatic aberration block is on: fills the band's rows of the
// shared frame that runBand later resamples.
void runLcaBand(void *context, unsigned index) {
    const BandJob &job = *static_cast<const BandJob *>(context);
    isp::LcaBayerRows(*job.m, *job.f, job.bands[index]);
}

} // namespace

// Checks settings and buffers, prepares tables and bands, runs the passes over the bands, then
// merges their sums. Tables, bands and scratch live in the model, so one model may process only
// one frame at a time. An error met inside a band does not change the return code; it is reported
// in the statistics and in result->frameError.
QOR_RESULT IspModel::process(const IspInputFrame &input, const IspFrameSettings &settings,
                             const IspFrameOutputs &outputs, IspFrameResult *result) {
    Impl &m = *m_impl;
    using isp::kTag;
    if (settings.registers == nullptr || settings.info == nullptr || input.samples == nullptr || input.bitDepth < 1 ||
        input.bitDepth > 16 || settings.gamma == nullptr) {
        QOR_LOG_ERROR(kTag, "missing register image, gamma curve or input frame\n");
        return QOR_RES_INVALID_PARAM;
    }
    const CI_PIPELINE &reg = *settings.registers;
    const CI_PIPE_INFO &info = *settings.info;
    FrameContext f{};
    f.settings = &settings;
    f.in = &input;
    f.reg = &reg;
    f.info = &info;
    f.depth = input.bitDepth;
    // A row stride of 0 means rows follow each other without padding.
    f.inStride = input.rowStride != 0 ? input.rowStride : input.width;
    const IspImageSizes sizes = IspOutputSizes(reg, info);
    f.W = sizes.windowWidth;
    f.H = sizes.windowHeight;
    if (f.W < 4 || f.H < 2 || sizes.encoderWidth < 2 || sizes.displayWidth < 2) {
        QOR_LOG_ERROR(kTag, "imager window %ux%u too small\n", f.W, f.H);
        return QOR_RES_INVALID_PARAM;
    }
    // imager window in cells of 2×2 pixels, decimation keeps one cell in (value + 1)
    f.offX = 2u * info.iifConfig.ui16ImagerOffset[0];
    f.offY = 2u * info.iifConfig.ui16ImagerOffset[1];
    // A value of 0 steps by 2 pixels and keeps every cell; 1 steps by 4 and keeps every second
    // one. Whole cells are skipped, so the Bayer pattern stays intact.
    f.decX = 2u * (uint32_t(info.iifConfig.ui16ImagerDecimation[0]) + 1u);
    f.decY = 2u * (uint32_t(info.iifConfig.ui16ImagerDecimation[1]) + 1u);
    isp::CellColours(info.iifConfig.eBayerFormat, f.colour);
    f.eOutput = info.config.eOutputConfig;

    // one band per thread, at most one per window row
    const unsigned nBands = std::max(1u, std::min<unsigned>(m.workers != nullptr ? m.workers->threads() : 1u, f.H));
    // Bands of an earlier frame with more threads may remain at the end; the loops below therefore
    // run to nBands and not to the vector's size.
    if (m.bands.size() < nBands) {
        m.bands.resize(nBands);
    }
    Band &b0 = m.bands[0];
    // The writers live on from the previous frame. Without this reset, an output that is switched
    // off now would still count as active and write to the old buffer.
    for (isp::PlaneWriter *w : {&b0.deWriter, &b0.rawWriter, &b0.hdrWriter, &b0.encY, &b0.encC, &b0.disp}) {
        *w = isp::PlaneWriter();
    }
    // ---- outputs: check every layout before anything is written
    const CI_PIPELINE_CONFIG &cfg = info.config;
    if (outputs.encoder.data != nullptr && cfg.eEncType.eFmt != PXL_NONE) {
        if (PixelTransformYUV(&f.encType, cfg.eEncType.eFmt) != QOR_RES_OK ||
            PixelFormatIsPackedYcc(cfg.eEncType.eFmt)) {
            QOR_LOG_ERROR(kTag, "encoder format %d is not semi-planar YUV\n", int(cfg.eEncType.eFmt));
            return QOR_RES_INVALID_PARAM;
        }
        const IspOutputBuffer &b = outputs.encoder;
        uint32_t stride = b.stride, cstride = b.chromaStride, rowsAlloc = sizes.encoderHeight;
        // Strides given by the caller win; a missing one comes from the allocator's own size
        // rules, so that it matches buffers allocated by them.
        if (stride == 0 || cstride == 0) {
            CI_TILINGINFO ti{};
            const bool tiled = b.tileStride != 0 && CI_ALLOC_GetTileInfo(b.tileStride, &ti) == QOR_RES_OK;
            CI_SIZEINFO si{};
            if (CI_ALLOC_YUVSizeInfo(&f.encType, sizes.encoderWidth, sizes.encoderHeight, tiled ? &ti : nullptr, &si) !=
                QOR_RES_OK) {
                return QOR_RES_INVALID_PARAM;
            }
            stride = stride != 0 ? stride : si.ui32Stride;
            cstride = cstride != 0 ? cstride : si.ui32CStride;
            // The allocator may round the height up, and the chroma plane begins after the
            // allocated rows, not after the visible ones.
            rowsAlloc = si.ui32Height;
        }
        // an odd 4:2:0 height still gets a chroma row for its last luma row
        const uint32_t vsub = f.encType.ui8VSubsampling == 2 ? 2u : 1u;
        // 1081 luma rows give (1081 + 1) / 2 = 541 chroma rows.
        const uint32_t cRows = (sizes.encoderHeight + vsub - 1) / vsub;
        // An offset of 0 puts chroma right behind luma: with both strides given as 1920, 1080 rows
        // and no luma offset, it starts at byte 2073600.
        const size_t coff = b.chromaOffset != 0 ? b.chromaOffset : size_t(b.offset) + size_t(stride) * rowsAlloc;
        if (!b0.encY.setup(b, b.offset, stride, sizes.encoderHeight, isp::PackedRowBytes(f.encType, sizes.encoderWidth),
                           &b0.tileScratch) ||
            !b0.encC.setup(b, coff, cstride, cRows, isp::PackedRowBytes(f.encType, sizes.encoderWidth),
                           &b0.tileScratch)) {
            QOR_LOG_ERROR(kTag, "encoder buffer too small for %ux%u\n", sizes.encoderWidth, sizes.encoderHeight);
            return QOR_RES_INVALID_PARAM;
        }
    }
    f.deDisplay = false;
    if (outputs.display.data != nullptr && cfg.eDispType.eFmt != PXL_NONE) {
        const IspOutputBuffer &b = outputs.display;
        // Relies on the Bayer formats standing together in the enumeration, from BAYER_RGGB_8 to
        // BAYER_TIFF_12.
        const bool bayer = cfg.eDispType.eFmt >= BAYER_RGGB_8 && cfg.eDispType.eFmt <= BAYER_TIFF_12;
        QOR_RESULT ok = bayer ? PixelTransformBayer(&f.dispType, cfg.eDispType.eFmt, info.iifConfig.eBayerFormat)
                              : PixelTransformDisplay(&f.dispType, cfg.eDispType.eFmt);
        // Bayer data can only be taken at these two extraction points; with any other setting a
        // Bayer display format is refused.
        const bool point =
            cfg.eDataExtraction == CI_INOUT_BLACK_LEVEL || cfg.eDataExtraction == CI_INOUT_FILTER_LINESTORE;
        if (ok != QOR_RES_OK || (bayer && !point)) {
            QOR_LOG_ERROR(kTag, "display format %d cannot be written\n", int(cfg.eDispType.eFmt));
            return QOR_RES_INVALID_PARAM;
        }
        // Extracted Bayer rows never pass the display scaler, so they have the size of the window.
        const uint32_t w = bayer ? f.W : sizes.displayWidth, h = bayer ? f.H : sizes.displayHeight;
        uint32_t stride = b.stride;
        if (stride == 0) {
            CI_TILINGINFO ti{};
            const bool tiled = b.tileStride != 0 && CI_ALLOC_GetTileInfo(b.tileStride, &ti) == QOR_RES_OK;
            CI_SIZEINFO si{};
            const QOR_RESULT r = bayer ? CI_ALLOC_Raw2DSizeInfo(&f.dispType, w, h, nullptr, &si)
                                       : (PixelFormatIsPackedYcc(cfg.eDispType.eFmt)
                                              ? CI_ALLOC_YUVSizeInfo(&f.dispType, w, h, tiled ? &ti : nullptr, &si)
                                              : CI_ALLOC_RGBSizeInfo(&f.dispType, w, h, tiled ? &ti : nullptr, &si));
            if (r != QOR_RES_OK) {
                return QOR_RES_INVALID_PARAM;
            }
            stride = si.ui32Stride;
        }
        // For Bayer data b0.disp stays inactive, and so the display scaler gets no rows to make
        // further down.
        isp::PlaneWriter &wr = bayer ? b0.deWriter : b0.disp;
        if (!wr.setup(b, b.offset, stride, h, isp::PackedRowBytes(f.dispType, w), &b0.tileScratch)) {
            QOR_LOG_ERROR(kTag, "display buffer too small for %ux%u\n", w, h);
            return QOR_RES_INVALID_PARAM;
        }
        f.deDisplay = bayer;
        f.dePoint = cfg.eDataExtraction;
    }
    if (outputs.hdrExtraction.data != nullptr && cfg.eHDRExtType.eFmt != PXL_NONE) {
        const IspOutputBuffer &b = outputs.hdrExtraction;
        if (PixelTransformRGB(&f.hdrType, cfg.eHDRExtType.eFmt) != QOR_RES_OK) {
            return QOR_RES_INVALID_PARAM;
        }
        const size_t rowBytes = isp::PackedRowBytes(f.hdrType, f.W);
        // Rounded up to a multiple of 64 bytes: 7690 becomes 7744.
        const uint32_t stride = b.stride != 0 ? b.stride : static_cast<uint32_t>((rowBytes + 63) / 64 * 64);
        if (!b0.hdrWriter.setup(b, b.offset, stride, f.H, rowBytes, &b0.tileScratch)) {
            return QOR_RES_INVALID_PARAM;
        }
    }
    if (outputs.raw2D.data != nullptr && cfg.eRaw2DExtraction.eFmt != PXL_NONE) {
        const IspOutputBuffer &b = outputs.raw2D;
        if (PixelTransformBayer(&f.rawType, cfg.eRaw2DExtraction.eFmt, info.iifConfig.eBayerFormat) != QOR_RES_OK ||
            b.tileStride != 0) {
            return QOR_RES_INVALID_PARAM;
        }
        const size_t rowBytes = isp::PackedRowBytes(f.rawType, f.W);
        // Unlike the HDR rows, raw rows are packed without padding when no stride is given.
        const uint32_t stride = b.stride != 0 ? b.stride : static_cast<uint32_t>(rowBytes);
        if (!b0.rawWriter.setup(b, b.offset, stride, f.H, rowBytes, &b0.tileScratch)) {
            return QOR_RES_INVALID_PARAM;
        }
    }

    // ---- tables
    if (isp::BuildFrontLut(m, reg, f.depth)) {
        m_tableBuilds++;
    }
    if (isp::BuildGammaLut(m, *settings.gamma, reg.sGammaCorrection.bBypass != 0)) {
        m_tableBuilds++;
    }
    if (isp::BuildToneLut(m, reg.sToneMapping)) {
        m_tableBuilds++;
    }
    if (isp::BuildEnhancer(m.enh, reg.sImageEnhancer, reg.sSharpening)) {
        m_tableBuilds++;
    }
    isp::BuildAwsLog(m);
    // The table depends on the width alone, so it is rebuilt only when that changes. Column 0 maps
    // to −1, the middle column W / 2 to 0, and the last column to just under 1.
    if (m.lshCx.size() != f.W) {
        m.lshCx.resize(f.W);
        for (uint32_t x = 0; x < f.W; x++) {
            m.lshCx[x] = (float(x) - float(f.W) / 2.0f) / (float(f.W) / 2.0f);
        }
    }
    f.lsh = settings.lshMatrix != nullptr;
    // The last check that can fail. The bands have not run yet, so the output buffers are still
    // untouched.
    if (f.lsh && !isp::DecodeShading(m, settings, f.W)) {
        QOR_LOG_ERROR(kTag, "lens-shading matrix does not fit its configuration\n");
        return QOR_RES_INVALID_PARAM;
    }

    // ---- block settings
    f.wbIdentity = true;
    for (int c = 0; c < 4; c++) {
        const int k = isp::ColourOrderChannel(info.iifConfig.eBayerFormat, c);
        f.wbGain[c] = reg.sWhiteBalance.aGain[k];
        // U9.4 with 256.0 (4096) at the sensor's full scale, that is clip × 16 on the 16-bit scale: a clip of 1.0
        // or more keeps every sample, so only levels below 1.0 clip
        const uint32_t clip = reg.sWhiteBalance.aClip[k];
        // A clip of 2048 becomes 32768, and 4095 becomes 65520. From 4096 on the product would
        // pass 16 bits, so it is held at 65535.
        f.wbClip[c] = clip >= 4096u ? 65535 : int32_t(clip * 16u);
        f.wbIdentity = f.wbIdentity && f.wbGain[c] == 1024 && f.wbClip[c] == 65535;
    }
    const CI_PIPELINE_STATS &st = reg.stats;
    f.exs = (f.eOutput & (CI_SAVE_EXS_GLOBAL | CI_SAVE_EXS_REGION)) != 0;
    {
        // a sample is clipped when it reaches the pixel maximum on the 12-bit scale: deeper samples keep their top
        // 12 bits, shallower ones are stretched to full scale (v × 4095 / max, rounded)
        const uint32_t pm = st.sExposureStats.ui16PixelMax;
        if (f.depth >= 12) {
            // At 14 bits a maximum of 4095 gives 16380: the samples 16380 to 16383 all have 4095
            // as their top 12 bits.
            f.exsThreshold = pm << (f.depth - 12);
        } else {
            const uint32_t maxv = (1u << f.depth) - 1u;
            // An estimate rounded down, then one step back, so that the search starts below the
            // answer. At 10 bits with a maximum of 2048: 511 becomes 510; 510 stretches to 2041,
            // 511 to 2045 and 512 to 2050, so the threshold is 512.
            uint32_t t = uint32_t(uint64_t(pm) * maxv / 4095u);
            t = t > 0 ? t - 1 : 0;
            // The bound on t ends the search for a maximum above 4095. The threshold then lies
            // past the largest sample, and nothing counts as clipped.
            while (t <= maxv && (t * 4095u + maxv / 2) / maxv < pm) {
                t++;
            }
            f.exsThreshold = t;
        }
    }
    f.aws = (f.eOutput & CI_SAVE_WHITEBALANCE_EXT) != 0;
    {
        const CI_MODULE_AWS &a = st.sAutoWhiteBalanceStats;
        f.awsStartX = a.ui16GridStartColumn;
        f.awsStartY = a.ui16GridStartRow;
        f.awsTileW = uint32_t(a.ui16GridTileWidth) + 1u;
        f.awsTileH = uint32_t(a.ui16GridTileHeight) + 1u;
        f.awsDark[kRed] = a.ui16RedDarkThresh, f.awsDark[kGreen] = a.ui16GreenDarkThresh,
        f.awsDark[kBlue] = a.ui16BlueDarkThresh;
        f.awsClipT[kRed] = a.ui16RedClipThresh, f.awsClipT[kGreen] = a.ui16GreenClipThresh,
        f.awsClipT[kBlue] = a.ui16BlueClipThresh;
        isp::PrepareAwsFilter(f, reg, info);
    }

    // ---- defective pixels: detection from the registers, read and write maps from the pipeline information
    {
        const CI_MODULE_DPF &d = reg.sDefectivePixels;
        const uint8_t bits = info.dpfConfig.eDPFEnable;
        f.dpfDetect = (d.eDPFEnable & CI_DPF_DETECT_ENABLED) != 0;
        // The write map lists what detection finds, so it needs detection as well as its own bit;
        // the read map below works without detection.
        f.dpfWrite = f.dpfDetect && (bits & CI_DPF_WRITE_MAP_ENABLED) != 0;
        f.dpfRead = (bits & CI_DPF_READ_MAP_ENABLED) != 0 && settings.defectMap != nullptr && settings.defectCount > 0;
        // The register is on an 8-bit scale: 20 becomes 320 at 12 bits and 5 at 6 bits.
        f.dpfThreshold =
            f.depth >= 8 ? int32_t(d.ui8Threshold) << (f.depth - 8) : int32_t(d.ui8Threshold) >> (8 - f.depth);
        f.dpfWeight = d.ui8Weight;
    }

    // ---- scalers, grids and bands
    {
        const int32_t hoff = int32_t(st.sHistStats.ui16InputOffset) - 256, hscale = st.sHistStats.ui16InputScale;
        m.hisIdentity = true;
        for (int32_t v = 0; v < 1024; v++) {
            // The scale has 15 fraction bits and 16384 rounds to nearest. With an offset register
            // of 200 and a scale of 16384, level 1000 becomes (1000 − 56) / 2 = 472. The clamp
            // keeps the result a valid level for offsets that push it out of range.
            m.hisMap[v] =
                static_cast<uint16_t>(isp::clampi(int32_t((int64_t(v + hoff) * hscale + 16384) >> 15), 0, 1023));
            m.hisIdentity = m.hisIdentity && m.hisMap[v] == v;
        }
    }
    // Only the column ranges are worked out here. They are the same for every row, so all bands
    // share them.
    m.exsTiles = gridRanges(m.exsRange, f.W, st.sExposureStats.ui16Left, st.sExposureStats.ui16Width);
    m.hisTiles = gridRanges(m.hisRange, f.W, st.sHistStats.ui16Left, st.sHistStats.ui16Width);
    m.fosTiles = gridRanges(m.fosRange, f.W, st.sFocusStats.ui16Left, st.sFocusStats.ui16Width);

    // A writer is active only if its setup above succeeded, so an unused output costs no scaling.
    const bool enc = b0.encY.active(), disp = b0.disp.active();
    f.encSc = isp::PrepareScaler(m.enc, reg.sEncoderScaler, false, f.W, f.H, enc);
    f.dispSc = isp::PrepareScaler(m.disp, reg.sDisplayScaler, true, f.W, f.H, disp);
    f.planeRows = isp::PlaneRowsNeeded(f, enc, disp);
    const uint32_t maxOut = std::max({f.W, sizes.encoderWidth, sizes.displayWidth});
    const bool scaled = (enc && !f.encSc.identity) || (disp && !f.dispSc.identity);
    const uint32_t vw = f.lsh ? settings.lshConfig.ui16Width : 0u;
    // Needs both scalers prepared, as the rows they sample decide how far each band must compute.
    divideRows(m.bands, nBands, f, enc, disp);
    for (unsigned i = 0; i < nBands; i++) {
        Band &b = m.bands[i];
        sizeBand(b, f, maxOut, vw, scaled);
        b.acc.clear();
        if (f.dpfDetect || f.dpfRead) {
            for (auto *v : {&b.dpfUp, &b.dpfDn, &b.dpfCur}) {
                atLeast(*v, f.W);
            }
            atLeast(b.dpfMark, f.W);
        }
        // Cleared even with the defect block off, because writeDefects reads both for every frame.
        b.dpfFixed = 0;
        b.dpfEntries.clear();
        if (i > 0) {
            // the same outputs, with the band's own scratch row for tiled layouts
            isp::PlaneWriter Band::*const writers[] = {&Band::deWriter, &Band::rawWriter, &Band::hdrWriter,
                                                       &Band::encY,     &Band::encC,      &Band::disp};
            for (auto w : writers) {
                // The copies write to the same buffers, but the scratch row must be the band's
                // own: sharing band 0's would let threads overwrite each other's tiled rows.
                b.*w = b0.*w;
                (b.*w).useScratch(&b.tileScratch);
            }
        }
    }

    isp::PrepareEncoderStats(f, outputs, enc, m.bands.data(), nBands);

    BandJob job{&m, &f, m.bands.data()};
    // This pass must be complete in all bands before the next one starts: LcaRow reads rows
    // displaced from its own, which may belong to a neighbouring band.
    if (isp::PrepareLca(m, f)) {
        if (nBands == 1 || m.workers == nullptr) {
            for (unsigned i = 0; i < nBands; i++) {
                runLcaBand(&job, i);
            }
        } else {
            m.workers->run(nBands, runLcaBand, &job);
        }
    }
    if (nBands == 1 || m.workers == nullptr) {
        for (unsigned i = 0; i < nBands; i++) {
            runBand(&job, i);
        }
    } else {
        m.workers->run(nBands, runBand, &job);
    }
    // the sums of the bands, in band order
    m.total.clear();
    bool error = false;
    for (unsigned i = 0; i < nBands; i++) {
        m.total.add(m.bands[i].acc);
        error = error || m.bands[i].error;
    }
    if (outputs.statistics != nullptr) {
        isp::WriteStatistics(m.total, f, error, settings.privateValue, m_flicker, outputs.statistics);
    }
    // Bands are read in ascending order, so the defect map comes out the same whichever thread
    // finished first.
    writeDefects(m.bands.data(), nBands, outputs);
    isp::WriteEncoderStats(f, m.bands.data(), nBands, outputs);
    if (result != nullptr) {
        result->sizes = sizes;
        result->frameError = error;
    }
    return QOR_RES_OK;
}

} // namespace norva_sim
