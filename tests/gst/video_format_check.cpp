// Output formats and their mappings, the pad video description, and the wrapping allocator.
#include <gst/allocators/gstdmabuf.h>
#include <gst/check/gstcheck.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <type_traits>
#include <vector>

#include "gstnorvabuf.h"
#include "gstnorvavideoinfo.h"
#include "bufferformat.h"

// Crop bounds relative to another rectangle may start left of or above it.
static_assert(std::is_signed<decltype(BufferFrameBounds::x)>::value &&
                  std::is_signed<decltype(BufferFrameBounds::y)>::value,
              "signed origin");
// An origin and a size differ in signedness, so arithmetic that mixes them follows C++'s
// conversion rules: with operands of equal width a negative x becomes a large unsigned number
// unless the size is cast first.
static_assert(std::is_unsigned<decltype(BufferFrameBounds::width)>::value, "unsigned size");

namespace {

// One row holds the same format as each side names it. The pixel format alone does not identify a
// row: rows 11 to 14 share BAYER_RGGB_8 and differ in their mosaic, so the way back from the ISP
// side needs both columns.
struct FormatCase {
    // The enum's number, turned into the enum by F and also used as the expected result. A row's
    // position in kFormats equals this number.
    int value;
    const char *name;
    // GST_VIDEO_FORMAT_UNKNOWN for the Bayer rows as well as for row 0, so this column cannot tell
    // a Bayer format from no format.
    GstVideoFormat video_format;
    pxlFormat pixel_format;
    MOSAICType mosaic;
};

// Every format: caps name, GStreamer format, ISP pixel format and Bayer order. The RGB family is crosswise.
const FormatCase kFormats[] = {
    {0, "UNKNOWN", GST_VIDEO_FORMAT_UNKNOWN, PXL_NONE, MOSAIC_NONE},
    {1, "RGB", GST_VIDEO_FORMAT_RGB, BGR_888_24, MOSAIC_NONE},
    {2, "BGR", GST_VIDEO_FORMAT_BGR, RGB_888_24, MOSAIC_NONE},
    {3, "RGBx", GST_VIDEO_FORMAT_RGBx, BGR_888_32, MOSAIC_NONE},
    {4, "BGRx", GST_VIDEO_FORMAT_BGRx, RGB_888_32, MOSAIC_NONE},
    {5, "v308", GST_VIDEO_FORMAT_v308, PXL_ISP_444IL3YCrCb8, MOSAIC_NONE},
    {6, "NV12", GST_VIDEO_FORMAT_NV12, YUV_420_PL12_8, MOSAIC_NONE},
    {7, "NV21", GST_VIDEO_FORMAT_NV21, YVU_420_PL12_8, MOSAIC_NONE},
    {8, "NV16", GST_VIDEO_FORMAT_NV16, YUV_422_PL12_8, MOSAIC_NONE},
    {9, "NV61", GST_VIDEO_FORMAT_NV61, YVU_422_PL12_8, MOSAIC_NONE},
    {10, "NV12_10LE32", GST_VIDEO_FORMAT_NV12_10LE32, YUV_420_PL12_10, MOSAIC_NONE},
    {11, "rggb", GST_VIDEO_FORMAT_UNKNOWN, BAYER_RGGB_8, MOSAIC_RGGB},
    {12, "grbg", GST_VIDEO_FORMAT_UNKNOWN, BAYER_RGGB_8, MOSAIC_GRBG},
    {13, "gbrg", GST_VIDEO_FORMAT_UNKNOWN, BAYER_RGGB_8, MOSAIC_GBRG},
    {14, "bggr", GST_VIDEO_FORMAT_UNKNOWN, BAYER_RGGB_8, MOSAIC_BGGR},
    {15, "rggb10nrv", GST_VIDEO_FORMAT_UNKNOWN, BAYER_RGGB_10, MOSAIC_RGGB},
    {16, "grbg10nrv", GST_VIDEO_FORMAT_UNKNOWN, BAYER_RGGB_10, MOSAIC_GRBG},
    {17, "gbrg10nrv", GST_VIDEO_FORMAT_UNKNOWN, BAYER_RGGB_10, MOSAIC_GBRG},
    {18, "bggr10nrv", GST_VIDEO_FORMAT_UNKNOWN, BAYER_RGGB_10, MOSAIC_BGGR},
    {19, "rggb12nrv", GST_VIDEO_FORMAT_UNKNOWN, BAYER_RGGB_12, MOSAIC_RGGB},
    {20, "grbg12nrv", GST_VIDEO_FORMAT_UNKNOWN, BAYER_RGGB_12, MOSAIC_GRBG},
    {21, "gbrg12nrv", GST_VIDEO_FORMAT_UNKNOWN, BAYER_RGGB_12, MOSAIC_GBRG},
    {22, "bggr12nrv", GST_VIDEO_FORMAT_UNKNOWN, BAYER_RGGB_12, MOSAIC_BGGR},
};

// The cast checks no range, which lets a test build a value that has no row, such as F(23).
GstNorvaVideoFormat F(int v) { return static_cast<GstNorvaVideoFormat>(v); }

// The caller owns the returned caps and must unref them. Text that does not parse fails the test
// here, with the text in the message, and not later as a puzzling refusal by the code under test.
GstCaps *caps(const char *text) {
    GstCaps *c = gst_caps_from_string(text);
    fail_unless(c != nullptr, "caps %s", text);
    return c;
}

// The defaults describe square pixels with neither chroma flag nor BT.601 set. For a semi-planar
// YUV format the tables below expect that to come out as chroma site mpeg2 and colorimetry bt709,
// so a row names an argument where it departs from this.
BufferFormat buffer_format(pxlFormat format, MOSAICType mosaic, guint width, guint height, double par = 1.0,
                           bool interstitial = false, bool bt601 = false) {
    BufferFormat f;
    f.format = format;
    f.mosaic = mosaic;
    f.width = width;
    f.height = height;
    f.pixelAspectRatio = par;
    f.bChromaInterstitial = interstitial;
    f.bBT601 = bt601;
    return f;
}

} // namespace

