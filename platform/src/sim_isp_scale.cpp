/*
 * ISP model, the scalers and outputs: the encoder and display scalers, polyphase filters with the taps of their
 * registers on the 4:4:4 planes, the encoder's chroma subsampling and packing, the display's YUV to RGB with the
 * display gamut mapper and packing. Conventions: platform/isp-model.md.
 */
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "sim_isp_internal.h"

namespace norva_sim {
namespace isp {

namespace {

/**
 * Phases 0 to 3 of a register table of `taps` taps into the eight bins of a filter. The identity phase's tap of 64
 * fills a 7-bit field as 1000000, which reads as -64 in two's complement: no filter has a tap of -1.0, so the
 * pattern counts as 64.
 */
void filterOf(const QOR_INT8 *table, uint32_t taps, ScaleFilter *f) {
    f->taps = taps;
    for (uint32_t p = 0; p < 4; p++) {
        for (uint32_t k = 0; k < taps; k++) {
            const int16_t t = table[p * taps + k] == -64 ? int16_t(64) : int16_t(table[p * taps + k]);
            f->bins[p][k] = t;
            f->bins[7 - p][taps - 1 - k] = t;
        }
    }
    f->identity = 0;
    for (uint32_t b = 0; b < 8; b++) {
        bool one = true;
        for (uint32_t k = 0; k < taps; k++) {
            one = one && f->bins[b][k] == (k == taps / 2 - 1 ? 64 : 0);
        }
        f->identity |= one ? 1u << b : 0u;
    }
}

/** The first row (or column) that filter f takes at position pos, which may lie before the window. */
inline int64_t firstTap(const ScaleFilter &f, uint64_t pos) { return int64_t(pos >> 16) - int64_t(f.taps / 2 - 1); }

/** The position of the chroma row of output rows oy to oy + vsub - 1: the pair's middle for 4:2:0. */
inline uint64_t chromaPosition(const Scaler &sc, uint32_t oy, uint32_t vsub) {
    return ScalePosition(sc.offY, sc.pitchY, oy) + (vsub == 2 ? sc.pitchY : 0u);
}

inline uint32_t clampRow(int64_t r, uint32_t H) { return uint32_t(std::min<int64_t>(std::max<int64_t>(r, 0), H - 1)); }

} // namespace

Scaler ScalerOf(const CI_MODULE_SCALER &s, bool display, uint32_t inW, uint32_t inH) {
    Scaler sc;
    // the display scaler has no chroma mode: it makes no subsampled chroma
    const bool cosited = !display && s.bChromaInter == 0;
    if (s.bBypassScaler) {
        sc.cosited = cosited;
        sc.outW = inW;
        sc.outH = inH;
        return sc;
    }
    sc.outW = (uint32_t(s.aOutputSize[0]) + 1u) * 2u;
    sc.outH = uint32_t(s.aOutputSize[1]) + 1u;
    sc.pitchX = s.aPitch[0] == 0 ? 32768u : s.aPitch[0];
    sc.pitchY = s.aPitch[1] == 0 ? 32768u : s.aPitch[1];
    sc.offX = s.aOffset[0];
    sc.offY = s.aOffset[1];
    sc.identity = sc.pitchX == 32768u && sc.pitchY == 32768u && sc.offX == 0 && sc.offY == 0 && sc.outW <= inW;
    sc.cosited = cosited;
    // the hardware's taps: the encoder's 16 horizontal and 8 vertical for luma, 8 and 4 for chroma; the display's
    // half as many
    const uint32_t d = display ? 2u : 1u;
    filterOf(s.HLuma, 16u / d, &sc.hLuma);
    filterOf(s.VLuma, 8u / d, &sc.vLuma);
    filterOf(s.HChroma, 8u / d, &sc.hChroma);
    filterOf(s.VChroma, 4u / d, &sc.vChroma);
    return sc;
}

void SourceRows(const Scaler &sc, uint32_t oy, uint32_t vsub, uint32_t H, uint32_t *first, uint32_t *last) {
    const uint32_t end = std::max(std::min(oy + vsub, sc.outH), oy + 1);
    if (sc.identity) {
        *first = std::min(oy, H - 1);
        *last = std::min(end - 1, H - 1);
        return;
    }
    int64_t lo = firstTap(sc.vChroma, chromaPosition(sc, oy, vsub)), hi = lo + sc.vChroma.taps - 1;
    for (uint32_t r = oy; r < end; r++) {
        const int64_t top = firstTap(sc.vLuma, ScalePosition(sc.offY, sc.pitchY, r));
        lo = std::min(lo, top);
        hi = std::max(hi, top + int64_t(sc.vLuma.taps) - 1);
    }
    *first = clampRow(lo, H);
    *last = clampRow(hi, H);
}

void PrepareTable(ScaleTable &t, const ScaleFilter &f, const Scaler &sc, uint32_t W, bool chroma, uint32_t lead) {
    if (sc.identity) {
        return;
    }
    // chroma at half rate reaches as far with half the taps; at pitch 1.0 nothing is resampled and chroma keeps the
    // window's columns, as the identity does with no offset
    const bool half = chroma && sc.pitchX != 32768u;
    const uint32_t n = sc.outW + lead, pairs = f.taps / 2, blocks = (n + 7) / 8;
    t.taps = f.taps;
    t.half = half;
    t.lead = lead;
    t.shift = half ? 9 : 8;
    // the sources: W columns, or W / 2 pairs of columns
    const int64_t sources = half ? W / 2 : W;
    if (t.first.size() < n) {
        t.first.resize(n);
    }
    if (t.weights.size() < size_t(blocks) * pairs * 8) {
        t.weights.resize(size_t(blocks) * pairs * 8);
    }
    if (t.coeff.size() < size_t(blocks) * 8 * f.taps) {
        t.coeff.resize(size_t(blocks) * 8 * f.taps);
    }
    if (t.blockBase.size() < blocks) {
        t.blockBase.resize(blocks);
        t.pick.resize(size_t(blocks) * 8);
        t.laneBase.resize(size_t(blocks) * 2);
        t.laneBytes.resize(size_t(blocks) * 32);
    }
    int64_t lo = sources, hi = 0;
    const int64_t start = int64_t(ScalePosition(sc.offX, sc.pitchX, 0)) - int64_t(lead) * 2 * sc.pitchX;
    for (uint32_t x = 0; x < n; x++) {
        // the position in sources: source j of the pairs sits at column 2j + 1/2
        const int64_t pos = start + int64_t(x) * 2 * sc.pitchX;
        const int64_t q = half ? (pos - 32768) >> 1 : pos;
        // a column whose taps all lie right (left) of the window reads the last (first) source, as from the
        // window's edge
        const int64_t s = std::max(std::min((q >> 16) - int64_t(f.taps / 2 - 1), sources), -int64_t(f.taps));
        t.first[x] = int32_t(s + kScaleLead);
        lo = std::min(lo, s);
        hi = std::max(hi, s + int64_t(f.taps) - 1);
        const int16_t *taps = f.bins[(q >> 13) & 7];
        std::copy(taps, taps + f.taps, t.coeff.begin() + ptrdiff_t(x) * f.taps);
        for (uint32_t j = 0; j < pairs; j++) {
            t.weights[(size_t(x / 8) * pairs + j) * 8 + x % 8] =
                uint32_t(uint16_t(taps[2 * j])) | uint32_t(uint16_t(taps[2 * j + 1])) << 16;
        }
    }
    for (uint32_t x = n; x < blocks * 8; x++) {
        for (uint32_t j = 0; j < pairs; j++) {
            t.weights[(size_t(x / 8) * pairs + j) * 8 + x % 8] = 0;
        }
    }
    // the window columns the vertical pass makes: those of the sources read inside the window
    const int64_t first = std::min<int64_t>(std::max<int64_t>(lo, 0), sources - 1);
    const int64_t end = std::max<int64_t>(std::min<int64_t>(hi + 1, sources), first + 1);
    t.colLo = uint32_t(half ? 2 * first : first);
    t.colEnd = uint32_t(half ? 2 * end : end);
    t.windowed = true;
    for (uint32_t k = 0; k < blocks; k++) {
        const int32_t base = t.first[8 * k]; /* the columns only move right */
        t.blockBase[k] = base;
        for (uint32_t x = 8 * k; x < 8 * k + 8; x++) {
            const uint32_t o = x < n ? uint32_t(t.first[x] - base) : 0u;
            t.pick[x] = (o >> 1) | (o & 1u) << 31;
            t.windowed = t.windowed && o < 16u;
        }
    }
    t.lanes = true;
    for (uint32_t g = 0; g < 2 * blocks; g++) {
        const int32_t base = t.first[std::min(4 * g, n - 1)];
        t.laneBase[g] = base;
        for (uint32_t x = 4 * g; x < 4 * g + 4; x++) {
            const uint32_t o = x < n ? uint32_t(t.first[x] - base) : 0u;
            for (uint32_t b = 0; b < 4; b++) {
                t.laneBytes[4 * size_t(x) + b] = uint8_t(std::min(2 * o + b, 255u));
            }
            t.lanes = t.lanes && o + std::min(f.taps, 4u) <= 8u;
        }
    }
    // a plane at pitch 1.0 sits on the grid, phase 0: with the identity there, each column is its one source, that
    // of window column offX - lead + x (made by the vertical pass), or the window's last column past its end
    t.copy = !half && sc.pitchX == 32768u && (f.identity & 1u) != 0;
    t.copyFrom = int32_t(sc.offX) - int32_t(lead);
    t.copyCount = t.copyFrom < int32_t(W) ? std::min(n, uint32_t(int32_t(W) - t.copyFrom)) : 0u;
}

const Scaler &PrepareScaler(ScalerState &s, const CI_MODULE_SCALER &r, bool display, uint32_t W, uint32_t H,
                            bool active) {
    if (!s.valid || s.W != W || s.H != H || std::memcmp(&s.key, &r, sizeof(CI_MODULE_SCALER)) != 0) {
        s.sc = ScalerOf(r, display, W, H);
        std::memcpy(&s.key, &r, sizeof(CI_MODULE_SCALER));
        s.W = W;
        s.H = H;
        s.valid = true;
        s.tables = false;
    }
    if (active && !s.tables) {
        PrepareTable(s.luma, s.sc.hLuma, s.sc, W, false, 0);
        // co-sited encoder chroma weighs the column left of each even one: the table starts one column earlier
        PrepareTable(s.chroma, s.sc.hChroma, s.sc, W, true, s.sc.cosited ? 1u : 0u);
        s.tables = true;
    }
    return s.sc;
}

uint32_t PlaneRowsNeeded(const FrameContext &f, bool enc, bool disp) {
    uint32_t rows = 1, first, last;
    if (enc) {
        const uint32_t vsub = f.encType.ui8VSubsampling == 2 ? 2u : 1u;
        for (uint32_t oy = 0; oy < f.encSc.outH; oy += vsub) {
            SourceRows(f.encSc, oy, vsub, f.H, &first, &last);
            rows = std::max(rows, last - first + 1);
        }
    }
    if (disp) {
        for (uint32_t oy = 0; oy < f.dispSc.outH; oy++) {
            SourceRows(f.dispSc, oy, 1, f.H, &first, &last);
            rows = std::max(rows, last - first + 1);
        }
    }
    return std::min(rows, f.H);
}

namespace {

/**
 * Vertical pass of a scaler at column x: the taps' sum of the rows' samples (10-bit codes, taken as 16-bit signed
 * values) in quarters of a code, (Σ + 8) >> 4, kept within 16 bits.
 */
template <uint32_t kPairs> ISP_INLINE int32_t columnValue(const uint16_t *const *rows, const int16_t *taps, size_t x) {
    int32_t sum = 8;
    for (uint32_t k = 0; k < 2 * kPairs; k++) {
        sum += int32_t(taps[k]) * int32_t(int16_t(rows[k][x]));
    }
    return clampi(sum >> 4, -32768, 32767);
}

/** The vertical pass over columns [x0, n). */
template <uint32_t kPairs>
ISP_INLINE void scaleColumnsBody(const uint16_t *const *rows, const int16_t *taps, uint32_t x0, uint32_t n,
                                 int16_t *out) {
    for (uint32_t x = x0; x < n; x++) {
        out[x] = static_cast<int16_t>(columnValue<kPairs>(rows, taps, x));
    }
}

/** The vertical pass with the sums of pairs of columns, j from j0: V(2j) + V(2j + 1) within 16 bits. */
template <uint32_t kPairs>
ISP_INLINE void scalePairsBody(const uint16_t *const *rows, const int16_t *taps, uint32_t j0, uint32_t n,
                               int16_t *out) {
    for (uint32_t j = j0; j < n; j++) {
        const int32_t sum =
            columnValue<kPairs>(rows, taps, 2 * size_t(j)) + columnValue<kPairs>(rows, taps, 2 * size_t(j) + 1);
        out[j] = static_cast<int16_t>(clampi(sum, -32768, 32767));
    }
}

/**
 * Horizontal pass over output columns [x0, n): each column's taps on the scratch row from its first source,
 * (Σ + 2^(shift - 1)) >> shift (the taps count 64ths, the scratch quarter codes: shift 8, or 9 for sums of pairs),
 * clipped to 10 bits.
 */
template <uint32_t kPairs>
ISP_INLINE void scaleRowBody(const int16_t *v, const ScaleTable &t, uint32_t x0, uint32_t n, uint16_t *out) {
    const int32_t *first = t.first.data();
    const int16_t *coeff = t.coeff.data();
    const uint32_t shift = t.shift;
    const int32_t rounding = 1 << (shift - 1);
    for (uint32_t x = x0; x < n; x++) {
        const int16_t *src = v + first[x];
        const int16_t *taps = coeff + size_t(x) * 2 * kPairs;
        int32_t sum = rounding;
        for (uint32_t k = 0; k < 2 * kPairs; k++) {
            sum += int32_t(taps[k]) * src[k];
        }
        out[x] = static_cast<uint16_t>(clampi(sum >> shift, 0, 1023));
    }
}

/** The identity phase's horizontal pass from x0: (64 v + 128) >> 8, which is (v + 2) >> 2, clipped to 10 bits. */
ISP_INLINE void roundQuartersBody(const int16_t *v, uint32_t x0, uint32_t n, uint16_t *out) {
    for (uint32_t x = x0; x < n; x++) {
        out[x] = static_cast<uint16_t>(clampi((int32_t(v[x]) + 2) >> 2, 0, 1023));
    }
}

/** Calls f.template operator()<kPairs>() for the pairs of taps of a filter (1, 2, 4 or 8). */
template <typename F> ISP_INLINE void byPairs(uint32_t taps, F &&f) {
    switch (taps / 2) {
    case 1:
        f(std::integral_constant<uint32_t, 1>());
        break;
    case 2:
        f(std::integral_constant<uint32_t, 2>());
        break;
    case 4:
        f(std::integral_constant<uint32_t, 4>());
        break;
    default:
        f(std::integral_constant<uint32_t, 8>());
        break;
    }
}

void scaleColumnsBase(const uint16_t *const *rows, const int16_t *taps, uint32_t nTaps, uint32_t n, int16_t *out) {
    byPairs(nTaps, [&](auto pairs) { scaleColumnsBody<decltype(pairs)::value>(rows, taps, 0, n, out); });
}
void scalePairsBase(const uint16_t *const *rows, const int16_t *taps, uint32_t nTaps, uint32_t n, int16_t *out) {
    byPairs(nTaps, [&](auto pairs) { scalePairsBody<decltype(pairs)::value>(rows, taps, 0, n, out); });
}
void scaleRowBase(const int16_t *v, const ScaleTable &t, uint32_t n, uint16_t *out) {
    byPairs(t.taps, [&](auto pairs) { scaleRowBody<decltype(pairs)::value>(v, t, 0, n, out); });
}
void roundQuartersBase(const int16_t *v, uint32_t n, uint16_t *out) { roundQuartersBody(v, 0, n, out); }
#if NORVA_ISP_AVX2
/**
 * 16 columns of the vertical pass from column x: the rows taken by pairs, each column's two samples a pair of 16-bit
 * values weighed by one multiply-add, the sums packed back to 16 bits with the saturating pack.
 */
template <uint32_t kPairs>
ISP_TARGET_AVX2 inline __m256i columns16(const uint16_t *const *rows, const __m256i *pair, __m256i rounding, size_t x) {
    __m256i lo = rounding, hi = rounding;
    for (uint32_t j = 0; j < kPairs; j++) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(rows[2 * j] + x));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(rows[2 * j + 1] + x));
        lo = _mm256_add_epi32(lo, _mm256_madd_epi16(_mm256_unpacklo_epi16(a, b), pair[j]));
        hi = _mm256_add_epi32(hi, _mm256_madd_epi16(_mm256_unpackhi_epi16(a, b), pair[j]));
    }
    return _mm256_packs_epi32(_mm256_srai_epi32(lo, 4), _mm256_srai_epi32(hi, 4));
}

