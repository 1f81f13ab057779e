// Output formats of a capture context: the scaler factors and crop that keep a pixel aspect ratio, the formats
// offered, buffer sizes, driver and dmabuf buffers seen through every mapping, and outputs switched off and on.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <random>

#include "context_fixture.h"
#include "ispc/ModuleDSC.h"
#include "ispc/ModuleESC.h"
#include "ispc/ModuleOUT.h"
#include "ispc/ModuleR2Y.h"
#include "ispc/ModuleY2R.h"
#include "ci/ci_ioctrl.h"
#include "platform/sim_capture.h"
#include "platform/sim_dmabuf.h"
#include "platform/sim_platform.h"
#include "support/hostile_files.h"

using namespace ISPC;
using norva_test::contains;
using norva_test::logOf;

namespace {

// Only format, size and pixel aspect ratio are filled in; the mosaic and the BT601 and chroma
// flags keep what BufferFormat gives them. The default is NV12 with square pixels, but callers
// also pass display and raw formats through the last argument.
BufferFormat encoder(unsigned width, unsigned height, double par = 1.0, pxlFormat f = YUV_420_PL12_8) {
    BufferFormat b;
    b.format = f;
    b.width = width;
    b.height = height;
    b.pixelAspectRatio = par;
    return b;
}

// Tests call configured() first and configure() afterwards. The member log holds the text of the
// latest captured call, so an assertion that fails can print what the context said about it.
class ContextOutputs : public norva_test::ContextTest {
protected:
    /** A configured main context on a width × height scene. */
    void configured(unsigned width, unsigned height, const std::string &setup = "\n") {
        useScene(width, height);
        setupFiles(0, writeFile("setup.txt", setup));
        // An ASSERT in a helper returns from the helper, not from the test that called it, so the
        // test goes on after a failure here.
        ASSERT_TRUE(preconfigureMain()) << log;
    }

    // Hands back the verdict of configureOutput() instead of asserting it, so the same helper
    // serves accepted and refused requests. The log is replaced, not appended to: a test that
    // looks for a message sees just the text of this request.
    bool configure(const BufferFormat &f, BufferFrameBounds *bounds = nullptr) {
        bool ok = false;
        log = logOf([&] { ok = main->configureOutput(f, bounds); });
        return ok;
    }

    // The cast is unchecked and rests on M::id naming a module of type M. The pipeline comes from
    // the camera, so main must have been configured before.
    template <class M> M *module() { return static_cast<M *>(main->pCamera->getPipeline()->getModule(M::id)); }