// Each row is checked from the enum to every other column, then back by name and by pixel format.
// The second way back takes two steps: for row 13, BAYER_RGGB_8 gives 11 (rggb), and applying
// MOSAIC_GBRG turns 11 into 13. Rows that are not Bayer pass through the second step with
// MOSAIC_NONE and must come out as they went in.
GST_START_TEST(every_format_maps_both_ways) {
    for (const FormatCase &c : kFormats) {
        GstNorvaVideoFormat f = F(c.value);
        fail_unless_equals_string(gst_norva_video_format_to_string(f), c.name);
        fail_unless_equals_int(gst_norva_video_format_from_string(c.name), c.value);
        fail_unless_equals_int(gst_norva_video_format_get_video_format(f), c.video_format);
        fail_unless_equals_int(gst_norva_video_format_get_pixel_format(f), c.pixel_format);
        fail_unless_equals_int(gst_norva_video_format_get_mosaic(f), c.mosaic);
        // From the ISP side: the pixel format names the RGGB member of a Bayer depth, the mosaic the order.
        fail_unless_equals_int(
            gst_norva_video_format_apply_mosaic(gst_norva_video_format_from_pixel_format(c.pixel_format), c.mosaic),
            c.value);
    }
    // Out of range values name nothing.
    fail_unless_equals_string(gst_norva_video_format_to_string(F(23)), "UNKNOWN");
    // The pixel format is the one mapping that separates a bad value from UNKNOWN: 0 gives
    // PXL_NONE, while 23, the first number past the table, gives PXL_INVALID. The other three
    // answer the same for both.
    fail_unless_equals_int(gst_norva_video_format_get_pixel_format(F(23)), PXL_INVALID);
    fail_unless_equals_int(gst_norva_video_format_get_mosaic(F(23)), MOSAIC_NONE);
    fail_unless_equals_int(gst_norva_video_format_get_video_format(F(23)), GST_VIDEO_FORMAT_UNKNOWN);
}
GST_END_TEST;

// Case matters in both directions: "NV12" is 6 but "nv12" is 0, and "RGGB" is 0 although "rggb" is
// 11. I420 is a real GStreamer format without a row here. A result of 0 covers both an unmatched
// string and the literal "UNKNOWN", so a caller cannot tell these apart.
GST_START_TEST(strings_match_exactly) {
    const struct {
        const char *text;
        int value;
    } cases[] = {
        {"bggr12nrv", 22}, {"NV12", 6}, {"nv12", 0}, {"RGGB", 0}, {"I420", 0}, {"", 0}, {"UNKNOWN", 0}, {"v308", 5},
    };
    for (const auto &c : cases)
        fail_unless_equals_int(gst_norva_video_format_from_string(c.text), c.value);

    // Starts at a value other than 0, so the 0 checked below must come from the call.
    GstNorvaVideoFormat result = GST_NORVA_VIDEO_FORMAT_NV12;
    // ASSERT_CRITICAL fails the test unless the statement logs a critical. A null name is thus
    // treated as a caller's mistake, unlike an unmatched one, yet it still returns 0.
    ASSERT_CRITICAL(result = gst_norva_video_format_from_string(nullptr));
    fail_unless_equals_int(result, 0);
}
GST_END_TEST;

// The Bayer formats lie in three groups of four, starting at 11, 15 and 19, one for each bit
// depth. Applying a mosaic keeps the depth and replaces the order: the result is the group's start
// plus the mosaic minus one, so 17 with mosaic 1 gives 15 and 15 with mosaic 4 gives 18. Mosaic 0,
// the out-of-range 5, and formats outside the groups (6 and 0) leave the format unchanged.
GST_START_TEST(mosaic_changes_only_bayer_orders) {
    const struct {
        int format;
        int mosaic;
        int expected;
    } cases[] = {
        {11, 4, 14}, {17, 1, 15}, {6, 3, 6}, {11, 0, 11}, {11, 5, 11}, {22, 1, 19}, {15, 4, 18}, {0, 2, 0}, {19, 2, 20},
    };
    for (const auto &c : cases)
        fail_unless_equals_int(gst_norva_video_format_apply_mosaic(F(c.format), static_cast<MOSAICType>(c.mosaic)),
                               c.expected);
}
GST_END_TEST;

// These are pixel formats the ISP side can name but no output format carries, plus -1 and 1000,
// which name nothing. Near misses matter most: PXL_ISP_444IL3YCrCb8 is v308, while its YCbCr twin
// must give 0 and not a format with swapped chroma. The list holds plain ints so that it can
// include the values outside the enum.
GST_START_TEST(pixel_formats_without_a_row_give_nothing) {
    const int none[] = {PXL_NONE,
                        YVU_420_PL12_10,
                        YVU_422_PL12_10,
                        YUV_422_PL12_10,
                        RGB_101010_32,
                        BGR_101010_32,
                        BGR_161616_64,
                        BAYER_TIFF_10,
                        BAYER_TIFF_12,
                        PXL_ISP_444IL3YCbCr8,
                        PXL_ISP_444IL3YCrCb10,
                        PXL_ISP_444IL3YCbCr10,
                        PXL_N,
                        PXL_INVALID,
                        -1,
                        1000};
    for (int p : none)
        fail_unless_equals_int(gst_norva_video_format_from_pixel_format(static_cast<pxlFormat>(p)), 0);
}
GST_END_TEST;

