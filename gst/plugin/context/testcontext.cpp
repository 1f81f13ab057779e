// The capture context's configuration: camera creation (sensor or data generator, own or borrowed input), the data
// generator's extras, setup files, modules by hardware revision, programming, shots and buffers, and the controls
// (main context) or the main context's shared controls (slave context).
#include "testcontext.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "CameraFactory.h"
#include "ci/ci_api.h"
#include "ispc/DGCamera.h"
#include "ispc/ModuleOUT.h"
#include "ispc/ParameterFileParser.h"
#include "norvacommon/regular_file.h"
#include "norvacommon/userlog.h"
#include "sensorapi/sensorapi.h"
#include "sensors/iifdatagen.h"
#include "sys/sys_seam.h"

namespace {

constexpr const char *kTag = "norvalib";

/** The data generator answers to its full name and to any leading part of it, the empty name included. */
constexpr const char *kDataGeneratorName = "DOR Idazida";

/** A missing name is the empty name, which names the data generator. */
bool namesDataGenerator(const char *name) {
    const char *n = name != nullptr ? name : "";
    // The length test keeps a longer name from matching on its first part. "DOR" compares three
    // characters and matches, "dor" fails on case, and "DOR Idazida 2" is too long.
    const size_t length = std::strlen(n);
    return length <= std::strlen(kDataGeneratorName) && std::strncmp(n, kDataGeneratorName, length) == 0;
}

/** The registry's sensor names, sorted as the scripts list them (byte order), quoted and separated by commas. */
std::string sensorNames() {
    std::vector<std::string> sorted;
    // The registry's array ends with a null pointer. The names are copied into strings, so sorting
    // leaves the registry's own order alone.
    for (const char **n = Sensor_ListAll(); *n != nullptr; ++n)
        sorted.emplace_back(*n);
    std::sort(sorted.begin(), sorted.end());
    std::string names;
    for (const std::string &n : sorted)
        names += (names.empty() ? "\"" : ", \"") + n + "\"";
    return names;
}

// Allocated once and never freed, so the set is still there for a context destroyed while the
// program's static objects are being torn down.
const std::set<CI_BUFFTYPE> &kAllOutputs =
    *new std::set<CI_BUFFTYPE>{CI_TYPE_ENCODER, CI_TYPE_DISPLAY, CI_TYPE_DATAEXT, CI_TYPE_HDREXT, CI_TYPE_RAW2D};

/** The controls a slave context's pipeline joins, in joining order. */
const ISPC::ControlID kSharedControls[] = {ISPC::CTRL_AWB, ISPC::CTRL_TNM, ISPC::CTRL_DNS, ISPC::CTRL_LBC,
                                           ISPC::CTRL_LSH};

} // namespace

// Tells a file that cannot be opened from one whose content is at fault: it opens the file, closes
// it again and returns the system's error text, or an empty string when the opening worked. It
// reads nothing. Callers use the answer to pick the message and the not-found flag.
std::string unreadable(const char *path) {
    const int fd = QOR_OpenRegularFd(path);
    if (fd < 0)
        return QOR_FileErrorText(errno);
    ::close(fd);
    return std::string();
}

/** Switches the encoder, display and data-extraction outputs off in a parameter list. */
void disableOutputs(ISPC::ParameterList &list) {
    // The output module supplies the text for "no format", so the value written here is one in its
    // own spelling. The HDR and raw 2D outputs are not touched: setup files can still switch them
    // on.
    const std::string none = ISPC::ModuleOUT::getPixelFormatString(PXL_NONE);
    list.addParameter(ISPC::Parameter(ISPC::ModuleOUT::ENCODER_TYPE.name, none), true);
    list.addParameter(ISPC::Parameter(ISPC::ModuleOUT::DISPLAY_TYPE.name, none), true);
    list.addParameter(ISPC::Parameter(ISPC::ModuleOUT::DATAEXTRA_TYPE.name, none), true);
    // The extraction point goes with its format ("3", none): a point without a format is a contradiction the output
    // module warns about. The setup files' point comes back when a pad negotiates raw output.
    list.addParameter(ISPC::Parameter(ISPC::ModuleOUT::DATAEXTRA_POINT.name, "3"), true);
}

