// The image enhancer, vibrancy and sharpening blocks of the image model, driven by their registers:
// identity at neutral settings, vibrancy by saturation, sharpening of edges and coring of noise; the vector row
// kernels against the baseline at the edges the random configurations of the band test seldom reach.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "norvacommon/pixel_transform.h"
#include "platform/sim_isp.h"
#include "platform/sim_isp_model.h"
#include "sim_isp_enhance.h"
#include "support/bayer_scene.h"
#include "support/isp_frame.h"

using norva_test::BayerScene;
using norva_test::Rect;
using norva_test::SceneOptions;

namespace {

/** Neutral registers on the test chart, NV12 encoder output of 8 bits. */
struct EnhanceRig {
    CI_PIPELINE reg{};
    CI_PIPE_INFO info{};
    CI_MODULE_GMA_LUT gamma{};
    norva_sim::IspModel model;
    BayerScene scene;
    std::vector<uint8_t> enc;
    uint32_t stride = 0;

    // The display output is switched off, so the encoder frame is the one picture produced. A red
    // tint other than 1 gives the grey patches some chroma, which the vibrancy test needs.
    explicit EnhanceRig(double redTint = 1.0, uint32_t w = 320, uint32_t h = 240) : scene(makeScene(w, h, redTint)) {
        norva_sim::IspNeutralSettings(w, h, &reg, &info);
        gamma = norva_sim::DefaultDescription().sGammaLUT;
        info.config.eEncType.eFmt = YUV_420_PL12_8;
        info.config.eDispType.eFmt = PXL_NONE;
    }

    static BayerScene makeScene(uint32_t w, uint32_t h, double redTint) {
        SceneOptions o;
        o.channelGain[0] = redTint;
        o.width = w;
        o.height = h;
        o.bitDepth = 12;
        return norva_test::MakeTestChart(o);
    }

    // Processes the scene with the registers as they stand and keeps the frame in enc, which luma,
    // chroma, saturation and edgeEnergy read. Call it before them: until then enc is empty and
    // stride is 0. The returned copy lets a test compare whole frames.
    std::vector<uint8_t> run() {
        const uint32_t W = scene.options.width, H = scene.options.height;
        // Rounds the row length up to a multiple of 64 bytes: 320 stays 320, while 200 would
        // become 256.
        stride = (W + 63) / 64 * 64;
        // The buffer is cleared, so bytes the model leaves alone are equal between two rigs and
        // whole buffers can be compared. NV12 fills one and a half times stride times height; this
        // leaves room beyond that.
        enc.assign(size_t(stride) * H * 2, 0);
        std::vector<uint8_t> stats(norva_sim::kIspStatsSize, 0);
        const norva_sim::IspInputFrame in = norva_test::IspInputOf(scene);
        const norva_sim::IspFrameSettings s = norva_test::IspSettingsOf(reg, info, gamma);
        norva_sim::IspFrameOutputs out;
        out.encoder = norva_test::SemiPlanarOutput(enc, stride, H);
        out.statistics = stats.data();
        norva_sim::IspFrameResult result;
        // A fatal assertion cannot be used in a function that returns a value, so a failed frame
        // is reported and the test goes on with whatever enc holds.
        EXPECT_EQ(model.process(in, s, out, &result), QOR_RES_OK);
        return enc;
    }

