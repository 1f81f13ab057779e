// Capture engine of the simulated ISP: shot pools, output buffers, start and stop, triggers, acquire and
// release, queries, on-demand frames from the frame source of each gasket processed by the image model of each
// pipeline, statistics and fault injection.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "norvacommon/ci_alloc_info.h"
#include "norvacommon/userlog.h"
#include "platform/sim_capture.h"
#include "platform/sim_environment.h"
#include "platform/sim_frame_source.h"
#include "platform/sim_isp.h"
#include "platform/sim_isp_model.h"
#include "platform/sim_lsdecoder.h"
#include "platform/sim_pipeline.h"
#include "platform/sim_platform.h"
#include "sim_capture_engine.h"
#include "sim_capture_internal.h"
#include "sim_device_clock.h"
#include "sim_gasket_internal.h"
#include "sim_slot_record.h"

namespace norva_sim {
namespace {

constexpr const char *kTag = "SIM_CAPTURE";
constexpr unsigned kMaxShots = 64;
constexpr uint32_t kUnknownBufferId = 0x7FFF0000u;
/* Words of the load area that the driver programs from the registration record (encoder statistics). */
constexpr size_t kEnsCouplesWord = 1124;
constexpr size_t kEnsSubExpWord = 1128;

/** SetFrameProductionHook's function; null for none. */
std::atomic<void (*)(unsigned)> g_frameProductionHook{nullptr};

} // namespace

/**
 * Frame rate of the paced mode the environment asks for (NORVA_SIM_PACED_FPS); 0: frames on demand. A value that
 * is not a rate is refused with an error naming the variable, not taken silently for "unpaced".
 */
double pacedRateFromEnvironment() {
    double fps = 0.0;
    bool set = false;
    std::string error;
    if (DeviceVariable("NORVA_SIM_PACED_FPS", &fps, &set, &error))
        return set ? fps : 0.0;
    QOR_LOG_ERROR(kTag, "%s: frames are not paced\n", error.c_str());
    return 0.0;
}

/** Every how many completed frames one is erroneous, as the environment asks (NORVA_SIM_ERROR_EVERY); 0: none. */
uint64_t errorPeriodFromEnvironment() {
    double n = 0;
    bool set = false;
    std::string error;
    if (DeviceVariable("NORVA_SIM_ERROR_EVERY", &n, &set, &error))
        return set ? static_cast<uint64_t>(n) : 0;
    QOR_LOG_ERROR(kTag, "%s: no frame is made erroneous\n", error.c_str());
    return 0;
}

Engine &engine() {
    static Engine *e = new Engine(); // never destroyed: capturing threads may still use it while the process exits
    return *e;
}

bool DatagenPatternWanted() { return engine().datagenPattern; }

void RenderOutsideLock(void (*work)(void *), void *data) {
    if (!t_deviceThread) {
        work(data);
        return;
    }
    PlatformMutex().unlock();
    work(data);
    PlatformMutex().lock();
}

/* ---- clocks ---- */

uint64_t clockNs(clockid_t clock) {
    struct timespec ts;
    clock_gettime(clock, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

namespace {

uint32_t hardwareTicks(uint64_t monotonicNs) {
    const uint64_t mhz = IspDevice().description.sHWInfo.ui32RefClockMhz;
    return static_cast<uint32_t>(monotonicNs / 1000ull * mhz);
}

} // namespace

/** The source plugged into the gasket; else the data generator that drives it; else the test pattern. */
SimFrameSource &sourceOf(unsigned gasket) {
    SimFrameSource *s = gasket < CI_N_IMAGERS ? engine().sources[gasket] : nullptr;
    if (s != nullptr)
        return *s;
    if (gasket < CI_N_IMAGERS && DatagenDrivesGasket(gasket))
        return DatagenFrameSource();
    return TestPatternSource();
}

namespace {

/* ---- records ---- */

/** The capture of a pipeline the calling file registered; created on first use. */
struct FileCapture : FileExtension {
    std::vector<int> ids;
    ~FileCapture() override;
};

void dropCapture(IspFile *file, Capture &c);

FileCapture::~FileCapture() {
    // The file is closing: its device memory goes with it, only the records and counters are left to drop.
    for (int id : ids) {
        auto it = engine().captures.find(id);
        if (it == engine().captures.end())
            continue;
        dropCapture(nullptr, *it->second);
        engine().captures.erase(it);
    }
    PlatformCondition().notify_all();
}

SimPipelineView *ownedPipeline(CommandContext &ctx, int id) {
    SimPipelineView *v = FindSimPipelineLocked(id);
    return (v != nullptr && v->fd == ctx.file.fd) ? v : nullptr;
}

Capture *findCapture(int id) {
    auto it = engine().captures.find(id);
    return it == engine().captures.end() ? nullptr : it->second.get();
}

Capture &captureOf(CommandContext &ctx, int id) {
    Capture *c = findCapture(id);
    if (c != nullptr)
        return *c;
    std::unique_ptr<Capture> made(new Capture());
    made->pipelineId = id;
    made->fd = ctx.file.fd;
    c = made.get();
    engine().captures[id] = std::move(made);
    ctx.file.extension<FileCapture>().ids.push_back(id);
    return *c;
}

void freeShotAreas(IspFile *file, SimShot &s) {
    for (uint32_t id : s.areaIds) {
        if (id != 0 && file != nullptr)
            FreeDeviceMemory(*file, id);
    }
    DriverObjectDestroyed();
}

void dropCapture(IspFile *file, Capture &c) {
    for (SimShot &s : c.shots)
        freeShotAreas(file, s);
    c.shots.clear();
    for (auto &b : c.buffers) {
        if (file != nullptr)
            FreeDeviceMemory(*file, b.first);
        DriverObjectDestroyed();
    }
    c.buffers.clear();
    if (c.started) {
        SimPipelineView *v = FindSimPipelineLocked(c.pipelineId);
        if (v != nullptr && v->info.config.ui8Context < CI_N_CONTEXT) {
            IspDevice().description.sLinestoreStatus.aActive[v->info.config.ui8Context] = 0;
        }
        c.started = false;
    }
}

SimBuffer *bufferOfKind(Capture &c, uint32_t id, int kind) {
    auto it = c.buffers.find(id);
    return (it == c.buffers.end() || it->second.kind != kind) ? nullptr : &it->second;
}

void freeBuffer(Capture &c, uint32_t id) {
    auto it = c.buffers.find(id);
    if (it != c.buffers.end())
        it->second.state = BufferState::Free;
}

/** Returns a pending or finished shot and its buffers to free. */
void dropShot(Capture &c, SimShot &s) {
    for (const OutputPlan &o : s.outputs) {
        if (o.bufferId != 0)
            freeBuffer(c, o.bufferId);
    }
    if (s.hdrInsId != 0)
        freeBuffer(c, s.hdrInsId);
    s.state = ShotState::Free;
}

unsigned countShots(const Capture &c, ShotState state) {
    unsigned n = 0;
    for (const SimShot &s : c.shots)
        n += s.state == state ? 1u : 0u;
    return n;
}

SimShot *oldest(Capture &c, ShotState state) {
    SimShot *best = nullptr;
    for (SimShot &s : c.shots) {
        if (s.state == state && (best == nullptr || s.order < best->order))
            best = &s;
    }
    return best;
}

/**
 * The pending shot a frame at `slotNs` fills: the oldest trigger among those made by then (a shot triggered after
 * the slot takes a later one); any pending shot when 0 (frames on demand).
 */
SimShot *oldestTriggered(Capture &c, uint64_t slotNs) {
    SimShot *best = nullptr;
    for (SimShot &s : c.shots) {
        if (s.state == ShotState::Pending && (slotNs == 0 || s.triggerNs <= slotNs) &&
            (best == nullptr || s.order < best->order))
            best = &s;
    }
    return best;
}

/* ---- frames ---- */

void writeStatus(SimShot &s, bool error) {
    const uint32_t status = (error ? 1u : 0u) | static_cast<uint32_t>(s.privateValue) << 16;
    uint8_t *p = s.statistics + CI_SAVE_STATUS_OFFSET;
    for (int i = 0; i < 4; i++)
        p[i] = static_cast<uint8_t>(status >> (8 * i));
}

void put32(uint8_t *area, size_t offset, uint32_t v) {
    for (int i = 0; i < 4; i++)
        area[offset + i] = static_cast<uint8_t>(v >> (8 * i));
}

/** The output memory of a frame target as the image model takes it. */
IspOutputBuffer modelBuffer(const SimOutputTarget &t) {
    IspOutputBuffer b;
    if (!t.present)
        return b;
    b.data = t.memory;
    b.size = static_cast<size_t>(t.size);
    b.offset = t.offset[0];
    b.stride = t.stride[0];
    if (t.planes > 1) {
        b.chromaOffset = t.offset[1];
        b.chromaStride = t.stride[1];
    }
    if (t.tiled && t.tileWidth != 0) {
        b.tileStride = t.tileWidth;
        b.tileHeight = t.tileHeight;
    }
    return b;
}

/** How a frame's pass of the image model ended. */
enum class PassEnd { Done, Erroneous, Abandoned };

/** SetModelPassHook's function; null for none. */
std::atomic<void (*)(unsigned)> g_modelPassHook{nullptr};

/** How many shots the pipeline's context holds pending. */
unsigned pendingQueue(const SimPipelineView &v) {
    const unsigned context = std::min<unsigned>(v.info.config.ui8Context, CI_N_CONTEXT - 1);
    return std::max<unsigned>(IspDevice().description.sHWInfo.context_aPendingQueue[context], 1u);
}

/** The samples of the pipeline's lens-shading matrix `id` in device memory and their size; null when it has none. */
const uint8_t *matrixSamples(const SimPipelineView &v, uint32_t id, size_t *size) {
    auto m = v.matrices.find(id);
    IspFile *file = FindOpenFile(v.fd);
    DeviceMemory *memory = file != nullptr ? FindDeviceMemory(*file, id) : nullptr;
    void *host = memory != nullptr ? DeviceMemoryHost(*memory) : nullptr;
    if (m == v.matrices.end() || host == nullptr)
        return nullptr;
    *size = std::min<size_t>(m->second.size, memory->size);
    return static_cast<const uint8_t *>(host);
}

/** The capture's shot `id` still waiting for the frame it waited for when its pass began (trigger `order`). */
SimShot *shotStillPending(Capture &c, int id, uint64_t order) {
    for (SimShot &s : c.shots) {
        if (s.id == id)
            return s.state == ShotState::Pending && s.order == order ? &s : nullptr;
    }
    return nullptr;
}

/**
 * Processes a Bayer frame for one pipeline with its image model: the register image snapshotted in the shot's
 * load area at the trigger, the pipeline information, the device's gamma curve, the active lens-shading matrix and
 * the defect map, as `setup` kept them from the frame's start (null: as they stand). Erroneous when the model refuses the frame or it does not cover the imager window.
 *
 * With `unlocked` (a gasket's device thread, a source whose samples stay while the gasket produces) the pass runs
 * with the platform lock let go, on the pass's own copies and on device memory kept mapped meanwhile, so that a stop
 * never waits for it. A stop, a free or a close meanwhile abandons the frame: `*c` and `*s` are then null and what
 * the pass wrote goes nowhere. Otherwise they are found again, as the lock was let go.
 */
PassEnd processWithModel(Capture *&c, SimShot *&s, const SimPipelineView &v, const FrameSetup *setup,
                         const SimFrameContext &ctx, const IspInputFrame &input, bool unlocked) {
    if (input.samples == nullptr || s->load == nullptr)
        return PassEnd::Erroneous;
    std::shared_ptr<ModelPass> pass = c->pass;
    // Fields outside the load structure (configuration, imager interface) are the pipeline's.
    pass->frameRegisters = setup != nullptr ? setup->decoded : v.decoded;
    if (SimLS_Decode(s->load, s->sizes[3], &pass->frameRegisters) != QOR_RES_OK)
        return PassEnd::Erroneous;
    pass->info = setup != nullptr ? setup->info : v.info;
    pass->gamma = setup != nullptr ? setup->gamma : IspDevice().description.sGammaLUT;
    IspFrameSettings settings;
    settings.registers = &pass->frameRegisters;
    settings.info = &pass->info;
    settings.gamma = &pass->gamma;
    settings.privateValue = s->privateValue;
    const uint32_t matrix = setup != nullptr ? setup->activeMatrix : v.activeMatrix;
    if (setup != nullptr && setup->samplesKept) {
        // The pass's own copy: the kept setup's room may be reused by a change while the pass runs unlocked.
        pass->matrixSamples.assign(setup->matrixSamples.begin(), setup->matrixSamples.end());
        settings.lshMatrix = pass->matrixSamples.data();
        settings.lshMatrixSize = pass->matrixSamples.size();
        settings.lshConfig = setup->matrixConfig;
    } else if (matrix != 0) {
        size_t size = 0;
        const uint8_t *samples = matrixSamples(v, matrix, &size);
        if (samples != nullptr) {
            settings.lshMatrix = samples;
            settings.lshMatrixSize = size;
            settings.lshConfig = setup != nullptr ? setup->matrixConfig : v.matrices.at(matrix).config;
        }
    }
    IspFrameOutputs outputs;
    outputs.encoder = modelBuffer(ctx.outputs[SIM_OUT_ENC]);
    outputs.display = modelBuffer(ctx.outputs[SIM_OUT_DISP]);
    outputs.hdrExtraction = modelBuffer(ctx.outputs[SIM_OUT_HDREXT]);
    outputs.raw2D = modelBuffer(ctx.outputs[SIM_OUT_RAW2D]);
    outputs.statistics = s->sizes[0] >= kIspStatsSize ? s->statistics : nullptr;
    // The map's room is kept: a map of the same size or smaller takes no allocation.
    const std::vector<uint16_t> &defects = setup != nullptr ? setup->defectMap : v.defectMap;
    pass->defectMap.assign(defects.begin(), defects.end());
    if (!pass->defectMap.empty()) {
        settings.defectMap = pass->defectMap.data();
        settings.defectCount = static_cast<uint32_t>(pass->defectMap.size() / 2);
    }
    outputs.defectOutput = s->dpf;
    outputs.defectOutputSize = s->dpf != nullptr ? s->sizes[1] : 0;
    outputs.ensOutput = s->ens;
    outputs.ensOutputSize = s->ens != nullptr ? s->sizes[2] : 0;
    IspFrameResult result;
    const std::shared_ptr<SimWorkerPool> workers = IspModelWorkers();
    pass->model.setWorkers(workers.get());
    pass->model.setFlickerVerdict(c->flickerVerdict);
    const int pipelineId = c->pipelineId;
    const int shotId = s->id;
    const uint64_t order = s->order;
    void (*hook)(unsigned) = g_modelPassHook.load(std::memory_order_acquire);
    if (!unlocked) {
        if (hook != nullptr)
            hook(ctx.gasket);
        const bool ok = pass->model.process(input, settings, outputs, &result) == QOR_RES_OK;
        return ok && !result.frameError ? PassEnd::Done : PassEnd::Erroneous;
    }
    BeginDeviceMemoryUse();
    pass->running = true;
    PlatformMutex().unlock();
    if (hook != nullptr)
        hook(ctx.gasket);
    const bool ok = pass->model.process(input, settings, outputs, &result) == QOR_RES_OK;
    PlatformMutex().lock();
    pass->running = false;
    EndDeviceMemoryUse();
    c = findCapture(pipelineId);
    s = c != nullptr && c->started ? shotStillPending(*c, shotId, order) : nullptr;
    if (s == nullptr) {
        c = nullptr;
        return PassEnd::Abandoned;
    }
    return ok && !result.frameError ? PassEnd::Done : PassEnd::Erroneous;
}

uint32_t get32(const uint8_t *area, size_t offset) {
    uint32_t v = 0;
    for (int i = 0; i < 4; i++)
        v |= static_cast<uint32_t>(area[offset + i]) << (8 * i);
    return v;
}

/** Keeps what the frame of a shot carried (the ring's entries are reused: nothing grows per frame). */
void recordFrame(const Capture &c, const SimShot &s, bool error) {
    Engine &e = engine();
    SimFrameRecord &r = e.records[e.recordCount % kFrameRecords];
    e.recordCount++;
    r = SimFrameRecord();
    r.interruptSysTime = s.interruptNs;
    r.pipelineId = c.pipelineId;
    r.frame = c.framesCompleted + 1;
    r.error = error;
    if (s.statistics == nullptr || s.sizes[0] < kSaveStructureSize)
        return;
    for (size_t b = 0; b < 64; b++)
        r.histogramGlobalSum += get32(s.statistics, kSaveHistogramGlobal + 4 * b);
    for (size_t b = 0; b < 7 * 7 * 16; b++)
        r.histogramRegionSum += get32(s.statistics, kSaveHistogramRegions + 4 * b);
    r.focusRoi = get32(s.statistics, kSaveFocusRoi);
    for (size_t i = 0; i < 7; i++) {
        for (size_t j = 0; j < 7; j++)
            r.focusGridSum += get32(s.statistics, kSaveFocusGrid + 64 * i + 4 * j);
    }
}

/** The frame context of a shot's frame: the pipeline, the statistics (cleared) and the output buffers it fills. */
void fillTargets(Capture &c, SimShot &s, const CI_PIPE_INFO &info, const CI_PIPELINE &decoded, unsigned gasket,
                 SimFrameContext *ctx) {
    ctx->pipelineId = c.pipelineId;
    ctx->gasket = gasket;
    ctx->frameNumber = engine().gasketFrames[gasket];
    ctx->info = &info;
    ctx->decoded = &decoded;
    ctx->statistics = s.statistics;
    ctx->statisticsSize = s.sizes[0];
    const uint32_t scheme = IspDevice().description.sHWInfo.uiTiledScheme;
    for (unsigned o = 0; o < SIM_OUT_N; o++) {
        const OutputPlan &plan = s.outputs[o];
        if (plan.bufferId == 0)
            continue;
        SimBuffer *b = bufferOfKind(c, plan.bufferId, outputAllocKind(o));
        if (b == nullptr || b->host == nullptr)
            continue;
        SimOutputTarget &t = ctx->outputs[o];
        t.present = true;
        t.format = formatOf(info.config, o);
        outputSize(info, decoded, o, &t.width, &t.height);
        t.memory = b->host;
        t.size = b->size;
        t.planes = semiPlanar(t.format) ? 2 : 1;
        for (int p = 0; p < 2; p++) {
            t.stride[p] = plan.stride[p];
            t.rows[p] = plan.rows[p];
            t.offset[p] = plan.offset[p];
        }
        t.tiled = b->tiled;
        if (b->tiled && scheme != 0) {
            t.tileWidth = scheme;
            t.tileHeight = 4096 / scheme;
        }
    }
    memset(s.statistics, 0, s.sizes[0]);
}

/** On demand, when a frame began and how long it lasts on the sensor's clock (length 0: a frame made at once). */
struct DemandTimes {
    uint64_t beginNs = 0;
    uint64_t lengthNs = 0;
    /** When the frame was taken from the source: a frame without a length of its own is captured then. */
    uint64_t takenNs = 0;
};

/**
 * Completes the oldest pending trigger of a capture with the frame the source holds; its interrupt time is
 * `slotNs` (paced mode), else the end of the frame `demand` says, or the moment it was taken from the source when
 * that has no length.
 */
void completeFrame(Capture *cp, SimShot *sp, SimFrameSource &source, unsigned gasket, uint64_t slotNs,
                   const DemandTimes &demand) {
    SimPipelineView *v = FindSimPipelineLocked(cp->pipelineId);
    // Paced, the frame began one slot length before its end, with the setup that stood then.
    const uint64_t frameLength = slotNs != 0 && gasket < CI_N_IMAGERS ? engine().slotLengthNs[gasket] : 0;
    const FrameSetup *setup =
        slotNs != 0 ? cp->setups.setupAt(slotNs - std::min(frameLength, slotNs), PacedClockNowUnlocked()) : nullptr;
    SimFrameContext ctx;
    fillTargets(*cp, *sp, setup != nullptr ? setup->info : v->info, setup != nullptr ? setup->decoded : v->decoded,
                gasket, &ctx);
    bool frameError = false;
    IspInputFrame input;
    if (source.bayer(gasket, &input)) {
        const bool unlocked = t_deviceThread && source.samplesOutlastLock(gasket);
        const PassEnd end = processWithModel(cp, sp, *v, setup, ctx, input, unlocked);
        if (end == PassEnd::Abandoned)
            return; // stopped, freed or closed meanwhile: the frame goes nowhere
        frameError = end == PassEnd::Erroneous;
    } else {
        source.render(ctx);
    }
    Capture &c = *cp;
    SimShot &s = *sp;
    const uint64_t now = clockNs(CLOCK_MONOTONIC);
    const bool sensorDemand = slotNs == 0 && demand.lengthNs != 0;
    // A data generator's frame is captured as it is taken from the generator, which the consumer asks for as the
    // frame before it ends: stamped then rather than once made, its frames follow each other at their rate.
    const uint64_t at = slotNs != 0      ? slotNs
                        : sensorDemand   ? demand.beginNs + demand.lengthNs
                        : demand.takenNs ? demand.takenNs
                                         : now;
    s.interruptNs = at;
    // The hardware takes the shot's linked list when its frame starts: paced, one slot length before the slot's
    // end, so that the frame says how long it lasted; on demand, when the sensor began it, and the frame is handed
    // out no sooner than its end. A frame without a length of its own (a data generator's) is made at once.
    s.linkedNs = sensorDemand ? demand.beginNs : at - std::min(frameLength, at);
    s.readyNs = sensorDemand || slotNs != 0 ? at : 0;
    s.readyPaced = slotNs != 0;
    s.linkedTicks = hardwareTicks(s.linkedNs);
    s.interruptTicks = hardwareTicks(at);
    const uint64_t realNow = clockNs(CLOCK_REALTIME);
    s.interruptTimeOfDay = now > at ? realNow - (now - at) : realNow + (at - now);
    if (!c.scripted.empty()) {
        WriteSaveStructure(c.scripted.front(), s.statistics, s.sizes[0]);
        c.scripted.pop_front();
    } else {
        for (int i = 0; i < 5; i++)
            put32(s.statistics, 5476 + 4 * i, s.interruptTicks - 5u + static_cast<uint32_t>(i));
    }
    Engine &e = engine();
    e.framesCompleted++;
    const bool periodic = e.errorPeriod != 0 && e.framesCompleted % e.errorPeriod == 0;
    const bool statusError = c.errorInStatus || e.nextErrorInStatus || frameError || periodic;
    writeStatus(s, statusError);
    s.driverError = c.errorInShot || e.nextErrorInShot;
    c.errorInStatus = c.errorInShot = false;
    e.nextErrorInStatus = e.nextErrorInShot = false;
    recordFrame(c, s, statusError || s.driverError);
    s.missed = c.missed;
    c.missed = 0;
    // The insertion buffer was read; the library keeps it pending until the capture stops.
    if (s.hdrInsId != 0)
        freeBuffer(c, s.hdrInsId);
    s.state = ShotState::Finished;
    s.order = c.nextOrder++;
    c.framesCompleted++;
}

} // namespace

/** Whether a started pipeline captures from the gasket. */
bool onGasket(const Capture &c, unsigned gasket) {
    if (!c.started)
        return false;
    SimPipelineView *v = FindSimPipelineLocked(c.pipelineId);
    return v != nullptr && v->info.iifConfig.ui8Imager == gasket;
}

bool canTrigger(const Capture &c) {
    if (std::none_of(c.shots.begin(), c.shots.end(), [](const SimShot &s) { return s.state == ShotState::Free; }))
        return false;
    const SimPipelineView *v = FindSimPipelineLocked(c.pipelineId);
    if (v == nullptr)
        return false;
    for (unsigned o = 0; o < SIM_OUT_N; o++) {
        if (formatOf(v->info.config, o).eFmt == PXL_NONE)
            continue;
        const int kind = outputAllocKind(o);
        if (std::none_of(c.buffers.begin(), c.buffers.end(), [kind](const std::pair<const uint32_t, SimBuffer> &b) {
                return b.second.kind == kind && b.second.state == BufferState::Free;
            }))
            return false;
    }
    return true;
}

bool frameEnded(const SimShot &s) { return s.readyNs <= (s.readyPaced ? pacedNow() : clockNs(CLOCK_MONOTONIC)); }

/**
 * On demand, when the earliest shot pending on the gasket was enqueued (UINT64_MAX: none): the sensor begins its
 * frame then, or when the frame before it ended if that is later.
 */
uint64_t earliestPendingNs(unsigned gasket) {
    uint64_t earliest = UINT64_MAX;
    for (const auto &entry : engine().captures) {
        const Capture &c = *entry.second;
        if (!onGasket(c, gasket))
            continue;
        for (const SimShot &s : c.shots) {
            if (s.state == ShotState::Pending)
                earliest = std::min(earliest, s.linkedNs);
        }
    }
    return earliest;
}

/**
 * Takes one frame from the gasket and delivers it to every started pipeline on it that has a pending trigger
 * (the others miss it), with the interrupt time `slotNs` (0: when complete). False when the source has no frame
 * now.
 */
bool produceFrame(unsigned gasket, uint64_t slotNs) {
    if (gasket >= CI_N_IMAGERS || engine().producing[gasket])
        return false;
    if (void (*hook)(unsigned) = g_frameProductionHook.load(std::memory_order_acquire))
        hook(gasket);
    Engine &e = engine();
    SimFrameSource &source = sourceOf(gasket);
    if (!source.ready(gasket))
        return false;
    // The source may render, and the image model process, with the lock let go: nothing else makes a frame of this
    // gasket meanwhile, and the source's samples stay until its end.
    e.producing[gasket] = true;
    // A frame without a length of its own (a data generator's) is captured as it is taken, before it is made.
    const uint64_t takenNs = clockNs(CLOCK_MONOTONIC);
    // On demand a sensor's frame begins when the earliest shot pending was enqueued, or when the one before it ended
    // if that is later (frames taken one after the other), and lasts what the sensor was set for then: frames come no
    // faster than the sensor makes them. The device thread makes it on the sensor's clock, perhaps later than it
    // began (a busy machine): the frame keeps the settings, light and lens of its beginning, as a paced slot's
    // does, and a write since reaches the next frame.
    DemandTimes demand;
    const bool latched = slotNs == 0 && t_deviceThread && source.frameLengthNs(gasket, 0) != 0;
    if (slotNs == 0) {
        demand.takenNs = takenNs;
        demand.beginNs = std::max(std::min(takenNs, earliestPendingNs(gasket)), e.demandEndNs[gasket]);
        if (latched)
            source.latch(gasket, true, demand.beginNs);
        demand.lengthNs = source.frameLengthNs(gasket, 0);
    }
    if (!source.begin(gasket)) {
        if (latched)
            source.latch(gasket, false, 0);
        e.producing[gasket] = false;
        PlatformCondition().notify_all();
        return false;
    }
    e.gasketFrames[gasket]++;
    if (slotNs == 0 && demand.lengthNs != 0)
        e.demandEndNs[gasket] = demand.beginNs + demand.lengthNs;
    const bool dropped = e.dropFrames[gasket] > 0;
    if (dropped)
        e.dropFrames[gasket]--;
    // Captures may come and go while a pass lets the lock go: the next one is looked up by identifier after each.
    int id = 0;
    for (auto it = e.captures.begin(); it != e.captures.end(); it = e.captures.upper_bound(id)) {
        id = it->first;
        Capture &c = *it->second;
        if (!onGasket(c, gasket))
            continue;
        SimShot *s = dropped || c.pass->running ? nullptr : oldestTriggered(c, slotNs);
        if (s != nullptr && slotNs != 0 && s->beginsFromNs > slotNs - std::min(e.slotLengthNs[gasket], slotNs))
            s = nullptr; // the first frame of a start begun before its trigger: the next one is
        if (s == nullptr) {
            // On demand a capture that has asked for no frame since its start misses none: its count begins with
            // its first shot (a frame made for another capture on the gasket meanwhile is not one it lost).
            if (slotNs != 0 || c.firstFrameFromNs != UINT64_MAX)
                c.missed++;
            continue;
        }
        completeFrame(&c, s, source, gasket, slotNs, demand);
    }
    source.end(gasket);
    if (latched)
        source.latch(gasket, false, 0);
    e.producing[gasket] = false;
    PlatformCondition().notify_all();
    e.clockWake.notify_all(); // on demand, the device thread may have a shot that waited for this frame
    return true;
}

unsigned gasketOf(const Capture &c) {
    const SimPipelineView *v = FindSimPipelineLocked(c.pipelineId);
    return v != nullptr ? v->info.iifConfig.ui8Imager : CI_N_IMAGERS;
}

bool gasketCaptures(unsigned gasket) {
    for (const auto &entry : engine().captures) {
        if (onGasket(*entry.second, gasket))
            return true;
    }
    return false;
}

namespace {

/**
 * Frames for a capture's pending triggers until one finishes; false when none can come now. Paced, the frame
 * slots passed so far; on demand, frames taken from the source now.
 */
bool produceFor(Capture &c) {
    SimPipelineView *v = FindSimPipelineLocked(c.pipelineId);
    if (v == nullptr || !c.started)
        return false;
    if (paced()) {
        advanceClock(v->info.iifConfig.ui8Imager);
        return oldest(c, ShotState::Finished) != nullptr;
    }
    // A sensor's frames on demand are made by the gasket's device thread on the sensor's clock: a consumer that made
    // one would make it under the lock a stop needs, and at its own time rather than the sensor's.
    const unsigned gasket = v->info.iifConfig.ui8Imager;
    if (gasket < CI_N_IMAGERS && engine().clockThread[gasket] && !t_deviceThread &&
        sourceOf(gasket).frameLengthNs(gasket, 0) != 0)
        return oldest(c, ShotState::Finished) != nullptr;
    // Dropped frames do not finish a trigger: keep taking frames while they are being dropped.
    for (unsigned guard = 0; guard < 1024; guard++) {
        if (oldest(c, ShotState::Finished) != nullptr)
            return true;
        if (oldest(c, ShotState::Pending) == nullptr)
            return false;
        if (!produceFrame(v->info.iifConfig.ui8Imager, 0))
            return false;
    }
    return oldest(c, ShotState::Finished) != nullptr;
}

/**
 * Waits on the platform condition until `wake` (at most `deadline`); false once `deadline` has passed. Both
 * clocks are CLOCK_MONOTONIC.
 */
bool waitUntil(CommandContext &ctx, std::chrono::steady_clock::time_point wake,
               std::chrono::steady_clock::time_point deadline) {
    return PlatformCondition().wait_until(ctx.lock, wake) == std::cv_status::no_timeout ||
           std::chrono::steady_clock::now() < deadline;
}

bool waitUntil(CommandContext &ctx, std::chrono::steady_clock::time_point deadline) {
    return waitUntil(ctx, deadline, deadline);
}

std::chrono::steady_clock::time_point deadlineFromNow() {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(engine().timeoutMs);
}

/* ---- commands ---- */

long addPool(CommandContext &ctx) {
    CI_POOL_PARAM *param = ctx.record<CI_POOL_PARAM>();
    SimPipelineView *v = ownedPipeline(ctx, static_cast<int>(param->configId));
    if (v == nullptr)
        return -EINVAL;
    Capture &c = captureOf(ctx, v->id);
    if (c.shots.size() >= kMaxShots)
        return -ENOMEM;
    const CI_PIPELINE_CONFIG &cfg = v->info.config;
    SimShot s;
    s.sizes[0] = kSaveStructureSize;
    s.sizes[1] = cfg.ui32DPFWriteMapSize;
    if (cfg.eOutputConfig & CI_SAVE_ENS) {
        // One 8-byte element per group of lines of the encoder output.
        const uint32_t lines = 1u << std::min<unsigned>(v->info.ensConfig.ui8Log2NCouples + 3u, 20u);
        s.sizes[2] = 8u * ((std::max<uint32_t>(cfg.ui16MaxEncOutHeight, 1u) + lines - 1) / lines);
    }
    s.sizes[3] = kLoadAreaSize;
    for (int i = 0; i < 4; i++) {
        if (s.sizes[i] == 0)
            continue;
        int error = 0;
        DeviceMemory *m = AllocateDeviceMemory(ctx.file, s.sizes[i], &error);
        if (m == nullptr || DeviceMemoryHost(*m) == nullptr) {
            for (int j = 0; j < i; j++) {
                if (s.areaIds[j] != 0)
                    FreeDeviceMemory(ctx.file, s.areaIds[j]);
            }
            if (m != nullptr)
                FreeDeviceMemory(ctx.file, m->id);
            return m == nullptr ? error : -ENOMEM;
        }
        s.areaIds[i] = m->id;
        if (i == 0)
            s.statistics = static_cast<uint8_t *>(m->host);
        if (i == 1)
            s.dpf = static_cast<uint8_t *>(m->host);
        if (i == 2)
            s.ens = static_cast<uint8_t *>(m->host);
        if (i == 3)
            s.load = static_cast<uint8_t *>(m->host);
    }
    s.id = engine().nextShotId++;
    c.shots.push_back(s);
    DriverObjectCreated();
    param->iShotId = s.id;
    for (int i = 0; i < 4; i++)
        param->aMemMapIds[i] = s.areaIds[i];
    memset(&param->sample, 0, sizeof(param->sample));
    param->sample.statsSize = s.sizes[0];
    param->sample.uiDPFSize = s.sizes[1];
    param->sample.uiENSSize = s.sizes[2];
    param->sample.loadSize = s.sizes[3];
    return 0;
}

long deletePool(CommandContext &ctx) {
    SimPipelineView *v = ownedPipeline(ctx, static_cast<int>(ctx.value()));
    if (v == nullptr)
        return -EINVAL;
    Capture *c = findCapture(v->id);
    if (c == nullptr)
        return 0;
    // The hardware writes into pending shots: the pool goes only with the capture stopped.
    if (c->started)
        return -EBUSY;
    for (SimShot &s : c->shots) {
        if (s.state != ShotState::Free)
            dropShot(*c, s);
        freeShotAreas(&ctx.file, s);
    }
    c->shots.clear();
    PlatformCondition().notify_all();
    return 0;
}

long start(CommandContext &ctx) {
    SimPipelineView *v = ownedPipeline(ctx, static_cast<int>(ctx.value()));
    if (v == nullptr)
        return -EINVAL;
    Capture &c = captureOf(ctx, v->id);
    if (c.started)
        return 0;
    const unsigned context = v->info.config.ui8Context;
    if (context >= CI_N_CONTEXT)
        return -EINVAL;
    for (auto &entry : engine().captures) {
        const Capture &other = *entry.second;
        SimPipelineView *ov = FindSimPipelineLocked(other.pipelineId);
        if (other.started && ov != nullptr && ov->info.config.ui8Context == context)
            return -EBUSY;
    }
    CI_LINESTORE &ls = IspDevice().description.sLinestoreStatus;
    const uint32_t width = (v->info.iifConfig.ui16ImagerSize[0] + 1u) * 2u;
    if (ls.aStart[context] < 0 || ls.aSize[context] < width)
        return -EINVAL;
    ls.aActive[context] = 1;
    const unsigned gasket = v->info.iifConfig.ui8Imager;
    const bool first = gasket < CI_N_IMAGERS && !gasketCaptures(gasket);
    c.started = true;
    c.firstFrameFromNs = UINT64_MAX;
    c.setups.clear(); // their rooms kept
    if (first && paced()) {
        beginSlot(gasket, pacedNow());
        engine().slotHeld[gasket] = false;
        gridChanged(gasket);
    }
    return 0;
}

long stop(CommandContext &ctx) {
    SimPipelineView *v = ownedPipeline(ctx, static_cast<int>(ctx.value()));
    if (v == nullptr)
        return -EINVAL;
    Capture *c = findCapture(v->id);
    if (c == nullptr || !c->started)
        return 0;
    for (SimShot &s : c->shots) {
        if (s.state == ShotState::Pending || s.state == ShotState::Finished)
            dropShot(*c, s);
    }
    c->started = false;
    if (v->info.config.ui8Context < CI_N_CONTEXT) {
        IspDevice().description.sLinestoreStatus.aActive[v->info.config.ui8Context] = 0;
    }
    const unsigned gasket = v->info.iifConfig.ui8Imager;
    if (gasket < CI_N_IMAGERS && !gasketCaptures(gasket))
        endGrid(gasket);
    PlatformCondition().notify_all();
    return 0;
}

long trigger(CommandContext &ctx) {
    CI_BUFFER_TRIGG *t = ctx.record<CI_BUFFER_TRIGG>();
    SimPipelineView *v = ownedPipeline(ctx, t->captureId);
    if (v == nullptr)
        return -EINVAL;
    const int id = v->id;
    Capture *c = findCapture(id);
    if (c == nullptr || !c->started)
        return -ECANCELED;
    const CI_BUFFID &ids = t->bufferIds;

    // Resolve and plan every named buffer before anything changes.
    struct Named {
        uint32_t id;
        int kind;
        int output; /* -1: HDR insertion */
        uint32_t strideY, strideC, offsetY, offsetC;
    } named[] = {
        {ids.encId, CI_ALLOC_ENC, SIM_OUT_ENC, ids.encStrideY, ids.encStrideC, ids.encOffsetY, ids.encOffsetC},
        {ids.dispId, CI_ALLOC_DISP, SIM_OUT_DISP, ids.dispStride, 0, ids.dispOffset, 0},
        {ids.idHDRExt, CI_ALLOC_HDREXT, SIM_OUT_HDREXT, ids.HDRExtStride, 0, ids.HDRExtOffset, 0},
        {ids.idRaw2D, CI_ALLOC_RAW2D, SIM_OUT_RAW2D, ids.raw2DStride, 0, ids.raw2DOffset, 0},
        {ids.idHDRIns, CI_ALLOC_HDRINS, -1, ids.HDRInsStride, 0, ids.HDRInsOffset, 0},
    };
    OutputPlan plans[SIM_OUT_N];
    for (const Named &n : named) {
        if (n.id == 0)
            continue;
        SimBuffer *b = bufferOfKind(*c, n.id, n.kind);
        if (b == nullptr || b->state != BufferState::Free)
            return -EINVAL;
        if (n.output < 0)
            continue;
        if (formatOf(v->info.config, static_cast<unsigned>(n.output)).eFmt == PXL_NONE)
            return -EINVAL;
        // Without a layout from the stack, the planes start at the chosen offset where the buffer has room.
        const uint32_t shift = engine().planeOffset;
        const bool shifted = shift != 0 && n.strideY == 0 && n.offsetY == 0 && n.offsetC == 0 &&
                             planOutput(*v, static_cast<unsigned>(n.output), *b, 0, 0, shift, 0, &plans[n.output]);
        if (!shifted && !planOutput(*v, static_cast<unsigned>(n.output), *b, n.strideY, n.strideC, n.offsetY, n.offsetC,
                                    &plans[n.output])) {
            return -EINVAL;
        }
    }

    // A free shot and room in the context's pending queue; a blocking trigger waits (bounded) for both.
    const unsigned queue = pendingQueue(*v);
    const auto deadline = deadlineFromNow();
    SimShot *shot = nullptr;
    for (;;) {
        c = findCapture(id);
        if (c == nullptr || !c->started || ctx.file.closed)
            return -ECANCELED;
        // Paced, the slots that passed may have filled pending shots: run them only when the queue looks full,
        // so that a trigger costs no frame (the shot takes the slots after its trigger time).
        if (countShots(*c, ShotState::Pending) >= queue)
            advanceClock(v->info.iifConfig.ui8Imager);
        shot = countShots(*c, ShotState::Pending) < queue ? oldest(*c, ShotState::Free) : nullptr;
        if (shot != nullptr)
            break;
        if (!t->bBlocking)
            return -EBUSY;
        if (!waitUntil(ctx, deadline))
            return -ETIME;
    }
    // The wait may have let other commands change the buffers: check them again.
    for (const Named &n : named) {
        if (n.id == 0)
            continue;
        SimBuffer *b = bufferOfKind(*c, n.id, n.kind);
        if (b == nullptr || b->state != BufferState::Free)
            return -EINVAL;
    }
    for (const Named &n : named) {
        if (n.id != 0)
            bufferOfKind(*c, n.id, n.kind)->state = BufferState::Pending;
    }
    v = FindSimPipelineLocked(id);
    for (unsigned o = 0; o < SIM_OUT_N; o++)
        shot->outputs[o] = plans[o];
    shot->hdrInsId = ids.idHDRIns;
    shot->state = ShotState::Pending;
    shot->order = c->nextOrder++;
    // What the frame will be processed with: the applied registers (the driver also programs the encoder
    // statistics registers from the registration record) and the private value.
    memcpy(shot->load, v->registers.data(), std::min<size_t>(v->registers.size(), shot->sizes[3]));
    if (shot->sizes[3] >= kEnsSubExpWord + 4) {
        put32(shot->load, kEnsCouplesWord, v->info.ensConfig.ui8Log2NCouples & 7u);
        put32(shot->load, kEnsSubExpWord, v->info.ensConfig.ui8SubExp & 7u);
    }
    shot->privateValue = v->nextPrivateValue;
    v->nextPrivateValue = static_cast<uint8_t>(v->nextPrivateValue + 1u);
    shot->outputConfig = v->info.config.eOutputConfig;
    shot->triggerNs = paced() ? pacedNow() : 0;
    // The first frame of a start is one begun after its first trigger: that trigger counts from the end of a frame
    // begun then (of the length in progress; a shorter one begun meanwhile leaves it to the next), and the shots
    // triggered after it from then on, so that they follow it. A data generator's frames have no beginning of their
    // own: they are taken as they come.
    const unsigned gasket = v->info.iifConfig.ui8Imager;
    shot->beginsFromNs = 0;
    if (c->firstFrameFromNs == UINT64_MAX) {
        const bool waits = paced() && gasket < CI_N_IMAGERS && !slotsAreFrames(gasket);
        c->firstFrameFromNs = waits ? shot->triggerNs + frameLengthNs(gasket) : 0;
        // The frame in progress may be longer than the frames the start set up (the mode list's exposure stretches
        // it), and its length is known only once the device begins it: the shot also refuses every frame begun
        // before its trigger.
        shot->beginsFromNs = waits ? shot->triggerNs : 0;
    }
    shot->triggerNs = std::max(shot->triggerNs, c->firstFrameFromNs);
    shot->linkedNs = clockNs(CLOCK_MONOTONIC);
    shot->linkedTicks = hardwareTicks(shot->linkedNs);
    PlatformCondition().notify_all();
    // The device's thread sleeps while no shot is pending: the new one gives it a slot to run.
    if (paced())
        engine().clockWake.notify_all();
    else
        demandShot(gasket);
    return 0;
}

void fillShot(const Capture &c, const SimShot &s, CI_SHOT &out) {
    memset(&out, 0, sizeof(out));
    struct Dest {
        uint32_t *id;
        uint32_t *size; /* {stride, rows} */
        uint32_t *offset;
        QOR_BOOL8 *tiled;
    } dests[SIM_OUT_N] = {
        {&out.encId, out.aEncYSize, out.aEncOffset, &out.bEncTiled},
        {&out.dispId, out.aDispSize, &out.ui32DispOffset, &out.bDispTiled},
        {&out.HDRExtId, out.aHDRExtSize, &out.ui32HDRExtOffset, &out.bHDRExtTiled},
        {&out.raw2DExtId, out.aRaw2DSize, &out.ui32Raw2DOffset, nullptr},
    };
    for (unsigned o = 0; o < SIM_OUT_N; o++) {
        const OutputPlan &p = s.outputs[o];
        if (p.bufferId == 0)
            continue;
        *dests[o].id = p.bufferId;
        dests[o].size[0] = p.stride[0];
        dests[o].size[1] = p.rows[0];
        dests[o].offset[0] = p.offset[0];
        auto it = c.buffers.find(p.bufferId);
        if (dests[o].tiled != nullptr && it != c.buffers.end())
            *dests[o].tiled = it->second.tiled ? 1 : 0;
    }
    out.aEncCbCrSize[0] = s.outputs[SIM_OUT_ENC].stride[1];
    out.aEncCbCrSize[1] = s.outputs[SIM_OUT_ENC].rows[1];
    out.aEncOffset[1] = s.outputs[SIM_OUT_ENC].offset[1];
    out.statsSize = s.sizes[0];
    out.uiDPFSize = s.sizes[1];
    out.uiENSSize = s.sizes[2];
    out.loadSize = s.sizes[3];
    out.ui8PrivateValue = s.privateValue;
    out.bFrameError = s.driverError ? 1 : 0;
    out.i32MissedFrames = s.missed;
    out.ui32LinkedListTS = s.linkedTicks;
    out.ui32InterruptTS = s.interruptTicks;
    out.ui64LinkedListSysTime = s.linkedNs;
    out.ui64InterruptSysTime = s.interruptNs;
    out.ui64InterruptTimeOfDay = s.interruptTimeOfDay;
    out.eOutputConfig = s.outputConfig;
}

long acquire(CommandContext &ctx) {
    CI_BUFFER_PARAM *param = ctx.record<CI_BUFFER_PARAM>();
    SimPipelineView *v = ownedPipeline(ctx, param->captureId);
    if (v == nullptr)
        return -EINVAL;
    const int id = v->id;
    const auto since = std::chrono::steady_clock::now();
    for (;;) {
        Capture *c = findCapture(id);
        if (c == nullptr)
            return param->bBlocking ? -ECANCELED : -EALREADY;
        if (paced())
            advanceClock(gasketOf(*c));
        SimShot *s = oldest(*c, ShotState::Finished);
        if (s == nullptr && (param->bBlocking || engine().produceOnPoll) && produceFor(*c)) {
            s = oldest(*c, ShotState::Finished);
        }
        // The sensor is still making the frame until its end (on demand; paced, a frame made during its slot).
        const uint64_t readyNs = s != nullptr && !frameEnded(*s) ? s->readyNs : 0;
        // On the tests' clock the end comes with their step, which notifies: the wait below is the frame's.
        const bool waitsForEnd = readyNs != 0 && !(s->readyPaced && engine().manualClock);
        if (readyNs != 0)
            s = nullptr;
        if (s != nullptr) {
            s->state = ShotState::Acquired;
            for (const OutputPlan &o : s->outputs) {
                auto it = c->buffers.find(o.bufferId);
                if (o.bufferId != 0 && it != c->buffers.end())
                    it->second.state = BufferState::Acquired;
            }
            param->shotId = s->id;
            fillShot(*c, *s, param->shot);
            engine().counters.acquires++;
            if (c->unknownBuffer) {
                param->shot.encId = kUnknownBufferId;
                c->unknownBuffer = false;
            }
            if (c->wrappingLayout && param->shot.encId != 0) {
                param->shot.aEncYSize[0] = 1u << 28;
                param->shot.aEncYSize[1] = 16;
                c->wrappingLayout = false;
            }
            return 0;
        }
        if (!param->bBlocking)
            return -EALREADY;
        if (!c->started || ctx.file.closed)
            return -ECANCELED;
        if (ctx.file.wakePending) {
            ctx.file.wakePending = false;
            return -EINTR;
        }
        if (waitsForEnd) {
            // Bounded by the frame's end; a stop, a close or a wake notifies.
            const auto end = std::chrono::steady_clock::time_point(
                std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(readyNs)));
            engine().waitingAcquires++;
            PlatformCondition().wait_until(ctx.lock, end);
            engine().waitingAcquires--;
            continue;
        }
        const auto deadline = frameDeadline(*c, since);
        engine().waitingAcquires++;
        const bool inTime = waitUntil(ctx, std::min(deadline, pacedWake(*c)), deadline);
        engine().waitingAcquires--;
        if (!inTime) {
            // The device's thread may have finished a frame while this one waited for the lock to come back, or
            // the slot in progress moved on meanwhile. The clock is read before the bound: while a frame is being
            // made the bound runs a frame length from its own read of the clock, and a thread kept from its core
            // between the two reads would otherwise find passed a bound that has not.
            Capture *late = findCapture(id);
            const SimShot *finished = late != nullptr ? oldest(*late, ShotState::Finished) : nullptr;
            const auto now = std::chrono::steady_clock::now();
            if (late != nullptr && late->started &&
                ((finished != nullptr && frameEnded(*finished)) || now < frameDeadline(*late, since)))
                continue;
            if (paced())
                QOR_LOG_ERROR(
                    kTag,
                    "no frame for pipeline %d within the frames it waited for at the paced rate of %g frames per "
                    "second (NORVA_SIM_PACED_FPS)\n",
                    id, engine().pacedFps);
            else if (late != nullptr)
                QOR_LOG_ERROR(kTag, "no frame for pipeline %d within %u ms on demand: %s\n", id, engine().timeoutMs,
                              demandFrameMissing(*late));
            return -ETIME;
        }
    }
}

long release(CommandContext &ctx) {
    const CI_BUFFER_TRIGG *t = ctx.record<CI_BUFFER_TRIGG>();
    SimPipelineView *v = ownedPipeline(ctx, t->captureId);
    if (v == nullptr)
        return -EINVAL;
    Capture *c = findCapture(v->id);
    if (c == nullptr)
        return -EINVAL;
    for (SimShot &s : c->shots) {
        if (s.id != t->shotId)
            continue;
        if (s.state != ShotState::Acquired)
            return -EINVAL;
        for (OutputPlan &o : s.outputs) {
            if (o.bufferId != 0)
                freeBuffer(*c, o.bufferId);
            o = OutputPlan();
        }
        s.hdrInsId = 0;
        s.state = ShotState::Free;
        engine().counters.releases++;
        PlatformCondition().notify_all();
        return 0;
    }
    return -EINVAL;
}

Capture *queried(CommandContext &ctx, int id, long *answer) {
    SimPipelineView *v = ownedPipeline(ctx, id);
    if (v == nullptr) {
        *answer = -EINVAL;
        return nullptr;
    }
    *answer = 0;
    return findCapture(v->id);
}

long isStarted(CommandContext &ctx) {
    long answer;
    Capture *c = queried(ctx, static_cast<int>(ctx.value()), &answer);
    return answer < 0 ? answer : (c != nullptr && c->started ? 1 : 0);
}

long hasWaiting(CommandContext &ctx) {
    long answer;
    Capture *c = queried(ctx, static_cast<int>(ctx.value()), &answer);
    if (answer < 0 || c == nullptr)
        return answer;
    if (engine().produceOnPoll || paced())
        produceFor(*c);
    // A frame the sensor is still making is not waiting yet.
    return std::count_if(c->shots.begin(), c->shots.end(),
                         [](const SimShot &s) { return s.state == ShotState::Finished && frameEnded(s); });
}

long hasPending(CommandContext &ctx) {
    long answer;
    Capture *c = queried(ctx, static_cast<int>(ctx.value()), &answer);
    if (answer < 0 || c == nullptr)
        return answer;
    advanceClock(gasketOf(*c));
    return static_cast<long>(countShots(*c, ShotState::Pending));
}

long hasAvailable(CommandContext &ctx) {
    CI_HAS_AVAIL *a = ctx.record<CI_HAS_AVAIL>();
    long answer;
    Capture *c = queried(ctx, a->captureId, &answer);
    if (answer < 0)
        return answer;
    a->uiShots = 0;
    a->uiBuffers = 0;
    if (c == nullptr)
        return 0;
    advanceClock(gasketOf(*c));
    a->uiShots = countShots(*c, ShotState::Free);
    const SimPipelineView *v = FindSimPipelineLocked(c->pipelineId);
    for (const auto &b : c->buffers) {
        if (b.second.state != BufferState::Free)
            continue;
        bool configured = b.second.kind == CI_ALLOC_HDRINS && v->info.config.eHDRInsType.eFmt != PXL_NONE;
        for (unsigned o = 0; o < SIM_OUT_N; o++) {
            configured |= outputAllocKind(o) == b.second.kind && formatOf(v->info.config, o).eFmt != PXL_NONE;
        }
        a->uiBuffers += configured ? 1u : 0u;
    }
    return 0;
}

void resetEngine() {
    std::lock_guard<std::mutex> lock(PlatformMutex());
    Engine &e = engine();
    e.timeoutMs = kDefaultTimeoutMs;
    e.produceOnPoll = false;
    e.datagenPattern = false;
    e.pacedFps = pacedRateFromEnvironment();
    e.errorPeriod = errorPeriodFromEnvironment();
    e.framesCompleted = 0;
    e.planeOffset = 0;
    e.nextErrorInStatus = e.nextErrorInShot = false;
    e.manualClock = false;
    publishManualClock();
    for (unsigned g = 0; g < CI_N_IMAGERS; g++) {
        e.sources[g] = nullptr;
        e.dropFrames[g] = 0;
        e.gasketFrames[g] = 0;
    }
    restartGrids();
    for (auto &entry : e.captures) {
        Capture &c = *entry.second;
        c.missed = 0;
        c.errorInShot = c.errorInStatus = c.unknownBuffer = c.wrappingLayout = false;
        c.scripted.clear();
        c.flickerVerdict = kFlickerNone;
    }
}

NORVA_SIM_COMMAND(CI_CONFIG_ADDPOOL, sizeof(CI_POOL_PARAM), addPool);
NORVA_SIM_COMMAND(CI_CONFIG_DELPOOL, 0, deletePool);
NORVA_SIM_COMMAND(CI_CAPTURE_START, 0, start);
NORVA_SIM_COMMAND(CI_CAPTURE_STOP, 0, stop);
NORVA_SIM_COMMAND(CI_CAPTURE_TRIGGER, sizeof(CI_BUFFER_TRIGG), trigger);
NORVA_SIM_COMMAND(CI_CAPTURE_ACQUIRE, sizeof(CI_BUFFER_PARAM), acquire);
NORVA_SIM_COMMAND(CI_CAPTURE_RELEASE, sizeof(CI_BUFFER_TRIGG), release);
NORVA_SIM_COMMAND(CI_CAPTURE_ISSTARTED, 0, isStarted);
NORVA_SIM_COMMAND(CI_CAPTURE_HASWAITING, 0, hasWaiting);
NORVA_SIM_COMMAND(CI_CAPTURE_HASAVAILABLE, sizeof(CI_HAS_AVAIL), hasAvailable);
NORVA_SIM_COMMAND(CI_CAPTURE_HASPENDING, 0, hasPending);
const bool kResetHook = RegisterResetHook(resetEngine);

} // namespace

/* ---- buffers, called from the pipeline commands ---- */

long CaptureCreateBuffer(CommandContext &ctx) {
    CI_ALLOC_PARAM *param = ctx.record<CI_ALLOC_PARAM>();
    SimPipelineView *v = ownedPipeline(ctx, static_cast<int>(param->configId));
    if (v == nullptr)
        return -EINVAL;
    if (param->type < CI_ALLOC_ENC || param->type > CI_ALLOC_HDRINS)
        return -EINVAL;
    if (param->bTiled && !v->info.config.bSupportTiling)
        return -EINVAL;
    const CI_PIPELINE_CONFIG &cfg = v->info.config;
    bool configured = param->type == CI_ALLOC_HDRINS && cfg.eHDRInsType.eFmt != PXL_NONE;
    for (unsigned o = 0; o < SIM_OUT_N; o++) {
        configured |= outputAllocKind(o) == param->type && formatOf(cfg, o).eFmt != PXL_NONE;
    }
    if (!configured)
        return -EINVAL;
    if (param->uiSize == 0 && param->fd == 0) {
        // No size asked: the driver answers with the size the configured output needs.
        param->uiSize = defaultBufferSize(*v, param->type, param->bTiled != 0);
    }
    if (param->uiSize == 0)
        return -EINVAL;
    int error = 0;
    DeviceMemory *m = param->fd != 0 ? ImportDeviceMemory(ctx.file, static_cast<int>(param->fd), param->uiSize, &error)
                                     : AllocateDeviceMemory(ctx.file, param->uiSize, &error);
    if (m == nullptr)
        return error;
    if (DeviceMemoryHost(*m) == nullptr) {
        FreeDeviceMemory(ctx.file, m->id);
        return -ENOMEM;
    }
    Capture &c = captureOf(ctx, v->id);
    SimBuffer b;
    b.id = m->id;
    b.kind = param->type;
    b.size = param->uiSize;
    b.tiled = param->bTiled != 0;
    b.host = static_cast<uint8_t *>(m->host);
    c.buffers[b.id] = b;
    param->uiMemMapId = b.id;
    DriverObjectCreated();
    return 0;
}

long CaptureDeregisterBuffer(CommandContext &ctx) {
    const CI_ALLOC_PARAM *param = ctx.record<CI_ALLOC_PARAM>();
    SimPipelineView *v = ownedPipeline(ctx, static_cast<int>(param->configId));
    if (v == nullptr)
        return -EINVAL;
    Capture *c = findCapture(v->id);
    if (c == nullptr)
        return -EINVAL;
    SimBuffer *b = bufferOfKind(*c, param->uiMemMapId, param->type);
    if (b == nullptr)
        return -EINVAL;
    if (b->state != BufferState::Free)
        return -EBUSY;
    FreeDeviceMemory(ctx.file, b->id);
    c->buffers.erase(param->uiMemMapId);
    DriverObjectDestroyed();
    return 0;
}

void CaptureSetupChanging(int pipelineId) {
    Engine &e = engine();
    Capture *c = findCapture(pipelineId);
    const SimPipelineView *v = FindSimPipelineLocked(pipelineId);
    if (c == nullptr || v == nullptr || !c->started || !paced())
        return;
    const unsigned gasket = v->info.iifConfig.ui8Imager;
    if (gasket >= CI_N_IMAGERS || e.slotNs[gasket] == 0)
        return;
    const uint64_t now = pacedNow();
    // The frame in progress now began at the last slot boundary by now on the grid the device runs (which it may
    // not have come to yet); a change already kept since then kept what that frame began with.
    const uint64_t end = e.slotNs[gasket];
    const uint64_t length = frameLengthNs(gasket);
    const uint64_t start =
        now >= end ? end + (now - end) / length * length : end - std::min(end, e.slotLengthNs[gasket]);
    FrameSetups &setups = c->setups;
    if (setups.keptSince(start))
        return;
    // The frames still to be rendered begin with the device's next slot or later.
    setups.forgetBefore(end - std::min(end, e.slotLengthNs[gasket]));
    // Frames still to be rendered that began before now are each a pending shot's: with a setup kept for as many
    // shots as the context holds pending and for the frame in progress, the device is as many frames behind as it
    // can be. Then the first of them, the frames the pending shots take in the order they were triggered, keep
    // theirs; the one kept for a later frame in progress, which no pending shot takes, gives way.
    const size_t limit = std::min<size_t>(c->shots.size(), pendingQueue(*v)) + 1;
    FrameSetup &kept = setups.keep(now, limit, countShots(*c, ShotState::Pending));
    kept.info = v->info;
    kept.decoded = v->decoded;
    kept.gamma = IspDevice().description.sGammaLUT;
    kept.activeMatrix = v->activeMatrix;
    auto m = v->matrices.find(v->activeMatrix);
    kept.matrixConfig = m != v->matrices.end() ? m->second.config : CI_MODULE_LSH_MAT{};
    kept.defectMap.assign(v->defectMap.begin(), v->defectMap.end());
}

void CaptureMatrixLeaving(int pipelineId, uint32_t matrixId) {
    Capture *c = findCapture(pipelineId);
    const SimPipelineView *v = FindSimPipelineLocked(pipelineId);
    if (c == nullptr || v == nullptr || matrixId == 0)
        return;
    size_t size = 0;
    const uint8_t *samples = matrixSamples(*v, matrixId, &size);
    c->setups.keepMatrixSamples(matrixId, samples, size);
}

void CaptureGammaChanging() {
    for (const auto &entry : engine().captures)
        CaptureSetupChanging(entry.first);
}

void CaptureForgetPipeline(IspFile &file, int pipelineId) {
    auto it = engine().captures.find(pipelineId);
    if (it == engine().captures.end())
        return;
    dropCapture(&file, *it->second);
    engine().captures.erase(it);
    FileCapture *fc = file.findExtension<FileCapture>();
    if (fc != nullptr)
        fc->ids.erase(std::remove(fc->ids.begin(), fc->ids.end(), pipelineId), fc->ids.end());
    PlatformCondition().notify_all();
}

/* ---- outputs ---- */

void SimPlaneExtent(const SimOutputTarget &target, unsigned plane, uint32_t *rowBytes, uint32_t *rows) {
    // Never wider than the row the shot's layout gives the plane: the frame may be of a format set after the trigger.
    *rowBytes = std::min(rowBytesOf(target.format, plane, target.width), target.stride[plane]);
    uint32_t r = target.height;
    if (plane == 1)
        r = target.height / std::max<unsigned>(target.format.ui8VSubsampling, 1);
    *rows = std::min(r, target.rows[plane]);
}

uint64_t SimOutputByteOffset(const SimOutputTarget &t, unsigned plane, uint32_t x, uint32_t y) {
    const uint64_t base = t.offset[plane];
    if (!t.tiled || t.tileWidth == 0 || t.tileHeight == 0) {
        return base + static_cast<uint64_t>(y) * t.stride[plane] + x;
    }
    // Tiles of tileWidth bytes by tileHeight rows, laid left to right across the tiled stride.
    const uint64_t bandBytes = static_cast<uint64_t>(t.stride[plane]) * t.tileHeight;
    const uint64_t tileBytes = static_cast<uint64_t>(t.tileWidth) * t.tileHeight;
    return base + (y / t.tileHeight) * bandBytes + (x / t.tileWidth) * tileBytes +
           static_cast<uint64_t>(y % t.tileHeight) * t.tileWidth + (x % t.tileWidth);
}

uint8_t *SimOutputByte(const SimOutputTarget &t, unsigned plane, uint32_t x, uint32_t y) {
    return t.memory + SimOutputByteOffset(t, plane, x, y);
}

uint8_t TestPatternByte(uint64_t frame, unsigned output, unsigned plane, uint32_t x, uint32_t y) {
    return static_cast<uint8_t>(frame * 7u + output * 61u + plane * 101u + x * 3u + y * 5u);
}

void RenderDatagenAsTestPattern(bool on) {
    std::lock_guard<std::mutex> lock(PlatformMutex());
    engine().datagenPattern = on;
}

void SetFrameSource(unsigned gasket, SimFrameSource *source) {
    std::lock_guard<std::mutex> lock(PlatformMutex());
    if (gasket >= CI_N_IMAGERS)
        return;
    engine().sources[gasket] = source;
    // A source plugged under a running grid takes its settings from the frame in progress on.
    if (engine().slotNs[gasket] != 0)
        sourceOf(gasket).latch(gasket, true, pacedNow());
}

SimFrameSource *PluggedFrameSource(unsigned gasket) {
    std::lock_guard<std::mutex> lock(PlatformMutex());
    return gasket < CI_N_IMAGERS ? engine().sources[gasket] : nullptr;
}

/* ---- statistics ---- */

void WriteSaveStructure(const SimSaveStats &st, uint8_t *area, size_t size) {
    if (size < kSaveStructureSize)
        return;
    for (int ch = 0; ch < 4; ch++)
        put32(area, 4 * ch, st.exsGlobal[ch]);
    for (int r = 0; r < 7; r++) {
        for (int c = 0; c < 7; c++) {
            for (int ch = 0; ch < 4; ch++) {
                const size_t at = 64 + 64 * r + 8 * c + 2 * ch;
                area[at] = static_cast<uint8_t>(st.exsRegion[r][c][ch]);
                area[at + 1] = static_cast<uint8_t>(st.exsRegion[r][c][ch] >> 8);
            }
            put32(area, 576 + 64 * r + 4 * c, st.fosGrid[r][c]);
            for (int b = 0; b < 16; b++)
                put32(area, 1408 + 64 * (7 * r + c) + 4 * b, st.hisRegion[r][c][b]);
            const size_t aws = 4544 + 128 * r + 16 * c;
            put32(area, aws, st.aws[r][c].red);
            put32(area, aws + 4, st.aws[r][c].blue);
            put32(area, aws + 8, st.aws[r][c].green);
            put32(area, aws + 12, st.aws[r][c].count);
        }
    }
    put32(area, 512, st.fosRoi);
    for (int k = 0; k < 2; k++) {
        const size_t base = 64 * k;
        for (int ch = 0; ch < 3; ch++) {
            put32(area, 1024 + base + 8 * ch, st.wbs[k].whitePatchSum[ch]);
            put32(area, 1028 + base + 8 * ch, st.wbs[k].whitePatchCount[ch]);
            put32(area, 1048 + base + 4 * ch, st.wbs[k].averageSum[ch]);
            put32(area, 1060 + base + 4 * ch, st.wbs[k].highLumaSum[ch]);
        }
        put32(area, 1072 + base, st.wbs[k].highLumaCount);
    }
    for (int b = 0; b < 64; b++)
        put32(area, 1152 + 4 * b, st.hisGlobal[b]);
    put32(area, 5444, st.dpfFixed);
    put32(area, 5448, st.dpfModifications);
    put32(area, 5452, st.dpfDropped);
    area[5456] = st.flicker;
    for (int i = 0; i < 5; i++)
        put32(area, 5476 + 4 * i, st.timestamps[i]);
}

void QueueStatistics(int pipelineId, const SimSaveStats &stats) {
    std::lock_guard<std::mutex> lock(PlatformMutex());
    Capture *c = findCapture(pipelineId);
    if (c != nullptr)
        c->scripted.push_back(stats);
}

/* ---- fault injection and settings ---- */

void InjectFrameError(int pipelineId, bool inStatusWord) {
    std::lock_guard<std::mutex> lock(PlatformMutex());
    Capture *c = findCapture(pipelineId);
    if (c == nullptr)
        return;
    if (inStatusWord) {
        c->errorInStatus = true;
    } else {
        c->errorInShot = true;
    }
}

void InjectNextFrameError(bool inStatusWord) {
    std::lock_guard<std::mutex> lock(PlatformMutex());
    if (inStatusWord) {
        engine().nextErrorInStatus = true;
    } else {
        engine().nextErrorInShot = true;
    }
}

void InjectMissedFrames(int pipelineId, int n) {
    std::lock_guard<std::mutex> lock(PlatformMutex());
    Capture *c = findCapture(pipelineId);
    if (c != nullptr)
        c->missed += n;
}

void InjectFlickerVerdict(int pipelineId, uint8_t verdict) {
    std::lock_guard<std::mutex> lock(PlatformMutex());
    Capture *c = findCapture(pipelineId);
    if (c != nullptr)
        c->flickerVerdict = verdict;
}

void DropFrames(unsigned gasket, unsigned n) {
    std::lock_guard<std::mutex> lock(PlatformMutex());
    if (gasket < CI_N_IMAGERS)
        engine().dropFrames[gasket] += n;
}

void AnswerUnknownBuffer(int pipelineId) {
    std::lock_guard<std::mutex> lock(PlatformMutex());
    Capture *c = findCapture(pipelineId);
    if (c != nullptr)
        c->unknownBuffer = true;
}

void AnswerWrappingLayout(int pipelineId) {
    std::lock_guard<std::mutex> lock(PlatformMutex());
    Capture *c = findCapture(pipelineId);
    if (c != nullptr)
        c->wrappingLayout = true;
}

void SetFrameProductionHook(void (*hook)(unsigned gasket)) {
    g_frameProductionHook.store(hook, std::memory_order_release);
}

void SetModelPassHook(void (*hook)(unsigned gasket)) { g_modelPassHook.store(hook, std::memory_order_release); }

bool GasketProducing(unsigned gasket) { return gasket < CI_N_IMAGERS && engine().producing[gasket]; }

void SetCaptureTimeoutMs(unsigned milliseconds) {
    std::lock_guard<std::mutex> lock(PlatformMutex());
    engine().timeoutMs = milliseconds;
}

void SetPlaneOffset(uint32_t bytes) {
    std::lock_guard<std::mutex> lock(PlatformMutex());
    engine().planeOffset = bytes;
}

bool FindFrameRecord(uint64_t interruptSysTime, SimFrameRecord *record) {
    std::lock_guard<std::mutex> lock(PlatformMutex());
    const Engine &e = engine();
    const size_t kept = std::min(e.recordCount, kFrameRecords);
    for (size_t i = 0; i < kept; i++) {
        const SimFrameRecord &r = e.records[(e.recordCount - 1 - i) % kFrameRecords];
        if (r.interruptSysTime == interruptSysTime) {
            *record = r;
            return true;
        }
    }
    return false;
}

SimCaptureCounters GetCaptureCounters() {
    std::lock_guard<std::mutex> lock(PlatformMutex());
    return engine().counters;
}

void SetProduceOnPoll(bool on) {
    std::lock_guard<std::mutex> lock(PlatformMutex());
    engine().produceOnPoll = on;
}

unsigned WaitingAcquires() {
    std::lock_guard<std::mutex> lock(PlatformMutex());
    return engine().waitingAcquires;
}

bool GetSimCapture(int pipelineId, SimCaptureView *view) {
    std::lock_guard<std::mutex> lock(PlatformMutex());
    const Capture *c = findCapture(pipelineId);
    if (c == nullptr)
        return false;
    SimCaptureView out;
    out.started = c->started;
    out.shots = static_cast<unsigned>(c->shots.size());
    for (const SimShot &s : c->shots) {
        out.shotsFree += s.state == ShotState::Free;
        out.shotsPending += s.state == ShotState::Pending;
        out.shotsFinished += s.state == ShotState::Finished;
        out.shotsAcquired += s.state == ShotState::Acquired;
    }
    out.buffers = static_cast<unsigned>(c->buffers.size());
    for (const auto &b : c->buffers) {
        out.buffersFree += b.second.state == BufferState::Free;
        out.buffersPending += b.second.state == BufferState::Pending;
        out.buffersAcquired += b.second.state == BufferState::Acquired;
    }
    out.framesCompleted = c->framesCompleted;
    out.missedFrames = c->missed;
    *view = out;
    return true;
}

uint64_t GasketFrameCount(unsigned gasket) {
    std::lock_guard<std::mutex> lock(PlatformMutex());
    return gasket < CI_N_IMAGERS ? engine().gasketFrames[gasket] : 0;
}

} // namespace norva_sim