/** The vertical pass, 16 columns a step; with `pairs` the sums of pairs, 16 of them (32 columns) a step. */
template <uint32_t kPairs, bool kSums>
ISP_TARGET_AVX2 inline void scaleColumnsVec(const uint16_t *const *rowsIn, const int16_t *taps, uint32_t n,
                                            int16_t *out) {
    // the row pointers and pairs of taps in locals, which the stores cannot change
    const uint16_t *rows[2 * kPairs];
    __m256i pair[kPairs];
    for (uint32_t j = 0; j < kPairs; j++) {
        rows[2 * j] = rowsIn[2 * j];
        rows[2 * j + 1] = rowsIn[2 * j + 1];
        pair[j] = Pair16(taps[2 * j], taps[2 * j + 1]);
    }
    const __m256i rounding = _mm256_set1_epi32(8);
    uint32_t x = 0;
    if (kSums) {
        for (; x + 16 <= n; x += 16) {
            const __m256i a = columns16<kPairs>(rows, pair, rounding, 2 * size_t(x));
            const __m256i b = columns16<kPairs>(rows, pair, rounding, 2 * size_t(x) + 16);
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + x),
                                _mm256_permute4x64_epi64(_mm256_hadds_epi16(a, b), 0xD8));
        }
        scalePairsBody<kPairs>(rows, taps, x, n, out);
        return;
    }
    for (; x + 16 <= n; x += 16) {
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + x), columns16<kPairs>(rows, pair, rounding, x));
    }
    scaleColumnsBody<kPairs>(rows, taps, x, n, out);
}
ISP_TARGET_AVX2 void scaleColumnsAvx2(const uint16_t *const *rows, const int16_t *taps, uint32_t nTaps, uint32_t n,
                                      int16_t *out) {
    byPairs(nTaps, [&](auto pairs) { scaleColumnsVec<decltype(pairs)::value, false>(rows, taps, n, out); });
}
ISP_TARGET_AVX2 void scalePairsAvx2(const uint16_t *const *rows, const int16_t *taps, uint32_t nTaps, uint32_t n,
                                    int16_t *out) {
    byPairs(nTaps, [&](auto pairs) { scaleColumnsVec<decltype(pairs)::value, true>(rows, taps, n, out); });
}