    uint8_t luma(uint32_t x, uint32_t y) const { return enc[size_t(y) * stride + x]; }
    /** Chroma sample k (0 first, 1 second) of the pixel's 2x2 group, centred on 0. */
    int chroma(uint32_t x, uint32_t y, int k) const {
        // The interleaved chroma plane starts after H luma rows and has one row for two luma rows.
        // Pixel (5, 3) reads chroma row 1 at bytes 4 and 5, the same pair as pixel (4, 2).
        return int(enc[size_t(scene.options.height) * stride + size_t(y / 2) * stride + (x & ~1u) + k]) - 128;
    }
    /** Mean chroma magnitude over the centre of a rectangle. */
    double saturation(const Rect &r) const {
        double sum = 0;
        int n = 0;
        // Only the middle half in each direction counts, which keeps blending at the patch border
        // out of the mean. The rectangle needs at least 2 pixels a side, or n stays 0 and the
        // division gives no number.
        for (uint32_t y = r.y + r.h / 4; y < r.y + 3 * r.h / 4; y++) {
            for (uint32_t x = r.x + r.w / 4; x < r.x + 3 * r.w / 4; x++, n++) {
                sum += std::hypot(double(chroma(x, y, 0)), double(chroma(x, y, 1)));
            }
        }
        return sum / n;
    }
    /** Sum of the absolute luma steps between horizontal neighbours inside a rectangle. */
    double edgeEnergy(const Rect &r) const {
        double e = 0;
        // A margin of 2 pixels keeps the surroundings out. The x bound is one tighter because x +
        // 1 is read as well, and the bounds are written as sums so that a tiny rectangle gives no
        // steps instead of an unsigned wrap.
        for (uint32_t y = r.y + 2; y + 2 < r.y + r.h; y++) {
            for (uint32_t x = r.x + 2; x + 3 < r.x + r.w; x++) {
                e += std::abs(int(luma(x + 1, y)) - int(luma(x, y)));
            }
        }
        return e;
    }
};

// Strength and threshold are the variables of the tests; the weights, limit and denoise gate are
// fixed at working values. Even at strength 0 the rest of the block is therefore set up, so the
// identity test shows that the strength alone turns the effect off.
void sharpening(CI_PIPELINE &r, int strength, int threshold = 1) {
    CI_MODULE_SHA &s = r.sSharpening;
    s.ui8Strength = static_cast<QOR_UINT8>(strength);
    s.ui8Threshold = static_cast<QOR_UINT8>(threshold);
    s.aGainWeight[0] = 37;
    s.aGainWeight[1] = 22;
    s.aGainWeight[2] = 15;
    s.ui8ELWScale = 255;
    s.ui8Detail = 63;
    const QOR_UINT8 simil[7] = {1, 1, 1, 1, 0, 0, 0}, avoid[7] = {29, 25, 20, 16, 11, 7, 2};
    for (int k = 0; k < 7; k++) {
        s.aDNSimil[k] = simil[k];
        s.aDNAvoid[k] = avoid[k];
    }
}

} // namespace

// Each block's neutral settings leave the frame bit for bit as it was.
TEST(IspModelEnhance, NeutralSettingsAreTheIdentity) {
    const struct {
        const char *name;
        std::function<void(CI_PIPELINE &)> set;
    } cases[] = {
        {"memory colours on, every gain 0",
         [](CI_PIPELINE &r) {
             r.sImageEnhancer.bMemoryColour = 1;
             for (int j = 0; j < 3; j++) {
                 // Chroma scale and rotation are deliberately not neutral: with the gains at 0 no
                 // pixel may be pulled towards them, so the frame must still match exactly.
                 r.sImageEnhancer.aCScale[j] = 64;
                 r.sImageEnhancer.aRot[2 * j + 1] = 60;
             }
         }},
        {"vibrancy on, every multiplier 1",
         [](CI_PIPELINE &r) {
             r.sImageEnhancer.bVibrancy = 1;
             for (QOR_UINT16 &m : r.sImageEnhancer.aVibrancySatMul)
                 m = 256;
         }},
        {"sharpening at strength 0", [](CI_PIPELINE &r) { sharpening(r, 0); }},
    };
    EnhanceRig base;
    const std::vector<uint8_t> neutral = base.run();
    for (const auto &c : cases) {
        // A new rig for each case keeps the registers of one block from leaking into the next, and
        // leaves exactly one block differing from the base.
        EnhanceRig rig;
        c.set(rig.reg);
        EXPECT_TRUE(rig.run() == neutral) << c.name;
    }
}