    // Walks the context's map of buffers, keyed by buffer id, and counts those of one output.
    // Comparing the counts before and after a call shows whether an output's buffers were kept,
    // added or freed.
    size_t buffersOf(CI_BUFFTYPE type) const {
        size_t n = 0;
        for (const auto &b : main->buffers)
            n += b.second.eType == type ? 1 : 0;
        return n;
    }
};

TEST_F(ContextOutputs, ScalingWithoutCrop) {
    configured(1920, 1080);
    // The start values differ from a real frame's bounds, so the comparisons below can pass only
    // if the call filled the structure in.
    BufferFrameBounds bounds = {-1, -1, 0, 0};
    ASSERT_TRUE(configure(encoder(1280, 720), &bounds)) << log;
    const ModuleESC *esc = module<ModuleESC>();
    // A factor is source pixels per output pixel: 1920 / 1280 = 1.5 and 1080 / 720 = 1.5. The two
    // are equal, which is what a pixel ratio of 1 needs, so nothing has to be cropped.
    EXPECT_DOUBLE_EQ(esc->aPitch[0], 1.5);
    EXPECT_DOUBLE_EQ(esc->aPitch[1], 1.5);
    // With this kind of rectangle the first two values are the offset in the source and the last
    // two the output size, not the far corner: 1280 × 1.5 reaches column 1920 from offset 0.
    EXPECT_EQ(esc->eRectType, SCALER_RECT_SIZE);
    EXPECT_EQ(esc->aRect[0], 0u);
    EXPECT_EQ(esc->aRect[1], 0u);
    EXPECT_EQ(esc->aRect[2], 1280u);
    EXPECT_EQ(esc->aRect[3], 720u);
    // Without a crop the bounds handed back are the whole frame that the context reports for
    // itself.
    const BufferFrameBounds frame = main->getBounds();
    EXPECT_EQ(bounds.x, frame.x);
    EXPECT_EQ(bounds.y, frame.y);
    EXPECT_EQ(bounds.width, frame.width);
    EXPECT_EQ(bounds.height, frame.height);
    // The request left bBT601 unset, and the conversion matrix follows from that flag.
    EXPECT_EQ(module<ModuleR2Y>()->eMatrix, ModuleR2YBase::BT709);

    std::list<BufferFormat> formats;
    ASSERT_TRUE(main->getOutputFormats(formats));
    ASSERT_EQ(formats.size(), 1u);
    EXPECT_EQ(formats.front().format, YUV_420_PL12_8);
    EXPECT_EQ(formats.front().width, 1280u);
    EXPECT_EQ(formats.front().height, 720u);
    EXPECT_DOUBLE_EQ(formats.front().pixelAspectRatio, 1.0);

    // One NV12 buffer of 1280 × 720 + 1280 × 360 bytes on whole 4096-byte pages.
    ASSERT_EQ(buffersOf(CI_TYPE_ENCODER), 1u);
    // The planes take 921600 + 460800 = 1382400 bytes, which is 337.5 pages; rounded up to 338
    // pages that gives 338 × 4096 = 1384448.
    EXPECT_EQ(main->buffers.begin()->second.size, 1384448u);
    // A buffer that was not asked for as a dmabuf has no descriptor, which the record shows as -1.
    EXPECT_EQ(main->buffers.begin()->second.fd, -1);
    EXPECT_EQ(main->pCamera->state, Camera::CAM_READY);
}

TEST_F(ContextOutputs, SquareRequestCropsColumns) {
    configured(1920, 1080);
    BufferFrameBounds bounds;
    ASSERT_TRUE(configure(encoder(1080, 1080), &bounds)) << log;
    const ModuleESC *esc = module<ModuleESC>();
    // The height sets the limit: 1080 / 1080 = 1.0, and square pixels then ask for 1.0 across as
    // well. That uses 1080 of the 1920 columns, so (1920 - 1080) / 2 = 420 are left out on each
    // side.
    EXPECT_DOUBLE_EQ(esc->aPitch[0], 1.0);
    EXPECT_DOUBLE_EQ(esc->aPitch[1], 1.0);
    EXPECT_EQ(esc->aRect[0], 420u);
    EXPECT_EQ(esc->aRect[1], 0u);
    const BufferFrameBounds frame = main->getBounds();
    // The bounds are in the units of the frame, not in image pixels. rx is the number of frame
    // units for one image column, so the 420 cropped columns have to be multiplied by it before
    // they are compared.
    const int rx = static_cast<int>(frame.width / 1920);
    EXPECT_EQ(bounds.x, frame.x + rx * 420);
    // The crop comes off both sides, hence twice 420 columns, while the height keeps the full
    // frame.
    EXPECT_EQ(bounds.width, frame.width - 2u * static_cast<unsigned>(rx) * 420u);
    EXPECT_EQ(bounds.height, frame.height);
}

// Any accepted size and ratio takes a rectangle inside the image, never scales up and stays inside the frame.
TEST_F(ContextOutputs, RandomRequestsStayInside) {
    configured(640, 480);
    const BufferFrameBounds frame = main->getBounds();
    // A fixed seed repeats the same requests from run to run with the same standard library, so a
    // failure can be reproduced from the printed size and ratio.
    std::mt19937 rng(27);
    // The scalers give pixel pairs: a one-pixel-wide output cannot be programmed (the request is not refused up front).
    std::uniform_int_distribution<unsigned> w(2, 700), h(1, 520);
    // The ratio is drawn by its logarithm, from exp(-2), about 0.14, to exp(2), about 7.4, so
    // ratios below and above 1 are equally likely. The size ranges go past 640 and 480, which lets
    // the size check refuse some requests too.
    std::uniform_real_distribution<double> logPar(-2.0, 2.0);
    unsigned accepted = 0;
    for (int i = 0; i < 40; i++) {
        // Odd rounds ask for the encoder and even ones for the display, so both scalers are
        // exercised.
        const BufferFormat f = encoder(w(rng), h(rng), std::exp(logPar(rng)), i % 2 ? YUV_420_PL12_8 : BGR_888_24);
        BufferFrameBounds b;
        // A refusal is fine here as long as it is for one of two reasons, the size or the ratio; a
        // request that fails for something else fails the test.
        if (!configure(f, &b)) {
            EXPECT_TRUE(contains(log, "invalid image size") || contains(log, "could not satisfy pixel aspect ratio"))
                << f.width << "x" << f.height << " par " << f.pixelAspectRatio << " " << FormatString(f.format) << "\n"
                << log;
            continue;
        }
        accepted++;
        // The encoder and the display each have a scaler module of their own. The cast on the
        // first branch gives both branches of the conditional the base type.
        const ModuleScalerBase *s =
            f.format == BGR_888_24 ? static_cast<const ModuleScalerBase *>(module<ModuleDSC>()) : module<ModuleESC>();
        SCOPED_TRACE(testing::Message() << f.width << "x" << f.height << " par " << f.pixelAspectRatio);
        // A factor below 1 would take less than one source pixel for an output pixel, which is
        // scaling up.
        EXPECT_GE(s->aPitch[0], 1.0);
        EXPECT_GE(s->aPitch[1], 1.0);
        // The factors go through the module's text parameters: six significant digits.
        EXPECT_NEAR(s->aPitch[0] / s->aPitch[1], f.pixelAspectRatio, 1e-4 * f.pixelAspectRatio);
        // Offset plus output size times factor is the far edge of the source rectangle. Factors
        // rounded to six digits can push it slightly past the image, so the limit allows 640 ×
        // 0.00001 = 0.0064 of a column.
        EXPECT_LE(s->aRect[0] + f.width * s->aPitch[0], 640.0 * (1 + 1e-5));
        EXPECT_LE(s->aRect[1] + f.height * s->aPitch[1], 480.0 * (1 + 1e-5));
        EXPECT_GE(b.x, frame.x);
        EXPECT_GE(b.y, frame.y);
        // The position is signed and the size unsigned; the casts keep the sum signed, so that a
        // negative position is not turned into a huge number.
        EXPECT_LE(b.x + static_cast<int>(b.width), frame.x + static_cast<int>(frame.width));
        EXPECT_LE(b.y + static_cast<int>(b.height), frame.y + static_cast<int>(frame.height));
    }
    // Without this count the loop would pass even if the context refused each request and no
    // rectangle was ever checked.
    EXPECT_GT(accepted, 10u);
}

// One row of the refusal table: the suffix of the test's name, the request, and a piece of text
// that the log must contain. The text is matched as a substring, so a row can leave out the part
// that varies, as the row with the NaN ratio does.
struct Refusal {
    const char *name;
    BufferFormat format;
    const char *message;
};

// GoogleTest finds this function by argument-dependent lookup, so it has to stay in the namespace
// of Refusal. Without it the parameter would be printed as raw bytes.
void PrintTo(const Refusal &r, std::ostream *os) { *os << r.name; }

// Size and ratio are ones a 640 × 480 image can satisfy, so the colorimetry flag alone is the
// reason for the refusal.
BufferFormat bt601Display() {
    BufferFormat f = encoder(320, 240, 1.0, RGB_888_24);
    f.bBT601 = true;
    return f;
}

// The format names an RGGB layout while the mosaic is set separately, so a request can carry a
// mosaic that contradicts the image.
BufferFormat bayer(MOSAICType m, unsigned w, unsigned h) {
    BufferFormat f = encoder(w, h, 1.0, BAYER_RGGB_10);
    f.mosaic = m;
    return f;
}

class OutputRefusals : public ContextOutputs, public testing::WithParamInterface<Refusal> {};

TEST_P(OutputRefusals, ChangeNothing) {
    configured(640, 480);
    EXPECT_FALSE(configure(GetParam().format));
    EXPECT_TRUE(contains(log, GetParam().message)) << log;
    // A refusal must come before anything is changed: no buffer exists and the output module still
    // has no encoder format.
    EXPECT_FALSE(main->isBuffersAllocated());
    EXPECT_EQ(module<ModuleOUT>()->encoderType, PXL_NONE);
}

// Each row breaks one rule. For NeedsUpscaling, 640 output columns allow a horizontal factor of at
// most 640 / 640 = 1; a ratio of 4 then needs a vertical factor of 1 / 4, which would be scaling
// up.
INSTANTIATE_TEST_SUITE_P(
    TestContext, OutputRefusals,
    testing::Values(Refusal{"WiderThanImage", encoder(641, 480), "invalid image size 641x480\n"},
                    Refusal{"ZeroHeight", encoder(640, 0), "invalid image size 640x0\n"},
                    Refusal{"NeedsUpscaling", encoder(640, 480, 4.0), "could not satisfy pixel aspect ratio 4\n"},
                    Refusal{"RatioZero", encoder(320, 240, 0.0), "could not satisfy pixel aspect ratio 0\n"},
                    Refusal{"RatioNotANumber", encoder(320, 240, std::nan("")), "could not satisfy pixel aspect ratio"},
                    Refusal{"DisplayBT601", bt601Display(), "display output doesn't support BT601 colorimetry\n"},
                    Refusal{"WrongMosaic", bayer(MOSAIC_BGGR, 640, 480), "invalid mosaic 'MOSAIC_BGGR'\n"},
                    Refusal{"BayerScaled", bayer(MOSAIC_RGGB, 320, 240), "invalid image size 320x240\n"},
                    Refusal{"Raw2D", encoder(640, 480, 1.0, BAYER_TIFF_10), "unsupported pixel format"},
                    Refusal{"NoFormat", encoder(640, 480, 1.0, PXL_NONE), "unsupported pixel format"}),
    [](const testing::TestParamInfo<Refusal> &i) { return std::string(i.param.name); });

TEST_F(ContextOutputs, EncoderBT601SetsBothConversions) {
    configured(640, 480);
    BufferFormat f = encoder(640, 480);
    f.bBT601 = true;
    f.bChromaInterstitial = true;
    ASSERT_TRUE(configure(f)) << log;
    // One flag in the request has to reach two modules, the conversion to YUV and the one back to
    // RGB; if they differed, the two directions would use different matrices.
    EXPECT_EQ(module<ModuleR2Y>()->eMatrix, ModuleR2YBase::BT601);
    EXPECT_EQ(module<ModuleY2R>()->eMatrix, ModuleR2YBase::BT601);
    EXPECT_TRUE(module<ModuleESC>()->bChromaInterstitial);
    // Reading the formats back shows that both flags survive the way through the modules.
    std::list<BufferFormat> formats;
    ASSERT_TRUE(main->getOutputFormats(formats));
    ASSERT_EQ(formats.size(), 1u);
    EXPECT_TRUE(formats.front().bBT601);
    EXPECT_TRUE(formats.front().bChromaInterstitial);
}

TEST_F(ContextOutputs, DisplayBufferGeometry) {
    configured(640, 480);
    ASSERT_TRUE(configure(encoder(640, 480, 1.0, BGR_888_24))) << log;
    ASSERT_EQ(buffersOf(CI_TYPE_DISPLAY), 1u);
    // A line is 640 × 3 = 1920 bytes, and 1920 × 480 = 921600 is exactly 225 × 4096, so unlike the
    // NV12 size above this one is not changed by page rounding.
    EXPECT_EQ(main->buffers.begin()->second.size, 921600u); // stride 1920, 225 pages
    PIXELTYPE t = {};
    ASSERT_EQ(PixelTransformDisplay(&t, BGR_888_24), QOR_RES_OK);
    EXPECT_EQ(main->calcBufferSize(t, CI_TYPE_DISPLAY, false), 921600u);
    // A pixel type with nothing filled in gives the size 0, not a size worked out from the image
    // alone.
    PIXELTYPE none = {};
    EXPECT_EQ(main->calcBufferSize(none, CI_TYPE_DISPLAY, false), 0u);
}

TEST_F(ContextOutputs, DataExtractionPointThreeBecomesOne) {
    // The table in the next test maps point 1 to the black level and point 2 to the filter line
    // store; 3 is neither of them and ends up at the black level.
    configured(640, 480, "OUT_DE_POINT 3\n");
    ASSERT_TRUE(configure(bayer(MOSAIC_RGGB, 640, 480))) << log;
    const ModuleOUT *out = module<ModuleOUT>();
    EXPECT_EQ(out->dataExtractionType, BAYER_RGGB_10);
    EXPECT_EQ(out->dataExtractionPoint, CI_INOUT_BLACK_LEVEL);
    // Raw output goes through data extraction and leaves the display format unset.
    EXPECT_EQ(out->displayType, PXL_NONE);
    EXPECT_EQ(buffersOf(CI_TYPE_DATAEXT), 1u);
    std::list<BufferFormat> formats;
    ASSERT_TRUE(main->getOutputFormats(formats));
    ASSERT_EQ(formats.size(), 1u);
    EXPECT_EQ(formats.front().mosaic, MOSAIC_RGGB);
}

// The setup files' extraction point reaches raw output negotiated later, also after the outputs were switched off
// and on again, and switching them off and on gives no warning about a point left without a format.
TEST_F(ContextOutputs, DataExtractionPointFromTheSetupFiles) {
    struct Case {
        const char *setup;
        CI_INOUT_POINTS point;
    };
    // The first row names no point at all and expects the same result as an explicit 1, so the
    // black level is also the default.
    const Case cases[] = {
        {"\n", CI_INOUT_BLACK_LEVEL},
        {"OUT_DE_POINT 1\n", CI_INOUT_BLACK_LEVEL},
        {"OUT_DE_POINT 2\n", CI_INOUT_FILTER_LINESTORE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.setup);
        configured(640, 480, c.setup);
        EXPECT_FALSE(contains(log, "forced to NONE")) << log;
        // The second round is the real check: it asks for the point again after
        // freeOutputBuffers() has cleared the format, so a point lost together with the format
        // would show up as the wrong one.
        for (int round = 0; round < 2; round++) {
            ASSERT_TRUE(configure(bayer(MOSAIC_RGGB, 640, 480))) << log;
            EXPECT_EQ(module<ModuleOUT>()->dataExtractionPoint, c.point) << "round " << round;
            EXPECT_EQ(module<ModuleOUT>()->dataExtractionType, BAYER_RGGB_10);
            // The ASSERT leaves the lambda, not the test, when it fails; the checks after it still
            // run.
            log = logOf([&] { ASSERT_TRUE(main->freeOutputBuffers()); });
            EXPECT_FALSE(contains(log, "forced to NONE")) << log;
            EXPECT_EQ(module<ModuleOUT>()->dataExtractionType, PXL_NONE);
        }
        // The context is destroyed here, before the next row's setup file is read into a new one.
        main.reset();
    }
}

TEST_F(ContextOutputs, PotentialFormatsFollowTheFreePaths) {
    configured(640, 480);
    std::list<BufferFormat> supported, potential;
    ASSERT_TRUE(main->getSupportedOutputFormats(supported));
    // The total splits into the 13 and 8 counted below: 8 encoder formats and 13 that belong to
    // the display or to data extraction.
    EXPECT_EQ(supported.size(), 21u);
    for (const BufferFormat &f : supported) {
        EXPECT_EQ(f.width, 640u);
        // A mosaic has a meaning for raw formats alone, so the others must report none. The raw
        // ones carry the image's own RGGB.
        EXPECT_EQ(f.mosaic, BufferTypeFromPixelFormat(f.format) == CI_TYPE_DATAEXT ? MOSAIC_RGGB : MOSAIC_NONE);
    }
    ASSERT_TRUE(configure(encoder(320, 240)));
    ASSERT_TRUE(main->getPotentialOutputFormats(potential));
    // The encoder path is taken, which removes its 8 formats: 21 - 8 = 13.
    EXPECT_EQ(potential.size(), 13u);
    for (const BufferFormat &f : potential)
        EXPECT_NE(BufferTypeFromPixelFormat(f.format), CI_TYPE_ENCODER);
    // Switching the outputs off frees the encoder path, so the next request is judged on its own.
    ASSERT_TRUE(main->freeOutputBuffers());
    ASSERT_TRUE(configure(encoder(320, 240, 1.0, RGB_888_32)));
    ASSERT_TRUE(main->getPotentialOutputFormats(potential));
    // A display output removes the raw formats as well as the display ones, because the two share
    // a path. The list is the one used before, so the count also shows that the call replaces its
    // contents and does not append.
    EXPECT_EQ(potential.size(), 8u);
    for (const BufferFormat &f : potential)
        EXPECT_EQ(BufferTypeFromPixelFormat(f.format), CI_TYPE_ENCODER);
}

TEST_F(ContextOutputs, SwitchingOffFreesAndOnAllocatesOnlyWhenNoneRemain) {
    // The count is set before the context is configured. It applies to each output, as the three
    // encoder and three display buffers below show.
    param->nBuffers[0] = 3;
    configured(640, 480);
    ASSERT_TRUE(configure(encoder(320, 240)));
    EXPECT_EQ(buffersOf(CI_TYPE_ENCODER), 3u);
    EXPECT_TRUE(main->isBuffersAllocated());
    // A second output is added without touching the first: the request names the display alone,
    // and the encoder stays configured.
    ASSERT_TRUE(configure(encoder(640, 480, 1.0, BGR_888_24)));
    EXPECT_EQ(buffersOf(CI_TYPE_ENCODER), 3u) << "the encoder kept its size and its buffers";
    EXPECT_EQ(buffersOf(CI_TYPE_DISPLAY), 3u);
    ASSERT_TRUE(main->freeOutputBuffers());
    EXPECT_FALSE(main->isBuffersAllocated());
    EXPECT_EQ(module<ModuleOUT>()->encoderType, PXL_NONE);
    // After everything was freed, only the requested output gets buffers again; the display does
    // not come back by itself.
    ASSERT_TRUE(configure(encoder(320, 240)));
    EXPECT_EQ(buffersOf(CI_TYPE_ENCODER), 3u);
    EXPECT_EQ(buffersOf(CI_TYPE_DISPLAY), 0u);
    BufferInfo info;
    // The key of the map is the id that getBufferInfo() and freeBuffer() take. An id that is not
    // in the map makes them return false, as -1 and 9999 do below.
    const int id = static_cast<int>(main->buffers.begin()->first);
    EXPECT_TRUE(main->getBufferInfo(id, info));
    EXPECT_EQ(info.eType, CI_TYPE_ENCODER);
    EXPECT_FALSE(main->getBufferInfo(-1, info));
    EXPECT_FALSE(main->freeBuffer(9999));
}

TEST_F(ContextOutputs, UnconfiguredContextRefuses) {
    // This context was never configured, so the message gives its number as -1.
    TestContext c;
    std::string e = logOf([&] { EXPECT_FALSE(c.configureOutput(encoder(320, 240), nullptr)); });
    EXPECT_TRUE(contains(e, "camera not configured for context -1\n")) << e;
}

// A byte the device writes reaches the context's own mapping and every other mapping of the exported descriptor.
TEST_F(ContextOutputs, MappedDmabufSeesWhatTheDeviceWrites) {
    param->bUseDmabuf = true;
    // The descriptor alone does not give the context a mapping of its own; this flag asks for one,
    // and pMapped is checked for it below.
    param->bMapDmabuf = true;
    param->nBuffers[0] = 2;
    configured(320, 240);
    ASSERT_TRUE(configure(encoder(320, 240))) << log;
    ASSERT_EQ(buffersOf(CI_TYPE_ENCODER), 2u);
    for (const auto &b : main->buffers) {
        EXPECT_GT(b.second.fd, 0);
        EXPECT_NE(b.second.hDmabuf, nullptr);
        ASSERT_NE(b.second.pMapped, nullptr);
        std::memset(b.second.pMapped, 0xA5, 64);
    }
    Camera &camera = *main->pCamera;
    ASSERT_EQ(camera.startCapture(), QOR_RES_OK);
    ASSERT_EQ(camera.enqueueShot(), QOR_RES_OK);
    Shot shot;
    ASSERT_EQ(camera.acquireShot(shot, true), QOR_RES_OK);
    // The id in the shot leads back to the context's record of the buffer, and at() throws if the
    // context does not know it.
    const BufferInfo &info = main->buffers.at(shot.YUV.id);
    const uint8_t *mapped = static_cast<const uint8_t *>(info.pMapped);
    // MAP_SHARED makes this second mapping look at the same memory as the descriptor.
    void *other = mmap(nullptr, info.size, PROT_READ, MAP_SHARED, info.fd, 0);
    ASSERT_NE(other, MAP_FAILED);
    // Row 5, column 7 of the luma plane, counted with the frame's own offset and stride, so that
    // one index fits the three views of the buffer.
    const size_t at = shot.YUV.offset + 5u * shot.YUV.stride + 7u;
    EXPECT_NE(mapped[at], 0xA5) << "the device wrote the frame over the pattern";
    EXPECT_EQ(mapped[at], shot.YUV.data[at]);
    EXPECT_EQ(static_cast<const uint8_t *>(other)[at], shot.YUV.data[at]);
    munmap(other, info.size);
    EXPECT_EQ(camera.releaseShot(shot), QOR_RES_OK);
    EXPECT_TRUE(main->stopCapture());
}

// A buffer taken out of the capture while the camera captures, a new one in its place: the device never writes the
// taken buffer again, its descriptor still shows its frame, and the camera keeps its number of buffers. A buffer a
// shot still holds is not taken, nor is one the driver allocated (nothing outside the driver could keep it).
TEST_F(ContextOutputs, ReplacedBufferKeepsItsFrame) {
    param->bUseDmabuf = true;
    param->nBuffers[0] = 2;
    configured(320, 240);
    ASSERT_TRUE(configure(encoder(320, 240))) << log;
    norva_sim::RenderDatagenAsTestPattern(true); // every frame differs from the one before
    Camera &camera = *main->pCamera;
    ASSERT_EQ(camera.startCapture(), QOR_RES_OK);
    ASSERT_EQ(camera.enqueueShot(), QOR_RES_OK);
    Shot shot;
    ASSERT_EQ(camera.acquireShot(shot, true), QOR_RES_OK);
    const unsigned id = shot.YUV.id;
    // The bytes are copied while the shot is held; once it is released the device may use the
    // buffer again, and there would be nothing to compare with.
    const std::string frame(reinterpret_cast<const char *>(shot.YUV.data), 4096);
    BufferInfo taken;
    EXPECT_FALSE(main->replaceBuffer(id, taken)) << "the shot still holds it";
    EXPECT_EQ(main->buffers.count(id), 1u);
    ASSERT_EQ(camera.releaseShot(shot), QOR_RES_OK);

    // From here the memory belongs to the caller. The context has dropped the record, so the
    // descriptor in taken stays valid until releaseBufferMemory() is called on it.
    ASSERT_TRUE(main->replaceBuffer(id, taken));
    EXPECT_EQ(main->buffers.count(id), 0u);
    // The count is still 2 although the old id is gone: the new buffer has come in under an id of
    // its own.
    EXPECT_EQ(buffersOf(CI_TYPE_ENCODER), 2u);
    ASSERT_GT(taken.fd, 0);
    // Four shots on two buffers must use at least one of them twice, so the new set is also
    // reused, not just filled once.
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(camera.enqueueShot(), QOR_RES_OK);
        ASSERT_EQ(camera.acquireShot(shot, true), QOR_RES_OK);
        EXPECT_NE(shot.YUV.id, id);
        EXPECT_EQ(main->buffers.count(shot.YUV.id), 1u);
        ASSERT_EQ(camera.releaseShot(shot), QOR_RES_OK);
    }
    void *view = mmap(nullptr, taken.size, PROT_READ, MAP_SHARED, taken.fd, 0);
    ASSERT_NE(view, MAP_FAILED);
    // Each frame is different, so a single later write by the device into this buffer would break
    // the equality.
    EXPECT_EQ(std::string(static_cast<const char *>(view), 4096), frame);
    munmap(view, taken.size);
    EXPECT_TRUE(TestContext::releaseBufferMemory(taken));
    EXPECT_EQ(taken.hDmabuf, nullptr);
    EXPECT_TRUE(main->stopCapture());

