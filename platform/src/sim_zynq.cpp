// The simulated external MIPI generator board: a fixed 8-bit pattern on its port while powered and linked.
#include <memory>
#include <mutex>
#include <vector>

#include "ci/ci_gasket.h"
#include "platform/sim_capture.h"
#include "platform/sim_isp.h"
#include "platform/sim_standalone_sensors.h"
#include "sim_board_internal.h"
#include "sim_gasket_internal.h"

namespace norva_sim {
namespace {

// Acts as the frame source of one port, delivering a pattern computed from the pixel position.
// Whether it streams is not stored: state() works it out on each call from the GPIO levels, the
// PHY settings and the gasket claim, and ready(), begin() and pass() go through that test. begin()
// prepares the samples that bayer() then lends out, so it has to succeed first. AttachZynqBoard()
// keeps one board plugged at a time, and the reset hook unplugs it.
class ZynqFrames : public SimFrameSource {
public:
    explicit ZynqFrames(const SensorWiring &wiring) : wiring_(wiring) {}

    bool ready(unsigned gasket) override { return streaming(gasket, nullptr); }
    bool begin(unsigned gasket) override {
        ZynqState s;
        if (!streaming(gasket, &s))
            return false;
        // The pattern depends on position alone, so it is drawn again only when the size changes.
        if (s.width != width_ || s.height != height_) {
            width_ = s.width;
            height_ = s.height;
            frame_.assign(static_cast<size_t>(width_) * height_, 0);
            for (unsigned y = 0; y < height_; y++)
                for (unsigned x = 0; x < width_; x++)
                    frame_[static_cast<size_t>(y) * width_ + x] = ZynqPattern(x, y);
        }
        GasketFrameReceived(gasket, LineErrors{});
        frames_++;
        return true;
    }
    void render(const SimFrameContext &ctx) override { TestPatternSource().render(ctx); }
    bool bayer(unsigned /*gasket*/, IspInputFrame *frame) override {
        // Lent, not copied: the pointer holds until begin() meets another size and refills frame_,
        // or the board is destroyed.
        frame->samples = frame_.data();
        frame->width = width_;
        frame->height = height_;
        frame->rowStride = width_;
        frame->bitDepth = 8;
        return true;
    }
    void end(unsigned /*gasket*/) override {}
    void pass(unsigned gasket, uint64_t frames) override {
        if (!streaming(gasket, nullptr))
            return;
        // Counts these frames as received without preparing samples for them.
        GasketFramesReceived(gasket, frames);
        frames_ += frames;
    }
    uint64_t frameLengthNs(unsigned /*gasket*/, uint64_t periodNs) override { return periodNs; }
    bool latch(unsigned /*gasket*/, bool /*on*/, uint64_t /*startNs*/) override { return true; }

    bool streaming(unsigned gasket, ZynqState *out) const {
        ZynqState s = state();
        if (out != nullptr)
            *out = s;
        return s.streaming && gasket == wiring_.port;
    }
    ZynqState state() const {
        ZynqState s;
        // A negative line number means no line; it is tested before the cast, which would turn -1
        // into a huge unsigned number.
        s.powered = wiring_.pwdnLine >= 0 && wiring_.resetLine >= 0 &&
                    GpioLevel(wiring_.pwdnChip, static_cast<unsigned>(wiring_.pwdnLine)) == 1 &&
                    GpioLevel(wiring_.resetChip, static_cast<unsigned>(wiring_.resetLine)) == 1;
        const PhyState phy = GetPhyState(wiring_.port);
        const bool size =
            (phy.frameWidth == 64 && phy.frameHeight == 64) || (phy.frameWidth == 640 && phy.frameHeight == 480);
        s.streaming = s.powered && phy.enabled && phy.lanes == 2 && size && GasketClaimed(wiring_.port);
        s.width = s.streaming ? phy.frameWidth : 0;
        s.height = s.streaming ? phy.frameHeight : 0;
        s.frames = frames_;
        return s;
    }

private:
    SensorWiring wiring_;
    unsigned width_ = 0, height_ = 0;
    std::vector<uint16_t> frame_;
    uint64_t frames_ = 0;
};

/** The plugged board; the holder is never destroyed, as a capturing thread may take frames while the process exits. */
std::unique_ptr<ZynqFrames> &pluggedBoard() {
    static std::unique_ptr<ZynqFrames> *plugged = new std::unique_ptr<ZynqFrames>();
    return *plugged;
}
unsigned g_port = 0;

void unplug() {
    if (pluggedBoard()) {
        // The port lets go of the board before the board is destroyed, so it is not left with a
        // dangling source; g_port still names the old board's port here.
        SetFrameSource(g_port, nullptr);
        std::lock_guard<std::mutex> lock(PlatformMutex());
        pluggedBoard().reset();
    }
}
const bool g_resetRegistered = RegisterResetHook(unplug);

} // namespace

// The sum wraps at 8 bits: x = 100, y = 50 gives 300 + 250 + 86 = 636, stored as 124.
uint16_t ZynqPattern(unsigned x, unsigned y) { return static_cast<uint16_t>((x * 3 + y * 5 + (x ^ y)) & 0xFF); }

void AttachZynqBoard(const SensorWiring &wiring) {
    // A port out of range returns before unplug(), so a board already plugged stays.
    if (wiring.port >= CI_N_IMAGERS)
        return;
    unplug();
    auto board = std::make_unique<ZynqFrames>(wiring);
    SetFrameSource(wiring.port, board.get());
    std::lock_guard<std::mutex> lock(PlatformMutex());
    g_port = wiring.port;
    pluggedBoard() = std::move(board);
}

ZynqState GetZynqState() {
    std::lock_guard<std::mutex> lock(PlatformMutex());
    return pluggedBoard() ? pluggedBoard()->state() : ZynqState{};
}

} // namespace norva_sim