// A buffer type exists for more pixel formats than the output table has: BGR_161616_64 is a
// display buffer and BAYER_TIFF_10 a raw2d one, though neither maps to an output format. A known
// buffer type therefore does not mean that caps can be made for it.
GST_START_TEST(buffer_types_by_pixel_format) {
    const struct {
        pxlFormat format;
        CI_BUFFTYPE type;
        const char *name;
    } cases[] = {
        {RGB_888_24, CI_TYPE_DISPLAY, "display"},
        {BGR_161616_64, CI_TYPE_DISPLAY, "display"},
        {PXL_ISP_444IL3YCrCb8, CI_TYPE_DISPLAY, "display"},
        {PXL_ISP_444IL3YCbCr10, CI_TYPE_DISPLAY, "display"},
        {YVU_420_PL12_8, CI_TYPE_ENCODER, "encoder"},
        {YUV_422_PL12_10, CI_TYPE_ENCODER, "encoder"},
        {BAYER_RGGB_8, CI_TYPE_DATAEXT, "dataext"},
        {BAYER_RGGB_12, CI_TYPE_DATAEXT, "dataext"},
        {BAYER_TIFF_10, CI_TYPE_RAW2D, "raw2d"},
        {BAYER_TIFF_12, CI_TYPE_RAW2D, "raw2d"},
        {PXL_NONE, CI_TYPE_NONE, nullptr},
        {PXL_INVALID, CI_TYPE_NONE, nullptr},
    };
    for (const auto &c : cases) {
        fail_unless_equals_int(BufferTypeFromPixelFormat(c.format), c.type);
        const char *name = BufferTypeString(c.type);
        // CI_TYPE_NONE has a null name, so both sides are first compared for being null. The
        // string comparison then runs with two real strings.
        fail_unless((name == nullptr) == (c.name == nullptr));
        if (name)
            fail_unless_equals_string(name, c.name);
    }
    // No pixel format in the table yields the two HDR types, so their names are checked directly.
    // A number without a type, here 7, gives null and not a placeholder text.
    fail_unless_equals_string(BufferTypeString(CI_TYPE_HDREXT), "hdrext");
    fail_unless_equals_string(BufferTypeString(CI_TYPE_HDRINS), "hdrins");
    fail_unless(BufferTypeString(static_cast<CI_BUFFTYPE>(7)) == nullptr);
}
GST_END_TEST;

// Parsing needs a known media type, a format with a row, and both width and height; leaving out
// any one of them refuses the caps. I420 is refused although GStreamer knows it, and image/jpeg is
// refused although its fields alone would pass. In the refused rows the remaining columns are
// fillers that are not compared.
GST_START_TEST(video_info_from_caps) {
    const struct {
        const char *caps;
        gboolean ok;
        int format;
        int width, height;
        GstVideoChromaSite chroma;
    } cases[] = {
        {"video/x-raw,format=NV12,width=640,height=480,framerate=30/1,chroma-site=jpeg", TRUE, 6, 640, 480,
         GST_VIDEO_CHROMA_SITE_JPEG},
        {"video/x-raw,format=NV61,width=64,height=48,chroma-site=mpeg2,colorimetry=bt709", TRUE, 9, 64, 48,
         GST_VIDEO_CHROMA_SITE_MPEG2},
        // Only the semi-planar YUV outputs keep a chroma site.
        {"video/x-raw,format=BGRx,width=320,height=240,chroma-site=jpeg", TRUE, 4, 320, 240,
         GST_VIDEO_CHROMA_SITE_UNKNOWN},
        {"video/x-raw,format=v308,width=320,height=240,chroma-site=jpeg", TRUE, 5, 320, 240,
         GST_VIDEO_CHROMA_SITE_UNKNOWN},
        {"video/x-bayer,format=grbg10nrv,width=100,height=50,framerate=15/1,pixel-aspect-ratio=2/1", TRUE, 16, 100, 50,
         GST_VIDEO_CHROMA_SITE_UNKNOWN},
        {"video/x-bayer,format=rggb,height=50", FALSE, 0, 0, 0, GST_VIDEO_CHROMA_SITE_UNKNOWN},
        {"video/x-bayer,format=rggb,width=50", FALSE, 0, 0, 0, GST_VIDEO_CHROMA_SITE_UNKNOWN},
        {"video/x-raw,format=NV12,height=48", FALSE, 0, 0, 0, GST_VIDEO_CHROMA_SITE_UNKNOWN},
        {"video/x-raw,format=I420,width=64,height=48", FALSE, 0, 0, 0, GST_VIDEO_CHROMA_SITE_UNKNOWN},
        {"video/x-raw,width=64,height=48", FALSE, 0, 0, 0, GST_VIDEO_CHROMA_SITE_UNKNOWN},
        {"image/jpeg,format=NV12,width=64,height=48", FALSE, 0, 0, 0, GST_VIDEO_CHROMA_SITE_UNKNOWN},
    };
    for (const auto &c : cases) {
        GstNorvaVideoInfo info;
        // The struct on the stack starts with undefined contents, so init comes before the parse
        // in each round, and no round sees what an earlier one left.
        gst_norva_video_info_init(&info);
        GstCaps *k = caps(c.caps);
        fail_unless_equals_int(gst_norva_video_info_from_caps(&info, k), c.ok);
        // After a refusal the contents of info are left unchecked: callers should rely on the
        // return value and not on what the struct holds then.
        if (c.ok) {
            fail_unless_equals_int(info.format, c.format);
            fail_unless_equals_int(GST_VIDEO_INFO_WIDTH(&info.info), c.width);
            fail_unless_equals_int(GST_VIDEO_INFO_HEIGHT(&info.info), c.height);
            fail_unless_equals_int(info.info.chroma_site, c.chroma);
        }
        gst_caps_unref(k);
    }

    // Bayer caps: no GStreamer format, frame rate and aspect ratio read, colorimetry unset.
    GstNorvaVideoInfo info;
    gst_norva_video_info_init(&info);
    GstCaps *k = caps("video/x-bayer,format=bggr12nrv,width=8,height=4,framerate=15/1,pixel-aspect-ratio=2/1");
    fail_unless(gst_norva_video_info_from_caps(&info, k));
    // For Bayer the embedded GStreamer info says UNKNOWN even after a successful parse. The format
    // itself is in info.format, so code that looks at info.info alone would take valid Bayer caps
    // for none.
    fail_unless_equals_int(GST_VIDEO_INFO_FORMAT(&info.info), GST_VIDEO_FORMAT_UNKNOWN);
    fail_unless(info.info.fps_n == 15 && info.info.fps_d == 1 && info.info.par_n == 2 && info.info.par_d == 1);
    fail_unless(info.info.colorimetry.range == GST_VIDEO_COLOR_RANGE_UNKNOWN &&
                info.info.colorimetry.matrix == GST_VIDEO_COLOR_MATRIX_UNKNOWN);
    gst_caps_unref(k);
}
GST_END_TEST;

