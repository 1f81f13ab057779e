#ifndef NORVA_GST_TESTCONTEXT_H
#define NORVA_GST_TESTCONTEXT_H

/*
 * The capture context: the engine under the source element that drives one hardware context of the ISP. It turns a
 * capture parameter set into a working camera (sensor or data generator) with the setup modules of its hardware
 * revision, merges the setup files, configures the outputs and allocates or imports their buffers, offers the
 * runtime settings the element applies before each frame, and saves a frame on request. No GStreamer in here.
 */

#include <list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ci/ci_capture.h"
#include "ispc/Camera.h"
#include "ispc/ControlModule.h"
#include "ispc/Parameter.h"
#include "ispc/Save.h"
#include "ispc/Sensor.h"
#include "ispc/Shot.h"
#include "norvacommon/pixel_transform.h"
#include "bufferformat.h"
#include "qor_types.h"
#include "testparam.h"

namespace ISPC {
struct FNumberStatus;
}

/** One frame buffer of a context. */
struct BufferInfo {
    int fd = -1;                  /**< dmabuf descriptor of an imported buffer; -1 for a driver buffer */
    QOR_HANDLE hDmabuf = nullptr; /**< dmabuf allocator handle of an imported buffer (owned) */
    QOR_UINT64 size = 0;          /**< bytes */
    CI_BUFFTYPE eType = CI_TYPE_NONE;
    void *pMapped = nullptr; /**< the buffer mapped read-write into the process, or null */
};

/** The longest text a context records of why it failed or what it left off (recorded while it is configured). */
constexpr size_t kCauseLimit = 1024;

/** The save type of an exact, case-sensitive name ("Bayer", ..., "Bytes"); false leaves type unchanged. */
bool SaveTypeFromString(const std::string &name, ISPC::Save::SaveType &type);
/** The name of a save type; null for any other value. */
const char *SaveTypeString(ISPC::Save::SaveType type);
/** Writes the buffer's lines without their padding: lineBytes (1 to the stride) per line. 0, or 1 on failure. */
int saveRawBuffer(const ISPC::Buffer &buffer, unsigned lineBytes, const std::string &filename);
/** Why a file a user named cannot be read ("No such file or directory", ...), or empty when it can. */
std::string unreadable(const char *path);

class TestContext {
public:
    const TEST_PARAM *pParam; /**< not owned; null until configure runs */
    int iContext;             /**< -1 until configure runs */
    ISPC::Camera *pCamera;    /**< owned */
    /** The main context's controls this (slave) context's pipeline joined; not owned. */
    std::set<ISPC::ControlModule *> sharedControls;
    /**
     * "OUT_DE_POINT" of the setup files (1 when they give none): the outputs are off until negotiation, and the
     * output module forgets the point of an extraction that is off.
     */
    int setupExtractionPoint = 1;
    std::map<unsigned, BufferInfo> buffers;
    /**
     * Buffers freed while a frame still held them (a frame the application keeps mapped): out of `buffers`, still
     * the camera's until that frame is back, then freed by freeRetiredBuffers.
     */
    std::map<unsigned, BufferInfo> retired;
    ISPC::Save *pDisplaySave;
    ISPC::Save *pEncoderSave;
    ISPC::Save *pHDRExtSave;
    ISPC::Save *pRaw2DSave;
    ISPC::Save *pStatsSave;

    TestContext();
    ~TestContext();
    TestContext(const TestContext &) = delete;
    TestContext &operator=(const TestContext &) = delete;