    // The same call on a buffer from the driver: there is no descriptor to keep its memory alive
    // outside, so the call refuses and the buffer stays in the map.
    param->bUseDmabuf = false;
    configured(320, 240);
    ASSERT_TRUE(configure(encoder(320, 240))) << log;
    const unsigned driverBuffer = main->buffers.begin()->first;
    EXPECT_FALSE(main->replaceBuffer(driverBuffer, taken));
    EXPECT_EQ(main->buffers.count(driverBuffer), 1u);
}

// No new buffer can take a buffer's place (the allocator refuses one, cannot export it, or the device refuses its
// import): the buffer stays in the camera, which captures on with the buffers it has, and nothing of the new one
// is left behind.
TEST_F(ContextOutputs, FailedReplacementLeavesTheCameraCapturing) {
    const struct {
        const char *name;
        std::function<void()> inject;
    } faults[] = {
        {"allocation", [] { norva_sim::FailNextDmabuf(norva_sim::DmabufFault::Allocate, ENOMEM); }},
        {"export", [] { norva_sim::FailNextDmabuf(norva_sim::DmabufFault::Export, ENOMEM); }},
        {"import", [] { norva_sim::InjectCommandFault(CI_CREATE_BUFF, -ENOMEM); }},
    };
    for (const auto &fault : faults) {
        SCOPED_TRACE(fault.name);
        param->bUseDmabuf = true;
        param->nBuffers[0] = 2;
        configured(320, 240);
        ASSERT_TRUE(configure(encoder(320, 240))) << log;
        Camera &camera = *main->pCamera;
        ASSERT_EQ(camera.startCapture(), QOR_RES_OK);
        // This is a copy of the map, so it still describes the state before the fault when the
        // live map is compared with it.
        const auto buffersBefore = main->buffers;
        const int devicesBefore = norva_sim::GetDmabufCounters().openDevices;
        const unsigned id = buffersBefore.begin()->first;
        // The fault is set after the outputs have their buffers and the capture runs, so it hits
        // the replacement and not the first allocation.
        fault.inject();
        BufferInfo taken;
        log = logOf([&] { EXPECT_FALSE(main->replaceBuffer(id, taken)); });
        // Comparing the names instead of the values makes a failure print a readable state.
        EXPECT_STREQ(Camera::StateName(camera.state), Camera::StateName(Camera::CAM_CAPTURING)) << log;
        EXPECT_EQ(main->buffers.size(), buffersBefore.size());
        EXPECT_EQ(main->buffers.count(id), 1u);
        EXPECT_EQ(norva_sim::GetDmabufCounters().openDevices, devicesBefore);
        // Three shots on two buffers need one of them twice, which shows that the buffer that
        // could not be replaced did not block the queue.
        for (int i = 0; i < 3; ++i) {
            Shot shot;
            ASSERT_EQ(camera.enqueueShot(), QOR_RES_OK);
            ASSERT_EQ(camera.acquireShot(shot, true), QOR_RES_OK);
            ASSERT_EQ(camera.releaseShot(shot), QOR_RES_OK);
        }
        EXPECT_TRUE(main->stopCapture());
        // A command fault that was not used up must not reach a later command.
        norva_sim::ClearCommandFaults();
    }
}

