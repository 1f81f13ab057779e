/* Image enhancer (memory colours), vibrancy and sharpening of the ISP image model. */
#include "sim_isp_enhance.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

// The loops below carry no dependence between iterations; GCC is told so, other compilers find it themselves.
#if defined(__GNUC__) && !defined(__clang__)
#define NORVA_IVDEP _Pragma("GCC ivdep")
#else
#define NORVA_IVDEP
#endif

namespace norva_sim {
namespace isp {

namespace {

inline float clampf01(float v, float hi) { return v < 0.0f ? 0.0f : (v > hi ? hi : v); }

/** Rounded to the nearest 10-bit code (half up: the value is not negative once clamped). */
inline uint16_t toCode(float v) { return static_cast<uint16_t>(clampf01(v, 1023.0f) + 0.5f); }

void decodeSlot(const CI_MODULE_MIE &r, int j, EnhancerTables &t, int slot) {
    MemoryColour &c = t.mc[slot];
    const double minY = r.aGaussMinY[j] / 1023.0;
    const double scaleY = r.aGaussScaleY[j] / 16.0;
    const double windowScale = minY < 1.0 ? scaleY / (1.0 - minY) : 0.0;
    for (int v = 0; v < 1024; v++) {
        const double y = std::min(std::max((v - 64) / 876.0, 0.0), 1.0);
        const double pos = (0.5 * y + 0.25 - minY) * windowScale;
        t.slice[slot][v] = static_cast<int8_t>(pos >= 0.0 && pos < 1.0 ? int(pos * 4.0) : -1);
    }
    // The position does not decrease with the code (every step of it rounds monotonically and the window's scale
    // is not negative): outside below, slices 0 to 3 in order, outside above; each part may be empty.
    int lo = 0;
    while (lo < 1024 && t.slice[slot][lo] < 0) {
        lo++;
    }
    int hi = lo;
    while (hi < 1024 && t.slice[slot][hi] >= 0) {
        hi++;
    }
    int32_t *step = t.sliceStep[slot];
    step[0] = lo - 1;
    step[4] = hi - 1;
    for (int k = 1; k < 4; k++) {
        int from = lo;
        while (from < hi && t.slice[slot][from] < k) {
            from++;
        }
        step[k] = from - 1;
    }
    for (int i = 0; i < 4; i++) {
        const double gain = r.aGaussGain[4 * j + i] / 256.0;
        for (int q = 0; q < EnhancerTables::kWeightEntries; q++) {
            const double w = std::floor(256.0 * gain * std::exp(-0.5 * q / EnhancerTables::kWeightSteps) + 0.5);
            t.weight[slot][i][q] = static_cast<uint8_t>(std::min(w, 255.0));
        }
        // a pixel at or beyond the table's end (q >= 32) is outside the ellipse
        t.weight[slot][i][EnhancerTables::kWeightEntries] = 0;
        const float sv = r.aGaussScale[4 * j + i] / 255.0f;
        c.slice2[i] = sv * sv;
    }
    c.kb = r.aGaussKB[j];
    c.kr = r.aGaussKR[j];
    c.centreCb = r.aGaussCB[j] / 1023.0f;
    c.centreCr = r.aGaussCR[j] / 1023.0f;
    c.gaussCos = r.aGaussRot[2 * j] / 128.0f;
    c.gaussSin = r.aGaussRot[2 * j + 1] / 128.0f;
    c.yScale = r.aYScale[j] / 16.0f;
    c.yOffset = r.aYOffset[j] / 8192.0f;
    c.cScale = r.aCScale[j] / 16.0f;
    c.hueCos = r.aRot[2 * j] / 128.0f;
    c.hueSin = r.aRot[2 * j + 1] / 128.0f;
}

} // namespace

bool BuildEnhancer(EnhancerTables &t, const CI_MODULE_MIE &mie, const CI_MODULE_SHA &sha) {
    if (t.valid && std::memcmp(&t.mieKey, &mie, sizeof(mie)) == 0 && std::memcmp(&t.shaKey, &sha, sizeof(sha)) == 0) {
        return false;
    }
    t.valid = true;
    t.mieKey = mie;
    t.shaKey = sha;

    t.slots = 0;
    if (mie.bMemoryColour) {
        for (int j = 0; j < 3; j++) {
            bool any = false;
            for (int i = 0; i < 4; i++) {
                any = any || mie.aGaussGain[4 * j + i] != 0;
            }
            if (any) {
                decodeSlot(mie, j, t, t.slots++);
            }
        }
    }
    t.vibrancy = mie.bVibrancy != 0;
    for (int i = 0; i < 32; i++) {
        t.vibMul[i] = mie.aVibrancySatMul[i] / 256.0f;
    }
    t.vibMul[32] = t.vibMul[31];
    t.vibIdentity = true;
    for (int i = 0; i < 32; i++) {
        t.vibStep[i] = t.vibMul[i + 1] - t.vibMul[i];
        t.vibIdentity = t.vibIdentity && mie.aVibrancySatMul[i] == 256;
    }
    // The multipliers' last run of exactly 1 (with no step into the next): from index `from` on, w = 1 + f 0 = 1
    // and the chroma stays (a 1 = a, 512 + a is the code). The index does not decrease with a^2 + b^2 (a square
    // root and a product, each rounding monotonically), so the first a^2 + b^2 that reaches it is found by halving.
    int from = 32;
    while (from > 0 && t.vibMul[from - 1] == 1.0f && t.vibStep[from - 1] == 0.0f) {
        from--;
    }
    auto index = [](int32_t r2) { return int(clampf01(std::sqrt(float(r2)) * (31.0f / 512.0f), 31.0f)); };
    const int32_t largest = 2 * 512 * 512;
    if (from > 31) {
        t.vibFrom = largest + 1;
    } else {
        int32_t lo = 0, hi = largest; /* index(hi) >= from */
        while (lo < hi) {
            const int32_t mid = lo + (hi - lo) / 2;
            if (index(mid) >= from) {
                hi = mid;
            } else {
                lo = mid + 1;
            }
        }
        t.vibFrom = lo;
    }

    t.sharpen = sha.ui8Strength != 0;
    t.w0 = sha.aGainWeight[0];
    t.w1 = sha.aGainWeight[1];
    t.w2 = sha.aGainWeight[2];
    t.threshold = sha.ui8Threshold;
    t.strength = sha.ui8Strength / 64.0f;
    const int limit = int(sha.ui8ELWScale) + 2 * int(sha.i8ELWOffset);
    t.limit = limit > 0 ? 4.0f * float(limit) : 0.0f;
    // For m in (n, n + 1], a point p lies below m when p <= n and at or above it when p > n.
    for (int n = 0; n <= 256; n++) {
        int above = 0, similar = 0;
        for (int k = 0; k < 7; k++) {
            above += sha.aDNAvoid[k] <= n ? 1 : 0;
            similar += sha.aDNSimil[k] > n ? 1 : 0;
        }
        t.gate[n] = sha.bDenoiseBypass != 0 ? 1.0f : (above > similar ? float(above - similar) / 7.0f : 0.0f);
    }
    // above counts the points at or below n and similar those above it, so the gate never falls as n grows
    t.gateLevel[0] = 0.0f;
    for (int j = 1; j <= 7; j++) {
        int n = 0;
        while (n <= 256 && t.gate[n] < float(j) / 7.0f) {
            n++;
        }
        t.gateStep[j - 1] = n;
        t.gateLevel[j] = n <= 256 ? t.gate[n] : 0.0f;
    }
    return true;
}

namespace {

/**
 * Memory colours of n pixels. A pixel that no slot weighs keeps its samples (every change is then 0), so a slot
 * whose weights are all 0 over the pixels adds nothing and pixels no slot weighs are not rewritten.
 */
void memoryColours(const EnhancerTables &t, uint16_t *Y, uint16_t *C0, uint16_t *C2, uint32_t W, float *scratch) {
    // Rows of W floats: luma 0..1, chroma centred (codes), the changes, and the weight inputs of a slot.
    float *__restrict y = scratch, *__restrict cb = scratch + W, *__restrict cr = scratch + 2 * W;
    float *__restrict dY = scratch + 3 * W, *__restrict dCb = scratch + 4 * W, *__restrict dCr = scratch + 5 * W;
    float *__restrict q = scratch + 6 * W, *__restrict w = scratch + 7 * W;
    NORVA_IVDEP
    for (uint32_t x = 0; x < W; x++) {
        y[x] = clampf01((float(Y[x]) - 64.0f) / 876.0f, 1.0f);
        cb[x] = float(C2[x]) - 512.0f;
        cr[x] = float(C0[x]) - 512.0f;
        dY[x] = dCb[x] = dCr[x] = 0.0f;
    }
    bool changed = false;
    for (int j = 0; j < t.slots; j++) {
        const MemoryColour &c = t.mc[j];
        const int8_t *slice = t.slice[j];
        // the ellipse's distance without the slice values: q = (u kb)^2 + (v kr)^2 along its axes, the
        // slice value squared multiplying it (kept below the table's end so that the product stays finite)
        NORVA_IVDEP
        for (uint32_t x = 0; x < W; x++) {
            const float dx = cb[x] * (1.0f / 1024.0f) - c.centreCb, dz = cr[x] * (1.0f / 1024.0f) - c.centreCr;
            const float u = (c.gaussCos * dx + c.gaussSin * dz) * c.kb;
            const float v = (c.gaussCos * dz - c.gaussSin * dx) * c.kr;
            q[x] = std::min(u * u + v * v, 1e9f);
        }
        bool weighs = false;
        for (uint32_t x = 0; x < W; x++) {
            // a pixel outside the luma window takes slice 0 and weight 0, one beyond q = 32 the table's last
            // entry, 0
            const int s = slice[Y[x]];
            const int si = s < 0 ? 0 : s;
            const float d = std::min(q[x] * c.slice2[si], 32.0f);
            const uint8_t weight = t.weight[j][si][int(d * float(EnhancerTables::kWeightSteps))];
            w[x] = s < 0 ? 0.0f : float(weight) / 256.0f;
            weighs = weighs || (s >= 0 && weight != 0);
        }
        if (!weighs) {
            continue;
        }
        changed = true;
        const float yBase = 0.5f + 0.5f * c.yOffset - 0.5f * c.yScale;
        const float a = c.cScale * c.hueCos - 1.0f, b = c.cScale * c.hueSin;
        NORVA_IVDEP
        for (uint32_t x = 0; x < W; x++) {
            // target luma (y - 0.5) yScale + 0.5 + yOffset / 2; chroma rotated and scaled
            dY[x] += w[x] * (y[x] * (c.yScale - 1.0f) + yBase) * 876.0f;
            dCb[x] += w[x] * (a * cb[x] - b * cr[x]);
            dCr[x] += w[x] * (b * cb[x] + a * cr[x]);
        }
    }
    if (!changed) {
        return;
    }
    NORVA_IVDEP
    for (uint32_t x = 0; x < W; x++) {
        Y[x] = toCode(float(Y[x]) + dY[x]);
        C2[x] = toCode(512.0f + cb[x] + dCb[x]);
        C0[x] = toCode(512.0f + cr[x] + dCr[x]);
    }
}

void vibrancy(const EnhancerTables &t, uint16_t *C0, uint16_t *C2, uint32_t W, float *scratch) {
    float *__restrict q = scratch + 6 * W, *__restrict w = scratch + 7 * W;
    NORVA_IVDEP
    for (uint32_t x = 0; x < W; x++) {
        const float a = float(C0[x]) - 512.0f, b = float(C2[x]) - 512.0f;
        q[x] = clampf01(std::sqrt(a * a + b * b) * (31.0f / 512.0f), 31.0f);
    }
    NORVA_IVDEP
    for (uint32_t x = 0; x < W; x++) {
        const int i = int(q[x]);
        w[x] = t.vibMul[i] + (q[x] - float(i)) * t.vibStep[i];
    }
    NORVA_IVDEP
    for (uint32_t x = 0; x < W; x++) {
        C0[x] = toCode(512.0f + (float(C0[x]) - 512.0f) * w[x]);
        C2[x] = toCode(512.0f + (float(C2[x]) - 512.0f) * w[x]);
    }
}

/** Sharpening of luma samples [x0, x1) of a row from the padded copy p (p[-2] to p[W + 1] readable). */
void sharpenSpan(const EnhancerTables &t, uint16_t *Y, const uint16_t *p, uint32_t x0, uint32_t x1) {
    for (uint32_t x = x0; x < x1; x++) {
        const uint16_t *q = p + x;
        const float hp = (2.0f * t.w0 * q[0] - t.w1 * float(q[-1] + q[1]) - t.w2 * float(q[-2] + q[2])) / 128.0f;
        const float mag = std::fabs(hp) / 4.0f; /* 8-bit codes */
        const float cored = mag - t.threshold;
        if (cored <= 0.0f) {
            continue;
        }
        const int n = int(std::ceil(mag)) - 1;
        const float gate = t.gate[n < 0 ? 0 : (n > 256 ? 256 : n)];
        float d = (hp < 0.0f ? -4.0f : 4.0f) * cored * gate * t.strength;
        d = d > t.limit ? t.limit : (d < -t.limit ? -t.limit : d);
        Y[x] = toCode(float(q[0]) + d);
    }
}

/** The row padded by two samples mirrored at each end, into s; returns the row's first sample in s. */
const uint16_t *padRow(const uint16_t *Y, uint32_t W, uint16_t *s) {
    uint16_t *p = s + 2;
    std::memcpy(p, Y, W * sizeof(uint16_t));
    p[-1] = p[1];
    p[-2] = p[2];
    p[W] = p[W - 2];
    p[W + 1] = p[W - 3];
    return p;
}

} // namespace

void EnhanceRow(const EnhancerTables &t, uint16_t *Y, uint16_t *C0, uint16_t *C2, uint32_t W, float *scratch) {
    if (t.slots > 0) {
        memoryColours(t, Y, C0, C2, W, scratch);
    }
    if (t.vibrancy && !t.vibIdentity) {
        vibrancy(t, C0, C2, W, scratch);
    }
}

void SharpenRow(const EnhancerTables &t, uint16_t *Y, uint32_t W, uint16_t *s) {
    if (!t.sharpen || W < 3) {
        return;
    }
    sharpenSpan(t, Y, padRow(Y, W, s), 0, W);
}

#if defined(__x86_64__) && defined(__GNUC__)

/*
 * The AVX2 kernels: sixteen pixels a step with the arithmetic of the baseline in the same order (no fused
 * multiply-add), the memory-colour weights by plain look-ups in a loop of their own, the sharpening gate counted
 * from its steps; the pixels left over go through the baseline code.
 */
namespace {

#define ENH_AVX2 __attribute__((target("avx2")))

/**
 * Entries i (0 to 31) of a table of 32 floats held in four registers: permutes by the low 3 bits, blends by bits
 * 3 and 4 (cheaper than a gather).
 */
ENH_AVX2 inline __m256 lookUp32(const __m256 *table, __m256 bit3, __m256 bit4, __m256i i) {
    const __m256 lo =
        _mm256_blendv_ps(_mm256_permutevar8x32_ps(table[0], i), _mm256_permutevar8x32_ps(table[1], i), bit3);
    const __m256 hi =
        _mm256_blendv_ps(_mm256_permutevar8x32_ps(table[2], i), _mm256_permutevar8x32_ps(table[3], i), bit3);
    return _mm256_blendv_ps(lo, hi, bit4);
}

/**
 * Rounded to the nearest 10-bit codes, as toCode, of sixteen values in the order of widen<0> and widen<1> (lanes
 * 0 to 3 of lo, 0 to 3 of hi, 4 to 7 of lo, 4 to 7 of hi, which the 32- to 16-bit pack puts back in the row's
 * order): the value plus 0.5 truncated, then clamped as integers (one below -0.5 or a NaN gives a negative integer
 * or the integer indefinite, 0 either way; the sums here stay far below 2^31).
 */
ENH_AVX2 inline __m256i toCode16(__m256 lo, __m256 hi) {
    const __m256 half = _mm256_set1_ps(0.5f);
    const __m256i w =
        _mm256_packus_epi32(_mm256_cvttps_epi32(_mm256_add_ps(lo, half)), _mm256_cvttps_epi32(_mm256_add_ps(hi, half)));
    return _mm256_min_epu16(w, _mm256_set1_epi16(1023));
}

/** Vibrancy of eight pixels' chroma codes (epi32): the chroma values to round, into v0 and v2. */
ENH_AVX2 inline void vibrancy8(const __m256 *mul, const __m256 *step, __m256i c0, __m256i c2, __m256 &v0, __m256 &v2) {
    const __m256 mid = _mm256_set1_ps(512.0f);
    const __m256 a = _mm256_sub_ps(_mm256_cvtepi32_ps(c0), mid), b = _mm256_sub_ps(_mm256_cvtepi32_ps(c2), mid);
    __m256 q = _mm256_mul_ps(_mm256_sqrt_ps(_mm256_add_ps(_mm256_mul_ps(a, a), _mm256_mul_ps(b, b))),
                             _mm256_set1_ps(31.0f / 512.0f));
    q = _mm256_min_ps(_mm256_max_ps(q, _mm256_setzero_ps()), _mm256_set1_ps(31.0f));
    const __m256i i = _mm256_cvttps_epi32(q);
    // the blends take the sign bits: bits 3 and 4 of the index shifted there
    const __m256 bit3 = _mm256_castsi256_ps(_mm256_slli_epi32(i, 28)),
                 bit4 = _mm256_castsi256_ps(_mm256_slli_epi32(i, 27));
    const __m256 w = _mm256_add_ps(lookUp32(mul, bit3, bit4, i), _mm256_mul_ps(_mm256_sub_ps(q, _mm256_cvtepi32_ps(i)),
                                                                               lookUp32(step, bit3, bit4, i)));
    v0 = _mm256_add_ps(mid, _mm256_mul_ps(a, w));
    v2 = _mm256_add_ps(mid, _mm256_mul_ps(b, w));
}

/** One memory-colour slot's settings as vectors, made once per row. */
struct SlotVectors {
    /* the weight index's steps scaled by powers of 2 (weightIndex): centres times 1024, slice values squared
       times 2^-13 */
    __m256 centreCb1024, centreCr1024, gaussCos, gaussSin, kb, kr, slice2Scaled;
    __m256 yScale1, yBase, a, b; /* times 1/256 (colours8) */
    __m256i steps[5];            /* as 16-bit lanes */
    bool flatLuma;               /* yScale 1: the target luma is yBase whatever the luma */
    bool movesLuma;              /* not flatLuma with yBase 0, whose change of luma is w 0 876 = +-0 for every pixel */
    bool rotates;                /* b not 0 (with b 0, a c - b c' is a c but for the sign of a 0) */
};

/**
 * Eight of sixteen 16-bit lanes zero-extended to 32 bits, as the unpacks take them: H 0 lanes 0-3 and 8-11, H 1
 * lanes 4-7 and 12-15 (every step below is lane by lane; toCode16 puts the lanes back in order).
 */
template <int H> ENH_AVX2 inline __m256i widen(__m256i v, __m256i high) {
    return H == 0 ? _mm256_unpacklo_epi16(v, high) : _mm256_unpackhi_epi16(v, high);
}

/** The floats of eight 16-bit codes (widen's lanes): 2^23 + code put together as a float's bits, less 2^23. */
template <int H> ENH_AVX2 inline __m256 widenToFloat(__m256i v) {
    const __m256 f = _mm256_castsi256_ps(widen<H>(v, _mm256_set1_epi16(0x4B00)));
    return _mm256_sub_ps(f, _mm256_set1_ps(8388608.0f));
}

/** Pixels the memory colours take at a time: their weight offsets and weights stay in the first-level cache. */
constexpr uint32_t kColourChunk = 256;

/**
 * The weight-table index of eight of sixteen pixels (widen's lanes H) for one slot before its bound, from the
 * centred chroma codes and the pixels' slices. The baseline's steps in its order, scaled by powers of 2, which
 * round the same way: its dx = cb / 1024 - centre is (cb - 1024 centre) / 1024, so u, v are 1024 times the
 * baseline's, q 2^20 times, and q times the slice value squared times 2^-13 is its q s times 128, the index's
 * argument: int(min(q s, 32) 128) = min(int(128 q s), 4096), the bound taken by the caller (128 q s is at least 0
 * and below 2.7e7, so its truncation is exact in 32 bits). A scaled value is the baseline's exactly unless one of them
 * falls below the normal floats: a nonzero dx is above 2^-40, so only u or v below 2^-60 could, and then either
 * index is 0. The baseline's bound on q (1e9) never acts: the registers' ranges keep |dx|, |dz| below 0.63 and
 * the multipliers at most 1 and 255, so q stays below 2.1e5. The slice is taken from `minusSlice16`, minus the
 * slice in 16-bit lanes: its low 3 bits are 0, 7, 6 and 5 for slices 0 to 3, where the slot's squared slice
 * values are.
 */
template <int H>
ENH_AVX2 inline __attribute__((always_inline)) __m256i weightIndex(const SlotVectors &c, __m256 cb, __m256 cr,
                                                                   __m256i minusSlice16) {
    const __m256 dx = _mm256_sub_ps(cb, c.centreCb1024), dz = _mm256_sub_ps(cr, c.centreCr1024);
    const __m256 u = _mm256_mul_ps(_mm256_add_ps(_mm256_mul_ps(c.gaussCos, dx), _mm256_mul_ps(c.gaussSin, dz)), c.kb);
    const __m256 v = _mm256_mul_ps(_mm256_sub_ps(_mm256_mul_ps(c.gaussCos, dz), _mm256_mul_ps(c.gaussSin, dx)), c.kr);
    const __m256 q = _mm256_add_ps(_mm256_mul_ps(u, u), _mm256_mul_ps(v, v));
    const __m256i si = widen<H>(minusSlice16, _mm256_setzero_si256());
    return _mm256_cvttps_epi32(_mm256_mul_ps(q, _mm256_permutevar8x32_ps(c.slice2Scaled, si)));
}

/** The centred floats code - 512 of eight 16-bit codes (widen's lanes): 2^23 + code as a float, less 2^23 + 512. */
template <int H> ENH_AVX2 inline __m256 widenCentred(__m256i v) {
    const __m256 f = _mm256_castsi256_ps(widen<H>(v, _mm256_set1_epi16(0x4B00)));
    return _mm256_sub_ps(f, _mm256_set1_ps(8388608.0f + 512.0f));
}

/**
 * Per slot, the offsets in its weight table (slice (kWeightEntries + 1) + index, below 2^15) of n pixels (a
 * multiple of 16), into rows of n at off: a pixel outside the slot's luma window points at slice 0's last entry,
 * which is 0.
 */
template <int Slots>
ENH_AVX2 void weightOffsets(const SlotVectors *sv, const uint16_t *Y, const uint16_t *C0, const uint16_t *C2,
                            uint32_t n, uint16_t *off) {
    const __m256i rowLength = _mm256_set1_epi16(EnhancerTables::kWeightEntries + 1);
    const __m256i zeroEntry = _mm256_set1_epi16(EnhancerTables::kWeightEntries);
    for (uint32_t x = 0; x < n; x += 16) {
        const __m256i y16 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(Y + x));
        const __m256i c016 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(C0 + x));
        const __m256i c216 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(C2 + x));
        // the centred chroma, shared by the slots
        const __m256 cb0 = widenCentred<0>(c216), cb1 = widenCentred<1>(c216);
        const __m256 cr0 = widenCentred<0>(c016), cr1 = widenCentred<1>(c016);
        for (int j = 0; j < Slots; j++) {
            // the luma slice of the sixteen codes (10-bit, so signed 16-bit compares) from the slot's steps:
            // compares instead of a look-up (its value outside the window does not matter)
            const __m256i *step = sv[j].steps;
            const __m256i inside =
                _mm256_andnot_si256(_mm256_cmpgt_epi16(y16, step[4]), _mm256_cmpgt_epi16(y16, step[0]));
            __m256i *out = reinterpret_cast<__m256i *>(off + size_t(j) * n + x);
            if (_mm256_testz_si256(inside, inside)) {
                _mm256_storeu_si256(out, zeroEntry);
                continue;
            }
            const __m256i minusSlice =
                _mm256_add_epi16(_mm256_add_epi16(_mm256_cmpgt_epi16(y16, step[1]), _mm256_cmpgt_epi16(y16, step[2])),
                                 _mm256_cmpgt_epi16(y16, step[3]));
            // the 32- to 16-bit pack puts widen's lanes back in the row's order; its unsigned saturation keeps
            // the truncated 128 q s (0 to below 2^31) in order, so the bound 4096 is taken once on the sixteen
            const __m256i index = _mm256_min_epu16(_mm256_packus_epi32(weightIndex<0>(sv[j], cb0, cr0, minusSlice),
                                                                       weightIndex<1>(sv[j], cb1, cr1, minusSlice)),
                                                   zeroEntry);
            const __m256i at = _mm256_sub_epi16(index, _mm256_mullo_epi16(minusSlice, rowLength));
            _mm256_storeu_si256(out, _mm256_blendv_epi8(zeroEntry, at, inside));
        }
    }
}

