// The lateral chromatic aberration module: its polynomials, centres, shift and decimation, and the
// block its setup writes.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ci/ci_load_hw2.h"
#include "ispc/ModuleLCA.h"
#include "mc/mc_pipeline.h"
#include "module_test_util.h"
#include "platform/sim_lsdecoder.h"

using namespace ISPC;
using namespace norva_test;

// Follows ModuleLCA from setup text to hardware words. Load clamps polynomials, centres, shifts
// and decimation into the members, and setup regroups them into the rig's sLCA block. The last
// test carries that block on through MC_LCAConvert and HW_CI_LoadPipeline into a load structure
// and decodes it again. Centres are the delicate part: signed in the file, unsigned in the member,
// 16 bits in the block and 14 bits in the register, with the same value expected at each step.
TEST(ModuleLCA, LoadClampsEachValue) {
    // Values past a bound are clamped one by one, as shift 5 to 3 and decimation 20 to 15. Text
    // that is not a decimal integer, as 12.5 or 0x10, gives the default 0 instead of a clamped
    // number. A missing second value is 0 too.
    const struct {
        const char *text;
        std::vector<double> redX;
        std::vector<QOR_UINT32> redCentre, shift, dec;
    } cases[] = {
        {"", {0, 0, 0}, {0, 0}, {0, 0}, {0, 0}},
        {"LCA_REDPOLY_X 16 -20 0.5\n", {15.899999618530273, -16, 0.5}, {0, 0}, {0, 0}, {0, 0}},
        {"LCA_RED_CENTER 960 540\nLCA_SHIFT 5\nLCA_DEC 20 -1\n", {0, 0, 0}, {960, 540}, {3, 0}, {15, 0}},
        {"LCA_RED_CENTER 5000\nLCA_DEC 12.5 0x10\n", {0, 0, 0}, {4095, 0}, {0, 0}, {0, 0}},
        // a negative centre is held as its two's complement; below -4095 it is clamped
        {"LCA_RED_CENTER -100 -5000\n", {0, 0, 0}, {QOR_UINT32(-100), QOR_UINT32(-4095)}, {0, 0}, {0, 0}},
    };
    for (const auto &c : cases) {
        ModuleLCA lca;
        EXPECT_EQ(lca.load(listOf(c.text)), QOR_RES_OK);
        EXPECT_EQ(std::vector<double>(lca.aRedPoly_X, lca.aRedPoly_X + 3), c.redX) << c.text;
        EXPECT_EQ(std::vector<QOR_UINT32>(lca.aRedCenter, lca.aRedCenter + 2), c.redCentre) << c.text;
        EXPECT_EQ(std::vector<QOR_UINT32>(lca.aShift, lca.aShift + 2), c.shift) << c.text;
        EXPECT_EQ(std::vector<QOR_UINT32>(lca.aDecimation, lca.aDecimation + 2), c.dec) << c.text;
    }
}

TEST(ModuleLCA, SetupInterleavesTheDirections) {
    TestRig rig;
    ModuleLCA *lca = registered<ModuleLCA>(rig);
    // The block's initial defaults are replaced, also by zeros.
    rig.mc().sLCA.aShift[0] = 2;
    rig.mc().sLCA.aOffsetBlue[1] = 77;
    lca->load(listOf("LCA_REDPOLY_X 0.5 -0.25 0.125\nLCA_REDPOLY_Y 1 2 3\nLCA_BLUEPOLY_Y 0 0 -1\n"
                     "LCA_RED_CENTER 960 540\nLCA_DEC 1 2\n"));
    ASSERT_EQ(lca->setup(), QOR_RES_OK);
    const MC_LCA &b = rig.mc().sLCA;
    // Rows are coefficients and columns are directions: LCA_REDPOLY_X fills column 0 and
    // LCA_REDPOLY_Y column 1, so k = 1 pairs -0.25 with 2.
    const double red[3][2] = {{0.5, 1}, {-0.25, 2}, {0.125, 3}};
    for (int k = 0; k < 3; k++) {
        EXPECT_EQ(b.aCoeffRed[k][0], red[k][0]);
        EXPECT_EQ(b.aCoeffRed[k][1], red[k][1]);
        // LCA_BLUEPOLY_X is not in the text, so the whole X column holds the default 0.
        EXPECT_EQ(b.aCoeffBlue[k][0], 0.0);
    }
    EXPECT_EQ(b.aCoeffBlue[2][1], -1.0);
    EXPECT_EQ(b.aOffsetRed[0], 960);
    EXPECT_EQ(b.aOffsetRed[1], 540);
    EXPECT_EQ(b.aOffsetBlue[1], 0);
    EXPECT_EQ(b.aShift[0], 0);
    EXPECT_EQ(b.aDec[0], 1);
    EXPECT_EQ(b.aDec[1], 2);
    EXPECT_TRUE(b.updateNeeded);
}

