// The external MIPI generator board: two fixed modes, no I2C; the board is powered through its power-down and reset
// lines and the PHY and gasket are opened at Enable. The frame size goes to the PHY so the board generates it.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "norvacommon/userlog.h"
#include "sensorapi/board_config.h"
#include "sensorapi/sensor_phy.h"
#include "sensors/sensor_drivers.h"
#include "sys/sys_seam.h"

#include "../failure_cause.h"

namespace {

// Shared by the log calls below, so that the lines of this driver can be picked out of the log by
// one tag.
constexpr const char *kTag = "ZYNQ_SENSOR";

// Only the frame size varies between modes. The memset makes a field that is not set here read as
// zero: ui8MipiOscFreq is one, and Enable hands that zero to the PHY configuration.
SENSOR_MODE makeMode(QOR_UINT16 width, QOR_UINT16 height) {
    SENSOR_MODE m;
    std::memset(&m, 0, sizeof m);
    m.ui8BitDepth = 8;
    m.ui16Width = width;
    m.ui16Height = height;
    m.flTrow = 78.0;
    m.flFrameRate = 30.0;
    m.flPixelRate = 200.0;
    m.ui16HorizontalTotal = width;
    m.ui16VerticalTotal = height;
    // Minimum and maximum are equal, so the exposure range holds one value, the same 1 that Create
    // stores as the current exposure.
    m.ui32ExposureMin = 1;
    m.ui32ExposureMax = 1;
    m.ui8MipiLanes = 2;
    m.ui8MipiHsFreqRange = 9;
    return m;
}

// The position in this table is the mode number that GetMode and SetMode take: 0 is 64x64, the
// mode a new record starts in, and 1 is 640x480.
const SENSOR_MODE ZYNQ_modes[] = {makeMode(64, 64), makeMode(640, 480)};
// Derived from the table, now 2, so the bounds checks in GetMode and SetMode follow when a mode is
// added.
constexpr QOR_UINT16 kModeCount = sizeof ZYNQ_modes / sizeof ZYNQ_modes[0];
// One entry for the single configuration that GetInfo reports. The braces reject a count too large
// for the element type at compile time, as a narrowing conversion.
const QOR_UINT8 zynq_num_modes[] = {kModeCount};

// One zero-filled block for each generator, allocated by Create and freed by Destroy or by
// Create's failure path. It owns the PHY and the two GPIO chips.
struct ZYNQ_STRUCT {
    SENSOR_FUNCS sFuncs; /* first: the record's address is the handle */
    QOR_UINT16 ui16CurrentMode;
    QOR_UINT8 ui8CurrentFlipping;
    // Set by Enable once the PHY is on and both lines are high; cleared by Disable once both lines
    // are low. Destroy reads it to decide whether the PHY must be switched off.
    QOR_BOOL bEnabled;
    // A copy of a ZYNQ_modes entry. SetMode replaces it and Enable reads it, so a new mode reaches
    // the PHY at the next Enable.
    SENSOR_MODE currMode;
    QOR_UINT32 ui32Exposure;
    double flGain;
    QOR_UINT8 imager;
    QOR_UINT8 sensorNumOnBoard;
    SEAM_GPIO_CHIP *rst_gpio_chip;
    SEAM_GPIO_CHIP *pwdn_gpio_chip;
    // Both lines are taken from the chips above and are usable only while those are open;
    // closeChips clears all four pointers together.
    SEAM_GPIO_LINE *pwdn_line;
    SEAM_GPIO_LINE *reset_line;
    // Doubles as the mark of an initialised record: notInitialised and GetState test it for null.
    SENSOR_PHY *psSensorPhy;
};

// Undoes the conversion made in Create, which hands out the address of sFuncs. The handle is not
// checked, and callers read the record at once, so it must come from a successful Create and not
// be destroyed yet.
ZYNQ_STRUCT *camOf(SENSOR_HANDLE h) { return reinterpret_cast<ZYNQ_STRUCT *>(h); }

// Logs as well as tests, so callers just return their error code. The handle itself must already
// be valid, since a field of the record is read.
bool notInitialised(const ZYNQ_STRUCT *psCam) {
    if (psCam->psSensorPhy != nullptr)
        return false;
    QOR_LOG_ERROR(kTag, "sensor not initialised\n");
    return true;
}

/** Drives both lines (power-down first); false at the first line that does not follow. */
bool setLines(ZYNQ_STRUCT *psCam, int level) {
    if (SEAM_GpioLineSetValue(psCam->pwdn_line, level) != 0) {
        QOR_LOG_ERROR(kTag, level ? "Failed to set PWDN GPIO to HIGH\n" : "Failed to set PWDN GPIO to LOW\n");
        return false;
    }
    // A failure here leaves PWDN at the new level with RESET at the old one. Enable therefore
    // calls again with 0 when raising the lines fails.
    if (SEAM_GpioLineSetValue(psCam->reset_line, level) != 0) {
        QOR_LOG_ERROR(kTag, level ? "Failed to set RESET GPIO to HIGH\n" : "Failed to set RESET GPIO to LOW\n");
        return false;
    }
    return true;
}

/** Takes a line and requests it as a low output. */
SEAM_GPIO_LINE *lowLine(SEAM_GPIO_CHIP *chip, int number, const char *name) {
    // Tested before the cast to unsigned below, which would turn -1 into a huge line number.
    if (number < 0) {
        QOR_LOG_ERROR(kTag, "%s GPIO is not defined\n", name);
        return nullptr;
    }
    QOR_LOG_INFO(kTag, "Get GPIO %s %d:\n", name, number);
    SEAM_GPIO_LINE *line = SEAM_GpioChipGetLine(chip, static_cast<unsigned>(number));
    if (line == nullptr) {
        QOR_LOG_ERROR(kTag, "Failed to get %s GPIO\n", name);
        return nullptr;
    }
    if (SEAM_GpioLineRequestOutput(line, "Sensor", 0) != 0) {
        QOR_LOG_ERROR(kTag, "Failed to request %s GPIO\n", name);
        return nullptr;
    }
    // Writing the level once here means a line that cannot be driven fails Create, not the first
    // Enable.
    if (SEAM_GpioLineSetValue(line, 0) != 0) {
        QOR_LOG_ERROR(kTag, "Failed to set %s GPIO to LOW\n", name);
        return nullptr;
    }
    return line;
}

// Accepts a partly set up record: a chip that was never opened is still null and is skipped.
// Clearing the pointers makes a second call harmless.
void closeChips(ZYNQ_STRUCT *psCam) {
    if (psCam->pwdn_gpio_chip != nullptr)
        SEAM_GpioChipClose(psCam->pwdn_gpio_chip);
    if (psCam->rst_gpio_chip != nullptr)
        SEAM_GpioChipClose(psCam->rst_gpio_chip);
    psCam->pwdn_gpio_chip = nullptr;
    psCam->rst_gpio_chip = nullptr;
    psCam->pwdn_line = nullptr;
    psCam->reset_line = nullptr;
}

} // namespace