/** The same, 16 columns a step, the rounding on 16-bit lanes (saturating: the largest values still clip to 1023). */
ISP_TARGET_AVX2 void roundQuartersAvx2(const int16_t *v, uint32_t n, uint16_t *out) {
    const __m256i two = _mm256_set1_epi16(2), zero = _mm256_setzero_si256(), top = _mm256_set1_epi16(1023);
    uint32_t x = 0;
    for (; x + 16 <= n; x += 16) {
        const __m256i q =
            _mm256_srai_epi16(_mm256_adds_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(v + x)), two), 2);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + x), _mm256_min_epi16(_mm256_max_epi16(q, zero), top));
    }
    roundQuartersBody(v, x, n, out);
}

/** Each column's pair of 16-bit values (o, o + 1 from p, table.pick's encoding of o). */
ISP_TARGET_AVX2 inline __m256i sourcePairs(const int16_t *p, __m256i pick) {
    const __m256i even = _mm256_permutevar8x32_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)), pick);
    const __m256i odd = _mm256_permutevar8x32_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 1)), pick);
    return _mm256_castps_si256(
        _mm256_blendv_ps(_mm256_castsi256_ps(even), _mm256_castsi256_ps(odd), _mm256_castsi256_ps(pick)));
}

/** How a vector kernel takes the sources of a block of 8 output columns. */
enum class Sources { kLanes, kWindow, kGather, kDot };

/** A table's members and constants in locals for the vector kernels, which the stores cannot change. */
struct RowTable {
    __m256i rounding;
    __m128i shift;
    const int32_t *first;
    const int16_t *coeff;
    const uint32_t *weights;
    const int32_t *blockBase;
    const uint32_t *pick;
    const int32_t *laneBase;
    const uint8_t *laneBytes;
};

/**
 * In each 128-bit lane, the sums of the four 32-bit values of a, b, c and d in that order: the values interleaved
 * and added (two unpacks and an addition a level), cheaper than horizontal additions.
 */
ISP_TARGET_AVX2 inline __m256i laneSums(__m256i a, __m256i b, __m256i c, __m256i d) {
    const __m256i ab = _mm256_add_epi32(_mm256_unpacklo_epi32(a, b), _mm256_unpackhi_epi32(a, b));
    const __m256i cd = _mm256_add_epi32(_mm256_unpacklo_epi32(c, d), _mm256_unpackhi_epi32(c, d));
    return _mm256_add_epi32(_mm256_unpacklo_epi64(ab, cd), _mm256_unpackhi_epi64(ab, cd));
}

/**
 * A block of 8 output columns, (Σ + 2^(shift - 1)) >> shift in 32-bit lanes. With `lanes` each pair of taps on each
 * column's pair of sources by one multiply-add, the pairs picked by byte shuffles within each half of the block
 * (taps 4m to 4m + 3 from the 8 values 4m sources from the half's first column's first tap). Otherwise short filters
 * (2 or 4 taps) do the same with the pairs picked by permutation from the 16 values from the block's first column's
 * first tap in a windowed block (the same picks for every pair of taps, 2 sources further each), gathered in another;
 * long ones (8 or 16 taps) take each column's sources in one load and its taps by multiply-adds, the partial sums
 * added across.
 */
