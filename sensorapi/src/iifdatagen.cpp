// "DOR Idazida": the pseudo-sensor that plays an NRV file into the ISP through an internal data generator.
#include "sensors/iifdatagen.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "failure_cause.h"
#include "norvacommon/userlog.h"
#include "sensors/sensor_drivers.h"
#include "sys/sys_seam.h"

#include "sim_image_mosaic.h"

namespace {

// Presents a recorded image file as a camera sensor by filling a table of driver operations that
// the sensor API dispatches to. A caller creates the sensor, gives it a connection and a source
// file, and then enables it, which builds, configures and starts a data generator. Each insertion
// then loads one frame of the file, packs it into the generator's format, copies it into a free
// device buffer and triggers it. The sensor structure holds the state shared by these steps: the
// open file, the next frame number, the frame already loaded, its packed form, the blanking and
// the frame rate.
constexpr const char *kTag = IIFDG_LOG_TAG;

/** The generator's only gain: the frames are the file's, with no gain applied. */
constexpr double kOnlyGain = 1.0;

/** The gain that setting `flGain` applies: the only gain, or none when another is asked (the setter refuses it). */
bool appliedGainOf(double flGain, double *applied) {
    *applied = kOnlyGain;
    // The comparison is exact: 1.0 is accepted, while 1.01 or a value that is not a number is
    // refused. The output is filled in both cases, which IIFDG_GetAppliedGain relies on.
    return flGain == kOnlyGain;
}

// This cast undoes what IIFDG_Create hands out, the address of `sFuncs`, so that member has to
// stay at the very start of the structure.
IIF_DGCAM_SENSOR *sensorOf(SENSOR_HANDLE h) { return reinterpret_cast<IIF_DGCAM_SENSOR *>(h); }

/** Parallel depth used for a file of the given depth: 10 up to 10 bits, 12 for 11 and 12, else 0. */
QOR_UINT8 parallelDepthOf(QOR_UINT8 fileDepth) {
    if (fileDepth <= 10)
        return 10;
    if (fileDepth <= 12)
        return 12;
    // Zero is the refusal value: IIFDG_Enable turns it into QOR_RES_NOT_SUPPORTED, as for a 14-bit
    // file.
    return 0;
}

/** Blanking beyond the 16-bit field saturates rather than wrapping to a small value. */
QOR_UINT16 saturate16(QOR_UINT32 v) {
    // For example 70000 becomes 65535, where a plain cast would leave 4464.
    return v > 0xFFFFu ? static_cast<QOR_UINT16>(0xFFFFu) : static_cast<QOR_UINT16>(v);
}

/**
 * The longest exposure, microseconds, of a generator run at `rate`: one frame of it, or of the device's own rate when
 * the device makes the frames faster on its own clock (paced), as its frames then last that long.
 */
QOR_UINT32 longestExposure(double rate) {
    // A paced rate at or below `rate`, zero included, changes nothing. At 30 frames a second the
    // result is 33333; with a paced rate of 60 it is 16666. The division needs `rate` above zero,
    // which the callers ensure through IIFDG_GetMode's fallback or the check in
    // IIFDG_ExtendedSetFrameRate.
    const double paced = SEAM_PacedFrameRate();
    return static_cast<QOR_UINT32>(1000000.0 / (paced > rate ? paced : rate));
}

/** The generator's rate, given to a device whose generator has no clock the stack sets: its frames come at it. */
void tellRate(const IIF_DGCAM_SENSOR *s) {
    // A stored rate of zero means that none was set, so the default is told instead. IIFDG_GetMode
    // makes the same choice and the two have to agree.
    SEAM_DatagenFrameRate(s->ui8Gasket, s->flFrameRate > 0.0 ? s->flFrameRate : IIFDG_FRAME_RATE);
}

// Asks IIFDG_GetState rather than keeping a flag, so the answer follows the generator itself. It
// is true only with both a generator and a file name present, so code that stops the sensor must
// do so before it drops either one.
bool isRunning(SENSOR_HANDLE h) {
    SENSOR_STATUS status{};
    IIFDG_GetState(h, &status);
    return status.eState == SENSOR_STATE_RUNNING;
}

/** Forgets the frame held in the reader's buffer and its packed form. */
void forgetHeldFrame(IIF_DGCAM_SENSOR *s) {
    // Frame numbers start at 0, so -1 stands for "nothing loaded". The packed form is made from
    // the loaded frame and must be dropped together with it.
    s->i32LoadedFrame = -1;
    s->bPackedValid = QOR_FALSE;
}

// Can be called repeatedly or before anything was packed, since freeing a null pointer does
// nothing. The null pointer left behind makes the next IIFDG_Insert allocate again.
void freePacked(IIF_DGCAM_SENSOR *s) {
    std::free(s->pPacked);
    s->pPacked = nullptr;
    s->ui32PackedSize = 0;
    s->bPackedValid = QOR_FALSE;
}

void destroyDatagen(IIF_DGCAM_SENSOR *s) {
    if (s->pDatagen) {
        // Uses the gasket recorded in the generator, not the sensor's: after a refused enable the
        // sensor's gasket may have been changed while the old generator still exists. It has to be
        // read before the generator is destroyed.
        SEAM_DatagenFrameRate(s->pDatagen->ui8Gasket, 0.0); // the device's clock of it goes with it
        CI_DatagenDestroy(s->pDatagen);
    }
    s->pDatagen = nullptr;
}

} // namespace

/* The checks log with the operation's own name, so they are macros expanded inside it. */
#define IIFDG_CHECK_HANDLE(h)                                                                                          \
    do {                                                                                                               \
        if (!(h)) {                                                                                                    \
            QOR_LOG_ERROR(kTag, "NULL handle given\n");                                                                \
            return QOR_RES_NOT_INITIALISED;                                                                            \
        }                                                                                                              \
    } while (0)

