// The encoder statistics, the lateral chromatic aberration and the black-body filter of the auto-white-balance
// statistics of the image model, on small synthetic frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ostream>
#include <vector>

#include "platform/sim_isp.h"
#include "platform/sim_isp_model.h"

namespace L = norva_sim::stats_layout;

namespace {

// Assembles four bytes lowest first, whatever the host's byte order. The top byte is widened to
// unsigned before its shift, because a promoted int shifted by 24 could reach the sign bit. The
// caller must make sure that o + 3 lies inside the buffer.
uint32_t rd32(const uint8_t *p, size_t o) {
    return p[o] | (p[o + 1] << 8) | (p[o + 2] << 16) | (uint32_t(p[o + 3]) << 24);
}

/** A 10-bit RGGB frame through the neutral registers of its size. */
struct Rig {
    // A test edits the registers, info or samples between runs and then calls run() again. The
    // same model object serves all runs of one rig, while the frame and output descriptions are
    // rebuilt each time.
    uint32_t W, H;
    CI_PIPELINE reg{};
    CI_PIPE_INFO info{};
    CI_MODULE_GMA_LUT gamma{};
    std::vector<uint16_t> samples;
    std::vector<uint8_t> enc, hdr, stats, ens;
    norva_sim::IspModel model;

    // All samples start at 0, and the registers and info start from the neutral settings, so a
    // test only has to set what it wants to differ.
    Rig(uint32_t w, uint32_t h) : W(w), H(h), samples(size_t(w) * h, 0) {
        norva_sim::IspNeutralSettings(W, H, &reg, &info);
        gamma = norva_sim::DefaultDescription().sGammaLUT;
    }
    void set(uint32_t x, uint32_t y, uint32_t v) { samples[size_t(y) * W + x] = static_cast<uint16_t>(v); }