template <uint32_t kPairs, Sources kFrom>
ISP_TARGET_AVX2 inline __m256i scaleBlock(const int16_t *v, const RowTable &t, uint32_t x) {
    const int32_t *first = t.first + x;
    if (kFrom == Sources::kDot && kPairs == 8) {
        const int16_t *c = t.coeff + size_t(x) * 16;
        __m256i p[8];
        for (int i = 0; i < 8; i++) {
            p[i] = _mm256_madd_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(v + first[i])),
                                     _mm256_loadu_si256(reinterpret_cast<const __m256i *>(c + 16 * i)));
        }
        // columns 0-3 then 4-7, each lane's half of their sums
        const __m256i e = laneSums(p[0], p[1], p[2], p[3]), f = laneSums(p[4], p[5], p[6], p[7]);
        const __m256i sum =
            _mm256_add_epi32(_mm256_permute2x128_si256(e, f, 0x20), _mm256_permute2x128_si256(e, f, 0x31));
        return _mm256_sra_epi32(_mm256_add_epi32(sum, t.rounding), t.shift);
    }
    if (kFrom == Sources::kDot) {
        // two columns to a vector, one in each half
        const int16_t *c = t.coeff + size_t(x) * 8;
        __m256i q[4];
        for (int i = 0; i < 4; i++) {
            const __m256i s = _mm256_inserti128_si256(
                _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(v + first[2 * i]))),
                _mm_loadu_si128(reinterpret_cast<const __m128i *>(v + first[2 * i + 1])), 1);
            q[i] = _mm256_madd_epi16(s, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(c + 16 * i)));
        }
        // columns 0, 2, 4, 6 in the low half, 1, 3, 5, 7 in the high one
        const __m256i e = laneSums(q[0], q[1], q[2], q[3]);
        const __m256i sum = _mm256_permutevar8x32_epi32(e, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
        return _mm256_sra_epi32(_mm256_add_epi32(sum, t.rounding), t.shift);
    }
    const uint32_t *w = t.weights + size_t(x / 8) * kPairs * 8;
    __m256i sum = t.rounding;
    if (kFrom == Sources::kLanes) {
        // each half's 8 values from its first column's tap 4m hold every column's taps 4m to 4m + 3
        const int16_t *lo = v + t.laneBase[x / 4], *hi = v + t.laneBase[x / 4 + 1];
        const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(t.laneBytes + 4 * size_t(x)));
        const __m256i next = _mm256_add_epi8(bytes, _mm256_set1_epi8(4));
        __m256i src = _mm256_setzero_si256();
        for (uint32_t j = 0; j < kPairs; j++) {
            if (j % 2 == 0) {
                src = _mm256_inserti128_si256(
                    _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(lo + 2 * j))),
                    _mm_loadu_si128(reinterpret_cast<const __m128i *>(hi + 2 * j)), 1);
            }
            const __m256i pairs = _mm256_shuffle_epi8(src, j % 2 == 0 ? bytes : next);
            sum = _mm256_add_epi32(
                sum, _mm256_madd_epi16(pairs, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(w + 8 * j))));
        }
    } else if (kFrom == Sources::kWindow) {
        const int16_t *base = v + t.blockBase[x / 8];
        const __m256i pick = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(t.pick + x));
        for (uint32_t j = 0; j < kPairs; j++) {
            sum = _mm256_add_epi32(sum,
                                   _mm256_madd_epi16(sourcePairs(base + 2 * j, pick),
                                                     _mm256_loadu_si256(reinterpret_cast<const __m256i *>(w + 8 * j))));
        }
    } else {
        const __m256i firsts = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(first));
        for (uint32_t j = 0; j < kPairs; j++) {
            const __m256i pairs = _mm256_i32gather_epi32(reinterpret_cast<const int *>(v + 2 * j), firsts, 2);
            sum = _mm256_add_epi32(
                sum, _mm256_madd_epi16(pairs, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(w + 8 * j))));
        }
    }
    return _mm256_sra_epi32(sum, t.shift);
}

/** Blocks of 8 columns, two a step (one pack and store for 16 columns), clipped to 10 bits; the rest one by one. */
template <uint32_t kPairs, Sources kFrom>
ISP_TARGET_AVX2 inline void scaleRowVec(const int16_t *v, const ScaleTable &table, uint32_t n, uint16_t *out) {
    const RowTable t{_mm256_set1_epi32(1 << (table.shift - 1)),
                     _mm_cvtsi32_si128(int(table.shift)),
                     table.first.data(),
                     table.coeff.data(),
                     table.weights.data(),
                     table.blockBase.data(),
                     table.pick.data(),
                     table.laneBase.data(),
                     table.laneBytes.data()};
    const __m256i top = _mm256_set1_epi16(1023);
    uint32_t x = 0;
    for (; x + 16 <= n; x += 16) {
        const __m256i s0 = scaleBlock<kPairs, kFrom>(v, t, x), s1 = scaleBlock<kPairs, kFrom>(v, t, x + 8);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + x),
                            _mm256_min_epu16(_mm256_permute4x64_epi64(_mm256_packus_epi32(s0, s1), 0xD8), top));
    }
    if (x + 8 <= n) {
        const __m256i s = scaleBlock<kPairs, kFrom>(v, t, x);
        const __m256i packed = _mm256_min_epu16(_mm256_permute4x64_epi64(_mm256_packus_epi32(s, s), 0x08), top);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + x), _mm256_castsi256_si128(packed));
        x += 8;
    }
    scaleRowBody<kPairs>(v, table, x, n, out);
}
ISP_TARGET_AVX2 void scaleRowAvx2(const int16_t *v, const ScaleTable &t, uint32_t n, uint16_t *out) {
    if (t.lanes) {
        byPairs(t.taps, [&](auto pairs) { scaleRowVec<decltype(pairs)::value, Sources::kLanes>(v, t, n, out); });
        return;
    }
    switch (t.taps) {
    case 16:
        scaleRowVec<8, Sources::kDot>(v, t, n, out);
        break;
    case 8:
        scaleRowVec<4, Sources::kDot>(v, t, n, out);
        break;
    default:
        byPairs(t.taps, [&](auto pairs) {
            if (t.windowed) {
                scaleRowVec<decltype(pairs)::value, Sources::kWindow>(v, t, n, out);
            } else {
                scaleRowVec<decltype(pairs)::value, Sources::kGather>(v, t, n, out);
            }
        });
        break;
    }
}
#endif

} // namespace

void ScalePlaneRow(const Kernels &k, const ScaleFilter &v, uint64_t pos, const ScaleTable &h, const uint16_t *plane,
                   uint32_t ringRows, uint32_t W, uint32_t H, uint32_t n, int16_t *scratch, uint16_t *out) {
    // rows above or below the window take its first or last row
    const uint16_t *rows[kMaxScaleTaps];
    const int64_t top = firstTap(v, pos);
    const uint32_t bin = uint32_t(pos >> 13) & 7u;
    const int16_t *taps = v.bins[bin];
    uint32_t nTaps = v.taps;
    if ((v.identity >> bin & 1u) != 0) {
        // the identity phase: the row at floor(pos) alone, as a pair of taps 64 and 0
        static const int16_t kOne[2] = {64, 0};
        rows[0] = rows[1] = plane + size_t(clampRow(top + v.taps / 2 - 1, H) % ringRows) * W + h.colLo;
        taps = kOne;
        nTaps = 2;
    } else {
        for (uint32_t i = 0; i < v.taps; i++) {
            rows[i] = plane + size_t(clampRow(top + i, H) % ringRows) * W + h.colLo;
        }
    }
    int16_t *const lead = scratch + kScaleLead;
    // chroma's sources are the sums of pairs of columns
    uint32_t lo = h.colLo, end = h.colEnd, sources = W;
    if (h.half) {
        lo /= 2, end /= 2, sources /= 2;
        k.scalePairs(rows, taps, nTaps, end - lo, lead + lo);
    } else {
        k.scaleColumns(rows, taps, nTaps, end - lo, lead + lo);
    }
    // and sources left or right of the window its first or last
    if (lo == 0) {
        std::fill(scratch, lead, lead[0]);
    }
    if (end == sources) {
        std::fill(lead + sources, lead + sources + kScaleTail, lead[sources - 1]);
    }
    if (h.copy) {
        k.roundQuarters(lead + h.copyFrom, h.copyCount, out);
        if (h.copyCount < n) {
            k.roundQuarters(lead + W - 1, 1, out + h.copyCount);
            std::fill(out + h.copyCount + 1, out + n, out[h.copyCount]);
        }
        return;
    }
    k.scaleRow(scratch, h, n, out);
}

