// Saving what a capture context captured: one frame on request in each file kind, refusals, raw buffers without
// their padding, and the per-shot writers that "-no_write" keeps closed.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

#include "context_fixture.h"
#include "ispc/ModuleOUT.h"
#include "sim_image.h"
#include "support/hostile_files.h"

using namespace ISPC;
using norva_test::contains;
using norva_test::logOf;

namespace {

// A file that cannot be opened gives an empty string, not an error, so callers also compare the
// size or the content.
std::string readBytes(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// Tests for existence alone, not for read access, and follows symbolic links.
bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// The exit status of the shell decides: a missing program gives a non-zero status, so the caller
// can skip the part that needs it.
bool haveFfmpeg() { return std::system("ffmpeg -version >/dev/null 2>&1") == 0; }

/** Runs the test inside the temporary folder (the per-shot writers use bare file names). */
BufferFormat format(pxlFormat f, unsigned w, unsigned h) {
    BufferFormat b;
    b.format = f;
    b.width = w;
    b.height = h;
    return b;
}

// configured() takes one shot and keeps it in the member, because the saving calls read the shot's
// buffers directly. It is given back in TearDown(), so a test that stops at a failed assertion
// returns it too.
class ContextSave : public norva_test::ContextTest {
protected:
    void configured(pxlFormat f, unsigned w, unsigned h) {
        // The scene stays 320 × 240 whatever output size is requested, so a smaller output has
        // been scaled.
        defaultParams(320, 240);
        ASSERT_TRUE(preconfigureMain()) << log;
        ASSERT_TRUE(main->configureOutput(format(f, w, h), nullptr));
        ASSERT_EQ(main->pCamera->startCapture(), QOR_RES_OK);
        ASSERT_EQ(main->pCamera->enqueueShot(), QOR_RES_OK);
        ASSERT_EQ(main->pCamera->acquireShot(shot, true), QOR_RES_OK);
    }
    void TearDown() override {
        // Tests that never acquire the member shot leave pCIBuffer null, and some have no context
        // at all. The release has to come before the base class's TearDown(), while the camera
        // still exists.
        if (main && main->pCamera != nullptr && shot.pCIBuffer != nullptr)
            main->pCamera->releaseShot(shot);
        ContextTest::TearDown();
    }
    Shot shot;
};

TEST(SaveTypes, NamesBothWays) {
    const char *names[] = {"Bayer", "Bayer_TIFF", "Display", "RGB_EXT", "RGB_INS", "YUV", "Bytes"};
    // The order of the names is the order of the enumeration, from Bayer as 0 to Bytes as 6; a new
    // type has to be added at the same place in both.
    for (int i = 0; i < 7; i++) {
        Save::SaveType t = Save::None;
        EXPECT_TRUE(SaveTypeFromString(names[i], t)) << names[i];
        EXPECT_EQ(t, static_cast<Save::SaveType>(i));
        EXPECT_STREQ(SaveTypeString(t), names[i]);
    }
    // Names are matched whole and with their case: a lower-case name, an empty one, a trailing
    // space or an extra digit is refused.
    for (const char *wrong : {"bayer", "yuv", "", "YUV ", "Display2"}) {
        Save::SaveType t = Save::Bytes;
        EXPECT_FALSE(SaveTypeFromString(wrong, t)) << wrong;
        EXPECT_EQ(t, Save::Bytes) << "left unchanged";
    }
    // A type without a name gives a null pointer, so the result has to be checked before it is
    // printed.
    EXPECT_EQ(SaveTypeString(Save::None), nullptr);
    EXPECT_EQ(SaveTypeString(static_cast<Save::SaveType>(-1)), nullptr);
}

// The "YUV" file is the encoder's planes without their stride, and ffmpeg reads it as NV12.
TEST_F(ContextSave, YuvIsThePlanesWithoutStride) {
    configured(YUV_420_PL12_8, 320, 240);
    const std::string file = dir + "/frame.yuv";
    bool ok = false;
    const std::string e = logOf([&] { ok = main->saveImage(shot, file, Save::YUV); });
    ASSERT_TRUE(ok) << e;
    EXPECT_TRUE(contains(e, "Save type is YUV\n")) << e;
    std::string planes;
    // The expected file is built line by line: 240 luma lines and 120 chroma lines of 320 bytes,
    // in total 115200. A chroma line is as long as a luma line because it holds 160 pairs of Cb
    // and Cr.
    for (unsigned y = 0; y < 240; y++)
        planes.append(reinterpret_cast<const char *>(shot.YUV.firstData()) + size_t(y) * shot.YUV.stride, 320);
    for (unsigned y = 0; y < 120; y++)
        planes.append(reinterpret_cast<const char *>(shot.YUV.firstDataCbCr()) + size_t(y) * shot.YUV.strideCbCr, 320);
    const std::string written = readBytes(file);
    ASSERT_EQ(written.size(), planes.size());
    // Comparing inside EXPECT_TRUE keeps GoogleTest from printing both binary strings when they
    // differ.
    EXPECT_TRUE(written == planes);
    // The skip comes after the comparison of the bytes, so a machine without the program still
    // checks the file itself.
    if (!haveFfmpeg())
        GTEST_SKIP() << "ffmpeg is not installed";
    const std::string decoded = dir + "/decoded.yuv";
    // Input and output have the same format and size, so the decoded file must equal the planes
    // byte for byte.
    const std::string cmd = "ffmpeg -loglevel error -y -f rawvideo -pix_fmt nv12 -s 320x240 -i '" + file +
                            "' -f rawvideo -pix_fmt nv12 '" + decoded + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    EXPECT_TRUE(readBytes(decoded) == planes);
}

TEST_F(ContextSave, DisplayIsAnNrvAtTheOutputSize) {
    // 200 × 150 differs from the scene's 320 × 240, so the header shows that the output's size was
    // written and not the sensor's.
    configured(RGB_888_24, 200, 150);
    const std::string file = dir + "/frame.nrv";
    bool ok = false;
    const std::string e = logOf([&] { ok = main->saveImage(shot, file, Save::Display); });
    ASSERT_TRUE(ok) << e;
    EXPECT_TRUE(contains(e, "Image was saved into '" + file + "'\n")) << e;
    sSimImageIn in;
    SimImageIn_init(&in);
    ASSERT_EQ(SimImageIn_loadNRV(&in, file.c_str()), QOR_RES_OK);
    EXPECT_EQ(in.info.ui32Width, 200u);
    EXPECT_EQ(in.info.ui32Height, 150u);
    SimImageIn_close(&in);
}

TEST_F(ContextSave, EmptyBufferWritesNothing) {
    // A display format alone leaves the shot without encoder planes and without raw data, so both
    // saves below find nothing.
    configured(RGB_888_24, 320, 240);
    const std::string file = dir + "/frame.yuv";
    // Starting from true makes sure that the false comes from the call.
    bool ok = true;
    const std::string e = logOf([&] { ok = main->saveImage(shot, file, Save::YUV); });
    EXPECT_FALSE(ok);
    EXPECT_TRUE(contains(e, "Buffer for YUV is empty\n")) << e;
    // The buffer is checked before the file is opened, so a refused save does not leave an empty
    // file.
    EXPECT_FALSE(exists(file));
    const std::string e2 = logOf([&] { ok = main->saveImage(shot, file, Save::Bayer); });
    EXPECT_FALSE(ok);
    EXPECT_TRUE(contains(e2, "Buffer for Bayer is empty\n")) << e2;
}

TEST_F(ContextSave, UnwritablePathFails) {
    configured(YUV_420_PL12_8, 320, 240);
    const std::string file = dir + "/no/such/folder/frame.yuv";
    bool ok = true;
    const std::string e = logOf([&] { ok = main->saveImage(shot, file, Save::YUV); });
    EXPECT_FALSE(ok);
    EXPECT_TRUE(contains(e, "Failed to save image to '" + file + "'\n")) << e;
}

// A 100-pixel-wide 10-bit Bayer line packs 3 samples in 4 bytes: 136 bytes are written per line, named "_str136".
TEST_F(ContextSave, RawBayerLinesLoseTheirPadding) {
    defaultParams(320, 240);
    ASSERT_TRUE(preconfigureMain()) << log;
    param->bSaveRaw[0] = true;
    // Four lines of 256 bytes, each counting from 0 to 255. Bytes 136 to 255 of a line are the
    // padding, so if they were written they would show up as wrong values.
    std::vector<uint8_t> data(256 * 4);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<uint8_t>(i);
    // The shot is put together by hand with the raw buffer alone; no capture runs. Packed in
    // threes, 100 samples need 34 groups, and 34 × 4 = 136 bytes.
    Shot raw;
    raw.BAYER.width = 100;
    raw.BAYER.height = 4;
    raw.BAYER.stride = 256;
    raw.BAYER.pxlFormat = BAYER_RGGB_10;
    raw.BAYER.data = data.data();
    // saveRaw() makes up a file name without a folder, so the test moves into the temporary one
    // first.
    norva_test::ScopedChdir inside(dir);
    const std::string e = logOf([&] { main->saveRaw(raw); });
    std::string found;
    // One number in the name may be 0, 1 or 2, and each is tried until a file turns up.
    for (const char *name :
         {"dataExtraction0_0_100x4_str136_", "dataExtraction0_1_100x4_str136_", "dataExtraction0_2_100x4_str136_"}) {
        // The end of the name is not known beforehand, so the shell expands the pattern.
        const std::string cmd = "ls " + std::string(name) + "* 2>/dev/null";
        FILE *p = popen(cmd.c_str(), "r");
        char buf[256] = {};
        if (p != nullptr && std::fgets(buf, sizeof(buf), p) != nullptr)
            found = buf;
        if (p != nullptr)
            pclose(p);
        if (!found.empty())
            break;
    }
    ASSERT_FALSE(found.empty()) << e;
    // fgets() keeps the line end, which would otherwise become part of the file name.
    found.erase(found.find_last_not_of("\n") + 1);
    EXPECT_EQ(found.substr(found.size() - 5), ".rggb");
    const std::string bytes = readBytes(found);
    ASSERT_EQ(bytes.size(), 4u * 136u);
    for (unsigned line = 0; line < 4; line++)
        EXPECT_EQ(bytes.substr(line * 136, 136),
                  std::string(reinterpret_cast<const char *>(data.data()) + line * 256, 136));
}

TEST(SaveRawBuffer, LineBytesMustFitTheStride) {
    std::vector<uint8_t> data(64 * 2, 7);
    Buffer b = {};
    b.width = 10;
    b.height = 2;
    b.stride = 64;
    b.data = data.data();
    // The two values lie just outside the accepted range of 1 to 64: nothing to write, and one
    // byte more than a line has.
    for (unsigned lineBytes : {0u, 65u}) {
        const std::string e = norva_test::stderrOf([&] { EXPECT_EQ(saveRawBuffer(b, lineBytes, "/tmp/unused"), 1); });
        EXPECT_TRUE(contains(e, "is bigger than the buffer's stride (64) or is 0\n")) << e;
    }
    // A line as long as the stride is accepted, so the failure here comes from the missing folder.
    EXPECT_EQ(saveRawBuffer(b, 64, "/nonexistent-dir/file"), 1);
}

// A raw buffer and an image on request that meet a full disk (a file-size limit below their data, or /dev/full)
// are reported and leave no partial file, also when written through a symbolic link.
TEST_F(ContextSave, SavesOnAFullDiskLeaveNoPartialFile) {
    configured(YUV_420_PL12_8, 320, 240);
    // The two functions report success in opposite ways, 0 for the raw buffer and true for the
    // image; the wrappers turn both into true.
    const struct {
        const char *what;
        std::function<bool(const char *)> save;
    } savers[] = {
        {"raw buffer", [&](const char *path) { return saveRawBuffer(shot.YUV, 320, path) == 0; }},
        {"image on request", [&](const char *path) { return main->saveImage(shot, path, Save::YUV); }},
    };
    // An empty string means that no fault was found; otherwise the text says which case went
    // wrong. The limit of 1000 bytes lies far below the 115200 of a frame.
    for (const auto &s : savers)
        EXPECT_EQ(norva_test::FullDiskFaults(dir + "/written", 1000, s.save), "") << s.what;
}

// With "-no_write" no per-shot writer is opened; without it the encoder's writer exists from configuration on.
TEST_F(ContextSave, PerShotWritersOnlyWithoutNoWrite) {
    useScene(320, 240);
    // The setup file names the encoder format, so configure() sets the output up by itself and the
    // test makes no request of its own.
    setupFiles(0, writeFile("setup.txt", "OUT_ENC NV12\n"));
    norva_test::ScopedChdir inside(dir);
    main.reset(new TestContext());
    bool ok = false;
    log = logOf([&] { ok = main->configure(*param, 0, nullptr, nullptr); });
    ASSERT_TRUE(ok) << log;
    EXPECT_EQ(main->pEncoderSave, nullptr);
    EXPECT_EQ(main->pDisplaySave, nullptr);
    EXPECT_EQ(main->pStatsSave, nullptr);

    // The first context goes before the parameters change, and the second one reads them afresh.
    main.reset();
    param->bNoWrite = false;
    param->bSaveStats[0] = true;
    main.reset(new TestContext());
    log = logOf([&] { ok = main->configure(*param, 0, nullptr, nullptr); });
    ASSERT_TRUE(ok) << log;
    ASSERT_NE(main->pEncoderSave, nullptr);
    EXPECT_TRUE(main->pEncoderSave->isOpened());
    ASSERT_NE(main->pStatsSave, nullptr);
    // A writer's file takes its name when it is closed whole: none before.
    EXPECT_FALSE(exists(dir + "/ctx_0_stats.dat"));
    Camera &c = *main->pCamera;
    ASSERT_EQ(c.startCapture(), QOR_RES_OK);
    ASSERT_EQ(c.enqueueShot(), QOR_RES_OK);
    Shot s;
    ASSERT_EQ(c.acquireShot(s, true), QOR_RES_OK);
    // The writers get their data here. The shot has to be held meanwhile, so it is released
    // afterwards.
    log = logOf([&] { main->handleShot(s, c); });
    EXPECT_FALSE(contains(log, "failed to save")) << log;
    EXPECT_EQ(c.releaseShot(s), QOR_RES_OK);
    // The name is fetched before the context goes, because the writer that knows it is destroyed
    // with it. The reference c is not to be used after that either.
    const std::string encoderFile = dir + "/" + main->pEncoderSave->getFilename();
    main.reset(); // closes the writers
    // One NV12 frame without padding: 76800 × 3 / 2 = 115200 bytes.
    EXPECT_EQ(readBytes(encoderFile).size(), 320u * 240u * 3u / 2u);
    EXPECT_TRUE(exists(dir + "/ctx_0_stats.dat"));
}

} // namespace