    QOR_RESULT run() {
        // The configuration exists twice. Tests change info.config only, and this copy brings the
        // registers into line before each run; a direct edit of reg.config would be lost here.
        reg.config = info.config;
        norva_sim::IspInputFrame in;
        in.samples = samples.data();
        in.width = W;
        in.height = H;
        in.bitDepth = 10;
        norva_sim::IspFrameSettings s;
        s.registers = &reg;
        s.info = &info;
        s.gamma = &gamma;
        norva_sim::IspFrameOutputs out;
        // Cleared on every run so that a comparison between two runs cannot be satisfied by values
        // left over from the first.
        stats.assign(norva_sim::kIspStatsSize, 0);
        out.statistics = stats.data();
        // The encoder buffer is attached only when a format is selected. With stride W, an 8-bit
        // 4:2:0 picture takes W * H * 3 / 2 bytes, so W * H * 2 leaves room to spare.
        if (info.config.eEncType.eFmt != PXL_NONE) {
            enc.assign(size_t(W) * H * 2, 0);
            out.encoder.data = enc.data();
            out.encoder.size = enc.size();
            out.encoder.stride = W;
            out.encoder.chromaStride = W;
        }
        if (info.config.eHDRExtType.eFmt != PXL_NONE) {
            hdr.assign(size_t(W) * H * 4, 0);
            out.hdrExtraction.data = hdr.data();
            out.hdrExtraction.size = hdr.size();
            out.hdrExtraction.stride = W * 4;
        }
        // Unlike the other outputs, this area is sized and filled by the test and not cleared
        // here, so a test can tell what the model wrote from what was there before.
        if (!ens.empty()) {
            out.ensOutput = ens.data();
            out.ensOutputSize = ens.size();
        }
        return model.process(in, s, out);
    }
};

// ---- encoder statistics

struct EnsCase {
    const char *name;
    bool enabled;
    uint8_t log2Couples, subExp;
    // Capacity of the output area in 8-byte entries. It can be smaller than the number of regions
    // in the frame, in which case regions below equals this capacity.
    size_t areaEntries;
    uint32_t regions; /* entries written */
};

// GoogleTest finds this operator when it prints a parameter; without it a failure would show the
// raw bytes of the struct.
std::ostream &operator<<(std::ostream &os, const EnsCase &c) { return os << c.name; }

class EncoderStatistics : public ::testing::TestWithParam<EnsCase> {};

TEST_P(EncoderStatistics, CountersAndEntropyPerRegionOfEncoderLines) {
    const EnsCase &c = GetParam();
    Rig rig(64, 48);
    for (uint32_t y = 0; y < rig.H; y++) {
        for (uint32_t x = 0; x < rig.W; x++) {
            // Mixes x, y and their product so that neighbouring samples differ irregularly, and
            // the modulo keeps them within 10 bits. For x = 3, y = 2: 111 + 182 + 6 * 29 = 467.
            rig.set(x, y, (x * 37 + y * 91 + (x * y) % 13 * 29) % 1024);
        }
    }
    rig.info.config.eEncType.eFmt = YUV_420_PL12_8;
    if (c.enabled) {
        rig.info.config.eOutputConfig |= CI_SAVE_ENS;
    }
    rig.reg.stats.sEncStats.ui8Log2NCouples = c.log2Couples;
    rig.reg.stats.sEncStats.ui8SubExp = c.subExp;
    // The non-zero fill means that zeros found later must have been written by the model. The 4
    // extra bytes are too few for another entry, so they test the tail of the area as well.
    rig.ens.assign(8 * c.areaEntries + 4, 0xAB);
    ASSERT_EQ(rig.run(), QOR_RES_OK);

    // recomputed from the encoder's luma plane: couples (2k, 2k + 1), one in 2^subExp, bit length of |difference|
    const uint32_t lines = 8u << c.log2Couples;
    // With 48 lines, regions of 8, 16 or 32 lines give 6, 3 or 2 regions. The disabled case has
    // none, so this loop is skipped and only the zero check below applies.
    for (uint32_t r = 0; r < c.regions; r++) {
        uint32_t count = 0, bits = 0;
        for (uint32_t y = r * lines; y < std::min(rig.H, (r + 1) * lines); y++) {
            // The step is two pixels per couple times 2^subExp. For subExp = 2, x runs 0, 8, ...
            // 56, which is 8 couples a line and 128 in a 16-line region.
            for (uint32_t x = 0; x + 1 < rig.W; x += 2u << c.subExp) {
                const int d = std::abs(int(rig.enc[y * rig.W + x]) - int(rig.enc[y * rig.W + x + 1]));
                // A difference of 1 costs 1 bit, 5 costs 3 and 255 costs 8. Zero is handled apart
                // because its logarithm is minus infinity, which cannot be converted to an
                // integer.
                bits += d == 0 ? 0 : unsigned(std::floor(std::log2(d))) + 1;
                count++;
            }
        }
        // An entry is two 32-bit words: the number of couples first, then the sum of bit lengths.
        EXPECT_EQ(rd32(rig.ens.data(), 8 * r), count) << "region " << r;
        EXPECT_EQ(rd32(rig.ens.data(), 8 * r + 4), bits) << "region " << r;
        // Guards the test itself: on a flat picture both sums would be 0 and the comparison above
        // would prove little.
        EXPECT_GT(bits, 0u) << "region " << r;
    }
    // Starts right after the last expected entry, so in the disabled case it covers the whole area
    // from byte 0.
    for (size_t i = 8 * c.regions; i < rig.ens.size(); i++) {
        ASSERT_EQ(rig.ens[i], 0) << "byte " << i << " past the entries";
    }
}

// The last field follows from the frame height and the area: eight-line regions would make 6
// entries, but an area of 4 keeps the first 4. The names become part of the test names, so they
// must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(IspModel, EncoderStatistics,
                         ::testing::Values(EnsCase{"EightLines", true, 0, 0, 6, 6},
                                           EnsCase{"SixteenLinesOneCoupleInFour", true, 1, 2, 8, 3},
                                           EnsCase{"LastRegionShort", true, 2, 0, 2, 2},
                                           EnsCase{"RegionsPastTheAreaDropped", true, 0, 1, 4, 4},
                                           EnsCase{"DisabledAreaZeroed", false, 0, 0, 6, 0}),
                         [](const ::testing::TestParamInfo<EnsCase> &i) { return std::string(i.param.name); });

// ---- lateral chromatic aberration

/** A bright bar over the middle of a 384 × 32 window, red and blue magnified about the centre by 1 ± 1 %. */
struct AberrationRig : Rig {
    // The green edges lie at 192 - 150 = 42 and 192 + 150 = 342. One per cent of 150 puts the red
    // and blue edges 1.5 pixels away from them.
    static constexpr double kCentre = 192.0, kHalf = 150.0, kMagnify = 0.01;