// Context -1 and the null pointers mark an unconfigured context; configure, startCapture and
// stopCapture test the camera pointer before they use it.
TestContext::TestContext()
    : pParam(nullptr), iContext(-1), pCamera(nullptr), pDisplaySave(nullptr), pEncoderSave(nullptr),
      pHDRExtSave(nullptr), pRaw2DSave(nullptr), pStatsSave(nullptr) {}

// The order matters. Capture stops before the buffers are freed, and the pipeline leaves the
// shared controls before the camera that owns it is deleted, or those controls would keep a
// pointer to a dead pipeline. The controls come from the main context's camera, so they must still
// exist when a slave context is destroyed.
TestContext::~TestContext() {
    stopCapture();
    freeBuffers(kAllOutputs);
    if (pCamera != nullptr) {
        for (ISPC::ControlModule *c : sharedControls)
            c->removePipeline(pCamera->getPipeline());
    }
    sharedControls.clear();
    delete pCamera;
    pCamera = nullptr;
    // A retired buffer's frame went with the camera: what the camera did not free is freed here. So is a buffer that a
    // camera a device failure left in error would not deregister (it refuses every call but its destruction): its
    // registration went with the camera's pipeline, and its memory and descriptors go now.
    for (auto &r : retired)
        releaseBufferMemory(r.second);
    retired.clear();
    for (auto &b : buffers)
        releaseBufferMemory(b.second);
    close();
    buffers.clear();
}

// Valid only after configure has populated the context: before that the parameter pointer is null
// and the index is -1.
unsigned TestContext::gasket() const { return pParam->imager[iContext]; }

// Keeps the first cause and ignores later ones, so the message noted closest to the failure is not
// replaced by a broader one from a caller. Text beyond kCauseLimit - 1 characters is cut off.
// notFound marks causes where something named does not exist or cannot be opened, such as a setup
// file, a scene or a sensor name.
void TestContext::noteFailure(bool notFound, const char *format, ...) {
    if (!failureCause.empty())
        return;
    char text[kCauseLimit];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    failureCause = text;
    failureNotFound = notFound;
}

// Sets up the whole context with the encoder, display and data-extraction outputs off, so camera,
// modules and shots exist before an output format is chosen. The list only has to live for the
// call.
bool TestContext::preconfigure(const TEST_PARAM &param, unsigned context) {
    ISPC::ParameterList extra;
    disableOutputs(extra);
    return configure(param, context, &extra, nullptr);
}

// The slave's counterpart of preconfigure: the same outputs are off, and the parameters are the
// main context's.
bool TestContext::preconfigureSlave(const TestContext &main) {
    ISPC::ParameterList extra;
    disableOutputs(extra);
    return configureSlave(main, &extra);
}

bool TestContext::configureSlave(const TestContext &main, const ISPC::ParameterList *extra) {
    // Tested here because the call below dereferences the main context's parameters; configure
    // then checks the state of its camera.
    if (main.pParam == nullptr) {
        QOR_LOG_ERROR(kTag, "camera not configured for main context %d\n", main.iContext);
        noteFailure(false, "The main context is not configured.");
        return false;
    }
    // Picks the context that the main one does not use: main 0 gives 1, and main 1 gives 0.
    const unsigned context = main.iContext != 1 ? 1u : 0u;
    return configure(*main.pParam, context, extra, &main);
}

