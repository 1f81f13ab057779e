// Per-frame cost of capture through the simulated device: trigger, acquire and release of one 640x480 frame with
// an NV12 encoder and an RGB display output, three shots in flight.
//
// CaptureLoopPattern: the device writes the test pattern into both outputs (about 1.4 MB per frame).
// CaptureLoopNoImage: the frame source writes nothing, so the figure is the library's and the engine's own
// cost per frame (the device's command trace included).
// CaptureLoopModel1080/threads: a 1920x1080 Bayer source whose frames go through the image model (NV12 encoder and
// RGB display outputs, every statistic) on the device's worker pool of 1 or 4 threads.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "ci/ci_api.h"
#include "ci/ci_capture.h"
#include "ci/ci_pipeline.h"
#include "mc/mc_pipeline.h"
#include "norvacommon/ci_alloc_info.h"
#include "platform/sim_capture.h"
#include "platform/sim_isp.h"
#include "platform/sim_platform.h"
#include "support/bayer_scene.h"
#include "sys/sys_seam.h"

namespace {

constexpr unsigned kWidth = 640, kHeight = 480;

/** A Bayer chart delivered as the gasket's samples: the device processes it with the image model. */
class BayerChart : public norva_sim::SimFrameSource {
public:
    // The chart is synthesised once, here, so the timed loop pays for processing the samples and
    // not for making them.
    BayerChart(uint32_t w, uint32_t h) {
        norva_test::SceneOptions o;
        o.width = w;
        o.height = h;
        o.bitDepth = 10;
        o.mosaic = MOSAIC_RGGB;
        scene = norva_test::MakeTestChart(o);
    }
    bool ready(unsigned) override { return true; }
    bool begin(unsigned) override { return true; }
    void render(const norva_sim::SimFrameContext &) override {}
    // Lends the device a pointer into the scene without copying, so this object must outlive the
    // capture that uses it. The stride equals the width: rows follow each other without padding.
    bool bayer(unsigned, norva_sim::IspInputFrame *frame) override {
        frame->samples = scene.samples.data();
        frame->width = scene.options.width;
        frame->height = scene.options.height;
        frame->rowStride = scene.options.width;
        frame->bitDepth = scene.options.bitDepth;
        return true;
    }
    void end(unsigned) override {}
    void pass(unsigned, uint64_t) override {}
    uint64_t frameLengthNs(unsigned, uint64_t periodNs) override { return periodNs; }
    bool latch(unsigned, bool, uint64_t) override { return true; }

private:
    norva_test::BayerScene scene;
};

// Accepts every frame but delivers no pixels: render() is empty and bayer() returns false, so
// there are no samples for the image model either.
class NoImage : public norva_sim::SimFrameSource {
public:
    bool ready(unsigned) override { return true; }
    bool begin(unsigned) override { return true; }
    void render(const norva_sim::SimFrameContext &) override {}
    bool bayer(unsigned, norva_sim::IspInputFrame *) override { return false; }
    void end(unsigned) override {}
    void pass(unsigned, uint64_t) override {}
    uint64_t frameLengthNs(unsigned, uint64_t periodNs) override { return periodNs; }
    bool latch(unsigned, bool, uint64_t) override { return true; }
};

struct Capture {
    CI_CONNECTION *conn = nullptr;
    CI_PIPELINE *pipe = nullptr;
    std::unique_ptr<MC_PIPELINE> mc{new MC_PIPELINE()};

