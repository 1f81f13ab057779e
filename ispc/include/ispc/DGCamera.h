#ifndef ISPC_DGCAMERA_H
#define ISPC_DGCAMERA_H

#include <string>
#include <vector>

#include "ci/ci_capture.h"
#include "ispc/Camera.h"
#include "ispc/DGSensor.h"
#include "ispc/Parameter.h"
#include "ispc/Shot.h"
#include "qor_errors.h"

namespace ISPC {

/**
 * A camera fed by the internal data generator: each enqueued shot inserts the next frame of the file, each
 * acquired shot waits until that frame was processed, and since a file has no exposure the programmed exposure
 * is imitated by bending the pipeline's raw look-up table (programExposure). A shot is set up with the table when
 * it is enqueued: its picture shows the exposure the table was programmed for then (shotExposure), from the first
 * frame of a capture on. Log tag "ISPC_DGCAMERA".
 *
 * A camera that borrows the sensor of another data-generator camera (a second context on the same input)
 * inserts nothing and waits for nothing; it imitates the exposure in its own pipeline's table as the owner does, so
 * that the pictures of both contexts show the exposure their frame's meta names from the first frame on.
 */
class DGCamera : public Camera {
public:
    /** Creates and owns a DGSensor on the file; configures it in mode 0 and creates the pipeline. */
    DGCamera(unsigned contextNumber, const std::string &filename, unsigned gasketNumber, bool isInternal);
    /** Borrows the sensor of another data-generator camera; creates the pipeline. */
    DGCamera(unsigned contextNumber, Sensor *sensor);
    ~DGCamera() override;

    /** Forgets the shots of an earlier capture (a stop drops them), then starts the capture. */
    QOR_RESULT startCapture() override;
    /** The camera's enqueue (with the table of the exposure now), then (owned sensor) the insertion of the next
     * frame. */
    QOR_RESULT enqueueShot() override;
    /** The camera's enqueue of the given buffers (no insertion). */
    QOR_RESULT enqueueSpecifiedShot(const CI_BUFFID &buffIds) override;
    /** The camera's enqueue of the given buffers (with the table of the exposure now), then (owned sensor) the
     * insertion of the next frame. */
    virtual QOR_RESULT enqueueSpecifiedShot(CI_BUFFID &buffIds);
    /**
     * The camera's acquire, then (owned sensor) the wait for the frame and the look-up table of the next one.
     * The shot stays acquired whenever its buffer is set, whatever the result: the caller releases it.
     */
    QOR_RESULT acquireShot(Shot &shot, bool block, bool updateControl) override;
    using Camera::acquireShot;

    /**
     * The exposure the picture of the shot acquired last shows: the one its look-up table was programmed for when it
     * was enqueued (the sensor's exposure then where the pipeline has no look-up table). The sensor's exposure may
     * have changed meanwhile: a change reaches the next shot enqueued, as a sensor's reaches its next frame. 0 before
     * the first shot.
     */
    unsigned long shotExposure() const { return ulShotExposure; }

    /** Well depth ("DNS_WELL_DEPTH") and read noise ("DNS_READ_NOISE") of the sensor from the list. */
    virtual QOR_RESULT updateSensorInfo(const ParameterList &param);

    /**
     * Imitates the sensor's exposure with the raw look-up table: with k the exposure over the geometric mean of
     * the sensor's range, point i (0 to 14) of every channel is (1 − (1 − (i + 1) / 16)^k) × 65536, held at
     * 65535, point 15 is 65535, cubic interpolation; the module is set up at the next enqueue. 3 without the
     * look-up-table module, 17 without a sensor.
     */
    QOR_RESULT programExposure();

    /** The hardware has an internal data generator. */
    static bool supportIntDG();
    /** External data generators are not supported: always false. */
    static bool supportExtDG();

private:
    /**
     * Before a frame is inserted: a table programmed for another exposure than the sensor's now (or none yet: the
     * setup's shows the generator's reference exposure) is programmed again, so that the first frame of a capture
     * shows the exposure in force and a change reaches the next frame sent, as a sensor's reaches its next frame.
     */
    void followExposure();
    /** A shot was enqueued: the exposure its picture shows joins the shots in flight. */
    void shotEnqueued();
    /** The oldest shot in flight was handed out: its exposure becomes shotExposure(). */
    void shotAcquired(const Shot &shot) override;

    /** The exposure the look-up table was last programmed for (0: not yet, the setup's table stands). */
    unsigned long ulTableExposure = 0;
    /**
     * The exposures the shots enqueued and not yet acquired show, oldest first: a ring of `inFlightCount` entries
     * from `inFlightFirst`. It grows only when more shots are in flight than ever before (at most the buffers).
     */
    std::vector<unsigned long> inFlight;
    size_t inFlightFirst = 0;
    size_t inFlightCount = 0;
    unsigned long ulShotExposure = 0;
};

} // namespace ISPC

#endif /* ISPC_DGCAMERA_H */