namespace {

/**
 * YUV to RGB of one row (inputs in the hardware order) with the display gamut mapper's clip, 10-bit.
 * Σ a · (in + offset) = Σ a · in + Σ a · offset: products of 16-bit coefficients and 10-bit codes on 16-bit
 * lanes, sums taken modulo 2^32 (the exact sum fits 32 bits, the partial ones need not).
 */
ISP_INLINE void yuvToRgbBody(const int16_t *coeff, const int32_t *k, int32_t lo, int32_t hi,
                             const uint16_t *__restrict c0, const uint16_t *__restrict y, const uint16_t *__restrict c2,
                             uint32_t n, uint16_t *__restrict o0, uint16_t *__restrict o1, uint16_t *__restrict o2) {
    const int16_t a00 = coeff[0], a01 = coeff[1], a02 = coeff[2];
    const int16_t a10 = coeff[3], a11 = coeff[4], a12 = coeff[5];
    const int16_t a20 = coeff[6], a21 = coeff[7], a22 = coeff[8];
    const uint32_t k0 = uint32_t(k[0]), k1 = uint32_t(k[1]), k2 = uint32_t(k[2]);
    for (uint32_t x = 0; x < n; x++) {
        const int16_t i0 = static_cast<int16_t>(c0[x]), i1 = static_cast<int16_t>(y[x]),
                      i2 = static_cast<int16_t>(c2[x]);
        const uint32_t s0 = uint32_t(a00 * i0) + uint32_t(a01 * i1) + uint32_t(a02 * i2) + k0;
        const uint32_t s1 = uint32_t(a10 * i0) + uint32_t(a11 * i1) + uint32_t(a12 * i2) + k1;
        const uint32_t s2 = uint32_t(a20 * i0) + uint32_t(a21 * i1) + uint32_t(a22 * i2) + k2;
        o0[x] = static_cast<uint16_t>(clampi(static_cast<int32_t>(s0) >> 9, lo, hi));
        o1[x] = static_cast<uint16_t>(clampi(static_cast<int32_t>(s1) >> 9, lo, hi));
        o2[x] = static_cast<uint16_t>(clampi(static_cast<int32_t>(s2) >> 9, lo, hi));
    }
}
#if NORVA_ISP_AVX2
/**
 * One output row of 16 pixels: coefficient pairs ab and c1, constant kk, then the clip on the packed 16-bit
 * values (packing saturates below at 0 ≤ lo, above at 65535 ≥ hi).
 */
ISP_TARGET_AVX2 inline __m256i yuvToRgbRow16(const Interleaved3 &v, __m256i ab, __m256i c1, __m256i kk, __m256i vlo,
                                             __m256i vhi) {
    const __m256i a = _mm256_srai_epi32(_mm256_add_epi32(Sum3Lo(v, ab, c1), kk), 9);
    const __m256i b = _mm256_srai_epi32(_mm256_add_epi32(Sum3Hi(v, ab, c1), kk), 9);
    return _mm256_min_epu16(_mm256_max_epu16(_mm256_packus_epi32(a, b), vlo), vhi);
}

/**
 * The same with 16 pixels a step, the products summed by pairs on 16-bit lanes (a clip within 0 ≤ lo ≤ hi ≤ 65535,
 * the range of the packed values).
 */
ISP_TARGET_AVX2 void yuvToRgbAvx2(const int16_t *coeff, const int32_t *k, int32_t lo, int32_t hi, const uint16_t *c0,
                                  const uint16_t *y, const uint16_t *c2, uint32_t n, uint16_t *o0, uint16_t *o1,
                                  uint16_t *o2) {
    uint32_t x = 0;
    if (0 <= lo && lo <= hi && hi <= 65535) {
        __m256i ab[3], c1[3], kk[3];
        for (int r = 0; r < 3; r++) {
            ab[r] = Pair16(coeff[3 * r], coeff[3 * r + 1]);
            c1[r] = Pair16(coeff[3 * r + 2], 0);
            kk[r] = _mm256_set1_epi32(k[r]);
        }
        const __m256i vlo = _mm256_set1_epi16(static_cast<int16_t>(lo)),
                      vhi = _mm256_set1_epi16(static_cast<int16_t>(hi));
        uint16_t *outs[3] = {o0, o1, o2};
        for (; x + 16 <= n; x += 16) {
            const Interleaved3 v = Interleave3(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(c0 + x)),
                                               _mm256_loadu_si256(reinterpret_cast<const __m256i *>(y + x)),
                                               _mm256_loadu_si256(reinterpret_cast<const __m256i *>(c2 + x)));
            for (int r = 0; r < 3; r++) {
                _mm256_storeu_si256(reinterpret_cast<__m256i *>(outs[r] + x),
                                    yuvToRgbRow16(v, ab[r], c1[r], kk[r], vlo, vhi));
            }
        }
    }
    yuvToRgbBody(coeff, k, lo, hi, c0 + x, y + x, c2 + x, n - x, o0 + x, o1 + x, o2 + x);
}
#endif

ISP_INLINE void packTripletsBody(pxlFormat format, const uint16_t *o0, const uint16_t *o1, const uint16_t *o2,
                                 uint32_t n, uint8_t *out) {
    PackTripletsInline(format, o0, o1, o2, n, out);
}
void packTripletsBase(pxlFormat format, const uint16_t *o0, const uint16_t *o1, const uint16_t *o2, uint32_t n,
                      uint8_t *out) {
    packTripletsBody(format, o0, o1, o2, n, out);
}
#if NORVA_ISP_AVX2
/** 16 10-bit values rounded to 8 bits, clamped to 255, in 16-bit lanes. */
ISP_TARGET_AVX2 inline __m256i round8x16(__m256i v) {
    return _mm256_min_epu16(_mm256_srli_epi16(_mm256_adds_epu16(v, _mm256_set1_epi16(2)), 2), _mm256_set1_epi16(255));
}
ISP_TARGET_AVX2 inline __m256i to8x16(const uint16_t *p) {
    return round8x16(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)));
}

/**
 * The same; the 32-bit 8-bit formats 16 pixels a step, straight into the output: each component rounded to 8 bits
 * (the saturating addition keeps the largest values at 255 as the common body does), the words o2 | o1 << 8 |
 * o0 << 16 formed on 16-bit lanes and interleaved into pixel order.
 */