    AberrationRig() : Rig(384, 32) {
        auto bar = [](double t) {
            // edges 8 pixels wide at kCentre ± kHalf, 100 outside and 900 inside
            const double inside = std::min(std::max((kHalf - std::fabs(t - kCentre)) / 8.0 + 0.5, 0.0), 1.0);
            // Exactly on an edge inside is 0.5, giving 500, halfway between the two levels. That
            // is the level at which edges() looks for the crossing.
            return 100.0 + 800.0 * inside;
        };
        for (uint32_t y = 0; y < H; y++) {
            for (uint32_t x = 0; x < W; x++) {
                const bool red = (x % 2 == 0) && (y % 2 == 0), blue = (x % 2 == 1) && (y % 2 == 1);
                // Dividing the distance from the centre by m stretches the bar for m above 1: the
                // right red edge moves to 192 + 150 * 1.01 = 343.5 and the blue one to 340.5.
                // Green keeps m = 1 as the reference.
                const double m = red ? 1.0 + kMagnify : (blue ? 1.0 - kMagnify : 1.0);
                set(x, y, uint32_t(std::lround(bar(kCentre + (x - kCentre) / m))));
            }
        }
        // This output keeps 10 bits for each of the three colours at every pixel, which lets
        // edges() measure each channel on its own.
        info.config.eHDRExtType.eFmt = BGR_101010_32;
    }

    /** Sub-pixel position of the left and right edges of channel c (0 R, 1 G, 2 B) in the middle row. */
    std::pair<double, double> edges(int c) const {
        std::vector<double> v(W);
        for (uint32_t x = 0; x < W; x++) {
            const uint32_t w = rd32(hdr.data(), (size_t(H / 2) * W + x) * 4);
            // Red sits in bits 20 to 29, green in 10 to 19 and blue in 0 to 9, hence the shift of
            // 20, 10 or 0.
            v[x] = double((w >> (20 - 10 * c)) & 1023u);
        }
        // Taking the threshold from the row's own extremes makes the result independent of any
        // gain or offset on the channel.
        const double mid = (*std::min_element(v.begin(), v.end()) + *std::max_element(v.begin(), v.end())) / 2;
        double left = -1, right = -1;
        for (uint32_t x = 0; x + 1 < W; x++) {
            // Keeps the first rising crossing and interpolates linearly: values 400 and 600 around
            // a threshold of 500 give x + 0.5. The strict comparison on one side rules out a
            // division by zero.
            if (left < 0 && v[x] < mid && v[x + 1] >= mid) {
                left = x + (mid - v[x]) / (v[x + 1] - v[x]);
            }
            // Overwritten at each falling crossing, so the last one wins. If a row has no
            // crossing, as when it is flat, the result stays -1.
            if (v[x] >= mid && v[x + 1] < mid) {
                right = x + (v[x] - mid) / (v[x] - v[x + 1]);
            }
        }
        return {left, right};
    }
};

TEST(IspModelAberration, MatchingPolynomialsRealignRedAndBlueOnGreen) {
    AberrationRig rig;
    ASSERT_EQ(rig.run(), QOR_RES_OK);
    const auto g = rig.edges(1);
    // uncorrected: red 1.5 pixels outside green at each edge, blue 1.5 inside
    EXPECT_GT(rig.edges(0).second - g.second, 1.0);
    // The left edges mirror the right ones, so the subtraction is reversed. The limit of 1.0
    // leaves half a pixel for interpolation and rounding.
    EXPECT_GT(g.first - rig.edges(0).first, 1.0);
    EXPECT_GT(g.second - rig.edges(2).second, 1.0);

    // displacement 0.01 × (x − centre) pixels: a1 / 128 × (x − centre) / 1024, a1 = 0.01 × 2^17
    CI_MODULE_LCA &l = rig.reg.sChromaAberration;
    // The first index is the power of the term and the second the axis. 0.01 * 131072 rounds to
    // 1311, and 150 pixels from the centre this gives 1311 / 128 * 150 / 1024, about 1.5 pixels.
    // Blue shrinks, so its sign is opposite.
    l.aCoeffRed[1][0] = static_cast<QOR_INT16>(std::lround(AberrationRig::kMagnify * 131072));
    l.aCoeffBlue[1][0] = static_cast<QOR_INT16>(-std::lround(AberrationRig::kMagnify * 131072));
    // The centre must match the one the bar was magnified about: 192 and 16 are half of 384 and
    // 32.
    l.aOffsetRed[0] = l.aOffsetBlue[0] = 192;
    l.aOffsetRed[1] = l.aOffsetBlue[1] = 16;
    ASSERT_EQ(rig.run(), QOR_RES_OK);
    // Green is measured again so that red and blue are compared within the same run.
    const auto g2 = rig.edges(1);
    for (int c : {0, 2}) {
        SCOPED_TRACE(c == 0 ? "red" : "blue");
        EXPECT_LT(std::fabs(rig.edges(c).first - g2.first), 0.5);
        EXPECT_LT(std::fabs(rig.edges(c).second - g2.second), 0.5);
    }
}