/**
 * The weight bytes at n offsets of a table. Plain look-ups: the compiler's vector form of this loop, which fills
 * its lanes one load at a time, is slower, so GCC is told not to vectorize it.
 */
#if defined(__GNUC__) && !defined(__clang__)
__attribute__((optimize("no-tree-vectorize")))
#endif
void lookUpWeights(const uint8_t *__restrict table, const uint16_t *__restrict off, uint32_t n,
                   uint8_t *__restrict w) {
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC unroll 8
#endif
    for (uint32_t x = 0; x < n; x++) {
        w[x] = table[off[x]];
    }
}

/**
 * Memory colours of eight of sixteen pixels (H: which eight) whose weights in 1/256 are w16 per slot (16-bit
 * lanes; a slot that is not `on` weighs none of the sixteen, and some slot is on): the luma (when Luma: some slot
 * moves luma) and chroma values to round into oY, o0 and o2. The weight w is taken as its 256 w with the slot's
 * yScale - 1, yBase, a and b times 1/256: a product by a power of 2 rounds the same way, and no value here comes
 * near the smallest normal floats (nonzero ones are above 2^-60), so each change is the baseline's exactly.
 */
template <int H, int Slots, bool Luma>
ENH_AVX2 inline __attribute__((always_inline)) void colours8(const SlotVectors *sv, const __m256i *w16, const bool *on,
                                                             __m256i y16, __m256i c016, __m256i c216, __m256 &oY,
                                                             __m256 &o0, __m256 &o2) {
    const __m256 mid = _mm256_set1_ps(512.0f), zero = _mm256_setzero_ps();
    const __m256 f2 = widenToFloat<H>(c216), f0 = widenToFloat<H>(c016);
    const __m256 cb = _mm256_sub_ps(f2, mid), cr = _mm256_sub_ps(f0, mid);
    const __m256 yf = Luma ? widenToFloat<H>(y16) : zero;
    __m256 y = zero; /* luma on 0..1: worked out (a division) for the first slot that needs it */
    bool haveY = false, movedY = false, moved = false;
    __m256 dY = zero, dCb = zero, dCr = zero;
    for (int j = 0; j < Slots; j++) {
        if (!on[j]) {
            continue;
        }
        const SlotVectors &c = sv[j];
        const __m256 w = _mm256_cvtepi32_ps(widen<H>(w16[j], _mm256_setzero_si256()));
        if (Luma && c.movesLuma) {
            __m256 ty = c.yBase;
            if (!c.flatLuma) {
                if (!haveY) {
                    y = _mm256_min_ps(
                        _mm256_max_ps(_mm256_div_ps(_mm256_sub_ps(yf, _mm256_set1_ps(64.0f)), _mm256_set1_ps(876.0f)),
                                      zero),
                        _mm256_set1_ps(1.0f));
                    haveY = true;
                }
                ty = _mm256_add_ps(_mm256_mul_ps(y, c.yScale1), c.yBase);
            }
            const __m256 eY = _mm256_mul_ps(_mm256_mul_ps(w, ty), _mm256_set1_ps(876.0f));
            // 0 + e is e (or +0 for e = -0, which the sample's code absorbs the same way)
            dY = movedY ? _mm256_add_ps(dY, eY) : eY;
            movedY = true;
        }
        __m256 eCb, eCr;
        if (c.rotates) {
            eCb = _mm256_mul_ps(w, _mm256_sub_ps(_mm256_mul_ps(c.a, cb), _mm256_mul_ps(c.b, cr)));
            eCr = _mm256_mul_ps(w, _mm256_add_ps(_mm256_mul_ps(c.b, cb), _mm256_mul_ps(c.a, cr)));
        } else {
            eCb = _mm256_mul_ps(w, _mm256_mul_ps(c.a, cb));
            eCr = _mm256_mul_ps(w, _mm256_mul_ps(c.a, cr));
        }
        dCb = moved ? _mm256_add_ps(dCb, eCb) : eCb;
        dCr = moved ? _mm256_add_ps(dCr, eCr) : eCr;
        moved = true;
    }
    // 512 + (code - 512) is the code again, exactly
    oY = movedY ? _mm256_add_ps(yf, dY) : yf;
    o2 = moved ? _mm256_add_ps(f2, dCb) : f2;
    o0 = moved ? _mm256_add_ps(f0, dCr) : f0;
}

