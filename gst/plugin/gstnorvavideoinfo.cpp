/*
 * Converts between three descriptions of a pad's output: caps, the ISP's buffer format and
 * GstNorvaVideoInfo. One constant table, indexed by the format enumeration, drives the mappings,
 * and no state is kept between calls. Caps and buffer formats each take their own path into the
 * same structure; the match function converts a buffer format and compares the result with a
 * stored description field by field. The two paths therefore have to fill the compared fields by
 * the same rules, or outputs that fit a pad would stop matching it.
 */
#include "gstnorvavideoinfo.h"

#include <cstring>

#include "bufferformat.h"

namespace {

struct FormatRow {
    const char *name; // null for the GStreamer raw formats, which GStreamer names
    GstVideoFormat video_format;
    pxlFormat pixel_format;
    // The four orders of a depth share one pixel format, so this field is what tells their rows
    // apart.
    MOSAICType mosaic;
};

// Indexed by GstNorvaVideoFormat. The ISP names RGB formats by their order in a 32-bit word, GStreamer by their
// byte order in memory, so the RGB family maps crosswise.
const FormatRow kFormats[] = {
    {"UNKNOWN", GST_VIDEO_FORMAT_UNKNOWN, PXL_NONE, MOSAIC_NONE},
    {nullptr, GST_VIDEO_FORMAT_RGB, BGR_888_24, MOSAIC_NONE},
    {nullptr, GST_VIDEO_FORMAT_BGR, RGB_888_24, MOSAIC_NONE},
    {nullptr, GST_VIDEO_FORMAT_RGBx, BGR_888_32, MOSAIC_NONE},
    {nullptr, GST_VIDEO_FORMAT_BGRx, RGB_888_32, MOSAIC_NONE},
    {nullptr, GST_VIDEO_FORMAT_v308, PXL_ISP_444IL3YCrCb8, MOSAIC_NONE},
    {nullptr, GST_VIDEO_FORMAT_NV12, YUV_420_PL12_8, MOSAIC_NONE},
    {nullptr, GST_VIDEO_FORMAT_NV21, YVU_420_PL12_8, MOSAIC_NONE},
    {nullptr, GST_VIDEO_FORMAT_NV16, YUV_422_PL12_8, MOSAIC_NONE},
    {nullptr, GST_VIDEO_FORMAT_NV61, YVU_422_PL12_8, MOSAIC_NONE},
    {nullptr, GST_VIDEO_FORMAT_NV12_10LE32, YUV_420_PL12_10, MOSAIC_NONE},
    {"rggb", GST_VIDEO_FORMAT_UNKNOWN, BAYER_RGGB_8, MOSAIC_RGGB},
    {"grbg", GST_VIDEO_FORMAT_UNKNOWN, BAYER_RGGB_8, MOSAIC_GRBG},
    {"gbrg", GST_VIDEO_FORMAT_UNKNOWN, BAYER_RGGB_8, MOSAIC_GBRG},
    {"bggr", GST_VIDEO_FORMAT_UNKNOWN, BAYER_RGGB_8, MOSAIC_BGGR},
    {"rggb10nrv", GST_VIDEO_FORMAT_UNKNOWN, BAYER_RGGB_10, MOSAIC_RGGB},
    {"grbg10nrv", GST_VIDEO_FORMAT_UNKNOWN, BAYER_RGGB_10, MOSAIC_GRBG},
    {"gbrg10nrv", GST_VIDEO_FORMAT_UNKNOWN, BAYER_RGGB_10, MOSAIC_GBRG},
    {"bggr10nrv", GST_VIDEO_FORMAT_UNKNOWN, BAYER_RGGB_10, MOSAIC_BGGR},
    {"rggb12nrv", GST_VIDEO_FORMAT_UNKNOWN, BAYER_RGGB_12, MOSAIC_RGGB},
    {"grbg12nrv", GST_VIDEO_FORMAT_UNKNOWN, BAYER_RGGB_12, MOSAIC_GRBG},
    {"gbrg12nrv", GST_VIDEO_FORMAT_UNKNOWN, BAYER_RGGB_12, MOSAIC_GBRG},
    {"bggr12nrv", GST_VIDEO_FORMAT_UNKNOWN, BAYER_RGGB_12, MOSAIC_BGGR},
};
// The array takes its size from its rows, so this catches a row forgotten when the enumeration
// grows: 22 + 1 = 23 rows. It does not notice two rows in the wrong order.
static_assert(sizeof(kFormats) / sizeof(kFormats[0]) == GST_NORVA_VIDEO_FORMAT_LAST + 1, "one row per format");

// Relies on the twelve Bayer values being contiguous, 11 to 22.
bool is_bayer(GstNorvaVideoFormat format) {
    return format >= GST_NORVA_VIDEO_FORMAT_RGGB && format <= GST_NORVA_VIDEO_FORMAT_BGGR12;
}

// Both ways of building a Bayer description end here, so these two fields compare equal between
// them.
void clear_colorimetry(GstVideoInfo *info) {
    info->chroma_site = GST_VIDEO_CHROMA_SITE_UNKNOWN;
    gst_video_colorimetry_from_string(&info->colorimetry, nullptr);
}

} // namespace

