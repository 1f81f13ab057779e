#ifndef NORVA_SIM_CAPTURE_H
#define NORVA_SIM_CAPTURE_H

/*
 * The capture engine of the simulated ISP: shot pools (CI_CONFIG_ADDPOOL / DELPOOL), output buffers
 * (CI_CREATE_BUFF / CI_DEREGISTER_BUFF of the output kinds, allocated or imported by descriptor), start and
 * stop, triggers, acquire and release, and the queries (commands 20 to 28).
 *
 * Frames are produced on demand: when a blocking acquire finds nothing finished but a pending trigger, the
 * engine takes one frame from the frame source of the pipeline's imager and delivers it to every started
 * pipeline on that imager that has a pending trigger. Blocking waits end with a frame, with -ECANCELED when the
 * capture stops, or with -ETIME after the capture timeout (1 s by default).
 *
 * Frame sources plug in per gasket (SetFrameSource). Without one, a gasket that a started data generator drives
 * takes the frames the generator queued (sim_frame_source.h): a capture waits for the next insertion, and the
 * frame is marked processed once delivered. Otherwise the gasket streams on demand.
 *
 * A source that delivers Bayer samples (SimFrameSource::bayer, as the data-generator frames do) has them
 * processed by the image model of each pipeline (sim_isp_model.h, one model per pipeline, kept across frames):
 * the register image the shot's load area holds (snapshotted at the trigger, decoded by the device), the
 * pipeline information, the device's gamma curve and the pipeline's active lens-shading matrix give every
 * configured output at the strides and offsets the frame reports, and the statistics of the save structure. A
 * frame the model refuses (or whose input does not cover the imager window) has status bit 0 set. Other sources
 * write the outputs themselves (render); the test pattern writes a known pattern (TestPatternByte).
 *
 * Functions that do not say otherwise take the platform lock themselves.
 *
 * Conventions of the engine (where a driver's behaviour is left open):
 * - CI_CONFIG_ADDPOOL: a 6108-byte statistics area, a DPF area of config.ui32DPFWriteMapSize bytes when that is
 *   not 0, an ENS area (with CI_SAVE_ENS) of 8 bytes per group of 2^(ui8Log2NCouples + 3) encoder lines, and a
 *   1268-byte load area; at most 64 shots per pipeline (-ENOMEM). CI_CONFIG_DELPOOL: -EBUSY while started.
 * - CI_CREATE_BUFF of an output kind: -EINVAL for size 0, a kind whose output is not configured, tiling without
 *   bSupportTiling, or an imported descriptor smaller than the size. CI_DEREGISTER_BUFF: -EBUSY unless free.
 * - CI_CAPTURE_START: needs a line-store part of the context at least the imager's width (-EINVAL) and no other
 *   started pipeline on the context (-EBUSY); marks the context active in the line-store status.
 * - CI_CAPTURE_TRIGGER: -ECANCELED when not started; -EINVAL for an unknown or busy buffer, a buffer of another
 *   kind, an output that is not configured, or a layout that does not fit its buffer (64-bit sizes). It needs a
 *   free shot and room in the context's pending queue (context_aPendingQueue): -EBUSY when non-blocking, else a
 *   bounded wait. At the trigger the frame's configuration is fixed: the applied register image is copied into
 *   the shot's load area (with the encoder-statistics words 1124 and 1128 that the driver programs from the
 *   registration record) and the private value is stamped; so bUpdateASAP changes nothing already queued.
 * - Layout when a trigger gives no strides: CI_ALLOC_YUVSizeInfo / RGBSizeInfo / Raw2DSizeInfo at the written
 *   width (tiled when the buffer is); rows are the heights they give; chroma follows the luma rows. Written size:
 *   encoder and display, the scaler's output (the imager's when bypassed) limited to the maximum output size;
 *   Bayer display, HDR extraction and raw 2D, the imager's. Tiled buffers: tiles of uiTiledScheme bytes by
 *   4096 / uiTiledScheme rows, left to right across the stride.
 * - CI_CAPTURE_ACQUIRE: the oldest finished frame; nothing finished: -EALREADY (non-blocking), otherwise the
 *   engine produces frames for pending triggers and waits (bounded, -ETIME); -ECANCELED when the capture is or
 *   gets stopped. The statistics area is zeroed per frame, then filled by the source or a queued record; the
 *   status word is always written; without a queued record the five frame timestamps are hardware ticks.
 * - Clocks: system times CLOCK_MONOTONIC ns, time of day CLOCK_REALTIME ns, hardware ticks at ui32RefClockMhz.
 * - An HDR insertion buffer is free again in the device once its frame is complete.
 * - CI_CAPTURE_RELEASE: -EINVAL for a shot that is unknown or not acquired. CI_CAPTURE_HASAVAILABLE counts free
 *   shots and the free buffers of the configured kinds.
 */

