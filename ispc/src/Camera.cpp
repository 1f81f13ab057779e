/*
 * Drives one capture context from connection to running capture by moving a state value forward
 * and passing the work to a pipeline, a sensor and a set of control modules. Settings are loaded
 * into the modules, set up into the pipeline's configuration, programmed, and then shots and
 * buffers are added before capture starts. While capturing, a shot is enqueued, acquired, fed to
 * the control modules and released. Whatever those modules ask for is picked up by the next
 * enqueue. Calls check the state first, and many failures move it to CAM_ERROR, which no method
 * here leaves again.
 */
#include "ispc/Camera.h"

#include <cstring>

#include "ispc/ModuleOUT.h"
#include "norvacommon/userlog.h"

namespace ISPC {

namespace {
constexpr const char *kTag = "ISPC_CAMERA";
constexpr const char *kErrorState = "Unable to perform operation, camera is in error state.\n";
constexpr const char *kNoPipeline = "Camera pipeline not defined (== NULL)\n";
} // namespace

// Macros rather than functions, because the refusal has to return from the method that uses them.
// The do/while(0) makes each one a single statement that takes a semicolon.
#define CAMERA_REFUSE_IN_ERROR(result)                                                                                 \
    do {                                                                                                               \
        if (state == CAM_ERROR) {                                                                                      \
            QOR_LOG_ERROR(kTag, kErrorState);                                                                          \
            return (result);                                                                                           \
        }                                                                                                              \
    } while (0)

#define CAMERA_NEEDS_PIPELINE(result)                                                                                  \
    do {                                                                                                               \
        if (pipeline == nullptr) {                                                                                     \
            QOR_LOG_ERROR(kTag, kNoPipeline);                                                                          \
            return (result);                                                                                           \
        }                                                                                                              \
    } while (0)

const char *Camera::StateName(State s) {
    // Indexed by the numeric value of the state, so the order must follow the enum. The range
    // comparisons in setupModules and program rest on the same order.
    static const char *const names[] = {"CAM_ERROR",  "CAM_DISCONNECTED", "CAM_CONNECTED", "CAM_REGISTERED",
                                        "CAM_SET_UP", "CAM_PROGRAMMED",   "CAM_READY",     "CAM_CAPTURING"};
    const int i = static_cast<int>(s);
    // With eight names, values 0 to 7 give a name; a negative or larger value gives "unknown"
    // instead of reading past the table.
    return i >= 0 && i < static_cast<int>(sizeof(names) / sizeof(names[0])) ? names[i] : "unknown";
}

Camera::Camera(unsigned contextNumber)
    : ctxNumber(contextNumber), pipeline(nullptr), sensor(nullptr), bOwnSensor(false), state(CAM_DISCONNECTED),
      bUpdateASAP(false) {
    // Zeroed first so that a camera whose connection fails reports empty hardware information
    // rather than indeterminate bytes.
    memset(&hwInfo, 0, sizeof(hwInfo));
    CI_CONNECTION *conn = ciConnection.getConnection();
    if (conn == nullptr) {
        QOR_LOG_ERROR(kTag, "Error connecting to CI\n");
        state = CAM_ERROR;
        return;
    }
    state = CAM_CONNECTED;
    // Copied by value, so later readers of hwInfo don't have to go through the connection.
    hwInfo = conn->sHWInfo;
}

Camera::Camera(unsigned contextNumber, int sensorId, int sensorMode, int sensorFlipping) : Camera(contextNumber) {
    // The delegated constructor has already logged the failed connection; returning here leaves
    // both sensor and pipeline null, which the destructor accepts.
    if (state == CAM_ERROR) {
        return;
    }
    sensor = new Sensor(sensorId);
    // Set before init, so the destructor frees the sensor even when init refuses the mode.
    bOwnSensor = true;
    init(sensorMode, sensorFlipping);
}

Camera::Camera(unsigned contextNumber, Sensor *pSensor) : Camera(contextNumber) {
    if (state == CAM_ERROR) {
        return;
    }
    if (pSensor == nullptr) {
        QOR_LOG_ERROR(kTag, "Given sensor is NULL\n");
        state = CAM_ERROR;
        return;
    }
    sensor = pSensor;
    // The caller keeps ownership. The sensor must outlive the camera, because the pipeline is
    // built with this same pointer.
    bOwnSensor = false;
    // Mode -1 makes init skip configure, so the sensor keeps the mode and flipping its owner gave
    // it.
    init(-1, 0);
}

// Configures the sensor when a mode is given, then builds the pipeline on it. Success leaves the
// state as it was. On failure no new pipeline is made, and the camera is left in CAM_ERROR.
void Camera::init(int sensorMode, int sensorFlipping) {
    if (sensor == nullptr) {
        QOR_LOG_ERROR(kTag, "Camera has no sensor!\n");
        state = CAM_ERROR;
        return;
    }
    // The mode must be set before the pipeline is built, since the pipeline receives the sensor
    // and its facts are those of the configured mode. Mode 0 is a real mode; only negative values
    // skip this step.
    if (sensorMode >= 0 && sensor->configure(sensorMode, sensorFlipping) != QOR_RES_OK) {
        QOR_LOG_ERROR(kTag, "Unable to initialize the sensor for mode %d with flipping 0x%x\n", sensorMode,
                      static_cast<unsigned>(sensorFlipping));
        state = CAM_ERROR;
        return;
    }
    // A second init replaces the pipeline (and its modules) of the first.
    delete pipeline;
    pipeline = new Pipeline(ciConnection.getConnection(), ctxNumber, sensor);
}

Camera::~Camera() {
    if (state == CAM_CAPTURING) {
        QOR_LOG_WARNING(kTag, "Camera in capture state, should be stopped before destroying.\n");
        // Must run while pipeline and sensor still exist, as it stops both. Its result is ignored
        // because destruction goes on regardless.
        stopCapture();
    }
    // The pipeline goes before the sensor because it was constructed with a pointer to it.
    delete pipeline;
    pipeline = nullptr;
    if (bOwnSensor) {
        delete sensor;
    }
    sensor = nullptr;
    control.clearModules();
    // The connection reference goes with the last member.
}

/* Parameters and modules */

QOR_RESULT Camera::loadParameters(const ParameterList &parameters) {
    // Loads in the order sensor, pipeline modules, control modules, and then sets the pipeline
    // modules up. The first failure returns at once: what was loaded before it stays loaded, and
    // the state does not change.
    CAMERA_REFUSE_IN_ERROR(QOR_RES_UNAVAILABLE);
    CAMERA_NEEDS_PIPELINE(QOR_RES_FAILED);
    if (state == CAM_CONNECTED) {
        QOR_LOG_ERROR(kTag, "Camera modules must be registered before loading parameters.\n");
        // Without registered modules there is nothing to load into. This is treated as a misuse
        // that ends in CAM_ERROR, unlike the states below, which only draw a warning and go on.
        state = CAM_ERROR;
        return QOR_RES_UNAVAILABLE;
    }
    if (state != CAM_REGISTERED && state != CAM_SET_UP && state != CAM_PROGRAMMED) {
        QOR_LOG_WARNING(kTag, "Possible invalid camera state for registering pipeline modules\n");
    }
    QOR_RESULT ret;
    // A borrowed sensor is its owner's to set, so it is skipped. The base Sensor::load reads
    // nothing, so the call matters only for a sensor class that overrides it.
    if (bOwnSensor && sensor != nullptr) {
        ret = sensor->load(parameters);
        if (ret != QOR_RES_OK) {
            QOR_LOG_ERROR(kTag, "error loading setup parameters in the sensor.\n");
            return ret;
        }
    }
    ret = pipeline->reloadAll(parameters);
    if (ret != QOR_RES_OK) {
        QOR_LOG_ERROR(kTag, "error loading setup parameters in the pipeline.\n");
        return ret;
    }
    ret = control.loadAll(parameters);
    if (ret != QOR_RES_OK) {
        QOR_LOG_ERROR(kTag, "error loading control parameters in the pipeline\n");
        return ret;
    }
    // Loading only changes the modules' own settings. Setup writes them into the pipeline's
    // configuration, and they go further only with the next programPipeline call, made by program,
    // startCapture or an enqueue.
    ret = pipeline->setupAll();
    if (ret != QOR_RES_OK) {
        QOR_LOG_ERROR(kTag, "Setting up pipeline modules.\n");
        return ret;
    }
    // Moves forward only from CAM_REGISTERED, so reloading on a programmed or capturing camera
    // does not throw it back to an earlier state.
    if (state == CAM_REGISTERED) {
        state = CAM_SET_UP;
    }
    return QOR_RES_OK;
}

QOR_RESULT Camera::loadControlParameters(const ParameterList &parameters) {
    CAMERA_REFUSE_IN_ERROR(QOR_RES_UNAVAILABLE);
    // Touches the control modules alone: no pipeline is needed, no module is set up, and a failure
    // leaves the state as it is.
    const QOR_RESULT ret = control.loadAll(parameters);
    if (ret != QOR_RES_OK) {
        QOR_LOG_ERROR(kTag, "error loading control parameters in the pipeline\n");
    }
    return ret;
}

QOR_RESULT Camera::saveParameters(ParameterList &parameters, ModuleBase::SaveType t) const {
    CAMERA_NEEDS_PIPELINE(QOR_RES_FAILED);
    // Each part is tried even after an earlier one failed, so the list can hold a partial result
    // when QOR_RES_FAILED is returned. CAM_ERROR is no obstacle to saving.
    bool failed = false;
    // Unlike loading, this includes a borrowed sensor, so the saved list also describes the sensor
    // the frames came from.
    if (sensor != nullptr && sensor->save(parameters, t) != QOR_RES_OK) {
        QOR_LOG_WARNING(kTag, "Saving the parameters of the sensor failed.\n");
        failed = true;
    }
    if (pipeline->saveAll(parameters, t) != QOR_RES_OK) {
        QOR_LOG_WARNING(kTag, "Saving the parameter of the modules failed.\n");
        failed = true;
    }
    if (control.saveAll(parameters, t) != QOR_RES_OK) {
        QOR_LOG_ERROR(kTag, "Saving the parameter of the controls failed.\n");
        failed = true;
    }
    return failed ? QOR_RES_FAILED : QOR_RES_OK;
}

QOR_RESULT Camera::setupModules() {
    CAMERA_REFUSE_IN_ERROR(QOR_RES_UNAVAILABLE);
    CAMERA_NEEDS_PIPELINE(QOR_RES_FAILED);
    if (state == CAM_CONNECTED) {
        QOR_LOG_ERROR(kTag, "Camera modules must be registered before set up.\n");
        state = CAM_ERROR;
        return QOR_RES_UNAVAILABLE;
    }
    // A comparison by enum order. CAM_READY and CAM_CAPTURING lie above the range and get the
    // warning, but the setup is still carried out.
    if (state < CAM_REGISTERED || state > CAM_PROGRAMMED) {
        QOR_LOG_WARNING(kTag, "Possible invalid camera state for setting up modules.\n");
    }
    const QOR_RESULT ret = pipeline->setupAll();
    if (ret != QOR_RES_OK) {
        QOR_LOG_ERROR(kTag, "setting up modules.\n");
        return ret;
    }
    if (state == CAM_REGISTERED) {
        state = CAM_SET_UP;
    }
    return QOR_RES_OK;
}

QOR_RESULT Camera::setupModule(SetupID id) {
    CAMERA_REFUSE_IN_ERROR(QOR_RES_UNAVAILABLE);
    CAMERA_NEEDS_PIPELINE(QOR_RES_FAILED);
    if (state != CAM_REGISTERED && state != CAM_SET_UP) {
        QOR_LOG_WARNING(kTag, "Possible invalid camera state for setting up module.\n");
    }
    // Setting up a single module never advances the state: from CAM_REGISTERED, program still
    // refuses until setupModules or loadParameters has set up all of them.
    return pipeline->setupModule(id);
}

QOR_RESULT Camera::program() {
    CAMERA_REFUSE_IN_ERROR(QOR_RES_UNAVAILABLE);
    CAMERA_NEEDS_PIPELINE(QOR_RES_FAILED);
    // Calling too early is refused without entering CAM_ERROR, so the caller can set the modules
    // up and try again.
    if (state < CAM_SET_UP) {
        QOR_LOG_ERROR(kTag,
                      "Error programming pipeline. Camera modules must be set up before programming the pipeline.\n");
        return QOR_RES_UNAVAILABLE;
    }
    const QOR_RESULT ret = pipeline->programPipeline(bUpdateASAP);
    if (ret != QOR_RES_OK) {
        QOR_LOG_ERROR(kTag, "Unable to program pipeline\n");
        return ret;
    }
    // From CAM_READY or CAM_CAPTURING the pipeline is programmed again and the state kept; falling
    // back to CAM_PROGRAMMED would make stopCapture refuse a running camera.
    if (state == CAM_SET_UP) {
        state = CAM_PROGRAMMED;
    }
    return QOR_RES_OK;
}

QOR_RESULT Camera::registerControlModule(ControlModule *module) {
    // The pipeline is passed as it stands, and neither it nor the camera state is checked here, so
    // a module should be registered once init has built the pipeline.
    return control.registerControlModule(module, pipeline);
}

ControlModule *Camera::getControlModule(ControlID id) { return control.getControlModule(id); }

/* Shots and buffers */

static bool programmedToCapturing(Camera::State s) {
    // The states in which shots and buffers may be added. Capturing is included, so buffers can
    // also be added while frames are running.
    return s == Camera::CAM_PROGRAMMED || s == Camera::CAM_READY || s == Camera::CAM_CAPTURING;
}

QOR_RESULT Camera::addShots(unsigned num) {
    CAMERA_REFUSE_IN_ERROR(QOR_RES_UNAVAILABLE);
    CAMERA_NEEDS_PIPELINE(QOR_RES_FAILED);
    // Checked before the count, so a wrong state ends in CAM_ERROR even for a count of 0, while 0
    // in a valid state is only refused.
    if (!programmedToCapturing(state)) {
        QOR_LOG_ERROR(kTag, "Invalid camera state %d\n", static_cast<int>(state));
        state = CAM_ERROR;
        return QOR_RES_UNAVAILABLE;
    }
    if (num == 0) {
        QOR_LOG_ERROR(kTag, "Given number of Shots to add is too small: %d\n", static_cast<int>(num));
        return QOR_RES_INVALID_PARAM;
    }
    const QOR_RESULT ret = pipeline->addShots(num);
    if (ret != QOR_RES_OK) {
        QOR_LOG_ERROR(kTag, "Error adding buffer pool\n");
        state = CAM_ERROR;
    }
    return ret;
}

QOR_RESULT Camera::deleteShots() {
    CAMERA_REFUSE_IN_ERROR(QOR_RES_UNAVAILABLE);
    CAMERA_NEEDS_PIPELINE(QOR_RES_FAILED);
    // Allowed in any state but CAM_ERROR. A failure is returned without changing the state, unlike
    // a failed addShots.
    const QOR_RESULT ret = pipeline->deleteShots();
    if (ret != QOR_RES_OK) {
        QOR_LOG_ERROR(kTag, "Failed to delete shots\n");
    }
    return ret;
}

QOR_RESULT Camera::allocateBuffer(CI_BUFFTYPE eBuffer, QOR_UINT32 ui32Size, bool isTiled, QOR_UINT32 *pBufferId) {
    CAMERA_REFUSE_IN_ERROR(QOR_RES_UNAVAILABLE);
    CAMERA_NEEDS_PIPELINE(QOR_RES_FAILED);
    if (!programmedToCapturing(state)) {
        QOR_LOG_ERROR(kTag, "invalid camera state (%d)\n", static_cast<int>(state));
        state = CAM_ERROR;
        return QOR_RES_UNAVAILABLE;
    }
    // The status is read before this buffer is allocated, so the camera becomes ready here only if
    // earlier calls had already made the pipeline ready. allocateBufferPool checks after its
    // allocations instead.
    if (state == CAM_PROGRAMMED && pipeline->getStatus() == ISPC_Ctx_READY) {
        state = CAM_READY;
    }
    const QOR_RESULT ret = pipeline->allocateBuffer(eBuffer, ui32Size, isTiled, pBufferId);
    if (ret != QOR_RES_OK) {
        QOR_LOG_ERROR(kTag, "Error while allocating buffer\n");
        state = CAM_ERROR;
    }
    return ret;
}

QOR_RESULT Camera::allocateBuffer(CI_BUFFTYPE eBuffer, bool isTiled, QOR_UINT32 *pBufferId) {
    // Size 0 is the value allocateBufferPool passes too, for a caller with no size of its own to
    // give. importBuffer, by contrast, refuses 0.
    return allocateBuffer(eBuffer, 0, isTiled, pBufferId);
}

QOR_RESULT Camera::importBuffer(CI_BUFFTYPE eBuffer, QOR_UINT32 ionFd, QOR_UINT32 ui32Size, bool isTiled,
                                QOR_UINT32 *pBufferId) {
    // The last argument makes a failure here put the camera in CAM_ERROR, as a failed
    // allocateBuffer does.
    return importBuffer(eBuffer, ionFd, ui32Size, isTiled, pBufferId, true);
}

QOR_RESULT Camera::importReplacementBuffer(CI_BUFFTYPE eBuffer, QOR_UINT32 ionFd, QOR_UINT32 ui32Size, bool isTiled,
                                           QOR_UINT32 *pBufferId) {
    // With false, a failed import is only returned: the state survives, so a capturing camera can
    // go on and can still be stopped.
    return importBuffer(eBuffer, ionFd, ui32Size, isTiled, pBufferId, false);
}

// Shared body of both public imports. failureIsError decides only whether a wrong state or a
// failed import moves the camera to CAM_ERROR; the checks and results are the same.
QOR_RESULT Camera::importBuffer(CI_BUFFTYPE eBuffer, QOR_UINT32 ionFd, QOR_UINT32 ui32Size, bool isTiled,
                                QOR_UINT32 *pBufferId, bool failureIsError) {
    CAMERA_REFUSE_IN_ERROR(QOR_RES_UNAVAILABLE);
    CAMERA_NEEDS_PIPELINE(QOR_RES_FAILED);
    // Tested before the state, so a zero size is refused without ever causing CAM_ERROR.
    if (ui32Size == 0) {
        QOR_LOG_ERROR(kTag, "size is 0\n");
        return QOR_RES_INVALID_PARAM;
    }
    if (!programmedToCapturing(state)) {
        QOR_LOG_ERROR(kTag, "invalid camera state (%d)\n", static_cast<int>(state));
        if (failureIsError)
            state = CAM_ERROR;
        return QOR_RES_UNAVAILABLE;
    }
    if (state == CAM_PROGRAMMED && pipeline->getStatus() == ISPC_Ctx_READY) {
        state = CAM_READY;
    }
    const QOR_RESULT ret = pipeline->importBuffer(eBuffer, ionFd, ui32Size, isTiled, pBufferId);
    if (ret != QOR_RES_OK) {
        QOR_LOG_ERROR(kTag, "Error while importing buffer\n");
        if (failureIsError)
            state = CAM_ERROR;
    }
    return ret;
}

QOR_RESULT Camera::deregisterBuffer(QOR_UINT32 uiBufferID) {
    CAMERA_REFUSE_IN_ERROR(QOR_RES_UNAVAILABLE);
    CAMERA_NEEDS_PIPELINE(QOR_RES_FAILED);
    const QOR_RESULT ret = pipeline->deregisterBuffer(uiBufferID);
    if (ret != QOR_RES_OK) {
        QOR_LOG_ERROR(kTag, "Failed to deregister buffer %d\n", static_cast<int>(uiBufferID));
    }
    return ret;
}

// Adds num shots, then num buffers for each configured output, appending the identifiers in table
// order. With num = 3 and encoder and display configured, that gives 3 shots and 6 buffers, the
// encoder's three identifiers first.
QOR_RESULT Camera::allocateBufferPool(unsigned num, std::list<unsigned> &bufferIds) {
    CAMERA_REFUSE_IN_ERROR(QOR_RES_FAILED);
    CAMERA_NEEDS_PIPELINE(QOR_RES_FAILED);
    if (!programmedToCapturing(state)) {
        QOR_LOG_ERROR(kTag, "Invalid camera state (%d)\n", static_cast<int>(state));
        state = CAM_ERROR;
        return QOR_RES_FAILED;
    }
    // The cast relies on the module registered under STP_OUT being a ModuleOUT; a missing module
    // is caught by the null check.
    const ModuleOUT *out = static_cast<const ModuleOUT *>(pipeline->getModule(STP_OUT));
    if (out == nullptr) {
        QOR_LOG_ERROR(kTag, "global module not found\n");
        return QOR_RES_FAILED;
    }
    // Refused before anything is added: extracted data needs a point to be taken from.
    if (out->displayType == PXL_NONE && out->dataExtractionType != PXL_NONE &&
        out->dataExtractionPoint == CI_INOUT_NONE) {
        QOR_LOG_ERROR(kTag, "Data extraction enabled but data extraction point set to NONE\n");
        return QOR_RES_NOT_SUPPORTED;
    }
    // Goes straight to the pipeline rather than through Camera::addShots, so a failure is returned
    // without putting the camera in CAM_ERROR.
    QOR_RESULT ret = pipeline->addShots(num);
    if (ret != QOR_RES_OK) {
        QOR_LOG_ERROR(kTag, "Failed to add shots\n");
        return ret;
    }

    struct Output {
        bool configured;
        CI_BUFFTYPE type;
        const char *message;
    };
    // Display and data extraction share one output, so Bayer buffers are allocated only when no
    // display format is set. With both set, the display wins.
    const Output outputs[] = {
        {out->encoderType != PXL_NONE, CI_TYPE_ENCODER, "Failed to allocate Encoder buffer %d/%d\n"},
        {out->displayType != PXL_NONE, CI_TYPE_DISPLAY, "Failed to allocate Display buffer %d/%d\n"},
        {out->displayType == PXL_NONE && out->dataExtractionType != PXL_NONE, CI_TYPE_DATAEXT,
         "Failed to allocate Bayer buffer %d/%d\n"},
        {out->hdrExtractionType != PXL_NONE, CI_TYPE_HDREXT, "Failed to allocate HDRExt buffer %d/%d\n"},
        {out->hdrInsertionType != PXL_NONE, CI_TYPE_HDRINS, "Failed to allocate HDRIns buffer %d/%d\n"},
        {out->raw2DExtractionType != PXL_NONE, CI_TYPE_RAW2D, "Failed to allocate RAW2D Extraction buffer %d/%d\n"},
    };
    for (const Output &o : outputs) {
        if (!o.configured) {
            continue;
        }
        for (unsigned i = 0; i < num; i++) {
            QOR_UINT32 id = 0;
            ret = pipeline->allocateBuffer(o.type, 0, false, &id);
            if (ret != QOR_RES_OK) {
                QOR_LOG_ERROR(kTag, o.message, static_cast<int>(i + 1), static_cast<int>(num));
                // Nothing is undone: the shots and earlier buffers stay, and bufferIds already
                // holds the identifiers obtained so far, which the caller can use to deregister
                // them.
                return ret;
            }
            bufferIds.push_back(id);
        }
    }
    if (state == CAM_PROGRAMMED && pipeline->getStatus() == ISPC_Ctx_READY) {
        state = CAM_READY;
    }
    return QOR_RES_OK;
}

QOR_RESULT Camera::allocateBufferPool(unsigned num) {
    // The identifiers are dropped here. A caller that wants to name buffers in
    // enqueueSpecifiedShot or deregisterBuffer needs the other overload.
    std::list<unsigned> ids;
    return allocateBufferPool(num, ids);
}

QOR_RESULT Camera::setDisplayDimensions(unsigned width, unsigned height) {
    // Only a running capture blocks the change. CAM_ERROR is not tested, so the call still reaches
    // the pipeline of a failed camera.
    if (state == CAM_CAPTURING) {
        QOR_LOG_ERROR(kTag, "Can't change display buffer size when pipeline is running");
        return QOR_RES_UNAVAILABLE;
    }
    CAMERA_NEEDS_PIPELINE(QOR_RES_FAILED);
    return pipeline->setDisplayDimensions(width, height);
}

QOR_RESULT Camera::setEncoderDimensions(unsigned width, unsigned height) {
    if (state == CAM_CAPTURING) {
        QOR_LOG_ERROR(kTag, "Can't change encoder buffer size when pipeline is running");
        return QOR_RES_UNAVAILABLE;
    }
    CAMERA_NEEDS_PIPELINE(QOR_RES_FAILED);
    return pipeline->setEncoderDimensions(width, height);
}

/* Capture */

QOR_RESULT Camera::startCapture() {
    CAMERA_REFUSE_IN_ERROR(QOR_RES_UNAVAILABLE);
    // A wrong state is refused without entering CAM_ERROR. The failures below also leave the
    // camera in CAM_READY, so the start can be tried again.
    if (state != CAM_READY) {
        QOR_LOG_ERROR(kTag, "Camera not ready to start capture.\n");
        return QOR_RES_UNAVAILABLE;
    }
    if (pipeline == nullptr) {
        QOR_LOG_ERROR(kTag, "Camera pipeline object is NULL\n");
        return QOR_RES_NOT_INITIALISED;
    }
    // Comes first so that module updates requested while configuring the statistics are written by
    // setupRequested and then programmed, all before the first frame.
    QOR_RESULT ret = control.configureStatistics();
    if (ret != QOR_RES_OK) {
        QOR_LOG_ERROR(kTag, "Could not configure the control modules statistics!\n");
        return ret;
    }
    ret = pipeline->setupRequested();
    if (ret != QOR_RES_OK) {
        QOR_LOG_ERROR(kTag, "Unable to setup modules before starting\n");
        return ret;
    }
    ret = pipeline->programPipeline(bUpdateASAP);
    if (ret != QOR_RES_OK) {
        QOR_LOG_ERROR(kTag, "Unable to program pipeline before starting\n");
        return ret;
    }
    ret = pipeline->startCapture();
    if (ret != QOR_RES_OK) {
        QOR_LOG_ERROR(kTag, "Unable to start capture\n");
        return ret;
    }
    // The sensor starts last, when the pipeline is already capturing. A borrowed sensor is not
    // touched: its owner has to enable it.
    if (bOwnSensor) {
        if (sensor == nullptr) {
            QOR_LOG_ERROR(kTag, "Camera pipeline sensor object is NULL\n");
            pipeline->stopCapture();
            return QOR_RES_NOT_INITIALISED;
        }
        ret = sensor->enable();
        if (ret != QOR_RES_OK) {
            QOR_LOG_ERROR(kTag, "Unable to start sensor!\n");
            // Takes back the pipeline's start, so that the state, still CAM_READY, matches a
            // stopped pipeline.
            pipeline->stopCapture();
            return ret;
        }
    }
    state = CAM_CAPTURING;
    return QOR_RES_OK;
}

QOR_RESULT Camera::stopCapture() {
    CAMERA_REFUSE_IN_ERROR(QOR_RES_UNAVAILABLE);
    if (pipeline == nullptr) {
        QOR_LOG_ERROR(kTag, "Camera pipeline object is NULL\n");
        return QOR_RES_NOT_INITIALISED;
    }
    if (state != CAM_CAPTURING) {
        QOR_LOG_WARNING(kTag, "Camera was not capturing.\n");
        return QOR_RES_UNAVAILABLE;
    }
    // The result is kept rather than returned at once, so that an owned sensor is still disabled
    // below and does not go on streaming into a failed pipeline.
    const bool pipelineFailed = pipeline->stopCapture() != QOR_RES_OK;
    if (pipelineFailed) {
        QOR_LOG_ERROR(kTag, "stopping capture.\n");
        state = CAM_ERROR;
        if (!bOwnSensor) {
            return QOR_RES_FAILED;
        }
    }
    if (bOwnSensor) {
        if (sensor == nullptr) {
            QOR_LOG_ERROR(kTag, "Camera sensor object is NULL\n");
            return QOR_RES_NOT_INITIALISED;
        }
        if (sensor->disable() != QOR_RES_OK) {
            QOR_LOG_ERROR(kTag, "Failed to stop the sensor!\n");
            state = CAM_ERROR;
            return QOR_RES_FAILED;
        }
    }
    // Reached with an owned sensor that was disabled properly; the call still reports the
    // pipeline's failure, and the state stays CAM_ERROR.
    if (pipelineFailed) {
        return QOR_RES_FAILED;
    }
    state = CAM_READY;
    return QOR_RES_OK;
}

// Common path of both enqueue calls: write requested module updates, program the pipeline, trigger
// a shot. A null buffIds leaves the buffers unspecified; otherwise the shot uses the given ones.
QOR_RESULT Camera::programAndTrigger(const char *function, const CI_BUFFID *buffIds) {
    // Messages name the public call (enqueueShot or enqueueSpecifiedShot).
    if (state == CAM_ERROR) {
        LOG_Error(function, __LINE__, kTag, kErrorState);
        return QOR_RES_UNAVAILABLE;
    }
    if (state != CAM_CAPTURING) {
        LOG_Error(function, __LINE__, kTag,
                  "Camera must me programmed and buffers allocated before enqueuing a shot.\n");
        // Enqueuing outside a capture is an error even from CAM_READY, so startCapture must have
        // succeeded first.
        state = CAM_ERROR;
        return QOR_RES_UNAVAILABLE;
    }
    if (pipeline == nullptr) {
        LOG_Error(function, __LINE__, kTag, kNoPipeline);
        return QOR_RES_FAILED;
    }
    // Changes requested since the last shot, for example by control modules run in acquireShot,
    // are set up here and so apply from this shot on.
    QOR_RESULT ret = pipeline->setupRequested();
    if (ret != QOR_RES_OK) {
        LOG_Error(function, __LINE__, kTag, "Error updating requested modules\n");
        state = CAM_ERROR;
        return ret;
    }
    ret = pipeline->programPipeline(bUpdateASAP);
    if (ret != QOR_RES_OK) {
        LOG_Error(function, __LINE__, kTag, "Error programming pipeline\n");
        state = CAM_ERROR;
        return ret;
    }
    ret = buffIds != nullptr ? pipeline->programSpecifiedShot(*buffIds) : pipeline->programShot();
    if (ret != QOR_RES_OK) {
        LOG_Error(function, __LINE__, kTag, "Error programming shot\n");
        // Any failed shot used to put the camera in error, but one refused for want of a free buffer triggered
        // nothing, and an error there left a camera that could no longer stop: it stays capturing instead.
        if (ret != QOR_RES_IN_PROGRESS)
            state = CAM_ERROR;
    }
    return ret;
}

// __func__ is expanded here, in the public method, which is how the shared function can log under
// the name the caller used.
QOR_RESULT Camera::enqueueShot() { return programAndTrigger(__func__, nullptr); }

QOR_RESULT Camera::enqueueSpecifiedShot(const CI_BUFFID &buffIds) { return programAndTrigger(__func__, &buffIds); }

QOR_RESULT Camera::acquireShot(Shot &shot, bool block, bool updateControl) {
    CAMERA_REFUSE_IN_ERROR(QOR_RES_UNAVAILABLE);
    CAMERA_NEEDS_PIPELINE(QOR_RES_FAILED);
    QOR_RESULT ret = pipeline->acquireShot(shot, block);
    if (ret != QOR_RES_OK) {
        // A non-blocking call that finds no frame and an interrupted wait are ordinary outcomes,
        // so they are returned without an error message.
        if (block && ret != QOR_RES_INTERRUPTED) {
            QOR_LOG_ERROR(kTag, "Unable to get shot\n");
        }
        return ret;
    }
    // Runs for each acquired shot, including erroneous frames and calls that don't update the
    // controls.
    shotAcquired(shot);
    if (!updateControl) {
        return QOR_RES_OK;
    }
    // The controls would otherwise adjust themselves from the statistics of a bad frame. The
    // result is still QOR_RES_OK, so the caller has to look at bFrameError itself and release the
    // shot.
    if (shot.bFrameError) {
        QOR_LOG_WARNING(kTag, "frame is erroneous - skipping control module writing\n");
        return QOR_RES_OK;
    }
    // The shot stays acquired whatever the controls return: the caller releases it.
    ret = control.runControlModules(UPDATE_SHOT, shot.metadata);
    if (ret != QOR_RES_OK) {
        QOR_LOG_ERROR(kTag, "Unable to run control modules\n");
    }
    return ret;
}

QOR_RESULT Camera::acquireShot(Shot &shot, bool updateControl) { return acquireShot(shot, true, updateControl); }

// Same as acquireShot but without waiting: a result other than QOR_RES_OK means the shot was not
// filled and needs no release.
QOR_RESULT Camera::tryAcquireShot(Shot &shot, bool updateControl) { return acquireShot(shot, false, updateControl); }

QOR_RESULT Camera::releaseShot(Shot &shot) {
    // A shot acquired before the camera failed is still given back: no driver shot is left acquired.
    if (state == CAM_ERROR && shot.pCIBuffer == nullptr) {
        // A Shot is constructed zeroed, so a null pCIBuffer marks one that holds no driver shot,
        // and refusing it loses nothing.
        QOR_LOG_ERROR(kTag, kErrorState);
        return QOR_RES_UNAVAILABLE;
    }
    CAMERA_NEEDS_PIPELINE(QOR_RES_FAILED);
    return pipeline->releaseShot(shot);
}

std::ostream &Camera::printState(std::ostream &os) const {
    os << "Camera:" << std::endl;
    os << "  "
       << "state = " << StateName(state) << std::endl;
    os << "  "
       << "ctx = " << ctxNumber << std::endl;
    // Written as 1 or 0 explicitly, so the text does not depend on the stream's boolalpha setting.
    os << "  "
       << "ownSensor = " << (bOwnSensor ? 1 : 0) << std::endl;
    control.printAllState(os);
    return os;
}

std::ostream &operator<<(std::ostream &os, const Camera &camera) { return camera.printState(os); }

#undef CAMERA_REFUSE_IN_ERROR
#undef CAMERA_NEEDS_PIPELINE

} // namespace ISPC