// Each misuse must both log a critical and return FALSE. The result is set back to TRUE before
// each call that returns one; otherwise the FALSE of the previous call would satisfy the next
// check.
GST_START_TEST(video_info_refusals) {
    GstNorvaVideoInfo info;
    gboolean result = TRUE;
    GstCaps *fixed = caps("video/x-raw,format=NV12,width=64,height=48");
    // The width range makes these caps valid but not fixed. They describe many streams, so there
    // is no single width to store.
    GstCaps *unfixed = caps("video/x-raw,format=NV12,width=[1,64],height=48");
    ASSERT_CRITICAL(gst_norva_video_info_init(nullptr));
    ASSERT_CRITICAL(result = gst_norva_video_info_from_caps(nullptr, fixed));
    fail_if(result);
    result = TRUE;
    ASSERT_CRITICAL(result = gst_norva_video_info_from_caps(&info, nullptr));
    fail_if(result);
    result = TRUE;
    ASSERT_CRITICAL(result = gst_norva_video_info_from_caps(&info, unfixed));
    fail_if(result);
    result = TRUE;
    // The buffer format passed here is a valid NV12 one, which leaves the null info as the reason
    // for the refusal.
    ASSERT_CRITICAL(
        result = gst_norva_video_info_from_buffer_format(nullptr, buffer_format(YUV_420_PL12_8, MOSAIC_NONE, 64, 48)));
    fail_if(result);
    gst_caps_unref(fixed);
    gst_caps_unref(unfixed);
}
GST_END_TEST;

// The description is derived from the buffer's flags. For semi-planar YUV, bChromaInterstitial
// selects jpeg over mpeg2 as the chroma site, and bBT601 selects bt601 over bt709. RGB and v308
// get no chroma site, and Bayer gets neither chroma site nor colorimetry. RGB names cross over as
// in kFormats: RGB_888_32 becomes 4, BGRx.
GST_START_TEST(video_info_from_buffer_format) {
    const struct {
        BufferFormat format;
        gboolean ok;
        int expected;
        GstVideoChromaSite chroma;
        const char *colorimetry; // null: unset
        bool rgb_matrix;
        int par_n, par_d;
    } cases[] = {
        // RGB is full range: "sRGB", not the limited range "bt709" would say.
        {buffer_format(RGB_888_32, MOSAIC_NONE, 640, 480), TRUE, 4, GST_VIDEO_CHROMA_SITE_UNKNOWN, "sRGB", true, 1, 1},
        {buffer_format(BGR_888_24, MOSAIC_NONE, 640, 480), TRUE, 1, GST_VIDEO_CHROMA_SITE_UNKNOWN, "sRGB", true, 1, 1},
        {buffer_format(YUV_420_PL12_8, MOSAIC_NONE, 1280, 720, 2.0, true), TRUE, 6, GST_VIDEO_CHROMA_SITE_JPEG, "bt709",
         false, 2, 1},
        {buffer_format(YVU_422_PL12_8, MOSAIC_NONE, 64, 48, 0.5, false, true), TRUE, 9, GST_VIDEO_CHROMA_SITE_MPEG2,
         "bt601", false, 1, 2},
        {buffer_format(PXL_ISP_444IL3YCrCb8, MOSAIC_NONE, 64, 48), TRUE, 5, GST_VIDEO_CHROMA_SITE_UNKNOWN, "bt709",
         false, 1, 1},
        {buffer_format(BAYER_RGGB_10, MOSAIC_GBRG, 320, 240), TRUE, 17, GST_VIDEO_CHROMA_SITE_UNKNOWN, nullptr, false,
         1, 1},
        {buffer_format(BGR_161616_64, MOSAIC_NONE, 64, 48), FALSE, 0, GST_VIDEO_CHROMA_SITE_UNKNOWN, nullptr, false, 1,
         1},
        {buffer_format(PXL_NONE, MOSAIC_NONE, 64, 48), FALSE, 0, GST_VIDEO_CHROMA_SITE_UNKNOWN, nullptr, false, 1, 1},
    };
    for (const auto &c : cases) {
        GstNorvaVideoInfo info;
        gst_norva_video_info_init(&info);
        fail_unless_equals_int(gst_norva_video_info_from_buffer_format(&info, c.format), c.ok);
        // Formats without a row (BGR_161616_64 and PXL_NONE) are refused, and the rest of their
        // row is filler.
        if (!c.ok)
            continue;
        fail_unless_equals_int(info.format, c.expected);
        fail_unless_equals_int(info.info.width, c.format.width);
        fail_unless_equals_int(info.info.height, c.format.height);
        fail_unless_equals_int(info.info.chroma_site, c.chroma);
        if (c.colorimetry) {
            GstVideoColorimetry expected;
            fail_unless(gst_video_colorimetry_from_string(&expected, c.colorimetry));
            // For the RGB rows the expected matrix is set explicitly, so the comparison does not
            // depend on which matrix the parsed name brings along.
            if (c.rgb_matrix)
                expected.matrix = GST_VIDEO_COLOR_MATRIX_RGB;
            fail_unless(gst_video_colorimetry_is_equal(&info.info.colorimetry, &expected), "colorimetry of %d",
                        c.expected);
            // The buffer carries its aspect ratio as a double and the info as a fraction in lowest
            // terms: 2.0 must become 2/1, and 0.5 must become 1/2.
            fail_unless(info.info.par_n == c.par_n && info.info.par_d == c.par_d);
        } else {
            fail_unless_equals_int(GST_VIDEO_INFO_FORMAT(&info.info), GST_VIDEO_FORMAT_UNKNOWN);
            fail_unless(info.info.colorimetry.matrix == GST_VIDEO_COLOR_MATRIX_UNKNOWN);
        }
    }
}
GST_END_TEST;