#include <cstddef>
#include <cstdint>

#include "ci/ci_capture.h"
#include "platform/sim_isp_model.h"

namespace norva_sim {

/** Bytes of the statistics area (save structure) of every shot. */
constexpr uint32_t kSaveStructureSize = 6108;
/** Bytes of the load area of every shot: the load structure applied to its frame. */
constexpr uint32_t kLoadAreaSize = 1268;
/** Byte offsets in the save structure: focus ROI sum, focus grid (7 rows of 64 bytes, 7 words used), global
 * histogram (64 words), regional histograms (7 x 7 x 16 words). */
constexpr size_t kSaveFocusRoi = 512;
constexpr size_t kSaveFocusGrid = 576;
constexpr size_t kSaveHistogramGlobal = 1152;
constexpr size_t kSaveHistogramRegions = 1408;

/** Outputs of a frame, in the order of the CI_SHOT fields. */
enum SimOutput { SIM_OUT_ENC = 0, SIM_OUT_DISP = 1, SIM_OUT_HDREXT = 2, SIM_OUT_RAW2D = 3, SIM_OUT_N = 4 };

/** One output of a frame as laid out in its buffer. */
struct SimOutputTarget {
    bool present = false;
    PIXELTYPE format{};
    uint32_t width = 0;        /* pixels written */
    uint32_t height = 0;       /* rows written */
    uint8_t *memory = nullptr; /* the device's view of the buffer */
    uint64_t size = 0;
    uint32_t stride[2] = {0, 0}; /* plane 0 (luma or single plane), plane 1 (chroma of semi-planar YUV) */
    uint32_t rows[2] = {0, 0};
    uint32_t offset[2] = {0, 0};
    uint32_t planes = 0;
    bool tiled = false;
    uint32_t tileWidth = 0;  /* bytes */
    uint32_t tileHeight = 0; /* rows */
};

/** Bytes written per row, and rows, of one plane of an output (what a frame source fills). */
void SimPlaneExtent(const SimOutputTarget &target, unsigned plane, uint32_t *rowBytes, uint32_t *rows);
/** Address of byte column x of row y of a plane, through the tiling when the buffer is tiled. */
uint8_t *SimOutputByte(const SimOutputTarget &target, unsigned plane, uint32_t x, uint32_t y);
/** Byte offset of (x, y) of a plane in its buffer (same rule as SimOutputByte). */
uint64_t SimOutputByteOffset(const SimOutputTarget &target, unsigned plane, uint32_t x, uint32_t y);

/** What a frame source receives for one pipeline and one frame. */
struct SimFrameContext {
    int pipelineId = 0;
    unsigned gasket = 0;
    uint64_t frameNumber = 0; /* frames taken from this gasket so far, this one included */
    const CI_PIPE_INFO *info = nullptr;
    const CI_PIPELINE *decoded = nullptr; /* the applied register image, decoded by the device */
    SimOutputTarget outputs[SIM_OUT_N];
    /** The save structure of the frame: zeroed before render; status word and timestamps are written after. */
    uint8_t *statistics = nullptr;
    uint32_t statisticsSize = 0;
};

/**
 * Frames of one gasket. Every call is made with the platform lock held. Every member is pure: a source says what a
 * frame nobody takes costs and how long its frames last, and a port in front of other sources (SimFrameSourceFront)
 * forwards all of them or none.
 */
class SimFrameSource {
public:
    virtual ~SimFrameSource() = default;
    /** A frame can be taken from the gasket now (an on-demand source always can). */
    virtual bool ready(unsigned gasket) = 0;
    /** Takes the next frame of the gasket; false when none. */
    virtual bool begin(unsigned gasket) = 0;
    /** Writes the current frame into the outputs of one pipeline (may also fill statistics). */
    virtual void render(const SimFrameContext &ctx) = 0;
    /**
     * The Bayer samples of the current frame of the gasket, when the source delivers samples (false otherwise): the
     * engine then processes them with the image model instead of calling render. The samples stay valid until end().
     */
    virtual bool bayer(unsigned gasket, IspInputFrame *frame) = 0;
    /**
     * The samples bayer() gives stay as they are, with the platform lock let go, until end() (the source keeps them
     * while the gasket produces, GasketProducing): the device thread may then process them without the lock.
     */
    virtual bool samplesOutlastLock(unsigned /*gasket*/) { return false; }
    /** The frame reached every pipeline that waited for it. */
    virtual void end(unsigned gasket) = 0;
    /**
     * `frames` frames go by that no pipeline takes (paced mode, no shot pending): a source that is read from a queue
     * takes them off the queue; one that renders its frames renders nothing and only counts them. Called only when
     * ready(gasket).
     */
    virtual void pass(unsigned gasket, uint64_t frames) = 0;
    /**
     * How long the gasket's next frame takes in paced mode, given the paced period: the period, or longer for a
     * frame that lasts longer (an exposure longer than the frame, a frame length a driver wrote).
     */
    virtual uint64_t frameLengthNs(unsigned gasket, uint64_t periodNs) = 0;
    /**
     * The gasket's frame boundary in paced mode (`on`): the frame that begins at `startNs` on the paced clock takes
     * the settings programmed at that moment (a sensor's exposure, gain and frame length), however late the device
     * comes to it, which then decide both how long that frame lasts (frameLengthNs) and the picture begin() takes for
     * it (during the frame or at its end), whatever is written meanwhile. Off: no boundary (frames on demand), each
     * frame takes the settings of the moment it is taken. Whether a frame begins (false: the source sends none from this boundary, as
     * a sensor that does not stream yet).
     */
    virtual bool latch(unsigned gasket, bool on, uint64_t startNs) = 0;
    /**
     * After a latch: when the settings programmed next changed after the frame's start (UINT64_MAX: not since), so
     * that the frames that go by untaken are counted at the lengths they had.
     */
    virtual uint64_t latchedUntilNs(unsigned /*gasket*/) { return UINT64_MAX; }
};

/**
 * A port in front of other frame sources (a board's imager port): every member goes to the source `behind` names
 * now, so that none of what the sources do is lost on the way; no source behind: no frame.
 */
class SimFrameSourceFront : public SimFrameSource {
public:
    bool ready(unsigned gasket) final;
    bool begin(unsigned gasket) final;
    void render(const SimFrameContext &ctx) final;
    bool bayer(unsigned gasket, IspInputFrame *frame) final;
    bool samplesOutlastLock(unsigned gasket) final;
    void end(unsigned gasket) final;
    void pass(unsigned gasket, uint64_t frames) final;
    uint64_t frameLengthNs(unsigned gasket, uint64_t periodNs) final;
    bool latch(unsigned gasket, bool on, uint64_t startNs) final;
    uint64_t latchedUntilNs(unsigned gasket) final;

protected:
    /** The source that gives the gasket's frames now; null: none. */
    virtual SimFrameSource *behind(unsigned gasket) = 0;
};

/** Plugs a source into a gasket (null: the default described above); the caller keeps ownership. */
void SetFrameSource(unsigned gasket, SimFrameSource *source);
/** The test pattern source (on demand, every output written with TestPatternByte). */
SimFrameSource &TestPatternSource();
/** The byte the test pattern writes at (x, y) of a plane of an output of frame `frame` of its gasket. */
uint8_t TestPatternByte(uint64_t frame, unsigned output, unsigned plane, uint32_t x, uint32_t y);
/**
 * Data-generator frames are written as the test pattern instead of being processed by the image model (they
 * are still taken, delivered and marked processed as usual). Off by default; ResetPlatform turns it off.
 */
void RenderDatagenAsTestPattern(bool on);

/** Statistics a test chooses for a frame, in the units of the save structure's words. */
struct SimSaveStats {
    uint32_t exsGlobal[4];
    uint16_t exsRegion[7][7][4];
    uint32_t fosRoi;
    uint32_t fosGrid[7][7];
    struct {
        uint32_t whitePatchSum[3];
        uint32_t whitePatchCount[3];
        uint32_t averageSum[3];
        uint32_t highLumaSum[3];
        uint32_t highLumaCount;
    } wbs[2];
    uint32_t hisGlobal[64];
    uint32_t hisRegion[7][7][16];
    struct {
        uint32_t red, blue, green; /* U27.5 sums */
        uint32_t count;            /* bits 21:0 used */
    } aws[7][7];
    uint32_t dpfFixed;
    uint32_t dpfModifications;
    uint32_t dpfDropped;
    uint8_t flicker;        /* the byte at 5456; the hardware's verdict is bits 2:0 */
    uint32_t timestamps[5]; /* start in, end in, start out, end encoder out, end display out */
};

/** Writes the statistics into a save structure of `size` bytes (at least kSaveStructureSize); no lock needed. */
void WriteSaveStructure(const SimSaveStats &stats, uint8_t *area, size_t size);
/** The next frames of the pipeline carry these statistics (one queued record per frame, then zeros). */
void QueueStatistics(int pipelineId, const SimSaveStats &stats);

/* ---- fault injection ---- */

/** The next frame completed for the pipeline is erroneous: status bit 0, or the driver's flag in the shot. */
void InjectFrameError(int pipelineId, bool inStatusWord);
/**
 * The next frame completed for any pipeline is erroneous (for tests that do not know the pipeline's id). For
 * programs that cannot call in (the GStreamer tools), NORVA_SIM_ERROR_EVERY=n in the environment makes every n-th
 * frame completed in the process erroneous in its status word; ResetPlatform restarts that count.
 */
void InjectNextFrameError(bool inStatusWord);
/** The next frame completed for the pipeline reports `n` more missed frames. */
void InjectMissedFrames(int pipelineId, int n);
/** The flicker verdict (IspFlickerVerdict) the image model of the pipeline reports from now on. */
void InjectFlickerVerdict(int pipelineId, uint8_t verdict);
/** The next `n` frames of the gasket are lost: every started pipeline on it counts them as missed. */
void DropFrames(unsigned gasket, unsigned n);
/** The next acquire of the pipeline names an encoder buffer the stack never created. */
void AnswerUnknownBuffer(int pipelineId);
/**
 * The next acquire of the pipeline reports an encoder luma stride of 2^28 bytes: with its rows that is a
 * multiple of 2^32 bytes, nothing in 32-bit arithmetic, far beyond any buffer.
 */
void AnswerWrappingLayout(int pipelineId);
/**
 * Called by the thread that takes a frame from a gasket, with the platform lock held, before the frame source is
 * asked for the frame: a test holds a capturing thread inside the device there (a program that exits while a
 * frame is being made). Null, the default, calls nothing; ResetPlatform leaves it as it is.
 */
void SetFrameProductionHook(void (*hook)(unsigned gasket));
/**
 * Called by the thread that makes a frame, right before the image model's pass over it, with the platform lock let go
 * when the pass runs without it (a gasket's device thread, paced): a test holds a pass there while it stops the
 * pipeline or closes the device. Null, the default, calls nothing; ResetPlatform leaves it as it is.
 */
void SetModelPassHook(void (*hook)(unsigned gasket));
/**
 * Called by a gasket's device thread, paced, each time it wakes with its slot held open for a frame its source did
 * not have, with the platform lock let go, before it looks at the source again: a test holds the thread there, as a
 * machine that keeps it from its core does, while the frame comes. Null, the default, calls nothing; ResetPlatform
 * leaves it as it is.
 */
void SetHeldSlotHook(void (*hook)(unsigned gasket));
/**
 * A frame of the gasket is being made (its picture rendered or processed, perhaps with the platform lock let go):
 * what its source gave stays until it ends, which notifies PlatformCondition(). Hold the platform lock.
 */
bool GasketProducing(unsigned gasket);

/* ---- settings ---- */

/** Bound of every blocking wait of the engine (default 1000 ms; ResetPlatform restores it). */
void SetCaptureTimeoutMs(unsigned milliseconds);
/** Non-blocking acquires and queries also produce frames for pending triggers (off by default). */
void SetProduceOnPoll(bool on);
/**
 * Paced mode, for live runs: the device captures on the sensor's clock. Each gasket with a started capture has a
 * grid of frame slots `1/fps` apart, started with its first capture (the first slot one period later) and never
 * moved by the consumer; a frame longer than the period (see SimFrameSource::frameLengthNs) puts the next slot
 * that much later. At each slot the oldest shot pending in each capture on the gasket is filled with the slot's
 * frame, its interrupt time the slot's and its linked-list time the slot's start (one frame length earlier); a capture with no shot pending misses the frame (counted, and reported
 * in its next shot's missed frames), and no frame is made when no capture has a shot pending (the slots nobody takes
 * are counted together, nothing rendered). A device thread per gasket with a paced capture runs each slot a shot takes
 * at its time, so a frame is ready soon after its slot, and sleeps while no shot is pending; the capture's commands run any slot it has not run yet. A consumer
 * that comes back late finds the frames taken meanwhile, up to the shots it had enqueued. A blocking acquire waits
 * for the frame it needs, bounded by the larger of the capture timeout and the frames it may need: the slot in
 * progress (at the length it began with) and two frames at the length programmed now (three frame lengths from the
 * acquire's start on a slot held open for a frame or on the manual clock). A write(2) on the device's descriptor
 * ends the file's blocking acquire at once (-EINTR): the one waiting, or the next one that would wait. 0 turns it off
 * (frames on demand, the default). The environment variable NORVA_SIM_PACED_FPS sets it at start, and
 * ResetPlatform restores what the variable says. After a change the next slot of a started capture comes when it was
 * due, or one new period from now if that is sooner, and the new rate holds from there.
 */
void SetPacedFrameRate(double fps);
/**
 * The paced mode's clock, for tests: on, it stands still at the time it was turned on and moves only by
 * AdvancePacedClock (which wakes blocked acquires); off (the default; ResetPlatform turns it off), it is
 * CLOCK_MONOTONIC. A sensor write or a change of the simulated light stamped on it ahead of CLOCK_MONOTONIC is taken,
 * once it is let go, as made at that moment.
 */
void SetManualPacedClock(bool on);
void AdvancePacedClock(uint64_t nanoseconds);
/** The paced mode's clock now (CLOCK_MONOTONIC nanoseconds, or the tests' manual clock): frames' times are on it. */
uint64_t PacedClockNow();
/**
 * When the gasket's frame slot under way ends, on the paced clock; 0 when it has none (not paced, not capturing).
 * Hold the platform lock.
 */
uint64_t PacedSlotEndNs(unsigned gasket);
/**
 * Paced, whether every started capture on the gasket has a trigger pending at the slot under way (but one with no
 * shot pending that cannot be triggered: no free shot, or no free buffer for an output), or the slot's frame was made
 * during it for each, so that its frame goes to each; always true on demand or with no slot under way. A data generator's frame waits for that; a test
 * that moves the manual clock past a slot's end only then loses no frame. Hold the platform lock.
 */
bool GasketCapturesTriggered(unsigned gasket);
/**
 * The frames the captures on the gasket still wait for: the most shots pending on any one of them (the captures on a
 * gasket take the same frames). Hold the platform lock.
 */
size_t GasketShotsPending(unsigned gasket);
double PacedFrameRate();
/**
 * Planes of the outputs of triggers that give no layout start `bytes` into their buffer (chroma right after
 * the luma rows) when the buffer has room for that; otherwise at 0. 0 by default; ResetPlatform restores it.
 */
void SetPlaneOffset(uint32_t bytes);

/* ---- observations ---- */

struct SimCaptureView {
    bool started = false;
    unsigned shots = 0, shotsFree = 0, shotsPending = 0, shotsFinished = 0, shotsAcquired = 0;
    unsigned buffers = 0, buffersFree = 0, buffersPending = 0, buffersAcquired = 0;
    uint64_t framesCompleted = 0;
    int missedFrames = 0; /* not yet reported */
};
/** Blocking acquires waiting for a frame now (every pipeline). */
unsigned WaitingAcquires();
/** The engine's state of pipeline `id`; false when it holds nothing for it. */
bool GetSimCapture(int pipelineId, SimCaptureView *view);
/** Frames taken from the gasket so far. */
uint64_t GasketFrameCount(unsigned gasket);

/** What the device wrote for one completed frame of one pipeline. */
struct SimFrameRecord {
    uint64_t interruptSysTime = 0; /* the shot's ui64InterruptSysTime */
    int pipelineId = 0;
    uint64_t frame = 0;              /* frames completed for the pipeline, this one included */
    uint64_t histogramGlobalSum = 0; /* sum of the 64 global histogram bins written */
    uint64_t histogramRegionSum = 0; /* sum of the 7 x 7 x 16 regional bins */
    uint32_t focusRoi = 0;           /* the focus ROI sum written */
    uint64_t focusGridSum = 0;       /* sum of the 7 x 7 focus grid words */
    bool error = false;              /* status bit 0 or the driver's flag */
};
/** The record of the frame interrupted at `interruptSysTime`, among the newest 256 frames; false when none. */
bool FindFrameRecord(uint64_t interruptSysTime, SimFrameRecord *record);

/** Shots acquired and released since the process started (every pipeline). */
struct SimCaptureCounters {
    uint64_t acquires = 0;
    uint64_t releases = 0;
    /** Times a device thread of a paced gasket woke (see SetPacedFrameRate): it sleeps while no shot is pending. */
    uint64_t deviceThreadWakeups = 0;
};
SimCaptureCounters GetCaptureCounters();

/* ---- used by the pipeline commands (platform lock held) ---- */

struct CommandContext;
struct IspFile;
/** CI_CREATE_BUFF / CI_DEREGISTER_BUFF of an output kind. */
long CaptureCreateBuffer(CommandContext &ctx);
long CaptureDeregisterBuffer(CommandContext &ctx);
/**
 * The pipeline's setup that frames are rendered with besides their shots' registers (its information, the active
 * lens-shading matrix, the defect map) is about to change: paced, the frames begun before now keep it as it stands,
 * however late the device renders them. CaptureGammaChanging: the same for the device's gamma curve, which every
 * pipeline's frames take.
 */
void CaptureSetupChanging(int pipelineId);
void CaptureGammaChanging();
/**
 * The pipeline's active lens-shading matrix `matrixId` stops being active (after CaptureSetupChanging): the frames
 * begun with it keep its samples, which the application may rewrite or free once it is no longer in use.
 */
void CaptureMatrixLeaving(int pipelineId, uint32_t matrixId);
/** Drops everything the engine holds for a pipeline that is deregistered. */
void CaptureForgetPipeline(IspFile &file, int pipelineId);

} // namespace norva_sim

#endif /* NORVA_SIM_CAPTURE_H */
