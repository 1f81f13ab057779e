// The statistics kernels of the ISP model on the vector code path against the baseline, at the edges the random
// configurations of the band test seldom reach: thresholds at and beyond the ends of the values, offsets at both
// ends of their register, spans that start and end off a vector step, up to the largest span of one call; steps
// of values spanning a few bins or many, across bin edges, over more values than one chunk of 16-bit counts;
// sharpness of samples at both ends of their range; exposure counts at thresholds at and beyond 16 bits; the tone
// mapper's kernels at gains at and past 16 bits and over column widths off the vector step; gamma look-ups at both
// ends of the tables; auto-white-balance cells at and beside their thresholds. Also the focus sums of a row over
// its region and tiles against the sharpness of each green sample, and the white-balance sums of a row over two
// regions however they overlap, on either code path.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <random>
#include <vector>

#include "mc/mc_pipeline.h"
#include "sim_isp_internal.h"

namespace {

using norva_sim::isp::Kernels;

#if NORVA_ISP_AVX2
bool VectorPath(Kernels *base, Kernels *avx2, void (*group)(Kernels *, bool) = nullptr) {
    if (!__builtin_cpu_supports("avx2")) {
        return false;
    }
    norva_sim::isp::StatsKernels(base, false);
    norva_sim::isp::StatsKernels(avx2, true);
    if (group != nullptr) {
        group(base, false);
        group(avx2, true);
    }
    return true;
}

struct WbsCase {
    int32_t rgbOff;
    int32_t thresholds[4];
};

TEST(IspStatsKernels, WhiteBalanceSumsSameOnEveryCodePath) {
    Kernels base{}, avx2{};
    if (!VectorPath(&base, &avx2)) {
        GTEST_SKIP() << "no AVX2 on this machine";
    }
    // luma lies in 0..3070 (0..1023 plus an offset of at most 2047); channels in 0..3070
    const WbsCase cases[] = {
        {0, {100, 100, 100, 100}},          {-2048, {0, 0, 0, -1}},
        {-2048, {-1, -5, -40000, -40000}},  {2047, {3069, 3070, 3071, 3069}},
        {2047, {3070, 40000, 32767, 3070}}, {2047, {32767, 32768, -32769, 5118}},
        {2047, {1, 2, 3, 40000}},           {-1, {254, 255, 256, 0}},
        {17, {600, 700, 800, 32767}},       {17, {600, 700, 800, -32768}},
    };
    struct Span {
        uint32_t x0, x1;
    };
    const Span spans[] = {{0, 0}, {0, 15}, {3, 19}, {1, 4097}, {0, 4096}, {5, 1000}};
    std::mt19937 rng(7);
    std::vector<int16_t> r(4200), g(4200), b(4200);
    for (size_t x = 0; x < r.size(); x++) {
        // runs of the extreme codes between random ones
        const bool edge = (x / 40) % 3 == 0;
        r[x] = static_cast<int16_t>(edge ? (x % 2 ? 4095 : 0) : rng() % 4096);
        g[x] = static_cast<int16_t>(edge ? 4095 : rng() % 4096);
        b[x] = static_cast<int16_t>(edge ? (x % 3 ? 4095 : 0) : rng() % 4096);
    }
    for (const WbsCase &c : cases) {
        for (const Span &s : spans) {
            uint32_t want[13], got[13];
            base.whiteBalanceSums(r.data(), g.data(), b.data(), s.x0, s.x1, c.rgbOff, c.thresholds, want);
            avx2.whiteBalanceSums(r.data(), g.data(), b.data(), s.x0, s.x1, c.rgbOff, c.thresholds, got);
            EXPECT_EQ(std::vector<uint32_t>(got, got + 13), std::vector<uint32_t>(want, want + 13))
                << "offset " << c.rgbOff << ", luma threshold " << c.thresholds[3] << ", columns " << s.x0 << ".."
                << s.x1;
        }
    }
}

TEST(IspStatsKernels, HistogramBinsSameOnEveryCodePath) {
    Kernels base{}, avx2{};
    if (!VectorPath(&base, &avx2)) {
        GTEST_SKIP() << "no AVX2 on this machine";
    }
    // steps of 16 values spanning one to six bins, runs across bin edges and at both ends of the range, noise
    const size_t n = 70000; /* beyond the kernel's chunk of 16-bit counts */
    std::mt19937 rng(11);
    std::vector<uint16_t> luma(n);
    for (size_t i = 0; i < n; i++) {
        const size_t step = i / 16, lane = i % 16;
        const uint16_t patterns[6] = {
            1023,                                               /* the top bin */
            static_cast<uint16_t>(16 * (step % 64)),            /* one bin, from its first code */
            static_cast<uint16_t>(16 * (step % 61) + lane * 4), /* four bins */
            static_cast<uint16_t>(16 * (step % 59) + lane * 5), /* five or six bins */
            static_cast<uint16_t>(15 + (lane & 1)),             /* two bins across an edge */
            static_cast<uint16_t>(rng() % 1024),                /* noise */
        };
        luma[i] = patterns[step % 6];
    }
    const size_t offsets[] = {0, 1, 7};
    const uint32_t lengths[] = {0, 5, 16, 47, 1920, 32768, 40000, 69000};
    for (size_t first : offsets) {
        for (uint32_t len : lengths) {
            uint32_t want[64], got[64];
            for (int b = 0; b < 64; b++) {
                want[b] = got[b] = static_cast<uint32_t>(b); /* the kernels add to the bins */
            }
            base.histogramBins(luma.data() + first, len, want);
            avx2.histogramBins(luma.data() + first, len, got);
            EXPECT_EQ(std::vector<uint32_t>(got, got + 64), std::vector<uint32_t>(want, want + 64))
                << "values from " << first << ", " << len << " of them";
        }
    }
}

TEST(IspStatsKernels, FocusSharpnessSameOnEveryCodePath) {
    Kernels base{}, avx2{};
    if (!VectorPath(&base, &avx2)) {
        GTEST_SKIP() << "no AVX2 on this machine";
    }
    // samples at both ends of 16 bits beside random ones: differences up to 65535 each, sums past 16 bits
    std::mt19937 rng(5);
    std::vector<uint16_t> cur(2100), dn(2100);
    for (size_t i = 0; i < cur.size(); i++) {
        const uint16_t ends[3] = {0, 65535, static_cast<uint16_t>(rng())};
        cur[i] = ends[(i / 2) % 3];
        dn[i] = ends[(i / 3) % 3];
    }
    const uint32_t counts[] = {0, 1, 16, 17, 18, 33, 960, 1049};
    for (size_t first : {size_t(0), size_t(1)}) {
        for (uint32_t n : counts) {
            std::vector<uint16_t> want(n), got(n);
            base.focusSharpness(cur.data() + first, dn.data() + first, n, want.data());
            avx2.focusSharpness(cur.data() + first, dn.data() + first, n, got.data());
            EXPECT_EQ(got, want) << "samples from " << first << ", " << n << " of them";
        }
    }
}

TEST(IspStatsKernels, CountAboveSameOnEveryCodePath) {
    Kernels base{}, avx2{};
    if (!VectorPath(&base, &avx2)) {
        GTEST_SKIP() << "no AVX2 on this machine";
    }
    std::mt19937 rng(9);
    std::vector<uint16_t> raw(70000);
    for (size_t i = 0; i < raw.size(); i++) {
        const uint16_t values[4] = {0, 65535, 4096, static_cast<uint16_t>(rng())};
        raw[i] = values[(i / 5) % 4];
    }
    const uint32_t thresholds[] = {0, 1, 4095, 4096, 4097, 65535, 65536, 1u << 20};
    struct Span {
        uint32_t x0, x1;
    };
    // spans of either parity, shorter than a step, and longer than the kernel's 16-bit counts hold
    const Span spans[] = {{0, 0}, {3, 2}, {0, 15}, {1, 18}, {2, 1921}, {7, 70000}};
    for (uint32_t thr : thresholds) {
        for (const Span &s : spans) {
            uint32_t want[2] = {5, 6}, got[2] = {5, 6}; /* the kernels add to the counts */
            base.countAbove(raw.data(), s.x0, s.x1, thr, want);
            avx2.countAbove(raw.data(), s.x0, s.x1, thr, got);
            EXPECT_EQ(got[0], want[0]) << "threshold " << thr << ", columns " << s.x0 << ".." << s.x1;
            EXPECT_EQ(got[1], want[1]) << "threshold " << thr << ", columns " << s.x0 << ".." << s.x1;
        }
    }
}
TEST(IspStatsKernels, ToneKernelsSameOnEveryCodePath) {
    Kernels base{}, avx2{};
    if (!VectorPath(&base, &avx2, norva_sim::isp::ToneKernels)) {
        GTEST_SKIP() << "no AVX2 on this machine";
    }
    // entries: chroma gain (4096 = 1) | curve input index << 32 | global result << 48; gains of 0, at 1, at and
    // past the largest of 16 bits and the largest a set-up writes (2^20), singly in a run of small ones and in runs
    const uint32_t gains[] = {0, 1, 4095, 4096, 4097, 20000, 32767, 32768, 65535, 1u << 20};
    const uint16_t chroma[] = {0, 1, 511, 512, 513, 1000, 1022, 1023};
    std::mt19937 rng(11);
    const size_t kLen = 1100;
    std::vector<uint64_t> entry(kLen);
    std::vector<uint16_t> c0(kLen), c2(kLen), curve(kLen); /* the local curve: indices 0 to 1023 */
    for (size_t x = 0; x < kLen; x++) {
        const bool run = (x / 48) % 4 == 1;
        const uint32_t g = run ? gains[(x / 48) % 10] : ((x % 37) == 5 ? gains[x % 10] : uint32_t(rng() % 8192));
        entry[x] = uint64_t(g) | uint64_t(rng() % 1024) << 32 | uint64_t(rng() % 1024) << 48;
        c0[x] = chroma[x % 8];
        c2[x] = static_cast<uint16_t>(rng() % 1024);
        curve[x] = static_cast<uint16_t>(x % 3 == 0 ? 1023 : rng() % 1024);
    }
    struct Span {
        uint32_t first, n;
    };
    const Span spans[] = {{0, 0}, {0, 15}, {3, 16}, {1, 17}, {0, 240}, {5, 1095}};
    for (const Span &s : spans) {
        const uint64_t *e = entry.data() + s.first;
        std::vector<uint16_t> want0(c0.begin() + s.first, c0.begin() + s.first + s.n),
            want2(c2.begin() + s.first, c2.begin() + s.first + s.n);
        std::vector<uint16_t> got0 = want0, got2 = want2;
        base.toneChroma(e, s.n, want0.data(), want2.data());
        avx2.toneChroma(e, s.n, got0.data(), got2.data());
        EXPECT_EQ(got0, want0) << "chroma from " << s.first << ", " << s.n << " pixels";
        EXPECT_EQ(got2, want2) << "chroma from " << s.first << ", " << s.n << " pixels";
        // the same chroma with the index sum in one pass
        std::vector<uint16_t> base0(c0.begin() + s.first, c0.begin() + s.first + s.n);
        std::vector<uint16_t> base2(c2.begin() + s.first, c2.begin() + s.first + s.n);
        std::vector<uint16_t> sum0 = base0, sum2 = base2;
        const uint32_t wantSum = base.toneChromaSum(e, s.n, base0.data(), base2.data());
        EXPECT_EQ(avx2.toneChromaSum(e, s.n, sum0.data(), sum2.data()), wantSum)
            << "index sum from " << s.first << ", " << s.n << " pixels";
        EXPECT_EQ(sum0, base0) << "chroma and sum from " << s.first << ", " << s.n << " pixels";
        EXPECT_EQ(sum2, base2) << "chroma and sum from " << s.first << ", " << s.n << " pixels";
        // the local correction: each pixel's local result looked up in the curve, blended with its global one
        for (uint32_t w : {0u, 1u, 512u, 1023u, 1024u}) {
            std::vector<uint16_t> wantY(s.n), gotY(s.n), scratch(s.n);
            base.toneLocal(e, curve.data(), s.n, w, scratch.data(), wantY.data());
            avx2.toneLocal(e, curve.data(), s.n, w, scratch.data(), gotY.data());
            EXPECT_EQ(gotY, wantY) << "blend of weight " << w << " from " << s.first << ", " << s.n << " pixels";
        }
    }
}
TEST(IspStatsKernels, AwsIndicesSameOnEveryCodePath) {
    Kernels base{}, avx2{};
    if (!VectorPath(&base, &avx2)) {
        GTEST_SKIP() << "no AVX2 on this machine";
    }
    // samples at both ends of 16 bits, at and beside the thresholds, greens whose sum is odd or past 16 bits
    std::mt19937 rng(13);
    const size_t kLen = 2 * 1100;
    std::vector<uint16_t> row[4];
    for (int c = 0; c < 4; c++) {
        row[c].resize(kLen);
        for (size_t i = 0; i < kLen; i++) {
            const uint16_t values[8] = {0, 65535, 65534, 255, 256, 4000, 4001, static_cast<uint16_t>(rng())};
            row[c][i] = values[(i / 3 + c * i / 7) % 8];
        }
    }
    struct Range {
        uint16_t dark[3], clip[3];
    };
    const Range ranges[] = {
        {{0, 0, 0}, {65535, 65535, 65535}},       {{256, 256, 256}, {4001, 4001, 4001}},
        {{255, 0, 4000}, {256, 65535, 4001}},     {{0, 0, 0}, {0, 65535, 65535}},
        {{4001, 4001, 4001}, {4000, 4000, 4000}}, {{65535, 0, 0}, {65535, 1, 1}},
        {{1, 2, 3}, {60000, 65535, 4096}},
    };
    const uint32_t counts[] = {0, 1, 16, 17, 18, 33, 960, 1099};
    for (const Range &r : ranges) {
        for (size_t first : {size_t(0), size_t(1)}) {
            for (uint32_t n : counts) {
                std::vector<uint16_t> want(3 * n), got(3 * n);
                const uint16_t *p[4] = {row[0].data() + first, row[1].data() + first, row[2].data() + first,
                                        row[3].data() + first};
                const uint32_t wantCount = base.awsIndices(p[0], p[1], p[2], p[3], n, r.dark, r.clip, want.data(),
                                                           want.data() + n, want.data() + 2 * n);
                EXPECT_EQ(avx2.awsIndices(p[0], p[1], p[2], p[3], n, r.dark, r.clip, got.data(), got.data() + n,
                                          got.data() + 2 * n),
                          wantCount)
                    << "dark " << r.dark[0] << ", clip " << r.clip[0] << ", from " << first << ", " << n << " cells";
                EXPECT_EQ(got, want) << "dark " << r.dark[0] << ", clip " << r.clip[0] << ", from " << first << ", "
                                     << n << " cells";
            }
        }
    }
}

struct ColourIndexCase {
    int16_t coeff[9];
    int32_t offset[3];
    int32_t lo, hi;
};

// The colour matrix into gamma table indices, and into its linear values: offsets of whole indices (multiples of
// 16) and others, clips below 0, above full scale and narrow, coefficients at both ends of 16 bits on samples at
// both ends of the centred range (rows whose magnitudes sum to at most 32766, where the vector sums fold their
// constants, and beyond, where sums leave 32 bits), rows that end off a vector step.
TEST(IspStatsKernels, ColourIndexSameOnEveryCodePath) {
    Kernels base{}, avx2{};
    if (!VectorPath(&base, &avx2, norva_sim::isp::RowKernels)) {
        GTEST_SKIP() << "no AVX2 on this machine";
    }
    const ColourIndexCase cases[] = {
        {{512, 0, 0, 0, 512, 0, 0, 0, 512}, {0, 0, 0}, 0, 65535},
        {{700, -120, -68, -90, 650, -48, -20, -160, 692}, {-2048 * 16, 16, 2047 * 16}, -131072, 131071},
        {{700, -120, -68, -90, 650, -48, -20, -160, 692}, {-16, 0, 16 * 100}, 4096, 60000},
        {{700, -120, -68, -90, 650, -48, -20, -160, 692}, {1, -17, 15}, 0, 65535},
        {{2047, -2048, 1000, -2048, 2047, 0, 0, -2048, 2047}, {32, -48, 7}, -65536, 131071},
        {{-512, 0, 0, 0, -512, 0, 0, 0, -512}, {65535, -65536, 8}, 100, 100},
        {{16383, -16383, 0, 0, 32766, 0, -10922, -10922, -10922}, {-32, 48, 0}, -131072, 131071},
        {{16383, -16383, 0, 0, 32766, 0, -10922, -10922, -10922}, {-31, 47, 1}, -2000000000, 2000000000},
        {{32767, -32768, 32767, -32768, 32767, -32768, 20000, 20000, -20000}, {16, -32, 48}, -131072, 131071},
        {{32767, -32768, 32767, 16384, 16383, 1, 0, 0, -32768}, {17, -33, 0}, -2000000000, 2000000000},
    };
    std::mt19937 rng(11);
    const uint32_t n = 67;
    std::vector<int16_t> r(n), g(n), b(n);
    for (uint32_t i = 0; i < n; i++) {
        const int16_t ends[4] = {-32768, 32767, 0, static_cast<int16_t>(rng())};
        r[i] = ends[i % 4];
        g[i] = ends[(i / 4) % 4];
        b[i] = ends[(i / 16) % 4];
    }
    for (const ColourIndexCase &c : cases) {
        for (uint32_t w : {0u, 15u, 16u, 33u, n}) {
            std::vector<int16_t> want(3 * w + 3, 7), got(3 * w + 3, 7);
            base.colourIndex(c.coeff, c.offset, c.lo, c.hi, w, r.data(), g.data(), b.data(), want.data(),
                             want.data() + w + 1, want.data() + 2 * w + 2);
            avx2.colourIndex(c.coeff, c.offset, c.lo, c.hi, w, r.data(), g.data(), b.data(), got.data(),
                             got.data() + w + 1, got.data() + 2 * w + 2);
            EXPECT_EQ(got, want) << "offsets " << c.offset[0] << ", " << c.offset[1] << ", " << c.offset[2] << ", clip "
                                 << c.lo << ".." << c.hi << ", " << w << " pixels";
            std::vector<int32_t> wantLinear(3 * w + 3, 7), gotLinear(3 * w + 3, 7);
            base.colourMatrix(c.coeff, c.offset, c.lo, c.hi, w, r.data(), g.data(), b.data(), wantLinear.data(),
                              wantLinear.data() + w + 1, wantLinear.data() + 2 * w + 2);
            avx2.colourMatrix(c.coeff, c.offset, c.lo, c.hi, w, r.data(), g.data(), b.data(), gotLinear.data(),
                              gotLinear.data() + w + 1, gotLinear.data() + 2 * w + 2);
            EXPECT_EQ(gotLinear, wantLinear)
                << "linear values, offsets " << c.offset[0] << ", " << c.offset[1] << ", " << c.offset[2] << ", clip "
                << c.lo << ".." << c.hi << ", " << w << " pixels";
        }
    }
}

struct RgbToYuvCase {
    int16_t coeff[9];
    int32_t offset[3];
};

// RGB to YUV of 12-bit codes: offsets inside and just outside the range the vector path adds before its shift,
// coefficients at both ends of 16 bits, codes at both ends, rows that end off a vector step.
TEST(IspStatsKernels, RgbToYuvSameOnEveryCodePath) {
    Kernels base{}, avx2{};
    if (!VectorPath(&base, &avx2, norva_sim::isp::RowKernels)) {
        GTEST_SKIP() << "no AVX2 on this machine";
    }
    const RgbToYuvCase cases[] = {
        {{-614, -1204, 1818, 1254, 2462, 479, 1818, -1522, -296}, {512, 0, 512}},
        {{-614, -1204, 1818, 1254, 2462, 479, 1818, -1522, -296}, {512 - 128, 64, 512 + 127}},
        {{32767, -32768, 32767, -32768, 32767, -32768, 1, -1, 0}, {-16384, 16383, -1}},
        {{32767, -32768, 32767, -32768, 32767, -32768, 1, -1, 0}, {16384, 0, 0}},
        {{32767, -32768, 32767, -32768, 32767, -32768, 1, -1, 0}, {0, -16385, 0}},
        {{4096, 0, 0, 0, 4096, 0, 0, 0, 4096}, {-1023, 1023, 0}},
    };
    std::mt19937 rng(12);
    const uint32_t n = 67;
    std::vector<int16_t> r(n), g(n), b(n);
    for (uint32_t i = 0; i < n; i++) {
        const int16_t ends[4] = {0, 4095, 2048, static_cast<int16_t>(rng() % 4096)};
        r[i] = ends[i % 4];
        g[i] = ends[(i / 4) % 4];
        b[i] = ends[(i / 16) % 4];
    }
    for (const RgbToYuvCase &c : cases) {
        for (uint32_t w : {0u, 15u, 16u, 33u, n}) {
            std::vector<uint16_t> want(4 * w + 4, 7), got(4 * w + 4, 7);
            base.rgbToYuv(c.coeff, c.offset, r.data(), g.data(), b.data(), w, want.data(), want.data() + w + 1,
                          want.data() + 2 * w + 2, want.data() + 3 * w + 3);
            avx2.rgbToYuv(c.coeff, c.offset, r.data(), g.data(), b.data(), w, got.data(), got.data() + w + 1,
                          got.data() + 2 * w + 2, got.data() + 3 * w + 3);
            EXPECT_EQ(got, want) << "offsets " << c.offset[0] << ", " << c.offset[1] << ", " << c.offset[2] << ", " << w
                                 << " pixels";
        }
    }
}
TEST(IspStatsKernels, GammaLookUpSameOnEveryCodePath) {
    Kernels base{}, avx2{};
    if (!VectorPath(&base, &avx2, norva_sim::isp::ToneKernels)) {
        GTEST_SKIP() << "no AVX2 on this machine";
    }
    // three different tables (a channel that reads another's table shows), codes whose every lane differs from
    // its neighbours; indices at both ends of the table and at 16-bit field edges, in every lane of a step
    std::vector<uint16_t> tables[3];
    for (int c = 0; c < 3; c++) {
        tables[c].resize(4096);
        for (int i = 0; i < 4096; i++) {
            tables[c][i] = static_cast<uint16_t>((i * (c + 3) + 977 * c) % 4096);
        }
    }
    const uint16_t *const luts[3] = {tables[0].data(), tables[1].data(), tables[2].data()};
    const int16_t edges[] = {0, 1, 255, 256, 2047, 2048, 4094, 4095};
    std::mt19937 rng(17);
    const size_t kLen = 1100;
    std::vector<int16_t> index[3];
    for (int c = 0; c < 3; c++) {
        index[c].resize(kLen);
        for (size_t x = 0; x < kLen; x++) {
            index[c][x] = (x + c) % 5 == 0 ? edges[(x / 5 + c) % 8] : static_cast<int16_t>(rng() % 4096);
        }
    }
    struct Span {
        uint32_t first, n;
    };
    const Span spans[] = {{0, 0}, {0, 7}, {0, 8}, {3, 9}, {1, 16}, {2, 23}, {0, 1100}, {5, 1095}};
    for (const Span &s : spans) {
        const uint32_t n = s.n;
        std::vector<int16_t> want[3], got[3];
        for (int c = 0; c < 3; c++) {
            want[c].assign(index[c].begin() + s.first, index[c].begin() + s.first + n);
            got[c] = want[c];
        }
        base.gammaLookUp(luts, n, want[0].data(), want[1].data(), want[2].data());
        avx2.gammaLookUp(luts, n, got[0].data(), got[1].data(), got[2].data());
        for (int c = 0; c < 3; c++) {
            EXPECT_EQ(got[c], want[c]) << "channel " << c << " from " << s.first << ", " << n << " pixels";
        }
    }
}
TEST(IspStatsKernels, ToneKernelsOnColumnWidthsSameOnEveryCodePath) {
    Kernels base{}, avx2{};
    if (!VectorPath(&base, &avx2, norva_sim::isp::ToneKernels)) {
        GTEST_SKIP() << "no AVX2 on this machine";
    }
    // the local correction's columns: widths of whole 16-pixel steps, a step of 8 after them and a few more,
    // gains from 0 to past 16 bits, indices and results over their whole 10-bit range, in every lane
    const uint32_t gains[] = {0, 1, 4096, 32767, 32768, 65535, 1u << 20, 7000};
    std::mt19937 rng(23);
    const size_t kLen = 300;
    std::vector<uint64_t> entry(kLen);
    std::vector<uint16_t> c0(kLen), c2(kLen);
    for (size_t x = 0; x < kLen; x++) {
        const uint64_t index = x % 7 == 3 ? 1023 : x % 7 == 4 ? 0 : rng() % 1024;
        entry[x] = uint64_t(gains[(x * 3) % 8]) | index << 32 | uint64_t(x % 5 == 1 ? 1023 : rng() % 1024) << 48;
        c0[x] = static_cast<uint16_t>(x % 3 == 0 ? 1023 : rng() % 1024);
        c2[x] = static_cast<uint16_t>(x % 4 == 0 ? 0 : rng() % 1024);
    }
    // a padded output curve (any input index plus a shift of -511 to 512 falls in it)
    std::vector<uint16_t> curve(2048);
    for (size_t i = 0; i < curve.size(); i++) {
        curve[i] = static_cast<uint16_t>(i % 9 == 0 ? 1023 : i % 9 == 1 ? 0 : rng() % 1024);
    }
    struct Span {
        uint32_t first, n;
    };
    const Span spans[] = {{0, 8}, {1, 9}, {2, 24}, {0, 31}, {3, 40}, {0, 120}, {7, 120}, {4, 127}, {0, 136}};
    for (const Span &s : spans) {
        const uint64_t *e = entry.data() + s.first;
        std::vector<uint16_t> want0(c0.begin() + s.first, c0.begin() + s.first + s.n),
            want2(c2.begin() + s.first, c2.begin() + s.first + s.n);
        std::vector<uint16_t> got0 = want0, got2 = want2;
        const uint32_t wantSum = base.toneChromaSum(e, s.n, want0.data(), want2.data());
        EXPECT_EQ(avx2.toneChromaSum(e, s.n, got0.data(), got2.data()), wantSum)
            << "index sum from " << s.first << ", " << s.n << " pixels";
        EXPECT_EQ(got0, want0) << "chroma and sum from " << s.first << ", " << s.n << " pixels";
        EXPECT_EQ(got2, want2) << "chroma and sum from " << s.first << ", " << s.n << " pixels";
        for (uint32_t w : {0u, 1u, 333u, 1023u, 1024u}) {
            // the local curve's look-ups and the blend in one pass: the curve shifted by a column's extremes
            for (int32_t shift : {-511, 0, 512}) {
                const uint16_t *moved = curve.data() + 512 + shift;
                std::vector<uint16_t> wantL(s.n), gotL(s.n), scratch(s.n);
                base.toneLocal(e, moved, s.n, w, scratch.data(), wantL.data());
                avx2.toneLocal(e, moved, s.n, w, scratch.data(), gotL.data());
                EXPECT_EQ(gotL, wantL) << "local correction of weight " << w << ", shift " << shift << " from "
                                       << s.first << ", " << s.n << " pixels";
            }
        }
    }
}
#endif

TEST(IspStatsKernels, FocusRowSumsOverTheRegionAndTheTiles) {
    // rows of sharpness up to its largest (511) beside random ones, widths of a few and of many steps, the region
    // and tiles starting and ending on either parity, the region past the row's end
    struct Case {
        uint32_t W, roiLeft, roiRight;
        uint32_t tiles[4][2];
    };
    const Case cases[] = {
        {37, 0, 36, {{0, 5}, {5, 22}, {22, 37}, {37, 37}}},
        {320, 3, 290, {{0, 45}, {45, 91}, {91, 300}, {300, 320}}},
        {1921, 17, 5000, {{1, 2}, {2, 33}, {33, 1000}, {1000, 1921}}},
    };
    std::mt19937 rng(17);
    for (bool vector : {false, true}) {
        if (vector && !__builtin_cpu_supports("avx2")) {
            continue;
        }
        for (const Case &c : cases) {
            std::vector<uint16_t> cur(c.W + 4), dn(c.W + 4);
            for (size_t i = 0; i < cur.size(); i++) {
                const uint16_t ends[3] = {0, 65535, static_cast<uint16_t>(rng())};
                cur[i] = ends[(i / 2) % 3];
                dn[i] = ends[(i / 5) % 3];
            }
            for (uint32_t y : {0u, 1u}) {
                auto m = std::make_unique<norva_sim::IspModel::Impl>();
                norva_sim::isp::StatsKernels(&m->k, vector);
                m->fosTiles = 4;
                for (int t = 0; t < 4; t++) {
                    m->fosRange[t][0] = c.tiles[t][0], m->fosRange[t][1] = c.tiles[t][1];
                }
                CI_PIPELINE reg{};
                CI_MODULE_FOS &fo = reg.stats.sFocusStats;
                fo.ui16ROILeft = static_cast<QOR_UINT16>(c.roiLeft);
                fo.ui16ROIRight = static_cast<QOR_UINT16>(c.roiRight);
                fo.ui16ROITop = 0, fo.ui16ROIBottom = 1;
                fo.ui16Top = 0, fo.ui16Height = 1;
                norva_sim::isp::FrameContext f{};
                f.reg = &reg;
                f.W = c.W;
                f.eOutput = CI_SAVE_FOS_ROI | CI_SAVE_FOS_GRID;
                norva_sim::isp::CellColours(MOSAIC_RGGB, f.colour); /* green at odd columns of row 0 */
                norva_sim::isp::Band b;
                b.fosSharp.assign(c.W, 0);
                b.acc.clear();
                norva_sim::isp::FocusRow(*m, f, b, y, cur.data(), dn.data());
                // each green sample: its differences to the next green of the row and to the one below right
                uint64_t roi = 0, tile[4] = {};
                for (uint32_t x = y == 0 ? 1 : 0; x < c.W; x += 2) {
                    const uint32_t sharp = uint32_t(std::abs(cur[x] - cur[x + 2]) + std::abs(cur[x] - dn[x + 1])) >> 8;
                    roi += x >= c.roiLeft && x <= c.roiRight ? sharp : 0;
                    for (int t = 0; t < 4; t++) {
                        tile[t] += x >= c.tiles[t][0] && x < c.tiles[t][1] ? sharp : 0;
                    }
                }
                const std::string at = std::string(vector ? "vector" : "baseline") + " path, width " +
                                       std::to_string(c.W) + ", row " + std::to_string(y);
                EXPECT_EQ(b.acc.fosRoi, roi) << at;
                for (int t = 0; t < 4; t++) {
                    EXPECT_EQ(b.acc.fosGrid[y][t], tile[t]) << at << ", tile " << t;
                }
            }
        }
    }
}

TEST(IspStatsKernels, WhiteBalanceRowSumsEachRegionOverItsColumns) {
    // two regions of different thresholds, apart, touching, overlapping on either side, one inside the other, the
    // same, one past the row's end or not covering the row, the second off; rows wider than one block of sums.
    // Each region's sums are those of one baseline call over its columns, whatever the overlap
    struct Case {
        uint32_t W;
        uint8_t activeRoi;
        uint16_t left[2], right[2], top1;
    };
    const Case cases[] = {
        {64, 1, {0, 40}, {20, 63}, 0},         {64, 1, {0, 21}, {20, 63}, 0},        {64, 1, {3, 17}, {40, 50}, 0},
        {64, 1, {17, 3}, {50, 40}, 0},         {1920, 1, {0, 480}, {1919, 1440}, 0}, {100, 1, {5, 5}, {90, 90}, 0},
        {100, 1, {10, 30}, {31, 30}, 0},       {100, 1, {30, 10}, {30, 31}, 0},      {100, 1, {0, 50}, {99, 500}, 0},
        {100, 1, {0, 100}, {99, 120}, 0},      {100, 1, {0, 50}, {99, 80}, 1},       {100, 0, {0, 50}, {99, 80}, 0},
        {5000, 1, {1, 4000}, {4999, 4500}, 0}, {5000, 1, {100, 3}, {4200, 4998}, 0},
    };
    // thresholds of each region: channels and luma between and at the ends of the values
    const QOR_UINT16 rMax[2] = {1843, 0}, gMax[2] = {600, 4095}, bMax[2] = {2000, 1}, yMax[2] = {1000, 0};
    std::mt19937 rng(23);
    for (bool vector : {false, true}) {
        if (vector && !__builtin_cpu_supports("avx2")) {
            continue;
        }
        for (const Case &c : cases) {
            auto m = std::make_unique<norva_sim::IspModel::Impl>();
            norva_sim::isp::StatsKernels(&m->k, vector);
            Kernels base{};
            norva_sim::isp::StatsKernels(&base, false);
            CI_PIPELINE reg{};
            CI_MODULE_WBS &w = reg.stats.sWhiteBalanceStats;
            w.ui8ActiveROI = c.activeRoi;
            // codes of the 12-bit input (S9.4): 5 and 3 on the sums' scale
            w.ui16RGBOffset = 16 * 4 * 5, w.ui16YOffset = 16 * 4 * 3;
            for (int k = 0; k < 2; k++) {
                w.aRoiLeft[k] = c.left[k], w.aRoiRight[k] = c.right[k];
                w.aRoiTop[k] = k == 0 ? 0 : c.top1, w.aRoiBottom[k] = 1;
                w.aRMax[k] = rMax[k], w.aGMax[k] = gMax[k], w.aBMax[k] = bMax[k], w.aYMax[k] = yMax[k];
            }
            norva_sim::isp::FrameContext f{};
            f.reg = &reg;
            f.W = c.W;
            norva_sim::isp::Band b;
            for (std::vector<int16_t> *v : {&b.r12, &b.g12, &b.b12}) {
                v->resize(c.W);
                for (int16_t &s : *v) {
                    s = static_cast<int16_t>(rng() % 8 == 0 ? 4095 : rng() % 4096);
                }
            }
            b.acc.clear();
            norva_sim::isp::WhiteBalanceRow(*m, f, b, 0);
            for (int k = 0; k < 2; k++) {
                uint32_t want[13] = {};
                const bool covered = k <= c.activeRoi && (k == 0 || c.top1 == 0) && c.left[k] < c.W;
                if (covered) {
                    const int32_t thresholds[4] = {rMax[k] / 2, gMax[k] / 2, bMax[k] / 2, yMax[k] / 2 - 3};
                    const uint32_t x1 = std::min<uint32_t>(c.right[k] + 1u, c.W);
                    // a block of at most 4096 columns a call
                    for (uint32_t x0 = c.left[k]; x0 < x1; x0 += 4096) {
                        uint32_t part[13];
                        base.whiteBalanceSums(b.r12.data(), b.g12.data(), b.b12.data(), x0, std::min(x1, x0 + 4096), 5,
                                              thresholds, part);
                        for (int i = 0; i < 13; i++) {
                            want[i] += part[i];
                        }
                    }
                }
                const norva_sim::isp::Accumulators &a = b.acc;
                const std::vector<uint64_t> got = {a.wbsWhiteSum[k][0],   a.wbsWhiteSum[k][1],   a.wbsWhiteSum[k][2],
                                                   a.wbsWhiteCount[k][0], a.wbsWhiteCount[k][1], a.wbsWhiteCount[k][2],
                                                   a.wbsAvg[k][0],        a.wbsAvg[k][1],        a.wbsAvg[k][2],
                                                   a.wbsHighSum[k][0],    a.wbsHighSum[k][1],    a.wbsHighSum[k][2],
                                                   a.wbsHighCount[k]};
                EXPECT_EQ(got, std::vector<uint64_t>(want, want + 13))
                    << (vector ? "vector" : "baseline") << " path, width " << c.W << ", region " << k << " at "
                    << c.left[k] << ".." << c.right[k];
            }
        }
    }
}

// The display path's kernels on the vector code path against the baseline.
#if NORVA_ISP_AVX2
struct DisplayRowCase {
    int16_t coeff[9];
    int32_t k[3];
    int32_t lo, hi;
};

// A display row's output bytes: conversion coefficients of usual and extreme sizes, constants that round, push
// every value past either end or wrap, clips at the ends of the codes, between 8-bit codes, a single code, above
// 16 bits, crossed or below 0, in each packed format, over widths that end on and off a vector step.
TEST(IspStatsKernels, DisplayRowSameOnEveryCodePath) {
    Kernels base{}, avx2{};
    if (!VectorPath(&base, &avx2, norva_sim::isp::ScaleKernels)) {
        GTEST_SKIP() << "no AVX2 on this machine";
    }
    const int16_t usual[9] = {817, 596, 0, -416, 596, -200, 0, 596, 1033};
    const int16_t extreme[9] = {32767, -32768, 32767, -32768, 32767, -32768, 1, -1, 0};
    const DisplayRowCase cases[] = {
        {{usual[0], usual[1], usual[2], usual[3], usual[4], usual[5], usual[6], usual[7], usual[8]},
         {-456448 + 256, 338432 + 256, -567040 + 256},
         0,
         1023},
        {{usual[0], usual[1], usual[2], usual[3], usual[4], usual[5], usual[6], usual[7], usual[8]},
         {-456448 + 256, 338432 + 256, -567040 + 256},
         16,
         1000},
        {{usual[0], usual[1], usual[2], usual[3], usual[4], usual[5], usual[6], usual[7], usual[8]},
         {-456448 + 256, 338432 + 256, -567040 + 256},
         18,
         1002},
        {{usual[0], usual[1], usual[2], usual[3], usual[4], usual[5], usual[6], usual[7], usual[8]},
         {255, 256, 257},
         0,
         1023},
        {{extreme[0], extreme[1], extreme[2], extreme[3], extreme[4], extreme[5], extreme[6], extreme[7], extreme[8]},
         {0, 2147483647, -2147483647 - 1},
         0,
         1023},
        {{extreme[0], extreme[1], extreme[2], extreme[3], extreme[4], extreme[5], extreme[6], extreme[7], extreme[8]},
         {1 << 24, -(1 << 24), 256},
         0,
         65535},
        {{512, 0, 0, 0, 512, 0, 0, 0, 512}, {256, 256, 256}, 0, 0},
        {{512, 0, 0, 0, 512, 0, 0, 0, 512}, {256, 256, 256}, 1023, 1023},
        {{512, 0, 0, 0, 512, 0, 0, 0, 512}, {256, 256, 256}, 0, 65536 + 500},
        {{512, 0, 0, 0, 512, 0, 0, 0, 512}, {256, 256, 256}, 600, 400},
        {{512, 0, 0, 0, 512, 0, 0, 0, 512}, {-(1 << 18), 256, 256}, -5, 1023},
    };
    const pxlFormat formats[] = {RGB_888_32, BGR_888_32, RGB_888_24, RGB_101010_32};
    std::mt19937 rng(21);
    const uint32_t n = 67;
    std::vector<uint16_t> c0(n), y(n), c2(n);
    for (uint32_t i = 0; i < n; i++) {
        const uint16_t ends[5] = {0, 1023, 512, 65535, static_cast<uint16_t>(rng() % 1024)};
        c0[i] = ends[i % 5];
        y[i] = ends[(i / 5) % 5];
        c2[i] = ends[(i / 25) % 5];
    }
    for (const DisplayRowCase &c : cases) {
        for (pxlFormat format : formats) {
            for (uint32_t w : {0u, 1u, 15u, 16u, 17u, 32u, 47u, n}) {
                std::vector<uint16_t> scratch(3 * size_t(w) + 3);
                std::vector<uint8_t> want(8 * size_t(w) + 16, 0xA5), got(8 * size_t(w) + 16, 0xA5);
                base.displayRow(format, c.coeff, c.k, c.lo, c.hi, c0.data(), y.data(), c2.data(), w, scratch.data(),
                                scratch.data() + w + 1, scratch.data() + 2 * w + 2, want.data());
                avx2.displayRow(format, c.coeff, c.k, c.lo, c.hi, c0.data(), y.data(), c2.data(), w, scratch.data(),
                                scratch.data() + w + 1, scratch.data() + 2 * w + 2, got.data());
                EXPECT_EQ(got, want) << "format " << int(format) << ", clip " << c.lo << ".." << c.hi << ", constants "
                                     << c.k[0] << ", " << c.k[1] << ", " << c.k[2] << ", " << w << " pixels";
            }
        }
    }
}

struct ScaleRowCase {
    uint32_t pitch, offset, outW;
};

/** What the taps of a scaler table hold. */
enum class Taps { kPitch15, kPitch10, kExtreme };

const char *tapsName(Taps kind) {
    return kind == Taps::kPitch15 ? "the coefficients of pitch 1.5"
                                  : (kind == Taps::kPitch10 ? "the coefficients of pitch 1.0" : "extreme taps");
}

/**
 * The four phases of a scaler table of `taps` taps: the coefficients of pitch 1.5, those of pitch 1.0 (whose phase 0
 * is the identity), or extremes of 8-bit taps.
 */
void scaleTaps(uint32_t taps, Taps kind, std::mt19937 &rng, QOR_INT8 *table) {
    if (kind != Taps::kExtreme) {
        QOR_CalculateScalerCoefficients(kind == Taps::kPitch15 ? 1.5 : 1.0, table, 0, static_cast<QOR_UINT8>(taps));
        return;
    }
    for (uint32_t i = 0; i < 4 * taps; i++) {
        const QOR_INT8 ends[5] = {-64, 63, -128, 127, static_cast<QOR_INT8>(int(rng() % 128) - 64)};
        table[i] = ends[rng() % 5];
    }
}

// A scaled row of one plane, the vertical then the horizontal pass, with the filters of each scaler (16 to 2 taps)
// holding a pitch's coefficients or taps at the ends of 8 bits: pitches that keep each 4 columns' first 4 taps within
// 8 scratch columns (up to 4 sources in 3 columns), whose blocks of 8 columns keep their first taps within 16 (up,
// 1.0 off the grid, 1.5, near 2.0 and 2.0) and ones that do not (up to 6.0),
// outputs running past the row's end, widths on and off a vector step, rows at every eighth of a pixel; planes of
// extreme and random codes, also beyond 10 bits, so that the sums leave 16 bits and 10 bits on both sides. The
// coefficients of pitch 1.0 put the identity at phase 0, which rows on the grid and luma columns at pitch 1.0 take
// without filtering: those give the bytes of the whole filter too.
TEST(IspStatsKernels, ScalePlaneRowSameOnEveryCodePath) {
    Kernels base{}, avx2{};
    if (!VectorPath(&base, &avx2, norva_sim::isp::ScaleKernels)) {
        GTEST_SKIP() << "no AVX2 on this machine";
    }
    using norva_sim::isp::kScaleLead;
    using norva_sim::isp::kScaleTail;
    const uint32_t W = 61, H = 9;
    const ScaleRowCase cases[] = {
        {16384, 0, 118}, {32768, 0, 61}, {32768, 3, 60},  {32768, 0, 72},  {49152, 0, 40},  {49152, 7, 40},
        {40000, 1, 33},  {63000, 0, 31}, {65535, 2, 32},  {65536, 0, 30},  {70000, 0, 26},  {21845, 0, 91},
        {49152, 20, 40}, {32768, 60, 9}, {12345, 1, 100}, {49152, 0, 7},   {131072, 0, 16}, {131072, 3, 18},
        {98304, 0, 22},  {90000, 5, 24}, {163840, 0, 12}, {196608, 1, 10},
    };
    std::mt19937 rng(33);
    std::vector<uint16_t> plane(size_t(W) * H);
    for (size_t i = 0; i < plane.size(); i++) {
        const uint16_t ends[5] = {0, 1023, 1, 65535, 32768};
        plane[i] = i % 7 == 0 ? ends[rng() % 5] : static_cast<uint16_t>(rng() % 1024);
    }
    for (const bool display : {false, true}) {
        for (const Taps kind : {Taps::kPitch15, Taps::kPitch10, Taps::kExtreme}) {
            CI_MODULE_SCALER reg{};
            const uint32_t d = display ? 2 : 1;
            scaleTaps(16 / d, kind, rng, reg.HLuma);
            scaleTaps(8 / d, kind, rng, reg.VLuma);
            scaleTaps(8 / d, kind, rng, reg.HChroma);
            scaleTaps(4 / d, kind, rng, reg.VChroma);
            for (const ScaleRowCase &c : cases) {
                reg.aOutputSize[0] = static_cast<QOR_UINT16>(c.outW / 2 - 1);
                reg.aOutputSize[1] = 3;
                reg.aPitch[0] = reg.aPitch[1] = c.pitch;
                reg.aOffset[0] = static_cast<QOR_UINT16>(c.offset);
                norva_sim::isp::Scaler sc = norva_sim::isp::ScalerOf(reg, display, W, H);
                sc.identity = false; /* filtered also at pitch 1.0 on the grid */
                // luma, chroma, and chroma from the column left of the output (the co-sited encoder's)
                for (const uint32_t which : {0u, 1u, 2u}) {
                    const bool luma = which == 0;
                    const uint32_t lead = which == 2 ? 1u : 0u, n = sc.outW + lead;
                    const norva_sim::isp::ScaleFilter &hf = luma ? sc.hLuma : sc.hChroma;
                    const norva_sim::isp::ScaleFilter &vf = luma ? sc.vLuma : sc.vChroma;
                    norva_sim::isp::ScaleTable table;
                    norva_sim::isp::PrepareTable(table, hf, sc, W, !luma, lead);
                    // the same filters taken whole, without the identity phase's shortcuts
                    norva_sim::isp::ScaleFilter vWhole = vf;
                    vWhole.identity = 0;
                    norva_sim::isp::ScaleTable whole = table;
                    whole.copy = false;
                    for (uint64_t eighth = 0; eighth < 8; eighth++) {
                        const uint64_t pos = (eighth * 3 % 5) << 16 | eighth << 13;
                        std::vector<int16_t> scratch(kScaleLead + W + kScaleTail);
                        std::vector<uint16_t> want(n), got(n), filtered(n);
                        norva_sim::isp::ScalePlaneRow(base, vf, pos, table, plane.data(), H, W, H, n, scratch.data(),
                                                      want.data());
                        norva_sim::isp::ScalePlaneRow(avx2, vf, pos, table, plane.data(), H, W, H, n, scratch.data(),
                                                      got.data());
                        norva_sim::isp::ScalePlaneRow(base, vWhole, pos, whole, plane.data(), H, W, H, n,
                                                      scratch.data(), filtered.data());
                        const bool shortcut = table.copy || (vf.identity >> (eighth & 7) & 1u) != 0;
                        EXPECT_EQ(got, want) << hf.taps << " by " << vf.taps << " taps, " << tapsName(kind)
                                             << ", pitch " << c.pitch << ", offset " << c.offset << ", " << sc.outW
                                             << " columns from " << -int(lead) << ", eighth " << eighth
                                             << (table.lanes ? " (lanes)" : (table.windowed ? " (windowed)" : ""))
                                             << (shortcut ? " (identity phase)" : "");
                        EXPECT_EQ(want, filtered) << hf.taps << " by " << vf.taps << " taps, " << tapsName(kind)
                                                  << ", pitch " << c.pitch << ", offset " << c.offset << ", " << sc.outW
                                                  << " columns from " << -int(lead) << ", eighth " << eighth;
                    }
                }
            }
        }
    }
}

// A row's running 16-bit histogram counts over successive ranges: the same patterns as above (flat, few-bin,
// many-bin steps, noise) cut at offsets on and off a step, up to a row of 65535 values, with the coarse counts after
// each range. The sets may divide a bin's count differently; their sum is what counts.
TEST(IspStatsKernels, HistogramRunningSameOnEveryCodePath) {
    Kernels base{}, avx2{};
    if (!VectorPath(&base, &avx2)) {
        GTEST_SKIP() << "no AVX2 on this machine";
    }
    const uint32_t n = 65535;
    std::mt19937 rng(19);
    std::vector<uint16_t> luma(n);
    for (uint32_t i = 0; i < n; i++) {
        const uint32_t step = i / 16, lane = i % 16;
        const uint16_t patterns[6] = {
            1023,
            static_cast<uint16_t>(16 * (step % 64)),
            static_cast<uint16_t>(16 * (step % 61) + lane * 4),
            static_cast<uint16_t>(16 * (step % 59) + lane * 5),
            static_cast<uint16_t>(15 + (lane & 1)),
            static_cast<uint16_t>(rng() % 1024),
        };
        luma[i] = patterns[(step / 3) % 6];
    }
    // and a row of one value, whose bin counts more than 32767
    const std::vector<uint16_t> flat(n, 1023);
    const uint16_t *const inputs[] = {luma.data(), flat.data()};
    const std::vector<uint32_t> cuts[] = {
        {0, 0, 1, 17, 33, 64, 100, 1920},
        {5, 21, 37, 38, 39, 600, 4000},
        {0, 65535},
        {0, 7, 40000, 65535},
    };
    for (const std::vector<uint32_t> &cut : cuts) {
        for (const uint16_t *values : inputs) {
            alignas(32) uint16_t setsBase[256] = {}, setsAvx2[256] = {};
            for (size_t r = 0; r + 1 < cut.size(); r++) {
                const uint32_t x = cut[r], len = cut[r + 1] - cut[r];
                uint32_t want[16], got[16];
                base.histogramRunning(values + x, len, setsBase, want);
                avx2.histogramRunning(values + x, len, setsAvx2, r % 2 == 0 ? got : nullptr);
                if (r % 2 == 0) {
                    EXPECT_EQ(std::vector<uint32_t>(got, got + 16), std::vector<uint32_t>(want, want + 16))
                        << "coarse counts after values " << x << " to " << cut[r + 1];
                }
                std::vector<uint32_t> binsBase(64), binsAvx2(64);
                for (int bin = 0; bin < 64; bin++) {
                    for (int k = 0; k < 4; k++) {
                        binsBase[bin] += setsBase[64 * k + bin];
                        binsAvx2[bin] += setsAvx2[64 * k + bin];
                    }
                }
                EXPECT_EQ(binsAvx2, binsBase) << "counts after values " << x << " to " << cut[r + 1];
            }
        }
    }
}

// Sums of every range of a row of values up to the largest (511), starting and ending anywhere within a few
// vector steps, and over a row of many.
TEST(IspStatsKernels, SumRangeSameOnEveryCodePath) {
    Kernels base{}, avx2{};
    if (!VectorPath(&base, &avx2)) {
        GTEST_SKIP() << "no AVX2 on this machine";
    }
    std::mt19937 rng(29);
    std::vector<uint16_t> v(5000);
    for (size_t i = 0; i < v.size(); i++) {
        v[i] = static_cast<uint16_t>(i % 7 < 3 ? 511 : rng() % 512);
    }
    for (uint32_t k0 = 0; k0 < 40; k0++) {
        for (uint32_t k1 = 0; k1 < 110; k1++) {
            EXPECT_EQ(avx2.sumRange(v.data(), k0, k1), base.sumRange(v.data(), k0, k1)) << k0 << " to " << k1;
        }
    }
    EXPECT_EQ(avx2.sumRange(v.data(), 3, 5000), base.sumRange(v.data(), 3, 5000));
}

// An encoder chroma row's bytes: 10-bit samples at and beside both ends and random, subsampled over 2 × 1 and 2 × 2
// samples interstitial and co-sited (from a column -1 of the row, or the first column repeated at the window's
// edge), 8-bit and 10-bit packing, pair counts on and off a vector step.
TEST(IspStatsKernels, EncoderChromaSameOnEveryCodePath) {
    Kernels base{}, avx2{};
    if (!VectorPath(&base, &avx2, norva_sim::isp::ScaleKernels)) {
        GTEST_SKIP() << "no AVX2 on this machine";
    }
    std::mt19937 rng(31);
    const uint32_t kPairs = 70;
    // each row from its column -1
    std::vector<uint16_t> rows[4];
    for (int r = 0; r < 4; r++) {
        rows[r].resize(2 * kPairs + 1);
        for (uint32_t i = 0; i < 2 * kPairs + 1; i++) {
            const uint16_t ends[6] = {0, 1023, 1, 2, 1022, static_cast<uint16_t>(rng() % 1024)};
            rows[r][i] = ends[(i / (r + 1) + r) % 6];
        }
    }
    using norva_sim::isp::ChromaSiting;
    for (const ChromaSiting siting :
         {ChromaSiting::kInterstitial, ChromaSiting::kCosited, ChromaSiting::kCositedAtEdge}) {
        for (bool below : {false, true}) {
            for (unsigned depth : {8u, 10u}) {
                for (uint32_t pairs : {0u, 1u, 15u, 16u, 17u, 18u, 31u, 32u, 33u, kPairs}) {
                    std::vector<uint16_t> scratch(4 * kPairs);
                    std::vector<uint8_t> want(8 * kPairs + 64, 0xA5), got(8 * kPairs + 64, 0xA5);
                    const uint16_t *c0Below = below ? rows[1].data() + 1 : nullptr,
                                   *c2Below = below ? rows[3].data() + 1 : nullptr;
                    base.encoderChroma(rows[0].data() + 1, c0Below, rows[2].data() + 1, c2Below, pairs, depth, siting,
                                       scratch.data(), scratch.data() + 2 * kPairs, want.data());
                    avx2.encoderChroma(rows[0].data() + 1, c0Below, rows[2].data() + 1, c2Below, pairs, depth, siting,
                                       scratch.data(), scratch.data() + 2 * kPairs, got.data());
                    EXPECT_EQ(got, want) << (below ? "2 x 2" : "2 x 1") << ", siting " << int(siting) << ", depth "
                                         << depth << ", " << pairs << " pairs";
                }
            }
        }
    }
}

// Exposure counts of every span that starts at either parity and ends within a few vector steps, at thresholds
// below, within and above the samples.
TEST(IspStatsKernels, CountAboveEverySpanSameOnEveryCodePath) {
    Kernels base{}, avx2{};
    if (!VectorPath(&base, &avx2)) {
        GTEST_SKIP() << "no AVX2 on this machine";
    }
    std::mt19937 rng(37);
    std::vector<uint16_t> raw(200);
    for (size_t i = 0; i < raw.size(); i++) {
        raw[i] = static_cast<uint16_t>(i % 3 == 0 ? 65535 : rng() % 8192);
    }
    for (uint32_t thr : {0u, 4096u, 65535u}) {
        for (uint32_t x0 = 0; x0 < 4; x0++) {
            for (uint32_t x1 = x0; x1 < x0 + 90; x1++) {
                uint32_t want[2] = {5, 6}, got[2] = {5, 6};
                base.countAbove(raw.data(), x0, x1, thr, want);
                avx2.countAbove(raw.data(), x0, x1, thr, got);
                EXPECT_EQ(std::vector<uint32_t>(got, got + 2), std::vector<uint32_t>(want, want + 2))
                    << "threshold " << thr << ", columns " << x0 << ".." << x1;
            }
        }
    }
}
#endif

// The luma histogram of a row (the luma kept) against a count of each value: the global bins and each grid tile's
// 16 bins, tiles from the row's start or past it, the last one cut by the row's end, rows off the grid; on
// either code path.
TEST(IspStatsKernels, HistogramRowCountsTheRowAndEachTile) {
    struct Case {
        uint32_t W, left, width;
        int ty;
    };
    const Case cases[] = {{37, 0, 5, 0}, {1920, 10, 270, 3}, {1921, 0, 300, 6}, {700, 3, 17, -1}, {100, 0, 0, 0}};
    std::mt19937 rng(23);
    for (bool vector : {false, true}) {
        if (vector && !__builtin_cpu_supports("avx2")) {
            continue;
        }
        for (const Case &c : cases) {
            auto m = std::make_unique<norva_sim::IspModel::Impl>();
            norva_sim::isp::StatsKernels(&m->k, vector);
            m->hisIdentity = true;
            m->hisTiles = 0;
            for (uint32_t t = 0; c.width != 0 && t < 7 && c.left + t * c.width < c.W; t++, m->hisTiles++) {
                m->hisRange[t][0] = c.left + t * c.width;
                m->hisRange[t][1] = std::min(c.W, c.left + (t + 1) * c.width);
            }
            CI_PIPELINE reg{};
            CI_MODULE_HIS &h = reg.stats.sHistStats;
            h.ui16Top = 0, h.ui16Height = 1;
            norva_sim::isp::FrameContext f{};
            f.reg = &reg;
            f.W = c.W;
            norva_sim::isp::Band b;
            b.hisLuma.resize(c.W);
            for (uint32_t x = 0; x < c.W; x++) {
                b.hisLuma[x] = static_cast<uint16_t>((x / 48) % 3 == 0 ? 64 * (x / 144 % 16) : rng() % 1024);
            }
            b.acc.clear();
            const uint32_t y = c.ty < 0 ? 7 : uint32_t(c.ty);
            norva_sim::isp::HistogramRow(*m, f, b, y);
            std::vector<uint32_t> global(64), tiles(7 * 16), gotTiles(7 * 16);
            for (uint32_t x = 0; x < c.W; x++) {
                global[b.hisLuma[x] >> 4]++;
                for (int t = 0; c.ty >= 0 && t < m->hisTiles; t++) {
                    tiles[16 * t + (b.hisLuma[x] >> 6)] += x >= m->hisRange[t][0] && x < m->hisRange[t][1];
                }
            }
            for (int t = 0; t < 7; t++) {
                for (int q = 0; q < 16; q++) {
                    gotTiles[16 * t + q] = b.acc.hisRegion[c.ty < 0 ? 0 : c.ty][t][q];
                }
            }
            const std::string at = std::string(vector ? "vector" : "baseline") + " path, width " + std::to_string(c.W);
            EXPECT_EQ(std::vector<uint32_t>(b.acc.hisGlobal, b.acc.hisGlobal + 64), global) << at;
            EXPECT_EQ(gotTiles, tiles) << at;
        }
    }
}

} // namespace

