/* The dispatchers of the sensor API: argument checks, then the driver's operation. */

#include <cstdio>
#include <cstring>

#include "failure_cause.h"
#include "norvacommon/userlog.h"
#include "sensorapi/sensorapi.h"

namespace {

// The list a driver without extra parameters reports.
const char *NotSupported[] = {nullptr};

// Extra parameters are addressed by an 8-bit index, so only the first 256 names can be reached.
constexpr unsigned kMaxExtraParams = 256;

/** A flip request or a mode's flips in words. */
const char *flipWords(unsigned flipping) {
    // The mask drops any bits other than the two flips, so the default case is reached only when
    // both are set.
    switch (flipping & SENSOR_FLIP_BOTH) {
    case SENSOR_FLIP_NONE:
        return "no flip";
    case SENSOR_FLIP_HORIZONTAL:
        return "a horizontal flip";
    case SENSOR_FLIP_VERTICAL:
        return "a vertical flip";
    default:
        return "both flips";
    }
}

/**
 * Why the driver refused a mode and flip it gave no reason for, from what the sensor reports of itself: a mode number
 * outside its configurations (with the modes it has, "0-3, 16-19"), or a flip the mode does not allow.
 */
void noteModeRefusal(SENSOR_HANDLE hHandle, QOR_UINT16 nMode, QOR_UINT8 ui8Flipping) {
    // Left uninitialised because Sensor_GetInfo zeroes it before the driver fills it, so a driver
    // that leaves `pNumModes` alone gives null here. The data generator does so, and its refusals
    // end in the general message at the bottom.
    SENSOR_INFO info;
    if (Sensor_GetInfo(hHandle, &info) == QOR_RES_OK && info.pNumModes != nullptr && info.ui8NumConfig > 0) {
        // The mode number carries both a configuration and an index within it. The configuration
        // is tested first, so that `pNumModes` is not read past its end.
        const unsigned c = SENSOR_MODE_CONFIG(nMode);
        if (c >= info.ui8NumConfig || SENSOR_MODE_INDEX(nMode) >= info.pNumModes[c]) {
            char modes[128] = "";
            size_t used = 0;
            // Builds one entry per configuration that has modes: a single mode is written as its
            // number, several as first and last. The loop also ends once the buffer is full.
            for (unsigned k = 0; k < info.ui8NumConfig && used < sizeof modes; k++) {
                const unsigned n = info.pNumModes[k];
                if (n == 0)
                    continue;
                const unsigned first = SENSOR_MODE_NUMBER(k, 0);
                const int w = n == 1 ? std::snprintf(modes + used, sizeof modes - used, "%s%u", used ? ", " : "", first)
                                     : std::snprintf(modes + used, sizeof modes - used, "%s%u-%u", used ? ", " : "",
                                                     first, first + n - 1);
                // snprintf returns the length it wanted, not the length it wrote, so after a
                // cut-off `used` reaches or passes the buffer size and the loop ends before the
                // remaining size could wrap around. A negative result is turned into the full size
                // for the same effect.
                used += w > 0 ? static_cast<size_t>(w) : sizeof modes;
            }
            SensorNoteFailure("Mode %u is not a mode of the sensor: its modes are %s.", nMode, modes);
            return;
        }
        SENSOR_MODE mode;
        // The expression keeps the requested flips that the mode lacks: asking for both from a
        // mode that allows only the horizontal one leaves the vertical bit.
        if (Sensor_GetMode(hHandle, nMode, &mode) == QOR_RES_OK && (ui8Flipping & ~mode.ui8SupportFlipping) != 0) {
            SensorNoteFailure("Mode %u cannot take %s: it allows %s.", nMode, flipWords(ui8Flipping),
                              flipWords(mode.ui8SupportFlipping));
            return;
        }
    }
    // Reached when the sensor cannot describe its modes, when one of the queries fails, or when
    // mode and flip look valid and the driver refused for another reason.
    SensorNoteFailure("The sensor refused mode %u with %s.", nMode, flipWords(ui8Flipping));
}

} // namespace

// The checks log with the dispatcher's own name, so they are macros expanded inside it.
#define SENSOR_CHECK_HANDLE(h)                                                                                         \
    do {                                                                                                               \
        if (!(h)) {                                                                                                    \
            QOR_LOG_ERROR(SENSOR_LOG_TAG, "hHandle is NULL\n");                                                        \
            return QOR_RES_INVALID_PARAM;                                                                              \
        }                                                                                                              \
    } while (0)

