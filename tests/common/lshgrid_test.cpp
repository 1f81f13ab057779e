/*
 * Checks a grid of gains held as four float planes: how it is sized and filled, and how it is
 * written to and read from files. The expected file bytes are built here by Put32 and FileBytes,
 * so a mistake shared by writer and reader would still show. Grid releases its planes when it goes
 * out of scope, and RawGrid makes sizes the allocator refuses, so that the savers can be tried on
 * them. Log text is captured through stderrOf, and failed loads are also checked through
 * LSH_FailureCause.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "norvacommon/lshgrid.h"
#include "support/output_capture.h"

namespace {

/** A file name private to the running test. */
std::string TestFile(const char *ext) {
    const testing::TestInfo *t = testing::UnitTest::GetInstance()->current_test_info();
    // For the text dump test this gives lsh_LshGrid_TextDumpListsEveryPlane.txt in the working
    // directory, so different tests running at the same time do not overwrite each other's file.
    return std::string("lsh_") + t->test_suite_name() + "_" + t->name() + ext;
}

/** A grid that frees itself. */
struct Grid {
    // The braces zero the struct. This matters because creating into a grid that holds planes is
    // refused, and because the destructor also runs on grids whose allocation was refused.
    LSH_GRID g{};
    ~Grid() { LSH_Free(&g); }
    // Planes are stored row by row: in a grid 5 wide, x 4, y 2 is element 2 * 5 + 4 = 14.
    float at(int c, unsigned x, unsigned y) const { return g.apMatrix[c][size_t(y) * g.ui16Width + x]; }
};

// Appends the value lowest byte first whatever the host's byte order, so 16 becomes 10 00 00 00 in
// hex.
void Put32(std::string &s, uint32_t v) {
    for (int i = 0; i < 4; i++) {
        s.push_back(char((v >> (8 * i)) & 0xFF));
    }
}

/** The bytes of a grid file, written here independently of the writer. */
std::string FileBytes(const char magic[4], uint32_t version, uint32_t w, uint32_t h, uint32_t tile, size_t floats) {
    std::string s(magic, 4);
    Put32(s, version);
    Put32(s, w);
    Put32(s, h);
    Put32(s, tile);
    for (size_t i = 0; i < floats; i++) {
        const float v = 1.0f + float(i);
        uint32_t bits;
        std::memcpy(&bits, &v, 4);
        Put32(s, bits);
    }
    return s;
}

/** The bytes of a grid file with float number i (counted over the four planes) replaced by v. */
std::string WithFloat(std::string bytes, size_t i, float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    std::string word;
    Put32(word, bits);
    return bytes.replace(20 + 4 * i, 4, word);
}

// The stream is a temporary, closed at the end of the statement, so the bytes are written out
// before a loader opens the file.
void WriteFile(const std::string &name, const std::string &bytes) { std::ofstream(name, std::ios::binary) << bytes; }