TEST(ModuleLCA, SavedMaximum) {
    ModuleLCA lca;
    ParameterList l;
    lca.save(l, ModuleBase::SAVE_MAX);
    EXPECT_EQ(valuesOf(l, "LCA_REDPOLY_X"), std::vector<std::string>(3, "15.9"));
    EXPECT_EQ(valuesOf(l, "LCA_DEC"), (std::vector<std::string>{"15", "15"}));
    // The bound is 15.9 in single precision, held as a double. Saving prints six significant
    // digits, which turns it back into 15.9.
    EXPECT_EQ(ModuleLCA::LCA_REDPOLY_X.max, 15.899999618530273);
    EXPECT_EQ(ModuleLCA::getGroup().header, "// Lateral Chromatic Aberration parameters");
}

/** The value of bits hi:lo of the little-endian load-structure word at offset. */
QOR_UINT32 fieldOf(const std::vector<char> &ls, unsigned offset, unsigned hi, unsigned lo) {
    QOR_UINT32 w;
    // The copy avoids an unaligned or wrongly typed read from the byte buffer. The caller keeps
    // offset + 4 within ls.
    std::memcpy(&w, &ls[offset], sizeof w);
    // For bits 29:16 the word moves down by 16 and the mask is (1 << 14) - 1 = 0x3FFF. A field has
    // to be narrower than 32 bits, or the shift of 1u is undefined.
    return (w >> lo) & ((1u << (hi - lo + 1)) - 1);
}