// `p` may be a whole condition such as `pflMin && pflMax`; the parentheses make the negation cover
// all of it.
#define IIFDG_CHECK_POINTER(p, message)                                                                                \
    do {                                                                                                               \
        if (!(p)) {                                                                                                    \
            QOR_LOG_ERROR(kTag, message);                                                                              \
            return QOR_RES_INVALID_PARAM;                                                                              \
        }                                                                                                              \
    } while (0)

// The message needs exactly one %d, which receives the number of the running state. Used by the
// settings that IIFDG_Enable copies into the generator or that have to stay the same until it is
// taken down.
#define IIFDG_REFUSE_WHILE_RUNNING(h, message)                                                                         \
    do {                                                                                                               \
        if (isRunning(h)) {                                                                                            \
            QOR_LOG_ERROR(kTag, message, static_cast<int>(SENSOR_STATE_RUNNING));                                      \
            return QOR_RES_WRONG_STATE;                                                                                \
        }                                                                                                              \
    } while (0)

extern "C" {

QOR_RESULT IIFDG_Create(SENSOR_HANDLE *phHandle) {
    if (!phHandle) {
        QOR_LOG_ERROR(kTag, "phHandle is NULL\n");
        return QOR_RES_INVALID_PARAM;
    }
    *phHandle = nullptr;
    // The zeroed memory supplies most defaults: no file, no connection, no blanking, still mode,
    // gasket and generator 0, a frame rate of 0 for "use the default" and an exposure of 0 for
    // "not chosen yet".
    IIF_DGCAM_SENSOR *s = static_cast<IIF_DGCAM_SENSOR *>(std::calloc(1, sizeof(IIF_DGCAM_SENSOR)));
    if (!s) {
        QOR_LOG_ERROR(kTag, "Failed to allocate internal structure (%zd bytes)\n", sizeof(IIF_DGCAM_SENSOR));
        return QOR_RES_NO_MEMORY;
    }
    // Slots not listed here stay null, and the dispatchers act on that: focus, flash and extra
    // parameters are answered as not supported. SetConnection is empty too, so
    // Sensor_SetPhyConnection returns success without storing anything, and the connection has to
    // come through IIFDG_ExtendedSetConnection.
    SENSOR_FUNCS &f = s->sFuncs;
    f.GetMode = IIFDG_GetMode;
    f.GetState = IIFDG_GetState;
    f.SetMode = IIFDG_SetMode;
    f.Enable = IIFDG_Enable;
    f.Disable = IIFDG_Disable;
    f.Destroy = IIFDG_Destroy;
    f.GetInfo = IIFDG_GetInfo;
    f.GetGainRange = IIFDG_GetGainRange;
    f.GetCurrentGain = IIFDG_GetCurrentGain;
    f.GetExposureRange = IIFDG_GetExposureRange;
    f.GetExposure = IIFDG_GetExposure;
    f.SetExposureGain = IIFDG_SetExposureGain;
    f.GetAppliedGain = IIFDG_GetAppliedGain;
    f.Insert = IIFDG_Insert;
    f.WaitProcessed = IIFDG_WaitProcessed;
    SimImageIn_init(&s->sImage);
    s->ui32BuffersCount = 1;
    // Needed after the zeroed allocation: a loaded-frame number of 0 would claim that frame 0 is
    // already in the reader's buffer, and the first insertion would skip reading it.
    forgetHeldFrame(s);
    *phHandle = &s->sFuncs;
    return QOR_RES_OK;
}

// Describes the single mode, which is derived from the loaded file together with the blanking and
// rate settings. The exposure range and Sensor_GetInfo depend on it, so they fail as well until a
// source file has been set.
QOR_RESULT IIFDG_GetMode(SENSOR_HANDLE hHandle, QOR_UINT16 nIndex, SENSOR_MODE *psModes) {
    IIFDG_CHECK_HANDLE(hHandle);
    IIFDG_CHECK_POINTER(psModes, "NULL psModes given\n");
    IIF_DGCAM_SENSOR *s = sensorOf(hHandle);
    if (nIndex != 0) {
        QOR_LOG_ERROR(kTag, "only supports mode 0\n");
        return QOR_RES_INVALID_MODE;
    }
    if (!s->pszFilename) {
        QOR_LOG_ERROR(kTag, "must specify the source NRV file before getMode\n");
        return QOR_RES_UNAVAILABLE;
    }
    // This is the depth of the file, not the parallel depth the generator runs at: an 8-bit file
    // reports 8 here although IIFDG_Enable configures 10.
    psModes->ui8BitDepth = s->sImage.info.ui8BitDepth;
    psModes->ui16Width = static_cast<QOR_UINT16>(s->sImage.info.ui32Width & 0xFFFF);
    psModes->ui16Height = static_cast<QOR_UINT16>(s->sImage.info.ui32Height & 0xFFFF);
    psModes->ui16HorizontalTotal = static_cast<QOR_UINT16>(psModes->ui16Width + s->ui16HBlanking);
    psModes->ui16VerticalTotal = static_cast<QOR_UINT16>(psModes->ui16Height + s->ui16VBlanking);
    const double rate = s->flFrameRate > 0.0 ? s->flFrameRate : IIFDG_FRAME_RATE;
    psModes->flFrameRate = rate;
    // Worked example: a 1920x1080 file with blanking 280 and 45 has totals of 2200 and 1125, which
    // at 30 frames a second gives 74,250,000 pixels a second. The first factor is made a double so
    // that the product of two 16-bit totals cannot overflow an int.
    psModes->flPixelRate = static_cast<double>(psModes->ui16HorizontalTotal) * psModes->ui16VerticalTotal * rate;
    psModes->ui8SupportFlipping = SENSOR_FLIP_NONE;
    psModes->ui8MipiLanes = 0;
    // Both limits stay zero here; the usable range is computed by IIFDG_GetExposureRange from the
    // rate of this mode.
    psModes->ui32ExposureMin = 0;
    psModes->ui32ExposureMax = 0;
    return QOR_RES_OK;
}

QOR_RESULT IIFDG_GetState(SENSOR_HANDLE hHandle, SENSOR_STATUS *psStatus) {
    IIFDG_CHECK_HANDLE(hHandle);
    IIFDG_CHECK_POINTER(psStatus, "NULL psStatus given\n");
    IIF_DGCAM_SENSOR *s = sensorOf(hHandle);
    psStatus->ui16CurrentMode = 0;
    psStatus->eState = SENSOR_STATE_UNINITIALISED;
    // Without a generator the sensor counts as uninitialised, which is also its state after a
    // successful IIFDG_Disable. Idle therefore means a generator that exists but is not started,
    // as when IIFDG_Enable refuses the file's depth or format.
    if (s->pDatagen && s->pszFilename) {
        psStatus->eState = CI_DatagenIsStarted(s->pDatagen) ? SENSOR_STATE_RUNNING : SENSOR_STATE_IDLE;
    }
    return QOR_RES_OK;
}

// Only validates: there is a single mode and nothing is stored, so it can be called before a file
// is chosen and calling it is not a condition for IIFDG_Enable.
QOR_RESULT IIFDG_SetMode(SENSOR_HANDLE hHandle, QOR_UINT16 nMode, QOR_UINT8 ui8Flipping) {
    IIFDG_CHECK_HANDLE(hHandle);
    if (nMode != 0) {
        QOR_LOG_ERROR(kTag, "supports only mode 0!\n");
        return QOR_RES_INVALID_MODE;
    }
    if (ui8Flipping != 0) {
        QOR_LOG_ERROR(kTag, "cannot enable flipping!\n");
        return QOR_RES_NOT_SUPPORTED;
    }
    return QOR_RES_OK;
}

QOR_RESULT IIFDG_GetInfo(SENSOR_HANDLE hHandle, SENSOR_INFO *psInfo) {
    IIFDG_CHECK_HANDLE(hHandle);
    IIFDG_CHECK_POINTER(psInfo, "NULL psInfo given\n");
    IIF_DGCAM_SENSOR *s = sensorOf(hHandle);
    std::snprintf(psInfo->pszSensorName, sizeof(psInfo->pszSensorName), "%s", IIFDG_SENSOR_NAME);
    psInfo->fNumber = 0.0;
    psInfo->fPixelSize = 1.0;
    psInfo->ui16FocalLength = 0;
    psInfo->ui32WellDepth = 0;
    psInfo->flReadNoise = 0.0;
    psInfo->ui8Imager = s->ui8Gasket;
    psInfo->bBackFacing = QOR_TRUE;
    // The version reported is the hardware revision read from the connection. A missing connection
    // only costs the version text and does not fail the call.
    if (s->pConnection) {
        const CI_HWINFO &hw = s->pConnection->sHWInfo;
        std::snprintf(psInfo->pszSensorVersion, sizeof(psInfo->pszSensorVersion), "%d.%d.%d", hw.rev_ui8Major,
                      hw.rev_ui8Minor, hw.rev_ui8Maint);
    } else {
        QOR_LOG_WARNING(kTag, "need the connection to have been set to get version\n");
        std::snprintf(psInfo->pszSensorVersion, sizeof(psInfo->pszSensorVersion), "%s", "not-verified");
    }
    // Without a file the driver still succeeds, with MOSAIC_RGGB in place of a known pattern.
    // Through Sensor_GetInfo the whole query fails all the same, because the mode requested next
    // needs the file.
    if (!s->pszFilename) {
        QOR_LOG_WARNING(kTag, "need a filename to have been selected before getting all dg sensor information!\n");
        psInfo->eBayerOriginal = MOSAIC_RGGB;
        return QOR_RES_OK;
    }
    const MOSAICType mosaic = SimImageMosaicOf(s->sImage.info.eColourModel);
    if (mosaic == MOSAIC_NONE) {
        QOR_LOG_ERROR(kTag, "un-expected image format!\n");
        return QOR_RES_NOT_SUPPORTED;
    }
    // The sensor never flips, so the pattern in use is the same as the original one.
    psInfo->eBayerOriginal = mosaic;
    psInfo->eBayerEnabled = mosaic;
    return QOR_RES_OK;
}

// Equal limits make the dispatcher's clamping bring every gain to 1.0, so a request through
// Sensor_SetExposureGain does not meet the gain refusal in IIFDG_SetExposureGain.
QOR_RESULT IIFDG_GetGainRange(SENSOR_HANDLE hHandle, double *pflMin, double *pflMax, QOR_UINT8 *puiContexts) {
    IIFDG_CHECK_HANDLE(hHandle);
    IIFDG_CHECK_POINTER(pflMin && pflMax && puiContexts, "NULL pointer given\n");
    *pflMin = kOnlyGain;
    *pflMax = kOnlyGain;
    *puiContexts = 0;
    return QOR_RES_OK;
}

QOR_RESULT IIFDG_GetCurrentGain(SENSOR_HANDLE hHandle, double *pflCurrent, QOR_UINT8 /*ui8Context*/) {
    IIFDG_CHECK_HANDLE(hHandle);
    IIFDG_CHECK_POINTER(pflCurrent, "NULL pointer given\n");
    *pflCurrent = kOnlyGain;
    return QOR_RES_OK;
}

QOR_RESULT IIFDG_GetExposureRange(SENSOR_HANDLE hHandle, QOR_UINT32 *pui32Min, QOR_UINT32 *pui32Max,
                                  QOR_UINT8 *pui8Contexts) {
    IIFDG_CHECK_HANDLE(hHandle);
    IIFDG_CHECK_POINTER(pui32Min && pui32Max && pui8Contexts, "NULL pointer given\n");
    SENSOR_MODE mode{};
    // The range depends on the frame rate, so it is derived from the mode, and a missing file is
    // reported with that call's own code. At 30 frames a second without faster pacing the longest
    // is 33333 and the least, a thousandth of it, is 33.
    const QOR_RESULT ret = IIFDG_GetMode(hHandle, 0, &mode);
    if (ret != QOR_RES_OK) {
        QOR_LOG_ERROR(kTag, "could not get sensor mode\n");
        return ret;
    }
    *pui32Max = longestExposure(mode.flFrameRate);
    *pui32Min = *pui32Max / 1000;
    *pui8Contexts = 0;
    return QOR_RES_OK;
}

QOR_RESULT IIFDG_GetExposure(SENSOR_HANDLE hHandle, QOR_UINT32 *pui32Exposure, QOR_UINT8 ui8Context) {
    IIFDG_CHECK_HANDLE(hHandle);
    IIFDG_CHECK_POINTER(pui32Exposure, "NULL pointer given\n");
    IIF_DGCAM_SENSOR *s = sensorOf(hHandle);
    if (ui8Context != 0) {
        QOR_LOG_ERROR(kTag, "supports only sensor context 0\n");
        return QOR_RES_NOT_SUPPORTED;
    }
    QOR_UINT32 minimum = 0, maximum = 0;
    QOR_UINT8 contexts = 0;
    const QOR_RESULT ret = IIFDG_GetExposureRange(hHandle, &minimum, &maximum, &contexts);
    if (ret != QOR_RES_OK) {
        QOR_LOG_ERROR(kTag, "could not get exposure ranges\n");
        return ret;
    }
    // Zero means that no exposure was chosen yet. The first query settles on the reference value
    // and stores it, so later queries return the same number until it is set or the frame rate
    // moves the range.
    if (s->ui32CurrentExposure == 0) {
        const QOR_UINT32 reference = static_cast<QOR_UINT32>(IIFDG_ReferenceExposure());
        // The reference is worked out for the default rate while the range follows the current
        // one, so it may fall outside and has to be held within the limits.
        s->ui32CurrentExposure = reference < minimum ? minimum : (reference > maximum ? maximum : reference);
    }
    *pui32Exposure = s->ui32CurrentExposure;
    return QOR_RES_OK;
}

QOR_RESULT IIFDG_SetExposureGain(SENSOR_HANDLE hHandle, QOR_UINT32 ui32Exposure, double flGain,
                                 QOR_UINT8 /*ui8Context*/) {
    IIFDG_CHECK_HANDLE(hHandle);
    IIF_DGCAM_SENSOR *s = sensorOf(hHandle);
    double applied = 0;
    if (!appliedGainOf(flGain, &applied)) {
        QOR_LOG_ERROR(kTag, "cannot change gain\n");
        return QOR_RES_NOT_SUPPORTED;
    }
    QOR_UINT32 minimum = 0, maximum = 0;
    QOR_UINT8 contexts = 0;
    const QOR_RESULT ret = IIFDG_GetExposureRange(hHandle, &minimum, &maximum, &contexts);
    if (ret != QOR_RES_OK) {
        QOR_LOG_ERROR(kTag, "could not get exposure ranges\n");
        return ret;
    }
    // The driver refuses values outside the range instead of adjusting them; callers that go
    // through Sensor_SetExposureGain have had theirs clamped already.
    if (ui32Exposure < minimum || ui32Exposure > maximum) {
        QOR_LOG_ERROR(kTag, "given exposure %d is illegal (mode=%d min=%d max=%d)\n", static_cast<int>(ui32Exposure),
                      static_cast<int>(s->ui8Mode), static_cast<int>(minimum), static_cast<int>(maximum));
        return QOR_RES_INVALID_PARAM;
    }
    // The value is only remembered and reported back. Nothing is sent to the generator, and the
    // pixels stay those of the file.
    s->ui32CurrentExposure = ui32Exposure;
    return QOR_RES_OK;
}

// Builds a new generator from the current settings, allocates its buffers and starts it. The
// gasket, generator index, preload option and buffer count are read here, so a change to them
// takes effect at the next enable.
QOR_RESULT IIFDG_Enable(SENSOR_HANDLE hHandle) {
    IIFDG_CHECK_HANDLE(hHandle);
    IIF_DGCAM_SENSOR *s = sensorOf(hHandle);
    if (!s->pszFilename || !s->pConnection) {
        QOR_LOG_ERROR(kTag, "selecting a connection and an input file is needed before enabling the sensor!\n");
        return QOR_RES_NOT_INITIALISED;
    }
    // Playback restarts at frame 0 with every enable. The frame in the reader's buffer is kept, so
    // if that is frame 0 it is not read from the file again.
    s->ui32FrameNoToLoad = 0;
    // A generator left over from an earlier refused enable is removed first; otherwise its pointer
    // would be overwritten by the create call.
    destroyDatagen(s);
    QOR_RESULT ret = CI_DatagenCreate(&s->pDatagen, s->pConnection);
    if (ret != QOR_RES_OK) {
        QOR_LOG_ERROR(kTag, "failed to create datagen object! Can HW support it?\n");
        s->pDatagen = nullptr;
        return ret;
    }
    CI_DATAGEN *dg = s->pDatagen;
    dg->ui8Gasket = s->ui8Gasket;
    dg->ui8IIFDGIndex = s->ui8IIFDG;
    dg->eFormat = CI_DGFMT_PARALLEL;
    dg->bPreload = s->bPreload;
    const SimImageInfo &info = s->sImage.info;
    const QOR_UINT8 depth = parallelDepthOf(info.ui8BitDepth);
    // This refusal and the mosaic one below return with the generator created but not started.
    // IIFDG_GetState then reports idle, and the next enable or IIFDG_Destroy removes the
    // generator.
    if (depth == 0) {
        QOR_LOG_ERROR(kTag, "input bit depth %d isn't supported (PARALLEL max is 12b)\n", info.ui8BitDepth);
        return QOR_RES_NOT_SUPPORTED;
    }
    dg->ui8FormatBitdepth = depth;
    dg->eBayerMosaic = SimImageMosaicOf(info.eColourModel);
    if (dg->eBayerMosaic == MOSAIC_NONE) {
        QOR_LOG_ERROR(kTag, "un-expected input format!\n");
        return QOR_RES_NOT_SUPPORTED;
    }

    /* The converter changes with the configuration: what was packed before is not reused. */
    s->bPackedValid = QOR_FALSE;
    // The loop body runs once; `break` serves as a jump to the shared cleanup, which destroys the
    // generator and returns the code held in `ret`. Set `ret` before adding another `break`.
    do {
        ret = CI_ConverterConfigure(&s->sConverter, CI_DGFMT_PARALLEL, depth);
        if (ret != QOR_RES_OK) {
            QOR_LOG_ERROR(kTag, "failed to configure image converter from loaded image format!\n");
            break;
        }
        // The size is that of the packed frame for the configured format, so the converter has to
        // be configured first. Zero is its failure value.
        const QOR_UINT32 frameSize = CI_ConverterFrameSize(&s->sConverter, info.ui32Width, info.ui32Height);
        if (frameSize == 0) {
            QOR_LOG_ERROR(kTag, "failed to get frame size from image's sizes\n");
            ret = QOR_RES_FAILED;
            break;
        }
        // The condition on `ret` ends the loop at the first failed allocation, and the check after
        // it leads to the cleanup.
        for (QOR_UINT32 i = 0; i < s->ui32BuffersCount && ret == QOR_RES_OK; ++i) {
            ret = CI_DatagenAllocateFrame(dg, frameSize, nullptr);
            if (ret != QOR_RES_OK) {
                QOR_LOG_ERROR(kTag, "failed to allocate frame %d/%d\n", static_cast<int>(i + 1),
                              static_cast<int>(s->ui32BuffersCount));
            }
        }
        if (ret != QOR_RES_OK)
            break;
        ret = CI_DatagenStart(dg);
        if (ret != QOR_RES_OK) {
            QOR_LOG_ERROR(kTag, "failed to start datagen!\n");
            SensorNoteRefusedStart("the data generator");
            break;
        }
        // Told only once the generator runs. It also has to follow the destroyDatagen call at the
        // top, which sets the rate of the old generator's gasket to 0.
        tellRate(s);
        return QOR_RES_OK;
    } while (false);
    destroyDatagen(s);
    return ret;
}

QOR_RESULT IIFDG_GetAppliedGain(SENSOR_HANDLE hHandle, QOR_UINT32 /*ui32Exposure*/, double flGain, double *pflApplied,
                                QOR_UINT8 /*ui8Context*/) {
    IIFDG_CHECK_HANDLE(hHandle);
    IIFDG_CHECK_POINTER(pflApplied, "NULL pointer given\n");
    double applied = 0;
    // The refusal is ignored on purpose: the question is which gain would be in force, so asking
    // about 4.0 succeeds and answers 1.0.
    appliedGainOf(flGain, &applied);
    *pflApplied = applied;
    return QOR_RES_OK;
}

// Sends one frame. A still image, or a video of a single frame, is loaded and packed once and then
// only copied into each new device buffer.
QOR_RESULT IIFDG_Insert(SENSOR_HANDLE hHandle) {
    IIFDG_CHECK_HANDLE(hHandle);
    IIF_DGCAM_SENSOR *s = sensorOf(hHandle);
    if (!isRunning(hHandle)) {
        QOR_LOG_ERROR(kTag, "cannot insert before enabling the sensor!\n");
        return QOR_RES_NOT_INITIALISED;
    }
    // From here on the frame is held by this call and must end up either inserted or released; the
    // failure paths below all reach the release. Having no free buffer is reported as
    // QOR_RES_IN_PROGRESS.
    CI_DG_FRAME *frame = CI_DatagenGetAvailableFrame(s->pDatagen);
    if (!frame) {
        QOR_LOG_ERROR(kTag, "failed to acquire an available frame\n");
        return QOR_RES_IN_PROGRESS;
    }
    QOR_RESULT ret = QOR_RES_OK;
    do {
        /* One packing buffer for every frame; it only changes if the generator's buffers do. */
        if (!s->pPacked || s->ui32PackedSize != frame->ui32AllocSize) {
            freePacked(s);
            // Asking malloc for 0 bytes may return null, which would look like a lack of memory,
            // so at least one byte is requested.
            s->pPacked = static_cast<QOR_UINT8 *>(std::malloc(frame->ui32AllocSize ? frame->ui32AllocSize : 1));
            if (!s->pPacked) {
                QOR_LOG_ERROR(kTag, "failed to allocate temporary memory\n");
                ret = QOR_RES_NO_MEMORY;
                break;
            }
            s->ui32PackedSize = frame->ui32AllocSize;
        }
        const QOR_UINT32 frameNo = s->ui32FrameNoToLoad;
        /* A frame already in the reader's buffer is not read from the file again. */
        if (s->i32LoadedFrame < 0 || static_cast<QOR_UINT32>(s->i32LoadedFrame) != frameNo) {
            // Forgotten before the read, so that a failed load leaves nothing marked as held and
            // the next call reads again.
            forgetHeldFrame(s);
            // The reader takes a signed 32-bit number, so anything above 0x7FFFFFFF is refused
            // before the cast could make it negative.
            ret = frameNo > 0x7FFFFFFFu ? QOR_RES_INVALID_PARAM
                                        : SimImageIn_convertFrame(&s->sImage, static_cast<QOR_INT32>(frameNo));
            if (ret != QOR_RES_OK) {
                QOR_LOG_ERROR(kTag, "failed to load frame %d from '%s'\n", static_cast<int>(frameNo), s->pszFilename);
                break;
            }
            s->i32LoadedFrame = static_cast<QOR_INT32>(frameNo);
        }
        /* Nor packed again when the packing buffer already holds it. */
        if (!s->bPackedValid) {
            // The converter works on a copy of the descriptor whose data pointer leads to the heap
            // buffer, so its writes do not go to the device mapping.
            CI_DG_FRAME packed = *frame;
            packed.data = s->pPacked;
            ret = CI_ConverterConvertFrame(&s->sConverter, &s->sImage, &packed);
            if (ret != QOR_RES_OK) {
                QOR_LOG_ERROR(kTag, "failed to convert frame!\n");
                break;
            }
            s->sPackedFrame = packed;
            s->bPackedValid = QOR_TRUE;
        }
        // The packed descriptor supplies what the converter filled in, while the data pointer,
        // size and ID must be those of the buffer acquired now; the saved ones belong to an
        // earlier buffer or to the heap. Blanking is read afresh, so a change reaches the next
        // frame even when the pixels are reused.
        CI_DG_FRAME out = s->sPackedFrame;
        out.data = frame->data;
        out.ui32AllocSize = frame->ui32AllocSize;
        out.ui32FrameID = frame->ui32FrameID;
        out.ui32HorizontalBlanking = s->ui16HBlanking;
        out.ui32VerticalBlanking = s->ui16VBlanking;
        /* The mapping is written once, sequentially, in one copy of the whole buffer. */
        std::memcpy(frame->data, s->pPacked, frame->ui32AllocSize);
        *frame = out;
        ret = CI_DatagenInsertFrame(frame);
        if (ret != QOR_RES_OK) {
            QOR_LOG_ERROR(kTag, "failed to trigger frame!\n");
            break;
        }
        /* Only a frame that was sent moves the sequence on: a refused insertion sends the same frame next time. */
        if (s->bIsVideo) {
            // With a count of 3 the numbers run 0, 1, 2, 0. A count of 0 skips the modulo, which
            // would divide by zero, and the number simply keeps rising.
            s->ui32FrameNoToLoad = frameNo + 1;
            if (s->ui32FrameCount != 0)
                s->ui32FrameNoToLoad %= s->ui32FrameCount;
        }
        return QOR_RES_OK;
    } while (false);
    // Gives the acquired buffer back to the generator; without this each failure would leave one
    // buffer fewer for later insertions.
    CI_DatagenReleaseFrame(frame);
    return ret;
}

QOR_RESULT IIFDG_WaitProcessed(SENSOR_HANDLE hHandle) {
    IIFDG_CHECK_HANDLE(hHandle);
    IIF_DGCAM_SENSOR *s = sensorOf(hHandle);
    if (!isRunning(hHandle)) {
        QOR_LOG_ERROR(kTag, "cannot wait for processed frame if not enabled!\n");
        return QOR_RES_NOT_INITIALISED;
    }
    return CI_DatagenWaitProcessedFrame(s->pDatagen, QOR_TRUE);
}

QOR_RESULT IIFDG_Disable(SENSOR_HANDLE hHandle) {
    IIFDG_CHECK_HANDLE(hHandle);
    IIF_DGCAM_SENSOR *s = sensorOf(hHandle);
    if (!isRunning(hHandle)) {
        QOR_LOG_ERROR(kTag, "cannot disable before enabling the sensor!\n");
        return QOR_RES_NOT_INITIALISED;
    }
    // If the stop fails nothing is freed, and the generator and its buffers stay in place.
    if (CI_DatagenStop(s->pDatagen) != QOR_RES_OK) {
        QOR_LOG_ERROR(kTag, "failed to stop the data-generator!\n");
        return QOR_RES_FAILED;
    }
    // Once stopped, the generator hands its buffers back one by one, as many as IIFDG_Enable
    // allocated. A buffer that cannot be had or destroyed is only logged, so that the rest of the
    // teardown still takes place.
    for (QOR_UINT32 i = 0; i < s->ui32BuffersCount; ++i) {
        CI_DG_FRAME *frame = CI_DatagenGetAvailableFrame(s->pDatagen);
        if (!frame) {
            QOR_LOG_WARNING(kTag, "failed to get frame %d/%d for destruction\n", static_cast<int>(i + 1),
                            static_cast<int>(s->ui32BuffersCount));
            continue;
        }
        if (CI_DatagenDestroyFrame(frame) != QOR_RES_OK) {
            QOR_LOG_WARNING(kTag, "failed to destroy frame %d/%d\n", static_cast<int>(i + 1),
                            static_cast<int>(s->ui32BuffersCount));
        }
    }
    destroyDatagen(s);
    // The packed copy goes, but the file and the loaded frame stay, so the sensor can be enabled
    // again without setting the source anew.
    freePacked(s);
    return QOR_RES_OK;
}

QOR_RESULT IIFDG_Destroy(SENSOR_HANDLE hHandle) {
    IIFDG_CHECK_HANDLE(hHandle);
    IIF_DGCAM_SENSOR *s = sensorOf(hHandle);
    if (isRunning(hHandle)) {
        QOR_LOG_WARNING(kTag, "destroying a running sensor! forces to stop\n");
        // A failed stop is logged and destruction goes on, since the caller gives up the handle
        // either way.
        if (IIFDG_Disable(hHandle) != QOR_RES_OK) {
            QOR_LOG_ERROR(kTag, "could not stop a sensor before destruction!\n");
        }
    }
    /* A generator left stopped by a refused enable (or one that could not be stopped) goes with the sensor. */
    destroyDatagen(s);
    // The name is freed only after the running check and the generator's removal, because
    // isRunning needs it. The structure itself goes last, as the calls in between still use its
    // members. The connection is not released here: the sensor only borrowed it.
    std::free(s->pszFilename);
    SimImageIn_close(&s->sImage);
    CI_ConverterClear(&s->sConverter);
    freePacked(s);
    std::free(s);
    return QOR_RES_OK;
}

/* ------------------------------------------------------------------------------------------- extra settings */

QOR_RESULT IIFDG_ExtendedSetConnection(SENSOR_HANDLE hHandle, CI_CONNECTION *pConnection) {
    IIFDG_CHECK_HANDLE(hHandle);
    IIF_DGCAM_SENSOR *s = sensorOf(hHandle);
    IIFDG_CHECK_POINTER(pConnection, "NULL conn given\n");
    // The first connection is kept for the sensor's whole life; a second one, even the same, is
    // answered with QOR_RES_ALREADY.
    if (s->pConnection)
        return QOR_RES_ALREADY;
    s->pConnection = pConnection;
    return QOR_RES_OK;
}

// Replaces the played file. The old one is closed before the new one is loaded, so a failed load
// leaves the sensor with no file at all instead of the previous one.
QOR_RESULT IIFDG_ExtendedSetSourceFile(SENSOR_HANDLE hHandle, const char *filename) {
    IIFDG_CHECK_HANDLE(hHandle);
    IIF_DGCAM_SENSOR *s = sensorOf(hHandle);
    IIFDG_REFUSE_WHILE_RUNNING(hHandle, "sensor is in wrong state %d to change parameter source file\n");
    IIFDG_CHECK_POINTER(filename, "NULL filename given\n");
    /* The copy is made before the previous name is freed: the name given may be the stored one (a reload). */
    char *copy = strdup(filename);
    std::free(s->pszFilename);
    s->pszFilename = copy;
    SimImageIn_close(&s->sImage);
    forgetHeldFrame(s);
    QOR_RESULT ret = QOR_RES_OK;
    if (!copy) {
        QOR_LOG_ERROR(kTag, "failed to load '%s'\n", "(no memory for the name)");
        ret = QOR_RES_NO_MEMORY;
    } else if (const char *reason = nullptr; SimImageIn_loadNRVReason(&s->sImage, copy, &reason) != QOR_RES_OK) {
        QOR_LOG_ERROR(kTag, "failed to load '%s'\n", copy);
        SensorNoteFailure("The data generator cannot play the scene \"%s\": %s.", copy,
                          reason != nullptr ? reason : "it cannot be loaded");
        SimImageIn_close(&s->sImage); /* no file loaded: no frame count either */
        ret = QOR_RES_INVALID_PARAM;
    }
    // Loading a file also resets any cap set by IIFDG_ExtendedSetFrameCap to the full length of
    // the new file.
    s->ui32FrameCount = s->sImage.nFrames;
    QOR_LOG_INFO(kTag, "change input file to '%s' containing %d frames\n", copy ? copy : "",
                 static_cast<int>(s->ui32FrameCount));
    // A null name is how the other operations recognise that no file is loaded: IIFDG_GetMode and
    // IIFDG_Enable then refuse.
    if (ret != QOR_RES_OK) {
        std::free(s->pszFilename);
        s->pszFilename = nullptr;
    }
    return ret;
}

// Hands out the sensor's own string, null when no file is loaded. The caller must not free it, and
// it lasts only until the next source file is set or the sensor is destroyed.
QOR_RESULT IIFDG_ExtendedGetSourceFile(SENSOR_HANDLE hHandle, const char **filename) {
    IIFDG_CHECK_HANDLE(hHandle);
    IIFDG_CHECK_POINTER(filename, "NULL filename given\n");
    *filename = sensorOf(hHandle)->pszFilename;
    return QOR_RES_OK;
}

QOR_RESULT IIFDG_ExtendedSetGasket(SENSOR_HANDLE hHandle, QOR_UINT8 ui8Gasket) {
    IIFDG_CHECK_HANDLE(hHandle);
    IIFDG_REFUSE_WHILE_RUNNING(hHandle, "sensor is in wrong state %d to change gasket\n");
    sensorOf(hHandle)->ui8Gasket = ui8Gasket;
    return QOR_RES_OK;
}

QOR_RESULT IIFDG_ExtendedGetGasket(SENSOR_HANDLE hHandle, QOR_UINT8 *pGasket) {
    IIFDG_CHECK_HANDLE(hHandle);
    IIFDG_CHECK_POINTER(pGasket, "NULL pGasket given\n");
    *pGasket = sensorOf(hHandle)->ui8Gasket;
    return QOR_RES_OK;
}

QOR_RESULT IIFDG_ExtendedSetDatagen(SENSOR_HANDLE hHandle, QOR_UINT8 ui8Context) {
    IIFDG_CHECK_HANDLE(hHandle);
    IIFDG_REFUSE_WHILE_RUNNING(hHandle, "sensor is in wrong state %d to change Datagen context\n");
    sensorOf(hHandle)->ui8IIFDG = ui8Context;
    return QOR_RES_OK;
}

QOR_RESULT IIFDG_ExtendedGetDatagen(SENSOR_HANDLE hHandle, QOR_UINT8 *pContext) {
    IIFDG_CHECK_HANDLE(hHandle);
    IIFDG_CHECK_POINTER(pContext, "NULL pContext given\n");
    *pContext = sensorOf(hHandle)->ui8IIFDG;
    return QOR_RES_OK;
}

QOR_RESULT IIFDG_ExtendedSetFrameCap(SENSOR_HANDLE hHandle, QOR_UINT32 ui32FrameCap) {
    IIFDG_CHECK_HANDLE(hHandle);
    IIF_DGCAM_SENSOR *s = sensorOf(hHandle);
    // The cap may shorten playback but not exceed the file. It can change while running: if frame
    // 7 is due when the cap becomes 5, frame 7 is still sent and the next number is 8 % 5 = 3.
    if (ui32FrameCap > s->sImage.nFrames) {
        QOR_LOG_ERROR(kTag, "currently loaded image is %d frames - proposed cap of %d is not possible\n",
                      static_cast<int>(s->sImage.nFrames), static_cast<int>(ui32FrameCap));
        return QOR_RES_NOT_SUPPORTED;
    }
    s->ui32FrameCount = ui32FrameCap;
    return QOR_RES_OK;
}

QOR_RESULT IIFDG_ExtendedGetFrameCap(SENSOR_HANDLE hHandle, QOR_UINT32 *pFrameCap) {
    IIFDG_CHECK_HANDLE(hHandle);
    IIFDG_CHECK_POINTER(pFrameCap, "NULL pFrameCap given\n");
    *pFrameCap = sensorOf(hHandle)->ui32FrameCount;
    return QOR_RES_OK;
}

QOR_UINT32 IIFDG_ExtendedGetFrameNO(SENSOR_HANDLE hHandle) {
    IIFDG_CHECK_HANDLE(hHandle);
    // This is the frame the next insertion will send, not the last one sent.
    return sensorOf(hHandle)->ui32FrameNoToLoad;
}

QOR_UINT32 IIFDG_ExtendedGetFrameCount(SENSOR_HANDLE hHandle) {
    IIFDG_CHECK_HANDLE(hHandle);
    // The length of the whole file, whatever cap is set; IIFDG_ExtendedGetFrameCap gives the
    // number playback wraps at.
    return sensorOf(hHandle)->sImage.nFrames;
}

QOR_RESULT IIFDG_ExtendedSetIsVideo(SENSOR_HANDLE hHandle, QOR_BOOL8 bIsVideo) {
    IIFDG_CHECK_HANDLE(hHandle);
    // Allowed while running and read at each insertion: switching it off repeats the frame that is
    // due, switching it on moves on from there.
    sensorOf(hHandle)->bIsVideo = bIsVideo;
    return QOR_RES_OK;
}

QOR_RESULT IIFDG_ExtendedGetIsVideo(SENSOR_HANDLE hHandle, QOR_BOOL8 *pIsVideo) {
    IIFDG_CHECK_HANDLE(hHandle);
    IIFDG_CHECK_POINTER(pIsVideo, "NULL pIsVideo given\n");
    *pIsVideo = sensorOf(hHandle)->bIsVideo;
    return QOR_RES_OK;
}

QOR_RESULT IIFDG_ExtendedSetNbBuffers(SENSOR_HANDLE hHandle, QOR_UINT32 ui32NBuffers) {
    IIFDG_CHECK_HANDLE(hHandle);
    // IIFDG_Disable takes back as many buffers as this count says, so it must not change between
    // enabling and disabling.
    IIFDG_REFUSE_WHILE_RUNNING(hHandle, "sensor is in wrong state %d to change number of buffers\n");
    sensorOf(hHandle)->ui32BuffersCount = ui32NBuffers;
    return QOR_RES_OK;
}

QOR_RESULT IIFDG_ExtendedGetNbBuffers(SENSOR_HANDLE hHandle, QOR_UINT32 *pNBuffers) {
    IIFDG_CHECK_HANDLE(hHandle);
    IIFDG_CHECK_POINTER(pNBuffers, "NULL pNBuffers given\n");
    *pNBuffers = sensorOf(hHandle)->ui32BuffersCount;
    return QOR_RES_OK;
}

QOR_RESULT IIFDG_ExtendedSetBlanking(SENSOR_HANDLE hHandle, QOR_UINT32 ui32HBlanking, QOR_UINT32 ui32VBlanking) {
    IIFDG_CHECK_HANDLE(hHandle);
    IIF_DGCAM_SENSOR *s = sensorOf(hHandle);
    // Accepted while running too: IIFDG_Insert reads both values for every frame, and
    // IIFDG_GetMode adds them to its totals.
    s->ui16HBlanking = saturate16(ui32HBlanking);
    s->ui16VBlanking = saturate16(ui32VBlanking);
    return QOR_RES_OK;
}

QOR_RESULT IIFDG_ExtendedGetBlanking(SENSOR_HANDLE hHandle, QOR_UINT32 *pHBlanking, QOR_UINT32 *pVBlanking) {
    IIFDG_CHECK_HANDLE(hHandle);
    IIFDG_CHECK_POINTER(pHBlanking && pVBlanking, "NULL pHBlanking or pVBlanking given\n");
    *pHBlanking = sensorOf(hHandle)->ui16HBlanking;
    *pVBlanking = sensorOf(hHandle)->ui16VBlanking;
    return QOR_RES_OK;
}

QOR_RESULT IIFDG_ExtendedSetPreload(SENSOR_HANDLE hHandle, QOR_BOOL8 bPreload) {
    IIFDG_CHECK_HANDLE(hHandle);
    IIFDG_REFUSE_WHILE_RUNNING(hHandle, "sensor is in wrong state %d to change the preload option\n");
    sensorOf(hHandle)->bPreload = bPreload;
    return QOR_RES_OK;
}

QOR_RESULT IIFDG_ExtendedGetPreload(SENSOR_HANDLE hHandle, QOR_BOOL8 *pbPreload) {
    IIFDG_CHECK_HANDLE(hHandle);
    IIFDG_CHECK_POINTER(pbPreload, "pbPreload is NULL\n");
    *pbPreload = sensorOf(hHandle)->bPreload;
    return QOR_RES_OK;
}

QOR_RESULT IIFDG_ExtendedSetFrameRate(SENSOR_HANDLE hHandle, double flFrameRate) {
    IIFDG_CHECK_HANDLE(hHandle);
    // Written as a negated comparison so that a value that is not a number is refused along with
    // zero and negatives; the second test refuses infinity.
    if (!(flFrameRate > 0.0) || !std::isfinite(flFrameRate)) {
        QOR_LOG_ERROR(kTag, "frame rate %g is not above 0\n", flFrameRate);
        return QOR_RES_INVALID_PARAM;
    }
    IIF_DGCAM_SENSOR *s = sensorOf(hHandle);
    s->flFrameRate = flFrameRate;
    // With no generator yet the stored rate is enough, as IIFDG_Enable tells it after the start.
    if (s->pDatagen != nullptr)
        tellRate(s);
    // An exposure set at another rate is held in the new range: a longer one would outlast the frame.
    const QOR_UINT32 longest = longestExposure(flFrameRate);
    // Going from 30 to 60 frames a second lowers an exposure of 33333 to 16666 when no faster
    // pacing applies; going to 10 raises one of 50 to the new least of 100. Zero stays zero, as it
    // means that no exposure was chosen.
    if (s->ui32CurrentExposure > longest)
        s->ui32CurrentExposure = longest;
    else if (s->ui32CurrentExposure != 0 && s->ui32CurrentExposure < longest / 1000)
        s->ui32CurrentExposure = longest / 1000;
    return QOR_RES_OK;
}

// The geometric mean of the least and longest exposure at the default rate, ignoring pacing and
// the rate set. For a rate of 30 it would be the root of 33 * 33333, about 1048. The product is
// taken in double, so it cannot overflow 32 bits.
double IIFDG_ReferenceExposure(void) {
    const QOR_UINT32 longest = static_cast<QOR_UINT32>(1000000.0 / IIFDG_FRAME_RATE);
    return std::sqrt(static_cast<double>(longest / 1000) * longest);
}

} // extern "C"
