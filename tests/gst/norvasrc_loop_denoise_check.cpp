// Denoise and tone mapping through norvasrc on a board sensor in a dim light, where auto exposure raises the gain
// frame after frame, with automatic local tone mapping ("wdr-auto"): what the device receives for each frame (its
// applied configuration) carries denoise thresholds and a local tone-mapping weight that follow the gain the sensor
// reported after the frame before, with a consumer that keeps up and with one slower than the sensor.
#include "norvasrc_loops.h"

#include "support/sim_pipeline_of.h"

using namespace norvasrc_test;

namespace {

/** Frames pulled: the gain doubles within them (25 writes of auto exposure). */
constexpr guint kFrames = 25 * kFramesPerWrite;

/** One configuration the device applied, and the frame after which the test found it. */
struct Applied {
    guint frame = 0;
    unsigned update = 0;
    double localWeight = 0;  /* the tone mapper's local weight, 0 to 1 */
    double thresholdSum = 0; /* the denoiser's threshold table, summed */
    std::vector<unsigned> thresholds;
};

// Row 1: a consumer slower than the sensor (each frame held 60 ms at 30 frames a second), so that the element finds
// the next frame finished and acquires it before it enqueues.
GST_START_TEST(test_follow_gain) {
    const bool slowConsumer = __i__ == 1;
    fail_unless(plugSensors("OV4689_0"));
    norva_sim::SetLightLevel(0.05);
    TempDir dir;
    Loop loop("OV4689_0", 0x21, writeSetup(dir, NORVA_REFERENCE_SETUP));
    g_object_set(loop.src, "exposure-auto", TRUE, "exposure-auto-max-time", 20000u, "wdr-auto", TRUE, "denoiser-level",
                 0.5f, nullptr);
    std::vector<Applied> applied;
    unsigned lastUpdate = 0;
    loop.onFrame = [&](LoopFrame &f) {
        if (slowConsumer)
            g_usleep(60000);
        const int id = norva_test::DevicePipelineOfContext(0);
        fail_unless(id > 0);
        for (const norva_sim::SimConfigRecord &r : norva_sim::SimPipelineConfigTrace(id)) {
            if (r.update <= lastUpdate)
                continue;
            lastUpdate = r.update;
            Applied a;
            a.frame = f.index;
            a.update = r.update;
            a.localWeight = r.decoded.sToneMapping.localWeights / 1024.0;
            for (unsigned v : r.decoded.sDenoiser.aPixThresLUT) {
                a.thresholds.push_back(v);
                a.thresholdSum += v;
            }
            applied.push_back(a);
        }
    };
    fail_unless(loop.play(), "%s", loop.error().c_str());
    std::vector<LoopFrame> frames;
    const bool pulled = loop.pull(kFrames, &frames);
    loop.stop();
    fail_unless(pulled, "%s", loop.error().c_str());
    const double maxGain = std::pow(10.0, doubleProperty(G_OBJECT(loop.src), "exposure-max-gain") / 20.0);
    fail_unless(maxGain > 2.0);

    // Each configuration carries the gain of the last frame the element acquired before it set it up: the frame
    // before the one whose leaving first shows it, when that frame's fetch enqueued before it acquired, or that
    // frame itself, when its fetch found it finished and acquired it first (a consumer behind the sensor). Which one
    // the fetch did depends on the machine, and a frame followed at once by another acquired first has its gain
    // superseded before any configuration is set up from it. The tone mapper's local weight is (gain - 1) / (maximum
    // gain - 1), which the element also reads back as "wdr-level" (a 10-bit register: one step of 1/1024).
    std::vector<std::pair<double, double>> thresholdsByGain;
    guint compared = 0;
    for (const Applied &a : applied) {
        if (a.frame == 0 || a.frame >= frames.size())
            continue; // set up before the first frame came, or after the frames pulled
        const LoopFrame *from = nullptr;
        for (const LoopFrame *f : {&frames[a.frame - 1], &frames[a.frame]})
            if (std::fabs(a.localWeight - f->wdrLevel) <= 1.5 / 1024)
                from = f;
        fail_unless(from != nullptr,
                    "the configuration first seen after frame %u applied %g; frames %u and %u read back %g and %g",
                    a.frame, a.localWeight, a.frame - 1, a.frame, frames[a.frame - 1].wdrLevel,
                    frames[a.frame].wdrLevel);
        compared++;
        const double expected = (from->gain - 1.0) / (maxGain - 1.0);
        fail_unless(std::fabs(a.localWeight - std::max(expected, 0.0)) <= 1.5 / 1024,
                    "frame %u: local weight %g at gain %g of %g", from->index, a.localWeight, from->gain, maxGain);
        thresholdsByGain.emplace_back(from->gain, a.thresholdSum);
    }
    fail_unless(compared + 2 >= frames.size(), "only %u configurations set up over %zu frames", compared,
                frames.size());

    // The denoiser's thresholds rise with the gain, and only with it.
    std::sort(thresholdsByGain.begin(), thresholdsByGain.end());
    for (size_t i = 1; i < thresholdsByGain.size(); i++) {
        const auto &lo = thresholdsByGain[i - 1], &hi = thresholdsByGain[i];
        fail_unless(hi.second >= lo.second, "thresholds %g at gain %g, %g at gain %g", hi.second, hi.first, lo.second,
                    lo.first);
        if (hi.first > lo.first * 1.01)
            fail_unless(hi.second > lo.second, "thresholds %g at gain %g as at gain %g", hi.second, hi.first, lo.first);
    }
    // The light is dim enough that the gain doubles within the frames pulled, and the thresholds grow with it.
    const auto &first = thresholdsByGain.front(), &last = thresholdsByGain.back();
    fail_unless(first.first < 1.01 && last.first > 1.8, "gains from %g to %g", first.first, last.first);
    fail_unless(last.second > first.second * 1.25, "thresholds from %g to %g as the gain went from %g to %g",
                first.second, last.second, first.first, last.first);
}
GST_END_TEST;

Suite *suite() {
    Suite *s = suite_create("norvasrc_loop_denoise");
    tcase_add_loop_test(loopCase(s, "denoise", kFrames), test_follow_gain, 0, 2);
    return s;
}

} // namespace

NORVASRC_LOOP_MAIN(suite, "norvasrc_loop_denoise")