TEST(ModuleLCA, SignedCentresReachTheRegistersAndSaveToWhatLoadsBack) {
    const struct {
        const char *text;
        int red[2], blue[2];                  /* the centres held */
        // A negative centre appears as its value plus 16384: -100 gives 16284 = 0x3F9C and -4095
        // gives 12289 = 0x3001. With centres limited to 4095 either way, bit 13 is set only for
        // negative ones.
        QOR_UINT32 redField[2], blueField[2]; /* the 14-bit register fields */
    } cases[] = {
        {"LCA_RED_CENTER -100 50\nLCA_BLUE_CENTER 7 -4095\n", {-100, 50}, {7, -4095}, {0x3F9C, 50}, {7, 0x3001}},
        {"LCA_RED_CENTER -1 4095\nLCA_BLUE_CENTER 0 -2048\n", {-1, 4095}, {0, -2048}, {0x3FFF, 4095}, {0, 0x3800}},
        {"LCA_RED_CENTER -5000 5000\nLCA_BLUE_CENTER 960 540\n", {-4095, 4095}, {960, 540}, {0x3001, 4095}, {960, 540}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        TestRig rig;
        ModuleLCA *lca = registered<ModuleLCA>(rig);
        ASSERT_EQ(lca->load(listOf(c.text)), QOR_RES_OK);
        ASSERT_EQ(lca->setup(), QOR_RES_OK);
        const MC_LCA &b = rig.mc().sLCA;
        for (int d = 0; d < 2; d++) {
            // The block keeps the low 16 bits of the centre, so -100 is 65436, or 0xFF9C.
            EXPECT_EQ(b.aOffsetRed[d], QOR_UINT16(c.red[d])) << d;
            EXPECT_EQ(b.aOffsetBlue[d], QOR_UINT16(c.blue[d])) << d;
        }

        // the conversion and the load structure: no message, the low 14 bits in the fields, and the simulated
        // ISP's decoder gives the block's 16-bit values back
        std::unique_ptr<CI_PIPELINE> ci(new CI_PIPELINE());
        // MC_LCAConvert takes the mask by address and HW_CI_LoadPipeline is given the result, so
        // the conversion has to come first.
        int mask = 0;
        ASSERT_EQ(MC_LCAConvert(&rig.mc().sLCA, &ci->sChromaAberration, &mask), QOR_RES_OK);
        std::vector<char> ls(CI_LOAD_STRUCT_SIZE, 0);
        // The size held by the hardware object is set to that of the buffer the words are written
        // to.
        rig.hw().uiSizeOfLoadStruct = CI_LOAD_STRUCT_SIZE;
        const std::string out =
            stdoutOf([&] { EXPECT_EQ(HW_CI_LoadPipeline(&rig.hw(), ci.get(), ls.data(), mask), QOR_RES_OK); });
        EXPECT_EQ(out, "");
        EXPECT_EQ(fieldOf(ls, 332, 13, 0), c.redField[0]);
        EXPECT_EQ(fieldOf(ls, 332, 29, 16), c.redField[1]);
        EXPECT_EQ(fieldOf(ls, 336, 13, 0), c.blueField[0]);
        EXPECT_EQ(fieldOf(ls, 336, 29, 16), c.blueField[1]);
        std::unique_ptr<CI_PIPELINE> decoded(new CI_PIPELINE());
        ASSERT_EQ(SimLS_Decode(reinterpret_cast<const QOR_UINT8 *>(ls.data()), ls.size(), decoded.get()), QOR_RES_OK);
        // For a negative centre this holds only if the decoder extends the sign from bit 13:
        // 0x3F9C has to come back as 0xFF9C, not as 16284.
        for (int d = 0; d < 2; d++) {
            EXPECT_EQ(decoded->sChromaAberration.aOffsetRed[d], b.aOffsetRed[d]) << d;
            EXPECT_EQ(decoded->sChromaAberration.aOffsetBlue[d], b.aOffsetBlue[d]) << d;
        }

        // saved as the signed values, which load back to the same centres and save the same again
        ParameterList saved;
        // The member is unsigned, so printing it as it stands would give 4294967196 for -100, far
        // past the limit of 4095 that applies on load.
        ASSERT_EQ(lca->save(saved, ModuleBase::SAVE_VAL), QOR_RES_OK);
        EXPECT_EQ(valuesOf(saved, "LCA_RED_CENTER"),
                  (std::vector<std::string>{std::to_string(c.red[0]), std::to_string(c.red[1])}));
        EXPECT_EQ(valuesOf(saved, "LCA_BLUE_CENTER"),
                  (std::vector<std::string>{std::to_string(c.blue[0]), std::to_string(c.blue[1])}));
        // A fresh module holds nothing from the first load, so equal centres can come only from
        // the saved list.
        ModuleLCA again;
        ASSERT_EQ(again.load(saved), QOR_RES_OK);
        EXPECT_EQ(std::vector<QOR_UINT32>(again.aRedCenter, again.aRedCenter + 2),
                  std::vector<QOR_UINT32>(lca->aRedCenter, lca->aRedCenter + 2));
        EXPECT_EQ(std::vector<QOR_UINT32>(again.aBlueCenter, again.aBlueCenter + 2),
                  std::vector<QOR_UINT32>(lca->aBlueCenter, lca->aBlueCenter + 2));
        ParameterList savedAgain;
        ASSERT_EQ(again.save(savedAgain, ModuleBase::SAVE_VAL), QOR_RES_OK);
        EXPECT_EQ(savedAgain, saved);
    }
}