// Runs the steps in the order they depend on each other: parameters, camera, generator settings,
// setup files, modules and programming, shots, buffers, then controls. A failure returns at once
// and undoes nothing. A camera already made stays for the destructor, and since a set camera
// pointer bars another configure, a context that failed after that point has to be replaced by a
// new one.
bool TestContext::configure(const TEST_PARAM &param, unsigned context, const ISPC::ParameterList *extra,
                            const TestContext *main) {
    // Comes before populate because the number indexes the per-context arrays of the parameter
    // set.
    if (context >= kTestParamContexts) {
        QOR_LOG_ERROR(kTag, "Illegal set of parameters for context %d\n", static_cast<int>(context));
        noteFailure(false, "Context %u does not exist: the contexts are 0 and 1.", context);
        return false;
    }
    if (pCamera != nullptr) {
        // A context configures one camera in its life: a second one would leave the first behind.
        QOR_LOG_ERROR(kTag, "camera already configured for context %d\n", iContext);
        noteFailure(false, "Context %d is configured already.", iContext);
        return false;
    }
    // Has to come before the checks below, which read iContext.
    param.populate(*this, static_cast<int>(context));
    if (main != nullptr) {
        // A slave may borrow the main context's sensor and joins its controls, so the main camera
        // must be at least set up.
        if (!main->isCameraConfigured()) {
            QOR_LOG_ERROR(kTag, "camera not configured for main context %d\n", main->iContext);
            noteFailure(false, "The main context is not configured.");
            return false;
        }
        if (iContext == main->iContext) {
            QOR_LOG_ERROR(kTag, "camera already configured for context %d\n", iContext);
            noteFailure(false, "Context %d is the main context's own.", iContext);
            return false;
        }
    }
    std::string invalid;
    // The last argument tells the check whether this is a slave context. The reason it gives
    // becomes the failure cause.
    if (!param.validate(iContext, &invalid, main != nullptr)) {
        QOR_LOG_ERROR(kTag, "Illegal set of parameters for context %d\n", iContext);
        noteFailure(false, "%s", invalid.c_str());
        return false;
    }
    if (!createCamera(param, main)) {
        QOR_LOG_ERROR(kTag, "failed to create camera for context %d\n", iContext);
        return false;
    }
    // Only the camera that owns its input sets the generator's extras. A slave on a shared input
    // skips this, so it cannot change what the main context has set.
    if (pCamera->ownsSensor() && !configureSensor(param)) {
        QOR_LOG_ERROR(kTag, "failed to configure sensor for context %d\n", iContext);
        noteFailure(false, "The data generator on imager %u cannot be set up: the log says which setting.", gasket());
        return false;
    }

    ISPC::ParameterList list;
    const std::string files = param.setupFiles[iContext];
    size_t start = 0;
    // Splits the names at colons. With "a.txt::b.txt" the tokens are "a.txt", an empty one that is
    // skipped, and "b.txt". At the last token find returns npos, which min clamps to the size;
    // start then becomes size + 1 and ends the loop.
    while (start <= files.size()) {
        const size_t end = std::min(files.find(':', start), files.size());
        const std::string token = files.substr(start, end - start);
        start = end + 1;
        if (token.empty())
            continue;
        const ISPC::ParameterList read = ISPC::ParameterFileParser::parseFile(token);
        if (!read.isValid()) {
            QOR_LOG_ERROR(kTag, "failed to parse parameter file: %s\n", token.c_str());
            // An invalid list does not say why, so the file is opened once more: if that fails the
            // cause is marked not found, otherwise the content is blamed.
            const std::string why = unreadable(token.c_str());
            if (!why.empty())
                noteFailure(true, "Setup file \"%s\" cannot be read: %s.", token.c_str(), why.c_str());
            else
                noteFailure(false, "Setup file \"%s\" cannot be parsed: the log names the line.", token.c_str());
            return false;
        }
        // Files are merged in the order they are named, so that order is part of the
        // configuration.
        list += read;
    }
    // Read before the extra parameters are merged, because disableOutputs puts "3" in this
    // parameter and the value from the setup files would be lost.
    setupExtractionPoint = list.getParameter(ISPC::ModuleOUT::DATAEXTRA_POINT);
    if (extra != nullptr)
        list += *extra;

    if (!configureCamera(param, list)) {
        QOR_LOG_ERROR(kTag, "failed to configure camera for context %d\n", iContext);
        return false;
    }
    if (!configureModules()) {
        QOR_LOG_ERROR(kTag, "failed to configure camera modules for context %d\n", iContext);
        noteFailure(false, "The pipeline cannot be programmed with these settings: the log says which.");
        return false;
    }
    // Shots and buffers use the same count from the parameter set, and both wait until the
    // pipeline has been programmed.
    if (pCamera->addShots(param.nBuffers[iContext]) != QOR_RES_OK) {
        QOR_LOG_ERROR(kTag, "failed to add shots for context %d\n", iContext);
        noteFailure(false, "Cannot add the %u shots of the capture buffers.", param.nBuffers[iContext]);
        return false;
    }
    if (!allocateBuffers(kAllOutputs)) {
        QOR_LOG_ERROR(kTag, "failed to allocate buffers for context %d\n", iContext);
        noteFailure(false, "Cannot allocate the %u capture buffers.", param.nBuffers[iContext]);
        return false;
    }
    if (main == nullptr) {
        configureAlgorithms(list);
    } else {
        // A slave creates no controls of its own. Its pipeline joins those of the listed controls
        // that the main camera has; AE and AF are not on the list.
        ISPC::Camera *mainCamera = main->pCamera;
        for (ISPC::ControlID id : kSharedControls) {
            ISPC::ControlModule *c = mainCamera->getControlModule(id);
            if (c == nullptr)
                continue;
            (void)c->addPipeline(pCamera->getPipeline());
            // Remembered so that the destructor can take this pipeline out of the control again.
            sharedControls.insert(c);
        }
    }
    return true;
}

