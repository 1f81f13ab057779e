// The sensor driver framework: I2C register layer, table lookup, board bring-up and the generic operations.
#include "sensorapi/sensor_common.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>

#include "ci/ci_gasket.h"
#include "norvacommon/userlog.h"

#include "board_power.h"
#include "failure_cause.h"

namespace {

constexpr const char *kTag = SENSOR_I2C_LOG_TAG;
// Linux i2c-dev request that selects the slave address for the plain reads and writes that follow
// on the descriptor. Write and read addresses are separate fields of the device record, so each
// transfer routine issues it again before touching the bus.
constexpr unsigned long kI2cSlave = 0x0703ul;
// In microseconds, so 100 ms between the end of the power sequence and the first I2C access.
constexpr QOR_UINT32 kPowerUpDelayUs = 100000;
constexpr QOR_UINT32 kInitialExposureFactor = 302;

// A handle is the address of the CAM_STRUCT itself. The cast checks nothing, so a null or foreign
// handle is not caught here.
CAM_STRUCT *camOf(SENSOR_HANDLE h) { return reinterpret_cast<CAM_STRUCT *>(h); }

/** Closes the GPIO chips, which releases their lines: the sensor stays powered as the lines were left. */
void releaseGpio(CAM_STRUCT *psCam) {
    // The lines belong to the chips closed below, so the pointers are dropped first and cannot
    // outlive them. Each chip is tested and then nulled, which lets this run after a bring-up that
    // stopped halfway.
    psCam->pwdn_line = nullptr;
    psCam->rst_line = nullptr;
    if (psCam->csimx_chip != nullptr) {
        SEAM_GpioChipClose(psCam->csimx_chip);
        psCam->csimx_chip = nullptr;
    }
    if (psCam->rst_gpio_chip != nullptr) {
        SEAM_GpioChipClose(psCam->rst_gpio_chip);
        psCam->rst_gpio_chip = nullptr;
    }
    if (psCam->pwdn_gpio_chip != nullptr) {
        SEAM_GpioChipClose(psCam->pwdn_gpio_chip);
        psCam->pwdn_gpio_chip = nullptr;
    }
}

void closeI2c(CAM_STRUCT *psCam) {
    // Descriptor 0 is valid, so -1 marks "not open". CamInitialize stores -1 before anything can
    // fail, and resetting it here makes a second call do nothing.
    if (psCam->i2c_dev.fd >= 0) {
        SEAM_Close(psCam->i2c_dev.fd);
        psCam->i2c_dev.fd = -1;
    }
}

/** Undoes a bring-up that failed from the GPIO step on. */
QOR_RESULT failBringUp(CAM_STRUCT *psCam) {
    // Each helper copes with parts that were not opened yet, so one path serves every failure
    // after the PHY exists. The instance itself is not freed. The null psSensorPhy left behind is
    // what the generic operations test to report "not initialised".
    closeI2c(psCam);
    releaseGpio(psCam);
    SensorPhyDeinit(psCam->psSensorPhy);
    psCam->psSensorPhy = nullptr;
    return QOR_RES_DEVICE_FAILED;
}

/** The multiplexer of the camera interface on "gpiochip6": SEL selects the slot, nOE (active low) enables. */
bool setMultiplexer(CAM_STRUCT *psCam) {
    static const char *const kFunc = "PellorinMxGpioSet";
    // The chip is kept in the instance because closing it is what releases SEL and nOE. The
    // failure returns below therefore close nothing: the caller runs failBringUp, which reaches
    // releaseGpio.
    psCam->csimx_chip = SEAM_GpioChipOpenByName("gpiochip6");
    if (psCam->csimx_chip == nullptr) {
        LOG_Error(kFunc, __LINE__, kTag, "GPIO controller for csi multiplexer not found!\n");
        return false;
    }
    SEAM_GPIO_LINE *sel = SEAM_GpioChipGetLine(psCam->csimx_chip, 2);
    if (sel == nullptr) {
        LOG_Error(kFunc, __LINE__, kTag, "Failed get csi multiplexer SEL GPIO\n");
        return false;
    }
    SEAM_GPIO_LINE *noe = SEAM_GpioChipGetLine(psCam->csimx_chip, 3);
    if (noe == nullptr) {
        LOG_Error(kFunc, __LINE__, kTag, "Failed get csi multiplexer nOE GPIO\n");
        return false;
    }
    if (SEAM_GpioLineRequestOutput(sel, "Sensor", 1) != 0) {
        LOG_Error(kFunc, __LINE__, kTag, "Failed to request csi multiplexer SEL GPIO\n");
        return false;
    }
    // Board slots count from 1 and SEL from 0: sensor 1 gives SEL 0, sensor 2 gives SEL 1.
    const int select = static_cast<int>(psCam->sensorNumOnBoard) - 1;
    LOG_Info(kFunc, __LINE__, kTag, "Set csi multiplexer SEL to %d\n", select);
    if (SEAM_GpioLineSetValue(sel, select) != 0) {
        LOG_Error(kFunc, __LINE__, kTag, "Failed to set csi multiplexer SEL\n");
        return false;
    }
    // nOE is requested high, which keeps the multiplexer disabled, and goes low only once SEL
    // holds the chosen slot. Swapping these steps could briefly connect the wrong slot.
    if (SEAM_GpioLineRequestOutput(noe, "Sensor", 1) != 0) {
        LOG_Error(kFunc, __LINE__, kTag, "Failed to request csi multiplexer nOE GPIO\n");
        return false;
    }
    LOG_Info(kFunc, __LINE__, kTag, "Set csi multiplexer nOE to 0");
    if (SEAM_GpioLineSetValue(noe, 0) != 0) {
        LOG_Error(kFunc, __LINE__, kTag, "Failed to set csi multiplexer nOE\n");
        return false;
    }
    return true;
}

/** The power-down and reset sequence, then the sensor's start-up delay; false after logging the step that failed. */
bool powerUp(CAM_STRUCT *psCam, const board_params &board) {
    // The delay is skipped on failure, since the caller then abandons the bring-up.
    if (!norva_board::powerUp(psCam, board, kTag))
        return false;
    SEAM_Usleep(kPowerUpDelayUs);
    return true;
}

} // namespace