/** Vibrancy of sixteen pixels' chroma codes, stored at C0 and C2 unless every multiplier is 1 for them. */
ENH_AVX2 inline __attribute__((always_inline)) void vibrancy16(__m256i vibFrom, const __m256 *vibMul,
                                                               const __m256 *vibStep, __m256i c016, __m256i c216,
                                                               uint16_t *C0, uint16_t *C2) {
    // the squared saturation a^2 + b^2 of the centred codes, exact in 32 bits: where it reaches vibFrom in all
    // sixteen, every multiplier is 1 and the codes stay
    const __m256i a16 = _mm256_sub_epi16(c016, _mm256_set1_epi16(512)),
                  b16 = _mm256_sub_epi16(c216, _mm256_set1_epi16(512));
    const __m256i lo = _mm256_unpacklo_epi16(a16, b16), hi = _mm256_unpackhi_epi16(a16, b16);
    const __m256i below = _mm256_or_si256(_mm256_cmpgt_epi32(vibFrom, _mm256_madd_epi16(lo, lo)),
                                          _mm256_cmpgt_epi32(vibFrom, _mm256_madd_epi16(hi, hi)));
    if (_mm256_testz_si256(below, below)) {
        return;
    }
    const __m256i zero16 = _mm256_setzero_si256();
    __m256 v0[2], v2[2];
    vibrancy8(vibMul, vibStep, widen<0>(c016, zero16), widen<0>(c216, zero16), v0[0], v2[0]);
    vibrancy8(vibMul, vibStep, widen<1>(c016, zero16), widen<1>(c216, zero16), v0[1], v2[1]);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(C0), toCode16(v0[0], v0[1]));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(C2), toCode16(v2[0], v2[1]));
}