// Makes one of four cameras: data generator or sensor, each with its own input or with the main
// context's. The camera stays in pCamera even when this fails, because noteCameraFailure reads the
// cause from it and the destructor deletes it.
bool TestContext::createCamera(const TEST_PARAM &param, const TestContext *main) {
    // A platform named wrongly would otherwise fall back to the one the device test finds, without a word.
    if (const char *platform = SEAM_UnknownPlatform()) {
        QOR_LOG_ERROR(kTag, "NORVA_PLATFORM=\"%s\" names no platform\n", platform);
        noteFailure(false, "NORVA_PLATFORM=\"%s\": must be \"sim\" or \"hw\".", platform);
        return false;
    }
    const unsigned g = param.imager[iContext];
    // The input is shared only when both contexts name the same imager. A slave on another imager
    // opens its own sensor or generator.
    const bool shared = main != nullptr && main->pCamera != nullptr && g == main->gasket();
    bool dataGenerator;
    if (shared) {
        // The kind follows the main context's sensor name, not this context's own, because it must
        // match the sensor object being borrowed.
        dataGenerator = namesDataGenerator(main->pParam->sensorName[main->iContext]);
        ISPC::Sensor *sensor = main->getSensor();
        if (dataGenerator)
            pCamera = new ISPC::DGCamera(static_cast<unsigned>(iContext), sensor);
        else
            pCamera = new ISPC::Camera(static_cast<unsigned>(iContext), sensor);
    } else {
        const char *name = param.sensorName[iContext];
        dataGenerator = namesDataGenerator(name);
        if (dataGenerator) {
            const char *file = param.dgInputFile[g];
            pCamera = new ISPC::DGCamera(static_cast<unsigned>(iContext), file != nullptr ? file : "", g,
                                         param.gasketUsesIntDG[g]);
        } else {
            // An unknown name is not refused here. noteCameraFailure looks it up again to tell it
            // from a known sensor that cannot be set up.
            const int id = ISPC::Sensor::GetSensorId(name);
            pCamera =
                new ISPC::Camera(static_cast<unsigned>(iContext), id, static_cast<int>(param.sensorMode[iContext]),
                                 static_cast<int>(param.sensorFlip[iContext]));
        }
    }
    // A constructor returns no result, so the camera's state is the only sign that it failed.
    if (pCamera->state == ISPC::Camera::CAM_ERROR) {
        QOR_LOG_ERROR(kTag, "failed to create camera with %s%s for context %d\n", shared ? "shared " : "",
                      dataGenerator ? "data generator" : "sensor", iContext);
        noteCameraFailure(param, shared, dataGenerator);
        return false;
    }
    return true;
}

