// Frames of a streaming simulated sensor on its imager port: the chart as the sensor sees it under the simulated
// light (platform/sim_world.h) at the sensor's size, bit depth, exposure, gain, flips and Bayer order, then through
// the port's lens.
#include <algorithm>
#include <array>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/sim_capture.h"
#include "platform/sim_isp.h"
#include "platform/sim_lens.h"
#include "platform/sim_sensor.h"
#include "platform/sim_world.h"
#include "sim_board_internal.h"
#include "sim_capture_internal.h"
#include "sim_gasket_internal.h"
#include "sim_slot_record.h"

namespace norva_sim {
namespace {

constexpr unsigned kMaxSide = 8192;

/** The frame source of one port. Every call but the constructor is made with the platform lock held. */
class SensorFrames : public SimFrameSource {
public:
    SensorFrames(std::weak_ptr<FrameSensor> model, unsigned port) : model_(std::move(model)), port_(port) {}

    bool ready(unsigned gasket) override {
        SensorOutput s;
        return streaming(gasket, &s);
    }
    bool begin(unsigned gasket) override {
        SensorOutput s;
        if (!streaming(gasket, &s))
            return false;
        // The picture is rendered from a copy of the frame's settings, light and lens code, with the platform lock let
        // go on the device thread: a latch meanwhile (a stop) does not touch it, and an unplug waits for it (busy_).
        Rendering r{this, latched_ && sameGeometry(frame_, s) ? frame_ : s, latched_ ? light_ : LightNow(),
                    LensLookAt(port_, latched_ ? lens_ : LensCode(port_))};
        busy_ = true;
        RenderOutsideLock(&Rendering::run, &r);
        busy_ = false;
        PlatformCondition().notify_all();
        counters_.renders++;
        GasketFrameReceived(gasket, LineErrors{});
        counters_.frames++;
        return true;
    }
    void render(const SimFrameContext &ctx) override { TestPatternSource().render(ctx); }
    bool bayer(unsigned /*gasket*/, IspInputFrame *frame) override {
        frame->samples = samples_;
        frame->width = chart_.width();
        frame->height = chart_.height();
        frame->rowStride = chart_.width();
        frame->bitDepth = chart_.depth();
        return true;
    }
    /** The samples are the chart's: nothing renders it again while the gasket produces (unplug, RenderSensorFrame). */
    bool samplesOutlastLock(unsigned /*gasket*/) override { return true; }
    void end(unsigned /*gasket*/) override {}
    /** Frames nobody takes are not rendered: they are only counted. */
    void pass(unsigned gasket, uint64_t frames) override {
        SensorOutput s;
        if (streaming(gasket, &s)) {
            GasketFramesReceived(gasket, frames);
            counters_.frames += frames;
        }
    }
    uint64_t frameLengthNs(unsigned /*gasket*/, uint64_t periodNs) override {
        auto m = model_.lock();
        const double frameNs = latched_ ? frame_.frameUs * 1e3 : m ? m->output().frameUs * 1e3 : 0.0;
        return frameNs > static_cast<double>(periodNs) ? static_cast<uint64_t>(frameNs) : periodNs;
    }
    /**
     * A sensor takes what was written to it at its frame boundary: the frame beginning at `startNs` keeps the
     * exposure, gain and length programmed then to its end, and a write during it reaches the frame after, however
     * late the device comes to the boundary (a render of the frames before it, a thread kept from its core). The
     * light and scene in front of it, and the position of its lens, are those of that moment likewise: a change
     * during the frame shows in the next.
     */
    bool latch(unsigned gasket, bool on, uint64_t startNs) override {
        SensorOutput s;
        const bool streams = streaming(gasket, &s);
        auto m = model_.lock();
        latched_ = on && m != nullptr;
        latchedUntil_ = UINT64_MAX;
        if (latched_) {
            frame_ = m->programmedAt(startNs, &latchedUntil_);
            light_ = LightAt(startNs);
            lens_ = LensCodeAt(port_, startNs);
            // What the port sees of the stream (its lanes, the PHY) is the port's now.
            frame_.streaming = s.streaming;
        }
        return streams;
    }
    uint64_t latchedUntilNs(unsigned /*gasket*/) override { return latched_ ? latchedUntil_ : UINT64_MAX; }

