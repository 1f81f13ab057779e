// Frame sources of the capture engine: the test pattern written into every output, and the frames a started data
// generator queued on its gasket (processed by the image model).
#include "platform/sim_capture.h"
#include "platform/sim_frame_source.h"
#include "platform/sim_isp.h"
#include "sim_capture_internal.h"
#include "sim_gasket_internal.h"

namespace norva_sim {
namespace {

/* ---- the test pattern ---- */

class TestPattern : public SimFrameSource {
public:
    bool ready(unsigned) override { return true; }
    bool begin(unsigned) override { return true; }
    void render(const SimFrameContext &ctx) override {
        for (unsigned o = 0; o < SIM_OUT_N; o++) {
            const SimOutputTarget &t = ctx.outputs[o];
            if (!t.present)
                continue;
            for (unsigned p = 0; p < t.planes; p++) {
                uint32_t rowBytes = 0, rows = 0;
                SimPlaneExtent(t, p, &rowBytes, &rows);
                for (uint32_t y = 0; y < rows; y++) {
                    if (!t.tiled) {
                        uint8_t *row = SimOutputByte(t, p, 0, y);
                        for (uint32_t x = 0; x < rowBytes; x++)
                            row[x] = TestPatternByte(ctx.frameNumber, o, p, x, y);
                    } else {
                        for (uint32_t x = 0; x < rowBytes; x++) {
                            *SimOutputByte(t, p, x, y) = TestPatternByte(ctx.frameNumber, o, p, x, y);
                        }
                    }
                }
            }
        }
    }
    bool bayer(unsigned, IspInputFrame *) override { return false; }
    void end(unsigned) override {}
    void pass(unsigned, uint64_t) override {}
    uint64_t frameLengthNs(unsigned, uint64_t periodNs) override { return periodNs; }
    bool latch(unsigned, bool, uint64_t) override { return true; }
};

/**
 * Frames a started data generator queued on its gasket: taken when a capture needs one, delivered, then marked
 * processed (the generator's buffer is free again and its wait ends). The samples go through the image model of
 * each pipeline (or, when a test asks for it, every output gets the test pattern of the frame).
 *
 * A frame goes no sooner than the stack sends it. Paced, a frame sent waits on the gasket until every capture started
 * on it has a trigger pending at the slot, so that captures triggered one after the other around a slot all take the
 * same frame, in whatever order they were triggered. On demand its frames follow each other on a clock of the rate the
 * stack runs the generator at (SetDatagenFrameRate), as a sensor's do; without one, each is made when a capture asks.
 */
class DatagenFrames : public SimFrameSource {
public:
    bool ready(unsigned gasket) override { return QueuedSourceFrames(gasket) > 0 && GasketCapturesTriggered(gasket); }
    bool begin(unsigned gasket) override {
        taken[gasket] = TakeSourceFrame(gasket, &current[gasket]);
        return taken[gasket];
    }
    void render(const SimFrameContext &ctx) override { TestPatternSource().render(ctx); }
    bool bayer(unsigned gasket, IspInputFrame *frame) override {
        if (DatagenPatternWanted() || gasket >= CI_N_IMAGERS || !taken[gasket])
            return false;
        const SourceFrame &f = current[gasket];
        frame->samples = f.samples;
        frame->width = f.width;
        frame->height = f.height;
        frame->rowStride = f.width;
        frame->bitDepth = f.bitDepth;
        return true;
    }
    void end(unsigned gasket) override {
        if (taken[gasket])
            MarkSourceFrameProcessed(current[gasket]);
        taken[gasket] = false;
    }
    /**
     * Frames nobody takes leave the queue, each marked processed so that its generator's wait ends; never one a shot
     * pending waits for (a frame sent with a shot enqueued while the slots before its own went by untaken).
     */
    void pass(unsigned gasket, uint64_t frames) override {
        for (uint64_t i = 0; i < frames && ready(gasket) && QueuedSourceFrames(gasket) > GasketShotsPending(gasket);
             i++) {
            if (begin(gasket))
                end(gasket);
        }
    }
    /** Paced, the period; on demand, the period of the rate the stack runs the generator at (0: none). */
    uint64_t frameLengthNs(unsigned gasket, uint64_t periodNs) override {
        return periodNs != 0 ? periodNs : DatagenFrameLengthNs(gasket);
    }
    /** The generator's frames carry what the stack wrote into them: nothing to fix at a boundary. */
    bool latch(unsigned, bool, uint64_t) override { return true; }

private:
    SourceFrame current[CI_N_IMAGERS];
    bool taken[CI_N_IMAGERS] = {false, false, false, false};
};

} // namespace

// Never destroyed, as every source a capturing thread may still use while the process exits.
SimFrameSource &TestPatternSource() {
    static TestPattern *p = new TestPattern();
    return *p;
}

bool SimFrameSourceFront::ready(unsigned gasket) {
    SimFrameSource *s = behind(gasket);
    return s != nullptr && s->ready(gasket);
}
bool SimFrameSourceFront::begin(unsigned gasket) {
    SimFrameSource *s = behind(gasket);
    return s != nullptr && s->begin(gasket);
}
void SimFrameSourceFront::render(const SimFrameContext &ctx) {
    if (SimFrameSource *s = behind(ctx.gasket))
        s->render(ctx);
}
bool SimFrameSourceFront::bayer(unsigned gasket, IspInputFrame *frame) {
    SimFrameSource *s = behind(gasket);
    return s != nullptr && s->bayer(gasket, frame);
}
bool SimFrameSourceFront::samplesOutlastLock(unsigned gasket) {
    SimFrameSource *s = behind(gasket);
    return s != nullptr && s->samplesOutlastLock(gasket);
}
void SimFrameSourceFront::end(unsigned gasket) {
    if (SimFrameSource *s = behind(gasket))
        s->end(gasket);
}
void SimFrameSourceFront::pass(unsigned gasket, uint64_t frames) {
    if (SimFrameSource *s = behind(gasket))
        s->pass(gasket, frames);
}
uint64_t SimFrameSourceFront::frameLengthNs(unsigned gasket, uint64_t periodNs) {
    SimFrameSource *s = behind(gasket);
    return s != nullptr ? s->frameLengthNs(gasket, periodNs) : periodNs;
}
bool SimFrameSourceFront::latch(unsigned gasket, bool on, uint64_t startNs) {
    SimFrameSource *s = behind(gasket);
    return s != nullptr && s->latch(gasket, on, startNs);
}
uint64_t SimFrameSourceFront::latchedUntilNs(unsigned gasket) {
    SimFrameSource *s = behind(gasket);
    return s != nullptr ? s->latchedUntilNs(gasket) : UINT64_MAX;
}

SimFrameSource &DatagenFrameSource() {
    static DatagenFrames *d = new DatagenFrames();
    return *d;
}

} // namespace norva_sim