    // Brings the whole stack up to a running capture. The simulation is put behind the seam and
    // reset before CI_DriverInit, so the driver opens the simulated device. Setup has no benchmark
    // state to report to, so a failed registration, allocation or start aborts the program.
    explicit Capture(norva_sim::SimFrameSource *source, unsigned width = kWidth, unsigned height = kHeight,
                     unsigned threads = 0) {
        SEAM_Override(norva_sim::SimulationOps());
        norva_sim::ResetPlatform();
        // Zero keeps the device's own thread count. The field belongs to shared platform state,
        // hence the lock, which is released before the next platform call.
        if (threads != 0) {
            std::lock_guard<std::mutex> lock(norva_sim::PlatformMutex());
            norva_sim::IspDevice().modelThreads = threads;
        }
        norva_sim::SetFrameSource(0, source);
        CI_DriverInit(&conn);
        CI_PipelineCreate(&pipe, conn);
        memset(mc.get(), 0, sizeof(MC_PIPELINE));
        MC_IIFInit(&mc->sIIF);
        // The imager size is given in 2x2 Bayer cells, so 1920x1080 pixels become 960x540. The
        // output buffers below are sized in full pixels.
        mc->sIIF.ui16ImagerSize[0] = width / 2;
        mc->sIIF.ui16ImagerSize[1] = height / 2;
        MC_PipelineInit(mc.get(), &conn->sHWInfo);
        mc->eEncOutput = YUV_420_PL12_8;
        mc->eDispOutput = RGB_888_24;
        int mask = 0;
        MC_PipelineConvert(mc.get(), pipe, &mask);
        pipe->sToneMapping.bBypassTNM = 1;
        pipe->config.ui8Context = 0;
        pipe->sImagerInterface.ui8Imager = 0;
        if (CI_PipelineRegister(pipe) != QOR_RES_OK || CI_PipelineComputeLinestore(pipe) != QOR_RES_OK ||
            CI_PipelineAddPool(pipe, 3) != QOR_RES_OK) {
            abort();
        }
        CI_SIZEINFO enc, disp;
        CI_ALLOC_YUVSizeInfo(&pipe->config.eEncType, width, height, nullptr, &enc);
        CI_ALLOC_RGBSizeInfo(&pipe->config.eDispType, width, height, nullptr, &disp);
        for (int i = 0; i < 3; i++) {
            // An encoder buffer holds the luma plane followed by the chroma plane. At 640x480
            // without stride padding that is 640*480 + 640*240 = 460800 bytes, and the display
            // buffer takes 640*3*480 = 921600. One buffer of each type is made for each of the
            // three pool shots.
            if (CI_PipelineAllocateBuffer(pipe, CI_TYPE_ENCODER,
                                          enc.ui32Stride * enc.ui32Height + enc.ui32CStride * enc.ui32CHeight, 0,
                                          nullptr) != QOR_RES_OK ||
                CI_PipelineAllocateBuffer(pipe, CI_TYPE_DISPLAY, disp.ui32Stride * disp.ui32Height, 0, nullptr) !=
                    QOR_RES_OK) {
                abort();
            }
        }
        if (CI_PipelineStartCapture(pipe) != QOR_RES_OK)
            abort();
        // Puts all three shots in flight. frame() then takes one out and triggers one again, so
        // the number stays at three between iterations.
        for (int i = 0; i < 3; i++)
            CI_PipelineTriggerShoot(pipe);
    }
    // Tears down in reverse: the pipeline before the connection it was created on, and both while
    // the simulation is still behind the seam. The frame source belongs to the caller and is only
    // detached.
    ~Capture() {
        CI_PipelineDestroy(pipe);
        CI_DriverFinalise(conn);
        norva_sim::SetFrameSource(0, nullptr);
        norva_sim::ResetPlatform();
        SEAM_Override(nullptr);
    }
    // The order matters: the shot has to go back to the pool before the new trigger can count on a
    // free one. The chain stops at the first failure, so a failed acquire releases nothing.
    void frame(benchmark::State &state) {
        CI_SHOT *shot = nullptr;
        if (CI_PipelineAcquireShot(pipe, &shot) != QOR_RES_OK || CI_PipelineReleaseShot(pipe, shot) != QOR_RES_OK ||
            CI_PipelineTriggerShoot(pipe) != QOR_RES_OK) {
            state.SkipWithError("capture failed");
        }
    }
};

void run(benchmark::State &state, norva_sim::SimFrameSource *source, unsigned width = kWidth, unsigned height = kHeight,
         unsigned threads = 0) {
    Capture c(source, width, height, threads);
    for (auto _ : state) {
        c.frame(state);
        if ((state.iterations() & 1023) == 0)
            norva_sim::ClearTrace();
    }
    norva_sim::ClearTrace();
    // kIsRate divides the count by the measured time: 120 frames in 2 seconds are shown as 60.
    state.counters["frames_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Without a frame source the device falls back to writing its own test pattern.
void BM_CaptureLoopPattern(benchmark::State &state) { run(state, nullptr); }
BENCHMARK(BM_CaptureLoopPattern);

void BM_CaptureLoopNoImage(benchmark::State &state) {
    NoImage source;
    run(state, &source);
}
BENCHMARK(BM_CaptureLoopNoImage);

void BM_CaptureLoopModel1080(benchmark::State &state) {
    BayerChart source(1920, 1080);
    run(state, &source, 1920, 1080, static_cast<unsigned>(state.range(0)));
}
// Real time is used because the image model runs on the device's worker threads, whose work the
// CPU time of the benchmark thread would miss. The iteration count is fixed, so both thread counts
// process the same 120 frames.
BENCHMARK(BM_CaptureLoopModel1080)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(4)
    ->Iterations(120)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

BENCHMARK_MAIN();
