// The scalers of the image model filter with the taps their registers hold. Swept bars (bands of one frequency
// each) scaled 2:1 and 4:1, horizontally and vertically, by the encoder scaler (luma) and the display scaler (luma
// and chroma): the amplitude that leaves the scaler, over the amplitude of the same bars at full size, follows the
// frequency response of the programmed coefficients, in the pass band and in the stop band.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "ci/ci_load_hw2.h"
#include "mc/mc_pipeline.h"
#include "platform/sim_isp.h"
#include "platform/sim_isp_model.h"
#include "platform/sim_lsdecoder.h"
#include "support/isp_frame.h"

namespace {

/** Bands of swept bars: frequencies in cycles per input pixel, each band kBand pixels across. */
const double kFrequencies[] = {0.02, 0.04, 0.06, 0.09, 0.12, 0.16, 0.21, 0.27, 0.31, 0.34, 0.38};
constexpr uint32_t kBands = sizeof(kFrequencies) / sizeof(kFrequencies[0]);
constexpr uint32_t kBand = 48;
constexpr uint32_t kLength = 640; /* pixels along the bars' direction of change */

/**
 * A scaler as the stack sets it up: a w x h output from (offX, offY) at whole pitches, the taps computed for them
 * (the encoder's vertical chroma for a 4:2:0 output, at twice the pitch).
 */
void programScaler(CI_MODULE_SCALER &sc, bool display, uint32_t pitchX, uint32_t pitchY, uint32_t w, uint32_t h,
                   uint32_t offX, uint32_t offY) {
    std::memset(&sc, 0, sizeof(sc));
    sc.bIsDisplay = display;
    sc.aOutputSize[0] = static_cast<QOR_UINT16>(w / 2 - 1);
    sc.aOutputSize[1] = static_cast<QOR_UINT16>(h - 1);
    sc.aOffset[0] = static_cast<QOR_UINT16>(offX);
    sc.aOffset[1] = static_cast<QOR_UINT16>(offY);
    sc.aPitch[0] = 32768u * pitchX;
    sc.aPitch[1] = 32768u * pitchY;
    QOR_CalculateScalerCoefficients(pitchX, sc.HLuma, 0, display ? 8 : 16);
    QOR_CalculateScalerCoefficients(pitchY, sc.VLuma, 0, display ? 4 : 8);
    QOR_CalculateScalerCoefficients(pitchX, sc.HChroma, 0, display ? 4 : 8);
    QOR_CalculateScalerCoefficients(display ? pitchY : 2.0 * pitchY, sc.VChroma, 0, display ? 2 : 4);
}

/** Both scalers of `reg` as the device reads them: written into a load structure and decoded. */
void throughLoadStructure(CI_PIPELINE &reg) {
    std::vector<char> ls(CI_LOAD_STRUCT_SIZE, 0);
    const CI_HWINFO hw = norva_sim::DefaultDescription().sHWInfo;
    ASSERT_EQ(HW_CI_LoadPipeline(&hw, &reg, ls.data(), CI_UPD_GRP_5 | CI_UPD_GRP_6), QOR_RES_OK);
    CI_PIPELINE decoded{};
    ASSERT_EQ(SimLS_Decode(reinterpret_cast<const QOR_UINT8 *>(ls.data()), ls.size(), &decoded), QOR_RES_OK);
    reg.sEncoderScaler = decoded.sEncoderScaler;
    reg.sDisplayScaler = decoded.sDisplayScaler;
}

/**
 * A frame of swept bars through the model: a grey scene whose level varies along one axis (the bars run across
 * the other), every 4:4:4 plane linear in it. The demosaic's interpolation of a grey scene changes from site to
 * site, but the sum of red and blue does not (where one is a sample the other is the mean of two), so the colour
 * matrix takes (R + B) / 2 alone and gamma is off: the planes then hold the bars filtered alike at every pixel.
 * `colour` puts them into the chroma planes too (red rises while blue falls), for the display's chroma filters.
 */
struct Bars {
    bool vertical; /* the level varies down the frame (the vertical filters) */
    bool colour;
    uint32_t W, H;
    std::vector<uint16_t> samples;
    CI_PIPELINE reg{};
    CI_PIPE_INFO info{};
    CI_MODULE_GMA_LUT gamma{};
    std::vector<uint8_t> enc, disp;
    uint32_t encStride = 0, dispStride = 0;