/**
 * The memory colours (Slots of them, whose weights are rows of n bytes at wb) and vibrancy of n pixels (a
 * multiple of 16). Sixteen pixels that no slot weighs are not rewritten; without Luma (no slot moves luma) the
 * luma is neither read nor written: the codes are 10-bit, so a code plus +-0 rounds back to itself.
 */
template <int Slots, bool Luma>
ENH_AVX2 void colourSteps(const SlotVectors *sv, const uint8_t *wb, bool vib, __m256i vibFrom, const __m256 *vibMul,
                          const __m256 *vibStep, uint16_t *Y, uint16_t *C0, uint16_t *C2, uint32_t n) {
    for (uint32_t x = 0; x < n; x += 16) {
        __m256i c016 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(C0 + x));
        __m256i c216 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(C2 + x));
        if (Slots > 0) {
            __m128i bytes[Slots > 0 ? Slots : 1];
            __m128i any = _mm_setzero_si128();
            for (int j = 0; j < Slots; j++) {
                bytes[j] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(wb + size_t(j) * n + x));
                any = _mm_or_si128(any, bytes[j]);
            }
            if (!_mm_testz_si128(any, any)) {
                __m256i w16[Slots > 0 ? Slots : 1];
                bool on[Slots > 0 ? Slots : 1];
                for (int j = 0; j < Slots; j++) {
                    on[j] = !_mm_testz_si128(bytes[j], bytes[j]);
                    w16[j] = _mm256_cvtepu8_epi16(bytes[j]);
                }
                const __m256i y16 =
                    Luma ? _mm256_loadu_si256(reinterpret_cast<const __m256i *>(Y + x)) : _mm256_setzero_si256();
                __m256 outY0, out00, out20, outY1, out01, out21;
                colours8<0, Slots, Luma>(sv, w16, on, y16, c016, c216, outY0, out00, out20);
                colours8<1, Slots, Luma>(sv, w16, on, y16, c016, c216, outY1, out01, out21);
                if (Luma) {
                    _mm256_storeu_si256(reinterpret_cast<__m256i *>(Y + x), toCode16(outY0, outY1));
                }
                c216 = toCode16(out20, out21);
                c016 = toCode16(out00, out01);
                _mm256_storeu_si256(reinterpret_cast<__m256i *>(C0 + x), c016);
                _mm256_storeu_si256(reinterpret_cast<__m256i *>(C2 + x), c216);
            }
        }
        if (vib) {
            vibrancy16(vibFrom, vibMul, vibStep, c016, c216, C0 + x, C2 + x);
        }
    }
}