ISP_TARGET_AVX2 void packTripletsAvx2(pxlFormat format, const uint16_t *o0, const uint16_t *o1, const uint16_t *o2,
                                      uint32_t n, uint8_t *out) {
    if (format != RGB_888_32 && format != BGR_888_32) {
        packTripletsBody(format, o0, o1, o2, n, out);
        return;
    }
    uint32_t x = 0;
    for (; x + 16 <= n; x += 16) {
        const __m256i low = _mm256_or_si256(to8x16(o2 + x), _mm256_slli_epi16(to8x16(o1 + x), 8)),
                      high = to8x16(o0 + x);
        // pixels 0-3 | 8-11 and 4-7 | 12-15, then in order
        const __m256i a = _mm256_unpacklo_epi16(low, high), b = _mm256_unpackhi_epi16(low, high);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 4 * size_t(x)), _mm256_permute2x128_si256(a, b, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 4 * size_t(x) + 32),
                            _mm256_permute2x128_si256(a, b, 0x31));
    }
    packTripletsBody(format, o0 + x, o1 + x, o2 + x, n - x, out + 4 * size_t(x));
}
#endif

/** A display row: YUV to RGB into o0, o1, o2, then packed. */
void displayRowBase(pxlFormat format, const int16_t *coeff, const int32_t *k, int32_t lo, int32_t hi,
                    const uint16_t *c0, const uint16_t *y, const uint16_t *c2, uint32_t n, uint16_t *o0, uint16_t *o1,
                    uint16_t *o2, uint8_t *out) {
    yuvToRgbBody(coeff, k, lo, hi, c0, y, c2, n, o0, o1, o2);
    packTripletsBody(format, o0, o1, o2, n, out);
}
#if NORVA_ISP_AVX2
/**
 * The same; the 32-bit 8-bit formats 16 pixels a step straight from the inputs into the output, when no sum can
 * leave 32 bits (below 2^31 in size with any 16-bit inputs) and 0 ≤ lo ≤ hi ≤ 65535; the last pixels go through
 * o0, o1, o2, other formats and settings take the two kernels in turn. The rounding to 8 bits of a clipped value,
 * (clip(s >> 9) + 2) >> 2, is nondecreasing in s, so it is the clip of (s + 1024) >> 11 (the same floor) to the
 * rounded bounds, capped at 255: one shift, on the packed 16-bit values the clip as before.
 */
ISP_TARGET_AVX2 void displayRowAvx2(pxlFormat format, const int16_t *coeff, const int32_t *k, int32_t lo, int32_t hi,
                                    const uint16_t *c0, const uint16_t *y, const uint16_t *c2, uint32_t n, uint16_t *o0,
                                    uint16_t *o1, uint16_t *o2, uint8_t *out) {
    bool bounded = true;
    for (int r = 0; r < 3; r++) {
        int64_t most = std::abs(int64_t(k[r])) + 1024;
        for (int j = 0; j < 3; j++) {
            most += std::abs(int64_t(coeff[3 * r + j])) * 32768;
        }
        bounded = bounded && most < (int64_t(1) << 31);
    }
    if ((format != RGB_888_32 && format != BGR_888_32) || !bounded || lo < 0 || lo > hi || hi > 65535) {
        yuvToRgbAvx2(coeff, k, lo, hi, c0, y, c2, n, o0, o1, o2);
        packTripletsAvx2(format, o0, o1, o2, n, out);
        return;
    }
    __m256i ab[3], c1[3], kk[3];
    for (int r = 0; r < 3; r++) {
        ab[r] = Pair16(coeff[3 * r], coeff[3 * r + 1]);
        c1[r] = Pair16(coeff[3 * r + 2], 0);
        kk[r] = _mm256_set1_epi32(k[r] + 1024);
    }
    const int32_t lo8 = std::min((lo + 2) >> 2, 255), hi8 = std::min((hi + 2) >> 2, 255);
    const __m256i vlo = _mm256_set1_epi16(static_cast<int16_t>(lo8)),
                  vhi = _mm256_set1_epi16(static_cast<int16_t>(hi8));
    uint32_t x = 0;
    for (; x + 16 <= n; x += 16) {
        const Interleaved3 v = Interleave3(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(c0 + x)),
                                           _mm256_loadu_si256(reinterpret_cast<const __m256i *>(y + x)),
                                           _mm256_loadu_si256(reinterpret_cast<const __m256i *>(c2 + x)));
        __m256i r8[3];
        for (int r = 0; r < 3; r++) {
            const __m256i a = _mm256_srai_epi32(_mm256_add_epi32(Sum3Lo(v, ab[r], c1[r]), kk[r]), 11);
            const __m256i b = _mm256_srai_epi32(_mm256_add_epi32(Sum3Hi(v, ab[r], c1[r]), kk[r]), 11);
            r8[r] = _mm256_min_epu16(_mm256_max_epu16(_mm256_packus_epi32(a, b), vlo), vhi);
        }
        // the words r2 | r1 << 8 | r0 << 16: pixels 0-3 | 8-11 and 4-7 | 12-15, then in order
        const __m256i low = _mm256_or_si256(r8[2], _mm256_slli_epi16(r8[1], 8));
        const __m256i a = _mm256_unpacklo_epi16(low, r8[0]), b = _mm256_unpackhi_epi16(low, r8[0]);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 4 * size_t(x)), _mm256_permute2x128_si256(a, b, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 4 * size_t(x) + 32),
                            _mm256_permute2x128_si256(a, b, 0x31));
    }
    yuvToRgbBody(coeff, k, lo, hi, c0 + x, y + x, c2 + x, n - x, o0 + x, o1 + x, o2 + x);
    packTripletsBody(format, o0 + x, o1 + x, o2 + x, n - x, out + 4 * size_t(x));
}
#endif

/** Row oy of the window's 4:4:4 planes (an unscaled output): pointers into the band's plane rows. */
void planeRow(const FrameContext &f, const Band &b, uint32_t oy, const uint16_t **y, const uint16_t **c0,
              const uint16_t **c2) {
    const size_t o = size_t(std::min(oy, f.H - 1) % f.planeRows) * f.W;
    *y = b.Y.data() + o;
    *c0 = b.C0.data() + o;
    *c2 = b.C2.data() + o;
}

/** Luma of scaled output row oy into `out`. */
const uint16_t *scaledLuma(const IspModel::Impl &m, const FrameContext &f, Band &b, const Scaler &sc,
                           const ScaleTable &table, uint32_t oy, uint16_t *out) {
    ScalePlaneRow(m.k, sc.vLuma, ScalePosition(sc.offY, sc.pitchY, oy), table, b.Y.data(), f.planeRows, f.W, f.H,
                  sc.outW, b.scaleCols.data(), out);
    return out;
}

/**
 * Both chroma planes of a scaled output at position pos into c0 and c2, from the table's first column (`lead`
 * columns left of output column 0).
 */
void scaledChroma(const IspModel::Impl &m, const FrameContext &f, Band &b, const Scaler &sc, const ScaleTable &table,
                  uint64_t pos, uint16_t *c0, uint16_t *c2) {
    const uint32_t n = sc.outW + table.lead;
    ScalePlaneRow(m.k, sc.vChroma, pos, table, b.C0.data(), f.planeRows, f.W, f.H, n, b.scaleCols.data(), c0);
    ScalePlaneRow(m.k, sc.vChroma, pos, table, b.C2.data(), f.planeRows, f.W, f.H, n, b.scaleCols.data(), c2);
}

/** Chroma at column x, with the row below's added when there is one. */
ISP_INLINE uint32_t chromaAt(const uint16_t *c, const uint16_t *below, ptrdiff_t x) {
    return below == nullptr ? c[x] : uint32_t(c[x]) + below[x];
}