extern "C" {

// Answers from the constant table, so the handle is not needed. A caller can count up from 0 until
// the refusal, which comes at index 2; psModes is then left unwritten.
QOR_RESULT ZYNQ_GetMode(SENSOR_HANDLE /*hHandle*/, QOR_UINT16 nIndex, SENSOR_MODE *psModes) {
    if (nIndex >= kModeCount)
        return QOR_RES_NOT_SUPPORTED;
    *psModes = ZYNQ_modes[nIndex];
    return QOR_RES_OK;
}

// Only records the choice; neither the PHY nor the lines are touched. All checks come before the
// first write, so a refused request keeps the previous mode.
QOR_RESULT ZYNQ_SetMode(SENSOR_HANDLE hHandle, QOR_UINT16 nMode, QOR_UINT8 ui8Flipping) {
    ZYNQ_STRUCT *psCam = camOf(hHandle);
    if (notInitialised(psCam))
        return QOR_RES_NOT_INITIALISED;
    if (ui8Flipping != 0) {
        QOR_LOG_ERROR(kTag, "sensor does not support flipping\n");
        return QOR_RES_NOT_SUPPORTED;
    }
    if (nMode >= kModeCount) {
        QOR_LOG_ERROR(kTag, "invalid mode %d\n", nMode);
        return QOR_RES_INVALID_PARAM;
    }
    psCam->currMode = ZYNQ_modes[nMode];
    psCam->ui16CurrentMode = nMode;
    return QOR_RES_OK;
}

// A missing PHY or connection is reported as a state with an OK result, not as an error, so this
// can be asked at a time when the other calls would refuse.
QOR_RESULT ZYNQ_GetState(SENSOR_HANDLE hHandle, SENSOR_STATUS *psStatus) {
    ZYNQ_STRUCT *psCam = camOf(hHandle);
    if (psCam->psSensorPhy != nullptr && psCam->psSensorPhy->psConnection != nullptr) {
        psStatus->ui16CurrentMode = psCam->ui16CurrentMode;
        psStatus->eState = psCam->bEnabled ? SENSOR_STATE_RUNNING : SENSOR_STATE_IDLE;
    } else {
        psStatus->ui16CurrentMode = 0;
        psStatus->eState = SENSOR_STATE_UNINITIALISED;
    }
    psStatus->ui8Flipping = 0;
    return QOR_RES_OK;
}

QOR_RESULT ZYNQ_GetInfo(SENSOR_HANDLE hHandle, SENSOR_INFO *psInfo) {
    ZYNQ_STRUCT *psCam = camOf(hHandle);
    if (notInitialised(psCam))
        return QOR_RES_NOT_INITIALISED;
    std::snprintf(psInfo->pszSensorName, sizeof psInfo->pszSensorName, "ZYNQ");
    std::snprintf(psInfo->pszSensorVersion, sizeof psInfo->pszSensorVersion, "not-verified");
    // Both orders are the same because SetMode refuses flipping, so the mosaic never changes.
    psInfo->eBayerOriginal = MOSAIC_RGGB;
    psInfo->eBayerEnabled = MOSAIC_RGGB;
    psInfo->fNumber = 0.0;
    psInfo->fPixelSize = 1.0;
    psInfo->flReadNoise = 0.0;
    psInfo->ui16FocalLength = 0;
    psInfo->ui32WellDepth = 0;
    psInfo->ui8Imager = psCam->imager;
    psInfo->bBackFacing = QOR_TRUE;
    psInfo->ui8NumConfig = 1;
    // Points at static storage that the caller must not free; its length is the ui8NumConfig set
    // above.
    psInfo->pNumModes = zynq_num_modes;
    return QOR_RES_OK;
}

// The range is the single gain 1.0, which is also the value Create puts in flGain.
QOR_RESULT ZYNQ_GetCurrentGainRange(SENSOR_HANDLE /*hHandle*/, double *pflMin, double *pflMax, QOR_UINT8 *puiContexts) {
    *pflMin = 1.0;
    *pflMax = 1.0;
    *puiContexts = 1;
    return QOR_RES_OK;
}

QOR_RESULT ZYNQ_GetCurrentGain(SENSOR_HANDLE hHandle, double *pflCurrent, QOR_UINT8 /*ui8Context*/) {
    ZYNQ_STRUCT *psCam = camOf(hHandle);
    if (notInitialised(psCam))
        return QOR_RES_NOT_INITIALISED;
    *pflCurrent = psCam->flGain;
    return QOR_RES_OK;
}

// Taken from the current mode, though both modes give 1 to 1.
QOR_RESULT ZYNQ_GetExposureRange(SENSOR_HANDLE hHandle, QOR_UINT32 *pui32Min, QOR_UINT32 *pui32Max,
                                 QOR_UINT8 *pui8Contexts) {
    ZYNQ_STRUCT *psCam = camOf(hHandle);
    if (notInitialised(psCam))
        return QOR_RES_NOT_INITIALISED;
    *pui32Min = psCam->currMode.ui32ExposureMin;
    *pui32Max = psCam->currMode.ui32ExposureMax;
    *pui8Contexts = 1;
    return QOR_RES_OK;
}

QOR_RESULT ZYNQ_GetExposure(SENSOR_HANDLE hHandle, QOR_UINT32 *pui32Exposure, QOR_UINT8 /*ui8Context*/) {
    ZYNQ_STRUCT *psCam = camOf(hHandle);
    if (notInitialised(psCam))
        return QOR_RES_NOT_INITIALISED;
    *pui32Exposure = psCam->ui32Exposure;
    return QOR_RES_OK;
}

// Accepts any request and stores nothing: after asking for exposure 5000 and gain 4.0, the getters
// still report 1 and 1.0.
QOR_RESULT ZYNQ_SetExposureGain(SENSOR_HANDLE /*hHandle*/, QOR_UINT32 /*ui32Exposure*/, double /*flGain*/,
                                QOR_UINT8 /*ui8Context*/) {
    return QOR_RES_OK;
}

/** The bridge sets no gain: a write leaves the gain it reports, which is the answer. */
QOR_RESULT ZYNQ_GetAppliedGain(SENSOR_HANDLE hHandle, QOR_UINT32 /*ui32Exposure*/, double /*flGain*/,
                               double *pflApplied, QOR_UINT8 /*ui8Context*/) {
    ZYNQ_STRUCT *psCam = camOf(hHandle);
    if (notInitialised(psCam))
        return QOR_RES_NOT_INITIALISED;
    *pflApplied = psCam->flGain;
    return QOR_RES_OK;
}

QOR_RESULT ZYNQ_SetConnection(SENSOR_HANDLE hHandle, CI_CONNECTION *pConn) {
    ZYNQ_STRUCT *psCam = camOf(hHandle);
    if (psCam->psSensorPhy == nullptr)
        return QOR_RES_DEVICE_FAILED;
    SensorPhySetConnection(psCam->psSensorPhy, pConn);
    return QOR_RES_OK;
}

// Brings the path up from the receiving end: gasket and configuration, then the PHY, then the
// board's lines. bEnabled is set last, so a failure at any step leaves it as it was.
QOR_RESULT ZYNQ_Enable(SENSOR_HANDLE hHandle) {
    ZYNQ_STRUCT *psCam = camOf(hHandle);
    if (notInitialised(psCam))
        return QOR_RES_NOT_INITIALISED;
    QOR_LOG_INFO(kTag, "Enabling zynq data generator!\n");
    SENSOR_PHY *phy = psCam->psSensorPhy;
    phy->psGasket->bParallel = QOR_FALSE;
    phy->psGasket->uiGasket = psCam->imager;
    phy->psConfig = SensorPhyConfigPtr(SENSOR_MIRAVO_ZYNQ);
    // Without a configuration the frame size is not passed on, but switching the PHY on is still
    // tried.
    if (phy->psConfig != nullptr) {
        phy->psConfig->params.mipi_osc_freq = psCam->currMode.ui8MipiOscFreq;
        phy->psConfig->params.frame_width = psCam->currMode.ui16Width;
        phy->psConfig->params.frame_height = psCam->currMode.ui16Height;
    }
    QOR_LOG_INFO(kTag, "MipiOscFreq = %d\n", psCam->currMode.ui8MipiOscFreq);
    QOR_RESULT ret = SensorPhyCtrl(phy, QOR_TRUE, psCam->currMode.ui8MipiLanes, psCam->currMode.ui8MipiHsFreqRange, 0);
    if (ret != QOR_RES_OK) {
        // Only this result needs the PHY switched off again before returning; other errors are
        // returned as they are.
        if (ret == SENSOR_PHY_REFUSED)
            SensorPhyCtrl(phy, QOR_FALSE, 0, 0, 0); // the port was claimed
        QOR_LOG_ERROR(kTag, "failed to switch the PHY on\n");
        return ret;
    }
    if (!setLines(psCam, 1)) {
        // The board stays powered down and the port free: nothing changed.
        setLines(psCam, 0);
        SensorPhyCtrl(phy, QOR_FALSE, 0, 0, 0);
        return QOR_RES_DEVICE_FAILED;
    }
    QOR_LOG_INFO(kTag, "Set PWDN GPIO to 1\n");
    QOR_LOG_INFO(kTag, "Set RESET GPIO to 1\n");
    psCam->bEnabled = QOR_TRUE;
    return QOR_RES_OK;
}

// Goes in the opposite order to Enable, lines first and PHY second. After a failure the call can
// be repeated, since both lines are simply driven low again.
QOR_RESULT ZYNQ_Disable(SENSOR_HANDLE hHandle) {
    ZYNQ_STRUCT *psCam = camOf(hHandle);
    if (notInitialised(psCam))
        return QOR_RES_NOT_INITIALISED;
    QOR_LOG_INFO(kTag, "Disabling zynq data generator\n");
    // The board is stopped first: a line that does not follow leaves the driver enabled, as the board is.
    if (!setLines(psCam, 0))
        return QOR_RES_DEVICE_FAILED;
    psCam->bEnabled = QOR_FALSE;
    psCam->psSensorPhy->psConfig = SensorPhyConfigPtr(SENSOR_MIRAVO_ZYNQ);
    SensorPhyCtrl(psCam->psSensorPhy, QOR_FALSE, 0, 0, 0);
    return QOR_RES_OK;
}

// Once the record is known to be initialised, teardown runs to the end: a line that cannot be
// driven is logged and the rest still goes on, because the handle is invalid afterwards in either
// case.
QOR_RESULT ZYNQ_Destroy(SENSOR_HANDLE hHandle) {
    ZYNQ_STRUCT *psCam = camOf(hHandle);
    if (notInitialised(psCam))
        return QOR_RES_NOT_INITIALISED;
    if (psCam->bEnabled) {
        psCam->psSensorPhy->psConfig = SensorPhyConfigPtr(SENSOR_MIRAVO_ZYNQ);
        SensorPhyCtrl(psCam->psSensorPhy, QOR_FALSE, 0, 0, 0);
    }
    // The lines must be written before closeChips, which closes their chips and clears the
    // pointers.
    if (SEAM_GpioLineSetValue(psCam->pwdn_line, 0) != 0)
        QOR_LOG_ERROR(kTag, "Failed to set PWDN GPIO to LOW\n");
    else
        QOR_LOG_INFO(kTag, "PWDN GPIO set to 0\n");
    if (SEAM_GpioLineSetValue(psCam->reset_line, 0) != 0)
        QOR_LOG_ERROR(kTag, "Failed to set RESET GPIO to LOW\n");
    else
        QOR_LOG_INFO(kTag, "RESET GPIO set to 0\n");
    closeChips(psCam);
    QOR_LOG_INFO(kTag, "Destroying zynq data generator\n");
    SensorPhyDeinit(psCam->psSensorPhy);
    std::free(psCam);
    return QOR_RES_OK;
}

// Builds the record in steps, and a failure after the allocation goes to the one cleanup label. On
// success the board is held with both lines low until Enable. If the allocation itself fails,
// phHandle is not written.
QOR_RESULT ZYNQ_Create(SENSOR_HANDLE *phHandle) {
    // The zero fill matters: cleanup relies on unopened chips being null, and GetState on bEnabled
    // starting out false.
    ZYNQ_STRUCT *psCam = static_cast<ZYNQ_STRUCT *>(std::calloc(1, sizeof(ZYNQ_STRUCT)));
    if (psCam == nullptr)
        return QOR_RES_NO_MEMORY;
    *phHandle = &psCam->sFuncs;
    SENSOR_FUNCS &f = psCam->sFuncs;
    f.GetMode = ZYNQ_GetMode;
    f.GetState = ZYNQ_GetState;
    f.SetMode = ZYNQ_SetMode;
    f.Enable = ZYNQ_Enable;
    f.Disable = ZYNQ_Disable;
    f.Destroy = ZYNQ_Destroy;
    f.GetInfo = ZYNQ_GetInfo;
    f.GetGainRange = ZYNQ_GetCurrentGainRange;
    f.GetCurrentGain = ZYNQ_GetCurrentGain;
    f.GetExposureRange = ZYNQ_GetExposureRange;
    f.GetExposure = ZYNQ_GetExposure;
    f.SetExposureGain = ZYNQ_SetExposureGain;
    f.GetAppliedGain = ZYNQ_GetAppliedGain;
    f.SetConnection = ZYNQ_SetConnection;
    psCam->ui32Exposure = 1;
    psCam->flGain = 1.0;
    psCam->currMode = ZYNQ_modes[0];
    psCam->imager = static_cast<QOR_UINT8>(GetImagerNum(SENSOR_MIRAVO_ZYNQ));
    QOR_LOG_INFO(kTag, "Gasket %d init\n", psCam->imager);

    board_params board;
    std::memset(&board, 0, sizeof board);
    char name[32];
    psCam->psSensorPhy = SensorPhyInit(SENSOR_MIRAVO_ZYNQ);
    if (psCam->psSensorPhy == nullptr) {
        QOR_LOG_ERROR(kTag, "Failed to create sensor phy!\n");
        goto fail;
    }
    // The generator has no bus to probe: a platform that knows its board says when none is plugged behind the PHY,
    // which then gives no frame.
    std::snprintf(name, sizeof name, "/dev/sensor_phy%u", static_cast<unsigned>(GetDevNum(SENSOR_MIRAVO_ZYNQ)));
    if (SensorNoteNoGenerator(name)) {
        QOR_LOG_ERROR(kTag, "No data generator behind %s!\n", name);
        goto fail;
    }
    if (GetBoardParameters(psCam->sensorNumOnBoard, &board) != QOR_RES_OK)
        goto fail;
    // A chip number of 2 gives the name "gpiochip2". The buffer is reused for each name in turn,
    // so the log line must come before the next snprintf.
    std::snprintf(name, sizeof name, "gpiochip%d", board.gpio.pwdn_chip_num);
    psCam->pwdn_gpio_chip = SEAM_GpioChipOpenByName(name);
    if (psCam->pwdn_gpio_chip == nullptr) {
        QOR_LOG_ERROR(kTag, "PWDN GPIO controller not found!\n");
        goto fail;
    }
    QOR_LOG_INFO(kTag, "PWDN GPIO controller %s found!\n", name);
    std::snprintf(name, sizeof name, "gpiochip%d", board.gpio.rst_chip_num);
    psCam->rst_gpio_chip = SEAM_GpioChipOpenByName(name);
    if (psCam->rst_gpio_chip == nullptr) {
        QOR_LOG_ERROR(kTag, "Reset GPIO controller not found!\n");
        goto fail;
    }
    QOR_LOG_INFO(kTag, "Reset GPIO controller %s found!\n", name);
    psCam->pwdn_line = lowLine(psCam->pwdn_gpio_chip, board.gpio.pwdn_num, "PWDN");
    if (psCam->pwdn_line == nullptr)
        goto fail;
    psCam->reset_line = lowLine(psCam->rst_gpio_chip, board.gpio.reset_num, "RESET");
    if (psCam->reset_line == nullptr)
        goto fail;
    return QOR_RES_OK;

fail:
    // Reached with anything from no PHY to one line requested. The record is freed last because
    // the two calls before it read their pointers from it, and the caller's handle is cleared so
    // that it does not point at freed memory.
    closeChips(psCam);
    SensorPhyDeinit(psCam->psSensorPhy);
    std::free(psCam);
    *phHandle = nullptr;
    return QOR_RES_DEVICE_FAILED;
}

} // extern "C"