/**
 * The memory colours and vibrancy of the row's steps of sixteen pixels, a chunk at a time: the slots' weight
 * offsets (vectors), their weights (plain look-ups, a loop of their own), then the arithmetic (vectors). `scratch`
 * holds the offsets and weights (3 bytes a pixel and slot). Returns the first pixel left over.
 */
template <int Slots, bool Luma>
ENH_AVX2 uint32_t enhanceSteps(const EnhancerTables &t, const SlotVectors *sv, bool vib, const __m256 *vibMul,
                               const __m256 *vibStep, uint16_t *Y, uint16_t *C0, uint16_t *C2, uint32_t W,
                               float *scratch) {
    const __m256i vibFrom = _mm256_set1_epi32(t.vibFrom);
    const uint32_t end = W / 16 * 16;
    uint16_t *off = reinterpret_cast<uint16_t *>(scratch);
    for (uint32_t x = 0; x < end; x += kColourChunk) {
        const uint32_t n = std::min(kColourChunk, end - x);
        uint8_t *wb = reinterpret_cast<uint8_t *>(off + size_t(Slots) * n);
        if (Slots > 0) {
            weightOffsets<Slots>(sv, Y + x, C0 + x, C2 + x, n, off);
            for (int j = 0; j < Slots; j++) {
                lookUpWeights(&t.weight[j][0][0], off + size_t(j) * n, n, wb + size_t(j) * n);
            }
        }
        colourSteps<Slots, Luma>(sv, wb, vib, vibFrom, vibMul, vibStep, Y + x, C0 + x, C2 + x, n);
    }
    return end;
}

} // namespace

