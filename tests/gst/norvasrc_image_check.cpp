// norvasrc's images against the capture context's own capture on the same simulated platform: with the controls
// fixed (no automatic exposure or white balance, fixed gains), the luma plane of an NV12 buffer read through its
// video meta is, byte for byte, the luma the capture context captures itself of the same scene frame, with and
// without scaling, at a width whose stride is padded (720 wide, 768-byte rows). The chroma siting of the caps reaches
// the device: the chroma plane of "chroma-site=jpeg" (interstitial) and of "mpeg2" (co-sited) is each the context's
// own capture with that siting, and the two differ.
// An RGB frame is labelled full range: GStreamer's own conversion to grey keeps its values.
// The capture context first: the check library defines a macro named fail.
#include "testcontext.h"
#include "testparam.h"

#include "sensors/iifdatagen.h"

#include "norvasrc_workspace.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gst/check/gstharness.h>
#include <gst/video/video.h>

extern "C" void gst_plugin_norvasrc_register(void);

using namespace norvasrc_test;

namespace {

struct ImageCase {
    const char *sceneWidth, *sceneHeight;
    unsigned width, height; // the NV12 output
};

const ImageCase kImageCases[] = {
    {"640", "480", 640, 480}, // the sensor's size: no scaling
    {"960", "720", 720, 540}, // scaled, rows padded to 768 bytes
};

/** Frames captured before the compared one, in both captures: the same history of the device. */
constexpr int kFrame = 4;

/** The fixed white balance and exposure both captures use. */
constexpr unsigned kExposureUs = 15000;

/** Rows of one plane of one frame, without their padding. */
using Luma = std::vector<guint8>;

/** The luma and chroma planes of an NV12 frame. */
struct Planes {
    Luma luma, chroma;
};

/** Rows [0, rows) of `width` bytes from `data`, rows `stride` apart. */
void appendRows(Luma *to, const guint8 *data, size_t stride, unsigned width, unsigned rows) {
    for (unsigned row = 0; row < rows; ++row)
        to->insert(to->end(), data + row * stride, data + row * stride + width);
}

/**
 * The planes of frame kFrame as the capture context captures it itself, with the parameter file of `ws`, its chroma
 * interstitial or co-sited.
 */
Planes contextPlanes(const Workspace &ws, unsigned width, unsigned height, bool interstitial) {
    TEST_PARAM param;
    std::string program, option = "-source", name = ws.params;
    char *argv[] = {&program[0], &option[0], &name[0], nullptr};
    fail_unless_equals_int(param.load_parameters(3, argv), 0);
    TestContext context;
    fail_unless(context.preconfigure(param, 0), "the capture context cannot be set up");
    BufferFormat format;
    format.format = YUV_420_PL12_8;
    format.width = width;
    format.height = height;
    format.bChromaInterstitial = interstitial;
    BufferFrameBounds bounds{0, 0, 0, 0};
    fail_unless(context.configureOutput(format, &bounds), "no NV12 output of %ux%u", width, height);
    // What the element programs with the properties its test sets (below).
    context.enableGMA(true);
    context.setWhiteBalanceCorrectionType(5);
    context.setRedBalance(1.0);
    context.setBlueBalance(1.0);
    context.enableBlackWhiteMode(false);
    context.enableWDRAuto(false);
    // The image settings at the properties' defaults, which the element applies at start.
    context.setBrightness(0.0);
    context.setContrast(1.0);
    context.setSaturation(1.0);
    context.setSharpness(0.5);
    context.setDenoiserLevel(0.5);
    context.setWDRLevel(0.0);
    context.enableFlickerRejection(false, 0.0);
    context.enableAutoExposure(false);
    ISPC::Camera &camera = *context.pCamera;
    fail_unless_equals_int(camera.startCapture(), QOR_RES_OK);
    fail_unless_equals_int(context.getSensor()->setExposureGain(kExposureUs, 1.0), QOR_RES_OK);
    Planes planes;
    for (int i = 0; i <= kFrame; ++i) {
        fail_unless_equals_int(camera.enqueueShot(), QOR_RES_OK);
        ISPC::Shot shot;
        fail_unless_equals_int(camera.acquireShot(shot, true, true), QOR_RES_OK);
        if (i == kFrame) {
            fail_unless(shot.YUV.data != nullptr && shot.YUV.width == width && shot.YUV.height == height);
            appendRows(&planes.luma, shot.YUV.data + shot.YUV.offset, shot.YUV.stride, width, height);
            appendRows(&planes.chroma, shot.YUV.data + shot.YUV.offsetCbCr, shot.YUV.strideCbCr, width, height / 2);
        }
        fail_unless_equals_int(camera.releaseShot(shot), QOR_RES_OK);
    }
    fail_unless(context.stopCapture());
    return planes;
}

/**
 * The planes of frame kFrame of norvasrc's NV12 output with the caps' "chroma-site" (none when null), read through
 * the buffer's video meta.
 */
Planes elementPlanes(unsigned width, unsigned height, const char *site, gint *stride) {
    GstBus *bus = nullptr;
    GstElement *src = makeSource(&bus);
    g_object_set(src, "use-dmabuf", FALSE, "exposure-auto", FALSE, "exposure-time", kExposureUs, "exposure-gain", 0.0f,
                 "awb-enable", FALSE, "red-balance", 1.0f, "blue-balance", 1.0f, "night-mode", FALSE, "wdr-auto", FALSE,
                 "gma-enable", TRUE, "alloc-buffers", 3, "preenq-buffers", 0, nullptr);
    gst_util_set_object_arg(G_OBJECT(src), "ff-mode", "OFF");
    GstHarness *h = gst_harness_new_with_element(src, nullptr, "src");
    // A peer that reads the video meta gets the device's rows as they are, padding and all.
    gst_harness_add_propose_allocation_meta(h, GST_VIDEO_META_API_TYPE, nullptr);
    gchar *caps = site != nullptr ? g_strdup_printf("video/x-raw, format=NV12, width=%u, height=%u, chroma-site=%s",
                                                    width, height, site)
                                  : g_strdup_printf("video/x-raw, format=NV12, width=%u, height=%u", width, height);
    gst_harness_set_sink_caps_str(h, caps);
    g_free(caps);
    gst_harness_use_systemclock(h);
    gst_harness_play(h);
    Planes planes;
    for (int i = 0; i <= kFrame; ++i) {
        GstBuffer *buffer = gst_harness_pull(h);
        fail_unless(buffer != nullptr, "no buffer: %s", errorText(bus).c_str());
        if (i == kFrame) {
            GstVideoMeta *meta = gst_buffer_get_video_meta(buffer);
            fail_unless(meta != nullptr && meta->width == width && meta->height == height && meta->n_planes == 2);
            *stride = meta->stride[0];
            GstMapInfo map;
            fail_unless(gst_buffer_map(buffer, &map, GST_MAP_READ));
            fail_unless(meta->offset[0] + static_cast<gsize>(meta->stride[0]) * (height - 1) + width <= map.size);
            fail_unless(meta->offset[1] + static_cast<gsize>(meta->stride[1]) * (height / 2 - 1) + width <= map.size);
            appendRows(&planes.luma, map.data + meta->offset[0], meta->stride[0], width, height);
            appendRows(&planes.chroma, map.data + meta->offset[1], meta->stride[1], width, height / 2);
            gst_buffer_unmap(buffer, &map);
        }
        gst_buffer_unref(buffer);
    }
    NORVA_FAIL_IF_ERROR(bus);
    gst_harness_teardown(h);
    dropSource(src, bus);
    return planes;
}

/** The first byte at which two planes of `width` columns differ, or fails. */
void expectSame(const Luma &got, const Luma &expected, unsigned width, const char *what) {
    fail_unless_equals_int(got.size(), expected.size());
    size_t first = got.size();
    for (size_t i = 0; i < got.size() && first == got.size(); ++i)
        first = got[i] != expected[i] ? i : first;
    fail_unless(first == got.size(), "%s differs first at row %zu, column %zu: %u, the context's %u", what,
                first / width, first % width, got[first], expected[first]);
}

} // namespace