// A shot enqueued when every capture buffer of the output is taken is refused for that shot alone: the context's
// capture still stops and its outputs go off, as the capture's stop does, with no "camera not configured".
TEST_F(ContextOutputs, AShotWithNoFreeBufferLeavesTheOutputsAbleToGoOff) {
    param->nBuffers[0] = 2;
    configured(320, 240);
    ASSERT_TRUE(configure(encoder(320, 240))) << log;
    Camera &camera = *main->pCamera;
    ASSERT_EQ(camera.startCapture(), QOR_RES_OK);
    // Two shots take both buffers and are deliberately not acquired, so none is free for the
    // third.
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(camera.enqueueShot(), QOR_RES_OK);
    QOR_RESULT refused = QOR_RES_OK;
    log = logOf([&] { refused = camera.enqueueShot(); });
    // The result says that the buffers are in use, which a caller can tell from a broken camera;
    // the state stays capturing.
    EXPECT_EQ(refused, QOR_RES_IN_PROGRESS);
    EXPECT_TRUE(contains(log, "Failed to find an available encoder output buffer!\n")) << log;
    EXPECT_STREQ(Camera::StateName(camera.state), Camera::StateName(Camera::CAM_CAPTURING)) << log;
    // The capture is stopped with the two shots still outstanding, and the outputs go off after
    // that, in the order a normal stop uses.
    log = logOf([&] {
        EXPECT_TRUE(main->stopCapture());
        EXPECT_TRUE(main->freeOutputBuffers());
    });
    EXPECT_FALSE(contains(log, "camera not configured")) << log;
    EXPECT_FALSE(main->isBuffersAllocated());
    EXPECT_EQ(module<ModuleOUT>()->encoderType, PXL_NONE);
}