// A curve that lifts low saturations: a slightly tinted grey gains relatively more than a colour patch.
TEST(IspModelEnhance, VibrancyLiftsLowSaturationMore) {
    EnhanceRig base(1.15);
    base.run();
    EnhanceRig rig(1.15);
    rig.reg.sImageEnhancer.bVibrancy = 1;
    for (int i = 0; i < 32; i++) {
        // 2 at no saturation, falling linearly to 1 at half of full saturation and above
        const double m = i < 16 ? 2.0 - i / 16.0 : 1.0;
        // Multipliers have 256 as 1. Index 0 gets 512, index 8 gets 1.5 or 384, and from index 16
        // on the value is 256.
        rig.reg.sImageEnhancer.aVibrancySatMul[i] = static_cast<QOR_UINT16>(std::lround(m * 256));
    }
    rig.run();
    const Rect &dull = base.scene.layout.grey[3];
    const Rect &vivid = base.scene.layout.colour[1];
    // The grey patch is the divisor of the gain below. Without a clear tint the ratio would be
    // made of rounding errors, so the test stops here if the chroma is too small.
    ASSERT_GT(base.saturation(dull), 2.0);
    const double gainDull = rig.saturation(dull) / base.saturation(dull);
    const double gainVivid = rig.saturation(vivid) / base.saturation(vivid);
    EXPECT_GT(gainVivid, 1.0);
    // Both patches are measured against the same tinted chart without vibrancy, so the ratios hold
    // the effect of the curve alone. The margin of 0.3 demands a plain difference, not one that
    // rounding could produce.
    EXPECT_GT(gainDull, gainVivid + 0.3) << gainDull << " " << gainVivid;
}

TEST(IspModelEnhance, SharpeningRaisesEdgeEnergyWithStrength) {
    // Energy is a sum of absolute values and cannot be negative, so starting at -1 lets strength 0
    // pass and become the floor that each later strength must strictly exceed.
    double previous = -1;
    for (int strength : {0, 20, 57, 100, 142}) {
        EnhanceRig rig;
        sharpening(rig.reg, strength);
        rig.run();
        const double e = rig.edgeEnergy(rig.scene.layout.edges);
        EXPECT_GT(e, previous) << "strength " << strength;
        previous = e;
    }
}

// Noise below the threshold is not sharpened: a flat patch with noise of a few codes keeps its samples.
TEST(IspModelEnhance, SharpeningLeavesNoiseBelowTheThreshold) {
    auto noisy = [](EnhanceRig &rig) {
        const Rect &p = rig.scene.layout.grey[3];
        // The generator restarts from the same seed in both rigs, so they get identical noise and
        // any difference in the output comes from the sharpening. Its arithmetic is unsigned and
        // wraps in a defined way.
        unsigned seed = 7;
        for (uint32_t y = p.y; y < p.y + p.h; y++) {
            for (uint32_t x = p.x; x < p.x + p.w; x++) {
                seed = seed * 1103515245u + 12345u;
                // Adds 0 to 8 codes of the 12-bit range, which is at most half of one 8-bit step
                // before the tone curve.
                rig.scene.samples[size_t(y) * rig.scene.options.width + x] += static_cast<uint16_t>((seed >> 16) % 9);
            }
        }
    };
    EnhanceRig off;
    noisy(off);
    off.run();
    EnhanceRig on;
    noisy(on);
    sharpening(on.reg, 255, 12);
    on.run();
    const Rect &p = on.scene.layout.grey[3];
    int worst = 0;
    for (uint32_t y = p.y + 2; y + 2 < p.y + p.h; y++) {
        // The margins leave out pixels whose filter reaches over the patch border, where there is
        // a real edge that sharpening may change.
        for (uint32_t x = p.x + 4; x + 4 < p.x + p.w; x++) {
            worst = std::max(worst, std::abs(int(on.luma(x, y)) - int(off.luma(x, y))));
        }
    }
    EXPECT_LE(worst, 1);
    // the same strength does sharpen the edges
    EXPECT_GT(on.edgeEnergy(on.scene.layout.edges), off.edgeEnergy(off.scene.layout.edges) * 1.1);
}