// Most of the refused rows differ from a matching one in a single property: format, height, aspect
// ratio, colorimetry, chroma site or Bayer order. That shows each property takes part in the
// comparison. The frame rate does not: caps with 30/1, with 5/1 and with none all match. A pixel
// format without a row matches nothing.
GST_START_TEST(caps_match_buffer_formats) {
    const struct {
        const char *caps;
        BufferFormat format;
        gboolean match;
    } cases[] = {
        // The RGB outputs are full range, sRGB, which GStreamer also reads for an RGB format without colorimetry.
        {"video/x-raw,format=BGRx,width=640,height=480,colorimetry=sRGB,framerate=30/1",
         buffer_format(RGB_888_32, MOSAIC_NONE, 640, 480), TRUE},
        {"video/x-raw,format=BGRx,width=640,height=480", buffer_format(RGB_888_32, MOSAIC_NONE, 640, 480), TRUE},
        // Limited-range RGB is another stream.
        {"video/x-raw,format=BGRx,width=640,height=480,colorimetry=bt709",
         buffer_format(RGB_888_32, MOSAIC_NONE, 640, 480), FALSE},
        {"video/x-raw,format=RGBx,width=640,height=480,colorimetry=sRGB",
         buffer_format(RGB_888_32, MOSAIC_NONE, 640, 480), FALSE},
        {"video/x-raw,format=BGRx,width=640,height=480,colorimetry=sRGB",
         buffer_format(RGB_888_32, MOSAIC_NONE, 640, 360), FALSE},
        {"video/x-raw,format=BGRx,width=640,height=480,colorimetry=sRGB,pixel-aspect-ratio=2/1",
         buffer_format(RGB_888_32, MOSAIC_NONE, 640, 480), FALSE},
        {"video/x-raw,format=NV12,width=64,height=48,chroma-site=mpeg2,colorimetry=bt709,framerate=5/1",
         buffer_format(YUV_420_PL12_8, MOSAIC_NONE, 64, 48), TRUE},
        {"video/x-raw,format=NV12,width=64,height=48,chroma-site=jpeg,colorimetry=bt709",
         buffer_format(YUV_420_PL12_8, MOSAIC_NONE, 64, 48), FALSE},
        {"video/x-raw,format=NV12,width=64,height=48,chroma-site=jpeg,colorimetry=bt709",
         buffer_format(YUV_420_PL12_8, MOSAIC_NONE, 64, 48, 1.0, true), TRUE},
        {"video/x-raw,format=NV12,width=64,height=48,chroma-site=mpeg2,colorimetry=bt601",
         buffer_format(YUV_420_PL12_8, MOSAIC_NONE, 64, 48, 1.0, false, true), TRUE},
        {"video/x-bayer,format=gbrg,width=64,height=48,framerate=30/1",
         buffer_format(BAYER_RGGB_8, MOSAIC_GBRG, 64, 48), TRUE},
        {"video/x-bayer,format=gbrg,width=64,height=48", buffer_format(BAYER_RGGB_8, MOSAIC_BGGR, 64, 48), FALSE},
        {"video/x-bayer,format=gbrg,width=64,height=48", buffer_format(BGR_161616_64, MOSAIC_NONE, 64, 48), FALSE},
    };
    for (const auto &c : cases) {
        GstNorvaVideoInfo info;
        gst_norva_video_info_init(&info);
        GstCaps *k = caps(c.caps);
        // Every row's caps must parse, including those expected not to match, so that a FALSE
        // below comes from the comparison and not from refused caps.
        fail_unless(gst_norva_video_info_from_caps(&info, k), "%s", c.caps);
        fail_unless_equals_int(gst_norva_video_info_match_buffer_format(&info, c.format), c.match);
        gst_caps_unref(k);
    }
}
GST_END_TEST;