#if NORVA_ISP_AVX2
namespace {

// The demosaic of a row on both code paths: samples at both ends of 16 bits and beside the multiples of 4 (where
// the means of two and of four round), every kind of row (a red or blue row starting on its colour or on green),
// rows that end off a vector step.
TEST(IspStatsKernels, DemosaicSameOnEveryCodePath) {
    Kernels base{}, avx2{};
    if (!VectorPath(&base, &avx2, norva_sim::isp::RowKernels)) {
        GTEST_SKIP() << "no AVX2 on this machine";
    }
    using norva_sim::isp::kBlue;
    using norva_sim::isp::kGreen;
    using norva_sim::isp::kRed;
    const int rows[4][2] = {{kRed, kGreen}, {kGreen, kRed}, {kBlue, kGreen}, {kGreen, kBlue}};
    std::mt19937 rng(13);
    const uint16_t ends[] = {0, 1, 2, 3, 4, 5, 6, 7, 32766, 32767, 32768, 32769, 65532, 65533, 65534, 65535};
    const uint32_t n = 77;
    // three rows padded by 2 on each side; each sample mostly one of the ends, at random
    std::vector<uint16_t> pad(3 * (n + 4));
    for (int round = 0; round < 40; round++) {
        for (uint16_t &v : pad) {
            v = rng() % 4 == 0 ? static_cast<uint16_t>(rng()) : ends[rng() % 16];
        }
        const uint16_t *up = pad.data() + 2, *cur = up + n + 4, *dn = cur + n + 4;
        for (const auto &row : rows) {
            for (uint32_t w : {2u, 16u, 18u, 32u, 46u, n - 1}) {
                std::vector<int16_t> want(3 * w, 7), got(3 * w, 7);
                base.demosaicRow(up, cur, dn, w, row, want.data(), want.data() + w, want.data() + 2 * w);
                avx2.demosaicRow(up, cur, dn, w, row, got.data(), got.data() + w, got.data() + 2 * w);
                ASSERT_EQ(got, want) << "row " << row[0] << row[1] << ", " << w << " columns, round " << round;
            }
        }
    }
}

struct ShadeCase {
    float aE, dE, aO, dO;
};

// Lens shading of a run of cells on both code paths: gains below 0 and above 15 (clamped), at 1, steps that cross
// the clamps within the run, different even and odd gains; samples at both ends of 16 bits whose products clip at
// full scale; runs that end off a vector step.
TEST(IspStatsKernels, ShadeRunSameOnEveryCodePath) {
    Kernels base{}, avx2{};
    if (!VectorPath(&base, &avx2, norva_sim::isp::RowKernels)) {
        GTEST_SKIP() << "no AVX2 on this machine";
    }
    const ShadeCase cases[] = {
        {1.0f, 0.0f, 1.0f, 0.0f},      {1.25f, 0.5f, 0.75f, -0.5f}, {-1.0f, 2.5f, 14.5f, 1.0f},
        {15.0f, 0.0f, 0.0f, 0.0f},     {20.0f, -8.0f, -3.0f, 4.0f}, {1.0001f, 0.3333f, 2.9999f, -0.0001f},
        {0.5f, 1e-6f, 7.9999f, 1e-6f},
    };
    std::mt19937 rng(14);
    const uint32_t cells = 41;
    std::vector<float> w(2 * cells);
    std::vector<uint16_t> in(2 * cells);
    const uint16_t ends[] = {0, 1, 2047, 2048, 4095, 16384, 65534, 65535};
    for (uint32_t k = 0; k < cells; k++) {
        w[2 * k] = w[2 * k + 1] = float(k) / float(cells);
        in[2 * k] = ends[k % 8];
        in[2 * k + 1] = k % 3 == 0 ? static_cast<uint16_t>(rng()) : ends[(k / 8) % 8];
    }
    for (const ShadeCase &c : cases) {
        for (uint32_t n : {0u, 7u, 8u, 9u, 16u, 23u, cells}) {
            std::vector<uint16_t> want(in), got(in);
            base.shadeRun(c.aE, c.dE, c.aO, c.dO, w.data(), n, want.data());
            avx2.shadeRun(c.aE, c.dE, c.aO, c.dO, w.data(), n, got.data());
            EXPECT_EQ(got, want) << "gains " << c.aE << " + " << c.dE << " w, " << c.aO << " + " << c.dO << " w, " << n
                                 << " cells";
        }
    }
}

struct WbGainsCase {
    uint32_t gE, gO, kE, kO;
};

// White-balance gains and clips on both code paths: gains of 0, 1 and 1 (1024), around the products that reach
// 2^26 (where the result leaves 16 bits) and 2^26 - 512 (where it rounds to 65536), at and past the end of 16 bits;
// clips of 0, within and at full scale; samples at both ends of 16 bits and beside those products; rows that end
// off a vector step.
TEST(IspStatsKernels, WhiteBalanceGainsSameOnEveryCodePath) {
    Kernels base{}, avx2{};
    if (!VectorPath(&base, &avx2, norva_sim::isp::RowKernels)) {
        GTEST_SKIP() << "no AVX2 on this machine";
    }
    const WbGainsCase cases[] = {
        {1024, 1024, 65535, 65535}, {1600, 1024, 65535, 65535}, {1024, 2417, 65535, 60000},
        {0, 1, 65535, 65535},       {1025, 1023, 0, 1},         {65535, 65535, 65535, 65534},
        {2048, 4096, 65535, 65535}, {1536, 1025, 32768, 40000}, {65536, 1024, 65535, 65535},
        {1024, 1024, 70000, 65535},
    };
    std::mt19937 rng(15);
    const uint32_t cells = 45;
    std::vector<uint16_t> in(2 * cells);
    // 32768 x 2048 is 2^26 and 65472 x 1025 rounds up to it; 65535 x 1024 and 65535 x 1025 lie beside it
    const uint16_t ends[] = {0, 1, 511, 512, 32767, 32768, 32769, 65472, 65535, 65534, 1023, 1024};
    for (uint32_t i = 0; i < 2 * cells; i++) {
        in[i] = i % 5 == 4 ? static_cast<uint16_t>(rng()) : ends[(i * 7) % 12];
    }
    for (const WbGainsCase &c : cases) {
        for (uint32_t n : {0u, 7u, 8u, 9u, 24u, cells}) {
            std::vector<uint16_t> want(2 * cells, 7), got(2 * cells, 7);
            base.whiteBalanceGains(in.data(), n, c.gE, c.gO, c.kE, c.kO, want.data());
            avx2.whiteBalanceGains(in.data(), n, c.gE, c.gO, c.kE, c.kO, got.data());
            EXPECT_EQ(got, want) << "gains " << c.gE << ", " << c.gO << ", clips " << c.kE << ", " << c.kO << ", " << n
                                 << " cells";
        }
    }
}

} // namespace
#endif