    Bars(bool vertical_, bool colour_) : vertical(vertical_), colour(colour_) {
        W = vertical ? kBands * kBand : kLength;
        H = vertical ? kLength : kBands * kBand;
        samples.resize(size_t(W) * H);
        for (uint32_t y = 0; y < H; y++) {
            for (uint32_t x = 0; x < W; x++) {
                const uint32_t along = vertical ? y : x, across = vertical ? x : y;
                const double f = kFrequencies[across / kBand];
                const double level = 0.5 + 0.45 * std::cos(2 * M_PI * f * along + 0.7 * (across / kBand));
                samples[size_t(y) * W + x] = static_cast<uint16_t>(std::lround(level * 4095));
            }
        }
        norva_sim::IspNeutralSettings(W, H, &reg, &info);
        reg.sGammaCorrection.bBypass = 1;
        gamma = norva_sim::DefaultDescription().sGammaLUT;
        for (int r = 0; r < 3; r++) {
            for (int c = 0; c < 3; c++) {
                reg.sColourCorrection.aCoeff[r][c] = 0;
            }
        }
        // red (R + B) / 2; green and blue the same, or mid grey and the complement of red
        reg.sColourCorrection.aCoeff[0][0] = reg.sColourCorrection.aCoeff[0][2] = 256;
        reg.sColourCorrection.aCoeff[1][0] = reg.sColourCorrection.aCoeff[1][2] = colour ? 0 : 256;
        reg.sColourCorrection.aOffset[1] = static_cast<QOR_INT16>(colour ? 2048 : 0);
        reg.sColourCorrection.aCoeff[2][0] = reg.sColourCorrection.aCoeff[2][2] =
            static_cast<QOR_INT16>(colour ? -256 : 256);
        reg.sColourCorrection.aOffset[2] = static_cast<QOR_INT16>(colour ? 4095 : 0);
        // the encoder's luma and the display's three planes as they leave the scalers, 10 bits each
        info.config.eEncType.eFmt = YUV_420_PL12_10;
        info.config.eDispType.eFmt = RGB_101010_32;
        for (int r = 0; r < 3; r++) {
            for (int c = 0; c < 3; c++) {
                reg.sYCCToRGB.aCoeff[r][c] = static_cast<QOR_INT16>(r == c ? 512 : 0);
            }
            reg.sYCCToRGB.aOffset[r] = 0;
        }
        reg.config = info.config;
    }

    /** Both scalers at `pitch` over the whole frame (1 bypasses them). */
    void scale(uint32_t pitch) {
        programScaler(reg.sEncoderScaler, false, pitch, pitch, W / pitch, H / pitch, 0, 0);
        programScaler(reg.sDisplayScaler, true, pitch, pitch, W / pitch, H / pitch, 0, 0);
        reg.sEncoderScaler.bBypassScaler = reg.sDisplayScaler.bBypassScaler = pitch == 1;
    }

    void run() {
        norva_sim::IspModel model;
        run(model);
    }
    /** The frame through `model`, which may have made frames before. */
    void run(norva_sim::IspModel &model) {
        encStride = 2 * W;
        dispStride = 4 * W;
        enc.assign(size_t(encStride) * H * 2, 0);
        disp.assign(size_t(dispStride) * H, 0);
        norva_sim::IspInputFrame in;
        in.samples = samples.data();
        in.width = W;
        in.height = H;
        in.bitDepth = 12;
        const norva_sim::IspFrameSettings s = norva_test::IspSettingsOf(reg, info, gamma);
        norva_sim::IspFrameOutputs out;
        out.encoder.data = enc.data();
        out.encoder.size = enc.size();
        out.encoder.stride = out.encoder.chromaStride = encStride;
        out.encoder.chromaOffset = size_t(encStride) * H;
        out.display.data = disp.data();
        out.display.size = disp.size();
        out.display.stride = dispStride;
        ASSERT_EQ(model.process(in, s, out), QOR_RES_OK);
    }