// Returns the first row holding the pixel format. For Bayer that is the RGGB row, which leads each
// depth, so the result says nothing about the real order until gst_norva_video_format_apply_mosaic
// has set it.
GstNorvaVideoFormat gst_norva_video_format_from_pixel_format(pxlFormat format) {
    if (format < YVU_420_PL12_8 || format > PXL_ISP_444IL3YCrCb8)
        return GST_NORVA_VIDEO_FORMAT_UNKNOWN;
    for (int i = 1; i <= GST_NORVA_VIDEO_FORMAT_LAST; ++i)
        if (kFormats[i].pixel_format == format)
            return static_cast<GstNorvaVideoFormat>(i);
    return GST_NORVA_VIDEO_FORMAT_UNKNOWN;
}

// Changes the order and keeps the depth. Formats that are not Bayer, and mosaics outside the four
// orders, leave the format as it is.
GstNorvaVideoFormat gst_norva_video_format_apply_mosaic(GstNorvaVideoFormat format, MOSAICType mosaic) {
    if (!is_bayer(format) || mosaic < MOSAIC_RGGB || mosaic > MOSAIC_BGGR)
        return format;
    // Four orders per depth, starting at the RGGB value of the depth.
    int depth_base = GST_NORVA_VIDEO_FORMAT_RGGB + ((format - GST_NORVA_VIDEO_FORMAT_RGGB) / 4) * 4;
    // Needs MOSAICType and the format enumeration to list the orders alike. GBRG10 is 17: (17 -
    // 11) / 4 = 1, so the base is 11 + 4 = 15, and MOSAIC_RGGB adds 0 to give RGGB10.
    return static_cast<GstNorvaVideoFormat>(depth_base + (mosaic - MOSAIC_RGGB));
}

// Inverts gst_norva_video_format_from_pixel_format by trying the pixel formats in turn, so the two
// mappings cannot drift apart. The order is set to RGGB first because the forward mapping yields
// no other Bayer order: BGGR12 is looked up as RGGB12. The unknown format gives PXL_NONE, the
// first value tried, and a value past the table gives PXL_INVALID.
pxlFormat gst_norva_video_format_get_pixel_format(GstNorvaVideoFormat format) {
    GstNorvaVideoFormat rggb = gst_norva_video_format_apply_mosaic(format, MOSAIC_RGGB);
    for (int p = PXL_NONE; p <= PXL_ISP_444IL3YCbCr10; ++p)
        if (gst_norva_video_format_from_pixel_format(static_cast<pxlFormat>(p)) == rggb)
            return static_cast<pxlFormat>(p);
    return PXL_INVALID;
}

MOSAICType gst_norva_video_format_get_mosaic(GstNorvaVideoFormat format) {
    return is_bayer(format) ? kFormats[format].mosaic : MOSAIC_NONE;
}