    /** The sensor streams into the port: powered, stream on, the PHY on with the sensor's lanes. */
    bool streaming(unsigned gasket, SensorOutput *s) {
        auto m = model_.lock();
        if (!m)
            return false;
        *s = m->output();
        const PhyState phy = GetPhyState(port_);
        // A parallel sensor (no lanes) needs no PHY lanes on its port.
        const bool parallel = s->lanes == 0;
        if (!s->streaming || (!parallel && !phy.enabled) || gasket != port_ || !GasketClaimed(gasket))
            return false;
        if (!parallel && phy.lanes != s->lanes) {
            counters_.laneMismatches++;
            return false;
        }
        return s->width > 0 && s->height > 0 && s->width <= kMaxSide && s->height <= kMaxSide;
    }

    /** Renders a frame under `light`: the chart as the sensor sees it, then through the port's lens as `lens`. */
    void render(const SensorOutput &s, const WorldLight &light, const LensLook &lens) {
        std::vector<uint16_t> &frame = chart_.render(s, light);
        const float pedestal = static_cast<float>(SensorPedestal(chart_.depth()));
        const float top = static_cast<float>((1u << chart_.depth()) - 1);
        RenderThroughLens(port_, lens, frame.data(), chart_.width(), chart_.height(), pedestal, top);
        samples_ = frame.data();
    }

    /** A picture is being rendered, perhaps with the platform lock let go. */
    bool busy() const { return busy_; }
    const uint16_t *samples() const { return samples_; }
    unsigned width() const { return chart_.width(); }
    unsigned height() const { return chart_.height(); }
    unsigned depth() const { return chart_.depth(); }
    SensorFrameCounters counters_;

private:
    struct Rendering {
        SensorFrames *self;
        SensorOutput output;
        WorldLight light;
        LensLook lens;
        static void run(void *data) {
            Rendering *r = static_cast<Rendering *>(data);
            r->self->render(r->output, r->light, r->lens);
        }
    };

    /** The frame's settings hold its picture only while the sensor streams the same frame (no mode change since). */
    static bool sameGeometry(const SensorOutput &a, const SensorOutput &b) {
        return a.width == b.width && a.height == b.height && a.bitDepth == b.bitDepth;
    }