TEST(IspModelAberration, ZeroCoefficientsAreBitIdenticalAndAConstantTermShifts) {
    AberrationRig rig;
    rig.info.config.eEncType.eFmt = YUV_420_PL12_8;
    ASSERT_EQ(rig.run(), QOR_RES_OK);
    // Copies are needed because the next run() refills the rig's buffers.
    const std::vector<uint8_t> enc = rig.enc, hdr = rig.hdr, stats = rig.stats;
    const auto red = rig.edges(0);

    CI_MODULE_LCA &l = rig.reg.sChromaAberration;
    // Centres, shifts and decimations are set while all the coefficients stay 0, so the
    // displacement is still 0 and none of the outputs may change.
    l.aOffsetRed[0] = 17, l.aOffsetRed[1] = 5, l.aOffsetBlue[0] = 300, l.aShift[0] = 3, l.aDec[1] = 4;
    ASSERT_EQ(rig.run(), QOR_RES_OK);
    EXPECT_EQ(rig.enc, enc);
    EXPECT_EQ(rig.hdr, hdr);
    EXPECT_EQ(rig.stats, stats);

    // a constant term of 2 pixels samples red 2 pixels to the right: its edges move 2 pixels left
    l.aCoeffRed[0][0] = 256;
    // The constant term counts in 1/128 pixel, so 256 is 2 pixels. The centre set above does not
    // matter to it, as the linear term is still 0.
    ASSERT_EQ(rig.run(), QOR_RES_OK);
    EXPECT_NEAR(rig.edges(0).first, red.first - 2.0, 0.25);
    EXPECT_NEAR(rig.edges(0).second, red.second - 2.0, 0.25);
}

TEST(IspModelAberration, ANegativeCentreLiesLeftOfAndAboveTheWindow) {
    // u = (p - centre) / 1024: a centre c with the linear term a1 displaces as centre 0 with the constant term
    // a0 - a1 c / 1024, to the bit
    const struct {
        // a1 * centre is a multiple of 1024 in each row, so a0AtZero is exact. For centre -1024,
        // a0 5 and a1 64 it is 5 + 64 = 69.
        int16_t centre, a0, a1, a0AtZero;
    } cases[] = {{300, 0, 1024, -300},
                 {-100, 0, 1024, 100},
                 {-1024, 5, 64, 69},
                 {-2048, -300, -128, -556},
                 {-4095, -2048, 1024, 2047}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.centre);
        std::vector<uint8_t> atZero, negative;
        for (bool zero : {true, false}) {
            // A new rig for each variant keeps the model and registers of one from influencing the
            // other.
            AberrationRig rig;
            CI_MODULE_LCA &l = rig.reg.sChromaAberration;
            for (int axis = 0; axis < 2; axis++) {
                l.aCoeffRed[0][axis] = l.aCoeffBlue[0][axis] = zero ? c.a0AtZero : c.a0;
                l.aCoeffRed[1][axis] = l.aCoeffBlue[1][axis] = c.a1;
                // The register field is unsigned, so a negative centre is stored as its 16-bit
                // two's complement: -100 becomes 65436.
                l.aOffsetRed[axis] = l.aOffsetBlue[axis] = zero ? 0 : static_cast<QOR_UINT16>(c.centre);
            }
            ASSERT_EQ(rig.run(), QOR_RES_OK);
            (zero ? atZero : negative) = rig.hdr;
        }
        EXPECT_TRUE(negative == atZero);
    }
}