// The allocator's memories point into the caller's bytes, so the vector has to outlive every
// memory and share made from it. The test walks through map, share, span and copy, and follows the
// offsets at each step.
GST_START_TEST(allocator_wraps_without_owning) {
    GstAllocator *allocator = gst_norvabuf_allocator_new();
    // GStreamer objects begin with a floating reference. The constructor must have turned it into
    // an ordinary one, owned by the caller, which the single unref at the end gives back.
    fail_if(g_object_is_floating(allocator));
    fail_unless_equals_int(GST_OBJECT_REFCOUNT_VALUE(allocator), 1);
    fail_unless(GST_OBJECT_FLAG_IS_SET(allocator, GST_ALLOCATOR_FLAG_CUSTOM_ALLOC));

    // Each byte holds its own index, so a wrong offset shows up as a wrong value in the
    // comparisons below.
    std::vector<guint8> data(64);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<guint8>(i);

    GstMemory *mem = gst_norvabuf_allocator_wrap(allocator, GST_MEMORY_FLAG_NO_SHARE, data.data(), data.size());
    fail_unless(gst_memory_is_type(mem, "norvabuf"));
    fail_unless(mem->allocator == allocator && mem->parent == nullptr);
    fail_unless(mem->size == 64 && mem->maxsize == 64 && mem->offset == 0 && mem->align == 0);
    fail_unless(GST_MEMORY_FLAG_IS_SET(mem, GST_MEMORY_FLAG_NO_SHARE));
    GstMapInfo map;
    fail_unless(gst_memory_map(mem, &map, GST_MAP_READ));
    fail_unless(map.data == data.data() && map.size == 64);
    gst_memory_unmap(mem, &map);
    gst_memory_unref(mem);

    // Share: read-only, parent set, offsets add up, same data.
    mem = gst_norvabuf_allocator_wrap(allocator, GstMemoryFlags(0), data.data(), data.size());
    // A size of -1 means up to the end: 64 - 4 = 60. The maxsize stays that of the whole block,
    // 64.
    GstMemory *tail = gst_memory_share(mem, 4, -1);
    fail_unless(tail->parent == mem && tail->offset == 4 && tail->size == 60 && tail->maxsize == 64);
    fail_unless(GST_MEMORY_IS_READONLY(tail));
    fail_unless(gst_memory_is_type(tail, "norvabuf"));
    // A share of a share hangs on the root memory and not on the share it was made from. Its
    // offset is therefore counted from the root: 4 + 2 = 6.
    GstMemory *inner = gst_memory_share(tail, 2, 8);
    fail_unless(inner->parent == mem && inner->offset == 6 && inner->size == 8);
    fail_unless(gst_memory_map(inner, &map, GST_MAP_READ));
    fail_unless(map.data == data.data() + 6 && map.size == 8);
    gst_memory_unmap(inner, &map);
    // Shares are read-only, so a write mapping fails. A failed map leaves nothing to unmap.
    fail_if(gst_memory_map(inner, &map, GST_MAP_WRITE));

    // Spans: adjacent shares of one parent.
    GstMemory *first = gst_memory_share(mem, 0, 16);
    GstMemory *second = gst_memory_share(mem, 16, 16);
    GstMemory *third = gst_memory_share(mem, 40, 8);
    // A value that neither check expects, so the 0 below has to be written by the call.
    gsize offset = 99;
    // The first share covers bytes 0 to 15 and the second starts at 16, so they join. The reported
    // offset is where the first of the pair begins in the parent.
    fail_unless(gst_memory_is_span(first, second, &offset));
    fail_unless_equals_int(offset, 0);
    // The second share ends at byte 32 and the third begins at 40, so the gap breaks the span. The
    // offset is written even so: 16, the start of the second share.
    fail_if(gst_memory_is_span(second, third, &offset));
    fail_unless_equals_int(offset, 16);

    // Copy: system memory with the bytes; a copy from the end or past it is empty.
    GstMemory *copy = gst_memory_copy(tail, 2, 5);
    // Unlike a share, a copy no longer depends on the wrapped bytes. Offset 2 within the tail,
    // which itself starts at 4, makes the copy begin at byte 6.
    fail_if(gst_memory_is_type(copy, "norvabuf"));
    fail_unless(gst_memory_map(copy, &map, GST_MAP_READ));
    fail_unless(map.size == 5 && std::memcmp(map.data, data.data() + 6, 5) == 0);
    gst_memory_unmap(copy, &map);
    gst_memory_unref(copy);
    // The tail holds 60 bytes. 60 is exactly its end, 64 is the block's maxsize, and 200 lies
    // beyond both. Each must give an empty memory, not null and not a negative length.
    const gssize empty_offsets[] = {60, 64, 200};
    for (gssize off : empty_offsets) {
        copy = gst_memory_copy(tail, off, -1);
        fail_unless(copy != nullptr);
        fail_unless_equals_int(gst_memory_get_sizes(copy, nullptr, nullptr), 0);
        gst_memory_unref(copy);
    }
    copy = gst_memory_copy(mem, 0, -1);
    fail_unless(gst_memory_map(copy, &map, GST_MAP_READ));
    fail_unless(map.size == 64 && std::memcmp(map.data, data.data(), 64) == 0);
    gst_memory_unmap(copy, &map);
    gst_memory_unref(copy);

    // Freeing every memory leaves the data as it was.
    for (GstMemory *m : {first, second, third, inner, tail, mem})
        gst_memory_unref(m);
    for (size_t i = 0; i < data.size(); ++i)
        fail_unless_equals_int(data[i], i);
    gst_object_unref(allocator);
}
GST_END_TEST;