    std::weak_ptr<FrameSensor> model_;
    unsigned port_;
    SensorChartRenderer chart_;
    const uint16_t *samples_ = nullptr;
    /** Paced: the settings of the frame in progress, fixed when it began (latch). */
    bool latched_ = false;
    SensorOutput frame_;
    WorldLight light_;
    unsigned lens_ = 0; /* the code of the port's lens */
    /** When what was programmed changed next after the latched frame began (UINT64_MAX: not since). */
    uint64_t latchedUntil_ = UINT64_MAX;
    bool busy_ = false;
};

/** The source of each port; never destroyed, as capturing threads may still take frames while the process exits. */
std::array<std::unique_ptr<SensorFrames>, CI_N_IMAGERS> &sources() {
    static auto *all = new std::array<std::unique_ptr<SensorFrames>, CI_N_IMAGERS>();
    return *all;
}

void unplugSources() {
    for (unsigned p = 0; p < CI_N_IMAGERS; p++) {
        if (sources()[p]) {
            SetFrameSource(p, nullptr);
            std::unique_lock<std::mutex> lock(PlatformMutex());
            PlatformCondition().wait(lock, [p] { return !sources()[p]->busy() && !GasketProducing(p); });
            sources()[p].reset();
        }
    }
}
const bool g_resetRegistered = RegisterResetHook(unplugSources);

} // namespace

FrameSensor::FrameSensor() : writes_(new SensorWriteRecord) {}

FrameSensor::~FrameSensor() = default;

void FrameSensor::beforeWrite() {
    std::lock_guard<std::recursive_mutex> guard(BoardMutex());
    if (writes_->size() == 0)
        writes_->beforeWrite(output());
}

void FrameSensor::afterWrite(uint64_t ns) {
    std::lock_guard<std::recursive_mutex> guard(BoardMutex());
    writes_->afterWrite(ns, output());
}

SensorOutput FrameSensor::programmedAt(uint64_t ns, uint64_t *changedNs) {
    std::lock_guard<std::recursive_mutex> guard(BoardMutex());
    SensorOutput programmed;
    return writes_->at(ns, PacedClockNowUnlocked(), &programmed, changedNs) ? programmed : output();
}

SceneRect SceneRectOf(const ChartRect &r) { return SceneRect{r.x, r.y, r.x + r.w, r.y + r.h}; }
SceneRect SceneRamp(unsigned width, unsigned height) { return SceneRectOf(ChartLayoutOf(width, height).ramp); }
SceneRect SceneNeutralPatch(int i, unsigned width, unsigned height) {
    return i >= 0 && i < ChartLayout::kPatches ? SceneRectOf(ChartLayoutOf(width, height).grey[i]) : SceneRect{};
}
SceneRect SceneColourPatch(int i, unsigned width, unsigned height) {
    return i >= 0 && i < ChartLayout::kPatches ? SceneRectOf(ChartLayoutOf(width, height).colour[i]) : SceneRect{};
}
SceneRect SceneEdges(unsigned width, unsigned height) { return SceneRectOf(ChartLayoutOf(width, height).edges); }
SceneRect SceneEdgePart(int i, unsigned width, unsigned height) {
    return SceneRectOf(ChartEdgePart(ChartLayoutOf(width, height), i));
}
SceneRect SceneGreyPatch(unsigned width, unsigned height) { return SceneNeutralPatch(kSceneGreyPatch, width, height); }
SceneRect SceneClippedPatch(unsigned width, unsigned height) {
    return SceneRectOf(ChartLayoutOf(width, height).clipped);
}

float SceneRadiance(unsigned x, unsigned y, unsigned width, unsigned height) {
    if (x >= width || y >= height)
        return 0.0f;
    // BGGR: (even, even) blue, (odd, odd) red, the others green.
    const unsigned c = (y & 1u) == 0 ? ((x & 1u) == 0 ? 2u : 1u) : ((x & 1u) == 0 ? 1u : 0u);
    double gains[3];
    IlluminantChannelGains(Illuminant(), gains);
    const double level = CurrentScene() == Scene::Flat ? kFlatFieldLevel : ChartLevelAt(width, height, x, y, c);
    return static_cast<float>(level * kWhiteRadiance * LightLevel() * gains[c] * LensShading(c, x, y, width, height));
}

unsigned SensorPedestal(unsigned bitDepth) { return bitDepth >= 10 ? 64u << (bitDepth - 10) : 64u >> (10 - bitDepth); }

SensorFrameCounters GetSensorFrameCounters(unsigned port) {
    std::lock_guard<std::mutex> lock(PlatformMutex());
    return port < CI_N_IMAGERS && sources()[port] ? sources()[port]->counters_ : SensorFrameCounters{};
}

bool RenderSensorFrame(unsigned port, const uint16_t **samples, unsigned *width, unsigned *height, unsigned *bitDepth) {
    std::unique_lock<std::mutex> lock(PlatformMutex());
    if (port >= CI_N_IMAGERS || !sources()[port])
        return false;
    PlatformCondition().wait(
        lock, [port] { return !sources()[port] || (!sources()[port]->busy() && !GasketProducing(port)); });
    if (!sources()[port])
        return false;
    SensorFrames &src = *sources()[port];
    SensorOutput s;
    if (!src.streaming(port, &s))
        return false;
    src.counters_.renders++;
    src.render(s, LightNow(), LensLookAt(port, LensCode(port)));
    *samples = src.samples();
    *width = src.width();
    *height = src.height();
    *bitDepth = src.depth();
    return true;
}

void PlugSensorFrames(const std::shared_ptr<FrameSensor> &model, unsigned port) {
    if (port >= CI_N_IMAGERS)
        return;
    auto source = std::make_unique<SensorFrames>(model, port);
    SetFrameSource(port, source.get());
    std::lock_guard<std::mutex> lock(PlatformMutex());
    sources()[port] = std::move(source);
}

} // namespace norva_sim