// The upper bound shuts out the Bayer rows as well as values past the table, which keeps the index
// in range.
GstVideoFormat gst_norva_video_format_get_video_format(GstNorvaVideoFormat format) {
    if (format < GST_NORVA_VIDEO_FORMAT_RGB || format > GST_NORVA_VIDEO_FORMAT_NV12_10LE32)
        return GST_VIDEO_FORMAT_UNKNOWN;
    return kFormats[format].video_format;
}

const gchar *gst_norva_video_format_to_string(GstNorvaVideoFormat format) {
    if (format == GST_NORVA_VIDEO_FORMAT_UNKNOWN || is_bayer(format))
        return kFormats[format].name;
    // GStreamer refuses to name its unknown format, so values past the table are named here.
    GstVideoFormat video_format = gst_norva_video_format_get_video_format(format);
    if (video_format == GST_VIDEO_FORMAT_UNKNOWN)
        return kFormats[GST_NORVA_VIDEO_FORMAT_UNKNOWN].name;
    return gst_video_format_to_string(video_format);
}

// Compares with the names gst_norva_video_format_to_string gives, case included: "NV12" gives 6
// and "rggb10nrv" gives 15, while "RGGB" finds nothing. The text "UNKNOWN" matches row 0, the same
// result as no match.
GstNorvaVideoFormat gst_norva_video_format_from_string(const gchar *format) {
    g_return_val_if_fail(format != NULL, GST_NORVA_VIDEO_FORMAT_UNKNOWN);
    for (int i = 0; i <= GST_NORVA_VIDEO_FORMAT_LAST; ++i) {
        const gchar *name = gst_norva_video_format_to_string(static_cast<GstNorvaVideoFormat>(i));
        if (name && std::strcmp(name, format) == 0)
            return static_cast<GstNorvaVideoFormat>(i);
    }
    return GST_NORVA_VIDEO_FORMAT_UNKNOWN;
}

void gst_norva_video_info_init(GstNorvaVideoInfo *info) {
    g_return_if_fail(info != NULL);
    info->format = GST_NORVA_VIDEO_FORMAT_UNKNOWN;
    gst_video_info_init(&info->info);
}

// Reads the first structure of fixed caps. A missing or unlisted format, another media type or
// Bayer caps without a size give FALSE. info->format is written only on success, but info->info
// may already have changed on a failure.
gboolean gst_norva_video_info_from_caps(GstNorvaVideoInfo *info, const GstCaps *caps) {
    g_return_val_if_fail(info != NULL, FALSE);
    g_return_val_if_fail(caps != NULL, FALSE);
    g_return_val_if_fail(gst_caps_is_fixed(caps), FALSE);

    const GstStructure *s = gst_caps_get_structure(caps, 0);
    const gchar *text = gst_structure_get_string(s, "format");
    if (!text)
        return FALSE;
    GstNorvaVideoFormat format = gst_norva_video_format_from_string(text);
    if (format == GST_NORVA_VIDEO_FORMAT_UNKNOWN)
        return FALSE;

    if (gst_structure_has_name(s, "video/x-raw")) {
        if (!gst_video_info_from_caps(&info->info, caps))
            return FALSE;
        info->format = format;
        // The buffer-format path sets a chroma site only for encoder-type outputs. Dropping it
        // here for the others keeps a site from the caps from spoiling the match.
        if (BufferTypeFromPixelFormat(gst_norva_video_format_get_pixel_format(format)) != CI_TYPE_ENCODER)
            info->info.chroma_site = GST_VIDEO_CHROMA_SITE_UNKNOWN;
        return TRUE;
    }
    if (gst_structure_has_name(s, "video/x-bayer")) {
        gint width = 0, height = 0;
        if (!gst_structure_get_int(s, "width", &width) || !gst_structure_get_int(s, "height", &height))
            return FALSE;
        gst_video_info_init(&info->info);
        info->format = format;
        info->info.width = width;
        info->info.height = height;
        gint n = 0, d = 1;
        // A missing frame rate or pixel aspect ratio leaves what gst_video_info_init set, 0/1 and
        // 1/1.
        if (gst_structure_get_fraction(s, "framerate", &n, &d)) {
            info->info.fps_n = n;
            info->info.fps_d = d;
        }
        if (gst_structure_get_fraction(s, "pixel-aspect-ratio", &n, &d)) {
            info->info.par_n = n;
            info->info.par_d = d;
        }
        clear_colorimetry(&info->info);
        return TRUE;
    }
    return FALSE;
}

