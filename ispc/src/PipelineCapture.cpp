// The pipeline's shots, buffers and capture: pass-throughs to the driver interface with the context's
// status checks, and the filling of an ISPC::Shot from each acquired driver shot.
#include <cstring>

#include "ispc/ModuleOUT.h"
#include "ispc/Pipeline.h"
#include "PipelineInternal.h"
#include "norvacommon/userlog.h"

namespace ISPC {

namespace {
using pipeline_internal::kTag;

/**
 * What a refused trigger returns. The driver interface answers 16 when it found no free buffer for the shot (or the
 * device said "not now"): nothing was triggered and the buffers are as they were, so the caller may stop or try
 * again once a shot is released. Any other failure is 3.
 */
QOR_RESULT triggerFailure(QOR_RESULT driverResult) {
    return driverResult == QOR_RES_IN_PROGRESS ? QOR_RES_IN_PROGRESS : QOR_RES_FAILED;
}
} // namespace

// Grows the driver's shot pool by num. The context turns READY only if the driver then reports an
// available shot; otherwise ctxStatus keeps its value and the call still returns QOR_RES_OK. A
// successful return therefore does not by itself mean that startCapture() will be accepted.
QOR_RESULT Pipeline::addShots(unsigned num) {
    PIPELINE_REFUSE_IN_ERROR();
    if (num == 0) {
        QOR_LOG_ERROR(kTag, "At least one buffer must be requested.\n");
        return QOR_RES_INVALID_PARAM;
    }
    const QOR_RESULT ret = CI_PipelineAddPool(pCIPipeline, num);
    if (ret != QOR_RES_OK) {
        QOR_LOG_ERROR(kTag, "Failed to add Shots to the pipeline (returned %d)\n", ret);
        return QOR_RES_FAILED;
    }
    if (CI_PipelineHasAvailableShots(pCIPipeline)) {
        ctxStatus = ISPC_Ctx_READY;
    }
    return QOR_RES_OK;
}

// Gives the pool back only when nothing uses it: capture stopped, no shot pending in the driver
// and none acquired. Stop the capture, then acquire and release what is left before calling this.
// Each unmet condition has its own log line but the same result, QOR_RES_UNAVAILABLE.
QOR_RESULT Pipeline::deleteShots() {
    PIPELINE_REFUSE_IN_ERROR();
    if (captureStarted()) {
        QOR_LOG_ERROR(kTag, "Pipeline is started - cannot delete shots\n");
        return QOR_RES_UNAVAILABLE;
    }
    if (CI_PipelineHasPending(pCIPipeline)) {
        QOR_LOG_ERROR(kTag, "Pipeline has pending Shots - cannot delete shots\n");
        return QOR_RES_UNAVAILABLE;
    }
    if (CI_PipelineHasAcquired(pCIPipeline)) {
        QOR_LOG_ERROR(kTag, "Pipeline has acquired Shots - cannot delete shots\n");
        return QOR_RES_UNAVAILABLE;
    }
    const QOR_RESULT ret = CI_PipelineDeleteShots(pCIPipeline);
    if (ret != QOR_RES_OK) {
        QOR_LOG_ERROR(kTag, "Failed to delete Pipeline's shots\n");
    }
    // The driver's own code goes back to the caller here, where addShots() would turn it into
    // QOR_RES_FAILED.
    return ret;
}

// Has the driver create a buffer and returns its identifier through pBufferId. It is accepted
// while the context is SETUP or READY, so buffers can be added before the first capture or later.
QOR_RESULT Pipeline::allocateBuffer(CI_BUFFTYPE eBuffer, QOR_UINT32 ui32Size, bool isTiled, QOR_UINT32 *pBufferId) {
    PIPELINE_REFUSE_IN_ERROR();
    if (ctxStatus != ISPC_Ctx_SETUP && ctxStatus != ISPC_Ctx_READY) {
        QOR_LOG_ERROR(kTag, "Context is not set up. Unable to allocate buffer\n");
        return QOR_RES_UNAVAILABLE;
    }
    const QOR_RESULT ret =
        CI_PipelineAllocateBuffer(pCIPipeline, eBuffer, ui32Size, isTiled ? QOR_TRUE : QOR_FALSE, pBufferId);
    if (ret != QOR_RES_OK) {
        QOR_LOG_ERROR(kTag, "Failed to allocate buffer (ret=%d)\n", ret);
        // A failed allocation condemns the whole context: from here on, every method that begins
        // with PIPELINE_REFUSE_IN_ERROR() returns QOR_RES_UNAVAILABLE. A failed import leaves
        // ctxStatus as it was.
        ctxStatus = ISPC_Ctx_ERROR;
        return QOR_RES_FAILED;
    }
    return QOR_RES_OK;
}

// Registers memory that already exists, named by ionFd, instead of allocating it. The arguments
// are checked before the context, so a bad type or a descriptor of 0 gives QOR_RES_INVALID_PARAM
// even when the pipeline is in its error state.
QOR_RESULT Pipeline::importBuffer(CI_BUFFTYPE eBuffer, QOR_UINT32 ionFd, QOR_UINT32 ui32Size, bool isTiled,
                                  QOR_UINT32 *pBufferId) {
    if (eBuffer == CI_TYPE_NONE || ionFd == 0) {
        QOR_LOG_ERROR(kTag, "eBuffer is NONE or ionFD is 0\n");
        return QOR_RES_INVALID_PARAM;
    }
    PIPELINE_REFUSE_IN_ERROR();
    if (ctxStatus != ISPC_Ctx_SETUP && ctxStatus != ISPC_Ctx_READY) {
        QOR_LOG_ERROR(kTag, "Context is not set up. Unable to import buffer\n");
        return QOR_RES_UNAVAILABLE;
    }
    const QOR_RESULT ret =
        CI_PipelineImportBuffer(pCIPipeline, eBuffer, ui32Size, isTiled ? QOR_TRUE : QOR_FALSE, ionFd, pBufferId);
    if (ret != QOR_RES_OK) {
        QOR_LOG_ERROR(kTag, "Failed to import buffer (returned %d)\n", ret);
        return QOR_RES_FAILED;
    }
    // One imported buffer is enough to reach READY, the state that startCapture() and the trigger
    // methods demand.
    ctxStatus = ISPC_Ctx_READY;
    return QOR_RES_OK;
}

QOR_RESULT Pipeline::deregisterBuffer(QOR_UINT32 uiBufferID) {
    PIPELINE_REFUSE_IN_ERROR();
    const QOR_RESULT ret = CI_PipelineDeregisterBuffer(pCIPipeline, uiBufferID);
    if (ret != QOR_RES_OK) {
        QOR_LOG_ERROR(kTag, "Failed to deregister buffer %u (returned %d)\n", uiBufferID, ret);
        return QOR_RES_FAILED;
    }
    return QOR_RES_OK;
}

// Fills buffId with a set of identifiers the driver reports as available. It is the same record
// type that programSpecifiedShot() takes, so a caller can pick buffers here and trigger with them
// there.
QOR_RESULT Pipeline::getFirstAvailableBuffers(CI_BUFFID &buffId) {
    PIPELINE_REFUSE_IN_ERROR();
    const QOR_RESULT ret = CI_PipelineFindFirstAvailable(pCIPipeline, &buffId);
    if (ret != QOR_RES_OK) {
        QOR_LOG_ERROR(kTag, "Failed to find first available buffer (returned %d)\n", ret);
        return QOR_RES_FAILED;
    }
    return QOR_RES_OK;
}

// Obtains the HDR insertion buffer with the given id from the driver. The CI_BUFFER it fills is
// the type that Save::SingleHDF() can write to a file.
QOR_RESULT Pipeline::getAvailableHDRInsertion(CI_BUFFER &HDRInsertion, QOR_UINT32 id) {
    PIPELINE_REFUSE_IN_ERROR();
    const QOR_RESULT ret = CI_PipelineAcquireHDRBuffer(pCIPipeline, &HDRInsertion, id);
    if (ret != QOR_RES_OK) {
        QOR_LOG_ERROR(kTag, "Failed to find available HDR buffer (id=%d returned %d)\n", static_cast<int>(id), ret);
        return QOR_RES_FAILED;
    }
    return QOR_RES_OK;
}

// Needs a READY context. Calling it while capture runs is harmless: it logs a warning and returns
// QOR_RES_OK without touching the driver or notifying the modules a second time.
QOR_RESULT Pipeline::startCapture() {
    PIPELINE_REFUSE_IN_ERROR();
    if (ctxStatus != ISPC_Ctx_READY) {
        QOR_LOG_ERROR(kTag, "Pipeline not ready for starting capture.\n");
        return QOR_RES_UNAVAILABLE;
    }
    if (captureStarted()) {
        QOR_LOG_WARNING(kTag, "capture already started.\n");
        return QOR_RES_OK;
    }
    // The linestore has to be settled before the start; if it cannot be computed, the capture is
    // not started and no module is told anything.
    QOR_RESULT ret = CI_PipelineComputeLinestore(pCIPipeline);
    if (ret != QOR_RES_OK) {
        QOR_LOG_ERROR(kTag, "Failed to compute the linestore before starting the capture (returned %d)\n", ret);
        return QOR_RES_FAILED;
    }
    ret = CI_PipelineStartCapture(pCIPipeline);
    if (ret != QOR_RES_OK) {
        QOR_LOG_ERROR(kTag, "Failed to start capture (returned %d)\n", ret);
        return QOR_RES_FAILED;
    }
    // Modules hear of the start only once the driver has accepted it, so none of them acts on a
    // capture that failed to begin.
    for (auto &entry : moduleRegistry) {
        entry.second->captureStarted();
    }
    return QOR_RES_OK;
}

// Passes the stop to the driver without asking first whether capture runs. ctxStatus stays READY,
// so startCapture() can follow again with the same buffers.
QOR_RESULT Pipeline::stopCapture() {
    PIPELINE_REFUSE_IN_ERROR();
    if (ctxStatus != ISPC_Ctx_READY) {
        QOR_LOG_ERROR(kTag, "Pipeline not ready.\n");
        return QOR_RES_UNAVAILABLE;
    }
    const QOR_RESULT ret = CI_PipelineStopCapture(pCIPipeline);
    if (ret != QOR_RES_OK) {
        QOR_LOG_ERROR(kTag, "Failed to stop the capture (returned %d)\n", ret);
        return QOR_RES_FAILED;
    }
    return QOR_RES_OK;
}

// Triggers one frame and lets the driver choose the buffers. The context must be READY and the
// capture started. The frame is collected later through acquireShot().
QOR_RESULT Pipeline::programShot() {
    PIPELINE_REFUSE_IN_ERROR();
    if (ctxStatus != ISPC_Ctx_READY) {
        QOR_LOG_ERROR(kTag, "Pipeline not ready for programming a shot\n");
        return QOR_RES_UNAVAILABLE;
    }
    if (!captureStarted()) {
        QOR_LOG_ERROR(kTag, "Capture not started, unable to program shot.\n");
        return QOR_RES_UNAVAILABLE;
    }
    const QOR_RESULT ret = CI_PipelineTriggerShoot(pCIPipeline);
    if (ret != QOR_RES_OK) {
        QOR_LOG_ERROR(kTag, "Could not capture a frame (returned %d)\n", ret);
        // Keeps "no buffer right now" apart from real failures, so the caller can release a shot
        // and try again.
        return triggerFailure(ret);
    }
    shotProgrammed();
    return QOR_RES_OK;
}

// Like programShot(), but with buffers chosen by the caller. The READY test also covers the error
// state, since ctxStatus holds one value at a time.
QOR_RESULT Pipeline::programSpecifiedShot(const CI_BUFFID &buffId) {
    if (ctxStatus != ISPC_Ctx_READY) {
        QOR_LOG_ERROR(kTag, "Pipeline not ready for programming a shot\n");
        return QOR_RES_UNAVAILABLE;
    }
    if (!captureStarted()) {
        QOR_LOG_ERROR(kTag, "Capture not started, unable to program shot.\n");
        return QOR_RES_UNAVAILABLE;
    }
    // The driver interface takes a mutable record but does not change it.
    CI_BUFFID ids = buffId;
    const QOR_RESULT ret = CI_PipelineTriggerSpecifiedShoot(pCIPipeline, &ids);
    if (ret != QOR_RES_OK) {
        QOR_LOG_ERROR(kTag, "Could not trigger specified shoot (returned %d)\n", ret);
        return triggerFailure(ret);
    }
    shotProgrammed();
    return QOR_RES_OK;
}

// Tells each registered module that a frame was triggered. Both trigger methods call it after the
// driver's success only, so a refused trigger does not count as a shot for the modules.
void Pipeline::shotProgrammed() {
    for (auto &entry : moduleRegistry) {
        entry.second->shotProgrammed();
    }
}

// Takes a finished frame from the driver, waiting for it if block is true, and describes it in
// shot. On every early return shot is left untouched, because only processShot() writes to it.
// Each success must be paired with a releaseShot(), or the driver shot stays acquired and
// deleteShots() refuses.
QOR_RESULT Pipeline::acquireShot(Shot &shot, bool block) {
    PIPELINE_REFUSE_IN_ERROR();
    // Filling a shot reads the output formats: without the output module no frame is taken from the driver.
    if (getModule(STP_OUT) == nullptr) {
        QOR_LOG_ERROR(kTag, "Pipeline has no registered ModuleOUT!\n");
        return QOR_RES_UNAVAILABLE;
    }
    CI_SHOT *pCIShot = nullptr;
    if (block) {
        const QOR_RESULT ret = CI_PipelineAcquireShot(pCIPipeline, &pCIShot);
        if (ret == QOR_RES_INTERRUPTED)
            return ret; // woken by the caller's CI_DriverWake: no failure
        if (ret != QOR_RES_OK || pCIShot == nullptr) {
            QOR_LOG_ERROR(kTag, "Failed to acquire buffer with blocking call (returned %d, pCIBuffer=0x%p)\n", ret,
                          static_cast<void *>(pCIShot));
            return QOR_RES_FAILED;
        }
    } else {
        const QOR_RESULT ret = CI_PipelineAcquireShotNB(pCIPipeline, &pCIShot);
        // For the non-blocking call this is the ordinary "nothing yet" answer, so it is returned
        // without an error in the log and polling stays quiet.
        if (ret == QOR_RES_IN_PROGRESS) {
            return ret;
        }
        if (ret != QOR_RES_OK || pCIShot == nullptr) {
            QOR_LOG_ERROR(kTag, "Failed to acquire buffer with non-blocking call (returned %d, pCIBuffer=0x%p)\n", ret,
                          static_cast<void *>(pCIShot));
            return QOR_RES_FAILED;
        }
    }
    processShot(shot, pCIShot);
    return QOR_RES_OK;
}

void Pipeline::processShot(Shot &shot, CI_SHOT *pCIShot) {
    // Cleared first so that nothing from an earlier frame survives in a reused Shot.
    shot.clear();
    const Global_Setup g = getGlobalSetup();
    const ModuleOUT *out = static_cast<const ModuleOUT *>(getModule(STP_OUT));
    if (out == nullptr) {
        // Nothing to describe the outputs with; the driver shot is kept so that it can be released.
        QOR_LOG_ERROR(kTag, "Pipeline has no registered ModuleOUT!\n");
        shot.pCIBuffer = pCIShot;
        return;
    }
    shot.configure(pCIShot, *out, g);
}

// Hands the driver shot back. There is no error-state check, so frames taken before the context
// failed can still be returned. If the driver refuses, shot keeps its buffers and pCIBuffer, and
// the release can be tried again.
QOR_RESULT Pipeline::releaseShot(Shot &shot) {
    const QOR_RESULT ret = CI_PipelineReleaseShot(pCIPipeline, shot.pCIBuffer);
    if (ret != QOR_RES_OK) {
        QOR_LOG_ERROR(kTag, "Failed to release the buffer (returned %d)\n", ret);
        return QOR_RES_FAILED;
    }
    shot.DISPLAY = Buffer();
    shot.YUV = Buffer();
    shot.BAYER = Buffer();
    shot.HDREXT = Buffer();
    shot.RAW2DEXT = Buffer();
    // Released: the shot no longer holds a driver shot, so it cannot be given back twice.
    shot.pCIBuffer = nullptr;
    return QOR_RES_OK;
}

#undef PIPELINE_REFUSE_IN_ERROR

} // namespace ISPC