    /* Configuration */
    /** Configures a main context with every output off. */
    bool preconfigure(const TEST_PARAM &param, unsigned context);
    /** Configures a slave of main on the other context number with every output off. */
    bool preconfigureSlave(const TestContext &main);
    bool configure(const TEST_PARAM &param, unsigned context, const ISPC::ParameterList *extra,
                   const TestContext *main);
    bool configureSlave(const TestContext &main, const ISPC::ParameterList *extra);
    bool createCamera(const TEST_PARAM &param, const TestContext *main);
    bool configureSensor(const TEST_PARAM &param);
    bool configureCamera(const TEST_PARAM &param, ISPC::ParameterList &list);
    bool configureModules();
    /**
     * Starts the camera's capture. On failure the context's failure cause says why, replacing an earlier one: the
     * sensor in use by another capture, the hardware context in use by another element, or what the sensor reports.
     */
    bool startCapture();
    bool stopCapture();
    void close();
    ISPC::Sensor *getSensor() const;
    bool isCameraConfigured() const;
    bool isBuffersAllocated() const;
    /**
     * Why configuration failed, in words for the user: the first cause met, however deep (the parameter set, the
     * registry, the board, the sensor's driver, the data generator's scene, the setup files); empty while nothing
     * failed, or when the failing step gave no reason.
     */
    const std::string &getFailureCause() const { return failureCause; }
    /** Whether that cause is something named that is not there: a sensor, a file, a scene. */
    bool isFailureNotFound() const { return failureNotFound; }
    /** A calibrated temperature at which lens shading is off: its grid file did not load or does not cover the frame. */
    struct LensShadingGap {
        unsigned temperature;
        std::string file;
        /** Why, in words for the user naming the file. */
        std::string cause;
    };
    /** The temperatures at which lens shading is off, in ascending order; empty when every grid shades. */
    const std::vector<LensShadingGap> &getLensShadingGaps() const { return lensShadingGaps; }

    /* Output formats and buffers */
    bool getOutputFormats(std::list<BufferFormat> &formats) const;
    bool getSupportedOutputFormats(std::list<BufferFormat> &formats) const;
    bool getPotentialOutputFormats(std::list<BufferFormat> &formats) const;
    bool configureOutput(const BufferFormat &format, BufferFrameBounds *bounds);
    bool configureOutput(const ISPC::ParameterList &list);
    bool freeOutputBuffers();
    QOR_UINT32 calcBufferSize(const PIXELTYPE &type, CI_BUFFTYPE bufferType, bool tiled);
    int allocAndImportBuffer(const PIXELTYPE &type, CI_BUFFTYPE bufferType, bool tiled, QOR_UINT32 *id);
    /**
     * A buffer of `size` bytes for the output, allocated by the driver or from the dmabuf allocator and imported:
     * 0, or 1 after logging. A `replacement` (for a buffer taken out while the camera runs) that fails leaves the
     * camera in its state.
     */
    int createBuffer(CI_BUFFTYPE bufferType, QOR_UINT32 size, bool tiled, QOR_UINT32 *id, bool replacement = false);
    bool allocateBuffers(const std::set<CI_BUFFTYPE> &types);
    /** Notes why a capture buffer of `size` bytes for the output `bufferType` could not be had. */
    void noteBufferFailure(CI_BUFFTYPE bufferType, QOR_UINT32 size);
    /** Frees buffer `id`; one that a frame holds is retired instead (see `retired`). */
    bool freeBuffer(unsigned id);
    /** Frees the retired buffers whose frames are back; after a frame's release, before the next trigger. */
    void freeRetiredBuffers();
    /**
     * Takes imported buffer `id` out of the camera, also while it captures, and gives the camera a new buffer of the
     * same output and size in its place: the device never writes the taken one again. Its memory (descriptor,
     * allocator handle, mapping) goes to `taken`, to be freed with releaseBufferMemory. Only an available buffer
     * (no shot holds it) can be taken; false, with nothing changed (the camera captures on), otherwise or when no
     * new buffer can be made.
     */
    bool replaceBuffer(unsigned id, BufferInfo &taken);
    /** Unmaps and frees the dmabuf of a buffer no camera has any more; false when the allocator refuses. */
    static bool releaseBufferMemory(BufferInfo &info);
    bool freeBuffers(const std::set<CI_BUFFTYPE> &types);
    bool getBufferInfo(const int &id, BufferInfo &info) const;
    BufferFrameBounds getBounds() const;
    unsigned getMaxImageWidth() const;
    unsigned getMaxImageHeight() const;

    /* Control algorithms */
    void configureAlgorithms(const ISPC::ParameterList &list);
    void configureWhiteBalanceControlAlgorithm(const ISPC::ParameterList &list);