/**
 * Chroma subsampled over 2 columns (below null) or 2 columns of 2 rows, rounded: interstitial their mean, co-sited
 * columns 2i - 1, 2i, 2i + 1 weighed 1, 2, 1.
 */
ISP_INLINE void subsampleChroma(const uint16_t *__restrict c, const uint16_t *__restrict below, size_t pairs,
                                ChromaSiting siting, uint16_t *__restrict out) {
    if (siting == ChromaSiting::kInterstitial && below == nullptr) {
        for (size_t i = 0; i < pairs; i++) {
            out[i] = static_cast<uint16_t>((uint32_t(c[2 * i]) + c[2 * i + 1] + 1u) >> 1);
        }
        return;
    }
    if (siting == ChromaSiting::kInterstitial) {
        for (size_t i = 0; i < pairs; i++) {
            out[i] =
                static_cast<uint16_t>((uint32_t(c[2 * i]) + c[2 * i + 1] + below[2 * i] + below[2 * i + 1] + 2u) >> 2);
        }
        return;
    }
    const uint32_t shift = below == nullptr ? 2u : 3u, rounding = 1u << (shift - 1);
    for (size_t i = 0; i < pairs; i++) {
        const ptrdiff_t x = ptrdiff_t(2 * i);
        const ptrdiff_t left = i == 0 && siting == ChromaSiting::kCositedAtEdge ? 0 : x - 1;
        const uint32_t sum = chromaAt(c, below, left) + 2 * chromaAt(c, below, x) + chromaAt(c, below, x + 1);
        out[i] = static_cast<uint16_t>((sum + rounding) >> shift);
    }
}

/** An encoder chroma row: both chroma planes subsampled (into s0 and s2), then packed. */
ISP_INLINE void encoderChromaBody(const uint16_t *c0, const uint16_t *c0Below, const uint16_t *c2,
                                  const uint16_t *c2Below, uint32_t pairs, unsigned depth, ChromaSiting siting,
                                  uint16_t *s0, uint16_t *s2, uint8_t *out) {
    subsampleChroma(c0, c0Below, pairs, siting, s0);
    subsampleChroma(c2, c2Below, pairs, siting, s2);
    PackChromaInline(s0, s2, pairs, depth, out);
}
void encoderChromaBase(const uint16_t *c0, const uint16_t *c0Below, const uint16_t *c2, const uint16_t *c2Below,
                       uint32_t pairs, unsigned depth, ChromaSiting siting, uint16_t *s0, uint16_t *s2, uint8_t *out) {
    encoderChromaBody(c0, c0Below, c2, c2Below, pairs, depth, siting, s0, s2, out);
}
#if NORVA_ISP_AVX2
/** 32 samples from c (and 32 below), 16 to a vector, each with the sample below added. */
ISP_TARGET_AVX2 inline void load32(const uint16_t *c, const uint16_t *below, __m256i *a, __m256i *b) {
    *a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(c));
    *b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(c + 16));
    if (below != nullptr) {
        *a = _mm256_add_epi16(*a, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(below)));
        *b = _mm256_add_epi16(*b, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(below + 16)));
    }
}

/**
 * 16 subsampled chroma samples of one plane from 32 samples (and 32 below), 10-bit, rounded to 8 bits and clamped
 * to 255, in 16-bit lanes in the order of pairs 0-3, 8-11 | 4-7, 12-15. The two roundings are one: with s the sum
 * of 4 samples, (((s + 2) >> 2) + 2) >> 2 is (s + 10) >> 4; of 2, (((s + 1) >> 1) + 2) >> 2 is (s + 5) >> 3.
 * Co-sited, s is the sum of pairs (2i - 1, 2i) and (2i, 2i + 1), the weights 1, 2, 1: of one row 4 samples, of two
 * 8, (((s + 4) >> 3) + 2) >> 2 being (s + 20) >> 5 (at most 8 · 1023 + 20, within 16 bits).
 */
template <bool kCosited> ISP_TARGET_AVX2 inline __m256i subsample8x16(const uint16_t *c, const uint16_t *below) {
    __m256i a, b;
    load32(c, below, &a, &b);
    __m256i sums = _mm256_hadd_epi16(a, b);
    if (kCosited) {
        load32(c - 1, below != nullptr ? below - 1 : nullptr, &a, &b);
        sums = _mm256_add_epi16(sums, _mm256_hadd_epi16(a, b));
        return _mm256_min_epu16(below != nullptr ? _mm256_srli_epi16(_mm256_add_epi16(sums, _mm256_set1_epi16(20)), 5)
                                                 : _mm256_srli_epi16(_mm256_add_epi16(sums, _mm256_set1_epi16(10)), 4),
                                _mm256_set1_epi16(255));
    }
    const __m256i rounded = below != nullptr ? _mm256_srli_epi16(_mm256_add_epi16(sums, _mm256_set1_epi16(10)), 4)
                                             : _mm256_srli_epi16(_mm256_add_epi16(sums, _mm256_set1_epi16(5)), 3);
    return _mm256_min_epu16(rounded, _mm256_set1_epi16(255));
}

/** Pairs [i, pairs) of 8-bit chroma 16 a step; returns the first pair not made. */
template <bool kCosited>
ISP_TARGET_AVX2 inline uint32_t encoderChroma8(const uint16_t *c0, const uint16_t *c0Below, const uint16_t *c2,
                                               const uint16_t *c2Below, uint32_t i, uint32_t pairs, uint8_t *out) {
    for (; i + 16 <= pairs; i += 16) {
        const size_t k = 2 * size_t(i);
        const __m256i b0 = subsample8x16<kCosited>(c0 + k, c0Below != nullptr ? c0Below + k : nullptr);
        const __m256i b2 = subsample8x16<kCosited>(c2 + k, c2Below != nullptr ? c2Below + k : nullptr);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + k),
                            _mm256_permute4x64_epi64(_mm256_or_si256(b0, _mm256_slli_epi16(b2, 8)), 0xD8));
    }
    return i;
}

/**
 * The same, 16 pairs a step for 8-bit formats: the two chroma bytes of a pair form one little-endian word, the
 * words put in order once. Co-sited, the first pair is made by the common body (at the window's edge it has no
 * column left of it), the vector steps start at the second and the last ends at the last pair.
 */
ISP_TARGET_AVX2 void encoderChromaAvx2(const uint16_t *c0, const uint16_t *c0Below, const uint16_t *c2,
                                       const uint16_t *c2Below, uint32_t pairs, unsigned depth, ChromaSiting siting,
                                       uint16_t *s0, uint16_t *s2, uint8_t *out) {
    uint32_t i = 0;
    if (depth <= 8 && siting == ChromaSiting::kInterstitial) {
        i = encoderChroma8<false>(c0, c0Below, c2, c2Below, 0, pairs, out);
    } else if (depth <= 8 && pairs > 16) {
        encoderChromaBody(c0, c0Below, c2, c2Below, 1, depth, siting, s0, s2, out);
        // the last step overlaps the one before it (the same pairs, the same bytes) rather than leave a tail
        i = encoderChroma8<true>(c0, c0Below, c2, c2Below, 1, pairs, out);
        i = i < pairs ? encoderChroma8<true>(c0, c0Below, c2, c2Below, pairs - 16, pairs, out) : i;
        siting = ChromaSiting::kCosited;
    }
    const size_t k = 2 * size_t(i);
    encoderChromaBody(c0 + k, c0Below != nullptr ? c0Below + k : nullptr, c2 + k,
                      c2Below != nullptr ? c2Below + k : nullptr, pairs - i, depth, siting, s0 + i, s2 + i,
                      out + (depth <= 8 ? k : 0));
}
#endif