GST_START_TEST(test_luma_equals_the_context_capture) {
    const ImageCase &c = kImageCases[__i__];
    Workspace ws(c.sceneWidth, c.sceneHeight);
    ws.writeParams("-CT0_AE 0 -CT0_WBC 0");
    // the caps' default chroma siting is co-sited
    const Luma expected = contextPlanes(ws, c.width, c.height, false).luma;
    gint stride = 0;
    const Luma got = elementPlanes(c.width, c.height, nullptr, &stride).luma;
    fail_unless_equals_int(stride, (c.width + 63) / 64 * 64);
    expectSame(got, expected, c.width, "luma");
    // Not a flat image: the scene's patches and ramp are there.
    guint8 low = 255, high = 0;
    for (guint8 v : got) {
        low = v < low ? v : low;
        high = v > high ? v : high;
    }
    fail_unless(high - low > 100, "luma from %u to %u only", low, high);
}
GST_END_TEST;

// The display's RGB frames span 0 to 255 and their caps say so: GStreamer's videoconvert, reading the caps, turns a
// BGR frame into grey without stretching it as if it were limited range (16 to 235), which turned 35 into 18 and 235
// into 252.
GST_START_TEST(test_rgb_caps_say_full_range) {
    const std::string convert = std::string(NORVA_GST_PLUGINS_DIR) + "/libgstvideoconvertscale.so";
    GstPlugin *plugin = gst_plugin_load_file(convert.c_str(), nullptr);
    fail_unless(plugin != nullptr, "%s does not load", convert.c_str());
    gst_object_unref(plugin);
    Workspace ws;
    GstBus *bus = nullptr;
    GstElement *src = makeSource(&bus);
    // The generator's reference exposure keeps the scene's own levels, its patches from black to white (the parameter
    // file's exposure, 0, is the shortest, a nearly black picture).
    g_object_set(src, "use-dmabuf", FALSE, "gma-enable", TRUE, "exposure-auto", FALSE, "exposure-time",
                 static_cast<guint>(IIFDG_ReferenceExposure()), nullptr);
    GstHarness *h = playHarness(src, "video/x-raw, format=BGR, width=320, height=240");
    GstBuffer *bgr = pullWithin(h, 60);
    fail_unless(bgr != nullptr, "no buffer: %s", errorText(bus).c_str());
    GstCaps *caps = gst_pad_get_current_caps(h->sinkpad);
    fail_unless(caps != nullptr);
    GstVideoInfo info;
    fail_unless(gst_video_info_from_caps(&info, caps));
    gchar *text = gst_caps_to_string(caps);
    fail_unless(info.colorimetry.range == GST_VIDEO_COLOR_RANGE_0_255, "%s: not full range", text);
    fail_unless(info.colorimetry.matrix == GST_VIDEO_COLOR_MATRIX_RGB, "%s: not an RGB matrix", text);
    g_free(text);
    // Stopped before the conversion, which may be slow: a source still streaming would give up waiting for the frames
    // the harness keeps meanwhile. The buffer taken stays readable.
    fail_unless_equals_int(gst_element_set_state(src, GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
    NORVA_FAIL_IF_ERROR(bus);

    GstHarness *vc = gst_harness_new("videoconvert");
    gst_harness_set_src_caps(vc, caps); // takes the caps
    gst_harness_set_sink_caps_str(vc, "video/x-raw, format=GRAY8, width=320, height=240");
    fail_unless_equals_int(gst_harness_push(vc, gst_buffer_ref(bgr)), GST_FLOW_OK);
    GstBuffer *grey = gst_harness_pull(vc);
    fail_unless(grey != nullptr);
    GstVideoInfo greyInfo;
    gst_video_info_set_format(&greyInfo, GST_VIDEO_FORMAT_GRAY8, 320, 240);
    GstVideoFrame in, out;
    fail_unless(gst_video_frame_map(&in, &info, bgr, GST_MAP_READ));
    fail_unless(gst_video_frame_map(&out, &greyInfo, grey, GST_MAP_READ));
    // Grey is the luma of either standard's matrix, within rounding; the frame reaches both ends of the range.
    int worst = 0, low = 255, high = 0;
    for (int y = 0; y < 240; ++y) {
        const guint8 *p = static_cast<const guint8 *>(GST_VIDEO_FRAME_PLANE_DATA(&in, 0)) +
                          static_cast<gsize>(y) * GST_VIDEO_FRAME_PLANE_STRIDE(&in, 0);
        const guint8 *g = static_cast<const guint8 *>(GST_VIDEO_FRAME_PLANE_DATA(&out, 0)) +
                          static_cast<gsize>(y) * GST_VIDEO_FRAME_PLANE_STRIDE(&out, 0);
        for (int x = 0; x < 320; ++x, p += 3) {
            const double b = p[0], gr = p[1], r = p[2];
            const double y601 = 0.299 * r + 0.587 * gr + 0.114 * b, y709 = 0.2126 * r + 0.7152 * gr + 0.0722 * b;
            const double off = std::min(std::abs(g[x] - y601), std::abs(g[x] - y709));
            worst = std::max(worst, static_cast<int>(off + 0.5));
            low = std::min(low, static_cast<int>(g[x]));
            high = std::max(high, static_cast<int>(g[x]));
        }
    }
    gst_video_frame_unmap(&in);
    gst_video_frame_unmap(&out);
    fail_unless(worst <= 2, "grey differs from the BGR frame's luma by up to %d", worst);
    fail_unless(low < 40 && high > 150, "grey from %d to %d only", low, high);
    gst_buffer_unref(grey);
    gst_buffer_unref(bgr);
    gst_harness_teardown(vc);
    gst_harness_teardown(h);
    dropSource(src, bus);
}
GST_END_TEST;

GST_START_TEST(test_chroma_site_reaches_the_encoder) {
    Workspace ws("640", "480");
    ws.writeParams("-CT0_AE 0 -CT0_WBC 0");
    gint stride = 0;
    Luma chroma[2];
    for (const bool interstitial : {true, false}) {
        const Planes expected = contextPlanes(ws, 640, 480, interstitial);
        const Planes got = elementPlanes(640, 480, interstitial ? "jpeg" : "mpeg2", &stride);
        expectSame(got.chroma, expected.chroma, 640, interstitial ? "jpeg chroma" : "mpeg2 chroma");
        chroma[interstitial] = got.chroma;
    }
    // half a pixel apart on the scene's edges
    size_t differ = 0;
    for (size_t i = 0; i < chroma[0].size(); ++i)
        differ += chroma[0][i] != chroma[1][i];
    fail_unless(differ > chroma[0].size() / 100, "co-sited and interstitial chroma differ in %zu of %zu samples",
                differ, chroma[0].size());
}
GST_END_TEST;

static Suite *norvasrc_image_suite(void) {
    Suite *s = suite_create("norvasrc_image");
    TCase *tc = tcase_create("image");
    tcase_set_timeout(tc, 60);
    suite_add_tcase(s, tc);
    tcase_add_loop_test(tc, test_luma_equals_the_context_capture, 0, G_N_ELEMENTS(kImageCases));
    tcase_add_test(tc, test_rgb_caps_say_full_range);
    tcase_add_test(tc, test_chroma_site_reaches_the_encoder);
    return s;
}

int main(int argc, char **argv) {
    gst_check_init(&argc, &argv);
    gst_plugin_norvasrc_register();
    Suite *s = norvasrc_image_suite();
    return gst_check_run_suite(s, "norvasrc_image", __FILE__);
}