// Without the allocator device the output cannot get buffers; nothing is left behind (SimTest's counters).
TEST_F(ContextOutputs, MissingDmabufDeviceFailsCleanly) {
    param->bUseDmabuf = true;
    configured(320, 240);
    // The device disappears after the camera is configured and before the output is, so the buffer
    // allocation is the step that meets it.
    norva_sim::SetDmabufAbsent(true);
    EXPECT_FALSE(configure(encoder(320, 240)));
    EXPECT_TRUE(contains(log, "DMABUF allocation failed\n")) << log;
    EXPECT_TRUE(contains(log, "failed to allocate buffers for context 0\n")) << log;
    EXPECT_FALSE(main->isBuffersAllocated());
    EXPECT_EQ(norva_sim::GetDmabufCounters().openDevices, 0);
}

// Under a file-size limit smaller than a capture buffer (the simulated device's memory is a file in memory) the
// output cannot get its buffers, from the driver or from the dmabuf allocator, and the context says why.
TEST_F(ContextOutputs, FileSizeLimitNamesTheReason) {
    for (const bool dmabuf : {false, true}) {
        SCOPED_TRACE(dmabuf ? "dmabuf" : "driver");
        param->bUseDmabuf = dmabuf;
        configured(640, 480);
        // 64 × 1024 = 65536 bytes is far below the 921600 of one display buffer. The callable
        // gives a single bool, so the refusal and the exact reason are joined; the reason is asked
        // for only after a refusal.
        EXPECT_TRUE(norva_test::ReturnsTrueWithinFileLimit(30, 64 * 1024, [&] {
            return !configure(encoder(640, 480, 1.0, BGR_888_24)) &&
                   main->getFailureCause() ==
                       "Cannot allocate a capture buffer of 921600 bytes for the display output: File too large (the "
                       "simulated device's memory is a file in memory, which the file-size limit of the process caps).";
        }));
        // The context is destroyed with its messages captured before the next pass builds one for
        // the other kind of buffer.
        log = logOf([&] { main.reset(); });
    }
}

} // namespace