#if defined(__x86_64__) && defined(__GNUC__)
namespace {

/** Rows of 10-bit codes: random codes, runs of the extremes and of mid-grey, steps across the luma window. */
void kernelRows(uint32_t W, unsigned seed, std::vector<uint16_t> &y, std::vector<uint16_t> &c0,
                std::vector<uint16_t> &c2) {
    // The sequence of this generator is fixed by the C++ standard, and the plain remainder avoids
    // library-dependent distributions, so a failing row can be reproduced on another machine from
    // its width and seed.
    std::mt19937 rng(seed);
    y.resize(W);
    c0.resize(W);
    c2.resize(W);
    for (uint32_t x = 0; x < W; x++) {
        // The pattern changes every 24 samples and repeats after 96. An AVX2 register holds 16
        // such codes, so some changes fall in the middle of a register and mix extreme and
        // ordinary pixels in one step.
        switch ((x / 24) % 4) {
        case 0: /* codes at both ends */
            y[x] = static_cast<uint16_t>(x % 3 == 0 ? 0 : 1023);
            c0[x] = static_cast<uint16_t>(x % 2 == 0 ? 0 : 1023);
            c2[x] = static_cast<uint16_t>(x % 5 < 2 ? 1023 : 512);
            break;
        case 1: /* near the centres the cases use, every luma */
            y[x] = static_cast<uint16_t>((x * 37) % 1024);
            c0[x] = static_cast<uint16_t>(560 + rng() % 48);
            c2[x] = static_cast<uint16_t>(440 + rng() % 48);
            break;
        default:
            y[x] = static_cast<uint16_t>(rng() % 1024);
            c0[x] = static_cast<uint16_t>(rng() % 1024);
            c2[x] = static_cast<uint16_t>(rng() % 1024);
        }
    }
}

/** A memory-colour slot centred at chroma codes (512 + 4 cb, 512 + 4 cr) of 10 bits. */
void slot(CI_MODULE_MIE &e, int j, const QOR_UINT8 (&gain)[4], QOR_UINT8 extent, QOR_UINT8 yScale, QOR_INT16 yOffset,
          QOR_UINT16 minY) {
    // Fills one of the three slots: four entries per slot in the gain and scale arrays, two in the
    // rotation arrays. Most other values depend on j, so a kernel that mixes up slots gives
    // different codes. Call it before overriding single registers, because it writes them all
    // again.
    e.bMemoryColour = 1;
    for (int k = 0; k < 4; k++) {
        e.aGaussGain[4 * j + k] = gain[k];
        // The last of the four scales is extent + 60, so extent may be at most 195; beyond that
        // the cast to 8 bits would wrap.
        e.aGaussScale[4 * j + k] = static_cast<QOR_UINT8>(extent + 20 * k);
    }
    e.aGaussMinY[j] = minY;
    e.aGaussScaleY[j] = 24;
    e.aGaussCB[j] = static_cast<QOR_INT8>(-15 + 20 * j);
    e.aGaussCR[j] = static_cast<QOR_INT8>(14 - 9 * j);
    e.aGaussRot[2 * j] = 120;
    e.aGaussRot[2 * j + 1] = static_cast<QOR_INT8>(25 - 30 * j);
    e.aGaussKB[j] = static_cast<QOR_UINT8>(12 + 5 * j);
    e.aGaussKR[j] = static_cast<QOR_UINT8>(20 - 3 * j);
    e.aYScale[j] = yScale;
    e.aYOffset[j] = yOffset;
    e.aCScale[j] = static_cast<QOR_UINT8>(10 + 13 * j);
    e.aRot[2 * j] = static_cast<QOR_INT8>(127 - 40 * j);
    e.aRot[2 * j + 1] = static_cast<QOR_INT8>(-20 + 35 * j);
}

} // namespace