namespace {
// What countRelease saw, for the tests to check. The memory is gone by the time they look, so
// `last` serves for comparing addresses and must not be followed; the size is saved separately for
// that reason.
struct Released {
    int calls = 0;
    GstMemory *last = nullptr;
    gsize lastSize = 0;
};
void countRelease(GstMemory *memory, gpointer data) {
    Released *r = static_cast<Released *>(data);
    ++r->calls;
    r->last = memory;
    // The size is read inside the callback, which relies on the memory's fields still being intact
    // while the release function runs.
    r->lastSize = memory->size;
}
} // namespace

// Records of freed memories are reused (a steady stream makes none), shares are not kept, and a release function
// runs once when the last reference goes, never again for the record's next memory.
GST_START_TEST(allocator_reuses_records_and_releases) {
    GstAllocator *allocator = gst_norvabuf_allocator_new();
    std::vector<guint8> data(96);
    Released released;
    // Neither 0 nor 3, the counts expected below, so a call that leaves them untouched is noticed.
    guint records = 99, free_records = 99;

    GstMemory *mems[3];
    for (int i = 0; i < 3; ++i) {
        // The 96 bytes are cut into three pieces of 32; the last one covers bytes 64 to 95.
        mems[i] = gst_norvabuf_allocator_wrap(allocator, GST_MEMORY_FLAG_READONLY, data.data() + 32 * i, 32);
        gst_norvabuf_memory_set_release(mems[i], countRelease, &released);
    }
    // The first number counts the records that exist, in use or not, and the second those waiting
    // for reuse.
    gst_norvabuf_allocator_get_records(allocator, &records, &free_records);
    fail_unless_equals_int(records, 3);
    fail_unless_equals_int(free_records, 0);

    GstMemory *share = gst_memory_share(mems[0], 8, 8);
    gst_memory_unref(mems[0]);
    fail_unless_equals_int(released.calls, 0); // the share still holds its parent
    gst_memory_unref(share);
    fail_unless_equals_int(released.calls, 1);
    // The release ran for the parent and not for the share that was dropped last: the size is the
    // parent's 32, not the share's 8.
    fail_unless(released.last == mems[0] && released.lastSize == 32);
    gst_memory_unref(mems[2]);
    gst_memory_unref(mems[1]);
    fail_unless_equals_int(released.calls, 3);
    gst_norvabuf_allocator_get_records(allocator, &records, &free_records);
    // Still 3 and not 4, since the share left no record behind. The memories were freed in a
    // different order than they were wrapped, which makes no difference.
    fail_unless_equals_int(records, 3);
    fail_unless_equals_int(free_records, 3);

    // The next wraps take the freed records, as new memories: fresh data, flags and no release function.
    for (int round = 0; round < 4; ++round) {
        // Offset, size and flags all differ from those the records had before, so anything left
        // over from the earlier memory would show. Each round gives its memory back before the
        // next one, so one record at a time is enough.
        GstMemory *m = gst_norvabuf_allocator_wrap(allocator, GstMemoryFlags(0), data.data() + 16, 48);
        GstMapInfo map;
        fail_unless(gst_memory_map(m, &map, GST_MAP_READ));
        fail_unless(map.data == data.data() + 16 && map.size == 48);
        gst_memory_unmap(m, &map);
        fail_if(GST_MEMORY_IS_READONLY(m));
        fail_unless_equals_int(GST_MINI_OBJECT_REFCOUNT_VALUE(m), 1);
        gst_memory_unref(m);
    }
    gst_norvabuf_allocator_get_records(allocator, &records, &free_records);
    fail_unless_equals_int(records, 3);
    fail_unless_equals_int(free_records, 3);
    // Four more memories have come and gone without a call: a release function belongs to the
    // memory it was set on and does not stay with the record.
    fail_unless_equals_int(released.calls, 3);
    gst_object_unref(allocator);
}
GST_END_TEST;

namespace {
// Counts in the int that the detach was given, which must therefore stay alive until the last
// reader has unmapped.
void countUnmapped(GstMemory *, gpointer data) { ++*static_cast<int *>(data); }
} // namespace