    /* Runtime settings on setup modules. Setters: false (and no effect) without camera, pipeline or module. */
    bool setBrightness(double value);
    double getBrightness() const;
    bool setContrast(double value);
    double getContrast() const;
    bool setSaturation(double value);
    double getSaturation() const;
    bool enableBlackWhiteMode(bool enable);
    bool setSharpness(double value);
    double getSharpness() const;
    /** Runs or stops the tone-mapping control. */
    bool enableWDRAuto(bool enable);
    /** The tone mapper's local weight, or full local strength of the tone-mapping control while it runs. */
    bool setWDRLevel(double level);
    double getWDRLevel() const;
    /** Denoiser strength = level × 6; the update is always requested. */
    bool setDenoiserLevel(double level);
    double getDenoiserLevel() const;
    bool enableGMA(bool enable);
    /** Histogram window of at least 70 × 56 pixels about the given one, inside the image. */
    bool setHistStatROI(unsigned x, unsigned y, unsigned width, unsigned height);
    /** Focus window (x, y) to (x + width - 1, y + height - 1), inside the image. */
    bool setFosROI(unsigned x, unsigned y, unsigned width, unsigned height);
    /** The driver's system time; all bits set without camera or when the driver fails. */
    QOR_UINT64 getSystemTime() const;

    /* Runtime settings on the control loops. Setters: false (and no effect) without camera or control. */
    /** The white-balance correction mode (0 to 5); any other value is the average-colour correction. */
    bool setWhiteBalanceCorrectionType(unsigned mode);
    unsigned getWhiteBalanceCorrectionType() const;
    /** Gains of the manual white balance. */
    bool setRedBalance(double value);
    double getRedBalance() const;
    bool setBlueBalance(double value);
    double getBlueBalance() const;
    double getMeasuredTemperature() const;
    /** The exposure control runs, and corrects the exposure only when enabled. */
    bool enableAutoExposure(bool enable);
    /** Sets the exposure target unless it already is the target. */
    bool setAeTargetBrightness(double value);
    double getAeTargetBrightness() const;
    double getAeCurrentBrightness() const;
    bool setMinAeGain(double gain);
    bool setMaxAeGain(double gain);
    bool setTargetAeGain(double gain);
    bool setMinAeExposure(unsigned microseconds);
    bool setMaxAeExposure(unsigned microseconds);
    bool setTargetExposureTime(unsigned microseconds);
    /** The sensor's exposure and gain brought within the exposure control's limits when outside them. */
    bool holdAeWithinLimits();
    bool enableFlickerRejection(bool enable, double frequency);
    double getFlickerRejectionFrequency() const;
    bool enableAutoFlickerRejection(bool enable);
    /** Backlight compensation of the exposure control. */
    bool enableBlcAuto(bool enable);
    bool setBlcLevel(double level);
    double getBlcLevel() const;
    double getAeApertureFactor() const;
    void updateFNumber(const ISPC::FNumberStatus &status);
    void setWavelength(double wavelength);
    double getAfSharpness() const;

    /* Saving */
    bool saveImage(const ISPC::Shot &shot, const std::string &filename, ISPC::Save::SaveType type);
    int configureSaves();
    void handleShot(const ISPC::Shot &shot, const ISPC::Camera &camera);
    void saveRaw(const ISPC::Shot &shot);

private:
    std::string failureCause;
    bool failureNotFound = false;
    std::vector<LensShadingGap> lensShadingGaps;

    /** Records the cause of the failure unless one is recorded already (the first cause is the one reported). */
    void noteFailure(bool notFound, const char *format, ...) __attribute__((format(printf, 3, 4)));
    /** The cause of a camera that could not be created, from what the sensor or the data generator reports. */
    void noteCameraFailure(const TEST_PARAM &param, bool shared, bool dataGenerator);

    template <class M> M *module() const;
    /** The registered control of that class, or null. */
    template <class C> C *control() const;
    unsigned gasket() const;
};

template <class M> M *TestContext::module() const {
    if (pCamera == nullptr || pCamera->getPipeline() == nullptr)
        return nullptr;
    return static_cast<M *>(pCamera->getPipeline()->getModule(M::id));
}

template <class C> C *TestContext::control() const {
    if (pCamera == nullptr)
        return nullptr;
    return dynamic_cast<C *>(pCamera->getControlModule(C::id));
}

#endif /* NORVA_GST_TESTCONTEXT_H */
