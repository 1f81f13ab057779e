#ifndef NORVA_SIM_CAPTURE_INTERNAL_H
#define NORVA_SIM_CAPTURE_INTERNAL_H

/* Parts of the capture engine (isp_capture.cpp) kept in their own files: frame sources and output geometry. */

#include <cstdint>

#include "platform/sim_capture.h"
#include "platform/sim_pipeline.h"

namespace norva_sim {

enum class BufferState { Free, Pending, Acquired };

struct SimBuffer {
    uint32_t id = 0;
    int kind = 0;
    uint32_t size = 0;
    bool tiled = false;
    BufferState state = BufferState::Free;
    uint8_t *host = nullptr;
};

/** Where one output of a triggered frame goes. */
struct OutputPlan {
    uint32_t bufferId = 0;
    uint32_t stride[2] = {0, 0};
    uint32_t rows[2] = {0, 0};
    uint32_t offset[2] = {0, 0};
};

/* ---- frame sources (sim_capture_sources.cpp) ---- */

/** The frames a started data generator queued on its gasket. */
SimFrameSource &DatagenFrameSource();
/** The source plugged into the gasket (SetFrameSource), or null. */
SimFrameSource *PluggedFrameSource(unsigned gasket);
/** Whether data-generator frames are written as the test pattern instead of being processed (isp_capture.cpp). */
bool DatagenPatternWanted();
/**
 * Runs `work(data)`, a source's rendering of the frame it begins (which touches only the source's own memory), with
 * the platform lock let go when a gasket's device thread makes the frame on the paced grid, so that nothing a stop
 * needs waits for a picture; anywhere else under the lock, as everything (isp_capture.cpp). Called with the lock
 * held, returns with it held; the source keeps itself from going meanwhile.
 */
void RenderOutsideLock(void (*work)(void *), void *data);

/**
 * The paced clock now (the tests' clock while it is theirs, SetManualPacedClock), read without the platform lock: the
 * moment a write reaches a sensor, against which the device fixes the settings of each frame at its start.
 */
uint64_t PacedClockNowUnlocked();
/**
 * The moment a change stamped `ns` on the paced clock is taken as made, seen at `now` (PacedClockNowUnlocked): `ns`;
 * for one stamped ahead of `now`, on the tests' clock before it was let go, the moment it was let go, so that every
 * frame begun since shows it. Read without the lock.
 */
uint64_t PacedStampAsOf(uint64_t ns, uint64_t now);
/**
 * Whether a gasket's frames take their settings at their start, however late the device makes them: a paced grid's,
 * or on demand those its device thread makes on the sensor's clock (read without the lock).
 */
bool FramesLatchSettings();

/* ---- output geometry (sim_capture_geometry.cpp) ---- */

/** The allocation kind (CI_ALLOC_*) of the buffers of output `output` (SIM_OUT_*). */
int outputAllocKind(unsigned output);
/** The format of the pipeline that output `output` (SIM_OUT_*) writes. */
const PIXELTYPE &formatOf(const CI_PIPELINE_CONFIG &cfg, unsigned output);
bool semiPlanar(const PIXELTYPE &f);
/** Width and height the output is written at: the scaler's output (or the imager when bypassed). */
void outputSize(const SimPipelineView &v, unsigned output, uint32_t *width, uint32_t *height);
/** The same from a pipeline's information and register image as they stood (a frame's kept setup). */
void outputSize(const CI_PIPE_INFO &info, const CI_PIPELINE &decoded, unsigned output, uint32_t *width,
                uint32_t *height);
/** Default layout of an output in a buffer: the layout the capture context allocates. */
bool defaultLayout(const PIXELTYPE &f, unsigned output, uint32_t width, uint32_t height, bool tiled, OutputPlan *plan);
/** Bytes the driver gives a buffer created without a size (0 when the layout cannot be computed). */
uint32_t defaultBufferSize(const SimPipelineView &v, int allocKind, bool tiled);
uint32_t rowBytesOf(const PIXELTYPE &f, unsigned plane, uint32_t width);
/** Plans output `o` of a trigger into buffer `b`; false when the layout does not fit the buffer. */
bool planOutput(const SimPipelineView &v, unsigned o, const SimBuffer &b, uint32_t strideY, uint32_t strideC,
                uint32_t offsetY, uint32_t offsetC, OutputPlan *plan);

} // namespace norva_sim

#endif /* NORVA_SIM_CAPTURE_INTERNAL_H */