// A detach redirects a memory to a copy of its data; a reader that mapped the memory (or a share of it) before keeps
// the wrapped data, and the detach's function runs once, when the last of those readers unmaps. A memory detached
// with no reader is done at once; a share cannot be detached.
GST_START_TEST(detach_waits_for_earlier_mappings) {
    GstAllocator *allocator = gst_norvabuf_allocator_new();
    std::vector<guint8> data(64, 7);
    int unmapped = 0;

    GstMemory *mem = gst_norvabuf_allocator_wrap(allocator, GST_MEMORY_FLAG_READONLY, data.data(), data.size());
    // With no mapping open the detach finishes at once and says so by its return value. The
    // function is not called then, neither now nor later, as the 0 below shows, so a caller has to
    // treat COPIED itself as the signal that the wrapped data is free.
    fail_unless_equals_int(gst_norvabuf_memory_detach(mem, countUnmapped, &unmapped), GST_NORVABUF_DETACH_COPIED);
    GstMapInfo map;
    fail_unless(gst_memory_map(mem, &map, GST_MAP_READ));
    fail_unless(map.data != data.data() && map.data[0] == 7);
    gst_memory_unmap(mem, &map);
    gst_memory_unref(mem);
    fail_unless_equals_int(unmapped, 0);

    mem = gst_norvabuf_allocator_wrap(allocator, GST_MEMORY_FLAG_READONLY, data.data(), data.size());
    GstMemory *share = gst_memory_share(mem, 8, 16);
    // The refusal leaves no trace: the function is not kept, and the share can still be mapped
    // afterwards.
    fail_unless_equals_int(gst_norvabuf_memory_detach(share, countUnmapped, &unmapped), GST_NORVABUF_DETACH_NONE);
    GstMapInfo whole, part;
    fail_unless(gst_memory_map(mem, &whole, GST_MAP_READ));
    fail_unless(gst_memory_map(share, &part, GST_MAP_READ));
    fail_unless_equals_int(gst_norvabuf_memory_detach(mem, countUnmapped, &unmapped), GST_NORVABUF_DETACH_MAPPED);
    // A second detach while readers remain reports MAPPED again but does not add a second call:
    // the count ends at 1.
    fail_unless_equals_int(gst_norvabuf_memory_detach(mem, countUnmapped, &unmapped), GST_NORVABUF_DETACH_MAPPED);
    // Pointers handed out earlier do not move. The share's mapping counts as a reader of the
    // parent, and its data still starts 8 bytes into the wrapped block.
    fail_unless(whole.data == data.data() && part.data == data.data() + 8);
    // A mapping made after the detach reads the copy and is waited for as well.
    fail_unless(gst_memory_map(mem, &map, GST_MAP_READ));
    fail_unless(map.data != data.data() && map.data[0] == 7);
    gst_memory_unmap(mem, &whole);
    gst_memory_unmap(share, &part);
    // Both earlier readers are done, but the mapping of the copy is still open and holds the call
    // back until it is unmapped too.
    fail_unless_equals_int(unmapped, 0);
    gst_memory_unmap(mem, &map);
    fail_unless_equals_int(unmapped, 1);
    // The write makes the wrapped bytes differ from the copy, so the next read shows which of the
    // two the share uses.
    data[0] = 9; // the wrapped data is the owner's again
    fail_unless(gst_memory_map(share, &part, GST_MAP_READ));
    // The share starts at byte 8 of its parent, so index -8 reaches the parent's byte 0 and stays
    // inside the block. It reads 7 from the copy and not the 9 just written, so the share follows
    // its parent's redirection.
    fail_unless(part.data[-8] == 7);
    gst_memory_unmap(share, &part);
    fail_unless_equals_int(unmapped, 1);
    gst_memory_unref(share);
    gst_memory_unref(mem);
    gst_object_unref(allocator);
}
GST_END_TEST;

// Memories of GStreamer's dmabuf allocator get their release function through the allocator: one record for all.
GST_START_TEST(release_of_dmabuf_memory) {
    const int fd = memfd_create("norvabuf-release", MFD_CLOEXEC);
    fail_unless(fd >= 0);
    // A new memfd is empty, so it must be given the size that the memories will claim.
    fail_unless(ftruncate(fd, 4096) == 0);
    GstAllocator *allocator = gst_dmabuf_allocator_new();
    Released released;
    for (int i = 0; i < 3; ++i) {
        // Without DONT_CLOSE, freeing the first memory would close the descriptor, and the
        // following ones would be built on a closed one.
        GstMemory *m = gst_dmabuf_allocator_alloc_with_flags(allocator, fd, 4096, GST_FD_MEMORY_FLAG_DONT_CLOSE);
        fail_unless(m != nullptr);
        gst_norvabuf_memory_set_release(m, countRelease, &released);
        gst_memory_unref(m);
        // The count rises right after each unref: the function runs within it and once for each
        // memory, though all three come from the same allocator.
        fail_unless_equals_int(released.calls, i + 1);
        fail_unless(released.last == m && released.lastSize == 4096);
    }
    // A memory without a release function of its own runs none.
    GstMemory *plain = gst_dmabuf_allocator_alloc_with_flags(allocator, fd, 4096, GST_FD_MEMORY_FLAG_DONT_CLOSE);
    // The allocator has already served memories with a release function, and this one must not
    // inherit any of them.
    gst_memory_unref(plain);
    fail_unless_equals_int(released.calls, 3);
    gst_object_unref(allocator);
    // F_GETFD returns -1 for a closed descriptor, so this detects a close by a memory or by the
    // allocator.
    fail_unless(fcntl(fd, F_GETFD) != -1); // the descriptor stays the caller's
    close(fd);
}
GST_END_TEST;

// A test runs only if it is added to one of these cases; defining it above is not enough.
static Suite *video_format_suite() {
    Suite *s = suite_create("norvavideoformat");
    TCase *formats = tcase_create("formats");
    suite_add_tcase(s, formats);
    tcase_add_test(formats, every_format_maps_both_ways);
    tcase_add_test(formats, strings_match_exactly);
    tcase_add_test(formats, mosaic_changes_only_bayer_orders);
    tcase_add_test(formats, pixel_formats_without_a_row_give_nothing);
    tcase_add_test(formats, buffer_types_by_pixel_format);
    TCase *infos = tcase_create("infos");
    suite_add_tcase(s, infos);
    tcase_add_test(infos, video_info_from_caps);
    tcase_add_test(infos, video_info_refusals);
    tcase_add_test(infos, video_info_from_buffer_format);
    tcase_add_test(infos, caps_match_buffer_formats);
    TCase *allocator = tcase_create("allocator");
    suite_add_tcase(s, allocator);
    tcase_add_test(allocator, allocator_wraps_without_owning);
    tcase_add_test(allocator, allocator_reuses_records_and_releases);
    tcase_add_test(allocator, release_of_dmabuf_memory);
    tcase_add_test(allocator, detach_waits_for_earlier_mappings);
    return s;
}

// The macro builds the name of the suite function from its argument, so video_format here and
// video_format_suite above must change together.
GST_CHECK_MAIN(video_format);