// Goes from the most general cause to the most particular: no driver, input not shareable,
// generator without a usable scene, unknown sensor, and last a sensor that refuses its mode. Each
// branch returns, so the first that applies gives the message.
void TestContext::noteCameraFailure(const TEST_PARAM &param, bool shared, bool dataGenerator) {
    // Major revision 0 means that no hardware info arrived from the driver; CameraFactory treats
    // it the same way.
    if (pCamera->hwInfo.rev_ui8Major == 0) {
        // The connection is opened on this thread by the camera just made.
        const char *why = CI_DriverInitFailure();
        if (why[0] != '\0')
            noteFailure(false, "The ISP driver cannot be reached: %s.", why);
        else
            noteFailure(false, "The ISP driver cannot be reached: the log says why.");
        return;
    }
    if (shared) {
        noteFailure(false, "Context %d cannot share the %s of the main context.", iContext,
                    dataGenerator ? "data generator" : "sensor");
        return;
    }
    const unsigned g = param.imager[iContext];
    if (dataGenerator) {
        const char *scene = param.dgInputFile[g];
        // An imager not assigned to the internal generator counts as having no scene, even if a
        // file name is set for it.
        if (!param.gasketUsesIntDG[g] || scene == nullptr || *scene == '\0') {
            noteFailure(true,
                        "The data generator has no scene on imager %u: name one with the keys \"-IntDG0_inputNRV\" and "
                        "\"-IntDG0_gasket %u\" of the parameter file.",
                        g, g);
            return;
        }
        // An unreadable file is reported first, as not found. After that the generator's own
        // explanation is preferred, and the general message is the last resort.
        const std::string error = unreadable(scene);
        const ISPC::Sensor *generator = pCamera->getSensor();
        if (!error.empty())
            noteFailure(true, "The data generator's scene \"%s\" cannot be read: %s.", scene, error.c_str());
        else if (generator != nullptr && !generator->getFailureCause().empty())
            noteFailure(false, "%s", generator->getFailureCause().c_str());
        else
            noteFailure(false, "The data generator cannot play the scene \"%s\": the log says why.", scene);
        return;
    }
    const char *name = param.sensorName[iContext] != nullptr ? param.sensorName[iContext] : "";
    // A negative id means the name is not in the registry, so the message lists the names that
    // are.
    if (ISPC::Sensor::GetSensorId(name) < 0) {
        noteFailure(true, "Unknown sensor \"%s\". The sensors are %s.", name, sensorNames().c_str());
        return;
    }
    const ISPC::Sensor *sensor = pCamera->getSensor();
    if (sensor != nullptr && !sensor->getFailureCause().empty())
        noteFailure(false, "%s", sensor->getFailureCause().c_str());
    else
        noteFailure(false, "The sensor cannot be set to mode %u with flip %u: the log says why.",
                    param.sensorMode[iContext], param.sensorFlip[iContext]);
}

// Applies the settings that only the internal data generator has: which generator, how many
// buffers, the blanking and the frame cap. Returns true when there is nothing to set, so false
// always means that the generator refused a setting.
bool TestContext::configureSensor(const TEST_PARAM &param) {
    const unsigned g = param.imager[iContext];
    if (!param.gasketUsesIntDG[g])
        return true;
    // The generator's extras exist only on a data-generator camera: a sensor driver's handle is another record.
    if (dynamic_cast<ISPC::DGCamera *>(pCamera) == nullptr) {
        QOR_LOG_WARNING(kTag, "gasket %d uses Int. Datagen but context %d drives a sensor: datagen not configured\n",
                        static_cast<int>(g), iContext);
        return true;
    }
    SENSOR_HANDLE h = pCamera->getSensor()->getHandle();
    if (IIFDG_ExtendedSetDatagen(h, static_cast<QOR_UINT8>(param.gasketIntDG[g])) != QOR_RES_OK) {
        QOR_LOG_ERROR(kTag, "failed to setup IIFDG datagen\n");
        return false;
    }
    if (IIFDG_ExtendedSetNbBuffers(h, param.nBuffers[iContext]) != QOR_RES_OK) {
        QOR_LOG_ERROR(kTag, "failed to setup IIFDG nBuffers\n");
        return false;
    }
    if (IIFDG_ExtendedSetBlanking(h, param.dgBlanking[g][0], param.dgBlanking[g][1]) != QOR_RES_OK) {
        QOR_LOG_ERROR(kTag, "failed to setup IIFDG blanking\n");
        return false;
    }
    // Zero means no limit was asked for, so the frame cap is left as it is.
    QOR_UINT32 cap = param.dgInputFrames[g];
    if (cap == 0)
        return true;
    // The cap may not exceed the frames in the source: asking for 100 when it has 40 sets 40 and
    // logs a warning, while asking for 10 keeps 10.
    const QOR_UINT32 available = IIFDG_ExtendedGetFrameCount(h);
    if (available < cap) {
        cap = available;
        QOR_LOG_WARNING(kTag, "forcing IntDG%d maximum loaded frame to %d as source image does not have more\n",
                        static_cast<int>(param.gasketIntDG[g]), static_cast<int>(cap));
    }
    if (IIFDG_ExtendedSetFrameCap(h, cap) != QOR_RES_OK) {
        QOR_LOG_ERROR(kTag, "failed to set frame cap\n");
        return false;
    }
    return true;
}