// ---- auto-white-balance black-body filter

struct AwsCase {
    const char *name;
    // Five fractional bits, so 16 is an offset of 0.5 in log2. The distance below has the same
    // scale: 8 is 0.25. The boundary has ten: -16384 is -16 and 2048 is 2.
    int16_t qeR;       /* S8.5 */
    uint16_t bbDist;   /* U7.5 */
    int16_t boundary;  /* S5.10 of the one line */
    bool line;         /* the curve holds the line, else it is all 0 */
    bool grey, redder; /* which patch counts */
};

std::ostream &operator<<(std::ostream &os, const AwsCase &c) { return os << c.name; }

class BlackBodyFilter : public ::testing::TestWithParam<AwsCase> {};

TEST_P(BlackBodyFilter, CellsFarFromTheCurveLineDoNotCount) {
    const AwsCase &c = GetParam();
    // left half grey, right half with red 2^0.5 times green; one AWS tile per half
    Rig rig(64, 16);
    for (uint32_t y = 0; y < rig.H; y++) {
        for (uint32_t x = 0; x < rig.W; x++) {
            const bool red = x % 2 == 0 && y % 2 == 0;
            // 400 * 2^0.5 is 565.7, rounded to 566. Thus log2(R/G) is 0 in the left half and about
            // 0.5 in the right.
            rig.set(x, y, red && x >= 32 ? 566 : 400);
        }
    }
    CI_MODULE_AWS &a = rig.reg.stats.sAutoWhiteBalanceStats;
    // The tile registers hold the size minus one. 16 by 8 cells of 2 x 2 samples cover 32 x 16
    // pixels, exactly one half of the frame.
    a.ui16GridTileWidth = 15; /* 16 cells */
    a.ui16GridTileHeight = 7;
    // The field is 13 bits wide, so the mask drops the upper sign bits: -16 is stored as 8176.
    a.ui16Log2_R_Qeff = static_cast<QOR_UINT16>(c.qeR & 0x1FFF);
    a.ui16BbDist = c.bbDist;
    if (c.line) {
        // log2(R/G) − 0.5 = 0, from the boundary on
        CI_AWS_CURVE_COEFFS &k = rig.info.sAWSCurveCoeffs;
        // Ten fractional bits: 1024 is a factor of 1 and -512 an offset of -0.5.
        k.aCurveCoeffX[0] = 1024;
        k.aCurveOffset[0] = -512;
        k.aCurveBoundary[0] = c.boundary;
        for (int i = 1; i < 5; i++) {
            k.aCurveBoundary[i] = 32767; /* slots without a line apply nowhere */
        }
    }
    ASSERT_EQ(rig.run(), QOR_RES_OK);
    const uint32_t cells = 16 * 8;
    // Each tile's entry takes 16 bytes, with the cell count in the low 22 bits of its last word.
    // The grey tile comes first and the redder one follows 16 bytes later.
    EXPECT_EQ(rd32(rig.stats.data(), L::kAwsGrid + 12) & 0x3FFFFFu, c.grey ? cells : 0u);
    EXPECT_EQ(rd32(rig.stats.data(), L::kAwsGrid + 16 + 12) & 0x3FFFFFu, c.redder ? cells : 0u);
}

INSTANTIATE_TEST_SUITE_P(IspModel, BlackBodyFilter,
                         ::testing::Values(AwsCase{"NoCurve", 0, 0, 0, false, true, true},
                                           AwsCase{"LineThroughTheRedderPatch", 0, 8, -16384, true, false, true},
                                           AwsCase{"QeOffsetMovesTheGreyOntoTheLine", 16, 8, -16384, true, true, false},
                                           AwsCase{"NegativeQeOffset", -16, 8, -16384, true, false, false},
                                           AwsCase{"WideDistance", 0, 4095, -16384, true, true, true},
                                           AwsCase{"BoundaryAboveEveryCell", 0, 8, 2048, true, true, true}),
                         [](const ::testing::TestParamInfo<AwsCase> &i) { return std::string(i.param.name); });

} // namespace