gboolean gst_norva_video_info_from_buffer_format(GstNorvaVideoInfo *info, const BufferFormat &buffer_format) {
    g_return_val_if_fail(info != NULL, FALSE);

    GstNorvaVideoFormat format = gst_norva_video_format_apply_mosaic(
        gst_norva_video_format_from_pixel_format(buffer_format.format), buffer_format.mosaic);
    if (format == GST_NORVA_VIDEO_FORMAT_UNKNOWN)
        return FALSE;

    GstVideoFormat video_format = gst_norva_video_format_get_video_format(format);
    if (video_format != GST_VIDEO_FORMAT_UNKNOWN) {
        // This resets the structure and fills in defaults, so the aspect ratio, chroma site and
        // colorimetry have to be set after it.
        if (!gst_video_info_set_format(&info->info, video_format, buffer_format.width, buffer_format.height))
            return FALSE;
        gint n = 1, d = 1;
        // The match compares numerator and denominator separately, so the ratio has to become a
        // fraction as in caps: 1.5 gives 3/2.
        gst_util_double_to_fraction(buffer_format.pixelAspectRatio, &n, &d);
        info->info.par_n = n;
        info->info.par_d = d;
        // Interstitial chroma lies between the luma samples, GStreamer's JPEG siting; MPEG-2
        // siting lines up with luma horizontally.
        if (BufferTypeFromPixelFormat(buffer_format.format) == CI_TYPE_ENCODER)
            info->info.chroma_site =
                buffer_format.bChromaInterstitial ? GST_VIDEO_CHROMA_SITE_JPEG : GST_VIDEO_CHROMA_SITE_MPEG2;
        else
            info->info.chroma_site = GST_VIDEO_CHROMA_SITE_UNKNOWN;
        gst_video_colorimetry_from_string(&info->info.colorimetry,
                                          gst_norva_video_format_colorimetry(format, buffer_format.bBT601));
    } else {
        gst_video_info_init(&info->info);
        info->info.width = static_cast<gint>(buffer_format.width);
        info->info.height = static_cast<gint>(buffer_format.height);
        clear_colorimetry(&info->info);
    }
    info->format = format;
    return TRUE;
}

// The flag counts for YUV only: NV12 with it set gives "bt601", while BGRx gives "sRGB" either
// way. v308 is YUV and follows the flag.
const gchar *gst_norva_video_format_colorimetry(GstNorvaVideoFormat format, bool bt601) {
    const GstVideoFormat video_format = gst_norva_video_format_get_video_format(format);
    // The caps table gives "bt709" to every format but Bayer, which labels RGB limited range (16 to 235): the
    // display's RGB frames are full range, and a player given "bt709" would crush their darks and clip their lights.
    if (video_format != GST_VIDEO_FORMAT_UNKNOWN &&
        GST_VIDEO_FORMAT_INFO_IS_RGB(gst_video_format_get_info(video_format)))
        return "sRGB";
    return bt601 ? "bt601" : "bt709";
}

// The frame rate stays out of the comparison, since the conversion from a buffer format does not
// supply one. A buffer format without a row in the table matches nothing.
gboolean gst_norva_video_info_match_buffer_format(const GstNorvaVideoInfo *info, const BufferFormat &buffer_format) {
    g_return_val_if_fail(info != NULL, FALSE);
    GstNorvaVideoInfo other;
    gst_norva_video_info_init(&other);
    if (!gst_norva_video_info_from_buffer_format(&other, buffer_format))
        return FALSE;
    const GstVideoInfo &a = info->info;
    const GstVideoInfo &b = other.info;
    return info->format == other.format && a.chroma_site == b.chroma_site && a.width == b.width &&
           a.height == b.height && a.par_n == b.par_n && a.par_d == b.par_d &&
           gst_video_colorimetry_is_equal(&a.colorimetry, &b.colorimetry);
}