// The AVX2 memory colours, vibrancy and sharpening give the baseline's codes, row by row, for every width.
TEST(IspModelEnhance, VectorKernelsSameAsBaseline) {
    // Running AVX2 instructions on a processor without them would end the whole test program, so
    // the check comes before any kernel call.
    if (!__builtin_cpu_supports("avx2")) {
        GTEST_SKIP() << "no AVX2 on this machine";
    }
    const QOR_UINT8 shipped[4] = {64, 128, 128, 64}, full[4] = {255, 1, 200, 255}, oneSlice[4] = {0, 0, 0, 77};
    const struct {
        const char *name;
        std::function<void(CI_MODULE_MIE &, CI_MODULE_SHA &)> set;
    } cases[] = {
        {"one slot, target luma as the input (yScale 1)",
         [&](CI_MODULE_MIE &e, CI_MODULE_SHA &) { slot(e, 0, shipped, 20, 16, 0, 100); }},
        {"one slot, luma scaled and lifted to the top",
         [&](CI_MODULE_MIE &e, CI_MODULE_SHA &) { slot(e, 0, full, 10, 40, 4096, 0); }},
        {"one slot, luma darkened to the bottom",
         [&](CI_MODULE_MIE &e, CI_MODULE_SHA &) { slot(e, 0, full, 10, 0, -4096, 0); }},
        {"one slice, narrow luma window",
         [&](CI_MODULE_MIE &e, CI_MODULE_SHA &) { slot(e, 0, oneSlice, 5, 16, 300, 500); }},
        {"three slots, luma flat and scaled mixed",
         [&](CI_MODULE_MIE &e, CI_MODULE_SHA &) {
             slot(e, 0, shipped, 20, 16, 0, 100);
             slot(e, 1, full, 8, 30, -900, 40);
             slot(e, 2, full, 30, 16, 2000, 200);
         }},
        {"one slot, target luma as the input and chroma scaled without a hue turn (b 0)",
         [&](CI_MODULE_MIE &e, CI_MODULE_SHA &) {
             slot(e, 0, shipped, 20, 16, 0, 100);
             // This has to follow slot(), which sets the same register to -20.
             e.aRot[1] = 0;
         }},
        {"one slot, luma scaled about 0 (yScale 2, yBase 0)",
         [&](CI_MODULE_MIE &e, CI_MODULE_SHA &) { slot(e, 0, full, 10, 32, 8192, 0); }},
        {"two slots, neither moves luma, one without a hue turn",
         [&](CI_MODULE_MIE &e, CI_MODULE_SHA &) {
             slot(e, 0, shipped, 20, 16, 0, 100);
             slot(e, 1, full, 8, 16, 0, 40);
             // Index 3 is the second rotation entry of slot 1, so slot 0 keeps its hue turn and
             // both kinds occur in one row.
             e.aRot[3] = 0;
         }},
        {"three slots, only the last moves luma, the first without a hue turn",
         [&](CI_MODULE_MIE &e, CI_MODULE_SHA &) {
             slot(e, 0, full, 8, 16, 0, 0);
             e.aRot[1] = 0;
             slot(e, 1, shipped, 20, 16, 0, 100);
             slot(e, 2, full, 30, 24, -300, 200);
         }},
        {"vibrancy alone",
         [&](CI_MODULE_MIE &e, CI_MODULE_SHA &) {
             e.bVibrancy = 1;
             for (int i = 0; i < 32; i++) {
                 // Even entries fall from 1023 to 123 and odd ones rise from 8 to 248, so the
                 // curve swings hard between neighbours. A lookup that is off by one index cannot
                 // go unnoticed.
                 e.aVibrancySatMul[i] = static_cast<QOR_UINT16>(i % 2 == 0 ? 1023 - 30 * i : 8 * i);
             }
         }},
        {"memory colours then vibrancy",
         [&](CI_MODULE_MIE &e, CI_MODULE_SHA &) {
             slot(e, 0, full, 10, 40, 4096, 0);
             slot(e, 1, shipped, 20, 16, 0, 100);
             e.bVibrancy = 1;
             for (int i = 0; i < 32; i++) {
                 e.aVibrancySatMul[i] = static_cast<QOR_UINT16>(256 + 20 * i);
             }
         }},
        {"vibrancy lifting low saturations, exactly 1 from index 20 on (after a step down into it)",
         [&](CI_MODULE_MIE &e, CI_MODULE_SHA &) {
             e.bVibrancy = 1;
             for (int i = 0; i < 32; i++) {
                 // Index 19 still holds 505 and index 20 holds 256, so pixels on both sides of the
                 // step sit close together in saturation.
                 e.aVibrancySatMul[i] = static_cast<QOR_UINT16>(i < 20 ? 600 - 5 * i : 256);
             }
         }},
        {"memory colours, then vibrancy of 1 from index 3 on",
         [&](CI_MODULE_MIE &e, CI_MODULE_SHA &) {
             slot(e, 0, full, 10, 40, 4096, 0);
             e.bVibrancy = 1;
             for (int i = 0; i < 32; i++) {
                 e.aVibrancySatMul[i] = static_cast<QOR_UINT16>(i < 3 ? 1000 : 256);
             }
         }},
        {"sharpening with the denoise gate",
         [&](CI_MODULE_MIE &, CI_MODULE_SHA &s) {
             s.ui8Strength = 200;
             s.ui8Threshold = 2;
             s.aGainWeight[0] = 120;
             s.aGainWeight[1] = 80;
             s.aGainWeight[2] = 40;
             s.ui8ELWScale = 60;
             const QOR_UINT8 simil[7] = {1, 3, 5, 9, 0, 2, 0}, avoid[7] = {29, 25, 20, 16, 11, 7, 2};
             for (int k = 0; k < 7; k++) {
                 s.aDNSimil[k] = simil[k];
                 s.aDNAvoid[k] = avoid[k];
             }
         }},
        {"sharpening with w0 = w1 = 1, coring at 2: 128 h = 2 Y - (Y-1 + Y+1) against 1024",
         [&](CI_MODULE_MIE &, CI_MODULE_SHA &s) {
             s.ui8Strength = 64;
             s.ui8Threshold = 2;
             s.bDenoiseBypass = 1;
             s.aGainWeight[0] = 1;
             s.aGainWeight[1] = 1;
             s.ui8ELWScale = 255;
         }},
        {"sharpening, gate bypassed, no limit",
         [&](CI_MODULE_MIE &, CI_MODULE_SHA &s) {
             s.ui8Strength = 255;
             s.bDenoiseBypass = 1;
             s.aGainWeight[0] = 255;
             s.aGainWeight[1] = 3;
             s.aGainWeight[2] = 250;
             s.ui8ELWScale = 255;
             s.i8ELWOffset = 127;
         }},
    };
    // Rows shorter than a register, exact multiples of 8 and 16, and lengths one beside them
    // exercise the handling of the row's tail. 1927 is 120 times 16 plus 7.
    const uint32_t widths[] = {1, 3, 7, 8, 15, 16, 17, 23, 31, 32, 33, 47, 48, 200, 1927};
    for (const auto &c : cases) {
        CI_MODULE_MIE mie{};
        CI_MODULE_SHA sha{};
        c.set(mie, sha);
        norva_sim::isp::EnhancerTables t;
        norva_sim::isp::BuildEnhancer(t, mie, sha);
        for (uint32_t W : widths) {
            std::vector<uint16_t> y, c0, c2;
            kernelRows(W, W * 7 + 1, y, c0, c2);
            // Both kernels work in place, so each gets its own copy and the originals remain for
            // the check that the case changes something. The copies starting with b go through the
            // baseline, those starting with v through AVX2.
            std::vector<uint16_t> by = y, b0 = c0, b2 = c2, vy = y, v0 = c0, v2 = c2;
            std::vector<float> scratch(8 * size_t(W));
            std::vector<uint16_t> pad(W + 4);
            norva_sim::isp::EnhanceRow(t, by.data(), b0.data(), b2.data(), W, scratch.data());
            norva_sim::isp::EnhanceRowAvx2(t, vy.data(), v0.data(), v2.data(), W, scratch.data());
            // Sharpening runs on the luma the enhancer has just written, as one chain, so a luma
            // mismatch may stem from either kernel.
            norva_sim::isp::SharpenRow(t, by.data(), W, pad.data());
            norva_sim::isp::SharpenRowAvx2(t, vy.data(), W, pad.data());
            EXPECT_EQ(vy, by) << c.name << ", luma, width " << W;
            EXPECT_EQ(v0, b0) << c.name << ", first chroma, width " << W;
            EXPECT_EQ(v2, b2) << c.name << ", second chroma, width " << W;
            // a comb: odd samples ramp through the codes between neighbours 0 and 1, so that 128 h takes odd
            // values too (the coring's edge lies between two of them)
            std::vector<uint16_t> ramp(W), vramp(W);
            for (uint32_t x = 0; x < W; x++) {
                // With weights 1, 1, 0 an odd sample Y between 0 and 1 gives 2 Y - 1. Code 512 at
                // x = 1025 gives 1023 and code 513 at x = 1027 gives 1025, one on each side of the
                // coring edge at 1024; only the longest row gets that far.
                ramp[x] = static_cast<uint16_t>(x % 2 != 0 ? (x / 2) % 1024 : (x % 4 == 0 ? 0 : 1));
            }
            vramp = ramp;
            norva_sim::isp::SharpenRow(t, ramp.data(), W, pad.data());
            norva_sim::isp::SharpenRowAvx2(t, vramp.data(), W, pad.data());
            EXPECT_EQ(vramp, ramp) << c.name << ", luma comb, width " << W;
            // Rows of up to 24 samples hold nothing but the extreme codes, which a case need not
            // touch, so only the longest row is required to change.
            if (W == 1927) {
                // the case does change the row (the comparison is not of untouched data)
                EXPECT_TRUE(by != y || b0 != c0 || b2 != c2) << c.name;
            }
        }
    }
}