std::string ReadFile(const std::string &name) {
    std::ifstream in(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string Output(const std::string &cmd) {
    std::string out;
    if (FILE *p = popen(cmd.c_str(), "r")) {
        char buf[256];
        while (fgets(buf, sizeof buf, p)) {
            out += buf;
        }
        pclose(p);
    }
    return out;
}

bool HaveTool(const char *tool) {
    return std::system((std::string("command -v ") + tool + " >/dev/null").c_str()) == 0;
}

TEST(LshGrid, CreateCoversTheImageAndChecksTheTile) {
    Grid a;
    ASSERT_EQ(LSH_CreateMatrix(&a.g, 1920, 1080, 64), QOR_RES_OK);
    // One node more than the tiles needed to cover the side, a part tile counting as whole: 1920 /
    // 64 = 30 gives 31, and 1080 / 64 = 16.875 is rounded up to 17 and gives 18.
    EXPECT_EQ(a.g.ui16Width, 31);
    EXPECT_EQ(a.g.ui16Height, 18);
    EXPECT_EQ(a.at(3, 30, 17), 0.0f);
    EXPECT_EQ(LSH_CreateMatrix(&a.g, 64, 64, 64), QOR_RES_ALREADY);
    // a 640x480 window is 320x240 colour-filter cells
    Grid cells;
    ASSERT_EQ(LSH_CreateMatrix(&cells.g, 320, 240, 16), QOR_RES_OK);
    EXPECT_EQ(cells.g.ui16Width, 21);
    EXPECT_EQ(cells.g.ui16Height, 16);
    // 0 needs a test of its own in a power-of-two check, as the usual v & (v - 1) is zero for it
    // too. 48 is a multiple of 16 and still refused.
    for (uint16_t tile : {0, 3, 48}) {
        Grid bad;
        EXPECT_EQ(LSH_CreateMatrix(&bad.g, 1920, 1080, tile), QOR_RES_NOT_SUPPORTED) << tile;
        EXPECT_EQ(bad.g.apMatrix[0], nullptr);
    }
    Grid one;
    EXPECT_EQ(LSH_AllocateMatrix(&one.g, 2, 2, 1), QOR_RES_OK);
}

TEST(LshGrid, FillsReachTheirCornersAndCentre) {
    // The order is top left, top right, bottom left, bottom right, then centre.
    const float corners[5] = {1, 2, 3, 4, 0.5f};
    Grid two;
    ASSERT_EQ(LSH_AllocateMatrix(&two.g, 2, 2, 16), QOR_RES_OK);
    ASSERT_EQ(LSH_FillLinear(&two.g, 1, corners), QOR_RES_OK);
    EXPECT_EQ(two.at(1, 0, 0), 1.0f);
    EXPECT_EQ(two.at(1, 1, 0), 2.0f);
    EXPECT_EQ(two.at(1, 0, 1), 3.0f);
    EXPECT_EQ(two.at(1, 1, 1), 4.0f);
    Grid three;
    ASSERT_EQ(LSH_AllocateMatrix(&three.g, 3, 3, 16), QOR_RES_OK);
    ASSERT_EQ(LSH_FillLinear(&three.g, 0, corners), QOR_RES_OK);
    // The linear fill gives the middle the mean of the corners, (1 + 2 + 3 + 4) / 4 = 2.5, and not
    // the fifth value, 0.5.
    EXPECT_FLOAT_EQ(three.at(0, 1, 1), 2.5f);

    Grid bowl;
    // Odd sizes put a node exactly at the centre, x 2, y 3, where the fifth value must appear; the
    // neighbour at x 1 already has to be higher.
    ASSERT_EQ(LSH_AllocateMatrix(&bowl.g, 5, 7, 16), QOR_RES_OK);
    const float b[5] = {2.0f, 2.5f, 3.0f, 1.5f, 1.0f};
    ASSERT_EQ(LSH_FillBowl(&bowl.g, 2, b), QOR_RES_OK);
    EXPECT_FLOAT_EQ(bowl.at(2, 0, 0), 2.0f);
    EXPECT_FLOAT_EQ(bowl.at(2, 4, 0), 2.5f);
    EXPECT_FLOAT_EQ(bowl.at(2, 0, 6), 3.0f);
    EXPECT_FLOAT_EQ(bowl.at(2, 4, 6), 1.5f);
    EXPECT_FLOAT_EQ(bowl.at(2, 2, 3), 1.0f);
    EXPECT_GT(bowl.at(2, 1, 3), 1.0f);
}

TEST(LshGrid, FillsRefuseWhatTheyCannotFill) {
    const float corners[5] = {1, 1, 1, 1, 1};
    Grid wide;
    ASSERT_EQ(LSH_AllocateMatrix(&wide.g, 4, 1, 16), QOR_RES_OK); // one row: fy would be 0/0
    Grid ok;
    ASSERT_EQ(LSH_AllocateMatrix(&ok.g, 4, 4, 16), QOR_RES_OK);
    Grid none;
    struct Case {
        const char *what;
        LSH_GRID *grid;
        int plane;
    } cases[] = {
        {"bowl one row high", &wide.g, 0},
        {"plane index 4", &ok.g, 4},
        {"plane index -1", &ok.g, -1},
        {"no planes", &none.g, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(LSH_FillBowl(c.grid, c.plane, corners), QOR_RES_FAILED) << c.what;
        EXPECT_EQ(LSH_FillLinear(c.grid, c.plane, corners), QOR_RES_FAILED) << c.what;
    }
    EXPECT_EQ(wide.at(0, 1, 0), 0.0f);
}

TEST(LshGrid, BinaryFileRoundTripsBitExact) {
    Grid a;
    ASSERT_EQ(LSH_AllocateMatrix(&a.g, 5, 3, 32), QOR_RES_OK);
    for (int c = 0; c < 4; c++) {
        for (int i = 0; i < 15; i++) {
            // Values such as 1/3 have no exact binary form, so a rounding on the way through the
            // file would show in the memcmp below.
            a.g.apMatrix[c][i] = 1.0f / float(3 + i + 7 * c) + float(c);
        }
    }
    const std::string name = TestFile(".bin");
    ASSERT_EQ(LSH_Save_bin(&a.g, name.c_str()), QOR_RES_OK);
    const std::string bytes = ReadFile(name);
    ASSERT_EQ(bytes.size(), 20u + 5 * 3 * 16);
    EXPECT_EQ(bytes.substr(0, 4), std::string("LSH\0", 4));
    EXPECT_EQ(bytes.substr(0, 20), FileBytes("LSH", 1, 5, 3, 32, 0));

    Grid b;
    ASSERT_EQ(LSH_Load_bin(&b.g, name.c_str()), QOR_RES_OK);
    EXPECT_EQ(b.g.ui16Width, 5);
    EXPECT_EQ(b.g.ui16Height, 3);
    EXPECT_EQ(b.g.ui16TileSize, 32);
    for (int c = 0; c < 4; c++) {
        EXPECT_EQ(std::memcmp(a.g.apMatrix[c], b.g.apMatrix[c], 15 * sizeof(float)), 0) << c;
    }
    // loading into a grid that holds planes replaces them (the sanitizer sees any leak)
    ASSERT_EQ(LSH_Load_bin(&b.g, name.c_str()), QOR_RES_OK);
    EXPECT_EQ(b.at(3, 4, 2), a.at(3, 4, 2));
    std::remove(name.c_str());
}

// Every refusal also leaves, as the thread's failure cause, the reader's reason in words a user can act on: what
// reaches the user about a grid file that would not load is that reason, not a guess.
TEST(LshGrid, BadFilesAreRefusedBeforeAnythingIsAllocated) {
    const char lsh[4] = {'L', 'S', 'H', 0};
    const char lshX[4] = {'L', 'S', 'H', 'X'};
    const char bad[4] = {'L', 'S', 'X', 0};
    // A valid 4x2 file of 148 bytes: the header, then four planes of 8 floats, 32 bytes each,
    // holding 1 to 32. The cuts among the cases follow from it: 14 bytes end within the three
    // sizes, and 20 + 2 * 32 + 12 bytes end after three floats of plane 2.
    const std::string good = FileBytes(lsh, 1, 4, 2, 16, 4 * 8);
    // The cases cover the magic, the version, the sizes and the planes. The 65535x65535 header is
    // refused for its size, but the 1000x1000 one, whose size is allowed, for having 20 bytes
    // where plane 0 needs 4,000,000. With the fourth magic byte changed the file still loads, so
    // that byte does not count.
    struct Case {
        const char *what;
        std::string bytes;
        QOR_RESULT expected;
        const char *cause; // the failure cause the load leaves
    } cases[] = {
        {"empty file", "", QOR_RES_FAILED, "The file is empty"},
        {"three bytes", "LSH", QOR_RES_FAILED, "The file holds 3 bytes, too few for a grid file"},
        {"wrong magic", FileBytes(bad, 1, 4, 2, 16, 32), QOR_RES_NOT_SUPPORTED,
         "Wrong LSH file format - LSH couldn't be read"},
        {"version 2", FileBytes(lsh, 2, 4, 2, 16, 32), QOR_RES_NOT_SUPPORTED,
         "wrong LSH file format - version 2 found, version 1 supported"},
        {"no version", std::string(lsh, 4) + "\x01", QOR_RES_FAILED, "Failed to read LSH file format"},
        {"sizes cut short", good.substr(0, 14), QOR_RES_FAILED, "failed to read 3 int at the beginning of the file"},
        {"header only", good.substr(0, 20), QOR_RES_FAILED, "Failed to read channel 0 - read 0/32 Bytes"},
        {"fourth magic byte set", FileBytes(lshX, 1, 4, 2, 16, 32), QOR_RES_OK, ""},
        {"ends inside plane 2", good.substr(0, 20 + 2 * 32 + 12), QOR_RES_FAILED,
         "Failed to read channel 2 - read 12/32 Bytes"},
        {"one float short", good.substr(0, good.size() - 1), QOR_RES_FAILED, "Failed to read channel 3"},
        {"width 0", FileBytes(lsh, 1, 0, 2, 16, 32), QOR_RES_FAILED, "lsh grid size is 0 (w=0 h=2)"},
        {"65535x65535 on 40 bytes", FileBytes(lsh, 1, 65535, 65535, 16, 5), QOR_RES_NOT_SUPPORTED,
         "lsh grid size is too big (w=65535 h=65535)"},
        {"1000x1000 on 40 bytes", FileBytes(lsh, 1, 1000, 1000, 16, 5), QOR_RES_FAILED, "Failed to read channel 0"},
        {"tile 48", FileBytes(lsh, 1, 4, 2, 48, 32), QOR_RES_NOT_SUPPORTED,
         "LSH matrix tile size has to be a power of 2 (48 given)"},
        {"tile 0", FileBytes(lsh, 1, 4, 2, 0, 32), QOR_RES_NOT_SUPPORTED,
         "LSH matrix tile size has to be a power of 2 (0 given)"},
        {"NaN in plane 1", WithFloat(good, 8 + 5, std::nanf("")), QOR_RES_NOT_SUPPORTED,
         "LSH grid channel 1 holds a non-finite value at 1,1"},
        {"+infinity last", WithFloat(good, 31, HUGE_VALF), QOR_RES_NOT_SUPPORTED, "holds a non-finite value"},
        {"-infinity first", WithFloat(good, 0, -HUGE_VALF), QOR_RES_NOT_SUPPORTED, "holds a non-finite value"},
        {"largest finite values", WithFloat(WithFloat(good, 0, FLT_MAX), 1, -FLT_MAX), QOR_RES_OK, ""},
    };
    const std::string name = TestFile(".bin");
    for (const Case &c : cases) {
        WriteFile(name, c.bytes);
        Grid g;
        std::string err =
            norva_test::stderrOf([&] { EXPECT_EQ(LSH_Load_bin(&g.g, name.c_str()), c.expected) << c.what; });
        if (c.expected != QOR_RES_OK) {
            for (int p = 0; p < 4; p++) {
                EXPECT_EQ(g.g.apMatrix[p], nullptr) << c.what;
            }
            EXPECT_TRUE(norva_test::contains(LSH_FailureCause(), c.cause)) << c.what << ": " << LSH_FailureCause();
            // The log line ends in a newline, as the check for the wrong magic shows; the stored
            // cause must not.
            EXPECT_EQ(std::strchr(LSH_FailureCause(), '\n'), nullptr) << c.what << ": " << LSH_FailureCause();
            // Without the log line's end punctuation: a message builds its sentence around it.
            const std::string cause = LSH_FailureCause();
            EXPECT_TRUE(!cause.empty() && cause.back() != '!' && cause.back() != '.') << c.what << ": " << cause;
        } else {
            // Neither accepted case touches the last float, number 31 in the file, at plane 3, x
            // 3, y 1, so it still reads 32.
            EXPECT_EQ(g.at(3, 3, 1), 32.0f);
            EXPECT_STREQ(LSH_FailureCause(), "") << c.what << ": a load that succeeds leaves no cause";
        }
        if (std::string(c.what) == "wrong magic") {
            EXPECT_TRUE(norva_test::contains(err, "Wrong LSH file format - LSH couldn't be read\n")) << err;
        }
        if (std::string(c.what) == "version 2") {
            EXPECT_TRUE(norva_test::contains(err, "version 2 found, version 1 supported")) << err;
        }
        if (std::string(c.what) == "NaN in plane 1") {
            EXPECT_TRUE(norva_test::contains(err, "channel 1 holds a non-finite value at 1,1")) << err;
        }
    }
    // a file that does not open: the system's reason
    const struct {
        const char *path, *cause;
    } unopened[] = {{"no/such/dir/grid.bin", "No such file or directory"}, {".", "Is a directory"}};
    for (const auto &u : unopened) {
        // A directory must be reported like a path that is missing, though on Linux fopen can open
        // one for reading and only the read fails.
        Grid g;
        norva_test::stderrOf([&] { EXPECT_EQ(LSH_Load_bin(&g.g, u.path), QOR_RES_INVALID_PARAM) << u.path; });
        EXPECT_STREQ(LSH_FailureCause(), u.cause) << u.path;
    }
    // a failed load leaves a grid that held planes as it was
    Grid held;
    ASSERT_EQ(LSH_AllocateMatrix(&held.g, 3, 3, 8), QOR_RES_OK);
    held.g.apMatrix[0][4] = 7.0f;
    // 50 bytes are a full header and 30 of the 32 bytes of plane 0, so the file breaks off after
    // announcing a valid 4x2 size. The held grid must keep its width of 3 and its 7 at element 1 *
    // 3 + 1 = 4.
    WriteFile(name, good.substr(0, 50));
    norva_test::stderrOf([&] { EXPECT_EQ(LSH_Load_bin(&held.g, name.c_str()), QOR_RES_FAILED); });
    EXPECT_EQ(held.g.ui16Width, 3);
    EXPECT_EQ(held.at(0, 1, 1), 7.0f);
    norva_test::stderrOf([&] { EXPECT_EQ(LSH_Load_bin(&held.g, "no/such/dir/grid.bin"), QOR_RES_INVALID_PARAM); });
    std::remove(name.c_str());
}

/** A grid of the given sizes with its four planes zeroed, made here without the allocator's checks. */
struct RawGrid : Grid {
    RawGrid(uint16_t w, uint16_t h, uint16_t tile = 16) {
        g.ui16Width = w;
        g.ui16Height = h;
        g.ui16TileSize = tile;
        for (int c = 0; c < 4; c++) {
            // The extra element keeps the request above zero bytes for a grid like 0x3, where
            // calloc may return null and a saver could meet missing planes besides the bad size.
            // The inherited destructor releases the planes.
            g.apMatrix[c] = static_cast<LSH_FLOAT *>(std::calloc(size_t(w) * h + 1, sizeof(LSH_FLOAT)));
        }
    }
};

bool Exists(const std::string &name) { return std::ifstream(name).good(); }

// Runs each size and tile size through the allocator, the three savers and the loader, which must
// agree on the result and on the logged message. The largest side allowed is 32768, tried both as
// width and as height.
TEST(LshGrid, WhatTheReaderRefusesIsNeitherAllocatedNorWritten) {
    const char lsh[4] = {'L', 'S', 'H', 0};
    struct Case {
        uint16_t w, h, tile;
        QOR_RESULT expected;
        const char *message; /* of every refusal */
    } cases[] = {
        {32768, 1, 16, QOR_RES_OK, ""},
        {1, 32768, 16, QOR_RES_OK, ""},
        {32769, 1, 16, QOR_RES_NOT_SUPPORTED, "lsh grid size is too big (w=32769 h=1)!\n"},
        {40000, 1, 16, QOR_RES_NOT_SUPPORTED, "lsh grid size is too big (w=40000 h=1)!\n"},
        {1, 40000, 16, QOR_RES_NOT_SUPPORTED, "lsh grid size is too big (w=1 h=40000)!\n"},
        {65535, 2, 16, QOR_RES_NOT_SUPPORTED, "lsh grid size is too big (w=65535 h=2)!\n"},
        {0, 3, 16, QOR_RES_FAILED, "lsh grid size is 0 (w=0 h=3)!\n"},
        {4, 2, 48, QOR_RES_NOT_SUPPORTED, "LSH matrix tile size has to be a power of 2 (48 given)\n"},
    };
    typedef QOR_RESULT (*Saver)(const LSH_GRID *, const char *);
    const struct {
        const char *name;
        Saver save;
    } savers[] = {{"LSH_Save_bin", LSH_Save_bin}, {"LSH_Save_txt", LSH_Save_txt}, {"LSH_Save_pgm", LSH_Save_pgm}};
    const std::string name = TestFile(".out");
    for (const Case &c : cases) {
        const std::string what = std::to_string(c.w) + "x" + std::to_string(c.h) + " tile " + std::to_string(c.tile);
        const bool refused = c.expected != QOR_RES_OK;

        Grid allocated;
        std::string err = norva_test::stderrOf(
            [&] { EXPECT_EQ(LSH_AllocateMatrix(&allocated.g, c.w, c.h, c.tile), c.expected) << what; });
        EXPECT_EQ(allocated.g.apMatrix[0] == nullptr, refused) << what;
        EXPECT_TRUE(norva_test::contains(err, c.message)) << what << ": " << err;

        const RawGrid grid(c.w, c.h, c.tile);
        for (const auto &s : savers) {
            // Removed before each saver, so a file found afterwards comes from this call and not
            // the previous one.
            std::remove(name.c_str());
            err = norva_test::stderrOf([&] { EXPECT_EQ(s.save(&grid.g, name.c_str()), c.expected) << s.name << what; });
            EXPECT_EQ(Exists(name), !refused) << s.name << " " << what;
            EXPECT_TRUE(norva_test::contains(err, c.message)) << s.name << " " << what << ": " << err;
        }

        // All the floats the header promises are present, so in a refused case the size or the
        // tile is the one reason left.
        WriteFile(name, FileBytes(lsh, 1, c.w, c.h, c.tile, 4 * size_t(c.w) * c.h));
        Grid loaded;
        err = norva_test::stderrOf([&] { EXPECT_EQ(LSH_Load_bin(&loaded.g, name.c_str()), c.expected) << what; });
        EXPECT_TRUE(norva_test::contains(err, c.message)) << what << ": " << err;
    }
    // what the binary saver writes loads back at the largest size
    RawGrid largest(32768, 1);
    largest.g.apMatrix[3][32767] = 2.5f;
    ASSERT_EQ(LSH_Save_bin(&largest.g, name.c_str()), QOR_RES_OK);
    Grid back;
    ASSERT_EQ(LSH_Load_bin(&back.g, name.c_str()), QOR_RES_OK);
    EXPECT_EQ(back.g.ui16Width, 32768);
    EXPECT_EQ(back.at(3, 32767, 0), 2.5f);
    std::remove(name.c_str());
}

TEST(LshGrid, AGridWithANonFiniteGainIsNotWrittenAsAGridFile) {
    const std::string name = TestFile(".bin");
    for (float v : {std::nanf(""), HUGE_VALF, -HUGE_VALF}) {
        Grid a;
        ASSERT_EQ(LSH_AllocateMatrix(&a.g, 3, 2, 16), QOR_RES_OK);
        // Element 4 of a plane 3 wide is x 1, y 1, the position the message gives.
        a.g.apMatrix[2][4] = v;
        // The text dump at the end of the previous round uses the same name and would make the
        // Exists check fail.
        std::remove(name.c_str());
        const std::string err =
            norva_test::stderrOf([&] { EXPECT_EQ(LSH_Save_bin(&a.g, name.c_str()), QOR_RES_NOT_SUPPORTED) << v; });
        EXPECT_TRUE(norva_test::contains(err, "LSH grid channel 2 holds a non-finite value at 1,1\n")) << err;
        EXPECT_FALSE(Exists(name)) << v;
        // the dumps show such a grid as it is
        EXPECT_EQ(LSH_Save_txt(&a.g, name.c_str()), QOR_RES_OK) << v;
    }
    std::remove(name.c_str());
}

TEST(LshGrid, WriteFailuresAreReported) {
    Grid a;
    ASSERT_EQ(LSH_AllocateMatrix(&a.g, 4, 4, 16), QOR_RES_OK);
    norva_test::stderrOf([&] {
        // /dev/full accepts the open and fails writes for lack of space. With buffered output, a
        // file this small may meet that error only when it is flushed or closed, so checking the
        // write calls alone is not enough.
        EXPECT_NE(LSH_Save_bin(&a.g, "/dev/full"), QOR_RES_OK);
        EXPECT_NE(LSH_Save_txt(&a.g, "/dev/full"), QOR_RES_OK);
        EXPECT_NE(LSH_Save_pgm(&a.g, "/dev/full"), QOR_RES_OK);
        EXPECT_EQ(LSH_Save_bin(&a.g, "no/such/dir/grid.bin"), QOR_RES_INVALID_PARAM);
    });
}

TEST(LshGrid, GreyMapClampsExtremeAndNonFiniteValues) {
    // one plane of five values (the other planes 1.5); bounds over the finite values, at least 0 to 3
    const float inf = HUGE_VALF, nan = std::nanf("");
    // Levels run from the smallest to the largest finite value of all planes. Between -FLT_MAX and
    // FLT_MAX, the values 0, 1.5 and 3 all fall at 0.5 * 255 = 127.5, cut to 127; the difference
    // of those two bounds is itself too large for a float. Infinities go to the end of their sign,
    // 255 or 0, and NaN to 0.
    struct Case {
        const char *what;
        float values[5];
        int levels[5];
    } cases[] = {
        {"largest finite values", {-FLT_MAX, FLT_MAX, 0.0f, 1.5f, 3.0f}, {0, 255, 127, 127, 127}},
        {"smallest magnitudes", {FLT_TRUE_MIN, -FLT_TRUE_MIN, FLT_MIN, 0.0f, 3.0f}, {0, 0, 0, 0, 255}},
        {"non-finite values", {nan, inf, -inf, 0.0f, 3.0f}, {0, 255, 0, 0, 255}},
        {"nothing finite but the other planes", {nan, inf, -inf, inf, nan}, {0, 255, 0, 255, 0}},
    };
    const std::string name = TestFile(".pgm");
    for (const Case &c : cases) {
        Grid a;
        ASSERT_EQ(LSH_AllocateMatrix(&a.g, 5, 1, 16), QOR_RES_OK);
        for (int p = 0; p < 4; p++) {
            for (int i = 0; i < 5; i++) {
                a.g.apMatrix[p][i] = p == 2 ? c.values[i] : 1.5f;
            }
        }
        ASSERT_EQ(LSH_Save_pgm(&a.g, name.c_str()), QOR_RES_OK) << c.what;
        std::istringstream in(ReadFile(name));
        std::string magic;
        unsigned w = 0, h = 0, maxval = 0;
        in >> magic >> w >> h >> maxval;
        // -1 stays where the file has too few levels, and the range check at the end rejects it.
        std::vector<int> v(20, -1);
        for (int &x : v) {
            in >> x;
        }
        for (int i = 0; i < 5; i++) {
            // Planes 0 and 1 take the first ten levels, so plane 2 starts at 10.
            EXPECT_EQ(v[10 + i], c.levels[i]) << c.what << ", value " << i;
        }
        for (int x : v) {
            EXPECT_TRUE(x >= 0 && x <= 255) << c.what;
        }
    }
    std::remove(name.c_str());
}

TEST(LshGrid, TextDumpListsEveryPlane) {
    Grid a;
    ASSERT_EQ(LSH_AllocateMatrix(&a.g, 2, 1, 4), QOR_RES_OK);
    a.g.apMatrix[2][1] = 1.5f;
    const std::string name = TestFile(".txt");
    ASSERT_EQ(LSH_Save_txt(&a.g, name.c_str()), QOR_RES_OK);
    EXPECT_EQ(ReadFile(name), "LSH matrix 2x1, tile size 4, 4 channels\n"
                              "channel 0\n0.000000 0.000000 \n"
                              "channel 1\n0.000000 0.000000 \n"
                              "channel 2\n0.000000 1.500000 \n"
                              "channel 3\n0.000000 0.000000 \n");
    std::remove(name.c_str());
}

TEST(LshGrid, GreyMapStacksThePlanesAndScalesTheValues) {
    Grid a;
    ASSERT_EQ(LSH_AllocateMatrix(&a.g, 3, 2, 16), QOR_RES_OK);
    for (int c = 0; c < 4; c++) {
        for (int i = 0; i < 6; i++) {
            a.g.apMatrix[c][i] = 1.5f;
        }
    }
    a.g.apMatrix[0][0] = 1.0f;
    a.g.apMatrix[3][5] = 2.0f;
    const std::string name = TestFile(".pgm");
    ASSERT_EQ(LSH_Save_pgm(&a.g, name.c_str()), QOR_RES_OK);
    std::istringstream in(ReadFile(name));
    std::string magic;
    unsigned w = 0, h = 0, maxval = 0;
    in >> magic >> w >> h >> maxval;
    EXPECT_EQ(magic, "P2");
    EXPECT_EQ(w, 3u);
    EXPECT_EQ(h, 8u);
    EXPECT_EQ(maxval, 255u);
    std::vector<int> v(24);
    for (int &x : v) {
        in >> x;
    }
    EXPECT_EQ(v[0], 0);
    // The bounds are 1 and 2 here, so 1.5 gives 0.5 * 255 = 127.5, cut to 127.
    EXPECT_EQ(v[1], 127);
    EXPECT_EQ(v[23], 255);

    // values all 5: the smallest stays 3, so everything prints 255
    for (int c = 0; c < 4; c++) {
        for (int i = 0; i < 6; i++) {
            a.g.apMatrix[c][i] = 5.0f;
        }
    }
    // A smallest of 3 and a largest of 5 leave a range of 2; bounds both at 5 would leave zero to
    // divide by.
    ASSERT_EQ(LSH_Save_pgm(&a.g, name.c_str()), QOR_RES_OK);
    EXPECT_TRUE(norva_test::contains(ReadFile(name), "255 255 255 \n"));
    if (HaveTool("pamfile")) {
        EXPECT_TRUE(norva_test::contains(Output("pamfile " + name), "3 by 8  maxval 255")) << Output("pamfile " + name);
    }
    if (HaveTool("identify-im6.q16")) {
        EXPECT_EQ(Output("identify-im6.q16 -format '%w %h %z' " + name), "3 8 8");
    }
    // GTEST_SKIP returns from the test, so it stands after the checks that need no tool.
    if (!HaveTool("pamfile") || !HaveTool("identify-im6.q16")) {
        GTEST_SKIP() << "netpbm or imagemagick missing: the grey map was checked only here";
    }

    std::remove(name.c_str());
}

} // namespace
