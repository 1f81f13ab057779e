/* NRV container: the worked examples (header, metadata order, line and frame sizes, frame counting,
 * subsampling codes) and the reader/writer paths that the oracle round trips do not reach. */
#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdio>
#include <string>

#include "image_nrv.h"
#include "nrv_test_helpers.h"
#include "sim_image.h"

namespace {

// Turns a null result into readable text, so that messages are compared as strings and not as
// pointers.
std::string NrvStr(const char *s) { return s ? s : "(success)"; }

/* One segment made by hand: a 64-byte header, the metadata text and `pixels` zero bytes. */
std::string Segment(const std::string &meta, size_t pixels) {
    // The header text is exactly 64 characters: 5 for the first line, 3 for the entry count, four
    // 13-digit numbers, three spaces and a newline. The extra byte takes the terminating zero,
    // which is not copied. Offsets count from the start of the segment, so segments can be joined
    // without changing their headers.
    char hdr[65];
    std::snprintf(hdr, sizeof(hdr), "NRV1\n04 %013d %013zu %013zu %013zu\n", 64, meta.size(), 64 + meta.size(), pixels);
    return std::string(hdr, 64) + meta + std::string(pixels, '\0');
}

// Writes the string byte for byte, including the zero bytes of a pixel section.
void WriteText(const std::string &path, const std::string &bytes) {
    nrvtest::WriteBytes(path, std::vector<unsigned char>(bytes.begin(), bytes.end()));
}

// Pins the complete output of the capture writer: 64 bytes of header, 265 of metadata and 16 of
// pixels. A change in item order or number formatting breaks this test.
TEST(Nrv, CaptureWriterFileOfA4x2RggbImageIsExactly345Bytes) {
    const std::string dir = nrvtest::TempDir("nrv_345");
    const std::string path = dir + "/rggb.nrv";
    sSimImageOut out;
    ASSERT_EQ(SimImageOut_init(&out), 0);
    out.info.ui8BitDepth = 10;
    out.info.ui32Width = 4;
    out.info.ui32Height = 2;
    out.info.eColourModel = SimImage_RGGB;
    ASSERT_EQ(SimImageOut_create(&out), 0);
    ASSERT_EQ(SimImageOut_open(&out, path.c_str()), 0);
    // Values go in cell by cell, not line by line: 1 2 3 4 are R, G1, G2 and B of the first 2x2
    // cell, 5 6 7 8 those of the second. Each plane of the file therefore holds a pair such as 1,
    // 5.
    const QOR_UINT16 cells[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(SimImageOut_addFrame(&out, cells, sizeof(cells)), 0);
    ASSERT_EQ(SimImageOut_write(&out), 0);
    ASSERT_EQ(SimImageOut_close(&out), 0);
    ASSERT_EQ(SimImageOut_clean(&out), 0);

    const std::vector<unsigned char> bytes = nrvtest::ReadBytes(path);
    ASSERT_EQ(bytes.size(), 345u);
    // Header and metadata text end at byte 64 + 265 = 329, where the pixels begin.
    const std::string text(bytes.begin(), bytes.begin() + 329);
    EXPECT_EQ(text,
              "NRV1\n04 0000000000064 0000000000265 0000000000329 0000000000016\n"
              "WIDTH=4\nHEIGHT=2\nCOLOUR_FORMAT=RGGB\nSUBSAMPLING_HOR=2 2 2 2\nSUBSAMPLING_VER=2 2 2 2\n"
              "PHASE_OFFSET_HOR=0 1 0 1\nPHASE_OFFSET_VER=0 0 1 1\nBITDEPTH=10 10 10 10\nSIGNED=0 0 0 0\n"
              "PLANE_FORMAT=1 1 1 1\nPIXEL_FORMAT=unpackedR\nSENSOR_EXPOSURE_TIME=0\nSENSOR_GAIN=0\nFRAME_SIZE=16\n");
    /* Planes R, G1, G2, B of two cells each, 16-bit little-endian. */
    const unsigned char pixels[16] = {1, 0, 5, 0, 2, 0, 6, 0, 3, 0, 7, 0, 4, 0, 8, 0};
    EXPECT_EQ(std::vector<unsigned char>(bytes.begin() + 329, bytes.end()),
              std::vector<unsigned char>(pixels, pixels + 16));
}

// An image layout and the sizes in bytes it must produce: line0 for a line of the first plane,
// frame for all planes together. planes lists the channels per plane and ends at the first zero.
struct LineRow {
    const char *what;
    int width;
    CM_xxx model;
    SUBS_xxx subs;
    QOR_INT8 depth;
    PACKM_xxx packing;
    int group;
    QOR_INT8 planes[4];
    int align;
    long long line0;
    long long frame;
};
// Group packing rounds up twice. Three 10-bit samples fill 30 bits and take 4 bytes, so 1920
// samples need 640 groups or 2560 bytes, and one sample more costs a whole group. In the RGB row,
// 3 x 3 = 9 samples of 5 bits make five groups of two, each in 2 bytes, hence 10. The 4:2:0 row
// adds two luma lines of 6 bytes and one chroma line of 3 x 2 samples.
const LineRow kLines[] = {
    {"10-bit group 3, 1920", 1920, CM_GRAY, SUBS_UNDEF, 10, PACKM_GROUPPACK, 3, {1}, 0, 2560, 2560 * 2},
    {"10-bit group 3, 1921", 1921, CM_GRAY, SUBS_UNDEF, 10, PACKM_GROUPPACK, 3, {1}, 0, 2564, 2564 * 2},
    {"1080p RGGB 10-bit", 1920, CM_RGGB, SUBS_RGGB, 10, PACKM_UNPACKEDR, 0, {1, 1, 1, 1}, 0, 1920, 4LL * 540 * 1920},
    {"8-bit aligned to 16", 10, CM_GRAY, SUBS_UNDEF, 8, PACKM_UNPACKEDL, 0, {1}, 16, 16, 32},
    {"24-bit in 4 bytes", 3, CM_GRAY, SUBS_UNDEF, 24, PACKM_UNPACKEDR, 0, {1}, 0, 12, 24},
    {"RGB interleaved 12-bit", 5, CM_RGB, SUBS_UNDEF, 12, PACKM_UNPACKEDR, 0, {3}, 0, 30, 60},
    {"RGB group 2 over 3 channels", 3, CM_RGB, SUBS_UNDEF, 5, PACKM_GROUPPACK, 2, {3}, 0, 10, 20},
    {"YUV 4:2:0 semi-planar", 6, CM_YUV, SUBS_420, 8, PACKM_UNPACKEDR, 0, {1, 2}, 0, 6, 6 * 2 + 6 * 1},
};

TEST(Nrv, LineAndFrameSizes) {
    for (const auto &r : kLines) {
        SCOPED_TRACE(r.what);
        CImageBase im;
        const QOR_INT8 d[4] = {r.depth, r.depth, r.depth, r.depth};
        // The Bayer row uses 1080 lines, which gives planes of 540; the others use two lines, so
        // the frame sizes in the table can be checked by hand.
        ASSERT_TRUE(im.CreateNewImage(r.width, r.model == CM_RGGB ? 1080 : 2, r.model, r.subs, d, nullptr));
        NRVSAVEFORMAT fmt;
        // Takes the defaults for this image first; the table values then replace packing, group
        // size, planes and alignment. The order cannot be swapped, or the defaults would win.
        CImageNrv::GetSaveFormat(&fmt, &im);
        fmt.pixelFormat = r.packing;
        for (int p = 0; p < 4; ++p) {
            fmt.pixelFormatParam[p] = r.group;
            fmt.planeFormat[p] = r.planes[p];
        }
        fmt.lineAlign = r.align;
        CImageNrv nrv;
        EXPECT_EQ(nrv.GetLineSize(0, &fmt), r.line0);
        EXPECT_EQ(nrv.GetFrameSize(&fmt), r.frame);
        EXPECT_TRUE(nrv.CheckValidMetaPlaneFormat(&fmt));
    }
}

// frames is the expected count, with -1 for a file whose header must be refused.
struct FrameCountRow {
    const char *frameSize; /* null: no "FRAME_SIZE" item */
    size_t pixels;
    int frames;
};
// A listed size wins over the computed one: the image needs 8 bytes, yet "1000" steps through the
// section in thousands, so 3500 bytes give three frames and leave 500 over. With "100 200" the
// section of 700 bytes holds 100 + 200 + 200 + 200.
const FrameCountRow kFrameCounts[] = {
    {"1000", 3500, 3},
    {"1000", 999, -1},    /* the listed frame does not fit the pixel section: refused */
    {"100 200", 700, 4},  /* two listed, then frames of the last listed size */
    {nullptr, 3000, 375}, /* 8 bytes per computed frame (4x2 grey 8-bit) */
};

TEST(Nrv, FramesAreCountedFromFrameSizeWithinThePixelSection) {
    const std::string dir = nrvtest::TempDir("nrv_frames");
    for (const auto &r : kFrameCounts) {
        SCOPED_TRACE(r.frameSize ? r.frameSize : "none");
        std::string meta = "WIDTH=4\nHEIGHT=2\nCOLOUR_FORMAT=Grayscale\n";
        if (r.frameSize)
            meta += std::string("FRAME_SIZE=") + r.frameSize + "\n";
        const std::string path = dir + "/f.nrv";
        WriteText(path, Segment(meta, r.pixels));
        CImageNrv im;
        const char *msg = im.LoadFileHeader(path.c_str(), nullptr);
        if (r.frames < 0) {
            EXPECT_EQ(NrvStr(msg), "Invalid image data offset and/or size");
            continue;
        }
        ASSERT_EQ(msg, nullptr) << msg;
        EXPECT_EQ(im.GetNFrames(), r.frames);
        QOR_INT64 size = 0;
        // The last counted frame has a position in the file, and the one after it is answered with
        // -1. Checking both sides catches a count that is off by one.
        EXPECT_GT(im.GetFrameFilePos(r.frames - 1, &size), 0);
        EXPECT_EQ(im.GetFrameFilePos(r.frames, &size), -1);
        EXPECT_EQ(im.LoadFileData(r.frames - 1), nullptr);
    }
}

// The metadata strings of a file and the sampling they must be recognised as. A null string leaves
// the item out, which is not the same as giving a default value.
struct SubsRow {
    const char *model, *hor, *ver, *phaseHor, *phaseVer, *old;
    SUBS_xxx expected;
};
// Chroma positions decide along with the factors: for 4:2:0 a horizontal offset of 0.25 is
// accepted and 0.75 is not. A single "2" stands for all four channels. For Bayer, the first
// offsets locate R, so 1 across and 1 down means BGGR. The older single item is matched with its
// case, so "grbg" is unknown.
const SubsRow kSubs[] = {
    {"YUV", "1 2 2", "1 2 2", nullptr, "0 0.5 0.5", nullptr, SUBS_420},
    {"YUV", "1 2 2", "1 2 2", "0 0.75 0.75", "0 0.5 0.5", nullptr, SUBS_UNDEF},
    {"YUV", "1 2 2", "1 2 2", "0 0.25 0.25", "0 0.5 0.5", nullptr, SUBS_420},
    {"YUV", "1 2 2", "1 2 2", "0 0.5 0.5", nullptr, nullptr, SUBS_UNDEF},
    {"YUV", "1 2 2", "1 1 1", "0 0.5 0.5", nullptr, nullptr, SUBS_422},
    {"YUV", "1", "1", nullptr, nullptr, nullptr, SUBS_444},
    {"YUVA", "1 2 2 1", "1 2 2 1", nullptr, nullptr, nullptr, SUBS_UNDEF},
    {"RGGB", "2", "2", "1 0 1 0", "1 1 0 0", nullptr, SUBS_BGGR},
    {"RGGB", "2", "2", "0 1 0 1", "1 1 0 0", nullptr, SUBS_GBRG},
    {"RGGB", "2 2 2 1", "2", "0 1 0 1", "0 0 1 1", nullptr, SUBS_UNDEF},
    {"RGGB", nullptr, nullptr, nullptr, nullptr, "GRBG", SUBS_GRBG},
    {"RGGB", nullptr, nullptr, nullptr, nullptr, "grbg", SUBS_UNDEF},
    {"YUV", nullptr, nullptr, nullptr, nullptr, "422", SUBS_422},
};

TEST(Nrv, SubsamplingDetectionCodes) {
    for (const auto &r : kSubs) {
        CImageBase im;
        im.colorModel = std::string(r.model) == "YUV" ? CM_YUV : (std::string(r.model) == "YUVA" ? CM_YUVA : CM_RGGB);
        // New for each row, so items of an earlier row cannot leak into one that leaves them out.
        CMetaData md;
        if (r.hor)
            md.UpdateStr("SUBSAMPLING_HOR", r.hor, IFEX_REPLACE);
        if (r.ver)
            md.UpdateStr("SUBSAMPLING_VER", r.ver, IFEX_REPLACE);
        if (r.phaseHor)
            md.UpdateStr("PHASE_OFFSET_HOR", r.phaseHor, IFEX_REPLACE);
        if (r.phaseVer)
            md.UpdateStr("PHASE_OFFSET_VER", r.phaseVer, IFEX_REPLACE);
        if (r.old)
            md.UpdateStr("SUBSAMPLING", r.old, IFEX_REPLACE);
        EXPECT_EQ(CImageNrv::DetectNrvSubsampling(&im, &md), r.expected)
            << r.model << " " << (r.hor ? r.hor : "") << " / " << (r.phaseHor ? r.phaseHor : "")
            << (r.phaseVer ? r.phaseVer : "") << (r.old ? r.old : "");
    }
    // Missing arguments give the undefined sampling and no crash.
    EXPECT_EQ(CImageNrv::DetectNrvSubsampling(nullptr, nullptr), SUBS_UNDEF);
}

/* Saves `im` with the format given and loads it back into `back`. */
void SaveAndLoad(CImageBase &im, NRVSAVEFORMAT *fmt, const std::string &path, CImageNrv &back) {
    CImageNrv saver;
    NRVSAVEFORMAT own;
    if (!fmt) {
        CImageNrv::GetSaveFormat(&own, &im);
        fmt = &own;
    }
    fmt->pImData = &im;
    ASSERT_EQ(NrvStr(saver.SaveSingleFrameImage(path.c_str(), fmt)), "(success)");
    ASSERT_EQ(NrvStr(back.LoadFileHeader(path.c_str(), nullptr)), "(success)");
    ASSERT_EQ(NrvStr(back.LoadFileData(0)), "(success)");
}

// The order is stored as phase offsets: in GBRG, R sits at column 0 of row 1, so the lists begin
// with 0 across and 1 down. A swap of the two lists would load as another order.
TEST(Nrv, BayerOrderSurvivesSaveAndLoad) {
    const std::string dir = nrvtest::TempDir("nrv_gbrg");
    CImageBase im;
    const QOR_INT8 d[4] = {12, 12, 12, 12};
    ASSERT_TRUE(im.CreateNewImage(6, 4, CM_RGGB, SUBS_GBRG, d, nullptr));
    CImageNrv back;
    SaveAndLoad(im, nullptr, dir + "/gbrg.nrv", back);
    EXPECT_EQ(back.subsMode, SUBS_GBRG);
    EXPECT_STREQ(back.pCurrSeg->meta.GetMetaStr("PHASE_OFFSET_HOR", nullptr), "0 1 0 1");
    EXPECT_STREQ(back.pCurrSeg->meta.GetMetaStr("PHASE_OFFSET_VER", nullptr), "1 1 0 0");
    // Planes of a Bayer image are half as wide as the image: 6 / 2 = 3.
    EXPECT_EQ(back.chnl[3].chnlWidth, 3);
}

// 16777215 is 2^24 - 1, with all 24 bits set. A reader that extended the top bit as a sign would
// return -1.
TEST(Nrv, UnsignedTopBitSurvivesUnpackedL) {
    const std::string dir = nrvtest::TempDir("nrv_24bit");
    CImageBase im;
    const QOR_INT8 d[1] = {24};
    // One value per channel, with which the new image is filled; the check below reads it from the
    // last pixel.
    const PIXEL v[1] = {16777215};
    ASSERT_TRUE(im.CreateNewImage(3, 1, CM_GRAY, SUBS_UNDEF, d, v));
    NRVSAVEFORMAT fmt;
    CImageNrv::GetSaveFormat(&fmt, &im);
    fmt.pixelFormat = PACKM_UNPACKEDL;
    CImageNrv back;
    SaveAndLoad(im, &fmt, dir + "/l24.nrv", back);
    EXPECT_EQ(back.chnl[0].data[2], 16777215);
    EXPECT_FALSE(back.chnl[0].isSigned);
}

TEST(Nrv, SingleValuesExtendToEveryChannelOrPlane) {
    const std::string dir = nrvtest::TempDir("nrv_extend");
    const std::string path = dir + "/e.nrv";
    // Four planes of one 10-bit sample in 2 bytes make the 8 bytes of the frame. BITDEPTH has a
    // single number and must reach all four channels.
    WriteText(path, Segment("WIDTH=2\nHEIGHT=2\nCOLOUR_FORMAT=RGGB\nBITDEPTH=10\nFRAME_SIZE=8\n", 8));
    CImageNrv im;
    ASSERT_EQ(im.LoadFileHeader(path.c_str(), nullptr), nullptr);
    for (int c = 0; c < 4; ++c)
        EXPECT_EQ(im.chnl[c].bitDepth, 10);
    EXPECT_EQ(im.subsMode, SUBS_RGGB) << "an RGGB file without subsampling items is RGGB";

    // One plane with three interleaved channels: 2 pixels x 3 channels x 1 byte = 6 bytes per
    // line, which is also the whole frame. The colour name is matched in lower case too. The same
    // object is loaded again, so the Bayer description from above must be replaced.
    WriteText(path, Segment("WIDTH=2\nHEIGHT=1\nCOLOUR_FORMAT=rgb\nPLANE_FORMAT=3\n", 6));
    ASSERT_EQ(im.LoadFileHeader(path.c_str(), nullptr), nullptr);
    EXPECT_EQ(im.GetNFilePlanes(nullptr), 1u);
    EXPECT_EQ(im.GetLineSize(0, nullptr), 6);
    EXPECT_EQ(im.GetNFrames(), 1);
}

TEST(Nrv, TwoSegmentsCountFramesOnAndApplyTheirOwnDescription) {
    const std::string dir = nrvtest::TempDir("nrv_two");
    const std::string path = dir + "/two.nrv";
    /* A Bayer segment then an RGB one: the RGB planes are full size whatever the first segment's order. */
    const std::string bayerMeta = "WIDTH=4\nHEIGHT=2\nCOLOUR_FORMAT=RGGB\nSUBSAMPLING_HOR=2\nSUBSAMPLING_VER=2\n"
                                  "PHASE_OFFSET_HOR=1 0 1 0\nPHASE_OFFSET_VER=1 1 0 0\nFRAME_SIZE=8\n";
    const std::string rgbMeta = "WIDTH=3\nHEIGHT=1\nCOLOUR_FORMAT=RGB\nFRAME_SIZE=9\n";
    // Frame 0 lies in the first segment and frames 1 and 2 in the second, as 18 / 9 = 2.
    WriteText(path, Segment(bayerMeta, 8) + Segment(rgbMeta, 18));
    CImageNrv im;
    ASSERT_EQ(im.LoadFileHeader(path.c_str(), nullptr), nullptr);
    EXPECT_EQ(im.GetNSegments(), 2);
    EXPECT_EQ(im.GetNFrames(), 3);
    EXPECT_EQ(im.GetProperty(PROPERTY_IS_VIDEO), 1);
    EXPECT_EQ(im.GetProperty(PROPERTY_SUPPORT_VIDEO), 1);
    QOR_INT32 first = -1;
    // Gives the number of frames in segment 1 and, through the pointer, the index of its first
    // frame in the whole file. A segment that does not exist has 0 frames.
    EXPECT_EQ(im.GetNFrames(1, &first), 2);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(im.GetNFrames(2, &first), 0);
    QOR_INT32 within = -1;
    // Maps a file-wide frame index back to its segment and to the position inside it: frame 2 is
    // number 1 of segment 1.
    EXPECT_EQ(im.GetSegmentIndex(2, &within, nullptr), 1);
    EXPECT_EQ(within, 1);
    // After the header is loaded the image describes the first segment. Loading a frame of another
    // segment switches colour model, sampling and plane sizes, and loading frame 0 switches them
    // back.
    EXPECT_EQ(im.subsMode, SUBS_BGGR);
    ASSERT_EQ(im.LoadFileData(2), nullptr);
    EXPECT_EQ(im.colorModel, CM_RGB);
    EXPECT_EQ(im.subsMode, SUBS_UNDEF);
    EXPECT_EQ(im.chnl[0].chnlWidth, 3);
    EXPECT_EQ(im.GetMetaForFrame(3), nullptr);
    // Skips the whole first segment, the header and metadata of the second, and one frame of 9
    // bytes.
    EXPECT_EQ(im.GetFrameFilePos(2, nullptr), QOR_INT64(64 + bayerMeta.size() + 8 + 64 + rgbMeta.size() + 9));
    ASSERT_EQ(im.LoadFileData(0), nullptr);
    EXPECT_EQ(im.colorModel, CM_RGGB);
}

TEST(Nrv, AFileOfManySegmentsLoadsEverySegment) {
    const std::string dir = nrvtest::TempDir("nrv_many_segments");
    const std::string path = dir + "/many.nrv";
    // The smallest RGB frame, 3 bytes. Its offsets are relative to its own header, so the same
    // text can be repeated unchanged.
    const std::string one = Segment("WIDTH=1\nHEIGHT=1\nCOLOUR_FORMAT=RGB\n", 3);
    std::string bytes;
    const int count = 40000;
    bytes.reserve(one.size() * count);
    for (int i = 0; i < count; ++i)
        bytes += one;
    WriteText(path, bytes);
    CImageNrv im;
    ASSERT_EQ(im.LoadFileHeader(path.c_str(), nullptr), nullptr);
    EXPECT_EQ(im.GetNFrames(), count);
    unsigned segments = 0, frames = 0;
    // Counts segments from the path alone, independently of the image loaded above.
    EXPECT_EQ(SimImageIn_checkMultiSegment(path.c_str(), &segments, &frames), 0);
    EXPECT_EQ(segments, unsigned(count));
}

TEST(Nrv, ARefusedSegmentLeavesTheImageConsistent) {
    /* A second segment with a 40-bit depth: reading its frame fails, and keeps failing cleanly. */
    const std::string dir = nrvtest::TempDir("nrv_refused_segment");
    const std::string path = dir + "/r.nrv";
    // The header loads although the second segment is bad, because its bit depth is not judged
    // until a frame of that segment is asked for.
    WriteText(path, Segment("WIDTH=2\nHEIGHT=1\nCOLOUR_FORMAT=Grayscale\nFRAME_SIZE=2\n", 2) +
                        Segment("WIDTH=2\nHEIGHT=1\nCOLOUR_FORMAT=YUVA\nBITDEPTH=40\nFRAME_SIZE=8\n", 8));
    CImageNrv im;
    ASSERT_EQ(im.LoadFileHeader(path.c_str(), nullptr), nullptr);
    // The second attempt must give the same message, which shows that the first refusal left no
    // half-applied segment behind. Frame 0 then has to load as usual.
    for (int attempt = 0; attempt < 2; ++attempt)
        EXPECT_EQ(NrvStr(im.LoadFileData(1)), "Invalid pixel format");
    EXPECT_EQ(NrvStr(im.LoadFileData(0)), "(success)");
    EXPECT_EQ(im.colorModel, CM_GRAY);
}

// Loads stored inputs that are allowed to be refused, so results are ignored; the test fails if
// the process crashes or if the folder is missing or empty.
TEST(Nrv, FuzzerFindingsLoadWithoutFault) {
    const std::string dir = std::string(NORVA_SIM_IMAGE_TEST_DIR) + "/fuzz_regressions";
    DIR *d = opendir(dir.c_str());
    ASSERT_NE(d, nullptr);
    int files = 0;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        const std::string path = dir + "/" + e->d_name;
        ++files;
        CImageNrv im;
        if (im.LoadFileHeader(path.c_str(), nullptr))
            continue;
        // Goes one past the last frame on purpose, to include the out-of-range path, and stops
        // after five so that files claiming many frames stay quick. The second round runs on the
        // state that the first one left.
        for (int f = 0; f <= im.GetNFrames() && f < 5; ++f)
            im.LoadFileData(f);
        for (int f = 0; f <= im.GetNFrames() && f < 5; ++f)
            im.LoadFileData(f);
    }
    closedir(d);
    EXPECT_GT(files, 0);
}

TEST(Nrv, SavingWithoutAFormatKeepsLinesAndMetadataInAgreement) {
    const std::string dir = nrvtest::TempDir("nrv_noformat");
    const std::string src = dir + "/src.nrv", copy = dir + "/copy.nrv";
    // Three 8-bit samples padded to 8 bytes per line, over two lines, give the 16 bytes of pixels.
    WriteText(src, Segment("WIDTH=3\nHEIGHT=2\nCOLOUR_FORMAT=Grayscale\nLINE_ALIGN=8\nPIXEL_FORMAT=unpackedL\n"
                           "CUSTOM=kept\nISO_GAIN=2\n",
                           16));
    CImageNrv im;
    ASSERT_EQ(im.LoadFileHeader(src.c_str(), nullptr), nullptr);
    ASSERT_EQ(im.LoadFileData(0), nullptr);
    // Planes in memory have no padding, so index 4 is column 1 of row 1. In the file that sample
    // is at byte 8 + 1 = 9 of the frame, and a mix-up of the two line lengths would lose the 200.
    im.chnl[0].data[4] = 200;
    /* The plain save path: no StartSegment, no format. */
    ASSERT_EQ(NrvStr(im.SaveSingleFrameImage(copy.c_str(), nullptr)), "(success)");
    CImageNrv back;
    ASSERT_EQ(back.LoadFileHeader(copy.c_str(), nullptr), nullptr);
    ASSERT_EQ(back.LoadFileData(0), nullptr);
    EXPECT_EQ(back.chnl[0].data[4], 200);
    EXPECT_EQ(back.GetNSegments(), 1);
    // With no format given, packing and alignment come from the loaded image. The metadata and the
    // pixel layout have to agree, or the copy would read back shifted.
    EXPECT_EQ(back.pixelFormat, PACKM_UNPACKEDL);
    EXPECT_STREQ(back.pCurrSeg->meta.GetMetaStr("LINE_ALIGN", nullptr), "8");
    EXPECT_STREQ(back.pCurrSeg->meta.GetMetaStr("CUSTOM", nullptr), "kept");
    EXPECT_EQ(back.pCurrSeg->meta.Find("ISO_GAIN"), nullptr) << "dropped on writing";
    EXPECT_EQ(back.GetLineSize(0, nullptr), 8);
}

// Goes through the refusals in the order in which a save meets them: no image, no file, a bad
// format, then ending too early.
TEST(Nrv, WriterRefusals) {
    const std::string dir = nrvtest::TempDir("nrv_writer");
    CImageNrv nrv;
    void *sc = nullptr;
    // No format and no loaded image leave nothing to write; the context pointer must stay null, so
    // there is nothing to abort.
    EXPECT_EQ(NrvStr(nrv.SaveFileStart((dir + "/a.nrv").c_str(), nullptr, &sc)), "No image data to save");
    EXPECT_EQ(sc, nullptr);

    CImageBase im;
    ASSERT_TRUE(im.CreateNewImage(4, 2, CM_GRAY, SUBS_UNDEF, nullptr, nullptr));
    NRVSAVEFORMAT fmt;
    CImageNrv::GetSaveFormat(&fmt, &im);
    EXPECT_EQ(NrvStr(nrv.SaveFileStart((dir + "/no/such/dir.nrv").c_str(), &fmt, &sc)), "Error creating file");
    fmt.pixelFormat = PACKM_GROUPPACK;
    fmt.pixelFormatParam[0] = 100; /* stored modulo 100 it would read back as 0 */
    EXPECT_EQ(NrvStr(nrv.SaveFileStart((dir + "/g.nrv").c_str(), &fmt, &sc)), "Invalid group packing value");
    fmt.pixelFormatParam[0] = 99;

    // Counted after the refused starts and before the first one that succeeds, so the later
    // comparison covers the file opened by that save.
    const int fds = nrvtest::OpenDescriptors();
    ASSERT_EQ(nrv.SaveFileStart((dir + "/empty.nrv").c_str(), &fmt, &sc), nullptr);
    // A refused SaveFileEnd() leaves the context usable: the same sc goes on to SaveFileHeader(),
    // a second SaveFileEnd() and finally SaveFileAbort(), which must close the file.
    EXPECT_EQ(NrvStr(nrv.SaveFileEnd(sc)), "Meta data not saved");
    ASSERT_EQ(nrv.SaveFileHeader(sc), nullptr);
    EXPECT_EQ(NrvStr(nrv.SaveFileEnd(sc)), "Pixel data not saved");
    nrv.SaveFileAbort(sc);
    EXPECT_EQ(nrvtest::OpenDescriptors(), fds);

    /* A group size of 0 packs as 1 and is written as 1, so the file reads back. */
    fmt.pixelFormatParam[0] = 0;
    im.chnl[0].data[3] = 77;
    ASSERT_EQ(NrvStr(nrv.SaveSingleFrameImage((dir + "/g0.nrv").c_str(), &fmt)), "(success)");
    CImageNrv back;
    ASSERT_EQ(NrvStr(back.LoadFileHeader((dir + "/g0.nrv").c_str(), nullptr)), "(success)");
    ASSERT_EQ(NrvStr(back.LoadFileData(0)), "(success)");
    EXPECT_EQ(back.pixelFormatParam[0], 1);
    EXPECT_EQ(back.chnl[0].data[3], 77);

    fmt.pixelFormat = PACKM_UNDEF;
    // The start does not check for an undefined packing; writing the pixels does. The save is
    // still open then and has to be aborted.
    ASSERT_EQ(nrv.SaveFileStart((dir + "/undef.nrv").c_str(), &fmt, &sc), nullptr);
    EXPECT_EQ(NrvStr(nrv.SaveFileData(sc)), "Invalid packing mode");
    nrv.SaveFileAbort(sc);
}

// Older item names and units are turned into the current ones. The image is created first because
// the conversion needs its four channels and their 10-bit depth.
TEST(Nrv, UpgradeOfOlderMetadata) {
    CImageNrv im;
    const QOR_INT8 d[4] = {10, 10, 10, 10};
    ASSERT_TRUE(im.CreateNewImage(2, 2, CM_RGGB, SUBS_RGGB, d, nullptr));
    CMetaData md;
    md.UpdateStr("ISO_GAIN", "2", IFEX_REPLACE);
    md.UpdateStr("GAMMA_WHITE_POINT", "1023", IFEX_REPLACE);
    md.UpdateStr("HOR_PHASE_OFFSET", "0 1 0 1", IFEX_REPLACE);
    md.UpdateStr("NOMINAL_RANGE", "0 0.5", IFEX_REPLACE);
    im.UpgradeMetaData(&md);
    EXPECT_STREQ(md.GetMetaStr("SENSOR_BASE_ISO", nullptr), "100");
    // A gain of 2 on the base value of 100 gives 200.
    EXPECT_STREQ(md.GetMetaStr("CAPTURE_ISO", nullptr), "200");
    EXPECT_STREQ(md.GetMetaStr("CHANNEL_DISPLAY_MIN", nullptr), "0 0 0 0");
    // The single white point is repeated for each of the four channels, and the minimum is filled
    // in as zeros.
    EXPECT_STREQ(md.GetMetaStr("CHANNEL_DISPLAY_MAX", nullptr), "1023 1023 1023 1023");
    EXPECT_STREQ(md.GetMetaStr("PHASE_OFFSET_HOR", nullptr), "0 1 0 1");
    EXPECT_STREQ(md.GetMetaStr("CHANNEL_FULL_MIN", nullptr), "0");
    // The older range is a fraction: 0.5 of the 10-bit range becomes 512.
    EXPECT_STREQ(md.GetMetaStr("CHANNEL_FULL_MAX", nullptr), "512");
    EXPECT_EQ(md.Find("CHANNEL_NOMINAL_RANGE"), nullptr);
}

TEST(Nrv, ConvertFromGreyKeepsThePackingAndRebuildsTheDescription) {
    const std::string dir = nrvtest::TempDir("nrv_convert");
    const std::string path = dir + "/grey.nrv";
    // Three 10-bit samples per 4 bytes: a line of 4 pixels needs two groups, 8 bytes, and two
    // lines make 16.
    WriteText(path, Segment("WIDTH=4\nHEIGHT=2\nCOLOUR_FORMAT=Grayscale\nBITDEPTH=10\nPIXEL_FORMAT=grouppacked 3\n"
                            "OWNER=x\n",
                            16));
    CImageNrv grey, bayer;
    ASSERT_EQ(grey.LoadFileHeader(path.c_str(), nullptr), nullptr);
    ASSERT_EQ(grey.LoadFileData(0), nullptr);
    // Returns 0 on success. Packing and foreign items such as OWNER are taken over from the
    // source, while the items that describe colour and sampling are written anew for GRBG.
    ASSERT_EQ(bayer.ConvertFrom(&grey, CM_RGGB, SUBS_GRBG, false), 0);
    EXPECT_EQ(bayer.pixelFormat, PACKM_GROUPPACK);
    EXPECT_STREQ(bayer.pCurrSeg->meta.GetMetaStr("COLOUR_FORMAT", nullptr), "RGGB");
    EXPECT_STREQ(bayer.pCurrSeg->meta.GetMetaStr("PHASE_OFFSET_HOR", nullptr), "1 0 1 0");
    EXPECT_STREQ(bayer.pCurrSeg->meta.GetMetaStr("OWNER", nullptr), "x");
    CImageNrv other;
    // A swap with an empty image moves everything over, so `bayer` is left without segment
    // information.
    other.SwapWith(&bayer);
    EXPECT_EQ(other.pixelFormat, PACKM_GROUPPACK);
    EXPECT_EQ(bayer.pSegInfo, nullptr);
}

} // namespace