ENH_AVX2 void EnhanceRowAvx2(const EnhancerTables &t, uint16_t *Y, uint16_t *C0, uint16_t *C2, uint32_t W,
                             float *scratch) {
    const bool vib = t.vibrancy && !t.vibIdentity;
    if (t.slots == 0 && !vib) {
        return;
    }
    __m256 vibMul[4], vibStep[4];
    for (int k = 0; k < 4; k++) {
        vibMul[k] = _mm256_loadu_ps(t.vibMul + 8 * k);
        vibStep[k] = _mm256_loadu_ps(t.vibStep + 8 * k);
    }
    SlotVectors sv[3];
    bool luma = false;
    for (int j = 0; j < t.slots; j++) {
        const MemoryColour &c = t.mc[j];
        SlotVectors &v = sv[j];
        v.centreCb1024 = _mm256_set1_ps(c.centreCb * 1024.0f);
        v.centreCr1024 = _mm256_set1_ps(c.centreCr * 1024.0f);
        v.gaussCos = _mm256_set1_ps(c.gaussCos);
        v.gaussSin = _mm256_set1_ps(c.gaussSin);
        v.kb = _mm256_set1_ps(c.kb);
        v.kr = _mm256_set1_ps(c.kr);
        // at the low 3 bits of minus the slice (weightIndex)
        v.slice2Scaled =
            _mm256_mul_ps(_mm256_setr_ps(c.slice2[0], 0.0f, 0.0f, 0.0f, 0.0f, c.slice2[3], c.slice2[2], c.slice2[1]),
                          _mm256_set1_ps(1.0f / 8192.0f));
        v.yScale1 = _mm256_set1_ps((c.yScale - 1.0f) / 256.0f);
        const float yBase = 0.5f + 0.5f * c.yOffset - 0.5f * c.yScale;
        v.yBase = _mm256_set1_ps(yBase / 256.0f);
        const float b = c.cScale * c.hueSin;
        v.a = _mm256_set1_ps((c.cScale * c.hueCos - 1.0f) / 256.0f);
        v.b = _mm256_set1_ps(b / 256.0f);
        for (int k = 0; k < 5; k++) {
            v.steps[k] = _mm256_set1_epi16(static_cast<int16_t>(t.sliceStep[j][k]));
        }
        // y (yScale - 1) + yBase is then 0 + yBase for a luma on 0..1, yBase exactly
        v.flatLuma = c.yScale == 1.0f;
        // w yBase 876 is then +-0 (w is finite), and a code plus +-0 is the code: the slot leaves luma as it is
        v.movesLuma = !(v.flatLuma && yBase == 0.0f);
        // b c' is then +-0 for finite c', and a c - (+-0) is a c or a 0 of the other sign, which the sums and the
        // codes they are added to absorb (a code plus +-0 is the code)
        v.rotates = b != 0.0f;
        luma = luma || v.movesLuma;
    }
    // the slots' loops unrolled for their count
    uint32_t x;
    switch (t.slots) {
    case 0:
        x = enhanceSteps<0, false>(t, sv, vib, vibMul, vibStep, Y, C0, C2, W, scratch);
        break;
    case 1:
        x = luma ? enhanceSteps<1, true>(t, sv, vib, vibMul, vibStep, Y, C0, C2, W, scratch)
                 : enhanceSteps<1, false>(t, sv, vib, vibMul, vibStep, Y, C0, C2, W, scratch);
        break;
    case 2:
        x = luma ? enhanceSteps<2, true>(t, sv, vib, vibMul, vibStep, Y, C0, C2, W, scratch)
                 : enhanceSteps<2, false>(t, sv, vib, vibMul, vibStep, Y, C0, C2, W, scratch);
        break;
    default:
        x = luma ? enhanceSteps<3, true>(t, sv, vib, vibMul, vibStep, Y, C0, C2, W, scratch)
                 : enhanceSteps<3, false>(t, sv, vib, vibMul, vibStep, Y, C0, C2, W, scratch);
    }
    if (x < W) {
        EnhanceRow(t, Y + x, C0 + x, C2 + x, W - x, scratch);
    }
}