extern "C" {

// Writes a flat table of entries, each made of addrSize address bytes followed by one value byte.
// The length is in bytes, not entries. The first failure ends the call, and entries sent before it
// stay in effect on the sensor.
QOR_RESULT sensor_i2c_write8(sensor_i2c_dev i2c, const QOR_UINT8 *data, unsigned int len) {
    // With two address bytes an entry is 3 bytes, so a length of 6 is two entries and 7 is
    // refused. A length of 0 passes: the slave address is set and nothing is written.
    const unsigned entry = i2c.addrSize + 1u;
    if (data == nullptr || len % entry != 0) {
        QOR_LOG_ERROR(kTag, "Wrong len of data array, len = %d\n", len);
        return QOR_RES_INVALID_PARAM;
    }
    if (SEAM_Ioctl(i2c.fd, kI2cSlave, reinterpret_cast<void *>(static_cast<uintptr_t>(i2c.writeAddr))) < 0) {
        QOR_LOG_ERROR(kTag, "Failed to write I2C slave address!\n");
        return QOR_RES_IO_FAILED;
    }
    for (unsigned i = 0; i < len; i += entry) {
        // In tables with two-byte addresses, an entry starting with the delay marker is a pause
        // and is not sent. Its second byte is in milliseconds, so 10 sleeps 10000 us, and its
        // third byte is ignored. With one-byte addresses the marker is not looked for, and that
        // value is an ordinary register address.
        if (i2c.addrSize == 2 && data[i] == SENSOR_TABLE_DELAY) {
            SEAM_Usleep(static_cast<uint64_t>(data[i + 1]) * 1000u);
            continue;
        }
        // Each entry goes out in a write of its own, so every one carries its own register
        // address. A short write counts as a failure just as an error return does.
        const ssize_t written = SEAM_Write(i2c.fd, data + i, entry);
        if (written != static_cast<ssize_t>(entry)) {
            QOR_LOG_ERROR(kTag, "Failed to write I2C data! write_len = %d, index = %d\n", static_cast<int>(written),
                          static_cast<int>(i));
            return QOR_RES_IO_FAILED;
        }
    }
    return QOR_RES_OK;
}

// Shared by the 8-bit and 16-bit reads: it sends the register address as a write, then reads count
// bytes in a second call. The output may be used only when the result is QOR_RES_OK.
static QOR_RESULT readRegisters(sensor_i2c_dev i2c, QOR_UINT16 offset, QOR_UINT8 *out, unsigned count) {
    if (SEAM_Ioctl(i2c.fd, kI2cSlave, reinterpret_cast<void *>(static_cast<uintptr_t>(i2c.readAddr))) < 0) {
        QOR_LOG_ERROR(kTag, "Failed to write I2C read address!\n");
        return QOR_RES_IO_FAILED;
    }
    QOR_UINT8 address[2];
    size_t n = 0;
    // The address goes high byte first: offset 0x300A is sent as 0x30, 0x0A. With one-byte
    // addressing just the low byte is sent.
    if (i2c.addrSize == 2)
        address[n++] = static_cast<QOR_UINT8>(offset >> 8);
    address[n++] = static_cast<QOR_UINT8>(offset & 0xFF);
    const ssize_t written = SEAM_Write(i2c.fd, address, n);
    if (written != static_cast<ssize_t>(n))
        QOR_LOG_WARNING(kTag, "Wrote %dB instead of %luB before reading\n", static_cast<int>(written),
                        static_cast<unsigned long>(n));
    if (SEAM_Read(i2c.fd, out, count) != static_cast<ssize_t>(count)) {
        QOR_LOG_ERROR(kTag, "Failed to read I2C at 0x%x\n", offset);
        return QOR_RES_FAILED;
    }
    return QOR_RES_OK;
}

QOR_RESULT sensor_i2c_read8(sensor_i2c_dev i2c, QOR_UINT16 offset, QOR_UINT8 *data) {
    if (data == nullptr)
        return QOR_RES_INVALID_PARAM;
    return readRegisters(i2c, offset, data, 1);
}

QOR_RESULT sensor_i2c_read16(sensor_i2c_dev i2c, QOR_UINT16 offset, QOR_UINT16 *data) {
    if (data == nullptr)
        return QOR_RES_INVALID_PARAM;
    // The first byte read is the high one: 0x12 then 0x34 gives 0x1234. Reading into a local
    // buffer leaves *data untouched when the transfer fails.
    QOR_UINT8 bytes[2] = {0, 0};
    const QOR_RESULT ret = readRegisters(i2c, offset, bytes, 2);
    if (ret == QOR_RES_OK)
        *data = static_cast<QOR_UINT16>((bytes[0] << 8) | bytes[1]);
    return ret;
}

// Looks up one register table and reports its length in entries, not bytes. Null means a bad index
// or an entry without a table, and in that case *nRegisters is not written. The pointer returned
// refers to the caller's own table, which must stay alive while an instance uses it.
const QOR_UINT8 *SensorModeGetRegisters(sensor_mode *currReg, const int currSize, unsigned int uiNum,
                                        unsigned int *nRegisters) {
    if (currReg == nullptr || currSize <= 0 || uiNum >= static_cast<unsigned>(currSize))
        return nullptr;
    sensor_mode &d = currReg[uiNum];
    if (d.modeRegisters == nullptr)
        return nullptr;
    if (d.nRegisters == 0) {
        // The entry size of element 0 is applied to the whole array, with 3 bytes as the default
        // when it is 0. The scan tests the first byte of each entry, so a table needs
        // SENSOR_TABLE_END at an entry boundary: with step 3, a marker at byte 6 gives 2 entries.
        const unsigned step = currReg[0].sizeRegisters != 0 ? currReg[0].sizeRegisters : 3;
        QOR_UINT32 n = 0;
        while (d.modeRegisters[n * step] != SENSOR_TABLE_END)
            n++;
        // The count is kept in the array, so later lookups skip the scan. An empty table keeps 0
        // and is scanned again each time, with the same result.
        d.nRegisters = n;
    }
    if (nRegisters != nullptr)
        *nRegisters = d.nRegisters;
    return d.modeRegisters;
}

// A mode number packs a configuration and an index within it. The configuration must lie inside
// both the configuration list and the mode-count list before pNumModes[c] may be read, so the
// order of these tests matters.
QOR_RESULT CamCheckMode(CAM_STRUCT *psCam, QOR_UINT16 nMode) {
    const unsigned c = SENSOR_MODE_CONFIG(nMode);
    const unsigned m = SENSOR_MODE_INDEX(nMode);
    if (c < psCam->uiConfigsSize && c < psCam->uiNumModesSize && psCam->pNumModes != nullptr && m < psCam->pNumModes[c])
        return QOR_RES_OK;
    QOR_LOG_ERROR(kTag, "Mode %d not supported\n", nMode);
    return QOR_RES_NOT_SUPPORTED;
}

QOR_RESULT CamSetConfig(CAM_STRUCT *psCam, QOR_UINT16 nConfig) {
    const unsigned c = SENSOR_MODE_CONFIG(nConfig);
    unsigned n = 0;
    const QOR_UINT8 *regs = SensorModeGetRegisters(psCam->pConfigs, psCam->uiConfigsSize, c, &n);
    // Nothing is stored until the lookup has succeeded, so a bad configuration leaves the current
    // one selected.
    if (regs == nullptr)
        return QOR_RES_INVALID_PARAM;
    psCam->currConfig = c;
    psCam->currConfReg = regs;
    psCam->nConfRegisters = n;
    return QOR_RES_OK;
}

QOR_RESULT CamWrite(CAM_STRUCT *psCam, const QOR_UINT8 *data, unsigned int len) {
    // The dry run of SensorFuncGetAppliedGain sets this flag. It reports success and leaves
    // bIoFailed alone, so the driver's code runs on as if the write had worked.
    if (psCam->bNoWrite)
        return QOR_RES_OK;
    const QOR_RESULT ret = sensor_i2c_write8(psCam->i2c_dev, data, len);
    // The flag stays set until SensorFuncEnable or SensorFuncDisable clears it. They run several
    // writes and look at it once at the end, so a failure inside a driver hook is noticed even if
    // the hook does not return it.
    if (ret != QOR_RES_OK)
        psCam->bIoFailed = QOR_TRUE;
    return ret;
}

// Brings the sensor up in a fixed order: board data, PHY, power, multiplexer, I2C, chip identity.
// Before the PHY exists there is nothing to undo and failures return directly; from the power step
// on they go through failBringUp. Success means that the expected chip answered, but no mode is
// selected and nothing is streaming.
QOR_RESULT CamInitialize(CAM_STRUCT *psCam) {
    psCam->i2c_dev.fd = -1;
    board_params board;
    std::memset(&board, 0, sizeof board);
    if (GetBoardParameters(psCam->sensorNumOnBoard, &board) != QOR_RES_OK)
        return QOR_RES_DEVICE_FAILED;
    psCam->freqDivider = board.freq_divider;
    // Scaled by a million, so a clk_freq of 24.0 gives a refClock of 24000000.
    psCam->refClock = static_cast<QOR_UINT32>(board.clk_freq * 1000000.0f);

    psCam->psSensorPhy = SensorPhyInit(psCam->nSensor);
    if (psCam->psSensorPhy == nullptr) {
        QOR_LOG_ERROR(kTag, "Failed to create sensor phy!\n");
        return QOR_RES_DEVICE_FAILED;
    }
    psCam->psSensorPhy->psConfig = SensorPhyConfigPtr(psCam->nSensor);

    if (!powerUp(psCam, board))
        return failBringUp(psCam);
    if (board.mux_need && !setMultiplexer(psCam))
        return failBringUp(psCam);

    const int fd = SEAM_Open(board.i2c_dev_path, O_RDWR, 0);
    if (fd < 0) {
        QOR_LOG_ERROR(kTag, "Failed to open I2C device: \"%s\", err = %d\n", board.i2c_dev_path, fd);
        SensorNoteOpenFailed("the I2C bus", board.i2c_dev_path, fd);
        return failBringUp(psCam);
    }
    psCam->i2c_dev.fd = fd;
    QOR_UINT16 chip = 0;
    // This is the first bus traffic, so power and, where needed, the multiplexer must already be
    // set. A failed read and a wrong identity are recorded separately, as no answer and as another
    // chip.
    const QOR_RESULT ret = sensor_i2c_read16(psCam->i2c_dev, psCam->sensorChipIdOffset, &chip);
    if (ret != QOR_RES_OK) {
        QOR_LOG_ERROR(kTag, "Failed to read the I2C device, ret=%d \n", ret);
        SensorNoteNoAnswer(psCam->i2c_dev.readAddr, board.i2c_dev_path);
        return failBringUp(psCam);
    }
    if (chip != psCam->sensorChipId) {
        QOR_LOG_ERROR(kTag,
                      "Failed to ensure that the I2C device has a compatible sensor! chip_version=0x%x (expect chip "
                      "0x%x)\n",
                      chip, psCam->sensorChipId);
        SensorNoteWrongChip(psCam->i2c_dev.readAddr, board.i2c_dev_path, chip, psCam->sensorChipId);
        return failBringUp(psCam);
    }
    return QOR_RES_OK;
}

QOR_RESULT SensorFuncGetMode(SENSOR_HANDLE hHandle, QOR_UINT16 nMode, SENSOR_MODE *psModes) {
    CAM_STRUCT *psCam = camOf(hHandle);
    QOR_RESULT ret = CamCheckMode(psCam, nMode);
    if (ret != QOR_RES_OK)
        return ret;
    // Both hooks get the same structure, configuration first and mode second. The caller should
    // use its contents only when the final result is QOR_RES_OK.
    ret = psCam->GetConfInfo(psCam, nMode, psModes);
    if (ret != QOR_RES_OK)
        return ret;
    return psCam->GetModeInfo(psCam, nMode, psModes);
}

QOR_RESULT SensorFuncGetState(SENSOR_HANDLE hHandle, SENSOR_STATUS *psStatus) {
    CAM_STRUCT *psCam = camOf(hHandle);
    // Here a missing PHY is an answer and not an error, so the state can be asked for after a
    // failed bring-up.
    if (psCam->psSensorPhy == nullptr) {
        QOR_LOG_WARNING(kTag, "sensor not initialised\n");
        psStatus->eState = SENSOR_STATE_UNINITIALISED;
        psStatus->ui16CurrentMode = 0;
        return QOR_RES_OK;
    }
    psStatus->eState = psCam->bEnabled ? SENSOR_STATE_RUNNING : SENSOR_STATE_IDLE;
    psStatus->ui16CurrentMode = psCam->ui16CurrentMode;
    psStatus->ui8Flipping = psCam->ui8CurrentFlipping;
    return QOR_RES_OK;
}

// Selects a mode in memory and sends nothing to the sensor. The tables and the starting exposure
// stored here go out in SensorFuncEnable.
QOR_RESULT SensorFuncSetMode(SENSOR_HANDLE hHandle, QOR_UINT16 nMode, QOR_UINT8 ui8Flipping) {
    CAM_STRUCT *psCam = camOf(hHandle);
    if (psCam->psSensorPhy == nullptr) {
        QOR_LOG_ERROR(kTag, "sensor not initialised\n");
        return QOR_RES_NOT_INITIALISED;
    }
    QOR_RESULT ret = CamCheckMode(psCam, nMode);
    if (ret != QOR_RES_OK)
        return ret;
    // Everything is checked before anything changes, so a refused request leaves the instance as it was.
    const unsigned c = SENSOR_MODE_CONFIG(nMode);
    // pModes is one flat array with four slots for each configuration: mode 2 of configuration 1
    // is element 2 + 4 * 1 = 6. A configuration with fewer modes must still fill its four slots,
    // or the later ones shift.
    const unsigned index = SENSOR_MODE_INDEX(nMode) + 4u * c;
    unsigned nMode_ = 0;
    const QOR_UINT8 *modeRegs = SensorModeGetRegisters(psCam->pModes, psCam->uiModesSize, index, &nMode_);
    // The configuration table is looked up here purely as a test, which is why the result of
    // CamSetConfig further down need not be checked.
    if (modeRegs == nullptr || SensorModeGetRegisters(psCam->pConfigs, psCam->uiConfigsSize, c, nullptr) == nullptr)
        return QOR_RES_INVALID_PARAM;
    const QOR_UINT8 supported = psCam->pModes[index].ui8Flipping;
    // Any requested bit outside the supported set refuses the whole request: asking for 0x3 where
    // 0x1 is supported leaves 0x2. No flipping, 0, passes for every mode.
    if ((ui8Flipping & ~supported) != 0) {
        QOR_LOG_ERROR(kTag, "sensor mode does not support selected flipping 0x%x (supports 0x%x)\n", ui8Flipping,
                      supported);
        return QOR_RES_NOT_SUPPORTED;
    }
    // Saved because the information hooks work on the live instance and may change these two
    // fields. The failure path puts them back, while the mode details are gathered in a local
    // copy.
    const double sclk = psCam->sclk;
    const unsigned lanes = psCam->num_lanes;
    SENSOR_MODE mode;
    std::memset(&mode, 0, sizeof mode);
    ret = psCam->GetConfInfo(psCam, nMode, &mode);
    if (ret == QOR_RES_OK) {
        ret = psCam->GetModeInfo(psCam, nMode, &mode);
        if (ret != QOR_RES_OK) {
            QOR_LOG_ERROR(kTag, "failed to get mode %d initial information!\n", nMode);
            ret = QOR_RES_FAILED;
        }
    }
    if (ret != QOR_RES_OK) {
        psCam->sclk = sclk;
        psCam->num_lanes = lanes;
        return ret;
    }
    CamSetConfig(psCam, nMode);
    psCam->currMode = mode;
    psCam->currModeReg = modeRegs;
    psCam->nModeRegisters = nMode_;
    psCam->ui8CurrentFlipping = ui8Flipping;
    psCam->ui16CurrentMode = nMode;
    psCam->ui16CurrentFocus = static_cast<QOR_UINT16>(psCam->focus_dac_min);
    // Context 0 restarts from the new mode's default exposure. The gain is kept from before and is
    // limited to its range when the sensor is enabled.
    psCam->ui32Exposure[0] = CamInitialExposure(&mode);
    return QOR_RES_OK;
}

// Switches the PHY on before the sensor is programmed, so the receiver is ready when the tables
// start the stream. Then come the configuration table, the mode table, and the exposure and gain.
// Any failed write among them undoes the enable.
QOR_RESULT SensorFuncEnable(SENSOR_HANDLE hHandle) {
    CAM_STRUCT *psCam = camOf(hHandle);
    if (psCam->psSensorPhy == nullptr) {
        QOR_LOG_ERROR(kTag, "sensor not initialised\n");
        return QOR_RES_NOT_INITIALISED;
    }
    QOR_LOG_INFO(kTag, "Enabling %s Camera!\n", psCam->sensorName);
    SENSOR_PHY *phy = psCam->psSensorPhy;
    phy->psGasket->bParallel = QOR_FALSE;
    phy->psGasket->uiGasket = psCam->imager;
    phy->psConfig = SensorPhyConfigPtr(psCam->nSensor);
    // The lookup may give no configuration. The PHY is then switched on without the mode's
    // oscillator frequency being passed along.
    if (phy->psConfig != nullptr)
        phy->psConfig->params.mipi_osc_freq = psCam->currMode.ui8MipiOscFreq;
    QOR_RESULT ret = SensorPhyCtrl(phy, QOR_TRUE, psCam->currMode.ui8MipiLanes, psCam->currMode.ui8MipiHsFreqRange,
                                   static_cast<QOR_UINT8>(psCam->nSensor));
    // The Part leaves the PHY's result unchecked; an unclaimed port or a refused PHY sends no frames, so say so.
    if (ret != QOR_RES_OK) {
        if (ret == SENSOR_PHY_REFUSED) {
            SensorPhyCtrl(phy, QOR_FALSE, 0, 0, static_cast<QOR_UINT8>(psCam->nSensor)); // the port was claimed
            ret = QOR_RES_IO_FAILED;
        }
        QOR_LOG_ERROR(kTag, "failed to switch the sensor PHY on for %s\n", psCam->sensorName);
        return ret;
    }
    psCam->bEnabled = QOR_TRUE;
    // Cleared here so that the test below sees failures of this enable alone. The results of the
    // two hooks are not looked at; their writes report through this flag.
    psCam->bIoFailed = QOR_FALSE;
    psCam->ApplyConfig(psCam);
    psCam->ApplyMode(psCam);
    // The Part sends only the tables, so the sensor ran with their exposure while the driver reported another;
    // the exposure and gain in force go out after them.
    if (!psCam->bIoFailed && psCam->currModeReg != nullptr && psCam->sFuncs.SetExposureGain != nullptr) {
        // Exposure and gain are brought into the limits of the selected mode and of the instance
        // first, as they may date from another mode or not have been set. With a range of 30 to
        // 33000, a stored 0 is sent as 30.
        QOR_UINT32 exposure = psCam->ui32Exposure[0];
        if (exposure < psCam->currMode.ui32ExposureMin)
            exposure = psCam->currMode.ui32ExposureMin;
        if (exposure > psCam->currMode.ui32ExposureMax)
            exposure = psCam->currMode.ui32ExposureMax;
        double gain = psCam->flGain[0];
        if (gain < psCam->aec_min_gain)
            gain = psCam->aec_min_gain;
        if (gain > psCam->aec_max_gain)
            gain = psCam->aec_max_gain;
        // A failed write in here sets bIoFailed through CamWrite, so the check below covers it as
        // well. Context 0 is the one sent.
        psCam->sFuncs.SetExposureGain(hHandle, exposure, gain, 0);
    }
    // The Part returns 0 after a failed table write; a sensor left half set up does not stream, so say so.
    if (psCam->bIoFailed) {
        QOR_LOG_ERROR(kTag, "failed to program %s: streaming not started\n", psCam->sensorName);
        psCam->bEnabled = QOR_FALSE;
        SensorPhyCtrl(phy, QOR_FALSE, 0, 0, static_cast<QOR_UINT8>(psCam->nSensor));
        return QOR_RES_IO_FAILED;
    }
    return QOR_RES_OK;
}

QOR_RESULT SensorFuncDisable(SENSOR_HANDLE hHandle, const QOR_UINT8 *disableRegs, const QOR_UINT16 length) {
    CAM_STRUCT *psCam = camOf(hHandle);
    // Disabling a sensor that is not running succeeds without bus traffic, so repeated calls are
    // harmless.
    if (!psCam->bEnabled)
        return QOR_RES_OK;
    QOR_LOG_INFO(kTag, "Disabling %s camera\n", psCam->sensorName);
    psCam->bEnabled = QOR_FALSE;
    psCam->bIoFailed = QOR_FALSE;
    // The stop table goes out while the PHY is still on. Its failure does not end the call: the
    // PHY must be switched off in any case, and the flag is turned into the return value at the
    // end.
    CamWrite(psCam, disableRegs, length);
    SENSOR_PHY *phy = psCam->psSensorPhy;
    CI_GASKET_INFO info;
    std::memset(&info, 0, sizeof info);
    // These counters are for the log. Failing to get them changes neither the shutdown nor the
    // result.
    if (CI_GasketGetInfo(&info, psCam->imager, phy->psConnection) != QOR_RES_OK) {
        QOR_LOG_ERROR(kTag, "failed to get information about gasket %u\n", psCam->imager);
    } else {
        QOR_LOG_INFO(kTag, "%s (MIPI) - frame count %u\n", (info.eType & CI_GASKET_MIPI) ? "enabled" : "disabled",
                     info.ui32FrameCount);
        QOR_LOG_INFO(kTag, "Gasket MIPI FIFO %u - Enabled lanes %u\n", info.ui8MipiFifoFull, info.ui8MipiEnabledLanes);
        QOR_LOG_INFO(kTag,
                     "Gasket CRC Error 0x%x\n       HDR Error 0x%x\n       ECC Error 0x%x\n       ECC Corrected "
                     "0x%x\n       SOT Error Count 0x%x\n",
                     info.ui8MipiCrcError, info.ui8MipiHdrError, info.ui8MipiEccError, info.ui8MipiEccCorrected,
                     info.ui16MipiSotErrorCnt);
    }
    // Without a mode there is no frame rate: nothing to wait for.
    if (psCam->currMode.flFrameRate > 0.0)
        SEAM_Usleep(static_cast<uint64_t>(1.0 / psCam->currMode.flFrameRate * 1000.0 * 1000.0));
    phy->psConfig = SensorPhyConfigPtr(psCam->nSensor);
    const QOR_RESULT off = SensorPhyCtrl(phy, QOR_FALSE, 0, 0, static_cast<QOR_UINT8>(psCam->nSensor));
    // The Part returns 0 here; a failed stop table or a port or PHY that would not switch off is reported.
    if (psCam->bIoFailed || off == SENSOR_PHY_REFUSED)
        return QOR_RES_IO_FAILED;
    return off;
}

QOR_RESULT SensorFuncDestroy(SENSOR_HANDLE hHandle) {
    CAM_STRUCT *psCam = camOf(hHandle);
    if (psCam->psSensorPhy == nullptr) {
        QOR_LOG_ERROR(kTag, "sensor not initialised\n");
        return QOR_RES_NOT_INITIALISED;
    }
    // Runs first because the stop table needs the open bus and the PHY. It goes through the
    // function table because the driver supplies its own stop registers. Its result is ignored, so
    // the teardown completes even when the sensor no longer answers.
    if (psCam->bEnabled && psCam->sFuncs.Disable != nullptr)
        psCam->sFuncs.Disable(hHandle);
    releaseGpio(psCam);
    SensorPhyDeinit(psCam->psSensorPhy);
    psCam->psSensorPhy = nullptr;
    psCam->currModeReg = nullptr;
    psCam->currConfReg = nullptr;
    closeI2c(psCam);
    // The instance must come from malloc or calloc. The handle is dead after this, and so is the
    // function table inside it.
    std::free(psCam);
    return QOR_RES_OK;
}

QOR_RESULT SensorFuncGetGainRange(SENSOR_HANDLE hHandle, double *pflMin, double *pflMax, QOR_UINT8 *puiContexts) {
    CAM_STRUCT *psCam = camOf(hHandle);
    *pflMin = psCam->aec_min_gain;
    *pflMax = psCam->aec_max_gain;
    *puiContexts = 0;
    return QOR_RES_OK;
}

QOR_RESULT SensorFuncGetGain(SENSOR_HANDLE hHandle, double *pflCurrent, QOR_UINT8 ui8Context) {
    CAM_STRUCT *psCam = camOf(hHandle);
    if (psCam->psSensorPhy == nullptr) {
        QOR_LOG_ERROR(kTag, "sensor not initialised\n");
        return QOR_RES_NOT_INITIALISED;
    }
    if (ui8Context >= SENSOR_MAX_CONTEXTS)
        return QOR_RES_NOT_SUPPORTED;
    *pflCurrent = psCam->flGain[ui8Context];
    return QOR_RES_OK;
}

QOR_RESULT SensorFuncGetExposureRange(SENSOR_HANDLE hHandle, QOR_UINT32 *pui32Min, QOR_UINT32 *pui32Max,
                                      QOR_UINT8 *pui8Contexts) {
    CAM_STRUCT *psCam = camOf(hHandle);
    if (psCam->psSensorPhy == nullptr) {
        QOR_LOG_ERROR(kTag, "sensor not initialised\n");
        return QOR_RES_NOT_INITIALISED;
    }
    *pui32Min = psCam->currMode.ui32ExposureMin;
    *pui32Max = psCam->currMode.ui32ExposureMax;
    *pui8Contexts = 0;
    return QOR_RES_OK;
}

QOR_RESULT SensorFuncGetExposure(SENSOR_HANDLE hHandle, QOR_UINT32 *pui32Exposure, QOR_UINT8 ui8Context) {
    CAM_STRUCT *psCam = camOf(hHandle);
    if (psCam->psSensorPhy == nullptr) {
        QOR_LOG_ERROR(kTag, "sensor not initialised\n");
        return QOR_RES_NOT_INITIALISED;
    }
    if (ui8Context >= SENSOR_MAX_CONTEXTS)
        return QOR_RES_NOT_SUPPORTED;
    // What the sensor applies (whole lines, KeepAppliedExposure of the drivers' hooks), where the request was kept
    // before: a frame's exposure meta and the control loops take it as the frame's own.
    *pui32Exposure = psCam->ui32Exposure[ui8Context];
    return QOR_RES_OK;
}

QOR_RESULT SensorFuncSetConnection(SENSOR_HANDLE hHandle, CI_CONNECTION *pConn) {
    CAM_STRUCT *psCam = camOf(hHandle);
    if (psCam->psSensorPhy == nullptr)
        return QOR_RES_DEVICE_FAILED;
    // The connection is handed to the PHY, so it can be set only between a successful
    // CamInitialize and SensorFuncDestroy.
    SensorPhySetConnection(psCam->psSensorPhy, pConn);
    return QOR_RES_OK;
}

// Common write path for the drivers. The caller passes its complete register table in expGainRegs,
// length bytes long, and firstExpGainReg is the byte offset where the computed part begins. The
// table is changed in place and then sent whole.
QOR_RESULT SensorFuncSetExposureGain(SENSOR_HANDLE hHandle, QOR_UINT32 ui32Exposure, double flGain,
                                     QOR_UINT8 ui8Context, QOR_UINT8 *expGainRegs, const QOR_UINT16 length,
                                     const QOR_UINT8 firstExpGainReg) {
    CAM_STRUCT *psCam = camOf(hHandle);
    if (psCam->psSensorPhy == nullptr) {
        QOR_LOG_ERROR(kTag, "sensor is not initialised\n");
        return QOR_RES_NOT_INITIALISED;
    }
    if (ui8Context >= SENSOR_MAX_CONTEXTS)
        return QOR_RES_NOT_SUPPORTED;
    // Stored before the hook runs, so the hook can replace it with the exposure the sensor will
    // really use.
    psCam->ui32Exposure[ui8Context] = ui32Exposure;
    psCam->ComputeExposureGain(psCam, ui8Context, flGain, expGainRegs + firstExpGainReg);
    // The actual gain is worked out from the registers just filled in, so this must follow
    // ComputeExposureGain. The hook gets the table from its start, not from the offset. Exposure
    // and gain are recorded before the write and stay recorded if it fails.
    psCam->flGain[ui8Context] =
        psCam->GetActualGain != nullptr ? psCam->GetActualGain(expGainRegs, &psCam->currMode) : flGain;
    if (CamWrite(psCam, expGainRegs, length) != QOR_RES_OK)
        return QOR_RES_IO_FAILED;
    return QOR_RES_OK;
}

QOR_RESULT SensorFuncGetAppliedGain(SENSOR_HANDLE hHandle, QOR_UINT32 ui32Exposure, double flGain, double *pflApplied,
                                    QOR_UINT8 ui8Context) {
    const CAM_STRUCT *psCam = camOf(hHandle);
    if (psCam->psSensorPhy == nullptr) {
        QOR_LOG_ERROR(kTag, "sensor is not initialised\n");
        return QOR_RES_NOT_INITIALISED;
    }
    if (ui8Context >= SENSOR_MAX_CONTEXTS)
        return QOR_RES_NOT_SUPPORTED;
    // Without a driver hook there is no rounding to predict, so the request itself is the answer.
    if (psCam->sFuncs.SetExposureGain == nullptr) {
        *pflApplied = flGain;
        return QOR_RES_OK;
    }
    // The record holds no resource of its own (descriptors and lines are only referred to), so a plain copy runs
    // the driver's write path, hold decisions and read-back included, without touching the instance or the bus.
    CAM_STRUCT copy = *psCam;
    copy.bNoWrite = QOR_TRUE;
    // The hook takes a handle, and camOf turns it back into a CAM_STRUCT. Passing the address of
    // sFuncs therefore works only while sFuncs is the first member of the structure.
    const QOR_RESULT ret = copy.sFuncs.SetExposureGain(&copy.sFuncs, ui32Exposure, flGain, ui8Context);
    if (ret != QOR_RES_OK)
        return ret;
    *pflApplied = copy.flGain[ui8Context];
    return QOR_RES_OK;
}

// Picks the starting exposure as a fixed multiple of the mode's minimum, limited to its maximum. A
// minimum of 30 gives 30 * 302 = 9060; with a maximum of 5000 the result is 5000.
QOR_UINT32 CamInitialExposure(const SENSOR_MODE *mode) {
    // Multiplied in 64 bits so that overflow can be seen. A minimum of 15000000 would give
    // 4530000000, beyond 32 bits, and the minimum is returned instead.
    const unsigned long long product = static_cast<unsigned long long>(mode->ui32ExposureMin) * kInitialExposureFactor;
    if (product > UINT32_MAX)
        return mode->ui32ExposureMin;
    return product > mode->ui32ExposureMax ? mode->ui32ExposureMax : static_cast<QOR_UINT32>(product);
}

// Counts in how many of the four bytes the two words differ, looking only at bits set in the mask.
// 0x01020304 against 0x01FF0305 under a full mask gives 0x00FD0001 and so 2; with mask 0xFFFF it
// gives 1. The result lies between 0 and 4.
QOR_UINT8 DiffBytesCount(QOR_UINT32 w1, QOR_UINT32 w2, QOR_UINT32 mask) {
    const QOR_UINT32 d = (w1 ^ w2) & mask;
    QOR_UINT8 n = 0;
    for (int shift = 0; shift < 32; shift += 8) {
        if (((d >> shift) & 0xFFu) != 0)
            n++;
    }
    return n;
}

} // extern "C"
