#ifndef NORVA_SIM_CAPTURE_ENGINE_H
#define NORVA_SIM_CAPTURE_ENGINE_H

/*
 * The capture engine's records, shared by its two halves: the commands and the frames (isp_capture.cpp), and the
 * device's clock, which says when each frame is made (sim_device_clock.cpp). Everything here is read and written
 * under the platform lock but where a comment says otherwise.
 */

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "platform/sim_capture.h"
#include "platform/sim_frame_source.h"
#include "platform/sim_isp.h"
#include "platform/sim_isp_model.h"
#include "platform/sim_pipeline.h"
#include "sim_capture_internal.h"
#include "sim_slot_record.h"

namespace norva_sim {

constexpr unsigned kDefaultTimeoutMs = 1000;

enum class ShotState { Free, Pending, Finished, Acquired };

struct SimShot {
    int id = 0;
    ShotState state = ShotState::Free;
    uint32_t areaIds[4] = {0, 0, 0, 0}; /* statistics, DPF, ENS, load */
    uint32_t sizes[4] = {0, 0, 0, 0};
    uint8_t *statistics = nullptr;
    uint8_t *dpf = nullptr; /* defect write map */
    uint8_t *ens = nullptr; /* encoder statistics */
    uint8_t *load = nullptr;
    uint64_t order = 0; /* trigger order while pending, completion order while finished */
    OutputPlan outputs[SIM_OUT_N];
    uint32_t hdrInsId = 0;
    uint8_t privateValue = 0;
    uint32_t outputConfig = 0;
    bool driverError = false;
    int missed = 0;
    uint32_t linkedTicks = 0, interruptTicks = 0;
    uint64_t linkedNs = 0, interruptNs = 0, interruptTimeOfDay = 0;
    uint64_t triggerNs = 0;    /* paced clock at the trigger: the shot takes the slots after it */
    uint64_t beginsFromNs = 0; /* paced, the first shot of a start: it takes no frame begun before it was triggered */
    /**
     * The frame's end, before which it is not handed out (a frame made during its slot, or on demand during its time
     * on the sensor's clock): on the paced clock when `readyPaced`, else on CLOCK_MONOTONIC.
     */
    uint64_t readyNs = 0;
    bool readyPaced = false;
};

/**
 * The image model of a pipeline and copies of what its pass reads from the pipeline and the device, kept across
 * frames (tables, scratch and the defect map's room reused: nothing is allocated per frame). A pass on a gasket's
 * device thread runs with the platform lock let go on these alone, the shot's and buffers' device memory (kept
 * mapped by BeginDeviceMemoryUse) and the source's samples (kept while the gasket produces).
 */
struct ModelPass {
    IspModel model;
    /** The register image of the frame being processed, decoded from the shot's load area. */
    CI_PIPELINE frameRegisters{};
    CI_PIPE_INFO info{};
    CI_MODULE_GMA_LUT gamma{};
    std::vector<uint16_t> defectMap;
    /** The samples of a lens-shading matrix kept for the frame (FrameSetup), when it is no longer in use. */
    std::vector<uint8_t> matrixSamples;
    /**
     * A pass runs on these with the lock let go (set and read under the lock): a frame of another gasket (the
     * pipeline stopped and started on it meanwhile) misses rather than share them.
     */
    bool running = false;
};

struct Capture {
    int pipelineId = 0;
    int fd = -1;
    bool started = false;
    std::vector<SimShot> shots;
    std::map<uint32_t, SimBuffer> buffers;
    uint64_t nextOrder = 1;
    uint64_t framesCompleted = 0;
    int missed = 0;
    bool errorInStatus = false;
    bool errorInShot = false;
    bool unknownBuffer = false;
    bool wrappingLayout = false;
    std::deque<SimSaveStats> scripted;
    /** What the image model's pass of the pipeline uses; the pass holds it too, so a close never frees it under it. */
    std::shared_ptr<ModelPass> pass = std::make_shared<ModelPass>();
    /** The flicker verdict the pass writes (InjectFlickerVerdict), given to the model before each pass. */
    uint8_t flickerVerdict = kFlickerNone;
    /** Paced, the setups kept for the frames still to be rendered that began before a change (sim_slot_record.h). */
    FrameSetups setups;
    /**
     * Paced, on a sensor's gasket: the first frame since the start is one begun at its first trigger or later, so that
     * what the start sequence programmed before that trigger (the sensor's mode list, then the exposure and gain the
     * control side wrote) is in force for it, however long the sequence took. A shot counts as triggered no earlier
     * than the end of a frame begun at the first trigger (UINT64_MAX: no trigger since the start; 0: none to wait).
     */
    uint64_t firstFrameFromNs = 0;
};

/** Newest frame records kept (a ring, filled once). */
constexpr size_t kFrameRecords = 256;

/** Frame rate of the paced mode the environment asks for (NORVA_SIM_PACED_FPS); 0: frames on demand. */
double pacedRateFromEnvironment();
/** Every how many completed frames one is erroneous, as the environment asks (NORVA_SIM_ERROR_EVERY); 0: none. */
uint64_t errorPeriodFromEnvironment();

struct Engine {
    std::map<int, std::unique_ptr<Capture>> captures;
    int nextShotId = 1;
    unsigned timeoutMs = kDefaultTimeoutMs;
    bool produceOnPoll = false;
    SimFrameSource *sources[CI_N_IMAGERS] = {nullptr, nullptr, nullptr, nullptr};
    uint64_t gasketFrames[CI_N_IMAGERS] = {0, 0, 0, 0};
    unsigned dropFrames[CI_N_IMAGERS] = {0, 0, 0, 0};
    bool datagenPattern = false;
    /** Paced mode: frame slots every 1/pacedFps seconds on each gasket with a started capture (0: on demand). */
    double pacedFps = pacedRateFromEnvironment();
    /** The next frame slot of each gasket on the paced clock; 0: no grid (no started capture, or not paced). */
    uint64_t slotNs[CI_N_IMAGERS] = {0, 0, 0, 0};
    /** How long the slot ending at slotNs lasts: its frame starts that much earlier (the frame's linked-list time). */
    uint64_t slotLengthNs[CI_N_IMAGERS] = {0, 0, 0, 0};
    /** The device thread of each gasket (GasketClock) runs, and what wakes it when its grid changes. */
    bool clockThread[CI_N_IMAGERS] = {false, false, false, false};
    /** The gasket's slot due now waits for a frame: a shot wanted it but the source had none (advanceClock). */
    bool slotHeld[CI_N_IMAGERS] = {false, false, false, false};
    /** A frame began with the gasket's slot in progress (its source sent one from that boundary). */
    bool slotLive[CI_N_IMAGERS] = {false, false, false, false};
    /** A frame of the gasket is being made (its picture may be rendered with the platform lock let go). */
    bool producing[CI_N_IMAGERS] = {false, false, false, false};
    /** Paced, the end of the slot whose frame was made during it (0: none): at that end it is only handed out. */
    uint64_t madeSlotNs[CI_N_IMAGERS] = {0, 0, 0, 0};
    /** On demand, when the gasket's last frame of a sensor ended: the next begins no sooner. */
    uint64_t demandEndNs[CI_N_IMAGERS] = {0, 0, 0, 0};
    std::condition_variable clockWake;
    /** The paced clock of the tests (SetManualPacedClock): its time, when `manualClock` is set. */
    bool manualClock = false;
    uint64_t manualNs = 0;
    /** Planes of triggers without layout start this many bytes into their buffer when it has room. */
    uint32_t planeOffset = 0;
    /** The next frame completed for any pipeline is erroneous (status word or driver flag). */
    bool nextErrorInStatus = false;
    bool nextErrorInShot = false;
    /** Every errorPeriod-th frame completed for any pipeline is erroneous in its status word (0: none). */
    uint64_t errorPeriod = errorPeriodFromEnvironment();
    uint64_t framesCompleted = 0;
    std::vector<SimFrameRecord> records = std::vector<SimFrameRecord>(kFrameRecords);
    size_t recordCount = 0; /* records written so far; the newest is at (recordCount - 1) % kFrameRecords */
    unsigned waitingAcquires = 0;
    SimCaptureCounters counters;
};

Engine &engine();

/** The calling thread is a gasket's device thread (gasketClock), which renders pictures with the lock let go. */
extern thread_local bool t_deviceThread;

/* ---- the engine's side (isp_capture.cpp), used by the clock ---- */

uint64_t clockNs(clockid_t clock);
/** The source plugged into the gasket; else the data generator that drives it; else the test pattern. */
SimFrameSource &sourceOf(unsigned gasket);
/** Whether a started pipeline captures from the gasket. */
bool onGasket(const Capture &c, unsigned gasket);
/**
 * Whether the capture could be triggered now: a free shot, and a free buffer for each output its pipeline writes (as
 * the library's first-available pick needs). A capture with none of them (not set up yet, or every buffer held by the
 * consumer) has no shot coming until something is given back.
 */
bool canTrigger(const Capture &c);
/** The gasket a capture's pipeline takes its frames from (CI_N_IMAGERS: none). */
unsigned gasketOf(const Capture &c);
/** Whether a started capture takes its frames from the gasket. */
bool gasketCaptures(unsigned gasket);
/**
 * On demand, when the earliest shot pending on the gasket was enqueued (UINT64_MAX: none): the sensor begins its
 * frame then, or when the frame before it ended if that is later.
 */
uint64_t earliestPendingNs(unsigned gasket);
/**
 * Takes one frame from the gasket and delivers it to every started pipeline on it that has a pending trigger
 * (the others miss it), with the interrupt time `slotNs` (0: when complete). False when the source has no frame
 * now.
 */
bool produceFrame(unsigned gasket, uint64_t slotNs);
/** Whether a finished shot's frame has ended, on the clock it was made on, so that it may be handed out. */
bool frameEnded(const SimShot &s);

} // namespace norva_sim

#endif /* NORVA_SIM_CAPTURE_ENGINE_H */