// The AVX2 sharpening counts the denoise gate's steps from 128 h: rows whose samples put 128 h just below, on and
// just above each step's edge (512 n), of both signs, give the baseline's codes for gates of several shapes.
TEST(IspModelEnhance, VectorSharpeningGateStepsSameAsBaseline) {
    if (!__builtin_cpu_supports("avx2")) {
        GTEST_SKIP() << "no AVX2 on this machine";
    }
    const struct {
        const char *name;
        QOR_UINT8 simil[7], avoid[7];
        QOR_UINT8 bypass, threshold;
    } gates[] = {
        {"steps one by one", {1, 3, 5, 9, 0, 2, 0}, {29, 25, 20, 16, 11, 7, 2}, 0, 0},
        {"open from 0, two steps at one n", {0, 0, 0, 0, 0, 0, 0}, {0, 0, 4, 4, 9, 30, 30}, 0, 0},
        {"shut up to 12, then all at once", {12, 12, 12, 12, 12, 12, 12}, {3, 3, 3, 3, 3, 3, 3}, 0, 1},
        {"bypassed", {0}, {0}, 1, 3},
    };
    // 128 h = 256 Y - Y-1 (weights 128, 1, 0) for the positive edges, 2 Y - 128 (Y-1) - Y-2 (weights 1, 128, 1)
    // for the negative ones; each pattern is 8 samples with its centre at 2 and zeros around it
    std::vector<uint16_t> up, down;
    // The largest gate value in the table is 30, so running n to 40 also covers stretches beyond
    // it.
    for (int n = 0; n <= 40; n++) {
        for (int e = -1; e <= 1; e++) {
            const int target = 512 * n + e;
            if (target > 0) {
                // Rounds up so that the left neighbour 256 v - target lies between 0 and 255. For
                // n = 1 and e = 1 the target is 513, v is 3 and the neighbour 255, and 768 - 255
                // gives 513 again. Targets of 0 or less are skipped because this pattern cannot
                // make them.
                const int v = (target + 255) / 256;
                const uint16_t seg[8] = {0, uint16_t(256 * v - target), uint16_t(v), 0, 0, 0, 0, 0};
                up.insert(up.end(), seg, seg + 8);
            }
            // The neighbour 4 n contributes -512 n, and the two outer samples supply e: none for
            // 0, l2 alone for -1, and 2 - 1 for +1. With n = 3 and e = 1 the samples 1, 12, 1 give
            // 2 - 1536 - 1 = -1535.
            const uint16_t l2 = e != 0 ? 1 : 0, v = e > 0 ? 1 : 0;
            const uint16_t seg[8] = {l2, uint16_t(4 * n), v, 0, 0, 0, 0, 0};
            down.insert(down.end(), seg, seg + 8);
        }
    }
    const struct {
        const char *name;
        QOR_UINT8 w0, w1, w2;
        const std::vector<uint16_t> &row;
    } rows[] = {{"positive edges", 128, 1, 0, up}, {"negative edges", 1, 128, 1, down}};
    for (const auto &gate : gates) {
        for (const auto &r : rows) {
            CI_MODULE_MIE mie{};
            CI_MODULE_SHA sha{};
            // Full strength with the widest limit settings lets a wrong gate step show in the
            // output codes instead of being lost in rounding or clipping.
            sha.ui8Strength = 255;
            sha.ui8Threshold = gate.threshold;
            sha.bDenoiseBypass = gate.bypass;
            sha.aGainWeight[0] = r.w0;
            sha.aGainWeight[1] = r.w1;
            sha.aGainWeight[2] = r.w2;
            sha.ui8ELWScale = 255;
            sha.i8ELWOffset = 127;
            for (int k = 0; k < 7; k++) {
                // The same gate is used with both rows, so each step is tried with positive and
                // negative values of h.
                sha.aDNSimil[k] = gate.simil[k];
                sha.aDNAvoid[k] = gate.avoid[k];
            }
            norva_sim::isp::EnhancerTables t;
            norva_sim::isp::BuildEnhancer(t, mie, sha);
            const uint32_t W = uint32_t(r.row.size());
            std::vector<uint16_t> by = r.row, vy = r.row, pad(W + 4);
            norva_sim::isp::SharpenRow(t, by.data(), W, pad.data());
            norva_sim::isp::SharpenRowAvx2(t, vy.data(), W, pad.data());
            EXPECT_EQ(vy, by) << gate.name << ", " << r.name;
            EXPECT_NE(by, r.row) << gate.name << ", " << r.name; /* the row is sharpened */
        }
    }
}

