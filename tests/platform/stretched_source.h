// A frame source of the tests of the simulated device's paced capture: frames of a chosen length, a count of the
// frames it has (a data generator's inserted frames), and what it rendered and let go by.
#pragma once

#include <cstdint>

#include "platform/sim_capture.h"

namespace norva_platform_test {

/** A frame source that takes `stretch` periods per frame (a sensor exposing longer than its frame). */
class StretchedSource : public norva_sim::SimFrameSource {
public:
    bool ready(unsigned) override { return available != 0; }
    bool begin(unsigned) override {
        available -= available > 0 ? 1 : 0;
        return true;
    }
    void render(const norva_sim::SimFrameContext &ctx) override {
        rendered++;
        norva_sim::TestPatternSource().render(ctx);
    }
    bool bayer(unsigned, norva_sim::IspInputFrame *) override { return false; }
    void end(unsigned) override {}
    void pass(unsigned, uint64_t frames) override {
        passed += static_cast<int>(frames);
        passCalls++;
    }
    uint64_t frameLengthNs(unsigned, uint64_t periodNs) override {
        return static_cast<uint64_t>(static_cast<double>(periodNs) * stretch);
    }
    bool latch(unsigned, bool, uint64_t) override { return true; }
    double stretch = 1.0;
    int rendered = 0, passed = 0, passCalls = 0;
    int available = -1; /* frames the source has (a data generator's inserted frames); -1: always one */
};

} // namespace norva_platform_test