    /** Sample (x, y) of the encoder's 10-bit luma: three samples to a little-endian word. */
    double encoderLuma(uint32_t x, uint32_t y) const {
        const uint8_t *w = enc.data() + size_t(y) * encStride + 4 * (x / 3);
        const uint32_t word = w[0] | w[1] << 8 | w[2] << 16 | uint32_t(w[3]) << 24;
        return (word >> (10 * (x % 3))) & 1023;
    }
    /** Chroma `which` (0 first, 1 second) of pair i of encoder chroma row y, 10-bit samples interleaved. */
    double encoderChroma(uint32_t i, uint32_t y, uint32_t which) const {
        const uint32_t j = 2 * i + which;
        const uint8_t *w = enc.data() + size_t(encStride) * H + size_t(y) * encStride + 4 * (j / 3);
        const uint32_t word = w[0] | w[1] << 8 | w[2] << 16 | uint32_t(w[3]) << 24;
        return (word >> (10 * (j % 3))) & 1023;
    }
    /**
     * The encoder's output as 4:2:2 (each output row with a chroma row of its own, whose vertical taps the stack
     * computes for the pitch itself) and its chroma mode.
     */
    void encoder422(bool interstitial) {
        info.config.eEncType.eFmt = YUV_422_PL12_10;
        reg.config = info.config;
        CI_MODULE_SCALER &sc = reg.sEncoderScaler;
        sc.bChromaInter = interstitial;
        sc.bOutput422 = 1;
        QOR_CalculateScalerCoefficients(sc.aPitch[1] / 32768.0, sc.VChroma, 0, 4);
    }
    /**
     * Plane `plane` (0 first chroma, 1 luma, 2 second chroma) of display pixel (x, y): the converter passes the
     * planes through.
     */
    double display(uint32_t x, uint32_t y, int plane) const {
        const uint8_t *w = disp.data() + size_t(y) * dispStride + 4 * size_t(x);
        const uint32_t word = w[0] | w[1] << 8 | w[2] << 16 | uint32_t(w[3]) << 24;
        return (word >> (10 * (2 - plane))) & 1023;
    }
};

/** Amplitude of the sinusoid of `cycles` per sample in v[margin, n - margin), with its mean, by least squares. */
double amplitude(const std::vector<double> &v, double cycles, size_t margin) {
    double m[3][4] = {};
    for (size_t i = margin; i + margin < v.size(); i++) {
        const double basis[3] = {1.0, std::cos(2 * M_PI * cycles * i), std::sin(2 * M_PI * cycles * i)};
        for (int r = 0; r < 3; r++) {
            for (int c = 0; c < 3; c++) {
                m[r][c] += basis[r] * basis[c];
            }
            m[r][3] += basis[r] * v[i];
        }
    }
    for (int p = 0; p < 3; p++) { /* Gauss-Jordan, the matrix is well conditioned away from 0 and 1/2 */
        for (int r = 0; r < 3; r++) {
            if (r != p) {
                const double k = m[r][p] / m[p][p];
                for (int c = p; c < 4; c++) {
                    m[r][c] -= k * m[p][c];
                }
            }
        }
    }
    return std::hypot(m[1][3] / m[1][1], m[2][3] / m[2][2]);
}

/** |H(f)| of a phase of `taps` taps (each phase sums to 64). */
double response(const QOR_INT8 *phase, int taps, double f) {
    double re = 0, im = 0;
    for (int k = 0; k < taps; k++) {
        re += phase[k] * std::cos(2 * M_PI * f * k);
        im -= phase[k] * std::sin(2 * M_PI * f * k);
    }
    return std::hypot(re, im) / 64.0;
}

enum class Output { EncoderLuma, DisplayLuma, DisplayChroma };

struct ResponseCase {
    Output output;
    bool vertical;
    uint32_t pitch;
    bool stops; /* the table has a stop band below 0.4 cycles per pixel (short tables do not) */
};

void PrintTo(const ResponseCase &c, std::ostream *os) {
    static const char *const names[] = {"encoder luma", "display luma", "display chroma"};
    *os << names[int(c.output)] << (c.vertical ? ", vertical" : ", horizontal") << ", " << c.pitch << ":1";
}

std::string caseName(const testing::TestParamInfo<ResponseCase> &info) {
    static const char *const names[] = {"EncoderLuma", "DisplayLuma", "DisplayChroma"};
    return std::string(names[int(info.param.output)]) + (info.param.vertical ? "Vertical" : "Horizontal") +
           std::to_string(info.param.pitch) + "to1";
}

class ScalerResponse : public testing::TestWithParam<ResponseCase> {};

// At offset 0 and a whole pitch every output sample takes one phase of its table: the bars leave the scaler with their
// full-size amplitude times |H| of that phase at their frequency, within a few codes' rounding.
TEST_P(ScalerResponse, FollowsTheProgrammedCoefficients) {
    const ResponseCase &c = GetParam();
    const bool chroma = c.output == Output::DisplayChroma;
    Bars full(c.vertical, chroma), scaled(c.vertical, chroma);
    full.scale(1);
    full.run();
    scaled.scale(c.pitch);
    scaled.run();
    const CI_MODULE_SCALER &sc =
        c.output == Output::EncoderLuma ? scaled.reg.sEncoderScaler : scaled.reg.sDisplayScaler;
    const bool display = c.output != Output::EncoderLuma;
    const QOR_INT8 *table = chroma ? (c.vertical ? sc.VChroma : sc.HChroma) : (c.vertical ? sc.VLuma : sc.HLuma);
    const int taps = (c.vertical ? 8 : 16) / (display ? 2 : 1) / (chroma ? 2 : 1);
    // chroma reaches the scaler as the mean of each pair of columns, sited between them: the horizontal chroma taps
    // step two columns, and an output column on the grid (an even column) lies three quarters of a source past the
    // one before it, which phase 1 serves (in reverse order)
    const bool pairs = chroma && !c.vertical;
    const auto sample = [&c](const Bars &b, uint32_t x, uint32_t y) {
        return c.output == Output::EncoderLuma ? b.encoderLuma(x, y) : b.display(x, y, c.output == Output::DisplayLuma);
    };
    bool passed = false, stopped = false;
    for (uint32_t band = 0; band < kBands; band++) {
        const double f = kFrequencies[band];
        // along the middle of the band, at full size and scaled
        const uint32_t middle = band * kBand + kBand / 2;
        std::vector<double> in(kLength), out(kLength / c.pitch);
        for (uint32_t i = 0; i < kLength; i++) {
            in[i] = c.vertical ? sample(full, middle, i) : sample(full, i, middle);
        }
        for (uint32_t i = 0; i < out.size(); i++) {
            out[i] = c.vertical ? sample(scaled, middle / c.pitch, i) : sample(scaled, i, middle / c.pitch);
        }
        // the scaled bars have pitch × f cycles per output sample, folded into 0 to 1/2
        double g = c.pitch * f - std::floor(c.pitch * f);
        g = std::min(g, 1.0 - g);
        if (g < 0.05 || g > 0.45) {
            continue;
        }
        const double a = amplitude(in, f, 16);
        const double gain = amplitude(out, g, 16 / c.pitch) / a;
        const double expected =
            pairs ? std::fabs(std::cos(M_PI * f)) * response(table + taps, taps, 2 * f) : response(table, taps, f);
        EXPECT_NEAR(gain, expected, 0.01 + 1.0 / a)
            << f << " cycles per pixel, " << a << " codes at full size, " << g << " cycles per output sample";
        passed = passed || expected > 0.9;
        stopped = stopped || expected < 0.1;
    }
    // the bands cover the pass band and, where the table has one, the stop band
    EXPECT_TRUE(passed);
    EXPECT_EQ(stopped, c.stops);
}

INSTANTIATE_TEST_SUITE_P(
    Scalers, ScalerResponse,
    testing::Values(
        ResponseCase{Output::EncoderLuma, false, 2, true}, ResponseCase{Output::EncoderLuma, false, 4, true},
        ResponseCase{Output::EncoderLuma, true, 2, true}, ResponseCase{Output::EncoderLuma, true, 4, true},
        ResponseCase{Output::DisplayLuma, false, 2, true}, ResponseCase{Output::DisplayLuma, false, 4, true},
        ResponseCase{Output::DisplayLuma, true, 2, false}, ResponseCase{Output::DisplayLuma, true, 4, true},
        ResponseCase{Output::DisplayChroma, false, 2, true}, ResponseCase{Output::DisplayChroma, false, 4, true},
        ResponseCase{Output::DisplayChroma, true, 2, false}, ResponseCase{Output::DisplayChroma, true, 4, false}),
    caseName);

// A crop at pitch 1.0 (an offset, so the scalers filter) takes the window's pixels as they are: the identity phase
// puts its tap of 64 into 7-bit fields, where the load structure holds it as 1000000 and the decoder reads -64; the
// scalers count it as 64. The encoder's luma and the display's three planes are the unscaled output's, moved by the
// offset (one row alone too), and so is the encoder's 4:2:2 chroma (offsets by whole pairs), co-sited (whose first
// pair weighs the column left of the crop) and interstitial; and with the columns halved (no identity phase
// horizontally, whose -64 would make up for the vertical one) every output is what the registers as the stack
// wrote them give.
TEST(ScalerCrop, IdentityPhaseThroughTheLoadStructureKeepsThePixels) {
    struct Crop {
        uint32_t offX, offY, w, h;
    };
    const Crop crops[] = {{36, 12, 256, 200}, {0, 1, 640, 527}, {2, 0, 300, 100}};
    for (const bool interstitial : {false, true}) {
        Bars full(false, true);
        full.scale(1);
        full.encoder422(interstitial);
        full.run();
        for (const Crop &c : crops) {
            SCOPED_TRACE(testing::Message() << "offset " << c.offX << ", " << c.offY << ", "
                                            << (interstitial ? "interstitial" : "co-sited") << " chroma");
            Bars crop(false, true);
            programScaler(crop.reg.sEncoderScaler, false, 1, 1, c.w, c.h, c.offX, c.offY);
            programScaler(crop.reg.sDisplayScaler, true, 1, 1, c.w, c.h, c.offX, c.offY);
            crop.encoder422(interstitial);
            throughLoadStructure(crop.reg);
            ASSERT_EQ(crop.reg.sEncoderScaler.HLuma[7], -64) << "the identity phase's 64 as the register holds it";
            crop.run();
            for (uint32_t y = 0; y < c.h; y++) {
                for (uint32_t x = 0; x < c.w; x++) {
                    ASSERT_EQ(crop.encoderLuma(x, y), full.encoderLuma(x + c.offX, y + c.offY))
                        << "encoder luma " << x << ", " << y;
                    for (const int plane : {0, 1, 2}) {
                        ASSERT_EQ(crop.display(x, y, plane), full.display(x + c.offX, y + c.offY, plane))
                            << "display plane " << plane << ", " << x << ", " << y;
                    }
                }
                for (uint32_t i = 0; i < c.w / 2; i++) {
                    for (const uint32_t which : {0u, 1u}) {
                        ASSERT_EQ(crop.encoderChroma(i, y, which),
                                  full.encoderChroma(i + c.offX / 2, y + c.offY, which))
                            << "encoder chroma " << which << " of pair " << i << ", row " << y;
                    }
                }
            }
        }
    }

    Bars written(false, true), loaded(false, true);
    const Crop &c = crops[0];
    for (Bars *b : {&written, &loaded}) {
        programScaler(b->reg.sEncoderScaler, false, 2, 1, c.w, c.h, c.offX, c.offY);
        programScaler(b->reg.sDisplayScaler, true, 2, 1, c.w, c.h, c.offX, c.offY);
    }
    throughLoadStructure(loaded.reg);
    ASSERT_EQ(loaded.reg.sEncoderScaler.VLuma[3], -64);
    written.run();
    loaded.run();
    EXPECT_TRUE(loaded.enc == written.enc) << "encoder bytes differ";
    EXPECT_TRUE(loaded.disp == written.disp) << "display bytes differ";
}

// The encoder sites its chroma as its chroma mode says: co-sited, pair i's chroma is that of the scene at its even
// output column 2i; interstitial, between columns 2i and 2i + 1. A scene whose chroma rises and falls linearly
// (bars of a triangular profile, about 7 codes a pixel), through the encoder at 4:2:2 unscaled, cropped at pitch
// 1.0 and scaled 2:1 with an offset: each pair's chroma is the full-size chroma (the display's planes, unscaled) at
// output column 2i, or 2i + 1/2, of its scaler, interpolated, within the rounding and the filter phases' eighths.
// Away from the turns of the profile, by the filters' reach; the two sitings lie half an output column apart.
TEST(ScalerChroma, EncoderSitesItsChromaAsItsModeSays) {
    struct Case {
        uint32_t pitch, offX;
        double tolerance;
    };
    const Case cases[] = {{1, 0, 1.0}, {1, 10, 1.0}, {2, 5, 2.0}};
    constexpr uint32_t kPeriod = 128;
    for (const Case &c : cases) {
        for (const bool interstitial : {false, true}) {
            SCOPED_TRACE(testing::Message() << "pitch " << c.pitch << ", offset " << c.offX << ", "
                                            << (interstitial ? "interstitial" : "co-sited") << " chroma");
            Bars b(false, true);
            for (uint32_t y = 0; y < b.H; y++) {
                for (uint32_t x = 0; x < b.W; x++) {
                    const double t = double(x % kPeriod) / (kPeriod / 2);
                    const double level = 0.1 + 0.8 * (t <= 1.0 ? t : 2.0 - t);
                    b.samples[size_t(y) * b.W + x] = static_cast<uint16_t>(std::lround(level * 4095));
                }
            }
            const uint32_t w = (b.W - c.offX) / c.pitch / 2 * 2, h = 64;
            programScaler(b.reg.sDisplayScaler, true, 1, 1, b.W, b.H, 0, 0);
            b.reg.sDisplayScaler.bBypassScaler = 1;
            if (c.pitch == 1 && c.offX == 0) {
                programScaler(b.reg.sEncoderScaler, false, 1, 1, b.W, b.H, 0, 0);
                b.reg.sEncoderScaler.bBypassScaler = 1;
            } else {
                programScaler(b.reg.sEncoderScaler, false, c.pitch, c.pitch, w, h, c.offX, 0);
            }
            b.encoder422(interstitial);
            b.run();
            const double reach = c.pitch == 1 ? 3.0 : 24.0;
            uint32_t compared = 0;
            for (uint32_t i = 0; 2 * i + 1 < w; i++) {
                const double at = c.offX + (2.0 * i + (interstitial ? 0.5 : 0.0)) * c.pitch;
                const double turn = std::fmod(at, kPeriod / 2.0);
                if (std::min(turn, kPeriod / 2.0 - turn) < reach || at + 1 >= b.W) {
                    continue;
                }
                const uint32_t x0 = uint32_t(at);
                const double f = at - x0;
                for (const uint32_t which : {0u, 1u}) {
                    const int plane = which == 0 ? 0 : 2;
                    const double want = (1 - f) * b.display(x0, 0, plane) + f * b.display(x0 + 1, 0, plane);
                    ASSERT_NEAR(b.encoderChroma(i, 1, which), want, c.tolerance)
                        << "chroma " << which << " of pair " << i << " (column " << at << ")";
                }
                compared++;
            }
            EXPECT_GT(compared, w / 8);
        }
    }
}

// One model through frames whose scalers change between them, by a tap, a pitch, an offset, or back to settings an
// earlier frame had: each frame's outputs are those a new model makes of it, whatever the frames before held.
TEST(ScalerRegisters, EachFrameFollowsItsOwn) {
    struct Step {
        const char *what;
        uint32_t pitch, offX;
        int tapDelta; /* added to the encoder's and the display's first horizontal luma tap */
    };
    const Step steps[] = {
        {"2:1", 2, 0, 0}, {"a tap changed", 2, 0, 3}, {"4:1", 4, 0, 0}, {"an offset", 4, 8, 0}, {"2:1 again", 2, 0, 0},
    };
    norva_sim::IspModel model;
    for (const Step &step : steps) {
        Bars kept(false, true), fresh(false, true);
        for (Bars *b : {&kept, &fresh}) {
            const uint32_t w = (b->W - step.offX) / step.pitch, h = b->H / step.pitch;
            programScaler(b->reg.sEncoderScaler, false, step.pitch, step.pitch, w, h, step.offX, 0);
            programScaler(b->reg.sDisplayScaler, true, step.pitch, step.pitch, w, h, step.offX, 0);
            b->reg.sEncoderScaler.HLuma[0] = static_cast<QOR_INT8>(b->reg.sEncoderScaler.HLuma[0] + step.tapDelta);
            b->reg.sDisplayScaler.HLuma[0] = static_cast<QOR_INT8>(b->reg.sDisplayScaler.HLuma[0] + step.tapDelta);
        }
        kept.run(model);
        fresh.run();
        EXPECT_TRUE(kept.enc == fresh.enc) << step.what << ": encoder bytes differ";
        EXPECT_TRUE(kept.disp == fresh.disp) << step.what << ": display bytes differ";
    }
}

} // namespace