// The vector kernel bounds the weight index after packing it to 16 bits; the widest slices and axes put the
// pixels' distances everywhere from the table's start to far beyond its end (and beyond 16 bits), and small ones
// keep every pixel inside it.
TEST(IspModelEnhance, VectorWeightIndexBoundSameAsBaseline) {
    if (!__builtin_cpu_supports("avx2")) {
        GTEST_SKIP() << "no AVX2 on this machine";
    }
    const QOR_UINT8 full[4] = {255, 1, 200, 255};
    const struct {
        const char *name;
        QOR_UINT8 extent, kb, kr;
    } cases[] = {
        {"widest slices and axes", 195, 255, 255},
        {"widest slices, one wide axis", 195, 255, 1},
        {"middle slices and axes", 100, 60, 40},
        {"narrowest slices and axes", 0, 1, 1},
    };
    for (const auto &c : cases) {
        CI_MODULE_MIE mie{};
        CI_MODULE_SHA sha{};
        slot(mie, 0, full, c.extent, 16, 0, 0);
        // The axes replace the values slot() chose, so this must come after that call and before
        // the tables are built from the registers.
        mie.aGaussKB[0] = c.kb;
        mie.aGaussKR[0] = c.kr;
        norva_sim::isp::EnhancerTables t;
        norva_sim::isp::BuildEnhancer(t, mie, sha);
        const uint32_t W = 1024;
        std::vector<uint16_t> y, c0, c2;
        kernelRows(W, 11, y, c0, c2);
        // the second half a grid of chroma codes about the slot's centre (codes 497 and 526), luma inside
        for (uint32_t x = W / 2; x < W; x++) {
            y[x] = static_cast<uint16_t>(300 + x % 400);
            // The 512 samples of this half visit each pair of 64 values of c2, in steps of 1 from
            // 465, and 8 values of c0, in steps of 8 from 494, exactly once.
            c2[x] = static_cast<uint16_t>(465 + x % 64);
            c0[x] = static_cast<uint16_t>(494 + (x / 64) % 8 * 8);
        }
        std::vector<uint16_t> by = y, b0 = c0, b2 = c2, vy = y, v0 = c0, v2 = c2;
        std::vector<float> scratch(8 * size_t(W));
        norva_sim::isp::EnhanceRow(t, by.data(), b0.data(), b2.data(), W, scratch.data());
        norva_sim::isp::EnhanceRowAvx2(t, vy.data(), v0.data(), v2.data(), W, scratch.data());
        EXPECT_EQ(vy, by) << c.name << ", luma";
        EXPECT_EQ(v0, b0) << c.name << ", first chroma";
        EXPECT_EQ(v2, b2) << c.name << ", second chroma";
        // Agreement would mean little if both kernels left the row alone, so every case has to
        // alter at least one chroma code.
        EXPECT_TRUE(b0 != c0 || b2 != c2) << c.name << ": the case changes the chroma";
    }
}
#endif