ISP_INLINE void packLumaBody(const uint16_t *y10, uint32_t n, unsigned depth, uint8_t *out) {
    PackLumaInline(y10, n, depth, out);
}
void packLumaBase(const uint16_t *y10, uint32_t n, unsigned depth, uint8_t *out) { packLumaBody(y10, n, depth, out); }
#if NORVA_ISP_AVX2
/** The same; 8-bit luma 32 samples a step on 16-bit lanes. */
ISP_TARGET_AVX2 void packLumaAvx2(const uint16_t *y10, uint32_t n, unsigned depth, uint8_t *out) {
    uint32_t x = 0;
    if (depth <= 8) {
        for (; x + 32 <= n; x += 32) {
            // bytes of samples 0-7, 16-23 | 8-15, 24-31, then in order
            const __m256i packed = _mm256_packus_epi16(to8x16(y10 + x), to8x16(y10 + x + 16));
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + x), _mm256_permute4x64_epi64(packed, 0xD8));
        }
    }
    packLumaBody(y10 + x, n - x, depth, out + x);
}
#endif

} // namespace

void ScaleKernels(Kernels *k, bool avx2) {
    (void)avx2;
    k->scaleColumns = ISP_PICK(scaleColumns, avx2);
    k->scalePairs = ISP_PICK(scalePairs, avx2);
    k->scaleRow = ISP_PICK(scaleRow, avx2);
    k->roundQuarters = ISP_PICK(roundQuarters, avx2);
    k->displayRow = ISP_PICK(displayRow, avx2);
    k->packTriplets = ISP_PICK(packTriplets, avx2);
    k->encoderChroma = ISP_PICK(encoderChroma, avx2);
    k->packLuma = ISP_PICK(packLuma, avx2);
}

void EncoderRows(const IspModel::Impl &m, const FrameContext &f, Band &b, uint32_t ready) {
    if (!b.encY.active()) {
        return;
    }
    const Scaler &sc = f.encSc;
    const uint32_t vsub = f.encType.ui8VSubsampling == 2 ? 2u : 1u;
    const unsigned depth = f.encType.ui8BitDepth;
    const uint32_t pairs = sc.outW / 2;
    for (; b.encNext < b.encEnd; b.encNext += vsub) {
        const uint32_t oy = b.encNext;
        uint32_t first, last;
        SourceRows(sc, oy, vsub, f.H, &first, &last);
        if (last > ready) {
            return;
        }
        // luma row by row; chroma of the window's rows averaged over 2 × vsub samples, or scaled once for the
        // group (at the middle of a 4:2:0 pair) and averaged over 2 × 1
        const uint16_t *y[2], *c0[2] = {nullptr, nullptr}, *c2[2] = {nullptr, nullptr};
        for (uint32_t k = 0; k < vsub; k++) {
            const uint32_t row = std::min(oy + k, sc.outH - 1);
            if (sc.identity) {
                planeRow(f, b, row, &y[k], &c0[k], &c2[k]);
            } else {
                y[k] = scaledLuma(m, f, b, sc, m.enc.luma, row, b.sY[k].data());
            }
            if (oy + k < sc.outH) {
                m.k.packLuma(y[k], sc.outW, depth, b.encY.row(oy + k));
                b.encY.commit(oy + k);
                if (f.ens) {
                    EncoderStatsRow(f, b, oy + k, y[k], sc.outW);
                }
            }
        }
        // co-sited chroma of the window repeats its first column on the left; a scaled row has a column -1 of its
        // own, which the table made first
        ChromaSiting siting = sc.cosited ? ChromaSiting::kCositedAtEdge : ChromaSiting::kInterstitial;
        if (!sc.identity) {
            scaledChroma(m, f, b, sc, m.enc.chroma, chromaPosition(sc, oy, vsub), b.sC0[0].data(), b.sC2[0].data());
            c0[0] = b.sC0[0].data() + m.enc.chroma.lead;
            c2[0] = b.sC2[0].data() + m.enc.chroma.lead;
            siting = sc.cosited ? ChromaSiting::kCosited : siting;
        }
        uint16_t *s0 = b.subC0.data(), *s2 = b.subC2.data();
        m.k.encoderChroma(c0[0], c0[1], c2[0], c2[1], pairs, depth, siting, s0, s2, b.encC.row(oy / vsub));
        b.encC.commit(oy / vsub);
    }
}

namespace {

/** The offsets of the display converter's outputs, put on the inputs they apply to, in input order. */
void YuvToRgbInputOffsets(const CI_MODULE_PLANECONV &pc, int32_t in[3]) {
    // The outer outputs take their chroma from the inputs in their own positions, or crossed (the converter
    // programmed with its outputs or its chroma inputs exchanged): whichever the outer rows weigh more.
    const auto mag = [&pc](int i, int j) { return std::abs(int32_t(pc.aCoeff[i][j])); };
    const bool crossed = mag(0, 2) + mag(2, 0) > mag(0, 0) + mag(2, 2);
    in[0] = crossed ? pc.aOffset[2] : pc.aOffset[0];
    in[1] = pc.aOffset[1];
    in[2] = crossed ? pc.aOffset[0] : pc.aOffset[2];
}

} // namespace

void DisplayRows(const IspModel::Impl &m, const FrameContext &f, Band &b, uint32_t ready) {
    if (!b.disp.active()) {
        return;
    }
    const Scaler &sc = f.dispSc;
    const CI_MODULE_GAMUTMAPPER &gm = f.reg->sDisplayGamutMapper;
    const int32_t lo = std::max(0, int32_t(gm.i16ClipMin) * 1023 / 1024);
    const int32_t hi = std::min(1023, int32_t(gm.ui16ClipMax) * 1023 / 1024);
    const CI_MODULE_PLANECONV &pc = f.reg->sYCCToRGB;
    int16_t coeff[9];
    int32_t k[3];
    int32_t in[3];
    YuvToRgbInputOffsets(pc, in);
    for (int i = 0; i < 3; i++) {
        for (int j = 0; j < 3; j++) {
            coeff[3 * i + j] = pc.aCoeff[i][j];
        }
        k[i] = int32_t(uint32_t(pc.aCoeff[i][0]) * uint32_t(in[0]) + uint32_t(pc.aCoeff[i][1]) * uint32_t(in[1]) +
                       uint32_t(pc.aCoeff[i][2]) * uint32_t(in[2]) + 256u);
    }
    uint16_t *o0 = b.o0.data(), *o1 = b.o1.data(), *o2 = b.o2.data();
    for (; b.dispNext < b.dispEnd; b.dispNext++) {
        const uint32_t oy = b.dispNext;
        uint32_t first, last;
        SourceRows(sc, oy, 1, f.H, &first, &last);
        if (last > ready) {
            return;
        }
        const uint16_t *y, *c0, *c2;
        if (sc.identity) {
            planeRow(f, b, oy, &y, &c0, &c2);
        } else {
            y = scaledLuma(m, f, b, sc, m.disp.luma, oy, b.sY[0].data());
            scaledChroma(m, f, b, sc, m.disp.chroma, ScalePosition(sc.offY, sc.pitchY, oy), b.sC0[0].data(),
                         b.sC2[0].data());
            c0 = b.sC0[0].data();
            c2 = b.sC2[0].data();
        }
        m.k.displayRow(f.dispType.eFmt, coeff, k, lo, hi, c0, y, c2, sc.outW, o0, o1, o2, b.disp.row(oy));
        b.disp.commit(oy);
    }
}

} // namespace isp
} // namespace norva_sim