namespace {

/** The sharpening's constants: the gate's steps as thresholds of |128 h|, its levels, strength and limit. */
struct SharpenConsts {
    __m256i above[7]; /* 512 n for the gate's steps; INT32_MAX for a step it never takes */
    __m256 levels, strength, limit;
};

/**
 * For n = ceil(m) - 1 clamped to 0..256 with m = |128 h| / 512, n >= b (b in 0..256) is |128 h| > 512 b for every
 * m > 0, the only magnitudes the coring lets through: the gate is the level of the count of steps |128 h| exceeds.
 */
ENH_AVX2 void sharpenConsts(const EnhancerTables &t, SharpenConsts &c) {
    for (int j = 0; j < 7; j++) {
        c.above[j] = _mm256_set1_epi32(t.gateStep[j] <= 256 ? 512 * t.gateStep[j] : INT32_MAX);
    }
    c.levels = _mm256_loadu_ps(t.gateLevel);
    c.strength = _mm256_set1_ps(t.strength);
    c.limit = _mm256_set1_ps(t.limit);
}

/**
 * The sharpened values of eight of sixteen samples (widen's lanes H) whose high-pass times 128 is hp128 (abs128
 * its magnitude); the sample itself where `on` is clear. On the lanes that are on, m - threshold is
 * (|128 h| - 512 threshold) / 512 exactly (integers below 2^24 over a power of two), and 4 times it the same
 * integer / 128; the gate is counted from |128 h| rather than looked up.
 */
template <int H>
ENH_AVX2 inline __attribute__((always_inline)) __m256 sharpen8(const SharpenConsts &g, __m256i q016, __m256i hp128,
                                                               __m256i abs128, __m256i coring, __m256i on) {
    const __m256 f0 = widenToFloat<H>(q016);
    if (_mm256_testz_si256(on, on)) {
        return f0;
    }
    const __m256 cored4 =
        _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_sub_epi32(abs128, coring)), _mm256_set1_ps(1.0f / 128.0f));
    __m256i count = _mm256_setzero_si256();
    for (int j = 0; j < 7; j++) {
        count = _mm256_sub_epi32(count, _mm256_cmpgt_epi32(abs128, g.above[j]));
    }
    __m256 d = _mm256_mul_ps(_mm256_mul_ps(cored4, _mm256_permutevar8x32_ps(g.levels, count)), g.strength);
    // the change takes the sign of the high-pass (products round the same whatever their sign; d >= 0 here)
    d = _mm256_xor_ps(d, _mm256_and_ps(_mm256_castsi256_ps(hp128), _mm256_set1_ps(-0.0f)));
    d = _mm256_min_ps(_mm256_max_ps(d, _mm256_xor_ps(g.limit, _mm256_set1_ps(-0.0f))), g.limit);
    return _mm256_blendv_ps(f0, _mm256_add_ps(f0, d), _mm256_castsi256_ps(on));
}

} // namespace