// Watches the number of open descriptors to pin down who holds the file and for how long: one
// stream from the first frame on, released by Unload().
TEST(Nrv, FramesAreReadThroughOneOpenStreamUntilTheHeaderIsUnloaded) {
    const std::string dir = nrvtest::TempDir("nrv_stream");
    const std::string path = dir + "/three.nrv";
    // Three 4x2 grey 8-bit frames whose samples are the frame number.
    std::string file = Segment("WIDTH=4\nHEIGHT=2\nCOLOUR_FORMAT=Grayscale\n", 24);
    // The pixel section is the last 24 bytes, and i / 8 gives 0, 1 or 2 for the three frames of 8
    // bytes. The value of a sample thus tells which frame was read.
    for (size_t i = 0; i < 24; i++)
        file[file.size() - 24 + i] = static_cast<char>(i / 8);
    WriteText(path, file);

    const int before = nrvtest::OpenDescriptors();
    {
        CImageNrv im;
        ASSERT_EQ(im.LoadFileHeader(path.c_str(), nullptr), nullptr);
        ASSERT_EQ(im.LoadFileData(0), nullptr);
        EXPECT_EQ(nrvtest::OpenDescriptors(), before + 1);
        // The stream stays open, so playback goes on without reopening the file, even once it is gone.
        ASSERT_EQ(std::remove(path.c_str()), 0);
        // The order includes a jump back to frame 0, so the shared stream must be positioned anew
        // for each frame and not just read on.
        for (int f : {1, 2, 0}) {
            ASSERT_EQ(im.LoadFileData(f), nullptr) << f;
            EXPECT_EQ(im.chnl[0].data[0], f);
        }
        EXPECT_EQ(nrvtest::OpenDescriptors(), before + 1);
        im.Unload();
        EXPECT_EQ(nrvtest::OpenDescriptors(), before);
        EXPECT_NE(im.LoadFileData(0), nullptr); // no header: nothing to read from
    }
    // The destructor runs after Unload() and must not change the count again.
    EXPECT_EQ(nrvtest::OpenDescriptors(), before);
}