// Takes the failing condition itself, such as `!psModes`, unlike the pointer check in the data
// generator's driver, which takes the pointer. Passing a bare pointer here would reverse the test.
#define SENSOR_CHECK_POINTER(isNull, message)                                                                          \
    do {                                                                                                               \
        if (isNull) {                                                                                                  \
            QOR_LOG_ERROR(SENSOR_LOG_TAG, message);                                                                    \
            return QOR_RES_INVALID_PARAM;                                                                              \
        }                                                                                                              \
    } while (0)

// Operations every driver has: an empty slot is a failure worth a message.
#define SENSOR_REQUIRE_SLOT(h, slot)                                                                                   \
    do {                                                                                                               \
        if (!(h)->slot) {                                                                                              \
            QOR_LOG_ERROR(SENSOR_LOG_TAG, #slot " is not defined!\n");                                                 \
            return QOR_RES_FAILED;                                                                                     \
        }                                                                                                              \
    } while (0)

// Operations only some drivers have: an empty slot quietly means "not supported".
#define SENSOR_OPTIONAL_SLOT(h, slot)                                                                                  \
    do {                                                                                                               \
        if (!(h)->slot) {                                                                                              \
            return QOR_RES_NOT_SUPPORTED;                                                                              \
        }                                                                                                              \
    } while (0)

QOR_RESULT Sensor_GetMode(SENSOR_HANDLE hHandle, QOR_UINT16 nIndex, SENSOR_MODE *psModes) {
    SENSOR_CHECK_HANDLE(hHandle);
    SENSOR_CHECK_POINTER(!psModes, "psModes is NULL\n");
    // Zeroed ahead of the driver call, so fields a driver does not set read as zero and not as
    // whatever the caller's memory held.
    std::memset(psModes, 0, sizeof(*psModes));
    SENSOR_REQUIRE_SLOT(hHandle, GetMode);
    return hHandle->GetMode(hHandle, nIndex, psModes);
}

QOR_RESULT Sensor_GetState(SENSOR_HANDLE hHandle, SENSOR_STATUS *psStatus) {
    SENSOR_CHECK_HANDLE(hHandle);
    SENSOR_CHECK_POINTER(!psStatus, "psStatus is NULL\n");
    SENSOR_REQUIRE_SLOT(hHandle, GetState);
    return hHandle->GetState(hHandle, psStatus);
}

QOR_RESULT Sensor_SetMode(SENSOR_HANDLE hHandle, QOR_UINT16 nMode, QOR_UINT8 ui8Flipping) {
    // Cleared before the argument checks, so that even a call refused for a null handle does not
    // leave the cause of an earlier failure to be read as its own.
    norva_sensor::ClearFailureCause();
    SENSOR_CHECK_HANDLE(hHandle);
    SENSOR_REQUIRE_SLOT(hHandle, SetMode);
    const QOR_RESULT ret = hHandle->SetMode(hHandle, nMode, ui8Flipping);
    // A reason noted by the driver is more exact and is kept; the general explanation is worked
    // out only when there is none. The driver's return code is passed on unchanged in both cases.
    if (ret != QOR_RES_OK && !norva_sensor::FailureCauseNoted())
        noteModeRefusal(hHandle, nMode, ui8Flipping);
    return ret;
}

// Clears the failure cause as Sensor_SetMode does but adds no explanation of its own, so a cause
// found after a failed enable was noted during the driver's call.
QOR_RESULT Sensor_Enable(SENSOR_HANDLE hHandle) {
    norva_sensor::ClearFailureCause();
    SENSOR_CHECK_HANDLE(hHandle);
    SENSOR_REQUIRE_SLOT(hHandle, Enable);
    return hHandle->Enable(hHandle);
}

QOR_RESULT Sensor_Disable(SENSOR_HANDLE hHandle) {
    SENSOR_CHECK_HANDLE(hHandle);
    SENSOR_REQUIRE_SLOT(hHandle, Disable);
    return hHandle->Disable(hHandle);
}

// The handle must not be used after this call: a driver may free the structure it points into, as
// the data generator's does.
QOR_RESULT Sensor_Destroy(SENSOR_HANDLE hHandle) {
    SENSOR_CHECK_HANDLE(hHandle);
    SENSOR_REQUIRE_SLOT(hHandle, Destroy);
    return hHandle->Destroy(hHandle);
}

// Combines three driver queries: state, facts and current mode. The order matters, because the
// state supplies the mode number used by the last one. The result is complete only on success; a
// failure part way leaves the fields filled so far.
QOR_RESULT Sensor_GetInfo(SENSOR_HANDLE hHandle, SENSOR_INFO *psInfo) {
    SENSOR_CHECK_HANDLE(hHandle);
    SENSOR_CHECK_POINTER(!psInfo, "psInfo is NULL\n");
    // Has to come before the state query, which writes into this same structure. It also gives
    // fields that a driver skips, such as the table of mode counts, a dependable null or zero.
    std::memset(psInfo, 0, sizeof(*psInfo));
    SENSOR_REQUIRE_SLOT(hHandle, GetInfo);

    QOR_RESULT ret = Sensor_GetState(hHandle, &psInfo->sStatus);
    if (ret != QOR_RES_OK) {
        QOR_LOG_ERROR(SENSOR_LOG_TAG, "failed to get sensor's state\n");
        return ret;
    }
    // The driver fills the static facts and leaves status and mode alone.
    ret = hHandle->GetInfo(hHandle, psInfo);
    if (ret != QOR_RES_OK) {
        QOR_LOG_ERROR(SENSOR_LOG_TAG, "failed to get sensor's info\n");
        return ret;
    }
    // A driver that cannot describe its mode yet fails the whole query here. The data generator
    // without a source file does this with QOR_RES_UNAVAILABLE, although its own facts were
    // already filled in.
    ret = Sensor_GetMode(hHandle, psInfo->sStatus.ui16CurrentMode, &psInfo->sMode);
    if (ret != QOR_RES_OK) {
        QOR_LOG_ERROR(SENSOR_LOG_TAG, "failed to get sensor's mode\n");
        return ret;
    }
    return QOR_RES_OK;
}

QOR_RESULT Sensor_GetGainRange(SENSOR_HANDLE hHandle, double *pflMin, double *pflMax, QOR_UINT8 *puiContexts) {
    SENSOR_CHECK_HANDLE(hHandle);
    SENSOR_CHECK_POINTER(!pflMin || !pflMax || !puiContexts, "pflMin, pflMax or puiContexts is NULL\n");
    // Required when asked for directly, whereas clampExposureGain treats the same slot as optional
    // and skips the gain limits without it.
    SENSOR_REQUIRE_SLOT(hHandle, GetGainRange);
    return hHandle->GetGainRange(hHandle, pflMin, pflMax, puiContexts);
}

QOR_RESULT Sensor_GetCurrentGain(SENSOR_HANDLE hHandle, double *pflCurrent, QOR_UINT8 ui8Context) {
    SENSOR_CHECK_HANDLE(hHandle);
    SENSOR_CHECK_POINTER(!pflCurrent, "pflCurrent is NULL\n");
    SENSOR_REQUIRE_SLOT(hHandle, GetCurrentGain);
    return hHandle->GetCurrentGain(hHandle, pflCurrent, ui8Context);
}

QOR_RESULT Sensor_GetExposureRange(SENSOR_HANDLE hHandle, QOR_UINT32 *pui32Min, QOR_UINT32 *pui32Max,
                                   QOR_UINT8 *pui8Contexts) {
    SENSOR_CHECK_HANDLE(hHandle);
    SENSOR_CHECK_POINTER(!pui32Min || !pui32Max || !pui8Contexts, "pui32Min, pui32Max or pui8Contexts is NULL\n");
    SENSOR_REQUIRE_SLOT(hHandle, GetExposureRange);
    return hHandle->GetExposureRange(hHandle, pui32Min, pui32Max, pui8Contexts);
}

QOR_RESULT Sensor_GetExposure(SENSOR_HANDLE hHandle, QOR_UINT32 *pui32Exposure, QOR_UINT8 ui8Context) {
    SENSOR_CHECK_HANDLE(hHandle);
    SENSOR_CHECK_POINTER(!pui32Exposure, "pui32Exposure is NULL\n");
    SENSOR_REQUIRE_SLOT(hHandle, GetExposure);
    return hHandle->GetExposure(hHandle, pui32Exposure, ui8Context);
}

namespace {

/**
 * Clamps exposure and gain into the driver's ranges, as the driver is given them; a non-null `warnAs` says so in the
 * log, in the name of that caller. A gain that is not a number becomes the least gain, which no driver could turn
 * into a register code otherwise.
 */
QOR_RESULT clampExposureGain(SENSOR_HANDLE hHandle, QOR_UINT32 &ui32Exposure, double &flGain, const char *warnAs) {
    // The slot is called directly, because Sensor_GetExposureRange would log an error for a driver
    // without a range; here a missing range just means that the exposure passes through as given.
    if (hHandle->GetExposureRange) {
        QOR_UINT32 expMin = 0;
        QOR_UINT32 expMax = 0;
        QOR_UINT8 contexts = 0;
        const QOR_RESULT ret = hHandle->GetExposureRange(hHandle, &expMin, &expMax, &contexts);
        // A range that exists but cannot be read stops the request, so the driver is not given
        // unchecked values. For the data generator that happens while no source file is set.
        if (ret != QOR_RES_OK) {
            return ret;
        }
        // With a range of 33 to 33333, a request for 50000 becomes 33333 and one for 10 becomes
        // 33. The warning is logged before the assignment because it prints the value asked for.
        if (ui32Exposure > expMax) {
            if (warnAs)
                LOG_Warning(warnAs, __LINE__, SENSOR_LOG_TAG,
                            "Exposure value %u is greater than maximum value, set exposure = %u\n", ui32Exposure,
                            expMax);
            ui32Exposure = expMax;
        } else if (ui32Exposure < expMin) {
            if (warnAs)
                LOG_Warning(warnAs, __LINE__, SENSOR_LOG_TAG,
                            "Exposure value %u is lower than minimum value, set exposure = %u\n", ui32Exposure, expMin);
            ui32Exposure = expMin;
        }
    }
    if (hHandle->GetGainRange) {
        double gainMin = 0.0;
        double gainMax = 0.0;
        QOR_UINT8 contexts = 0;
        const QOR_RESULT ret = hHandle->GetGainRange(hHandle, &gainMin, &gainMax, &contexts);
        if (ret != QOR_RES_OK) {
            return ret;
        }
        // A value that is not a number fails this comparison and also the `>=` in the next branch,
        // whose negation then catches it. Writing that branch as `flGain < gainMin` would let such
        // a value through to the driver.
        if (flGain > gainMax) {
            if (warnAs)
                LOG_Warning(warnAs, __LINE__, SENSOR_LOG_TAG,
                            "Gain value %f is greater than maximum value, set gain = %f\n", flGain, gainMax);
            flGain = gainMax;
        } else if (!(flGain >= gainMin)) {
            if (warnAs)
                LOG_Warning(warnAs, __LINE__, SENSOR_LOG_TAG,
                            "Gain value %f is lower than minimum value, set gain = %f\n", flGain, gainMin);
            // Where both limits are equal, as with the data generator's 1.0, the two branches
            // together turn any request into that one gain.
            flGain = gainMin;
        }
    }
    return QOR_RES_OK;
}

} // namespace

QOR_RESULT Sensor_SetExposureGain(SENSOR_HANDLE hHandle, QOR_UINT32 ui32Exposure, double flGain, QOR_UINT8 ui8Context) {
    SENSOR_CHECK_HANDLE(hHandle);
    SENSOR_REQUIRE_SLOT(hHandle, SetExposureGain);
    // Exposure and gain are this function's own copies, so clamping them does not alter the
    // caller's variables. A caller that needs the values in force has to ask with
    // Sensor_GetExposure and Sensor_GetAppliedGain.
    const QOR_RESULT ret = clampExposureGain(hHandle, ui32Exposure, flGain, __func__);
    if (ret != QOR_RES_OK) {
        return ret;
    }
    return hHandle->SetExposureGain(hHandle, ui32Exposure, flGain, ui8Context);
}

QOR_RESULT Sensor_GetAppliedGain(SENSOR_HANDLE hHandle, QOR_UINT32 ui32Exposure, double flGain, double *pflApplied,
                                 QOR_UINT8 ui8Context) {
    SENSOR_CHECK_HANDLE(hHandle);
    SENSOR_CHECK_POINTER(!pflApplied, "pflApplied is NULL\n");
    // The values the driver would be given by Sensor_SetExposureGain; asking is no request, so no warning.
    const QOR_RESULT ret = clampExposureGain(hHandle, ui32Exposure, flGain, nullptr);
    // On this path `*pflApplied` is not written, so the caller must check the result before using
    // it.
    if (ret != QOR_RES_OK) {
        return ret;
    }
    if (!hHandle->GetAppliedGain) {
        // A driver that cannot tell its step applies the gain as it is given.
        *pflApplied = flGain;
        return QOR_RES_OK;
    }
    // The driver sees the clamped gain, not the one asked for: a question about 4.0 reaches a
    // driver whose range ends at 2.0 as 2.0.
    return hHandle->GetAppliedGain(hHandle, ui32Exposure, flGain, pflApplied, ui8Context);
}

QOR_RESULT Sensor_GetFocusRange(SENSOR_HANDLE hHandle, QOR_UINT16 *pui16Min, QOR_UINT16 *pui16Max) {
    SENSOR_CHECK_HANDLE(hHandle);
    SENSOR_CHECK_POINTER(!pui16Min || !pui16Max, "pui16Min or pui16Max is NULL\n");
    // A sensor without focus control is an ordinary case, so the answer is QOR_RES_NOT_SUPPORTED
    // with no log entry.
    SENSOR_OPTIONAL_SLOT(hHandle, GetFocusRange);
    return hHandle->GetFocusRange(hHandle, pui16Min, pui16Max);
}

QOR_RESULT Sensor_GetCurrentFocus(SENSOR_HANDLE hHandle, QOR_UINT16 *pui16Current) {
    SENSOR_CHECK_HANDLE(hHandle);
    SENSOR_CHECK_POINTER(!pui16Current, "pui16Current is NULL\n");
    SENSOR_OPTIONAL_SLOT(hHandle, GetCurrentFocus);
    return hHandle->GetCurrentFocus(hHandle, pui16Current);
}

QOR_RESULT Sensor_SetFocus(SENSOR_HANDLE hHandle, QOR_UINT16 ui16Focus) {
    SENSOR_CHECK_HANDLE(hHandle);
    SENSOR_OPTIONAL_SLOT(hHandle, SetFocus);

    // A driver may offer focus without a range; the value then goes to it unchanged. With a range
    // of 100 to 500, a request for 800 is sent as 500 and one for 20 as 100.
    if (hHandle->GetFocusRange) {
        QOR_UINT16 focusMin = 0;
        QOR_UINT16 focusMax = 0;
        const QOR_RESULT ret = hHandle->GetFocusRange(hHandle, &focusMin, &focusMax);
        if (ret != QOR_RES_OK) {
            return ret;
        }
        if (ui16Focus > focusMax) {
            QOR_LOG_WARNING(SENSOR_LOG_TAG, "Focus value %u is greater than maximum value, set focus = %u\n",
                            unsigned{ui16Focus}, unsigned{focusMax});
            ui16Focus = focusMax;
        } else if (ui16Focus < focusMin) {
            QOR_LOG_WARNING(SENSOR_LOG_TAG, "Focus value %u is lower than minimum value, set focus = %u\n",
                            unsigned{ui16Focus}, unsigned{focusMin});
            ui16Focus = focusMin;
        }
    }
    return hHandle->SetFocus(hHandle, ui16Focus);
}

QOR_RESULT Sensor_ConfigureFlash(SENSOR_HANDLE hHandle, QOR_BOOL bAlwaysOn, QOR_INT16 i16FrameDelay,
                                 QOR_INT16 i16Frames, QOR_UINT16 ui16FlashPulseWidth) {
    SENSOR_CHECK_HANDLE(hHandle);
    SENSOR_OPTIONAL_SLOT(hHandle, ConfigureFlash);
    // The flash settings are passed on as they come, with no clamping or checking here, so the
    // driver has to judge their ranges.
    return hHandle->ConfigureFlash(hHandle, bAlwaysOn, i16FrameDelay, i16Frames, ui16FlashPulseWidth);
}

// Serves sensors whose frames are pushed by software, like the data generator, where each call
// sends one frame. Drivers that leave the slot empty answer QOR_RES_NOT_SUPPORTED.
QOR_RESULT Sensor_Insert(SENSOR_HANDLE hHandle) {
    SENSOR_CHECK_HANDLE(hHandle);
    SENSOR_OPTIONAL_SLOT(hHandle, Insert);
    return hHandle->Insert(hHandle);
}

// The counterpart of Sensor_Insert: the data generator waits here on a processed frame and refuses
// when it is not running.
QOR_RESULT Sensor_WaitProcessed(SENSOR_HANDLE hHandle) {
    SENSOR_CHECK_HANDLE(hHandle);
    SENSOR_OPTIONAL_SLOT(hHandle, WaitProcessed);
    return hHandle->WaitProcessed(hHandle);
}

// Never returns null, even for a null handle: the fallback is a list holding just its terminator,
// so a caller can walk the result without testing it first. That fallback array is shared and must
// not be modified.
const char **Sensor_GetSupportedExtraParams(SENSOR_HANDLE hHandle) {
    if (!hHandle) {
        QOR_LOG_ERROR(SENSOR_LOG_TAG, "hHandle is NULL\n");
        return NotSupported;
    }
    if (!hHandle->GetSupportedExtraParams) {
        return NotSupported;
    }
    // A driver that answers with no list at all has no extra parameters either.
    const char **names = hHandle->GetSupportedExtraParams(hHandle);
    return names ? names : NotSupported;
}

namespace {

// The index of sName in the driver's list of extra parameters, or -1.
int extraParamIndex(SENSOR_HANDLE hHandle, const char *sName) {
    // Calls the slot without testing it, so callers must first check that GetSupportedExtraParams
    // is present, as both functions below do.
    const char **names = hHandle->GetSupportedExtraParams(hHandle);
    if (!names) {
        return -1;
    }
    // The list ends at its null entry or after 256 names. Without that bound, index 256 would turn
    // into 0 in the callers' 8-bit cast and address the wrong parameter.
    for (unsigned i = 0; i < kMaxExtraParams && names[i]; ++i) {
        // The match is exact and case-sensitive, and with duplicate names the first one wins.
        if (std::strcmp(names[i], sName) == 0) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

} // namespace

QOR_RESULT Sensor_SetExtraParam(SENSOR_HANDLE hHandle, const char *sName, QOR_UINT8 ui8Value) {
    SENSOR_CHECK_HANDLE(hHandle);
    SENSOR_CHECK_POINTER(!sName, "sName is NULL\n");
    SENSOR_OPTIONAL_SLOT(hHandle, SetExtraParam);
    // Both slots are needed: the driver knows parameters only by their position, and that position
    // is found by searching its list of names.
    SENSOR_OPTIONAL_SLOT(hHandle, GetSupportedExtraParams);
    const int index = extraParamIndex(hHandle, sName);
    if (index < 0) {
        return QOR_RES_NOT_SUPPORTED;
    }
    // The cast loses nothing, as the index lies between 0 and 255 here. The value itself is not
    // checked, so its limits are the driver's to enforce.
    return hHandle->SetExtraParam(hHandle, static_cast<QOR_UINT8>(index), ui8Value);
}

QOR_RESULT Sensor_GetExtraParam(SENSOR_HANDLE hHandle, const char *sName, QOR_UINT8 *pui8Value) {
    SENSOR_CHECK_HANDLE(hHandle);
    SENSOR_CHECK_POINTER(!sName, "sName is NULL\n");
    SENSOR_CHECK_POINTER(!pui8Value, "pui8Value is NULL\n");
    SENSOR_OPTIONAL_SLOT(hHandle, GetExtraParam);
    SENSOR_OPTIONAL_SLOT(hHandle, GetSupportedExtraParams);
    const int index = extraParamIndex(hHandle, sName);
    // An unknown name gives the same code as a driver without extra parameters, and `*pui8Value`
    // is left untouched.
    if (index < 0) {
        return QOR_RES_NOT_SUPPORTED;
    }
    return hHandle->GetExtraParam(hHandle, static_cast<QOR_UINT8>(index), pui8Value);
}

QOR_RESULT Sensor_SetPhyConnection(SENSOR_HANDLE hHandle, CI_CONNECTION *pConn) {
    SENSOR_CHECK_HANDLE(hHandle);
    SENSOR_CHECK_POINTER(!pConn, "pConn is NULL\n");
    // A driver that receives its connection another way has nothing to take here.
    if (!hHandle->SetConnection) {
        return QOR_RES_OK;
    }
    // Success from this function does not prove that a connection was stored. The data generator
    // leaves the slot empty and still refuses to be enabled until IIFDG_ExtendedSetConnection has
    // been called.
    return hHandle->SetConnection(hHandle, pConn);
}