// Registers the modules first, then loads the merged parameters into the camera, then opens the
// save files. Programming the hardware is left to configureModules, which reads the output formats
// loaded here.
bool TestContext::configureCamera(const TEST_PARAM &param, ISPC::ParameterList &list) {
    // The camera's sensor, own or borrowed, gives the size to which the factory fits the imager
    // crop.
    if (ISPC::CameraFactory::populateCameraFromHWVersion(*pCamera, pCamera->getSensor(), 0) != QOR_RES_OK) {
        QOR_LOG_ERROR(kTag, "failed to setup modules from HW version!\n");
        noteFailure(false, "The ISP's hardware revision %u.%u has no set of modules.",
                    static_cast<unsigned>(pCamera->hwInfo.rev_ui8Major),
                    static_cast<unsigned>(pCamera->hwInfo.rev_ui8Minor));
        return false;
    }
    if (pCamera->loadParameters(list) != QOR_RES_OK) {
        QOR_LOG_ERROR(kTag, "loading pipeline setup parameters from file(s): %s\n", param.setupFiles[iContext]);
        noteFailure(false, "The camera refuses the parameters of the setup files \"%s\": the log names them.",
                    param.setupFiles[iContext]);
        return false;
    }
    // Unlike the neighbouring steps this one reports success as 0 and not as a boolean.
    if (configureSaves() != 0) {
        QOR_LOG_ERROR(kTag, "failed to configure Save fields\n");
        noteFailure(false, "The files that save captures cannot be opened: the log names them.");
        return false;
    }
    const unsigned g = param.imager[iContext];
    if (param.gasketUsesIntDG[g])
        QOR_LOG_INFO(kTag, "gasket %d uses Int. Datagen %u\n", static_cast<int>(g), param.gasketIntDG[g]);
    return true;
}

// Brings the output settings into line with the pipeline and the hardware, then programs the
// pipeline. Changes to the output module have to be made before program is called.
bool TestContext::configureModules() {
    ISPC::Pipeline *pipeline = pCamera != nullptr ? pCamera->getPipeline() : nullptr;
    ISPC::ModuleOUT *out = module<ISPC::ModuleOUT>();
    if (pipeline == nullptr || out == nullptr) {
        QOR_LOG_ERROR(kTag, "programming pipeline.\n");
        return false;
    }
    // Taken once as a copy, so the calls below all work from the same set of dimensions.
    const ISPC::Global_Setup g = pipeline->getGlobalSetup();
    if (out->dataExtractionType != PXL_NONE)
        (void)pCamera->setDisplayDimensions(g.ui32ImageWidth, g.ui32ImageHeight);
    if (out->displayType != PXL_NONE)
        (void)pCamera->setDisplayDimensions(g.ui32DispWidth, g.ui32DispHeight);
    if (out->encoderType != PXL_NONE)
        (void)pCamera->setEncoderDimensions(g.ui32EncWidth, g.ui32EncHeight);
    const CI_HWINFO &hw = pCamera->hwInfo;
    // An output that the hardware lacks is switched off with a warning instead of failing the
    // configuration, so one setup file can serve several revisions. The update request marks the
    // module as changed before programming.
    if (out->hdrExtractionType != PXL_NONE && (hw.eFunctionalities & CI_INFO_SUPPORTED_HDR_EXT) == 0) {
        out->hdrExtractionType = PXL_NONE;
        out->requestUpdate();
        QOR_LOG_WARNING(kTag, "current HW %d.%d does not support HDR extraction - output forced to NONE\n",
                        static_cast<int>(hw.rev_ui8Major), static_cast<int>(hw.rev_ui8Minor));
    }
    if (out->raw2DExtractionType != PXL_NONE && (hw.eFunctionalities & CI_INFO_SUPPORTED_RAW2D_EXT) == 0) {
        out->raw2DExtractionType = PXL_NONE;
        out->requestUpdate();
        QOR_LOG_WARNING(kTag, "current HW %d.%d does not support Raw2D extraction - output forced to NONE\n",
                        static_cast<int>(hw.rev_ui8Major), static_cast<int>(hw.rev_ui8Minor));
    }
    if (pCamera->program() != QOR_RES_OK) {
        QOR_LOG_ERROR(kTag, "programming pipeline.\n");
        return false;
    }
    return true;
}