ENH_AVX2 void SharpenRowAvx2(const EnhancerTables &t, uint16_t *Y, uint32_t W, uint16_t *s) {
    if (!t.sharpen || W < 3) {
        return;
    }
    const uint16_t *p = padRow(Y, W, s);
    // The baseline's high-pass in floats is exact: its products and sums are integers below 2^24 (weights up to
    // 255, codes up to 1023), and /128, /4 and the integer threshold only move the binary point. So 128 times it
    // is 2 w0 Y - w1 (Y-1 + Y+1) - w2 (Y-2 + Y+2) in 32-bit integers (pairs of 16-bit products), and the coring
    // test m - threshold > 0 is |128 h| > 512 threshold.
    const int w0 = int(t.w0), w1 = int(t.w1), w2 = int(t.w2);
    const __m256i pair01 = _mm256_set1_epi32(int32_t(uint32_t(uint16_t(2 * w0)) | (uint32_t(uint16_t(-w1)) << 16)));
    const __m256i pair2 = _mm256_set1_epi32(int32_t(uint16_t(-w2)));
    const __m256i coring = _mm256_set1_epi32(512 * int(t.threshold));
    const __m256i zero = _mm256_setzero_si256();
    SharpenConsts g;
    sharpenConsts(t, g);
    uint32_t x = 0;
    for (; x + 16 <= W; x += 16) {
        const uint16_t *q = p + x;
        const __m256i q0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(q));
        const __m256i s1 = _mm256_add_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(q - 1)),
                                            _mm256_loadu_si256(reinterpret_cast<const __m256i *>(q + 1)));
        const __m256i s2 = _mm256_add_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(q - 2)),
                                            _mm256_loadu_si256(reinterpret_cast<const __m256i *>(q + 2)));
        const __m256i hLo = _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi16(q0, s1), pair01),
                                             _mm256_madd_epi16(_mm256_unpacklo_epi16(s2, zero), pair2));
        const __m256i hHi = _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpackhi_epi16(q0, s1), pair01),
                                             _mm256_madd_epi16(_mm256_unpackhi_epi16(s2, zero), pair2));
        const __m256i aLo = _mm256_abs_epi32(hLo), aHi = _mm256_abs_epi32(hHi);
        const __m256i onLo = _mm256_cmpgt_epi32(aLo, coring);
        const __m256i onHi = _mm256_cmpgt_epi32(aHi, coring);
        if (_mm256_testz_si256(_mm256_or_si256(onLo, onHi), _mm256_or_si256(onLo, onHi))) {
            continue;
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(Y + x), toCode16(sharpen8<0>(g, q0, hLo, aLo, coring, onLo),
                                                                         sharpen8<1>(g, q0, hHi, aHi, coring, onHi)));
    }
    sharpenSpan(t, Y, p, x, W);
}

#undef ENH_AVX2

#endif

} // namespace isp
} // namespace norva_sim