// On failure it looks for the most telling cause: first the sensor's own, then a context already
// in use, then a general message that points to the log.
bool TestContext::startCapture() {
    // noteFailure keeps the first cause it gets, so one left from an earlier attempt would hide
    // the cause of this one.
    failureCause.clear();
    failureNotFound = false;
    if (pCamera == nullptr) {
        noteFailure(false, "Context %d has no camera.", iContext);
        return false;
    }
    if (pCamera->startCapture() == QOR_RES_OK)
        return true;
    QOR_LOG_ERROR(kTag, "failed to start capture for context %d\n", iContext);
    // Only an owned sensor is asked. A borrowed one is run by the main context, and a cause found
    // there need not concern this start.
    const ISPC::Sensor *sensor = pCamera->ownsSensor() ? pCamera->getSensor() : nullptr;
    CI_CONNECTION *connection = pCamera->getConnection();
    if (sensor != nullptr && !sensor->getFailureCause().empty()) {
        noteFailure(false, "%s", sensor->getFailureCause().c_str());
    } else if (connection != nullptr && CI_DriverGetLinestore(connection) == QOR_RES_OK &&
               connection->sLinestoreStatus.aActive[iContext]) {
        // This camera's own capture did not start: the active context is another element's.
        noteFailure(false, "Context %d is in use: another element captures on it.", iContext);
    } else {
        noteFailure(false, "Capture does not start on context %d: the log says why.", iContext);
    }
    return false;
}

// Returns true when there is nothing to stop, with no camera or one that is not capturing, so the
// destructor can call it in any state and a repeated call does no harm.
bool TestContext::stopCapture() {
    if (pCamera == nullptr || pCamera->state != ISPC::Camera::CAM_CAPTURING)
        return true;
    if (pCamera->stopCapture() != QOR_RES_OK) {
        QOR_LOG_ERROR(kTag, "Failed to stop camera.\n");
        return false;
    }
    return true;
}

// Walks over the addresses of the members, not their values, so that each pointer is set to null
// after its deletion. A second call then finds nothing to do.
void TestContext::close() {
    for (ISPC::Save **w : {&pDisplaySave, &pEncoderSave, &pHDRExtSave, &pRaw2DSave, &pStatsSave}) {
        if (*w != nullptr) {
            if ((*w)->isOpened())
                (*w)->close();
            delete *w;
            *w = nullptr;
        }
    }
}

// Null until a camera exists. On a slave that shares its input this is the main context's sensor.
ISPC::Sensor *TestContext::getSensor() const { return pCamera != nullptr ? pCamera->getSensor() : nullptr; }

// True from the set-up state onwards. A camera that is only registered or in error does not count,
// so a slave cannot attach to a main context whose configuration stopped early.
bool TestContext::isCameraConfigured() const {
    if (pCamera == nullptr)
        return false;
    const ISPC::Camera::State s = pCamera->state;
    return s == ISPC::Camera::CAM_SET_UP || s == ISPC::Camera::CAM_PROGRAMMED || s == ISPC::Camera::CAM_READY ||
           s == ISPC::Camera::CAM_CAPTURING;
}

// Looks only at the buffers in use; those waiting in the retired list do not count.
bool TestContext::isBuffersAllocated() const { return !buffers.empty(); }
